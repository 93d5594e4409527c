// The PE reader on real programs built here by mingw-w64 (32- and 64-bit,
// with version resources), signed by osslsigncode with a throw-away
// certificate; the Authenticode digest is checked against the one the tool
// calculates. Edited copies cover the certificate-table walk, a declared
// optional header longer than the standard one and hostile headers.
#include "core/pefile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/hash.h"
#include "core/memstream.h"
#include "core/sha.h"
#include "core/stream.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/pki.h"
#include "tests/support/python_tool.h"

namespace {

const char kVersionRc[] = R"(1 VERSIONINFO
FILEVERSION 1,2,3,4
PRODUCTVERSION 5,6,7,8
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "CompanyName", "Test Company"
      VALUE "FileVersion", "1.2.3.4-text"
      VALUE "ProductName", "Sample Product"
      VALUE "CommandLine", "--flag value"
    END
    BLOCK "040704b0"
    BEGIN
      VALUE "CompanyName", "Second Table"
      VALUE "LegalCopyright", "(c) Somebody"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
)";

// Fixed information only for the versions: the strings lack both.
const char kFixedOnlyRc[] = R"(1 VERSIONINFO
FILEVERSION 1,2,3,4
PRODUCTVERSION 9,8,7,65535
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "ProductName", "Fixed Only"
    END
  END
END
)";

uint16_t Get16(const std::string &b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}
uint32_t Get32(const std::string &b, size_t at) {
  return Get16(b, at) | (static_cast<uint32_t>(Get16(b, at + 2)) << 16);
}
void Put16(std::string &b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xff);
  b[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string &b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v & 0xffff));
  Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

// Where the fields of a PE image lie, read here independently of the reader.
struct Layout {
  size_t lfanew;
  bool is64;
  size_t optional() const { return lfanew + 24; }
  size_t directories() const { return optional() + (is64 ? 112 : 96); }
  size_t rva_count() const { return optional() + (is64 ? 108 : 92); }
  size_t certificate_entry() const { return directories() + 8 * 4; }
};

Layout LayoutOf(const std::string &image) {
  Layout layout{Get32(image, 60), false};
  layout.is64 = Get16(image, layout.optional()) == 0x20B;
  return layout;
}

// A memory stream over bytes, positioned at 0.
class Bytes {
public:
  explicit Bytes(const std::string &data) {
    mem_ = MemStream_Create();
    MemStream_SetAutoGrow(mem_, true);
    int32_t written = 0;
    if (!data.empty())
      MemStream_Append(mem_, data.data(), static_cast<int32_t>(data.size()), &written);
    Stream_Seek(stream(), 0, STREAM_SEEK_SET);
  }
  ~Bytes() { MemStream_Release(&mem_); }
  Stream *stream() { return MemStream_GetStream(mem_); }
  Stream *rewound() {
    Stream_Seek(stream(), 0, STREAM_SEEK_SET);
    return stream();
  }

private:
  MemStream *mem_;
};

std::string Digest(const std::string &image, const HashInterface *record, bool *ok) {
  Bytes bytes(image);
  Hash *hash = Hash_Create();
  Hash_SetInterface(hash, record);
  *ok = PEFile_HashImage(bytes.stream(), hash);
  char hex[2 * HASH_MAXSIZE + 1] = "";
  Hash_FinalHex(hash, hex, sizeof(hex));
  Hash_Release(&hash);
  return hex;
}

std::string Digest(const std::string &image, const HashInterface *record) {
  bool ok = false;
  std::string hex = Digest(image, record, &ok);
  EXPECT_TRUE(ok);
  return ok ? hex : "";
}

std::string HexBytes(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

bool MingwPresent(bool is64) {
  std::string prefix = Mingw_Prefix(is64);
  return Tool_Available(prefix + "gcc") && Tool_Available(prefix + "windres");
}

class PEFileTest : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    if (!MingwPresent(GetParam())) GTEST_SKIP() << "mingw-w64 compiler or windres missing";
  }
  std::string Build(const std::string &name, const std::string &rc) {
    std::string path = Mingw_BuildProgram(tree_.root(), name, GetParam(), rc);
    EXPECT_FALSE(path.empty()) << "mingw build failed";
    return path;
  }
  std::string Sign(const std::string &input, const std::string &digest) {
    if (!Tool_Available("osslsigncode") || !Tool_Available("openssl")) return "";
    std::string output = input + "." + digest + ".signed.exe";
    return Authenticode_Sign(tree_.root(), input, output, digest) ? output : "";
  }
  TempTree tree_;
};

std::string WidthName(const ::testing::TestParamInfo<bool> &info) {
  return info.param ? "PE32Plus" : "PE32";
}

INSTANTIATE_TEST_SUITE_P(Widths, PEFileTest, ::testing::Bool(), WidthName);

TEST_P(PEFileTest, RecognisesTheWidthAndFindsSections) {
  std::string path = Build("plain.exe", kVersionRc);
  ASSERT_FALSE(path.empty());
  std::string image = ReadBinaryFile(path);
  Bytes bytes(image);
  PEHeaders32 h32;
  PEHeaders64 h64;
  uint32_t lfanew = 0;
  EXPECT_EQ(PEFile_ReadHeaders(bytes.rewound(), &lfanew, &h32, &h64),
            GetParam() ? PEFILE_PE32PLUS : PEFILE_PE32);
  EXPECT_EQ(lfanew, Get32(image, 60));
  EXPECT_TRUE(PEFile_IsPE(path.c_str()));
  EXPECT_FALSE(PEFile_IsPE(tree_.root().c_str()));

  // ".rsrc" found ignoring case, at the place its section entry names.
  uint32_t offset = 0;
  uint32_t size = 0;
  ASSERT_TRUE(PEFile_FindSection(bytes.rewound(), ".RSRC", &offset, &size));
  EXPECT_GT(size, 0u);
  EXPECT_LE(int64_t{offset} + size, static_cast<int64_t>(image.size()));
  EXPECT_FALSE(PEFile_FindSection(bytes.rewound(), ".rsr", &offset, &size));

  // The image end is the end of the last raw data; an unsigned -s build ends there.
  int64_t end = 0;
  ASSERT_TRUE(PEFile_GetImageEnd(bytes.rewound(), &end));
  EXPECT_EQ(end, static_cast<int64_t>(image.size()));
  uint32_t table = 1;
  uint32_t table_size = 1;
  EXPECT_FALSE(PEFile_GetCertificateTable(bytes.rewound(), &table, &table_size));
  EXPECT_EQ(table, 0u);
  EXPECT_EQ(table_size, 0u);
  EXPECT_FALSE(PEFile_HasCertificate(path.c_str()));
}

TEST_P(PEFileTest, ReadsVersionStringsOfEveryTable) {
  std::string path = Build("version.exe", kVersionRc);
  ASSERT_FALSE(path.empty());
  Dictionary *dict = Dictionary_Create();
  ASSERT_TRUE(PEFile_ReadVersionInfo(path.c_str(), dict));
  const char *text = nullptr;
  struct Expected {
    const char *key;
    const char *value;
  } expected[] = {
      {"CompanyName", "Second Table"}, // a later table overwrites
      {"FileVersion", "1.2.3.4-text"}, // the string wins over the fixed block
      {"ProductName", "Sample Product"},
      {"CommandLine", "--flag value"},
      {"LegalCopyright", "(c) Somebody"},
      {"ProductVersion", "5.6.7.8"}, // not among the strings: from the fixed block
  };
  for (const Expected &e : expected) {
    ASSERT_TRUE(Dictionary_GetString(dict, e.key, &text)) << e.key;
    EXPECT_STREQ(text, e.value) << e.key;
  }
  EXPECT_FALSE(Dictionary_GetString(dict, "Translation", &text));
  Dictionary_Release(&dict);

  std::string fixed = Build("fixed.exe", kFixedOnlyRc);
  ASSERT_FALSE(fixed.empty());
  dict = Dictionary_Create();
  ASSERT_TRUE(PEFile_ReadVersionInfo(fixed.c_str(), dict));
  ASSERT_TRUE(Dictionary_GetString(dict, "FileVersion", &text));
  EXPECT_STREQ(text, "1.2.3.4");
  ASSERT_TRUE(Dictionary_GetString(dict, "ProductVersion", &text));
  EXPECT_STREQ(text, "9.8.7.65535");
  Dictionary_Release(&dict);

  // No resource section at all: nothing.
  std::string bare = Build("bare.exe", "");
  ASSERT_FALSE(bare.empty());
  dict = Dictionary_Create();
  EXPECT_FALSE(PEFile_ReadVersionInfo(bare.c_str(), dict));
  EXPECT_EQ(Dictionary_GetCount(dict), 0);
  Dictionary_Release(&dict);
}

TEST_P(PEFileTest, ImageDigestMatchesTheSigningTool) {
  std::string path = Build("signed.exe", kVersionRc);
  ASSERT_FALSE(path.empty());
  // Trailing data after the last section is part of the digest.
  std::string image = ReadBinaryFile(path) + std::string(64, 'T');
  std::string with_tail = path + ".tail.exe";
  ASSERT_TRUE(WriteBinaryFile(with_tail, image));
  struct Case {
    std::string input;
    const char *tool_digest;
    const HashInterface *record;
  } cases[] = {{path, "sha256", &Sha256_Interface},
               {path, "sha1", &Sha1_Interface},
               {with_tail, "sha256", &Sha256_Interface}};
  for (const Case &c : cases) {
    std::string signed_path = Sign(c.input, c.tool_digest);
    if (signed_path.empty()) GTEST_SKIP() << "osslsigncode or openssl missing or failed";
    std::string tool = Authenticode_ToolDigest(signed_path);
    ASSERT_FALSE(tool.empty());
    std::string signed_image = ReadBinaryFile(signed_path);
    EXPECT_EQ(Digest(signed_image, c.record), tool) << c.input << " " << c.tool_digest;
  }
}

TEST_P(PEFileTest, CertificateTableOfASignedImage) {
  std::string path = Build("cert.exe", kVersionRc);
  ASSERT_FALSE(path.empty());
  std::string signed_path = Sign(path, "sha256");
  if (signed_path.empty()) GTEST_SKIP() << "osslsigncode or openssl missing or failed";
  std::string image = ReadBinaryFile(signed_path);
  Layout layout = LayoutOf(image);
  uint32_t expected_table = Get32(image, layout.certificate_entry());
  uint32_t expected_size = Get32(image, layout.certificate_entry() + 4);

  Bytes bytes(image);
  uint32_t table = 0;
  uint32_t size = 0;
  ASSERT_TRUE(PEFile_GetCertificateTable(bytes.rewound(), &table, &size));
  EXPECT_EQ(table, expected_table);
  EXPECT_EQ(size, expected_size);
  int32_t length = 0;
  ASSERT_TRUE(PEFile_GetCertificateSize(bytes.rewound(), 0, &length));
  EXPECT_EQ(static_cast<uint32_t>(length), Get32(image, table));

  // The certificate data is the DER SignedData: a SEQUENCE that fills it.
  std::vector<uint8_t> data(static_cast<size_t>(length));
  int32_t data_length = 0;
  ASSERT_TRUE(PEFile_GetCertificate(bytes.rewound(), 0, data.data(),
                                    static_cast<int32_t>(data.size()), &data_length));
  EXPECT_EQ(data_length, length - 8);
  EXPECT_EQ(data[0], 0x30);
  EXPECT_EQ(0, memcmp(data.data(), image.data() + table + 8, static_cast<size_t>(data_length)));
  EXPECT_FALSE(PEFile_GetCertificate(bytes.rewound(), 0, data.data(), data_length - 1,
                                     &data_length));
  EXPECT_FALSE(PEFile_GetCertificateSize(bytes.rewound(), 1, &length));

  // Present, and not verified without a store to trust its signer.
  EXPECT_TRUE(PEFile_HasCertificate(signed_path.c_str()));
  EXPECT_EQ(PEFile_GetSignatureState(nullptr, bytes.rewound()), PEFILE_SIGNATURE_NOT_VERIFIED);
  EXPECT_FALSE(PEFile_VerifySignature(nullptr, signed_path.c_str()));
  Bytes unsigned_bytes(ReadBinaryFile(path));
  EXPECT_EQ(PEFile_GetSignatureState(nullptr, unsigned_bytes.rewound()), PEFILE_SIGNATURE_NONE);
}

// Authenticode verdicts against osslsigncode's: SHA-1/256/384 with RSA and
// P-256 signers under an intermediate, an untrusted root, one changed image
// byte, and a signed digest patched to a changed image (only the signed
// messageDigest still names the original).
TEST_P(PEFileTest, VerdictsEqualOsslsigncodeVerify) {
  if (!Tool_Available("osslsigncode") || !Python_HasCryptography()) GTEST_SKIP() << "osslsigncode or python3-cryptography missing";
  const std::string dir = tree_.root();
  const char kCodeSigning[] = "1.3.6.1.5.5.7.3.3";
  ASSERT_TRUE(Pki_Generate(dir, {
      {.name = "root", .ca = 1, .key_usage = "key_cert_sign"},
      {.name = "stranger", .ca = 1, .key_usage = "key_cert_sign"},
      {.name = "inter", .issuer = "root", .ca = 1, .key_usage = "key_cert_sign"},
      {.name = "leaf_rsa", .issuer = "inter", .key_usage = "digital_signature", .eku = kCodeSigning},
      {.name = "leaf_ec", .issuer = "inter", .key = "p256", .key_usage = "digital_signature", .eku = kCodeSigning},
  }));
  std::string program = Build("verify.exe", kVersionRc);
  ASSERT_FALSE(program.empty());
  struct Case {
    const char *digest;
    const char *leaf;
    const char *trusted;
    bool expected;
  };
  const Case cases[] = {
      {"sha1", "leaf_rsa", "root", true},    {"sha256", "leaf_rsa", "root", true},
      {"sha384", "leaf_rsa", "root", true},  {"sha1", "leaf_ec", "root", true},
      {"sha256", "leaf_ec", "root", true},   {"sha384", "leaf_ec", "root", true},
      {"sha256", "leaf_rsa", "stranger", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.digest) + " " + c.leaf + " trusting " + c.trusted);
    std::string bundle = dir + "/" + c.leaf + ".bundle.pem";
    ASSERT_TRUE(WriteBinaryFile(bundle, ReadBinaryFile(dir + "/" + c.leaf + ".pem") +
                                            ReadBinaryFile(dir + "/inter.pem") +
                                            ReadBinaryFile(dir + "/root.pem")));
    std::string signed_path = dir + "/signed." + c.digest + "." + c.leaf + ".exe";
    std::remove(signed_path.c_str()); // the tool refuses to overwrite
    ASSERT_TRUE(Tool_Run({"osslsigncode", "sign", "-h", c.digest, "-certs", bundle, "-key",
                          dir + "/" + c.leaf + ".key", "-in", program, "-out", signed_path}));
    TrustStore store;
    store.Trust(ReadBinaryFile(dir + "/" + c.trusted + ".der"));
    const bool tool = Tool_Run({"osslsigncode", "verify", "-in", signed_path, "-CAfile", dir + "/" + c.trusted + ".pem"});
    const bool ours = PEFile_VerifySignature(store.get(), signed_path.c_str());
    EXPECT_EQ(ours, tool);
    EXPECT_EQ(ours, c.expected);
    Bytes bytes(ReadBinaryFile(signed_path));
    EXPECT_EQ(PEFile_GetSignatureState(store.get(), bytes.rewound()),
              c.expected ? PEFILE_SIGNATURE_VERIFIED : PEFILE_SIGNATURE_NOT_VERIFIED);
    if (!c.expected) continue;

    // One changed byte inside the first section.
    std::string image = ReadBinaryFile(signed_path);
    PESection *sections = nullptr;
    int32_t count = 0;
    ASSERT_TRUE(PEFile_ReadSections(bytes.rewound(), &sections, &count));
    ASSERT_GT(count, 0);
    const size_t at = sections[0].pointer_to_raw_data + 16;
    Memory_Free(sections, "pefile_test", __LINE__);
    std::string changed = image;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    std::string changed_path = signed_path + ".changed.exe";
    ASSERT_TRUE(WriteBinaryFile(changed_path, changed));
    {
      LogCapture log(dir + "/changed.log");
      EXPECT_FALSE(PEFile_VerifySignature(store.get(), changed_path.c_str()));
      EXPECT_EQ(log.Count("Verification failed"), 1);
    }
    EXPECT_FALSE(Tool_Run({"osslsigncode", "verify", "-in", changed_path, "-CAfile", dir + "/root.pem"}));

    // The signed image digest patched to the changed image's: the signed
    // attributes' messageDigest no longer covers it.
    const HashInterface *record = Hash_GetInterfaceByName(c.digest);
    std::string old_digest = HexBytes(Digest(image, record));
    std::string new_digest = HexBytes(Digest(changed, record));
    size_t where = changed.find(old_digest);
    ASSERT_NE(where, std::string::npos);
    changed.replace(where, old_digest.size(), new_digest);
    ASSERT_TRUE(WriteBinaryFile(changed_path, changed));
    {
      LogCapture log(dir + "/patched.log");
      EXPECT_FALSE(PEFile_VerifySignature(store.get(), changed_path.c_str()));
      EXPECT_EQ(log.Count("Message digest attribute doesn't match content"), 1);
    }
    EXPECT_FALSE(Tool_Run({"osslsigncode", "verify", "-in", changed_path, "-CAfile", dir + "/root.pem"}));
  }
}

TEST_P(PEFileTest, DigestCoversExactlyTheSignedBytes) {
  std::string path = Build("digest.exe", kVersionRc);
  ASSERT_FALSE(path.empty());
  std::string signed_path = Sign(path, "sha256");
  if (signed_path.empty()) GTEST_SKIP() << "osslsigncode or openssl missing or failed";
  std::string image = ReadBinaryFile(signed_path);
  Layout layout = LayoutOf(image);
  uint32_t table = Get32(image, layout.certificate_entry());
  const std::string base = Digest(image, &Sha256_Interface);
  ASSERT_FALSE(base.empty());

  // Bytes appended to the certificate table (its size grown with them).
  std::string grown = image + std::string(16, 'X');
  Put32(grown, layout.certificate_entry() + 4, Get32(image, layout.certificate_entry() + 4) + 16);
  EXPECT_EQ(Digest(grown, &Sha256_Interface), base);
  // The CheckSum field.
  std::string checksum = image;
  Put32(checksum, layout.optional() + 64, 0x12345678);
  EXPECT_EQ(Digest(checksum, &Sha256_Interface), base);

  // Any section byte, any header byte before the certificate entry.
  uint32_t rsrc = 0;
  uint32_t rsrc_size = 0;
  Bytes bytes(image);
  ASSERT_TRUE(PEFile_FindSection(bytes.rewound(), ".rsrc", &rsrc, &rsrc_size));
  std::string section = image;
  section[rsrc + rsrc_size / 2] ^= 0x01;
  EXPECT_NE(Digest(section, &Sha256_Interface), base);
  std::string header = image;
  header[layout.optional() + 4] ^= 0x01; // SizeOfCode
  EXPECT_NE(Digest(header, &Sha256_Interface), base);
  // A trailing byte before the certificate table.
  std::string trailing = image.substr(0, table) + std::string(8, 'z') + image.substr(table);
  Put32(trailing, layout.certificate_entry(), table + 8);
  EXPECT_NE(Digest(trailing, &Sha256_Interface), base);
}

TEST_P(PEFileTest, CertificateWalkFollowsPaddedEntries) {
  std::string path = Build("walk.exe", "");
  ASSERT_FALSE(path.empty());
  std::string image = ReadBinaryFile(path);
  Layout layout = LayoutOf(image);
  // Entries of 13 and 20 bytes: the second starts on the next multiple of 8.
  std::string entry0(13, 'a');
  Put32(entry0, 0, 13);
  std::string entry1(20, 'b');
  Put32(entry1, 0, 20);
  while (image.size() % 8 != 0) image.push_back('\0');
  uint32_t table = static_cast<uint32_t>(image.size());
  std::string certificates = entry0 + std::string(3, '\0') + entry1 + std::string(4, '\0');
  image += certificates;
  Put32(image, layout.certificate_entry(), table);
  Put32(image, layout.certificate_entry() + 4, static_cast<uint32_t>(certificates.size()));

  Bytes bytes(image);
  uint32_t offset = 0;
  int32_t length = 0;
  ASSERT_TRUE(GetCertificateOffset(bytes.rewound(), 1, &offset, &length));
  EXPECT_EQ(offset, table + 16);
  EXPECT_EQ(length, 20);
  uint8_t data[32];
  int32_t data_length = 0;
  ASSERT_TRUE(PEFile_GetCertificate(bytes.rewound(), 1, data, sizeof(data), &data_length));
  EXPECT_EQ(data_length, 12);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(data), 12), std::string(12, 'b'));
  uint8_t whole[20];
  ASSERT_TRUE(PEFile_ReadCertificate(bytes.rewound(), 1, whole, sizeof(whole)));
  EXPECT_EQ(Get32(std::string(reinterpret_cast<char *>(whole), 20), 0), 20u);
  EXPECT_FALSE(PEFile_ReadCertificate(bytes.rewound(), 1, whole, 19));
  EXPECT_FALSE(GetCertificateOffset(bytes.rewound(), 2, &offset, &length));
  EXPECT_FALSE(GetCertificateOffset(bytes.rewound(), -1, &offset, &length));

  // An entry longer than what is left of the table, and one shorter than its
  // own length field, both end the walk.
  struct Bad {
    uint32_t length;
  } bad[] = {{3}, {41}, {0x80000000u}, {0xffffffffu}};
  for (const Bad &b : bad) {
    std::string broken = image;
    Put32(broken, table + 16, b.length);
    Bytes broken_bytes(broken);
    EXPECT_FALSE(GetCertificateOffset(broken_bytes.rewound(), 1, &offset, &length)) << b.length;
  }
}

// Moves the section table 16 bytes further and declares two more data
// directories: the section table then follows the optional header the file
// declares, not one of the standard size.
TEST_P(PEFileTest, SectionTableFollowsTheDeclaredOptionalHeader) {
  std::string path = Build("longheader.exe", kVersionRc);
  ASSERT_FALSE(path.empty());
  std::string image = ReadBinaryFile(path);
  Layout layout = LayoutOf(image);
  size_t file_header = layout.lfanew + 4;
  uint16_t sections = Get16(image, file_header + 2);
  uint16_t declared = Get16(image, file_header + 16);
  size_t table = layout.optional() + declared;
  size_t table_bytes = size_t{sections} * 40;
  // The header area has room up to the first raw data.
  ASSERT_LE(table + table_bytes + 16, Get32(image, layout.optional() + 60)); // SizeOfHeaders
  std::string moved = image;
  moved.replace(table + 16, table_bytes, image.substr(table, table_bytes));
  moved.replace(table, 16, std::string(16, '\0'));
  Put16(moved, file_header + 16, static_cast<uint16_t>(declared + 16));
  Put32(moved, layout.rva_count(), 18);

  Bytes bytes(moved);
  uint32_t offset = 0;
  uint32_t size = 0;
  Bytes original(image);
  uint32_t expected_offset = 0;
  uint32_t expected_size = 0;
  ASSERT_TRUE(PEFile_FindSection(original.rewound(), ".rsrc", &expected_offset, &expected_size));
  ASSERT_TRUE(PEFile_FindSection(bytes.rewound(), ".rsrc", &offset, &size));
  EXPECT_EQ(offset, expected_offset);
  EXPECT_EQ(size, expected_size);
  int64_t end = 0;
  ASSERT_TRUE(PEFile_GetImageEnd(bytes.rewound(), &end));
  EXPECT_EQ(end, static_cast<int64_t>(image.size()));
  std::string moved_path = path + ".moved.exe";
  ASSERT_TRUE(WriteBinaryFile(moved_path, moved));
  Dictionary *dict = Dictionary_Create();
  EXPECT_TRUE(PEFile_ReadVersionInfo(moved_path.c_str(), dict));
  const char *text = nullptr;
  EXPECT_TRUE(Dictionary_GetString(dict, "ProductName", &text));
  Dictionary_Release(&dict);

  // The signing tool agrees on the digest of the moved layout.
  std::string signed_path = Sign(moved_path, "sha256");
  if (signed_path.empty()) GTEST_SKIP() << "osslsigncode or openssl missing or failed";
  std::string tool = Authenticode_ToolDigest(signed_path);
  ASSERT_FALSE(tool.empty());
  EXPECT_EQ(Digest(ReadBinaryFile(signed_path), &Sha256_Interface), tool);
}

TEST_P(PEFileTest, RefusesBrokenHeaders) {
  std::string path = Build("broken.exe", kVersionRc);
  ASSERT_FALSE(path.empty());
  const std::string image = ReadBinaryFile(path);
  Layout layout = LayoutOf(image);
  PEHeaders32 h32;
  PEHeaders64 h64;

  // An optional-header magic other than 0x10B and 0x20B: not a PE.
  std::string magic = image;
  Put16(magic, layout.optional(), 0x107);
  Bytes magic_bytes(magic);
  EXPECT_EQ(PEFile_ReadHeaders(magic_bytes.rewound(), nullptr, &h32, &h64), PEFILE_NONE);

  // Fewer than five data directories: no certificate table and no digest.
  std::string four = image;
  Put32(four, layout.rva_count(), 4);
  Bytes four_bytes(four);
  uint32_t offset = 0;
  uint32_t size = 0;
  EXPECT_FALSE(PEFile_GetDataDirectory(four_bytes.rewound(), 4, &offset, &size));
  bool ok = true;
  Digest(four, &Sha256_Interface, &ok);
  EXPECT_FALSE(ok);

  // FileAlignment 0 fails the digest rather than dividing by zero.
  std::string alignment = image;
  Put32(alignment, layout.optional() + 36, 0);
  Digest(alignment, &Sha256_Interface, &ok);
  EXPECT_FALSE(ok);

  // Headers that point outside the file.
  struct Patch {
    const char *what;
    size_t at;
    uint32_t value;
    bool wide;
  } patches[] = {
      {"e_lfanew past the end", 60, 0x7ffffff0u, true},
      {"e_lfanew negative", 60, 0xfffffff0u, true},
      {"65535 sections", layout.lfanew + 6, 0xffff, false},
      {"optional header past the end", layout.lfanew + 20, 0xfff0, false},
  };
  for (const Patch &p : patches) {
    std::string broken = image;
    if (p.wide)
      Put32(broken, p.at, p.value);
    else
      Put16(broken, p.at, static_cast<uint16_t>(p.value));
    Bytes bytes(broken);
    int64_t end = 0;
    EXPECT_FALSE(PEFile_FindSection(bytes.rewound(), ".rsrc", &offset, &size)) << p.what;
    EXPECT_FALSE(PEFile_GetImageEnd(bytes.rewound(), &end)) << p.what;
    Digest(broken, &Sha256_Interface, &ok);
    EXPECT_FALSE(ok) << p.what;
  }

  // A section whose raw data runs past the file.
  std::string section = image;
  size_t first_section = layout.optional() + Get16(image, layout.lfanew + 20);
  Put32(section, first_section + 16, 0x7fffffff);
  Digest(section, &Sha256_Interface, &ok);
  EXPECT_FALSE(ok);
}

// Every prefix of a signed image, and images with bytes of their resource
// section scrambled: the readers answer without reading outside the data.
TEST_P(PEFileTest, SurvivesTruncatedAndCorruptImages) {
  std::string path = Build("fuzz.exe", kVersionRc);
  ASSERT_FALSE(path.empty());
  std::string signed_path = Sign(path, "sha256");
  std::string image = ReadBinaryFile(signed_path.empty() ? path : signed_path);
  for (size_t cut = 0; cut < image.size(); cut += (cut < 1024 ? 3 : 509)) {
    std::string prefix = image.substr(0, cut);
    Bytes bytes(prefix);
    uint32_t offset = 0;
    uint32_t size = 0;
    int64_t end = 0;
    int32_t length = 0;
    PEFile_FindSection(bytes.rewound(), ".rsrc", &offset, &size);
    PEFile_GetImageEnd(bytes.rewound(), &end);
    PEFile_GetCertificateSize(bytes.rewound(), 0, &length);
    PEFile_GetSignatureState(nullptr, bytes.rewound());
    bool ok = true;
    Digest(prefix, &Sha256_Interface, &ok);
    if (cut < 512) {
      EXPECT_FALSE(ok) << cut;
    }
  }

  Bytes bytes(image);
  uint32_t rsrc = 0;
  uint32_t rsrc_size = 0;
  ASSERT_TRUE(PEFile_FindSection(bytes.rewound(), ".rsrc", &rsrc, &rsrc_size));
  std::string section = image.substr(rsrc, rsrc_size);
  uint32_t seed = 12345;
  for (int round = 0; round < 400; round++) {
    std::string scrambled = section;
    for (int flips = 0; flips < 4; flips++) {
      seed = seed * 1103515245u + 12345u;
      size_t at = (seed >> 8) % scrambled.size();
      seed = seed * 1103515245u + 12345u;
      scrambled[at] = static_cast<char>(seed >> 16);
    }
    Dictionary *dict = Dictionary_Create();
    PEFile_ParseVersionInfo(reinterpret_cast<const uint8_t *>(scrambled.data()),
                            static_cast<int32_t>(scrambled.size()), dict);
    Dictionary_Release(&dict);
    // The resource cut short anywhere.
    size_t keep = (seed >> 4) % scrambled.size();
    dict = Dictionary_Create();
    PEFile_ParseVersionInfo(reinterpret_cast<const uint8_t *>(section.data()),
                            static_cast<int32_t>(keep), dict);
    Dictionary_Release(&dict);
  }
}

TEST(PEFileFormatTest, NonPEInputs) {
  struct Case {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "hello world, this is not an executable at all, but long enough to read"},
      {"DOS magic only", std::string("MZ") + std::string(62, '\0')},
      {"ELF", std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(57, '\0')},
  };
  for (const Case &c : cases) {
    Bytes bytes(c.bytes);
    EXPECT_FALSE(PEFile_StreamIsPE(bytes.rewound())) << c.what;
    uint32_t offset = 0;
    uint32_t size = 0;
    EXPECT_FALSE(PEFile_FindSection(bytes.rewound(), ".rsrc", &offset, &size)) << c.what;
    EXPECT_EQ(PEFile_GetSignatureState(nullptr, bytes.rewound()), PEFILE_SIGNATURE_NONE);
  }
  EXPECT_FALSE(PEFile_IsPE("/nonexistent/file.exe"));
  EXPECT_FALSE(PEFile_HasCertificate("/nonexistent/file.exe"));
  Dictionary *dict = Dictionary_Create();
  EXPECT_FALSE(PEFile_ReadVersionInfo("/nonexistent/file.exe", dict));
  Dictionary_Release(&dict);
}

} // namespace

// Executable information on real files: mingw-built PE programs (signed by
// osslsigncode, stores placed in their certificate tables), ELF files with
// sections added by objcopy, and a copy of this very test program that
// carries a data store and version strings and is run as its own process.
// Stores are written here with zlib and, for the enciphered skin store,
// with OpenSSL's PBKDF2 and AES-GCM as independent writers.
#include "core/executable.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/crc.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/hash.h"
#include "core/pefile.h"
#include "core/sha.h"
#include "tests/support/child.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"

namespace {

const char kVersionRc[] = R"(1 VERSIONINFO
FILEVERSION 3,1,4,1
PRODUCTVERSION 2,7,1,8
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "CompanyName", "PE Company"
      VALUE "ProductName", "PE Product"
      VALUE "LegalCopyright", "(c) PE"
      VALUE "CommandLine", "--from-pe"
    END
  END
END
)";

// ProductName is left out on purpose of the lookups: VersionStringsOfOtherFiles expects an empty
// value for it.
const char kElfVersion[] =
    R"({"FileVersion": "9.9.9.9", "CompanyName": "ELF Company", "LegalCopyright": "(c) ELF"})";

// Writes little-endian, the byte order of PE fields, over four bytes that must already exist. For
// example 0x200 is stored as 00 02 00 00.
void Put32(std::string &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}
uint32_t Get32(const std::string &b, size_t at) {
  uint32_t v = 0;
  // The cast to uint8_t comes first because char may be signed: a byte such as 0x80 would
  // otherwise widen to 0xffffff80 and set the bits of the higher bytes.
  for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + static_cast<size_t>(i)])) << (8 * i);
  return v;
}
// Big-endian, the order of the numbers in both store formats, unlike the PE fields. Be32(1024)
// gives 00 00 04 00.
std::string Be32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; i++) out[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * (3 - i))) & 0xff);
  return out;
}
// Keeps the low two bytes, so a value has to stay below 65536 to survive.
std::string Be16(uint32_t v) { return Be32(v).substr(2); }

// Finds the file position of the certificate table's data directory entry. Offset 60 gives the PE
// header; 24 skips its 4-byte signature and the 20-byte COFF header. The directories start 112
// bytes into a PE32+ optional header and 96 into a PE32 one, and the certificate entry is the
// fifth, 4 * 8 = 32 bytes further. With the PE header at 128, a 64-bit image gives 128 + 24 + 112
// + 32 = 296.
size_t CertificateEntry(const std::string &image) {
  size_t optional = Get32(image, 60) + 24;
  bool is64 = static_cast<uint8_t>(image[optional]) == 0x0b && static_cast<uint8_t>(image[optional + 1]) == 0x02;
  return optional + (is64 ? 112 : 96) + 32;
}

// Puts content in a new certificate table at the end of the image (one
// WIN_CERTIFICATE entry holding it).
std::string WithCertificateTable(std::string image, const std::string &content) {
  while (image.size() % 8 != 0) image.push_back('\0');
  std::string entry(8, '\0');
  // The length counts the 8-byte header and the content but not the padding: 13 bytes of content
  // give 21, while the entry takes up 24 bytes in the file.
  Put32(entry, 0, static_cast<uint32_t>(8 + content.size()));
  entry[4] = 0x00;
  entry[5] = 0x02;
  entry[6] = 0x02;
  entry += content;
  while (entry.size() % 8 != 0) entry.push_back('\0');
  size_t at = CertificateEntry(image);
  // This directory entry holds a plain file offset, not an address in the loaded image, so the
  // size of the padded image is the right value. It must be taken before the entry is appended.
  Put32(image, at, static_cast<uint32_t>(image.size()));
  Put32(image, at + 4, static_cast<uint32_t>(entry.size()));
  return image + entry;
}

// Appends bytes to an existing certificate table at the end of the file.
std::string GrowCertificateTable(std::string image, const std::string &content) {
  // The table's offset stays and only its size grows, so the new bytes belong to the table only if
  // it already reaches the end of the file. The size grows by the padded length, which keeps the
  // table a multiple of 8.
  size_t at = CertificateEntry(image);
  std::string padded = content;
  while (padded.size() % 8 != 0) padded.push_back('\0');
  Put32(image, at + 4, Get32(image, at + 4) + static_cast<uint32_t>(padded.size()));
  return image + padded;
}

// A block-form store. limit in KiB; the region is padded with pad bytes.
struct Block {
  char version = '2';
  // Stored in 16 bits. It fixes the size of the region that follows the header, whatever the
  // length of the body.
  uint32_t limit = 1;
  std::string body;
  // Zero marks a body that is stored without compression, as the "version 3 stored" case shows.
  uint32_t uncompressed = 0; // version 3 only
  int32_t body_length = -1;  // the stored length; -1: the body's
  // The padding is covered by the CRC, so it may have any value but cannot change afterwards.
  char pad = '\0';

  // Lays out the magic, version, limit, body length, for version 3 the inflated size, then the CRC
  // and the region. The header with its CRC is 16 bytes for versions 1 and 2 and 20 for version 3,
  // so a version 3 store with a limit of 1 is 20 + 1024 = 1044 bytes.
  std::string Build() const {
    std::string header = std::string("KVTDS") + version + Be16(limit);
    uint32_t length = body_length >= 0 ? static_cast<uint32_t>(body_length)
                                       : static_cast<uint32_t>(body.size());
    header += Be32(length);
    if (version == '3') header += Be32(uncompressed);
    std::string region = body;
    // Only grows the region. A body beyond the limit is kept whole, which lets a test build a
    // store whose length field breaks the limit.
    if (region.size() < size_t{limit} * 1024) region.resize(size_t{limit} * 1024, pad);
    uint32_t crc = Crc_Compute(0, header.data(), static_cast<int64_t>(header.size()));
    // The CRC field lies between the header and the region and counts as four zero bytes, since
    // its value is not known while the sum is being made. The three calls carry one running CRC,
    // so their order is part of the format.
    crc = Crc_Compute(crc, "\0\0\0\0", 4);
    crc = Crc_Compute(crc, region.data(), static_cast<int64_t>(size_t{limit} * 1024));
    return header + Be32(crc) + region;
  }
};

// Compresses in one call. The window bits choose the framing: 15 writes a zlib stream, 31 (15 +
// 16) a gzip one.
std::string Deflate(const std::string &data, int window_bits) {
  z_stream zs;
  memset(&zs, 0, sizeof(zs));
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound covers the worst case for a single pass, so Z_FINISH must reach the end of the
  // stream at once; the buffer is cut to the bytes really written below.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef *>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The outcome of one read, copied out of the library's buffer so that the helpers can free it
// before they return. The text stays empty on a refusal.
struct Decoded {
  bool ok;
  std::string text;
};

// Decodes a block held in memory and checks the output contract on the way, so each test that uses
// it also tests that contract.
Decoded Parse(const std::string &block) {
  // Neither start value is one a refusal may leave behind: the checks below see a null buffer and
  // a zero length only if the parser resets both.
  char *buffer = reinterpret_cast<char *>(1);
  int32_t length = -1;
  Decoded result{Executable_ParseDataStore(reinterpret_cast<const uint8_t *>(block.data()),
                                           static_cast<int64_t>(block.size()), &buffer, &length),
                 ""};
  if (result.ok) {
    // The length leaves out a terminating NUL that must still be there, so that the store can be
    // used as a C string.
    EXPECT_EQ(buffer[length], '\0');
    result.text.assign(buffer, static_cast<size_t>(length));
  } else {
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(length, 0);
  }
  // Runs after refusals as well, where it gets the null buffer and zero length checked above.
  Executable_FreeDataStore(nullptr, &buffer, &length);
  return result;
}

// Reads the store of a file; a null path stands for the own executable.
Decoded ReadStore(const char *path) {
  char *buffer = nullptr;
  int32_t length = 0;
  Decoded result{Executable_ReadDataStore(path, &buffer, &length), ""};
  if (result.ok) result.text.assign(buffer, static_cast<size_t>(length));
  Executable_FreeDataStore(path, &buffer, &length);
  return result;
}

// The return value is ignored and the buffer is not preset, so this relies on an empty string
// being written when the key is missing.
std::string Version(const char *path, const char *key) {
  char out[320];
  Executable_GetVersionString(path, key, out, sizeof(out));
  return out;
}

// ---- Skin stores, written with OpenSSL ------------------------------------------

struct Skin {
  // Also decides how many password bytes the store carries: one for every 32 rounds.
  uint32_t iterations = 1024;
  std::string salt = "salt-bytes-16...";
  std::string iv = "twelve-bytes";
  // The default of 1024 rounds gives 1024 / 32 = 32 bytes, the letters A to Z and then A to F.
  std::string password; // iterations / 32 bytes when empty
  std::string plain = "PK\x03\x04 a skin archive's bytes";

  // Derives the key, encrypts the plain bytes and joins the store: magic, iterations, then salt
  // and IV each behind its length, the cipher length, the password material, the ciphertext and
  // the 16-byte tag. The material has no length field of its own; the iteration count gives it.
  std::string Build() const {
    std::string material = password;
    if (material.empty())
      for (uint32_t i = 0; i < iterations / 32; i++) material.push_back(static_cast<char>('A' + i % 26));
    // The key is derived from the material in reverse, while the store holds it in forward order.
    // A reader that skips the reversal gets another key, and the tag check fails.
    std::string reordered(material.rbegin(), material.rend());
    unsigned char key[32];
    EXPECT_EQ(PKCS5_PBKDF2_HMAC_SHA1(reordered.data(), static_cast<int>(reordered.size()),
                                     reinterpret_cast<const unsigned char *>(salt.data()),
                                     static_cast<int>(salt.size()), static_cast<int>(iterations),
                                     sizeof(key), key),
              1);
    std::string cipher(plain.size(), '\0');
    unsigned char tag[16];
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    // The IV length has to be set after the cipher is chosen and before the IV is handed over,
    // hence the two init calls around it.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, reinterpret_cast<const unsigned char *>(iv.data()));
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(cipher.data()), &n,
                      reinterpret_cast<const unsigned char *>(plain.data()), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(cipher.data()) + n, &n);
    // The tag exists only once the final call has run, and must be fetched before the context is
    // freed.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(ctx);
    return std::string("KVTSS1") + Be32(iterations) + Be32(static_cast<uint32_t>(salt.size())) + salt +
           Be32(static_cast<uint32_t>(iv.size())) + iv + Be32(static_cast<uint32_t>(cipher.size())) +
           material + cipher + std::string(reinterpret_cast<char *>(tag), 16);
  }
};

// Looks for the skin store in a file, so it tests the search as well as the decryption.
Decoded ReadSkin(const std::string &path) {
  uint8_t *buffer = nullptr;
  int32_t length = 0;
  Decoded result{Executable_ReadSkinStore(path.c_str(), &buffer, &length), ""};
  if (result.ok) result.text.assign(reinterpret_cast<char *>(buffer), static_cast<size_t>(length));
  Executable_FreeSkinStore(path.c_str(), &buffer, &length);
  return result;
}

// Goes straight to the decryption, which expects the bytes after the 6-byte KVTSS1 magic. The
// store must have at least 6 bytes, or substr throws.
Decoded DecryptSkin(const std::string &store) {
  uint8_t *buffer = nullptr;
  int32_t length = 0;
  std::string after = store.substr(6);
  Decoded result{Executable_DecryptSkinStore(reinterpret_cast<const uint8_t *>(after.data()),
                                             static_cast<int64_t>(after.size()), &buffer, &length),
                 ""};
  if (result.ok) result.text.assign(reinterpret_cast<char *>(buffer), static_cast<size_t>(length));
  Executable_FreeSkinStore(nullptr, &buffer, &length);
  return result;
}

class ExecutableTest : public ::testing::Test {
protected:
  // Runs after each test, also after those that never call Executable_Init, so it has to work
  // without a matching init.
  void TearDown() override { Executable_Uninit(); }
  // Gives an empty path when the compiler is missing, which REQUIRE turns into a skipped test.
  std::string Pe(const std::string &name, bool is64 = true) {
    if (!Tool_Available(Mingw_Prefix(is64) + "gcc")) return "";
    return Mingw_BuildProgram(tree_.root(), name, is64, kVersionRc);
  }
  // Builds an ELF object and adds the sections one at a time, each step reading the last file and
  // writing a new one. Two sections for "outside" give outside.base, outside.0 and outside.1, and
  // the last path is returned.
  std::string Elf(const std::string &name,
                  const std::vector<std::pair<std::string, std::string>> &sections) {
    if (!Tool_Available("objcopy")) return "";
    std::string current = Elf_MakeObject("objcopy", tree_.root(), name + ".base", "elf64-x86-64");
    int n = 0;
    for (const auto &[section, content] : sections) {
      std::string next = tree_.Path(name + "." + std::to_string(n++));
      if (!Elf_AddSection("objcopy", current, next, section, content)) return "";
      current = next;
    }
    return current;
  }
  std::string Write(const std::string &name, const std::string &bytes) {
    std::string path = tree_.Path(name);
    EXPECT_TRUE(WriteBinaryFile(path, bytes));
    return path;
  }
  TempTree tree_;
};

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper function it
// would leave the helper and the test would carry on with an empty path.
#define REQUIRE(path, tool)                                 \
  do {                                                      \
    if ((path).empty()) GTEST_SKIP() << tool << " missing"; \
  } while (0)

// ---- Block form -----------------------------------------------------------------

TEST_F(ExecutableTest, BlockFormDecodes) {
  std::string text = "{\"config\": \"value\", \"list\": [1, 2, 3]}";
  std::string big(3000, 'x');
  // The letters repeat every 26 bytes, so the 3000 bytes shrink enough to fit a region of 1 KiB.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + (i * 7) % 26);
  // Inflated over many steps of a growing output.
  std::string large(3 << 20, 'x');
  for (size_t i = 0; i < large.size(); i++) large[i] = static_cast<char>('a' + (i * i) % 26);
  struct Case {
    const char *what;
    Block block;
    std::string expected;
  } cases[] = {
      {"version 1", {'1', 1, text}, text},
      {"version 2, padding not zero", {'2', 2, text, 0, -1, 'p'}, text},
      {"version 3 stored", {'3', 1, text, 0}, text},
      {"version 3 zlib", {'3', 1, Deflate(big, 15), static_cast<uint32_t>(big.size())}, big},
      {"version 3 gzip", {'3', 1, Deflate(big, 31), static_cast<uint32_t>(big.size())}, big},
      {"version 3 several MiB",
       {'3', 64, Deflate(large, 15), static_cast<uint32_t>(large.size())},
       large},
      {"empty body", {'2', 1, ""}, ""},
  };
  // One loop for all versions and framings. Each expected text is the original input, so the
  // compressed cases check the whole way there and back.
  for (const Case &c : cases) {
    Decoded decoded = Parse(c.block.Build());
    EXPECT_TRUE(decoded.ok) << c.what;
    // Compares inside EXPECT_TRUE and prints only the size, so that a mismatch in the 3 MiB case
    // does not dump both strings.
    EXPECT_TRUE(decoded.text == c.expected) << c.what << ": " << decoded.text.size() << " bytes";
  }
}

TEST_F(ExecutableTest, BlockFormRefusals) {
  LogCapture log(tree_.Path("store.log"));
  std::string text = "{\"config\": true}";
  // The characters on both sides of the valid range 1 to 3, and a letter. The rest of the block,
  // CRC included, is valid, so the version alone causes the refusal.
  for (char version : {'0', '4', 'x'}) {
    Block block{version, 1, text};
    EXPECT_FALSE(Parse(block.Build()).ok) << version;
  }

  // One byte more than the 2 * 1024 = 2048 the region holds. The message gives the body in bytes
  // and the limit in KiB, hence "2049 > 2".
  Block too_long{'2', 2, std::string(2049, 'b')};
  EXPECT_FALSE(Parse(too_long.Build()).ok);
  EXPECT_EQ(log.Count("Data store size greater than allowed (2049 > 2)"), 1);

  // One padding byte after the body changed.
  std::string padded = Block{'2', 1, text}.Build();
  // A version 2 header takes 16 bytes, so this lands on the tenth position after the body. The
  // body itself is intact; only the CRC can notice the change.
  padded[16 + text.size() + 10] ^= 0x01;
  EXPECT_FALSE(Parse(padded).ok);
  EXPECT_EQ(log.Count("Data store crc hash invalid (0x"), 1);

  // A corrupted deflate stream under a valid CRC.
  std::string body = Deflate(std::string(500, 'q') + "tail", 15);
  // Both bytes lie behind the 2-byte zlib header, and they change before Build computes the CRC.
  // The CRC check therefore passes and the fault is left for the inflater; 504 is the true size,
  // 500 + 4.
  body[4] ^= 0x5a;
  body[5] ^= 0xff;
  Block corrupt{'3', 1, body, 504};
  EXPECT_FALSE(Parse(corrupt.Build()).ok);
  EXPECT_EQ(log.Count("Data store uncompress error (-"), 1);

  // The stream must yield exactly the size the header gives, and end.
  std::string big(3000, 'x');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + (i * 7) % 26);
  std::string zlib = Deflate(big, 15);
  std::string gzip = Deflate(big, 31);
  const uint32_t size = static_cast<uint32_t>(big.size());
  // Each case pairs a stream with the size its header claims and the exact message. Cutting 4
  // bytes removes the zlib check value and cutting 8 the gzip trailer: all 3000 bytes still
  // inflate, but the stream never reports its end, and that alone must be refused.
  struct Mismatch {
    const char *what;
    std::string body;
    uint32_t claimed;
    const char *message;
  } mismatches[] = {
      {"claims one byte more", zlib, size + 1, "Data store inflates to 3000 bytes, its header gives 3001"},
      {"claims far more", zlib, 1 << 20, "Data store inflates to 3000 bytes, its header gives 1048576"},
      {"claims one byte less", zlib, size - 1, "Data store inflates past the 2999 bytes its header gives"},
      {"claims a tenth", gzip, size / 10, "Data store inflates past the 300 bytes its header gives"},
      {"cut in the middle", zlib.substr(0, zlib.size() / 2), size,
       "Data store body ends inside its compressed stream"},
      {"zlib check value missing", zlib.substr(0, zlib.size() - 4), size,
       "Data store body ends inside its compressed stream (3000 bytes inflated)"},
      {"gzip trailer missing", gzip.substr(0, gzip.size() - 8), size,
       "Data store body ends inside its compressed stream (3000 bytes inflated)"},
  };
  for (const Mismatch &m : mismatches) {
    Block block{'3', 4, m.body, m.claimed};
    // The last two cases expect the same message, so the count is compared with the one before the
    // call instead of with 1.
    int before = log.Count(m.message);
    EXPECT_FALSE(Parse(block.Build()).ok) << m.what;
    EXPECT_EQ(log.Count(m.message), before + 1) << m.what;
  }

  // An inflated size beyond the bound is not allocated.
  Block huge{'3', 1, Deflate("small", 15), 0xfffffff0u};
  EXPECT_FALSE(Parse(huge.Build()).ok);

  // Every prefix of a valid block: the region must lie inside the area.
  std::string whole = Block{'3', 1, Deflate(text, 15), static_cast<uint32_t>(text.size())}.Build();
  ASSERT_TRUE(Parse(whole).ok);
  // The whole block is 1044 bytes, so most cuts remove nothing but padding. They must fail too, as
  // the region is no longer complete.
  for (size_t cut = 0; cut < whole.size(); cut++) {
    EXPECT_FALSE(Parse(whole.substr(0, cut)).ok) << cut;
  }
}

// A store that claims the largest inflated size but whose stream yields a
// few bytes is refused without the claimed size ever being allocated. Run
// in a child whose memory layer tracks its peak, reported at shut-down.
TEST_F(ExecutableTest, ClaimedInflatedSizeIsNotAllocatedUpFront) {
  TempHome home;
  std::string log = home.Join("peak.log");
  std::string block =
      Block{'3', 1, Deflate("small", 15), static_cast<uint32_t>(EXECUTABLE_MAX_STORE)}.Build();
  // The peak is written to the log by Core_Uninit, so the parse has to come between the two calls,
  // and the parent can read the log only after the child has ended.
  ChildResult result = RunInChild([&] {
    Core_Init(log.c_str(), "1.0", DEBUG_FLAG_FILE | DEBUG_FLAG_MEMORYTRACKING);
    bool refused = !Parse(block).ok;
    int code = Core_Uninit();
    // 99 marks a store that was wrongly accepted and keeps that apart from the code of the
    // shut-down itself.
    return refused ? code : 99;
  });
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.code, 0);
  std::string text = ReadTextFile(log);
  // Proves that the store was refused after inflating, for its size. A refusal at an earlier check
  // would also keep the memory low and make the limit below meaningless.
  EXPECT_NE(text.find("Data store inflates to 5 bytes, its header gives 67108864"),
            std::string::npos)
      << text;
  const std::string marker = "Maximum memory in use (";
  size_t at = text.find(marker);
  ASSERT_NE(at, std::string::npos) << text;
  size_t slash = text.find(" / ", at);
  ASSERT_NE(slash, std::string::npos) << text;
  // Skips the three characters of " / " to reach the second number after the marker, the peak in
  // KiB. The limit of 4096 KiB is a sixteenth of the 64 MiB the store claims.
  long long peak_kib = atoll(text.c_str() + slash + 3);
  EXPECT_LT(peak_kib, 4096) << text.substr(at, 60);
}

// ---- Data store in files ---------------------------------------------------------

TEST_F(ExecutableTest, DataStoreInPECertificateTable) {
  std::string pe = Pe("store.exe");
  REQUIRE(pe, "mingw-w64");
  std::string image = ReadBinaryFile(pe);
  std::string block = Block{'3', 1, Deflate("{\"from\":\"block\"}", 15), 16}.Build();
  // The bytes in front of the magic show that the table is searched and not just read at its
  // start. A NUL is added as std::string(1, '\0') because a literal converted to a string would
  // end at it.
  struct Case {
    const char *what;
    std::string table;
    bool ok;
    std::string expected;
  } cases[] = {
      {"text form", "junk" + std::string("KVTDATASTORE") + "{\"a\":1}" + std::string(1, '\0') + "more", true,
       "{\"a\":1}"},
      {"block form", "lead" + block, true, "{\"from\":\"block\"}"},
      {"text wins over block", block + "KVTDATASTOREtext" + std::string(1, '\0'), true, "text"},
      {"text without NUL ends at 4096 bytes", "KVTDATASTORE" + std::string(5000, 'L'), true,
       std::string(4096, 'L')},
      {"no magic", std::string(64, 'n'), false, ""},
  };
  for (const Case &c : cases) {
    // Each case gets a file of its own, made from the same unchanged image, so no table carries
    // over to the next one.
    std::string path = Write(std::string("store-") + c.what, WithCertificateTable(image, c.table));
    Decoded decoded = ReadStore(path.c_str());
    EXPECT_EQ(decoded.ok, c.ok) << c.what;
    // The table is padded to 8 bytes: a NUL-less text stops at the area's end.
    if (c.ok) {
      EXPECT_EQ(decoded.text, c.expected) << c.what;
    }
  }
  // The last three have no table to search: a program without one, a directory and a missing file.
  // All are plain refusals.
  EXPECT_FALSE(ReadStore(pe.c_str()).ok); // no certificate table
  EXPECT_FALSE(ReadStore(tree_.root().c_str()).ok);
  EXPECT_FALSE(ReadStore(tree_.Path("missing.exe").c_str()).ok);
}

TEST_F(ExecutableTest, StoreAddedToASignedImageKeepsItsDigest) {
  std::string pe = Pe("signed-store.exe");
  REQUIRE(pe, "mingw-w64");
  if (!Tool_Available("osslsigncode") || !Tool_Available("openssl"))
    GTEST_SKIP() << "osslsigncode or openssl missing";
  std::string signed_path = tree_.Path("signed-store.signed.exe");
  ASSERT_TRUE(Authenticode_Sign(tree_.root(), pe, signed_path, "sha256"));
  // The reference digest is taken while the file is still as the tool signed it.
  std::string before = Authenticode_ToolDigest(signed_path);
  ASSERT_FALSE(before.empty());
  std::string with_store = tree_.Path("signed-with-store.exe");
  // The store as a second WIN_CERTIFICATE entry after the signature.
  std::string entry = std::string(8, '\0') + "KVTDATASTORE{\"signed\":true}" + std::string(1, '\0');
  // The length is filled in once the entry is complete and includes the closing NUL. The entry
  // starts on an 8-byte boundary because the table before it is padded.
  Put32(entry, 0, static_cast<uint32_t>(entry.size()));
  entry[5] = 0x02;
  ASSERT_TRUE(WriteBinaryFile(with_store, GrowCertificateTable(ReadBinaryFile(signed_path), entry)));
  // The tool reads one entry only; the image digest is ours, checked against
  // the tool's for the file as it signed it.
  File *file = File_Create();
  ASSERT_TRUE(File_Open(file, with_store.c_str(), FILE_MODE_SHARED_READ));
  Hash *hash = Hash_Create();
  Hash_SetInterface(hash, &Sha256_Interface);
  EXPECT_TRUE(PEFile_HashImage(File_GetStream(file), hash));
  char hex[2 * HASH_MAXSIZE + 1] = "";
  Hash_FinalHex(hash, hex, sizeof(hex));
  Hash_Release(&hash);
  File_Delete(&file);
  EXPECT_EQ(hex, before);
  Decoded decoded = ReadStore(with_store.c_str());
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.text, "{\"signed\":true}");
  EXPECT_TRUE(Executable_HasSignature(with_store.c_str()));
  // With no trust store the signature is still found but cannot be verified. The added store must
  // not hide it, which would show as NONE.
  EXPECT_EQ(Executable_GetSignatureState(nullptr, with_store.c_str()),
            EXECUTABLE_SIGNATURE_NOT_VERIFIED);
  EXPECT_FALSE(Executable_VerifySignature(nullptr, with_store.c_str()));
}

TEST_F(ExecutableTest, DataStoreInElfSection) {
  std::string block = Block{'1', 1, "{\"elf\":\"block\"}"}.Build();
  std::string text = Elf("text", {{".datastore", "KVTDATASTORE{\"elf\":\"text\"}" + std::string(1, '\0')}});
  REQUIRE(text, "objcopy");
  Decoded decoded = ReadStore(text.c_str());
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.text, "{\"elf\":\"text\"}");

  // The section name is matched without regard to case, and the block form is accepted here as it
  // is in a PE table.
  std::string blocked = Elf("block", {{".DATASTORE", block}});
  decoded = ReadStore(blocked.c_str());
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.text, "{\"elf\":\"block\"}");

  // The magic outside the section does not count.
  std::string outside = Elf("outside", {{".datastorex", "KVTDATASTOREnot here"}, {".datastore", ""}});
  // The .datastore section exists but is empty, and the magic sits in a section whose name only
  // begins the same way. Neither a prefix match nor a search of the whole file may find it.
  EXPECT_FALSE(ReadStore(outside.c_str()).ok);
  // Neither does any other file.
  std::string plain = Write("plain.txt", "KVTDATASTOREtext in a text file");
  EXPECT_FALSE(ReadStore(plain.c_str()).ok);
}

// ---- Version strings and the own executable ----------------------------------------

TEST_F(ExecutableTest, VersionStringsOfOtherFiles) {
  // A 32-bit program, while the other tests use the 64-bit default, so both PE layouts are read.
  std::string pe = Pe("info.exe", false);
  REQUIRE(pe, "mingw-w64");
  std::string elf = Elf("info.elf", {{".version.json", kElfVersion}});
  REQUIRE(elf, "objcopy");
  ASSERT_TRUE(Executable_Init());
  // An empty value stands for a key the file does not carry. The key companyname shows that case
  // does not matter.
  struct Case {
    std::string path;
    const char *key;
    const char *value;
  } cases[] = {
      {pe, "FileVersion", "3.1.4.1"}, {pe, "ProductVersion", "2.7.1.8"},
      {pe, "CompanyName", "PE Company"}, {pe, "CommandLine", "--from-pe"},
      {elf, "FileVersion", "9.9.9.9"}, {elf, "companyname", "ELF Company"},
      {pe, "Environment", ""},       {elf, "ProductName", ""},
  };
  for (const Case &c : cases) {
    // The preset text shows that a failed lookup clears the buffer and does not leave the old
    // content for the caller.
    char out[120] = "stale";
    bool found = Executable_GetVersionString(c.path.c_str(), c.key, out, sizeof(out));
    EXPECT_EQ(found, c.value[0] != '\0') << c.key;
    EXPECT_STREQ(out, c.value) << c.key;
  }
  char out[120];
  EXPECT_TRUE(Executable_GetProductName(pe.c_str(), out, sizeof(out)));
  EXPECT_STREQ(out, "PE Product");
  EXPECT_TRUE(Executable_GetLegalCopyright(elf.c_str(), out, sizeof(out)));
  EXPECT_STREQ(out, "(c) ELF");
  // A value cut to the buffer.
  EXPECT_TRUE(Executable_GetCompanyName(pe.c_str(), out, 5));
  // Five bytes hold four characters and the NUL. The call still reports success, so a caller
  // cannot tell from the result that the value was cut.
  EXPECT_STREQ(out, "PE C");

  Dictionary *dict = Dictionary_Create();
  // A directory, a text file and a missing path all fail, so the dictionary gets no information
  // from them.
  EXPECT_FALSE(Executable_LoadInfo(tree_.root().c_str(), dict));
  EXPECT_FALSE(Executable_LoadInfo(Write("x.txt", "text").c_str(), dict));
  EXPECT_FALSE(Executable_LoadInfo(tree_.Path("missing").c_str(), dict));
  Dictionary_Release(&dict);
}

TEST_F(ExecutableTest, MacroNames) {
  std::string pe = Pe("macro.exe");
  REQUIRE(pe, "mingw-w64");
  std::string stored = Write("macro-store.exe", WithCertificateTable(ReadBinaryFile(pe),
                                                                    "KVTDATASTOREmacro store" + std::string(1, '\0')));
  ASSERT_TRUE(Executable_Init());
  // Handled means that the name is a known macro, not that it has a value: a missing file or a
  // program without a store is handled and gives an empty string. LegalCopyright is a version key
  // but no macro name, so it is not handled.
  struct Case {
    const char *name;
    std::string argument;
    bool handled;
    const char *value;
  } cases[] = {
      {"FileVersion", pe, true, "3.1.4.1"},
      {"productversion", pe, true, "2.7.1.8"},
      {"copyrightNotice", pe, true, "(c) PE"},
      {"COPYRIGHT", pe, true, "(c) PE"},
      {"CompanyName", tree_.Path("missing.exe"), true, ""},
      {"DataStore", stored, true, "macro store"},
      {"FileDataStore", stored, true, "macro store"},
      {"DataStore", pe, true, ""},
      {"LegalCopyright", pe, false, ""},
      {"Unknown", pe, false, ""},
  };
  for (const Case &c : cases) {
    char out[EXECUTABLE_MACRO_VALUE_SIZE] = "stale";
    EXPECT_EQ(Executable_MacroValue(c.name, c.argument.c_str(), out, sizeof(out)), c.handled)
        << c.name;
    EXPECT_STREQ(out, c.value) << c.name;
  }
  char small[6];
  // Six bytes cut "macro store" to five characters and the NUL, again with a result of true.
  EXPECT_TRUE(Executable_MacroValue("DataStore", stored.c_str(), small, sizeof(small)));
  EXPECT_STREQ(small, "macro");
}

TEST_F(ExecutableTest, ReplacedOwnPathAndReset) {
  std::string pe = Pe("own.exe");
  REQUIRE(pe, "mingw-w64");
  std::string stored = Write("own-store.exe", WithCertificateTable(ReadBinaryFile(pe),
                                                                  "KVTDATASTOREown" + std::string(1, '\0')));
  ASSERT_TRUE(Executable_Init());
  char self[1024];
  // readlink writes no NUL, so one byte is kept back for the terminator set below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  EXPECT_STREQ(Executable_GetPath(), self);
  EXPECT_EQ(Version(nullptr, "FileVersion"), ""); // this test program carries none

  ASSERT_TRUE(Executable_SetPath(stored.c_str()));
  // From here a null path and an empty one both mean the replaced file, for version strings as
  // well as for the store.
  EXPECT_EQ(Version(nullptr, "FileVersion"), "3.1.4.1");
  EXPECT_EQ(Version("", "CompanyName"), "PE Company");
  EXPECT_EQ(ReadStore(nullptr).text, "own");

  // Reset brings back the first information from the cache; the path stays.
  ASSERT_TRUE(Executable_Reset());
  // Version strings and path part ways after the reset: the strings are those of the test program
  // again, which has none, while the store is still read through the replaced path.
  EXPECT_EQ(Version(nullptr, "FileVersion"), "");
  EXPECT_STREQ(Executable_GetPath(), stored.c_str());
  EXPECT_EQ(ReadStore(nullptr).text, "own");

  // A path that is too long is refused as a whole, and the path set before stays in force.
  EXPECT_FALSE(Executable_SetPath(std::string(2000, 'p').c_str()));
  EXPECT_STREQ(Executable_GetPath(), stored.c_str());
}

// The copy of this program with a data store and version strings runs this
// test again as its own process, where the own executable is the copy.
TEST_F(ExecutableTest, OwnExecutableCarriesItsStoreAndVersion) {
  // The variable decides the role. Unset, the process builds the copy and starts it; set, it is
  // the copy, checks itself and returns before it could build another one.
  const char *expected = getenv("KVT_EXECUTABLE_TEST_STORE");
  if (expected != nullptr) {
    ASSERT_TRUE(Executable_Init());
    EXPECT_EQ(ReadStore(nullptr).text, expected);
    EXPECT_EQ(Version(nullptr, "FileVersion"), "9.9.9.9");
    EXPECT_EQ(Version(nullptr, "COMPANYNAME"), "ELF Company");
    char macro[EXECUTABLE_MACRO_VALUE_SIZE];
    // A null argument makes the macro read the own executable, so it must give the same store as
    // ReadStore above.
    EXPECT_TRUE(Executable_MacroValue("DataStore", nullptr, macro, sizeof(macro)));
    EXPECT_STREQ(macro, expected);
    EXPECT_FALSE(Executable_VerifySignature(nullptr, Executable_GetPath()));
    return;
  }
  if (!Tool_Available("objcopy")) GTEST_SKIP() << "objcopy missing";
  char self[1024];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  std::string store = "{\"own\":\"store\",\"n\":42}";
  std::string block = Block{'3', 1, Deflate(store, 15), static_cast<uint32_t>(store.size())}.Build();
  std::string copy = tree_.Path("self-copy");
  std::string step = tree_.Path("self-step");
  // The sections go in one after the other, from the running program to a middle file and from
  // there to the copy. The running program is only read.
  ASSERT_TRUE(Elf_AddSection("objcopy", self, step, ".version.json", kElfVersion));
  ASSERT_TRUE(Elf_AddSection("objcopy", step, copy, ".datastore", block));
  // The copy is about to be started as a program, so it needs the execute permission.
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  // Set just for the run, because the copy inherits it from here. Left in place, it would make a
  // repeated run in this process take the role of the copy.
  setenv("KVT_EXECUTABLE_TEST_STORE", store.c_str(), 1);
  // The filter limits the copy to this one test; without it the copy would run the whole program
  // again.
  bool ran = Tool_Run({copy, "--gtest_filter=ExecutableTest.OwnExecutableCarriesItsStoreAndVersion"});
  unsetenv("KVT_EXECUTABLE_TEST_STORE");
  EXPECT_TRUE(ran) << "the copy's own checks failed";
}

// ---- Signatures and formats -------------------------------------------------------------

TEST_F(ExecutableTest, FormatsAndSignatures) {
  std::string pe = Pe("sig.exe");
  REQUIRE(pe, "mingw-w64");
  std::string elf = Elf("sig.elf", {{".version.json", kElfVersion}});
  REQUIRE(elf, "objcopy");
  std::string text = Write("sig.txt", "just text");
  // The directory and the missing path belong to the list because they must give the same quiet
  // answers as an unsigned file: no signature and the state NONE.
  struct Case {
    std::string path;
    bool executable;
  } cases[] = {{pe, true}, {elf, true}, {text, false}, {tree_.root(), false}, {tree_.Path("none"), false}};
  for (const Case &c : cases) {
    EXPECT_EQ(Executable_IsExecutable(c.path.c_str()), c.executable) << c.path;
    // Nothing here carries a signature.
    EXPECT_FALSE(Executable_VerifySignature(nullptr, c.path.c_str())) << c.path;
    EXPECT_FALSE(Executable_HasSignature(c.path.c_str())) << c.path;
    EXPECT_EQ(Executable_GetSignatureState(nullptr, c.path.c_str()), EXECUTABLE_SIGNATURE_NONE);
  }
  // /proc/self/exe is an ELF program.
  EXPECT_TRUE(Executable_IsExecutable("/proc/self/exe"));
  EXPECT_FALSE(Executable_VerifySignature(nullptr, "/proc/self/exe"));
}

// ---- Skin store ---------------------------------------------------------------------

TEST_F(ExecutableTest, SkinStoreDeciphers) {
  Skin skin;
  Decoded decoded = DecryptSkin(skin.Build());
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.text, skin.plain);

  // Such stores cannot come from the OpenSSL writer; their fields are set by hand.
  struct Case {
    // The name of the case, then the two fields that differ; salt, cipher length and filler are
    // the same for all.
    const char *what;
    uint32_t iterations;
    std::string iv;
  } refusals[] = {
      {"IV of 0 bytes", 1024, ""},
      {"IV of 13 bytes", 1024, "thirteen-byte"},
      {"fewer than 32 iterations", 31, "twelve-bytes"},
  };
  for (const Case &c : refusals) {
    // The 64 filler bytes are more than enough for the password, 4 cipher bytes and the tag: 1024
    // / 32 + 4 + 16 = 52. No case fails for want of data, so the refusal comes from the IV or the
    // iterations. 31 rounds would give 31 / 32 = 0 password bytes.
    std::string store = std::string("KVTSS1") + Be32(c.iterations) + Be32(4) + "salt" +
                        Be32(static_cast<uint32_t>(c.iv.size())) + c.iv + Be32(4) +
                        std::string(64, 'm');
    EXPECT_FALSE(DecryptSkin(store).ok) << c.what;
  }

  std::string good = skin.Build();
  std::string tampered = good;
  // The tag fills the last 16 bytes, so 20 from the end is the fourth byte from the end of the
  // ciphertext.
  tampered[tampered.size() - 20] ^= 0x01; // a ciphertext byte
  EXPECT_FALSE(DecryptSkin(tampered).ok);
  std::string wrong_tag = good;
  wrong_tag.back() ^= 0x01;
  EXPECT_FALSE(DecryptSkin(wrong_tag).ok);
  // Starts at 6, the least DecryptSkin can take, where nothing is left after the magic. The
  // longest prefix lacks just the last byte of the tag.
  for (size_t cut = 6; cut < good.size(); cut++) {
    EXPECT_FALSE(DecryptSkin(good.substr(0, cut)).ok) << cut;
  }
  // Far more rounds than any store needs, with all the password bytes present.
  uint32_t rounds = 0x10000000u;
  std::string huge = std::string("KVTSS1") + Be32(rounds) + Be32(4) + "salt" + Be32(12) +
                     "twelve-bytes" + Be32(4) + std::string(rounds / 32 + 64, 'x');
  EXPECT_FALSE(DecryptSkin(huge).ok);
}

TEST_F(ExecutableTest, SkinStoreAreas) {
  std::string pe = Pe("skin.exe");
  REQUIRE(pe, "mingw-w64");
  Skin skin;
  std::string store = skin.Build();
  std::string image = ReadBinaryFile(pe);

  // After the image, no certificate table: up to the end of the file.
  std::string appended = Write("skin-appended.exe", image + "pad" + store);
  // Between the image and the certificate table.
  std::string between = Write("skin-between.exe", WithCertificateTable(image + store, "KVTDATASTOREx"));
  // A certificate table that starts right at the image end leaves the area
  // running to the end of the file, table included.
  std::string in_table = Write("skin-in-table.exe", WithCertificateTable(image, store));
  // Any other file: the whole file.
  std::string other = Write("skin.bin", "prefix" + store);
  // In an ELF file the store counts only in the .skinstore section. The same bytes in .datastore
  // must not be found, though in a file of no known format they would be found anywhere.
  std::string elf = Elf("skin.elf", {{".skinstore", store}});
  REQUIRE(elf, "objcopy");
  std::string elf_elsewhere = Elf("skin-elsewhere.elf", {{".datastore", store}});

  struct Case {
    std::string path;
    bool ok;
  } cases[] = {{appended, true}, {between, true}, {in_table, true}, {other, true},
               {elf, true},      {elf_elsewhere, false}, {pe, false}};
  for (const Case &c : cases) {
    // The plain program is in the list as well, to show that an image without a store is refused.
    Decoded decoded = ReadSkin(c.path);
    EXPECT_EQ(decoded.ok, c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(decoded.text, skin.plain) << c.path;
    }
  }
  // A certificate table that claims to start inside the image: no area.
  std::string inside = WithCertificateTable(image + store, "x");
  size_t entry = CertificateEntry(inside);
  // Offset 0x200 is 512, inside the image. The store itself is untouched and lies where the
  // "between" file has it, so the refusal comes from the table's claimed start.
  Put32(inside, entry, 0x200);
  EXPECT_FALSE(ReadSkin(Write("skin-inside.exe", inside)).ok);
}

} // namespace

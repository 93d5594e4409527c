// Appended signatures: ELF files signed by "openssl cms -sign -binary" (with
// and without signed attributes, SHA-1/256/384, RSA and P-256, through an
// intermediate) verify exactly when "openssl cms -verify" accepts them; kmod's
// modinfo reads the trailer we check; bad lengths, descriptor bytes and CMS
// damage fail cleanly.
#include "core/appendedsignature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/file.h"
#include "core/stream.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/pki.h"
#include "tests/support/python_tool.h"

namespace {

class AppendedSignatureTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!Python_HasCryptography() || !Tool_Available("openssl") || !Tool_Available("objcopy"))
      return;
    tree_ = new TempTree();
    dir_ = tree_->root();
    ASSERT_TRUE(Pki_Generate(dir_, {
        {.name = "root", .ca = 1, .key_usage = "key_cert_sign"},
        {.name = "stranger", .ca = 1, .key_usage = "key_cert_sign"},
        {.name = "inter", .issuer = "root", .key = "p384", .ca = 1, .key_usage = "key_cert_sign"},
        {.name = "signer", .issuer = "root", .key_usage = "digital_signature"},
        {.name = "signer_ec", .issuer = "inter", .key = "p256", .key_usage = "digital_signature"},
        {.name = "tls", .issuer = "root", .eku = "1.3.6.1.5.5.7.3.1"},
    }));
    elf_ = Elf_MakeObject("objcopy", dir_, "program", "elf64-x86-64");
    ASSERT_FALSE(elf_.empty());
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  void SetUp() override {
    if (tree_ == nullptr) GTEST_SKIP() << "python3-cryptography, openssl or objcopy is missing";
  }

  static int32_t State(const std::string &path, CertStore *store) {
    File *file = File_Create();
    int32_t state = -1;
    if (File_Open(file, path.c_str(), FILE_MODE_SHARED_READ))
      state = AppendedSignature_GetState(store, File_GetStream(file));
    File_Delete(&file);
    return state;
  }
  static bool OpensslVerifies(const std::string &cms, const std::string &content,
                              const std::string &ca) {
    return Tool_Run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", cms,
                     "-content", content, "-CAfile", dir_ + "/" + ca + ".pem", "-out", "/dev/null"});
  }

  static TempTree *tree_;
  static std::string dir_;
  static std::string elf_;
};
TempTree *AppendedSignatureTest::tree_ = nullptr;
std::string AppendedSignatureTest::dir_;
std::string AppendedSignatureTest::elf_;

TEST_F(AppendedSignatureTest, VerdictsEqualOpensslCmsVerify) {
  struct Case {
    const char *name;
    const char *signer;
    std::vector<std::string> certs;
    std::vector<std::string> extra;
    const char *trusted;
    bool tamper;
    bool expected;
  };
  const Case cases[] = {
      {"attributes", "signer", {"root"}, {}, "root", false, true},
      {"noattr", "signer", {"root"}, {"-noattr"}, "root", false, true},
      {"sha1", "signer", {"root"}, {"-md", "sha1"}, "root", false, true},
      {"sha384", "signer", {"root"}, {"-md", "sha384"}, "root", false, true},
      {"p256 via intermediate", "signer_ec", {"inter", "root"}, {}, "root", false, true},
      {"p256 noattr", "signer_ec", {"inter", "root"}, {"-noattr"}, "root", false, true},
      {"intermediate missing", "signer_ec", {"root"}, {}, "root", false, false},
      {"untrusted root", "signer", {"root"}, {}, "stranger", false, false},
      {"changed byte", "signer", {"root"}, {}, "root", true, false},
      {"changed byte noattr", "signer", {"root"}, {"-noattr"}, "root", true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string signed_path = dir_ + "/" + c.name + ".signed";
    ASSERT_TRUE(Pki_AppendSignature(dir_, elf_, signed_path, c.signer, c.certs, c.extra));
    std::string content = ReadBinaryFile(elf_);
    std::string cms = ReadBinaryFile(signed_path + ".cms");
    if (c.tamper) {
      content[content.size() / 2] ^= 1;
      ASSERT_TRUE(WriteBinaryFile(signed_path, content + cms + Pki_SignatureTrailer(static_cast<uint32_t>(cms.size()))));
    }
    std::string content_path = dir_ + "/" + c.name + ".content";
    ASSERT_TRUE(WriteBinaryFile(content_path, content));
    // The store trusts one root; the walk finds issuers inside the CMS's own set.
    TrustStore store;
    store.Trust(ReadBinaryFile(dir_ + "/" + c.trusted + ".der"));
    const bool ours = AppendedSignature_VerifyFile(store.get(), signed_path.c_str());
    EXPECT_EQ(ours, OpensslVerifies(signed_path + ".cms", content_path, c.trusted));
    EXPECT_EQ(ours, c.expected);
    EXPECT_EQ(State(signed_path, store.get()),
              c.expected ? APPENDEDSIGNATURE_VERIFIED : APPENDEDSIGNATURE_NOT_VERIFIED);
  }
}

// Our deliberate difference: a TLS-only certificate signs no code, whatever
// openssl's purpose-free check would say.
TEST_F(AppendedSignatureTest, TlsCertificateSignsNoCode) {
  std::string path = dir_ + "/tls.signed";
  ASSERT_TRUE(Pki_AppendSignature(dir_, elf_, path, "tls", {"root"}));
  TrustStore store;
  store.Trust(ReadBinaryFile(dir_ + "/root.der"));
  EXPECT_FALSE(AppendedSignature_VerifyFile(store.get(), path.c_str()));
  EXPECT_TRUE(Tool_Run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", path + ".cms",
                        "-content", elf_, "-CAfile", dir_ + "/root.pem", "-purpose", "any", "-out", "/dev/null"}));
}

TEST_F(AppendedSignatureTest, ModinfoReadsTheTrailer) {
  std::string modinfo = Tool_Available("modinfo") ? "modinfo" : "/sbin/modinfo";
  if (!Tool_Run({modinfo, "--version"})) GTEST_SKIP() << "kmod is not installed";
  std::string module = dir_ + "/kvt.ko";
  ASSERT_TRUE(Elf_AddSection("objcopy", elf_, module, ".modinfo", std::string("license=GPL\0name=kvt\0", 21)));
  std::string signed_module = dir_ + "/kvt-signed.ko";
  ASSERT_TRUE(Pki_AppendSignature(dir_, module, signed_module, "signer", {"root"}, {"-noattr"}));
  std::string output;
  ASSERT_TRUE(Tool_Run({modinfo, signed_module}, &output));
  EXPECT_NE(output.find("sig_id:         PKCS#7"), std::string::npos) << output;
  EXPECT_NE(output.find("signer:         root"), std::string::npos) << output; // the issuer's name
  EXPECT_NE(output.find("sig_hashalgo:   sha256"), std::string::npos) << output;
  EXPECT_NE(output.find("name:           kvt"), std::string::npos) << output;
  TrustStore store;
  store.Trust(ReadBinaryFile(dir_ + "/root.der"));
  EXPECT_TRUE(AppendedSignature_VerifyFile(store.get(), signed_module.c_str()));
}

TEST_F(AppendedSignatureTest, BadTrailers) {
  std::string good_path = dir_ + "/good.signed";
  ASSERT_TRUE(Pki_AppendSignature(dir_, elf_, good_path, "signer", {"root"}));
  const std::string content = ReadBinaryFile(elf_);
  const std::string cms = ReadBinaryFile(good_path + ".cms");
  const uint32_t length = static_cast<uint32_t>(cms.size());
  const std::string trailer = Pki_SignatureTrailer(length);
  auto with_byte = [&](size_t at, char value) {
    std::string t = trailer;
    t[at] = value;
    return content + cms + t;
  };
  std::string changed_cms = cms;
  changed_cms[cms.size() / 2] ^= 0x20;
  struct Case {
    const char *what;
    std::string file;
    int32_t state;
  };
  const Case cases[] = {
      {"intact", content + cms + trailer, APPENDEDSIGNATURE_VERIFIED},
      {"length 0", content + cms + Pki_SignatureTrailer(0), APPENDEDSIGNATURE_NOT_VERIFIED},
      {"length past the start", content + cms + Pki_SignatureTrailer(static_cast<uint32_t>(content.size() + cms.size() + 1)), APPENDEDSIGNATURE_NOT_VERIFIED},
      {"length of the whole file", content + cms + Pki_SignatureTrailer(static_cast<uint32_t>(content.size() + cms.size())), APPENDEDSIGNATURE_NOT_VERIFIED},
      {"largest length", content + cms + Pki_SignatureTrailer(0xffffffffu), APPENDEDSIGNATURE_NOT_VERIFIED},
      {"algorithm byte", with_byte(0, 1), APPENDEDSIGNATURE_NOT_VERIFIED},
      {"hash byte", with_byte(1, 4), APPENDEDSIGNATURE_NOT_VERIFIED},
      {"id type 1", with_byte(2, 1), APPENDEDSIGNATURE_NOT_VERIFIED},
      {"signer length", with_byte(3, 1), APPENDEDSIGNATURE_NOT_VERIFIED},
      {"key id length", with_byte(4, 1), APPENDEDSIGNATURE_NOT_VERIFIED},
      {"padding", with_byte(7, 1), APPENDEDSIGNATURE_NOT_VERIFIED},
      {"one byte short", content + cms.substr(1) + Pki_SignatureTrailer(length - 1), APPENDEDSIGNATURE_NOT_VERIFIED},
      {"truncated CMS", content + cms.substr(0, cms.size() - 20) + Pki_SignatureTrailer(length - 20), APPENDEDSIGNATURE_NOT_VERIFIED},
      {"changed CMS", content + changed_cms + trailer, APPENDEDSIGNATURE_NOT_VERIFIED},
      {"no marker", content + cms, APPENDEDSIGNATURE_NONE},
      {"marker cut", (content + cms + trailer).substr(0, content.size() + cms.size() + trailer.size() - 1), APPENDEDSIGNATURE_NONE},
      {"only a trailer", trailer, APPENDEDSIGNATURE_NOT_VERIFIED},
      {"shorter than a trailer", trailer.substr(13), APPENDEDSIGNATURE_NONE},
      {"empty", "", APPENDEDSIGNATURE_NONE},
  };
  TrustStore store;
  store.Trust(ReadBinaryFile(dir_ + "/root.der"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir_ + "/bad.signed";
    ASSERT_TRUE(WriteBinaryFile(path, c.file));
    EXPECT_EQ(State(path, store.get()), c.state);
    File *file = File_Create();
    ASSERT_TRUE(File_Open(file, path.c_str(), FILE_MODE_SHARED_READ));
    AppendedSignatureInfo info{};
    const bool read = AppendedSignature_Read(File_GetStream(file), &info);
    EXPECT_EQ(AppendedSignature_HasMarker(File_GetStream(file)), c.state != APPENDEDSIGNATURE_NONE);
    if (c.state == APPENDEDSIGNATURE_VERIFIED) {
      EXPECT_TRUE(read);
      EXPECT_EQ(info.content_length, static_cast<int64_t>(content.size()));
      EXPECT_EQ(info.cms_length, static_cast<int32_t>(length));
    }
    int64_t position = -1;
    EXPECT_TRUE(Stream_Tell(File_GetStream(file), &position));
    EXPECT_EQ(position, 0); // left at the base
    File_Delete(&file);
  }
}

} // namespace

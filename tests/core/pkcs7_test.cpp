// PKCS#7 SignedData: signatures hand-made by python3-cryptography (detached,
// embedded, without attributes, with revocation lists, two signers, bound
// and unbound attributes, weak digests, signers without code-signing
// rights) verified against content and against digests, with the failure
// named in the log; truncated and changed structures fail cleanly.
#include "core/pkcs7.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/sha.h"
#include "tests/support/exe_tools.h"
#include "tests/support/pki.h"
#include "tests/support/python_tool.h"
#include "tests/support/temp_home.h"

namespace {

const char kCodeSigning[] = "1.3.6.1.5.5.7.3.3";

std::vector<std::string> g_lines;
void CaptureLine(void *, const char *format, ...) {
  char line[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  g_lines.push_back(line);
}

bool Logged(const std::string &text) {
  for (const std::string &line : g_lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

class Pkcs7Test : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!Python_HasCryptography()) return;
    char pattern[] = "/tmp/kvt-pkcs7-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = new std::string(pattern);
    ASSERT_TRUE(Pki_Generate(*dir_, {
        {.name = "root", .ca = 1, .key_usage = "key_cert_sign"},
        {.name = "stranger", .ca = 1},
        {.name = "signer", .issuer = "root", .key_usage = "digital_signature", .eku = kCodeSigning},
        {.name = "signer_ec", .issuer = "root", .key = "p256", .eku = "2.5.29.37.0"},
        {.name = "tls", .issuer = "root", .eku = "1.3.6.1.5.5.7.3.1"},
        {.name = "encipher", .issuer = "root", .key_usage = "key_encipherment"},
    }));
  }
  static void TearDownTestSuite() {
    if (dir_ != nullptr) RemoveTree(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (dir_ == nullptr) GTEST_SKIP() << "python3-cryptography is not available";
    store_.Trust(ReadBinaryFile(*dir_ + "/root.der"));
  }
  static std::string *dir_;
  TrustStore store_;
};
std::string *Pkcs7Test::dir_ = nullptr;

struct Case {
  const char *what;
  CmsSpec spec;
  std::string verify_with; // the content handed to the verification
  bool expected;
  const char *log; // a line the failure writes
};

TEST_F(Pkcs7Test, VerifyContent) {
  const std::string content = "signed bytes of a package\n";
  const std::string other = "other bytes\n";
  std::string other_digest(32, '\0');
  Hash_Compute(&Sha256_Interface, other.data(), static_cast<int32_t>(other.size()),
               reinterpret_cast<uint8_t *>(other_digest.data()), 32);
  const std::vector<std::string> set = {"signer", "root"};
  const Case cases[] = {
      {"detached with attributes", {.signer = "signer", .certs = set, .content = content}, content, true, ""},
      {"changed content", {.signer = "signer", .certs = set, .content = content}, other, false, "Verification failed"},
      {"without attributes", {.signer = "signer", .certs = set, .content = content, .attributes = false}, content, true, ""},
      {"without attributes, changed content", {.signer = "signer", .certs = set, .content = content, .attributes = false}, other, false, "Encrypted digest verification failed"},
      {"embedded content", {.signer = "signer", .certs = set, .content = content, .embedded = true}, content, true, ""},
      {"embedded content without attributes", {.signer = "signer", .certs = set, .content = content, .embedded = true, .attributes = false}, content, true, ""},
      {"embedded content without attributes, other content given", {.signer = "signer", .certs = set, .content = content, .embedded = true, .attributes = false}, other, false, "Verification failed"},
      {"messageDigest not of the embedded content", {.signer = "signer", .certs = set, .content = content, .embedded = true, .message_digest = other_digest}, other, false, "Message digest attribute doesn't match content"},
      {"contentType attribute of another type", {.signer = "signer", .certs = set, .content = content, .attribute_type = "1.2.840.113549.1.7.2"}, content, false, "Content type attribute doesn't match content"},
      {"SHA-384 with a 32-byte messageDigest", {.signer = "signer", .certs = set, .digest = "sha384", .content = content, .message_digest = other_digest}, content, false, "Digest size doesn't match content hash size (48:32)"},
      {"SHA-1", {.signer = "signer", .certs = set, .digest = "sha1", .content = content}, content, true, ""},
      {"MD5", {.signer = "signer", .certs = set, .digest = "md5", .content = content}, content, false, "Unsupported digest algorithm"},
      {"P-256 signer", {.signer = "signer_ec", .certs = {"root", "signer_ec"}, .content = content}, content, true, ""},
      {"signer not in the set", {.signer = "signer", .certs = {"root"}, .content = content}, content, false, "Signer info certificate not found in chain"},
      {"no certificates at all", {.signer = "signer", .certs = {}, .content = content}, content, false, "Signer info certificate not found in chain"},
      {"revocation lists before the signers", {.signer = "signer", .certs = set, .content = content, .crls = true}, content, true, ""},
      {"a broken second signer is not read", {.signer = "signer", .certs = set, .content = content, .second_signer = true}, content, true, ""},
      {"only the first signer counts", {.signer = "signer", .certs = set, .content = content, .bad_first_signer = true}, content, false, "Failed to verify signature"},
      {"TLS-only signer", {.signer = "tls", .certs = {"tls", "root"}, .content = content}, content, false, "not allowed to sign code"},
      {"signer without digitalSignature", {.signer = "encipher", .certs = {"encipher", "root"}, .content = content}, content, false, "not allowed to sign code"},
      {"signer under another root", {.signer = "signer", .certs = {"signer", "stranger"}, .content = content}, content, false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string der = Cms_Build(*dir_, c.spec);
    ASSERT_FALSE(der.empty());
    PKCS7 *pkcs = Pkcs7_Create();
    pkcs->info.output = CaptureLine;
    g_lines.clear();
    ASSERT_TRUE(Pkcs7_Parse(pkcs, der.data(), static_cast<int32_t>(der.size())));
    EXPECT_EQ(Pkcs7_VerifyContent(pkcs, store_.get(), c.verify_with.data(),
                                  static_cast<int32_t>(c.verify_with.size())),
              c.expected);
    if (c.log[0] != '\0') {
      EXPECT_TRUE(Logged(c.log)) << (g_lines.empty() ? "" : g_lines.back());
    }
    Pkcs7_Release(&pkcs);
  }
}

TEST_F(Pkcs7Test, ChainFailureLogsTheCertificates) {
  std::string der = Cms_Build(*dir_, {.signer = "signer", .certs = {"signer"}, .content = "x"});
  PKCS7 *pkcs = Pkcs7_Create();
  pkcs->info.output = CaptureLine;
  g_lines.clear();
  ASSERT_TRUE(Pkcs7_Parse(pkcs, der.data(), static_cast<int32_t>(der.size())));
  TrustStore nothing;
  EXPECT_FALSE(Pkcs7_VerifyContent(pkcs, nothing.get(), "x", 1));
  EXPECT_TRUE(Logged("Unable to verify certificate chain"));
  Pkcs7_Release(&pkcs);
}

TEST_F(Pkcs7Test, VerifyDigest) {
  const std::string content(100000, 'k');
  std::string der = Cms_Build(*dir_, {.signer = "signer", .certs = {"signer", "root"}, .content = content});
  PKCS7 *pkcs = Pkcs7_Create();
  ASSERT_TRUE(Pkcs7_Parse(pkcs, der.data(), static_cast<int32_t>(der.size())));
  ASSERT_EQ(Pkcs7_GetDigestHash(pkcs), &Sha256_Interface);
  EXPECT_FALSE(Pkcs7_HasNoSignedAttributes(pkcs));
  uint8_t digest[HASH_MAXSIZE] = {};
  ASSERT_TRUE(Hash_Compute(Pkcs7_GetDigestHash(pkcs), content.data(),
                           static_cast<int32_t>(content.size()), digest, sizeof(digest)));
  EXPECT_TRUE(Pkcs7_VerifyDigest(pkcs, store_.get(), digest, sizeof(digest)));
  EXPECT_FALSE(Pkcs7_VerifyDigest(pkcs, store_.get(), digest, 16)); // shorter than the digest
  digest[31] ^= 1;
  EXPECT_FALSE(Pkcs7_VerifyDigest(pkcs, store_.get(), digest, sizeof(digest)));
  Pkcs7_Release(&pkcs);

  std::string bare = Cms_Build(*dir_, {.signer = "signer", .certs = {"signer", "root"}, .content = content, .attributes = false});
  pkcs = Pkcs7_Create();
  ASSERT_TRUE(Pkcs7_Parse(pkcs, bare.data(), static_cast<int32_t>(bare.size())));
  EXPECT_TRUE(Pkcs7_HasNoSignedAttributes(pkcs));
  digest[31] ^= 1;
  EXPECT_TRUE(Pkcs7_VerifyDigest(pkcs, store_.get(), digest, sizeof(digest)));
  Pkcs7_Release(&pkcs);
}

// Every prefix fails; changed bytes never crash and never verify other content.
TEST_F(Pkcs7Test, TruncatedAndChanged) {
  const std::string content = "content";
  std::string der = Cms_Build(*dir_, {.signer = "signer", .certs = {"signer", "root"}, .content = content});
  ASSERT_FALSE(der.empty());
  {
    PKCS7 *pkcs = Pkcs7_Create();
    ASSERT_TRUE(Pkcs7_Parse(pkcs, der.data(), static_cast<int32_t>(der.size())));
    ASSERT_TRUE(Pkcs7_VerifyContent(pkcs, store_.get(), content.data(), 7));
    Pkcs7_Release(&pkcs);
  }
  for (size_t n = 0; n < der.size(); n += (n < 64 ? 1 : 7)) {
    PKCS7 *pkcs = Pkcs7_Create();
    if (Pkcs7_Parse(pkcs, der.data(), static_cast<int32_t>(n))) {
      EXPECT_FALSE(Pkcs7_VerifyContent(pkcs, store_.get(), content.data(), 7)) << n;
    }
    Pkcs7_Release(&pkcs);
  }
  for (size_t at = 0; at < der.size(); at += 3) {
    std::string changed = der;
    changed[at] = static_cast<char>(changed[at] ^ 0x5a);
    PKCS7 *pkcs = Pkcs7_Create();
    if (Pkcs7_Parse(pkcs, changed.data(), static_cast<int32_t>(changed.size()))) {
      EXPECT_FALSE(Pkcs7_VerifyContent(pkcs, store_.get(), "tnetnoc", 7)) << at;
    }
    Pkcs7_Release(&pkcs);
  }
  PKCS7 *pkcs = Pkcs7_Create();
  EXPECT_FALSE(Pkcs7_Parse(pkcs, der.data(), 0));
  const char data_info[] = "\x30\x0b\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01";
  EXPECT_FALSE(Pkcs7_Parse(pkcs, data_info, sizeof(data_info) - 1));
  EXPECT_EQ(Pkcs7_GetDigestHash(pkcs), nullptr);
  EXPECT_FALSE(Pkcs7_VerifyContent(pkcs, store_.get(), "x", 1));
  Pkcs7_Release(&pkcs);
}

} // namespace

// The platform store over the real platform chain check: a test bundle as the
// system's (SSL_CERT_FILE) and the certificate folders of a temporary home.
#include "core/certstoreplatform.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/certstorei.h"
#include "core/certstorelist.h"
#include "core/cryptasymmetric.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/jws.h"
#include "core/linux/platform.h"
#include "core/x509.h"
#include "tests/support/pki.h"
#include "tests/support/python_tool.h"
#include "tests/support/temp_home.h"

namespace {

// These three usages reach the generated leaves through the eku field: signer, deep and nosign
// carry the first, tls the second, any the third. The FindKey cases expect the second to be
// refused, and the first and third to pass when the key usage and the chain allow it too.
const char kCodeSigning[] = "1.3.6.1.5.5.7.3.3";
const char kServerAuth[] = "1.3.6.1.5.5.7.3.1";
const char kAnyUsage[] = "2.5.29.37.0";

// The buffer has the size Base64_GetEncodedSize asks for, but the result is cut to the count
// actually written, so no slack bytes slip into the JSON text built from it.
std::string B64(const std::string &bytes) {
  std::vector<char> buffer(static_cast<size_t>(Base64_GetEncodedSize(static_cast<int32_t>(bytes.size()))));
  int32_t written = 0;
  EXPECT_TRUE(Base64_Encode(bytes.data(), static_cast<int32_t>(bytes.size()), buffer.data(),
                            static_cast<int32_t>(buffer.size()), &written));
  return std::string(buffer.data(), static_cast<size_t>(written));
}

// The reader is released here while the dictionary it filled lives on; the caller owns that
// dictionary and has to release it. Text that is not JSON is recorded as a failure, yet a
// dictionary still comes back.
Dictionary *Header(const std::string &json_text) {
  Dictionary *document = Dictionary_Create();
  JSON *json = Json_Create();
  Json_SetDictionary(json, document);
  EXPECT_TRUE(Json_ReadString(json, json_text.c_str()));
  Json_Release(&json);
  return document;
}

void MakeFolders(const std::string &path) {
  // The search starts at index 1 to step over the leading slash, which would otherwise give an
  // empty first path. For "/a/b/c" the loop makes "/a" and "/a/b", and the call after it makes
  // "/a/b/c". Results are ignored because mkdir also fails on folders that already exist.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0755);
  mkdir(path.c_str(), 0755);
}

// A hierarchy under a root that the test bundle holds, and the platform store.
class CertStorePlatformTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The skip leaves SetUp before a store exists, but TearDown still runs; that is why store_
    // starts as null and is tested there.
    if (!Python_HasCryptography()) GTEST_SKIP() << "python3-cryptography is missing";
    dir_ = home_.Join("pki");
    MakeFolders(dir_);
    const std::string ca_usage = "key_cert_sign,crl_sign";
    // Issuers stand before the certificates that name them. Just root goes into the bundle below,
    // so inter and stranger are authorities the platform has not been told about: one hangs under
    // the root, the other is a root of its own.
    ASSERT_TRUE(Pki_Generate(
        dir_, {
                  {.name = "root", .ca = 1, .key_usage = ca_usage},
                  {.name = "inter", .issuer = "root", .ca = 1, .key_usage = ca_usage},
                  {.name = "stranger", .ca = 1, .key_usage = ca_usage},
                  {.name = "signer", .issuer = "root", .key = "p256", .ca = 0,
                   .key_usage = "digital_signature", .eku = kCodeSigning},
                  {.name = "deep", .issuer = "inter", .key = "p256", .ca = 0,
                   .key_usage = "digital_signature", .eku = kCodeSigning},
                  {.name = "any", .issuer = "inter", .key = "p256", .eku = kAnyUsage},
                  {.name = "plain", .issuer = "inter", .key = "p256"},
                  {.name = "tls", .issuer = "inter", .key = "p256", .ca = 0,
                   .key_usage = "digital_signature", .eku = kServerAuth},
                  {.name = "nosign", .issuer = "inter", .key = "p256", .ca = 0,
                   .key_usage = "key_agreement", .eku = kCodeSigning},
                  {.name = "old", .issuer = "root", .key = "p256", .expired = true},
                  {.name = "alone", .key = "p256", .ca = 0},
                  {.name = "lost", .issuer = "stranger", .key = "p256"},
              }));
    // Both variables are set before the flush, and the flush comes before the store is made, so
    // nothing cached from an earlier test or from the machine's own bundle can decide a verdict.
    setenv("SSL_CERT_FILE", (dir_ + "/root.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", dir_.c_str(), 1); // no hashed names there
    Platform_FlushCertificateCache();
    CertStorePlatform *kind = CertStorePlatform_Create();
    // The record is fetched first and its maker released straight after. store_ is used through
    // the whole test, so it has to hold whatever it needs by itself until TearDown releases it.
    store_ = CertStorePlatform_GetCertStore(kind);
    CertStorePlatform_Release(&kind);
  }
  void TearDown() override {
    if (store_ != nullptr) CertStore_Release(&store_);
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    // Flushing after the variables are gone keeps this test's root from staying trusted in the
    // tests that follow in the same process.
    Platform_FlushCertificateCache();
  }

  std::string Der(const std::string &name) { return ReadTextFile(dir_ + "/" + name + ".der"); }

  // The flag is cleared just before the store is asked, so a true afterwards comes from the store.
  // Whatever value the caller put in beforehand has no effect.
  bool Verify(const std::string &name, bool *rejected) {
    X509 *cert = X509_Create();
    std::string der = Der(name);
    EXPECT_TRUE(X509_SetDer(cert, der.data(), static_cast<int32_t>(der.size())));
    *rejected = false;
    bool trusted = CertStore_VerifyCertificate(store_, cert, rejected);
    X509_Release(&cert);
    return trusted;
  }

  // FindKey with a header whose "x5c" lists the named certificates.
  bool FindKey(const std::vector<std::string> &names) {
    std::string list;
    // The comma goes in front of each item but the first, so two names give "A","B" and an empty
    // list gives nothing, which is still valid inside the brackets. The first name is the one
    // presented as the leaf.
    for (const std::string &name : names) list += (list.empty() ? "\"" : ",\"") + B64(Der(name)) + "\"";
    return FindKeyIn(R"({"alg":"ES256","x5c":[)" + list + "]}");
  }
  bool FindKeyIn(const std::string &header_json) {
    Dictionary *header = Header(header_json);
    CryptAsymmetric *key = nullptr;
    bool rejected = false;
    bool found = CertStore_FindKey(store_, header, &key, &rejected);
    // A found key and a non-null pointer must go together, as the release below depends on the
    // pointer. The flag must stay false as well: a chain that leads nowhere is a plain no, not a
    // final one.
    EXPECT_EQ(found, key != nullptr);
    EXPECT_FALSE(rejected);
    if (key != nullptr) CryptAsymmetric_Release(&key);
    Dictionary_Release(&header);
    return found;
  }

  TempHome home_;
  std::string dir_;
  CertStore *store_ = nullptr;
};

TEST_F(CertStorePlatformTest, TrustIsThePlatformsAnswer) {
  struct Case {
    const char *name;
    bool trusted;
  };
  const Case cases[] = {
      {"root", true},   {"signer", true},    {"old", true},     // expired still trusted
      {"deep", false},  {"alone", false},    {"lost", false},   // the platform lacks their issuers
  };
  // The refusals here are plain ones, with the flag left false. That sets them apart from the
  // revoked certificate in the next test, where the flag turns true.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bool rejected = true;
    EXPECT_EQ(Verify(c.name, &rejected), c.trusted);
    EXPECT_FALSE(rejected);
  }
  // An intermediate in the machine's CA folder lets the platform build on.
  std::string machine = home_.Join("machine");
  MakeFolders(machine + "/Kavrel Works/certs/CA");
  WriteTextFile(machine + "/Kavrel Works/certs/CA/inter.der", Der("inter"));
  // "deep" was refused a moment ago through this same store, so the flush after the new setting is
  // what makes the added folder count.
  Platform_SetCertificateMachineDirectory(machine.c_str());
  Platform_FlushCertificateCache();
  bool rejected = true;
  EXPECT_TRUE(Verify("deep", &rejected));
  // The directory is a setting of the process, not of the store, so it is put back for later
  // tests. The checks before it are EXPECTs, which do not return early and skip this line.
  Platform_SetCertificateMachineDirectory(nullptr);
}

TEST_F(CertStorePlatformTest, ARevokedCertificateIsAFinalNoForAList) {
  // The user's Disallowed folder holds the signer: the platform knows it as revoked.
  std::string folder = std::string(getenv("XDG_DATA_HOME")) + "/Kavrel Works/certs/Disallowed";
  MakeFolders(folder);
  WriteTextFile(folder + "/signer.der", Der("signer"));
  Platform_FlushCertificateCache();
  bool rejected = false;
  // The first test trusts this same certificate, so the copy in the Disallowed folder is the one
  // thing that changes the answer.
  EXPECT_FALSE(Verify("signer", &rejected));
  EXPECT_TRUE(rejected);

  // Asked first in a list, the platform's final no wins over a store that
  // would trust the certificate.
  TrustStore trusting;
  trusting.Trust(Der("signer"));
  CertStoreList *list = CertStoreList_Create();
  // The trusting store is added first and the platform store second, yet the platform is asked
  // first: asked() stays 0 below. The list therefore starts with the latest addition, and swapping
  // these two calls would change what is tested.
  CertStoreList_Add(list, trusting.get());
  CertStoreList_Add(list, store_);
  CertStore *list_store = CertStoreList_GetCertStore(list);
  CertStoreList_Release(&list);
  X509 *cert = X509_Create();
  std::string der = Der("signer");
  ASSERT_TRUE(X509_SetDer(cert, der.data(), static_cast<int32_t>(der.size())));
  // The flag is still true from the check above and has to be cleared, or the list's own answer
  // could not be told from the old one.
  rejected = false;
  EXPECT_FALSE(CertStore_VerifyCertificate(list_store, cert, &rejected));
  EXPECT_TRUE(rejected);
  EXPECT_EQ(trusting.asked(), 0);
  X509_Release(&cert);
  CertStore_Release(&list_store);
}

TEST_F(CertStorePlatformTest, FindKeyTakesACodeSigningLeafOfAnX5cChain) {
  struct Case {
    const char *name;
    std::vector<std::string> x5c;
    bool found;
  };
  // A chain passes when its first entry may sign code and the rest link it to a root the platform
  // trusts. "deep" fails alone and passes with "inter", so the header may supply a missing link;
  // "lost" brings its complete chain and still fails, so the header cannot supply the trust.
  const Case cases[] = {
      {"leaf of the root", {"signer"}, true},
      {"leaf and the intermediate the platform lacks", {"deep", "inter"}, true},
      {"leaf with anyExtendedKeyUsage", {"any", "inter"}, true},
      {"leaf without usage extensions", {"plain", "inter"}, true},
      {"a TLS leaf", {"tls", "inter"}, false},
      {"code signing without digitalSignature", {"nosign", "inter"}, false},
      {"leaf without its intermediate", {"deep"}, false},
      {"leaf under an untrusted root", {"lost", "stranger"}, false},
      {"self-signed leaf", {"alone"}, false},
      {"intermediate first", {"inter", "deep"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindKey(c.x5c), c.found);
  }
  // Headers without a usable chain: no x5c, an empty list, text that is not Base64, Base64 that
  // holds no certificate, and a string where a list belongs. All of them must end as a plain no
  // with no key.
  EXPECT_FALSE(FindKeyIn(R"({"alg":"ES256"})"));
  EXPECT_FALSE(FindKeyIn(R"({"alg":"ES256","x5c":[]})"));
  EXPECT_FALSE(FindKeyIn(R"({"alg":"ES256","x5c":["not base64!"]})"));
  EXPECT_FALSE(FindKeyIn(R"({"alg":"ES256","x5c":["AAAA"]})"));
  EXPECT_FALSE(FindKeyIn(R"({"alg":"ES256","x5c":"MIIB"})"));
}

// Whole documents: ES256 tokens from python3-jwt whose header carries the
// signer's chain, read against the platform store.
TEST_F(CertStorePlatformTest, SignedDocumentsWithAnX5cChainAreReadWhenTheLeafMaySignCode) {
  // The script prints one token per line. In the last pair the token is signed with deep's key
  // while the chain presents signer, a good code signing leaf, so that token can fail on its
  // signature alone.
  const char kSign[] = R"PY(
import base64, sys, jwt
folder = sys.argv[1]
def der(name):
    with open(folder + "/" + name + ".der", "rb") as f:
        return base64.b64encode(f.read()).decode()
for signer, chain in (("deep", ["deep", "inter"]), ("tls", ["tls", "inter"]),
                      ("lost", ["lost", "stranger"]), ("deep", ["signer", "inter"])):
    with open(folder + "/" + signer + ".key", "rb") as f:
        key = f.read()
    print(jwt.encode({"doc": signer}, key, algorithm="ES256",
                     headers={"x5c": [der(n) for n in chain]}))
)PY";
  std::string output;
  ASSERT_TRUE(Python_Run(kSign, {dir_}, "", &output));
  std::vector<std::string> tokens;
  // Text counts as a token once its newline is found, so "a\nb\n" gives two tokens and no empty
  // third. Compact tokens hold no newline themselves.
  for (size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
    tokens.push_back(output.substr(start, end - start));
  // This has to stop the test on a wrong count, because the loop below uses the token's index to
  // read the four entries of expected.
  ASSERT_EQ(tokens.size(), 4u);
  const bool expected[] = {true, false, false, false}; // code signer; TLS; untrusted; wrong leaf
  for (size_t i = 0; i < tokens.size(); i++) {
    SCOPED_TRACE(i);
    Dictionary *document = Dictionary_Create();
    JSON *json = Json_Create();
    Json_SetDictionary(json, document);
    EXPECT_EQ(Jws_ReadJson(json, nullptr, store_, tokens[i].c_str(),
                           static_cast<int32_t>(tokens[i].size()), true),
              expected[i]);
    Json_Release(&json);
    Dictionary_Release(&document);
  }
}

} // namespace

// Certificate chains: the issuer walk over hierarchies made by
// python3-cryptography (order, trusted leaves, untrusted roots, same-named
// issuers, loops, expired leaves), the rule that only authorities issue, the
// PKITS signature, basicConstraints and keyUsage cases, and hostile sets.
#include "core/x509chain.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/asn.h"
#include "core/x509.h"
#include "tests/support/exe_tools.h"
#include "tests/support/pki.h"
#include "tests/support/python_tool.h"
#include "tests/support/temp_home.h"

namespace {

// The extended key usage given to the leaf fixture. IssuerAndCodeSigningRules contrasts it with
// certificates that carry no extendedKeyUsage, or one that lists other purposes.
const char kCodeSigning[] = "1.3.6.1.5.5.7.3.3";
// The trailing slash is needed, because file names are appended to this path directly.
const char kPkits[] = "/usr/lib/python3/dist-packages/cryptography_vectors/x509/PKITS_data/certs/";

// The caller owns the result and must either release it or hand it to a chain. A failed load is
// recorded with EXPECT, so the test carries on and still gets the object.
X509 *LoadDer(const std::string &der) {
  X509 *cert = X509_Create();
  EXPECT_TRUE(X509_SetDer(cert, der.data(), static_cast<int32_t>(der.size())));
  return cert;
}

// A chain owning certificates loaded from DER.
class Chain {
public:
  // Entries keep the order of ders, so the first string becomes the entry that X509Chain_GetFirst
  // returns. X509Chain_Add takes the address of the pointer and is expected to null it, which
  // shows that the chain now owns the certificate and LoadDer's result needs no release here.
  explicit Chain(const std::vector<std::string> &ders) : chain_(X509Chain_Create()) {
    for (const std::string &der : ders) {
      X509 *cert = LoadDer(der);
      EXPECT_TRUE(X509Chain_Add(chain_, &cert));
      EXPECT_EQ(cert, nullptr);
    }
  }
  ~Chain() { X509Chain_Release(&chain_); }
  X509Chain *get() const { return chain_; }
  // The entry holding the same bytes as der.
  X509 *Find(const std::string &der) const {
    // Whole encodings are compared rather than names, since inter and inter_bad share a common
    // name. With duplicates the first match wins. The returned pointer still belongs to the chain
    // and must not be released by the caller.
    for (X509ChainEntry *e = chain_->first; e != nullptr; e = e->next) {
      const uint8_t *data = nullptr;
      int32_t length = 0;
      X509_GetDer(e->cert, &data, &length);
      if (std::string(reinterpret_cast<const char *>(data), length) == der) return e->cert;
    }
    return nullptr;
  }

private:
  X509Chain *chain_;
};

class X509ChainTest : public ::testing::Test {
protected:
  // Runs once for the suite, so the hierarchy is generated a single time and shared. Returning
  // early leaves dir_ null, and SetUp turns that into a skip of each test.
  static void SetUpTestSuite() {
    if (!Python_HasCryptography()) return;
    // A writable array is required because mkdtemp replaces the X characters in place; afterwards
    // pattern holds the real directory name.
    char pattern[] = "/tmp/kvt-chain-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = new std::string(pattern);
    // Issuers are given by fixture name. Leaving ca out produces no basicConstraints, while 0
    // writes cA false and 1 writes cA true. inter_bad takes the common name inter but has its own
    // key, so the leaf's issuer name matches both certificates while only inter's key verifies its
    // signature. loop_a and loop_b name each other, so a walk through them never reaches a
    // self-signed root.
    std::vector<PkiCert> certs = {
        {.name = "root", .ca = 1, .key_usage = "key_cert_sign,crl_sign"},
        {.name = "inter", .issuer = "root", .ca = 1, .key_usage = "key_cert_sign"},
        {.name = "inter_bad", .issuer = "root", .cn = "inter", .ca = 1},
        {.name = "leaf", .issuer = "inter", .key = "p256", .key_usage = "digital_signature", .eku = kCodeSigning},
        {.name = "expired", .issuer = "inter", .key = "p256", .expired = true},
        {.name = "loop_a", .issuer = "loop_b", .key = "p256", .ca = 1},
        {.name = "loop_b", .issuer = "loop_a", .key = "p256", .ca = 1},
        {.name = "leaf_loop", .issuer = "loop_a", .key = "p256"},
        {.name = "noca", .issuer = "root", .key = "p256"},
        {.name = "leaf_noca", .issuer = "noca", .key = "p256"},
        {.name = "cafalse", .issuer = "root", .key = "p256", .ca = 0},
        {.name = "leaf_cafalse", .issuer = "cafalse", .key = "p256"},
        {.name = "nokcs", .issuer = "root", .key = "p256", .ca = 1, .key_usage = "digital_signature"},
        {.name = "leaf_nokcs", .issuer = "nokcs", .key = "p256"},
        {.name = "v1root", .hash = "sha256", .version1 = true},
        {.name = "leaf_v1", .issuer = "v1root", .key = "p256"},
        {.name = "v1inter", .issuer = "root", .key = "p256", .version1 = true},
        {.name = "leaf_v1inter", .issuer = "v1inter", .key = "p256"},
    };
    ASSERT_TRUE(Pki_Generate(*dir_, certs));
  }
  static void TearDownTestSuite() {
    // The teardown also runs when setup gave up early, hence the null check.
    if (dir_ != nullptr) RemoveTree(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (dir_ == nullptr) GTEST_SKIP() << "python3-cryptography is not available";
  }
  // Each name passed to Pki_Generate becomes a .der file in dir_. Repeated calls give the same
  // bytes, which lets Chain::Find match a certificate by content.
  static std::string Der(const std::string &name) { return ReadBinaryFile(*dir_ + "/" + name + ".der"); }

  static std::string *dir_;
};
std::string *X509ChainTest::dir_ = nullptr;

// The chain names are added in the order listed, cert is where the walk starts, and trusted lists
// what the store accepts; an empty list trusts nothing.
struct WalkCase {
  const char *what;
  std::vector<const char *> chain;
  const char *cert;
  std::vector<const char *> trusted;
  bool expected;
};

TEST_F(X509ChainTest, WalkVerdicts) {
  // Several rows differ in one detail. Trusting noca does not help leaf_noca, because trust in an
  // issuer does not replace the authority check. A version 1 certificate has no extensions, yet
  // passes as issuer when self-signed and fails as an intermediate. The expired leaf passes, so
  // validity dates are not part of this verdict.
  const WalkCase cases[] = {
      {"issuer in the chain and trusted", {"leaf", "inter"}, "leaf", {"inter"}, true},
      {"leaf to root", {"leaf", "inter", "root"}, "leaf", {"root"}, true},
      {"root to leaf order", {"root", "inter", "leaf"}, "leaf", {"root"}, true},
      {"store trusting nothing", {"leaf", "inter", "root"}, "leaf", {}, false},
      {"trusted leaf without issuers", {"leaf"}, "leaf", {"leaf"}, true},
      {"untrusted self-signed leaf", {"root"}, "root", {}, false},
      {"same-named issuer with the wrong key first", {"leaf", "inter_bad", "inter", "root"}, "leaf", {"root"}, true},
      {"only the wrong same-named issuer", {"leaf", "inter_bad", "root"}, "leaf", {"root"}, false},
      {"certificates issuing each other", {"leaf_loop", "loop_a", "loop_b"}, "leaf_loop", {}, false},
      {"expired leaf", {"expired", "inter", "root"}, "expired", {"root"}, true},
      {"issuer without basicConstraints", {"leaf_noca", "noca", "root"}, "leaf_noca", {"root"}, false},
      {"trusted issuer without basicConstraints", {"leaf_noca", "noca"}, "leaf_noca", {"noca"}, false},
      {"issuer with cA false", {"leaf_cafalse", "cafalse", "root"}, "leaf_cafalse", {"root"}, false},
      {"issuer without keyCertSign", {"leaf_nokcs", "nokcs", "root"}, "leaf_nokcs", {"root"}, false},
      {"self-signed version 1 root", {"leaf_v1", "v1root"}, "leaf_v1", {"v1root"}, true},
      {"version 1 intermediate", {"leaf_v1inter", "v1inter", "root"}, "leaf_v1inter", {"root"}, false},
  };
  for (const WalkCase &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> ders;
    for (const char *name : c.chain) ders.push_back(Der(name));
    Chain chain(ders);
    TrustStore store;
    for (const char *name : c.trusted) store.Trust(Der(name));
    // The walk starts from the chain's own certificate object, not from a second copy of it.
    X509 *cert = chain.Find(Der(c.cert));
    ASSERT_NE(cert, nullptr);
    // Both entry points must give the same verdict for each row.
    EXPECT_EQ(X509Chain_Verify(chain.get(), cert, store.get()), c.expected);
    EXPECT_EQ(X509Chain_VerifyCertificate(chain.get(), cert, store.get()), c.expected);
  }
}

TEST_F(X509ChainTest, StoreRefusalIsFinal) {
  Chain chain({Der("leaf"), Der("inter"), Der("root")});
  TrustStore store;
  store.Trust(Der("root"));
  // Rejecting differs from merely not trusting. With inter unlisted, as in the "leaf to root" row,
  // the walk goes on to the trusted root and succeeds; a refusal ends it there.
  store.Reject(Der("inter"));
  EXPECT_FALSE(X509Chain_Verify(chain.get(), chain.Find(Der("leaf")), store.get()));
  EXPECT_EQ(store.asked(), 2); // leaf, then inter refused; root never asked
}

TEST_F(X509ChainTest, IssuerAndCodeSigningRules) {
  struct Case {
    const char *name;
    bool can_issue;
    bool can_sign_code;
  };
  // The two answers are independent. nokcs has cA true but lacks keyCertSign, so it may not issue,
  // while its digitalSignature still lets it sign code. v1root and v1inter are both version 1, and
  // only the self-signed one may issue.
  const Case cases[] = {
      {"root", true, false},     // keyUsage without digitalSignature
      {"inter_bad", true, true}, // no keyUsage, no extendedKeyUsage
      {"leaf", false, true},     {"noca", false, true},   {"cafalse", false, true},
      {"nokcs", false, true},    {"v1root", true, true},  {"v1inter", false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    X509 *cert = LoadDer(Der(c.name));
    EXPECT_EQ(X509Chain_CanIssue(cert), c.can_issue);
    EXPECT_EQ(X509Chain_CanSignCode(cert), c.can_sign_code);
    // These certificates never enter a chain, so the test releases them itself.
    X509_Release(&cert);
  }
  // An extendedKeyUsage without code signing refuses; anyExtendedKeyUsage allows.
  ASSERT_TRUE(Pki_Generate(*dir_, {{.name = "tls", .issuer = "root", .key = "p256", .eku = "1.3.6.1.5.5.7.3.1"},
                                   {.name = "any", .issuer = "root", .key = "p256", .eku = "1.3.6.1.5.5.7.3.1,2.5.29.37.0"}}));
  X509 *tls = LoadDer(Der("tls"));
  X509 *any = LoadDer(Der("any"));
  EXPECT_FALSE(X509Chain_CanSignCode(tls));
  EXPECT_TRUE(X509Chain_CanSignCode(any));
  X509_Release(&tls);
  X509_Release(&any);
}

// PKITS: the trust anchor is the store; each test's certificates form the chain.
TEST(X509ChainPkits, ExpectedVerdicts) {
  // This is a plain TEST, so it needs only the vectors package and not the generated hierarchy.
  struct Case {
    const char *test;
    std::vector<const char *> certs; // end entity first
    bool expected;
  };
  const Case cases[] = {
      {"4.1.1", {"ValidCertificatePathTest1EE", "GoodCACert"}, true},
      {"4.1.2", {"InvalidCASignatureTest2EE", "BadSignedCACert"}, false},
      {"4.1.3", {"InvalidEESignatureTest3EE", "GoodCACert"}, false},
      {"4.6.1", {"InvalidMissingbasicConstraintsTest1EE", "MissingbasicConstraintsCACert"}, false},
      {"4.6.2", {"InvalidcAFalseTest2EE", "basicConstraintsCriticalcAFalseCACert"}, false},
      {"4.6.3", {"InvalidcAFalseTest3EE", "basicConstraintsNotCriticalcAFalseCACert"}, false},
      {"4.6.4", {"ValidbasicConstraintsNotCriticalTest4EE", "basicConstraintsNotCriticalCACert"}, true},
      {"4.7.1", {"InvalidkeyUsageCriticalkeyCertSignFalseTest1EE", "keyUsageCriticalkeyCertSignFalseCACert"}, false},
      {"4.7.2", {"InvalidkeyUsageNotCriticalkeyCertSignFalseTest2EE", "keyUsageNotCriticalkeyCertSignFalseCACert"}, false},
      {"4.7.3", {"ValidkeyUsageNotCriticalTest3EE", "keyUsageNotCriticalCACert"}, true},
  };
  std::string anchor = ReadBinaryFile(std::string(kPkits) + "TrustAnchorRootCertificate.crt");
  // An empty read is taken to mean the vectors are absent, and the test is skipped.
  if (anchor.empty()) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.test);
    std::vector<std::string> ders;
    for (const char *name : c.certs) ders.push_back(ReadBinaryFile(std::string(kPkits) + name + ".crt"));
    // The anchor goes into the chain as well as the store, because the walk finds issuers among
    // the chain's entries. It is appended last so that the end entity stays first for
    // X509Chain_GetFirst below.
    ders.push_back(anchor);
    Chain chain(ders);
    TrustStore store;
    store.Trust(anchor);
    X509 *leaf = nullptr;
    ASSERT_TRUE(X509Chain_GetFirst(chain.get(), &leaf));
    EXPECT_EQ(X509Chain_Verify(chain.get(), leaf, store.get()), c.expected);
  }
}

TEST_F(X509ChainTest, ListOperations) {
  Chain chain({Der("leaf"), Der("inter"), Der("root")});
  X509 *first = nullptr;
  ASSERT_TRUE(X509Chain_GetFirst(chain.get(), &first));
  // Pointers are compared here: the call must return the chain's own object.
  EXPECT_EQ(first, chain.Find(Der("leaf")));
  EXPECT_EQ(chain.get()->count, 3);
  // The search begins at the given entry and returns an entry, so a caller can resume from the
  // next one. That is how a second issuer of the same name can be tried. Resuming after inter
  // leaves only root, which did not issue the leaf, so the result is null.
  X509ChainEntry *issuer = X509Chain_FindIssuerOf(chain.get()->first, first);
  ASSERT_NE(issuer, nullptr);
  EXPECT_EQ(issuer->cert, chain.Find(Der("inter")));
  EXPECT_EQ(X509Chain_FindIssuerOf(issuer->next, first), nullptr);
  // The signer lookup by the leaf's own issuer and serial.
  ASSERT_TRUE(X509_ParseFields(first, X509_FIELD_ISSUER));
  ASSERT_TRUE(X509_ParseFields(first, X509_FIELD_SERIAL));
  X509 *found = nullptr;
  EXPECT_TRUE(X509Chain_FindSigner(chain.get(), first->issuer, first->serial, &found));
  EXPECT_EQ(found, first);
  X509 *inter = chain.Find(Der("inter"));
  ASSERT_TRUE(X509_ParseFields(inter, X509_FIELD_SERIAL));
  // Both values must match the same certificate. The leaf's issuer paired with inter's serial fits
  // none of the three, and the failed lookup must also reset found, which still held the leaf.
  EXPECT_FALSE(X509Chain_FindByIssuerAndSerial(chain.get(), first->issuer, inter->serial, &found));
  EXPECT_EQ(found, nullptr);
  EXPECT_TRUE(X509Chain_LogAll(chain.get()));
  // Clearing destroys the entries but not the chain, which stays usable and is released later by
  // the destructor. Pointers obtained earlier, such as inter, must not be used after this.
  X509Chain_Clear(chain.get());
  EXPECT_FALSE(X509Chain_GetFirst(chain.get(), &first));
  EXPECT_EQ(first, nullptr);
}

// A SET of certificates as PKCS#7 carries it.
std::string SetOf(const std::vector<std::string> &items) {
  std::string body;
  for (const std::string &item : items) body += item;
  std::string out = "\xA0";
  size_t n = body.size();
  // DER lengths below 128 fit in one byte. Longer ones need a count byte followed by the length
  // itself: 300 is 0x012C, so the output starts A0 82 01 2C.
  if (n < 128) {
    out += static_cast<char>(n);
  } else {
    std::string length;
    // Inserting each low byte at the front leaves the most significant byte first. The loop uses
    // up n, so the short-form test has to come before it.
    for (; n > 0; n >>= 8) length.insert(length.begin(), static_cast<char>(n & 0xff));
    out += static_cast<char>(0x80 | length.size());
    out += length;
  }
  return out + body;
}

TEST_F(X509ChainTest, LoadFromAsn) {
  struct Case {
    const char *what;
    std::vector<std::string> items;
    bool loads;
    int count;
  };
  const std::string leaf = Der("leaf");
  const std::string inter = Der("inter");
  // The byte strings are built with explicit lengths, because a zero byte would otherwise end the
  // literal early.
  const Case cases[] = {
      {"two certificates", {leaf, inter}, true, 2},
      {"a childless element ends the set", {leaf, std::string("\x04\x00", 2), inter}, true, 1},
      // Fields are read on first use: a short certificate loads, and fails when asked.
      {"a truncated certificate", {leaf, std::string("\x30\x03\x02\x01\x01", 5)}, true, 2},
      {"an element that is no certificate", {leaf, std::string("\x31\x03\x02\x01\x01", 5)}, true, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string set = SetOf(c.items);
    Asn *tree = Asn_Create();
    ASSERT_TRUE(Asn_Parse(tree, set.data(), static_cast<int32_t>(set.size())));
    // The chain starts with root in it, yet the expected counts cover only the loaded items, so
    // loading replaces the earlier contents. With root gone, no entry can reach the trusted
    // certificate and each verification below fails.
    Chain chain({Der("root")});
    // Child 0 of the tree is the outer element made by SetOf, and the certificates are its
    // children.
    EXPECT_EQ(X509Chain_LoadFromAsn(chain.get(), Asn_GetChild(tree, 0)), c.loads);
    EXPECT_EQ(chain.get()->count, c.count);
    TrustStore store;
    store.Trust(Der("root"));
    for (X509ChainEntry *e = chain.get()->first; e != nullptr; e = e->next)
      EXPECT_FALSE(X509Chain_Verify(chain.get(), e->cert, store.get()));
    Asn_Release(&tree);
  }
}

// 1,000 certificates: many copies of one issuer, and many that name each
// other; the walk ends either way.
TEST_F(X509ChainTest, ThousandCertificates) {
  std::vector<std::string> ders = {Der("leaf")};
  // One leaf and 999 identical issuers give 1,000 entries, each copy matching the leaf's issuer
  // name.
  for (int i = 0; i < 999; i++) ders.push_back(Der("inter"));
  std::string set = SetOf(ders);
  Asn *tree = Asn_Create();
  ASSERT_TRUE(Asn_Parse(tree, set.data(), static_cast<int32_t>(set.size())));
  X509Chain *chain = X509Chain_Create();
  ASSERT_TRUE(X509Chain_LoadFromAsn(chain, Asn_GetChild(tree, 0)));
  EXPECT_EQ(chain->count, 1000);
  TrustStore nothing;
  EXPECT_FALSE(X509Chain_Verify(chain, chain->first->cert, nothing.get()));
  TrustStore root;
  root.Trust(Der("root"));
  // Trusting root is not enough, since root itself is not among the entries and the walk cannot
  // arrive at it.
  EXPECT_FALSE(X509Chain_Verify(chain, chain->first->cert, root.get()));
  TrustStore inter;
  inter.Trust(Der("inter"));
  EXPECT_TRUE(X509Chain_Verify(chain, chain->first->cert, inter.get()));
  X509Chain_Release(&chain);
  Asn_Release(&tree);

  std::vector<std::string> loop = {Der("leaf_loop")};
  // The leaf plus 500 pairs gives 1,001 entries. Each loop certificate has 500 candidates for its
  // issuer, so the walk needs a bound of its own to end.
  for (int i = 0; i < 500; i++) {
    loop.push_back(Der("loop_a"));
    loop.push_back(Der("loop_b"));
  }
  Chain looped(loop);
  EXPECT_FALSE(X509Chain_Verify(looped.get(), looped.get()->first->cert, nothing.get()));
}

} // namespace

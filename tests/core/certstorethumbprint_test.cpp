// The thumbprint store: configured Base64 thumbprints (own hash and others),
// the verified cache (expiry, purge when full, no extension, shared between
// threads), the x5c key lookup through a chain to a trusted certificate, and
// hostile input. Certificates and tokens come from python3-cryptography and
// python3-jwt.
#include "core/certstorethumbprint.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/certstorei.h"
#include "core/cryptasymmetric.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/jws.h"
#include "core/x509.h"
#include "tests/support/python_tool.h"

namespace {

// Certificates: "ca" (RSA, SHA-256, cA), "leaf" (P-256 key, signed by ca with
// SHA-384), "stranger" (another CA), "notca" (no basicConstraints) and
// "underling" signed by it; each with its thumbprints. "many": 300 distinct
// leaves. "token": an ES256 token by the leaf key with x5c [leaf, ca];
// "token_alone": x5c [leaf]; "token_underling": x5c [underling, notca] signed
// by the underling's key. "pyjwt_key": the leaf's public key in PEM, for the
// library's verdict, which the test asks separately.
const char kFixtureScript[] = R"(
import base64, datetime, hashlib, json, jwt, warnings
warnings.simplefilter("ignore")
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives.asymmetric import rsa, ec
from cryptography.hazmat.primitives import hashes, serialization

now = datetime.datetime.utcnow()
def name(cn): return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
def build(subject, issuer, key, signer, hash_alg, ca, serial=None):
    b = (x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name(issuer))
         .public_key(key.public_key()).serial_number(serial or x509.random_serial_number())
         .not_valid_before(now - datetime.timedelta(days=1))
         .not_valid_after(now + datetime.timedelta(days=30)))
    if ca is not None:
        b = b.add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
    return b.sign(signer, hash_alg)
def der(c): return c.public_bytes(serialization.Encoding.DER)
def entry(c):
    d = der(c)
    e = {"der": base64.b64encode(d).decode()}
    for h in ("sha1", "sha256", "sha384", "sha512"):
        e[h] = base64.b64encode(hashlib.new(h, d).digest()).decode()
    return e

ca_key = rsa.generate_private_key(65537, 2048)
leaf_key = ec.generate_private_key(ec.SECP256R1())
other_key = rsa.generate_private_key(65537, 2048)
ca = build("Thumb Root", "Thumb Root", ca_key, ca_key, hashes.SHA256(), True)
leaf = build("Thumb Leaf", "Thumb Root", leaf_key, ca_key, hashes.SHA384(), False)
stranger = build("Thumb Root", "Thumb Root", other_key, other_key, hashes.SHA256(), True)
notca = build("Not A CA", "Not A CA", other_key, other_key, hashes.SHA256(), None)
underling = build("Underling", "Not A CA", leaf_key, other_key, hashes.SHA256(), False)
out = {n: entry(c) for n, c in (("ca", ca), ("leaf", leaf), ("stranger", stranger),
                                 ("notca", notca), ("underling", underling))}
out["many"] = [base64.b64encode(der(build("Many", "Thumb Root", leaf_key, ca_key, hashes.SHA256(), False, 1000 + i))).decode()
               for i in range(300)]
b64 = lambda c: base64.b64encode(der(c)).decode()
payload = {"iss": "thumb"}
out["token"] = jwt.encode(payload, leaf_key, algorithm="ES256", headers={"x5c": [b64(leaf), b64(ca)]})
out["token_alone"] = jwt.encode(payload, leaf_key, algorithm="ES256", headers={"x5c": [b64(leaf)]})
out["token_underling"] = jwt.encode(payload, leaf_key, algorithm="ES256", headers={"x5c": [b64(underling), b64(notca)]})
out["token_changed"] = out["token"][:-12] + ("A" if out["token"][-12] != "A" else "B") + out["token"][-11:]
pem = leaf_key.public_key().public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
verdicts = {}
for n in ("token", "token_changed"):
    try:
        jwt.decode(out[n], pem, algorithms=["ES256"]); verdicts[n] = True
    except Exception:
        verdicts[n] = False
out["pyjwt"] = verdicts
print(json.dumps(out))
)";

// The length is passed along, so the text is read by size and not up to a terminator. The caller
// owns the returned dictionary.
Dictionary *ReadJsonText(const std::string &text) {
  Dictionary *document = Dictionary_Create();
  JSON *json = Json_Create();
  Json_SetDictionary(json, document);
  EXPECT_TRUE(Json_ReadBuffer(json, text.data(), static_cast<int32_t>(text.size())));
  Json_Release(&json);
  return document;
}

// Four Base64 characters carry at most three bytes, so a buffer as long as the text is large
// enough: 8 characters give at most 6 bytes. The string is then cut to the decoded length.
std::string FromBase64(const std::string &text) {
  std::string out(text.size(), '\0');
  int32_t length = 0;
  EXPECT_TRUE(Base64_Decode(text.data(), static_cast<int32_t>(text.size()), out.data(),
                            static_cast<int32_t>(out.size()), &length));
  out.resize(length);
  return out;
}

// The caller owns the certificate. One that does not parse is recorded as a failure but still
// returned, so callers can release the result in the same way.
X509 *CertFromBase64(const std::string &text) {
  std::string der = FromBase64(text);
  X509 *cert = X509_Create();
  EXPECT_TRUE(X509_SetDer(cert, der.data(), static_cast<int32_t>(der.size())));
  return cert;
}

// The logger is a plain function with an owner pointer, so the lines are collected in a global.
// SetUp empties it, and passing its address as the owner lets CaptureLine check that the store
// hands the owner back unchanged.
std::vector<std::string> g_lines;
void CaptureLine(void *owner, const char *format, ...) {
  EXPECT_EQ(owner, &g_lines);
  char line[1024];
  va_list args;
  va_start(args, format);
  // Longer messages are cut to 1023 characters. The longest one expected here quotes a thumbprint
  // of 120 characters, so the cut does not reach the compared text.
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  g_lines.push_back(line);
}

class CertStoreThumbprintTest : public ::testing::Test {
protected:
  // The script makes RSA keys and more than 300 certificates, so it runs once for the whole suite.
  // The tests share the result and must treat it as read-only.
  static void SetUpTestSuite() {
    std::string output;
    ASSERT_TRUE(Python_Run(kFixtureScript, {}, "", &output));
    fixtures_ = ReadJsonText(output);
  }
  static void TearDownTestSuite() { Dictionary_Release(&fixtures_); }

  void SetUp() override {
    store_ = CertStoreThumbprint_Create();
    g_lines.clear();
    CertStoreThumbprint_SetLogger(store_, &g_lines, &CaptureLine);
  }
  void TearDown() override {
    // The loop variable is a reference because X509_Release takes the address of the pointer it is
    // to release; a copy would leave the stored pointer dangling.
    for (X509 *&cert : certs_) X509_Release(&cert);
    CertStoreThumbprint_Release(&store_);
  }

  // The path is dotted: "leaf.sha256" goes to the entry "leaf" and takes its "sha256" text. A
  // missing path records a failure and yields an empty string instead of a null pointer.
  static std::string Field(const char *path) {
    const char *text = nullptr;
    EXPECT_TRUE(Dictionary_GetStringPath(Dictionary_Unwrap(fixtures_), path, &text)) << path;
    return text != nullptr ? text : "";
  }

  // Each call parses a new certificate object, even for the same name. certs_ owns it until
  // TearDown, so a test must not release what it gets from here.
  X509 *Cert(const char *name) {
    certs_.push_back(CertFromBase64(Field((std::string(name) + ".der").c_str())));
    return certs_.back();
  }

  // Configures the thumbprints as a JSON list of texts.
  bool Configure(const std::vector<std::string> &texts) {
    std::string list = "[";
    // The list starts as "[", so a size above 1 means that an item is already in it and a comma is
    // due. Texts are not escaped, so they must hold no quotes or backslashes.
    for (const std::string &t : texts) list += (list.size() > 1 ? ",\"" : "\"") + t + "\"";
    Dictionary *document = ReadJsonText(list + "]");
    bool added = CertStoreThumbprint_AddThumbprints(store_, Dictionary_UnwrapContainer(document));
    // The document goes away at once while the thumbprints are still matched later, so the store
    // cannot depend on the dictionary after the call.
    Dictionary_Release(&document);
    return added;
  }

  bool Verify(X509 *cert) {
    CertStore *record = CertStoreThumbprint_GetCertStore(store_);
    // The flag starts true and must come back false. The store thus has to write it, and its no
    // leaves the question open for others.
    bool rejected = true;
    bool trusted = CertStore_VerifyCertificate(record, cert, &rejected);
    EXPECT_FALSE(rejected);
    CertStore_Release(&record);
    return trusted;
  }

  static Dictionary *fixtures_;
  CertStoreThumbprint *store_ = nullptr;
  std::vector<X509 *> certs_;
};

Dictionary *CertStoreThumbprintTest::fixtures_ = nullptr;

TEST_F(CertStoreThumbprintTest, ConfiguredThumbprintsOwnAndOtherHashes) {
  X509 *leaf = Cert("leaf"); // signed with SHA-384
  bool rejected = true;
  // The leaf is signed with SHA-384, which makes that its own hash. With just the SHA-256
  // thumbprint configured, IsTrusted says no when its third argument is false and yes when it is
  // true. Adding the SHA-384 text then satisfies the narrow look as well.
  ASSERT_TRUE(Configure({Field("leaf.sha256")}));
  EXPECT_TRUE(Verify(leaf)); // the record tries the other hashes
  EXPECT_FALSE(CertStoreThumbprint_IsTrusted(store_, leaf, false, &rejected));
  EXPECT_TRUE(CertStoreThumbprint_IsTrusted(store_, leaf, true, &rejected));
  EXPECT_FALSE(rejected);
  EXPECT_FALSE(Verify(Cert("ca")));
  ASSERT_TRUE(Configure({Field("leaf.sha384")}));
  EXPECT_TRUE(CertStoreThumbprint_IsTrusted(store_, leaf, false, &rejected));
  for (const char *hash : {"sha1", "sha512"}) {
    SCOPED_TRACE(hash);
    CertStoreThumbprint *other = CertStoreThumbprint_Create();
    // Configure and Verify work on store_, so the fresh store is swapped in for the round. The
    // swap back is needed before the release, or TearDown would release a store already gone and
    // the fixture's own would be lost.
    std::swap(other, store_);
    ASSERT_TRUE(Configure({Field((std::string("ca.") + hash).c_str())}));
    // "ca" is signed with SHA-256, so neither SHA-1 nor SHA-512 is its own hash; the match can
    // come just from trying the others.
    EXPECT_TRUE(Verify(Cert("ca")));
    EXPECT_FALSE(Verify(leaf));
    std::swap(other, store_);
    CertStoreThumbprint_Release(&other);
  }
  // This speaks for the fixture's store, where both configurations succeeded without a message.
  // The swapped-in stores were given no logger.
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(CertStoreThumbprintTest, ConfigurationErrorsAreLogged) {
  // "added" is true as soon as one text was accepted, so the first row expects both a success and
  // a logged line. Expected lines are searched for inside the logged ones, which may carry more
  // text around them.
  struct Case {
    const char *name;
    std::vector<std::string> texts;
    bool added;
    std::vector<std::string> lines;
  } cases[] = {
      {"bad Base64 and a good one", {"not base64!", Field("leaf.sha256")}, true,
       {"Unable to decode certificate base64 thumbprint (not base64!)"}},
      {"seven bytes", {"AQIDBAUGBw=="}, false,
       {"Unable to detect hash for base64 thumbprint (AQIDBAUGBw==)"}},
      // MD5 and CRC sizes name no certificate.
      {"sixteen bytes", {"AAECAwQFBgcICQoLDA0ODw=="}, false,
       {"Unable to detect hash for base64 thumbprint (AAECAwQFBgcICQoLDA0ODw==)"}},
      {"four bytes", {"AAECAw=="}, false,
       {"Unable to detect hash for base64 thumbprint (AAECAw==)"}},
      {"too long for any hash", {std::string(120, 'A')}, false,
       {"Unable to decode certificate base64 thumbprint (" + std::string(120, 'A') + ")"}},
      {"empty", {}, false, {}},
  };
  // The two messages mark two steps. Seven bytes decode well but match no hash length, so
  // detection complains. 120 characters stand for 90 bytes, more than the 64 of SHA-512, and such
  // a text is already refused while decoding.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_lines.clear();
    EXPECT_EQ(Configure(c.texts), c.added);
    // Without the stop on a different count, the loop below could read past the end of g_lines.
    ASSERT_EQ(g_lines.size(), c.lines.size());
    for (size_t i = 0; i < c.lines.size(); i++)
      EXPECT_NE(g_lines[i].find(c.lines[i]), std::string::npos) << g_lines[i];
  }
  // Containers and numbers among the items are skipped without a word.
  Dictionary *document = ReadJsonText("[[1], {\"a\": 1}, \"" + Field("ca.sha256") + "\"]");
  // The last table row expects no lines, but a failed row might have left some; clearing makes the
  // check for silence stand by itself.
  g_lines.clear();
  EXPECT_TRUE(CertStoreThumbprint_AddThumbprints(store_, Dictionary_UnwrapContainer(document)));
  EXPECT_TRUE(g_lines.empty());
  Dictionary_Release(&document);
  EXPECT_TRUE(Verify(Cert("ca")));
}

TEST_F(CertStoreThumbprintTest, VerifiedCacheExpiresOnce) {
  X509 *leaf = Cert("leaf");
  bool rejected = false;
  EXPECT_FALSE(CertStoreThumbprint_IsTrusted(store_, leaf, false, &rejected));
  EXPECT_TRUE(CertStoreThumbprint_AddVerified(store_, leaf));
  EXPECT_TRUE(CertStoreThumbprint_IsTrusted(store_, leaf, false, &rejected));
  ASSERT_EQ(store_->verified.size(), 1u);
  // The expiry is kept to be compared after a second add. Exact equality of doubles is right here,
  // since the entry must be left untouched, not computed again.
  double expiry = store_->verified.begin()->second;
  EXPECT_TRUE(CertStoreThumbprint_AddVerified(store_, leaf)); // no extension
  EXPECT_EQ(store_->verified.begin()->second, expiry);

  // A lifetime of 0: the entry is past its expiry at once; the first look
  // erases it and says no, without consulting the configured set.
  CertStoreThumbprint *brief = static_cast<CertStoreThumbprint *>(
      Memory_Alloc(sizeof(CertStoreThumbprint), MEMORY_ZERO, "test", __LINE__, nullptr));
  // CertStoreThumbprint_Create takes no limits, so the test allocates zeroed memory and constructs
  // the store in place. The second argument bounds the cache and the third is the lifetime of an
  // entry.
  CertStoreThumbprint_Construct(brief, 4, 0);
  std::swap(brief, store_);
  ASSERT_TRUE(Configure({Field("leaf.sha384")}));
  CertStoreThumbprint_AddVerified(store_, leaf);
  EXPECT_EQ(store_->verified.size(), 1u);
  // The cache is consulted before the configured set. The expired entry is erased and ends this
  // look with a no, although the SHA-384 thumbprint is configured; the next look finds no entry,
  // goes on to the set and says yes. The order of these two calls is the point of the test.
  EXPECT_FALSE(CertStoreThumbprint_IsTrusted(store_, leaf, false, &rejected));
  EXPECT_EQ(store_->verified.size(), 0u);
  EXPECT_TRUE(CertStoreThumbprint_IsTrusted(store_, leaf, false, &rejected)); // now the set
  std::swap(brief, store_);
  CertStoreThumbprint_Release(&brief); // the last reference destructs and frees
}

TEST_F(CertStoreThumbprintTest, FullCachePurgesBeforeAdding) {
  Dictionary *many = nullptr;
  ASSERT_TRUE(Dictionary_GetList(Dictionary_Unwrap(fixtures_), "many", &many));
  std::vector<X509 *> leaves;
  for (int32_t i = 0; i < Dictionary_GetCount(many); i++) {
    DictionaryItem *item = nullptr;
    const char *text = nullptr;
    ASSERT_TRUE(Dictionary_GetItemAtIndex(many, i, nullptr, &item));
    ASSERT_TRUE(Dictionary_ItemGetString(many, item, &text));
    // These certificates bypass certs_, so TearDown does not know them and the loop at the end of
    // the test has to release them.
    leaves.push_back(CertFromBase64(text));
  }
  // The loops below index up to 299, so a shorter list has to stop the test here.
  ASSERT_EQ(leaves.size(), 300u);
  // 256 distinct leaves fill the store to its default bound. The next one needs room first, and
  // the check afterwards is "at most 256" because a purge may drop more than one entry. What has
  // to hold is that the newcomer is in the cache.
  for (int i = 0; i < 256; i++) CertStoreThumbprint_AddVerified(store_, leaves[i]);
  EXPECT_EQ(store_->verified.size(), 256u);
  CertStoreThumbprint_AddVerified(store_, leaves[256]);
  EXPECT_LE(store_->verified.size(), 256u);
  bool rejected = false;
  EXPECT_TRUE(CertStoreThumbprint_IsTrusted(store_, leaves[256], false, &rejected));
  for (int i = 257; i < 300; i++) {
    CertStoreThumbprint_AddVerified(store_, leaves[i]);
    EXPECT_LE(store_->verified.size(), 256u);
  }
  for (X509 *&cert : leaves) X509_Release(&cert);
}

TEST_F(CertStoreThumbprintTest, CacheSharedBetweenThreads) {
  Dictionary *many = nullptr;
  ASSERT_TRUE(Dictionary_GetList(Dictionary_Unwrap(fixtures_), "many", &many));
  std::vector<X509 *> leaves;
  for (int32_t i = 0; i < 40; i++) {
    DictionaryItem *item = nullptr;
    const char *text = nullptr;
    ASSERT_TRUE(Dictionary_GetItemAtIndex(many, i, nullptr, &item));
    ASSERT_TRUE(Dictionary_ItemGetString(many, item, &text));
    leaves.push_back(CertFromBase64(text));
  }
  // A certificate is parsed on one thread at a time: its fields are read here
  // first, so that the threads below share only the store.
  for (X509 *cert : leaves) {
    bool rejected = false;
    CertStoreThumbprint_IsTrusted(store_, cert, false, &rejected);
  }
  CertStoreThumbprint *small = static_cast<CertStoreThumbprint *>(
      Memory_Alloc(sizeof(CertStoreThumbprint), MEMORY_ZERO, "test", __LINE__, nullptr));
  // Sixteen places for 40 leaves keep the cache under pressure, so additions that need room run
  // side by side with look-ups and explicit purges.
  CertStoreThumbprint_Construct(small, 16, 1800);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; round++) {
        // 7 and 40 share no factor, so each thread's walk covers the 40 leaves; thread 1 in round
        // 6 takes 43 % 40 = 3. Thread 0 adds in even rounds and so adds even indexes, while thread
        // 1 looks even indexes up in its odd rounds: one thread's entries are what another one
        // searches for.
        X509 *cert = leaves[(round * 7 + t) % leaves.size()];
        bool rejected = false;
        // The answers are ignored, because the interleaving decides whether a leaf is still
        // cached. The test is about the store staying intact.
        if (round % 2 == 0) CertStoreThumbprint_AddVerified(small, cert);
        else CertStoreThumbprint_IsTrusted(small, cert, false, &rejected);
        if (round % 50 == 0) CertStoreThumbprint_Purge(small);
      }
    });
  // The threads use leaves and small by reference, so they must have ended before the size is read
  // and both are released.
  for (std::thread &t : threads) t.join();
  EXPECT_LE(small->verified.size(), 16u);
  CertStoreThumbprint_Release(&small);
  for (X509 *&cert : leaves) X509_Release(&cert);
}

// The parsed document is dropped and just the verdict returned. The token is passed with its
// length, so it need not be terminated.
bool ReadToken(CertStore *store, const std::string &token) {
  Dictionary *document = Dictionary_Create();
  JSON *json = Json_Create();
  Json_SetDictionary(json, document);
  bool ok = Jws_ReadJson(json, nullptr, store, token.data(), static_cast<int32_t>(token.size()), true);
  Json_Release(&json);
  Dictionary_Release(&document);
  return ok;
}

TEST_F(CertStoreThumbprintTest, X5cChainToATrustedCertificate) {
  // The start values are the reverse of the sensible verdicts, a good token accepted and a changed
  // one refused, so a verdict that was not filled in cannot pass for a real one.
  bool pyjwt_good = false, pyjwt_changed = true;
  ASSERT_TRUE(Dictionary_GetBooleanPath(Dictionary_Unwrap(fixtures_), "pyjwt.token", &pyjwt_good));
  ASSERT_TRUE(Dictionary_GetBooleanPath(Dictionary_Unwrap(fixtures_), "pyjwt.token_changed", &pyjwt_changed));
  // The record is taken while nothing is configured, and thumbprints added later still count
  // through it. It looks into the live store and is no snapshot.
  CertStore *record = CertStoreThumbprint_GetCertStore(store_);
  // Nothing trusted yet.
  EXPECT_FALSE(ReadToken(record, Field("token")));
  // The leaf itself is left out, so it can be accepted just by way of "ca". "notca" is trusted on
  // purpose: the refusal of token_underling then cannot be put down to an unknown issuer.
  ASSERT_TRUE(Configure({Field("ca.sha256"), Field("notca.sha256")}));
  // token_alone is refused further down although this read succeeded before it, so accepting a
  // leaf through its chain must not make that leaf trusted by itself.
  EXPECT_EQ(ReadToken(record, Field("token")), pyjwt_good);
  EXPECT_TRUE(pyjwt_good);
  EXPECT_EQ(ReadToken(record, Field("token_changed")), pyjwt_changed);
  // The root is missing from the chain, and the leaf is not trusted itself.
  EXPECT_FALSE(ReadToken(record, Field("token_alone")));
  // A trusted certificate without cA issues nothing.
  EXPECT_FALSE(ReadToken(record, Field("token_underling")));
  CertStore_Release(&record);

  // The key found is the leaf's.
  record = CertStoreThumbprint_GetCertStore(store_);
  std::string header = "{\"alg\":\"ES256\",\"x5c\":[\"" + Field("leaf.der") + "\",\"" +
                       Field("ca.der") + "\"]}";
  Dictionary *dict = ReadJsonText(header);
  CryptAsymmetric *key = nullptr;
  bool rejected = false;
  ASSERT_TRUE(CertStore_FindKey(record, dict, &key, &rejected));
  ASSERT_NE(key, nullptr);
  // The leaf has a P-256 key and "ca" an RSA key, so the name of the algorithm is enough to tell
  // which of the two certificates supplied the key.
  EXPECT_STREQ(key->interface->Name, "ECDSA");
  CryptAsymmetric_Release(&key);
  Dictionary_Release(&dict);
  CertStore_Release(&record);
}

TEST_F(CertStoreThumbprintTest, HostileHeaders) {
  ASSERT_TRUE(Configure({Field("ca.sha256")}));
  std::string leaf = Field("leaf.der"), ca = Field("ca.der");
  std::string thousand;
  // Both long strings end in a comma and become valid JSON when a last certificate is put after
  // them. This one alternates leaf, ca, leaf, ca and so starts with the leaf whose key is wanted.
  for (int i = 0; i < 1000; i++) thousand += "\"" + (i % 2 == 0 ? leaf : ca) + "\",";
  std::string stranger_chain;
  // "stranger" has the same subject name as the trusted "ca" but another key and another
  // thumbprint, so matching by name alone would be misled by this chain.
  for (int i = 0; i < 1000; i++) stranger_chain += "\"" + Field("stranger.der") + "\",";
  const std::string headers[] = {
      R"({"alg":"ES256"})",
      R"({"alg":"ES256","x5c":[]})",
      R"({"alg":"ES256","x5c":"not a list"})",
      "{\"alg\":\"ES256\",\"x5c\":[\"" + leaf.substr(0, leaf.size() - 1) + "\"]}", // cut Base64
      "{\"alg\":\"ES256\",\"x5c\":[\"" + leaf.substr(0, 200) + "\"]}",             // cut certificate
      "{\"alg\":\"ES256\",\"x5c\":[\"%%%%\",\"" + ca + "\"]}",
      "{\"alg\":\"ES256\",\"x5c\":[\"" + ca + "\",5]}",
      "{\"alg\":\"ES256\",\"x5c\":[" + stranger_chain + "\"" + leaf + "\"]}",
  };
  CertStore *record = CertStoreThumbprint_GetCertStore(store_);
  for (const std::string &text : headers) {
    // Some of these headers hold a thousand certificates, so the label shown on a failure is cut
    // to its first 120 characters.
    SCOPED_TRACE(text.substr(0, 120));
    Dictionary *header = ReadJsonText(text);
    CryptAsymmetric *key = nullptr;
    bool rejected = false;
    bool found = CertStore_FindKey(record, header, &key, &rejected);
    // "ca" first with a trailing number: the chain stops at the bad entry.
    EXPECT_FALSE(found);
    // After a refusal the pointer must still be null, which leaves the caller nothing to release.
    EXPECT_EQ(key, nullptr);
    Dictionary_Release(&header);
  }
  // A thousand certificates that do reach the root: found, and cleanly.
  Dictionary *header = ReadJsonText("{\"alg\":\"ES256\",\"x5c\":[" + thousand + "\"" + ca + "\"]}");
  CryptAsymmetric *key = nullptr;
  bool rejected = false;
  EXPECT_TRUE(CertStore_FindKey(record, header, &key, &rejected));
  if (key != nullptr) CryptAsymmetric_Release(&key);
  Dictionary_Release(&header);
  const uint8_t *data = nullptr;
  int32_t length = 0;
  // This store holds thumbprints and no key of its own, so a request for a key without a header is
  // answered with no.
  EXPECT_FALSE(CertStore_GetKey(record, &data, &length));
  CertStore_Release(&record);
}

} // namespace

// The JWKS store: key sets and tokens made by python3-jwcrypto (kid, x5t,
// x5t#S256, x5c references) get that library's verdicts, and python3-jwt's
// where it looks keys up (by kid); the set's "use" and "alg" rules; trusted
// certificates by thumbprint; hostile sets.
#include "core/certstorejwks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/base64.h"
#include "core/certstorei.h"
#include "core/cryptasymmetric.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/jws.h"
#include "core/ecdsa.h"
#include "core/rsa.h"
#include "core/sha.h"
#include "core/x509.h"
#include "tests/support/python_tool.h"

namespace {

// Emits {"jwks", "tokens": [{name, token, jwcrypto, pyjwt}], "certs": [{name, der, trusted}]}.
const char kOracleScript[] = R"(
import base64, datetime, hashlib, json, jwt, warnings
warnings.simplefilter("ignore")
from jwcrypto import jwk, jws
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives.asymmetric import rsa, ec
from cryptography.hazmat.primitives import hashes, serialization

def b64u(b): return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
def der_of(cert): return cert.public_bytes(serialization.Encoding.DER)
def make_cert(key, hash_alg, cn):
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
    now = datetime.datetime.utcnow()
    return (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30)).sign(key, hash_alg))

specs = [("r1", "RS256", None, hashes.SHA256()), ("r2", "RS384", None, hashes.SHA384()),
         ("r3", "RS512", None, hashes.SHA512()), ("e1", "ES256", ec.SECP256R1(), hashes.SHA256()),
         ("e2", "ES384", ec.SECP384R1(), hashes.SHA384()), ("e3", "ES512", ec.SECP521R1(), hashes.SHA512())]
keys, out_keys, tokens, certs = {}, [], [], []
for kid, alg, curve, h in specs:
    key = rsa.generate_private_key(65537, 2048) if curve is None else ec.generate_private_key(curve)
    cert = make_cert(key, h, kid)
    der = der_of(cert)
    pub = jwk.JWK.from_pyca(key.public_key())
    member = json.loads(pub.export_public())
    member.update({"kid": kid, "use": "sig", "alg": alg,
                   "x5t#S256": b64u(hashlib.sha256(der).digest()), "x5t": b64u(hashlib.sha1(der).digest())})
    out_keys.append(member)
    keys[kid] = (key, alg, der, member, jwk.JWK.from_pyca(key))
    certs.append({"name": kid + "-cert", "der": base64.b64encode(der).decode(),
                  "trusted": alg == "RS256" or alg == "RS384" or alg == "RS512"})

# Keys that are never found: another use, no alg.
enc_key = rsa.generate_private_key(65537, 2048)
m = json.loads(jwk.JWK.from_pyca(enc_key.public_key()).export_public()); m.update({"kid": "enc", "use": "enc", "alg": "RS256"})
out_keys.append(m)
noalg_key = rsa.generate_private_key(65537, 2048)
m = json.loads(jwk.JWK.from_pyca(noalg_key.public_key()).export_public()); m.update({"kid": "noalg", "use": "sig"})
out_keys.append(m)
keyset = {"keys": out_keys}
pyjwt_set = jwt.PyJWKSet.from_dict({"keys": [k for k in out_keys if k["kid"] not in ("enc", "noalg")]})

def sign(private, alg, header, payload=b'{"iss":"jwks"}'):
    s = jws.JWS(payload)
    s.add_signature(private, alg=alg, protected=json.dumps(dict(header, alg=alg)))
    return s.serialize(compact=True)

def add(name, token, public_jwk, alg, kid=None):
    try:
        t = jws.JWS(); t.deserialize(token); t.verify(public_jwk, alg=alg); a = True
    except Exception:
        a = False
    b = None
    if kid is not None:
        try:
            jwt.decode(token, pyjwt_set[kid].key, algorithms=[alg]); b = True
        except Exception:
            b = False
    tokens.append({"name": name, "token": token, "jwcrypto": a, "pyjwt": b})

for kid, (key, alg, der, member, private) in keys.items():
    public = jwk.JWK(**member)
    add(kid + "/kid", sign(private, alg, {"kid": kid}), public, alg, kid)
    add(kid + "/x5t#S256", sign(private, alg, {"x5t#S256": member["x5t#S256"]}), public, alg)
    add(kid + "/x5t", sign(private, alg, {"x5t": member["x5t"]}), public, alg)
    add(kid + "/x5c", sign(private, alg, {"x5c": [base64.b64encode(der).decode()]}), public, alg)
    add(kid + "/kid misses, x5t finds", sign(private, alg, {"kid": "nobody", "x5t": member["x5t"]}), public, alg)
    t = sign(private, alg, {"kid": kid}); h, p, s = t.split(".")
    add(kid + "/changed payload", h + "." + b64u(b'{"iss":"mallory"}') + "." + s, public, alg, kid)
    # Signed by this key, naming another key of the same algorithm family.
    other = {"r1": "r2", "r2": "r1", "r3": "r1", "e1": "e2", "e2": "e1", "e3": "e1"}[kid]
    add(kid + "/names " + other, sign(private, alg, {"kid": other}), jwk.JWK(**keys[other][3]), alg, other)
# The same signature with the algorithm relabelled: the key's alg no longer matches.
key, alg, der, member, private = keys["r1"]
t = sign(private, "RS256", {"kid": "r1"}); h, p, s = t.split(".")
relabelled = b64u(json.dumps({"alg": "RS384", "kid": "r1"}).encode()) + "." + p + "." + s
add("r1/relabelled RS384", relabelled, jwk.JWK(**member), "RS384")

# Certificates: signed with SHA-1, or carried only under an "alg" that differs.
k1 = rsa.generate_private_key(65537, 2048)
sha1 = make_cert(k1, hashes.SHA1(), "sha1")
certs.append({"name": "sha1-signed", "der": base64.b64encode(der_of(sha1)).decode(), "trusted": False})
out_keys.append({"kty": "RSA", "use": "sig", "alg": "RS256", "n": "AQAB", "e": "AQAB",
                 "x5t": b64u(hashlib.sha1(der_of(sha1)).digest()),
                 "x5t#S256": b64u(hashlib.sha256(der_of(sha1)).digest())})
k2 = rsa.generate_private_key(65537, 2048)
mismatch = make_cert(k2, hashes.SHA256(), "mismatch")
certs.append({"name": "key alg RS384 for a SHA-256 certificate", "der": base64.b64encode(der_of(mismatch)).decode(), "trusted": False})
out_keys.append({"kty": "RSA", "use": "sig", "alg": "RS384", "n": "AQAB", "e": "AQAB",
                 "x5t#S256": b64u(hashlib.sha256(der_of(mismatch)).digest())})
k3 = rsa.generate_private_key(65537, 2048)
by_sha1 = make_cert(k3, hashes.SHA256(), "by x5t")
certs.append({"name": "found by x5t", "der": base64.b64encode(der_of(by_sha1)).decode(), "trusted": True})
out_keys.append({"kty": "RSA", "use": "sig", "alg": "RS256", "n": "AQAB", "e": "AQAB",
                 "x5t": b64u(hashlib.sha1(der_of(by_sha1)).digest())})
print(json.dumps({"jwks": keyset, "tokens": tokens, "certs": certs}))
)";

// The reader fills the document, which stays valid after the reader is released; the caller owns
// it. When the text does not parse, the test is marked failed but the document is still returned,
// so callers need no null check.
Dictionary *ReadJsonText(const std::string &text) {
  Dictionary *document = Dictionary_Create();
  JSON *json = Json_Create();
  Json_SetDictionary(json, document);
  EXPECT_TRUE(Json_ReadBuffer(json, text.data(), static_cast<int32_t>(text.size())));
  Json_Release(&json);
  return document;
}

// For the certificates, which the script writes in standard Base64 with padding, unlike the
// Base64url of the tokens. The text's length is an upper bound for the bytes, and the string is
// then cut to the decoded length.
std::string FromBase64(const char *text) {
  std::string out(std::strlen(text), '\0');
  int32_t length = 0;
  EXPECT_TRUE(Base64_Decode(text, static_cast<int32_t>(out.size()), out.data(),
                            static_cast<int32_t>(out.size()), &length));
  out.resize(length);
  return out;
}

// Reads a whole compact token, with the store as the source of its key, and keeps only the
// verdict. The claims go into a document that is thrown away, so one token leaves nothing behind
// for the next.
bool ReadToken(CertStore *store, const char *token) {
  Dictionary *document = Dictionary_Create();
  JSON *json = Json_Create();
  Json_SetDictionary(json, document);
  bool ok = Jws_ReadJson(json, nullptr, store, token, static_cast<int32_t>(std::strlen(token)), true);
  Json_Release(&json);
  Dictionary_Release(&document);
  return ok;
}

class CertStoreJwksTest : public ::testing::Test {
protected:
  // Runs the script once for the whole suite, so the tests share one random set of keys, tokens
  // and certificates. The result must be treated as read-only. If Python fails, the ASSERT leaves
  // oracle_ null.
  static void SetUpTestSuite() {
    std::string output;
    ASSERT_TRUE(Python_Run(kOracleScript, {}, "", &output));
    oracle_ = ReadJsonText(output);
  }
  static void TearDownTestSuite() { Dictionary_Release(&oracle_); }

  // Builds a new store from the shared set for each test, so changes that a test makes through
  // StoreKeys() do not reach the next one.
  void SetUp() override {
    Dictionary *root = Dictionary_Unwrap(oracle_);
    ASSERT_TRUE(Dictionary_GetDictionary(root, "jwks", &jwks_));
    kind_ = CertStoreJWKS_Create();
    ASSERT_TRUE(CertStoreJWKS_SetKeys(kind_, jwks_));
    // The kind is kept next to the record because StoreKeys() reads the set through it. These are
    // two references, and TearDown releases both.
    store_ = CertStoreJWKS_GetCertStore(kind_);
  }
  void TearDown() override {
    CertStore_Release(&store_);
    CertStoreJWKS_Release(&kind_);
  }

  // The store's set, to change for one test (the oracle's stays as it is).
  Dictionary *StoreKeys() { return Dictionary_Unwrap(kind_->keys); }

  // Finds a key of the store's set by its exact "kid". The result points into that set: writing to
  // it changes what the store sees from then on, and it must not be released. Entries without a
  // "kid", such as those that only carry certificate thumbprints, are passed over. A miss fails
  // the test and returns null.
  Dictionary *Jwk(const char *kid) {
    Dictionary *keys = nullptr;
    EXPECT_TRUE(Dictionary_GetList(StoreKeys(), "keys", &keys));
    for (int32_t i = 0; i < Dictionary_GetCount(keys); i++) {
      Dictionary *jwk = nullptr;
      const char *text = nullptr;
      if (Dictionary_GetDictionaryAtIndex(keys, i, &jwk) && Dictionary_GetString(jwk, "kid", &text) &&
          std::string(text) == kid)
        return jwk;
    }
    ADD_FAILURE() << "no key " << kid;
    return nullptr;
  }

  // Finds a token by the name the script gave it, such as "r1/kid". The returned text belongs to
  // the shared oracle document and stays valid for the suite.
  const char *Token(const char *name) {
    Dictionary *tokens = nullptr;
    EXPECT_TRUE(Dictionary_GetList(Dictionary_Unwrap(oracle_), "tokens", &tokens));
    for (int32_t i = 0; i < Dictionary_GetCount(tokens); i++) {
      Dictionary *entry = nullptr;
      const char *text = nullptr;
      // The one variable serves twice: it holds the name for the comparison and is then
      // overwritten with the token, which is what gets returned.
      if (Dictionary_GetDictionaryAtIndex(tokens, i, &entry) &&
          Dictionary_GetString(entry, "name", &text) && std::string(text) == name &&
          Dictionary_GetString(entry, "token", &text))
        return text;
    }
    ADD_FAILURE() << "no token " << name;
    // An empty string and not null, because ReadToken passes the result to strlen.
    return "";
  }

  // Shared by all tests of the suite and released once at its end.
  static Dictionary *oracle_;
  // Borrowed from oracle_, so TearDown does not release it.
  Dictionary *jwks_ = nullptr;
  CertStoreJWKS *kind_ = nullptr;
  CertStore *store_ = nullptr;
};

Dictionary *CertStoreJwksTest::oracle_ = nullptr;

// Compares the store's verdict on every token with the recorded verdicts of the Python libraries.
// Agreement alone would not show that enough was tested, so the number of tokens and the number
// accepted are checked as well.
TEST_F(CertStoreJwksTest, TokensGetTheLibrariesVerdicts) {
  Dictionary *tokens = nullptr;
  ASSERT_TRUE(Dictionary_GetList(Dictionary_Unwrap(oracle_), "tokens", &tokens));
  // Each of the six keys has seven tokens: by kid, by x5t#S256, by x5t, by x5c, by x5t after an
  // unknown kid, with a changed payload, and naming another key. The relabelled token makes it 43.
  ASSERT_EQ(Dictionary_GetCount(tokens), 6 * 7 + 1);
  int accepted = 0;
  for (int32_t i = 0; i < Dictionary_GetCount(tokens); i++) {
    Dictionary *entry = nullptr;
    ASSERT_TRUE(Dictionary_GetDictionaryAtIndex(tokens, i, &entry));
    const char *name = nullptr, *token = nullptr;
    bool jwcrypto = false, pyjwt = false;
    ASSERT_TRUE(Dictionary_GetString(entry, "name", &name));
    ASSERT_TRUE(Dictionary_GetString(entry, "token", &token));
    ASSERT_TRUE(Dictionary_GetBoolean(entry, "jwcrypto", &jwcrypto));
    SCOPED_TRACE(name);
    bool ours = ReadToken(store_, token);
    EXPECT_EQ(ours, jwcrypto);
    // The script asks the second library only about tokens it checks by kid and writes null for
    // the others. Reading null as a boolean fails, so those tokens are compared with one verdict
    // only.
    if (Dictionary_GetBoolean(entry, "pyjwt", &pyjwt)) {
      EXPECT_EQ(ours, pyjwt);
    }
    accepted += ours;
  }
  // The other 13 are refused: six with a changed payload, six that name another key, and the
  // relabelled one.
  EXPECT_EQ(accepted, 6 * 5); // kid, x5t#S256, x5t, x5c and the x5t fallback of six keys
}

// Looks keys up by header alone, without a signature, so a failure here lies in the selection and
// not in the check. The header must name an algorithm that fits the key's own "alg" and refer to a
// key of the set. The algorithm's case does not matter, as "es256" shows, while "R1" does not find
// "r1".
TEST_F(CertStoreJwksTest, FindKeyYieldsTheNamedKeyOfTheRightKind) {
  struct Case {
    const char *header;
    bool found;
    // The interface expected in the key that is found; its address tells an RSA key from an
    // elliptic curve one.
    const CryptAsymmetricInterface *record;
  } cases[] = {
      {R"({"alg":"RS256","kid":"r1"})", true, &Rsa_Interface},
      {R"({"alg":"ES256","kid":"e1"})", true, &Ecdsa_Interface},
      {R"({"alg":"es256","kid":"e1"})", true, &Ecdsa_Interface},
      {R"({"alg":"RS384","kid":"r1"})", false, nullptr},  // the key's alg differs
      {R"({"alg":"HS256","kid":"r1"})", false, nullptr},  // no HMAC keys in a set
      {R"({"alg":"RS256","kid":"enc"})", false, nullptr}, // "use" is not "sig"
      {R"({"alg":"RS256","kid":"noalg"})", false, nullptr},
      {R"({"alg":"RS256","kid":"R1"})", false, nullptr},  // exact text
      {R"({"alg":"RS256"})", false, nullptr},
      {R"({"kid":"r1"})", false, nullptr},
      {R"({"alg":"none","kid":"r1"})", false, nullptr},
      {R"({"alg":"RS256","kid":5})", false, nullptr},
      {R"({"alg":"RS256","x5c":["!!"]})", false, nullptr},
      {R"({"alg":"RS256","x5c":[]})", false, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.header);
    Dictionary *header = ReadJsonText(c.header);
    CryptAsymmetric *key = nullptr;
    // Set to true so that the check below proves the store clears it, on a hit and on a miss.
    bool rejected = true;
    EXPECT_EQ(CertStore_FindKey(store_, header, &key, &rejected), c.found);
    // A miss is a plain no and not a final one, so in a list the older members would still be
    // asked.
    EXPECT_FALSE(rejected);
    EXPECT_EQ(key != nullptr, c.found);
    if (key != nullptr) {
      EXPECT_EQ(key->interface, c.record);
      CryptAsymmetric_Release(&key);
    }
    Dictionary_Release(&header);
  }
  const uint8_t *data = nullptr;
  int32_t length = 0;
  // A set may hold many keys, so it has no single raw key to give out.
  EXPECT_FALSE(CertStore_GetKey(store_, &data, &length));
}

// Damages entries of the store's set one at a time and shows that tokens which depend on them fail
// while an untouched entry keeps working. The tokens themselves stay valid, so only the changed
// key can account for the refusal.
TEST_F(CertStoreJwksTest, PointOffTheCurveIsNeverAKey) {
  // "y" of another key: no P-256 point; every reference to e1 then fails.
  Dictionary *e1 = Jwk("e1");
  Dictionary *e2 = Jwk("e2");
  const char *x = nullptr;
  ASSERT_TRUE(Dictionary_GetString(e2, "x", &x));
  // Copied into a string of its own before the set is written to, so the value does not depend on
  // memory the set owns.
  std::string other_x = x; // 48 bytes: too long for P-256
  // e2 is a P-384 key with coordinates of 48 bytes, while P-256 takes 32. The entry keeps its kid
  // and thumbprints, so it is still found, and the failure comes when the key is built.
  ASSERT_TRUE(Dictionary_SetString(e1, "x", other_x.c_str()));
  EXPECT_FALSE(ReadToken(store_, Token("e1/kid")));
  EXPECT_FALSE(ReadToken(store_, Token("e1/kid misses, x5t finds")));
  // The header of this token carries the whole, intact certificate, yet it fails as well. The
  // certificate only serves to find the entry, and the key is taken from the set.
  EXPECT_FALSE(ReadToken(store_, Token("e1/x5c")));
  // e2 was only read from, so its token must still pass: one bad entry does not spoil the set.
  EXPECT_TRUE(ReadToken(store_, Token("e2/kid")));
  // Bad Base64url in a component fails the same way.
  ASSERT_TRUE(Dictionary_SetString(Jwk("r1"), "n", "not*base64"));
  EXPECT_FALSE(ReadToken(store_, Token("r1/kid")));
  // A missing component has to fail just like a malformed one. An RSA public key needs both "n"
  // and "e".
  ASSERT_TRUE(Dictionary_Remove(Jwk("r2"), "e"));
  EXPECT_FALSE(ReadToken(store_, Token("r2/kid")));
}

// A certificate is trusted when an entry of the set has its thumbprint and an "alg" that fits the
// certificate's signature. An RSA certificate signed with SHA-256 passes under RS256 but not under
// RS384, and one signed with SHA-1 is refused under RS256. The elliptic curve certificates are
// expected to be refused although their thumbprints are in the set.
TEST_F(CertStoreJwksTest, CertificatesTrustedByThumbprint) {
  Dictionary *certs = nullptr;
  ASSERT_TRUE(Dictionary_GetList(Dictionary_Unwrap(oracle_), "certs", &certs));
  for (int32_t i = 0; i < Dictionary_GetCount(certs); i++) {
    Dictionary *entry = nullptr;
    ASSERT_TRUE(Dictionary_GetDictionaryAtIndex(certs, i, &entry));
    const char *name = nullptr, *der = nullptr;
    bool trusted = false;
    ASSERT_TRUE(Dictionary_GetString(entry, "name", &name));
    ASSERT_TRUE(Dictionary_GetString(entry, "der", &der));
    ASSERT_TRUE(Dictionary_GetBoolean(entry, "trusted", &trusted));
    SCOPED_TRACE(name);
    std::string bytes = FromBase64(der);
    X509 *cert = X509_Create();
    ASSERT_TRUE(X509_SetDer(cert, bytes.data(), static_cast<int32_t>(bytes.size())));
    bool rejected = true;
    // The last three certificates belong to entries whose "n" and "e" are both "AQAB", which is
    // not the certificate's key, so the yes for "found by x5t" rests on the thumbprint and the
    // algorithm.
    EXPECT_EQ(CertStore_VerifyCertificate(store_, cert, &rejected), trusted);
    // An unknown or unsuitable certificate is a plain no, which lets another store in a list still
    // trust it.
    EXPECT_FALSE(rejected);
    X509_Release(&cert);
  }
}

// Sets that parse as JSON but offer no key: "keys" is absent or of the wrong type, its members are
// not objects, or the document is an array. Each must end in an ordinary miss, with no key and no
// final no.
TEST(CertStoreJwksSetTest, SetsWithoutUsableKeys) {
  const char *sets[] = {
      "{}", R"({"keys":{}})", R"({"keys":"x"})", R"({"keys":[1,"a",null,[]]})",
      R"({"keys":[{"use":"sig","alg":"RS256","kid":"k"}]})", // no components
      "[]",
  };
  // Matches the kid and algorithm of the one well-formed entry above, so that set gets past the
  // selection and fails only for want of "n" and "e".
  const char header_text[] = R"({"alg":"RS256","kid":"k"})";
  for (const char *text : sets) {
    SCOPED_TRACE(text);
    Dictionary *set = ReadJsonText(text);
    Dictionary *header = ReadJsonText(header_text);
    CertStoreJWKS *kind = CertStoreJWKS_Create();
    // The result is left unchecked on purpose of the lookup below: whether or not a set is
    // accepted here, no key may come out of it.
    CertStoreJWKS_SetKeys(kind, set);
    CertStore *store = CertStoreJWKS_GetCertStore(kind);
    // The record keeps the kind and its set alive, so the lookup works after this release.
    CertStoreJWKS_Release(&kind);
    CryptAsymmetric *key = nullptr;
    bool rejected = true;
    EXPECT_FALSE(CertStore_FindKey(store, header, &key, &rejected));
    EXPECT_FALSE(rejected);
    EXPECT_EQ(key, nullptr);
    CertStore_Release(&store);
    Dictionary_Release(&header);
    Dictionary_Release(&set);
  }
}

// A second call replaces the set and does not merge into it: "keys" came only from the first
// document and must be gone once the second, which lacks it, is in place.
TEST(CertStoreJwksSetTest, SetKeysReplacesTheSet) {
  Dictionary *first = ReadJsonText(R"({"keys":[{"kid":"a"}]})");
  Dictionary *second = ReadJsonText(R"({"other":1})");
  CertStoreJWKS *kind = CertStoreJWKS_Create();
  EXPECT_TRUE(CertStoreJWKS_SetKeys(kind, first));
  EXPECT_TRUE(Dictionary_HasKey(Dictionary_Unwrap(kind->keys), "keys"));
  EXPECT_TRUE(CertStoreJWKS_SetKeys(kind, second));
  EXPECT_FALSE(Dictionary_HasKey(Dictionary_Unwrap(kind->keys), "keys"));
  CertStoreJWKS_Release(&kind);
  // The caller still owns both documents after SetKeys and releases them itself.
  Dictionary_Release(&first);
  Dictionary_Release(&second);
}

} // namespace

// Signed JSON documents: the RFC 7515 examples, tokens made by python3-jwt and
// python3-jwcrypto checked against those libraries' verdicts, the verifier
// choice from the header, claims, the encrypted form, and hostile text.
#include "core/jws.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/cryptasymmetric.h"
#include "core/certstorei.h"
#include "core/certstorekey.h"
#include "core/certstorelist.h"
#include "core/certstorenull.h"
#include "core/dictionary.h"
#include "core/hmac.h"
#include "core/json.h"
#include "core/jwsclaims.h"
#include "core/linux/clock.h"
#include "core/sha.h"
#include "core/x509.h"
#include "core/x509chain.h"
#include "tests/support/python_tool.h"

namespace {

// The output buffer is sized first and trimmed afterwards. Five bytes give 5 * 4 / 3 + 4 = 10
// characters of room for the 7 that unpadded Base64url needs, so the extra 4 cover the integer
// division rounding down. The encoder reports the real length, and the resize drops the rest.
std::string B64Url(const std::string &bytes) {
  std::string out(bytes.size() * 4 / 3 + 4, '\0');
  int32_t length = 0;
  EXPECT_TRUE(Base64_EncodeUrl(bytes.data(), static_cast<int32_t>(bytes.size()), out.data(),
                               static_cast<int32_t>(out.size()), &length));
  out.resize(length);
  return out;
}

// Decoded bytes are never more than the characters they came from, so a buffer of the text's own
// size is enough. A failed decode is recorded as a test failure but does not stop the caller,
// which goes on with whatever length was reported, 0 if none was.
std::string FromB64Url(const std::string &text) {
  std::string out(text.size(), '\0');
  int32_t length = 0;
  EXPECT_TRUE(Base64_DecodeUrl(text.data(), static_cast<int32_t>(text.size()), out.data(),
                               static_cast<int32_t>(out.size()), &length));
  out.resize(length);
  return out;
}

// Standard Base64 rounds up to whole groups of four, so it needs more slack than the URL form: one
// byte gives 1 + 8 = 9 characters of room for the 4 written.
std::string B64(const std::string &bytes) {
  std::string out(bytes.size() * 4 / 3 + 8, '\0');
  int32_t length = 0;
  EXPECT_TRUE(Base64_Encode(bytes.data(), static_cast<int32_t>(bytes.size()), out.data(),
                            static_cast<int32_t>(out.size()), &length));
  out.resize(length);
  return out;
}

// The strict inverse of B64, used to get at a certificate's DER so a test can damage the bytes and
// encode them again.
std::string FromB64(const std::string &text) {
  std::string out(text.size(), '\0');
  int32_t length = 0;
  EXPECT_TRUE(Base64_Decode(text.data(), static_cast<int32_t>(text.size()), out.data(),
                            static_cast<int32_t>(out.size()), &length));
  out.resize(length);
  return out;
}

// The same element with its length written in one byte more than DER's
// fewest (30 82 01 2C becomes 30 83 00 01 2C): BER, not DER.
std::string LongerOuterLength(const std::string &der) {
  // The byte edits below touch the tag, the length marker and the two length bytes, so a shorter
  // element would be cut in the wrong place.
  EXPECT_GE(der.size(), 4u);
  // 0x82 says that two length bytes follow, the one form this helper can lengthen. The cast
  // matters where char is signed: the raw byte would compare as a negative number.
  EXPECT_EQ(static_cast<uint8_t>(der[1]), 0x82);
  // The tag stays, 0x83 announces three length bytes, and the zero becomes the first of them. The
  // old two length bytes and the content follow from offset 2. The explicit count of 2 is needed
  // because the literal holds a NUL, at which a plain C string would end.
  return der.substr(0, 1) + std::string("\x83\x00", 2) + der.substr(2);
}

// A store record for the scope of a test.
class Store {
public:
  // Takes over the caller's reference, which the destructor gives back. That lets a failed ASSERT
  // return early from a test without leaking the store.
  explicit Store(CertStore *store) : store_(store) {}
  ~Store() {
    if (store_ != nullptr) CertStore_Release(&store_);
  }
  // A copy would hold the same pointer, and both destructors would release the one reference.
  Store(const Store &) = delete;
  Store &operator=(const Store &) = delete;
  CertStore *get() const { return store_; }

private:
  CertStore *store_;
};

// Builds a store whose only content is one key given in standard Base64: an HMAC secret as it is,
// or a public key as DER SubjectPublicKeyInfo. The kind object is released here while its store
// goes on being used, so the caller owns just the returned store and normally hands it to Store.
CertStore *KeyStore(const std::string &base64) {
  CertStoreKey *kind = CertStoreKey_Create();
  EXPECT_TRUE(CertStoreKey_SetKeyBase64(kind, base64.c_str()));
  CertStore *store = CertStoreKey_GetCertStore(kind);
  CertStoreKey_Release(&kind);
  return store;
}

// A store that has no key to offer, for tests where verification must fail for want of one or
// where a list needs a second member. Ownership passes to the caller as with KeyStore.
CertStore *NullStore() {
  CertStoreNull *kind = CertStoreNull_Create();
  CertStore *store = CertStoreNull_GetCertStore(kind);
  CertStoreNull_Release(&kind);
  return store;
}

// The result of one Jws_ReadJson: verdict, JSON error and payload root.
struct ReadResult {
  // The defaults describe a failed read, so a test that expects success cannot pass on an
  // untouched result.
  bool ok = false;
  int32_t error = 0;
  std::string iss;
  int32_t count = 0; // members of the payload's root object
};

// Runs one token through a fresh reader and dictionary and copies out what the tests compare, so
// no state passes from one call to the next. Without a claims object the verdict rests on the
// token's form, its signature and its JSON, and dates in the payload play no part.
ReadResult Read(CertStore *store, const std::string &token, bool verify = true,
                JwsClaims *claims = nullptr) {
  ReadResult result;
  Dictionary *document = Dictionary_Create();
  JSON *json = Json_Create();
  Json_SetDictionary(json, document);
  result.ok = Jws_ReadJson(json, claims, store, token.data(), static_cast<int32_t>(token.size()),
                           verify);
  // The error has to be fetched before the reader is released below.
  result.error = Json_GetError(json);
  // Unwrapping gives back the document itself when no root object was stored in it. That case is
  // reported as an empty iss and a count of 0, which is how tests see that a refused token left
  // nothing behind.
  Dictionary *root = Dictionary_Unwrap(document);
  const char *iss = nullptr;
  // The text is copied into a std::string because the pointer refers to the dictionary's data, and
  // the document is released before the result is returned.
  if (root != document && Dictionary_GetString(root, "iss", &iss)) result.iss = iss;
  result.count = root != document ? Dictionary_GetCount(root) : 0;
  Json_Release(&json);
  Dictionary_Release(&document);
  return result;
}

// ---- RFC 7515 appendix A ------------------------------------------------------------------

const char kRfcPayload[] =
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";

// The examples share one payload, so each entry carries just the parts that differ. A token is put
// together as header, kRfcPayload and signature with dots between them.
struct RfcExample {
  const char *name;
  const char *header;
  const char *signature;
  const char *jwk; // the example's key, as JSON
};

// The order matters: EcdsaSignatureLengthIsFixed takes the ES256 example by its index, 2.
const RfcExample kRfcExamples[] = {
    {"A.1 HS256", "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9",
     "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk",
     R"({"kty":"oct","k":"AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow"})"},
    {"A.2 RS256", "eyJhbGciOiJSUzI1NiJ9",
     "cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_O8W2Fp5"
     "jujGbds9uJdbF9CUAr7t1dnZcAcQjbKBYNX4BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1"
     "L07Qe7K0GarZRmB_eSN9383LcOLn6_dO--xi12jzDwusC-eOkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6IeYI2w9QOYEU"
     "ipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN_IoypGlUPQGe77Rw",
     R"({"kty":"RSA","e":"AQAB","n":"ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL-yRT-SFd2lZS-pCgNMsD1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5rexMdbBYUsLA9e-KXBdQOS-UTo7WTBEMa2R2CapHg665xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxXFvUK-DWNmoudF8NAco9_h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h4FRWyuXpoQ"})"},
    {"A.3 ES256", "eyJhbGciOiJFUzI1NiJ9",
     "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q",
     R"({"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})"},
};

// The key store's text for a JWK: the secret for "oct", else the DER
// SubjectPublicKeyInfo, both in standard Base64.
const char kJwkToStoreKey[] = R"(
import base64, json, sys
from jwcrypto import jwk
from cryptography.hazmat.primitives import serialization
key = jwk.JWK(**json.loads(sys.stdin.read()))
if key["kty"] == "oct":
    raw = base64.urlsafe_b64decode(key["k"] + "==")
else:
    raw = key.get_op_key("verify").public_bytes(serialization.Encoding.DER,
        serialization.PublicFormat.SubjectPublicKeyInfo)
print(base64.b64encode(raw).decode())
)";

// The JWK goes to the script on standard input. Python's print ends the line with a newline, which
// would not belong to the Base64, so the text is cut there. With no newline, find returns npos and
// the whole output is kept.
std::string StoreKeyFor(const char *jwk) {
  std::string output;
  EXPECT_TRUE(Python_Run(kJwkToStoreKey, {}, jwk, &output));
  return output.substr(0, output.find('\n'));
}

// Each example is read three ways: as published, with its payload altered, and with its signature
// altered. The last is read both with and without verification, which shows that the verify flag
// alone decides whether a wrong signature matters.
TEST(JwsRfcTest, AppendixExamplesVerifyAndChangedPayloadFails) {
  for (const RfcExample &example : kRfcExamples) {
    SCOPED_TRACE(example.name);
    Store store(KeyStore(StoreKeyFor(example.jwk)));
    std::string token = std::string(example.header) + "." + kRfcPayload + "." + example.signature;
    ReadResult good = Read(store.get(), token);
    EXPECT_TRUE(good.ok);
    EXPECT_EQ(good.error, 0);
    EXPECT_EQ(good.iss, "joe");
    EXPECT_EQ(good.count, 3);
    // One payload character changed: still Base64url and JSON, no longer signed.
    std::string changed = token;
    // Skips the header and its dot, then ten characters of payload. With the 20-character RS256
    // header this is index 20 + 1 + 10 = 31, inside the payload that starts at 21.
    size_t at = std::strlen(example.header) + 1 + 10;
    // Choosing between two letters makes sure the character really changes, even where it already
    // was an 'a'.
    changed[at] = changed[at] == 'a' ? 'b' : 'a';
    ReadResult bad = Read(store.get(), changed);
    EXPECT_FALSE(bad.ok);
    // The altered payload must be reported as an authentication failure and not as a JSON error,
    // which a caller would take for a damaged document.
    EXPECT_EQ(bad.error, JSON_ERROR_AUTHENTICATE);
    // Verification off: the payload is read whatever the signature says.
    std::string broken = token.substr(0, token.size() - 2) + (token.back() == 'A' ? "BA" : "AA");
    // The last two characters are replaced, not just the last one, because the final character of
    // an unpadded segment carries unused bits. A 64-byte signature leaves one byte for its last
    // two characters, and the second of them holds only 2 bits of it.
    EXPECT_FALSE(Read(store.get(), broken).ok);
    ReadResult unchecked = Read(store.get(), broken, false);
    EXPECT_TRUE(unchecked.ok);
    EXPECT_EQ(unchecked.iss, "joe");
  }
}

// ---- Tokens of python3-jwt and python3-jwcrypto ------------------------------------------

// Prints one line per case: name, the key store's Base64, the token, and
// the verdicts (1 or 0) of python3-jwt and python3-jwcrypto with that key.
const char kOracleScript[] = R"(
import base64, json, os, sys, jwt
from jwcrypto import jwk, jws
from cryptography.hazmat.primitives.asymmetric import rsa, ec
from cryptography.hazmat.primitives import serialization, hashes, hmac

def b64u(b): return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
def spki(pub): return pub.public_bytes(serialization.Encoding.DER,
    serialization.PublicFormat.SubjectPublicKeyInfo)

def verdicts(token, verify_key, jwk_key, alg):
    try:
        jwt.decode(token, verify_key, algorithms=[alg], options={"verify_exp": False})
        a = 1
    except Exception:
        a = 0
    try:
        t = jws.JWS(); t.deserialize(token); t.verify(jwk_key, alg=alg); b = 1
    except Exception:
        b = 0
    return a, b

def emit(name, store_key, token, verify_key, jwk_key, alg):
    a, b = verdicts(token, verify_key, jwk_key, alg)
    print(name, base64.b64encode(store_key).decode(), token, a, b)

def variants(name, token, store_key, verify_key, jwk_key, alg):
    h, p, s = token.split(".")
    emit(name, store_key, token, verify_key, jwk_key, alg)
    emit(name + "/payload", store_key, h + "." + b64u(b'{"sub":"mallory"}') + "." + s, verify_key, jwk_key, alg)
    sig = bytearray(base64.urlsafe_b64decode(s + "=="))
    sig[len(sig) // 2] ^= 1
    emit(name + "/signature", store_key, h + "." + p + "." + b64u(bytes(sig)), verify_key, jwk_key, alg)
    emit(name + "/short", store_key, h + "." + p + "." + b64u(bytes(sig[:-1])), verify_key, jwk_key, alg)
    emit(name + "/empty", store_key, h + "." + p + ".", verify_key, jwk_key, alg)

payload = {"iss": "oracle", "n": 7}
for alg in ("RS256", "RS384", "RS512", "ES256", "ES384", "ES512"):
    if alg[0] == "R":
        key = rsa.generate_private_key(65537, 2048)
    else:
        key = ec.generate_private_key({"ES256": ec.SECP256R1(), "ES384": ec.SECP384R1(),
                                       "ES512": ec.SECP521R1()}[alg])
    pub = key.public_key()
    pem = pub.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
    jk = jwk.JWK.from_pem(pem)
    variants("pyjwt-" + alg, jwt.encode(payload, key, algorithm=alg), spki(pub), pub, jk, alg)
    signer = jws.JWS(json.dumps(payload).encode())
    signer.add_signature(jwk.JWK.from_pyca(key), alg=alg, protected=json.dumps({"alg": alg}))
    variants("jwcrypto-" + alg, signer.serialize(compact=True), spki(pub), pub, jk, alg)
    # Another key of the same kind: refused by everyone.
    other = (rsa.generate_private_key(65537, 2048) if alg[0] == "R" else
             ec.generate_private_key(key.curve)).public_key()
    emit("otherkey-" + alg, spki(other), jwt.encode(payload, key, algorithm=alg), other,
         jwk.JWK.from_pyca(other), alg)

for alg in ("HS256", "HS384", "HS512"):
    secret = os.urandom(48)
    jk = jwk.JWK(kty="oct", k=b64u(secret))
    variants("pyjwt-" + alg, jwt.encode(payload, secret, algorithm=alg), secret, secret, jk, alg)
    signer = jws.JWS(json.dumps(payload).encode())
    signer.add_signature(jk, alg=alg, protected=json.dumps({"alg": alg}))
    variants("jwcrypto-" + alg, signer.serialize(compact=True), secret, secret, jk, alg)

# Algorithm confusion: an HS256 MAC keyed with an RSA public key's DER, the
# store holding that public key. Both libraries refuse such a key as a secret.
key = rsa.generate_private_key(65537, 2048)
der = spki(key.public_key())
h = b64u(b'{"alg":"HS256","typ":"JWT"}') + "." + b64u(json.dumps(payload).encode())
mac = hmac.HMAC(der, hashes.SHA256()); mac.update(h.encode())
token = h + "." + b64u(mac.finalize())
pem = key.public_key().public_bytes(serialization.Encoding.PEM,
    serialization.PublicFormat.SubjectPublicKeyInfo)
try:
    jwt.decode(token, pem, algorithms=["HS256"]); a = 1
except Exception:
    a = 0
try:
    t = jws.JWS(); t.deserialize(token); t.verify(jwk.JWK.from_pem(pem), alg="HS256"); b = 1
except Exception:
    b = 0
print("confusion-HS256", base64.b64encode(der).decode(), token, a, b)
)";

// One line of the script's output. The key is kept in the Base64 form that KeyStore takes, so a
// case needs no conversion before use.
struct OracleCase {
  std::string name, key, token;
  // 1 means the library accepted the token with this key, 0 that it raised an exception.
  int pyjwt = 0, jwcrypto = 0;
};

// Runs the script and splits its lines at white space. That works because names, Base64 and
// compact tokens hold no spaces, and a token with an empty signature still ends in its dot and so
// remains a field. Lines with missing fields are dropped, which the callers can notice by their
// counts. Keys are generated anew on each run.
std::vector<OracleCase> OracleCases() {
  std::string output;
  EXPECT_TRUE(Python_Run(kOracleScript, {}, "", &output));
  std::vector<OracleCase> cases;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    OracleCase c;
    std::istringstream fields(line);
    if (fields >> c.name >> c.key >> c.token >> c.pyjwt >> c.jwcrypto) cases.push_back(c);
  }
  return cases;
}

// Compares the reader's verdict with the two libraries on good tokens, changed payloads, flipped
// signature bits, short and empty signatures, wrong keys, and a MAC keyed with a public key.
TEST(JwsOracleTest, TokensGetTheLibrariesVerdicts) {
  std::vector<OracleCase> cases = OracleCases();
  // Guards against a script that printed little and so proved little. It makes 97 cases: 11 for
  // each of six public-key algorithms, 10 for each of three HMAC algorithms, and the confusion
  // token.
  ASSERT_GE(cases.size(), 80u);
  int accepted = 0;
  for (const OracleCase &c : cases) {
    SCOPED_TRACE(c.name + " " + c.token);
    // A case on which the libraries differ has no reference verdict, so the test stops there
    // instead of picking a side.
    ASSERT_EQ(c.pyjwt, c.jwcrypto) << "the libraries disagree";
    Store store(KeyStore(c.key));
    ReadResult result = Read(store.get(), c.token);
    EXPECT_EQ(result.ok, c.pyjwt == 1);
    if (result.ok) {
      accepted++;
      EXPECT_EQ(result.iss, "oracle");
    } else {
      // The refused tokens still have a readable header and three segments, so a short or empty
      // signature must count as failed authentication and not as malformed text.
      EXPECT_EQ(result.error, JSON_ERROR_AUTHENTICATE);
    }
  }
  EXPECT_EQ(accepted, 18); // the two signers' own tokens of nine algorithms
}

// A list of stores has no raw key: its key store answers for documents that
// name no key, with the same verdicts as when asked alone, except for HMAC
// secrets, which never leave a key store through a list.
TEST(JwsOracleTest, KeyStoreInsideAListGivesThePublicKeyVerdicts) {
  // These are new keys and tokens, not those of the test before, but the names and expected counts
  // are the same.
  std::vector<OracleCase> cases = OracleCases();
  int accepted = 0;
  for (const OracleCase &c : cases) {
    SCOPED_TRACE(c.name + " " + c.token);
    CertStoreList *list = CertStoreList_Create();
    // Both members are declared before the list's store, so they are destroyed after it, and the
    // list is released while its members are still held here.
    Store key(KeyStore(c.key));
    Store null(NullStore());
    CertStoreList_Add(list, key.get());
    CertStoreList_Add(list, null.get()); // asked first, answers nothing
    Store store(CertStoreList_GetCertStore(list));
    CertStoreList_Release(&list);
    // The algorithm is part of the case name, so this picks out the pyjwt-HS and jwcrypto-HS cases
    // as well as confusion-HS256. For the last it makes no difference, since the libraries refuse
    // it anyway.
    bool hmac = c.name.find("HS") != std::string::npos;
    ReadResult result = Read(store.get(), c.token);
    EXPECT_EQ(result.ok, c.pyjwt == 1 && !hmac);
    accepted += result.ok ? 1 : 0;
  }
  // Counting the accepted tokens shows that the list really found keys: six algorithms times two
  // signers is 12. A list that refused everything would match the refused cases but not this
  // number.
  EXPECT_EQ(accepted, 12); // the public-key tokens of six algorithms
}

// Asks the key store directly, without a token, so the lookup rule is tested apart from the
// signature check. The same header is used twice, and only the added kid changes the answer.
TEST(JwsVerifierTest, KeyStoreLeavesDocumentsThatNameAKeyToOthers) {
  std::string document = R"({"iss":"me"})";
  std::string token, key;
  if (!Python_SignJws(document, &token, &key)) GTEST_SKIP() << "python3-jwcrypto is missing";
  Store store(KeyStore(key));
  Dictionary *header = Dictionary_Create();
  CryptAsymmetric *found = nullptr;
  // Starts as true so that the check below shows the lookup itself wrote false.
  bool rejected = true;
  Dictionary_SetString(header, "alg", "RS256");
  EXPECT_TRUE(CertStore_FindKey(store.get(), header, &found, &rejected));
  EXPECT_FALSE(rejected);
  // The key is released on the next line and tested for nothing more, so a null here must end the
  // test.
  ASSERT_NE(found, nullptr);
  CryptAsymmetric_Release(&found);
  // Naming a key turns the lookup away: a bare key has no identifier to match against k1, and
  // answering would claim that it is the named one.
  Dictionary_SetString(header, "kid", "k1");
  EXPECT_FALSE(CertStore_FindKey(store.get(), header, &found, &rejected));
  // A refused lookup must leave no key behind, because the caller would not know that it had one
  // to release.
  EXPECT_EQ(found, nullptr);
  Dictionary_Release(&header);
}

// ---- The verifier the header chooses -----------------------------------------------------

// An HS token over header JSON and payload JSON with the secret.
std::string HmacToken(const std::string &header, const std::string &payload,
                      const std::string &secret, const HashInterface *hash = &Sha256_Interface) {
  // The MAC covers the encoded text of both segments with the dot between them, not the decoded
  // JSON. The header is not compared with the hash, so a caller can name one algorithm and sign
  // with another on purpose.
  std::string input = B64Url(header) + "." + B64Url(payload);
  // 64 bytes is the SHA-512 digest, the largest of the hashes the HS algorithms use.
  uint8_t mac[64];
  EXPECT_TRUE(Hmac_Compute(hash, input.data(), static_cast<int32_t>(input.size()), secret.data(),
                           static_cast<int32_t>(secret.size()), mac, sizeof(mac)));
  // Only the digest's own bytes go into the token: 32 of the 64 for SHA-256, 48 for SHA-384.
  return input + "." + B64Url(std::string(reinterpret_cast<char *>(mac), hash->DigestSize));
}

const char kSecret[] = "a secret of thirty-two bytes....";

// Every token here carries a correct HMAC-SHA256 by the store's own secret, whatever its header
// says. A refusal therefore comes from the header alone, and the two accepted cases show that the
// MAC is good.
TEST(JwsVerifierTest, HeaderChoosesTheCheck) {
  Store store(KeyStore(B64(kSecret)));
  struct Case {
    const char *name;
    std::string header;
    bool ok;
  } cases[] = {
      {"HS256", R"({"alg":"HS256"})", true},
      {"lower-case name", R"({"alg":"hs256"})", true},
      {"none", R"({"alg":"none"})", false},
      {"unknown", R"({"alg":"HS999"})", false},
      {"no alg", R"({"typ":"JWT"})", false},
      {"alg not text", R"({"alg":256})", false},
      // A key reference sends the check to the store's key lookup, which a
      // key store never answers: the right MAC does not help.
      {"kid", R"({"alg":"HS256","kid":"k1"})", false},
      {"x5t", R"({"alg":"HS256","x5t":"abc"})", false},
      {"x5c", R"({"alg":"HS256","x5c":[]})", false},
      {"x5t#S256", R"({"alg":"HS256","x5t#S256":"abc"})", false},
      // A public-key algorithm with an HMAC secret in the store.
      {"RS256 named", R"({"alg":"RS256"})", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult result = Read(store.get(), HmacToken(c.header, R"({"iss":"me"})", kSecret));
    EXPECT_EQ(result.ok, c.ok);
    // A header without a usable algorithm gives the same error as a wrong signature; it is not
    // treated as malformed text.
    EXPECT_EQ(result.error, c.ok ? 0 : JSON_ERROR_AUTHENTICATE);
  }
}

TEST(JwsVerifierTest, HmacChecks) {
  // The header and the hash agree here, so this token is the one that the right secret must accept
  // and the other two stores must refuse.
  std::string token = HmacToken(R"({"alg":"HS384"})", R"({"iss":"me"})", kSecret, &Sha384_Interface);
  Store right(KeyStore(B64(kSecret)));
  Store wrong(KeyStore(B64("another secret")));
  Store none(NullStore());
  EXPECT_TRUE(Read(right.get(), token).ok);
  EXPECT_FALSE(Read(wrong.get(), token).ok);
  EXPECT_FALSE(Read(none.get(), token).ok);
  // The MAC of another hash, or cut, is refused before any comparison.
  std::string sha256 = HmacToken(R"({"alg":"HS384"})", R"({"iss":"me"})", kSecret);
  // The header promises SHA-384, a MAC of 48 bytes, while the token carries the 32 bytes of
  // SHA-256 made with the right secret.
  EXPECT_FALSE(Read(right.get(), sha256).ok);
  const uint8_t input[] = "x.y";
  uint8_t mac[48] = {};
  // The function is called directly to reach its argument checks: first an algorithm that is not
  // HMAC, then a MAC of 47 bytes where HS384 has 48. The input length 3 leaves out the literal's
  // closing NUL.
  EXPECT_FALSE(Jws_VerifyHmac(nullptr, right.get(), JWS_ALG_RS256, input, 3, mac, 32));
  EXPECT_FALSE(Jws_VerifyHmac(nullptr, right.get(), JWS_ALG_HS384, input, 3, mac, 47));
}

// A JWS signature for ES256 is the two 32-byte numbers R and S side by side, so 64 bytes is the
// only valid length. The signature is decoded, resized and encoded again for each case.
TEST(JwsVerifierTest, EcdsaSignatureLengthIsFixed) {
  const RfcExample &es = kRfcExamples[2];
  Store store(KeyStore(StoreKeyFor(es.jwk)));
  std::string signature = FromB64Url(es.signature);
  ASSERT_EQ(signature.size(), 64u);
  std::string input = std::string(es.header) + "." + kRfcPayload;
  // The control case: decoding and encoding again leaves the signature valid, so the refusals
  // below come from the changed length.
  EXPECT_TRUE(Read(store.get(), input + "." + B64Url(signature)).ok);
  EXPECT_FALSE(Read(store.get(), input + "." + B64Url(signature.substr(0, 63))).ok);
  // One zero byte at the end makes 65. It must not be ignored as harmless padding, or one document
  // would have several valid signatures.
  EXPECT_FALSE(Read(store.get(), input + "." + B64Url(signature + '\0')).ok);
  // The DER form a library might send is no JWS signature.
  EXPECT_FALSE(Read(store.get(), input + "." + B64Url("\x30\x44" + signature)).ok);
}

// ---- Claims ----------------------------------------------------------------------

TEST(JwsClaimsTest, ExpiryAndNotBefore) {
  Store store(KeyStore(B64(kSecret)));
  // The clock is read once, and all cases are built from that value. The checks read the time
  // later, so cases meant to lie ahead have at least 60 seconds of room.
  double now = Time_GetUnixSeconds();
  // The claims text follows the iss member directly and so begins with its own comma: ,"exp":5
  // gives {"iss":"me","exp":5}. Empty text leaves just iss.
  auto token = [&](const std::string &claims) {
    return HmacToken(R"({"alg":"HS256"})", "{\"iss\":\"me\"" + claims + "}", kSecret);
  };
  // Cuts the fraction off, so 1000.7 becomes 1000. A claim "equal to now" is thus never later than
  // the moment of the check: as exp it has already run out, as nbf it has already begun.
  auto number = [](double value) { return std::to_string(static_cast<long long>(value)); };
  // The checks receive the address of one of these as their user data. It holds the answer for a
  // claim that is not in the payload.
  uint8_t absent_passes = 1, absent_fails = 0;
  struct Case {
    const char *name;
    std::string claims;
    // Cases with a single claim use absent_passes, so the check for the missing one cannot be the
    // cause of a refusal. Cases with both claims use absent_fails, which shows that both were
    // found.
    uint8_t *absent;
    bool ok;
  } cases[] = {
      {"exp ahead", ",\"exp\":" + number(now + 3600), &absent_passes, true},
      {"exp passed", ",\"exp\":" + number(now - 10), &absent_passes, false},
      {"exp equal to now", ",\"exp\":" + number(now), &absent_passes, false},
      {"nbf equal to now", ",\"nbf\":" + number(now) + ",\"exp\":" + number(now + 60), &absent_fails, true},
      {"nbf ahead", ",\"nbf\":" + number(now + 3600), &absent_passes, false},
      {"nbf passed, exp ahead", ",\"nbf\":" + number(now - 60) + ",\"exp\":" + number(now + 60), &absent_fails, true},
      {"no claims, absent passes", "", &absent_passes, true},
      {"no claims, absent fails", "", &absent_fails, false},
      {"exp as text is absent", ",\"exp\":\"1\"", &absent_passes, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    JwsClaims *claims = JwsClaims_Create();
    // Both checks share one flag, and both must pass. With "exp passed" the nbf check passes
    // because nbf is absent, so the refusal is due to exp.
    JwsClaims_AddCheck(claims, c.absent, &JwsClaims_CheckExp);
    JwsClaims_AddCheck(claims, c.absent, &JwsClaims_CheckNbf);
    ReadResult result = Read(store.get(), token(c.claims), true, claims);
    EXPECT_EQ(result.ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error, JSON_ERROR_AUTHENTICATE);
      EXPECT_EQ(result.count, 0); // a refused claim leaves the object empty
    }
    // Without verification no claim is tested.
    EXPECT_TRUE(Read(store.get(), token(c.claims), false, claims).ok);
    JwsClaims_Release(&claims);
  }
}

// Uses callbacks that record their id, which makes the order and the early stop visible and not
// just the final answer.
TEST(JwsClaimsTest, ChecksRunInOrderAndStopAtFirstFalse) {
  std::vector<int> ran;
  struct Step {
    std::vector<int> *ran;
    int id;
    bool answer;
  } steps[] = {{&ran, 1, true}, {&ran, 2, false}, {&ran, 3, true}};
  JwsClaims *claims = JwsClaims_Create();
  // With no checks added, validation passes, and it does so without needing a dictionary.
  EXPECT_TRUE(JwsClaims_Validate(claims, nullptr));
  // The loop takes each step by reference because its address is stored in the claims object; the
  // address of a loop copy would be dead by the time Validate runs. The lambda captures nothing,
  // so it converts to a plain function pointer, and its state comes through the user pointer.
  for (Step &step : steps)
    JwsClaims_AddCheck(claims, &step, [](Dictionary *, void *user) {
      auto *s = static_cast<Step *>(user);
      s->ran->push_back(s->id);
      return s->answer;
    });
  // The callbacks ignore the dictionary, so null can be passed again.
  EXPECT_FALSE(JwsClaims_Validate(claims, nullptr));
  // Step 3 would answer true, but it must not run once step 2 has said false. The earlier empty
  // validation added nothing to the record.
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  JwsClaims_Release(&claims);
}

// ---- Forms and hostile text --------------------------------------------------------------

TEST(JwsParseTest, EncryptedFormParsesButIsNeverRead) {
  // Five segments mark the encrypted form: header, encrypted key, vector, ciphertext and tag. The
  // contents are plain words, since parsing only splits and decodes them and no decryption takes
  // place.
  std::string header = B64Url(R"({"alg":"RSA-OAEP","enc":"A256GCM"})");
  std::string token = header + "." + B64Url("key") + "." + B64Url("iv") + "." + B64Url("cipher") +
                      "." + B64Url("tag");
  JWS jws{};
  ASSERT_TRUE(Jws_Parse(token.data(), static_cast<int32_t>(token.size()), &jws));
  EXPECT_TRUE(Jws_IsEncrypted(&jws));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(jws.encrypted_key), jws.encrypted_key_length), "key");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(jws.iv), jws.iv_length), "iv");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(jws.ciphertext), jws.ciphertext_length), "cipher");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(jws.tag), jws.tag_length), "tag");
  // The header is compared with its encoded text, because the parser keeps that form for it while
  // the four binary parts are decoded.
  EXPECT_EQ(std::string(jws.protected_header, jws.protected_header_length), header);
  EXPECT_EQ(jws.additional, nullptr);
  // The record is freed before the same variable is parsed into again; otherwise the first token's
  // buffers would be lost.
  Jws_Free(&jws);
  // Six segments: the one after the vector is kept undecoded.
  std::string six = header + "." + B64Url("key") + "." + B64Url("iv") + ".extra." + B64Url("cipher") +
                    "." + B64Url("tag");
  ASSERT_TRUE(Jws_Parse(six.data(), static_cast<int32_t>(six.size()), &jws));
  EXPECT_EQ(std::string(jws.additional, jws.additional_length), "extra");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(jws.ciphertext), jws.ciphertext_length), "cipher");
  Jws_Free(&jws);
  Store store(KeyStore(B64(kSecret)));
  EXPECT_FALSE(Read(store.get(), token).ok);
  // Turning verification off does not help: there is no readable payload to fall back on, only
  // ciphertext.
  EXPECT_FALSE(Read(store.get(), token, false).ok);
}

// Covers padding, alphabet and length. One character carries just 6 bits and cannot make a byte,
// so "Y" fails. "-_8" holds the values 62, 63 and 60, whose first 16 bits are FB FF, while the "+"
// of the standard alphabet is refused.
TEST(JwsParseTest, SegmentsDecode) {
  struct Case {
    const char *text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"", true, ""},          {"YQ", true, "a"},      {"YQ==", true, "a"},
      {"YWI", true, "ab"},     {"YWJj", true, "abc"},  {"Y", false, ""},
      {"YW=I", false, ""},     {"Y+8", false, ""},     {"-_8", true, "\xfb\xff"},
      {"YQ.", false, ""},      {"YQ =", false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t *segment = nullptr;
    int32_t length = -1;
    EXPECT_EQ(Jws_DecodeSegment(c.text, static_cast<int32_t>(std::strlen(c.text)), &segment, &length), c.ok);
    if (c.ok) {
      // This holds for the empty segment too: success gives a buffer to free even when it has no
      // bytes.
      ASSERT_NE(segment, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<char *>(segment), length), c.bytes);
      // The buffer has one zero byte beyond the reported length, so decoded text can also be used
      // as a C string.
      EXPECT_EQ(segment[length], 0);
      Memory_Free(segment, "test", __LINE__);
    } else {
      // After a failure there is nothing for the caller to free.
      EXPECT_EQ(segment, nullptr);
    }
  }
}

TEST(JwsParseTest, MalformedTextIsNoJws) {
  // This token ends in a 32-byte MAC, which takes 43 characters unpadded, so the single "=" added
  // further down completes a group at 44.
  std::string good = HmacToken(R"({"alg":"HS256"})", R"({"iss":"me"})", kSecret);
  std::string payload = B64Url(R"({"iss":"me"})");
  const std::string cases[] = {
      "",
      "no dots at all",
      B64Url(R"({"alg":"HS256"})"),
      B64Url(R"({"alg":"HS256"})") + "." + payload,               // no signature segment
      B64Url(R"({"alg":"HS256"})") + "." + payload + ".AA.AA",     // a fourth segment
      "!!!." + payload + ".AA",                                    // header not Base64url
      B64Url("not json") + "." + payload + ".AA",
      B64Url("[1,2]") + "." + payload + ".AA",                     // header not an object
      B64Url("") + "." + payload + ".AA",
  };
  Store store(KeyStore(B64(kSecret)));
  for (const std::string &text : cases) {
    SCOPED_TRACE(text);
    // Verification is off, so the refusal can only come from the text's form. These inputs must
    // fail even for a caller that does not ask for a signature check.
    ReadResult result = Read(store.get(), text, false);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, JSON_ERROR_DECODE_SIGNATURE);
  }
  // Trailing "=" is optional in every segment.
  EXPECT_TRUE(Read(store.get(), good + "=").ok);
  // A payload that is no JSON: the JSON reader's own error.
  ReadResult result =
      Read(store.get(), HmacToken(R"({"alg":"HS256"})", "not json", kSecret));
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error, 0);
  // The signature over this payload is right, so the failure must be told apart from an
  // authentication error.
  EXPECT_NE(result.error, JSON_ERROR_AUTHENTICATE);
}

TEST(JwsParseTest, TruncatedAndChangedTokensFailCleanly) {
  std::string token = HmacToken(R"({"alg":"HS256","typ":"JWT"})", R"({"iss":"me","n":[1,2,3]})", kSecret);
  Store store(KeyStore(B64(kSecret)));
  // The control case: the untouched token is accepted, so the refusals that follow come from the
  // cuts and edits.
  ASSERT_TRUE(Read(store.get(), token).ok);
  // Tries every proper prefix, from the empty text to the token without its last character. The
  // last cut leaves 42 characters, which is 31 bytes of MAC instead of 32.
  for (size_t cut = 0; cut < token.size(); cut++) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(Read(store.get(), token.substr(0, cut)).ok);
  }
  // The seed is fixed and the standard defines this generator's sequence, so a failing round can
  // be repeated by its number.
  std::mt19937 random(20);
  for (int round = 0; round < 2000; round++) {
    std::string changed = token;
    int edits = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < edits; i++)
      changed[random() % changed.size()] = static_cast<char>(random() % 256);
    // A random byte may equal the one it replaces, so the edits can leave the token as it was. It
    // would then rightly verify, and the round is skipped.
    if (changed == token) continue;
    SCOPED_TRACE(round);
    EXPECT_FALSE(Read(store.get(), changed).ok);
    // Without verification the damaged bytes get past the signature check and reach the JSON
    // reader.
    Read(store.get(), changed, false); // whatever it reads, it must not crash
  }
}

// ---- Certificates of a header ------------------------------------------------------------

Dictionary *Header(const std::string &json_text) {
  // Parses header text into a dictionary for the x5c functions, which take a header without a
  // token around it. The JSON reader is released here; the document passes to the caller, who must
  // release it.
  Dictionary *document = Dictionary_Create();
  JSON *json = Json_Create();
  Json_SetDictionary(json, document);
  EXPECT_TRUE(Json_ReadString(json, json_text.c_str()));
  Json_Release(&json);
  return document;
}

// The expected values come from Python's hashlib, so the digest and its Base64url form are checked
// against a separate implementation. The second list entry would give another digest, so a match
// shows that the first was used.
TEST(JwsX5cTest, ThumbprintOfFirstCertificate) {
  const char kThumbprints[] = R"(
import base64, hashlib, sys
der = base64.b64decode(sys.argv[1])
for h in (hashlib.sha1, hashlib.sha256):
    print(base64.urlsafe_b64encode(h(der).digest()).rstrip(b"=").decode())
)";
  // Any bytes serve: the thumbprint is a digest of the decoded entry.
  std::string first = B64("\x30\x03\x02\x01\x05 first certificate");
  std::string output;
  ASSERT_TRUE(Python_Run(kThumbprints, {first}, "", &output));
  std::istringstream lines(output);
  std::string sha1, sha256;
  lines >> sha1 >> sha256;
  Dictionary *header = Header(R"({"alg":"RS256","x5c":[")" + first + R"(","AAAA"]})");
  // Room to spare: a SHA-1 thumbprint is 20 bytes or 27 characters, a SHA-256 one is 32 bytes or
  // 43 characters, each with a closing zero. The 20 passed below is therefore too small.
  char out[100];
  ASSERT_TRUE(Jws_GetX5cThumbprint(header, &Sha1_Interface, out, sizeof(out)));
  EXPECT_EQ(std::string(out), sha1);
  ASSERT_TRUE(Jws_GetX5cThumbprint(header, &Sha256_Interface, out, sizeof(out)));
  EXPECT_EQ(std::string(out), sha256);
  EXPECT_FALSE(Jws_GetX5cThumbprint(header, &Sha256_Interface, out, 20)); // does not fit
  Dictionary_Release(&header);

  // All of these must leave an empty string. An empty list succeeds although there is no
  // certificate to digest, while a header with no x5c at all fails, so callers that need a
  // thumbprint must look at the text as well as the result.
  struct Case {
    const char *header;
    bool ok;
  } cases[] = {
      {R"({"alg":"RS256"})", false},
      {R"({"x5c":[]})", true},
      {R"({"x5c":"MAMCAQU="})", false},        // not a list
      {R"({"x5c":["MAMCAQU"]})", false},        // padding missing
      {R"({"x5c":["MAMC-QU="]})", false},       // URL alphabet
      {R"({"x5c":["MAMC AQU="]})", false},
      {R"({"x5c":[""]})", false},
      {R"({"x5c":[5]})", false},
      {R"({"x5c":[{"a":1}]})", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.header);
    header = Header(c.header);
    // The marker shows that the function itself wrote the closing zero, so no thumbprint of an
    // earlier header can remain in a reused buffer.
    out[0] = 'x';
    EXPECT_EQ(Jws_GetX5cThumbprint(header, &Sha256_Interface, out, sizeof(out)), c.ok);
    EXPECT_EQ(out[0], 0);
    Dictionary_Release(&header);
  }
}

// Two self-signed certificates from python3-cryptography, standard Base64.
const char kTwoCertificates[] = R"(
import base64, datetime, warnings
warnings.simplefilter("ignore")
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives import hashes, serialization
now = datetime.datetime.utcnow()
for cn in ("first", "second"):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=1))
            .sign(key, hashes.SHA256()))
    print(base64.b64encode(cert.public_bytes(serialization.Encoding.DER)).decode())
)";

// Checks both the verdict and what is left in the chain after a failure. Loading does not roll
// back, so a caller that gets false may still hold a chain with some certificates in it.
TEST(JwsX5cTest, ChainInOrderAndBadEntries) {
  std::string output;
  ASSERT_TRUE(Python_Run(kTwoCertificates, {}, "", &output));
  std::istringstream lines(output);
  std::string first, second;
  lines >> first >> second;
  auto quoted = [](const std::string &text) { return "\"" + text + "\""; };
  struct Case {
    std::string header;
    bool ok;
    // With a good entry, a bad one and another good one, the count is 1: the third is never
    // reached.
    int32_t count; // certificates in the chain afterwards
  } cases[] = {
      {"{\"x5c\":[" + quoted(first) + "," + quoted(second) + "]}", true, 2},
      {R"({"x5c":[]})", true, 0},
      {R"({"alg":"RS256"})", false, 0},
      // The first bad entry stops the loop; entries before it stay.
      {"{\"x5c\":[" + quoted(first) + ",\"%%%\"," + quoted(second) + "]}", false, 1},
      {"{\"x5c\":[" + quoted(first) + ",7]}", false, 1},
      {"{\"x5c\":[" + quoted(first.substr(0, first.size() - 4)) + "]}", false, 0},
      // DER that is no certificate still loads: certificates are read lazily,
      // and the chain walk refuses it when it reads its names.
      {"{\"x5c\":[" + quoted(B64(std::string("\x30\x03\x02\x01\x05", 5))) + "]}", true, 1},
      {"{\"x5c\":[" + quoted(B64("not DER at all")) + "]}", false, 0},
      // BER is no x5c entry: end-of-contents bytes, a certificate whose
      // length takes a byte more than it needs, or one with a byte after it.
      {"{\"x5c\":[" + quoted(B64(FromB64Url("AAAA"))) + "]}", false, 0},
      {"{\"x5c\":[" + quoted(B64(LongerOuterLength(FromB64(first)))) + "]}", false, 0},
      {"{\"x5c\":[" + quoted(B64(FromB64(first) + std::string(1, '\0'))) + "]}", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.header.substr(0, 80));
    Dictionary *header = Header(c.header);
    X509Chain *chain = X509Chain_Create();
    EXPECT_EQ(Jws_GetX5cChain(header, chain), c.ok);
    EXPECT_EQ(chain->count, c.count);
    // Comparing the first element with the first entry shows that the chain keeps the header's
    // order. The two certificates have different keys and names, so their texts cannot be equal by
    // chance.
    if (c.ok && c.count == 2) {
      const uint8_t *der = nullptr;
      int32_t length = 0;
      ASSERT_TRUE(X509_GetDer(chain->first->cert, &der, &length));
      EXPECT_EQ(B64(std::string(reinterpret_cast<const char *>(der), length)), first);
    }
    X509Chain_Release(&chain);
    Dictionary_Release(&header);
  }
  // A thousand entries load, and cleanly.
  std::string many = "{\"x5c\":[";
  // Odd positions take the first certificate and even ones the second, 500 times each. The full
  // count below therefore also shows that repeated certificates are kept and not merged.
  for (int i = 0; i < 1000; i++) many += quoted(i % 2 ? first : second) + ",";
  // The loop leaves a comma after the last entry, and the closing bracket overwrites it. The brace
  // is added when the header is parsed.
  many.back() = ']';
  Dictionary *header = Header(many + "}");
  X509Chain *chain = X509Chain_Create();
  EXPECT_TRUE(Jws_GetX5cChain(header, chain));
  EXPECT_EQ(chain->count, 1000);
  X509Chain_Release(&chain);
  Dictionary_Release(&header);
}

// Checks that the name, hash, curve and family functions agree on each algorithm. Case is ignored,
// but the whole name must match: "HS256 " with a space after it is unknown.
TEST(JwsAlgorithmTest, Table) {
  struct Case {
    const char *name;
    int32_t id;
    const HashInterface *hash;
    // The curve's object identifier in dotted form, for the ECDSA algorithms only. ES512 goes with
    // P-521, so the curve's number is not that of its hash.
    const char *curve;
  } cases[] = {
      {"HS256", JWS_ALG_HS256, &Sha256_Interface, nullptr},
      {"hs384", JWS_ALG_HS384, &Sha384_Interface, nullptr},
      {"Hs512", JWS_ALG_HS512, &Sha512_Interface, nullptr},
      {"RS256", JWS_ALG_RS256, &Sha256_Interface, nullptr},
      {"RS384", JWS_ALG_RS384, &Sha384_Interface, nullptr},
      {"rs512", JWS_ALG_RS512, &Sha512_Interface, nullptr},
      {"ES256", JWS_ALG_ES256, &Sha256_Interface, "1.2.840.10045.3.1.7"},
      {"ES384", JWS_ALG_ES384, &Sha384_Interface, "1.3.132.0.34"},
      {"es512", JWS_ALG_ES512, &Sha512_Interface, "1.3.132.0.35"},
      {"none", JWS_ALG_UNKNOWN, nullptr, nullptr},
      {"PS256", JWS_ALG_UNKNOWN, nullptr, nullptr},
      {"HS256 ", JWS_ALG_UNKNOWN, nullptr, nullptr},
      {"", JWS_ALG_UNKNOWN, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int32_t id = Jws_ParseAlgorithmName(c.name);
    EXPECT_EQ(id, c.id);
    // Hashes are compared by address, so the lookup must return the shared interface objects
    // themselves.
    EXPECT_EQ(Jws_GetHashForAlgorithm(id), c.hash);
    const char *curve = Jws_GetCurveOid(id);
    // Null is turned into empty text on both sides first, because a std::string must not be built
    // from a null pointer.
    EXPECT_EQ(curve == nullptr ? std::string() : std::string(curve),
              c.curve == nullptr ? std::string() : std::string(c.curve));
    // The three answers add up to 1 when an algorithm belongs to exactly one family. An unknown
    // one must belong to none, so that it cannot slip into some check by default.
    EXPECT_EQ(Jws_IsHmacAlgorithm(id) + Jws_IsRsaAlgorithm(id) + Jws_IsEcdsaAlgorithm(id),
              id == JWS_ALG_UNKNOWN ? 0 : 1);
  }
  // The way back from hash to RSA algorithm exists just for the three SHA-2 hashes. SHA-1 and null
  // give the unknown algorithm, so callers have to test for it.
  EXPECT_EQ(Jws_GetRsaAlgorithmForHash(&Sha256_Interface), JWS_ALG_RS256);
  EXPECT_EQ(Jws_GetRsaAlgorithmForHash(&Sha384_Interface), JWS_ALG_RS384);
  EXPECT_EQ(Jws_GetRsaAlgorithmForHash(&Sha512_Interface), JWS_ALG_RS512);
  EXPECT_EQ(Jws_GetRsaAlgorithmForHash(&Sha1_Interface), JWS_ALG_UNKNOWN);
  EXPECT_EQ(Jws_GetRsaAlgorithmForHash(nullptr), JWS_ALG_UNKNOWN);
}

} // namespace

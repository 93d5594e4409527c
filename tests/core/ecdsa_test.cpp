// ECDSA through the "ECDSA" key record: the NIST SigVer file's verdicts,
// signatures of the openssl tool on all eight curves, our signatures checked
// by the openssl tool, the RFC 7515 ES256 example, and refused signatures.
#include "core/ecdsa.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "core/base64.h"
#include "core/bigint.h"
#include "core/cryptasymmetric.h"
#include "core/hash.h"
#include "core/jwsalgorithm.h"
#include "core/sha.h"
#include "tests/support/ec_fixtures.h"
#include "tests/support/openssl_tool.h"
#include "tests/support/temp_home.h"

namespace {

const char kP256[] = "1.2.840.10045.3.1.7";
const char kP256Order[] = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

// The pointer borrows the string's own buffer, so it holds only while that string lives. Passing a
// temporary, as in U8(EcHex_Decode(...)), would work only within the same full expression.
const uint8_t *U8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }
int32_t Len(const std::string &s) { return static_cast<int32_t>(s.size()); }

// DER of one INTEGER and of a SEQUENCE around elements: the test's own
// encoder, so that malformed variants are easy to build.
std::string DerElement(uint8_t tag, const std::string &content) {
  std::string out(1, static_cast<char>(tag));
  size_t n = content.size();
  // DER demands the shortest length form, so the ranges matter: below 128 the length is one byte,
  // from 128 to 255 it is 81 and one byte, and above that 82 and two bytes, high byte first. A
  // content of 300 bytes gives 82 01 2C. The two-byte form reaches up to 65535, so content must
  // not be longer.
  if (n < 128) {
    out.push_back(static_cast<char>(n));
  } else if (n < 256) {
    out += "\x81";
    out.push_back(static_cast<char>(n));
  } else {
    out += "\x82";
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  }
  return out + content;
}
// Turns an unsigned big-endian magnitude into a minimal INTEGER. Leading zeros go first, but the
// last byte stays, so zero becomes 02 01 00. A zero byte then comes back when the top bit is set,
// because the value would otherwise read as negative: 80 becomes 02 02 00 80. Input with or
// without padding therefore gives the same bytes.
std::string DerInteger(std::string magnitude) {
  while (magnitude.size() > 1 && magnitude[0] == 0) magnitude.erase(0, 1);
  if (magnitude.empty() || (static_cast<uint8_t>(magnitude[0]) & 0x80))
    magnitude.insert(0, 1, '\0');
  return DerElement(0x02, magnitude);
}
std::string DerSignature(const std::string &r, const std::string &s) {
  return DerElement(0x30, DerInteger(r) + DerInteger(s));
}

// Hashes with OpenSSL rather than with the project's own hash code. An unknown name or a failed
// computation gives an empty string, which no real digest can be, so callers can test for it.
std::string Digest(const char *name, const std::string &data) {
  const EVP_MD *md = EVP_get_digestbyname(name);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out, &length, md, nullptr) != 1)
    return "";
  return std::string(reinterpret_cast<char *>(out), length);
}

std::string FromBase64Url(const std::string &text) {
  // Four base64url characters carry three bytes, so a buffer as long as the text is large enough.
  // It is cut to the decoded length afterwards. A failed decode and empty text both return an
  // empty string.
  std::string out(text.size(), '\0');
  int32_t length = 0;
  if (!Base64_DecodeUrl(text.data(), Len(text), out.data(), Len(out), &length)) return "";
  out.resize(static_cast<size_t>(length));
  return out;
}

// An ECDSA key object bound to the record.
class EcdsaTest : public ::testing::Test {
protected:
  void SetUp() override {
    key_ = CryptAsymmetric_Create();
    ASSERT_TRUE(CryptAsymmetric_SetInterface(key_, &Ecdsa_Interface));
  }
  void TearDown() override { CryptAsymmetric_Release(&key_); }
  // The cast holds only while key_ is bound to Ecdsa_Interface, which SetUp does before a test
  // body runs.
  Ecdsa *State() { return static_cast<Ecdsa *>(key_->handle); }
  // Takes the finished digest, not the message, so a test can alter single digest bits and see
  // which of them count.
  bool Verify(const std::string &digest, const std::string &signature) {
    return CryptAsymmetric_Verify(key_, U8(digest), Len(digest), U8(signature), Len(signature),
                                  CRYPT_VERIFY_DIGEST_INFO);
  }
  std::string Sign(const std::string &digest) {
    uint8_t out[ECDSA_MAX_SIGNATURE_SIZE];
    // Starts at -1 so that the check for 0 after a refusal proves that Ecdsa_Sign wrote the length
    // itself.
    int32_t length = -1;
    if (!Ecdsa_Sign(State(), U8(digest), Len(digest), out, sizeof(out), &length)) {
      EXPECT_EQ(length, 0);
      return "";
    }
    return std::string(reinterpret_cast<char *>(out), static_cast<size_t>(length));
  }
  // A fixed P-256 private key and its public point, so the key signs and
  // verifies alike.
  void UseP256Pair() {
    // The curve has to be set first, because the multiplication below takes its generator from
    // State()->Curve.
    ASSERT_TRUE(CryptAsymmetric_SetCurve(key_, kP256));
    // Thirty-two bytes of 5A give a value below the P-256 order, which starts with FF, so the key
    // lies in the range that signing accepts.
    std::string d_bytes(32, '\x5a');
    std::string key_der = DerElement(0x30, DerInteger("\x01") + DerElement(0x04, d_bytes));
    ASSERT_TRUE(key_->interface->ImportPrivateKey(key_->handle, U8(key_der), Len(key_der)));
    // Its public point, from the point multiplication.
    BigInt *d = BigInt_Create();
    BigInt_FromBytes(d, U8(d_bytes), Len(d_bytes));
    ECPoint q;
    ECPoint_Init(&q);
    bool multiplied = EC_MultiplyPoint(State()->Curve, &q, EC_GetGenerator(State()->Curve), d);
    // The coordinates go straight into the key's state. ImportPublicKey would clear the
    // private-key flag, and the key could then no longer sign.
    BigInt_Copy(State()->Q.x, q.x);
    BigInt_Copy(State()->Q.y, q.y);
    ECPoint_Free(&q);
    BigInt_Delete(&d);
    // Checked only after the point and the number are released, since a failing ASSERT returns at
    // once and would skip the cleanup.
    ASSERT_TRUE(multiplied);
  }
  CryptAsymmetric *key_ = nullptr;
};

// FIPS 186-3 SigVer on the P curves with SHA-1, SHA-224, SHA-256, SHA-384
// and SHA-512: every verdict of the file, the changed-Q cases included.
TEST_F(EcdsaTest, SigVerFileVerdicts) {
  std::vector<RspRecord> records = Rsp_Read(EcVectors_Path("FIPS_186-3/SigVer.rsp"));
  ASSERT_FALSE(records.empty());
  const std::pair<const char *, const char *> curves[] = {{"P-192", "1.2.840.10045.3.1.1"},
                                                          {"P-224", "1.3.132.0.33"},
                                                          {"P-256", kP256},
                                                          {"P-384", "1.3.132.0.34"},
                                                          {"P-521", "1.3.132.0.35"}};
  int passes = 0;
  int fails = 0;
  for (const RspRecord &record : records) {
    size_t comma = record.section.find(',');
    // Only sections of the form "P-256,SHA-256" with a message are used. The count at the end of
    // the test catches records that are skipped by mistake.
    if (comma == std::string::npos || record.fields.count("Msg") == 0) continue;
    std::string curve_name = record.section.substr(0, comma);
    std::string hash_name = record.section.substr(comma + 1); // "SHA-256"
    const char *oid = nullptr;
    for (const auto &[name, curve_oid] : curves)
      if (curve_name == name) oid = curve_oid;
    if (oid == nullptr) continue;
    SCOPED_TRACE(record.section + " " + record.fields.at("Msg").substr(0, 16));
    // Drops the first dash to get the name OpenSSL looks up: "SHA-256" becomes "SHA256". The name
    // must contain a dash, as erase throws when find returns npos.
    hash_name.erase(hash_name.find('-'), 1);
    std::string digest = Digest(hash_name.c_str(), EcHex_Decode(record.fields.at("Msg")));
    ASSERT_FALSE(digest.empty());
    // One key object serves the whole file, so the interface and the curve are set anew and no
    // record relies on the curve the one before it chose.
    ASSERT_TRUE(CryptAsymmetric_SetInterface(key_, &Ecdsa_Interface));
    ASSERT_TRUE(CryptAsymmetric_SetCurve(key_, oid));
    BigInt *x = BigInt_Create();
    BigInt *y = BigInt_Create();
    std::string qx = EcHex_Decode(record.fields.at("Qx"));
    std::string qy = EcHex_Decode(record.fields.at("Qy"));
    BigInt_FromBytes(x, U8(qx), Len(qx));
    BigInt_FromBytes(y, U8(qy), Len(qy));
    CryptAsymmetric_SetPublicKeyComponents(key_, x, y); // a changed Q may lie off the curve
    BigInt_Delete(&x);
    BigInt_Delete(&y);
    std::string signature =
        DerSignature(EcHex_Decode(record.fields.at("R")), EcHex_Decode(record.fields.at("S")));
    // Only the first letter of the result decides; text after it is ignored.
    bool expected = record.fields.at("Result")[0] == 'P';
    EXPECT_EQ(Verify(digest, signature), expected);
    (expected ? passes : fails)++;
  }
  // Five curves, five hashes and 15 records for each pair make 375. A section that is not
  // recognised would lower the sum instead of passing unnoticed.
  EXPECT_EQ(passes + fails, 5 * 5 * 15);
  EXPECT_GT(passes, 0);
  EXPECT_GT(fails, 0);
}

// Signatures of `openssl dgst -sign` with SHA-1, SHA-256, SHA-384 and SHA-512
// verify on all eight curves (digests longer than the order are cut to its
// bit length: secp224k1 keeps 225 bits of SHA-256); a changed digest fails.
TEST_F(EcdsaTest, OpensslSignaturesVerifyOnAllEightCurves) {
  if (!Openssl_Available()) GTEST_SKIP() << "openssl tool not available";
  TempHome home;
  const std::pair<const char *, const HashInterface *> hashes[] = {{"-sha1", &Sha1_Interface},
                                                                   {"-sha256", &Sha256_Interface},
                                                                   {"-sha384", &Sha384_Interface},
                                                                   {"-sha512", &Sha512_Interface}};
  for (const EcTestCurve &named : kEcTestCurves) {
    SCOPED_TRACE(named.openssl_name);
    EcTestKey pair;
    ASSERT_TRUE(EcTestKey_Generate(named.openssl_name, home.path(), named.openssl_name, &pair));
    ASSERT_TRUE(CryptAsymmetric_SetInterface(key_, &Ecdsa_Interface));
    ASSERT_TRUE(CryptAsymmetric_SetCurve(key_, named.oid));
    ASSERT_TRUE(CryptAsymmetric_ImportPublicKey(key_, U8(pair.q), Len(pair.q)));
    for (const auto &[option, hash] : hashes) {
      SCOPED_TRACE(option);
      std::string message = std::string("message for ") + named.openssl_name + option;
      std::string signature;
      ASSERT_TRUE(Openssl_Run({"dgst", option, "-sign", pair.pem_path}, message, &signature));
      // The digest comes from the project's own hash code while the tool hashes the message
      // itself, so a match also shows that the two hashes agree.
      std::string digest(static_cast<size_t>(hash->DigestSize), '\0');
      ASSERT_TRUE(Hash_Compute(hash, message.data(), Len(message),
                               reinterpret_cast<uint8_t *>(digest.data()), Len(digest)));
      EXPECT_TRUE(Verify(digest, signature));
      std::string changed = digest;
      // The first byte survives the cut to the order's length on each curve, so this change must
      // always be noticed.
      changed[0] ^= 0x01;
      EXPECT_FALSE(Verify(changed, signature));
      // The last byte counts only when the digest is no longer than the order.
      int32_t order_bits = BigInt_GetBitLength(State()->Curve->n);
      changed = digest;
      changed.back() ^= 0x01;
      // The flipped bit is the very last of the digest. With a 256-bit order, SHA-512 gives 512 >
      // 256, the bit is cut off and the signature still verifies. SHA-256 gives 256 > 256, which
      // is false, so the bit counts and verification must fail.
      EXPECT_EQ(Verify(changed, signature), 8 * hash->DigestSize > order_bits);
      if (order_bits == 225 && hash == &Sha256_Interface) {
        // secp224k1 keeps 225 bits of SHA-256: bit 224 counts, bit 225 does not.
        changed = digest;
        // Counting from 0 at the front, byte 28 begins at bit 28 * 8 = 224. Its mask 80 is
        // therefore the last of the 225 kept bits, and 40 below is the first one dropped. An error
        // of one in the shift would show in one of the two checks.
        changed[28] ^= static_cast<char>(0x80);
        EXPECT_FALSE(Verify(changed, signature));
        changed = digest;
        changed[28] ^= 0x40;
        EXPECT_TRUE(Verify(changed, signature));
      }
    }
  }
}

// Ecdsa_Sign on all eight curves passes `openssl dgst -verify`; P-521's
// signature takes the long length form, and two signatures differ.
TEST_F(EcdsaTest, OurSignaturesPassOpensslVerify) {
  if (!Openssl_Available()) GTEST_SKIP() << "openssl tool not available";
  TempHome home;
  for (const EcTestCurve &named : kEcTestCurves) {
    SCOPED_TRACE(named.openssl_name);
    EcTestKey pair;
    ASSERT_TRUE(EcTestKey_Generate(named.openssl_name, home.path(), named.openssl_name, &pair));
    ASSERT_TRUE(CryptAsymmetric_SetInterface(key_, &Ecdsa_Interface));
    ASSERT_TRUE(CryptAsymmetric_SetCurve(key_, named.oid));
    ASSERT_TRUE(key_->interface->ImportPrivateKey(key_->handle, U8(pair.private_der),
                                                  Len(pair.private_der)));
    EXPECT_TRUE(key_->interface->HasPrivateKey(key_->handle));
    for (const char *option : {"-sha1", "-sha256", "-sha512"}) {
      SCOPED_TRACE(option);
      std::string message = std::string("signed by us on ") + named.openssl_name;
      // Skipping the dash turns the tool's option "-sha256" into the digest name "sha256".
      std::string digest = Digest(option + 1, message);
      std::string signature = Sign(digest);
      ASSERT_FALSE(signature.empty());
      EXPECT_NE(signature, Sign(digest)); // a fresh nonce each time
      // The tool reads the signature from a file, and the same path is overwritten in each round,
      // so the write has to come before the run that checks it.
      std::string path = home.Join("signature.der");
      ASSERT_TRUE(WriteTextFile(path, signature));
      std::string verdict;
      EXPECT_TRUE(Openssl_Run({"dgst", option, "-verify", pair.public_path, "-signature", path},
                              message, &verdict))
          << verdict;
      // On P-521, r and s take up to 66 bytes each, so the content is normally 2 + 66 + 2 + 66 =
      // 136 bytes. That is over 127 and needs 81 in front of the length byte.
      if (std::string(named.openssl_name) == "secp521r1") {
        EXPECT_EQ(static_cast<uint8_t>(signature[0]), 0x30);
        EXPECT_EQ(static_cast<uint8_t>(signature[1]), 0x81);
      }
    }
    // Importing the public point clears the private-key flag.
    ASSERT_TRUE(CryptAsymmetric_ImportPublicKey(key_, U8(pair.q), Len(pair.q)));
    EXPECT_FALSE(key_->interface->HasPrivateKey(key_->handle));
    // Sign also checks that the refused call set the length to 0.
    EXPECT_EQ(Sign(Digest("SHA256", "x")), "");
  }
}

TEST_F(EcdsaTest, PrivateKeyImportRefusesOtherShapes) {
  ASSERT_TRUE(CryptAsymmetric_SetCurve(key_, kP256));
  // The top bit of 11 is clear, so DerInteger adds no zero byte and the "key as INTEGER" case
  // differs from the good one in the tag alone.
  std::string d(32, '\x11');
  // The good encoding holds 3 bytes of version and 34 of key, 39 with its header. The truncated
  // case keeps 20 of them while its header still announces 37 bytes of content.
  struct Case {
    const char *name;
    std::string der;
    bool expected;
  } cases[] = {
      {"version 1", DerElement(0x30, DerInteger("\x01") + DerElement(0x04, d)), true},
      {"version 0", DerElement(0x30, DerInteger(std::string(1, '\0')) + DerElement(0x04, d)),
       false},
      {"version 2", DerElement(0x30, DerInteger("\x02") + DerElement(0x04, d)), false},
      {"key as INTEGER", DerElement(0x30, DerInteger("\x01") + DerInteger(d)), false},
      {"no key", DerElement(0x30, DerInteger("\x01")), false},
      {"not a SEQUENCE", DerInteger("\x01") + DerElement(0x04, d), false},
      {"truncated", DerElement(0x30, DerInteger("\x01") + DerElement(0x04, d)).substr(0, 20),
       false},
      {"empty", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key_->interface->ImportPrivateKey(key_->handle, U8(c.der), Len(c.der)), c.expected);
    // The cases share one key and the accepted one comes first. The later ones thus show that a
    // refused import also clears the flag a successful import had set; reordering the table would
    // lose that.
    EXPECT_EQ(key_->interface->HasPrivateKey(key_->handle), c.expected);
  }
}

// Signing needs d in [1, n-1]: the import takes any octets, signing refuses.
TEST_F(EcdsaTest, SigningRefusesPrivateKeysOutOfRange) {
  ASSERT_TRUE(CryptAsymmetric_SetCurve(key_, kP256));
  std::string digest = Digest("SHA256", "data");
  const std::string n = EcHex_Decode(kP256Order);
  std::string n_minus_1 = n;
  // The order ends in 51, so lowering the last byte gives 50 with no borrow from the byte before
  // it.
  n_minus_1.back()--;
  // The two accepted values are the ends of the range. "one" is a single byte, so a key shorter
  // than the order must be accepted as well, while "longer than n" has 33 bytes and exceeds the
  // order.
  struct Case {
    const char *name;
    std::string d;
    bool signs;
  } cases[] = {
      {"zero", std::string(32, '\0'), false},
      {"n", n, false},
      {"all ones", std::string(32, '\xff'), false},
      {"longer than n", std::string(1, '\x01') + n, false},
      {"one", std::string(1, '\x01'), true},
      {"n - 1", n_minus_1, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string der = DerElement(0x30, DerInteger("\x01") + DerElement(0x04, c.d));
    ASSERT_TRUE(key_->interface->ImportPrivateKey(key_->handle, U8(der), Len(der)));
    EXPECT_EQ(Sign(digest).empty(), !c.signs);
  }
}

// RFC 7515 appendix A.3: the ES256 example verifies through
// Jws_VerifySignature, and r‖s gives the same verdict as its DER form.
TEST_F(EcdsaTest, Rfc7515EcdsaExample) {
  const std::string input = "eyJhbGciOiJFUzI1NiJ9."
                            "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLm"
                            "NvbS9pc19yb290Ijp0cnVlfQ";
  const std::string signature = FromBase64Url(
      "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q");
  const std::string x = FromBase64Url("f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU");
  const std::string y = FromBase64Url("x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0");
  // Also guards the substr(32) calls below, which would throw on the empty string that a failed
  // decode returns.
  ASSERT_EQ(signature.size(), 64u);
  ASSERT_TRUE(CryptAsymmetric_SetCurve(key_, kP256));
  BigInt *bx = BigInt_Create();
  BigInt *by = BigInt_Create();
  BigInt_FromBytes(bx, U8(x), Len(x));
  BigInt_FromBytes(by, U8(y), Len(y));
  ASSERT_TRUE(CryptAsymmetric_SetPublicKeyComponents(key_, bx, by));
  BigInt_Delete(&bx);
  BigInt_Delete(&by);

  // A JWS carries r and s as two plain 32-byte halves, while Verify expects DER, so the halves are
  // wrapped here. In this example r starts with 0E and s with C5; only s gets a zero byte, and the
  // DER form is 71 bytes long.
  std::string der = DerSignature(signature.substr(0, 32), signature.substr(32));
  std::string changed = input;
  // The third character from the end is 'l', so writing 'A' really changes the text and still
  // leaves valid base64url characters.
  changed[input.size() - 3] = 'A';
  for (const std::string &text : {input, changed}) {
    bool expected = text == input;
    // This call gets the signed text and hashes it itself, while Verify below gets the digest.
    // Both must reach the same verdict.
    EXPECT_EQ(Jws_VerifySignature(key_, JWS_ALG_ES256, U8(text), Len(text), U8(signature),
                                  Len(signature)),
              expected);
    EXPECT_EQ(Verify(Digest("SHA256", text), der), expected);
  }
  // Each entry alters either the algorithm id or the signature bytes, with the key and the text
  // still those that verified above. A refusal therefore comes from that one change. The ES256
  // form must be exactly 64 bytes: 63, 65 and the 71 bytes of DER are refused.
  struct Case {
    const char *name;
    int32_t algorithm;
    std::string signature;
  } refused[] = {
      {"HS256", JWS_ALG_HS256, signature},
      {"unknown", JWS_ALG_UNKNOWN, signature},
      {"ES384 id", JWS_ALG_ES384, signature},
      {"RS256 id (the bytes are no DER)", JWS_ALG_RS256, signature},
      {"63 bytes", JWS_ALG_ES256, signature.substr(0, 63)},
      {"65 bytes", JWS_ALG_ES256, signature + "\x01"},
      {"DER form", JWS_ALG_ES256, der},
      {"empty", JWS_ALG_ES256, ""},
      {"s zero", JWS_ALG_ES256, signature.substr(0, 32) + std::string(32, '\0')},
  };
  for (const Case &c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Jws_VerifySignature(key_, c.algorithm, U8(input), Len(input), U8(c.signature),
                                     Len(c.signature)));
  }
}

// Malformed and out-of-range signatures fail; r + n and s + n are refused
// rather than reduced.
TEST_F(EcdsaTest, BadSignaturesFail) {
  // An ASSERT inside the helper only leaves the helper. This wrapper ends the test as well, so it
  // does not go on with half a key.
  ASSERT_NO_FATAL_FAILURE(UseP256Pair());
  std::string digest = Digest("SHA256", "payload");
  std::string good = Sign(digest);
  ASSERT_FALSE(good.empty());
  ASSERT_TRUE(Verify(digest, good));
  // r and s of the good signature, and n.
  std::string r = good.substr(4, static_cast<uint8_t>(good[3]));
  size_t s_at = 4 + r.size();
  std::string s = good.substr(s_at + 2, static_cast<uint8_t>(good[s_at + 1]));
  ASSERT_EQ(DerSignature(r, s), good);
  BigInt *n = BigInt_Create();
  BigInt *v = BigInt_Create();
  ASSERT_TRUE(BigInt_FromHex(n, kP256Order));
  // Uses n and v by reference, so both may be deleted only after the last call. The sum of two
  // values below 2^256 fits in 33 bytes, hence 40 are enough, and the result is cut to what was
  // written.
  auto plus_n = [&](const std::string &value) {
    BigInt_FromBytes(v, U8(value), Len(value));
    BigInt_Add(v, v, n);
    std::string out(40, '\0');
    int32_t written = 0;
    BigInt_ToBytes(v, reinterpret_cast<uint8_t *>(out.data()), Len(out), &written);
    out.resize(static_cast<size_t>(written));
    return out;
  };
  std::string n_bytes = EcHex_Decode(kP256Order);
  std::string r_plus_n = plus_n(r);
  std::string s_plus_n = plus_n(s);
  BigInt_Delete(&n);
  BigInt_Delete(&v);

  // Literals with a zero byte inside need an explicit size, or the string would stop at that byte.
  // "length past the end" announces 7FFFFFFF bytes, the largest int32_t, so adding an offset to it
  // would overflow. The 300 bytes of 7F need no zero in front and use the 82 length form.
  struct Case {
    const char *name;
    std::string signature;
  } cases[] = {
      {"empty", ""},
      {"one byte", "\x30"},
      {"empty SEQUENCE", std::string("\x30\x00", 2)},
      {"trailing byte", good + std::string(1, '\0')},
      {"trailing element", good + DerInteger("\x01")},
      {"three INTEGERs", DerElement(0x30, DerInteger(r) + DerInteger(s) + DerInteger("\x01"))},
      {"one INTEGER", DerElement(0x30, DerInteger(r))},
      {"SET instead of SEQUENCE", DerElement(0x31, DerInteger(r) + DerInteger(s))},
      {"OCTET STRING for r", DerElement(0x30, DerElement(0x04, r) + DerInteger(s))},
      {"empty INTEGER", DerElement(0x30, DerElement(0x02, "") + DerInteger(s))},
      {"nested SEQUENCE", DerElement(0x30, DerElement(0x30, DerInteger(r) + DerInteger(s)))},
      {"r zero", DerSignature(std::string(1, '\0'), s)},
      {"s zero", DerSignature(r, std::string(1, '\0'))},
      {"r = n", DerSignature(n_bytes, s)},
      {"s = n", DerSignature(r, n_bytes)},
      {"r + n", DerSignature(r_plus_n, s)},
      {"s + n", DerSignature(r, s_plus_n)},
      {"r longer than the modulus", DerSignature(std::string(1, '\x01') + r, s)},
      {"r of 300 bytes", DerSignature(std::string(300, '\x7f'), s)},
      {"length past the end", std::string("\x30\x84\x7f\xff\xff\xff", 6) + good.substr(2)},
      {"indefinite length", std::string("\x30\x80", 2) + good.substr(2) + std::string(2, '\0')},
      {"r and s swapped", DerSignature(s, r)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Verify(digest, c.signature));
  }
  // Every truncation and every single-bit change of a good signature fails.
  for (size_t length = 0; length < good.size(); length++)
    EXPECT_FALSE(Verify(digest, good.substr(0, length))) << length;
  for (size_t at = 0; at < good.size(); at++) {
    for (int bit = 0; bit < 8; bit++) {
      std::string changed = good;
      // The flips reach tags, lengths and number bytes alike. The cast is needed because 1 << 7 is
      // 128, which a signed char cannot hold as a positive value.
      changed[at] ^= static_cast<char>(1 << bit);
      EXPECT_FALSE(Verify(digest, changed)) << at << ":" << bit;
    }
  }
}

// A signature has one encoding: every other BER form of the same r and s is
// refused, so that no second byte string verifies for a signed object.
TEST_F(EcdsaTest, OnlyTheDerFormOfASignatureVerifies) {
  ASSERT_NO_FATAL_FAILURE(UseP256Pair());
  const std::string digest = Digest("SHA256", "one encoding");
  // A signature whose r and s both have the top bit set, so that DER puts a
  // zero byte in front of each (a quarter of all signatures).
  std::string good;
  std::string r;
  std::string s;
  // Each call draws a fresh nonce, so the loop sees different signatures of one digest. With a
  // chance of one in four per draw, 400 misses in a row have a probability of about 10^-50.
  for (int draw = 0; draw < 400 && good.empty(); draw++) {
    std::string signature = Sign(digest);
    ASSERT_FALSE(signature.empty());
    ASSERT_EQ(static_cast<uint8_t>(signature[1]), signature.size() - 2);
    // The length of r is tested first because byte 38 is the length of s only if r takes 33 bytes.
    // Then r without its zero byte is at 5 to 36, the tag of s at 37, its zero byte at 39 and s
    // itself at 40 to 71.
    if (signature[3] != 33 || signature[4 + 33 + 1] != 33) continue;
    good = signature;
    r = good.substr(5, 32);
    s = good.substr(4 + 33 + 3, 32);
  }
  ASSERT_FALSE(good.empty());
  ASSERT_EQ(DerSignature(r, s), good);
  ASSERT_TRUE(Verify(digest, good));

  const std::string zero(1, '\0');
  const std::string r_der = DerInteger(r);
  const std::string s_der = DerInteger(s);
  const std::string body = r_der + s_der;
  // The body is 35 + 35 = 70 bytes, so a single byte holds its length, both alone and after a
  // long-form prefix.
  const std::string length(1, static_cast<char>(body.size()));
  // One element with the given identifier, length bytes and content.
  auto element = [](const std::string &identifier, const std::string &length_bytes,
                    const std::string &content) { return identifier + length_bytes + content; };
  auto sequence = [](const std::string &content) { return DerElement(0x30, content); };
  const std::string seq = "\x30";
  const std::string integer = "\x02";
  // Except for the negative numbers, a lenient BER reader would find the same r and s in these. 81
  // 21 is the length 33 in long form. Low tag bits of 1F mean that the tag number follows, so 3F
  // 10 is again a SEQUENCE and 1F 02 an INTEGER.
  struct Case {
    const char *name;
    std::string signature;
  } cases[] = {
      {"SEQUENCE length in the long form", element(seq, "\x81" + length, body)},
      {"SEQUENCE length with a leading zero byte",
       element(seq, std::string("\x82\x00", 2) + length, body)},
      {"SEQUENCE of indefinite length", element(seq, "\x80", body + zero + zero)},
      {"SEQUENCE tag in the high-number form", element("\x3f\x10", length, body)},
      {"r length in the long form", sequence(element(integer, "\x81\x21", zero + r) + s_der)},
      {"s length with a leading zero byte",
       sequence(r_der + element(integer, std::string("\x82\x00\x21", 3), zero + s))},
      {"r INTEGER tag in the high-number form",
       sequence(element("\x1f\x02", "\x21", zero + r) + s_der)},
      {"s INTEGER tag in the high-number form",
       sequence(r_der + element("\x1f\x02", "\x21", zero + s))},
      {"a zero byte more in front of r", sequence(DerElement(0x02, zero + zero + r) + s_der)},
      {"a zero byte more in front of s", sequence(r_der + DerElement(0x02, zero + zero + s))},
      {"r without its zero byte (negative)", sequence(DerElement(0x02, r) + s_der)},
      {"s without its zero byte (negative)", sequence(r_der + DerElement(0x02, s))},
      {"s as a negative number led by FF", sequence(r_der + DerElement(0x02, "\xff" + zero + s))},
      {"a zero byte after the SEQUENCE", good + zero},
      {"an end-of-contents pair after the SEQUENCE", good + zero + zero},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Makes sure that the case was really built differently, since a copy of the good bytes would
    // test nothing.
    EXPECT_NE(c.signature, good);
    EXPECT_FALSE(Verify(digest, c.signature));
  }
  // Verifying the good form again shows that the refusals above came from the encodings and not
  // from a key that stopped working along the way.
  EXPECT_TRUE(Verify(digest, good));
}

// A key with no curve, or no point, verifies nothing; an off-curve point
// set by components is refused at verification too.
TEST_F(EcdsaTest, KeyStateGuardsVerification) {
  std::string digest = Digest("SHA256", "data");
  // With r = s = 1 the signature is well formed and in range, so it cannot be refused for its
  // encoding. The steps then run from no curve, to a curve without a point, to a bad point.
  std::string signature = DerSignature("\x01", "\x01");
  EXPECT_FALSE(Verify(digest, signature));
  ASSERT_TRUE(CryptAsymmetric_SetCurve(key_, kP256));
  EXPECT_FALSE(Verify(digest, signature));
  BigInt *one = BigInt_Create();
  // The point (1, 1) would satisfy y² = x³ - 3x + b only for b = 3, which is not the b of P-256.
  BigInt_SetInt(one, 1);
  EXPECT_FALSE(CryptAsymmetric_SetPublicKeyComponents(key_, one, one));
  EXPECT_FALSE(Verify(digest, signature));
  BigInt_Delete(&one);
  // This identifier differs from the one of P-256 in its last number only, so the whole string has
  // to be compared.
  EXPECT_FALSE(CryptAsymmetric_SetCurve(key_, "1.2.840.10045.3.1.8"));
  uint8_t out[8];
  // As in Sign, -1 makes it visible that the refused call sets the length to 0.
  int32_t length = -1;
  EXPECT_FALSE(Ecdsa_Interface.Encrypt(key_->handle, out, 1, out, sizeof(out), &length));
  EXPECT_EQ(length, 0);
  EXPECT_TRUE(key_->interface->Reset(key_->handle));
  // The bytes are a DER SEQUENCE starting with 30, whereas an encoded point starts with a form
  // byte such as 02, 03 or 04.
  EXPECT_FALSE(CryptAsymmetric_ImportPublicKey(key_, U8(signature), Len(signature)));
}

} // namespace

// HMAC over the hash records (RFC 2202 and RFC 4231 vectors), the HMAC
// object's states, the HMAC macros and PBKDF2-HMAC-SHA1 (RFC 6070), with the
// openssl tool run as an independent oracle.
#include "core/hmac.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/crc.h"
#include "core/hash.h"
#include "core/md5.h"
#include "core/sha.h"
#include "tests/support/openssl_tool.h"

namespace {

std::string Repeat(int count, char byte) { return std::string(static_cast<size_t>(count), byte); }

std::string Counting(int count) {
  std::string bytes;
  for (int n = 1; n <= count; n++) bytes.push_back(static_cast<char>(n));
  return bytes;
}

std::string MacHex(const HashInterface *record, const std::string &key, const std::string &data) {
  char out[2 * HASH_MAXSIZE + 1];
  EXPECT_TRUE(Hmac_ComputeHex(record, data.data(), static_cast<int32_t>(data.size()), key.data(),
                              static_cast<int32_t>(key.size()), out, sizeof(out)));
  return out;
}

struct MacCase {
  const char *name;
  const HashInterface *record;
  std::string key;
  std::string data;
  const char *hex; // may be a truncated MAC: compared over its length
};

const std::string kLargerKeyData = "Test Using Larger Than Block-Size Key - Hash Key First";
const std::string kLargerKeyAndData =
    "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data";
const std::string kRfc4231Case7 =
    "This is a test using a larger than block-size key and a larger than block-size data. The key "
    "needs to be hashed before being used by the HMAC algorithm.";

const std::vector<MacCase> &Rfc2202AndRfc4231() {
  static const std::vector<MacCase> cases = {
      // RFC 2202, HMAC-MD5
      {"md5-1", &Md5_Interface, Repeat(16, 0x0b), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"md5-2", &Md5_Interface, "Jefe", "what do ya want for nothing?",
       "750c783e6ab0b503eaa86e310a5db738"},
      {"md5-3", &Md5_Interface, Repeat(16, '\xaa'), Repeat(50, '\xdd'),
       "56be34521d144c88dbb8c733f0e8b3f6"},
      {"md5-4", &Md5_Interface, Counting(25), Repeat(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
      {"md5-5", &Md5_Interface, Repeat(16, 0x0c), "Test With Truncation",
       "56461ef2342edc00f9bab995690efd4c"},
      {"md5-6", &Md5_Interface, Repeat(80, '\xaa'), kLargerKeyData,
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {"md5-7", &Md5_Interface, Repeat(80, '\xaa'), kLargerKeyAndData,
       "6f630fad67cda0ee1fb1f562db3aa53e"},
      // RFC 2202, HMAC-SHA-1
      {"sha1-1", &Sha1_Interface, Repeat(20, 0x0b), "Hi There",
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"sha1-2", &Sha1_Interface, "Jefe", "what do ya want for nothing?",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"sha1-3", &Sha1_Interface, Repeat(20, '\xaa'), Repeat(50, '\xdd'),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"sha1-4", &Sha1_Interface, Counting(25), Repeat(50, '\xcd'),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {"sha1-5", &Sha1_Interface, Repeat(20, 0x0c), "Test With Truncation",
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {"sha1-6", &Sha1_Interface, Repeat(80, '\xaa'), kLargerKeyData,
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"sha1-7", &Sha1_Interface, Repeat(80, '\xaa'), kLargerKeyAndData,
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
      // RFC 4231, HMAC-SHA-256/384/512
      {"4231-1-256", &Sha256_Interface, Repeat(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"4231-1-384", &Sha384_Interface, Repeat(20, 0x0b), "Hi There",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
      {"4231-1-512", &Sha512_Interface, Repeat(20, 0x0b), "Hi There",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4"
       "be9d914eeb61f1702e696c203a126854"},
      {"4231-2-256", &Sha256_Interface, "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"4231-2-384", &Sha384_Interface, "Jefe", "what do ya want for nothing?",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
      {"4231-2-512", &Sha512_Interface, "Jefe", "what do ya want for nothing?",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
       "caeab1a34d4a6b4b636e070a38bce737"},
      {"4231-3-256", &Sha256_Interface, Repeat(20, '\xaa'), Repeat(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4231-3-384", &Sha384_Interface, Repeat(20, '\xaa'), Repeat(50, '\xdd'),
       "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27"},
      {"4231-3-512", &Sha512_Interface, Repeat(20, '\xaa'), Repeat(50, '\xdd'),
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807"
       "b946a337bee8942674278859e13292fb"},
      {"4231-4-256", &Sha256_Interface, Counting(25), Repeat(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"4231-4-384", &Sha384_Interface, Counting(25), Repeat(50, '\xcd'),
       "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb"},
      {"4231-4-512", &Sha512_Interface, Counting(25), Repeat(50, '\xcd'),
       "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063"
       "a5f19741120c4f2de2adebeb10a298dd"},
      {"4231-5-256", &Sha256_Interface, Repeat(20, 0x0c), "Test With Truncation",
       "a3b6167473100ee06e0c796c2955552b"},
      {"4231-5-384", &Sha384_Interface, Repeat(20, 0x0c), "Test With Truncation",
       "3abf34c3503b2a23a46efc619baef897"},
      {"4231-5-512", &Sha512_Interface, Repeat(20, 0x0c), "Test With Truncation",
       "415fad6271580a531d4179bc891d87a6"},
      {"4231-6-256", &Sha256_Interface, Repeat(131, '\xaa'), kLargerKeyData,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"4231-6-384", &Sha384_Interface, Repeat(131, '\xaa'), kLargerKeyData,
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
      {"4231-6-512", &Sha512_Interface, Repeat(131, '\xaa'), kLargerKeyData,
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e52"
       "95e64f73f63f0aec8b915a985d786598"},
      {"4231-7-256", &Sha256_Interface, Repeat(131, '\xaa'), kRfc4231Case7,
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"4231-7-384", &Sha384_Interface, Repeat(131, '\xaa'), kRfc4231Case7,
       "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e"},
      {"4231-7-512", &Sha512_Interface, Repeat(131, '\xaa'), kRfc4231Case7,
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15"
       "134676fb6de0446065c97440fa8c6a58"},
  };
  return cases;
}

TEST(HmacVectors, Rfc2202AndRfc4231) {
  for (const MacCase &c : Rfc2202AndRfc4231()) {
    SCOPED_TRACE(c.name);
    std::string hex = MacHex(c.record, c.key, c.data);
    EXPECT_EQ(hex.substr(0, std::strlen(c.hex)), c.hex);
    // The binary form carries the same bytes.
    uint8_t raw[HASH_MAXSIZE];
    ASSERT_TRUE(Hmac_Compute(c.record, c.data.data(), static_cast<int32_t>(c.data.size()),
                             c.key.data(), static_cast<int32_t>(c.key.size()), raw, sizeof(raw)));
    EXPECT_EQ(Hex_Encode(raw, static_cast<size_t>(c.record->DigestSize)), hex);
  }
}

// The object fed in pieces, and re-keyed for a second computation.
TEST(HmacVectors, ObjectInPiecesAndRekeyed) {
  for (const MacCase &c : Rfc2202AndRfc4231()) {
    SCOPED_TRACE(c.name);
    HMAC *hmac = Hmac_Create();
    ASSERT_TRUE(Hmac_SetHash(hmac, c.record));
    for (int round = 0; round < 2; round++) {
      ASSERT_TRUE(Hmac_SetKey(hmac, c.key.data(), static_cast<int32_t>(c.key.size())));
      for (size_t done = 0; done < c.data.size(); done += 7) {
        size_t count = std::min<size_t>(7, c.data.size() - done);
        ASSERT_TRUE(Hmac_Update(hmac, c.data.data() + done, static_cast<int32_t>(count)));
      }
      char hex[2 * HASH_MAXSIZE + 1];
      ASSERT_TRUE(Hmac_FinalHex(hmac, hex, sizeof(hex)));
      EXPECT_EQ(std::string(hex).substr(0, std::strlen(c.hex)), c.hex);
    }
    Hmac_Release(&hmac);
    EXPECT_EQ(hmac, nullptr);
  }
}

TEST(HmacVectors, AgreesWithTheOpensslTool) {
  if (!Openssl_Available()) GTEST_SKIP() << "openssl tool not available";
  const struct {
    const HashInterface *record;
    const char *digest;
  } digests[] = {{&Md5_Interface, "MD5"},
                 {&Sha1_Interface, "SHA1"},
                 {&Sha256_Interface, "SHA256"},
                 {&Sha384_Interface, "SHA384"},
                 {&Sha512_Interface, "SHA512"}};
  std::string data;
  for (int n = 0; n < 5000; n++) data.push_back(static_cast<char>(n * 7 + 3));
  // Keys shorter than, equal to and longer than both block sizes; an empty key.
  for (int key_length : {0, 1, 64, 65, 128, 129, 300}) {
    std::string key;
    for (int n = 0; n < key_length; n++) key.push_back(static_cast<char>(255 - n));
    for (const auto &d : digests) {
      SCOPED_TRACE(std::string(d.digest) + " key " + std::to_string(key_length));
      std::string output;
      ASSERT_TRUE(Openssl_Run({"mac", "-digest", d.digest, "-macopt", "hexkey:" + Hex_Encode(key),
                               "HMAC"},
                              data, &output));
      std::string expected = output.substr(0, output.find_first_of("\r\n"));
      for (char &ch : expected) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(MacHex(d.record, key, data), expected);
    }
  }
}

// ---- The HMAC object ---------------------------------------------------------------

TEST(HmacObject, HashSelection) {
  HMAC *hmac = Hmac_Create();
  EXPECT_EQ(Hmac_GetResultLength(hmac), 0);
  EXPECT_FALSE(Hmac_SetKey(hmac, "k", 1));
  EXPECT_FALSE(Hmac_SetHash(hmac, &Crc_Interface));
  EXPECT_FALSE(Hmac_SetHash(hmac, nullptr));
  ASSERT_TRUE(Hmac_SetHash(hmac, &Sha1_Interface));
  // A refused selection keeps the earlier one.
  EXPECT_FALSE(Hmac_SetHash(hmac, &Crc_Interface));
  EXPECT_EQ(Hmac_GetResultLength(hmac), 20);
  HashInterface copy = Sha256_Interface; // identity, not likeness, selects
  EXPECT_FALSE(Hmac_SetHash(hmac, &copy));
  EXPECT_EQ(Hmac_GetResultLength(hmac), 20);
  ASSERT_TRUE(Hmac_SetKey(hmac, "Jefe", 4));
  ASSERT_TRUE(Hmac_Update(hmac, "what do ya want ", 16));
  // Selecting a hash drops the open computation.
  ASSERT_TRUE(Hmac_SetHash(hmac, &Sha256_Interface));
  EXPECT_FALSE(Hmac_Update(hmac, "for nothing?", 12));
  ASSERT_TRUE(Hmac_SetKey(hmac, "Jefe", 4));
  ASSERT_TRUE(Hmac_Update(hmac, "what do ya want for nothing?", 28));
  char hex[2 * HASH_MAXSIZE + 1];
  ASSERT_TRUE(Hmac_FinalHex(hmac, hex, sizeof(hex)));
  EXPECT_STREQ(hex, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  Hmac_Release(&hmac);
}

TEST(HmacObject, UpdateAndFinalNeedAnOpenComputation) {
  HMAC *hmac = Hmac_Create();
  uint8_t out[HASH_MAXSIZE];
  EXPECT_FALSE(Hmac_Update(hmac, "a", 1));
  ASSERT_TRUE(Hmac_SetHash(hmac, &Sha1_Interface));
  EXPECT_FALSE(Hmac_Update(hmac, "a", 1));
  EXPECT_FALSE(Hmac_Final(hmac, out, sizeof(out)));
  ASSERT_TRUE(Hmac_SetKey(hmac, "Jefe", 4));
  ASSERT_TRUE(Hmac_Update(hmac, "what do ya want for nothing?", 28));
  EXPECT_FALSE(Hmac_Update(hmac, "x", -1));
  // One byte short: false, and the computation stays open.
  EXPECT_FALSE(Hmac_Final(hmac, out, 19));
  ASSERT_TRUE(Hmac_Final(hmac, out, 20));
  EXPECT_EQ(Hex_Encode(out, 20), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // Final closed it; the hash stays selected.
  EXPECT_FALSE(Hmac_Update(hmac, "a", 1));
  EXPECT_FALSE(Hmac_Final(hmac, out, 20));
  EXPECT_EQ(Hmac_GetResultLength(hmac), 20);
  Hmac_Release(&hmac);
}

TEST(HmacObject, EmptyKeyAndEmptyMessage) {
  // HMAC-SHA256 with an empty key over an empty message (RFC 2104 pads the
  // empty key with zeros).
  EXPECT_EQ(MacHex(&Sha256_Interface, "", ""),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_EQ(MacHex(&Md5_Interface, "", ""), "74e6f7298a9c2d168935f58c001bad88");
}

TEST(HmacObject, ReleaseWithAnOpenComputation) {
  HMAC *hmac = Hmac_Create();
  HMAC *other = Hmac_AddRef(hmac);
  ASSERT_TRUE(Hmac_SetHash(hmac, &Sha512_Interface));
  ASSERT_TRUE(Hmac_SetKey(hmac, "secret", 6));
  ASSERT_TRUE(Hmac_Update(hmac, "data", 4));
  EXPECT_EQ(Hmac_Release(&hmac), 1);
  EXPECT_TRUE(Hmac_Update(other, "more", 4));
  EXPECT_EQ(Hmac_Release(&other), 0);
}

TEST(HmacObject, OneShotFailures) {
  uint8_t out[HASH_MAXSIZE];
  char hex[2 * HASH_MAXSIZE + 1] = "junk";
  EXPECT_FALSE(Hmac_Compute(&Crc_Interface, "m", 1, "k", 1, out, sizeof(out)));
  EXPECT_FALSE(Hmac_Compute(&Sha1_Interface, "m", 1, "k", 1, out, 19));
  EXPECT_FALSE(Hmac_ComputeHex(&Crc_Interface, "m", 1, "k", 1, hex, sizeof(hex)));
  EXPECT_STREQ(hex, "");
  // A hex buffer too small for the whole MAC is a failure.
  char small[10];
  EXPECT_FALSE(Hmac_ComputeHex(&Sha1_Interface, "m", 1, "k", 1, small, sizeof(small)));
}

TEST(HmacDeathTest, ProgrammingErrorsAbort) {
  EXPECT_DEATH(Hmac_SetHash(nullptr, &Sha1_Interface), "Pointer is NULL");
  Hash *hash = Hash_Create();
  EXPECT_DEATH(Hmac_Update(reinterpret_cast<HMAC *>(hash), "a", 1),
               "Class mismatch pointer \\(0x.*: expected 0xdd12155e but was 0xb3855d8f\\)");
  Hash_Release(&hash);
}

// ---- Macros ----------------------------------------------------------------------

TEST(HmacMacro, BothFormsAndTheirFailures) {
  const char *jefe256 = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  const struct {
    const char *name;
    const char *arguments;
    bool handled;
    const char *value;
  } cases[] = {
      {"HMACSHA256", "Jefe,what do ya want for nothing?", true, jefe256},
      {"hmacsha256", "Jefe,what do ya want for nothing?", true, jefe256},
      {"HMAC", "SHA256,Jefe,what do ya want for nothing?", true, jefe256},
      {"hmac", "sha256,Jefe,what do ya want for nothing?", true, jefe256},
      {"HMACX", "SHA256,Jefe,what do ya want for nothing?", true, jefe256},
      {"HMACMD5", "Jefe,what do ya want for nothing?", true, "750c783e6ab0b503eaa86e310a5db738"},
      {"HMAC", "SHA1,Jefe,what do ya want for nothing?", true,
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      // Handled, but expands to nothing.
      {"HMAC", "SHA256,Jefe", true, ""},
      {"HMAC", "SHA256", true, ""},
      {"HMAC", "CRC,k,m", true, ""},
      {"HMACCRC", "k,m", true, ""},
      {"HMACSHA224", "k,m", true, ""},
      {"HMAC", "NOSUCHHASHNAMETHATISLONGERTHAN31BYTES,k,m", true, ""},
      {"HMACSHA256", "no comma", true, ""},
      // Not this namespace.
      {"HMAC", nullptr, false, "untouched"},
      {"HMACSHA256", nullptr, false, "untouched"},
      {"HMA", "SHA256,k,m", false, "untouched"},
      {"SHA256", "k,m", false, "untouched"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + ":" + (c.arguments ? c.arguments : "(none)"));
    char out[200] = "untouched";
    EXPECT_EQ(Hmac_MacroFunction(c.name, c.arguments, out, sizeof(out)), c.handled);
    EXPECT_STREQ(out, c.value);
  }
  // Further commas belong to the message.
  char out[200];
  ASSERT_TRUE(Hmac_MacroFunction("HMACSHA1", "key,a,b", out, sizeof(out)));
  EXPECT_EQ(std::string(out), MacHex(&Sha1_Interface, "key", "a,b"));
  ASSERT_TRUE(Hmac_MacroFunction("HMAC", "SHA1,key,a,b", out, sizeof(out)));
  EXPECT_EQ(std::string(out), MacHex(&Sha1_Interface, "key", "a,b"));
  // An empty key is a key.
  ASSERT_TRUE(Hmac_MacroFunction("HMACSHA256", ",", out, sizeof(out)));
  EXPECT_STREQ(out, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// ---- PBKDF2 ----------------------------------------------------------------------

TEST(HmacPbkdf2, Rfc6070Vectors) {
  const struct {
    std::string password;
    std::string salt;
    int32_t iterations;
    const char *hex;
  } cases[] = {
      {"password", "salt", 1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
      {"password", "salt", 2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
      {"password", "salt", 4096, "4b007901b765489abead49d926f721d065a429c1"},
      {"password", "salt", 16777216, "eefe3d61cd4da4e4e9945b3d6ba2158c2634e984"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
       "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.iterations) + " " + c.hex);
    std::string expected = Hex_Decode(c.hex);
    std::vector<uint8_t> out(expected.size() + 4, 0xee);
    ASSERT_TRUE(Hmac_Pbkdf2(c.password.data(), static_cast<int32_t>(c.password.size()),
                            c.salt.data(), static_cast<int32_t>(c.salt.size()), c.iterations,
                            out.data(), static_cast<int32_t>(expected.size())));
    EXPECT_EQ(Hex_Encode(out.data(), expected.size()), c.hex);
    // Nothing past the requested length is touched.
    EXPECT_EQ(out[expected.size()], 0xee);
  }
}

// The longest output (65535 bytes) against the openssl tool's KDF.
TEST(HmacPbkdf2, LongestOutputAgreesWithTheOpensslTool) {
  if (!Openssl_Available()) GTEST_SKIP() << "openssl tool not available";
  for (int32_t length : {32, 65535}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> out(static_cast<size_t>(length));
    ASSERT_TRUE(Hmac_Pbkdf2("skin password", 13, "store salt", 10, 3, out.data(), length));
    std::string output;
    ASSERT_TRUE(Openssl_Run({"kdf", "-keylen", std::to_string(length), "-kdfopt", "digest:SHA1",
                             "-kdfopt", "pass:skin password", "-kdfopt", "salt:store salt",
                             "-kdfopt", "iter:3", "PBKDF2"},
                            "", &output));
    std::string expected;
    for (char ch : output)
      if (std::isxdigit(static_cast<unsigned char>(ch))) {
        expected.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
      }
    EXPECT_EQ(Hex_Encode(out.data(), out.size()), expected);
  }
}

TEST(HmacPbkdf2, RefusalsZeroTheOutput) {
  uint8_t out[40];
  const struct {
    const char *what;
    const void *password;
    const void *salt;
    int32_t iterations;
    int32_t length;
    int32_t zeroed; // bytes expected to be zero afterwards
  } cases[] = {
      {"no password", nullptr, "salt", 1, 20, 0},
      {"no salt", "password", nullptr, 1, 20, 0},
      {"no iterations", "password", "salt", 0, 20, 20},
      {"negative iterations", "password", "salt", -5, 20, 20},
      {"empty output", "password", "salt", 1, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(out, 0xee, sizeof(out));
    EXPECT_FALSE(Hmac_Pbkdf2(c.password, 8, c.salt, 4, c.iterations, out, c.length));
    for (int32_t n = 0; n < c.zeroed; n++) EXPECT_EQ(out[n], 0) << n;
    EXPECT_EQ(out[c.zeroed], 0xee);
  }
  EXPECT_FALSE(Hmac_Pbkdf2("password", 8, "salt", 4, 1, nullptr, 20));
}

// A request beyond the 16-bit count is refused whole, never served short.
TEST(HmacPbkdf2, OversizeRequestIsRefusedNotCut) {
  std::vector<uint8_t> out(65537, 0xee);
  EXPECT_FALSE(Hmac_Pbkdf2("password", 8, "salt", 4, 1, out.data(), 65536));
  for (size_t n = 0; n < 65536; n++) ASSERT_EQ(out[n], 0) << n;
  EXPECT_EQ(out[65536], 0xee);
}

} // namespace

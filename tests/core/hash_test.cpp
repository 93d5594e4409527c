// Digests through the hash records: published vectors, the Hash object's
// binding rules, lookups, hex text, text digests and the digest macros, with
// the openssl tool run as an independent oracle.
#include "core/hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/crc.h"
#include "core/md5.h"
#include "core/sha.h"
#include "tests/support/child.h"
#include "tests/support/openssl_tool.h"
#include "tests/support/temp_home.h"

namespace {

const std::string kMsg448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string kMsg896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
    "qrsmnopqrstnopqrstu";
const std::string kMillionA(1000000, 'a');

std::string ComputeHex(const HashInterface *record, const std::string &data) {
  char out[2 * HASH_MAXSIZE + 1];
  EXPECT_TRUE(Hash_ComputeHex(record, data.data(), static_cast<int32_t>(data.size()), out,
                              sizeof(out)));
  return out;
}

// Feeds through a Hash object in pieces of the given size.
std::string ObjectHex(const HashInterface *record, const std::string &data, size_t piece) {
  Hash *hash = Hash_Create();
  EXPECT_TRUE(Hash_SetInterface(hash, record));
  for (size_t done = 0; done < data.size(); done += piece) {
    size_t count = std::min(piece, data.size() - done);
    int32_t consumed = -1;
    EXPECT_TRUE(Hash_Update(hash, data.data() + done, static_cast<int32_t>(count), &consumed));
    EXPECT_EQ(consumed, static_cast<int32_t>(count));
  }
  char out[2 * HASH_MAXSIZE + 1];
  EXPECT_TRUE(Hash_FinalHex(hash, out, sizeof(out)));
  Hash_Release(&hash);
  EXPECT_EQ(hash, nullptr);
  return out;
}

// ---- Published vectors ------------------------------------------------------------

struct DigestCase {
  const HashInterface *record;
  const std::string *message;
  const char *hex;
};

const std::string kEmpty;
const std::string kAbc = "abc";

// FIPS 180-4 examples (as in RFC 6234) and the CRC-32 check value.
const DigestCase kFipsCases[] = {
    {&Sha1_Interface, &kEmpty, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {&Sha1_Interface, &kAbc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {&Sha1_Interface, &kMsg448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {&Sha1_Interface, &kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {&Sha256_Interface, &kEmpty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {&Sha256_Interface, &kAbc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {&Sha256_Interface, &kMsg448,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {&Sha256_Interface, &kMillionA,
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {&Sha384_Interface, &kEmpty,
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
    {&Sha384_Interface, &kAbc,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {&Sha384_Interface, &kMsg896,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {&Sha384_Interface, &kMillionA,
     "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
    {&Sha512_Interface, &kEmpty,
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f"
     "63b931bd47417a81a538327af927da3e"},
    {&Sha512_Interface, &kAbc,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
     "454d4423643ce80e2a9ac94fa54ca49f"},
    {&Sha512_Interface, &kMsg896,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
     "c7d329eeb6dd26545e96e55b874be909"},
    {&Sha512_Interface, &kMillionA,
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31b"
     "eb009c5c2c49aa2e4eadb217ad8cc09b"},
};

TEST(HashVectors, FipsExamplesOneShotAndInPieces) {
  for (const DigestCase &c : kFipsCases) {
    SCOPED_TRACE(std::string(c.record->Name) + " of " + std::to_string(c.message->size()) +
                 " bytes");
    EXPECT_EQ(ComputeHex(c.record, *c.message), c.hex);
    // Pieces that straddle the 64- and 128-byte block edges.
    EXPECT_EQ(ObjectHex(c.record, *c.message, 1 + c.message->size() / 7), c.hex);
    if (c.message->size() < 1000) {
      EXPECT_EQ(ObjectHex(c.record, *c.message, 1), c.hex);
    }
  }
}

TEST(HashVectors, Md5TestSuiteOfRfc1321) {
  const struct {
    const char *message;
    const char *hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(ComputeHex(&Md5_Interface, c.message), c.hex);
    EXPECT_EQ(ObjectHex(&Md5_Interface, c.message, 3), c.hex);
  }
}

TEST(HashVectors, Crc32CheckValuesMostSignificantByteFirst) {
  const struct {
    std::string message;
    const char *hex;
  } cases[] = {
      {"", "00000000"},
      {"a", "e8b7be43"},
      {"123456789", "cbf43926"}, // the standard check value
      {"The quick brown fox jumps over the lazy dog", "414fa339"},
      {std::string(1, '\0'), "d202ef8d"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(ComputeHex(&Crc_Interface, c.message), c.hex);
    EXPECT_EQ(ObjectHex(&Crc_Interface, c.message, 2), c.hex);
  }
  uint8_t raw[4];
  ASSERT_TRUE(Hash_Compute(&Crc_Interface, "123456789", 9, raw, sizeof(raw)));
  EXPECT_EQ(raw[0], 0xcb);
  EXPECT_EQ(raw[3], 0x26);
}

TEST(HashVectors, CrcComputeContinuesFromAnEarlierValue) {
  const char *text = "123456789";
  EXPECT_EQ(Crc_Compute(0, text, 9), 0xcbf43926u);
  uint32_t split = Crc_Compute(Crc_Compute(0, text, 4), text + 4, 5);
  EXPECT_EQ(split, 0xcbf43926u);
  EXPECT_EQ(Crc_Compute(0x12345678u, text, 0), 0x12345678u);
  // The interop layer's method hash: CRC-32 of the name from 0.
  EXPECT_EQ(Crc_Compute(0, "a", 1), 0xe8b7be43u);
}

// Lengths around the padding edges of every block size, compared with the
// openssl tool's digest of the same bytes.
TEST(HashVectors, AgreesWithTheOpensslTool) {
  if (!Openssl_Available()) GTEST_SKIP() << "openssl tool not available";
  const struct {
    const HashInterface *record;
    const char *option;
  } tools[] = {
      {&Md5_Interface, "-md5"},       {&Sha1_Interface, "-sha1"},     {&Sha256_Interface, "-sha256"},
      {&Sha384_Interface, "-sha384"}, {&Sha512_Interface, "-sha512"},
  };
  std::string data;
  for (int n = 0; n < 70000; n++) data.push_back(static_cast<char>((n * 131 + n / 7) & 0xff));
  for (size_t length : {size_t(0), size_t(1), size_t(55), size_t(56), size_t(64), size_t(111),
                        size_t(112), size_t(128), size_t(129), size_t(65537), size_t(70000)}) {
    std::string part = data.substr(0, length);
    for (const auto &tool : tools) {
      SCOPED_TRACE(std::string(tool.option) + " " + std::to_string(length));
      std::string output;
      ASSERT_TRUE(Openssl_Run({"dgst", tool.option, "-r"}, part, &output));
      std::string expected = output.substr(0, output.find(' '));
      EXPECT_EQ(ComputeHex(tool.record, part), expected);
      EXPECT_EQ(ObjectHex(tool.record, part, 1000), expected);
    }
  }
}

// ---- The Hash object ----------------------------------------------------------------

TEST(HashObject, UnboundObjectRefusesEveryOperation) {
  Hash *hash = Hash_Create();
  const HashInterface *record = &Sha1_Interface;
  ASSERT_TRUE(Hash_GetInterface(hash, &record));
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(Hash_GetDigestSize(hash), 0);
  int32_t consumed = 7;
  uint8_t out[HASH_MAXSIZE];
  char hex[2 * HASH_MAXSIZE + 1] = "junk";
  EXPECT_FALSE(Hash_Update(hash, "abc", 3, &consumed));
  EXPECT_EQ(consumed, 0);
  EXPECT_FALSE(Hash_Reset(hash));
  EXPECT_FALSE(Hash_Final(hash, out, sizeof(out)));
  EXPECT_FALSE(Hash_FinalHex(hash, hex, sizeof(hex)));
  EXPECT_STREQ(hex, "");
  Hash_Release(&hash);
}

TEST(HashObject, RebindingTheBoundRecordKeepsTheHandleAndRestarts) {
  Hash *hash = Hash_Create();
  ASSERT_TRUE(Hash_SetInterface(hash, &Sha256_Interface));
  void *handle = hash->handle;
  ASSERT_TRUE(Hash_Update(hash, "garbage", 7, nullptr));
  ASSERT_TRUE(Hash_SetInterface(hash, &Sha256_Interface));
  EXPECT_EQ(hash->handle, handle);
  ASSERT_TRUE(Hash_Update(hash, "abc", 3, nullptr));
  char hex[2 * HASH_MAXSIZE + 1];
  ASSERT_TRUE(Hash_FinalHex(hash, hex, sizeof(hex)));
  EXPECT_STREQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Hash_Release(&hash);
}

TEST(HashObject, SwitchingRecordsAndUnbinding) {
  Hash *hash = Hash_Create();
  ASSERT_TRUE(Hash_SetInterface(hash, &Md5_Interface));
  EXPECT_EQ(Hash_GetDigestSize(hash), 16);
  ASSERT_TRUE(Hash_Update(hash, "garbage", 7, nullptr));
  ASSERT_TRUE(Hash_SetInterface(hash, &Sha1_Interface));
  EXPECT_EQ(Hash_GetDigestSize(hash), 20);
  ASSERT_TRUE(Hash_Update(hash, "abc", 3, nullptr));
  char hex[2 * HASH_MAXSIZE + 1];
  ASSERT_TRUE(Hash_FinalHex(hash, hex, sizeof(hex)));
  EXPECT_STREQ(hex, "a9993e364706816aba3e25717850c26c9cd0d89d");
  ASSERT_TRUE(Hash_SetInterface(hash, nullptr));
  EXPECT_EQ(Hash_GetDigestSize(hash), 0);
  EXPECT_EQ(hash->handle, nullptr);
  EXPECT_FALSE(Hash_Update(hash, "abc", 3, nullptr));
  Hash_Release(&hash);
}

// After Final the computation is closed: more data needs a restart first,
// so a reused object can never mix two digests.
TEST(HashObject, FinalClosesUntilReset) {
  for (const HashInterface *record : {&Md5_Interface, &Sha1_Interface, &Sha512_Interface}) {
    SCOPED_TRACE(record->Name);
    Hash *hash = Hash_Create();
    ASSERT_TRUE(Hash_SetInterface(hash, record));
    ASSERT_TRUE(Hash_Update(hash, "abc", 3, nullptr));
    uint8_t small[HASH_MAXSIZE];
    // A buffer one byte short fails and keeps the computation.
    EXPECT_FALSE(Hash_Final(hash, small, record->DigestSize - 1));
    uint8_t first[HASH_MAXSIZE];
    ASSERT_TRUE(Hash_Final(hash, first, sizeof(first)));
    EXPECT_FALSE(Hash_Update(hash, "abc", 3, nullptr));
    EXPECT_FALSE(Hash_Final(hash, small, sizeof(small)));
    ASSERT_TRUE(Hash_Reset(hash));
    ASSERT_TRUE(Hash_Update(hash, "abc", 3, nullptr));
    uint8_t second[HASH_MAXSIZE];
    ASSERT_TRUE(Hash_Final(hash, second, sizeof(second)));
    EXPECT_EQ(0, std::memcmp(first, second, static_cast<size_t>(record->DigestSize)));
    Hash_Release(&hash);
  }
}

TEST(HashObject, CrcFinalLeavesTheValueAndNeedsFourBytes) {
  Hash *hash = Hash_Create();
  ASSERT_TRUE(Hash_SetInterface(hash, &Crc_Interface));
  ASSERT_TRUE(Hash_Update(hash, "1234", 4, nullptr));
  uint8_t out[4];
  EXPECT_FALSE(Hash_Final(hash, out, 3));
  ASSERT_TRUE(Hash_Final(hash, out, 4));
  ASSERT_TRUE(Hash_Update(hash, "56789", 5, nullptr));
  char hex[9];
  ASSERT_TRUE(Hash_FinalHex(hash, hex, sizeof(hex)));
  EXPECT_STREQ(hex, "cbf43926");
  ASSERT_TRUE(Hash_Reset(hash));
  ASSERT_TRUE(Hash_FinalHex(hash, hex, sizeof(hex)));
  EXPECT_STREQ(hex, "00000000");
  Hash_Release(&hash);
}

TEST(HashObject, NegativeLengthsAreRefused) {
  for (const HashInterface *record :
       {&Crc_Interface, &Md5_Interface, &Sha1_Interface, &Sha256_Interface}) {
    SCOPED_TRACE(record->Name);
    Hash *hash = Hash_Create();
    ASSERT_TRUE(Hash_SetInterface(hash, record));
    int32_t consumed = 5;
    EXPECT_FALSE(Hash_Update(hash, "abc", -1, &consumed));
    EXPECT_EQ(consumed, 0);
    Hash_Release(&hash);
  }
}

TEST(HashObject, ReferencesKeepTheObjectAlive) {
  Hash *hash = Hash_Create();
  Hash *other = Hash_AddRef(hash);
  ASSERT_TRUE(Hash_SetInterface(hash, &Sha1_Interface));
  EXPECT_EQ(Hash_Release(&hash), 1);
  EXPECT_EQ(hash, nullptr);
  EXPECT_TRUE(Hash_Update(other, "abc", 3, nullptr));
  EXPECT_EQ(Hash_Release(&other), 0);
}

// ---- Programming errors -----------------------------------------------------------

TEST(HashDeathTest, ProgrammingErrorsAbort) {
  HashInterface zero = Sha256_Interface;
  zero.DigestSize = 0;
  HashInterface no_update = Sha256_Interface;
  no_update.Update = nullptr;
  HashInterface oversize = Crc_Interface;
  oversize.DigestSize = 65;
  Hash *hash = Hash_Create();
  EXPECT_DEATH(Hash_SetInterface(hash, &zero),
               "Assertion failed \\(hash_interface->DigestSize != 0\\) Hash_SetInterface: "
               "DigestSize must not be zero");
  EXPECT_DEATH(Hash_SetInterface(hash, &no_update), "Pointer is NULL");
  EXPECT_DEATH(Hash_SetInterface(nullptr, &Sha1_Interface), "Pointer is NULL");
  EXPECT_DEATH(Hash_Compute(&no_update, "a", 1, nullptr, 0), "Pointer is NULL");
  EXPECT_DEATH(Hash_Compute(nullptr, "a", 1, nullptr, 0), "Pointer is NULL");
  uint8_t out[HASH_MAXSIZE];
  EXPECT_DEATH(Hash_Compute(&Sha1_Interface, nullptr, 0, out, sizeof(out)), "Pointer is NULL");
  char hex[200];
  EXPECT_DEATH(Hash_ComputeHex(&oversize, "a", 1, hex, sizeof(hex)),
               "Assertion failed \\(HASH_MAXSIZE >= hash_interface->DigestSize\\) Max hash "
               "digest size is too small");
  void *sha = Sha_Create();
  EXPECT_DEATH(Sha_Init(sha, 28), "Invalid SHA hash size");
  Sha_Delete(&sha);
  // A handle of another record is not a Hash.
  void *crc = Crc_Create();
  EXPECT_DEATH(Hash_Reset(static_cast<Hash *>(crc)),
               "Class mismatch pointer \\(0x.*: expected 0xb3855d8f but was 0x6f0ac388\\)");
  EXPECT_DEATH(Sha_Update(crc, "a", 1), "Class mismatch pointer");
  Crc_Release(&crc);
  EXPECT_EQ(crc, nullptr);
  Hash_Release(&hash);
}

// ---- Lookups ---------------------------------------------------------------------

TEST(HashLookup, ByNameIgnoresCase) {
  const struct {
    const char *name;
    const HashInterface *record;
  } cases[] = {
      {"CRC", &Crc_Interface},       {"crc", &Crc_Interface},       {"MD5", &Md5_Interface},
      {"md5", &Md5_Interface},       {"SHA1", &Sha1_Interface},     {"Sha1", &Sha1_Interface},
      {"SHA256", &Sha256_Interface}, {"sha256", &Sha256_Interface}, {"SHA384", &Sha384_Interface},
      {"SHA512", &Sha512_Interface}, {"sHa512", &Sha512_Interface}, {"Hash", nullptr},
      {"SHA224", nullptr},           {"SHA-256", nullptr},          {"", nullptr},
      {"SHA2560", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hash_GetInterfaceByName(c.name), c.record);
  }
  // Each record carries the name and size that the lookups promise.
  for (const auto &c : cases) {
    if (c.record != nullptr) {
      EXPECT_EQ(Hash_GetInterfaceByDigestSize(c.record->DigestSize), c.record);
    }
  }
}

TEST(HashLookup, ByDigestSizeAndByOid) {
  EXPECT_EQ(Hash_GetInterfaceByDigestSize(20), &Sha1_Interface);
  for (int32_t size : {0, -1, 28, 8, 65}) EXPECT_EQ(Hash_GetInterfaceByDigestSize(size), nullptr);
  const struct {
    const char *oid;
    const HashInterface *record;
  } cases[] = {
      {"1.3.6.1.4.1.11591.14.1", &Crc_Interface},
      {"1.2.840.113549.1.1.4", &Md5_Interface},
      {"1.3.14.3.2.3", &Md5_Interface},
      {"1.2.840.113549.2.5", &Md5_Interface},
      {"1.2.840.113549.1.1.5", &Sha1_Interface},
      {"1.2.840.10040.4.3", &Sha1_Interface},
      {"1.3.14.3.2.29", &Sha1_Interface},
      {"1.3.14.3.2.26", &Sha1_Interface},
      {"1.2.840.10045.4.1", &Sha1_Interface},
      {"1.2.840.113549.1.1.11", &Sha256_Interface},
      {"2.16.840.1.101.3.4.2.1", &Sha256_Interface},
      {"1.2.840.10045.4.3.2", &Sha256_Interface},
      {"1.2.840.113549.1.1.12", &Sha384_Interface},
      {"2.16.840.1.101.3.4.2.2", &Sha384_Interface},
      {"1.2.840.10045.4.3.3", &Sha384_Interface},
      {"1.2.840.113549.1.1.13", &Sha512_Interface},
      {"2.16.840.1.101.3.4.2.3", &Sha512_Interface},
      {"1.2.840.10045.4.3.4", &Sha512_Interface},
      {"1.2.840.10045.4.3.2 ", nullptr}, // exact match only
      {"2.16.840.1.101.3.4.2.4", nullptr},   // SHA-224 has no record
      {"", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.oid);
    EXPECT_EQ(Hash_GetInterfaceByOid(c.oid), c.record);
  }
}

TEST(HashLookup, FailedLookupsLogTheirErrorLines) {
  TempHome home;
  std::string log = home.Join("hash.log");
  ChildResult result = RunInChild([&]() -> int {
    Core_Init(log.c_str(), "1.0", DEBUG_FLAG_FILE);
    int failures = 0;
    if (Hash_GetInterfaceByName("Hash") != nullptr) failures |= 1;
    if (Hash_GetInterfaceByDigestSize(28) != nullptr) failures |= 2;
    if (Hash_GetInterfaceByOid("1.2.3") != nullptr) failures |= 4;
    if (Hash_GetInterfaceByName("sha256") != &Sha256_Interface) failures |= 8;
    int code = Core_Uninit();
    return failures != 0 ? failures : code;
  });
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.code, 0);
  std::string text = ReadTextFile(log);
  EXPECT_NE(text.find("Unsupported hash algorithm Hash"), std::string::npos) << text;
  EXPECT_NE(text.find("Unsupported hash digest size 28"), std::string::npos) << text;
  EXPECT_NE(text.find("Unsupported hash algorithm 1.2.3"), std::string::npos) << text;
  EXPECT_EQ(text.find("sha256"), std::string::npos) << text;
}

// ---- Hex text --------------------------------------------------------------------

TEST(HashHex, CutsToTheBufferAndSaysSo) {
  const uint8_t bytes[4] = {0xde, 0xad, 0xbe, 0xef};
  const struct {
    int32_t size;
    bool result;
    const char *text;
  } cases[] = {
      {9, true, "deadbeef"}, {20, true, "deadbeef"}, {8, false, "deadbee"},
      {2, false, "d"},       {1, false, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    char out[32];
    std::memset(out, 'x', sizeof(out));
    EXPECT_EQ(Hash_ToHex(bytes, 4, out, c.size), c.result);
    EXPECT_STREQ(out, c.text);
  }
  char untouched[4] = "xyz";
  EXPECT_FALSE(Hash_ToHex(bytes, 4, untouched, 0));
  EXPECT_STREQ(untouched, "xyz");
  char empty[4] = "xyz";
  EXPECT_TRUE(Hash_ToHex(bytes, 0, empty, sizeof(empty)));
  EXPECT_STREQ(empty, "");
}

TEST(HashHex, ComputeHexIntoASmallBufferFails) {
  char out[10];
  EXPECT_FALSE(Hash_ComputeHex(&Sha1_Interface, "abc", 3, out, sizeof(out)));
  EXPECT_STREQ(out, "a9993e364");
}

// ---- Text digests ------------------------------------------------------------------

TEST(HashText, CaseInsensitiveDigestsUpperCasedBytes) {
  uint8_t app[HASH_MAXSIZE], upper[HASH_MAXSIZE], exact[HASH_MAXSIZE];
  ASSERT_TRUE(Hash_ComputeText(&Sha256_Interface, "App", 3, false, app, sizeof(app)));
  ASSERT_TRUE(Hash_ComputeText(&Sha256_Interface, "APP", 3, false, upper, sizeof(upper)));
  EXPECT_EQ(0, std::memcmp(app, upper, 32));
  ASSERT_TRUE(Hash_ComputeText(&Sha256_Interface, "App", 3, true, exact, sizeof(exact)));
  EXPECT_NE(0, std::memcmp(app, exact, 32));
  uint8_t direct[HASH_MAXSIZE];
  ASSERT_TRUE(Hash_Compute(&Sha256_Interface, "APP", 3, direct, sizeof(direct)));
  EXPECT_EQ(0, std::memcmp(app, direct, 32));

  // Longer than one upper-casing chunk, with non-ASCII bytes left alone.
  std::string text;
  for (int n = 0; n < 3000; n++) text.push_back("aZ\xc3\xa9-q"[n % 5]);
  std::string upper_text = text;
  for (char &c : upper_text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  uint8_t long_text[HASH_MAXSIZE], long_upper[HASH_MAXSIZE];
  ASSERT_TRUE(Hash_ComputeText(&Md5_Interface, text.c_str(), 3000, false, long_text, 16));
  ASSERT_TRUE(Hash_Compute(&Md5_Interface, upper_text.data(), 3000, long_upper, 16));
  EXPECT_EQ(0, std::memcmp(long_text, long_upper, 16));
}

TEST(HashText, EmptyTextFailsOnlyWhenFolded) {
  uint8_t out[HASH_MAXSIZE];
  EXPECT_FALSE(Hash_ComputeText(&Sha1_Interface, "", 0, false, out, sizeof(out)));
  EXPECT_TRUE(Hash_ComputeText(&Sha1_Interface, "", 0, true, out, sizeof(out)));
  EXPECT_FALSE(Hash_ComputeText(&Sha1_Interface, "abc", 3, true, out, 19));
}

// ---- Macros ----------------------------------------------------------------------

TEST(HashMacro, NamesAndArguments) {
  const struct {
    const char *name;
    const char *arguments;
    bool handled;
    const char *value;
  } cases[] = {
      {"md5", "abc", true, "900150983cd24fb0d6963f7d28e17f72"},
      {"MD5", "abc", true, "900150983cd24fb0d6963f7d28e17f72"},
      {"SHA1", "abc", true, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"Hash", "SHA1,abc", true, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"hash", "sha1,abc", true, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"Hash", "CRC,123456789", true, "cbf43926"},
      // Further commas belong to the text.
      {"Hash", "MD5,a,b", true, nullptr},
      {"SHA256", nullptr, true, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"SHA256", "", true, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"CRC", "123456789", true, "cbf43926"},
      {"Hash", "abc", false, ""},
      {"Hash", "Hash,abc", false, ""},
      {"Hash", "SHA224,abc", false, ""},
      {"Hash", nullptr, false, ""},
      {"SHA224", "abc", false, ""},
      {"Lower", "abc", false, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + ":" + (c.arguments ? c.arguments : "(none)"));
    char out[200] = "";
    EXPECT_EQ(Hash_MacroFunction(c.name, c.arguments, out, sizeof(out)), c.handled);
    if (c.value != nullptr) {
      EXPECT_STREQ(out, c.value);
    }
  }
  char out[200];
  ASSERT_TRUE(Hash_MacroFunction("Hash", "MD5,a,b", out, sizeof(out)));
  EXPECT_EQ(std::string(out), ComputeHex(&Md5_Interface, "a,b"));
}

TEST(HashMacro, TooSmallBufferIsAFailedExpansion) {
  char out[8];
  EXPECT_FALSE(Hash_MacroFunction("SHA1", "abc", out, sizeof(out)));
  EXPECT_STREQ(out, "a9993e3");
}

} // namespace

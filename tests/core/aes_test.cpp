// AES in ECB, CBC and GCM: the examples of NIST SP 800-38A and the GCM test
// cases of SP 800-38D's reference set in both directions, the refusals, and
// the openssl tool as an independent oracle.
#include "core/aes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "tests/support/child.h"
#include "tests/support/openssl_tool.h"
#include "tests/support/temp_home.h"

namespace {

const uint8_t *U8(const std::string &bytes) { return reinterpret_cast<const uint8_t *>(bytes.data()); }
uint8_t *U8(std::string &bytes) { return reinterpret_cast<uint8_t *>(bytes.data()); }
int32_t Len(const std::string &bytes) { return static_cast<int32_t>(bytes.size()); }

// Owns an Aes object for the length of a test.
struct AesObject {
  Aes *aes = Aes_Create();
  ~AesObject() {
    if (aes != nullptr) Aes_Delete(&aes);
  }
};

// ---- SP 800-38A --------------------------------------------------------------------

const char kPlain38A[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char kIv38A[] = "000102030405060708090a0b0c0d0e0f";

struct BlockCase {
  const char *name;
  int32_t mode;
  const char *key;
  const char *cipher;
};

const BlockCase kBlockCases[] = {
    {"ECB-AES128", CRYPT_MODE_ECB, "2b7e151628aed2a6abf7158809cf4f3c",
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {"ECB-AES192", CRYPT_MODE_ECB, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
     "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e"},
    {"ECB-AES256", CRYPT_MODE_ECB,
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
    {"CBC-AES128", CRYPT_MODE_CBC, "2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"CBC-AES192", CRYPT_MODE_CBC, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"CBC-AES256", CRYPT_MODE_CBC,
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

// Runs the whole text through one direction in pieces of piece bytes.
std::string RunBlocks(const BlockCase &c, bool encrypt, const std::string &input, size_t piece) {
  AesObject object;
  std::string key = Hex_Decode(c.key);
  std::string iv = c.mode == CRYPT_MODE_CBC ? Hex_Decode(kIv38A) : "";
  EXPECT_TRUE(Aes_SetMode(object.aes, c.mode));
  bool keyed = encrypt ? Aes_SetEncryptKey(object.aes, U8(key), Len(key), U8(iv), Len(iv))
                       : Aes_SetDecryptKey(object.aes, U8(key), Len(key), U8(iv), Len(iv));
  EXPECT_TRUE(keyed);
  std::string buffer = input;
  for (size_t done = 0; done < buffer.size(); done += piece) {
    int32_t count = static_cast<int32_t>(std::min(piece, buffer.size() - done));
    bool ok = encrypt ? Aes_Encrypt(object.aes, nullptr, 0, U8(buffer) + done, count)
                      : Aes_Decrypt(object.aes, nullptr, 0, U8(buffer) + done, count);
    EXPECT_TRUE(ok);
  }
  return Hex_Encode(buffer);
}

TEST(AesVectors, Sp800_38aEcbAndCbcBothDirectionsWholeAndChained) {
  std::string plain = Hex_Decode(kPlain38A);
  for (const BlockCase &c : kBlockCases) {
    SCOPED_TRACE(c.name);
    for (size_t piece : {size_t(64), size_t(16), size_t(32)}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(RunBlocks(c, true, plain, piece), c.cipher);
      EXPECT_EQ(RunBlocks(c, false, Hex_Decode(c.cipher), piece), kPlain38A);
    }
  }
}

TEST(AesVectors, AgreesWithTheOpensslTool) {
  if (!Openssl_Available()) GTEST_SKIP() << "openssl tool not available";
  std::string data;
  for (int n = 0; n < 4096; n++) data.push_back(static_cast<char>(n * 29 + n / 17));
  const struct {
    const char *cipher;
    BlockCase block;
  } cases[] = {
      {"-aes-128-ecb", {"ecb128", CRYPT_MODE_ECB, "000102030405060708090a0b0c0d0e0f", nullptr}},
      {"-aes-256-ecb",
       {"ecb256", CRYPT_MODE_ECB,
        "ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", nullptr}},
      {"-aes-128-cbc", {"cbc128", CRYPT_MODE_CBC, "2b7e151628aed2a6abf7158809cf4f3c", nullptr}},
      {"-aes-192-cbc",
       {"cbc192", CRYPT_MODE_CBC, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", nullptr}},
      {"-aes-256-cbc",
       {"cbc256", CRYPT_MODE_CBC,
        "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", nullptr}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cipher);
    std::vector<std::string> args = {"enc", c.cipher, "-K", c.block.key, "-nopad"};
    if (c.block.mode == CRYPT_MODE_CBC) {
      args.push_back("-iv");
      args.push_back(kIv38A);
    }
    std::string output;
    ASSERT_TRUE(Openssl_Run(args, data, &output));
    EXPECT_EQ(RunBlocks(c.block, true, data, 160), Hex_Encode(output));
    EXPECT_EQ(RunBlocks(c.block, false, output, 4096), Hex_Encode(data));
  }
}

// ---- GCM ---------------------------------------------------------------------------

struct GcmCase {
  const char *name;
  const char *key;
  const char *iv;
  const char *aad;
  const char *plain;
  const char *cipher;
  const char *tag;
};

const char kGcmPlain[] =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
const char kGcmPlain60[] =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39";
const char kGcmAad[] = "feedfacedeadbeeffeedfacedeadbeefabaddad2";

const GcmCase kGcmCases[] = {
    {"case 1", "00000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {"case 2", "00000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78",
     "ab6e47d42cec13bdf53a67b21257bddf"},
    {"case 3", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "", kGcmPlain,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"case 4", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", kGcmAad, kGcmPlain60,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    // A 64-bit nonce (hashed into the counter as the standard says).
    {"case 5", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbad", kGcmAad, kGcmPlain60,
     "61353b4c2806934a777ff51fa22a4755699b2a714fcdc6f83766e5f97b6c7423"
     "73806900e49f24b22b097544d4896b424989b5e1ebac0f07c23f4598",
     "3612d2e79e3b0785561be14aaca2fccb"},
    {"case 15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888", "", kGcmPlain,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"case 16", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888", kGcmAad, kGcmPlain60,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

// Keys a GCM object; the whole blocks go through Encrypt/Decrypt (with the
// additional data) and the rest through the final call.
struct GcmRun {
  bool ok;
  std::string text;
  std::string tag;
};

GcmRun Gcm(const GcmCase &c, bool encrypt, const std::string &input, const std::string &aad,
           std::string tag) {
  AesObject object;
  std::string key = Hex_Decode(c.key);
  std::string iv = Hex_Decode(c.iv);
  EXPECT_TRUE(Aes_SetMode(object.aes, CRYPT_MODE_GCM));
  EXPECT_TRUE(encrypt ? Aes_SetEncryptKey(object.aes, U8(key), Len(key), U8(iv), Len(iv))
                      : Aes_SetDecryptKey(object.aes, U8(key), Len(key), U8(iv), Len(iv)));
  std::string buffer = input;
  int32_t whole = Len(buffer) / AES_BLOCKSIZE * AES_BLOCKSIZE;
  if (whole == Len(buffer) && whole > 0) whole -= AES_BLOCKSIZE; // leave the final call a block
  bool ok = encrypt ? Aes_Encrypt(object.aes, U8(aad), Len(aad), U8(buffer), whole)
                    : Aes_Decrypt(object.aes, U8(aad), Len(aad), U8(buffer), whole);
  EXPECT_TRUE(ok);
  if (tag.empty()) tag.assign(AES_GCM_TAG_SIZE, '\0');
  GcmRun run;
  run.ok = encrypt ? Aes_EncryptFinal(object.aes, U8(buffer) + whole, Len(buffer) - whole,
                                      U8(tag), Len(tag))
                   : Aes_DecryptFinal(object.aes, U8(buffer) + whole, Len(buffer) - whole,
                                      U8(tag), Len(tag));
  run.text = Hex_Encode(buffer);
  run.tag = Hex_Encode(tag);
  return run;
}

TEST(AesGcm, ReferenceCasesBothDirections) {
  for (const GcmCase &c : kGcmCases) {
    SCOPED_TRACE(c.name);
    std::string aad = Hex_Decode(c.aad);
    GcmRun sealed = Gcm(c, true, Hex_Decode(c.plain), aad, "");
    EXPECT_TRUE(sealed.ok);
    EXPECT_EQ(sealed.text, c.cipher);
    EXPECT_EQ(sealed.tag, c.tag);
    GcmRun opened = Gcm(c, false, Hex_Decode(c.cipher), aad, Hex_Decode(c.tag));
    EXPECT_TRUE(opened.ok);
    EXPECT_EQ(opened.text, c.plain);
  }
}

// Any changed bit of tag, text or additional data fails the final check.
TEST(AesGcm, TamperingFailsTheTagCheck) {
  for (const GcmCase &c : kGcmCases) {
    SCOPED_TRACE(c.name);
    std::string aad = Hex_Decode(c.aad);
    std::string cipher = Hex_Decode(c.cipher);
    std::string tag = Hex_Decode(c.tag);
    for (size_t byte : {size_t(0), size_t(7), size_t(15)}) {
      std::string bad_tag = tag;
      bad_tag[byte] = static_cast<char>(bad_tag[byte] ^ 0x01);
      EXPECT_FALSE(Gcm(c, false, cipher, aad, bad_tag).ok) << "tag byte " << byte;
    }
    if (!cipher.empty()) {
      std::string bad = cipher;
      bad[bad.size() - 1] = static_cast<char>(bad[bad.size() - 1] ^ 0x80);
      EXPECT_FALSE(Gcm(c, false, bad, aad, tag).ok);
      bad = cipher;
      bad[0] = static_cast<char>(bad[0] ^ 0x01);
      EXPECT_FALSE(Gcm(c, false, bad, aad, tag).ok);
    }
    if (!aad.empty()) {
      std::string bad_aad = aad;
      bad_aad[3] = static_cast<char>(bad_aad[3] ^ 0x10);
      EXPECT_FALSE(Gcm(c, false, cipher, bad_aad, tag).ok);
    }
    // A shortened tag is checked over its own length only when it matches.
    EXPECT_TRUE(Gcm(c, false, cipher, aad, tag.substr(0, 12)).ok);
  }
}

TEST(AesGcm, LongNoncesUseTheirFirstTwelveBytes) {
  const GcmCase &c = kGcmCases[2];
  GcmCase longer = c;
  std::string iv16 = std::string(c.iv) + "01020304";
  longer.iv = iv16.c_str();
  GcmRun run = Gcm(longer, true, Hex_Decode(c.plain), "", "");
  EXPECT_TRUE(run.ok);
  EXPECT_EQ(run.text, c.cipher);
  EXPECT_EQ(run.tag, c.tag);
}

TEST(AesGcm, FinalEndsTheOperationUntilANewKey) {
  const GcmCase &c = kGcmCases[2];
  AesObject object;
  std::string key = Hex_Decode(c.key), iv = Hex_Decode(c.iv);
  ASSERT_TRUE(Aes_SetMode(object.aes, CRYPT_MODE_GCM));
  ASSERT_TRUE(Aes_SetEncryptKey(object.aes, U8(key), Len(key), U8(iv), Len(iv)));
  std::string buffer = Hex_Decode(c.plain);
  uint8_t tag[16];
  ASSERT_TRUE(Aes_EncryptFinal(object.aes, U8(buffer), Len(buffer), tag, sizeof(tag)));
  EXPECT_EQ(Hex_Encode(tag, 16), c.tag);
  EXPECT_FALSE(Aes_Encrypt(object.aes, nullptr, 0, U8(buffer), 16));
  EXPECT_FALSE(Aes_EncryptFinal(object.aes, U8(buffer), 16, tag, sizeof(tag)));
  // The same key again restarts: a repeated nonce gives the same text.
  ASSERT_TRUE(Aes_SetEncryptKey(object.aes, U8(key), Len(key), U8(iv), Len(iv)));
  buffer = Hex_Decode(c.plain);
  ASSERT_TRUE(Aes_EncryptFinal(object.aes, U8(buffer), Len(buffer), tag, sizeof(tag)));
  EXPECT_EQ(Hex_Encode(buffer), c.cipher);
}

// ---- Refusals ----------------------------------------------------------------------

TEST(AesRefusals, KeysIvsAndModes) {
  const std::string key16(16, 'k'), key24(24, 'k'), key32(32, 'k'), key20(20, 'k');
  const std::string iv8(8, 'i'), iv12(12, 'i'), iv16(16, 'i'), iv17(17, 'i');
  const struct {
    const char *what;
    int32_t mode;
    const std::string *key;
    const std::string *iv;
    bool accepted;
  } cases[] = {
      {"ecb 128", CRYPT_MODE_ECB, &key16, nullptr, true},
      {"ecb 192", CRYPT_MODE_ECB, &key24, nullptr, true},
      {"ecb 256", CRYPT_MODE_ECB, &key32, nullptr, true},
      {"ecb 160-bit key", CRYPT_MODE_ECB, &key20, nullptr, false},
      {"ecb with iv", CRYPT_MODE_ECB, &key16, &iv16, false},
      {"cbc 16-byte iv", CRYPT_MODE_CBC, &key16, &iv16, true},
      {"cbc 8-byte iv", CRYPT_MODE_CBC, &key16, &iv8, false},
      {"cbc no iv", CRYPT_MODE_CBC, &key16, nullptr, false},
      {"gcm 12-byte nonce", CRYPT_MODE_GCM, &key32, &iv12, true},
      {"gcm 8-byte nonce", CRYPT_MODE_GCM, &key32, &iv8, true},
      {"gcm 16-byte nonce", CRYPT_MODE_GCM, &key32, &iv16, true},
      {"gcm 17-byte nonce", CRYPT_MODE_GCM, &key32, &iv17, false},
      {"gcm no nonce", CRYPT_MODE_GCM, &key32, nullptr, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (bool encrypt : {true, false}) {
      AesObject object;
      ASSERT_TRUE(Aes_SetMode(object.aes, c.mode));
      const uint8_t *iv = c.iv != nullptr ? U8(*c.iv) : nullptr;
      int32_t iv_length = c.iv != nullptr ? Len(*c.iv) : 0;
      bool keyed = encrypt ? Aes_SetEncryptKey(object.aes, U8(*c.key), Len(*c.key), iv, iv_length)
                           : Aes_SetDecryptKey(object.aes, U8(*c.key), Len(*c.key), iv, iv_length);
      EXPECT_EQ(keyed, c.accepted);
      // A refused key leaves nothing to run with.
      std::string block(16, 'p');
      EXPECT_EQ(Aes_Encrypt(object.aes, nullptr, 0, U8(block), 16), c.accepted);
    }
  }
  AesObject object;
  for (int32_t mode : {0, 1, 2}) EXPECT_TRUE(Aes_SetMode(object.aes, mode));
  for (int32_t mode : {-1, 3, 100}) EXPECT_FALSE(Aes_SetMode(object.aes, mode));
}

TEST(AesRefusals, AdditionalDataAndFinalsOutsideGcm) {
  const std::string key(16, 'k'), iv(16, 'i'), aad = "header";
  uint8_t tag[16];
  std::string block(32, 'p');
  for (int32_t mode : {CRYPT_MODE_ECB, CRYPT_MODE_CBC}) {
    SCOPED_TRACE(mode);
    AesObject object;
    ASSERT_TRUE(Aes_SetMode(object.aes, mode));
    ASSERT_TRUE(Aes_SetEncryptKey(object.aes, U8(key), 16, mode == CRYPT_MODE_CBC ? U8(iv) : nullptr,
                                  mode == CRYPT_MODE_CBC ? 16 : 0));
    EXPECT_FALSE(Aes_Encrypt(object.aes, U8(aad), Len(aad), U8(block), 32));
    EXPECT_FALSE(Aes_EncryptFinal(object.aes, U8(block), 32, tag, 16));
    EXPECT_FALSE(Aes_DecryptFinal(object.aes, U8(block), 32, tag, 16));
  }
}

TEST(AesRefusals, NoKeyModeChangeAndDirectionChange) {
  const std::string key(16, 'k');
  std::string block(16, 'p');
  AesObject object;
  EXPECT_FALSE(Aes_Encrypt(object.aes, nullptr, 0, U8(block), 16));
  ASSERT_TRUE(Aes_SetEncryptKey(object.aes, U8(key), 16, nullptr, 0));
  // The mode belongs to the key: changing it forgets the key.
  ASSERT_TRUE(Aes_SetMode(object.aes, CRYPT_MODE_ECB));
  EXPECT_FALSE(Aes_Encrypt(object.aes, nullptr, 0, U8(block), 16));
  // Either key call prepares both directions; the first buffer fixes one.
  ASSERT_TRUE(Aes_SetDecryptKey(object.aes, U8(key), 16, nullptr, 0));
  ASSERT_TRUE(Aes_Encrypt(object.aes, nullptr, 0, U8(block), 16));
  EXPECT_FALSE(Aes_Decrypt(object.aes, nullptr, 0, U8(block), 16));
  ASSERT_TRUE(Aes_SetEncryptKey(object.aes, U8(key), 16, nullptr, 0));
  ASSERT_TRUE(Aes_Decrypt(object.aes, nullptr, 0, U8(block), 16));
  EXPECT_EQ(block, std::string(16, 'p'));
}

TEST(AesRefusals, PartialBlocksAreLoggedAndLeftUntouched) {
  TempHome home;
  std::string log = home.Join("aes.log");
  ChildResult result = RunInChild([&]() -> int {
    Core_Init(log.c_str(), "1.0", DEBUG_FLAG_FILE);
    int failures = 0;
    Aes *aes = Aes_Create();
    const std::string key(16, 'k');
    std::string buffer(20, 'p');
    if (!Aes_SetEncryptKey(aes, U8(key), 16, nullptr, 0)) failures |= 1;
    if (Aes_Encrypt(aes, nullptr, 0, U8(buffer), 20)) failures |= 2;
    if (Aes_Decrypt(aes, nullptr, 0, U8(buffer), 17)) failures |= 4;
    if (buffer != std::string(20, 'p')) failures |= 8;
    // Nothing was processed: the operation can still run whole blocks.
    if (!Aes_Encrypt(aes, nullptr, 0, U8(buffer), 16)) failures |= 16;
    Aes_Delete(&aes);
    if (aes != nullptr) failures |= 32;
    int code = Core_Uninit();
    return failures != 0 ? failures : code;
  });
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.code, 0);
  std::string text = ReadTextFile(log);
  size_t first = text.find("Length must be a multiple of AES_BLOCKSIZE");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("Length must be a multiple of AES_BLOCKSIZE", first + 1), std::string::npos);
  EXPECT_NE(text.rfind("ERROR", first), std::string::npos) << text;
}

TEST(AesDeathTest, ProgrammingErrorsAbort) {
  AesObject object;
  const std::string key(16, 'k');
  ASSERT_TRUE(Aes_SetEncryptKey(object.aes, U8(key), 16, nullptr, 0));
  EXPECT_DEATH(Aes_Encrypt(nullptr, nullptr, 0, nullptr, 16), "Pointer is NULL");
  EXPECT_DEATH(Aes_Encrypt(object.aes, nullptr, 0, nullptr, 16), "Pointer is NULL");
  uint32_t not_aes[64] = {0x0badf00d};
  EXPECT_DEATH(Aes_SetMode(reinterpret_cast<Aes *>(not_aes), 1),
               "Class mismatch pointer \\(0x.*: expected 0x505c4ff2 but was 0x0badf00d\\)");
}

} // namespace

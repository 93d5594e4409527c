// CryptSymmetric: binding cipher records and forwarding through them, with
// the RC4 and AES records as the real ciphers behind it.
#include "core/cryptsymmetric.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/aes.h"
#include "core/hash.h"
#include "core/rc4.h"
#include "tests/support/openssl_tool.h"

namespace {

const uint8_t *U8(const std::string &bytes) { return reinterpret_cast<const uint8_t *>(bytes.data()); }
uint8_t *U8(std::string &bytes) { return reinterpret_cast<uint8_t *>(bytes.data()); }
int32_t Len(const std::string &bytes) { return static_cast<int32_t>(bytes.size()); }

struct Cipher {
  CryptSymmetric *cipher = CryptSymmetric_Create();
  ~Cipher() {
    if (cipher != nullptr) CryptSymmetric_Release(&cipher);
  }
};

TEST(CryptSymmetricRecords, NamesAndBlockSizes) {
  EXPECT_STREQ(Rc4_Interface.Name, "RC4");
  EXPECT_EQ(Rc4_Interface.BlockSize, 0);
  EXPECT_STREQ(Aes_Interface.Name, "AES");
  EXPECT_EQ(Aes_Interface.BlockSize, 16);
  // RC4 has one key function for both directions and one final for both.
  EXPECT_EQ(Rc4_Interface.SetEncryptKey, Rc4_Interface.SetDecryptKey);
  EXPECT_EQ(Rc4_Interface.EncryptFinal, Rc4_Interface.DecryptFinal);
}

TEST(CryptSymmetricObject, UnboundObjectRefusesEveryOperation) {
  Cipher c;
  const CryptSymmetricInterface *record = &Rc4_Interface;
  ASSERT_TRUE(CryptSymmetric_GetInterface(c.cipher, &record));
  EXPECT_EQ(record, nullptr);
  std::string buffer = "data";
  uint8_t tag[16];
  EXPECT_FALSE(CryptSymmetric_SetMode(c.cipher, 0));
  EXPECT_FALSE(CryptSymmetric_SetEncryptKey(c.cipher, U8(buffer), 4, nullptr, 0));
  EXPECT_FALSE(CryptSymmetric_SetDecryptKey(c.cipher, U8(buffer), 4, nullptr, 0));
  EXPECT_FALSE(CryptSymmetric_Encrypt(c.cipher, nullptr, 0, U8(buffer), 4));
  EXPECT_FALSE(CryptSymmetric_Decrypt(c.cipher, nullptr, 0, U8(buffer), 4));
  EXPECT_FALSE(CryptSymmetric_EncryptFinal(c.cipher, U8(buffer), 4, tag, 16));
  EXPECT_FALSE(CryptSymmetric_DecryptFinal(c.cipher, U8(buffer), 4, tag, 16));
  EXPECT_EQ(buffer, "data");
}

// The end points' use: an RC4 key from an id text, no IV, messages in pieces;
// the peer deciphers with its own object.
TEST(CryptSymmetricObject, Rc4RoundTripInPieces) {
  const std::string key = "6f1a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8";
  std::string message;
  for (int n = 0; n < 5000; n++) message.push_back(static_cast<char>('a' + n % 26));
  Cipher writer, reader;
  ASSERT_TRUE(CryptSymmetric_SetInterface(writer.cipher, &Rc4_Interface));
  ASSERT_TRUE(CryptSymmetric_SetInterface(reader.cipher, &Rc4_Interface));
  ASSERT_TRUE(CryptSymmetric_SetEncryptKey(writer.cipher, U8(key), Len(key), nullptr, 0));
  ASSERT_TRUE(CryptSymmetric_SetDecryptKey(reader.cipher, U8(key), Len(key), nullptr, 0));
  std::string wire = message;
  for (int32_t done = 0, piece = 1; done < Len(wire); done += piece, piece = piece * 3 % 997 + 1) {
    int32_t count = std::min(piece, Len(wire) - done);
    ASSERT_TRUE(CryptSymmetric_Encrypt(writer.cipher, nullptr, 0, U8(wire) + done, count));
  }
  EXPECT_NE(wire, message);
  // The same stream as the record used directly.
  void *direct = Rc4_Create();
  std::string expected = message;
  ASSERT_TRUE(Rc4_SetKey(direct, U8(key), Len(key), nullptr, 0));
  ASSERT_TRUE(Rc4_Crypt(direct, nullptr, 0, U8(expected), Len(expected)));
  Rc4_Delete(&direct);
  EXPECT_EQ(wire, expected);
  ASSERT_TRUE(CryptSymmetric_Decrypt(reader.cipher, nullptr, 0, U8(wire), Len(wire)));
  EXPECT_EQ(wire, message);
}

// Binding the same record again replaces the state: the old key stream does
// not carry over.
TEST(CryptSymmetricObject, RebindingGivesAFreshState) {
  const std::string key = "end-point";
  Cipher c;
  ASSERT_TRUE(CryptSymmetric_SetInterface(c.cipher, &Rc4_Interface));
  ASSERT_TRUE(CryptSymmetric_SetEncryptKey(c.cipher, U8(key), Len(key), nullptr, 0));
  std::string first(16, '\0');
  ASSERT_TRUE(CryptSymmetric_Encrypt(c.cipher, nullptr, 0, U8(first), 16));
  EXPECT_EQ(static_cast<Rc4 *>(c.cipher->handle)->KeyLength, Len(key));
  ASSERT_TRUE(CryptSymmetric_SetInterface(c.cipher, &Rc4_Interface));
  Rc4 *fresh = static_cast<Rc4 *>(c.cipher->handle);
  EXPECT_EQ(fresh->KeyLength, 0);
  EXPECT_EQ(fresh->i, 0);
  EXPECT_EQ(fresh->j, 0);
  ASSERT_TRUE(CryptSymmetric_SetEncryptKey(c.cipher, U8(key), Len(key), nullptr, 0));
  std::string second(16, '\0');
  ASSERT_TRUE(CryptSymmetric_Encrypt(c.cipher, nullptr, 0, U8(second), 16));
  EXPECT_EQ(second, first);
  // Switching to another record deletes the old state through its own record.
  ASSERT_TRUE(CryptSymmetric_SetInterface(c.cipher, &Aes_Interface));
  const CryptSymmetricInterface *record = nullptr;
  ASSERT_TRUE(CryptSymmetric_GetInterface(c.cipher, &record));
  EXPECT_EQ(record, &Aes_Interface);
}

TEST(CryptSymmetricObject, AesRecordStartsInEcbAndTakesModes) {
  const std::string key = Hex_Decode("2b7e151628aed2a6abf7158809cf4f3c");
  const std::string plain = Hex_Decode("6bc1bee22e409f96e93d7e117393172a");
  Cipher c;
  ASSERT_TRUE(CryptSymmetric_SetInterface(c.cipher, &Aes_Interface));
  ASSERT_TRUE(CryptSymmetric_SetEncryptKey(c.cipher, U8(key), 16, nullptr, 0));
  std::string buffer = plain;
  ASSERT_TRUE(CryptSymmetric_Encrypt(c.cipher, nullptr, 0, U8(buffer), 16));
  EXPECT_EQ(Hex_Encode(buffer), "3ad77bb40d7a3660a89ecaf32466ef97");
  // CBC through the record, first block of the SP 800-38A example.
  const std::string iv = Hex_Decode("000102030405060708090a0b0c0d0e0f");
  ASSERT_TRUE(CryptSymmetric_SetMode(c.cipher, CRYPT_MODE_CBC));
  ASSERT_TRUE(CryptSymmetric_SetDecryptKey(c.cipher, U8(key), 16, U8(iv), 16));
  buffer = Hex_Decode("7649abac8119b246cee98e9b12e9197d");
  ASSERT_TRUE(CryptSymmetric_Decrypt(c.cipher, nullptr, 0, U8(buffer), 16));
  EXPECT_EQ(buffer, plain);
  EXPECT_FALSE(CryptSymmetric_Encrypt(c.cipher, nullptr, 0, U8(buffer), 5));
}

TEST(CryptSymmetricObject, GcmFinalsThroughTheRecord) {
  const std::string key(32, '\x42'), nonce(12, '\x24'), aad = "header!!";
  const std::string message = "a message of some length that is not whole blocks";
  Cipher sealer, opener;
  ASSERT_TRUE(CryptSymmetric_SetInterface(sealer.cipher, &Aes_Interface));
  ASSERT_TRUE(CryptSymmetric_SetMode(sealer.cipher, CRYPT_MODE_GCM));
  ASSERT_TRUE(CryptSymmetric_SetEncryptKey(sealer.cipher, U8(key), 32, U8(nonce), 12));
  std::string buffer = message;
  uint8_t tag[16];
  ASSERT_TRUE(CryptSymmetric_Encrypt(sealer.cipher, U8(aad), Len(aad), U8(buffer), 48));
  ASSERT_TRUE(CryptSymmetric_EncryptFinal(sealer.cipher, U8(buffer) + 48, Len(buffer) - 48, tag, 16));
  ASSERT_TRUE(CryptSymmetric_SetInterface(opener.cipher, &Aes_Interface));
  ASSERT_TRUE(CryptSymmetric_SetMode(opener.cipher, CRYPT_MODE_GCM));
  ASSERT_TRUE(CryptSymmetric_SetDecryptKey(opener.cipher, U8(key), 32, U8(nonce), 12));
  std::string copy = buffer;
  ASSERT_TRUE(CryptSymmetric_Decrypt(opener.cipher, U8(aad), Len(aad), U8(copy), 0));
  ASSERT_TRUE(CryptSymmetric_DecryptFinal(opener.cipher, U8(copy), Len(copy), tag, 16));
  EXPECT_EQ(copy, message);
  tag[0] ^= 1;
  ASSERT_TRUE(CryptSymmetric_SetDecryptKey(opener.cipher, U8(key), 32, U8(nonce), 12));
  copy = buffer;
  ASSERT_TRUE(CryptSymmetric_Decrypt(opener.cipher, U8(aad), Len(aad), U8(copy), 0));
  EXPECT_FALSE(CryptSymmetric_DecryptFinal(opener.cipher, U8(copy), Len(copy), tag, 16));
}

TEST(CryptSymmetricObject, ReferencesKeepTheStateAlive) {
  CryptSymmetric *cipher = CryptSymmetric_Create();
  ASSERT_TRUE(CryptSymmetric_SetInterface(cipher, &Rc4_Interface));
  CryptSymmetric *other = CryptSymmetric_AddRef(cipher);
  EXPECT_EQ(CryptSymmetric_Release(&cipher), 1);
  EXPECT_EQ(cipher, nullptr);
  ASSERT_TRUE(CryptSymmetric_SetEncryptKey(other, U8(std::string("k")), 1, nullptr, 0));
  EXPECT_EQ(CryptSymmetric_Release(&other), 0);
}

TEST(CryptSymmetricDeathTest, IncompleteRecordsAndForeignObjectsAbort) {
  // Final slots are optional in a record; their absence is a refusal. The
  // record outlives the cipher, whose release deletes through it.
  CryptSymmetricInterface no_finals = Rc4_Interface;
  no_finals.EncryptFinal = nullptr;
  no_finals.DecryptFinal = nullptr;
  Cipher c;
  CryptSymmetricInterface no_name = Rc4_Interface;
  no_name.Name = nullptr;
  CryptSymmetricInterface no_decrypt = Rc4_Interface;
  no_decrypt.Decrypt = nullptr;
  CryptSymmetricInterface no_mode = Aes_Interface;
  no_mode.SetMode = nullptr;
  EXPECT_DEATH(CryptSymmetric_SetInterface(c.cipher, nullptr), "Pointer is NULL");
  EXPECT_DEATH(CryptSymmetric_SetInterface(c.cipher, &no_name), "Pointer is NULL");
  EXPECT_DEATH(CryptSymmetric_SetInterface(c.cipher, &no_decrypt), "Pointer is NULL");
  EXPECT_DEATH(CryptSymmetric_SetInterface(c.cipher, &no_mode), "Pointer is NULL");
  EXPECT_DEATH(CryptSymmetric_Encrypt(nullptr, nullptr, 0, nullptr, 0), "Pointer is NULL");
  Hash *hash = Hash_Create();
  EXPECT_DEATH(CryptSymmetric_SetInterface(reinterpret_cast<CryptSymmetric *>(hash), &Rc4_Interface),
               "Class mismatch pointer \\(0x.*: expected 0x9afb13ce but was 0xb3855d8f\\)");
  Hash_Release(&hash);
  ASSERT_TRUE(CryptSymmetric_SetInterface(c.cipher, &no_finals));
  uint8_t byte = 0, tag[16];
  EXPECT_FALSE(CryptSymmetric_EncryptFinal(c.cipher, &byte, 1, tag, 16));
  EXPECT_FALSE(CryptSymmetric_DecryptFinal(c.cipher, &byte, 1, tag, 16));
}

} // namespace

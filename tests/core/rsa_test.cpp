// RSA against outside references: the PKCS#1 v1.5 vector files of
// python3-cryptography-vectors give their verdicts, and keys, signatures and
// decryptions come from the openssl tool run as a real process. The strict
// block check is shown with blocks signed raw by a test key, among them a
// cube-root forgery for e = 3 that a loose parse would accept.
#include "core/rsa.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/bigint.h"
#include "core/core.h"
#include "core/cryptasymmetric.h"
#include "core/hash.h"
#include "core/interop.h"
#include "core/md5.h"
#include "core/sha.h"
#include "tests/support/filter_process.h"
#include "tests/support/openssl_tool.h"
#include "tests/support/temp_home.h"

namespace {

const char kVectors[] = "/usr/lib/python3/dist-packages/cryptography_vectors/asymmetric/RSA/";

using Bytes = std::string;

const uint8_t *U8(const Bytes &b) { return reinterpret_cast<const uint8_t *>(b.data()); }
int32_t Len(const Bytes &b) { return static_cast<int32_t>(b.size()); }

// ---- DER for test keys ------------------------------------------------------------

Bytes DerLength(size_t n) {
  if (n < 0x80) return Bytes(1, static_cast<char>(n));
  Bytes digits;
  while (n > 0) {
    digits.insert(digits.begin(), static_cast<char>(n & 0xFF));
    n >>= 8;
  }
  return Bytes(1, static_cast<char>(0x80 | digits.size())) + digits;
}

Bytes Der(uint8_t tag, const Bytes &content) {
  return Bytes(1, static_cast<char>(tag)) + DerLength(content.size()) + content;
}

// A non-negative INTEGER from big-endian magnitude bytes.
Bytes DerInteger(Bytes magnitude) {
  while (magnitude.size() > 1 && magnitude[0] == 0) magnitude.erase(0, 1);
  if (magnitude.empty()) magnitude = Bytes(1, '\0');
  if (static_cast<uint8_t>(magnitude[0]) & 0x80) magnitude.insert(magnitude.begin(), '\0');
  return Der(0x02, magnitude);
}

Bytes RsaPublicKeyDer(const Bytes &n, const Bytes &e) {
  return Der(0x30, DerInteger(n) + DerInteger(e));
}

const Bytes kRsaAlgorithm = Der(0x30, Hex_Decode("06092a864886f70d010101") + Hex_Decode("0500"));

Bytes SpkiDer(const Bytes &rsa_public_key) {
  return Der(0x30, kRsaAlgorithm + Der(0x03, Bytes(1, '\0') + rsa_public_key));
}

// ---- Digests --------------------------------------------------------------------

const HashInterface *HashByName(const std::string &name) {
  if (name == "SHA1" || name == "sha1") return &Sha1_Interface;
  if (name == "SHA256" || name == "sha256") return &Sha256_Interface;
  if (name == "SHA384" || name == "sha384") return &Sha384_Interface;
  if (name == "SHA512" || name == "sha512") return &Sha512_Interface;
  return nullptr;
}

Bytes Digest(const HashInterface *hash, const Bytes &message) {
  uint8_t out[HASH_MAXSIZE];
  EXPECT_TRUE(Hash_Compute(hash, message.data(), Len(message), out, sizeof(out)));
  return Bytes(reinterpret_cast<char *>(out), static_cast<size_t>(hash->DigestSize));
}

// The DigestInfo header (NULL parameters) for each digest size.
Bytes DigestInfoPrefix(size_t digest_size) {
  switch (digest_size) {
  case 16: return Hex_Decode("3020300c06082a864886f70d020505000410");
  case 20: return Hex_Decode("3021300906052b0e03021a05000414");
  case 32: return Hex_Decode("3031300d060960864801650304020105000420");
  case 48: return Hex_Decode("3041300d060960864801650304020205000430");
  case 64: return Hex_Decode("3051300d060960864801650304020305000440");
  }
  return Bytes();
}

// ---- Keys -------------------------------------------------------------------------

struct RsaKey {
  Rsa *rsa = nullptr;
  RsaKey() : rsa(Rsa_Create()) {}
  ~RsaKey() { Rsa_Delete(&rsa); }
  RsaKey(const RsaKey &) = delete;
  RsaKey &operator=(const RsaKey &) = delete;
};

std::string HexOf(const BigInt *n) {
  std::vector<char> text(static_cast<size_t>(BigInt_GetByteLength(n)) * 2 + 1);
  EXPECT_TRUE(BigInt_ToHex(n, text.data(), static_cast<int32_t>(text.size())));
  return text.data();
}

// A key pair from openssl genpkey in its four DER forms, with file paths for
// the tool.
struct GeneratedKey {
  int bits = 0;
  Bytes pkcs8, pkcs1, spki, rsa_public;
  std::string private_path, public_path;
};

std::string Tool(const std::vector<std::string> &args, const Bytes &input = Bytes()) {
  std::string out;
  EXPECT_TRUE(Openssl_Run(args, input, &out)) << args[0] << " " << (args.size() > 1 ? args[1] : "");
  return out;
}

bool WriteBytes(const std::string &path, const Bytes &data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

class RsaOpenssl : public ::testing::Test {
protected:
  static TempHome *home;
  static std::map<std::string, GeneratedKey> *keys;

  static GeneratedKey Generate(const std::string &name, int bits, const char *exponent) {
    GeneratedKey key;
    key.bits = bits;
    key.private_path = home->Join(name + ".der");
    key.public_path = home->Join(name + ".pub.der");
    std::vector<std::string> args = {"genpkey", "-algorithm", "RSA", "-pkeyopt",
                                     "rsa_keygen_bits:" + std::to_string(bits)};
    if (exponent != nullptr) {
      args.push_back("-pkeyopt");
      args.push_back(std::string("rsa_keygen_pubexp:") + exponent);
    }
    args.insert(args.end(), {"-outform", "DER", "-out", key.private_path});
    Tool(args);
    // genpkey's DER form is the traditional one in some tool versions: both
    // forms are asked for explicitly.
    key.pkcs8 = Tool({"pkcs8", "-topk8", "-nocrypt", "-inform", "DER", "-in", key.private_path,
                      "-outform", "DER"});
    key.pkcs1 = Tool({"rsa", "-inform", "DER", "-in", key.private_path, "-outform", "DER", "-traditional"});
    key.spki = Tool({"pkey", "-inform", "DER", "-in", key.private_path, "-pubout", "-outform", "DER"});
    key.rsa_public =
        Tool({"rsa", "-inform", "DER", "-in", key.private_path, "-RSAPublicKey_out", "-outform", "DER"});
    WriteBytes(key.public_path, key.spki);
    return key;
  }

  static void SetUpTestSuite() {
    home = new TempHome();
    keys = new std::map<std::string, GeneratedKey>();
    if (!Openssl_Available()) return;
    for (int bits : {1024, 1536, 2048, 3072, 4096, 8192})
      (*keys)["rsa" + std::to_string(bits)] = Generate("rsa" + std::to_string(bits), bits, nullptr);
    (*keys)["e3"] = Generate("e3", 2048, "3");
  }
  static void TearDownTestSuite() {
    delete keys;
    delete home;
    keys = nullptr;
    home = nullptr;
  }
  void SetUp() override {
    if (!Openssl_Available()) GTEST_SKIP() << "no openssl tool";
  }
  static const GeneratedKey &Key(const std::string &name) { return keys->at(name); }
};
TempHome *RsaOpenssl::home = nullptr;
std::map<std::string, GeneratedKey> *RsaOpenssl::keys = nullptr;

// ---- The four DER forms -------------------------------------------------------------

TEST_F(RsaOpenssl, AllFourDerFormsImportTheSameKey) {
  for (const auto &[name, key] : *keys) {
    SCOPED_TRACE(name);
    // The forms really differ: PKCS#8 wraps the RSAPrivateKey after an
    // AlgorithmIdentifier, SubjectPublicKeyInfo the RSAPublicKey likewise.
    ASSERT_NE(key.pkcs8.find(Hex_Decode("06092a864886f70d010101")), std::string::npos);
    ASSERT_NE(key.pkcs8.find(key.pkcs1), std::string::npos);
    ASSERT_EQ(key.pkcs1.find(Hex_Decode("06092a864886f70d010101")), std::string::npos);
    ASSERT_NE(key.spki.find(key.rsa_public), std::string::npos);
    ASSERT_GT(key.spki.size(), key.rsa_public.size());
    RsaKey pkcs8, pkcs1, spki, rsa_public;
    ASSERT_TRUE(Rsa_ImportPrivateKey(pkcs8.rsa, U8(key.pkcs8), Len(key.pkcs8)));
    ASSERT_TRUE(Rsa_ImportPrivateKey(pkcs1.rsa, U8(key.pkcs1), Len(key.pkcs1)));
    ASSERT_TRUE(Rsa_ImportPublicKey(spki.rsa, U8(key.spki), Len(key.spki)));
    ASSERT_TRUE(Rsa_ImportPublicKey(rsa_public.rsa, U8(key.rsa_public), Len(key.rsa_public)));
    EXPECT_TRUE(Rsa_HasPrivateKey(pkcs8.rsa));
    EXPECT_TRUE(Rsa_HasPrivateKey(pkcs1.rsa));
    EXPECT_FALSE(Rsa_HasPrivateKey(spki.rsa));
    EXPECT_FALSE(Rsa_HasPrivateKey(rsa_public.rsa));
    EXPECT_EQ(BigInt_GetBitLength(pkcs8.rsa->n), key.bits);
    for (RsaKey *other : {&pkcs1, &spki, &rsa_public}) {
      EXPECT_EQ(HexOf(other->rsa->n), HexOf(pkcs8.rsa->n));
      EXPECT_EQ(HexOf(other->rsa->e), HexOf(pkcs8.rsa->e));
    }
    EXPECT_EQ(HexOf(pkcs1.rsa->d), HexOf(pkcs8.rsa->d));
    // The numbers match what the tool prints for the key.
    std::string text = Tool({"rsa", "-inform", "DER", "-in", key.private_path, "-noout", "-modulus"});
    EXPECT_EQ(text, "Modulus=" + HexOf(pkcs8.rsa->n) + "\n");
    // A private key is no public key, and the other way round.
    RsaKey wrong;
    EXPECT_FALSE(Rsa_ImportPublicKey(wrong.rsa, U8(key.pkcs1), Len(key.pkcs1)));
    EXPECT_FALSE(Rsa_ImportPrivateKey(wrong.rsa, U8(key.spki), Len(key.spki)));
    EXPECT_FALSE(Rsa_HasPrivateKey(wrong.rsa));
  }
}

// ---- Signatures of the tool verify; ours pass the tool ------------------------------

TEST_F(RsaOpenssl, ToolSignaturesVerifyWithEveryDigest) {
  const Bytes message = "The quick brown fox signs a catalog";
  for (const auto &[name, key] : *keys) {
    SCOPED_TRACE(name);
    RsaKey rsa;
    ASSERT_TRUE(Rsa_ImportPublicKey(rsa.rsa, U8(key.spki), Len(key.spki)));
    for (const char *digest_name : {"sha1", "sha256", "sha384", "sha512"}) {
      SCOPED_TRACE(digest_name);
      Bytes signature = Tool({"dgst", std::string("-") + digest_name, "-sign", key.private_path,
                             "-keyform", "DER"},
                            message);
      ASSERT_EQ(signature.size(), static_cast<size_t>((key.bits + 7) / 8));
      Bytes digest = Digest(HashByName(digest_name), message);
      EXPECT_TRUE(Rsa_Verify(rsa.rsa, U8(digest), Len(digest), U8(signature), Len(signature), 2));
      // Another message's digest, or the signature with one bit flipped, fails.
      Bytes other = Digest(HashByName(digest_name), message + ".");
      EXPECT_FALSE(Rsa_Verify(rsa.rsa, U8(other), Len(other), U8(signature), Len(signature), 2));
      Bytes flipped = signature;
      flipped[flipped.size() / 2] ^= 0x10;
      EXPECT_FALSE(Rsa_Verify(rsa.rsa, U8(digest), Len(digest), U8(flipped), Len(flipped), 2));
    }
  }
}

// The modulus context waits for the first check, and a key imported over a
// used one never checks with the old key's context.
TEST_F(RsaOpenssl, ContextFollowsTheImportedKey) {
  const Bytes message = "one key after another";
  Bytes digest = Digest(&Sha256_Interface, message);
  RsaKey rsa;
  for (const auto &[name, key] : *keys) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(Rsa_ImportPublicKey(rsa.rsa, U8(key.spki), Len(key.spki)));
    EXPECT_EQ(rsa.rsa->context, nullptr);
    Bytes signature = Tool({"dgst", "-sha256", "-sign", key.private_path, "-keyform", "DER"},
                           message);
    EXPECT_TRUE(Rsa_Verify(rsa.rsa, U8(digest), Len(digest), U8(signature), Len(signature), 2));
    ASSERT_NE(rsa.rsa->context, nullptr);
    EXPECT_EQ(HexOf(&rsa.rsa->context->m), HexOf(rsa.rsa->n));
  }
}

TEST_F(RsaOpenssl, OurSignaturesPassTheTool) {
  const Bytes message = "signed by the program itself";
  for (const char *name : {"rsa1024", "rsa2048", "rsa4096", "e3"}) {
    SCOPED_TRACE(name);
    const GeneratedKey &key = Key(name);
    RsaKey rsa;
    ASSERT_TRUE(Rsa_ImportPrivateKey(rsa.rsa, U8(key.pkcs8), Len(key.pkcs8)));
    for (const char *digest_name : {"sha1", "sha256", "sha512"}) {
      Bytes digest = Digest(HashByName(digest_name), message);
      Bytes info = DigestInfoPrefix(digest.size()) + digest;
      std::vector<uint8_t> out(static_cast<size_t>(key.bits / 8 + 1));
      int32_t written = 0;
      ASSERT_TRUE(Rsa_Sign(rsa.rsa, U8(info), Len(info), out.data(), static_cast<int32_t>(out.size()),
                           &written));
      ASSERT_EQ(written, key.bits / 8);
      Bytes signature(reinterpret_cast<char *>(out.data()), static_cast<size_t>(written));
      // PKCS#1 v1.5 signing is deterministic: the tool's signature is the same.
      EXPECT_EQ(Hex_Encode(signature),
                Hex_Encode(Tool({"dgst", std::string("-") + digest_name, "-sign", key.private_path,
                                "-keyform", "DER"},
                               message)));
      std::string sig_path = home->Join(std::string(name) + ".sig");
      ASSERT_TRUE(WriteBytes(sig_path, signature));
      std::string verdict;
      EXPECT_TRUE(Openssl_Run({"pkeyutl", "-verify", "-pubin", "-inkey", key.public_path, "-keyform",
                               "DER", "-sigfile", sig_path, "-pkeyopt",
                               std::string("digest:") + digest_name},
                              digest, &verdict))
          << verdict;
      EXPECT_TRUE(Rsa_Verify(rsa.rsa, U8(digest), Len(digest), out.data(), written, 2));
    }
  }
}

TEST_F(RsaOpenssl, OurEncryptionDecryptsWithTheTool) {
  for (const char *name : {"rsa1024", "rsa2048", "rsa8192"}) {
    SCOPED_TRACE(name);
    const GeneratedKey &key = Key(name);
    RsaKey rsa;
    ASSERT_TRUE(Rsa_ImportPublicKey(rsa.rsa, U8(key.rsa_public), Len(key.rsa_public)));
    int32_t k = key.bits / 8;
    for (int32_t length : {0, 1, 16, k - 11}) {
      Bytes plain;
      for (int32_t i = 0; i < length; i++) plain.push_back(static_cast<char>(i * 7 + 1));
      std::vector<uint8_t> out(static_cast<size_t>(k + 1));
      int32_t written = 0;
      ASSERT_TRUE(Rsa_Encrypt(rsa.rsa, U8(plain), length, out.data(), k + 1, &written)) << length;
      ASSERT_EQ(written, k);
      Bytes cipher(reinterpret_cast<char *>(out.data()), static_cast<size_t>(k));
      EXPECT_EQ(Hex_Encode(Tool({"pkeyutl", "-decrypt", "-inkey", key.private_path, "-keyform", "DER"},
                               cipher)),
                Hex_Encode(plain))
          << length;
    }
    // Eight padding bytes at least: one byte more does not fit.
    Bytes too_long(static_cast<size_t>(k - 10), 'x');
    std::vector<uint8_t> out(static_cast<size_t>(k + 1));
    EXPECT_FALSE(Rsa_Encrypt(rsa.rsa, U8(too_long), Len(too_long), out.data(), k + 1, nullptr));
  }
}

// The record through the key object, as certificates and signed documents
// reach RSA.
TEST_F(RsaOpenssl, TheRecordServesTheKeyObject) {
  const GeneratedKey &key = Key("rsa2048");
  EXPECT_STREQ(Rsa_Interface.Name, "RSA");
  const void *slots[] = {
      reinterpret_cast<const void *>(Rsa_Interface.Create),
      reinterpret_cast<const void *>(Rsa_Interface.Delete),
      reinterpret_cast<const void *>(Rsa_Interface.SetCurve),
      reinterpret_cast<const void *>(Rsa_Interface.HasPrivateKey),
      reinterpret_cast<const void *>(Rsa_Interface.ImportPrivateKey),
      reinterpret_cast<const void *>(Rsa_Interface.ImportPublicKey),
      reinterpret_cast<const void *>(Rsa_Interface.SetPublicKeyComponents),
      reinterpret_cast<const void *>(Rsa_Interface.Encrypt),
      reinterpret_cast<const void *>(Rsa_Interface.Sign),
      reinterpret_cast<const void *>(Rsa_Interface.Verify),
      reinterpret_cast<const void *>(Rsa_Interface.Reset),
  };
  for (const void *slot : slots) EXPECT_NE(slot, nullptr);

  const Bytes message = "through the record";
  Bytes signature = Tool({"dgst", "-sha384", "-sign", key.private_path, "-keyform", "DER"}, message);
  Bytes digest = Digest(&Sha384_Interface, message);
  CryptAsymmetric *object = CryptAsymmetric_Create();
  ASSERT_TRUE(CryptAsymmetric_SetInterface(object, &Rsa_Interface));
  EXPECT_TRUE(CryptAsymmetric_SetCurve(object, "1.3.132.0.34")); // RSA has no curve: ignored
  ASSERT_TRUE(CryptAsymmetric_ImportPublicKey(object, U8(key.spki), Len(key.spki)));
  EXPECT_TRUE(CryptAsymmetric_Verify(object, U8(digest), Len(digest), U8(signature), Len(signature), 2));
  EXPECT_FALSE(Rsa_Interface.HasPrivateKey(object->handle));

  // The same key from its components (a JSON Web Key's e and n).
  RsaKey parsed;
  ASSERT_TRUE(Rsa_ImportPublicKey(parsed.rsa, U8(key.rsa_public), Len(key.rsa_public)));
  ASSERT_TRUE(Rsa_Interface.Reset(object->handle));
  EXPECT_FALSE(CryptAsymmetric_Verify(object, U8(digest), Len(digest), U8(signature), Len(signature), 2));
  BigInt n;
  BigInt_InitLocal(&n);
  BigInt_Copy(&n, parsed.rsa->n);
  ASSERT_TRUE(CryptAsymmetric_SetPublicKeyComponents(object, parsed.rsa->e, &n));
  EXPECT_TRUE(CryptAsymmetric_Verify(object, U8(digest), Len(digest), U8(signature), Len(signature), 2));
  BigInt_FreeLocal(&n);
  CryptAsymmetric_Release(&object);
  EXPECT_EQ(object, nullptr);
}

// ---- Strict verification --------------------------------------------------------------

// The block raised to d with the key's own numbers: a signature of any block.
Bytes SignRaw(Rsa *rsa, const Bytes &block) {
  BigInt m, s;
  BigInt_InitLocal(&m);
  BigInt_InitLocal(&s);
  BigInt_FromBytes(&m, U8(block), Len(block));
  BigInt_ModExp(&s, &m, rsa->d, Rsa_GetModContext(rsa));
  Bytes out(block.size(), '\0');
  EXPECT_TRUE(BigInt_ToBytesPadded(&s, reinterpret_cast<uint8_t *>(out.data()), Len(out)));
  BigInt_FreeLocal(&m);
  BigInt_FreeLocal(&s);
  return out;
}

// 00 type FF*padding 00 t tail.
Bytes Block(uint8_t type, size_t padding, const Bytes &t, const Bytes &tail = Bytes()) {
  Bytes block = Bytes(1, '\0') + Bytes(1, static_cast<char>(type)) + Bytes(padding, '\xFF');
  block += Bytes(1, '\0') + t + tail;
  return block;
}

TEST_F(RsaOpenssl, OnlyTheExactBlockVerifies) {
  const GeneratedKey &key = Key("rsa2048");
  RsaKey rsa;
  ASSERT_TRUE(Rsa_ImportPrivateKey(rsa.rsa, U8(key.pkcs8), Len(key.pkcs8)));
  const size_t k = 256;
  Bytes digest = Digest(&Sha256_Interface, "payload");
  Bytes info = DigestInfoPrefix(32) + digest;
  Bytes info_absent = Hex_Decode("302f300b0609608648016503040201") + Hex_Decode("0420") + digest;
  Bytes info_sha3 = Hex_Decode("3031300d060960864801650304020805000420") + digest;
  Bytes info_sha512_256 = Hex_Decode("3031300d060960864801650304020605000420") + digest;
  struct Case {
    const char *what;
    Bytes block;
    int32_t mode;
    bool verifies;
  } cases[] = {
      {"the RFC block", Block(1, k - 3 - info.size(), info), 2, true},
      {"DigestInfo without the NULL", Block(1, k - 3 - info_absent.size(), info_absent), 2, true},
      {"mode 1 with the bare digest", Block(1, k - 3 - 32, digest), 1, true},
      {"mode 1 against a DigestInfo block", Block(1, k - 3 - info.size(), info), 1, false},
      {"mode 2 against a bare digest block", Block(1, k - 3 - 32, digest), 2, false},
      {"block type 00", Block(0, k - 3 - info.size(), info), 2, false},
      {"block type 02", Block(2, k - 3 - info.size(), info), 2, false},
      {"starts 01 01", Bytes(1, '\x01') + Block(1, k - 4 - info.size(), info).substr(1) + Bytes(1, 'x'), 2,
       false},
      {"SHA3-256's DigestInfo with the digest", Block(1, k - 3 - info_sha3.size(), info_sha3), 2, false},
      {"SHA-512/256's DigestInfo with the digest",
       Block(1, k - 3 - info_sha512_256.size(), info_sha512_256), 2, false},
      {"garbage after the digest", Block(1, k - 3 - info.size() - 4, info, "\x01\x02\x03\x04"), 2, false},
      {"a padding byte that is not FF",
       [&] { Bytes b = Block(1, k - 3 - info.size(), info); b[40] = '\xFE'; return b; }(), 2, false},
      {"seven padding bytes", Block(1, 7, info, Bytes(k - 10 - info.size(), '\0')), 2, false},
      {"no zero byte after the padding", Block(1, k - 3, Bytes()).substr(0, k - 1) + "\xFF", 2, false},
      {"another digest", Block(1, k - 3 - info.size(), DigestInfoPrefix(32) + Digest(&Sha256_Interface, "x")), 2,
       false},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(c.block.size(), k) << c.what;
    Bytes signature = SignRaw(rsa.rsa, c.block);
    EXPECT_EQ(Rsa_Verify(rsa.rsa, U8(digest), Len(digest), U8(signature), Len(signature), c.mode),
              c.verifies)
        << c.what;
  }
}

TEST_F(RsaOpenssl, SignatureOfTheWrongLengthOrRangeFails) {
  const GeneratedKey &key = Key("rsa2048");
  RsaKey rsa;
  ASSERT_TRUE(Rsa_ImportPublicKey(rsa.rsa, U8(key.spki), Len(key.spki)));
  const Bytes message = "length";
  Bytes digest = Digest(&Sha256_Interface, message);
  Bytes good = Tool({"dgst", "-sha256", "-sign", key.private_path, "-keyform", "DER"}, message);
  ASSERT_TRUE(Rsa_Verify(rsa.rsa, U8(digest), Len(digest), U8(good), Len(good), 2));
  uint8_t modulus[256];
  ASSERT_TRUE(BigInt_ToBytesPadded(rsa.rsa->n, modulus, sizeof(modulus)));
  // s + n has the same residue: it must fail because it is not below n.
  BigInt s, n;
  BigInt_InitLocal(&s);
  BigInt_InitLocal(&n);
  BigInt_FromBytes(&s, U8(good), Len(good));
  BigInt_Copy(&n, rsa.rsa->n);
  BigInt_Add(&s, &s, &n);
  Bytes plus_n;
  if (BigInt_GetByteLength(&s) == 256) {
    plus_n.resize(256);
    BigInt_ToBytesPadded(&s, reinterpret_cast<uint8_t *>(plus_n.data()), 256);
  }
  BigInt_FreeLocal(&s);
  BigInt_FreeLocal(&n);
  struct Case {
    const char *what;
    Bytes signature;
  } cases[] = {
      {"empty", Bytes()},
      {"a zero byte in front", Bytes(1, '\0') + good},
      {"one byte short", good.substr(1)},
      {"the modulus itself", Bytes(reinterpret_cast<char *>(modulus), sizeof(modulus))},
      {"all FF", Bytes(256, '\xFF')},
      {"all zero", Bytes(256, '\0')},
  };
  for (const Case &c : cases)
    EXPECT_FALSE(Rsa_Verify(rsa.rsa, U8(digest), Len(digest), U8(c.signature), Len(c.signature), 2))
        << c.what;
  if (!plus_n.empty()) {
    EXPECT_FALSE(Rsa_Verify(rsa.rsa, U8(digest), Len(digest), U8(plus_n), Len(plus_n), 2));
  }
  // A digest size without a DigestInfo, and an empty digest.
  EXPECT_FALSE(Rsa_Verify(rsa.rsa, U8(digest), 28, U8(good), Len(good), 2));
  EXPECT_FALSE(Rsa_Verify(rsa.rsa, U8(digest), 0, U8(good), Len(good), 2));
}

// A cube-root forgery (Bleichenbacher 2006) for an e = 3 key: Python finds s
// with s^3 starting 00 01 FF 00 DigestInfo digest and garbage below; the
// block really carries the digest, and verification still refuses it.
TEST_F(RsaOpenssl, CubeRootForgeryForExponentThreeFails) {
  const GeneratedKey &key = Key("e3");
  RsaKey rsa;
  ASSERT_TRUE(Rsa_ImportPublicKey(rsa.rsa, U8(key.spki), Len(key.spki)));
  ASSERT_EQ(HexOf(rsa.rsa->e), "03");
  Bytes digest = Digest(&Sha256_Interface, "forged catalog");
  const char kForge[] = R"PY(
import sys
k, prefix_hex, padding = sys.stdin.read().split()
k, padding = int(k), int(padding)
prefix = bytes.fromhex(prefix_hex)
head = b'\x00\x01' + b'\xff' * padding + b'\x00' + prefix
target = int.from_bytes(head + b'\xff' * (k - len(head)), 'big')
lo, hi = 0, 1 << (8 * k // 3 + 2)
while lo < hi:
    mid = (lo + hi) // 2
    if mid ** 3 <= target:
        lo = mid + 1
    else:
        hi = mid
s = lo - 1
assert (s ** 3).to_bytes(k, 'big').startswith(head)
print(s.to_bytes(k, 'big').hex())
)PY";
  Bytes t = DigestInfoPrefix(32) + digest;
  for (int padding : {1, 8}) {
    SCOPED_TRACE(padding);
    FilterResult forged = RunFilter({"/usr/bin/python3", "-c", kForge},
                                    "256 " + Hex_Encode(t) + " " + std::to_string(padding));
    ASSERT_EQ(forged.exit_code, 0);
    Bytes signature = Hex_Decode(forged.output.substr(0, 512));
    ASSERT_EQ(signature.size(), 256u);
    // The recovered block holds the DigestInfo and the digest where a loose
    // parse looks for them.
    BigInt s, m;
    BigInt_InitLocal(&s);
    BigInt_InitLocal(&m);
    BigInt_FromBytes(&s, U8(signature), 256);
    BigInt_ModExp(&m, &s, rsa.rsa->e, Rsa_GetModContext(rsa.rsa));
    uint8_t block[256];
    ASSERT_TRUE(BigInt_ToBytesPadded(&m, block, 256));
    BigInt_FreeLocal(&s);
    BigInt_FreeLocal(&m);
    EXPECT_EQ(Hex_Encode(block + 3 + padding, t.size()), Hex_Encode(t));
    EXPECT_FALSE(Rsa_Verify(rsa.rsa, U8(digest), Len(digest), U8(signature), Len(signature), 2));
  }
}

// ---- Vector files -------------------------------------------------------------------------

// The NIST SigVer files: keys as (n, e), one message, signature and verdict
// per case. SHA-224 cases are skipped (the program has no SHA-224).
int CheckSigVerFile(const std::string &path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::string line, n_hex, e_hex, alg, msg_hex, s_hex;
  int checked = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto value = [&](const char *name) -> const char * {
      size_t len = strlen(name);
      if (line.compare(0, len, name) != 0) return nullptr;
      size_t at = line.find('=', len);
      return at == std::string::npos ? nullptr : line.c_str() + at + 1;
    };
    auto trim = [](const char *v) {
      std::string s(v);
      size_t first = s.find_first_not_of(' ');
      return first == std::string::npos ? std::string() : s.substr(first);
    };
    if (const char *v = value("n ")) n_hex = trim(v);
    else if (const char *v2 = value("SHAAlg")) alg = trim(v2);
    else if (const char *v3 = value("e ")) e_hex = trim(v3);
    else if (const char *v4 = value("Msg")) msg_hex = trim(v4);
    else if (const char *v5 = value("S ")) s_hex = trim(v5);
    else if (const char *v6 = value("Result")) {
      std::string result = trim(v6);
      const HashInterface *hash = HashByName(alg);
      if (hash == nullptr) continue;
      RsaKey rsa;
      BigInt n, e;
      BigInt_InitLocal(&n);
      BigInt_InitLocal(&e);
      BigInt_FromHex(&n, n_hex.c_str());
      BigInt_FromHex(&e, e_hex.c_str());
      bool key_ok = Rsa_SetPublicKeyComponents(rsa.rsa, &e, &n);
      BigInt_FreeLocal(&n);
      BigInt_FreeLocal(&e);
      Bytes digest = Digest(hash, Hex_Decode(msg_hex));
      Bytes signature = Hex_Decode(s_hex);
      bool verdict = key_ok && Rsa_Verify(rsa.rsa, U8(digest), Len(digest), U8(signature),
                                          Len(signature), 2);
      EXPECT_EQ(verdict, result[0] == 'P') << path << " " << alg << " n=" << n_hex.substr(0, 16)
                                           << " msg=" << msg_hex.substr(0, 16) << " " << result;
      checked++;
    }
  }
  return checked;
}

TEST(RsaVectors, SigVer15GivesTheFilesVerdicts) {
  int checked = CheckSigVerFile(std::string(kVectors) + "FIPS_186-2/SigVer15_186-3.rsp");
  EXPECT_GT(checked, 300);
}

TEST(RsaVectors, SigVer15EmTestGivesTheFilesVerdicts) {
  int checked = CheckSigVerFile(std::string(kVectors) + "SigVer15EMTest.txt");
  EXPECT_GT(checked, 100);
}

// pkcs1v15sign-vectors.txt: 15 keys with all their components, 20 signed
// messages each. Every signature verifies, and signing with the key (from
// the components as an RSAPrivateKey) gives the same bytes.
TEST(RsaVectors, Pkcs1v15SignVectorsVerifyAndSignAlike) {
  std::ifstream in(std::string(kVectors) + "pkcs1v15sign-vectors.txt");
  ASSERT_TRUE(in.good());
  std::map<std::string, std::string> fields; // label -> hex of the current key
  std::string section, label, message, line;
  RsaKey rsa;
  int verified = 0;
  auto flush_signature = [&]() {
    if (label != "Signature" || fields["Signature"].empty()) return;
    Bytes signature = Hex_Decode(fields["Signature"]);
    Bytes digest = Digest(&Sha1_Interface, Hex_Decode(fields["Message to be signed"]));
    EXPECT_TRUE(Rsa_Verify(rsa.rsa, U8(digest), Len(digest), U8(signature), Len(signature), 2));
    Bytes info = DigestInfoPrefix(20) + digest;
    std::vector<uint8_t> out(signature.size() + 1);
    int32_t written = 0;
    ASSERT_TRUE(Rsa_Sign(rsa.rsa, U8(info), Len(info), out.data(), static_cast<int32_t>(out.size()),
                         &written));
    EXPECT_EQ(Hex_Encode(out.data(), static_cast<size_t>(written)), Hex_Encode(signature));
    verified++;
    fields["Signature"].clear();
    fields["Message to be signed"].clear();
  };
  auto build_key = [&]() {
    Bytes der = Der(0x30, DerInteger(Bytes(1, '\0')) + DerInteger(Hex_Decode(fields["n"])) +
                              DerInteger(Hex_Decode(fields["e"])) + DerInteger(Hex_Decode(fields["d"])) +
                              DerInteger(Hex_Decode(fields["Prime 1"])) +
                              DerInteger(Hex_Decode(fields["Prime 2"])) +
                              DerInteger(Hex_Decode(fields["Prime exponent 1"])) +
                              DerInteger(Hex_Decode(fields["Prime exponent 2"])) +
                              DerInteger(Hex_Decode(fields["Coefficient"])));
    ASSERT_TRUE(Rsa_ImportPrivateKey(rsa.rsa, U8(der), Len(der)));
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("# ", 0) == 0) {
      std::string text = line.substr(2);
      while (!text.empty() && (text.back() == ' ' || text.back() == ':')) text.pop_back();
      flush_signature();
      if (text == "Public key" || text == "Private key") {
        section = text;
        label.clear();
      } else if (text == "PKCS#1 v1.5 signing of 20 random messages") {
        build_key();
        label.clear();
      } else if (text == "Modulus" || text == "Exponent" || text == "Public exponent" ||
                 text.rfind("Prime", 0) == 0 || text == "Coefficient" ||
                 text == "Message to be signed" || text == "Signature") {
        label = text;
        if (section == "Private key" && text == "Modulus") label = "n";
        else if (section == "Private key" && text == "Public exponent") label = "e";
        else if (section == "Private key" && text == "Exponent") label = "d";
        else if (section == "Public key") label = "public " + text;
        fields[label].clear();
      } else {
        label.clear();
      }
      continue;
    }
    if (label.empty()) continue;
    for (char c : line)
      if (isxdigit(static_cast<unsigned char>(c))) fields[label].push_back(c);
  }
  flush_signature();
  EXPECT_EQ(verified, 300);
}

// ---- Keys and sizes -----------------------------------------------------------------------

TEST(RsaKeys, BadKeysAreRefused) {
  // An odd 2048-bit modulus (not a product of primes; the checks do not care).
  Bytes n = "\xC1" + Bytes(254, '\x5A') + "\x01";
  Bytes e = Hex_Decode("010001");
  struct Case {
    const char *what;
    Bytes modulus, exponent;
  } cases[] = {
      {"even modulus", n.substr(0, 255) + "\x02", e},
      {"zero modulus", Bytes(1, '\0'), e},
      {"8193-bit modulus", "\x01" + Bytes(1024, '\x11'), e},
      {"exponent 0", n, Bytes(1, '\0')},
      {"exponent equal to n", n, n},
      {"exponent above n", n, n.substr(0, 255) + "\x03"},
  };
  for (const Case &c : cases) {
    RsaKey rsa;
    Bytes der = RsaPublicKeyDer(c.modulus, c.exponent);
    EXPECT_FALSE(Rsa_ImportPublicKey(rsa.rsa, U8(der), Len(der))) << c.what;
    Bytes spki = SpkiDer(der);
    EXPECT_FALSE(Rsa_ImportPublicKey(rsa.rsa, U8(spki), Len(spki))) << c.what;
    BigInt bn, be;
    BigInt_InitLocal(&bn);
    BigInt_InitLocal(&be);
    BigInt_FromBytes(&bn, U8(c.modulus), Len(c.modulus));
    BigInt_FromBytes(&be, U8(c.exponent), Len(c.exponent));
    EXPECT_FALSE(Rsa_SetPublicKeyComponents(rsa.rsa, &be, &bn)) << c.what;
    BigInt_FreeLocal(&bn);
    BigInt_FreeLocal(&be);
    uint8_t signature[256] = {1};
    uint8_t digest[32] = {};
    EXPECT_FALSE(Rsa_Verify(rsa.rsa, digest, 32, signature, 256, 2)) << c.what;
  }
  // The 8192-bit edge itself imports.
  RsaKey rsa;
  Bytes n8192 = "\x81" + Bytes(1022, '\x11') + "\x01";
  Bytes der = RsaPublicKeyDer(n8192, e);
  EXPECT_TRUE(Rsa_ImportPublicKey(rsa.rsa, U8(der), Len(der)));
}

TEST(RsaKeys, MalformedDerFailsWithoutHarm) {
  Bytes n = "\xC1" + Bytes(126, '\x5A') + "\x01";
  Bytes key = RsaPublicKeyDer(n, Hex_Decode("010001"));
  Bytes spki = SpkiDer(key);
  RsaKey rsa;
  ASSERT_TRUE(Rsa_ImportPublicKey(rsa.rsa, U8(spki), Len(spki)));
  // Every truncation of both forms fails.
  for (const Bytes *form : {&key, &spki})
    for (size_t cut = 0; cut < form->size(); cut++)
      EXPECT_FALSE(Rsa_ImportPublicKey(rsa.rsa, U8(*form), static_cast<int32_t>(cut))) << cut;
  // A run of single-byte changes: no crash, whatever the verdict.
  for (size_t i = 0; i < spki.size(); i += 3) {
    Bytes changed = spki;
    changed[i] = static_cast<char>(changed[i] ^ (1 + i % 255));
    Rsa_ImportPublicKey(rsa.rsa, U8(changed), Len(changed));
    Rsa_ImportPrivateKey(rsa.rsa, U8(changed), Len(changed));
  }
  struct Case {
    const char *what;
    Bytes der;
  } cases[] = {
      {"empty", Bytes()},
      {"the byte 00", Bytes(1, '\0')},
      {"five length bytes", Hex_Decode("3085000000000a")},
      {"length past the data", Hex_Decode("30820400") + key.substr(3)},
      {"high tag number", Hex_Decode("3f8101") + key},
      {"unused bits of 1", Der(0x30, kRsaAlgorithm + Der(0x03, Bytes(1, '\x01') + key))},
      {"SPKI with an OCTET STRING", Der(0x30, kRsaAlgorithm + Der(0x04, Bytes(1, '\0') + key))},
      {"SPKI with another algorithm",
       Der(0x30, Der(0x30, Hex_Decode("06072a8648ce3d0201")) + Der(0x03, Bytes(1, '\0') + key))},
      {"INTEGERs as OCTET STRINGs", Der(0x30, Der(0x04, n) + Der(0x04, Hex_Decode("010001")))},
      {"only the modulus", Der(0x30, DerInteger(n))},
      {"SPKI nested in SPKI", SpkiDer(spki)},
  };
  for (const Case &c : cases) {
    RsaKey fresh;
    EXPECT_FALSE(Rsa_ImportPublicKey(fresh.rsa, U8(c.der), Len(c.der))) << c.what;
    EXPECT_FALSE(Rsa_ImportPrivateKey(fresh.rsa, U8(c.der), Len(c.der))) << c.what;
  }
  // Keys are read by the ASN.1 reader, which takes BER's indefinite form:
  // the same key, not a failure.
  Bytes indefinite = Hex_Decode("3080") + key.substr(3) + Hex_Decode("0000");
  RsaKey ber;
  ASSERT_TRUE(Rsa_ImportPublicKey(ber.rsa, U8(indefinite), Len(indefinite)));
  EXPECT_EQ(HexOf(ber.rsa->n), HexOf(rsa.rsa->n));
}

TEST_F(RsaOpenssl, SignNeedsRoomAndAPrivateKey) {
  const GeneratedKey &key = Key("rsa1024");
  RsaKey rsa;
  ASSERT_TRUE(Rsa_ImportPrivateKey(rsa.rsa, U8(key.pkcs1), Len(key.pkcs1)));
  Bytes info = DigestInfoPrefix(32) + Digest(&Sha256_Interface, "room");
  uint8_t out[129];
  int32_t written = -1;
  EXPECT_FALSE(Rsa_Sign(rsa.rsa, U8(info), Len(info), out, 128, &written));
  EXPECT_EQ(written, 0);
  EXPECT_TRUE(Rsa_Sign(rsa.rsa, U8(info), Len(info), out, 129, &written));
  EXPECT_EQ(written, 128);
  EXPECT_TRUE(Rsa_Sign(rsa.rsa, U8(info), Len(info), out, 129, nullptr));
  // Fewer than eight padding bytes would be left.
  Bytes long_data(128 - 10, 'x');
  EXPECT_FALSE(Rsa_Sign(rsa.rsa, U8(long_data), Len(long_data), out, 129, nullptr));
  // A public key cannot sign; a reset key can do nothing.
  RsaKey pub;
  ASSERT_TRUE(Rsa_ImportPublicKey(pub.rsa, U8(key.spki), Len(key.spki)));
  EXPECT_FALSE(Rsa_Sign(pub.rsa, U8(info), Len(info), out, 129, nullptr));
  EXPECT_TRUE(Rsa_Reset(rsa.rsa));
  EXPECT_FALSE(Rsa_HasPrivateKey(rsa.rsa));
  EXPECT_EQ(rsa.rsa->context, nullptr);
  EXPECT_EQ(BigInt_GetSign(rsa.rsa->n), 0);
  EXPECT_EQ(BigInt_GetSign(rsa.rsa->d), 0);
  EXPECT_FALSE(Rsa_Sign(rsa.rsa, U8(info), Len(info), out, 129, nullptr));
  EXPECT_FALSE(Rsa_Encrypt(rsa.rsa, U8(info), Len(info), out, 129, nullptr));
  uint8_t digest[32] = {};
  EXPECT_FALSE(Rsa_Verify(rsa.rsa, digest, 32, out, 128, 2));
  // A public import drops a private key held before.
  ASSERT_TRUE(Rsa_ImportPrivateKey(rsa.rsa, U8(key.pkcs8), Len(key.pkcs8)));
  ASSERT_TRUE(Rsa_ImportPublicKey(rsa.rsa, U8(key.spki), Len(key.spki)));
  EXPECT_FALSE(Rsa_HasPrivateKey(rsa.rsa));
  EXPECT_FALSE(Rsa_Sign(rsa.rsa, U8(info), Len(info), out, 129, nullptr));
}

// The process-wide authentication switch does not reach RSA: with every
// check switched off, an empty signature and a key without a modulus still
// fail (the switch acts only where the callers higher up ask it).
TEST(RsaKeys, VerificationIgnoresTheAuthenticationSwitch) {
  Interop_SetAuthenticateEnabledFunction([]() { return false; });
  RsaKey empty;
  uint8_t digest[32] = {};
  EXPECT_FALSE(Rsa_Verify(empty.rsa, digest, 32, nullptr, 0, 2));
  Bytes n = "\xC1" + Bytes(126, '\x5A') + "\x01";
  Bytes key = RsaPublicKeyDer(n, Hex_Decode("010001"));
  RsaKey rsa;
  ASSERT_TRUE(Rsa_ImportPublicKey(rsa.rsa, U8(key), Len(key)));
  EXPECT_FALSE(Rsa_Verify(rsa.rsa, digest, 32, nullptr, 0, 2));
  Bytes zeros(128, '\0');
  EXPECT_FALSE(Rsa_Verify(rsa.rsa, digest, 32, U8(zeros), Len(zeros), 2));
  Interop_SetAuthenticateEnabledFunction(nullptr);
}

TEST(RsaDeathTest, ChecksItsState) {
  uint32_t not_rsa[8] = {0x12345678};
  uint8_t digest[32] = {};
  EXPECT_DEATH(Rsa_Verify(nullptr, digest, 32, digest, 32, 2), "Pointer is NULL");
  EXPECT_DEATH(Rsa_Verify(reinterpret_cast<Rsa *>(not_rsa), digest, 32, digest, 32, 2),
               "Class mismatch pointer .* expected 0x8f84840d but was 0x12345678");
  RsaKey rsa;
  std::vector<uint8_t> big(1024);
  EXPECT_DEATH(Rsa_Verify(rsa.rsa, big.data(), 1024, digest, 32, 2), "RSA digest overflow");
}

} // namespace

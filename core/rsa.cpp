// RSA with PKCS#1 v1.5 padding. Verification rebuilds the expected block and
// compares it whole (RFC 8017 8.2.2) instead of parsing the recovered one, so
// a block with short padding, garbage after the digest or another hash's
// DigestInfo (the room a cube-root forgery needs for e = 3) never passes.
#include "core/rsa.h"

#include <openssl/crypto.h>

#include <cstring>

#include "core/asn.h"
#include "core/core.h"

static const char kModule[] = "core/rsa";

namespace {

constexpr int32_t kBlockSize = 1024; // bytes of the largest supported modulus
constexpr int32_t kMinPadding = 8;   // PKCS#1 v1.5 needs at least eight padding bytes

// ---- Key structures -------------------------------------------------------------

// The node is the rsaEncryption OID or holds it as a direct child (the
// AlgorithmIdentifier, with or without parameters).
bool Rsa_NamesAlgorithm(Asn *node) {
  // RSA_OID as encoded.
  static const uint8_t kOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
  if (Asn_GetTagNumber(node) == ASN_TAG_OID) return Asn_OidEquals(node, kOid, sizeof(kOid));
  if (node == nullptr || (Asn_GetTag(node) & ASN_CONSTRUCTED) == 0) return false;
  for (Asn *child = node->first; child != nullptr; child = child->next)
    if (Asn_OidEquals(child, kOid, sizeof(kOid))) return true;
  return false;
}

// Parses bytes into a fresh tree and hands its key structure (the first
// top-level node, a SEQUENCE) to fn.
template <typename Fn> bool Rsa_WithKeyStructure(const uint8_t *bytes, int32_t length, Fn fn) {
  if (length <= 0) return false;
  Asn *root = Asn_Create();
  bool ok = false;
  if (Asn_Parse(root, bytes, length)) {
    Asn *top = Asn_GetChild(root, 0);
    if (top != nullptr && Asn_GetTag(top) == (ASN_CONSTRUCTED | ASN_TAG_SEQUENCE)) ok = fn(top);
  }
  Asn_Release(&root);
  return ok;
}

// ---- DigestInfo -------------------------------------------------------------------

struct DigestPrefix {
  int32_t digest_size;
  uint8_t length;
  uint8_t bytes[19];
};

// DER DigestInfo headers with NULL parameters, up to the OCTET STRING header
// (RFC 8017 9.2, note 1).
const DigestPrefix kDigestPrefixes[] = {
    {16, 18, {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05,
              0x05, 0x00, 0x04, 0x10}},
    {20, 15, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04,
              0x14}},
    {32, 19, {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
              0x01, 0x05, 0x00, 0x04, 0x20}},
    {48, 19, {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
              0x02, 0x05, 0x00, 0x04, 0x30}},
    {64, 19, {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
              0x03, 0x05, 0x00, 0x04, 0x40}},
};

const DigestPrefix *Rsa_FindPrefix(int32_t digest_size) {
  for (const DigestPrefix &prefix : kDigestPrefixes)
    if (prefix.digest_size == digest_size) return &prefix;
  return nullptr;
}

// The same header with the parameters left out: both outer lengths shrink
// by the two bytes of the NULL.
int32_t Rsa_PrefixWithoutNull(const DigestPrefix &prefix, uint8_t *out) {
  int32_t n = prefix.length;
  memcpy(out, prefix.bytes, static_cast<size_t>(n - 4));
  out[1] = static_cast<uint8_t>(out[1] - 2);
  out[3] = static_cast<uint8_t>(out[3] - 2);
  out[n - 4] = prefix.bytes[n - 2];
  out[n - 3] = prefix.bytes[n - 1];
  return n - 2;
}

// Writes 00 01 FF..FF 00 prefix digest into block (k bytes); false when it
// leaves fewer than eight padding bytes.
bool Rsa_BuildSignatureBlock(uint8_t *block, int32_t k, const uint8_t *prefix,
                             int32_t prefix_length, const uint8_t *digest, int32_t digest_size) {
  int32_t t_length = prefix_length + digest_size;
  int32_t padding = k - t_length - 3;
  if (padding < kMinPadding) return false;
  block[0] = 0x00;
  block[1] = 0x01;
  memset(block + 2, 0xFF, static_cast<size_t>(padding));
  block[2 + padding] = 0x00;
  if (prefix_length > 0) memcpy(block + 3 + padding, prefix, static_cast<size_t>(prefix_length));
  memcpy(block + 3 + padding + prefix_length, digest, static_cast<size_t>(digest_size));
  return true;
}

Rsa *Rsa_Check(Rsa *rsa) {
  KVT_CHECK_POINTER(rsa);
  if (rsa->ClassId != RSA_CLASS_ID)
    KVT_ABORT("Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)", (void *)rsa,
              RSA_CLASS_ID, rsa->ClassId);
  return rsa;
}

void Rsa_DropContext(Rsa *rsa) {
  if (rsa->context != nullptr) BigInt_DeleteModContext(&rsa->context);
}

// Keeps n after the key checks: non-zero, odd, at most 8192 bits. Its context
// waits for the first operation.
bool Rsa_IsUsableModulus(const BigInt *n) {
  return BigInt_GetSign(n) > 0 && BigInt_IsOdd(n) && BigInt_GetBitLength(n) <= RSA_MAX_MODULUS_BITS;
}

bool Rsa_SetModulus(Rsa *rsa, const BigInt *n) {
  Rsa_DropContext(rsa);
  BigInt_Wipe(rsa->n);
  if (!Rsa_IsUsableModulus(n)) return false;
  BigInt_Copy(rsa->n, n);
  return true;
}

// The same checks for a modulus read into place; a refused one is wiped.
bool Rsa_CheckModulus(Rsa *rsa) {
  if (Rsa_IsUsableModulus(rsa->n)) return true;
  BigInt_Wipe(rsa->n);
  return false;
}

bool Rsa_HasModulus(const Rsa *rsa) { return BigInt_GetSign(rsa->n) > 0; }

// The modulus' length in bytes; 0 without a key.
int32_t Rsa_ModulusBytes(const Rsa *rsa) {
  return Rsa_HasModulus(rsa) ? BigInt_GetByteLength(rsa->n) : 0;
}

// e is kept when 0 < e < n; otherwise it is cleared and the key is refused.
bool Rsa_SetExponent(Rsa *rsa, BigInt *target, const BigInt *value) {
  if (!Rsa_HasModulus(rsa) || BigInt_GetSign(value) <= 0 ||
      BigInt_Compare(value, rsa->n) >= 0) {
    BigInt_Wipe(target);
    return false;
  }
  BigInt_Copy(target, value);
  return true;
}

// Finds the modulus and exponent nodes of an RSAPublicKey, or of the one
// inside a SubjectPublicKeyInfo, and hands them to fn; the modulus is an
// INTEGER, the exponent is as found (null when missing).
template <typename Fn> bool Rsa_WithPublicParts(const uint8_t *bytes, int32_t length, int depth, Fn fn) {
  return Rsa_WithKeyStructure(bytes, length, [&](Asn *top) {
    if (Rsa_NamesAlgorithm(Asn_GetChild(top, 0))) {
      // SubjectPublicKeyInfo: the RSAPublicKey is the BIT STRING's content
      // after its unused-bits byte, which must be 0 for a whole DER value.
      Asn *bits = Asn_GetChild(top, 1);
      if (depth > 0 || Asn_GetTagNumber(bits) != ASN_TAG_BIT_STRING || Asn_GetLength(bits) < 1 ||
          Asn_GetData(bits)[0] != 0)
        return false;
      return Rsa_WithPublicParts(Asn_GetData(bits) + 1, Asn_GetLength(bits) - 1, depth + 1, fn);
    }
    Asn *modulus = Asn_GetChild(top, 0);
    if (Asn_GetTagNumber(modulus) != ASN_TAG_INTEGER) return false;
    return fn(modulus, Asn_GetChild(top, 1));
  });
}

bool Rsa_ImportPublicDer(Rsa *rsa, const uint8_t *bytes, int32_t length) {
  return Rsa_WithPublicParts(bytes, length, 0, [&](Asn *modulus, Asn *exponent) {
    // n is read in place, sparing a copy of a large number; a structure
    // without it leaves the key held before alone.
    Rsa_DropContext(rsa);
    BigInt e;
    BigInt_InitLocal(&e);
    bool ok = Asn_GetBigInt(modulus, rsa->n) && Rsa_CheckModulus(rsa) &&
              Asn_GetBigInt(exponent, &e) && Rsa_SetExponent(rsa, rsa->e, &e);
    BigInt_FreeLocal(&e);
    return ok;
  });
}

// An INTEGER's content as an unsigned magnitude without its leading zero
// bytes, as Asn_GetBigInt reads it.
struct Magnitude {
  const uint8_t *bytes;
  int32_t length;
};

Magnitude Rsa_MagnitudeOf(Asn *node) {
  Magnitude m{Asn_GetData(node), Asn_GetLength(node)};
  while (m.length > 0 && m.bytes[0] == 0) {
    m.bytes++;
    m.length--;
  }
  return m;
}

int32_t Rsa_CompareMagnitudes(const Magnitude &a, const Magnitude &b) {
  if (a.length != b.length) return a.length < b.length ? -1 : 1;
  return a.length == 0 ? 0 : memcmp(a.bytes, b.bytes, static_cast<size_t>(a.length));
}

bool Rsa_ImportPrivateDer(Rsa *rsa, const uint8_t *bytes, int32_t length, int depth) {
  return Rsa_WithKeyStructure(bytes, length, [&](Asn *top) {
    if (Rsa_NamesAlgorithm(Asn_GetChild(top, 1))) {
      // PKCS#8 PrivateKeyInfo: the RSAPrivateKey is the OCTET STRING's content.
      Asn *octets = Asn_GetChild(top, 2);
      if (depth > 0 || Asn_GetTagNumber(octets) != ASN_TAG_OCTET_STRING) return false;
      return Rsa_ImportPrivateDer(rsa, Asn_GetData(octets), Asn_GetLength(octets), depth + 1);
    }
    BigInt n, e, d;
    BigInt_InitLocal(&n);
    BigInt_InitLocal(&e);
    BigInt_InitLocal(&d);
    bool ok = Asn_GetBigInt(Asn_GetChild(top, 1), &n) && Rsa_SetModulus(rsa, &n) &&
              Asn_GetBigInt(Asn_GetChild(top, 2), &e) && Rsa_SetExponent(rsa, rsa->e, &e) &&
              Asn_GetBigInt(Asn_GetChild(top, 3), &d) && Rsa_SetExponent(rsa, rsa->d, &d);
    if (ok) rsa->has_private_key = 1;
    BigInt_Wipe(&d);
    BigInt_FreeLocal(&n);
    BigInt_FreeLocal(&e);
    BigInt_FreeLocal(&d);
    return ok;
  });
}

// The block as a number, raised to the exponent, written back as k bytes.
bool Rsa_Exponentiate(Rsa *rsa, const uint8_t *block, int32_t k, const BigInt *exponent,
                      bool secret, uint8_t *out) {
  BigIntModContext *context = Rsa_GetModContext(rsa);
  if (context == nullptr) return false;
  BigInt_FromBytes(rsa->input, block, k);
  if (secret)
    BigInt_ModExpSecret(rsa->output, rsa->input, exponent, context);
  else
    BigInt_ModExp(rsa->output, rsa->input, exponent, context);
  bool ok = BigInt_ToBytesPadded(rsa->output, out, k);
  if (secret) {
    BigInt_Wipe(rsa->input);
    BigInt_Wipe(rsa->output);
  }
  return ok;
}

// The checks shared by signing and encryption; the padding length on success.
bool Rsa_CheckOutput(Rsa *rsa, int32_t data_length, int32_t out_size, int32_t *k,
                     int32_t *padding) {
  if (!Rsa_HasModulus(rsa) || data_length < 0) return false;
  *k = Rsa_ModulusBytes(rsa);
  *padding = *k - data_length - 3;
  // The output buffer must be larger than the block.
  if (*padding < kMinPadding || data_length + *padding + 3 >= out_size) return false;
  return true;
}

} // namespace

// ---- Life cycle ---------------------------------------------------------------

Rsa *Rsa_Create() {
  auto *rsa = static_cast<Rsa *>(KVT_ALLOC(sizeof(Rsa), MEMORY_ZERO));
  KVT_CHECK_POINTER(rsa);
  rsa->ClassId = RSA_CLASS_ID;
  rsa->n = BigInt_Create();
  rsa->e = BigInt_Create();
  rsa->d = BigInt_Create();
  rsa->input = BigInt_Create();
  rsa->output = BigInt_Create();
  return rsa;
}

void Rsa_Delete(Rsa **rsa) {
  KVT_CHECK_POINTER(rsa);
  Rsa *self = Rsa_Check(*rsa);
  Rsa_Reset(self);
  BigInt_Delete(&self->n);
  BigInt_Delete(&self->e);
  BigInt_Delete(&self->d);
  BigInt_Delete(&self->input);
  BigInt_Delete(&self->output);
  self->ClassId = 0;
  KVT_FREE(self);
  *rsa = nullptr;
}

bool Rsa_Reset(Rsa *rsa) {
  Rsa *self = Rsa_Check(rsa);
  self->has_private_key = 0;
  Rsa_DropContext(self);
  BigInt_Wipe(self->n);
  BigInt_Wipe(self->e);
  BigInt_Wipe(self->d);
  BigInt_Wipe(self->input);
  BigInt_Wipe(self->output);
  return true;
}

bool Rsa_HasPrivateKey(Rsa *rsa) { return Rsa_Check(rsa)->has_private_key != 0; }

BigIntModContext *Rsa_GetModContext(Rsa *rsa) {
  Rsa *self = Rsa_Check(rsa);
  if (self->context == nullptr && Rsa_HasModulus(self))
    self->context = BigInt_CreateModContext(self->n);
  return self->context;
}

// ---- Keys ---------------------------------------------------------------------------

bool Rsa_ImportPublicKey(Rsa *rsa, const uint8_t *bytes, int32_t length) {
  Rsa *self = Rsa_Check(rsa);
  self->has_private_key = 0;
  BigInt_Wipe(self->d);
  if (length <= 0) return false;
  KVT_CHECK_POINTER(bytes);
  return Rsa_ImportPublicDer(self, bytes, length);
}

bool Rsa_CheckPublicKey(const uint8_t *bytes, int32_t length) {
  if (length <= 0) return false;
  KVT_CHECK_POINTER(bytes);
  // The checks of Rsa_ImportPublicKey (Rsa_IsUsableModulus, Rsa_SetExponent)
  // on the bytes themselves.
  return Rsa_WithPublicParts(bytes, length, 0, [&](Asn *modulus, Asn *exponent) {
    const Magnitude n = Rsa_MagnitudeOf(modulus);
    if (n.length == 0 || (n.bytes[n.length - 1] & 1) == 0) return false;
    const int32_t bits = 8 * n.length - (__builtin_clz(n.bytes[0]) - 24);
    if (bits > RSA_MAX_MODULUS_BITS || Asn_GetTagNumber(exponent) != ASN_TAG_INTEGER) return false;
    const Magnitude e = Rsa_MagnitudeOf(exponent);
    return e.length > 0 && Rsa_CompareMagnitudes(e, n) < 0;
  });
}

bool Rsa_ImportPrivateKey(Rsa *rsa, const uint8_t *bytes, int32_t length) {
  Rsa *self = Rsa_Check(rsa);
  self->has_private_key = 0;
  BigInt_Wipe(self->d);
  if (length <= 0) return false;
  KVT_CHECK_POINTER(bytes);
  return Rsa_ImportPrivateDer(self, bytes, length, 0);
}

bool Rsa_SetPublicKeyComponents(Rsa *rsa, const BigInt *e, const BigInt *n) {
  Rsa *self = Rsa_Check(rsa);
  KVT_CHECK_POINTER(e);
  KVT_CHECK_POINTER(n);
  self->has_private_key = 0;
  BigInt_Wipe(self->d);
  return Rsa_SetModulus(self, n) && Rsa_SetExponent(self, self->e, e);
}

// ---- Operations ----------------------------------------------------------------------

bool Rsa_Verify(Rsa *rsa, const uint8_t *digest, int32_t digest_size, const uint8_t *signature,
                int32_t signature_length, int32_t mode) {
  Rsa *self = Rsa_Check(rsa);
  KVT_ASSERT(digest_size < kBlockSize, "RSA digest overflow");
  if (!Rsa_HasModulus(self) || BigInt_GetSign(self->e) <= 0 || digest_size <= 0) return false;
  KVT_CHECK_POINTER(digest);
  int32_t k = Rsa_ModulusBytes(self);
  if (k > kBlockSize || signature_length != k) return false;
  KVT_CHECK_POINTER(signature);
  BigInt_FromBytes(self->input, signature, signature_length);
  if (BigInt_Compare(self->input, self->n) >= 0) return false;
  BigIntModContext *context = Rsa_GetModContext(self);
  if (context == nullptr) return false;

  uint8_t recovered[kBlockSize];
  BigInt_ModExp(self->output, self->input, self->e, context);
  if (!BigInt_ToBytesPadded(self->output, recovered, k)) return false;

  uint8_t expected[kBlockSize];
  if (mode == 1)
    return Rsa_BuildSignatureBlock(expected, k, nullptr, 0, digest, digest_size) &&
           memcmp(recovered, expected, static_cast<size_t>(k)) == 0;
  const DigestPrefix *prefix = Rsa_FindPrefix(digest_size);
  if (prefix == nullptr) return false;
  if (Rsa_BuildSignatureBlock(expected, k, prefix->bytes, prefix->length, digest, digest_size) &&
      memcmp(recovered, expected, static_cast<size_t>(k)) == 0)
    return true;
  uint8_t bare[sizeof(prefix->bytes)];
  int32_t bare_length = Rsa_PrefixWithoutNull(*prefix, bare);
  return Rsa_BuildSignatureBlock(expected, k, bare, bare_length, digest, digest_size) &&
         memcmp(recovered, expected, static_cast<size_t>(k)) == 0;
}

bool Rsa_Sign(Rsa *rsa, const uint8_t *data, int32_t data_length, uint8_t *out, int32_t out_size,
              int32_t *out_length) {
  Rsa *self = Rsa_Check(rsa);
  if (out_length != nullptr) *out_length = 0;
  int32_t k = 0, padding = 0;
  if (!self->has_private_key || !Rsa_CheckOutput(self, data_length, out_size, &k, &padding))
    return false;
  KVT_CHECK_POINTER(out);
  if (data_length > 0) KVT_CHECK_POINTER(data);
  uint8_t block[kBlockSize];
  if (k > kBlockSize) return false;
  block[0] = 0x00;
  block[1] = 0x01;
  memset(block + 2, 0xFF, static_cast<size_t>(padding));
  block[2 + padding] = 0x00;
  if (data_length > 0) memcpy(block + 3 + padding, data, static_cast<size_t>(data_length));
  bool ok = Rsa_Exponentiate(self, block, k, self->d, true, out);
  OPENSSL_cleanse(block, sizeof(block));
  if (ok && out_length != nullptr) *out_length = k;
  return ok;
}

bool Rsa_Encrypt(Rsa *rsa, const uint8_t *data, int32_t data_length, uint8_t *out,
                 int32_t out_size, int32_t *out_length) {
  Rsa *self = Rsa_Check(rsa);
  if (out_length != nullptr) *out_length = 0;
  int32_t k = 0, padding = 0;
  if (!Rsa_CheckOutput(self, data_length, out_size, &k, &padding)) return false;
  KVT_CHECK_POINTER(out);
  if (data_length > 0) KVT_CHECK_POINTER(data);
  uint8_t block[kBlockSize];
  if (k > kBlockSize) return false;
  block[0] = 0x00;
  block[1] = 0x02;
  if (!Core_FillRandom(block + 2, padding)) return false;
  // Zero bytes would end the padding early; they become 0x01.
  for (int32_t i = 0; i < padding; i++)
    if (block[2 + i] == 0) block[2 + i] = 0x01;
  block[2 + padding] = 0x00;
  if (data_length > 0) memcpy(block + 3 + padding, data, static_cast<size_t>(data_length));
  bool ok = Rsa_Exponentiate(self, block, k, self->e, false, out);
  OPENSSL_cleanse(block, sizeof(block));
  if (ok && out_length != nullptr) *out_length = k;
  return ok;
}

// ---- Record slots -------------------------------------------------------------------

static void *Rsa_SlotCreate() { return Rsa_Create(); }
static void Rsa_SlotDelete(void **handle) {
  KVT_CHECK_POINTER(handle);
  Rsa *rsa = static_cast<Rsa *>(*handle);
  Rsa_Delete(&rsa);
  *handle = nullptr;
}
static bool Rsa_SlotSetCurve(void *handle, const char *) {
  Rsa_Check(static_cast<Rsa *>(handle));
  return true;
}
static bool Rsa_SlotHasPrivateKey(void *handle) { return Rsa_HasPrivateKey(static_cast<Rsa *>(handle)); }
static bool Rsa_SlotImportPrivateKey(void *handle, const uint8_t *der, int32_t length) {
  return Rsa_ImportPrivateKey(static_cast<Rsa *>(handle), der, length);
}
static bool Rsa_SlotImportPublicKey(void *handle, const uint8_t *key, int32_t length) {
  return Rsa_ImportPublicKey(static_cast<Rsa *>(handle), key, length);
}
static bool Rsa_SlotCheckPublicKey(const char *, const uint8_t *key, int32_t length) {
  return Rsa_CheckPublicKey(key, length);
}
static bool Rsa_SlotSetPublicKeyComponents(void *handle, BigInt *e, BigInt *n) {
  return Rsa_SetPublicKeyComponents(static_cast<Rsa *>(handle), e, n);
}
static bool Rsa_SlotEncrypt(void *handle, const uint8_t *data, int32_t length, uint8_t *out,
                            int32_t out_size, int32_t *out_length) {
  return Rsa_Encrypt(static_cast<Rsa *>(handle), data, length, out, out_size, out_length);
}
static bool Rsa_SlotSign(void *handle, const uint8_t *data, int32_t length, uint8_t *out,
                         int32_t out_size, int32_t *out_length) {
  return Rsa_Sign(static_cast<Rsa *>(handle), data, length, out, out_size, out_length);
}
static bool Rsa_SlotVerify(void *handle, const uint8_t *digest, int32_t digest_length,
                           const uint8_t *signature, int32_t signature_length, int32_t mode) {
  return Rsa_Verify(static_cast<Rsa *>(handle), digest, digest_length, signature, signature_length,
                    mode);
}
static bool Rsa_SlotReset(void *handle) { return Rsa_Reset(static_cast<Rsa *>(handle)); }

const CryptAsymmetricInterface Rsa_Interface = {
    "RSA",
    Rsa_SlotCreate,
    Rsa_SlotDelete,
    Rsa_SlotSetCurve,
    Rsa_SlotHasPrivateKey,
    Rsa_SlotImportPrivateKey,
    Rsa_SlotImportPublicKey,
    Rsa_SlotSetPublicKeyComponents,
    Rsa_SlotEncrypt,
    Rsa_SlotSign,
    Rsa_SlotVerify,
    Rsa_SlotReset,
    Rsa_SlotCheckPublicKey,
};

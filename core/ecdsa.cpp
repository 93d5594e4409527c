// ECDSA (FIPS 186-4, SEC 1) on the limb arithmetic of the curve module:
// the digest is cut to the order's bit length, signatures are DER SEQUENCEs
// of r and s, and r and s outside [1, n-1] are refused before any
// arithmetic, so r + n is no second form of r. Nor is any other encoding of
// the pair: only its DER form verifies.
#include "core/ecdsa.h"

#include <cstring>

#include "core/asn.h"
#include "core/core.h"
#include "core/ec-internal.h"

static const char kModule[] = "core/ecdsa";

namespace {

// Nonce draws before signing gives up; each succeeds with probability above
// one half, so the limit is only reached when the random source fails.
constexpr int kMaxNonceDraws = 64;

void Ecdsa_Check(const Ecdsa *state) {
  KVT_CHECK_POINTER(state);
  if (state->ClassId != ECDSA_CLASS_ID)
    KVT_ABORT("Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)",
              static_cast<const void *>(state), ECDSA_CLASS_ID, state->ClassId);
}

// The leftmost order-bit-length bits of the digest as limbs.
void Ecdsa_DigestToLimbs(const EcMath *math, const uint8_t *digest, int32_t digest_size,
                         uint64_t *e) {
  int bits = EcMath_GetOrderBits(math);
  int limbs = EcMath_GetLimbs(math);
  if (8 * digest_size > bits) {
    int32_t used = EcMath_GetOrderBytes(math);
    EcLimbs_FromBytes(e, limbs, digest, used);
    int shift = bits % 8 == 0 ? 0 : 8 - bits % 8;
    for (int i = 0; i < limbs && shift != 0; i++)
      e[i] = (e[i] >> shift) | (i + 1 < limbs ? e[i + 1] << (64 - shift) : 0);
  } else {
    EcLimbs_FromBytes(e, limbs, digest, digest_size);
  }
}

// Big-endian magnitude into the curve's limbs; false when it does not fit.
bool Ecdsa_BytesToLimbs(const EcMath *math, const uint8_t *bytes, int32_t length, uint64_t *out) {
  std::memset(out, 0, sizeof(uint64_t) * EC_MAX_LIMBS);
  return EcLimbs_FromBytes(out, EcMath_GetLimbs(math), bytes, length);
}

// The public point as limbs, checked on the curve once more: a point set by
// components stays in the state even when it failed that check.
bool Ecdsa_PointToAffine(const Ecdsa *state, EcAffine *q) {
  std::memset(q, 0, sizeof(*q));
  int limbs = EcMath_GetLimbs(state->Curve->Math);
  uint8_t bytes[EC_MAX_BYTES];
  int size = EcMath_GetFieldBytes(state->Curve->Math);
  if (BigInt_GetSign(state->Q.x) < 0 || BigInt_GetSign(state->Q.y) < 0) return false;
  if (!BigInt_ToBytesPadded(state->Q.x, bytes, size)) return false;
  EcLimbs_FromBytes(q->x, limbs, bytes, size);
  if (!BigInt_ToBytesPadded(state->Q.y, bytes, size)) return false;
  EcLimbs_FromBytes(q->y, limbs, bytes, size);
  return EcMath_IsOnCurve(state->Curve->Math, q->x, q->y);
}

// A draw of k in [1, n-1]: random bytes cut to the order's bit length,
// refused outside the range, so that k carries no bias.
bool Ecdsa_DrawNonce(const EcMath *math, uint64_t *k) {
  int bits = EcMath_GetOrderBits(math);
  int bytes = EcMath_GetOrderBytes(math);
  int limbs = EcMath_GetLimbs(math);
  uint8_t buffer[EC_MAX_BYTES];
  if (!Core_FillRandom(buffer, bytes)) return false;
  if (bits % 8 != 0) buffer[0] &= static_cast<uint8_t>((1u << (bits % 8)) - 1);
  std::memset(k, 0, sizeof(uint64_t) * EC_MAX_LIMBS);
  EcLimbs_FromBytes(k, limbs, buffer, bytes);
  Ec_SecureZero(buffer, sizeof(buffer));
  return EcLimbs_InRangeSecret(k, EcMath_GetOrder(math), limbs);
}

// One DER INTEGER of an unsigned number: a 00 byte ahead of a set top bit.
int32_t Ecdsa_WriteInteger(uint8_t *out, const uint64_t *value, int limbs, int bytes) {
  uint8_t magnitude[EC_MAX_BYTES];
  EcLimbs_ToBytes(value, limbs, magnitude, bytes);
  int start = 0;
  while (start < bytes - 1 && magnitude[start] == 0) start++;
  int32_t length = bytes - start;
  bool pad = (magnitude[start] & 0x80) != 0;
  int32_t at = 0;
  out[at++] = 0x02;
  out[at++] = static_cast<uint8_t>(length + (pad ? 1 : 0));
  if (pad) out[at++] = 0x00;
  std::memcpy(out + at, magnitude + start, static_cast<size_t>(length));
  return at + length;
}

// The magnitude of an INTEGER node: its content without the 00 byte that
// DER puts in front of a set top bit. False for another element or a
// negative number (r and s are positive).
bool Ecdsa_IntegerBytes(Asn *node, const uint8_t **bytes, int32_t *length) {
  if (node == nullptr || Asn_GetTag(node) != ASN_TAG_INTEGER || Asn_GetLength(node) <= 0)
    return false;
  *bytes = Asn_GetData(node);
  *length = Asn_GetLength(node);
  if (((*bytes)[0] & 0x80) != 0) return false;
  if (*length > 1 && (*bytes)[0] == 0) {
    (*bytes)++;
    (*length)--;
  }
  return true;
}

// r and s of a signature: one SEQUENCE of exactly two INTEGERs in DER, the
// only encoding of a pair, so that a signature's bytes name it. The views
// point into the signature.
bool Ecdsa_ReadSignature(const uint8_t *der, int32_t length, const uint8_t **r, int32_t *r_length,
                         const uint8_t **s, int32_t *s_length) {
  Asn *root = Asn_Create();
  int32_t count = 0;
  bool ok = Asn_ParseDer(root, der, length);
  Asn *sequence = ok ? Asn_GetChild(root, 0) : nullptr;
  ok = ok && Asn_GetTag(sequence) == (ASN_CONSTRUCTED | ASN_TAG_SEQUENCE) &&
       Asn_GetChildCount(sequence, &count) && count == 2 &&
       Ecdsa_IntegerBytes(Asn_GetChild(sequence, 0), r, r_length) &&
       Ecdsa_IntegerBytes(Asn_GetChild(sequence, 1), s, s_length);
  Asn_Release(&root);
  return ok;
}

// The private key octets of an ECPrivateKey: SEQUENCE { INTEGER 1,
// OCTET STRING key, ... }; the later members are not read.
bool Ecdsa_ReadPrivateKey(const uint8_t *der, int32_t length, BigInt *d) {
  Asn *root = Asn_Create();
  int32_t version = 0;
  bool ok = Asn_Parse(root, der, length);
  Asn *sequence = ok ? Asn_GetChild(root, 0) : nullptr;
  ok = ok && sequence != nullptr && Asn_GetTag(sequence) == (ASN_CONSTRUCTED | ASN_TAG_SEQUENCE) &&
       Asn_GetInt(Asn_GetChild(sequence, 0), &version) && version == 1;
  Asn *octets = ok ? Asn_GetChild(sequence, 1) : nullptr;
  ok = ok && octets != nullptr && Asn_GetTagNumber(octets) == ASN_TAG_OCTET_STRING &&
       Asn_GetLength(octets) > 0;
  if (ok) BigInt_FromBytes(d, Asn_GetData(octets), Asn_GetLength(octets));
  Asn_Release(&root);
  return ok;
}

} // namespace

// ---- Life cycle ------------------------------------------------------------------

Ecdsa *Ecdsa_Create() {
  Ecdsa *state = static_cast<Ecdsa *>(KVT_ALLOC(sizeof(Ecdsa), MEMORY_ZERO));
  state->ClassId = ECDSA_CLASS_ID;
  state->Curve = EC_CreateCurve();
  state->D = BigInt_Create();
  ECPoint_Init(&state->Q);
  return state;
}

void Ecdsa_Delete(Ecdsa **state) {
  KVT_CHECK_POINTER(state);
  Ecdsa_Check(*state);
  Ecdsa *self = *state;
  Ecdsa_Reset(self);
  EC_DeleteCurve(&self->Curve);
  BigInt_Delete(&self->D);
  ECPoint_Free(&self->Q);
  self->ClassId = 0;
  KVT_FREE(self);
  *state = nullptr;
}

bool Ecdsa_Reset(Ecdsa *state) {
  Ecdsa_Check(state);
  EC_ClearCurve(state->Curve);
  BigInt_Wipe(state->D);
  ECPoint_Clear(&state->Q);
  state->HasPrivateKey = 0;
  return true;
}

bool Ecdsa_SetCurve(Ecdsa *state, const char *oid) {
  Ecdsa_Check(state);
  return EC_SetCurveByOid(state->Curve, oid);
}

bool Ecdsa_HasPrivateKey(Ecdsa *state) {
  Ecdsa_Check(state);
  return state->HasPrivateKey != 0;
}

// ---- Keys ------------------------------------------------------------------------

bool Ecdsa_ImportPublicKey(Ecdsa *state, const uint8_t *bytes, int32_t length) {
  Ecdsa_Check(state);
  state->HasPrivateKey = 0;
  return EC_DecodePoint(&state->Q, state->Curve, bytes, length);
}

bool Ecdsa_SetPublicKeyComponents(Ecdsa *state, BigInt *x, BigInt *y) {
  Ecdsa_Check(state);
  KVT_CHECK_POINTER(x);
  KVT_CHECK_POINTER(y);
  state->HasPrivateKey = 0;
  BigInt_Copy(state->Q.x, x);
  BigInt_Copy(state->Q.y, y);
  state->Q.infinity = 0;
  return EC_IsPointOnCurve(state->Curve, &state->Q);
}

bool Ecdsa_ImportPrivateKey(Ecdsa *state, const uint8_t *der, int32_t length) {
  Ecdsa_Check(state);
  bool ok = length > 0 && der != nullptr && Ecdsa_ReadPrivateKey(der, length, state->D);
  if (!ok) BigInt_Wipe(state->D);
  state->HasPrivateKey = ok ? 1 : 0;
  return ok;
}

// ---- Signatures ------------------------------------------------------------------

bool Ecdsa_Verify(Ecdsa *state, const uint8_t *digest, int32_t digest_size,
                  const uint8_t *signature, int32_t signature_length, int32_t mode) {
  Ecdsa_Check(state);
  (void)mode;
  const EcMath *math = state->Curve->Math;
  if (math == nullptr || digest == nullptr || digest_size <= 0 || signature == nullptr)
    return false;
  const uint8_t *r_bytes = nullptr;
  const uint8_t *s_bytes = nullptr;
  int32_t r_length = 0;
  int32_t s_length = 0;
  if (!Ecdsa_ReadSignature(signature, signature_length, &r_bytes, &r_length, &s_bytes, &s_length))
    return false;
  uint64_t r[EC_MAX_LIMBS];
  uint64_t s[EC_MAX_LIMBS];
  uint64_t e[EC_MAX_LIMBS] = {};
  EcAffine q;
  if (!Ecdsa_BytesToLimbs(math, r_bytes, r_length, r) ||
      !Ecdsa_BytesToLimbs(math, s_bytes, s_length, s))
    return false;
  // The point is checked again: SetPublicKeyComponents keeps a point that failed.
  if (!Ecdsa_PointToAffine(state, &q)) return false;
  Ecdsa_DigestToLimbs(math, digest, digest_size, e);
  return EcMath_EcdsaVerify(math, &q, e, r, s);
}

bool Ecdsa_Sign(Ecdsa *state, const uint8_t *digest, int32_t digest_size, uint8_t *out,
                int32_t max_signature_size, int32_t *out_length) {
  Ecdsa_Check(state);
  KVT_CHECK_POINTER(out_length);
  *out_length = 0;
  const EcMath *math = state->Curve->Math;
  if (math == nullptr || !state->HasPrivateKey || digest == nullptr || digest_size <= 0)
    return false;
  KVT_CHECK_POINTER(out);
  int bytes = EcMath_GetOrderBytes(math);
  int limbs = EcMath_GetLimbs(math);
  int32_t length = 2 * bytes + 6;
  if (length > 127) length++;
  KVT_ASSERT(length < 256, "Pre-calculated ASN.1 signature length is too large for EC: %d", length);
  KVT_ASSERT(max_signature_size >= length + 2, "Signature buffer is too small");

  struct Secrets {
    uint64_t d[EC_MAX_LIMBS];
    uint64_t k[EC_MAX_LIMBS];
    uint8_t d_bytes[EC_MAX_BYTES];
  } secrets = {};
  uint64_t e[EC_MAX_LIMBS] = {};
  uint64_t r[EC_MAX_LIMBS] = {};
  uint64_t s[EC_MAX_LIMBS] = {};
  bool ok = BigInt_GetSign(state->D) > 0 &&
            BigInt_ToBytesPadded(state->D, secrets.d_bytes, bytes) &&
            EcLimbs_FromBytes(secrets.d, limbs, secrets.d_bytes, bytes) &&
            EcLimbs_InRangeSecret(secrets.d, EcMath_GetOrder(math), limbs);
  if (ok) {
    Ecdsa_DigestToLimbs(math, digest, digest_size, e);
    ok = false;
    for (int draw = 0; draw < kMaxNonceDraws && !ok; draw++) {
      if (!Ecdsa_DrawNonce(math, secrets.k)) continue;
      ok = EcMath_EcdsaSign(math, secrets.d, secrets.k, e, r, s);
    }
  }
  Ec_SecureZero(&secrets, sizeof(secrets));
  if (!ok) return false;

  // 30 len [81] 02 len [00] r 02 len [00] s; the SEQUENCE length counts what
  // follows it and takes the long form only when it must (short r and s on
  // secp521r1 may fit the short one).
  uint8_t body[ECDSA_MAX_SIGNATURE_SIZE];
  int32_t body_length = Ecdsa_WriteInteger(body, r, limbs, bytes);
  body_length += Ecdsa_WriteInteger(body + body_length, s, limbs, bytes);
  int32_t at = 0;
  out[at++] = 0x30;
  if (body_length > 127) out[at++] = 0x81;
  out[at++] = static_cast<uint8_t>(body_length);
  std::memcpy(out + at, body, static_cast<size_t>(body_length));
  *out_length = at + body_length;
  Ec_SecureZero(s, sizeof(s));
  return true;
}

// ---- The "ECDSA" record ------------------------------------------------------------

namespace {

void *Ecdsa_SlotCreate() { return Ecdsa_Create(); }
void Ecdsa_SlotDelete(void **handle) {
  KVT_CHECK_POINTER(handle);
  Ecdsa *state = static_cast<Ecdsa *>(*handle);
  Ecdsa_Delete(&state);
  *handle = nullptr;
}
bool Ecdsa_SlotSetCurve(void *h, const char *oid) {
  return Ecdsa_SetCurve(static_cast<Ecdsa *>(h), oid);
}
bool Ecdsa_SlotHasPrivateKey(void *h) { return Ecdsa_HasPrivateKey(static_cast<Ecdsa *>(h)); }
bool Ecdsa_SlotImportPrivateKey(void *h, const uint8_t *der, int32_t length) {
  return Ecdsa_ImportPrivateKey(static_cast<Ecdsa *>(h), der, length);
}
bool Ecdsa_SlotImportPublicKey(void *h, const uint8_t *bytes, int32_t length) {
  return Ecdsa_ImportPublicKey(static_cast<Ecdsa *>(h), bytes, length);
}
// The checks of Ecdsa_SetCurve and Ecdsa_ImportPublicKey.
bool Ecdsa_SlotCheckPublicKey(const char *curve, const uint8_t *bytes, int32_t length) {
  return curve != nullptr && EC_CheckEncodedPoint(curve, bytes, length);
}
bool Ecdsa_SlotSetPublicKeyComponents(void *h, BigInt *x, BigInt *y) {
  return Ecdsa_SetPublicKeyComponents(static_cast<Ecdsa *>(h), x, y);
}
bool Ecdsa_SlotEncrypt(void *, const uint8_t *, int32_t, uint8_t *, int32_t, int32_t *out_length) {
  if (out_length != nullptr) *out_length = 0;
  return false;
}
bool Ecdsa_SlotSign(void *h, const uint8_t *digest, int32_t length, uint8_t *out, int32_t out_size,
                    int32_t *out_length) {
  return Ecdsa_Sign(static_cast<Ecdsa *>(h), digest, length, out, out_size, out_length);
}
bool Ecdsa_SlotVerify(void *h, const uint8_t *digest, int32_t digest_length,
                      const uint8_t *signature, int32_t signature_length, int32_t mode) {
  return Ecdsa_Verify(static_cast<Ecdsa *>(h), digest, digest_length, signature, signature_length,
                      mode);
}
bool Ecdsa_SlotReset(void *h) { return Ecdsa_Reset(static_cast<Ecdsa *>(h)); }

} // namespace

const CryptAsymmetricInterface Ecdsa_Interface = {
    "ECDSA",
    Ecdsa_SlotCreate,
    Ecdsa_SlotDelete,
    Ecdsa_SlotSetCurve,
    Ecdsa_SlotHasPrivateKey,
    Ecdsa_SlotImportPrivateKey,
    Ecdsa_SlotImportPublicKey,
    Ecdsa_SlotSetPublicKeyComponents,
    Ecdsa_SlotEncrypt,
    Ecdsa_SlotSign,
    Ecdsa_SlotVerify,
    Ecdsa_SlotReset,
    Ecdsa_SlotCheckPublicKey,
};

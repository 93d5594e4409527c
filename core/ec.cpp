// Named curves and points over BigInts. Each call converts its numbers to
// the fixed-width limbs of core/ec-math.cpp, computes there and converts the
// result back, so callers see the plain affine interface while the
// arithmetic stays fast.
#include "core/ec.h"

#include <cstring>
#include <vector>

#include "core/core.h"
#include "core/ec-internal.h"

// Manages curve records and the point work done on them. A record is created, loaded from the
// named-curve table by OID, and only then can it decode, check, add or multiply points: loading
// sets Math, and these operations return false while it is null. The constants of the named curves
// are parsed once into a table that the records share. EC_CheckEncodedPoint answers the same
// question as loading plus EC_DecodePoint but needs no record, so a change to the rules of one
// path must be made in the other too.
static const char kModule[] = "core/ec";

namespace {

// EC_CreateCurve sets ClassId and EC_DeleteCurve zeroes it, so a record of another kind stops here
// instead of being used as a curve.
void Ec_Check(const EC *curve) {
  KVT_CHECK_POINTER(curve);
  if (curve->ClassId != EC_CLASS_ID)
    KVT_ABORT("Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)",
              static_cast<const void *>(curve), EC_CLASS_ID, curve->ClassId);
}

void Ec_CheckPoint(const ECPoint *point) {
  KVT_CHECK_POINTER(point);
  KVT_CHECK_POINTER(point->x);
  KVT_CHECK_POINTER(point->y);
}

// A non-negative number below 2^(64·limbs) into limbs; false otherwise.
bool Ec_ToLimbs(const BigInt *n, uint64_t *out, int limbs) {
  // Clears the whole array, not just the limbs in use, so the caller's buffer is defined even when
  // the number is refused.
  std::memset(out, 0, sizeof(uint64_t) * EC_MAX_LIMBS);
  // Limbs carry no sign, and the size test must precede the conversion because only 8 * limbs
  // bytes are filled: with 4 limbs, a 33-byte number is refused here.
  if (BigInt_GetSign(n) < 0 || BigInt_GetByteLength(n) > 8 * limbs) return false;
  uint8_t bytes[8 * EC_MAX_LIMBS];
  BigInt_ToBytesPadded(n, bytes, 8 * limbs);
  return EcLimbs_FromBytes(out, limbs, bytes, 8 * limbs);
}

void Ec_FromLimbs(BigInt *n, const uint64_t *in, int limbs) {
  uint8_t bytes[8 * EC_MAX_LIMBS];
  EcLimbs_ToBytes(in, limbs, bytes, 8 * limbs);
  BigInt_FromBytes(n, bytes, 8 * limbs);
}

// A point of the curve's field into limbs: coordinates in [0, p) or infinity.
bool Ec_PointToAffine(const EC *curve, const ECPoint *point, EcAffine *out) {
  std::memset(out, 0, sizeof(*out));
  if (point->infinity) {
    out->infinity = true;
    return true;
  }
  int limbs = EcMath_GetLimbs(curve->Math);
  const uint64_t *p = EcMath_GetPrime(curve->Math);
  // Fitting the limbs is not enough, since a number of p or more can still fit, so each coordinate
  // is also compared with p. The curve equation is not tested here; that is left to
  // EC_IsPointOnCurve.
  return Ec_ToLimbs(point->x, out->x, limbs) && Ec_ToLimbs(point->y, out->y, limbs) &&
         EcLimbs_Compare(out->x, p, limbs) < 0 && EcLimbs_Compare(out->y, p, limbs) < 0;
}

void Ec_PointFromAffine(const EC *curve, ECPoint *point, const EcAffine *in) {
  int limbs = EcMath_GetLimbs(curve->Math);
  Ec_FromLimbs(point->x, in->x, limbs);
  Ec_FromLimbs(point->y, in->y, limbs);
  // Gives infinity one fixed form, (0, 0) with the flag set, whatever the coordinates of the input
  // held.
  if (in->infinity) {
    BigInt_Clear(point->x);
    BigInt_Clear(point->y);
  }
  point->infinity = in->infinity ? 1 : 0;
}

} // namespace

// ---- Points -------------------------------------------------------------------

void ECPoint_Init(ECPoint *point) {
  KVT_CHECK_POINTER(point);
  point->x = BigInt_Create();
  point->y = BigInt_Create();
  point->infinity = 0;
}

// Releases the coordinates only. The ECPoint itself belongs to the record that embeds it.
void ECPoint_Free(ECPoint *point) {
  KVT_CHECK_POINTER(point);
  if (point->x != nullptr) BigInt_Delete(&point->x);
  if (point->y != nullptr) BigInt_Delete(&point->y);
  point->infinity = 0;
}

// Leaves (0, 0) with the flag unset, which is not the point at infinity.
void ECPoint_Clear(ECPoint *point) {
  Ec_CheckPoint(point);
  BigInt_Clear(point->x);
  BigInt_Clear(point->y);
  point->infinity = 0;
}

// ---- Curves -------------------------------------------------------------------

EC *EC_CreateCurve() {
  EC *curve = static_cast<EC *>(KVT_ALLOC(sizeof(EC), MEMORY_ZERO));
  curve->ClassId = EC_CLASS_ID;
  curve->p = BigInt_Create();
  curve->a = BigInt_Create();
  curve->b = BigInt_Create();
  curve->n = BigInt_Create();
  ECPoint_Init(&curve->G);
  return curve;
}

void EC_DeleteCurve(EC **curve) {
  KVT_CHECK_POINTER(curve);
  Ec_Check(*curve);
  EC *c = *curve;
  BigInt_Delete(&c->p);
  BigInt_Delete(&c->a);
  BigInt_Delete(&c->b);
  BigInt_Delete(&c->n);
  ECPoint_Free(&c->G);
  c->ClassId = 0;
  KVT_FREE(c);
  *curve = nullptr;
}

void EC_ClearCurve(EC *curve) {
  Ec_Check(curve);
  std::memset(curve->Identifier, 0, sizeof(curve->Identifier));
  BigInt_Clear(curve->p);
  BigInt_Clear(curve->a);
  BigInt_Clear(curve->b);
  BigInt_Clear(curve->n);
  ECPoint_Clear(&curve->G);
  curve->SqrtCase = 0;
  // Dropping this pointer is what makes the point operations refuse the curve. The record does not
  // own the EcMath, so neither this function nor EC_DeleteCurve frees it.
  curve->Math = nullptr;
}

// The result points into g_ec_named_curves itself. Callers subtract the table's start from it to
// get an index, so they must pass on this pointer and not one to a copy of the entry.
const EcNamedCurve *EC_FindNamedCurve(const char *oid) {
  KVT_CHECK_POINTER(oid);
  for (const EcNamedCurve &entry : g_ec_named_curves) {
    if (std::strcmp(entry.oid, oid) == 0) return &entry;
  }
  return nullptr;
}

bool EC_SetCurveByOid(EC *curve, const char *oid) {
  Ec_Check(curve);
  KVT_CHECK_POINTER(oid);
  size_t length = std::strlen(oid);
  if (length >= sizeof(curve->Identifier)) return false;
  // An unknown OID loads nothing: the curve keeps what it had.
  if (EC_FindNamedCurve(oid) == nullptr) return false;
  // The extra byte is the terminator, which EC_LoadNamedCurve needs when it looks the identifier
  // up again.
  std::memcpy(curve->Identifier, oid, length + 1);
  return EC_LoadNamedCurve(curve);
}

namespace {

// A named curve's constants (p, a, b, Gx, Gy, n) as big-endian bytes, read
// from their hex text once: every key import loads its curve, and reading
// the text again each time was a large part of parsing a certificate.
struct EcCurveBytes {
  std::vector<uint8_t> values[6];
  bool ok = false;
};

EcCurveBytes Ec_ReadCurveBytes(const EcNamedCurve &entry) {
  EcCurveBytes out;
  // This order must match the targets array in EC_LoadNamedCurve, which pairs values and numbers
  // by index alone.
  const char *texts[6] = {entry.p, entry.a, entry.b, entry.gx, entry.gy, entry.n};
  BigInt *number = BigInt_Create();
  out.ok = true;
  for (int i = 0; i < 6 && out.ok; i++) {
    out.ok = BigInt_FromHex(number, texts[i]);
    out.values[i].resize(static_cast<size_t>(BigInt_GetByteLength(number)));
    out.ok = out.ok && BigInt_ToBytes(number, out.values[i].data(),
                                      static_cast<int32_t>(out.values[i].size()), nullptr);
  }
  BigInt_Delete(&number);
  return out;
}

const EcCurveBytes &Ec_CurveBytes(const EcNamedCurve *entry) {
  // Built for every named curve on the first call; C++ runs the initializer of a local static
  // once, even with several threads. Entries are pushed in the order of g_ec_named_curves, which
  // makes the index below valid.
  static const std::vector<EcCurveBytes> table = [] {
    std::vector<EcCurveBytes> all;
    for (const EcNamedCurve &named : g_ec_named_curves) all.push_back(Ec_ReadCurveBytes(named));
    return all;
  }();
  return table[static_cast<size_t>(entry - g_ec_named_curves)];
}

void Ec_SetFromBytes(BigInt *n, const std::vector<uint8_t> &bytes) {
  BigInt_FromBytes(n, bytes.data(), static_cast<int32_t>(bytes.size()));
}

} // namespace

bool EC_LoadNamedCurve(EC *curve) {
  Ec_Check(curve);
  const EcNamedCurve *entry = EC_FindNamedCurve(curve->Identifier);
  if (entry == nullptr) return false;
  const EcCurveBytes &constants = Ec_CurveBytes(entry);
  // Both tests that can fail come before the first write, so a false return leaves the curve's
  // numbers and Math as they were.
  if (!constants.ok) return false;
  BigInt *targets[6] = {curve->p, curve->a, curve->b, curve->G.x, curve->G.y, curve->n};
  for (int i = 0; i < 6; i++) Ec_SetFromBytes(targets[i], constants.values[i]);
  curve->G.infinity = 0;
  curve->SqrtCase = entry->sqrt_case;
  // The entry's position in the table is also its number for EcMath_Get, so the two orders must
  // agree.
  curve->Math = EcMath_Get(static_cast<int>(entry - g_ec_named_curves));
  return true;
}

// The point stays the curve's own: callers must not free it, and the next load or clear overwrites
// it. The same holds for EC_GetOrder.
ECPoint *EC_GetGenerator(EC *curve) {
  Ec_Check(curve);
  return &curve->G;
}

BigInt *EC_GetOrder(EC *curve) {
  Ec_Check(curve);
  return curve->n;
}

// ---- Point operations -----------------------------------------------------------

bool EC_IsPointOnCurve(EC *curve, ECPoint *point) {
  Ec_Check(curve);
  Ec_CheckPoint(point);
  // Infinity is refused although it is a valid operand for EC_AddPoints, so EC_DecodePoint can
  // never return it as a success.
  if (curve->Math == nullptr || point->infinity) return false;
  int limbs = EcMath_GetLimbs(curve->Math);
  uint64_t x[EC_MAX_LIMBS];
  uint64_t y[EC_MAX_LIMBS];
  if (!Ec_ToLimbs(point->x, x, limbs) || !Ec_ToLimbs(point->y, y, limbs)) return false;
  return EcMath_IsOnCurve(curve->Math, x, y);
}

// Writes y only on success and leaves the infinity flag alone; EC_DecodePoint clears the flag
// beforehand.
bool EC_DecompressPoint(EC *curve, ECPoint *point, bool odd) {
  Ec_Check(curve);
  Ec_CheckPoint(point);
  if (curve->Math == nullptr) return false;
  int limbs = EcMath_GetLimbs(curve->Math);
  uint64_t x[EC_MAX_LIMBS];
  uint64_t y[EC_MAX_LIMBS] = {};
  if (!Ec_ToLimbs(point->x, x, limbs)) return false;
  if (!EcMath_Decompress(curve->Math, x, odd, y)) return false;
  Ec_FromLimbs(point->y, y, limbs);
  return true;
}

bool EC_DecodePoint(ECPoint *point, EC *curve, const uint8_t *bytes, int32_t length) {
  Ec_Check(curve);
  Ec_CheckPoint(point);
  // Tested before the pointer, so null bytes with length 0 give false rather than a failed pointer
  // check.
  if (length <= 2) return false;
  KVT_CHECK_POINTER(bytes);
  uint8_t format = bytes[0];
  // Removes any earlier point. After a failure the new coordinates may remain in it, so callers
  // must go by the return value.
  ECPoint_Clear(point);
  int32_t rest = length - 1;
  if (format == 4) {
    // Both coordinates have the same length; an odd remainder cannot be split.
    if (rest % 2 != 0) return false;
    // For 65 bytes rest is 64: x takes bytes 1 to 32 and y takes bytes 33 to 64.
    BigInt_FromBytes(point->x, bytes + 1, rest / 2);
    BigInt_FromBytes(point->y, bytes + 1 + rest / 2, rest / 2);
  } else if (format == 2 || format == 3) {
    BigInt_FromBytes(point->x, bytes + 1, rest);
    if (!EC_DecompressPoint(curve, point, (format & 1) != 0)) return false;
  } else {
    return false;
  }
  return EC_IsPointOnCurve(curve, point);
}

namespace {

// Ec_ToLimbs of the number these big-endian bytes hold.
bool Ec_BytesToLimbs(const uint8_t *bytes, int32_t length, uint64_t *out, int limbs) {
  std::memset(out, 0, sizeof(uint64_t) * EC_MAX_LIMBS);
  // Leading zeros do not count towards the size, matching the byte length that Ec_ToLimbs tests:
  // 40 bytes starting with 8 zeros still fit 4 limbs.
  while (length > 0 && bytes[0] == 0) {
    bytes++;
    length--;
  }
  if (length > 8 * limbs) return false;
  uint8_t padded[8 * EC_MAX_LIMBS] = {};
  // Right-aligns the number: 30 bytes for 4 limbs start at offset 2 of 32. A length of 0 leaves
  // the buffer zero.
  if (length > 0) std::memcpy(padded + 8 * limbs - length, bytes, static_cast<size_t>(length));
  return EcLimbs_FromBytes(out, limbs, padded, 8 * limbs);
}

} // namespace

bool EC_CheckEncodedPoint(const char *oid, const uint8_t *bytes, int32_t length) {
  KVT_CHECK_POINTER(oid);
  // EC_SetCurveByOid's conditions.
  if (std::strlen(oid) >= EC_IDENTIFIER_SIZE) return false;
  const EcNamedCurve *entry = EC_FindNamedCurve(oid);
  if (entry == nullptr || !Ec_CurveBytes(entry).ok) return false;
  const EcMath *math = EcMath_Get(static_cast<int>(entry - g_ec_named_curves));
  // EC_DecodePoint's, on limbs read straight from the bytes.
  if (length <= 2) return false;
  KVT_CHECK_POINTER(bytes);
  if (math == nullptr) return false;
  const int limbs = EcMath_GetLimbs(math);
  const uint8_t format = bytes[0];
  const int32_t rest = length - 1;
  uint64_t x[EC_MAX_LIMBS];
  uint64_t y[EC_MAX_LIMBS] = {};
  if (format == 4) {
    if (rest % 2 != 0) return false;
    return Ec_BytesToLimbs(bytes + 1, rest / 2, x, limbs) &&
           Ec_BytesToLimbs(bytes + 1 + rest / 2, rest / 2, y, limbs) &&
           EcMath_IsOnCurve(math, x, y);
  }
  if (format != 2 && format != 3) return false;
  // The order matters: EcMath_Decompress fills y before EcMath_IsOnCurve reads it.
  return Ec_BytesToLimbs(bytes + 1, rest, x, limbs) &&
         EcMath_Decompress(math, x, (format & 1) != 0, y) && EcMath_IsOnCurve(math, x, y);
}

bool EC_AddPoints(EC *curve, ECPoint *r, ECPoint *p1, ECPoint *p2) {
  Ec_Check(curve);
  Ec_CheckPoint(r);
  Ec_CheckPoint(p1);
  Ec_CheckPoint(p2);
  if (curve->Math == nullptr) return false;
  EcAffine a;
  EcAffine b;
  EcAffine sum;
  if (!Ec_PointToAffine(curve, p1, &a) || !Ec_PointToAffine(curve, p2, &b)) return false;
  EcMath_Add(curve->Math, &sum, &a, &b);
  // r is written only after both operands have been copied to limbs, which is why it may be either
  // of them. An earlier false return leaves it untouched.
  Ec_PointFromAffine(curve, r, &sum);
  return true;
}

bool EC_MultiplyPoint(EC *curve, ECPoint *r, ECPoint *p, BigInt *k) {
  Ec_Check(curve);
  Ec_CheckPoint(r);
  Ec_CheckPoint(p);
  KVT_CHECK_POINTER(k);
  if (curve->Math == nullptr) return false;
  EcAffine point;
  EcAffine product;
  if (!Ec_PointToAffine(curve, p, &point)) return false;
  // The scalar keeps its full length: reducing it mod n would hide n·G.
  int32_t byte_length = BigInt_GetByteLength(k);
  // Always at least one limb, so k = 0 does not give empty vectors: 0 bytes give 1 limb, and 32
  // bytes give 5 limbs in a 40-byte buffer.
  int limbs = byte_length / 8 + 1;
  std::vector<uint8_t> bytes(8 * static_cast<size_t>(limbs));
  BigInt_ToBytesPadded(k, bytes.data(), static_cast<int32_t>(bytes.size()));
  std::vector<uint64_t> scalar(static_cast<size_t>(limbs));
  EcLimbs_FromBytes(scalar.data(), limbs, bytes.data(), static_cast<int64_t>(bytes.size()));
  // The scalar's limbs hold no sign, so a negative k is passed through this last flag.
  EcMath_Multiply(curve->Math, &product, &point, scalar.data(), limbs, BigInt_GetSign(k) < 0);
  Ec_PointFromAffine(curve, r, &product);
  return true;
}

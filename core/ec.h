// The named prime curves of SEC 2, identified by OID only (explicit
// parameters are not supported), with decoding and validation of public
// points and point arithmetic for ECDSA. Numbers at this interface are
// BigInts; the arithmetic itself runs on fixed-width limbs in Jacobian
// coordinates (core/ec-internal.h), so a scalar multiplication costs one
// inversion rather than one per step.
#pragma once

#include <cstdint>

#include "core/bigint.h"

constexpr uint32_t EC_CLASS_ID = 0x7d400fbf;
constexpr int32_t EC_IDENTIFIER_SIZE = 24; // OID text of at most 23 characters

struct EcNamedCurve;
struct EcMath;

// A point; embedded in other records. Both coordinates are created by
// ECPoint_Init; they mean nothing while infinity is set.
struct ECPoint {
  BigInt *x;
  BigInt *y;
  uint8_t infinity;
};

// A curve: y² = x³ + a·x + b over the prime p, generator G of order n.
struct EC {
  uint32_t ClassId;
  char Identifier[EC_IDENTIFIER_SIZE]; // the OID it was loaded by; empty while empty
  BigInt *p;
  BigInt *a; // p - 3 for the r1 curves, 0 for the k1 curves
  BigInt *b;
  ECPoint G;
  BigInt *n;
  int32_t SqrtCase;   // 1: p ≡ 3 (mod 4); 2: p ≡ 5 (mod 8); 3: p ≡ 1 (mod 8)
  const EcMath *Math; // the limb arithmetic of the loaded curve; null while empty
};

// ---- Curves -------------------------------------------------------------------

EC *EC_CreateCurve();
// Frees the numbers and the record; clears *curve.
void EC_DeleteCurve(EC **curve);
// Empties the identifier and zeroes p, a, b, G and n: every point check fails.
void EC_ClearCurve(EC *curve);
// Copies the OID text into the identifier (false for 24 characters or more)
// and loads the named curve; false for an unknown OID, which loads nothing.
bool EC_SetCurveByOid(EC *curve, const char *oid);
// Loads the curve the identifier names; false for an unknown identifier.
bool EC_LoadNamedCurve(EC *curve);
// The table entry of an OID, exact text; null when none.
const EcNamedCurve *EC_FindNamedCurve(const char *oid);
ECPoint *EC_GetGenerator(EC *curve);
BigInt *EC_GetOrder(EC *curve);

// ---- Points -------------------------------------------------------------------

// SEC 1 octet string (format 4 uncompressed, 2 or 3 compressed) to a point,
// validated on the curve. Compressed points need p ≡ 3 (mod 4): on
// secp224k1 and secp224r1 they fail.
bool EC_DecodePoint(ECPoint *point, EC *curve, const uint8_t *bytes, int32_t length);
// Whether EC_SetCurveByOid(oid) and then EC_DecodePoint of these bytes would
// succeed, without a curve or point: a certificate's key is checked when it
// is read and imported when it is used.
bool EC_CheckEncodedPoint(const char *oid, const uint8_t *bytes, int32_t length);
// y from the point's x; odd selects the root with the lowest bit set.
bool EC_DecompressPoint(EC *curve, ECPoint *point, bool odd);
// 0 < x, y < p and y² = x³ + a·x + b.
bool EC_IsPointOnCurve(EC *curve, ECPoint *point);
// r = p1 + p2; r may be either operand. False when a coordinate is out of range.
bool EC_AddPoints(EC *curve, ECPoint *r, ECPoint *p1, ECPoint *p2);
// r = k·p for any integer k (k = 0 and multiples of n give infinity).
bool EC_MultiplyPoint(EC *curve, ECPoint *r, ECPoint *p, BigInt *k);

void ECPoint_Init(ECPoint *point);
void ECPoint_Free(ECPoint *point);
void ECPoint_Clear(ECPoint *point);

// Fixed-width curve arithmetic shared by the curve and ECDSA modules. Numbers
// are little-endian arrays of 64-bit limbs in normal (not Montgomery) form at
// this boundary; inside, field elements are Montgomery residues and points
// are Jacobian, so a scalar multiplication needs one inversion instead of one
// per step. Only the named curves of the curve table are supported.
#pragma once

#include <cstdint>

constexpr int EC_MAX_LIMBS = 9;  // 521 bits
constexpr int EC_MAX_BYTES = 66; // secp521r1 field and order

// One named curve: the OID and name, then p, a, b, Gx, Gy and n as upper-case
// hexadecimal texts, and the square-root case of p.
struct EcNamedCurve {
  const char *oid;
  const char *name;
  const char *p;
  const char *a;
  const char *b;
  const char *gx;
  const char *gy;
  const char *n;
  int32_t sqrt_case;
};

constexpr int EC_NAMED_CURVE_COUNT = 8;
extern const EcNamedCurve g_ec_named_curves[EC_NAMED_CURVE_COUNT];

// A point in normal affine coordinates.
struct EcAffine {
  uint64_t x[EC_MAX_LIMBS];
  uint64_t y[EC_MAX_LIMBS];
  bool infinity;
};

struct EcMath; // per curve, built once on first use, immutable afterwards

// The arithmetic of the named curve at this index of the table; null for an
// index outside it.
const EcMath *EcMath_Get(int index);
int EcMath_GetLimbs(const EcMath *math);
int EcMath_GetFieldBytes(const EcMath *math);
int EcMath_GetOrderBits(const EcMath *math);
int EcMath_GetOrderBytes(const EcMath *math);
const uint64_t *EcMath_GetOrder(const EcMath *math);
const uint64_t *EcMath_GetPrime(const EcMath *math);

// Big-endian bytes to limbs; false when the value needs more than `limbs` limbs.
bool EcLimbs_FromBytes(uint64_t *out, int limbs, const uint8_t *bytes, int64_t length);
// Limbs to exactly `length` big-endian bytes (the value must fit).
void EcLimbs_ToBytes(const uint64_t *in, int limbs, uint8_t *out, int length);
// -1, 0, 1 as a < b, a = b, a > b.
int EcLimbs_Compare(const uint64_t *a, const uint64_t *b, int limbs);
bool EcLimbs_IsZero(const uint64_t *a, int limbs);
// 1 <= k < n without a branch on k's value, for secrets.
bool EcLimbs_InRangeSecret(const uint64_t *k, const uint64_t *n, int limbs);
// Overwrites a buffer in a way the compiler keeps.
void Ec_SecureZero(void *buffer, int64_t size);

// 0 < x, y < p and y² = x³ + ax + b. Coordinates must have the curve's limb count.
bool EcMath_IsOnCurve(const EcMath *math, const uint64_t *x, const uint64_t *y);
// y from x for a compressed point; false when p is not 3 mod 4 or x ≥ p.
// The root is not checked: a non-residue gives a point off the curve.
bool EcMath_Decompress(const EcMath *math, const uint64_t *x, bool odd, uint64_t *y);
// R = P1 + P2 and R = k·P for points on the curve (public data, variable time).
void EcMath_Add(const EcMath *math, EcAffine *r, const EcAffine *p1, const EcAffine *p2);
// k is `k_limbs` limbs long, any length; negative reverses the result.
void EcMath_Multiply(const EcMath *math, EcAffine *r, const EcAffine *p, const uint64_t *k,
                     int k_limbs, bool negative);

// Arithmetic modulo the curve's prime (order false) or its order (true) in
// normal form, by the routines the point and signature code use, so that it
// can be checked against the big-integer code. Operands lie in [0, m).
// r = a·b, a square when a and b are the same array; a result the routines
// left outside [0, m) comes back as it is.
void EcMath_MultiplyModulo(const EcMath *math, bool order, uint64_t *r, const uint64_t *a,
                           const uint64_t *b);
// r = a^-1 for a in [1, m-1] by the variable-time route of verification.
void EcMath_InvertModulo(const EcMath *math, bool order, uint64_t *r, const uint64_t *a);

// ECDSA on limbs. e is the digest already cut to the order's bit length.
// Verification: r and s must lie in [1, n-1]; q is a validated public point.
bool EcMath_EcdsaVerify(const EcMath *math, const EcAffine *q, const uint64_t *e, const uint64_t *r,
                        const uint64_t *s);
// Signing with the secret d and nonce k, both in [1, n-1]: the same steps for
// every value of the secrets, temporaries zeroed. False when r or s comes out
// zero (the caller draws another k).
bool EcMath_EcdsaSign(const EcMath *math, const uint64_t *d, const uint64_t *k, const uint64_t *e,
                      uint64_t *r, uint64_t *s);

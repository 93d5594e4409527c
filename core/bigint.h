// Arbitrary-precision signed integers for the public-key code: RSA, the
// elliptic curves, ECDSA and the key stores compute with them, and the DER
// readers put INTEGERs into them. A BigInt is a small plain record (class id
// first, no reference count) that lives on the heap or inside another record.
//
// Every public function checks its number arguments and ends the process on
// a null pointer or a wrong class id: those are programming errors. Unless a
// comment says otherwise the result may be the same object as an operand.
#pragma once

#include <cstdint>

constexpr uint32_t BIGINT_CLASS_ID = 0x1ca4d8e2;
constexpr uint32_t BIGINT_MODCONTEXT_CLASS_ID = 0xd64069cf;

// After every operation the number is normalised: when count > 0 the word at
// count - 1 is non-zero. Words between count and capacity may be stale.
struct BigInt {
  uint32_t ClassId;
  uint32_t *words;   // magnitude, least significant word first
  int32_t capacity;  // words allocated (one spare word lies beyond)
  int32_t count;     // significant words; 0 is the value zero
  uint8_t negative;  // the value is the negated magnitude
};

// Precomputed state for arithmetic modulo one odd modulus (Montgomery form).
struct BigIntModContext {
  uint32_t ClassId;
  int32_t k;      // bit length of m plus one
  BigInt m;       // the modulus
  BigInt r;       // R = 2^k
  BigInt mask;    // R - 1
  BigInt rinv;    // R^-1 mod m
  BigInt mprime;  // -m^-1 mod R
  // The working form: 64-bit limbs over the word array, R_w = 2^(64 * limbs).
  int32_t limbs;  // 64-bit limbs of the modulus
  uint64_t n0;    // -m^-1 mod 2^64
  BigInt rr;      // R_w^2 mod m, brings a number into Montgomery form
};

// ---- Life cycle ---------------------------------------------------------------

BigInt *BigInt_Create();
// Frees the words and the record; clears *n.
void BigInt_Delete(BigInt **n);
// Zeroes a record in place (inside another record or a stack frame) and sets
// its class id; BigInt_FreeLocal frees its words.
void BigInt_InitLocal(BigInt *n);
void BigInt_FreeLocal(BigInt *n);
// Zeroes every word of the block (not only the significant ones) and makes
// the value zero: for numbers that held a secret.
void BigInt_Wipe(BigInt *n);

// ---- Values -------------------------------------------------------------------

// Value zero, sign cleared; the words are kept.
void BigInt_Clear(BigInt *n);
// Non-negative value of one word (zero gives count 0).
void BigInt_SetInt(BigInt *n, uint32_t value);
void BigInt_SetUint64(BigInt *n, uint64_t value);
void BigInt_Copy(BigInt *dst, const BigInt *src);
// Flips the sign of a non-zero number; zero stays non-negative.
void BigInt_Negate(BigInt *n);
bool BigInt_IsZero(const BigInt *n);
bool BigInt_IsOdd(const BigInt *n);

// ---- Conversions --------------------------------------------------------------

// Unsigned big-endian bytes (leading zeros allowed); length 0 gives zero.
void BigInt_FromBytes(BigInt *n, const uint8_t *bytes, int32_t length);
// Optional '-', then hexadecimal digits of either case up to the first other
// character. False only for an empty text; no digits give zero.
bool BigInt_FromHex(BigInt *n, const char *text);
// The minimal big-endian magnitude (zero writes nothing). False when size is
// below the byte length; *written (optional) is 0 then.
bool BigInt_ToBytes(const BigInt *n, uint8_t *out, int32_t size, int32_t *written);
// The magnitude right-aligned in exactly size bytes.
bool BigInt_ToBytesPadded(const BigInt *n, uint8_t *out, int32_t size);
// Two upper-case digits per magnitude byte, NUL-terminated; zero gives "".
bool BigInt_ToHex(const BigInt *n, char *out, int32_t size);

// ---- Queries ------------------------------------------------------------------

int32_t BigInt_GetBitLength(const BigInt *n);
int32_t BigInt_GetByteLength(const BigInt *n);
// -1 negative, 0 zero, 1 positive.
int32_t BigInt_GetSign(const BigInt *n);
// Bit of the magnitude; false for a negative index or one past the value.
bool BigInt_TestBit(const BigInt *n, int32_t index);
// True when the magnitudes are equal (the sign is not compared).
bool BigInt_Equals(const BigInt *a, const BigInt *b);
// <0, 0, >0; both numbers must be non-negative.
int32_t BigInt_Compare(const BigInt *a, const BigInt *b);

// ---- Arithmetic ---------------------------------------------------------------

void BigInt_Add(BigInt *r, const BigInt *a, const BigInt *b);
void BigInt_Subtract(BigInt *r, const BigInt *a, const BigInt *b);
// Signed product.
void BigInt_Multiply(BigInt *r, const BigInt *a, const BigInt *b);
// The magnitude shifted, the sign of a kept (right shifts truncate the
// magnitude); a count of 0 or less copies.
void BigInt_ShiftLeft(BigInt *r, const BigInt *a, int32_t bits);
void BigInt_ShiftRight(BigInt *r, const BigInt *a, int32_t bits);
// Quotient and remainder of a non-negative a by m (m's sign ignored); either
// output may be null. q and r must be distinct objects.
void BigInt_DivMod(BigInt *q, BigInt *r, const BigInt *a, const BigInt *m);
// a mod m in [0, |m|); a must be non-negative and m non-zero.
void BigInt_Mod(BigInt *r, const BigInt *a, const BigInt *m);
void BigInt_ModMultiply(BigInt *r, const BigInt *a, const BigInt *b, const BigInt *m);
void BigInt_ModSquare(BigInt *r, const BigInt *a, const BigInt *m);
// a^-1 mod m in [0, m) for a coprime to m; otherwise the result is
// meaningless (zero when a is a multiple of m).
void BigInt_ModInverse(BigInt *r, const BigInt *a, const BigInt *m);
// A random value in [1, bound) from the cryptographic source; false after 16
// draws that all gave zero.
bool BigInt_Random(BigInt *r, const BigInt *bound);

// ---- Modular exponentiation -----------------------------------------------------

// Null when m is zero, negative or even.
BigIntModContext *BigInt_CreateModContext(const BigInt *m);
void BigInt_DeleteModContext(BigIntModContext **ctx);
int32_t BigInt_GetModulusByteLength(const BigIntModContext *ctx);
// base^|exponent| mod m in [0, m); base must be non-negative. Public data
// only: the time depends on the exponent's bits.
void BigInt_ModExp(BigInt *r, const BigInt *base, const BigInt *exponent,
                   const BigIntModContext *ctx);
// The same for a secret exponent below 2^(32 * max(words of m, words of the
// exponent)): a Montgomery ladder over a fixed number of bits with masked
// swaps, so the steps and memory accesses do not depend on the exponent's
// bits; its temporaries are wiped.
void BigInt_ModExpSecret(BigInt *r, const BigInt *base, const BigInt *exponent,
                         const BigIntModContext *ctx);

// Curve arithmetic on fixed-width limbs: Montgomery field elements (product
// scanning with the reduction folded in, masked final subtraction), with
// their own reductions for the primes of P-256 and P-521, Jacobian points,
// interleaved wNAF for u1·G + u2·Q with a precomputed table of G, and a
// Montgomery ladder with masked swaps for the signing nonce. Every routine
// is a template over the limb count and runs for 3, 4, 6 or 9 limbs.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "core/asm-x86-64.h"
#include "core/core.h"
#include "core/cpu.h"
#include "core/ec-internal.h"

static const char kModule[] = "core/ec";

namespace {

using u128 = unsigned __int128;

constexpr int kGWindow = 7;                      // wNAF width for G: digits up to ±63
constexpr int kGTableSize = 1 << (kGWindow - 2); // G, 3G, ..., 63G
constexpr int kQWindow = 5;                      // wNAF width for other points: up to ±15
constexpr int kQTableSize = 1 << (kQWindow - 2); // P, 3P, ..., 15P

// How products modulo a prime are reduced. The special primes keep the
// interface of the Montgomery form (one, r2) so that the point formulas do not
// change: for P-256 it is the Montgomery form with a shortcut reduction, for
// the Mersenne prime of P-521 the plain form (R = 1). Both have two versions
// of their routines, by the instructions the processor has.
enum ModulusForm { kFormMontgomery, kFormP256, kFormP256Adx, kFormP521, kFormP521Adx };

struct Modulus {
  int bits;
  ModulusForm form;
  uint64_t m[EC_MAX_LIMBS];
  uint64_t minv;                    // -m^-1 mod 2^64
  uint64_t one[EC_MAX_LIMBS];       // R mod m: one in Montgomery form
  uint64_t r2[EC_MAX_LIMBS];        // R² mod m: converts into Montgomery form
  uint64_t m_minus_2[EC_MAX_LIMBS]; // Fermat exponent of the inverse (m is prime)
};

struct Jacobian {
  uint64_t X[EC_MAX_LIMBS];
  uint64_t Y[EC_MAX_LIMBS];
  uint64_t Z[EC_MAX_LIMBS]; // zero for the point at infinity
};

} // namespace

struct EcMath {
  int limbs;
  int field_bytes;
  int order_bytes;
  bool a_is_zero;
  bool a_is_minus_3;
  int32_t sqrt_case;
  Modulus p;
  Modulus n;
  uint64_t a[EC_MAX_LIMBS]; // Montgomery form
  uint64_t b[EC_MAX_LIMBS];
  uint64_t sqrt_exponent[EC_MAX_LIMBS]; // (p + 1) / 4 for p ≡ 3 (mod 4)
  Jacobian g;                           // Z is one
  Jacobian g_table[kGTableSize];        // odd multiples of G, Z one
};

// ---- Limbs ----------------------------------------------------------------------

bool EcLimbs_FromBytes(uint64_t *out, int limbs, const uint8_t *bytes, int64_t length) {
  std::memset(out, 0, sizeof(uint64_t) * limbs);
  // Leading zeros are skipped only while the input is too long, so a secret
  // that fits is read in the same steps whatever its value.
  while (length > 8LL * limbs && bytes[0] == 0) {
    bytes++;
    length--;
  }
  if (length > 8LL * limbs) return false;
  for (int64_t i = 0; i < length; i++) {
    int64_t bit = 8 * (length - 1 - i);
    out[bit / 64] |= static_cast<uint64_t>(bytes[i]) << (bit % 64);
  }
  return true;
}

void EcLimbs_ToBytes(const uint64_t *in, int limbs, uint8_t *out, int length) {
  for (int i = 0; i < length; i++) {
    int bit = 8 * (length - 1 - i);
    out[i] = bit / 64 < limbs ? static_cast<uint8_t>(in[bit / 64] >> (bit % 64)) : 0;
  }
}

int EcLimbs_Compare(const uint64_t *a, const uint64_t *b, int limbs) {
  for (int i = limbs - 1; i >= 0; i--) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

bool EcLimbs_IsZero(const uint64_t *a, int limbs) {
  uint64_t any = 0;
  for (int i = 0; i < limbs; i++) any |= a[i];
  return any == 0;
}

bool EcLimbs_InRangeSecret(const uint64_t *k, const uint64_t *n, int limbs) {
  uint64_t any = 0;
  uint64_t borrow = 0;
  for (int i = 0; i < limbs; i++) {
    any |= k[i];
    u128 d = static_cast<u128>(k[i]) - n[i] - borrow;
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  return (static_cast<uint64_t>(any != 0) & borrow) != 0;
}

void Ec_SecureZero(void *buffer, int64_t size) {
  std::memset(buffer, 0, static_cast<size_t>(size));
  // The barrier tells the compiler the zeroed bytes are read, so the store stays.
  __asm__ __volatile__("" : : "r"(buffer) : "memory");
}

namespace {

// a - b over n limbs; returns the borrow (0 or 1).
uint64_t LimbsSub(uint64_t *r, const uint64_t *a, const uint64_t *b, int n) {
  uint64_t borrow = 0;
  for (int i = 0; i < n; i++) {
    u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
    r[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  return borrow;
}

uint64_t LimbsAdd(uint64_t *r, const uint64_t *a, const uint64_t *b, int n) {
  uint64_t carry = 0;
  for (int i = 0; i < n; i++) {
    u128 s = static_cast<u128>(a[i]) + b[i] + carry;
    r[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  return carry;
}

int LimbsBitLength(const uint64_t *a, int n) {
  for (int i = n - 1; i >= 0; i--) {
    if (a[i] != 0) return 64 * i + 64 - __builtin_clzll(a[i]);
  }
  return 0;
}

void LimbsFromHex(uint64_t *out, const char *hex) {
  std::memset(out, 0, sizeof(uint64_t) * EC_MAX_LIMBS);
  int length = static_cast<int>(std::strlen(hex));
  for (int i = 0; i < length; i++) {
    char c = hex[length - 1 - i];
    uint64_t digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    out[i / 16] |= digit << (4 * (i % 16));
  }
}

// Selects a where mask is all ones, b where it is zero.
inline void LimbsSelect(uint64_t *r, const uint64_t *a, const uint64_t *b, uint64_t mask, int n) {
  for (int i = 0; i < n; i++) r[i] = (a[i] & mask) | (b[i] & ~mask);
}

// Fixed-width forms of the above, unrolled by the compiler.
// On x86-64 the carry intrinsics give one sbb or adc per limb; the portable
// 128-bit form costs several instructions per limb in the point formulas.
template <int N>
__attribute__((always_inline)) inline uint64_t SubN(uint64_t *r, const uint64_t *a,
                                                    const uint64_t *b) {
#if defined(__x86_64__)
  unsigned char borrow = 0;
#pragma GCC unroll 16
  for (int i = 0; i < N; i++) {
    unsigned long long d;
    borrow = _subborrow_u64(borrow, a[i], b[i], &d);
    r[i] = d;
  }
  return borrow;
#else
  uint64_t borrow = 0;
#pragma GCC unroll 16
  for (int i = 0; i < N; i++) {
    u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
    r[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  return borrow;
#endif
}

template <int N>
__attribute__((always_inline)) inline uint64_t AddN(uint64_t *r, const uint64_t *a,
                                                    const uint64_t *b) {
#if defined(__x86_64__)
  unsigned char carry = 0;
#pragma GCC unroll 16
  for (int i = 0; i < N; i++) {
    unsigned long long s;
    carry = _addcarry_u64(carry, a[i], b[i], &s);
    r[i] = s;
  }
  return carry;
#else
  uint64_t carry = 0;
#pragma GCC unroll 16
  for (int i = 0; i < N; i++) {
    u128 s = static_cast<u128>(a[i]) + b[i] + carry;
    r[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  return carry;
#endif
}

template <int N>
inline void SelectN(uint64_t *r, const uint64_t *a, const uint64_t *b, uint64_t mask) {
#pragma GCC unroll 16
  for (int i = 0; i < N; i++) r[i] = (a[i] & mask) | (b[i] & ~mask);
}

// ---- Field elements -------------------------------------------------------------------

// Three-word column accumulator: adds 128-bit products without losing carries.
struct Accumulator {
  uint64_t c0 = 0, c1 = 0, c2 = 0;
  __attribute__((always_inline)) void Add(uint64_t x, uint64_t y) {
#if defined(__x86_64__)
    // The add-with-carry chain in registers; compilers spill the portable form.
    uint64_t lo;
    uint64_t hi;
    __asm__("mulq %[y]" : "=a"(lo), "=d"(hi) : "a"(x), [y] "rm"(y) : "cc");
    __asm__("addq %[lo], %[c0]\n\tadcq %[hi], %[c1]\n\tadcq $0, %[c2]"
            : [c0] "+r"(c0), [c1] "+r"(c1), [c2] "+r"(c2)
            : [lo] "r"(lo), [hi] "r"(hi)
            : "cc");
#else
    u128 p = static_cast<u128>(x) * y;
    uint64_t lo = static_cast<uint64_t>(p);
    uint64_t hi = static_cast<uint64_t>(p >> 64); // at most 2^64 - 2: the carry fits
    c0 += lo;
    hi += c0 < lo;
    c1 += hi;
    c2 += c1 < hi;
#endif
  }
  __attribute__((always_inline)) void AddTwice(uint64_t x, uint64_t y) {
#if defined(__x86_64__)
    uint64_t lo;
    uint64_t hi;
    __asm__("mulq %[y]" : "=a"(lo), "=d"(hi) : "a"(x), [y] "rm"(y) : "cc");
    __asm__("addq %[lo], %[c0]\n\tadcq %[hi], %[c1]\n\tadcq $0, %[c2]\n\t"
            "addq %[lo], %[c0]\n\tadcq %[hi], %[c1]\n\tadcq $0, %[c2]"
            : [c0] "+r"(c0), [c1] "+r"(c1), [c2] "+r"(c2)
            : [lo] "r"(lo), [hi] "r"(hi)
            : "cc");
#else
    Add(x, y);
    Add(x, y);
#endif
  }
  __attribute__((always_inline)) void Shift() {
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
};

// Montgomery product by product scanning with the reduction folded into each
// column (one accumulator, no intermediate array), which keeps the words in
// registers.
template <int N>
__attribute__((always_inline)) inline void FeMulBody(const Modulus &M, uint64_t *r, const uint64_t *a,
                                                 const uint64_t *b) {
  uint64_t q[N];
  uint64_t t[N];
  Accumulator acc;
#pragma GCC unroll 16
  for (int i = 0; i < N; i++) {
#pragma GCC unroll 16
    for (int j = 0; j < i; j++) {
      acc.Add(a[j], b[i - j]);
      acc.Add(q[j], M.m[i - j]);
    }
    acc.Add(a[i], b[0]);
    q[i] = acc.c0 * M.minv;
    acc.Add(q[i], M.m[0]);
    acc.Shift();
  }
#pragma GCC unroll 16
  for (int i = N; i < 2 * N; i++) {
#pragma GCC unroll 16
    for (int j = i - N + 1; j < N; j++) {
      acc.Add(a[j], b[i - j]);
      acc.Add(q[j], M.m[i - j]);
    }
    t[i - N] = acc.c0;
    acc.Shift();
  }
  // t + c0·R < 2m: subtract m once, keeping t when that borrows past c0.
  uint64_t d[N];
  uint64_t borrow = SubN<N>(d, t, M.m);
  uint64_t keep_t = 0 - static_cast<uint64_t>(borrow > acc.c0);
  SelectN<N>(r, t, d, keep_t);
}

// Squaring in the same column order, each cross product multiplied once
// and added twice.
template <int N>
__attribute__((always_inline)) inline void FeSqrBody(const Modulus &M, uint64_t *r, const uint64_t *a) {
  uint64_t q[N];
  uint64_t t[N];
  Accumulator acc;
#pragma GCC unroll 16
  for (int i = 0; i < 2 * N - 1; i++) {
#pragma GCC unroll 16
    for (int j = i < N ? 0 : i - N + 1; j < i - j; j++) acc.AddTwice(a[j], a[i - j]);
    if (i % 2 == 0) acc.Add(a[i / 2], a[i / 2]);
#pragma GCC unroll 16
    for (int j = i < N ? 0 : i - N + 1; j < (i < N ? i : N); j++) acc.Add(q[j], M.m[i - j]);
    if (i < N) {
      q[i] = acc.c0 * M.minv;
      acc.Add(q[i], M.m[0]);
    } else {
      t[i - N] = acc.c0;
    }
    acc.Shift();
  }
  t[N - 1] = acc.c0;
  acc.Shift();
  uint64_t d[N];
  uint64_t borrow = SubN<N>(d, t, M.m);
  uint64_t keep_t = 0 - static_cast<uint64_t>(borrow > acc.c0);
  SelectN<N>(r, t, d, keep_t);
}

// The double-width product a·b into t[2N], by product scanning.
template <int N>
__attribute__((always_inline)) inline void MulWide(uint64_t *t, const uint64_t *a,
                                                   const uint64_t *b) {
  Accumulator acc;
#pragma GCC unroll 18
  for (int i = 0; i < 2 * N - 1; i++) {
#pragma GCC unroll 16
    for (int j = i < N ? 0 : i - N + 1; j <= (i < N ? i : N - 1); j++) acc.Add(a[j], b[i - j]);
    t[i] = acc.c0;
    acc.Shift();
  }
  t[2 * N - 1] = acc.c0;
}

// The double-width square, each cross product multiplied once and added twice.
template <int N>
__attribute__((always_inline)) inline void SqrWide(uint64_t *t, const uint64_t *a) {
  Accumulator acc;
#pragma GCC unroll 18
  for (int i = 0; i < 2 * N - 1; i++) {
#pragma GCC unroll 16
    for (int j = i < N ? 0 : i - N + 1; j < i - j; j++) acc.AddTwice(a[j], a[i - j]);
    if (i % 2 == 0) acc.Add(a[i / 2], a[i / 2]);
    t[i] = acc.c0;
    acc.Shift();
  }
  t[2 * N - 1] = acc.c0;
}

// P-256: p = 2^256 - 2^224 + 2^192 + 2^96 - 1 is -1 modulo 2^64, so each
// Montgomery step's multiplier is the low limb q itself, and q·p's two low
// limbs fold into q·2^96: one multiplication per step (by the top limb)
// where the general form takes four. t (eight limbs, below p²) is consumed.
constexpr uint64_t kP256[4] = {0xFFFFFFFFFFFFFFFFULL, 0x00000000FFFFFFFFULL, 0,
                               0xFFFFFFFF00000001ULL};

__attribute__((always_inline)) inline void ReduceP256(uint64_t *r, uint64_t *t) {
  uint64_t top = 0;
#pragma GCC unroll 4
  for (int i = 0; i < 4; i++) {
    uint64_t q = t[i];
    u128 high = static_cast<u128>(q) * kP256[3];
    u128 s = static_cast<u128>(t[i + 1]) + (q << 32);
    t[i + 1] = static_cast<uint64_t>(s);
    s = (s >> 64) + t[i + 2] + (q >> 32);
    t[i + 2] = static_cast<uint64_t>(s);
    s = (s >> 64) + t[i + 3] + static_cast<uint64_t>(high);
    t[i + 3] = static_cast<uint64_t>(s);
    s = (s >> 64) + t[i + 4] + static_cast<uint64_t>(high >> 64);
    t[i + 4] = static_cast<uint64_t>(s);
    uint64_t carry = static_cast<uint64_t>(s >> 64);
#pragma GCC unroll 4
    for (int j = i + 5; j < 8; j++) {
      s = static_cast<u128>(t[j]) + carry;
      t[j] = static_cast<uint64_t>(s);
      carry = static_cast<uint64_t>(s >> 64);
    }
    top += carry;
  }
  // t[4..8) + top·2^256 < 2p: subtract p once, keeping t where that borrows past top.
  uint64_t d[4];
  uint64_t borrow = SubN<4>(d, t + 4, kP256);
  uint64_t keep_t = 0 - static_cast<uint64_t>(borrow > top);
  SelectN<4>(r, t + 4, d, keep_t);
}

#if defined(__x86_64__)
// One row of the product, a·b[i] added into t0..t5, then one reduction
// step: q = t0, t + q·p with q·p's low limbs folded into q·2^96, and the
// shift down by one limb (register moves).
#define KVT_P256_ROW(offset)                                                                        \
  "movq " offset "(%[b]), %[bi]\n\t"                                                               \
  "xorl %k[t5], %k[t5]\n\t"                                                                        \
  "movq (%[a]), %%rax\n\t"                                                                         \
  "mulq %[bi]\n\t"                                                                                 \
  "addq %%rax, %[t0]\n\t"                                                                          \
  "adcq $0, %%rdx\n\t"                                                                             \
  "movq %%rdx, %[c]\n\t"                                                                           \
  "movq 8(%[a]), %%rax\n\t"                                                                        \
  "mulq %[bi]\n\t"                                                                                 \
  "addq %[c], %%rax\n\t"                                                                           \
  "adcq $0, %%rdx\n\t"                                                                             \
  "addq %%rax, %[t1]\n\t"                                                                          \
  "adcq $0, %%rdx\n\t"                                                                             \
  "movq %%rdx, %[c]\n\t"                                                                           \
  "movq 16(%[a]), %%rax\n\t"                                                                       \
  "mulq %[bi]\n\t"                                                                                 \
  "addq %[c], %%rax\n\t"                                                                           \
  "adcq $0, %%rdx\n\t"                                                                             \
  "addq %%rax, %[t2]\n\t"                                                                          \
  "adcq $0, %%rdx\n\t"                                                                             \
  "movq %%rdx, %[c]\n\t"                                                                           \
  "movq 24(%[a]), %%rax\n\t"                                                                       \
  "mulq %[bi]\n\t"                                                                                 \
  "addq %[c], %%rax\n\t"                                                                           \
  "adcq $0, %%rdx\n\t"                                                                             \
  "addq %%rax, %[t3]\n\t"                                                                          \
  "adcq %%rdx, %[t4]\n\t"                                                                          \
  "adcq $0, %[t5]\n\t"                                                                             \
  "movq %[t0], %%rax\n\t"                                                                          \
  "movq %[t0], %%rdx\n\t"                                                                          \
  "shlq $32, %%rax\n\t"                                                                            \
  "shrq $32, %%rdx\n\t"                                                                            \
  "addq %%rax, %[t1]\n\t"                                                                          \
  "adcq %%rdx, %[t2]\n\t"                                                                          \
  "adcq $0, %[t3]\n\t"                                                                             \
  "adcq $0, %[t4]\n\t"                                                                             \
  "adcq $0, %[t5]\n\t"                                                                             \
  "movq %[p3], %%rax\n\t"                                                                          \
  "mulq %[t0]\n\t"                                                                                 \
  "addq %%rax, %[t3]\n\t"                                                                          \
  "adcq %%rdx, %[t4]\n\t"                                                                          \
  "adcq $0, %[t5]\n\t"                                                                             \
  "movq %[t1], %[t0]\n\t"                                                                          \
  "movq %[t2], %[t1]\n\t"                                                                          \
  "movq %[t3], %[t2]\n\t"                                                                          \
  "movq %[t4], %[t3]\n\t"                                                                          \
  "movq %[t5], %[t4]\n\t"

// Operand scanning with the reduction step after each row, in registers
// throughout: the compilers' own code for these carry chains spills. The
// value stays below 2p after each row; the final subtraction of p is kept
// by a conditional move, not a branch (signing runs through here).
__attribute__((noinline)) void FeMulP256(uint64_t *r, const uint64_t *a, const uint64_t *b) {
  uint64_t t0, t1, t2, t3, t4, t5, c, bi;
  __asm__("xorl %k[t0], %k[t0]\n\t"
          "xorl %k[t1], %k[t1]\n\t"
          "xorl %k[t2], %k[t2]\n\t"
          "xorl %k[t3], %k[t3]\n\t"
          "xorl %k[t4], %k[t4]\n\t"
          KVT_P256_ROW("0") KVT_P256_ROW("8") KVT_P256_ROW("16") KVT_P256_ROW("24")
          "movq %[t0], %%rax\n\t"
          "movq %[t1], %%rdx\n\t"
          "movq %[t2], %[c]\n\t"
          "movq %[t3], %[bi]\n\t"
          "subq $-1, %%rax\n\t"
          "sbbq %[p1], %%rdx\n\t"
          "sbbq $0, %[c]\n\t"
          "sbbq %[p3], %[bi]\n\t"
          "sbbq $0, %[t4]\n\t"
          "cmovncq %%rax, %[t0]\n\t"
          "cmovncq %%rdx, %[t1]\n\t"
          "cmovncq %[c], %[t2]\n\t"
          "cmovncq %[bi], %[t3]\n\t"
          : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
            [t5] "=&r"(t5), [c] "=&r"(c), [bi] "=&r"(bi)
          : [a] "r"(a), [b] "r"(b), [p1] "m"(kP256[1]), [p3] "m"(kP256[3]),
            "m"(*reinterpret_cast<const uint64_t(*)[4]>(a)),
            "m"(*reinterpret_cast<const uint64_t(*)[4]>(b))
          : "rax", "rdx", "cc");
  r[0] = t0;
  r[1] = t1;
  r[2] = t2;
  r[3] = t3;
}
#undef KVT_P256_ROW

// One reduction step on the low half t0..t3 (u the limb above, zero):
// q = t0, t + q·p, shifted down. The value stays below 2^256 across steps.
#define KVT_P256_STEP                                                                              \
  "movq %[t0], %%rax\n\t"                                                                          \
  "movq %[t0], %%rdx\n\t"                                                                          \
  "shlq $32, %%rax\n\t"                                                                            \
  "shrq $32, %%rdx\n\t"                                                                            \
  "addq %%rax, %[t1]\n\t"                                                                          \
  "adcq %%rdx, %[t2]\n\t"                                                                          \
  "adcq $0, %[t3]\n\t"                                                                             \
  "adcq $0, %[u]\n\t"                                                                              \
  "movq %[p3], %%rax\n\t"                                                                          \
  "mulq %[t0]\n\t"                                                                                 \
  "addq %%rax, %[t3]\n\t"                                                                          \
  "adcq %%rdx, %[u]\n\t"                                                                           \
  "movq %[t1], %[t0]\n\t"                                                                          \
  "movq %[t2], %[t1]\n\t"                                                                          \
  "movq %[t3], %[t2]\n\t"                                                                          \
  "movq %[u], %[t3]\n\t"                                                                           \
  "xorl %k[u], %k[u]\n\t"

// The square in eight limbs (each cross product once, doubled, then the
// diagonal), the low half reduced by four steps, the high half added, and
// the final subtraction of p by conditional moves.
__attribute__((noinline)) void FeSqrP256(uint64_t *r, const uint64_t *a) {
  uint64_t t0, t1, t2, t3, t4, t5, t6, t7, u;
  __asm__(
      // Cross products at columns 1..6.
      "movq (%[a]), %%rax\n\t"
      "mulq 8(%[a])\n\t"
      "movq %%rax, %[t1]\n\t"
      "movq %%rdx, %[t2]\n\t"
      "movq (%[a]), %%rax\n\t"
      "mulq 16(%[a])\n\t"
      "addq %%rax, %[t2]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t3]\n\t"
      "movq (%[a]), %%rax\n\t"
      "mulq 24(%[a])\n\t"
      "addq %%rax, %[t3]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t4]\n\t"
      "movq 8(%[a]), %%rax\n\t"
      "mulq 16(%[a])\n\t"
      "addq %%rax, %[t3]\n\t"
      "adcq %%rdx, %[t4]\n\t"
      "movl $0, %k[t5]\n\t"
      "adcq $0, %[t5]\n\t"
      "movq 8(%[a]), %%rax\n\t"
      "mulq 24(%[a])\n\t"
      "addq %%rax, %[t4]\n\t"
      "adcq %%rdx, %[t5]\n\t"
      "movl $0, %k[t6]\n\t"
      "adcq $0, %[t6]\n\t"
      "movq 16(%[a]), %%rax\n\t"
      "mulq 24(%[a])\n\t"
      "addq %%rax, %[t5]\n\t"
      "adcq %%rdx, %[t6]\n\t"
      "movl $0, %k[t7]\n\t"
      "adcq $0, %[t7]\n\t"
      // Doubled (the cross sum is below 2^511: no carry out).
      "addq %[t1], %[t1]\n\t"
      "adcq %[t2], %[t2]\n\t"
      "adcq %[t3], %[t3]\n\t"
      "adcq %[t4], %[t4]\n\t"
      "adcq %[t5], %[t5]\n\t"
      "adcq %[t6], %[t6]\n\t"
      "adcq %[t7], %[t7]\n\t"
      // The diagonal a_i² at column 2i; the carry waits in u across each mulq.
      "movq (%[a]), %%rax\n\t"
      "mulq %%rax\n\t"
      "movq %%rax, %[t0]\n\t"
      "movq %%rdx, %[u]\n\t"
      "movq 8(%[a]), %%rax\n\t"
      "mulq %%rax\n\t"
      "addq %[u], %[t1]\n\t"
      "adcq %%rax, %[t2]\n\t"
      "adcq %%rdx, %[t3]\n\t"
      "sbbq %[u], %[u]\n\t"
      "movq 16(%[a]), %%rax\n\t"
      "mulq %%rax\n\t"
      "negq %[u]\n\t"
      "adcq %%rax, %[t4]\n\t"
      "adcq %%rdx, %[t5]\n\t"
      "sbbq %[u], %[u]\n\t"
      "movq 24(%[a]), %%rax\n\t"
      "mulq %%rax\n\t"
      "negq %[u]\n\t"
      "adcq %%rax, %[t6]\n\t"
      "adcq %%rdx, %[t7]\n\t"
      "xorl %k[u], %k[u]\n\t"
      KVT_P256_STEP KVT_P256_STEP KVT_P256_STEP KVT_P256_STEP
      // Plus the high half: below 2p.
      "addq %[t4], %[t0]\n\t"
      "adcq %[t5], %[t1]\n\t"
      "adcq %[t6], %[t2]\n\t"
      "adcq %[t7], %[t3]\n\t"
      "adcq $0, %[u]\n\t"
      "movq %[t0], %%rax\n\t"
      "movq %[t1], %%rdx\n\t"
      "movq %[t2], %[t4]\n\t"
      "movq %[t3], %[t5]\n\t"
      "subq $-1, %%rax\n\t"
      "sbbq %[p1], %%rdx\n\t"
      "sbbq $0, %[t4]\n\t"
      "sbbq %[p3], %[t5]\n\t"
      "sbbq $0, %[u]\n\t"
      "cmovncq %%rax, %[t0]\n\t"
      "cmovncq %%rdx, %[t1]\n\t"
      "cmovncq %[t4], %[t2]\n\t"
      "cmovncq %[t5], %[t3]\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
        [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7), [u] "=&r"(u)
      : [a] "r"(a), [p1] "m"(kP256[1]), [p3] "m"(kP256[3]),
        "m"(*reinterpret_cast<const uint64_t(*)[4]>(a))
      : "rax", "rdx", "cc");
  r[0] = t0;
  r[1] = t1;
  r[2] = t2;
  r[3] = t3;
}
#undef KVT_P256_STEP

// The same products with mulx and the two carry chains of adcx (CF) and adox
// (OF), for processors that have BMI2 and ADX: a row's low words ride one
// chain and its high words the other, so no mul waits for the previous
// add. The assembler takes these instructions without a target flag; they
// only run where the processor reports them (SelectForm).
//
// One row: acc (l0..l4, and l5 zero on entry) += a·b[i], then one reduction
// step with q = l0 (see KVT_P256_ROW): the value moves up to l1..l5.
#define KVT_P256X_ROW(offset, l0, l1, l2, l3, l4, l5)                                              \
  "movq " offset "(%[b]), %%rdx\n\t"                                                               \
  "xorl %k[" l5 "], %k[" l5 "]\n\t"                                                                \
  "mulxq (%[a]), %[lo], %[hi]\n\t"                                                                 \
  "adcxq %[lo], %[" l0 "]\n\t"                                                                     \
  "adoxq %[hi], %[" l1 "]\n\t"                                                                     \
  "mulxq 8(%[a]), %[lo], %[hi]\n\t"                                                                \
  "adcxq %[lo], %[" l1 "]\n\t"                                                                     \
  "adoxq %[hi], %[" l2 "]\n\t"                                                                     \
  "mulxq 16(%[a]), %[lo], %[hi]\n\t"                                                               \
  "adcxq %[lo], %[" l2 "]\n\t"                                                                     \
  "adoxq %[hi], %[" l3 "]\n\t"                                                                     \
  "mulxq 24(%[a]), %[lo], %[hi]\n\t"                                                               \
  "adcxq %[lo], %[" l3 "]\n\t"                                                                     \
  "adoxq %[hi], %[" l4 "]\n\t"                                                                     \
  "movl $0, %k[lo]\n\t"                                                                            \
  "adcxq %[lo], %[" l4 "]\n\t"                                                                     \
  "adoxq %[lo], %[" l5 "]\n\t"                                                                     \
  "adcxq %[lo], %[" l5 "]\n\t"                                                                     \
  KVT_P256X_REDUCE(l0, l1, l2, l3, l4, l5)

// q = l0: l1..l5 += q·2^96 / 2^64 and q·p3 at l3; l0's word cancels.
#define KVT_P256X_REDUCE(l0, l1, l2, l3, l4, l5)                                                   \
  "movq %[" l0 "], %%rdx\n\t"                                                                      \
  "mulxq %[p3], %[lo], %[hi]\n\t"                                                                  \
  "shlq $32, %[" l0 "]\n\t"                                                                        \
  "shrq $32, %%rdx\n\t"                                                                            \
  "addq %[" l0 "], %[" l1 "]\n\t"                                                                  \
  "adcq %%rdx, %[" l2 "]\n\t"                                                                      \
  "adcq %[lo], %[" l3 "]\n\t"                                                                      \
  "adcq %[hi], %[" l4 "]\n\t"                                                                      \
  "adcq $0, %[" l5 "]\n\t"

// The first row starts from zero: plain products into l0..l4 (l5 zeroed for
// the reduction's carry).
__attribute__((noinline)) void FeMulP256Adx(uint64_t *r, const uint64_t *a, const uint64_t *b) {
  uint64_t t0, t1, t2, t3, t4, t5, lo, hi;
  __asm__("movq (%[b]), %%rdx\n\t"
          "xorl %k[t5], %k[t5]\n\t"
          "mulxq (%[a]), %[t0], %[t1]\n\t"
          "mulxq 8(%[a]), %[lo], %[t2]\n\t"
          "addq %[lo], %[t1]\n\t"
          "mulxq 16(%[a]), %[lo], %[t3]\n\t"
          "adcq %[lo], %[t2]\n\t"
          "mulxq 24(%[a]), %[lo], %[t4]\n\t"
          "adcq %[lo], %[t3]\n\t"
          "adcq $0, %[t4]\n\t"
          KVT_P256X_REDUCE("t0", "t1", "t2", "t3", "t4", "t5")
          KVT_P256X_ROW("8", "t1", "t2", "t3", "t4", "t5", "t0")
          KVT_P256X_ROW("16", "t2", "t3", "t4", "t5", "t0", "t1")
          KVT_P256X_ROW("24", "t3", "t4", "t5", "t0", "t1", "t2")
          // t4, t5, t0, t1 and t2 above them: below 2p, less p unless that borrows.
          "movq %[t4], %[lo]\n\t"
          "movq %[t5], %[hi]\n\t"
          "movq %[t0], %%rdx\n\t"
          "movq %[t1], %[t3]\n\t"
          "subq $-1, %[lo]\n\t"
          "sbbq %[p1], %[hi]\n\t"
          "sbbq $0, %%rdx\n\t"
          "sbbq %[p3], %[t3]\n\t"
          "sbbq $0, %[t2]\n\t"
          "cmovncq %[lo], %[t4]\n\t"
          "cmovncq %[hi], %[t5]\n\t"
          "cmovncq %%rdx, %[t0]\n\t"
          "cmovncq %[t3], %[t1]\n\t"
          : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
            [t5] "=&r"(t5), [lo] "=&r"(lo), [hi] "=&r"(hi)
          : [a] "r"(a), [b] "r"(b), [p1] "m"(kP256[1]), [p3] "m"(kP256[3]),
            "m"(*reinterpret_cast<const uint64_t(*)[4]>(a)),
            "m"(*reinterpret_cast<const uint64_t(*)[4]>(b))
          : "rdx", "cc");
  r[0] = t4;
  r[1] = t5;
  r[2] = t0;
  r[3] = t1;
}
#undef KVT_P256X_ROW

// One reduction step on the low half (q = l0, the value below 2^256 moves
// to l1, l2, l3 and l0 as its new top word).
#define KVT_P256X_STEP(l0, l1, l2, l3)                                                             \
  "movq %[" l0 "], %%rdx\n\t"                                                                      \
  "mulxq %[p3], %[lo], %[hi]\n\t"                                                                  \
  "shlq $32, %[" l0 "]\n\t"                                                                        \
  "shrq $32, %%rdx\n\t"                                                                            \
  "addq %[" l0 "], %[" l1 "]\n\t"                                                                  \
  "adcq %%rdx, %[" l2 "]\n\t"                                                                      \
  "adcq %[lo], %[" l3 "]\n\t"                                                                      \
  "adcq $0, %[hi]\n\t"                                                                             \
  "movq %[hi], %[" l0 "]\n\t"

// The cross products once, then doubled on the CF chain while the diagonal
// squares come in on the OF chain; the low half reduced by four steps, the
// high half added and p subtracted once by conditional moves.
__attribute__((noinline)) void FeSqrP256Adx(uint64_t *r, const uint64_t *a) {
  uint64_t t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
  __asm__(
      // a0·a1, a0·a2, a0·a3 at columns 1..4.
      "movq (%[a]), %%rdx\n\t"
      "mulxq 8(%[a]), %[t1], %[t2]\n\t"
      "mulxq 16(%[a]), %[lo], %[t3]\n\t"
      "addq %[lo], %[t2]\n\t"
      "mulxq 24(%[a]), %[lo], %[t4]\n\t"
      "adcq %[lo], %[t3]\n\t"
      "adcq $0, %[t4]\n\t"
      // a1·a2 at column 3, a1·a3 at 4 (mulx leaves the carry in CF).
      "movq 8(%[a]), %%rdx\n\t"
      "mulxq 16(%[a]), %[lo], %[hi]\n\t"
      "addq %[lo], %[t3]\n\t"
      "adcq %[hi], %[t4]\n\t"
      "mulxq 24(%[a]), %[lo], %[t5]\n\t"
      "adcq $0, %[t5]\n\t"
      "addq %[lo], %[t4]\n\t"
      "adcq $0, %[t5]\n\t"
      // a2·a3 at column 5.
      "movq 16(%[a]), %%rdx\n\t"
      "mulxq 24(%[a]), %[lo], %[t6]\n\t"
      "addq %[lo], %[t5]\n\t"
      "adcq $0, %[t6]\n\t"
      // Doubled on CF, the squares a_i² at column 2i added on OF; the
      // square is below 2^512, so neither chain carries out.
      "xorl %k[t7], %k[t7]\n\t"
      "movq (%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[t0], %[hi]\n\t"
      "adcxq %[t1], %[t1]\n\t"
      "adoxq %[hi], %[t1]\n\t"
      "movq 8(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "adcxq %[t2], %[t2]\n\t"
      "adoxq %[lo], %[t2]\n\t"
      "adcxq %[t3], %[t3]\n\t"
      "adoxq %[hi], %[t3]\n\t"
      "movq 16(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "adcxq %[t4], %[t4]\n\t"
      "adoxq %[lo], %[t4]\n\t"
      "adcxq %[t5], %[t5]\n\t"
      "adoxq %[hi], %[t5]\n\t"
      "movq 24(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "adcxq %[t6], %[t6]\n\t"
      "adoxq %[lo], %[t6]\n\t"
      "adcxq %[t7], %[t7]\n\t"
      "adoxq %[hi], %[t7]\n\t"
      KVT_P256X_STEP("t0", "t1", "t2", "t3")
      KVT_P256X_STEP("t1", "t2", "t3", "t0")
      KVT_P256X_STEP("t2", "t3", "t0", "t1")
      KVT_P256X_STEP("t3", "t0", "t1", "t2")
      // Plus the high half: below 2p.
      "xorl %k[lo], %k[lo]\n\t"
      "addq %[t4], %[t0]\n\t"
      "adcq %[t5], %[t1]\n\t"
      "adcq %[t6], %[t2]\n\t"
      "adcq %[t7], %[t3]\n\t"
      "adcq $0, %[lo]\n\t"
      "movq %[t0], %[t4]\n\t"
      "movq %[t1], %[t5]\n\t"
      "movq %[t2], %[t6]\n\t"
      "movq %[t3], %[t7]\n\t"
      "subq $-1, %[t4]\n\t"
      "sbbq %[p1], %[t5]\n\t"
      "sbbq $0, %[t6]\n\t"
      "sbbq %[p3], %[t7]\n\t"
      "sbbq $0, %[lo]\n\t"
      "cmovncq %[t4], %[t0]\n\t"
      "cmovncq %[t5], %[t1]\n\t"
      "cmovncq %[t6], %[t2]\n\t"
      "cmovncq %[t7], %[t3]\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
        [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi)
      : [a] "r"(a), [p1] "m"(kP256[1]), [p3] "m"(kP256[3]),
        "m"(*reinterpret_cast<const uint64_t(*)[4]>(a))
      : "rdx", "cc");
  r[0] = t0;
  r[1] = t1;
  r[2] = t2;
  r[3] = t3;
}
#undef KVT_P256X_STEP
#undef KVT_P256X_REDUCE
#else
__attribute__((noinline)) void FeMulP256(uint64_t *r, const uint64_t *a, const uint64_t *b) {
  uint64_t t[8];
  MulWide<4>(t, a, b);
  ReduceP256(r, t);
}
__attribute__((noinline)) void FeSqrP256(uint64_t *r, const uint64_t *a) {
  uint64_t t[8];
  SqrWide<4>(t, a);
  ReduceP256(r, t);
}
// Never selected elsewhere (HasMulxAdx).
void FeMulP256Adx(uint64_t *r, const uint64_t *a, const uint64_t *b) { FeMulP256(r, a, b); }
void FeSqrP256Adx(uint64_t *r, const uint64_t *a) { FeSqrP256(r, a); }
#endif

// P-521: p = 2^521 - 1, so t = high·2^521 + low ≡ high + low, and that sum
// (below 2p for t below p²) needs at most one subtraction of p. Elements
// stay in the plain form.
__attribute__((always_inline)) inline void ReduceP521(uint64_t *r, const uint64_t *t) {
  uint64_t sum[9];
  u128 carry = 0;
#pragma GCC unroll 9
  for (int i = 0; i < 9; i++) {
    uint64_t low = i < 8 ? t[i] : t[8] & 0x1FF;
    uint64_t high = (t[i + 8] >> 9) | (t[i + 9] << 55);
    carry += static_cast<u128>(low) + high;
    sum[i] = static_cast<uint64_t>(carry);
    carry >>= 64;
  }
  // sum ≥ p exactly when sum + 1 reaches 2^521; sum + 1 - 2^521 is then sum - p.
  uint64_t less[9];
  carry = 1;
#pragma GCC unroll 9
  for (int i = 0; i < 9; i++) {
    carry += sum[i];
    less[i] = static_cast<uint64_t>(carry);
    carry >>= 64;
  }
  uint64_t over = 0 - (less[8] >> 9);
  less[8] &= 0x1FF;
  SelectN<9>(r, less, sum, over);
}

__attribute__((noinline)) void FeMulP521(uint64_t *r, const uint64_t *a, const uint64_t *b) {
  uint64_t t[18];
  MulWide<9>(t, a, b);
  ReduceP521(r, t);
}
__attribute__((noinline)) void FeSqrP521(uint64_t *r, const uint64_t *a) {
  uint64_t t[18];
  SqrWide<9>(t, a);
  ReduceP521(r, t);
}

#if defined(__x86_64__) && !defined(_WIN32)
// The P-521 products with mulx and adcx/adox (see the P-256 ones). Nine limbs
// take more registers than an asm statement's operands leave to the compiler,
// so these are whole functions in the System V convention (r in rdi, a in
// rsi, b in rdx): nine accumulator words in rdi and r8-r15, rax and rbx for
// each product's halves, rbp left as the frame pointer. The low nine words of
// the product go to the stack as they are done, r's address above them.
//
// One multiply-accumulate: lo into one word on CF, hi into the next on OF.
#define KVT_P521X_MAC(offset, lo, hi)                                                              \
  "mulxq " #offset "(%rsi), %rax, %rbx\n\t"                                                        \
  "adcxq %rax, %" #lo "\n\t"                                                                       \
  "adoxq %rbx, %" #hi "\n\t"

// The last product of a row, a8·rdx: its high word is the row's new top word
// (in the register of a word already stored), which also takes both carries.
#define KVT_P521X_TOP(lo, top)                                                                     \
  "mulxq 64(%rsi), %rax, %" #top "\n\t"                                                            \
  "adcxq %rax, %" #lo "\n\t"                                                                       \
  "movl $0, %eax\n\t"                                                                              \
  "adcxq %rax, %" #top "\n\t"                                                                      \
  "adoxq %rax, %" #top "\n\t"

// Row i (offset 8i): words i..i+8 in w0..w8 += a·b[i]; word i is then final
// and stored, and its register takes word i+9. The xor clears CF and OF.
#define KVT_P521X_ROW(offset, w0, w1, w2, w3, w4, w5, w6, w7, w8)                                  \
  "movq " #offset "(%rcx), %rdx\n\t"                                                               \
  "xorl %eax, %eax\n\t"                                                                            \
  "mulxq (%rsi), %rax, %rbx\n\t"                                                                   \
  "adcxq %rax, %" #w0 "\n\t"                                                                       \
  "movq %" #w0 ", " #offset "(%rsp)\n\t"                                                           \
  "adoxq %rbx, %" #w1 "\n\t"                                                                       \
  KVT_P521X_MAC(8, w1, w2) KVT_P521X_MAC(16, w2, w3) KVT_P521X_MAC(24, w3, w4)                    \
  KVT_P521X_MAC(32, w4, w5) KVT_P521X_MAC(40, w5, w6) KVT_P521X_MAC(48, w6, w7)                   \
  KVT_P521X_MAC(56, w7, w8) KVT_P521X_TOP(w8, w0)

// t mod 2^521 + t >> 521 for t = words 0..8 on the stack and 9..17 in rdi,
// r8-r15: below 2p, less p where the sum plus one reaches 2^521 (sum + 1 -
// 2^521 is then sum - p), by masks rather than a branch. Stored to r.
#define KVT_P521X_REDUCE                                                                           \
  "movq 64(%rsp), %rcx\n\t"                                                                        \
  "movl %ecx, %edx\n\t"                                                                            \
  "andl $0x1ff, %edx\n\t"                                                                          \
  "shrdq $9, %rdi, %rcx\n\t"                                                                       \
  "shrdq $9, %r8, %rdi\n\t"                                                                        \
  "shrdq $9, %r9, %r8\n\t"                                                                         \
  "shrdq $9, %r10, %r9\n\t"                                                                        \
  "shrdq $9, %r11, %r10\n\t"                                                                       \
  "shrdq $9, %r12, %r11\n\t"                                                                       \
  "shrdq $9, %r13, %r12\n\t"                                                                       \
  "shrdq $9, %r14, %r13\n\t"                                                                       \
  "shrdq $9, %r15, %r14\n\t"                                                                       \
  "addq (%rsp), %rcx\n\t"                                                                          \
  "adcq 8(%rsp), %rdi\n\t"                                                                         \
  "adcq 16(%rsp), %r8\n\t"                                                                         \
  "adcq 24(%rsp), %r9\n\t"                                                                         \
  "adcq 32(%rsp), %r10\n\t"                                                                        \
  "adcq 40(%rsp), %r11\n\t"                                                                        \
  "adcq 48(%rsp), %r12\n\t"                                                                        \
  "adcq 56(%rsp), %r13\n\t"                                                                        \
  "adcq %rdx, %r14\n\t"                                                                            \
  "addq $1, %rcx\n\t"                                                                              \
  "adcq $0, %rdi\n\t"                                                                              \
  "adcq $0, %r8\n\t"                                                                               \
  "adcq $0, %r9\n\t"                                                                               \
  "adcq $0, %r10\n\t"                                                                              \
  "adcq $0, %r11\n\t"                                                                              \
  "adcq $0, %r12\n\t"                                                                              \
  "adcq $0, %r13\n\t"                                                                              \
  "adcq $0, %r14\n\t"                                                                              \
  "movq %r14, %rax\n\t"                                                                            \
  "shrq $9, %rax\n\t"                                                                              \
  "xorq $1, %rax\n\t"                                                                              \
  "andq $0x1ff, %r14\n\t"                                                                          \
  "subq %rax, %rcx\n\t"                                                                            \
  "sbbq $0, %rdi\n\t"                                                                              \
  "sbbq $0, %r8\n\t"                                                                               \
  "sbbq $0, %r9\n\t"                                                                               \
  "sbbq $0, %r10\n\t"                                                                              \
  "sbbq $0, %r11\n\t"                                                                              \
  "sbbq $0, %r12\n\t"                                                                              \
  "sbbq $0, %r13\n\t"                                                                              \
  "sbbq $0, %r14\n\t"                                                                              \
  "movq 72(%rsp), %rdx\n\t"                                                                        \
  "movq %rcx, (%rdx)\n\t"                                                                          \
  "movq %rdi, 8(%rdx)\n\t"                                                                         \
  "movq %r8, 16(%rdx)\n\t"                                                                         \
  "movq %r9, 24(%rdx)\n\t"                                                                         \
  "movq %r10, 32(%rdx)\n\t"                                                                        \
  "movq %r11, 40(%rdx)\n\t"                                                                        \
  "movq %r12, 48(%rdx)\n\t"                                                                        \
  "movq %r13, 56(%rdx)\n\t"                                                                        \
  "movq %r14, 64(%rdx)\n\t"

#define KVT_P521X_ENTER                                                                            \
  KVT_ASM_SAVE_CALLEE_SAVED                                                                        \
  "subq $80, %rsp\n\t"                                                                             \
  "movq %rdi, 72(%rsp)\n\t"

#define KVT_P521X_LEAVE                                                                            \
  "addq $80, %rsp\n\t"                                                                             \
  KVT_ASM_RESTORE_CALLEE_SAVED_AND_RETURN

// Operand scanning, a row per limb of b, the accumulator's registers
// turning by one each row.
__attribute__((naked, noinline)) void FeMulP521Adx(uint64_t *, const uint64_t *, const uint64_t *) {
  __asm__(KVT_P521X_ENTER
          "movq %rdx, %rcx\n\t"
          "xorl %edi, %edi\n\t"
          "xorl %r8d, %r8d\n\t"
          "xorl %r9d, %r9d\n\t"
          "xorl %r10d, %r10d\n\t"
          "xorl %r11d, %r11d\n\t"
          "xorl %r12d, %r12d\n\t"
          "xorl %r13d, %r13d\n\t"
          "xorl %r14d, %r14d\n\t"
          "xorl %r15d, %r15d\n\t"
          KVT_P521X_ROW(0, rdi, r8, r9, r10, r11, r12, r13, r14, r15)
          KVT_P521X_ROW(8, r8, r9, r10, r11, r12, r13, r14, r15, rdi)
          KVT_P521X_ROW(16, r9, r10, r11, r12, r13, r14, r15, rdi, r8)
          KVT_P521X_ROW(24, r10, r11, r12, r13, r14, r15, rdi, r8, r9)
          KVT_P521X_ROW(32, r11, r12, r13, r14, r15, rdi, r8, r9, r10)
          KVT_P521X_ROW(40, r12, r13, r14, r15, rdi, r8, r9, r10, r11)
          KVT_P521X_ROW(48, r13, r14, r15, rdi, r8, r9, r10, r11, r12)
          KVT_P521X_ROW(56, r14, r15, rdi, r8, r9, r10, r11, r12, r13)
          KVT_P521X_ROW(64, r15, rdi, r8, r9, r10, r11, r12, r13, r14)
          KVT_P521X_REDUCE
          KVT_P521X_LEAVE);
}
#undef KVT_P521X_ROW

// A word of the square on the stack (below word 9) or in its register:
// doubled on CF, the diagonal's half added on OF.
#define KVT_P521X_DOUBLE_STACK(offset, half)                                                       \
  "movq " #offset "(%rsp), %rcx\n\t"                                                               \
  "adcxq %rcx, %rcx\n\t"                                                                           \
  "adoxq %" #half ", %rcx\n\t"                                                                     \
  "movq %rcx, " #offset "(%rsp)\n\t"
#define KVT_P521X_DOUBLE(word, half)                                                               \
  "adcxq %" #word ", %" #word "\n\t"                                                               \
  "adoxq %" #half ", %" #word "\n\t"
#define KVT_P521X_DIAGONAL(offset)                                                                 \
  "movq " #offset "(%rsi), %rdx\n\t"                                                               \
  "mulxq %rdx, %rax, %rbx\n\t"

// The cross products a_i·a_j (i < j) once, a row per limb, word k in the
// register k mod 9 (words 1..8 also stored when done); then the whole
// doubled on CF while the squares a_i² come in on OF. Words 9..16 of the
// cross sum stay in their registers and word 17 is zero.
__attribute__((naked, noinline)) void FeSqrP521Adx(uint64_t *, const uint64_t *) {
  __asm__(KVT_P521X_ENTER
          "xorl %r8d, %r8d\n\t"
          "xorl %r9d, %r9d\n\t"
          "xorl %r10d, %r10d\n\t"
          "xorl %r11d, %r11d\n\t"
          "xorl %r12d, %r12d\n\t"
          "xorl %r13d, %r13d\n\t"
          "xorl %r14d, %r14d\n\t"
          "xorl %r15d, %r15d\n\t"
          // a0·a1..a8 at words 1..9.
          "movq (%rsi), %rdx\n\t"
          "xorl %eax, %eax\n\t"
          KVT_P521X_MAC(8, r8, r9) KVT_P521X_MAC(16, r9, r10) KVT_P521X_MAC(24, r10, r11)
          KVT_P521X_MAC(32, r11, r12) KVT_P521X_MAC(40, r12, r13) KVT_P521X_MAC(48, r13, r14)
          KVT_P521X_MAC(56, r14, r15) KVT_P521X_TOP(r15, rdi)
          "movq %r8, 8(%rsp)\n\t"
          "movq %r9, 16(%rsp)\n\t"
          // a1·a2..a8 at words 3..10.
          "movq 8(%rsi), %rdx\n\t"
          "xorl %eax, %eax\n\t"
          KVT_P521X_MAC(16, r10, r11) KVT_P521X_MAC(24, r11, r12) KVT_P521X_MAC(32, r12, r13)
          KVT_P521X_MAC(40, r13, r14) KVT_P521X_MAC(48, r14, r15) KVT_P521X_MAC(56, r15, rdi)
          KVT_P521X_TOP(rdi, r8)
          "movq %r10, 24(%rsp)\n\t"
          "movq %r11, 32(%rsp)\n\t"
          // a2·a3..a8 at words 5..11.
          "movq 16(%rsi), %rdx\n\t"
          "xorl %eax, %eax\n\t"
          KVT_P521X_MAC(24, r12, r13) KVT_P521X_MAC(32, r13, r14) KVT_P521X_MAC(40, r14, r15)
          KVT_P521X_MAC(48, r15, rdi) KVT_P521X_MAC(56, rdi, r8) KVT_P521X_TOP(r8, r9)
          "movq %r12, 40(%rsp)\n\t"
          "movq %r13, 48(%rsp)\n\t"
          // a3·a4..a8 at words 7..12.
          "movq 24(%rsi), %rdx\n\t"
          "xorl %eax, %eax\n\t"
          KVT_P521X_MAC(32, r14, r15) KVT_P521X_MAC(40, r15, rdi) KVT_P521X_MAC(48, rdi, r8)
          KVT_P521X_MAC(56, r8, r9) KVT_P521X_TOP(r9, r10)
          "movq %r14, 56(%rsp)\n\t"
          "movq %r15, 64(%rsp)\n\t"
          // a4·a5..a8 at words 9..13.
          "movq 32(%rsi), %rdx\n\t"
          "xorl %eax, %eax\n\t"
          KVT_P521X_MAC(40, rdi, r8) KVT_P521X_MAC(48, r8, r9) KVT_P521X_MAC(56, r9, r10)
          KVT_P521X_TOP(r10, r11)
          // a5·a6..a8 at words 11..14.
          "movq 40(%rsi), %rdx\n\t"
          "xorl %eax, %eax\n\t"
          KVT_P521X_MAC(48, r9, r10) KVT_P521X_MAC(56, r10, r11) KVT_P521X_TOP(r11, r12)
          // a6·a7..a8 at words 13..15.
          "movq 48(%rsi), %rdx\n\t"
          "xorl %eax, %eax\n\t"
          KVT_P521X_MAC(56, r11, r12) KVT_P521X_TOP(r12, r13)
          // a7·a8 at words 15..16.
          "movq 56(%rsi), %rdx\n\t"
          "xorl %eax, %eax\n\t"
          KVT_P521X_TOP(r13, r14)
          // Word 0 of the cross sum is zero: a0²'s low half is word 0 as it is.
          // The square is below 2^1042: neither chain carries out of word 17.
          "xorl %r15d, %r15d\n\t"
          KVT_P521X_DIAGONAL(0)
          "movq %rax, (%rsp)\n\t"
          KVT_P521X_DOUBLE_STACK(8, rbx)
          KVT_P521X_DIAGONAL(8)
          KVT_P521X_DOUBLE_STACK(16, rax) KVT_P521X_DOUBLE_STACK(24, rbx)
          KVT_P521X_DIAGONAL(16)
          KVT_P521X_DOUBLE_STACK(32, rax) KVT_P521X_DOUBLE_STACK(40, rbx)
          KVT_P521X_DIAGONAL(24)
          KVT_P521X_DOUBLE_STACK(48, rax) KVT_P521X_DOUBLE_STACK(56, rbx)
          KVT_P521X_DIAGONAL(32)
          KVT_P521X_DOUBLE_STACK(64, rax) KVT_P521X_DOUBLE(rdi, rbx)
          KVT_P521X_DIAGONAL(40)
          KVT_P521X_DOUBLE(r8, rax) KVT_P521X_DOUBLE(r9, rbx)
          KVT_P521X_DIAGONAL(48)
          KVT_P521X_DOUBLE(r10, rax) KVT_P521X_DOUBLE(r11, rbx)
          KVT_P521X_DIAGONAL(56)
          KVT_P521X_DOUBLE(r12, rax) KVT_P521X_DOUBLE(r13, rbx)
          KVT_P521X_DIAGONAL(64)
          KVT_P521X_DOUBLE(r14, rax) KVT_P521X_DOUBLE(r15, rbx)
          KVT_P521X_REDUCE
          KVT_P521X_LEAVE);
}
#undef KVT_P521X_DIAGONAL
#undef KVT_P521X_DOUBLE
#undef KVT_P521X_DOUBLE_STACK
#undef KVT_P521X_LEAVE
#undef KVT_P521X_ENTER
#undef KVT_P521X_REDUCE
#undef KVT_P521X_TOP
#undef KVT_P521X_MAC
#else
// Never selected elsewhere (HasMulxAdx, SelectForm).
void FeMulP521Adx(uint64_t *r, const uint64_t *a, const uint64_t *b) { FeMulP521(r, a, b); }
void FeSqrP521Adx(uint64_t *r, const uint64_t *a) { FeSqrP521(r, a); }
#endif

template <int N>
__attribute__((noinline)) void FeMulCall(const Modulus &M, uint64_t *r, const uint64_t *a,
                                         const uint64_t *b) {
  FeMulBody<N>(M, r, a, b);
}
template <int N>
__attribute__((noinline)) void FeSqrCall(const Modulus &M, uint64_t *r, const uint64_t *a) {
  FeSqrBody<N>(M, r, a);
}

// The 256-bit and smaller fields are inlined into the point formulas, where
// the call overhead would cost a tenth of a verification; the wider ones are
// called, which keeps the code size and compile time in bounds. The special
// primes take their own reductions.
template <int N>
inline void FeMul(const Modulus &M, uint64_t *r, const uint64_t *a, const uint64_t *b) {
  if constexpr (N == 4) {
    if (M.form == kFormP256Adx) return FeMulP256Adx(r, a, b);
    if (M.form == kFormP256) return FeMulP256(r, a, b);
  }
  if constexpr (N == 9) {
    if (M.form == kFormP521Adx) return FeMulP521Adx(r, a, b);
    if (M.form == kFormP521) return FeMulP521(r, a, b);
  }
  if constexpr (N <= 4) {
    FeMulBody<N>(M, r, a, b);
  } else {
    FeMulCall<N>(M, r, a, b);
  }
}
template <int N>
inline void FeSqr(const Modulus &M, uint64_t *r, const uint64_t *a) {
  if constexpr (N == 4) {
    if (M.form == kFormP256Adx) return FeSqrP256Adx(r, a);
    if (M.form == kFormP256) return FeSqrP256(r, a);
  }
  if constexpr (N == 9) {
    if (M.form == kFormP521Adx) return FeSqrP521Adx(r, a);
    if (M.form == kFormP521) return FeSqrP521(r, a);
  }
  if constexpr (N <= 4) {
    FeSqrBody<N>(M, r, a);
  } else {
    FeSqrCall<N>(M, r, a);
  }
}

template <int N>
__attribute__((always_inline)) inline void FeAdd(const Modulus &M, uint64_t *r, const uint64_t *a,
                                                 const uint64_t *b) {
  uint64_t s[N];
  uint64_t d[N];
  uint64_t carry = AddN<N>(s, a, b);
  uint64_t borrow = SubN<N>(d, s, M.m);
  uint64_t keep_s = 0 - static_cast<uint64_t>(borrow > carry);
  SelectN<N>(r, s, d, keep_s);
}

template <int N>
__attribute__((always_inline)) inline void FeSub(const Modulus &M, uint64_t *r, const uint64_t *a,
                                                 const uint64_t *b) {
  uint64_t d[N];
  uint64_t borrow = SubN<N>(d, a, b);
  uint64_t add[N];
  uint64_t mask = 0 - borrow;
#pragma GCC unroll 16
  for (int i = 0; i < N; i++) add[i] = M.m[i] & mask;
  AddN<N>(r, d, add);
}

template <int N> inline void FeToMont(const Modulus &M, uint64_t *r, const uint64_t *a) {
  FeMul<N>(M, r, a, M.r2);
}

template <int N> inline void FeFromMont(const Modulus &M, uint64_t *r, const uint64_t *a) {
  uint64_t one[N] = {1};
  FeMul<N>(M, r, a, one);
}

// a^e for a in Montgomery form and a public exponent, 4-bit fixed window.
template <int N> void FeExp(const Modulus &M, uint64_t *r, const uint64_t *a, const uint64_t *e) {
  uint64_t table[16][N];
  std::memcpy(table[0], M.one, sizeof(table[0]));
  std::memcpy(table[1], a, sizeof(table[1]));
  for (int i = 2; i < 16; i++) FeMul<N>(M, table[i], table[i - 1], a);
  uint64_t acc[N];
  std::memcpy(acc, M.one, sizeof(acc));
  int top = LimbsBitLength(e, N);
  int start = (top + 3) / 4 * 4;
  for (int bit = start - 4; bit >= 0; bit -= 4) {
    for (int i = 0; i < 4; i++) FeSqr<N>(M, acc, acc);
    int nibble = static_cast<int>((e[bit / 64] >> (bit % 64)) & 15);
    FeMul<N>(M, acc, acc, table[nibble]);
  }
  std::memcpy(r, acc, sizeof(acc));
  Ec_SecureZero(table, sizeof(table));
  Ec_SecureZero(acc, sizeof(acc));
}

// a^-1 by Fermat (the moduli are prime); the same steps for every a.
template <int N> inline void FeInv(const Modulus &M, uint64_t *r, const uint64_t *a) {
  FeExp<N>(M, r, a, M.m_minus_2);
}

// a^-1 mod m for 0 < a < m and m an odd prime, by the binary extended
// Euclidean algorithm in the plain form: x1·a ≡ u and x2·a ≡ v (mod m)
// throughout, until u or v reaches 1. Its steps follow a's bits: public
// values only.
template <int N> void InvertPublic(const Modulus &M, uint64_t *r, const uint64_t *a) {
  uint64_t u[N], v[N], x1[N] = {1}, x2[N] = {};
  std::memcpy(u, a, sizeof(u));
  std::memcpy(v, M.m, sizeof(v));
  auto is_one = [](const uint64_t *x) {
    uint64_t high = 0;
    for (int i = 1; i < N; i++) high |= x[i];
    return x[0] == 1 && high == 0;
  };
  // x·2^-1 mod m: x + m is even when x is odd, and its carry is the top bit.
  auto halve = [&M](uint64_t *x) {
    uint64_t carry = (x[0] & 1) != 0 ? AddN<N>(x, x, M.m) : 0;
    for (int i = 0; i < N - 1; i++) x[i] = (x[i] >> 1) | (x[i + 1] << 63);
    x[N - 1] = (x[N - 1] >> 1) | (carry << 63);
  };
  auto shift = [](uint64_t *x) {
    for (int i = 0; i < N - 1; i++) x[i] = (x[i] >> 1) | (x[i + 1] << 63);
    x[N - 1] >>= 1;
  };
  while (!is_one(u) && !is_one(v)) {
    while ((u[0] & 1) == 0) {
      shift(u);
      halve(x1);
    }
    while ((v[0] & 1) == 0) {
      shift(v);
      halve(x2);
    }
    // Both odd and coprime: they differ unless both are 1, which ended the loop.
    if (EcLimbs_Compare(u, v, N) > 0) {
      SubN<N>(u, u, v);
      FeSub<N>(M, x1, x1, x2);
    } else {
      SubN<N>(v, v, u);
      FeSub<N>(M, x2, x2, x1);
    }
  }
  std::memcpy(r, is_one(u) ? x1 : x2, sizeof(u));
}

template <int N> inline bool FeEqual(const uint64_t *a, const uint64_t *b) {
  return EcLimbs_Compare(a, b, N) == 0;
}

template <int N> inline bool FeIsZero(const uint64_t *a) { return EcLimbs_IsZero(a, N); }

// ---- Points ---------------------------------------------------------------------------

template <int N> void PointDouble(const EcMath &c, Jacobian &r, const Jacobian &p) {
  const Modulus &M = c.p;
  uint64_t xx[N], yy[N], yyyy[N], zz[N], s[N], m[N], t[N], u[N];
  FeSqr<N>(M, yy, p.Y);
  FeSqr<N>(M, yyyy, yy);
  FeSqr<N>(M, zz, p.Z);
  // s = 4·X·YY
  FeMul<N>(M, s, p.X, yy);
  FeAdd<N>(M, s, s, s);
  FeAdd<N>(M, s, s, s);
  // m = 3·XX + a·ZZ², with the short forms for a = 0 and a = -3
  if (c.a_is_minus_3) {
    FeSub<N>(M, t, p.X, zz);
    FeAdd<N>(M, u, p.X, zz);
    FeMul<N>(M, m, t, u);
    FeAdd<N>(M, t, m, m);
    FeAdd<N>(M, m, t, m);
  } else {
    FeSqr<N>(M, xx, p.X);
    FeAdd<N>(M, m, xx, xx);
    FeAdd<N>(M, m, m, xx);
    if (!c.a_is_zero) {
      FeSqr<N>(M, t, zz);
      FeMul<N>(M, t, t, c.a);
      FeAdd<N>(M, m, m, t);
    }
  }
  // Z3 = (Y + Z)² - YY - ZZ = 2·Y·Z, before Y is overwritten
  FeAdd<N>(M, u, p.Y, p.Z);
  FeSqr<N>(M, u, u);
  FeSub<N>(M, u, u, yy);
  FeSub<N>(M, r.Z, u, zz);
  // X3 = m² - 2s; Y3 = m·(s - X3) - 8·YYYY
  FeSqr<N>(M, t, m);
  FeSub<N>(M, t, t, s);
  FeSub<N>(M, t, t, s);
  FeSub<N>(M, s, s, t);
  FeMul<N>(M, s, m, s);
  FeAdd<N>(M, yyyy, yyyy, yyyy);
  FeAdd<N>(M, yyyy, yyyy, yyyy);
  FeAdd<N>(M, yyyy, yyyy, yyyy);
  FeSub<N>(M, r.Y, s, yyyy);
  std::memcpy(r.X, t, sizeof(t));
}

// r = p + q. With q_z_one, q's Z is known to be one (a table entry), which
// saves the multiplications by Z2.
template <int N, bool q_z_one>
void PointAdd(const EcMath &c, Jacobian &r, const Jacobian &p, const Jacobian &q) {
  const Modulus &M = c.p;
  if (FeIsZero<N>(p.Z)) {
    r = q;
    return;
  }
  if (!q_z_one && FeIsZero<N>(q.Z)) {
    r = p;
    return;
  }
  uint64_t z1z1[N], z2z2[N], u1[N], u2[N], s1[N], s2[N], h[N], i[N], j[N], rr[N], v[N];
  FeSqr<N>(M, z1z1, p.Z);
  FeMul<N>(M, u2, q.X, z1z1);
  FeMul<N>(M, s2, q.Y, p.Z);
  FeMul<N>(M, s2, s2, z1z1);
  if (q_z_one) {
    std::memcpy(u1, p.X, sizeof(u1));
    std::memcpy(s1, p.Y, sizeof(s1));
  } else {
    FeSqr<N>(M, z2z2, q.Z);
    FeMul<N>(M, u1, p.X, z2z2);
    FeMul<N>(M, s1, p.Y, q.Z);
    FeMul<N>(M, s1, s1, z2z2);
  }
  FeSub<N>(M, h, u2, u1);
  FeSub<N>(M, rr, s2, s1);
  if (FeIsZero<N>(h)) {
    if (FeIsZero<N>(rr)) {
      PointDouble<N>(c, r, p); // p = q
    } else {
      std::memset(&r, 0, sizeof(r)); // p = -q
    }
    return;
  }
  FeAdd<N>(M, rr, rr, rr);
  FeAdd<N>(M, i, h, h);
  FeSqr<N>(M, i, i);
  FeMul<N>(M, j, h, i);
  FeMul<N>(M, v, u1, i);
  // Z3 = ((Z1 + Z2)² - Z1Z1 - Z2Z2)·H = 2·Z1·Z2·H
  if (q_z_one) {
    FeAdd<N>(M, r.Z, p.Z, p.Z);
    FeMul<N>(M, r.Z, r.Z, h);
  } else {
    uint64_t z[N];
    FeAdd<N>(M, z, p.Z, q.Z);
    FeSqr<N>(M, z, z);
    FeSub<N>(M, z, z, z1z1);
    FeSub<N>(M, z, z, z2z2);
    FeMul<N>(M, r.Z, z, h);
  }
  // X3 = rr² - J - 2V; Y3 = rr·(V - X3) - 2·S1·J
  uint64_t x3[N];
  FeSqr<N>(M, x3, rr);
  FeSub<N>(M, x3, x3, j);
  FeSub<N>(M, x3, x3, v);
  FeSub<N>(M, x3, x3, v);
  FeSub<N>(M, v, v, x3);
  FeMul<N>(M, v, rr, v);
  FeMul<N>(M, s1, s1, j);
  FeAdd<N>(M, s1, s1, s1);
  FeSub<N>(M, r.Y, v, s1);
  std::memcpy(r.X, x3, sizeof(x3));
}

template <int N> void PointNegate(const EcMath &c, Jacobian &r, const Jacobian &p) {
  uint64_t zero[N] = {};
  for (int i = 0; i < N; i++) {
    r.X[i] = p.X[i];
    r.Z[i] = p.Z[i];
  }
  FeSub<N>(c.p, r.Y, zero, p.Y);
}

template <int N> void PointFromAffine(const EcMath &c, Jacobian &r, const EcAffine &a) {
  std::memset(&r, 0, sizeof(r));
  if (a.infinity) return;
  FeToMont<N>(c.p, r.X, a.x);
  FeToMont<N>(c.p, r.Y, a.y);
  std::memcpy(r.Z, c.p.one, sizeof(uint64_t) * N);
}

template <int N> void PointToAffine(const EcMath &c, EcAffine &r, const Jacobian &p) {
  std::memset(&r, 0, sizeof(r));
  if (FeIsZero<N>(p.Z)) {
    r.infinity = true;
    return;
  }
  uint64_t zinv[N], z2[N], t[N];
  FeInv<N>(c.p, zinv, p.Z);
  FeSqr<N>(c.p, z2, zinv);
  FeMul<N>(c.p, t, p.X, z2);
  FeFromMont<N>(c.p, r.x, t);
  FeMul<N>(c.p, z2, z2, zinv);
  FeMul<N>(c.p, t, p.Y, z2);
  FeFromMont<N>(c.p, r.y, t);
  Ec_SecureZero(zinv, sizeof(zinv));
  Ec_SecureZero(z2, sizeof(z2));
  Ec_SecureZero(t, sizeof(t));
}

// Odd multiples P, 3P, 5P, ... of a point.
template <int N> void OddMultiples(const EcMath &c, Jacobian *table, int count, const Jacobian &p) {
  Jacobian twice;
  PointDouble<N>(c, twice, p);
  table[0] = p;
  for (int i = 1; i < count; i++) PointAdd<N, false>(c, table[i], table[i - 1], twice);
}

// Width-w non-adjacent form, least significant digit first; returns the digit
// count. The scalar is read a window at a time where a digit starts and a bit
// at a time between digits; `carry` is what the last negative digit borrowed
// from the bits above it.
int ComputeWnaf(std::vector<int8_t> &digits, const uint64_t *k, int k_limbs, int w) {
  const int bits = LimbsBitLength(k, k_limbs);
  digits.assign(static_cast<size_t>(bits) + 1, 0);
  auto read = [k, k_limbs](int position, int count) {
    int limb = position / 64;
    int shift = position % 64;
    uint64_t v = k[limb] >> shift;
    if (shift + count > 64 && limb + 1 < k_limbs) v |= k[limb + 1] << (64 - shift);
    return static_cast<int>(v & ((uint64_t{1} << count) - 1));
  };
  int carry = 0;
  int length = 0;
  int bit = 0;
  while (bit < bits) {
    if (read(bit, 1) == carry) {
      bit++;
      continue;
    }
    int count = w < bits - bit ? w : bits - bit;
    int digit = read(bit, count) + carry;
    carry = (digit >> (w - 1)) & 1;
    digit -= carry << w;
    digits[static_cast<size_t>(bit)] = static_cast<int8_t>(digit);
    length = bit + 1;
    bit += count;
  }
  if (carry != 0) {
    digits[static_cast<size_t>(bits)] = 1;
    length = bits + 1;
  }
  return length;
}

template <int N, bool z_one>
void AddDigit(const EcMath &c, Jacobian &r, const Jacobian *table, int digit) {
  if (digit > 0) {
    PointAdd<N, z_one>(c, r, r, table[(digit - 1) / 2]);
  } else if (digit < 0) {
    Jacobian neg;
    PointNegate<N>(c, neg, table[(-digit - 1) / 2]);
    PointAdd<N, z_one>(c, r, r, neg);
  }
}

// r = a·G + b·P from their wNAF digits; either digit list may be empty.
template <int N>
void DoubleScalar(const EcMath &c, Jacobian &r, const std::vector<int8_t> &g_digits, int g_length,
                  const Jacobian *p_table, const std::vector<int8_t> &p_digits, int p_length) {
  std::memset(&r, 0, sizeof(r));
  int top = g_length > p_length ? g_length : p_length;
  bool started = false;
  for (int i = top - 1; i >= 0; i--) {
    if (started) PointDouble<N>(c, r, r);
    if (i < g_length && g_digits[i] != 0) {
      AddDigit<N, true>(c, r, c.g_table, g_digits[i]);
      started = true;
    }
    if (i < p_length && p_digits[i] != 0) {
      AddDigit<N, false>(c, r, p_table, p_digits[i]);
      started = true;
    }
  }
}

// ---- Curve set-up -------------------------------------------------------------------

void ModulusInit(Modulus &M, const uint64_t *m, int limbs) {
  std::memset(&M, 0, sizeof(M));
  std::memcpy(M.m, m, sizeof(M.m));
  M.bits = LimbsBitLength(m, limbs);
  // Newton's iteration doubles the correct low bits each round: 1 → 64 in six.
  uint64_t inv = 1;
  for (int i = 0; i < 6; i++) inv *= 2 - m[0] * inv;
  M.minv = 0 - inv;
  // R mod m and R² mod m by modular doubling of 1.
  uint64_t v[EC_MAX_LIMBS] = {1};
  uint64_t d[EC_MAX_LIMBS + 1];
  for (int i = 0; i < 2 * 64 * limbs; i++) {
    uint64_t carry = LimbsAdd(v, v, v, limbs);
    uint64_t borrow = LimbsSub(d, v, m, limbs);
    if (carry || !borrow) std::memcpy(v, d, sizeof(uint64_t) * limbs);
    if (i == 64 * limbs - 1) std::memcpy(M.one, v, sizeof(M.one));
  }
  std::memcpy(M.r2, v, sizeof(M.r2));
  uint64_t two[EC_MAX_LIMBS] = {2};
  LimbsSub(M.m_minus_2, m, two, limbs);
}

// mulx (BMI2) and adcx/adox (ADX) are there to use.
bool HasMulxAdx() {
#if defined(__x86_64__)
  return Cpu_HasMulxAdx()
#if defined(KVT_TEST_HOOKS)
         // The tests run the older routines too on a processor that has both.
         && getenv("KVT_TEST_EC_MULQ") == nullptr
#endif
      ;
#else
  return false;
#endif
}

// Picks the special reduction of a prime that has one. The plain form of
// P-521 makes one and R² both 1.
void SelectForm(Modulus &M, int limbs) {
  if (limbs == 4 && EcLimbs_Compare(M.m, kP256, 4) == 0) {
    M.form = HasMulxAdx() ? kFormP256Adx : kFormP256;
    return;
  }
  uint64_t p521[EC_MAX_LIMBS];
  for (int i = 0; i < EC_MAX_LIMBS; i++) p521[i] = i < 8 ? ~0ULL : 0x1FF;
  if (limbs == 9 && EcLimbs_Compare(M.m, p521, 9) == 0) {
    M.form = HasMulxAdx() ? kFormP521Adx : kFormP521;
    uint64_t one[EC_MAX_LIMBS] = {1};
    std::memcpy(M.one, one, sizeof(M.one));
    std::memcpy(M.r2, one, sizeof(M.r2));
  }
}

template <int N> void BuildTables(EcMath &c, const EcNamedCurve &named) {
  uint64_t v[EC_MAX_LIMBS];
  LimbsFromHex(v, named.a);
  FeToMont<N>(c.p, c.a, v);
  uint64_t minus_3[EC_MAX_LIMBS] = {3};
  LimbsSub(minus_3, c.p.m, minus_3, N);
  c.a_is_zero = EcLimbs_IsZero(v, N);
  c.a_is_minus_3 = EcLimbs_Compare(v, minus_3, N) == 0;
  LimbsFromHex(v, named.b);
  FeToMont<N>(c.p, c.b, v);
  EcAffine g = {};
  LimbsFromHex(g.x, named.gx);
  LimbsFromHex(g.y, named.gy);
  PointFromAffine<N>(c, c.g, g);
  Jacobian table[kGTableSize];
  OddMultiples<N>(c, table, kGTableSize, c.g);
  // The table is kept with Z = 1 so that additions from it take the mixed form.
  for (int i = 0; i < kGTableSize; i++) {
    EcAffine a;
    PointToAffine<N>(c, a, table[i]);
    PointFromAffine<N>(c, c.g_table[i], a);
  }
}

EcMath *BuildCurve(const EcNamedCurve &named) {
  EcMath *c = new EcMath();
  uint64_t v[EC_MAX_LIMBS];
  LimbsFromHex(v, named.p);
  int bits = LimbsBitLength(v, EC_MAX_LIMBS);
  c->limbs = bits <= 192 ? 3 : bits <= 256 ? 4 : bits <= 384 ? 6 : 9;
  c->field_bytes = (bits + 7) / 8;
  c->sqrt_case = named.sqrt_case;
  ModulusInit(c->p, v, c->limbs);
  SelectForm(c->p, c->limbs);
  uint64_t one[EC_MAX_LIMBS] = {1};
  LimbsAdd(c->sqrt_exponent, v, one, c->limbs);
  for (int s = 0; s < 2; s++) {
    for (int i = 0; i < c->limbs; i++)
      c->sqrt_exponent[i] =
          (c->sqrt_exponent[i] >> 1) | (i + 1 < c->limbs ? c->sqrt_exponent[i + 1] << 63 : 0);
  }
  LimbsFromHex(v, named.n);
  ModulusInit(c->n, v, c->limbs);
  c->order_bytes = (c->n.bits + 7) / 8;
  switch (c->limbs) {
  case 3: BuildTables<3>(*c, named); break;
  case 4: BuildTables<4>(*c, named); break;
  case 6: BuildTables<6>(*c, named); break;
  default: BuildTables<9>(*c, named); break;
  }
  return c;
}

// ---- Operations ------------------------------------------------------------------

template <int N> void ComputeRightSide(const EcMath &c, uint64_t *rhs, const uint64_t *x_mont) {
  FeSqr<N>(c.p, rhs, x_mont);
  FeAdd<N>(c.p, rhs, rhs, c.a);
  FeMul<N>(c.p, rhs, rhs, x_mont);
  FeAdd<N>(c.p, rhs, rhs, c.b);
}

template <int N> bool IsOnCurve(const EcMath &c, const uint64_t *x, const uint64_t *y) {
  if (FeIsZero<N>(x) || FeIsZero<N>(y)) return false;
  if (EcLimbs_Compare(x, c.p.m, N) >= 0 || EcLimbs_Compare(y, c.p.m, N) >= 0) return false;
  uint64_t xm[N], ym[N], lhs[N], rhs[N];
  FeToMont<N>(c.p, xm, x);
  FeToMont<N>(c.p, ym, y);
  FeSqr<N>(c.p, lhs, ym);
  ComputeRightSide<N>(c, rhs, xm);
  return FeEqual<N>(lhs, rhs);
}

template <int N> bool Decompress(const EcMath &c, const uint64_t *x, bool odd, uint64_t *y) {
  std::memset(y, 0, sizeof(uint64_t) * N);
  if (c.sqrt_case != 1 || EcLimbs_Compare(x, c.p.m, N) >= 0) return false;
  uint64_t xm[N], rhs[N], root[N];
  FeToMont<N>(c.p, xm, x);
  ComputeRightSide<N>(c, rhs, xm);
  FeExp<N>(c.p, root, rhs, c.sqrt_exponent);
  FeFromMont<N>(c.p, y, root);
  if (((y[0] & 1) != 0) != odd && !FeIsZero<N>(y)) LimbsSub(y, c.p.m, y, N);
  return true;
}

template <int N> void Add(const EcMath &c, EcAffine *r, const EcAffine *p1, const EcAffine *p2) {
  Jacobian a, b, sum;
  PointFromAffine<N>(c, a, *p1);
  PointFromAffine<N>(c, b, *p2);
  PointAdd<N, false>(c, sum, a, b);
  PointToAffine<N>(c, *r, sum);
}

template <int N>
void Multiply(const EcMath &c, EcAffine *r, const EcAffine *p, const uint64_t *k, int k_limbs,
              bool negative) {
  Jacobian point, table[kQTableSize], result;
  PointFromAffine<N>(c, point, *p);
  OddMultiples<N>(c, table, kQTableSize, point);
  std::vector<int8_t> digits, none;
  int length = ComputeWnaf(digits, k, k_limbs, kQWindow);
  DoubleScalar<N>(c, result, none, 0, table, digits, length);
  if (negative) PointNegate<N>(c, result, result);
  PointToAffine<N>(c, *r, result);
}

template <int N>
void MultiplyModulo(const EcMath &c, bool order, uint64_t *r, const uint64_t *a,
                    const uint64_t *b) {
  const Modulus &M = order ? c.n : c.p;
  uint64_t am[N], bm[N], t[N];
  FeToMont<N>(M, am, a);
  if (a == b) {
    FeSqr<N>(M, t, am);
  } else {
    FeToMont<N>(M, bm, b);
    FeMul<N>(M, t, am, bm);
  }
  // Leaving the internal form would reduce a result left at m or above: such
  // a result is passed on as it is, for the check to see.
  if (EcLimbs_Compare(t, M.m, N) >= 0) {
    std::memcpy(r, t, sizeof(t));
    return;
  }
  FeFromMont<N>(M, r, t);
}

template <int N> void InvertModulo(const EcMath &c, bool order, uint64_t *r, const uint64_t *a) {
  InvertPublic<N>(order ? c.n : c.p, r, a);
}

template <int N> bool InRange(const uint64_t *v, const Modulus &M) {
  return !FeIsZero<N>(v) && EcLimbs_Compare(v, M.m, N) < 0;
}

template <int N>
bool EcdsaVerify(const EcMath &c, const EcAffine *q, const uint64_t *e, const uint64_t *r,
                 const uint64_t *s) {
  if (!InRange<N>(r, c.n) || !InRange<N>(s, c.n)) return false;
  uint64_t e_red[N], sm[N], w[N], u1[N], u2[N];
  // e has at most the order's bit count, so it is below 2n.
  if (LimbsSub(e_red, e, c.n.m, N) != 0) std::memcpy(e_red, e, sizeof(e_red));
  // s is public: the inverse need not take the same steps for every value.
  InvertPublic<N>(c.n, sm, s);
  FeToMont<N>(c.n, w, sm);
  // A normal operand times a Montgomery one gives a normal product.
  FeMul<N>(c.n, u1, e_red, w);
  FeMul<N>(c.n, u2, r, w);
  Jacobian qj, table[kQTableSize], x;
  PointFromAffine<N>(c, qj, *q);
  OddMultiples<N>(c, table, kQTableSize, qj);
  std::vector<int8_t> g_digits, q_digits;
  int g_length = ComputeWnaf(g_digits, u1, N, kGWindow);
  int q_length = ComputeWnaf(q_digits, u2, N, kQWindow);
  DoubleScalar<N>(c, x, g_digits, g_length, table, q_digits, q_length);
  if (FeIsZero<N>(x.Z)) return false;
  // x(X) = X/Z² is compared as X = r'·Z² for the candidates r' ≡ r (mod n)
  // below p: r, and r + n when n < p. That saves the inversion.
  uint64_t z2[N], candidate[N], t[N];
  FeSqr<N>(c.p, z2, x.Z);
  std::memcpy(candidate, r, sizeof(candidate));
  for (int round = 0; round < 2; round++) {
    if (EcLimbs_Compare(candidate, c.p.m, N) >= 0) break;
    FeToMont<N>(c.p, t, candidate);
    FeMul<N>(c.p, t, t, z2);
    if (FeEqual<N>(t, x.X)) return true;
    if (LimbsAdd(candidate, candidate, c.n.m, N) != 0) break;
  }
  return false;
}

// Overwrites the stack below the caller, where the field and point routines
// of the ladder left their secret-derived temporaries.
__attribute__((noinline)) void BurnStack() {
  uint8_t area[16384];
  Ec_SecureZero(area, sizeof(area));
}

// Temporaries of signing in one block so that they are zeroed together.
template <int N> struct SignScratch {
  uint64_t k1[N + 1], k2[N + 1], n_wide[N + 1], scalar[N + 1];
  Jacobian r0, r1, t;
  EcAffine point;
  uint64_t rr[N], reduced[N], km[N], kinv[N], rm[N], dr[N], sum[N], e_red[N];
};

template <int N> void ConditionalSwap(Jacobian &a, Jacobian &b, uint64_t bit) {
  uint64_t mask = 0 - bit;
  uint64_t *pa = &a.X[0];
  uint64_t *pb = &b.X[0];
  for (size_t i = 0; i < sizeof(Jacobian) / sizeof(uint64_t); i++) {
    uint64_t t = (pa[i] ^ pb[i]) & mask;
    pa[i] ^= t;
    pb[i] ^= t;
  }
}

// k·G by a Montgomery ladder. k + n or k + 2n, whichever has the order's bit
// count plus one, gives the same point and a fixed top bit, so the ladder
// runs the same number of steps for every k.
template <int N> void LadderMultiplyG(const EcMath &c, SignScratch<N> &w, const uint64_t *k) {
  std::memset(w.n_wide, 0, sizeof(w.n_wide));
  std::memcpy(w.n_wide, c.n.m, sizeof(uint64_t) * N);
  std::memcpy(w.k1, k, sizeof(uint64_t) * N);
  w.k1[N] = 0;
  LimbsAdd(w.k1, w.k1, w.n_wide, N + 1);
  LimbsAdd(w.k2, w.k1, w.n_wide, N + 1);
  const int top = c.n.bits;
  uint64_t use_k1 = 0 - ((w.k1[top / 64] >> (top % 64)) & 1);
  LimbsSelect(w.scalar, w.k1, w.k2, use_k1, N + 1);
  w.r0 = c.g;
  PointDouble<N>(c, w.r1, c.g);
  for (int i = top - 1; i >= 0; i--) {
    uint64_t bit = (w.scalar[i / 64] >> (i % 64)) & 1;
    ConditionalSwap<N>(w.r0, w.r1, bit);
    PointAdd<N, false>(c, w.t, w.r0, w.r1);
    PointDouble<N>(c, w.r0, w.r0);
    w.r1 = w.t;
    ConditionalSwap<N>(w.r0, w.r1, bit);
  }
}

template <int N>
bool EcdsaSign(const EcMath &c, const uint64_t *d, const uint64_t *k, const uint64_t *e,
               uint64_t *r, uint64_t *s) {
  SignScratch<N> w;
  LadderMultiplyG<N>(c, w, k);
  PointToAffine<N>(c, w.point, w.r0);
  // x < p < 2n: one masked subtraction reduces it mod n.
  uint64_t borrow = LimbsSub(w.reduced, w.point.x, c.n.m, N);
  LimbsSelect(w.rr, w.point.x, w.reduced, 0 - borrow, N);
  borrow = LimbsSub(w.reduced, e, c.n.m, N);
  LimbsSelect(w.e_red, e, w.reduced, 0 - borrow, N);
  // s = k^-1 · (e + d·r) mod n
  FeToMont<N>(c.n, w.km, k);
  FeInv<N>(c.n, w.kinv, w.km);
  FeToMont<N>(c.n, w.rm, w.rr);
  FeMul<N>(c.n, w.dr, d, w.rm);
  FeAdd<N>(c.n, w.sum, w.e_red, w.dr);
  FeMul<N>(c.n, s, w.sum, w.kinv);
  std::memcpy(r, w.rr, sizeof(uint64_t) * N);
  bool ok = !FeIsZero<N>(r) && !FeIsZero<N>(s);
  Ec_SecureZero(&w, sizeof(w));
  BurnStack();
  return ok;
}

} // namespace

// ---- Public entry points ---------------------------------------------------------------

#define EC_DISPATCH(math, function, ...)                                                           \
  switch ((math)->limbs) {                                                                         \
  case 3: return function<3>(*(math), __VA_ARGS__);                                                \
  case 4: return function<4>(*(math), __VA_ARGS__);                                                \
  case 6: return function<6>(*(math), __VA_ARGS__);                                                \
  default: return function<9>(*(math), __VA_ARGS__);                                               \
  }

const EcMath *EcMath_Get(int index) {
  if (index < 0 || index >= EC_NAMED_CURVE_COUNT) return nullptr;
  // Built on first use; the tables of G cost a few inversions per curve.
  static std::once_flag once[EC_NAMED_CURVE_COUNT];
  static EcMath *curves[EC_NAMED_CURVE_COUNT];
  std::call_once(once[index], [index]() { curves[index] = BuildCurve(g_ec_named_curves[index]); });
  return curves[index];
}

int EcMath_GetLimbs(const EcMath *math) { return math->limbs; }
int EcMath_GetFieldBytes(const EcMath *math) { return math->field_bytes; }
int EcMath_GetOrderBits(const EcMath *math) { return math->n.bits; }
int EcMath_GetOrderBytes(const EcMath *math) { return math->order_bytes; }
const uint64_t *EcMath_GetOrder(const EcMath *math) { return math->n.m; }
const uint64_t *EcMath_GetPrime(const EcMath *math) { return math->p.m; }

bool EcMath_IsOnCurve(const EcMath *math, const uint64_t *x, const uint64_t *y) {
  KVT_CHECK_POINTER(math);
  EC_DISPATCH(math, IsOnCurve, x, y);
}

bool EcMath_Decompress(const EcMath *math, const uint64_t *x, bool odd, uint64_t *y) {
  KVT_CHECK_POINTER(math);
  EC_DISPATCH(math, Decompress, x, odd, y);
}

void EcMath_Add(const EcMath *math, EcAffine *r, const EcAffine *p1, const EcAffine *p2) {
  KVT_CHECK_POINTER(math);
  EC_DISPATCH(math, Add, r, p1, p2);
}

void EcMath_Multiply(const EcMath *math, EcAffine *r, const EcAffine *p, const uint64_t *k,
                     int k_limbs, bool negative) {
  KVT_CHECK_POINTER(math);
  EC_DISPATCH(math, Multiply, r, p, k, k_limbs, negative);
}

void EcMath_MultiplyModulo(const EcMath *math, bool order, uint64_t *r, const uint64_t *a,
                           const uint64_t *b) {
  KVT_CHECK_POINTER(math);
  EC_DISPATCH(math, MultiplyModulo, order, r, a, b);
}

void EcMath_InvertModulo(const EcMath *math, bool order, uint64_t *r, const uint64_t *a) {
  KVT_CHECK_POINTER(math);
  EC_DISPATCH(math, InvertModulo, order, r, a);
}

bool EcMath_EcdsaVerify(const EcMath *math, const EcAffine *q, const uint64_t *e, const uint64_t *r,
                        const uint64_t *s) {
  KVT_CHECK_POINTER(math);
  EC_DISPATCH(math, EcdsaVerify, q, e, r, s);
}

bool EcMath_EcdsaSign(const EcMath *math, const uint64_t *d, const uint64_t *k, const uint64_t *e,
                      uint64_t *r, uint64_t *s) {
  KVT_CHECK_POINTER(math);
  EC_DISPATCH(math, EcdsaSign, d, k, e, r, s);
}

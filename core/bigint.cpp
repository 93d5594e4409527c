// Big integers: signed magnitudes of 32-bit words. Division is word-wise long
// division (Knuth's algorithm D); modular exponentiation runs in Montgomery
// form over 64-bit limbs read from the word array: where the processor has
// mulx and adcx/adox, by rows on two carry chains; elsewhere by product
// scanning with the reduction folded into the columns.
#include "core/bigint.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/asm-x86-64.h"
#include "core/core.h"
#include "core/cpu.h"

static const char kModule[] = "core/bigint";

namespace {

constexpr int32_t kCapacityStep = 64;
// A BigInt never grows past this many words (2^26 bits), far above any key.
constexpr int32_t kMaxWords = 1 << 21;

using u128 = unsigned __int128;

void BigInt_Check(const BigInt *n) {
  KVT_CHECK_POINTER(n);
  if (n->ClassId != BIGINT_CLASS_ID)
    KVT_ABORT("Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)", (const void *)n,
              BIGINT_CLASS_ID, n->ClassId);
}

void Context_Check(const BigIntModContext *ctx) {
  KVT_CHECK_POINTER(ctx);
  if (ctx->ClassId != BIGINT_MODCONTEXT_CLASS_ID)
    KVT_ABORT("Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)", (const void *)ctx,
              BIGINT_MODCONTEXT_CLASS_ID, ctx->ClassId);
}

// Makes room for `words` words. Words from count up to `words` read as zero
// afterwards, so a widened operand has no stale words inside its width.
void BigInt_Reserve(BigInt *n, int32_t words) {
  KVT_ASSERT(words >= 0 && words <= kMaxWords, "BigInt too large");
  if (words <= n->capacity) {
    if (words > n->count)
      memset(n->words + n->count, 0, sizeof(uint32_t) * static_cast<size_t>(words - n->count));
    return;
  }
  int32_t capacity = (words + kCapacityStep - 1) / kCapacityStep * kCapacityStep;
  // One spare word beyond the capacity, for the shifts' scratch.
  auto *block = static_cast<uint32_t *>(
      KVT_ALLOC(sizeof(uint32_t) * (static_cast<int64_t>(capacity) + 1), MEMORY_ZERO));
  KVT_CHECK_POINTER(block);
  if (n->words != nullptr) {
    if (n->count > 0) memcpy(block, n->words, sizeof(uint32_t) * static_cast<size_t>(n->count));
    KVT_FREE(n->words);
  }
  n->words = block;
  n->capacity = capacity;
}

void BigInt_Normalise(BigInt *n) {
  while (n->count > 0 && n->words[n->count - 1] == 0) n->count--;
  if (n->count == 0) n->negative = 0;
}

// The magnitude modulo 2^bits.
void BigInt_KeepLowBits(BigInt *n, int32_t bits) {
  int32_t words = (bits + 31) / 32;
  if (n->count < words) return;
  n->count = words;
  if (bits % 32 != 0) n->words[words - 1] &= (1u << (bits % 32)) - 1;
  BigInt_Normalise(n);
}

// ---- Magnitudes ---------------------------------------------------------------

int Mag_Compare(const uint32_t *a, int32_t an, const uint32_t *b, int32_t bn) {
  if (an != bn) return an < bn ? -1 : 1;
  for (int32_t i = an - 1; i >= 0; i--)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// r = |a| + |b|; r may be a or b.
void Mag_Add(BigInt *r, const BigInt *a, const BigInt *b) {
  if (a->count < b->count) std::swap(a, b);
  int32_t an = a->count, bn = b->count;
  BigInt_Reserve(r, an + 1);
  uint64_t carry = 0;
  for (int32_t i = 0; i < an; i++) {
    uint64_t sum = static_cast<uint64_t>(a->words[i]) + (i < bn ? b->words[i] : 0) + carry;
    r->words[i] = static_cast<uint32_t>(sum);
    carry = sum >> 32;
  }
  r->words[an] = static_cast<uint32_t>(carry);
  r->count = an + 1;
}

// r = |a| - |b| with |a| >= |b|; r may be a or b.
void Mag_Subtract(BigInt *r, const BigInt *a, const BigInt *b) {
  int32_t an = a->count, bn = b->count;
  BigInt_Reserve(r, an);
  uint64_t borrow = 0;
  for (int32_t i = 0; i < an; i++) {
    uint64_t diff = static_cast<uint64_t>(a->words[i]) - (i < bn ? b->words[i] : 0) - borrow;
    r->words[i] = static_cast<uint32_t>(diff);
    borrow = (diff >> 32) & 1;
  }
  r->count = an;
}

// Signed sum of a and b, with b's sign given separately (so that subtraction
// is the sum with b's sign flipped).
void BigInt_AddSigned(BigInt *r, const BigInt *a, const BigInt *b, uint8_t b_negative) {
  uint8_t a_negative = a->negative;
  if (a_negative == b_negative) {
    Mag_Add(r, a, b);
    r->negative = a_negative;
  } else if (Mag_Compare(a->words, a->count, b->words, b->count) >= 0) {
    Mag_Subtract(r, a, b);
    r->negative = a_negative;
  } else {
    Mag_Subtract(r, b, a);
    r->negative = b_negative;
  }
  BigInt_Normalise(r);
}

// out[0 .. an+bn) = a * b (schoolbook); out must not overlap the inputs.
void Mag_Multiply(uint32_t *out, const uint32_t *a, int32_t an, const uint32_t *b, int32_t bn) {
  memset(out, 0, sizeof(uint32_t) * static_cast<size_t>(an + bn));
  for (int32_t i = 0; i < an; i++) {
    uint64_t carry = 0;
    uint64_t ai = a[i];
    for (int32_t j = 0; j < bn; j++) {
      uint64_t t = ai * b[j] + out[i + j] + carry;
      out[i + j] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    out[i + bn] = static_cast<uint32_t>(carry);
  }
}

// Long division of magnitudes (Knuth, TAOCP 4.3.1, algorithm D). q receives
// an - bn + 1 words (when not null), rem bn words. b[bn-1] must be non-zero
// and an >= bn. scratch holds an + bn + 2 words.
void Mag_DivMod(const uint32_t *a, int32_t an, const uint32_t *b, int32_t bn, uint32_t *q,
                uint32_t *rem, uint32_t *scratch) {
  if (bn == 1) {
    uint64_t r = 0;
    for (int32_t i = an - 1; i >= 0; i--) {
      uint64_t cur = (r << 32) | a[i];
      if (q != nullptr) q[i] = static_cast<uint32_t>(cur / b[0]);
      r = cur % b[0];
    }
    rem[0] = static_cast<uint32_t>(r);
    return;
  }
  // Normalise so that the divisor's top bit is set.
  int s = __builtin_clz(b[bn - 1]);
  uint32_t *vn = scratch;
  uint32_t *un = scratch + bn;
  for (int32_t i = bn - 1; i > 0; i--)
    vn[i] = (b[i] << s) | (s ? static_cast<uint32_t>(static_cast<uint64_t>(b[i - 1]) >> (32 - s)) : 0);
  vn[0] = b[0] << s;
  un[an] = s ? static_cast<uint32_t>(static_cast<uint64_t>(a[an - 1]) >> (32 - s)) : 0;
  for (int32_t i = an - 1; i > 0; i--)
    un[i] = (a[i] << s) | (s ? static_cast<uint32_t>(static_cast<uint64_t>(a[i - 1]) >> (32 - s)) : 0);
  un[0] = a[0] << s;

  const uint64_t base = 1ULL << 32;
  for (int32_t j = an - bn; j >= 0; j--) {
    uint64_t num = (static_cast<uint64_t>(un[j + bn]) << 32) | un[j + bn - 1];
    uint64_t qhat = num / vn[bn - 1];
    uint64_t rhat = num % vn[bn - 1];
    while (qhat >= base || qhat * vn[bn - 2] > ((rhat << 32) | un[j + bn - 2])) {
      qhat--;
      rhat += vn[bn - 1];
      if (rhat >= base) break;
    }
    // Multiply and subtract.
    int64_t k = 0;
    int64_t t = 0;
    for (int32_t i = 0; i < bn; i++) {
      uint64_t p = qhat * vn[i];
      t = static_cast<int64_t>(un[i + j]) - k - static_cast<int64_t>(p & 0xFFFFFFFFULL);
      un[i + j] = static_cast<uint32_t>(t);
      k = static_cast<int64_t>(p >> 32) - (t >> 32);
    }
    t = static_cast<int64_t>(un[j + bn]) - k;
    un[j + bn] = static_cast<uint32_t>(t);
    if (t < 0) {
      // The estimate was one too large: add the divisor back.
      qhat--;
      uint64_t carry = 0;
      for (int32_t i = 0; i < bn; i++) {
        uint64_t sum = static_cast<uint64_t>(un[i + j]) + vn[i] + carry;
        un[i + j] = static_cast<uint32_t>(sum);
        carry = sum >> 32;
      }
      un[j + bn] = static_cast<uint32_t>(un[j + bn] + carry);
    }
    if (q != nullptr) q[j] = static_cast<uint32_t>(qhat);
  }
  for (int32_t i = 0; i < bn - 1; i++)
    rem[i] = (un[i] >> s) | (s ? static_cast<uint32_t>(static_cast<uint64_t>(un[i + 1]) << (32 - s)) : 0);
  rem[bn - 1] = un[bn - 1] >> s;
}

// A block of words from the memory layer, freed (and wiped) with its owner.
struct WordBlock {
  uint32_t *words = nullptr;
  size_t size = 0;
  explicit WordBlock(int64_t count) {
    size = sizeof(uint32_t) * static_cast<size_t>(count > 0 ? count : 1);
    words = static_cast<uint32_t *>(KVT_ALLOC(static_cast<int64_t>(size), MEMORY_ZERO));
    KVT_CHECK_POINTER(words);
  }
  ~WordBlock() {
    OPENSSL_cleanse(words, size);
    KVT_FREE(words);
  }
  WordBlock(const WordBlock &) = delete;
  WordBlock &operator=(const WordBlock &) = delete;
};

// ---- Montgomery arithmetic over 64-bit limbs ---------------------------------

// Reads a number's words as `limbs` 64-bit limbs (zero above the value).
void Limbs_FromBigInt(uint64_t *out, int32_t limbs, const BigInt *n) {
  memset(out, 0, sizeof(uint64_t) * static_cast<size_t>(limbs));
  int32_t count = n->count < 2 * limbs ? n->count : 2 * limbs;
  for (int32_t i = 0; i < count; i++)
    out[i / 2] |= static_cast<uint64_t>(n->words[i]) << (32 * (i % 2));
}

void Limbs_ToBigInt(BigInt *n, const uint64_t *in, int32_t limbs) {
  BigInt_Reserve(n, 2 * limbs);
  for (int32_t i = 0; i < limbs; i++) {
    n->words[2 * i] = static_cast<uint32_t>(in[i]);
    n->words[2 * i + 1] = static_cast<uint32_t>(in[i] >> 32);
  }
  n->count = 2 * limbs;
  n->negative = 0;
  BigInt_Normalise(n);
}

// r = t mod m for t < 2m, where t has `limbs` limbs and a top bit: m is
// subtracted into r and t kept where that borrowed, by mask, not by branch.
void Mont_FinalSubtract(uint64_t *r, const uint64_t *t, uint64_t top, const uint64_t *m,
                        int32_t limbs) {
  uint64_t borrow = 0;
  for (int32_t j = 0; j < limbs; j++) {
    u128 diff = static_cast<u128>(t[j]) - m[j] - borrow;
    r[j] = static_cast<uint64_t>(diff);
    borrow = static_cast<uint64_t>(diff >> 64) & 1;
  }
  uint64_t keep_t = 0 - static_cast<uint64_t>(borrow > top);
  for (int32_t j = 0; j < limbs; j++) r[j] = (t[j] & keep_t) | (r[j] & ~keep_t);
}

// The three-limb column accumulator of product scanning.
struct Column {
  u128 low = 0;     // the two lower limbs
  uint64_t top = 0; // the third
  void Add(uint64_t x, uint64_t y) {
    u128 p = static_cast<u128>(x) * y;
    low += p;
    top += low < p;
  }
  // x·y twice: a cross product of a square.
  void AddTwice(uint64_t x, uint64_t y) {
    u128 p = static_cast<u128>(x) * y;
    low += p;
    top += low < p;
    low += p;
    top += low < p;
  }
  uint64_t Low() const { return static_cast<uint64_t>(low); }
  uint64_t Shift() {
    uint64_t out = static_cast<uint64_t>(low);
    low = (low >> 64) | (static_cast<u128>(top) << 64);
    top = 0;
    return out;
  }
};

// r = a * b * R_w^-1 mod m by product scanning, the reduction folded into
// the same columns (each low column picks the multiple of m that clears
// it). The accumulator stays in registers, with no stores in the inner
// loops. u holds 2 * limbs limbs (the multiples of m, then the result);
// r may alias a or b.
void Mont_MultiplyColumns(uint64_t *r, const uint64_t *a, const uint64_t *b, const uint64_t *m,
                          uint64_t n0, int32_t limbs, uint64_t *u) {
  Column acc;
  for (int32_t i = 0; i < limbs; i++) {
#pragma GCC unroll 4
    for (int32_t j = 0; j < i; j++) {
      acc.Add(a[j], b[i - j]);
      acc.Add(u[j], m[i - j]);
    }
    acc.Add(a[i], b[0]);
    u[i] = acc.Low() * n0;
    acc.Add(u[i], m[0]);
    acc.Shift();
  }
  uint64_t *out = u + limbs; // the result waits here, so that r may alias a or b
  for (int32_t i = limbs; i < 2 * limbs; i++) {
#pragma GCC unroll 4
    for (int32_t j = i - limbs + 1; j < limbs; j++) {
      acc.Add(a[j], b[i - j]);
      acc.Add(u[j], m[i - j]);
    }
    out[i - limbs] = acc.Shift();
  }
  Mont_FinalSubtract(r, out, acc.Low(), m, limbs);
}

// r = t * R_w^-1 mod m for t (2 * limbs limbs, consumed) below m * R_w:
// the reduction alone, by the same columns. q receives limbs limbs.
void Mont_ReduceColumns(uint64_t *r, uint64_t *t, const uint64_t *m, uint64_t n0, int32_t limbs,
                        uint64_t *q) {
  Column red;
  for (int32_t i = 0; i < limbs; i++) {
#pragma GCC unroll 4
    for (int32_t j = 0; j < i; j++) red.Add(q[j], m[i - j]);
    red.low += t[i];
    red.top += red.low < t[i];
    q[i] = red.Low() * n0;
    red.Add(q[i], m[0]);
    red.Shift();
  }
  uint64_t *out = t; // the low half of t is no longer read
  for (int32_t i = limbs; i < 2 * limbs; i++) {
#pragma GCC unroll 4
    for (int32_t j = i - limbs + 1; j < limbs; j++) red.Add(q[j], m[i - j]);
    red.low += t[i];
    red.top += red.low < t[i];
    out[i - limbs] = red.Shift();
  }
  Mont_FinalSubtract(r, out, red.Low(), m, limbs);
}

// r = a^2 * R_w^-1 mod m. The square comes first, in full: each cross
// product once, the sum doubled by one shift, then the diagonal; the
// reduction then scans the columns of the square. Squaring takes half the
// products of a multiplication, which a per-column doubling would spend in
// additions. u holds 3 * limbs limbs (the square, whose low half then
// takes the result, and the multiples of m); r may alias a.
void Mont_SquareColumns(uint64_t *r, const uint64_t *a, const uint64_t *m, uint64_t n0,
                        int32_t limbs, uint64_t *u) {
  uint64_t *square = u;
  Column acc;
  square[0] = 0;
  for (int32_t i = 1; i < 2 * limbs - 1; i++) {
    int32_t j = i < limbs ? 0 : i - limbs + 1;
#pragma GCC unroll 4
    for (; j < i - j; j++) acc.Add(a[j], a[i - j]);
    square[i] = acc.Shift();
  }
  square[2 * limbs - 1] = acc.Low();
  // Twice the cross products plus the diagonal a[i]^2 at column 2i.
  uint64_t shifted_out = 0;
  uint64_t carry = 0;
  for (int32_t i = 0; i < limbs; i++) {
    u128 d = static_cast<u128>(a[i]) * a[i];
    uint64_t lo = square[2 * i], hi = square[2 * i + 1];
    uint64_t twice_lo = (lo << 1) | shifted_out;
    uint64_t twice_hi = (hi << 1) | (lo >> 63);
    shifted_out = hi >> 63;
    u128 sum = static_cast<u128>(twice_lo) + static_cast<uint64_t>(d) + carry;
    square[2 * i] = static_cast<uint64_t>(sum);
    sum = (sum >> 64) + twice_hi + static_cast<uint64_t>(d >> 64);
    square[2 * i + 1] = static_cast<uint64_t>(sum);
    // Both carries out of the top pair are zero: a^2 < R_w^2.
    carry = static_cast<uint64_t>(sum >> 64);
  }
  Mont_ReduceColumns(r, square, m, n0, limbs, u + 2 * limbs);
}

#if defined(__x86_64__) && !defined(_WIN32)
// The same products by rows with mulx and the two carry chains of adcx (CF)
// and adox (OF), for processors that have BMI2 and ADX (Mont_UseMulxAdx): a
// product's low word rides one chain into t[k] and its high word the other
// into t[k+1], so neither chain waits for the other. Any limb count: whole
// functions in the System V convention, whose loops keep both chains alive
// across the branch (mov, lea and jrcxz leave the flags alone). No branch or
// address depends on the numbers' values, only on the limb count.
//
// One product: t[k] (in A) += lo on CF, t[k+1] (loaded into B) += hi on OF;
// t[k] then takes no more and is stored.
#define KVT_MONTX_MAC(offset, next, A, B)                                                          \
  "movq " #next "(%r8), %" #B "\n\t"                                                               \
  "mulxq " #offset "(%r9), %rax, %rdi\n\t"                                                         \
  "adcxq %rax, %" #A "\n\t"                                                                        \
  "adoxq %rdi, %" #B "\n\t"                                                                        \
  "movq %" #A ", " #offset "(%r8)\n\t"

// One row: t[0 .. len] += a[0 .. len) * rdx + r13 * 2^(64 * len) for t in
// r12, a in rsi and len (at least 1) in rbx; r13 (0 to 2) then holds what
// carried out of t[len]. len mod 4 products one at a time, then four a turn.
#define KVT_MONTX_ROW                                                                              \
  "movq %r12, %r8\n\t"                                                                             \
  "movq %rsi, %r9\n\t"                                                                             \
  "movq (%r8), %r10\n\t"                                                                           \
  "movl %ebx, %ecx\n\t"                                                                            \
  "andl $3, %ecx\n\t"                                                                              \
  "xorl %eax, %eax\n\t"                                                                            \
  "jrcxz 2f\n\t"                                                                                   \
  "1:\n\t"                                                                                         \
  KVT_MONTX_MAC(0, 8, r10, r11)                                                                    \
  "movq %r11, %r10\n\t"                                                                            \
  "leaq 8(%r8), %r8\n\t"                                                                           \
  "leaq 8(%r9), %r9\n\t"                                                                           \
  "leaq -1(%rcx), %rcx\n\t"                                                                        \
  "jrcxz 2f\n\t"                                                                                   \
  "jmp 1b\n\t"                                                                                     \
  "2:\n\t"                                                                                         \
  "movl $2, %eax\n\t"                                                                              \
  "shrxq %rax, %rbx, %rcx\n\t"                                                                     \
  "jrcxz 4f\n\t"                                                                                   \
  "3:\n\t"                                                                                         \
  KVT_MONTX_MAC(0, 8, r10, r11) KVT_MONTX_MAC(8, 16, r11, r10)                                     \
  KVT_MONTX_MAC(16, 24, r10, r11) KVT_MONTX_MAC(24, 32, r11, r10)                                  \
  "leaq 32(%r8), %r8\n\t"                                                                          \
  "leaq 32(%r9), %r9\n\t"                                                                          \
  "leaq -1(%rcx), %rcx\n\t"                                                                        \
  "jrcxz 4f\n\t"                                                                                   \
  "jmp 3b\n\t"                                                                                     \
  "4:\n\t"                                                                                         \
  "adcxq %r13, %r10\n\t"                                                                           \
  "movq %r10, (%r8)\n\t"                                                                           \
  "movl $0, %r13d\n\t"                                                                             \
  "movl $0, %eax\n\t"                                                                              \
  "adcxq %rax, %r13\n\t"                                                                           \
  "adoxq %rax, %r13\n\t"

// One row as a function: t[0 .. len] += a * x + carry * 2^(64 * len);
// returns what carried out of t[len] (0 to 2).
__attribute__((naked, noinline)) uint64_t Mont_AddRowAdx(uint64_t * /*t*/, const uint64_t * /*a*/,
                                                         int64_t /*len*/, uint64_t /*x*/,
                                                         uint64_t /*carry*/) {
  __asm__(KVT_ASM_SAVE_CALLEE_SAVED
          "movq %rdi, %r12\n\t"
          "movq %rdx, %rbx\n\t"
          "movq %rcx, %rdx\n\t"
          "movq %r8, %r13\n\t"
          KVT_MONTX_ROW
          "movq %r13, %rax\n\t"
          KVT_ASM_RESTORE_CALLEE_SAVED_AND_RETURN);
}

// Four rows in one pass: t[0 .. len + 4) += a * x + carry * 2^(64 * len)
// for x of four limbs, len = 5 * turns + singles; returns what carried out
// of t[len + 3]. A column at a time, a[j] times x[0 .. 4) into a window of
// five registers W0..W4 (t[j .. j + 4]): lo words on CF, hi words and t[j]
// on OF. The window holds (a[0 .. j] * x + t[0 .. j]) >> 64j, below 2^320,
// so W4 (a high word plus OF) takes the last CF without carrying: both
// chains end in each column, whose W0 is then final. t is read and written
// once for four rows, which is what makes this faster than single rows.
#define KVT_MONTX_COLUMN(offset, W0, W1, W2, W3, W4)                                               \
  "xorq %" #W4 ", %" #W4 "\n\t"                                                                    \
  "movq " #offset "(%rsi), %rdx\n\t"                                                               \
  "adoxq " #offset "(%rdi), %" #W0 "\n\t"                                                          \
  "mulxq (%r11), %rax, %r10\n\t"                                                                   \
  "adcxq %rax, %" #W0 "\n\t"                                                                       \
  "adoxq %r10, %" #W1 "\n\t"                                                                       \
  "mulxq 8(%r11), %rax, %r10\n\t"                                                                  \
  "adcxq %rax, %" #W1 "\n\t"                                                                       \
  "adoxq %r10, %" #W2 "\n\t"                                                                       \
  "mulxq 16(%r11), %rax, %r10\n\t"                                                                 \
  "adcxq %rax, %" #W2 "\n\t"                                                                       \
  "adoxq %r10, %" #W3 "\n\t"                                                                       \
  "mulxq 24(%r11), %rax, %r10\n\t"                                                                 \
  "adcxq %rax, %" #W3 "\n\t"                                                                       \
  "adoxq %r10, %" #W4 "\n\t"                                                                       \
  "adcq $0, %" #W4 "\n\t"                                                                          \
  "movq %" #W0 ", " #offset "(%rdi)\n\t"

// The window's registers turn by one each column; the single columns move
// them back instead, so that five columns a turn start and end in place.
// x is at r11; rcx single columns, then r8 turns; r9 the carry; the carry
// out is left in rax.
#define KVT_MONTX_SWEEP                                                                            \
  "xorl %ebx, %ebx\n\t"                                                                            \
  "xorl %r12d, %r12d\n\t"                                                                          \
  "xorl %r13d, %r13d\n\t"                                                                          \
  "xorl %r14d, %r14d\n\t"                                                                          \
  "testq %rcx, %rcx\n\t"                                                                           \
  "jz 2f\n\t"                                                                                      \
  "1:\n\t"                                                                                         \
  KVT_MONTX_COLUMN(0, rbx, r12, r13, r14, r15)                                                     \
  "movq %r12, %rbx\n\t"                                                                            \
  "movq %r13, %r12\n\t"                                                                            \
  "movq %r14, %r13\n\t"                                                                            \
  "movq %r15, %r14\n\t"                                                                            \
  "leaq 8(%rdi), %rdi\n\t"                                                                         \
  "leaq 8(%rsi), %rsi\n\t"                                                                         \
  "decq %rcx\n\t"                                                                                  \
  "jnz 1b\n\t"                                                                                     \
  "2:\n\t"                                                                                         \
  "testq %r8, %r8\n\t"                                                                             \
  "jz 4f\n\t"                                                                                      \
  "3:\n\t"                                                                                         \
  KVT_MONTX_COLUMN(0, rbx, r12, r13, r14, r15)                                                     \
  KVT_MONTX_COLUMN(8, r12, r13, r14, r15, rbx)                                                     \
  KVT_MONTX_COLUMN(16, r13, r14, r15, rbx, r12)                                                    \
  KVT_MONTX_COLUMN(24, r14, r15, rbx, r12, r13)                                                    \
  KVT_MONTX_COLUMN(32, r15, rbx, r12, r13, r14)                                                    \
  "leaq 40(%rdi), %rdi\n\t"                                                                        \
  "leaq 40(%rsi), %rsi\n\t"                                                                        \
  "decq %r8\n\t"                                                                                   \
  "jnz 3b\n\t"                                                                                     \
  "4:\n\t"                                                                                         \
  /* The window W1..W4 and the carry onto t[len .. len + 4). */                                    \
  "addq (%rdi), %rbx\n\t"                                                                          \
  "adcq 8(%rdi), %r12\n\t"                                                                         \
  "adcq 16(%rdi), %r13\n\t"                                                                        \
  "adcq 24(%rdi), %r14\n\t"                                                                        \
  "movl $0, %eax\n\t"                                                                              \
  "adcq $0, %rax\n\t"                                                                              \
  "addq %r9, %rbx\n\t"                                                                             \
  "adcq $0, %r12\n\t"                                                                              \
  "adcq $0, %r13\n\t"                                                                              \
  "adcq $0, %r14\n\t"                                                                              \
  "adcq $0, %rax\n\t"                                                                              \
  "movq %rbx, (%rdi)\n\t"                                                                          \
  "movq %r12, 8(%rdi)\n\t"                                                                         \
  "movq %r13, 16(%rdi)\n\t"                                                                        \
  "movq %r14, 24(%rdi)\n\t"

__attribute__((naked, noinline)) uint64_t Mont_AddRows4Adx(uint64_t * /*t*/, const uint64_t * /*a*/,
                                                           const uint64_t * /*x*/,
                                                           int64_t /*singles*/, int64_t /*turns*/,
                                                           uint64_t /*carry*/) {
  __asm__(KVT_ASM_SAVE_CALLEE_SAVED
          "movq %rdx, %r11\n\t"
          KVT_MONTX_SWEEP
          KVT_ASM_RESTORE_CALLEE_SAVED_AND_RETURN);
}

// Four rows of a reduction: the same pass with x = t[0 .. 4) * n0x4 mod
// 2^256 (n0x4 = -m^-1 mod 2^256, in rdx), which clears t[0 .. 4). x is
// worked out here, in the function's own frame, so that the pass can start
// as soon as those four limbs are known; the frame is zeroed on the way out.
__attribute__((naked, noinline)) uint64_t Mont_ReduceRows4Adx(uint64_t * /*t*/,
                                                              const uint64_t * /*m*/,
                                                              const uint64_t * /*n0x4*/,
                                                              int64_t /*singles*/,
                                                              int64_t /*turns*/,
                                                              uint64_t /*carry*/) {
  __asm__(KVT_ASM_SAVE_CALLEE_SAVED
          "subq $32, %rsp\n\t"
          "movq %rdx, %r11\n\t"
          // x = t0 * n0x4 + (t1 * n0x4) << 64 + ... mod 2^256 in rbx, r12, r13, r14.
          "movq (%rdi), %rdx\n\t"
          "mulxq (%r11), %rbx, %r12\n\t"
          "mulxq 8(%r11), %rax, %r13\n\t"
          "addq %rax, %r12\n\t"
          "adcq $0, %r13\n\t"
          "mulxq 16(%r11), %rax, %r14\n\t"
          "addq %rax, %r13\n\t"
          "adcq $0, %r14\n\t"
          "mulxq 24(%r11), %rax, %r15\n\t"
          "addq %rax, %r14\n\t"
          "movq 8(%rdi), %rdx\n\t"
          "mulxq (%r11), %rax, %r15\n\t"
          "addq %rax, %r12\n\t"
          "adcq %r15, %r13\n\t"
          "adcq $0, %r14\n\t"
          "mulxq 8(%r11), %rax, %r15\n\t"
          "addq %rax, %r13\n\t"
          "adcq %r15, %r14\n\t"
          "mulxq 16(%r11), %rax, %r15\n\t"
          "addq %rax, %r14\n\t"
          "movq 16(%rdi), %rdx\n\t"
          "mulxq (%r11), %rax, %r15\n\t"
          "addq %rax, %r13\n\t"
          "adcq %r15, %r14\n\t"
          "mulxq 8(%r11), %rax, %r15\n\t"
          "addq %rax, %r14\n\t"
          "movq 24(%rdi), %rdx\n\t"
          "mulxq (%r11), %rax, %r15\n\t"
          "addq %rax, %r14\n\t"
          "movq %rbx, (%rsp)\n\t"
          "movq %r12, 8(%rsp)\n\t"
          "movq %r13, 16(%rsp)\n\t"
          "movq %r14, 24(%rsp)\n\t"
          "movq %rsp, %r11\n\t"
          KVT_MONTX_SWEEP
          "movq $0, (%rsp)\n\t"
          "movq $0, 8(%rsp)\n\t"
          "movq $0, 16(%rsp)\n\t"
          "movq $0, 24(%rsp)\n\t"
          "addq $32, %rsp\n\t"
          KVT_ASM_RESTORE_CALLEE_SAVED_AND_RETURN);
}
#undef KVT_MONTX_SWEEP
#undef KVT_MONTX_COLUMN

// t[0 .. 2 * limbs) = 2t + the squares a[i]^2 at t[2i], for t the cross
// products of a^2: doubled on CF while the squares come in on OF (a^2 <
// 2^(128 * limbs): neither chain carries out).
__attribute__((naked, noinline)) void Mont_DoubleAddSquaresAdx(uint64_t * /*t*/,
                                                               const uint64_t * /*a*/,
                                                               int64_t /*limbs*/) {
  __asm__("movq %rdx, %rcx\n\t"
          "xorl %eax, %eax\n\t"
          "1:\n\t"
          "movq (%rsi), %rdx\n\t"
          "mulxq %rdx, %rax, %r11\n\t"
          "movq (%rdi), %r10\n\t"
          "adcxq %r10, %r10\n\t"
          "adoxq %rax, %r10\n\t"
          "movq %r10, (%rdi)\n\t"
          "movq 8(%rdi), %r10\n\t"
          "adcxq %r10, %r10\n\t"
          "adoxq %r11, %r10\n\t"
          "movq %r10, 8(%rdi)\n\t"
          "leaq 16(%rdi), %rdi\n\t"
          "leaq 8(%rsi), %rsi\n\t"
          "leaq -1(%rcx), %rcx\n\t"
          "jrcxz 2f\n\t"
          "jmp 1b\n\t"
          "2:\n\t"
          "ret\n\t");
}

// r = t - m over `limbs` limbs (at least 1); returns the borrow. The sbb
// chain runs four limbs a turn, lea and jrcxz keeping CF across the loop.
__attribute__((naked, noinline)) uint64_t Mont_SubtractAdx(uint64_t * /*r*/, const uint64_t * /*t*/,
                                                           const uint64_t * /*m*/,
                                                           int64_t /*limbs*/) {
  __asm__("movq %rcx, %r8\n\t"
          "andq $3, %r8\n\t"
          "shrq $2, %rcx\n\t"
          "clc\n\t"
          "jrcxz 2f\n\t"
          "1:\n\t"
          "movq (%rsi), %rax\n\t"
          "sbbq (%rdx), %rax\n\t"
          "movq %rax, (%rdi)\n\t"
          "movq 8(%rsi), %rax\n\t"
          "sbbq 8(%rdx), %rax\n\t"
          "movq %rax, 8(%rdi)\n\t"
          "movq 16(%rsi), %rax\n\t"
          "sbbq 16(%rdx), %rax\n\t"
          "movq %rax, 16(%rdi)\n\t"
          "movq 24(%rsi), %rax\n\t"
          "sbbq 24(%rdx), %rax\n\t"
          "movq %rax, 24(%rdi)\n\t"
          "leaq 32(%rsi), %rsi\n\t"
          "leaq 32(%rdx), %rdx\n\t"
          "leaq 32(%rdi), %rdi\n\t"
          "leaq -1(%rcx), %rcx\n\t"
          "jrcxz 2f\n\t"
          "jmp 1b\n\t"
          "2:\n\t"
          "movq %r8, %rcx\n\t"
          "jrcxz 4f\n\t"
          "3:\n\t"
          "movq (%rsi), %rax\n\t"
          "sbbq (%rdx), %rax\n\t"
          "movq %rax, (%rdi)\n\t"
          "leaq 8(%rsi), %rsi\n\t"
          "leaq 8(%rdx), %rdx\n\t"
          "leaq 8(%rdi), %rdi\n\t"
          "leaq -1(%rcx), %rcx\n\t"
          "jrcxz 4f\n\t"
          "jmp 3b\n\t"
          "4:\n\t"
          "movl $0, %eax\n\t"
          "adcq $0, %rax\n\t"
          "ret\n\t");
}
#undef KVT_MONTX_MAC
#undef KVT_MONTX_ROW

// mulx (BMI2) and adcx/adox (ADX) are there to use.
bool Mont_UseMulxAdx() {
  return Cpu_HasMulxAdx()
#if defined(KVT_TEST_HOOKS)
         // The tests run the column routines too on a processor that has both.
         && getenv("KVT_TEST_EC_MULQ") == nullptr
#endif
      ;
}
#else
// Never selected elsewhere (Mont_UseMulxAdx).
uint64_t Mont_AddRowAdx(uint64_t *, const uint64_t *, int64_t, uint64_t, uint64_t) { return 0; }
uint64_t Mont_AddRows4Adx(uint64_t *, const uint64_t *, const uint64_t *, int64_t, int64_t,
                          uint64_t) {
  return 0;
}
uint64_t Mont_ReduceRows4Adx(uint64_t *, const uint64_t *, const uint64_t *, int64_t, int64_t,
                             uint64_t) {
  return 0;
}
void Mont_DoubleAddSquaresAdx(uint64_t *, const uint64_t *, int64_t) {}
uint64_t Mont_SubtractAdx(uint64_t *, const uint64_t *, const uint64_t *, int64_t) { return 0; }
bool Mont_UseMulxAdx() { return false; }
#endif

// r = a * b mod 2^256 for numbers of four limbs.
void Limbs_MultiplyLow4(uint64_t *r, const uint64_t *a, const uint64_t *b) {
  uint64_t out[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; i++) {
    uint64_t carry = 0;
    for (int j = 0; i + j < 4; j++) {
      u128 t = static_cast<u128>(a[i]) * b[j] + out[i + j] + carry;
      out[i + j] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
  }
  memcpy(r, out, sizeof(out));
}

// -m^-1 mod 2^256 from n0 = -m^-1 mod 2^64 by two Newton steps (each
// doubles the correct low bits: x = x * (2 - m * x)), for m of at least
// four limbs: the factor that clears four limbs at once.
void Mont_InverseLow4(uint64_t *out, const uint64_t *m, uint64_t n0) {
  uint64_t x[4] = {0 - n0, 0, 0, 0};
  uint64_t t[4];
  for (int step = 0; step < 2; step++) {
    Limbs_MultiplyLow4(t, m, x);
    // 2 - t mod 2^256: the complement plus 3.
    uint64_t carry = 3;
    for (uint64_t &word : t) {
      u128 sum = static_cast<u128>(~word) + carry;
      word = static_cast<uint64_t>(sum);
      carry = static_cast<uint64_t>(sum >> 64);
    }
    Limbs_MultiplyLow4(x, x, t);
  }
  uint64_t borrow = 0;
  for (int i = 0; i < 4; i++) {
    u128 diff = static_cast<u128>(0) - x[i] - borrow;
    out[i] = static_cast<uint64_t>(diff);
    borrow = static_cast<uint64_t>(diff >> 64) & 1;
  }
}

// Montgomery reduction of u (2 * limbs limbs, below m * R_w) into r:
// limbs mod 4 single rows (q = u[i] * n0), then four rows at a time with
// the four-limb q = u[i .. i + 4) * n0x4 that clears those limbs. What
// carries out of a step goes into the top limb of the next step's span.
void Mont_ReduceRows(uint64_t *r, uint64_t *u, const uint64_t *m, uint64_t n0,
                     const uint64_t *n0x4, int32_t limbs) {
  uint64_t carry = 0;
  int32_t i = 0;
  for (; i < limbs % 4; i++) carry = Mont_AddRowAdx(u + i, m, limbs, u[i] * n0, carry);
  for (; i < limbs; i += 4) carry = Mont_ReduceRows4Adx(u + i, m, n0x4, limbs % 5, limbs / 5, carry);
  // Less m unless that borrows more than the carry holds (see
  // Mont_FinalSubtract), by mask.
  const uint64_t *t = u + limbs;
  uint64_t borrow = Mont_SubtractAdx(r, t, m, limbs);
  uint64_t keep_t = 0 - static_cast<uint64_t>(borrow > carry);
  for (int32_t j = 0; j < limbs; j++) r[j] = (t[j] & keep_t) | (r[j] & ~keep_t);
}

// The row routines on a zeroed block of 2 * limbs limbs of u; r may alias
// a or b. Four limbs of b a pass, the last limbs mod 4 as single rows.
void Mont_MultiplyRows(uint64_t *r, const uint64_t *a, const uint64_t *b, const uint64_t *m,
                       uint64_t n0, const uint64_t *n0x4, int32_t limbs, uint64_t *u) {
  memset(u, 0, sizeof(uint64_t) * 2 * static_cast<size_t>(limbs));
  int32_t i = 0;
  for (; i + 4 <= limbs; i += 4) Mont_AddRows4Adx(u + i, a, b + i, limbs % 5, limbs / 5, 0);
  for (; i < limbs; i++) Mont_AddRowAdx(u + i, a, limbs, b[i], 0);
  Mont_ReduceRows(r, u, m, n0, n0x4, limbs);
}

// t[1 .. 2g) = the cross products a[r] * a[s], r < s < g, of g limbs (1 to
// 4), into zeroed limbs, by columns.
void Mont_CrossTriangle(uint64_t *t, const uint64_t *a, int32_t g) {
  Column acc;
  if (g == 4) {
    // The common case written out: columns 1 to 7.
    acc.Add(a[0], a[1]);
    t[1] = acc.Shift();
    acc.Add(a[0], a[2]);
    t[2] = acc.Shift();
    acc.Add(a[0], a[3]);
    acc.Add(a[1], a[2]);
    t[3] = acc.Shift();
    acc.Add(a[1], a[3]);
    t[4] = acc.Shift();
    acc.Add(a[2], a[3]);
    t[5] = acc.Shift();
    t[6] = acc.Shift();
    t[7] = acc.Low();
    return;
  }
  for (int32_t column = 1; column < 2 * g; column++) {
    for (int32_t r = column > g - 1 ? column - g + 1 : 0; r < column - r; r++)
      acc.Add(a[r], a[column - r]);
    t[column] = acc.Shift();
  }
}

// The square: the cross products in blocks of four limbs of a (k .. k + 4):
// first the products within each block, whose limbs do not overlap, then
// each block's four rows over the limbs above it in one pass, whose carry
// goes on to the next block's; then doubled with the squares added.
void Mont_SquareRows(uint64_t *r, const uint64_t *a, const uint64_t *m, uint64_t n0,
                     const uint64_t *n0x4, int32_t limbs, uint64_t *u) {
  memset(u, 0, sizeof(uint64_t) * 2 * static_cast<size_t>(limbs));
  int32_t k = 0;
  for (; k + 4 < limbs; k += 4) Mont_CrossTriangle(u + 2 * k, a + k, 4);
  Mont_CrossTriangle(u + 2 * k, a + k, limbs - k);
  uint64_t carry = 0;
  for (k = 0; k + 4 < limbs; k += 4) {
    int32_t len = limbs - k - 4;
    carry = Mont_AddRows4Adx(u + 2 * k + 4, a + k + 4, a + k, len % 5, len / 5, carry);
  }
  // The last carry, at limbs + k, on up to the top without a branch.
  for (int32_t i = limbs + k; i < 2 * limbs; i++) {
    u128 sum = static_cast<u128>(u[i]) + carry;
    u[i] = static_cast<uint64_t>(sum);
    carry = static_cast<uint64_t>(sum >> 64);
  }
  Mont_DoubleAddSquaresAdx(u, a, limbs);
  Mont_ReduceRows(r, u, m, n0, n0x4, limbs);
}

// A working set of limb arrays for one exponentiation.
struct MontWork {
  const BigIntModContext *ctx;
  int32_t limbs;
  uint64_t *block;
  size_t size;
  uint64_t *m, *t, *one;
  bool rows;          // the mulx and adcx/adox routines
  uint64_t n0x4[4];   // -m^-1 mod 2^256 for them, with four limbs or more
  MontWork(const BigIntModContext *context, int32_t extra_arrays) : ctx(context), limbs(context->limbs) {
    static const bool kRows = Mont_UseMulxAdx();
    rows = kRows;
    size = sizeof(uint64_t) * static_cast<size_t>(limbs) * static_cast<size_t>(6 + extra_arrays) +
           2 * sizeof(uint64_t);
    block = static_cast<uint64_t *>(KVT_ALLOC(static_cast<int64_t>(size), MEMORY_ZERO));
    KVT_CHECK_POINTER(block);
    m = block;
    one = block + limbs;
    t = block + 2 * limbs; // 3 * limbs + 2
    Limbs_FromBigInt(m, limbs, &ctx->m);
    one[0] = 1;
    memset(n0x4, 0, sizeof(n0x4));
    if (rows && limbs >= 4) Mont_InverseLow4(n0x4, m, ctx->n0);
  }
  // Array(-1) is the scratch limbs after t.
  uint64_t *Array(int32_t index) { return block + static_cast<size_t>(limbs) * (6 + index) + 2; }
  void Mul(uint64_t *r, const uint64_t *a, const uint64_t *b) {
    if (rows)
      Mont_MultiplyRows(r, a, b, m, ctx->n0, n0x4, limbs, t);
    else
      Mont_MultiplyColumns(r, a, b, m, ctx->n0, limbs, t);
  }
  void Sqr(uint64_t *r, const uint64_t *a) {
    if (rows)
      Mont_SquareRows(r, a, m, ctx->n0, n0x4, limbs, t);
    else
      Mont_SquareColumns(r, a, m, ctx->n0, limbs, t);
  }
  // Out of Montgomery form: the reduction of a alone, half a product.
  void Leave(uint64_t *r, const uint64_t *a) {
    memcpy(t, a, sizeof(uint64_t) * static_cast<size_t>(limbs));
    memset(t + limbs, 0, sizeof(uint64_t) * static_cast<size_t>(limbs));
    Mont_ReduceColumns(r, t, m, ctx->n0, limbs, t + 2 * limbs);
  }
  ~MontWork() {
    OPENSSL_cleanse(block, size);
    KVT_FREE(block);
  }
  MontWork(const MontWork &) = delete;
  MontWork &operator=(const MontWork &) = delete;
};

// base mod m into Montgomery form in out. base mod m itself stays in the
// scratch limbs (Array(-1)): an odd exponent's last product takes it from
// there.
void Mont_Enter(MontWork &work, uint64_t *out, const BigInt *base) {
  KVT_ASSERT(!base->negative, "Argument must be zero or positive!");
  // R_w^2 goes into out, which the product overwrites.
  uint64_t *b = work.Array(-1);
  if (Mag_Compare(base->words, base->count, work.ctx->m.words, work.ctx->m.count) < 0) {
    Limbs_FromBigInt(b, work.limbs, base);
  } else {
    BigInt reduced;
    BigInt_InitLocal(&reduced);
    BigInt_Mod(&reduced, base, &work.ctx->m);
    Limbs_FromBigInt(b, work.limbs, &reduced);
    BigInt_Wipe(&reduced);
    BigInt_FreeLocal(&reduced);
  }
  Limbs_FromBigInt(out, work.limbs, &work.ctx->rr);
  work.Mul(out, b, out);
}

int32_t Limb_ExponentBit(const BigInt *e, int32_t bit) {
  int32_t word = bit / 32;
  if (word >= e->count) return 0;
  return static_cast<int32_t>((e->words[word] >> (bit % 32)) & 1);
}

} // namespace

// ---- Life cycle ---------------------------------------------------------------

BigInt *BigInt_Create() {
  auto *n = static_cast<BigInt *>(KVT_ALLOC(sizeof(BigInt), MEMORY_ZERO));
  KVT_CHECK_POINTER(n);
  n->ClassId = BIGINT_CLASS_ID;
  return n;
}

void BigInt_Delete(BigInt **n) {
  KVT_CHECK_POINTER(n);
  BigInt_Check(*n);
  BigInt_FreeLocal(*n);
  (*n)->ClassId = 0;
  KVT_FREE(*n);
  *n = nullptr;
}

void BigInt_InitLocal(BigInt *n) {
  KVT_CHECK_POINTER(n);
  memset(n, 0, sizeof(BigInt));
  n->ClassId = BIGINT_CLASS_ID;
}

void BigInt_FreeLocal(BigInt *n) {
  KVT_CHECK_POINTER(n);
  if (n->words != nullptr) KVT_FREE(n->words);
  n->words = nullptr;
  n->capacity = 0;
  n->count = 0;
  n->negative = 0;
}

void BigInt_Wipe(BigInt *n) {
  BigInt_Check(n);
  if (n->words != nullptr)
    OPENSSL_cleanse(n->words, sizeof(uint32_t) * (static_cast<size_t>(n->capacity) + 1));
  n->count = 0;
  n->negative = 0;
}

// ---- Values -------------------------------------------------------------------

void BigInt_Clear(BigInt *n) {
  BigInt_Check(n);
  n->count = 0;
  n->negative = 0;
}

void BigInt_SetInt(BigInt *n, uint32_t value) { BigInt_SetUint64(n, value); }

void BigInt_SetUint64(BigInt *n, uint64_t value) {
  BigInt_Check(n);
  BigInt_Reserve(n, 2);
  n->words[0] = static_cast<uint32_t>(value);
  n->words[1] = static_cast<uint32_t>(value >> 32);
  n->count = 2;
  n->negative = 0;
  BigInt_Normalise(n);
}

void BigInt_Copy(BigInt *dst, const BigInt *src) {
  BigInt_Check(dst);
  BigInt_Check(src);
  if (dst == src) return;
  BigInt_Reserve(dst, src->count);
  if (src->count > 0)
    memcpy(dst->words, src->words, sizeof(uint32_t) * static_cast<size_t>(src->count));
  dst->count = src->count;
  dst->negative = src->negative;
}

void BigInt_Negate(BigInt *n) {
  BigInt_Check(n);
  if (n->count > 0) n->negative = n->negative ? 0 : 1;
}

bool BigInt_IsZero(const BigInt *n) {
  BigInt_Check(n);
  return n->count == 0;
}

bool BigInt_IsOdd(const BigInt *n) {
  BigInt_Check(n);
  return n->count > 0 && (n->words[0] & 1) != 0;
}

// ---- Conversions --------------------------------------------------------------

void BigInt_FromBytes(BigInt *n, const uint8_t *bytes, int32_t length) {
  BigInt_Check(n);
  if (length <= 0) {
    BigInt_Clear(n);
    return;
  }
  KVT_CHECK_POINTER(bytes);
  int32_t words = (length + 3) / 4;
  BigInt_Reserve(n, words);
  memset(n->words, 0, sizeof(uint32_t) * static_cast<size_t>(words));
  // Four bytes to a word, from the end of the input; whole words first, then
  // the short leading group.
  int32_t word = 0;
  int32_t end = length;
  for (; end >= 4; end -= 4, word++)
    n->words[word] = (static_cast<uint32_t>(bytes[end - 4]) << 24) |
                     (static_cast<uint32_t>(bytes[end - 3]) << 16) |
                     (static_cast<uint32_t>(bytes[end - 2]) << 8) | bytes[end - 1];
  for (int32_t i = 0; i < end; i++)
    n->words[word] |= static_cast<uint32_t>(bytes[i]) << (8 * (end - 1 - i));
  n->count = words;
  n->negative = 0;
  BigInt_Normalise(n);
}

bool BigInt_FromHex(BigInt *n, const char *text) {
  BigInt_Check(n);
  KVT_CHECK_POINTER(text);
  if (text[0] == '\0') return false;
  uint8_t negative = 0;
  if (*text == '-') {
    negative = 1;
    text++;
  }
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  size_t digits = 0;
  while (digit(text[digits]) >= 0) digits++;
  KVT_ASSERT(digits / 8 < static_cast<size_t>(kMaxWords), "BigInt too large");
  int32_t words = static_cast<int32_t>((digits + 7) / 8);
  BigInt_Reserve(n, words);
  if (words > 0) memset(n->words, 0, sizeof(uint32_t) * static_cast<size_t>(words));
  // Eight digits to a word, from the end of the digit run.
  for (size_t i = 0; i < digits; i++) {
    size_t from_end = digits - 1 - i;
    n->words[from_end / 8] |= static_cast<uint32_t>(digit(text[i])) << (4 * (from_end % 8));
  }
  n->count = words;
  n->negative = negative;
  BigInt_Normalise(n);
  return true;
}

bool BigInt_ToBytes(const BigInt *n, uint8_t *out, int32_t size, int32_t *written) {
  BigInt_Check(n);
  if (written != nullptr) *written = 0;
  int32_t length = BigInt_GetByteLength(n);
  if (size < length) return false;
  if (length > 0) KVT_CHECK_POINTER(out);
  for (int32_t i = 0; i < length; i++) {
    int32_t from_end = length - 1 - i;
    out[i] = static_cast<uint8_t>(n->words[from_end / 4] >> (8 * (from_end % 4)));
  }
  if (written != nullptr) *written = length;
  return true;
}

bool BigInt_ToBytesPadded(const BigInt *n, uint8_t *out, int32_t size) {
  BigInt_Check(n);
  int32_t length = BigInt_GetByteLength(n);
  if (size < length) return false;
  if (size == 0) return true;
  KVT_CHECK_POINTER(out);
  memset(out, 0, static_cast<size_t>(size - length));
  return BigInt_ToBytes(n, out + (size - length), length, nullptr);
}

bool BigInt_ToHex(const BigInt *n, char *out, int32_t size) {
  BigInt_Check(n);
  KVT_CHECK_POINTER(out);
  int32_t length = BigInt_GetByteLength(n);
  if (size < 1 || (size - 1) / 2 < length) {
    if (size > 0) out[0] = '\0';
    return false;
  }
  static const char kDigits[] = "0123456789ABCDEF";
  for (int32_t i = 0; i < length; i++) {
    int32_t from_end = length - 1 - i;
    uint8_t byte = static_cast<uint8_t>(n->words[from_end / 4] >> (8 * (from_end % 4)));
    out[2 * i] = kDigits[byte >> 4];
    out[2 * i + 1] = kDigits[byte & 15];
  }
  out[2 * length] = '\0';
  return true;
}

// ---- Queries ------------------------------------------------------------------

int32_t BigInt_GetBitLength(const BigInt *n) {
  BigInt_Check(n);
  if (n->count == 0) return 0;
  return 32 * (n->count - 1) + (32 - __builtin_clz(n->words[n->count - 1]));
}

int32_t BigInt_GetByteLength(const BigInt *n) { return (BigInt_GetBitLength(n) + 7) / 8; }

int32_t BigInt_GetSign(const BigInt *n) {
  BigInt_Check(n);
  if (n->negative) return -1;
  return n->count > 0 ? 1 : 0;
}

bool BigInt_TestBit(const BigInt *n, int32_t index) {
  BigInt_Check(n);
  if (index < 0 || index / 32 >= n->count) return false;
  return ((n->words[index / 32] >> (index % 32)) & 1) != 0;
}

bool BigInt_Equals(const BigInt *a, const BigInt *b) {
  BigInt_Check(a);
  BigInt_Check(b);
  return Mag_Compare(a->words, a->count, b->words, b->count) == 0;
}

int32_t BigInt_Compare(const BigInt *a, const BigInt *b) {
  BigInt_Check(a);
  BigInt_Check(b);
  KVT_ASSERT(!a->negative && !b->negative, "Arguments for comparison must not be negative!");
  return Mag_Compare(a->words, a->count, b->words, b->count);
}

// ---- Arithmetic ---------------------------------------------------------------

void BigInt_Add(BigInt *r, const BigInt *a, const BigInt *b) {
  BigInt_Check(r);
  BigInt_Check(a);
  BigInt_Check(b);
  BigInt_AddSigned(r, a, b, b->negative);
}

void BigInt_Subtract(BigInt *r, const BigInt *a, const BigInt *b) {
  BigInt_Check(r);
  BigInt_Check(a);
  BigInt_Check(b);
  // With b == a the flipped sign must be read before r changes; AddSigned
  // takes it by value.
  BigInt_AddSigned(r, a, b, b->count > 0 ? static_cast<uint8_t>(!b->negative) : 0);
}

void BigInt_Multiply(BigInt *r, const BigInt *a, const BigInt *b) {
  BigInt_Check(r);
  BigInt_Check(a);
  BigInt_Check(b);
  if (a->count == 0 || b->count == 0) {
    BigInt_Clear(r);
    return;
  }
  uint8_t negative = a->negative ^ b->negative;
  int32_t total = a->count + b->count;
  KVT_ASSERT(total <= kMaxWords, "BigInt too large");
  WordBlock product(total);
  Mag_Multiply(product.words, a->words, a->count, b->words, b->count);
  BigInt_Reserve(r, total);
  memcpy(r->words, product.words, sizeof(uint32_t) * static_cast<size_t>(total));
  r->count = total;
  r->negative = negative;
  BigInt_Normalise(r);
}

void BigInt_ShiftLeft(BigInt *r, const BigInt *a, int32_t bits) {
  BigInt_Check(r);
  BigInt_Check(a);
  if (bits <= 0 || a->count == 0) {
    BigInt_Copy(r, a);
    return;
  }
  int32_t word_shift = bits / 32, bit_shift = bits % 32;
  int32_t an = a->count;
  KVT_ASSERT(bits / 32 < kMaxWords - an, "BigInt too large");
  uint8_t negative = a->negative;
  BigInt_Reserve(r, an + word_shift + 1);
  // From the top down, so that r may be a.
  uint32_t *w = r->words;
  const uint32_t *src = a->words;
  w[an + word_shift] = bit_shift ? src[an - 1] >> (32 - bit_shift) : 0;
  for (int32_t i = an - 1; i > 0; i--)
    w[i + word_shift] =
        (src[i] << bit_shift) | (bit_shift ? src[i - 1] >> (32 - bit_shift) : 0);
  w[word_shift] = src[0] << bit_shift;
  for (int32_t i = 0; i < word_shift; i++) w[i] = 0;
  r->count = an + word_shift + 1;
  r->negative = negative;
  BigInt_Normalise(r);
}

void BigInt_ShiftRight(BigInt *r, const BigInt *a, int32_t bits) {
  BigInt_Check(r);
  BigInt_Check(a);
  if (bits <= 0) {
    BigInt_Copy(r, a);
    return;
  }
  int32_t word_shift = bits / 32, bit_shift = bits % 32;
  if (word_shift >= a->count) {
    BigInt_Clear(r);
    return;
  }
  int32_t count = a->count - word_shift;
  uint8_t negative = a->negative;
  BigInt_Reserve(r, count);
  // From the bottom up, so that r may be a.
  uint32_t *w = r->words;
  const uint32_t *src = a->words;
  for (int32_t i = 0; i < count - 1; i++)
    w[i] = (src[i + word_shift] >> bit_shift) |
           (bit_shift ? src[i + word_shift + 1] << (32 - bit_shift) : 0);
  w[count - 1] = src[count - 1 + word_shift] >> bit_shift;
  r->count = count;
  r->negative = negative;
  BigInt_Normalise(r);
}

void BigInt_DivMod(BigInt *q, BigInt *r, const BigInt *a, const BigInt *m) {
  if (q != nullptr) BigInt_Check(q);
  if (r != nullptr) BigInt_Check(r);
  BigInt_Check(a);
  BigInt_Check(m);
  KVT_ASSERT(q == nullptr || q != r, "Quotient and remainder must differ");
  KVT_ASSERT(!BigInt_IsZero(m), "Modulo must not be zero!");
  KVT_ASSERT(!a->negative, "Argument must be zero or positive!");
  int32_t an = a->count, bn = m->count;
  if (Mag_Compare(a->words, an, m->words, bn) < 0) {
    if (r != nullptr) {
      BigInt_Copy(r, a);
    }
    if (q != nullptr) BigInt_Clear(q);
    return;
  }
  // The results go to fresh blocks first: q or r may be a or m.
  WordBlock quotient(an - bn + 1);
  WordBlock remainder(bn);
  WordBlock scratch(static_cast<int64_t>(an) + bn + 2);
  Mag_DivMod(a->words, an, m->words, bn, quotient.words, remainder.words, scratch.words);
  if (q != nullptr) {
    BigInt_Reserve(q, an - bn + 1);
    memcpy(q->words, quotient.words, sizeof(uint32_t) * static_cast<size_t>(an - bn + 1));
    q->count = an - bn + 1;
    q->negative = 0;
    BigInt_Normalise(q);
  }
  if (r != nullptr) {
    BigInt_Reserve(r, bn);
    memcpy(r->words, remainder.words, sizeof(uint32_t) * static_cast<size_t>(bn));
    r->count = bn;
    r->negative = 0;
    BigInt_Normalise(r);
  }
}

void BigInt_Mod(BigInt *r, const BigInt *a, const BigInt *m) { BigInt_DivMod(nullptr, r, a, m); }

void BigInt_ModMultiply(BigInt *r, const BigInt *a, const BigInt *b, const BigInt *m) {
  BigInt_Check(r);
  BigInt_Check(m);
  BigInt product;
  BigInt_InitLocal(&product);
  BigInt_Multiply(&product, a, b);
  BigInt_Mod(r, &product, m);
  BigInt_FreeLocal(&product);
}

void BigInt_ModSquare(BigInt *r, const BigInt *a, const BigInt *m) { BigInt_ModMultiply(r, a, a, m); }

void BigInt_ModInverse(BigInt *r, const BigInt *a, const BigInt *m) {
  BigInt_Check(r);
  BigInt_Check(a);
  BigInt_Check(m);
  KVT_ASSERT(!BigInt_IsZero(a), "Argument must not be zero!");
  // Extended Euclid on (m, a mod m), keeping only a's coefficient:
  // x0·a ≡ r0 and x1·a ≡ r1 (mod m) throughout.
  BigInt r0, r1, x0, x1, q, rem, t;
  BigInt *all[] = {&r0, &r1, &x0, &x1, &q, &rem, &t};
  for (BigInt *n : all) BigInt_InitLocal(n);
  BigInt_Copy(&r0, m);
  r0.negative = 0;
  BigInt_Mod(&r1, a, &r0);
  BigInt_SetInt(&x1, 1);
  while (!BigInt_IsZero(&r1)) {
    BigInt_DivMod(&q, &rem, &r0, &r1);
    BigInt_Multiply(&t, &q, &x1);
    BigInt_Subtract(&t, &x0, &t);
    BigInt_Copy(&x0, &x1);
    BigInt_Copy(&x1, &t);
    BigInt_Copy(&r0, &r1);
    BigInt_Copy(&r1, &rem);
  }
  // r0 is the gcd; when it is 1, x0 is the inverse up to a multiple of m.
  bool coprime = r0.count == 1 && r0.words[0] == 1;
  BigInt_Copy(&t, m);
  t.negative = 0;
  if (!coprime) {
    BigInt_Clear(r);
  } else {
    if (x0.negative) {
      // |x0| < m here, so one addition lands in [0, m).
      BigInt_Add(&x0, &x0, &t);
    }
    BigInt_Mod(r, &x0, &t);
  }
  for (BigInt *n : all) BigInt_FreeLocal(n);
}

bool BigInt_Random(BigInt *r, const BigInt *bound) {
  BigInt_Check(r);
  BigInt_Check(bound);
  int32_t words = bound->count;
  for (int draw = 0; draw < 16; draw++) {
    BigInt_Reserve(r, words);
    if (words > 0 && !Core_FillRandom(r->words, sizeof(uint32_t) * static_cast<int64_t>(words)))
      return false;
    r->count = words;
    r->negative = 0;
    BigInt_Normalise(r);
    BigInt_Mod(r, r, bound);
    if (r->count > 0) return true;
  }
  return false;
}

// ---- Modular exponentiation -----------------------------------------------------

BigIntModContext *BigInt_CreateModContext(const BigInt *m) {
  BigInt_Check(m);
  if (m->count == 0 || m->negative || (m->words[0] & 1) == 0) return nullptr;
  auto *ctx = static_cast<BigIntModContext *>(KVT_ALLOC(sizeof(BigIntModContext), MEMORY_ZERO));
  KVT_CHECK_POINTER(ctx);
  ctx->ClassId = BIGINT_MODCONTEXT_CLASS_ID;
  BigInt *all[] = {&ctx->m, &ctx->r, &ctx->mask, &ctx->rinv, &ctx->mprime, &ctx->rr};
  for (BigInt *n : all) BigInt_InitLocal(n);
  BigInt_Copy(&ctx->m, m);
  ctx->k = BigInt_GetBitLength(m) + 1;

  // The 64-bit inverse of m's low limb by Newton's iteration (each step
  // doubles the correct low bits), the start of the lift below.
  uint64_t m0 = m->words[0] | (m->count > 1 ? static_cast<uint64_t>(m->words[1]) << 32 : 0);
  uint64_t inverse = m0; // right to 3 bits for odd m0
  for (int i = 0; i < 5; i++) inverse *= 2 - m0 * inverse;

  // R = 2^k and its mask; m^-1 mod R by the same iteration over BigInts,
  // then m' = R - m^-1 and R^-1 = (m·m' + 1) / R, exact because
  // m·m' ≡ -1 (mod R), and below m because m' < R.
  BigInt one, x, t;
  BigInt *temps[] = {&one, &x, &t};
  for (BigInt *n : temps) BigInt_InitLocal(n);
  BigInt_SetInt(&one, 1);
  BigInt_ShiftLeft(&ctx->r, &one, ctx->k);
  BigInt_Subtract(&ctx->mask, &ctx->r, &one);
  BigInt_SetUint64(&x, inverse);
  for (int32_t bits = 64; bits < ctx->k;) {
    bits = bits * 2 < ctx->k ? bits * 2 : ctx->k;
    // x = x·(2 - m·x) mod 2^bits, with 2 - m·x taken as 2^bits + 2 - (m·x mod 2^bits).
    BigInt_Multiply(&t, m, &x);
    BigInt_KeepLowBits(&t, bits);
    BigInt_Negate(&t);
    BigInt_Add(&t, &t, &one);
    BigInt_Add(&t, &t, &one);
    BigInt_ShiftLeft(&ctx->rinv, &one, bits); // scratch: 2^bits
    BigInt_Add(&t, &t, &ctx->rinv);
    BigInt_Multiply(&x, &x, &t);
    BigInt_KeepLowBits(&x, bits);
  }
  BigInt_KeepLowBits(&x, ctx->k);
  BigInt_Subtract(&ctx->mprime, &ctx->r, &x);
  BigInt_KeepLowBits(&ctx->mprime, ctx->k);
  BigInt_Multiply(&t, m, &ctx->mprime);
  BigInt_Add(&t, &t, &one);
  BigInt_ShiftRight(&ctx->rinv, &t, ctx->k);
  if (BigInt_Compare(m, &one) == 0) BigInt_Clear(&ctx->rinv); // every residue mod 1 is zero

  // The limb form: n0 = -m^-1 mod 2^64, R_w^2 mod m.
  ctx->limbs = (m->count + 1) / 2;
  ctx->n0 = 0 - inverse;
  BigInt_ShiftLeft(&t, &one, 128 * ctx->limbs);
  BigInt_Mod(&ctx->rr, &t, m);
  for (BigInt *n : temps) BigInt_FreeLocal(n);
  return ctx;
}

void BigInt_DeleteModContext(BigIntModContext **ctx) {
  KVT_CHECK_POINTER(ctx);
  Context_Check(*ctx);
  BigIntModContext *self = *ctx;
  BigInt *all[] = {&self->m, &self->r, &self->mask, &self->rinv, &self->mprime, &self->rr};
  for (BigInt *n : all) BigInt_FreeLocal(n);
  self->ClassId = 0;
  KVT_FREE(self);
  *ctx = nullptr;
}

int32_t BigInt_GetModulusByteLength(const BigIntModContext *ctx) {
  Context_Check(ctx);
  return BigInt_GetByteLength(&ctx->m);
}

void BigInt_ModExp(BigInt *r, const BigInt *base, const BigInt *exponent,
                   const BigIntModContext *ctx) {
  BigInt_Check(r);
  BigInt_Check(base);
  BigInt_Check(exponent);
  Context_Check(ctx);
  int32_t bits = BigInt_GetBitLength(exponent);
  // A fixed window of 4 bits for long exponents; plain square-and-multiply
  // for short ones (the public exponents).
  bool windowed = bits > 64;
  MontWork work(ctx, windowed ? 18 : 2);
  uint64_t *acc = work.Array(0);
  uint64_t *b = work.Array(1);
  Mont_Enter(work, b, base);
  // acc = 1 in Montgomery form.
  Limbs_FromBigInt(acc, work.limbs, &ctx->rr);
  if (!windowed) {
    if (bits == 0) {
      work.Mul(acc, acc, work.one);
    } else {
      // The top bit is set: start from the base instead of squaring 1.
      memcpy(acc, b, sizeof(uint64_t) * static_cast<size_t>(work.limbs));
    }
    for (int32_t i = bits - 2; i >= 1; i--) {
      work.Sqr(acc, acc);
      if (Limb_ExponentBit(exponent, i)) work.Mul(acc, acc, b);
    }
    if (bits >= 2) {
      work.Sqr(acc, acc);
      // An odd exponent (every public one) ends with a product by the base:
      // by the base as it is, still in the scratch limbs, that product
      // leaves Montgomery form by itself, which saves the reduction out.
      if (Limb_ExponentBit(exponent, 0)) {
        work.Mul(acc, acc, work.Array(-1));
        Limbs_ToBigInt(r, acc, work.limbs);
        return;
      }
    }
  } else {
    work.Mul(acc, acc, work.one);
    uint64_t *table[16];
    for (int32_t i = 0; i < 16; i++) table[i] = work.Array(2 + i);
    memcpy(table[0], acc, sizeof(uint64_t) * static_cast<size_t>(work.limbs));
    for (int32_t i = 1; i < 16; i++) work.Mul(table[i], table[i - 1], b);
    int32_t top = (bits + 3) / 4 * 4;
    for (int32_t i = top - 4; i >= 0; i -= 4) {
      for (int s = 0; s < 4; s++) work.Sqr(acc, acc);
      int32_t window = Limb_ExponentBit(exponent, i) | Limb_ExponentBit(exponent, i + 1) << 1 |
                       Limb_ExponentBit(exponent, i + 2) << 2 | Limb_ExponentBit(exponent, i + 3) << 3;
      if (window != 0) work.Mul(acc, acc, table[window]);
    }
  }
  work.Leave(acc, acc);
  Limbs_ToBigInt(r, acc, work.limbs);
}

void BigInt_ModExpSecret(BigInt *r, const BigInt *base, const BigInt *exponent,
                         const BigIntModContext *ctx) {
  BigInt_Check(r);
  BigInt_Check(base);
  BigInt_Check(exponent);
  Context_Check(ctx);
  MontWork work(ctx, 2);
  int32_t limbs = work.limbs;
  uint64_t *r0 = work.Array(0);
  uint64_t *r1 = work.Array(1);
  Mont_Enter(work, r1, base);
  Limbs_FromBigInt(r0, limbs, &ctx->rr);
  work.Mul(r0, r0, work.one);
  // The same steps for every exponent of this width: swap by mask, multiply,
  // square, swap back.
  int32_t words = ctx->m.count > exponent->count ? ctx->m.count : exponent->count;
  for (int32_t i = 32 * words - 1; i >= 0; i--) {
    uint64_t mask = 0 - static_cast<uint64_t>(Limb_ExponentBit(exponent, i));
    for (int32_t j = 0; j < limbs; j++) {
      uint64_t x = (r0[j] ^ r1[j]) & mask;
      r0[j] ^= x;
      r1[j] ^= x;
    }
    work.Mul(r1, r0, r1);
    work.Sqr(r0, r0);
    for (int32_t j = 0; j < limbs; j++) {
      uint64_t x = (r0[j] ^ r1[j]) & mask;
      r0[j] ^= x;
      r1[j] ^= x;
    }
  }
  work.Mul(r0, r0, work.one);
  Limbs_ToBigInt(r, r0, limbs);
}

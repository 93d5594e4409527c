// Big integers against Python's integers: a Python process (run as a real
// program) draws operands of 0 to 8192 bits, with the 2^32k ± 1 edges and
// both signs, and prints each operation with its expected result; every
// operation is checked here, also with the result aliased to an operand.
#include "core/bigint.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/core.h"
#include "tests/support/filter_process.h"

namespace {

// Prints one case per line: operation, operands, expected results, all as
// signed upper-case hexadecimal. Fixed seed, so a failure repeats.
const char kTableScript[] = R"PY(
import random
random.seed(20261214)
bits_choices = [0, 1, 2, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 256, 257, 521, 1023, 1024,
                1025, 2047, 2048, 2049, 3072, 4096, 4097, 8191, 8192]

def h(v):
    return ('-' if v < 0 else '') + '%X' % abs(v)

def edge(bits):
    k = max(1, bits // 32)
    base = 1 << (32 * k)
    return random.choice([base - 1, base, base + 1, (base - 1) << 32, 1])

def value(bits=None, signed=True):
    if bits is None:
        bits = random.choice(bits_choices)
    if random.random() < 0.25:
        v = edge(bits)
    elif bits == 0:
        v = 0
    else:
        v = random.getrandbits(bits) | (1 << (bits - 1))
    if signed and random.random() < 0.5:
        v = -v
    return v

def odd_modulus(bits):
    if random.random() < 0.2:
        k = max(1, bits // 32)
        return random.choice([(1 << (32 * k)) - 1, (1 << (32 * k)) + 1])
    return random.getrandbits(bits) | (1 << (bits - 1)) | 1

out = []
for _ in range(400):
    a, b = value(), value()
    out.append('add %s %s %s' % (h(a), h(b), h(a + b)))
    out.append('sub %s %s %s' % (h(a), h(b), h(a - b)))
    out.append('mul %s %s %s' % (h(a), h(b), h(a * b)))
    s = random.choice([0, 1, 5, 31, 32, 33, 64, 100, 1000, 4100])
    out.append('shl %s %d %s' % (h(a), s, h(-(abs(a) << s) if a < 0 else a << s)))
    out.append('shr %s %d %s' % (h(a), s, h(-(abs(a) >> s) if a < 0 else a >> s)))
    out.append('bits %s %d' % (h(a), abs(a).bit_length()))
    ua, ub = abs(a), abs(b)
    out.append('cmp %s %s %d' % (h(ua), h(ub), (ua > ub) - (ua < ub)))
    if ub != 0:
        out.append('divmod %s %s %s %s' % (h(ua), h(ub), h(ua // ub), h(ua % ub)))
        c = abs(value())
        out.append('modmul %s %s %s %s' % (h(ua), h(c), h(ub), h(ua * c % ub)))
        out.append('modsqr %s %s %s' % (h(ua), h(ub), h(ua * ua % ub)))
# Division where the quotient estimate needs its correction steps.
for _ in range(200):
    n = random.choice([2, 3, 4, 8, 64])
    d = (random.getrandbits(32 * n - 1) | (1 << (32 * n - 1)))
    q = random.getrandbits(64)
    r = random.getrandbits(32 * n) % d
    a = d * q + r
    out.append('divmod %s %s %s %s' % (h(a), h(d), h(a // d), h(a % d)))
for _ in range(150):
    mbits = random.choice([1, 2, 32, 64, 65, 127, 256, 521, 1024, 2048, 3072, 4096, 8192])
    m = random.choice([odd_modulus(mbits), random.getrandbits(mbits) | 1 | (1 << (mbits - 1))])
    while True:
        a = random.getrandbits(mbits + 8) + 1
        try:
            inv = pow(a, -1, m)
            break
        except ValueError:
            continue
    if m > 1:
        out.append('modinv %s %s %s' % (h(a), h(m), h(inv)))
    base = random.choice([0, 1, 2, m - 1, m, m + 1, random.getrandbits(mbits + 40)])
    ebits = mbits if mbits <= 1024 else random.choice([1, 17, 64])
    e = random.choice([0, 1, 3, 65537, random.getrandbits(ebits), (1 << ebits) - 1])
    out.append('modexp %s %s %s %s' % (h(base), h(e), h(m), h(pow(base, e, m))))
# Squares whose limbs are all or nearly all ones, modulo numbers just below
# and just above a limb boundary: every carry of the squaring and of the
# reduction is taken.
for limbs in [1, 2, 3, 4, 9, 32, 33, 64]:
    top = 1 << (64 * limbs)
    for m in [top - 1, top - 3, (top >> 1) + 1]:
        for base in [m - 1, (top >> 1) - 1]:
            for e in [2, 65537]:
                out.append('modexp %s %s %s %s' % (h(base), h(e), h(m), h(pow(base, e, m))))
print('\n'.join(out))
)PY";

std::string Hex(const BigInt *n) {
  std::vector<char> text(static_cast<size_t>(BigInt_GetByteLength(n)) * 2 + 1);
  EXPECT_TRUE(BigInt_ToHex(n, text.data(), static_cast<int32_t>(text.size())));
  std::string out(text.data());
  size_t first = out.find_first_not_of('0');
  out = first == std::string::npos ? "0" : out.substr(first);
  return (BigInt_GetSign(n) < 0 ? "-" : "") + out;
}

// A BigInt on the stack for the length of a test.
struct Num {
  BigInt n;
  Num() { BigInt_InitLocal(&n); }
  explicit Num(const std::string &hex) : Num() { EXPECT_TRUE(BigInt_FromHex(&n, hex.c_str())); }
  ~Num() { BigInt_FreeLocal(&n); }
  Num(const Num &) = delete;
  Num &operator=(const Num &) = delete;
  BigInt *operator&() { return &n; }
};

class BigIntTable : public ::testing::Test {
protected:
  static std::vector<std::string> *lines;
  static void SetUpTestSuite() {
    lines = new std::vector<std::string>();
    FilterResult result = RunFilter({"/usr/bin/python3", "-c", kTableScript}, "");
    ASSERT_TRUE(result.started);
    ASSERT_EQ(result.exit_code, 0);
    std::istringstream in(result.output);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) lines->push_back(line);
  }
  static void TearDownTestSuite() {
    delete lines;
    lines = nullptr;
  }
};
std::vector<std::string> *BigIntTable::lines = nullptr;

std::vector<std::string> Split(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> parts;
  std::string part;
  while (in >> part) parts.push_back(part);
  return parts;
}

using Binary = void (*)(BigInt *, const BigInt *, const BigInt *);

// r = op(a, b) into a fresh number, into a and into b.
void CheckBinary(const std::string &line, Binary op, const std::string &a_hex,
                 const std::string &b_hex, const std::string &expected) {
  {
    Num a(a_hex), b(b_hex), r;
    op(&r, &a, &b);
    EXPECT_EQ(Hex(&r), expected) << line;
    EXPECT_EQ(Hex(&a), a_hex) << "operand changed: " << line;
  }
  {
    Num a(a_hex), b(b_hex);
    op(&a, &a, &b);
    EXPECT_EQ(Hex(&a), expected) << "into a: " << line;
  }
  {
    Num a(a_hex), b(b_hex);
    op(&b, &a, &b);
    EXPECT_EQ(Hex(&b), expected) << "into b: " << line;
  }
}

TEST_F(BigIntTable, EveryOperationEqualsPython) {
  ASSERT_GT(lines->size(), 4000u);
  int64_t checked = 0;
  for (const std::string &line : *lines) {
    std::vector<std::string> p = Split(line);
    const std::string &op = p[0];
    if (op == "add") {
      CheckBinary(line, BigInt_Add, p[1], p[2], p[3]);
      // a + a: both operands and the result are one object.
      Num a(p[1]), expected_sum;
      Num copy(p[1]);
      BigInt_Add(&expected_sum, &a, &copy);
      BigInt_Add(&a, &a, &a);
      EXPECT_EQ(Hex(&a), Hex(&expected_sum)) << line;
    } else if (op == "sub") {
      CheckBinary(line, BigInt_Subtract, p[1], p[2], p[3]);
      Num a(p[1]);
      BigInt_Subtract(&a, &a, &a);
      EXPECT_EQ(Hex(&a), "0") << line;
      EXPECT_EQ(BigInt_GetSign(&a), 0) << line;
    } else if (op == "mul") {
      CheckBinary(line, BigInt_Multiply, p[1], p[2], p[3]);
    } else if (op == "shl" || op == "shr") {
      auto shift = op == "shl" ? BigInt_ShiftLeft : BigInt_ShiftRight;
      int32_t bits = std::stoi(p[2]);
      Num a(p[1]), r;
      shift(&r, &a, bits);
      EXPECT_EQ(Hex(&r), p[3]) << line;
      shift(&a, &a, bits);
      EXPECT_EQ(Hex(&a), p[3]) << "aliased: " << line;
    } else if (op == "bits") {
      Num a(p[1]);
      EXPECT_EQ(BigInt_GetBitLength(&a), std::stoi(p[2])) << line;
      EXPECT_EQ(BigInt_GetByteLength(&a), (std::stoi(p[2]) + 7) / 8) << line;
    } else if (op == "cmp") {
      Num a(p[1]), b(p[2]);
      int32_t c = BigInt_Compare(&a, &b);
      EXPECT_EQ((c > 0) - (c < 0), std::stoi(p[3])) << line;
      EXPECT_EQ(BigInt_Equals(&a, &b), p[3] == "0") << line;
    } else if (op == "divmod") {
      Num a(p[1]), m(p[2]), q, r;
      BigInt_DivMod(&q, &r, &a, &m);
      EXPECT_EQ(Hex(&q), p[3]) << line;
      EXPECT_EQ(Hex(&r), p[4]) << line;
      CheckBinary(line, BigInt_Mod, p[1], p[2], p[4]);
      // Quotient into the dividend, remainder into the divisor.
      Num a2(p[1]), m2(p[2]);
      BigInt_DivMod(&a2, &m2, &a2, &m2);
      EXPECT_EQ(Hex(&a2), p[3]) << "aliased: " << line;
      EXPECT_EQ(Hex(&m2), p[4]) << "aliased: " << line;
    } else if (op == "modmul") {
      Num a(p[1]), b(p[2]), m(p[3]), r;
      BigInt_ModMultiply(&r, &a, &b, &m);
      EXPECT_EQ(Hex(&r), p[4]) << line;
      BigInt_ModMultiply(&a, &a, &b, &m);
      EXPECT_EQ(Hex(&a), p[4]) << "aliased: " << line;
    } else if (op == "modsqr") {
      Num a(p[1]), m(p[2]), r;
      BigInt_ModSquare(&r, &a, &m);
      EXPECT_EQ(Hex(&r), p[3]) << line;
      BigInt_ModSquare(&a, &a, &m);
      EXPECT_EQ(Hex(&a), p[3]) << "aliased: " << line;
    } else if (op == "modinv") {
      Num a(p[1]), m(p[2]), r;
      BigInt_ModInverse(&r, &a, &m);
      EXPECT_EQ(Hex(&r), p[3]) << line;
      BigInt_ModInverse(&a, &a, &m);
      EXPECT_EQ(Hex(&a), p[3]) << "aliased: " << line;
    } else if (op == "modexp") {
      Num base(p[1]), e(p[2]), m(p[3]), r;
      BigIntModContext *ctx = BigInt_CreateModContext(&m);
      ASSERT_NE(ctx, nullptr) << line;
      BigInt_ModExp(&r, &base, &e, ctx);
      EXPECT_EQ(Hex(&r), p[4]) << line;
      // The ladder always walks the modulus' full width: checked up to 2048
      // bits, where it stays quick in the sanitizer build.
      if (BigInt_GetBitLength(&m) <= 2048) {
        BigInt_ModExpSecret(&r, &base, &e, ctx);
        EXPECT_EQ(Hex(&r), p[4]) << "ladder: " << line;
      }
      BigInt_ModExp(&base, &base, &e, ctx);
      EXPECT_EQ(Hex(&base), p[4]) << "aliased: " << line;
      EXPECT_EQ(BigInt_GetModulusByteLength(ctx), BigInt_GetByteLength(&m));
      BigInt_DeleteModContext(&ctx);
      EXPECT_EQ(ctx, nullptr);
    } else {
      ADD_FAILURE() << "unknown line " << line;
    }
    checked++;
    if (HasFailure()) break; // the first wrong line says enough
  }
  EXPECT_EQ(checked, static_cast<int64_t>(lines->size()));
}

// The context's Montgomery constants: R = 2^k, R·R^-1 ≡ 1 and m·m' ≡ -1 (mod R).
TEST(BigIntModContextTest, MontgomeryConstantsHold) {
  for (const char *hex : {"1", "3", "F", "FFFFFFFF", "100000001", "C5A3E6F1D9B2C4E5F60718293A4B5C6D7E8F9"}) {
    Num m(hex), t, one;
    BigInt_SetInt(&one, 1);
    BigIntModContext *ctx = BigInt_CreateModContext(&m);
    ASSERT_NE(ctx, nullptr) << hex;
    EXPECT_EQ(ctx->k, BigInt_GetBitLength(&m) + 1);
    BigInt_ShiftLeft(&t, &one, ctx->k);
    EXPECT_EQ(Hex(&t), Hex(&ctx->r));
    BigInt_Subtract(&t, &t, &one);
    EXPECT_EQ(Hex(&t), Hex(&ctx->mask));
    if (BigInt_Compare(&m, &one) > 0) {
      BigInt_ModMultiply(&t, &ctx->r, &ctx->rinv, &m);
      EXPECT_EQ(Hex(&t), "1") << hex;
    }
    BigInt_Multiply(&t, &m, &ctx->mprime);
    BigInt_Add(&t, &t, &one);
    BigInt_Mod(&t, &t, &ctx->r);
    EXPECT_EQ(Hex(&t), "0") << hex;
    BigInt_DeleteModContext(&ctx);
  }
}

TEST(BigIntModContextTest, RefusesEvenZeroAndNegativeModuli) {
  for (const char *hex : {"0", "2", "10000", "-7"}) {
    Num m(hex);
    EXPECT_EQ(BigInt_CreateModContext(&m), nullptr) << hex;
  }
}

// ---- Conversions ----------------------------------------------------------------

TEST(BigIntConversionTest, HexTextReadsAsTheSystemDefines) {
  struct Case {
    const char *text;
    bool ok;
    const char *hex; // as Hex() prints it
  } cases[] = {
      {"-0001F", true, "-1F"}, {"", false, "0"},          {"xyz", true, "0"},
      {"-", true, "0"},        {"ffFF", true, "FFFF"},     {"12g34", true, "12"},
      {"-0", true, "0"},       {"123456789abcdef0", true, "123456789ABCDEF0"},
  };
  for (const Case &c : cases) {
    Num n;
    EXPECT_EQ(BigInt_FromHex(&n, c.text), c.ok) << c.text;
    EXPECT_EQ(Hex(&n), c.hex) << c.text;
  }
  Num minus31("-0001F");
  EXPECT_EQ(BigInt_GetSign(&minus31), -1);
  EXPECT_EQ(minus31.n.count, 1);
  EXPECT_EQ(minus31.n.words[0], 31u);
}

TEST(BigIntConversionTest, ToHexWritesWholeBytesAndChecksItsBuffer) {
  char out[16];
  Num n;
  BigInt_SetInt(&n, 255);
  ASSERT_TRUE(BigInt_ToHex(&n, out, sizeof(out)));
  EXPECT_STREQ(out, "FF");
  BigInt_SetInt(&n, 0x100);
  ASSERT_TRUE(BigInt_ToHex(&n, out, sizeof(out)));
  EXPECT_STREQ(out, "0100");
  BigInt_Clear(&n);
  ASSERT_TRUE(BigInt_ToHex(&n, out, sizeof(out)));
  EXPECT_STREQ(out, "");
  BigInt_SetInt(&n, 0xABCDEF);
  EXPECT_FALSE(BigInt_ToHex(&n, out, 6));
  ASSERT_TRUE(BigInt_ToHex(&n, out, 7));
  EXPECT_STREQ(out, "ABCDEF");
}

TEST(BigIntConversionTest, BytesRoundTripWithLeadingZerosAndPadding) {
  const uint8_t bytes[] = {0, 0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  Num n;
  BigInt_FromBytes(&n, bytes, sizeof(bytes));
  EXPECT_EQ(Hex(&n), "10203040506070809");
  EXPECT_EQ(BigInt_GetByteLength(&n), 9);
  uint8_t out[16];
  int32_t written = -1;
  EXPECT_FALSE(BigInt_ToBytes(&n, out, 8, &written));
  EXPECT_EQ(written, 0);
  ASSERT_TRUE(BigInt_ToBytes(&n, out, sizeof(out), &written));
  ASSERT_EQ(written, 9);
  EXPECT_EQ(memcmp(out, bytes + 2, 9), 0);
  ASSERT_TRUE(BigInt_ToBytesPadded(&n, out, 11));
  EXPECT_EQ(memcmp(out, bytes, 11), 0);
  EXPECT_FALSE(BigInt_ToBytesPadded(&n, out, 8));

  BigInt_Clear(&n);
  ASSERT_TRUE(BigInt_ToBytes(&n, out, 0, &written));
  EXPECT_EQ(written, 0);
  BigInt_SetInt(&n, 1);
  ASSERT_TRUE(BigInt_ToBytesPadded(&n, out, 4));
  const uint8_t one[] = {0, 0, 0, 1};
  EXPECT_EQ(memcmp(out, one, 4), 0);
  BigInt_FromBytes(&n, bytes, 0);
  EXPECT_EQ(BigInt_GetSign(&n), 0);
  BigInt_FromBytes(&n, bytes, 2);
  EXPECT_EQ(BigInt_GetSign(&n), 0);
  EXPECT_EQ(n.n.count, 0);
}

// ---- Values and queries ---------------------------------------------------------

TEST(BigIntValueTest, EqualsIgnoresCapacityAndStaleWords) {
  Num small, big;
  BigInt_SetInt(&small, 7);
  Num wide("123456789ABCDEF0123456789ABCDEF0123456789");
  BigInt_Copy(&big, &wide); // leaves stale words above count once it shrinks
  BigInt_SetInt(&big, 7);
  EXPECT_TRUE(BigInt_Equals(&small, &big));
  EXPECT_EQ(BigInt_Compare(&small, &big), 0);
  BigInt_ShiftLeft(&big, &big, 200); // widening must not pick the stale words up
  BigInt_ShiftRight(&big, &big, 200);
  EXPECT_TRUE(BigInt_Equals(&small, &big));
}

TEST(BigIntValueTest, SignsAndSmallEdgesFollowTheDefinitions) {
  Num five, minus_five, r;
  BigInt_SetInt(&five, 5);
  BigInt_SetInt(&minus_five, 5);
  BigInt_Negate(&minus_five);
  BigInt_Add(&r, &five, &minus_five);
  EXPECT_EQ(r.n.count, 0);
  EXPECT_EQ(r.n.negative, 0);

  Num m3("-3"), m5("-5");
  BigInt_Subtract(&r, &m3, &m5);
  EXPECT_EQ(Hex(&r), "2");

  Num zero;
  BigInt_Negate(&zero);
  EXPECT_EQ(zero.n.negative, 0);
  EXPECT_EQ(BigInt_GetSign(&zero), 0);

  Num two_words("123456789ABCDEF0");
  BigInt_ShiftRight(&r, &two_words, 64);
  EXPECT_EQ(r.n.count, 0);
  Num negative("-5");
  BigInt_ShiftRight(&r, &negative, 1); // truncates the magnitude
  EXPECT_EQ(Hex(&r), "-2");
  BigInt_ShiftRight(&r, &negative, 3);
  EXPECT_EQ(BigInt_GetSign(&r), 0);

  Num one("1"), two32("100000000");
  EXPECT_EQ(BigInt_GetBitLength(&one), 1);
  EXPECT_EQ(BigInt_GetBitLength(&two32), 33);
  EXPECT_EQ(BigInt_GetBitLength(&zero), 0);

  EXPECT_TRUE(BigInt_TestBit(&two32, 32));
  EXPECT_FALSE(BigInt_TestBit(&two32, 31));
  EXPECT_FALSE(BigInt_TestBit(&two32, -1));
  EXPECT_FALSE(BigInt_TestBit(&two32, 64));
}

TEST(BigIntValueTest, ModularEdgesFromTheDefinitions) {
  Num base("4"), e("D"), m("1F1"), r; // 4^13 mod 497
  BigIntModContext *ctx = BigInt_CreateModContext(&m);
  ASSERT_NE(ctx, nullptr);
  BigInt_ModExp(&r, &base, &e, ctx);
  EXPECT_EQ(Hex(&r), "1BD"); // 445
  Num zero_e;
  BigInt_ModExp(&r, &base, &zero_e, ctx);
  EXPECT_EQ(Hex(&r), "1");
  Num zero_base;
  BigInt_ModExp(&r, &zero_base, &e, ctx);
  EXPECT_EQ(Hex(&r), "0");
  BigInt_DeleteModContext(&ctx);

  Num three("3"), seven("7");
  BigInt_ModInverse(&r, &three, &seven);
  EXPECT_EQ(Hex(&r), "5");
  // Not coprime: a meaningless but bounded answer, no hang.
  Num six("6"), nine("9");
  BigInt_ModInverse(&r, &six, &nine);
  EXPECT_LT(BigInt_Compare(&r, &nine), 0);
  BigInt_ModInverse(&r, &nine, &three);
  EXPECT_EQ(Hex(&r), "0");
}

TEST(BigIntValueTest, RandomStaysBelowItsBoundAndAboveZero) {
  Num bound("10000000000000001"), r;
  bool saw_high_word = false;
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(BigInt_Random(&r, &bound));
    EXPECT_GT(BigInt_GetSign(&r), 0);
    EXPECT_LT(BigInt_Compare(&r, &bound), 0);
    saw_high_word = saw_high_word || BigInt_GetBitLength(&r) > 60;
  }
  EXPECT_TRUE(saw_high_word);
  Num two("2");
  ASSERT_TRUE(BigInt_Random(&r, &two));
  EXPECT_EQ(Hex(&r), "1");
  Num one("1");
  EXPECT_FALSE(BigInt_Random(&r, &one)); // only zero lies below 1
}

TEST(BigIntValueTest, HeapNumbersLiveAndDieWithTheirPointer) {
  BigInt *n = BigInt_Create();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(BigInt_GetSign(n), 0);
  BigInt_FromHex(n, "DEADBEEFDEADBEEFDEADBEEF");
  BigInt_Wipe(n);
  EXPECT_EQ(BigInt_GetSign(n), 0);
  for (int32_t i = 0; i <= n->capacity; i++) EXPECT_EQ(n->words[i], 0u);
  BigInt_Delete(&n);
  EXPECT_EQ(n, nullptr);
}

// ---- Montgomery products against the plain path ---------------------------------

// Fixed pseudo-random words (splitmix64), so that a failure repeats.
uint64_t NextWord(uint64_t *state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// A random number of exactly `bits` bits.
void RandomBits(BigInt *n, int32_t bits, uint64_t *state) {
  std::vector<uint8_t> bytes(static_cast<size_t>((bits + 7) / 8));
  for (uint8_t &byte : bytes) byte = static_cast<uint8_t>(NextWord(state));
  bytes[0] &= static_cast<uint8_t>(0xFF >> (8 * bytes.size() - static_cast<size_t>(bits)));
  bytes[0] |= static_cast<uint8_t>(0x80 >> (8 * bytes.size() - static_cast<size_t>(bits)));
  BigInt_FromBytes(n, bytes.data(), static_cast<int32_t>(bytes.size()));
}

// base^e mod m by square-and-multiply over BigInt_ModMultiply: schoolbook
// products and long division, no Montgomery form anywhere.
void PlainPower(BigInt *r, const BigInt *base, const BigInt *e, const BigInt *m) {
  Num b;
  BigInt_Mod(&b, base, m);
  BigInt_SetInt(r, 1);
  for (int32_t i = BigInt_GetBitLength(e) - 1; i >= 0; i--) {
    BigInt_ModSquare(r, r, m);
    if (BigInt_TestBit(e, i)) BigInt_ModMultiply(r, r, &b, m);
  }
}

// Every limb count from 1 to 9 and around the common key sizes, each with a
// full top limb and with a half one (an odd count of 32-bit words), so that
// each way the routines split a row (groups of limbs, a short tail, rows
// too short for a group) is taken. The moduli carry the most: all ones,
// all ones but a low limb of 1, just above a power of two, random; the bases
// are m - 1, all ones below the top bit, and random. Exponents 1 (into
// Montgomery form and out), 2 (a square), 3 (a square and a product),
// 65537 and a long one (the windowed path, products by table entries).
TEST(BigIntMontgomeryTest, PowersEqualThePlainProducts) {
  const int32_t kLimbs[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 17, 18, 19, 31, 32, 33, 48, 64};
  uint64_t state = 20261217;
  Num one, e_long;
  BigInt_SetInt(&one, 1);
  RandomBits(&e_long, 100, &state);
  Num e1("1"), e2("2"), e3("3"), e65537("10001");
  const BigInt *exponents[] = {&e1, &e2, &e3, &e65537, &e_long};
  for (int32_t limbs : kLimbs) {
    for (int32_t bits : {64 * limbs, 64 * limbs - 32}) {
      Num power, half_power;
      BigInt_ShiftLeft(&power, &one, bits);
      BigInt_ShiftLeft(&half_power, &one, bits - 1);
      Num all_ones, low_one, above_half, random_m;
      BigInt_Subtract(&all_ones, &power, &one);
      // Below 2^64 the low limb is the top one: 2^bits - 3 there.
      BigInt_SetInt(&low_one, 2);
      if (bits > 64) BigInt_ShiftLeft(&low_one, &one, 64);
      BigInt_Subtract(&low_one, &power, &low_one);
      BigInt_Add(&low_one, &low_one, &one);
      BigInt_Add(&above_half, &half_power, &one);
      RandomBits(&random_m, bits, &state);
      random_m.n.words[0] |= 1;
      for (BigInt *m : {&all_ones, &low_one, &above_half, &random_m}) {
        BigIntModContext *ctx = BigInt_CreateModContext(m);
        ASSERT_NE(ctx, nullptr);
        Num m_less_one, top_ones, random_base;
        BigInt_Subtract(&m_less_one, m, &one);
        BigInt_Subtract(&top_ones, &half_power, &one);
        RandomBits(&random_base, bits, &state);
        BigInt_Mod(&random_base, &random_base, m);
        for (BigInt *base : {&m_less_one, &top_ones, &random_base}) {
          for (const BigInt *e : exponents) {
            Num expected, r;
            PlainPower(&expected, base, e, m);
            BigInt_ModExp(&r, base, e, ctx);
            ASSERT_EQ(Hex(&r), Hex(&expected))
                << "m " << Hex(m) << " base " << Hex(base) << " e " << Hex(e);
            // The ladder for secrets runs the same products; its cost grows
            // with the modulus' width, so only the short ones.
            if (limbs <= 9) {
              BigInt_ModExpSecret(&r, base, e, ctx);
              ASSERT_EQ(Hex(&r), Hex(&expected))
                  << "ladder: m " << Hex(m) << " base " << Hex(base) << " e " << Hex(e);
            }
          }
        }
        BigInt_DeleteModContext(&ctx);
      }
    }
  }
}

// ---- Programming errors end the process ------------------------------------------

TEST(BigIntDeathTest, ChecksArgumentsAndAssertions) {
  Num a("5"), zero, neg("-5");
  uint32_t not_a_number[8] = {0x12345678};
  EXPECT_DEATH(BigInt_Add(nullptr, &a, &a), "Pointer is NULL");
  EXPECT_DEATH(BigInt_Add(reinterpret_cast<BigInt *>(not_a_number), &a, &a),
               "Class mismatch pointer .* expected 0x1ca4d8e2 but was 0x12345678");
  EXPECT_DEATH(BigInt_Mod(&a, &a, &zero), "Modulo must not be zero!");
  EXPECT_DEATH(BigInt_Mod(&a, &neg, &a), "Argument must be zero or positive!");
  EXPECT_DEATH(BigInt_Compare(&neg, &a), "Arguments for comparison must not be negative!");
  EXPECT_DEATH(BigInt_ModInverse(&a, &zero, &a), "Argument must not be zero!");
}

} // namespace

// Named curves and points, checked against key pairs the openssl tool makes
// on all eight curves and against the NIST key-pair and public-key
// validation files of python3-cryptography-vectors.
#include "core/ec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bigint.h"
#include "core/ec-internal.h"
#include "tests/support/ec_fixtures.h"
#include "tests/support/openssl_tool.h"
#include "tests/support/temp_home.h"

namespace {

const char kP256[] = "1.2.840.10045.3.1.7";

std::vector<uint8_t> Bytes(const std::string &s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// A curve and a few scratch numbers and points that free themselves.
class EcTest : public ::testing::Test {
protected:
  void SetUp() override {
    curve_ = EC_CreateCurve();
    ECPoint_Init(&a_);
    ECPoint_Init(&b_);
    ECPoint_Init(&c_);
    k_ = BigInt_Create();
  }
  void TearDown() override {
    BigInt_Delete(&k_);
    ECPoint_Free(&a_);
    ECPoint_Free(&b_);
    ECPoint_Free(&c_);
    EC_DeleteCurve(&curve_);
  }
  static bool Equal(const ECPoint &p, const ECPoint &q) {
    if (p.infinity || q.infinity) return p.infinity == q.infinity;
    return BigInt_Equals(p.x, q.x) && BigInt_Equals(p.y, q.y);
  }
  bool Decode(const std::string &bytes, ECPoint *point) {
    return EC_DecodePoint(point, curve_, reinterpret_cast<const uint8_t *>(bytes.data()),
                          static_cast<int32_t>(bytes.size()));
  }
  // The compressed form of an uncompressed point 04 x y.
  static std::string Compress(const std::string &q) {
    size_t half = (q.size() - 1) / 2;
    std::string out(1, (q.back() & 1) ? '\x03' : '\x02');
    return out + q.substr(1, half);
  }
  EC *curve_ = nullptr;
  ECPoint a_ = {}, b_ = {}, c_ = {};
  BigInt *k_ = nullptr;
};

// On every curve: d·G = Q for an openssl key pair, Q decodes in both forms
// (compressed only where p ≡ 3 mod 4), n·G is infinity, (n-1)·G = -G.
TEST_F(EcTest, OpensslKeyPairsOnAllEightCurves) {
  if (!Openssl_Available()) GTEST_SKIP() << "openssl tool not available";
  TempHome home;
  for (const EcTestCurve &named : kEcTestCurves) {
    SCOPED_TRACE(named.openssl_name);
    EcTestKey key;
    ASSERT_TRUE(EcTestKey_Generate(named.openssl_name, home.path(), named.openssl_name, &key));
    ASSERT_TRUE(EC_SetCurveByOid(curve_, named.oid));
    ASSERT_TRUE(EC_IsPointOnCurve(curve_, EC_GetGenerator(curve_)));

    ASSERT_TRUE(Decode(key.q, &a_));
    std::vector<uint8_t> d = Bytes(key.d);
    BigInt_FromBytes(k_, d.data(), static_cast<int32_t>(d.size()));
    ASSERT_TRUE(EC_MultiplyPoint(curve_, &b_, EC_GetGenerator(curve_), k_));
    EXPECT_TRUE(Equal(a_, b_));

    bool compressible = std::string(named.openssl_name) != "secp224k1" &&
                        std::string(named.openssl_name) != "secp224r1";
    EXPECT_EQ(Decode(Compress(key.q), &c_), compressible);
    if (compressible) {
      EXPECT_TRUE(Equal(a_, c_));
    }

    ASSERT_TRUE(EC_MultiplyPoint(curve_, &b_, EC_GetGenerator(curve_), EC_GetOrder(curve_)));
    EXPECT_TRUE(b_.infinity);
    BigInt *one = BigInt_Create();
    BigInt_SetInt(one, 1);
    BigInt_Subtract(k_, EC_GetOrder(curve_), one);
    ASSERT_TRUE(EC_MultiplyPoint(curve_, &b_, EC_GetGenerator(curve_), k_));
    EXPECT_TRUE(BigInt_Equals(b_.x, EC_GetGenerator(curve_)->x));
    BigInt_Add(k_, b_.y, EC_GetGenerator(curve_)->y);
    EXPECT_TRUE(BigInt_Equals(k_, curve_->p)); // y(-G) = p - y(G)
    BigInt_Delete(&one);
  }
}

// On every curve: 1·G = G, G + G = 2·G, G + (-G) = infinity, infinity + G
// = G, (k1 + k2)·G = k1·G + k2·G with scalars longer than the order, and a
// negative scalar gives the negated point.
TEST_F(EcTest, PointArithmeticAgrees) {
  BigInt *k1 = BigInt_Create();
  BigInt *k2 = BigInt_Create();
  ASSERT_TRUE(
      BigInt_FromHex(k1, "1F00DBEEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789"));
  ASSERT_TRUE(
      BigInt_FromHex(k2, "FEDCBA9876543210FEDCBA9876543210FEDCBA9876543210FEDCBA9876543210"));
  for (const EcTestCurve &named : kEcTestCurves) {
    SCOPED_TRACE(named.openssl_name);
    ASSERT_TRUE(EC_SetCurveByOid(curve_, named.oid));
    ECPoint *g = EC_GetGenerator(curve_);
    BigInt_SetInt(k_, 1);
    ASSERT_TRUE(EC_MultiplyPoint(curve_, &a_, g, k_));
    EXPECT_TRUE(Equal(a_, *g));
    BigInt_SetInt(k_, 2);
    ASSERT_TRUE(EC_MultiplyPoint(curve_, &a_, g, k_));
    ASSERT_TRUE(EC_AddPoints(curve_, &b_, g, g));
    EXPECT_TRUE(Equal(a_, b_));
    EXPECT_TRUE(EC_IsPointOnCurve(curve_, &a_));

    BigInt_Copy(b_.x, g->x);
    BigInt_Subtract(b_.y, curve_->p, g->y);
    ASSERT_TRUE(EC_AddPoints(curve_, &c_, g, &b_));
    EXPECT_TRUE(c_.infinity);
    ASSERT_TRUE(EC_AddPoints(curve_, &c_, &c_, g)); // the result aliasing an operand
    EXPECT_TRUE(Equal(c_, *g));

    BigInt_Add(k_, k1, k2);
    ASSERT_TRUE(EC_MultiplyPoint(curve_, &a_, g, k1));
    ASSERT_TRUE(EC_MultiplyPoint(curve_, &b_, g, k2));
    ASSERT_TRUE(EC_AddPoints(curve_, &b_, &a_, &b_));
    ASSERT_TRUE(EC_MultiplyPoint(curve_, &c_, g, k_));
    EXPECT_TRUE(Equal(b_, c_));
    EXPECT_TRUE(EC_IsPointOnCurve(curve_, &c_));
    BigInt_Negate(k1);
    ASSERT_TRUE(EC_MultiplyPoint(curve_, &c_, g, k1));
    BigInt_Negate(k1);
    BigInt_Add(k_, a_.y, c_.y);
    EXPECT_TRUE(BigInt_Equals(a_.x, c_.x));
    EXPECT_TRUE(BigInt_Equals(k_, curve_->p));
    BigInt_Clear(k_);
    ASSERT_TRUE(EC_MultiplyPoint(curve_, &c_, g, k_));
    EXPECT_TRUE(c_.infinity);
  }
  BigInt_Delete(&k1);
  BigInt_Delete(&k2);
}

// Limbs of a non-negative BigInt (at most EC_MAX_LIMBS of them).
std::vector<uint64_t> Limbs(const BigInt *n, int limbs) {
  uint8_t bytes[8 * EC_MAX_LIMBS] = {};
  EXPECT_TRUE(BigInt_ToBytesPadded(n, bytes, sizeof(bytes)));
  std::vector<uint64_t> out(static_cast<size_t>(limbs));
  EXPECT_TRUE(EcLimbs_FromBytes(out.data(), limbs, bytes, sizeof(bytes)));
  return out;
}

std::string LimbsHex(const uint64_t *limbs, int count) {
  uint8_t bytes[8 * EC_MAX_LIMBS];
  EcLimbs_ToBytes(limbs, count, bytes, 8 * count);
  BigInt *n = BigInt_Create();
  BigInt_FromBytes(n, bytes, 8 * count);
  char text[2 * sizeof(bytes) + 1];
  EXPECT_TRUE(BigInt_ToHex(n, text, sizeof(text)));
  BigInt_Delete(&n);
  return text;
}

// Products, squares and inverses modulo every curve's prime and order agree
// with the big-integer code for the values where reductions carry: 0, 1,
// 2, m-1, m-2, (m+1)/2, the limb boundaries 2^64k ± 1 and 2^64k - 1 below m,
// the top bit alone, and a few spread values.
TEST_F(EcTest, ModularArithmeticAgreesAtTheEdges) {
  BigInt *m = BigInt_Create();
  BigInt *x = BigInt_Create();
  BigInt *y = BigInt_Create();
  BigInt *expected = BigInt_Create();
  BigInt *one = BigInt_Create();
  BigInt_SetInt(one, 1);
  for (const EcTestCurve &named : kEcTestCurves) {
    ASSERT_TRUE(EC_SetCurveByOid(curve_, named.oid));
    const EcMath *math = curve_->Math;
    int limbs = EcMath_GetLimbs(math);
    for (bool order : {false, true}) {
      SCOPED_TRACE(std::string(named.openssl_name) + (order ? " order" : " prime"));
      BigInt_Copy(m, order ? EC_GetOrder(curve_) : curve_->p);
      std::vector<BigInt *> values;
      auto add = [&](const BigInt *v) {
        if (BigInt_GetSign(v) < 0 || BigInt_Compare(v, m) >= 0) return;
        BigInt *copy = BigInt_Create();
        BigInt_Copy(copy, v);
        values.push_back(copy);
      };
      for (uint32_t small : {0u, 1u, 2u}) {
        BigInt_SetInt(x, small);
        add(x);
      }
      BigInt_Subtract(x, m, one);
      add(x);
      BigInt_Subtract(x, x, one);
      add(x);
      BigInt_Add(x, m, one);
      BigInt_ShiftRight(x, x, 1);
      add(x);
      for (int k = 1; k <= limbs; k++) {
        BigInt_ShiftLeft(x, one, 64 * k);
        BigInt_Subtract(y, x, one);
        add(y); // 2^64k - 1
        BigInt_Add(y, x, one);
        add(y); // 2^64k + 1
        BigInt_Subtract(y, x, one);
        BigInt_Mod(y, y, m);
        add(y);
      }
      BigInt_ShiftLeft(x, one, BigInt_GetBitLength(m) - 1);
      add(x);
      // Spread values: a fixed 64-bit generator's words, taken modulo m.
      uint64_t state = 0x9E3779B97F4A7C15ULL;
      for (int i = 0; i < 6; i++) {
        uint8_t bytes[8 * EC_MAX_LIMBS];
        for (uint8_t &b : bytes) {
          state = state * 6364136223846793005ULL + 1442695040888963407ULL;
          b = static_cast<uint8_t>(state >> 56);
        }
        BigInt_FromBytes(x, bytes, 8 * limbs);
        BigInt_Mod(x, x, m);
        add(x);
      }
      ASSERT_GT(values.size(), 10u);
      uint64_t r[EC_MAX_LIMBS];
      for (size_t i = 0; i < values.size(); i++) {
        std::vector<uint64_t> a = Limbs(values[i], limbs);
        for (size_t j = i; j < values.size(); j++) {
          std::vector<uint64_t> b = Limbs(values[j], limbs);
          BigInt_ModMultiply(expected, values[i], values[j], m);
          std::vector<uint64_t> want = Limbs(expected, limbs);
          EcMath_MultiplyModulo(math, order, r, a.data(), i == j ? a.data() : b.data());
          ASSERT_EQ(LimbsHex(r, limbs), LimbsHex(want.data(), limbs))
              << LimbsHex(a.data(), limbs) << " * " << LimbsHex(b.data(), limbs);
        }
        if (BigInt_IsZero(values[i])) continue;
        BigInt_ModInverse(expected, values[i], m);
        std::vector<uint64_t> want = Limbs(expected, limbs);
        EcMath_InvertModulo(math, order, r, a.data());
        ASSERT_EQ(LimbsHex(r, limbs), LimbsHex(want.data(), limbs))
            << "inverse of " << LimbsHex(a.data(), limbs);
      }
      for (BigInt *v : values) BigInt_Delete(&v);
    }
  }
  for (BigInt *n : {m, x, y, expected, one}) BigInt_Delete(&n);
}

// Products and squares modulo every curve's prime and order agree with the
// big-integer code on values built limb by limb from patterns where the
// carry chains and the reductions have edges (zero, one, all ones, the top
// bit, half-words, the modulus's own limbs), mixed with random limbs by a
// seeded generator, and on the values just below m. Each value is
// squared and multiplied by the one before it.
TEST_F(EcTest, ModularProductsAgreeOnLimbPatterns) {
  BigInt *m = BigInt_Create();
  BigInt *x = BigInt_Create();
  BigInt *expected = BigInt_Create();
  BigInt *small = BigInt_Create();
  for (const EcTestCurve &named : kEcTestCurves) {
    ASSERT_TRUE(EC_SetCurveByOid(curve_, named.oid));
    const EcMath *math = curve_->Math;
    const int limbs = EcMath_GetLimbs(math);
    for (bool order : {false, true}) {
      SCOPED_TRACE(std::string(named.openssl_name) + (order ? " order" : " prime"));
      BigInt_Copy(m, order ? EC_GetOrder(curve_) : curve_->p);
      const uint64_t *m_limbs = order ? EcMath_GetOrder(math) : EcMath_GetPrime(math);
      uint64_t state = 0x2545F4914F6CDD1DULL ^ static_cast<uint64_t>(limbs) << 8 ^ order;
      auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
      };
      std::vector<std::vector<uint64_t>> values;
      // m - 1 .. m - 16 and m - 2^64k: the largest values, whose products
      // come closest to m².
      for (uint32_t k = 1; k <= 16; k++) {
        BigInt_SetInt(small, k);
        BigInt_Subtract(x, m, small);
        values.push_back(Limbs(x, limbs));
      }
      for (int k = 1; k < limbs; k++) {
        BigInt_SetInt(small, 1);
        BigInt_ShiftLeft(small, small, 64 * k);
        BigInt_Subtract(x, m, small);
        values.push_back(Limbs(x, limbs));
      }
      for (int i = 0; i < 400; i++) {
        std::vector<uint64_t> v(static_cast<size_t>(limbs));
        for (int j = 0; j < limbs; j++) {
          const uint64_t patterns[] = {0,
                                       1,
                                       ~0ULL,
                                       1ULL << 63,
                                       0xFFFFFFFF00000000ULL,
                                       0x00000000FFFFFFFFULL,
                                       m_limbs[j],
                                       m_limbs[j] - 1,
                                       next()};
          uint64_t pick = next() % (sizeof(patterns) / sizeof(patterns[0]) + 3);
          v[j] = pick < sizeof(patterns) / sizeof(patterns[0]) ? patterns[pick] : next();
        }
        uint8_t bytes[8 * EC_MAX_LIMBS];
        EcLimbs_ToBytes(v.data(), limbs, bytes, 8 * limbs);
        BigInt_FromBytes(x, bytes, 8 * limbs);
        BigInt_Mod(x, x, m);
        values.push_back(Limbs(x, limbs));
      }
      uint64_t r[EC_MAX_LIMBS];
      BigInt *a = BigInt_Create();
      BigInt *b = BigInt_Create();
      for (size_t i = 0; i < values.size(); i++) {
        const std::vector<uint64_t> &va = values[i];
        const std::vector<uint64_t> &vb = values[i == 0 ? values.size() - 1 : i - 1];
        uint8_t bytes[8 * EC_MAX_LIMBS];
        EcLimbs_ToBytes(va.data(), limbs, bytes, 8 * limbs);
        BigInt_FromBytes(a, bytes, 8 * limbs);
        EcLimbs_ToBytes(vb.data(), limbs, bytes, 8 * limbs);
        BigInt_FromBytes(b, bytes, 8 * limbs);
        BigInt_ModMultiply(expected, a, a, m);
        EcMath_MultiplyModulo(math, order, r, va.data(), va.data());
        ASSERT_EQ(LimbsHex(r, limbs), LimbsHex(Limbs(expected, limbs).data(), limbs))
            << LimbsHex(va.data(), limbs) << " squared";
        BigInt_ModMultiply(expected, a, b, m);
        EcMath_MultiplyModulo(math, order, r, va.data(), vb.data());
        ASSERT_EQ(LimbsHex(r, limbs), LimbsHex(Limbs(expected, limbs).data(), limbs))
            << LimbsHex(va.data(), limbs) << " * " << LimbsHex(vb.data(), limbs);
      }
      BigInt_Delete(&a);
      BigInt_Delete(&b);
    }
  }
  for (BigInt *n : {m, x, expected, small}) BigInt_Delete(&n);
}

// Verification where its shortcuts have edges, on every curve. With s = 1
// the check is e·G + r·Q = R for x(R) ≡ r (mod n), so any R, e and r give
// the key Q = r^-1·(R - e·G) that makes them a signature. Cases: e = 0 and
// e = n (no G term), e of patterns that carry in the recoding, e = 2^bits - 1
// (reduced once), s = n - 1; an R whose x lies in [n, p), found only through
// r + n; r + n off by one either way; and an R at infinity.
TEST_F(EcTest, VerificationEdgeCases) {
  BigInt *n = BigInt_Create();
  BigInt *e = BigInt_Create();
  BigInt *r = BigInt_Create();
  BigInt *s = BigInt_Create();
  BigInt *t = BigInt_Create();
  BigInt *one = BigInt_Create();
  BigInt_SetInt(one, 1);
  ECPoint big_x; // an R with x ≥ n, where the curve has one we can find
  ECPoint_Init(&big_x);
  for (const EcTestCurve &named : kEcTestCurves) {
    SCOPED_TRACE(named.openssl_name);
    ASSERT_TRUE(EC_SetCurveByOid(curve_, named.oid));
    const EcMath *math = curve_->Math;
    const int limbs = EcMath_GetLimbs(math);
    const int bits = EcMath_GetOrderBits(math);
    ECPoint *g = EC_GetGenerator(curve_);
    BigInt_Copy(n, EC_GetOrder(curve_));
    // Q = r^-1·(s·R - e·G) for R = a_ (or infinity), into c_.
    auto forge = [&](bool r_at_infinity) {
      BigInt_ModInverse(t, r, n);
      ECPoint_Clear(&c_);
      c_.infinity = 1;
      if (!r_at_infinity) {
        BigInt_ModMultiply(k_, s, t, n);
        ASSERT_TRUE(EC_MultiplyPoint(curve_, &c_, &a_, k_));
      }
      BigInt_ModMultiply(k_, e, t, n);
      BigInt_Subtract(k_, n, k_);
      ASSERT_TRUE(EC_MultiplyPoint(curve_, &b_, g, k_));
      ASSERT_TRUE(EC_AddPoints(curve_, &c_, &c_, &b_));
      ASSERT_FALSE(c_.infinity);
    };
    auto verify = [&]() {
      EcAffine q = {};
      std::vector<uint64_t> v = Limbs(c_.x, limbs);
      std::copy(v.begin(), v.end(), q.x);
      v = Limbs(c_.y, limbs);
      std::copy(v.begin(), v.end(), q.y);
      std::vector<uint64_t> el = Limbs(e, limbs);
      std::vector<uint64_t> rl = Limbs(r, limbs);
      std::vector<uint64_t> sl = Limbs(s, limbs);
      return EcMath_EcdsaVerify(math, &q, el.data(), rl.data(), sl.data());
    };
    // The digests: each pattern cut to the order's bit length.
    BigInt *top = BigInt_Create();
    BigInt_ShiftLeft(top, one, bits);
    struct Digest {
      const char *name;
      std::string hex; // empty: n itself
    } digests[] = {
        {"e = 0", "0"},
        {"e = n", ""},
        {"e = 1", "1"},
        {"alternating bits", std::string(132, '5')},
        {"runs of seven", std::string(132, 'F') + "0"},
        {"e = 2^bits - 1", std::string(132, 'F')},
    };
    for (const Digest &d : digests) {
      SCOPED_TRACE(d.name);
      if (d.hex.empty()) {
        BigInt_Copy(e, n);
      } else {
        ASSERT_TRUE(BigInt_FromHex(e, d.hex.c_str()));
        BigInt_Mod(e, e, top);
      }
      // R = k·G for a fixed k, with s = 1 and s = n - 1.
      ASSERT_TRUE(BigInt_FromHex(k_, "C0FFEE0123456789ABCDEF"));
      ASSERT_TRUE(EC_MultiplyPoint(curve_, &a_, g, k_));
      BigInt_Mod(r, a_.x, n);
      for (bool minus_one : {false, true}) {
        BigInt_SetInt(s, 1);
        if (minus_one) BigInt_Subtract(s, n, one);
        ASSERT_NO_FATAL_FAILURE(forge(false));
        EXPECT_TRUE(verify()) << "s = " << (minus_one ? "n - 1" : "1");
      }
      BigInt_SetInt(s, 1);
      // x(R) ≥ n: only r + n matches; one off either way matches neither.
      bool found = false;
      if (curve_->SqrtCase == 1 && BigInt_Compare(n, curve_->p) < 0) {
        for (uint32_t i = 0; i < 200 && !found; i++) {
          BigInt_SetInt(t, i);
          BigInt_Add(big_x.x, n, t);
          found = BigInt_Compare(big_x.x, curve_->p) < 0 && EC_DecompressPoint(curve_, &big_x, false) &&
                  EC_IsPointOnCurve(curve_, &big_x);
        }
        ASSERT_TRUE(found);
        for (int offset : {0, -1, 1}) {
          SCOPED_TRACE("r + n = x(R) + " + std::to_string(offset));
          BigInt_Copy(a_.x, big_x.x);
          BigInt_Copy(a_.y, big_x.y);
          a_.infinity = 0;
          BigInt_Subtract(r, a_.x, n);
          if (offset < 0 && BigInt_Compare(r, one) <= 0) continue; // r would leave [1, n-1]
          if (offset > 0) BigInt_Add(r, r, one);
          if (offset < 0) BigInt_Subtract(r, r, one);
          if (BigInt_IsZero(r)) continue;
          ASSERT_NO_FATAL_FAILURE(forge(false));
          EXPECT_EQ(verify(), offset == 0);
        }
      }
      // R at infinity: never a signature (needs e ≢ 0 for Q to exist).
      BigInt_Mod(t, e, n);
      if (!BigInt_IsZero(t)) {
        ASSERT_TRUE(BigInt_FromHex(r, "123456789"));
        ASSERT_NO_FATAL_FAILURE(forge(true));
        EXPECT_FALSE(verify()) << "R at infinity";
      }
    }
    BigInt_Delete(&top);
  }
  ECPoint_Free(&big_x);
  for (BigInt *v : {n, e, r, s, t, one}) BigInt_Delete(&v);
}

// k·G against plain double-and-add (one point addition per step) for
// scalars whose signed-digit recoding carries: runs of ones across windows
// and limbs, alternating bits, the order and its neighbours, and scalars
// longer than the order. P-256, whose field routines differ by processor.
TEST_F(EcTest, MultiplicationMatchesDoubleAndAdd) {
  ASSERT_TRUE(EC_SetCurveByOid(curve_, kP256));
  ECPoint *g = EC_GetGenerator(curve_);
  BigInt *one = BigInt_Create();
  BigInt_SetInt(one, 1);
  const std::string n_hex = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";
  struct Case {
    const char *name;
    std::string hex;
    int add; // added to the value
  } cases[] = {
      {"1", "1", 0},
      {"3", "3", 0},
      {"a full window of ones", "1F", 0},
      {"ones one past the window", "3F", 0},
      {"eight ones", "FF", 0},
      {"a limb of ones", "FFFFFFFFFFFFFFFF", 0},
      {"2^64", "10000000000000000", 0},
      {"ones across a limb boundary", "1FFFFFFFFFFFFFFFF", 0},
      {"ones, zeros, ones by limbs", "FFFFFFFFFFFFFFFF0000000000000000FFFFFFFFFFFFFFFF", 0},
      {"alternating bits from 1",
       "5555555555555555555555555555555555555555555555555555555555555555", 0},
      {"alternating bits from 0",
       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 0},
      {"runs of four", "F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0", 0},
      {"one bit in four", "8421084210842108421084210842108421084210842108421084210842108421", 0},
      {"2^256 - 1", std::string(64, 'F'), 0},
      {"n - 1", n_hex, -1},
      {"n", n_hex, 0},
      {"n + 1", n_hex, 1},
      {"2^320", "1" + std::string(80, '0'), 0},
      {"2^320 - 1", std::string(80, 'F'), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(BigInt_FromHex(k_, c.hex.c_str()));
    if (c.add > 0) BigInt_Add(k_, k_, one);
    if (c.add < 0) BigInt_Subtract(k_, k_, one);
    ASSERT_TRUE(EC_MultiplyPoint(curve_, &a_, g, k_));
    ECPoint_Clear(&b_);
    b_.infinity = 1;
    for (int bit = BigInt_GetBitLength(k_) - 1; bit >= 0; bit--) {
      ASSERT_TRUE(EC_AddPoints(curve_, &b_, &b_, &b_));
      if (BigInt_TestBit(k_, bit)) {
        ASSERT_TRUE(EC_AddPoints(curve_, &b_, &b_, g));
      }
    }
    EXPECT_TRUE(Equal(a_, b_));
  }
  BigInt_Delete(&one);
}

// The P-256 generator in both forms: 02 gives the even root, 03 its negation.
TEST_F(EcTest, CompressedGeneratorPicksTheRootByPrefix) {
  ASSERT_TRUE(EC_SetCurveByOid(curve_, kP256));
  std::string x = EcHex_Decode("6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296");
  ASSERT_TRUE(Decode(std::string(1, '\x02') + x, &a_));
  ASSERT_TRUE(Decode(std::string(1, '\x03') + x, &b_));
  EXPECT_FALSE(BigInt_TestBit(a_.y, 0));
  EXPECT_TRUE(BigInt_TestBit(b_.y, 0));
  BigInt_Add(k_, a_.y, b_.y);
  EXPECT_TRUE(BigInt_Equals(k_, curve_->p));
  EXPECT_TRUE(Equal(b_, *EC_GetGenerator(curve_)));
}

// Every bad encoding fails without ending the process.
TEST_F(EcTest, BadPointsFail) {
  ASSERT_TRUE(EC_SetCurveByOid(curve_, kP256));
  const std::string gx =
      EcHex_Decode("6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296");
  const std::string gy =
      EcHex_Decode("4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5");
  const std::string p =
      EcHex_Decode("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
  std::string g = std::string(1, '\x04') + gx + gy;
  ASSERT_TRUE(Decode(g, &a_));
  std::string off_curve = g;
  off_curve[40] ^= 1;
  std::string x_is_p = std::string(1, '\x04') + p + gy;
  std::string zero_x = std::string(1, '\x04') + std::string(32, '\0') + gy;
  std::string zero_y = std::string(1, '\x04') + gx + std::string(32, '\0');
  struct Case {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"the byte 00", std::string(1, '\0')},
      {"04 and one byte", std::string("\x04\x01", 2)},
      {"04 and two bytes", std::string("\x04\x01\x02", 3)},
      {"odd length", g.substr(0, 64)},
      {"odd length with a byte more", g + std::string(1, '\x01')},
      {"format 00", std::string(1, '\0') + gx + gy},
      {"format 01", std::string(1, '\x01') + gx + gy},
      {"format 05", std::string(1, '\x05') + gx + gy},
      {"format 06 (hybrid)", std::string(1, '\x06') + gx + gy},
      {"format FF", std::string(1, '\xff') + gx + gy},
      {"y changed", off_curve},
      {"x equal to p", x_is_p},
      {"x zero", zero_x},
      {"y zero", zero_y},
      {"compressed x equal to p", std::string(1, '\x02') + p},
      {"compressed x longer than the field", std::string(1, '\x02') + std::string(40, '\xff')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Decode(c.bytes, &b_));
  }
  // A compressed x with no square root on the curve: found by trying x values.
  int refused = 0;
  for (int i = 0; i < 20; i++) {
    std::string x = gx;
    x[31] = static_cast<char>(i);
    refused += Decode(std::string(1, '\x02') + x, &b_) ? 0 : 1;
  }
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, 20);
}

// Compressed points need p ≡ 3 (mod 4); the two 224-bit curves refuse them.
TEST_F(EcTest, CompressedPointsOn224BitCurvesFail) {
  for (const char *oid : {"1.3.132.0.32", "1.3.132.0.33"}) {
    SCOPED_TRACE(oid);
    ASSERT_TRUE(EC_SetCurveByOid(curve_, oid));
    std::vector<uint8_t> x(29, 0);
    ASSERT_TRUE(BigInt_ToBytesPadded(EC_GetGenerator(curve_)->x, x.data(), 28));
    std::string compressed(1, '\x02');
    compressed.append(reinterpret_cast<const char *>(x.data()), 28);
    EXPECT_FALSE(Decode(compressed, &a_));
    compressed[0] = '\x03';
    EXPECT_FALSE(Decode(compressed, &a_));
  }
}

TEST_F(EcTest, CurveLookup) {
  EXPECT_FALSE(EC_SetCurveByOid(curve_, "1.2.3.4"));
  EXPECT_FALSE(EC_SetCurveByOid(curve_, "1.2.840.10045.3.1.7.111")); // 24 characters
  EXPECT_FALSE(EC_SetCurveByOid(curve_, ""));
  // A new curve has p = 0: every point check fails and nothing is computed.
  BigInt_SetInt(a_.x, 1);
  BigInt_SetInt(a_.y, 1);
  EXPECT_FALSE(EC_IsPointOnCurve(curve_, &a_));
  EXPECT_FALSE(EC_MultiplyPoint(curve_, &b_, &a_, k_));
  EXPECT_FALSE(Decode(std::string("\x04\x01\x01", 3), &a_));
  for (const EcTestCurve &named : kEcTestCurves) {
    SCOPED_TRACE(named.oid);
    ASSERT_TRUE(EC_SetCurveByOid(curve_, named.oid));
    EXPECT_STREQ(curve_->Identifier, named.oid);
    EXPECT_TRUE(EC_IsPointOnCurve(curve_, EC_GetGenerator(curve_)));
  }
  EXPECT_EQ(BigInt_GetBitLength(EC_GetOrder(curve_)), 521);
  ASSERT_TRUE(EC_SetCurveByOid(curve_, "1.3.132.0.32"));
  EXPECT_EQ(BigInt_GetBitLength(EC_GetOrder(curve_)), 225); // longer than its prime
  EXPECT_EQ(BigInt_GetBitLength(curve_->p), 224);
  EC_ClearCurve(curve_);
  EXPECT_STREQ(curve_->Identifier, "");
  EXPECT_FALSE(EC_IsPointOnCurve(curve_, EC_GetGenerator(curve_)));
}

// NIST key pairs on the P curves: d·G equals (Qx, Qy).
TEST_F(EcTest, KeyPairFile) {
  std::vector<RspRecord> records = Rsp_Read(EcVectors_Path("FIPS_186-3/KeyPair.rsp"));
  ASSERT_FALSE(records.empty());
  const std::pair<const char *, const char *> curves[] = {{"P-192", "1.2.840.10045.3.1.1"},
                                                          {"P-224", "1.3.132.0.33"},
                                                          {"P-256", kP256},
                                                          {"P-384", "1.3.132.0.34"},
                                                          {"P-521", "1.3.132.0.35"}};
  int checked = 0;
  for (const auto &[section, oid] : curves) {
    ASSERT_TRUE(EC_SetCurveByOid(curve_, oid));
    for (const RspRecord &record : records) {
      if (record.section != section || record.fields.count("d") == 0) continue;
      SCOPED_TRACE(record.fields.at("d"));
      std::vector<uint8_t> d = Bytes(EcHex_Decode(record.fields.at("d")));
      std::vector<uint8_t> x = Bytes(EcHex_Decode(record.fields.at("Qx")));
      std::vector<uint8_t> y = Bytes(EcHex_Decode(record.fields.at("Qy")));
      BigInt_FromBytes(k_, d.data(), static_cast<int32_t>(d.size()));
      BigInt_FromBytes(a_.x, x.data(), static_cast<int32_t>(x.size()));
      BigInt_FromBytes(a_.y, y.data(), static_cast<int32_t>(y.size()));
      ASSERT_TRUE(EC_MultiplyPoint(curve_, &b_, EC_GetGenerator(curve_), k_));
      EXPECT_TRUE(Equal(a_, b_));
      checked++;
    }
  }
  EXPECT_EQ(checked, 50);
}

// NIST public-key validation on the P curves: the file's verdict, including
// coordinates out of range and points off the curve.
TEST_F(EcTest, PublicKeyValidationFile) {
  std::vector<RspRecord> records = Rsp_Read(EcVectors_Path("FIPS_186-3/PKV.rsp"));
  ASSERT_FALSE(records.empty());
  const std::pair<const char *, const char *> curves[] = {{"P-192", "1.2.840.10045.3.1.1"},
                                                          {"P-224", "1.3.132.0.33"},
                                                          {"P-256", kP256},
                                                          {"P-384", "1.3.132.0.34"},
                                                          {"P-521", "1.3.132.0.35"}};
  int passed = 0;
  int failed = 0;
  for (const auto &[section, oid] : curves) {
    ASSERT_TRUE(EC_SetCurveByOid(curve_, oid));
    for (const RspRecord &record : records) {
      if (record.section != section || record.fields.count("Qx") == 0) continue;
      SCOPED_TRACE(record.fields.at("Qx"));
      std::vector<uint8_t> x = Bytes(EcHex_Decode(record.fields.at("Qx")));
      std::vector<uint8_t> y = Bytes(EcHex_Decode(record.fields.at("Qy")));
      BigInt_FromBytes(a_.x, x.data(), static_cast<int32_t>(x.size()));
      BigInt_FromBytes(a_.y, y.data(), static_cast<int32_t>(y.size()));
      bool expected = record.fields.at("Result")[0] == 'P';
      EXPECT_EQ(EC_IsPointOnCurve(curve_, &a_), expected);
      (expected ? passed : failed)++;
    }
  }
  EXPECT_GT(passed, 0);
  EXPECT_GT(failed, 0);
}

} // namespace

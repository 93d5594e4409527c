// ECDSA verification side by side with the crypto library's EVP_PKEY_verify
// on the same key, digest and signature, for P-256, P-384 and P-521. Read the
// pairs as ratios: kvt time / openssl time. Signing is measured too (ours
// runs a fixed-length ladder for the secret nonce).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/cryptasymmetric.h"
#include "core/ecdsa.h"

namespace {

struct Fixture {
  EVP_PKEY *pkey = nullptr;
  EVP_PKEY_CTX *verify = nullptr;
  CryptAsymmetric *key = nullptr;
  std::vector<uint8_t> digest;
  std::vector<uint8_t> signature;
};

// One key per curve, made and signed by the library; our key imports its point.
Fixture *Fixture_Get(const char *name, const char *oid, int digest_size) {
  Fixture *f = new Fixture();
  f->pkey = EVP_EC_gen(name);
  f->digest.resize(static_cast<size_t>(digest_size));
  for (int i = 0; i < digest_size; i++)
    f->digest[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 37 + 11);
  EVP_PKEY_CTX *sign = EVP_PKEY_CTX_new(f->pkey, nullptr);
  size_t length = 0;
  EVP_PKEY_sign_init(sign);
  EVP_PKEY_sign(sign, nullptr, &length, f->digest.data(), f->digest.size());
  f->signature.resize(length);
  EVP_PKEY_sign(sign, f->signature.data(), &length, f->digest.data(), f->digest.size());
  f->signature.resize(length);
  EVP_PKEY_CTX_free(sign);
  f->verify = EVP_PKEY_CTX_new(f->pkey, nullptr);
  EVP_PKEY_verify_init(f->verify);
  uint8_t point[200];
  size_t point_length = 0;
  EVP_PKEY_get_octet_string_param(f->pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point),
                                  &point_length);
  f->key = CryptAsymmetric_Create();
  CryptAsymmetric_SetInterface(f->key, &Ecdsa_Interface);
  CryptAsymmetric_SetCurve(f->key, oid);
  CryptAsymmetric_ImportPublicKey(f->key, point, static_cast<int32_t>(point_length));
  return f;
}

void VerifyKvt(benchmark::State &state, Fixture *f) {
  for (auto _ : state) {
    bool ok = CryptAsymmetric_Verify(
        f->key, f->digest.data(), static_cast<int32_t>(f->digest.size()), f->signature.data(),
        static_cast<int32_t>(f->signature.size()), CRYPT_VERIFY_DIGEST_INFO);
    if (!ok) state.SkipWithError("signature refused");
    benchmark::DoNotOptimize(ok);
  }
}

void VerifyOpenssl(benchmark::State &state, Fixture *f) {
  for (auto _ : state) {
    int ok = EVP_PKEY_verify(f->verify, f->signature.data(), f->signature.size(), f->digest.data(),
                             f->digest.size());
    if (ok != 1) state.SkipWithError("signature refused");
    benchmark::DoNotOptimize(ok);
  }
}

// Our signing with a key pair whose private scalar we import.
void SignKvt(benchmark::State &state, const char *name, const char *oid, int digest_size) {
  EVP_PKEY *pkey = EVP_EC_gen(name);
  unsigned char *der = nullptr;
  int der_length = i2d_PrivateKey(pkey, &der);
  Ecdsa *ecdsa = Ecdsa_Create();
  Ecdsa_SetCurve(ecdsa, oid);
  Ecdsa_ImportPrivateKey(ecdsa, der, der_length);
  std::vector<uint8_t> digest(static_cast<size_t>(digest_size), 0x42);
  uint8_t out[ECDSA_MAX_SIGNATURE_SIZE];
  for (auto _ : state) {
    int32_t length = 0;
    bool ok = Ecdsa_Sign(ecdsa, digest.data(), digest_size, out, sizeof(out), &length);
    if (!ok) state.SkipWithError("signing failed");
    benchmark::DoNotOptimize(out);
  }
  Ecdsa_Delete(&ecdsa);
  OPENSSL_free(der);
  EVP_PKEY_free(pkey);
}

struct Curve {
  const char *label;
  const char *openssl_name;
  const char *oid;
  int digest_size;
};
const Curve kCurves[] = {
    {"P-256", "P-256", "1.2.840.10045.3.1.7", 32},
    {"P-384", "P-384", "1.3.132.0.34", 48},
    {"P-521", "P-521", "1.3.132.0.35", 64},
};

// Registered in pairs so that each curve's two rows sit next to each other.
int Register() {
  for (const Curve &curve : kCurves) {
    Fixture *f = Fixture_Get(curve.openssl_name, curve.oid, curve.digest_size);
    benchmark::RegisterBenchmark((std::string("EcdsaVerify/") + curve.label + "/kvt").c_str(),
                                 VerifyKvt, f);
    benchmark::RegisterBenchmark((std::string("EcdsaVerify/") + curve.label + "/openssl").c_str(),
                                 VerifyOpenssl, f);
  }
  for (const Curve &curve : kCurves)
    benchmark::RegisterBenchmark((std::string("EcdsaSign/") + curve.label + "/kvt").c_str(),
                                 SignKvt, curve.openssl_name, curve.oid, curve.digest_size);
  return 0;
}
const int kRegistered = Register();

} // namespace

// RSA verification side by side with the crypto library's EVP_PKEY_verify:
// the same key, the same SHA-256 digest and the same signature, in one run.
// The library's context is prepared once, so its loop is the bare check.
// RsaImport measures building our key from a SubjectPublicKeyInfo (the
// modulus context included), which every certificate check pays once.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <map>
#include <vector>

#include "core/rsa.h"
#include "core/sha.h"
#include "core/hash.h"

namespace {

struct BenchKey {
  EVP_PKEY *pkey = nullptr;
  std::vector<uint8_t> spki;
  std::vector<uint8_t> digest;
  std::vector<uint8_t> signature;
};

// One key per size for the whole run, made and used by the library.
const BenchKey &KeyOfBits(int bits) {
  static std::map<int, BenchKey> keys;
  auto found = keys.find(bits);
  if (found != keys.end()) return found->second;
  BenchKey &key = keys[bits];
  EVP_PKEY_CTX *gen = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  EVP_PKEY_keygen_init(gen);
  EVP_PKEY_CTX_set_rsa_keygen_bits(gen, bits);
  EVP_PKEY_keygen(gen, &key.pkey);
  EVP_PKEY_CTX_free(gen);

  int length = i2d_PUBKEY(key.pkey, nullptr);
  key.spki.resize(static_cast<size_t>(length));
  uint8_t *out = key.spki.data();
  i2d_PUBKEY(key.pkey, &out);

  const char message[] = "a signed catalog";
  key.digest.resize(32);
  Hash_Compute(&Sha256_Interface, message, sizeof(message), key.digest.data(), 32);
  EVP_PKEY_CTX *sign = EVP_PKEY_CTX_new(key.pkey, nullptr);
  EVP_PKEY_sign_init(sign);
  EVP_PKEY_CTX_set_rsa_padding(sign, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(sign, EVP_sha256());
  size_t signature_length = 0;
  EVP_PKEY_sign(sign, nullptr, &signature_length, key.digest.data(), key.digest.size());
  key.signature.resize(signature_length);
  EVP_PKEY_sign(sign, key.signature.data(), &signature_length, key.digest.data(), key.digest.size());
  EVP_PKEY_CTX_free(sign);
  return key;
}

void RsaVerify(benchmark::State &state) {
  const BenchKey &key = KeyOfBits(static_cast<int>(state.range(0)));
  Rsa *rsa = Rsa_Create();
  Rsa_ImportPublicKey(rsa, key.spki.data(), static_cast<int32_t>(key.spki.size()));
  for (auto _ : state) {
    bool ok = Rsa_Verify(rsa, key.digest.data(), 32, key.signature.data(),
                         static_cast<int32_t>(key.signature.size()), 2);
    if (!ok) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(ok);
  }
  Rsa_Delete(&rsa);
}

void OpensslVerify(benchmark::State &state) {
  const BenchKey &key = KeyOfBits(static_cast<int>(state.range(0)));
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key.pkey, nullptr);
  EVP_PKEY_verify_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  for (auto _ : state) {
    int ok = EVP_PKEY_verify(ctx, key.signature.data(), key.signature.size(), key.digest.data(),
                             key.digest.size());
    if (ok != 1) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(ok);
  }
  EVP_PKEY_CTX_free(ctx);
}

void RsaImport(benchmark::State &state) {
  const BenchKey &key = KeyOfBits(static_cast<int>(state.range(0)));
  Rsa *rsa = Rsa_Create();
  for (auto _ : state) {
    bool ok = Rsa_ImportPublicKey(rsa, key.spki.data(), static_cast<int32_t>(key.spki.size()));
    benchmark::DoNotOptimize(ok);
  }
  Rsa_Delete(&rsa);
}

} // namespace

BENCHMARK(RsaVerify)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpensslVerify)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(RsaImport)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);

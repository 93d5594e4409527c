// Parsing a DER certificate side by side with mbedTLS: the same RSA-2048 and
// P-256 certificates, in one run. Ours loads the encoding with X509_SetDer and
// parses every field (serial, signature, issuer, validity, subject with its
// alternative names, public key); mbedTLS's mbedtls_x509_crt_parse_der parses
// the whole certificate, public key included. Both loops start from a fresh
// record and free it, as a caller reading a certificate from a file would.
//
// The certificates are made once at start-up by the openssl command.
#include <benchmark/benchmark.h>

#ifdef KVT_HAVE_MBEDTLS
#include <mbedtls/x509_crt.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/x509.h"

namespace {

// The openssl key options per certificate kind.
const std::map<std::string, std::string> kKeyOptions = {
    {"rsa2048", "-newkey rsa:2048"},
    {"p256", "-newkey ec -pkeyopt ec_paramgen_curve:P-256"},
};

std::vector<uint8_t> MakeCertificate(const std::string &kind) {
  std::random_device random;
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("kvt_x509_bench_" + std::to_string(random()));
  std::filesystem::create_directories(dir);
  std::string key = (dir / "key.pem").string();
  std::string cert = (dir / "cert.der").string();
  std::string command = "openssl req -x509 -nodes -sha256 -days 365 " + kKeyOptions.at(kind) +
                        " -keyout '" + key + "' -out '" + cert +
                        "' -outform DER -subj '/C=DE/O=Bench Works/CN=bench.example.test'"
                        " -addext 'subjectAltName=DNS:bench.example.test,DNS:www.example.test'"
                        " >/dev/null 2>&1";
  std::vector<uint8_t> der;
  if (std::system(command.c_str()) == 0) {
    std::ifstream in(cert, std::ios::binary);
    der.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return der;
}

// One certificate per kind for the whole run.
const std::vector<uint8_t> &CertificateOf(const char *kind) {
  static std::map<std::string, std::vector<uint8_t>> certificates;
  auto found = certificates.find(kind);
  if (found != certificates.end()) return found->second;
  return certificates[kind] = MakeCertificate(kind);
}

void OursParse(benchmark::State &state, const char *kind) {
  const std::vector<uint8_t> &der = CertificateOf(kind);
  if (der.empty()) {
    state.SkipWithError("openssl made no certificate");
    return;
  }
  for (auto _ : state) {
    X509 *cert = X509_Create();
    bool ok = X509_SetDer(cert, der.data(), static_cast<int32_t>(der.size()));
    for (int32_t field = X509_FIELD_SERIAL; ok && field < X509_FIELD_COUNT; ++field)
      ok = X509_ParseFields(cert, field);
    X509_Release(&cert);
    if (!ok) {
      state.SkipWithError("parse failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(der.size()));
}

#ifdef KVT_HAVE_MBEDTLS
void MbedtlsParse(benchmark::State &state, const char *kind) {
  const std::vector<uint8_t> &der = CertificateOf(kind);
  if (der.empty()) {
    state.SkipWithError("openssl made no certificate");
    return;
  }
  for (auto _ : state) {
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    int result = mbedtls_x509_crt_parse_der(&crt, der.data(), der.size());
    mbedtls_x509_crt_free(&crt);
    if (result != 0) {
      state.SkipWithError("parse failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(der.size()));
}
#endif

} // namespace

BENCHMARK_CAPTURE(OursParse, RSA2048, "rsa2048");
#ifdef KVT_HAVE_MBEDTLS
BENCHMARK_CAPTURE(MbedtlsParse, RSA2048, "rsa2048");
#endif
BENCHMARK_CAPTURE(OursParse, P256, "p256");
#ifdef KVT_HAVE_MBEDTLS
BENCHMARK_CAPTURE(MbedtlsParse, P256, "p256");
#endif

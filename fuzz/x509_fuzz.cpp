// Certificates from outside (PKCS#7 sets, x5c headers, servers, files): every
// field parsed, host matches, thumbprints, the self-signature and the
// description, and the PEM readers over the same bytes as text. A
// certificate whose fields read is DER: its bytes are its one encoding.
#include <cstring>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/x509.h"
#include "fuzz/fuzz.h"

namespace {

void Quiet(void *, const char *, ...) {}

} // namespace

KVT_FUZZ_TARGET(x509) {
  if (size > 64 * 1024) return 0;
  std::vector<uint8_t> copy(data, data + size);
  X509 *cert = X509_Create();
  cert->info.output = Quiet;
  if (X509_SetDer(cert, copy.data(), static_cast<int32_t>(size))) {
    bool read = false;
    for (int32_t field = 0; field < X509_FIELD_COUNT; field++)
      read = X509_ParseFields(cert, field) || read;
    FUZZ_CHECK("x509", !read || Fuzz_IsDer(copy.data(), size),
               Fuzz_Escape(data, size < 64 ? size : 64));
    X509_MatchHost(cert, "www.example.test");
    X509_MatchHost(cert, "10.0.0.1");
    X509_MatchHost(cert, "::1");
    uint8_t digest[HASH_MAXSIZE];
    const HashInterface *sha256 = Hash_GetInterfaceByName("SHA256");
    FUZZ_CHECK("x509", X509_GetThumbprint(cert, sha256, digest, sizeof(digest)),
               Fuzz_Escape(data, size < 64 ? size : 64));
    X509_VerifySelfSigned(cert);
    X509_LogDescription(cert);
  }
  std::string text(reinterpret_cast<const char *>(data), size);
  X509_ParsePem(cert, text.data(), static_cast<int32_t>(text.size()));
  X509_ParsePemText(cert, text.data(), static_cast<int32_t>(text.size()));
  X509_Release(&cert);
  return 0;
}

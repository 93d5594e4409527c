#include "core/auth.h"

#include "core/core.h"

namespace {
const char kModule[] = "core/auth";
} // namespace

bool Auth_ValidateCertificateFileWithKeyStore(const char *key_store_name, const char *path) {
  if (key_store_name == nullptr || key_store_name[0] == '\0' || path == nullptr ||
      path[0] == '\0') {
    KVT_LOG(LOG_ERROR, 0, "Certificate check needs a key store and a path");
    return false;
  }
  // Without key stores there is nothing that could accept a certificate:
  // answer "not verified", never "verified".
  KVT_LOG(LOG_WARNING, 0, "Unable to verify certificate file, no key store available (%s) (%s)",
          key_store_name, path);
  return false;
}

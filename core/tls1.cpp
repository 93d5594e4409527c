#include "core/tls1.h"

#include <atomic>
#include <cstring>

#include "core/core.h"

static const char kModule[] = "core/tls1";

namespace {
// Read by every request as it is prepared, written by the configuration;
// both on the main thread in practice, but the analytics sender prepares its
// own request on another thread.
std::atomic<int32_t> g_tls_minimum{TLS_VERSION_1_0};
} // namespace

int32_t TlsVersion_FromText(const char *text) {
  if (text == nullptr) return 0;
  if (strcmp(text, "1.0") == 0) return TLS_VERSION_1_0;
  if (strcmp(text, "1.1") == 0) return TLS_VERSION_1_1;
  if (strcmp(text, "1.2") == 0) return TLS_VERSION_1_2;
  return 0;
}

bool TlsVersion_GetMinimum(int32_t *out) {
  KVT_CHECK_POINTER(out);
  *out = g_tls_minimum.load(std::memory_order_relaxed);
  return true;
}

bool TlsVersion_SetMinimum(int32_t value) {
  if (value < TLS_VERSION_1_0) value = TLS_VERSION_1_0;
  if (value > TLS_VERSION_1_2) value = TLS_VERSION_1_2;
  g_tls_minimum.store(value, std::memory_order_relaxed);
  return true;
}

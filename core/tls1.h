// The process-wide minimum TLS version of every HTTPS transfer, kept as the
// HTTP library's SSL version value (4 TLS 1.0, 5 TLS 1.1, 6 TLS 1.2). Every
// request reads it when it is prepared; the highest version is always left
// to the library, so TLS 1.3 is used where both ends have it but cannot be
// required.
#pragma once

#include <cstdint>

enum : int32_t {
  TLS_VERSION_1_0 = 4,
  TLS_VERSION_1_1 = 5,
  TLS_VERSION_1_2 = 6,
};

// "1.0" 4, "1.1" 5, "1.2" 6 (exact texts); anything else (NULL too) 0.
int32_t TlsVersion_FromText(const char *text);
// Writes the stored minimum; true.
bool TlsVersion_GetMinimum(int32_t *out);
// Stores the value clamped to 4..6; true.
bool TlsVersion_SetMinimum(int32_t value);

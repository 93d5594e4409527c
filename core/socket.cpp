// The machine's network identity, chosen from the platform's adapter list:
// every suitable adapter overwrites the result, so the last one wins.

#include <cstring>

#include "core/core.h"
#include "core/linux/platform.h"
#include "core/socket.h"
#include "core/str.h"

static const char kModule[] = "core/socket";

namespace {

enum : int32_t { kHostNameSize = 120 };

struct Identity {
  uint8_t address[4];
  uint8_t physical[6];
};

bool KeepSuitable(void *user, const PlatformAdapter *adapter) {
  if (Socket_IsSuitableAdapter(adapter)) {
    Identity *identity = static_cast<Identity *>(user);
    std::memcpy(identity->address, adapter->address, 4);
    std::memset(identity->physical, 0, sizeof(identity->physical));
    int32_t length = adapter->physical_length < 6 ? adapter->physical_length : 6;
    if (length > 0) std::memcpy(identity->physical, adapter->physical, static_cast<size_t>(length));
  }
  return true;
}

bool FindIdentity(Identity *identity) {
  std::memset(identity, 0, sizeof(*identity));
  return Platform_EnumerateAdapters(KeepSuitable, identity);
}

} // namespace

bool Socket_IsSuitableAdapter(const PlatformAdapter *adapter) {
  KVT_CHECK_POINTER(adapter);
  static const uint8_t kZero[4] = {0, 0, 0, 0};
  if (!adapter->up) return false;
  if (std::memcmp(adapter->gateway, kZero, 4) == 0) return false;
  if (std::memcmp(adapter->address, kZero, 4) == 0) return false;
  return adapter->address[0] != 127;
}

bool Socket_GetIntranetAddress(uint8_t address[4]) {
  KVT_CHECK_POINTER(address);
  Identity identity;
  if (!FindIdentity(&identity)) return false;
  std::memcpy(address, identity.address, 4);
  return true;
}

bool Socket_GetMACAddress(uint8_t *buffer, int32_t size) {
  KVT_CHECK_POINTER(buffer);
  int32_t max_mac_address = size;
  KVT_ASSERT(max_mac_address == 6, "MAC addresses are 6 bytes in length (%d)", size);
  Identity identity;
  bool listed = FindIdentity(&identity);
  std::memcpy(buffer, identity.physical, 6);
  return listed;
}

bool Socket_GetHostName(char *buffer, int32_t size) {
  if (buffer == nullptr || size < 1) return false;
  return Platform_GetHostName(buffer, size);
}

bool Socket_MacroNamespace(const char *name, const char *arguments, char *out, int32_t size) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(out);
  (void)arguments;
  if (size < 1) return false;
  if (String_EqualsIgnoreCase(name, "IntranetIP")) {
    Identity identity;
    out[0] = '\0';
    if (FindIdentity(&identity)) String_Format(out, size, "%ipv4", identity.address);
    return true;
  }
  if (String_EqualsIgnoreCase(name, "MACAddress")) {
    Identity identity;
    FindIdentity(&identity);
    const uint8_t *m = identity.physical;
    String_Format(out, size, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return true;
  }
  if (String_EqualsIgnoreCase(name, "MachineName")) {
    char host[kHostNameSize];
    if (!Socket_GetHostName(host, sizeof(host))) host[0] = '\0';
    String_Copy(out, host, size);
    return true;
  }
  return false;
}

// The machine's network identity, chosen from the platform's adapter list:
// every suitable adapter overwrites the result, so the last one wins.

#include <cstring>

#include "core/core.h"
#include "core/linux/platform-socket.h"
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

// ---- Socket pair ------------------------------------------------------------

namespace {

enum : int32_t { kPairCheckBytes = 9, kPairWaitMs = 1000 };

} // namespace

void ScopedSocket::Reset(int32_t value) {
  // Written as the holder's own check: the traits' invalid value, or a new one.
  const int32_t InvalidValue = kInvalid;
  if (!(data_ == InvalidValue || data_ != value))
    Debug_Abort(kModule, __LINE__, "Assertion failed (%s) Self-reset is not allowed",
                "data_ == Traits::InvalidValue() || data_ != value");
  if (data_ != kInvalid) PlatformSocket_Close(data_);
  data_ = value;
}

bool Socket_CreatePair(ScopedSocket *first, ScopedSocket *second) {
  KVT_CHECK_POINTER(first);
  KVT_CHECK_POINTER(second);
  uint8_t check[kPairCheckBytes];
  if (!Core_FillRandom(check, sizeof(check))) return false;
  int32_t one = -1;
  int32_t two = -1;
  if (!PlatformSocket_CreatePair(&one, &two, check, kPairCheckBytes, kPairWaitMs)) return false;
  first->Reset(one);
  second->Reset(two);
  return true;
}

bool Socket_LogMachineInfo() {
  uint8_t address[4] = {0, 0, 0, 0};
  Socket_GetIntranetAddress(address);
  KVT_LOG(LOG_INFO, 0, "Intranet IP: %ipv4", address);
  char host[kHostNameSize];
  if (!Socket_GetHostName(host, sizeof(host))) host[0] = '\0';
  KVT_LOG(LOG_INFO, 0, "Machine Name: %s", host);
  return true;
}

// ---- Byte order -------------------------------------------------------------

void Socket_NetToHost16(void *destination, const void *source) {
  KVT_CHECK_POINTER(destination);
  KVT_CHECK_POINTER(source);
  const uint8_t *in = static_cast<const uint8_t *>(source);
  uint16_t value = static_cast<uint16_t>((in[0] << 8) | in[1]);
  std::memcpy(destination, &value, sizeof(value));
}

void Socket_NetToHost32(void *destination, const void *source) {
  KVT_CHECK_POINTER(destination);
  KVT_CHECK_POINTER(source);
  const uint8_t *in = static_cast<const uint8_t *>(source);
  uint32_t value = (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
                   (static_cast<uint32_t>(in[2]) << 8) | in[3];
  std::memcpy(destination, &value, sizeof(value));
}

void Socket_ReverseBytes32(const void *source, void *destination) {
  KVT_CHECK_POINTER(source);
  KVT_CHECK_POINTER(destination);
  uint8_t bytes[4];
  std::memcpy(bytes, source, 4);
  uint8_t *out = static_cast<uint8_t *>(destination);
  for (int i = 0; i < 4; i++) out[i] = bytes[3 - i];
}

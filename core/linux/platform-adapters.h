// Network adapters and the host name, as the socket helpers need them. Part of
// the platform layer: callers include core/linux/platform.h.
#pragma once

#include <cstdint>

// One Ethernet or wireless adapter (loopback, tunnels and other link types
// are not reported), in the system's order.
struct PlatformAdapter {
  char name[256];
  uint8_t address[4];  // the first IPv4 unicast address, network order; 0.0.0.0 if none
  uint8_t gateway[4];  // the first IPv4 gateway routed through it; 0.0.0.0 if none
  uint8_t physical[8]; // the hardware (MAC) address
  int32_t physical_length;
  bool up; // administratively up and carrier present
};

// Called once per adapter; returning false ends the enumeration early.
typedef bool (*PlatformAdapterVisitor)(void *user, const PlatformAdapter *adapter);

// False only when the adapters could not be listed at all.
bool Platform_EnumerateAdapters(PlatformAdapterVisitor visitor, void *user);
// The system host name, NUL-terminated at size - 1; false for a size below 1
// or when the name cannot be read.
bool Platform_GetHostName(char *out, int32_t size);

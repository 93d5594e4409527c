// Socket-level services of the core library: the machine's intranet IPv4
// address, MAC address and host name, and their macro namespace.
#pragma once

#include <cstdint>

struct PlatformAdapter;

// An adapter that is up, has a gateway other than 0.0.0.0, and whose IPv4
// address is neither 0.0.0.0 nor in 127.0.0.0/8.
bool Socket_IsSuitableAdapter(const PlatformAdapter *adapter);

// The IPv4 address (network order) of the last suitable adapter; the caller
// zeroes it first and it stays 0.0.0.0 when none is suitable. False only when
// the adapters could not be listed.
bool Socket_GetIntranetAddress(uint8_t address[4]);
// size must be 6: zeroes the six bytes, then copies the physical address of
// the last suitable adapter (fewer bytes when it is shorter).
bool Socket_GetMACAddress(uint8_t *buffer, int32_t size);
// The system host name, NUL-terminated at size - 1; false for a NULL buffer,
// a size below 1 or a failure.
bool Socket_GetHostName(char *buffer, int32_t size);

// The network-identity namespace of the macro expander: "IntranetIP" (dotted,
// 0.0.0.0 when no adapter is suitable, empty when none could be listed),
// "MACAddress" (six upper-case hex pairs joined by colons) and "MachineName"
// (the host name, cut to size - 1), names ignoring case; arguments are not
// used. False, out untouched, for any other name.
bool Socket_MacroNamespace(const char *name, const char *arguments, char *out, int32_t size);

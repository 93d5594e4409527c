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

// Holds one socket descriptor and closes it when it goes or takes another.
// Assigning the holder the descriptor it already holds is a programming
// error (it would close what it keeps).
class ScopedSocket {
public:
  ScopedSocket() = default;
  explicit ScopedSocket(int32_t value) : data_(value) {}
  ~ScopedSocket() { Reset(kInvalid); }
  ScopedSocket(const ScopedSocket &) = delete;
  ScopedSocket &operator=(const ScopedSocket &) = delete;
  // Closes the held socket (when any) and takes value.
  void Reset(int32_t value);
  int32_t Get() const { return data_; }
  bool IsValid() const { return data_ != kInvalid; }
  // Gives the socket up without closing it.
  int32_t Release() {
    int32_t value = data_;
    data_ = kInvalid;
    return value;
  }
  static constexpr int32_t kInvalid = -1;

private:
  int32_t data_ = kInvalid;
};

// A connected, non-blocking pair of TCP sockets over 127.0.0.1 (a wake-up
// channel between threads). On success each holder closes what it held and
// takes its end; on failure both keep what they had.
bool Socket_CreatePair(ScopedSocket *first, ScopedSocket *second);

// Logs the intranet address and the host name at info level; always true.
bool Socket_LogMachineInfo();

// Byte order of values that may sit unaligned in a buffer.
void Socket_NetToHost16(void *destination, const void *source);
void Socket_NetToHost32(void *destination, const void *source);
// The four bytes of source, reversed, into destination.
void Socket_ReverseBytes32(const void *source, void *destination);

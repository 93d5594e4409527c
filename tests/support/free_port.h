// A TCP port on 127.0.0.1 that nothing listens on now, for servers that must
// be told their port before they start. Header-only, so that benchmark
// programs can use it as well.
//
// The port lies below the kernel's range for ephemeral ports when it can:
// a port from that range, free when asked, can be handed to another
// program's outgoing connection or port-0 listener (the test programs run
// side by side) before the server binds it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>

// Binds 127.0.0.1:port (0 for one the kernel picks) and lets it go; the port
// bound, or 0 when the bind failed.
inline int BindLoopbackPort(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof(address);
  int bound = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
    bound = ntohs(address.sin_port);
  close(fd);
  return bound;
}

inline int FreeLoopbackPort() {
  constexpr int kFirst = 10000; // above the ports services are known by
  int ephemeral = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral;
  if (ephemeral - kFirst >= 1000) {
    // Different programs and calls start at different places, so that two
    // asking at once seldom try the same ports.
    static std::atomic<uint32_t> calls{0};
    uint32_t start = static_cast<uint32_t>(getpid()) * 7919u + calls.fetch_add(1) * 104729u;
    uint32_t span = static_cast<uint32_t>(ephemeral - kFirst);
    for (uint32_t step = 0; step < 256; step++) {
      int port = kFirst + static_cast<int>((start + step * 2654435761u) % span);
      if (BindLoopbackPort(port) == port) return port;
    }
  }
  return BindLoopbackPort(0);
}

#include "core/linux/platform.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// ---- Socket owners -------------------------------------------------------------------

typedef bool (*OwnerLookup)(uint32_t, uint16_t, uint32_t *);

struct Strategy {
  const char *name;
  OwnerLookup lookup;
};

const Strategy kStrategies[] = {
    {"both", Platform_GetSocketOwnerProcessId},
    {"netlink", Platform_GetSocketOwnerProcessIdTable2},
    {"proc", Platform_GetSocketOwnerProcessIdProcTable},
};

int ListenOnLoopback(uint16_t *port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
      listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
    return -1;
  *port = ntohs(address.sin_port);
  return fd;
}

// A child process that connects to our listener and waits until killed: the
// connection's far end is the child's socket, as a local web endpoint sees it.
struct ConnectedChild {
  pid_t pid = -1;
  int accepted = -1;
  uint16_t child_port = 0;

  explicit ConnectedChild(uint16_t server_port) {
    pid = fork();
    if (pid == 0) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in server = {};
      server.sin_family = AF_INET;
      server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      server.sin_port = htons(server_port);
      if (connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof(server)) != 0) _exit(1);
      for (;;) pause();
    }
  }
  ~ConnectedChild() {
    if (accepted >= 0) close(accepted);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  bool Accept(int listener) {
    sockaddr_in peer = {};
    socklen_t length = sizeof(peer);
    accepted = accept(listener, reinterpret_cast<sockaddr *>(&peer), &length);
    child_port = ntohs(peer.sin_port);
    return accepted >= 0;
  }
};

TEST(PlatformSocketOwner, FindsTheOwnerOfAListenerAndOfTheFarEndOfAConnection) {
  uint16_t port = 0;
  int listener = ListenOnLoopback(&port);
  ASSERT_GE(listener, 0);
  ConnectedChild child(port);
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(child.Accept(listener));
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  for (const Strategy &strategy : kStrategies) {
    SCOPED_TRACE(strategy.name);
    uint32_t pid = 0;
    EXPECT_TRUE(strategy.lookup(loopback, port, &pid));
    EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));
    pid = 0;
    EXPECT_TRUE(strategy.lookup(loopback, child.child_port, &pid));
    EXPECT_EQ(pid, static_cast<uint32_t>(child.pid));
  }
  close(listener);
}

TEST(PlatformSocketOwner, AnEndpointNobodyOwnsGivesFalseAndZero) {
  uint16_t port = 0;
  int listener = ListenOnLoopback(&port);
  ASSERT_GE(listener, 0);
  close(listener); // the port is free again
  for (const Strategy &strategy : kStrategies) {
    SCOPED_TRACE(strategy.name);
    uint32_t pid = 0;
    EXPECT_FALSE(strategy.lookup(htonl(INADDR_LOOPBACK), port, &pid));
    EXPECT_EQ(pid, 0u);
  }
  // The same port on another address is another endpoint.
  listener = ListenOnLoopback(&port);
  ASSERT_GE(listener, 0);
  uint32_t pid = 0;
  EXPECT_FALSE(Platform_GetSocketOwnerProcessId(inet_addr("127.0.0.2"), port, &pid));
  EXPECT_EQ(pid, 0u);
  close(listener);
}

} // namespace

#include "core/linux/platform-net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/file_tree.h"

namespace {

// ---- Socket owners -------------------------------------------------------------------

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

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

uint16_t NextPort(uint16_t port) { return port == 65535 ? 1024 : static_cast<uint16_t>(port + 1); }

// A child process (of another user with drop_user) that connects to our
// listener and waits until killed: the connection's far end is the child's
// socket, as a local web endpoint sees it.
struct ConnectedChild {
  pid_t pid = -1;
  int accepted = -1;
  uint16_t child_port = 0;

  ConnectedChild(uint16_t server_port, bool drop_user) {
    pid = fork();
    if (pid == 0) {
      if (drop_user && (setgroups(0, nullptr) != 0 || setgid(UnprivilegedGid()) != 0 ||
                        setuid(UnprivilegedUid()) != 0))
        _exit(2);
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
  // The child's socket as the child sees it.
  PlatformTcpEnds Ends(uint16_t server_port) const {
    return {kLoopback, child_port, kLoopback, server_port};
  }
};

TEST(PlatformSocketOwner, TheFarEndOfAConnectionIsFoundByItsEndsWithItsUserAndProcess) {
  uint16_t port = 0;
  int listener = ListenOnLoopback(&port);
  ASSERT_GE(listener, 0);
  struct Case {
    const char *who;
    bool drop_user;
  };
  for (const Case &c : {Case{"own user", false}, Case{"another user", true}}) {
    SCOPED_TRACE(c.who);
    if (c.drop_user && geteuid() != 0) continue; // no other user to become
    ConnectedChild child(port, c.drop_user);
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(child.Accept(listener));
    uint32_t user = 12345;
    uint64_t inode = 0;
    ASSERT_TRUE(Platform_GetTcpSocketOwner(child.Ends(port), &user, &inode));
    EXPECT_EQ(user, c.drop_user ? UnprivilegedUid() : geteuid());
    EXPECT_NE(inode, 0u);
    EXPECT_TRUE(Platform_ProcessHoldsSocket(static_cast<uint32_t>(child.pid), inode));
    EXPECT_FALSE(Platform_ProcessHoldsSocket(static_cast<uint32_t>(getpid()), inode));
    uint32_t pid = 0;
    EXPECT_TRUE(Platform_FindSocketInodeOwner(inode, user, &pid));
    EXPECT_EQ(pid, static_cast<uint32_t>(child.pid));
    // Only the socket's own user's processes are looked at.
    pid = 0;
    EXPECT_FALSE(Platform_FindSocketInodeOwner(inode, user + 1, &pid));
    pid = 0;
    EXPECT_TRUE(Platform_GetSocketOwnerProcessId(child.Ends(port), &pid));
    EXPECT_EQ(pid, static_cast<uint32_t>(child.pid));
    std::vector<uint32_t> children;
    ASSERT_TRUE(Platform_GetChildProcessIds(static_cast<uint32_t>(getpid()), &children));
    EXPECT_NE(std::find(children.begin(), children.end(), static_cast<uint32_t>(child.pid)),
              children.end());
  }
  close(listener);
}

// Ends that no live connection has: nothing is answered, not even the
// listener the kernel finds for the same local port, nor a connection that
// only waits out its close.
TEST(PlatformSocketOwner, EndsWithoutALiveConnectionGiveFalseAndZero) {
  uint16_t port = 0;
  int listener = ListenOnLoopback(&port);
  ASSERT_GE(listener, 0);
  ConnectedChild child(port, false);
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(child.Accept(listener));
  // The child's end seen from our accepted socket, closed first by us: our
  // side waits out its close with no owner.
  uint16_t spare_port = 0;
  int spare = ListenOnLoopback(&spare_port);
  ASSERT_GE(spare, 0);
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = kLoopback;
  to.sin_port = htons(spare_port);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
  sockaddr_in mine = {};
  socklen_t length = sizeof(mine);
  getsockname(client, reinterpret_cast<sockaddr *>(&mine), &length);
  int served = accept(spare, nullptr, nullptr);
  ASSERT_GE(served, 0);
  close(client); // ours closes first: it is the one left waiting
  char byte;
  EXPECT_EQ(read(served, &byte, 1), 0);
  close(served);
  struct Case {
    const char *what;
    PlatformTcpEnds ends;
  };
  const Case cases[] = {
      {"a port nobody uses", {kLoopback, NextPort(port), kLoopback, port}},
      {"the listener's port with a peer it has not", {kLoopback, port, kLoopback, NextPort(child.child_port)}},
      {"the child's port on another address", {inet_addr("127.0.0.2"), child.child_port, kLoopback, port}},
      {"the child's port towards another server", {kLoopback, child.child_port, kLoopback, spare_port}},
      {"a connection waiting out its close", {kLoopback, ntohs(mine.sin_port), kLoopback, spare_port}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t user = 7;
    uint64_t inode = 7;
    EXPECT_FALSE(Platform_GetTcpSocketOwner(c.ends, &user, &inode));
    EXPECT_EQ(user, 0u);
    EXPECT_EQ(inode, 0u);
    uint32_t pid = 7;
    EXPECT_FALSE(Platform_GetSocketOwnerProcessId(c.ends, &pid));
    EXPECT_EQ(pid, 0u);
  }
  close(spare);
  close(listener);
}

} // namespace

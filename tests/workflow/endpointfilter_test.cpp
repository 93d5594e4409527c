// The end point's and the skin server's admission filters with real peer
// processes: pipe peers identified by their socket credentials (allowed in
// time or too late, of another user, ended), TCP peers on 127.0.0.1 found in
// this process's tree or outside it, and the external path patterns.
#include "workflow/endpointfilter.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/asyncsocket.h"
#include "core/linux/clock.h"
#include "core/linux/platform-net.h"
#include "core/linux/platform.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/file_tree.h"
#include "tests/support/temp_home.h"
#include "tests/support/webserver_harness.h"

namespace {

const uint8_t kLoopback[4] = {127, 0, 0, 1};

// Reaps a child of the test (the filter only watches it).
void Reap(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// A process that connects to a socket and holds the connection until its
// control pipe closes. With drop_user it gives up root first.
struct Peer {
  pid_t pid = -1;
  int control = -1; // closing it ends the peer

  void End() {
    if (control >= 0) close(control);
    control = -1;
    if (pid > 0) Reap(pid);
    pid = -1;
  }
  Peer() = default;
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;
  ~Peer() { End(); }
};

// The child's side: connect, report, wait for the control pipe to close.
[[noreturn]] void PeerBody(const sockaddr *address, socklen_t length, int family, int control,
                           bool drop_user) {
  if (drop_user && (setgroups(0, nullptr) != 0 || setgid(UnprivilegedGid()) != 0 ||
                    setuid(UnprivilegedUid()) != 0))
    _exit(120);
  int fd = socket(family, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, address, length) != 0) _exit(121);
  char byte = 0;
  while (read(control, &byte, 1) > 0) {
  }
  _exit(0);
}

bool StartPeer(Peer *peer, const sockaddr *address, socklen_t length, int family,
               bool drop_user, int generations_deep = 1) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Only its own control pipe: another peer's write end held here would
    // keep that peer alive after the test closed its end.
    for (int fd = 3; fd < 1024; fd++)
      if (fd != fds[0]) close(fd);
    // Deeper descendants: each level forks once more and waits for it.
    for (int level = 1; level < generations_deep; level++) {
      pid_t inner = fork();
      if (inner < 0) _exit(122);
      if (inner > 0) {
        close(fds[0]);
        Reap(inner);
        _exit(0);
      }
    }
    PeerBody(address, length, family, fds[0], drop_user);
  }
  close(fds[0]);
  peer->pid = pid;
  peer->control = fds[1];
  return true;
}

// ---- Pipe peers --------------------------------------------------------------------------

// A listening Unix-domain socket in a folder that every user may reach, so
// that a peer dropped to another user can connect and be told apart by its
// credentials alone.
class PipeFilterTest : public ::testing::Test {
protected:
  void SetUp() override {
    char folder[] = "/tmp/epf-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    chmod(folder_.c_str(), 0755);
    memset(&address_, 0, sizeof(address_));
    address_.sun_family = AF_UNIX;
    std::string path = folder_ + "/endpoint";
    strncpy(address_.sun_path, path.c_str(), sizeof(address_.sun_path) - 1);
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener_, 0);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&address_), sizeof(address_)), 0);
    chmod(path.c_str(), 0777);
    ASSERT_EQ(listen(listener_, 8), 0);
    filter_ = EndPointFilter_Init(false);
  }
  void TearDown() override {
    for (int fd : accepted_) close(fd);
    for (Peer &peer : peers_) peer.End();
    EndPointFilter_Delete(&filter_);
    EXPECT_EQ(filter_, nullptr);
    close(listener_);
    unlink(address_.sun_path);
    rmdir(folder_.c_str());
  }

  // Starts a peer, accepts its connection and registers it; the port
  // number it carries, or 0.
  int32_t Connect(bool drop_user = false) {
    peers_.emplace_back();
    Peer &peer = peers_.back();
    if (!StartPeer(&peer, reinterpret_cast<sockaddr *>(&address_), sizeof(address_), AF_UNIX,
                   drop_user))
      return 0;
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return 0;
    accepted_.push_back(fd);
    int32_t port = 0;
    if (!EndPointFilter_AddPipePeer(filter_, fd, &port)) return 0;
    return port;
  }
  uint32_t LastPid() const { return static_cast<uint32_t>(peers_.back().pid); }
  uint8_t Admit(int32_t port) {
    ConnectionFilter *base = filter_;
    return base->Admit(kLoopback, port, Time_GetMonotonicSeconds());
  }

  std::string folder_;
  sockaddr_un address_{};
  int listener_ = -1;
  EndPointFilter *filter_ = nullptr;
  std::deque<Peer> peers_; // a deque: peers never move once started
  std::vector<int> accepted_;
};

// The web server asks again at each step while the answer is "undecided".
// A process allowed while its connection waits is admitted; one that nobody
// allows is refused once the filter's wait (a second) is over, and a later
// allowance finds nothing waiting. The allowance comes right after a few
// undecided answers, well inside the wait however slow the machine.
TEST_F(PipeFilterTest, PeerAllowedWithinTheWaitIsAdmittedOneAllowedLaterIsRefused) {
  const bool kAllowWhileWaiting[] = {true, false};
  for (bool allow : kAllowWhileWaiting) {
    SCOPED_TRACE(allow ? "allowed while waiting" : "never allowed in time");
    int32_t port = Connect();
    ASSERT_NE(port, 0);
    uint32_t pid = LastPid();
    double first = Time_GetMonotonicSeconds();
    uint8_t answer = Admit(port);
    EXPECT_EQ(answer, CONNECTIONFILTER_UNDECIDED);
    EXPECT_EQ(filter_->pending_pids.count(pid), 1u);
    if (allow) {
      for (int ask = 0; ask < 3; ask++) {
        Platform_Sleep(20);
        answer = Admit(port);
      }
      EXPECT_EQ(answer, CONNECTIONFILTER_UNDECIDED);
      EXPECT_TRUE(EndPointFilter_AllowProcess(filter_, pid)); // it was waiting
      EXPECT_EQ(Admit(port), CONNECTIONFILTER_ADMIT);
    } else {
      double limit = first + 60;
      while (answer == CONNECTIONFILTER_UNDECIDED && Time_GetMonotonicSeconds() < limit) {
        Platform_Sleep(20);
        answer = Admit(port);
      }
      EXPECT_EQ(answer, CONNECTIONFILTER_REFUSE);
      EXPECT_GE(Time_GetMonotonicSeconds() - first, 0.99);
      EXPECT_FALSE(EndPointFilter_AllowProcess(filter_, pid)); // nothing waits any more
    }
    EXPECT_EQ(filter_->pending_pids.count(pid), 0u);
  }
}

TEST_F(PipeFilterTest, ProcessAllowedBeforeItConnectsIsAdmittedAtOnce) {
  int32_t port = Connect();
  ASSERT_NE(port, 0);
  EXPECT_FALSE(EndPointFilter_AllowProcess(filter_, LastPid())); // it was not waiting
  EXPECT_EQ(Admit(port), CONNECTIONFILTER_ADMIT);
  // A second connection of the same process needs no second allowance.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address_), sizeof(address_)), 0);
  int accepted = accept(listener_, nullptr, nullptr);
  EXPECT_EQ(Admit(port), CONNECTIONFILTER_ADMIT);
  // Our own connection is ours: a pid we never allowed waits.
  int32_t own = 0;
  ASSERT_TRUE(EndPointFilter_AddPipePeer(filter_, accepted, &own));
  EXPECT_NE(own, port);
  EXPECT_EQ(Admit(own), CONNECTIONFILTER_UNDECIDED);
  close(fd);
  close(accepted);
}

// Process ids are reused: once the allowed process has ended, its id is no
// longer allowed and a process that comes with it waits like any other.
TEST_F(PipeFilterTest, AllowedProcessIsForgottenWhenItEnds) {
  int32_t port = Connect();
  ASSERT_NE(port, 0);
  uint32_t pid = LastPid();
  EndPointFilter_AllowProcess(filter_, pid);
  EXPECT_EQ(Admit(port), CONNECTIONFILTER_ADMIT);
  peers_.back().End();
  EXPECT_FALSE(EndPointFilter_IsProcessAllowed(filter_, pid));
  EXPECT_EQ(filter_->allowed_pids.count(pid), 0u);
  EXPECT_EQ(Admit(port), CONNECTIONFILTER_UNDECIDED);
  // An ended process cannot be allowed either.
  EXPECT_TRUE(EndPointFilter_AllowProcess(filter_, pid)); // its pending entry goes
  EXPECT_FALSE(EndPointFilter_IsProcessAllowed(filter_, pid));
}

// The users a peer may run as: ours and root always; in an elevated process
// also the desktop user who raised it, named by PKEXEC_UID, else SUDO_UID.
// Anything else, including values that are no user id, trusts no one more.
TEST_F(PipeFilterTest, PeerOfAnotherUserIsRefusedUnlessItRaisedUs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a peer of another user";
  std::string nobody = std::to_string(UnprivilegedUid());
  std::string suffixed = nobody + "x";
  struct Case {
    const char *pkexec;
    const char *sudo;
    uint8_t outcome;
  };
  const Case cases[] = {
      {nullptr, nullptr, CONNECTIONFILTER_REFUSE},
      {nobody.c_str(), nullptr, CONNECTIONFILTER_ADMIT},
      {nullptr, nobody.c_str(), CONNECTIONFILTER_ADMIT},
      {"4242", nobody.c_str(), CONNECTIONFILTER_REFUSE}, // pkexec's word wins
      {"", nobody.c_str(), CONNECTIONFILTER_ADMIT},      // an empty one says nothing
      {"abc", nullptr, CONNECTIONFILTER_REFUSE},
      {suffixed.c_str(), nullptr, CONNECTIONFILTER_REFUSE},
      {"-65534", nullptr, CONNECTIONFILTER_REFUSE},
      {"99999999999999999999", nullptr, CONNECTIONFILTER_REFUSE},
  };
  for (const Case &c : cases) {
    const char *pkexec = c.pkexec;
    SCOPED_TRACE(std::string(pkexec ? pkexec : "-") + "/" + (c.sudo ? c.sudo : "-"));
    if (pkexec != nullptr) setenv("PKEXEC_UID", pkexec, 1);
    if (c.sudo != nullptr) setenv("SUDO_UID", c.sudo, 1);
    int32_t port = Connect(true);
    ASSERT_NE(port, 0);
    EXPECT_EQ(filter_->pipe_peers[port].user_id, UnprivilegedUid());
    EndPointFilter_AllowProcess(filter_, LastPid());
    EXPECT_EQ(Admit(port), c.outcome);
    unsetenv("PKEXEC_UID");
    unsetenv("SUDO_UID");
  }
}

// Only a raised process speaks for the user who raised it: a plain process
// that inherited PKEXEC_UID still trusts no one but itself and root.
TEST(EndPointFilterUsers, PlainProcessTrustsOnlyItselfAndRoot) {
  int code = RunUnprivileged([] {
    setenv("PKEXEC_UID", "4242", 1);
    EndPointFilter *filter = EndPointFilter_Init(false);
    uint32_t self = Platform_GetProcessId();
    EndPointFilter_AllowProcess(filter, self);
    int failures = 0;
    if (EndPointFilter_AdmitPeer(filter, {self, 4242}, 0) != CONNECTIONFILTER_REFUSE) failures |= 1;
    if (EndPointFilter_AdmitPeer(filter, {self, static_cast<uint32_t>(geteuid())}, 0) !=
        CONNECTIONFILTER_ADMIT)
      failures |= 2;
    if (EndPointFilter_AdmitPeer(filter, {self, 0}, 0) != CONNECTIONFILTER_ADMIT) failures |= 4;
    EndPointFilter_Delete(&filter);
    return failures;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(PipeFilterTest, ConnectionsWithoutAKnownPeerAreRefusedCleanly) {
  // A port no pipe connection was registered under (a TCP peer, say).
  EXPECT_EQ(Admit(40000), CONNECTIONFILTER_REFUSE);
  int32_t port = 7;
  EXPECT_FALSE(EndPointFilter_AddPipePeer(filter_, -1, &port));
  EXPECT_EQ(port, 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0); // no socket at all
  EXPECT_FALSE(EndPointFilter_AddPipePeer(filter_, fds[0], &port));
  close(fds[0]);
  close(fds[1]);
  int lone = socket(AF_UNIX, SOCK_STREAM, 0); // a socket nobody reached
  EXPECT_FALSE(EndPointFilter_AddPipePeer(filter_, lone, &port));
  close(lone);
  EXPECT_FALSE(EndPointFilter_AddPeer(filter_, EndPointPipePeer{0, 0}, &port));
  EXPECT_TRUE(filter_->pipe_peers.empty());
  // Requests are the end point's own business.
  EXPECT_TRUE(filter_->AllowRequest("/../anything", CONNECTIONFILTER_ADMIT));
}

// The number a pipe connection carries stays clear of live connections and
// of numbers the web server blocked after a refusal.
TEST_F(PipeFilterTest, PortNumbersAreUniqueAndSkipBlockedOnes) {
  EndPointPipePeer self{Platform_GetProcessId(), static_cast<uint32_t>(geteuid())};
  int32_t first = 0;
  int32_t second = 0;
  ASSERT_TRUE(EndPointFilter_AddPeer(filter_, self, &first));
  ASSERT_TRUE(EndPointFilter_AddPeer(filter_, self, &second));
  EXPECT_NE(first, second);
  EXPECT_GE(first, CONNECTIONFILTER_FIRST_PORT);
  double now = Time_GetMonotonicSeconds();
  ConnectionFilter_AddStrike(filter_, first, now, true);
  EndPointFilter_RemovePipePeer(filter_, first);
  EXPECT_EQ(filter_->pipe_peers.count(first), 0u);
  filter_->next_port = first; // the search comes round to it again
  int32_t third = 0;
  ASSERT_TRUE(EndPointFilter_AddPeer(filter_, self, &third));
  EXPECT_NE(third, first);
  EXPECT_NE(third, second);
  // The search wraps at the top of the range.
  filter_->next_port = 65535;
  int32_t top = 0;
  int32_t wrapped = 0;
  ASSERT_TRUE(EndPointFilter_AddPeer(filter_, self, &top));
  ASSERT_TRUE(EndPointFilter_AddPeer(filter_, self, &wrapped));
  EXPECT_EQ(top, 65535);
  EXPECT_GE(wrapped, CONNECTIONFILTER_FIRST_PORT);
  EXPECT_LT(wrapped, 65535);
}

// ---- TCP peers of the skin's server ------------------------------------------------------

class ChildProcessFilterTest : public ::testing::Test {
protected:
  void SetUp() override {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener_, 0);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&address_), sizeof(address_)), 0);
    socklen_t length = sizeof(address_);
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr *>(&address_), &length), 0);
    ASSERT_EQ(listen(listener_, 8), 0);
  }
  void TearDown() override {
    for (int fd : accepted_) close(fd);
    close(listener_);
  }
  // Accepts the next connection; the peer's port, or 0.
  int32_t AcceptPort() {
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    int fd = accept(listener_, reinterpret_cast<sockaddr *>(&peer), &length);
    if (fd < 0) return 0;
    accepted_.push_back(fd);
    return ntohs(peer.sin_port);
  }
  int32_t StartPeer(Peer *peer, int generations_deep, bool drop_user = false) {
    if (!::StartPeer(peer, reinterpret_cast<sockaddr *>(&address_), sizeof(address_), AF_INET,
                     drop_user, generations_deep))
      return 0;
    return AcceptPort();
  }
  // The peer on port as the server sees it: its end and the listener's.
  ConnectionFilterPeer PeerOn(int32_t port) const {
    ConnectionFilterPeer peer{};
    memcpy(peer.address, kLoopback, 4);
    peer.port = port;
    memcpy(peer.local_address, &address_.sin_addr.s_addr, 4);
    peer.local_port = ntohs(address_.sin_port);
    return peer;
  }
  // The look-up and the admission, as the server runs them.
  uint8_t Admit(ChildProcessFilter *filter, int32_t port) const {
    ConnectionFilter *base = filter;
    ConnectionFilterPeer peer = PeerOn(port);
    ConnectionFilterLookup lookup = base->GetLookup();
    peer.identity = lookup.function(&peer, lookup.parameter);
    return base->AdmitPeer(peer, Time_GetMonotonicSeconds());
  }

  int listener_ = -1;
  sockaddr_in address_{};
  std::vector<int> accepted_;
};

TEST_F(ChildProcessFilterTest, OwnTreeIsAdmittedWithinTheGenerationsOthersGetTheFallback) {
  TestRoot root("{paths: [\"/api/*\"]}");
  Dictionary *paths = TestDict_Child(root, "paths");
  Peer child;
  Peer grandchild;
  Peer unrelated;
  int32_t child_port = StartPeer(&child, 1);
  int32_t grandchild_port = StartPeer(&grandchild, 2);
  // Its middle process ends at once, so that it hangs under init.
  int32_t unrelated_port = 0;
  {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t middle = fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
      for (int fd = 3; fd < 1024; fd++)
        if (fd != fds[0]) close(fd);
      if (fork() == 0)
        PeerBody(reinterpret_cast<sockaddr *>(&address_), sizeof(address_), AF_INET, fds[0],
                 false);
      _exit(0);
    }
    close(fds[0]);
    Reap(middle);
    unrelated.control = fds[1]; // closing it ends the orphan
    unrelated_port = AcceptPort();
  }
  int self_fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(self_fd, reinterpret_cast<sockaddr *>(&address_), sizeof(address_)), 0);
  int32_t self_port = AcceptPort();
  // A child of another user: ours by descent, not by user.
  Peer other_user;
  int32_t other_user_port = geteuid() == 0 ? StartPeer(&other_user, 1, true) : 0;
  ASSERT_NE(child_port, 0);
  ASSERT_NE(grandchild_port, 0);
  ASSERT_NE(unrelated_port, 0);
  ASSERT_NE(self_port, 0);

  struct Case {
    const char *who;
    int32_t port;
    int32_t generations;
    bool external;
    uint8_t outcome;
  };
  const Case cases[] = {
      {"self", self_port, 0, false, CONNECTIONFILTER_ADMIT},
      {"child", child_port, 1, false, CONNECTIONFILTER_ADMIT},
      {"child", child_port, 0, true, 2},
      {"grandchild", grandchild_port, 2, false, CONNECTIONFILTER_ADMIT},
      {"grandchild", grandchild_port, 1, true, 2},
      {"grandchild", grandchild_port, 1, false, CONNECTIONFILTER_REFUSE},
      {"unrelated", unrelated_port, 8, true, 2},
      {"unrelated", unrelated_port, 8, false, CONNECTIONFILTER_REFUSE},
      {"another user's child", other_user_port, 4, true, 2},
      {"another user's child", other_user_port, 4, false, CONNECTIONFILTER_REFUSE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.who) + " generations " + std::to_string(c.generations));
    if (c.port == 0) continue; // no other user to become
    ChildProcessFilter *filter =
        ChildProcessFilter_Init(false, c.generations, c.external ? paths : nullptr);
    EXPECT_EQ(Admit(filter, c.port), c.outcome);
    ChildProcessFilter_Delete(&filter);
  }
  close(self_fd);
}

TEST_F(ChildProcessFilterTest, PeersNotOnLoopbackOrWithoutAnOwnerAreRefusedOrGetTheFallback) {
  TestRoot root("{paths: [\"/api/*\"]}");
  ChildProcessFilter *with_paths = ChildProcessFilter_Init(true, 4, TestDict_Child(root, "paths"));
  ChildProcessFilter *without = ChildProcessFilter_Init(true, 4, nullptr);
  const uint8_t other_host[4] = {10, 0, 0, 1};
  const uint8_t other_loopback[4] = {127, 0, 0, 2};
  double now = Time_GetMonotonicSeconds();
  for (ChildProcessFilter *filter : {with_paths, without}) {
    ConnectionFilter *base = filter;
    // Refused even when the look-up found them inside.
    for (const uint8_t *address : {other_host, other_loopback}) {
      ConnectionFilterPeer peer = PeerOn(40000);
      memcpy(peer.address, address, 4);
      peer.identity = CHILDPROCESSFILTER_PEER_INSIDE;
      EXPECT_EQ(base->AdmitPeer(peer, now), CONNECTIONFILTER_REFUSE);
      EXPECT_EQ(base->Admit(address, 40000, now), CONNECTIONFILTER_REFUSE);
    }
  }
  // Asked without the server's end, even this process's own connection
  // cannot be found: the fallback.
  int self_fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(self_fd, reinterpret_cast<sockaddr *>(&address_), sizeof(address_)), 0);
  int32_t self_port = AcceptPort();
  EXPECT_EQ(Admit(with_paths, self_port), CONNECTIONFILTER_ADMIT);
  EXPECT_EQ(static_cast<ConnectionFilter *>(with_paths)->Admit(kLoopback, self_port, now), 2);
  EXPECT_EQ(static_cast<ConnectionFilter *>(without)->Admit(kLoopback, self_port, now),
            CONNECTIONFILTER_REFUSE);
  close(self_fd);
  // A loopback port that no connection uses: no owner to be found.
  int spare = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in free_address = address_;
  free_address.sin_port = 0;
  ASSERT_EQ(bind(spare, reinterpret_cast<sockaddr *>(&free_address), sizeof(free_address)), 0);
  socklen_t length = sizeof(free_address);
  getsockname(spare, reinterpret_cast<sockaddr *>(&free_address), &length);
  int32_t unused = ntohs(free_address.sin_port);
  close(spare);
  EXPECT_EQ(Admit(with_paths, unused), 2);
  EXPECT_EQ(Admit(without, unused), CONNECTIONFILTER_REFUSE);
  ChildProcessFilter_Delete(&with_paths);
  ChildProcessFilter_Delete(&without);
}

// Connections looked up together (more than one exchange with the kernel
// holds) each get the answer their own socket earns, in any order, and a
// process searched first because it held the last socket found speaks for
// nothing once it is past the generations.
TEST_F(ChildProcessFilterTest, PeersLookedUpTogetherEachGetTheirOwnAnswer) {
  Peer child;
  Peer grandchild;
  int32_t child_port = StartPeer(&child, 1);
  int32_t grandchild_port = StartPeer(&grandchild, 2);
  int self_fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(self_fd, reinterpret_cast<sockaddr *>(&address_), sizeof(address_)), 0);
  int32_t self_port = AcceptPort();
  Peer other_user;
  int32_t other_user_port = geteuid() == 0 ? StartPeer(&other_user, 1, true) : 0;
  ASSERT_NE(child_port, 0);
  ASSERT_NE(grandchild_port, 0);
  ASSERT_NE(self_port, 0);
  // A loopback port that no connection uses: no socket to be found.
  int spare = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in free_address = address_;
  free_address.sin_port = 0;
  ASSERT_EQ(bind(spare, reinterpret_cast<sockaddr *>(&free_address), sizeof(free_address)), 0);
  socklen_t length = sizeof(free_address);
  getsockname(spare, reinterpret_cast<sockaddr *>(&free_address), &length);
  int32_t unused_port = ntohs(free_address.sin_port);
  close(spare);

  struct Expected {
    int32_t port;
    uint8_t within_one;
    uint8_t within_two;
  };
  std::vector<Expected> expected = {
      {grandchild_port, CHILDPROCESSFILTER_PEER_OUTSIDE, CHILDPROCESSFILTER_PEER_INSIDE},
      {child_port, CHILDPROCESSFILTER_PEER_INSIDE, CHILDPROCESSFILTER_PEER_INSIDE},
      {self_port, CHILDPROCESSFILTER_PEER_INSIDE, CHILDPROCESSFILTER_PEER_INSIDE},
      {unused_port, CHILDPROCESSFILTER_PEER_UNKNOWN, CHILDPROCESSFILTER_PEER_UNKNOWN},
  };
  if (other_user_port != 0)
    expected.push_back(
        {other_user_port, CHILDPROCESSFILTER_PEER_OTHER_USER, CHILDPROCESSFILTER_PEER_OTHER_USER});
  // Two generations first (the grandchild is found and searched first the
  // next time), then one, then two again; each time past one exchange.
  for (int32_t generations : {2, 1, 2}) {
    SCOPED_TRACE("generations " + std::to_string(generations));
    ChildProcessFilter *filter = ChildProcessFilter_Init(false, generations, nullptr);
    ConnectionFilterLookup lookup = static_cast<ConnectionFilter *>(filter)->GetLookup();
    ASSERT_NE(lookup.batch, nullptr);
    std::vector<ConnectionFilterPeer> peers;
    for (size_t i = 0; peers.size() < PLATFORM_SOCKET_OWNER_BATCH + 5; i++) {
      peers.push_back(PeerOn(expected[i % expected.size()].port));
      peers.back().identity = 0xee;
    }
    lookup.batch(peers.data(), static_cast<int32_t>(peers.size()), lookup.parameter);
    for (size_t i = 0; i < peers.size(); i++) {
      const Expected &want = expected[i % expected.size()];
      SCOPED_TRACE("port " + std::to_string(want.port));
      EXPECT_EQ(peers[i].identity, generations == 1 ? want.within_one : want.within_two);
    }
    // One at a time agrees.
    ConnectionFilterPeer single = PeerOn(grandchild_port);
    EXPECT_EQ(lookup.function(&single, lookup.parameter),
              generations == 1 ? expected[0].within_one : expected[0].within_two);
    ChildProcessFilter_Delete(&filter);
  }
  close(self_fd);
}

TEST(ChildProcessFilterDescent, WalkStopsAtTheGenerationsAndAtTheRoot) {
  uint32_t self = Platform_GetProcessId();
  uint32_t parent = Platform_GetProcessParentInfo(self);
  EXPECT_TRUE(ChildProcessFilter_IsDescendant(self, parent, 1));
  EXPECT_FALSE(ChildProcessFilter_IsDescendant(self, parent, 0));
  EXPECT_FALSE(ChildProcessFilter_IsDescendant(self, self, 5)); // a process is not its own parent
  EXPECT_TRUE(ChildProcessFilter_IsDescendant(self, 1, 4096));  // everything hangs under init
  EXPECT_FALSE(ChildProcessFilter_IsDescendant(0, 1, 4));
  EXPECT_FALSE(ChildProcessFilter_IsDescendant(0x7ffffff0u, 1, 4)); // no such process
}

// ---- External paths ------------------------------------------------------------------------

bool ExpandSkin(const char *text, char *buffer, int32_t size) {
  std::string out = text;
  size_t at = out.find("{skin}");
  if (at != std::string::npos) out.replace(at, 6, "/skin");
  if (out.find("{fail}") != std::string::npos) return false;
  if (out.size() + 1 > static_cast<size_t>(size)) return false;
  memcpy(buffer, out.c_str(), out.size() + 1);
  return true;
}

class ExternalPathTest : public ::testing::Test {
protected:
  void SetUp() override {
    ChildProcessFilter_SetExpandFunction(ExpandSkin);
    filter_ = ChildProcessFilter_Init(false, 2, TestDict_Child(root_, "paths"));
  }
  void TearDown() override {
    ChildProcessFilter_Delete(&filter_);
    ChildProcessFilter_SetExpandFunction(nullptr);
  }
  TestRoot root_{"{paths: [\"/api/*\", \"files/*\", \"{skin}/page.html\", \"{fail}/*\", "
                 "\"/x/*.txt\"]}"};
  ChildProcessFilter *filter_ = nullptr;
};

TEST_F(ExternalPathTest, PathsMatchThePatternsOnceDecodedAndNormalised) {
  struct Case {
    const char *path;
    bool allowed;
  };
  const Case cases[] = {
      {"/api", true},
      {"/api/x", true},
      {"/api/", true},
      {"/apix", false},
      {"/API/x", false}, // exact case
      {"/files/a", true},
      {"files/a", true},
      {"/files", true},
      {"/skin/page.html", true},
      {"/skin/other.html", false},
      {"{skin}/page.html", false},
      {"/fail/x", false}, // its pattern did not expand
      {"/x/a.txt", true},
      {"/x/a.txt.exe", false},
      {"/%61pi/x", true},
      {"/api%2Fx", true},
      {"//api//x", true},
      {"/api/./x", true},
      {"\\api\\x", true},
      {"/api/../secret", false},
      {"/api/%2e%2e/secret", false},
      {"/api/%2E%2E", false},
      {"/api/..\\secret", false},
      {"/api/x%00.txt", false},
      {"/other", false},
      {"", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ChildProcessFilter_AllowRequest(filter_, c.path, 2), c.allowed);
    EXPECT_EQ(static_cast<ConnectionFilter *>(filter_)->AllowRequest(c.path, 2), c.allowed);
  }
}

TEST_F(ExternalPathTest, OwnTreeMayRequestEverythingOthersNothingWithoutPatterns) {
  EXPECT_TRUE(ChildProcessFilter_AllowRequest(filter_, "/private/x", CONNECTIONFILTER_ADMIT));
  EXPECT_TRUE(ChildProcessFilter_AllowRequest(filter_, "/a/../b", CONNECTIONFILTER_ADMIT));
  ChildProcessFilter *closed = ChildProcessFilter_Init(false, 2, nullptr);
  EXPECT_FALSE(ChildProcessFilter_AllowRequest(closed, "/api/x", 2));
  EXPECT_TRUE(ChildProcessFilter_AllowRequest(closed, "/api/x", CONNECTIONFILTER_ADMIT));
  ChildProcessFilter_Delete(&closed);
  // Without the skin's expansion the patterns stand as written.
  ChildProcessFilter_SetExpandFunction(nullptr);
  EXPECT_TRUE(ChildProcessFilter_AllowRequest(filter_, "{skin}/page.html", 2));
  EXPECT_FALSE(ChildProcessFilter_AllowRequest(filter_, "/skin/page.html", 2));
}

// ---- Guarding a real server --------------------------------------------------------------

// Answers every request it is let through with "ok " and the path.
bool AnswerPath(WebServer *server, void *, WebServerConnection *c) {
  std::string body = std::string("ok ") + WebServer_GetRequestPath(server, c);
  WebServer_SetResponse(server, c, 200, static_cast<int64_t>(body.size()));
  return true;
}

bool WritePath(WebServer *server, void *, WebServerConnection *c, int32_t free_bytes) {
  std::string body = std::string("ok ") + WebServer_GetRequestPath(server, c);
  int32_t written = 0;
  if (free_bytes >= static_cast<int32_t>(body.size()))
    WebServer_WriteResponse(server, c, body.data(), static_cast<int32_t>(body.size()), &written);
  return written == 0;
}

// The server of the skin with its filter: curl started by this process may
// fetch anything; a curl that hangs under init (its shell ended) only the
// external paths, and no path that climbs out of them.
TEST(ChildProcessFilterServer, OutsideClientsReachOnlyTheExternalPaths) {
  WebServerModules modules;
  WebServerHarness harness;
  TestRoot root("{paths: [\"/api/*\"]}");
  WebServer *server = harness.server();
  WebServer_SetResponseHandler(server, nullptr, AnswerPath);
  WebServer_SetResponseBodyHandler(server, nullptr, WritePath);
  WebServer_SetPort(server, 0);
  ConnectionFilter *filter = ChildProcessFilter_Init(false, 3, TestDict_Child(root, "paths"));
  WebServer_SetFilter(server, &filter);
  int port = harness.Start();
  ASSERT_NE(port, 0);
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  std::string out;
  EXPECT_EQ(TestRunTool({"curl", "-s", "-S", "--max-time", "60", base + "/private"}, "", &out), 0);
  EXPECT_EQ(out, "ok /private");

  TempHome home;
  struct Case {
    const char *path;
    const char *code;
  };
  const Case cases[] = {
      {"/api/x", "200"}, {"/api", "200"}, {"/private", "403"}, {"/api/../private", "403"},
      {"/api/%2e%2e/private", "403"}, {"/apix", "403"},
  };
  int index = 0;
  for (const Case &c : cases) {
    std::string stem = home.Join("orphan" + std::to_string(index++));
    std::string script = "(curl -s --path-as-is --max-time 60 -o '" + stem + ".body' -w '%{http_code}' '" +
                         base + c.path + "' > '" + stem + ".code'; touch '" + stem + ".done') &";
    ASSERT_EQ(TestRunTool({"sh", "-c", script}, "", &out), 0);
  }
  index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    std::string stem = home.Join("orphan" + std::to_string(index++));
    for (int wait = 0; wait < 1200 && !PathExists(stem + ".done"); wait++) Platform_Sleep(50);
    ASSERT_TRUE(PathExists(stem + ".done"));
    EXPECT_EQ(ReadTextFile(stem + ".code"), c.code);
    if (std::string(c.code) == "200") {
      EXPECT_EQ(ReadTextFile(stem + ".body"), std::string("ok ") + c.path);
    }
  }
}

// The end point's server as the end point runs it: connections accepted from
// a pipe, registered with the filter and handed to the web server under the
// port number the filter gave them. A curl whose process is allowed while its
// connection waits is served; one allowed too late is closed unanswered.
void ForgetPipePeer(WebServer *server, void *user, WebServerConnection *c) {
  EndPointFilter_RemovePipePeer(static_cast<EndPointFilter *>(user),
                                WebServer_GetRemotePort(server, c));
}

TEST_F(PipeFilterTest, ServerAnswersOnlyPeersAllowedWithinTheWait) {
  WebServerModules modules;
  WebServerHarness harness;
  WebServer *server = harness.server();
  EndPointFilter *filter = EndPointFilter_Init(false);
  WebServer_SetResponseHandler(server, nullptr, AnswerPath);
  WebServer_SetResponseBodyHandler(server, nullptr, WritePath);
  WebServer_SetCloseHandler(server, filter, ForgetPipePeer);
  WebServer_SetPort(server, 0);
  ConnectionFilter *installed = filter;
  WebServer_SetFilter(server, &installed);
  ASSERT_NE(harness.Start(), 0);

  // Allowed while its connection waits it is served; allowed only after the
  // wait it was refused.
  const bool kAllowWhileWaiting[] = {true, false};
  for (bool allow : kAllowWhileWaiting) {
    SCOPED_TRACE(allow ? "allowed while waiting" : "allowed after the wait");
    int out_fd = -1;
    pid_t pid = TestSpawnTool({"curl", "-s", "--max-time", "60", "--unix-socket",
                               address_.sun_path, "http://kvtep-test/x"},
                              &out_fd);
    ASSERT_GT(pid, 0);
    // Non-blocking, as the pipe layer hands its connections out.
    int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    bool handed = false;
    harness.Run([&] {
      int32_t port = 0;
      if (!EndPointFilter_AddPipePeer(filter, fd, &port)) return;
      AsyncSocket *socket = AsyncSocket_CreateConnected(fd, kLoopback, port);
      if (socket == nullptr) return;
      handed = WebServer_AddConnection(server, socket);
      AsyncSocket_Release(&socket);
    });
    ASSERT_TRUE(handed);
    const uint32_t id = static_cast<uint32_t>(pid);
    auto allow_now = [&] {
      bool was_waiting = false;
      harness.Run([&] { was_waiting = EndPointFilter_AllowProcess(filter, id); });
      return was_waiting;
    };
    std::string out;
    if (allow) {
      // Once the server has asked and been told to wait.
      ASSERT_TRUE(harness.WaitFor([&] { return filter->pending_pids.count(id) == 1; }));
      EXPECT_TRUE(allow_now());
      EXPECT_EQ(TestFinishTool(pid, out_fd, &out), 0);
      EXPECT_EQ(out, "ok /x");
    } else {
      EXPECT_NE(TestFinishTool(pid, out_fd, &out), 0);
      EXPECT_EQ(out, "");
      EXPECT_FALSE(allow_now());
    }
  }
  // Every connection told the filter it closed.
  EXPECT_TRUE(harness.WaitFor([&] { return filter->pipe_peers.empty(); }));
}

} // namespace

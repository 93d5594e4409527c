// Platform pipes on real descriptors: anonymous pairs with their child ends,
// named pipes as sockets in the private folder with servers and clients in
// this process, names that would leave the folder, and peers of another user
// (children that run as "nobody") refused on both sides.
#include "core/linux/platform.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/file_tree.h"
#include "tests/support/temp_home.h"

namespace {

// Deletes a platform pipe at the end of a scope.
struct PipeHolder {
  PlatformPipe *pipe = nullptr;
  ~PipeHolder() { PlatformPipe_Delete(&pipe); }
  PlatformPipe *operator->() const { return pipe; }
};

std::string PipePrefix() {
  char prefix[1024];
  EXPECT_TRUE(Platform_GetPipePrefix(prefix, sizeof(prefix)));
  return prefix;
}

// Reads what the pipe offers until want bytes came or the pipe failed;
// waits on the descriptor between reads, never longer than 30 s in all.
std::string ReadAtLeast(PlatformPipe *pipe, size_t want) {
  std::string got;
  for (int rounds = 0; got.size() < want && rounds < 3000; rounds++) {
    char buffer[4096];
    int32_t count = 0;
    if (!PlatformPipe_Read(pipe, buffer, sizeof(buffer), &count)) break;
    got.append(buffer, static_cast<size_t>(count));
    if (count == 0) {
      pollfd wait = {PlatformPipe_GetHandle(pipe), POLLIN, 0};
      poll(&wait, 1, 10);
    }
  }
  return got;
}

bool WriteAll(int fd, const std::string &data) {
  return write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

class PlatformPipeTest : public ::testing::Test {
protected:
  TempHome home_;
};

// ---- Anonymous pipes ------------------------------------------------------------------

TEST_F(PlatformPipeTest, AnonymousChildEndFollowsWhoReads) {
  struct Case {
    uint32_t flags;
    bool child_end_is_write_end;
  } cases[] = {{PLATFORM_PIPE_PARENT_READS, true}, {0, false}};
  for (const Case &c : cases) {
    PipeHolder holder;
    ASSERT_TRUE(PlatformPipe_Open(&holder.pipe, "", 0, c.flags));
    int child = PlatformPipe_GetHandle(holder.pipe);
    ASSERT_GE(child, 0);
    int access = fcntl(child, F_GETFL) & O_ACCMODE;
    EXPECT_EQ(access, c.child_end_is_write_end ? O_WRONLY : O_RDONLY) << c.flags;
    // The child's end blocks as a standard stream should; neither end leaks
    // into programs that are started.
    EXPECT_EQ(fcntl(child, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(child, F_GETFD) & FD_CLOEXEC, 0);
  }
}

TEST_F(PlatformPipeTest, AnonymousReadPeekAndBrokenPipe) {
  PipeHolder holder;
  ASSERT_TRUE(PlatformPipe_Open(&holder.pipe, "", 0, PLATFORM_PIPE_PARENT_READS));
  char buffer[64];
  int32_t count = -1;
  // Nothing waiting: success with 0 bytes, and no blocking.
  EXPECT_TRUE(PlatformPipe_Read(holder.pipe, buffer, sizeof(buffer), &count));
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(PlatformPipe_GetAvailable(holder.pipe, nullptr, 0, &count));
  EXPECT_EQ(count, 0);

  ASSERT_TRUE(WriteAll(PlatformPipe_GetHandle(holder.pipe), "hello pipe"));
  EXPECT_TRUE(PlatformPipe_GetAvailable(holder.pipe, nullptr, 0, &count));
  EXPECT_EQ(count, 10);
  // A peek leaves the bytes in place, also when it asks for fewer.
  for (int round = 0; round < 2; round++) {
    ASSERT_TRUE(PlatformPipe_GetAvailable(holder.pipe, buffer, 5, &count));
    EXPECT_EQ(std::string(buffer, count), "hello");
  }
  ASSERT_TRUE(PlatformPipe_Read(holder.pipe, buffer, 6, &count));
  EXPECT_EQ(std::string(buffer, count), "hello ");

  // The writer goes away: what is left can still be read, then the pipe is broken.
  ASSERT_TRUE(PlatformPipe_CloseChildEnd(holder.pipe));
  EXPECT_EQ(PlatformPipe_GetHandle(holder.pipe), -1);
  ASSERT_TRUE(PlatformPipe_Read(holder.pipe, buffer, sizeof(buffer), &count));
  EXPECT_EQ(std::string(buffer, count), "pipe");
  count = 7;
  EXPECT_FALSE(PlatformPipe_Read(holder.pipe, buffer, sizeof(buffer), &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_BROKEN_PIPE);
  EXPECT_FALSE(PlatformPipe_GetAvailable(holder.pipe, buffer, sizeof(buffer), &count));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_BROKEN_PIPE);
}

TEST_F(PlatformPipeTest, AnonymousWritesNeverBlockAndFailWithoutAReader) {
  // The default disposition of SIGPIPE ends the process: the write must fail instead.
  struct sigaction previous {};
  struct sigaction deflt {};
  deflt.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &deflt, &previous);

  PipeHolder holder;
  ASSERT_TRUE(PlatformPipe_Open(&holder.pipe, "", 4096, 0));
  std::string block(65536, 'x');
  int64_t total = 0;
  int32_t count = 0;
  // Nobody reads: the pipe fills, then writes take nothing and still return.
  for (int n = 0; n < 64; n++) {
    ASSERT_TRUE(PlatformPipe_Write(holder.pipe, block.data(), static_cast<int32_t>(block.size()), &count));
    total += count;
    if (count == 0) break;
  }
  EXPECT_EQ(count, 0);
  EXPECT_GT(total, 0);
  EXPECT_LT(total, 64 * 65536);
  EXPECT_TRUE(PlatformPipe_Flush(holder.pipe));

  ASSERT_TRUE(PlatformPipe_CloseChildEnd(holder.pipe));
  count = 3;
  EXPECT_FALSE(PlatformPipe_Write(holder.pipe, "x", 1, &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_BROKEN_PIPE);
  sigaction(SIGPIPE, &previous, nullptr);
}

// ---- Named pipes in one process -------------------------------------------------------------

TEST_F(PlatformPipeTest, NamedServerAndClientTalk) {
  std::string name = PipePrefix() + "talk";
  PipeHolder server;
  ASSERT_TRUE(PlatformPipe_Open(&server.pipe, name.c_str(), 0, PLATFORM_PIPE_PARENT_READS));
  struct stat info {};
  ASSERT_EQ(lstat(name.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(PipePrefix().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // No client yet: reads, peeks and writes succeed with nothing.
  char buffer[64];
  int32_t count = -1;
  EXPECT_TRUE(PlatformPipe_Read(server.pipe, buffer, sizeof(buffer), &count));
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(PlatformPipe_GetAvailable(server.pipe, buffer, sizeof(buffer), &count));
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(PlatformPipe_Write(server.pipe, "early", 5, &count));
  EXPECT_EQ(count, 0);

  PipeHolder client;
  ASSERT_TRUE(PlatformPipe_Open(&client.pipe, name.c_str(), 0, PLATFORM_PIPE_OPEN_EXISTING));
  ASSERT_TRUE(PlatformPipe_Write(client.pipe, "from client", 11, &count));
  EXPECT_EQ(count, 11);
  EXPECT_EQ(ReadAtLeast(server.pipe, 11), "from client");
  ASSERT_TRUE(PlatformPipe_Write(server.pipe, "from server", 11, &count));
  EXPECT_EQ(count, 11);
  // Peeking twice gives the same bytes, reading then consumes them.
  for (int round = 0; round < 2; round++) {
    pollfd wait = {PlatformPipe_GetHandle(client.pipe), POLLIN, 0};
    poll(&wait, 1, 30000);
    ASSERT_TRUE(PlatformPipe_GetAvailable(client.pipe, buffer, sizeof(buffer), &count));
    EXPECT_EQ(std::string(buffer, count), "from server");
  }
  EXPECT_TRUE(PlatformPipe_GetAvailable(client.pipe, nullptr, 0, &count));
  EXPECT_EQ(count, 11);
  EXPECT_EQ(ReadAtLeast(client.pipe, 11), "from server");

  uint32_t pid = 0;
  EXPECT_TRUE(PlatformPipe_GetPeerProcessId(server.pipe, &pid));
  EXPECT_EQ(pid, Platform_GetProcessId());
  EXPECT_TRUE(PlatformPipe_GetPeerProcessId(client.pipe, &pid));
  EXPECT_EQ(pid, Platform_GetProcessId());

  // The client leaves: the server's next read fails with a broken pipe.
  PlatformPipe_Delete(&client.pipe);
  count = 5;
  EXPECT_FALSE(PlatformPipe_Read(server.pipe, buffer, sizeof(buffer), &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_BROKEN_PIPE);

  // The server removes its socket when it goes.
  PlatformPipe_Delete(&server.pipe);
  EXPECT_FALSE(PathExists(name));
}

TEST_F(PlatformPipeTest, AcceptHandsOutConnectionsAndListensOn) {
  std::string name = PipePrefix() + "accept";
  PipeHolder server;
  ASSERT_TRUE(PlatformPipe_Open(&server.pipe, name.c_str(), 0, 0));
  PlatformPipe *connected = reinterpret_cast<PlatformPipe *>(1);
  EXPECT_FALSE(PlatformPipe_Accept(server.pipe, &connected));
  EXPECT_EQ(connected, nullptr);
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_PIPE_LISTENING);

  for (const char *text : {"first", "second"}) {
    PipeHolder client;
    ASSERT_TRUE(PlatformPipe_Open(&client.pipe, name.c_str(), 0, PLATFORM_PIPE_OPEN_EXISTING));
    int32_t count = 0;
    ASSERT_TRUE(PlatformPipe_Write(client.pipe, text, static_cast<int32_t>(strlen(text)), &count));
    PipeHolder accepted;
    ASSERT_TRUE(PlatformPipe_Accept(server.pipe, &accepted.pipe));
    EXPECT_EQ(ReadAtLeast(accepted.pipe, strlen(text)), text);
  }
  // Accepting is a server's operation only; anonymous pipes have no peers.
  PipeHolder anonymous;
  ASSERT_TRUE(PlatformPipe_Open(&anonymous.pipe, "", 0, 0));
  EXPECT_FALSE(PlatformPipe_Accept(anonymous.pipe, &connected));
  uint32_t pid = 1;
  EXPECT_FALSE(PlatformPipe_GetPeerProcessId(anonymous.pipe, &pid));
  EXPECT_EQ(pid, 0u);
}

TEST_F(PlatformPipeTest, NamesMustStayInThePipeFolder) {
  std::string prefix = PipePrefix();
  TempTree outside;
  struct Case {
    std::string full_name;
    uint32_t error;
  } cases[] = {
      {prefix + "../escape", PLATFORM_ERROR_INVALID_NAME},
      {prefix + "sub/name", PLATFORM_ERROR_INVALID_NAME},
      {prefix + "sub\\name", PLATFORM_ERROR_INVALID_NAME},
      {prefix + ".", PLATFORM_ERROR_INVALID_NAME},
      {prefix + "..", PLATFORM_ERROR_INVALID_NAME},
      {prefix, PLATFORM_ERROR_INVALID_NAME},
      {outside.Path("elsewhere"), PLATFORM_ERROR_INVALID_NAME},
      // A socket path has 108 bytes; a longer name is refused, not cut.
      {prefix + std::string(120, 'n'), PLATFORM_ERROR_FILENAME_EXCED_RANGE},
  };
  for (const Case &c : cases) {
    for (uint32_t flags : {0u, static_cast<uint32_t>(PLATFORM_PIPE_OPEN_EXISTING)}) {
      PipeHolder holder;
      EXPECT_FALSE(PlatformPipe_Open(&holder.pipe, c.full_name.c_str(), 0, flags)) << c.full_name;
      EXPECT_EQ(holder.pipe, nullptr);
      EXPECT_EQ(Platform_GetLastError(), c.error) << c.full_name;
    }
  }
  EXPECT_TRUE(ListTree(outside.root()).empty());
  EXPECT_FALSE(PathExists(prefix + "escape"));
  EXPECT_TRUE(ListTree(prefix).empty());
}

TEST_F(PlatformPipeTest, ClientOfAMissingPipeFails) {
  PipeHolder client;
  EXPECT_FALSE(PlatformPipe_Open(&client.pipe, (PipePrefix() + "nobody-serves").c_str(), 0,
                                 PLATFORM_PIPE_OPEN_EXISTING));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_FILE_NOT_FOUND);
}

TEST_F(PlatformPipeTest, ALiveNameIsBusyAndAStaleOneIsReplaced) {
  std::string name = PipePrefix() + "once";
  PipeHolder first;
  ASSERT_TRUE(PlatformPipe_Open(&first.pipe, name.c_str(), 0, 0));
  PipeHolder second;
  EXPECT_FALSE(PlatformPipe_Open(&second.pipe, name.c_str(), 0, 0));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_PIPE_BUSY);
  PlatformPipe_Delete(&first.pipe);

  // A server that died without cleaning up leaves its socket file behind.
  std::string stale = PipePrefix() + "stale";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, stale.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
  close(fd);
  ASSERT_TRUE(PathExists(stale));
  PipeHolder server;
  ASSERT_TRUE(PlatformPipe_Open(&server.pipe, stale.c_str(), 0, 0));
  PipeHolder client;
  EXPECT_TRUE(PlatformPipe_Open(&client.pipe, stale.c_str(), 0, PLATFORM_PIPE_OPEN_EXISTING));

  // A plain file of the name is not a socket and is never removed.
  std::string file = PipePrefix() + "file";
  ASSERT_TRUE(WriteTextFile(file, "keep"));
  PipeHolder over_file;
  EXPECT_FALSE(PlatformPipe_Open(&over_file.pipe, file.c_str(), 0, 0));
  EXPECT_EQ(ReadTextFile(file), "keep");
}

// ---- Peers of another user ------------------------------------------------------------------

// Opens the folders on the way to the pipe folder for others, as a
// misconfigured system might; the pipe's own checks must still hold.
void OpenFoldersToOthers(const TempHome &home, mode_t pipe_folder_mode) {
  // Asking for the folder closes it again: ask first.
  std::string folder = PipePrefix();
  chmod(home.path().c_str(), 0711);
  chmod(home.Join("run").c_str(), 0711);
  chmod(folder.c_str(), pipe_folder_mode);
}

// Connects a raw socket to path and waits until the other side closes it.
// 0: connected and then closed by the server; 1: no connection; 2: the
// connection stayed open.
int ConnectAndWaitForClose(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) return 1;
  send(fd, "intruder", 8, MSG_NOSIGNAL);
  pollfd wait = {fd, POLLIN, 0};
  if (poll(&wait, 1, 30000) != 1) return 2;
  char byte;
  ssize_t got = recv(fd, &byte, 1, 0);
  return got <= 0 ? 0 : 2;
}

TEST_F(PlatformPipeTest, AnotherUserCannotReachThePrivateFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
  std::string name = PipePrefix() + "private";
  PipeHolder server;
  ASSERT_TRUE(PlatformPipe_Open(&server.pipe, name.c_str(), 0, PLATFORM_PIPE_PARENT_READS));
  chmod(home_.path().c_str(), 0711);
  chmod(home_.Join("run").c_str(), 0711);
  EXPECT_EQ(RunUnprivileged([&] { return ConnectAndWaitForClose(name); }), 1);
}

TEST_F(PlatformPipeTest, ServerRefusesAClientOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
  std::string name = PipePrefix() + "guarded";
  PipeHolder server;
  ASSERT_TRUE(PlatformPipe_Open(&server.pipe, name.c_str(), 0, PLATFORM_PIPE_PARENT_READS));
  // Even with every folder and the socket open, the peer's uid decides.
  OpenFoldersToOthers(home_, 0711);
  chmod(name.c_str(), 0666);

  std::atomic<bool> done{false};
  int result = -1;
  std::thread intruder([&] {
    result = RunUnprivileged([&] { return ConnectAndWaitForClose(name); });
    done = true;
  });
  // The server goes on listening while the intruder waits: it reads
  // nothing from it and hands out no connection.
  while (!done) {
    char buffer[64];
    int32_t count = -1;
    EXPECT_TRUE(PlatformPipe_Read(server.pipe, buffer, sizeof(buffer), &count));
    EXPECT_EQ(count, 0);
    pollfd wait = {PlatformPipe_GetHandle(server.pipe), POLLIN, 0};
    poll(&wait, 1, 10);
  }
  intruder.join();
  EXPECT_EQ(result, 0);
  PlatformPipe *connected = nullptr;
  EXPECT_FALSE(PlatformPipe_Accept(server.pipe, &connected));

  // A client of the same user is still served.
  PipeHolder client;
  ASSERT_TRUE(PlatformPipe_Open(&client.pipe, name.c_str(), 0, PLATFORM_PIPE_OPEN_EXISTING));
  int32_t count = 0;
  ASSERT_TRUE(PlatformPipe_Write(client.pipe, "friend", 6, &count));
  EXPECT_EQ(ReadAtLeast(server.pipe, 6), "friend");
}

TEST_F(PlatformPipeTest, ClientRefusesAServerOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
  std::string name = PipePrefix() + "planted";
  OpenFoldersToOthers(home_, 0777);
  int ready[2];
  int stop[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(stop), 0);
  int result = -1;
  // Another user's process plants a listening socket under the pipe's name.
  std::thread planter([&] {
    result = RunUnprivileged([&] {
      // Only the test holds the stop pipe's write end, so that closing it ends this server.
      close(stop[1]);
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address {};
      address.sun_family = AF_UNIX;
      strcpy(address.sun_path, name.c_str());
      if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
          listen(fd, 4) != 0)
        return 1;
      char byte = 'r';
      if (write(ready[1], &byte, 1) != 1) return 2;
      // Serve until told to stop.
      return read(stop[0], &byte, 1) >= 0 ? 0 : 3;
    });
    char byte = 'x';
    if (write(ready[1], &byte, 1) != 1) result = 4;
  });
  char byte = 0;
  bool listening = read(ready[0], &byte, 1) == 1 && byte == 'r';
  if (listening) {
    PipeHolder client;
    EXPECT_FALSE(PlatformPipe_Open(&client.pipe, name.c_str(), 0, PLATFORM_PIPE_OPEN_EXISTING));
    EXPECT_EQ(client.pipe, nullptr);
    EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_ACCESS_DENIED);
    // Nor does a server take the planted name over while it is live.
    PipeHolder server;
    EXPECT_FALSE(PlatformPipe_Open(&server.pipe, name.c_str(), 0, 0));
  }
  close(stop[1]);
  planter.join();
  EXPECT_TRUE(listening) << "the other user's server could not listen";
  EXPECT_EQ(result, 0);
  for (int fd : {ready[0], ready[1], stop[0]}) close(fd);
}

} // namespace

namespace {

// Connects a raw socket to path, says "desktop" and waits for the server to
// answer or close. 0: an answer came; 1: no connection; 2: closed unanswered.
int ConnectAndWaitForAnswer(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) return 1;
  send(fd, "desktop", 7, MSG_NOSIGNAL);
  pollfd wait = {fd, POLLIN, 0};
  if (poll(&wait, 1, 30000) != 1) return 2;
  char byte;
  return recv(fd, &byte, 1, 0) == 1 ? 0 : 2;
}

// The variable pkexec sets for the time of a test.
class ElevatingUser {
public:
  explicit ElevatingUser(uint32_t uid) { setenv("PKEXEC_UID", std::to_string(uid).c_str(), 1); }
  ~ElevatingUser() { unsetenv("PKEXEC_UID"); }
};

} // namespace

// An elevated process serves its desktop user: its socket belongs to that
// user (still closed to everyone else) and that user's client is served.
TEST_F(PlatformPipeTest, ElevatedServerBelongsToAndServesItsDesktopUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to stand for an elevated process";
  std::string name = PipePrefix() + "elevated";
  std::atomic<bool> done{false};
  int result = -1;
  {
    ElevatingUser desktop(UnprivilegedUid());
    PipeHolder server;
    ASSERT_TRUE(PlatformPipe_Open(&server.pipe, name.c_str(), 0, PLATFORM_PIPE_PARENT_READS));
    // The folders on the way let the user pass, as its own folders would.
    OpenFoldersToOthers(home_, 0711);
    struct stat info {};
    ASSERT_EQ(lstat(name.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, UnprivilegedUid());
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::thread user([&] {
      result = RunUnprivileged([&] { return ConnectAndWaitForAnswer(name); });
      done = true;
    });
    std::string got = ReadAtLeast(server.pipe, 7);
    EXPECT_EQ(got, "desktop");
    int32_t count = 0;
    EXPECT_TRUE(PlatformPipe_Write(server.pipe, "!", 1, &count));
    user.join();
    EXPECT_EQ(result, 0);
  }
  // Without the variable the same user is a stranger again.
  PipeHolder plain;
  ASSERT_TRUE(PlatformPipe_Open(&plain.pipe, name.c_str(), 0, PLATFORM_PIPE_PARENT_READS));
  OpenFoldersToOthers(home_, 0711);
  chmod(name.c_str(), 0666);
  std::thread stranger([&] { result = RunUnprivileged([&] { return ConnectAndWaitForAnswer(name); }); });
  // The server reads nothing from it and closes it.
  char buffer[16];
  int32_t count = -1;
  for (int i = 0; i < 50; i++) {
    EXPECT_TRUE(PlatformPipe_Read(plain.pipe, buffer, sizeof(buffer), &count));
    EXPECT_EQ(count, 0);
    usleep(10000);
  }
  stranger.join();
  EXPECT_EQ(result, 2);
  (void)done;
}

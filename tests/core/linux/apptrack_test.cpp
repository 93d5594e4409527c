// Single-instance tracking: taking and giving up a name, handing messages to
// its holder through the socket and the holder's event queue, real second
// processes (this program started again in a role), a holder killed with
// SIGKILL, malformed and foreign peers.
#include "core/linux/apptrack.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/eventqueue.h"
#include "core/linux/mutex.h"
#include "core/linux/platform.h"
#include "core/thread.h"
#include "tests/support/file_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"

extern char **environ;

namespace {

constexpr char kRoleVariable[] = "KVT_APPTRACK_TEST_ROLE";
constexpr char kNameVariable[] = "KVT_APPTRACK_TEST_NAME";
constexpr char kDataVariable[] = "KVT_APPTRACK_TEST_DATA";

// Where a started child reports to the test (its standard output carries the
// test program's own chatter).
constexpr int kReportFd = 3;

// Exit codes of the second start.
constexpr int kHandedOver = 0;
constexpr int kGotTheName = 3;
constexpr int kSendFailed = 4;
// Exit code of a window search that the holder answered with "none".
constexpr int kFoundNone = 5;
// Exit code of a window search that nobody answered.
constexpr int kUnanswered = 6;

// Collects what the holder's handler receives, and on which thread.
class Recorder : public AppTrackHandler {
public:
  void OnData(const AppTrackData &data) override {
    messages.emplace_back(static_cast<const char *>(data.data), data.size);
    threads.push_back(Thread_GetCurrentId());
    if (after) after();
  }
  bool OnFind(const AppTrackData &data) override {
    finds.emplace_back(static_cast<const char *>(data.data), data.size);
    return find_answer;
  }
  std::vector<std::string> finds;
  bool find_answer = false;
  std::vector<std::string> messages;
  std::vector<uint32_t> threads;
  std::function<void()> after;
};

// ---- The roles of a started child ---------------------------------------------------------

// A second start: finds the name taken, hands over its "command line", exits.
int SecondStart(const char *name, const char *data) {
  AppTrack *tracker = AppTrack_Create(name);
  int code = kHandedOver;
  if (AppTrack_Lock(tracker, 0))
    code = kGotTheName;
  else if (!AppTrack_Send(tracker, data, strlen(data)))
    code = kSendFailed;
  delete tracker;
  return code;
}

// A second start that looks for the holder's windows instead.
int Finder(const char *name, const char *data) {
  AppTrack *tracker = AppTrack_Create(name);
  int code = kHandedOver;
  if (AppTrack_Lock(tracker, 0))
    code = kGotTheName;
  else if (!AppTrack_SendFind(tracker, data, strlen(data)))
    code = Platform_GetLastError() == 0 ? kFoundNone : kUnanswered;
  delete tracker;
  return code;
}

// Writes every received message to the report descriptor, one per line.
class LineWriter : public AppTrackHandler {
public:
  void OnData(const AppTrackData &data) override {
    std::string line(static_cast<const char *>(data.data), data.size);
    line += '\n';
    if (write(kReportFd, line.data(), line.size()) < 0) _exit(21);
  }
};

// A first start: takes the name, says "L", then serves its event queue until
// it is killed.
int Holder(const char *name) {
  Thread_Init();
  EventQueue_InitGlobal();
  AppTrack *tracker = AppTrack_Create(name);
  LineWriter writer;
  tracker->handler = &writer;
  if (!AppTrack_Lock(tracker, 0) || tracker->window == nullptr) return 20;
  if (write(kReportFd, "L", 1) != 1) return 21;
  for (;;) {
    EventQueue_WaitForDue(nullptr, -1);
    EventQueue_Flush(nullptr);
  }
}

// Runs before any test: a child started in a role does its part and leaves.
class RoleEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    const char *role = getenv(kRoleVariable);
    if (role == nullptr) return;
    const char *name = getenv(kNameVariable);
    const char *data = getenv(kDataVariable);
    int code = 30;
    if (strcmp(role, "second") == 0) code = SecondStart(name, data != nullptr ? data : "");
    if (strcmp(role, "holder") == 0) code = Holder(name);
    if (strcmp(role, "finder") == 0) code = Finder(name, data != nullptr ? data : "");
    _exit(code);
  }
};

::testing::Environment *const g_role_environment =
    ::testing::AddGlobalTestEnvironment(new RoleEnvironment);

// A started copy of this program in a role; what it reports is read here.
class Peer {
public:
  Peer(const std::string &role, const std::string &name, const std::string &data = "") {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> variables = {std::string(kRoleVariable) + "=" + role,
                                          std::string(kNameVariable) + "=" + name,
                                          std::string(kDataVariable) + "=" + data};
    for (char **entry = environ; *entry != nullptr; entry++) variables.push_back(*entry);
    std::vector<char *> envp;
    for (std::string &variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    char program[] = "/proc/self/exe";
    char *argv[] = {program, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], kReportFd);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, program, &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    output_ = out[0];
  }
  ~Peer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (output_ >= 0) close(output_);
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The next byte reported; 0 at the end.
  char ReadByte() {
    char byte = 0;
    return read(output_, &byte, 1) == 1 ? byte : 0;
  }
  std::string ReadLine() {
    std::string line;
    for (char byte = ReadByte(); byte != 0 && byte != '\n'; byte = ReadByte()) line += byte;
    return line;
  }
  // True once the child has ended; its exit code (or 128 + signal) in code().
  bool Exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return true;
  }
  // Its exit code; -1 when its status could not be read (reaped elsewhere).
  int Wait() {
    int status = 0;
    pid_t got = -1;
    while (pid_ > 0 && (got = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (pid_ > 0 && got != pid_) code_ = -1;
    else if (pid_ > 0) code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return code_;
  }
  int code() const { return code_; }

private:
  pid_t pid_ = -1;
  int output_ = -1;
  int code_ = -1;
};

// Runs the main thread's queue, as the host's loop does, until done() holds.
// The bound only keeps a broken build from hanging the suite.
bool PumpUntil(const std::function<bool()> &done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    EventQueue_WaitForDue(nullptr, 50);
    EventQueue_Flush(nullptr);
  }
  return true;
}

// Runs body on another thread while the main thread serves its queue.
template <typename Body> void WhilePumping(Body body) {
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    body();
    finished = true;
    EventQueue_Post(nullptr, nullptr, nullptr, 0, [](void *, void *) {}, __FILE__, __LINE__);
  });
  bool done = PumpUntil([&] { return finished.load(); });
  worker.join();
  ASSERT_TRUE(done);
}

std::string SocketPath(const std::string &name) {
  char path[sizeof(sockaddr_un::sun_path)];
  std::string mutex_name = "Local\\" + name;
  if (!Mutex_GetCompanionPath(mutex_name.c_str(), APPTRACK_SOCKET_SUFFIX, path, sizeof(path))) return "";
  return path;
}

// A raw client of a holder's socket; -1 when it cannot connect.
int ConnectRaw(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string Header(uint32_t size, const char *magic = APPTRACK_MAGIC) {
  std::string header(magic, 4);
  header.append(reinterpret_cast<const char *>(&size), sizeof(size));
  return header;
}

// Sends bytes, ends the sending side and reads what comes back until the
// holder closes: "" for no answer, else the answer's bytes. A holder that
// refuses may close before the bytes are sent; that too is no answer.
std::string Exchange(int fd, const std::string &bytes) {
  if (!bytes.empty()) send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[16];
  ssize_t count;
  while ((count = read(fd, buffer, sizeof(buffer))) > 0) answer.append(buffer, static_cast<size_t>(count));
  return answer;
}

class AppTrackTest : public ::testing::Test {
protected:
  void SetUp() override {
    Thread_Init();
    EventQueue_InitGlobal();
  }
  void TearDown() override {
    EventQueue_Flush(nullptr);
    EventQueue_UninitGlobal();
    Thread_Uninit();
  }
  TempHome home_;
};

// ---- Real processes -----------------------------------------------------------------------

TEST_F(AppTrackTest, SecondProcessHandsOverItsCommandLineAndExits) {
  AppTrack *first = AppTrack_Create("Viewer-EXCLUSIVE");
  Recorder recorder;
  first->handler = &recorder;
  ASSERT_TRUE(AppTrack_Lock(first, 0));
  ASSERT_NE(first->window, nullptr);

  const std::string command_line = "\"/opt/Viewer/viewer\" --open \"a b.txt\" --title=\xc3\xa9t\xc3\xa9";
  Peer second("second", "Viewer-EXCLUSIVE", command_line);
  ASSERT_TRUE(second.started());
  ASSERT_TRUE(PumpUntil([&] { return second.Exited(); }));
  EXPECT_EQ(second.code(), kHandedOver);
  ASSERT_EQ(recorder.messages.size(), 1u);
  EXPECT_EQ(recorder.messages[0], command_line);
  // Handed to the thread that took the name, through its queue.
  EXPECT_EQ(recorder.threads[0], Thread_GetMainId());

  // The first start still holds the name.
  AppTrack *third = AppTrack_Create("Viewer-EXCLUSIVE");
  EXPECT_FALSE(AppTrack_Lock(third, 0));
  delete third;
  delete first;
}

TEST_F(AppTrackTest, AWindowSearchIsAnsweredByTheHoldersHandler) {
  AppTrack *first = AppTrack_Create("Finder-EXCLUSIVE");
  Recorder recorder;
  first->handler = &recorder;
  ASSERT_TRUE(AppTrack_Lock(first, 0));
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer);
    recorder.find_answer = answer;
    Peer finder("finder", "Finder-EXCLUSIVE", answer ? "\x01\x02yes" : "no");
    ASSERT_TRUE(finder.started());
    ASSERT_TRUE(PumpUntil([&] { return finder.Exited(); }));
    EXPECT_EQ(finder.code(), answer ? kHandedOver : kFoundNone);
    EXPECT_EQ(recorder.finds.back(), answer ? "\x01\x02yes" : "no");
  }
  // A search is not a hand-over.
  EXPECT_TRUE(recorder.messages.empty());
  // A holder whose handler has no search answers "none".
  LineWriter writer;
  first->handler = &writer;
  Peer finder("finder", "Finder-EXCLUSIVE", "x");
  ASSERT_TRUE(PumpUntil([&] { return finder.Exited(); }));
  EXPECT_EQ(finder.code(), kFoundNone);
  delete first;
}

// A holder that is still starting keeps a question until it can answer it;
// one that holds the name without listening leaves it unanswered.
TEST_F(AppTrackTest, AHolderAnswersOnlyOnceItReceives) {
  AppTrack *first = AppTrack_Create("Starting-EXCLUSIVE");
  Recorder recorder;
  recorder.find_answer = true;
  first->handler = &recorder;
  AppTrack_SetReceiving(first, false);
  ASSERT_TRUE(AppTrack_Lock(first, 0));
  Peer finder("finder", "Starting-EXCLUSIVE", "early");
  ASSERT_TRUE(finder.started());
  // The question waits while the holder serves its queue.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < until) {
    EventQueue_WaitForDue(nullptr, 20);
    EventQueue_Flush(nullptr);
  }
  EXPECT_FALSE(finder.Exited());
  EXPECT_TRUE(recorder.finds.empty());
  AppTrack_SetReceiving(first, true);
  ASSERT_TRUE(PumpUntil([&] { return finder.Exited(); }));
  EXPECT_EQ(finder.code(), kHandedOver);
  ASSERT_EQ(recorder.finds.size(), 1u);
  EXPECT_EQ(recorder.finds[0], "early");
  delete first;

  // The name taken, no socket yet: not an answer of "none".
  Mutex *held = Mutex_Create("Local\\Starting-EXCLUSIVE", true, __FILE__, __LINE__);
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(Mutex_Wait(held, 0));
  Peer unanswered("finder", "Starting-EXCLUSIVE", "x");
  ASSERT_TRUE(PumpUntil([&] { return unanswered.Exited(); }));
  EXPECT_EQ(unanswered.code(), kUnanswered);
  Mutex_Release(held, true, __FILE__, __LINE__);
  Mutex_Delete(&held);
}

TEST_F(AppTrackTest, HolderInAnotherProcessReceivesAndItsDeathFreesTheName) {
  Peer holder("holder", "Editor");
  ASSERT_TRUE(holder.started());
  ASSERT_EQ(holder.ReadByte(), 'L');

  AppTrack *tracker = AppTrack_Create("Editor");
  EXPECT_FALSE(AppTrack_Lock(tracker, 0));
  EXPECT_EQ(tracker->mutex, nullptr); // a failed try closes the mutex again
  EXPECT_TRUE(AppTrack_Send(tracker, "first message", 13));
  EXPECT_EQ(holder.ReadLine(), "first message");

  // Killed outright: its lock and its socket file stay behind unused.
  kill(holder.pid(), SIGKILL);
  holder.Wait();
  struct stat info {};
  ASSERT_EQ(lstat(SocketPath("Editor").c_str(), &info), 0);
  EXPECT_FALSE(AppTrack_Send(tracker, "to nobody", 9));

  // Neither blocks a new start, which takes over the name and the socket.
  Recorder recorder;
  tracker->handler = &recorder;
  ASSERT_TRUE(AppTrack_Lock(tracker, 0));
  ASSERT_NE(tracker->window, nullptr);
  Peer second("second", "Editor", "--new-window");
  ASSERT_TRUE(PumpUntil([&] { return second.Exited(); }));
  EXPECT_EQ(second.code(), kHandedOver);
  ASSERT_EQ(recorder.messages.size(), 1u);
  EXPECT_EQ(recorder.messages[0], "--new-window");
  delete tracker;
  // Released, the socket goes with the window.
  EXPECT_NE(lstat(SocketPath("Editor").c_str(), &info), 0);
}

TEST_F(AppTrackTest, SecondProcessTakesAFreeName) {
  Peer second("second", "Free", "x");
  EXPECT_EQ(second.Wait(), kGotTheName);
}

// ---- Peers of another user ----------------------------------------------------------------

TEST_F(AppTrackTest, ClientOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a peer of another user";
  AppTrack *tracker = AppTrack_Create("Guarded");
  Recorder recorder;
  tracker->handler = &recorder;
  ASSERT_TRUE(AppTrack_Lock(tracker, 0));
  std::string path = SocketPath("Guarded");
  ASSERT_FALSE(path.empty());

  // Open the way for the stranger, as a careless setup might: only the
  // check of who connects is left.
  std::string folder = path.substr(0, path.rfind('/'));
  char runtime[1024];
  ASSERT_TRUE(Platform_GetRuntimeDirectory(runtime, sizeof(runtime)));
  ASSERT_EQ(chmod(home_.path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(runtime, 0711), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0711), 0);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);

  LogCapture log(home_.Join("log.txt"));
  int code = RunUnprivileged([&] {
    int fd = ConnectRaw(path);
    if (fd < 0) return 2;
    std::string answer = Exchange(fd, Header(5) + "evil!");
    close(fd);
    return answer.empty() ? 0 : 1;
  });
  EXPECT_EQ(code, 0) << "2: could not connect, 1: was answered";
  EXPECT_EQ(log.Count("Single-instance peer of another user refused"), 1);

  // Nothing was delivered, and the holder still serves its own user.
  EventQueue_Flush(nullptr);
  EXPECT_TRUE(recorder.messages.empty());
  AppTrack *sender = AppTrack_Create("Guarded");
  WhilePumping([&] { EXPECT_TRUE(AppTrack_Send(sender, "mine", 4)); });
  ASSERT_EQ(recorder.messages.size(), 1u);
  EXPECT_EQ(recorder.messages[0], "mine");
  delete sender;
  delete tracker;
}

TEST_F(AppTrackTest, HolderOfAnotherUserIsNotTalkedTo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a peer of another user";
  std::string path = SocketPath("Planted");
  ASSERT_FALSE(path.empty());
  std::string folder = path.substr(0, path.rfind('/'));
  char runtime[1024];
  ASSERT_TRUE(Platform_GetRuntimeDirectory(runtime, sizeof(runtime)));
  ASSERT_EQ(chmod(home_.path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(runtime, 0711), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);

  // A stranger plants a listening socket under the name while the folder is open.
  int ready[2], hold[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(hold), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(hold[1]);
    if (setgroups(0, nullptr) != 0 || setgid(UnprivilegedGid()) != 0 || setuid(UnprivilegedUid()) != 0)
      _exit(1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0)
      _exit(2);
    if (write(ready[1], "R", 1) != 1) _exit(3);
    char byte;
    while (read(hold[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(hold[0]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);

  AppTrack *tracker = AppTrack_Create("Planted");
  EXPECT_FALSE(AppTrack_Send(tracker, "secret command line", 19));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_ACCESS_DENIED);
  delete tracker;
  close(hold[1]);
  close(ready[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ---- Taking and giving up the name ----------------------------------------------------------

TEST_F(AppTrackTest, OneHolderPerName) {
  AppTrack *a = AppTrack_Create("Shared");
  AppTrack *b = AppTrack_Create("Shared");
  AppTrack *other = AppTrack_Create("Other");
  ASSERT_TRUE(AppTrack_Lock(a, 0));
  EXPECT_FALSE(AppTrack_Lock(b, 0));
  EXPECT_FALSE(AppTrack_Lock(b, 300)); // two tries, then the time is up
  EXPECT_EQ(b->window, nullptr);
  EXPECT_TRUE(AppTrack_Lock(other, 0));

  // A second take by the holder keeps the name rather than dropping it.
  EXPECT_TRUE(AppTrack_TryLock(a));
  EXPECT_TRUE(AppTrack_Lock(a, 0));
  EXPECT_FALSE(AppTrack_TryLock(b));

  // Unlock frees the name but keeps the mutex open.
  EXPECT_TRUE(AppTrack_Unlock(a));
  EXPECT_NE(a->mutex, nullptr);
  EXPECT_TRUE(AppTrack_TryLock(b));
  EXPECT_FALSE(AppTrack_TryLock(a));
  EXPECT_EQ(a->mutex, nullptr);

  // Release gives everything up; the tracker can take the name again.
  EXPECT_TRUE(AppTrack_Release(b));
  EXPECT_EQ(b->mutex, nullptr);
  EXPECT_EQ(b->window, nullptr);
  EXPECT_TRUE(AppTrack_Lock(a, 0));
  EXPECT_NE(a->window, nullptr);
  delete a;
  delete b;
  delete other;
}

TEST_F(AppTrackTest, LockWaitsForTheHolderToLetGo) {
  AppTrack *first = AppTrack_Create("Queue");
  AppTrack *second = AppTrack_Create("Queue");
  ASSERT_TRUE(AppTrack_Lock(first, 0));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    AppTrack_Unlock(first);
  });
  EXPECT_TRUE(AppTrack_Lock(second, 60000));
  releaser.join();
  EXPECT_NE(second->window, nullptr);
  delete first;
  delete second;
}

TEST_F(AppTrackTest, ReleasingATrackerThatNeverLockedDoesNothing) {
  AppTrack *tracker = AppTrack_Create("Idle");
  EXPECT_TRUE(AppTrack_Release(tracker));
  EXPECT_TRUE(tracker->Update());
  AppTrackBase *base = tracker;
  delete base; // the deleting destructor through the base
}

TEST_F(AppTrackTest, NamesAreFilesOfTheirOwn) {
  struct Case {
    std::string name;
    bool lock;
    bool window;
  };
  const Case cases[] = {
      {"plain", true, true},
      {"../../escape", true, true},
      {"a/b\\c", true, true},
      {"Local\\x", true, true},
      {"\xc3\xa9t\xc3\xa9", true, true},
      {"", false, false},
      // The lock file fits, the socket path in its plain form does not: the
      // window's socket takes the hashed form, so hand-overs still arrive.
      {std::string(90, 'n'), true, true},
      {std::string(240, 'n'), true, true},
      {std::string(300, 'n'), false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    AppTrack *tracker = AppTrack_Create(c.name.c_str());
    Recorder recorder;
    tracker->handler = &recorder;
    EXPECT_EQ(AppTrack_Lock(tracker, 0), c.lock);
    EXPECT_EQ(tracker->window != nullptr, c.window);
    AppTrack *sender = AppTrack_Create(c.name.c_str());
    bool sent = false;
    WhilePumping([&] { sent = AppTrack_Send(sender, "hi", 2); });
    EXPECT_EQ(sent, c.window);
    EXPECT_EQ(recorder.messages.size(), c.window ? 1u : 0u);
    delete sender;
    delete tracker;
  }
  // Nothing was made outside the lock folder.
  struct stat info {};
  EXPECT_NE(stat(home_.Join("escape.lock").c_str(), &info), 0);
  EXPECT_NE(stat(home_.Join("escape.sock").c_str(), &info), 0);
}

// ---- Messages -----------------------------------------------------------------------------

TEST_F(AppTrackTest, MessagesArriveWhole) {
  AppTrack *holder = AppTrack_Create("Sizes");
  Recorder recorder;
  holder->handler = &recorder;
  ASSERT_TRUE(AppTrack_Lock(holder, 0));
  AppTrack *sender = AppTrack_Create("Sizes");
  std::string big(APPTRACK_MAX_MESSAGE, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 131 + i / 7);
  const std::string messages[] = {"", "x", std::string("nul\0inside", 10), big};
  for (const std::string &message : messages) {
    recorder.messages.clear();
    bool sent = false;
    WhilePumping([&] { sent = AppTrack_Send(sender, message.data(), message.size()); });
    EXPECT_TRUE(sent) << message.size();
    ASSERT_EQ(recorder.messages.size(), 1u);
    EXPECT_TRUE(recorder.messages[0] == message) << message.size();
  }
  // One byte too many is refused before anything is sent.
  recorder.messages.clear();
  std::string too_big(APPTRACK_MAX_MESSAGE + 1, 'x');
  EXPECT_FALSE(AppTrack_Send(sender, too_big.data(), too_big.size()));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_INVALID_PARAMETER);
  EventQueue_Flush(nullptr);
  EXPECT_TRUE(recorder.messages.empty());
  delete sender;
  delete holder;
}

TEST_F(AppTrackTest, SendsOnTheOwnerThreadRunAtOnce) {
  AppTrack *holder = AppTrack_Create("Self");
  Recorder recorder;
  holder->handler = &recorder;
  ASSERT_TRUE(AppTrack_Lock(holder, 0));
  // No queue is served here: a message to one's own window must not wait for it.
  AppTrack *sender = AppTrack_Create("Self");
  EXPECT_TRUE(AppTrack_Send(sender, "direct", 6));
  EXPECT_TRUE(holder->Send("again", 5));
  ASSERT_EQ(recorder.messages.size(), 2u);
  EXPECT_EQ(recorder.messages[1], "again");
  delete sender;
  delete holder;
}

TEST_F(AppTrackTest, MessageBeforeAHandlerIsAnsweredAndDropped) {
  AppTrack *holder = AppTrack_Create("NoHandler");
  ASSERT_TRUE(AppTrack_Lock(holder, 0));
  AppTrack *sender = AppTrack_Create("NoHandler");
  bool sent = false;
  WhilePumping([&] { sent = AppTrack_Send(sender, "early", 5); });
  EXPECT_TRUE(sent);
  // Set afterwards, the handler sees only what comes later.
  Recorder recorder;
  holder->handler = &recorder;
  WhilePumping([&] { sent = AppTrack_Send(sender, "late", 4); });
  EXPECT_TRUE(sent);
  ASSERT_EQ(recorder.messages.size(), 1u);
  EXPECT_EQ(recorder.messages[0], "late");
  delete sender;
  delete holder;
}

TEST_F(AppTrackTest, ReleasedHolderHasNoWindow) {
  AppTrack *holder = AppTrack_Create("Gone");
  ASSERT_TRUE(AppTrack_Lock(holder, 0));
  AppTrack *sender = AppTrack_Create("Gone");
  EXPECT_TRUE(AppTrack_Release(holder));
  EXPECT_FALSE(AppTrack_Send(sender, "anyone?", 7));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_FILE_NOT_FOUND);
  // No data behind a size, and no name, are refused.
  EXPECT_FALSE(AppTrack_Send(sender, nullptr, 1));
  AppTrack *unnamed = AppTrack_Create("");
  EXPECT_FALSE(unnamed->Send("x", 1));
  delete unnamed;
  delete sender;
  delete holder;
}

TEST_F(AppTrackTest, HandlerMayReleaseItsOwnTracker) {
  AppTrack *holder = AppTrack_Create("SelfDestruct");
  Recorder recorder;
  holder->handler = &recorder;
  recorder.after = [&] {
    delete holder;
    holder = nullptr;
  };
  ASSERT_TRUE(AppTrack_Lock(holder, 0));
  AppTrack *sender = AppTrack_Create("SelfDestruct");
  bool sent = false;
  WhilePumping([&] { sent = AppTrack_Send(sender, "quit", 4); });
  EXPECT_TRUE(sent);
  EXPECT_EQ(holder, nullptr);
  EXPECT_EQ(recorder.messages.size(), 1u);
  // The name is free again.
  EXPECT_TRUE(AppTrack_Lock(sender, 0));
  delete sender;
}

TEST_F(AppTrackTest, MalformedClientsGetNoAnswer) {
  AppTrack *holder = AppTrack_Create("Strict");
  Recorder recorder;
  holder->handler = &recorder;
  ASSERT_TRUE(AppTrack_Lock(holder, 0));
  std::string path = SocketPath("Strict");
  const std::pair<const char *, std::string> cases[] = {
      {"nothing", ""},
      {"short header", "KVT"},
      {"wrong magic", Header(2, "XXXX") + "hi"},
      {"too big", Header(APPTRACK_MAX_MESSAGE + 1) + "x"},
      {"data cut short", Header(10) + "abc"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    int fd = ConnectRaw(path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Exchange(fd, c.second), "");
    close(fd);
  }
  EventQueue_Flush(nullptr);
  EXPECT_TRUE(recorder.messages.empty());

  // A well-formed raw client is answered 1.
  std::string answer;
  WhilePumping([&] {
    int fd = ConnectRaw(path);
    answer = Exchange(fd, Header(2) + "ok");
    close(fd);
  });
  EXPECT_EQ(answer, std::string(1, '\1'));
  ASSERT_EQ(recorder.messages.size(), 1u);
  EXPECT_EQ(recorder.messages[0], "ok");
  delete holder;
}

TEST_F(AppTrackTest, WindowProcedure) {
  AppTrack *holder = AppTrack_Create("Proc");
  Recorder recorder;
  holder->handler = &recorder;
  ASSERT_TRUE(AppTrack_Lock(holder, 0));
  AppTrackWindow *window = holder->window;
  EXPECT_EQ(AppTrack_WindowProc(window, 0x0400, "x", 1), 0);
  EXPECT_EQ(AppTrack_WindowProc(window, APPTRACK_MESSAGE_COPYDATA, "x", 1), 1);
  EXPECT_EQ(recorder.messages.size(), 1u);
  // Destroyed, the window forgets its tracker and drops what comes.
  EXPECT_EQ(AppTrack_WindowProc(window, APPTRACK_MESSAGE_DESTROY, nullptr, 0), 0);
  EXPECT_EQ(AppTrack_WindowProc(window, APPTRACK_MESSAGE_COPYDATA, "y", 1), 1);
  EXPECT_EQ(recorder.messages.size(), 1u);
  delete holder;
}

} // namespace

#include "core/linux/platform.h"
#include "core/linux/platform-launch.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "tests/support/module_path.h"

extern char **environ;

namespace {

class ProcessTest : public ::testing::Test {
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A child that waits until its pipe is closed or written, then exits with the
// code it reads (0 when the pipe was closed).
class WaitingChild {
public:
  WaitingChild() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[1]);
      unsigned char code = 0;
      ssize_t got = read(fds[0], &code, 1);
      _exit(got == 1 ? code : 0);
    }
    close(fds[0]);
    pipe_ = fds[1];
  }
  ~WaitingChild() {
    Release(0);
    if (pid_ > 0) waitpid(pid_, nullptr, 0); // harmless when already reaped
  }
  pid_t pid() const { return pid_; }
  void Release(unsigned char code) {
    if (pipe_ < 0) return;
    if (code != 0) (void)!write(pipe_, &code, 1);
    close(pipe_);
    pipe_ = -1;
  }

private:
  pid_t pid_ = -1;
  int pipe_ = -1;
};

// True when the pid is still an unreaped child of ours.
bool IsUnreapedChild(pid_t pid) {
  siginfo_t info;
  memset(&info, 0, sizeof(info));
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// How the test's own child ended (its exit code, or 128 plus the signal)
// when the test reaps it; -1 when someone else already did.
int ReapedByUs(pid_t pid) {
  int status = 0;
  pid_t got;
  while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (got != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A child the platform did not start is only watched: every handle reads its
// exit code, and its status stays for its parent to reap.
TEST_F(ProcessTest, ChildOfOthersIsReadButLeftToItsParent) {
  WaitingChild child;
  ASSERT_GT(child.pid(), 0);
  PlatformHandle handle = nullptr;
  PlatformHandle second = nullptr;
  ASSERT_TRUE(Platform_OpenProcess(static_cast<uint32_t>(child.pid()), &handle));
  ASSERT_TRUE(Platform_OpenProcess(static_cast<uint32_t>(child.pid()), &second));
  EXPECT_EQ(Platform_GetProcessIdOfHandle(handle), static_cast<uint32_t>(child.pid()));

  EXPECT_TRUE(Platform_IsProcessRunning(handle));
  uint32_t code = 99;
  EXPECT_FALSE(Platform_GetProcessExitCode(handle, &code));
  EXPECT_EQ(code, 0u);

  child.Release(7);
  EXPECT_TRUE(Platform_WaitThread(handle));
  EXPECT_FALSE(Platform_IsProcessRunning(handle));
  EXPECT_TRUE(Platform_GetProcessExitCode(handle, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_TRUE(Platform_GetProcessExitCode(handle, &code)); // read again
  EXPECT_EQ(code, 7u);
  EXPECT_TRUE(Platform_CloseProcess(&handle));
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(Platform_GetProcessExitCode(second, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_TRUE(Platform_CloseProcess(&second));
  // Later process calls sweep their own orphans only.
  PlatformHandle self;
  ASSERT_TRUE(Platform_OpenProcess(static_cast<uint32_t>(getpid()), &self));
  Platform_CloseProcess(&self);
  EXPECT_EQ(ReapedByUs(child.pid()), 7);
}

// Ending another's child, by handle or by id, leaves its status to its
// parent, also when the handle closes while the child is still going down.
TEST_F(ProcessTest, TerminatedChildOfOthersIsLeftToItsParent) {
  const bool kWaitBeforeClose[] = {true, false};
  for (bool wait : kWaitBeforeClose) {
    SCOPED_TRACE(wait ? "closed after the end" : "closed at once");
    WaitingChild child;
    ASSERT_GT(child.pid(), 0);
    PlatformHandle handle;
    ASSERT_TRUE(Platform_OpenProcess(static_cast<uint32_t>(child.pid()), &handle));
    EXPECT_TRUE(Platform_TerminateProcess(handle, 1));
    if (wait) {
      EXPECT_TRUE(Platform_WaitThread(handle));
      EXPECT_FALSE(Platform_IsProcessRunning(handle));
    }
    Platform_CloseProcess(&handle);
    PlatformHandle self;
    ASSERT_TRUE(Platform_OpenProcess(static_cast<uint32_t>(getpid()), &self));
    Platform_CloseProcess(&self);
    EXPECT_EQ(ReapedByUs(child.pid()), 128 + SIGKILL);
  }
  WaitingChild child;
  EXPECT_TRUE(Platform_TerminateProcessById(static_cast<uint32_t>(child.pid()), 3));
  EXPECT_EQ(ReapedByUs(child.pid()), 128 + SIGKILL);
}

TEST_F(ProcessTest, TerminateEndsTheProcess) {
  WaitingChild child;
  ASSERT_GT(child.pid(), 0);
  PlatformHandle handle;
  ASSERT_TRUE(Platform_OpenProcess(static_cast<uint32_t>(child.pid()), &handle));
  EXPECT_TRUE(Platform_TerminateProcessById(static_cast<uint32_t>(child.pid()), 3));
  EXPECT_TRUE(Platform_WaitThread(handle));
  uint32_t code = 0;
  EXPECT_TRUE(Platform_GetProcessExitCode(handle, &code));
  EXPECT_EQ(code, 128u + SIGKILL); // the code cannot be imposed on Linux
  Platform_CloseProcess(&handle);
}

// A program the platform started, with its standard input on a pipe: it
// exits with the code written there.
struct SpawnedChild {
  SpawnedChild() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    PlatformLaunchOptions options;
    options.stdio[0] = fds[0];
    bool started = Platform_ExecuteNormal("/bin/sh", "-c \"read code; exit ${code:-0}\"", "", 0,
                                          &options, &handle);
    close(fds[0]);
    if (!started) {
      close(fds[1]);
      return;
    }
    pipe_ = fds[1];
    pid = static_cast<pid_t>(Platform_GetProcessIdOfHandle(handle));
  }
  ~SpawnedChild() {
    Release("");
    Platform_CloseProcess(&handle);
  }
  void Release(const std::string &code) {
    if (pipe_ < 0) return;
    if (!code.empty()) (void)!write(pipe_, (code + "\n").data(), code.size() + 1);
    close(pipe_);
    pipe_ = -1;
  }
  PlatformHandle handle = nullptr;
  pid_t pid = -1;

private:
  int pipe_ = -1;
};

// Exit codes of programs started either way; only the platform's own start
// is the platform's to reap.
TEST_F(ProcessTest, SpawnedPrograms) {
  struct Case {
    const char *program;
    bool by_platform;
    uint32_t code;
  };
  const Case cases[] = {{"/bin/true", true, 0},
                        {"/bin/false", true, 1},
                        {"/bin/true", false, 0},
                        {"/bin/false", false, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.program) + (c.by_platform ? " by the platform" : " by the test"));
    PlatformHandle handle = nullptr;
    pid_t pid = -1;
    if (c.by_platform) {
      ASSERT_TRUE(Platform_ExecuteNormal(c.program, "", "", 0, nullptr, &handle));
      pid = static_cast<pid_t>(Platform_GetProcessIdOfHandle(handle));
    } else {
      char *argv[] = {const_cast<char *>(c.program), nullptr};
      ASSERT_EQ(posix_spawn(&pid, c.program, nullptr, nullptr, argv, environ), 0);
      ASSERT_TRUE(Platform_OpenProcess(static_cast<uint32_t>(pid), &handle));
    }
    EXPECT_TRUE(Platform_WaitThread(handle));
    uint32_t code = 99;
    EXPECT_TRUE(Platform_GetProcessExitCode(handle, &code));
    EXPECT_EQ(code, c.code);
    Platform_CloseProcess(&handle);
    EXPECT_EQ(IsUnreapedChild(pid), !c.by_platform);
    if (!c.by_platform) {
      EXPECT_EQ(ReapedByUs(pid), static_cast<int>(c.code));
    }
  }
}

// A child the platform started is reaped when the last handle on it closes,
// also one opened later by id.
TEST_F(ProcessTest, SpawnedChildIsReapedWhenItsLastHandleCloses) {
  SpawnedChild child;
  ASSERT_GT(child.pid, 0);
  PlatformHandle second = nullptr;
  ASSERT_TRUE(Platform_OpenProcess(static_cast<uint32_t>(child.pid), &second));
  child.Release("7");
  EXPECT_TRUE(Platform_WaitThread(child.handle));
  uint32_t code = 99;
  EXPECT_TRUE(Platform_GetProcessExitCode(child.handle, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_TRUE(Platform_CloseProcess(&child.handle));
  EXPECT_TRUE(IsUnreapedChild(child.pid));
  EXPECT_TRUE(Platform_GetProcessExitCode(second, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_TRUE(Platform_CloseProcess(&second));
  EXPECT_FALSE(IsUnreapedChild(child.pid));
}

TEST_F(ProcessTest, SpawnedChildWhoseHandleClosedWhileRunningIsReapedLater) {
  SpawnedChild child;
  ASSERT_GT(child.pid, 0);
  Platform_CloseProcess(&child.handle);
  EXPECT_TRUE(IsUnreapedChild(child.pid));
  child.Release("");
  // Wait for the child's end without reaping it ourselves.
  while (true) {
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT), 0);
    if (info.si_pid != 0) break;
  }
  // Any later process call sweeps the finished orphan.
  PlatformHandle self;
  ASSERT_TRUE(Platform_OpenProcess(static_cast<uint32_t>(getpid()), &self));
  Platform_CloseProcess(&self);
  EXPECT_FALSE(IsUnreapedChild(child.pid));
}

TEST_F(ProcessTest, ProcessThatIsNotOurChild) {
  // A grandchild: its parent exits at once, so it is not ours to reap.
  int report[2], hold[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(hold), 0);
  pid_t middle = fork();
  if (middle == 0) {
    pid_t grandchild = fork();
    if (grandchild == 0) {
      close(hold[1]);
      char byte;
      (void)!read(hold[0], &byte, 1);
      _exit(5);
    }
    (void)!write(report[1], &grandchild, sizeof(grandchild));
    _exit(0);
  }
  close(hold[0]);
  close(report[1]);
  pid_t grandchild = 0;
  ASSERT_EQ(read(report[0], &grandchild, sizeof(grandchild)),
            static_cast<ssize_t>(sizeof(grandchild)));
  close(report[0]);
  waitpid(middle, nullptr, 0);

  PlatformHandle handle;
  ASSERT_TRUE(Platform_OpenProcess(static_cast<uint32_t>(grandchild), &handle));
  EXPECT_TRUE(Platform_IsProcessRunning(handle));
  uint32_t code = 99;
  EXPECT_FALSE(Platform_GetProcessExitCode(handle, &code));
  close(hold[1]);
  EXPECT_TRUE(Platform_WaitThread(handle));
  EXPECT_FALSE(Platform_IsProcessRunning(handle));
  // Linux gives the status only to the parent.
  EXPECT_FALSE(Platform_GetProcessExitCode(handle, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(Platform_GetLastError(), 50u);
  Platform_CloseProcess(&handle);
}

TEST_F(ProcessTest, OpenFailures) {
  PlatformHandle handle = reinterpret_cast<PlatformHandle>(1);
  EXPECT_FALSE(Platform_OpenProcess(0, &handle));
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(Platform_GetLastError(), 87u);
  EXPECT_FALSE(Platform_OpenProcess(static_cast<uint32_t>(INT_MAX) + 1u, &handle));
  EXPECT_EQ(Platform_GetLastError(), 87u);
  // A pid beyond the kernel's limit cannot exist.
  EXPECT_FALSE(Platform_OpenProcess(0x3FFFFFFF, &handle));
  EXPECT_EQ(Platform_GetLastError(), 87u);
  EXPECT_FALSE(Platform_TerminateProcessById(0x3FFFFFFF, 1));
  EXPECT_FALSE(Platform_TerminateProcess(nullptr, 1));
  EXPECT_EQ(Platform_GetLastError(), 6u);
  uint32_t code;
  EXPECT_FALSE(Platform_GetProcessExitCode(nullptr, &code));
  EXPECT_EQ(Platform_GetProcessIdOfHandle(nullptr), 0u);
  EXPECT_TRUE(Platform_IsProcessRunning(nullptr)); // a failing wait reads as running
  EXPECT_DEATH(Platform_OpenProcess(1, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Platform_CloseProcess(nullptr), "Pointer is NULL");
}

// ---- Modules ------------------------------------------------------------------------

std::string ExecutablePath() {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return std::string();
  path[length] = '\0';
  return path;
}

TEST_F(ProcessTest, ExecutableModule) {
  std::string exe = ExecutablePath();
  ASSERT_FALSE(exe.empty());
  char out[4096];
  EXPECT_TRUE(Platform_GetModuleFileName(nullptr, out, sizeof(out)));
  EXPECT_EQ(std::string(out), exe);
  PlatformModule self = Platform_GetModuleHandle(nullptr);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(Platform_GetModuleHandle(""), self);
  EXPECT_TRUE(Platform_GetModuleFileName(self, out, sizeof(out)));
  EXPECT_EQ(std::string(out), exe);
  EXPECT_TRUE(Platform_GetModuleDirectory(nullptr, out, sizeof(out)));
  EXPECT_EQ(std::string(out), exe.substr(0, exe.rfind('/') + 1));
  EXPECT_TRUE(Platform_GetModuleFileName(Platform_GetThisModule(), out, sizeof(out)));
  EXPECT_EQ(std::string(out), SystemModulePath(exe));
  // A path that does not fit is not cut.
  EXPECT_FALSE(Platform_GetModuleFileName(nullptr, out, static_cast<int32_t>(exe.size())));
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(Platform_GetModuleDirectory(nullptr, out, 2));
  EXPECT_STREQ(out, "");
}

TEST_F(ProcessTest, LoadedLibrary) {
  PlatformModule libc = Platform_GetModuleHandle("libc.so.6");
  ASSERT_NE(libc, nullptr);
  char out[4096];
  ASSERT_TRUE(Platform_GetModuleFileName(libc, out, sizeof(out)));
  std::string path = out;
  EXPECT_EQ(path[0], '/');
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "libc.so.6");
  ASSERT_TRUE(Platform_GetModuleDirectory(libc, out, sizeof(out)));
  EXPECT_EQ(std::string(out), path.substr(0, path.rfind('/') + 1));

  typedef pid_t (*GetPid)();
  GetPid entry = reinterpret_cast<GetPid>(Platform_GetProcAddress(libc, "getpid"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry(), getpid());
  EXPECT_EQ(Platform_GetProcAddress(libc, "no_such_symbol_in_libc"), nullptr);
  EXPECT_EQ(Platform_GetLastError(), 127u);
  EXPECT_EQ(Platform_GetProcAddress(nullptr, "getpid"), nullptr);

  // Only modules already loaded are found, and asking loads nothing.
  EXPECT_EQ(Platform_GetModuleHandle("libkvt-not-there.so"), nullptr);
  EXPECT_EQ(Platform_GetLastError(), 126u);
  EXPECT_EQ(Platform_GetModuleHandle("libz.so.1") != nullptr,
            dlopen("libz.so.1", RTLD_LAZY | RTLD_NOLOAD) != nullptr);

  // A library loaded and released through the platform.
  void *loaded = dlopen("libm.so.6", RTLD_LAZY);
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(Platform_FreeLibrary(loaded));
  EXPECT_TRUE(Platform_FreeLibrary(nullptr));
  EXPECT_FALSE(Platform_SetDefaultDllDirectories(0x1000));
}

} // namespace

/*
 * Exercises the named mutex API through its public calls: exclusion between handles, threads and
 * processes, how names map to lock files, companion paths, file modes and error codes. The fixture
 * gives a test its own temporary home, and the lock files are looked for under run/mutex inside
 * it. Tests that need a second process fork a ChildProcess, whose body makes its own handle and
 * reports each step as one byte. The parent blocks on that byte before it checks the mutex, so the
 * order of events comes from the pipes and not from sleeps.
 */
#include "core/linux/mutex.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "core/core.h"
#include "core/linux/platform.h"
#include "core/log.h"
#include "tests/support/temp_home.h"

namespace {

// Expands to two arguments, the file and line that end the parameter lists of create and release.
// It has to be a macro so that __LINE__ is the line of the call.
#define HERE __FILE__, __LINE__

// A child process that runs a script against its own mutex handle and talks
// to the test through two pipes, one byte per message.
class ChildProcess {
public:
  // The body runs in the forked child with its reading end first and its writing end second. If a
  // pipe or the fork fails, pid_ stays or becomes -1 and started() is false, so tests assert
  // started() before they talk to the child.
  explicit ChildProcess(const std::function<void(int in, int out)> &body) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      body(down[0], up[1]);
      // _exit skips destructors and exit handlers, so the child's copies of the fixture and of the
      // test framework never clean up or report a second time.
      _exit(0);
    }
    close(down[0]);
    // While the parent kept its own copy of this writing end, read() would never see end of file,
    // and Receive() would hang after the child's death instead of returning 0.
    close(up[1]);
    to_child_ = down[1];
    from_child_ = up[0];
  }
  ~ChildProcess() {
    // A test that ends early can leave the child blocked on its pipe or on the mutex, so it is
    // killed before the wait. The guard matters: kill() with -1 would signal every process the
    // user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Reap();
    }
    if (to_child_ >= 0) close(to_child_);
    if (from_child_ >= 0) close(from_child_);
  }
  bool started() const { return pid_ > 0; }
  // A failed ASSERT here returns from Send() only; the calling test runs on, marked as failed.
  void Send(char message) { ASSERT_EQ(write(to_child_, &message, 1), 1); }
  // The child's next message; 0 when it is gone.
  char Receive() {
    char message = 0;
    if (read(from_child_, &message, 1) != 1) return 0;
    return message;
  }
  void Kill() {
    kill(pid_, SIGKILL);
    Reap();
  }
  // Returns the raw wait status, where 0 means a normal exit with code 0. A second call finds pid_
  // at -1 and returns 0 without waiting.
  int Reap() {
    int status = 0;
    if (pid_ > 0) {
      pid_t got;
      // A signal can interrupt waitpid() before the child has ended; only that error is retried.
      while ((got = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
      }
      if (got != pid_) status = -1; // its status is lost: no clean exit
      // Once reaped, the process id may be given to another process, so it is forgotten here and
      // the destructor cannot kill a stranger.
      pid_ = -1;
    }
    return status;
  }

private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

char ReadByte(int fd) {
  char message = 0;
  return read(fd, &message, 1) == 1 ? message : 0;
}

// A failed write is not reported in the child; the parent notices a missing byte as 0 from
// Receive().
void WriteByte(int fd, char message) {
  ssize_t written = write(fd, &message, 1);
  (void)written;
}

class MutexTest : public ::testing::Test {
protected:
  std::string LockFolder() const { return home_.Join("run/mutex"); }

  // A folder that cannot be opened gives the same empty set as an empty one. The set also makes
  // comparisons independent of the order readdir() returns.
  std::set<std::string> Entries(const std::string &folder) const {
    std::set<std::string> names;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (struct dirent *entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(dir);
    return names;
  }

  TempHome home_;
};

TEST_F(MutexTest, TwoHandlesInOneProcessConflict) {
  Mutex *first = Mutex_Create("Shared", false, HERE);
  Mutex *second = Mutex_Create("Shared", false, HERE);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(Mutex_IsValid(first));
  EXPECT_TRUE(Mutex_Wait(first, 0));
  EXPECT_FALSE(Mutex_Wait(second, 0));
  // A wait with a limit must also run out and fail, not just the immediate try above.
  EXPECT_FALSE(Mutex_Wait(second, 30));
  EXPECT_TRUE(Mutex_Release(first, false, HERE));
  EXPECT_TRUE(Mutex_Wait(second, 0));
  EXPECT_FALSE(Mutex_Wait(first, 0));
  EXPECT_TRUE(Mutex_Release(second, false, HERE));
  EXPECT_TRUE(Mutex_Delete(&first));
  EXPECT_TRUE(Mutex_Delete(&second));
  EXPECT_EQ(first, nullptr);
}

TEST_F(MutexTest, OneHandleCountsOnlyOnce) {
  Mutex *mutex = Mutex_Create("Once", false, HERE);
  ASSERT_NE(mutex, nullptr);
  EXPECT_TRUE(Mutex_Wait(mutex, 0));
  // Taken through this handle: a second wait on it must not pass too.
  EXPECT_FALSE(Mutex_Wait(mutex, 0));
  EXPECT_FALSE(Mutex_Wait(mutex, 20));
  EXPECT_TRUE(Mutex_Release(mutex, false, HERE));
  EXPECT_TRUE(Mutex_Wait(mutex, 0));
  Mutex_Delete(&mutex);
}

TEST_F(MutexTest, AnotherThreadMayRelease) {
  Mutex *mutex = Mutex_Create("Handover", false, HERE);
  ASSERT_TRUE(Mutex_Wait(mutex, -1));
  bool released = false;
  // The join orders the write to released before the read, so a plain bool is enough here.
  std::thread other([&] { released = Mutex_Release(mutex, false, HERE); });
  other.join();
  EXPECT_TRUE(released);
  EXPECT_TRUE(Mutex_Wait(mutex, 0));
  Mutex_Release(mutex, true, HERE);
  Mutex_Delete(&mutex);
}

TEST_F(MutexTest, UnlimitedWaitOnTheSameHandleEndsAtRelease) {
  Mutex *mutex = Mutex_Create("Queue", false, HERE);
  ASSERT_TRUE(Mutex_Wait(mutex, 0));
  // Atomic because the test reads it while the waiter may still be running.
  std::atomic<bool> taken{false};
  std::thread waiter([&] { taken = Mutex_Wait(mutex, -1); });
  // Gives the waiter time to block. If it has not even started by then, taken is still false, so a
  // slow machine cannot fail the next check.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(taken.load());
  EXPECT_TRUE(Mutex_Release(mutex, false, HERE));
  waiter.join();
  EXPECT_TRUE(taken.load());
  EXPECT_TRUE(Mutex_Release(mutex, false, HERE));
  Mutex_Delete(&mutex);
}

TEST_F(MutexTest, ReleaseWithoutWaitFails) {
  Mutex *mutex = Mutex_Create("NotTaken", false, HERE);
  ASSERT_NE(mutex, nullptr);
  // Cleared first, so that the code read below must come from this release and not from an earlier
  // call.
  Platform_SetLastError(0);
  EXPECT_FALSE(Mutex_Release(mutex, false, HERE));
  EXPECT_EQ(Platform_GetLastError(), 298u); // too many posts, as a full semaphore says
  EXPECT_FALSE(Mutex_Release(mutex, true, HERE));
  ASSERT_TRUE(Mutex_Wait(mutex, 0));
  EXPECT_TRUE(Mutex_Release(mutex, false, HERE));
  EXPECT_FALSE(Mutex_Release(mutex, true, HERE));
  Mutex_Delete(&mutex);
}

// The failure lines go to the log at the caller's location, quiet or not.
TEST_F(MutexTest, FailuresAreLogged) {
  std::string path = home_.Join("logs/mutex.log");
  Debug_SetFlags(DEBUG_FLAG_FILE);
  Log_Open(Log_Get(), "", path.c_str(), LOG_DEBUG);
  Mutex *mutex = Mutex_Create("Logged", false, "caller/one", 11);
  ASSERT_NE(mutex, nullptr);
  EXPECT_FALSE(Mutex_Release(mutex, true, "caller/quiet", 22));
  EXPECT_FALSE(Mutex_Release(mutex, false, "caller/loud", 33));
  EXPECT_EQ(Mutex_Create("", false, "caller/empty", 44), nullptr);
  Mutex_Delete(&mutex);
  // The name is asked for while the log is still open on this file; the second Log_Open below
  // passes a null path.
  std::string text = ReadTextFile(Log_GetFileName(Log_Get()));
  Debug_SetFlags(0);
  Log_Open(Log_Get(), "", nullptr, LOG_DEBUG);
  EXPECT_NE(text.find("Failed to release mutex (298)"), std::string::npos) << text;
  EXPECT_NE(text.find("Failed to create mutex (123)"), std::string::npos) << text;
  // Only the loud release logged.
  size_t first = text.find("Failed to release mutex");
  // Searching from one past the first hit finds only a second one. With no hit at all, first + 1
  // wraps to 0 and this check would pass, but the check for "(298)" above fails then.
  EXPECT_EQ(text.find("Failed to release mutex", first + 1), std::string::npos) << text;
}

TEST_F(MutexTest, DeleteFreesAHeldMutex) {
  Mutex *holder = Mutex_Create("Dropped", false, HERE);
  Mutex *other = Mutex_Create("Dropped", false, HERE);
  ASSERT_TRUE(Mutex_Wait(holder, 0));
  EXPECT_FALSE(Mutex_Wait(other, 0));
  EXPECT_TRUE(Mutex_Delete(&holder));
  EXPECT_TRUE(Mutex_Wait(other, 0));
  Mutex_Delete(&other);
}

TEST_F(MutexTest, InvalidHandlesAreRefused) {
  EXPECT_FALSE(Mutex_IsValid(nullptr));
  EXPECT_FALSE(Mutex_Wait(nullptr, 0));
  EXPECT_FALSE(Mutex_Release(nullptr, true, HERE));
  EXPECT_FALSE(Mutex_Delete(nullptr));
  Mutex *none = nullptr;
  EXPECT_FALSE(Mutex_Delete(&none));
  // A readable 256-byte block with a wrong first word and zeros after it, so the refusal has to
  // come from looking at the contents, not from a null test.
  alignas(16) uint32_t words[64] = {0x12345678};
  auto *fake = reinterpret_cast<Mutex *>(words);
  EXPECT_FALSE(Mutex_IsValid(fake));
  EXPECT_FALSE(Mutex_Wait(fake, 0));
  EXPECT_FALSE(Mutex_Release(fake, true, HERE));
  EXPECT_FALSE(Mutex_Delete(&fake));
}

TEST_F(MutexTest, NamesMapToDistinctFilesInsideTheFolder) {
  // Each pair must be two different mutexes: both can be held at once.
  const char *kPairs[][2] = {
      {"a/b", "a%2Fb"},
      {"../escape", "..%2Fescape"},
      {"Global\\Name", "Name"},
      {"upper", "UPPER"},
      {"..", "."},
  };
  // "a/b" is stored as "a%2Fb", so a literal "a%2Fb" must be stored differently or the second wait
  // would fail. The other pairs cover parent-folder names, the Global prefix, which unlike Local
  // is not dropped, and letter case.
  for (const auto &pair : kPairs) {
    SCOPED_TRACE(pair[0]);
    Mutex *first = Mutex_Create(pair[0], false, HERE);
    Mutex *second = Mutex_Create(pair[1], false, HERE);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(Mutex_Wait(first, 0));
    EXPECT_TRUE(Mutex_Wait(second, 0));
    Mutex_Delete(&first);
    Mutex_Delete(&second);
  }
  // Nothing escaped: the runtime folder holds only the lock folder, and that
  // one only lock files.
  EXPECT_EQ(Entries(home_.Join("run")), std::set<std::string>{"mutex"});
  EXPECT_EQ(Entries(home_.path()), std::set<std::string>{"run"});
  for (const std::string &name : Entries(LockFolder())) {
    EXPECT_EQ(name.find('/'), std::string::npos);
    // The size test comes first because size() - 5 would wrap around for a shorter name; it also
    // demands at least one character before ".lock".
    EXPECT_TRUE(name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0) << name;
    EXPECT_NE(name, "..");
  }
}

TEST_F(MutexTest, LocalPrefixNamesTheSameMutex) {
  Mutex *local = Mutex_Create("Local\\Instance", false, HERE);
  Mutex *bare = Mutex_Create("Instance", false, HERE);
  ASSERT_TRUE(Mutex_Wait(local, 0));
  EXPECT_FALSE(Mutex_Wait(bare, 0));
  Mutex_Delete(&local);
  Mutex_Delete(&bare);
}

TEST_F(MutexTest, NamesThatCannotBeFilesFail) {
  struct {
    std::string name;
    uint32_t error;
  } kCases[] = {
      {"", 123},
      {"Local\\", 123},
      {std::string(251, 'n'), 206},  // with ".lock" one byte over a file name
      {std::string(84, '/'), 206},   // each "/" takes three bytes
      {std::string(4000, 'x'), 206},
  };
  // A Linux file name holds at most 255 bytes. 251 + 5 for ".lock" is 256, and 84 slashes take 84
  // * 3 + 5 = 257, so both fail; below, 250 + 5 = 255 and 83 * 3 + 5 = 254 fit. "Local\" fails
  // like "" because nothing is left after the prefix.
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name.size());
    Platform_SetLastError(0);
    EXPECT_EQ(Mutex_Create(c.name.c_str(), false, HERE), nullptr);
    EXPECT_EQ(Platform_GetLastError(), c.error);
  }
  // The longest name that fits works.
  Mutex *longest = Mutex_Create(std::string(250, 'n').c_str(), false, HERE);
  EXPECT_NE(longest, nullptr);
  Mutex_Delete(&longest);
  Mutex *slashes = Mutex_Create(std::string(83, '/').c_str(), false, HERE);
  EXPECT_NE(slashes, nullptr);
  Mutex_Delete(&slashes);
}

TEST_F(MutexTest, CompanionPathsLieBesideTheLockFile) {
  char path[4096];
  ASSERT_TRUE(Mutex_GetCompanionPath("Local\\a/b", ".sock", path, sizeof(path)));
  EXPECT_EQ(std::string(path), LockFolder() + "/a%2Fb.sock");
  // The folder is made private on the way, as for a lock.
  struct stat info;
  ASSERT_EQ(stat(LockFolder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  struct {
    std::string name;
    const char *suffix;
    int32_t size;
    uint32_t error;
  } kCases[] = {
      {"", ".sock", 4096, 123},
      {"x", "", 4096, 123},
      {"x", "/../y", 4096, 123},
      {std::string(251, 'n'), ".sock", 4096, 206},
      // Too small for the whole path: nothing is cut to another name.
      {"name", ".sock", static_cast<int32_t>(LockFolder().size() + 10), 206},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name.size());
    Platform_SetLastError(0);
    // Filler that must be gone afterwards: a failed call leaves an empty string, not the old text.
    strcpy(path, "old");
    EXPECT_FALSE(Mutex_GetCompanionPath(c.name.c_str(), c.suffix, path, c.size));
    EXPECT_EQ(Platform_GetLastError(), c.error);
    EXPECT_STREQ(path, "");
  }
  // A path too long for a socket address in the plain form takes the hashed
  // one, the same for every caller, and different for another name.
  char other[108];
  // 108 is the size of a Unix socket address path on Linux. The plain form needs 200 + 5 bytes for
  // the file name alone, so it cannot fit.
  ASSERT_TRUE(Mutex_GetCompanionPath(std::string(200, 'n').c_str(), ".sock", path, 108));
  EXPECT_EQ(std::string(path).rfind(LockFolder() + "/%h", 0), 0u);
  // After the folder come 3 characters for "/%h", 64 for the hash and 5 for ".sock", 72 in all.
  // With the terminator, the folder path may be at most 35 bytes long for this to fit in 108.
  EXPECT_EQ(strlen(path), LockFolder().size() + 3 + 64 + 5);
  ASSERT_TRUE(Mutex_GetCompanionPath(std::string(200, 'n').c_str(), ".sock", other, 108));
  EXPECT_STREQ(path, other);
  ASSERT_TRUE(Mutex_GetCompanionPath(std::string(201, 'n').c_str(), ".sock", other, 108));
  EXPECT_STRNE(path, other);
  // Exactly big enough works.
  int32_t exact = static_cast<int32_t>(LockFolder().size() + strlen("/name.sock") + 1);
  EXPECT_TRUE(Mutex_GetCompanionPath("name", ".sock", path, exact));
}

TEST_F(MutexTest, FolderAndFileModes) {
  Mutex *own = Mutex_Create("Private", false, HERE);
  Mutex *open = Mutex_Create("Open", true, HERE);
  ASSERT_NE(own, nullptr);
  ASSERT_NE(open, nullptr);
  struct stat info;
  ASSERT_EQ(stat(LockFolder().c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((LockFolder() + "/Private.lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((LockFolder() + "/Open.lock").c_str(), &info), 0);
  // An exact 0666 also shows that the umask does not narrow the file: with the common 022, a plain
  // open() would leave 0644.
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  Mutex_Delete(&own);
  Mutex_Delete(&open);
}

TEST_F(MutexTest, LinkedLockFolderIsRefused) {
  // A lock folder that is a link to elsewhere must not be used.
  std::string elsewhere = home_.Join("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  // The link has to be in place before the first Mutex_Create, because symlink() fails when the
  // lock folder already exists.
  ASSERT_EQ(symlink(elsewhere.c_str(), LockFolder().c_str()), 0);
  EXPECT_EQ(Mutex_Create("Linked", false, HERE), nullptr);
  EXPECT_TRUE(Entries(elsewhere).empty());
}

TEST_F(MutexTest, ExclusiveAcrossProcesses) {
  ChildProcess child([](int in, int out) {
    Mutex *mutex = Mutex_Create("CrossProcess", false, HERE);
    WriteByte(out, mutex != nullptr && Mutex_Wait(mutex, -1) ? 'L' : 'F');
    if (ReadByte(in) == 'R') WriteByte(out, Mutex_Release(mutex, false, HERE) ? 'r' : 'f');
    // Keeps the child alive until 'Q'. The parent's wait after 'r' therefore succeeds because of
    // the release, not because the child's exit freed the mutex.
    ReadByte(in);
  });
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.Receive(), 'L');
  Mutex *mutex = Mutex_Create("CrossProcess", false, HERE);
  ASSERT_NE(mutex, nullptr);
  EXPECT_FALSE(Mutex_Wait(mutex, 0));
  EXPECT_FALSE(Mutex_Wait(mutex, 50));
  child.Send('R');
  ASSERT_EQ(child.Receive(), 'r');
  EXPECT_TRUE(Mutex_Wait(mutex, 0));
  child.Send('Q');
  EXPECT_EQ(child.Reap(), 0);
  Mutex_Release(mutex, false, HERE);
  Mutex_Delete(&mutex);
}

TEST_F(MutexTest, WaitInAnotherProcessEndsWhenReleased) {
  Mutex *mutex = Mutex_Create("Waiting", false, HERE);
  ASSERT_TRUE(Mutex_Wait(mutex, 0));
  ChildProcess child([](int in, int out) {
    (void)in;
    Mutex *other = Mutex_Create("Waiting", false, HERE);
    WriteByte(out, other != nullptr && !Mutex_Wait(other, 0) ? 'W' : 'F');
    // The limit is long but finite, so a missed release ends as 'F' instead of a hang. The parent
    // may release before or after this wait begins; both orders must give 'L'.
    WriteByte(out, Mutex_Wait(other, 60000) ? 'L' : 'F');
  });
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.Receive(), 'W');
  EXPECT_TRUE(Mutex_Release(mutex, false, HERE));
  EXPECT_EQ(child.Receive(), 'L');
  // The child never releases, so the parent waits for its end before trying a wait of 0.
  child.Reap();
  // The child's exit freed the mutex again.
  EXPECT_TRUE(Mutex_Wait(mutex, 0));
  Mutex_Delete(&mutex);
}

TEST_F(MutexTest, FreedWhenTheHolderDies) {
  ChildProcess child([](int in, int out) {
    Mutex *mutex = Mutex_Create("Abandoned", false, HERE);
    WriteByte(out, mutex != nullptr && Mutex_Wait(mutex, 0) ? 'L' : 'F');
    ReadByte(in); // hold until killed
  });
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.Receive(), 'L');
  Mutex *mutex = Mutex_Create("Abandoned", false, HERE);
  ASSERT_NE(mutex, nullptr);
  EXPECT_FALSE(Mutex_Wait(mutex, 0));
  // SIGKILL leaves the child no chance to run cleanup, and Kill() also reaps it, so the kernel has
  // closed its files before the immediate wait below.
  child.Kill();
  EXPECT_TRUE(Mutex_Wait(mutex, 0));
  Mutex_Delete(&mutex);
}

TEST_F(MutexTest, NullNameAborts) {
  // The statement runs in a child process of the test framework, which must die with this text on
  // its error output; the test program itself goes on.
  EXPECT_DEATH(Mutex_Create(nullptr, false, HERE), "Pointer is NULL");
}

} // namespace

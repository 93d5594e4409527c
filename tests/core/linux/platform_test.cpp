/*
 * Exercises the Linux platform layer through its public calls and compares the results with fixed
 * tables or with what the kernel reports by another route, such as /proc, getcwd, uname and
 * gettid. Most error checks rest on one chain: an errno becomes a system error number, which then
 * yields a class name, a set of predicates and a message, and is kept as the last error. Tests
 * that would disturb the main thread or the process, by priority, name, tracing or exit, run their
 * work in a helper thread, a forked child or a death test. Process-wide state that is changed in
 * place, such as the working directory and environment variables, is saved first and put back
 * afterwards.
 */
#include "core/linux/platform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/temp_home.h"

namespace {

// Holds no data of its own; it only fixes how death tests run. EnvironmentTest builds on it and
// has to call this SetUp from its own.
class PlatformTest : public ::testing::Test {
protected:
  // The threadsafe style starts the test binary afresh for each death test and runs the test again
  // from its beginning up to the dying statement, instead of continuing in a bare fork. That
  // matters because several tests here start threads. It also means that whatever precedes an
  // EXPECT_DEATH runs in the child too.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// ---- errno to the system's numbers ---------------------------------------------

struct ErrnoCase {
  // Input, as the C library's symbolic constant.
  int errno_value;
  // The system error number expected from the conversion; several errno values may share one, as
  // EACCES, EPERM and EISDIR share 5.
  uint32_t code;
  // The class expected for code, looked up from code alone and not from the errno.
  const char *class_name;
};

TEST_F(PlatformTest, ErrnoMapsToSystemErrorAndClass) {
  // Some rows are aliases: on Linux ENOTSUP equals EOPNOTSUPP and EWOULDBLOCK equals EAGAIN, so
  // both spellings must agree. "Unknown" in the last column doesn't mean unmapped: EBADF has the
  // number 6, but that number belongs to none of the named classes.
  const ErrnoCase cases[] = {
      {0, 0, "None"},
      {ENOENT, 2, "Missing"},
      {ENOTDIR, 3, "Missing"},
      {EACCES, 5, "AccessDenied"},
      {EPERM, 5, "AccessDenied"},
      {EISDIR, 5, "AccessDenied"},
      {EROFS, 19, "AccessDenied"},
      {EMFILE, 4, "AccessInvalid"},
      {ENFILE, 4, "AccessInvalid"},
      {EEXIST, 183, "AccessInvalid"},
      {ENOSPC, 112, "NotEnoughSpace"},
      {EDQUOT, 112, "NotEnoughSpace"},
      {EBUSY, 32, "Locked"},
      {ETXTBSY, 32, "Locked"},
      {EOPNOTSUPP, 50, "NotSupported"},
      {ENOTSUP, 50, "NotSupported"},
      {ENOSYS, 120, "NotSupported"},
      {EBADF, 6, "Unknown"},
      {ENOMEM, 8, "Unknown"},
      {EINVAL, 87, "Unknown"},
      {ESRCH, 87, "Unknown"},
      {ENAMETOOLONG, 206, "Unknown"},
      {ENOTEMPTY, 145, "Unknown"},
      {EXDEV, 17, "Unknown"},
      {EAGAIN, 10035, "Unknown"},
      {EWOULDBLOCK, 10035, "Unknown"},
      {ECANCELED, 1223, "Unknown"},
      {EINTR, 995, "Unknown"},
      {ELOOP, 1921, "Unknown"},
      {EIO, 1117, "Unknown"},
      {EPIPE, 109, "Unknown"},
      {ECHILD, 128, "Unknown"},
      {ENOEXEC, 193, "Unknown"},
      {ESPIPE, 132, "Unknown"},
      {EFBIG, 223, "Unknown"},
      {ERANGE, 122, "Unknown"},
      {EILSEQ, 1113, "Unknown"},
      {ECONNREFUSED, 10061, "Unknown"},
      {ECONNRESET, 10054, "Unknown"},
      {ETIMEDOUT, 10060, "Unknown"},
      {EADDRINUSE, 10048, "Unknown"},
      {EINPROGRESS, 10036, "Unknown"},
      {ENOTCONN, 10057, "Unknown"},
      {EHOSTUNREACH, 10065, "Unknown"},
  };
  for (const ErrnoCase &c : cases) {
    // Puts the errno's text into a failure report, since the loop would otherwise not say which
    // row failed.
    SCOPED_TRACE(strerror(c.errno_value));
    EXPECT_EQ(Platform_ErrorFromErrno(c.errno_value), c.code);
    EXPECT_STREQ(Platform_ErrorName(c.code), c.class_name);
  }
  // Already-exists has its own predicate but no class name of its own: 183 is reported as
  // "AccessInvalid" in the table above.
  EXPECT_TRUE(Platform_IsErrorAlreadyExists(Platform_ErrorFromErrno(EEXIST)));
}

TEST_F(PlatformTest, ErrnoWithoutCounterpartKeepsItsNumber) {
  uint32_t code = Platform_ErrorFromErrno(E2BIG);
  // E2BIG is 7, so the code is the base with 7 in its low bits. The base marks the code as a
  // carried errno, which lets the formatter recover the number and use strerror's text.
  EXPECT_EQ(code, PLATFORM_ERROR_ERRNO_BASE | E2BIG);
  EXPECT_STREQ(Platform_ErrorName(code), "Unknown");
  char text[120];
  EXPECT_TRUE(Platform_FormatErrorMessage(code, text, sizeof(text)));
  EXPECT_STREQ(text, strerror(E2BIG));
  // Values that cannot be kept are an invalid parameter, never success.
  EXPECT_EQ(Platform_ErrorFromErrno(-1), 87u);
  EXPECT_EQ(Platform_ErrorFromErrno(0x7FFFFFFF), 87u);
}

TEST_F(PlatformTest, EveryMappedErrnoHasAMessage) {
  // Linux errno values end at 133, so the loop covers the whole range, including the few numbers
  // in it that have no symbolic name.
  for (int e = 1; e < 134; e++) {
    uint32_t code = Platform_ErrorFromErrno(e);
    // A code carrying the base has no system number and takes its text from strerror, so only the
    // errnos that were really translated are checked here.
    if ((code & PLATFORM_ERROR_ERRNO_BASE) != 0) continue;
    SCOPED_TRACE(e);
    char text[320];
    // ASSERT rather than EXPECT, because the lines below index text by its length and need a
    // message to be there.
    ASSERT_TRUE(Platform_FormatErrorMessage(code, text, sizeof(text))) << code;
    size_t length = strlen(text);
    ASSERT_GT(length, 0u);
    // '!' is the first printable character after the space, so this rejects a trailing space, CR
    // or LF. The cast keeps a byte above 0x7F from comparing as negative.
    EXPECT_GE(static_cast<unsigned char>(text[length - 1]), '!');
  }
}

// One system error number with the class name it must give; the predicates are derived from that
// name in the test.
struct ClassCase {
  uint32_t code;
  const char *name;
};

TEST_F(PlatformTest, ErrorClasses) {
  // Goes beyond what an errno can produce: codes such as 126, 161 or 1630 appear only here. The
  // last row checks that the largest 32-bit value falls through to "Unknown".
  const ClassCase cases[] = {
      {0, "None"},           {2, "Missing"},        {3, "Missing"},
      {126, "Missing"},      {127, "Missing"},      {5, "AccessDenied"},
      {19, "AccessDenied"},  {4, "AccessInvalid"},  {15, "AccessInvalid"},
      {67, "AccessInvalid"}, {80, "AccessInvalid"}, {123, "AccessInvalid"},
      {161, "AccessInvalid"}, {183, "AccessInvalid"}, {39, "NotEnoughSpace"},
      {112, "NotEnoughSpace"}, {32, "Locked"},      {33, "Locked"},
      {108, "Locked"},       {50, "NotSupported"},  {120, "NotSupported"},
      {632, "NotSupported"}, {1630, "NotSupported"}, {1, "Unknown"},
      {87, "Unknown"},       {995, "Unknown"},      {10035, "Unknown"},
      {0xFFFFFFFFu, "Unknown"},
  };
  for (const ClassCase &c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(Platform_ErrorName(c.code), c.name);
    std::string name = c.name;
    // The seven class predicates exclude one another. For 32 only the Locked one may be true, and
    // for an "Unknown" code such as 87 all seven must be false.
    EXPECT_EQ(Platform_IsErrorNone(c.code), name == "None");
    EXPECT_EQ(Platform_IsErrorMissing(c.code), name == "Missing");
    EXPECT_EQ(Platform_IsErrorAccessDenied(c.code), name == "AccessDenied");
    EXPECT_EQ(Platform_IsErrorAccessInvalid(c.code), name == "AccessInvalid");
    EXPECT_EQ(Platform_IsErrorNotEnoughSpace(c.code), name == "NotEnoughSpace");
    EXPECT_EQ(Platform_IsErrorLocked(c.code), name == "Locked");
    EXPECT_EQ(Platform_IsErrorNotSupported(c.code), name == "NotSupported");
    // Cuts across the classes: 183 satisfies this and AccessInvalid at once, while 80 is
    // AccessInvalid without being already-exists.
    EXPECT_EQ(Platform_IsErrorAlreadyExists(c.code), c.code == 183);
  }
}

TEST_F(PlatformTest, FormatErrorMessage) {
  char text[120];
  EXPECT_TRUE(Platform_FormatErrorMessage(2, text, sizeof(text)));
  EXPECT_STREQ(text, "The system cannot find the file specified.");
  // The second entry point gives system texts as well, here for a socket error number.
  EXPECT_TRUE(Platform_FormatError(10061, text, sizeof(text)));
  EXPECT_STREQ(text, "No connection could be made because the target machine actively refused it.");

  // A code without a text keeps "Unknown".
  EXPECT_FALSE(Platform_FormatErrorMessage(424242, text, sizeof(text)));
  EXPECT_STREQ(text, "Unknown");
  // 4000 lies far above the errno range, so although the base is present there is no strerror text
  // to fall back on.
  EXPECT_FALSE(Platform_FormatError(PLATFORM_ERROR_ERRNO_BASE | 4000, text, sizeof(text)));
  EXPECT_STREQ(text, "Unknown");

  // A text that does not fit is not cut into the buffer.
  char small[8];
  // The buffer is exactly as long as "Unknown" with its terminator, 7 + 1 bytes, so the fallback
  // is whole while the real message is refused.
  EXPECT_FALSE(Platform_FormatErrorMessage(2, small, sizeof(small)));
  EXPECT_STREQ(small, "Unknown");
  char tiny[4];
  // The fallback itself may be cut, unlike a message: 4 bytes hold "Unk" and the terminator, so
  // the buffer is a valid string even on failure.
  EXPECT_FALSE(Platform_FormatErrorMessage(2, tiny, sizeof(tiny)));
  EXPECT_STREQ(tiny, "Unk");

  EXPECT_DEATH(Platform_FormatErrorMessage(2, nullptr, 10), "Pointer is NULL");
}

TEST_F(PlatformTest, LastErrorBelongsToTheThread) {
  // A value the other thread must neither see nor overwrite.
  Platform_SetLastError(5);
  // Starts at 1 so that the expected 0 can only come from the thread's own read.
  uint32_t seen_by_thread = 1;
  uint32_t set_by_thread = 0;
  std::thread other([&] {
    seen_by_thread = Platform_GetLastError();
    // Does two things at once: it stores the translated number as this thread's last error and
    // returns it, ENOSPC giving 112.
    set_by_thread = Platform_SetLastErrorFromErrno(ENOSPC);
  });
  // The join orders the thread's plain writes before the reads below.
  other.join();
  EXPECT_EQ(seen_by_thread, 0u);
  EXPECT_EQ(set_by_thread, 112u);
  EXPECT_EQ(Platform_GetLastError(), 5u);
  // The socket error is read from the same per-thread value, so it shows the 5 set at the top.
  EXPECT_EQ(Platform_GetSocketError(), 5u);
  EXPECT_EQ(Platform_SetLastErrorFromErrno(EEXIST), 183u);
  EXPECT_EQ(Platform_GetLastError(), 183u);
}

// ---- Atomic operations ---------------------------------------------------------------

struct CasCase {
  // new_value comes before expected, in the order of Platform_CAS's arguments. result is the value
  // found before the operation, and after is what memory holds once it is done.
  int32_t initial, new_value, expected, result, after;
};

TEST_F(PlatformTest, CompareAndSwap) {
  const CasCase cases[] = {
      {5, 9, 5, 5, 9},   // matches: stores
      {5, 9, 4, 5, 5},   // differs: returns the current value, changes nothing
      {7, 0, 0, 7, 7},   // the atomic read of a non-zero value
      {0, 0, 0, 0, 0},   // the atomic read of zero
      {-1, 3, -1, -1, 3},
  };
  for (const CasCase &c : cases) {
    alignas(4) volatile int32_t value = c.initial;
    // The return value is the old content whether or not the swap happened, so a caller knows it
    // succeeded only by comparing the result with expected.
    EXPECT_EQ(Platform_CAS(&value, c.new_value, c.expected), c.result);
    EXPECT_EQ(value, c.after);
  }
  int a = 0, b = 0;
  void *volatile pointer = &a;
  // The pointer holds &a, not the expected &b, so nothing is stored and the current value comes
  // back. The second call expects &a and does store.
  EXPECT_EQ(Platform_CASPointer(&pointer, &b, &b), &a);
  EXPECT_EQ(pointer, &a);
  EXPECT_EQ(Platform_CASPointer(&pointer, &b, &a), &a);
  EXPECT_EQ(pointer, &b);
}

// The return conventions differ: Increment and Decrement give the new value, Add gives the one
// before the addition. From 7, adding 5 returns 7 and leaves 12; adding -20 then returns 12 and
// leaves -8.
TEST_F(PlatformTest, IncrementDecrementAdd) {
  volatile int32_t value = 0;
  EXPECT_EQ(Platform_Increment(&value), 1);
  EXPECT_EQ(Platform_Decrement(&value), 0);
  EXPECT_EQ(Platform_Decrement(&value), -1);
  value = 7;
  EXPECT_EQ(Platform_Add(&value, 5), 7);
  EXPECT_EQ(value, 12);
  EXPECT_EQ(Platform_Add(&value, -20), 12);
  EXPECT_EQ(value, -8);
}

TEST_F(PlatformTest, AtomicsHoldUnderContention) {
  volatile int32_t counter = 0;
  volatile int32_t sum = 0;
  volatile int32_t cas_counter = 0;
  // Eight threads of 20000 rounds make 160000 increments and a sum of 480000, both well inside
  // int32_t. A single lost update makes the totals differ.
  const int kThreads = 8, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; i++) {
        Platform_Increment(&counter);
        Platform_Add(&sum, 3);
        for (;;) {
          // Swapping 0 for 0 reads atomically: it stores 0 only where 0 already is, and otherwise
          // just returns the value.
          int32_t seen = Platform_CAS(&cas_counter, 0, 0);
          // Succeeds only if no other thread has changed the counter since it was read; otherwise
          // the result differs from seen and the loop reads again.
          if (Platform_CAS(&cas_counter, seen + 1, seen) == seen) break;
        }
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(counter, kThreads * kRounds);
  EXPECT_EQ(sum, 3 * kThreads * kRounds);
  EXPECT_EQ(cas_counter, kThreads * kRounds);
}

TEST_F(PlatformTest, UnalignedTargetsAbort) {
  alignas(8) char storage[32] = {};
  // storage is 8-byte aligned, so offset 2 leaves 2 under the mask 3 and fails the 4-byte check.
  volatile int32_t *odd = reinterpret_cast<volatile int32_t *>(storage + 2);
  // Offset 4 would do for an int32_t but leaves 4 under the mask 7, so on a 64-bit system it tests
  // that pointers need their full size as alignment.
  void *volatile *odd_pointer = reinterpret_cast<void *volatile *>(storage + 4);
  const char *message = "Unaligned value";
  EXPECT_DEATH(Platform_CAS(odd, 1, 0), message);
  EXPECT_DEATH(Platform_Increment(odd), message);
  EXPECT_DEATH(Platform_Decrement(odd), message);
  EXPECT_DEATH(Platform_Add(odd, 1), message);
  EXPECT_DEATH(Platform_CASPointer(odd_pointer, nullptr, nullptr), message);
  // The abort quotes the alignment condition.
  EXPECT_DEATH(Platform_Add(odd, 1),
               "Assertion failed \\(\\(reinterpret_cast<intptr_t>\\(value\\) & 3\\) == 0\\) "
               "Unaligned value");
  EXPECT_DEATH(Platform_CASPointer(odd_pointer, nullptr, nullptr),
               "Assertion failed \\(\\(reinterpret_cast<intptr_t>\\(pointer\\) & "
               "\\(sizeof\\(void \\*\\) - 1\\)\\) == 0\\) Unaligned value");
}

// ---- Threads ------------------------------------------------------------------------------

struct Gate {
  // Set by the test to let the thread return.
  std::atomic<bool> open{false};
  // The id the thread reads for itself; 0 means that it has not started running yet.
  std::atomic<uint32_t> seen_id{0};
  // Exit code to return. It isn't atomic, so it has to be set before the thread is created.
  uint32_t result = 0;
};

// Publishes its id first and then polls the gate, which lets a test wait for proof that the thread
// runs before it inspects the handle. The Gate must outlive the thread's last read of it.
uint32_t GatedThread(void *argument) {
  Gate *gate = static_cast<Gate *>(argument);
  gate->seen_id = Platform_GetCurrentThreadId();
  while (!gate->open) Platform_Sleep(1);
  return gate->result;
}

TEST_F(PlatformTest, ThreadStartsWaitsAndReportsExitCode) {
  Gate gate;
  gate.result = 42;
  uint32_t id = 0;
  PlatformHandle handle = nullptr;
  ASSERT_TRUE(Platform_CreateThread(GatedThread, &gate, &id, &handle));
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, Platform_GetCurrentThreadId());
  while (gate.seen_id == 0) Platform_Sleep(1);
  EXPECT_EQ(gate.seen_id.load(), id); // the id handed out is the thread's own

  // The odd start value shows that the call writes 0 when it returns false for a thread that is
  // still running.
  uint32_t code = 99;
  EXPECT_FALSE(Platform_GetThreadExitCode(handle, &code));
  EXPECT_EQ(code, 0u);
  // This query takes thread handles too: it turns false once the thread has ended and been waited
  // for, although the handle is still open.
  EXPECT_TRUE(Platform_IsProcessRunning(handle));

  gate.open = true;
  EXPECT_TRUE(Platform_WaitThread(handle));
  EXPECT_TRUE(Platform_WaitThread(handle)); // a second wait returns at once
  EXPECT_FALSE(Platform_IsProcessRunning(handle));
  // The exit code can still be read after two waits; it stays with the handle until that is
  // closed.
  EXPECT_TRUE(Platform_GetThreadExitCode(handle, &code));
  EXPECT_EQ(code, 42u);
  // Closing takes the handle's address and sets it to NULL, which makes the repeated close below a
  // plain success.
  EXPECT_TRUE(Platform_CloseHandle(&handle));
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(Platform_CloseHandle(&handle)); // NULL is allowed
}

TEST_F(PlatformTest, SeveralThreadsWaitForTheSameThread) {
  Gate gate;
  uint32_t id;
  PlatformHandle handle;
  ASSERT_TRUE(Platform_CreateThread(GatedThread, &gate, &id, &handle));
  std::atomic<int> returned{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; i++)
    waiters.emplace_back([&] {
      if (Platform_WaitThread(handle)) returned++;
    });
  // The gate may open before some waiters have called wait. That doesn't matter: waiting for a
  // finished thread must also return true, so all four count either way.
  gate.open = true;
  for (std::thread &waiter : waiters) waiter.join();
  EXPECT_EQ(returned.load(), 4);
  // Closed only after every waiter has been joined, since they all use this handle.
  Platform_CloseHandle(&handle);
}

TEST_F(PlatformTest, ClosedThreadRunsToItsEnd) {
  // The handle is closed while the thread runs: it goes on, detached, and
  // releases its record itself (the sanitizer reports any leak).
  static std::atomic<bool> finished;
  // The flag is static because a lambda without captures is needed as a thread function and can
  // reach only such variables. The reset keeps a repeated run of the test from seeing the old
  // true.
  finished = false;
  Gate gate;
  uint32_t id;
  PlatformHandle handle;
  ASSERT_TRUE(Platform_CreateThread(
      [](void *argument) -> uint32_t {
        uint32_t code = GatedThread(argument);
        // Set after GatedThread has returned, so the thread no longer touches the gate. The
        // polling loop at the end waits for this, because gate lives on the test's stack and the
        // closed handle can't be waited for.
        finished = true;
        return code;
      },
      &gate, &id, &handle));
  EXPECT_TRUE(Platform_CloseHandle(&handle));
  gate.open = true;
  while (!finished) Platform_Sleep(1);
}

TEST_F(PlatformTest, ThreadMisuse) {
  EXPECT_FALSE(Platform_WaitThread(nullptr));
  // A missing handle is reported as 6, the number EBADF also maps to, and not as an abort.
  EXPECT_EQ(Platform_GetLastError(), 6u);
  uint32_t id;
  PlatformHandle handle;
  // The id and handle outputs are both required; each call leaves out one of them.
  EXPECT_DEATH(Platform_CreateThread(GatedThread, nullptr, nullptr, &handle), "Pointer is NULL");
  EXPECT_DEATH(Platform_CreateThread(GatedThread, nullptr, &id, nullptr), "Pointer is NULL");
}

std::string ThreadName(pthread_t thread) {
  // Linux thread names take at most 15 bytes and a terminator, so 32 bytes are ample; zeroing
  // leaves an empty name if the call fails.
  char name[32] = {};
  pthread_getname_np(thread, name, sizeof(name));
  return name;
}

// The name the kernel keeps for a thread of this process.
std::string ThreadNameById(uint32_t id) {
  std::string name = ReadTextFile("/proc/self/task/" + std::to_string(id) + "/comm");
  // The kernel ends a comm entry with a newline that is not part of the name.
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// A requested name and what the kernel should hold afterwards, limited to 15 bytes.
struct NameCase {
  const char *given;
  const char *kept;
};

TEST_F(PlatformTest, ThreadDescriptionIsCutToTheKernelLimit) {
  // In the last row 14 letters are followed by a character of two bytes, 16 in all. Cutting at 15
  // would leave its first byte alone, which is not valid UTF-8, so the name ends after the 14
  // letters.
  const NameCase cases[] = {
      {"worker", "worker"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"worker-thread-with-a-long-name", "worker-thread-w"},
      // A two-byte character across the limit is dropped whole.
      {"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"},
  };
  for (const NameCase &c : cases) {
    SCOPED_TRACE(c.given);
    Gate gate;
    uint32_t id;
    PlatformHandle handle;
    ASSERT_TRUE(Platform_CreateThread(GatedThread, &gate, &id, &handle));
    // The closed gate keeps the thread alive here, so its entry under /proc/self/task still exists
    // for the read that follows.
    EXPECT_TRUE(Platform_SetThreadDescription(handle, id, c.given));
    EXPECT_EQ(ThreadNameById(id), c.kept);
    gate.open = true;
    // The wait makes sure the thread has ended, so that the failure expected next does not depend
    // on timing.
    Platform_WaitThread(handle);
    // A thread that has ended cannot be named.
    EXPECT_FALSE(Platform_SetThreadDescription(handle, id, "late"));
    Platform_CloseHandle(&handle);
  }
}

TEST_F(PlatformTest, ThreadNames) {
  // Runs in a thread of its own so that the test's main thread keeps its name.
  std::thread other([] {
    // A NULL handle names the calling thread.
    EXPECT_TRUE(Platform_SetThreadDescription(nullptr, 0, "self-named"));
    EXPECT_EQ(ThreadName(pthread_self()), "self-named");
    // The debugger's name is the thread's comm entry.
    Platform_SetThreadNameForDebugger(Platform_GetCurrentThreadId(), "debugger-name-is-long");
    EXPECT_EQ(ThreadName(pthread_self()), "debugger-name-i");
  });
  other.join();
}

TEST_F(PlatformTest, BackgroundModeActsOnTheCallingThreadOnly) {
  int32_t main_before = Platform_GetThreadPriority();
  // 123 is a marker that the worker must replace in all three.
  int32_t previous = 123, during = 123, after = 123;
  std::thread worker([&] {
    // Entering background mode returns the priority in force before it, which is the value needed
    // to go back.
    previous = Platform_SetThreadBackground(true);
    during = Platform_GetThreadPriority();
    Platform_SetThreadPriority(previous);
    after = Platform_GetThreadPriority();
  });
  worker.join();
  // A new thread starts at its creator's priority, which is lower than
  // normal when the tests themselves run under nice.
  EXPECT_EQ(previous, main_before);
  EXPECT_EQ(during, PLATFORM_THREAD_PRIORITY_IDLE);
  // Only a privileged thread may raise its priority again.
  if (geteuid() == 0) {
    EXPECT_EQ(after, main_before);
  }
  // The main thread's priority must be the same as before, whatever the worker did to its own.
  EXPECT_EQ(Platform_GetThreadPriority(), main_before);
}

TEST_F(PlatformTest, ThreadPriorityLevels) {
  const int32_t lowered[] = {PLATFORM_THREAD_PRIORITY_BELOW_NORMAL,
                             PLATFORM_THREAD_PRIORITY_LOWEST, PLATFORM_THREAD_PRIORITY_IDLE};
  for (int32_t level : lowered) {
    int32_t seen = 0;
    // Each level gets a new thread, because an unprivileged one cannot climb back up from a lower
    // level, and the main thread has to stay as it was.
    std::thread worker([&] {
      Platform_SetThreadPriority(level);
      seen = Platform_GetThreadPriority();
    });
    worker.join();
    EXPECT_EQ(seen, level);
  }
}

// ---- System identity --------------------------------------------------------------------

TEST_F(PlatformTest, SystemNames) {
  char text[32];
  EXPECT_TRUE(Platform_GetOSName(text, sizeof(text)));
  EXPECT_STREQ(text, "Linux");
  // Unlike the error formatter, this call cuts its text and still returns true: 3 bytes hold "Li"
  // and the terminator.
  EXPECT_TRUE(Platform_GetOSName(text, 3)); // copies what fits, as specified
  EXPECT_STREQ(text, "Li");
  EXPECT_TRUE(Platform_GetOSShortName(text, sizeof(text)));
  EXPECT_STREQ(text, "linux");
  EXPECT_TRUE(Platform_GetBundleSuffix(text, sizeof(text)));
  EXPECT_STREQ(text, "linux64");
  char five[5];
  // The bundle suffix is cut as well, to "linu" in 5 bytes, but here the call returns false, so
  // the two calls treat a short buffer differently.
  EXPECT_FALSE(Platform_GetBundleSuffix(five, sizeof(five)));
  EXPECT_STREQ(five, "linu");
}

TEST_F(PlatformTest, MachineFacts) {
#if defined(__x86_64__)
  EXPECT_STREQ(Platform_GetArchitectureName(), "x86_64");
#elif defined(__aarch64__)
  EXPECT_STREQ(Platform_GetArchitectureName(), "arm64");
#endif
  int32_t bits = 0;
  EXPECT_TRUE(Platform_GetSystemBitness(&bits));
  EXPECT_EQ(bits, sizeof(void *) == 8 ? 64 : 32);
  int32_t count = 0;
  EXPECT_TRUE(Platform_GetProcessorCount(&count));
  // Counts the processors that are online, not those configured.
  EXPECT_EQ(count, sysconf(_SC_NPROCESSORS_ONLN));
  int32_t page = 0;
  EXPECT_TRUE(Platform_GetPageSize(&page));
  EXPECT_EQ(page, getpagesize());
  EXPECT_EQ(Platform_IsElevated(), geteuid() == 0);
}

// The kernel's flags of the mapping that holds address ("hg" marks huge
// page advice), from /proc/self/smaps.
std::string MappingFlags(const void *address) {
  std::ifstream smaps("/proc/self/smaps");
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2)
      inside = at >= from && at < to;
    else if (inside && line.rfind("VmFlags:", 0) == 0)
      return line;
  }
  return "";
}

TEST_F(PlatformTest, HugePageAdviceCoversOnlyTheWholeHugePagesOfARange) {
  // 2 MiB, the huge page size the test assumes throughout.
  constexpr size_t kHuge = size_t{2} << 20;
  EXPECT_FALSE(Platform_AdviseHugePages(nullptr, 8 << 20));
  size_t size = 4 * kHuge;
  // Ordinary mappings are aligned only to small pages, so 8 MiB are taken to be sure of whole huge
  // pages inside wherever the mapping starts.
  auto *map = static_cast<uint8_t *>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(map, MAP_FAILED);
  std::memset(map, 0x5a, size);
  // The first 2 MiB boundary above map. Offset 0x1000 into a huge page gives 0x201000 after the
  // addition and 0x200000 after masking. If map is itself on a boundary this is the next one,
  // which matches the advice below starting at map + 1.
  uint8_t *first = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(map) + kHuge) & ~(kHuge - 1));
  // Less than one whole huge page: nothing to advise.
  EXPECT_FALSE(Platform_AdviseHugePages(first + 1, static_cast<int64_t>(kHuge)));
  // Starting one byte late makes the range unaligned on purpose: the start has to be rounded up to
  // first, leaving the small pages before it alone.
  ASSERT_TRUE(Platform_AdviseHugePages(map + 1, static_cast<int64_t>(size - 1)));
  EXPECT_NE(MappingFlags(first).find(" hg"), std::string::npos) << MappingFlags(first);
  // The bytes before the first whole huge page keep their mapping as it was.
  EXPECT_EQ(MappingFlags(map).find(" hg"), std::string::npos) << MappingFlags(map);
  // One byte in every 4 KiB is enough to show that giving the advice kept the contents.
  for (size_t k = 0; k < size; k += 4096) ASSERT_EQ(map[k], 0x5a) << k;
  munmap(map, size);
}

TEST_F(PlatformTest, LargeBuffersStartOnAHugePageAndOnlyTheirWholeHugePagesAreAdvised) {
  constexpr size_t kHuge = size_t{2} << 20;
  // Zero, a negative size and 2 TiB must all give NULL, and freeing NULL with the same sizes must
  // do no harm.
  for (int64_t refused : {int64_t{0}, int64_t{-1}, int64_t{1} << 41}) {
    EXPECT_EQ(Platform_AllocateLargeBuffer(refused), nullptr) << refused;
    Platform_FreeLargeBuffer(nullptr, refused);
  }
  // The second size is four huge pages plus 74757 bytes, so it has both an advised part and a
  // tail. The third, 4096, has no whole huge page and is all tail, yet must still start on a 2 MiB
  // boundary.
  struct Case {
    int64_t size;
    bool tail; // bytes past the last whole huge page
  } const cases[] = {{int64_t{kHuge}, false}, {4 * int64_t{kHuge} + 73 * 1024 + 5, true}, {4096, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    auto *buffer = static_cast<uint8_t *>(Platform_AllocateLargeBuffer(c.size));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % kHuge, 0u);
    std::memset(buffer, 0x3c, static_cast<size_t>(c.size));
    // Division rounds down to whole huge pages: 8463365 bytes give 8388608, and 4096 gives 0.
    size_t whole = static_cast<size_t>(c.size) / kHuge * kHuge;
    if (whole > 0) {
      EXPECT_NE(MappingFlags(buffer).find(" hg"), std::string::npos) << MappingFlags(buffer);
      // Checks the last byte of the advised part, so that advice covering only the first huge page
      // would be noticed.
      EXPECT_NE(MappingFlags(buffer + whole - 1).find(" hg"), std::string::npos);
    }
    // The tail keeps small pages: it holds no more than was asked for.
    if (c.tail) {
      EXPECT_EQ(MappingFlags(buffer + whole).find(" hg"), std::string::npos) << MappingFlags(buffer + whole);
    }
    for (int64_t k = 0; k < c.size; k += 4096) ASSERT_EQ(buffer[k], 0x3c) << k;
    // The loop steps by 4096 and can miss the end of an odd size, so the last byte is read
    // separately.
    EXPECT_EQ(buffer[c.size - 1], 0x3c);
    // Freeing needs the size given at allocation, so both calls use c.size.
    Platform_FreeLargeBuffer(buffer, c.size);
  }
}

TEST_F(PlatformTest, ProcessAndThreadIdsAreRereadInAForkedChild) {
  // Forked from the main thread and from another thread whose id was read
  // (and kept) before the fork: the child sees its own ids either way.
  auto fork_and_check = [] {
    // Besides checking the parent, these reads make sure that both ids have been fetched before
    // the fork, which is the case where a kept value would be wrong in the child.
    EXPECT_EQ(Platform_GetProcessId(), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(Platform_GetCurrentThreadId(), static_cast<uint32_t>(gettid()));
    ChildResult child = RunInChild([] {
      bool process_ok = Platform_GetProcessId() == static_cast<uint32_t>(getpid());
      bool thread_ok = Platform_GetCurrentThreadId() == static_cast<uint32_t>(gettid());
      // Bit 1 reports a wrong process id and bit 2 a wrong thread id, so an exit code of 3 means
      // both.
      return (process_ok ? 0 : 1) | (thread_ok ? 0 : 2);
    });
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.code, 0);
  };
  fork_and_check();
  // In this round the thread's id differs from the process id before the fork, while in the child
  // the two are equal.
  std::thread other(fork_and_check);
  other.join();
}

TEST_F(PlatformTest, DebuggerPresence) {
  EXPECT_FALSE(Platform_IsDebuggerPresent());
  // Without a debugger a break does nothing (an untraced trap would end us).
  EXPECT_FALSE(Platform_BreakIntoDebugger());
  // A child that asks its parent to trace it sees a debugger.
  ChildResult child = RunInChild([] {
    // Exit code 2 is kept for a refused ptrace, so that the parent can skip the test instead of
    // failing it.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) return 2;
    return Platform_IsDebuggerPresent() ? 0 : 1;
  });
  ASSERT_TRUE(child.exited);
  if (child.code == 2) GTEST_SKIP() << "ptrace is not permitted here";
  EXPECT_EQ(child.code, 0);
}

TEST_F(PlatformTest, CurrentDirectory) {
  TempHome home;
  char saved[4096];
  // The working directory belongs to the whole process, so it is saved here and restored on the
  // last line.
  ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
  ASSERT_EQ(chdir(home.path().c_str()), 0);
  char resolved[4096];
  // getcwd reports a path with symbolic links resolved, so the expected path has to be resolved
  // too in case the temporary directory is reached through one.
  ASSERT_NE(realpath(home.path().c_str(), resolved), nullptr);
  std::string expected = std::string(resolved) + "/";
  char out[4096];
  EXPECT_TRUE(Platform_GetCurrentDirectory(out, sizeof(out)));
  EXPECT_EQ(out, expected);
  // The trailing separator must fit too; a cut path is no path.
  EXPECT_FALSE(Platform_GetCurrentDirectory(out, static_cast<int32_t>(expected.size())));
  EXPECT_STREQ(out, "");
  EXPECT_EQ(Platform_GetLastError(), 122u);
  EXPECT_TRUE(Platform_GetCurrentDirectory(out, static_cast<int32_t>(expected.size() + 1)));
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_TRUE(Platform_GetCurrentDirectory(out, sizeof(out)));
  // The root already ends in a separator and must not get a second one.
  EXPECT_STREQ(out, "/");
  ASSERT_EQ(chdir(saved), 0);
}

TEST_F(PlatformTest, DiskImageIsNotAvailable) {
  // The stale text shows that a failed call empties the output.
  char out[64] = "stale";
  EXPECT_FALSE(Platform_GetDiskImage("/some/path", out, sizeof(out)));
  EXPECT_STREQ(out, "");
}

TEST_F(PlatformTest, OSVersionComesFromTheKernelRelease) {
  struct utsname name;
  ASSERT_EQ(uname(&name), 0);
  PlatformOSVersion version;
  ASSERT_TRUE(Platform_GetOSVersionNumbers(&version));
  // The zeros stand for parts the release string lacks. Parsing stops at the first text that
  // doesn't fit the pattern, so a suffix after the numbers is ignored.
  int major = 0, minor = 0, patch = 0;
  sscanf(name.release, "%d.%d.%d", &major, &minor, &patch);
  EXPECT_EQ(version.major, major);
  EXPECT_EQ(version.minor, minor);
  // The kernel's third number is reported as build; revision has no source in the release and is
  // 0, hence the ".0" in the text form below.
  EXPECT_EQ(version.build, patch);
  EXPECT_EQ(version.revision, 0);
  char text[64];
  ASSERT_TRUE(Platform_GetOSVersion(text, sizeof(text)));
  EXPECT_EQ(std::string(text), std::to_string(major) + "." + std::to_string(minor) + "." +
                                   std::to_string(patch) + ".0");
}

// ---- Start-up and shut-down ------------------------------------------------------------

TEST_F(PlatformTest, InitAndUninitRunOnceEach) {
  // Has to come before the first Init, as the assertion looks at the global initialized flag.
  EXPECT_DEATH(Platform_Uninit(), "Assertion failed \\(g_platform.initialized\\) Platform not initialized");
  ASSERT_TRUE(Platform_Init());
  // The child started for this death test runs the test from the top, so it makes its own first
  // Init and dies in the second.
  EXPECT_DEATH(Platform_Init(),
               "Assertion failed \\(!g_platform.initialized\\) Platform already initialized");

  // Up, a write into a pipe nobody reads fails with "broken pipe" instead of
  // ending the process.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With the only read end closed, a write raises SIGPIPE, which would end the process if it were
  // not dealt with, and otherwise fails with EPIPE, mapped to 109.
  close(fds[0]);
  int32_t written = -1;
  EXPECT_FALSE(Platform_WriteHandle(fds[1], "x", 1, &written));
  EXPECT_EQ(Platform_GetLastError(), 109u);
  // A failed write sets the count to 0 and does not leave the earlier -1.
  EXPECT_EQ(written, 0);
  close(fds[1]);

  EXPECT_TRUE(Platform_Uninit());
  ASSERT_TRUE(Platform_Init()); // down again, it may come up again
  EXPECT_TRUE(Platform_Uninit());
}

// ---- Environment and locale -------------------------------------------------------------

class EnvironmentTest : public PlatformTest {
protected:
  // Clears the listed variables so that the user's own locale can't affect the tests. Each value
  // is copied into a string before unsetenv, because the pointer from getenv may not stay valid
  // afterwards.
  void SetUp() override {
    PlatformTest::SetUp();
    for (const char *name : kNames) {
      const char *value = getenv(name);
      saved_.push_back({name, value != nullptr, value != nullptr ? value : ""});
      unsetenv(name);
    }
  }
  void TearDown() override {
    // A variable that was unset is removed again and not set to an empty string, since the two
    // states differ for the calls tested here.
    for (const Saved &s : saved_) {
      if (s.set)
        setenv(s.name, s.value.c_str(), 1);
      else
        unsetenv(s.name);
    }
  }
  // Every variable the tests of this fixture change has to be listed, or its old value will not
  // come back.
  static constexpr const char *kNames[] = {"KVT_PLATFORM_TEST", "LC_ALL", "LC_MESSAGES", "LANG"};
  struct Saved {
    const char *name;
    // Tells a variable that was empty from one that did not exist; value is "" in both cases.
    bool set;
    std::string value;
  };
  std::vector<Saved> saved_;
};

TEST_F(EnvironmentTest, GetSetUnset) {
  char out[8] = "stale";
  EXPECT_FALSE(Platform_GetEnvironmentVariable("KVT_PLATFORM_TEST", out, sizeof(out)));
  EXPECT_STREQ(out, "");

  ASSERT_TRUE(Platform_SetEnvironmentVariable("KVT_PLATFORM_TEST", "1234567"));
  EXPECT_STREQ(getenv("KVT_PLATFORM_TEST"), "1234567");
  // Seven characters and the terminator fill the 8 bytes exactly. One more character below makes
  // the call fail with an empty output, not a cut value.
  EXPECT_TRUE(Platform_GetEnvironmentVariable("KVT_PLATFORM_TEST", out, sizeof(out)));
  EXPECT_STREQ(out, "1234567");
  // A value that needs the whole buffer or more is not returned.
  ASSERT_TRUE(Platform_SetEnvironmentVariable("KVT_PLATFORM_TEST", "12345678"));
  EXPECT_FALSE(Platform_GetEnvironmentVariable("KVT_PLATFORM_TEST", out, sizeof(out)));
  EXPECT_STREQ(out, "");

  ASSERT_TRUE(Platform_SetEnvironmentVariable("KVT_PLATFORM_TEST", ""));
  // A variable set to nothing exists, so the call returns true; only the return value tells this
  // apart from the unset case at the top.
  EXPECT_TRUE(Platform_GetEnvironmentVariable("KVT_PLATFORM_TEST", out, sizeof(out)));
  EXPECT_STREQ(out, "");

  EXPECT_TRUE(Platform_UnsetEnvironmentVariable("KVT_PLATFORM_TEST"));
  EXPECT_EQ(getenv("KVT_PLATFORM_TEST"), nullptr);
  EXPECT_TRUE(Platform_UnsetEnvironmentVariable("KVT_PLATFORM_TEST")); // already gone

  // '=' separates name and value in the environment, so a name containing it is refused as an
  // invalid parameter, 87; an empty name is refused too.
  EXPECT_FALSE(Platform_SetEnvironmentVariable("BAD=NAME", "x"));
  EXPECT_EQ(Platform_GetLastError(), 87u);
  EXPECT_FALSE(Platform_SetEnvironmentVariable("", "x"));

  EXPECT_DEATH(Platform_GetEnvironmentVariable(nullptr, out, sizeof(out)), "Pointer is NULL");
  EXPECT_DEATH(Platform_SetEnvironmentVariable("KVT_PLATFORM_TEST", nullptr), "Pointer is NULL");
  EXPECT_DEATH(Platform_UnsetEnvironmentVariable(nullptr), "Pointer is NULL");
}

struct LocaleCase {
  const char *locale;
  const char *language;
  const char *country;
  // True when both parts were found or the en/US default applied; false when only the language is
  // known.
  bool result;
};

TEST_F(EnvironmentTest, ParseLocale) {
  // Three outcomes are covered. A good language with a good country gives both, with case
  // corrected, as "DE_at" becomes de and AT. A good language with no country or one of the wrong
  // length, as in "de_A" or "de_ATX", keeps the language, empties the country and returns false.
  // Anything without a usable language, including NULL, gives en and US and returns true.
  const LocaleCase cases[] = {
      {"de_AT.UTF-8", "de", "AT", true},
      {"en_US", "en", "US", true},
      {"pt_BR.utf8@euro", "pt", "BR", true},
      {"sr_RS@latin", "sr", "RS", true},
      {"ast_ES.UTF-8", "ast", "ES", true},
      {"es_419.UTF-8", "es", "419", true},
      {"DE_at", "de", "AT", true},
      {"fr", "fr", "", false},
      {"fr.UTF-8", "fr", "", false},
      {"de_A", "de", "", false},
      {"de_ATX", "de", "", false},
      {"C", "en", "US", true},
      {"POSIX", "en", "US", true},
      {"C.UTF-8", "en", "US", true},
      {"", "en", "US", true},
      {nullptr, "en", "US", true},
      {"english", "en", "US", true},
      {"../../etc/passwd", "en", "US", true},
  };
  for (const LocaleCase &c : cases) {
    SCOPED_TRACE(c.locale != nullptr ? c.locale : "(null)");
    // The "x" must be overwritten in every row, so a country left untouched would fail the
    // comparison with "".
    char language[8] = "x", country[8] = "x";
    EXPECT_EQ(Platform_ParseLocale(c.locale, language, sizeof(language), country,
                                   sizeof(country)),
              c.result);
    EXPECT_STREQ(language, c.language);
    EXPECT_STREQ(country, c.country);
  }
  // "de" needs 3 bytes with its terminator, so a 2-byte buffer must make the call fail.
  char language[2], country[8];
  EXPECT_FALSE(Platform_ParseLocale("de_AT", language, sizeof(language), country, sizeof(country)));
}

TEST_F(EnvironmentTest, LocaleFollowsTheMessageVariables) {
  char language[8], country[8];
  // Nothing set: the C locale.
  EXPECT_TRUE(Platform_GetLocaleLanguage(language, sizeof(language)));
  EXPECT_STREQ(language, "en");
  EXPECT_TRUE(Platform_GetLocaleCountry(country, sizeof(country)));
  EXPECT_STREQ(country, "US");

  // The variables are added from the weakest to the strongest: LC_MESSAGES overrides LANG, and
  // LC_ALL overrides both. Nothing is removed in between, so each step proves one precedence.
  setenv("LANG", "de_AT.UTF-8", 1);
  EXPECT_TRUE(Platform_GetLocaleLanguage(language, sizeof(language)));
  EXPECT_STREQ(language, "de");
  EXPECT_TRUE(Platform_GetLocaleCountry(country, sizeof(country)));
  EXPECT_STREQ(country, "AT");

  setenv("LC_MESSAGES", "fr_CA.UTF-8", 1);
  EXPECT_TRUE(Platform_GetLocaleLanguage(language, sizeof(language)));
  EXPECT_STREQ(language, "fr");

  setenv("LC_ALL", "it_CH", 1);
  EXPECT_TRUE(Platform_GetLocaleCountry(country, sizeof(country)));
  EXPECT_STREQ(country, "CH");

  setenv("LC_ALL", "", 1); // empty counts as unset
  // With LC_ALL empty the search goes on to LC_MESSAGES, still fr_CA, and gives CA, not the AT
  // from LANG.
  EXPECT_TRUE(Platform_GetLocaleCountry(country, sizeof(country)));
  EXPECT_STREQ(country, "CA");

  // A locale without a country still names its language.
  setenv("LC_ALL", "fr.UTF-8", 1);
  EXPECT_TRUE(Platform_GetLocaleLanguage(language, sizeof(language)));
  EXPECT_STREQ(language, "fr");
  // The country is not borrowed from LC_MESSAGES: LC_ALL is set, so it alone decides, even though
  // fr_CA would supply one.
  EXPECT_FALSE(Platform_GetLocaleCountry(country, sizeof(country)));
  EXPECT_STREQ(country, "");
  // A language that does not fit is reported.
  char two[2];
  EXPECT_FALSE(Platform_GetLocaleLanguage(two, sizeof(two)));
}

// ---- Identifiers, handles, keys ------------------------------------------------------------

TEST_F(PlatformTest, UuidsAreRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    uint8_t uuid[16];
    ASSERT_TRUE(Platform_CreateUuid(uuid));
    // The high half of byte 6 holds the UUID version.
    EXPECT_EQ(uuid[6] >> 4, 4);
    // The top two bits of byte 8 must be 10, the standard variant: 0xA7, for instance, leaves 0x80
    // under the mask.
    EXPECT_EQ(uuid[8] & 0xC0, 0x80);
    // The length is given explicitly, because a random byte may be zero and would otherwise end
    // the string early.
    seen.insert(std::string(reinterpret_cast<char *>(uuid), 16));
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST_F(PlatformTest, WriteHandle) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int32_t written = -1;
  EXPECT_TRUE(Platform_WriteHandle(fds[1], "hello", 5, &written));
  EXPECT_EQ(written, 5);
  // With a length of 0 the data pointer may be NULL, and the count is still written.
  EXPECT_TRUE(Platform_WriteHandle(fds[1], nullptr, 0, &written));
  EXPECT_EQ(written, 0);
  // The count is optional; a caller that doesn't need it passes NULL.
  EXPECT_TRUE(Platform_WriteHandle(fds[1], "!", 1, nullptr));
  char buffer[8] = {};
  // Five bytes, none and one arrive together as 6. The zeroed buffer has 8, so the text stays
  // terminated.
  EXPECT_EQ(read(fds[0], buffer, sizeof(buffer)), 6);
  EXPECT_STREQ(buffer, "hello!");
  close(fds[0]);
  close(fds[1]);
  // The descriptor has just been closed, so the write fails with EBADF, which maps to 6.
  EXPECT_FALSE(Platform_WriteHandle(fds[1], "x", 1, &written));
  EXPECT_EQ(Platform_GetLastError(), 6u);
  // Descriptor 1 is used so that the error comes from the negative length, 87, and not from a bad
  // handle.
  EXPECT_FALSE(Platform_WriteHandle(1, "x", -1, &written));
  EXPECT_EQ(Platform_GetLastError(), 87u);
}

TEST_F(PlatformTest, SymbolNamesOfCodeAddresses) {
  PlatformModule z = Platform_LoadLibrary("libz.so.1", true);
  ASSERT_NE(z, nullptr);
  auto *inflate = static_cast<const char *>(Platform_GetProcAddress(z, "inflate"));
  ASSERT_NE(inflate, nullptr);
  char name[256];
  ASSERT_TRUE(Platform_GetSymbolName(inflate, name, sizeof(name)));
  EXPECT_STREQ(name, "inflate");
  // An address within a function resolves to that function, as is needed for return addresses,
  // which seldom point at a function's first byte.
  ASSERT_TRUE(Platform_GetSymbolName(inflate + 1, name, sizeof(name))) << "inside the function";
  EXPECT_STREQ(name, "inflate");
  // C++ names come demangled.
  PlatformModule cxx = Platform_LoadLibrary("libstdc++.so.6", true);
  ASSERT_NE(cxx, nullptr);
  // The lookup takes the mangled symbol, while the name reported for the address is the readable
  // form.
  void *terminate = Platform_GetProcAddress(cxx, "_ZSt9terminatev");
  ASSERT_NE(terminate, nullptr);
  ASSERT_TRUE(Platform_GetSymbolName(terminate, name, sizeof(name)));
  EXPECT_STREQ(name, "std::terminate()");
  // A name that does not fit is no name.
  EXPECT_FALSE(Platform_GetSymbolName(inflate, name, 7));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_INSUFFICIENT_BUFFER);
  EXPECT_STREQ(name, "");
  EXPECT_FALSE(Platform_GetSymbolName(nullptr, name, sizeof(name)));
  Platform_FreeLibrary(cxx);
  Platform_FreeLibrary(z);
}

TEST_F(PlatformTest, RaiseCrashEndsTheProcessWithATrap) {
  EXPECT_EXIT(Platform_RaiseCrash(), testing::KilledBySignal(SIGTRAP), "");
  // Where the trap is let go, as a debugger may, the process still ends.
  EXPECT_EXIT(
      {
        signal(SIGTRAP, SIG_IGN);
        Platform_RaiseCrash();
      },
      testing::ExitedWithCode(1), "");
}

TEST_F(PlatformTest, StandardHandles) {
  EXPECT_EQ(Platform_GetStdHandle(PLATFORM_STD_INPUT), 0);
  EXPECT_EQ(Platform_GetStdHandle(PLATFORM_STD_OUTPUT), 1);
  EXPECT_EQ(Platform_GetStdHandle(PLATFORM_STD_ERROR), 2);
  // 0 is not one of the selectors, although it is a valid descriptor. The failure value is
  // therefore -1, with 6 as the last error.
  EXPECT_EQ(Platform_GetStdHandle(0), -1);
  EXPECT_EQ(Platform_GetLastError(), 6u);
}

} // namespace

TEST(PlatformErrors, NativeStatusCodesConvert) {
  // Codes without an entry, such as the last two, give 317 and never 0, so an unknown status
  // cannot be taken for success.
  const struct {
    uint32_t status;
    uint32_t error;
  } cases[] = {{0x00000000, 0},   {0xC0000022, 5},   {0xC0000034, 2},  {0xC000003A, 3},
               {0xC0000004, 24},  {0xC0000043, 32},  {0x80000005, 234}, {0xC00000BB, 50},
               {0x12345678, 317}, {0xC0FFEE00, 317}};
  for (const auto &c : cases)
    EXPECT_EQ(Platform_NtStatusToError(c.status), c.error) << std::hex << c.status;
}

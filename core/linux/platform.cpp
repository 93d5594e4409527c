// The platform core for Linux: start-up and shut-down, atomic operations,
// threads on pthreads, system identity, process handles on pidfds, modules on
// the dynamic loader, environment and locale, UUIDs, standard handles and the
// console control hook. Errors are in platform-error.cpp, folders in
// platform-folders.cpp.
#include "core/linux/platform.h"
#include "core/linux/platform-internal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/core.h"

static const char kModule[] = "core/linux/platform";

// ---- Module state ----------------------------------------------------------------

// Linux needs a little more than the flag: the console-event pipe, the lock of
// the environment, and the table of open process handles per child we spawned.
struct PlatformState {
  bool initialized = false;
  struct sigaction old_sigpipe {};
  std::atomic<PlatformConsoleCtrlHook> console_hook{nullptr};
  std::once_flag console_once;
  bool console_installed = false;
  int console_pipe[2] = {-1, -1};
  std::mutex environment_lock;
  std::mutex process_lock;
  std::unordered_map<uint32_t, int32_t> children; // pid of a child we spawned -> open handles
  std::vector<int> orphans; // pidfds of spawned children whose handles all closed while they ran
  std::atomic<uint32_t> process_id{0};
};

static PlatformState g_platform;

// ---- Small text helpers ----------------------------------------------------------

// Copies as much as fits, always terminated; true when all of it fitted.
static bool CopyText(char *out, int32_t size, const char *text) {
  if (size <= 0) return false;
  size_t length = strlen(text);
  size_t room = static_cast<size_t>(size) - 1;
  size_t count = length < room ? length : room;
  memcpy(out, text, count);
  out[count] = '\0';
  return count == length;
}

// Copies only a whole text (a cut path is no path); otherwise an empty text.
bool Platform_CopyWhole(char *out, int32_t size, const std::string &text) {
  if (size <= 0) return false;
  if (text.size() >= static_cast<size_t>(size)) {
    out[0] = '\0';
    Platform_SetLastError(PLATFORM_ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

// ---- Start-up and shut-down ------------------------------------------------------

bool Platform_Init() {
  KVT_ASSERT(!g_platform.initialized, "Platform already initialized");
  g_platform.initialized = true;

  // Nothing to start for sockets on Linux. A write to a closed socket or pipe
  // must come back as an error (109 / 10054) as it does on the system, not end
  // the process with SIGPIPE.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &g_platform.old_sigpipe);

  char os_name[120];
  char os_version[120];
  char directory[1024];
  Platform_GetOSName(os_name, sizeof(os_name));
  if (!Platform_GetOSVersion(os_version, sizeof(os_version))) os_version[0] = '\0';
  if (!Platform_GetCurrentDirectory(directory, sizeof(directory))) directory[0] = '\0';
  KVT_LOG(LOG_INFO, 0, "System: %s %s %s", os_name, os_version, Platform_GetArchitectureName());
  char distribution[320];
  if (Platform_GetOSDistribution(distribution, sizeof(distribution)))
    KVT_LOG(LOG_INFO, 0, "Distribution: %s", distribution);
  KVT_LOG(LOG_INFO, 0, "Elevated: %s", Platform_IsElevated() ? "true" : "false");
  KVT_LOG(LOG_INFO, 0, "Process Id: %d", static_cast<int>(Platform_GetProcessId()));
  KVT_LOG(LOG_INFO, 0, "Current Directory: %s", directory);
  return true;
}

bool Platform_Uninit() {
  KVT_ASSERT(g_platform.initialized, "Platform not initialized");
  sigaction(SIGPIPE, &g_platform.old_sigpipe, nullptr);
  g_platform.initialized = false;
  return true;
}

// ---- Atomic operations -------------------------------------------------------------

int32_t Platform_CAS(volatile int32_t *value, int32_t new_value, int32_t expected) {
  KVT_ASSERT((reinterpret_cast<intptr_t>(value) & 3) == 0, "Unaligned value");
  __atomic_compare_exchange_n(value, &expected, new_value, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return expected; // on failure the builtin stores the value found here
}

void *Platform_CASPointer(void *volatile *pointer, void *new_value, void *expected) {
  KVT_ASSERT((reinterpret_cast<intptr_t>(pointer) & (sizeof(void *) - 1)) == 0,
             "Unaligned value");
  __atomic_compare_exchange_n(pointer, &expected, new_value, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return expected;
}

int32_t Platform_Increment(volatile int32_t *value) {
  KVT_ASSERT((reinterpret_cast<intptr_t>(value) & 3) == 0, "Unaligned value");
  return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

int32_t Platform_Decrement(volatile int32_t *value) {
  KVT_ASSERT((reinterpret_cast<intptr_t>(value) & 3) == 0, "Unaligned value");
  return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

int32_t Platform_Add(volatile int32_t *value, int32_t amount) {
  KVT_ASSERT((reinterpret_cast<intptr_t>(value) & 3) == 0, "Unaligned value");
  return __atomic_fetch_add(value, amount, __ATOMIC_SEQ_CST);
}

// ---- Handles -------------------------------------------------------------------------

enum HandleKind : uint32_t { kHandleThread = 1, kHandleProcess = 2 };

// One record per handle. A thread's record is shared by the caller and the
// running thread (two references), so either may finish last.
struct PlatformHandleRecord {
  HandleKind kind;
  std::atomic<int32_t> references{1};
  // Threads.
  pthread_t thread{};
  std::atomic<uint32_t> thread_id{0};
  std::atomic<bool> finished{false};
  uint32_t thread_exit_code = 0; // written before finished is set
  std::mutex join_lock;
  std::condition_variable join_done;
  bool joining = false;
  bool joined = false;
  bool detached = false;
  // Processes.
  int pidfd = -1;
  uint32_t pid = 0;
  bool spawned = false; // a child we started: ours to reap
  bool have_exit_code = false;
  uint32_t process_exit_code = 0;
};

static void Handle_Release(PlatformHandleRecord *record) {
  if (record->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (record->pidfd >= 0) close(record->pidfd);
  delete record;
}

// ---- Threads ------------------------------------------------------------------------

// The start record: function, argument (in this order), and our handle record
// through which the new thread reports its id and exit code.
struct ThreadStart {
  PlatformThreadFunction function;
  void *argument;
  PlatformHandleRecord *handle;
};

uint32_t Platform_ThreadTrampoline(void *record) {
  ThreadStart *start = static_cast<ThreadStart *>(record);
  PlatformThreadFunction function = start->function;
  void *argument = start->argument;
  KVT_FREE(start);
  return function(argument);
}

static std::atomic<PlatformThreadHook> g_thread_hook{nullptr};

void Platform_SetThreadHook(PlatformThreadHook hook) { g_thread_hook.store(hook); }

static void *ThreadEntry(void *record) {
  PlatformHandleRecord *handle = static_cast<ThreadStart *>(record)->handle;
  handle->thread_id.store(Platform_GetCurrentThreadId(), std::memory_order_release);
  handle->thread_id.notify_all();
  PlatformThreadHook hook = g_thread_hook.load();
  if (hook != nullptr) hook(true);
  uint32_t exit_code = Platform_ThreadTrampoline(record);
  // The same hook that prepared the thread tidies it up.
  if (hook != nullptr) hook(false);
  handle->thread_exit_code = exit_code;
  handle->finished.store(true, std::memory_order_release);
  Handle_Release(handle);
  return nullptr;
}

bool Platform_CreateThread(PlatformThreadFunction function, void *argument, uint32_t *thread_id,
                           PlatformHandle *handle) {
  KVT_CHECK_POINTER(thread_id);
  KVT_CHECK_POINTER(handle);
  KVT_CHECK_POINTER(function);
  *thread_id = 0;
  *handle = nullptr;

  ThreadStart *start = static_cast<ThreadStart *>(KVT_ALLOC(sizeof(ThreadStart), 0));
  start->function = function;
  start->argument = argument;
  PlatformHandleRecord *record = new PlatformHandleRecord();
  record->kind = kHandleThread;
  record->references.store(2); // the caller's and the thread's
  start->handle = record;

  int result = pthread_create(&record->thread, nullptr, ThreadEntry, start);
  if (result != 0) {
    KVT_FREE(start);
    delete record;
    // The system reports a thread it cannot start as lack of memory.
    Platform_SetLastError(result == EAGAIN ? PLATFORM_ERROR_NOT_ENOUGH_MEMORY
                                           : Platform_ErrorFromErrno(result));
    return false;
  }
  // The caller gets the thread's id at once, as the system hands it out; the new
  // thread publishes it first thing.
  uint32_t id;
  while ((id = record->thread_id.load(std::memory_order_acquire)) == 0) record->thread_id.wait(0);
  *thread_id = id;
  *handle = record;
  return true;
}

static bool Process_Wait(PlatformHandleRecord *record);

bool Platform_WaitThread(PlatformHandle handle) {
  if (handle == nullptr) {
    Platform_SetLastError(PLATFORM_ERROR_INVALID_HANDLE);
    return false;
  }
  if (handle->kind == kHandleProcess) return Process_Wait(handle);
  std::unique_lock<std::mutex> lock(handle->join_lock);
  // One caller joins; any others wait for it to finish joining.
  while (!handle->joined) {
    if (handle->detached) {
      Platform_SetLastError(PLATFORM_ERROR_INVALID_HANDLE);
      return false;
    }
    if (handle->joining) {
      handle->join_done.wait(lock);
      continue;
    }
    handle->joining = true;
    lock.unlock();
    int result = pthread_join(handle->thread, nullptr);
    lock.lock();
    handle->joining = false;
    if (result == 0) handle->joined = true;
    handle->join_done.notify_all();
    if (result != 0) {
      Platform_SetLastError(Platform_ErrorFromErrno(result));
      return false;
    }
  }
  return true;
}

bool Platform_GetThreadExitCode(PlatformHandle handle, uint32_t *exit_code) {
  KVT_CHECK_POINTER(exit_code);
  *exit_code = 0;
  if (handle == nullptr || handle->kind != kHandleThread) {
    Platform_SetLastError(PLATFORM_ERROR_INVALID_HANDLE);
    return false;
  }
  if (!handle->finished.load(std::memory_order_acquire)) return false;
  *exit_code = handle->thread_exit_code;
  return true;
}

static void Process_CloseRecord(PlatformHandleRecord *record);

bool Platform_CloseHandle(PlatformHandle *handle) {
  KVT_CHECK_POINTER(handle);
  PlatformHandleRecord *record = *handle;
  *handle = nullptr;
  if (record == nullptr) return true;
  if (record->kind == kHandleThread) {
    std::lock_guard<std::mutex> lock(record->join_lock);
    // A thread nobody joins must still give its resources back when it ends.
    if (!record->joined && !record->joining && !record->detached) {
      pthread_detach(record->thread);
      record->detached = true;
    }
  } else {
    Process_CloseRecord(record);
  }
  Handle_Release(record);
  return true;
}

// The ids are kept after the first read (main-thread checks ask on every
// call); a forked child's one thread reads its own again.
static thread_local uint32_t t_thread_id = 0;

static void ForgetIdsInChild() {
  g_platform.process_id.store(0, std::memory_order_relaxed);
  t_thread_id = 0;
}

static void RegisterForkReset() {
  static const bool registered = [] { return pthread_atfork(nullptr, nullptr, ForgetIdsInChild) == 0; }();
  (void)registered;
}

uint32_t Platform_GetCurrentThreadId() {
  if (t_thread_id == 0) {
    RegisterForkReset();
    t_thread_id = static_cast<uint32_t>(gettid());
  }
  return t_thread_id;
}

// Thread priorities become nice values of the thread; background mode is the
// lowest nice value plus the idle I/O class, the nearest to the system's
// background processing mode. Without CAP_SYS_NICE a thread cannot lower its
// nice value again, so leaving background mode restores the I/O class but the
// CPU priority stays low until the thread ends.
static int NiceFromPriority(int32_t priority) {
  if (priority <= PLATFORM_THREAD_PRIORITY_IDLE) return 19;
  if (priority <= PLATFORM_THREAD_PRIORITY_LOWEST) return 10;
  if (priority == PLATFORM_THREAD_PRIORITY_BELOW_NORMAL) return 5;
  if (priority == PLATFORM_THREAD_PRIORITY_NORMAL) return 0;
  if (priority == PLATFORM_THREAD_PRIORITY_ABOVE_NORMAL) return -5;
  if (priority < PLATFORM_THREAD_PRIORITY_TIME_CRITICAL) return -10;
  return -20;
}

static int32_t PriorityFromNice(int nice) {
  if (nice >= 19) return PLATFORM_THREAD_PRIORITY_IDLE;
  if (nice >= 10) return PLATFORM_THREAD_PRIORITY_LOWEST;
  if (nice >= 5) return PLATFORM_THREAD_PRIORITY_BELOW_NORMAL;
  if (nice > -5) return PLATFORM_THREAD_PRIORITY_NORMAL;
  if (nice > -10) return PLATFORM_THREAD_PRIORITY_ABOVE_NORMAL;
  if (nice > -20) return PLATFORM_THREAD_PRIORITY_HIGHEST;
  return PLATFORM_THREAD_PRIORITY_TIME_CRITICAL;
}

static const int kIoprioWhoProcess = 1;
static const int kIoprioClassShift = 13;
static const int kIoprioClassIdle = 3;

static bool SetThreadIoClass(int io_class) {
  return syscall(SYS_ioprio_set, kIoprioWhoProcess, static_cast<int>(gettid()),
                 io_class << kIoprioClassShift) == 0;
}

static bool SetThreadNice(int nice) {
  return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) == 0;
}

int32_t Platform_GetThreadPriority() {
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (nice == -1 && errno != 0) return PLATFORM_THREAD_PRIORITY_NORMAL;
  return PriorityFromNice(nice);
}

bool Platform_SetThreadPriority(int32_t priority) {
  SetThreadNice(NiceFromPriority(priority));
  SetThreadIoClass(0); // end background mode: the I/O class follows the CPU priority again
  return true;
}

int32_t Platform_SetThreadBackground(bool enter) {
  int32_t previous = Platform_GetThreadPriority();
  if (enter) {
    bool background = SetThreadNice(19) && SetThreadIoClass(kIoprioClassIdle);
    if (!background && !SetThreadNice(NiceFromPriority(PLATFORM_THREAD_PRIORITY_BELOW_NORMAL)))
      KVT_LOG(LOG_DEBUG, 0, "Unable to set thread priority");
  }
  return previous;
}

// The kernel keeps 15 bytes of a thread name; cut at a character boundary.
static void CutThreadName(const char *name, char *out) {
  size_t length = strnlen(name, 15);
  if (length == 15 && name[15] != '\0') {
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) length--;
  }
  memcpy(out, name, length);
  out[length] = '\0';
}

bool Platform_SetThreadDescription(PlatformHandle handle, uint32_t thread_id, const char *name) {
  KVT_CHECK_POINTER(name);
  (void)thread_id; // the handle names the thread
  char cut[16];
  CutThreadName(name, cut);
  pthread_t thread = pthread_self();
  if (handle != nullptr) {
    if (handle->kind != kHandleThread || handle->finished.load(std::memory_order_acquire)) {
      Platform_SetLastError(PLATFORM_ERROR_INVALID_HANDLE);
      return false;
    }
    std::lock_guard<std::mutex> lock(handle->join_lock);
    if (handle->joined) {
      Platform_SetLastError(PLATFORM_ERROR_INVALID_HANDLE);
      return false;
    }
    thread = handle->thread;
  }
  int result = pthread_setname_np(thread, cut);
  if (result != 0) {
    Platform_SetLastError(Platform_ErrorFromErrno(result));
    return false;
  }
  return true;
}

// What a debugger shows as a thread's name is its "comm" entry.
void Platform_SetThreadNameForDebugger(uint32_t thread_id, const char *name) {
  KVT_CHECK_POINTER(name);
  char cut[16];
  CutThreadName(name, cut);
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/task/%u/comm", thread_id);
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t written = write(fd, cut, strlen(cut));
  (void)written;
  close(fd);
}

void Platform_Sleep(uint32_t milliseconds) {
  struct timespec remaining;
  remaining.tv_sec = milliseconds / 1000;
  remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

// sched_yield does not say whether another thread ran; the thread's count of
// involuntary switches does, since a yield that switched counts as one.
void Platform_Yield() {
  struct rusage before, after;
  bool counted = getrusage(RUSAGE_THREAD, &before) == 0;
  sched_yield();
  if (!counted || getrusage(RUSAGE_THREAD, &after) != 0 || after.ru_nivcsw == before.ru_nivcsw)
    Platform_Sleep(1);
}

// ---- System identity ---------------------------------------------------------------

bool Platform_GetOSName(char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  CopyText(out, size, "Linux");
  return true;
}

bool Platform_GetOSShortName(char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  CopyText(out, size, "linux");
  return true;
}

bool Platform_GetBundleSuffix(char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  return CopyText(out, size, "linux64");
}

const char *Platform_GetArchitectureName() {
  static const char *const architecture = [] {
    struct utsname name;
    if (uname(&name) != 0) return "i386";
    if (strcmp(name.machine, "x86_64") == 0) return "x86_64";
    if (strcmp(name.machine, "aarch64") == 0 || strcmp(name.machine, "arm64") == 0) return "arm64";
    if (strcmp(name.machine, "ia64") == 0) return "ia64";
    return "i386";
  }();
  return architecture;
}

bool Platform_GetSystemBitness(int32_t *bits) {
  KVT_CHECK_POINTER(bits);
  const char *architecture = Platform_GetArchitectureName();
  *bits = strcmp(architecture, "i386") == 0 ? 32 : 64;
  return true;
}

bool Platform_GetProcessorCount(int32_t *count) {
  KVT_CHECK_POINTER(count);
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  *count = online > 0 ? static_cast<int32_t>(online) : 1;
  return true;
}

bool Platform_GetPageSize(int32_t *size) {
  KVT_CHECK_POINTER(size);
  long page = sysconf(_SC_PAGESIZE);
  *size = page > 0 ? static_cast<int32_t>(page) : 0;
  return *size > 0;
}

bool Platform_AdviseHugePages(void *address, int64_t size) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  uintptr_t start = reinterpret_cast<uintptr_t>(address);
  uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (start + static_cast<uintptr_t>(size > 0 ? size : 0)) & ~(kHuge - 1);
  if (address == nullptr || end <= first) return false;
  return madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE) == 0;
}

namespace {

size_t LargeBufferLength(int64_t size) {
  int32_t bytes = 0;
  if (!Platform_GetPageSize(&bytes)) bytes = 4096;
  size_t page = static_cast<size_t>(bytes);
  return (static_cast<size_t>(size) + page - 1) & ~(page - 1);
}

} // namespace

void *Platform_AllocateLargeBuffer(int64_t size) {
  constexpr size_t kHuge = size_t{2} << 20;
  // Far past any buffer the program asks for, and safe from overflow below.
  if (size <= 0 || size > (int64_t{1} << 40)) return nullptr;
  size_t length = LargeBufferLength(size);
  // Mapped with a huge page to spare, then trimmed to an aligned start.
  size_t span = length + kHuge;
  void *mapping = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(mapping);
  uintptr_t aligned = (start + kHuge - 1) & ~(uintptr_t{kHuge} - 1);
  uintptr_t end = aligned + length;
  if (aligned > start) munmap(mapping, aligned - start);
  if (start + span > end) munmap(reinterpret_cast<void *>(end), start + span - end);
  // A tail shorter than a huge page keeps small pages: it holds no more
  // than the buffer asked for.
  Platform_AdviseHugePages(reinterpret_cast<void *>(aligned), static_cast<int64_t>(length));
  return reinterpret_cast<void *>(aligned);
}

void Platform_FreeLargeBuffer(void *address, int64_t size) {
  if (address == nullptr || size <= 0) return;
  munmap(address, LargeBufferLength(size));
}

uint32_t Platform_GetProcessId() {
  RegisterForkReset();
  uint32_t id = g_platform.process_id.load(std::memory_order_relaxed);
  if (id == 0) {
    id = static_cast<uint32_t>(getpid());
    g_platform.process_id.store(id, std::memory_order_relaxed);
  }
  return id;
}

bool Platform_IsDebuggerPresent() {
  FILE *file = fopen("/proc/self/status", "re");
  if (file == nullptr) return false;
  char line[256];
  bool traced = false;
  while (fgets(line, sizeof(line), file) != nullptr) {
    if (strncmp(line, "TracerPid:", 10) == 0) {
      traced = strtol(line + 10, nullptr, 10) != 0;
      break;
    }
  }
  fclose(file);
  return traced;
}

bool Platform_IsElevated() { return geteuid() == 0; }

bool Platform_GetCurrentDirectory(char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  if (size > 0) out[0] = '\0';
  char *directory = getcwd(nullptr, 0);
  if (directory == nullptr) {
    Platform_SetLastErrorFromErrno(errno);
    return false;
  }
  std::string text = directory;
  free(directory);
  if (text.empty() || text.back() != '/') text += '/';
  return Platform_CopyWhole(out, size, text);
}

bool Platform_GetDiskImage(const char *path, char *out, int32_t size) {
  (void)path;
  KVT_CHECK_POINTER(out);
  if (size > 0) out[0] = '\0';
  return false;
}

// The kernel's release ("6.1.0-18-amd64") gives major, minor and patch level.
bool Platform_GetOSVersionNumbers(PlatformOSVersion *version) {
  KVT_CHECK_POINTER(version);
  *version = PlatformOSVersion{0, 0, 0, 0};
  struct utsname name;
  if (uname(&name) != 0) return false;
  int numbers[3] = {0, 0, 0};
  const char *p = name.release;
  for (int i = 0; i < 3; i++) {
    if (*p < '0' || *p > '9') {
      if (i == 0) return false;
      break;
    }
    long value = strtol(p, const_cast<char **>(&p), 10);
    numbers[i] = value > INT32_MAX ? INT32_MAX : static_cast<int>(value);
    if (*p != '.') break;
    p++;
  }
  version->major = numbers[0];
  version->minor = numbers[1];
  version->build = numbers[2];
  return true;
}

bool Platform_GetOSVersion(char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  PlatformOSVersion version;
  if (!Platform_GetOSVersionNumbers(&version)) {
    if (size > 0) out[0] = '\0';
    KVT_LOG(LOG_ERROR, 0, "Unable to retrieve the OS version");
    return false;
  }
  char text[64];
  snprintf(text, sizeof(text), "%d.%d.%d.%d", version.major, version.minor, version.build,
           version.revision);
  return CopyText(out, size, text);
}

// ---- Processes ----------------------------------------------------------------------
//
// A process handle is a pidfd. The exit status of any child of ours comes from
// waitid(P_PIDFD) without reaping (WNOWAIT), so every open handle can read it.
// Only a child the platform spawned itself is reaped by it, when its last
// handle closes; one whose handles all closed while it ran is kept on an
// orphan list and reaped by a later call. Any other process (a child some
// other part of the program started and waits for, or no child of ours at
// all) is only watched and signalled: reaping it would take its status from
// its owner. Linux gives a non-child's exit status only to its parent.

// Straight system calls: the C library's pidfd header lacks C linkage for C++.
static int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

static int PidfdSendSignal(int pidfd, int signal_number) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0));
}

static void Process_SweepOrphans() {
  // Called with process_lock held.
  std::vector<int> &orphans = g_platform.orphans;
  for (size_t i = 0; i < orphans.size();) {
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    int result = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(orphans[i]), &info,
                        WEXITED | WNOHANG);
    if (result == 0 && info.si_pid == 0) {
      i++;
      continue;
    }
    close(orphans[i]);
    orphans[i] = orphans.back();
    orphans.pop_back();
  }
}

// A handle on the process; spawned marks it as a child the platform started
// (the first handle on it), whose reaping falls to the platform.
static bool Process_Open(uint32_t process_id, bool spawned, PlatformHandle *handle) {
  KVT_CHECK_POINTER(handle);
  *handle = nullptr;
  if (process_id == 0 || process_id > static_cast<uint32_t>(INT_MAX)) {
    Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
    return false;
  }
  int fd = PidfdOpen(static_cast<pid_t>(process_id));
  if (fd < 0) {
    Platform_SetLastErrorFromErrno(errno);
    return false;
  }
  PlatformHandleRecord *record = new PlatformHandleRecord();
  record->kind = kHandleProcess;
  record->pidfd = fd;
  record->pid = process_id;
  {
    std::lock_guard<std::mutex> lock(g_platform.process_lock);
    auto child = g_platform.children.find(process_id);
    if (spawned || child != g_platform.children.end()) {
      record->spawned = true;
      g_platform.children[process_id]++;
    }
    Process_SweepOrphans();
  }
  *handle = record;
  return true;
}

bool Platform_OpenProcess(uint32_t process_id, PlatformHandle *handle) {
  return Process_Open(process_id, false, handle);
}

bool Platform_OpenSpawnedChild(uint32_t process_id, PlatformHandle *handle) {
  return Process_Open(process_id, true, handle);
}

// Reaps a spawned child when the last handle to it closes, or hands it to the
// orphan list while it runs. Other processes' pidfds are simply closed.
static void Process_CloseRecord(PlatformHandleRecord *record) {
  std::lock_guard<std::mutex> lock(g_platform.process_lock);
  auto child = g_platform.children.find(record->pid);
  if (record->spawned && child != g_platform.children.end() && --child->second <= 0) {
    g_platform.children.erase(child);
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    int result = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(record->pidfd), &info,
                        WEXITED | WNOHANG);
    if (result == 0 && info.si_pid == 0) {
      // Still running: keep its pidfd to reap it later.
      g_platform.orphans.push_back(record->pidfd);
      record->pidfd = -1;
    }
  }
  Process_SweepOrphans();
}

bool Platform_CloseProcess(PlatformHandle *handle) {
  KVT_CHECK_POINTER(handle);
  return Platform_CloseHandle(handle);
}

static bool Process_Wait(PlatformHandleRecord *record) {
  struct pollfd poller = {record->pidfd, POLLIN, 0};
  for (;;) {
    int result = poll(&poller, 1, -1);
    if (result > 0) return true;
    if (result < 0 && errno != EINTR) {
      Platform_SetLastErrorFromErrno(errno);
      return false;
    }
  }
}

bool Platform_TerminateProcess(PlatformHandle handle, uint32_t exit_code) {
  // Linux cannot impose an exit status on another process: the process ends by
  // SIGKILL and its parent reads 128 + 9.
  (void)exit_code;
  if (handle == nullptr || handle->kind != kHandleProcess) {
    Platform_SetLastError(PLATFORM_ERROR_INVALID_HANDLE);
    return false;
  }
  if (PidfdSendSignal(handle->pidfd, SIGKILL) != 0) {
    Platform_SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool Platform_InterruptProcess(PlatformHandle handle) {
  if (handle == nullptr || handle->kind != kHandleProcess) {
    Platform_SetLastError(PLATFORM_ERROR_INVALID_HANDLE);
    return false;
  }
  if (PidfdSendSignal(handle->pidfd, SIGINT) != 0) {
    Platform_SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool Platform_TerminateProcessById(uint32_t process_id, uint32_t exit_code) {
  PlatformHandle handle = nullptr;
  if (!Platform_OpenProcess(process_id, &handle)) return false;
  bool terminated = Platform_TerminateProcess(handle, exit_code);
  uint32_t error = Platform_GetLastError();
  Platform_CloseHandle(&handle);
  Platform_SetLastError(error);
  return terminated;
}

bool Platform_BreakIntoDebugger() {
  if (!Platform_IsDebuggerPresent()) return false;
  raise(SIGTRAP);
  return true;
}

void Platform_RaiseCrash() {
  raise(SIGTRAP);
  _exit(1);
}

bool Platform_IsProcessRunning(PlatformHandle handle) {
  if (handle == nullptr) return true; // a failing wait reads as running
  if (handle->kind == kHandleThread) return !handle->finished.load(std::memory_order_acquire);
  struct pollfd poller = {handle->pidfd, POLLIN, 0};
  int result;
  do {
    result = poll(&poller, 1, 0);
  } while (result < 0 && errno == EINTR);
  return result <= 0;
}

// The exit code of a child that ended normally is its status; a child ended by
// a signal reads as 128 plus the signal number, as shells report it.
bool Platform_GetProcessExitCode(PlatformHandle handle, uint32_t *exit_code) {
  KVT_CHECK_POINTER(exit_code);
  *exit_code = 0;
  if (handle == nullptr || handle->kind != kHandleProcess) {
    Platform_SetLastError(PLATFORM_ERROR_INVALID_HANDLE);
    return false;
  }
  std::lock_guard<std::mutex> lock(g_platform.process_lock);
  if (!handle->have_exit_code) {
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    int result = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(handle->pidfd), &info,
                        WEXITED | WNOHANG | WNOWAIT);
    if (result != 0) {
      // Not our child: Linux keeps its status from us.
      Platform_SetLastError(errno == ECHILD ? PLATFORM_ERROR_NOT_SUPPORTED
                                            : Platform_ErrorFromErrno(errno));
      return false;
    }
    if (info.si_pid == 0) return false; // still running
    handle->process_exit_code = info.si_code == CLD_EXITED
                                    ? static_cast<uint32_t>(info.si_status)
                                    : 128u + static_cast<uint32_t>(info.si_status);
    handle->have_exit_code = true;
  }
  *exit_code = handle->process_exit_code;
  return true;
}

uint32_t Platform_GetProcessIdOfHandle(PlatformHandle handle) {
  if (handle == nullptr || handle->kind != kHandleProcess) return 0;
  return handle->pid;
}

// ---- Modules ----------------------------------------------------------------------------

PlatformModule Platform_GetModuleHandle(const char *name) {
  if (name == nullptr || name[0] == '\0') return dlopen(nullptr, RTLD_LAZY);
  // Only a module that is already loaded; the extra reference is given back
  // at once, as the system's handle carries none.
  void *module = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
  if (module == nullptr) {
    Platform_SetLastError(PLATFORM_ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  dlclose(module);
  return module;
}

// The loader's text of the last failure on this thread, else fallback.
static void CopyLoaderError(const char *fallback, char *error, int32_t size) {
  const char *why = dlerror();
  if (size > 0) snprintf(error, static_cast<size_t>(size), "%s", why != nullptr ? why : fallback);
}

void *Platform_OpenLibraryAtFirstUse(const char *soname, const char *test_variable, char *error,
                                     int32_t size) {
  KVT_CHECK_POINTER(soname);
  KVT_CHECK_POINTER(error);
  const char *name = soname;
#if defined(KVT_TEST_HOOKS)
  const char *replacement = test_variable != nullptr ? getenv(test_variable) : nullptr;
  if (replacement != nullptr && replacement[0] != '\0') name = replacement;
#else
  (void)test_variable;
#endif
  // Local: the program reaches the library only through the entries it
  // resolves, and nothing loaded later should bind to its symbols by chance.
  void *library = dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (library == nullptr) CopyLoaderError(name, error, size);
  return library;
}

void *Platform_FindLibraryEntry(void *library, const char *name, char *error, int32_t size) {
  KVT_CHECK_POINTER(library);
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(error);
  dlerror(); // a stale text would name another failure
  void *entry = dlsym(library, name);
  if (entry == nullptr) CopyLoaderError(name, error, size);
  return entry;
}

static bool ExecutablePath(std::string *path) {
  char buffer[PATH_MAX + 1];
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (length <= 0) {
    Platform_SetLastErrorFromErrno(errno);
    return false;
  }
  buffer[length] = '\0';
  *path = buffer;
  return true;
}

static bool ModulePath(PlatformModule module, std::string *path) {
  if (module == nullptr) return ExecutablePath(path);
  struct link_map *map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    Platform_SetLastError(PLATFORM_ERROR_INVALID_HANDLE);
    return false;
  }
  if (map->l_name == nullptr || map->l_name[0] == '\0') return ExecutablePath(path);
  if (map->l_name[0] == '/') {
    *path = map->l_name;
    return true;
  }
  char *resolved = realpath(map->l_name, nullptr);
  if (resolved == nullptr) {
    Platform_SetLastErrorFromErrno(errno);
    return false;
  }
  *path = resolved;
  free(resolved);
  return true;
}

bool Platform_GetModuleFileName(PlatformModule module, char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  if (size > 0) out[0] = '\0';
  std::string path;
  if (!ModulePath(module, &path)) return false;
  return Platform_CopyWhole(out, size, path);
}

bool Platform_GetModuleDirectory(PlatformModule module, char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  if (size > 0) out[0] = '\0';
  std::string path;
  if (!ModulePath(module, &path)) return false;
  size_t slash = path.rfind('/');
  path = slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1);
  return Platform_CopyWhole(out, size, path);
}

PlatformModule Platform_GetThisModule() {
  Dl_info info;
  struct link_map *map = nullptr;
  if (dladdr1(reinterpret_cast<void *>(&Platform_GetThisModule), &info,
              reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) != 0 &&
      map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
    void *module = dlopen(map->l_name, RTLD_LAZY | RTLD_NOLOAD);
    if (module != nullptr) {
      dlclose(module);
      return module;
    }
  }
  return dlopen(nullptr, RTLD_LAZY); // linked into the executable
}

void *Platform_GetProcAddress(PlatformModule module, const char *name) {
  KVT_CHECK_POINTER(name);
  if (module == nullptr) return nullptr;
  void *entry = dlsym(module, name);
  if (entry == nullptr) Platform_SetLastError(PLATFORM_ERROR_PROC_NOT_FOUND);
  return entry;
}

bool Platform_GetSymbolName(const void *address, char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  if (size > 0) out[0] = '\0';
  Dl_info info;
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_sname == nullptr) {
    Platform_SetLastError(PLATFORM_ERROR_PROC_NOT_FOUND);
    return false;
  }
  // The memory tracker asks while it holds its lock: nothing here may
  // allocate through the memory layer.
  int status = 0;
  char *demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  const char *name = demangled != nullptr ? demangled : info.dli_sname;
  size_t length = strlen(name);
  bool fits = size > 0 && length < static_cast<size_t>(size);
  if (fits)
    memcpy(out, name, length + 1);
  else
    Platform_SetLastError(PLATFORM_ERROR_INSUFFICIENT_BUFFER);
  free(demangled);
  return fits;
}

bool Platform_FreeLibrary(PlatformModule module) {
  if (module != nullptr) dlclose(module);
  return true;
}

// The dynamic loader has no per-process search-directory switch; the loader
// never searches the current directory unless told to.
bool Platform_SetDefaultDllDirectories(uint32_t flags) {
  (void)flags;
  Platform_SetLastError(PLATFORM_ERROR_CALL_NOT_IMPLEMENTED);
  return false;
}

// ---- Environment -----------------------------------------------------------------------
//
// setenv and getenv are not safe against each other; our own calls take one
// lock so that they at least never race among themselves.

bool Platform_GetEnvironmentVariable(const char *name, char *out, int32_t size) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(out);
  if (size > 0) out[0] = '\0';
  std::lock_guard<std::mutex> lock(g_platform.environment_lock);
  const char *value = getenv(name);
  if (value == nullptr) {
    Platform_SetLastError(203); // ERROR_ENVVAR_NOT_FOUND
    return false;
  }
  return Platform_CopyWhole(out, size, value);
}

bool Platform_SetEnvironmentVariable(const char *name, const char *value) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(value);
  std::lock_guard<std::mutex> lock(g_platform.environment_lock);
  if (setenv(name, value, 1) != 0) {
    Platform_SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool Platform_UnsetEnvironmentVariable(const char *name) {
  KVT_CHECK_POINTER(name);
  std::lock_guard<std::mutex> lock(g_platform.environment_lock);
  if (unsetenv(name) != 0) {
    Platform_SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

// ---- Locale ---------------------------------------------------------------------------------

static bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool Platform_ParseLocale(const char *locale, char *language, int32_t language_size, char *country,
                          int32_t country_size) {
  KVT_CHECK_POINTER(language);
  KVT_CHECK_POINTER(country);
  const char *text = locale != nullptr ? locale : "";
  // The language: two or three letters up to "_", "." or "@".
  size_t language_length = 0;
  while (IsAsciiLetter(text[language_length])) language_length++;
  char end = text[language_length];
  bool valid = (language_length == 2 || language_length == 3) &&
               (end == '\0' || end == '_' || end == '.' || end == '@');
  if (!valid) {
    // "C", "POSIX", "C.UTF-8" and anything unreadable: the neutral default.
    bool fitted = CopyText(language, language_size, "en");
    return CopyText(country, country_size, "US") && fitted;
  }
  char lang[4];
  for (size_t i = 0; i < language_length; i++)
    lang[i] = static_cast<char>(text[i] | 0x20);
  lang[language_length] = '\0';
  bool fitted = CopyText(language, language_size, lang);

  // The country: two letters or three digits after "_".
  char region[4] = "";
  if (end == '_') {
    const char *p = text + language_length + 1;
    size_t length = 0;
    while (length < 4 && p[length] != '\0' && p[length] != '.' && p[length] != '@') length++;
    bool letters = length == 2 && IsAsciiLetter(p[0]) && IsAsciiLetter(p[1]);
    bool digits = length == 3 && p[0] >= '0' && p[0] <= '9' && p[1] >= '0' && p[1] <= '9' &&
                  p[2] >= '0' && p[2] <= '9';
    if (letters || digits) {
      for (size_t i = 0; i < length; i++)
        region[i] = letters ? static_cast<char>(p[i] & ~0x20) : p[i];
      region[length] = '\0';
    }
  }
  if (region[0] == '\0') {
    CopyText(country, country_size, "");
    return false;
  }
  return CopyText(country, country_size, region) && fitted;
}

// The locale of messages, as the C library chooses it: LC_ALL, LC_MESSAGES, LANG.
static std::string LocaleName() {
  std::lock_guard<std::mutex> lock(g_platform.environment_lock);
  for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char *value = getenv(name);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return "C";
}

bool Platform_GetLocaleLanguage(char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  char language[8];
  char country[8];
  std::string name = LocaleName();
  // A missing country does not make the language wrong.
  Platform_ParseLocale(name.c_str(), language, sizeof(language), country, sizeof(country));
  return CopyText(out, size, language);
}

bool Platform_GetLocaleCountry(char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  char language[8];
  std::string name = LocaleName();
  return Platform_ParseLocale(name.c_str(), language, sizeof(language), out, size);
}

// ---- Identifiers, standard handles, keys ---------------------------------------------------

bool Platform_CreateUuid(uint8_t *out16) {
  KVT_CHECK_POINTER(out16);
  uint8_t bytes[16];
  size_t filled = 0;
  while (filled < sizeof(bytes)) {
    ssize_t got = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      Platform_SetLastErrorFromErrno(errno);
      return false;
    }
    filled += static_cast<size_t>(got);
  }
  // A random UUID: version 4, RFC 4122 variant.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  memcpy(out16, bytes, sizeof(bytes));
  return true;
}

bool Platform_WriteHandle(int handle, const void *buffer, int32_t length, int32_t *written) {
  if (written != nullptr) *written = 0;
  if (length < 0) {
    Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
    return false;
  }
  if (length > 0) KVT_CHECK_POINTER(buffer);
  const char *bytes = static_cast<const char *>(buffer);
  int32_t done = 0;
  while (done < length) {
    ssize_t result = write(handle, bytes + done, static_cast<size_t>(length - done));
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) {
      // A write that takes nothing would be asked again forever: the device
      // is full.
      if (result < 0)
        Platform_SetLastErrorFromErrno(errno);
      else
        Platform_SetLastError(PLATFORM_ERROR_HANDLE_DISK_FULL);
      if (written != nullptr) *written = done;
      return false;
    }
    done += static_cast<int32_t>(result);
  }
  if (written != nullptr) *written = done;
  return true;
}

void Platform_WriteStandardError(const char *text, int32_t size) {
  int32_t done = 0;
  while (text != nullptr && done < size) {
    ssize_t wrote = write(STDERR_FILENO, text + done, static_cast<size_t>(size - done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<int32_t>(wrote);
  }
}

const char *Platform_GetProgramName() { return program_invocation_short_name; }

void Platform_ExitNow(int32_t code) { _exit(code); }

int Platform_GetStdHandle(int32_t number) {
  switch (number) {
  case PLATFORM_STD_INPUT:
    return STDIN_FILENO;
  case PLATFORM_STD_OUTPUT:
    return STDOUT_FILENO;
  case PLATFORM_STD_ERROR:
    return STDERR_FILENO;
  default:
    Platform_SetLastError(PLATFORM_ERROR_INVALID_HANDLE);
    return -1;
  }
}

// ---- Console control events ----------------------------------------------------------------
//
// A signal handler may do almost nothing, so it only writes the event to a pipe;
// a watcher thread reads it and calls the hook, as the system calls its console
// handler on a thread of its own. Events the hook handles do not end the
// process; without a hook a signal keeps its default action.

bool Platform_SetConsoleCtrlHook(PlatformConsoleCtrlHook hook) {
  g_platform.console_hook.store(hook);
  return true;
}

bool Platform_ConsoleCtrlHandler(uint32_t event) {
  PlatformConsoleCtrlHook hook = g_platform.console_hook.load();
  if (hook != nullptr) hook(event);
  return true;
}

static uint32_t EventFromSignal(int signal_number) {
  if (signal_number == SIGINT) return PLATFORM_CTRL_C;
  if (signal_number == SIGHUP) return PLATFORM_CTRL_CLOSE;
  return PLATFORM_CTRL_SHUTDOWN;
}

static void ConsoleSignal(int signal_number) {
  int saved = errno;
  uint8_t number = static_cast<uint8_t>(signal_number);
  ssize_t written = write(g_platform.console_pipe[1], &number, 1);
  (void)written; // a full pipe already holds events to deliver
  errno = saved;
}

static void *ConsoleWatcher(void *) {
  pthread_setname_np(pthread_self(), "console-ctrl");
  for (;;) {
    uint8_t number;
    ssize_t got = read(g_platform.console_pipe[0], &number, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1) return nullptr;
    if (g_platform.console_hook.load() == nullptr) {
      // Nobody handles console events: the signal does what it would have done,
      // so that the process can still be interrupted or shut down.
      signal(number, SIG_DFL);
      kill(getpid(), number);
      continue;
    }
    Platform_ConsoleCtrlHandler(EventFromSignal(number));
  }
}

static void InstallConsoleHandler() {
  if (pipe2(g_platform.console_pipe, O_CLOEXEC) != 0) {
    Platform_SetLastErrorFromErrno(errno);
    return;
  }
  // The handler must never block on a full pipe.
  fcntl(g_platform.console_pipe[1], F_SETFL, O_NONBLOCK);
  // The watcher must not take the signals itself, or the pipe would never be read.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  pthread_t watcher;
  int result = pthread_create(&watcher, nullptr, ConsoleWatcher, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (result != 0) {
    close(g_platform.console_pipe[0]);
    close(g_platform.console_pipe[1]);
    g_platform.console_pipe[0] = g_platform.console_pipe[1] = -1;
    Platform_SetLastError(PLATFORM_ERROR_NOT_ENOUGH_MEMORY);
    return;
  }
  pthread_detach(watcher);
  struct sigaction action {};
  action.sa_handler = ConsoleSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A hang-up ignored by whoever started us (nohup) stays ignored: the
  // program was meant to outlive its terminal.
  struct sigaction hangup {};
  if (sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler != SIG_IGN)
    sigaction(SIGHUP, &action, nullptr);
  g_platform.console_installed = true;
}

bool Platform_InstallConsoleCtrlHandler() {
  std::call_once(g_platform.console_once, InstallConsoleHandler);
  return g_platform.console_installed;
}

// ---- Child process groups -------------------------------------------------------------------
//
// Slots read by a program that ends at once (from any thread): plain atomics,
// no lock and no allocation.

namespace {

constexpr int kChildGroupSlots = 16;
std::atomic<int32_t> g_child_groups[kChildGroupSlots];

} // namespace

bool Platform_AddChildGroup(int32_t group) {
  if (group <= 0) return false;
  for (std::atomic<int32_t> &slot : g_child_groups) {
    int32_t empty = 0;
    if (slot.compare_exchange_strong(empty, group)) return true;
  }
  return false;
}

void Platform_RemoveChildGroup(int32_t group) {
  if (group <= 0) return;
  for (std::atomic<int32_t> &slot : g_child_groups) {
    int32_t expected = group;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

int32_t Platform_KillChildGroups() {
  int32_t killed = 0;
  for (std::atomic<int32_t> &slot : g_child_groups) {
    int32_t group = slot.exchange(0);
    if (group > 0 && kill(-group, SIGKILL) == 0) killed++;
  }
  return killed;
}

bool Platform_ReadSmallFile(const char *path, std::string *text, size_t limit) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Platform_SetLastErrorFromErrno(errno);
    return false;
  }
  text->clear();
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text->append(buffer, static_cast<size_t>(got));
    if (text->size() >= limit) break;
  }
  close(fd);
  if (text->size() > limit) text->resize(limit);
  return true;
}

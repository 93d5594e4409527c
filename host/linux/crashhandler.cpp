// Fatal signals: a text dump written with async-signal-safe calls only.
#include "host/linux/crashhandler.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/linux/platform.h"

extern char **environ;

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
constexpr size_t kAltStackSize = 256 * 1024;
constexpr int kMaxFrames = 64;
constexpr size_t kScanBytes = 16 * 1024;
constexpr size_t kMapsSize = 1024 * 1024;
constexpr size_t kOutSize = 64 * 1024;

struct CrashHandlerState {
  bool installed = false;
  std::string directory, id, dump_path, notes_path;
  std::vector<std::string> argv;
  std::vector<char *> argv_pointers;
  CrashHandlerCallback callback = nullptr;
  void *context = nullptr;
  struct sigaction previous[kSignalCount];
  std::atomic<bool> crashing{false};
  // Written only by the one crashing thread.
  char maps[kMapsSize];
  size_t maps_length = 0;
  char out[kOutSize];
  size_t out_length = 0;
  int fd = -1;
};
CrashHandlerState *g_crash = nullptr;

// The published notes. A crash sets g_notes_frozen before it reads a slot;
// a publisher that swapped a text out frees it only while that is unset.
// Both sides use sequentially consistent order, so a text the handler got
// is always seen as frozen by the publisher that replaced it.
struct Note {
  std::string text;
};
std::atomic<Note *> g_notes[CRASH_HANDLER_NOTE_SLOTS];
std::atomic<bool> g_notes_frozen{false};

// ---- Output without the allocator or stdio ----------------------------------------------

void WriteAll(const char *bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(g_crash->fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

void Flush() {
  WriteAll(g_crash->out, g_crash->out_length);
  g_crash->out_length = 0;
}

void Put(const char *text, size_t length) {
  if (g_crash->out_length + length > kOutSize) Flush();
  if (length > kOutSize) length = kOutSize;
  memcpy(g_crash->out + g_crash->out_length, text, length);
  g_crash->out_length += length;
}

void PutText(const char *text) { Put(text, strlen(text)); }

void PutHex(uint64_t value) {
  char digits[18] = {'0', 'x'};
  for (int i = 0; i < 16; i++) digits[2 + i] = "0123456789abcdef"[(value >> ((15 - i) * 4)) & 0xF];
  Put(digits, sizeof(digits));
}

void PutDecimal(int64_t value) {
  char digits[24];
  int n = sizeof(digits);
  bool negative = value < 0;
  uint64_t rest = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    digits[--n] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  if (negative) digits[--n] = '-';
  Put(digits + n, sizeof(digits) - static_cast<size_t>(n));
}

// ---- Memory and mappings ---------------------------------------------------------------

// Reads our own memory through the kernel: a bad address fails, never faults.
bool ReadWord(uint64_t address, uint64_t *value) {
  struct iovec local = {value, sizeof(*value)};
  struct iovec remote = {reinterpret_cast<void *>(address), sizeof(*value)};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == sizeof(*value);
}

void ReadMaps() {
  g_crash->maps_length = 0;
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (g_crash->maps_length < kMapsSize - 1) {
    ssize_t n = read(fd, g_crash->maps + g_crash->maps_length, kMapsSize - 1 - g_crash->maps_length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    g_crash->maps_length += static_cast<size_t>(n);
  }
  g_crash->maps[g_crash->maps_length] = 0;
  close(fd);
}

uint64_t ParseHex(const char **p) {
  uint64_t value = 0;
  for (;; (*p)++) {
    char c = **p;
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return value;
    value = value * 16 + static_cast<uint64_t>(digit);
  }
}

// One line of the maps: "start-end perms offset dev inode path".
struct Mapping {
  uint64_t start, end, offset;
  bool executable;
  const char *path; // into the buffer, up to the line end
  size_t path_length;
};

bool ParseMapping(const char *line, const char *line_end, Mapping *map) {
  const char *p = line;
  map->start = ParseHex(&p);
  if (*p++ != '-') return false;
  map->end = ParseHex(&p);
  if (*p++ != ' ' || line_end - p < 5) return false;
  map->executable = p[2] == 'x';
  p += 5;
  map->offset = ParseHex(&p);
  // Skip device and inode to the path.
  for (int field = 0; field < 2 && p < line_end; field++) {
    while (p < line_end && *p == ' ') p++;
    while (p < line_end && *p != ' ') p++;
  }
  while (p < line_end && *p == ' ') p++;
  map->path = p;
  map->path_length = static_cast<size_t>(line_end - p);
  return true;
}

template <typename Visit> void ForEachMapping(Visit visit) {
  const char *p = g_crash->maps;
  const char *end = p + g_crash->maps_length;
  while (p < end) {
    const char *line_end = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (line_end == nullptr) line_end = end;
    Mapping map;
    if (ParseMapping(p, line_end, &map) && !visit(map)) return;
    p = line_end + 1;
  }
}

bool FindExecutable(uint64_t address, Mapping *found) {
  bool hit = false;
  ForEachMapping([&](const Mapping &map) {
    if (!map.executable || address < map.start || address >= map.end) return true;
    *found = map;
    hit = true;
    return false;
  });
  return hit;
}

// The load bias of the module a mapping belongs to: where the module's
// offset 0 is mapped, for a position-independent module (its ELF header says
// so); 0 for a fixed-address executable.
uint64_t LoadBias(const Mapping &code) {
  if (code.path_length == 0 || code.path[0] != '/') return code.start - code.offset;
  uint64_t base = 0;
  bool found = false;
  ForEachMapping([&](const Mapping &map) {
    if (map.offset != 0 || map.path_length != code.path_length ||
        memcmp(map.path, code.path, code.path_length) != 0)
      return true;
    base = map.start;
    found = true;
    return false;
  });
  if (!found) return code.start - code.offset;
  uint64_t word = 0; // bytes 16-17 of the ELF header hold its type
  if (ReadWord(base + 16, &word) && (word & 0xFFFF) == 2 /* ET_EXEC */) return 0;
  return base;
}

// "address module address-in-module": what addr2line takes for the module.
void PutLocation(int index, uint64_t address) {
  PutText(" ");
  PutDecimal(index);
  PutText(" ");
  PutHex(address);
  Mapping map;
  if (FindExecutable(address, &map)) {
    PutText(" ");
    if (map.path_length > 0) Put(map.path, map.path_length);
    else PutText("[anonymous]");
    PutText(" ");
    PutHex(address - LoadBias(map));
  }
  PutText("\n");
}

// ---- The dump --------------------------------------------------------------------------

const char *SignalName(int signal) {
  switch (signal) {
  case SIGSEGV: return "SIGSEGV";
  case SIGBUS: return "SIGBUS";
  case SIGILL: return "SIGILL";
  case SIGFPE: return "SIGFPE";
  case SIGABRT: return "SIGABRT";
  case SIGTRAP: return "SIGTRAP";
  default: return "signal";
  }
}

void PutRegisters(const ucontext_t *context, uint64_t *pc, uint64_t *sp, uint64_t *fp) {
  *pc = *sp = *fp = 0;
  PutText("registers\n");
#if defined(__x86_64__)
  static const struct {
    const char *name;
    int index;
  } kRegisters[] = {{"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX},
                    {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"rbp", REG_RBP}, {"rsp", REG_RSP},
                    {"r8", REG_R8},   {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11},
                    {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14}, {"r15", REG_R15},
                    {"rip", REG_RIP}, {"eflags", REG_EFL}};
  for (const auto &reg : kRegisters) {
    PutText(" ");
    PutText(reg.name);
    PutText(" ");
    PutHex(static_cast<uint64_t>(context->uc_mcontext.gregs[reg.index]));
    PutText("\n");
  }
  *pc = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
  *sp = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RSP]);
  *fp = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RBP]);
#elif defined(__aarch64__)
  for (int i = 0; i < 31; i++) {
    PutText(" x");
    PutDecimal(i);
    PutText(" ");
    PutHex(context->uc_mcontext.regs[i]);
    PutText("\n");
  }
  PutText(" sp ");
  PutHex(context->uc_mcontext.sp);
  PutText("\n pc ");
  PutHex(context->uc_mcontext.pc);
  PutText("\n");
  *pc = context->uc_mcontext.pc;
  *sp = context->uc_mcontext.sp;
  *fp = context->uc_mcontext.regs[29];
#else
  (void)context;
#endif
}

// Frame pointers first: each frame holds the caller's frame pointer and the
// return address. Code without them (the C library) breaks the chain, so a
// scan of the stack for words that point into code follows.
void PutBacktrace(uint64_t pc, uint64_t sp, uint64_t fp) {
  PutText("backtrace\n");
  PutLocation(0, pc);
  for (int frame = 1; frame < kMaxFrames && fp != 0; frame++) {
    uint64_t next = 0, ret = 0;
    if (!ReadWord(fp, &next) || !ReadWord(fp + 8, &ret) || ret == 0) break;
    PutLocation(frame, ret);
    if (next <= fp) break; // stacks grow down: the chain must climb
    fp = next;
  }
  PutText("scan\n");
  int found = 0;
  for (uint64_t at = sp; at < sp + kScanBytes && found < kMaxFrames; at += 8) {
    uint64_t word = 0;
    if (!ReadWord(at, &word)) break;
    Mapping map;
    if (word != 0 && FindExecutable(word, &map)) PutLocation(found++, word);
  }
}

void PutMappings() {
  PutText("mappings\n");
  ForEachMapping([](const Mapping &map) {
    if (!map.executable) return true;
    PutText(" ");
    PutHex(map.start);
    PutText(" ");
    PutHex(map.end);
    PutText(" ");
    PutHex(map.offset);
    PutText(" ");
    Put(map.path, map.path_length);
    PutText("\n");
    return true;
  });
}

void WriteDump(int signal, const siginfo_t *info, const ucontext_t *context) {
  // Exclusive and no link followed: a planted file or link is never written.
  g_crash->fd = open(g_crash->dump_path.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (g_crash->fd < 0) return;
  ReadMaps();
  PutText("KVTCRASH 1\nsignal ");
  PutDecimal(signal);
  PutText(" ");
  PutText(SignalName(signal));
  PutText(" code ");
  PutDecimal(info->si_code);
  PutText("\naddress ");
  PutHex(reinterpret_cast<uint64_t>(info->si_addr));
  PutText("\nprocess ");
  PutDecimal(getpid());
  PutText("\nthread ");
  PutDecimal(static_cast<int64_t>(syscall(SYS_gettid)));
  PutText("\n");
  uint64_t pc, sp, fp;
  PutRegisters(context, &pc, &sp, &fp);
  PutBacktrace(pc, sp, fp);
  PutMappings();
  Flush();
  close(g_crash->fd);
  g_crash->fd = -1;
}

void WriteNotes() {
  g_notes_frozen.store(true);
  g_crash->fd = open(g_crash->notes_path.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (g_crash->fd < 0) return;
  PutText("[");
  for (int slot = 0; slot < CRASH_HANDLER_NOTE_SLOTS; slot++) {
    if (slot > 0) PutText(",");
    Note *note = g_notes[slot].load();
    if (note == nullptr || note->text.empty()) PutText("null");
    else {
      Flush(); // a text of any size goes out as it is
      WriteAll(note->text.data(), note->text.size());
    }
  }
  PutText("]\n");
  Flush();
  close(g_crash->fd);
  g_crash->fd = -1;
}

void OnFatalSignal(int signal, siginfo_t *info, void *context) {
  if (g_crash->crashing.exchange(true)) {
    // Another thread is writing the dump; it ends the process.
    for (;;) pause();
  }
  WriteDump(signal, info, static_cast<const ucontext_t *>(context));
  WriteNotes();
  if (g_crash->callback != nullptr)
    g_crash->callback(g_crash->context, g_crash->directory.c_str(), g_crash->id.c_str());
  // Straight to the kernel: no exit handler (nor a sanitizer's leak check)
  // may run in a crashed process.
  syscall(SYS_exit_group, 255);
  for (;;) pause();
}

// ---- Alternate stacks ------------------------------------------------------------------

// A stack overflow leaves no room on the thread's own stack, so the handler
// runs on one of these (a guard page below each).
void *MakeAltStack() {
  void *memory = mmap(nullptr, kAltStackSize + 4096, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  mprotect(memory, 4096, PROT_NONE);
  stack_t stack = {};
  stack.ss_sp = static_cast<char *>(memory) + 4096;
  stack.ss_size = kAltStackSize;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, kAltStackSize + 4096);
    return nullptr;
  }
  return memory;
}

void DropAltStack(void *memory) {
  if (memory == nullptr) return;
  stack_t off = {};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  munmap(memory, kAltStackSize + 4096);
}

thread_local void *t_alt_stack = nullptr;
void *g_main_alt_stack = nullptr;

void ThreadHook(bool starting) {
  if (starting) {
    if (t_alt_stack == nullptr) t_alt_stack = MakeAltStack();
  } else {
    DropAltStack(t_alt_stack);
    t_alt_stack = nullptr;
  }
}

} // namespace

bool CrashHandler_Install(const char *directory, const char *id,
                          const std::vector<std::string> &argv, CrashHandlerCallback callback,
                          void *context) {
  if (directory == nullptr || id == nullptr || argv.empty()) return false;
  if (g_crash != nullptr) CrashHandler_Uninstall();
  g_crash = new CrashHandlerState();
  g_crash->directory = directory;
  g_crash->id = id;
  g_crash->dump_path = g_crash->directory + id + ".dmp";
  g_crash->notes_path = g_crash->directory + id + ".notes";
  g_crash->argv = argv;
  for (std::string &arg : g_crash->argv) g_crash->argv_pointers.push_back(arg.data());
  g_crash->argv_pointers.push_back(nullptr);
  g_crash->callback = callback;
  g_crash->context = context;
  g_main_alt_stack = MakeAltStack();
  struct sigaction action = {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigfillset(&action.sa_mask);
  for (int i = 0; i < kSignalCount; i++) sigaction(kSignals[i], &action, &g_crash->previous[i]);
  Platform_SetThreadHook(ThreadHook);
  g_crash->installed = true;
  return true;
}

void CrashHandler_Uninstall() {
  if (g_crash == nullptr) return;
  Platform_SetThreadHook(nullptr);
  for (int i = 0; i < kSignalCount; i++) sigaction(kSignals[i], &g_crash->previous[i], nullptr);
  DropAltStack(g_main_alt_stack);
  g_main_alt_stack = nullptr;
  delete g_crash;
  g_crash = nullptr;
}

bool CrashHandler_IsInstalled() { return g_crash != nullptr && g_crash->installed; }

bool CrashHandler_StartReporter() {
  if (g_crash == nullptr) return false;
  pid_t pid = _Fork();
  if (pid == 0) {
    execve(g_crash->argv_pointers[0], g_crash->argv_pointers.data(), environ);
    _exit(127);
  }
  return pid > 0;
}

void CrashHandler_PublishNote(int slot, std::string text) {
  if (slot < 0 || slot >= CRASH_HANDLER_NOTE_SLOTS) return;
  Note *old = g_notes[slot].exchange(new Note{std::move(text)});
  // After a crash began, the handler may be writing the old text.
  if (old != nullptr && !g_notes_frozen.load()) delete old;
}

bool CrashHandler_StartDetached(const std::vector<std::string> &argv) {
  if (argv.empty()) return false;
  std::vector<std::string> copy = argv;
  std::vector<char *> pointers;
  for (std::string &arg : copy) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    // Only async-signal-safe calls until the program runs: other threads
    // may have held locks at the fork.
    pid_t grandchild = fork();
    if (grandchild == 0) {
      execve(pointers[0], pointers.data(), environ);
      _exit(127);
    }
    _exit(grandchild > 0 ? 0 : 1);
  }
  if (child < 0) return false;
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool CrashHandler_ClaimDump(const char *dump_path) {
  int fd = open(dump_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return true;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true; // held until the process ends
  close(fd);
  return false;
}

std::vector<std::string> CrashHandler_GetReporterArguments() {
  return g_crash != nullptr ? g_crash->argv : std::vector<std::string>();
}

bool CrashHandler_WriteNewFile(const char *path, const void *data, size_t size) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const char *bytes = static_cast<const char *>(data);
  bool ok = true;
  while (size > 0 && ok) {
    ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) {
      bytes += n;
      size -= static_cast<size_t>(n);
    }
  }
  if (close(fd) != 0) ok = false;
  if (!ok) unlink(path);
  return ok;
}

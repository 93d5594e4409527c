// The core: start-up and shut-down, debug flags, the abort routine, small byte
// utilities, the logging front end and the memory layer.
#include "core/core.h"

#include <malloc.h>
#include <openssl/rand.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(KVT_MEMORY_PLAIN)
// The sanitizers' own calls: a no-op without them.
#include <sanitizer/asan_interface.h>
#else
#include <mimalloc.h>

// The runtime's hot entry points are called through the GOT, not a PLT stub:
// one jump less on every allocation and free.
extern "C" {
void *mi_malloc(size_t size) noexcept __attribute__((noplt));
void *mi_malloc_small(size_t size) noexcept __attribute__((noplt));
void *mi_zalloc(size_t size) noexcept __attribute__((noplt));
void mi_free(void *block) noexcept __attribute__((noplt));
size_t mi_usable_size(const void *block) noexcept __attribute__((noplt));
}
#endif

#include "core/cmdline.h"
#include "core/core-class.h"
#include "core/cpu.h"
#include "core/executable.h"
#include "core/file.h"
#include "core/linux/platform.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/str.h"

static const char kModule[] = "core/core";

namespace {

struct CoreState {
  std::atomic<uint64_t> main_thread_id{0};
  uint32_t process_id = 0;
  std::atomic<int32_t> exit_code{0};
  std::atomic<bool> exit_code_set{false};
  std::atomic<uint32_t> debug_flags{0};
  std::atomic<DebugAbortCallback> abort_callback{nullptr};
  std::atomic<DebugConsoleHandler> console_handler{nullptr};
};

CoreState g_core;

uint64_t Core_CurrentThreadId() { return static_cast<uint64_t>(gettid()); }

} // namespace

// ---- Debug flags --------------------------------------------------------------

namespace {

struct FlagOption {
  const char *name;
  uint32_t bits;
};

// Options that only add bits (step 5 and 7 of the parse).
const FlagOption kPlainOptions[] = {
    {"cmdline", DEBUG_FLAG_CMDLINE},   {"window", DEBUG_FLAG_WINDOW},
    {"commit", DEBUG_FLAG_COMMIT},     {"append", DEBUG_FLAG_APPEND},
    {"externalprint", DEBUG_FLAG_EXTERNALPRINT}, {"memorytracking", DEBUG_FLAG_MEMORYTRACKING},
};

} // namespace

uint32_t Debug_ParseFlags(const char *command_line) {
  uint32_t flags = 0;
  bool wanted = false;
  if (Platform_GetKeyState(&flags)) wanted = true;

  // The level named by "debug=VALUE" is the highest level written; without a
  // value, or with one that names no level, every level is.
  int threshold = -1;
  if (CommandLine_HasOption(command_line, "debug")) {
    char value[32];
    if (CommandLine_GetOption(command_line, "debug", value, sizeof(value)) && value[0] != '\0') {
      String_ToUpper(value);
      int level = Debug_LevelFromName(value);
      if (String_EqualsIgnoreCase(value, Debug_LevelName(level))) threshold = level;
    }
    wanted = true;
  }
  Log_SetThreshold(Log_Get(), threshold);
  if (CommandLine_HasOption(command_line, "debugfile")) {
    flags |= DEBUG_FLAG_DESKTOP;
    wanted = true;
  }
  if (CommandLine_HasOption(command_line, "debugthread")) {
    flags |= DEBUG_FLAG_THREAD;
    wanted = true;
  }
  if (CommandLine_HasOption(command_line, "perday")) {
    flags |= DEBUG_FLAG_PERDAY | DEBUG_FLAG_APPEND;
    wanted = true;
  }
  if (CommandLine_HasOption(command_line, "perprocess"))
    flags |= DEBUG_FLAG_PERPROCESS | DEBUG_FLAG_APPEND | DEBUG_FLAG_FILE;
  else if (wanted)
    flags |= DEBUG_FLAG_FILE;

  for (const FlagOption &option : kPlainOptions)
    if (CommandLine_HasOption(command_line, option.name)) flags |= option.bits;

  if (CommandLine_HasOption(command_line, "memorycrt")) {
    if ((flags & DEBUG_FLAG_MEMORYTRACKING) != 0)
      KVT_LOG(LOG_ERROR, 0, "%s is not compatible with %s", "memorycrt", "memorytracking");
    else
      flags |= DEBUG_FLAG_MEMORYCRT;
  }
  if (CommandLine_HasOption(command_line, "memorytest")) flags |= DEBUG_FLAG_MEMORYTEST;
  if (CommandLine_HasOption(command_line, "memoryreport")) flags |= DEBUG_FLAG_MEMORYREPORT;
  return flags;
}

namespace {
void Memory_NoteSettings();
} // namespace

bool Debug_SetFlags(uint32_t flags) {
  if ((flags & DEBUG_FLAG_PERPROCESS) != 0 && (flags & DEBUG_FLAG_APPEND) == 0)
    KVT_ABORT("Process logging requires append to be on");
  g_core.debug_flags.store(flags);
  Memory_NoteSettings(); // the report flag decides the allocator's quick path
  return true;
}

uint32_t Debug_Flags() { return g_core.debug_flags.load(std::memory_order_relaxed); }

void Debug_SetAbortCallback(DebugAbortCallback callback) { g_core.abort_callback.store(callback); }

void Debug_SetConsoleHandler(DebugConsoleHandler handler) {
  g_core.console_handler.store(handler);
  Platform_SetConsoleCtrlHook(handler);
}

DebugConsoleHandler Debug_GetConsoleHandler() { return g_core.console_handler.load(); }

// ---- Abort ----------------------------------------------------------------------

namespace {

void Debug_AppendText(char *buffer, int32_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  String_AppendFormatV(buffer, size, format, args);
  va_end(args);
}

} // namespace

void Debug_Abort(const char *source, int line, const char *format, ...) {
  char buffer[1024];
  String_Copy(buffer, "ABORT - ", sizeof(buffer));
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    String_AppendFormatV(buffer, sizeof(buffer), format, args);
    va_end(args);
  }
  Debug_AppendText(buffer, sizeof(buffer), " (%s/%d)\n", source != nullptr ? source : "", line);

  size_t length = strlen(buffer);
  Log_WriteLine(Log_Get(), buffer, length);
  // Without a console sink the line would reach no terminal; a fatal error on
  // Linux belongs on standard error as well.
  if ((Debug_Flags() & DEBUG_FLAG_WINDOW) == 0)
    Platform_WriteHandle(Platform_GetStdHandle(PLATFORM_STD_ERROR), buffer,
                         static_cast<int32_t>(length), nullptr);
  DebugAbortCallback callback = g_core.abort_callback.load();
  if (callback != nullptr) callback(source, line, buffer);

  Platform_RaiseCrash(); // reported as a crash by the crash handler
}

// ---- Start-up and shut-down -------------------------------------------------

namespace {

// Expands the macros of a log name or folder in place. A text that cannot be
// expanded whole stays as given: a path cut short would name another file.
void Core_ExpandLogText(char *text, int32_t size) {
  char expanded[1024];
  if (String_Copy(expanded, text, sizeof(expanded)) >= static_cast<int32_t>(sizeof(expanded)))
    return;
  if (!String_Expand(expanded, sizeof(expanded), nullptr, nullptr)) return;
  if (strlen(expanded) < static_cast<size_t>(size)) String_Copy(text, expanded, size);
}

bool Core_IsAbsoluteName(const char *name) {
  return name[0] != '\0' && (name[1] == ':' || name[0] == '\\' || name[0] == '/');
}

// The directory the log file goes to, first match wins.
bool Core_ChooseLogDirectory(const char *name, uint32_t flags, char *directory, int32_t size) {
  directory[0] = '\0';
  if (Core_IsAbsoluteName(name)) {
    const char *last = nullptr;
    String_FindLastAnyChar(name, "/\\", &last);
    if (String_CopyN(directory, size, name, static_cast<int32_t>(last - name + 1)) !=
        last - name + 1)
      return false;
  } else if ((flags & DEBUG_FLAG_DESKTOP) != 0) {
    if (!Platform_GetDirectory(PLATFORM_DIRECTORY_USER_DESKTOP, directory, size)) return false;
  } else if (CommandLine_GetOption(nullptr, "debugdir", directory, size) &&
             directory[0] != '\0') {
    Core_ExpandLogText(directory, size);
  } else if (!Platform_GetDefaultDataDirectory(nullptr, directory, size)) {
    return false;
  }
  if (String_StartsWith(directory, "\\\\?\\UNC\\"))
    String_RemovePrefix(directory, 8);
  else if (String_StartsWith(directory, "\\\\?\\"))
    String_RemovePrefix(directory, 4);
  return Path_Normalize(directory, size, true);
}

void Core_BuildLogPath(const char *log_name, uint32_t flags, char *path, int32_t size) {
  char name[1024];
  String_Copy(name, log_name != nullptr ? log_name : "", sizeof(name));
  Core_ExpandLogText(name, sizeof(name));
  const char *base = name;
  const char *last = nullptr;
  if (String_FindLastAnyChar(name, "/\\", &last)) base = last + 1;
  if (*base == '\0') base = "debug.log";

  char directory[1024];
  path[0] = '\0';
  if (!Core_ChooseLogDirectory(name, flags, directory, sizeof(directory))) {
    KVT_LOG(LOG_WARNING, 0, "Unable to choose a log directory for %s", base);
    String_Copy(path, base, size);
    return;
  }
  String_Copy(path, directory, size);
  String_Append(path, base, size);
}

} // namespace

bool Core_Init(const char *log_name, const char *version, uint32_t flags) {
  KVT_ASSERT(g_core.main_thread_id == 0, "Core already initialized");
  Memory_Init(flags);
  g_core.main_thread_id = Core_CurrentThreadId();
  g_core.process_id = Platform_GetProcessId();
  Debug_SetFlags(flags);

  char path[1024];
  Core_BuildLogPath(log_name, flags, path, sizeof(path));
  // The level the debug option chose, else one that follows the sinks.
  int level = Log_GetThreshold(Log_Get());
  if (level < 0)
    level = (flags & (DEBUG_FLAG_WINDOW | DEBUG_FLAG_FILE)) == DEBUG_FLAG_WINDOW ? LOG_INFO
                                                                                : LOG_DEBUG;
  Log_Open(Log_Get(), CommandLine_Get(), path, level);
  Core_LogHeader(CommandLine_Get(), version);
  Class_Init();
  srand(static_cast<unsigned>(time(nullptr)));
  return true;
}

int32_t Core_Uninit() {
  KVT_ASSERT(g_core.main_thread_id != 0, "Debug already uninitialized");
  Class_Uninit();
  // Information loaded for another executable (a packed skin) was allocated
  // by the memory layer and goes back to it before it ends.
  Executable_Reset();
  Memory_Uninit();
  g_core.main_thread_id = 0;
  return g_core.exit_code.load();
}

bool Core_IsInitialized() { return g_core.main_thread_id != 0; }

uint32_t Core_GetProcessId() { return g_core.process_id; }

uint64_t Core_GetMainThreadId() { return g_core.main_thread_id; }

int32_t Core_GetExitCode() { return g_core.exit_code.load(); }

void Core_SetExitCode(int32_t code) {
  g_core.exit_code.store(code);
  g_core.exit_code_set.store(true);
}

bool Core_IsExitCodeSet() { return g_core.exit_code_set.load(); }

// ---- Byte utilities -------------------------------------------------------------

bool Core_HexDump(void *context, CoreHexDumpPrint print, bool with_ascii, uint64_t base_offset,
                  const void *data, int64_t size) {
  if (print == nullptr) return false;
  if (size <= 0) return true;
  KVT_CHECK_POINTER(data);
  static const char kDigits[] = "0123456789ABCDEF";
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  uint64_t first = base_offset;
  uint64_t end = base_offset + static_cast<uint64_t>(size);
  for (uint64_t line = first & ~static_cast<uint64_t>(15); line < end; line += 16) {
    char text[128];
    int32_t used = String_Format(text, sizeof(text), "%08X: ", static_cast<uint32_t>(line));
    char ascii[20];
    int32_t ascii_used = 0;
    for (uint64_t at = line; at < line + 16; at++) {
      if (at < first || at >= end) {
        memcpy(text + used, "   ", 3);
        ascii[ascii_used++] = ' ';
      } else {
        uint8_t byte = bytes[at - first];
        text[used] = kDigits[byte >> 4];
        text[used + 1] = kDigits[byte & 15];
        text[used + 2] = ' ';
        ascii[ascii_used++] = (byte >= 32 && byte < 127 && byte != '%') ? static_cast<char>(byte)
                                                                          : '.';
      }
      used += 3;
    }
    text[used] = '\0';
    if (with_ascii) {
      ascii[ascii_used] = '\0';
      String_AppendFormat(text, sizeof(text), "[ %s ]", ascii);
    }
    print(context, "%s", text);
  }
  return true;
}

namespace {

bool Core_HexDumpLogLine(void *, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Debug_LogV(LOG_DEBUG, "", 0, 0, true, format, args);
  va_end(args);
  return true;
}

} // namespace

void Core_HexDumpToLog(bool with_ascii, const void *data, int64_t size) {
  Core_HexDump(nullptr, Core_HexDumpLogLine, with_ascii, 0, data, size);
}

bool Core_FillRandom(void *buffer, int64_t size) {
  if (size < 1) return true;
  KVT_CHECK_POINTER(buffer);
  uint8_t *out = static_cast<uint8_t *>(buffer);
  int64_t filled = 0;
  while (filled < size) {
    int chunk = static_cast<int>(size - filled > INT_MAX ? INT_MAX : size - filled);
    if (RAND_bytes(out + filled, chunk) != 1)
      KVT_ABORT("Assertion failed (%s) Crypt unable to fill buffer (%lld:%lld)", "size > 0",
                static_cast<long long>(size), static_cast<long long>(filled));
    filled += chunk;
  }
  return true;
}

bool Core_FindByte(const void *data, int64_t length, uint8_t byte, const uint8_t **position) {
  KVT_CHECK_POINTER(data);
  KVT_CHECK_POINTER(position);
  const void *found = length > 0 ? memchr(data, byte, static_cast<size_t>(length)) : nullptr;
  *position = static_cast<const uint8_t *>(found);
  return found != nullptr;
}

bool Core_FindByteReverse(const void *data, int64_t length, uint8_t byte,
                          const uint8_t **position) {
  KVT_CHECK_POINTER(data);
  KVT_CHECK_POINTER(position);
  const void *found = length > 0 ? memrchr(data, byte, static_cast<size_t>(length)) : nullptr;
  *position = static_cast<const uint8_t *>(found);
  return found != nullptr;
}

bool Core_FindBytes(const void *data, int64_t length, const void *pattern, int64_t pattern_length,
                    const uint8_t **position) {
  KVT_CHECK_POINTER(data);
  KVT_CHECK_POINTER(pattern);
  KVT_CHECK_POINTER(position);
  *position = nullptr;
  if (pattern_length <= 0 || length <= 0 || pattern_length > length) return false;
  const void *found = memmem(data, static_cast<size_t>(length), pattern,
                             static_cast<size_t>(pattern_length));
  *position = static_cast<const uint8_t *>(found);
  return found != nullptr;
}

// ---- Logging front end ----------------------------------------------------------

bool Debug_Log(int level, const char *source, int line, int indent, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Log_PrintV(Log_Get(), level, source, line, indent, true, format, args);
  va_end(args);
  return true;
}

bool Debug_LogV(int level, const char *source, int line, int indent, bool with_header,
                const char *format, va_list args) {
  Log_PrintV(Log_Get(), level, source, line, indent, with_header, format, args);
  return true;
}

bool Debug_Printf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  Log_PrintV(Log_Get(), LOG_PLAIN, "", 0, 0, false, format, args);
  va_end(args);
  return true;
}

bool Debug_Print(const char *text) {
  KVT_CHECK_POINTER(text);
  Log_WriteLine(Log_Get(), text, strlen(text));
  return true;
}

bool Debug_IsVerbose(const char *tag, int level) {
  LogVerboseResult result;
  Log_GetVerboseLevel(Log_Get(), &result, tag);
  return result.found && result.level >= level;
}

namespace {
const char *const kLevelNames[] = {"ERROR", "WARNING", "INFO", "DEBUG"};
}

const char *Debug_LevelName(int level) {
  return level >= LOG_ERROR && level <= LOG_DEBUG ? kLevelNames[level] : kLevelNames[0];
}

int Debug_LevelFromName(const char *name) {
  KVT_CHECK_POINTER(name);
  for (int level = LOG_ERROR; level <= LOG_DEBUG; level++)
    if (String_EqualsIgnoreCase(name, kLevelNames[level])) return level;
  return LOG_ERROR;
}

bool Core_LogHeader(const char *command_line, const char *version) {
  Logger *logger = Log_Get();
  KVT_LOG(LOG_HEADER, 0, "Log Level: %s", Debug_LevelName(Log_GetLevel(logger)));
  const char *file_name = Log_GetFileName(logger);
  if (file_name != nullptr && file_name[0] != '\0')
    KVT_LOG(LOG_HEADER, 0, "Log Filename: %s", file_name);
  if (version != nullptr) KVT_LOG(LOG_HEADER, 0, "Version: %s", version);
  // The executable's own version strings join these lines once they can be read.
  // A proxy option may carry a password.
  if (command_line != nullptr)
    KVT_LOG(LOG_HEADER, 0, "Command Line: %s", Redact_Text(REDACT_TEXT, command_line).c_str());
  return true;
}

// ---- Memory layer -----------------------------------------------------------------

namespace {

enum {
  kGuardSize = 16,     // scrambled size + front check bytes, and again the rear check bytes
  kGuardOverhead = 32,
  kRecordSize = 48,
};

const uint64_t kGuardKey = 0x5555555555555555ULL;

// The tracking record that follows a tracked block's rear check bytes. It can
// sit at any byte offset, so it is always copied in and out, never cast.
struct TrackRecord {
  const char *source;
  int32_t line;
  int32_t size;
  uint8_t *block;
  uint8_t *older; // record addresses
  uint8_t *newer;
  const void *caller;
};
static_assert(sizeof(TrackRecord) == kRecordSize, "tracking record layout");

// The live-block and byte counters. Each thread owns a slot of its own and
// adds to it with a plain load and store, so that counting costs no locked
// instruction; a read adds the slots up. A thread that ends folds its slot
// into the retired totals; threads beyond the slots, and a thread whose slot
// is already given back, share one slot with atomic adds.
struct alignas(64) MemoryCounterSlot {
  std::atomic<int64_t> blocks{0};
  std::atomic<int64_t> bytes{0};
  std::atomic<bool> owned{false};
};

// The thread's own slot; null until claimed, and for a thread that found no
// free slot or gave its slot back (it then adds to the shared one), so that
// the common add tests one pointer.
thread_local MemoryCounterSlot *t_memory_slot = nullptr;
thread_local bool t_memory_slot_tried = false;

class MemoryCounter {
public:
  void Add(int64_t blocks, int64_t bytes) {
    if (__builtin_expect(!TryAdd(blocks, bytes), 0)) AddUnowned(blocks, bytes);
  }
  // Adds to the thread's own slot; false, having added nothing, for a thread
  // without one (the caller then calls AddUnowned, out of its quick path).
  bool TryAdd(int64_t blocks, int64_t bytes) {
    MemoryCounterSlot *slot = t_memory_slot;
    if (__builtin_expect(slot == nullptr, 0)) return false;
    Bump(slot->blocks, blocks);
    Bump(slot->bytes, bytes);
    return true;
  }
  // The same for a block given back: one block and its bytes taken off.
  bool TryRemove(int64_t bytes) {
    MemoryCounterSlot *slot = t_memory_slot;
    if (__builtin_expect(slot == nullptr, 0)) return false;
    Drop(slot->blocks, 1);
    Drop(slot->bytes, bytes);
    return true;
  }
  int64_t Blocks() { return Sum(&MemoryCounterSlot::blocks); }
  int64_t Bytes() { return Sum(&MemoryCounterSlot::bytes); }
  // Only while no other thread allocates (the layer's start and end).
  void Reset() {
    std::lock_guard guard(lock_);
    for (MemoryCounterSlot &slot : slots_) Clear(slot);
    Clear(shared_);
  }
  // A thread's end: its counts stay in the totals, its slot becomes free.
  void Release() {
    MemoryCounterSlot *slot = t_memory_slot;
    t_memory_slot = nullptr;
    t_memory_slot_tried = true;
    if (slot == nullptr) return;
    std::lock_guard guard(lock_);
    shared_.blocks.fetch_add(slot->blocks.load(std::memory_order_relaxed));
    shared_.bytes.fetch_add(slot->bytes.load(std::memory_order_relaxed));
    Clear(*slot);
    slot->owned.store(false, std::memory_order_release);
  }

private:
  static constexpr size_t kSlots = 256;
  // Only the owning thread writes its slot, so no locked instruction is
  // needed. On x86-64 it is one add to memory: a separate load and store, as
  // the atomics compile, cost an allocation pair about twice as much here,
  // while an aligned 8-byte add is never seen torn by a reader.
  static void Bump(std::atomic<int64_t> &field, int64_t delta) {
#if defined(__x86_64__)
    static_assert(sizeof(field) == sizeof(int64_t), "a counter is one word");
    asm volatile("addq %1, %0" : "+m"(*reinterpret_cast<int64_t *>(&field)) : "er"(delta));
#else
    field.store(field.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
#endif
  }
  static void Drop(std::atomic<int64_t> &field, int64_t delta) {
#if defined(__x86_64__)
    asm volatile("subq %1, %0" : "+m"(*reinterpret_cast<int64_t *>(&field)) : "er"(delta));
#else
    field.store(field.load(std::memory_order_relaxed) - delta, std::memory_order_relaxed);
#endif
  }
  // A thread's first count, or one without a slot of its own: out of line,
  // so that the common add makes no call.
  [[gnu::noinline]] void AddUnowned(int64_t blocks, int64_t bytes) {
    if (!t_memory_slot_tried) {
      t_memory_slot_tried = true;
      if (Claim() != nullptr && TryAdd(blocks, bytes)) return;
    }
    shared_.blocks.fetch_add(blocks, std::memory_order_relaxed);
    shared_.bytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  static void Clear(MemoryCounterSlot &slot) {
    slot.blocks.store(0, std::memory_order_relaxed);
    slot.bytes.store(0, std::memory_order_relaxed);
  }
  MemoryCounterSlot *Claim();
  int64_t Sum(std::atomic<int64_t> MemoryCounterSlot::*field) {
    std::lock_guard guard(lock_);
    int64_t total = (shared_.*field).load(std::memory_order_relaxed);
    for (MemoryCounterSlot &slot : slots_) total += (slot.*field).load(std::memory_order_relaxed);
    return total;
  }
  std::mutex lock_; // a slot's release against a read of the totals
  MemoryCounterSlot shared_;
  MemoryCounterSlot slots_[kSlots];
};

struct MemoryState {
  std::atomic<bool> initialized{false};
  // The default mode's common case, the guarded pair in force and no report
  // lines asked for (the layer is then initialised and counts): its quick
  // paths, or null in every other case.
  std::atomic<void *(*)(int64_t size, uint32_t flags)> quiet_alloc{nullptr};
  std::atomic<void (*)(void *block, const char *source, int line)> quiet_free{nullptr};
  MemoryAllocator pair{Memory_AllocCrt, Memory_FreeCrt};
  bool tracked = false;
  std::recursive_mutex lock; // the heap check runs inside allocations that hold it
  MemoryCounter counter;
  int64_t peak_blocks = 0;
  int64_t peak_bytes = 0;
  uint8_t *newest = nullptr;
  uintptr_t low = UINTPTR_MAX;
  uintptr_t high = 0;
};

MemoryState g_memory;

// Gives the thread's slot back when the thread ends.
struct MemorySlotOwner {
  ~MemorySlotOwner() { g_memory.counter.Release(); }
};

// The thread's own slot, or null when every slot is taken.
MemoryCounterSlot *MemoryCounter::Claim() {
  for (MemoryCounterSlot &slot : slots_) {
    bool expected = false;
    if (!slot.owned.load(std::memory_order_relaxed) &&
        slot.owned.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      t_memory_slot = &slot;
      static thread_local MemorySlotOwner owner;
      (void)owner;
      return &slot;
    }
  }
  return nullptr;
}

// The report lines of memoryreport are themselves logged; a report raised
// while one is being written (the logger allocating) is skipped.
thread_local bool t_memory_reporting = false;

[[gnu::noinline, gnu::cold]] void Memory_WriteReport(const char *format, const void *block,
                                                  int64_t usable, const char *source,
                                                  int line) {
  if (t_memory_reporting) return;
  t_memory_reporting = true;
  Debug_Log(LOG_DEBUG, kModule, __LINE__, 0, format, block, static_cast<long long>(usable),
            source != nullptr ? source : "", line);
  t_memory_reporting = false;
}

// The flag is tested inline: the call is made only when reports are on.
inline void Memory_Report(const char *format, const void *block, int64_t usable,
                          const char *source, int line) {
  if ((Debug_Flags() & DEBUG_FLAG_MEMORYREPORT) != 0)
    Memory_WriteReport(format, block, usable, source, line);
}

size_t Memory_UsableSize(void *block) {
#if defined(KVT_MEMORY_PLAIN)
  return malloc_usable_size(block);
#else
  return mi_usable_size(block);
#endif
}

// Usable sizes of small blocks by the size asked of the C runtime. The usable
// size of a small block follows from the request alone (its size class), so
// the layer asks once per request size and then reads it from here: the
// counters stay in the runtime's usable bytes without a size query per block,
// and a guarded free of a small block needs no query at all.
constexpr int64_t kUsableTableMax = 4096;
std::atomic<uint32_t> g_usable_sizes[kUsableTableMax + 1];

// The usable size of a request up to kUsableTableMax, or 0 while unknown.
inline uint32_t Memory_KnownUsable(int64_t total) {
  return g_usable_sizes[total].load(std::memory_order_relaxed);
}

inline int64_t Memory_UsableOf(void *block, int64_t total) {
  if (total >= 0 && total <= kUsableTableMax) {
    uint32_t known = Memory_KnownUsable(total);
    if (known != 0) return known;
    size_t usable = Memory_UsableSize(block);
    g_usable_sizes[total].store(static_cast<uint32_t>(usable), std::memory_order_relaxed);
    return static_cast<int64_t>(usable);
  }
  return static_cast<int64_t>(Memory_UsableSize(block));
}

TrackRecord Memory_LoadRecord(const uint8_t *address) {
  TrackRecord record;
  memcpy(&record, address, sizeof(record));
  return record;
}

void Memory_StoreRecord(uint8_t *address, const TrackRecord &record) {
  memcpy(address, &record, sizeof(record));
}

uint64_t Memory_Key(const uint8_t *block) {
  return reinterpret_cast<uintptr_t>(block) ^ kGuardKey;
}

// The mask of the scrambled size: byte i (0 to 3) is low8(K >> i) ^ 0xCC.
// Byte i is bits i to i + 7 of K moved up by 7 * i bits; bytes 0 and 2, and
// bytes 1 and 3, come from one multiply each (the moved copies never
// overlap, so no carry spoils them) instead of four shifts and masks.
constexpr uint32_t Memory_SizeMask(uint64_t key) {
  uint32_t bits = static_cast<uint32_t>(key) & 0x7FFu; // bits 0 to 10 make all four bytes
  uint32_t even = (bits * ((1u << 0) | (1u << 14))) & 0x00FF00FFu;
  uint32_t odd = (bits * ((1u << 7) | (1u << 21))) & 0xFF00FF00u;
  return (even | odd) ^ 0xCCCCCCCCu;
}

// The runtime hands out blocks on 16-byte boundaries; K's low four bits are
// then fixed and the mask M depends on address bits 4 to 10 only, so it is
// read from a table of 128 entries instead of worked out.
//
// The check bytes come from the same table. Their pattern is linear in K2
// (each byte a shift of it, xor 0xCC), and K2 is the block address xor
// 0x55..55 xor S xor M (only bits 0 to 22 reach the pattern, so the sign
// extension does not matter). So the pattern is the shifts of the address xor
// S, worked out from these two alone, xor the part that 0x55..55, M and 0xCC
// add, which an entry holds for the rear's 16 bytes and for the front's
// (there with M itself in the first four bytes, to which the size is added).
// An allocation's stores then wait for no table read before the shifts
// begin, and the free that reads them back waits less.

// Byte i of the part that 0x55..55 and 0xCC add to the pattern.
constexpr uint8_t Memory_KeyPatternByte(int i) {
  return static_cast<uint8_t>(kGuardKey >> i) ^ 0xCC;
}

struct alignas(16) KeyPattern {
  uint8_t bytes[kGuardSize];
};

constexpr KeyPattern Memory_MakeKeyPattern() {
  KeyPattern pattern{};
  for (int i = 0; i < kGuardSize; i++) pattern.bytes[i] = Memory_KeyPatternByte(i);
  return pattern;
}

constexpr KeyPattern kKeyPattern = Memory_MakeKeyPattern();

struct alignas(32) GuardClass {
  uint8_t rear[kGuardSize];
  uint8_t front[kGuardSize];
};

struct GuardClassTable {
  GuardClass classes[128];
};

constexpr GuardClassTable Memory_MakeGuardClasses() {
  GuardClassTable table{};
  for (int i = 0; i < 128; i++) {
    uint32_t mask = Memory_SizeMask((static_cast<uint64_t>(i) << 4) ^ kGuardKey);
    for (int b = 0; b < kGuardSize; b++) {
      uint8_t rear = static_cast<uint8_t>(mask >> b) ^ Memory_KeyPatternByte(b);
      table.classes[i].rear[b] = rear;
      table.classes[i].front[b] = b < 4 ? static_cast<uint8_t>(mask >> (8 * b)) : rear;
    }
  }
  return table;
}

constexpr GuardClassTable kGuardClasses = Memory_MakeGuardClasses();

// The table entry of a block on a 16-byte boundary (address bits 4 to 10).
inline const GuardClass &Memory_GuardClass(uintptr_t at) {
  return kGuardClasses.classes[(at >> 4) & 127];
}

inline uint32_t Memory_BlockMask(const uint8_t *block) {
  uintptr_t at = reinterpret_cast<uintptr_t>(block);
  if (__builtin_expect((at & 15) == 0, 1)) {
    uint32_t mask;
    memcpy(&mask, Memory_GuardClass(at).front, sizeof(mask));
    return mask;
  }
  return Memory_SizeMask(Memory_Key(block));
}

uint64_t Memory_SecondKey(const uint8_t *block) {
  uint32_t stored;
  memcpy(&stored, block, sizeof(stored));
  int64_t widened = static_cast<int32_t>(stored);
  return Memory_Key(block) ^ static_cast<uint64_t>(widened);
}

// How the quick paths work out the shifts of the check bytes.
enum GuardShifts {
  GUARD_SHIFTS_SSE2,
  GUARD_SHIFTS_MULTISHIFT,
};

// The 16 check bytes of a block: byte i is low8(K2 >> i) ^ 0xCC. The front
// uses bytes 4 to 15 of the pattern, the rear all 16. Byte i takes bits i to
// i + 7 of K2; on SSE2 one multiply per half shifts each 16-bit lane by its
// own amount, so the pattern costs a handful of operations, not 16 steps.
#if defined(__SSE2__)
using GuardPattern = __m128i;

// The pattern of the K2 in the low 32 bits of a vector (bits 0 to 22 make
// all 16 bytes, so the sign extension of the stored word never matters).
inline __m128i Memory_VectorShifts(__m128i key2) {
  const __m128i shifts = _mm_setr_epi16(256, 128, 64, 32, 16, 8, 4, 2);
  __m128i low = _mm_shuffle_epi32(_mm_shufflelo_epi16(key2, 0), 0);
  __m128i high = _mm_shuffle_epi32(_mm_shufflelo_epi16(_mm_srli_epi32(key2, 8), 0), 0);
  low = _mm_srli_epi16(_mm_mullo_epi16(low, shifts), 8);
  high = _mm_srli_epi16(_mm_mullo_epi16(high, shifts), 8);
  return _mm_packus_epi16(low, high);
}

inline GuardPattern Memory_VectorPattern(__m128i key2) {
  return _mm_xor_si128(Memory_VectorShifts(key2), _mm_set1_epi8(static_cast<char>(0xCC)));
}

// The same shifts in one instruction where the processor has AVX-512 VBMI
// (vpmultishiftqb takes, for each byte, the 8 bits at its own offset of a
// 64-bit lane), instead of ten on every allocation and every free. Written as
// asm, so that the file needs no AVX-512 build option; the quick paths that
// use it are chosen only on a processor that has it (Memory_NoteSettings).
inline __m128i Memory_MultishiftShifts(__m128i key2) {
  const __m128i offsets = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m128i lanes = _mm_unpacklo_epi64(key2, key2);
  __m128i shifts;
  asm("vpmultishiftqb %2, %1, %0" : "=x"(shifts) : "x"(offsets), "x"(lanes));
  return shifts;
}

template <GuardShifts kShifts>
inline __m128i Memory_Shifts(__m128i key2) {
  if constexpr (kShifts == GUARD_SHIFTS_MULTISHIFT) return Memory_MultishiftShifts(key2);
  return Memory_VectorShifts(key2);
}

inline GuardPattern Memory_GuardPattern(uint64_t key2) {
  return Memory_VectorPattern(_mm_cvtsi64_si128(static_cast<long long>(key2)));
}

// The pattern a block's front claims: the shifts of the block address xor the
// front's stored word, worked out in the register the front was read into,
// xor those that 0x55..55 and 0xCC add.
template <GuardShifts kShifts = GUARD_SHIFTS_SSE2>
inline GuardPattern Memory_FrontPattern(const uint8_t *block, __m128i front) {
  __m128i address = _mm_cvtsi64_si128(static_cast<long long>(reinterpret_cast<uintptr_t>(block)));
  return _mm_xor_si128(Memory_Shifts<kShifts>(_mm_xor_si128(front, address)),
                       _mm_load_si128(reinterpret_cast<const __m128i *>(kKeyPattern.bytes)));
}

inline void Memory_StorePattern(uint8_t *at, GuardPattern pattern) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(at), pattern);
}

// 16 guard bytes as read from a block: a free reads the front once and takes
// the stored word from that register.
inline GuardPattern Memory_LoadGuard(const uint8_t *at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
}

inline uint32_t Memory_GuardWord(GuardPattern bytes) {
  return static_cast<uint32_t>(_mm_cvtsi128_si32(bytes));
}

// One bit per byte of the 16 that differs from the pattern.
inline uint32_t Memory_DiffersFrom(GuardPattern bytes, GuardPattern pattern) {
  __m128i equal = _mm_cmpeq_epi8(bytes, pattern);
  return ~static_cast<uint32_t>(_mm_movemask_epi8(equal)) & 0xFFFFu;
}
#else
struct GuardPattern {
  uint8_t bytes[kGuardSize];
};

inline GuardPattern Memory_GuardPattern(uint64_t key2) {
  GuardPattern pattern;
  for (int i = 0; i < kGuardSize; i++)
    pattern.bytes[i] = static_cast<uint8_t>((key2 >> i) & 0xFF) ^ 0xCC;
  return pattern;
}

inline void Memory_StorePattern(uint8_t *at, const GuardPattern &pattern) {
  memcpy(at, pattern.bytes, kGuardSize);
}

inline GuardPattern Memory_LoadGuard(const uint8_t *at) {
  GuardPattern bytes;
  memcpy(bytes.bytes, at, kGuardSize);
  return bytes;
}

inline uint32_t Memory_GuardWord(const GuardPattern &bytes) {
  uint32_t word;
  memcpy(&word, bytes.bytes, sizeof(word));
  return word;
}

template <GuardShifts = GUARD_SHIFTS_SSE2>
inline GuardPattern Memory_FrontPattern(const uint8_t *block, const GuardPattern &front) {
  int64_t widened = static_cast<int32_t>(Memory_GuardWord(front));
  return Memory_GuardPattern(Memory_Key(block) ^ static_cast<uint64_t>(widened));
}

inline uint32_t Memory_DiffersFrom(const GuardPattern &bytes, const GuardPattern &pattern) {
  uint32_t bits = 0;
  for (int i = 0; i < kGuardSize; i++)
    if (bytes.bytes[i] != pattern.bytes[i]) bits |= 1u << i;
  return bits;
}
#endif

// One bit per byte of the 16 at `at` that differs from the pattern.
inline uint32_t Memory_Differs(const uint8_t *at, const GuardPattern &pattern) {
  return Memory_DiffersFrom(Memory_LoadGuard(at), pattern);
}

// Bits of the front check bytes among the 16 that Memory_Differs compares.
constexpr uint32_t kFrontBits = 0xFFF0u;

void Memory_PatternBytes(uint64_t key2, uint8_t out[kGuardSize]) {
  GuardPattern pattern = Memory_GuardPattern(key2);
  Memory_StorePattern(out, pattern);
}

// Two 16-byte fills: the scrambled size with the front check bytes, and the
// rear check bytes. The front is one store, so that a later 16-byte load of
// it is served from one store.
inline void Memory_StoreGuards(uint8_t *block, int32_t size, uint32_t scrambled,
                               GuardPattern pattern) {
  Memory_StorePattern(block + kGuardSize + size, pattern);
#if defined(__SSE2__)
  __m128i front = _mm_and_si128(pattern, _mm_setr_epi32(0, -1, -1, -1));
  front = _mm_or_si128(front, _mm_cvtsi32_si128(static_cast<int32_t>(scrambled)));
  Memory_StorePattern(block, front);
#else
  Memory_StorePattern(block, pattern);
  memcpy(block, &scrambled, sizeof(scrambled));
#endif
}

#if defined(__SSE2__)
inline __m128i Memory_LoadClass(const uint8_t *part) {
  return _mm_load_si128(reinterpret_cast<const __m128i *>(part));
}
#endif

template <GuardShifts kShifts = GUARD_SHIFTS_SSE2>
inline void Memory_WriteGuards(uint8_t *block, int32_t size) {
#if defined(__SSE2__)
  uintptr_t at = reinterpret_cast<uintptr_t>(block);
  if (__builtin_expect((at & 15) == 0, 1)) {
    const GuardClass &guards = Memory_GuardClass(at);
    uint64_t address_size = at ^ static_cast<uint64_t>(int64_t{size});
    __m128i shifts = Memory_Shifts<kShifts>(_mm_cvtsi64_si128(static_cast<long long>(address_size)));
    __m128i rear = _mm_xor_si128(shifts, Memory_LoadClass(guards.rear));
    __m128i front = _mm_and_si128(shifts, _mm_setr_epi32(0, -1, -1, -1));
    front = _mm_xor_si128(front, Memory_LoadClass(guards.front));
    front = _mm_xor_si128(front, _mm_cvtsi32_si128(size));
    Memory_StorePattern(block + kGuardSize + size, rear);
    Memory_StorePattern(block, front);
    return;
  }
#endif
  uint32_t scrambled = static_cast<uint32_t>(size) ^ Memory_BlockMask(block);
  uint64_t key2 = Memory_Key(block) ^ static_cast<uint64_t>(int64_t{static_cast<int32_t>(scrambled)});
  Memory_StoreGuards(block, size, scrambled, Memory_GuardPattern(key2));
}

inline int32_t Memory_DecodeSize(const uint8_t *block) {
  uint32_t stored;
  memcpy(&stored, block, sizeof(stored));
  return static_cast<int32_t>(stored ^ Memory_BlockMask(block));
}

bool Memory_InBounds(const void *address) {
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  return at >= g_memory.low && at <= g_memory.high;
}

[[gnu::noinline, gnu::cold]] void Memory_RefuseRequest(int64_t size, int64_t extra) {
  if (size < 1) KVT_ABORT("Invalid memory size (%lld)", static_cast<long long>(size));
  // The guard stores the size in 32 bits: a larger request cannot be kept.
  if (size > INT32_MAX - kGuardOverhead - kRecordSize || extra < 0 || extra > INT32_MAX)
    KVT_ABORT("Memory request too large (%lld + %lld bytes)", static_cast<long long>(size),
              static_cast<long long>(extra));
}

inline void Memory_CheckRequest(int64_t size, int64_t extra) {
  if (size < 1 || size > INT32_MAX - kGuardOverhead - kRecordSize || extra < 0 ||
      extra > INT32_MAX)
    Memory_RefuseRequest(size, extra);
}

// Decodes the size of a guarded block; aborts when it is implausible.
int32_t Memory_PlausibleSize(uint8_t *block, int64_t extra) {
  int32_t size = Memory_DecodeSize(block);
  int64_t usable = static_cast<int64_t>(Memory_UsableSize(block));
  bool plausible = size > 0 && size <= usable - extra - kGuardOverhead;
  if (plausible && g_memory.tracked)
    plausible = Memory_InBounds(block + kGuardSize + size);
  if (!plausible)
    KVT_ABORT("Invalid memory address (%d) <From:0x%p To:0x%p>", size, block, block + size);
  return size;
}

} // namespace

namespace {

void *Memory_CrtBlock(size_t total, uint32_t flags) {
#if defined(KVT_MEMORY_PLAIN)
  return (flags & MEMORY_ZERO) != 0 ? calloc(1, total ? total : 1) : malloc(total ? total : 1);
#else
  if ((flags & MEMORY_ZERO) != 0) return mi_zalloc(total);
  // Small requests skip the runtime's own size test.
  return total <= MI_SMALL_SIZE_MAX ? mi_malloc_small(total) : mi_malloc(total);
#endif
}

// Counts and reports a new C-runtime block of request bytes (size of them
// the caller's, the figure reported before initialisation).
inline void Memory_CountAlloc(void *block, int64_t request, int64_t size, const char *source,
                              int line) {
  int64_t usable = size;
  if (g_memory.initialized.load(std::memory_order_relaxed)) {
    usable = Memory_UsableOf(block, request);
    g_memory.counter.Add(1, usable);
  }
  Memory_Report("-- Alloc 0x%p: %10lld [%s / %d]", block, usable, source, line);
}

inline void Memory_Release(void *block) {
#if defined(KVT_MEMORY_PLAIN)
  free(block);
#else
  mi_free(block);
#endif
}

// Frees a C-runtime block whose usable size is known.
inline void Memory_FreeSized(void *block, int64_t usable, const char *source, int line) {
  Memory_Report("-- Free  0x%p: %10lld [%s / %d]", block, usable, source, line);
  if (g_memory.initialized.load(std::memory_order_relaxed)) g_memory.counter.Add(-1, -usable);
  Memory_Release(block);
}

[[gnu::noinline, gnu::cold]] void Memory_NoMemory(int64_t total) {
  KVT_ABORT("No memory available (%lld / %lld)", static_cast<long long>(total), 0LL);
}

// Spare blocks. The guards make a block 32 bytes larger than asked for, so
// requests of 993 to 1024 bytes go past the runtime's small-object limit and
// take its general path, which costs several times the small pair. Each
// thread keeps a few freed blocks of the runtime's size classes just past that
// limit and hands them out again first. A spare is freed as far as the layer
// goes: its free was checked and uncounted as any other, and its size word now
// reads 0, so that a second free fails the check as one of a block the runtime
// took back does. In the sanitizer build its bytes are poisoned until handed
// out again. A thread gives its spares back when it ends; Memory_Uninit gives
// back its caller's.

// The runtime's small-object limit, and twice it: the four size classes
// between them are kept (1280, 1536, 1792 and 2048 bytes).
constexpr int64_t kSpareFloor = 1024;
constexpr int64_t kSpareCeiling = 2048;
constexpr int kSpareBins = 4;
constexpr int kSpareDepth = 8; // per bin: at most 56 KiB held by a thread
static_assert((kSpareCeiling - kSpareFloor) / kSpareBins == 256, "a bin spans 256 bytes");
static_assert(kSpareCeiling <= kUsableTableMax, "spares are of sizes the table holds");
#if !defined(KVT_MEMORY_PLAIN)
static_assert(kSpareFloor == MI_SMALL_SIZE_MAX, "spares start where the runtime's quick path ends");
#endif

// Blocks of one usable size: a bin may take another size only once empty.
struct MemorySpareBin {
  uint32_t usable;
  uint32_t count;
  uint8_t *blocks[kSpareDepth];
};

enum MemorySpareState : uint8_t {
  SPARES_UNCLAIMED, // no spare kept yet: the thread's end has nothing to give back
  SPARES_OPEN,
  SPARES_CLOSED, // given back at the thread's end: later frees go to the runtime
};

struct MemorySpares {
  MemorySpareBin bins[kSpareBins];
  MemorySpareState state;
};

thread_local MemorySpares t_memory_spares;

// The thread's bin for blocks of `usable` bytes, or null for a size kept in
// none (or 0, a size not yet known).
inline MemorySpareBin *Memory_SpareBin(int64_t usable) {
  uint64_t offset = static_cast<uint64_t>(usable - kSpareFloor - 1);
  if (offset >= static_cast<uint64_t>(kSpareCeiling - kSpareFloor)) return nullptr;
  return &t_memory_spares.bins[offset / 256];
}

// The caller's bytes and rear check bytes: the free reads only the front.
inline void Memory_PoisonSpare(uint8_t *block, uint32_t usable) {
#if defined(KVT_MEMORY_PLAIN)
  ASAN_POISON_MEMORY_REGION(block + kGuardSize, usable - kGuardSize);
#else
  (void)block;
  (void)usable;
#endif
}

inline void Memory_UnpoisonSpare(uint8_t *block, uint32_t usable) {
#if defined(KVT_MEMORY_PLAIN)
  ASAN_UNPOISON_MEMORY_REGION(block + kGuardSize, usable - kGuardSize);
#else
  (void)block;
  (void)usable;
#endif
}

// Gives every spare of the thread back to the runtime.
void Memory_ReleaseSpares() {
  for (MemorySpareBin &bin : t_memory_spares.bins) {
    while (bin.count > 0) {
      uint8_t *block = bin.blocks[--bin.count];
      Memory_UnpoisonSpare(block, bin.usable);
      Memory_Release(block);
    }
  }
}

// Gives the thread's spares back when it ends; a free after that (a later
// thread-local destructor's) goes to the runtime.
struct MemorySparesOwner {
  ~MemorySparesOwner() {
    t_memory_spares.state = SPARES_CLOSED;
    Memory_ReleaseSpares();
  }
};

// A spare of `usable` bytes, or null when the thread keeps none.
inline uint8_t *Memory_TakeSpare(uint32_t usable) {
  MemorySpareBin *bin = Memory_SpareBin(usable);
  if (bin == nullptr || bin->count == 0 || bin->usable != usable) return nullptr;
  uint8_t *block = bin->blocks[--bin->count];
  Memory_UnpoisonSpare(block, usable);
  return block;
}

void Memory_KeepSpare(uint8_t *block, uint32_t usable);

// The thread's first spare: its end is to give them back. A thread whose
// end has already given them back keeps none.
[[gnu::noinline, gnu::cold]] void Memory_KeepFirstSpare(uint8_t *block, uint32_t usable) {
  if (t_memory_spares.state == SPARES_CLOSED) return Memory_Release(block);
  static thread_local MemorySparesOwner owner;
  (void)owner;
  t_memory_spares.state = SPARES_OPEN;
  Memory_KeepSpare(block, usable);
}

// A sound block, already uncounted, of a size past the small-object limit:
// kept as a spare while its bin has room, else given back to the runtime.
// Every call it makes is its last, so it builds no frame.
[[gnu::noinline, gnu::optimize("omit-frame-pointer")]] void Memory_KeepSpare(uint8_t *block,
                                                                           uint32_t usable) {
  MemorySpareBin *bin = Memory_SpareBin(usable);
  if (bin == nullptr || bin->count == kSpareDepth || (bin->count != 0 && bin->usable != usable))
    return Memory_Release(block);
  if (__builtin_expect(t_memory_spares.state != SPARES_OPEN, 0))
    return Memory_KeepFirstSpare(block, usable);
  uint32_t freed = Memory_BlockMask(block); // the size word of size 0
  memcpy(block, &freed, sizeof(freed));
  Memory_PoisonSpare(block, usable);
  bin->usable = usable;
  bin->blocks[bin->count++] = block;
}

// The guarded allocation with its report line: only with memoryreport on.
[[gnu::noinline, gnu::cold]] void *Memory_GuardedAllocReported(int64_t size, int64_t extra,
                                                                uint32_t flags, const char *source,
                                                                int line) {
  int64_t total = size + extra + kGuardOverhead;
  uint8_t *block = static_cast<uint8_t *>(Memory_CrtBlock(static_cast<size_t>(total), flags));
  if (block == nullptr) Memory_NoMemory(total);
  Memory_CountAlloc(block, total, total, source, line);
  Memory_WriteGuards(block, static_cast<int32_t>(size));
  return block + kGuardSize;
}

// The report flag is read before the runtime is called, and every rare case
// leaves through a cold call: across the runtime call only the size and the
// request stay live, so the common path saves and restores few registers.
[[gnu::always_inline]] inline void *Memory_GuardedAlloc(int64_t size, int64_t extra,
                                                       uint32_t flags, const char *source,
                                                       int line) {
  Memory_CheckRequest(size, extra);
  if ((Debug_Flags() & DEBUG_FLAG_MEMORYREPORT) != 0)
    return Memory_GuardedAllocReported(size, extra, flags, source, line);
  int64_t total = size + extra + kGuardOverhead;
  uint8_t *block = static_cast<uint8_t *>(Memory_CrtBlock(static_cast<size_t>(total), flags));
  if (block == nullptr) Memory_NoMemory(total);
  if (g_memory.initialized.load(std::memory_order_relaxed))
    g_memory.counter.Add(1, Memory_UsableOf(block, total));
  Memory_WriteGuards(block, static_cast<int32_t>(size));
  return block + kGuardSize;
}

// The usable size of a new block the table does not hold yet (its first
// request of that size, or a large one).
[[gnu::noinline, gnu::cold]] int64_t Memory_LearnUsable(void *block, int64_t total) {
  return Memory_UsableOf(block, total);
}

// The quiet allocation of a zeroed or large block, or a refused request.
[[gnu::noinline]] void *Memory_QuietAllocOther(int64_t size, uint32_t flags) {
  Memory_CheckRequest(size, 0);
  int64_t total = size + kGuardOverhead;
  uint8_t *block = static_cast<uint8_t *>(Memory_CrtBlock(static_cast<size_t>(total), flags));
  if (block == nullptr) Memory_NoMemory(total);
  int64_t usable = total <= kUsableTableMax ? Memory_KnownUsable(total) : 0;
  if (__builtin_expect(usable == 0, 0)) usable = Memory_LearnUsable(block, total);
  g_memory.counter.Add(1, usable);
  Memory_WriteGuards(block, static_cast<int32_t>(size));
  return block + kGuardSize;
}

// The count of a quiet small block made by a thread without a counter slot,
// or of a size whose usable size the table does not hold yet. Its own
// function, so that no value of the quick path lives across its calls.
[[gnu::noinline]] void *Memory_QuietAllocCount(uint8_t *block, int64_t size) {
  g_memory.counter.Add(1, Memory_UsableOf(block, size + kGuardOverhead));
  return block + kGuardSize;
}

// The guards and the count of a new quiet block.
template <GuardShifts kShifts>
[[gnu::always_inline]] inline void *Memory_QuietFinish(uint8_t *block, int64_t size) {
  Memory_WriteGuards<kShifts>(block, static_cast<int32_t>(size));
  uint32_t usable = g_usable_sizes[kGuardOverhead + size].load(std::memory_order_relaxed);
  if (__builtin_expect(usable == 0 || !g_memory.counter.TryAdd(1, usable), 0))
    return Memory_QuietAllocCount(block, size);
  return block + kGuardSize;
}

// The quiet allocation of a plain block from the runtime's general path.
template <GuardShifts kShifts>
[[gnu::noinline]] void *Memory_QuietAllocNew(int64_t size) {
#if defined(KVT_MEMORY_PLAIN)
  uint8_t *block = static_cast<uint8_t *>(malloc(static_cast<size_t>(size + kGuardOverhead)));
#else
  uint8_t *block = static_cast<uint8_t *>(mi_malloc(static_cast<size_t>(size + kGuardOverhead)));
#endif
  asm("" : "+r"(size)); // keep the size, not the total too, across the call
  if (block == nullptr) Memory_NoMemory(size + kGuardOverhead);
  return Memory_QuietFinish<kShifts>(block, size);
}

// The quiet allocation of a plain block past the runtime's small-object limit
// (and within the usable-size table): a spare of its size class when the
// thread keeps one, else the runtime's. A spare costs no call, so no frame.
template <GuardShifts kShifts>
[[gnu::noinline, gnu::optimize("omit-frame-pointer")]] void *Memory_QuietAllocPast(int64_t size) {
  uint8_t *block = Memory_TakeSpare(Memory_KnownUsable(size + kGuardOverhead));
  if (block == nullptr) return Memory_QuietAllocNew<kShifts>(size);
  return Memory_QuietFinish<kShifts>(block, size);
}

// A plain block the runtime's small-object path serves.
inline uint8_t *Memory_SmallBlock(int64_t total) {
#if defined(KVT_MEMORY_PLAIN)
  return static_cast<uint8_t *>(malloc(static_cast<size_t>(total)));
#else
  return static_cast<uint8_t *>(mi_malloc_small(static_cast<size_t>(total)));
#endif
}

// The default mode's allocation while no report lines are asked for: the
// layer is initialised, so the block is always counted. Only the size stays
// live across the runtime's call (the table is indexed by it, not by the
// total), so the common case saves a single register. The two quick paths
// build no frame: it would be a tenth of their instructions, and a profile
// loses only their caller's line.
template <GuardShifts kShifts>
[[gnu::noinline, gnu::optimize("omit-frame-pointer")]] void *Memory_QuietAlloc(int64_t size,
                                                                               uint32_t flags) {
  if (__builtin_expect(static_cast<uint64_t>(size - 1) >= kUsableTableMax - kGuardOverhead ||
                           (flags & MEMORY_ZERO) != 0,
                       0))
    return Memory_QuietAllocOther(size, flags);
  if (__builtin_expect(size + kGuardOverhead > kSpareFloor, 0))
    return Memory_QuietAllocPast<kShifts>(size);
  uint8_t *block = Memory_SmallBlock(size + kGuardOverhead);
  asm("" : "+r"(size)); // keep the size, not the total too, across the call
  if (block == nullptr) Memory_NoMemory(size + kGuardOverhead);
  return Memory_QuietFinish<kShifts>(block, size);
}

// The check of a free in guarded mode that asks the runtime: the size decoded
// and tested against the usable size of the runtime's block (the front check
// bytes do not cover every bit of the size word), then two 16-byte compares.
// Anything off, and the tracked mode's bounds, go through Memory_CheckBlock,
// which reports and aborts.
[[gnu::noinline]] void Memory_GuardedFreeQueried(void *data, int64_t extra, const char *source,
                                                 int line) {
  uint8_t *block = static_cast<uint8_t *>(data) - kGuardSize;
  int64_t usable = static_cast<int64_t>(Memory_UsableSize(block));
  int64_t max_size = usable - extra - kGuardOverhead;
  int32_t size = Memory_DecodeSize(block);
  bool sound = !g_memory.tracked && size > 0 && size <= max_size;
  if (sound) {
    GuardPattern pattern = Memory_GuardPattern(Memory_SecondKey(block));
    sound = ((Memory_Differs(block, pattern) & kFrontBits) |
             Memory_Differs(block + kGuardSize + size, pattern)) == 0;
  }
  if (__builtin_expect(!sound, 0)) Memory_CheckBlock(true, block, max_size, source, line);
  Memory_FreeSized(block, usable, source, line);
}

// The common free: a small block whose usable size the table knows. The front
// check bytes are compared first: they cover bits 4 to 22 of the size word, so
// once they match, the size is the one written at allocation but for its low
// four bits (the rear compare then fails on those, having read at most 15
// bytes off the rear's place) or its top bits (then the size is out of the
// table's range). So the runtime's usable size is not needed here; whatever
// fails is checked again, with that size, by the queried path.
// Returns the usable size of a sound small block, or 0 for one that the
// queried path must check.
template <GuardShifts kShifts = GUARD_SHIFTS_SSE2>
[[gnu::always_inline]] inline uint32_t Memory_SoundSmallBlock(uint8_t *block, int64_t extra) {
  GuardPattern front = Memory_LoadGuard(block);
  int32_t size = static_cast<int32_t>(Memory_GuardWord(front) ^ Memory_BlockMask(block));
  int64_t total = int64_t{size} + extra + kGuardOverhead;
  if (__builtin_expect(size <= 0 || total > kUsableTableMax, 0)) return 0;
  uint32_t usable = Memory_KnownUsable(total);
  GuardPattern pattern = Memory_FrontPattern<kShifts>(block, front);
  if (__builtin_expect(usable == 0 || (Memory_DiffersFrom(front, pattern) & kFrontBits) != 0, 0))
    return 0;
  if (__builtin_expect(Memory_Differs(block + kGuardSize + size, pattern) != 0, 0)) return 0;
  return usable;
}

[[gnu::always_inline]] inline void Memory_GuardedFree(void *data, int64_t extra,
                                                     const char *source, int line) {
  uint8_t *block = static_cast<uint8_t *>(data) - kGuardSize;
  uint32_t usable = g_memory.tracked ? 0 : Memory_SoundSmallBlock(block, extra);
  if (__builtin_expect(usable != 0, 1)) return Memory_FreeSized(block, usable, source, line);
  Memory_GuardedFreeQueried(data, extra, source, line);
}

// The quiet free of a sound block by a thread without a counter slot.
[[gnu::noinline]] void Memory_QuietFreeUnowned(uint8_t *block, uint32_t usable) {
  g_memory.counter.Add(-1, -int64_t{usable});
  Memory_Release(block);
}

// The default mode's free while no report lines are asked for.
template <GuardShifts kShifts>
[[gnu::noinline, gnu::optimize("omit-frame-pointer")]] void Memory_QuietFree(void *data,
                                                                              const char *source,
                                                                              int line) {
  uint8_t *block = static_cast<uint8_t *>(data) - kGuardSize;
  uint32_t usable = Memory_SoundSmallBlock<kShifts>(block, 0);
  if (__builtin_expect(usable == 0, 0)) return Memory_GuardedFreeQueried(data, 0, source, line);
  if (__builtin_expect(!g_memory.counter.TryRemove(usable), 0))
    return Memory_QuietFreeUnowned(block, usable);
  if (__builtin_expect(usable > kSpareFloor, 0)) return Memory_KeepSpare(block, usable);
  Memory_Release(block);
}

// The processor has vpmultishiftqb on 16-byte registers, and the system saves
// the AVX-512 state.
bool Memory_HasMultishift() {
#if defined(__SSE2__)
  static const bool has = Cpu_HasMultishift()
#if defined(KVT_TEST_HOOKS)
                          // The tests run the other paths too on a processor that has it.
                          && getenv("KVT_TEST_MEMORY_SSE2") == nullptr
#endif
      ;
  return has;
#else
  return false;
#endif
}

void Memory_NoteSettings() {
  bool quiet = g_memory.initialized.load() && g_memory.pair.alloc == Memory_AllocGuarded &&
               (Debug_Flags() & DEBUG_FLAG_MEMORYREPORT) == 0;
  bool multishift = Memory_HasMultishift();
  g_memory.quiet_alloc.store(!quiet       ? nullptr
                             : multishift ? Memory_QuietAlloc<GUARD_SHIFTS_MULTISHIFT>
                                          : Memory_QuietAlloc<GUARD_SHIFTS_SSE2>);
  g_memory.quiet_free.store(!quiet       ? nullptr
                            : multishift ? Memory_QuietFree<GUARD_SHIFTS_MULTISHIFT>
                                         : Memory_QuietFree<GUARD_SHIFTS_SSE2>);
}

} // namespace

void *Memory_AllocCrt(int64_t size, int64_t extra, uint32_t flags, const char *source, int line,
                      const void *) {
  if (size < 0 || extra < 0 || size > INT64_MAX - extra)
    KVT_ABORT("Memory request too large (%lld + %lld bytes)", static_cast<long long>(size),
              static_cast<long long>(extra));
  void *block = Memory_CrtBlock(static_cast<size_t>(size + extra), flags);
  if (block == nullptr)
    KVT_ABORT("No memory available (%lld / %lld)", static_cast<long long>(size),
              static_cast<long long>(extra));
  Memory_CountAlloc(block, size + extra, size, source, line);
  return block;
}

void Memory_FreeCrt(void *block, int64_t, const char *source, int line) {
  if (block == nullptr) return;
  Memory_FreeSized(block, static_cast<int64_t>(Memory_UsableSize(block)), source, line);
}

void *Memory_AllocGuarded(int64_t size, int64_t extra, uint32_t flags, const char *source, int line,
                          const void *) {
  return Memory_GuardedAlloc(size, extra, flags, source, line);
}

void Memory_FreeGuarded(void *data, int64_t extra, const char *source, int line) {
  if (data == nullptr) return;
  Memory_GuardedFree(data, extra, source, line);
}

bool Memory_CheckBlock(bool abort_on_damage, uint8_t *block, int64_t max_size, const char *,
                       int) {
  KVT_CHECK_POINTER(block);
  if (g_memory.tracked && (!Memory_InBounds(block) || !Memory_InBounds(block + kGuardSize)))
    KVT_ABORT("Invalid memory address (%d) <From:0x%p To:0x%p>", kGuardSize, block,
              block + kGuardSize);
  int32_t size = Memory_DecodeSize(block);
  bool plausible = size > 0 && size <= max_size;
  if (plausible && g_memory.tracked) plausible = Memory_InBounds(block + kGuardSize + size);
  if (!plausible)
    KVT_ABORT("Invalid memory address (%d) <From:0x%p To:0x%p>", size, block, block + size);

  GuardPattern pattern = Memory_GuardPattern(Memory_SecondKey(block));
  const uint8_t *rear = block + kGuardSize + size;
  uint32_t front_bits = Memory_Differs(block, pattern) & kFrontBits;
  uint32_t rear_bits = Memory_Differs(rear, pattern);
  if ((front_bits | rear_bits) == 0) return true;
  int before = __builtin_popcount(front_bits);
  int after = __builtin_popcount(rear_bits);
  uint8_t expected[kGuardSize];
  Memory_PatternBytes(Memory_SecondKey(block), expected);

  uint8_t *data = block + kGuardSize;
  KVT_LOG(LOG_DEBUG, 0, "Memory corrupt (%d) <Addr:0x%p Before:%d After:%d Max:%d>", size, data,
          before, after, kGuardSize);
  KVT_LOG(LOG_DEBUG, 0, "Expected:");
  Core_HexDumpToLog(true, expected, kGuardSize);
  // Both dumps stay inside the allocation: 32 bytes from the block start, and
  // the 32 bytes that end with the rear check bytes.
  if (before != 0) {
    KVT_LOG(LOG_DEBUG, 0, "Prior corruption:");
    Core_HexDumpToLog(true, block, kGuardOverhead);
  }
  if (after != 0) {
    KVT_LOG(LOG_DEBUG, 0, "After corruption:");
    Core_HexDumpToLog(true, rear + kGuardSize - kGuardOverhead, kGuardOverhead);
  }
  if (abort_on_damage)
    KVT_ABORT("Memory corrupt (%d) <Addr:0x%p Before:%d After:%d Max:%d>", size, data, before,
              after, kGuardSize);
  return false;
}

namespace {

// Validates one tracking record and its links; aborts on the first fault.
TrackRecord Memory_ValidateRecord(uint8_t *address) {
  if (!Memory_InBounds(address)) {
    Memory_DumpTracking();
    KVT_ABORT("Tracker invalid address <0x%p>", address);
  }
  TrackRecord record = Memory_LoadRecord(address);
  if (record.older != nullptr && !Memory_InBounds(record.older)) {
    Memory_DumpTracking();
    KVT_ABORT("Tracker next invalid address <0x%p->0x%p>", address, record.older);
  }
  if (record.newer != nullptr && !Memory_InBounds(record.newer))
    KVT_ABORT("Tracker prev invalid address <0x%p->0x%p>", address, record.newer);
  if (!Memory_InBounds(record.block)) {
    Memory_DumpTracking();
    KVT_ABORT("Tracker pointer invalid address <0x%p->0x%p>", address, record.block);
  }
  if (record.older != nullptr && Memory_LoadRecord(record.older).newer != address) {
    Memory_DumpTracking();
    KVT_ABORT("Tracker next invalid link <0x%p->0x%p->0x%p>", address, record.older,
              Memory_LoadRecord(record.older).newer);
  }
  if (record.newer != nullptr && Memory_LoadRecord(record.newer).older != address) {
    Memory_DumpTracking();
    KVT_ABORT("Tracker prev invalid link <0x%p->0x%p->0x%p>", address, record.newer,
              Memory_LoadRecord(record.newer).older);
  }
  return record;
}

void Memory_Widen(uintptr_t low, uintptr_t high) {
  if (low < g_memory.low) g_memory.low = low;
  if (high > g_memory.high) g_memory.high = high;
}

} // namespace

void *Memory_AllocTracked(int64_t size, int64_t extra, uint32_t flags, const char *source, int line,
                          const void *caller) {
  Memory_CheckRequest(size, extra);
  // The whole allocation happens under the lock, so that the heap check never
  // sees a counted block without its record.
  std::lock_guard guard(g_memory.lock);
  if ((Debug_Flags() & DEBUG_FLAG_MEMORYTEST) != 0) Memory_CheckAll(nullptr);
  uint8_t *data = static_cast<uint8_t *>(
      Memory_AllocGuarded(size, extra + kRecordSize, flags, source, line, caller));
  uint8_t *block = data - kGuardSize;
  uint8_t *address = data + size + kGuardSize;
  TrackRecord record{source, line, static_cast<int32_t>(size), block, g_memory.newest, nullptr,
                     caller};
  Memory_StoreRecord(address, record);
  if (g_memory.newest != nullptr) {
    TrackRecord previous = Memory_LoadRecord(g_memory.newest);
    previous.newer = address;
    Memory_StoreRecord(g_memory.newest, previous);
  }
  g_memory.newest = address;
  // The lower bound is the block start: its own check looks at the block start.
  Memory_Widen(reinterpret_cast<uintptr_t>(block),
               reinterpret_cast<uintptr_t>(address) + kRecordSize);
  int64_t blocks = g_memory.counter.Blocks();
  int64_t bytes = g_memory.counter.Bytes();
  if (blocks > g_memory.peak_blocks) g_memory.peak_blocks = blocks;
  if (bytes > g_memory.peak_bytes) g_memory.peak_bytes = bytes;
  return data;
}

void Memory_FreeTracked(void *pointer, int64_t extra, const char *source, int line) {
  if (pointer == nullptr) return;
  std::lock_guard guard(g_memory.lock);
  if ((Debug_Flags() & DEBUG_FLAG_MEMORYTEST) != 0) Memory_CheckAll(nullptr);
  uint8_t *data = static_cast<uint8_t *>(pointer);
  uint8_t *block = data - kGuardSize;
  if (!Memory_InBounds(block) || !Memory_InBounds(data)) {
    Memory_DumpTracking();
    KVT_ABORT("Tracker invalid address <0x%p>", block);
  }
  int32_t size = Memory_PlausibleSize(block, extra + kRecordSize);
  uint8_t *address = data + size + kGuardSize;
  TrackRecord record = Memory_ValidateRecord(address);
  if (record.size != size || record.block != block) {
    Memory_DumpTracking();
    KVT_ABORT("Memory tracking mismatch (%d / %d) [0x%p / 0x%p]", size, record.size, block,
              record.block);
  }
  if (record.older != nullptr) {
    TrackRecord older = Memory_LoadRecord(record.older);
    older.newer = record.newer;
    Memory_StoreRecord(record.older, older);
  }
  if (record.newer != nullptr) {
    TrackRecord newer = Memory_LoadRecord(record.newer);
    newer.older = record.older;
    Memory_StoreRecord(record.newer, newer);
  }
  if (g_memory.newest == address) g_memory.newest = record.older;
  record.size = -1;
  Memory_StoreRecord(address, record);
  Memory_FreeGuarded(data, extra + kRecordSize, source, line);
}

bool Memory_CheckAll(const char *where) {
  if (!g_memory.tracked) {
    KVT_LOG(LOG_DEBUG, 0, "Memory tracking was not enabled");
    return false;
  }
  std::lock_guard guard(g_memory.lock);
  bool announce = where != nullptr && where[0] != '\0';
  if (announce) KVT_LOG(LOG_DEBUG, 0, "Checking memory at %s...", where);
  int damaged = 0;
  int64_t records = 0;
  for (uint8_t *address = g_memory.newest; address != nullptr;) {
    TrackRecord record = Memory_ValidateRecord(address);
    int64_t usable = static_cast<int64_t>(Memory_UsableSize(record.block));
    if (!Memory_CheckBlock(false, record.block, usable - kGuardOverhead, kModule, __LINE__))
      damaged++;
    records++;
    address = record.older;
  }
  if (damaged > 0) {
    Memory_DumpTracking();
    KVT_ABORT("Failure in internal memory check (%d blocks failed)", damaged);
  }
  int64_t counted = g_memory.counter.Blocks();
  if (records != counted)
    KVT_ABORT("Check mismatch of allocation count (%lld != %lld)",
              static_cast<long long>(counted), static_cast<long long>(records));
  if (announce)
    KVT_LOG(LOG_DEBUG, 0, "All memory appears to be correct (%lld allocs verified).",
            static_cast<long long>(records));
  return true;
}

bool Memory_DumpTracking() {
  if (!g_memory.tracked) return false;
  std::lock_guard guard(g_memory.lock);
  for (uint8_t *address = g_memory.newest; address != nullptr;) {
    TrackRecord record = Memory_LoadRecord(address);
    uint8_t *data = record.block + kGuardSize;
    char name[1024];
    if (Platform_GetSymbolName(record.caller, name, sizeof(name)))
      KVT_LOG(LOG_DEBUG, 0, "Memory Tracking: 0x%p alloc'd from [Line %d/%s] [%d/%s]", data,
              record.line, record.source, record.size, name);
    else
      KVT_LOG(LOG_DEBUG, 0, "Memory Tracking: 0x%p alloc'd from [Line %d/%s] [%d/0x%p]", data,
              record.line, record.source, record.size, record.caller);
    address = record.older;
  }
  return true;
}

namespace {

void *Memory_AllocTrackedPair(int64_t size, int64_t extra, uint32_t flags, const char *source,
                              int line, const void *caller) {
  return Memory_AllocTracked(size, extra, flags, source, line, caller);
}

} // namespace

namespace {

// Every mode but the quiet default. Kept out of Memory_Alloc and Memory_Free
// so that their quick test saves no registers: they are a test and a jump.
[[gnu::noinline]] void *Memory_AllocByMode(int64_t size, uint32_t flags, const char *source,
                                           int line, const void *caller) {
  if (g_memory.pair.alloc == Memory_AllocGuarded)
    return Memory_GuardedAlloc(size, 0, flags, source, line);
  return g_memory.pair.alloc(size, 0, flags, source, line, caller);
}

[[gnu::noinline]] void Memory_FreeByMode(void *block, const char *source, int line) {
  if (g_memory.pair.free == Memory_FreeGuarded) return Memory_GuardedFree(block, 0, source, line);
  g_memory.pair.free(block, 0, source, line);
}

} // namespace

void *Memory_Alloc(int64_t size, uint32_t flags, const char *source, int line, const void *caller) {
  auto quiet = g_memory.quiet_alloc.load(std::memory_order_relaxed);
  if (__builtin_expect(quiet != nullptr, 1)) return quiet(size, flags);
  return Memory_AllocByMode(size, flags, source, line, caller);
}

void Memory_Free(void *block, const char *source, int line) {
  if (block == nullptr) return;
  auto quiet = g_memory.quiet_free.load(std::memory_order_relaxed);
  if (__builtin_expect(quiet != nullptr, 1)) return quiet(block, source, line);
  Memory_FreeByMode(block, source, line);
}

MemoryMode Memory_ModeFromFlags(uint32_t debug_flags) {
  if ((debug_flags & DEBUG_FLAG_MEMORYCRT) != 0) return MEMORY_MODE_CRT;
  if ((debug_flags & DEBUG_FLAG_MEMORYTRACKING) != 0) return MEMORY_MODE_TRACKED;
#if defined(KVT_MEMORY_PLAIN)
  return MEMORY_MODE_CRT; // the sanitizers watch every block of the plain allocator
#else
  return MEMORY_MODE_GUARDED;
#endif
}

bool Memory_Init(uint32_t debug_flags) {
  return Memory_InitMode(Memory_ModeFromFlags(debug_flags));
}

bool Memory_InitMode(MemoryMode mode) {
  KVT_ASSERT(!g_memory.initialized, "Memory already initialized");
#if !defined(KVT_MEMORY_PLAIN)
  // Freed pages stay committed for a second (not 25 ms) before they go back
  // to the system: a tree freed and built again, as a document read anew,
  // reuses its pages instead of faulting every one of them in again.
  mi_option_set(mi_option_decommit_delay, 1000);
#endif
  g_memory.tracked = mode == MEMORY_MODE_TRACKED;
  switch (mode) {
  case MEMORY_MODE_CRT:
    g_memory.pair = {Memory_AllocCrt, Memory_FreeCrt};
    break;
  case MEMORY_MODE_GUARDED:
    g_memory.pair = {Memory_AllocGuarded, Memory_FreeGuarded};
    break;
  case MEMORY_MODE_TRACKED:
    g_memory.pair = {Memory_AllocTrackedPair, Memory_FreeTracked};
    g_memory.newest = nullptr;
    g_memory.low = UINTPTR_MAX;
    g_memory.high = 0;
    g_memory.peak_blocks = 0;
    g_memory.peak_bytes = 0;
    break;
  }
  g_memory.counter.Reset();
  g_memory.initialized = true;
  Memory_NoteSettings();
  return true;
}

MemoryMode Memory_GetMode() {
  if (g_memory.tracked) return MEMORY_MODE_TRACKED;
  return g_memory.pair.alloc == Memory_AllocGuarded ? MEMORY_MODE_GUARDED : MEMORY_MODE_CRT;
}

bool Memory_Uninit() {
  if (!g_memory.initialized) return false;
  Memory_ReleaseSpares(); // the caller's: other threads give theirs back as they end
  if (g_memory.tracked)
    KVT_LOG(LOG_DEBUG, 0, "Maximum memory in use (%lld / %lldk)",
            static_cast<long long>(g_memory.peak_blocks),
            static_cast<long long>(g_memory.peak_bytes / 1024));
  int64_t blocks = g_memory.counter.Blocks();
  int64_t bytes = g_memory.counter.Bytes();
  if (bytes > 0 || blocks > 0) {
    KVT_LOG(LOG_WARNING, 0, "Not all memory was free'd (%lld / %lldb)",
            static_cast<long long>(blocks), static_cast<long long>(bytes));
    Memory_DumpTracking();
    if (Core_GetExitCode() == 0) Core_SetExitCode(137);
  }
  g_memory.pair = {Memory_AllocCrt, Memory_FreeCrt};
  g_memory.tracked = false;
  g_memory.initialized = false;
  Memory_NoteSettings();
  return true;
}

void Memory_Lock() { g_memory.lock.lock(); }

void Memory_Unlock() { g_memory.lock.unlock(); }

int64_t Memory_GetBlockCount() { return g_memory.counter.Blocks(); }

int64_t Memory_GetByteCount() { return g_memory.counter.Bytes(); }

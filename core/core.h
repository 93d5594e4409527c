// The core module: start-up and shut-down, debug flags, the abort routine,
// the memory layer and the logging front end. Every other module includes it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Debug flag bits, produced by Debug_ParseFlags and read by Debug_Flags.
enum DebugFlag : uint32_t {
  DEBUG_FLAG_WINDOW = 0x1,          // log to a console window
  DEBUG_FLAG_FILE = 0x2,            // log to a file
  DEBUG_FLAG_VERBOSE_ALL = 0x4,     // every verbose tag enabled at level 0
  DEBUG_FLAG_APPEND = 0x8,          // append to an existing log file
  DEBUG_FLAG_CMDLINE = 0x10,        // no message box on abort
  DEBUG_FLAG_PERDAY = 0x80,         // one log file per local day
  DEBUG_FLAG_THREAD = 0x100,        // thread id on every line
  DEBUG_FLAG_PERPROCESS = 0x200,    // one log file per process
  DEBUG_FLAG_MEMORYREPORT = 0x400,  // log every allocation and free
  DEBUG_FLAG_EXTERNALPRINT = 0x800, // logging counts as enabled without sinks
  DEBUG_FLAG_MEMORYTEST = 0x4000,   // check the whole heap on every call
  DEBUG_FLAG_COMMIT = 0x10000,      // flush the log file after every write
  DEBUG_FLAG_MEMORYTRACKING = 0x20000,
  DEBUG_FLAG_DESKTOP = 0x40000,     // log file on the user's desktop
  DEBUG_FLAG_MEMORYCRT = 0x80000,   // plain allocator without check bytes
};

// Log levels. -1 marks header lines and 4 plain lines: neither gets a prefix.
enum LogLevel : int {
  LOG_HEADER = -1,
  LOG_ERROR = 0,
  LOG_WARNING = 1,
  LOG_INFO = 2,
  LOG_DEBUG = 3,
  LOG_PLAIN = 4,
};

// ---- Core start-up and state ------------------------------------------------

bool Core_Init(const char *log_name, const char *version, uint32_t flags);
int32_t Core_Uninit();
bool Core_IsInitialized();
uint32_t Core_GetProcessId();
uint64_t Core_GetMainThreadId();
int32_t Core_GetExitCode();
void Core_SetExitCode(int32_t code);
// Whether anything set the exit code (a workflow may set 0 on purpose).
bool Core_IsExitCodeSet();

typedef bool (*CoreHexDumpPrint)(void *context, const char *format, ...);
bool Core_HexDump(void *context, CoreHexDumpPrint print, bool with_ascii, uint64_t base_offset,
                  const void *data, int64_t size);
void Core_HexDumpToLog(bool with_ascii, const void *data, int64_t size);
bool Core_FillRandom(void *buffer, int64_t size);
bool Core_FindByte(const void *data, int64_t length, uint8_t byte, const uint8_t **position);
bool Core_FindByteReverse(const void *data, int64_t length, uint8_t byte,
                          const uint8_t **position);
bool Core_FindBytes(const void *data, int64_t length, const void *pattern, int64_t pattern_length,
                    const uint8_t **position);

// ---- Debug flags and the abort routine -------------------------------------

uint32_t Debug_ParseFlags(const char *command_line);
bool Debug_SetFlags(uint32_t flags);
uint32_t Debug_Flags();

typedef void (*DebugAbortCallback)(const char *source, int line, const char *message);
void Debug_SetAbortCallback(DebugAbortCallback callback);
typedef bool (*DebugConsoleHandler)(uint32_t event);
void Debug_SetConsoleHandler(DebugConsoleHandler handler);
DebugConsoleHandler Debug_GetConsoleHandler();

[[noreturn]] void Debug_Abort(const char *source, int line, const char *format, ...);

// ---- Logging front end ------------------------------------------------------

bool Debug_Log(int level, const char *source, int line, int indent, const char *format, ...);
bool Debug_LogV(int level, const char *source, int line, int indent, bool with_header,
                const char *format, va_list args);
bool Debug_Printf(const char *format, ...);
bool Debug_Print(const char *text);
bool Debug_IsVerbose(const char *tag, int level);
const char *Debug_LevelName(int level);
int Debug_LevelFromName(const char *name);
bool Core_LogHeader(const char *command_line, const char *version);

// ---- Memory layer -----------------------------------------------------------

enum MemoryFlag : uint32_t {
  MEMORY_ZERO = 2, // zero-filled block
};

// The allocator pair in force. Sizes are 64-bit so that no request wraps.
struct MemoryAllocator {
  void *(*alloc)(int64_t size, int64_t extra, uint32_t flags, const char *source, int line,
                 const void *caller);
  void (*free)(void *block, int64_t extra, const char *source, int line);
};

// The allocator pairs. The debug flags choose one at start-up; tests and
// tools may ask for one directly.
enum MemoryMode {
  MEMORY_MODE_CRT,     // the C runtime's allocator, counted
  MEMORY_MODE_GUARDED, // check bytes around every block (the default)
  MEMORY_MODE_TRACKED, // guarded, with a record of every live block
};

void *Memory_Alloc(int64_t size, uint32_t flags, const char *source, int line, const void *caller);
void Memory_Free(void *block, const char *source, int line);
bool Memory_Init(uint32_t debug_flags);
bool Memory_InitMode(MemoryMode mode);
MemoryMode Memory_ModeFromFlags(uint32_t debug_flags);
MemoryMode Memory_GetMode();
bool Memory_Uninit();
bool Memory_CheckAll(const char *where);
bool Memory_DumpTracking();
void Memory_Lock();
void Memory_Unlock();
void *Memory_AllocCrt(int64_t size, int64_t extra, uint32_t flags, const char *source, int line,
                      const void *caller);
void Memory_FreeCrt(void *block, int64_t extra, const char *source, int line);
void *Memory_AllocGuarded(int64_t size, int64_t extra, uint32_t flags, const char *source, int line,
                          const void *caller);
void Memory_FreeGuarded(void *block, int64_t extra, const char *source, int line);
void *Memory_AllocTracked(int64_t size, int64_t extra, uint32_t flags, const char *source, int line,
                          const void *caller);
void Memory_FreeTracked(void *block, int64_t extra, const char *source, int line);
bool Memory_CheckBlock(bool abort_on_damage, uint8_t *block, int64_t max_size, const char *source,
                       int line);
// Live blocks and bytes in use, as counted while the layer is initialised.
int64_t Memory_GetBlockCount();
int64_t Memory_GetByteCount();

// ---- Checks and helpers shared by every module ------------------------------
//
// Each source file names its module once, before these macros are used:
//   static const char kModule[] = "core/str";

#define KVT_ABORT(...) Debug_Abort(kModule, __LINE__, __VA_ARGS__)

#define KVT_CHECK_POINTER(p)                                   \
  do {                                                         \
    if ((p) == nullptr) Debug_Abort(kModule, __LINE__, "Pointer is NULL"); \
  } while (0)

// The condition is written as the system's assertion texts quote it.
#define KVT_ASSERT(cond, message, ...)                                                     \
  do {                                                                                     \
    if (!(cond))                                                                           \
      Debug_Abort(kModule, __LINE__, "Assertion failed (%s) " message,                     \
                  #cond __VA_OPT__(, ) __VA_ARGS__);                                        \
  } while (0)

#define KVT_ALLOC(size, flags) \
  Memory_Alloc((size), (flags), kModule, __LINE__, __builtin_return_address(0))
#define KVT_FREE(block) Memory_Free((block), kModule, __LINE__)

#define KVT_LOG(level, indent, ...) Debug_Log((level), kModule, __LINE__, (indent), __VA_ARGS__)

// The process's logger: one singleton that writes timestamped lines to the
// console (standard error here) and to a log file, and holds the verbose
// configuration with its per-tag cache.
//
// The pieces of a line (timestamp, prefix, formatted pieces, line feed) are
// gathered per sink while the lock is held and reach the sink in one write
// when the lock is released, so that lines of several processes appending to
// one file never interleave.
#include "core/log.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/cmdline.h"
#include "core/core.h"
#include "core/date.h"
#include "core/linux/clock.h"
#include "core/linux/platform.h"
#include "core/str.h"

static const char kModule[] = "core/log";

namespace {

enum {
  kMaxIndent = 512,            // blanks
  kPrefixSize = 1024,
  kNameSize = 1024,
  kVerboseValueSize = 240,     // at most 239 characters
  kPendingFlushSize = 64 * 1024,
  kMaxHeldSize = 16 << 20,     // file lines held before the file may be opened
  kNotEnabled = -2,            // level of an exclusion, and of a tag not enabled
  kMaxVerboseLevel = 2147483646,
  kFileMode = 0644,
};

struct LogVerboseEntry {
  std::string pattern;
  int level; // kNotEnabled for an exclusion
};

} // namespace

struct Logger {
  std::mutex lock; // not re-entrant
  std::atomic<std::thread::id> owner{};

  std::atomic<int> level{-1};
  // The highest level of ERROR to DEBUG that is written, as the debug option
  // chose it; -1 writes every level.
  std::atomic<int> threshold{-1};

  // The last timestamp, per millisecond.
  int64_t stamp_ms = INT64_MIN;
  char stamp[80] = {};
  size_t stamp_length = 0;
  // "[%d] " with the process id, made once.
  char pid_text[24] = {};
  size_t pid_length = 0;

  // Per-day mode: ".MM.DD.YYYY" and the local date it was made for.
  char day_suffix[32] = {};
  int day_year = -1, day_month = -1, day_day = -1;

  int file = -1;    // descriptor of the log file
  int console = -1; // descriptor of the console (standard error)
  char base_name[kNameSize] = {};
  char id_text[kNameSize] = {};
  char file_name[kNameSize] = {};
  bool reopen = true;
  bool shut_down = false; // the file was closed at process exit
  // The file could not be opened: file lines go to standard error until the
  // sinks are configured again, and the reason was said once.
  bool file_failed = false;
  // Held: file lines wait in memory, nothing is opened, until the process
  // knows whether the file is its own to open (Log_ReleaseFile). Withheld:
  // never opened in this process; file lines go to standard error.
  bool holding = false;
  bool withheld = false;
  std::string held;
  size_t held_dropped = 0; // bytes past kMaxHeldSize, said at the release
  // The last name opened: a later open of the same name is no new run, so
  // the previous run's copy is not rotated away.
  std::string opened_name;

  std::vector<LogVerboseEntry> verbose;
  std::unordered_map<std::string, int> tag_cache;

  // The pieces of the current line, per sink.
  std::string console_pending;
  std::string file_pending;
};

namespace {

// ---- Small helpers ------------------------------------------------------------

bool Log_IsOwner(Logger *logger) {
  return logger->owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

uint32_t Log_ProcessId() {
  uint32_t id = Core_GetProcessId();
  return id != 0 ? id : Platform_GetProcessId();
}

// Writes value with at least digits digits.
char *Log_PutNumber(char *out, int64_t value, int digits) {
  char reversed[24];
  int n = 0;
  bool negative = value < 0;
  uint64_t v = negative ? uint64_t(0) - uint64_t(value) : uint64_t(value);
  do {
    reversed[n++] = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < digits) reversed[n++] = '0';
  if (negative) *out++ = '-';
  while (n > 0) *out++ = reversed[--n];
  return out;
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ " in UTC. The time is cut to the millisecond, not
// rounded, so that a second never reads 60.000.
// "YYYY-MM-DDThh:mm:ss.mmmZ " for ms after the epoch; the end of the text.
// Arithmetic only: a signal handler formats with it too.
char *Log_PutStamp(char *p, int64_t ms) {
  int64_t seconds = ms >= 0 ? ms / 1000 : 0;
  CoreDate date = Core_SecondsToDate(static_cast<double>(seconds), nullptr);
  p = Log_PutNumber(p, date.Year + 1900, 4);
  *p++ = '-';
  p = Log_PutNumber(p, date.Month + 1, 2);
  *p++ = '-';
  p = Log_PutNumber(p, date.Day, 2);
  *p++ = 'T';
  p = Log_PutNumber(p, date.Hour, 2);
  *p++ = ':';
  p = Log_PutNumber(p, date.Minute, 2);
  *p++ = ':';
  p = Log_PutNumber(p, date.Second, 2);
  *p++ = '.';
  p = Log_PutNumber(p, ms >= 0 ? ms % 1000 : 0, 3);
  *p++ = 'Z';
  *p++ = ' ';
  return p;
}

void Log_UpdateTimestamp(Logger *logger) {
  int64_t ms = static_cast<int64_t>(std::floor(Time_GetUnixSeconds() * 1000.0));
  if (ms == logger->stamp_ms) return;
  logger->stamp_length = static_cast<size_t>(Log_PutStamp(logger->stamp, ms) - logger->stamp);
  logger->stamp_ms = ms;
}

// The pending pieces go to their sinks (lock held).
void Log_Flush(Logger *logger) {
  if (!logger->console_pending.empty()) {
    Log_WriteConsole(logger, logger->console_pending.data(), logger->console_pending.size());
    logger->console_pending.clear();
  }
  if (!logger->file_pending.empty()) {
    Log_WriteFile(logger, logger->file_pending.data(), logger->file_pending.size());
    logger->file_pending.clear();
  }
}

void Log_CloseFile(Logger *logger) {
  if (logger->file >= 0) {
    Platform_CloseFd(logger->file);
    logger->file = -1;
  }
}

// Creates the directory part of path with all missing parents. Nothing is
// logged: the lock is held and the log may live in that very directory.
void Log_CreateDirectoryOf(const char *path) {
  char directory[kNameSize];
  if (String_Copy(directory, path, sizeof(directory)) >= static_cast<int32_t>(sizeof(directory)))
    return;
  char *last = nullptr;
  if (!String_FindLastAnyChar(directory, "/\\", &last)) return;
  *last = '\0';
  if (directory[0] == '\0' || Platform_LstatExists(directory)) return;
  for (char *p = directory + 1; *p != '\0'; p++) {
    if (*p != '/' && *p != '\\') continue;
    char separator = *p;
    *p = '\0';
    if (!Platform_LstatExists(directory)) Platform_CreateDirectory(directory);
    *p = separator;
  }
  Platform_CreateDirectory(directory);
}

// Per-day mode: a new local date gives a new day suffix and a new file.
void Log_CheckDay(Logger *logger) {
  CoreDate date = {};
  if (Time_GetLocalSeconds(&date) == 0) return;
  if (date.Year == logger->day_year && date.Month == logger->day_month &&
      date.Day == logger->day_day)
    return;
  char *p = logger->day_suffix;
  *p++ = '.';
  p = Log_PutNumber(p, date.Month + 1, 2);
  *p++ = '.';
  p = Log_PutNumber(p, date.Day, 2);
  *p++ = '.';
  p = Log_PutNumber(p, date.Year + 1900, 4);
  *p = '\0';
  logger->day_year = date.Year;
  logger->day_month = date.Month;
  logger->day_day = date.Day;
  logger->reopen = true;
}

// The file name from the base name: stem, day suffix, "." and the id,
// ".P" and the process id, extension (".log" when the base has none). A name
// that does not fit is no name: nothing is written rather than a wrong file.
std::string Log_ComposeFileName(Logger *logger, uint32_t flags);

void Log_BuildFileName(Logger *logger, uint32_t flags) {
  logger->file_name[0] = '\0';
  std::string base = Log_ComposeFileName(logger, flags);
  if (!base.empty() && base.size() < sizeof(logger->file_name))
    memcpy(logger->file_name, base.c_str(), base.size() + 1);
}

std::string Log_ComposeFileName(Logger *logger, uint32_t flags) {
  if (logger->base_name[0] == '\0') return "";
  std::string base = logger->base_name;
  size_t name_start = base.find_last_of("/\\");
  name_start = name_start == std::string::npos ? 0 : name_start + 1;
  size_t dot = base.rfind('.');
  std::string extension = ".log";
  if (dot != std::string::npos && dot >= name_start) {
    extension = base.substr(dot);
    base.resize(dot);
  }
  if ((flags & DEBUG_FLAG_PERDAY) != 0) base += logger->day_suffix;
  if (logger->id_text[0] != '\0') {
    base += '.';
    base += logger->id_text;
  }
  if ((flags & DEBUG_FLAG_PERPROCESS) != 0) base += ".P" + std::to_string(Log_ProcessId());
  base += extension;
  return base.size() < sizeof(logger->file_name) ? base : "";
}

bool Log_WriteAll(int descriptor, const char *text, size_t length) {
  while (length > 0) {
    int32_t piece = length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
    int32_t written = 0;
    if (!Platform_WriteHandle(descriptor, text, piece, &written) || written <= 0) return false;
    text += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

// One attempt: a folder that cannot be written does not become writable
// while start-up waits for it.
bool Log_OpenFile(Logger *logger, uint32_t flags) {
  bool append = (flags & DEBUG_FLAG_APPEND) != 0;
  // A new run keeps the previous run's file as "<name>.1", so that a failed
  // run can still be read after the next start.
  if (!append && logger->opened_name != logger->file_name &&
      Platform_LstatExists(logger->file_name)) {
    std::string previous = std::string(logger->file_name) + ".1";
    Platform_RenameFile(-1, logger->file_name, previous.c_str(), PLATFORM_MOVE_REPLACE);
  }
  int32_t open_flags = PLATFORM_OPEN_WRITE | PLATFORM_OPEN_CREATE;
  open_flags |= append ? PLATFORM_OPEN_APPEND : PLATFORM_OPEN_TRUNCATE;
  logger->file =
      Platform_OpenFd(logger->file_name, open_flags, PLATFORM_SHARE_DENY_NONE, kFileMode);
  if (logger->file >= 0) logger->opened_name = logger->file_name;
  return logger->file >= 0;
}

// Says once, on standard error, why file lines go there from now on.
void Log_ReportFileFailure(Logger *logger, uint32_t code) {
  char reason[256];
  if (!Platform_FormatErrorMessage(code, reason, sizeof(reason))) reason[0] = '\0';
  std::string line(logger->stamp, logger->stamp_length);
  line += "ERROR - Log file ";
  line += logger->file_name[0] != '\0' ? logger->file_name : "(no name)";
  line += " cannot be opened: ";
  line += reason;
  line += " [LE: " + std::to_string(code) + "]; logging to standard error only\n";
  int error = Platform_GetStdHandle(PLATFORM_STD_ERROR);
  if (error >= 0) Log_WriteAll(error, line.data(), line.size());
}

// Parses the verbose option: comma-separated entries, each an optional "!"
// (exclusion), optional decimal digits (the level, 1 when absent) and a name
// pattern with '*' wildcards.
void Log_ParseVerbose(Logger *logger, const char *value) {
  const char *entry = value;
  for (;;) {
    const char *end = strchr(entry, ',');
    if (end == nullptr) end = entry + strlen(entry);
    const char *p = entry;
    bool exclusion = (*p == '!');
    if (exclusion) p++;
    int64_t level = 1;
    if (p < end && *p >= '0' && *p <= '9') {
      level = 0;
      while (p < end && *p >= '0' && *p <= '9') {
        if (level <= kMaxVerboseLevel) level = level * 10 + (*p - '0');
        p++;
      }
      if (level > kMaxVerboseLevel) level = kMaxVerboseLevel;
    }
    logger->verbose.push_back(
        {std::string(p, end), exclusion ? kNotEnabled : static_cast<int>(level)});
    if (*end == '\0') break;
    entry = end + 1;
  }
}

// Walks the verbose list for a tag not yet in the cache (lock held).
int Log_LookUpTag(Logger *logger, const char *tag) {
  int candidate = kNotEnabled;
  for (const LogVerboseEntry &entry : logger->verbose) {
    if (!String_MatchWildcardIgnoreCase(tag, entry.pattern.c_str())) continue;
    if (entry.level == kNotEnabled) return kNotEnabled; // an exclusion wins
    candidate = entry.level;
  }
  return candidate;
}

// At process exit the file is closed; lines logged later by other
// destructors still reach the console.
struct LogExitCloser {
  Logger *logger;
  ~LogExitCloser() {
    Log_Lock(logger);
    Log_Flush(logger);
    // Lines still held never learnt whose file it is: standard error is safe.
    if (logger->holding) {
      logger->holding = false;
      logger->withheld = true;
      Log_WriteFile(logger, logger->held.data(), logger->held.size());
      logger->held.clear();
    }
    Log_CloseFile(logger);
    logger->shut_down = true;
    Log_Unlock(logger);
  }
};

Logger *Log_Create() {
  // Never freed, so that logging from other exit-time destructors stays safe.
  Logger *logger = new Logger;
  logger->console_pending.reserve(4096);
  logger->file_pending.reserve(4096);
  static LogExitCloser closer{logger};
  (void)closer;
  return logger;
}

} // namespace

// ---- The singleton and its lock ---------------------------------------------------

Logger *Log_Get() {
  static Logger *logger = Log_Create();
  return logger;
}

void Log_Lock(Logger *logger) {
  KVT_CHECK_POINTER(logger);
  logger->lock.lock();
  logger->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void Log_Unlock(Logger *logger) {
  KVT_CHECK_POINTER(logger);
  Log_Flush(logger);
  logger->owner.store(std::thread::id(), std::memory_order_relaxed);
  logger->lock.unlock();
}

void Log_SetThreshold(Logger *logger, int level) {
  KVT_CHECK_POINTER(logger);
  logger->threshold.store(level >= LOG_ERROR && level <= LOG_DEBUG ? level : -1);
}

int Log_GetThreshold(Logger *logger) {
  KVT_CHECK_POINTER(logger);
  return logger->threshold.load();
}

void Log_SetLevel(Logger *logger, int level) {
  KVT_CHECK_POINTER(logger);
  logger->level.store(level);
}

int Log_GetLevel(Logger *logger) {
  KVT_CHECK_POINTER(logger);
  return logger->level.load();
}

const char *Log_GetFileName(Logger *logger) {
  KVT_CHECK_POINTER(logger);
  return logger->file_name;
}

const char *Log_GetBaseFileName(Logger *logger) {
  KVT_CHECK_POINTER(logger);
  return logger->base_name;
}

std::string Log_GetCurrentFileName(Logger *logger) {
  KVT_CHECK_POINTER(logger);
  Log_Lock(logger);
  std::string name = Log_ComposeFileName(logger, Debug_Flags());
  Log_Unlock(logger);
  return name;
}

void Log_HoldFile(Logger *logger) {
  KVT_CHECK_POINTER(logger);
  Log_Lock(logger);
  logger->holding = true;
  logger->withheld = false;
  Log_Unlock(logger);
}

void Log_ReleaseFile(Logger *logger, bool open) {
  KVT_CHECK_POINTER(logger);
  Log_Lock(logger);
  if (logger->holding) {
    logger->holding = false;
    logger->withheld = !open;
    std::string held;
    held.swap(logger->held);
    if (logger->held_dropped > 0) {
      if (!held.empty() && held.back() != '\n') held += '\n';
      held += '[';
      held += std::to_string(logger->held_dropped);
      held += " bytes of log lines were dropped while the log file waited]\n";
      logger->held_dropped = 0;
    }
    if (!held.empty()) Log_WriteFile(logger, held.data(), held.size());
  }
  Log_Unlock(logger);
}

bool Log_IsEnabled() {
  return (Debug_Flags() & (DEBUG_FLAG_WINDOW | DEBUG_FLAG_FILE | DEBUG_FLAG_EXTERNALPRINT)) != 0;
}

// ---- Configuration -------------------------------------------------------------------

void Log_Open(Logger *logger, const char *command_line, const char *log_path, int level) {
  KVT_CHECK_POINTER(logger);
  Log_SetLevel(logger, level);

  char id[kNameSize];
  // A value that does not fit is refused, never cut into a file name.
  if (!CommandLine_GetOption(command_line, "debugfileid", id, sizeof(id))) id[0] = '\0';
  char verbose[kVerboseValueSize];
  bool has_verbose = CommandLine_GetOption(command_line, "verbose", verbose, sizeof(verbose));

  Log_Lock(logger);
  memcpy(logger->id_text, id, strlen(id) + 1);
  logger->verbose.clear();
  logger->tag_cache.clear();
  Log_Unlock(logger);

  Log_ApplyFlags(logger, log_path);

  if (Log_IsEnabled() && has_verbose) {
    Log_Lock(logger);
    Log_ParseVerbose(logger, verbose);
    Log_Unlock(logger);
  }
}

bool Log_ApplyFlags(Logger *logger, const char *log_path) {
  KVT_CHECK_POINTER(logger);
  bool console_opened = false;
  Log_Lock(logger);
  uint32_t flags = Debug_Flags();
  if ((flags & DEBUG_FLAG_WINDOW) == 0) logger->console = -1; // standard error stays open
  if (log_path != nullptr) {
    // A path that does not fit is no path: file lines are dropped instead.
    if (String_Copy(logger->base_name, log_path, sizeof(logger->base_name)) >=
        static_cast<int32_t>(sizeof(logger->base_name)))
      logger->base_name[0] = '\0';
  }
  if (flags != 0) {
    if ((flags & DEBUG_FLAG_WINDOW) != 0 && logger->console < 0) {
      logger->console = Platform_GetStdHandle(PLATFORM_STD_ERROR);
      console_opened = true;
    }
    if ((flags & DEBUG_FLAG_FILE) != 0 && logger->base_name[0] != '\0')
      Log_CreateDirectoryOf(logger->base_name);
  }
  // Closed whenever file logging is off, so that the file can be moved.
  if ((flags & DEBUG_FLAG_FILE) == 0) Log_CloseFile(logger);
  logger->reopen = true;
  logger->file_failed = false; // a new configuration may name a file that opens
  Log_Unlock(logger);
  // Outside the lock: the handler's installation may want to log.
  if (console_opened) Platform_InstallConsoleCtrlHandler();
  return true;
}

LogVerboseResult *Log_GetVerboseLevel(Logger *logger, LogVerboseResult *result, const char *tag) {
  KVT_CHECK_POINTER(logger);
  KVT_CHECK_POINTER(result);
  KVT_CHECK_POINTER(tag);
  result->found = false;
  result->level = kNotEnabled;
  if ((Debug_Flags() & DEBUG_FLAG_VERBOSE_ALL) != 0) {
    result->found = true;
    result->level = 0;
    return result;
  }
  Log_Lock(logger);
  if (!logger->verbose.empty()) {
    int level;
    auto cached = logger->tag_cache.find(tag);
    if (cached != logger->tag_cache.end()) {
      level = cached->second;
    } else {
      level = Log_LookUpTag(logger, tag);
      logger->tag_cache.emplace(tag, level);
    }
    result->found = level >= 0;
    result->level = level;
  }
  Log_Unlock(logger);
  return result;
}

// ---- Writing ---------------------------------------------------------------------------

void Log_PrintV(Logger *logger, int level, const char *source, int line, int indent,
                bool with_header, const char *format, va_list args) {
  (void)source; // accepted for every call, not part of the line
  (void)line;
  if (!Log_IsEnabled()) return;
  KVT_CHECK_POINTER(logger);
  KVT_CHECK_POINTER(format);
  // A line asked for while this thread is writing one (the formatter's own
  // allocations, reported under memoryreport) cannot go in the middle of it,
  // and the lock is not re-entrant: it is dropped.
  if (Log_IsOwner(logger)) return;
  // Levels above the chosen one are not written; header and plain lines are
  // no level and always are.
  int threshold = logger->threshold.load(std::memory_order_relaxed);
  if (threshold >= 0 && level > threshold && level <= LOG_DEBUG) return;

  char prefix[kPrefixSize];
  size_t length = 0;
  if (level >= LOG_ERROR && level <= LOG_DEBUG) {
    const char *name = Debug_LevelName(level);
    size_t name_length = strlen(name);
    memcpy(prefix, name, name_length);
    memcpy(prefix + name_length, " - ", 3);
    length = name_length + 3;
  }
  if (indent > 0) {
    size_t blanks = static_cast<size_t>(indent >= kMaxIndent / 4 ? int(kMaxIndent) : indent * 4);
    memset(prefix + length, ' ', blanks);
    length += blanks;
  }

  Log_Lock(logger);
  Log_Write(logger, prefix, length, with_header, true);
  String_FormatToSink(format, logger, Log_PrintSink, args);
  Log_Write(logger, "\n", 1, false, true);
  Log_Unlock(logger);
}

void Log_WriteFromSignal(Logger *logger, int level, const char *text, size_t length) {
  if (logger == nullptr || text == nullptr) return;
  uint32_t flags = Debug_Flags();
  int threshold = logger->threshold.load(std::memory_order_relaxed);
  if (threshold >= 0 && level > threshold && level <= LOG_DEBUG) return;
  // Only the sinks open now: opening one is no work for a handler.
  int file = (flags & DEBUG_FLAG_FILE) != 0 && !logger->holding && !logger->shut_down
                 ? logger->file
                 : -1;
  int console = (flags & DEBUG_FLAG_WINDOW) != 0 ? logger->console : -1;
  if (file < 0 && console < 0) return;
  char head[kPrefixSize + 80];
  char *p = Log_PutStamp(head, static_cast<int64_t>(std::floor(Time_GetUnixSeconds() * 1000.0)));
  if (level >= LOG_ERROR && level <= LOG_DEBUG) {
    const char *name = Debug_LevelName(level);
    size_t name_length = strnlen(name, 16);
    memcpy(p, name, name_length);
    memcpy(p + name_length, " - ", 3);
    p += name_length + 3;
  }
  for (int sink : {file, console}) {
    if (sink < 0) continue;
    Log_WriteAll(sink, head, static_cast<size_t>(p - head));
    Log_WriteAll(sink, text, length);
    Log_WriteAll(sink, "\n", 1);
  }
}

bool Log_PrintSink(void *logger, const char *text, int32_t length, int32_t *written) {
  if (length > 0) Log_Write(static_cast<Logger *>(logger), text, length, false, true);
  if (written != nullptr) *written = length;
  return true;
}

void Log_Write(Logger *logger, const char *text, size_t length, bool with_header,
               bool lock_held) {
  KVT_CHECK_POINTER(logger);
  if (!lock_held) Log_Lock(logger);
  uint32_t flags = Debug_Flags();
  bool to_console = (flags & DEBUG_FLAG_WINDOW) != 0;
  bool to_file = (flags & DEBUG_FLAG_FILE) != 0;

  if (with_header && (to_console || to_file)) {
    Log_UpdateTimestamp(logger);
    if (to_console) {
      if (logger->pid_length == 0) {
        char *end = logger->pid_text;
        *end++ = '[';
        end = Log_PutNumber(end, Log_ProcessId(), 1);
        *end++ = ']';
        *end++ = ' ';
        logger->pid_length = static_cast<size_t>(end - logger->pid_text);
      }
      logger->console_pending.append(logger->stamp, logger->stamp_length);
      logger->console_pending.append(logger->pid_text, logger->pid_length);
    }
    if (to_file) logger->file_pending.append(logger->stamp, logger->stamp_length);
    if ((flags & DEBUG_FLAG_THREAD) != 0) {
      char thread[16];
      int32_t thread_length =
          String_Format(thread, sizeof(thread), "T%X ", Platform_GetCurrentThreadId());
      if (to_console) logger->console_pending.append(thread, thread_length);
      if (to_file) logger->file_pending.append(thread, thread_length);
    }
  }
  if (text != nullptr && length > 0) {
    if (to_console) logger->console_pending.append(text, length);
    if (to_file) logger->file_pending.append(text, length);
  }

  if (!lock_held) {
    Log_Unlock(logger);
  } else if (logger->console_pending.size() + logger->file_pending.size() > kPendingFlushSize) {
    Log_Flush(logger); // a very long line goes out in parts
  }
}

void Log_WriteLine(Logger *logger, const char *text, size_t length) {
  KVT_CHECK_POINTER(logger);
  if (Debug_Flags() == 0) return;
  // The abort routine may run on a thread that already holds the lock (a
  // failed check while a line is written): it must not wait for itself.
  bool held = Log_IsOwner(logger);
  if (!held) Log_Lock(logger);
  Log_Write(logger, text, length, true, true);
  Log_Write(logger, "\n", 1, false, true);
  if (held)
    Log_Flush(logger);
  else
    Log_Unlock(logger);
}

void Log_WriteConsole(Logger *logger, const char *text, size_t length) {
  KVT_CHECK_POINTER(logger);
  if (logger->console < 0 || length == 0) return;
  Log_WriteAll(logger->console, text, length); // write errors are ignored
}

void Log_WriteFile(Logger *logger, const char *text, size_t length) {
  KVT_CHECK_POINTER(logger);
  // Logging a failure must not change the error its caller reports next:
  // opening, rotating and writing the file set errors of their own.
  struct KeepLastError {
    uint32_t error = Platform_GetLastError();
    ~KeepLastError() { Platform_SetLastError(error); }
  } keep;
  uint32_t flags = Debug_Flags();
  if ((flags & DEBUG_FLAG_FILE) == 0 || logger->shut_down) return;
  if (logger->holding) {
    // Once something was dropped, everything after it is: no line ends up
    // patched together from pieces of others.
    if (logger->held_dropped == 0 && logger->held.size() + length <= kMaxHeldSize)
      logger->held.append(text, length);
    else
      logger->held_dropped += length;
    return;
  }

  if ((flags & DEBUG_FLAG_PERDAY) != 0) Log_CheckDay(logger);
  if (logger->reopen) {
    Log_BuildFileName(logger, flags);
    Log_CloseFile(logger);
    logger->reopen = false;
  }
  if (logger->file < 0 && !logger->file_failed && !logger->withheld) {
    if (logger->file_name[0] == '\0' || !Log_OpenFile(logger, flags)) {
      uint32_t code =
          logger->file_name[0] == '\0' ? PLATFORM_ERROR_INVALID_NAME : Platform_GetLastError();
      logger->file_failed = true;
      Log_ReportFileFailure(logger, code);
    }
  }
  if (logger->file < 0) {
    // The line goes to standard error instead, unless the console (which is
    // standard error) has it already.
    int error = Platform_GetStdHandle(PLATFORM_STD_ERROR);
    if ((flags & DEBUG_FLAG_WINDOW) == 0 && error >= 0) Log_WriteAll(error, text, length);
    return;
  }
  Log_WriteAll(logger->file, text, length); // write errors are ignored
  if ((flags & DEBUG_FLAG_COMMIT) != 0) Platform_FlushFile(logger->file);
}

// The process's one logger: sinks (console and log file), timestamps, the
// verbose configuration and the per-tag cache. Modules log through the front
// end in core/core.h (Debug_Log and its kin), never through this header.
#pragma once

#include <string>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct Logger;

struct LogVerboseResult {
  bool found;
  int level;
};

Logger *Log_Get();
void Log_Open(Logger *logger, const char *command_line, const char *log_path, int level);
bool Log_ApplyFlags(Logger *logger, const char *log_path);
bool Log_IsEnabled();
LogVerboseResult *Log_GetVerboseLevel(Logger *logger, LogVerboseResult *result, const char *tag);
void Log_PrintV(Logger *logger, int level, const char *source, int line, int indent,
                bool with_header, const char *format, va_list args);
void Log_Write(Logger *logger, const char *text, size_t length, bool with_header, bool lock_held);
void Log_WriteLine(Logger *logger, const char *text, size_t length);
void Log_WriteConsole(Logger *logger, const char *text, size_t length);
void Log_WriteFile(Logger *logger, const char *text, size_t length);
void Log_Lock(Logger *logger);
void Log_Unlock(Logger *logger);
// One line from a signal handler (a crash): the time stamp, the level's
// name and the text, written without the lock (the crashed thread may hold
// it) or any allocation, to the sinks open at the time; dropped when the
// level is not written or no sink is open.
void Log_WriteFromSignal(Logger *logger, int level, const char *text, size_t length);
// The formatter's sink while a line is being written (lock held).
bool Log_PrintSink(void *logger, const char *text, int32_t length, int32_t *written);

// Holds the file's lines in memory, opening nothing, until the process
// knows whether the log file is its own: a start that hands its options to
// a running instance must leave that instance's file alone.
void Log_HoldFile(Logger *logger);
// Ends the hold: open writes the held lines to the file (opened as usual);
// otherwise the file is never opened in this process and its lines, held
// ones first, go to standard error. Nothing when not holding.
void Log_ReleaseFile(Logger *logger, bool open);

// The highest level (ERROR to DEBUG) that is written, as the debug option
// chose it; -1 (and any other value) writes every level.
void Log_SetThreshold(Logger *logger, int level);
int Log_GetThreshold(Logger *logger);
// The level reported by the "Log Level" header line (-1 until Log_Open).
void Log_SetLevel(Logger *logger, int level);
int Log_GetLevel(Logger *logger);
// The full name of the log file in use; empty until one has been built.
const char *Log_GetFileName(Logger *logger);
// The name the log was opened with, before any per-day or process suffix;
// empty when no file was asked for. Files written next to the log take it.
const char *Log_GetBaseFileName(Logger *logger);
// The file the next line goes to under the flags now in force (the file in
// use may still be the one of an earlier configuration); empty for none.
std::string Log_GetCurrentFileName(Logger *logger);

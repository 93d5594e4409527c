// The crash handler: signal handlers for the fatal signals, on an alternate
// stack in the main thread and in every started thread. On a crash it writes
// a text dump of its own ("<id>.dmp": signal, address, thread, registers, a
// backtrace as module+offset and the executable mappings; never raw memory),
// writes the notes the process published beside it, starts the prepared
// reporter command and ends the process with 255.
// Everything the handler needs is prepared at install time; the handler
// itself only makes async-signal-safe calls and reads memory through
// process_vm_readv, so a wild pointer cannot crash it again.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Called by the handler after the dump was written (async-signal-safe code
// only): context as given, the dump folder and the crash id.
typedef bool (*CrashHandlerCallback)(void *context, const char *directory, const char *id);

// Installs (or replaces) the handler. directory ends with a separator; id is
// the crash id the dump takes; argv[0] is the program the reporter runs.
bool CrashHandler_Install(const char *directory, const char *id,
                          const std::vector<std::string> &argv, CrashHandlerCallback callback,
                          void *context);
// Restores the previous handlers and frees the alternate stacks.
void CrashHandler_Uninstall();
bool CrashHandler_IsInstalled();
// Starts the prepared reporter (vfork and execve); async-signal-safe.
bool CrashHandler_StartReporter();
// Starts argv[0] with argv (no shell) as a grandchild, so that it is
// nobody's zombie and may outlive this process; true once it was forked.
bool CrashHandler_StartDetached(const std::vector<std::string> &argv);
// Claims the crash of that dump for this process's life (a lock on the
// file), so that two reporters never handle one crash. False when another
// process holds it; true also when there is no dump to claim.
bool CrashHandler_ClaimDump(const char *dump_path);
// The reporter's prepared arguments (tests).
std::vector<std::string> CrashHandler_GetReporterArguments();
// Notes of the running process that a dump cannot show (its queued events,
// its state), kept ready as text by the process as they change: the handler
// only writes them, beside the dump as "<id>.notes", a JSON list of the
// slots' texts in slot order ("null" for a slot never published). Each text
// must be one JSON value. Any thread; the handler never reads a text that
// is being freed.
constexpr int CRASH_HANDLER_NOTE_SLOTS = 2;
void CrashHandler_PublishNote(int slot, std::string text);
// Writes a new crash file: created exclusively, no link followed, mode 0600.
bool CrashHandler_WriteNewFile(const char *path, const void *data, size_t size);

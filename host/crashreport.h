// Crash reporting. A crash writes "<id>.dmp" (a text dump, see
// host/linux/crashhandler.h) and "<id>.notes", logs the reporter's start,
// starts a second run of this program in the reporter role and ends with
// 255. The notes are what the crashed process knew, kept ready as text
// while it ran (its analytics queue and its crash event with its macros),
// since a crashed process may not allocate or format. The reporter turns
// them and the dump into "<id>.json" (the queued events, then the crash
// event with the dump in Base64 as "minidump"), then sends it through
// analytics or deletes it.
#pragma once

#include <cstdint>

// The minidump callback: (context, dump folder, crash id).
typedef bool (*CrashReportCallback)(void *context, const char *directory, const char *id);
// Decides which of this run's options the reporter gets: (name, purpose 2).
typedef bool (*CrashReportOptionFilter)(const char *name, int32_t purpose);

// Installs the handler unless a debugger is attached (test mode ignores the
// debugger) or analytics does not allow "CrashDump"; true then too. With
// the handler in, the user-interface process starts a reporter for a report
// an earlier reporter kept (one a start).
bool CrashReport_Enable(bool test_mode);
bool CrashReport_Disable();
// This run is the reporter (option "crashreport").
bool CrashReport_IsReporterProcess();
// Hands the report's events to analytics under the crashed run's session id;
// the crash files are deleted in every case.
bool CrashReport_Send(const char *crash_id, const char *session);
// Deletes both crash files (and the notes); true when both went.
bool CrashReport_Delete(const char *crash_id);
// In the reporter: builds "<id>.json" from "<id>.dmp" and "<id>.notes" of
// the folder (without notes, the crash event is made by this run).
bool CrashReport_OnMinidump(void *context, const char *directory, const char *id);
bool CrashReport_InstallHandler(char *crash_id, const char *directory,
                                CrashReportCallback callback);
bool CrashReport_UninstallHandler();
// Runs in the crashed process (async-signal-safe): hands over to the stored
// callback.
bool CrashReport_HandlerCallback(void *context, const char *directory, const char *id);
// The log file's folder, else a private folder of the runtime directory;
// with a trailing separator.
bool CrashReport_GetDirectory(char *out, int32_t size);
bool CrashReport_BuildPath(const char *crash_id, const char *extension, char *out, int32_t size);
// A crash id is 32 hex digits; anything else could name another file.
bool CrashReport_IsValidId(const char *crash_id);

// The reporter role: reads "crashid", "crashsession" and "crashautosend"
// from the command line, builds the report, asks (message box) unless
// auto-send is on, then sends or deletes. A run asked to end (SIGTERM,
// SIGINT, SIGHUP) before the answer ends the box, keeps both crash files
// for the next start and ends with 130. A kept report is sent as it is
// (under the session it names when none is given); a crash another
// reporter handles is left to it. The process's exit code.
int32_t CrashReport_RunReporter();
// The host's option filter for the reporter's command line.
void CrashReport_SetOptionFilter(CrashReportOptionFilter filter);
// The program the reporter runs (default: this executable); tests.
void CrashReport_SetReporterProgram(const char *path);

// The "MSI" task type and its installer engine. The package is a Debian
// package (.deb): the engine's thread runs
//   apt-get install -y -o DPkg::Lock::Timeout=120 -o APT::Status-Fd=N /abs/file.deb
// through the elevated launcher (directly when this process is root, else
// through the elevation command), reads apt's output and status lines, and
// feeds them to MSInstaller_OnMessage as installer messages: Initialize; per
// new "pmstatus:pkg:percent:text" an ActionStart "Action hh:mm:ss: pkg. text"
// and a Progress report (after one reset to 10000 ticks); a "pmerror" line an
// Error and every other line Info, both with the line as it came; Terminate.
// Each message is posted to the main thread as ("MSInstaller","Event"); the
// end as ("MSInstaller","Complete"). The task (MsiTask) turns them into
// progress, status text and errors.
//
// Properties reach the maintainer scripts as environment variables
// (`env NAME=value` before apt-get, since the elevation command clears the
// environment). "REMOVE=ALL" removes the package named in the file instead;
// "REBOOT" and "ALLUSERS" are logged and ignored.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/thread.h"
#include "workflow/tasklib.h"

enum : uint32_t {
  MSITASK_CLASS_ID = 0xcf1247ca,
  MSINSTALLER_CLASS_ID = 0xb3ed9467,
};

enum : int32_t {
  MSINSTALLER_PATH_SIZE = 1024,
  MSINSTALLER_PROPERTIES_SIZE = 4098,
};

// Message kinds (the message type's bits 0x0F000000).
enum : uint32_t {
  MSINSTALLER_KIND_MASK = 0x0F000000,
  MSINSTALLER_FATAL_EXIT = 0x00000000,
  MSINSTALLER_ERROR = 0x01000000,
  MSINSTALLER_WARNING = 0x02000000,
  MSINSTALLER_USER = 0x03000000,
  MSINSTALLER_INFO = 0x04000000,
  MSINSTALLER_FILES_IN_USE = 0x05000000,
  MSINSTALLER_RESOLVE_SOURCE = 0x06000000,
  MSINSTALLER_OUT_OF_DISK_SPACE = 0x07000000,
  MSINSTALLER_ACTION_START = 0x08000000,
  MSINSTALLER_ACTION_DATA = 0x09000000,
  MSINSTALLER_PROGRESS = 0x0A000000,
  MSINSTALLER_COMMON_DATA = 0x0B000000,
  MSINSTALLER_INITIALIZE = 0x0C000000,
  MSINSTALLER_TERMINATE = 0x0D000000,
  MSINSTALLER_SHOW_DIALOG = 0x0E000000,
};

// Event kinds of ("MSInstaller","Event").
enum : int32_t {
  MSINSTALLER_EVENT_PROGRESS = 1,
  MSINSTALLER_EVENT_ACTION_START = 9,
};

// Results besides apt-get's own exit code (100 for its failures; 126 and 127
// when the elevation prompt was dismissed or refused).
enum : int32_t {
  MSINSTALLER_RESULT_CANCELLED = 1602,      // cancelled before dpkg started
  MSINSTALLER_RESULT_FAILED = 1603,         // apt-get could not be started
  MSINSTALLER_RESULT_BAD_PACKAGE = 1620,    // no package name in the file (removal)
  MSINSTALLER_RESULT_BAD_PROPERTIES = 1639, // the properties text is refused
};

// The handler's answers.
enum : int32_t {
  MSINSTALLER_ANSWER_OK = 1,
  MSINSTALLER_ANSWER_CANCEL = 2,
};

struct MSInstaller {
  ClassObject header;
  ClassInfo info; // class "MSInstaller"
  Thread *thread; // made once by MSInstaller_Start
  char log_file[MSINSTALLER_PATH_SIZE];
  char package_path[MSINSTALLER_PATH_SIZE];
  char properties[MSINSTALLER_PROPERTIES_SIZE];
  bool silent;
  bool logging;
  // Progress state, touched by the installer thread only.
  int32_t position;
  int32_t total;
  int32_t action_ticks; // ticks per ActionData message while action-data progress is on
  bool script_in_progress;
  bool forward;
  bool action_data_progress;
};

// A property of the properties text: its name and value.
typedef std::vector<std::pair<std::string, std::string>> MSInstallerProperties;

struct MsiTask {
  ClassObject header;
  Task *task;
  MSInstaller *engine; // owned
  bool report_status;
  bool report_progress;
};

MSInstaller *MSInstaller_Create();
// True when this call destroyed the engine; a running installation is asked
// to stop and waited for.
bool MSInstaller_Release(MSInstaller **engine);
bool MSInstaller_SetPackagePath(MSInstaller *engine, const char *path);
bool MSInstaller_SetProperties(MSInstaller *engine, const char *properties);
bool MSInstaller_SetSilent(MSInstaller *engine, bool silent);
bool MSInstaller_SetLogging(MSInstaller *engine, bool logging);
bool MSInstaller_SetLogFile(MSInstaller *engine, const char *path);
// Starts the installer thread; false when one was started before or the
// thread could not be made.
bool MSInstaller_Start(MSInstaller *engine);
// The installer thread's body.
uint32_t MSInstaller_Run(void *user);
// The message handler: posts the event and answers as the installer expects
// (MSINSTALLER_ANSWER_CANCEL once the thread was asked to stop).
int32_t MSInstaller_OnMessage(MSInstaller *engine, uint32_t type, const char *text);
// Reads a progress text "1: a 2: b 3: c 4: d" into fields[0..3].
bool MSInstaller_ParseProgress(const char *text, int32_t fields[4]);

// The properties "Dictionary" as text: String items as NAME=value, keyed
// Boolean items as the bare NAME, one blank between; a value holding a blank
// or a quote in double quotes with its quotes doubled. False (and out empty)
// when it does not fit or a name holds a blank, a quote or "=".
bool MSInstaller_FormatProperties(Dictionary *properties, char *out, int32_t size);
// Reads a properties text back by the same rule. False, with the reason in
// *error, for an unterminated quote, a name outside [A-Z_][A-Z0-9_]* or one
// the installer's environment must keep (LD_*, PATH, IFS, ENV, BASH_ENV,
// SHELL, HOME, APT_*, DPKG_*, DEBIAN_*, DEBCONF_*), a name given twice, or
// REMOVE with another value than ALL. A bare NAME reads as NAME=1.
bool MSInstaller_ParseProperties(const char *text, MSInstallerProperties *properties,
                                 std::string *error);

void *MsiTask_Create(Task *task);
void MsiTask_Delete(void *handler_address);
bool MsiTask_OnTaskStart(void *user, const char *type, const char *notification,
                         const char *sender, Dictionary *info);
bool MsiTask_OnInstallerEvent(void *user, const char *type, const char *notification,
                              const char *sender, Dictionary *info);
bool MsiTask_OnInstallerComplete(void *user, const char *type, const char *notification,
                                 const char *sender, Dictionary *info);

// Process: the program's object for one child application. It holds what to
// start, can check the program file first (a digest compared with an expected
// value, then a signature check), starts it through Platform_Execute, watches
// it from the main loop (Process_Poll) and announces its life as the
// notifications ("Process", "Start"), ("Process", "Ready") with "id" and
// ("Process", "Complete") with "successful" and "exitCode".
//
// When the digest check covers the program itself, the file that was hashed
// stays open and is the file that starts: replacing the path after the check
// changes nothing. Main thread only.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/dictionary.h"

constexpr uint32_t PROCESS_CLASS_ID = 0xd2245880;

enum : int32_t {
  PROCESS_PATH_SIZE = 1024,
  PROCESS_ARGUMENTS_SIZE = 4096,
  PROCESS_DIGEST_SIZE = 134,
};

enum ProcessElevationRights : int32_t {
  PROCESS_ELEVATION_USER = 0,
  PROCESS_ELEVATION_ELEVATED = 1,
  PROCESS_ELEVATION_AS_INVOKER = 2,
};

enum ProcessState : uint32_t {
  PROCESS_STATE_IDLE = 0,
  PROCESS_STATE_DIGEST = 1,
  PROCESS_STATE_SIGNATURE = 2,
  PROCESS_STATE_RUNNING = 3,
};

struct Process;

// Receives the object's printed lines (Process_Trace).
typedef void (*ProcessPrintFunc)(void *context, const char *format, ...);

Process *Process_Create();
// Releases one reference and clears the variable; the last one closes the
// process handle (the child goes on) and frees the object.
bool Process_Delete(Process **process);

// The text setters return false, and the launch is refused until the text is
// set again, when the text does not fit its buffer: a cut path or argument
// list would start something else.
bool Process_SetApplicationName(Process *process, const char *name);
bool Process_SetArguments(Process *process, const char *arguments);
bool Process_SetWorkingDirectory(Process *process, const char *directory);
bool Process_SetDigestTarget(Process *process, const char *path);
bool Process_SetAuthenticateTarget(Process *process, const char *path);
bool Process_SetElevationRights(Process *process, int32_t rights);
bool Process_SetShowWindow(Process *process, bool show);
bool Process_SetPrintSink(Process *process, void *context, ProcessPrintFunc function);
// Binds the named hash algorithm and keeps the expected hexadecimal digest
// (at most 133 characters); false with nothing changed for an unknown
// algorithm or a digest that does not fit.
bool Process_SetDigest(Process *process, const char *algorithm, const char *digest);
bool Process_SetAuthenticateCertStore(Process *process, const char *store);

// Attach the pipe object whose instance id the Dictionary's "instanceId"
// names (stdout and stderr are read by this process, stdin written); a
// Dictionary without it releases the slot's pipe; an id of something that is
// not a pipe fails and changes nothing. The getters add "instanceId" when a
// pipe is attached. A launch opens each attached pipe that is not open (or
// whose child end an earlier child took) and hands the child its end; the
// parent's copy of that end is closed once the child holds it, so that a
// pipe the child writes breaks when the child is done.
bool Process_SetStdin(Process *process, Dictionary *dict);
bool Process_SetStdout(Process *process, Dictionary *dict);
bool Process_SetStderr(Process *process, Dictionary *dict);
bool Process_GetStdin(Process *process, Dictionary *dict);
bool Process_GetStdout(Process *process, Dictionary *dict);
bool Process_GetStderr(Process *process, Dictionary *dict);

const char *Process_GetApplicationName(Process *process);
const char *Process_GetArguments(Process *process);
const char *Process_GetWorkingDirectory(Process *process);
const char *Process_GetDigestTarget(Process *process);
const char *Process_GetAuthenticateTarget(Process *process);
const char *Process_GetDigest(Process *process);
const char *Process_GetAuthenticateCertStore(Process *process);
int32_t Process_GetElevationRights(Process *process);
bool Process_GetShowWindow(Process *process);
uint32_t Process_GetState(Process *process);
// 0 without a running child.
uint32_t Process_GetProcessId(Process *process);
// Seconds from the start of the launch to its end (or to now while none).
double Process_GetRunTime(Process *process);
// Code 0 first; true with the code when a child is held and has ended.
bool Process_GetExitCode(Process *process, uint32_t *code);

const char *Process_ElevationRightsName(int32_t rights);
int32_t Process_ElevationRightsFromName(const char *name);

void Process_LogSettings(Process *process);
// Starts a launch; false when it ended at once (refused or failed).
bool Process_Launch(Process *process);
// The per-tick step; always true.
bool Process_Poll(Process *process);
void Process_Trace(Process *process, const char *format, ...);

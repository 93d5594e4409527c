// Process: checks, starts and watches one child application.
#include "core/process.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "core/auth.h"
#include "core/authasync.h"
#include "core/certstorei.h"
#include "core/core.h"
#include "core/hash.h"
#include "core/hashfile.h"
#include "core/linux/clock.h"
#include "core/linux/platform-file.h"
#include "core/linux/platform-launch.h"
#include "core/linux/platform.h"
#include "core/notification.h"
#include "core/pipe.h"
#include "core/str.h"

// Runs one child application at a time as a state machine that the caller must keep driving.
// Process_Launch takes an idle object through an optional digest check, an optional signature
// check and the start itself, each stage entered from the end of the one before. Process_Poll
// advances the current stage, and the completion callbacks of the two checkers carry the object on
// from there. The state field decides what a poll does and whether a new launch is accepted.
// Failed and finished launches meet in Process_Finish, which returns the object to idle and fires
// "Complete".
static const char kModule[] = "core/process";

namespace {

// How long a child runs before "Ready" is announced.
constexpr double kReadyAfterSeconds = 0.25;
constexpr int32_t kStoreNameSize = 120;

// Which texts did not fit their buffers when they were last set.
enum CutText : uint32_t {
  // Each text has its own bit, so setting one again clears only its own mark. With the application
  // and the directory both cut, the mask is 0x05; a directory that fits brings it to 0x01, which
  // still blocks a launch.
  kCutApplication = 0x01,
  kCutArguments = 0x02,
  kCutDirectory = 0x04,
  kCutDigestTarget = 0x08,
  kCutAuthenticateTarget = 0x10,
};

// The values index Process::pipes, the launch options' pipes and the stream names in
// Process_PreparePipes, so all three must keep this order.
enum PipeSlot { kStdin = 0, kStdout = 1, kStderr = 2 };

} // namespace

struct Process {
  ClassObject header;
  ClassInfo info;
  // Owned. Its completion callback gets this object as a bare pointer without a reference, so the
  // hasher must not outlive it.
  HashFile *hashfile;
  // Checks the signature of the authenticate target on its own thread.
  AuthenticateAsync *authenticator;
  char cert_store[kStoreNameSize];
  // Expected digest in hexadecimal, compared without regard to case. Empty means that
  // Process_Launch skips the digest check.
  char digest[PROCESS_DIGEST_SIZE];
  // Empty means that the digest covers the application itself.
  char digest_target[PROCESS_PATH_SIZE];
  // Empty means that no signature check takes place.
  char authenticate_target[PROCESS_PATH_SIZE];
  char application[PROCESS_PATH_SIZE];
  char arguments[PROCESS_ARGUMENTS_SIZE];
  char directory[PROCESS_PATH_SIZE];
  int32_t elevation;
  // The running child. Process_PollRunning clears it once the child has ended, so null also means
  // that there is no process id or exit code to ask for.
  PlatformHandle handle;
  bool show_window;
  // Set once "Ready" has been fired for the current launch; Process_Launch resets it.
  bool ready_fired;
  uint32_t state;
  uint32_t exit_code;
  // First the moment of the launch request, then overwritten with the moment the child started, so
  // the duration of the checks does not count towards the child's run time.
  double start_time;
  // Zero while a launch is under way; Process_GetRunTime then measures up to the current moment.
  double end_time;
  // CutText bits. Any bit that is set makes Process_Launch fail before a check or a start.
  uint32_t cut;
  // The program file as it was checked, kept open until the launch ends so
  // that the child runs exactly that file; -1 when the program is not pinned.
  int program_fd;
  // What the launcher reported about the running child.
  PlatformLaunchOptions launch;
  // Pipe objects for the child's standard streams (stdin, stdout, stderr),
  // each with a reference.
  Pipe *pipes[3];
};

// ---- Output --------------------------------------------------------------------------

static void Process_LogSink(void *, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Debug_LogV(LOG_DEBUG, kModule, __LINE__, 0, true, format, args);
  va_end(args);
}

void Process_Trace(Process *process, const char *format, ...) {
  KVT_CHECK_CLASS(process, PROCESS_CLASS_ID);
  KVT_CHECK_POINTER(format);
  va_list args;
  va_start(args, format);
  Class_InfoPrintV(&process->info, 0, format, args);
  va_end(args);
}

// ---- Life --------------------------------------------------------------------------------

static void Process_OnDigest(HashFile *hashfile, void *user, bool successful);
static void Process_OnAuthenticateComplete(AuthenticateAsync *authenticator, void *user,
                                           bool result);

// The authenticator checks against the named store from now on.
static void Process_UseCertStore(Process *self, const char *name) {
  // The local reference is dropped as soon as the store is handed over, so the authenticator has
  // to hold one of its own.
  CertStore *store = nullptr;
  Auth_GetCertStore(&store, name);
  AuthenticateAsync_SetCertStore(self->authenticator, store);
  CertStore_Release(&store);
}

// Also runs when nothing is pinned, in which case -1 is what reaches Platform_CloseFd. Resetting
// the field keeps a later call from closing a descriptor number that has since been reused.
static void Process_ClosePinned(Process *self) {
  Platform_CloseFd(self->program_fd);
  self->program_fd = -1;
}

// Gives up what the object holds: the process handle, one reference for each filled pipe slot, the
// pinned descriptor and the two checkers whose callbacks point back here.
static void Process_Uninit(Process *self) {
  Platform_CloseProcess(&self->handle);
  for (Pipe *&pipe : self->pipes) {
    if (pipe != nullptr) Pipe_Delete(&pipe);
  }
  Process_ClosePinned(self);
  AuthenticateAsync_Release(&self->authenticator);
  HashFile_Release(&self->hashfile);
}

static void Process_Destroy(void *object_address) {
  Process **address = static_cast<Process **>(object_address);
  Process *self = *address;
  KVT_CHECK_CLASS(self, PROCESS_CLASS_ID);
  Process_Uninit(self);
  // The class id is wiped before the memory is freed, so that the leftover bytes no longer
  // identify themselves as a Process.
  self->header.ClassId = 0;
  KVT_FREE(self);
  *address = nullptr;
}

Process *Process_Create() {
  Process *self = KVT_CLASS_CREATE(Process, PROCESS_CLASS_ID, Process_Destroy);
  Class_GenerateInstanceId(self->header.InstanceId);
  self->info.object = self;
  self->info.class_name = "Process";
  self->info.log_level = -1;
  self->info.output = Process_LogSink;
  self->show_window = true;
  // Zero would be a valid descriptor, so "not pinned" needs -1 from the beginning; otherwise the
  // first Process_ClosePinned would close descriptor 0.
  self->program_fd = -1;
  self->hashfile = HashFile_Create();
  // The default algorithm; Process_SetDigest replaces it with the one named along with the digest.
  HashFile_SetAlgorithm(self->hashfile, "SHA256");
  HashFile_SetCompleteCallback(self->hashfile, self, Process_OnDigest);
  String_Copy(self->cert_store, "app", sizeof(self->cert_store));
  self->authenticator = AuthenticateAsync_Create();
  AuthenticateAsync_SetCompleteCallback(self->authenticator, self, Process_OnAuthenticateComplete);
  Process_UseCertStore(self, self->cert_store);
  return self;
}

bool Process_Delete(Process **process) {
  KVT_CHECK_POINTER(process);
  KVT_RELEASE_CLASS(process, PROCESS_CLASS_ID);
  return true;
}

// ---- Settings ------------------------------------------------------------------------------

// Copies a text into its field; a text that does not fit is remembered so that
// no launch acts on the cut copy.
static bool Process_SetText(Process *self, char *field, int32_t size, const char *text,
                            uint32_t cut_bit) {
  KVT_CHECK_CLASS(self, PROCESS_CLASS_ID);
  KVT_CHECK_POINTER(text);
  // String_Copy's result is compared with the buffer size to detect a cut: a result equal to the
  // size already counts as one, since the terminating zero needs a byte too. With a size of 8, a
  // result of 7 fits and 8 does not.
  if (String_Copy(field, text, size) >= size) {
    self->cut |= cut_bit;
    return false;
  }
  self->cut &= ~cut_bit;
  return true;
}

bool Process_SetApplicationName(Process *process, const char *name) {
  return Process_SetText(process, process->application, PROCESS_PATH_SIZE, name, kCutApplication);
}

bool Process_SetArguments(Process *process, const char *arguments) {
  return Process_SetText(process, process->arguments, PROCESS_ARGUMENTS_SIZE, arguments,
                         kCutArguments);
}

bool Process_SetWorkingDirectory(Process *process, const char *directory) {
  return Process_SetText(process, process->directory, PROCESS_PATH_SIZE, directory, kCutDirectory);
}

bool Process_SetDigestTarget(Process *process, const char *path) {
  return Process_SetText(process, process->digest_target, PROCESS_PATH_SIZE, path,
                         kCutDigestTarget);
}

bool Process_SetAuthenticateTarget(Process *process, const char *path) {
  return Process_SetText(process, process->authenticate_target, PROCESS_PATH_SIZE, path,
                         kCutAuthenticateTarget);
}

bool Process_SetElevationRights(Process *process, int32_t rights) {
  KVT_CHECK_CLASS(process, PROCESS_CLASS_ID);
  process->elevation = rights;
  return true;
}

bool Process_SetShowWindow(Process *process, bool show) {
  KVT_CHECK_CLASS(process, PROCESS_CLASS_ID);
  process->show_window = show;
  return true;
}

bool Process_SetPrintSink(Process *process, void *context, ProcessPrintFunc function) {
  KVT_CHECK_CLASS(process, PROCESS_CLASS_ID);
  process->info.output_context = context;
  // A null function restores the default sink, so the output pointer stays callable. The default
  // sink ignores the context.
  process->info.output = function != nullptr ? function : Process_LogSink;
  return true;
}

// Both checks come before the first change, so a refused call leaves the previous algorithm and
// digest working together. An empty digest is accepted and switches the check off for later
// launches.
bool Process_SetDigest(Process *process, const char *algorithm, const char *digest) {
  KVT_CHECK_CLASS(process, PROCESS_CLASS_ID);
  KVT_CHECK_POINTER(algorithm);
  KVT_CHECK_POINTER(digest);
  const HashInterface *interface = Hash_GetInterfaceByName(algorithm);
  if (interface == nullptr) return false;
  // A cut digest could never be the expected one.
  if (strlen(digest) >= sizeof(process->digest)) return false;
  HashFile_SetHash(process->hashfile, interface);
  String_Copy(process->digest, digest, sizeof(process->digest));
  return true;
}

bool Process_SetAuthenticateCertStore(Process *process, const char *store) {
  KVT_CHECK_CLASS(process, PROCESS_CLASS_ID);
  KVT_CHECK_POINTER(store);
  String_Copy(process->cert_store, store, sizeof(process->cert_store));
  // The lookup uses the caller's full name rather than the copy, which is limited to the size of
  // the field and serves the getter.
  Process_UseCertStore(process, store);
  return true;
}

const char *Process_GetApplicationName(Process *process) {
  KVT_CHECK_CLASS(process, PROCESS_CLASS_ID);
  return process->application;
}

const char *Process_GetArguments(Process *process) {
  KVT_CHECK_CLASS(process, PROCESS_CLASS_ID);
  return process->arguments;
}

const char *Process_GetWorkingDirectory(Process *process) {
  KVT_CHECK_CLASS(process, PROCESS_CLASS_ID);
  return process->directory;
}

const char *Process_GetDigestTarget(Process *process) {
  KVT_CHECK_CLASS(process, PROCESS_CLASS_ID);
  return process->digest_target;
}

const char *Process_GetAuthenticateTarget(Process *process) {
  KVT_CHECK_CLASS(process, PROCESS_CLASS_ID);
  return process->authenticate_target;
}

const char *Process_GetDigest(Process *process) {
  KVT_CHECK_CLASS(process, PROCESS_CLASS_ID);
  return process->digest;
}

const char *Process_GetAuthenticateCertStore(Process *process) {
  KVT_CHECK_CLASS(process, PROCESS_CLASS_ID);
  return process->cert_store;
}

int32_t Process_GetElevationRights(Process *process) {
  KVT_CHECK_CLASS(process, PROCESS_CLASS_ID);
  return process->elevation;
}

bool Process_GetShowWindow(Process *process) {
  KVT_CHECK_CLASS(process, PROCESS_CLASS_ID);
  return process->show_window;
}

uint32_t Process_GetState(Process *process) {
  KVT_CHECK_CLASS(process, PROCESS_CLASS_ID);
  return process->state;
}

uint32_t Process_GetProcessId(Process *process) {
  KVT_CHECK_CLASS(process, PROCESS_CLASS_ID);
  // Zero stands for no child: before the start, after a failed one, and again once a poll has
  // noticed the end.
  return process->handle != nullptr ? Platform_GetProcessIdOfHandle(process->handle) : 0;
}

// Seconds from start to end, or to now while the launch goes on. With a start at 10.0 and an end
// at 12.5 the result stays 2.5, however late it is asked for. If a check fails before the child
// starts, the time counts from the launch request.
double Process_GetRunTime(Process *process) {
  KVT_CHECK_CLASS(process, PROCESS_CLASS_ID);
  double end = process->end_time != 0 ? process->end_time : Time_GetMonotonicSeconds();
  return end - process->start_time;
}

bool Process_GetExitCode(Process *process, uint32_t *code) {
  KVT_CHECK_CLASS(process, PROCESS_CLASS_ID);
  KVT_CHECK_POINTER(code);
  *code = 0;
  // The handle is gone once a poll has reported the child's end, so from then on this returns
  // false with a code of 0; the "Complete" notification is what carries the final code.
  if (process->handle == nullptr) return false;
  if (!Platform_GetProcessExitCode(process->handle, code)) return false;
  process->exit_code = *code;
  return true;
}

// ---- Pipes ---------------------------------------------------------------------------------

// An empty id empties the slot; an id of anything but a pipe leaves it as it is.
// The pipe's read-notification flag becomes the direction of the slot: the
// parent reads what the child writes to stdout and stderr, and writes what the
// child reads from stdin.
static bool Process_AttachPipe(Process *self, int slot, bool parent_reads, const char *instance_id) {
  if (instance_id == nullptr || instance_id[0] == '\0') {
    if (self->pipes[slot] != nullptr) Pipe_Delete(&self->pipes[slot]);
    return true;
  }
  void *found = Class_ConvertFromInstanceId(instance_id);
  if (!Pipe_IsPipe(found)) return false;
  // The new reference is taken before the old one is dropped. When the same pipe is attached to
  // its slot again, the other order could destroy it in between.
  Pipe *pipe = Pipe_AddRef(static_cast<Pipe *>(found));
  if (self->pipes[slot] != nullptr) Pipe_Delete(&self->pipes[slot]);
  self->pipes[slot] = pipe;
  // An anonymous pipe opened the other way round would hand the child the
  // wrong end: it is closed here and opened the right way at the start.
  if (Pipe_IsOpen(pipe) && Pipe_GetName(pipe)[0] == '\0' && Pipe_GetReadNotify(pipe) != parent_reads)
    Pipe_Close(pipe);
  Pipe_SetReadNotify(pipe, parent_reads);
  return true;
}

static bool Process_SetPipe(Process *self, int slot, bool parent_reads, Dictionary *dict) {
  KVT_CHECK_CLASS(self, PROCESS_CLASS_ID);
  KVT_CHECK_POINTER(dict);
  const char *id = nullptr;
  // A dictionary without the key counts as an empty id, so it detaches the pipe of this slot and
  // succeeds.
  if (!Dictionary_GetString(dict, "instanceId", &id)) id = nullptr;
  return Process_AttachPipe(self, slot, parent_reads, id);
}

// An empty slot adds no key and still returns true. Passing such a dictionary to the matching
// setter empties the slot there as well.
static bool Process_GetPipe(Process *self, int slot, Dictionary *dict) {
  KVT_CHECK_CLASS(self, PROCESS_CLASS_ID);
  KVT_CHECK_POINTER(dict);
  if (self->pipes[slot] != nullptr)
    Dictionary_AddString(dict, "instanceId", Class_ConvertToInstanceId(self->pipes[slot]), nullptr);
  return true;
}

bool Process_SetStdin(Process *process, Dictionary *dict) {
  return Process_SetPipe(process, kStdin, false, dict);
}

bool Process_SetStdout(Process *process, Dictionary *dict) {
  return Process_SetPipe(process, kStdout, true, dict);
}

bool Process_SetStderr(Process *process, Dictionary *dict) {
  return Process_SetPipe(process, kStderr, true, dict);
}

bool Process_GetStdin(Process *process, Dictionary *dict) { return Process_GetPipe(process, kStdin, dict); }

bool Process_GetStdout(Process *process, Dictionary *dict) {
  return Process_GetPipe(process, kStdout, dict);
}

bool Process_GetStderr(Process *process, Dictionary *dict) {
  return Process_GetPipe(process, kStderr, dict);
}

// ---- Elevation names -----------------------------------------------------------------------

const char *Process_ElevationRightsName(int32_t rights) {
  switch (rights) {
  case PROCESS_ELEVATION_ELEVATED:
    return "Elevated";
  case PROCESS_ELEVATION_AS_INVOKER:
    return "AsInvoker";
  // A value outside the known ones reads as "User", matching the fallback of
  // Process_ElevationRightsFromName.
  default:
    return "User";
  }
}

// Accepts "Invoker" as a second spelling of "AsInvoker", ignoring case. An unknown name falls back
// to user rights and is not reported, so a caller that must tell typing errors apart has to check
// the name itself.
int32_t Process_ElevationRightsFromName(const char *name) {
  KVT_CHECK_POINTER(name);
  if (String_EqualsIgnoreCase(name, "User")) return PROCESS_ELEVATION_USER;
  if (String_EqualsIgnoreCase(name, "Elevated")) return PROCESS_ELEVATION_ELEVATED;
  if (String_EqualsIgnoreCase(name, "AsInvoker") || String_EqualsIgnoreCase(name, "Invoker"))
    return PROCESS_ELEVATION_AS_INVOKER;
  return PROCESS_ELEVATION_USER;
}

void Process_LogSettings(Process *process) {
  KVT_CHECK_CLASS(process, PROCESS_CLASS_ID);
  Process_Trace(process, "Application name - %s", process->application);
  if (process->directory[0] != '\0')
    Process_Trace(process, "Working directory - %s", process->directory);
  if (process->arguments[0] != '\0') Process_Trace(process, "Arguments - %s", process->arguments);
  Process_Trace(process, "Elevation rights - %s", Process_ElevationRightsName(process->elevation));
  if (process->digest[0] != '\0') Process_Trace(process, "Digest - %s", process->digest);
}

// ---- Launch --------------------------------------------------------------------------------

static void Process_Fire(Process *self, const char *notification, Dictionary *info) {
  NotificationCenter_Fire("Process", notification, self->header.InstanceId, info);
}

static void Process_FireReady(Process *self) {
  // The flag is set before observers run, so a poll made from inside an observer does not announce
  // the child a second time.
  self->ready_fired = true;
  Dictionary *info = Dictionary_Create();
  Dictionary_AddInt64(info, "id", Platform_GetProcessIdOfHandle(self->handle), nullptr);
  Process_Fire(self, "Ready", info);
  Dictionary_Release(&info);
}

// The common end of a launch, whether it failed in a check, failed to start or ran to its end. It
// returns the given result so that callers can pass it straight on.
static bool Process_Finish(Process *self, bool successful, uint32_t exit_code) {
  self->end_time = Time_GetMonotonicSeconds();
  // The object is idle and its pin closed before "Complete" goes out, so an observer can launch
  // again from inside the notification. Done after the fire, these steps would reset the state of
  // that new launch and close its program file.
  self->state = PROCESS_STATE_IDLE;
  Process_ClosePinned(self);
  // A reference is held across the fire: an observer may release the object.
  Class_AddRef(self);
  Dictionary *info = Dictionary_Create();
  Dictionary_AddBoolean(info, "successful", successful, nullptr);
  Dictionary_AddInt64(info, "exitCode", exit_code, nullptr);
  Process_Fire(self, "Complete", info);
  Dictionary_Release(&info);
  // This may destroy the object, so nothing after it touches self; the result comes from the
  // parameter.
  Process_Delete(&self);
  return successful;
}

// The application name and working directory as the launcher gets them.
static std::string Process_Cleaned(const char *text) {
  std::string cleaned;
  for (const char *p = text; *p != '\0'; p++) {
    if (*p != '"') cleaned += *p;
  }
  return cleaned;
}

// Opens each attached pipe that is not open, or whose child end went to an
// earlier child, and hands its platform pipe to the launch. A pipe that cannot
// be opened fails the launch: the child would run without the stream its
// caller reads or feeds.
static bool Process_PreparePipes(Process *self) {
  static const char *const kStreamNames[3] = {"stdin", "stdout", "stderr"};
  for (int slot = kStdin; slot <= kStderr; slot++) {
    Pipe *pipe = self->pipes[slot];
    if (pipe == nullptr) continue;
    // An open pipe is not enough: a negative platform handle means that the child's end is no
    // longer there to pass on, and the pipe has to be reopened.
    bool usable = Pipe_IsOpen(pipe) && PlatformPipe_GetHandle(Pipe_GetPlatformPipe(pipe)) >= 0;
    if (!usable && !Pipe_Reopen(pipe)) {
      Process_Trace(self, "Unable to open the %s pipe [LE: %d]", kStreamNames[slot],
                    static_cast<int>(Platform_GetLastError()));
      return false;
    }
    // Only lent to the launch. The Pipe object remains the owner, and Process_Start clears these
    // pointers again after the launch call.
    self->launch.pipes[slot] = Pipe_GetPlatformPipe(pipe);
  }
  return true;
}

// Last stage, reached directly from Process_Launch or from the callback of the last check. The
// arguments go to the launcher as they were set, quotes included, while the program and directory
// are cleaned.
static bool Process_Start(Process *self) {
  std::string application = Process_Cleaned(self->application);
  std::string directory = Process_Cleaned(self->directory);
  // User rights add no flag, so an elevation value outside the two tested here also starts the
  // child as a plain user. Hiding the window is combined with either choice.
  uint32_t flags = 0;
  if (self->elevation == PROCESS_ELEVATION_ELEVATED) flags = PLATFORM_EXECUTE_ELEVATED;
  if (self->elevation == PROCESS_ELEVATION_AS_INVOKER) flags = PLATFORM_EXECUTE_AS_INVOKER;
  if (!self->show_window) flags |= PLATFORM_EXECUTE_HIDDEN;
  // Starts from fresh options so that nothing the launcher reported about an earlier child is left
  // over. The options stay in the object because Process_PollRunning needs them to recognise a
  // refused elevation.
  self->launch = PlatformLaunchOptions();
  self->launch.program = self->program_fd;
  if (!Process_PreparePipes(self)) {
    Process_Finish(self, false, 0);
    return false;
  }
  bool started = Platform_Execute(application.c_str(), self->arguments, directory.c_str(), flags,
                                  &self->launch, &self->handle);
  // The platform pipes belong to the pipe objects; only the launch used them.
  for (PlatformPipe *&pipe : self->launch.pipes) pipe = nullptr;
  if (!started) {
    Process_Finish(self, false, 0);
    return false;
  }
  // Restarts the clock for the child alone. If checks took 3 seconds and the child starts at 13.0,
  // "Ready" is due at the first poll from 13.25 on, not immediately.
  self->start_time = Time_GetMonotonicSeconds();
  self->state = PROCESS_STATE_RUNNING;
  return true;
}

// Compares the texts without their quotes, not the files: "/opt/./run" and "/opt/run" count as
// different even though both lead to the same file.
static bool Process_IsProgram(Process *self, const char *path) {
  return Process_Cleaned(path) == Process_Cleaned(self->application);
}

// Pins the program file unless the digest check already did: the child is
// then started from the very file whose signature was checked.
static bool Process_PinProgram(Process *self) {
  if (self->program_fd >= 0) return true;
  std::string application = Process_Cleaned(self->application);
  // A bare name such as "run" would be opened relative to the current directory, which need not be
  // the program the launcher picks, so it is not pinned.
  if (application.find('/') == std::string::npos) return false;
  self->program_fd = Platform_OpenReadOnlyFd(application.c_str());
  return self->program_fd >= 0;
}

// The signature is checked on the authenticator's thread; Process_Poll
// delivers its end.
static bool Process_StartSignatureCheck(Process *self) {
  self->state = PROCESS_STATE_SIGNATURE;
  // Room to spare: "/proc/self/fd/" takes 14 characters, a descriptor at most 10 digits and the
  // terminating zero one, 25 in all. The path names the process and not a thread, so it also works
  // on the authenticator's thread.
  char pinned[64] = "";
  if (Process_IsProgram(self, self->authenticate_target) && Process_PinProgram(self))
    String_Format(pinned, sizeof(pinned), "/proc/self/fd/%d", self->program_fd);
  AuthenticateAsync_SetPath(self->authenticator,
                            pinned[0] != '\0' ? pinned : self->authenticate_target);
  // A thread that cannot start reports failure through the callback.
  AuthenticateAsync_Start(self->authenticator);
  // The callback may already have run inside the start call. A failure there has gone through
  // Process_Finish and left the object idle, so the state tells whether the launch is still alive.
  return self->state == PROCESS_STATE_SIGNATURE || self->state == PROCESS_STATE_RUNNING;
}

static void Process_OnAuthenticated(Process *self, bool successful) {
  if (successful) {
    // The result is not needed here: a failed start has already reported itself through
    // Process_Finish.
    Process_Start(self);
    return;
  }
  Process_Trace(self, "Authentication failed (%s)", self->authenticate_target);
  Process_Finish(self, false, 0);
}

static void Process_OnAuthenticateComplete(AuthenticateAsync *, void *user, bool result) {
  Process_OnAuthenticated(static_cast<Process *>(user), result);
}

// The digest covers the program itself when no other target is named: then
// the program file is opened once, hashed through that descriptor and started
// from it.
static bool Process_StartDigestCheck(Process *self) {
  self->state = PROCESS_STATE_DIGEST;
  // Ends any hashing left from before, so that the hasher starts on the new path from the
  // beginning.
  HashFile_Cancel(self->hashfile);
  std::string application = Process_Cleaned(self->application);
  const char *target = self->digest_target[0] != '\0' ? self->digest_target : self->application;
  bool is_program = self->digest_target[0] == '\0' ||
                    Process_Cleaned(self->digest_target) == application;
  // Stays false when the program file cannot be opened. There is no second attempt by name in that
  // case; the launch fails below.
  bool set = false;
  if (is_program && application.find('/') != std::string::npos) {
    Process_ClosePinned(self);
    self->program_fd = Platform_OpenReadOnlyFd(application.c_str());
    if (self->program_fd >= 0) {
      char pinned[64];
      String_Format(pinned, sizeof(pinned), "/proc/self/fd/%d", self->program_fd);
      // Hashing through the descriptor ties the digest to the opened file. If the path is replaced
      // by another file afterwards, the hashed file is still the one that gets started.
      set = HashFile_SetPath(self->hashfile, pinned);
    }
  } else {
    // Reached for a separate digest target, or for a program given as a bare name, which is hashed
    // by that name and not pinned.
    set = HashFile_SetPath(self->hashfile, target);
  }
  if (!set) {
    Process_Trace(self, "Unable to open file (%s)", target);
    Process_Finish(self, false, 0);
    return false;
  }
  HashFile_Start(self->hashfile);
  // Hashing may finish inside the start call and carry the launch on to the signature check or the
  // running child, so all three states count as under way. Idle means that it has already failed.
  return self->state == PROCESS_STATE_DIGEST || self->state == PROCESS_STATE_SIGNATURE ||
         self->state == PROCESS_STATE_RUNNING;
}

// The hasher's completion callback and the link to the next stage. It either ends the launch or
// moves it on, so the object does not stay in the digest state.
static void Process_OnDigest(HashFile *hashfile, void *user, bool successful) {
  Process *self = static_cast<Process *>(user);
  if (!successful) {
    Process_Finish(self, false, 0);
    return;
  }
  // Begins empty, so a digest that is not filled in cannot equal the expected one: Process_Launch
  // enters this check only with a non-empty digest.
  char computed[PROCESS_DIGEST_SIZE] = "";
  HashFile_GetDigestHex(hashfile, computed, sizeof(computed));
  if (!String_EqualsIgnoreCase(computed, self->digest)) {
    const char *target = self->digest_target[0] != '\0' ? self->digest_target : self->application;
    Process_Trace(self, "Hash verification failed %s != %s (%s)", computed, self->digest, target);
    Process_Finish(self, false, 0);
    return;
  }
  if (self->authenticate_target[0] != '\0') {
    Process_StartSignatureCheck(self);
    return;
  }
  Process_Start(self);
}

// Returns true when the launch is under way, not when the child has succeeded; that is told by
// "Complete". Failures on the way are announced by "Complete" too, possibly before this function
// returns.
bool Process_Launch(Process *process) {
  KVT_CHECK_CLASS(process, PROCESS_CLASS_ID);
  Process *self = process;
  if (self->state != PROCESS_STATE_IDLE) {
    // The launch under way goes on and keeps its child; only this request is
    // refused.
    Process_Fire(self, "Start", nullptr);
    Process_Trace(self, "Application already launched, waiting for exit");
    Dictionary *info = Dictionary_Create();
    Dictionary_AddBoolean(info, "successful", false, nullptr);
    Dictionary_AddInt64(info, "exitCode", 0, nullptr);
    Process_Fire(self, "Complete", info);
    Dictionary_Release(&info);
    return false;
  }
  self->end_time = 0;
  self->exit_code = 0;
  self->start_time = Time_GetMonotonicSeconds();
  self->ready_fired = false;
  Platform_CloseProcess(&self->handle);
  Process_Fire(self, "Start", nullptr);
  // A name that did not fit is left to the next test, so the trace reports it as cut even if its
  // buffer happens to be empty.
  if (self->application[0] == '\0' && (self->cut & kCutApplication) == 0) {
    Process_Trace(self, "Application name is empty");
    return Process_Finish(self, false, 0);
  }
  if (self->cut != 0) {
    Process_Trace(self, "Application name, arguments or a path did not fit; nothing started");
    return Process_Finish(self, false, 0);
  }
  // The digest comes first and leads to the signature check itself when a target is set. The
  // second line therefore serves only launches without a digest, and the third those without
  // either check.
  if (self->digest[0] != '\0') return Process_StartDigestCheck(self);
  if (self->authenticate_target[0] != '\0') return Process_StartSignatureCheck(self);
  return Process_Start(self);
}

// ---- Watching ------------------------------------------------------------------------------

static void Process_PollRunning(Process *self) {
  if (Platform_IsProcessRunning(self->handle)) {
    if (!self->ready_fired && Time_GetMonotonicSeconds() - self->start_time >= kReadyAfterSeconds)
      Process_FireReady(self);
    return;
  }
  uint32_t code = 0;
  bool have_code = Platform_GetProcessExitCode(self->handle, &code);
  if (have_code) self->exit_code = code;
  // A child that ends within the first quarter second still gets its "Ready" before "Complete".
  // This has to precede the clearing of the handle, from which the process id is read.
  if (!self->ready_fired) Process_FireReady(self);
  self->state = PROCESS_STATE_IDLE;
  // The handle leaves the object before "Complete" is fired, so an observer that launches again
  // fills an empty field and the old child's handle is closed separately.
  PlatformHandle handle = self->handle;
  self->handle = nullptr;
  if (!have_code) {
    // A child whose end cannot be read did not demonstrably succeed.
    Process_Trace(self, "Unable to read the exit code [LE: %d]",
                  static_cast<int>(Platform_GetLastError()));
    Platform_CloseProcess(&handle);
    Process_Finish(self, false, 0);
    return;
  }
  Platform_CloseProcess(&handle);
  // A refused elevation shows up as the end of a started process, so its code is traced and
  // reported as a failed launch with exit code 0 instead of being passed on as the program's own
  // result.
  if (Platform_IsElevationRefused(&self->launch, code)) {
    Process_Trace(self, "Elevation was refused (%u)", code);
    Process_Finish(self, false, 0);
    return;
  }
  // "Successful" means that the child ran and its code could be read, not that the code is zero: a
  // child that exits with 3 gives successful true and exitCode 3.
  Process_Finish(self, true, code);
}

// Has to be called repeatedly, as the checks report their end and the child's exit is noticed only
// from here once the launch call has returned. Notifications fire inside this call. It returns
// true in every state, so the outcome must be taken from "Complete" or the state.
bool Process_Poll(Process *process) {
  KVT_CHECK_CLASS(process, PROCESS_CLASS_ID);
  switch (process->state) {
  case PROCESS_STATE_IDLE:
    break;
  case PROCESS_STATE_DIGEST:
    HashFile_Process(process->hashfile);
    break;
  case PROCESS_STATE_SIGNATURE:
    AuthenticateAsync_Process(process->authenticator);
    break;
  case PROCESS_STATE_RUNNING:
    Process_PollRunning(process);
    break;
  default:
    Process_Trace(process, "Unknown state (%d)", static_cast<int>(process->state));
    break;
  }
  return true;
}

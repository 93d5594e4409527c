// Starting other programs: the dispatcher that picks a launcher, the three
// launchers (normal, elevated, as the desktop user), the document opener, and
// the identity and privilege questions they ask.
//
// Every child starts through posix_spawn with an argv array. An argument text
// is split by the Windows command-line rules (Platform_SplitArguments) and is
// never handed to a shell. "Elevated" runs the elevation command (pkexec by
// default) with the program and its arguments, or starts the program directly
// when the process is already root. "As the desktop user" from root drops to
// the user named by PKEXEC_UID or SUDO_UID in the child. Documents open
// through the shell-open command (xdg-open by default).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/linux/platform.h"

class PlatformPipe;

enum Platform_ExecuteFlags : uint32_t {
  PLATFORM_EXECUTE_HIDDEN = 0x01,
  PLATFORM_EXECUTE_MAXIMIZED = 0x02,
  PLATFORM_EXECUTE_MINIMIZED = 0x04,
  PLATFORM_EXECUTE_ELEVATED = 0x08,
  PLATFORM_EXECUTE_AS_INVOKER = 0x10,
};

// The show commands, in the system's numbers.
enum PlatformShowCommand : int32_t {
  PLATFORM_SW_HIDE = 0,
  PLATFORM_SW_SHOWMINIMIZED = 2,
  PLATFORM_SW_SHOWMAXIMIZED = 3,
  PLATFORM_SW_SHOW = 5,
};

// Exit codes of the elevation command that mean that nobody authorised the
// request: the prompt was dismissed (126) or authentication failed (127).
enum : uint32_t {
  PLATFORM_ELEVATION_DISMISSED = 126,
  PLATFORM_ELEVATION_NOT_AUTHORIZED = 127,
};

// What a launch hands the child besides its texts, and what it reports back.
struct PlatformLaunchOptions {
  // The child's standard input, output and error: the child's ends of pipes
  // (or any descriptors); -1 for none. A child that gets at least one gets
  // /dev/null for the others; with none it shares ours.
  int stdio[3] = {-1, -1, -1};
  // Pipes for the same three streams; a pipe takes the place of its slot's
  // descriptor. The child receives each pipe's child end (GetHandle), and a
  // launcher that handed a pipe to a child closes this process's copy of that
  // end at once (PlatformPipe_CloseChildEnd): otherwise the reader of the
  // child's output never sees it end. The elevated launcher passes streams
  // only with elevated_streams.
  PlatformPipe *pipes[3] = {nullptr, nullptr, nullptr};
  // An open descriptor of the program file, run in place of the file that the
  // application path names now: the file that was checked is the file that
  // starts, whatever happened to the path since. -1 for none.
  int program = -1;
  // One more descriptor for the elevated launcher's child (with
  // elevated_streams): when it starts the program directly (as root) the
  // child receives it as descriptor 3, or 4 when a program descriptor takes
  // 3. The elevation command closes every descriptor above 2 before it runs
  // the program, so through it nothing arrives. -1 for none.
  int extra = -1;
  // The elevated launcher hands the child the streams above (and extra) only
  // when this is set; without it the child gets none, as the system's
  // elevated starts have none.
  bool elevated_streams = false;
  // Set by the launchers: the request went through the elevation command, so
  // that its exit codes 126 and 127 mean a refusal (Platform_IsElevationRefused).
  bool through_elevation_command = false;
};

// The identity a downgraded child runs as.
struct PlatformToken {
  uint32_t uid;
  uint32_t gid;
};

// An opaque list of the descriptors a child inherits.
struct PlatformAttributeList;

// ---- Launching ------------------------------------------------------------------

// Decides the launcher: a program that asks for administrator rights makes the
// request elevated; an elevated request from a process that is not root goes
// to Platform_ExecuteElevated, a plain one from root to
// Platform_ExecuteDowngrade, everything else to Platform_ExecuteNormal. The
// texts must not be NULL (empty is allowed); options may be NULL.
bool Platform_Execute(const char *application, const char *arguments, const char *directory,
                      uint32_t flags, PlatformLaunchOptions *options, PlatformHandle *process);
// Starts the program with the rights of this process. An empty application
// takes the program from the first argument.
bool Platform_ExecuteNormal(const char *application, const char *arguments, const char *directory,
                            uint32_t flags, PlatformLaunchOptions *options,
                            PlatformHandle *process);
// Starts the program through the elevation command; as root it starts it
// directly. With the options' elevated_streams the child gets their standard
// streams, and when started directly the extra descriptor too; without it
// no streams. True when the command started: whether the
// user allowed it shows in its exit code.
bool Platform_ExecuteElevated(const char *application, const char *arguments,
                              const char *directory, uint32_t flags,
                              PlatformLaunchOptions *options, PlatformHandle *process);
// Starts the program as the desktop user (Platform_GetRestrictedToken). A root
// process with no desktop user starts it with its own rights and says so once.
bool Platform_ExecuteDowngrade(const char *application, const char *arguments,
                               const char *directory, uint32_t flags,
                               PlatformLaunchOptions *options, PlatformHandle *process);
// Whether a finished launch that went through the elevation command ended in
// the command's refusal.
bool Platform_IsElevationRefused(const PlatformLaunchOptions *options, uint32_t exit_code);

// Opens a file, folder or URL with its associated program (the shell-open
// command). Arguments given with an executable file start it directly with
// them. From root the document opens as the desktop user, without arguments.
bool Platform_ShellOpen(const char *path, const char *arguments);
bool Platform_ShellExecuteAsDesktopUser(const char *path);
// The desktop shell's automation objects have no counterpart here: false,
// logged once.
bool Platform_GetShellWindowDispatch(const void *interface_id, void **interface);
bool Platform_GetShellViewDispatch(const void *interface_id, void **interface);

// ---- Settings -------------------------------------------------------------------

// The program that elevates a request ("/usr/bin/pkexec"); it is started with
// the program and its arguments. NULL or empty restores the default.
bool Platform_SetElevationCommand(const char *path);
bool Platform_GetElevationCommand(char *out, int32_t size);
// The program that opens documents ("/usr/bin/xdg-open"), started with the
// path. NULL or empty restores the default.
bool Platform_SetShellOpenCommand(const char *path);
bool Platform_GetShellOpenCommand(char *out, int32_t size);

// ---- Identities and privileges --------------------------------------------------

// The desktop user of a root process: PKEXEC_UID, else SUDO_UID (not 0). From a
// process that is not root, the process's own user.
bool Platform_GetRestrictedToken(PlatformToken *token);
// The home folder of the user who raised this root process (PKEXEC_UID, else
// SUDO_UID); false when the process is not root or no such user is known.
bool Platform_GetRaisingUserHome(char *out, int32_t size);
// The user of the active seat (systemd-logind's seat0).
bool Platform_GetShellUserToken(PlatformToken *token);
// flag: root that no user raised (neither PKEXEC_UID nor SUDO_UID): a system
// service. Always answers.
bool Platform_IsLocalSystem(bool *flag);
// Compatibility layers and manifests do not exist here: false, logged once.
bool Platform_HasRunAsAdminLayer(const char *application);
bool Platform_ManifestRequiresAdministrator(const char *path);
// 1 (debugging other processes: CAP_SYS_PTRACE) or 2 (shutting down:
// CAP_SYS_BOOT): raises the capability from the permitted into the effective
// set. False when it is not permitted and for other numbers.
bool Platform_EnablePrivilege(int32_t privilege);

// The descriptors a child inherits (stdin, stdout, stderr order, absent ones
// skipped). With count 0 the list stays NULL; false (and NULL) when a
// descriptor is not open.
bool Platform_CreateHandleListAttribute(PlatformAttributeList **list, const int *handles,
                                        int32_t count);
bool Platform_FreeHandleListAttribute(PlatformAttributeList **list);

// ---- Pieces, for the launchers and their callers --------------------------------

// The show command of the flags: hidden, then maximized, then minimized wins.
int32_t Platform_ShowCommandFromFlags(uint32_t flags);
// Splits an argument text by the Windows command-line rules: blanks and tabs
// separate; double quotes group and are removed; 2n backslashes before a quote
// give n backslashes and the quote groups, 2n+1 give n and a literal quote;
// other backslashes stay; inside quotes a doubled quote is a literal one.
// With first_is_program the first token follows the program-name rule (quotes
// only, backslashes as they are).
std::vector<std::string> Platform_SplitArguments(const char *text, bool first_is_program);

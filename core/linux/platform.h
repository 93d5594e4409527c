// The platform core for Linux: start-up and shut-down, atomic operations,
// threads, system identity, the system's error numbers (the Windows ones, mapped
// from errno in one table), processes and modules, environment, locale, special
// folders and a few small services. Every module above core/linux includes only
// this header; the file primitives follow at its end.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Handles and small types -----------------------------------------------

// A waitable handle: a thread started by Platform_CreateThread or a process
// opened by Platform_OpenProcess. Closed with Platform_CloseHandle (or
// Platform_CloseProcess); the caller owns it.
struct PlatformHandleRecord;
typedef PlatformHandleRecord *PlatformHandle;

// A loaded shared object (a dlopen handle); NULL stands for the executable
// where the functions say so.
typedef void *PlatformModule;

// A thread body: takes its argument, returns the thread's exit code.
typedef uint32_t (*PlatformThreadFunction)(void *argument);

// Called with a console control event (PLATFORM_CTRL_*); the same shape as the
// core's DebugConsoleHandler.
typedef bool (*PlatformConsoleCtrlHook)(uint32_t event);

// Thread priorities, in the system's numbers.
enum PlatformThreadPriority : int32_t {
  PLATFORM_THREAD_PRIORITY_IDLE = -15,
  PLATFORM_THREAD_PRIORITY_LOWEST = -2,
  PLATFORM_THREAD_PRIORITY_BELOW_NORMAL = -1,
  PLATFORM_THREAD_PRIORITY_NORMAL = 0,
  PLATFORM_THREAD_PRIORITY_ABOVE_NORMAL = 1,
  PLATFORM_THREAD_PRIORITY_HIGHEST = 2,
  PLATFORM_THREAD_PRIORITY_TIME_CRITICAL = 15,
};

// Standard handle numbers for Platform_GetStdHandle.
enum PlatformStdHandle : int32_t {
  PLATFORM_STD_INPUT = -10,
  PLATFORM_STD_OUTPUT = -11,
  PLATFORM_STD_ERROR = -12,
};

// Console control events passed to the hook. SIGINT is Ctrl+C, SIGHUP the
// terminal going away (the console being closed), SIGTERM a shutdown request.
enum PlatformCtrlEvent : uint32_t {
  PLATFORM_CTRL_C = 0,
  PLATFORM_CTRL_BREAK = 1,
  PLATFORM_CTRL_CLOSE = 2,
  PLATFORM_CTRL_LOGOFF = 5,
  PLATFORM_CTRL_SHUTDOWN = 6,
};

// The bits Platform_GetKeyState adds when the Control key is held.
#define PLATFORM_KEY_STATE_CONTROL 0x40004u

// The well-known folders. Every folder result ends in "/"; 17, 19 and 21 are
// file paths.
enum Platform_Directory : int32_t {
  PLATFORM_DIRECTORY_USER_START_MENU = 1,      // $XDG_DATA_HOME/applications/
  PLATFORM_DIRECTORY_COMMON_START_MENU = 2,    // /usr/local/share/applications/
  PLATFORM_DIRECTORY_PROGRAM_FILES = 3,        // /opt/
  PLATFORM_DIRECTORY_PROGRAM_FILES32 = 4,      // /opt/
  PLATFORM_DIRECTORY_PROGRAM_FILES64 = 5,      // /opt/
  PLATFORM_DIRECTORY_USER_HOME = 6,            // $HOME/
  PLATFORM_DIRECTORY_USER_DOCUMENTS = 7,       // XDG_DOCUMENTS_DIR
  PLATFORM_DIRECTORY_USER_DESKTOP = 8,         // XDG_DESKTOP_DIR
  PLATFORM_DIRECTORY_COMMON_DESKTOP = 9,       // none on Linux: false
  PLATFORM_DIRECTORY_USER_APP_DATA = 10,       // $XDG_DATA_HOME/
  PLATFORM_DIRECTORY_USER_APP_DATA_ROAMING = 11, // $XDG_CONFIG_HOME/
  PLATFORM_DIRECTORY_COMMON_APP_DATA = 12,     // /var/lib/
  PLATFORM_DIRECTORY_TEMP = 13,                // $TMPDIR/ or /tmp/
  PLATFORM_DIRECTORY_ADMIN_TEMP = 14,          // /var/tmp/
  PLATFORM_DIRECTORY_SYSTEM_DIRECTORY = 15,    // /usr/bin/
  PLATFORM_DIRECTORY_SYSTEM_DRIVE = 16,        // /
  PLATFORM_DIRECTORY_MODULE_PATH = 17,         // the executable
  PLATFORM_DIRECTORY_MODULE_DIRECTORY = 18,
  PLATFORM_DIRECTORY_MODULE_APP_PATH = 19,
  PLATFORM_DIRECTORY_MODULE_APP_DIRECTORY = 20,
  PLATFORM_DIRECTORY_MODULE_DLL_PATH = 21,     // the object holding this code
  PLATFORM_DIRECTORY_MODULE_DLL_DIRECTORY = 22,
  PLATFORM_DIRECTORY_PIPE_PATH = 23,           // the per-user socket folder
  PLATFORM_DIRECTORY_WORKING_DIRECTORY = 24,
  PLATFORM_DIRECTORY_USER_DOWNLOADS = 25,      // XDG_DOWNLOAD_DIR
  PLATFORM_DIRECTORY_USER_APP_DATA_LOW = 26,   // $XDG_DATA_HOME/ (no integrity levels)
};

// The system's error numbers (the Windows ones) that this layer produces or
// that callers test for.
enum PlatformErrorCode : uint32_t {
  PLATFORM_ERROR_SUCCESS = 0,
  PLATFORM_ERROR_INVALID_FUNCTION = 1,
  PLATFORM_ERROR_FILE_NOT_FOUND = 2,
  PLATFORM_ERROR_PATH_NOT_FOUND = 3,
  PLATFORM_ERROR_TOO_MANY_OPEN_FILES = 4,
  PLATFORM_ERROR_ACCESS_DENIED = 5,
  PLATFORM_ERROR_INVALID_HANDLE = 6,
  PLATFORM_ERROR_NOT_ENOUGH_MEMORY = 8,
  PLATFORM_ERROR_INVALID_DRIVE = 15,
  PLATFORM_ERROR_NOT_SAME_DEVICE = 17,
  PLATFORM_ERROR_WRITE_PROTECT = 19,
  PLATFORM_ERROR_SHARING_VIOLATION = 32,
  PLATFORM_ERROR_LOCK_VIOLATION = 33,
  PLATFORM_ERROR_HANDLE_EOF = 38,
  PLATFORM_ERROR_HANDLE_DISK_FULL = 39,
  PLATFORM_ERROR_NOT_SUPPORTED = 50,
  PLATFORM_ERROR_BAD_NETPATH = 53,
  PLATFORM_ERROR_BAD_NET_NAME = 67,
  PLATFORM_ERROR_FILE_EXISTS = 80,
  PLATFORM_ERROR_INVALID_PARAMETER = 87,
  PLATFORM_ERROR_DRIVE_LOCKED = 108,
  PLATFORM_ERROR_BROKEN_PIPE = 109,
  PLATFORM_ERROR_DISK_FULL = 112,
  PLATFORM_ERROR_CALL_NOT_IMPLEMENTED = 120,
  PLATFORM_ERROR_INSUFFICIENT_BUFFER = 122,
  PLATFORM_ERROR_INVALID_NAME = 123,
  PLATFORM_ERROR_MOD_NOT_FOUND = 126,
  PLATFORM_ERROR_PROC_NOT_FOUND = 127,
  PLATFORM_ERROR_WAIT_NO_CHILDREN = 128,
  PLATFORM_ERROR_SEEK_ON_DEVICE = 132,
  PLATFORM_ERROR_DIR_NOT_EMPTY = 145,
  PLATFORM_ERROR_BAD_PATHNAME = 161,
  PLATFORM_ERROR_ALREADY_EXISTS = 183,
  PLATFORM_ERROR_MORE_DATA = 234,
  PLATFORM_ERROR_NO_MORE_ITEMS = 259,
  PLATFORM_ERROR_BAD_EXE_FORMAT = 193,
  PLATFORM_ERROR_FILENAME_EXCED_RANGE = 206,
  PLATFORM_ERROR_FILE_TOO_LARGE = 223,
  PLATFORM_ERROR_DIRECTORY = 267,
  PLATFORM_ERROR_INVALID_ADDRESS = 487,
  PLATFORM_ERROR_ARITHMETIC_OVERFLOW = 534,
  PLATFORM_ERROR_OPERATION_ABORTED = 995,
  PLATFORM_ERROR_IO_PENDING = 997,
  PLATFORM_ERROR_BADDB = 1009,
  PLATFORM_ERROR_KEY_DELETED = 1018,
  PLATFORM_ERROR_NO_UNICODE_TRANSLATION = 1113,
  PLATFORM_ERROR_IO_DEVICE = 1117,
  PLATFORM_ERROR_POSSIBLE_DEADLOCK = 1131,
  PLATFORM_ERROR_TOO_MANY_LINKS = 1142,
  PLATFORM_ERROR_DEVICE_NOT_CONNECTED = 1167,
  PLATFORM_ERROR_BAD_DEVICE = 1200,
  PLATFORM_ERROR_CANCELLED = 1223,
  PLATFORM_ERROR_UNSUPPORTED_TYPE = 1630,
  PLATFORM_ERROR_TIMEOUT = 1460,
  PLATFORM_ERROR_CANT_RESOLVE_FILENAME = 1921,
  PLATFORM_ERROR_WSAEWOULDBLOCK = 10035,
  PLATFORM_ERROR_WSAEINPROGRESS = 10036,
  PLATFORM_ERROR_WSAEALREADY = 10037,
  PLATFORM_ERROR_WSAENOTSOCK = 10038,
  PLATFORM_ERROR_WSAEDESTADDRREQ = 10039,
  PLATFORM_ERROR_WSAEMSGSIZE = 10040,
  PLATFORM_ERROR_WSAEPROTOTYPE = 10041,
  PLATFORM_ERROR_WSAENOPROTOOPT = 10042,
  PLATFORM_ERROR_WSAEPROTONOSUPPORT = 10043,
  PLATFORM_ERROR_WSAEAFNOSUPPORT = 10047,
  PLATFORM_ERROR_WSAEADDRINUSE = 10048,
  PLATFORM_ERROR_WSAEADDRNOTAVAIL = 10049,
  PLATFORM_ERROR_WSAENETDOWN = 10050,
  PLATFORM_ERROR_WSAENETUNREACH = 10051,
  PLATFORM_ERROR_WSAENETRESET = 10052,
  PLATFORM_ERROR_WSAECONNABORTED = 10053,
  PLATFORM_ERROR_WSAECONNRESET = 10054,
  PLATFORM_ERROR_WSAENOBUFS = 10055,
  PLATFORM_ERROR_WSAEISCONN = 10056,
  PLATFORM_ERROR_WSAENOTCONN = 10057,
  PLATFORM_ERROR_WSAESHUTDOWN = 10058,
  PLATFORM_ERROR_WSAETIMEDOUT = 10060,
  PLATFORM_ERROR_WSAECONNREFUSED = 10061,
  PLATFORM_ERROR_WSAEHOSTDOWN = 10064,
  PLATFORM_ERROR_WSAEHOSTUNREACH = 10065,
};

// An errno value that has no counterpart in the table keeps its number inside
// the application-defined range of the system's codes (bit 29 set), so that no
// error is lost or confused with a real one; such codes class as "Unknown".
#define PLATFORM_ERROR_ERRNO_BASE 0x20000000u

// Version numbers of the running kernel (major, minor, patch level, 0).
struct PlatformOSVersion {
  int32_t major;
  int32_t minor;
  int32_t build;
  int32_t revision;
};

// ---- Start-up and shut-down -------------------------------------------------

bool Platform_Init();
bool Platform_Uninit();

// ---- Atomic operations (aligned words, full barriers) ----------------------

// Compare-and-swap: target, new value, expected value; returns the value found.
// Platform_CAS(&x, 0, 0) is an ordered read.
int32_t Platform_CAS(volatile int32_t *value, int32_t new_value, int32_t expected);
void *Platform_CASPointer(void *volatile *pointer, void *new_value, void *expected);
int32_t Platform_Increment(volatile int32_t *value); // the new value
int32_t Platform_Decrement(volatile int32_t *value); // the new value
int32_t Platform_Add(volatile int32_t *value, int32_t amount); // the old value

// ---- Threads and timing -----------------------------------------------------

// Called in every thread Platform_CreateThread starts, first with true before
// its function runs, then with false after it returned (per-thread set-up of
// the crash handler). One hook for the process; NULL removes it.
typedef void (*PlatformThreadHook)(bool starting);
void Platform_SetThreadHook(PlatformThreadHook hook);
bool Platform_CreateThread(PlatformThreadFunction function, void *argument, uint32_t *thread_id,
                           PlatformHandle *handle);
// The body of every thread started here: runs the start record's function and
// returns its exit code; frees the record.
uint32_t Platform_ThreadTrampoline(void *record);
// Waits without limit until the thread or process has ended.
bool Platform_WaitThread(PlatformHandle handle);
// False while the thread runs; else its function's result.
bool Platform_GetThreadExitCode(PlatformHandle handle, uint32_t *exit_code);
// Closes a thread or process handle (a running thread goes on, detached) and
// clears the variable; true. A NULL handle is allowed.
bool Platform_CloseHandle(PlatformHandle *handle);
// The kernel's id of the calling thread.
uint32_t Platform_GetCurrentThreadId();
// Priorities act on the calling thread.
int32_t Platform_GetThreadPriority();
bool Platform_SetThreadPriority(int32_t priority);
int32_t Platform_SetThreadBackground(bool enter);
// NULL handle: the calling thread. Names are cut to the kernel's 15 bytes.
bool Platform_SetThreadDescription(PlatformHandle handle, uint32_t thread_id, const char *name);
void Platform_SetThreadNameForDebugger(uint32_t thread_id, const char *name);
void Platform_Sleep(uint32_t milliseconds);
void Platform_Yield();

// ---- System identity ---------------------------------------------------------

bool Platform_GetOSName(char *out, int32_t size);
bool Platform_GetOSShortName(char *out, int32_t size);
bool Platform_GetBundleSuffix(char *out, int32_t size);
const char *Platform_GetArchitectureName();
bool Platform_GetSystemBitness(int32_t *bits);
bool Platform_GetProcessorCount(int32_t *count);
bool Platform_GetPageSize(int32_t *size);
// Asks the system to back the whole huge pages inside [address, address +
// size) with huge pages, so that the first touch of a buffer of megabytes
// faults once per huge page instead of once per page. False when it cannot.
bool Platform_AdviseHugePages(void *address, int64_t size);
// A buffer of megabytes that is filled whole: a mapping of its own, aligned
// to a huge page, with huge pages advised for its whole huge pages. A page
// fault costs several microseconds, so its first touch faults once per
// 2 MiB instead of once per page, which an allocator's reused memory cannot
// promise; freeing it gives it back to the system at once. NULL when the
// system refuses or size is not above 0. Freed with the size it was given.
void *Platform_AllocateLargeBuffer(int64_t size);
void Platform_FreeLargeBuffer(void *address, int64_t size);
uint32_t Platform_GetProcessId();
bool Platform_IsDebuggerPresent();
bool Platform_IsElevated();
bool Platform_GetCurrentDirectory(char *out, int32_t size);
bool Platform_GetDiskImage(const char *path, char *out, int32_t size);
bool Platform_GetOSVersionNumbers(PlatformOSVersion *version);
bool Platform_GetOSVersion(char *out, int32_t size);

// ---- Errors ------------------------------------------------------------------

bool Platform_IsErrorNone(uint32_t code);
bool Platform_IsErrorMissing(uint32_t code);
bool Platform_IsErrorAccessDenied(uint32_t code);
bool Platform_IsErrorAccessInvalid(uint32_t code);
bool Platform_IsErrorNotEnoughSpace(uint32_t code);
bool Platform_IsErrorLocked(uint32_t code);
bool Platform_IsErrorNotSupported(uint32_t code);
bool Platform_IsErrorAlreadyExists(uint32_t code);
const char *Platform_ErrorName(uint32_t code);
bool Platform_FormatErrorMessage(uint32_t code, char *out, int32_t size);
bool Platform_FormatError(uint32_t code, char *out, int32_t size);
uint32_t Platform_GetSocketError();
// The system error of a native status code (317 for one it does not know).
uint32_t Platform_NtStatusToError(uint32_t status);

// The calling thread's last error, in the system's numbers. The Linux layer sets
// it from errno through Platform_ErrorFromErrno wherever a call fails.
uint32_t Platform_GetLastError();
void Platform_SetLastError(uint32_t code);
uint32_t Platform_ErrorFromErrno(int errno_value);
// Maps the errno value, stores it as the last error and returns it.
uint32_t Platform_SetLastErrorFromErrno(int errno_value);

// ---- Processes ---------------------------------------------------------------

// A handle on any process: it watches and signals the process but never reaps
// it, so a child some other code started stays that code's to wait for.
bool Platform_OpenProcess(uint32_t process_id, PlatformHandle *handle);
bool Platform_CloseProcess(PlatformHandle *handle);
bool Platform_TerminateProcess(PlatformHandle handle, uint32_t exit_code);
bool Platform_TerminateProcessById(uint32_t process_id, uint32_t exit_code);
// Asks the process to stop as a terminal's interrupt key does (SIGINT), so that
// it can end cleanly. False when the signal could not be sent (a process of
// another user, one that has been reaped).
bool Platform_InterruptProcess(PlatformHandle handle);
bool Platform_GetProcessExitCode(PlatformHandle handle, uint32_t *exit_code);
bool Platform_IsProcessRunning(PlatformHandle handle);
uint32_t Platform_GetProcessIdOfHandle(PlatformHandle handle);

// Stops at the attached debugger (a trap it catches) and returns true once it
// lets the process go on; false, doing nothing, when no debugger is attached,
// since an untraced trap would end the process.
bool Platform_BreakIntoDebugger();
// Ends the process as a crash: a trap that the crash handler reports and a
// debugger stops at. Should a debugger let the process go on, it exits with
// code 1 at once.
[[noreturn]] void Platform_RaiseCrash();

// ---- Modules -----------------------------------------------------------------

PlatformModule Platform_GetModuleHandle(const char *name);
bool Platform_GetModuleFileName(PlatformModule module, char *out, int32_t size);
bool Platform_GetModuleDirectory(PlatformModule module, char *out, int32_t size);
PlatformModule Platform_GetThisModule();
// Loads a shared object (symbols resolved at once, kept local to it); NULL on
// failure, logged as "Unable to load library (%s) (%d)" when log_failures.
// A name without a "/" is looked for in the folder set by
// Platform_SetDllDirectory first, then through the loader's search path:
// callers that load outside code pass an absolute path.
PlatformModule Platform_LoadLibrary(const char *name, bool log_failures);
void *Platform_GetProcAddress(PlatformModule module, const char *name);
// The (demangled) name of the function whose code holds the address, as the
// loader's symbol tables know it; false when they name none (a local or
// stripped function) or the name does not fit (122).
bool Platform_GetSymbolName(const void *address, char *out, int32_t size);
bool Platform_FreeLibrary(PlatformModule module);
bool Platform_SetDefaultDllDirectories(uint32_t flags);

// ---- Folders -----------------------------------------------------------------

bool Platform_GetDirectory(int32_t type, char *out, int32_t size);
bool Platform_GetSpecialFolder(int32_t type, char *out, int32_t size);
bool Platform_GetTempPath(char *out, int32_t size);
bool Platform_GetSystemDirectory(char *out, int32_t size);
bool Platform_GetSystemDrive(char *out, int32_t size);
bool Platform_GetPipePrefix(char *out, int32_t size);
bool Platform_GetDownloadsFolder(char *out, int32_t size);
bool Platform_GetLocalAppDataLowFolder(char *out, int32_t size);
bool Platform_GetDefaultDataDirectory(PlatformModule module, char *out, int32_t size);
// The per-user runtime folder ($XDG_RUNTIME_DIR, else a 0700 folder under /tmp
// named for the uid), with a trailing "/". Lock files and sockets live there.
bool Platform_GetRuntimeDirectory(char *out, int32_t size);
// The per-user state folder ($XDG_STATE_HOME, default ~/.local/state/).
bool Platform_GetStateDirectory(char *out, int32_t size);
// Creates the folder with mode 0700 when missing and checks that it is a real
// folder (not a link) owned by the effective user and closed to others (a
// folder of ours that is open to others is closed). False otherwise.
bool Platform_EnsurePrivateDirectory(const char *path);

// ---- Environment and locale --------------------------------------------------

bool Platform_GetEnvironmentVariable(const char *name, char *out, int32_t size);
bool Platform_SetEnvironmentVariable(const char *name, const char *value);
bool Platform_UnsetEnvironmentVariable(const char *name);
bool Platform_GetLocaleLanguage(char *out, int32_t size);
bool Platform_GetLocaleCountry(char *out, int32_t size);
// Splits a POSIX locale name ("de_AT.UTF-8@euro") into its ISO 639 language
// ("de") and ISO 3166 country ("AT"). "C", "POSIX", an empty or malformed name
// give "en" and "US". False when a part did not fit or the name has no country
// (the country is then empty).
bool Platform_ParseLocale(const char *locale, char *language, int32_t language_size, char *country,
                          int32_t country_size);

// ---- Identifiers, standard handles, keys, console ----------------------------

bool Platform_CreateUuid(uint8_t *out16);
// Writes every byte (a short or interrupted write is continued); false with
// the bytes written so far and the last error, which is 39 when the device
// takes nothing more.
bool Platform_WriteHandle(int handle, const void *buffer, int32_t length, int32_t *written);
int Platform_GetStdHandle(int32_t number); // a descriptor, or -1
// True, with PLATFORM_KEY_STATE_CONTROL added to *flags, while a Control key
// is held on the X display; false without a display.
bool Platform_GetKeyState(uint32_t *flags);
bool Platform_SetConsoleCtrlHook(PlatformConsoleCtrlHook hook);
// Turns SIGINT, SIGTERM and SIGHUP into console events for the hook, once per
// process; a SIGHUP ignored at the time (nohup) stays ignored.
bool Platform_InstallConsoleCtrlHandler();
bool Platform_ConsoleCtrlHandler(uint32_t event);

// Process groups of children started in a group of their own (so that the
// terminal's interrupt reaches only us), which must not outlive the program.
// The owner removes its group once it has reaped the child; a program that
// ends at once kills what is left (SIGKILL to each group). Safe from any
// thread; at most 16 groups at a time (false when full).
bool Platform_AddChildGroup(int32_t group);
void Platform_RemoveChildGroup(int32_t group);
// The number of groups signalled.
int32_t Platform_KillChildGroups();

// Standard error for a one-line message: the whole text or, when standard
// error is closed or fails, nothing more. Safe in a signal handler.
void Platform_WriteStandardError(const char *text, int32_t size);
// The name the program was started by, without its folder.
const char *Platform_GetProgramName();
// Ends the process at once with code: no exit handlers, no flushing.
[[noreturn]] void Platform_ExitNow(int32_t code);

// The file primitives are part of the platform layer: callers include only this
// header.
#if __has_include("core/linux/platform-file.h")
#include "core/linux/platform-file.h"
#endif
#include "core/linux/platform-security.h"
#include "core/linux/platform-net.h"
#include "core/linux/platform-certs.h"
#include "core/linux/registry.h"
#include "core/linux/platform-adapters.h"
// System information, process and window queries, and the small services.
#include "core/linux/platform-system.h"
#include "core/linux/platform-pipe.h"

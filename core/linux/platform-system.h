// System information, process and window queries, and the small system
// services of the platform layer: console, shortcuts (freedesktop .desktop
// files), stored credentials (the Secret Service), keeping the system awake,
// restarting, and libraries. Included by platform.h; callers include that.
#pragma once

#include <cstdint>

// ---- System information ----------------------------------------------------

// The system's own read-only tree ("/usr/"), the place trusted libraries come
// from.
bool Platform_GetWindowsDirectory(char *out, int32_t size);
// The distribution's name as /etc/os-release gives it (PRETTY_NAME, else NAME),
// "Linux" when the file cannot be read.
bool Platform_GetOSDistribution(char *out, int32_t size);
// From /proc/cpuinfo: "model name" and "vendor_id". False when missing.
bool Platform_GetCPUDescription(char *out, int32_t size);
bool Platform_GetCPUVendor(char *out, int32_t size);
// The nominal speed in MHz: the highest frequency cpufreq reports for the first
// processor, else the "cpu MHz" line of /proc/cpuinfo.
bool Platform_GetCPUSpeed(int32_t *megahertz);
// Total physical memory in bytes.
bool Platform_GetMemorySize(int64_t *bytes);
// "dark" when the desktop asks for a dark variant (GTK_THEME "...:dark", or
// gtk-application-prefer-dark-theme in the user's GTK 3 settings), else
// "light". Always true.
bool Platform_GetTheme(char *out, int32_t size);
// The effective user's login name.
bool Platform_GetUserName(char *out, int32_t size);
// The machine id of /etc/machine-id (else /var/lib/dbus/machine-id): 32
// lower-case hex digits. False when missing or malformed.
bool Platform_GetMachineGuid(char *out, int32_t size);

// A plain string value (REG_SZ) of a registry key (core/linux/registry.h: view
// and class numbers, "\" or "/" in the key path). True only when the value
// exists, is a plain string, is not empty and fits whole; false with the
// buffer empty otherwise.
bool Platform_ReadRegistryString(int32_t view, int32_t registry_class, const char *key,
                                 const char *value_name, char *out, int32_t size);

// DirectX has no meaning here: empty text and false (logged once).
bool Platform_GetDirectXVersion(char *out, int32_t size);

// The OpenGL probe's entry table: EGL (libEGL.so.1, loaded at run time) in
// the place of the system's window-system OpenGL layer; GetProcAddress,
// MakeCurrent, DeleteContext and CreateContext are eglGetProcAddress,
// eglMakeCurrent, eglDestroyContext and eglCreateContext. All zero when the
// library or one of them is missing (logged once). Platform_FreeOpenGL
// releases the library reference and zeroes the table.
struct PlatformOpenGL {
  void *GetProcAddress;
  void *MakeCurrent;
  void *DeleteContext;
  void *CreateContext;
  void *library;
};
bool Platform_LoadOpenGL(PlatformOpenGL *gl);
bool Platform_FreeOpenGL(PlatformOpenGL *gl);
// GL_VERSION of a context on the X display ($DISPLAY): desktop OpenGL, else
// OpenGL ES, made current on a small pixel buffer on a thread of its own.
// False, with the buffer empty, without a display or driver (logged once).
bool Platform_GetOpenGLVersion(char *out, int32_t size);

// A display adapter: a DRM card of /sys/class/drm. DeviceName is "card0",
// DeviceString the driver, DeviceID the PCI vendor and device ("PCI\VEN_8086&
// DEV_3E92"), DeviceKey the adapter's sysfs device folder.
struct PlatformDisplayDevice {
  char DeviceName[32];
  char DeviceString[128];
  uint32_t StateFlags;
  char DeviceID[128];
  char DeviceKey[128];
};
// Fills the index-th adapter (from 0); false past the last.
bool Platform_EnumDisplayDevice(int32_t index, PlatformDisplayDevice *device);
// The adapter's driver key: its sysfs device folder.
bool Platform_GetVideoDriverKey(const PlatformDisplayDevice *device, char *out, int32_t size);
// The index-th adapter that yields a description: its driver and PCI ids
// ("i915 (8086:3e92)").
bool Platform_GetVideoCardType(int32_t index, char *out, int32_t size);
// The index-th adapter that reports its video memory (mem_info_vram_total).
bool Platform_GetVideoCardMemory(int32_t index, int64_t *bytes);

// ---- Processes and windows ---------------------------------------------------

struct PlatformEntry;
typedef void *PlatformProcessList;

// Processes come from /proc. An entry gets the process id, the parent id, the
// full image path (empty when it cannot be read) and the kernel's command name
// cut to 13 bytes.
bool Platform_ProcessListFirst(PlatformEntry *entry, PlatformProcessList *list);
bool Platform_ProcessListNext(PlatformProcessList list, PlatformEntry *entry);
bool Platform_ProcessListClose(PlatformProcessList *list);
// Clears and fills the entry for the process id; true.
bool Platform_FillProcessEntry(PlatformEntry *entry, uint32_t process_id);
bool Platform_GetProcessImagePath(uint32_t process_id, char *out, int32_t size);
// True when the process runs under the effective user id of this one (the
// owner of its /proc entry); false for other users' and ended processes.
bool Platform_IsProcessOfCurrentUser(uint32_t process_id);
// There are no device paths here: a rooted path is its own drive path; any
// other text fails.
bool Platform_DevicePathToDrivePath(const char *device_path, char *out, int32_t size);
uint32_t Platform_GetProcessParentInfo(uint32_t process_id);
bool Platform_FindProcessByName(const char *pattern, int32_t *process_id);

// Top-level windows of every program on the X display ($DISPLAY): those the
// window manager lists (_NET_CLIENT_LIST), then the root's other children
// that carry a class (hidden windows, or all of them when no manager runs).
// A window is its X id. Without a display nothing is found (logged once).
typedef uint64_t PlatformWindow;
// Posts a close request to each top-level window whose _NET_WM_PID is the
// process (made on this machine): _NET_CLOSE_WINDOW to the manager where it
// manages the window and offers that, else WM_DELETE_WINDOW to a window that
// takes it. No signal is sent. True when at least one request was posted.
bool Platform_CloseProcessWindows(uint32_t process_id);
// The first top-level window whose class (WM_CLASS: the class, then the
// program name) matches class_pattern, or else whose title (_NET_WM_NAME,
// else WM_NAME) matches title_pattern; exact-case wildcards, texts cut at 319
// characters. With visible_only, a window counts while it is shown or
// minimised.
bool Platform_FindWindow(const char *title_pattern, const char *class_pattern, bool visible_only,
                         PlatformWindow *window);

// ---- Console ---------------------------------------------------------------

// The log's console is the terminal the program was started from.
bool Platform_AllocConsole();
bool Platform_FreeConsole();
// Sets the terminal's title when standard output is a terminal.
bool Platform_SetConsoleTitle(const char *title);

// ---- Shortcuts -------------------------------------------------------------

#define PLATFORM_SHORTCUT_RUN_AS_ADMIN 0x1u

// Writes location/description.desktop, a freedesktop application launcher.
bool Platform_CreateShortcut(const char *executable, const char *arguments, int32_t icon_index,
                             const char *location, const char *description,
                             const char *icon_location, uint32_t flags);
bool Platform_RemoveShortcut(const char *location, const char *description);

// ---- Stored credentials ------------------------------------------------------

#define PLATFORM_CREDENTIAL_MAX_SECRET 2560

// Both false when no Secret Service answers: nothing is ever stored elsewhere.
// A user name or secret that does not fit its buffer is a failure (error 122)
// with both buffers empty.
bool Platform_ReadCredential(const char *target, char *user, int32_t user_size, char *secret,
                             int32_t secret_size);
// Writes, or deletes when user or secret is NULL.
bool Platform_WriteCredential(const char *target, const char *user, const char *secret);

// The program's own stored logins (the download layer's): the target is
// "vorn.webget:" and the name, then ":" and the user when one is given (NULL
// or empty is none), then ":" and the type as four lower-case hexadecimal
// digits. Types 0 and 1 stand for the pairs (2, 3) and (4, 5): reading tries
// the first, then the second; writing (and deleting) does both and succeeds
// when either did. A target that does not fit its buffer is a failure (error
// 206): it would name another credential.
#define PLATFORM_CREDENTIAL_TARGET_SIZE 320
bool Platform_FormatCredentialTarget(uint32_t type, const char *name, const char *user, char *out,
                                     int32_t size);
// False when none was found; a credential whose user or secret does not fit
// the buffers is not found (error 122, buffers empty).
bool Platform_GetStoredCredential(uint32_t type, const char *name, const char *user, char *user_out,
                                  int32_t user_size, char *secret_out, int32_t secret_size);
// With store_user or secret NULL it deletes.
bool Platform_SetStoredCredential(uint32_t type, const char *name, const char *user,
                                  const char *store_user, const char *secret);

// ---- Power and session -------------------------------------------------------

// The commands behind the session services, as argv arrays ending in NULL;
// NULL restores the default. The inhibitor command gets "--what=", "--who=",
// "--why=" and "--mode=" arguments and a command to run ("cat", which holds
// the lock until its standard input closes).
enum PlatformServiceCommand : int32_t {
  PLATFORM_COMMAND_REBOOT = 0,  // default: systemctl reboot
  PLATFORM_COMMAND_INHIBIT = 1, // default: systemd-inhibit
};
bool Platform_SetServiceCommand(int32_t which, const char *const *argv);

bool Platform_SetPreventSleep(bool prevent);
bool Platform_SetShutdownBlockReason(void *window, const char *reason, bool remove);
bool Platform_RebootSystem();

// ---- Libraries ---------------------------------------------------------------

// Platform_LoadLibrary (platform.h) searches the folder set here first.
// A plain file name, loaded from the system's library folders by full path.
PlatformModule Platform_LoadSystemLibrary(const char *name, bool log_failures);
// A folder searched first for plain library names; NULL or empty: none.
bool Platform_SetDllDirectory(const char *path);

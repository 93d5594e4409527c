/*
 * Runs the host's main loop without a real window: an eventfd carries wakes, a GLib timer starts
 * ticks, and both pass through Host_WndProc. A wake flushes the event queue; a tick steps the
 * workflow application, the manager and the skin. They share g_host_window, whose flags merge
 * repeated messages and stop ticks and flushes from nesting. Host_AttachWindow must come before
 * the GLib loop and Host_DestroyWindow after it. Besides this, the code picks the browser engine,
 * runs the headless loop and moves a staged update into the executable's folder.
 */
#include "host/linux/hostwindow.h"

#include <dirent.h>
#include <glib.h>
#include <strings.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "browser/cef/cefwebbrowser.h"
#include "browser/edge/edgewebbrowser.h"
#include "browser/ie/iewindow.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/linux/clock.h"
#include "core/linux/nativeui.h"
#include "core/linux/platform.h"
#include "core/str.h"
#include "core/thread.h"
#include "host/hostexit.h"
#include "skin/skinapp.h"
#include "skin/webbrowser.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowmgr.h"

static const char kModule[] = "host/linux/hostwindow";

namespace {

constexpr guint kTimerPeriodMs = 15;
// The timer period in seconds: a loop pass that finds the last tick older than this posts one
// itself.
constexpr double kCatchUpSeconds = 0.015;
constexpr int32_t kHeadlessWaitMs = 1;
constexpr int32_t kStagingAttempts = 20;

struct HostSource {
  // GLib treats the start of the allocated block as a GSource, so this must stay the first member.
  GSource source;
};

// The eventfd stands in for the hidden window's message queue: a write posts
// the wake message, a read takes it.
struct HostWindow {
  int fd = -1;
  std::atomic<int32_t> wake_posted{0};  // 1 while a wake message is pending
  std::atomic<int32_t> timer_posted{0}; // 1 while a timer's tick is pending
  bool catch_up_posted = false;         // a catch-up tick is pending
  // These two guard against re-entry on the loop's own thread and need no atomics, unlike
  // wake_posted, which is set wherever Host_WakeMainThread is called.
  bool in_update = false;
  bool in_flush = false;
  double last_update = 0;
  uint64_t ticks = 0;
  GSource *source = nullptr;
  guint timer = 0;
  bool (*tick)() = nullptr;
  double (*now)() = nullptr;
  std::string exe_path; // tests: the staged update's executable
};

HostWindow g_host_window;

double Now() { return g_host_window.now ? g_host_window.now() : Time_GetMonotonicSeconds(); }

// The tick message: never inside a tick or a flush (a nested loop, such as a
// modal dialog opened by a tick, re-enters here).
void RunTick() {
  HostWindow &w = g_host_window;
  if (w.in_update || w.in_flush) return;
  w.in_update = true;
  // Taken before the work, so a tick that lasts 20 ms is already overdue when it returns, and the
  // next loop pass can post a catch-up.
  w.last_update = Now();
  w.ticks++;
  bool go_on = w.tick ? w.tick() : Host_Update();
  if (!go_on) WebBrowser_QuitMessageLoop();
  w.in_update = false;
}

// The 1 makes Host_WndProc release timer_posted. Removing the source lets a posted tick run just
// once.
gboolean OnTimerTick(gpointer) {
  Host_WndProc(HOST_MESSAGE_TICK, 1);
  return G_SOURCE_REMOVE;
}

gboolean OnCatchUpTick(gpointer) {
  Host_WndProc(HOST_MESSAGE_TICK, 0);
  return G_SOURCE_REMOVE;
}

// Ticks run before the engine's idle work, so a flood of idles cannot hold
// them back.
void PostTick(GSourceFunc function) {
  // The data must stay null, because Host_DestroyWindow finds leftover ticks by it.
  g_idle_add_full(G_PRIORITY_DEFAULT, function, nullptr, nullptr);
}

gboolean OnTimer(gpointer) {
  Host_WndProc(HOST_MESSAGE_TIMER, HOST_TIMER_ID);
  return G_SOURCE_CONTINUE;
}

// Makes up for a timer that fires late. With the last tick at 10.000 s, a pass at 10.010 posts
// nothing and one at 10.020 posts a tick; the flag then blocks further ones until that tick is
// handled.
void CatchUp() {
  HostWindow &w = g_host_window;
  if (w.in_update || w.catch_up_posted || w.fd < 0) return;
  if (Now() - w.last_update <= kCatchUpSeconds) return;
  w.catch_up_posted = true;
  PostTick(OnCatchUpTick);
}

// GLib calls this on each loop pass before it polls, which makes it the place for the catch-up
// test. FALSE with a timeout of -1 means not ready yet, with no limit on the poll from this
// source.
gboolean SourcePrepare(GSource *, gint *timeout) {
  *timeout = -1;
  CatchUp();
  return FALSE;
}

// Asks the descriptor itself without waiting, so a wake that Host_WaitMessage has already taken is
// not dispatched again.
gboolean SourceCheck(GSource *) {
  struct pollfd wait = {g_host_window.fd, POLLIN, 0};
  return poll(&wait, 1, 0) == 1;
}

gboolean SourceDispatch(GSource *, GSourceFunc, gpointer) {
  Host_WndProc(HOST_MESSAGE_WAKE, 0);
  return G_SOURCE_CONTINUE;
}

GSourceFuncs g_source_funcs = {SourcePrepare, SourceCheck, SourceDispatch, nullptr, nullptr,
                               nullptr};

} // namespace

bool Host_InitWindow() {
  KVT_ASSERT(g_host_window.fd == -1, "Host window already created");
  // Non-blocking, so that Host_HandleMessages returns at once when no wake is pending.
  g_host_window.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_host_window.fd < 0) {
    KVT_LOG(LOG_ERROR, 0, "Unable to create host window channel [errno %d]", errno);
    return false;
  }
  // A flag left at 1 by an earlier window would make Host_WakeMainThread skip its write, and the
  // new descriptor would never become readable.
  g_host_window.wake_posted = 0;
  return true;
}

bool Host_UninitWindow() {
  if (g_host_window.fd >= 0) close(g_host_window.fd);
  g_host_window.fd = -1;
  return true;
}

int Host_GetWindowHandle() { return g_host_window.fd; }

// Wakes are merged: the call that turns the flag from 0 to 1 writes, and later ones find it set
// and leave. The result is true in every case, even without a window.
bool Host_WakeMainThread(uint32_t, bool events_due) {
  if (!events_due || g_host_window.fd < 0) return true;
  int32_t expected = 0;
  if (g_host_window.wake_posted.compare_exchange_strong(expected, 1)) {
    uint64_t one = 1;
    ssize_t written = write(g_host_window.fd, &one, sizeof(one));
    // A failed write gives the flag back, or no later call would try again.
    if (written != static_cast<ssize_t>(sizeof(one))) g_host_window.wake_posted = 0;
  }
  return true;
}

bool Host_HandleMessages() {
  if (g_host_window.fd < 0) return false;
  uint64_t count = 0;
  // The read empties the counter and must come before the flag is cleared. In the other order, a
  // wake written in between would be read away with the flag left at 1, and later wakes would
  // write nothing. Clearing before the flush lets an event queued during it post a new wake.
  if (read(g_host_window.fd, &count, sizeof(count)) != static_cast<ssize_t>(sizeof(count)))
    return false;
  g_host_window.wake_posted = 0;
  // A running tick flushes the queue itself; a flush never nests.
  if (g_host_window.in_flush || g_host_window.in_update) return true;
  g_host_window.in_flush = true;
  EventQueue_Flush(nullptr);
  g_host_window.in_flush = false;
  return true;
}

// Takes a wake without the GLib loop. The timeout is poll's: 0 only looks and a negative value
// waits without limit; a signal restarts the wait with the full timeout. False when the time runs
// out or there is no window.
bool Host_WaitMessage(int32_t timeout_ms) {
  if (g_host_window.fd < 0) return false;
  struct pollfd wait = {g_host_window.fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&wait, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  return Host_HandleMessages();
}

// While set, ticks return at once, no catch-up is posted, and a wake is taken without a flush.
void Host_SetInUpdate(bool in_update) { g_host_window.in_update = in_update; }

bool Host_ChooseEngine(const WebBrowserInterface **table) {
  KVT_CHECK_POINTER(table);
  *table = nullptr;
  // Chromium shows the skin when CEF is wanted ("cef.enabled" or --cef);
  // only a missing Chromium with the native fallback allowed goes on below.
  if (SkinApp_IsCefEnabled() && (CefWebBrowser_IsAvailable() || !SkinApp_IsCefNativeFallback()))
    return CefWebBrowser_GetInterface(table);
  const char *line = CommandLine_Get();
  // The ie option skips only the Edge step. The next one still needs IE to be enabled, and
  // otherwise the message box appears.
  bool ie_forced = line != nullptr && CommandLine_HasOption(line, "ie");
  if (!ie_forced && SkinApp_IsEdgeEnabled() && EdgeWebBrowser_IsAvailable()) {
    *table = EdgeWebBrowser_GetInterface();
    SkinApp_SetWebServerEngine(2);
    SkinApp_SetContentScheme(EdgeWebBrowser_GetContentScheme());
  }
  if (*table == nullptr && SkinApp_IsIEEnabled() && EdgeWebBrowser_IsAvailable()) {
    // Server mode: the skin web server serves the skin; WebKit's network
    // process is a direct child, so two generations cover it.
    *table = IEWindow_GetInterface();
    SkinApp_SetWebServerEngine(2);
  }
  if (*table == nullptr && !SkinApp_IsIEEnabled()) {
    KVT_LOG(LOG_ERROR, 0, "Edge WebView2 must be installed and enabled to use this application");
    NativeUI_MessageBox(nullptr, "Host_IENotSupported", "Host", NATIVEUI_MB_OK);
    return false;
  }
  return true;
}

bool Host_AttachWindow() {
  if (g_host_window.fd < 0 && !Host_InitWindow()) return false;
  HostWindow &w = g_host_window;
  // Host_DestroyWindow drops posted ticks without running them, which can leave their flags set.
  // Kept at 1, a flag would block every later tick of its kind.
  w.timer_posted = 0;
  w.catch_up_posted = false;
  w.last_update = Now();
  w.source = g_source_new(&g_source_funcs, sizeof(HostSource));
  // Makes GLib's poll watch the descriptor, so that a wake ends the poll at once instead of
  // waiting for the next timer.
  g_source_add_unix_fd(w.source, w.fd, G_IO_IN);
  g_source_attach(w.source, nullptr);
  w.timer = g_timeout_add(kTimerPeriodMs, OnTimer, nullptr);
  return true;
}

// The engine is chosen first, so a refusal leaves no timer or source behind.
bool Host_CreateWindow(const WebBrowserInterface **table) {
  return Host_ChooseEngine(table) && Host_AttachWindow();
}

bool Host_DestroyWindow() {
  HostWindow &w = g_host_window;
  // The timer and the source go first, since both can post ticks, and the source must leave the
  // loop before its descriptor is closed. Each g_idle_remove_by_data call then removes one idle,
  // hence the loop. The unref returns the reference held since g_source_new.
  if (w.timer != 0) g_source_remove(w.timer);
  w.timer = 0;
  if (w.source != nullptr) {
    g_source_destroy(w.source);
    g_source_unref(w.source);
    w.source = nullptr;
  }
  // Ticks still posted would run into a taken-down application.
  while (g_idle_remove_by_data(nullptr)) {
  }
  Host_UninitWindow();
  return true;
}

bool Host_WndProc(uint32_t message, uintptr_t wparam) {
  HostWindow &w = g_host_window;
  switch (message) {
  case HOST_MESSAGE_TIMER: {
    if (wparam != HOST_TIMER_ID) return false;
    int32_t expected = 0;
    // While a timer's tick is pending or running, further firings post nothing, so slow ticks do
    // not pile up.
    if (w.timer_posted.compare_exchange_strong(expected, 1)) PostTick(OnTimerTick);
    return true;
  }
  case HOST_MESSAGE_TICK: {
    // wparam 1: the timer's tick, whose flag goes back to 0 in every case.
    if (wparam == 0) w.catch_up_posted = false;
    // timer_posted is released only after this call, so a nested loop inside the tick cannot queue
    // another timer tick. The catch-up flag can go back earlier, because CatchUp itself refuses
    // during a tick.
    RunTick();
    int32_t expected = 1;
    if (wparam == 1) w.timer_posted.compare_exchange_strong(expected, 0);
    return true;
  }
  case HOST_MESSAGE_WAKE:
    Host_HandleMessages();
    return true;
  default:
    return false;
  }
}

// True keeps the loop going. The drain is reached only when SkinApp_Update returns false, and its
// result then decides whether another tick follows.
bool Host_Update() {
  WorkflowApp_Process();
  WorkflowManager_Process();
  // The user interface has quit: workflows that still run are cancelled
  // before the loop ends.
  return SkinApp_Update() || HostExit_DrainWorkflows();
}

// Self-update and worker runs loop here without a browser; other runs hand over to the engine's
// message loop.
bool Host_Run() {
  bool self_update = WorkflowApp_IsSelfUpdate();
  if (!self_update && !WorkflowApp_IsWorker()) return WebBrowser_RunMessageLoop();
  // Before the first workflow starts there is no active run either, so without this flag a
  // self-update would end on its first pass.
  bool seen_run = false;
  for (;;) {
    // Asked to end (a signal): no window to close, the workflows are cancelled.
    if (HostExit_IsCancelRequested() && !HostExit_DrainWorkflows()) return true;
    if (self_update) {
      if (WorkflowApp_HasActiveWorkflowRuns()) {
        seen_run = true;
      } else if (seen_run) {
        return true;
      }
    } else if (WorkflowApp_IsShutdownComplete()) {
      return true;
    }
    SkinApp_ProcessWebServer();
    WorkflowApp_Process();
    WorkflowApp_Wait(kHeadlessWaitMs);
  }
}

// The reason is filled only when the result is false. A variable that is set but empty counts as
// not set, and with both set the X display is the one named.
bool Host_OpenDisplay(std::string *reason) {
  KVT_CHECK_POINTER(reason);
  reason->clear();
  if (NativeUI_HasDisplay()) return true;
  const char *x11 = getenv("DISPLAY");
  const char *wayland = getenv("WAYLAND_DISPLAY");
  bool has_x11 = x11 != nullptr && x11[0] != '\0';
  bool has_wayland = wayland != nullptr && wayland[0] != '\0';
  if (has_x11)
    *reason = std::string("cannot connect to the X display ") + x11;
  else if (has_wayland)
    *reason = "DISPLAY is not set, and windows open on X11 only (through Xwayland under Wayland)";
  else
    *reason = "neither DISPLAY nor WAYLAND_DISPLAY is set";
  return false;
}

// Null brings back Host_Update as the tick.
void Host_SetTickFunction(bool (*tick)()) { g_host_window.tick = tick; }
// Null brings back the monotonic clock.
void Host_SetClock(double (*now)()) { g_host_window.now = now; }
uint64_t Host_GetTickCount() { return g_host_window.ticks; }

// ---- Staged self-update ------------------------------------------------------------

namespace {

bool ExecutablePath(std::string *path) {
  if (!g_host_window.exe_path.empty()) {
    *path = g_host_window.exe_path;
    return true;
  }
  char buffer[1024];
  if (!Platform_GetModuleFileName(nullptr, buffer, sizeof(buffer))) return false;
  *path = buffer;
  return true;
}

// Keeps the slash so that names can be appended: "/opt/app/host" gives "/opt/app/". A path without
// a slash gives an empty string.
std::string DirectoryOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool ListNames(const std::string &folder, std::vector<std::string> *names) {
  DIR *dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  while (struct dirent *entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
      names->push_back(entry->d_name);
  }
  closedir(dir);
  return true;
}

// A staging folder of ours: a real folder, the executable owner's, and
// writable by no one else.
bool IsTrustedFolder(const std::string &path, uid_t owner) {
  // lstat looks at a link itself, so a link to a folder is refused. Mode 0755 passes, while 0775
  // fails on the group's write bit.
  struct stat info;
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  return info.st_uid == owner && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Lists the files below folder (relative names) and checks every folder on
// the way; false on a link, a special file or an untrusted folder.
bool ListStagedFiles(const std::string &root, const std::string &relative, uid_t owner,
                     std::vector<std::string> *files) {
  // The relative part is empty or ends with a slash. Under "bin/" a file "tool" is listed as
  // "bin/tool", which can be appended to the source and to the target alike. After a false result
  // the list may hold only part of the tree.
  std::string folder = root + relative;
  if (!IsTrustedFolder(folder, owner)) {
    KVT_LOG(LOG_DEBUG, 0, "Staged folder (%s) is not owned by the executable's owner or is writable by others",
            folder.c_str());
    return false;
  }
  std::vector<std::string> names;
  if (!ListNames(folder, &names)) return false;
  for (const std::string &name : names) {
    std::string path = folder + name;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return false;
    if (S_ISDIR(info.st_mode)) {
      if (!ListStagedFiles(root, relative + name + "/", owner, files)) return false;
    } else if (S_ISREG(info.st_mode)) {
      files->push_back(relative + name);
    } else {
      KVT_LOG(LOG_DEBUG, 0, "Staged entry (%s) is not a plain file", path.c_str());
      return false;
    }
  }
  return true;
}

bool StartsWithIgnoringCase(const std::string &text, const std::string &prefix, size_t length) {
  return text.size() >= length && prefix.size() >= length &&
         strncasecmp(text.c_str(), prefix.c_str(), length) == 0;
}

} // namespace

void Host_SetExecutablePath(const char *path) { g_host_window.exe_path = path ? path : ""; }

bool Host_MoveUpdateDirectory(const char *source_text) {
  KVT_CHECK_POINTER(source_text);
  std::string exe;
  if (!ExecutablePath(&exe)) return false;
  std::string exe_dir = DirectoryOf(exe);
  std::string source = source_text;
  // With the slash added, "/opt/app" becomes "/opt/app/", which equals the executable's folder and
  // is refused below. As that folder ends with a slash too, "/opt/app2/" does not pass as its
  // child.
  if (source.empty() || source.back() != '/') source += '/';
  if (!StartsWithIgnoringCase(source, exe_dir, exe_dir.size())) {
    KVT_LOG(LOG_DEBUG, 0, "Source directory (%s) must be a child of the executable directory",
            source.c_str());
    return false;
  }
  if (StartsWithIgnoringCase(exe_dir, source, source.size())) {
    KVT_LOG(LOG_DEBUG, 0, "Source directory (%s) must not be the executable directory",
            source.c_str());
    return false;
  }
  if (!File_IsDirectoryNoFollow(source.c_str())) {
    KVT_LOG(LOG_DEBUG, 0, "Source directory (%s) must exist", source.c_str());
    return false;
  }
  struct stat exe_info;
  std::vector<std::string> files;
  // The whole tree is listed and checked before the first move, so a refused entry means that
  // nothing has been moved.
  bool ok = stat(exe.c_str(), &exe_info) == 0 &&
            ListStagedFiles(source, "", exe_info.st_uid, &files);
  for (size_t i = 0; ok && i < files.size(); i++) {
    std::string from = source + files[i];
    std::string to = exe_dir + files[i];
    ok = File_MoveFile(from.c_str(), to.c_str(), true, kStagingAttempts, nullptr, nullptr, nullptr);
  }
  if (!ok) {
    KVT_LOG(LOG_DEBUG, 0, "Unable to move directory (%s) to (%s)", source.c_str(), exe_dir.c_str());
    return false;
  }
  // The listed files are gone by now, so this clears the folders they leave behind.
  File_ErasePath(source.c_str(), kStagingAttempts, nullptr);
  return true;
}

// For "/opt/app/host" the names are "/opt/app/host_locked/", "/opt/app/host.update/" and
// "/opt/app/host_update.exe". The result is true whatever happens, so a refused update does not
// show in it.
bool Host_ApplyStagedUpdate() {
  std::string exe;
  if (!ExecutablePath(&exe)) return true;
  std::string locked = exe + "_locked/";
  if (File_IsDirectoryNoFollow(locked.c_str())) File_ErasePath(locked.c_str(), kStagingAttempts, nullptr);
  std::string update = exe + ".update/";
  if (File_IsDirectoryNoFollow(update.c_str())) Host_MoveUpdateDirectory(update.c_str());
  std::string stem = exe;
  size_t dot = stem.rfind('.');
  size_t slash = stem.rfind('/');
  // Only a dot inside the file name with text after it starts an extension: "/opt/app/host.bin" is
  // cut to "/opt/app/host", while "/opt/v1.2/host" stays whole.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash) && dot + 1 < stem.size())
    stem.resize(dot);
  std::string staged_exe = stem + "_update.exe";
  if (File_Exists(staged_exe.c_str())) File_EraseFile(staged_exe.c_str(), kStagingAttempts, nullptr);
  return true;
}

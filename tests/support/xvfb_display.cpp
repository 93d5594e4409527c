#include "tests/support/xvfb_display.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/Xlib.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "tests/support/exe_tools.h"
#include "tests/support/temp_home.h"


namespace {

// The first line a child writes on its standard output (the display
// number, the bus address); "" when it ends first.
std::string ReadFirstLine(int fd) {
  std::string line;
  char ch;
  for (;;) {
    ssize_t got = read(fd, &ch, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || ch == '\n') break;
    line.push_back(ch);
  }
  return line;
}

// Starts a server the tests keep for their whole run (the X server, the
// bus, the window manager), its standard output to *out_fd (when given) and
// its errors nowhere. It dies with this program, however that ends: a
// server left over would hold the output pipe of whoever ran the tests.
pid_t SpawnDaemon(const std::vector<std::string> &argv, int *out_fd) {
  int pipe_out[2] = {-1, -1};
  if (out_fd != nullptr && pipe2(pipe_out, O_CLOEXEC) != 0) return -1;
  std::vector<char *> args;
  for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(pipe_out[1] >= 0 ? pipe_out[1] : null_fd, 1);
    dup2(null_fd, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (pipe_out[1] >= 0) close(pipe_out[1]);
  if (pid < 0) {
    if (pipe_out[0] >= 0) close(pipe_out[0]);
    return -1;
  }
  if (out_fd != nullptr) *out_fd = pipe_out[0];
  return pid;
}

void Stop(pid_t *pid) {
  if (*pid <= 0) return;
  kill(*pid, SIGTERM);
  int status = 0;
  waitpid(*pid, &status, 0);
  *pid = -1;
}

// Polls until done() holds, a minute at most.
template <typename Done> bool WaitUntil(Done done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

} // namespace

XvfbDisplay::XvfbDisplay() : home_(std::make_unique<TempHome>()) {}

XvfbDisplay::~XvfbDisplay() {
  Stop(&manager_);
  Stop(&server_);
  bus_.reset();
}

const std::string &XvfbDisplay::home() const { return home_->path(); }

bool XvfbDisplay::Start(int width, int height) {
  int out_fd = -1;
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  server_ = SpawnDaemon({"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp",
                         "-noreset", "+extension", "RANDR"},
                        &out_fd);
  if (server_ < 0) return false;
  std::string number = ReadFirstLine(out_fd);
  close(out_fd);
  if (number.empty()) {
    Stop(&server_);
    return false;
  }
  name_ = ":" + number;
  setenv("DISPLAY", name_.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  // No accessibility bus, portal or virtual file system for the toolkit to
  // look for.
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_USE_PORTAL", "0", 1);
  setenv("GIO_USE_VFS", "local", 1);
  // Settings in memory: the settings service would end the program with
  // SIGTERM when the private bus goes at exit.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  const char *bus = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || bus[0] == '\0') {
    bus_ = std::make_unique<SessionBus>();
    if (!bus_->Start()) return false;
  }
  return X_Run({"xdpyinfo"}) || X_Run({"xwininfo", "-root"});
}

bool XvfbDisplay::StartWindowManager() {
  // Its output goes nowhere: a closed pipe would end it at its first line.
  manager_ = SpawnDaemon({"openbox", "--sm-disable"}, nullptr);
  if (manager_ < 0) return false;
  return WaitUntil([] {
    std::string out;
    return X_Run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, &out) &&
           out.find("window id") != std::string::npos;
  });
}

XvfbDisplay *XvfbDisplay_Shared(bool window_manager) {
  static std::unique_ptr<XvfbDisplay> shared;
  static bool tried = false;
  if (!tried) {
    tried = true;
    auto display = std::make_unique<XvfbDisplay>();
    if (display->Start() && (!window_manager || display->StartWindowManager()))
      shared = std::move(display);
  }
  return shared.get();
}

bool X_Run(const std::vector<std::string> &argv, std::string *output) {
  return Tool_Run(argv, output);
}

std::string X_WaitForWindow(const std::string &title_regex) {
  std::string found;
  WaitUntil([&] {
    std::string out;
    if (!X_Run({"xdotool", "search", "--onlyvisible", "--name", title_regex}, &out)) return false;
    found = out.substr(0, out.find('\n'));
    return !found.empty();
  });
  return found;
}

bool X_CloseWindow(const std::string &xid) {
  Display *display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  Window window = static_cast<Window>(std::stoul(xid));
  Window root = DefaultRootWindow(display);
  Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, left = 0;
  unsigned char *data = nullptr;
  bool managed = check != None &&
                 XGetWindowProperty(display, root, check, 0, 1, False, AnyPropertyType, &type,
                                    &format, &items, &left, &data) == Success &&
                 items == 1;
  if (data != nullptr) XFree(data);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.format = 32;
  Status sent;
  if (managed) {
    event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2; // asked for by the user (a pager)
    sent = XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask,
                      &event);
  } else {
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    sent = XSendEvent(display, window, False, NoEventMask, &event);
  }
  XSync(display, False);
  XCloseDisplay(display);
  return sent != 0;
}

namespace {

bool ParseGeometry(const std::string &out, int *x, int *y, int *width, int *height) {
  auto field = [&](const char *label, int *value) {
    std::smatch match;
    std::regex pattern(std::string(label) + ":\\s+(-?\\d+)");
    if (!std::regex_search(out, match, pattern)) return false;
    *value = std::stoi(match[1]);
    return true;
  };
  return field("Absolute upper-left X", x) && field("Absolute upper-left Y", y) &&
         field("Width", width) && field("Height", height);
}

} // namespace

bool X_Geometry(const std::string &xid, int *x, int *y, int *width, int *height) {
  std::string out;
  return X_Run({"xwininfo", "-id", xid}, &out) && ParseGeometry(out, x, y, width, height);
}

bool X_PlacedGeometry(const std::string &xid, int *x, int *y, int *width, int *height) {
  std::string out;
  return X_Run({"xwininfo", "-id", xid}, &out) &&
         out.find("Map State: IsViewable") != std::string::npos &&
         ParseGeometry(out, x, y, width, height);
}

SessionBus::SessionBus() {
  const char *old = getenv("DBUS_SESSION_BUS_ADDRESS");
  had_saved_ = old != nullptr;
  if (old != nullptr) saved_ = old;
}

SessionBus::~SessionBus() {
  Stop(&daemon_);
  if (had_saved_)
    setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

bool SessionBus::Start() {
  int out_fd = -1;
  daemon_ = SpawnDaemon({"dbus-daemon", "--session", "--nofork", "--print-address"}, &out_fd);
  if (daemon_ < 0) return false;
  address_ = ReadFirstLine(out_fd);
  close(out_fd);
  if (address_.empty()) {
    Stop(&daemon_);
    return false;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  return true;
}

// The toolkit's libraries (the web engine's script runtime among them) keep
// font, theme and type caches for the life of the process and never free
// them; those are not leaks of ours.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libharfbuzz.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         // Blocks of the toolkit's own threads: their stacks end in the
         // library (built without frame pointers), so no frame of ours shows.
         "leak:libglib-2.0.so\n";
}

// The sanitizer's tracking of thread-local blocks made at run time misreads
// those of the web engine, which the programs that use the display load
// after start, and crashes its leak check at exit; those blocks are the
// engine's own.
extern "C" const char *__asan_default_options() { return "intercept_tls_get_addr=0"; }

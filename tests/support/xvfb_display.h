// A private X server for the tests of windows and dialogs: Xvfb started with
// -displayfd, DISPLAY pointed at it, HOME and the XDG folders private, and
// optionally openbox as the window manager (for the cases that need EWMH:
// activation, decorations, centring under a manager). Without a session bus
// set, it starts a private one. Programs that use it leave the toolkit's
// font and theme caches, which live until exit, out of the leak check.
//
// GTK keeps its display connection until the process ends, so a test
// program uses one server for all its cases: XvfbDisplay_Shared.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

class TempHome;
class SessionBus;

class XvfbDisplay {
public:
  XvfbDisplay();
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay &) = delete;
  XvfbDisplay &operator=(const XvfbDisplay &) = delete;

  // Starts the server (screen width x height x 24) and sets DISPLAY; true
  // once it accepts clients.
  bool Start(int width = 1280, int height = 1024);
  // Starts openbox on the display; true once it manages the screen.
  bool StartWindowManager();
  // ":N".
  const std::string &name() const { return name_; }
  const std::string &home() const;

private:
  std::unique_ptr<TempHome> home_;
  // A private bus when none is set, so that the toolkit never launches one
  // of its own through the X server.
  std::unique_ptr<SessionBus> bus_;
  std::string name_;
  pid_t server_ = -1;
  pid_t manager_ = -1;
};

// One server for the whole program, started on first use (with openbox when
// window_manager is set on that first call); NULL when Xvfb cannot start.
XvfbDisplay *XvfbDisplay_Shared(bool window_manager);

// Runs an X tool (xdotool, xwininfo, xprop, import) on the display; true
// when it exited with 0. *output (may be NULL) receives its standard output.
bool X_Run(const std::vector<std::string> &argv, std::string *output = nullptr);
// Waits (polling) until a mapped window whose title matches the regular
// expression exists; its X id in decimal, or "" after about a minute.
std::string X_WaitForWindow(const std::string &title_regex);
// Closes an X window the way a user does: through the window manager's
// close request (_NET_CLOSE_WINDOW) when one runs, else with the
// WM_DELETE_WINDOW message a manager would send. xid in decimal.
bool X_CloseWindow(const std::string &xid);
// The geometry of an X window from xwininfo: absolute x, y, width, height.
bool X_Geometry(const std::string &xid, int *x, int *y, int *width, int *height);
// As X_Geometry, but false until the window is viewable: under a window
// manager a new window keeps the position it asked for until the manager has
// placed and mapped it, and a pointer aimed there misses it.
bool X_PlacedGeometry(const std::string &xid, int *x, int *y, int *width, int *height);

// A private D-Bus session bus (dbus-daemon --session); its address goes to
// DBUS_SESSION_BUS_ADDRESS while the object lives.
class SessionBus {
public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus &) = delete;
  SessionBus &operator=(const SessionBus &) = delete;

  bool Start();
  const std::string &address() const { return address_; }

private:
  std::string address_;
  std::string saved_;
  bool had_saved_ = false;
  pid_t daemon_ = -1;
};

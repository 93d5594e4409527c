// A python3-dbusmock service on the private session bus (or on the bus
// DBUS_SYSTEM_BUS_ADDRESS names, for system services), logging the calls it
// receives to a file; and gdbus calls to such services.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

class DbusMock {
public:
  DbusMock() = default;
  ~DbusMock();
  DbusMock(const DbusMock &) = delete;
  DbusMock &operator=(const DbusMock &) = delete;

  // Runs "python3 -m dbusmock" with the arguments (a name, path and
  // interface, or "--template" and a template); true once the bus name is
  // owned.
  bool Start(const std::vector<std::string> &arguments, const std::string &log,
             const std::string &name, bool system_bus = false);

private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// "gdbus call" of a method; true when it answered.
bool DbusMock_Call(const std::string &dest, const std::string &path, const std::string &method,
                   const std::vector<std::string> &arguments, bool system_bus = false);

// The status-notifier watcher a tray item registers with, as a dbusmock
// service on the session bus; calls are logged to log.
// refuse_first: the first RegisterStatusNotifierItem call fails, as from a
// host that is not ready.
bool DbusMock_StartTrayWatcher(DbusMock *watcher, const std::string &log,
                               bool refuse_first = false);
// The object path of the item registered with that watcher, or "".
std::string DbusMock_RegisteredItemPath(const std::string &log);
// A python3-dbus script that reads back the tray item of a process as a
// tray host would (arguments: pid, item path, "read" or "click"): lines
// "title", "icon", "folder", "status" and one "entry <type> <label>
// <toggle-state>" per top-level menu entry; "click" then sends "clicked" to
// the top-level entry at the index of a fourth argument (else the first).
const char *DbusMock_TrayItemScript();
// Runs a python3 script on a thread while pump() keeps the caller's main
// loop answering bus calls; true when the script exited with 0.
bool DbusMock_PythonWhile(const std::string &script, const std::vector<std::string> &arguments,
                          std::string *out, const std::function<void()> &pump);

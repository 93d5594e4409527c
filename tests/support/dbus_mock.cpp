#include "tests/support/dbus_mock.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/python_tool.h"
#include "tests/support/webserver_harness.h"

DbusMock::~DbusMock() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  std::string ignored;
  TestFinishTool(pid_, fd_, &ignored);
}

bool DbusMock::Start(const std::vector<std::string> &arguments, const std::string &log,
                     const std::string &name, bool system_bus) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-m", "dbusmock",
                                   system_bus ? "--system" : "--session", "-l", log};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  pid_ = TestSpawnTool(argv, &fd_);
  if (pid_ < 0) return false;
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit) {
    std::string out;
    Tool_Run({"gdbus", "call", system_bus ? "--system" : "--session", "--dest",
              "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
              "org.freedesktop.DBus.NameHasOwner", name},
             &out);
    if (out.find("true") != std::string::npos) return true;
    usleep(50000);
  }
  return false;
}

bool DbusMock_Call(const std::string &dest, const std::string &path, const std::string &method,
                   const std::vector<std::string> &arguments, bool system_bus) {
  std::vector<std::string> argv = {"gdbus", "call", system_bus ? "--system" : "--session",
                                   "--dest", dest, "--object-path", path, "--method", method};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return Tool_Run(argv);
}

bool DbusMock_StartTrayWatcher(DbusMock *watcher, const std::string &log, bool refuse_first) {
  const std::string dest = "org.kde.StatusNotifierWatcher";
  const std::string path = "/StatusNotifierWatcher";
  const std::string mock = "org.freedesktop.DBus.Mock.";
  const std::string code =
      refuse_first ? "self.calls = getattr(self, 'calls', 0) + 1\n"
                     "if self.calls == 1: raise dbus.exceptions.DBusException("
                     "'not ready', name='org.freedesktop.DBus.Error.Failed')"
                   : "";
  return watcher->Start({dest, path, dest}, log, dest) &&
         DbusMock_Call(dest, path, mock + "AddMethod",
                       {dest, "RegisterStatusNotifierItem", "s", "", code}) &&
         DbusMock_Call(dest, path, mock + "AddProperty",
                       {dest, "IsStatusNotifierHostRegistered", "<true>"}) &&
         DbusMock_Call(dest, path, mock + "AddProperty", {dest, "ProtocolVersion", "<0>"}) &&
         DbusMock_Call(dest, path, mock + "AddProperty",
                       {dest, "RegisteredStatusNotifierItems", "<@as []>"});
}

std::string DbusMock_RegisteredItemPath(const std::string &log) {
  const std::string calls = ReadBinaryFile(log);
  const size_t call = calls.find("RegisterStatusNotifierItem");
  if (call == std::string::npos) return std::string();
  const size_t at = calls.find('"', call);
  const size_t end = at != std::string::npos ? calls.find('"', at + 1) : std::string::npos;
  return end != std::string::npos ? calls.substr(at + 1, end - at - 1) : std::string();
}

const char *DbusMock_TrayItemScript() {
  return R"(
import sys, dbus
bus = dbus.SessionBus()
pid, path, action = int(sys.argv[1]), sys.argv[2], sys.argv[3]
dbo = bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus')
item = None
for name in dbo.ListNames(dbus_interface='org.freedesktop.DBus'):
    if not name.startswith(':'):
        continue
    try:
        if dbo.GetConnectionUnixProcessID(name, dbus_interface='org.freedesktop.DBus') != pid:
            continue
        candidate = bus.get_object(name, path)
        props = candidate.GetAll('org.kde.StatusNotifierItem',
                                 dbus_interface='org.freedesktop.DBus.Properties')
        item = (name, props)
        break
    except dbus.DBusException:
        pass
name, props = item
print('title', props['Title'])
print('icon', props['IconName'])
print('folder', props['IconThemePath'])
print('status', props['Status'])
menu = bus.get_object(name, props['Menu'])
revision, layout = menu.GetLayout(0, -1, [], dbus_interface='com.canonical.dbusmenu')
for child in layout[2]:
    print('entry', child[1].get('type', 'standard'), child[1].get('label', ''),
          child[1].get('toggle-state', ''))
if action == 'click':
    index = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    menu.Event(layout[2][index][0], 'clicked', dbus.Int32(0, variant_level=1), dbus.UInt32(0),
               dbus_interface='com.canonical.dbusmenu')
)";
}

bool DbusMock_PythonWhile(const std::string &script, const std::vector<std::string> &arguments,
                          std::string *out, const std::function<void()> &pump) {
  std::atomic<bool> done{false};
  bool ok = false;
  std::thread runner([&] {
    ok = Python_Run(script, arguments, "", out);
    done = true;
  });
  // A hang guard of a minute, not a measurement.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done.load() && std::chrono::steady_clock::now() < limit) {
    pump();
    usleep(50000);
  }
  runner.join();
  return ok;
}

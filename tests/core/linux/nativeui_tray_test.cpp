#include "core/linux/nativeui.h"

// The tray item and desktop notifications over a private session bus:
// python3-dbusmock stands in as the status-notifier watcher and as the
// notification daemon; python3-dbus reads the item back as a tray host
// would. Windows live on a private Xvfb.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "tests/support/dbus_mock.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/python_tool.h"
#include "tests/support/temp_home.h"
#include "tests/support/webserver_harness.h"
#include "tests/support/xvfb_display.h"

namespace {

// One bus and one display for the program: the toolkit and the bus
// connection are made once per process.
class TrayTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    bus_ = new SessionBus;
    if (!bus_->Start()) return;
    XvfbDisplay_Shared(false);
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  void SetUp() override {
    if (!Tool_Available("Xvfb") || !Tool_Available("dbus-daemon")) GTEST_SKIP() << "no tools";
    ASSERT_FALSE(bus_->address().empty());
    ASSERT_NE(XvfbDisplay_Shared(false), nullptr);
    ASSERT_TRUE(NativeUI_HasDisplay());
  }
  void TearDown() override {
    if (window_ != nullptr) NativeUI_DestroyWindow(&window_);
    NativeUI_Pump();
  }
  template <typename Done> bool PumpUntil(Done done) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
      NativeUI_Pump();
      if (done()) return true;
      usleep(50000);
    }
    return false;
  }
  // Runs a python3-dbus script while the toolkit keeps answering calls.
  bool PythonWhilePumping(const std::string &script, const std::vector<std::string> &arguments,
                          std::string *out) {
    return DbusMock_PythonWhile(script, arguments, out, [] { NativeUI_Pump(); });
  }

  // Waits until the watcher saw the item registered, then reads it back as a
  // tray host would.
  void ReadRegisteredItem(const std::string &log, std::string *item_path, std::string *out) {
    ASSERT_TRUE(PumpUntil([&] { return !(*item_path = DbusMock_RegisteredItemPath(log)).empty(); }))
        << ReadBinaryFile(log);
    ASSERT_TRUE(PythonWhilePumping(DbusMock_TrayItemScript(),
                                   {std::to_string(getpid()), *item_path, "read"}, out))
        << *out;
  }

  static SessionBus *bus_;
  NativeUIWindow window_ = nullptr;
  TempTree tree_;
};
SessionBus *TrayTest::bus_ = nullptr;

// A 4 x 4 picture with a red and a transparent quarter, as PNG bytes.
std::string IconPng(const std::string &path) {
  std::string out;
  Python_Run("import sys\nfrom PIL import Image\n"
             "img = Image.new('RGBA', (4, 4), (0, 0, 255, 255))\n"
             "for p in ((0, 0), (1, 0), (0, 1), (1, 1)): img.putpixel(p, (255, 0, 0, 255))\n"
             "img.putpixel((3, 3), (0, 0, 0, 0))\nimg.save(sys.argv[1])",
             {path}, "", &out);
  return ReadBinaryFile(path);
}



TEST_F(TrayTest, ItemCarriesTheIconTitleAndARestoringMenu) {
  std::string log = tree_.Path("watcher.log");
  DbusMock watcher;
  ASSERT_TRUE(DbusMock_StartTrayWatcher(&watcher, log));

  ASSERT_TRUE(NativeUI_CreateWindow(&window_, nullptr, "Tray owner", "KvtTest", 0, 200, 100,
                                    true));
  std::string png = IconPng(tree_.Path("icon.png"));
  NativeUIIcon icon = NativeUI_CreateIconFromMemory(png.data(), static_cast<int64_t>(png.size()));
  ASSERT_NE(icon, nullptr);
  ASSERT_TRUE(NativeUI_TrayAdd(window_, 1, icon, 0x8001));
  NativeUI_ReleaseIcon(&icon);
  std::string item_path;
  std::string out;
  ASSERT_NO_FATAL_FAILURE(ReadRegisteredItem(log, &item_path, &out));
  EXPECT_NE(out.find("title Tray owner\n"), std::string::npos) << out;
  EXPECT_NE(out.find("status Active\n"), std::string::npos) << out;
  // Without a page menu: one entry, the title.
  EXPECT_NE(out.find("entry standard Tray owner"), std::string::npos) << out;
  EXPECT_EQ(out.find("entry", out.find("entry") + 1), std::string::npos) << out;

  // The icon is a PNG with the picture's pixels, in a folder closed to others.
  auto field = [&](const std::string &key) {
    size_t start = out.find(key + " ") + key.size() + 1;
    return out.substr(start, out.find('\n', start) - start);
  };
  std::string folder = field("folder");
  std::string file = folder + "/" + field("icon") + ".png";
  EXPECT_EQ(PermissionsOf(folder), 0700u);
  std::string pixels;
  ASSERT_TRUE(Python_Run("import sys\nfrom PIL import Image\n"
                         "a = Image.open(sys.argv[1]).convert('RGBA')\n"
                         "b = Image.open(sys.argv[2]).convert('RGBA')\n"
                         "print(list(a.getdata()) == list(b.getdata()))",
                         {file, tree_.Path("icon.png")}, "", &pixels));
  EXPECT_EQ(pixels, "True\n");

  // The title entry restores a hidden window.
  NativeUI_HideWindow(window_);
  ASSERT_FALSE(NativeUI_IsWindowVisible(window_));
  ASSERT_TRUE(PythonWhilePumping(DbusMock_TrayItemScript(),
                                 {std::to_string(getpid()), item_path, "click"}, &out))
      << out;
  EXPECT_TRUE(PumpUntil([&] { return NativeUI_IsWindowVisible(window_); }));

  // A page menu replaces it.
  NativeUIMenu menu = nullptr;
  {
    Dictionary *description = Dictionary_Create();
    Dictionary *list = nullptr, *entry = nullptr;
    Dictionary_AddList(description, "menu", &list, nullptr);
    const char *labels[] = {"Open", "-", "Quit"};
    for (int i = 0; i < 3; ++i) {
      Dictionary_AddDictionary(list, nullptr, &entry, nullptr);
      Dictionary_AddInt64(entry, "id", i + 1, nullptr);
      Dictionary_AddString(entry, "text", labels[i], nullptr);
      if (i == 0) Dictionary_AddBoolean(entry, "checked", true, nullptr);
    }
    ASSERT_TRUE(NativeUI_CreatePopupMenu(list, &menu));
    Dictionary_Release(&description);
  }
  ASSERT_TRUE(NativeUI_TraySetMenu(window_, menu));
  ASSERT_TRUE(PythonWhilePumping(DbusMock_TrayItemScript(),
                                 {std::to_string(getpid()), item_path, "read"}, &out))
      << out;
  EXPECT_NE(out.find("entry standard Open 1"), std::string::npos) << out;
  EXPECT_NE(out.find("entry separator"), std::string::npos) << out;
  EXPECT_NE(out.find("entry standard Quit 0"), std::string::npos) << out;

  ASSERT_TRUE(NativeUI_TrayRemove(window_, 1));
  EXPECT_FALSE(NativeUI_TrayRemove(window_, 1));
  EXPECT_FALSE(PathExists(file));
  NativeUI_DestroyMenu(&menu);
}

// An item the tray host did not take is offered again, as a new indicator
// showing the same title.
TEST_F(TrayTest, AnItemTheHostRefusedIsOfferedAgain) {
  std::string log = tree_.Path("watcher.log");
  DbusMock watcher;
  ASSERT_TRUE(DbusMock_StartTrayWatcher(&watcher, log, true));
  ASSERT_TRUE(NativeUI_CreateWindow(&window_, nullptr, "Refused once", "KvtTest", 0, 200, 100,
                                    true));
  ASSERT_TRUE(NativeUI_TrayAdd(window_, 3, nullptr, 0x8001));
  auto registrations = [&] {
    std::vector<std::string> paths;
    const std::string calls = ReadBinaryFile(log);
    // Calls read 'RegisterStatusNotifierItem "path"'; a refusal is a line of its own.
    const std::string call = "RegisterStatusNotifierItem \"";
    for (size_t at = calls.find(call); at != std::string::npos; at = calls.find(call, at + 1)) {
      size_t open = at + call.size() - 1;
      size_t close = calls.find('"', open + 1);
      if (close != std::string::npos) paths.push_back(calls.substr(open + 1, close - open - 1));
    }
    return paths;
  };
  ASSERT_TRUE(PumpUntil([&] { return registrations().size() >= 2; })) << ReadBinaryFile(log);
  std::vector<std::string> paths = registrations();
  EXPECT_NE(paths[0], paths[1]);
  std::string out;
  ASSERT_TRUE(PythonWhilePumping(DbusMock_TrayItemScript(),
                                 {std::to_string(getpid()), paths[1], "read"}, &out))
      << out;
  EXPECT_NE(out.find("title Refused once\n"), std::string::npos) << out;
  EXPECT_NE(out.find("status Active\n"), std::string::npos) << out;
  // Taken the second time: no third offer.
  for (int i = 0; i < 60; ++i) {
    NativeUI_Pump();
    usleep(50000);
  }
  EXPECT_EQ(registrations().size(), 2u) << ReadBinaryFile(log);
  ASSERT_TRUE(NativeUI_TrayRemove(window_, 3));
}

// The indicator library asks for the bus through GLib's task threads after
// it started its watch of the host's name. With those threads held by
// sleepers that end one by one, the name's answer comes first and the
// library never offers the item; the tray offers it again, and the stuck
// indicator's objects leave the bus, so the next item of that id is offered
// too.
TEST_F(TrayTest, AnItemTheLibraryLostIsOfferedAgainAndLeavesTheBus) {
  std::string log = tree_.Path("watcher.log");
  DbusMock watcher;
  ASSERT_TRUE(DbusMock_StartTrayWatcher(&watcher, log));
  ASSERT_TRUE(NativeUI_CreateWindow(&window_, nullptr, "Lost once", "KvtTest", 0, 200, 100, true));
  for (int i = 0; i < 16; ++i) {
    GTask *task = g_task_new(nullptr, nullptr, nullptr, nullptr);
    g_task_set_task_data(task, GINT_TO_POINTER(300 + 250 * i), nullptr);
    g_task_run_in_thread(task, [](GTask *, gpointer, gpointer data, GCancellable *) {
      g_usleep(static_cast<gulong>(GPOINTER_TO_INT(data)) * 1000);
    });
    g_object_unref(task);
  }
  ASSERT_TRUE(NativeUI_TrayAdd(window_, 4, nullptr, 0x8001));
  std::string item_path;
  std::string out;
  ASSERT_NO_FATAL_FAILURE(ReadRegisteredItem(log, &item_path, &out));
  EXPECT_NE(out.find("title Lost once\n"), std::string::npos) << out;
  ASSERT_TRUE(NativeUI_TrayRemove(window_, 4));
  // Every path the item had is gone from the bus.
  std::string names;
  ASSERT_TRUE(PythonWhilePumping("import sys, dbus\n"
                                 "bus = dbus.SessionBus()\n"
                                 "me = [n for n in bus.list_names() if n.startswith(':') and "
                                 "bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus')"
                                 ".GetConnectionUnixProcessID(n, dbus_interface='org.freedesktop.DBus')"
                                 " == int(sys.argv[1])]\n"
                                 "for n in me:\n"
                                 "    x = dbus.Interface(bus.get_object(n, '/org/ayatana/NotificationItem'),"
                                 " 'org.freedesktop.DBus.Introspectable').Introspect()\n"
                                 "    print(x)\n",
                                 {std::to_string(getpid())}, &names))
      << names;
  EXPECT_EQ(names.find("kvthost_" + std::to_string(getpid()) + "_4"), std::string::npos) << names;
}

TEST_F(TrayTest, NotificationsCarryCaptionMessageAndUrgency) {
  std::string log = tree_.Path("notify.log");
  DbusMock daemon;
  ASSERT_TRUE(daemon.Start({"--template", "notification_daemon"}, log,
                           "org.freedesktop.Notifications"));
  ASSERT_TRUE(NativeUI_CreateWindow(&window_, nullptr, "Notifier", "KvtTest", 0, 200, 100, true));
  EXPECT_TRUE(NativeUI_TrayNotify(window_, 1, nullptr, 2, "Update &amp; restart",
                                  "Line one\r\nline two"));
  EXPECT_TRUE(NativeUI_TrayNotify(window_, 1, nullptr, 0, "Plain", "Info"));
  // Without a text there is no balloon.
  EXPECT_TRUE(NativeUI_TrayNotify(window_, 1, nullptr, 2, "Only a title", nullptr));
  std::string calls;
  ASSERT_TRUE(PumpUntil([&] {
    calls = ReadBinaryFile(log);
    return calls.find("Plain") != std::string::npos;
  })) << calls;
  // Entities decoded and line breaks dropped; type 2 is critical, others
  // normal.
  EXPECT_NE(calls.find("Notify \"kvthost\" 0 \"\" \"Update & restart\" \"Line oneline two\" [] "
                       "{\"urgency\": 2"),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("\"Plain\" \"Info\" [] {\"urgency\": 1"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("Only a title"), std::string::npos) << calls;
}

} // namespace

// The skinned window's notification-area item, balloons, sprite icons,
// taskbar progress and page menu over a private session bus, with
// python3-dbusmock as the status-notifier watcher and the notification
// daemon, and the recording engine on the private X server.
#include "skin/skinwindow.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/linux/image.h"
#include "core/linux/nativeui.h"
#include "tests/support/dbus_mock.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/image_claims.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_tool.h"
#include "tests/support/skinwindow_fixture.h"
#include "tests/support/webserver_harness.h"
#include "tests/support/xvfb_display.h"

namespace {

// A 64 x 32 sheet where every pixel differs from its neighbours, some
// half transparent, so a rectangle cut one pixel off shows.
const char kMakeSheet[] = "import sys\nfrom PIL import Image\n"
                          "img = Image.new('RGBA', (64, 32))\n"
                          "for y in range(32):\n"
                          "    for x in range(64):\n"
                          "        img.putpixel((x, y), (x * 4, y * 8, (x * 7 + y * 3) % 256,"
                          " 255 if (x + y) % 5 else 128))\n"
                          "img.save(sys.argv[1])";

// Tests here share one session bus, while the temporary tree and the sheet belong to each test. A
// test that needs a watcher or daemon starts its own mock first, makes a window with WithSheet,
// then reads or clicks the tray item through ReadItem. Waiting is done by pumping, because the
// item is served from this same process.
class SkinWindowTrayTest : public SkinWindowFixture {
protected:
  SkinWindowTrayTest() : SkinWindowFixture({"ContextMenuSelect"}) {}
  static void SetUpTestSuite() {
    bus_ = new SessionBus;
    bus_->Start();
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  // The skip and the assertions return from SetUp only. StartWindows can fail fatally inside its
  // own body, which does not stop its caller, hence the HasFatalFailure check before the sheet is
  // made.
  void SetUp() override {
    if (!Tool_Available("Xvfb") || !Tool_Available("dbus-daemon")) GTEST_SKIP() << "no tools";
    ASSERT_FALSE(bus_->address().empty());
    StartWindows(false, "Skin Tray Test");
    if (HasFatalFailure()) return;
    std::string out;
    ASSERT_TRUE(Python_Run(kMakeSheet, {tree_.Path("sheet.png")}, "", &out)) << out;
    // The sheet is kept twice: the file is what Python compares icons with, and the bytes are
    // loaded into windows or cut short to make broken images.
    sheet_ = ReadBinaryFile(tree_.Path("sheet.png"));
  }

  // A navigated window holding the sprite sheet.
  SkinWindow *WithSheet(const char *config = R"({"title": "Tray skin"})") {
    // The single step must bring the window to the navigated state. The checks are EXPECT and not
    // ASSERT because gtest's fatal assertions need a function that returns void.
    SkinWindow *window = Make(config);
    SkinWindow_Step(window);
    EXPECT_EQ(window->state, SKINWINDOW_STATE_NAVIGATED);
    EXPECT_TRUE(Image_LoadFromMemory(window->sprite_sheet, sheet_.data(),
                                     static_cast<int64_t>(sheet_.size())));
    return window;
  }
  // Runs the Python tray client as a separate process and keeps pumping the runtime and the native
  // UI until it ends. The client's calls are answered by this process, so a plain blocking wait
  // would leave it without replies. The index picks the entry to click; reads leave it at 0.
  bool ReadItem(const std::string &item_path, const std::string &action, std::string *out,
                int index = 0) {
    return DbusMock_PythonWhile(DbusMock_TrayItemScript(),
                                {std::to_string(getpid()), item_path, action,
                                 std::to_string(index)},
                                out, [this] {
                                  runtime_.Pass();
                                  NativeUI_Pump();
                                });
  }
  // Returns the rest of the line after the first "key ". For "title Tray skin\n" the key is found
  // at 0, the value starts at 6 and ends at the newline, giving "Tray skin". A missing key gives
  // an empty string, and a last line without a newline is taken to its end.
  static std::string Field(const std::string &out, const std::string &key) {
    const size_t start = out.find(key + " ");
    if (start == std::string::npos) return std::string();
    const size_t from = start + key.size() + 1;
    return out.substr(from, out.find('\n', from) - from);
  }

  static SessionBus *bus_;
  TempTree tree_;
  std::string sheet_;
};
SessionBus *SkinWindowTrayTest::bus_ = nullptr;

TEST_F(SkinWindowTrayTest, ItemShowsTheSpriteAndThePageMenuAndReportsChoices) {
  const std::string log = tree_.Path("watcher.log");
  DbusMock watcher;
  // The watcher has to be on the bus before the item is switched on, since its log is where the
  // item's path and the number of registrations are read from.
  ASSERT_TRUE(DbusMock_StartTrayWatcher(&watcher, log));
  SkinWindow *window = WithSheet();
  ASSERT_TRUE(SkinWindow_SetNotificationAreaIcon(window, 8, 4, 16, 12));
  ASSERT_TRUE(SkinWindow_SetContextMenu(window, R"([
      {"id": 5, "text": "Open"}, {"id": 6, "text": "-"},
      {"id": 7, "text": "Sound", "checked": false},
      {"id": 65544, "text": "More", "subMenu": [{"id": 9, "text": "Deep"}]},
      {"id": 65546, "text": "High"}])"));
  // Sound was declared unchecked, so the "Sound 1" read back later proves that this call reached
  // the exported menu. An id that is not in the menu answers false.
  ASSERT_TRUE(SkinWindow_CheckMenuItem(window, 7, true));
  EXPECT_FALSE(SkinWindow_CheckMenuItem(window, 404, true));
  ASSERT_TRUE(SkinWindow_SetUseNotificationArea(window, true));
  // On twice adds the item once.
  ASSERT_TRUE(SkinWindow_SetUseNotificationArea(window, true));
  std::string item_path;
  ASSERT_TRUE(PumpUntil([&] { return !(item_path = DbusMock_RegisteredItemPath(log)).empty(); }))
      << ReadBinaryFile(log);

  std::string out;
  ASSERT_TRUE(ReadItem(item_path, "read", &out)) << out;
  EXPECT_EQ(Field(out, "title"), "Tray skin") << out;
  EXPECT_NE(out.find("entry standard Open 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("entry separator"), std::string::npos) << out;
  EXPECT_NE(out.find("entry standard Sound 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("entry standard More"), std::string::npos) << out;

  // The item's icon is the sheet's rectangle, alpha included.
  const std::string icon = Field(out, "folder") + "/" + Field(out, "icon") + ".png";
  std::string same;
  // Pillow's crop takes left, top, right and bottom, so the 16 x 12 rectangle at 8, 4 becomes (8,
  // 4, 24, 16).
  ASSERT_TRUE(Python_Run("import sys\nfrom PIL import Image\n"
                         "a = Image.open(sys.argv[1]).convert('RGBA')\n"
                         "b = Image.open(sys.argv[2]).convert('RGBA').crop((8, 4, 24, 16))\n"
                         "print(a.size, list(a.getdata()) == list(b.getdata()))",
                         {icon, tree_.Path("sheet.png")}, "", &same));
  EXPECT_EQ(same, "(16, 12) True\n");

  // Choosing an entry fires its id; an id above 16 bits gives its low word.
  ASSERT_TRUE(ReadItem(item_path, "click", &out, 0)) << out;
  ASSERT_TRUE(PumpUntil([&] { return CountNotes("ContextMenuSelect") == 1; }));
  EXPECT_EQ(LastNote("ContextMenuSelect")->info, "{id:5}");
  // Separators and submenu parents count as positions, but entries inside a submenu do not: Open
  // is 0, the separator 1, Sound 2, More 3 and High 4. High's id 65546 is 65536 + 10, so the page
  // is told 10.
  ASSERT_TRUE(ReadItem(item_path, "click", &out, 4)) << out;
  ASSERT_TRUE(PumpUntil([&] { return CountNotes("ContextMenuSelect") == 2; }));
  EXPECT_EQ(LastNote("ContextMenuSelect")->info, "{id:10}");
  // A window that is closing shows no choice.
  window->state = SKINWINDOW_STATE_CLOSING;
  ASSERT_TRUE(ReadItem(item_path, "click", &out, 0)) << out;
  // There is no event to wait for when nothing should happen, so ten rounds of pumping give a
  // wrongly sent choice time to arrive before the count is compared.
  for (int i = 0; i < 10; ++i) {
    runtime_.Pass();
    NativeUI_Pump();
  }
  EXPECT_EQ(CountNotes("ContextMenuSelect"), 2);
  window->state = SKINWINDOW_STATE_NAVIGATED;

  const std::string calls = ReadBinaryFile(log);
  // The second search starts one character past the first match, so finding nothing means the item
  // registered a single time. That it registered at all was settled when its path was read.
  EXPECT_EQ(calls.find("RegisterStatusNotifierItem", calls.find("RegisterStatusNotifierItem") + 1),
            std::string::npos)
      << calls;

  // Off removes the item's icon file; off again changes nothing.
  ASSERT_TRUE(SkinWindow_SetUseNotificationArea(window, false));
  // There is no pumping in between, so the file must be gone by the time the call returns.
  EXPECT_FALSE(PathExists(icon));
  EXPECT_TRUE(SkinWindow_SetUseNotificationArea(window, false));
}

// Minimised with the item on, the window hides into it; the item's own
// menu (the title, when the page gave none) brings it back.
TEST_F(SkinWindowTrayTest, MinimisingHidesIntoTheItemAndItsTitleEntryRestores) {
  const std::string log = tree_.Path("watcher.log");
  DbusMock watcher;
  ASSERT_TRUE(DbusMock_StartTrayWatcher(&watcher, log));
  // Both options come from the page's configuration here, so the item appears without a call to
  // SkinWindow_SetUseNotificationArea.
  SkinWindow *window = WithSheet(R"({"title": "Hideaway", "useNotificationArea": true,
      "minimizeToNotificationArea": true})");
  EXPECT_TRUE(SkinWindow_GetUseNotificationArea(window));
  EXPECT_TRUE(SkinWindow_GetMinimizeToNotificationArea(window));
  NativeUIWindow handle = SkinWindow_GetHandle(window);
  SkinWindow_ShowWindow(window);
  // The window must be seen on screen first; otherwise its being invisible later would not show
  // that minimising hid it.
  ASSERT_TRUE(PumpUntil([&] { return NativeUI_IsWindowVisible(handle); }));
  std::string item_path;
  ASSERT_TRUE(PumpUntil([&] { return !(item_path = DbusMock_RegisteredItemPath(log)).empty(); }));

  // The toolkit reports the window minimised.
  SkinWindow_OnWindowState(window, false, true);
  EXPECT_TRUE(window->hidden_in_notification_area);
  EXPECT_EQ(SkinWindow_WindowProc(handle, SKINWINDOW_WM_QUERY_HIDDEN, 0, 0), 1);
  ASSERT_TRUE(PumpUntil([&] { return !NativeUI_IsWindowVisible(handle); }));

  std::string out;
  ASSERT_TRUE(ReadItem(item_path, "read", &out)) << out;
  EXPECT_NE(out.find("entry standard Hideaway"), std::string::npos) << out;
  // The page set no menu, so position 0 is the entry made from the window's title.
  ASSERT_TRUE(ReadItem(item_path, "click", &out, 0)) << out;
  ASSERT_TRUE(PumpUntil([&] { return NativeUI_IsWindowVisible(handle); }));
  EXPECT_FALSE(window->hidden_in_notification_area);
  EXPECT_EQ(SkinWindow_WindowProc(handle, SKINWINDOW_WM_QUERY_HIDDEN, 0, 0), 0);
  // The title entry is the item's own: no page choice is reported.
  EXPECT_EQ(CountNotes("ContextMenuSelect"), 0);
}

TEST_F(SkinWindowTrayTest, BalloonsCarryCaptionMessageAndUrgencyOnlyWithTheItem) {
  const std::string log = tree_.Path("notify.log");
  DbusMock daemon;
  ASSERT_TRUE(daemon.Start({"--template", "notification_daemon"}, log,
                           "org.freedesktop.Notifications"));
  SkinWindow *window = WithSheet();
  {
    LogCapture capture(tree_.Path("log.txt"));
    // With the item off the call still answers true; the log line is the only sign that nothing
    // was sent.
    EXPECT_TRUE(SkinWindow_ShowNotification(window, 2, "Hidden", "Not shown"));
    EXPECT_EQ(capture.Count("Notification not sent due to notification area being disabled"), 1);
  }
  ASSERT_TRUE(SkinWindow_SetUseNotificationArea(window, true));
  EXPECT_TRUE(SkinWindow_ShowNotification(window, 2, "Failed", "Disk full"));
  EXPECT_TRUE(SkinWindow_ShowNotification(window, 1, "Careful", "Low space"));
  // Kind 2 is sent with urgency 2, while kinds 1 and 0 both go out with urgency 1.
  EXPECT_TRUE(SkinWindow_ShowNotification(window, 0, "Done", "Installed"));
  std::string calls;
  // "Installed" is the last text sent, so once it is in the log the earlier balloons can be
  // checked, including the absence of "Not shown".
  ASSERT_TRUE(PumpUntil([&] {
    calls = ReadBinaryFile(log);
    return calls.find("Installed") != std::string::npos;
  })) << calls;
  EXPECT_EQ(calls.find("Not shown"), std::string::npos) << calls;
  EXPECT_NE(calls.find("\"Failed\" \"Disk full\" [] {\"urgency\": 2"), std::string::npos) << calls;
  EXPECT_NE(calls.find("\"Careful\" \"Low space\" [] {\"urgency\": 1"), std::string::npos) << calls;
  EXPECT_NE(calls.find("\"Done\" \"Installed\" [] {\"urgency\": 1"), std::string::npos) << calls;

  // Megabyte texts with entities and control bytes keep 63 and 255
  // characters of the decoded text.
  const std::string caption = "&lt;b&gt;" + std::string(1 << 20, 'c') + "\x01\x02&amp;";
  const std::string message = std::string(1 << 20, 'm') + "\x07";
  EXPECT_TRUE(SkinWindow_ShowNotification(window, 2, caption.c_str(), message.c_str()));
  ASSERT_TRUE(PumpUntil([&] {
    calls = ReadBinaryFile(log);
    return calls.find("<b>c") != std::string::npos;
  })) << calls.substr(0, 2000);
  EXPECT_NE(calls.find("\"<b>" + std::string(60, 'c') + "\" \"" + std::string(255, 'm') + "\" []"),
            std::string::npos)
      << calls.substr(calls.find("<b>"), 400);
}

TEST_F(SkinWindowTrayTest, TaskbarProgressIsALauncherSignalAndTheOverlayOnlyChecksItsRectangle) {
  if (!Tool_Available("dbus-monitor")) GTEST_SKIP() << "no dbus-monitor";
  SkinWindow *window = WithSheet();
  int fd = -1;
  // The monitor must be connected before any progress is set, because a D-Bus signal is not kept
  // for listeners that join later.
  pid_t monitor = TestSpawnTool(
      {"dbus-monitor", "--session", "type='signal',interface='com.canonical.Unity.LauncherEntry'"},
      &fd);
  ASSERT_GT(monitor, 0);
  // What the monitor printed so far, read without waiting.
  std::string seen;
  // A poll timeout of 0 keeps this from blocking, so PumpUntil can go on pumping between calls. A
  // read of 0 or less means end of output or an error and ends the loop.
  auto drain = [&] {
    pollfd ready{fd, POLLIN, 0};
    char buffer[4096];
    while (poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0) {
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      seen.append(buffer, static_cast<size_t>(got));
    }
  };
  // It is listening once it reports its own name.
  ASSERT_TRUE(PumpUntil([&] {
    drain();
    return seen.find("NameAcquired") != std::string::npos;
  })) << seen;
  // The percentage is sent as a fraction, so 42 appears as "double 0.42". The values just outside
  // the accepted range, 101 and -3, are refused.
  EXPECT_TRUE(SkinWindow_SetTaskbarProgress(window, 42));
  EXPECT_TRUE(SkinWindow_SetTaskbarProgress(window, -2));
  EXPECT_FALSE(SkinWindow_SetTaskbarProgress(window, 101));
  EXPECT_FALSE(SkinWindow_SetTaskbarProgress(window, -3));
  // The overlay answers like every icon setter, though this desktop has
  // none to show; a bad rectangle is still refused.
  EXPECT_TRUE(SkinWindow_SetTaskbarOverlay(window, 0, 0, 16, 16));
  // The sheet is 64 wide and 60 + 16 is 76, so the right edge falls outside.
  EXPECT_FALSE(SkinWindow_SetTaskbarOverlay(window, 60, 0, 16, 16));
  // The signals were flushed before the calls answered; the monitor may
  // still be writing them out.
  ASSERT_TRUE(PumpUntil([&] {
    drain();
    return seen.find("boolean false") != std::string::npos;
  })) << seen;
  // dbus-monitor runs until it is stopped, so it gets the signal before its output is finished
  // off.
  kill(monitor, SIGTERM);
  TestFinishTool(monitor, fd, &seen);
  EXPECT_NE(seen.find("application://kvthost.desktop"), std::string::npos) << seen;
  EXPECT_NE(seen.find("double 0.42"), std::string::npos) << seen;
  EXPECT_NE(seen.find("boolean false"), std::string::npos) << seen;
}

// ---- Icons and bad input ----------------------------------------------------------------

TEST_F(SkinWindowTrayTest, IconSettersRefuseBadRectanglesAndKeepTheOldIcon) {
  SkinWindow *window = WithSheet();
  ASSERT_TRUE(SkinWindow_SetIcon(window, 0, 0, 32, 32));
  ASSERT_TRUE(SkinWindow_SetSmallIcon(window, 32, 16, 16, 16));
  NativeUIIcon big = window->icon_big, small = window->icon_small;
  ASSERT_NE(big, nullptr);
  // The edges are tried one pixel over: 49 + 16 is 65 on a width of 64, and 17 + 16 is 33 on a
  // height of 32. In the last two, x + width and y + height exceed a 32-bit int; a wrapped,
  // negative sum would pass a simple edge comparison.
  const struct {
    int32_t x, y, width, height;
  } refused[] = {{-1, 0, 16, 16}, {0, -1, 16, 16}, {0, 0, -16, 16}, {49, 0, 16, 16},
                 {0, 17, 16, 16}, {0, 0, 65, 1},   {2147483647, 0, 1, 1},
                 {0, 2147483600, 1, 100}};
  for (const auto &r : refused) {
    EXPECT_FALSE(SkinWindow_SetIcon(window, r.x, r.y, r.width, r.height)) << r.x << "," << r.y;
    EXPECT_FALSE(SkinWindow_SetSmallIcon(window, r.x, r.y, r.width, r.height));
    EXPECT_FALSE(SkinWindow_SetNotificationAreaIcon(window, r.x, r.y, r.width, r.height));
    EXPECT_EQ(SkinWindow_AddSpriteIcon(window, r.x, r.y, r.width, r.height), nullptr);
  }
  // Comparing handles shows that the refused calls left the very same icons in place, not equal
  // copies.
  EXPECT_EQ(window->icon_big, big);
  EXPECT_EQ(window->icon_small, small);
  EXPECT_EQ(SkinWindow_GetIcon(window, false), big);
  EXPECT_EQ(SkinWindow_GetIcon(window, true), small);
  // The whole sheet is a rectangle too.
  NativeUIIcon whole = SkinWindow_AddSpriteIcon(window, 0, 0, 64, 32);
  EXPECT_NE(whole, nullptr);
  // An icon from SkinWindow_AddSpriteIcon is released by its caller, unlike the two the window
  // holds in its own fields.
  NativeUI_ReleaseIcon(&whole);
  // A width of 0 means no icon.
  EXPECT_TRUE(SkinWindow_SetIcon(window, 0, 0, 0, 16));
  EXPECT_EQ(window->icon_big, nullptr);
  // A height of 0 clears the icon just as a width of 0 does, and the call still counts as a
  // success.
  EXPECT_TRUE(SkinWindow_SetSmallIcon(window, 5, 5, 16, 0));
  EXPECT_EQ(window->icon_small, nullptr);
}

TEST_F(SkinWindowTrayTest, SheetsThatAreTruncatedOrClaimHugeSizesGiveNoIcons) {
  // The claimed 100000 x 100000 pixels would need about 40 GB at four bytes each. The others are
  // half of the real sheet, its first 40 bytes, which end soon after the PNG header, and bytes
  // that are no image.
  const std::string sheets[] = {ImageClaim_Png(100000, 100000), ImageClaim_Bmp(100000, 100000),
                                sheet_.substr(0, sheet_.size() / 2), sheet_.substr(0, 40),
                                std::string(1000, '\xff')};
  for (const std::string &bytes : sheets) {
    // A new window for each sheet makes sure that no earlier image or icon can affect the result.
    SkinWindow *window = Make(R"({"title": "Bad sheet"})");
    EXPECT_FALSE(Image_LoadFromMemory(window->sprite_sheet, bytes.data(),
                                      static_cast<int64_t>(bytes.size())));
    EXPECT_EQ(SkinWindow_AddSpriteIcon(window, 0, 0, 16, 16), nullptr);
    EXPECT_FALSE(SkinWindow_SetIcon(window, 0, 0, 16, 16));
    // No sheet, or the image's size of 0, refuses every rectangle.
    EXPECT_FALSE(SkinWindow_SetNotificationAreaIcon(window, 0, 0, 1, 1));
  }
}

TEST_F(SkinWindowTrayTest, MenusThatAreDeepHugeOrOfTheWrongKindAreRefusedWithoutHarm) {
  SkinWindow *window = WithSheet();
  // Each turn wraps the previous text in one more submenu, so the leaf ends up below 40 parents,
  // which is refused as a whole.
  std::string deep = R"({"id": 1, "text": "leaf"})";
  for (int level = 0; level < 40; ++level)
    deep = R"({"id": 2, "text": "level", "subMenu": [)" + deep + "]}";
  std::string huge = "[";
  for (int i = 0; i < 20000; ++i) huge += std::string(i ? "," : "") + R"({"id":)" +
                                         std::to_string(i) + R"(,"text":"entry &amp; \u0001"})";
  huge += "]";
  // A wrong kind of id or text refuses the menu, but a subMenu that is not a list does not. One
  // window takes the cases in turn, so each starts from what the previous one left.
  const struct {
    std::string json;
    bool built;
  } cases[] = {
      {"[" + deep + "]", false},
      {huge, true},
      {R"([{"id": "x", "text": "id of the wrong kind"}])", false},
      {R"([{"id": 1, "text": 7}])", false},
      {R"([{"id": 1, "text": "ok", "subMenu": "not a list"}])", true},
      {R"("just text")", false},
      {"42", false},
      {"[1, 2, 3]", false},
      {"[{", false},
      {"", false},
      {R"([{"id": 1, "text": "fine"}])", true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(SkinWindow_SetContextMenu(window, c.json.c_str()), c.built) << c.json.substr(0, 80);
    // The answer depends on whether the case left an entry with id 1, so it is ignored; the call
    // only has to cope with whatever menu is there.
    SkinWindow_CheckMenuItem(window, 1, true);
  }
  // Unparseable text leaves no menu at all.
  EXPECT_FALSE(SkinWindow_SetContextMenu(window, "{not json"));
  EXPECT_EQ(window->context_menu, nullptr);
  EXPECT_FALSE(SkinWindow_CheckMenuItem(window, 1, true));
}

} // namespace

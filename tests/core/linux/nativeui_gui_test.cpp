#include "core/linux/nativeui.h"

// The native user interface on a private X server (Xvfb, with openbox as
// the window manager): windows and their styles as X sees them, titles,
// cursors, the display, menus, and the dialogs driven by xdotool.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/dictionary.h"
#include "core/linux/progressdialog.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_tool.h"
#include "tests/support/temp_home.h"
#include "tests/support/xvfb_display.h"

namespace {

class NativeUIGuiTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!Tool_Available("Xvfb")) GTEST_SKIP() << "no Xvfb";
    ASSERT_NE(XvfbDisplay_Shared(true), nullptr);
    ASSERT_TRUE(NativeUI_HasDisplay());
  }
  void TearDown() override {
    for (NativeUIWindow &window : windows_) NativeUI_DestroyWindow(&window);
    NativeUI_Pump();
  }

  NativeUIWindow Create(uint32_t style, int32_t width, int32_t height,
                        const char *title = "kvt test window") {
    NativeUIWindow window = nullptr;
    EXPECT_TRUE(NativeUI_CreateWindow(&window, &windows_, title, "KvtTest", style, width, height,
                                      true));
    windows_.push_back(window);
    return window;
  }
  // Pumps the toolkit until done() holds (a minute at most).
  template <typename Done> bool PumpUntil(Done done) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
      NativeUI_Pump();
      if (done()) return true;
      usleep(50000);
    }
    return false;
  }
  std::string Xid(NativeUIWindow window) { return std::to_string(NativeUI_GetXid(window)); }
  // Shows the window and waits until X has it viewable at the size.
  bool ShowAndSettle(NativeUIWindow window, int width, int height) {
    NativeUI_ShowWindow(window);
    return PumpUntil([&] {
      int x, y, w, h;
      return X_Geometry(Xid(window), &x, &y, &w, &h) && w == width && h == height;
    });
  }
  std::string Prop(NativeUIWindow window, const char *name) {
    std::string out;
    X_Run({"xprop", "-id", Xid(window), name}, &out);
    return out;
  }

  std::vector<NativeUIWindow> windows_;
  TempTree tree_;
};

TEST_F(NativeUIGuiTest, WindowsShowTheirStyleAndClientSize) {
  struct Case {
    uint32_t style;
    bool utility;
  } cases[] = {{0, false}, {1, false}, {2, true}, {4, false}, {5, false}, {6, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.style);
    NativeUIWindow window = Create(c.style, 320, 200);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(NativeUI_GetWindowParam(window), &windows_);
    EXPECT_EQ(NativeUI_GetWindowStyle(window), c.style);
    EXPECT_EQ(NativeUI_IsResizable(window), (c.style & 4) != 0);
    // Bit 0 the sizing border, bit 1 the caption (only Normal is decorated).
    EXPECT_EQ(NativeUI_GetWindowStyleBits(window),
              ((c.style & 4) != 0 ? 1u : 0u) | ((c.style & 3) == 0 ? 2u : 0u));
    // The frame adds nothing: the X window is the client size.
    ASSERT_TRUE(ShowAndSettle(window, 320, 200));
    int32_t w = 0, h = 0, extra_w = -1, extra_h = -1;
    EXPECT_TRUE(NativeUI_GetClientSize(window, &w, &h));
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 200);
    EXPECT_TRUE(NativeUI_GetFrameSize(window, 320, 200, &extra_w, &extra_h));
    EXPECT_EQ(extra_w, 0);
    EXPECT_EQ(extra_h, 0);
    std::string type = Prop(window, "_NET_WM_WINDOW_TYPE");
    EXPECT_EQ(type.find("UTILITY") != std::string::npos, c.utility) << type;
    std::string state = Prop(window, "_NET_WM_STATE");
    EXPECT_EQ(state.find("SKIP_TASKBAR") != std::string::npos, c.utility) << state;
    std::string hints = Prop(window, "WM_NORMAL_HINTS");
    EXPECT_EQ(hints.find("program specified maximum size: 320 by 200") != std::string::npos,
              (c.style & 4) == 0)
        << hints;
  }
}

TEST_F(NativeUIGuiTest, RestylingMovingAndSizing) {
  NativeUIWindow window = Create(NATIVEUI_STYLE_BORDERLESS, 320, 200);
  ASSERT_TRUE(ShowAndSettle(window, 320, 200));
  // Re-styling keeps the client size; the resizable bit changes alone.
  ASSERT_TRUE(NativeUI_SetWindowStyle(window, NATIVEUI_STYLE_NORMAL));
  EXPECT_EQ(NativeUI_GetWindowStyle(window), 0u);
  ASSERT_TRUE(PumpUntil([&] {
    int x, y, w, h;
    return X_Geometry(Xid(window), &x, &y, &w, &h) && w == 320 && h == 200;
  }));
  ASSERT_TRUE(NativeUI_SetResizable(window, true));
  EXPECT_EQ(NativeUI_GetWindowStyle(window), 4u);
  ASSERT_TRUE(NativeUI_SetResizable(window, true));
  ASSERT_TRUE(NativeUI_SetWindowStyle(window, NATIVEUI_STYLE_BORDERLESS | 4));
  ASSERT_TRUE(NativeUI_SetWindowSize(window, 400, 300));
  ASSERT_TRUE(ShowAndSettle(window, 400, 300));
  // Centred on the 1280 x 1024 screen, truncating the half differences.
  ASSERT_TRUE(NativeUI_SetWindowSize(window, 401, 301));
  ASSERT_TRUE(ShowAndSettle(window, 401, 301));
  ASSERT_TRUE(NativeUI_CenterWindow(window, nullptr));
  EXPECT_TRUE(PumpUntil([&] {
    int x, y, w, h;
    return X_Geometry(Xid(window), &x, &y, &w, &h) && x == 439 && y == 361;
  }));
  int32_t left = 0, top = 0;
  EXPECT_TRUE(NativeUI_GetWindowLeft(window, &left));
  EXPECT_TRUE(NativeUI_GetWindowTop(window, &top));
  EXPECT_EQ(left, 439);
  EXPECT_EQ(top, 361);
  ASSERT_TRUE(NativeUI_SetWindowPosition(window, 50, 60));
  EXPECT_TRUE(PumpUntil([&] {
    int x, y, w, h;
    return X_Geometry(Xid(window), &x, &y, &w, &h) && x == 50 && y == 60;
  }));
  // Centred on a parent window.
  NativeUIWindow child = Create(NATIVEUI_STYLE_BORDERLESS, 101, 51);
  ASSERT_TRUE(ShowAndSettle(child, 101, 51));
  ASSERT_TRUE(NativeUI_CenterWindow(child, window));
  EXPECT_TRUE(PumpUntil([&] {
    int x, y, w, h;
    return X_Geometry(Xid(child), &x, &y, &w, &h) && x == 50 + 150 && y == 60 + 125;
  }));

  // Visibility and the window manager's states.
  EXPECT_TRUE(NativeUI_IsWindowVisible(window));
  NativeUI_HideWindow(window);
  EXPECT_FALSE(NativeUI_IsWindowVisible(window));
  NativeUI_ShowWindow(window);
  NativeUI_Maximize(window);
  EXPECT_TRUE(PumpUntil([&] { return NativeUI_IsMaximized(window); }))
      << Prop(window, "_NET_WM_STATE") << Prop(window, "WM_STATE");
  NativeUI_Restore(window);
  EXPECT_TRUE(PumpUntil([&] { return !NativeUI_IsMaximized(window); }));
  NativeUI_Minimize(window);
  EXPECT_TRUE(PumpUntil([&] { return NativeUI_IsMinimized(window); }));
  NativeUI_Restore(window);
  EXPECT_TRUE(PumpUntil([&] { return !NativeUI_IsMinimized(window); }));
  EXPECT_TRUE(NativeUI_SetForeground(window));
}

std::vector<uint32_t> g_messages;
intptr_t RecordMessage(NativeUIWindow, uint32_t message, uintptr_t, intptr_t) {
  g_messages.push_back(message);
  return 0;
}

// A close (by the window manager or by NativeUI_CloseWindow) is a message
// to the class procedure; the window stays until its owner destroys it.
TEST_F(NativeUIGuiTest, ClosingGoesThroughTheClassProcedure) {
  g_messages.clear();
  ASSERT_TRUE(NativeUI_RegisterWindowClass("KvtClosing", RecordMessage));
  EXPECT_EQ(NativeUI_GetWindowClassProc("KvtClosing"), RecordMessage);
  NativeUIWindow window = nullptr;
  ASSERT_TRUE(NativeUI_CreateWindow(&window, nullptr, "Closing window", "KvtClosing", 0, 200, 120,
                                    true));
  windows_.push_back(window);
  ASSERT_TRUE(ShowAndSettle(window, 200, 120));
  EXPECT_TRUE(NativeUI_CloseWindow(window));
  EXPECT_TRUE(PumpUntil([] { return g_messages.size() == 1; }));
  // Alt+F4 through openbox.
  X_Run({"xdotool", "windowactivate", "--sync", Xid(window)});
  X_Run({"xdotool", "key", "--window", Xid(window), "alt+F4"});
  EXPECT_TRUE(PumpUntil([] { return g_messages.size() == 2; }));
  EXPECT_EQ(g_messages, (std::vector<uint32_t>{0x10, 0x10}));
  EXPECT_TRUE(NativeUI_IsWindowVisible(window));
  EXPECT_TRUE(NativeUI_UnregisterWindowClass("KvtClosing"));
  EXPECT_EQ(NativeUI_GetWindowClassProc("KvtClosing"), nullptr);
  // Without a procedure the window is hidden, never destroyed.
  EXPECT_TRUE(NativeUI_CloseWindow(window));
  EXPECT_TRUE(PumpUntil([&] { return !NativeUI_IsWindowVisible(window); }));
  EXPECT_TRUE(NativeUI_ShowWindow(window));
}

// An owner that frees its object with the window hears of the end however
// it comes, once, and a late look finds no object.
std::vector<void *> g_destroy_params;
intptr_t RecordDestroy(NativeUIWindow window, uint32_t message, uintptr_t, intptr_t) {
  if (message == 0x0002) g_destroy_params.push_back(NativeUI_GetWindowParam(window));
  return 0;
}

TEST_F(NativeUIGuiTest, DestroyReachesTheClassProcedureOnceWhenAsked) {
  g_destroy_params.clear();
  ASSERT_TRUE(NativeUI_RegisterWindowClass("KvtDestroying", RecordDestroy));
  int owner_a = 0, owner_b = 0, owner_c = 0;
  NativeUIWindow ours = nullptr, toolkit = nullptr, silent = nullptr;
  ASSERT_TRUE(NativeUI_CreateWindow(&ours, &owner_a, "a", "KvtDestroying", 0, 100, 80, false));
  ASSERT_TRUE(NativeUI_CreateWindow(&toolkit, &owner_b, "b", "KvtDestroying", 0, 100, 80, false));
  ASSERT_TRUE(NativeUI_CreateWindow(&silent, &owner_c, "c", "KvtDestroying", 0, 100, 80, false));
  EXPECT_TRUE(NativeUI_SendDestroyMessage(ours));
  EXPECT_TRUE(NativeUI_SendDestroyMessage(ours));
  EXPECT_TRUE(NativeUI_SendDestroyMessage(toolkit));
  EXPECT_FALSE(NativeUI_SendDestroyMessage(nullptr));
  // Held past the destroy, to read the parameter after the message.
  g_object_ref(toolkit);
  EXPECT_TRUE(NativeUI_DestroyWindow(&ours));
  EXPECT_EQ(g_destroy_params, (std::vector<void *>{&owner_a}));
  gtk_widget_destroy(GTK_WIDGET(toolkit));
  EXPECT_EQ(g_destroy_params, (std::vector<void *>{&owner_a, &owner_b}));
  EXPECT_EQ(NativeUI_GetWindowParam(toolkit), nullptr);
  g_object_unref(toolkit);
  // Without asking, a window ends without a message.
  EXPECT_TRUE(NativeUI_DestroyWindow(&silent));
  EXPECT_EQ(g_destroy_params.size(), 2u);
  EXPECT_TRUE(NativeUI_UnregisterWindowClass("KvtDestroying"));
}

TEST_F(NativeUIGuiTest, DefaultSizeTitlesAndCursors) {
  // A client width of 0 takes the toolkit's default.
  NativeUIWindow window = Create(0, 0, 0);
  NativeUI_ShowWindow(window);
  int x = 0, y = 0, w = 0, h = 0;
  ASSERT_TRUE(PumpUntil([&] { return X_Geometry(Xid(window), &x, &y, &w, &h) && w > 0; }));
  EXPECT_GT(h, 0);

  // A 1 MiB title with entities, control bytes and broken UTF-8.
  std::string huge;
  while (huge.size() < (1u << 20)) huge += "T&amp;i\x01tle\r\n\xff\xfe\xc3\xa9 ";
  NativeUIWindow big = Create(0, 100, 100, huge.c_str());
  ASSERT_NE(big, nullptr);
  EXPECT_TRUE(NativeUI_SetWindowText(big, huge.c_str()));
  std::vector<char> back(8192);
  EXPECT_TRUE(NativeUI_GetWindowText(big, back.data(), static_cast<int32_t>(back.size())));
  std::string title = back.data();
  EXPECT_EQ(title.rfind("T&amp;i\x01tle", 0), 0u) << title.substr(0, 40);
  // At most 512 characters, and still valid UTF-8 to a reader.
  std::string check;
  ASSERT_TRUE(Python_Run("import sys\nt = sys.stdin.buffer.read().decode('utf-8')\n"
                         "print(len(t))",
                         {}, title, &check));
  EXPECT_EQ(check, "512\n");
  char small[16];
  EXPECT_FALSE(NativeUI_GetWindowText(big, small, sizeof small));
  EXPECT_TRUE(NativeUI_SetWindowText(big, "Short"));
  EXPECT_TRUE(NativeUI_GetWindowText(big, small, sizeof small));
  EXPECT_STREQ(small, "Short");

  // Every cursor of the table, an unknown name and an id beyond it.
  for (int32_t id = 0; id < 24; ++id) EXPECT_TRUE(NativeUI_SetCursor(window, id)) << id;
  EXPECT_TRUE(NativeUI_SetCursor(window, NativeUI_CursorFromName("no-such-cursor")));
  EXPECT_TRUE(NativeUI_SetCursor(window, 99));
  EXPECT_TRUE(NativeUI_SetCursor(window, 99));
}

TEST_F(NativeUIGuiTest, DisplayOfAPlainScreen) {
  NativeUIDisplay display;
  ASSERT_TRUE(NativeUI_GetDisplayInfo(nullptr, &display));
  EXPECT_EQ(display.width, 1280);
  EXPECT_EQ(display.height, 1024);
  EXPECT_EQ(display.dpi_x, 96);
  EXPECT_EQ(display.dpi_y, 96);
  EXPECT_EQ(display.scale_factor, 1.0);
  NativeUIWindow window = Create(1, 120, 80);
  ASSERT_TRUE(ShowAndSettle(window, 120, 80));
  ASSERT_TRUE(NativeUI_GetDisplayInfo(window, &display));
  EXPECT_EQ(display.x, 0);
  EXPECT_EQ(display.work_width, 1280);
  int32_t x = 100, y = 150;
  EXPECT_TRUE(NativeUI_ScaleToDpi(window, &x, &y));
  EXPECT_EQ(x, 100);
  EXPECT_EQ(y, 150);
  TestRoot root;
  ASSERT_TRUE(NativeUI_DisplayToDictionary(&display, root.dict));
  EXPECT_NE(TestDict_Describe(root.dict).find("bounds:{x:0,y:0,width:1280,height:1024}"),
            std::string::npos);
}

// GDK_SCALE=2 must be in place before GTK starts, so this runs in a fresh
// copy of the program on the same display.
TEST(NativeUIScaled, DpiFollowsTheScale) {
  if (getenv("KVT_SCALED_CHILD") == nullptr) {
    if (!Tool_Available("Xvfb")) GTEST_SKIP() << "no Xvfb";
    ASSERT_NE(XvfbDisplay_Shared(true), nullptr);
    setenv("KVT_SCALED_CHILD", "1", 1);
    setenv("GDK_SCALE", "2", 1);
    std::string out;
    bool ok = Tool_Run({"/proc/self/exe", "--gtest_filter=NativeUIScaled.*"}, &out);
    unsetenv("KVT_SCALED_CHILD");
    unsetenv("GDK_SCALE");
    EXPECT_TRUE(ok) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }
  ASSERT_TRUE(NativeUI_HasDisplay());
  NativeUIDisplay display;
  ASSERT_TRUE(NativeUI_GetDisplayInfo(nullptr, &display));
  EXPECT_EQ(display.scale_factor, 2.0);
  EXPECT_EQ(display.dpi_x, 192);
  // Bounds are device pixels: the logical 640 x 512 times two.
  EXPECT_EQ(display.width, 1280);
  EXPECT_EQ(display.height, 1024);
  int32_t x = 100, y = 75;
  EXPECT_TRUE(NativeUI_ScaleToDpi(nullptr, &x, &y));
  EXPECT_EQ(x, 200);
  EXPECT_EQ(y, 150);
  EXPECT_TRUE(NativeUI_ScaleFromDpi(nullptr, &x, &y));
  EXPECT_EQ(x, 100);
  EXPECT_EQ(y, 75);
}

struct Chosen {
  std::vector<int64_t> ids;
};
void RecordChoice(void *user, int64_t id) { static_cast<Chosen *>(user)->ids.push_back(id); }

TEST_F(NativeUIGuiTest, MenusFromDescriptions) {
  TestRoot description(
      "{menu:[{id:1,text:\"Open &amp; show\"},{id:2},{id:3,text:\"-\"},"
      "{id:4,text:Sound,checked:true},"
      "{id:5,text:More,subMenu:[{id:6,text:Deep}]},"
      "\"not a dictionary\",{id:\"x\",text:Named},{id:8,text:Exit}]}");
  Dictionary *list = nullptr;
  ASSERT_TRUE(Dictionary_GetList(description.dict, "menu", &list));
  // Line breaks are dropped from labels.
  Dictionary *sub = nullptr, *broken = nullptr;
  ASSERT_TRUE(Dictionary_GetDictionaryAtIndex(list, 4, &sub));
  ASSERT_TRUE(Dictionary_GetList(sub, "subMenu", &sub));
  ASSERT_TRUE(Dictionary_AddDictionary(sub, nullptr, &broken, nullptr));
  Dictionary_AddInt64(broken, "id", 7, nullptr);
  Dictionary_AddString(broken, "text", "Line\r\nbreak", nullptr);
  NativeUIMenu menu = nullptr;
  ASSERT_TRUE(NativeUI_CreatePopupMenu(list, &menu));
  char text[1024];
  ASSERT_TRUE(NativeUI_DescribeMenu(menu, text, sizeof text));
  EXPECT_STREQ(text, "Open & show\n-\n[x] Sound\nMore\n  Deep\n  Linebreak\nExit\n");
  // An entry with an id already present goes before it.
  TestRoot more("{menu:[{id:4,text:\"Before sound\"}]}");
  Dictionary *more_list = nullptr;
  ASSERT_TRUE(Dictionary_GetList(more.dict, "menu", &more_list));
  EXPECT_TRUE(NativeUI_FillMenu(menu, more_list));
  ASSERT_TRUE(NativeUI_DescribeMenu(menu, text, sizeof text));
  EXPECT_STREQ(text, "Open & show\n-\nBefore sound\n[x] Sound\nMore\n  Deep\n  Linebreak\nExit\n");

  // By id, the first entry that has it.
  EXPECT_TRUE(NativeUI_SetMenuItemChecked(menu, 4, true));
  EXPECT_TRUE(NativeUI_SetMenuItemChecked(menu, 6, true));
  EXPECT_FALSE(NativeUI_SetMenuItemChecked(menu, 99, true));
  EXPECT_FALSE(NativeUI_SetMenuItemChecked(nullptr, 4, true));
  ASSERT_TRUE(NativeUI_DescribeMenu(menu, text, sizeof text));
  EXPECT_STREQ(text,
               "Open & show\n-\n[x] Before sound\n[x] Sound\nMore\n  [x] Deep\n  Linebreak\nExit\n");

  // A choice reaches the menu's callback with its id, from submenus too.
  Chosen chosen;
  ASSERT_TRUE(NativeUI_SetMenuCallback(menu, &chosen, RecordChoice));
  EXPECT_TRUE(NativeUI_ActivateMenuItem(menu, 8));
  EXPECT_TRUE(NativeUI_ActivateMenuItem(menu, 7));
  EXPECT_FALSE(NativeUI_ActivateMenuItem(menu, 5)); // a submenu entry is no choice
  EXPECT_FALSE(NativeUI_ActivateMenuItem(menu, 42));
  // Choosing a marked entry leaves its mark as the page set it.
  EXPECT_TRUE(NativeUI_ActivateMenuItem(menu, 6));
  EXPECT_EQ(chosen.ids, (std::vector<int64_t>{8, 7, 6}));
  ASSERT_TRUE(NativeUI_DescribeMenu(menu, text, sizeof text));
  EXPECT_NE(std::string(text).find("  [x] Deep\n  Linebreak\n"), std::string::npos) << text;
  EXPECT_TRUE(NativeUI_DestroyMenu(&menu));
  EXPECT_EQ(menu, nullptr);
}

TEST_F(NativeUIGuiTest, HostileMenusAreBoundedAndNeverCrash) {
  LogCapture log(tree_.Path("menu.log"));
  // 200 levels deep: refused below the bound, so the top entry is skipped.
  std::string deep = "{id:1,text:leaf}";
  for (int i = 0; i < 200; ++i) deep = "{id:1,text:level,subMenu:[" + deep + "]}";
  TestRoot deep_root(("{menu:[" + deep + ",{id:2,text:After}]}").c_str());
  Dictionary *list = nullptr;
  ASSERT_TRUE(Dictionary_GetList(deep_root.dict, "menu", &list));
  NativeUIMenu menu = nullptr;
  EXPECT_TRUE(NativeUI_CreatePopupMenu(list, &menu));
  char text[256];
  ASSERT_TRUE(NativeUI_DescribeMenu(menu, text, sizeof text));
  EXPECT_STREQ(text, "After\n");
  NativeUI_DestroyMenu(&menu);

  // 20000 entries: cut, and said so once.
  TestRoot huge("{}");
  Dictionary *entries = nullptr;
  ASSERT_TRUE(Dictionary_AddList(huge.dict, "menu", &entries, nullptr));
  for (int i = 0; i < 20000; ++i) {
    Dictionary *entry = nullptr;
    ASSERT_TRUE(Dictionary_AddDictionary(entries, nullptr, &entry, nullptr));
    Dictionary_AddInt64(entry, "id", 100000 + i, nullptr);
    Dictionary_AddString(entry, "text", "entry", nullptr);
  }
  EXPECT_TRUE(NativeUI_CreatePopupMenu(entries, &menu));
  EXPECT_TRUE(NativeUI_SetMenuItemChecked(menu, 100000, true));
  EXPECT_FALSE(NativeUI_SetMenuItemChecked(menu, 100000 + 19999, true));
  NativeUI_DestroyMenu(&menu);
  EXPECT_EQ(log.Count("too many entries"), 1);

  // A 1 MiB label with entities and control bytes: decoded and cut.
  std::string label;
  while (label.size() < (1u << 20)) label += "&lt;b&gt;\x02\r\n\xff";
  TestRoot long_root("{menu:[]}");
  ASSERT_TRUE(Dictionary_GetList(long_root.dict, "menu", &list));
  Dictionary *entry = nullptr;
  ASSERT_TRUE(Dictionary_AddDictionary(list, nullptr, &entry, nullptr));
  Dictionary_AddInt64(entry, "id", 1, nullptr);
  Dictionary_AddString(entry, "text", label.c_str(), nullptr);
  ASSERT_TRUE(NativeUI_CreatePopupMenu(list, &menu));
  std::vector<char> described(8192);
  ASSERT_TRUE(NativeUI_DescribeMenu(menu, described.data(), static_cast<int32_t>(described.size())));
  std::string shown = described.data();
  EXPECT_EQ(shown.rfind("<b>\x02", 0), 0u) << shown.substr(0, 20);
  std::string count;
  ASSERT_TRUE(Python_Run("import sys\nprint(len(sys.stdin.buffer.read().decode('utf-8')))", {},
                         shown, &count));
  EXPECT_EQ(count, "321\n"); // 320 characters and the line end
  NativeUI_DestroyMenu(&menu);

  // Wrong kinds: a description that is no list, entries of every other kind.
  TestRoot wrong("{menu:[1,true,null,\"text\",[{id:1,text:x}],{id:true,text:y},{id:3,text:5}],"
                 "single:{id:1,text:one}}");
  ASSERT_TRUE(Dictionary_GetList(wrong.dict, "menu", &list));
  EXPECT_FALSE(NativeUI_CreatePopupMenu(list, &menu));
  NativeUI_DestroyMenu(&menu);
  EXPECT_FALSE(NativeUI_FillMenu(nullptr, list));
  TestRoot empty("{menu:[]}");
  ASSERT_TRUE(Dictionary_GetList(empty.dict, "menu", &list));
  EXPECT_FALSE(NativeUI_CreatePopupMenu(list, &menu));
  EXPECT_TRUE(NativeUI_DescribeMenu(menu, text, sizeof text));
  EXPECT_STREQ(text, "");
  NativeUI_DestroyMenu(&menu);
}

// What a dialog shows the toolkit: whether it is the active window, whether
// its focus widget has the focus, and that widget's text when it is an entry.
struct DialogState {
  bool found = false;
  bool focused = false;
  std::string entry_text;
};

// Asks the toolkit about the mapped window titled title, on the thread that
// runs the dialog: GTK answers only there. The question is queued on the
// default context, which the dialog's loop runs; false when no answer came
// within ten seconds.
bool AskDialog(const std::string &title, DialogState *state) {
  struct Ask {
    std::string title;
    DialogState state;
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
  };
  auto ask = std::make_shared<Ask>();
  ask->title = title;
  auto on_idle = [](gpointer data) -> gboolean {
    Ask &a = **static_cast<std::shared_ptr<Ask> *>(data);
    DialogState found;
    GList *windows = gtk_window_list_toplevels();
    for (GList *at = windows; at != nullptr; at = at->next) {
      GtkWindow *window = GTK_WINDOW(at->data);
      const char *shown = gtk_window_get_title(window);
      if (shown == nullptr || a.title != shown || !gtk_widget_get_mapped(GTK_WIDGET(window)))
        continue;
      found.found = true;
      GtkWidget *focus = gtk_window_get_focus(window);
      found.focused = gtk_window_is_active(window) && focus != nullptr && gtk_widget_has_focus(focus);
      if (focus != nullptr && GTK_IS_ENTRY(focus)) found.entry_text = gtk_entry_get_text(GTK_ENTRY(focus));
    }
    g_list_free(windows);
    std::lock_guard<std::mutex> hold(a.lock);
    a.state = found;
    a.done = true;
    a.answered.notify_all();
    return G_SOURCE_REMOVE;
  };
  GSource *source = g_idle_source_new();
  g_source_set_callback(source, on_idle, new std::shared_ptr<Ask>(ask),
                        [](gpointer data) { delete static_cast<std::shared_ptr<Ask> *>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  std::unique_lock<std::mutex> hold(ask->lock);
  if (!ask->answered.wait_for(hold, std::chrono::seconds(10), [&] { return ask->done; })) return false;
  *state = ask->state;
  return true;
}

// Polls the dialog (a minute at most) until done(state) holds.
template <typename Done> bool WaitForDialog(const std::string &title, Done done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit) {
    DialogState state;
    if (AskDialog(title, &state) && state.found && done(state)) return true;
    usleep(50000);
  }
  return false;
}

// Closes a dialog the drive gave up on, so that the test fails on its
// answer instead of waiting for a modal dialog that nobody will close.
void GiveUp(const std::string &id, const std::string &why) {
  ADD_FAILURE() << why;
  X_CloseWindow(id);
}

// Activates the dialog titled title once it is mapped and waits until its
// focus widget has the focus: keys sent before that are lost. Its X id, or ""
// when that never happened.
std::string ActivateDialog(const std::string &title) {
  std::string id = X_WaitForWindow("^" + title + "$");
  if (id.empty()) {
    ADD_FAILURE() << "no window \"" << title << "\"";
    return id;
  }
  X_Run({"xdotool", "windowactivate", "--sync", id});
  if (WaitForDialog(title, [](const DialogState &state) { return state.focused; })) return id;
  GiveUp(id, "\"" + title + "\" never had its focus widget focused");
  return "";
}

// One step of a dialog's drive: an xdotool command, sent once the focused
// entry shows entry_text when that is set.
struct DriveStep {
  std::vector<std::string> command;
  std::string entry_text;
};

// Runs the steps against the dialog titled title, from a thread, while the
// test's thread runs the dialog.
std::thread Drive(const std::string &title, std::vector<DriveStep> steps) {
  return std::thread([title, steps] {
    std::string id = ActivateDialog(title);
    if (id.empty()) return;
    for (DriveStep step : steps) {
      if (!step.entry_text.empty() &&
          !WaitForDialog(title, [&](const DialogState &state) {
            return state.entry_text == step.entry_text;
          })) {
        GiveUp(id, "\"" + title + "\" never showed " + step.entry_text);
        return;
      }
      step.command.insert(step.command.begin(), "xdotool");
      X_Run(step.command);
    }
  });
}

void RecordPath(void *user, const char *path) {
  static_cast<std::vector<std::string> *>(user)->push_back(path);
}

TEST_F(NativeUIGuiTest, FileDialogAnswersATypedPathOrNothing) {
  std::string file = tree_.Write("docs/notes.txt", "hello");
  std::vector<std::string> answers;
  std::thread typed = Drive("Pick a file", {{{"type", "--delay", "30", file}, ""},
                                          {{"key", "Return"}, file}});
  EXPECT_TRUE(NativeUI_BrowseForFile(nullptr, "Pick a file", tree_.root().c_str(), "", &answers,
                                     RecordPath, NATIVEUI_BROWSE_ALLFILES, 1, "Text files",
                                     "*.txt"));
  typed.join();
  std::thread escaped = Drive("Pick another", {{{"key", "Escape"}, ""}});
  EXPECT_TRUE(NativeUI_BrowseForFile(nullptr, "Pick another", tree_.root().c_str(), "", &answers,
                                     RecordPath, 0, 0));
  escaped.join();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], file);
  EXPECT_EQ(answers[1], "");
}

TEST_F(NativeUIGuiTest, CancelledFolderDialogTakesBackTheFolderItMade) {
  std::string folder = tree_.Path("new-folder/");
  std::vector<std::string> answers;
  bool existed_while_open = false;
  std::thread cancel([&] {
    std::string id = ActivateDialog("Pick a folder");
    existed_while_open = PathExists(tree_.Path("new-folder"));
    if (!id.empty()) X_Run({"xdotool", "key", "Escape"});
  });
  EXPECT_FALSE(NativeUI_BrowseForFolder(nullptr, "Pick a folder", folder.c_str(), &answers,
                                        RecordPath));
  cancel.join();
  EXPECT_TRUE(existed_while_open);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], "");
  EXPECT_FALSE(PathExists(tree_.Path("new-folder")));

  // Confirming the offered folder answers it with a trailing separator.
  std::string there = tree_.MakeDir("there");
  std::thread accept = Drive("Pick again", {{{"key", "Return"}, ""}});
  EXPECT_TRUE(NativeUI_BrowseForFolder(nullptr, "Pick again", there.c_str(), &answers,
                                       RecordPath));
  accept.join();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1], there + "/");
}

TEST_F(NativeUIGuiTest, MessageBoxesAnswerTheButtonPressed) {
  std::string shot = tree_.Path("box.png");
  // A screenshot of the box first, then No.
  std::thread answer([&] {
    std::string id = ActivateDialog("Question box");
    if (id.empty()) return;
    X_Run({"import", "-window", id, shot});
    X_Run({"xdotool", "key", "alt+n"});
  });
  EXPECT_EQ(NativeUI_ShowMessageBox(nullptr, "Keep the &amp; files?", "Question box",
                                    NATIVEUI_MB_YESNO | NATIVEUI_MB_ICONQUESTION),
            NATIVEUI_IDNO);
  answer.join();
  EXPECT_TRUE(PathExists(shot));
  const char *keep = getenv("KVT_KEEP_SHOTS");
  if (keep != nullptr) Tool_Run({"cp", shot, std::string(keep) + "/box.png"});

  std::thread ok = Drive("Notice", {{{"key", "Return"}, ""}});
  EXPECT_EQ(NativeUI_ShowMessageBox(nullptr, "Done", "Notice", NATIVEUI_MB_OK), NATIVEUI_IDOK);
  ok.join();
  std::thread cancel = Drive("Leave", {{{"key", "Escape"}, ""}});
  EXPECT_EQ(NativeUI_ShowMessageBox(nullptr, "Leave now?", "Leave", NATIVEUI_MB_OKCANCEL),
            NATIVEUI_IDCANCEL);
  cancel.join();
}

TEST_F(NativeUIGuiTest, ProgressDialogShowsItsFraction) {
  ProgressDialog *dialog = nullptr;
  ASSERT_TRUE(ProgressDialog_Open(&dialog, "Staging the update", "/opt/app/files/data.bin"));
  EXPECT_EQ(strlen(dialog->instance_id()), 32u);
  ProgressDialog_SetProgress(dialog, 0.5);
  EXPECT_EQ(dialog->reported(), 500);
  ProgressDialog_SetProgress(dialog, 0.6666);
  EXPECT_EQ(dialog->reported(), 666);
  ProgressDialog_SetProgress(dialog, 7);
  EXPECT_EQ(dialog->reported(), 1000);
  ProgressDialog_SetProgress(dialog, -1);
  EXPECT_EQ(dialog->reported(), 0);
  ProgressDialog_SetProgress(dialog, 0.5);
  std::string id = X_WaitForWindow("^Staging the update$");
  ASSERT_FALSE(id.empty());
  PumpUntil([] { return true; });
  std::string shot = tree_.Path("progress.png");
  ASSERT_TRUE(X_Run({"import", "-window", id, shot}));
  const char *keep = getenv("KVT_KEEP_SHOTS");
  if (keep != nullptr) Tool_Run({"cp", shot, std::string(keep) + "/progress.png"});
  // A second open replaces the first dialog.
  ASSERT_TRUE(ProgressDialog_Open(&dialog, "Second", "text"));
  EXPECT_TRUE(PumpUntil([] {
    std::string out;
    return !X_Run({"xdotool", "search", "--onlyvisible", "--name", "^Staging the update$"}, &out);
  }));
  delete dialog;
}

} // namespace

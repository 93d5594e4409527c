// The skinned window under a window manager (openbox on a private X
// server): the manager's close (Alt+F4) against a page that must agree,
// centring, the move permission the manager enforces, the functions a fixed
// or resizable window offers it, and the borderless edge drag through the
// manager.
#include "skin/skinwindow.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/linux/nativeui.h"
#include "core/notification.h"
#include "skin/webbrowser.h"
#include "tests/support/app_runtime.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/recording_engine.h"
#include "tests/support/skinwindow_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/window_notes.h"
#include "tests/support/xvfb_display.h"

namespace {

class SkinWindowWmTest : public SkinWindowFixture {
protected:
  SkinWindowWmTest()
      : SkinWindowFixture({"Move", "Size", "Close", "Activate", "Maximize", "Minimize", "Restore"}) {}
  void SetUp() override {
    if (!Tool_Available("Xvfb") || !Tool_Available("openbox")) GTEST_SKIP() << "no Xvfb/openbox";
    StartWindows(true, "Skin Window WM Test");
  }

  void Settle() {
    for (int i = 0; i < 4; ++i) {
      usleep(50000);
      NativeUI_Pump();
      runtime_.Pass();
    }
  }
  // Only once the manager has placed the window: the pointer is aimed from it.
  bool Geometry(SkinWindow *window, int *x, int *y, int *w, int *h) {
    return X_PlacedGeometry(Xid(window), x, y, w, h);
  }
  void Mouse(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(X_Run(argv));
    Settle();
  }
  // Holds Alt and drags with the left button from (x, y) by (dx, dy): the
  // manager's move binding.
  void AltDrag(int x, int y, int dx, int dy) {
    Mouse({"mousemove", std::to_string(x), std::to_string(y)});
    Mouse({"keydown", "alt"});
    Mouse({"mousedown", "1"});
    for (int step = 1; step <= 4; ++step)
      Mouse({"mousemove", std::to_string(x + dx * step / 4), std::to_string(y + dy * step / 4)});
    Mouse({"mouseup", "1"});
    Mouse({"keyup", "alt"});
  }

  TempTree tree_;
};

TEST_F(SkinWindowWmTest, AltF4AsksAReadyPageWithTheFrameFlag) {
  SkinWindow *window = Make(R"({"title": "Close me", "minWidth": 320, "minHeight": 200,
      "visible": true})");
  SkinWindow_Step(window);
  SkinWindow_SetReady(window);
  std::string xid = Xid(window);
  ASSERT_TRUE(PumpUntil([&] { return !X_WaitForWindow("^Close me$").empty(); }));
  ASSERT_TRUE(X_Run({"xdotool", "windowactivate", "--sync", xid}));
  ASSERT_TRUE(PumpUntil([&] { return window->active; }));
  ASSERT_TRUE(X_Run({"xdotool", "key", "alt+F4"}));
  ASSERT_TRUE(PumpUntil([&] { return CountNotes("Close") == 1; }));
  EXPECT_EQ(LastNote("Close")->info, "{frameNotification:true}");
  Settle();
  EXPECT_NE(SkinWindow_GetHandle(window), nullptr);

  // The page's own request is told apart.
  SkinWindow_RequestClose(window);
  ASSERT_TRUE(PumpUntil([&] { return CountNotes("Close") == 2; }));
  EXPECT_EQ(LastNote("Close")->info, "{frameNotification:false}");

  // Not ready yet: the manager's close closes.
  SkinWindow *second = Make(R"({"title": "Not ready", "minWidth": 320, "minHeight": 200,
      "visible": true})");
  std::string second_xid = Xid(second);
  ASSERT_TRUE(PumpUntil([&] { return !X_WaitForWindow("^Not ready$").empty(); }));
  ASSERT_TRUE(X_Run({"xdotool", "windowactivate", "--sync", second_xid}));
  ASSERT_TRUE(PumpUntil([&] { return second->active; }));
  ASSERT_TRUE(X_Run({"xdotool", "key", "alt+F4"}));
  ASSERT_TRUE(PumpUntil([&] { return SkinWindow_GetHandle(second) == nullptr; }));
  EXPECT_EQ(CountNotes("Close"), 2);
}

TEST_F(SkinWindowWmTest, ScriptStateChangesReportFalseAndTheManagersTrue) {
  SkinWindow *window = Make(R"({"title": "States", "minWidth": 320, "minHeight": 200,
      "windowFrame": {"style": "Normal", "resizable": true}, "visible": true})");
  std::string xid = Xid(window);
  ASSERT_TRUE(PumpUntil([&] { return !X_WaitForWindow("^States$").empty(); }));
  SkinWindow_Maximize(window);
  ASSERT_TRUE(PumpUntil([&] { return CountNotes("Maximize") == 1; }));
  EXPECT_EQ(LastNote("Maximize")->info, "{frameNotification:false}");
  SkinWindow_Restore(window);
  ASSERT_TRUE(PumpUntil([&] { return CountNotes("Restore") == 1; }));
  EXPECT_EQ(LastNote("Restore")->info, "{frameNotification:false}");
  // The manager's own maximise (a double click on its title bar) is the
  // frame's.
  Settle();
  int x = 0, y = 0, w = 0, h = 0;
  ASSERT_TRUE(PumpUntil([&] { return Geometry(window, &x, &y, &w, &h) && w == 320; }));
  Mouse({"mousemove", std::to_string(x + 100), std::to_string(y - 8)});
  Mouse({"click", "--repeat", "2", "--delay", "80", "1"});
  ASSERT_TRUE(PumpUntil([&] { return CountNotes("Maximize") == 2; }));
  EXPECT_EQ(LastNote("Maximize")->info, "{frameNotification:true}");
  // Without the permission the script's maximise does nothing.
  SkinWindow_Restore(window);
  ASSERT_TRUE(PumpUntil([&] { return CountNotes("Restore") == 2; }));
  SkinWindow_SetCanMaximize(window, false);
  SkinWindow_Maximize(window);
  Settle();
  EXPECT_EQ(CountNotes("Maximize"), 2);
  EXPECT_FALSE(NativeUI_IsMaximized(SkinWindow_GetHandle(window)));
}

TEST_F(SkinWindowWmTest, CentringAndTheMovePermission) {
  // 1280 x 1024 screen, 400 x 300 borderless window: (440, 362).
  SkinWindow *window = Make(R"({"title": "Centred", "windowFrame": "Borderless",
      "minWidth": 400, "minHeight": 300, "visible": true})");
  int x = 0, y = 0, w = 0, h = 0;
  ASSERT_TRUE(PumpUntil([&] { return Geometry(window, &x, &y, &w, &h) && w == 400 && x == 440; }));
  EXPECT_EQ(y, 362);
  ASSERT_TRUE(PumpUntil([&] { return CountNotes("Move") >= 1; }));
  EXPECT_EQ(notes_.all().front().name, "Move");
  EXPECT_EQ(notes_.all().front().info, "{frameNotification:true,x:440,y:362}");
  std::string keep = tree_.Path("centred.png");
  ASSERT_TRUE(X_Run({"import", "-window", Xid(window), keep}));
  if (const char *dir = getenv("KVT_KEEP_SHOTS")) Tool_Run({"cp", keep, std::string(dir) + "/skinwindow.png"});

  // The manager moves a window that may move...
  AltDrag(x + 200, y + 150, 100, 60);
  ASSERT_TRUE(PumpUntil([&] { return Geometry(window, &x, &y, &w, &h) && x == 540 && y == 422; }));
  ASSERT_TRUE(PumpUntil([&] {
    const WindowNote *move = LastNote("Move");
    return move != nullptr && move->info == "{frameNotification:true,x:540,y:422}";
  }));

  // ...and refuses to move one that may not; centring then does nothing.
  std::string offered;
  ASSERT_TRUE(X_Run({"xprop", "-id", Xid(window), "_NET_WM_ALLOWED_ACTIONS"}, &offered));
  EXPECT_NE(offered.find("_NET_WM_ACTION_MOVE"), std::string::npos) << offered;
  SkinWindow_SetCanMove(window, false);
  std::string hints;
  ASSERT_TRUE(X_Run({"xprop", "-id", Xid(window), "_MOTIF_WM_HINTS"}, &hints));
  // The manager has taken the hints once it no longer offers the move.
  ASSERT_TRUE(PumpUntil([&] {
    std::string actions;
    return X_Run({"xprop", "-id", Xid(window), "_NET_WM_ALLOWED_ACTIONS"}, &actions) &&
           actions.find("_NET_WM_ACTION_MOVE") == std::string::npos;
  })) << hints;
  const size_t moves = static_cast<size_t>(CountNotes("Move"));
  AltDrag(x + 200, y + 150, -150, -100);
  Settle();
  ASSERT_TRUE(Geometry(window, &x, &y, &w, &h));
  EXPECT_EQ(x, 540) << hints;
  EXPECT_EQ(y, 422);
  EXPECT_TRUE(SkinWindow_CenterOnMonitor(window));
  Settle();
  ASSERT_TRUE(Geometry(window, &x, &y, &w, &h));
  EXPECT_EQ(x, 540);
  EXPECT_EQ(static_cast<size_t>(CountNotes("Move")), moves);
}

// The functions a window offers the manager follow its resizability: one of
// fixed size offers neither resizing nor maximising, whatever the page allows,
// and the manager then offers no maximise either.
TEST_F(SkinWindowWmTest, OnlyAResizableWindowOffersResizingAndMaximising) {
  SkinWindow *window = Make(R"({"title": "Fixed", "minWidth": 400, "minHeight": 300, "visible": true})");
  ASSERT_TRUE(PumpUntil([&] { int x, y, w, h; return Geometry(window, &x, &y, &w, &h); }));
  // The Motif hints' functions word: resize 2, move 4, minimise 8, maximise
  // 16, close 32.
  auto functions = [&]() -> long {
    std::string hints;
    if (!X_Run({"xprop", "-id", Xid(window), "_MOTIF_WM_HINTS"}, &hints)) return -1;
    size_t comma = hints.find(',');
    return comma == std::string::npos ? -1 : std::strtol(hints.c_str() + comma + 1, nullptr, 0);
  };
  auto offers_maximise = [&] {
    std::string actions;
    return X_Run({"xprop", "-id", Xid(window), "_NET_WM_ALLOWED_ACTIONS"}, &actions) &&
           actions.find("_NET_WM_ACTION_MAXIMIZE_HORZ") != std::string::npos;
  };
  struct Case {
    bool resizable, can_maximize;
    long expected;
  };
  const Case cases[] = {
      {false, true, 4 | 8 | 32},
      {true, true, 2 | 4 | 8 | 16 | 32},
      {true, false, 2 | 4 | 8 | 32},
      {false, false, 4 | 8 | 32},
      {true, true, 2 | 4 | 8 | 16 | 32},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.resizable ? "resizable" : "fixed") + (c.can_maximize ? ", may maximise" : ""));
    SkinWindow_SetCanMaximize(window, c.can_maximize);
    ASSERT_TRUE(SkinWindow_SetResizable(window, c.resizable));
    long seen = -1;
    EXPECT_TRUE(PumpUntil([&] { return (seen = functions()) == c.expected; })) << seen;
    // The manager's own answer, once it has read the hints (openbox takes
    // the maximise from the size hints alone, so only those cases are asked).
    if (c.resizable == c.can_maximize) {
      EXPECT_TRUE(PumpUntil([&] { return offers_maximise() == c.resizable; }));
    }
  }
}

TEST_F(SkinWindowWmTest, DraggingABorderlessEdgeResizesThroughTheManager) {
  SkinWindow *window = Make(R"({"title": "Edges", "windowFrame": {"style": "Borderless",
      "resizable": true}, "minWidth": 300, "minHeight": 200, "visible": true})");
  int x = 0, y = 0, w = 0, h = 0;
  ASSERT_TRUE(PumpUntil([&] { return Geometry(window, &x, &y, &w, &h) && w == 300 && h == 200; }));
  // The bottom edge, 3 px inside, dragged 90 px down.
  const int press_x = x + w / 2, press_y = y + h - 3;
  Mouse({"mousemove", std::to_string(press_x), std::to_string(press_y)});
  Mouse({"mousedown", "1"});
  for (int step = 1; step <= 3; ++step)
    Mouse({"mousemove", std::to_string(press_x), std::to_string(press_y + 30 * step)});
  // The manager resizes only on moves it sees after it took the pointer for
  // the resize our window asked of it, which under load can come after the
  // moves above: the pointer moves on, a pixel back and forth, until the
  // window has grown, and only then is the button released.
  int wiggle = 0;
  ASSERT_TRUE(PumpUntil([&] {
    if (Geometry(window, &x, &y, &w, &h) && h > 260) return true;
    Mouse({"mousemove", std::to_string(press_x), std::to_string(press_y + 90 + (wiggle++ % 2))});
    return false;
  }));
  Mouse({"mouseup", "1"});
  EXPECT_EQ(w, 300);
  ASSERT_TRUE(PumpUntil([&] { return CountNotes("Size") >= 1; }));
  EXPECT_NE(LastNote("Size")->info.find("frameNotification:true"), std::string::npos);
}

} // namespace

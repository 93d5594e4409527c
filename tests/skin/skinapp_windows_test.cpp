// The skin application's windows with the recording engine on a private X
// server: opening window documents from the skin, the main window, the
// per-tick steps that drop closed windows, and closing them all.
#include "skin/skinapp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/linux/image.h"
#include "core/linux/nativeui.h"
#include "core/notification.h"
#include "skin/skinapp-internal.h"
#include "skin/skinfile.h"
#include "skin/skinwindow.h"
#include "skin/webbrowser.h"
#include "tests/support/app_runtime.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/message_boxes.h"
#include "tests/support/recording_engine.h"
#include "tests/support/temp_home.h"
#include "tests/support/xvfb_display.h"

namespace {

// Exercises window opening, ticking, closing and shutdown through the public SkinApp calls,
// against a skin directory written afresh for each test. SetUp brings up the display, engine, skin
// path, configuration and application in that order, and TearDown takes the application down
// before the skin and the engine. Tests open windows by document name or from a dictionary, then
// look at the application's own window list through Windows(). State changes that need events or
// ticks are awaited with TickUntil(), while tests that count ticks call SkinApp_Update() directly.
class SkinAppWindowsTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!Tool_Available("Xvfb")) GTEST_SKIP() << "no Xvfb";
    ASSERT_NE(XvfbDisplay_Shared(false), nullptr);
    ASSERT_TRUE(NativeUI_HasDisplay());
    RecordingEngine_Reset();
    ASSERT_TRUE(WebBrowser_Init(RecordingEngine_Table(), ""));
    // The widths 300 and 310 differ from each other and from the default 600, so a window's
    // min_width shows which document configured it.
    skin_.Write("skin/main.json", R"({"title": "Main", "minWidth": 300,
        "minHeight": 200, "loadTimeout": 0})");
    skin_.Write("skin/second.yaml", "title: Second\nminWidth: 310\nminHeight: 210\n");
    skin_.Write("skin/notes.txt", "not a configuration");
    skin_.Write("skin/broken.json", "{\"title\": ");
    ASSERT_TRUE(SkinFile_SetSkinPath(skin_.Path("skin").c_str()));
    Dictionary *app = TestDict_Parse(R"({"name": "Windows Test"})");
    ASSERT_TRUE(SkinApp_SetConfig(app));
    Dictionary_Release(&app);
    // Set for each test, so a test that turns the check on and leaves early at a failed assertion
    // does not change the next one.
    SkinApp_SetSingleInstanceCheck(false);
    ASSERT_TRUE(SkinApp_Init());
    ASSERT_TRUE(SkinApp_CheckSingleInstance(nullptr)); // registers the window class
    ASSERT_TRUE(SkinApp_Start("1.0"));
  }
  // GoogleTest runs this even when SetUp skipped or failed, so these calls must also cope with an
  // application that never started.
  void TearDown() override {
    SkinApp_Shutdown();
    SkinFile_Unload();
    NativeUI_Pump();
    WebBrowser_Shutdown();
  }
  // The returned pointers are borrowed from the application and go stale once a tick or a shutdown
  // releases the window. Callers rely on opening order: back() is the newest window.
  std::vector<SkinWindow *> Windows() {
    std::vector<SkinWindow *> list;
    SkinApp_ForEachWindow(&list, [](void *context, SkinWindow *window) {
      static_cast<std::vector<SkinWindow *> *>(context)->push_back(window);
      return true;
    });
    return list;
  }
  // Ticks (the application's, the main loop's and the toolkit's) until
  // done() holds; a hang guard of a minute.
  bool TickUntil(const std::function<bool()> &done) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
      runtime_.Pass();
      NativeUI_Pump();
      // Checked before SkinApp_Update() because that call drops closed windows. The closing test
      // needs to stop while both closed windows are still listed.
      if (done()) return true;
      SkinApp_Update();
      // Catches conditions that the update itself brings about, such as the window count reaching
      // 0, without another sleep.
      if (done()) return true;
      usleep(50000);
    }
    return false;
  }

  // Members are destroyed in reverse order after TearDown, so the skin tree is deleted first, once
  // the skin has been unloaded, and the home directory last.
  TempHome home_;
  AppRuntime runtime_{"host"};
  MessageBoxRecorder boxes_;
  TempTree skin_;
};

TEST_F(SkinAppWindowsTest, DocumentsOpenByTheirTypeAndBadOnesAreRefused) {
  TempTree logs;
  LogCapture log(logs.Path("log.txt"));
  struct Case {
    const char *path;
    bool opens;
    int32_t min_width; // 600: the default of an empty configuration
    const char *log;
  } cases[] = {
      {"main.json", true, 300, nullptr},
      {"second.yaml", true, 310, nullptr},
      {"notes.txt", true, 600, nullptr},
      {"missing.json", false, 0, "Unable to open window config (missing.json)"},
      {"missing.txt", false, 0, "Unable to open window config (missing.txt)"},
      {"broken.json", false, 0, "Unable to parse window config (broken.json)"},
  };
  size_t opened = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    // The marker shows that a refused open leaves the caller's buffer untouched.
    char id[40] = "unchanged";
    EXPECT_EQ(SkinApp_OpenWindow(c.path, id, sizeof(id)), c.opens);
    if (c.log != nullptr) {
      EXPECT_EQ(log.Count(c.log), 1);
    }
    if (!c.opens) {
      EXPECT_STREQ(id, "unchanged");
      continue;
    }
    // Counts successes only, so the list size also proves that no window was added for a refusal.
    // The first window stays the main one: when second.yaml opens, opened is 2 and IsMainWindow
    // must be false.
    ++opened;
    std::vector<SkinWindow *> list = Windows();
    ASSERT_EQ(list.size(), opened);
    EXPECT_STREQ(list.back()->header.InstanceId, id);
    EXPECT_EQ(list.back()->min_width, c.min_width);
    EXPECT_EQ(SkinApp_IsMainWindow(id), opened == 1);
  }
  EXPECT_EQ(SkinApp_CountWindows(), 3);
  // The title comes through localisation and expansion unchanged.
  char title[64];
  ASSERT_TRUE(SkinWindow_GetTitle(Windows()[1], title, sizeof(title)));
  EXPECT_STREQ(title, "Second");
}

TEST_F(SkinAppWindowsTest, ClosedWindowsLeaveTheListOnePerTickAndTheLastEndsTheApplication) {
  char first[40], second[40];
  ASSERT_TRUE(SkinApp_OpenWindow("main.json", first, sizeof(first)));
  ASSERT_TRUE(SkinApp_OpenWindow("second.yaml", second, sizeof(second)));
  EXPECT_TRUE(SkinApp_Update());
  for (SkinWindow *window : Windows()) EXPECT_EQ(window->state, SKINWINDOW_STATE_NAVIGATED);

  // Closing both at once: each is released in a tick of its own.
  SkinApp_CloseAllWindowsNow();
  std::vector<SkinWindow *> list = Windows();
  ASSERT_TRUE(TickUntil([&] {
    return list[0]->state == SKINWINDOW_STATE_CLOSED && list[1]->state == SKINWINDOW_STATE_CLOSED;
  }));
  EXPECT_EQ(SkinApp_CountWindows(), 2);
  // Releases the first window only. The result is true because one window is left, and the role of
  // main window passes to it; the next update empties the list, returns false and sets the
  // quitting state.
  EXPECT_TRUE(SkinApp_Update());
  EXPECT_EQ(SkinApp_CountWindows(), 1);
  EXPECT_TRUE(SkinApp_IsMainWindow(second));
  EXPECT_FALSE(SkinApp_Update());
  EXPECT_EQ(SkinApp_CountWindows(), 0);
  EXPECT_EQ(SkinApp_GetState(), SKINAPP_STATE_QUITTING);
  EXPECT_EQ(RecordingEngine_LiveBrowsers(), 0);
}

TEST_F(SkinAppWindowsTest, CloseAllRequestsReachEveryWindow) {
  struct Case {
    const char *what;
    std::function<void()> ask;
  } cases[] = {
      {"the console's flag", [] { SkinApp_SetCloseAllWindows(true); }},
      {"a forced shut-down of the workflow application",
       [] {
         Dictionary *info = TestDict_Parse(R"({"force": true})");
         NotificationCenter_Fire("WorkflowApp", "Shutdown", nullptr, info);
         Dictionary_Release(&info);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    char id[40];
    ASSERT_TRUE(SkinApp_OpenWindow("main.json", id, sizeof(id)));
    // One tick lets the new window get past its opening steps before the close request arrives.
    ASSERT_TRUE(SkinApp_Update());
    c.ask();
    ASSERT_TRUE(TickUntil([] { return SkinApp_CountWindows() == 0; }));
    EXPECT_EQ(SkinApp_GetState(), SKINAPP_STATE_QUITTING);
    // Emptying the list left the application quitting, so it is set running again before the next
    // case opens its window.
    SkinApp_SetState(SKINAPP_STATE_RUNNING);
  }
}

TEST_F(SkinAppWindowsTest, TheWindowSearchRestoresAWindowHiddenInTheTray) {
  // The single instance held, as the first start holds it.
  SkinApp_SetSingleInstanceCheck(true);
  ASSERT_TRUE(SkinApp_CheckSingleInstance(nullptr));
  // No windows yet: nothing to present.
  EXPECT_FALSE(SkinWindow_FindOtherInstance());

  char id[40];
  ASSERT_TRUE(SkinApp_OpenWindow("main.json", id, sizeof(id)));
  SkinWindow *window = Windows()[0];
  NativeUIWindow handle = SkinWindow_GetHandle(window);
  SkinWindow_ShowWindow(window);
  // Showing and hiding take effect through the display's events, so visibility is awaited rather
  // than checked at once.
  ASSERT_TRUE(TickUntil([&] { return NativeUI_IsWindowVisible(handle); }));
  // Hidden into the notification area, as a minimise there does.
  window->hidden_in_notification_area = true;
  NativeUI_HideWindow(handle);
  ASSERT_TRUE(TickUntil([&] { return !NativeUI_IsWindowVisible(handle); }));

  // A caller of another application is refused; ours gets the window back.
  EXPECT_FALSE(SkinApp_SendFindToOtherInstance(SkinWindow_GetAppHash() + 1));
  // The flag still being set shows that the request with the wrong hash did not restore the
  // window.
  EXPECT_TRUE(window->hidden_in_notification_area);
  EXPECT_TRUE(SkinWindow_FindOtherInstance());
  EXPECT_FALSE(window->hidden_in_notification_area);
  EXPECT_TRUE(TickUntil([&] { return NativeUI_IsWindowVisible(handle); }));
  SkinApp_SetSingleInstanceCheck(false);
}

TEST_F(SkinAppWindowsTest, TheSpriteSheetIsLoadedFromTheSkinAndItsFailuresOnlyLogged) {
  // A 3 x 2 PNG made by PIL, then the same bytes cut short.
  std::string png_path = skin_.Path("skin/sprites.png");
  ASSERT_TRUE(Tool_Run({"/usr/bin/python3", "-c",
                        "import sys; from PIL import Image; "
                        "Image.new('RGBA', (3, 2), (10, 20, 30, 255)).save(sys.argv[1])",
                        png_path}));
  std::string bytes = ReadTextFile(png_path);
  ASSERT_GT(bytes.size(), 20u);
  // Twenty bytes hold the 8-byte PNG signature, the 8-byte start of the header chunk and the
  // 4-byte width. The cut therefore falls before the height, leaving a file that is recognisable
  // as PNG but cannot be decoded.
  skin_.Write("skin/cut.png", bytes.substr(0, 20));
  skin_.Write("skin/empty.png", "");
  TempTree logs;
  LogCapture log(logs.Path("log.txt"));
  struct Case {
    const char *sheet;
    bool loaded;
    const char *log;
  } cases[] = {
      {"sprites.png", true, nullptr},
      {"missing.png", false, "Unable to open sprite sheet (missing.png)"},
      {"empty.png", false, "Unable to copy sprite sheet (empty.png)"},
      {"cut.png", false, "Unable to read sprite sheet (cut.png)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sheet);
    Dictionary *config = Dictionary_Create();
    Dictionary_SetString(config, "spriteSheet", c.sheet);
    char id[40];
    // Goes in below the document loading: the configuration is a dictionary built here, and only
    // the sheet is read from the skin.
    ASSERT_TRUE(SkinApp_AddWindow(config, id, sizeof(id)));
    Dictionary_Release(&config);
    SkinWindow *window = Windows().back();
    // The window is made either way.
    EXPECT_NE(SkinWindow_GetHandle(window), nullptr);
    int64_t width = 0, height = 0;
    // With no sheet loaded the size query must fail. The unequal sides, 3 and 2, would reveal a
    // swap of width and height.
    EXPECT_EQ(Image_GetSize(window->sprite_sheet, &width, &height), c.loaded);
    if (c.loaded) {
      EXPECT_EQ(width, 3);
      EXPECT_EQ(height, 2);
    }
    if (c.log != nullptr) {
      EXPECT_EQ(log.Count(c.log), 1);
    }
  }
}

TEST_F(SkinAppWindowsTest, ShutdownReleasesOpenWindows) {
  char id[40];
  ASSERT_TRUE(SkinApp_OpenWindow("main.json", id, sizeof(id)));
  // Reusing id is fine, since this test needs only the number of windows.
  ASSERT_TRUE(SkinApp_OpenWindow("notes.txt", id, sizeof(id)));
  EXPECT_EQ(RecordingEngine_LiveBrowsers(), 2);
  // TearDown calls this a second time, so shutting down twice has to be harmless.
  SkinApp_Shutdown();
  EXPECT_EQ(SkinApp_CountWindows(), 0);
  EXPECT_EQ(RecordingEngine_LiveBrowsers(), 0);
}

} // namespace

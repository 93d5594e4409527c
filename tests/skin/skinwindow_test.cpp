// The skinned window with the recording engine on a private X server (no
// window manager): creation from a configuration, the states, the load
// time-out, the close protocol with live script instances, the frame flag
// of script changes, the borderless resize edge, and the geometry tables.
#include "skin/skinwindow.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/interop.h"
#include "core/linux/nativeui.h"
#include "core/linux/platform.h"
#include "core/notification.h"
#include "skin/linux/skinwindow-gtk.h"
#include "skin/scriptinvoker.h"
#include "skin/skinapp.h"
#include "skin/webbrowser.h"
#include "tests/support/app_runtime.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/message_boxes.h"
#include "tests/support/recording_engine.h"
#include "tests/support/script_window.h"
#include "tests/support/skinwindow_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/window_notes.h"
#include "tests/support/xvfb_display.h"
#include "workflow/workflow.h"
#include "workflow/workflowmgr.h"

namespace {

// The clock of the time-outs, moved by the tests.
double g_test_now = 1000.0;
// Handed to SkinWindow_SetClock, so the windows' time moves only when a test assigns g_test_now.
// Waits of thirty seconds pass in no real time, and an exact limit can be hit to the fraction.
double TestNow() { return g_test_now; }

// Base of the window tests here: windows run on the private display with the stopped clock, and
// message boxes go to a recorder. The names given to the constructor are the window events the
// tests look up again with CountNotes and LastNote.
class SkinWindowTest : public SkinWindowFixture {
protected:
  SkinWindowTest()
      : SkinWindowFixture({"Activate", "Deactivate", "Move", "Size", "Show", "Hide", "Close",
                           "Maximize", "Minimize", "Restore", "BeginMove", "EndMove"}) {}
  void SetUp() override {
    // A skip returns from this SetUp only. The test body is left out, but TearDown still runs, so
    // it must cope with windows that were never started.
    if (!Tool_Available("Xvfb")) GTEST_SKIP() << "no Xvfb";
    // The class test at the end of the file expects the CRC of exactly this text, so changing it
    // means changing that number too.
    StartWindows(false, "Skin Window Test");
    // A fatal assertion inside StartWindows leaves only that helper, so the failure has to be
    // asked for here before going on.
    if (HasFatalFailure()) return;
    // The clock is a global that earlier tests in the same process have moved on; each test starts
    // again from 1000.
    g_test_now = 1000.0;
    SkinWindow_SetClock(TestNow);
  }
  void TearDown() override {
    // The base tears down first, while the test clock is still installed. Whatever it runs then
    // sees the same time as the test did, and only afterwards is the clock taken out.
    SkinWindowFixture::TearDown();
    SkinWindow_SetClock(nullptr);
  }

  // Runs a fixed number of rounds without waiting for a condition. It serves where there is
  // nothing to wait for, such as letting late events arrive before notes are cleared or proving
  // that no more come. Where a result is expected, the tests use PumpUntil instead.
  void Settle() {
    for (int i = 0; i < 5; ++i) {
      NativeUI_Pump();
      runtime_.Pass();
    }
  }
  bool Calls(const std::string &prefix) const {
    // rfind with position 0 matches at the start of the call only, so a prefix such as
    // "SetSize(browser1" finds the call whatever its numbers are. An earlier call counts too,
    // unless RecordingEngine_ClearCalls was used in between.
    for (const std::string &call : RecordingEngine_Calls())
      if (call.rfind(prefix, 0) == 0) return true;
    return false;
  }

  // Records the message boxes, so the load time-out tests can check how many were raised and with
  // which text, caption and icon.
  MessageBoxRecorder boxes_;
};

// ---- Creation and states -------------------------------------------------------------

TEST_F(SkinWindowTest, ConfigurationMakesTheWindowAndTheStepsNavigateAndClose) {
  SkinWindow *window = Make(R"({"title": "Skin One", "minWidth": 320, "minHeight": 240,
      "windowFrame": {"style": "Borderless", "resizable": true}, "url": "page.html",
      "aspectRatio": {"width": 16, "height": 9}})");
  ASSERT_NE(SkinWindow_GetHandle(window), nullptr);
  EXPECT_EQ(window->state, SKINWINDOW_STATE_CREATED);
  EXPECT_TRUE(window->borderless);
  EXPECT_EQ(window->min_width, 320);
  EXPECT_EQ(window->min_height, 240);
  // The ratio may be given as an object and is kept as one number, width over height: 16 / 9 is
  // about 1.78.
  EXPECT_DOUBLE_EQ(window->aspect_ratio, 16.0 / 9.0);
  EXPECT_EQ(SkinWindow_FromHandle(SkinWindow_GetHandle(window)), window);
  char title[64];
  ASSERT_TRUE(SkinWindow_GetTitle(window, title, sizeof(title)));
  EXPECT_STREQ(title, "Skin One");
  // Defaults stay where the configuration says nothing.
  char timeout[16];
  // The fallback passed in is empty, yet "30" comes back: the default is held by the window's
  // configuration, not supplied by the caller.
  EXPECT_TRUE(SkinWindow_GetConfigString(window, "loadTimeout", "", timeout, sizeof(timeout)));
  EXPECT_STREQ(timeout, "30");
  int32_t width = 0, height = 0;
  ASSERT_TRUE(SkinWindow_GetClientSize(window, &width, &height));
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 240);
  WebBrowserObject *browser = window->browser;
  // The engine got its window during creation, before any step. That is why a test that wants a
  // late view must say so before it calls Make.
  EXPECT_EQ(RecordingEngine_EmbedWindow(browser), window);

  // The step navigates once the view exists, with the window's id.
  EXPECT_TRUE(SkinWindow_Step(window));
  EXPECT_EQ(window->state, SKINWINDOW_STATE_NAVIGATED);
  bool navigated = false;
  // Each Navigate call overwrites the flag, so the last one decides. Its address has to carry the
  // window's InstanceId, the same id script instances are later created under.
  for (const std::string &call : RecordingEngine_Calls())
    if (call.rfind("Navigate(", 0) == 0)
      navigated = call.find(std::string("window=") + window->header.InstanceId) != std::string::npos;
  EXPECT_TRUE(navigated);

  // Without instances and before the page is ready, a close closes.
  SkinWindow_RequestClose(window);
  // The request does not close on the spot; the native window goes while the main loop is pumped,
  // so the test waits for the state to change.
  ASSERT_TRUE(PumpUntil([&] { return window->state != SKINWINDOW_STATE_NAVIGATED; }));
  EXPECT_TRUE(window->destroyed);
  EXPECT_EQ(SkinWindow_GetHandle(window), nullptr);
  // The SkinWindow object outlives its native window. This step still answers true and leaves the
  // state CLOSED; the next one answers false, which tells the caller that the window needs no more
  // steps.
  EXPECT_TRUE(SkinWindow_Step(window));
  EXPECT_EQ(window->state, SKINWINDOW_STATE_CLOSED);
  EXPECT_FALSE(SkinWindow_Step(window));
}

TEST_F(SkinWindowTest, AViewThatAppearsLaterIsNavigatedByALaterStep) {
  // Has to come before Make, since the engine is normally given its window there.
  RecordingEngine_SetEmbedLater(true);
  SkinWindow *window = Make(R"({"url": "late.html"})");
  // Without a view the step does nothing but ask to be called again: it answers true and the state
  // stays CREATED, so a slow engine only delays navigation.
  EXPECT_TRUE(SkinWindow_Step(window));
  EXPECT_EQ(window->state, SKINWINDOW_STATE_CREATED);
  EXPECT_FALSE(Calls("Navigate("));
  ASSERT_TRUE(RecordingEngine_FinishEmbed(window->browser));
  EXPECT_TRUE(SkinWindow_Step(window));
  EXPECT_EQ(window->state, SKINWINDOW_STATE_NAVIGATED);
  EXPECT_TRUE(Calls("Navigate("));
}

// A closing window's end never waits on a view nobody asks to go: one that
// came after the close (the engine made it from the main loop) goes at the
// next step, and one the engine keeps is left behind after the close wait.
TEST_F(SkinWindowTest, AViewThatCameAfterTheCloseGoesAtTheNextStep) {
  // The view is held back, so the close below finds none to remove. The native window can go, but
  // the state has to stay CLOSING for as long as a view may still turn up.
  RecordingEngine_SetEmbedLater(true);
  SkinWindow *window = Make(R"({"url": "late.html"})");
  SkinWindow_RequestClose(window);
  ASSERT_TRUE(PumpUntil([&] { return SkinWindow_GetHandle(window) == nullptr; }));
  EXPECT_EQ(window->state, SKINWINDOW_STATE_CLOSING);
  EXPECT_FALSE(Calls("Unembed("));
  ASSERT_TRUE(RecordingEngine_FinishEmbed(window->browser));
  // Two steps are needed from here: the first sees the new view and asks the engine to drop it,
  // the second finds it gone and moves to CLOSED.
  EXPECT_TRUE(SkinWindow_Step(window));
  EXPECT_TRUE(Calls("Unembed("));
  EXPECT_TRUE(SkinWindow_Step(window));
  EXPECT_EQ(window->state, SKINWINDOW_STATE_CLOSED);
  EXPECT_FALSE(SkinWindow_Step(window));
}

TEST_F(SkinWindowTest, AViewTheEngineKeepsIsLeftBehindAfterTheCloseWait) {
  TempTree tree;
  LogCapture log(tree.Path("log.txt"));
  SkinWindow *window = Make(R"({"url": "kept.html"})");
  EXPECT_TRUE(SkinWindow_Step(window));
  // Set after the first step, so there is a navigated view to keep. The engine then receives the
  // Unembed call but holds on to the view, which leaves the window waiting in CLOSING.
  RecordingEngine_SetKeepView(true);
  SkinWindow_RequestClose(window);
  ASSERT_TRUE(PumpUntil([&] { return SkinWindow_GetHandle(window) == nullptr; }));
  EXPECT_TRUE(Calls("Unembed("));
  // Thirty seconds exactly is still waiting.
  g_test_now += 30;
  EXPECT_TRUE(SkinWindow_Step(window));
  EXPECT_EQ(window->state, SKINWINDOW_STATE_CLOSING);
  EXPECT_EQ(log.Count("closing regardless"), 0);
  // The wait is now 30.5 seconds and the limit must be exceeded, not just reached. The same step
  // logs the message and moves to CLOSED, still answering true; the one after it answers false.
  g_test_now += 0.5;
  EXPECT_TRUE(SkinWindow_Step(window));
  EXPECT_EQ(window->state, SKINWINDOW_STATE_CLOSED);
  EXPECT_EQ(log.Count("did not let go of its closed window in 30 s; closing regardless"), 1);
  EXPECT_FALSE(SkinWindow_Step(window));
}

TEST_F(SkinWindowTest, AnUnknownStateIsLoggedAndTheWindowStays) {
  TempTree tree;
  LogCapture log(tree.Path("log.txt"));
  SkinWindow *window = Make("{}");
  window->state = 9;
  EXPECT_TRUE(SkinWindow_Step(window));
  EXPECT_EQ(log.Count("Unknown state in SkinWindow (9)"), 1);
  // Puts a known state back, because the window is still there when the fixture tears down.
  window->state = SKINWINDOW_STATE_NAVIGATED;
}

TEST_F(SkinWindowTest, WrongKindsAndHugeValuesInTheConfigurationFallBack) {
  std::string huge_title(1 << 20, 'x');
  // The text "&amp;" and the control byte make six characters and replace six, so the length stays
  // at 1 << 20 while the loop runs. The first replacement is at index 0, so the decoded title must
  // start with an ampersand, the control byte and then an x.
  for (size_t i = 0; i < huge_title.size(); i += 97) huge_title.replace(i, 6, "&amp;\x01");
  // Values of the wrong kind fall back to 600 x 400. Numbers are cut to whole ones and held within
  // 0 to 32767: 320.7 becomes 320, -50 becomes 0 and 99999999999 becomes 32767. The far larger
  // 1e300 is not held to the limit but gives the default of 400.
  struct Case {
    const char *what;
    std::string config;
    int32_t min_width, min_height;
    // Zero stands for no ratio, and a negative number or a text ends up there too. A width of 3
    // with height 0 gives 3.0 instead of a division by zero.
    double aspect;
    bool borderless;
  } cases[] = {
      {"sizes as texts and lists", R"({"minWidth": "wide", "minHeight": [1, 2]})", 600, 400, 0,
       false},
      {"negative and huge sizes", R"({"minWidth": -50, "minHeight": 99999999999})", 0, 32767, 0,
       false},
      {"frame as a number", R"({"windowFrame": 7})", 600, 400, 0, false},
      {"frame style unknown", R"({"windowFrame": {"style": "Sideways", "resizable": "yes"}})", 600,
       400, 0, false},
      {"frame as a plain name", R"({"windowFrame": "Borderless"})", 600, 400, 0, true},
      {"aspect ratio as text", R"({"aspectRatio": "wide"})", 600, 400, 0, false},
      {"aspect ratio with zero height", R"({"aspectRatio": {"width": 3, "height": 0}})", 600, 400,
       3.0, false},
      {"aspect ratio negative", R"({"aspectRatio": -2})", 600, 400, 0, false},
      {"sizes as fractions", R"({"minWidth": 320.7, "minHeight": 1e300})", 320, 400, 0, false},
      {"wrapped once", R"({{"minWidth": 320}})", 320, 400, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SkinWindow *window = Make(c.config.c_str());
    // No bad value may stop creation: each case still gets a native window, and only the field in
    // question falls back.
    ASSERT_NE(SkinWindow_GetHandle(window), nullptr);
    EXPECT_EQ(window->min_width, c.min_width);
    EXPECT_EQ(window->min_height, c.min_height);
    EXPECT_DOUBLE_EQ(window->aspect_ratio, c.aspect);
    EXPECT_EQ(window->borderless, c.borderless);
  }
  // A megabyte of title with entities and control bytes: cut, never a crash.
  SkinWindow *titled = SkinWindow_Create();
  // Created directly and not through Make, so it has to be entered by hand in the list the fixture
  // keeps of its windows.
  windows_.push_back(titled);
  // Built through the dictionary calls and not from JSON text, where a raw control byte inside a
  // string would not be valid.
  Dictionary *config = Dictionary_Create();
  Dictionary_SetString(config, "title", huge_title.c_str());
  ASSERT_TRUE(SkinWindow_Configure(titled, config));
  Dictionary_Release(&config);
  char title[1024];
  ASSERT_TRUE(SkinWindow_GetTitle(titled, title, sizeof(title)));
  // Strictly less, since the terminating null takes one of the SKINWINDOW_TITLE_SIZE characters.
  EXPECT_LT(strlen(title), static_cast<size_t>(SKINWINDOW_TITLE_SIZE));
  EXPECT_TRUE(SkinWindow_SetTitle(titled, huge_title.c_str()));
  ASSERT_TRUE(SkinWindow_GetTitle(titled, title, sizeof(title)));
  // Character references are decoded.
  EXPECT_EQ(std::string(title).rfind("&\x01x", 0), 0u) << title;
}

// ---- Load time-out -------------------------------------------------------------------

TEST_F(SkinWindowTest, TheLoadTimeOutFiresOnlyAfterMoreThanItsSeconds) {
  // Each case makes a window at 1000.0, moves the clock by the elapsed seconds and takes one step.
  // The limit has to be exceeded: with a limit of 1, 1.0 seconds keeps the window and 1.001 closes
  // it.
  struct Case {
    const char *what;
    const char *config;
    double elapsed;
    bool closes;
  } cases[] = {
      {"exactly one second", R"({"loadTimeout": 1})", 1.0, false},
      {"just over one second", R"({"loadTimeout": 1})", 1.001, true},
      {"zero never times out", R"({"loadTimeout": 0})", 100000.0, false},
      {"negative never times out", R"({"loadTimeout": -5})", 100000.0, false},
      {"default is thirty seconds, in time", "{}", 30.0, false},
      {"default is thirty seconds, late", "{}", 30.5, true},
      {"a visible window has loaded enough", R"({"loadTimeout": 1, "visible": true})", 50.0,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The recorder keeps the boxes of all cases, so each case counts only those added since this
    // point.
    size_t boxes_before = boxes_.boxes().size();
    // Must be set before Make, so that the time-out is measured from this case's own start and not
    // from the moved clock of the case before.
    g_test_now = 1000.0;
    SkinWindow *window = Make(c.config);
    // The configuration text itself tells whether the window is to be visible. Showing takes some
    // turns of the main loop, and a step taken before that would find a hidden window and time it
    // out.
    if (strstr(c.config, "visible") != nullptr) {
      ASSERT_TRUE(PumpUntil([&] { return NativeUI_IsWindowVisible(SkinWindow_GetHandle(window)); }));
    }
    g_test_now = 1000.0 + c.elapsed;
    // This is the window's first step: the clock is past the limit before any navigation has been
    // seen. The step answers true either way, so the caller learns of the time-out from the state
    // and the box.
    EXPECT_TRUE(SkinWindow_Step(window));
    EXPECT_EQ(window->state == SKINWINDOW_STATE_CLOSING || window->state == SKINWINDOW_STATE_CLOSED,
              c.closes);
    EXPECT_EQ(boxes_.boxes().size() - boxes_before, c.closes ? 1u : 0u);
    if (c.closes) {
      EXPECT_EQ(boxes_.boxes().back().text, "Host_WindowLoadTimeout");
      EXPECT_EQ(boxes_.boxes().back().caption, "Host");
      // The flags hold more than the icon, so the icon bits are masked out before they are
      // compared.
      EXPECT_EQ(boxes_.boxes().back().flags & NATIVEUI_MB_ICONMASK, NATIVEUI_MB_ICONERROR);
    }
  }
}

TEST_F(SkinWindowTest, OnlyTheMainWindowTimesOutOnceNavigated) {
  // The application's list decides which window is the main one.
  Dictionary *app = TestDict_Parse("{}");
  ASSERT_TRUE(SkinApp_SetConfig(app));
  Dictionary_Release(&app);
  char main_id[40], second_id[40];
  Dictionary *config = TestDict_Parse(R"({"loadTimeout": 1})");
  // The order matters: the window added first is the main one, as the two checks below confirm.
  // Both share the same one-second limit, so only their place in the list sets them apart.
  ASSERT_TRUE(SkinApp_AddWindow(config, main_id, sizeof(main_id)));
  ASSERT_TRUE(SkinApp_AddWindow(config, second_id, sizeof(second_id)));
  Dictionary_Release(&config);
  EXPECT_TRUE(SkinApp_IsMainWindow(main_id));
  EXPECT_FALSE(SkinApp_IsMainWindow(second_id));
  std::vector<SkinWindow *> list;
  // The callback is a plain function pointer, so the lambda cannot capture and gets the vector
  // through the context argument. It returns true to be given the next window as well.
  SkinApp_ForEachWindow(&list, [](void *context, SkinWindow *window) {
    static_cast<std::vector<SkinWindow *> *>(context)->push_back(window);
    return true;
  });
  ASSERT_EQ(list.size(), 2u);
  for (SkinWindow *window : list) SkinWindow_Step(window); // both navigate in time
  // Five seconds is past the limit for both windows. Only the main one closes and raises a box;
  // the second has navigated and is left alone.
  g_test_now += 5;
  for (SkinWindow *window : list) SkinWindow_Step(window);
  EXPECT_EQ(list[0]->state, SKINWINDOW_STATE_CLOSING);
  EXPECT_EQ(list[1]->state, SKINWINDOW_STATE_NAVIGATED);
  ASSERT_EQ(boxes_.boxes().size(), 1u);
  // A page that declared itself ready is not timed out.
  SkinWindow_SetReady(list[1]);
  // These windows were made by SkinApp_AddWindow and are not in the fixture's own list, so the
  // application has to let go of them here. The count of live browsers then shows that neither is
  // left over.
  SkinApp_Shutdown();
  EXPECT_EQ(RecordingEngine_LiveBrowsers(), 0);
}

// ---- Close protocol ---------------------------------------------------------------

TEST_F(SkinWindowTest, AReadyPageThatCannotCloseIsAskedWithTheScriptFlag) {
  SkinWindow *window = Make(R"({"visible": true})");
  SkinWindow_Step(window);
  SkinWindow_SetReady(window);
  // Lets the notes caused by showing the window arrive before the list is cleared, so that the
  // counts below begin at zero.
  Settle();
  notes_.clear();
  SkinWindow_RequestClose(window);
  // The flag is false only while a request made by the program is handled. Waiting until it is
  // true again ensures that the close from the frame below is reported with its own value, not
  // with this one's.
  ASSERT_TRUE(PumpUntil([&] { return CountNotes("Close") == 1 && window->frame_notification; }));
  EXPECT_EQ(LastNote("Close")->info, "{frameNotification:false}");
  EXPECT_NE(SkinWindow_GetHandle(window), nullptr);
  EXPECT_EQ(window->state, SKINWINDOW_STATE_NAVIGATED);

  // A close from the frame (the toolkit's delete request) carries true.
  NativeUI_CloseWindow(SkinWindow_GetHandle(window));
  ASSERT_TRUE(PumpUntil([&] { return CountNotes("Close") == 2; }));
  EXPECT_EQ(LastNote("Close")->info, "{frameNotification:true}");
  EXPECT_NE(SkinWindow_GetHandle(window), nullptr);

  // Once the page allows it, the same request closes.
  SkinWindow_SetCanClose(window, true);
  // A page that has allowed closing is not asked again: the count of Close notes stays at two and
  // the native window goes.
  SkinWindow_RequestClose(window);
  ASSERT_TRUE(PumpUntil([&] { return SkinWindow_GetHandle(window) == nullptr; }));
  EXPECT_EQ(CountNotes("Close"), 2);
  EXPECT_EQ(window->state, SKINWINDOW_STATE_CLOSING);
}

// Adds a script invoker, so that a window can own live native instances. While any are alive a
// close has to wait, and these tests cover both ends of that wait: the limit running out and the
// instances going.
class SkinWindowInstanceTest : public SkinWindowTest {
protected:
  void SetUp() override {
    SkinWindowTest::SetUp();
    // A skip in the base SetUp returns only from there. Without this check the invoker would be
    // created for a test that is not going to run.
    if (IsSkipped()) return;
    ScriptClass_Register();
    invoker_ = ScriptInvoker_Create();
  }
  void TearDown() override {
    // The pointer is still null when SetUp was skipped. The invoker goes before the base tears
    // down, in the reverse order of SetUp.
    if (invoker_ != nullptr) ScriptInvoker_Release(&invoker_);
    SkinWindowTest::TearDown();
  }
  ScriptInvoker *invoker_ = nullptr;
};

TEST_F(SkinWindowInstanceTest, LiveInstancesAreWaitedForInStepsThenLeakedAfterThirtySeconds) {
  TempTree tree;
  LogCapture log(tree.Path("log.txt"));
  SkinWindow *window = Make("{}");
  SkinWindow_Step(window);
  // A page names its instances; one named by the host would have no owner.
  char id[64] = "page-instance-1";
  ASSERT_TRUE(ScriptInvoker_CreateInstance(invoker_, window->header.InstanceId, "Test.Echo", id,
                                           sizeof(id)));
  // The instance got the window as its host and the window's script callback.
  EXPECT_EQ(ScriptClass_LastCreate().host_context, window);
  EXPECT_EQ(ScriptClass_LastCreate().host_callback,
            reinterpret_cast<void *>(SkinWindow_InvokeScriptCallback));
  // Instances are counted by their host context, which is the window, so one window's close does
  // not wait for the instances of another.
  ASSERT_EQ(Interop_CountContextInstances(window), 1);

  SkinWindow_RequestClose(window);
  // Zero means that no wait is running. The first close attempt that finds a live instance stores
  // the clock's time here, and the thirty seconds are measured from it.
  ASSERT_TRUE(PumpUntil([&] { return window->close_wait_started != 0; }));
  EXPECT_DOUBLE_EQ(window->close_wait_started, g_test_now);
  EXPECT_TRUE(SkinWindowGtk_HasTimer(SkinWindow_GetHandle(window), SKINWINDOW_TIMER_CLOSE_RETRY));
  // Retries keep the window while the wait lasts: thirty seconds exactly is
  // still waiting.
  g_test_now += 30;
  uint32_t armed = SkinWindowGtk_GetTimerSource(SkinWindow_GetHandle(window),
                                                SKINWINDOW_TIMER_CLOSE_RETRY);
  for (int i = 0; i < 3; ++i) {
    // Each retry re-arms the timer, with a new source: watching it re-armed
    // shows the retries run.
    ASSERT_TRUE(PumpUntil([&] {
      // The source is zero between a timer's firing and its being armed again, so zero does not
      // count as a new one. A lost handle ends the wait at once, and the assertion after it then
      // reports the failure without sitting out the time-out.
      NativeUIWindow handle = SkinWindow_GetHandle(window);
      uint32_t now = SkinWindowGtk_GetTimerSource(handle, SKINWINDOW_TIMER_CLOSE_RETRY);
      return handle == nullptr || (now != 0 && now != armed);
    })) << i;
    ASSERT_NE(SkinWindow_GetHandle(window), nullptr) << i;
    // Remembers the newest source, so the next turn has to see yet another retry and not the same
    // one twice.
    armed = SkinWindowGtk_GetTimerSource(SkinWindow_GetHandle(window), SKINWINDOW_TIMER_CLOSE_RETRY);
  }
  EXPECT_EQ(log.Count("leaked"), 0);
  // 30.5 seconds since the wait began is over the limit, so the next retry closes the window
  // although the instance is still alive, and logs how many it left behind.
  g_test_now += 0.5;
  ASSERT_TRUE(PumpUntil([&] { return SkinWindow_GetHandle(window) == nullptr; }));
  EXPECT_EQ(log.Count("1 native instance(s) leaked"), 1);
  // The instance outlived the native window but is still registered under the SkinWindow, which
  // remains valid, so it is released here.
  SkinWindow_ReleaseInstances(window);
}

TEST_F(SkinWindowInstanceTest, AnInstanceReleasedDuringTheWaitLetsTheRetryClose) {
  SkinWindow *window = Make("{}");
  SkinWindow_Step(window);
  // A page names its instances; one named by the host would have no owner.
  char id[64] = "page-instance-2";
  ASSERT_TRUE(ScriptInvoker_CreateInstance(invoker_, window->header.InstanceId, "Test.Echo", id,
                                           sizeof(id)));
  SkinWindow_RequestClose(window);
  ASSERT_TRUE(PumpUntil([&] { return window->close_wait_started != 0; }));
  EXPECT_NE(SkinWindow_GetHandle(window), nullptr);
  // Takes away the only thing the close was waiting for. Unlike in the test above, nothing is
  // given up: the retry finds no instance and closes in the ordinary way.
  ASSERT_TRUE(SkinWindow_ReleaseInstances(window));
  Interop_Process();
  // The clock has not moved: the retry alone closes it.
  ASSERT_TRUE(PumpUntil([&] { return SkinWindow_GetHandle(window) == nullptr; }));
  EXPECT_EQ(window->state, SKINWINDOW_STATE_CLOSING);
}

// ---- Shutdown ------------------------------------------------------------------------

int CountLines(const std::string &text, const std::string &part) {
  // Counts the lines that contain the text, not the occurrences. A last line without a line break
  // counts as well: for "a\nb" the second search finds no break and uses the end of the text, and
  // the start then moves past it and ends the loop. An empty text gives 0.
  int count = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.substr(start, end - start).find(part) != std::string::npos) ++count;
    start = end + 1;
  }
  return count;
}

TEST_F(SkinWindowTest, RunningTasksHoldOneShutdownBlockUntilTheLastEnds) {
  TempTree tree;
  const std::string log = tree.Path("inhibit.log");
  // Stands in for the system's inhibitor: records its arguments while held.
  std::string script = tree.Write("inhibit.sh", "echo \"start $*\" >> '" + log +
                                                    "'\ncat > /dev/null\necho \"stop $*\" >> '" +
                                                    log + "'\n");
  // The platform adds its own arguments after these, and the script records them. Its "cat" blocks
  // until standard input is closed, so the "stop" line appears only when the program lets go of
  // the inhibitor.
  const char *argv[] = {"/bin/sh", script.c_str(), nullptr};
  Platform_SetServiceCommand(PLATFORM_COMMAND_INHIBIT, argv);
  // Without intervals the manager acts on each pass, so the test does not wait out real seconds.
  // Both values are set back to 1.0 at the end because they outlive this test.
  WorkflowManager_SetTickInterval(0);
  WorkflowManager_SetStatusInterval(0);
  ASSERT_TRUE(WorkflowManager_Init());
  // Runs the workflow manager along with the runtime's passes, so that PumpUntil moves the tasks
  // on as well as the windows.
  runtime_.after_app_step = [] { WorkflowManager_Process(); };
  // In this mode the task stays active until it is cancelled, which lets the test decide how long
  // the shutdown block is held.
  const char doc[] = R"({"install": {"type": "Probe", "mode": "wait"}})";
  Workflow *workflow = Workflow_Create();
  ASSERT_TRUE(Workflow_LoadJson(workflow, doc, static_cast<int32_t>(strlen(doc)), false));

  LogCapture said(tree.Path("said.txt"));
  SkinWindow *window = Make("{}");
  SkinWindow_Step(window);
  EXPECT_FALSE(window->shutdown_blocked);
  ASSERT_TRUE(WorkflowManager_QueueTask(workflow, "install"));
  ASSERT_TRUE(PumpUntil([] { return WorkflowManager_CountActiveTasks() == 1; }));
  // Several steps with the same running task must not start a second inhibitor; the single "start"
  // line checked now and again at the end shows that they do not.
  for (int i = 0; i < 3; ++i) SkinWindow_Step(window);
  EXPECT_TRUE(window->shutdown_blocked);
  ASSERT_TRUE(PumpUntil([&] { return CountLines(ReadTextFile(log), "start --what=shutdown") == 1; }));
  // The program's own words when the skin has none for the reason.
  EXPECT_EQ(CountLines(ReadTextFile(log), "--why=Tasks are still running."), 1);

  // The task ends: the next tick lets go.
  Workflow_Cancel(workflow);
  ASSERT_TRUE(PumpUntil([] { return WorkflowManager_CountActiveTasks() == 0; }));
  // The block is not dropped by the task's end itself but by the window's next step, which finds
  // no active task.
  SkinWindow_Step(window);
  EXPECT_FALSE(window->shutdown_blocked);
  EXPECT_TRUE(PumpUntil([&] { return CountLines(ReadTextFile(log), "stop --what=shutdown") == 1; }));
  EXPECT_EQ(CountLines(ReadTextFile(log), "start --what=shutdown"), 1);
  // The log tells what was done; no shutdown happened.
  EXPECT_EQ(said.Count("INFO - Blocking system shutdown with reason"), 1);
  EXPECT_EQ(said.Count("INFO - No active tasks running, system shutdown no longer blocked"), 1);
  EXPECT_EQ(said.Count("shutdown detected"), 0);
  EXPECT_EQ(said.Count("shutting down"), 0);

  // Taken out before the manager is shut down, since the passes below would otherwise still call
  // into it.
  runtime_.after_app_step = nullptr;
  WorkflowManager_Uninit();
  Workflow_Release(&workflow);
  for (int i = 0; i < 10; ++i) runtime_.Pass();
  Platform_SetPreventSleep(false);
  Platform_SetServiceCommand(PLATFORM_COMMAND_INHIBIT, nullptr);
  WorkflowManager_SetTickInterval(1.0);
  WorkflowManager_SetStatusInterval(1.0);
}

// ---- Frame flag ---------------------------------------------------------------------

TEST_F(SkinWindowTest, ScriptChangesReportFalseAndLaterFrameChangesTrue) {
  SkinWindow *window = Make(R"({"windowFrame": "Borderless", "minWidth": 300,
      "minHeight": 200})");
  SkinWindow_ShowWindow(window);
  ASSERT_TRUE(PumpUntil([&] { return CountNotes("Show") == 1; }));
  EXPECT_EQ(LastNote("Show")->info, "{frameNotification:false}");

  SkinWindow_MoveTo(window, 40, 50);
  // Waits for the coordinates and not for a number of notes, since showing the window can cause
  // Move notes of its own.
  ASSERT_TRUE(PumpUntil([&] {
    const WindowNote *move = LastNote("Move");
    return move != nullptr && move->info.find("x:40") != std::string::npos;
  }));
  EXPECT_EQ(LastNote("Move")->info, "{frameNotification:false,x:40,y:50}");
  ASSERT_TRUE(SkinWindow_SetSize(window, 360, 260));
  ASSERT_TRUE(PumpUntil([&] { return CountNotes("Size") == 1; }));
  EXPECT_EQ(LastNote("Size")->info,
            "{frameNotification:false,width:360,height:260}");
  // A negative size is refused with false. The engine call checked next comes from the valid
  // change before it.
  EXPECT_FALSE(SkinWindow_SetSize(window, -1, 10));
  EXPECT_TRUE(Calls("SetSize(browser1, 360, 260)"));

  // A move by someone else (here an X client) is the frame's.
  ASSERT_TRUE(X_Run({"xdotool", "windowmove", Xid(window), "70", "80"}));
  ASSERT_TRUE(PumpUntil([&] {
    const WindowNote *move = LastNote("Move");
    return move != nullptr && move->info.find("x:70") != std::string::npos;
  }));
  EXPECT_EQ(LastNote("Move")->info, "{frameNotification:true,x:70,y:80}");
}

// ---- Borderless edges -------------------------------------------------------------

TEST_F(SkinWindowTest, DraggingABorderlessEdgeResizesTheWindow) {
  SkinWindow *window = Make(R"({"windowFrame": {"style": "Borderless", "resizable": true},
      "minWidth": 300, "minHeight": 200, "visible": true})");
  std::string xid = Xid(window);
  int x = 0, y = 0, w = 0, h = 0;
  ASSERT_TRUE(PumpUntil([&] { return X_Geometry(xid, &x, &y, &w, &h) && w == 300 && h == 200; }));
  // Press 3 px inside the right edge, drag 120 px right, release.
  const int press_x = x + w - 3, press_y = y + h / 2;
  // Three pixels from the right edge lies within the 8-pixel border: in a window 300 wide this is
  // client x 297, and the border starts at 292.
  ASSERT_TRUE(X_Run({"xdotool", "mousemove", std::to_string(press_x), std::to_string(press_y)}));
  Settle();
  ASSERT_TRUE(X_Run({"xdotool", "mousedown", "1"}));
  Settle();
  // The drag is made in four steps with the loop run after each, so the window sees a moving
  // pointer and not one jump. The sum is 120 pixels, which takes the width from 300 to about 420.
  for (int step = 1; step <= 4; ++step) {
    ASSERT_TRUE(X_Run({"xdotool", "mousemove", std::to_string(press_x + 30 * step),
                       std::to_string(press_y)}));
    Settle();
  }
  ASSERT_TRUE(X_Run({"xdotool", "mouseup", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return X_Geometry(xid, &x, &y, &w, &h) && w > 380; }));
  // Only the right edge was held, so the height must not change.
  EXPECT_EQ(h, 200);
  EXPECT_GE(CountNotes("Size"), 1);
  // Dragged back far to the left, it stops at its minimum width.
  const int edge_x = x + w - 3;
  ASSERT_TRUE(X_Run({"xdotool", "mousemove", std::to_string(edge_x), std::to_string(press_y)}));
  Settle();
  ASSERT_TRUE(X_Run({"xdotool", "mousedown", "1"}));
  Settle();
  // Goes 320 pixels to the left, which would leave a width of about 100; the minimum of 300 stops
  // it well before that.
  for (int step = 1; step <= 4; ++step) {
    ASSERT_TRUE(X_Run({"xdotool", "mousemove", std::to_string(edge_x - 80 * step),
                       std::to_string(press_y)}));
    Settle();
  }
  ASSERT_TRUE(X_Run({"xdotool", "mouseup", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return X_Geometry(xid, &x, &y, &w, &h) && w < 380; }));
  EXPECT_EQ(w, 300);
  // A press inside the border leaves the size alone.
  const int before = w;
  ASSERT_TRUE(X_Run({"xdotool", "mousemove", std::to_string(x + w / 2), std::to_string(y + h / 2),
                     "click", "1"}));
  Settle();
  ASSERT_TRUE(X_Geometry(xid, &x, &y, &w, &h));
  EXPECT_EQ(w, before);
}

// ---- DPI ---------------------------------------------------------------------------------

TEST_F(SkinWindowTest, DpiChangesRefitTheViewAtMostOncePerTenthOfASecond) {
  SkinWindow *window = Make(R"({"minWidth": 300, "minHeight": 200})");
  SkinWindow_Step(window);
  // Collects the SetDpi calls in order, so that the steps below can check both how many refits
  // there were and the values of the last.
  auto dpi_calls = [] {
    std::vector<std::string> found;
    for (const std::string &call : RecordingEngine_Calls())
      if (call.rfind("SetDpi(", 0) == 0) found.push_back(call);
    return found;
  };
  // Navigation fitted the view at the monitor's DPI.
  ASSERT_EQ(dpi_calls().size(), 1u);
  EXPECT_EQ(dpi_calls()[0], "SetDpi(browser1, 96, 96)");
  // Drops the call made by navigation, so the expected count can start at zero.
  RecordingEngine_ClearCalls();
  // The tenth of a second counts from the last change that was handled; ignored ones do not
  // restart it. With 144 handled at 1005.00, 192 is ignored at 1005.05 and 1005.09 and accepted at
  // 1005.11. An ignored DPI is not made up for later by itself: it takes another call.
  struct Step {
    double after; // seconds since the previous change
    int32_t dpi;
    bool refits;
  } steps[] = {
      {5.0, 144, true},   // a new DPI
      {0.05, 192, false}, // too soon after the last one handled
      {0.04, 192, false}, // still within the tenth since 144
      {0.02, 192, true},  // now more than a tenth since 144
      {1.0, 192, false},  // the same DPI again
      {1.0, 96, true},
  };
  size_t expected = 0;
  for (const Step &step : steps) {
    SCOPED_TRACE(std::to_string(step.dpi) + " after " + std::to_string(step.after));
    g_test_now += step.after;
    SkinWindow_OnDpiChanged(window, step.dpi);
    if (step.refits) ++expected;
    ASSERT_EQ(dpi_calls().size(), expected);
    if (step.refits) {
      EXPECT_EQ(dpi_calls().back(), "SetDpi(browser1, " + std::to_string(step.dpi) + ", " +
                                        std::to_string(step.dpi) + ")");
    }
  }
  // Each refit also sizes and repaints the view.
  EXPECT_TRUE(Calls("SetSize(browser1"));
  EXPECT_TRUE(Calls("Invalidate(browser1"));
}

// GDK_SCALE=2 must be in place before the toolkit starts, so this runs in a
// fresh copy of the program (with a display of its own).
TEST_F(SkinWindowTest, AScaledDisplayGivesTheViewItsDpiAndKeepsLogicalSizes) {
  // The variable tells the two runs apart. The first run finds it missing, starts the program
  // again and judges its output; the second finds it set and goes on to the real checks below.
  if (getenv("KVT_SCALED_CHILD") == nullptr) {
    setenv("KVT_SCALED_CHILD", "1", 1);
    setenv("GDK_SCALE", "2", 1);
    std::string out;
    // The link leads to the program now running, and the child inherits both variables set above.
    // The filter picks out this one test.
    bool ok = Tool_Run({"/proc/self/exe", "--gtest_filter=SkinWindowTest.AScaled*"}, &out);
    // Removed again, so that later tests and the programs they start are not scaled.
    unsetenv("KVT_SCALED_CHILD");
    unsetenv("GDK_SCALE");
    EXPECT_TRUE(ok) << out;
    // A run in which the filter matched nothing, or the test was skipped, also ends successfully.
    // The line about one passed test shows that the checks were really made.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }
  SkinWindow *window = Make(R"({"minWidth": 300, "minHeight": 200, "visible": true})");
  SkinWindow_Step(window);
  // Twice the 96 of an unscaled display. The view gets the real DPI while the window's size stays
  // 300 x 200 in logical units.
  EXPECT_TRUE(Calls("SetDpi(browser1, 192, 192)"));
  int32_t width = 0, height = 0;
  ASSERT_TRUE(PumpUntil([&] {
    return SkinWindow_GetClientSize(window, &width, &height) && width == 300 && height == 200;
  }));
  // The borderless border is 16 device pixels at this scale.
  EXPECT_EQ(SkinWindowGtk_GetScale(SkinWindow_GetHandle(window)), 2);
}

// ---- Script move and size modes ---------------------------------------------------------

class SkinWindowModeTest : public SkinWindowTest {
protected:
  // Shows a window and waits for X to have it at its place.
  SkinWindow *Shown(const char *config, int *x, int *y, int *w, int *h) {
    SkinWindow *window = Make(config);
    SkinWindow_ShowWindow(window);
    std::string xid = Xid(window);
    // An ASSERT cannot be used in a function that returns a value, so a window that never appears
    // is reported here and the test goes on. The position and size go out through the caller's
    // pointers.
    EXPECT_TRUE(PumpUntil([&] { return X_Geometry(xid, x, y, w, h) && *w > 0; }));
    Settle();
    return window;
  }
  // Moves the pointer on the screen, not within the window, and lets the window handle the move
  // before the next one is sent.
  void Pointer(int x, int y) {
    ASSERT_TRUE(X_Run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}));
    Settle();
  }
};

TEST_F(SkinWindowModeTest, MoveModeFollowsThePointerUntilTheButtonGoesUp) {
  int x = 0, y = 0, w = 0, h = 0;
  SkinWindow *window = Shown(R"({"windowFrame": "Borderless", "minWidth": 300,
      "minHeight": 200})", &x, &y, &w, &h);
  Pointer(x + 50, y + 40);
  // The button has to be down before the move mode begins, as its release is what ends the mode.
  ASSERT_TRUE(X_Run({"xdotool", "mousedown", "1"}));
  Settle();
  notes_.clear();
  SkinWindow_BeginMove(window);
  EXPECT_TRUE(window->is_moving);
  ASSERT_NE(LastNote("BeginMove"), nullptr);
  EXPECT_EQ(LastNote("BeginMove")->info,
            "{x:" + std::to_string(x + 50) + ",y:" + std::to_string(y + 40) + "}");
  // Four moves of 25 and 10 pixels take the pointer from (x+50, y+40) to (x+150, y+80), so the
  // window itself has to travel 100 right and 40 down.
  for (int step = 1; step <= 4; ++step) Pointer(x + 50 + 25 * step, y + 40 + 10 * step);
  ASSERT_TRUE(X_Run({"xdotool", "mouseup", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return !window->is_moving; }));
  ASSERT_EQ(CountNotes("EndMove"), 1);
  // deltaX: the final screen x less the pointer's client x at the start.
  EXPECT_EQ(LastNote("EndMove")->info, "{x:" + std::to_string(x + 150) + ",y:" +
                                           std::to_string(y + 80) + ",deltaX:" +
                                           std::to_string(x + 100) + ",deltaY:" +
                                           std::to_string(y + 40) + "}");
  int nx = 0, ny = 0;
  ASSERT_TRUE(PumpUntil([&] { return X_Geometry(Xid(window), &nx, &ny, &w, &h) && nx == x + 100; }));
  EXPECT_EQ(ny, y + 40);
  ASSERT_TRUE(PumpUntil([&] {
    const WindowNote *move = LastNote("Move");
    // Although a script began the move, the pointer carried it out, so the note reports it as the
    // frame's.
    return move != nullptr && move->info == "{frameNotification:true,x:" + std::to_string(x + 100) +
                                                ",y:" + std::to_string(y + 40) + "}";
  }));
  // The toolkit's late reports of the same moves are no news.
  Settle();
  const int moves = CountNotes("Move");
  Settle();
  EXPECT_EQ(CountNotes("Move"), moves);
}

TEST_F(SkinWindowModeTest, SizeModeGrowsTheWindowAndKeepsItsMinimum) {
  int x = 0, y = 0, w = 0, h = 0;
  SkinWindow *window = Shown(R"({"windowFrame": {"style": "Borderless", "resizable": true},
      "minWidth": 300, "minHeight": 200})", &x, &y, &w, &h);
  // The window is sized by how far the pointer travels from here, so the press need not be on an
  // edge: this point is 20 pixels inside the bottom right corner.
  Pointer(x + 280, y + 180);
  ASSERT_TRUE(X_Run({"xdotool", "mousedown", "1"}));
  Settle();
  SkinWindow_BeginSize(window);
  EXPECT_TRUE(window->is_sizing);
  // An intermediate size: 50 pixels right and down from the start makes 350 x 250.
  Pointer(x + 330, y + 230);
  Pointer(x + 380, y + 150); // narrower than the minimum height allows
  ASSERT_TRUE(X_Run({"xdotool", "mouseup", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return !window->is_sizing; }));
  // The last point is 100 right of the start and 30 above it. The width becomes 300 + 100 = 400;
  // the height would be 170 and is held at the minimum of 200.
  ASSERT_TRUE(PumpUntil([&] { return X_Geometry(Xid(window), &x, &y, &w, &h) && w == 400; }));
  EXPECT_EQ(h, 200);
  ASSERT_TRUE(PumpUntil([&] {
    const WindowNote *size = LastNote("Size");
    return size != nullptr && size->info == "{frameNotification:true,width:400,height:200}";
  }));
}

TEST(SkinWindowModeDeath, StepsOutsideTheirModeAbort) {
  // In this style the child starts the test program afresh and runs only up to the death
  // statement, so it does not inherit the display connection or threads of earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    void (*call)(SkinWindow *);
    const char *message;
  } cases[] = {
      {SkinWindow_Moving, "Moving called when window was not in move state"},
      {SkinWindow_EndMove, "EndMove called when window was not in move state"},
      {SkinWindow_Sizing, "Sizing called when window was not in size state"},
      {SkinWindow_EndSize, "EndSize called when window was not in size state"},
  };
  for (const Case &c : cases) {
    // The window is created inside the statement and so exists only in the child that aborts. It
    // has entered neither mode, which makes each of the four calls out of place.
    EXPECT_DEATH(
        {
          SkinWindow *window = SkinWindow_Create();
          c.call(window);
        },
        c.message);
  }
}

// ---- Geometry tables -------------------------------------------------------------------

TEST(SkinWindowGeometry, AspectRatioMovesOnlyTheDraggedEdge) {
  // A borderless window (no frame extra), ratio 2, minimum 100 x 100.
  struct Case {
    int32_t edge;
    SkinWindowRect proposed;
    // A rectangle is only ever made smaller to meet the ratio. At 900 x 300 it is too wide, so a
    // side or corner drag cuts the width to 300 * 2 = 600, while top and bottom leave it alone. At
    // 300 x 300 it is too tall, so top, bottom and the top right corner cut the height to 300 / 2
    // = 150. The edge that moves is the dragged one: for the left, 900 - 600 = 300.
    SkinWindowRect result;
  } cases[] = {
      {SKINWINDOW_EDGE_RIGHT, {0, 0, 900, 300}, {0, 0, 600, 300}},
      {SKINWINDOW_EDGE_LEFT, {0, 0, 900, 300}, {300, 0, 900, 300}},
      {SKINWINDOW_EDGE_TOPLEFT, {0, 0, 900, 300}, {300, 0, 900, 300}},
      {SKINWINDOW_EDGE_BOTTOMRIGHT, {0, 0, 900, 300}, {0, 0, 600, 300}},
      {SKINWINDOW_EDGE_TOP, {0, 0, 900, 300}, {0, 0, 900, 300}},
      {SKINWINDOW_EDGE_BOTTOM, {0, 0, 900, 300}, {0, 0, 900, 300}},
      {SKINWINDOW_EDGE_BOTTOM, {0, 0, 300, 300}, {0, 0, 300, 150}},
      {SKINWINDOW_EDGE_TOP, {0, 0, 300, 300}, {0, 150, 300, 300}},
      {SKINWINDOW_EDGE_TOPRIGHT, {0, 0, 300, 300}, {0, 150, 300, 300}},
      {SKINWINDOW_EDGE_LEFT, {0, 0, 300, 300}, {0, 0, 300, 300}},
      {SKINWINDOW_EDGE_RIGHT, {0, 0, 300, 300}, {0, 0, 300, 300}},
      // The minimum wins over the ratio.
      {SKINWINDOW_EDGE_RIGHT, {0, 0, 900, 30}, {0, 0, 100, 30}},
      {SKINWINDOW_EDGE_BOTTOM, {0, 0, 60, 300}, {0, 0, 60, 100}},
      // Exactly the ratio changes nothing.
      {SKINWINDOW_EDGE_RIGHT, {10, 20, 410, 220}, {10, 20, 410, 220}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.edge);
    // The call changes the rectangle in place, so it works on a copy and the table stays as
    // written.
    SkinWindowRect rect = c.proposed;
    EXPECT_TRUE(SkinWindow_ApplySizing(c.edge, &rect, 2.0, 100, 100, 0, 0));
    EXPECT_EQ(rect.left, c.result.left);
    EXPECT_EQ(rect.top, c.result.top);
    EXPECT_EQ(rect.right, c.result.right);
    EXPECT_EQ(rect.bottom, c.result.bottom);
  }
  SkinWindowRect rect = {0, 0, 900, 300};
  // Without a ratio there is nothing to enforce: the answer is false and the rectangle stays as
  // proposed.
  EXPECT_FALSE(SkinWindow_ApplySizing(SKINWINDOW_EDGE_RIGHT, &rect, 0, 100, 100, 0, 0));
  EXPECT_EQ(rect.right, 900);
  // The frame extra counts toward the minimum.
  rect = {0, 0, 900, 30};
  // The minimum is for the content, so the frame's 16 pixels are added to it: 100 + 16 = 116. The
  // ratio alone would ask for less at this height.
  EXPECT_TRUE(SkinWindow_ApplySizing(SKINWINDOW_EDGE_RIGHT, &rect, 2.0, 100, 100, 16, 39));
  EXPECT_EQ(rect.right, 116);
}

TEST(SkinWindowGeometry, HitTestAnswersSidesAndLeavesTheInterior) {
  // A 900 x 300 window with the 8 px border.
  struct Case {
    // The border takes 8 pixels on each side: x 0 to 7 is left and 892 to 899 is right, since 900
    // - 8 = 892. Corners have no answer of their own; left and right come before top and bottom,
    // so (0, 0) is left and (899, 0) is right.
    int32_t x, y, hit;
  } cases[] = {
      {0, 0, SKINWINDOW_HT_LEFT},       {7, 150, SKINWINDOW_HT_LEFT},
      {8, 150, SKINWINDOW_HT_CLIENT},   {891, 150, SKINWINDOW_HT_CLIENT},
      {892, 150, SKINWINDOW_HT_RIGHT},  {899, 299, SKINWINDOW_HT_RIGHT},
      {450, 0, SKINWINDOW_HT_TOP},      {450, 7, SKINWINDOW_HT_TOP},
      {450, 8, SKINWINDOW_HT_CLIENT},   {450, 291, SKINWINDOW_HT_CLIENT},
      {450, 292, SKINWINDOW_HT_BOTTOM}, {0, 299, SKINWINDOW_HT_LEFT},
      {899, 0, SKINWINDOW_HT_RIGHT},    {450, 150, SKINWINDOW_HT_CLIENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    EXPECT_EQ(SkinWindow_HitTest(900, 300, SKINWINDOW_BORDER, c.x, c.y), c.hit);
  }
  // At scale 2 the border is 16 device pixels.
  EXPECT_EQ(SkinWindow_HitTest(1800, 600, 2 * SKINWINDOW_BORDER, 15, 300), SKINWINDOW_HT_LEFT);
  EXPECT_EQ(SkinWindow_HitTest(1800, 600, 2 * SKINWINDOW_BORDER, 16, 300), SKINWINDOW_HT_CLIENT);
}

// ---- Class ------------------------------------------------------------------------------

TEST_F(SkinWindowTest, TheClassNameIsRandomWithTheSuffixAndTheHashIsTheNamesCrc) {
  // Kept as a string of its own, because registering again below changes the name and the two are
  // then compared.
  std::string first = SkinWindow_GetClassName();
  ASSERT_EQ(first.size(), 32 + strlen(SKINWINDOW_CLASS_SUFFIX));
  EXPECT_EQ(first.substr(32), SKINWINDOW_CLASS_SUFFIX);
  // Position 32 as the first character that is not a lower-case hex digit proves two things: the
  // random part is all hex, and the suffix does not begin with such a digit.
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), 32u);
  // CRC-32 of "Skin Window Test", as zlib computes it.
  EXPECT_EQ(SkinWindow_GetAppHash(), 0x10299a94u);
  // The text differs from the first only in its capitals. The hash must change with it, and
  // registering again also draws a new random name.
  ASSERT_TRUE(SkinWindow_RegisterClass("skin window test"));
  EXPECT_NE(SkinWindow_GetAppHash(), 0x10299a94u);
  EXPECT_NE(first, SkinWindow_GetClassName());
  SkinWindow *window = Make("{}");
  // The hash can also be asked for by a message to the window, and it must be the one of the
  // latest registration.
  EXPECT_EQ(SkinWindow_WindowProc(SkinWindow_GetHandle(window), SKINWINDOW_WM_QUERY_APP_HASH, 0, 0),
            static_cast<intptr_t>(SkinWindow_GetAppHash()));
  EXPECT_EQ(SkinWindow_WindowProc(SkinWindow_GetHandle(window), SKINWINDOW_WM_QUERY_HIDDEN, 0, 0), 0);
}

} // namespace

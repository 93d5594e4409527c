/*
 * Drives the WebBrowser functions against a recording engine and compares three things: the
 * answer, the calls the engine saw and the debug lines. The fixture opens a log, installs the
 * engine and makes one browser, in that order, because the log tag is read at install. View calls
 * come from one shared table, which is run without a view, with a view under both engine answers,
 * and under several verbose options. Further tests cover embedding that finishes later, calls that
 * need no view, shutdown, and the aborts when no engine is installed.
 */
#include "skin/webbrowser.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_engine.h"
#include "tests/support/temp_home.h"

namespace {

using Calls = std::vector<std::string>;

// The engines are built against this layout: pointer-sized slots in a fixed
// order, slot 2 holding a byte.
TEST(WebBrowserTableTest, ThirtyEightSlotsInTheEnginesOrder) {
  // Offsets are counted in pointer sizes, so the same numbers hold for 32-bit and 64-bit builds.
  // The pinned entries are spread over the table: adding or dropping one shifts those behind it
  // and changes the total of 38.
  constexpr size_t kSlot = sizeof(void *);
  EXPECT_EQ(sizeof(WebBrowserInterface), 38 * kSlot);
  EXPECT_EQ(offsetof(WebBrowserInterface, Embed), 0 * kSlot);
  EXPECT_EQ(offsetof(WebBrowserInterface, IsEmbedded), 1 * kSlot);
  EXPECT_EQ(offsetof(WebBrowserInterface, RunsDialogsOnThread), 2 * kSlot);
  // The byte is followed by padding up to the next pointer boundary, which is why Unembed still
  // starts at slot 3.
  EXPECT_EQ(sizeof(WebBrowserInterface::RunsDialogsOnThread), 1u);
  EXPECT_EQ(offsetof(WebBrowserInterface, Unembed), 3 * kSlot);
  EXPECT_EQ(offsetof(WebBrowserInterface, Reserved), 14 * kSlot);
  EXPECT_EQ(offsetof(WebBrowserInterface, SimulateFocus), 15 * kSlot);
  EXPECT_EQ(offsetof(WebBrowserInterface, SimulateSelectAll), 29 * kSlot);
  EXPECT_EQ(offsetof(WebBrowserInterface, InvokeScriptCallback), 30 * kSlot);
  EXPECT_EQ(offsetof(WebBrowserInterface, NewBrowser), 32 * kSlot);
  EXPECT_EQ(offsetof(WebBrowserInterface, InitEngine), 36 * kSlot);
  EXPECT_EQ(offsetof(WebBrowserInterface, ShutdownEngine), 37 * kSlot);
}

// One view call through the facade, what the engine must see after the
// IsEmbedded question, and the debug line it logs ("" for none).
struct ViewCase {
  // Printed when a check fails, to tell which row of the table it was.
  const char *name;
  std::function<bool(WebBrowserObject *)> call;
  const char *engine_call; // without the browser: "Name(browserN, ...)" is built
  // The arguments after the browser as the engine records them, with booleans as 1 or 0. An empty
  // text means that the browser is the only argument.
  const char *arguments;
  const char *line;
  bool answers_engine; // false: the entry has no result and the facade says true
};

// Built on first use and shared by the tests that loop over it. The numbers within a row differ
// from each other, so swapped arguments show up in the recorded call. A new row that logs a line
// also raises the count of 19 in the verbose test.
const std::vector<ViewCase> &ViewCases() {
  static const std::vector<ViewCase> cases = {
      {"Navigate", [](WebBrowserObject *b) { return WebBrowser_Navigate(b, "https://a.skin/x"); },
       "Navigate", "https://a.skin/x", "WebBrowser - Navigate - https://a.skin/x", true},
      {"NotifyMoveOrResizeStarted",
       [](WebBrowserObject *b) { return WebBrowser_NotifyMoveOrResizeStarted(b); },
       "NotifyMoveOrResizeStarted", "", "", false},
      {"Hide", [](WebBrowserObject *b) { return WebBrowser_Hide(b); }, "Hide", "",
       "WebBrowser - Hide", true},
      {"Show", [](WebBrowserObject *b) { return WebBrowser_Show(b); }, "Show", "",
       "WebBrowser - Show", false},
      {"SetSize", [](WebBrowserObject *b) { return WebBrowser_SetSize(b, 800, -600); }, "SetSize",
       "800, -600", "WebBrowser - SetSize - Width 800 Height -600", true},
      {"SetDpi", [](WebBrowserObject *b) { return WebBrowser_SetDpi(b, 144, 120); }, "SetDpi",
       "144, 120", "", false},
      {"Invalidate", [](WebBrowserObject *b) { return WebBrowser_Invalidate(b); }, "Invalidate",
       "", "", false},
      {"InvokeScriptCallback",
       [](WebBrowserObject *b) { return WebBrowser_InvokeScriptCallback(b, "cb7", "{\"a\":1}"); },
       "InvokeScriptCallback", "cb7, {\"a\":1}", "", true},
      {"SimulateFocus", [](WebBrowserObject *b) { return WebBrowser_SimulateFocus(b, true); },
       "SimulateFocus", "1", "WebBrowser - SimulateFocus 1", true},
      {"SimulateCaptureLost", [](WebBrowserObject *b) { return WebBrowser_SimulateCaptureLost(b); },
       "SimulateCaptureLost", "", "WebBrowser - SimulateCaptureLost", false},
      {"SimulateKeyDown",
       [](WebBrowserObject *b) { return WebBrowser_SimulateKeyDown(b, 13, 10, true, 4); },
       "SimulateKeyDown", "13, 10, 1, 4",
       "WebBrowser - SimulateKeyDown - VirtualKey 13 Char 10 Extended 1 Modifiers 4", true},
      {"SimulateKeyUp",
       [](WebBrowserObject *b) { return WebBrowser_SimulateKeyUp(b, 65, 97, false, 0); },
       "SimulateKeyUp", "65, 97, 0, 0",
       "WebBrowser - SimulateKeyUp - VirtualKey 65 Char 97 Extended 0 Modifiers 0", true},
      {"SimulateCharacter",
       [](WebBrowserObject *b) { return WebBrowser_SimulateCharacter(b, 0, 228, false, 2); },
       "SimulateCharacter", "0, 228, 0, 2",
       "WebBrowser - SimulateCharacter - VirtualKey 0 Char 228 Extended 0 Modifiers 2", true},
      {"SimulateMouseMove",
       [](WebBrowserObject *b) { return WebBrowser_SimulateMouseMove(b, -5, 17, 16, true); },
       "SimulateMouseMove", "-5, 17, 16, 1",
       "WebBrowser - SimulateMouseMove - X -5 Y 17 Modifiers 16 Leave 1", true},
      {"SimulateMouseDown",
       [](WebBrowserObject *b) { return WebBrowser_SimulateMouseDown(b, 3, 4, 32); },
       "SimulateMouseDown", "3, 4, 32", "WebBrowser - SimulateMouseDown - X 3 Y 4 Modifiers 32",
       true},
      {"SimulateMouseUp",
       [](WebBrowserObject *b) { return WebBrowser_SimulateMouseUp(b, 3, 4, 64); },
       "SimulateMouseUp", "3, 4, 64", "WebBrowser - SimulateMouseUp - X 3 Y 4 Modifiers 64",
       true},
      {"SimulateMouseWheel",
       [](WebBrowserObject *b) { return WebBrowser_SimulateMouseWheel(b, 9, 8, -120); },
       "SimulateMouseWheel", "9, 8, -120", "WebBrowser - SimulateMouseWheel - X 9 Y 8 Delta -120",
       true},
      {"SimulateUndo", [](WebBrowserObject *b) { return WebBrowser_SimulateUndo(b); },
       "SimulateUndo", "", "WebBrowser - SimulateUndo", true},
      {"SimulateRedo", [](WebBrowserObject *b) { return WebBrowser_SimulateRedo(b); },
       "SimulateRedo", "", "WebBrowser - SimulateRedo", true},
      {"SimulateCut", [](WebBrowserObject *b) { return WebBrowser_SimulateCut(b); },
       "SimulateCut", "", "WebBrowser - SimulateCut", true},
      {"SimulateCopy", [](WebBrowserObject *b) { return WebBrowser_SimulateCopy(b); },
       "SimulateCopy", "", "WebBrowser - SimulateCopy", true},
      {"SimulatePaste", [](WebBrowserObject *b) { return WebBrowser_SimulatePaste(b); },
       "SimulatePaste", "", "WebBrowser - SimulatePaste", true},
      {"SimulateSelectAll", [](WebBrowserObject *b) { return WebBrowser_SimulateSelectAll(b); },
       "SimulateSelectAll", "", "WebBrowser - SimulateSelectAll", true},
  };
  return cases;
}

// The engine installed, one browser made, the log captured with the
// "WebBrowser" tag as the test's verbose option sets it.
class WebBrowserTest : public ::testing::Test {
protected:
  void SetUp() override { Install("prog --debug --verbose=WebBrowser"); }

  // The browser goes before the engine, because deleting it is what lowers the engine's live
  // count. Tests that already deleted it left browser_ null, and a second shutdown does no harm.
  // The final count catches a browser that a test made and forgot.
  void TearDown() override {
    if (browser_ != nullptr) WebBrowser_Delete(&browser_);
    WebBrowser_Shutdown();
    capture_.reset();
    Dictionary_Release(&config_);
    EXPECT_EQ(RecordingEngine_LiveBrowsers(), 0);
  }

  // (Re)installs the engine with the log opened from command_line.
  void Install(const std::string &command_line) {
    // Takes down what an earlier Install built, so one test can install several times. On the
    // first call there is no browser and no engine, which Shutdown accepts.
    if (browser_ != nullptr) WebBrowser_Delete(&browser_);
    WebBrowser_Shutdown();
    // Must happen before the new capture is made. A plain assignment would build the new one first
    // and then close the old one, and closing a capture turns logging off.
    capture_.reset();
    // The rising number gives each install its own file, so FacadeLines never sees lines from an
    // earlier command line.
    capture_ = std::make_unique<LogCapture>(home_.Join("log/" + std::to_string(++logs_) + ".log"),
                                            command_line);
    // The capture reads the file in use, which exists from the first line on.
    Debug_Print("capture");
    // The expected texts name the fixture's browser "browser1", so the engine's records have to
    // start afresh before the browser is made.
    RecordingEngine_Reset();
    // Comes after the log is open, because the engine's install is the moment at which the tag is
    // read.
    ASSERT_TRUE(WebBrowser_Init(RecordingEngine_Table(), ""));
    browser_ = WebBrowser_New();
    ASSERT_NE(browser_, nullptr);
    // Drops the calls made by starting the engine and making the browser, so a test compares only
    // its own.
    RecordingEngine_ClearCalls();
  }

  // The facade's own lines, from "DEBUG - " on.
  std::vector<std::string> FacadeLines() const {
    std::vector<std::string> lines;
    for (const std::string &line : capture_->Matching("WebBrowser - ")) {
      // Cuts off whatever the log puts in front, leaving for example "DEBUG - WebBrowser - Hide".
      // A line without the marker is kept whole, so it makes a comparison fail instead of
      // vanishing.
      size_t at = line.find("DEBUG - ");
      lines.push_back(at == std::string::npos ? line : line.substr(at));
    }
    return lines;
  }

  // Needs an engine that answers true and embeds at once, so SetAnswer(false) has to come after
  // it. The engine's calls are cleared but the log is not: the "WebBrowser - Embed" line stays and
  // counts in later comparisons.
  void EmbedNow() {
    ASSERT_TRUE(WebBrowser_Embed(browser_, window(), config_));
    ASSERT_TRUE(WebBrowser_IsEmbedded(browser_));
    RecordingEngine_ClearCalls();
  }

  SkinWindow *window() { return reinterpret_cast<SkinWindow *>(&window_storage_); }

  TempHome home_;
  int logs_ = 0;
  std::unique_ptr<LogCapture> capture_;
  WebBrowserObject *browser_ = nullptr;
  Dictionary *config_ = Dictionary_Create();
  long window_storage_ = 0; // stands in for a skin window: only its address travels
};

TEST_F(WebBrowserTest, ViewCallsWithoutAViewAnswerFalseAndLogNothing) {
  for (const ViewCase &c : ViewCases()) {
    RecordingEngine_ClearCalls();
    // Without a view false is expected from every row, even from those that answer true whatever
    // the engine says. The IsEmbedded question is the only call that goes out.
    EXPECT_FALSE(c.call(browser_)) << c.name;
    EXPECT_EQ(RecordingEngine_Calls(), Calls{"IsEmbedded(browser1)"}) << c.name;
  }
  EXPECT_EQ(FacadeLines(), std::vector<std::string>{});
}

TEST_F(WebBrowserTest, ViewCallsReachTheEngineAndLogTheirExactLines) {
  EmbedNow();
  for (bool answer : {true, false}) {
    // The answer false does not touch IsEmbedded: the view still counts as present, so the calls
    // of the second round are forwarded as well.
    RecordingEngine_SetAnswer(answer);
    for (const ViewCase &c : ViewCases()) {
      RecordingEngine_ClearCalls();
      // The log keeps growing over the loop, so the lines already there are counted and only those
      // behind them belong to this call.
      size_t lines_before = FacadeLines().size();
      EXPECT_EQ(c.call(browser_), c.answers_engine ? answer : true) << c.name << " " << answer;
      // SetSize becomes "SetSize(browser1, 800, -600)", and Hide, which has no arguments, becomes
      // "Hide(browser1)".
      std::string engine_call = std::string(c.engine_call) + "(browser1" +
                                (c.arguments[0] != '\0' ? std::string(", ") + c.arguments : "") +
                                ")";
      EXPECT_EQ(RecordingEngine_Calls(), (Calls{"IsEmbedded(browser1)", engine_call})) << c.name;
      std::vector<std::string> lines = FacadeLines();
      std::vector<std::string> added(lines.begin() + static_cast<long>(lines_before), lines.end());
      if (c.line[0] == '\0') {
        EXPECT_EQ(added, std::vector<std::string>{}) << c.name;
      } else {
        // The same line is expected in both rounds, so a refusal by the engine does not suppress
        // it.
        EXPECT_EQ(added, std::vector<std::string>{std::string("DEBUG - ") + c.line}) << c.name;
      }
    }
  }
}

TEST_F(WebBrowserTest, EmbedThatFinishesLaterAsksTheEngineUntilTheViewExists) {
  RecordingEngine_SetEmbedLater(true);
  std::string pointers = RecordingEngine_PointerText(window()) + ", " +
                         RecordingEngine_PointerText(config_);

  // True means here that the engine took the request, not that a view exists.
  EXPECT_TRUE(WebBrowser_Embed(browser_, window(), config_));
  EXPECT_EQ(RecordingEngine_Calls(),
            (Calls{"IsEmbedded(browser1)", "Embed(browser1, " + pointers + ")"}));
  EXPECT_EQ(RecordingEngine_EmbedWindow(browser_), window());
  EXPECT_EQ(RecordingEngine_EmbedConfig(browser_), config_);
  // The view is still on its way: view calls do nothing yet, and Embed goes
  // to the engine again.
  EXPECT_FALSE(WebBrowser_IsEmbedded(browser_));
  EXPECT_FALSE(WebBrowser_Navigate(browser_, "https://a.skin/"));
  RecordingEngine_ClearCalls();
  EXPECT_TRUE(WebBrowser_Embed(browser_, window(), config_));
  EXPECT_EQ(RecordingEngine_Calls(),
            (Calls{"IsEmbedded(browser1)", "Embed(browser1, " + pointers + ")"}));

  // From here on IsEmbedded answers true, so the next Embed succeeds without being forwarded or
  // logged, and Navigate gets through.
  ASSERT_TRUE(RecordingEngine_FinishEmbed(browser_));
  RecordingEngine_ClearCalls();
  EXPECT_TRUE(WebBrowser_Embed(browser_, window(), config_));
  EXPECT_EQ(RecordingEngine_Calls(), Calls{"IsEmbedded(browser1)"});
  EXPECT_TRUE(WebBrowser_Navigate(browser_, "https://a.skin/"));
  // Only the two Embeds that went ahead logged.
  EXPECT_EQ(FacadeLines(),
            (std::vector<std::string>{"DEBUG - WebBrowser - Embed", "DEBUG - WebBrowser - Embed",
                                      "DEBUG - WebBrowser - Navigate - https://a.skin/"}));
}

TEST_F(WebBrowserTest, EmbedPassesOnTheEnginesRefusal) {
  // Makes the engine refuse the embedding. The refusal must come back to the caller and leave no
  // view behind.
  RecordingEngine_SetAnswer(false);
  EXPECT_FALSE(WebBrowser_Embed(browser_, window(), config_));
  EXPECT_FALSE(WebBrowser_IsEmbedded(browser_));
}

TEST_F(WebBrowserTest, UnembedClosesAnExistingViewOnly) {
  // No view: true at once, the engine only asked.
  EXPECT_TRUE(WebBrowser_Unembed(browser_));
  EXPECT_EQ(RecordingEngine_Calls(), Calls{"IsEmbedded(browser1)"});
  EXPECT_EQ(FacadeLines(), std::vector<std::string>{});

  // Gives the second half a view to close. Its own Embed line is the first of the two expected in
  // the log below.
  EmbedNow();
  EXPECT_TRUE(WebBrowser_Unembed(browser_));
  EXPECT_EQ(RecordingEngine_Calls(), (Calls{"IsEmbedded(browser1)", "Unembed(browser1)"}));
  EXPECT_FALSE(WebBrowser_IsEmbedded(browser_));
  EXPECT_EQ(FacadeLines(), (std::vector<std::string>{"DEBUG - WebBrowser - Embed",
                                                     "DEBUG - WebBrowser - Unembed"}));

  // The engine's answer comes back when the view was there.
  EmbedNow();
  // Set only now, because EmbedNow fails if the engine answers false.
  RecordingEngine_SetAnswer(false);
  EXPECT_FALSE(WebBrowser_Unembed(browser_));
}

TEST_F(WebBrowserTest, ObjectCallsNeedNoView) {
  // Holds what the paint callback received. It starts out with zeros and null, so a callback that
  // never ran fails the checks below.
  struct Seen {
    WebBrowserObject *browser = nullptr;
    int32_t bytes = 0, width = 0, height = 0;
    uint32_t first = 0;
  } seen;
  // Captures nothing, so it can be passed as a plain function pointer; the results travel through
  // the context pointer instead.
  auto paint = [](WebBrowserObject *browser, void *context, const uint32_t *pixels,
                  int32_t byte_count, int32_t width, int32_t height) {
    auto *s = static_cast<Seen *>(context);
    *s = {browser, byte_count, width, height, pixels[0]};
  };
  EXPECT_TRUE(WebBrowser_SetPaintCallback(browser_, &seen, paint));
  // A single call shows that the IsEmbedded question is not asked here, unlike for view calls.
  EXPECT_EQ(RecordingEngine_Calls().size(), 1u);
  // Compares only the start of the text, as rfind with position 0 matches nowhere else. The
  // callback's address follows there and is not compared.
  EXPECT_EQ(RecordingEngine_Calls()[0].rfind("SetPaintCallback(browser1, " +
                                                 RecordingEngine_PointerText(&seen) + ", ",
                                             0),
            0u)
      << RecordingEngine_Calls()[0];
  // Only the first pixel gets a value, the other five are zero. The byte count expected below is 3
  // * 2 pixels of 4 bytes each, so 24.
  uint32_t pixels[6] = {0xff336699u};
  ASSERT_TRUE(RecordingEngine_Paint(browser_, pixels, 3, 2));
  EXPECT_EQ(seen.browser, browser_);
  EXPECT_EQ(seen.bytes, 24);
  EXPECT_EQ(seen.width, 3);
  EXPECT_EQ(seen.height, 2);
  EXPECT_EQ(seen.first, 0xff336699u);

  WebBrowserObject *second = WebBrowser_New();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(RecordingEngine_Name(second), "browser2");
  EXPECT_EQ(RecordingEngine_LiveBrowsers(), 2);
  // Delete sets the caller's pointer to null, which the fixture's checks of browser_ rely on.
  WebBrowser_Delete(&second);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(RecordingEngine_LiveBrowsers(), 1);
  EXPECT_EQ(FacadeLines(), std::vector<std::string>{});
}

TEST_F(WebBrowserTest, EngineWideCallsAndShutdown) {
  EXPECT_TRUE(WebBrowser_RunMessageLoop());
  EXPECT_TRUE(WebBrowser_QuitMessageLoop());
  // This is a byte in the engine's table and not a function, so reading it leaves no entry among
  // the recorded calls below.
  EXPECT_EQ(WebBrowser_RunsDialogsOnThread(), 0);
  EXPECT_EQ(RecordingEngine_Calls(), (Calls{"RunMessageLoop()", "QuitMessageLoop()"}));

  RecordingEngine_SetAnswer(false);
  EXPECT_FALSE(WebBrowser_RunMessageLoop());
  EXPECT_FALSE(WebBrowser_QuitMessageLoop());
  RecordingEngine_SetAnswer(true);

  // Done before the calls are cleared, so that the shutdown is the only one left to compare.
  WebBrowser_Delete(&browser_);
  RecordingEngine_ClearCalls();
  // Shutdown answers true even when the engine's stop fails.
  RecordingEngine_SetAnswer(false);
  EXPECT_TRUE(WebBrowser_Shutdown());
  EXPECT_EQ(RecordingEngine_Calls(), Calls{"ShutdownEngine()"});

  // No engine: these do nothing and do not abort.
  RecordingEngine_ClearCalls();
  EXPECT_TRUE(WebBrowser_QuitMessageLoop());
  EXPECT_TRUE(WebBrowser_Shutdown());
  EXPECT_EQ(WebBrowser_New(), nullptr);
  WebBrowserObject *none = nullptr;
  WebBrowser_Delete(&none);
  EXPECT_EQ(RecordingEngine_Calls(), Calls{});
  EXPECT_EQ(FacadeLines(), std::vector<std::string>{});
}

TEST_F(WebBrowserTest, InitInstallsTheEngineAndPassesTheLibraryPath) {
  // Undoes the fixture's install, so that Init is tested from a state without an engine. TearDown
  // later finds browser_ null and skips it.
  WebBrowser_Delete(&browser_);
  WebBrowser_Shutdown();
  RecordingEngine_Reset();
  // An engine that fails to start stays installed: shut-down still stops it.
  RecordingEngine_SetAnswer(false);
  // The 1 ends up in the table's RunsDialogsOnThread byte, which the next line reads back through
  // the facade even though the start failed.
  EXPECT_FALSE(WebBrowser_Init(RecordingEngine_Table(1), "/opt/app/libengine.so"));
  EXPECT_EQ(WebBrowser_RunsDialogsOnThread(), 1);
  EXPECT_TRUE(WebBrowser_Shutdown());
  EXPECT_EQ(RecordingEngine_Calls(),
            (Calls{"InitEngine(\"/opt/app/libengine.so\")", "ShutdownEngine()"}));
}

// Every entry the facade does not reach is still in the recording table and
// records itself, so an engine test can drive it.
TEST_F(WebBrowserTest, EntriesOutsideTheFacadeRecordToo) {
  // Calling the table directly skips the facade, so no IsEmbedded question appears among the
  // records, and the missing view does not matter.
  const WebBrowserInterface *table = RecordingEngine_Table();
  table->WasHidden(browser_, true);
  table->SetCursorChangeAllowed(browser_, false);
  bool allowed = false;
  EXPECT_TRUE(table->IsCursorChangeAllowed(browser_, &allowed));
  // True although false was passed just before: the recording engine notes the setting but does
  // not apply it.
  EXPECT_TRUE(allowed);
  table->Reserved();
  EXPECT_EQ(RecordingEngine_Calls(),
            (Calls{"WasHidden(browser1, 1)", "SetCursorChangeAllowed(browser1, 0)",
                   "IsCursorChangeAllowed(browser1, " + RecordingEngine_PointerText(&allowed) + ")",
                   "Reserved()"}));
}

// The tag is enabled at level 1 or above, and read once, when the engine is
// installed.
TEST_F(WebBrowserTest, VerboseLinesFollowTheWebBrowserTagAtInstall) {
  struct Case {
    const char *command_line;
    bool logs;
  };
  // A digit before the name is its level, and no digit is enough to turn it on. "*" matches any
  // text, and "!" takes a tag out again even after "*" let it in.
  const Case cases[] = {
      {"prog --debug --verbose=WebBrowser", true},
      {"prog --debug --verbose=2WebBrowser", true},
      {"prog --debug --verbose=*Browser", true},
      {"prog --debug --verbose=0WebBrowser", false},
      {"prog --debug --verbose=*,!WebBrowser", false},
      {"prog --debug --verbose=Interop", false},
      {"prog --debug", false},
  };
  for (const Case &c : cases) {
    // A full reinstall per case, since the tag is not read again for an engine already in place.
    Install(c.command_line);
    EmbedNow();
    // The results do not matter here; the calls are made only for the lines they may log.
    for (const ViewCase &v : ViewCases()) v.call(browser_);
    EXPECT_TRUE(WebBrowser_Unembed(browser_));
    std::vector<std::string> lines = FacadeLines();
    if (c.logs) {
      // One line each for Embed and Unembed, plus 19 from the table: 23 rows, of which
      // NotifyMoveOrResizeStarted, SetDpi, Invalidate and InvokeScriptCallback log nothing.
      EXPECT_EQ(lines.size(), 2 + 19u) << c.command_line;
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{}) << c.command_line;
    }
  }

  // Turning the tag on after install changes nothing.
  Install("prog --debug");
  capture_.reset(); // closing a capture turns logging off
  // Only the log is exchanged. The engine keeps the tag state it was installed with, which was
  // off, so Hide works but stays silent. Calling Install here would read the tag again and defeat
  // the test.
  capture_ = std::make_unique<LogCapture>(home_.Join("log/late.log"),
                                          "prog --debug --verbose=WebBrowser");
  Debug_Print("capture");
  EmbedNow();
  EXPECT_TRUE(WebBrowser_Hide(browser_));
  EXPECT_EQ(FacadeLines(), std::vector<std::string>{});
}

// ---- A missing engine is a programming error ----------------------------------

using WebBrowserDeathTest = WebBrowserTest;

// GoogleTest runs suites whose names end in "DeathTest" before the others, which is what the alias
// is for; the fixture stays the same.
TEST_F(WebBrowserDeathTest, CallsThatNeedAnEngineAbortWithoutOne) {
  // Done once in the parent process. Each death check runs its call in a child process, so an
  // abort leaves this state as it is for the next one.
  WebBrowser_Delete(&browser_);
  WebBrowser_Shutdown();
  WebBrowserObject *none = nullptr;
  const std::vector<std::pair<const char *, std::function<void()>>> calls = {
      {"Init", [] { WebBrowser_Init(nullptr, ""); }},
      {"RunMessageLoop", [] { WebBrowser_RunMessageLoop(); }},
      {"RunsDialogsOnThread", [] { WebBrowser_RunsDialogsOnThread(); }},
      {"IsEmbedded", [&] { WebBrowser_IsEmbedded(none); }},
      {"SetPaintCallback", [&] { WebBrowser_SetPaintCallback(none, nullptr, nullptr); }},
      {"Embed", [&] { WebBrowser_Embed(none, nullptr, nullptr); }},
      {"Unembed", [&] { WebBrowser_Unembed(none); }},
      {"Navigate", [&] { WebBrowser_Navigate(none, "https://a.skin/"); }},
      {"SetDpi", [&] { WebBrowser_SetDpi(none, 96, 96); }},
      {"SimulateMouseWheel", [&] { WebBrowser_SimulateMouseWheel(none, 0, 0, 120); }},
      {"SimulateSelectAll", [&] { WebBrowser_SimulateSelectAll(none); }},
  };
  for (const auto &[name, call] : calls) {
    // The pattern is a regular expression, hence the escaped parentheses. The number in the
    // message may be any digits, so edits to the facade's source do not break the test.
    EXPECT_DEATH(call(), "Pointer is NULL \\(skin/webbrowser/[0-9]+\\)") << name;
  }
}

} // namespace

#include "core/linux/nativeui.h"

// The native user interface without a display: message boxes (what the log
// and the standard error stream receive, and the hook every box passes
// through), the name tables, filters, pixel arithmetic, the display
// description, the initial folder of the folder dialog on real folders, the
// taskbar progress signal on a private bus, and the calls that need a
// display failing cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/linux/progressdialog.h"
#include "tests/support/child.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/stderr_file.h"
#include "tests/support/temp_home.h"
#include "tests/support/webserver_harness.h"
#include "tests/support/xvfb_display.h"

namespace {

// Every case here runs without a display, whatever the developer's session.
const bool kHeadless = (unsetenv("DISPLAY"), unsetenv("WAYLAND_DISPLAY"), true);

struct Recorded {
  void *owner;
  std::string text;
  std::string caption;
  uint32_t flags;
};
std::vector<Recorded> g_recorded;

int32_t RecordingBox(void *owner, const char *text, const char *caption, uint32_t flags) {
  g_recorded.push_back({owner, text != nullptr ? text : "(null)",
                        caption != nullptr ? caption : "(null)", flags});
  return 6; // "Yes"
}

class NativeUIMessageBoxTest : public ::testing::Test {
protected:
  void SetUp() override { g_recorded.clear(); }
  void TearDown() override { NativeUI_SetMessageBoxHook(nullptr); }
  TempTree tree_;
};

TEST_F(NativeUIMessageBoxTest, WithoutADisplayABoxGoesToTheLogAndStandardError) {
  struct Case {
    const char *text;
    const char *caption;
    uint32_t flags;
    const char *err_line;
    const char *log_line; // with its level name
  } cases[] = {
      {"Disk full", "Setup", NATIVEUI_MB_ICONERROR | NATIVEUI_MB_TASKMODAL, "Setup: Disk full\n",
       "Message box (flags 0x12010) Setup: Disk full"},
      {"Continue?", "Setup", NATIVEUI_MB_YESNO | NATIVEUI_MB_ICONWARNING, "Setup: Continue?\n",
       "Message box (flags 0x10034) Setup: Continue?"},
      {"Done", nullptr, NATIVEUI_MB_OK, ": Done\n", "Message box (flags 0x10000) : Done"},
      {nullptr, nullptr, NATIVEUI_MB_ICONINFORMATION, ": \n", "Message box (flags 0x10040) : "},
  };
  for (const Case &c : cases) {
    LogCapture log(tree_.Path("box.log"));
    StderrToFile err(tree_.Path("stderr.txt"));
    EXPECT_EQ(NativeUI_ShowMessageBox(nullptr, c.text, c.caption, c.flags), 0) << c.err_line;
    // Without a hook the box function shows the box itself.
    EXPECT_EQ(NativeUI_MessageBox(nullptr, c.text, c.caption, c.flags), 0) << c.err_line;
    EXPECT_EQ(err.Text(), std::string(c.err_line) + c.err_line);
    EXPECT_EQ(log.Count(c.log_line), 2) << c.log_line;
  }
  // The icon chooses the level of the log line.
  LogCapture log(tree_.Path("levels.log"));
  StderrToFile err(tree_.Path("levels.txt"));
  NativeUI_ShowMessageBox(nullptr, "e", "c", NATIVEUI_MB_ICONERROR);
  NativeUI_ShowMessageBox(nullptr, "w", "c", NATIVEUI_MB_ICONWARNING);
  NativeUI_ShowMessageBox(nullptr, "i", "c", NATIVEUI_MB_ICONINFORMATION);
  std::vector<std::string> lines = log.Matching("Message box");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("WARN"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("INFO"), std::string::npos) << lines[2];
}

TEST_F(NativeUIMessageBoxTest, TheHookTakesEveryBoxUntilItIsRemoved) {
  int owner = 0;
  NativeUI_SetMessageBoxHook(RecordingBox);
  EXPECT_EQ(NativeUI_MessageBox(&owner, "Host_ElevationFail", "Host", NATIVEUI_MB_ICONERROR), 6);
  EXPECT_EQ(NativeUI_MessageBox(nullptr, nullptr, nullptr, 0), 6);
  ASSERT_EQ(g_recorded.size(), 2u);
  // Passed on exactly as given: no foreground flag, NULL texts kept NULL.
  EXPECT_EQ(g_recorded[0].owner, &owner);
  EXPECT_EQ(g_recorded[0].text, "Host_ElevationFail");
  EXPECT_EQ(g_recorded[0].caption, "Host");
  EXPECT_EQ(g_recorded[0].flags, static_cast<uint32_t>(NATIVEUI_MB_ICONERROR));
  EXPECT_EQ(g_recorded[1].text, "(null)");
  EXPECT_EQ(g_recorded[1].caption, "(null)");

  // Showing a box directly never passes the hook.
  {
    StderrToFile err(tree_.Path("direct.txt"));
    EXPECT_EQ(NativeUI_ShowMessageBox(nullptr, "direct", "Box", 0), 0);
    EXPECT_EQ(err.Text(), "Box: direct\n");
  }
  EXPECT_EQ(g_recorded.size(), 2u);

  NativeUI_SetMessageBoxHook(nullptr);
  StderrToFile err(tree_.Path("removed.txt"));
  EXPECT_EQ(NativeUI_MessageBox(nullptr, "after", "Box", 0), 0);
  EXPECT_EQ(err.Text(), "Box: after\n");
  EXPECT_EQ(g_recorded.size(), 2u);
}

} // namespace

namespace {

TEST(NativeUINames, StyleAndCursorTables) {
  struct StyleCase {
    const char *name;
    uint32_t value;
  } styles[] = {{"Normal", 0}, {"BORDERLESS", 1}, {"popup", 2}, {"Resizable", 4},
                {"Resizeable", 0}, {"", 0}, {"Normal ", 0}};
  for (const StyleCase &c : styles)
    EXPECT_EQ(NativeUI_WindowStyleFromName(c.name), c.value) << c.name;
  EXPECT_EQ(NativeUI_WindowStyleFromName(nullptr), 0u);
  struct NameCase {
    uint32_t value;
    const char *name;
  } names[] = {{0, "Normal"}, {1, "Borderless"}, {2, "Popup"}, {4, "Resizable"},
               {3, "Normal"}, {5, "Normal"}, {0xFFFFFFFF, "Normal"}};
  for (const NameCase &c : names) EXPECT_STREQ(NativeUI_WindowStyleName(c.value), c.name);
  struct WordsCase {
    uint32_t style, words, ex;
  } words[] = {
      {0, 0x00C00000 | 0x00080000 | 0x00020000, 0},
      {1, 0x80000000 | 0x00080000 | 0x00020000, 0},
      {2, 0x80000000, 0x80},
      {4, 0x00C00000 | 0x00080000 | 0x00020000 | 0x00040000 | 0x00010000, 0},
      {6, 0x80000000 | 0x00040000 | 0x00010000, 0x80},
      {3, 0x00C00000 | 0x00080000 | 0x00020000, 0},
  };
  for (const WordsCase &c : words) {
    uint32_t style = 1, ex = 1;
    EXPECT_TRUE(NativeUI_StyleToWin32(c.style, &style, &ex));
    EXPECT_EQ(style, c.words) << c.style;
    EXPECT_EQ(ex, c.ex) << c.style;
  }

  struct CursorCase {
    const char *name;
    int32_t id;
    const char *css;
  } cursors[] = {
      {"auto", 0, "default"},          {"default", 1, "default"},
      {"crosshair", 2, "crosshair"},   {"allscroll", 3, "all-scroll"},
      {"help", 4, "help"},             {"move", 5, "move"},
      {"nodrop", 6, "no-drop"},        {"not-allowed", 7, "not-allowed"},
      {"Pointer", 8, "pointer"},       {"progress", 9, "progress"},
      {"text", 10, "text"},            {"WAIT", 11, "wait"},
      {"n-resize", 12, "n-resize"},    {"ne-resize", 13, "ne-resize"},
      {"nesw-resize", 14, "nesw-resize"}, {"ns-resize", 15, "ns-resize"},
      {"nw-resize", 16, "nw-resize"},  {"nwse-resize", 17, "nwse-resize"},
      {"e-resize", 18, "e-resize"},    {"ew-resize", 19, "ew-resize"},
      {"s-resize", 20, "s-resize"},    {"se-resize", 21, "se-resize"},
      {"sw-resize", 22, "sw-resize"},  {"w-resize", 23, "w-resize"},
      {"grab", 0, "default"},          {"", 0, "default"},
      {"pointer;", 0, "default"},      {"all-scroll", 0, "default"},
  };
  for (const CursorCase &c : cursors) {
    EXPECT_EQ(NativeUI_CursorFromName(c.name), c.id) << c.name;
    EXPECT_STREQ(NativeUI_CursorName(NativeUI_CursorFromName(c.name)), c.css) << c.name;
  }
  EXPECT_EQ(NativeUI_CursorFromName(nullptr), 0);
  EXPECT_STREQ(NativeUI_CursorName(24), "default");
  EXPECT_STREQ(NativeUI_CursorName(-1), "default");
}

// The filter list as a readable text: NULs become '|'.
std::string FilterText(const char *filter) {
  std::string text;
  const char *p = filter;
  while (*p != '\0') {
    text += p;
    text += '|';
    p += strlen(p) + 1;
  }
  return text;
}

TEST(NativeUIFilters, ListAndDefaultExtension) {
  char ext[64];
  char filter[256];
  ASSERT_TRUE(NativeUI_BuildFilter(ext, filter, sizeof filter, 0, 2, "Text", "*.txt", "Logs",
                                   "*.log;*.old"));
  EXPECT_EQ(FilterText(filter), "Text|*.txt|Logs|*.log;*.old|");
  EXPECT_STREQ(ext, "txt");

  ASSERT_TRUE(NativeUI_BuildFilter(ext, filter, sizeof filter, NATIVEUI_BROWSE_ALLFILES, 1,
                                   "Pictures", "*.png;*.jpg"));
  EXPECT_EQ(FilterText(filter), "Pictures|*.png;*.jpg|All Files (*.*)|*.*|");
  EXPECT_STREQ(ext, "png");

  // No filters: the all-files pair alone; its pattern has no extension.
  ASSERT_TRUE(NativeUI_BuildFilter(ext, filter, sizeof filter, NATIVEUI_BROWSE_ALLFILES, 0));
  EXPECT_EQ(FilterText(filter), "All Files (*.*)|*.*|");
  EXPECT_STREQ(ext, "");
  ASSERT_TRUE(NativeUI_BuildFilter(ext, filter, sizeof filter, 0, 0));
  EXPECT_EQ(FilterText(filter), "");

  // A list that does not fit stops at the last whole text, still closed.
  char small[16];
  EXPECT_FALSE(NativeUI_BuildFilter(ext, small, sizeof small, 0, 2, "Text", "*.txt", "Logs",
                                    "*.log"));
  EXPECT_EQ(FilterText(small), "Text|*.txt|");
}

TEST(NativeUIPixels, DpiAndScaling) {
  struct DpiCase {
    int32_t scale;
    double xft;
    int32_t dpi;
  } dpis[] = {{1, 0, 96}, {2, 0, 192}, {1, 144, 144}, {2, 120, 240}, {0, -1, 96}, {1, 96, 96}};
  for (const DpiCase &c : dpis)
    EXPECT_EQ(NativeUI_ComputeDpi(c.scale, c.xft), c.dpi) << c.scale << " " << c.xft;
  struct MulDivCase {
    int32_t value, numerator, denominator, result;
  } muls[] = {{100, 144, 96, 150}, {150, 96, 144, 100}, {1, 144, 96, 2},  {-1, 144, 96, -2},
              {5, 1, 0, 0},        {INT32_MAX, 2, 1, 0}, {7, 96, 96, 7}, {-150, 96, 144, -100}};
  for (const MulDivCase &c : muls)
    EXPECT_EQ(NativeUI_MulDiv(c.value, c.numerator, c.denominator), c.result)
        << c.value << "*" << c.numerator << "/" << c.denominator;
}

TEST(NativeUIPixels, DisplayDescriptionInOrder) {
  // A 1920 x 1080 monitor at scale 1.25, as the display information
  // records it: rectangles already multiplied.
  NativeUIDisplay display{};
  display.x = 0, display.y = 0, display.width = 2400, display.height = 1350;
  display.work_x = 0, display.work_y = 40, display.work_width = 2400, display.work_height = 1310;
  display.dpi_x = display.dpi_y = 120;
  display.scale_factor = 1.25;
  display.primary = 1;
  TestRoot root;
  ASSERT_TRUE(NativeUI_DisplayToDictionary(&display, root.dict));
  EXPECT_EQ(TestDict_Describe(root.dict),
            "{primary:true,scaleFactor:1.25,dpi:{x:120,y:120},"
            "bounds:{x:0,y:0,width:2400,height:1350},size:{width:2400,height:1350},"
            "workArea:{x:0,y:40,width:2400,height:1310},workAreaSize:{width:2400,height:1310}}");
}

class NativeUIFolderTest : public ::testing::Test {
protected:
  TempTree tree_;
};

TEST_F(NativeUIFolderTest, PrepareAndCleanUpTheInitialFolder) {
  char first[1024];
  // An existing folder: nothing to create.
  tree_.MakeDir("there");
  EXPECT_FALSE(NativeUI_PrepareInitialFolder(tree_.Path("there/").c_str(), first, sizeof first));
  EXPECT_STREQ(first, "");

  // One level below an existing folder: created, and taken back on cancel.
  std::string one = tree_.Path("one/");
  ASSERT_TRUE(NativeUI_PrepareInitialFolder(one.c_str(), first, sizeof first));
  EXPECT_EQ(first, one);
  EXPECT_TRUE(PathExists(tree_.Path("one")));
  EXPECT_TRUE(NativeUI_CleanupInitialFolder(one.c_str(), first, ""));
  EXPECT_FALSE(PathExists(tree_.Path("one")));

  // Two levels: both made; on cancel the first still holds the second, so
  // nothing goes.
  std::string two = tree_.Path("a/b/");
  ASSERT_TRUE(NativeUI_PrepareInitialFolder(two.c_str(), first, sizeof first));
  EXPECT_EQ(first, tree_.Path("a/"));
  EXPECT_TRUE(PathExists(tree_.Path("a/b")));
  NativeUI_CleanupInitialFolder(two.c_str(), first, "");
  EXPECT_TRUE(PathExists(tree_.Path("a/b")));

  // A choice inside the folder keeps what was made.
  std::string kept = tree_.Path("kept/");
  ASSERT_TRUE(NativeUI_PrepareInitialFolder(kept.c_str(), first, sizeof first));
  EXPECT_TRUE(NativeUI_CleanupInitialFolder(kept.c_str(), first, (kept + "sub/").c_str()));
  EXPECT_TRUE(PathExists(tree_.Path("kept")));
  // A choice elsewhere, or one that only looks alike in another case, does not.
  std::string cased = tree_.Path("cased/");
  ASSERT_TRUE(NativeUI_PrepareInitialFolder(cased.c_str(), first, sizeof first));
  NativeUI_CleanupInitialFolder(cased.c_str(), first, tree_.Path("CASED/").c_str());
  EXPECT_FALSE(PathExists(tree_.Path("cased")));

  // A folder that cannot be made (a file stands in the way) reports nothing made.
  tree_.Write("file", "x");
  EXPECT_FALSE(
      NativeUI_PrepareInitialFolder(tree_.Path("file/sub/").c_str(), first, sizeof first));
  EXPECT_STREQ(first, "");
  // A first-created text that does not fit is no preparation at all.
  char tiny[8];
  EXPECT_FALSE(NativeUI_PrepareInitialFolder(tree_.Path("tiny/").c_str(), tiny, sizeof tiny));
  EXPECT_STREQ(tiny, "");
}

// What appears in the created folder while the dialog is open is never
// removed with it, and a folder that cannot be listed counts as full.
TEST_F(NativeUIFolderTest, CleanupNeverRemovesContent) {
  char first[1024];
  std::string folder = tree_.Path("grown/");
  ASSERT_TRUE(NativeUI_PrepareInitialFolder(folder.c_str(), first, sizeof first));
  tree_.Write("grown/note.txt", "keep me");
  NativeUI_CleanupInitialFolder(folder.c_str(), first, "");
  EXPECT_EQ(ReadTextFile(tree_.Path("grown/note.txt")), "keep me");

  // As an ordinary user (root lists every folder), in a folder whose
  // reading right was taken away.
  ASSERT_EQ(chmod(tree_.root().c_str(), 0777), 0);
  std::string hidden = tree_.Path("hidden/");
  int code = RunUnprivileged([&] {
    char made[1024];
    if (!NativeUI_PrepareInitialFolder(hidden.c_str(), made, sizeof made)) return 1;
    if (!WriteTextFile(hidden + "secret.txt", "keep")) return 2;
    if (chmod(hidden.c_str(), 0300) != 0) return 3;
    NativeUI_CleanupInitialFolder(hidden.c_str(), made, "");
    chmod(hidden.c_str(), 0700);
    return ReadTextFile(hidden + "secret.txt") == "keep" ? 0 : 4;
  });
  EXPECT_EQ(code, 0);
}

TEST(NativeUIHeadless, CallsThatNeedADisplayFailCleanly) {
  TempTree tree;
  LogCapture log(tree.Path("headless.log"));
  NativeUIWindow window = reinterpret_cast<NativeUIWindow>(0x1);
  EXPECT_FALSE(NativeUI_CreateWindow(&window, nullptr, "t", "c", 0, 100, 100, true));
  EXPECT_EQ(window, nullptr);
  EXPECT_FALSE(NativeUI_HasDisplay());
  std::vector<std::string> answers;
  auto record = [](void *user, const char *path) {
    static_cast<std::vector<std::string> *>(user)->push_back(path);
  };
  EXPECT_TRUE(NativeUI_BrowseForFile(nullptr, "t", "/", "", &answers, record, 0, 1, "Text",
                                     "*.txt"));
  EXPECT_FALSE(NativeUI_BrowseForFolder(nullptr, "t", tree.Path("never/").c_str(), &answers,
                                        record));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], "");
  EXPECT_FALSE(PathExists(tree.Path("never")));
  TestRoot menu_description("{list:[{id:1,text:Open}]}");
  NativeUIMenu menu = nullptr;
  EXPECT_FALSE(NativeUI_CreatePopupMenu(menu_description.dict, &menu));
  EXPECT_EQ(menu, nullptr);
  EXPECT_TRUE(NativeUI_DestroyMenu(&menu));
  NativeUIDisplay display;
  EXPECT_FALSE(NativeUI_GetDisplayInfo(nullptr, &display));
  EXPECT_EQ(display.scale_factor, 1.0);
  int32_t x = 100;
  EXPECT_FALSE(NativeUI_ScaleToDpi(nullptr, &x, nullptr));
  EXPECT_EQ(x, 100);
  EXPECT_EQ(ProgressDialog_Create("Working", "Step 1"), nullptr);
  ProgressDialog *held = nullptr;
  EXPECT_FALSE(ProgressDialog_Open(&held, "Working", "Step 2"));
  EXPECT_FALSE(NativeUI_SetTaskbarOverlay(nullptr, nullptr));
  EXPECT_FALSE(NativeUI_SetTaskbarOverlay(nullptr, nullptr));
  // Each missing service is told once, however often it is asked for;
  // exactly once in a fresh copy of the program, where nothing asked before.
  EXPECT_EQ(log.Count("overlay icons are not available"), 1);
  if (getenv("KVT_FRESH_PROCESS") != nullptr) {
    EXPECT_EQ(log.Count("No X display"), 1);
    return;
  }
  EXPECT_LE(log.Count("No X display"), 1);
  setenv("KVT_FRESH_PROCESS", "1", 1);
  std::string out;
  bool ok = Tool_Run({"/proc/self/exe", "--gtest_filter=NativeUIHeadless.*"}, &out);
  unsetenv("KVT_FRESH_PROCESS");
  EXPECT_TRUE(ok) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(NativeUIModule, InitOnceAndTheAbortHook) {
  ChildResult twice = RunInChild([] {
    NativeUI_Init();
    NativeUI_Init();
    return 0;
  });
  EXPECT_FALSE(twice.exited && twice.code == 0);
  TempTree tree;
  ChildResult hooked = RunInChild([&] {
    StderrToFile err(tree.Path("abort.txt"));
    if (!NativeUI_Init()) return 1;
    NativeUI_AbortHook("core/x", 1, "Broken state");
    Debug_SetFlags(Debug_Flags() | DEBUG_FLAG_CMDLINE);
    NativeUI_AbortHook("core/x", 2, "Quiet");
    NativeUI_Uninit();
    return NativeUI_IsInitialized() ? 2 : 0;
  });
  EXPECT_TRUE(hooked.exited);
  EXPECT_EQ(hooked.code, 0);
  // The box (headless: standard error) shows the first message only.
  EXPECT_EQ(ReadTextFile(tree.Path("abort.txt")), "Internal error...: Broken state\n");
}

TEST(NativeUITaskbar, ProgressIsASignalOnTheSessionBus) {
  if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
  TempHome home;
  SessionBus bus;
  ASSERT_TRUE(bus.Start());
  int monitor_fd = -1;
  pid_t monitor = TestSpawnTool({"dbus-monitor", "--address", bus.address(),
                                 "type='signal',interface='com.canonical.Unity.LauncherEntry'"},
                                &monitor_fd);
  ASSERT_GT(monitor, 0);
  // The monitor is listening once it has reported its own connection.
  std::string seen;
  char ch;
  while (seen.find("NameLost") == std::string::npos && read(monitor_fd, &ch, 1) == 1) seen += ch;
  // In a child: the bus connection of a process is made once.
  ChildResult sent = RunInChild([] {
    setenv("GIO_LAUNCHED_DESKTOP_FILE", "/usr/share/applications/demo-app.desktop", 1);
    bool ok = !NativeUI_SetTaskbarProgress(nullptr, 101) &&
              !NativeUI_SetTaskbarProgress(nullptr, -3) &&
              NativeUI_SetTaskbarProgress(nullptr, 50) &&
              NativeUI_SetTaskbarProgress(nullptr, -1) &&
              NativeUI_SetTaskbarProgress(nullptr, -2);
    return ok ? 0 : 1;
  });
  EXPECT_TRUE(sent.exited);
  EXPECT_EQ(sent.code, 0);
  ChildResult fallback = RunInChild([] {
    unsetenv("GIO_LAUNCHED_DESKTOP_FILE");
    return NativeUI_SetTaskbarProgress(nullptr, 100) ? 0 : 1;
  });
  EXPECT_EQ(fallback.code, 0);
  // The monitor has printed both children's signals once the last is seen.
  while (seen.find("kvthost.desktop") == std::string::npos && read(monitor_fd, &ch, 1) == 1)
    seen += ch;
  kill(monitor, SIGTERM);
  std::string rest;
  TestFinishTool(monitor, monitor_fd, &rest);
  seen += rest;
  size_t first = seen.find("member=Update");
  ASSERT_NE(first, std::string::npos) << seen;
  std::string signals = seen.substr(first);
  // 50 %, indeterminate, none, then the fallback name: four signals, and
  // none for the values out of range.
  int count = 0;
  for (size_t at = signals.find("member=Update"); at != std::string::npos;
       at = signals.find("member=Update", at + 1))
    ++count;
  EXPECT_EQ(count, 4) << signals;
  EXPECT_NE(signals.find("application://demo-app.desktop"), std::string::npos) << signals;
  EXPECT_NE(signals.find("double 0.5"), std::string::npos) << signals;
  EXPECT_NE(signals.find("application://kvthost.desktop"), std::string::npos) << signals;
  EXPECT_NE(signals.find("double 1"), std::string::npos) << signals;
}

} // namespace

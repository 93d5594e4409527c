#include "core/linux/nativeui.h"

// Message boxes without a display: what the log and the standard error
// stream receive, and the hook every box passes through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/file_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/stderr_file.h"
#include "tests/support/temp_home.h"

namespace {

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

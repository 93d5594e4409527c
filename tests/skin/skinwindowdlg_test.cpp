// The dialog queue of a skinned window, on the private X server: the
// message-box mapping, main-thread and worker sequencing, real GTK file and
// folder dialogs driven by xdotool, and a release while a dialog is up.
#include "skin/skinwindowdlg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/linux/nativeui.h"
#include "core/thread.h"
#include "tests/support/file_tree.h"
#include "tests/support/skinwindow_fixture.h"
#include "tests/support/xvfb_display.h"

#include <gtk/gtk.h>

namespace {

// The message boxes shown through the hook: text, flags and thread.
struct BoxLog {
  std::mutex lock;
  std::vector<std::string> texts;
  std::vector<uint32_t> flags;
  bool off_main_thread = false;
  int32_t answer = NATIVEUI_IDOK;
};
BoxLog *g_boxes = nullptr;

int32_t RecordBox(void *, const char *text, const char *, uint32_t flags) {
  std::lock_guard<std::mutex> guard(g_boxes->lock);
  g_boxes->texts.push_back(text != nullptr ? text : "");
  g_boxes->flags.push_back(flags);
  if (Thread_GetCurrentId() != Thread_GetMainId()) g_boxes->off_main_thread = true;
  return g_boxes->answer;
}

class SkinWindowDlgTest : public SkinWindowFixture {
protected:
  SkinWindowDlgTest()
      : SkinWindowFixture({"BrowseForFileResponse", "BrowseForFolderResponse",
                           "MessageBoxResponse"}) {}
  void SetUp() override {
    StartWindows(true, "Skin Dialog Test");
    g_boxes = &boxes_;
  }
  void TearDown() override {
    SkinWindowFixture::TearDown();
    NativeUI_SetMessageBoxHook(nullptr);
    g_boxes = nullptr;
  }
  void HookBoxes(int32_t answer) {
    boxes_.answer = answer;
    NativeUI_SetMessageBoxHook(RecordBox);
  }
  std::string Info(const std::string &name) {
    const WindowNote *note = LastNote(name);
    return note != nullptr ? note->info : "(none)";
  }

  BoxLog boxes_;
};

TEST(SkinWindowDlgTable, MessageBoxButtonsIconsAndResults) {
  struct Case {
    int32_t type;
    uint32_t flags;
  };
  const Case cases[] = {
      {0x00, NATIVEUI_MB_OK},
      {0x01, NATIVEUI_MB_OK},
      {0x03, NATIVEUI_MB_OKCANCEL},
      {0x33, NATIVEUI_MB_OKCANCEL | NATIVEUI_MB_ICONQUESTION},
      {0x31, NATIVEUI_MB_OK | NATIVEUI_MB_ICONQUESTION}, // question before warning
      {0x0C, NATIVEUI_MB_YESNO},
      {0x0E, NATIVEUI_MB_YESNOCANCEL},
      {0x0D, NATIVEUI_MB_OK}, // the OK bit wins over Yes and No
      {0x2C, NATIVEUI_MB_YESNO | NATIVEUI_MB_ICONWARNING},
      {0x4E, NATIVEUI_MB_YESNOCANCEL | NATIVEUI_MB_ICONERROR},
      {0x70, NATIVEUI_MB_OK | NATIVEUI_MB_ICONQUESTION},
      {0x02, NATIVEUI_MB_OK}, // Cancel alone is no button set
  };
  for (const Case &c : cases)
    EXPECT_EQ(SkinWindowDlg_MessageBoxFlags(c.type), c.flags) << std::hex << c.type;
  EXPECT_EQ(SkinWindowDlg_ResultOf(NATIVEUI_IDOK), 1);
  EXPECT_EQ(SkinWindowDlg_ResultOf(NATIVEUI_IDCANCEL), 2);
  EXPECT_EQ(SkinWindowDlg_ResultOf(NATIVEUI_IDYES), 4);
  EXPECT_EQ(SkinWindowDlg_ResultOf(NATIVEUI_IDNO), 8);
  EXPECT_EQ(SkinWindowDlg_ResultOf(NATIVEUI_IDABORT), 0);
}

TEST_F(SkinWindowDlgTest, MainThreadModeAnswersInsideTheCall) {
  SkinWindow *window = Make("{}");
  SkinWindowDlg_SetUseThread(window->dialogs, false);
  HookBoxes(NATIVEUI_IDNO);
  ASSERT_TRUE(SkinWindowDlg_MessageBox(window->dialogs, "Remove it?", "Title", 0x0C));
  // Shown before the call returned; the answer comes at the next pass.
  ASSERT_EQ(boxes_.texts.size(), 1u);
  EXPECT_EQ(boxes_.flags[0], static_cast<uint32_t>(NATIVEUI_MB_YESNO));
  ASSERT_TRUE(PumpUntil([&] { return CountNotes("MessageBoxResponse") == 1; }));
  EXPECT_EQ(Info("MessageBoxResponse"), "{successful:true,result:8}");
}

TEST_F(SkinWindowDlgTest, ThreadModeShowsBoxesOneAfterAnotherOnTheMainThread) {
  SkinWindow *window = Make("{}");
  SkinWindowDlg_SetUseThread(window->dialogs, true);
  HookBoxes(NATIVEUI_IDOK);
  ASSERT_TRUE(SkinWindowDlg_MessageBox(window->dialogs, "first", "T", 1));
  ASSERT_TRUE(SkinWindowDlg_MessageBox(window->dialogs, "second", "T", 1));
  ASSERT_TRUE(PumpUntil([&] { return CountNotes("MessageBoxResponse") == 2; }));
  EXPECT_EQ(boxes_.texts, (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(boxes_.off_main_thread);
}

TEST_F(SkinWindowDlgTest, ARequestQueuedAsTheWorkerEndsStillRuns) {
  SkinWindow *window = Make("{}");
  SkinWindowDlg_SetUseThread(window->dialogs, true);
  HookBoxes(NATIVEUI_IDOK);
  // Each request lands while the worker of the previous one is on its way
  // out, at a slightly different moment each time.
  for (int i = 0; i < 60; i++) {
    ASSERT_TRUE(SkinWindowDlg_MessageBox(window->dialogs, "again", "T", 1));
    ASSERT_TRUE(PumpUntil([&] { return CountNotes("MessageBoxResponse") == i + 1; })) << i;
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 10)));
  }
}

// Answers the dialog titled title from a helper thread while the main thread
// sits in the dialog's loop: the location entry gets text (when given),
// then the key is pressed.
std::thread Answer(const std::string &title, const std::string &text, const std::string &key) {
  return std::thread([title, text, key]() {
    std::string xid = X_WaitForWindow(title);
    if (xid.empty()) return;
    X_Run({"xdotool", "windowactivate", "--sync", xid});
    if (!text.empty()) {
      X_Run({"xdotool", "key", "--delay", "100", "ctrl+l"});
      X_Run({"xdotool", "type", "--delay", "20", text});
    }
    X_Run({"xdotool", "key", "--delay", "200", key});
  });
}

TEST_F(SkinWindowDlgTest, FileDialogTypedPathAndEscape) {
  SkinWindow *window = Make("{}");
  SkinWindowDlg_SetUseThread(window->dialogs, false);
  TempTree tree;
  std::string file = tree.Write("pick me.txt", "x");

  std::thread typist = Answer("Pick a file", file, "Return");
  ASSERT_TRUE(SkinWindowDlg_BrowseForFile(window->dialogs, "Pick a file", "Text", "*.txt",
                                          tree.root().c_str(), ""));
  typist.join();
  // The file answer is delivered inside the call.
  EXPECT_EQ(Info("BrowseForFileResponse"), "{successful:true,path:\"" + file + "\"}");

  std::thread escaper = Answer("Pick again", "", "Escape");
  ASSERT_TRUE(SkinWindowDlg_BrowseForFile(window->dialogs, "Pick again", "Text", "*.txt",
                                          tree.root().c_str(), ""));
  escaper.join();
  EXPECT_EQ(Info("BrowseForFileResponse"), "{successful:false,path:\"\"}");
  EXPECT_EQ(CountNotes("BrowseForFileResponse"), 2);
}

TEST_F(SkinWindowDlgTest, FolderDialogAnswersAtTheNextPass) {
  SkinWindow *window = Make("{}");
  SkinWindowDlg_SetUseThread(window->dialogs, true);
  TempTree tree;
  std::string folder = tree.MakeDir("chosen");
  std::thread typist = Answer("Pick a folder", folder + "/", "Return");
  ASSERT_TRUE(SkinWindowDlg_BrowseForFolder(window->dialogs, "Pick a folder", tree.root().c_str()));
  ASSERT_TRUE(PumpUntil([&] { return CountNotes("BrowseForFolderResponse") == 1; }));
  typist.join();
  EXPECT_EQ(Info("BrowseForFolderResponse"), "{successful:true,path:\"" + folder + "/\"}");
}

// Releases the queue from inside the dialog's loop once the dialog is up.
struct ReleaseWhileUp {
  SkinWindowDlg **queue;
  bool released = false;
};

gboolean ReleaseWhenShown(gpointer user) {
  ReleaseWhileUp *state = static_cast<ReleaseWhileUp *>(user);
  GList *windows = gtk_window_list_toplevels();
  bool shown = false;
  for (GList *it = windows; it != nullptr; it = it->next) {
    const char *title = gtk_window_get_title(GTK_WINDOW(it->data));
    if (title != nullptr && std::string(title) == "Up for release" &&
        gtk_widget_get_mapped(GTK_WIDGET(it->data)))
      shown = true;
  }
  g_list_free(windows);
  if (!shown) return G_SOURCE_CONTINUE;
  SkinWindowDlg_Release(state->queue);
  state->released = true;
  return G_SOURCE_REMOVE;
}

TEST_F(SkinWindowDlgTest, ReleaseClosesTheDialogOnScreenWithoutResponses) {
  SkinWindow *window = Make("{}");
  SkinWindowDlg_SetUseThread(window->dialogs, true);
  HookBoxes(NATIVEUI_IDOK);
  TempTree tree;
  ASSERT_TRUE(SkinWindowDlg_BrowseForFolder(window->dialogs, "Up for release", tree.root().c_str()));
  ASSERT_TRUE(SkinWindowDlg_MessageBox(window->dialogs, "never shown", "T", 1));
  ReleaseWhileUp state{&window->dialogs};
  g_timeout_add(50, ReleaseWhenShown, &state);
  ASSERT_TRUE(PumpUntil([&] { return state.released; }));
  EXPECT_EQ(window->dialogs, nullptr);
  // A few more passes: nothing arrives, the waiting box never shows.
  for (int i = 0; i < 5; i++) PumpUntil([] { return true; });
  EXPECT_EQ(CountNotes("BrowseForFolderResponse"), 0);
  EXPECT_EQ(CountNotes("MessageBoxResponse"), 0);
  EXPECT_TRUE(boxes_.texts.empty());
}

TEST_F(SkinWindowDlgTest, WrongObjectAborts) {
  uint32_t not_a_queue[8] = {0x12345678};
  EXPECT_DEATH(SkinWindowDlg_MessageBox(reinterpret_cast<SkinWindowDlg *>(not_a_queue), "t", "c", 1),
               "Class mismatch pointer");
  SkinWindow *window = Make("{}");
  EXPECT_DEATH(SkinWindowDlg_MessageBox(window->dialogs, nullptr, "c", 1), "Pointer is NULL");
}

} // namespace

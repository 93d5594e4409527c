// Other programs' windows and the keyboard on a private X server (Xvfb) with
// openbox managing it: windows of a small GTK program in child processes and
// of xmessage, found by class and title and asked to close; the Control key
// pressed and released with xdotool.
#include "core/linux/platform.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/core.h"
#include "tests/support/exe_tools.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"
#include "tests/support/window_program.h"
#include "tests/support/xvfb_display.h"

namespace {

// Polls until done() holds, a minute at most.
bool WaitUntil(const std::function<bool()> &done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

PlatformWindow Find(const char *title, const char *class_name, bool visible_only) {
  PlatformWindow found = 0;
  Platform_FindWindow(title, class_name, visible_only, &found);
  return found;
}

// DISPLAY as the test set it, put back when the scope ends.
class DisplayScope {
public:
  DisplayScope() {
    const char *value = getenv("DISPLAY");
    had_ = value != nullptr;
    if (had_) saved_ = value;
  }
  ~DisplayScope() {
    if (had_)
      setenv("DISPLAY", saved_.c_str(), 1);
    else
      unsetenv("DISPLAY");
  }

private:
  bool had_ = false;
  std::string saved_;
};

class X11Test : public ::testing::Test {
protected:
  void SetUp() override {
    if (!Tool_Available("Xvfb")) GTEST_SKIP() << "no Xvfb";
    ASSERT_NE(XvfbDisplay_Shared(true), nullptr);
  }
  // Starts a window program and waits until the manager lists its window
  // (it maps the window a moment before): found by its class, as its id.
  WindowProgram &Start(const WindowProgramOptions &options) {
    programs_.push_back(std::make_unique<WindowProgram>());
    WindowProgram &program = *programs_.back();
    EXPECT_TRUE(program.Start(options)) << options.class_name;
    EXPECT_TRUE(WaitUntil([&] {
      return Find(nullptr, options.class_name.c_str(), !options.hidden) == program.xid();
    })) << options.class_name;
    return program;
  }
  std::vector<std::unique_ptr<WindowProgram>> programs_;
};

// ---- Finding windows --------------------------------------------------------------

TEST_F(X11Test, FindsOtherProgramsWindowsByClassFirstThenByTitle) {
  WindowProgramOptions options;
  options.class_name = "KVTSkinWindow";
  options.instance = "kvt-skin";
  options.title = "Kavrel Setup\nsecond line";
  PlatformWindow main = Start(options).xid();
  options.class_name = "Other";
  options.instance = "kvt-other";
  options.title = "KVTSkinWindow";
  PlatformWindow titled = Start(options).xid();
  options.class_name = "KVTHostWindow";
  options.instance = "kvt-host";
  options.title = "Host";
  options.hidden = true;
  PlatformWindow hidden = Start(options).xid();
  ASSERT_NE(main, 0u);
  ASSERT_NE(titled, 0u);
  ASSERT_NE(hidden, 0u);

  struct Case {
    const char *title;
    const char *class_name;
    bool visible_only;
    PlatformWindow expected; // 0: none
  } cases[] = {
      {nullptr, "KVTHostWindow", false, hidden},
      {nullptr, "KVTHostWindow", true, 0},
      {nullptr, "KVT*Window", true, main},
      {nullptr, "kvt-host", false, hidden},            // the program name part of the class
      {"KVTSkinWindow", "KVTSkinWindow", false, main}, // the class wins over the later title
      {"KVTSkinWindow", "NoSuchClass", false, titled},
      {"Kavrel Setup\nsecond line", "", false, main},
      {"Host", nullptr, false, hidden},
      {"Host", nullptr, true, 0},
      {"kavrel*", nullptr, false, 0}, // exact case
      {nullptr, "kvtskinwindow", false, 0},
      {"Kavrel Setup*", nullptr, true, main},
      {nullptr, nullptr, false, 0},
      {nullptr, "", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.title ? c.title : "-") + " / " +
                 (c.class_name ? c.class_name : "-") + (c.visible_only ? " visible" : ""));
    PlatformWindow found = 77;
    EXPECT_EQ(Platform_FindWindow(c.title, c.class_name, c.visible_only, &found), c.expected != 0);
    EXPECT_EQ(found, c.expected);
  }
  EXPECT_TRUE(Platform_FindWindow(nullptr, "Other", false, nullptr));
}

// Titles: the UTF-8 _NET_WM_NAME, else WM_NAME in ISO 8859-1 (as older
// toolkits write it), read up to 319 characters.
TEST_F(X11Test, TitlesComeFromEitherNameProperty) {
  WindowProgramOptions options;
  options.class_name = "KVTLongTitle";
  options.title = std::string(319, 'a') + "END";
  Start(options);
  EXPECT_FALSE(Platform_FindWindow("*END", nullptr, true, nullptr));
  EXPECT_TRUE(Platform_FindWindow(std::string(319, 'a').c_str(), nullptr, true, nullptr));

  options.class_name = "KVTLatin";
  options.title = "Caf\xc3\xa9 cr\xc3\xa8me";
  WindowProgram &latin = Start(options);
  std::string xid = std::to_string(latin.xid());
  ASSERT_TRUE(X_Run({"xprop", "-id", xid, "-remove", "_NET_WM_NAME"}));
  std::string name;
  ASSERT_TRUE(X_Run({"xprop", "-id", xid, "_NET_WM_NAME", "WM_NAME"}, &name));
  ASSERT_NE(name.find("_NET_WM_NAME:  not found"), std::string::npos) << name;
  ASSERT_NE(name.find("WM_NAME(STRING)"), std::string::npos) << name;
  EXPECT_EQ(Find("Caf\xc3\xa9 cr\xc3\xa8me", nullptr, true), latin.xid());

  // xmessage (an X Toolkit program) writes only WM_NAME, and no process id.
  if (!Tool_Available("xmessage")) return;
  pid_t pid = fork();
  if (pid == 0) {
    execlp("xmessage", "xmessage", "-title", "Greetings from Xt", "hello",
           static_cast<char *>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  PlatformWindow message = 0;
  EXPECT_TRUE(WaitUntil([&] { return (message = Find("Greetings*", nullptr, true)) != 0; }));
  EXPECT_EQ(Find(nullptr, "Xmessage", true), message);
  EXPECT_EQ(Find(nullptr, "xmessage", true), message);
  EXPECT_FALSE(Platform_CloseProcessWindows(static_cast<uint32_t>(pid)));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A minimised window is still shown in the sense of the query (the manager
// unmaps it); a window hidden by its program is not.
TEST_F(X11Test, MinimisedWindowsCountAsVisible) {
  WindowProgramOptions options;
  options.class_name = "KVTMinimised";
  WindowProgram &program = Start(options);
  std::string xid = std::to_string(program.xid());
  ASSERT_TRUE(X_Run({"xdotool", "windowminimize", xid}));
  ASSERT_TRUE(WaitUntil([&] {
    std::string state;
    return X_Run({"xprop", "-id", xid, "WM_STATE"}, &state) &&
           state.find("Iconic") != std::string::npos;
  }));
  std::string info;
  ASSERT_TRUE(X_Run({"xwininfo", "-id", xid}, &info));
  EXPECT_NE(info.find("IsUnMapped"), std::string::npos) << info;
  EXPECT_EQ(Find(nullptr, "KVTMinimised", true), program.xid());
}

// ---- Close requests -----------------------------------------------------------------

TEST_F(X11Test, ACloseRequestEndsTheProgramThroughItsOwnHandler) {
  WindowProgramOptions options;
  options.class_name = "KVTClosing";
  WindowProgram &program = Start(options);
  pid_t pid = program.pid();
  EXPECT_TRUE(Platform_CloseProcessWindows(static_cast<uint32_t>(pid)));
  EXPECT_TRUE(program.WaitForLine("closing"));
  WindowProgramEnd end = program.WaitForEnd();
  ASSERT_TRUE(end.ended);
  EXPECT_TRUE(end.exited) << "ended by signal " << end.signal;
  EXPECT_EQ(end.code, 0);
  // Its windows went with it.
  EXPECT_TRUE(
      WaitUntil([] { return !Platform_FindWindow(nullptr, "KVTClosing", false, nullptr); }));
  EXPECT_FALSE(Platform_CloseProcessWindows(static_cast<uint32_t>(pid)));
}

TEST_F(X11Test, AProgramThatRefusesKeepsRunning) {
  WindowProgramOptions options;
  options.class_name = "KVTStubborn";
  options.ignore_close = true;
  WindowProgram &program = Start(options);
  EXPECT_TRUE(Platform_CloseProcessWindows(static_cast<uint32_t>(program.pid())));
  EXPECT_TRUE(program.WaitForLine("close-request"));
  EXPECT_TRUE(Platform_CloseProcessWindows(static_cast<uint32_t>(program.pid())));
  EXPECT_TRUE(program.WaitForLine("close-request"));
  EXPECT_EQ(Find(nullptr, "KVTStubborn", true), program.xid());
  EXPECT_EQ(waitpid(program.pid(), nullptr, WNOHANG), 0) << "it still runs";
}

TEST_F(X11Test, AProcessWithoutWindowsIsLeftAlone) {
  pid_t child = fork();
  if (child == 0) {
    for (;;) pause();
  }
  ASSERT_GT(child, 0);
  EXPECT_FALSE(Platform_CloseProcessWindows(static_cast<uint32_t>(child)));
  EXPECT_FALSE(Platform_CloseProcessWindows(0));
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0) << "no signal ended it";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// Without a window manager the top-level windows are the root's children,
// and a close request goes to the window itself (WM_DELETE_WINDOW).
TEST_F(X11Test, WithoutAWindowManagerWindowsAreFoundAndClosedDirectly) {
  DisplayScope scope;
  XvfbDisplay bare;
  ASSERT_TRUE(bare.Start(640, 480));
  std::string clients;
  X_Run({"xprop", "-root", "_NET_CLIENT_LIST"}, &clients);
  ASSERT_EQ(clients.find("window id"), std::string::npos) << clients;

  WindowProgramOptions options;
  options.class_name = "KVTUnmanaged";
  options.title = "Bare";
  WindowProgram &program = Start(options);
  EXPECT_EQ(Find("Bare", nullptr, true), program.xid());
  EXPECT_TRUE(Platform_CloseProcessWindows(static_cast<uint32_t>(program.pid())));
  EXPECT_TRUE(program.WaitForLine("closing"));
  WindowProgramEnd end = program.WaitForEnd();
  ASSERT_TRUE(end.ended);
  EXPECT_TRUE(end.exited) << "ended by signal " << end.signal;
  EXPECT_EQ(end.code, 0);
}

// Windows that come and go while a query reads them are passed over; the
// process is never ended by an X error about them.
TEST_F(X11Test, WindowsVanishingDuringQueriesDoNoHarm) {
  WindowProgramOptions options;
  options.class_name = "KVTChurn";
  options.churn = true;
  WindowProgram &churn = Start(options);
  pid_t bystander = fork();
  if (bystander == 0) {
    for (;;) pause();
  }
  ASSERT_GT(bystander, 0);
  for (int i = 0; i < 100; i++) {
    EXPECT_EQ(Find(nullptr, "KVTChurn", true), churn.xid()) << i;
    Platform_FindWindow("churn-gone", nullptr, false, nullptr);
    EXPECT_FALSE(Platform_CloseProcessWindows(static_cast<uint32_t>(bystander)));
  }
  kill(bystander, SIGKILL);
  waitpid(bystander, nullptr, 0);
  EXPECT_FALSE(churn.Said("close-request"));
}

// ---- The keyboard -------------------------------------------------------------------

bool KeyStateIs(bool down, uint32_t *flags) {
  return WaitUntil([&] { return Platform_GetKeyState(flags) == down; });
}

TEST_F(X11Test, ControlKeyStateFollowsTheKeyboard) {
  uint32_t flags = 0x10;
  EXPECT_FALSE(Platform_GetKeyState(&flags));
  EXPECT_EQ(flags, 0x10u);
  for (const char *key : {"Control_L", "Control_R"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(X_Run({"xdotool", "keydown", key}));
    flags = 0x10;
    bool down = KeyStateIs(true, &flags);
    uint32_t debug_flags = down ? Debug_ParseFlags("kvthost") : 0;
    ASSERT_TRUE(X_Run({"xdotool", "keyup", key}));
    ASSERT_TRUE(down);
    EXPECT_EQ(flags, 0x10u | PLATFORM_KEY_STATE_CONTROL);
    // Held at start-up, it turns on logging to a file on the desktop.
    EXPECT_EQ(debug_flags & (PLATFORM_KEY_STATE_CONTROL | DEBUG_FLAG_FILE),
              PLATFORM_KEY_STATE_CONTROL | DEBUG_FLAG_FILE);
    flags = 0x10;
    EXPECT_TRUE(KeyStateIs(false, &flags));
    EXPECT_EQ(flags, 0x10u);
  }
  ASSERT_TRUE(X_Run({"xdotool", "keydown", "shift"}));
  EXPECT_FALSE(Platform_GetKeyState(&flags));
  ASSERT_TRUE(X_Run({"xdotool", "keyup", "shift"}));
  EXPECT_EQ(Debug_ParseFlags("kvthost") & DEBUG_FLAG_FILE, 0u);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Platform_GetKeyState(nullptr), "Pointer is NULL");
}

// ---- Without a display -----------------------------------------------------------------

TEST(X11NoDisplayTest, NothingIsFoundAndTheReasonIsLoggedOnce) {
  DisplayScope scope;
  for (const char *display : {static_cast<const char *>(nullptr), "", ":4093"}) {
    SCOPED_TRACE(display ? display : "unset");
    if (display != nullptr)
      setenv("DISPLAY", display, 1);
    else
      unsetenv("DISPLAY");
    PlatformWindow found = 77;
    EXPECT_FALSE(Platform_FindWindow("*", "*", false, &found));
    EXPECT_EQ(found, 0u);
    EXPECT_FALSE(Platform_CloseProcessWindows(Platform_GetProcessId()));
    uint32_t flags = 0x10;
    EXPECT_FALSE(Platform_GetKeyState(&flags));
    EXPECT_EQ(flags, 0x10u);
  }
  // In a fresh process: a query before the log is on (the Control key at
  // start-up) says nothing, the first one after it says why, later ones
  // nothing.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        uint32_t flags = 0;
        Platform_GetKeyState(&flags);
        TempHome home;
        int lines = 0;
        {
          LogCapture log(home.Join("log.txt"));
          for (int i = 0; i < 3; i++) Platform_FindWindow("*", nullptr, false, nullptr);
          setenv("DISPLAY", ":4093", 1);
          Platform_CloseProcessWindows(1);
          lines = log.Count("No X display (DISPLAY is not set)") * 10 + log.Count("No X display");
        }
        exit(lines);
      },
      testing::ExitedWithCode(11), "");
}

} // namespace

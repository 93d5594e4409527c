// Console control events install process-wide signal handlers, so they have a
// test program of their own.
#include "core/linux/platform.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

std::mutex g_lock;
std::condition_variable g_arrived;
std::vector<uint32_t> g_events;

bool RecordEvent(uint32_t event) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_events.push_back(event);
  g_arrived.notify_all();
  return true;
}

// Waits for the next event; the time limit only keeps a broken build from hanging.
bool NextEvent(uint32_t *event) {
  std::unique_lock<std::mutex> lock(g_lock);
  if (!g_arrived.wait_for(lock, std::chrono::seconds(60), [] { return !g_events.empty(); }))
    return false;
  *event = g_events.front();
  g_events.erase(g_events.begin());
  return true;
}

class ConsoleTest : public ::testing::Test {
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void TearDown() override { Platform_SetConsoleCtrlHook(nullptr); }
};

TEST_F(ConsoleTest, WithoutAHookSignalsKeepTheirDefaultAction) {
  EXPECT_EXIT(
      {
        Platform_SetConsoleCtrlHook(nullptr);
        Platform_InstallConsoleCtrlHandler();
        kill(getpid(), SIGTERM);
        for (;;) pause();
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST_F(ConsoleTest, SignalsReachTheHookAsConsoleEvents) {
  ASSERT_TRUE(Platform_SetConsoleCtrlHook(RecordEvent));
  ASSERT_TRUE(Platform_InstallConsoleCtrlHandler());
  EXPECT_TRUE(Platform_InstallConsoleCtrlHandler()); // once per process
  struct Case {
    int signal_number;
    uint32_t event;
  };
  const Case cases[] = {{SIGINT, PLATFORM_CTRL_C},
                        {SIGHUP, PLATFORM_CTRL_CLOSE},
                        {SIGTERM, PLATFORM_CTRL_SHUTDOWN},
                        {SIGINT, PLATFORM_CTRL_C}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.signal_number);
    ASSERT_EQ(kill(getpid(), c.signal_number), 0);
    uint32_t event = 99;
    ASSERT_TRUE(NextEvent(&event));
    EXPECT_EQ(event, c.event);
  }
  // The process is still here: handled events do not end it.
}

TEST_F(ConsoleTest, HandlerForwardsToTheHook) {
  EXPECT_TRUE(Platform_ConsoleCtrlHandler(PLATFORM_CTRL_BREAK)); // no hook: still handled
  Platform_SetConsoleCtrlHook(RecordEvent);
  EXPECT_TRUE(Platform_ConsoleCtrlHandler(PLATFORM_CTRL_LOGOFF));
  uint32_t event = 99;
  ASSERT_TRUE(NextEvent(&event));
  EXPECT_EQ(event, static_cast<uint32_t>(PLATFORM_CTRL_LOGOFF));
}

TEST_F(ConsoleTest, AHangUpIgnoredByWhoeverStartedUsStaysIgnored) {
  // As under nohup: the hang-up is ignored before the handler comes. The
  // hook hears the termination that follows, and the hang-up never.
  EXPECT_EXIT(
      {
        signal(SIGHUP, SIG_IGN);
        Platform_SetConsoleCtrlHook(RecordEvent);
        Platform_InstallConsoleCtrlHandler();
        kill(getpid(), SIGHUP);
        kill(getpid(), SIGTERM);
        uint32_t event = 99;
        if (!NextEvent(&event)) _exit(3);
        _exit(event == PLATFORM_CTRL_SHUTDOWN ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace

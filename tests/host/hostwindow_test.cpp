// The main-thread wake: events posted from other threads reach the main thread
// through the host's message channel, one pending wake at a time.
#include "host/linux/hostwindow.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/eventqueue.h"
#include "core/thread.h"
#include "tests/support/temp_home.h"

namespace {

class HostWindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(Core_Init(home_.Join("host.log").c_str(), "1.0", 0));
    ASSERT_TRUE(Thread_Init());
    ASSERT_TRUE(EventQueue_InitGlobal());
    ASSERT_TRUE(Host_InitWindow());
    Thread_SetMainWakeCallback(Host_WakeMainThread);
  }
  void TearDown() override {
    Thread_SetMainWakeCallback(nullptr);
    Host_UninitWindow();
    Thread_Uninit();
    EventQueue_UninitGlobal();
    Core_Uninit();
  }

  static bool Pending() {
    struct pollfd wait = {Host_GetWindowHandle(), POLLIN, 0};
    return poll(&wait, 1, 0) == 1;
  }

  TempHome home_;
};

std::atomic<int> g_ran{0};
std::atomic<uint32_t> g_ran_on{0};

void CountRun(void *, void *) {
  g_ran_on = Thread_GetCurrentId();
  g_ran++;
}

} // namespace

TEST_F(HostWindowTest, EventFromAnotherThreadRunsOnTheMainThread) {
  g_ran = 0;
  g_ran_on = 0;
  std::thread poster([] { EventQueue_Post(nullptr, nullptr, nullptr, 0, CountRun, __FILE__, __LINE__); });
  poster.join();
  EXPECT_TRUE(Pending());
  EXPECT_EQ(g_ran, 0); // nothing runs until the main thread takes the message
  ASSERT_TRUE(Host_WaitMessage(1000));
  EXPECT_EQ(g_ran, 1);
  EXPECT_EQ(g_ran_on, Thread_GetMainId());
  EXPECT_FALSE(Pending());
}

TEST_F(HostWindowTest, AtMostOneWakeIsPendingAtATime) {
  g_ran = 0;
  std::vector<std::thread> posters;
  for (int i = 0; i < 8; i++)
    posters.emplace_back([] {
      for (int j = 0; j < 50; j++) EventQueue_Post(nullptr, nullptr, nullptr, 0, CountRun, __FILE__, __LINE__);
    });
  for (std::thread &poster : posters) poster.join();
  ASSERT_TRUE(Host_WaitMessage(1000));
  EXPECT_FALSE(Pending()); // one message carried every wake
  EXPECT_EQ(g_ran, 400);
}

TEST_F(HostWindowTest, WakeWithoutDueEventsPostsNothing) {
  EXPECT_TRUE(Host_WakeMainThread(0, false));
  EXPECT_FALSE(Pending());
  EXPECT_TRUE(Host_WakeMainThread(0, true));
  EXPECT_TRUE(Pending());
  EXPECT_TRUE(Host_HandleMessages());
  EXPECT_FALSE(Pending());
}

TEST_F(HostWindowTest, WakeDuringATickLeavesTheFlushToTheTick) {
  g_ran = 0;
  Host_SetInUpdate(true);
  std::thread poster([] { EventQueue_Post(nullptr, nullptr, nullptr, 0, CountRun, __FILE__, __LINE__); });
  poster.join();
  ASSERT_TRUE(Host_WaitMessage(1000));
  EXPECT_EQ(g_ran, 0);
  Host_SetInUpdate(false);
  EventQueue_Flush(nullptr); // the tick's own flush
  EXPECT_EQ(g_ran, 1);
}

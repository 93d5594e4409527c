// The main-thread wake: events posted from other threads reach the main thread
// through the host's message channel, one pending wake at a time.
#include "host/linux/hostwindow.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <poll.h>

#include <functional>
#include <string>

#include <atomic>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/eventqueue.h"
#include "core/thread.h"
#include "skin/webbrowser.h"
#include "tests/support/recording_engine.h"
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
  ASSERT_TRUE(Host_WaitMessage(60000));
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
  ASSERT_TRUE(Host_WaitMessage(60000));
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
  ASSERT_TRUE(Host_WaitMessage(60000));
  EXPECT_EQ(g_ran, 0);
  Host_SetInUpdate(false);
  EventQueue_Flush(nullptr); // the tick's own flush
  EXPECT_EQ(g_ran, 1);
}

// ---- The loop: the window's source on the default main context ---------------------------

namespace {

double g_clock = 0;
double TestClock() { return g_clock; }

int g_ticks_seen = 0;
bool g_tick_answer = true;
std::function<void()> g_in_tick;

bool CountTick() {
  g_ticks_seen++;
  if (g_in_tick) g_in_tick();
  return g_tick_answer;
}

// The engine's loop is the default main context; the tests turn it by hand,
// as the engine would, with the recording engine installed for the quit.
class HostLoopTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(Core_Init(home_.Join("host.log").c_str(), "1.0", 0));
    ASSERT_TRUE(Thread_Init());
    ASSERT_TRUE(EventQueue_InitGlobal());
    RecordingEngine_Reset();
    ASSERT_TRUE(WebBrowser_Init(RecordingEngine_Table(), ""));
    g_clock = 100;
    g_ticks_seen = 0;
    g_tick_answer = true;
    g_in_tick = nullptr;
    Host_SetClock(TestClock);
    Host_SetTickFunction(CountTick);
    ASSERT_TRUE(Host_AttachWindow());
    Thread_SetMainWakeCallback(Host_WakeMainThread);
  }
  void TearDown() override {
    Thread_SetMainWakeCallback(nullptr);
    Host_DestroyWindow();
    Host_SetTickFunction(nullptr);
    Host_SetClock(nullptr);
    WebBrowser_Shutdown();
    Thread_Uninit();
    EventQueue_UninitGlobal();
    Core_Uninit();
  }

  static bool QuitRecorded() {
    for (const std::string &call : RecordingEngine_Calls())
      if (call.rfind("QuitMessageLoop", 0) == 0) return true;
    return false;
  }

  TempHome home_;
};

// Re-posts itself on every pass, the way a busy engine keeps its loop full,
// and lets the test clock run 1 ms each time.
gboolean Flood(gpointer) {
  g_clock += 0.001;
  return G_SOURCE_CONTINUE;
}

} // namespace

TEST_F(HostLoopTest, TimerTicksComeThroughTheEnginesLoop) {
  // With the test clock standing still only the 15 ms timer posts ticks.
  for (int pass = 0; pass < 100000 && g_ticks_seen < 3; pass++) g_main_context_iteration(nullptr, TRUE);
  EXPECT_GE(g_ticks_seen, 3);
  EXPECT_EQ(Host_GetTickCount(), static_cast<uint64_t>(g_ticks_seen));
}

TEST_F(HostLoopTest, TicksKeepComingWhileIdlesFloodTheLoop) {
  for (guint priority : {G_PRIORITY_DEFAULT_IDLE, G_PRIORITY_DEFAULT}) {
    SCOPED_TRACE(priority);
    g_ticks_seen = 0;
    guint flood = g_idle_add_full(priority, Flood, nullptr, nullptr);
    double start = g_clock;
    for (int pass = 0; pass < 3000; pass++) g_main_context_iteration(nullptr, FALSE);
    g_source_remove(flood);
    // One tick for every 15 ms of the flood's clock, less the pass that
    // crosses each threshold.
    double elapsed = g_clock - start;
    EXPECT_GE(g_ticks_seen, static_cast<int>(elapsed / 0.016) - 1) << elapsed;
  }
}

TEST_F(HostLoopTest, ATickAnsweringFalseQuitsTheEnginesLoop) {
  g_tick_answer = false;
  RecordingEngine_ClearCalls();
  for (int pass = 0; pass < 100000 && g_ticks_seen == 0; pass++) g_main_context_iteration(nullptr, TRUE);
  EXPECT_TRUE(QuitRecorded());
}

TEST_F(HostLoopTest, ANestedLoopInsideATickRunsNoTickAndNoFlush) {
  g_ran = 0;
  int nested_ticks = -1;
  g_in_tick = [&nested_ticks] {
    if (nested_ticks >= 0) return; // only the first tick nests
    int before = g_ticks_seen;
    std::thread poster([] { EventQueue_Post(nullptr, nullptr, nullptr, 0, CountRun, __FILE__, __LINE__); });
    poster.join();
    // A modal dialog's loop: time passes and the wake arrives meanwhile.
    for (int pass = 0; pass < 50; pass++) {
      g_clock += 0.02;
      g_main_context_iteration(nullptr, FALSE);
    }
    nested_ticks = g_ticks_seen - before;
    EXPECT_EQ(g_ran, 0); // the wake left the flush to the running tick
    EventQueue_Flush(nullptr);
  };
  for (int pass = 0; pass < 100000 && nested_ticks < 0; pass++) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(nested_ticks, 0);
  EXPECT_EQ(g_ran, 1);
  // The wake was taken: nothing runs twice later.
  for (int pass = 0; pass < 20; pass++) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(g_ran, 1);
  EXPECT_FALSE(Host_HandleMessages()); // no wake message left
}

TEST_F(HostLoopTest, ASecondTimerMessageWhileItsTickIsPendingPostsNothing) {
  int before = g_ticks_seen;
  EXPECT_TRUE(Host_WndProc(HOST_MESSAGE_TIMER, HOST_TIMER_ID));
  EXPECT_TRUE(Host_WndProc(HOST_MESSAGE_TIMER, HOST_TIMER_ID));
  EXPECT_FALSE(Host_WndProc(HOST_MESSAGE_TIMER, 999)); // not the host's timer
  // One pass runs every tick posted so far.
  g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(g_ticks_seen, before + 1);
  // The tick cleared the flag: the next timer message posts again.
  EXPECT_TRUE(Host_WndProc(HOST_MESSAGE_TIMER, HOST_TIMER_ID));
  g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(g_ticks_seen, before + 2);
}

// Worker threads: start and join, the wake, stop and done signals, thread ids,
// the main-thread wake callback and the final drain of a thread's queue.
#include "core/thread.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "core/core.h"
#include "core/eventqueue.h"
#include "core/linux/signal.h"
#include "tests/support/temp_home.h"
#include "tests/support/thread_standing.h"

namespace {

class ThreadTest : public ::testing::Test {
protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Thread_Init();
    EventQueue_InitGlobal();
  }
  void TearDown() override {
    EventQueue_UninitGlobal();
    Thread_Uninit();
  }
};

// A one-shot gate between two threads (a manual-reset signal).
class Gate {
public:
  Gate() : signal_(Signal_Create()) {}
  ~Gate() { Signal_Delete(&signal_); }
  void Open() { Signal_Set(signal_, true, __FILE__, __LINE__); }
  bool Wait(int32_t timeout_ms = -1) {
    bool signalled = false;
    Signal_Wait(signal_, &signalled, timeout_ms, __FILE__, __LINE__);
    return signalled;
  }

private:
  Signal *signal_;
};

// ---- Start, ids and join ------------------------------------------------------------

struct Identity {
  uint32_t seen_id = 0;
  bool own_record = false;
  bool queue_owned = false;
  char queue_name[32] = {};
};

uint32_t ReportIdentity(void *user) {
  auto *identity = static_cast<Identity *>(user);
  identity->seen_id = Thread_GetCurrentId();
  Thread *self = nullptr;
  if (Thread_FindById(identity->seen_id, &self)) {
    identity->own_record = Thread_GetId(self) == identity->seen_id;
    Thread_Release(&self);
  }
  EventQueue *queue = Thread_GetEventQueue(identity->seen_id);
  if (queue != nullptr) {
    identity->queue_owned = EventQueue_GetThreadId(queue) == identity->seen_id;
    EventQueue_GetName(queue, identity->queue_name, sizeof(identity->queue_name));
    EventQueue_Release(&queue);
  }
  return 42;
}

TEST_F(ThreadTest, StartRunsTheFunctionOnItsOwnThread) {
  EXPECT_EQ(Thread_GetMainId(), Thread_GetCurrentId());
  EXPECT_EQ(Thread_GetCurrentId(), static_cast<uint32_t>(gettid()));

  Identity identity;
  Thread *thread = nullptr;
  ASSERT_TRUE(Thread_Create(&thread, &identity, ReportIdentity));
  ASSERT_NE(thread, nullptr);
  uint32_t id = Thread_GetId(thread);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, Thread_GetMainId());
  EXPECT_TRUE(Thread_Join(-1, &thread));
  EXPECT_EQ(thread, nullptr);

  EXPECT_EQ(identity.seen_id, id);
  EXPECT_TRUE(identity.own_record);
  EXPECT_TRUE(identity.queue_owned);
  EXPECT_EQ(std::string(identity.queue_name), "Thread-" + std::to_string(id));
  EXPECT_EQ(Thread_GetId(nullptr), 0u);
}

TEST_F(ThreadTest, LookupsByIdFindOnlyStartedThreads) {
  Gate started, finish;
  struct Gates {
    Gate *started;
    Gate *finish;
  } gates{&started, &finish};
  Thread *thread = nullptr;
  ASSERT_TRUE(Thread_Create(&thread, &gates, [](void *user) -> uint32_t {
    auto *g = static_cast<Gates *>(user);
    g->started->Open();
    g->finish->Wait();
    return 0;
  }));
  started.Wait();
  uint32_t id = Thread_GetId(thread);

  Thread *found = nullptr;
  EXPECT_TRUE(Thread_FindById(id, &found));
  EXPECT_EQ(found, thread);
  Thread_Release(&found);
  EXPECT_EQ(found, nullptr);
  EventQueue *queue = Thread_GetEventQueue(id);
  EXPECT_NE(queue, nullptr);
  EventQueue_Release(&queue);

  // The main thread has no record; its queue is the "Global" one.
  EXPECT_FALSE(Thread_FindById(Thread_GetMainId(), &found));
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(Thread_GetEventQueue(Thread_GetMainId()), nullptr);
  uint32_t stranger = 0;
  std::thread([&] { stranger = Thread_GetCurrentId(); }).join();
  EXPECT_FALSE(Thread_FindById(stranger, &found));
  EXPECT_FALSE(Thread_RequestStop(stranger));

  finish.Open();
  EXPECT_TRUE(Thread_Join(-1, &thread));
  // Once ended, the thread is no longer found.
  EXPECT_FALSE(Thread_FindById(id, &found));
  EXPECT_FALSE(Thread_RequestStop(id));
}

TEST_F(ThreadTest, JoinWaitsForTheDoneSignal) {
  Thread *none = nullptr;
  EXPECT_TRUE(Thread_Join(0, &none)); // a NULL thread is joined at once

  Gate finish;
  Thread *thread = nullptr;
  ASSERT_TRUE(Thread_Create(&thread, &finish, [](void *user) -> uint32_t {
    static_cast<Gate *>(user)->Wait();
    return 0;
  }));
  EXPECT_FALSE(Thread_Join(0, &thread));
  EXPECT_NE(thread, nullptr); // the caller keeps its reference
  EXPECT_FALSE(Thread_Join(10, &thread));
  finish.Open();
  EXPECT_TRUE(Thread_Join(-1, &thread));
  EXPECT_EQ(thread, nullptr);
}

TEST_F(ThreadTest, ReleasingBeforeTheEndLeavesTheThreadRunning) {
  Gate finish;
  Thread *thread = nullptr;
  ASSERT_TRUE(Thread_Create(&thread, &finish, [](void *user) -> uint32_t {
    static_cast<Gate *>(user)->Wait();
    return 0;
  }));
  uint32_t id = Thread_GetId(thread);
  Thread *found = nullptr;
  ASSERT_TRUE(Thread_FindById(id, &found));
  Thread_Release(&thread);
  EXPECT_EQ(thread, nullptr);
  // The creator's reference is gone; the record stays listed and joinable.
  Thread *again = nullptr;
  EXPECT_TRUE(Thread_FindById(id, &again));
  EXPECT_EQ(again, found);
  Thread_Release(&again);
  finish.Open();
  EXPECT_TRUE(Thread_Join(-1, &found));
}

// ---- Stop, wake and done ------------------------------------------------------------

struct Loop {
  std::atomic<int> rounds{0};
};

// The usual worker loop: sleep on the wake signal until a stop is requested.
uint32_t WorkerLoop(void *user) {
  auto *loop = static_cast<Loop *>(user);
  while (!Thread_WaitForStop(0)) {
    Thread_WaitForWake(-1);
    Thread_ProcessEvents();
    loop->rounds++;
  }
  return 7;
}

// True once the thread sleeps in the kernel.
bool IsThreadBlocked(uint32_t tid) {
  std::string stat = ReadTextFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() &&
         (stat[close + 2] == 'S' || stat[close + 2] == 'D');
}

TEST_F(ThreadTest, RequestStopWakesAndEndsASleepingWorker) {
  Loop loop;
  Thread *thread = nullptr;
  ASSERT_TRUE(Thread_Create(&thread, &loop, WorkerLoop));
  uint32_t id = Thread_GetId(thread);
  // Let it reach its wait without limit on the wake signal.
  while (!IsThreadBlocked(id)) std::this_thread::yield();
  EXPECT_FALSE(Thread_Join(0, &thread)); // sleeping, not done
  EXPECT_TRUE(Thread_RequestStop(id));
  EXPECT_TRUE(Thread_Join(-1, &thread));
  EXPECT_LE(loop.rounds.load(), 1); // the join itself shows the wake reached it
}

struct WakeCount {
  Gate busy;
  Gate go;
  bool first = false;
  bool second = false;
};

TEST_F(ThreadTest, TwoWakesWhileBusyWakeOnce) {
  WakeCount count;
  Thread *thread = nullptr;
  ASSERT_TRUE(Thread_Create(&thread, &count, [](void *user) -> uint32_t {
    auto *c = static_cast<WakeCount *>(user);
    c->busy.Open();
    c->go.Wait();
    c->first = Thread_WaitForWake(0);
    c->second = Thread_WaitForWake(0);
    return 0;
  }));
  count.busy.Wait();
  Thread_Wake(Thread_GetId(thread));
  Thread_Wake(Thread_GetId(thread));
  count.go.Open();
  EXPECT_TRUE(Thread_Join(-1, &thread));
  EXPECT_TRUE(count.first);   // the wake was remembered
  EXPECT_FALSE(count.second); // but only once
}

struct Drain {
  Gate posted;
  std::atomic<uint32_t> ran_on{0};
  std::atomic<int> runs{0};
};

void DrainEvent(void *context, void *) {
  auto *drain = static_cast<Drain *>(context);
  drain->ran_on = Thread_GetCurrentId();
  drain->runs++;
}

TEST_F(ThreadTest, EventsPostedBeforeTheEndRunBeforeDone) {
  Drain drain;
  Thread *thread = nullptr;
  ASSERT_TRUE(Thread_Create(&thread, &drain, [](void *user) -> uint32_t {
    // Never flushes by itself: only the final drain can run the events.
    static_cast<Drain *>(user)->posted.Wait();
    return 0;
  }));
  EventQueue *queue = Thread_GetEventQueue(Thread_GetId(thread));
  ASSERT_NE(queue, nullptr);
  for (int i = 0; i < 3; i++)
    EventQueue_Post(queue, &drain, nullptr, 0, DrainEvent, __FILE__, __LINE__);
  EventQueue_PostAfterDelay(queue, &drain, 0.05, nullptr, 0, DrainEvent);
  drain.posted.Open();
  uint32_t id = Thread_GetId(thread);
  EXPECT_TRUE(Thread_Join(-1, &thread));
  EXPECT_EQ(drain.runs.load(), 4);
  EXPECT_EQ(drain.ran_on.load(), id);
  EventQueue_Release(&queue);
}

struct LateDrain {
  Gate returning;
  EventQueue *queue = nullptr;
  std::atomic<int> late{0};
  std::atomic<int> now{0};
};

void LateEvent(void *context, void *) { static_cast<LateDrain *>(context)->late++; }
void NowEvent(void *context, void *) { static_cast<LateDrain *>(context)->now++; }

TEST_F(ThreadTest, FinalDrainSleepsUntilEventsAreDue) {
  // An event due later runs once the thread's function has returned.
  Drain soon;
  Thread *thread = nullptr;
  ASSERT_TRUE(Thread_Create(&thread, &soon, [](void *user) -> uint32_t {
    EventQueue *queue = Thread_GetEventQueue(Thread_GetCurrentId());
    EventQueue_PostAfterDelay(queue, user, 0.3, nullptr, 0, DrainEvent);
    EventQueue_Release(&queue);
    return 0;
  }));
  EXPECT_TRUE(Thread_Join(-1, &thread));
  EXPECT_EQ(soon.runs.load(), 1);

  // While its event is not due the thread is blocked: never runnable, never
  // switched in and out, as a spinning or polling wait would be.
  LateDrain late;
  ASSERT_TRUE(Thread_Create(&thread, &late, [](void *user) -> uint32_t {
    auto *d = static_cast<LateDrain *>(user);
    d->queue = Thread_GetEventQueue(Thread_GetCurrentId());
    EventQueue_PostAfterDelay(d->queue, user, 3600.0, nullptr, 0, LateEvent);
    d->returning.Open();
    return 0;
  }));
  late.returning.Wait();
  uint32_t tid = Thread_GetId(thread);
  ThreadStanding settled, previous;
  // Until it sits in its wait.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (settled.state != 'S' && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ThreadStanding now = ReadThreadStanding(tid);
    if (now.state == 'S' && now.switches >= 0 && now.switches == previous.switches) settled = now;
    previous = now;
  }
  ASSERT_EQ(settled.state, 'S');
  for (int sample = 0; sample < 10; sample++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ThreadStanding now = ReadThreadStanding(tid);
    EXPECT_EQ(now.state, 'S');
    EXPECT_EQ(now.switches, settled.switches);
  }
  // Taking the event away wakes it, and it ends without running it.
  EventQueue_Cancel(late.queue, &late);
  EXPECT_TRUE(Thread_Join(30000, &thread));
  EXPECT_EQ(late.late.load(), 0);
  EventQueue_Release(&late.queue);
}

TEST_F(ThreadTest, FinalDrainEndsWhenItsEventsAreCancelled) {
  LateDrain drain;
  Thread *thread = nullptr;
  ASSERT_TRUE(Thread_Create(&thread, &drain, [](void *user) -> uint32_t {
    auto *d = static_cast<LateDrain *>(user);
    // Hands its queue reference to the test: the thread may be gone before
    // the test could look it up.
    d->queue = Thread_GetEventQueue(Thread_GetCurrentId());
    EventQueue_PostAfterDelay(d->queue, user, 3600.0, nullptr, 0, LateEvent);
    d->returning.Open();
    return 0;
  }));
  drain.returning.Wait();
  EventQueue *queue = drain.queue;
  ASSERT_NE(queue, nullptr);
  // Due now, but held back behind the hour-long event.
  LateDrain other;
  EventQueue_Post(queue, &other, nullptr, 0, NowEvent, __FILE__, __LINE__);
  EXPECT_FALSE(Thread_Join(0, &thread));
  EventQueue_Cancel(queue, &drain);
  // Generous bound: without the cancel reaching the drain this would be an hour.
  EXPECT_TRUE(Thread_Join(30000, &thread));
  EXPECT_EQ(drain.late.load(), 0);
  EXPECT_EQ(other.now.load(), 1); // what stood behind it still ran
  EventQueue_Release(&queue);
  EXPECT_EQ(thread, nullptr);
}

TEST_F(ThreadTest, PostToASleepingWorkerWakesIt) {
  Loop loop;
  Thread *thread = nullptr;
  ASSERT_TRUE(Thread_Create(&thread, &loop, WorkerLoop));
  EventQueue *queue = Thread_GetEventQueue(Thread_GetId(thread));
  LateDrain seen;
  EventQueue_Post(queue, &seen, nullptr, 0, NowEvent, __FILE__, __LINE__);
  // The loop sleeps without limit: only the post's wake lets it run the event.
  while (seen.now.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(Thread_RequestStop(Thread_GetId(thread)));
  EXPECT_TRUE(Thread_Join(-1, &thread));
  EventQueue_Release(&queue);
}

// ---- The main thread --------------------------------------------------------------

std::atomic<int> g_wakes{0};
std::atomic<uint32_t> g_wake_id{0};
std::atomic<bool> g_wake_due{false};

bool RecordWake(uint32_t thread_id, bool events_due) {
  g_wake_id = thread_id;
  g_wake_due = events_due;
  g_wakes++;
  return true;
}

TEST_F(ThreadTest, WakesWithoutARecordReachTheMainThread) {
  g_wakes = 0;
  Thread_SetMainWakeCallback(RecordWake);
  uint32_t stranger = 0;
  std::thread([&] { stranger = Thread_GetCurrentId(); }).join();

  struct Case {
    uint32_t id;
    bool due;
  };
  const Case cases[] = {
      {Thread_GetMainId(), true}, {Thread_GetMainId(), false}, {stranger, false}, {stranger, true}};
  int expected = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    std::thread([&] { Thread_WakeEx(c.id, c.due); }).join();
    EXPECT_EQ(g_wakes.load(), ++expected);
    EXPECT_EQ(g_wake_id.load(), c.id);
    EXPECT_EQ(g_wake_due.load(), c.due);
    EXPECT_TRUE(Thread_WaitForWake(0));
    EXPECT_FALSE(Thread_WaitForWake(0));
  }
  std::thread([] { Thread_Wake(Thread_GetMainId()); }).join();
  EXPECT_FALSE(g_wake_due.load());
  std::thread([] { Thread_WakeForEvents(Thread_GetMainId()); }).join();
  EXPECT_TRUE(g_wake_due.load());
  expected += 2;

  // A wake of a started thread goes to that thread, not to the callback.
  Loop loop;
  Thread *thread = nullptr;
  ASSERT_TRUE(Thread_Create(&thread, &loop, WorkerLoop));
  Thread_Wake(Thread_GetId(thread));
  EXPECT_TRUE(Thread_RequestStop(Thread_GetId(thread)));
  EXPECT_TRUE(Thread_Join(-1, &thread));
  EXPECT_EQ(g_wakes.load(), expected);

  Thread_SetMainWakeCallback(nullptr);
  Thread_Wake(Thread_GetMainId());
  EXPECT_EQ(g_wakes.load(), expected);
  EXPECT_TRUE(Thread_WaitForWake(0)); // the signal is still set without a callback
}

TEST_F(ThreadTest, MainThreadSignalsAndUninitClearsTheCallback) {
  EXPECT_FALSE(Thread_WaitForStop(0));
  EXPECT_FALSE(Thread_WaitForWake(0));
  Thread_SetMainWakeCallback(RecordWake);
  Thread_Uninit();
  EXPECT_EQ(Thread_GetMainId(), 0u);
  Thread_Init();
  g_wakes = 0;
  Thread_Wake(Thread_GetMainId());
  EXPECT_EQ(g_wakes.load(), 0);
}

TEST(ThreadBeforeInit, WaitsSleepAndReport) {
  EXPECT_EQ(Thread_GetMainId(), 0u);
  EXPECT_FALSE(Thread_WaitForWake(0));
  EXPECT_FALSE(Thread_WaitForStop(1));
  EXPECT_FALSE(Thread_WaitForWake(-1)); // nothing could wake it: no endless sleep
  EXPECT_TRUE(Thread_ProcessEvents());  // not a started thread: nothing to flush
}

// ---- Names and priorities ------------------------------------------------------------

struct Named {
  Gate named;
  Gate done;
  std::string comm;
  int nice = 0;
};

TEST_F(ThreadTest, NameAndBackgroundModeReachTheSystem) {
  Named named;
  Thread *thread = nullptr;
  ASSERT_TRUE(Thread_CreateWithPriority(&thread, true, &named, [](void *user) -> uint32_t {
    auto *n = static_cast<Named *>(user);
    n->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    n->named.Wait();
    n->comm = ReadTextFile("/proc/self/task/" + std::to_string(gettid()) + "/comm");
    return 0;
  }));
  Thread_SetName(thread, "kvt-worker");
  named.named.Open();
  EXPECT_TRUE(Thread_Join(-1, &thread));
  EXPECT_EQ(named.comm, "kvt-worker\n");
  EXPECT_EQ(named.nice, 19);
}

// ---- Misuse ----------------------------------------------------------------------

uint32_t Nothing(void *) { return 0; }

TEST_F(ThreadTest, MisuseAborts) {
  Thread *thread = nullptr;
  EXPECT_DEATH(Thread_Init(), "Assertion failed \\(!g_thread.initialized\\) Thread already "
                              "initialized");
  EXPECT_DEATH(Thread_Create(nullptr, nullptr, Nothing), "Pointer is NULL");
  EXPECT_DEATH(Thread_Create(&thread, nullptr, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Thread_Join(0, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Thread_Release(nullptr), "Pointer is NULL");
  EXPECT_DEATH(Thread_Release(&thread), "Pointer is NULL");
  EXPECT_DEATH(Thread_SetName(nullptr, "x"), "Pointer is NULL");
  alignas(16) uint32_t fake[64] = {0xdeadbeef};
  Thread *wrong = reinterpret_cast<Thread *>(fake);
  EXPECT_DEATH(Thread_Join(0, &wrong),
               "Class mismatch pointer \\(0x[0-9a-fA-F]+: expected 0x25b3fa47 but was "
               "0xdeadbeef\\)");
  EXPECT_DEATH(Thread_Release(&wrong), "Class mismatch pointer");
}

TEST(ThreadUninit, WithoutInitAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Thread_Uninit(), "Assertion failed \\(g_thread.initialized\\) Thread not "
                                "initialized");
}

} // namespace

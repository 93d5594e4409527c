// Event queues: post order, due times and the flush window, merging, the
// second pass, cancelling against a running pass, and hand-over between threads.
#include "core/eventqueue.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/core.h"
#include "core/linux/clock.h"
#include "core/thread.h"
#include "tests/support/child.h"
#include "tests/support/temp_home.h"
#include "tests/support/thread_standing.h"

namespace {

// What ran, with the thread it ran on.
struct Recorder {
  std::mutex lock;
  std::vector<std::pair<int, uint32_t>> runs;

  void Add(int tag) {
    std::lock_guard guard(lock);
    runs.push_back({tag, Thread_GetCurrentId()});
  }
  std::vector<int> Tags() {
    std::lock_guard guard(lock);
    std::vector<int> tags;
    for (const auto &run : runs) tags.push_back(run.first);
    return tags;
  }
  size_t Count() {
    std::lock_guard guard(lock);
    return runs.size();
  }
};

void RecordEvent(void *context, void *data) {
  int tag;
  std::memcpy(&tag, data, sizeof(tag));
  static_cast<Recorder *>(context)->Add(tag);
}

bool PostTag(EventQueue *queue, Recorder *recorder, int tag) {
  return EventQueue_Post(queue, recorder, &tag, sizeof(tag), RecordEvent, __FILE__, __LINE__);
}

bool PostTagAt(EventQueue *queue, Recorder *recorder, int tag, double due) {
  return EventQueue_PostAt(queue, recorder, due, &tag, sizeof(tag), RecordEvent);
}

// The main thread's modules, as host start-up brings them up.
class EventQueueTest : public ::testing::Test {
protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Thread_Init();
    EventQueue_InitGlobal();
  }
  void TearDown() override {
    Thread_SetMainWakeCallback(nullptr);
    EventQueue_UninitGlobal();
    Thread_Uninit();
  }
};

// ---- Order, due times and the window --------------------------------------------

TEST_F(EventQueueTest, DueEventsRunInPostOrderOnFlush) {
  Recorder recorder;
  for (int tag = 1; tag <= 5; tag++) EXPECT_TRUE(PostTag(nullptr, &recorder, tag));
  EXPECT_EQ(recorder.Count(), 0u); // nothing runs before a flush
  EXPECT_TRUE(EventQueue_Flush(nullptr));
  EXPECT_EQ(recorder.Tags(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(EventQueue_Flush(nullptr)); // empty queue
  EXPECT_EQ(recorder.Count(), 5u);
}

// Plain posts wait apart from the pending list until the owner takes them;
// a merging post must still see them, and run in its place among them.
TEST_F(EventQueueTest, PlainAndMergingPostsRunInPostOrderAndMergeWithEachOther) {
  Recorder recorder;
  auto unique = [&](int tag) {
    return EventQueue_PostUnique(nullptr, &recorder, &tag, sizeof(tag), RecordEvent,
                                 EventQueue_MatchContextAndData);
  };
  EXPECT_TRUE(PostTag(nullptr, &recorder, 1));
  EXPECT_TRUE(unique(2));
  EXPECT_TRUE(PostTag(nullptr, &recorder, 3));
  EXPECT_FALSE(unique(1)); // merges into the plain post
  EXPECT_FALSE(unique(2));
  EXPECT_TRUE(unique(4));
  EXPECT_TRUE(EventQueue_Flush(nullptr));
  EXPECT_EQ(recorder.Tags(), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(EventQueueTest, DelayedEventHoldsBackLaterPosts) {
  Recorder recorder;
  double now = Time_GetMonotonicSeconds();
  PostTagAt(nullptr, &recorder, 1, now + 5.0);
  PostTag(nullptr, &recorder, 2);
  EXPECT_FALSE(EventQueue_Flush(nullptr));
  EXPECT_FALSE(EventQueue_Flush(nullptr));
  EXPECT_EQ(recorder.Count(), 0u);
  // Once the first is within the window both run, in post order.
  EventQueue_SetBudget(nullptr, 6.0);
  EXPECT_TRUE(EventQueue_Flush(nullptr));
  EXPECT_EQ(recorder.Tags(), (std::vector<int>{1, 2}));
}

// Many events held back behind a delayed one, some of them cancelled: a flush
// drops the cancelled ones without running them, keeps the rest in post order
// ahead of later posts, and leaves nothing that would wake a waiting owner.
TEST_F(EventQueueTest, HeldBackEventsKeepTheirOrderWhenSomeAreCancelled) {
  struct Case {
    int held;         // events posted behind the delayed one
    int cancel_every; // every n-th of them is cancelled; 0 none
  };
  const Case cases[] = {{5, 2}, {31, 3}, {32, 1}, {33, 3}, {70, 0}, {200, 3}, {200, 1}, {97, 96}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "held " << c.held << " cancel every " << c.cancel_every);
    EventQueue *queue = EventQueue_Create();
    Recorder keeper, victim;
    std::vector<int> expected = {0};
    PostTagAt(queue, &keeper, 0, Time_GetMonotonicSeconds() + 60);
    for (int tag = 1; tag <= c.held; tag++) {
      bool cancelled = c.cancel_every > 0 && tag % c.cancel_every == 0;
      PostTag(queue, cancelled ? &victim : &keeper, tag);
      if (!cancelled) expected.push_back(tag);
    }
    EXPECT_TRUE(EventQueue_Cancel(queue, &victim));
    EXPECT_FALSE(EventQueue_Flush(queue));
    EXPECT_EQ(keeper.Count(), 0u);
    // Nothing due and nothing cancelled is left.
    EXPECT_FALSE(EventQueue_WaitForDue(queue, 0));
    for (int tag = 1000; tag < 1040; tag++) {
      PostTag(queue, &keeper, tag);
      expected.push_back(tag);
    }
    EXPECT_FALSE(EventQueue_Flush(queue));
    EventQueue_SetBudget(queue, 120);
    EXPECT_TRUE(EventQueue_Flush(queue));
    EXPECT_EQ(keeper.Tags(), expected);
    EXPECT_EQ(victim.Count(), 0u);
    EventQueue_Release(&queue);
  }
}

TEST_F(EventQueueTest, WindowDecidesWhatCountsAsDue) {
  struct Case {
    double budget;
    double delay;
    bool runs;
  };
  const Case cases[] = {
      {0.1, 0.05, true},  {0.1, 5.0, false}, {0.0, 0.05, true},  {0.0, 5.0, false},
      {-1.0, 0.05, true}, {-1.0, 5.0, false}, {10.0, 5.0, true}, {0.1, -1.0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "budget " << c.budget << " delay " << c.delay);
    EventQueue *queue = EventQueue_Create();
    EventQueue_SetBudget(queue, c.budget);
    Recorder recorder;
    int tag = 7;
    EventQueue_PostAfterDelay(queue, &recorder, c.delay, &tag, sizeof(tag), RecordEvent);
    EXPECT_EQ(EventQueue_Flush(queue), c.runs);
    EXPECT_EQ(recorder.Count(), c.runs ? 1u : 0u);
    EventQueue_Release(&queue); // frees an event that never ran
  }
}

struct Nested {
  Recorder recorder;
};

// Posts one more event and flushes its own queue from inside the pass, as a
// nested main loop would.
void FlushInsideEvent(void *context, void *data) {
  auto *nested = static_cast<Nested *>(context);
  RecordEvent(&nested->recorder, data);
  PostTag(nullptr, &nested->recorder, 4);
  EXPECT_TRUE(EventQueue_Flush(nullptr));
  int tag = 5;
  RecordEvent(&nested->recorder, &tag);
}

TEST_F(EventQueueTest, FlushFromInsideAnEventRunsEachEventOnce) {
  Nested nested;
  int one = 1;
  EventQueue_Post(nullptr, &nested, &one, sizeof(one), FlushInsideEvent, __FILE__, __LINE__);
  PostTag(nullptr, &nested.recorder, 2);
  PostTag(nullptr, &nested.recorder, 3);
  EXPECT_TRUE(EventQueue_Flush(nullptr));
  // The inner flush sees only what was posted after the outer pass began; the
  // outer pass then goes on with its own events.
  EXPECT_EQ(nested.recorder.Tags(), (std::vector<int>{1, 4, 5, 2, 3}));
}

// ---- Data ------------------------------------------------------------------------

struct DataSeen {
  uint8_t bytes[EVENT_QUEUE_MAX_DATA];
  bool aligned;
};

void CopyData(void *context, void *data) {
  auto *seen = static_cast<DataSeen *>(context);
  std::memcpy(seen->bytes, data, sizeof(seen->bytes));
  seen->aligned = reinterpret_cast<uintptr_t>(data) % alignof(std::max_align_t) == 0;
}

TEST_F(EventQueueTest, DataIsCopiedAndZeroFilled) {
  for (int32_t size : {0, 1, 8, 63, 64}) {
    SCOPED_TRACE(size);
    uint8_t data[EVENT_QUEUE_MAX_DATA];
    for (int i = 0; i < EVENT_QUEUE_MAX_DATA; i++) data[i] = static_cast<uint8_t>(0xA0 + i);
    DataSeen seen;
    std::memset(&seen, 0xEE, sizeof(seen));
    EventQueue_Post(nullptr, &seen, size > 0 ? data : nullptr, size, CopyData, __FILE__,
                    __LINE__);
    std::memset(data, 0, sizeof(data)); // the queue holds its own copy
    EventQueue_Flush(nullptr);
    for (int i = 0; i < EVENT_QUEUE_MAX_DATA; i++)
      ASSERT_EQ(seen.bytes[i], i < size ? 0xA0 + i : 0) << "byte " << i;
    EXPECT_TRUE(seen.aligned);
  }
}

TEST_F(EventQueueTest, OversizedDataAborts) {
  uint8_t data[EVENT_QUEUE_MAX_DATA + 1] = {};
  EXPECT_DEATH(EventQueue_Post(nullptr, nullptr, data, 65, CopyData, __FILE__, __LINE__),
               "Assertion failed \\(user_data_size <= countof\\(Event::user_data\\)\\) Event "
               "exceed max size");
  EXPECT_DEATH(EventQueue_Post(nullptr, nullptr, data, -1, CopyData, __FILE__, __LINE__),
               "Assertion failed");
  EXPECT_DEATH(EventQueue_Post(nullptr, nullptr, nullptr, 4, CopyData, __FILE__, __LINE__),
               "Pointer is NULL");
}

// ---- Merging ---------------------------------------------------------------------

std::atomic<int> g_call_once_runs{0};

void CountCall(void *, void *) { g_call_once_runs++; }
void CountCallToo(void *, void *) { g_call_once_runs += 100; }

TEST_F(EventQueueTest, CallOnceMergesWhilePending) {
  g_call_once_runs = 0;
  int a = 0, b = 0;
  EXPECT_TRUE(EventQueue_PostCallOnce(nullptr, &a, CountCall));
  EXPECT_FALSE(EventQueue_PostCallOnce(nullptr, &a, CountCall)); // merged
  EXPECT_TRUE(EventQueue_PostCallOnce(nullptr, &b, CountCall));   // other context
  EXPECT_TRUE(EventQueue_PostCallOnce(nullptr, &a, CountCallToo)); // other function
  EXPECT_TRUE(EventQueue_Flush(nullptr));
  EXPECT_EQ(g_call_once_runs.load(), 102);
  // Once run, a new request queues again.
  EXPECT_TRUE(EventQueue_PostCallOnce(nullptr, &a, CountCall));
  EXPECT_TRUE(EventQueue_Flush(nullptr));
  EXPECT_EQ(g_call_once_runs.load(), 103);
}

TEST_F(EventQueueTest, CallOnceAfterCancelQueuesAgain) {
  g_call_once_runs = 0;
  int context = 0;
  EXPECT_TRUE(EventQueue_PostCallOnce(nullptr, &context, CountCall));
  EXPECT_TRUE(EventQueue_Cancel(nullptr, &context));
  // The cancelled event still sits in the queue; the new request must not
  // merge into it, or it would never run.
  EXPECT_TRUE(EventQueue_PostCallOnce(nullptr, &context, CountCall));
  EXPECT_TRUE(EventQueue_Flush(nullptr));
  EXPECT_EQ(g_call_once_runs.load(), 1);
}

bool MatchAny(void *, const void *, void *, const void *) { return true; }

TEST_F(EventQueueTest, MatchMovesAPendingEventEarlierNeverLater) {
  Recorder recorder;
  double now = Time_GetMonotonicSeconds();
  int late = 1, early = 2;
  // A later event is pulled forward by an earlier matching post.
  EXPECT_TRUE(EventQueue_PostEvent(nullptr, &recorder, now + 60, &late, sizeof(late), RecordEvent,
                                   MatchAny, __FILE__, __LINE__));
  EXPECT_FALSE(EventQueue_PostEvent(nullptr, &recorder, now, &early, sizeof(early), RecordEvent,
                                    MatchAny, __FILE__, __LINE__));
  EXPECT_TRUE(EventQueue_Flush(nullptr));
  EXPECT_EQ(recorder.Tags(), (std::vector<int>{1})); // the pending event, not the new one

  // A due event is not pushed back by a later matching post.
  EXPECT_TRUE(PostTag(nullptr, &recorder, 3));
  EXPECT_FALSE(EventQueue_PostEvent(nullptr, &recorder, now + 60, &late, sizeof(late),
                                    RecordEvent, MatchAny, __FILE__, __LINE__));
  EXPECT_TRUE(EventQueue_Flush(nullptr));
  EXPECT_EQ(recorder.Tags(), (std::vector<int>{1, 3}));

  // A merging post that is due at once, without a time of its own, pulls a
  // delayed match forward as well.
  EXPECT_TRUE(EventQueue_PostEvent(nullptr, &recorder, now + 60, &late, sizeof(late), RecordEvent,
                                   MatchAny, __FILE__, __LINE__));
  EXPECT_FALSE(EventQueue_PostUnique(nullptr, &recorder, &early, sizeof(early), RecordEvent, MatchAny));
  EXPECT_TRUE(EventQueue_Flush(nullptr));
  EXPECT_EQ(recorder.Tags(), (std::vector<int>{1, 3, 1}));
}

// ---- The second pass and its warning ---------------------------------------------

struct Growth {
  EventQueue *queue;
  int fed = 0;
  int delayed = 0;
  int replaced = 0;
};

void FedEvent(void *context, void *) { static_cast<Growth *>(context)->fed++; }
void DelayedEvent(void *context, void *) { static_cast<Growth *>(context)->delayed++; }
// Posts two events in its own place: the queue grows.
void GrowEvent(void *context, void *) {
  auto *growth = static_cast<Growth *>(context);
  EventQueue_Post(growth->queue, growth, nullptr, 0, FedEvent, __FILE__, __LINE__);
  EventQueue_PostAfterDelay(growth->queue, growth, 60.0, nullptr, 0, DelayedEvent);
}
void ReplacedEvent(void *context, void *) { static_cast<Growth *>(context)->replaced++; }
// Posts one event in its own place: the queue keeps its length.
void ReplaceEvent(void *context, void *) {
  auto *growth = static_cast<Growth *>(context);
  EventQueue_Post(growth->queue, growth, nullptr, 0, ReplacedEvent, __FILE__, __LINE__);
}

int CountOccurrences(const std::string &text, const std::string &part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    count++;
  return count;
}

TEST(EventQueueGrowth, SecondPassRunsEverythingAndWarnsOncePerQueue) {
  TempHome home;
  std::string log = home.Join("growth.log");
  ChildResult result = RunInChild([&]() -> int {
    Core_Init(log.c_str(), "1.0", DEBUG_FLAG_FILE);
    Thread_Init();
    int failures = 0;
    Growth growth;
    growth.queue = EventQueue_Create();
    EventQueue_SetName(growth.queue, "Growth");
    for (int round = 1; round <= 3; round++) {
      EventQueue_Post(growth.queue, &growth, nullptr, 0, GrowEvent, __FILE__, __LINE__);
      // The second pass runs what the events posted, due or not.
      if (!EventQueue_Flush(growth.queue)) failures |= 1;
      if (growth.fed != round || growth.delayed != round) failures |= 2;
    }
    Growth steady;
    steady.queue = EventQueue_Create();
    EventQueue_SetName(steady.queue, "Steady");
    EventQueue_Post(steady.queue, &steady, nullptr, 0, ReplaceEvent, __FILE__, __LINE__);
    // One event in place of one: no second pass, the new one waits.
    if (EventQueue_Flush(steady.queue)) failures |= 4;
    if (steady.replaced != 0) failures |= 8;
    if (!EventQueue_Flush(steady.queue) || steady.replaced != 1) failures |= 16;
    EventQueue_Release(&growth.queue);
    EventQueue_Release(&steady.queue);
    Thread_Uninit();
    int code = Core_Uninit(); // 137 when a block leaked
    return failures != 0 ? failures : code;
  });
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.code, 0);
  std::string text = ReadTextFile(log);
  EXPECT_EQ(CountOccurrences(text, "WARNING - Detected the increase of event queue [Growth] while "
                                   "flushing events. This may result in the unresponsive "
                                   "application\n"),
            1)
      << text;
  EXPECT_EQ(CountOccurrences(text, "[Steady]"), 0) << text;
}

// ---- Owner checks and misuse -----------------------------------------------------

TEST_F(EventQueueTest, FlushFromAnotherThreadAborts) {
  EXPECT_DEATH(
      {
        std::thread other([] { EventQueue_Flush(nullptr); });
        other.join();
      },
      "Assertion failed \\(Thread_GetCurrentId\\(\\) == self->thread_id\\) Unable to flush event "
      "queue on invalid thread");
}

TEST(EventQueueMisuse, MissingGlobalQueueAndWrongTagsAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(EventQueue_Flush(nullptr), "Pointer is NULL");
  EXPECT_DEATH(EventQueue_Post(nullptr, nullptr, nullptr, 0, CountCall, __FILE__, __LINE__),
               "Pointer is NULL");
  EXPECT_DEATH(EventQueue_AddRef(nullptr), "Pointer is NULL");
  EXPECT_DEATH(EventQueue_Release(nullptr), "Pointer is NULL");
  alignas(16) uint32_t fake[64] = {0x12345678};
  EventQueue *wrong = reinterpret_cast<EventQueue *>(fake);
  EXPECT_DEATH(EventQueue_Flush(wrong),
               "Class mismatch pointer \\(0x[0-9a-fA-F]+: expected 0xc97be418 but was "
               "0x12345678\\)");
}

TEST(EventQueueLifetime, ReferencesAndTheGlobalQueue) {
  EventQueue *queue = EventQueue_Create();
  EXPECT_EQ(EventQueue_GetThreadId(queue), Thread_GetCurrentId());
  EventQueue *second = EventQueue_AddRef(queue);
  EXPECT_EQ(second, queue);
  EventQueue_Release(&second);
  EXPECT_EQ(second, nullptr);
  Recorder recorder;
  PostTag(queue, &recorder, 1); // still alive: the first reference holds it
  EXPECT_TRUE(EventQueue_Flush(queue));
  EXPECT_EQ(recorder.Count(), 1u);
  EventQueue_Release(&queue);
  EXPECT_EQ(queue, nullptr);
  EventQueue_Release(&queue); // a NULL queue is fine

  EXPECT_TRUE(EventQueue_InitGlobal());
  EXPECT_TRUE(EventQueue_InitGlobal()); // once only
  char name[32];
  EXPECT_TRUE(EventQueue_GetName(nullptr, name, sizeof(name)));
  EXPECT_STREQ(name, "Global");
  char small[4];
  EXPECT_FALSE(EventQueue_GetName(nullptr, small, sizeof(small)));
  EXPECT_TRUE(EventQueue_UninitGlobal());
  EXPECT_TRUE(EventQueue_UninitGlobal());

  queue = EventQueue_Create();
  EventQueue_SetName(queue, "A name that is longer than thirty-one characters");
  EXPECT_TRUE(EventQueue_GetName(queue, name, sizeof(name)));
  EXPECT_STREQ(name, "A name that is longer than thir");
  EventQueue_Release(&queue);
}

// ---- Other threads posting --------------------------------------------------------

TEST_F(EventQueueTest, PostsFromOtherThreadsRunOnTheOwnerInPostOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  Recorder recorder;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&recorder, p] {
      for (int i = 0; i < kEach; i++) PostTag(nullptr, &recorder, p * kEach + i);
    });
  }
  // The posts wake the main thread; it flushes until everything ran.
  while (recorder.Count() < size_t(kProducers * kEach)) {
    Thread_WaitForWake(1000);
    EventQueue_Flush(nullptr);
  }
  for (auto &producer : producers) producer.join();
  EXPECT_TRUE(EventQueue_Flush(nullptr));

  std::vector<int> last(kProducers, -1);
  for (const auto &run : recorder.runs) {
    EXPECT_EQ(run.second, Thread_GetMainId());
    int producer = run.first / kEach;
    EXPECT_GT(run.first, last[producer]) << "out of post order";
    last[producer] = run.first;
  }
  EXPECT_EQ(recorder.runs.size(), size_t(kProducers * kEach));
}

// Posts in bursts with pauses, so that the owner keeps running dry and
// sleeping: every sleep must end with a wake. Wakes for events are skipped
// while the wake signal is still set, and that must never lose one.
TEST_F(EventQueueTest, AnOwnerWaitingForPostsIsAlwaysWoken) {
  constexpr int kBursts = 300;
  Recorder recorder;
  std::thread producer([&recorder] {
    int tag = 0;
    for (int burst = 0; burst < kBursts; burst++) {
      for (int i = 0; i <= burst % 7; i++) PostTag(nullptr, &recorder, tag++);
      std::this_thread::yield();
    }
  });
  int expected = 0;
  for (int burst = 0; burst < kBursts; burst++) expected += burst % 7 + 1;
  int waits = 0;
  while (recorder.Count() < size_t(expected)) {
    if (!EventQueue_Flush(nullptr)) continue;
    if (recorder.Count() == size_t(expected)) break;
    // A lost wake would leave this wait to its (generous) limit.
    ASSERT_TRUE(Thread_WaitForWake(30000)) << "no wake after " << recorder.Count() << " events";
    waits++;
  }
  producer.join();
  EXPECT_EQ(recorder.Count(), size_t(expected));
  EXPECT_GT(waits, 0);
}

// An idle pump sleeps on its empty queue until a post arrives; the plain
// wait for due events returns at once on an empty queue, as before.
TEST_F(EventQueueTest, WaitingForWorkSleepsOnAnEmptyQueueUntilAPost) {
  EXPECT_FALSE(EventQueue_WaitForDue(nullptr, -1));
  EXPECT_FALSE(EventQueue_WaitForWork(nullptr, 0));
  EXPECT_FALSE(EventQueue_WaitForWork(nullptr, 20));
  Recorder recorder;
  std::atomic<bool> posted{false};
  const uint32_t owner = static_cast<uint32_t>(gettid());
  std::thread producer([&] {
    // Posted once the owner sleeps in its wait (polled, a minute at most),
    // so that a wait that returns without the post shows.
    auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (ReadThreadStanding(owner).state != 'S') {
      if (std::chrono::steady_clock::now() >= limit) {
        ADD_FAILURE() << "the owner never slept in its wait";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    posted = true;
    PostTag(nullptr, &recorder, 7);
  });
  EXPECT_TRUE(EventQueue_WaitForWork(nullptr, -1));
  EXPECT_TRUE(posted.load());
  producer.join();
  EXPECT_TRUE(EventQueue_Flush(nullptr));
  EXPECT_EQ(recorder.Tags(), std::vector<int>{7});
}

TEST_F(EventQueueTest, PostsFromAnotherThreadRespectTheWindow) {
  Recorder recorder;
  std::thread producer([&] {
    double now = Time_GetMonotonicSeconds();
    PostTagAt(nullptr, &recorder, 1, now + 0.05); // inside the window
    PostTag(nullptr, &recorder, 2);
    PostTagAt(nullptr, &recorder, 3, now + 60); // far out: holds back what follows
    PostTag(nullptr, &recorder, 4);
  });
  producer.join();
  EXPECT_FALSE(EventQueue_Flush(nullptr));
  EXPECT_EQ(recorder.Tags(), (std::vector<int>{1, 2}));
}

std::atomic<int> g_wakes{0};
std::atomic<uint32_t> g_wake_id{0};
std::atomic<bool> g_wake_due{false};

bool RecordWake(uint32_t thread_id, bool events_due) {
  g_wake_id = thread_id;
  g_wake_due = events_due;
  g_wakes++;
  return true;
}

TEST_F(EventQueueTest, DuePostFromAnotherThreadCallsTheWakeCallback) {
  g_wakes = 0;
  Thread_SetMainWakeCallback(RecordWake);
  Recorder recorder;
  // Not yet due: nobody is woken.
  std::thread([&] { PostTagAt(nullptr, &recorder, 1, Time_GetMonotonicSeconds() + 60); }).join();
  EXPECT_EQ(g_wakes.load(), 0);
  EXPECT_FALSE(Thread_WaitForWake(0));

  std::thread([&] { PostTag(nullptr, &recorder, 2); }).join();
  EXPECT_EQ(g_wakes.load(), 1);
  EXPECT_EQ(g_wake_id.load(), Thread_GetMainId());
  EXPECT_TRUE(g_wake_due.load());
  EXPECT_TRUE(Thread_WaitForWake(0)); // the main wake signal is set too
  EXPECT_FALSE(Thread_WaitForWake(0)); // auto-reset

  // A merged post queues nothing and wakes nobody.
  int context = 0;
  std::thread([&] { EventQueue_PostCallOnce(nullptr, &context, CountCall); }).join();
  std::thread([&] { EventQueue_PostCallOnce(nullptr, &context, CountCall); }).join();
  EXPECT_EQ(g_wakes.load(), 2);

  Thread_SetMainWakeCallback(nullptr);
  std::thread([&] { PostTag(nullptr, &recorder, 3); }).join();
  EXPECT_EQ(g_wakes.load(), 2);
}

// ---- Cancelling -------------------------------------------------------------------

// True once the thread sleeps in the kernel (a futex wait, here).
bool IsThreadBlocked(pid_t tid) {
  std::string stat = ReadTextFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() &&
         (stat[close + 2] == 'S' || stat[close + 2] == 'D');
}

struct CancelRace {
  std::atomic<pid_t> canceller{0};
  std::atomic<bool> pass_running{false};
  std::atomic<bool> cancelling{false};
  std::atomic<bool> returned{false};
  std::atomic<bool> returned_early{false};
  Recorder recorder;
};

void RaceRecord(void *context, void *data) {
  RecordEvent(&static_cast<CancelRace *>(context)->recorder, data);
}

// The first event of the pass: holds the pass open until the canceller sleeps
// inside EventQueue_Cancel, then checks that it has not returned.
void HoldPassEvent(void *context, void *data) {
  auto *race = static_cast<CancelRace *>(context);
  RaceRecord(context, data);
  race->pass_running = true;
  while (!race->returned.load() &&
         (!race->cancelling.load() || !IsThreadBlocked(race->canceller.load())))
    std::this_thread::yield();
  if (race->returned.load()) race->returned_early = true;
}

void CheckStillCancellingEvent(void *context, void *data) {
  auto *race = static_cast<CancelRace *>(context);
  RaceRecord(context, data);
  if (race->returned.load()) race->returned_early = true;
}

TEST_F(EventQueueTest, CancelFromAnotherThreadWaitsForTheRunningPass) {
  CancelRace race;
  int one = 1, two = 2, three = 3;
  EventQueue_Post(nullptr, &race, &one, sizeof(one), HoldPassEvent, __FILE__, __LINE__);
  EventQueue_Post(nullptr, &race, &two, sizeof(two), CheckStillCancellingEvent, __FILE__,
                  __LINE__);
  EventQueue_PostAfterDelay(nullptr, &race, 60.0, &three, sizeof(three), RaceRecord);

  std::thread canceller([&] {
    race.canceller = gettid();
    // A cancel before the pass starts would drop its events unrun.
    while (!race.pass_running.load()) std::this_thread::yield();
    race.cancelling = true;
    EventQueue_Cancel(nullptr, &race);
    race.returned = true;
  });
  EXPECT_FALSE(EventQueue_Flush(nullptr)); // the delayed event stays pending
  canceller.join();
  EXPECT_FALSE(race.returned_early.load());
  EXPECT_TRUE(race.returned.load());
  // Both events of the running pass ran; the pending one never will.
  EXPECT_EQ(race.recorder.Tags(), (std::vector<int>{1, 2}));
  EventQueue_SetBudget(nullptr, 120.0);
  EXPECT_TRUE(EventQueue_Flush(nullptr));
  EXPECT_EQ(race.recorder.Tags(), (std::vector<int>{1, 2}));
}

struct OwnerCancel {
  Recorder *victim;
};

void CancelVictimEvent(void *context, void *) {
  EventQueue_Cancel(nullptr, static_cast<OwnerCancel *>(context)->victim);
}

TEST_F(EventQueueTest, CancelFromARunningEventStopsTheRestOfThePass) {
  Recorder victim, bystander;
  OwnerCancel cancel{&victim};
  PostTag(nullptr, &victim, 1);
  EventQueue_Post(nullptr, &cancel, nullptr, 0, CancelVictimEvent, __FILE__, __LINE__);
  PostTag(nullptr, &victim, 2);     // same pass, after the cancel
  PostTag(nullptr, &bystander, 3);  // another context
  PostTagAt(nullptr, &victim, 4, Time_GetMonotonicSeconds() + 60);
  // The delayed one is cancelled too: the pass removes it without running it.
  EXPECT_TRUE(EventQueue_Flush(nullptr));
  EXPECT_EQ(victim.Tags(), (std::vector<int>{1}));
  EXPECT_EQ(bystander.Tags(), (std::vector<int>{3}));
}

struct StressContext {
  std::atomic<bool> cancelled{false};
};

std::atomic<int> g_ran_after_cancel{0};
std::atomic<int> g_stress_runs{0};

void StressEvent(void *context, void *) {
  if (static_cast<StressContext *>(context)->cancelled.load()) g_ran_after_cancel++;
  g_stress_runs++;
}

uint32_t FlushLoop(void *) {
  while (!Thread_WaitForStop(0)) {
    Thread_WaitForWake(20);
    Thread_ProcessEvents();
  }
  return 0;
}

TEST_F(EventQueueTest, NothingRunsAfterCancelReturns) {
  g_ran_after_cancel = 0;
  g_stress_runs = 0;
  Thread *worker = nullptr;
  ASSERT_TRUE(Thread_Create(&worker, nullptr, FlushLoop));
  EventQueue *queue = Thread_GetEventQueue(Thread_GetId(worker));
  ASSERT_NE(queue, nullptr);
  std::vector<std::unique_ptr<StressContext>> contexts;
  for (int i = 0; i < 2000; i++) {
    contexts.push_back(std::make_unique<StressContext>());
    StressContext *context = contexts.back().get();
    for (int n = 0; n < 3; n++)
      EventQueue_Post(queue, context, nullptr, 0, StressEvent, __FILE__, __LINE__);
    EventQueue_Cancel(queue, context);
    context->cancelled = true;
  }
  EXPECT_TRUE(Thread_RequestStop(Thread_GetId(worker)));
  EXPECT_TRUE(Thread_Join(-1, &worker));
  EventQueue_Release(&queue);
  EXPECT_EQ(g_ran_after_cancel.load(), 0);
  EXPECT_LE(g_stress_runs.load(), 6000);
}

// ---- Queues of started threads -------------------------------------------------------

TEST_F(EventQueueTest, ThreadTargetedPostsAndCancels) {
  g_call_once_runs = 0;
  int context = 0;
  // The main thread's id reaches the "Global" queue.
  EXPECT_TRUE(EventQueue_PostCallOnceToThread(Thread_GetMainId(), &context, CountCall));
  EXPECT_FALSE(EventQueue_PostCallOnceToThread(Thread_GetMainId(), &context, CountCall));
  EXPECT_TRUE(EventQueue_CancelOnThread(Thread_GetMainId(), &context));
  EXPECT_TRUE(EventQueue_Flush(nullptr));
  EXPECT_EQ(g_call_once_runs.load(), 0);

  // An id that is neither the main thread nor a started thread.
  uint32_t stranger = 0;
  std::thread([&] { stranger = Thread_GetCurrentId(); }).join();
  EXPECT_FALSE(EventQueue_PostCallOnceToThread(stranger, &context, CountCall));
  EXPECT_FALSE(EventQueue_CancelOnThread(stranger, &context));

  Thread *worker = nullptr;
  ASSERT_TRUE(Thread_Create(&worker, nullptr, FlushLoop));
  EXPECT_TRUE(EventQueue_PostCallOnceToThread(Thread_GetId(worker), &context, CountCall));
  EXPECT_TRUE(EventQueue_CancelOnThread(Thread_GetId(worker), &context));
  EXPECT_TRUE(Thread_RequestStop(Thread_GetId(worker)));
  EXPECT_TRUE(Thread_Join(-1, &worker));
  EXPECT_LE(g_call_once_runs.load(), 1); // it may have run before the cancel
}

TEST_F(EventQueueTest, WorkerRunsWhatOtherThreadsPostInOrder) {
  Thread *worker = nullptr;
  ASSERT_TRUE(Thread_Create(&worker, nullptr, FlushLoop));
  uint32_t id = Thread_GetId(worker);
  EventQueue *queue = Thread_GetEventQueue(id);
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(EventQueue_GetThreadId(queue), id);
  Recorder recorder;
  for (int tag = 0; tag < 1000; tag++) PostTag(queue, &recorder, tag);
  EXPECT_TRUE(Thread_RequestStop(id));
  EXPECT_TRUE(Thread_Join(-1, &worker)); // the drain runs what the loop left
  EventQueue_Release(&queue);
  ASSERT_EQ(recorder.Count(), 1000u);
  for (int tag = 0; tag < 1000; tag++) {
    EXPECT_EQ(recorder.runs[tag].first, tag);
    EXPECT_EQ(recorder.runs[tag].second, id);
  }
}

} // namespace

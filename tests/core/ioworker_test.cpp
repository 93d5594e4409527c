// The I/O completion worker pool: start and stop, posted packets and their
// keys, dropped packets, growth while every thread is busy, shrinking after
// idle time, the workers' own event queues and sockets armed on the port.
#include "core/ioworker.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/eventqueue.h"
#include "core/linux/clock.h"
#include "core/linux/platform.h"
#include "core/thread.h"

namespace {

// Generous limits for waits on a loaded machine; no test relies on them
// being short.
constexpr auto kPatience = std::chrono::seconds(60);

// A gate that holds worker functions until the test opens it, counting
// how many are held.
class Gate {
public:
  void Enter() {
    std::unique_lock<std::mutex> hold(lock_);
    inside_++;
    changed_.notify_all();
    changed_.wait(hold, [this] { return open_; });
    inside_--;
  }
  void Open() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitInside(int count) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, kPatience, [&] { return inside_ >= count; });
  }

private:
  std::mutex lock_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool open_ = false;
};

// A packet of the tests: the pool's head, then what the handler records.
struct TestPacket {
  IOWorkerPacket head;
  Gate *gate = nullptr;
  std::atomic<int> *runs = nullptr;
  void *seen_key = nullptr;
  uint32_t thread_id = 0;
  uint32_t events = 0;
};

void CountRun(void *key, IOWorkerPacket *packet) {
  TestPacket *p = reinterpret_cast<TestPacket *>(packet);
  p->seen_key = key;
  p->thread_id = Thread_GetCurrentId();
  p->events = p->head.overlapped.Transferred;
  if (p->gate != nullptr) p->gate->Enter();
  if (p->runs != nullptr) p->runs->fetch_add(1);
}

TestPacket MakePacket(std::atomic<int> *runs, Gate *gate = nullptr) {
  TestPacket packet;
  packet.head.function = CountRun;
  packet.runs = runs;
  packet.gate = gate;
  return packet;
}

// Polls until the condition holds or the patience runs out.
template <typename Condition> bool Eventually(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class IOWorkerTest : public ::testing::Test {
protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Thread_Init();
    EventQueue_InitGlobal();
    ASSERT_TRUE(IOWorker_Init());
  }
  void TearDown() override {
    EXPECT_TRUE(IOWorker_Uninit());
    EXPECT_EQ(IOWorker_GetThreadCount(), 0);
    EXPECT_EQ(IOWorker_GetBlockingThreadCount(), 0);
    EventQueue_UninitGlobal();
    Thread_Uninit();
  }
  int key_ = 0;
};

TEST_F(IOWorkerTest, StartsWithFourIdleThreadsAndRestartsAfterUninit) {
  EXPECT_EQ(IOWorker_GetThreadCount(), 4);
  EXPECT_EQ(IOWorker_GetBusyCount(), 0);
  EXPECT_NE(IOWorker_GetPort(), nullptr);
  EXPECT_TRUE(IOWorker_Uninit());
  EXPECT_EQ(IOWorker_GetThreadCount(), 0);
  EXPECT_EQ(IOWorker_GetPort(), nullptr);
  // A second shut-down does nothing; a new start works as the first.
  EXPECT_TRUE(IOWorker_Uninit());
  ASSERT_TRUE(IOWorker_Init());
  std::atomic<int> runs{0};
  TestPacket packet = MakePacket(&runs);
  ASSERT_TRUE(IOWorker_Post(&key_, &packet.head));
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  EXPECT_EQ(IOWorker_GetThreadCount(), 4);
}

TEST_F(IOWorkerTest, PostedPacketsRunOnceOnWorkersWithTheirKeys) {
  constexpr int kPackets = 2000;
  std::atomic<int> runs{0};
  std::vector<TestPacket> packets;
  packets.reserve(kPackets);
  std::vector<int> keys(kPackets);
  for (int n = 0; n < kPackets; n++) packets.push_back(MakePacket(&runs));
  for (int n = 0; n < kPackets; n++) ASSERT_TRUE(IOWorker_Post(&keys[n], &packets[n].head));
  ASSERT_TRUE(Eventually([&] { return runs.load() == kPackets; }));
  std::set<uint32_t> threads;
  for (int n = 0; n < kPackets; n++) {
    EXPECT_EQ(packets[n].seen_key, &keys[n]);
    EXPECT_NE(packets[n].thread_id, Thread_GetCurrentId());
    threads.insert(packets[n].thread_id);
  }
  EXPECT_LE(threads.size(), 4u);
  // A worker counts itself idle only after its last packet's run returned.
  EXPECT_TRUE(Eventually([] { return IOWorker_GetBusyCount() == 0; })) << IOWorker_GetBusyCount();
}

TEST_F(IOWorkerTest, ShutdownRunsEveryPacketQueuedBeforeAndDropsKeylessOnes) {
  constexpr int kPackets = 500;
  std::atomic<int> runs{0};
  std::atomic<int> keyless_runs{0};
  std::vector<TestPacket> packets;
  for (int n = 0; n < kPackets; n++) packets.push_back(MakePacket(&runs));
  TestPacket keyless = MakePacket(&keyless_runs);
  ASSERT_TRUE(IOWorker_Post(nullptr, &keyless.head));
  for (auto &packet : packets) ASSERT_TRUE(IOWorker_Post(&key_, &packet.head));
  EXPECT_TRUE(IOWorker_Uninit());
  EXPECT_EQ(runs.load(), kPackets);
  EXPECT_EQ(keyless_runs.load(), 0);
  EXPECT_EQ(IOWorker_GetThreadCount(), 0);
}

TEST_F(IOWorkerTest, GrowsByFourOnlyAfterEveryThreadStayedBusyForATenthOfASecond) {
  Gate gate;
  std::atomic<int> runs{0};
  std::vector<TestPacket> packets;
  for (int n = 0; n < 4; n++) packets.push_back(MakePacket(&runs, &gate));
  for (auto &packet : packets) ASSERT_TRUE(IOWorker_Post(&key_, &packet.head));
  ASSERT_TRUE(gate.WaitInside(4));
  EXPECT_EQ(IOWorker_GetBusyCount(), 4);
  // Each check either leaves everything as it was, or (once the window has
  // passed) starts exactly 4 threads and stamps the time.
  double stamp = IOWorker_GetLastGrowthTime();
  ASSERT_TRUE(Eventually([&] {
    IOWorker_GrowIfBusy();
    int32_t threads = IOWorker_GetThreadCount();
    double now_stamp = IOWorker_GetLastGrowthTime();
    if (threads == 4) {
      EXPECT_EQ(now_stamp, stamp);
      return false;
    }
    EXPECT_EQ(threads, 8);
    EXPECT_GE(now_stamp - stamp, 0.1f);
    return true;
  }));
  // The new threads are idle: the next check only stamps the time.
  double before = Time_GetMonotonicSeconds();
  IOWorker_GrowIfBusy();
  EXPECT_EQ(IOWorker_GetThreadCount(), 8);
  EXPECT_GE(IOWorker_GetLastGrowthTime(), before);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return runs.load() == 4; }));
}

TEST_F(IOWorkerTest, ACheckThatFindsAnIdleThreadRestartsTheWindow) {
  Gate gate;
  std::atomic<int> runs{0};
  std::vector<TestPacket> packets;
  for (int n = 0; n < 3; n++) packets.push_back(MakePacket(&runs, &gate));
  for (auto &packet : packets) ASSERT_TRUE(IOWorker_Post(&key_, &packet.head));
  ASSERT_TRUE(gate.WaitInside(3));
  for (int n = 0; n < 20; n++) {
    double before = Time_GetMonotonicSeconds();
    IOWorker_GrowIfBusy();
    EXPECT_GE(IOWorker_GetLastGrowthTime(), before);
    EXPECT_EQ(IOWorker_GetThreadCount(), 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return runs.load() == 3; }));
}

TEST_F(IOWorkerTest, NeverExceedsSixtyFourThreadsButKeepsStamping) {
  Gate gate;
  std::atomic<int> runs{0};
  std::vector<TestPacket> packets;
  for (int n = 0; n < IOWORKER_MAX_THREADS + 4; n++) packets.push_back(MakePacket(&runs, &gate));
  for (auto &packet : packets) ASSERT_TRUE(IOWorker_Post(&key_, &packet.head));
  ASSERT_TRUE(Eventually([&] {
    IOWorker_GrowIfBusy();
    EXPECT_LE(IOWorker_GetThreadCount(), IOWORKER_MAX_THREADS);
    return IOWorker_GetBusyCount() == IOWORKER_MAX_THREADS;
  }));
  double stamp = IOWorker_GetLastGrowthTime();
  ASSERT_TRUE(Eventually([&] {
    IOWorker_GrowIfBusy();
    return IOWorker_GetLastGrowthTime() != stamp;
  }));
  EXPECT_EQ(IOWorker_GetThreadCount(), IOWORKER_MAX_THREADS);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return runs.load() == IOWORKER_MAX_THREADS + 4; }));
}

TEST_F(IOWorkerTest, IdleThreadsEndDownToFour) {
  // Threads end 0.3 s after their last packet instead of 15 s, and look
  // every 50 ms instead of every 5 s.
  IOWorker_SetIdleTimes(300, 50);
  Gate gate;
  std::atomic<int> runs{0};
  std::vector<TestPacket> packets;
  for (int n = 0; n < 8; n++) packets.push_back(MakePacket(&runs, &gate));
  for (auto &packet : packets) ASSERT_TRUE(IOWorker_Post(&key_, &packet.head));
  ASSERT_TRUE(gate.WaitInside(4));
  ASSERT_TRUE(Eventually([&] {
    IOWorker_GrowIfBusy();
    return IOWorker_GetThreadCount() == 8;
  }));
  ASSERT_TRUE(gate.WaitInside(8));
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return runs.load() == 8; }));
  ASSERT_TRUE(Eventually([&] { return IOWorker_GetThreadCount() <= 4; }));
  // Ended threads leave their slots to the next growth, and packets still run.
  std::atomic<int> more{0};
  TestPacket packet = MakePacket(&more);
  ASSERT_TRUE(IOWorker_Post(&key_, &packet.head));
  ASSERT_TRUE(Eventually([&] { return more.load() == 1; }));
  // The started threads must not idle out before they are counted: on a
  // loaded machine 0.3 s can pass between the start and the count.
  IOWorker_SetIdleTimes(600000, 50);
  IOWorker_StartThreads(8);
  EXPECT_LE(IOWorker_GetThreadCount(), 12);
  EXPECT_GE(IOWorker_GetThreadCount(), 8);
  IOWorker_SetIdleTimes(0, 0);
}

TEST_F(IOWorkerTest, BlockingPacketsWaitTogetherWithoutHoldingUpThePort) {
  Gate gate;
  std::atomic<int> runs{0};
  std::vector<TestPacket> packets;
  for (int n = 0; n < IOWORKER_MAX_BLOCKING_THREADS + 1; n++)
    packets.push_back(MakePacket(&runs, &gate));
  for (auto &packet : packets) ASSERT_TRUE(IOWorker_PostBlocking(&key_, &packet.head));
  // Every thread the group may have waits at once; the one more packet
  // waits for a free thread.
  ASSERT_TRUE(gate.WaitInside(IOWORKER_MAX_BLOCKING_THREADS));
  EXPECT_EQ(IOWorker_GetBlockingThreadCount(), IOWORKER_MAX_BLOCKING_THREADS);
  // The port's threads still serve their packets meanwhile.
  std::atomic<int> port_runs{0};
  TestPacket packet = MakePacket(&port_runs);
  ASSERT_TRUE(IOWorker_Post(&key_, &packet.head));
  ASSERT_TRUE(Eventually([&] { return port_runs.load() == 1; }));
  EXPECT_EQ(runs.load(), 0);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return runs.load() == IOWORKER_MAX_BLOCKING_THREADS + 1; }));
  std::set<uint32_t> threads;
  for (auto &held : packets) {
    EXPECT_EQ(held.seen_key, &key_);
    threads.insert(held.thread_id);
  }
  EXPECT_EQ(threads.count(packet.thread_id), 0u);
  EXPECT_EQ(IOWorker_GetBlockingThreadCount(), IOWORKER_MAX_BLOCKING_THREADS);
}

TEST_F(IOWorkerTest, ShutdownRunsTheQueuedBlockingPacketsAndIdleBlockingThreadsEnd) {
  IOWorker_SetIdleTimes(300, 50);
  std::atomic<int> runs{0};
  TestPacket first = MakePacket(&runs);
  ASSERT_TRUE(IOWorker_PostBlocking(&key_, &first.head));
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  ASSERT_TRUE(Eventually([&] { return IOWorker_GetBlockingThreadCount() == 0; }));
  // A packet after that starts a thread again.
  constexpr int kPackets = 300;
  std::vector<TestPacket> packets;
  for (int n = 0; n < kPackets; n++) packets.push_back(MakePacket(&runs));
  for (auto &packet : packets) ASSERT_TRUE(IOWorker_PostBlocking(&key_, &packet.head));
  EXPECT_TRUE(IOWorker_Uninit());
  EXPECT_EQ(runs.load(), kPackets + 1);
  EXPECT_EQ(IOWorker_GetBlockingThreadCount(), 0);
}

struct QueuedEvent {
  std::atomic<uint32_t> ran_on{0};
};

void RunQueuedEvent(void *context, void *data) {
  (void)data;
  static_cast<QueuedEvent *>(context)->ran_on.store(Thread_GetCurrentId());
}

void PostToOwnQueue(void *key, IOWorkerPacket *packet) {
  TestPacket *p = reinterpret_cast<TestPacket *>(packet);
  p->thread_id = Thread_GetCurrentId();
  EventQueue_PostCallOnceToThread(p->thread_id, key, RunQueuedEvent);
  p->runs->fetch_add(1);
}

TEST_F(IOWorkerTest, AWorkerRunsTheEventsPostedToItsOwnQueue) {
  QueuedEvent event;
  std::atomic<int> runs{0};
  TestPacket packet = MakePacket(&runs);
  packet.head.function = PostToOwnQueue;
  ASSERT_TRUE(IOWorker_Post(&event, &packet.head));
  ASSERT_TRUE(Eventually([&] { return event.ran_on.load() != 0; }));
  EXPECT_EQ(event.ran_on.load(), packet.thread_id);
}

TEST_F(IOWorkerTest, ArmedSocketsCompleteOnceWhenReady) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
  ASSERT_TRUE(IOWorker_Associate(pair[0], &key_));
  std::atomic<int> armed_runs{0};
  std::atomic<int> probe_runs{0};
  TestPacket packet = MakePacket(&armed_runs);
  ASSERT_TRUE(PlatformIocp_Arm(IOWorker_GetPort(), pair[0], PLATFORM_IOCP_READABLE, &key_,
                               &packet.head.overlapped));
  // Nothing to read yet: the packet stays armed while others pass.
  TestPacket probe = MakePacket(&probe_runs);
  ASSERT_TRUE(IOWorker_Post(&key_, &probe.head));
  ASSERT_TRUE(Eventually([&] { return probe_runs.load() == 1; }));
  EXPECT_EQ(armed_runs.load(), 0);
  ASSERT_EQ(write(pair[1], "x", 1), 1);
  ASSERT_TRUE(Eventually([&] { return armed_runs.load() == 1; }));
  EXPECT_EQ(packet.seen_key, &key_);
  EXPECT_NE(packet.events & PLATFORM_IOCP_READABLE, 0u);
  // One-shot: more data does not complete the packet again until re-armed.
  ASSERT_EQ(write(pair[1], "y", 1), 1);
  for (int n = 0; n < 20; n++) {
    TestPacket next = MakePacket(&probe_runs);
    ASSERT_TRUE(IOWorker_Post(&key_, &next.head));
    ASSERT_TRUE(Eventually([&] { return probe_runs.load() == n + 2; }));
  }
  EXPECT_EQ(armed_runs.load(), 1);
  ASSERT_TRUE(PlatformIocp_Arm(IOWorker_GetPort(), pair[0], PLATFORM_IOCP_WRITABLE, &key_,
                               &packet.head.overlapped));
  ASSERT_TRUE(Eventually([&] { return armed_runs.load() == 2; }));
  EXPECT_NE(packet.events & PLATFORM_IOCP_WRITABLE, 0u);
  close(pair[0]);
  close(pair[1]);
  // A closed descriptor cannot be bound.
  EXPECT_FALSE(IOWorker_Associate(pair[0], &key_));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_INVALID_HANDLE);
}

TEST_F(IOWorkerTest, ProgrammingErrorsEndTheProcess) {
  EXPECT_DEATH(IOWorker_Init(), "Assertion failed \\(!g_io_worker.initialized\\) IOWorker "
                                "already initialized");
  IOWorker_Uninit();
  std::atomic<int> runs{0};
  TestPacket packet = MakePacket(&runs);
  EXPECT_DEATH(IOWorker_Post(&key_, &packet.head), "Pointer is NULL");
}

} // namespace

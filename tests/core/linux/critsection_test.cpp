#include "core/linux/critsection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

#define HERE __FILE__, __LINE__

TEST(CriticalSectionTest, CreateDeleteAndValidity) {
  CriticalSection *section = CriticalSection_Create(HERE);
  ASSERT_NE(section, nullptr);
  EXPECT_TRUE(CriticalSection_IsValid(section));
  EXPECT_TRUE(CriticalSection_Delete(&section));
  EXPECT_EQ(section, nullptr);
  // A pointer to NULL and a NULL address are refused without harm.
  EXPECT_FALSE(CriticalSection_Delete(&section));
  EXPECT_FALSE(CriticalSection_Delete(nullptr));
  EXPECT_FALSE(CriticalSection_IsValid(nullptr));
}

TEST(CriticalSectionTest, ForeignRecordIsRefused) {
  // A record whose first word is another tag is not a critical section.
  alignas(16) uint32_t words[32] = {READ_WRITE_LOCK_TAG};
  auto *fake = reinterpret_cast<CriticalSection *>(words);
  EXPECT_FALSE(CriticalSection_IsValid(fake));
  EXPECT_FALSE(CriticalSection_Enter(fake, HERE));
  EXPECT_FALSE(CriticalSection_Leave(fake, HERE));
  EXPECT_FALSE(CriticalSection_Delete(&fake));
  EXPECT_EQ(fake, reinterpret_cast<CriticalSection *>(words));
  EXPECT_FALSE(CriticalSection_Enter(nullptr, HERE));
}

TEST(CriticalSectionTest, ReentrantForTheOwner) {
  CriticalSection *section = CriticalSection_Create(HERE);
  EXPECT_TRUE(CriticalSection_Enter(section, HERE));
  EXPECT_TRUE(CriticalSection_Enter(section, HERE));
  // Another thread cannot leave a section it does not own, nor enter it
  // before the owner has left as often as it entered.
  std::atomic<bool> entered{false};
  std::thread other([&] {
    EXPECT_FALSE(CriticalSection_Leave(section, HERE));
    CriticalSection_Enter(section, HERE);
    entered = true;
    CriticalSection_Leave(section, HERE);
  });
  EXPECT_TRUE(CriticalSection_Leave(section, HERE));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered.load());
  EXPECT_TRUE(CriticalSection_Leave(section, HERE));
  other.join();
  EXPECT_TRUE(entered.load());
  CriticalSection_Delete(&section);
}

// Widens the gap between a read and its write without giving the processor
// away: a yield there costs a whole time slice per round on a busy machine,
// which made this suite take ten minutes beside a CPU hog.
void Dawdle() {
  volatile int sink = 0;
  for (int i = 0; i < 200; i++) sink = i;
  (void)sink;
}

TEST(CriticalSectionTest, ExcludesOtherThreads) {
  CriticalSection *section = CriticalSection_Create(HERE);
  // A read-modify-write split in two steps loses updates unless the section
  // truly excludes.
  volatile int64_t counter = 0;
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; i++) {
        CriticalSection_Enter(section, HERE);
        int64_t value = counter;
        Dawdle();
        counter = value + 1;
        CriticalSection_Leave(section, HERE);
      }
    });
  }
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(counter, (int64_t)kThreads * kRounds);
  CriticalSection_Delete(&section);
}

TEST(ReadWriteLockTest, CreateDeleteAndValidity) {
  ReadWriteLock *lock = ReadWriteLock_Create();
  ASSERT_NE(lock, nullptr);
  EXPECT_TRUE(ReadWriteLock_IsValid(lock));
  EXPECT_TRUE(ReadWriteLock_Delete(&lock));
  EXPECT_EQ(lock, nullptr);
  EXPECT_FALSE(ReadWriteLock_Delete(&lock));
  EXPECT_FALSE(ReadWriteLock_Delete(nullptr));
  alignas(16) uint32_t words[32] = {CRITICAL_SECTION_TAG};
  auto *fake = reinterpret_cast<ReadWriteLock *>(words);
  EXPECT_FALSE(ReadWriteLock_IsValid(fake));
  EXPECT_FALSE(ReadWriteLock_LockExclusive(fake, HERE));
  EXPECT_FALSE(ReadWriteLock_LockShared(fake, HERE));
  EXPECT_FALSE(ReadWriteLock_UnlockExclusive(fake, HERE));
  EXPECT_FALSE(ReadWriteLock_UnlockShared(fake, HERE));
}

TEST(ReadWriteLockTest, ReadersShareTheLock) {
  ReadWriteLock *lock = ReadWriteLock_Create();
  // Each reader waits, holding the lock, until the other holds it too: this
  // ends only when both hold it at once.
  std::atomic<int> holding{0};
  auto reader = [&] {
    ReadWriteLock_LockShared(lock, HERE);
    holding++;
    while (holding.load() < 2) std::this_thread::yield();
    ReadWriteLock_UnlockShared(lock, HERE);
  };
  std::thread first(reader), second(reader);
  first.join();
  second.join();
  EXPECT_EQ(holding.load(), 2);
  ReadWriteLock_Delete(&lock);
}

TEST(ReadWriteLockTest, WritersExcludeReadersAndWriters) {
  ReadWriteLock *lock = ReadWriteLock_Create();
  // Writers keep two values equal; a reader that ever sees them differ has
  // overlapped a writer.
  volatile int64_t a = 0, b = 0;
  std::atomic<bool> torn{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; i++) {
        ReadWriteLock_LockExclusive(lock, HERE);
        int64_t value = a;
        a = value + 1;
        Dawdle();
        b = value + 1;
        ReadWriteLock_UnlockExclusive(lock, HERE);
      }
    });
  }
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        ReadWriteLock_LockShared(lock, HERE);
        if (a != b) torn = true;
        ReadWriteLock_UnlockShared(lock, HERE);
      }
    });
  }
  for (auto &thread : threads) thread.join();
  stop = true;
  for (auto &thread : readers) thread.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, 4 * 5000);
  ReadWriteLock_Delete(&lock);
}

} // namespace

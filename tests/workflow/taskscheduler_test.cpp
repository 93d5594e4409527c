// The event scheduler: the limit on queued entries, entries that start at
// once, the order of completion and idle callbacks, and clearing.
#include "workflow/taskscheduler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/linux/clock.h"

namespace {

struct Calls {
  std::vector<std::string> log;
};

void OnActive(TaskScheduler *, void *user) { static_cast<Calls *>(user)->log.push_back("active"); }
void OnIdle(TaskScheduler *, void *user) { static_cast<Calls *>(user)->log.push_back("idle"); }
void OnStart(TaskScheduler *scheduler, TaskSchedulerEntry *entry, void *user) {
  static_cast<Calls *>(user)->log.push_back(std::string("start ") +
                                            TaskScheduler_GetName(scheduler, entry));
}
void OnComplete(TaskScheduler *scheduler, TaskSchedulerEntry *entry, void *user,
                Dictionary *result) {
  bool cancelled = false;
  if (result != nullptr) Dictionary_GetBoolean(result, "cancelled", &cancelled);
  static_cast<Calls *>(user)->log.push_back(std::string("complete ") +
                                            TaskScheduler_GetName(scheduler, entry) +
                                            (cancelled ? " cancelled" : ""));
}

struct SchedulerFixture : ::testing::Test {
  TaskScheduler *scheduler = TaskScheduler_Create();
  Calls calls;
  void SetUp() override {
    TaskScheduler_SetMaxRunning(scheduler, 1);
    TaskScheduler_SetActiveCallback(scheduler, &calls, OnActive);
    TaskScheduler_SetIdleCallback(scheduler, &calls, OnIdle);
  }
  void TearDown() override { TaskScheduler_Release(&scheduler); }
  TaskSchedulerEntry *Add(const char *name, int32_t mode) {
    TaskSchedulerEntry *entry = nullptr;
    TaskScheduler_AddEntry(scheduler, name, mode, nullptr, nullptr, &entry);
    TaskScheduler_SetStartCallback(scheduler, entry, &calls, OnStart);
    TaskScheduler_SetCompleteCallback(scheduler, entry, &calls, OnComplete);
    TaskScheduler_Schedule(scheduler, entry);
    return entry;
  }
  TaskSchedulerEntry *Take() {
    TaskSchedulerEntry *entry = nullptr;
    TaskScheduler_TakeNext(scheduler, &entry);
    return entry;
  }
};

TEST_F(SchedulerFixture, QueuedEntriesRunOneAtATimeAndImmediateOnesPass) {
  TaskSchedulerEntry *first = Add("first", TASK_SCHEDULER_START_QUEUED);
  Add("second", TASK_SCHEDULER_START_QUEUED);
  Add("third", TASK_SCHEDULER_START_QUEUED);
  EXPECT_EQ(Take(), first);
  EXPECT_EQ(Take(), nullptr); // the limit holds the others
  TaskSchedulerEntry *now = Add("now", TASK_SCHEDULER_START_NOW);
  EXPECT_EQ(Take(), now); // never held up by queued ones
  EXPECT_EQ(TaskScheduler_GetRunningCount(scheduler), 2);
  TaskScheduler_Complete(scheduler, now, nullptr);
  EXPECT_EQ(TaskScheduler_GetRunningLimitedCount(scheduler), 1);
  EXPECT_EQ(Take(), nullptr);
  TaskScheduler_Complete(scheduler, first, nullptr);
  TaskSchedulerEntry *second = Take();
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(TaskScheduler_GetName(scheduler, second), "second");
  EXPECT_LE(TaskScheduler_GetStartTime(scheduler, second), Time_GetMonotonicSeconds());
  TaskScheduler_Complete(scheduler, second, nullptr);
  TaskScheduler_Complete(scheduler, Take(), nullptr);
  EXPECT_EQ(calls.log, std::vector<std::string>({"active", "start first", "start now",
                                                 "complete now", "complete first", "start second",
                                                 "complete second", "start third",
                                                 "complete third", "idle"}));
  EXPECT_EQ(TaskScheduler_GetEntryCount(scheduler), 0);
}

TEST_F(SchedulerFixture, NamesCompareWithCase) {
  Add("unload", TASK_SCHEDULER_START_QUEUED);
  EXPECT_TRUE(TaskScheduler_HasEntry(scheduler, "unload"));
  EXPECT_FALSE(TaskScheduler_HasEntry(scheduler, "Unload"));
}

TEST_F(SchedulerFixture, ClearCompletesPendingEntriesAsCancelledAndSettlesTheCounts) {
  Add("running", TASK_SCHEDULER_START_QUEUED);
  Add("waiting", TASK_SCHEDULER_START_QUEUED);
  ASSERT_NE(Take(), nullptr);
  calls.log.clear();
  TaskScheduler_Clear(scheduler);
  EXPECT_EQ(calls.log, std::vector<std::string>({"complete running cancelled",
                                                 "complete waiting cancelled", "idle"}));
  EXPECT_EQ(TaskScheduler_GetRunningCount(scheduler), 0);
  EXPECT_EQ(TaskScheduler_GetReadyCount(scheduler), 0);
  EXPECT_EQ(TaskScheduler_GetRunningLimitedCount(scheduler), 0);
  // With the limit of 1 a later entry still starts.
  calls.log.clear();
  TaskSchedulerEntry *later = Add("later", TASK_SCHEDULER_START_QUEUED);
  EXPECT_EQ(Take(), later);
  TaskScheduler_Complete(scheduler, later, nullptr);
  EXPECT_EQ(calls.log,
            std::vector<std::string>({"active", "start later", "complete later", "idle"}));
}

TEST_F(SchedulerFixture, EntriesKeepACopyOfTheirArguments) {
  Dictionary *args = Dictionary_Create();
  Dictionary_SetString(args, "url", "x");
  TaskSchedulerEntry *entry = nullptr;
  TaskScheduler_AddEntry(scheduler, "e", TASK_SCHEDULER_START_NOW, nullptr, args, &entry);
  Dictionary_SetString(args, "url", "changed");
  Dictionary_Release(&args);
  const char *url = nullptr;
  ASSERT_TRUE(Dictionary_GetString(TaskScheduler_GetArgs(scheduler, entry), "url", &url));
  EXPECT_STREQ(url, "x");
}

} // namespace

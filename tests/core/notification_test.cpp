// The notification center with a real main thread: the test thread runs
// Thread_Init, the "Global" event queue and the center, and flushes the queue
// when the main-thread wake callback reports due events. Other threads are
// real threads that fire and wait.
#include "core/notification.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/linux/clock.h"
#include "core/log.h"
#include "core/thread.h"
#include "tests/support/temp_home.h"

namespace {

// ---- The main thread's wake channel ---------------------------------------------------

// Counts the wakes that other threads send to the main thread, so that the
// test's main loop sleeps until there is something to flush.
struct WakeChannel {
  // Held for each read and write of wakes; the condition variable below is waited on with this
  // same mutex.
  std::mutex lock;
  std::condition_variable changed;
  // Not set back between tests, so a waiter compares against an earlier reading and does not
  // expect a fixed number.
  uint64_t wakes = 0;
};

WakeChannel g_wake;

// Wakes that do not report due events are acknowledged but not counted; counting them would send
// PumpUntil round its loop with nothing to flush.
bool OnMainWake(uint32_t, bool events_due) {
  if (!events_due) return true;
  std::lock_guard guard(g_wake.lock);
  g_wake.wakes++;
  g_wake.changed.notify_all();
  return true;
}

// Takes the reading that WaitForWakeAfter later compares with. It has to be taken before the work
// that may cause a wake, or that wake is already included and the wait misses it.
uint64_t WakeCount() {
  std::lock_guard guard(g_wake.lock);
  return g_wake.wakes;
}

// Waits until a wake after `seen` arrived; false when none came within the
// safety limit (a hang would otherwise stop the whole suite).
bool WaitForWakeAfter(uint64_t seen) {
  // The predicate is tested before the first sleep, so a wake that came between WakeCount() and
  // this call ends the wait at once. With seen = 3 and wakes already 4 there is no sleep at all.
  std::unique_lock guard(g_wake.lock);
  return g_wake.changed.wait_for(guard, std::chrono::seconds(30),
                                 [&] { return g_wake.wakes > seen; });
}

// The main loop: flush the "Global" queue on every wake until done() holds.
bool PumpUntil(const std::function<bool()> &done) {
  for (;;) {
    // Read before the flush on purpose. An event posted while the flush runs raises wakes above
    // seen, and the wait below returns at once. Read after the flush, the same wake would count as
    // seen and the loop could sleep for 30 seconds with work in the queue.
    uint64_t seen = WakeCount();
    EventQueue_Flush(nullptr);
    // Asked after the flush, so at least one flush happens even if the condition held from the
    // start.
    if (done()) return true;
    // On a timeout the condition is asked one last time, since it may have come true without a
    // wake.
    if (!WaitForWakeAfter(seen)) return done();
  }
}

// ---- Recording observers ------------------------------------------------------------------

struct Call {
  // The texts are owned copies, so an entry can be read long after the delivery whose pointers it
  // was made from.
  std::string who;
  std::string type;
  std::string notification;
  std::string sender;
  std::string value; // info's "value" text, "-" without info
  // Id of the thread that ran the observer; the threaded tests compare it with Thread_GetMainId().
  uint32_t thread;
};

// Collects the calls of all recording observers in the order they happened. The methods lock, but
// tests also index calls directly without the lock, so such reads belong on the main thread, where
// the observers run, and not beside a delivery on another thread.
struct Journal {
  std::mutex lock;
  std::vector<Call> calls;

  void Add(Call call) {
    std::lock_guard guard(lock);
    calls.push_back(std::move(call));
  }
  // Returns a copy of the names in call order, so one comparison catches a missing, extra, doubled
  // or misplaced call.
  std::vector<std::string> Who() {
    std::lock_guard guard(lock);
    std::vector<std::string> who;
    for (const Call &call : calls) who.push_back(call.who);
    return who;
  }
  size_t Count() {
    std::lock_guard guard(lock);
    return calls.size();
  }
  void Clear() {
    std::lock_guard guard(lock);
    calls.clear();
  }
};

// Shared by all tests in the program; SetUp empties it so that counts start from 0.
Journal g_journal;

// An observer's identity; the user pointer of the recording observer.
struct Named {
  // The address of the object is what gets registered and later removed, so it has to stay in
  // place, and not be copied elsewhere, while a delivery can still reach it.
  explicit Named(std::string n) : name(std::move(n)) {}
  std::string name;
  std::function<void()> action; // run after recording, may be empty
};

// Turns an info into one comparable text, trying a string "value", then an integer "value", then
// the boolean "addRef" that retain messages carry. {"value": 5} gives "5" and {"addRef": false}
// gives "release". "-" means no info at all, "?" an info with none of these fields.
std::string ValueOf(Dictionary *info) {
  if (info == nullptr) return "-";
  const char *text = nullptr;
  if (Dictionary_GetString(info, "value", &text)) return text;
  int64_t number = 0;
  if (Dictionary_GetInt64(info, "value", &number)) return std::to_string(number);
  bool flag = false;
  if (Dictionary_GetBoolean(info, "addRef", &flag)) return flag ? "addRef" : "release";
  return "?";
}

bool Record(void *user, const char *type, const char *notification, const char *sender,
            Dictionary *info) {
  Named *named = static_cast<Named *>(user);
  // The names are turned into std::string, which needs non-null pointers. A NULL sender given to a
  // fire therefore has to arrive here as text, and ObserversHearTheirKeys checks that it is
  // "Global".
  g_journal.Add({named->name, type, notification, sender, ValueOf(info), Thread_GetCurrentId()});
  // Runs after Add has released the journal's lock. An action may fire again and come back into
  // Record on the same thread, which would deadlock on a held std::mutex. It also fixes the order:
  // an observer's own entry stands before those of the fires it starts.
  if (named->action) named->action();
  return true;
}

// The caller owns the returned dictionary and gives it back with Dictionary_Release, also after
// handing it to a fire.
Dictionary *InfoWith(const char *value) {
  Dictionary *info = Dictionary_Create();
  Dictionary_SetString(info, "value", value);
  return info;
}

// Gives each test a running center on the thread that runs the test, which thereby counts as the
// main thread. Tests may stop and restart the center themselves, because TearDown's Uninit also
// accepts a center that is already stopped.
class NotificationTest : public ::testing::Test {
protected:
  void SetUp() override {
    // In this style googletest starts the test program anew for each death test and does not
    // simply go on in a forked copy, which matters in a program that also uses threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Thread_Init();
    EventQueue_InitGlobal();
    // Installed before the center starts, so a wake caused by any later fire is counted.
    Thread_SetMainWakeCallback(OnMainWake);
    ASSERT_TRUE(NotificationCenter_Init());
    g_journal.Clear();
  }
  void TearDown() override {
    // The center goes first, while the queue and the thread layer it posts to still exist; the
    // rest is taken down in the reverse order of SetUp.
    NotificationCenter_Uninit();
    // Passes posted by the tests run against the stopped center and do nothing.
    EventQueue_Flush(nullptr);
    Thread_SetMainWakeCallback(nullptr);
    EventQueue_UninitGlobal();
    Thread_Uninit();
  }
};

// ---- Matching ---------------------------------------------------------------------------------

TEST_F(NotificationTest, ObserversHearTheirKeys) {
  Named every{"every"}, start{"start"}, task1{"task1"}, complete{"complete"}, lower{"lower"};
  // NULL for both type and notification registers for every event; this observer is expected in
  // each row of the table below.
  ASSERT_TRUE(NotificationCenter_AddObserver(nullptr, nullptr, &every, Record));
  ASSERT_TRUE(NotificationCenter_AddObserver("Task", "Start", &start, Record));
  ASSERT_TRUE(NotificationCenter_AddInstanceObserver("Task", "Start", "id1", &task1, Record));
  // A NULL sender in the instance call means every sender, the same as AddObserver: the fire from
  // "id1" below reaches it.
  ASSERT_TRUE(
      NotificationCenter_AddInstanceObserver("Task", "Complete", nullptr, &complete, Record));
  // Keys compare without regard to ASCII case.
  ASSERT_TRUE(NotificationCenter_AddObserver("task", "start", &lower, Record));

  struct Case {
    const char *type;
    const char *notification;
    const char *sender;
    std::vector<std::string> heard; // in call order
  };
  // The expected order is by kind of key first and by registration second: the every-event
  // observer, then the every-sender observers, then those of the one sender. That is why "task1"
  // comes after "lower" although it was registered earlier.
  const Case cases[] = {
      {"Task", "Start", "id1", {"every", "start", "lower", "task1"}},
      {"Task", "Start", "id2", {"every", "start", "lower"}},
      // A "Global" sender reaches the every-sender observers once, not twice.
      {"Task", "Start", "Global", {"every", "start", "lower"}},
      {"Task", "Start", "global", {"every", "start", "lower"}},
      {"Task", "Start", nullptr, {"every", "start", "lower"}},
      {"TASK", "START", "ID1", {"every", "start", "lower", "task1"}},
      {"Task", "Complete", "id1", {"every", "complete"}},
      {"Workflow", "Start", "id1", {"every"}},
  };
  for (const Case &c : cases) {
    g_journal.Clear();
    ASSERT_TRUE(NotificationCenter_Fire(c.type, c.notification, c.sender, nullptr));
    EXPECT_EQ(g_journal.Who(), c.heard)
        << c.type << "." << c.notification << "." << (c.sender ? c.sender : "NULL");
    // Every observer, the every-event one included, gets the event's own names.
    for (const Call &call : g_journal.calls) {
      // Names arrive spelled as they were fired, not as they were registered: the "TASK" row
      // matches the "Task" observers, yet they are told "TASK".
      EXPECT_EQ(call.type, c.type);
      EXPECT_EQ(call.notification, c.notification);
      // A missing sender is reported as "Global", while "global" in lower case is passed on
      // unchanged although it matches the same key.
      EXPECT_EQ(call.sender, c.sender != nullptr ? c.sender : "Global");
      EXPECT_EQ(call.thread, Thread_GetCurrentId());
    }
  }
}

// Names are kept whole: two names that share a long prefix stay two keys.
TEST_F(NotificationTest, LongNamesAreKeptWhole) {
  // Forty equal characters followed by "1" or "2": the types differ only in their 41st character,
  // so a key cut at 40 or less would let both observers hear both fires.
  const std::string prefix(40, 'T');
  Named one{"one"}, two{"two"};
  NotificationCenter_AddInstanceObserver((prefix + "1").c_str(), "Start", (prefix + "x").c_str(),
                                         &one, Record);
  NotificationCenter_AddInstanceObserver((prefix + "2").c_str(), "Start", (prefix + "x").c_str(),
                                         &two, Record);
  NotificationCenter_Fire((prefix + "2").c_str(), "Start", (prefix + "x").c_str(), nullptr);
  // The strings built for this call are destroyed at the end of the statement, before Process
  // delivers. The queued fire must therefore hold its own full copies of the names.
  NotificationCenter_FireAfterDelay((prefix + "1").c_str(), "Start", (prefix + "x").c_str(), 0,
                                    nullptr);
  NotificationCenter_Process();
  ASSERT_EQ(g_journal.Who(), (std::vector<std::string>{"two", "one"}));
  EXPECT_EQ(g_journal.calls[1].type, prefix + "1");
  EXPECT_EQ(g_journal.calls[1].sender, prefix + "x");
}

// Only ASCII letters fold, wherever they sit in a key of any length: the
// neighbours of 'A' and 'Z', and bytes above 0x7F, compare as written.
TEST_F(NotificationTest, KeysFoldAsciiLettersOnly) {
  // Forty characters ending in the four neighbours of the letter ranges. '@' and '`' differ by 32,
  // as do '[' and '{', just like 'A' and 'a', so a fold that adds 32 without checking for a letter
  // would take them for equal.
  const std::string id = "0123456789abcdefghijklmnopqrstuvwxyz@[`{";
  struct Case {
    std::string sender;
    bool heard;
  };
  // Only the 26 letters change; the digits and the four symbols at the end stay as they are.
  std::string upper = id;
  for (char &c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  // Covers both cases of one key, a name one character shorter, one longer, and single-symbol
  // differences in the tail. In the last two rows 0x84 and 0xA4 also differ by 32 but are not
  // ASCII letters, so the first of them is silent, while "AB" before an equal 0xA4 still matches
  // "ab".
  const Case cases[] = {
      {id, true},
      {upper, true},
      {id.substr(0, id.size() - 1), false},
      {id + "x", false},
      {"0123456789abcdefghijklmnopqrstuvwxyz`[`{", false}, // '@' vs '`'
      {"0123456789abcdefghijklmnopqrstuvwxyz@{`{", false}, // '[' vs '{'
      {"ab\xc3\x84", false},
      {"AB\xc3\xa4", true},
  };
  Named watcher{"watcher"}, umlaut{"umlaut"};
  NotificationCenter_AddInstanceObserver("Task", "Start", id.c_str(), &watcher, Record);
  NotificationCenter_AddInstanceObserver("Task", "Start", "ab\xc3\xa4", &umlaut, Record);
  for (const Case &c : cases) {
    g_journal.Clear();
    NotificationCenter_Fire("Task", "Start", c.sender.c_str(), nullptr);
    // A hit is exactly one call, since no row may match both observers.
    size_t expected = c.heard ? 1 : 0;
    EXPECT_EQ(g_journal.Count(), expected) << c.sender;
  }
  // Removal has to find the key by a different spelling too; the two fires after it use the
  // registered spellings and must reach nobody.
  NotificationCenter_RemoveInstanceObserver("Task", "Start", upper.c_str(), &watcher, Record);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", "AB\xc3\xa4", &umlaut, Record);
  g_journal.Clear();
  NotificationCenter_Fire("Task", "Start", id.c_str(), nullptr);
  NotificationCenter_Fire("Task", "Start", "ab\xc3\xa4", nullptr);
  EXPECT_EQ(g_journal.Count(), 0u);
}

TEST_F(NotificationTest, ImmediateFireHandsTheCallersInfo) {
  // Compared as a pointer only, which is why this test has its own callback in place of Record.
  Dictionary *seen = nullptr;
  struct Capture {
    static bool Fn(void *user, const char *, const char *, const char *, Dictionary *info) {
      *static_cast<Dictionary **>(user) = info;
      return true;
    }
  };
  ASSERT_TRUE(NotificationCenter_AddObserver("Config", "OptionChanged", &seen, Capture::Fn));
  Dictionary *info = InfoWith("x");
  ASSERT_TRUE(NotificationCenter_Fire("Config", "OptionChanged", nullptr, info));
  // An immediate fire on the main thread passes the caller's own dictionary, not a copy. A delayed
  // fire differs, because its caller may be gone by the time it is delivered.
  EXPECT_EQ(seen, info);
  // The fire leaves the caller's reference with the caller, so it is still released here.
  Dictionary_Release(&info);
}

TEST_F(NotificationTest, GlobalFirstGoesAheadOfEarlierObservers) {
  Named a{"a"}, b{"b"}, first{"first"}, sender_only{"sender"};
  NotificationCenter_AddObserver("Task", "Start", &a, Record);
  NotificationCenter_AddObserver("Task", "Start", &b, Record);
  // Registered after a and b but called before both. The observer of sender "id1" still comes
  // last, because going first applies within the every-sender key.
  NotificationCenter_AddObserverFirst("Task", "Start", &first, Record);
  NotificationCenter_AddInstanceObserver("Task", "Start", "id1", &sender_only, Record);
  NotificationCenter_Fire("Task", "Start", "id1", nullptr);
  EXPECT_EQ(g_journal.Who(), (std::vector<std::string>{"first", "a", "b", "sender"}));
  // "GlobalFirst" names the same key as "Global" for removal too.
  NotificationCenter_RemoveInstanceObserver("Task", "Start", "GlobalFirst", &first, Record);
  g_journal.Clear();
  NotificationCenter_Fire("Task", "Start", "id2", nullptr);
  EXPECT_EQ(g_journal.Who(), (std::vector<std::string>{"a", "b"}));
}

// ---- Changing observers while they are called ----------------------------------------------

TEST_F(NotificationTest, ObserversRemovedDuringADeliveryAreNotCalled) {
  Named self_remover{"self"}, other_remover{"other-remover"}, victim{"victim"}, last{"last"};
  // Removes the very registration that is being called, so the center must still be able to step
  // on from it afterwards.
  self_remover.action = [&] {
    NotificationCenter_RemoveObserver("Task", "Start", &self_remover, Record);
  };
  other_remover.action = [&] {
    NotificationCenter_RemoveObserver("Task", "Start", &victim, Record);
  };
  NotificationCenter_AddObserver("Task", "Start", &self_remover, Record);
  NotificationCenter_AddObserver("Task", "Start", &other_remover, Record);
  NotificationCenter_AddObserver("Task", "Start", &victim, Record);
  NotificationCenter_AddObserver("Task", "Start", &last, Record);

  NotificationCenter_Fire("Task", "Start", nullptr, nullptr);
  // The victim was registered when the fire began but is removed before its turn. "last" being
  // called shows that the walk goes on past both removed entries.
  EXPECT_EQ(g_journal.Who(), (std::vector<std::string>{"self", "other-remover", "last"}));
  // Before and after the pass that frees their nodes, they stay silent.
  for (int round = 0; round < 2; round++) {
    g_journal.Clear();
    // other_remover still runs its action in both rounds, so it keeps removing a victim that is
    // already gone, and that must change nothing.
    NotificationCenter_Fire("Task", "Start", nullptr, nullptr);
    EXPECT_EQ(g_journal.Who(), (std::vector<std::string>{"other-remover", "last"}));
    NotificationCenter_Process();
  }
  // A key whose last observer went is dropped and can be used again.
  NotificationCenter_RemoveObserver("Task", "Start", &other_remover, Record);
  NotificationCenter_RemoveObserver("Task", "Start", &last, Record);
  NotificationCenter_Process();
  // The victim lost its earlier registration during the first delivery. Exactly one call below
  // shows that the new registration counts once and the old one does not come back.
  NotificationCenter_AddObserver("Task", "Start", &victim, Record);
  g_journal.Clear();
  NotificationCenter_Fire("Task", "Start", nullptr, nullptr);
  EXPECT_EQ(g_journal.Who(), (std::vector<std::string>{"victim"}));
}

TEST_F(NotificationTest, ObserversEmptyingTheKeyBeingDeliveredAndAnother) {
  // One observer empties the key being delivered and a second key, observes
  // the second key again and fires it, all inside the delivery.
  Named emptier{"emptier"}, mate{"mate"}, elsewhere{"elsewhere"}, again{"again"};
  // Runs while the center is walking the "t1" key. It leaves that key with no live observer,
  // empties "t2", refills it and starts a second delivery before the first is finished.
  emptier.action = [&] {
    NotificationCenter_RemoveInstanceObserver("Task", "Start", "t1", &emptier, Record);
    NotificationCenter_RemoveInstanceObserver("Task", "Start", "t1", &mate, Record);
    NotificationCenter_RemoveInstanceObserver("Task", "Start", "t2", &elsewhere, Record);
    NotificationCenter_AddInstanceObserver("Task", "Start", "t2", &again, Record);
    NotificationCenter_Fire("Task", "Start", "t2", nullptr);
  };
  NotificationCenter_AddInstanceObserver("Task", "Start", "t1", &emptier, Record);
  NotificationCenter_AddInstanceObserver("Task", "Start", "t1", &mate, Record);
  NotificationCenter_AddInstanceObserver("Task", "Start", "t2", &elsewhere, Record);
  NotificationCenter_Fire("Task", "Start", "t1", nullptr);
  // "again" is recorded by the inner fire before the outer one goes on. After that the outer
  // delivery finds mate removed and ends without calling it.
  EXPECT_EQ(g_journal.Who(), (std::vector<std::string>{"emptier", "again"}));
  // The first round runs with the removed entries possibly still in place, the second after a pass
  // has had the chance to free them; the result must be the same.
  for (int round = 0; round < 2; round++) {
    g_journal.Clear();
    NotificationCenter_Fire("Task", "Start", "t1", nullptr);
    NotificationCenter_Fire("Task", "Start", "t2", nullptr);
    EXPECT_EQ(g_journal.Who(), (std::vector<std::string>{"again"}));
    NotificationCenter_Process();
  }
  // The emptied key serves a new observer.
  NotificationCenter_AddInstanceObserver("Task", "Start", "t1", &mate, Record);
  g_journal.Clear();
  NotificationCenter_Fire("Task", "Start", "t1", nullptr);
  EXPECT_EQ(g_journal.Who(), (std::vector<std::string>{"mate"}));
  NotificationCenter_RemoveInstanceObserver("Task", "Start", "t1", &mate, Record);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", "t2", &again, Record);
}

TEST_F(NotificationTest, RemovingMarksOneRegistrationAtATime) {
  Named twice{"twice"};
  NotificationCenter_AddObserver("Task", "Start", &twice, Record);
  // The same function and pointer may be registered twice and count as two registrations. Each
  // removal takes one: 2 - 1 leaves one call for the fire below.
  NotificationCenter_AddObserver("Task", "Start", &twice, Record);
  NotificationCenter_RemoveObserver("Task", "Start", &twice, Record);
  NotificationCenter_Fire("Task", "Start", nullptr, nullptr);
  EXPECT_EQ(g_journal.Count(), 1u);
  NotificationCenter_RemoveObserver("Task", "Start", &twice, Record);
  // Removing what is not registered is not an error.
  EXPECT_TRUE(NotificationCenter_RemoveObserver("Task", "Start", &twice, Record));
  // Here not even the key exists, whereas in the call above the key had been in use; both return
  // true.
  EXPECT_TRUE(NotificationCenter_RemoveObserver("No", "Such", &twice, Record));
  g_journal.Clear();
  NotificationCenter_Fire("Task", "Start", nullptr, nullptr);
  EXPECT_EQ(g_journal.Count(), 0u);
  NotificationCenter_Process();
}

TEST_F(NotificationTest, ObserversAddedDuringADelivery) {
  Named added_at_end{"added-at-end"}, added_first{"added-first"}, adder{"adder"}, tail{"tail"};
  // Adds one observer behind the running one and one in front of it within the same delivery.
  adder.action = [&] {
    NotificationCenter_AddObserver("Task", "Start", &added_at_end, Record);
    NotificationCenter_AddObserverFirst("Task", "Start", &added_first, Record);
  };
  // The adder is not the last observer: what it appends is reached, what it
  // puts first is not.
  NotificationCenter_AddObserver("Task", "Start", &adder, Record);
  NotificationCenter_AddObserver("Task", "Start", &tail, Record);
  NotificationCenter_Fire("Task", "Start", nullptr, nullptr);
  // The walk only moves forward: "added-at-end" lies ahead of it and is reached, "added-first"
  // lies behind it and has to wait for another fire.
  EXPECT_EQ(g_journal.Who(), (std::vector<std::string>{"adder", "tail", "added-at-end"}));

  // Called as the last observer, what it appends waits for the next delivery.
  Named late{"late"}, last_adder{"last-adder"};
  last_adder.action = [&] { NotificationCenter_AddObserver("Job", "Run", &late, Record); };
  NotificationCenter_AddObserver("Job", "Run", &last_adder, Record);
  g_journal.Clear();
  NotificationCenter_Fire("Job", "Run", nullptr, nullptr);
  EXPECT_EQ(g_journal.Who(), (std::vector<std::string>{"last-adder"}));
  // Without this the second fire would run the action again and register "late" a second time.
  last_adder.action = nullptr;
  g_journal.Clear();
  NotificationCenter_Fire("Job", "Run", nullptr, nullptr);
  EXPECT_EQ(g_journal.Who(), (std::vector<std::string>{"last-adder", "late"}));
}

TEST_F(NotificationTest, ObserversMayFireAndProcessFromInsideADelivery) {
  Named outer{"outer"}, inner{"inner"}, queued{"queued"};
  // Runs inside a pass: one fire delivered on the spot, one queued, and then a pass started within
  // the pass.
  outer.action = [&] {
    NotificationCenter_Fire("Inner", "Now", nullptr, nullptr);
    NotificationCenter_FireAfterDelay("Queued", "Later", nullptr, 0, nullptr);
    // A pass started from a delivery leaves the running pass alone.
    NotificationCenter_Process();
  };
  NotificationCenter_AddObserver("Outer", "Go", &outer, Record);
  NotificationCenter_AddObserver("Inner", "Now", &inner, Record);
  NotificationCenter_AddObserver("Queued", "Later", &queued, Record);
  NotificationCenter_FireAfterDelay("Outer", "Go", nullptr, 0, nullptr);
  NotificationCenter_Process();
  // "inner" was fired immediately and is already there. "queued" is missing, which shows that
  // neither the nested pass nor the rest of the running one picked up a fire that was queued
  // during it.
  EXPECT_EQ(g_journal.Who(), (std::vector<std::string>{"outer", "inner"}));
  // The queued fire asked for a pass through the event queue, so flushing is enough to deliver it.
  EXPECT_TRUE(PumpUntil([] { return g_journal.Count() == 3; }));
  EXPECT_EQ(g_journal.Who(), (std::vector<std::string>{"outer", "inner", "queued"}));
}

// ---- Delayed fires ------------------------------------------------------------------------------

TEST_F(NotificationTest, ZeroDelayIsDeliveredByTheNextFlushAfterTheCallerReturned) {
  Named watcher{"watcher"};
  NotificationCenter_AddObserver("Task", "Progress", &watcher, Record);
  Dictionary *info = InfoWith("copied");
  ASSERT_TRUE(NotificationCenter_FireAfterDelay("Task", "Progress", "t1", 0, info));
  // The fire holds a copy: the caller's tree may change or go at once.
  Dictionary_SetString(info, "value", "changed");
  Dictionary_Release(&info);
  // Even with a delay of 0 nothing is delivered inside the call; the caller goes on first.
  EXPECT_EQ(g_journal.Count(), 0u);
  EventQueue_Flush(nullptr);
  ASSERT_EQ(g_journal.Count(), 1u);
  // The value from before the change above, so the copy was made when the fire was queued and not
  // when it was delivered.
  EXPECT_EQ(g_journal.calls[0].value, "copied");
  EXPECT_EQ(g_journal.calls[0].sender, "t1");
}

TEST_F(NotificationTest, DelayedFireWaitsForAPassAfterItsDelay) {
  Named watcher{"watcher"};
  double delivered_at = 0;
  // Takes the time inside the delivery, so the pauses of the loop below do not blur it.
  watcher.action = [&] { delivered_at = Time_GetMonotonicSeconds(); };
  NotificationCenter_AddObserver("Task", "Retry", &watcher, Record);
  // Read before the fire is queued, so the real due time can only be equal or later, and the check
  // against queued_at + 0.3 cannot fail because the test read its clock late.
  double queued_at = Time_GetMonotonicSeconds();
  ASSERT_TRUE(NotificationCenter_FireAfterDelay("Task", "Retry", nullptr, 300, nullptr));
  // A delayed fire asks for no pass of its own.
  EXPECT_TRUE(EventQueue_Flush(nullptr));
  bool early = NotificationCenter_Process();
  // On a slow machine the 300 ms may already be over by now. The clock is read after the pass, so
  // a reading still below the limit proves the pass ran early, and only then must it have
  // delivered nothing and returned true for the fire still queued.
  if (Time_GetMonotonicSeconds() < queued_at + 0.3) {
    EXPECT_TRUE(early);
    EXPECT_EQ(g_journal.Count(), 0u);
  }
  // The per-loop step runs passes until the fire falls due.
  while (g_journal.Count() == 0) {
    Thread_WaitForWake(20);
    NotificationCenter_Process();
  }
  EXPECT_GE(delivered_at, queued_at + 0.3);
  // False now means that no fire is left in the queue.
  EXPECT_FALSE(NotificationCenter_Process());
}

TEST_F(NotificationTest, UniqueFireKeepsTheFirstDueTimeAndTheLastInfo) {
  Named watcher{"watcher"};
  NotificationCenter_AddObserver("Task", "State", &watcher, Record);
  Dictionary *first = InfoWith("first");
  Dictionary *second = InfoWith("second");
  ASSERT_TRUE(NotificationCenter_FireAfterDelayUnique("Task", "State", "t1", 0, first));
  // Same type, notification and sender as the fire above, so it does not queue a second one. The
  // due time of 0 ms stays, the 60000 ms are ignored, and the info becomes "second".
  ASSERT_TRUE(NotificationCenter_FireAfterDelayUnique("Task", "State", "t1", 60000, second));
  // Another sender is another fire.
  ASSERT_TRUE(NotificationCenter_FireAfterDelayUnique("Task", "State", "t2", 0, first));
  // False shows that nothing is waiting for 60000 ms; both fires, t1 and t2, were delivered in
  // this pass.
  EXPECT_FALSE(NotificationCenter_Process());
  ASSERT_EQ(g_journal.Count(), 2u);
  EXPECT_EQ(g_journal.calls[0].sender, "t1");
  EXPECT_EQ(g_journal.calls[0].value, "second");
  EXPECT_EQ(g_journal.calls[1].sender, "t2");

  // A later due time stays later, and a NULL info drops the queued one.
  g_journal.Clear();
  ASSERT_TRUE(NotificationCenter_FireAfterDelayUnique("Task", "State", "t1", 60000, first));
  // The reverse case: the queued fire is due in 60000 ms, and asking for 0 does not bring it
  // forward.
  ASSERT_TRUE(NotificationCenter_FireAfterDelayUnique("Task", "State", "t1", 0, nullptr));
  // True with an empty journal: the fire is still queued and not yet due.
  EXPECT_TRUE(NotificationCenter_Process());
  EXPECT_EQ(g_journal.Count(), 0u);
  // Stopping the center drops the fire that would be due in a minute; the dictionaries are
  // released only after that.
  NotificationCenter_Uninit();
  NotificationCenter_Init();
  Dictionary_Release(&first);
  Dictionary_Release(&second);
}

TEST_F(NotificationTest, FireWithJSONParsesTheFormattedInfo) {
  Named watcher{"watcher"};
  NotificationCenter_AddObserver("Task", "Progress", &watcher, Record);
  // The arguments are formatted first and the result is then parsed as JSON, so %d yields a number
  // and ValueOf finds it as an integer.
  ASSERT_TRUE(NotificationCenter_FireWithJSON("Task", "Progress", "t1", "{\"value\": %d}", 5));
  ASSERT_EQ(g_journal.Count(), 1u);
  EXPECT_EQ(g_journal.calls[0].value, "5");
  // %js escapes the text for use inside a JSON string, so a quote and a backslash come back
  // unchanged after parsing. Through plain %s the quote would end the string early and the text
  // would not parse.
  ASSERT_TRUE(NotificationCenter_FireWithJSON("Task", "Progress", "t1", "{\"value\": \"%js\"}",
                                              "quote\" and \\"));
  EXPECT_EQ(g_journal.calls[1].value, "quote\" and \\");
  // A NULL format is allowed and fires without an info.
  ASSERT_TRUE(NotificationCenter_FireWithJSON("Task", "Progress", "t1", nullptr));
  EXPECT_EQ(g_journal.calls[2].value, "-");
  // Text that is not JSON fires nothing.
  EXPECT_FALSE(NotificationCenter_FireWithJSON("Task", "Progress", "t1", "{\"value\": %d", 5));
  EXPECT_FALSE(NotificationCenter_FireWithJSON("Task", "Progress", "t1", "nonsense"));
  EXPECT_FALSE(NotificationCenter_FireAfterDelayWithJSON("Task", "Progress", "t1", 0,
                                                         "{\"value\": \"%s", "open"));
  // Three fires succeeded above; the three with broken text returned false and reached no
  // observer.
  EXPECT_EQ(g_journal.Count(), 3u);

  ASSERT_TRUE(NotificationCenter_FireAfterDelayWithJSON("Task", "Progress", "t1", 0,
                                                        "{\"value\": \"%s\"}", "later"));
  // Only queued so far; the formatted text was parsed at the call, but delivery needs the pass
  // below.
  EXPECT_EQ(g_journal.Count(), 3u);
  NotificationCenter_Process();
  ASSERT_EQ(g_journal.Count(), 4u);
  EXPECT_EQ(g_journal.calls[3].value, "later");
}

// ---- Other threads
// --------------------------------------------------------------------------------

TEST_F(NotificationTest, FireFromAnotherThreadWaitsForDeliveryOnTheMainThread) {
  Named watcher{"watcher"};
  std::atomic<bool> delivered{false};
  watcher.action = [&] { delivered = true; };
  NotificationCenter_AddObserver("Task", "Complete", &watcher, Record);

  std::atomic<bool> returned{false};
  bool result = false;
  bool delivered_before_return = false;
  // Read before the worker starts, so its wake cannot slip in unnoticed before the wait.
  uint64_t seen = WakeCount();
  std::thread worker([&] {
    Dictionary *info = InfoWith("from worker");
    result = NotificationCenter_Fire("Task", "Complete", "t9", info);
    // Sampled right after Fire returns. True here means the fire held the worker until the
    // observer had run.
    delivered_before_return = delivered;
    Dictionary_Release(&info);
    returned = true;
  });
  // The worker's hand-over wakes the main thread; until the main thread
  // flushes, the worker cannot have returned.
  ASSERT_TRUE(WaitForWakeAfter(seen));
  // The main thread has not flushed yet, so nothing can have been delivered, and the worker is
  // still held inside Fire.
  EXPECT_FALSE(returned);
  EXPECT_FALSE(delivered);
  EXPECT_TRUE(PumpUntil([&] { return delivered.load(); }));
  // The join comes before result and delivered_before_return are read. They are plain variables
  // written by the worker, and the join is what makes its writes visible here.
  worker.join();
  EXPECT_TRUE(result);
  EXPECT_TRUE(delivered_before_return);
  ASSERT_EQ(g_journal.Count(), 1u);
  EXPECT_EQ(g_journal.calls[0].thread, Thread_GetMainId());
  EXPECT_EQ(g_journal.calls[0].value, "from worker");
  EXPECT_EQ(g_journal.calls[0].sender, "t9");
}

TEST_F(NotificationTest, ManyThreadsFireAndAllIsDeliveredOnTheMainThread) {
  Named counter{"counter"};
  NotificationCenter_AddObserver("Load", "Tick", &counter, Record);
  const int kThreads = 6;
  const int kFires = 40;
  std::atomic<int> finished{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // The thread number is captured by value, since the loop variable changes while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFires; i++) {
        std::string value = std::to_string(t);
        Dictionary *info = InfoWith(value.c_str());
        // Half wait for delivery, half only queue.
        bool ok = (i % 2 == 0)
                      ? NotificationCenter_Fire("Load", "Tick", nullptr, info)
                      : NotificationCenter_FireAfterDelay("Load", "Tick", nullptr, 0, info);
        if (!ok) failed++;
        // Released right after the call in both cases: a waiting fire has been delivered by then,
        // and a queued one holds its own copy.
        Dictionary_Release(&info);
      }
      finished++;
    });
  }
  // 6 threads with 40 fires each make 240 deliveries.
  const size_t total = static_cast<size_t>(kThreads * kFires);
  // Both conditions are needed. All threads can be finished while their last queued fires still
  // wait, and the last delivery can happen before the thread that waited for it has counted itself
  // as finished.
  EXPECT_TRUE(PumpUntil([&] { return finished == kThreads && g_journal.Count() == total; }));
  // Joined only after the pump. Joining first would block the one thread that delivers, and the
  // waiting fires would never return.
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(failed, 0);
  ASSERT_EQ(g_journal.Count(), total);
  std::vector<int> per_thread(kThreads, 0);
  for (const Call &call : g_journal.calls) {
    EXPECT_EQ(call.thread, Thread_GetMainId());
    // The value is the number of the sending thread. Counting per thread finds a fire lost by one
    // and doubled for another, which the total of 240 would hide.
    per_thread[std::stoi(call.value)]++;
  }
  for (int count : per_thread) EXPECT_EQ(count, kFires);
}

TEST_F(NotificationTest, ObserversAddedAndRemovedFromOtherThreads) {
  Named watcher{"watcher"};
  std::thread adder([&] { NotificationCenter_AddObserver("Net", "Up", &watcher, Record); });
  // After the join the registration must already be in force; the queue is not flushed between it
  // and the fire below.
  adder.join();
  NotificationCenter_Fire("Net", "Up", nullptr, nullptr);
  EXPECT_EQ(g_journal.Count(), 1u);
  std::thread remover([&] { NotificationCenter_RemoveObserver("Net", "Up", &watcher, Record); });
  remover.join();
  NotificationCenter_Fire("Net", "Up", nullptr, nullptr);
  EXPECT_EQ(g_journal.Count(), 1u);
}

// A thread still waiting for its fire when the center shuts down is
// released, and its fire reports that it was not delivered.
TEST_F(NotificationTest, ShutDownReleasesWaitingFires) {
  Named watcher{"watcher"};
  NotificationCenter_AddObserver("Task", "Complete", &watcher, Record);
  // -1 means the worker has not come back from Fire, 0 that Fire returned false, 1 that it
  // returned true.
  std::atomic<int> results{-1};
  uint64_t seen = WakeCount();
  std::thread worker(
      [&] { results = NotificationCenter_Fire("Task", "Complete", nullptr, nullptr) ? 1 : 0; });
  // Makes sure the fire has been handed over before the center stops. Without this wait the center
  // could be gone before the worker calls Fire, which then aborts, as MisuseAborts shows.
  ASSERT_TRUE(WaitForWakeAfter(seen));
  // Called without a flush before it, so the fire is still undelivered and the shut-down itself
  // has to let the worker go.
  ASSERT_TRUE(NotificationCenter_Uninit());
  worker.join();
  EXPECT_EQ(results, 0);
  EXPECT_EQ(g_journal.Count(), 0u);
  ASSERT_TRUE(NotificationCenter_Init());
}

// ---- Processing passes
// ---------------------------------------------------------------------------

TEST_F(NotificationTest, ProcessObserversRunOnEveryPass) {
  Named pulse{"pulse"};
  ASSERT_TRUE(NotificationCenter_AddProcessObserver("inst1", &pulse, Record));
  // False although the observer runs: the result tells whether fires remain queued, and process
  // observers do not count as such.
  EXPECT_FALSE(NotificationCenter_Process());
  EXPECT_FALSE(NotificationCenter_Process());
  ASSERT_EQ(g_journal.Count(), 2u);
  EXPECT_EQ(g_journal.calls[0].type, "NotificationCenter");
  EXPECT_EQ(g_journal.calls[0].notification, "Process");
  // The name given at registration comes back as the sender, so one callback can tell its
  // instances apart.
  EXPECT_EQ(g_journal.calls[0].sender, "inst1");
  EXPECT_EQ(g_journal.calls[0].value, "-");
  ASSERT_TRUE(NotificationCenter_RemoveProcessObserver("inst1", &pulse, Record));
  NotificationCenter_Process();
  NotificationCenter_Process();
  EXPECT_EQ(g_journal.Count(), 2u);
}

TEST_F(NotificationTest, ProcessObserverRemovingAnotherDuringAPass) {
  // The second removes the first, the only observer of an earlier key: the
  // third still runs in the same pass, the first no more after it.
  Named first{"first"}, second{"second"}, third{"third"};
  // first has already had its turn in this pass when second removes it, and it was alone on its
  // key, so a whole key disappears from the part already walked.
  second.action = [&] { NotificationCenter_RemoveProcessObserver("p1", &first, Record); };
  ASSERT_TRUE(NotificationCenter_AddProcessObserver("p1", &first, Record));
  ASSERT_TRUE(NotificationCenter_AddProcessObserver("p2", &second, Record));
  ASSERT_TRUE(NotificationCenter_AddProcessObserver("p3", &third, Record));
  NotificationCenter_Process();
  EXPECT_EQ(g_journal.Who(), (std::vector<std::string>{"first", "second", "third"}));
  // Stops second from removing first again in the passes that follow.
  second.action = nullptr;
  g_journal.Clear();
  NotificationCenter_Process();
  EXPECT_EQ(g_journal.Who(), (std::vector<std::string>{"second", "third"}));
  // Outside a pass a process key goes at once; the others keep their turns.
  NotificationCenter_RemoveProcessObserver("p2", &second, Record);
  ASSERT_TRUE(NotificationCenter_AddProcessObserver("p1", &first, Record));
  g_journal.Clear();
  NotificationCenter_Process();
  // The key "p1" was dropped and created anew, so first now runs after third and does not get its
  // old place back.
  EXPECT_EQ(g_journal.Who(), (std::vector<std::string>{"third", "first"}));
  NotificationCenter_RemoveProcessObserver("p1", &first, Record);
  NotificationCenter_RemoveProcessObserver("p3", &third, Record);
}

TEST_F(NotificationTest, PassesStopAfterTheirBudgetAndPostAnother) {
  Named slow{"slow"};
  // Each delivery takes longer than half of a pass's 0.1 s.
  slow.action = [] { std::this_thread::sleep_for(std::chrono::milliseconds(60)); };
  NotificationCenter_AddObserver("Slow", "Work", &slow, Record);
  for (int i = 0; i < 5; i++)
    NotificationCenter_FireAfterDelay("Slow", "Work", nullptr, 0, nullptr);
  // True because fires are left: five deliveries of 60 ms need 300 ms, and a pass has 100 ms.
  EXPECT_TRUE(NotificationCenter_Process());
  // The pass stops after the first delivery that ends past its budget.
  EXPECT_GE(g_journal.Count(), 1u);
  // Usually 2: after the first delivery 60 ms have passed and the pass goes on, after the second
  // 120 ms and it stops. One is accepted too, since a sleep may last longer than asked and use up
  // the budget alone.
  EXPECT_LE(g_journal.Count(), 2u);
  // The posted passes work off the rest through the event queue.
  EXPECT_TRUE(PumpUntil([] { return g_journal.Count() == 5; }));
}

// ---- Retain counts -----------------------------------------------------------------------------

TEST_F(NotificationTest, RetainCountsFireOnTheirEdges) {
  Named holder{"holder"};
  ASSERT_TRUE(NotificationCenter_AddRetainObserver("obj1", &holder, Record));
  int32_t count = -1;
  ASSERT_TRUE(NotificationCenter_GetRetainCount("obj1", &count));
  EXPECT_EQ(count, 0);

  ASSERT_TRUE(NotificationCenter_RetainInstance("obj1"));
  // The count goes 0 to 1 to 2, but only the step from 0 to 1 sends a message, so the pass below
  // delivers a single "addRef".
  ASSERT_TRUE(NotificationCenter_RetainInstance("obj1"));
  NotificationCenter_Process();
  EXPECT_EQ(g_journal.Who(), (std::vector<std::string>{"holder"}));
  EXPECT_EQ(g_journal.calls[0].value, "addRef");
  EXPECT_EQ(g_journal.calls[0].type, "NotificationCenter");
  EXPECT_EQ(g_journal.calls[0].notification, "Interop");
  EXPECT_EQ(g_journal.calls[0].sender, "obj1");

  // From 2 to 1, which is no edge, so the pass stays silent.
  ASSERT_TRUE(NotificationCenter_ReleaseInstance("obj1"));
  NotificationCenter_Process();
  EXPECT_EQ(g_journal.Count(), 1u);
  // From 1 to 0, the second edge, delivered as "release".
  ASSERT_TRUE(NotificationCenter_ReleaseInstance("obj1"));
  NotificationCenter_Process();
  ASSERT_EQ(g_journal.Count(), 2u);
  EXPECT_EQ(g_journal.calls[1].value, "release");
  // Below zero nothing more is fired.
  ASSERT_TRUE(NotificationCenter_ReleaseInstance("obj1"));
  NotificationCenter_Process();
  EXPECT_EQ(g_journal.Count(), 2u);
  ASSERT_TRUE(NotificationCenter_GetRetainCount("obj1", &count));
  // The count itself does go below zero; only the message is left out.
  EXPECT_EQ(count, -1);

  // Retaining and releasing need a retain observer for that name; without one they return false
  // and do not create a count.
  EXPECT_FALSE(NotificationCenter_RetainInstance("unknown"));
  EXPECT_FALSE(NotificationCenter_ReleaseInstance("unknown"));
  ASSERT_TRUE(NotificationCenter_RemoveRetainObserver("obj1", &holder, Record));
  // The count goes together with its retain observer, so the name is now as unknown as one never
  // used.
  EXPECT_FALSE(NotificationCenter_RetainInstance("obj1"));
  EXPECT_FALSE(NotificationCenter_GetRetainCount("obj1", &count));
}

TEST_F(NotificationTest, RetainCountOutlivesItsObserverUntilTheRetainObserverGoes) {
  Named holder{"holder"};
  Named other{"other"};
  ASSERT_TRUE(NotificationCenter_AddRetainObserver("obj2", &holder, Record));
  ASSERT_TRUE(NotificationCenter_RetainInstance("obj2"));
  // The observer leaves by the plain call; the count stays, observers come
  // and go on its key.
  NotificationCenter_RemoveInstanceObserver("NotificationCenter", "Interop", "obj2", &holder, Record);
  // A pass may drop a key that has no observers left; here the count has to keep it.
  NotificationCenter_Process();
  int32_t count = 0;
  ASSERT_TRUE(NotificationCenter_GetRetainCount("obj2", &count));
  // Still the 1 from before, although nobody observes the key any more.
  EXPECT_EQ(count, 1);
  NotificationCenter_AddInstanceObserver("NotificationCenter", "Interop", "obj2", &other, Record);
  // Empties the key a second time, to show that a passing observer does not take the count along.
  NotificationCenter_RemoveInstanceObserver("NotificationCenter", "Interop", "obj2", &other, Record);
  NotificationCenter_Process();
  ASSERT_TRUE(NotificationCenter_ReleaseInstance("obj2"));
  ASSERT_TRUE(NotificationCenter_GetRetainCount("obj2", &count));
  EXPECT_EQ(count, 0);

  // Removing the retain observer ends the count even with no observer left,
  // and a later retain observer starts from 0.
  ASSERT_TRUE(NotificationCenter_RetainInstance("obj2"));
  // holder is no longer on the key, having left by the plain call, yet this call still ends the
  // count.
  NotificationCenter_RemoveRetainObserver("obj2", &holder, Record);
  EXPECT_FALSE(NotificationCenter_RetainInstance("obj2"));
  // A plain observer brings the key back into use but no count, which the failing GetRetainCount
  // after the pass confirms.
  NotificationCenter_AddInstanceObserver("NotificationCenter", "Interop", "obj2", &other, Record);
  NotificationCenter_Process();
  EXPECT_FALSE(NotificationCenter_GetRetainCount("obj2", &count));
  ASSERT_TRUE(NotificationCenter_AddRetainObserver("obj2", &holder, Record));
  ASSERT_TRUE(NotificationCenter_GetRetainCount("obj2", &count));
  EXPECT_EQ(count, 0);
  // Both observers of the key still hear its messages.
  NotificationCenter_Process();
  g_journal.Clear();
  ASSERT_TRUE(NotificationCenter_RetainInstance("obj2"));
  NotificationCenter_Process();
  // In the order of registration: other was added before holder came back.
  EXPECT_EQ(g_journal.Who(), (std::vector<std::string>{"other", "holder"}));
  NotificationCenter_RemoveRetainObserver("obj2", &holder, Record);
  NotificationCenter_RemoveInstanceObserver("NotificationCenter", "Interop", "obj2", &other, Record);
  NotificationCenter_Process();
  // With both observers gone and a pass run, no count is left for the name.
  EXPECT_FALSE(NotificationCenter_GetRetainCount("obj2", &count));
}

TEST_F(NotificationTest, KeyedRetainObserverLeavesByItsKeyAndTakesOnlyItself) {
  Named holder{"holder"};
  Named other{"other"};
  NotificationRetainKey *key = nullptr;
  // Hands back a key through the last argument, which the removal takes in place of the name.
  ASSERT_TRUE(NotificationCenter_AddRetainObserverKeyed("obj3", &holder, Record, &key));
  ASSERT_NE(key, nullptr);
  NotificationCenter_AddInstanceObserver("NotificationCenter", "Interop", "obj3", &other, Record);
  ASSERT_TRUE(NotificationCenter_RetainInstance("obj3"));
  NotificationCenter_Process();
  EXPECT_EQ(g_journal.Who(), (std::vector<std::string>{"holder", "other"}));

  // The count ends with the keyed removal; the other observer of the key stays.
  ASSERT_TRUE(NotificationCenter_RemoveRetainObserverKeyed(key, &holder, Record));
  int32_t count = 0;
  // The count is gone at once, before any pass, even though other still observes the same key.
  EXPECT_FALSE(NotificationCenter_GetRetainCount("obj3", &count));
  EXPECT_FALSE(NotificationCenter_RetainInstance("obj3"));
  NotificationCenter_Process();
  // Cleared after the pass, so that messages from the earlier count changes are out of the way
  // before the direct fire below.
  g_journal.Clear();
  // An ordinary fire on the same names shows who is still registered: only other, so the keyed
  // removal took nobody else.
  NotificationCenter_Fire("NotificationCenter", "Interop", "obj3", nullptr);
  EXPECT_EQ(g_journal.Who(), (std::vector<std::string>{"other"}));
  NotificationCenter_RemoveInstanceObserver("NotificationCenter", "Interop", "obj3", &other, Record);

  // Alone on its key, the keyed observer takes the record with it.
  ASSERT_TRUE(NotificationCenter_AddRetainObserverKeyed("obj4", &holder, Record, &key));
  // Leaves a count of 1 behind, so the removal below has to end a record that is still retained.
  ASSERT_TRUE(NotificationCenter_RetainInstance("obj4"));
  ASSERT_TRUE(NotificationCenter_RemoveRetainObserverKeyed(key, &holder, Record));
  NotificationCenter_Process();
  EXPECT_FALSE(NotificationCenter_GetRetainCount("obj4", &count));
  g_journal.Clear();
  NotificationCenter_Fire("NotificationCenter", "Interop", "obj4", nullptr);
  EXPECT_EQ(g_journal.Count(), 0u);
}

// ---- Log lines
// ------------------------------------------------------------------------------------

class NotificationLogTest : public NotificationTest {
protected:
  // The base fixture comes first, because the center has to be running before it can be stopped
  // and started again with the log set up.
  void SetUp() override {
    NotificationTest::SetUp();
    path_ = home_.Join("notify.log");
    Debug_SetFlags(DEBUG_FLAG_FILE);
    // The arguments name NotificationCenter as verbose; the DEBUG lines the tests look for depend
    // on it.
    Log_Open(Log_Get(), "prog --debug --verbose=NotificationCenter", path_.c_str(), LOG_DEBUG);
    // The verbose flag is read once, at start-up.
    NotificationCenter_Uninit();
    NotificationCenter_Init();
  }
  // The center shuts down while the log file is still open; only then are the flags and the log
  // target set back for the tests that follow.
  void TearDown() override {
    NotificationTest::TearDown();
    Debug_SetFlags(0);
    Log_Open(Log_Get(), "", nullptr, LOG_DEBUG);
  }
  std::string Log() { return ReadTextFile(path_); }
  // Reads the file anew on each call, so it also counts lines written since the last one. The
  // search moves on by one character after a hit.
  size_t Occurrences(const std::string &text) {
    std::string log = Log();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) count++;
    return count;
  }
  TempHome home_;
  std::string path_;
};

TEST_F(NotificationLogTest, QueueGrowthIsWarnedOnceAndCountedAtShutDown) {
  // A fire that is not yet due keeps the pass's taken fires from running out;
  // each delivery of "Feed" queues two more, so the queue grows.
  int feeds = 0;
  Named feeder{"feeder"};
  feeder.action = [&] {
    // Only the first six deliveries queue more, 2 each, so there are at most 1 + 12 = 13
    // deliveries. Without the limit the queue would keep growing and never be worked off.
    if (++feeds > 6) return;
    NotificationCenter_FireAfterDelay("Feed", "Me", nullptr, 0, nullptr);
    NotificationCenter_FireAfterDelay("Feed", "Me", nullptr, 0, nullptr);
  };
  NotificationCenter_AddObserver("Feed", "Me", &feeder, Record);
  // Due in ten minutes, so it stays in the queue through both passes and is still there at
  // shut-down.
  NotificationCenter_FireAfterDelay("Never", "Due", nullptr, 600000, nullptr);
  NotificationCenter_FireAfterDelay("Feed", "Me", nullptr, 0, nullptr);
  NotificationCenter_Process();
  NotificationCenter_Process();
  int32_t growth = NotificationCenter_GetGrowthCount();
  // At least two growths are needed for the next check to mean something: the warning then stands
  // in the log once although its cause occurred repeatedly.
  EXPECT_GE(growth, 2);
  EXPECT_EQ(Occurrences("WARNING - Detected increase of notification center queue while raising "
                        "notifications may result in unresponsive application"),
            1u);
  // Stopped here and not in TearDown, so that the lines written at shut-down can be checked.
  NotificationCenter_Uninit();
  EXPECT_EQ(Occurrences("WARNING - Detected increase of notification center queue while raising "
                        "notifications " +
                        std::to_string(growth) + " times"),
            1u)
      << Log();
  // The fire that never fell due was dropped at shut-down, and said so.
  EXPECT_EQ(Occurrences("DEBUG - NotificationCenter - Skipping pending fire - Never.Due - Global"),
            1u);
  // feeder was deliberately not removed, and the shut-down names its key.
  EXPECT_EQ(Occurrences("DEBUG - NotificationCenter - Callback not removed Feed.Me - Global"), 1u);
  NotificationCenter_Init();
}

TEST_F(NotificationLogTest, VerboseLinesNameTheKeys) {
  Named watcher{"watcher"};
  NotificationCenter_AddInstanceObserver("Task", "Start", "id1", &watcher, Record);
  NotificationCenter_Fire("Task", "Start", "id1", nullptr);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", "id1", &watcher, Record);
  NotificationCenter_AddRetainObserver("obj", &watcher, Record);
  NotificationCenter_RetainInstance("obj");
  // Removed while its count is still 1, which is what brings up the warning about remaining
  // references.
  NotificationCenter_RemoveRetainObserver("obj", &watcher, Record);
  NotificationCenter_AddRetainObserver("obj2", &watcher, Record);
  // Takes the count from 0 to -1, so the removal after it reports a negative number.
  NotificationCenter_ReleaseInstance("obj2");
  NotificationCenter_RemoveRetainObserver("obj2", &watcher, Record);
  NotificationCenter_Process();
  std::string log = Log();
  // The line goes on with a pointer value that differs from run to run, so the search text ends at
  // "[0x".
  EXPECT_NE(log.find("DEBUG - NotificationCenter - Add observer - Task.Start - id1 [0x"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("DEBUG - NotificationCenter - Fire event - Task.Start - id1"),
            std::string::npos);
  EXPECT_NE(log.find("DEBUG - NotificationCenter - Remove observer - Task.Start - id1 [0x"),
            std::string::npos);
  EXPECT_NE(log.find("WARNING - NotificationCenter - Retain interop obj has 1 references"),
            std::string::npos);
  EXPECT_NE(
      log.find("WARNING - NotificationCenter - Retain interop obj2 has -1 negative references"),
      std::string::npos);
}

// ---- Life cycle and programming errors
// ------------------------------------------------------------

TEST_F(NotificationTest, InitAndUninitAreIdempotent) {
  // The center is already running from SetUp; a second Init succeeds and leaves it so.
  EXPECT_TRUE(NotificationCenter_Init());
  Named watcher{"watcher"};
  NotificationCenter_AddObserver("A", "B", &watcher, Record);
  EXPECT_TRUE(NotificationCenter_Uninit());
  EXPECT_TRUE(NotificationCenter_Uninit());
  // A pass on a stopped center returns false and does not abort. TearDown relies on this when it
  // flushes passes that are still posted.
  EXPECT_FALSE(NotificationCenter_Process());
  ASSERT_TRUE(NotificationCenter_Init());
  // A new run starts without the old observers.
  NotificationCenter_Fire("A", "B", nullptr, nullptr);
  EXPECT_EQ(g_journal.Count(), 0u);
}

TEST_F(NotificationTest, MisuseAborts) {
  // Each of these statements runs in a child process, so an Uninit inside one does not stop the
  // center of the test itself, and every block that needs a stopped center has to stop it anew.
  EXPECT_DEATH(NotificationCenter_Fire(nullptr, "B", nullptr, nullptr), "Pointer is NULL");
  EXPECT_DEATH(NotificationCenter_FireAfterDelay("A", nullptr, nullptr, 0, nullptr),
               "Pointer is NULL");
  // A unique fire must name its sender, whereas the other fires take NULL as "Global".
  EXPECT_DEATH(NotificationCenter_FireAfterDelayUnique("A", "B", nullptr, 0, nullptr),
               "Pointer is NULL");
  EXPECT_DEATH(NotificationCenter_ReleaseInstance(nullptr), "Pointer is NULL");
  // Runs the pass function on a second thread; the join keeps the child process waiting there
  // until the check aborts it.
  EXPECT_DEATH(
      {
        std::thread other([] { NotificationCenter_ProcessOnMainThread(nullptr, nullptr); });
        other.join();
      },
      "Assertion failed \\(Thread_GetMainId\\(\\) == Thread_GetCurrentId\\(\\)\\) Function not "
      "on main thread");
  // The ".*" passes over the pointer value, which changes from run to run. The blocks below expect
  // this message from any call that needs a running center.
  const char kMismatch[] = "Class mismatch pointer .*expected 0xe53a5cac but was 0x00000000";
  EXPECT_DEATH(
      {
        NotificationCenter_Uninit();
        NotificationCenter_Fire("A", "B", nullptr, nullptr);
      },
      kMismatch);
  EXPECT_DEATH(
      {
        NotificationCenter_Uninit();
        NotificationCenter_AddObserver("A", "B", nullptr, Record);
      },
      kMismatch);
  EXPECT_DEATH(
      {
        NotificationCenter_Uninit();
        NotificationCenter_FireAfterDelay("A", "B", nullptr, 5, nullptr);
      },
      kMismatch);
  EXPECT_DEATH(
      {
        NotificationCenter_Uninit();
        NotificationCenter_RetainInstance("x");
      },
      kMismatch);
}

} // namespace

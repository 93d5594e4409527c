// The repository driver of the tests (see the header).
#include "tests/support/repo_driver.h"

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>

#include "core/auth.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/ioworker.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/webget.h"
#include "core/webpool.h"
#include "tests/support/challenge_ui.h"

namespace {

// OnState takes the drop of either flag as the end of the work that the refresh led to.
constexpr uint32_t kPhases = REPOSITORY_STATEFLAG_SYNC | REPOSITORY_STATEFLAG_ERASE;

// Points at locals of OnOwner, which stays in its frame until done is set, so the pointers hold
// for as long as the owner thread uses them.
struct OwnerCall {
  std::function<void()> *function;
  std::mutex *lock;
  std::condition_variable *done_signal;
  bool *done;
};

void RunOwnerCall(void *context, void *) {
  OwnerCall *call = static_cast<OwnerCall *>(context);
  (*call->function)();
  // The notification is made under the lock as well: OnOwner cannot see done, return and destroy
  // these objects before notify_all has been called.
  std::lock_guard<std::mutex> hold(*call->lock);
  *call->done = true;
  call->done_signal->notify_all();
}

// Empty because the post alone ends the main thread's wait; the news itself is in stopped_.
void WakePump(void *, void *) {}

} // namespace

RepoDriver::RepoDriver() {}

RepoDriver::~RepoDriver() { Stop(); }

void RepoDriver::OnLog(void *user, const char *format, ...) {
  // A longer line is cut to 2047 characters and its terminator.
  char line[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  RepoDriver *driver = static_cast<RepoDriver *>(user);
  {
    std::lock_guard<std::mutex> hold(driver->lock_);
    driver->lines_.push_back(line);
  }
  // Called after the lock is gone, so a callback may use Lines or CountPrefix, which take the same
  // non-recursive mutex.
  if (driver->on_line) driver->on_line(line);
}

// On the owner thread, after every change: the task's reactions.
void RepoDriver::OnState(Repository *repository, void *user, uint32_t old_flags, uint32_t new_flags) {
  RepoDriver *driver = static_cast<RepoDriver *>(user);
  driver->seen_states_.fetch_or(new_flags);
  // Bits that were set and no longer are: old 110 and new 011 in binary give 100. A phase's end
  // shows up only this way, never in new_flags alone.
  uint32_t dropped = old_flags & ~new_flags;
  if ((new_flags & REPOSITORY_STATEFLAG_STALL) != 0 && driver->options_.stop_on_stall) {
    // Set before the shutdown, so that a phase bit dropped because of it does not count as
    // finished below.
    driver->shutdown_wanted_ = true;
    Repository_Shutdown(repository);
    return;
  }
  if ((dropped & REPOSITORY_STATEFLAG_REFRESH) != 0) {
    // Both sides must be known before there is anything to synchronise or erase. Otherwise the run
    // ends here with finished_ still false, as it also does for refresh_only.
    bool found = (new_flags & REPOSITORY_STATEFLAG_LOCAL) != 0 && (new_flags & REPOSITORY_STATEFLAG_REMOTE) != 0;
    if (!found || driver->options_.refresh_only) {
      Repository_Shutdown(repository);
    } else if (driver->options_.erase) {
      Repository_SetErase(repository, true);
    } else {
      Repository_SetSync(repository, true);
    }
    return;
  }
  if ((dropped & kPhases) != 0) {
    // A phase also ends when the driver itself cut it short, by time limit, until, stall or Stop;
    // shutdown_wanted_ tells those cases from a run to the end.
    driver->finished_ = !driver->shutdown_wanted_.load();
    Repository_Shutdown(repository);
  }
}

uint32_t RepoDriver::OwnerLoop(void *user) {
  RepoDriver *driver = static_cast<RepoDriver *>(user);
  while (!Thread_WaitForStop(0)) {
    // repository_ is a plain pointer that the main thread writes. Reading it only after go_ was
    // seen true makes the write in Start visible here.
    Repository *repository = driver->go_.load() ? driver->repository_ : nullptr;
    if (repository != nullptr && !driver->stopped_.load()) {
      // The main thread only sets the flag; the call is made here, so that the repository is shut
      // down on the thread that steps it. It is repeated on each step until the repository has
      // stopped.
      if (driver->shutdown_wanted_.load()) Repository_Shutdown(repository);
      Repository_Process(repository);
      Thread_ProcessEvents();
      // The exchange lets just one pass post the wake-up. From then on the repository is no longer
      // stepped, but the loop goes on flushing events, which OnOwner relies on.
      if (Repository_IsStopped(repository) && !driver->stopped_.exchange(true)) {
        // Wakes the main thread's pump, which sleeps while its queue is empty.
        EventQueue_Post(nullptr, driver, nullptr, 0, WakePump, __FILE__, __LINE__);
      }
    } else {
      Thread_ProcessEvents();
    }
    Thread_WaitForWake(1);
  }
  // One more flush for events that arrived between the loop's last flush and the stop request.
  Thread_ProcessEvents();
  return 0;
}

bool RepoDriver::Start(Dictionary *config, Dictionary *app_config, const RepoRunOptions &options) {
  options_ = options;
  challenges_ = new ChallengeUi();
  app_config_ = Dictionary_Create();
  // The driver fills a dictionary of its own, which Stop releases; the caller keeps ownership of
  // the one passed in.
  if (app_config != nullptr) Dictionary_Sync(app_config_, app_config, nullptr, nullptr);
  if (!Thread_Create(&owner_, this, OwnerLoop)) return false;
  queue_ = Thread_GetEventQueue(Thread_GetId(owner_));
  // Made and set up on the main thread, as the task does; stepped on the owner.
  repository_ = Repository_Create();
  Repository_SetLogCallback(repository_, this, OnLog);
  Repository_SetEventQueue(repository_, queue_);
  Repository_SetThreadId(repository_, Thread_GetId(owner_));
  Repository_SetAppConfig(repository_, app_config_);
  Repository_SetStallTime(repository_, options.stall_time);
  Repository_SetUseDelta(repository_, options.use_delta);
  Repository_SetCopyEnabled(repository_, options.copy_enabled);
  Repository_SetUseCatalogMask(repository_, options.use_catalog_mask);
  Repository_SetStateCallback(repository_, this, OnState);
  if (!Repository_Configure(repository_, config)) return false;
  Repository_Reset(repository_);
  Repository_SetActive(repository_, true);
  Repository_SetRefresh(repository_, true);
  // Must come last: from here the owner thread may step the repository, so all setters and the
  // refresh request have to be done.
  go_ = true;
  Thread_Wake(Thread_GetId(owner_));
  return true;
}

bool RepoDriver::Run(const std::function<bool()> &until) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(options_.limit_seconds * 1000));
  bool in_time = true;
  while (!stopped_.load()) {
    // Passing the limit does not leave the loop. It asks for a shutdown and allows 60 seconds
    // more, while pumping goes on because the repository may need this thread to stop. With
    // limit_seconds 600 the request comes after 600 s, and Run then returns false once stopped_ is
    // set.
    if (std::chrono::steady_clock::now() > limit) {
      in_time = false;
      shutdown_wanted_ = true;
      limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    }
    // Not asked again once a shutdown is wanted, so until is not called after it has returned
    // true.
    if (until && !shutdown_wanted_.load() && until()) {
      shutdown_wanted_ = true;
      Thread_Wake(Thread_GetId(owner_));
    }
    // answered_ is the index of the next open prompt and is kept between calls, so the Run inside
    // Stop does not answer old prompts twice. Without a password the prompt is cancelled rather
    // than left waiting.
    while (answered_ < challenges_->prompts.size()) {
      if (!options_.password.empty()) challenges_->Answer(answered_, "", options_.password.c_str());
      else challenges_->Cancel(answered_);
      ++answered_;
    }
    // The short bound keeps the time limit, until and new prompts checked even when no event
    // arrives.
    EventQueue_WaitForWork(nullptr, 5);
    EventQueue_Flush(nullptr);
    NotificationCenter_Process();
  }
  return in_time;
}

// For the main thread only: the owner thread would wait here for an event that it has to run
// itself. The owner loop must be running, though go_ may be false.
void RepoDriver::OnOwner(const std::function<void()> &function) {
  std::function<void()> copy = function;
  std::mutex lock;
  std::condition_variable signal;
  bool done = false;
  OwnerCall call{&copy, &lock, &signal, &done};
  EventQueue_Post(queue_, &call, nullptr, 0, RunOwnerCall, __FILE__, __LINE__);
  Thread_Wake(Thread_GetId(owner_));
  std::unique_lock<std::mutex> hold(lock);
  while (!done) {
    // Given up while pumping, since RunOwnerCall needs this lock to set done.
    hold.unlock();
    // The main thread keeps pumping: the owner's work may wait on it.
    EventQueue_WaitForWork(nullptr, 5);
    EventQueue_Flush(nullptr);
    NotificationCenter_Process();
    hold.lock();
  }
}

// Works in a fixed order: let the repository stop, release it on its own thread, drain the main
// queue, end the thread, and only then release what both threads used.
void RepoDriver::Stop() {
  if (owner_ == nullptr) return;
  if (repository_ != nullptr && !stopped_.load()) {
    shutdown_wanted_ = true;
    Run();
  }
  // Released on the owner thread: its sub-objects' events run there.
  Repository *repository = repository_;
  // Ends the stepping. A step already under way is finished before the release, because the posted
  // call runs on that same thread.
  go_ = false;
  if (repository != nullptr) OnOwner([&] { Repository_Release(&repository); });
  repository_ = nullptr;
  // The HTTP sources delete their transfers on the main thread.
  for (int i = 0; i < 20; ++i) {
    EventQueue_WaitForDue(nullptr, 5);
    EventQueue_Flush(nullptr);
    NotificationCenter_Process();
  }
  // Not earlier, as the release above needs the owner loop to run its event.
  Thread_RequestStop(Thread_GetId(owner_));
  Thread_Join(-1, &owner_);
  EventQueue_Release(&queue_);
  delete challenges_;
  challenges_ = nullptr;
  if (app_config_ != nullptr) Dictionary_Release(&app_config_);
}

std::vector<std::string> RepoDriver::Lines() const {
  // Returns a copy made under the lock, because other threads may append while the caller reads.
  std::lock_guard<std::mutex> hold(lock_);
  return lines_;
}

int RepoDriver::CountPrefix(const std::string &prefix) const {
  std::lock_guard<std::mutex> hold(lock_);
  int count = 0;
  // rfind from position 0 can match only at the start: prefix "ab" counts "abc" but not "cab". An
  // empty prefix counts every line.
  for (const std::string &line : lines_) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

RepoRuntime::RepoRuntime() {
  Thread_Init();
  EventQueue_InitGlobal();
  Meter_Init();
  NotificationCenter_Init();
  Auth_Initialize();
  IOWorker_Init();
  WebGet_Init();
}

// Clears the pool and runs the pending events while every service is still up, then takes the
// services down in the reverse order of the constructor. The second flush handles what the
// shutdown itself posted, before the queue goes.
RepoRuntime::~RepoRuntime() {
  WebPool_Clear(WebPool_Get());
  EventQueue_Flush(nullptr);
  NotificationCenter_Process();
  WebGet_Uninit();
  IOWorker_Uninit();
  Auth_Uninitialize();
  NotificationCenter_Uninit();
  Meter_Uninit();
  EventQueue_Flush(nullptr);
  EventQueue_UninitGlobal();
  Thread_Uninit();
}

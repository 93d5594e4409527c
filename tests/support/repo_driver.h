// Drives a repository as the repository task does: the repository is made
// and configured on the main thread, then stepped on an owner thread that
// flushes its event queue after every step, while the main thread pumps the
// "Global" queue, the notification center and the web pool and answers
// password prompts. A refresh comes first; when it found what to do the
// driver asks for a synchronisation (or an erase) and shuts the repository
// down when that ends. The sync program of the tests and the in-process
// repository tests both run repositories through it.
//
// The runtime (threads, "Global" queue, notification center, web getter,
// I/O workers) must be up before a driver is made.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/repository.h"

struct Dictionary;
struct EventQueue;
struct Thread;
class ChallengeUi;

struct RepoRunOptions {
  bool erase = false;              // erase instead of synchronise after the refresh
  bool refresh_only = false;       // shut down when the refresh ended
  double stall_time = 30;
  bool stop_on_stall = false;      // shut down once the stall bit is set
  bool use_delta = true;
  bool copy_enabled = true;
  bool use_catalog_mask = false;
  std::string password;            // answers every password prompt
  double limit_seconds = 600;      // Run gives up after this long
};

class RepoDriver {
public:
  RepoDriver();
  ~RepoDriver();
  RepoDriver(const RepoDriver &) = delete;
  RepoDriver &operator=(const RepoDriver &) = delete;

  // Makes and configures the repository and starts the owner thread; false
  // when the configuration was refused.
  bool Start(Dictionary *config, Dictionary *app_config, const RepoRunOptions &options);
  // Pumps the main thread until the repository stopped; false on the time
  // limit. until: checked on every pass; true also ends the run early
  // (the repository is shut down first).
  bool Run(const std::function<bool()> &until = nullptr);
  // Stops the owner thread and releases the repository.
  void Stop();

  Repository *repository() const { return repository_; }
  EventQueue *queue() const { return queue_; }
  // Called for every log line (from the owner thread or an I/O worker).
  std::function<void(const std::string &)> on_line;
  std::vector<std::string> Lines() const;
  int CountPrefix(const std::string &prefix) const;
  // Flags seen on the owner thread (OR of every state).
  uint32_t SeenStates() const { return seen_states_.load(); }
  // Whether the synchronisation (or erase) ran to its end, not cut by a
  // shut-down of the driver's own.
  bool Finished() const { return finished_.load(); }
  // Runs function on the owner thread and waits for it.
  void OnOwner(const std::function<void()> &function);

private:
  static uint32_t OwnerLoop(void *user);
  static void OnLog(void *user, const char *format, ...);
  static void OnState(Repository *repository, void *user, uint32_t old_flags, uint32_t new_flags);

  Repository *repository_ = nullptr;
  Dictionary *app_config_ = nullptr;
  Thread *owner_ = nullptr;
  EventQueue *queue_ = nullptr;
  ChallengeUi *challenges_ = nullptr;
  size_t answered_ = 0;
  RepoRunOptions options_;
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> finished_{false};
  std::atomic<uint32_t> seen_states_{0};
  std::atomic<bool> shutdown_wanted_{false};
  std::atomic<bool> go_{false};
};

// The runtime the driver needs, for a program of its own (the tests use
// WebPoolHarness): up in the constructor, down in the destructor.
class RepoRuntime {
public:
  RepoRuntime();
  ~RepoRuntime();
  RepoRuntime(const RepoRuntime &) = delete;
  RepoRuntime &operator=(const RepoRuntime &) = delete;
};

// What the benchmarks that drive a real web engine share to stay bounded:
// a watchdog that ends the run after KVT_BENCH_LIMIT seconds (a default
// of its own otherwise) whatever it is waiting for, the killing of every process started
// below this one (engines, X servers, buses, sibling benchmarks), and a main
// loop run with a deadline.
#pragma once

#include <dirent.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/linux/clock.h"

// Every process below this one, children first found first.
inline std::vector<pid_t> BoundedRun_Descendants() {
  std::vector<std::pair<pid_t, pid_t>> all; // (pid, parent)
  if (DIR *proc = opendir("/proc")) {
    while (dirent *entry = readdir(proc)) {
      pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // The name in parentheses may hold blanks: the fields follow the last ')'.
      size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int parent = 0;
      if (sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2)
        all.emplace_back(pid, static_cast<pid_t>(parent));
    }
    closedir(proc);
  }
  std::vector<pid_t> found = {getpid()};
  for (size_t at = 0; at < found.size(); ++at)
    for (const auto &[pid, parent] : all)
      if (parent == found[at]) found.push_back(pid);
  found.erase(found.begin());
  return found;
}

inline void BoundedRun_KillDescendants() {
  for (pid_t pid : BoundedRun_Descendants()) kill(pid, SIGKILL);
}

// Ends the run after the limit (KVT_BENCH_LIMIT, else fallback seconds),
// whatever the main thread is waiting for; name goes into the message.
// at_limit (may be NULL) runs once the processes are killed: what they would
// have removed on their way out (folders) is removed there.
inline void BoundedRun_StartWatchdog(const char *name, int fallback = 240,
                                     void (*at_limit)() = nullptr) {
  const char *text = getenv("KVT_BENCH_LIMIT");
  int limit = text != nullptr && atoi(text) > 0 ? atoi(text) : fallback;
  std::thread([limit, name, at_limit] {
    std::this_thread::sleep_for(std::chrono::seconds(limit));
    std::fprintf(stderr, "%s: over its %d s limit, ended\n", name, limit);
    std::fflush(stdout);
    BoundedRun_KillDescendants();
    if (at_limit != nullptr) at_limit();
    _exit(3);
  }).detach();
}

// Runs the main loop until done() or seconds have passed; false at the
// deadline. The loop sleeps until the engine's next message, as the
// program's does; a tick wakes it now and then to look at the clock.
template <typename Done> bool BoundedRun_LoopUntil(Done done, double seconds) {
  double deadline = Time_GetMonotonicSeconds() + seconds;
  guint tick = g_timeout_add(100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && Time_GetMonotonicSeconds() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

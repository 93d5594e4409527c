// Helpers of the file-layer tests: a fresh folder tree on disk, a count of
// the pauses between retries (through the file layer's sleep hook, so that
// no test waits), and children that run without root's rights.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A fresh folder under /tmp, removed with everything in it at the end.
class TempTree {
public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree &) = delete;
  TempTree &operator=(const TempTree &) = delete;

  const std::string &root() const { return root_; }
  std::string Path(const std::string &relative) const { return root_ + "/" + relative; }
  // Each creates what it names (with missing parent folders) and returns its path.
  std::string Write(const std::string &relative, const std::string &text);
  std::string MakeDir(const std::string &relative, mode_t mode = 0755);
  std::string MakeLink(const std::string &target, const std::string &relative);

private:
  std::string root_;
};

bool PathExists(const std::string &path); // the path itself (links not followed)
bool IsLink(const std::string &path);
mode_t PermissionsOf(const std::string &path);      // the 07777 bits, links not followed
int64_t ModifiedSecondsOf(const std::string &path); // links not followed
bool SetModifiedSeconds(const std::string &path, int64_t seconds); // links not followed
std::string LinkTarget(const std::string &path);
// Every entry below root as "relative path" (folders end with "/"), sorted.
std::vector<std::string> ListTree(const std::string &root);

// Installs the file layer's retry hooks for its lifetime: pauses are counted
// instead of slept, and an optional action runs at each pause.
class RetryCounter {
public:
  RetryCounter();
  ~RetryCounter();
  RetryCounter(const RetryCounter &) = delete;
  RetryCounter &operator=(const RetryCounter &) = delete;

  int pauses() const;
  // The milliseconds asked for by every pause.
  std::vector<uint32_t> delays() const;
  // Runs with the number of the pause (1-based) at every pause.
  void OnPause(std::function<void(int)> action);
};

// Runs body in a forked child that has given up root's rights (it becomes
// "nobody" when the tests run as root); returns the child's exit code, or
// -1 when it did not exit.
int RunUnprivileged(const std::function<int()> &body);
// The uid and gid that RunUnprivileged's children run as.
uid_t UnprivilegedUid();
gid_t UnprivilegedGid();

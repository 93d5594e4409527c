#include "tests/support/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "core/file.h"
#include "tests/support/child.h"
#include "tests/support/temp_home.h"

namespace {

void MakeParents(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  std::string parent = path.substr(0, slash);
  struct stat st;
  if (lstat(parent.c_str(), &st) == 0) return;
  MakeParents(parent);
  mkdir(parent.c_str(), 0755);
}

struct RetryState {
  std::mutex lock;
  std::vector<uint32_t> delays;
  std::function<void(int)> action;
};
RetryState g_retry;

void CountPause(uint32_t milliseconds) {
  std::function<void(int)> action;
  int number = 0;
  {
    std::lock_guard<std::mutex> guard(g_retry.lock);
    g_retry.delays.push_back(milliseconds);
    number = static_cast<int>(g_retry.delays.size());
    action = g_retry.action;
  }
  if (action) action(number);
}

void ListInto(const std::string &root, const std::string &relative, std::vector<std::string> *out) {
  DIR *dir = opendir((root + "/" + relative).c_str());
  if (dir == nullptr) return;
  while (struct dirent *item = readdir(dir)) {
    std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    std::string path = relative.empty() ? name : relative + "/" + name;
    struct stat st;
    if (lstat((root + "/" + path).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out->push_back(path + "/");
      ListInto(root, path, out);
    } else {
      out->push_back(path);
    }
  }
  closedir(dir);
}

} // namespace

TempTree::TempTree() {
  std::string pattern = "/tmp/kvt-file-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  // Unprivileged children work in here too.
  chmod(root_.c_str(), 0777);
}

TempTree::~TempTree() {
  // Whatever a test left read-only or closed is opened up, then removed.
  std::vector<std::string> entries = ListTree(root_);
  chmod(root_.c_str(), 0777);
  for (const std::string &entry : entries) {
    std::string path = Path(entry);
    if (!IsLink(path)) chmod(path.c_str(), 0777);
  }
  RemoveTree(root_);
}

std::string TempTree::Write(const std::string &relative, const std::string &text) {
  std::string path = Path(relative);
  MakeParents(path);
  if (!WriteTextFile(path, text)) throw std::runtime_error("cannot write " + path);
  return path;
}

std::string TempTree::MakeDir(const std::string &relative, mode_t mode) {
  std::string path = Path(relative);
  MakeParents(path);
  mkdir(path.c_str(), 0755);
  chmod(path.c_str(), mode);
  return path;
}

std::string TempTree::MakeLink(const std::string &target, const std::string &relative) {
  std::string path = Path(relative);
  MakeParents(path);
  if (symlink(target.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot link " + path);
  return path;
}

bool PathExists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsLink(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

mode_t PermissionsOf(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

int64_t ModifiedSecondsOf(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : -1;
}

bool SetModifiedSeconds(const std::string &path, int64_t seconds) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string LinkTarget(const std::string &path) {
  char buffer[4096];
  ssize_t length = readlink(path.c_str(), buffer, sizeof(buffer));
  return length < 0 ? std::string() : std::string(buffer, static_cast<size_t>(length));
}

std::vector<std::string> ListTree(const std::string &root) {
  std::vector<std::string> out;
  ListInto(root, "", &out);
  std::sort(out.begin(), out.end());
  return out;
}

RetryCounter::RetryCounter() {
  {
    std::lock_guard<std::mutex> guard(g_retry.lock);
    g_retry.delays.clear();
    g_retry.action = nullptr;
  }
  File_SetRetrySleepHook(CountPause);
}

RetryCounter::~RetryCounter() {
  File_SetRetrySleepHook(nullptr);
  File_SetRetryCheckHook(nullptr);
  std::lock_guard<std::mutex> guard(g_retry.lock);
  g_retry.action = nullptr;
}

int RetryCounter::pauses() const {
  std::lock_guard<std::mutex> guard(g_retry.lock);
  return static_cast<int>(g_retry.delays.size());
}

std::vector<uint32_t> RetryCounter::delays() const {
  std::lock_guard<std::mutex> guard(g_retry.lock);
  return g_retry.delays;
}

void RetryCounter::OnPause(std::function<void(int)> action) {
  std::lock_guard<std::mutex> guard(g_retry.lock);
  g_retry.action = std::move(action);
}

uid_t UnprivilegedUid() { return geteuid() == 0 ? 65534 : geteuid(); }
gid_t UnprivilegedGid() { return getegid() == 0 ? 65534 : getegid(); }

int RunUnprivileged(const std::function<int()> &body) {
  ChildResult result = RunInChild([&body]() {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(UnprivilegedGid()) != 0 ||
                           setuid(UnprivilegedUid()) != 0))
      return 120;
    return body();
  });
  return result.exited ? result.code : -1;
}

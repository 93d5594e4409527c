#include "tests/support/temp_home.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

const char *const kVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME",
                                  "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
  return ::remove(path);
}

} // namespace

TempHome::TempHome() {
  const char *tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                        "/kvt-home-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  for (const char *name : kVariables) {
    const char *value = getenv(name);
    saved_.push_back({name, {value != nullptr, value != nullptr ? value : ""}});
  }
  setenv("HOME", path_.c_str(), 1);
  setenv("XDG_DATA_HOME", (path_ + "/.local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (path_ + "/.config").c_str(), 1);
  setenv("XDG_STATE_HOME", (path_ + "/.local/state").c_str(), 1);
  setenv("XDG_CACHE_HOME", (path_ + "/.cache").c_str(), 1);
  std::string runtime = path_ + "/run";
  mkdir(runtime.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

TempHome::~TempHome() {
  for (const auto &entry : saved_) {
    if (entry.second.first)
      setenv(entry.first.c_str(), entry.second.second.c_str(), 1);
    else
      unsetenv(entry.first.c_str());
  }
  RemoveTree(path_);
}

std::string ReadTextFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WriteTextFile(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << text;
  return static_cast<bool>(out);
}

void RemoveTree(const std::string &path) {
  if (!path.empty()) nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

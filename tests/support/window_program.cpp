#include "tests/support/window_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tests/support/xvfb_display.h"

extern char **environ;

namespace {

constexpr auto kBound = std::chrono::seconds(60);

} // namespace

WindowProgram::~WindowProgram() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (fd_ >= 0) close(fd_);
}

bool WindowProgram::Start(const WindowProgramOptions &options) {
  std::vector<std::string> args = {KVT_X_WINDOW_CHILD, "--class", options.class_name,
                                   "--instance", options.instance, "--title", options.title};
  if (options.hidden) args.push_back("--hidden");
  if (options.ignore_close) args.push_back("--ignore-close");
  if (options.churn) args.push_back("--churn");
  std::vector<char *> argv;
  for (std::string &arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  int result = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  fd_ = pipe_fds[0];
  if (result != 0) {
    pid_ = -1;
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (xid_ == 0 && std::chrono::steady_clock::now() < deadline) {
    for (const std::string &line : lines_)
      if (line.compare(0, 6, "ready ") == 0) xid_ = std::stoull(line.substr(6));
    if (xid_ == 0 && !ReadSome(1000)) return false;
  }
  if (xid_ == 0) return false;
  // A window manager lists a shown window a moment after the program sees
  // it mapped; the tests look for it once it is listed.
  std::string manager;
  if (options.hidden || !X_Run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, &manager) ||
      manager.find("window id") == std::string::npos)
    return true;
  char hex[32];
  snprintf(hex, sizeof(hex), "0x%llx", static_cast<unsigned long long>(xid_));
  while (std::chrono::steady_clock::now() < deadline) {
    std::string clients;
    if (X_Run({"xprop", "-root", "_NET_CLIENT_LIST"}, &clients)) {
      // Ids are separated by ", " and the list ends the line.
      for (size_t at = clients.find(hex); at != std::string::npos; at = clients.find(hex, at + 1)) {
        char after = at + strlen(hex) < clients.size() ? clients[at + strlen(hex)] : '\n';
        if (after == ',' || after == '\n') return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool WindowProgram::ReadSome(int timeout_ms) {
  if (fd_ < 0) return false;
  struct pollfd poll_fd = {fd_, POLLIN, 0};
  int ready = poll(&poll_fd, 1, timeout_ms);
  if (ready < 0 && errno != EINTR) return false;
  if (ready <= 0) return true;
  char buffer[4096];
  ssize_t got = read(fd_, buffer, sizeof(buffer));
  if (got <= 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  pending_.append(buffer, static_cast<size_t>(got));
  for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
    lines_.push_back(pending_.substr(0, end));
    pending_.erase(0, end + 1);
  }
  return true;
}

bool WindowProgram::Said(const std::string &line) {
  while (fd_ >= 0) {
    struct pollfd poll_fd = {fd_, POLLIN, 0};
    if (poll(&poll_fd, 1, 0) <= 0 || !ReadSome(0)) break;
  }
  return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

bool WindowProgram::WaitForLine(const std::string &line) {
  auto deadline = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    if (std::find(lines_.begin(), lines_.end(), line) != lines_.end()) return true;
    if (std::chrono::steady_clock::now() >= deadline || !ReadSome(1000)) break;
  }
  return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

WindowProgramEnd WindowProgram::WaitForEnd() {
  WindowProgramEnd end;
  if (pid_ <= 0) return end;
  auto deadline = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    int status = 0;
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      end.ended = true;
      end.exited = WIFEXITED(status);
      end.code = end.exited ? WEXITSTATUS(status) : -1;
      end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      break;
    }
    if (got < 0 && errno == ECHILD) {
      end.ended = end.reaped_elsewhere = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return end;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  Said(""); // takes the last lines
  return end;
}

void WindowProgram::Kill(int signal_number) {
  if (pid_ > 0) kill(pid_, signal_number);
}

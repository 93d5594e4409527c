#include "tests/support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The child's result; unknown (neither exited nor signalled) when its status
// could not be read, as when someone else reaped it.
ChildResult Reap(pid_t pid) {
  ChildResult result{false, -1, 0};
  int status = 0;
  pid_t got;
  while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (got != pid) return result;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

} // namespace

ChildResult RunInChild(const std::function<int()> &body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  if (pid < 0) return ChildResult{false, -1, 0};
  return Reap(pid);
}

pid_t SpawnSelf(const std::vector<std::string> &extra_variables) {
  std::vector<std::string> variables;
  for (char **entry = environ; *entry != nullptr; entry++) variables.push_back(*entry);
  variables.insert(variables.end(), extra_variables.begin(), extra_variables.end());
  std::vector<char *> envp;
  for (std::string &variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  char program[] = "/proc/self/exe";
  char *argv[] = {program, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int result = posix_spawn(&pid, program, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return result == 0 ? pid : -1;
}

LineChild::~LineChild() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait();
  }
  if (fd_ >= 0) close(fd_);
}

bool LineChild::Start(const std::vector<std::string> &argv, const std::string &stderr_path) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  std::vector<std::string> copy = argv;
  std::vector<char *> args;
  for (std::string &arg : copy) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  int result = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  fd_ = pipe_fds[0];
  if (result != 0) pid_ = -1;
  return result == 0;
}

bool LineChild::ReadLine(std::string *line, int timeout_ms) {
  for (;;) {
    size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      lines_.push_back(*line);
      return true;
    }
    if (fd_ < 0) return false;
    struct pollfd poll_fd = {fd_, POLLIN, 0};
    if (poll(&poll_fd, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    ssize_t got = read(fd_, buffer, sizeof(buffer));
    if (got <= 0) {
      close(fd_);
      fd_ = -1;
      if (pending_.empty()) return false;
      pending_ += '\n';
      continue;
    }
    pending_.append(buffer, static_cast<size_t>(got));
  }
}

ChildResult LineChild::Wait() {
  std::string line;
  while (ReadLine(&line)) {
  }
  if (pid_ <= 0) return ChildResult{false, -1, 0};
  ChildResult result = Reap(pid_);
  pid_ = -1;
  return result;
}

void LineChild::Kill(int signal_number) {
  if (pid_ > 0) kill(pid_, signal_number);
}

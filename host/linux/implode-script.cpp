// Writing and starting the self-removal script on Linux.
#include "host/implode.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/str.h"

// Writes a script into a new private folder and runs it with /bin/sh in a session of its own.
// ImplodePlatform_CreateScript makes the folder and the file and returns the path, which the
// caller then hands to ImplodePlatform_StartScript. The script inherits this process's environment
// through environ.
extern char **environ;

namespace {

// A fresh name in temp_dir made with mkdir, so nobody else's folder (or a
// link planted at the name) is ever used.
bool MakePrivateFolder(const char *temp_dir, std::string *folder) {
  // temp_dir is joined as it stands, so it must end with a slash: "/tmp/" gives
  // "/tmp/kvt-implode-" plus the id. A name already taken leads to another try with a new id, up
  // to 16; another error, such as a missing temp_dir, ends the loop at once.
  for (int attempt = 0; attempt < 16; attempt++) {
    char id[40];
    if (!String_GenerateId(id, sizeof(id), false)) return false;
    std::string path = std::string(temp_dir) + "kvt-implode-" + id;
    if (mkdir(path.c_str(), 0700) == 0) {
      *folder = path;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool WriteAll(int fd, const char *data, int32_t size) {
  while (size > 0) {
    // write may take less than asked: if 4 of 10 bytes go out, data moves on by 4 and the next
    // pass writes the other 6.
    ssize_t n = write(fd, data, static_cast<size_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<int32_t>(n);
  }
  return true;
}

} // namespace

bool ImplodePlatform_CreateScript(const char *temp_dir, const char *script, int32_t size,
                                  std::string *out) {
  std::string folder;
  if (!MakePrivateFolder(temp_dir, &folder)) return false;
  char id[40];
  if (!String_GenerateId(id, sizeof(id), false)) return false;
  std::string path = folder + "/" + id + ".sh";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) {
    rmdir(folder.c_str());
    return false;
  }
  bool written = WriteAll(fd, script, size);
  // close can be the first to report a failed write, so its error counts as one.
  if (close(fd) != 0) written = false;
  if (!written) {
    // A cut script must never run.
    unlink(path.c_str());
    rmdir(folder.c_str());
    return false;
  }
  *out = path;
  return true;
}

bool ImplodePlatform_StartScript(const char *script_path, const char *directory) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  bool ready = true;
  for (int fd = 0; fd < 3 && ready; fd++)
    ready = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                             fd == 0 ? O_RDONLY : O_WRONLY, 0) == 0;
  // The shell opens the script after this change of folder, so a relative script_path would be
  // looked up below directory.
  if (ready) ready = posix_spawn_file_actions_addchdir_np(&actions, directory) == 0;
  // Its own session: the script outlives us and no terminal signal of ours
  // reaches it.
  if (ready) ready = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID) == 0;
  pid_t pid = -1;
  char shell[] = "/bin/sh";
  std::string path = script_path;
  char *argv[] = {shell, path.data(), nullptr};
  // True means that the shell was started, not that the script succeeded; the child is not waited
  // for.
  if (ready) ready = posix_spawn(&pid, shell, &actions, &attributes, argv, environ) == 0;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return ready;
}

int64_t ImplodePlatform_GetProcessId() { return static_cast<int64_t>(getpid()); }

// Folder-tree writes relative to a folder descriptor, never through links.
#include "core/linux/platform-tree.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/linux/platform.h"

namespace {

bool Fail(int errno_value) {
  Platform_SetLastErrorFromErrno(errno_value);
  return false;
}

// One step down: an existing folder (not a link), or a new one.
int32_t OpenStep(int32_t dir, const std::string &name, bool create) {
  int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || !create || errno != ENOENT) {
    if (fd < 0)
      Fail(errno);
    return fd;
  }
  if (mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
    Fail(errno);
    return -1;
  }
  fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    Fail(errno);
  return fd;
}

} // namespace

int32_t Platform_TreeOpenRoot(const char *path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    Fail(errno);
  return fd;
}

int32_t Platform_TreeOpenDirectory(int32_t dir, const char *relative, bool create) {
  int32_t current = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (current < 0) {
    Fail(errno);
    return -1;
  }
  const char *cursor = relative;
  while (*cursor) {
    const char *end = strchr(cursor, '/');
    size_t length = end ? static_cast<size_t>(end - cursor) : strlen(cursor);
    if (length > 0) {
      std::string name(cursor, length);
      if (name == "." || name == "..") {
        close(current);
        Fail(EINVAL);
        return -1;
      }
      int32_t next = OpenStep(current, name, create);
      int saved = errno;
      close(current);
      if (next < 0) {
        Fail(saved);
        return -1;
      }
      current = next;
    }
    cursor += length;
    if (*cursor == '/')
      cursor++;
  }
  return current;
}

int32_t Platform_TreeCreateTemp(int32_t dir, const char *name, int32_t permission, char *temp,
                                int32_t temp_size) {
  for (int attempt = 0; attempt < 16; attempt++) {
    uint64_t random = 0;
    if (getrandom(&random, sizeof(random), 0) != sizeof(random))
      random ^= getpid() + attempt;
    int written = snprintf(temp, static_cast<size_t>(temp_size), ".%s.%016llx.part", name,
                           static_cast<unsigned long long>(random));
    if (written < 0 || written >= temp_size || written > NAME_MAX) {
      if (temp_size > 0)
        temp[0] = 0;
      Fail(ENAMETOOLONG);
      return -1;
    }
    int fd = openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(permission));
    if (fd >= 0)
      return fd;
    if (errno != EEXIST) {
      Fail(errno);
      return -1;
    }
  }
  Fail(EEXIST);
  return -1;
}

bool Platform_TreeCommit(int32_t dir, const char *temp, const char *name) {
  if (renameat(dir, temp, dir, name) == 0)
    return true;
  int saved = errno;
  unlinkat(dir, temp, 0);
  return Fail(saved);
}

void Platform_TreeDiscard(int32_t dir, const char *temp) {
  if (temp && temp[0])
    unlinkat(dir, temp, 0);
}

bool Platform_TreeCreateSymlink(int32_t dir, const char *name, const char *target) {
  for (int attempt = 0; attempt < 16; attempt++) {
    uint64_t random = 0;
    if (getrandom(&random, sizeof(random), 0) != sizeof(random))
      random ^= getpid() + attempt;
    char temp[NAME_MAX + 1];
    int written = snprintf(temp, sizeof(temp), ".%s.%016llx.part", name,
                           static_cast<unsigned long long>(random));
    if (written < 0 || written > NAME_MAX)
      return Fail(ENAMETOOLONG);
    if (symlinkat(target, dir, temp) == 0)
      return Platform_TreeCommit(dir, temp, name);
    if (errno != EEXIST)
      return Fail(errno);
  }
  return Fail(EEXIST);
}

bool Platform_TreeSetTimes(int32_t fd, int64_t accessed, int64_t modified) {
  struct timespec times[2] = {};
  times[0].tv_sec = static_cast<time_t>(accessed);
  times[1].tv_sec = static_cast<time_t>(modified);
  if (futimens(fd, times) != 0)
    return Fail(errno);
  return true;
}

bool Platform_TreeWrite(int32_t fd, const void *data, int64_t size) {
  const char *cursor = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t done = write(fd, cursor, static_cast<size_t>(size));
    if (done < 0) {
      if (errno == EINTR)
        continue;
      return Fail(errno);
    }
    if (done == 0)
      return Fail(ENOSPC);
    cursor += done;
    size -= done;
  }
  return true;
}

bool Platform_TreeClose(int32_t fd) {
  if (fd < 0)
    return true;
  if (close(fd) != 0 && errno != EINTR)
    return Fail(errno);
  return true;
}

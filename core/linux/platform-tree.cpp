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

// It returns false so that a bool function can fail with a single return; functions that give back
// a descriptor call it and return -1 themselves.
bool Fail(int errno_value) {
  Platform_SetLastErrorFromErrno(errno_value);
  return false;
}

// One step down: an existing folder (not a link), or a new one.
int32_t OpenStep(int32_t dir, const std::string &name, bool create) {
  int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Only a missing name with create set goes on to make a folder.
  if (fd >= 0 || !create || errno != ENOENT) {
    if (fd < 0) {
      // A link in place of a folder says ENOTDIR; report it as the link it is.
      int saved = errno;
      struct stat info;
      if (saved == ENOTDIR && fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(info.st_mode))
        saved = ELOOP;
      Fail(saved);
      // The caller reads errno after this returns, and the calls above may have changed it.
      errno = saved;
    }
    return fd;
  }
  // EEXIST is accepted because something else may have made the name since the first open; the
  // second open still refuses it if it is a link or a plain file.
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

// Links in path are followed here, the last name included; the steps taken below the returned
// descriptor do not follow them.
int32_t Platform_TreeOpenRoot(const char *path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    Fail(errno);
  return fd;
}

// Walks one name at a time, holding one descriptor of its own and closing it once the next is
// open. Empty names are skipped, so "a//b/" takes the steps a and b. Folders made before a later
// step fails stay in place.
int32_t Platform_TreeOpenDirectory(int32_t dir, const char *relative, bool create) {
  // A duplicate lets the loop close current at each step while the caller's dir stays open. The
  // caller closes the result, even for an empty path.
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
      // Saved first, since close may overwrite errno.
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

// The name grows by 23 bytes: "a.txt" becomes ".a.txt.", 16 hex digits and ".part". With NAME_MAX
// at 255, name can have at most 232 bytes.
int32_t Platform_TreeCreateTemp(int32_t dir, const char *name, int32_t permission, char *temp,
                                int32_t temp_size) {
  for (int attempt = 0; attempt < 16; attempt++) {
    uint64_t random = 0;
    // Without random bytes, the process id plus the attempt number still gives each retry a
    // different name.
    if (getrandom(&random, sizeof(random), 0) != sizeof(random))
      random ^= getpid() + attempt;
    int written = snprintf(temp, static_cast<size_t>(temp_size), ".%s.%016llx.part", name,
                           static_cast<unsigned long long>(random));
    if (written < 0 || written >= temp_size || written > NAME_MAX) {
      // An empty temp makes a later Platform_TreeDiscard do nothing.
      if (temp_size > 0)
        temp[0] = 0;
      Fail(ENAMETOOLONG);
      return -1;
    }
    // O_EXCL refuses a name that already exists, even as a link, so the descriptor is for a file
    // made here.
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

// Both names are in one folder, so the rename replaces name in one step: a reader finds the old
// entry or the complete new one.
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

// symlinkat cannot replace an entry, so the link is made under a temporary name and renamed over
// name. The target is stored as text and need not exist.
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

// write may take less than asked: if 4096 of 10000 bytes go out, the loop continues with the
// remaining 5904. After a failure, part of the data may already be in the file.
bool Platform_TreeWrite(int32_t fd, const void *data, int64_t size) {
  const char *cursor = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t done = write(fd, cursor, static_cast<size_t>(size));
    if (done < 0) {
      if (errno == EINTR)
        continue;
      return Fail(errno);
    }
    // Treated as a full disk, since retrying a write that makes no progress could loop forever.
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
  // Linux has already released the descriptor on EINTR; a second close could hit one another
  // thread has just opened.
  if (close(fd) != 0 && errno != EINTR)
    return Fail(errno);
  return true;
}

// ---- Content files kept inside a folder descriptor -----------------------------

int32_t Platform_TreeKind(int32_t dir, const char *name) {
  struct stat info;
  if (fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    Fail(errno);
    return PLATFORM_TREE_NONE;
  }
  if (S_ISREG(info.st_mode)) return PLATFORM_TREE_FILE;
  if (S_ISDIR(info.st_mode)) return PLATFORM_TREE_DIRECTORY;
  if (S_ISLNK(info.st_mode)) return PLATFORM_TREE_LINK;
  return PLATFORM_TREE_OTHER;
}

int32_t Platform_TreeOpenFile(int32_t dir, const char *name, bool write) {
  int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  int fd = -1;
  if (write) {
    // A read-only file is made writable through a descriptor of its own, so
    // the change cannot land on a file a link points at.
    int probe = openat(dir, name, O_RDONLY | flags);
    // A failed probe is not reported: a missing file is created by the open below, which reports
    // its own errors.
    if (probe >= 0) {
      struct stat info;
      if (fstat(probe, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IWUSR) == 0)
        fchmod(probe, (info.st_mode & 07777) | S_IWUSR);
      close(probe);
    }
    fd = openat(dir, name, O_RDWR | O_CREAT | flags, 0666);
  } else {
    fd = openat(dir, name, O_RDONLY | flags);
  }
  if (fd < 0) {
    Fail(errno);
    return -1;
  }
  // Zeroed because the mode is read even when fstat fails; it then matches no folder and gives
  // EINVAL.
  struct stat info{};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    int saved = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    close(fd);
    if (saved == EISDIR) Platform_SetLastError(PLATFORM_ERROR_ACCESS_DENIED);
    else Fail(saved);
    return -1;
  }
  // Transfers block on the worker that runs them; only the open must not
  // wait on a FIFO planted in the tree.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool Platform_TreeRename(int32_t from_dir, const char *from, int32_t to_dir, const char *to) {
  if (renameat(from_dir, from, to_dir, to) != 0) return Fail(errno);
  return true;
}

bool Platform_TreeUnlink(int32_t dir, const char *name) {
  if (unlinkat(dir, name, 0) != 0) return Fail(errno);
  return true;
}

bool Platform_TreeRemoveDirectory(int32_t dir, const char *name) {
  // POSIX lets a system report a folder with entries as either error, so both become one.
  if (unlinkat(dir, name, AT_REMOVEDIR) != 0) return Fail(errno == EEXIST ? ENOTEMPTY : errno);
  return true;
}

bool Platform_TreeReadLink(int32_t dir, const char *name, std::string *target) {
  char buffer[PATH_MAX];
  ssize_t length = readlinkat(dir, name, buffer, sizeof(buffer));
  if (length < 0) return Fail(errno);
  // readlinkat cuts silently and adds no NUL, so a full buffer may hold a shortened target and is
  // refused.
  if (static_cast<size_t>(length) >= sizeof(buffer)) return Fail(ENAMETOOLONG);
  target->assign(buffer, static_cast<size_t>(length));
  return true;
}

// Each output pointer may be null when the caller does not need that value.
bool Platform_TreeGetInfo(int32_t fd, int64_t *size, double *modified, bool *read_only) {
  struct stat info;
  if (fstat(fd, &info) != 0) return Fail(errno);
  if (size) *size = info.st_size;
  if (modified)
    *modified = static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
  if (read_only) *read_only = (info.st_mode & 0222) == 0;
  return true;
}

bool Platform_TreeSetSize(int32_t fd, int64_t size) {
  if (ftruncate(fd, size) != 0) return Fail(errno);
  return true;
}

// Going back to writable does not restore the earlier mode: 0664 becomes 0444, then 0644.
bool Platform_TreeSetReadOnly(int32_t fd, bool read_only) {
  struct stat info;
  if (fstat(fd, &info) != 0) return Fail(errno);
  mode_t mode = info.st_mode & 07777;
  mode = read_only ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
  if (mode != (info.st_mode & 07777) && fchmod(fd, mode) != 0) return Fail(errno);
  return true;
}

bool Platform_TreeSetModified(int32_t fd, double modified) {
  struct timespec times[2] = {};
  double whole = static_cast<double>(static_cast<int64_t>(modified));
  // The cast rounds toward zero, but the nanoseconds must not be negative. For -1.25 whole goes
  // from -1 to -2, leaving 750000000 ns.
  if (whole > modified) whole -= 1;
  times[0].tv_sec = static_cast<time_t>(whole);
  times[0].tv_nsec = static_cast<long>((modified - whole) * 1e9);
  // A tiny negative time such as -1e-20 gives whole -1 and a difference that rounds to 1.0, a full
  // second that futimens would reject.
  if (times[0].tv_nsec >= 1000000000L) times[0].tv_nsec = 999999999L;
  times[1] = times[0];
  if (futimens(fd, times) != 0) return Fail(errno);
  return true;
}

// Whole-file saves through a temporary file and a rename.
#include "core/linux/platform-save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "core/linux/platform-tree.h"
#include "core/linux/platform.h"

namespace {

constexpr int kMaxLinkHops = 25;

bool Fail(int errno_value) {
  Platform_SetLastErrorFromErrno(errno_value);
  return false;
}

bool FollowLinks(const char *path, std::string *target) {
  std::string current = path;
  for (int hop = 0; hop <= kMaxLinkHops; hop++) {
    struct stat info;
    if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      *target = current;
      return true;
    }
    char text[PATH_MAX];
    ssize_t length = readlink(current.c_str(), text, sizeof(text) - 1);
    if (length < 0) return Fail(errno);
    text[length] = '\0';
    if (text[0] == '/') {
      current = text;
    } else {
      size_t slash = current.rfind('/');
      current = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + text;
    }
  }
  return Fail(ELOOP);
}

// The owner and bits the new file takes before it gets the name: an owner
// change clears set-id bits, so the bits come last.
bool ApplyOwner(int fd, const struct stat *old, const PlatformSaveOwner *owner) {
  if (owner != nullptr && owner->uid >= 0) {
    if (fchown(fd, static_cast<uid_t>(owner->uid), static_cast<gid_t>(owner->gid)) != 0)
      return Fail(errno);
  } else if (old != nullptr && (old->st_uid != geteuid() || old->st_gid != getegid())) {
    // Kept where we may (root, or a group of ours); otherwise the file
    // becomes ours, as any rewrite by another user makes it.
    if (fchown(fd, old->st_uid, old->st_gid) != 0) (void)fchown(fd, static_cast<uid_t>(-1), old->st_gid);
  }
  int32_t mode = owner != nullptr ? owner->mode : -1;
  if (mode < 0 && old != nullptr) mode = static_cast<int32_t>(old->st_mode & 07777);
  if (mode >= 0 && fchmod(fd, static_cast<mode_t>(mode)) != 0) return Fail(errno);
  return true;
}

} // namespace

bool Platform_SaveTarget(const char *path, char *out, int32_t size) {
  std::string target;
  if (!FollowLinks(path, &target)) return false;
  if (target.size() + 1 > static_cast<size_t>(size)) {
    if (size > 0) out[0] = '\0';
    return Fail(ENAMETOOLONG);
  }
  std::memcpy(out, target.c_str(), target.size() + 1);
  return true;
}

bool Platform_SaveFile(const char *path, const void *data, int64_t size,
                       const PlatformSaveOwner *owner) {
  std::string target;
  if (!FollowLinks(path, &target)) return false;
  size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (name.empty()) return Fail(EISDIR);
  struct stat old;
  bool exists = stat(target.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) return Fail(S_ISDIR(old.st_mode) ? EISDIR : EINVAL);
  // A rename would replace a file we may not write: a read-only file (no
  // owner-write bit, for root too) or one of another user stays as it is.
  if (exists && ((old.st_mode & S_IWUSR) == 0 || access(target.c_str(), W_OK) != 0))
    return Fail(EACCES);
  int32_t dir = Platform_TreeOpenRoot(folder.c_str());
  if (dir < 0) return false;
  char temp[NAME_MAX + 1];
  // Private until complete: the final bits are set just before the rename.
  bool private_bits = exists || (owner != nullptr && owner->mode >= 0);
  int32_t fd = Platform_TreeCreateTemp(dir, name.c_str(), private_bits ? 0600 : 0666, temp,
                                       sizeof(temp));
  bool ok = fd >= 0;
  if (ok) ok = Platform_TreeWrite(fd, data, size);
  if (ok && fsync(fd) != 0) ok = Fail(errno);
  if (ok) ok = ApplyOwner(fd, exists ? &old : nullptr, owner);
  if (fd >= 0 && !Platform_TreeClose(fd)) ok = false;
  if (ok) {
    ok = Platform_TreeCommit(dir, temp, name.c_str());
    if (ok) fsync(dir);
  } else if (fd >= 0) {
    uint32_t saved = Platform_GetLastError();
    Platform_TreeDiscard(dir, temp);
    Platform_SetLastError(saved);
  }
  uint32_t saved = Platform_GetLastError();
  Platform_TreeClose(dir);
  if (!ok) Platform_SetLastError(saved);
  return ok;
}

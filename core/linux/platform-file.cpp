// The file-system primitives of the platform layer over POSIX. Each function
// is a thin, stateless call: it takes UTF-8 paths, returns a boolean (or -1)
// and leaves the system's error number as the thread's last error.
#include "core/linux/platform-file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/linux/platform-save.h"
#include "core/linux/platform.h"
#include "core/strw.h"

static const char kModule[] = "core/linux/platform";

namespace {

// The system's numbers that only this module produces.
constexpr uint32_t kErrorNoMoreFiles = 18;
constexpr uint32_t kErrorRequestAborted = 1235;

typedef bool (*PlatformProgressRoutine)(int64_t total, int64_t transferred, void *data);
constexpr uint32_t kErrorNotAReparsePoint = 4390;

// Seconds from 1601-01-01 (the file-time epoch) to 1970-01-01.
constexpr int64_t kFileTimeEpochSeconds = 11644473600LL;
constexpr int64_t kFileTimeUnitsPerSecond = 10000000LL;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kFileTimeEpochDays = 134774;

// The block size of one step of a copy between descriptors.
constexpr size_t kCopyChunk = 1 << 20;

bool IsSeparator(char ch) { return ch == '/' || ch == '\\'; }

bool FailWith(uint32_t code) {
  Platform_SetLastError(code);
  return false;
}

bool FailErrno(int error) {
  Platform_SetLastErrorFromErrno(error);
  return false;
}

// The folder part of a path, without its final separator ("" when none).
std::string ParentOf(const char *path) {
  std::string text = path;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  size_t slash = text.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return text.substr(0, slash);
}

// The system tells a missing file (2) from a missing folder on the way to it
// (3); errno does not, so a missing parent is looked up.
bool FailPath(const char *path, int error) {
  if (error == ENOENT && path != nullptr) {
    std::string parent = ParentOf(path);
    struct stat st;
    if (!parent.empty() && (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
      return FailWith(PLATFORM_ERROR_PATH_NOT_FOUND);
  }
  return FailErrno(error);
}

// For operations on a source and a target: the error is about the source when
// it is missing, else about the target.
bool FailPaths(const char *source, const char *target, int error) {
  struct stat st;
  if (error == ENOENT && lstat(source, &st) == 0) return FailPath(target, error);
  return FailPath(source, error);
}

// The last name of a path (trailing separators ignored).
std::string LastName(const char *path) {
  std::string text = path;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// A name with a leading dot is hidden; "." and ".." are not.
bool IsHiddenName(const char *name) {
  return name[0] == '.' && name[1] != '\0' && !(name[1] == '.' && name[2] == '\0');
}

bool StatxAt(int directory, const char *path, int flags, struct statx *sx) {
  return statx(directory, path, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
               sx) == 0;
}

bool StatxFd(int fd, struct statx *sx) { return StatxAt(fd, "", AT_EMPTY_PATH, sx); }

// The creation time: the birth time where the file system records it, else
// the last-write time (the status-change time moves with every chmod or
// link count change, so it would make a file look newer than its content).
struct statx_timestamp CreationOf(const struct statx &sx) {
  return (sx.stx_mask & STATX_BTIME) != 0 ? sx.stx_btime : sx.stx_mtime;
}

bool IsLink(const struct statx &sx) { return S_ISLNK(sx.stx_mode); }
bool IsDirectory(const struct statx &sx) { return S_ISDIR(sx.stx_mode); }

// The record of Platform_Stat from a statx of the path itself.
void FillStat(const struct statx &sx, bool link_to_directory, PlatformStat *stat) {
  memset(stat, 0, sizeof(*stat));
  stat->Drive = static_cast<uint32_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  stat->RawDevice = stat->Drive;
  stat->LinkCount = 1;
  uint16_t mode = static_cast<uint16_t>(sx.stx_mode & 0777);
  if (IsLink(sx)) {
    mode |= PLATFORM_MODE_LINK;
    if (link_to_directory) mode |= PLATFORM_MODE_DIRECTORY;
  } else if (IsDirectory(sx)) {
    mode |= PLATFORM_MODE_DIRECTORY;
  }
  stat->Mode = mode;
  stat->Size = S_ISREG(sx.stx_mode) ? static_cast<int64_t>(sx.stx_size) : 0;
  stat->AccessTime = sx.stx_atime.tv_sec;
  stat->ModifyTime = sx.stx_mtime.tv_sec;
  stat->StatusTime = CreationOf(sx).tv_sec;
}

bool IsLinkToDirectory(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The system's attribute values of a file.
uint32_t AttributesOf(const struct statx &sx, const char *name) {
  uint32_t attributes = 0;
  if (IsLink(sx)) {
    attributes |= PLATFORM_ATTRIBUTE_REPARSE_POINT;
  } else {
    if (IsDirectory(sx)) attributes |= PLATFORM_ATTRIBUTE_DIRECTORY;
    if ((sx.stx_mode & S_IWUSR) == 0) attributes |= PLATFORM_ATTRIBUTE_READONLY;
  }
  if (IsHiddenName(name)) attributes |= PLATFORM_ATTRIBUTE_HIDDEN;
  return attributes;
}

// The read-only rule on permission bits: read-only clears every write bit,
// writable sets the owner's.
mode_t ApplyReadOnly(mode_t mode, bool read_only) {
  mode &= 07777;
  return read_only ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
}

// ---- Time conversions ---------------------------------------------------------

// Days since 1970-01-01 of a Gregorian date (month 1 to 12).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2 ? 1 : 0;
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t year_of_era = year - era * 400;
  int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

void CivilFromDays(int64_t days, int64_t *year, int64_t *month, int64_t *day) {
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t day_of_era = days - era * 146097;
  int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  int64_t mp = (5 * day_of_year + 2) / 153;
  *day = day_of_year - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = year_of_era + era * 400 + (*month <= 2 ? 1 : 0);
}

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int32_t DaysInMonth(int64_t year, int32_t month) {
  static const int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 1 && IsLeapYear(year) ? 29 : kDays[month];
}

// A file time of a timestamp; false before 1601.
bool FileTimeOf(const struct statx_timestamp &time, uint64_t *file_time) {
  int64_t seconds = time.tv_sec + kFileTimeEpochSeconds;
  if (seconds < 0) return false;
  *file_time = static_cast<uint64_t>(seconds) * kFileTimeUnitsPerSecond + time.tv_nsec / 100;
  return true;
}

bool DateOf(const struct statx_timestamp &time, CoreDate *date) {
  uint64_t file_time = 0;
  if (!FileTimeOf(time, &file_time)) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
  return Platform_FileTimeToTm(file_time, date);
}

bool TimespecOf(const CoreDate *date, struct timespec *time) {
  uint64_t file_time = 0;
  if (!Platform_TmToFileTime(date, &file_time)) return false;
  time->tv_sec = static_cast<time_t>(file_time / kFileTimeUnitsPerSecond) - kFileTimeEpochSeconds;
  time->tv_nsec = 0;
  return true;
}

// ---- Share modes ----------------------------------------------------------------
//
// The system's share modes are emulated with open-file-description locks in
// four regions far beyond any real content: "uses read", "uses write",
// "denies read", "denies write". An open holds a lock in the region of each
// access it uses and each access it denies, then looks for another opener's
// lock in the opposite regions; taking its own locks first makes two racing
// openers see each other (at worst both fail and retry). A readable
// descriptor holds a shared lock at the region's start; a write-only one
// cannot take shared locks, so it holds an exclusive lock on a byte of its
// own inside the region. The locks go with the last close of the descriptor.

constexpr off_t kShareRegionBase = static_cast<off_t>(1) << 62;
constexpr off_t kShareRegionSize = static_cast<off_t>(1) << 32;

enum ShareRegion { kUsesRead = 0, kUsesWrite = 1, kDeniesRead = 2, kDeniesWrite = 3 };

off_t RegionStart(int region) { return kShareRegionBase + region * kShareRegionSize; }

// 0 when taken, else the errno of the failure.
int TakeShareLock(int fd, bool readable, int region) {
  struct flock lock;
  memset(&lock, 0, sizeof(lock));
  lock.l_whence = SEEK_SET;
  lock.l_len = 1;
  if (readable) {
    lock.l_type = F_RDLCK;
    lock.l_start = RegionStart(region);
    return fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
  }
  static thread_local std::minstd_rand random(static_cast<unsigned>(getpid()) ^
                                              static_cast<unsigned>(gettid()));
  int error = EAGAIN;
  for (int attempt = 0; attempt < 8 && error == EAGAIN; attempt++) {
    lock.l_type = F_WRLCK;
    lock.l_start = RegionStart(region) + 1 + static_cast<off_t>(random() % (kShareRegionSize - 1));
    error = fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
  }
  return error;
}

// 1 when another opener holds a lock in the region, 0 when none, -1 when the
// question cannot be asked.
int RegionHeldByOther(int fd, int region) {
  struct flock lock;
  memset(&lock, 0, sizeof(lock));
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = RegionStart(region);
  lock.l_len = kShareRegionSize;
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return -1;
  return lock.l_type != F_UNLCK ? 1 : 0;
}

// False (error 32) when the open conflicts with another opener's access or
// share mode. A file system without these locks enforces nothing.
bool ApplyShareMode(int fd, int open_flags, int32_t share_flags) {
  int access = open_flags & O_ACCMODE;
  bool reads = access == O_RDONLY || access == O_RDWR;
  bool writes = access == O_WRONLY || access == O_RDWR;
  bool denies_read = share_flags == PLATFORM_SHARE_DENY_READ_WRITE ||
                     share_flags == PLATFORM_SHARE_DENY_READ;
  bool denies_write = share_flags == PLATFORM_SHARE_DENY_READ_WRITE ||
                      share_flags == PLATFORM_SHARE_DENY_WRITE;
  struct {
    bool held;
    int region;
    int opposite;
  } const kClasses[] = {{reads, kUsesRead, kDeniesRead},
                        {writes, kUsesWrite, kDeniesWrite},
                        {denies_read, kDeniesRead, kUsesRead},
                        {denies_write, kDeniesWrite, kUsesWrite}};
  for (const auto &item : kClasses) {
    if (!item.held) continue;
    int error = TakeShareLock(fd, reads, item.region);
    if (error == EAGAIN || error == EACCES) return FailWith(PLATFORM_ERROR_SHARING_VIOLATION);
    if (error != 0) return true; // no such locks here
  }
  for (const auto &item : kClasses) {
    if (item.held && RegionHeldByOther(fd, item.opposite) == 1)
      return FailWith(PLATFORM_ERROR_SHARING_VIOLATION);
  }
  return true;
}

// ---- Descriptor paths -----------------------------------------------------------

// The path a descriptor was opened with; false when it cannot be read or does
// not fit (a cut path is never used).
bool PathOfFd(int fd, std::string *path) {
  char link[64];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  char buffer[PATH_MAX];
  ssize_t length = readlink(link, buffer, sizeof(buffer));
  if (length < 0) return FailErrno(errno);
  if (static_cast<size_t>(length) >= sizeof(buffer))
    return FailWith(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
  path->assign(buffer, static_cast<size_t>(length));
  return true;
}

// Creates a folder and its missing parents; true when it exists as a folder.
bool MakeDirectories(const std::string &path) {
  if (path.empty()) return true;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    return FailErrno(EEXIST);
  }
  std::string parent = ParentOf(path.c_str());
  if (!parent.empty() && parent != path && !MakeDirectories(parent)) return false;
  if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return FailPath(path.c_str(), errno);
  return true;
}

bool SyncDirectoryOf(const char *path) {
  std::string parent = ParentOf(path);
  int fd = open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FailErrno(errno);
  bool ok = fsync(fd) == 0;
  int error = errno;
  close(fd);
  return ok ? true : FailErrno(error);
}

} // namespace

bool Platform_IsPathSeparator(char ch) { return IsSeparator(ch); }

// ---- Stat and attributes ----------------------------------------------------------

bool Platform_Stat(const char *path, PlatformStat *stat) {
  if (stat == nullptr) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
  memset(stat, 0, sizeof(*stat));
  if (path == nullptr) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
  struct statx sx;
  if (!StatxAt(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, &sx)) return FailPath(path, errno);
  FillStat(sx, IsLink(sx) && IsLinkToDirectory(path), stat);
  return true;
}

bool Platform_Lstat(const char *path, PlatformStat *stat) {
  if (!Platform_Stat(path, stat)) return false;
  if ((stat->Mode & PLATFORM_MODE_LINK) != 0) stat->Mode &= ~PLATFORM_MODE_DIRECTORY;
  return true;
}

bool Platform_StatFollow(const char *path, PlatformStat *stat) {
  if (!Platform_Stat(path, stat)) return false;
  if ((stat->Mode & PLATFORM_MODE_LINK) == 0) return true;
  struct statx sx;
  if (!StatxAt(AT_FDCWD, path, 0, &sx)) {
    int error = errno;
    memset(stat, 0, sizeof(*stat));
    return FailErrno(error);
  }
  FillStat(sx, false, stat);
  return true;
}

bool Platform_LstatExists(const char *path) {
  if (path == nullptr) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
  struct stat st;
  if (lstat(path, &st) != 0) return FailPath(path, errno);
  return true;
}

bool Platform_AttributesToFlags(uint32_t attributes, uint32_t *flags) {
  if (flags == nullptr) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
  uint32_t result = 0;
  if ((attributes & PLATFORM_ATTRIBUTE_REPARSE_POINT) != 0)
    result |= PLATFORM_ENTRY_LINK;
  else if ((attributes & PLATFORM_ATTRIBUTE_DIRECTORY) != 0)
    result |= PLATFORM_ENTRY_DIRECTORY;
  if ((attributes & PLATFORM_ATTRIBUTE_SYSTEM) != 0) result |= PLATFORM_ENTRY_SYSTEM;
  if ((attributes & PLATFORM_ATTRIBUTE_READONLY) != 0) result |= PLATFORM_ENTRY_READONLY;
  if ((attributes & PLATFORM_ATTRIBUTE_HIDDEN) != 0) result |= PLATFORM_ENTRY_HIDDEN;
  if ((attributes & PLATFORM_ATTRIBUTE_ENCRYPTED) != 0) result |= PLATFORM_ENTRY_ENCRYPTED;
  *flags = result;
  return true;
}

bool Platform_GetAttributes(int32_t fd, const char *path, uint32_t *flags) {
  if (flags == nullptr) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
  struct statx sx;
  if (fd >= 0) {
    if (!StatxFd(fd, &sx)) return FailErrno(errno);
  } else {
    if (path == nullptr) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
    if (!StatxAt(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, &sx)) return FailPath(path, errno);
  }
  std::string name = path != nullptr ? LastName(path) : std::string();
  return Platform_AttributesToFlags(AttributesOf(sx, name.c_str()), flags);
}

bool Platform_SetAttributes(int32_t fd, const char *path, uint32_t flags) {
  bool read_only = (flags & PLATFORM_ENTRY_READONLY) != 0;
  struct stat st;
  if (fd >= 0) {
    if (fstat(fd, &st) != 0) return FailErrno(errno);
    if (fchmod(fd, ApplyReadOnly(st.st_mode, read_only)) != 0) return FailErrno(errno);
    return true;
  }
  if (path == nullptr) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
  if (lstat(path, &st) != 0) return FailPath(path, errno);
  if (S_ISLNK(st.st_mode)) return true; // links have no permissions of their own
  if (chmod(path, ApplyReadOnly(st.st_mode, read_only)) != 0) return FailPath(path, errno);
  return true;
}

bool Platform_SetFileMode(const char *path, int32_t mode) {
  if (path == nullptr) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
  struct stat st;
  if (lstat(path, &st) != 0) return FailPath(path, errno);
  if (S_ISLNK(st.st_mode)) return true;
  bool writable = (mode & PLATFORM_MODE_OWNER_WRITE) != 0;
  if (chmod(path, ApplyReadOnly(st.st_mode, !writable)) != 0) return FailPath(path, errno);
  return true;
}

bool Platform_SetPermissionBits(const char *path, uint16_t mode) {
  if (path == nullptr) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
  if (chmod(path, static_cast<mode_t>(mode & 07777)) != 0) return FailErrno(errno);
  return true;
}

// ---- Times ------------------------------------------------------------------------

bool Platform_FileTimeToTm(uint64_t file_time, CoreDate *date) {
  if (date == nullptr) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
  // The system refuses file times with the top bit set.
  if ((file_time >> 63) != 0) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
  int64_t seconds = static_cast<int64_t>(file_time / kFileTimeUnitsPerSecond);
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  int64_t year = 0;
  int64_t month = 0;
  int64_t day = 0;
  CivilFromDays(days - kFileTimeEpochDays, &year, &month, &day);
  memset(date, 0, sizeof(*date));
  date->Second = static_cast<int32_t>(rest % 60);
  date->Minute = static_cast<int32_t>(rest / 60 % 60);
  date->Hour = static_cast<int32_t>(rest / 3600);
  date->Day = static_cast<int32_t>(day);
  date->Month = static_cast<int32_t>(month - 1);
  date->Year = static_cast<int32_t>(year - 1900);
  date->WeekDay = static_cast<int32_t>((days + 1) % 7); // 1601-01-01 was a Monday
  date->YearDay = 0;
  date->IsDaylight = -1;
  return true;
}

bool Platform_TmToFileTime(const CoreDate *date, uint64_t *file_time) {
  if (date == nullptr || file_time == nullptr) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
  int64_t year = static_cast<int64_t>(date->Year) + 1900;
  bool valid = year >= 1601 && year <= 30827 && date->Month >= 0 && date->Month <= 11 &&
               date->Day >= 1 && date->Hour >= 0 && date->Hour <= 23 && date->Minute >= 0 &&
               date->Minute <= 59 && date->Second >= 0 && date->Second <= 59;
  if (!valid || date->Day > DaysInMonth(year, date->Month))
    return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
  int64_t days = DaysFromCivil(year, date->Month + 1, date->Day) + kFileTimeEpochDays;
  int64_t seconds = days * 86400 + date->Hour * 3600 + date->Minute * 60 + date->Second;
  *file_time = static_cast<uint64_t>(seconds) * kFileTimeUnitsPerSecond;
  return true;
}

bool Platform_GetFileTimes(const char *path, int32_t fd, bool is_os_handle, CoreDate *creation,
                           CoreDate *access, CoreDate *write) {
  (void)is_os_handle; // a descriptor is the handle here
  struct statx sx;
  if (fd >= 0) {
    if (!StatxFd(fd, &sx)) return FailErrno(errno);
  } else {
    if (path == nullptr) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
    if (!StatxAt(AT_FDCWD, path, 0, &sx)) {
      FailPath(path, errno);
      KVT_LOG(LOG_ERROR, 0, "Unable to open file to get file time [%s (%d)]", path,
              Platform_GetLastError());
      return false;
    }
  }
  bool result = true;
  if (creation != nullptr) result = DateOf(CreationOf(sx), creation);
  if (access != nullptr) result = DateOf(sx.stx_atime, access);
  if (write != nullptr) result = DateOf(sx.stx_mtime, write);
  return result;
}

bool Platform_SetFileTimes(const char *path, int32_t fd, bool is_os_handle,
                           const CoreDate *creation, const CoreDate *access,
                           const CoreDate *write) {
  (void)is_os_handle;
  if (fd < 0 && path == nullptr) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = 0;
  times[0].tv_nsec = times[1].tv_nsec = UTIME_OMIT;
  // The creation time must be valid, but there is nowhere to store it.
  struct timespec ignored;
  if (creation != nullptr && !TimespecOf(creation, &ignored)) return false;
  if (access != nullptr && !TimespecOf(access, &times[0])) return false;
  if (write != nullptr && !TimespecOf(write, &times[1])) return false;
  if (fd >= 0) {
    if (futimens(fd, times) != 0) return FailErrno(errno);
    return true;
  }
  if (utimensat(AT_FDCWD, path, times, 0) != 0) return FailPath(path, errno);
  return true;
}

// ---- Copy, move, delete, directories ---------------------------------------------

namespace {

// Copies the content of one descriptor into another, reporting progress after
// every step; false on failure or cancel (last error set).
bool CopyContent(int source, int target, int64_t total, PlatformProgressRoutine routine,
                 PlatformProgress *report) {
  int64_t done = 0;
  if (!routine(total, 0, report)) return FailWith(kErrorRequestAborted);
  bool kernel_copy = true;
  char *buffer = nullptr;
  bool ok = true;
  while (true) {
    ssize_t count = 0;
    if (kernel_copy) {
      count = copy_file_range(source, nullptr, target, nullptr, kCopyChunk, 0);
      if (count < 0 && done == 0 &&
          (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernel_copy = false;
        continue;
      }
    } else {
      if (buffer == nullptr) buffer = static_cast<char *>(KVT_ALLOC(kCopyChunk, 0));
      count = read(source, buffer, kCopyChunk);
      for (ssize_t written = 0; count > 0 && written < count;) {
        ssize_t step = write(target, buffer + written, static_cast<size_t>(count - written));
        if (step < 0) {
          if (errno == EINTR) continue;
          count = -1;
          break;
        }
        written += step;
      }
    }
    if (count < 0) {
      if (errno == EINTR) continue;
      ok = FailErrno(errno);
      break;
    }
    if (count == 0) break;
    done += count;
    if (!routine(total, done, report)) {
      ok = FailWith(kErrorRequestAborted);
      break;
    }
  }
  if (buffer != nullptr) KVT_FREE(buffer);
  return ok;
}

// Opens the copy's target: created new, or an existing file that is not the
// source and not reached through a link. *created tells which.
int OpenCopyTarget(const char *target, bool fail_if_exists, mode_t mode,
                   const struct stat &source_stat, bool *created) {
  *created = false;
  int fd = open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd >= 0) {
    *created = true;
    return fd;
  }
  if (errno != EEXIST) {
    FailPath(target, errno);
    return -1;
  }
  if (fail_if_exists) {
    Platform_SetLastError(PLATFORM_ERROR_FILE_EXISTS);
    return -1;
  }
  fd = open(target, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    FailPath(target, errno);
    return -1;
  }
  struct stat target_stat;
  if (fstat(fd, &target_stat) != 0 ||
      (target_stat.st_dev == source_stat.st_dev && target_stat.st_ino == source_stat.st_ino)) {
    close(fd);
    Platform_SetLastError(PLATFORM_ERROR_SHARING_VIOLATION);
    return -1;
  }
  return fd;
}

} // namespace

bool Platform_CopyProgressRoutine(int64_t total, int64_t transferred, void *data) {
  PlatformProgress *report = static_cast<PlatformProgress *>(data);
  if (report == nullptr || report->progress == nullptr) return true;
  return report->progress(report->user, transferred, total);
}

bool Platform_MoveProgressRoutine(int64_t total, int64_t transferred, void *data) {
  return Platform_CopyProgressRoutine(total, transferred, data);
}

namespace {

bool CopyFileReporting(const char *source, const char *target, bool fail_if_exists,
                       PlatformProgressRoutine routine, PlatformProgress *report) {
  if (source == nullptr || target == nullptr) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return FailPath(source, errno);
  struct stat st;
  if (fstat(in, &st) != 0) {
    int error = errno;
    close(in);
    return FailErrno(error);
  }
  if (!S_ISREG(st.st_mode)) {
    // The system copies files only; a folder is "access denied".
    close(in);
    return FailWith(PLATFORM_ERROR_ACCESS_DENIED);
  }
  bool created = false;
  int out = OpenCopyTarget(target, fail_if_exists, st.st_mode & 0777, st, &created);
  if (out < 0) {
    close(in);
    return false;
  }
  // A file just created is empty already; truncating it anyway makes some file
  // systems force the whole copy to disk when it is closed.
  bool ok = created || ftruncate(out, 0) == 0 || FailErrno(errno);
  // From here on the target's old content is gone: a copy that fails leaves
  // no target, never the first part of the source under the target's name.
  bool written = ok;
  ok = ok && CopyContent(in, out, static_cast<int64_t>(st.st_size), routine, report);
  if (ok && fchmod(out, st.st_mode & 0777) != 0) ok = FailErrno(errno);
  struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  if (ok && futimens(out, times) != 0) ok = FailErrno(errno);
  uint32_t error = Platform_GetLastError();
  if (close(out) != 0 && ok) {
    ok = FailErrno(errno);
    error = Platform_GetLastError();
  }
  close(in);
  if (!ok && written) unlink(target);
  if (!ok) Platform_SetLastError(error);
  return ok;
}

} // namespace

bool Platform_CopyFile(const char *source, const char *target, bool fail_if_exists, void *user,
                       PlatformProgressFunc progress) {
  PlatformProgress report = {user, progress};
  return CopyFileReporting(source, target, fail_if_exists, Platform_CopyProgressRoutine, &report);
}

namespace {

// rename() that never replaces an existing target.
int RenameNoReplace(const char *source, const char *target) {
  if (renameat2(AT_FDCWD, source, AT_FDCWD, target, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: check, then rename.
  struct stat st;
  if (lstat(target, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(source, target);
}

// A move across file systems: a file is copied and then deleted, a link is
// made again; a folder cannot move this way.
bool MoveAcross(const char *source, const char *target, bool replace, void *user,
                PlatformProgressFunc progress) {
  struct stat st;
  if (lstat(source, &st) != 0) return FailPath(source, errno);
  if (S_ISDIR(st.st_mode)) return FailWith(PLATFORM_ERROR_NOT_SAME_DEVICE);
  if (S_ISLNK(st.st_mode)) {
    char link_target[PATH_MAX];
    ssize_t length = readlink(source, link_target, sizeof(link_target));
    if (length < 0) return FailErrno(errno);
    if (static_cast<size_t>(length) >= sizeof(link_target))
      return FailWith(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
    link_target[length] = '\0';
    if (replace) unlink(target);
    if (symlink(link_target, target) != 0) return FailPath(target, errno);
  } else if (PlatformProgress report = {user, progress};
             !CopyFileReporting(source, target, !replace, Platform_MoveProgressRoutine, &report)) {
    // The move reports an existing target as the rename does.
    if (Platform_GetLastError() == PLATFORM_ERROR_FILE_EXISTS)
      Platform_SetLastError(PLATFORM_ERROR_ALREADY_EXISTS);
    return false;
  }
  // A source that cannot be removed stays; the move itself succeeded.
  unlink(source);
  return true;
}

} // namespace

bool Platform_MoveFile(const char *source, const char *target, uint32_t flags, void *user,
                       PlatformProgressFunc progress) {
  if (source == nullptr || target == nullptr) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
  bool replace = (flags & PLATFORM_MOVE_REPLACE) != 0;
  int result = replace ? rename(source, target) : RenameNoReplace(source, target);
  if (result != 0) {
    if (errno != EXDEV) return FailPaths(source, target, errno);
    if ((flags & PLATFORM_MOVE_COPY_ALLOWED) == 0) return FailWith(PLATFORM_ERROR_NOT_SAME_DEVICE);
    if (!MoveAcross(source, target, replace, user, progress)) return false;
  }
  if ((flags & PLATFORM_MOVE_WRITE_THROUGH) != 0) {
    int fd = open(target, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      fsync(fd);
      close(fd);
    }
    if (!SyncDirectoryOf(target)) return false;
  }
  return true;
}

bool Platform_RenameFile(int32_t fd, const char *source, const char *target, uint32_t flags) {
  if (target == nullptr) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
  std::string own_path;
  if (source == nullptr) {
    if (fd < 0) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
    if (!PathOfFd(fd, &own_path)) return false;
    source = own_path.c_str();
  }
  // Names beyond the system's limits fail here, before anything is renamed.
  if (strlen(target) >= PATH_MAX || strlen(source) >= PATH_MAX)
    return FailWith(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
  // Through a descriptor only the replace flag counts (no copy, and write
  // through has no effect), unless copying is allowed: then it is a move by
  // path like any other.
  uint32_t move_flags = flags;
  if (fd >= 0 && (flags & PLATFORM_MOVE_COPY_ALLOWED) == 0) move_flags &= PLATFORM_MOVE_REPLACE;
  return Platform_MoveFile(source, target, move_flags, nullptr, nullptr);
}

bool Platform_DeleteFile(int32_t fd, const char *path) {
  std::string own_path;
  if (path == nullptr) {
    if (fd < 0) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
    if (!PathOfFd(fd, &own_path)) return false;
    path = own_path.c_str();
  }
  if (unlink(path) != 0) return FailPath(path, errno);
  return true;
}

bool Platform_EraseFileByMove(const char *path) {
  if (path == nullptr) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
  struct stat st;
  if (lstat(path, &st) != 0) return FailPath(path, errno);
  int result = S_ISDIR(st.st_mode) ? rmdir(path) : unlink(path);
  if (result != 0) return FailPath(path, errno);
  return true;
}

bool Platform_CreateDirectory(const char *path) {
  if (path == nullptr) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
  if (mkdir(path, 0777) != 0) return FailPath(path, errno);
  return true;
}

bool Platform_RemoveDirectory(const char *path) {
  if (path == nullptr) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
  struct stat st;
  if (lstat(path, &st) != 0) return FailPath(path, errno);
  if (S_ISLNK(st.st_mode)) {
    if (!IsLinkToDirectory(path)) return FailWith(PLATFORM_ERROR_DIRECTORY);
    if (unlink(path) != 0) return FailPath(path, errno);
    return true;
  }
  if (!S_ISDIR(st.st_mode)) return FailWith(PLATFORM_ERROR_DIRECTORY);
  if (rmdir(path) != 0) return FailPath(path, errno);
  return true;
}

// ---- Descriptors ----------------------------------------------------------------

namespace {

// The flag values callers pass are the system's own.
static_assert(PLATFORM_OPEN_READ == O_RDONLY && PLATFORM_OPEN_WRITE == O_WRONLY &&
              PLATFORM_OPEN_READ_WRITE == O_RDWR && PLATFORM_OPEN_ACCESS_MASK == O_ACCMODE);
static_assert(PLATFORM_OPEN_CREATE == O_CREAT && PLATFORM_OPEN_EXCLUSIVE == O_EXCL &&
              PLATFORM_OPEN_TRUNCATE == O_TRUNC && PLATFORM_OPEN_APPEND == O_APPEND &&
              PLATFORM_OPEN_NO_FOLLOW == O_NOFOLLOW);
static_assert(PLATFORM_SEEK_SET == SEEK_SET && PLATFORM_SEEK_CUR == SEEK_CUR &&
              PLATFORM_SEEK_END == SEEK_END);

// Through a link, what is missing is the link's target: the error tells a
// missing target file (2) from a missing folder on the target's way (3), as
// it does for a plain path.
void FailOpen(const char *path, int error) {
  char target[PATH_MAX];
  if (error == ENOENT && Platform_SaveTarget(path, target, sizeof(target)) &&
      strcmp(target, path) != 0) {
    FailPath(target, error);
    return;
  }
  FailPath(path, error);
}

// Asked after the share check, as late as the cut it spares.
bool IsEmptyFd(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_size == 0;
}

} // namespace

int32_t Platform_OpenFd(const char *path, int32_t open_flags, int32_t share_flags,
                        int32_t permission) {
  if (path == nullptr) {
    Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (share_flags != PLATFORM_SHARE_DENY_READ_WRITE && share_flags != PLATFORM_SHARE_DENY_WRITE &&
      share_flags != PLATFORM_SHARE_DENY_READ && share_flags != PLATFORM_SHARE_DENY_NONE) {
    Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
    return -1;
  }
  // Truncation waits for the share check: a file that another opener keeps
  // from writers must not lose its content to a refused open.
  bool truncate = (open_flags & O_TRUNC) != 0;
  int flags = (open_flags & ~O_TRUNC) | O_CLOEXEC;
  int fd = open(path, flags, static_cast<mode_t>(permission));
  if (fd < 0) {
    if (errno == EEXIST && (open_flags & O_CREAT) != 0 && (open_flags & O_EXCL) != 0)
      Platform_SetLastError(PLATFORM_ERROR_FILE_EXISTS);
    else
      FailOpen(path, errno);
    return -1;
  }
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && !ApplyShareMode(fd, open_flags, share_flags)) {
    close(fd);
    Platform_SetLastError(PLATFORM_ERROR_SHARING_VIOLATION);
    return -1;
  }
  // An empty file (just made, mostly) is not cut: cutting it anyway makes
  // some file systems push its next content to the disk when it is closed.
  if (truncate && regular && (open_flags & O_ACCMODE) != O_RDONLY && !IsEmptyFd(fd) &&
      ftruncate(fd, 0) != 0) {
    int error = errno;
    close(fd);
    Platform_SetLastErrorFromErrno(error);
    return -1;
  }
  return fd;
}

int32_t Platform_OpenReadOnlyFd(const char *path) {
  KVT_CHECK_POINTER(path);
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

namespace {

// A failed descriptor call: the system's number as the last error, and errno
// kept for callers that report the C runtime's number; -1.
int64_t FailFd(int error) {
  Platform_SetLastErrorFromErrno(error);
  errno = error;
  return -1;
}

} // namespace

bool Platform_CloseFd(int32_t fd) {
  if (fd < 0) return true;
  // Linux releases the number even when close reports an interruption.
  if (close(fd) == 0 || errno == EINTR) return true;
  FailFd(errno);
  return false;
}

int64_t Platform_ReadFd(int32_t fd, void *buffer, int64_t length, bool peek) {
  if (length < 0) return FailFd(EINVAL);
  ssize_t got = 0;
  do {
    got = peek ? pread(fd, buffer, static_cast<size_t>(length), lseek(fd, 0, SEEK_CUR))
               : read(fd, buffer, static_cast<size_t>(length));
  } while (got < 0 && errno == EINTR);
  return got < 0 ? FailFd(errno) : static_cast<int64_t>(got);
}

int64_t Platform_SeekFd(int32_t fd, int64_t offset, int32_t origin) {
  if (origin != PLATFORM_SEEK_SET && origin != PLATFORM_SEEK_CUR && origin != PLATFORM_SEEK_END)
    return FailFd(EINVAL);
  off_t at = lseek(fd, static_cast<off_t>(offset), origin);
  return at < 0 ? FailFd(errno) : static_cast<int64_t>(at);
}

bool Platform_TruncateFd(int32_t fd) {
  off_t position = lseek(fd, 0, SEEK_CUR);
  if (position < 0) return FailErrno(errno);
  if (ftruncate(fd, position) != 0) return FailErrno(errno);
  return true;
}

bool Platform_SetEndOfFile(int32_t fd, int64_t size) {
  if (fd < 0) KVT_ABORT("Pointer is NULL");
  if (size < 0) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) return FailErrno(errno);
  return true;
}

namespace {

bool FlushWith(int32_t fd, int (*flush)(int)) {
  if (fd < 0) return FailWith(PLATFORM_ERROR_INVALID_HANDLE);
  int result = 0;
  do {
    result = flush(fd);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return FailErrno(errno);
  return true;
}

} // namespace

bool Platform_FlushFile(int32_t fd) { return FlushWith(fd, fsync); }

bool Platform_FlushFileData(int32_t fd) { return FlushWith(fd, fdatasync); }

namespace {

// One file waiting for its round: a descriptor of its own and whom to tell.
struct FlushEntry {
  int32_t fd;
  PlatformFlushCallback callback;
  void *user;
  dev_t device = 0;
  bool ok = false;
  uint32_t code = 0;
};

// The files gathered for the next round; one thread flushes the rounds, so
// that however many files wait, none holds a thread of its own.
struct FlushRounds {
  std::mutex lock;
  std::condition_variable gathered_cv;
  std::condition_variable idle_cv;
  std::vector<FlushEntry> gathered;
  bool started = false;
  bool running = false;
  // A round's files on one file system share one sync of it while no more
  // than this is waiting to be written system-wide.
  int64_t sync_limit = PLATFORM_FLUSH_ROUND_SYNC_LIMIT;
};

// Made once and never freed: the flushing thread runs until the process ends.
FlushRounds &Rounds() {
  static FlushRounds *rounds = new FlushRounds();
  return *rounds;
}

// The bytes waiting to be written system-wide ("Dirty" and "Writeback" of
// /proc/meminfo); -1 when unknown.
int64_t PendingWriteBytes() {
  FILE *info = fopen("/proc/meminfo", "re");
  if (info == nullptr) return -1;
  char line[128];
  int64_t total = 0;
  int found = 0;
  while (found < 2 && fgets(line, sizeof(line), info) != nullptr) {
    long long kib = 0;
    if (sscanf(line, "Dirty: %lld kB", &kib) == 1 ||
        sscanf(line, "Writeback: %lld kB", &kib) == 1) {
      total += static_cast<int64_t>(kib) * 1024;
      found++;
    }
  }
  fclose(info);
  return found == 2 ? total : -1;
}

void FlushOne(FlushEntry &entry) {
  entry.ok = Platform_FlushFileData(entry.fd);
  entry.code = entry.ok ? 0 : Platform_GetLastError();
}

// The files of [first, last) share a file system: one sync of it puts them
// all on the disk with one write of their folder's and inodes' blocks and
// one cache flush, where a flush per file (on a file system without a
// journal, one per file whatever the timing) would pay each again. Each
// file's own write errors come from waiting on its range, which reports
// them once (a flush after it would not see them again); a failed sync
// leaves every file to its own flush, which tells whose it was.
void FlushGroup(FlushEntry *first, FlushEntry *last) {
  if (syncfs(first->fd) != 0) {
    for (FlushEntry *entry = first; entry != last; entry++) FlushOne(*entry);
    return;
  }
  for (FlushEntry *entry = first; entry != last; entry++) {
    entry->ok = sync_file_range(entry->fd, 0, 0,
                                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                    SYNC_FILE_RANGE_WAIT_AFTER) == 0;
    if (!entry->ok) entry->code = Platform_SetLastErrorFromErrno(errno);
  }
}

// Every file's writeback started when it was queued. Files alone on their
// file system, or every file while much else waits to be written (a sync
// would wait for all of it), get a flush each.
void FlushRound(std::vector<FlushEntry> &round, int64_t sync_limit) {
  bool share = false;
  if (round.size() > 1 && sync_limit > 0) {
    int64_t pending = PendingWriteBytes();
    share = pending >= 0 && pending <= sync_limit;
  }
  if (share) {
    for (FlushEntry &entry : round) {
      struct stat info {};
      entry.device = fstat(entry.fd, &info) == 0 && S_ISREG(info.st_mode) ? info.st_dev : 0;
    }
    std::stable_sort(round.begin(), round.end(),
                     [](const FlushEntry &a, const FlushEntry &b) { return a.device < b.device; });
  }
  for (size_t at = 0; at < round.size();) {
    size_t end = at + 1;
    while (share && end < round.size() && round[end].device == round[at].device) end++;
    if (end - at > 1 && round[at].device != 0)
      FlushGroup(&round[at], &round[0] + end);
    else
      for (size_t one = at; one < end; one++) FlushOne(round[one]);
    at = end;
  }
  for (FlushEntry &entry : round) {
    close(entry.fd);
    entry.callback(entry.user, entry.ok, entry.code);
  }
}

void FlushRoundsMain() {
  FlushRounds &rounds = Rounds();
  std::vector<FlushEntry> round;
  for (;;) {
    int64_t sync_limit = 0;
    {
      std::unique_lock<std::mutex> hold(rounds.lock);
      rounds.running = false;
      rounds.idle_cv.notify_all();
      rounds.gathered_cv.wait(hold, [&] { return !rounds.gathered.empty(); });
      round.swap(rounds.gathered);
      rounds.running = true;
      sync_limit = rounds.sync_limit;
    }
    FlushRound(round, sync_limit);
    round.clear();
  }
}

} // namespace

bool Platform_QueueFileDataFlush(int32_t fd, PlatformFlushCallback callback, void *user) {
  KVT_CHECK_POINTER(callback);
  if (fd < 0) return FailWith(PLATFORM_ERROR_INVALID_HANDLE);
  int32_t own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return FailErrno(errno);
  // The data goes to the disk while the running round is flushed.
  sync_file_range(own, 0, 0, SYNC_FILE_RANGE_WRITE);
  FlushRounds &rounds = Rounds();
  std::lock_guard<std::mutex> hold(rounds.lock);
  if (!rounds.started) {
    try {
      std::thread(FlushRoundsMain).detach();
      rounds.started = true;
      rounds.running = true; // until the thread looks at the queue
    } catch (const std::system_error &) {
      // No thread to spare now; a later file tries again.
      close(own);
      return FailWith(PLATFORM_ERROR_NOT_ENOUGH_MEMORY);
    }
  }
  rounds.gathered.push_back(FlushEntry{own, callback, user});
  rounds.gathered_cv.notify_one();
  return true;
}

void Platform_WaitQueuedFlushes() {
  FlushRounds &rounds = Rounds();
  std::unique_lock<std::mutex> hold(rounds.lock);
  rounds.idle_cv.wait(hold, [&] { return !rounds.running && rounds.gathered.empty(); });
}

int64_t Platform_SetFlushRoundSyncLimit(int64_t bytes) {
  FlushRounds &rounds = Rounds();
  std::lock_guard<std::mutex> hold(rounds.lock);
  int64_t before = rounds.sync_limit;
  rounds.sync_limit = bytes;
  return before;
}

void Platform_StartFileWriteback(int32_t fd, int64_t offset, int64_t length) {
  if (fd < 0 || offset < 0 || length <= 0) return;
  sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                  SYNC_FILE_RANGE_WRITE);
}

// ---- Enumeration ----------------------------------------------------------------

namespace {

struct PlatformFind {
  DIR *directory;
  char *pattern;     // the name pattern, "*" for everything
  bool deferred;     // stat only on demand
  uint32_t cluster;  // of the deferred listing; 0 until first asked
};

char FoldCase(char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; }

// "*" any run, "?" one byte, everything else itself ignoring ASCII case.
bool MatchName(const char *name, const char *pattern) {
  if (pattern[0] == '*' && pattern[1] == '\0') return true;
  const char *star = nullptr;
  const char *resume = nullptr;
  while (*name != '\0') {
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern == '?' || (*pattern != '\0' && FoldCase(*pattern) == FoldCase(*name))) {
      pattern++;
      name++;
    } else if (star != nullptr) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') pattern++;
  return *pattern == '\0';
}

uint32_t ClusterSizeOf(const char *directory) {
  struct statvfs vfs;
  if (statvfs(directory, &vfs) != 0 || vfs.f_frsize == 0 || vfs.f_frsize > UINT32_MAX) return 1;
  return static_cast<uint32_t>(vfs.f_frsize);
}

uint32_t ClusterSizeOfFd(int fd) {
  struct statvfs vfs;
  if (fstatvfs(fd, &vfs) != 0 || vfs.f_frsize == 0 || vfs.f_frsize > UINT32_MAX) return 1;
  return static_cast<uint32_t>(vfs.f_frsize);
}

// Everything a stat gives into the entry; false when a time cannot be
// converted.
bool FillFromStat(const struct statx &sx, const char *name, uint32_t cluster,
                  PlatformEntry *entry) {
  entry->ClusterSize = cluster;
  Platform_AttributesToFlags(AttributesOf(sx, name), &entry->Flags);
  if (!DateOf(CreationOf(sx), &entry->CreationTime) ||
      !DateOf(sx.stx_atime, &entry->AccessTime) || !DateOf(sx.stx_mtime, &entry->WriteTime))
    return false;
  entry->Size = S_ISREG(sx.stx_mode) ? sx.stx_size : 0;
  entry->SizeOnDisk = (entry->Size + cluster - 1) / cluster * cluster;
  return true;
}

void CopyName(const char *name, PlatformEntry *entry) {
  // Names are at most 255 bytes here, so they always fit.
  size_t length = strlen(name);
  memcpy(entry->Name, name, length + 1);
}

// The flags the listing's entry type gives; false when it gives no type.
bool FlagsOfType(unsigned char type, const char *name, uint32_t *flags) {
  uint32_t attributes = 0;
  if (type == DT_UNKNOWN) return false;
  if (type == DT_LNK) attributes |= PLATFORM_ATTRIBUTE_REPARSE_POINT;
  else if (type == DT_DIR) attributes |= PLATFORM_ATTRIBUTE_DIRECTORY;
  if (IsHiddenName(name)) attributes |= PLATFORM_ATTRIBUTE_HIDDEN;
  return Platform_AttributesToFlags(attributes, flags);
}

// Fills the entry from the next matching name; false at the end.
bool ReadEntry(PlatformFind *find, PlatformEntry *entry) {
  uint32_t cluster = entry->ClusterSize;
  while (true) {
    errno = 0;
    struct dirent *item = readdir(find->directory);
    if (item == nullptr) {
      if (errno != 0) return FailErrno(errno);
      return FailWith(kErrorNoMoreFiles);
    }
    if (!MatchName(item->d_name, find->pattern)) continue;
    if (find->deferred) {
      memset(entry, 0, offsetof(PlatformEntry, Name));
      entry->ShortName[0] = '\0';
      entry->Pending = 0;
      entry->ClusterSize = 0;
      if (FlagsOfType(item->d_type, item->d_name, &entry->Flags)) {
        entry->Pending = 1;
        CopyName(item->d_name, entry);
        return true;
      }
      // No type in the listing: the stat decides, and gives the rest with it.
      if (find->cluster == 0) find->cluster = ClusterSizeOfFd(dirfd(find->directory));
      cluster = find->cluster;
    }
    struct statx sx;
    // An entry removed since the listing is skipped.
    if (!StatxAt(dirfd(find->directory), item->d_name, AT_SYMLINK_NOFOLLOW, &sx)) continue;
    memset(entry, 0, sizeof(*entry));
    if (!FillFromStat(sx, item->d_name, cluster, entry)) return false;
    CopyName(item->d_name, entry);
    return true;
  }
}

bool OpenFind(const char *pattern, bool deferred, PlatformEntry *entry, void **handle) {
  if (pattern == nullptr || entry == nullptr || handle == nullptr)
    return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
  *handle = nullptr;
  std::string name = pattern;
  size_t slash = name.find_last_of("/\\");
  std::string directory = slash != std::string::npos ? name.substr(0, slash + 1)
                                                     : std::string(1, '.');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  for (char &ch : directory) {
    if (ch == '\\') ch = '/';
  }
  if (name.empty()) return FailWith(PLATFORM_ERROR_FILE_NOT_FOUND);
  if (name == "*.*") name.resize(1); // just the star

  memset(entry, 0, sizeof(*entry));
  // A deferred listing asks for the cluster size only when a size is read.
  if (!deferred) entry->ClusterSize = ClusterSizeOf(directory.c_str());
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // A missing folder or one that is a file: the path is not found.
    if (errno == ENOENT || errno == ENOTDIR) return FailWith(PLATFORM_ERROR_PATH_NOT_FOUND);
    return FailErrno(errno);
  }
  DIR *dir = fdopendir(fd);
  if (dir == nullptr) {
    int error = errno;
    close(fd);
    return FailErrno(error);
  }
  auto *find = static_cast<PlatformFind *>(KVT_ALLOC(sizeof(PlatformFind), MEMORY_ZERO));
  find->directory = dir;
  find->deferred = deferred;
  find->pattern = static_cast<char *>(KVT_ALLOC(static_cast<int64_t>(name.size()) + 1, 0));
  memcpy(find->pattern, name.c_str(), name.size() + 1);
  if (!ReadEntry(find, entry)) {
    uint32_t error = Platform_GetLastError();
    void *opened = find;
    Platform_FindClose(&opened);
    // No matching name at all is "file not found".
    return FailWith(error == kErrorNoMoreFiles ? PLATFORM_ERROR_FILE_NOT_FOUND : error);
  }
  *handle = find;
  return true;
}

} // namespace

bool Platform_FindFirst(const char *pattern, PlatformEntry *entry, void **handle) {
  return OpenFind(pattern, false, entry, handle);
}

bool Platform_FindNext(void *handle, PlatformEntry *entry) {
  if (handle == nullptr || entry == nullptr) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
  uint32_t cluster = entry->ClusterSize;
  memset(entry, 0, sizeof(*entry));
  entry->ClusterSize = cluster != 0 ? cluster : 1;
  return ReadEntry(static_cast<PlatformFind *>(handle), entry);
}

bool Platform_FindFirstDeferred(const char *pattern, PlatformEntry *entry, void **handle) {
  return OpenFind(pattern, true, entry, handle);
}

bool Platform_FindNextDeferred(void *handle, PlatformEntry *entry) {
  if (handle == nullptr || entry == nullptr) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
  return ReadEntry(static_cast<PlatformFind *>(handle), entry);
}

bool Platform_FindFillDetails(void *handle, PlatformEntry *entry) {
  if (handle == nullptr || entry == nullptr) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
  if (entry->Pending == 0) return true;
  entry->Pending = 0;
  auto *find = static_cast<PlatformFind *>(handle);
  int fd = dirfd(find->directory);
  if (find->cluster == 0) find->cluster = ClusterSizeOfFd(fd);
  entry->ClusterSize = find->cluster;
  struct statx sx;
  if (!StatxAt(fd, entry->Name, AT_SYMLINK_NOFOLLOW, &sx)) return FailErrno(errno);
  // The type may have changed since the listing; the stat is the newer word.
  uint32_t flags = entry->Flags;
  if (!FillFromStat(sx, entry->Name, find->cluster, entry)) {
    entry->Flags = flags;
    return false;
  }
  return true;
}

bool Platform_FindClose(void **handle) {
  if (handle == nullptr) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
  auto *find = static_cast<PlatformFind *>(*handle);
  if (find != nullptr) {
    closedir(find->directory);
    KVT_FREE(find->pattern);
    KVT_FREE(find);
    *handle = nullptr;
  }
  return true;
}

// ---- Volumes ----------------------------------------------------------------------

bool Platform_GetDiskFreeSpace(const char *path, uint64_t *free_bytes,
                               uint32_t *sectors_per_cluster, uint32_t *bytes_per_sector) {
  KVT_CHECK_POINTER(sectors_per_cluster);
  KVT_CHECK_POINTER(bytes_per_sector);
  *sectors_per_cluster = 1;
  *bytes_per_sector = 1;
  if (free_bytes != nullptr) *free_bytes = 0;
  if (path == nullptr) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
  std::string directory = path;
  for (char &ch : directory) {
    if (ch == '\\') ch = '/';
  }
  size_t slash = directory.rfind('/');
  if (slash != std::string::npos) directory.resize(slash + 1);
  while (true) {
    struct statvfs vfs;
    if (statvfs(directory.empty() ? "." : directory.c_str(), &vfs) == 0) {
      *bytes_per_sector = vfs.f_frsize > 0 && vfs.f_frsize <= UINT32_MAX
                              ? static_cast<uint32_t>(vfs.f_frsize)
                              : 1;
      if (free_bytes != nullptr)
        *free_bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
      return true;
    }
    int error = errno;
    // A path that does not exist yet is answered for its nearest parent.
    if ((error != ENOENT && error != ENOTDIR) || directory.size() <= 1) {
      if (free_bytes != nullptr) *free_bytes = 0;
      return FailErrno(error);
    }
    directory.pop_back(); // the separator
    size_t parent = directory.rfind('/');
    if (parent == std::string::npos) {
      if (free_bytes != nullptr) *free_bytes = 0;
      return FailPath(path, error);
    }
    directory.resize(parent + 1);
  }
}

bool Platform_GetDiskFreeBytes(const char *path, uint64_t *free_bytes) {
  if (free_bytes == nullptr) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
  uint32_t sectors = 0;
  uint32_t bytes = 0;
  return Platform_GetDiskFreeSpace(path, free_bytes, &sectors, &bytes);
}

bool Platform_CopyEntryTime(const char *source, const char *target) {
  KVT_CHECK_POINTER(source);
  KVT_CHECK_POINTER(target);
  struct statx sx;
  if (!StatxAt(AT_FDCWD, source, AT_SYMLINK_NOFOLLOW, &sx)) return FailErrno(errno);
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(sx.stx_mtime.tv_sec);
  times[1].tv_nsec = static_cast<long>(sx.stx_mtime.tv_nsec);
  if (utimensat(AT_FDCWD, target, times, AT_SYMLINK_NOFOLLOW) != 0) return FailErrno(errno);
  return true;
}

bool Platform_ResolvePath(const char *path, char *out, int32_t size) {
  KVT_CHECK_POINTER(path);
  KVT_CHECK_POINTER(out);
  if (size > 0) out[0] = '\0';
  if (path[0] != '/' || size <= 0) return FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
  // The longest part that exists is resolved by the system; the rest, which
  // holds no link yet, is kept as given.
  std::string head = path;
  std::string tail;
  char resolved[PATH_MAX];
  while (realpath(head.c_str(), resolved) == nullptr) {
    int error = errno;
    size_t slash = head.rfind('/');
    if ((error != ENOENT && error != ENOTDIR) || slash == std::string::npos || head == "/")
      return FailErrno(error);
    tail = head.substr(slash) + tail;
    head.resize(slash == 0 ? 1 : slash);
  }
  std::string result = resolved;
  if (!tail.empty()) result = (result == "/" ? "" : result) + tail;
  if (result.size() + 1 > static_cast<size_t>(size)) return FailWith(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
  memcpy(out, result.c_str(), result.size() + 1);
  return true;
}

// ---- Links and existence ------------------------------------------------------------

bool Platform_CreateSymlink(const char *link, const char *target, bool directory) {
  KVT_CHECK_POINTER(link);
  KVT_CHECK_POINTER(target);
  (void)directory; // links carry no type here
  std::string link_path = link;
  for (char &ch : link_path) {
    if (ch == '\\') ch = '/';
  }
  if (!MakeDirectories(ParentOf(link_path.c_str()))) {
    KVT_LOG(LOG_ERROR, 0, "Unable to create symlink parent directory [%s (%d)]", link,
            Platform_GetLastError());
    return false;
  }
  std::string target_text = target;
  for (char &ch : target_text) {
    if (ch == '\\') ch = '/';
  }
  if (symlink(target_text.c_str(), link_path.c_str()) != 0) {
    FailPath(link_path.c_str(), errno);
    KVT_LOG(LOG_ERROR, 0, "Unable to create symlink [%s (%d)]", link, Platform_GetLastError());
    return false;
  }
  return true;
}

bool Platform_GetSymlinkTarget(const char *link, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(link);
  KVT_CHECK_POINTER(buffer);
  if (size < 1) return FailWith(PLATFORM_ERROR_INSUFFICIENT_BUFFER);
  buffer[0] = '\0';
  struct stat st;
  if (lstat(link, &st) != 0) {
    FailPath(link, errno);
    KVT_LOG(LOG_ERROR, 0, "Unable to open file to get symlink target [%s (%d)]", link,
            Platform_GetLastError());
    return false;
  }
  ssize_t length = -1;
  if (!S_ISLNK(st.st_mode)) {
    Platform_SetLastError(kErrorNotAReparsePoint);
  } else {
    length = readlink(link, buffer, static_cast<size_t>(size));
    if (length < 0) {
      Platform_SetLastErrorFromErrno(errno);
    } else if (length >= size) {
      // Never hand out a cut target.
      Platform_SetLastError(PLATFORM_ERROR_INSUFFICIENT_BUFFER);
      length = -1;
    }
  }
  if (length < 0) {
    buffer[0] = '\0';
    KVT_LOG(LOG_ERROR, 0, "Symlink device IO failed [%s (%d)]", link, Platform_GetLastError());
    return false;
  }
  buffer[length] = '\0';
  return true;
}

bool Platform_Exists(const char *path) {
  uint32_t flags = 0;
  return Platform_GetAttributes(-1, path, &flags);
}

std::u16string Path_ToWide(const char *path) {
  KVT_CHECK_POINTER(path);
  std::string text = path;
  if (text.size() >= 260) {
    if (text.compare(0, 4, "\\\\?\\") != 0) text.insert(0, "\\\\?\\");
    for (char &c : text)
      if (c == '/') c = '\\';
  }
  return StringW_FromUtf8String(text);
}

bool Platform_IsSameFile(const char *first, const char *second) {
  struct stat a {};
  struct stat b {};
  if (first == nullptr || second == nullptr || lstat(first, &a) != 0 || lstat(second, &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Named mutexes as flock locks on files in a private folder of the user's
// runtime directory. Each handle opens the file anew: flock locks belong to
// the open file description, so two handles conflict even within one process,
// and the kernel drops the lock when the holding process dies.
#include "core/linux/mutex.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "core/core.h"
#include "core/hash.h"
#include "core/sha.h"
#include "core/linux/platform.h"

static const char kModule[] = "core/linux/mutex";

namespace {

// The Windows error numbers this module reports itself.
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorFilenameTooLong = 206;
constexpr uint32_t kErrorWaitTimeout = 258;
constexpr uint32_t kErrorTooManyPosts = 298;

constexpr char kLockFolder[] = "mutex";
constexpr char kLockSuffix[] = ".lock";
constexpr char kLocalPrefix[] = "Local\\";

enum class MutexState { Free, Acquiring, Held };

} // namespace

struct Mutex {
  uint32_t ClassId;
  int File;
  // The handle is held by at most one thread at a time, as a semaphore of
  // count 1 would be; threads of this process queue here before the flock.
  std::mutex Lock;
  std::condition_variable Changed;
  MutexState State;
};

namespace {

// The hashed form of a name whose companion path is too long in the encoded
// form: "%h" and the SHA-256 of the name in hexadecimal. The encoding writes
// "%" only before two upper-case hexadecimal digits, so no encoded name can
// take this form.
bool BuildHashedLockFileName(const char *name, const char *suffix, char *out, size_t size) {
  char hex[2 * 32 + 1];
  if (!Hash_ComputeHex(&Sha256_Interface, name, static_cast<int32_t>(strlen(name)), hex,
                       sizeof(hex)))
    return false;
  int written = snprintf(out, size, "%%h%s%s", hex, suffix);
  if (written < 0 || static_cast<size_t>(written) >= size) {
    Platform_SetLastError(kErrorFilenameTooLong);
    return false;
  }
  return true;
}

// The lock file's name: bytes outside [A-Za-z0-9._-] become %XX, so that no
// name can contain a separator, and the suffix keeps "." and ".." out. False
// (with the last error) for an empty name or one too long for a file name.
// Files that belong with a mutex take their own suffix in place of ".lock".
// hashed asks for the hashed form.
bool BuildLockFileName(const char *name, const char *suffix, char *out, size_t size,
                       bool hashed = false) {
  if (strncmp(name, kLocalPrefix, sizeof(kLocalPrefix) - 1) == 0) name += sizeof(kLocalPrefix) - 1;
  if (*name == '\0') {
    Platform_SetLastError(kErrorInvalidName);
    return false;
  }
  if (hashed) return BuildHashedLockFileName(name, suffix, out, size);
  static const char kHex[] = "0123456789ABCDEF";
  size_t length = 0;
  size_t suffix_size = strlen(suffix) + 1;
  size_t limit = std::min(size, (size_t)NAME_MAX + 1) - suffix_size;
  for (const unsigned char *p = (const unsigned char *)name; *p != 0; p++) {
    bool plain = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') ||
                 (*p >= '0' && *p <= '9') || *p == '.' || *p == '_' || *p == '-';
    size_t needed = plain ? 1 : 3;
    if (length + needed > limit) {
      Platform_SetLastError(kErrorFilenameTooLong);
      return false;
    }
    if (plain) {
      out[length++] = (char)*p;
    } else {
      out[length++] = '%';
      out[length++] = kHex[*p >> 4];
      out[length++] = kHex[*p & 15];
    }
  }
  memcpy(out + length, suffix, suffix_size);
  return true;
}

// The private lock folder's path (created 0700 when missing); false with the
// last error on failure. The folder is checked to be our own, closed to others
// and not a link: the locks of this user must not be reachable by another.
bool GetLockFolder(char *folder, size_t size) {
  if (!Platform_GetRuntimeDirectory(folder, (int32_t)size)) return false;
  size_t length = strlen(folder);
  if (length == 0) {
    Platform_SetLastError(kErrorInvalidName);
    return false;
  }
  if (mkdir(folder, 0700) != 0 && errno != EEXIST) {
    Platform_SetLastErrorFromErrno(errno);
    return false;
  }
  const char *separator = folder[length - 1] == '/' ? "" : "/";
  int written = snprintf(folder + length, size - length, "%s%s", separator, kLockFolder);
  if (written < 0 || (size_t)written >= size - length) {
    Platform_SetLastError(kErrorFilenameTooLong);
    return false;
  }
  Platform_SetLastError(0);
  if (!Platform_EnsurePrivateDirectory(folder)) {
    if (Platform_GetLastError() == 0) Platform_SetLastError(kErrorAccessDenied);
    return false;
  }
  return true;
}

// Opens the private lock folder; -1 with the last error on failure.
int OpenLockFolder() {
  char folder[PATH_MAX];
  if (!GetLockFolder(folder, sizeof(folder))) return -1;
  int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) Platform_SetLastErrorFromErrno(errno);
  return fd;
}

// Opens a fresh description of the mutex's lock file; -1 with the last error.
int OpenLockFile(const char *name, bool everyone_access) {
  char file_name[NAME_MAX + 1];
  if (!BuildLockFileName(name, kLockSuffix, file_name, sizeof(file_name))) return -1;
  int folder = OpenLockFolder();
  if (folder < 0) return -1;
  mode_t mode = everyone_access ? 0666 : 0600;
  // O_NONBLOCK: a planted FIFO must not hang the open; O_CLOEXEC: a started
  // program must not inherit (and so keep) the lock.
  int fd = openat(folder, file_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  int error = errno;
  close(folder);
  if (fd < 0) {
    Platform_SetLastErrorFromErrno(error);
    return -1;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    Platform_SetLastError(kErrorAccessDenied);
    return -1;
  }
  // The creation mask must not narrow an access the caller asked for.
  if (everyone_access && info.st_uid == geteuid()) fchmod(fd, 0666);
  return fd;
}

// Takes the flock, polling when there is a limit. True when taken.
bool LockFile(int fd, int32_t timeout_ms) {
  if (timeout_ms < 0) {
    while (flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        Platform_SetLastErrorFromErrno(errno);
        return false;
      }
    }
    return true;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      Platform_SetLastErrorFromErrno(errno);
      return false;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      Platform_SetLastError(kErrorWaitTimeout);
      return false;
    }
    // flock has no timed form: poll with growing pauses, never past the limit.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

} // namespace

Mutex *Mutex_Create(const char *name, bool everyone_access, const char *file, int line) {
  KVT_CHECK_POINTER(name);
  if (file == nullptr) file = kModule;
  int fd = OpenLockFile(name, everyone_access);
  if (fd < 0) {
    Debug_Log(LOG_DEBUG, file, line, 0, "Failed to create mutex (%d)", (int)Platform_GetLastError());
    return nullptr;
  }
  void *memory = KVT_ALLOC(sizeof(Mutex), MEMORY_ZERO);
  Mutex *mutex = new (memory) Mutex();
  mutex->ClassId = MUTEX_TAG;
  mutex->File = fd;
  mutex->State = MutexState::Free;
  return mutex;
}

bool Mutex_GetCompanionPath(const char *name, const char *suffix, char *out, int32_t size) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(suffix);
  KVT_CHECK_POINTER(out);
  if (size > 0) out[0] = '\0';
  char file_name[NAME_MAX + 1];
  if (suffix[0] == '\0' || strchr(suffix, '/') != nullptr) {
    Platform_SetLastError(kErrorInvalidName);
    return false;
  }
  if (!BuildLockFileName(name, suffix, file_name, sizeof(file_name))) return false;
  char folder[PATH_MAX];
  if (!GetLockFolder(folder, sizeof(folder))) return false;
  int written = snprintf(out, size > 0 ? (size_t)size : 0, "%s/%s", folder, file_name);
  // A socket path holds 108 bytes: a name that fits a file name may not fit
  // there, and its hashed form does.
  if ((written < 0 || written >= size) &&
      BuildLockFileName(name, suffix, file_name, sizeof(file_name), true))
    written = snprintf(out, size > 0 ? (size_t)size : 0, "%s/%s", folder, file_name);
  if (written < 0 || written >= size) {
    // A cut path would name another file: leave nothing.
    if (size > 0) out[0] = '\0';
    Platform_SetLastError(kErrorFilenameTooLong);
    return false;
  }
  return true;
}

bool Mutex_IsValid(const Mutex *mutex) {
  return mutex != nullptr && mutex->ClassId == MUTEX_TAG;
}

bool Mutex_Delete(Mutex **mutex) {
  if (mutex == nullptr || !Mutex_IsValid(*mutex)) return false;
  Mutex *record = *mutex;
  // Closing the last descriptor of the description drops a held lock.
  close(record->File);
  record->ClassId = 0;
  record->~Mutex();
  KVT_FREE(record);
  *mutex = nullptr;
  return true;
}

bool Mutex_Wait(Mutex *mutex, int32_t timeout_ms) {
  if (!Mutex_IsValid(mutex)) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  {
    std::unique_lock<std::mutex> guard(mutex->Lock);
    auto is_free = [mutex] { return mutex->State == MutexState::Free; };
    if (timeout_ms < 0) {
      mutex->Changed.wait(guard, is_free);
    } else if (!mutex->Changed.wait_until(guard, deadline, is_free)) {
      Platform_SetLastError(kErrorWaitTimeout);
      return false;
    }
    mutex->State = MutexState::Acquiring;
  }
  int32_t remaining = timeout_ms;
  if (timeout_ms >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    remaining = (int32_t)std::max<int64_t>(left.count(), 0);
  }
  bool taken = LockFile(mutex->File, remaining);
  {
    std::lock_guard<std::mutex> guard(mutex->Lock);
    mutex->State = taken ? MutexState::Held : MutexState::Free;
  }
  if (!taken) mutex->Changed.notify_one();
  return taken;
}

bool Mutex_Release(Mutex *mutex, bool quiet, const char *file, int line) {
  if (!Mutex_IsValid(mutex)) return false;
  if (file == nullptr) file = kModule;
  uint32_t error = 0;
  {
    std::lock_guard<std::mutex> guard(mutex->Lock);
    if (mutex->State != MutexState::Held) {
      error = kErrorTooManyPosts;
    } else if (flock(mutex->File, LOCK_UN) != 0) {
      error = Platform_ErrorFromErrno(errno);
    } else {
      mutex->State = MutexState::Free;
    }
  }
  if (error != 0) {
    Platform_SetLastError(error);
    if (!quiet) Debug_Log(LOG_DEBUG, file, line, 0, "Failed to release mutex (%d)", (int)error);
    return false;
  }
  mutex->Changed.notify_one();
  return true;
}

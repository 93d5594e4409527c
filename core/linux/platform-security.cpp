#include "core/linux/platform-security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/core.h"
#include "core/file.h"
#include "core/linux/platform.h"
#include "core/str.h"

static const char kModule[] = "core/linux/platform";

namespace {

// Everyone and every logged-in user are "other"; the users group is the
// file's group; administrators are its owner (root owns what it installs).
struct GroupWord {
  const char *word;
  PlatformPermissionGrant grant;
  // The group's own names; any other name that merely begins with the word
  // does not name the group explicitly.
  const char *names[2];
};

const GroupWord kGroups[] = {
    {"Every", {S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH, S_IRWXU | S_IRWXG | S_IRWXO},
     {"Every", "Everyone"}},
    {"Users", {S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP, S_IRWXU | S_IRWXG}, {"Users", nullptr}},
    {"Administrators", {S_IRUSR | S_IWUSR, S_IRWXU}, {"Administrators", nullptr}},
    {"Authenticated", {S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH, S_IRWXU | S_IRWXG | S_IRWXO},
     {"Authenticated", "Authenticated Users"}},
};

// True when group is one of the group's own names (ASCII case ignored).
bool Security_NamesGroupExplicitly(const char *group) {
  for (const GroupWord &entry : kGroups)
    for (const char *name : entry.names)
      if (name != nullptr && String_EqualsIgnoreCase(group, name)) return true;
  return false;
}

void Security_Check(const PlatformSecurityDescriptor *record) {
  KVT_CHECK_POINTER(record);
  if (record->check != PLATFORM_SECURITY_DESCRIPTOR_CHECK)
    KVT_ABORT("Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)", record,
              PLATFORM_SECURITY_DESCRIPTOR_CHECK, record->check);
}

bool Security_IsDirectory(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

bool Platform_CreateSecurityDescriptor(const char *group, PlatformSecurityDescriptor **record) {
  KVT_CHECK_POINTER(group);
  KVT_CHECK_POINTER(record);
  *record = nullptr;
  for (const GroupWord &entry : kGroups) {
    if (!String_StartsWithIgnoreCase(group, entry.word)) continue;
    PlatformSecurityDescriptor *made =
        static_cast<PlatformSecurityDescriptor *>(KVT_ALLOC(sizeof(*made), MEMORY_ZERO));
    made->check = PLATFORM_SECURITY_DESCRIPTOR_CHECK;
    made->grant = entry.grant;
    *record = made;
    return true;
  }
  Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
  return false;
}

bool Platform_GetSecurityDescriptor(PlatformSecurityDescriptor *record,
                                    const PlatformPermissionGrant **descriptor) {
  Security_Check(record);
  KVT_CHECK_POINTER(descriptor);
  *descriptor = &record->grant;
  return true;
}

bool Platform_FreeSecurityDescriptor(PlatformSecurityDescriptor **record) {
  KVT_CHECK_POINTER(record);
  if (*record != nullptr) {
    Security_Check(*record);
    KVT_FREE(*record);
    *record = nullptr;
  }
  return true;
}

bool Platform_SetFileSecurityForGroup(const char *path, const char *group) {
  KVT_CHECK_POINTER(path);
  KVT_CHECK_POINTER(group);
  PlatformSecurityDescriptor *record = nullptr;
  if (!Platform_CreateSecurityDescriptor(group, &record)) return false;
  bool ok = false;
  // The file is opened once (never through a link) and changed through its
  // descriptor, so the mode read and the mode written are the same file's.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (fd < 0) {
    Platform_SetLastError(Platform_ErrorFromErrno(errno));
  } else if (fstat(fd, &st) != 0) {
    Platform_SetLastError(Platform_ErrorFromErrno(errno));
  } else {
    uint32_t bits = S_ISDIR(st.st_mode) ? record->grant.directory_bits : record->grant.file_bits;
    if (st.st_uid == 0 && (bits & (S_IWGRP | S_IWOTH)) != 0 &&
        !Security_NamesGroupExplicitly(group)) {
      // What root owns is opened to other users' writes only for a group
      // the caller named as such, never for a name that merely begins with
      // a group's word.
      Platform_SetLastError(PLATFORM_ERROR_ACCESS_DENIED);
    } else {
      ok = fchmod(fd, (st.st_mode & 07777) | bits) == 0;
      if (!ok) Platform_SetLastError(Platform_ErrorFromErrno(errno));
    }
  }
  if (fd >= 0) close(fd);
  Platform_FreeSecurityDescriptor(&record);
  return ok;
}

bool Platform_HasFileAccess(const char *path, uint32_t access, bool walk_up) {
  KVT_CHECK_POINTER(path);
  char expanded[1024];
  if (!Path_Expand(path, expanded, sizeof(expanded)) ||
      !Path_Normalize(expanded, sizeof(expanded), false))
    return false;
  if (walk_up) {
    while (expanded[0] != '\0' && !Security_IsDirectory(expanded)) {
      char *last = nullptr;
      if (!String_FindLastChar(expanded, '/', &last)) {
        expanded[0] = '\0';
      } else if (last == expanded) {
        expanded[1] = '\0'; // the root
      } else {
        *last = '\0';
      }
    }
  }
  if (expanded[0] == '\0' || (access & (PLATFORM_ACCESS_READ | PLATFORM_ACCESS_WRITE)) == 0)
    return false;
  int mode = ((access & PLATFORM_ACCESS_READ) != 0 ? R_OK : 0) |
             ((access & PLATFORM_ACCESS_WRITE) != 0 ? W_OK : 0);
  // The effective ids decide, as the process's own token does.
  if (faccessat(AT_FDCWD, expanded, mode, AT_EACCESS) == 0) return true;
  Platform_SetLastError(Platform_ErrorFromErrno(errno));
  return false;
}

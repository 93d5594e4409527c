// Opening files to a whole user group, and asking whether the current user
// may read or write a path before trying. Linux has no access lists in the
// platform layer: a group grant becomes permission bits (owner, group or
// other) added to the file's mode.
#pragma once

#include <cstdint>

enum : uint32_t {
  PLATFORM_SECURITY_DESCRIPTOR_CHECK = 0x3934b7a7,
};

enum PlatformFileAccess : uint32_t {
  PLATFORM_ACCESS_READ = 0x1,
  PLATFORM_ACCESS_WRITE = 0x2,
};

// The permission bits that grant one well-known group full access.
struct PlatformPermissionGrant {
  uint32_t file_bits;      // added to files (read and write)
  uint32_t directory_bits; // added to directories (read, write, search)
};

struct PlatformSecurityDescriptor {
  uint32_t check;
  PlatformPermissionGrant grant;
};

// The group name begins with "Every", "Users", "Administrators" or
// "Authenticated" (ASCII case ignored); anything else gives false with the
// record NULL.
bool Platform_CreateSecurityDescriptor(const char *group, PlatformSecurityDescriptor **record);
bool Platform_GetSecurityDescriptor(PlatformSecurityDescriptor *record,
                                    const PlatformPermissionGrant **descriptor);
bool Platform_FreeSecurityDescriptor(PlatformSecurityDescriptor **record);
// Adds the group's bits to the path's mode (a link is never followed). A
// file owned by root is made writable by its group or by others only when
// the group is named by one of its own names ("Every", "Everyone", "Users",
// "Authenticated", "Authenticated Users"), never by a longer name that only
// begins with the word; such a grant fails with access denied.
bool Platform_SetFileSecurityForGroup(const char *path, const char *group);
// True when the current user has the access (PLATFORM_ACCESS_*); with
// walk_up a file or missing path is judged by its nearest existing folder.
bool Platform_HasFileAccess(const char *path, uint32_t access, bool walk_up);

// System restore points. Linux has no system restore and no snapshot is
// faked: the platform answers every call as a machine with System Restore
// turned off does (status 1058, "service disabled"), so that callers log it
// and go on. The slot lets another implementation stand in (tests record
// the calls through it).
//
// Callable from any thread.
#pragma once

#include <cstdint>

enum : uint32_t {
  PLATFORM_RESTORE_BEGIN = 100,        // event types
  PLATFORM_RESTORE_END = 101,
  PLATFORM_RESTORE_BEGIN_NESTED = 102,
  PLATFORM_RESTORE_END_NESTED = 103,
  PLATFORM_RESTORE_INSTALL = 0,        // restore point types
  PLATFORM_RESTORE_UNINSTALL = 1,
  PLATFORM_RESTORE_CANCELLED = 13,
  PLATFORM_RESTORE_SERVICE_DISABLED = 1058, // the status when system restore is off
};

enum : int32_t {
  PLATFORM_RESTORE_DESCRIPTION_SIZE = 256, // UTF-16 units, terminator included
};

struct PlatformRestorePointInfo {
  uint32_t event_type;
  uint32_t restore_point_type;
  int64_t sequence_number;
  char16_t description[PLATFORM_RESTORE_DESCRIPTION_SIZE];
};

struct PlatformRestorePointStatus {
  uint32_t status;         // 0, or the system's error number on failure
  int64_t sequence_number; // given at the begin
};

typedef bool (*PlatformSetRestorePointFunc)(const PlatformRestorePointInfo *info,
                                            PlatformRestorePointStatus *status);

// Begins, ends or cancels a restore point; false with status->status set on
// failure.
bool Platform_SetRestorePoint(const PlatformRestorePointInfo *info, PlatformRestorePointStatus *status);
// NULL puts back the platform's own answer.
void Platform_SetRestorePointSlot(PlatformSetRestorePointFunc fn);

/*
 * Sends restore point requests through one swappable function pointer, which starts at a built-in
 * refusal.
 */
#include "core/linux/restorepoint.h"

#include <atomic>

#include "core/core.h"

static const char kModule[] = "core/linux/restorepoint";

namespace {

bool RestorePoint_TurnedOff(const PlatformRestorePointInfo *, PlatformRestorePointStatus *status) {
  status->status = PLATFORM_RESTORE_SERVICE_DISABLED;
  status->sequence_number = 0;
  return false;
}

// Set by tests while the worker thread may call: an atomic pointer.
std::atomic<PlatformSetRestorePointFunc> g_set_restore_point{RestorePoint_TurnedOff};

} // namespace

bool Platform_SetRestorePoint(const PlatformRestorePointInfo *info, PlatformRestorePointStatus *status) {
  KVT_CHECK_POINTER(info);
  KVT_CHECK_POINTER(status);
  *status = PlatformRestorePointStatus{};
  // The pointer is loaded once per call, so a swap during a call affects only later ones.
  return g_set_restore_point.load()(info, status);
}

void Platform_SetRestorePointSlot(PlatformSetRestorePointFunc fn) {
  // Null becomes the built-in refusal before the store, so the loaded pointer can always be
  // called.
  g_set_restore_point.store(fn != nullptr ? fn : RestorePoint_TurnedOff);
}

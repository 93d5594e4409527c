// The script runtime's table, filled from the library at the first load.
#include "core/linux/platform-jsc.h"

#include <atomic>
#include <mutex>

#include "core/linux/platform-internal.h"

namespace {

const char kLibrary[] = "libjavascriptcoregtk-4.1.so.0";

// Constant-initialised, so that it is ready for a load from another
// library's constructor. The error is written inside the one load and read
// only after it.
struct JscState {
  std::once_flag once;
  std::atomic<bool> tried{false};
  std::atomic<bool> loaded{false};
  PlatformJsc table{};
  char error[512] = "";
};

constinit JscState g_jsc;

bool FillTable(PlatformJsc *table) {
  void *library = Platform_OpenLibraryAtFirstUse(kLibrary, "KVT_TEST_JSC_LIBRARY", g_jsc.error,
                                                 sizeof(g_jsc.error));
#define PLATFORM_JSC_FIND(name)                                                                    \
  &&Platform_FindLibraryFunction(library, #name, &table->name, g_jsc.error, sizeof(g_jsc.error))
  return library != nullptr PLATFORM_JSC_ENTRIES(PLATFORM_JSC_FIND);
#undef PLATFORM_JSC_FIND
}

void LoadOnce() {
  PlatformJsc table{};
  if (FillTable(&table)) {
    g_jsc.table = table;
    g_jsc.loaded.store(true, std::memory_order_release);
  }
  g_jsc.tried.store(true, std::memory_order_release);
}

} // namespace

bool PlatformJsc_Load() {
  std::call_once(g_jsc.once, LoadOnce);
  return g_jsc.loaded.load(std::memory_order_acquire);
}

const PlatformJsc *PlatformJsc_Get() {
  return g_jsc.loaded.load(std::memory_order_acquire) ? &g_jsc.table : nullptr;
}

const char *PlatformJsc_GetError() {
  bool failed = g_jsc.tried.load(std::memory_order_acquire) &&
                !g_jsc.loaded.load(std::memory_order_acquire);
  return failed ? g_jsc.error : "";
}

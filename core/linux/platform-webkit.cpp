// The web engine's table, filled from the library at the first load.
#include "core/linux/platform-webkit.h"

#include <atomic>
#include <mutex>

#include "core/linux/platform-internal.h"

namespace {

const char kLibrary[] = "libwebkit2gtk-4.1.so.0";

// Constant-initialised, so that it is ready whenever the first load comes.
// The error is written inside the one load and read only after it.
struct WebKitState {
  std::once_flag once;
  std::atomic<bool> tried{false};
  std::atomic<bool> loaded{false};
  PlatformWebKit table{};
  char error[512] = "";
};

constinit WebKitState g_webkit;

bool FillTable(PlatformWebKit *table) {
  void *library = Platform_OpenLibraryAtFirstUse(kLibrary, "KVT_TEST_WEBKIT_LIBRARY",
                                                 g_webkit.error, sizeof(g_webkit.error));
#define PLATFORM_WEBKIT_FIND(name)                                                                 \
  &&Platform_FindLibraryFunction(library, #name, &table->name, g_webkit.error,                    \
                                 sizeof(g_webkit.error))
  return library != nullptr PLATFORM_WEBKIT_ENTRIES(PLATFORM_WEBKIT_FIND);
#undef PLATFORM_WEBKIT_FIND
}

void LoadOnce() {
  PlatformWebKit table{};
  if (FillTable(&table)) {
    g_webkit.table = table;
    g_webkit.loaded.store(true, std::memory_order_release);
  }
  g_webkit.tried.store(true, std::memory_order_release);
}

} // namespace

bool PlatformWebKit_Load() {
  std::call_once(g_webkit.once, LoadOnce);
  return g_webkit.loaded.load(std::memory_order_acquire);
}

const PlatformWebKit *PlatformWebKit_Get() {
  return g_webkit.loaded.load(std::memory_order_acquire) ? &g_webkit.table : nullptr;
}

const char *PlatformWebKit_GetError() {
  bool failed = g_webkit.tried.load(std::memory_order_acquire) &&
                !g_webkit.loaded.load(std::memory_order_acquire);
  return failed ? g_webkit.error : "";
}

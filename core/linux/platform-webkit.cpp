// The web engine's table, filled from the library at the first load.
#include "core/linux/platform-webkit.h"

#include "core/linux/platform-internal.h"

namespace {

const char kLibrary[] = "libwebkit2gtk-4.1.so.0";

// constinit rules out a run-time constructor, so the table is ready before any start-up code runs.
constinit PlatformLibraryTable<PlatformWebKit> g_webkit;

bool FillTable(PlatformWebKit *table, char *error, int32_t size) {
  void *library =
      Platform_OpenLibraryAtFirstUse(kLibrary, "KVT_TEST_WEBKIT_LIBRARY", error, size);
// Each list entry adds one && term, so the lookups stop at the first missing function and error
// keeps that one's text.
#define PLATFORM_WEBKIT_FIND(name) \
  &&Platform_FindLibraryFunction(library, #name, &table->name, error, size)
  return library != nullptr PLATFORM_WEBKIT_ENTRIES(PLATFORM_WEBKIT_FIND);
#undef PLATFORM_WEBKIT_FIND
}

} // namespace

bool PlatformWebKit_Load() { return g_webkit.Load(FillTable); }

const PlatformWebKit *PlatformWebKit_Get() { return g_webkit.Get(); }

const char *PlatformWebKit_GetError() { return g_webkit.GetError(); }

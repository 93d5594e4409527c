// The script runtime's table, filled from the library at the first load.
#include "core/linux/platform-jsc.h"

#include "core/linux/platform-internal.h"

namespace {

const char kLibrary[] = "libjavascriptcoregtk-4.1.so.0";

// Constant initialization lets a constructor that runs before main load the table, with no dynamic
// initializer here to reset it later.
constinit PlatformLibraryTable<PlatformJsc> g_jsc;

bool FillTable(PlatformJsc *table, char *error, int32_t size) {
  void *library = Platform_OpenLibraryAtFirstUse(kLibrary, "KVT_TEST_JSC_LIBRARY", error, size);
#define PLATFORM_JSC_FIND(name) \
  &&Platform_FindLibraryFunction(library, #name, &table->name, error, size)
  // Each entry expands to a further && term, so a null library skips the lookups and the first
  // missing function ends the chain.
  return library != nullptr PLATFORM_JSC_ENTRIES(PLATFORM_JSC_FIND);
#undef PLATFORM_JSC_FIND
}

} // namespace

bool PlatformJsc_Load() { return g_jsc.Load(FillTable); }

const PlatformJsc *PlatformJsc_Get() { return g_jsc.Get(); }

const char *PlatformJsc_GetError() { return g_jsc.GetError(); }

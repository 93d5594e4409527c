// The engine's script runtime (JavaScriptCore 4.1), loaded at its first use
// instead of linked: only a proxy auto-configuration child runs scripts of
// its own, and every other process would map the runtime and ICU for
// nothing. The program is compiled against the runtime's headers and calls
// it only through this table, whose entries are typed from those headers.
// (The web engine reaches the runtime through core/linux/platform-webkit.)
#pragma once

#include <jsc/jsc.h>

// Every function the program calls, by its own name: the table and its
// loader are both made from this list, so they cannot disagree.
#define PLATFORM_JSC_ENTRIES(ENTRY)                                                              \
  ENTRY(jsc_context_new)                                                                         \
  ENTRY(jsc_context_evaluate)                                                                    \
  ENTRY(jsc_context_get_exception)                                                               \
  ENTRY(jsc_context_get_value)                                                                   \
  ENTRY(jsc_context_set_value)                                                                   \
  ENTRY(jsc_value_new_function)                                                                  \
  ENTRY(jsc_value_function_call)                                                                 \
  ENTRY(jsc_value_is_function)                                                                   \
  ENTRY(jsc_value_is_string)                                                                     \
  ENTRY(jsc_value_to_string)

// Qualified names: the member of the same name must not change what the
// declaration's own name means.
#define PLATFORM_JSC_MEMBER(name) decltype(&::name) name;
struct PlatformJsc {
  PLATFORM_JSC_ENTRIES(PLATFORM_JSC_MEMBER)
};
#undef PLATFORM_JSC_MEMBER

// Loads the library (libjavascriptcoregtk-4.1.so.0) and fills the table,
// once per process, whichever thread asks first; later calls answer the
// first one's outcome. False when the library or one of the entries is
// missing, with the reason in PlatformJsc_GetError. Safe before main (the
// auto-configuration child runs from a constructor). Test builds load the
// library that KVT_TEST_JSC_LIBRARY names instead.
bool PlatformJsc_Load();
// The table once a load succeeded, else NULL; never loads the library.
const PlatformJsc *PlatformJsc_Get();
// Why the load failed: the loader's text, which names the library and, for
// an entry, its name. Empty before a load and after one that succeeded.
const char *PlatformJsc_GetError();

// Shared by every fuzz target: the entry point macro, the fault check, a
// whole-tree description for round-trip comparisons and scratch files.
//
// Each target source defines its entry with KVT_FUZZ_TARGET(name). Built for
// libFuzzer it is LLVMFuzzerTestOneInput; built for the replay driver (every
// ordinary build) it is a function registered under the target's name, so one
// replay executable carries all targets and feeds them their saved corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/dictionary.h"

typedef int (*FuzzEntry)(const uint8_t *data, size_t size);

// Registers a replay entry; returns true so it can initialise a static.
bool Fuzz_Register(const char *name, FuzzEntry entry);

#if defined(KVT_FUZZ_REPLAY)
#define KVT_FUZZ_TARGET(name)                                                      \
  static int FuzzEntry_##name(const uint8_t *data, size_t size);                   \
  static const bool kFuzzRegistered_##name = Fuzz_Register(#name, FuzzEntry_##name); \
  static int FuzzEntry_##name(const uint8_t *data, size_t size)
#else
#define KVT_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
#endif

// A fault the target found (a round trip that does not hold, a writer's output
// that does not read back): says what and aborts, which libFuzzer records as a
// crash and the replay test as a failure.
[[noreturn]] void Fuzz_Fail(const char *target, const char *what, const std::string &detail);
#define FUZZ_CHECK(target, condition, detail)                  \
  do {                                                         \
    if (!(condition)) Fuzz_Fail(target, #condition, (detail)); \
  } while (0)

// The whole tree, exactly: every item as [#][key:]kind(text) with the kind as
// one letter and bytes outside printable ASCII as \xHH; levels nest in [] and {}.
std::string Fuzz_DescribeTree(Dictionary *dict);
// One item of a level the same way.
std::string Fuzz_DescribeItem(Dictionary *level, DictionaryItem *item);

// Whether the round-trip checks run: always, unless KVT_FUZZ_NO_ROUNDTRIP is
// set, which lets a target hunt memory faults past a known round-trip fault
// that is still being mended.
bool Fuzz_RoundTripOn();

// A scratch file path private to this process, removed at exit; the same
// name gives the same path.
std::string Fuzz_TempPath(const char *name);
// Writes the bytes to path; false when that failed.
bool Fuzz_WriteFile(const std::string &path, const void *data, size_t size);
// The text with bytes outside printable ASCII as \xHH (for fault details).
std::string Fuzz_Escape(const void *data, size_t size);

// Whether the bytes are exactly one element in DER form, judged here apart
// from the reader under test: identifiers in their one form, definite
// lengths in the fewest bytes, INTEGERs without a redundant leading byte,
// universal strings primitive, nothing after the element.
bool Fuzz_IsDer(const uint8_t *data, size_t size);

// The comparison task types, the branching steps of workflows:
// "StringContains" (substring test: "found" / "notFound") and the three-way
// "StringCompare", "NumberCompare" and "VersionCompare" ("equalTo", or
// "notEqualTo" followed by "greaterThan" or "lessThan").
//
// Everything runs on the main thread.
#pragma once

#include <cstdint>

#include "workflow/tasklib.h"

enum : uint32_t {
  STRINGCONTAINSTASK_CLASS_ID = 0xbbcc7c7e,
  STRINGCOMPARETASK_CLASS_ID = 0xb0ac3d70,
  NUMBERCOMPARETASK_CLASS_ID = 0xcc7a554e,
  VERSIONCOMPARETASK_CLASS_ID = 0x0201ec17,
};

enum : int32_t {
  COMPARETASK_STRING_SIZE = 8192,
  COMPARETASK_VERSION_SIZE = 240,
};

struct StringContainsTask {
  ClassObject header;
  Task *task;
};
struct StringCompareTask {
  ClassObject header;
  Task *task;
};
struct NumberCompareTask {
  ClassObject header;
  Task *task;
};
struct VersionCompareTask {
  ClassObject header;
  Task *task;
};

// The byte order of the comparisons: without ignore_case each byte is a
// signed 8-bit value (non-ASCII bytes sort first); with it bytes are unsigned
// and ASCII capitals fold to lower case. The raw difference of the first
// differing pair; the end of a text counts as 0.
int32_t CompareTask_CompareStrings(const char *a, const char *b, bool ignore_case);

void *StringContainsTask_Create(Task *task);
void StringContainsTask_Delete(void *handler_address);
bool StringContainsTask_OnTaskStart(void *user, const char *type, const char *notification,
                                    const char *sender, Dictionary *info);

void *StringCompareTask_Create(Task *task);
void StringCompareTask_Delete(void *handler_address);
bool StringCompareTask_OnTaskStart(void *user, const char *type, const char *notification,
                                   const char *sender, Dictionary *info);

void *NumberCompareTask_Create(Task *task);
void NumberCompareTask_Delete(void *handler_address);
bool NumberCompareTask_OnTaskStart(void *user, const char *type, const char *notification,
                                   const char *sender, Dictionary *info);

void *VersionCompareTask_Create(Task *task);
void VersionCompareTask_Delete(void *handler_address);
bool VersionCompareTask_OnTaskStart(void *user, const char *type, const char *notification,
                                    const char *sender, Dictionary *info);

/*
 * Turns a comparison of two task arguments into the choice of a workflow branch. Each start
 * callback does its whole job in one call: it checks that both arguments exist, reads them,
 * compares, logs and runs the chosen action. The text tasks read into a heap-allocated pair of
 * buffers that they free before the action runs. The three ordering tasks reduce their outcome to
 * a signed number and hand it to RunThreeWay, which turns its sign into actions. A missing or
 * unusable argument fails the task before a branch is chosen.
 */
#include "workflow/comparet.h"

#include <cstring>
#include <initializer_list>

#include "core/core.h"
#include "core/str.h"

static const char kModule[] = "workflow/comparet";

namespace {

// Both arguments must exist before anything is read; the first missing one is named.
bool RequireBoth(Task *task, const char *first, const char *second) {
  for (const char *name : {first, second})
    if (!Task_HasArg(task, name)) {
      TaskLib_FailMissing(task, name);
      return false;
    }
  return true;
}

// The second step of a three-way outcome: "greaterThan" or "lessThan", with
// the result of "notEqualTo" passed on.
bool RunGreater(Task *task, void *user, Dictionary *result) {
  return Task_RunActionEx(task, "greaterThan", result, user, Task_CompleteCallback);
}
bool RunLess(Task *task, void *user, Dictionary *result) {
  return Task_RunActionEx(task, "lessThan", result, user, Task_CompleteCallback);
}

// Only the sign of r counts, not its size: 0 runs "equalTo" alone, 7 runs "notEqualTo" and then
// "greaterThan", and -7 runs "notEqualTo" and then "lessThan". The second action is the completion
// callback of the first, so it waits for "notEqualTo" and receives its result.
void RunThreeWay(Task *task, void *handler, int32_t r) {
  if (r == 0) {
    Task_RunAction(task, "equalTo", handler, Task_CompleteCallback);
    return;
  }
  Task_RunAction(task, "notEqualTo", handler, r > 0 ? RunGreater : RunLess);
}

// Reads a string argument (8192 bytes, expanded); a longer value is compared as cut.
void ReadCut(Task *task, const char *key, char *buffer, int32_t size) {
  if (!Task_GetArgString(task, key, buffer, size)) {
    const char *raw = nullptr;
    // Emptied first, so that an argument without a text form compares as an empty string and not
    // as whatever the failed read left behind.
    buffer[0] = '\0';
    if (Task_GetArgText(task, key, &raw)) String_Copy(buffer, raw, size);
  }
}

// Two buffers of 8192 bytes make 16384 bytes, allocated on the heap to keep them off the stack of
// the start callbacks.
struct StringPair {
  char one[COMPARETASK_STRING_SIZE];
  char two[COMPARETASK_STRING_SIZE];
};

// The caller owns the returned pair and must release it with KVT_FREE once nothing reads the texts
// any more, log lines included.
StringPair *ReadStrings(Task *task, bool *ignore_case) {
  StringPair *pair = static_cast<StringPair *>(KVT_ALLOC(sizeof(StringPair), MEMORY_ZERO));
  ReadCut(task, "stringOne", pair->one, sizeof(pair->one));
  ReadCut(task, "stringTwo", pair->two, sizeof(pair->two));
  *ignore_case = false;
  Task_GetArgBool(task, "ignoreCase", ignore_case);
  return pair;
}

// Only the 26 ASCII capitals change: 'A' is 65 and becomes 97, while the byte 0xC3 stays 195. The
// unsigned parameter keeps bytes from 128 up from turning negative.
int32_t FoldAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

} // namespace

// Stops at the first differing pair: "ab" against "abc" gives 0 - 99 = -99. The flag can also
// reverse an order: the byte 0xC3 against 'a' gives -61 - 97 = -158 with case respected, but 195 -
// 97 = 98 with case ignored.
int32_t CompareTask_CompareStrings(const char *a, const char *b, bool ignore_case) {
  KVT_CHECK_POINTER(a);
  KVT_CHECK_POINTER(b);
  for (;; a++, b++) {
    int32_t x = ignore_case ? FoldAscii(static_cast<unsigned char>(*a)) : static_cast<signed char>(*a);
    int32_t y = ignore_case ? FoldAscii(static_cast<unsigned char>(*b)) : static_cast<signed char>(*b);
    if (x != y) return x - y;
    // Both texts end here together, because folding turns no other byte into 0 and a shorter text
    // has already returned a difference above.
    if (*a == '\0') return 0;
  }
}

// ---- StringContains --------------------------------------------------------------------------

void *StringContainsTask_Create(Task *task) {
  return TASKLIB_CREATE(StringContainsTask, STRINGCONTAINSTASK_CLASS_ID, StringContainsTask_Delete,
                        task, StringContainsTask_OnTaskStart);
}

void StringContainsTask_Delete(void *handler_address) {
  TaskLib_DeleteHandler(handler_address, STRINGCONTAINSTASK_CLASS_ID,
                        StringContainsTask_OnTaskStart);
}

bool StringContainsTask_OnTaskStart(void *user, const char *, const char *, const char *,
                                    Dictionary *) {
  // The task is reached through the common TaskHandler view, so the class id is what ties user to
  // this task type.
  Task *task = TaskLib_As<TaskHandler>(user, STRINGCONTAINSTASK_CLASS_ID)->task;
  if (!RequireBoth(task, "stringOne", "stringTwo")) return true;
  bool ignore_case = false;
  StringPair *pair = ReadStrings(task, &ignore_case);
  // An empty text contains nothing, not even the empty text.
  bool found = pair->one[0] != '\0' && (ignore_case ? String_ContainsIgnoreCase(pair->one, pair->two)
                                                    : String_Contains(pair->one, pair->two));
  Task_Log(task, "String %s contains %s = %d", pair->one, pair->two, found ? 1 : 0);
  // The log line above is the last reader of the texts; found keeps the answer for the action
  // below.
  KVT_FREE(pair);
  Task_RunAction(task, found ? "found" : "notFound", user, Task_CompleteCallback);
  return true;
}

// ---- StringCompare ---------------------------------------------------------------------------

void *StringCompareTask_Create(Task *task) {
  return TASKLIB_CREATE(StringCompareTask, STRINGCOMPARETASK_CLASS_ID, StringCompareTask_Delete,
                        task, StringCompareTask_OnTaskStart);
}

void StringCompareTask_Delete(void *handler_address) {
  TaskLib_DeleteHandler(handler_address, STRINGCOMPARETASK_CLASS_ID, StringCompareTask_OnTaskStart);
}

bool StringCompareTask_OnTaskStart(void *user, const char *, const char *, const char *,
                                   Dictionary *) {
  Task *task = TaskLib_As<TaskHandler>(user, STRINGCOMPARETASK_CLASS_ID)->task;
  if (!RequireBoth(task, "stringOne", "stringTwo")) return true;
  bool ignore_case = false;
  StringPair *pair = ReadStrings(task, &ignore_case);
  int32_t r = CompareTask_CompareStrings(pair->one, pair->two, ignore_case);
  Task_Log(task, "Compare string %s to %s = %d", pair->one, pair->two, r);
  KVT_FREE(pair);
  RunThreeWay(task, user, r);
  return true;
}

// ---- NumberCompare ---------------------------------------------------------------------------

void *NumberCompareTask_Create(Task *task) {
  return TASKLIB_CREATE(NumberCompareTask, NUMBERCOMPARETASK_CLASS_ID, NumberCompareTask_Delete,
                        task, NumberCompareTask_OnTaskStart);
}

void NumberCompareTask_Delete(void *handler_address) {
  TaskLib_DeleteHandler(handler_address, NUMBERCOMPARETASK_CLASS_ID, NumberCompareTask_OnTaskStart);
}

bool NumberCompareTask_OnTaskStart(void *user, const char *, const char *, const char *,
                                   Dictionary *) {
  Task *task = TaskLib_As<TaskHandler>(user, NUMBERCOMPARETASK_CLASS_ID)->task;
  if (!RequireBoth(task, "numberOne", "numberTwo")) return true;
  double one = 0;
  double two = 0;
  if (!Task_GetArgNumber(task, "numberOne", &one)) {
    Task_Log(task, "numberOne argument is not numeric");
    return TaskLib_Fail(task, "Task_Error_InvalidArg");
  }
  if (!Task_GetArgNumber(task, "numberTwo", &two)) {
    Task_Log(task, "numberTwo argument is not numeric");
    return TaskLib_Fail(task, "Task_Error_InvalidArg");
  }
  Task_Log(task, "Compare number %f to %f", one, two);
  // An exact comparison without tolerance: 2 against 5 gives -1 and so "lessThan", and 1.0 against
  // 1.0000001 also counts as different.
  RunThreeWay(task, user, one == two ? 0 : (one > two ? 1 : -1));
  return true;
}

// ---- VersionCompare --------------------------------------------------------------------------

void *VersionCompareTask_Create(Task *task) {
  return TASKLIB_CREATE(VersionCompareTask, VERSIONCOMPARETASK_CLASS_ID, VersionCompareTask_Delete,
                        task, VersionCompareTask_OnTaskStart);
}

void VersionCompareTask_Delete(void *handler_address) {
  TaskLib_DeleteHandler(handler_address, VERSIONCOMPARETASK_CLASS_ID,
                        VersionCompareTask_OnTaskStart);
}

bool VersionCompareTask_OnTaskStart(void *user, const char *, const char *, const char *,
                                    Dictionary *) {
  Task *task = TaskLib_As<TaskHandler>(user, VERSIONCOMPARETASK_CLASS_ID)->task;
  if (!RequireBoth(task, "versionOne", "versionTwo")) return true;
  char one[COMPARETASK_VERSION_SIZE];
  char two[COMPARETASK_VERSION_SIZE];
  ReadCut(task, "versionOne", one, sizeof(one));
  ReadCut(task, "versionTwo", two, sizeof(two));
  int32_t r = 0;
  // r is used only when this returns true. If it returns false, the task fails here and none of
  // the comparison actions runs.
  if (!String_CompareVersions(one, two, &r)) {
    Task_Log(task, "versionOne or versionTwo has incorrect format");
    return TaskLib_Fail(task, "Task_Error_InvalidArg");
  }
  Task_Log(task, "Compare version %s to %s = %d", one, two, r);
  RunThreeWay(task, user, r);
  return true;
}

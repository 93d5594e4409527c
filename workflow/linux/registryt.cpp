/*
 * Implements five workflow tasks that create, delete, look up, read and write registry keys and
 * values. Each start handler reads its arguments through shared helpers, which log and fail the
 * task when one is missing or does not fit, and then calls the registry by view, hive and
 * location. Create, delete and write end with Task_Complete; lookup and read normally run an
 * action named after the outcome, which completes the task afterwards. Delete and write go over
 * their whole input once before changing anything, so a bad argument leaves the registry
 * untouched.
 */
#include "workflow/linux/registryt.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/linux/registry.h"
#include "core/str.h"

static const char kModule[] = "workflow/linux/registryt";

namespace {

// ---- Arguments shared by the five types ------------------------------------------------

// Fails the task for an argument it cannot use.
bool Refuse(Task *task, const char *name) {
  Task_Log(task, "\"%s\" argument is not usable", name);
  return TaskLib_Fail(task, "Task_Error_InvalidArg");
}

// Every String of an argument that is one text or a List of texts, as written.
bool AddString(void *user, const char *text) {
  // The vector stores its own copy, so the texts do not depend on the dictionary's storage.
  static_cast<std::vector<std::string> *>(user)->push_back(text);
  return true;
}

// The texts come back with their macros unexpanded; callers pass each one through Expand.
std::vector<std::string> ArgStrings(Task *task, const char *name) {
  std::vector<std::string> texts;
  Dictionary_ForEachString(Task_GetArgs(task), name, &texts, AddString);
  return texts;
}

// Copies and expands a text into size bytes; false when it does not fit.
bool Expand(Task *task, const std::string &text, char *buffer, int32_t size) {
  // The terminator needs a byte, so a text of exactly size characters is refused. The test is on
  // the unexpanded text: one that is too long is refused even if expansion would shorten it.
  if (text.size() >= static_cast<size_t>(size)) return false;
  String_Copy(buffer, text.c_str(), size);
  return Task_ExpandMacros(task, buffer, size);
}

// A key path: "\" separators, "." and ".." resolved, no trailing separator.
// The root comes out empty.
bool NormalizeLocation(char *location, int32_t size) {
  // An empty path already means the root and skips the normaliser. A path that resolves to "." is
  // turned into the same empty form below, so the root has one spelling.
  if (location[0] == '\0') return true;
  if (!Path_NormalizeEx(location, size, '\\' | PATH_REMOVE_TRAILING)) return false;
  if (strcmp(location, ".") == 0) location[0] = '\0';
  return true;
}

// "hive" (required, a name the registry knows) and, when asked, "location"
// (required, normalised). False when the task was failed (and completed).
bool ReadPlace(Task *task, char *hive, char *location) {
  // Each false return has already failed the task, so callers must return at once without failing
  // it again. Both buffers must hold REGISTRYTASK_TEXT_SIZE bytes.
  if (!Task_HasArg(task, "hive")) {
    TaskLib_FailMissing(task, "hive");
    return false;
  }
  if (!Task_GetArgString(task, "hive", hive, REGISTRYTASK_TEXT_SIZE)) {
    Refuse(task, "hive");
    return false;
  }
  // Checked up front, so a misspelt hive is an argument error and not a key that seems to be
  // missing.
  if (Registry_ClassFromString(hive) < 0) {
    Task_Log(task, "Unknown registry hive %s", hive);
    TaskLib_Fail(task, "Task_Error_InvalidArg");
    return false;
  }
  // A null location asks for the hive alone; the delete task uses this because its "location" may
  // be a list.
  if (location == nullptr) return true;
  if (!Task_HasArg(task, "location")) {
    TaskLib_FailMissing(task, "location");
    return false;
  }
  if (!Task_GetArgString(task, "location", location, REGISTRYTASK_TEXT_SIZE) ||
      !NormalizeLocation(location, REGISTRYTASK_TEXT_SIZE)) {
    Refuse(task, "location");
    return false;
  }
  return true;
}

// A single "view" text ("default" when absent). False when it does not fit.
bool ReadView(Task *task, char *view) {
  // The default is written first and is replaced only when the argument exists. Unlike ReadPlace,
  // this helper leaves failing the task to its caller.
  String_Copy(view, "default", REGISTRYTASK_TEXT_SIZE);
  return !Task_HasArg(task, "view") || Task_GetArgString(task, "view", view, REGISTRYTASK_TEXT_SIZE);
}

// The views to try in order: a List's items, the one text, or "default".
bool ReadViews(Task *task, std::vector<std::string> *views) {
  views->clear();
  for (const std::string &text : ArgStrings(task, "view")) {
    char view[REGISTRYTASK_TEXT_SIZE];
    if (!Expand(task, text, view, sizeof(view))) return false;
    views->push_back(view);
  }
  // An empty list is treated like an absent argument, so callers have at least one view to try.
  if (views->empty()) views->push_back("default");
  return true;
}

// ---- Reading one value -------------------------------------------------------------------

// Reports the value as the status entry name; false when it cannot be read
// in that view. The store reads any data value into a number's buffer, so
// only a value of a number's size counts as one: a REG_DWORD is never taken
// for a REG_QWORD, nor a short REG_BINARY for either.
bool ReadValue(Task *task, const char *view, const char *hive, const char *location,
               const char *name) {
  int32_t class_number = Registry_ClassFromString(hive);
  // Stricter than ReadPlace, which turns away only negative classes: class 0 gets this far and
  // counts as not readable.
  if (class_number < 1) return false;
  RegistryKey *key = Registry_OpenKeyRead(Registry_ViewFromString(view), class_number, location);
  if (key == nullptr) return false;
  bool read = false;
  char *text = static_cast<char *>(KVT_ALLOC(REGISTRYTASK_READ_SIZE, MEMORY_ZERO));
  uint64_t qword = 0;
  uint32_t dword = 0;
  int32_t length = 0;
  Dictionary *status = Dictionary_Create();
  // Text types are tried before numbers. The order matters because the number queries below accept
  // data of other types and have only the length to tell them apart.
  if (Registry_GetString(key, name, text, REGISTRYTASK_READ_SIZE) ||
      Registry_GetMultiString(key, name, text, REGISTRYTASK_READ_SIZE) ||
      Registry_GetExpandString(key, name, text, REGISTRYTASK_READ_SIZE)) {
    read = Dictionary_SetString(status, name, text);
  } else if (Registry_QueryValue(key, REGISTRY_TYPE_QWORD, name, &qword, sizeof(qword), &length) &&
             length == sizeof(qword)) {
    read = Dictionary_SetInt64(status, name, static_cast<int64_t>(qword));
  } else if (Registry_QueryValue(key, REGISTRY_TYPE_DWORD, name, &dword, sizeof(dword), &length) &&
             length == sizeof(dword)) {
    // The cast through int32_t keeps the sign: stored 0xFFFFFFFF is reported as -1, which matches
    // how WritePair stores -1.
    read = Dictionary_SetInt64(status, name, static_cast<int32_t>(dword));
  }
  // Nothing is reported for a failed view, so the caller can try the next one or report an empty
  // entry itself.
  if (read) Task_ReportStatus(task, status);
  Dictionary_Release(&status);
  KVT_FREE(text);
  Registry_CloseKey(&key);
  return read;
}

// ---- Writing one pair ----------------------------------------------------------------------

struct WriteWalk {
  // Lives on the start handler's stack for both walks and does not own the write task.
  RegistryKeyWriteTask *write;
  bool checking; // the first walk only checks that every pair fits
  bool refused;
};

// The value name as written: Task_ForEachKeyValue hands it over cut to its
// buffer, and a cut name would write another value.
bool NameFits(Task *task, const char *name, Dictionary *container, DictionaryItem *item) {
  // A name that leaves at least one byte of the buffer unused cannot have been cut. One that fills
  // it may be whole or cut, so the source is expanded again into a larger buffer and compared.
  if (strlen(name) + 1 < static_cast<size_t>(REGISTRYTASK_NAME_SIZE)) return true;
  const char *raw = nullptr;
  // With a single pair the arguments themselves are the container and the name is the value of
  // "key"; otherwise the name is the item's own key.
  if (container == Task_GetArgs(task)) {
    Dictionary_GetString(container, "key", &raw);
  } else {
    Dictionary_ItemGetKey(container, item, &raw);
  }
  std::vector<char> full(REGISTRYTASK_READ_SIZE + 1);
  return raw != nullptr && Expand(task, raw, full.data(), static_cast<int32_t>(full.size())) &&
         strcmp(full.data(), name) == 0;
}

// A String value must fit its buffer after expansion.
bool StringFits(Task *task, Dictionary *container, DictionaryItem *item, WriteWalk *walk) {
  const char *raw = nullptr;
  // Values that are not Strings have no text to expand and pass.
  if (Dictionary_ItemGetKind(container, item) != DICTIONARY_KIND_STRING ||
      !Dictionary_ItemGetString(container, item, &raw))
    return true;
  std::vector<char> text(REGISTRYTASK_STRING_SIZE);
  if (Expand(task, raw, text.data(), REGISTRYTASK_STRING_SIZE)) return true;
  Task_Log(task, "Registry value does not fit");
  walk->refused = true;
  return false;
}

// Callback for both walks over the pairs. While checking is set it tests name and value and writes
// nothing; afterwards it writes the value with a type chosen by the item's kind.
bool WritePair(void *user, const char *name, Dictionary *container, DictionaryItem *item) {
  WriteWalk *walk = static_cast<WriteWalk *>(user);
  RegistryKeyWriteTask *write = walk->write;
  Task *task = write->task;
  if (!NameFits(task, name, container, item)) {
    Task_Log(task, "Registry value name does not fit - %s", name);
    walk->refused = true;
    return false;
  }
  if (walk->checking) return StringFits(task, container, item, walk);
  // Only the success of this lookup counts; the text it fetches is not used.
  if (write->only_if_exists) {
    char existing[REGISTRYTASK_STRING_SIZE];
    if (!Registry_GetValueAsString(write->view, write->hive, write->location, name, "", existing,
                                   sizeof(existing))) {
      Task_Log(task, "Value does not exist, skipping");
      return false;
    }
  }
  bool ok = false;
  int32_t kind = Dictionary_ItemGetKind(container, item);
  // Works from the number's text, since a double cannot hold every 64-bit integer:
  // 9007199254740993 would turn into 9007199254740992.
  if (kind == DICTIONARY_KIND_FLOAT64) {
    const char *text = nullptr;
    Dictionary_ItemGetText(container, item, &text, nullptr);
    int64_t number = RegistryTask_NumberFromText(text != nullptr ? text : "");
    // The signed 32-bit range decides the type: 2147483647 and -1 are stored as a DWORD, while
    // 2147483648 and 4294967295 become a QWORD.
    if (number >= INT32_MIN && number <= INT32_MAX)
      ok = Registry_SetDwordByName(write->view, write->security, write->hive, write->location, name,
                                   static_cast<uint32_t>(static_cast<int32_t>(number)));
    else
      ok = Registry_SetQwordByName(write->view, write->security, write->hive, write->location, name,
                                   static_cast<uint64_t>(number));
  } else {
    // Zeroed at the start, so an item that is neither a number nor a String is written as an empty
    // text.
    char *text = static_cast<char *>(KVT_ALLOC(REGISTRYTASK_STRING_SIZE, MEMORY_ZERO));
    const char *raw = nullptr;
    // Checked in the first walk: a text written cut would not be the workflow's.
    if (kind == DICTIONARY_KIND_STRING && Dictionary_ItemGetString(container, item, &raw))
      Expand(task, raw, text, REGISTRYTASK_STRING_SIZE);
    ok = Registry_SetStringByName(write->view, write->security, write->hive, write->location, name,
                                  text);
    KVT_FREE(text);
  }
  if (ok) return true;
  // Adds the general error only when the task has none yet, so several failed pairs do not pile up
  // the same message.
  if (Task_GetErrorCount(task) == 0) Task_AddError(task, "RegistryKey_Error_Write");
  return false;
}

// ---- Deleting ---------------------------------------------------------------------------------

// Erases the handler's current location (or its named values).
void DeleteLocation(RegistryKeyDeleteTask *erase) {
  Task *task = erase->task;
  Task_Log(task, "Erasing registry key %s%c%s (%s)", erase->hive, '\\', erase->location, erase->view);
  if (!Registry_KeyExistsByName(erase->view, erase->hive, erase->location)) {
    // A key that is already gone counts as done unless the workflow asked for failIfMissing.
    if (erase->fail_if_missing) Task_AddError(task, "Platform_Error_AccessInvalid");
    return;
  }
  // When "value" is present only the named values go and the key itself stays.
  if (!Task_HasArg(task, "value")) {
    if (!Registry_DeleteKeyByName(erase->view, erase->hive, erase->location))
      Task_AddError(task, "RegistryKey_Error_Delete");
    return;
  }
  for (const std::string &text : ArgStrings(task, "value")) {
    char name[REGISTRYTASK_TEXT_SIZE];
    if (!Expand(task, text, name, sizeof(name)) || !NormalizeLocation(name, sizeof(name)) ||
        !Registry_DeleteValueByName(erase->view, erase->hive, erase->location, name)) {
      Task_AddError(task, "RegistryKey_Error_Delete");
      // Stops at the first failure; values erased before it are not restored.
      return;
    }
  }
}

} // namespace

int64_t RegistryTask_NumberFromText(const char *text) {
  KVT_CHECK_POINTER(text);
  // The prefix is skipped only to find a 0x behind a sign; the conversions below still get the
  // whole text.
  const char *digits = text;
  while (*digits == ' ' || *digits == '+' || *digits == '-') digits++;
  bool hex = digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
  // Hexadecimal must be ruled out first because E is also a hex digit: 0x1E is 30, not an
  // exponent. Text without an exponent takes the integer route and keeps all its digits.
  if (hex || strpbrk(text, "eE") == nullptr) return Dictionary_TextToInt64(text);
  double value = Dictionary_TextToFloat64(text);
  // NaN fails both range tests below and would reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  // As a double this constant rounds up to 2^63, the first value that no longer fits, hence >=. In
  // range, 1.5e3 gives 1500 and 25e-1 gives 2.
  if (value >= 9223372036854775807.0) return INT64_MAX;
  if (value <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(value); // cut toward zero, as a fraction is
}

// ---- RegistryKeyCreate ------------------------------------------------------------------------

void *RegistryKeyCreateTask_Create(Task *task) {
  return TASKLIB_CREATE(RegistryKeyCreateTask, REGISTRYKEYCREATETASK_CLASS_ID,
                        RegistryKeyCreateTask_Delete, task, RegistryKeyCreateTask_OnTaskStart);
}

void RegistryKeyCreateTask_Delete(void *handler_address) {
  // Names the same class id and start function that the task was created with.
  TaskLib_DeleteHandler(handler_address, REGISTRYKEYCREATETASK_CLASS_ID,
                        RegistryKeyCreateTask_OnTaskStart);
}

bool RegistryKeyCreateTask_OnTaskStart(void *user, const char *, const char *, const char *,
                                       Dictionary *) {
  Task *task = TaskLib_As<RegistryKeyCreateTask>(user, REGISTRYKEYCREATETASK_CLASS_ID)->task;
  char hive[REGISTRYTASK_TEXT_SIZE], location[REGISTRYTASK_TEXT_SIZE], view[REGISTRYTASK_TEXT_SIZE];
  // Returns true because ReadPlace has already failed and completed the task.
  if (!ReadPlace(task, hive, location)) return true;
  if (!ReadView(task, view)) return Refuse(task, "view");
  // A failure is recorded as an error first; the task is completed in both cases.
  if (!Registry_CreateKeyByName(view, hive, location)) Task_AddError(task, "RegistryKey_Error_Create");
  return Task_Complete(task, nullptr);
}

// ---- RegistryKeyDelete ------------------------------------------------------------------------

void *RegistryKeyDeleteTask_Create(Task *task) {
  return TASKLIB_CREATE(RegistryKeyDeleteTask, REGISTRYKEYDELETETASK_CLASS_ID,
                        RegistryKeyDeleteTask_Delete, task, RegistryKeyDeleteTask_OnTaskStart);
}

void RegistryKeyDeleteTask_Delete(void *handler_address) {
  TaskLib_DeleteHandler(handler_address, REGISTRYKEYDELETETASK_CLASS_ID,
                        RegistryKeyDeleteTask_OnTaskStart);
}

bool RegistryKeyDeleteTask_OnTaskStart(void *user, const char *, const char *, const char *,
                                       Dictionary *) {
  RegistryKeyDeleteTask *erase = TaskLib_As<RegistryKeyDeleteTask>(user, REGISTRYKEYDELETETASK_CLASS_ID);
  Task *task = erase->task;
  // The values go into the handler, not into locals, because DeleteLocation reads them from there.
  if (!ReadPlace(task, erase->hive, nullptr)) return true;
  if (!ReadView(task, erase->view)) return Refuse(task, "view");
  // Set before the optional read, so an absent argument means false.
  erase->fail_if_missing = false;
  Task_GetArgBool(task, "failIfMissing", &erase->fail_if_missing);
  std::vector<std::string> locations = ArgStrings(task, "location");
  // Every location is checked before the first is erased: a list with one
  // that does not fit erases nothing.
  std::vector<std::string> expanded;
  for (const std::string &text : locations) {
    // The handler's location serves as scratch space here; the loop below sets it again for each
    // key.
    if (!Expand(task, text, erase->location, sizeof(erase->location)) ||
        !NormalizeLocation(erase->location, sizeof(erase->location)))
      return Refuse(task, "location");
    expanded.push_back(erase->location);
  }
  for (const std::string &location : expanded) {
    // An error from one location keeps the later ones from being erased.
    if (Task_GetErrorCount(task) > 0) break;
    // Cannot cut the text, since each entry came out of this same buffer.
    String_Copy(erase->location, location.c_str(), sizeof(erase->location));
    DeleteLocation(erase);
  }
  // Nothing has been erased when this is reached with no locations. A "location" that is present
  // but holds no text completes without an error.
  if (locations.empty() && !Task_HasArg(task, "location"))
    return TaskLib_FailMissing(task, "location");
  return Task_Complete(task, nullptr);
}

// ---- RegistryKeyExists ------------------------------------------------------------------------

void *RegistryKeyExistsTask_Create(Task *task) {
  return TASKLIB_CREATE(RegistryKeyExistsTask, REGISTRYKEYEXISTSTASK_CLASS_ID,
                        RegistryKeyExistsTask_Delete, task, RegistryKeyExistsTask_OnTaskStart);
}

void RegistryKeyExistsTask_Delete(void *handler_address) {
  TaskLib_DeleteHandler(handler_address, REGISTRYKEYEXISTSTASK_CLASS_ID,
                        RegistryKeyExistsTask_OnTaskStart);
}

bool RegistryKeyExistsTask_OnTaskStart(void *user, const char *, const char *, const char *,
                                       Dictionary *) {
  Task *task = TaskLib_As<RegistryKeyExistsTask>(user, REGISTRYKEYEXISTSTASK_CLASS_ID)->task;
  char hive[REGISTRYTASK_TEXT_SIZE], location[REGISTRYTASK_TEXT_SIZE];
  if (!ReadPlace(task, hive, location)) return true;
  std::vector<std::string> views;
  if (!ReadViews(task, &views)) return Refuse(task, "view");
  bool found = false;
  for (const std::string &view : views) {
    Task_Log(task, "Checking if registry key exists %s%c%s (%s)", hive, '\\', location, view.c_str());
    // The first view that has the key settles the answer, so the order of "view" matters only for
    // how many are tried.
    found = Registry_KeyExistsByName(view.c_str(), hive, location);
    if (found) break;
  }
  // Task_CompleteCallback is handed over so that the task ends after the chosen action, not before
  // it.
  return Task_RunAction(task, found ? "exists" : "missing", task, Task_CompleteCallback);
}

// ---- RegistryKeyRead --------------------------------------------------------------------------

void *RegistryKeyReadTask_Create(Task *task) {
  return TASKLIB_CREATE(RegistryKeyReadTask, REGISTRYKEYREADTASK_CLASS_ID,
                        RegistryKeyReadTask_Delete, task, RegistryKeyReadTask_OnTaskStart);
}

void RegistryKeyReadTask_Delete(void *handler_address) {
  TaskLib_DeleteHandler(handler_address, REGISTRYKEYREADTASK_CLASS_ID,
                        RegistryKeyReadTask_OnTaskStart);
}

bool RegistryKeyReadTask_OnTaskStart(void *user, const char *, const char *, const char *,
                                     Dictionary *) {
  Task *task = TaskLib_As<RegistryKeyReadTask>(user, REGISTRYKEYREADTASK_CLASS_ID)->task;
  char hive[REGISTRYTASK_TEXT_SIZE], location[REGISTRYTASK_TEXT_SIZE];
  if (!ReadPlace(task, hive, location)) return true;
  std::vector<std::string> names;
  // "key" wins when both arguments are given, and "keys" is then not looked at.
  if (Task_HasArg(task, "key")) {
    char name[REGISTRYTASK_TEXT_SIZE];
    if (!Task_GetArgString(task, "key", name, sizeof(name))) return Refuse(task, "key");
    names.push_back(name);
  } else if (Task_HasArg(task, "keys")) {
    std::vector<char> name(REGISTRYTASK_READ_SIZE);
    for (const std::string &text : ArgStrings(task, "keys")) {
      // One name that does not fit refuses the task before any value is read.
      if (!Expand(task, text, name.data(), REGISTRYTASK_READ_SIZE)) return Refuse(task, "keys");
      names.push_back(name.data());
    }
  } else {
    Task_Log(task, "key/keys argument not defined");
    return TaskLib_Fail(task, "Task_Error_MissingArg");
  }
  std::vector<std::string> views;
  if (!ReadViews(task, &views)) return Refuse(task, "view");
  // Starts as true, so an empty "keys" list ends in "read"; a single unreadable name is enough for
  // "notRead".
  bool all_read = true;
  for (const std::string &name : names) {
    bool read = false;
    for (const std::string &view : views) {
      // Views are tried in order for each name separately, so two names may be answered from
      // different views.
      read = ReadValue(task, view.c_str(), hive, location, name.c_str());
      if (read) break;
    }
    // The status has an entry for every name asked for.
    if (!read) Task_ReportStatusString(task, name.c_str(), "");
    all_read = all_read && read;
  }
  // With an error recorded, neither action runs and the task just completes.
  if (Task_GetErrorCount(task) > 0) return Task_Complete(task, nullptr);
  return Task_RunAction(task, all_read ? "read" : "notRead", task, Task_CompleteCallback);
}

// ---- RegistryKeyWrite -------------------------------------------------------------------------

void *RegistryKeyWriteTask_Create(Task *task) {
  return TASKLIB_CREATE(RegistryKeyWriteTask, REGISTRYKEYWRITETASK_CLASS_ID,
                        RegistryKeyWriteTask_Delete, task, RegistryKeyWriteTask_OnTaskStart);
}

void RegistryKeyWriteTask_Delete(void *handler_address) {
  TaskLib_DeleteHandler(handler_address, REGISTRYKEYWRITETASK_CLASS_ID,
                        RegistryKeyWriteTask_OnTaskStart);
}

bool RegistryKeyWriteTask_OnTaskStart(void *user, const char *, const char *, const char *,
                                      Dictionary *) {
  RegistryKeyWriteTask *write = TaskLib_As<RegistryKeyWriteTask>(user, REGISTRYKEYWRITETASK_CLASS_ID);
  Task *task = write->task;
  if (!ReadPlace(task, write->hive, write->location)) return true;
  if (!ReadView(task, write->view)) return Refuse(task, "view");
  // The default goes in before the optional argument, in the same way as ReadView does it.
  String_Copy(write->security, "default", sizeof(write->security));
  if (Task_HasArg(task, "security") &&
      !Task_GetArgString(task, "security", write->security, sizeof(write->security)))
    return Refuse(task, "security");
  write->only_if_exists = false;
  Task_GetArgBool(task, "onlyIfExists", &write->only_if_exists);
  // Tested before the walks, since a walk over no pairs would end as a success with nothing
  // written.
  if (!Task_HasKeyValuePairs(task)) {
    Task_Log(task, "key/keyValuePairs argument not defined");
    return TaskLib_Fail(task, "Task_Error_MissingArg");
  }
  // Every pair is checked before the first is written: a refused pair
  // leaves the registry as it was.
  WriteWalk walk{write, true, false};
  Task_ForEachKeyValue(task, &walk, WritePair);
  // Only this first walk decides on refusal; no value has been written by then.
  if (walk.refused) return TaskLib_Fail(task, "Task_Error_InvalidArg");
  walk.checking = false;
  // Write failures are added to the task by WritePair. Pairs written before a failure stay
  // written, as there is no rollback.
  Task_ForEachKeyValue(task, &walk, WritePair);
  return Task_Complete(task, nullptr);
}

/*
 * Turns the arguments of two task types into redirect rules and macros of the web layer, and
 * completes the task within the same start handler. For a redirect task the "beginsWith" strings
 * go one by one through AddPrefix, where UrlRedirect_MakeRule builds name, pattern and replacement
 * before WebGet_SetRedirect stores them. A PrefixWalk carries the shared text into that walk and
 * the number of stored rules out of it. For a macro task SetWebMacro receives the key/value pairs
 * and expands a value before it is stored.
 */
#include "workflow/urlredirect.h"

#include <cstring>
#include <string>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/hash.h"
#include "core/str.h"
#include "core/webget.h"

static const char kModule[] = "workflow/urlredirect";

namespace {

// Characters the expression engine would read as syntax.
bool IsPatternCharacter(char c) { return c != '\0' && std::strchr(" #$()*+./?[\\^{|", c) != nullptr; }

// A "$" starts a group reference in a replacement, so a literal one has to be written twice: "a$1"
// becomes "a$$1". The "${1}" of an append rule is added outside this function and so keeps its
// meaning.
std::string DoubleDollars(const char *text) {
  std::string out;
  for (const char *p = text; *p != '\0'; p++) {
    if (*p == '$') out += '$';
    out += *p;
  }
  return out;
}

// The size includes the terminator, so a 64-byte buffer takes 63 characters. A longer text is
// refused rather than cut, because a shortened pattern would match other URLs; the buffer is then
// left untouched.
bool CopyOut(const std::string &text, char *out, int32_t size) {
  if (static_cast<int32_t>(text.size()) >= size) return false;
  String_Copy(out, text.c_str(), size);
  return true;
}

// At most one of append and replace is set by the time the walk starts, with append taking
// precedence.
struct PrefixWalk {
  Task *task;
  const char *append;
  const char *replace;
  int32_t stored;
  bool failed;
};

bool AddPrefix(void *user, const char *prefix) {
  PrefixWalk *walk = static_cast<PrefixWalk *>(user);
  // The name needs 16 characters for "URLRedirectTask_", 40 for the hex digest and one for the
  // terminator: 57 of the 64 bytes.
  char name[64];
  // Escaping can double a text, hence twice the text size. The frame "^(" and ".*)" has to fit
  // too: 8191 characters that all need a backslash give 16382 + 5 = 16387, which is over 16384 and
  // makes the rule fail.
  char *pattern = static_cast<char *>(KVT_ALLOC(URLREDIRECTTASK_TEXT_SIZE * 2, 0));
  char *replacement = static_cast<char *>(KVT_ALLOC(URLREDIRECTTASK_TEXT_SIZE * 2, 0));
  bool ok = UrlRedirect_MakeRule(prefix, walk->append, walk->replace, name, sizeof(name), pattern,
                                 URLREDIRECTTASK_TEXT_SIZE * 2, replacement,
                                 URLREDIRECTTASK_TEXT_SIZE * 2) &&
            WebGet_SetRedirect(name, 0, true, pattern, replacement,
                               URLREDIRECTTASK_COMPILE_CASELESS, 0);
  KVT_FREE(pattern);
  KVT_FREE(replacement);
  if (ok) walk->stored++;
  walk->failed = !ok;
  return ok; // the walk stops at the first prefix that fails
}

} // namespace

bool UrlRedirect_MakeRule(const char *prefix, const char *append, const char *replace, char *name,
                          int32_t name_size, char *pattern, int32_t pattern_size,
                          char *replacement, int32_t replacement_size) {
  KVT_CHECK_POINTER(prefix);
  std::string text;
  // The pointers decide, not the contents: an empty text still makes a rule, and append wins if
  // both are given.
  if (append != nullptr)
    text = "${1}" + DoubleDollars(append);
  else if (replace != nullptr)
    text = DoubleDollars(replace);
  else
    return false;
  if (std::strlen(prefix) >= URLREDIRECTTASK_TEXT_SIZE) return false;
  char digest[2 * HASH_MAXSIZE + 1];
  // The digest is taken from the unescaped prefix alone, so the same prefix gets the same rule
  // name whatever its text is.
  if (!Hash_ComputeHex(Hash_GetInterfaceByName("SHA1"), prefix,
                       static_cast<int32_t>(std::strlen(prefix)), digest, sizeof(digest)))
    return false;
  String_ToLower(digest);
  // The group spans the whole URL, which is what "${1}" puts back. The prefix "a.b/" becomes
  // "^(a\.b\/.*)"; with the append text "?x=1", "a.b/c" turns into "a.b/c?x=1".
  std::string escaped = "^(";
  for (const char *p = prefix; *p != '\0'; p++) {
    if (IsPatternCharacter(*p)) escaped += '\\';
    escaped += *p;
  }
  escaped += ".*)";
  return CopyOut(std::string("URLRedirectTask_") + digest, name, name_size) &&
         CopyOut(escaped, pattern, pattern_size) && CopyOut(text, replacement, replacement_size);
}

void *UrlRedirectTask_Create(Task *task) {
  return TASKLIB_CREATE(UrlRedirectTask, URLREDIRECTTASK_CLASS_ID, UrlRedirectTask_Delete, task,
                        UrlRedirectTask_OnTaskStart);
}

void UrlRedirectTask_Delete(void *handler_address) {
  TaskLib_DeleteHandler(handler_address, URLREDIRECTTASK_CLASS_ID, UrlRedirectTask_OnTaskStart);
}

bool UrlRedirectTask_OnTaskStart(void *user, const char *, const char *, const char *,
                                 Dictionary *) {
  Task *task = TaskLib_As<TaskHandler>(user, URLREDIRECTTASK_CLASS_ID)->task;
  Dictionary *args = Task_GetArgs(task);
  if (!Task_HasArg(task, "beginsWith")) {
    Task_Log(task, "beginsWith argument not defined");
    return TaskLib_Fail(task, "Task_Error_MissingArg");
  }
  // Used as written: a prefix or text is never expanded.
  PrefixWalk walk{task, nullptr, nullptr, 0, false};
  if (!Dictionary_GetString(args, "append", &walk.append)) walk.append = nullptr;
  if (walk.append == nullptr && !Dictionary_GetString(args, "replace", &walk.replace))
    walk.replace = nullptr;
  Dictionary_ForEachString(args, "beginsWith", &walk, AddPrefix);
  // The error depends on the count, not on the last result. With three prefixes of which the
  // second fails, the first rule stays, the third is not tried, and the task gets no error.
  if (walk.stored == 0) {
    Task_Log(task, "append/replace argument invalid or not defined");
    Task_AddError(task, "Task_Error_InvalidArg");
  }
  Task_Complete(task, nullptr);
  return true;
}

// ---- URLRedirectMacro -----------------------------------------------------------------------

namespace {

// Returns true for a value that does not fit as well, so one bad pair is logged and does not end
// the walk. An item without text is stored as an empty value.
bool SetWebMacro(void *user, const char *key, Dictionary *container, DictionaryItem *item) {
  Task *task = static_cast<Task *>(user);
  const char *raw = nullptr;
  if (!Dictionary_ItemGetText(container, item, &raw, nullptr) || raw == nullptr) raw = "";
  char *value = static_cast<char *>(KVT_ALLOC(URLREDIRECTTASK_TEXT_SIZE, 0));
  String_Copy(value, raw, URLREDIRECTTASK_TEXT_SIZE);
  // The copy above may have been cut, so the length of the raw text is tested before the copy is
  // used. Expansion happens in place and has to stay within the same 8192 bytes.
  if (std::strlen(raw) < URLREDIRECTTASK_TEXT_SIZE &&
      Task_ExpandMacros(task, value, URLREDIRECTTASK_TEXT_SIZE)) {
    Task_Log(task, "Adding url redirect macro %s = %s", key, value);
    WebGet_SetMacro(key, value);
  } else {
    Task_Log(task, "Url redirect macro %s does not fit", key);
  }
  KVT_FREE(value);
  return true;
}

} // namespace

void *UrlRedirectMacroTask_Create(Task *task) {
  return TASKLIB_CREATE(UrlRedirectMacroTask, URLREDIRECTMACROTASK_CLASS_ID,
                        UrlRedirectMacroTask_Delete, task, UrlRedirectMacroTask_OnTaskStart);
}

void UrlRedirectMacroTask_Delete(void *handler_address) {
  TaskLib_DeleteHandler(handler_address, URLREDIRECTMACROTASK_CLASS_ID,
                        UrlRedirectMacroTask_OnTaskStart);
}

bool UrlRedirectMacroTask_OnTaskStart(void *user, const char *, const char *, const char *,
                                      Dictionary *) {
  Task *task = TaskLib_As<TaskHandler>(user, URLREDIRECTMACROTASK_CLASS_ID)->task;
  if (!Task_ForEachKeyValue(task, task, SetWebMacro)) {
    Task_Log(task, "keyValuePairs/key argument not defined");
    Task_AddError(task, "Task_Error_MissingArg");
  }
  Task_Complete(task, nullptr);
  return true;
}

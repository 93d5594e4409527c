/*
 * Runs a package installation for a workflow task and reports its course back to that task. The
 * task handler checks the arguments, copies them into an engine and starts the engine's thread. On
 * that thread MSInstaller_OnMessage turns installer messages into progress state and "Event"
 * notifications, and MSInstaller_Run closes with one "Complete" notification. Notifications carry
 * copies of the numbers, so the task side does not read the engine's progress fields. The setters
 * take no lock, so they belong before MSInstaller_Start, which succeeds once per engine.
 */
#include "workflow/linux/msinstaller.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "core/notification.h"
#include "core/str.h"
#include "workflow/linux/msinstaller-internal.h"

static const char kModule[] = "workflow/linux/msinstaller";

namespace {

// Ties a message kind to its log name, the event number posted for it and the answer
// MSInstaller_OnMessage gives back.
struct KindRow {
  uint32_t kind;
  const char *name;
  int32_t event; // 0: none
  int32_t answer;
};

// Progress has event 1 and ActionData event 10, so one ActionData message can post twice: 1 with
// the new position, then 10 from its row here.
const KindRow kKinds[] = {
    {MSINSTALLER_FATAL_EXIT, "Fatal exit", 2, 1},
    {MSINSTALLER_ERROR, "Error", 2, 1},
    {MSINSTALLER_WARNING, "Warning", 2, 1},
    {MSINSTALLER_USER, "User", 5, 1},
    {MSINSTALLER_INFO, "Info", 6, 1},
    {MSINSTALLER_FILES_IN_USE, "FilesInUse", 7, 0},
    {MSINSTALLER_RESOLVE_SOURCE, "ResolveSource", 0, 0},
    {MSINSTALLER_OUT_OF_DISK_SPACE, "OutOfDiskSpace", 8, 1},
    {MSINSTALLER_ACTION_START, "ActionStart", 9, 1},
    {MSINSTALLER_ACTION_DATA, "ActionData", 10, 1},
    {MSINSTALLER_PROGRESS, "Progress", 1, 1},
    {MSINSTALLER_INITIALIZE, "Initialize", 11, 1},
    {MSINSTALLER_TERMINATE, "Terminate", 12, 1},
    {MSINSTALLER_SHOW_DIALOG, "ShowDialog", 0, 1},
};
// Its event 0 and answer 0 mean that a kind without a row, such as MSINSTALLER_COMMON_DATA, is
// logged but not posted.
const KindRow kUnknownKind = {0, "Unknown", 0, 0};

// Searches by value, since kinds are high bits and no array index. The result refers to a static
// row, so callers may keep the reference.
const KindRow &KindOf(uint32_t kind) {
  for (const KindRow &row : kKinds)
    if (row.kind == kind) return row;
  return kUnknownKind;
}

MSInstaller *AsEngine(void *engine) {
  KVT_CHECK_CLASS(engine, MSINSTALLER_CLASS_ID);
  return static_cast<MSInstaller *>(engine);
}

MsiTask *AsMsi(void *user) { return TaskLib_As<MsiTask>(user, MSITASK_CLASS_ID); }

// Serves as the engine's info.output hook: it passes the engine's log lines on to the debug log
// under this module's name.
void EngineOutput(void *, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Debug_LogV(LOG_DEBUG, kModule, __LINE__, 0, true, format, args);
  va_end(args);
}

} // namespace

void MSInstaller_Log(MSInstaller *engine, const char *format, ...) {
  // The level test comes first, so a disabled log costs no formatting.
  if (!Class_InfoIsLogEnabled(&engine->info, 0)) return;
  va_list args;
  va_start(args, format);
  Class_InfoPrintV(&engine->info, 0, format, args);
  va_end(args);
}

namespace {

// Copies all of the text or nothing: a String_Copy result of size or more counts as cut, and the
// buffer is then emptied, so no half path or half property list stays behind. Null is stored as an
// empty text.
bool CopyWhole(char *out, const char *text, int32_t size) {
  if (text == nullptr) text = "";
  if (String_Copy(out, text, size) < size) return true;
  out[0] = '\0';
  return false;
}

// Sends a snapshot of position and total along with the text. The engine's instance id is the
// sender, which is how the observers set up in MsiTask_Create hear their own engine and no other.
void PostEvent(MSInstaller *engine, int32_t event, const char *text) {
  Dictionary *info = Dictionary_Create();
  Dictionary_SetBoolean(info, "canRemote", false);
  Dictionary_SetInt64(info, "type", event);
  Dictionary_SetString(info, "message", text);
  Dictionary_SetInt64(info, "progress", engine->position);
  Dictionary_SetInt64(info, "total", engine->total);
  NotificationCenter_FireAfterDelay("MSInstaller", "Event", engine->header.InstanceId, 0, info);
  Dictionary_Release(&info);
}

// Takes 64 bits so that the caller's sum cannot overflow before it is cut to 0..total. With total
// 10000, a position of 9990 plus 20 ticks gives 10000.
int32_t Clamp(int64_t value, int32_t total) {
  if (value < 0) return 0;
  if (value > total) return total;
  return static_cast<int32_t>(value);
}

// The first field selects the form: 0 resets the bar, 1 sets the ticks per ActionData message, 2
// moves the position. Other forms change nothing.
void ApplyProgress(MSInstaller *engine, const int32_t fields[4]) {
  switch (fields[0]) {
  case 0:
    engine->total = fields[1];
    engine->forward = fields[2] == 0;
    // Reads script_in_progress as the previous reset left it, so this line must stay above the one
    // that updates it. Fields {0, 10000, 0, 0} after a plain reset give position 0; a nonzero
    // third field means counting down and starts at 10000.
    engine->position = fields[2] != 0 || engine->script_in_progress ? engine->total : 0;
    engine->script_in_progress = fields[3] == 1;
    break;
  case 1:
    engine->action_data_progress = fields[2] != 0;
    engine->action_ticks = fields[1];
    break;
  case 2:
    // Before a reset has set a total there is no scale to move on, so the report is dropped.
    if (engine->total != 0)
      engine->position += engine->forward ? fields[1] : -fields[1];
    break;
  default:
    break;
  }
}

// ---- Properties --------------------------------------------------------------------------

bool NeedsQuotes(const char *value) {
  // Checks for the characters at which ReadToken would split or regroup the text. An empty value
  // needs no quotes: NAME= reads back as an empty value.
  for (const char *p = value; *p != '\0'; p++)
    if (*p == ' ' || *p == '\t' || *p == '"') return true;
  return false;
}

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// Names the maintainer scripts' environment must keep: the loader's, the
// shell's and the package tools' own.
bool IsReservedName(const std::string &name) {
  // Exact names must match whole, so PATHS is allowed while PATH is not; a prefix also catches
  // itself, so the bare name LD_ is reserved.
  static const char *const kExact[] = {"PATH", "IFS", "ENV", "BASH_ENV", "SHELL", "HOME"};
  static const char *const kPrefixes[] = {"LD_", "APT_", "DPKG_", "DEBIAN_", "DEBCONF_"};
  for (const char *exact : kExact)
    if (name == exact) return true;
  for (const char *prefix : kPrefixes)
    if (name.compare(0, strlen(prefix), prefix) == 0) return true;
  return false;
}

bool CheckName(const std::string &name, std::string *error) {
  // The empty test guards name[0]. A bare "=x" in the text produces such an empty name and is
  // refused here.
  bool valid = !name.empty() && IsNameStart(name[0]);
  for (char c : name) valid = valid && IsNameChar(c);
  if (!valid) {
    *error = "property name \"" + name + "\" is not of the form [A-Z_][A-Z0-9_]*";
    return false;
  }
  if (IsReservedName(name)) {
    *error = "property name \"" + name + "\" is reserved";
    return false;
  }
  return true;
}

// One blank-separated token: quotes group (a doubled quote inside them is a
// literal one) and are removed. False for an unterminated quote.
bool ReadToken(const char **cursor, std::string *token, bool *had_equals, size_t *equals_at) {
  // Walks the text with one flag for being inside quotes. DIR="a ""b""" yields the token DIR=a "b"
  // with equals_at 3. The cursor ends on the blank or the terminator that stopped the token, so
  // the next call can go on from there.
  const char *p = *cursor;
  bool quoted = false;
  *had_equals = false;
  token->clear();
  for (; *p != '\0'; p++) {
    if (quoted) {
      // Tests for a doubled quote before a closing one; the other way round, every doubled quote
      // would end the group.
      if (*p == '"' && p[1] == '"') {
        *token += '"';
        p++;
      } else if (*p == '"') {
        quoted = false;
      } else {
        *token += *p;
      }
      continue;
    }
    if (*p == ' ' || *p == '\t') break;
    if (*p == '"') {
      quoted = true;
      continue;
    }
    // Only the first "=" outside quotes divides name from value, so later ones belong to the
    // value. The offset counts characters of the unquoted token, not of the source text.
    if (*p == '=' && !*had_equals) {
      *had_equals = true;
      *equals_at = token->size();
    }
    *token += *p;
  }
  *cursor = p;
  return !quoted;
}


} // namespace

// ---- The engine ----------------------------------------------------------------------------

static void MSInstaller_Delete(void *engine_address) {
  // Is called through the class's release, with the address of the owner's pointer, which it
  // clears at the end.
  KVT_CHECK_POINTER(engine_address);
  MSInstaller **address = static_cast<MSInstaller **>(engine_address);
  MSInstaller *engine = AsEngine(*address);
  if (engine->thread != nullptr) {
    // The thread uses the engine until MSInstaller_Run returns, so it must be asked to stop and
    // joined before the memory is freed. MSInstaller_OnMessage sees the request at its next
    // message and answers cancel.
    Thread_RequestStop(Thread_GetId(engine->thread));
    Thread_Join(-1, &engine->thread);
  }
  Class_UntrackInstance(engine);
  KVT_FREE(engine);
  *address = nullptr;
}

MSInstaller *MSInstaller_Create() {
  MSInstaller *engine = KVT_CLASS_CREATE(MSInstaller, MSINSTALLER_CLASS_ID, MSInstaller_Delete);
  // The id must exist before anyone observes the engine, because notifications are matched by it.
  Class_AssignInstanceId(engine);
  Class_TrackInstance(engine);
  engine->info.object = engine;
  engine->info.class_name = "MSInstaller";
  engine->info.log_level = -1;
  engine->info.output = EngineOutput;
  engine->silent = true;
  engine->forward = true;
  return engine;
}

bool MSInstaller_Release(MSInstaller **engine) {
  return KVT_RELEASE_CLASS(engine, MSINSTALLER_CLASS_ID);
}

bool MSInstaller_SetPackagePath(MSInstaller *engine, const char *path) {
  return CopyWhole(AsEngine(engine)->package_path, path, MSINSTALLER_PATH_SIZE);
}

// The text is stored as given; MsiTask_Configure has it checked by MSInstaller_ParseProperties
// first.
bool MSInstaller_SetProperties(MSInstaller *engine, const char *properties) {
  return CopyWhole(AsEngine(engine)->properties, properties, MSINSTALLER_PROPERTIES_SIZE);
}

bool MSInstaller_SetSilent(MSInstaller *engine, bool silent) {
  AsEngine(engine)->silent = silent;
  return true;
}

bool MSInstaller_SetLogging(MSInstaller *engine, bool logging) {
  AsEngine(engine)->logging = logging;
  return true;
}

bool MSInstaller_SetLogFile(MSInstaller *engine, const char *path) {
  return CopyWhole(AsEngine(engine)->log_file, path, MSINSTALLER_PATH_SIZE);
}

bool MSInstaller_Start(MSInstaller *engine) {
  AsEngine(engine);
  // The pointer stays set after the thread has ended, so an engine cannot be started again.
  if (engine->thread != nullptr) return false;
  if (!Thread_Create(&engine->thread, engine, MSInstaller_Run)) {
    // Clearing the pointer keeps MSInstaller_Delete from joining a thread that was not made, and
    // leaves another start possible.
    engine->thread = nullptr;
    return false;
  }
  Thread_SetName(engine->thread, "MSInstaller");
  return true;
}

uint32_t MSInstaller_Run(void *user) {
  MSInstaller *engine = AsEngine(user);
  MSInstaller_Log(engine, "Starting product [%s %s]", engine->package_path, engine->properties);
  // This value stands when no package path was set, so that case also ends in a "Complete" with
  // exitCode 1603.
  int32_t result = MSINSTALLER_RESULT_FAILED;
  if (engine->package_path[0] == '\0')
    MSInstaller_Log(engine, "No package given");
  else
    result = MSInstaller_Install(engine);
  MSInstaller_Log(engine, "Finished product (%d)", result);
  Dictionary *info = Dictionary_Create();
  Dictionary_SetBoolean(info, "canRemote", false);
  Dictionary_SetBoolean(info, "successful", result == 0);
  Dictionary_SetInt64(info, "exitCode", result);
  // Fired last from the thread that posted the events. The outcome travels in this dictionary; the
  // thread's own return value is 0 in both cases.
  NotificationCenter_FireAfterDelay("MSInstaller", "Complete", engine->header.InstanceId, 0, info);
  Dictionary_Release(&info);
  return 0;
}

// Must run on the installer thread, because it changes the progress fields without a lock and
// polls that thread's stop request.
int32_t MSInstaller_OnMessage(MSInstaller *engine, uint32_t type, const char *text) {
  AsEngine(engine);
  // Empty text answers 0 before the stop check, so such a message neither posts anything nor
  // reports a cancel.
  if (text == nullptr || text[0] == '\0') return 0;
  // Bits outside the mask are dropped, so flags in the type do not disturb the table lookup.
  uint32_t kind = type & MSINSTALLER_KIND_MASK;
  const KindRow &row = KindOf(kind);
  MSInstaller_Log(engine, "Received event 0x%08X:%s [%s]", kind, row.name, text);
  // A zero wait only polls. It stands before the switch, so a cancelled run leaves the progress
  // state as it was.
  if (Thread_WaitForStop(0)) {
    MSInstaller_Log(engine, "Quitting early");
    return MSINSTALLER_ANSWER_CANCEL;
  }
  switch (kind) {
  case MSINSTALLER_ACTION_START:
    // Each action must switch on action-data progress anew with a progress message of form 1;
    // otherwise its data messages would move the bar by the previous action's ticks.
    engine->action_data_progress = false;
    break;
  case MSINSTALLER_ACTION_DATA:
    if (engine->total == 0) return 1;
    if (engine->action_data_progress) {
      // Widened before negation, so even the smallest 32-bit tick count can be negated.
      int64_t step = engine->forward ? engine->action_ticks : -int64_t{engine->action_ticks};
      engine->position = Clamp(engine->position + step, engine->total);
      PostEvent(engine, MSINSTALLER_EVENT_PROGRESS, text);
    }
    break;
  case MSINSTALLER_PROGRESS: {
    int32_t fields[4];
    // Unreadable progress text is answered as handled, with no state change and no event.
    if (!MSInstaller_ParseProgress(text, fields)) return 1;
    ApplyProgress(engine, fields);
    MSInstaller_Log(engine, "Progress %d/%d [%d:%d]", engine->position, engine->total,
        engine->script_in_progress ? 1 : 0, engine->forward ? 1 : 0);
    break;
  }
  default:
    break;
  }
  if (row.event != 0) PostEvent(engine, row.event, text);
  return row.answer;
}

// Scans labelled numbers and stops where the form is complete: "1: 2 2: 25" gives {2, 25, 0, 0}.
// Fields not present stay 0. After false the array may be partly filled and must not be used.
bool MSInstaller_ParseProgress(const char *text, int32_t fields[4]) {
  KVT_CHECK_POINTER(fields);
  if (text == nullptr || text[0] == '\0') return false;
  for (int i = 0; i < 4; i++) fields[i] = 0;
  const char *p = text;
  for (;;) {
    while (*p == ' ') p++;
    if (*p == '\0') return true;
    char field = *p++;
    if (field < '1' || field > '4') return false;
    while (*p == ':' || *p == ' ') p++;
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    if (field == '1') {
      // The form is a single digit; the digit loop further down skips the rest of a longer number.
      fields[0] = *p - '0';
    } else {
      char *end = nullptr;
      // Base 0 accepts 0x for hexadecimal and reads a leading 0 as octal. Digits strtol leaves
      // over, as the 8 in "08", are skipped below.
      long value = strtol(p, &end, 0);
      fields[field - '1'] = static_cast<int32_t>(value > INT32_MAX ? INT32_MAX : value);
      p = end;
    }
    while (isdigit(static_cast<unsigned char>(*p))) p++;
    // The remaining fields have no meaning for forms 2 and 3, nor after the third field for form
    // 1, so whatever follows is not even checked.
    if (field == '2' && (fields[0] == 2 || fields[0] == 3)) return true;
    if (field == '3' && fields[0] == 1) return true;
    if (field == '4') return true;
  }
}

// Builds the whole line first and copies it at the end, so a failure leaves out empty. A String
// DIR with a "b" and a Boolean QUIET give DIR="a ""b""" QUIET, which MSInstaller_ParseProperties
// reads back.
bool MSInstaller_FormatProperties(Dictionary *properties, char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  if (size <= 0) return false;
  out[0] = '\0';
  std::string line;
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(properties, &item); item != nullptr;
       Dictionary_ItemGetNext(properties, item, &item)) {
    const char *key = nullptr;
    if (!Dictionary_ItemGetKey(properties, item, &key) || key == nullptr) continue;
    int32_t kind = Dictionary_ItemGetKind(properties, item);
    // Items of other kinds, numbers among them, are left out without an error.
    if (kind != DICTIONARY_KIND_STRING && kind != DICTIONARY_KIND_BOOLEAN) continue;
    // A name that would not read back as one name is refused, not split.
    if (key[0] == '\0' || strpbrk(key, " \t\"=") != nullptr) return false;
    std::string pair;
    if (kind == DICTIONARY_KIND_STRING) {
      const char *value = nullptr;
      Dictionary_ItemGetText(properties, item, &value, nullptr);
      if (value == nullptr) value = "";
      pair = std::string(key) + "=";
      if (NeedsQuotes(value)) {
        pair += '"';
        for (const char *p = value; *p != '\0'; p++) pair += *p == '"' ? std::string("\"\"") : std::string(1, *p);
        pair += '"';
      } else {
        pair += value;
      }
    } else {
      // Only the name of a Boolean item is written; its value is not looked at.
      pair = key;
    }
    if (!line.empty()) line += ' ';
    line += pair;
  }
  return CopyWhole(out, line.c_str(), size);
}

// Splits with ReadToken, then checks each name before storing the pair. Null or blank text gives
// an empty list. On false the list may still hold the pairs read before the bad one.
bool MSInstaller_ParseProperties(const char *text, MSInstallerProperties *properties,
                                 std::string *error) {
  KVT_CHECK_POINTER(properties);
  KVT_CHECK_POINTER(error);
  properties->clear();
  const char *p = text != nullptr ? text : "";
  for (;;) {
    while (*p == ' ' || *p == '\t') p++;
    if (*p == '\0') return true;
    std::string token;
    bool had_equals = false;
    size_t equals_at = 0;
    if (!ReadToken(&p, &token, &had_equals, &equals_at)) {
      *error = "unterminated quote";
      return false;
    }
    std::string name = had_equals ? token.substr(0, equals_at) : token;
    // For "DIR=" the offset equals the token's length, which substr accepts, giving an empty
    // value.
    std::string value = had_equals ? token.substr(equals_at + 1) : "1";
    if (!CheckName(name, error)) return false;
    // A bare REMOVE has the value "1" by now and is refused too.
    if (name == "REMOVE" && !String_EqualsIgnoreCase(value.c_str(), "ALL")) {
      *error = "REMOVE=" + value + " names features, which packages do not have (only ALL)";
      return false;
    }
    for (const auto &earlier : *properties) {
      if (earlier.first == name) {
        *error = "property \"" + name + "\" is given twice";
        return false;
      }
    }
    properties->emplace_back(name, value);
  }
}

// ---- The task ----------------------------------------------------------------------------

void *MsiTask_Create(Task *task) {
  // The observers are registered here, before any start, so no notification of the engine can be
  // missed.
  MsiTask *msi = TASKLIB_CREATE(MsiTask, MSITASK_CLASS_ID, MsiTask_Delete, task, MsiTask_OnTaskStart);
  msi->engine = MSInstaller_Create();
  msi->report_status = true;
  msi->report_progress = true;
  const char *id = msi->engine->header.InstanceId;
  NotificationCenter_AddInstanceObserver("MSInstaller", "Event", id, msi, MsiTask_OnInstallerEvent);
  NotificationCenter_AddInstanceObserver("MSInstaller", "Complete", id, msi,
                                         MsiTask_OnInstallerComplete);
  return msi;
}

void MsiTask_Delete(void *handler_address) {
  KVT_CHECK_POINTER(handler_address);
  MsiTask *msi = AsMsi(*static_cast<void **>(handler_address));
  // The id lies inside the engine, so the observers must be removed before the engine is released.
  // That release may wait for the installer thread.
  const char *id = msi->engine->header.InstanceId;
  NotificationCenter_RemoveInstanceObserver("MSInstaller", "Event", id, msi,
                                            MsiTask_OnInstallerEvent);
  NotificationCenter_RemoveInstanceObserver("MSInstaller", "Complete", id, msi,
                                            MsiTask_OnInstallerComplete);
  MSInstaller_Release(&msi->engine);
  TaskLib_DeleteHandler(handler_address, MSITASK_CLASS_ID, MsiTask_OnTaskStart);
}

// The task's flags are on unless the workflow turns them off.
static bool MsiTask_GetFlag(Task *task, const char *name) {
  bool value = true;
  if (Task_HasArg(task, name)) Task_GetArgBool(task, name, &value);
  return value;
}

// Hands the task's arguments to the engine; false (with the reason logged)
// for one that cannot be used whole.
static bool MsiTask_Configure(MsiTask *msi, char *properties) {
  // The caller's buffer must hold MSINSTALLER_PROPERTIES_SIZE bytes and start out empty: without a
  // "properties" argument it is parsed as it stands.
  Task *task = msi->task;
  MSInstaller *engine = msi->engine;
  char path[MSINSTALLER_PATH_SIZE];
  if (!Task_GetArgString(task, "path", path, sizeof(path))) {
    Task_Log(task, "\"path\" argument is too long");
    return false;
  }
  MSInstaller_SetPackagePath(engine, path);
  Dictionary *dictionary = nullptr;
  if (Dictionary_GetDictionary(Task_GetArgs(task), "properties", &dictionary) &&
      !MSInstaller_FormatProperties(dictionary, properties, MSINSTALLER_PROPERTIES_SIZE)) {
    Task_Log(task, "\"properties\" argument does not fit or has a name that is no single word");
    return false;
  }
  // The pairs serve only as a check with a readable reason; the engine gets the text itself.
  MSInstallerProperties pairs;
  std::string error;
  if (!MSInstaller_ParseProperties(properties, &pairs, &error)) {
    Task_Log(task, "\"properties\" argument refused: %s", error.c_str());
    return false;
  }
  MSInstaller_SetProperties(engine, properties);
  msi->report_status = MsiTask_GetFlag(task, "reportStatus");
  msi->report_progress = MsiTask_GetFlag(task, "reportProgress");
  MSInstaller_SetSilent(engine, MsiTask_GetFlag(task, "silent"));
  if (Task_HasArg(task, "logFilename")) {
    char log_file[MSINSTALLER_PATH_SIZE];
    if (!Task_GetArgString(task, "logFilename", log_file, sizeof(log_file))) {
      Task_Log(task, "\"logFilename\" argument is too long");
      return false;
    }
    MSInstaller_SetLogFile(engine, log_file);
    // Logging is turned on by a file name alone.
    MSInstaller_SetLogging(engine, true);
  }
  return true;
}

bool MsiTask_OnTaskStart(void *user, const char *, const char *, const char *, Dictionary *) {
  MsiTask *msi = AsMsi(user);
  Task *task = msi->task;
  if (!Task_HasArg(task, "path")) return TaskLib_FailMissing(task, "path");
  char properties[MSINSTALLER_PROPERTIES_SIZE] = "";
  if (!MsiTask_Configure(msi, properties)) return TaskLib_Fail(task, "Task_Error_InvalidArg");
  Task_Log(task, "Running installer %s %s", msi->engine->package_path, properties);
  // On success the task stays open and MsiTask_OnInstallerComplete finishes it. Without a thread
  // no such notification would come, so the task is completed here.
  if (!MSInstaller_Start(msi->engine)) {
    Task_AddErrorFromMap(task, -1, "Msi_Error_Install");
    Task_Complete(task, nullptr);
  }
  return true;
}

bool MsiTask_OnInstallerEvent(void *user, const char *, const char *, const char *,
                              Dictionary *info) {
  MsiTask *msi = AsMsi(user);
  Task *task = msi->task;
  // Events already queued can arrive after a cancel and must not touch a finished task.
  if (info == nullptr || Task_IsComplete(task)) return true;
  int64_t kind = 0;
  Dictionary_GetInt64(info, "type", &kind);
  if (kind == MSINSTALLER_EVENT_PROGRESS && msi->report_progress) {
    int64_t progress = 0;
    int64_t total = 0;
    Dictionary_GetInt64(info, "progress", &progress);
    Dictionary_GetInt64(info, "total", &total);
    Task_Log(task, "Progress %.02f/%.02f", static_cast<double>(progress), static_cast<double>(total));
    // 2500 of 10000 reports 0.25. A total of 0 reports 0 instead of dividing by it, and a position
    // beyond the total is capped at 1 below.
    double fraction = total > 0 ? static_cast<double>(progress) / static_cast<double>(total) : 0;
    Task_ReportProgress(task, fraction < 1 ? fraction : 1);
  } else if (kind == MSINSTALLER_EVENT_ACTION_START && msi->report_status) {
    const char *message = nullptr;
    if (!Dictionary_GetString(info, "message", &message) || message == nullptr) return true;
    // "Action 10:20:30: pkg. Unpacking" reports "Unpacking". A message without ". " or with
    // nothing after it leaves the status as it was.
    const char *stop = strstr(message, ". ");
    if (stop != nullptr && stop[2] != '\0') Task_ReportStatusText(task, stop + 2);
  }
  return true;
}

bool MsiTask_OnInstallerComplete(void *user, const char *, const char *, const char *,
                                 Dictionary *info) {
  MsiTask *msi = AsMsi(user);
  Task *task = msi->task;
  // A cancelled task completed at once; the installer's end finds it so.
  if (Task_IsComplete(task)) return true;
  bool successful = false;
  // These defaults make a notification without data count as a failure.
  int64_t code = MSINSTALLER_RESULT_FAILED;
  if (info != nullptr) {
    Dictionary_GetBoolean(info, "successful", &successful);
    Dictionary_GetInt64(info, "exitCode", &code);
  }
  int32_t exit_code = static_cast<int32_t>(code);
  Task_Log(task, "Successful %d ExitCode 0x%04x (%d)", successful ? 1 : 0,
           static_cast<uint32_t>(exit_code), exit_code);
  // Progress is set to full because the last event may have stopped short of it. Errors are added
  // before Task_Complete, which ends the task either way.
  if (successful)
    Task_ReportProgress(task, 1);
  else
    Task_AddErrorFromMap(task, exit_code, "Msi_Error_Install");
  Task_Complete(task, nullptr);
  return true;
}

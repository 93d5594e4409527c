// Crash reporting: the handler's set-up, the reporter's command line, and the
// reporter role (report file, send or delete).
#include "host/crashreport.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/analytics.h"
#include "core/base64.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/json.h"
#include "core/linux/nativeui.h"
#include "core/linux/platform.h"
#include "core/log.h"
#include "core/str.h"
#include "host/hostexit.h"
#include "host/linux/crashhandler.h"
#include "skin/l10n.h"
#include "workflow/workflowapp.h"

static const char kModule[] = "host/crashreport";

namespace {

constexpr int64_t kMaxDumpBytes = 64 * 1024 * 1024;

struct CrashReportState {
  char crash_id[64] = {};
  bool test_mode = false;
  bool installed = false;
  CrashReportCallback callback = nullptr;
  CrashReportOptionFilter filter = nullptr;
  std::string reporter_program;
  // The reporter's console handling: the handler it passes events on to,
  // and whether an event asked the run to end.
  DebugConsoleHandler chained_console = nullptr;
  std::atomic<bool> ending{false};
  // The crashed process's last log line, made at install: the handler may
  // not format.
  std::string running_line;
  Logger *log = nullptr;
};
CrashReportState g_report;

// Options of the reporter role itself, never forwarded a second time.
bool IsReporterOption(const char *name) {
  static const char *const kOwn[] = {"crashreport", "crashid", "crashsession", "crashautosend",
                                     "debugfileid"};
  for (const char *own : kOwn)
    if (String_CompareIgnoreCase(name, own) == 0) return true;
  return false;
}

// session NULL: this run's.
std::vector<std::string> BuildReporterArguments(const char *id, const char *session_id = nullptr) {
  std::vector<std::string> argv;
  char program[4096];
  if (!g_report.reporter_program.empty())
    argv.push_back(g_report.reporter_program);
  else if (Platform_GetModuleFileName(nullptr, program, sizeof(program)))
    argv.push_back(program);
  else
    return argv;
  char session[128] = {};
  if (session_id != nullptr)
    String_Copy(session, session_id, sizeof(session));
  else
    Analytics_GetSessionId(session, sizeof(session));
  argv.push_back("--crashreport");
  argv.push_back(std::string("--crashid=") + id);
  argv.push_back(std::string("--crashsession=") + session);
  if (CommandLine_HasOption(nullptr, "crashautosend")) argv.push_back("--crashautosend");
  int32_t count = 0;
  char **args = CommandLine_GetArgv(&count);
  for (int32_t i = 1; args != nullptr && i < count; i++) {
    char name[256];
    if (strncmp(args[i], "--", 2) != 0 ||
        !CommandLine_GetOptionName(args[i], name, sizeof(name)) || IsReporterOption(name) ||
        g_report.filter == nullptr || !g_report.filter(name, 2))
      continue;
    std::string option = std::string("--") + name;
    const char *value = nullptr;
    if (CommandLine_FindOptionValue(args[i], &value) && value != nullptr) {
      char unquoted[COMMAND_LINE_SIZE];
      if (CommandLine_GetOptionValue(args[i], unquoted, sizeof(unquoted)))
        option += std::string("=") + unquoted;
    }
    argv.push_back(option);
  }
  // The reporter logs to a file of its own.
  argv.push_back("--debugfileid=crash");
  return argv;
}

bool StartReporter(void *, const char *, const char *) {
  if (g_report.log != nullptr)
    Log_WriteFromSignal(g_report.log, LOG_DEBUG, g_report.running_line.data(),
                        g_report.running_line.size());
  return CrashHandler_StartReporter();
}

bool ReadDump(const char *path, std::string *bytes) {
  File *file = File_Create();
  bool ok = File_Open(file, path, FILE_MODE_READ | FILE_MODE_NO_FOLLOW);
  int64_t size = 0;
  ok = ok && File_GetLength(file, &size) && size <= kMaxDumpBytes;
  if (ok) {
    bytes->resize(static_cast<size_t>(size));
    int32_t done = 0;
    while (ok && done < size) {
      int32_t count = 0;
      ok = File_Read(file, bytes->data() + done, static_cast<int32_t>(size - done), &count) &&
           count > 0;
      done += count;
    }
  }
  File_Close(file);
  File_Delete(&file);
  return ok;
}

bool AskToSend() {
  char text[2048] = "Crash_Message";
  char title[512] = "Crash_Title";
  L10n_Localize(text, sizeof(text));
  L10n_Localize(title, sizeof(title));
  return NativeUI_MessageBox(nullptr, text, title, NATIVEUI_MB_YESNO | NATIVEUI_MB_ICONERROR) ==
         NATIVEUI_IDYES;
}

// On the console watcher's thread: the question nobody will answer now
// ends, and the host's own handling makes the run end as cancelled.
bool OnReporterConsoleEvent(uint32_t event) {
  g_report.ending = true;
  NativeUI_EndDialogs();
  return g_report.chained_console == nullptr || g_report.chained_console(event);
}

bool IsEnding() { return g_report.ending || HostExit_IsCancelRequested(); }

enum class Decision { kSend, kDelete, kKeep };

// A run asked to end (SIGTERM, ...) before or while asking keeps the report
// for the next start: nobody said No.
Decision Decide() {
  g_report.chained_console = Debug_GetConsoleHandler();
  Debug_SetConsoleHandler(OnReporterConsoleEvent);
  bool yes = CommandLine_HasOption(nullptr, "crashautosend") || (!IsEnding() && AskToSend());
  Debug_SetConsoleHandler(g_report.chained_console);
  if (IsEnding()) return Decision::kKeep;
  return yes ? Decision::kSend : Decision::kDelete;
}

// ---- Notes: what the crashed process knew, kept ready for its handler ----------

// The slots of the notes the handler writes beside a dump.
enum : int { kNoteCrashEvent = 0, kNoteQueuedEvents = 1 };

// One builder at a time, so that the text published last is the newest.
// Recursive: expanding a macro may add one.
std::recursive_mutex g_notes_lock;

// root's only child as JSON text; "" when it cannot be written.
std::string JsonText(Dictionary *root) {
  JSON *json = Json_Create();
  Json_SetDictionary(json, root);
  int32_t length = 0;
  std::string text;
  if (Json_GetWriteLength(json, &length)) {
    text.resize(static_cast<size_t>(length));
    if (!Json_WriteBuffer(json, text.data(), length, &length)) length = 0;
    text.resize(static_cast<size_t>(length));
  }
  Json_Release(&json);
  return text;
}

// The crash event as this process reports it: its macros, its session.
void PublishCrashEvent() {
  Dictionary *root = Dictionary_Create();
  Dictionary *crash = nullptr;
  Dictionary_AddDictionary(root, nullptr, &crash, nullptr);
  WorkflowApp_ReportCrash("Native", crash);
  CrashHandler_PublishNote(kNoteCrashEvent, JsonText(root));
  Dictionary_Release(&root);
}

void PublishQueuedEvents() {
  Dictionary *root = Dictionary_Create();
  Dictionary *events = nullptr;
  Dictionary_AddList(root, nullptr, &events, nullptr);
  Analytics_MoveQueued(events);
  CrashHandler_PublishNote(kNoteQueuedEvents, JsonText(root));
  Dictionary_Release(&root);
}

void OnAnalyticsChange(uint32_t what) {
  std::lock_guard<std::recursive_mutex> guard(g_notes_lock);
  // The fields go into the crash event and every queued event alike.
  if ((what & ANALYTICS_CHANGE_FIELDS) != 0) PublishCrashEvent();
  PublishQueuedEvents();
}

void OnMacroChange() {
  std::lock_guard<std::recursive_mutex> guard(g_notes_lock);
  PublishCrashEvent();
}

void WatchNotes(bool on) {
  Analytics_SetChangeObserver(on ? OnAnalyticsChange : nullptr);
  WorkflowApp_SetMacroObserver(on ? OnMacroChange : nullptr);
  if (on) OnAnalyticsChange(ANALYTICS_CHANGE_FIELDS | ANALYTICS_CHANGE_QUEUE);
}

// The crashed process's notes: its crash event and its queued events (NULL
// for what it did not leave). The notes dictionary is the caller's.
Dictionary *ReadNotes(const std::string &path, Dictionary **crash, Dictionary **queued) {
  *crash = *queued = nullptr;
  std::string text;
  if (!File_Exists(path.c_str())) return nullptr;
  Dictionary *notes = Dictionary_Create();
  JSON *json = Json_Create();
  Json_SetDictionary(json, notes);
  Dictionary *parts = nullptr;
  if (ReadDump(path.c_str(), &text) && text.size() < INT32_MAX &&
      Json_ReadBuffer(json, text.data(), static_cast<int32_t>(text.size())) &&
      Dictionary_GetListAtIndex(notes, 0, &parts)) {
    Dictionary_GetDictionaryAtIndex(parts, kNoteCrashEvent, crash);
    Dictionary_GetListAtIndex(parts, kNoteQueuedEvents, queued);
  } else {
    KVT_LOG(LOG_ERROR, 0, "Unable to read crash notes [%s]", path.c_str());
  }
  Json_Release(&json);
  return notes;
}

// ---- Reports kept by an earlier run -----------------------------------------------

struct KeptSearch {
  const char *current;
  std::string found;
};

bool FindKeptReport(DirectoryList *, void *user, int32_t, const char *path) {
  KeptSearch *search = static_cast<KeptSearch *>(user);
  const char *name = strrchr(path, '/');
  name = name != nullptr ? name + 1 : path;
  std::string id(name);
  if (id.size() != 37 || id.compare(32, 5, ".json") != 0) return true;
  id.resize(32);
  if (!CrashReport_IsValidId(id.c_str()) || id == search->current) return true;
  search->found = id;
  return false;
}

// A report a reporter kept when its run was asked to end: a reporter for it
// starts now (one a start), which asks again, unless another reporter still
// handles it. The crashed run's session is in the report itself.
void StartKeptReporter(const char *directory) {
  KeptSearch search = {g_report.crash_id, ""};
  DirectoryList *list = DirectoryList_Create();
  DirectoryList_SetMaxDepth(list, 0);
  DirectoryList_SetCallback(list, &search, FindKeptReport);
  DirectoryList_Walk(list, directory, "*.json");
  DirectoryList_Delete(&list);
  if (search.found.empty()) return;
  std::vector<std::string> argv = BuildReporterArguments(search.found.c_str(), "");
  bool started = !argv.empty() && CrashHandler_StartDetached(argv);
  KVT_LOG(started ? LOG_INFO : LOG_ERROR, 0, "%s kept crash report [%s]",
          started ? "Reporting" : "Unable to report", search.found.c_str());
}

// The session of the report's crash event, for a reporter given none.
std::string SessionOfReport(Dictionary *list) {
  for (int32_t i = Dictionary_GetCount(list) - 1; i >= 0; i--) {
    Dictionary *event = nullptr;
    const char *name = nullptr, *session = nullptr;
    if (Dictionary_GetDictionaryAtIndex(list, i, &event) &&
        Dictionary_GetString(event, "event", &name) && name != nullptr &&
        strcmp(name, "CrashDump") == 0 && Dictionary_GetString(event, "session", &session) &&
        session != nullptr)
      return session;
  }
  return "";
}

} // namespace

bool CrashReport_IsValidId(const char *crash_id) {
  if (crash_id == nullptr || strlen(crash_id) != 32) return false;
  for (const char *p = crash_id; *p != 0; p++)
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F')))
      return false;
  return true;
}

bool CrashReport_GetDirectory(char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  // The name the configuration gives: the file itself is named only once a
  // line was written, and none may have been yet.
  std::string log = Log_GetCurrentFileName(Log_Get());
  if (!log.empty() && Path_GetDirectory(log.c_str(), out, size) && out[0] != 0)
    return Path_Normalize(out, size, true);
  // Without a log folder: a private one, since the dump names our code.
  char runtime[2048];
  if (!Platform_GetRuntimeDirectory(runtime, sizeof(runtime))) return false;
  std::string folder = std::string(runtime);
  if (folder.back() != '/') folder += '/';
  folder += "kvthost-crash/";
  if (!Platform_EnsurePrivateDirectory(folder.c_str())) return false;
  return String_Copy(out, folder.c_str(), size) < size;
}

bool CrashReport_BuildPath(const char *crash_id, const char *extension, char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  out[0] = 0;
  if (!CrashReport_IsValidId(crash_id) || extension == nullptr) return false;
  char folder[4096];
  if (!CrashReport_GetDirectory(folder, sizeof(folder))) return false;
  return String_Format(out, size, "%s%s%s", folder, crash_id, extension) < size;
}

bool CrashReport_HandlerCallback(void *context, const char *directory, const char *id) {
  return g_report.callback != nullptr && g_report.callback(context, directory, id);
}

bool CrashReport_InstallHandler(char *crash_id, const char *directory,
                                CrashReportCallback callback) {
  if (crash_id == nullptr || directory == nullptr || callback == nullptr) return false;
  g_report.callback = callback;
  std::vector<std::string> argv = BuildReporterArguments(crash_id);
  g_report.running_line = "Running crash dump reporting process (";
  for (size_t i = 1; i < argv.size(); i++) g_report.running_line += (i > 1 ? " " : "") + argv[i];
  g_report.running_line += ")";
  g_report.log = Log_Get();
  return CrashHandler_Install(directory, crash_id, argv, CrashReport_HandlerCallback, crash_id);
}

bool CrashReport_UninstallHandler() {
  CrashHandler_Uninstall();
  g_report.callback = nullptr;
  return true;
}

bool CrashReport_Enable(bool test_mode) {
  if (!test_mode && Platform_IsDebuggerPresent()) {
    KVT_LOG(LOG_DEBUG, 0, "Crash reporting disabled to attached debugger");
    return true;
  }
  if (!Analytics_IsAllowed("CrashDump")) {
    KVT_LOG(LOG_DEBUG, 0, "Crash reporting disabled due to configuration");
    return true;
  }
  char directory[4096];
  if (!CrashReport_GetDirectory(directory, sizeof(directory))) return false;
  // The id is chosen now: the handler may not allocate or format.
  if (!String_GenerateId(g_report.crash_id, sizeof(g_report.crash_id), false)) return false;
  bool installed = CrashReport_InstallHandler(g_report.crash_id, directory, StartReporter);
  if (installed) {
    WatchNotes(true);
    KVT_LOG(LOG_DEBUG, 0, "Crash reporting enabled");
    // Once a start, by the process the user sees.
    if (!WorkflowApp_IsWorker() && !WorkflowApp_IsSelfUpdate()) StartKeptReporter(directory);
  }
  g_report.test_mode = test_mode;
  g_report.installed = installed;
  return installed;
}

bool CrashReport_Disable() {
  if (g_report.installed) {
    WatchNotes(false);
    CrashReport_UninstallHandler();
  }
  g_report.crash_id[0] = 0;
  g_report.test_mode = false;
  g_report.installed = false;
  return true;
}

bool CrashReport_IsReporterProcess() { return CommandLine_HasOption(nullptr, "crashreport"); }

bool CrashReport_OnMinidump(void *, const char *directory, const char *id) {
  if (directory == nullptr || !CrashReport_IsValidId(id)) return false;
  std::string dump_path = std::string(directory) + id + ".dmp";
  if (!File_Exists(dump_path.c_str())) {
    KVT_LOG(LOG_ERROR, 0, "Unable to locate crash dump [%s]", dump_path.c_str());
    return false;
  }
  std::string dump;
  if (!ReadDump(dump_path.c_str(), &dump)) {
    KVT_LOG(LOG_ERROR, 0, "Unable to open crash dump [%s]", dump_path.c_str());
    return false;
  }
  std::string encoded(static_cast<size_t>(Base64_GetEncodedSize(static_cast<int32_t>(dump.size()))),
                      '\0');
  int32_t encoded_length = 0;
  Base64_Encode(dump.data(), static_cast<int32_t>(dump.size()), encoded.data(),
                static_cast<int32_t>(encoded.size()), &encoded_length);
  encoded.resize(static_cast<size_t>(encoded_length));

  // The crashed process's queued events first, then its crash event; a
  // process that left no notes gets the crash event as this run makes it.
  Dictionary *noted_crash = nullptr, *noted_events = nullptr;
  Dictionary *notes =
      ReadNotes(std::string(directory) + id + ".notes", &noted_crash, &noted_events);
  Dictionary *root = Dictionary_Create();
  Dictionary *events = nullptr;
  Dictionary_AddList(root, nullptr, &events, nullptr);
  if (noted_events != nullptr) Dictionary_Merge(events, noted_events, 0);
  Dictionary *crash = nullptr;
  Dictionary_AddDictionary(events, nullptr, &crash, nullptr);
  if (noted_crash != nullptr)
    Dictionary_Merge(crash, noted_crash, DICTIONARY_MERGE_OVERWRITE);
  else
    WorkflowApp_ReportCrash("Native", crash);
  if (notes != nullptr) Dictionary_Release(&notes);
  Dictionary_SetString(crash, "minidump", encoded.c_str());
  std::string text = JsonText(root);
  Dictionary_Release(&root);
  std::string report_path = std::string(directory) + id + ".json";
  bool ok =
      !text.empty() && CrashHandler_WriteNewFile(report_path.c_str(), text.data(), text.size());
  if (!ok) KVT_LOG(LOG_ERROR, 0, "Unable to write crash json [%s]", report_path.c_str());
  return ok;
}

bool CrashReport_Delete(const char *crash_id) {
  const char *id = crash_id != nullptr ? crash_id : g_report.crash_id;
  char dump[4200], report[4200];
  if (!CrashReport_BuildPath(id, ".dmp", dump, sizeof(dump)) ||
      !CrashReport_BuildPath(id, ".json", report, sizeof(report)))
    return false;
  KVT_LOG(LOG_DEBUG, 0, "Deleting crash dump [%s]", dump);
  bool dump_gone = File_EraseFile(dump, 1, nullptr);
  KVT_LOG(LOG_DEBUG, 0, "Deleting crash json [%s]", report);
  bool report_gone = File_EraseFile(report, 1, nullptr);
  // The notes are in the report by now; a crash may have left none.
  char notes[4200];
  if (CrashReport_BuildPath(id, ".notes", notes, sizeof(notes)) && File_Exists(notes))
    File_EraseFile(notes, 1, nullptr);
  return dump_gone && report_gone;
}

bool CrashReport_Send(const char *crash_id, const char *session) {
  const char *id = crash_id != nullptr ? crash_id : g_report.crash_id;
  char report[4200];
  if (!CrashReport_BuildPath(id, ".json", report, sizeof(report))) return false;
  if (session != nullptr && session[0] != 0) Analytics_SetSessionId(session);
  bool sent = false;
  JSON *json = Json_Create();
  Dictionary *root = Dictionary_Create();
  Json_SetDictionary(json, root);
  Dictionary *list = nullptr;
  DictionaryItem *first = nullptr;
  if (Json_ReadFile(json, report) && Dictionary_GetFirstItem(root, &first) &&
      Dictionary_GetListAtIndex(root, 0, &list)) {
    std::string noted = SessionOfReport(list);
    if ((session == nullptr || session[0] == 0) && !noted.empty())
      Analytics_SetSessionId(noted.c_str());
    KVT_LOG(LOG_INFO, 0, "Sending crash dump to server");
    sent = Analytics_AddEventsFromList(list);
  } else {
    KVT_LOG(LOG_ERROR, 0, "Unable to open crash json [%s]", report);
  }
  Json_Release(&json);
  Dictionary_Release(&root);
  CrashReport_Delete(id);
  return sent;
}

int32_t CrashReport_RunReporter() {
  char id[64], session[128];
  if (!CommandLine_GetOption(nullptr, "crashid", id, sizeof(id)) || id[0] == 0) {
    KVT_LOG(LOG_ERROR, 0, "Crash report id not specified");
    return 1;
  }
  if (!CrashReport_IsValidId(id)) {
    KVT_LOG(LOG_ERROR, 0, "Invalid crash report id");
    return 1;
  }
  if (!CommandLine_GetOption(nullptr, "crashsession", session, sizeof(session))) session[0] = 0;
  char directory[4096];
  if (!CrashReport_GetDirectory(directory, sizeof(directory))) return 1;
  if (!CrashHandler_ClaimDump((std::string(directory) + id + ".dmp").c_str())) {
    KVT_LOG(LOG_INFO, 0, "Crash report [%s] is handled by another reporter", id);
    return 0;
  }
  // A report an earlier reporter kept (beside its dump) is sent as it is.
  std::string folder = directory;
  if (!File_Exists((folder + id + ".json").c_str()) || !File_Exists((folder + id + ".dmp").c_str()))
    CrashReport_OnMinidump(nullptr, directory, id);
  switch (Decide()) {
  case Decision::kSend: {
    bool sent = CrashReport_Send(id, session);
    Analytics_SendPending(true);
    return sent ? 0 : 1;
  }
  case Decision::kDelete:
    CrashReport_Delete(id);
    return 0;
  case Decision::kKeep:
    break;
  }
  KVT_LOG(LOG_INFO, 0, "Crash report kept for the next start [%s]", id);
  return HOST_EXIT_CANCELLED;
}

void CrashReport_SetOptionFilter(CrashReportOptionFilter filter) { g_report.filter = filter; }

void CrashReport_SetReporterProgram(const char *path) {
  g_report.reporter_program = path != nullptr ? path : "";
}

// The workflow application: state, start-up and shut-down, and the
// configuration (defaults, reading, announcing and applying). The run-time
// services live in workflowapp-services.cpp.
#include "workflow/workflowapp.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/analytics.h"
#include "core/auth.h"
#include "core/certstorei.h"
#include "core/challenge.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/interop.h"
#include "core/linux/platform.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/strw.h"
#include "core/linux/clock.h"
#include "core/tls1.h"
#include "core/webcachestore.h"
#include "core/webget.h"
#include "core/webpool.h"
#include "core/xcache.h"
#include "workflow/linux/wmi.h"
#include "workflow/workflowapp-internal.h"
#include "workflow/workflowinterop.h"
#include "workflow/workflowrun.h"

// Keeps one process-wide application state and drives it through start-up, configuration and
// shut-down. WorkflowApp_Init resets the state, fills a configuration dictionary with defaults and
// starts the services; WorkflowApp_ApplyConfig then merges a caller's dictionary into it and
// pushes the merged options out to macros, stores, web access and caches. A changed value travels
// from the dictionary's observer to a "Config"/"OptionChanged" notification, and from there
// through the forwarder to the plug-in libraries. The apply helpers read the shared configuration,
// and their order matters, because macros must exist before options that contain them are
// expanded. WorkflowApp_Uninit drains pending work and takes the pieces down before the
// configuration is released.
static const char kModule[] = "workflow/workflowapp";

// The single state object, reset in place by WorkflowApp_Init instead of being allocated. Its
// address also identifies the observer in SetForwarder.
WorkflowAppState g_workflow_app;

namespace {

// Single-precision weights widened, as content storage has always read them.
constexpr float kCopyWeight = 0.8f;
// Together with the copy and clean weights this adds up to 1: 0.8 + 0.12 + 0.08.
constexpr float kApplyWeight = 0.12f;
constexpr float kCleanWeight = 0.08f;

// A Float64 whose text keeps every digit of the widened float, so that it
// reads back as the same double.
void SetWideFloat(Dictionary *config, const char *path, float value) {
  Dictionary_SetFloat64Path(config, path, static_cast<double>(value));
  Dictionary *level = nullptr;
  DictionaryItem *item = nullptr;
  if (!Dictionary_FindPath(config, path, &level, &item) || item == nullptr) return;
  char text[40];
  // Seventeen significant digits are enough to bring any double back unchanged, and 40 characters
  // leave room for sign, point, exponent and terminator.
  std::snprintf(text, sizeof(text), "%.17g", static_cast<double>(value));
  Dictionary_ItemSetValue(level, item, text, static_cast<int32_t>(std::strlen(text)));
}

// Runs before the value observer is set, so defaults are not announced as changes. Texts keep
// their macros in braces unexpanded here; the apply step that uses an option expands them.
void SetDefaults(Dictionary *config) {
  Dictionary_SetStringPath(config, "localStorage", "{userAppData}Kavrel Works{pathSlash}");
  Dictionary_SetStringPath(config, "credentialStorage", "{localStorage}");
  Dictionary_SetBooleanPath(config, "requiresElevated", false);
  for (const char *store : {"alias", "catalog", "metafile"})
    Dictionary_SetInt64Path(config, (std::string(store) + ".limitSize").c_str(), 0);
  Dictionary_SetInt64Path(config, "storage.requests", 12);
  Dictionary_SetStringPath(config, "storage.deltaFormat",
                           "{sourceInfoHash}/{targetDigest}.tarnodelta");
  Dictionary_SetStringPath(config, "storage.pieceFormat",
                           "{targetInfoHash}/{targetDigest}.tarnopiece");
  Dictionary_SetStringPath(config, "storage.partialExtension", ".tarnopartial");
  Dictionary_SetInt64Path(config, "storage.fileCompletes", 10);
  Dictionary_SetStringPath(config, "storage.lockDirectory", "{moduleDirectory}_lock{pathSlash}");
  // 0x2000000 is 33,554,432, or 32 * 1024 * 1024.
  Dictionary_SetInt64Path(config, "storage.deltaCacheSize", 0x2000000);
  Dictionary_SetBooleanPath(config, "storage.skipTimestamp", false);
  Dictionary_SetBooleanPath(config, "storage.skipAttributes", false);
  Dictionary_SetBooleanPath(config, "storage.selfUpdate", false);
  SetWideFloat(config, "repository.copyWeight", kCopyWeight);
  SetWideFloat(config, "repository.applyWeight", kApplyWeight);
  SetWideFloat(config, "repository.cleanWeight", kCleanWeight);
  Dictionary_SetStringPath(config, "tls1.versionMin", "1.0");
  // A positive age matters for the first three stores: ApplyCacheStore returns early for them when
  // the age is absent or not above zero, so with this default all of them get a cache. "workflow"
  // gets one either way.
  for (const char *store : {"alias", "catalog", "metafile", "workflow"})
    Dictionary_SetInt64Path(config, (std::string(store) + ".webGetCacheMinAge").c_str(), 60);
  Dictionary_SetInt64Path(config, "webGetPool.maxHosts", 5);
  Dictionary_SetInt64Path(config, "webGetPool.maxHostConnections", 6);
}

// Every changed value of the configuration is announced with its path.
void OnConfigValue(Dictionary *root, DictionaryItem *, void *, const char *path, const char *,
                   int32_t) {
  // The item handed over is the root's own on the way down: find the changed one.
  Dictionary *level = nullptr;
  DictionaryItem *item = nullptr;
  // The path is looked up again from the root, which yields both the item and the level that owns
  // it; the item calls below need that pair.
  if (path == nullptr || !Dictionary_FindPath(root, path, &level, &item) || item == nullptr) return;
  int32_t kind = Dictionary_ItemGetKind(level, item);
  // Only single values are announced. Containers and other kinds end here, since the notification
  // carries one key and one text.
  if (kind != DICTIONARY_KIND_BOOLEAN && kind != DICTIONARY_KIND_INT64 &&
      kind != DICTIONARY_KIND_FLOAT64 && kind != DICTIONARY_KIND_STRING)
    return;
  const char *text = nullptr;
  Dictionary_ItemGetText(level, item, &text, nullptr);
  Dictionary *info = Dictionary_Create();
  Dictionary_SetString(info, "key", path);
  Dictionary_SetString(info, "value", text != nullptr ? text : "");
  if (g_workflow_app.config_verbose)
    KVT_LOG(LOG_DEBUG, 0, "Config Changed - ['%s' = '%s']", path, text != nullptr ? text : "");
  // The sender is the configuration's instance id, the same one SetForwarder observes, so the two
  // must stay in step.
  NotificationCenter_Fire("Config", "OptionChanged",
                          Class_ConvertToInstanceId(g_workflow_app.config), info);
  Dictionary_Release(&info);
}

// Hands a changed option to every loaded plug-in library.
bool OnOptionForward(void *, const char *, const char *, const char *, Dictionary *info) {
  const char *key = nullptr;
  const char *value = nullptr;
  if (info == nullptr || !Dictionary_GetText(info, "key", &key, nullptr) ||
      !Dictionary_GetText(info, "value", &value, nullptr))
    return true;
  Interop_BroadcastOption(key, value);
  return true;
}

// Adds or removes the observer with the same sender, context and callback, so that removal names
// exactly what was added. The configuration must still exist at that point, as its instance id is
// the sender. The flag lets callers remove the observer only when it is attached.
void SetForwarder(bool on) {
  const char *sender = Class_ConvertToInstanceId(g_workflow_app.config);
  if (on) {
    NotificationCenter_AddInstanceObserver("Config", "OptionChanged", sender, &g_workflow_app,
                                           OnOptionForward);
  } else {
    NotificationCenter_RemoveInstanceObserver("Config", "OptionChanged", sender, &g_workflow_app,
                                              OnOptionForward);
  }
  g_workflow_app.forwarder = on;
}

// A text option read into a buffer; false (buffer empty) when absent or cut.
bool ReadText(const char *path, char *buffer, int32_t size) {
  buffer[0] = '\0';
  const char *text = nullptr;
  int32_t length = 0;
  if (!Dictionary_GetTextPath(g_workflow_app.config, path, &text, &length) || text == nullptr)
    return false;
  // The length excludes the terminator, so equality is already too long: a 32-byte buffer takes at
  // most 31 characters. The copy below then moves length + 1 bytes to include the terminator.
  if (length >= size) {
    KVT_LOG(LOG_ERROR, 0, "Option too long (%s)", path);
    return false;
  }
  std::memcpy(buffer, text, static_cast<size_t>(length) + 1);
  return true;
}

// Turns one entry of "macros" into an application macro. Bad entries are logged and skipped, and
// the result is true on every path.
bool AddMacroItem(void *, Dictionary *level, DictionaryItem *item) {
  const char *key = nullptr;
  if (!Dictionary_ItemGetKey(level, item, &key) || key == nullptr) return true;
  if (Dictionary_ItemIsContainer(level, item)) {
    KVT_LOG(LOG_ERROR, 0, "Macro is not a value (%s)", key);
    return true;
  }
  // Only the part after the last dot names the macro: a key "a.b.root" defines "root", while a key
  // without a dot is used whole. Two keys with the same last part therefore address the same
  // macro.
  const char *dot = std::strrchr(key, '.');
  const char *name = dot != nullptr ? dot + 1 : key;
  const char *text = nullptr;
  int32_t length = 0;
  Dictionary_ItemGetText(level, item, &text, &length);
  // Measured on the text as stored, before its numeric entities are decoded into the fixed buffer.
  if (length >= WORKFLOWAPP_MACRO_SIZE) {
    KVT_LOG(LOG_ERROR, 0, "Macro value too long (%s)", name);
    return true;
  }
  char value[WORKFLOWAPP_MACRO_SIZE];
  StringW_DecodeNumericEntities(text != nullptr ? text : "", value, sizeof(value));
  WorkflowApp_AddMacro(name, value);
  return true;
}

void ApplyMacros() {
  Dictionary *macros = nullptr;
  if (!Dictionary_GetDictionary(g_workflow_app.config, "macros", &macros)) return;
  Dictionary_ForEachItem(macros, nullptr, nullptr, AddMacroItem);
}

// Publishes the expanded and normalized folder as the "#localStorage" macro. A failed expansion or
// normalization leaves that macro as it was, while an empty result skips normalization and is
// published as empty.
void ApplyLocalStorage() {
  char path[1024];
  if (!ReadText("localStorage", path, sizeof(path))) return;
  if (!WorkflowApp_ExpandMacros(path, path, sizeof(path))) {
    KVT_LOG(LOG_ERROR, 0, "Unable to expand localStorage");
    return;
  }
  if (path[0] != '\0' && !Path_Normalize(path, sizeof(path), true)) return;
  WorkflowApp_AddMacro("#localStorage", path);
}

// Expanded so that its macros are checked, then left alone: the Secret
// Service keeps credentials, not a folder.
void ApplyCredentialStorage() {
  char path[1024];
  if (!ReadText("credentialStorage", path, sizeof(path))) return;
  WorkflowApp_ExpandMacros(path, path, sizeof(path));
}

// Resolves the lock folder, clears out what an earlier run may have left there, and publishes it
// as "#lockDirectory". The macro is added even when erasing was refused; only an empty,
// unexpandable or unnormalizable path leaves it unset.
void ApplyLockDirectory() {
  char path[1024];
  if (!ReadText("storage.lockDirectory", path, sizeof(path)) || path[0] == '\0') return;
  if (!WorkflowApp_ExpandMacros(path, path, sizeof(path))) {
    KVT_LOG(LOG_ERROR, 0, "Unable to expand lock directory");
    return;
  }
  if (path[0] == '\0' || !Path_Normalize(path, sizeof(path), true)) return;
  // In self-update mode the folder is left as it is. Otherwise the path comes from configuration,
  // so it must pass WorkflowApp_IsErasableDirectory before anything is deleted.
  if (!g_workflow_app.self_update) {
    if (WorkflowApp_IsErasableDirectory(path)) {
      uint32_t error = 0;
      File_ErasePath(path, 1, &error);
    } else {
      KVT_LOG(LOG_ERROR, 0, "Refusing to erase lock directory (%s)", path);
    }
  }
  WorkflowApp_AddMacro("#lockDirectory", path);
}

// Accepts a key either as one string or as a list of strings joined without a separator, so that
// "ab" and "cd" give "abcd". List parts that are not strings are left out of the result; any other
// kind of entry is logged and skipped.
bool AddKeyStoreItem(void *, Dictionary *level, DictionaryItem *item) {
  const char *name = nullptr;
  if (!Dictionary_ItemGetKey(level, item, &name) || name == nullptr) return true;
  std::string key;
  Dictionary *child = nullptr;
  if (Dictionary_ItemIsKind(level, item, DICTIONARY_KIND_STRING)) {
    const char *text = nullptr;
    Dictionary_ItemGetText(level, item, &text, nullptr);
    key = text != nullptr ? text : "";
  } else if (Dictionary_ItemIsKind(level, item, DICTIONARY_KIND_LIST) &&
             Dictionary_ItemGetChild(level, item, &child)) {
    DictionaryItem *part = nullptr;
    for (Dictionary_GetFirstItem(child, &part); part != nullptr;
         Dictionary_ItemGetNext(child, part, &part)) {
      const char *text = nullptr;
      if (Dictionary_ItemIsKind(child, part, DICTIONARY_KIND_STRING) &&
          Dictionary_ItemGetText(child, part, &text, nullptr) && text != nullptr)
        key += text;
    }
  } else {
    KVT_LOG(LOG_ERROR, 0, "Key store is not a text (%s)", name);
    return true;
  }
  if (!WorkflowApp_AddKeyStore(name, key.c_str()))
    KVT_LOG(LOG_ERROR, 0, "Unable to add key store (%s)", name);
  return true;
}

// Takes only named containers, whose child dictionary is handed on as the store's content. Other
// entries are passed over without a log line.
bool AddThumbprintStoreItem(void *, Dictionary *level, DictionaryItem *item) {
  const char *name = nullptr;
  Dictionary *child = nullptr;
  if (!Dictionary_ItemGetKey(level, item, &name) || name == nullptr ||
      !Dictionary_ItemIsContainer(level, item) || !Dictionary_ItemGetChild(level, item, &child))
    return true;
  if (!WorkflowApp_AddThumbprintStore(name, false, child))
    KVT_LOG(LOG_ERROR, 0, "Unable to add thumbprint store (%s)", name);
  return true;
}

// Each section is optional, and so is each list under "certificateStores": an absent one leaves
// the matching setting untouched instead of clearing it.
void ApplyStores() {
  Dictionary *child = nullptr;
  if (Dictionary_GetDictionary(g_workflow_app.config, "keyStores", &child))
    Dictionary_ForEachItem(child, nullptr, nullptr, AddKeyStoreItem);
  if (Dictionary_GetDictionary(g_workflow_app.config, "thumbprintStores", &child))
    Dictionary_ForEachItem(child, nullptr, nullptr, AddThumbprintStoreItem);
  Dictionary *stores = nullptr;
  if (!Dictionary_GetDictionary(g_workflow_app.config, "certificateStores", &stores)) return;
  Dictionary *names = nullptr;
  if (Dictionary_GetList(stores, "app", &names)) WorkflowApp_SetAppCertStores(names);
  if (Dictionary_GetList(stores, "interop", &names)) WorkflowApp_SetInteropCertStores(names);
  if (Dictionary_GetList(stores, "webGet", &names)) WorkflowApp_SetWebGetCertStores(names);
  if (Dictionary_GetList(stores, "dataStore", &names)) WorkflowApp_SetDataStoreCertStores(names);
}

// Reads from the merged configuration, except for redirects, which come from the dictionary given
// to WorkflowApp_ApplyConfig. The parameter may be null, and then the redirects stay as they are.
void ApplyWebGet(Dictionary *applied) {
  Dictionary *web = nullptr;
  if (Dictionary_GetDictionary(g_workflow_app.config, "webGet", &web)) {
    char agent[8192];
    const char *text = nullptr;
    int32_t length = 0;
    if (Dictionary_GetText(web, "userAgent", &text, &length) && text != nullptr) {
      // The agent text may hold macros, so its length is tested before expansion and the buffer
      // size bounds the expanded form.
      if (length < static_cast<int32_t>(sizeof(agent)) &&
          WorkflowApp_ExpandMacros(text, agent, sizeof(agent)))
        WebGet_SetUserAgent(agent);
      else
        KVT_LOG(LOG_ERROR, 0, "User agent too long");
    }
    Dictionary *macros = nullptr;
    if (Dictionary_GetDictionary(web, "macros", &macros)) WebGet_SetMacrosFromDictionary(macros);
  }
  Dictionary *redirect = nullptr;
  // Looked up in the applied dictionary, so redirects merged by an earlier call are not set again
  // when a later call does not mention them.
  if (applied != nullptr && Dictionary_GetChildPath(applied, "webGet.redirect", &redirect))
    WebGet_SetRedirectsFromDictionary(redirect);
  WebPool *pool = WebPool_Get();
  int32_t value = 0;
  if (pool != nullptr) {
    if (Dictionary_GetInt32Path(g_workflow_app.config, "webGetPool.maxHosts", &value))
      WebPool_SetMaxHosts(pool, value);
    if (Dictionary_GetInt32Path(g_workflow_app.config, "webGetPool.maxHostConnections", &value))
      WebPool_SetMaxHostConnections(pool, value);
  }
  char version[32];
  if (ReadText("tls1.versionMin", version, sizeof(version))) {
    // A text that gives no positive version number leaves the current minimum in force.
    int32_t number = TlsVersion_FromText(version);
    if (number > 0) TlsVersion_SetMinimum(number);
  }
}

// Creates or finds the named cache store and sets its limits. Without "always", a store is touched
// only when its minimum age is present and above zero: the default 60 passes, 0 does not. With
// "always" the store is created regardless, and an age of 0 is then still set.
void ApplyCacheStore(const char *name, bool always) {
  std::string prefix(name);
  int64_t min_age = -1;
  int64_t max_size = 0;
  bool has_age =
      Dictionary_GetInt64Path(g_workflow_app.config, (prefix + ".webGetCacheMinAge").c_str(),
                              &min_age);
  Dictionary_GetInt64Path(g_workflow_app.config, (prefix + ".webGetCacheMaxSize").c_str(),
                          &max_size);
  if (!always && (!has_age || min_age <= 0)) return;
  WebCacheStore *store = WebCacheStore_GetOrCreate(name);
  if (store == nullptr) return;
  if (has_age && min_age >= 0) WebCacheStore_SetMinimumAge(store, min_age);
  // The budget is 32 bits wide, so the 64-bit option is range-checked before the cast; a larger
  // value would otherwise wrap to a small budget. Zero, negative and oversized values leave the
  // budget alone.
  if (max_size > 0 && max_size <= UINT32_MAX)
    WebCacheStore_SetBudget(store, static_cast<uint32_t>(max_size));
}

} // namespace

// ---- Lock directory ------------------------------------------------------------------

bool WorkflowApp_IsErasableDirectory(const char *path) {
  if (path == nullptr || path[0] != '/') return false;
  char normal[1024];
  // A result at or above the buffer size means the copy was cut. Such a path is refused, because
  // the shortened text could name a different folder from the one to be erased.
  if (String_Copy(normal, path, sizeof(normal)) >= static_cast<int32_t>(sizeof(normal)) ||
      !Path_Normalize(normal, sizeof(normal), false))
    return false;
  if (normal[0] == '\0' || std::strcmp(normal, "/") == 0) return false;
  // Refuse "." and ".." segments outright: they could climb above home.
  if (std::strstr(normal, "/../") != nullptr || std::strstr(normal, "/./") != nullptr) return false;
  size_t length = std::strlen(normal);
  // The searches above need a slash on both sides, so a dot segment at the very end is tested
  // here. The length checks come first to keep the subtraction from reaching before the buffer.
  if ((length >= 3 && std::strcmp(normal + length - 3, "/..") == 0) ||
      (length >= 2 && std::strcmp(normal + length - 2, "/.") == 0))
    return false;
  char home[1024];
  if (Platform_GetEnvironmentVariable("HOME", home, sizeof(home)) && home[0] == '/' &&
      Path_Normalize(home, sizeof(home), false)) {
    // The home folder itself or any folder above it.
    size_t n = std::strlen(normal);
    // A prefix counts only when it ends at a folder boundary. With HOME at /home/user, "/home" has
    // n = 5 and home[5] is '/', so it is refused; "/home/use" has n = 9 and home[9] is 'r', so it
    // is not taken for a parent. "/home/user/x" already differs in the comparison.
    if (std::strncmp(home, normal, n) == 0 && (home[n] == '\0' || home[n] == '/')) return false;
  }
  return true;
}

// ---- Life cycle --------------------------------------------------------------------------

bool WorkflowApp_Init(const char *command_line) {
  KVT_ASSERT(!g_workflow_app.initialized, "WorkflowApp already initialized");
  WorkflowAppState &app = g_workflow_app;
  // The reset below overwrites the pointer, so a list still held from an earlier run is released
  // first. The field is cleared before the release, so the state never points at a released list.
  TaskTypeList *kept_types = app.task_types;
  app.task_types = nullptr;
  if (kept_types != nullptr) TaskTypeList_Release(&kept_types);
  app = WorkflowAppState{};
  std::memset(&app.header, 0, sizeof(app.header));
  app.header.ClassId = WORKFLOWAPP_CLASS_ID;
  app.header.RefCount = 1;
  Class_AssignInstanceId(&app);
  Class_TrackInstance(&app);
  app.command_line = command_line != nullptr ? command_line : "";

  // Points into the state's own string, which must not be changed while this pointer is in use.
  const char *line = app.command_line.c_str();
  if (CommandLine_HasOption(line, "debuginterop")) Interop_SetVerbose(true);
  app.config_verbose = Debug_IsVerbose("Config", 1);
  app.workflow_verbose = Debug_IsVerbose("Workflow", 2);
  app.start_time = Time_GetMonotonicSeconds();
  app.worker = CommandLine_HasOption(line, "wfworker");
  app.self_update = CommandLine_HasOption(line, "wfselfupdate");
  app.next_status_time = app.start_time;
  Platform_GetModuleFileName(nullptr, app.restart_path, sizeof(app.restart_path));

  app.config = Dictionary_Create();
  // The sender of its change notifications, which the option forwarder observes.
  Class_AssignInstanceId(app.config);
  // Set before the defaults go in, so that they and later merged keys are matched without regard
  // to case.
  Dictionary_SetCaseSensitive(app.config, false);
  SetDefaults(app.config);
  // Installed only after the defaults are in place; from here on, each changed single value is
  // announced.
  Dictionary_SetValueObserver(app.config, nullptr, OnConfigValue);

  // The worker's debug privilege has no meaning here.
  Auth_GetCertStore(&app.interop_store, "null");
  Auth_GetCertStore(&app.datastore_store, "null");

  WorkflowApp_CreateServices();
  WorkflowRun_Init();
  WorkflowRun_SetEndPoint(app.end_point);
  // Page scripts' "KVT.Wmi" answers through the same routine as the "WMI" task.
  WorkflowInterop_SetWmiQuery(Wmi_Query);
  // Set last. Until then WorkflowApp_IsSelfUpdate answers false and WorkflowApp_IsWorker consults
  // the process command line, also for code called from the steps above.
  app.initialized = true;
  return true;
}

bool WorkflowApp_IsInitialized() { return g_workflow_app.initialized; }

// Drains queued events, notifications and interop work while the services still exist, then
// removes the services and finally the configuration. The command line stays in the state until
// the next WorkflowApp_Init.
bool WorkflowApp_Uninit() {
  KVT_ASSERT(g_workflow_app.initialized, "WorkflowApp already uninitialized");
  WorkflowAppState &app = g_workflow_app;
  // Bounded: an event posted for later must not keep shut-down spinning.
  for (int pass = 0; pass < 100 && !EventQueue_Flush(nullptr); pass++) {
  }
  NotificationCenter_Process();
  Interop_Process();
  WorkflowApp_DestroyServices();
  // Has to come before the configuration is released, because the observer is identified by the
  // configuration's instance id.
  if (app.forwarder) SetForwarder(false);
  // Detached before the release, so that taking the dictionary apart cannot call back into
  // OnConfigValue.
  Dictionary_SetValueObserver(app.config, nullptr, nullptr);
  Dictionary_Release(&app.config);
  Class_UntrackInstance(&app);
  app.initialized = false;
  app.shutting_down = false;
  return true;
}

// ---- Configuration -------------------------------------------------------------------------

bool WorkflowApp_ApplyConfig(Dictionary *dict) {
  WorkflowAppState &app = g_workflow_app;
  KVT_CHECK_POINTER(app.config);
  // The forwarder is detached during the merge and attached afterwards whether or not it was
  // before, so forwarding to plug-in libraries begins with the first call of this method.
  if (app.forwarder) SetForwarder(false);
  if (dict != nullptr) Dictionary_Merge(app.config, dict, DICTIONARY_MERGE_OVERWRITE);
  SetForwarder(true);

  // Comes first because the storage paths, the lock directory and the user agent are expanded with
  // these macros.
  ApplyMacros();
  ApplyLocalStorage();
  ApplyCredentialStorage();
  Analytics_SetConfiguration(app.config);
  ApplyLockDirectory();
  ApplyStores();
  ApplyWebGet(dict);
  for (const char *name : {"alias", "catalog", "metafile"}) ApplyCacheStore(name, false);
  ApplyCacheStore("workflow", true);
  bool allow = false;
  // The flag changes only when the option is present; otherwise a value set through
  // WorkflowApp_SetAllowUnsecureWorkflows survives.
  if (Dictionary_GetBooleanPath(app.config, "workflow.allowUnsecureWorkflows", &allow))
    app.allow_unsecure_workflows = allow;
  return true;
}

Dictionary *WorkflowApp_GetConfig() { return g_workflow_app.config; }

// Writes an option as text. The result tells whether the option was found and could be written:
// for an absent option it is false even though the default, if given, has been copied into the
// buffer. Callers that care only about the text can therefore ignore the result.
bool WorkflowApp_GetOptionString(const char *path, const char *default_value, char *buffer,
                                 int32_t size) {
  KVT_CHECK_POINTER(path);
  KVT_CHECK_POINTER(buffer);
  if (size <= 0) return false;
  buffer[0] = '\0';
  if (g_workflow_app.config == nullptr) return false;
  Dictionary *level = nullptr;
  DictionaryItem *item = nullptr;
  if (!Dictionary_FindPath(g_workflow_app.config, path, &level, &item) || item == nullptr) {
    if (default_value != nullptr) String_Copy(buffer, default_value, size);
    return false;
  }
  Dictionary *child = nullptr;
  if (Dictionary_ItemIsContainer(level, item) && Dictionary_ItemGetChild(level, item, &child))
    return Dictionary_FormatDelimited(child, buffer, size, '=', ',');
  const char *text = nullptr;
  Dictionary_ItemGetText(level, item, &text, nullptr);
  // A null item yields the word "null", which keeps it apart from an empty string.
  if (Dictionary_ItemIsNull(level, item)) text = "null";
  return StringW_DecodeNumericEntities(text != nullptr ? text : "", buffer, size);
}

// Reads the option through WorkflowApp_GetOptionString without a text default, so an absent option
// returns false and leaves the caller's default in the value. A text that is found is parsed with
// the same default as fallback.
bool WorkflowApp_GetOptionBool(const char *path, bool default_value, bool *value) {
  KVT_CHECK_POINTER(value);
  *value = default_value;
  char text[64];
  if (!WorkflowApp_GetOptionString(path, nullptr, text, sizeof(text))) return false;
  return String_ToBoolean(text, value, default_value);
}

bool WorkflowApp_GetAllowUnsecureWorkflows() { return g_workflow_app.allow_unsecure_workflows; }

// Lasts until the next WorkflowApp_ApplyConfig that finds "workflow.allowUnsecureWorkflows" in the
// configuration, which then overrides it.
bool WorkflowApp_SetAllowUnsecureWorkflows(bool on) {
  g_workflow_app.allow_unsecure_workflows = on;
  return true;
}

// Can be asked before initialization, when the stored flag is not yet valid; the process command
// line is consulted then. Afterwards the flag taken from the line given to WorkflowApp_Init
// decides, and the two lines may differ.
bool WorkflowApp_IsWorker() {
  if (!g_workflow_app.initialized) {
    const char *line = CommandLine_Get();
    return line != nullptr && CommandLine_HasOption(line, "wfworker");
  }
  return g_workflow_app.worker;
}

bool WorkflowApp_IsSelfUpdate() {
  return g_workflow_app.initialized && g_workflow_app.self_update;
}

// Looks at the line stored by WorkflowApp_Init, as do the other switch and argument readers below.
// Before the first initialization that line is empty.
bool WorkflowApp_HasSwitch(const char *name) {
  KVT_CHECK_POINTER(name);
  return CommandLine_HasOption(g_workflow_app.command_line.c_str(), name);
}

bool WorkflowApp_GetSwitchValue(const char *name, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(name);
  return CommandLine_GetOption(g_workflow_app.command_line.c_str(), name, buffer, size);
}

bool WorkflowApp_GetArgument(int32_t index, char *buffer, int32_t size) {
  return CommandLine_GetArgument(g_workflow_app.command_line.c_str(), index, buffer, size);
}

int32_t WorkflowApp_GetArgumentCount() {
  return CommandLine_GetArgumentCount(g_workflow_app.command_line.c_str());
}

// The pointer belongs to the state and is valid only until the stored line is replaced, which
// WorkflowApp_Init does.
const char *WorkflowApp_GetCommandLine() { return g_workflow_app.command_line.c_str(); }

// Matches the whole name with regard to case: "wfworker" is accepted, "WfWorker" and "wfworker2"
// are not, and null gives false.
bool WorkflowApp_IsWorkflowOption(const char *name) {
  static const char *const kOptions[] = {"debuginterop", "maxdays", "wfselfupdate", "wfworker"};
  if (name == nullptr) return false;
  for (const char *option : kOptions)
    if (strcmp(name, option) == 0) return true;
  return false;
}

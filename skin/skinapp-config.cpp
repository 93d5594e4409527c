// The skin application's configuration: app.json or app.yaml from the skin,
// the engine flags, elevation and the required data store.
#include "skin/skinapp-internal.h"
#include "skin/skinapp-state.h"
#include "skin/skinapp.h"

#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/executable.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/linux/nativeui.h"
#include "core/linux/platform.h"
#include "core/stream.h"
#include "core/str.h"
#include "core/yaml.h"
#include "skin/skinfile.h"
#include "workflow/workflowapp.h"

static const char kModule[] = "skin/skinapp-config";

namespace {

// A Boolean setting; any other kind counts as absent.
bool ReadFlag(Dictionary *config, const char *path, bool absent) {
  // The path is walked through nested objects, so "cef.enabled" ends with level as the "cef"
  // dictionary and item as its "enabled" entry; the item calls need both.
  Dictionary *level = nullptr;
  DictionaryItem *item = nullptr;
  if (config == nullptr || !Dictionary_FindPath(config, path, &level, &item) || item == nullptr ||
      Dictionary_ItemGetKind(level, item) != DICTIONARY_KIND_BOOLEAN)
    return absent;
  bool value = absent;
  Dictionary_ItemGetBoolean(level, item, &value);
  return value;
}

void SetDefault(Dictionary *config, const char *key, const char *text) {
  if (!Dictionary_HasKey(config, key)) Dictionary_SetString(config, key, text);
}

} // namespace

bool SkinApp_ReadSkinDocument(const char *name, bool yaml, Dictionary *document, bool *found) {
  SkinFile *file = SkinFile_Create();
  *found = SkinFile_Open(file, name);
  // read and *found tell two failures apart: found with read false means the document exists but
  // is too large or did not parse, and the loader then looks for no other one.
  bool read = false;
  if (*found) {
    int64_t size = SkinFile_GetSize(file);
    // Checked before a reader is made, as the buffered read would otherwise take in a document of
    // whatever size; a size equal to the limit still passes.
    if (size > SKINAPP_MAX_CONFIG_SIZE) {
      KVT_LOG(LOG_ERROR, 0, "App config too large (%s, %lld bytes)", name,
              static_cast<long long>(size));
    } else if (yaml) {
      YAML *reader = Yaml_Create();
      Yaml_SetDictionary(reader, document);
      read = Yaml_ReadStreamBuffered(reader, SkinFile_GetStream(file));
      Yaml_Release(&reader);
    } else {
      JSON *reader = Json_Create();
      Json_SetDictionary(reader, document);
      read = Json_ReadStreamBuffered(reader, SkinFile_GetStream(file));
      Json_Release(&reader);
    }
  }
  SkinFile_Release(&file);
  return read;
}

namespace {

void ReadEngineFlags(Dictionary *config) {
  // The "cef" option can only switch CEF on: with "cef.enabled" false in the configuration it
  // still gives true.
  g_skinapp.cef_enabled =
      ReadFlag(config, "cef.enabled", false) || CommandLine_HasOption(nullptr, "cef");
  g_skinapp.cef_native_fallback = ReadFlag(config, "cef.nativeFallback", false);
  g_skinapp.edge_enabled = ReadFlag(config, "edge.enabled", true);
  g_skinapp.ie_enabled = ReadFlag(config, "ie.enabled", true);
}

// Returns false in every case, so a check can log, tell the user and fail in one return statement.
bool RefuseDataStore(const char *reason, const char *message) {
  KVT_LOG(LOG_ERROR, 0, "Required embedded datastore is %s", reason);
  NativeUI_MessageBox(nullptr, message, "Host", NATIVEUI_MB_ICONERROR);
  return false;
}

bool CheckRequiredDataStore() {
  char *data = nullptr;
  int32_t length = 0;
  if (!Executable_ReadDataStore(nullptr, &data, &length) || length < 1) {
    // A read can succeed without a single byte; a buffer handed out all the same is freed before
    // the refusal.
    if (data != nullptr) Executable_FreeDataStore(nullptr, &data, &length);
    return RefuseDataStore("missing", "Host_DataStoreMissing");
  }
  bool valid = SkinApp_VerifyDataStore(nullptr, data, length);
  Executable_FreeDataStore(nullptr, &data, &length);
  if (!valid) return RefuseDataStore("expired and no longer valid", "Host_DataStoreExpired");
  return true;
}

} // namespace

void SkinApp_SetConfigLoadedCallback(void *context, SkinAppConfigLoadedFunc function) {
  Callback_Set(&g_skinapp.config_loaded, false, context, reinterpret_cast<void *>(function));
}

// False means one of four things: no document, one that does not parse, a restart for elevation,
// or a refused data store. The restart case shows in the flags set on the workflow application.
bool SkinApp_LoadConfig(Dictionary *config) {
  KVT_CHECK_POINTER(config);
  SkinApp_SetConfig(config);
  SetDefault(config, "name", "Kavrel Works Host");
  if (!Dictionary_HasKey(config, "allowMultiple")) Dictionary_SetBoolean(config, "allowMultiple", false);
  SetDefault(config, "startupWindowConfig", "main.json");
  Interop_SetOptions(config);

  Dictionary *document = Dictionary_Create();
  Dictionary_SetCaseSensitive(document, false);
  Dictionary_SetAllowDuplicates(document, false);
  bool found = false;
  bool yaml = false;
  bool read = SkinApp_ReadSkinDocument("app.json", false, document, &found);
  if (!found) {
    yaml = true;
    // app.yaml is tried only when app.json is missing; an app.json that is present but broken ends
    // in the parse failure below.
    read = SkinApp_ReadSkinDocument("app.yaml", true, document, &found);
  }
  if (!found) {
    KVT_LOG(LOG_DEBUG, 0, "Unable to %s app config", "open");
    Dictionary_Release(&document);
    return false;
  }
  Dictionary *root = read ? Dictionary_Unwrap(document) : nullptr;
  // A document whose root is not an object is no configuration.
  if (root == nullptr || root == document) {
    KVT_LOG(LOG_DEBUG, 0, "Unable to %s app config (app.%s)", "parse", yaml ? "yaml" : "json");
    Dictionary_Release(&document);
    return false;
  }

  void *context = nullptr;
  void *function = nullptr;
  if (Callback_Get(&g_skinapp.config_loaded, &context, &function))
    reinterpret_cast<SkinAppConfigLoadedFunc>(function)(context, root);
  // Released only after the callback, which works on root; root gets no release of its own.
  Dictionary_Release(&document);

  // The settings from here on are read from config, not from root, so what the document says
  // counts only if the callback has carried it over.
  ReadEngineFlags(config);
  // A run without elevation stops here, ahead of the data store check and the web server settings,
  // which are left to the restarted process.
  if (ReadFlag(config, "requiresElevated", false) && !Platform_IsElevated()) {
    WorkflowApp_SetRestartElevated(true);
    WorkflowApp_SetRestart(true);
    return false;
  }
  if (ReadFlag(config, "requiresDataStore", false) && !CheckRequiredDataStore()) return false;
  SkinApp_ConfigureWebServer(config);
  return true;
}

bool SkinApp_IsCefEnabled() { return g_skinapp.cef_enabled; }
bool SkinApp_IsCefNativeFallback() { return g_skinapp.cef_native_fallback; }
bool SkinApp_IsEdgeEnabled() { return g_skinapp.edge_enabled; }
bool SkinApp_IsIEEnabled() { return g_skinapp.ie_enabled; }

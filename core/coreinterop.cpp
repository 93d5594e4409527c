#include "core/coreinterop.h"

#include <cstring>

#include "core/analytics.h"
#include "core/core.h"
#include "core/coreinterop-internal.h"
#include "core/hashfile.h"
#include "core/linux/registry.h"
#include "core/notification.h"
#include "core/pipe.h"
#include "core/process.h"
#include "core/str.h"
#include "core/webget.h"

namespace {

const char kModule[] = "core/coreinterop";

// ---- Release functions in the registry's shape ------------------------------------

void ReleaseProcess(void **user_context) {
  Process *process = static_cast<Process *>(*user_context);
  Process_Delete(&process);
  *user_context = nullptr;
}

void ReleasePipe(void **user_context) {
  Pipe *pipe = static_cast<Pipe *>(*user_context);
  Pipe_Delete(&pipe);
  *user_context = nullptr;
}

void ReleaseHashFile(void **user_context) {
  HashFile *hashfile = static_cast<HashFile *>(*user_context);
  HashFile_Release(&hashfile);
  *user_context = nullptr;
}

// A page's notification center object: the page it serves (the host context
// its calls come with) and the listener its engine hears batches through,
// when this object made it.
struct CenterObject {
  void *page;
  InteropListener *listener;
};

void ReleaseCenter(void **user_context) {
  CenterObject *center = static_cast<CenterObject *>(*user_context);
  if (center->listener != nullptr) Interop_RemoveListener(&center->listener);
  KVT_FREE(center);
  *user_context = nullptr;
}

void PollProcess(void *user_context, void *, void *) {
  Process_Poll(static_cast<Process *>(user_context));
}

void ProcessPipe(void *user_context, void *, void *) {
  Pipe_Process(static_cast<Pipe *>(user_context));
}

void ProcessHashFile(void *user_context, void *, void *) {
  HashFile_Process(static_cast<HashFile *>(user_context));
}

// Every class object begins with its id text: the page's instance is the
// object itself.
void CopyObjectId(const void *object, char *id_buffer, int32_t id_size) {
  if (id_buffer != nullptr && id_size > 0)
    String_Copy(id_buffer, static_cast<const char *>(object), id_size);
}

} // namespace

bool CoreInterop_CreateInstance(const char *class_name, char *id_buffer, int32_t id_size,
                                void *host_context, void *host_callback,
                                InteropInvokeFunc *invoke, InteropReleaseFunc *release,
                                InteropProcessFunc *process, void **user_context) {
  KVT_CHECK_POINTER(invoke);
  KVT_CHECK_POINTER(release);
  KVT_CHECK_POINTER(process);
  KVT_CHECK_POINTER(user_context);
  *invoke = nullptr;
  *release = nullptr;
  *process = nullptr;
  *user_context = nullptr;
  if (class_name == nullptr) return false;

  if (std::strcmp(class_name, "KVT.Process") == 0) {
    Process *object = Process_Create();
    CopyObjectId(object, id_buffer, id_size);
    *invoke = ApiGen_InvokeProcess;
    *release = ReleaseProcess;
    *process = PollProcess;
    *user_context = object;
    return true;
  }
  if (std::strcmp(class_name, "KVT.Pipe") == 0) {
    Pipe *object = Pipe_Create();
    CopyObjectId(object, id_buffer, id_size);
    *invoke = ApiGen_InvokePipe;
    *release = ReleasePipe;
    *process = ProcessPipe;
    *user_context = object;
    return true;
  }
  if (std::strcmp(class_name, "KVT.HashFile") == 0) {
    HashFile *object = HashFile_CreateTracked();
    CopyObjectId(object, id_buffer, id_size);
    *invoke = ApiGen_InvokeHashFile;
    *release = ReleaseHashFile;
    *process = ProcessHashFile;
    *user_context = object;
    return true;
  }
  if (std::strcmp(class_name, "KVT.Registry") == 0) {
    *invoke = ApiGen_InvokeRegistry;
    return true;
  }
  if (std::strcmp(class_name, "KVT.FileSystem") == 0) {
    *invoke = ApiGen_InvokePath;
    return true;
  }
  if (std::strcmp(class_name, "KVT.Platform") == 0) {
    *invoke = ApiGen_InvokePlatform;
    return true;
  }
  if (std::strcmp(class_name, "KVT.NotificationCenter") == 0) {
    // The engine's callback receives the page's notification batches; a
    // second object for the same engine shares the listener it already has.
    auto *center = static_cast<CenterObject *>(KVT_ALLOC(sizeof(CenterObject), MEMORY_ZERO));
    center->page = host_context;
    if (host_callback != nullptr)
      Interop_CreateListener(&center->listener, host_context,
                             reinterpret_cast<InteropListenerFunc>(host_callback));
    *release = ReleaseCenter;
    *user_context = center;
    *invoke = ApiGen_InvokeNotificationCenter;
    return true;
  }
  if (std::strcmp(class_name, "KVT.Analytics") == 0) {
    CopyObjectId(Analytics_GetInstance(), id_buffer, id_size);
    *invoke = ApiGen_InvokeAnalytics;
    return true;
  }
  if (std::strcmp(class_name, "KVT.WebGet") == 0) {
    // The module must be up to give its id; without it there is no object.
    if (!WebGet_IsInitialized()) {
      KVT_LOG(LOG_ERROR, 0, "Unable to create WebGet object, WebGet not initialized");
      return false;
    }
    CopyObjectId(WebGet_GetInstanceId(), id_buffer, id_size);
    *invoke = ApiGen_InvokeWebGet;
    return true;
  }
  return false;
}

// ---- Process ------------------------------------------------------------------------

bool ApiGen_InvokeProcess(void *user_context, Dictionary *call, Dictionary *answer) {
  KVT_CHECK_POINTER(call);
  KVT_CHECK_POINTER(answer);
  Process *process = static_cast<Process *>(user_context);
  KVT_CHECK_POINTER(process);
  ScriptCall c{call, answer, "Process"};
  const char *text = nullptr;
  const char *text2 = nullptr;
  bool flag = false;
  int32_t number = 0;
  Dictionary *dict = nullptr;
  switch (ApiGen_GetMethod(call, c.class_name, &c.method)) {
  case ApiGen_MethodHash("setDigest"):
    if (!c.Str("type", &text) || !c.Str("value", &text2)) return false;
    return c.ReturnBool(Process_SetDigest(process, text, text2));
  case ApiGen_MethodHash("getAuthenticateTarget"):
    return c.ReturnString(Process_GetAuthenticateTarget(process));
  case ApiGen_MethodHash("getStdout"):
    Process_GetStdout(process, c.ReturnDictionary());
    return true;
  case ApiGen_MethodHash("getShowWindow"):
    return c.ReturnBool(Process_GetShowWindow(process));
  case ApiGen_MethodHash("getStdin"):
    Process_GetStdin(process, c.ReturnDictionary());
    return true;
  case ApiGen_MethodHash("setAuthenticateTarget"):
    if (!c.Str("authenticateTarget", &text)) return false;
    return c.ReturnBool(Process_SetAuthenticateTarget(process, text));
  case ApiGen_MethodHash("setDigestTarget"):
    if (!c.Str("digestTarget", &text)) return false;
    return c.ReturnBool(Process_SetDigestTarget(process, text));
  case ApiGen_MethodHash("setShowWindow"):
    if (!c.Bool("showWindow", &flag)) return false;
    return c.ReturnBool(Process_SetShowWindow(process, flag));
  case ApiGen_MethodHash("getArguments"):
    return c.ReturnString(Process_GetArguments(process));
  case ApiGen_MethodHash("setArguments"):
    if (!c.Str("arguments", &text)) return false;
    return c.ReturnBool(Process_SetArguments(process, text));
  case ApiGen_MethodHash("setStderr"):
    if (!c.Dict("stderr", &dict)) return false;
    return c.ReturnBool(Process_SetStderr(process, dict));
  case ApiGen_MethodHash("setWorkingDirectory"):
    if (!c.Str("workingDirectory", &text)) return false;
    return c.ReturnBool(Process_SetWorkingDirectory(process, text));
  case ApiGen_MethodHash("launch"):
    return c.ReturnBool(Process_Launch(process));
  case ApiGen_MethodHash("getStderr"):
    Process_GetStderr(process, c.ReturnDictionary());
    return true;
  case ApiGen_MethodHash("getRunningTime"):
    return c.ReturnDouble(Process_GetRunTime(process));
  case ApiGen_MethodHash("getWorkingDirectory"):
    return c.ReturnString(Process_GetWorkingDirectory(process));
  case ApiGen_MethodHash("getDigestTarget"):
    return c.ReturnString(Process_GetDigestTarget(process));
  case ApiGen_MethodHash("getApplicationName"):
    return c.ReturnString(Process_GetApplicationName(process));
  case ApiGen_MethodHash("getElevationRights"):
    return c.ReturnInt(Process_GetElevationRights(process));
  case ApiGen_MethodHash("setApplicationName"):
    if (!c.Str("applicationName", &text)) return false;
    return c.ReturnBool(Process_SetApplicationName(process, text));
  case ApiGen_MethodHash("setElevationRights"):
    if (!c.Int("elevationRights", &number)) return false;
    return c.ReturnBool(Process_SetElevationRights(process, number));
  case ApiGen_MethodHash("setAuthenticateCertStore"):
    if (!c.Str("authenticateCertStore", &text)) return false;
    return c.ReturnBool(Process_SetAuthenticateCertStore(process, text));
  case ApiGen_MethodHash("setStdin"):
    if (!c.Dict("stdin", &dict)) return false;
    return c.ReturnBool(Process_SetStdin(process, dict));
  case ApiGen_MethodHash("getId"):
    return c.ReturnInt(Process_GetProcessId(process));
  case ApiGen_MethodHash("setStdout"):
    if (!c.Dict("stdout", &dict)) return false;
    return c.ReturnBool(Process_SetStdout(process, dict));
  case ApiGen_MethodHash("getDigest"):
    return c.ReturnString(Process_GetDigest(process));
  default:
    return false;
  }
}

// ---- HashFile -----------------------------------------------------------------------

bool ApiGen_InvokeHashFile(void *user_context, Dictionary *call, Dictionary *answer) {
  KVT_CHECK_POINTER(call);
  KVT_CHECK_POINTER(answer);
  HashFile *hashfile = static_cast<HashFile *>(user_context);
  KVT_CHECK_POINTER(hashfile);
  ScriptCall c{call, answer, "HashFile"};
  const char *text = nullptr;
  switch (ApiGen_GetMethod(call, c.class_name, &c.method)) {
  case ApiGen_MethodHash("setAlgorithm"):
    if (!c.Str("algorithm", &text)) return false;
    return c.ReturnBool(HashFile_SetAlgorithm(hashfile, text));
  case ApiGen_MethodHash("getPath"):
    return c.ReturnString(HashFile_GetPath(hashfile));
  case ApiGen_MethodHash("getFileSize"):
    return c.ReturnInt(HashFile_GetSize(hashfile));
  case ApiGen_MethodHash("setPath"):
    if (!c.Str("path", &text)) return false;
    return c.ReturnBool(HashFile_SetPath(hashfile, text));
  case ApiGen_MethodHash("start"):
    return c.ReturnBool(HashFile_Start(hashfile));
  case ApiGen_MethodHash("getBytesLeft"):
    return c.ReturnInt(HashFile_GetRemaining(hashfile));
  case ApiGen_MethodHash("getDigest"): {
    char digest[SCRIPT_TEXT_SIZE] = "";
    HashFile_GetDigestHex(hashfile, digest, sizeof(digest));
    return c.ReturnString(digest);
  }
  default:
    return false;
  }
}

// ---- NotificationCenter -------------------------------------------------------------

bool ApiGen_InvokeNotificationCenter(void *user_context, Dictionary *call, Dictionary *answer) {
  KVT_CHECK_POINTER(call);
  KVT_CHECK_POINTER(answer);
  // What the page adds and retains is noted for it, to be let go of when it dies.
  const CenterObject *center = static_cast<const CenterObject *>(user_context);
  void *page = center != nullptr ? center->page : nullptr;
  ScriptCall c{call, answer, "NotificationCenter"};
  const char *type = nullptr;
  const char *notification = nullptr;
  const char *sender = nullptr;
  const char *callback_id = nullptr;
  int32_t delay = 0;
  Dictionary *info = nullptr;
  switch (ApiGen_GetMethod(call, c.class_name, &c.method)) {
  case ApiGen_MethodHash("addObserver"):
    if (!c.Str("type", &type) || !c.Str("notification", &notification) ||
        !c.Str("callbackId", &callback_id))
      return false;
    return c.ReturnBool(
        NotificationCenter_AddPageInteropObserver(page, type, notification, nullptr, callback_id));
  case ApiGen_MethodHash("releaseInteropReference"):
    if (!c.Str("instanceId", &sender)) return false;
    return c.ReturnBool(NotificationCenter_ReleasePageInstance(page, sender));
  case ApiGen_MethodHash("removeObserver"):
    if (!c.Str("type", &type) || !c.Str("notification", &notification) ||
        !c.Str("callbackId", &callback_id))
      return false;
    return c.ReturnBool(
        NotificationCenter_RemoveGlobalInteropObserver(type, notification, callback_id));
  case ApiGen_MethodHash("removeInstanceObserver"):
    if (!c.Str("type", &type) || !c.Str("notification", &notification) ||
        !c.Str("sender", &sender) || !c.Str("callbackId", &callback_id))
      return false;
    return c.ReturnBool(
        NotificationCenter_RemoveInteropObserver(type, notification, sender, callback_id));
  case ApiGen_MethodHash("fire"):
    if (!c.Str("type", &type) || !c.Str("notification", &notification) ||
        !c.Str("sender", &sender) || !c.Dict("info", &info))
      return false;
    return c.ReturnBool(NotificationCenter_Fire(type, notification, sender, info));
  case ApiGen_MethodHash("fireAfterDelay"):
    if (!c.Str("type", &type) || !c.Str("notification", &notification) ||
        !c.Str("sender", &sender) || !c.Int("delay", &delay) || !c.Dict("info", &info))
      return false;
    return c.ReturnBool(NotificationCenter_FireAfterDelay(type, notification, sender, delay, info));
  case ApiGen_MethodHash("addRefInteropReference"):
    if (!c.Str("instanceId", &sender)) return false;
    return c.ReturnBool(NotificationCenter_RetainPageInstance(page, sender));
  case ApiGen_MethodHash("addInstanceObserver"):
    if (!c.Str("type", &type) || !c.Str("notification", &notification) ||
        !c.Str("sender", &sender) || !c.Str("callbackId", &callback_id))
      return false;
    return c.ReturnBool(
        NotificationCenter_AddPageInteropObserver(page, type, notification, sender, callback_id));
  default:
    return false;
  }
}

// ---- WebGet -------------------------------------------------------------------------

bool ApiGen_InvokeWebGet(void *, Dictionary *call, Dictionary *answer) {
  KVT_CHECK_POINTER(call);
  KVT_CHECK_POINTER(answer);
  ScriptCall c{call, answer, "WebGet"};
  const char *key = nullptr;
  const char *value = nullptr;
  const char *pattern = nullptr;
  const char *replacement = nullptr;
  int32_t flags = 0, compile_options = 0, sub_options = 0;
  bool is_mutable = false;
  switch (ApiGen_GetMethod(call, c.class_name, &c.method)) {
  case ApiGen_MethodHash("redirectAddMacro"):
    if (!c.Str("key", &key) || !c.Str("value", &value)) return false;
    return c.ReturnBool(WebGet_SetMacro(key, value));
  case ApiGen_MethodHash("redirectAdd"):
    if (!c.Str("name", &key) || !c.Int("flags", &flags) || !c.Bool("mutable", &is_mutable) ||
        !c.Str("pattern", &pattern) || !c.Str("replacement", &replacement) ||
        !c.Int("compileOptions", &compile_options) || !c.Int("subOptions", &sub_options))
      return false;
    return c.ReturnBool(WebGet_SetRedirect(key, static_cast<uint32_t>(flags), is_mutable, pattern,
                                           replacement, static_cast<uint32_t>(compile_options),
                                           static_cast<uint32_t>(sub_options)));
  case ApiGen_MethodHash("redirectClearAll"):
    return c.ReturnBool(WebGet_ClearRedirects());
  case ApiGen_MethodHash("redirectRemove"):
    if (!c.Str("name", &key)) return false;
    return c.ReturnBool(WebGet_RemoveRedirect(key));
  case ApiGen_MethodHash("redirect"): {
    if (!c.Int("flags", &flags) || !c.Str("url", &value)) return false;
    char url[SCRIPT_TEXT_SIZE] = "";
    WebGet_ApplyRedirectsTo(static_cast<uint32_t>(flags), value, url, sizeof(url));
    return c.ReturnString(url);
  }
  case ApiGen_MethodHash("redirectRemoveMacro"):
    if (!c.Str("key", &key)) return false;
    return c.ReturnBool(WebGet_RemoveMacro(key));
  default:
    return false;
  }
}

// ---- Analytics ----------------------------------------------------------------------

bool ApiGen_InvokeAnalytics(void *, Dictionary *call, Dictionary *answer) {
  KVT_CHECK_POINTER(call);
  KVT_CHECK_POINTER(answer);
  ScriptCall c{call, answer, "Analytics"};
  const char *text = nullptr;
  bool flag = false;
  Dictionary *info = nullptr;
  switch (ApiGen_GetMethod(call, c.class_name, &c.method)) {
  case ApiGen_MethodHash("extend"):
    if (!c.Dict("info", &info)) return false;
    return c.ReturnBool(Analytics_MergeFields(info));
  case ApiGen_MethodHash("setEnabled"):
    if (!c.Bool("enabled", &flag)) return false;
    return c.ReturnBool(Analytics_SetEnabled(flag));
  case ApiGen_MethodHash("sendEvent"):
    if (!c.Str("eventName", &text) || !c.Dict("info", &info)) return false;
    return c.ReturnBool(Analytics_AddEvent(text, info));
  case ApiGen_MethodHash("setKey"):
    if (!c.Str("key", &text)) return false;
    return c.ReturnBool(Analytics_SetKey(text));
  case ApiGen_MethodHash("setEndpoint"):
    if (!c.Str("endpoint", &text)) return false;
    return c.ReturnBool(Analytics_SetEndpoint(text));
  default:
    return false;
  }
}

// ---- Registry -----------------------------------------------------------------------

namespace {

// The leading parameters of every registry method.
struct RegistryTarget {
  const char *view = nullptr;
  const char *security = nullptr;
  const char *type = nullptr;
  const char *key = nullptr;
  const char *name = nullptr;
};

bool GetTarget(const ScriptCall &c, bool with_security, bool with_name, RegistryTarget *t) {
  if (!c.Str("view", &t->view)) return false;
  if (with_security && !c.Str("security", &t->security)) return false;
  if (!c.Str("type", &t->type) || !c.Str("key", &t->key)) return false;
  return !with_name || c.Str("name", &t->name);
}

} // namespace

bool ApiGen_InvokeRegistry(void *, Dictionary *call, Dictionary *answer) {
  KVT_CHECK_POINTER(call);
  KVT_CHECK_POINTER(answer);
  ScriptCall c{call, answer, "Registry"};
  RegistryTarget t;
  switch (ApiGen_GetMethod(call, c.class_name, &c.method)) {
  case ApiGen_MethodHash("getInt32"): {
    int32_t default_value = 0;
    if (!GetTarget(c, false, true, &t) || !c.Int("defaultValue", &default_value)) return false;
    uint32_t value = 0;
    Registry_GetDwordByName(t.view, t.type, t.key, t.name, static_cast<uint32_t>(default_value),
                            &value);
    return c.ReturnInt(value);
  }
  case ApiGen_MethodHash("deleteKey"):
    if (!GetTarget(c, false, false, &t)) return false;
    return c.ReturnBool(Registry_DeleteKeyByName(t.view, t.type, t.key));
  case ApiGen_MethodHash("setData"): {
    const char *text = nullptr;
    if (!GetTarget(c, true, true, &t) || !c.Str("value", &text)) return false;
    ApiGenBuffer data = {};
    if (!ApiGen_DecodeBase64(text, &data)) return false;
    bool done = Registry_SetBinaryByName(t.view, t.security, t.type, t.key, t.name, data.data,
                                         data.size);
    ApiGen_FreeBuffer(&data);
    return c.ReturnBool(done);
  }
  case ApiGen_MethodHash("getString"): {
    const char *default_value = nullptr;
    if (!GetTarget(c, false, true, &t) || !c.Str("defaultValue", &default_value)) return false;
    char text[SCRIPT_TEXT_SIZE] = "";
    Registry_GetValueAsString(t.view, t.type, t.key, t.name, default_value, text, sizeof(text));
    return c.ReturnString(text);
  }
  case ApiGen_MethodHash("setInt64"): {
    // The full 64 bits: a quad-word value read as 32 bits would lose its top half.
    int64_t value = 0;
    if (!GetTarget(c, true, true, &t) || !c.Int64("value", &value)) return false;
    return c.ReturnBool(Registry_SetQwordByName(t.view, t.security, t.type, t.key, t.name,
                                                static_cast<uint64_t>(value)));
  }
  case ApiGen_MethodHash("getInt64"): {
    int64_t default_value = 0;
    if (!GetTarget(c, false, true, &t) || !c.Int64("defaultValue", &default_value)) return false;
    uint64_t value = 0;
    Registry_GetQwordByName(t.view, t.type, t.key, t.name, static_cast<uint64_t>(default_value),
                            &value);
    return c.ReturnInt(static_cast<int64_t>(value));
  }
  case ApiGen_MethodHash("setString"): {
    const char *text = nullptr;
    if (!GetTarget(c, true, true, &t) || !c.Str("value", &text)) return false;
    return c.ReturnBool(Registry_SetStringByName(t.view, t.security, t.type, t.key, t.name, text));
  }
  case ApiGen_MethodHash("getData"): {
    const char *text = nullptr;
    if (!GetTarget(c, false, true, &t) || !c.Str("defaultValue", &text)) return false;
    ApiGenBuffer default_data = {};
    if (!ApiGen_DecodeBase64(text, &default_data)) return false;
    void *buffer = nullptr;
    int32_t length = 0;
    // The value, else the default when the key opened; nothing at all is Null.
    Registry_GetBinaryByName(t.view, t.type, t.key, t.name, default_data.data, default_data.size,
                             &buffer, &length);
    bool answered = buffer == nullptr ? c.ReturnNull() : c.ReturnBase64(buffer, length);
    Registry_FreeBinary(t.view, t.type, t.key, t.name, default_data.data, default_data.size,
                        &buffer, &length);
    ApiGen_FreeBuffer(&default_data);
    return answered;
  }
  case ApiGen_MethodHash("deleteValue"):
    if (!GetTarget(c, false, true, &t)) return false;
    return c.ReturnBool(Registry_DeleteValueByName(t.view, t.type, t.key, t.name));
  case ApiGen_MethodHash("keyExists"):
    if (!GetTarget(c, false, false, &t)) return false;
    return c.ReturnBool(Registry_KeyExistsByName(t.view, t.type, t.key));
  case ApiGen_MethodHash("setInt32"): {
    int32_t value = 0;
    if (!GetTarget(c, true, true, &t) || !c.Int("value", &value)) return false;
    return c.ReturnBool(Registry_SetDwordByName(t.view, t.security, t.type, t.key, t.name,
                                                static_cast<uint32_t>(value)));
  }
  default:
    return false;
  }
}

// The skin's script-class module.
#include "skin/skininterop.h"

#include <cstring>

#include "core/core.h"
#include "core/coreinterop-internal.h"
#include "core/notification.h"
#include "core/str.h"
#include "skin/directorysize.h"
#include "skin/httprequest.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinfileextract.h"
#include "skin/skinwindow.h"
#include "skin/skinwindowinterop.h"
#include "skin/textfilereader.h"
#include "skin/textfilewriter.h"
#include "workflow/tasklib.h"
#include "workflow/tasktypelist.h"
#include "workflow/workflow.h"

// Connects script class names to native objects and answers the method calls a script makes on the
// application object. The registry hands the resolver a class name and gets back the instance's
// id, the functions that will serve it and the object they take as context. From load to unload
// the module also observes two workflow notifications, through which each announcing workflow
// gains or loses the skin's own task type. A call on the application object arrives as a
// dictionary, is picked by a hash of its method name and leaves its result in the answer
// dictionary.
static const char kModule[] = "skin/skininterop";

namespace {

// Adding and removing both pass this one object's address, so it has static lifetime.
const TaskInterface kSkinFileExtractType = {"SkinFileExtract", SkinFileExtractTask_Create,
                                            TaskLib_AddRef, TaskLib_Release};

// Every class object starts with its id text.
bool CopyId(const void *object, char *id_buffer, int32_t id_size) {
  // A caller that passes no buffer gets no id, and that counts as success.
  if (id_buffer == nullptr || id_size <= 0) return true;
  // A result equal to the buffer size already means a cut id, since the NUL needs the last byte:
  // with a size of 16, 15 passes and 16 fails.
  return String_Copy(id_buffer, static_cast<const char *>(object), id_size) < id_size;
}

// One callback serves both notifications. It finds the workflow through the sender's instance id,
// as the notification carries no pointer to it that is used here.
bool OnTaskHandlers(void *, const char *, const char *notification, const char *sender,
                    Dictionary *) {
  Workflow *workflow =
      sender != nullptr ? static_cast<Workflow *>(Class_ConvertFromInstanceId(sender)) : nullptr;
  // The id may belong to an object of another class, so the cast above proves nothing until the
  // class id has been compared.
  if (workflow == nullptr || workflow->header.ClassId != WORKFLOW_CLASS_ID) return false;
  // Any other name is taken as the unregister notification, which holds because the callback is
  // added for just these two names.
  if (String_EqualsIgnoreCase(notification, "RegisterTaskHandlers"))
    return Workflow_AddTaskType(workflow, &kSkinFileExtractType);
  return Workflow_RemoveTaskType(workflow, &kSkinFileExtractType);
}

void ReleaseWindowInstance(void **context) {
  // The context is cleared before the reference is given up, so code that runs during the release
  // no longer finds the window there.
  SkinWindow *window = static_cast<SkinWindow *>(*context);
  *context = nullptr;
  SkinWindow_ReleaseScriptInstance(&window);
}

// The calling page's own window (the owner context), with a reference for
// the instance; its id is the instance's id.
bool ResolveWindow(void *owner_context, char *id_buffer, int32_t id_size, void **user_context) {
  SkinWindow *window = static_cast<SkinWindow *>(owner_context);
  if (window == nullptr || window->header.ClassId != SKINWINDOW_CLASS_ID) return false;
  // The id is copied before a reference is taken, so a buffer that is too small fails with nothing
  // to undo.
  if (!CopyId(window->header.InstanceId, id_buffer, id_size)) return false;
  // A page asking again gets the live instance, which holds its reference
  // already; the registry keeps the stored object and drops nothing.
  *user_context = Interop_HasInstance(window->header.InstanceId) ? window : SkinWindow_AddRef(window);
  return true;
}

bool LoadModule(void *, void *) { return SkinApp_RegisterTaskHandlerObservers(); }

bool UnloadModule(InteropLibrary *, Thread **) { return SkinApp_UnregisterTaskHandlerObservers(); }

} // namespace

// The application object and the window are dealt with first and return on their own. The other
// classes create an object, set its functions and meet at the end, where the id is copied and the
// object is handed over.
bool SkinApp_ResolveScriptClass(const char *class_name, char *id_buffer, int32_t id_size,
                                void *owner_context, void *, InteropInvokeFunc *invoke,
                                InteropReleaseFunc *release, InteropProcessFunc *process,
                                void **user_context) {
  KVT_CHECK_POINTER(invoke);
  KVT_CHECK_POINTER(release);
  KVT_CHECK_POINTER(process);
  KVT_CHECK_POINTER(user_context);
  *invoke = nullptr;
  *release = nullptr;
  *process = nullptr;
  *user_context = nullptr;
  if (class_name == nullptr) return false;
  void *object = nullptr;
  if (std::strcmp(class_name, "KVT.SkinApp") == 0) {
    // The one application object: its id, no per-instance state.
    const char *id = SkinApp_GetInstanceId();
    // An empty id is refused like a null one. The release function stays null here, because the
    // instance owns no object that would have to be given up.
    if (id == nullptr || id[0] == '\0' || !CopyId(id, id_buffer, id_size)) return false;
    *invoke = SkinApp_Invoke;
    return true;
  }
  if (std::strcmp(class_name, "KVT.SkinWindow") == 0) {
    // The functions are set after the window is resolved, so a refusal leaves them all null.
    if (!ResolveWindow(owner_context, id_buffer, id_size, user_context)) return false;
    *invoke = SkinWindow_Invoke;
    *release = ReleaseWindowInstance;
    return true;
  }
  if (std::strcmp(class_name, "KVT.TextFileReader") == 0) {
    // From here on each name makes a new object. Its release function is set along with it, since
    // the reference made here passes to the instance.
    object = TextFileReader_Create();
    *invoke = TextFileReader_Invoke;
    *release = TextFileReader_ReleaseScript;
  } else if (std::strcmp(class_name, "KVT.TextFileWriter") == 0) {
    object = TextFileWriter_Create();
    *invoke = TextFileWriter_Invoke;
    *release = TextFileWriter_ReleaseScript;
  } else if (std::strcmp(class_name, "KVT.SkinFileExtract") == 0) {
    // This class and the HTTP request also set a process function; it stays null for the others.
    object = SkinFileExtract_Create();
    *invoke = SkinFileExtract_Invoke;
    *release = SkinFileExtract_ReleaseScript;
    *process = SkinFileExtract_Process;
  } else if (std::strcmp(class_name, "KVT.HttpRequest") == 0) {
    object = HttpRequest_Create();
    *invoke = HttpRequest_Invoke;
    *release = HttpRequest_ReleaseScript;
    *process = HttpRequest_Process;
  } else if (std::strcmp(class_name, "KVT.DirectorySize") == 0) {
    object = DirectorySize_Create();
    *invoke = DirectorySize_Invoke;
    *release = DirectorySize_ReleaseScript;
  } else {
    // No object has been created on this path, so there is nothing to release.
    return false;
  }
  // Works for each class created above because of the layout rule at CopyId: the object's address
  // is also the address of its id text.
  CopyId(object, id_buffer, id_size);
  *user_context = object;
  return true;
}

bool SkinApp_RegisterTaskHandlerObservers() {
  // The null sender lets one observer hear every workflow; OnTaskHandlers then finds out which one
  // is speaking.
  NotificationCenter_AddObserver("Workflow", "RegisterTaskHandlers", nullptr, OnTaskHandlers);
  NotificationCenter_AddObserver("Workflow", "UnregisterTaskHandlers", nullptr, OnTaskHandlers);
  return true;
}

bool SkinApp_UnregisterTaskHandlerObservers() {
  // Repeats the arguments of the registration, so a change to one pair has to be made in the
  // other.
  NotificationCenter_RemoveObserver("Workflow", "RegisterTaskHandlers", nullptr, OnTaskHandlers);
  NotificationCenter_RemoveObserver("Workflow", "UnregisterTaskHandlers", nullptr, OnTaskHandlers);
  return true;
}

InteropLibrary *SkinInterop_Register(const char *path) {
  KVT_CHECK_POINTER(path);
  return Interop_RegisterBuiltin(path, LoadModule, UnloadModule, SkinApp_ResolveScriptClass,
                                 nullptr, nullptr);
}

// ---- KVT.SkinApp ----------------------------------------------------------------------

namespace {

bool ReturnDataStore(const ScriptCall &c) {
  char *data = nullptr;
  int32_t length = 0;
  if (!SkinApp_ReadDataStore(&data, &length)) return c.ReturnNull();
  // The result is held in a variable so that the buffer is freed on success and failure alike.
  bool encoded = c.ReturnBase64(data, length);
  SkinApp_FreeDataStore(nullptr, &data, &length);
  return encoded;
}

// A text result of at most SCRIPT_TEXT_SIZE - 1 bytes.
template <typename Producer> bool ReturnText(const ScriptCall &c, Producer produce) {
  // Starts out empty, so a producer that writes nothing gives an empty string.
  char text[SCRIPT_TEXT_SIZE] = "";
  produce(text, static_cast<int32_t>(sizeof(text)));
  return c.ReturnString(text);
}

} // namespace

// Each case reads its arguments before it acts, so a call with an unreadable argument fails with
// nothing changed.
bool SkinApp_Invoke(void *, Dictionary *call, Dictionary *answer) {
  KVT_CHECK_POINTER(call);
  KVT_CHECK_POINTER(answer);
  ScriptCall c{call, answer, "SkinApp"};
  const char *text = nullptr;
  bool flag = false;
  // The case labels are hashes computed at compile time, so two method names with the same hash
  // would not compile.
  switch (ApiGen_GetMethod(call, c.class_name, &c.method)) {
  case ApiGen_MethodHash("getDataStore"):
    return ReturnDataStore(c);
  case ApiGen_MethodHash("openWindow"): {
    if (!c.Str("windowConfigPath", &text)) return false;
    char id[CLASS_INSTANCE_ID_SIZE] = "";
    // Whatever a failed opening wrote into the id is dropped, so the script can take an empty
    // string as failure.
    if (!SkinApp_OpenWindow(text, id, sizeof(id))) id[0] = '\0';
    return c.ReturnString(id);
  }
  case ApiGen_MethodHash("localizeString"):
    // The argument's key is "expand" here too, the same as for expandString.
    if (!c.Str("expand", &text)) return false;
    return ReturnText(c, [text](char *out, int32_t size) { SkinApp_Localize(text, out, size); });
  case ApiGen_MethodHash("expandString"):
    if (!c.Str("expand", &text)) return false;
    return ReturnText(c, [text](char *out, int32_t size) {
      // A cut expansion is not handed out as if it were whole.
      if (!SkinApp_ExpandString(text, out, size)) out[0] = '\0';
    });
  case ApiGen_MethodHash("closeAllWindows"):
    // True is answered whatever becomes of the request, as no result is looked at.
    SkinApp_PostCloseAllWindows();
    return c.ReturnBool(true);
  case ApiGen_MethodHash("isMainWindow"):
    if (!c.Str("instance", &text)) return false;
    return c.ReturnBool(SkinApp_IsMainWindow(text));
  case ApiGen_MethodHash("setRemoveLocalStorage"):
    if (!c.Bool("removeLocalStorage", &flag)) return false;
    SkinApp_SetRemoveLocalStorage(flag);
    return c.ReturnBool(true);
  case ApiGen_MethodHash("getRemoveLocalStorage"):
    return c.ReturnBool(SkinApp_GetRemoveLocalStorage());
  case ApiGen_MethodHash("getLanguage"):
    return ReturnText(c, [](char *out, int32_t size) { SkinApp_GetLanguage(out, size); });
  case ApiGen_MethodHash("setLanguage"):
    if (!c.Str("language", &text)) return false;
    SkinApp_SetLanguage(text);
    return c.ReturnBool(true);
  case ApiGen_MethodHash("getCountry"):
    return ReturnText(c, [](char *out, int32_t size) { SkinApp_GetCountry(out, size); });
  case ApiGen_MethodHash("setCountry"):
    if (!c.Str("country", &text)) return false;
    SkinApp_SetCountry(text);
    return c.ReturnBool(true);
  case ApiGen_MethodHash("contentExists"):
    if (!c.Str("path", &text)) return false;
    return c.ReturnBool(SkinFile_Exists(text));
  case ApiGen_MethodHash("isAttached"):
    return c.ReturnBool(SkinFile_IsSkinLoaded());
  // An unknown method fails the call and leaves the answer untouched.
  default:
    return false;
  }
}

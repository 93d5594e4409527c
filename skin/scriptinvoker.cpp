// The script invoker (see skin/scriptinvoker.h).
#include "skin/scriptinvoker.h"

#include "core/core.h"
#include "core/interop.h"
#include "core/str.h"

// Creates objects for scripts on behalf of a window and passes later calls on them to the interop
// layer. An invoker stores its window's instance id, which is resolved anew at each creation. The
// host callback is shared by all invokers and read at creation, so it has to be set beforehand.
static const char kModule[] = "skin/scriptinvoker";

namespace {

struct ScriptInvokerGlobals {
  void *host_callback = nullptr;
};

ScriptInvokerGlobals g_scriptinvoker;

// Receives the address of the pointer, not the object, so it can clear the pointer after freeing.
void Delete(void *object_address) {
  auto **self = static_cast<ScriptInvoker **>(object_address);
  KVT_FREE(*self);
  *self = nullptr;
}

} // namespace

void ScriptInvoker_SetHostCallback(void *callback) { g_scriptinvoker.host_callback = callback; }

void *ScriptInvoker_GetHostCallback() { return g_scriptinvoker.host_callback; }

ScriptInvoker *ScriptInvoker_Create() {
  ScriptInvoker *invoker = KVT_CLASS_CREATE(ScriptInvoker, SCRIPTINVOKER_CLASS_ID, &Delete);
  // An empty id means no window is bound yet.
  invoker->window_id[0] = '\0';
  return invoker;
}

void ScriptInvoker_Release(ScriptInvoker **invoker) {
  KVT_RELEASE_CLASS(invoker, SCRIPTINVOKER_CLASS_ID);
}

// The id must leave room for its terminator. A refused id also drops the one held before.
bool ScriptInvoker_SetWindowInstanceId(ScriptInvoker *invoker, const char *window_id) {
  KVT_CHECK_CLASS(invoker, SCRIPTINVOKER_CLASS_ID);
  KVT_CHECK_POINTER(window_id);
  // A cut id would name some other window, or none.
  if (String_Copy(invoker->window_id, window_id, sizeof(invoker->window_id)) >=
      static_cast<int32_t>(sizeof(invoker->window_id))) {
    invoker->window_id[0] = '\0';
    return false;
  }
  return true;
}

bool ScriptInvoker_CreateInstance(ScriptInvoker *invoker, const char *window_id,
                                  const char *type_name, char *id_buffer, int32_t id_size) {
  KVT_CHECK_CLASS(invoker, SCRIPTINVOKER_CLASS_ID);
  KVT_CHECK_POINTER(type_name);
  KVT_CHECK_POINTER(id_buffer);
  // An id passed in takes precedence; the stored one serves only when the argument is null, not
  // when it is empty.
  const char *id = window_id != nullptr ? window_id : invoker->window_id;
  // Looking the window up by id at each call avoids keeping a pointer that could outlive it.
  void *window = id[0] != '\0' ? Class_ConvertFromInstanceId(id) : nullptr;
  if (window == nullptr) {
    KVT_LOG(LOG_DEBUG, 0, "Window not found for instance (%s)", id);
    return false;
  }
  return Interop_CreateObject(type_name, id_buffer, id_size, window, window,
                              g_scriptinvoker.host_callback);
}

bool ScriptInvoker_HasInstance(ScriptInvoker *invoker, const char *instance_id) {
  KVT_CHECK_CLASS(invoker, SCRIPTINVOKER_CLASS_ID);
  return Interop_HasInstance(instance_id);
}

// The invoker is only checked for its class. Its window plays no part, as the instance id alone
// selects the object; the same holds for HasInstance and ReleaseInstance.
bool ScriptInvoker_Invoke(ScriptInvoker *invoker, const char *instance_id,
                          const char *method_json, MemStream *result) {
  KVT_CHECK_CLASS(invoker, SCRIPTINVOKER_CLASS_ID);
  return Interop_Invoke(instance_id, method_json, result);
}

bool ScriptInvoker_ReleaseInstance(ScriptInvoker *invoker, const char *instance_id) {
  KVT_CHECK_CLASS(invoker, SCRIPTINVOKER_CLASS_ID);
  return Interop_ReleaseInstance(instance_id);
}

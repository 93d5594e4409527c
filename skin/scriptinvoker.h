// The script invoker: turns a page's four bridge calls (create an instance of
// a script class, ask for it, call a method on it, release it) into calls of
// the interop registry. An instance belongs to a window: the object tracked
// under the window's instance id is handed to the class's library as both
// its owner and its host context, and the window's script callback (a slot
// the skin window fills) as its host callback.
#pragma once

#include <cstdint>

#include "core/core-class.h"

struct MemStream;

enum : uint32_t { SCRIPTINVOKER_CLASS_ID = 0x08c3101a };

enum : int32_t { SCRIPTINVOKER_WINDOW_ID_SIZE = 36 };

struct ScriptInvoker {
  ClassObject header;
  // Used when a create call names no window; empty until set.
  char window_id[SCRIPTINVOKER_WINDOW_ID_SIZE];
};

// The function every created instance gets as its host callback (the skin
// window's script callback; NULL until the windows install it). Main thread.
void ScriptInvoker_SetHostCallback(void *callback);
void *ScriptInvoker_GetHostCallback();

ScriptInvoker *ScriptInvoker_Create();
void ScriptInvoker_Release(ScriptInvoker **invoker);
// The default window; false (nothing kept) for an id that does not fit.
bool ScriptInvoker_SetWindowInstanceId(ScriptInvoker *invoker, const char *window_id);
// Creates (or, when id_buffer names a live instance, reuses) an instance of
// type_name for the window window_id (NULL: the default window). False when
// no tracked object has that id or no library made the instance. The id used
// is written to id_buffer.
bool ScriptInvoker_CreateInstance(ScriptInvoker *invoker, const char *window_id,
                                  const char *type_name, char *id_buffer, int32_t id_size);
bool ScriptInvoker_HasInstance(ScriptInvoker *invoker, const char *instance_id);
// Runs the call (JSON text with "method" and its parameters); the answer's
// JSON goes into result. False when the call failed.
bool ScriptInvoker_Invoke(ScriptInvoker *invoker, const char *instance_id,
                          const char *method_json, MemStream *result);
bool ScriptInvoker_ReleaseInstance(ScriptInvoker *invoker, const char *instance_id);

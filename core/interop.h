// The interop registry: binds native objects to page scripts. Page scripts see
// four operations (create an instance of a script class, ask whether an
// instance exists, release it, invoke a method on it); every web engine routes
// them here. The registry asks its libraries, in registration order, to create
// the native object behind a class name, keeps the created instances by id,
// dispatches method calls to them as Dictionary documents with the CRC-32 of
// the method name added, pumps them on the main thread, and removes them when
// their reference count falls to zero.
//
// Libraries are built into the executable or loaded from disk. A plug-in
// library is a shared object, loaded by absolute path, that exports
// "Interop_CreateInstance" and optionally "Interop_SetOverride",
// "Interop_SetOption", "Interop_Load" and "Interop_Unload". It never links the
// core: it receives the host functions by name through "Interop_SetOverride"
// (Interop_GetHostFunctions), the leaves of the interop options through
// "Interop_SetOption", and works on the dictionaries it is handed through the
// operation table every Dictionary carries (DictionaryInterface). A library is
// unloaded on a thread of its own once nothing of it is alive.
//
// The registry also keeps callback records, through which native code answers
// a script's callback id, and JSON batch listeners, through which queued
// messages (notification payloads) reach the page as one JSON array per pass.
//
// Creation, invocation, release, the pump, removals, listeners and callbacks
// belong to the main thread and assert it. Instance look-ups, library
// registration and look-up, option broadcasts and removal requests may be
// called from any thread.
#pragma once

#include <cstdint>

struct Dictionary;
struct MemStream;
struct Thread;

struct InteropLibrary;
struct InteropInstance;
struct InteropCallback;
struct InteropListener;

enum : uint32_t {
  INTEROP_LIBRARY_CLASS_ID = 0x645de094,
  INTEROP_INSTANCE_CLASS_ID = 0x8d9efcdd,
  INTEROP_CALLBACK_CLASS_ID = 0x76d1abff,
  INTEROP_LISTENER_CLASS_ID = 0x021f58fa,
};

enum : int32_t {
  INTEROP_CALLBACK_ID_SIZE = 36,         // a callback id of at most 35 bytes
  INTEROP_INSTANCE_ID_SIZE = 33,         // a generated instance id: 32 hex digits
  INTEROP_HOST_FUNCTION_COUNT = 20,
  INTEROP_SHUTDOWN_TIMEOUT_MS = 120000,  // shut-down's wait for an unload thread
};

// ---- The library contract ------------------------------------------------------
//
// A plug-in exports these by name with C linkage.

// Runs a parsed method call: call holds "method", the hidden Int64
// "methodHash" and the parameters; the method's result goes into answer as
// "returnValue". False when the call failed.
typedef bool (*InteropInvokeFunc)(void *user_context, Dictionary *call, Dictionary *answer);
// Frees the native object and clears the pointer.
typedef void (*InteropReleaseFunc)(void **user_context);
// Called on every pump pass as process(user_context, NULL, NULL).
typedef void (*InteropProcessFunc)(void *user_context, void *reserved1, void *reserved2);
// "Interop_CreateInstance": true when the library implements class_name; it
// then fills the four outs and may write an instance id into id_buffer
// (id_size bytes, NUL included). The host context and callback are the
// engine's values, handed through unchanged.
typedef bool (*InteropCreateInstanceFunc)(const char *class_name, char *id_buffer, int32_t id_size,
                                          void *host_context, void *host_callback,
                                          InteropInvokeFunc *invoke, InteropReleaseFunc *release,
                                          InteropProcessFunc *process, void **user_context);
// "Interop_SetOverride": one host function per call, name then function.
typedef bool (*InteropSetOverrideFunc)(const char *name, void *function);
// "Interop_SetOption": one option leaf, its dotted path and its value as text.
typedef bool (*InteropSetOptionFunc)(const char *key, const char *value);
// "Interop_Load": called as load(NULL, NULL) once the host functions were
// handed over, before the options.
typedef bool (*InteropLoadFunc)(void *reserved1, void *reserved2);
// "Interop_Unload": called on the removal thread (the slot's content is then
// ignored) and at shut-down with the library's thread slot, into which a
// built-in library may hand back a thread of its own. The host frees the
// module right after it returns.
typedef bool (*InteropUnloadFunc)(InteropLibrary *library, Thread **thread);

// One entry of the host functions handed to set_override, in table order.
struct InteropHostFunction {
  const char *name;
  void *function;
};

// The twenty host functions: "Debug_Print", "Debug_Flags",
// "Class_ConvertFromInstanceId", "Class_ConvertToInstanceId",
// "Class_TrackInstance", "Class_UntrackInstance", "Authenticate_Enabled",
// "Dictionary_Create", "Dictionary_Delete", "Dictionary_Release",
// "NotificationCenter_AddInstanceObserver",
// "NotificationCenter_RemoveInstanceObserver",
// "NotificationCenter_AssertInstance", "NotificationCenter_Fire",
// "NotificationCenter_FireAfterDelay", "NotificationCenter_FireWithJSON",
// "NotificationCenter_FireWithJSONV", "NotificationCenter_FireAfterDelayWithJSON",
// "NotificationCenter_FireAfterDelayWithJSONV", "Interop_GenerateInstanceId".
// INTEROP_HOST_FUNCTION_COUNT entries.
const InteropHostFunction *Interop_GetHostFunctions();

// The function handed as "Authenticate_Enabled" asks this one; without one
// (NULL) it asks the authentication module's switch, which Auth_Initialize
// installs here.
typedef bool (*InteropAuthenticateEnabledFunc)();
void Interop_SetAuthenticateEnabledFunction(InteropAuthenticateEnabledFunc function);
// The installed switch's answer; the module's switch while none is installed.
bool Interop_IsAuthenticateEnabled();

// ---- Life cycle -------------------------------------------------------------------

// Host start-up, after the event queues.
bool Interop_Init();
// Cancels the pending pump, unloads every library, frees listeners and
// callbacks and drops the instance records left (the host removes the
// instances with Interop_RemoveInstances first).
bool Interop_Uninit();
// A copy of the options whose leaves are handed to each library registered
// afterwards (NULL drops them).
bool Interop_SetOptions(Dictionary *options);
void Interop_SetVerbose(bool verbose);
bool Interop_IsVerbose();
// How long shut-down waits for an unload thread (INTEROP_SHUTDOWN_TIMEOUT_MS
// unless changed; tests shorten it).
void Interop_SetShutdownTimeout(int32_t timeout_ms);
// The time a pump pass and a listener flush may spend before they stop and
// resume in a later pass (0.1 s unless changed; tests shorten it).
void Interop_SetTimeBudget(double seconds);

// ---- Libraries ----------------------------------------------------------------------

// Builds and appends a library record: hands over the host functions, calls
// load, hands over the option leaves. NULL when create_instance is NULL.
InteropLibrary *Interop_RegisterLibrary(const char *path, void *module, InteropLoadFunc load,
                                        InteropUnloadFunc unload,
                                        InteropCreateInstanceFunc create_instance,
                                        InteropSetOverrideFunc set_override,
                                        InteropSetOptionFunc set_option);
InteropLibrary *Interop_RegisterBuiltin(const char *path, InteropLoadFunc load,
                                        InteropUnloadFunc unload,
                                        InteropCreateInstanceFunc create_instance,
                                        InteropSetOverrideFunc set_override,
                                        InteropSetOptionFunc set_option);
// Loads a plug-in by absolute path and registers it; a module already
// registered gives its record with one more reference. NULL on failure
// ("Failed to load interop (%s)").
InteropLibrary *Interop_LoadLibrary(const char *path);
// The library of that module with one more reference; false when none.
bool Interop_FindLibraryByModule(void *module, InteropLibrary **library);
// Requests the removal of the library with that path; false when none.
bool Interop_RemoveLibrary(const char *path);
// One removal request; the removal happens in a later pump pass once nothing
// of the library is alive.
bool Interop_RequestLibraryRemoval(InteropLibrary *library);
bool Interop_BroadcastOption(const char *key, const char *value);
bool Interop_SetLibraryOption(InteropLibrary *library, const char *key, const char *value);
int32_t Interop_CountLibraryInstances(InteropLibrary *library);
int32_t Interop_CountContextInstances(void *owner_context);
int32_t Interop_GetLibraryCount();
// Pump steps, also run on their own by the pump: completes finished removals
// and starts due ones; sends the queued messages to the listeners.
bool Interop_FinishRemovals();
bool Interop_FlushListeners();
// Shut-down of every library (run by Interop_Uninit).
bool Interop_UnloadAll();

// ---- Instances ----------------------------------------------------------------------

// Creates or reuses an instance. id_buffer holds the requested id ("" or
// "undefined" for none) and receives the id used. True when an instance with
// that id exists afterwards.
bool Interop_CreateObject(const char *class_name, char *id_buffer, int32_t id_size,
                          void *owner_context, void *host_context, void *host_callback);
// Enters an instance record under id (count 1): the create step once a
// library accepted. A live instance of that id keeps its values (each that
// differs is logged) and false is returned; a second object the library made
// for it is then released. A released record still waiting for the pump is
// replaced.
bool Interop_AddInstance(const char *id, InteropLibrary *library, void *user_context,
                         void *owner_context, InteropInvokeFunc invoke,
                         InteropReleaseFunc release, InteropProcessFunc process);
// True when a live instance (reference count above 0) has that id.
bool Interop_HasInstance(const char *id);
// The live instance or NULL; with add_ref one reference is taken, to be
// dropped with Interop_ReleaseInstanceRecord.
InteropInstance *Interop_FindInstance(const char *id, bool add_ref);
void *Interop_GetInstanceContext(InteropInstance *instance);
// Parses method_json, dispatches it and writes the answer ({"returnValue": ...})
// as JSON into stream.
bool Interop_Invoke(const char *id, const char *method_json, MemStream *stream);
// Dispatches a parsed call: adds "#methodHash" to call and runs the
// instance's invoker with answer.
bool Interop_DispatchInvoke(const char *id, Dictionary *call, Dictionary *answer);
// Drops one reference; false (logged) when no live instance has that id.
bool Interop_ReleaseInstance(const char *id);
bool Interop_ReleaseInstanceRecord(InteropInstance **instance);
// Removes every instance of that owner (every instance for NULL) at once.
bool Interop_RemoveInstances(void *owner_context);
// Instance records, live or waiting for the pump to remove them.
int32_t Interop_GetInstanceCount();
// 32 lower-case hex digits; false when the buffer is too small (then empty).
bool Interop_GenerateInstanceId(char *buffer, int32_t size);
// The main-thread pump: process functions, removal of released instances,
// library removals, the listener flush.
bool Interop_Process();
// One pump call on the "Global" queue, merged while one is pending.
bool Interop_ScheduleProcess();

// ---- Callbacks ----------------------------------------------------------------------

typedef bool (*InteropCallbackFunc)(void *user, Dictionary *dict);

// A record for callback_id (NULL or empty: a generated id) with one reference.
// False when the id is longer than 35 bytes: such an id could never be found
// again.
bool Interop_CreateCallback(const char *callback_id, void *user, InteropCallbackFunc function,
                            InteropCallback **callback);
// Finds a record by id, ignoring case; takes no reference.
bool Interop_FindCallback(const char *callback_id, InteropCallback **callback);
const char *Interop_GetCallbackId(InteropCallback *callback);
bool Interop_GetCallbackUser(InteropCallback *callback, void **user);
bool Interop_CallCallback(InteropCallback *callback, Dictionary *dict);
// Drops one reference and clears the pointer; the new count. The pump frees
// records whose count reached 0.
int32_t Interop_ReleaseCallback(InteropCallback **callback);

// ---- Listeners ----------------------------------------------------------------------

// Receives each batch of queued messages as the text of one JSON array.
typedef void (*InteropListenerFunc)(void *user, InteropListener *listener, const char *json_text);

// A new listener; NULL when one with the same user and function exists.
InteropListener *Interop_AddListener(void *user, InteropListenerFunc function);
bool Interop_CreateListener(InteropListener **listener, void *user, InteropListenerFunc function);
bool Interop_RemoveListener(InteropListener **listener);
// The listeners that call user hear nothing more; their owners still remove
// them. For a user that goes before the page's instances do.
void Interop_DetachListeners(void *user);
int32_t Interop_GetListenerCount();
// Calls visit with the user of each listener that still hears batches.
void Interop_VisitListeners(void (*visit)(void *context, void *user), void *context);
const char *Interop_GetListenerId(InteropListener *listener);
// Queues dict (one reference taken) for the next flush and schedules the pump.
bool Interop_QueueListenerMessage(Dictionary *dict);
// The callback function of the notification center's interop observers.
bool Interop_QueueNotification(void *user, Dictionary *dict);

// The interop registry. One recursive lock guards the library list and the
// instance map, so that engine threads may ask for instances while the main
// thread creates, pumps and removes them; library code (create, process,
// release, listeners) is called with the lock released.
//
// A library is unloaded on a thread of its own, which calls its unload
// function and then frees its module. Shut-down waits for such a thread only
// for a while; a thread still running then keeps the module mapped and frees
// the library record itself when it ends, so that no code that may still run
// is ever unmapped.
#include "core/interop.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/core-class.h"
#include "core/auth.h"
#include "core/core.h"
#include "core/crc.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/json.h"
#include "core/linux/clock.h"
#include "core/linux/platform.h"
#include "core/memstream.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/strhash.h"
#include "core/thread.h"

// Keeps a registry of libraries and of the instances, callbacks and listeners that link them to a
// host, all in g_interop. Creating an object asks the libraries in list order until one accepts,
// and files the result by id; a method call is parsed from JSON, passed to the instance's invoke
// function and answered in JSON. Releasing an instance or callback just lowers its count.
// Interop_Process, on the main thread, runs process functions, finishes instances whose count is
// used up, advances library removals and sends queued messages to the listeners as one JSON array.
// It does nothing before Interop_Init.
static const char kModule[] = "core/interop";

// What a removal thread and shut-down agree on: who frees the record.
enum InteropUnloadState : int32_t {
  INTEROP_UNLOAD_NONE = 0,
  INTEROP_UNLOAD_RUNNING = 1,  // the removal thread is at work
  INTEROP_UNLOAD_DONE = 2,     // it finished; the main thread frees the record
  INTEROP_UNLOAD_ORPHANED = 3, // shut-down stopped waiting; the thread frees it
};

// class_id has to stay the first member here, in InteropInstance and in InteropCallback, because
// CheckClass reads the first four bytes of the record. ref_count starts at 1, and each hit of
// Interop_FindLibraryByModule adds one, so a module loaded twice needs two removal requests before
// it is unloaded.
struct InteropLibrary {
  uint32_t class_id;
  volatile int32_t ref_count;
  InteropCreateInstanceFunc create_instance;
  InteropSetOverrideFunc set_override;
  InteropSetOptionFunc set_option;
  InteropLoadFunc load;
  InteropUnloadFunc unload;
  void *module;           // NULL for built-in libraries and once freed
  Thread *unload_thread;  // the removal thread while it runs
  // Atomic because the removal thread and shut-down both try to move it on from RUNNING. Whichever
  // exchange succeeds settles who frees the record, so it is freed once.
  std::atomic<int32_t> unload_state;
  char *path;
  // A counter and not a flag: each request stands for one reference, and Interop_FinishRemovals
  // takes off one of each per pass.
  int32_t removal_requests;
  InteropLibrary *next;
  InteropLibrary *previous;
};

// A record whose ref_count has reached 0 stays in the map until the pump, a forced removal or a
// new object with the same id takes it out. Lookups therefore have to test the count as well as
// the key.
struct InteropInstance {
  uint32_t class_id;
  volatile int32_t ref_count;
  double last_activity_log; // monotonic seconds
  double created;           // monotonic seconds
  // The library's own pointer, handed to its invoke, process and release functions.
  void *user_context;
  // Groups instances for Interop_RemoveInstances and Interop_CountContextInstances. NULL marks an
  // instance without an owner.
  void *owner_context;
  InteropReleaseFunc release;
  InteropInvokeFunc invoke;
  InteropProcessFunc process;
  // Not counted in the library's ref_count. The library is kept by the presence of this record in
  // the map, which Interop_FinishRemovals checks before it starts an unload.
  InteropLibrary *library;
  std::string id;
};

// Held by the callbacks vector from creation on. A release leaves the record there, and the next
// Interop_FlushListeners with time left frees it.
struct InteropCallback {
  uint32_t class_id;
  char id[INTEROP_CALLBACK_ID_SIZE];
  void *user;
  InteropCallbackFunc function;
  volatile int32_t ref_count;
};

// Allocated as a zeroed block without running a constructor and freed without a destructor, so its
// members must stay plain data. Its class id lies inside header, which is why it has CheckListener
// instead of CheckClass.
struct InteropListener {
  ClassObject header; // its own generated instance id and the class id
  void *user;
  InteropListenerFunc function;
  bool removed;       // removed during a flush; freed when the flush ends
};

namespace {

using InstanceMap =
    std::unordered_map<std::string, InteropInstance *, StringHashNoCase, StringEqualNoCase>;

// Seconds that one pump or flush pass may take before it leaves the rest to a later pass.
constexpr double kDefaultBudget = 0.1;
constexpr double kActivityLogInterval = 15.0;

// The library list, instances and messages are guarded by lock. The callbacks and listeners are
// changed by main-thread functions, most of which assert the thread instead of taking the lock.
struct InteropState {
  std::recursive_mutex lock; // lives as long as the process
  bool initialized = false;
  bool verbose = false;
  Dictionary *options = nullptr;
  InteropLibrary *first_library = nullptr;
  InteropLibrary *last_library = nullptr;
  int32_t library_count = 0;
  std::vector<InteropCallback *> callbacks;
  std::vector<InteropListener *> listeners;
  // Each entry owns one reference, given back after the message is written to a batch or at
  // Interop_Uninit.
  std::deque<Dictionary *> messages;
  MemStream *batch = nullptr; // the listener batches
  JSON *writer = nullptr;     // writes batches and answers, dot prefix off
  JSON *reader = nullptr;     // parses method calls
  bool writer_busy = false;
  bool reader_busy = false;
  InstanceMap instances;
  std::string resume_id; // where the next pump pass starts; empty: the beginning
  // Goes up with every insert and erase, so that the pump can tell whether its iterators are still
  // good after a call made without the lock.
  uint64_t map_version = 0;
  // The instance whose process function runs, and whether it was removed meanwhile.
  InteropInstance *processing = nullptr;
  bool processing_removed = false;
  // Makes Interop_Process refuse a nested call, for example from a process function that it is
  // running.
  bool pumping = false;
  // While set, Interop_RemoveListener marks a listener instead of freeing it.
  bool flushing = false;
  int32_t shutdown_timeout_ms = INTEROP_SHUTDOWN_TIMEOUT_MS;
  double budget = kDefaultBudget;
  std::atomic<InteropAuthenticateEnabledFunc> authenticate{nullptr};
};

InteropState g_interop;

using Guard = std::lock_guard<std::recursive_mutex>;

#define ASSERT_MAIN_THREAD() \
  KVT_ASSERT(Thread_GetMainId() == Thread_GetCurrentId(), "Function not on main thread")

// Zeroed memory plus a constructor call: counts and pointers start at zero, and members such as
// std::string and std::atomic are properly built. Release such a record with DeleteRecord, since
// plain delete does not match KVT_ALLOC.
template <typename T> T *NewRecord() {
  void *block = KVT_ALLOC(sizeof(T), MEMORY_ZERO);
  return new (block) T();
}

// The destructor runs first so that members like the instance's id string give up their own memory
// before the block goes back.
template <typename T> void DeleteRecord(T *record) {
  record->~T();
  KVT_FREE(record);
}

// The functions that free records set the class id to 0 beforehand, so a 0 reported here can point
// to a record that was already given up. The caller passes __LINE__ so that the report names the
// place of the check.
void CheckClass(const void *record, uint32_t class_id, int line) {
  if (record == nullptr) Debug_Abort(kModule, line, "Pointer is NULL");
  uint32_t found = *static_cast<const uint32_t *>(record);
  if (found != class_id)
    Debug_Abort(kModule, line, "Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)",
                record, class_id, found);
}

void CheckListener(const InteropListener *listener, int line) {
  if (listener == nullptr) Debug_Abort(kModule, line, "Pointer is NULL");
  if (listener->header.ClassId != INTEROP_LISTENER_CLASS_ID)
    Debug_Abort(kModule, line, "Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)",
                listener, INTEROP_LISTENER_CLASS_ID, listener->header.ClassId);
}

double Now() { return Time_GetMonotonicSeconds(); }

// Tested between steps, so a single long call can still overrun the budget. With a budget of 0 it
// is true at once, and a pump pass then visits one instance and stops.
bool OverBudget(double start) { return Now() - start >= g_interop.budget; }

// ---- Host functions ----------------------------------------------------------------

// The authentication module's switch, or the function installed in its place.
bool HostAuthenticateEnabled() {
  // Read once into a local, so that the test and the call use the same pointer even when another
  // thread swaps it in between.
  InteropAuthenticateEnabledFunc function = g_interop.authenticate.load();
  return function != nullptr ? function() : Authenticate_Enabled();
}

// Plug-ins ask it before they use an instance; every instance is accepted.
bool HostAssertInstance(void *) { return true; }

template <typename F> void *AsPointer(F function) { return reinterpret_cast<void *>(function); }

// ---- JSON objects ---------------------------------------------------------------------

// The cached reader or writer, or a fresh one when a nested call uses it.
JSON *AcquireJson(JSON **cached, bool *busy) {
  // The busy flag belongs to the cached object alone. A fresh object leaves it untouched, and
  // ReturnJson tells the two apart by comparing pointers.
  if (*cached != nullptr && !*busy) {
    *busy = true;
    return *cached;
  }
  JSON *json = Json_Create();
  // Gives a fresh object the same setting as the cached writer, so that nested output has the same
  // form.
  Json_SetWriteDotPrefix(json, false);
  return json;
}

void ReturnJson(JSON **json, JSON *cached, bool *busy) {
  // Detached first, because the cached object outlives the dictionary that its user is about to
  // release.
  Json_SetDictionary(*json, nullptr);
  if (*json == cached) {
    *busy = false;
    *json = nullptr;
    return;
  }
  Json_Release(json);
}

// ---- Libraries --------------------------------------------------------------------------

void FreeLibraryRecord(InteropLibrary *library) {
  // Frees the record and its path but not the module: callers deal with the module before they
  // come here.
  library->class_id = 0;
  String_Free(&library->path);
  DeleteRecord(library);
}

// Lock held.
void UnlinkLibrary(InteropLibrary *library) {
  // No previous record means the library is the head of the list, so first_library moves on; no
  // next record likewise moves last_library back. With a single library both become NULL.
  if (library->previous != nullptr)
    library->previous->next = library->next;
  else
    g_interop.first_library = library->next;
  if (library->next != nullptr)
    library->next->previous = library->previous;
  else
    g_interop.last_library = library->previous;
  library->next = library->previous = nullptr;
  g_interop.library_count--;
}

// Lock held.
void AppendLibrary(InteropLibrary *library) {
  // New libraries go to the end. The order matters: Interop_CreateObject asks from the front, so a
  // library registered earlier gets the first chance at a class name.
  library->previous = g_interop.last_library;
  library->next = nullptr;
  if (g_interop.last_library != nullptr)
    g_interop.last_library->next = library;
  else
    g_interop.first_library = library;
  g_interop.last_library = library;
  g_interop.library_count++;
}

bool IsUnloading(const InteropLibrary *library) {
  // True in the DONE state too, as the record stays in the list until Interop_FinishRemovals
  // unlinks it. Code that walks the list must test this before calling any function of the
  // library, whose module may be unmapped.
  return library->unload_state.load() != INTEROP_UNLOAD_NONE;
}

// Hands every leaf of the options to set_option, depth first, with its dotted
// path. A path too deep to be written whole is left out, never cut.
void HandOptions(InteropLibrary *library) {
  // Held during the set_option calls as well, so that the options cannot be replaced in the middle
  // of the walk. The lock is recursive, so a library may call back into the registry from here on
  // the same thread.
  Guard guard(g_interop.lock);
  Dictionary *options = g_interop.options;
  if (options == nullptr || library->set_option == nullptr) return;
  struct Frame {
    Dictionary *level;
    DictionaryItem *item;
  };
  // Each frame holds a level and the next item to visit in it. For options {a: {b: 1, c: 2}, d: 3}
  // the calls are "a.b", "a.c" and "d": the frame of "a" is pushed, runs empty and is popped
  // before the walk goes on with "d".
  std::vector<Frame> stack;
  DictionaryItem *first = nullptr;
  if (Dictionary_GetFirstItem(options, &first)) stack.push_back({options, first});
  std::string path(DICTIONARY_PATH_SIZE, '\0');
  while (!stack.empty()) {
    Frame &frame = stack.back();
    if (frame.item == nullptr) {
      stack.pop_back();
      continue;
    }
    Dictionary *level = frame.level;
    DictionaryItem *item = frame.item;
    DictionaryItem *next = nullptr;
    Dictionary_ItemGetNext(level, item, &next);
    // The frame moves on before anything is pushed: push_back may move the vector's storage, after
    // which the reference frame must not be used.
    frame.item = next;
    if (Dictionary_ItemIsContainer(level, item)) {
      Dictionary *child = nullptr;
      DictionaryItem *child_first = nullptr;
      if (Dictionary_ItemGetChild(level, item, &child) && child != nullptr &&
          Dictionary_GetFirstItem(child, &child_first))
        stack.push_back({child, child_first});
      continue;
    }
    if (!Dictionary_GetItemPath(level, item, options, path.data(), DICTIONARY_PATH_SIZE))
      continue;
    const char *text = nullptr;
    // An item whose text cannot be had is still handed over, as an empty string, so the library
    // learns that the key exists.
    if (!Dictionary_ItemGetText(level, item, &text, nullptr) || text == nullptr) text = "";
    library->set_option(path.c_str(), text);
  }
}

// Live or dead instance records of a library; lock held.
int32_t CountLibraryRecords(const InteropLibrary *library) {
  // Counts records with no references left too, unlike Interop_CountLibraryInstances, because
  // their release function has yet to run.
  int32_t count = 0;
  for (auto &entry : g_interop.instances)
    if (entry.second->library == library) count++;
  return count;
}

// The removal thread: the library's unload function, then its module.
uint32_t UnloadThreadBody(void *user) {
  InteropLibrary *library = static_cast<InteropLibrary *>(user);
  KVT_ASSERT(library->ref_count == 0, "Attempted to remove an active library");
  Thread *slot = nullptr;
  if (library->unload != nullptr) library->unload(library, &slot);
  // Taken out of the record before the state changes. Once DONE is visible the main thread may
  // free the record, and the NULL left in it keeps Interop_FinishRemovals from freeing the module
  // a second time.
  void *module = library->module;
  library->module = nullptr;
  // After this exchange the thread touches the record no more when the main
  // thread frees it; an orphaned record is no one else's to free.
  int32_t expected = INTEROP_UNLOAD_RUNNING;
  if (library->unload_state.compare_exchange_strong(expected, INTEROP_UNLOAD_DONE)) {
    if (module != nullptr) Platform_FreeLibrary(module);
    return 0;
  }
  // Shut-down gave up waiting: the process is ending, and the library's code
  // may still run on threads it started. Its module stays mapped.
  FreeLibraryRecord(library);
  return 0;
}

// Lock held.
void StartUnload(InteropLibrary *library) {
  // Stored before the thread starts, because UnloadThreadBody expects RUNNING in its exchange. A
  // thread that found NONE would fail the exchange and free the record as an orphan while it is
  // still in the list.
  library->unload_state.store(INTEROP_UNLOAD_RUNNING);
  if (Thread_Create(&library->unload_thread, library, UnloadThreadBody)) return;
  // Without a thread the removal runs here; the record stays in the list
  // with no thread, and the next pass frees it.
  KVT_LOG(LOG_ERROR, 0, "Unable to create interop unload thread (%s)", library->path);
  UnloadThreadBody(library);
}

// ---- Instances --------------------------------------------------------------------------

// Calls the release function of a record no longer in the map and frees it.
void FinishInstance(InteropInstance *instance) {
  // Passes the address of the context, so the library can clear it. The record is out of the map
  // by now, so a lookup made from the release function does not find the dying instance. Callers
  // come here with the registry's lock scope closed.
  if (instance->release != nullptr) instance->release(&instance->user_context);
  instance->class_id = 0;
  DeleteRecord(instance);
}

// Takes a record out of the map, lock held. True when the caller is to finish
// it; a record whose process function is running is finished by the pump.
bool DetachInstance(InstanceMap::iterator it) {
  InteropInstance *instance = it->second;
  g_interop.instances.erase(it);
  g_interop.map_version++;
  // Happens when a process function removes its own instance, for example through
  // Interop_RemoveInstances. Freeing the record here would pull it from under the running call.
  if (instance == g_interop.processing) {
    g_interop.processing_removed = true;
    return false;
  }
  return true;
}

// Logs each value of a re-used record that differs from the new ones.
void LogMismatches(const InteropInstance *stored, InteropLibrary *library, void *user_context,
                   void *owner_context, InteropInvokeFunc invoke, InteropReleaseFunc release,
                   InteropProcessFunc process) {
  // Reports only: the stored values stay in force, and Interop_AddInstance deals with the second
  // object.
  const char *id = stored->id.c_str();
  if (stored->library != library)
    KVT_LOG(LOG_ERROR, 0, "Library member doesn't match last instance (%s)", id);
  if (stored->user_context != user_context)
    KVT_LOG(LOG_ERROR, 0, "User context pointer doesn't match last instance (%s)", id);
  if (stored->owner_context != owner_context)
    KVT_LOG(LOG_ERROR, 0, "Request context pointer doesn't match last instance (%s)", id);
  if (stored->invoke != invoke)
    KVT_LOG(LOG_ERROR, 0, "Invoke pointer doesn't match last instance (%s)", id);
  if (stored->release != release)
    KVT_LOG(LOG_ERROR, 0, "Release pointer doesn't match last instance (%s)", id);
  if (stored->process != process)
    KVT_LOG(LOG_ERROR, 0, "Process pointer doesn't match last instance (%s)", id);
}

void LogActivity(InteropInstance *instance, double now) {
  // Called from the counting functions, so an instance is logged when someone counts it, at most
  // once per interval. last_activity_log starts at the creation time, so the first line comes at
  // an age of 15 seconds or more.
  if (!g_interop.verbose || now - instance->last_activity_log < kActivityLogInterval) return;
  KVT_LOG(LOG_DEBUG, 0, "Interop instance (%s) active for %.2f second(s)", instance->id.c_str(),
          now - instance->created);
  instance->last_activity_log = now;
}

void ProcessEvent(void *, void *) { Interop_Process(); }

// ---- Listeners ----------------------------------------------------------------------------

void FreeListener(InteropListener *listener) {
  listener->header.ClassId = 0;
  KVT_FREE(listener);
}

bool WriteText(Stream *stream, const char *text, int32_t length) {
  int32_t written = 0;
  // A short write counts as a failure, even when the stream itself reports success.
  return Stream_Write(stream, text, length, &written) && written == length;
}

} // namespace

// ---- Host functions and switches ---------------------------------------------------------

const InteropHostFunction *Interop_GetHostFunctions() {
  // Authenticate_Enabled maps to the wrapper and not to the module's function, so a replacement
  // installed later also reaches libraries that took their pointers earlier. The entries must
  // number INTEROP_HOST_FUNCTION_COUNT: with fewer, the rest of the array is NULL names and
  // functions, which Interop_RegisterLibrary would hand out; with more, the array does not
  // compile.
  static const InteropHostFunction kTable[INTEROP_HOST_FUNCTION_COUNT] = {
      {"Debug_Print", AsPointer(&Debug_Print)},
      {"Debug_Flags", AsPointer(&Debug_Flags)},
      {"Class_ConvertFromInstanceId", AsPointer(&Class_ConvertFromInstanceId)},
      {"Class_ConvertToInstanceId", AsPointer(&Class_ConvertToInstanceId)},
      {"Class_TrackInstance", AsPointer(&Class_TrackInstance)},
      {"Class_UntrackInstance", AsPointer(&Class_UntrackInstance)},
      {"Authenticate_Enabled", AsPointer(&HostAuthenticateEnabled)},
      {"Dictionary_Create", AsPointer(&Dictionary_Create)},
      {"Dictionary_Delete", AsPointer(&Dictionary_Release)},
      {"Dictionary_Release", AsPointer(&Dictionary_Release)},
      {"NotificationCenter_AddInstanceObserver", AsPointer(&NotificationCenter_AddInstanceObserver)},
      {"NotificationCenter_RemoveInstanceObserver",
       AsPointer(&NotificationCenter_RemoveInstanceObserver)},
      {"NotificationCenter_AssertInstance", AsPointer(&HostAssertInstance)},
      {"NotificationCenter_Fire", AsPointer(&NotificationCenter_Fire)},
      {"NotificationCenter_FireAfterDelay", AsPointer(&NotificationCenter_FireAfterDelay)},
      {"NotificationCenter_FireWithJSON", AsPointer(&NotificationCenter_FireWithJSON)},
      {"NotificationCenter_FireWithJSONV", AsPointer(&NotificationCenter_FireWithJSONV)},
      {"NotificationCenter_FireAfterDelayWithJSON",
       AsPointer(&NotificationCenter_FireAfterDelayWithJSON)},
      {"NotificationCenter_FireAfterDelayWithJSONV",
       AsPointer(&NotificationCenter_FireAfterDelayWithJSONV)},
      {"Interop_GenerateInstanceId", AsPointer(&Interop_GenerateInstanceId)},
  };
  return kTable;
}

void Interop_SetAuthenticateEnabledFunction(InteropAuthenticateEnabledFunc function) {
  // NULL brings back the authentication module's own switch.
  g_interop.authenticate.store(function);
}

bool Interop_IsAuthenticateEnabled() { return HostAuthenticateEnabled(); }

// ---- Life cycle ----------------------------------------------------------------------------

bool Interop_Init() {
  Guard guard(g_interop.lock);
  // A repeated call succeeds and changes nothing; calls are not counted, so one Interop_Uninit
  // ends them all.
  if (g_interop.initialized) return true;
  g_interop.batch = MemStream_Create();
  // Lets the batch grow with the messages, whose total length is not known beforehand.
  MemStream_SetAutoGrow(g_interop.batch, true);
  g_interop.writer = Json_Create();
  Json_SetWriteDotPrefix(g_interop.writer, false);
  g_interop.reader = Json_Create();
  g_interop.verbose = Debug_IsVerbose("Interop", 6);
  g_interop.initialized = true;
  return true;
}

bool Interop_Uninit() {
  {
    // The lock is held just for this test. The unloading below waits for threads and runs library
    // code, and either may need the lock.
    Guard guard(g_interop.lock);
    if (!g_interop.initialized) return true;
  }
  // The pump call posted by Interop_ScheduleProcess carries this same address. It is cancelled
  // before the state it would work on is taken apart.
  EventQueue_Cancel(nullptr, &g_interop);
  Interop_UnloadAll();

  Guard guard(g_interop.lock);
  for (InteropListener *listener : g_interop.listeners) FreeListener(listener);
  g_interop.listeners.clear();
  for (InteropCallback *callback : g_interop.callbacks) {
    // A count above 0 is logged, but the record is freed all the same, so pointers to callbacks do
    // not outlive this call.
    if (callback->ref_count > 0)
      KVT_LOG(LOG_DEBUG, 0, "Interop - Callback not removed - Id %s", callback->id);
    callback->class_id = 0;
    DeleteRecord(callback);
  }
  g_interop.callbacks.clear();
  for (Dictionary *message : g_interop.messages) Dictionary_Release(&message);
  g_interop.messages.clear();
  // The host removed the instances before; what is left is dropped without
  // calling into libraries that are gone now.
  for (auto &entry : g_interop.instances) {
    entry.second->class_id = 0;
    DeleteRecord(entry.second);
  }
  g_interop.instances.clear();
  g_interop.resume_id.clear();
  Json_Release(&g_interop.writer);
  Json_Release(&g_interop.reader);
  MemStream_Release(&g_interop.batch);
  if (g_interop.options != nullptr) Dictionary_Release(&g_interop.options);
  // The time budget, the shut-down timeout and the authentication function are not reset here, so
  // they stay in force for a later Interop_Init.
  g_interop.writer_busy = g_interop.reader_busy = false;
  g_interop.processing = nullptr;
  g_interop.processing_removed = false;
  g_interop.pumping = g_interop.flushing = false;
  g_interop.verbose = false;
  g_interop.initialized = false;
  return true;
}

bool Interop_SetOptions(Dictionary *options) {
  Guard guard(g_interop.lock);
  // The new options replace the old set instead of being merged into it, and NULL just drops it.
  // The registry keeps its own copy. Libraries already registered are not told: HandOptions runs
  // at registration, and later changes reach them through Interop_BroadcastOption.
  if (g_interop.options != nullptr) Dictionary_Release(&g_interop.options);
  if (options == nullptr) return true;
  g_interop.options = Dictionary_Create();
  return Dictionary_Merge(g_interop.options, options, DICTIONARY_MERGE_OVERWRITE);
}

void Interop_SetVerbose(bool verbose) { g_interop.verbose = verbose; }

bool Interop_IsVerbose() { return g_interop.verbose; }

void Interop_SetShutdownTimeout(int32_t timeout_ms) {
  // 0 is a valid timeout and means no waiting; a negative value restores the default.
  g_interop.shutdown_timeout_ms = timeout_ms >= 0 ? timeout_ms : INTEROP_SHUTDOWN_TIMEOUT_MS;
}

void Interop_SetTimeBudget(double seconds) {
  // A negative value restores the default of 0.1 seconds, and so does NaN, because its comparison
  // is false.
  g_interop.budget = seconds >= 0 ? seconds : kDefaultBudget;
}

// ---- Libraries ----------------------------------------------------------------------------

InteropLibrary *Interop_RegisterLibrary(const char *path, void *module, InteropLoadFunc load,
                                        InteropUnloadFunc unload,
                                        InteropCreateInstanceFunc create_instance,
                                        InteropSetOverrideFunc set_override,
                                        InteropSetOptionFunc set_option) {
  KVT_CHECK_POINTER(path);
  // The one function a library must have; the others may be NULL and are then skipped. On this
  // return the module still belongs to the caller.
  if (create_instance == nullptr) {
    KVT_LOG(LOG_ERROR, 0, "Failed to load interop: Interop_CreateInstance not found.");
    return nullptr;
  }
  InteropLibrary *library = NewRecord<InteropLibrary>();
  library->class_id = INTEROP_LIBRARY_CLASS_ID;
  // The reference held by the registration itself, given back by one removal request.
  library->ref_count = 1;
  String_Duplicate(path, &library->path);
  library->create_instance = create_instance;
  library->set_override = set_override;
  library->set_option = set_option;
  library->load = load;
  library->unload = unload;
  library->module = module;

  // The order is host functions, load, options, list. The load function can then already use the
  // host functions, and options reach a library that is loaded. Other threads cannot find the
  // library until all of this is done.
  if (set_override != nullptr) {
    const InteropHostFunction *table = Interop_GetHostFunctions();
    for (int32_t i = 0; i < INTEROP_HOST_FUNCTION_COUNT; i++)
      set_override(table[i].name, table[i].function);
  }
  if (load != nullptr) load(nullptr, nullptr);
  HandOptions(library);

  Guard guard(g_interop.lock);
  AppendLibrary(library);
  return library;
}

InteropLibrary *Interop_RegisterBuiltin(const char *path, InteropLoadFunc load,
                                        InteropUnloadFunc unload,
                                        InteropCreateInstanceFunc create_instance,
                                        InteropSetOverrideFunc set_override,
                                        InteropSetOptionFunc set_option) {
  // A NULL module means Interop_FindLibraryByModule cannot return this library, and nothing is
  // unmapped when it is removed.
  return Interop_RegisterLibrary(path, nullptr, load, unload, create_instance, set_override,
                                 set_option);
}

InteropLibrary *Interop_LoadLibrary(const char *path) {
  KVT_CHECK_POINTER(path);
  // A "\" from outside is a separator; only an absolute path is loaded, so
  // that the loader's search path can never pick the file.
  std::string file(path);
  std::replace(file.begin(), file.end(), '\\', '/');
  // For example, "plugins\a.so" becomes "plugins/a.so" and is refused, while "\opt\a.so" becomes
  // "/opt/a.so" and goes on to the loader.
  if (file.empty() || file[0] != '/') {
    KVT_LOG(LOG_ERROR, 0, "Failed to load interop (%s)", path);
    return nullptr;
  }
  PlatformModule module = Platform_LoadLibrary(file.c_str(), true);
  if (module == nullptr) {
    KVT_LOG(LOG_ERROR, 0, "Failed to load interop (%s)", path);
    return nullptr;
  }
  InteropLibrary *library = nullptr;
  // A second load of the same file gives the same handle. The call has added a reference to the
  // existing record, so the caller owes one removal request for this load too.
  if (Interop_FindLibraryByModule(module, &library)) {
    // The record holds one handle of the module already.
    Platform_FreeLibrary(module);
    return library;
  }
  auto create = reinterpret_cast<InteropCreateInstanceFunc>(
      Platform_GetProcAddress(module, "Interop_CreateInstance"));
  auto set_override = reinterpret_cast<InteropSetOverrideFunc>(
      Platform_GetProcAddress(module, "Interop_SetOverride"));
  auto set_option =
      reinterpret_cast<InteropSetOptionFunc>(Platform_GetProcAddress(module, "Interop_SetOption"));
  auto load = reinterpret_cast<InteropLoadFunc>(Platform_GetProcAddress(module, "Interop_Load"));
  auto unload =
      reinterpret_cast<InteropUnloadFunc>(Platform_GetProcAddress(module, "Interop_Unload"));
  // Registers the path with its separators converted, the form Interop_RemoveLibrary compares
  // with. An entry point that was not found arrives as NULL, and just the create function is
  // required.
  library = Interop_RegisterLibrary(file.c_str(), module, load, unload, create, set_override,
                                    set_option);
  if (library == nullptr) {
    KVT_LOG(LOG_ERROR, 0, "Failed to load interop (%s)", path);
    Platform_FreeLibrary(module);
  }
  return library;
}

bool Interop_FindLibraryByModule(void *module, InteropLibrary **library) {
  KVT_CHECK_POINTER(library);
  *library = nullptr;
  // Built-in libraries have a NULL module, so without this test a NULL argument would match the
  // first of them.
  if (module == nullptr) return false;
  Guard guard(g_interop.lock);
  for (InteropLibrary *it = g_interop.first_library; it != nullptr; it = it->next) {
    // A library on its way out is not handed out again: its unload thread
    // insists on a reference count of 0.
    if (it->module != module || IsUnloading(it)) continue;
    Platform_Increment(&it->ref_count);
    *library = it;
    return true;
  }
  return false;
}

bool Interop_RemoveLibrary(const char *path) {
  KVT_CHECK_POINTER(path);
  std::string file(path);
  // The same conversion as in Interop_LoadLibrary, so that a caller may pass the path it loaded
  // with.
  std::replace(file.begin(), file.end(), '\\', '/');
  InteropLibrary *found = nullptr;
  {
    Guard guard(g_interop.lock);
    // The exact path first: on Linux two paths may differ only in case.
    for (InteropLibrary *it = g_interop.first_library; it != nullptr && found == nullptr;
         it = it->next)
      if (!IsUnloading(it) && String_Equals(it->path, file.c_str())) found = it;
    for (InteropLibrary *it = g_interop.first_library; it != nullptr && found == nullptr;
         it = it->next)
      if (!IsUnloading(it) && String_EqualsIgnoreCase(it->path, file.c_str())) found = it;
    // Called with the lock still held, which the recursive lock allows. Letting go first would let
    // the main thread free the record in between.
    if (found != nullptr) return Interop_RequestLibraryRemoval(found);
  }
  if (g_interop.verbose) KVT_LOG(LOG_DEBUG, 0, "Unable to find library for removal (%s)", path);
  return false;
}

bool Interop_RequestLibraryRemoval(InteropLibrary *library) {
  CheckClass(library, INTEROP_LIBRARY_CLASS_ID, __LINE__);
  Guard guard(g_interop.lock);
  // Just noted here. The unload begins in a later Interop_FinishRemovals, once no instance record
  // uses the library.
  library->removal_requests++;
  return true;
}

bool Interop_BroadcastOption(const char *key, const char *value) {
  KVT_CHECK_POINTER(key);
  KVT_CHECK_POINTER(value);
  Guard guard(g_interop.lock);
  for (InteropLibrary *it = g_interop.first_library; it != nullptr; it = it->next)
    if (it->set_option != nullptr && !IsUnloading(it)) it->set_option(key, value);
  // True whatever the libraries answered; Interop_SetLibraryOption passes on the answer of a
  // single one.
  return true;
}

bool Interop_SetLibraryOption(InteropLibrary *library, const char *key, const char *value) {
  CheckClass(library, INTEROP_LIBRARY_CLASS_ID, __LINE__);
  KVT_CHECK_POINTER(key);
  KVT_CHECK_POINTER(value);
  Guard guard(g_interop.lock);
  // The module of a library being unloaded may be gone at any moment.
  if (library->set_option == nullptr || IsUnloading(library)) return false;
  return library->set_option(key, value);
}

int32_t Interop_CountLibraryInstances(InteropLibrary *library) {
  CheckClass(library, INTEROP_LIBRARY_CLASS_ID, __LINE__);
  Guard guard(g_interop.lock);
  double now = Now();
  int32_t count = 0;
  for (auto &entry : g_interop.instances) {
    InteropInstance *instance = entry.second;
    // Swapping 0 for 0 leaves the count as it is, so this is an atomic read of ref_count. The same
    // form is used wherever a count is tested.
    if (instance->library != library || Platform_CAS(&instance->ref_count, 0, 0) < 1) continue;
    LogActivity(instance, now);
    count++;
  }
  return count;
}

int32_t Interop_CountContextInstances(void *owner_context) {
  Guard guard(g_interop.lock);
  double now = Now();
  int32_t count = 0;
  for (auto &entry : g_interop.instances) {
    InteropInstance *instance = entry.second;
    // NULL matches the instances without an owner here, whereas Interop_RemoveInstances takes NULL
    // to mean every instance.
    if (instance->owner_context != owner_context ||
        Platform_CAS(&instance->ref_count, 0, 0) < 1)
      continue;
    LogActivity(instance, now);
    count++;
  }
  return count;
}

int32_t Interop_GetLibraryCount() {
  Guard guard(g_interop.lock);
  // Includes libraries whose unload is under way, until Interop_FinishRemovals unlinks them.
  return g_interop.library_count;
}

bool Interop_FinishRemovals() {
  ASSERT_MAIN_THREAD();
  Guard guard(g_interop.lock);
  for (InteropLibrary *library = g_interop.first_library; library != nullptr;) {
    // Read first, because the current record may be unlinked and freed in this step.
    InteropLibrary *next = library->next;
    if (IsUnloading(library)) {
      // Finished when its thread has ended (or it ran without one).
      if (library->unload_thread == nullptr || Thread_Join(0, &library->unload_thread)) {
        if (library->module != nullptr) Platform_FreeLibrary(library->module);
        library->module = nullptr;
        UnlinkLibrary(library);
        FreeLibraryRecord(library);
      }
    } else if (library->removal_requests > 0 && CountLibraryRecords(library) == 0) {
      // Also a released instance waiting for the pump keeps its library: its
      // release function is the library's code.
      library->removal_requests--;
      // One reference goes per pass. With a count of 2 and two requests, the first pass leaves 1,
      // the second reaches 0 and starts the unload, and a later pass joins the thread and frees
      // the record.
      if (Platform_Decrement(&library->ref_count) == 0) StartUnload(library);
    }
    library = next;
  }
  return true;
}

bool Interop_UnloadAll() {
  ASSERT_MAIN_THREAD();
  InteropLibrary *list = nullptr;
  int32_t timeout_ms = 0;
  {
    Guard guard(g_interop.lock);
    // Emptied before any library code runs, so that lookups and create calls made meanwhile find
    // no library that is about to go.
    list = g_interop.first_library;
    g_interop.first_library = g_interop.last_library = nullptr;
    g_interop.library_count = 0;
    timeout_ms = g_interop.shutdown_timeout_ms;
  }
  // The list is ours now; the waits below hold no lock.
  for (InteropLibrary *library = list; library != nullptr;) {
    InteropLibrary *next = library->next;
    if (IsUnloading(library) && library->unload_thread != nullptr) {
      Thread *thread = library->unload_thread;
      library->unload_thread = nullptr;
      // The thread has ended, so it has set DONE and freed the module itself; what remains is the
      // record.
      if (Thread_Join(timeout_ms, &thread)) {
        FreeLibraryRecord(library);
      } else {
        KVT_LOG(LOG_ERROR, 0, "Timeout waiting on interop shutdown thread");
        Thread_Release(&thread);
        // The thread may still run the library's code: the module stays
        // mapped, and the thread frees the record when it ends. Not touched
        // after this.
        int32_t expected = INTEROP_UNLOAD_RUNNING;
        // Settles the race with the end of the thread. If the exchange succeeds, the thread will
        // find ORPHANED and free the record. If it fails, the thread has already set DONE and
        // leaves the record to this side.
        if (!library->unload_state.compare_exchange_strong(expected, INTEROP_UNLOAD_ORPHANED))
          FreeLibraryRecord(library); // it ended just now
      }
    } else {
      bool keep_module = false;
      // Unloads on the calling thread. A library whose removal already ran without a thread is
      // skipped here, so its unload function is not called twice.
      if (!IsUnloading(library) && library->unload != nullptr) {
        Thread *handed = nullptr;
        library->unload(library, &handed);
        // The wait protects the module from being unmapped under a running thread. A built-in
        // library has no module to unmap, so its thread handle is just released below.
        if (handed != nullptr && library->module != nullptr) {
          // A thread of the library's own runs the library's code: its module
          // stays mapped while that thread may still run.
          if (!Thread_Join(timeout_ms, &handed)) {
            KVT_LOG(LOG_ERROR, 0, "Timeout waiting on interop shutdown thread");
            Thread_Release(&handed);
            keep_module = true;
          }
        } else if (handed != nullptr) {
          Thread_Release(&handed);
        }
      }
      if (library->module != nullptr && !keep_module) Platform_FreeLibrary(library->module);
      FreeLibraryRecord(library);
    }
    library = next;
  }
  return true;
}

// ---- Instances ----------------------------------------------------------------------------

bool Interop_GenerateInstanceId(char *buffer, int32_t size) {
  KVT_CHECK_POINTER(buffer);
  return String_GenerateId(buffer, size, false);
}

// id_buffer works both ways: it brings the requested id or an empty text, and returns the id the
// instance is registered under. owner_context groups the instance for later removal; the two host
// pointers are passed on to the library.
bool Interop_CreateObject(const char *class_name, char *id_buffer, int32_t id_size,
                          void *owner_context, void *host_context, void *host_callback) {
  ASSERT_MAIN_THREAD();
  KVT_CHECK_POINTER(class_name);
  KVT_CHECK_POINTER(id_buffer);
  if (id_size <= 0) return false;
  // The requested id must be a whole text inside its buffer.
  if (strnlen(id_buffer, static_cast<size_t>(id_size)) >= static_cast<size_t>(id_size))
    id_buffer[0] = '\0';
  // "undefined" in any case counts as no id. A requested id that is already live ends the call
  // with success, without asking a library or comparing class_name with what the instance was made
  // from.
  if (id_buffer[0] != '\0') {
    if (String_EqualsIgnoreCase(id_buffer, "undefined"))
      id_buffer[0] = '\0';
    else if (Interop_HasInstance(id_buffer))
      return true;
  }

  // Used just to carry the four results of create_instance out of the loop; the record in the map
  // is made by Interop_AddInstance.
  InteropInstance fresh_values;
  InteropLibrary *accepted = nullptr;
  {
    std::unique_lock<std::recursive_mutex> lock(g_interop.lock);
    for (InteropLibrary *library = g_interop.first_library; library != nullptr;
         library = library->next) {
      if (IsUnloading(library)) {
        KVT_LOG(LOG_DEBUG, 0, "Trying to create an instance while shutting down (%s:%s)",
                class_name, id_buffer);
        continue;
      }
      InteropInvokeFunc invoke = nullptr;
      InteropReleaseFunc release = nullptr;
      InteropProcessFunc process = nullptr;
      void *user_context = nullptr;
      // The create function may call back into the registry or wait for a thread that needs the
      // lock. Records are unlinked by main-thread functions alone, so another thread cannot take
      // this one out of the list meanwhile.
      lock.unlock();
      bool created = library->create_instance(class_name, id_buffer, id_size, host_context,
                                              host_callback, &invoke, &release, &process,
                                              &user_context);
      lock.lock();
      // False means that the library does not handle this class, and the next one is asked.
      if (!created) continue;
      fresh_values.invoke = invoke;
      fresh_values.release = release;
      fresh_values.process = process;
      fresh_values.user_context = user_context;
      accepted = library;
      break;
    }
  }
  if (accepted == nullptr) {
    KVT_LOG(LOG_ERROR, 0, "Unhandled create instance (%s:%s)", class_name, id_buffer);
    return false;
  }

  if (strnlen(id_buffer, static_cast<size_t>(id_size)) >= static_cast<size_t>(id_size)) {
    // The library left an id without its end in the buffer: nothing can be
    // registered under a cut id.
    KVT_LOG(LOG_ERROR, 0, "Interop instance id not terminated (%s)", class_name);
    // The library has already made the object, and it will not be registered, so it is released
    // here.
    if (fresh_values.release != nullptr) fresh_values.release(&fresh_values.user_context);
    id_buffer[0] = '\0';
    return false;
  }
  // Neither the caller nor the library chose an id, so one is generated. Such an instance has no
  // owner, and Interop_RemoveInstances takes it when called with NULL, not for a given owner.
  if (id_buffer[0] == '\0') {
    if (!Interop_GenerateInstanceId(id_buffer, id_size)) {
      KVT_LOG(LOG_ERROR, 0, "Interop instance id does not fit (%s)", class_name);
      if (fresh_values.release != nullptr) fresh_values.release(&fresh_values.user_context);
      id_buffer[0] = '\0';
      return false;
    }
    owner_context = nullptr;
  } else if (fresh_values.release == nullptr) {
    owner_context = nullptr;
  }

  // The result is not needed: false means the id already had a live instance, which stays, and a
  // second object has been released. Either way id_buffer names a usable instance.
  Interop_AddInstance(id_buffer, accepted, fresh_values.user_context, owner_context,
                      fresh_values.invoke, fresh_values.release, fresh_values.process);
  if (g_interop.verbose)
    KVT_LOG(LOG_DEBUG, 0, "Interop create instance (%s:%s)", id_buffer, class_name);
  return true;
}

// True when a new record entered the map, false when a live one with this id stayed. The library
// code is called after the lock's scope, from what finished and orphan note down.
bool Interop_AddInstance(const char *id, InteropLibrary *library, void *user_context,
                         void *owner_context, InteropInvokeFunc invoke,
                         InteropReleaseFunc release, InteropProcessFunc process) {
  ASSERT_MAIN_THREAD();
  KVT_CHECK_POINTER(id);
  CheckClass(library, INTEROP_LIBRARY_CLASS_ID, __LINE__);
  InteropInstance *finished = nullptr;
  bool entered = false;
  bool orphan = false;
  {
    Guard guard(g_interop.lock);
    InstanceMap &map = g_interop.instances;
    auto found = map.find(std::string_view(id));
    // Ids compare without regard to case, so "Map1" finds "map1". Just a record that still has
    // references blocks the new one.
    if (found != map.end() && Platform_CAS(&found->second->ref_count, 0, 0) > 0) {
      InteropInstance *stored = found->second;
      LogMismatches(stored, library, user_context, owner_context, invoke, release, process);
      // The stored object stays; a second object made for the id has no
      // owner but this call.
      orphan = release != nullptr && user_context != stored->user_context;
    } else {
      // A released record that the pump has not removed yet is finished now,
      // so that the new object takes its place instead of a dead one.
      if (found != map.end()) {
        InteropInstance *dead = found->second;
        // A dead record whose process function is running right now leaves the map here, but the
        // pump finishes it after the call returns.
        if (DetachInstance(found)) finished = dead;
      }
      InteropInstance *instance = NewRecord<InteropInstance>();
      instance->class_id = INTEROP_INSTANCE_CLASS_ID;
      instance->ref_count = 1;
      instance->created = Now();
      instance->last_activity_log = instance->created;
      instance->id = id;
      instance->user_context = user_context;
      instance->owner_context = owner_context;
      instance->release = release;
      instance->invoke = invoke;
      instance->process = process;
      instance->library = library;
      size_t buckets = map.bucket_count();
      map.emplace(instance->id, instance);
      g_interop.map_version++;
      // A rehash changes the map order: the pump starts over.
      if (map.bucket_count() != buckets) g_interop.resume_id.clear();
      entered = true;
    }
  }
  if (finished != nullptr) FinishInstance(finished);
  if (orphan) release(&user_context);
  return entered;
}

bool Interop_HasInstance(const char *id) {
  KVT_CHECK_POINTER(id);
  Guard guard(g_interop.lock);
  auto found = g_interop.instances.find(std::string_view(id));
  // A released record that still waits for the pump counts as absent, so its id can be used again.
  return found != g_interop.instances.end() && Platform_CAS(&found->second->ref_count, 0, 0) > 0;
}

InteropInstance *Interop_FindInstance(const char *id, bool add_ref) {
  KVT_CHECK_POINTER(id);
  Guard guard(g_interop.lock);
  auto found = g_interop.instances.find(std::string_view(id));
  if (found == g_interop.instances.end()) return nullptr;
  InteropInstance *instance = found->second;
  if (Platform_CAS(&instance->ref_count, 0, 0) < 1) return nullptr;
  // Added while the lock is held, so the pump cannot see a count of 0 between the lookup and this
  // step. The caller gives it back with Interop_ReleaseInstanceRecord.
  if (add_ref) Platform_Increment(&instance->ref_count);
  return instance;
}

void *Interop_GetInstanceContext(InteropInstance *instance) {
  CheckClass(instance, INTEROP_INSTANCE_CLASS_ID, __LINE__);
  return instance->user_context;
}

bool Interop_Invoke(const char *id, const char *method_json, MemStream *stream) {
  ASSERT_MAIN_THREAD();
  KVT_CHECK_POINTER(id);
  KVT_CHECK_POINTER(method_json);
  KVT_CHECK_POINTER(stream);
  // Emptied before anything can fail, so a call that returns false leaves no earlier answer in the
  // stream.
  MemStream_Clear(stream);
  Dictionary *arguments = Dictionary_Create();
  Dictionary *result = Dictionary_Create();

  size_t length = std::strlen(method_json);
  JSON *reader = AcquireJson(&g_interop.reader, &g_interop.reader_busy);
  Json_SetDictionary(reader, arguments);
  // The reader takes a signed 32-bit length, so a text of INT32_MAX bytes or more is refused
  // before the cast could change its value.
  bool parsed = length < static_cast<size_t>(INT32_MAX) &&
                Json_ReadBuffer(reader, method_json, static_cast<int32_t>(length));
  // Returned before the call is dispatched, so that an Interop_Invoke made from inside the
  // library's invoke function can use the cached reader again.
  ReturnJson(&reader, g_interop.reader, &g_interop.reader_busy);

  bool invoked = false;
  if (!parsed) {
    KVT_LOG(LOG_DEBUG, 0, "Invoker unable to parse method string as json (%s)", method_json);
  } else {
    Dictionary *call = Dictionary_Unwrap(arguments);
    Dictionary *answer = nullptr;
    // answer is a child level of result and has no count of its own, so just result is released at
    // the end.
    Dictionary_AddDictionary(result, nullptr, &answer, nullptr);
    invoked = Interop_DispatchInvoke(id, call, answer);
    if (invoked) {
      JSON *writer = AcquireJson(&g_interop.writer, &g_interop.writer_busy);
      Json_SetDictionary(writer, result);
      Json_WriteStream(writer, MemStream_GetStream(stream));
      ReturnJson(&writer, g_interop.writer, &g_interop.writer_busy);
    }
  }
  Dictionary_Release(&arguments);
  Dictionary_Release(&result);
  return invoked;
}

bool Interop_DispatchInvoke(const char *id, Dictionary *call, Dictionary *answer) {
  ASSERT_MAIN_THREAD();
  KVT_CHECK_POINTER(id);
  KVT_CHECK_POINTER(call);
  KVT_CHECK_POINTER(answer);
  Dictionary_Clear(answer);
  const char *method = nullptr;
  int32_t method_length = 0;
  int32_t kind = DICTIONARY_KIND_UNKNOWN;
  // The kind is tested first, so a "method" given as a number or an object is refused and not read
  // as text.
  if (!Dictionary_GetKind(call, "method", &kind) || kind != DICTIONARY_KIND_STRING ||
      !Dictionary_GetText(call, "method", &method, &method_length)) {
    KVT_LOG(LOG_DEBUG, 0, "Unable to dispatch invoke. (missing method)");
    return false;
  }
  // The reference keeps the pump from finishing the instance if the library releases it during the
  // call. With a count of 1 it becomes 2 here, 1 after such a release and 0 at the end, and the
  // next pump visit removes it.
  InteropInstance *instance = Interop_FindInstance(id, true);
  if (instance == nullptr) {
    KVT_LOG(LOG_DEBUG, 0, "Unable to dispatch invoke. (%s not found) (%s)", id, method);
    return false;
  }
  if (instance->invoke == nullptr) {
    KVT_LOG(LOG_DEBUG, 0, "%s does not contain invoke callback. (%s)", id, method);
    Interop_ReleaseInstanceRecord(&instance);
    return false;
  }
  // The hidden item: a page cannot send its own hash, its "methodHash" is
  // overwritten here.
  uint32_t hash = Crc_Compute(0, method, method_length);
  // Widened from unsigned, so a hash with its top bit set stays positive: 0x80000000 is stored as
  // 2147483648.
  Dictionary_SetInt64(call, "#methodHash", static_cast<int64_t>(hash));
  bool result = instance->invoke(instance->user_context, call, answer);
  Interop_ReleaseInstanceRecord(&instance);
  return result;
}

bool Interop_ReleaseInstance(const char *id) {
  ASSERT_MAIN_THREAD();
  KVT_CHECK_POINTER(id);
  Guard guard(g_interop.lock);
  auto found = g_interop.instances.find(std::string_view(id));
  if (found == g_interop.instances.end() || Platform_CAS(&found->second->ref_count, 0, 0) < 1) {
    KVT_LOG(LOG_DEBUG, 0, "Unable to release instance. (%s not found)", id);
    return false;
  }
  // The release function does not run here; the pump calls it when it finds the count below 1. The
  // test above keeps a further release from taking a spent count below zero.
  Platform_Decrement(&found->second->ref_count);
  return true;
}

bool Interop_ReleaseInstanceRecord(InteropInstance **instance) {
  KVT_CHECK_POINTER(instance);
  CheckClass(*instance, INTEROP_INSTANCE_CLASS_ID, __LINE__);
  // Takes back a reference from Interop_FindInstance. Even at 0 nothing is freed here, so this may
  // run inside a call that still uses the instance.
  Platform_Decrement(&(*instance)->ref_count);
  *instance = nullptr;
  return true;
}

bool Interop_RemoveInstances(void *owner_context) {
  ASSERT_MAIN_THREAD();
  std::vector<InteropInstance *> removed;
  {
    Guard guard(g_interop.lock);
    InstanceMap &map = g_interop.instances;
    for (auto it = map.begin(); it != map.end();) {
      InteropInstance *instance = it->second;
      // Taken before the erase, which invalidates just the iterator of the erased entry.
      auto next = std::next(it);
      // The reference count plays no part: the owner is going away, so its instances go even when
      // references remain. NULL selects every instance.
      if (owner_context == nullptr || instance->owner_context == owner_context) {
        if (instance->owner_context != nullptr)
          KVT_LOG(LOG_DEBUG, 0, "%s forcibly removed", instance->id.c_str());
        if (DetachInstance(it)) removed.push_back(instance);
      }
      it = next;
    }
    g_interop.resume_id.clear();
  }
  // The release functions run after the lock is let go, when the whole group has already left the
  // map.
  for (InteropInstance *instance : removed) FinishInstance(instance);
  return true;
}

int32_t Interop_GetInstanceCount() {
  Guard guard(g_interop.lock);
  // Includes released records that still wait for the pump.
  return static_cast<int32_t>(g_interop.instances.size());
}

bool Interop_Process() {
  ASSERT_MAIN_THREAD();
  // A process function may pump events and so arrive here again; the nested call returns false and
  // leaves the walk to the outer one.
  if (!g_interop.initialized || g_interop.pumping) return false;
  g_interop.pumping = true;
  double start = Now();
  {
    std::unique_lock<std::recursive_mutex> lock(g_interop.lock);
    InstanceMap &map = g_interop.instances;
    // Fixed at the start, so a pass takes at most this many steps even when process functions keep
    // adding instances.
    size_t total = map.size();
    // If the instance to resume at is gone, find gives the end iterator, and the loop wraps to the
    // beginning.
    auto it = g_interop.resume_id.empty() ? map.begin() : map.find(g_interop.resume_id);
    // Where to go on after a call made without the lock: by key, because the
    // call may have changed the map (an end iterator wraps to the beginning).
    std::string next_key;
    for (size_t visited = 0; visited < total && !map.empty(); visited++) {
      if (it == map.end()) it = map.begin();
      InteropInstance *instance = it->second;
      auto next = std::next(it);
      int32_t count = Platform_CAS(&instance->ref_count, 0, 0);
      if (count > 0 && instance->process != nullptr) {
        next_key = next != map.end() ? next->first : std::string();
        // Keeps the count above 0 while the function runs. An instance that releases itself goes
        // from 1 to 2, back to 1 during the call and to 0 below, and is then removed in this same
        // step.
        Platform_Increment(&instance->ref_count);
        g_interop.processing = instance;
        g_interop.processing_removed = false;
        uint64_t version = g_interop.map_version;
        lock.unlock();
        instance->process(instance->user_context, nullptr, nullptr);
        lock.lock();
        g_interop.processing = nullptr;
        count = Platform_Decrement(&instance->ref_count);
        // DetachInstance left the record to this place, so it is finished here even when
        // references remain.
        if (g_interop.processing_removed) {
          // Removed while it ran: it is out of the map, finish it here.
          g_interop.processing_removed = false;
          lock.unlock();
          FinishInstance(instance);
          lock.lock();
          it = next_key.empty() ? map.end() : map.find(next_key);
          if (OverBudget(start)) break;
          continue;
        }
        // The map changed during the call, so both iterators are looked up again by id. The entry
        // found is this same record, because its own removal was handled above.
        if (version != g_interop.map_version) {
          it = map.find(instance->id);
          next = it != map.end() ? std::next(it) : map.end();
        }
      }
      if (count < 1) {
        // More releases than references; the record is logged and removed like any other.
        if (count < 0)
          KVT_LOG(LOG_ERROR, 0, "Invalid reference count %d on %s", count, instance->id.c_str());
        if (g_interop.verbose)
          KVT_LOG(LOG_DEBUG, 0, "Interop remove instance (%s) after %.2f second(s)",
                  instance->id.c_str(), Now() - instance->created);
        next_key = next != map.end() ? next->first : std::string();
        // The result needs no test: no process function is running at this point, so the record is
        // this code's to finish.
        DetachInstance(it);
        lock.unlock();
        FinishInstance(instance);
        lock.lock();
        it = next_key.empty() ? map.end() : map.find(next_key);
      } else {
        it = next;
      }
      // Tested after the visit, so each pass with instances handles at least one, however small
      // the budget.
      if (OverBudget(start)) break;
    }
    // With instances A, B and C in map order and the budget spent after A, this stores B, and the
    // next pass starts there. That way instances late in the order get their turn too.
    g_interop.resume_id = it != map.end() ? it->first : std::string();
  }
  g_interop.pumping = false;
  // Comes after the walk, so a library whose last instance was finished in this pass can begin its
  // unload at once.
  Interop_FinishRemovals();
  Interop_FlushListeners();
  return true;
}

bool Interop_ScheduleProcess() {
  // The address of g_interop is the context by which Interop_Uninit cancels the call.
  return EventQueue_PostCallOnce(nullptr, &g_interop, ProcessEvent);
}

// ---- Callbacks ----------------------------------------------------------------------------

bool Interop_CreateCallback(const char *callback_id, void *user, InteropCallbackFunc function,
                            InteropCallback **callback) {
  ASSERT_MAIN_THREAD();
  KVT_CHECK_POINTER(callback);
  *callback = nullptr;
  char id[INTEROP_CALLBACK_ID_SIZE];
  if (callback_id == nullptr || callback_id[0] == '\0') {
    // Without an id from the caller one is generated; an id that does not fit the record is
    // refused below instead of being cut.
    if (!String_GenerateId(id, sizeof(id), false)) return false;
  } else if (String_Copy(id, callback_id, sizeof(id)) >= static_cast<int32_t>(sizeof(id))) {
    KVT_LOG(LOG_ERROR, 0, "Interop callback id too long (%s)", callback_id);
    return false;
  }
  InteropCallback *record = NewRecord<InteropCallback>();
  record->class_id = INTEROP_CALLBACK_CLASS_ID;
  String_Copy(record->id, id, sizeof(record->id));
  record->user = user;
  record->function = function;
  record->ref_count = 1;
  // Ids are not compared with those in use. When two live records share one, Interop_FindCallback
  // returns the one created first.
  g_interop.callbacks.push_back(record);
  *callback = record;
  return true;
}

bool Interop_FindCallback(const char *callback_id, InteropCallback **callback) {
  ASSERT_MAIN_THREAD();
  KVT_CHECK_POINTER(callback_id);
  KVT_CHECK_POINTER(callback);
  *callback = nullptr;
  // Adds no reference: the caller gets the pointer on the strength of those already held.
  for (InteropCallback *record : g_interop.callbacks) {
    // A released record waits only to be freed: its id is no longer in use.
    if (record->ref_count < 1 || !String_EqualsIgnoreCase(record->id, callback_id)) continue;
    *callback = record;
    return true;
  }
  return false;
}

const char *Interop_GetCallbackId(InteropCallback *callback) {
  CheckClass(callback, INTEROP_CALLBACK_CLASS_ID, __LINE__);
  return callback->id;
}

bool Interop_GetCallbackUser(InteropCallback *callback, void **user) {
  CheckClass(callback, INTEROP_CALLBACK_CLASS_ID, __LINE__);
  KVT_CHECK_POINTER(user);
  *user = callback->user;
  return true;
}

bool Interop_CallCallback(InteropCallback *callback, Dictionary *dict) {
  ASSERT_MAIN_THREAD();
  CheckClass(callback, INTEROP_CALLBACK_CLASS_ID, __LINE__);
  if (callback->function == nullptr) return false;
  return callback->function(callback->user, dict);
}

int32_t Interop_ReleaseCallback(InteropCallback **callback) {
  ASSERT_MAIN_THREAD();
  KVT_CHECK_POINTER(callback);
  CheckClass(*callback, INTEROP_CALLBACK_CLASS_ID, __LINE__);
  // Returns the references that are left. At 0 the record can no longer be found by id, but its
  // memory stays until a flush frees it, so a callback may release itself while it runs.
  int32_t count = Platform_Decrement(&(*callback)->ref_count);
  *callback = nullptr;
  return count;
}

// ---- Listeners ----------------------------------------------------------------------------

InteropListener *Interop_AddListener(void *user, InteropListenerFunc function) {
  ASSERT_MAIN_THREAD();
  KVT_CHECK_POINTER(function);
  // The same user and function pair is accepted once, and a repeat returns NULL, not the existing
  // listener. One marked as removed does not count, so a listener can be removed and added again
  // within a flush.
  for (InteropListener *listener : g_interop.listeners)
    if (!listener->removed && listener->user == user && listener->function == function)
      return nullptr;
  InteropListener *listener =
      static_cast<InteropListener *>(KVT_ALLOC(sizeof(InteropListener), MEMORY_ZERO));
  String_GenerateId(listener->header.InstanceId, CLASS_INSTANCE_ID_SIZE, false);
  listener->header.ClassId = INTEROP_LISTENER_CLASS_ID;
  listener->header.RefCount = 1;
  listener->user = user;
  listener->function = function;
  g_interop.listeners.push_back(listener);
  return listener;
}

bool Interop_CreateListener(InteropListener **listener, void *user, InteropListenerFunc function) {
  KVT_CHECK_POINTER(listener);
  *listener = Interop_AddListener(user, function);
  return *listener != nullptr;
}

bool Interop_RemoveListener(InteropListener **listener) {
  ASSERT_MAIN_THREAD();
  KVT_CHECK_POINTER(listener);
  InteropListener *record = *listener;
  if (record == nullptr) return false;
  CheckListener(record, __LINE__);
  *listener = nullptr;
  auto &list = g_interop.listeners;
  auto found = std::find(list.begin(), list.end(), record);
  if (found == list.end() || record->removed) return false;
  // A flush walks its own copy of the pointers, so a record freed now could still be read there.
  if (g_interop.flushing) {
    // The flush in progress may still reach it: it is freed when that ends.
    record->removed = true;
    return true;
  }
  list.erase(found);
  FreeListener(record);
  return true;
}

void Interop_DetachListeners(void *user) {
  ASSERT_MAIN_THREAD();
  for (InteropListener *listener : g_interop.listeners)
    if (listener->user == user) listener->function = nullptr;
}

int32_t Interop_GetListenerCount() {
  int32_t count = 0;
  // Detached listeners still count; those marked as removed do not.
  for (InteropListener *listener : g_interop.listeners)
    if (!listener->removed) count++;
  return count;
}

void Interop_VisitListeners(void (*visit)(void *context, void *user), void *context) {
  ASSERT_MAIN_THREAD();
  // A copy: a visit may add or remove listeners.
  std::vector<void *> users;
  for (InteropListener *listener : g_interop.listeners)
    if (!listener->removed && listener->function != nullptr) users.push_back(listener->user);
  for (void *user : users) visit(context, user);
}

const char *Interop_GetListenerId(InteropListener *listener) {
  CheckListener(listener, __LINE__);
  return listener->header.InstanceId;
}

bool Interop_QueueListenerMessage(Dictionary *dict) {
  KVT_CHECK_POINTER(dict);
  Dictionary *held = nullptr;
  if (dict->parent == nullptr) {
    // The queue shares the caller's dictionary, so changes made to it before the next flush show
    // up in the message.
    held = Dictionary_AddRef(dict);
  } else {
    // A child level has no count of its own: a copy is queued instead.
    held = Dictionary_Create();
    Dictionary_Merge(held, dict, DICTIONARY_MERGE_OVERWRITE);
  }
  {
    Guard guard(g_interop.lock);
    g_interop.messages.push_back(held);
  }
  // Called after the lock's scope has closed, so the event queue is not entered while the registry
  // is locked.
  Interop_ScheduleProcess();
  return true;
}

bool Interop_QueueNotification(void *, Dictionary *dict) {
  return Interop_QueueListenerMessage(dict);
}

bool Interop_FlushListeners() {
  ASSERT_MAIN_THREAD();
  // A listener that pumps would otherwise clear the batch that is still being delivered.
  if (!g_interop.initialized || g_interop.flushing) return false;
  double start = Now();

  // Callback records released since the last pass.
  auto &callbacks = g_interop.callbacks;
  for (size_t i = 0; i < callbacks.size();) {
    if (OverBudget(start)) {
      Interop_ScheduleProcess();
      break;
    }
    InteropCallback *record = callbacks[i];
    // The index moves on just for records that stay: an erase shifts the next record into the same
    // position.
    if (record->ref_count > 0) {
      i++;
      continue;
    }
    callbacks.erase(callbacks.begin() + static_cast<std::ptrdiff_t>(i));
    record->class_id = 0;
    DeleteRecord(record);
  }

  std::unique_lock<std::recursive_mutex> lock(g_interop.lock);
  if (g_interop.messages.empty()) return true;
  // Set before the lock is released and the listeners run, so that removals from now on mark
  // instead of free.
  g_interop.flushing = true;
  MemStream *batch = g_interop.batch;
  Stream *stream = MemStream_GetStream(batch);
  MemStream_Clear(batch);
  JSON *writer = AcquireJson(&g_interop.writer, &g_interop.writer_busy);
  // The messages become one JSON array: two of them, {"a":1} and an empty one, give [{"a":1},{}].
  WriteText(stream, "[", 1);
  bool first = true;
  while (!g_interop.messages.empty()) {
    Dictionary *message = g_interop.messages.front();
    if (!first) WriteText(stream, ",", 1);
    first = false;
    // The writer prints a message's members as one object; an empty
    // message has nothing to print.
    Json_SetDictionary(writer, message);
    if (Dictionary_GetCount(message) == 0) WriteText(stream, "{}", 2);
    else Json_WriteStream(writer, stream);
    g_interop.messages.pop_front();
    Dictionary_Release(&message);
    // Tested after a message is written and while others wait, so each flush sends at least one
    // message and the array is closed properly.
    if (!g_interop.messages.empty() && OverBudget(start)) {
      // The rest goes out with the next pass, in the same order.
      Interop_ScheduleProcess();
      break;
    }
  }
  WriteText(stream, "]", 1);
  // Writes one byte of the empty string, its terminating NUL, because the listeners receive the
  // buffer as a C string.
  WriteText(stream, "", 1);
  ReturnJson(&writer, g_interop.writer, &g_interop.writer_busy);
  // A copy, because a listener may add others while it runs, which could move the vector's
  // storage. Those added now first hear the next batch.
  std::vector<InteropListener *> listeners = g_interop.listeners;
  lock.unlock();

  uint8_t *text = nullptr;
  if (MemStream_GetBuffer(batch, &text)) {
    // Both fields are read again just before each call, so a listener that an earlier one removed
    // or detached is passed over.
    for (InteropListener *listener : listeners)
      if (!listener->removed && listener->function != nullptr)
        listener->function(listener->user, listener, reinterpret_cast<const char *>(text));
    MemStream_ReleaseBuffer(batch, &text);
  }
  Stream_Seek(stream, 0, STREAM_SEEK_SET);
  MemStream_Clear(batch);

  // Cleared after the last listener call. From here removals free at once, and the loop below
  // frees those that were marked meanwhile.
  g_interop.flushing = false;
  auto &list = g_interop.listeners;
  for (auto it = list.begin(); it != list.end();) {
    if (!(*it)->removed) {
      ++it;
      continue;
    }
    FreeListener(*it);
    it = list.erase(it);
  }
  return true;
}

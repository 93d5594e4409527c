/*
 * Counts references to objects through the header at their start, finds objects by their id text,
 * and writes log lines that name the object they come from. An object is created with one
 * reference, given an id and then tracked; the last release calls its delete function. Tracking
 * goes through a replaceable set of functions, by default a process-wide hash map behind a
 * reader-writer lock. The map holds plain pointers and takes no reference, so an object must be
 * untracked before its memory goes away. Log levels are looked up on first use and then kept in
 * the log identity.
 */
#include "core/core-class.h"

#include <mutex>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/linux/platform.h"
#include "core/log.h"
#include "core/str.h"

static const char kModule[] = "core/core-class";

namespace {

// Each print call puts a buffer of this size on the stack, and a chain of parents uses one per
// level.
enum { kPrintBufferSize = 8192 };

// The id map: open addressing over slots of a hash and an object; the id is
// the object's own (its first bytes), compared only when the hashes agree.
// Tracking costs no block of its own, and a look-up reads one slot line and
// the object it finds.
struct IdSlot {
  uint64_t hash; // 0: free
  void *object;
};

// The lowest bit is forced on so that no id hashes to 0, the mark of a free slot.
uint64_t IdHashOf(std::string_view id) {
  return static_cast<uint64_t>(std::hash<std::string_view>()(id)) | 1;
}

std::string_view IdOf(const void *object) { return std::string_view(static_cast<const char *>(object)); }

// The id map lives for the whole process: objects may be tracked before the
// core starts and stay mapped until exit.
struct Registry {
  // The methods below do not take it: callers hold it shared for Find and exclusive for Put and
  // Erase.
  std::shared_mutex lock;
  std::vector<IdSlot> slots; // a power of two of them, at most 3/4 used
  size_t count = 0;

  // The slot holding id, or of the free slot that ends its probe.
  size_t Probe(std::string_view id, uint64_t hash) const {
    // The mask works as a modulo only for a power of two. The loop has no other end than a match
    // or a free slot, so the table must be non-empty and never full.
    size_t mask = slots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const IdSlot &slot = slots[i];
      if (slot.hash == 0 || (slot.hash == hash && IdOf(slot.object) == id)) return i;
    }
  }
  void *Find(std::string_view id) const {
    if (count == 0) return nullptr;
    const IdSlot &slot = slots[Probe(id, IdHashOf(id))];
    return slot.hash != 0 ? slot.object : nullptr;
  }
  void Put(void *object) {
    // Must come before the probe, since growing moves every slot. With 1024 slots, the 769th
    // object doubles the table; an empty table grows on its first object.
    if ((count + 1) * 4 > slots.size() * 3) Grow();
    std::string_view id = IdOf(object);
    uint64_t hash = IdHashOf(id);
    IdSlot &slot = slots[Probe(id, hash)];
    if (slot.hash == 0) count++;
    slot = IdSlot{hash, object}; // a retracked id maps to its latest object
  }
  bool Erase(std::string_view id) {
    if (count == 0) return false;
    size_t mask = slots.size() - 1;
    size_t hole = Probe(id, IdHashOf(id));
    if (slots[hole].hash == 0) return false;
    // Backward shift: each later slot of the run moves into the hole unless
    // its home lies cyclically after the hole, so no probe meets a gap.
    for (size_t at = (hole + 1) & mask; slots[at].hash != 0; at = (at + 1) & mask) {
      size_t home = slots[at].hash & mask;
      // Both distances are taken backwards from at, modulo the table size. With 8 slots, hole 2
      // and at 4, an entry with home 1 moves (3 >= 2), while one with home 3 stays (1 < 2),
      // because a probe from 3 would never see slot 2.
      if (((at - home) & mask) >= ((at - hole) & mask)) {
        slots[hole] = slots[at];
        hole = at;
      }
    }
    slots[hole] = IdSlot{};
    count--;
    return true;
  }
  void Grow() {
    // After the swap, old holds the previous slots and the map holds the new, all free ones.
    // Stored hashes are reused and ids are already distinct, so no object is read here.
    std::vector<IdSlot> old(slots.empty() ? 1024 : slots.size() * 2);
    old.swap(slots);
    size_t mask = slots.size() - 1;
    for (const IdSlot &slot : old) {
      if (slot.hash == 0) continue;
      size_t i = slot.hash & mask;
      while (slots[i].hash != 0) i = (i + 1) & mask;
      slots[i] = slot;
    }
  }
};

Registry &Class_Registry() {
  static Registry *registry = new Registry(); // never destroyed: used by static destructors too
  return *registry;
}

const ClassTracker kDefaultTracker = {Class_TrackerAdd, Class_TrackerRemove, Class_TrackerFind};

struct ClassState {
  ClassTracker tracker = kDefaultTracker;
  ClassIdConverter id_converter = nullptr;
};

// Read without a lock on every track, untrack and find, so replace the tracker or converter only
// while no other thread uses them.
ClassState g_class;
const void *g_tracker = nullptr; // set while the registry is initialised

} // namespace

// ---- Reference counting -----------------------------------------------------

void *Class_AddRef(void *object) {
  if (object == nullptr) return nullptr;
  ClassObject *self = static_cast<ClassObject *>(object);
  // A live object has at least one reference, so the new count must be 2 or more; 1 means the
  // object had already dropped to zero.
  KVT_ASSERT(Platform_Increment(&self->RefCount) > 1,
             "AddRef() while the object is being destroyed [%s]", self->InstanceId);
  return object;
}

// Drops the reference held by the caller's pointer, clears that pointer and returns the count
// left. The pointer is also written after Delete has run, so it must not be stored inside the
// object being destroyed.
int32_t Class_Release(void *object_address) {
  KVT_CHECK_POINTER(object_address);
  ClassObject **address = static_cast<ClassObject **>(object_address);
  ClassObject *self = *address;
  KVT_CHECK_POINTER(self);
  // Only this result decides who destroys the object: after a non-zero count another thread may
  // free it at once, so self is not read again.
  int32_t count = Platform_Decrement(&self->RefCount);
  if (count == 0) {
    KVT_ASSERT(self->Delete != nullptr, "Class delete function pointer is null [%s]",
               self->InstanceId);
    self->Delete(address);
  }
  *address = nullptr;
  return count;
}

// Works on a copy, so the caller's own pointer keeps its value and must not be used if this was
// the last reference.
void Class_ReleaseObject(void *object) {
  void *copy = object;
  Class_Release(&copy);
}

void *Class_Create(int64_t size, uint32_t class_id, ClassDeleteFunc delete_function,
                   const char *source, int line, const void *caller) {
  // Memory_Alloc aborts instead of returning null, so the result is used unchecked. Zero filling
  // leaves the id an empty string until Class_AssignInstanceId runs.
  ClassObject *self =
      static_cast<ClassObject *>(Memory_Alloc(size, MEMORY_ZERO, source, line, caller));
  self->ClassId = class_id;
  self->RefCount = 1;
  self->Delete = delete_function;
  return self;
}

void Class_CheckObject(const char *source, int line, const void *object, uint32_t class_id) {
  if (object == nullptr) Debug_Abort(source, line, "Pointer is NULL");
  uint32_t found = static_cast<const ClassObject *>(object)->ClassId;
  if (found != class_id)
    Debug_Abort(source, line, "Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)",
                object, class_id, found);
}

bool Class_ReleaseChecked(void *object_address, uint32_t class_id, const char *source, int line) {
  if (object_address == nullptr) Debug_Abort(source, line, "Pointer is NULL");
  void **address = static_cast<void **>(object_address);
  Class_CheckObject(source, line, *address, class_id);
  return Class_Release(object_address) == 0;
}

// ---- Instance ids and the registry ------------------------------------------

char *Class_GenerateInstanceId(char *buffer) {
  KVT_CHECK_POINTER(buffer);
  String_GenerateId(buffer, CLASS_INSTANCE_ID_SIZE, false);
  return buffer;
}

// Call it before tracking: the map finds an object by its id text, so an id changed while tracked
// can no longer be found or removed.
bool Class_AssignInstanceId(void *object) {
  KVT_CHECK_POINTER(object);
  Class_GenerateInstanceId(static_cast<ClassObject *>(object)->InstanceId);
  return true;
}

bool Class_TrackerAdd(void *object) {
  KVT_CHECK_POINTER(object);
  Registry &registry = Class_Registry();
  std::unique_lock guard(registry.lock);
  registry.Put(object);
  return true;
}

bool Class_TrackerRemove(void *object) {
  KVT_CHECK_POINTER(object);
  Registry &registry = Class_Registry();
  size_t count;
  {
    // The inner scope drops the lock before the assert, so a failure is not reported while other
    // threads wait for the map.
    std::unique_lock guard(registry.lock);
    count = registry.Erase(IdOf(object)) ? 1 : 0;
  }
  KVT_ASSERT(count != 0, "Unable to remove instance from class instance hash table");
  return true;
}

// The lock covers the look-up only and the result carries no new reference, so the caller must
// know by other means that the object stays alive.
void *Class_TrackerFind(const char *instance_id) {
  if (instance_id == nullptr) return nullptr;
  Registry &registry = Class_Registry();
  std::shared_lock guard(registry.lock);
  return registry.Find(std::string_view(instance_id));
}

bool Class_TrackInstance(void *object) { return g_class.tracker.track(object); }

bool Class_UntrackInstance(void *object) { return g_class.tracker.untrack(object); }

void Class_PrefetchTracked(const void *object) {
  // Only the map of this file is known; another tracker keeps its own.
  if (object == nullptr || g_class.tracker.untrack != Class_TrackerRemove) return;
  Registry &registry = Class_Registry();
  // Keeps the slots from being reallocated by a growing map while the address is worked out. Only
  // the home slot is fetched; a displaced entry may lie further on.
  std::shared_lock guard(registry.lock);
  if (registry.count == 0) return;
  __builtin_prefetch(&registry.slots[IdHashOf(IdOf(object)) & (registry.slots.size() - 1)]);
}

void *Class_ConvertFromInstanceId(const char *instance_id) {
  return g_class.tracker.find(instance_id);
}

const char *Class_ConvertToInstanceId(void *object) {
  if (g_class.id_converter != nullptr) return g_class.id_converter(object);
  // The object starts with its id text, so without a converter its own address serves as the
  // string.
  return static_cast<const char *>(object);
}

// Copies the table, so the caller's may be temporary; null restores the default. Objects already
// tracked are not carried over, and their later untrack goes to the new tracker.
void Class_SetTracker(const ClassTracker *tracker) {
  g_class.tracker = tracker != nullptr ? *tracker : kDefaultTracker;
}

void Class_SetIdConverter(ClassIdConverter converter) { g_class.id_converter = converter; }

bool Class_Init() {
  KVT_ASSERT(g_tracker == nullptr, "Class already initialized");
  // Serves only as a flag that initialisation ran; the map itself is created on first use and
  // survives Class_Uninit.
  g_tracker = &g_class;
  return true;
}

bool Class_Uninit() {
  g_class.tracker = kDefaultTracker;
  g_class.id_converter = nullptr;
  g_tracker = nullptr;
  return true;
}

// ---- Logging through an object ----------------------------------------------

namespace {

int Class_LookUpLevel(const char *class_name) {
  LogVerboseResult result;
  Log_GetVerboseLevel(Log_Get(), &result, class_name != nullptr ? class_name : "");
  // A miss gives -2 rather than -1, so that it is remembered and not looked up again; it lies
  // below every level from 0 up, which disables them.
  return result.found ? result.level : -2;
}

// Calls emit(line, length) for each non-empty run between CR/LF runs; a
// message without any line break is one line even when empty.
template <typename Emit> void Class_SplitLines(const char *text, Emit emit) {
  // For example, "a\r\n\nb\n" gives "a" and "b", an empty text gives one empty line, and "\n"
  // alone gives none.
  const char *start = text;
  const char *p = text;
  bool any_break = false;
  while (*p != '\0') {
    if (*p == '\r' || *p == '\n') {
      any_break = true;
      if (p > start) emit(start, static_cast<int32_t>(p - start));
      while (*p == '\r' || *p == '\n') p++;
      start = p;
    } else {
      p++;
    }
  }
  if (p > start || !any_break) emit(start, static_cast<int32_t>(p - start));
}

} // namespace

bool Class_InfoIsLogEnabled(ClassInfo *info, int level) {
  KVT_CHECK_POINTER(info);
  if (info->log_level == -1) info->log_level = Class_LookUpLevel(info->class_name);
  return info->log_level >= level;
}

void Class_InfoPrintV(ClassInfo *info, int indent, const char *format, va_list args) {
  KVT_CHECK_POINTER(info);
  KVT_CHECK_POINTER(format);
  if (info->output == nullptr) return;
  char buffer[kPrintBufferSize];
  String_FormatV(buffer, sizeof(buffer), format, args);
  const char *id = info->object != nullptr ? static_cast<const char *>(info->object) : "";
  const char *sub = info->sub_name != nullptr ? info->sub_name : "";
  const char *dot = info->sub_name != nullptr ? "." : "";
  const char *name = info->class_name != nullptr ? info->class_name : "";
  Class_SplitLines(buffer, [&](const char *line, int32_t length) {
    // The run is not NUL-terminated inside the buffer, and %s needs a terminated string.
    std::string text(line, static_cast<size_t>(length));
    // Without an id, the low 32 bits of the object's address stand in for its first 8 characters.
    // The %*s with an empty string yields four spaces per indent step.
    if (id[0] != '\0')
      info->output(info->output_context, "%s.%.8s%s%s - %*s%s", name, id, dot, sub, indent * 4,
                   "", text.c_str());
    else
      info->output(info->output_context, "%s.%08x%s%s - %*s%s", name,
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(info->object)), dot, sub,
                   indent * 4, "", text.c_str());
  });
}

ClassLogHeader *Class_InitLogHeader(ClassLogHeader *header, const char *class_name,
                                    ClassLogHeader *parent) {
  KVT_CHECK_POINTER(header);
  Class_GenerateInstanceId(header->instance_id);
  header->log_level = -1;
  header->class_name = class_name != nullptr ? class_name : "";
  header->sub_name = nullptr;
  // Only the pointer is kept, as with class_name, so both must outlive this header.
  header->parent = parent;
  return header;
}

int Class_GetLogLevel(ClassLogHeader *header) {
  KVT_CHECK_POINTER(header);
  // Two threads may both see -1 and both do the look-up; each then stores its result atomically,
  // so no lock is needed.
  int level = __atomic_load_n(&header->log_level, __ATOMIC_ACQUIRE);
  if (level == -1) {
    level = Class_LookUpLevel(header->class_name);
    __atomic_exchange_n(&header->log_level, level, __ATOMIC_ACQ_REL);
  }
  return level;
}

void Class_Log(ClassLogHeader *header, int level, const char *format, ...) {
  // Tested before formatting, so a disabled message costs only the level check. Class_Print makes
  // no such test.
  if (Class_GetLogLevel(header) < level) return;
  va_list args;
  va_start(args, format);
  Class_PrintV(header, 0, format, args);
  va_end(args);
}

void Class_Print(ClassLogHeader *header, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Class_PrintV(header, 0, format, args);
  va_end(args);
}

void Class_PrintV(ClassLogHeader *header, int indent, const char *format, va_list args) {
  KVT_CHECK_POINTER(header);
  KVT_CHECK_POINTER(format);
  char buffer[kPrintBufferSize];
  String_FormatV(buffer, sizeof(buffer), format, args);
  Class_SplitLines(buffer, [&](const char *line, int32_t length) {
    Class_PrintLine(header, indent, line, length);
  });
}

void Class_PrintLine(ClassLogHeader *header, int indent, const char *line, int32_t length) {
  KVT_CHECK_POINTER(header);
  KVT_CHECK_POINTER(line);
  std::string text(line, static_cast<size_t>(length < 0 ? 0 : length));
  const char *sub = header->sub_name != nullptr ? header->sub_name : "";
  const char *dot = header->sub_name != nullptr ? "." : "";
  // A header that is its own parent counts as a root; without this test it would recurse without
  // end.
  if (header->parent == nullptr || header->parent == header) {
    Debug_Log(LOG_DEBUG, kModule, __LINE__, 0, "%s.%.8s%s%s - %*s%s", header->class_name,
              header->instance_id, dot, sub, indent * 4, "", text.c_str());
  } else {
    // The finished line becomes the parent's message, which puts its own prefix in front, so the
    // outermost ancestor comes first: "Root.id - Child.id - text". Passing the text through %s
    // keeps percent signs in it from being read as formats.
    Class_PrintToParent(header->parent, "%s.%.8s%s%s - %*s%s", header->class_name,
                        header->instance_id, dot, sub, indent * 4, "", text.c_str());
  }
}

void Class_PrintToParent(ClassLogHeader *parent, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Class_PrintV(parent, 0, format, args);
  va_end(args);
}

void *Class_OperatorNew(size_t size) {
  // Unlike Class_Create, this memory is not zeroed, so constructors must set every field. The
  // return address names the caller in the tracked mode's dump.
  return Memory_Alloc(static_cast<int64_t>(size), 0, kModule, __LINE__,
                      __builtin_return_address(0));
}

void Class_OperatorDelete(void *pointer) { Memory_Free(pointer, kModule, __LINE__); }

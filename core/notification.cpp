// The notification center. One lock guards the observer keys, the pending
// fires and the removal queue; it is released around every observer call, so
// that observers may use the whole center. Lists are never changed under a
// walk that has the lock released: removal only marks an observer, purging
// waits until no delivery is in progress, and additions link at the ends.
#include "core/notification.h"

#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/core.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/linux/clock.h"
#include "core/linux/signal.h"
#include "core/str.h"
#include "core/strhash.h"
#include "core/thread.h"

static const char kModule[] = "core/notification";

namespace {

const char kGlobal[] = "Global";
const char kGlobalFirst[] = "GlobalFirst";
const char kCenterType[] = "NotificationCenter";
const char kProcessName[] = "Process";
const char kInteropName[] = "Interop";

// A pass spends at most this long on queued fires before it posts another.
constexpr double kPassBudget = 0.1;
constexpr size_t kBuckets = 512;

struct KeyRecord;

struct Observer {
  uint8_t removed;
  void *user;
  NotificationObserverCallback fn;
  Observer *next;
  Observer *previous;
  // Set when marked removed: the purge's queue runs through the observers
  // themselves, so a burst of removals (a workflow freeing its tasks) costs
  // no growing array and touches no memory the mark did not touch already.
  Observer *purge_next;
  KeyRecord *purge_record;
};

// One key and its observers, in one block with its names: a look-up among
// many keys (one or two per live task) touches the bucket and the record only.
struct KeyRecord {
  KeyRecord *chain; // the next record of its bucket
  uint64_t hash;
  Observer *first;
  Observer *last;
  int32_t count;
  bool process; // a "NotificationCenter"."Process" key
  // The retain count of the instance of a "NotificationCenter"."Interop" key
  // lives here: the record stays while the count is kept, observers or not.
  bool retained;
  bool drop_queued; // a removal without observer asks the next purge to drop it
  KeyRecord *drop_next; // the next record of the purge's drop queue
  int32_t walkers;      // deliveries walking its observers right now
  int32_t retain_count;
  uint32_t text_length;
  uint32_t type_at; // offsets into names of the three parts, empty for a NULL part
  uint32_t notification_at;
  uint32_t instance_at;
  // Most keys have one observer (a task's own): the first one made for the
  // key lives here, so that adding, removing and purging it touch one block.
  bool own_used;
  Observer own;
  // "type.notification.instance" ("Global" for each NULL part), then the three
  // parts, each ended by a NUL.
  char names[1];

  std::string_view text() const { return std::string_view(names, text_length); }
  const char *type() const { return names + type_at; }
  const char *notification() const { return names + notification_at; }
  const char *instance() const { return names + instance_at; }
};

// Eight bytes with their ASCII capitals made small, all at once: a byte gets
// 0x20 added when it is at least 'A', at most 'Z' and below 0x80.
inline uint64_t FoldWord(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  uint64_t low7 = word & (0x7F * kOnes);
  uint64_t above_z = low7 + (0x80 - 'Z' - 1) * kOnes; // top bit set past 'Z'
  uint64_t from_a = low7 + (0x80 - 'A') * kOnes;      // top bit set from 'A' on
  uint64_t capital = (from_a & ~above_z & ~word) & (0x80 * kOnes);
  return word | (capital >> 2);
}

// The key table's hash, ASCII case ignored, eight bytes a step: every task
// looks its own keys up when it goes, and a byte-wise hash of a key's 40 to
// 60 bytes would cost more than the rest of the look-up.
uint64_t KeyHash(std::string_view text) {
  constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15ull;
  uint64_t hash = text.size() * kMultiplier;
  size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    hash = (hash ^ FoldWord(word)) * kMultiplier;
    hash ^= hash >> 29;
  }
  if (at < text.size()) {
    uint64_t word = 0;
    std::memcpy(&word, text.data() + at, text.size() - at);
    hash = (hash ^ FoldWord(word)) * kMultiplier;
  }
  hash ^= hash >> 32;
  hash *= kMultiplier;
  return hash ^ (hash >> 29);
}

// The keys by their text, ASCII case ignored: chained buckets, a power of two
// of them, at most one record per bucket on average.
struct KeyTable {
  std::vector<KeyRecord *> buckets;
  size_t count = 0;

  size_t Slot(uint64_t hash) const {
    // Fibonacci hashing: the top bits of the product mix every bit of the hash.
    int shift = 64 - __builtin_ctzll(buckets.size());
    return static_cast<size_t>((hash * 0x9e3779b97f4a7c15ull) >> shift);
  }
  KeyRecord *Find(std::string_view text) const {
    if (buckets.empty()) return nullptr;
    uint64_t hash = KeyHash(text);
    for (KeyRecord *record = buckets[Slot(hash)]; record != nullptr; record = record->chain)
      if (record->hash == hash && StringEqualNoCase()(record->text(), text)) return record;
    return nullptr;
  }
  void Grow() {
    std::vector<KeyRecord *> old(buckets.empty() ? kBuckets : buckets.size() * 2, nullptr);
    old.swap(buckets);
    for (KeyRecord *record : old) {
      while (record != nullptr) {
        KeyRecord *next = record->chain;
        KeyRecord *&head = buckets[Slot(record->hash)];
        record->chain = head;
        head = record;
        record = next;
      }
    }
  }
  void Insert(KeyRecord *record) {
    if (count + 1 > buckets.size()) Grow();
    KeyRecord *&head = buckets[Slot(record->hash)];
    record->chain = head;
    head = record;
    count++;
  }
  void Erase(KeyRecord *record) {
    for (KeyRecord **link = &buckets[Slot(record->hash)]; *link != nullptr;
         link = &(*link)->chain) {
      if (*link != record) continue;
      *link = record->chain;
      count--;
      return;
    }
  }
};

// A thread waiting in NotificationCenter_Fire, on that thread's stack. Whoever
// ends the wait sets delivered first and the signal last, and never touches
// the record after the signal: the waiter frees it as soon as it wakes.
struct FireWaiter {
  Signal *signal;
  bool delivered;
};

struct Fire {
  std::string type;
  std::string notification;
  std::string sender;
  double created;     // monotonic seconds
  double delay;       // seconds
  Dictionary *info;   // private copy, or NULL
  FireWaiter *waiter; // NULL for fires nobody waits for
  Fire *next;
  Fire *previous;
};

// A doubly linked FIFO of fires.
struct FireList {
  Fire *head = nullptr;
  Fire *tail = nullptr;
  int32_t count = 0;

  void Append(Fire *fire) {
    fire->next = nullptr;
    fire->previous = tail;
    if (tail != nullptr)
      tail->next = fire;
    else
      head = fire;
    tail = fire;
    count++;
  }
  void Unlink(Fire *fire) {
    if (fire->previous != nullptr)
      fire->previous->next = fire->next;
    else
      head = fire->next;
    if (fire->next != nullptr)
      fire->next->previous = fire->previous;
    else
      tail = fire->previous;
    fire->next = fire->previous = nullptr;
    count--;
  }
  // Puts every fire of front ahead of this list's own; front ends empty.
  void Prepend(FireList &front) {
    if (front.head == nullptr) return;
    front.tail->next = head;
    if (head != nullptr)
      head->previous = front.tail;
    else
      tail = front.tail;
    head = front.head;
    count += front.count;
    front = FireList();
  }
};

// What one page holds through its interop objects, by the owner its calls
// come with (the window its script runs in): the callback records of the
// observers it added and the retains it was given or took. A page that dies
// never lets go of them itself.
struct PageHoldings {
  std::vector<InteropCallback *> observers;
  std::unordered_map<std::string, int32_t, StringHashNoCase, StringEqualNoCase> retains;
};

struct NotificationCenter {
  ClassObject header; // class id 0 while not initialised
  // Lives as long as the process, so that a thread racing shut-down meets a
  // valid lock and the class check under it.
  std::mutex lock;
  KeyTable keys;
  std::vector<KeyRecord *> process_keys;
  FireList pending;
  // Waiting for the next purge: observers marked removed while a delivery
  // walked their key, and such keys left without observers. A key record
  // stays while it has observers, so a removal names its record directly: the
  // record goes only once its last observer is unlinked.
  Observer *purge_observers;
  KeyRecord *purge_drops;
  uint32_t owner_thread;
  bool verbose;
  int32_t growth_count;
  // Deliveries and passes in progress; observers are purged only at 0.
  int32_t busy;
  bool in_pass;
  std::unordered_map<void *, PageHoldings> pages;
};

NotificationCenter g_notification;

// ---- Helpers ---------------------------------------------------------------------

bool IsInitialized() { return g_notification.header.ClassId == NOTIFICATION_CENTER_CLASS_ID; }

// The check of every operation that needs a running center.
NotificationCenter *Center(int line) {
  Class_CheckObject(kModule, line, &g_notification, NOTIFICATION_CENTER_CLASS_ID);
  return &g_notification;
}

#define CENTER() Center(__LINE__)

const char *OrGlobal(const char *name) { return name != nullptr ? name : kGlobal; }

std::string KeyText(const char *type, const char *notification, const char *instance) {
  std::string text(OrGlobal(type));
  text += '.';
  text += OrGlobal(notification);
  text += '.';
  text += OrGlobal(instance);
  return text;
}

// The key text in the caller's buffer (or in spill when it does not fit), for
// look-ups that need no string of their own.
constexpr size_t kKeyBufferSize = 192;

std::string_view KeyView(char (&buffer)[kKeyBufferSize], std::string &spill, const char *type,
                         const char *notification, const char *instance) {
  const char *parts[3] = {OrGlobal(type), OrGlobal(notification), OrGlobal(instance)};
  size_t lengths[3];
  size_t total = 2;
  for (int i = 0; i < 3; i++) {
    lengths[i] = std::strlen(parts[i]);
    total += lengths[i];
  }
  if (total >= kKeyBufferSize) {
    spill = KeyText(type, notification, instance);
    return spill;
  }
  char *at = buffer;
  for (int i = 0; i < 3; i++) {
    if (i > 0) *at++ = '.';
    std::memcpy(at, parts[i], lengths[i]);
    at += lengths[i];
  }
  return std::string_view(buffer, total);
}

template <typename T, typename... Args> T *NewRecord(Args &&...args) {
  void *block = KVT_ALLOC(sizeof(T), MEMORY_ZERO);
  return new (block) T{std::forward<Args>(args)...};
}

template <typename T> void DeleteRecord(T *record) {
  record->~T();
  KVT_FREE(record);
}

Dictionary *CopyInfo(Dictionary *info) {
  if (info == nullptr) return nullptr;
  Dictionary *copy = Dictionary_Create();
  Dictionary_Merge(copy, info, DICTIONARY_MERGE_OVERWRITE);
  return copy;
}

void ReleaseInfo(Dictionary **info) {
  if (*info != nullptr) Dictionary_Release(info);
  *info = nullptr;
}

void FreeFire(Fire *fire) {
  ReleaseInfo(&fire->info);
  DeleteRecord(fire);
}

// Ends the wait of a thread in NotificationCenter_Fire.
void ReleaseWaiter(Fire *fire, bool delivered) {
  FireWaiter *waiter = fire->waiter;
  fire->waiter = nullptr;
  if (waiter == nullptr) return;
  waiter->delivered = delivered;
  Signal_Set(waiter->signal, true, kModule, __LINE__);
}

Fire *NewFire(const char *type, const char *notification, const char *sender, int32_t delay_ms,
              Dictionary *info) {
  Fire *fire = NewRecord<Fire>();
  fire->type = type;
  fire->notification = notification;
  fire->sender = OrGlobal(sender);
  fire->created = Time_GetMonotonicSeconds();
  fire->delay = delay_ms > 0 ? delay_ms / 1000.0 : 0.0;
  fire->info = CopyInfo(info);
  return fire;
}

// Asks the owner thread for a processing pass; merged while one is pending.
void PostPass() {
  EventQueue_PostCallOnceToThread(g_notification.owner_thread, &g_notification,
                                  NotificationCenter_ProcessOnMainThread);
}

// ---- Observers ---------------------------------------------------------------------

// Lock held.
KeyRecord *FindOrCreateKey(NotificationCenter *self, const char *type, const char *notification,
                           const char *instance) {
  char buffer[kKeyBufferSize];
  std::string spill;
  std::string_view text = KeyView(buffer, spill, type, notification, instance);
  KeyRecord *found = self->keys.Find(text);
  if (found != nullptr) return found;
  const char *parts[3] = {type != nullptr ? type : "", notification != nullptr ? notification : "",
                          instance != nullptr ? instance : ""};
  size_t lengths[3];
  size_t size = text.size() + 1;
  for (int i = 0; i < 3; i++) {
    lengths[i] = std::strlen(parts[i]);
    size += lengths[i] + 1;
  }
  auto *record = static_cast<KeyRecord *>(
      KVT_ALLOC(static_cast<int64_t>(offsetof(KeyRecord, names) + size), MEMORY_ZERO));
  record->hash = KeyHash(text);
  record->text_length = static_cast<uint32_t>(text.size());
  std::memcpy(record->names, text.data(), text.size());
  uint32_t *offsets[3] = {&record->type_at, &record->notification_at, &record->instance_at};
  size_t at = text.size() + 1;
  for (int i = 0; i < 3; i++) {
    *offsets[i] = static_cast<uint32_t>(at);
    std::memcpy(record->names + at, parts[i], lengths[i]);
    at += lengths[i] + 1;
  }
  record->process = std::strcmp(record->type(), kCenterType) == 0 &&
                    std::strcmp(record->notification(), kProcessName) == 0;
  self->keys.Insert(record);
  if (record->process) self->process_keys.push_back(record);
  return record;
}

// Lock held.
KeyRecord *FindKey(NotificationCenter *self, const char *type, const char *notification,
                   const char *instance) {
  char buffer[kKeyBufferSize];
  std::string spill;
  return self->keys.Find(KeyView(buffer, spill, type, notification, instance));
}

Observer *NewObserver(KeyRecord *record) {
  if (record->own_used)
    return static_cast<Observer *>(KVT_ALLOC(sizeof(Observer), MEMORY_ZERO));
  record->own_used = true;
  record->own = Observer{};
  return &record->own;
}

void FreeObserver(KeyRecord *record, Observer *observer) {
  if (observer == &record->own) record->own_used = false;
  else KVT_FREE(observer);
}

void UnlinkObserver(KeyRecord *record, Observer *observer) {
  if (observer->previous != nullptr)
    observer->previous->next = observer->next;
  else
    record->first = observer->next;
  if (observer->next != nullptr)
    observer->next->previous = observer->previous;
  else
    record->last = observer->previous;
  record->count--;
}

void DropKey(NotificationCenter *self, KeyRecord *record) {
  if (record->process) {
    for (size_t i = 0; i < self->process_keys.size(); i++) {
      if (self->process_keys[i] != record) continue;
      self->process_keys.erase(self->process_keys.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  self->keys.Erase(record);
  KVT_FREE(record);
}

void DropIfUnused(NotificationCenter *self, KeyRecord *record) {
  if (record->count == 0 && !record->retained && !record->drop_queued) DropKey(self, record);
}

// Lock held, no delivery in progress: unlinks and frees the observers marked
// removed, and drops keys left without observers.
void Purge(NotificationCenter *self) {
  // Nothing here calls out. A record waiting in the drop queue outlives the
  // observer pass (drop_queued holds it), so the drop pass finds it alive.
  while (self->purge_observers != nullptr) {
    Observer *observer = self->purge_observers;
    self->purge_observers = observer->purge_next;
    KeyRecord *record = observer->purge_record;
    UnlinkObserver(record, observer);
    FreeObserver(record, observer);
    DropIfUnused(self, record);
  }
  while (self->purge_drops != nullptr) {
    KeyRecord *record = self->purge_drops;
    self->purge_drops = record->drop_next;
    record->drop_next = nullptr;
    record->drop_queued = false;
    DropIfUnused(self, record);
  }
}

// Calls the observers of one key, lock held on entry and exit and released
// around each call. The next observer is noted before each call: one appended
// during the call is reached only when the called one was not the last.
void WalkKey(std::unique_lock<std::mutex> &lock, KeyRecord *record, const char *type,
             const char *notification, const char *sender, Dictionary *info) {
  if (record == nullptr) return;
  record->walkers++;
  for (Observer *observer = record->first; observer != nullptr;) {
    Observer *next = observer->next;
    if (observer->removed == 0 && observer->fn != nullptr) {
      NotificationObserverCallback fn = observer->fn;
      void *user = observer->user;
      lock.unlock();
      fn(user, type, notification, sender, info);
      lock.lock();
    }
    observer = next;
  }
  record->walkers--;
}

// Delivers one event, lock held: the observers of every event, those of the
// type and notification from every sender, then those of the sender itself.
void Deliver(NotificationCenter *self, std::unique_lock<std::mutex> &lock, const char *type,
             const char *notification, const char *sender, Dictionary *info) {
  if (self->verbose)
    KVT_LOG(LOG_DEBUG, 0, "NotificationCenter - Fire event - %s.%s - %s", type, notification,
            sender);
  self->busy++;
  WalkKey(lock, FindKey(self, nullptr, nullptr, nullptr), type, notification, sender, info);
  WalkKey(lock, FindKey(self, type, notification, kGlobal), type, notification, sender, info);
  if (!String_EqualsIgnoreCase(sender, kGlobal))
    WalkKey(lock, FindKey(self, type, notification, sender), type, notification, sender, info);
  self->busy--;
}

// Delivers a queued fire and frees it, lock held. The record is already out
// of every list, so nothing else reaches it while the lock is released.
void DeliverFire(NotificationCenter *self, std::unique_lock<std::mutex> &lock, Fire *fire) {
  Deliver(self, lock, fire->type.c_str(), fire->notification.c_str(), fire->sender.c_str(),
          fire->info);
  ReleaseWaiter(fire, true);
  FreeFire(fire);
}

bool IsDue(const Fire *fire, double now) { return now - fire->created >= fire->delay; }

// The "Process" observers, with the instance of their own key as sender.
void CallProcessObservers(NotificationCenter *self, std::unique_lock<std::mutex> &lock) {
  self->busy++;
  // By index: a process key created during a call is appended to the vector.
  for (size_t i = 0; i < self->process_keys.size(); i++) {
    KeyRecord *record = self->process_keys[i];
    WalkKey(lock, record, record->type(), record->notification(), record->instance(), nullptr);
  }
  self->busy--;
}

} // namespace

// ---- Module ---------------------------------------------------------------------------

bool NotificationCenter_Init() {
  NotificationCenter *self = &g_notification;
  std::unique_lock lock(self->lock);
  if (IsInitialized()) return true;
  String_GenerateId(self->header.InstanceId, CLASS_INSTANCE_ID_SIZE, false);
  self->header.RefCount = 1;
  self->keys.Grow();
  self->owner_thread = Thread_GetCurrentId();
  self->verbose = Debug_IsVerbose("NotificationCenter", 1);
  self->growth_count = 0;
  self->busy = 0;
  self->in_pass = false;
  self->header.ClassId = NOTIFICATION_CENTER_CLASS_ID;
  return true;
}

bool NotificationCenter_Uninit() {
  NotificationCenter *self = &g_notification;
  {
    std::unique_lock lock(self->lock);
    if (!IsInitialized()) return true;
    if (self->verbose && self->growth_count > 0)
      KVT_LOG(LOG_WARNING, 0,
              "Detected increase of notification center queue while raising notifications %d "
              "times",
              self->growth_count);
  }
  // Outside the lock: a cancel waits for a pass running on another thread,
  // and that pass may be waiting for the lock.
  EventQueue_CancelOnThread(self->owner_thread, self);

  std::unique_lock lock(self->lock);
  Purge(self);
  while (self->pending.head != nullptr) {
    Fire *fire = self->pending.head;
    self->pending.Unlink(fire);
    if (self->verbose)
      KVT_LOG(LOG_DEBUG, 0, "NotificationCenter - Skipping pending fire - %s.%s - %s",
              fire->type.c_str(), fire->notification.c_str(), fire->sender.c_str());
    // A thread waiting for this fire would otherwise wait forever.
    ReleaseWaiter(fire, false);
    FreeFire(fire);
  }
  self->process_keys.clear();
  for (KeyRecord *record : self->keys.buckets) {
    while (record != nullptr) {
      KeyRecord *chain = record->chain;
      for (Observer *observer = record->first; observer != nullptr;) {
        Observer *next = observer->next;
        KVT_LOG(LOG_DEBUG, 0, "NotificationCenter - Callback not removed %s.%s - %s",
                record->type(), record->notification(), record->instance());
        FreeObserver(record, observer);
        observer = next;
      }
      KVT_FREE(record);
      record = chain;
    }
  }
  self->keys = KeyTable();
  self->pages.clear();
  self->purge_observers = nullptr;
  self->purge_drops = nullptr;
  self->owner_thread = 0;
  self->busy = 0;
  self->in_pass = false;
  std::memset(&self->header, 0, sizeof(self->header));
  return true;
}

bool NotificationCenter_Process() {
  NotificationCenter *self = &g_notification;
  std::unique_lock lock(self->lock);
  if (!IsInitialized()) return false;
  // A pass started from an observer of a running pass would take over fires
  // the outer pass is walking: the outer one goes on instead.
  if (self->in_pass) return self->pending.count > 0;
  self->in_pass = true;
  self->busy++;

  double start = Time_GetMonotonicSeconds();
  FireList taken;
  std::swap(taken, self->pending);
  int32_t taken_count = taken.count;
  bool out_of_time = false;
  for (Fire *fire = taken.head; fire != nullptr;) {
    Fire *next = fire->next;
    if (IsDue(fire, start)) {
      taken.Unlink(fire);
      DeliverFire(self, lock, fire);
    }
    fire = next;
    if (Time_GetMonotonicSeconds() > start + kPassBudget) {
      out_of_time = true;
      break;
    }
  }

  if (taken.head != nullptr) {
    self->pending.Prepend(taken);
    int32_t count = self->pending.count;
    if (count > taken_count) {
      // The fires being delivered queue more than the pass removes.
      if (self->growth_count == 0 && self->verbose)
        KVT_LOG(LOG_WARNING, 0,
                "Detected increase of notification center queue while raising notifications "
                "may result in unresponsive application");
      self->growth_count++;
      int32_t extra = (count - taken_count) * 2;
      for (Fire *fire = self->pending.head; fire != nullptr && extra > 0; extra--) {
        Fire *next = fire->next;
        if (IsDue(fire, start)) {
          self->pending.Unlink(fire);
          DeliverFire(self, lock, fire);
        }
        fire = next;
      }
    }
  } else {
    out_of_time = false;
  }

  CallProcessObservers(self, lock);
  self->busy--;
  self->in_pass = false;
  if (self->busy == 0) Purge(self);
  bool remaining = self->pending.count > 0;
  lock.unlock();
  if (out_of_time) PostPass();
  return remaining;
}

void NotificationCenter_ProcessOnMainThread(void *, void *) {
  KVT_ASSERT(Thread_GetMainId() == Thread_GetCurrentId(), "Function not on main thread");
  NotificationCenter_Process();
}

// ---- Observing ----------------------------------------------------------------------------

namespace {

// Lock held.
void AddObserverLocked(NotificationCenter *self, const char *type, const char *notification,
                       const char *instance, void *user, NotificationObserverCallback fn) {
  bool first = instance != nullptr && std::strcmp(instance, kGlobalFirst) == 0;
  if (first || instance == nullptr) instance = kGlobal;
  KeyRecord *record = FindOrCreateKey(self, type, notification, instance);
  if (self->verbose)
    KVT_LOG(LOG_DEBUG, 0, "NotificationCenter - Add observer - %s.%s - %s [0x%p]", OrGlobal(type),
            OrGlobal(notification), instance, user);
  Observer *observer = NewObserver(record);
  observer->user = user;
  observer->fn = fn;
  if (first) {
    observer->next = record->first;
    if (record->first != nullptr)
      record->first->previous = observer;
    else
      record->last = observer;
    record->first = observer;
  } else {
    observer->previous = record->last;
    if (record->last != nullptr)
      record->last->next = observer;
    else
      record->first = observer;
    record->last = observer;
  }
  record->count++;
}

} // namespace

bool NotificationCenter_AddInstanceObserver(const char *type, const char *notification,
                                            const char *instance, void *user,
                                            NotificationObserverCallback fn) {
  std::unique_lock lock(g_notification.lock);
  AddObserverLocked(CENTER(), type, notification, instance, user, fn);
  return true;
}

bool NotificationCenter_AddObserver(const char *type, const char *notification, void *user,
                                    NotificationObserverCallback fn) {
  return NotificationCenter_AddInstanceObserver(type, notification, kGlobal, user, fn);
}

bool NotificationCenter_AddObserverFirst(const char *type, const char *notification, void *user,
                                         NotificationObserverCallback fn) {
  return NotificationCenter_AddInstanceObserver(type, notification, kGlobalFirst, user, fn);
}

bool NotificationCenter_AddProcessObserver(const char *instance, void *user,
                                           NotificationObserverCallback fn) {
  return NotificationCenter_AddInstanceObserver(kCenterType, kProcessName, instance, user, fn);
}

namespace {

// Lock held. Whether the record's observers can be unlinked and the record
// dropped now: no delivery walks it, and no pass walks the process keys by
// index when it is one of them. Otherwise the purge after the pass does it;
// freeing at once touches the record while it is still in the cache.
bool CanUnlinkNow(NotificationCenter *self, KeyRecord *record) {
  return record->walkers == 0 && !(record->process && self->busy > 0);
}

// Lock held. Drops a record left without observers or retain count, or
// queues it for the purge.
void SettleRecord(NotificationCenter *self, KeyRecord *record) {
  if (record->count != 0 || record->retained || record->drop_queued) return;
  if (CanUnlinkNow(self, record)) {
    DropKey(self, record);
    return;
  }
  record->drop_queued = true;
  record->drop_next = self->purge_drops;
  self->purge_drops = record;
}

// Lock held. Marks the first matching observer of the record removed and
// unlinks it, now or at the purge; true when there was one. The record stays:
// the caller settles it.
bool MarkOnRecord(NotificationCenter *self, KeyRecord *record, const char *type,
                  const char *notification, const char *instance, void *user,
                  NotificationObserverCallback fn) {
  for (Observer *observer = record->first; observer != nullptr; observer = observer->next) {
    if (observer->removed != 0 || observer->fn != fn || observer->user != user) continue;
    observer->removed = 1;
    if (CanUnlinkNow(self, record)) {
      UnlinkObserver(record, observer);
      FreeObserver(record, observer);
    } else {
      observer->purge_record = record;
      observer->purge_next = self->purge_observers;
      self->purge_observers = observer;
    }
    if (self->verbose)
      KVT_LOG(LOG_DEBUG, 0, "NotificationCenter - Remove observer - %s.%s - %s [0x%p]",
              OrGlobal(type), OrGlobal(notification), instance, user);
    return true;
  }
  return false;
}

const char *ObserverInstance(const char *instance) {
  return instance == nullptr || std::strcmp(instance, kGlobalFirst) == 0 ? kGlobal : instance;
}

// Marks the first matching observer removed; true when there was one.
bool MarkObserverRemoved(const char *type, const char *notification, const char *instance,
                         void *user, NotificationObserverCallback fn) {
  std::unique_lock lock(g_notification.lock);
  NotificationCenter *self = CENTER();
  instance = ObserverInstance(instance);
  KeyRecord *record = FindKey(self, type, notification, instance);
  if (record == nullptr || !MarkOnRecord(self, record, type, notification, instance, user, fn))
    return false;
  SettleRecord(self, record);
  return true;
}

} // namespace

bool NotificationCenter_RemoveInstanceObserver(const char *type, const char *notification,
                                               const char *instance, void *user,
                                               NotificationObserverCallback fn) {
  MarkObserverRemoved(type, notification, instance, user, fn);
  return true;
}

bool NotificationCenter_RemoveObserver(const char *type, const char *notification, void *user,
                                       NotificationObserverCallback fn) {
  return NotificationCenter_RemoveInstanceObserver(type, notification, kGlobal, user, fn);
}

bool NotificationCenter_RemoveProcessObserver(const char *instance, void *user,
                                              NotificationObserverCallback fn) {
  return NotificationCenter_RemoveInstanceObserver(kCenterType, kProcessName, instance, user, fn);
}

// ---- Interop observers ------------------------------------------------------------------------

namespace {

// The record no longer belongs to the page that added it.
void ForgetPageObserver(NotificationCenter *self, InteropCallback *callback) {
  std::unique_lock lock(self->lock);
  for (auto page = self->pages.begin(); page != self->pages.end(); ++page) {
    std::vector<InteropCallback *> &observers = page->second.observers;
    for (auto it = observers.begin(); it != observers.end(); ++it) {
      if (*it != callback) continue;
      observers.erase(it);
      if (observers.empty() && page->second.retains.empty()) self->pages.erase(page);
      return;
    }
  }
}

// Lock held. Marks the observer that holds the callback record removed,
// wherever its key is; true when there was one.
bool MarkInteropObserverRemoved(NotificationCenter *self, InteropCallback *callback) {
  for (KeyRecord *record : self->keys.buckets) {
    for (; record != nullptr; record = record->chain) {
      if (!MarkOnRecord(self, record, record->type(), record->notification(),
                        record->instance(), callback, NotificationCenter_InteropObserver))
        continue;
      SettleRecord(self, record);
      return true;
    }
  }
  return false;
}

// The retains each page that hears batches now holds, one for the batch that
// carries this notification.
void RetainForListener(void *context, void *user) {
  const char *sender = static_cast<const char *>(context);
  if (!NotificationCenter_RetainInstance(sender) || user == nullptr) return;
  std::unique_lock lock(g_notification.lock);
  g_notification.pages[user].retains[sender]++;
}

} // namespace

bool NotificationCenter_ReleasePage(void *owner) {
  // A center shut down already let go of everything.
  if (owner == nullptr || !IsInitialized()) return false;
  NotificationCenter *self = CENTER();
  PageHoldings holdings;
  {
    std::unique_lock lock(self->lock);
    auto found = self->pages.find(owner);
    if (found == self->pages.end()) return true;
    holdings = std::move(found->second);
    self->pages.erase(found);
  }
  for (InteropCallback *callback : holdings.observers) {
    bool marked = false;
    {
      std::unique_lock lock(self->lock);
      marked = MarkInteropObserverRemoved(self, callback);
    }
    if (!marked) continue;
    if (self->verbose)
      KVT_LOG(LOG_DEBUG, 0, "NotificationCenter - Page gone, interop observer removed - %s",
              Interop_GetCallbackId(callback));
    Interop_ReleaseCallback(&callback);
  }
  for (const auto &[instance, count] : holdings.retains) {
    if (self->verbose)
      KVT_LOG(LOG_DEBUG, 0, "NotificationCenter - Page gone, %d retain(s) released - %s", count,
              instance.c_str());
    for (int32_t i = 0; i < count; i++) NotificationCenter_ReleaseInstance(instance.c_str());
  }
  return true;
}

bool NotificationCenter_AddInteropObserver(const char *type, const char *notification,
                                           const char *instance, const char *callback_id) {
  return NotificationCenter_AddPageInteropObserver(nullptr, type, notification, instance,
                                                   callback_id);
}

bool NotificationCenter_AddPageInteropObserver(void *owner, const char *type,
                                               const char *notification, const char *instance,
                                               const char *callback_id) {
  NotificationCenter *self = CENTER();
  InteropCallback *callback = nullptr;
  if (!Interop_CreateCallback(callback_id, self, Interop_QueueNotification, &callback))
    return false;
  if (self->verbose)
    KVT_LOG(LOG_DEBUG, 0, "NotificationCenter - Add interop observer - %s.%s - %s - %s",
            OrGlobal(type), OrGlobal(notification), OrGlobal(instance),
            Interop_GetCallbackId(callback));
  if (owner != nullptr) {
    std::unique_lock lock(self->lock);
    self->pages[owner].observers.push_back(callback);
  }
  return NotificationCenter_AddInstanceObserver(type, notification, instance, callback,
                                                NotificationCenter_InteropObserver);
}

bool NotificationCenter_AddGlobalInteropObserver(const char *type, const char *notification,
                                                 const char *callback_id) {
  return NotificationCenter_AddInteropObserver(type, notification, kGlobal, callback_id);
}

bool NotificationCenter_RemoveInteropObserver(const char *type, const char *notification,
                                              const char *instance, const char *callback_id) {
  NotificationCenter *self = CENTER();
  InteropCallback *callback = nullptr;
  if (callback_id == nullptr || !Interop_FindCallback(callback_id, &callback)) return false;
  if (self->verbose)
    KVT_LOG(LOG_DEBUG, 0, "NotificationCenter - Remove interop observer - %s.%s - %s - %s",
            OrGlobal(type), OrGlobal(notification), OrGlobal(instance), callback_id);
  // The record's reference is dropped only with the observer that holds it:
  // a removal naming another key must not free a record still in use.
  if (MarkObserverRemoved(type, notification, instance, callback,
                          NotificationCenter_InteropObserver)) {
    ForgetPageObserver(self, callback);
    Interop_ReleaseCallback(&callback);
  }
  return true;
}

bool NotificationCenter_RemoveGlobalInteropObserver(const char *type, const char *notification,
                                                    const char *callback_id) {
  return NotificationCenter_RemoveInteropObserver(type, notification, kGlobal, callback_id);
}

bool NotificationCenter_InteropObserver(void *user, const char *type, const char *notification,
                                        const char *sender, Dictionary *info) {
  KVT_CHECK_POINTER(type);
  KVT_CHECK_POINTER(notification);
  // The center's own retain messages are not for page scripts.
  if (std::strcmp(type, kCenterType) == 0 && std::strcmp(notification, kInteropName) == 0)
    return true;
  NotificationCenter *self = CENTER();
  InteropCallback *callback = static_cast<InteropCallback *>(user);
  sender = OrGlobal(sender);
  Dictionary *payload = Dictionary_Create();
  Dictionary_SetString(payload, "type", type);
  Dictionary_SetString(payload, "notification", notification);
  Dictionary_SetString(payload, "sender", sender);
  Dictionary_SetString(payload, "callbackId", Interop_GetCallbackId(callback));
  int32_t count = 0;
  if (NotificationCenter_GetRetainCount(sender, &count)) {
    Dictionary_SetBoolean(payload, "retained", true);
    // Each listener's page balances one retain with a release.
    Interop_VisitListeners(RetainForListener, const_cast<char *>(sender));
  }
  Dictionary *copy = nullptr;
  Dictionary_SetDictionary(payload, "info", nullptr, &copy);
  if (info != nullptr && copy != nullptr) Dictionary_Merge(copy, info, DICTIONARY_MERGE_OVERWRITE);
  Interop_CallCallback(callback, payload);
  Dictionary_Release(&payload);
  if (self->verbose)
    KVT_LOG(LOG_DEBUG, 0, "NotificationCenter - Trigger interop observer - %s.%s - %s - %s [0x%p]",
            type, notification, sender, Interop_GetCallbackId(callback), callback);
  return true;
}

// ---- Retaining ------------------------------------------------------------------------------

namespace {

// The retain message, ("NotificationCenter", "Interop", id) {"addRef": value}.
void FireRetainMessage(const char *instance_id, bool add_ref) {
  Dictionary *info = Dictionary_Create();
  Dictionary_SetBoolean(info, "addRef", add_ref);
  NotificationCenter_FireAfterDelay(kCenterType, kInteropName, instance_id, 0, info);
  Dictionary_Release(&info);
}

// Lock held: the record that keeps the instance's retain count, or NULL.
KeyRecord *FindRetained(NotificationCenter *self, const char *instance_id) {
  KeyRecord *record = FindKey(self, kCenterType, kInteropName, instance_id);
  return record != nullptr && record->retained ? record : nullptr;
}

} // namespace

namespace {

// Lock held.
KeyRecord *AddRetainLocked(NotificationCenter *self, const char *instance_id, void *user,
                           NotificationObserverCallback fn) {
  KeyRecord *record = FindOrCreateKey(self, kCenterType, kInteropName, instance_id);
  record->retained = true;
  record->retain_count = 0;
  AddObserverLocked(self, kCenterType, kInteropName, instance_id, user, fn);
  return record;
}

// Lock held. retained: the record of the instance's retain count, or NULL;
// observed: the record holding the observer, or NULL.
void RemoveRetainLocked(NotificationCenter *self, KeyRecord *retained, KeyRecord *observed,
                        const char *instance, void *user, NotificationObserverCallback fn) {
  if (retained != nullptr) {
    if (self->verbose && retained->retain_count != 0)
      KVT_LOG(LOG_WARNING, 0, "NotificationCenter - Retain interop %s has %d references",
              instance, retained->retain_count);
    retained->retained = false;
    retained->retain_count = 0;
  }
  if (observed != nullptr) {
    MarkOnRecord(self, observed, kCenterType, kInteropName, instance, user, fn);
    if (observed != retained) SettleRecord(self, observed);
  }
  // Kept for its count only until now: dropped now or by the next purge.
  if (retained != nullptr) SettleRecord(self, retained);
}

} // namespace

bool NotificationCenter_AddRetainObserver(const char *instance_id, void *user,
                                          NotificationObserverCallback fn) {
  KVT_CHECK_POINTER(instance_id);
  std::unique_lock lock(g_notification.lock);
  AddRetainLocked(CENTER(), instance_id, user, fn);
  return true;
}

bool NotificationCenter_AddRetainObserverKeyed(const char *instance_id, void *user,
                                               NotificationObserverCallback fn,
                                               NotificationRetainKey **key) {
  KVT_CHECK_POINTER(instance_id);
  KVT_CHECK_POINTER(key);
  std::unique_lock lock(g_notification.lock);
  *key = reinterpret_cast<NotificationRetainKey *>(AddRetainLocked(CENTER(), instance_id, user, fn));
  return true;
}

bool NotificationCenter_RemoveRetainObserver(const char *instance_id, void *user,
                                             NotificationObserverCallback fn) {
  KVT_CHECK_POINTER(instance_id);
  std::unique_lock lock(g_notification.lock);
  NotificationCenter *self = CENTER();
  KeyRecord *record = FindRetained(self, instance_id);
  const char *instance = ObserverInstance(instance_id);
  KeyRecord *observed = instance == instance_id && record != nullptr
                            ? record
                            : FindKey(self, kCenterType, kInteropName, instance);
  RemoveRetainLocked(self, record, observed, instance, user, fn);
  return true;
}

bool NotificationCenter_RemoveRetainObserverKeyed(NotificationRetainKey *key, void *user,
                                                  NotificationObserverCallback fn) {
  KVT_CHECK_POINTER(key);
  std::unique_lock lock(g_notification.lock);
  NotificationCenter *self = CENTER();
  KeyRecord *record = reinterpret_cast<KeyRecord *>(key);
  RemoveRetainLocked(self, record->retained ? record : nullptr, record, record->instance(), user,
                     fn);
  return true;
}

bool NotificationCenter_RetainInstance(const char *instance_id) {
  KVT_CHECK_POINTER(instance_id);
  bool first = false;
  {
    std::unique_lock lock(g_notification.lock);
    KeyRecord *record = FindRetained(CENTER(), instance_id);
    if (record == nullptr) return false;
    first = record->retain_count++ == 0;
  }
  if (first) FireRetainMessage(instance_id, true);
  return true;
}

bool NotificationCenter_ReleaseInstance(const char *instance_id) {
  KVT_CHECK_POINTER(instance_id);
  int32_t count = 0;
  {
    std::unique_lock lock(g_notification.lock);
    NotificationCenter *self = CENTER();
    KeyRecord *record = FindRetained(self, instance_id);
    if (record == nullptr) return false;
    count = --record->retain_count;
    if (count < 0 && self->verbose)
      KVT_LOG(LOG_WARNING, 0, "NotificationCenter - Retain interop %s has %d negative references",
              instance_id, count);
  }
  if (count == 0) FireRetainMessage(instance_id, false);
  return true;
}

bool NotificationCenter_RetainPageInstance(void *owner, const char *instance_id) {
  KVT_CHECK_POINTER(instance_id);
  if (!NotificationCenter_RetainInstance(instance_id)) return false;
  if (owner != nullptr) {
    std::unique_lock lock(g_notification.lock);
    g_notification.pages[owner].retains[instance_id]++;
  }
  return true;
}

bool NotificationCenter_ReleasePageInstance(void *owner, const char *instance_id) {
  KVT_CHECK_POINTER(instance_id);
  if (owner == nullptr) return NotificationCenter_ReleaseInstance(instance_id);
  {
    // A page lets go only of what it holds: another page's retain stays.
    std::unique_lock lock(g_notification.lock);
    auto page = g_notification.pages.find(owner);
    if (page == g_notification.pages.end()) return false;
    auto held = page->second.retains.find(instance_id);
    if (held == page->second.retains.end()) return false;
    if (--held->second == 0) page->second.retains.erase(held);
    if (page->second.retains.empty() && page->second.observers.empty())
      g_notification.pages.erase(page);
  }
  return NotificationCenter_ReleaseInstance(instance_id);
}

bool NotificationCenter_GetRetainCount(const char *instance_id, int32_t *count) {
  KVT_CHECK_POINTER(instance_id);
  KVT_CHECK_POINTER(count);
  std::unique_lock lock(g_notification.lock);
  KeyRecord *record = FindRetained(CENTER(), instance_id);
  *count = record != nullptr ? record->retain_count : 0;
  return record != nullptr;
}

// ---- Firing -----------------------------------------------------------------------------------

bool NotificationCenter_Fire(const char *type, const char *notification, const char *sender,
                             Dictionary *info) {
  KVT_CHECK_POINTER(type);
  KVT_CHECK_POINTER(notification);
  sender = OrGlobal(sender);
  NotificationCenter *self = &g_notification;
  {
    std::unique_lock lock(self->lock);
    CENTER();
    if (Thread_GetCurrentId() == self->owner_thread) {
      Deliver(self, lock, type, notification, sender, info);
      return true;
    }
  }

  // Another thread: hand the event to the owner thread and wait until it was
  // delivered (or dropped by shut-down).
  FireWaiter waiter = {Signal_Create(), false};
  Fire *fire = NewFire(type, notification, sender, 0, info);
  fire->waiter = waiter.signal != nullptr ? &waiter : nullptr;
  {
    std::unique_lock lock(self->lock);
    CENTER();
    self->pending.Append(fire);
  }
  PostPass();
  // Without a signal nothing can be waited for: the event still goes out,
  // but the caller learns that its delivery was not confirmed.
  if (waiter.signal == nullptr) return false;
  bool signalled = false;
  Signal_Wait(waiter.signal, &signalled, -1, kModule, __LINE__);
  Signal_Delete(&waiter.signal);
  return waiter.delivered;
}

bool NotificationCenter_FireAfterDelay(const char *type, const char *notification,
                                       const char *sender, int32_t delay_ms, Dictionary *info) {
  KVT_CHECK_POINTER(type);
  KVT_CHECK_POINTER(notification);
  CENTER();
  Fire *fire = NewFire(type, notification, sender, delay_ms, info);
  bool due_now = fire->delay == 0;
  {
    std::unique_lock lock(g_notification.lock);
    CENTER()->pending.Append(fire);
  }
  if (due_now) PostPass();
  return true;
}

bool NotificationCenter_FireAfterDelayUnique(const char *type, const char *notification,
                                             const char *sender, int32_t delay_ms,
                                             Dictionary *info) {
  KVT_CHECK_POINTER(type);
  KVT_CHECK_POINTER(notification);
  KVT_CHECK_POINTER(sender);
  CENTER();
  Fire *fire = NewFire(type, notification, sender, delay_ms, info);
  bool due_now = fire->delay == 0;
  {
    std::unique_lock lock(g_notification.lock);
    NotificationCenter *self = CENTER();
    for (Fire *queued = self->pending.head; queued != nullptr; queued = queued->next) {
      if (queued->type != fire->type || queued->notification != fire->notification ||
          queued->sender != fire->sender)
        continue;
      // The queued fire keeps its due time and takes the new info.
      std::swap(queued->info, fire->info);
      lock.unlock();
      FreeFire(fire);
      return true;
    }
    self->pending.Append(fire);
  }
  if (due_now) PostPass();
  return true;
}

namespace {

// Parses the formatted text into a new tree; NULL when it is not JSON.
Dictionary *ParseFormat(const char *fmt, va_list args) {
  Dictionary *root = Dictionary_Create();
  JSON *json = Json_Create();
  Json_SetDictionary(json, root);
  bool parsed = Json_ReadFormat(json, fmt, args);
  Json_Release(&json);
  if (!parsed) Dictionary_Release(&root);
  return root;
}

} // namespace

bool NotificationCenter_FireWithJSONV(const char *type, const char *notification,
                                      const char *sender, const char *fmt, va_list args) {
  if (fmt == nullptr) return NotificationCenter_Fire(type, notification, sender, nullptr);
  Dictionary *root = ParseFormat(fmt, args);
  if (root == nullptr) return false;
  NotificationCenter_Fire(type, notification, sender, Dictionary_Unwrap(root));
  Dictionary_Release(&root);
  return true;
}

bool NotificationCenter_FireWithJSON(const char *type, const char *notification, const char *sender,
                                     const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  bool result = NotificationCenter_FireWithJSONV(type, notification, sender, fmt, args);
  va_end(args);
  return result;
}

bool NotificationCenter_FireAfterDelayWithJSONV(const char *type, const char *notification,
                                                const char *sender, int32_t delay_ms,
                                                const char *fmt, va_list args) {
  if (fmt == nullptr)
    return NotificationCenter_FireAfterDelay(type, notification, sender, delay_ms, nullptr);
  Dictionary *root = ParseFormat(fmt, args);
  if (root == nullptr) return false;
  NotificationCenter_FireAfterDelay(type, notification, sender, delay_ms, Dictionary_Unwrap(root));
  Dictionary_Release(&root);
  return true;
}

bool NotificationCenter_FireAfterDelayWithJSON(const char *type, const char *notification,
                                               const char *sender, int32_t delay_ms,
                                               const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  bool result =
      NotificationCenter_FireAfterDelayWithJSONV(type, notification, sender, delay_ms, fmt, args);
  va_end(args);
  return result;
}

int32_t NotificationCenter_GetGrowthCount() {
  std::unique_lock lock(g_notification.lock);
  return CENTER()->growth_count;
}

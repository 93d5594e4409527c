// Byte meters and their trees. Every change of a tree, every budget
// operation and every count runs under one process-wide reader/writer lock;
// readers of rates and limits take it shared. Totals and windows are also
// atomic so that a total can be read without the lock.
#include "core/meter.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "core/core-class.h"
#include "core/core.h"
#include "core/linux/clock.h"

static const char kModule[] = "core/meter";

struct Meter {
  ClassObject header;
  Meter *parent;
  int64_t total;  // atomic
  int64_t window; // atomic
  int32_t grant;
  int32_t budget;
  int32_t limit; // atomic; 0 or below means none
  int64_t rate;
  int64_t peak_rate;
  double window_start;
  Meter *first_child;
  Meter *last_child;
  int32_t child_count;
  Meter *next;
  Meter *previous;
};

struct MeterRW {
  ClassObject header;
  Meter *read;
  Meter *write;
};

namespace {

struct MeterState {
  Meter *root = nullptr;
  double last_rate_update = 0;
  double last_refill = 0;
  bool initialized = false;
};

MeterState g_meter;

// The lock exists for the whole process, so meters made before the module is
// initialised (or after it is torn down) stay safe to use.
std::shared_mutex &Meter_Lock() {
  static std::shared_mutex lock;
  return lock;
}

int64_t Meter_Load(const int64_t *value) { return __atomic_load_n(value, __ATOMIC_ACQUIRE); }

void Meter_Add(int64_t *value, int64_t delta) { __atomic_add_fetch(value, delta, __ATOMIC_ACQ_REL); }

int32_t Meter_LoadLimit(const Meter *meter) {
  return __atomic_load_n(&meter->limit, __ATOMIC_ACQUIRE);
}

// 105% of a limit, the most a budget may hold.
int32_t Meter_BudgetCap(int32_t limit) {
  return static_cast<int32_t>(static_cast<int64_t>(limit) * 105 / 100);
}

void Meter_Unlink(Meter *meter) {
  Meter *parent = meter->parent;
  if (parent == nullptr) return;
  if (meter->previous != nullptr) meter->previous->next = meter->next;
  else parent->first_child = meter->next;
  if (meter->next != nullptr) meter->next->previous = meter->previous;
  else parent->last_child = meter->previous;
  parent->child_count--;
  meter->parent = nullptr;
  meter->next = nullptr;
  meter->previous = nullptr;
}

void Meter_Link(Meter *meter, Meter *parent) {
  meter->parent = parent;
  meter->previous = parent->last_child;
  meter->next = nullptr;
  if (parent->last_child != nullptr) parent->last_child->next = meter;
  else parent->first_child = meter;
  parent->last_child = meter;
  parent->child_count++;
}

// Calls visit for the meter and every descendant, parents first.
template <typename Visit> void Meter_ForTree(Meter *meter, const Visit &visit) {
  visit(meter);
  for (Meter *child = meter->first_child; child != nullptr; child = child->next)
    Meter_ForTree(child, visit);
}

int32_t Meter_EffectiveLimit(Meter *meter) {
  // Walk from the top down: collect the chain first.
  Meter *chain[64];
  int32_t count = 0;
  int32_t result = -1;
  for (Meter *m = meter; m != nullptr; m = m->parent) {
    if (count == 64) {
      // A deeper tree than any owner builds: fold the rest from here up.
      for (Meter *rest = m; rest != nullptr; rest = rest->parent) {
        int32_t limit = Meter_LoadLimit(rest);
        if (limit > 0 && (result <= 0 || limit < result)) result = limit;
      }
      break;
    }
    chain[count++] = m;
  }
  // Any value of 0 or below means "no limit", not only -1: a meter set to
  // another negative value must not hide the limits below it.
  while (count > 0) {
    int32_t limit = Meter_LoadLimit(chain[--count]);
    if (result <= 0) result = limit;
    else if (limit > 0 && limit < result) result = limit;
  }
  return result;
}

void Meter_Refill(Meter *meter, double elapsed) {
  int32_t limit = Meter_LoadLimit(meter);
  if (limit <= 0) return;
  int64_t grown = static_cast<int64_t>(meter->budget) +
                  static_cast<int64_t>(std::floor(static_cast<double>(limit) * elapsed));
  meter->budget = static_cast<int32_t>(std::min<int64_t>(Meter_BudgetCap(limit), grown));
}

void Meter_Delete(void *object_address) {
  Meter **address = static_cast<Meter **>(object_address);
  Meter *meter = *address;
  {
    std::unique_lock guard(Meter_Lock());
    while (meter->first_child != nullptr) Meter_Unlink(meter->first_child);
    Meter_Unlink(meter);
  }
  KVT_FREE(meter);
  *address = nullptr;
}

void MeterRW_Delete(void *object_address) {
  MeterRW **address = static_cast<MeterRW **>(object_address);
  MeterRW *rw = *address;
  Meter_SetParent(rw->read, nullptr);
  Meter_SetParent(rw->write, nullptr);
  Meter_Release(&rw->read);
  Meter_Release(&rw->write);
  KVT_FREE(rw);
  *address = nullptr;
}

void Meter_ResetTree(Meter *meter, bool limits) {
  double now = Time_GetMonotonicSeconds();
  std::unique_lock guard(Meter_Lock());
  Meter_ForTree(meter, [&](Meter *m) {
    __atomic_store_n(&m->total, 0, __ATOMIC_RELEASE);
    m->rate = 0;
    m->peak_rate = 0;
    if (limits) __atomic_store_n(&m->limit, -1, __ATOMIC_RELEASE);
    m->window_start = now;
  });
}

} // namespace

// ---- Module ----------------------------------------------------------------------

void Meter_Init() {
  KVT_ASSERT(!g_meter.initialized, "Meter already initialized");
  g_meter.root = Meter_Create();
  double now = Time_GetMonotonicSeconds();
  g_meter.last_rate_update = now;
  g_meter.last_refill = now;
  g_meter.initialized = true;
}

void Meter_Uninit() {
  KVT_ASSERT(g_meter.initialized, "Meter not initialized");
  Meter_Release(&g_meter.root);
  g_meter = MeterState();
}

bool Meter_IsInitialized() { return g_meter.initialized; }

Meter *Meter_GetRoot() {
  KVT_CHECK_POINTER(g_meter.root);
  return g_meter.root;
}

void Meter_Tick() { Meter_TickAt(Time_GetMonotonicSeconds()); }

void Meter_TickAt(double now) {
  Meter *root = Meter_GetRoot();
  double elapsed = now - g_meter.last_rate_update;
  if (elapsed >= 1.0) {
    std::unique_lock guard(Meter_Lock());
    Meter_ForTree(root, [&](Meter *m) {
      int64_t window = __atomic_exchange_n(&m->window, 0, __ATOMIC_ACQ_REL);
      m->rate = static_cast<int64_t>(static_cast<double>(window) / elapsed);
      m->peak_rate = std::max(m->peak_rate, m->rate);
      m->window_start = now;
    });
    g_meter.last_rate_update = now;
  }
  elapsed = now - g_meter.last_refill;
  if (elapsed >= 1.0) {
    std::unique_lock guard(Meter_Lock());
    Meter_ForTree(root, [&](Meter *m) { Meter_Refill(m, elapsed); });
    g_meter.last_refill = now;
  }
}

// ---- Meter -----------------------------------------------------------------------

Meter *Meter_Create() {
  Meter *meter = KVT_CLASS_CREATE(Meter, METER_CLASS_ID, Meter_Delete);
  meter->limit = -1;
  meter->window_start = Time_GetMonotonicSeconds();
  return meter;
}

bool Meter_Release(Meter **meter) { return KVT_RELEASE_CLASS(meter, METER_CLASS_ID); }

Meter *Meter_AddRef(Meter *meter) {
  KVT_CHECK_CLASS(meter, METER_CLASS_ID);
  return static_cast<Meter *>(Class_AddRef(meter));
}

bool Meter_SetParent(Meter *meter, Meter *parent) {
  KVT_CHECK_CLASS(meter, METER_CLASS_ID);
  if (parent != nullptr) KVT_CHECK_CLASS(parent, METER_CLASS_ID);
  std::unique_lock guard(Meter_Lock());
  // A link that would close a loop is refused: every walk to the top would
  // never end.
  for (Meter *m = parent; m != nullptr; m = m->parent)
    if (m == meter) return false;
  Meter_Unlink(meter);
  if (parent != nullptr) Meter_Link(meter, parent);
  return true;
}

Meter *Meter_GetParent(Meter *meter) {
  KVT_CHECK_CLASS(meter, METER_CLASS_ID);
  std::shared_lock guard(Meter_Lock());
  return meter->parent;
}

bool Meter_Request(Meter *meter, int32_t *bytes) {
  KVT_CHECK_CLASS(meter, METER_CLASS_ID);
  KVT_CHECK_POINTER(bytes);
  if (*bytes <= 0) return false;
  std::unique_lock guard(Meter_Lock());
  if (Meter_EffectiveLimit(meter) <= 0) {
    meter->grant = 0;
    return true;
  }
  int32_t granted = *bytes;
  for (Meter *m = meter; m != nullptr; m = m->parent) {
    int32_t limit = Meter_LoadLimit(m);
    if (limit <= 0) continue;
    granted = std::max(0, std::min({granted, m->budget, limit}));
  }
  meter->grant = granted;
  for (Meter *m = meter; m != nullptr; m = m->parent) m->budget -= granted;
  *bytes = granted;
  return granted > 0;
}

bool Meter_Report(Meter *meter, int64_t bytes) {
  KVT_CHECK_CLASS(meter, METER_CLASS_ID);
  std::unique_lock guard(Meter_Lock());
  if (meter->grant > 0 && bytes < meter->grant) {
    int64_t unused = meter->grant - std::max<int64_t>(bytes, 0);
    for (Meter *m = meter; m != nullptr; m = m->parent) {
      int32_t limit = Meter_LoadLimit(m);
      if (limit <= 0) continue;
      m->budget = static_cast<int32_t>(
          std::min<int64_t>(static_cast<int64_t>(m->budget) + unused, Meter_BudgetCap(limit)));
    }
  }
  // A report settles the grant whether or not all of it was used, so a later
  // report never gives the same bytes back twice.
  meter->grant = 0;
  if (bytes > 0) {
    for (Meter *m = meter; m != nullptr; m = m->parent) {
      Meter_Add(&m->total, bytes);
      Meter_Add(&m->window, bytes);
    }
  }
  return true;
}

bool Meter_SetLimit(Meter *meter, int32_t bytes_per_second) {
  KVT_CHECK_CLASS(meter, METER_CLASS_ID);
  int32_t limit = bytes_per_second;
  if (limit >= 0 && limit < METER_MIN_LIMIT) limit = METER_MIN_LIMIT;
  if (limit == Meter_LoadLimit(meter)) return true;
  std::unique_lock guard(Meter_Lock());
  meter->budget = 0;
  __atomic_store_n(&meter->limit, limit, __ATOMIC_RELEASE);
  if (limit > 0) Meter_ForTree(meter, [](Meter *m) { Meter_Refill(m, 1.0); });
  return true;
}

bool Meter_Reset(Meter *meter) {
  KVT_CHECK_CLASS(meter, METER_CLASS_ID);
  Meter_ResetTree(meter, true);
  return true;
}

bool Meter_ResetCounters(Meter *meter) {
  KVT_CHECK_CLASS(meter, METER_CLASS_ID);
  Meter_ResetTree(meter, false);
  return true;
}

bool Meter_UpdateRate(Meter *meter) {
  KVT_CHECK_CLASS(meter, METER_CLASS_ID);
  double elapsed = std::max(0.1, Time_GetMonotonicSeconds() - meter->window_start);
  int64_t rate = static_cast<int64_t>(static_cast<double>(Meter_Load(&meter->window)) / elapsed);
  meter->rate = rate;
  meter->peak_rate = std::max(meter->peak_rate, rate);
  return true;
}

bool Meter_GetRate(Meter *meter, int64_t *rate) {
  KVT_CHECK_CLASS(meter, METER_CLASS_ID);
  KVT_CHECK_POINTER(rate);
  std::shared_lock guard(Meter_Lock());
  *rate = meter->rate;
  return true;
}

bool Meter_GetPeakRate(Meter *meter, int64_t *peak) {
  KVT_CHECK_CLASS(meter, METER_CLASS_ID);
  KVT_CHECK_POINTER(peak);
  std::shared_lock guard(Meter_Lock());
  *peak = meter->peak_rate;
  return true;
}

bool Meter_GetLimit(Meter *meter, int32_t *limit) {
  KVT_CHECK_CLASS(meter, METER_CLASS_ID);
  KVT_CHECK_POINTER(limit);
  std::shared_lock guard(Meter_Lock());
  int32_t effective = Meter_EffectiveLimit(meter);
  *limit = effective > 0 ? effective : -1;
  return true;
}

bool Meter_GetTotal(Meter *meter, int64_t *total) {
  KVT_CHECK_CLASS(meter, METER_CLASS_ID);
  KVT_CHECK_POINTER(total);
  *total = Meter_Load(&meter->total);
  return true;
}

int32_t Meter_GetBudget(Meter *meter) {
  KVT_CHECK_CLASS(meter, METER_CLASS_ID);
  std::shared_lock guard(Meter_Lock());
  return meter->budget;
}

int32_t Meter_GetGrant(Meter *meter) {
  KVT_CHECK_CLASS(meter, METER_CLASS_ID);
  std::shared_lock guard(Meter_Lock());
  return meter->grant;
}

int32_t Meter_GetChildCount(Meter *meter) {
  KVT_CHECK_CLASS(meter, METER_CLASS_ID);
  std::shared_lock guard(Meter_Lock());
  return meter->child_count;
}

// ---- MeterRW ---------------------------------------------------------------------

MeterRW *MeterRW_Create() {
  MeterRW *rw = KVT_CLASS_CREATE(MeterRW, METERRW_CLASS_ID, MeterRW_Delete);
  rw->read = Meter_Create();
  rw->write = Meter_Create();
  return rw;
}

bool MeterRW_Release(MeterRW **rw) { return KVT_RELEASE_CLASS(rw, METERRW_CLASS_ID); }

MeterRW *MeterRW_AddRef(MeterRW *rw) {
  KVT_CHECK_CLASS(rw, METERRW_CLASS_ID);
  return static_cast<MeterRW *>(Class_AddRef(rw));
}

Meter *MeterRW_GetReadMeter(MeterRW *rw) {
  KVT_CHECK_CLASS(rw, METERRW_CLASS_ID);
  return rw->read;
}

Meter *MeterRW_GetWriteMeter(MeterRW *rw) {
  KVT_CHECK_CLASS(rw, METERRW_CLASS_ID);
  return rw->write;
}

bool MeterRW_SetParent(MeterRW *rw, MeterRW *parent) {
  KVT_CHECK_CLASS(rw, METERRW_CLASS_ID);
  if (parent != nullptr) KVT_CHECK_CLASS(parent, METERRW_CLASS_ID);
  bool read = Meter_SetParent(rw->read, parent != nullptr ? parent->read : nullptr);
  bool write = Meter_SetParent(rw->write, parent != nullptr ? parent->write : nullptr);
  return read && write;
}

bool MeterRW_SetReadParent(MeterRW *rw, Meter *parent) {
  KVT_CHECK_CLASS(rw, METERRW_CLASS_ID);
  return Meter_SetParent(rw->read, parent);
}

bool MeterRW_SetWriteParent(MeterRW *rw, Meter *parent) {
  KVT_CHECK_CLASS(rw, METERRW_CLASS_ID);
  return Meter_SetParent(rw->write, parent);
}

bool MeterRW_RequestRead(MeterRW *rw, int32_t *bytes) {
  KVT_CHECK_CLASS(rw, METERRW_CLASS_ID);
  return Meter_Request(rw->read, bytes);
}

bool MeterRW_RequestWrite(MeterRW *rw, int32_t *bytes) {
  KVT_CHECK_CLASS(rw, METERRW_CLASS_ID);
  return Meter_Request(rw->write, bytes);
}

bool MeterRW_ReportRead(MeterRW *rw, int64_t bytes) {
  KVT_CHECK_CLASS(rw, METERRW_CLASS_ID);
  return Meter_Report(rw->read, bytes);
}

bool MeterRW_ReportWrite(MeterRW *rw, int64_t bytes) {
  KVT_CHECK_CLASS(rw, METERRW_CLASS_ID);
  return Meter_Report(rw->write, bytes);
}

bool MeterRW_SetLimit(MeterRW *rw, int32_t read_limit, int32_t write_limit) {
  KVT_CHECK_CLASS(rw, METERRW_CLASS_ID);
  Meter_SetLimit(rw->read, read_limit);
  Meter_SetLimit(rw->write, write_limit);
  return true;
}

bool MeterRW_GetRate(MeterRW *rw, int64_t *read, int64_t *write) {
  KVT_CHECK_CLASS(rw, METERRW_CLASS_ID);
  if (read != nullptr) Meter_GetRate(rw->read, read);
  if (write != nullptr) Meter_GetRate(rw->write, write);
  return true;
}

bool MeterRW_GetPeakRate(MeterRW *rw, int64_t *read, int64_t *write) {
  KVT_CHECK_CLASS(rw, METERRW_CLASS_ID);
  if (read != nullptr) Meter_GetPeakRate(rw->read, read);
  if (write != nullptr) Meter_GetPeakRate(rw->write, write);
  return true;
}

bool MeterRW_GetTotal(MeterRW *rw, int64_t *read, int64_t *write) {
  KVT_CHECK_CLASS(rw, METERRW_CLASS_ID);
  if (read != nullptr) Meter_GetTotal(rw->read, read);
  if (write != nullptr) Meter_GetTotal(rw->write, write);
  return true;
}

bool MeterRW_GetLimit(MeterRW *rw, int32_t *read, int32_t *write) {
  KVT_CHECK_CLASS(rw, METERRW_CLASS_ID);
  if (read != nullptr) Meter_GetLimit(rw->read, read);
  if (write != nullptr) Meter_GetLimit(rw->write, write);
  return true;
}

bool MeterRW_Reset(MeterRW *rw) {
  KVT_CHECK_CLASS(rw, METERRW_CLASS_ID);
  Meter_Reset(rw->read);
  Meter_Reset(rw->write);
  return true;
}

bool MeterRW_ResetCounters(MeterRW *rw) {
  KVT_CHECK_CLASS(rw, METERRW_CLASS_ID);
  Meter_ResetCounters(rw->read);
  Meter_ResetCounters(rw->write);
  return true;
}

bool MeterRW_UpdateRate(MeterRW *rw) {
  KVT_CHECK_CLASS(rw, METERRW_CLASS_ID);
  Meter_UpdateRate(rw->read);
  Meter_UpdateRate(rw->write);
  return true;
}

// The connection admission filter (see core/connectionfilter.h).
#include "core/connectionfilter.h"

#include <shared_mutex>

#include "core/core.h"
#include "core/interop.h"
#include "core/linux/clock.h"
#include "core/str.h"

static const char kModule[] = "core/connectionfilter";

namespace {

class SharedMutexLock final : public ConnectionFilterLock {
public:
  void AcquireExclusive() override { mutex_.lock(); }
  void ReleaseExclusive() override { mutex_.unlock(); }
  void AcquireShared() override { mutex_.lock_shared(); }
  void ReleaseShared() override { mutex_.unlock_shared(); }

private:
  std::shared_mutex mutex_;
};

// The server's own filter runs on its owner thread only.
class NoLock final : public ConnectionFilterLock {
public:
  void AcquireExclusive() override {}
  void ReleaseExclusive() override {}
  void AcquireShared() override {}
  void ReleaseShared() override {}
};

class Exclusive {
public:
  explicit Exclusive(ConnectionFilter *filter) : lock_(filter->lock) { lock_->AcquireExclusive(); }
  ~Exclusive() { lock_->ReleaseExclusive(); }
  Exclusive(const Exclusive &) = delete;
  Exclusive &operator=(const Exclusive &) = delete;

private:
  ConnectionFilterLock *lock_;
};

// The switch of file and library authentication, as the core hands it to
// libraries; on until the authentication module installs its answer.
bool AuthenticationEnabled() {
  using EnabledFunc = bool (*)();
  const InteropHostFunction *functions = Interop_GetHostFunctions();
  for (int32_t i = 0; i < INTEROP_HOST_FUNCTION_COUNT; i++)
    if (String_Equals(functions[i].name, "Authenticate_Enabled"))
      return reinterpret_cast<EnabledFunc>(functions[i].function)();
  return true;
}

void RotateLocked(ConnectionFilter *self, double time) {
  if (time < self->next_rotation) return;
  double late = time - self->next_rotation;
  self->next_rotation = time + self->bucket_length;
  int32_t steps = 1;
  if (self->bucket_length > 0) {
    double further = late / self->bucket_length;
    constexpr int32_t kBuckets = CONNECTIONFILTER_BUCKETS;
    steps += further >= kBuckets ? kBuckets : static_cast<int32_t>(further);
  }
  if (steps > CONNECTIONFILTER_BUCKETS) steps = CONNECTIONFILTER_BUCKETS;
  for (int32_t i = 0; i < steps; i++) {
    self->current_bucket = (self->current_bucket + 1) % CONNECTIONFILTER_BUCKETS;
    self->buckets[self->current_bucket].reset();
  }
}

} // namespace

ConnectionFilter::ConnectionFilter(bool thread_safe) { ConnectionFilter_Construct(this, thread_safe); }

ConnectionFilter::~ConnectionFilter() { ConnectionFilter_Destruct(this); }

uint8_t ConnectionFilter::Admit(const uint8_t address[4], int32_t port, double time) {
  return ConnectionFilter_Admit(this, address, port, time);
}

ConnectionFilterLookup ConnectionFilter::GetLookup() { return {nullptr, 0, nullptr}; }

uint8_t ConnectionFilter::AdmitPeer(const ConnectionFilterPeer &peer, double time) {
  return Admit(peer.address, peer.port, time);
}

bool ConnectionFilter::AllowRequest(const char *, uint8_t) { return true; }

void ConnectionFilter_Construct(ConnectionFilter *filter, bool thread_safe) {
  KVT_CHECK_POINTER(filter);
  filter->blocked.reset();
  for (ConnectionFilterPorts &bucket : filter->buckets) bucket.reset();
  filter->current_bucket = 0;
  filter->bucket_length = CONNECTIONFILTER_BUCKET_SECONDS;
  filter->next_rotation = Time_GetMonotonicSeconds() + filter->bucket_length;
  delete filter->lock;
  if (thread_safe)
    filter->lock = new SharedMutexLock();
  else
    filter->lock = new NoLock();
}

void ConnectionFilter_Destruct(ConnectionFilter *filter) {
  KVT_CHECK_POINTER(filter);
  delete filter->lock;
  filter->lock = nullptr;
}

void ConnectionFilter_Delete(ConnectionFilter **filter) {
  KVT_CHECK_POINTER(filter);
  delete *filter;
  *filter = nullptr;
}

uint8_t ConnectionFilter_Admit(ConnectionFilter *filter, const uint8_t address[4], int32_t port,
                               double time) {
  KVT_CHECK_POINTER(filter);
  KVT_CHECK_POINTER(address);
  // The server is for this machine only, whatever the authentication switch.
  if (address[0] != 127) return CONNECTIONFILTER_REFUSE;
  if (!AuthenticationEnabled()) return CONNECTIONFILTER_ADMIT;
  return ConnectionFilter_CheckPort(filter, port, time) ? CONNECTIONFILTER_ADMIT
                                                        : CONNECTIONFILTER_REFUSE;
}

bool ConnectionFilter_CheckPort(ConnectionFilter *filter, int32_t port, double time) {
  KVT_CHECK_POINTER(filter);
  Exclusive hold(filter);
  RotateLocked(filter, time);
  int32_t bit = port;
  if (!ConnectionFilter_PortToBit(&bit)) return false;
  if (!filter->blocked.test(static_cast<size_t>(bit))) return true;
  if (filter->buckets[filter->current_bucket].test(static_cast<size_t>(bit))) return false;
  filter->blocked.reset(static_cast<size_t>(bit));
  return true;
}

void ConnectionFilter_AddStrike(ConnectionFilter *filter, int32_t port, double time,
                                bool block_now) {
  KVT_CHECK_POINTER(filter);
  Exclusive hold(filter);
  RotateLocked(filter, time);
  int32_t bit = port;
  if (!ConnectionFilter_PortToBit(&bit)) return;
  size_t index = static_cast<size_t>(bit);
  bool all_held = true;
  // Oldest bucket first, so that a strike lasts as long as it can.
  for (int32_t back = CONNECTIONFILTER_BUCKETS - 1; back >= 0; back--) {
    ConnectionFilterPorts &bucket =
        filter->buckets[(filter->current_bucket + back) % CONNECTIONFILTER_BUCKETS];
    if (bucket.test(index)) continue;
    bucket.set(index);
    all_held = false;
    if (!block_now) return;
  }
  if (all_held || block_now) filter->blocked.set(index);
}

void ConnectionFilter_ForgetPort(ConnectionFilter *filter, int32_t port) {
  KVT_CHECK_POINTER(filter);
  Exclusive hold(filter);
  int32_t bit = port;
  if (!ConnectionFilter_PortToBit(&bit)) return;
  size_t index = static_cast<size_t>(bit);
  filter->blocked.reset(index);
  for (ConnectionFilterPorts &bucket : filter->buckets) bucket.reset(index);
}

void ConnectionFilter_Rotate(ConnectionFilter *filter, double time) {
  KVT_CHECK_POINTER(filter);
  Exclusive hold(filter);
  RotateLocked(filter, time);
}

bool ConnectionFilter_PortToBit(int32_t *port) {
  KVT_CHECK_POINTER(port);
  *port -= CONNECTIONFILTER_FIRST_PORT;
  return *port >= 0 && *port < CONNECTIONFILTER_PORT_BITS;
}

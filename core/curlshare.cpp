#include "core/curlshare.h"

#include <atomic>

#include <curl/curl.h>

#include "core/certstorethumbprint.h"
#include "core/core.h"

static const char kModule[] = "core/curlshare";

namespace {

// The library calls its lock functions with its own enum types; these
// forward to the slot functions.
void CurlShare_OnLock(CURL *handle, curl_lock_data kind, curl_lock_access access, void *user) {
  CurlShare_LockCallback(handle, static_cast<int>(kind), static_cast<int>(access), user);
}

void CurlShare_OnUnlock(CURL *handle, curl_lock_data kind, void *user) {
  CurlShare_UnlockCallback(handle, static_cast<int>(kind), user);
}

// The instance once made, for the calls that must not make it.
std::atomic<CurlShare *> g_made{nullptr};

struct CurlShareHolder {
  CurlShare state;
  CurlShareHolder() {
    CurlShare_Construct(&state);
    g_made.store(&state);
  }
  ~CurlShareHolder() {
    g_made.store(nullptr);
    CurlShare_Destruct(&state);
  }
};

} // namespace

void CurlShare_ReleaseCaches() {
  CurlShare *state = g_made.load();
  if (state == nullptr || state->verified == nullptr) return;
  CertStoreThumbprint_Unref(state->verified);
  state->verified = nullptr;
}

void CurlShare_RestoreCaches() {
  CurlShare *state = g_made.load();
  if (state != nullptr && state->verified == nullptr) state->verified = CertStoreThumbprint_Create();
}

CurlShare *CurlShare_Get() {
  static CurlShareHolder holder;
  return &holder.state;
}

void CurlShare_Construct(CurlShare *state) {
  KVT_CHECK_POINTER(state);
  for (CurlShareSlot &slot : state->slots) {
    slot.mode = 0;
    slot.shared_holders = 0;
  }
  curl_global_init(CURL_GLOBAL_ALL);
  state->share = curl_share_init();
  if (state->share == nullptr) KVT_ABORT("Unable to create transfer share handle");
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(state->share, CURLSHOPT_LOCKFUNC, CurlShare_OnLock);
  curl_share_setopt(state->share, CURLSHOPT_UNLOCKFUNC, CurlShare_OnUnlock);
  curl_share_setopt(state->share, CURLSHOPT_USERDATA, state);
  // Made with the store's own cache size: 256 entries, 1800 s each.
  state->verified = CertStoreThumbprint_Create();
}

void CurlShare_Destruct(CurlShare *state) {
  KVT_CHECK_POINTER(state);
  if (state->share != nullptr) curl_share_cleanup(state->share);
  state->share = nullptr;
  curl_global_cleanup();
  if (state->verified != nullptr) CertStoreThumbprint_Unref(state->verified);
  state->verified = nullptr;
}

void CurlShare_LockCallback(CURL *, int kind, int access, void *user) {
  CurlShare_LockSlot(static_cast<CurlShare *>(user), kind, access);
}

void CurlShare_UnlockCallback(CURL *, int kind, void *user) {
  CurlShare_UnlockSlot(static_cast<CurlShare *>(user), kind);
}

void CurlShare_LockSlot(CurlShare *state, int32_t index, int32_t access) {
  KVT_CHECK_POINTER(state);
  if (index < 0 || index >= CURLSHARE_SLOT_COUNT) return;
  CurlShareSlot &slot = state->slots[index];
  if (access == CURL_LOCK_ACCESS_SHARED) {
    slot.lock.lock_shared();
    slot.shared_holders++;
    slot.mode = 1;
  } else if (access == CURL_LOCK_ACCESS_SINGLE) {
    slot.lock.lock();
    slot.mode = 2;
  }
}

void CurlShare_UnlockSlot(CurlShare *state, int32_t index) {
  KVT_CHECK_POINTER(state);
  if (index < 0 || index >= CURLSHARE_SLOT_COUNT) return;
  CurlShareSlot &slot = state->slots[index];
  // While the slot is held exclusively nobody holds it shared, and the
  // other way round, so the caller is the holder the mode names.
  if (slot.mode == 2) {
    slot.mode = 0;
    slot.lock.unlock();
  } else if (slot.shared_holders > 0) {
    if (--slot.shared_holders == 0) slot.mode = 0;
    slot.lock.unlock_shared();
  }
}

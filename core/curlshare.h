// The transfer state every request of the process shares: one libcurl share
// handle through which cookies, resolved host names, TLS sessions and open
// connections pass from one transfer to the next, with one reader/writer lock
// per kind of shared data. A process-wide singleton made on first use and
// destroyed at process exit.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

typedef void CURL;
typedef void CURLSH;

enum : int32_t { CURLSHARE_SLOT_COUNT = 8 };

// One lock per kind of shared data (index = the library's lock-data value:
// none, share, cookie, DNS, TLS session, connect, public suffix list, HSTS).
struct CurlShareSlot {
  std::shared_mutex lock;
  std::atomic<int32_t> mode{0}; // 0 free, 1 shared, 2 exclusive
  // Shared holders, so that a slot held shared by several threads is released
  // by each of them exactly once.
  std::atomic<int32_t> shared_holders{0};
};

struct CertStoreThumbprint;

struct CurlShare {
  CURLSH *share = nullptr;
  // Server certificates whose chain passed, trusted by thumbprint for 1800 s
  // (at most 256 of them; the store locks its own map).
  CertStoreThumbprint *verified = nullptr;
  CurlShareSlot slots[CURLSHARE_SLOT_COUNT];
  // Server checks answered by a chain walk and by the verified cache.
  std::atomic<int64_t> chain_walks{0};
  std::atomic<int64_t> cache_hits{0};
};

// The instance; the first call constructs it.
CurlShare *CurlShare_Get();
// The verified-server cache lives in the memory layer: the web getter lets
// go of it when it ends (no transfer runs then), before the process checks
// that everything was given back, and makes a fresh one when it starts
// again. Nothing happens when the instance was never made.
void CurlShare_ReleaseCaches();
void CurlShare_RestoreCaches();
void CurlShare_Construct(CurlShare *state);
void CurlShare_Destruct(CurlShare *state);

// The share handle's lock and unlock functions; user is the instance.
void CurlShare_LockCallback(CURL *handle, int kind, int access, void *user);
void CurlShare_UnlockCallback(CURL *handle, int kind, void *user);
// The same work for a slot index; access 1 shared, 2 exclusive, others
// nothing. Out-of-range indexes do nothing.
void CurlShare_LockSlot(CurlShare *state, int32_t index, int32_t access);
void CurlShare_UnlockSlot(CurlShare *state, int32_t index);

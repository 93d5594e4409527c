// The library check of the authentication module on a worker thread of its
// own ("AuthenticateAsync"), so that the main thread keeps turning while a
// large executable is hashed. The owner starts it and drives
// AuthenticateAsync_Process from its main-thread tick, which delivers the
// result through the completion callback on that thread.
//
// The worker holds its own reference on the object and its own store
// reference, so releasing the object while a check runs never leaves the
// worker with freed memory.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/callback.h"
#include "core/core-class.h"

struct CertStore;
struct Thread;

constexpr uint32_t AUTHENTICATEASYNC_CLASS_ID = 0x316d72f1;
constexpr int32_t AUTHENTICATEASYNC_PATH_SIZE = 1024;
// How long the last release waits for a running check.
constexpr int32_t AUTHENTICATEASYNC_RELEASE_TIMEOUT_MS = 120000;

enum AuthenticateAsyncState : uint8_t {
  AUTHENTICATEASYNC_IDLE = 0,
  AUTHENTICATEASYNC_RUNNING = 1,
};

struct AuthenticateAsync;
typedef void (*AuthenticateAsyncCompleteFunc)(AuthenticateAsync *object, void *user,
                                              bool result);

struct AuthenticateAsync {
  ClassObject header;
  ClassInfo info; // "AuthenticateAsync"
  Thread *thread;
  CertStore *store; // one reference, or null
  uint8_t state;
  char path[AUTHENTICATEASYNC_PATH_SIZE];
  std::atomic<bool> result;
  CallbackSlot complete;
};

AuthenticateAsync *AuthenticateAsync_Create();
// The last reference waits up to AUTHENTICATEASYNC_RELEASE_TIMEOUT_MS for a
// running check, then releases the store and frees the object (once the
// worker, which holds its own reference, has let go). Clears *object.
void AuthenticateAsync_Release(AuthenticateAsync **object);
// Copies path (cut to 1023 bytes). True.
bool AuthenticateAsync_SetPath(AuthenticateAsync *object, const char *path);
const char *AuthenticateAsync_GetPath(AuthenticateAsync *object);
// Releases the store held and keeps a reference to store (or none). True.
bool AuthenticateAsync_SetCertStore(AuthenticateAsync *object, CertStore *store);
bool AuthenticateAsync_SetCompleteCallback(AuthenticateAsync *object, void *user,
                                           AuthenticateAsyncCompleteFunc function);
// Starts the check: false while one runs ("Already running") or when no
// thread could start (the callback is then called with false at once).
// Switched off: no thread, the result is true. True once running.
bool AuthenticateAsync_Start(AuthenticateAsync *object);
// The owner's tick: once the worker has ended, calls the callback with the
// result and returns to idle. True.
bool AuthenticateAsync_Process(AuthenticateAsync *object);
// A DEBUG line through the object's class logger.
void AuthenticateAsync_Log(AuthenticateAsync *object, const char *format, ...);

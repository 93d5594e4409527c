// Named mutexes: a lock shared by every process of the user that opens the
// same name, held by a handle rather than a thread (another thread may release
// it), and freed by the system when the holding process dies. Two handles of
// one name conflict also within one process.
#pragma once

#include <cstdint>

struct Mutex;

enum : uint32_t {
  MUTEX_TAG = 0x80047a29,
};

// Opens (creating when needed) the mutex of a name. A "Local\" prefix names
// the same mutex as the bare name. With everyone access the lock file is
// opened to every user. NULL (logged at DEBUG) on failure; the last error
// tells why.
Mutex *Mutex_Create(const char *name, bool everyone_access, const char *file, int line);
bool Mutex_Delete(Mutex **mutex);
// Takes the mutex, waiting up to timeout_ms (negative: no limit). False for
// an invalid mutex, a time-out or a failure.
bool Mutex_Wait(Mutex *mutex, int32_t timeout_ms);
// Releases a mutex taken through this handle. False (logged unless quiet)
// when this handle does not hold it.
bool Mutex_Release(Mutex *mutex, bool quiet, const char *file, int line);
bool Mutex_IsValid(const Mutex *mutex);
// The path of a file that belongs with the mutex of a name: beside its lock
// file, in the same private folder (created when missing), the name escaped
// the same way, with suffix in place of ".lock". False, with the last error and
// out empty, for a name the mutex would refuse or a path that does not fit.
bool Mutex_GetCompanionPath(const char *name, const char *suffix, char *out, int32_t size);

// Critical sections over recursive pthread mutexes and reader/writer locks
// over pthread rwlocks.
#include "core/linux/critsection.h"

#include <pthread.h>

#include "core/core.h"

static const char kModule[] = "core/linux/critsection";

struct CriticalSection {
  uint32_t ClassId;
  pthread_mutex_t Mutex;
};

struct ReadWriteLock {
  uint32_t ClassId;
  pthread_rwlock_t Lock;
};

CriticalSection *CriticalSection_Create(const char *file, int line) {
  (void)file;
  (void)line;
  auto *section = static_cast<CriticalSection *>(KVT_ALLOC(sizeof(CriticalSection), MEMORY_ZERO));
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // The owning thread may enter again, as callers nest their sections.
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  int result = pthread_mutex_init(&section->Mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  if (result != 0) KVT_ABORT("Unable to create critical section (%d)", result);
  section->ClassId = CRITICAL_SECTION_TAG;
  return section;
}

bool CriticalSection_IsValid(const CriticalSection *section) {
  return section != nullptr && section->ClassId == CRITICAL_SECTION_TAG;
}

bool CriticalSection_Delete(CriticalSection **section) {
  if (section == nullptr || !CriticalSection_IsValid(*section)) return false;
  CriticalSection *record = *section;
  pthread_mutex_destroy(&record->Mutex);
  record->ClassId = 0;
  KVT_FREE(record);
  *section = nullptr;
  return true;
}

bool CriticalSection_Enter(CriticalSection *section, const char *file, int line) {
  (void)file;
  (void)line;
  if (!CriticalSection_IsValid(section)) return false;
  return pthread_mutex_lock(&section->Mutex) == 0;
}

bool CriticalSection_Leave(CriticalSection *section, const char *file, int line) {
  (void)file;
  (void)line;
  if (!CriticalSection_IsValid(section)) return false;
  // A thread that does not own the section gets EPERM and changes nothing.
  return pthread_mutex_unlock(&section->Mutex) == 0;
}

ReadWriteLock *ReadWriteLock_Create() {
  auto *lock = static_cast<ReadWriteLock *>(KVT_ALLOC(sizeof(ReadWriteLock), MEMORY_ZERO));
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  // Waiting writers go before new readers, so a steady stream of readers
  // cannot starve them.
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  int result = pthread_rwlock_init(&lock->Lock, &attributes);
  pthread_rwlockattr_destroy(&attributes);
  if (result != 0) KVT_ABORT("Unable to create reader/writer lock (%d)", result);
  lock->ClassId = READ_WRITE_LOCK_TAG;
  return lock;
}

bool ReadWriteLock_IsValid(const ReadWriteLock *lock) {
  return lock != nullptr && lock->ClassId == READ_WRITE_LOCK_TAG;
}

bool ReadWriteLock_Delete(ReadWriteLock **lock) {
  if (lock == nullptr || !ReadWriteLock_IsValid(*lock)) return false;
  ReadWriteLock *record = *lock;
  pthread_rwlock_destroy(&record->Lock);
  record->ClassId = 0;
  KVT_FREE(record);
  *lock = nullptr;
  return true;
}

bool ReadWriteLock_LockExclusive(ReadWriteLock *lock, const char *file, int line) {
  (void)file;
  (void)line;
  if (!ReadWriteLock_IsValid(lock)) return false;
  return pthread_rwlock_wrlock(&lock->Lock) == 0;
}

bool ReadWriteLock_LockShared(ReadWriteLock *lock, const char *file, int line) {
  (void)file;
  (void)line;
  if (!ReadWriteLock_IsValid(lock)) return false;
  return pthread_rwlock_rdlock(&lock->Lock) == 0;
}

bool ReadWriteLock_UnlockExclusive(ReadWriteLock *lock, const char *file, int line) {
  (void)file;
  (void)line;
  if (!ReadWriteLock_IsValid(lock)) return false;
  return pthread_rwlock_unlock(&lock->Lock) == 0;
}

bool ReadWriteLock_UnlockShared(ReadWriteLock *lock, const char *file, int line) {
  (void)file;
  (void)line;
  if (!ReadWriteLock_IsValid(lock)) return false;
  return pthread_rwlock_unlock(&lock->Lock) == 0;
}

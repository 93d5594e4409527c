// Critical sections (re-entrant mutual exclusion) and reader/writer locks,
// small tagged records allocated through the memory layer. Their functions
// refuse a NULL or invalid record instead of aborting.
#pragma once

#include <cstdint>

struct CriticalSection;
struct ReadWriteLock;

enum : uint32_t {
  CRITICAL_SECTION_TAG = 0xff945dbc,
  READ_WRITE_LOCK_TAG = 0xb9ff5864,
};

// The source file and line name the caller's location; they are kept for
// diagnostics only.
CriticalSection *CriticalSection_Create(const char *file, int line);
bool CriticalSection_Delete(CriticalSection **section);
// Re-entrant for the owning thread. False for an invalid section.
bool CriticalSection_Enter(CriticalSection *section, const char *file, int line);
bool CriticalSection_Leave(CriticalSection *section, const char *file, int line);
bool CriticalSection_IsValid(const CriticalSection *section);

ReadWriteLock *ReadWriteLock_Create();
bool ReadWriteLock_Delete(ReadWriteLock **lock);
// Not re-entrant in either mode. False for an invalid lock.
bool ReadWriteLock_LockExclusive(ReadWriteLock *lock, const char *file, int line);
bool ReadWriteLock_LockShared(ReadWriteLock *lock, const char *file, int line);
bool ReadWriteLock_UnlockExclusive(ReadWriteLock *lock, const char *file, int line);
bool ReadWriteLock_UnlockShared(ReadWriteLock *lock, const char *file, int line);
bool ReadWriteLock_IsValid(const ReadWriteLock *lock);

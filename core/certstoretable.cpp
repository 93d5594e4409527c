// The table: a hash map from name to {store reference, replaceable} under a
// reader/writer lock, exclusive to insert and shared to look up.
#include "core/certstoretable.h"

#include <string>
#include <unordered_map>

#include "core/certstorei.h"
#include "core/core.h"
#include "core/linux/critsection.h"

// Maps names to store references so that several threads can register and look up stores. Add
// writes under the exclusive lock and Find reads under the shared one; both check the table's
// class id first. The table owns one reference per entry, and Find adds another for its caller
// before it leaves the lock.
static const char kModule[] = "core/certstoretable";

struct CertStoreTableEntry {
  CertStore *store; // a reference
  bool replaceable;
};

struct CertStoreTable {
  uint32_t class_id;
  ReadWriteLock *lock;
  std::unordered_map<std::string, CertStoreTableEntry> entries;
};

namespace {

// Takes the caller's line so that the abort message points at the public function that got the bad
// table.
void CheckTable(const CertStoreTable *table, int line) {
  if (table == nullptr) Debug_Abort(kModule, line, "Pointer is NULL");
  if (table->class_id != CERTSTORETABLE_CLASS_ID)
    Debug_Abort(kModule, line, "Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)",
                static_cast<const void *>(table), CERTSTORETABLE_CLASS_ID, table->class_id);
}

} // namespace

CertStoreTable *CertStoreTable_Create() {
  auto *table = new CertStoreTable{};
  table->class_id = CERTSTORETABLE_CLASS_ID;
  table->lock = ReadWriteLock_Create();
  return table;
}

void CertStoreTable_Delete(CertStoreTable **table) {
  KVT_CHECK_POINTER(table);
  if (*table == nullptr) return;
  CheckTable(*table, __LINE__);
  // No lock is taken here: the caller must make sure that no other thread still uses the table.
  for (auto &[name, entry] : (*table)->entries) CertStore_Release(&entry.store);
  ReadWriteLock_Delete(&(*table)->lock);
  (*table)->class_id = 0;
  delete *table;
  *table = nullptr;
}

bool CertStoreTable_Add(CertStoreTable *table, const char *name, bool replaceable,
                        CertStore *store) {
  CheckTable(table, __LINE__);
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(store);
  CertStore *old = nullptr;
  ReadWriteLock_LockExclusive(table->lock, kModule, __LINE__);
  auto found = table->entries.find(name);
  bool added = found == table->entries.end() || found->second.replaceable;
  if (added) {
    // A new name gets a zeroed entry here, so old stays null and nothing is released. For a
    // replaced name the new reference is taken before the old one is dropped, so adding the same
    // store again cannot free it.
    CertStoreTableEntry &entry = table->entries[name];
    old = entry.store;
    entry.store = CertStore_AddRef(store);
    // The new flag counts from now on: adding A as replaceable and then B as not replaceable
    // succeeds, and a third Add for that name answers false.
    entry.replaceable = replaceable;
  }
  ReadWriteLock_UnlockExclusive(table->lock, kModule, __LINE__);
  // The old store's last reference may run its kind's clean-up: not under the lock.
  if (old != nullptr) CertStore_Release(&old);
  return added;
}

CertStore *CertStoreTable_Find(CertStoreTable *table, const char *name) {
  CheckTable(table, __LINE__);
  KVT_CHECK_POINTER(name);
  CertStore *store = nullptr;
  ReadWriteLock_LockShared(table->lock, kModule, __LINE__);
  auto found = table->entries.find(name);
  // Referenced under the lock, since a writer could otherwise replace the entry and release the
  // store first.
  if (found != table->entries.end()) store = CertStore_AddRef(found->second.store);
  ReadWriteLock_UnlockShared(table->lock, kModule, __LINE__);
  return store;
}

// The registry's store on Linux: one SQLite database per root, kept in a
// folder of its own ("<folder>/registry.db"). The database runs in WAL mode
// with synchronous=NORMAL: a write is seen by every process as soon as it
// returns, a crash of the writer never tears the store, and only a crash of
// the machine may take back the writes since the last WAL sync (the system's
// own registry flushes lazily as well). Several processes share a root; a
// writer waits for another's write a while (the busy time-out) before it
// gives up.
//
// Tables:
//   keys(id, parent, name)            the root is id 1; (parent, name) unique
//   vals(key, seq, name, type, data)  (key, name) unique; seq counts up
//                                     per key; type is the system's
//                                     number; data is the UTF-8 text for
//                                     string kinds, else the bytes
//   meta(name, value)                 "json-imported" once an old store was read
// Key and value names compare ignoring ASCII case (COLLATE NOCASE) and keep
// the case they were created with. Sub-keys enumerate sorted ignoring case,
// values in the order they were first written.
//
// A root kept by earlier versions as "<folder>/tree.json" is imported into
// the new database once, when the database is made, and then renamed to
// "tree.json.imported". A reader that may not make the database reads the
// old tree as it stands.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct RegistryStoreValue {
  std::string name;
  uint32_t type = 0;
  std::string data; // the text for string kinds, else the raw bytes
};

// Where one root lives. The base folder must exist and may be reached through
// links; the folders below it are created when a write needs them (mode
// folder_mode, owned by owner_uid/owner_gid when those are not -1) and are
// never followed through a link. The database gets file_mode and the same
// owner; the files SQLite keeps beside it follow the database's.
struct RegistryStoreLocation {
  std::string base;
  std::vector<std::string> folders;
  mode_t folder_mode = 0700;
  mode_t file_mode = 0600;
  int64_t owner_uid = -1;
  int64_t owner_gid = -1;
};

struct RegistryStore;
// One transaction on a root, handed to the reader or changer below.
struct RegistryStoreTxn;

// The store object of a location, shared by every caller naming the same
// folder; stores live until RegistryStore_ReleaseAll.
RegistryStore *RegistryStore_Get(const RegistryStoreLocation &location);
void RegistryStore_ReleaseAll();
// The root's folder and its database (for logs and grants).
std::string RegistryStore_GetFolder(RegistryStore *store);
std::string RegistryStore_GetDatabasePath(RegistryStore *store);
// The database and the files SQLite keeps beside it that exist now.
std::vector<std::string> RegistryStore_GetFiles(RegistryStore *store);

// Runs reader in one read transaction (a root with no database yet is empty
// and nothing is made for it). False when the store cannot be read (the
// last error tells why) or reader says so.
bool RegistryStore_Read(RegistryStore *store, const std::function<bool(RegistryStoreTxn *)> &reader);

enum RegistryChange { REGISTRY_CHANGE_FAILED, REGISTRY_CHANGE_NONE, REGISTRY_CHANGE_MADE };
// Runs change in one write transaction (made first when the root has no
// database) and commits what it made. True when change did not fail and its
// change (if any) is committed; a failed change leaves nothing behind.
bool RegistryStore_Update(RegistryStore *store, const std::function<RegistryChange(RegistryStoreTxn *)> &change);

// Called after a change is made and before it is committed; lets a test end
// the process at that moment. NULL removes it.
typedef void (*RegistryStoreWriteHook)();
void RegistryStore_SetWriteHook(RegistryStoreWriteHook hook);

// ---- Inside a transaction ---------------------------------------------------------
//
// Keys are numbered; 0 is "none". When the database itself fails, these
// answer "none" or false and the whole transaction fails with the store's
// error, whatever the reader or changer returns.

const int64_t REGISTRY_STORE_ROOT_KEY = 1;

// The key of the names below the root, or 0.
int64_t RegistryStore_FindKey(RegistryStoreTxn *txn, const std::vector<std::string> &names);
// Finds or makes the sub-key; *created tells which (may be NULL).
int64_t RegistryStore_AddKey(RegistryStoreTxn *txn, int64_t parent, const std::string &name, bool *created);
// Removes the sub-key with everything below it; false when it is missing.
bool RegistryStore_RemoveKey(RegistryStoreTxn *txn, int64_t parent, const std::string &name);
// The index-th sub-key's name, sorted ignoring case; false past the end.
bool RegistryStore_GetSubKey(RegistryStoreTxn *txn, int64_t key, int32_t index, std::string *name);
bool RegistryStore_GetValue(RegistryStoreTxn *txn, int64_t key, const std::string &name, RegistryStoreValue *value);
// The index-th value in the order first written; false past the end.
bool RegistryStore_GetValueAt(RegistryStoreTxn *txn, int64_t key, int32_t index, RegistryStoreValue *value);
// Adds or replaces the value; REGISTRY_CHANGE_NONE when it was there already
// with this type and data.
RegistryChange RegistryStore_SetValue(RegistryStoreTxn *txn, int64_t key, const std::string &name,
                                      uint32_t type, const std::string &data);
// False when the value is missing.
bool RegistryStore_RemoveValue(RegistryStoreTxn *txn, int64_t key, const std::string &name);

// Splits a key path at "\" and "/" into its non-empty names.
std::vector<std::string> RegistryStore_SplitPath(const char *path);

// The registry's store on Linux: one tree per root, kept as a JSON file in a
// folder of its own ("<folder>/tree.json"). Readers read the file as it
// stands; writers take an exclusive flock on "tree.lock", read the current
// tree, change it and replace the file through "tree.json.tmp" and a rename,
// so several processes share a root and a crash at any point leaves either
// the old or the new tree. Key and value names compare ignoring ASCII case and
// keep the case they were created with.
//
// On disk:
//   {"format":1,"keys":[{"path":"","values":[...]},{"path":"A"},
//                       {"path":"A\\B","values":[{"name":"X","type":1,"text":"..."},
//                                                {"name":"N","type":4,"data":"2a000000"}]}]}
// Every key has an entry (the root's path is ""); string kinds keep their
// UTF-8 text, every other type its bytes in hexadecimal.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct RegistryNodeValue {
  std::string name;
  uint32_t type = 0;
  std::string data; // the text for string kinds, else the raw bytes
};

struct RegistryNode {
  std::string name;
  std::vector<RegistryNodeValue> values;             // in the order written
  std::vector<std::unique_ptr<RegistryNode>> keys;   // sorted ignoring case
};

// Where one root lives. The base folder must exist and may be reached through
// links; the folders below it are created when a write needs them (mode
// folder_mode, owned by owner_uid/owner_gid when those are not -1) and are
// never followed through a link.
struct RegistryStoreLocation {
  std::string base;
  std::vector<std::string> folders;
  mode_t folder_mode = 0700;
  mode_t file_mode = 0600;
  int64_t owner_uid = -1;
  int64_t owner_gid = -1;
};

struct RegistryStore;

// The store object of a location, shared by every caller naming the same
// folder; stores live until RegistryStore_ReleaseAll.
RegistryStore *RegistryStore_Get(const RegistryStoreLocation &location);
void RegistryStore_ReleaseAll();
// The root's folder, its tree file and its lock file (for logs and grants).
std::string RegistryStore_GetFolder(RegistryStore *store);
std::string RegistryStore_GetTreePath(RegistryStore *store);
std::string RegistryStore_GetLockPath(RegistryStore *store);

// Runs reader over the current tree (a missing file is an empty tree). False
// when the tree cannot be read (the last error tells why) or reader says so.
bool RegistryStore_Read(RegistryStore *store, const std::function<bool(const RegistryNode &)> &reader);

enum RegistryChange { REGISTRY_CHANGE_FAILED, REGISTRY_CHANGE_NONE, REGISTRY_CHANGE_MADE };
// Under the root's lock: reads the current tree, runs change on it and, when
// it made a change, writes the tree back. True when change did not fail and
// its change (if any) is on disk.
bool RegistryStore_Update(RegistryStore *store, const std::function<RegistryChange(RegistryNode &)> &change);

// Called between writing the temporary file and renaming it over the tree;
// lets a test end the process at the worst moment. NULL removes it.
typedef void (*RegistryStoreWriteHook)();
void RegistryStore_SetWriteHook(RegistryStoreWriteHook hook);

// ---- Tree helpers ---------------------------------------------------------------

// Splits a key path at "\" and "/" into its non-empty names.
std::vector<std::string> RegistryStore_SplitPath(const char *path);
RegistryNode *RegistryNode_Find(RegistryNode *node, const std::string &name);
const RegistryNode *RegistryNode_Find(const RegistryNode *node, const std::string &name);
// The node of the names below node, or NULL.
const RegistryNode *RegistryNode_FindPath(const RegistryNode *node, const std::vector<std::string> &names);
RegistryNode *RegistryNode_FindPath(RegistryNode *node, const std::vector<std::string> &names);
// Finds or inserts (in sorted place) the sub-key; *created tells which.
RegistryNode *RegistryNode_Add(RegistryNode *node, const std::string &name, bool *created);
bool RegistryNode_Remove(RegistryNode *node, const std::string &name);
RegistryNodeValue *RegistryNode_FindValue(RegistryNode *node, const std::string &name);
const RegistryNodeValue *RegistryNode_FindValue(const RegistryNode *node, const std::string &name);

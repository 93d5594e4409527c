// The registry's file store: see registry-store.h for the layout and the
// rules. One write rewrites the whole tree file; a process keeps the tree it
// read or wrote last and reads the file again only when it changed.
#include "core/linux/registry-store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/linux/platform.h"
#include "core/str.h"

static const char kModule[] = "core/linux/registry";

namespace {

const char kTreeName[] = "tree.json";
const char kTempName[] = "tree.json.tmp";
const char kLockName[] = "tree.lock";
const int64_t kMaxTreeBytes = 256ll * 1024 * 1024;
const int64_t kFormat = 1;

// Identifies one version of the tree file: a write always makes a new inode.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const FileStamp &) const = default;
};

FileStamp StampOf(const struct stat &st) {
  FileStamp stamp;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.changed_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return stamp;
}

std::atomic<RegistryStoreWriteHook> g_write_hook{nullptr};

class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(-1); }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

private:
  int fd_;
};

bool Fail(int errno_value) {
  Platform_SetLastErrorFromErrno(errno_value);
  return false;
}

} // namespace

struct RegistryStore {
  RegistryStoreLocation location;
  std::string folder; // base + folders, for logs and grants
  std::mutex mutex;   // the cached tree, between this process's threads
  FileStamp stamp;    // of the file the cached tree came from
  std::unique_ptr<RegistryNode> tree;
};

namespace {

std::mutex g_stores_mutex;
std::map<std::string, std::unique_ptr<RegistryStore>> g_stores;

// ---- Folders ----------------------------------------------------------------------

// Opens the root's folder, walking from the base without following links;
// with create, missing folders are made. ENOENT when a folder is missing.
int OpenFolder(const RegistryStoreLocation &location, bool create) {
  Fd current(open(location.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (current.get() < 0) return -1;
  for (const std::string &name : location.folders) {
    int next = openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (mkdirat(current.get(), name.c_str(), location.folder_mode) != 0 && errno != EEXIST)
        return -1;
      next = openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next >= 0 && location.owner_uid >= 0) {
        struct stat st;
        // Only a folder made just now for another user is handed over.
        if (fstat(next, &st) == 0 && st.st_uid == geteuid() &&
            fchown(next, static_cast<uid_t>(location.owner_uid),
                   static_cast<gid_t>(location.owner_gid)) != 0) {
          int saved = errno;
          close(next);
          errno = saved;
          return -1;
        }
      }
    }
    if (next < 0) {
      if (errno == ELOOP || errno == ENOTDIR) errno = EACCES; // a link where a folder belongs
      return -1;
    }
    current.Reset(next);
  }
  return current.Release();
}

// ---- Reading --------------------------------------------------------------------------

bool ReadAll(int fd, int64_t size, std::string *out) {
  if (size > kMaxTreeBytes) {
    Platform_SetLastError(PLATFORM_ERROR_FILE_TOO_LARGE);
    return false;
  }
  out->resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < out->size()) {
    ssize_t got = pread(fd, out->data() + done, out->size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(errno);
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  out->resize(done);
  return true;
}

bool DecodeValue(Dictionary *entry, RegistryNodeValue *value) {
  const char *text = nullptr;
  int32_t length = 0;
  int64_t type = 0;
  if (!Dictionary_GetText(entry, "name", &text, &length)) return false;
  value->name.assign(text, static_cast<size_t>(length));
  if (!Dictionary_GetInt64(entry, "type", &type) || type < 0 || type > 0xFFFFFFFFll) return false;
  value->type = static_cast<uint32_t>(type);
  if (Dictionary_GetText(entry, "text", &text, &length)) {
    value->data.assign(text, static_cast<size_t>(length));
    return true;
  }
  if (!Dictionary_GetText(entry, "data", &text, &length) || length % 2 != 0) return false;
  value->data.resize(static_cast<size_t>(length / 2));
  int32_t count = 0;
  return String_HexToBytesN(text, length, reinterpret_cast<uint8_t *>(value->data.data()),
                            static_cast<int32_t>(value->data.size()) + 1, &count) &&
         count == length / 2;
}

bool DecodeTree(Dictionary *document, RegistryNode *root) {
  Dictionary *top = Dictionary_Unwrap(document);
  int64_t format = 0;
  Dictionary *keys = nullptr;
  if (top == nullptr || !Dictionary_GetInt64(top, "format", &format) || format != kFormat ||
      !Dictionary_GetList(top, "keys", &keys))
    return false;
  DictionaryItem *item = nullptr;
  for (bool more = Dictionary_GetFirstItem(keys, &item); more;
       more = Dictionary_ItemGetNext(keys, item, &item)) {
    Dictionary *entry = nullptr;
    const char *path = nullptr;
    if (!Dictionary_ItemIsKind(keys, item, DICTIONARY_KIND_DICTIONARY) ||
        !Dictionary_ItemGetChild(keys, item, &entry) ||
        !Dictionary_GetString(entry, "path", &path))
      return false;
    RegistryNode *node = root;
    for (const std::string &name : RegistryStore_SplitPath(path))
      node = RegistryNode_Add(node, name, nullptr);
    Dictionary *values = nullptr;
    if (!Dictionary_GetList(entry, "values", &values)) continue;
    DictionaryItem *value_item = nullptr;
    for (bool next = Dictionary_GetFirstItem(values, &value_item); next;
         next = Dictionary_ItemGetNext(values, value_item, &value_item)) {
      Dictionary *value_entry = nullptr;
      RegistryNodeValue value;
      if (!Dictionary_ItemGetChild(values, value_item, &value_entry) ||
          !DecodeValue(value_entry, &value))
        return false;
      RegistryNodeValue *existing = RegistryNode_FindValue(node, value.name);
      if (existing != nullptr) *existing = std::move(value);
      else node->values.push_back(std::move(value));
    }
  }
  return true;
}

bool ParseTree(const std::string &text, RegistryNode *root) {
  JSON *json = Json_Create();
  Dictionary *document = Dictionary_Create();
  Json_SetDictionary(json, document);
  bool ok = Json_ReadBuffer(json, text.data(), static_cast<int32_t>(text.size())) &&
            DecodeTree(document, root);
  Json_Release(&json);
  Dictionary_Release(&document);
  return ok;
}

// The current tree of the folder into the store's cache (store->mutex held).
// A missing folder or file is an empty tree.
bool LoadLocked(RegistryStore *store, int folder_fd) {
  Fd file(folder_fd < 0 ? -1
                        : openat(folder_fd, kTreeName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) {
    if (folder_fd >= 0 && errno != ENOENT) return Fail(errno);
    store->tree = std::make_unique<RegistryNode>();
    store->stamp = FileStamp();
    return true;
  }
  struct stat st;
  if (fstat(file.get(), &st) != 0) return Fail(errno);
  if (!S_ISREG(st.st_mode)) return Fail(EACCES);
  FileStamp stamp = StampOf(st);
  if (store->tree != nullptr && store->stamp == stamp) return true;
  std::string text;
  if (!ReadAll(file.get(), st.st_size, &text)) return false;
  auto tree = std::make_unique<RegistryNode>();
  if (!ParseTree(text, tree.get())) {
    // Never written that way by the store: the file was damaged or edited by
    // hand. Nothing overwrites it, so that it can still be repaired.
    KVT_LOG(LOG_WARNING, 0, "Registry tree is not readable (%s)", store->folder.c_str());
    Platform_SetLastError(PLATFORM_ERROR_BADDB);
    return false;
  }
  store->tree = std::move(tree);
  store->stamp = stamp;
  return true;
}

// ---- Writing ------------------------------------------------------------------------------

void EncodeKey(const RegistryNode &node, const std::string &path, Dictionary *keys) {
  Dictionary *entry = nullptr;
  Dictionary_AddDictionary(keys, nullptr, &entry, nullptr);
  Dictionary_AddString(entry, "path", path.c_str(), nullptr);
  if (!node.values.empty()) {
    Dictionary *values = nullptr;
    Dictionary_AddList(entry, "values", &values, nullptr);
    for (const RegistryNodeValue &value : node.values) {
      Dictionary *item = nullptr;
      Dictionary_AddDictionary(values, nullptr, &item, nullptr);
      DictionaryItem *name = nullptr;
      Dictionary_AddItem(item, "name", &name);
      Dictionary_ItemSetKind(item, name, DICTIONARY_KIND_STRING);
      Dictionary_ItemSetValue(item, name, value.name.data(), static_cast<int32_t>(value.name.size()));
      Dictionary_AddInt64(item, "type", value.type, nullptr);
      DictionaryItem *data = nullptr;
      if (value.type == 1 || value.type == 2 || value.type == 7) {
        Dictionary_AddItem(item, "text", &data);
        Dictionary_ItemSetKind(item, data, DICTIONARY_KIND_STRING);
        Dictionary_ItemSetValue(item, data, value.data.data(), static_cast<int32_t>(value.data.size()));
      } else {
        std::string hex(value.data.size() * 2 + 1, '\0');
        String_BytesToHex(value.data.data(), static_cast<int32_t>(value.data.size()), true,
                          hex.data(), static_cast<int32_t>(hex.size()));
        hex.resize(value.data.size() * 2);
        Dictionary_AddItem(item, "data", &data);
        Dictionary_ItemSetKind(item, data, DICTIONARY_KIND_STRING);
        Dictionary_ItemSetValue(item, data, hex.data(), static_cast<int32_t>(hex.size()));
      }
    }
  }
  for (const auto &child : node.keys)
    EncodeKey(*child, path.empty() ? child->name : path + "\\" + child->name, keys);
}

bool SerializeTree(const RegistryNode &root, std::string *out) {
  Dictionary *document = Dictionary_Create();
  Dictionary *top = nullptr;
  Dictionary *keys = nullptr;
  Dictionary_AddDictionary(document, nullptr, &top, nullptr);
  Dictionary_AddInt64(top, "format", kFormat, nullptr);
  Dictionary_AddList(top, "keys", &keys, nullptr);
  EncodeKey(root, std::string(), keys);
  JSON *json = Json_Create();
  Json_SetDictionary(json, document);
  Json_SetWriteDotPrefix(json, false);
  int32_t length = 0;
  int32_t written = 0;
  bool ok = Json_GetWriteLength(json, &length);
  if (ok) {
    out->resize(static_cast<size_t>(length) + 1);
    ok = Json_WriteBuffer(json, out->data(), length, &written) && written == length;
    out->resize(static_cast<size_t>(written));
    out->push_back('\n');
  }
  Json_Release(&json);
  Dictionary_Release(&document);
  if (!ok) Platform_SetLastError(PLATFORM_ERROR_NOT_ENOUGH_MEMORY);
  return ok;
}

bool WriteAll(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t put = write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return Fail(errno);
    done += static_cast<size_t>(put);
  }
  return true;
}

// Replaces the tree file with text (the lock held). The new file keeps the
// mode and, where this process may give it, the owner of the file it
// replaces, so that a grant on the tree outlives the write.
bool ReplaceTree(RegistryStore *store, int folder_fd, const std::string &text, FileStamp *stamp) {
  const RegistryStoreLocation &location = store->location;
  mode_t mode = location.file_mode;
  int64_t uid = location.owner_uid;
  int64_t gid = location.owner_gid;
  struct stat old_st;
  if (fstatat(folder_fd, kTreeName, &old_st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old_st.st_mode)) {
    mode = old_st.st_mode & 07777;
    uid = old_st.st_uid;
    gid = old_st.st_gid;
  }
  // A temporary file left by a writer that died is of no use to anyone.
  if (unlinkat(folder_fd, kTempName, 0) != 0 && errno != ENOENT) return Fail(errno);
  Fd temp(openat(folder_fd, kTempName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (temp.get() < 0) return Fail(errno);
  bool ok = true;
  if (geteuid() == 0 && uid >= 0 &&
      fchown(temp.get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
    ok = Fail(errno);
  if (ok && fchmod(temp.get(), mode) != 0) ok = Fail(errno);
  if (ok) ok = WriteAll(temp.get(), text);
  if (ok && fdatasync(temp.get()) != 0) ok = Fail(errno);
  if (ok) {
    RegistryStoreWriteHook hook = g_write_hook.load();
    if (hook != nullptr) hook();
  }
  if (ok && renameat(folder_fd, kTempName, folder_fd, kTreeName) != 0) ok = Fail(errno);
  struct stat st;
  if (ok && fstat(temp.get(), &st) != 0) ok = Fail(errno);
  if (!ok) {
    uint32_t error = Platform_GetLastError();
    unlinkat(folder_fd, kTempName, 0);
    Platform_SetLastError(error);
    return false;
  }
  *stamp = StampOf(st);
  return true;
}

// Holds the root's lock file exclusively while it lives.
class TreeLock {
public:
  explicit TreeLock(RegistryStore *store, int folder_fd) {
    const RegistryStoreLocation &location = store->location;
    fd_.Reset(openat(folder_fd, kLockName, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                     location.file_mode));
    if (fd_.get() < 0) {
      Fail(errno);
      return;
    }
    struct stat st;
    if (location.owner_uid >= 0 && fstat(fd_.get(), &st) == 0 && st.st_uid == geteuid() &&
        st.st_uid != static_cast<uid_t>(location.owner_uid)) {
      if (fchown(fd_.get(), static_cast<uid_t>(location.owner_uid),
                 static_cast<gid_t>(location.owner_gid)) != 0) {
        // The lock still works; only its owner is wrong.
      }
    }
    while (flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        Fail(errno);
        fd_.Reset(-1);
        return;
      }
    }
    held_ = true;
  }
  ~TreeLock() {
    if (held_) flock(fd_.get(), LOCK_UN);
  }
  bool held() const { return held_; }

private:
  Fd fd_;
  bool held_ = false;
};

int CompareNames(const std::string &a, const std::string &b) {
  return String_CompareIgnoreCase(a.c_str(), b.c_str());
}

} // namespace

// ---- Store objects -------------------------------------------------------------------

RegistryStore *RegistryStore_Get(const RegistryStoreLocation &location) {
  std::string folder = location.base;
  for (const std::string &name : location.folders) {
    if (!folder.empty() && folder.back() != '/') folder += '/';
    folder += name;
  }
  std::lock_guard<std::mutex> guard(g_stores_mutex);
  auto found = g_stores.find(folder);
  if (found != g_stores.end()) return found->second.get();
  auto store = std::make_unique<RegistryStore>();
  store->location = location;
  store->folder = folder;
  RegistryStore *result = store.get();
  g_stores.emplace(folder, std::move(store));
  return result;
}

void RegistryStore_ReleaseAll() {
  std::lock_guard<std::mutex> guard(g_stores_mutex);
  g_stores.clear();
}

std::string RegistryStore_GetFolder(RegistryStore *store) {
  KVT_CHECK_POINTER(store);
  return store->folder;
}

std::string RegistryStore_GetTreePath(RegistryStore *store) {
  return RegistryStore_GetFolder(store) + "/" + kTreeName;
}

std::string RegistryStore_GetLockPath(RegistryStore *store) {
  return RegistryStore_GetFolder(store) + "/" + kLockName;
}

void RegistryStore_SetWriteHook(RegistryStoreWriteHook hook) { g_write_hook.store(hook); }

bool RegistryStore_Read(RegistryStore *store, const std::function<bool(const RegistryNode &)> &reader) {
  KVT_CHECK_POINTER(store);
  Fd folder(OpenFolder(store->location, false));
  if (folder.get() < 0 && errno != ENOENT) return Fail(errno);
  std::lock_guard<std::mutex> guard(store->mutex);
  if (!LoadLocked(store, folder.get())) return false;
  return reader(*store->tree);
}

bool RegistryStore_Update(RegistryStore *store,
                          const std::function<RegistryChange(RegistryNode &)> &change) {
  KVT_CHECK_POINTER(store);
  Fd folder(OpenFolder(store->location, true));
  if (folder.get() < 0) return Fail(errno);
  std::lock_guard<std::mutex> guard(store->mutex);
  TreeLock lock(store, folder.get());
  if (!lock.held() || !LoadLocked(store, folder.get())) return false;
  RegistryChange result = change(*store->tree);
  if (result == REGISTRY_CHANGE_NONE) return true;
  bool ok = false;
  if (result == REGISTRY_CHANGE_MADE) {
    std::string text;
    FileStamp stamp;
    ok = SerializeTree(*store->tree, &text) && ReplaceTree(store, folder.get(), text, &stamp);
    if (ok) store->stamp = stamp;
  }
  // After a failed change or write the cached tree may differ from the file.
  if (!ok) store->tree.reset();
  return ok;
}

// ---- Tree helpers --------------------------------------------------------------------------

std::vector<std::string> RegistryStore_SplitPath(const char *path) {
  std::vector<std::string> names;
  std::string current;
  for (const char *p = path; p != nullptr && *p != '\0'; p++) {
    if (*p == '\\' || *p == '/') {
      if (!current.empty()) names.push_back(std::move(current));
      current.clear();
    } else {
      current += *p;
    }
  }
  if (!current.empty()) names.push_back(std::move(current));
  return names;
}

static auto LowerBound(const std::vector<std::unique_ptr<RegistryNode>> &keys, const std::string &name) {
  return std::lower_bound(keys.begin(), keys.end(), name,
                          [](const std::unique_ptr<RegistryNode> &node, const std::string &key) {
                            return CompareNames(node->name, key) < 0;
                          });
}

const RegistryNode *RegistryNode_Find(const RegistryNode *node, const std::string &name) {
  auto it = LowerBound(node->keys, name);
  if (it != node->keys.end() && CompareNames((*it)->name, name) == 0) return it->get();
  return nullptr;
}

RegistryNode *RegistryNode_Find(RegistryNode *node, const std::string &name) {
  return const_cast<RegistryNode *>(RegistryNode_Find(static_cast<const RegistryNode *>(node), name));
}

const RegistryNode *RegistryNode_FindPath(const RegistryNode *node,
                                          const std::vector<std::string> &names) {
  for (const std::string &name : names) {
    if (node == nullptr) break;
    node = RegistryNode_Find(node, name);
  }
  return node;
}

RegistryNode *RegistryNode_FindPath(RegistryNode *node, const std::vector<std::string> &names) {
  return const_cast<RegistryNode *>(
      RegistryNode_FindPath(static_cast<const RegistryNode *>(node), names));
}

RegistryNode *RegistryNode_Add(RegistryNode *node, const std::string &name, bool *created) {
  auto it = LowerBound(node->keys, name);
  if (created != nullptr) *created = false;
  if (it != node->keys.end() && CompareNames((*it)->name, name) == 0) return it->get();
  auto child = std::make_unique<RegistryNode>();
  child->name = name;
  if (created != nullptr) *created = true;
  return node->keys.insert(it, std::move(child))->get();
}

bool RegistryNode_Remove(RegistryNode *node, const std::string &name) {
  auto it = LowerBound(node->keys, name);
  if (it == node->keys.end() || CompareNames((*it)->name, name) != 0) return false;
  node->keys.erase(it);
  return true;
}

const RegistryNodeValue *RegistryNode_FindValue(const RegistryNode *node, const std::string &name) {
  for (const RegistryNodeValue &value : node->values)
    if (String_EqualsIgnoreCase(value.name.c_str(), name.c_str())) return &value;
  return nullptr;
}

RegistryNodeValue *RegistryNode_FindValue(RegistryNode *node, const std::string &name) {
  return const_cast<RegistryNodeValue *>(
      RegistryNode_FindValue(static_cast<const RegistryNode *>(node), name));
}

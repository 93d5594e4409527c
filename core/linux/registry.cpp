// The registry over the program's own store. A key record names a root and a
// path; every operation finds the path again in the root's current database,
// so a key deleted by another process makes later operations on it fail.
#include "core/linux/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/linux/platform.h"
#include "core/linux/registry-store.h"
#include "core/str.h"
#include "core/strw.h"

// Keeps registry-style keys and values in database files, one location per root. Opening a key
// turns the class number into a RegistryStore, looks the path up there and returns a heap
// RegistryKey holding the store pointer, the path text and the access bits asked for. Later
// operations run as one read or update callback on that store and check the write bits first when
// they change something. The by-name calls turn text into numbers, open a key, do their work and
// close it again. The shared g_registry holds the machine folder override and the desktop user's
// location, which Registry_Init fills in. Registry_Uninit releases the stores, so keys must be
// closed before it.
static const char kModule[] = "core/linux/registry";

namespace {

// Both names are part of the on-disk path of the user, desktop and default machine stores;
// changing either makes existing data unreachable.
const char kVendorFolder[] = "Kavrel Works";
const char kRegistryFolder[] = "registry";
// The access bits that change a key or its values.
const uint32_t kWriteAccess = 0x2 | 0x4 | 0x20 | 0x10000 | 0x40000 | 0x80000;
// Compared with strlen in Registry_SetValue, so the terminator is not counted: a name of 16383
// bytes passes and one of 16384 is refused.
const int32_t kMaxValueNameBytes = 16383;

// The mutex guards the other fields. The desktop location and uid mean something only while
// desktop_open is true.
struct RegistryState {
  std::mutex mutex;
  std::string machine_folder; // empty: the default
  bool desktop_open = false;
  RegistryStoreLocation desktop;
  uint32_t desktop_uid = 0;
};

RegistryState g_registry;

// The position in this list is the class number that Registry_ClassFromString returns and
// Registry_Resolve switches on, so the order must match the REGISTRY_CLASS constants. "machine",
// for instance, is 3.
const char *const kClassNames[] = {"unknown", "user", "performance", "machine", "root", "config",
                                   "desktopuser"};
// The position is the view number, so this order is tied to the REGISTRY_VIEW constants in the
// same way.
const char *const kViewNames[] = {"default", "32", "64"};

// Catches pointers that are not open keys. Registry_CloseKey clears the mark before it frees the
// record, and a mismatch goes to KVT_ABORT instead of coming back as an error.
void Registry_CheckKey(const RegistryKey *key) {
  KVT_CHECK_POINTER(key);
  if (key->check != REGISTRY_KEY_CHECK)
    KVT_ABORT("Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)", key,
              REGISTRY_KEY_CHECK, key->check);
}

// The constant false lets functions and store callbacks set the error and leave in one return
// statement.
bool Registry_Fail(uint32_t error) {
  Platform_SetLastError(error);
  return false;
}

// True when the text names something: not empty and not made of separators only.
bool Registry_NamesSomething(const char *text) {
  for (const char *p = text; *p != '\0'; p++)
    if (*p != '\\' && *p != '/') return true;
  return false;
}

// The strict comparison leaves one byte for the terminator: the longest accepted path has
// REGISTRY_KEY_PATH_SIZE - 1 bytes.
bool Registry_PathFits(const char *path) {
  return std::strlen(path) < REGISTRY_KEY_PATH_SIZE;
}

// The flag is only merged into the key's access bits. Registry_Resolve does not look at the view,
// so the 32 and 64 views of a path reach the same data.
uint32_t Registry_ViewFlag(int32_t view) {
  if (view == REGISTRY_VIEW_32) return REGISTRY_KEY_WOW64_32KEY;
  if (view == REGISTRY_VIEW_64) return REGISTRY_KEY_WOW64_64KEY;
  return 0;
}

// Builds the location of a shared root. With an override folder only the root name is put below
// it; otherwise the vendor and registry folders come in between. The lock is needed because
// Registry_SetMachineDirectory may replace the string at the same time.
RegistryStoreLocation Registry_MachineLocation(const char *root) {
  RegistryStoreLocation location;
  std::lock_guard<std::mutex> guard(g_registry.mutex);
  if (!g_registry.machine_folder.empty()) {
    location.base = g_registry.machine_folder;
  } else {
    char folder[1024];
    location.base = Platform_GetSpecialFolder(PLATFORM_DIRECTORY_COMMON_APP_DATA, folder,
                                              sizeof(folder))
                        ? folder
                        : "/var/lib/";
    location.folders = {kVendorFolder, kRegistryFolder};
  }
  location.folders.push_back(root);
  // Other users may read these stores but not write them, unless Registry_SetKeySecurityForGroup
  // adds a grant.
  location.folder_mode = 0755;
  location.file_mode = 0644;
  return location;
}

// Fails only when the platform cannot name the user's configuration folder. Modes 0700 and 0600
// keep the store private to the user.
bool Registry_UserLocation(RegistryStoreLocation *location) {
  char folder[1024];
  if (!Platform_GetSpecialFolder(PLATFORM_DIRECTORY_USER_APP_DATA_ROAMING, folder, sizeof(folder)))
    return false;
  // The configuration folder is the user's own: it is made when missing.
  struct stat st;
  // Makes the missing folder level by level, at each slash after the first. "/home/u/.config/"
  // tries "/home/", "/home/u/" and "/home/u/.config/", so the last level is made only when the
  // text ends in a slash. mkdir fails on levels that already exist, which is why its result is not
  // looked at.
  if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::string path;
    for (const char *p = folder; *p != '\0'; p++) {
      path += *p;
      if (*p == '/' && path.size() > 1) mkdir(path.c_str(), 0700);
    }
  }
  location->base = folder;
  location->folders = {kVendorFolder, kRegistryFolder, "user"};
  location->folder_mode = 0700;
  location->file_mode = 0600;
  return true;
}

// The store of a root; NULL with the last error set when there is none.
RegistryStore *Registry_Resolve(int32_t class_number) {
  switch (class_number) {
  case REGISTRY_CLASS_PERFORMANCE: {
    static std::atomic<bool> logged{false};
    // The exchange makes the message appear once per process, while the error is set on each call.
    if (!logged.exchange(true)) KVT_LOG(LOG_DEBUG, 0, "No performance data root on this system");
    Platform_SetLastError(PLATFORM_ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  case REGISTRY_CLASS_MACHINE:
    return RegistryStore_Get(Registry_MachineLocation("machine"));
  case REGISTRY_CLASS_ROOT:
    return RegistryStore_Get(Registry_MachineLocation("classes"));
  case REGISTRY_CLASS_CONFIG:
    return RegistryStore_Get(Registry_MachineLocation("config"));
  case REGISTRY_CLASS_USERS:
    return RegistryStore_Get(Registry_MachineLocation("users"));
  case REGISTRY_CLASS_DESKTOP_USER: {
    // The lock covers RegistryStore_Get because it is handed the shared desktop location. The
    // break leaves this scope and so unlocks before the user's location is worked out.
    std::unique_lock<std::mutex> guard(g_registry.mutex);
    if (g_registry.desktop_open) return RegistryStore_Get(g_registry.desktop);
    break;
  }
  default:
    break;
  }
  RegistryStoreLocation location;
  if (!Registry_UserLocation(&location)) return nullptr;
  return RegistryStore_Get(location);
}

// The store's number of the key's path, or 0 (the key was deleted).
int64_t Registry_FindKeyId(RegistryStoreTxn *txn, const RegistryKey *key) {
  return RegistryStore_FindKey(txn, RegistryStore_SplitPath(key->path));
}

// Tests the bits requested at open time, not the file's permissions, which Registry_OpenKeyFound
// checked then. Any one write bit is enough for any kind of change.
bool Registry_CanWrite(const RegistryKey *key) {
  if ((key->access & kWriteAccess) == 0) return Registry_Fail(PLATFORM_ERROR_ACCESS_DENIED);
  return true;
}

// The uid of the user who started this elevated process, from the variables
// pkexec and sudo set; 0 when there is none.
uint32_t Registry_InvokingUid() {
  const char *const names[] = {"PKEXEC_UID", "SUDO_UID"};
  // A variable that is missing, empty or not a plain uid is passed over, so a bad PKEXEC_UID still
  // lets SUDO_UID answer. "1000" gives 1000, while "0", "-5" and "12x" are skipped.
  for (const char *name : names) {
    char text[32];
    if (!Platform_GetEnvironmentVariable(name, text, sizeof(text)) || text[0] == '\0') continue;
    char *end = nullptr;
    // strtoul leaves errno alone on success, so an old error would otherwise look like an overflow
    // of this number.
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 10);
    // strtoul accepts a minus sign and wraps the number around, hence the separate test for it.
    // The upper bound shuts out 4294967295, which is (uid_t)-1 and stands for no user in the
    // system calls.
    if (errno == 0 && end != nullptr && *end == '\0' && text[0] != '-' && value > 0 &&
        value < 0xFFFFFFFFul)
      return static_cast<uint32_t>(value);
  }
  return 0;
}

// The raw data of a value as the system gives it: string kinds as UTF-16
// with a terminator.
std::string Registry_RawData(const RegistryStoreValue &value) {
  if (!Registry_IsStringType(value.type)) return value.data;
  // UTF-16 never takes more units than UTF-8 takes bytes, so the byte count is room enough, with
  // zeroed units to spare for the terminator.
  std::vector<char16_t> wide(value.data.size() + 2);
  int32_t units = StringW_FromUtf8(wide.data(), static_cast<int32_t>(wide.size()),
                                   value.data.data(), static_cast<int32_t>(value.data.size()));
  // The added unit is the terminator: "abc" converts to 3 units and comes back as (3 + 1) * 2 = 8
  // bytes.
  return std::string(reinterpret_cast<const char *>(wide.data()),
                     static_cast<size_t>(units + 1) * sizeof(char16_t));
}

// Parses the by-name arguments; false (nothing logged) for an unknown class.
bool Registry_ParseNames(const char *view, const char *class_name, const char *key,
                         int32_t *view_number, int32_t *class_number) {
  // The three names are checked here, so by-name callers check only their other pointers.
  KVT_CHECK_POINTER(view);
  KVT_CHECK_POINTER(class_name);
  KVT_CHECK_POINTER(key);
  *view_number = Registry_ViewFromString(view);
  *class_number = Registry_ClassFromString(class_name);
  // Only the class can fail. An unlisted view has already become the default view.
  if (*class_number < 0) return Registry_Fail(PLATFORM_ERROR_INVALID_PARAMETER);
  return true;
}

} // namespace

// ---- Module -------------------------------------------------------------------------

bool Registry_Init() {
  std::lock_guard<std::mutex> guard(g_registry.mutex);
  g_registry.desktop_open = false;
  if (!Platform_IsElevated()) return true;
  uint32_t uid = Registry_InvokingUid();
  struct passwd entry;
  struct passwd *found = nullptr;
  char buffer[4096];
  struct stat st;
  // The order matters: getpwuid_r may return 0 and still leave found null when the uid has no
  // entry, and pw_dir can be read only after that test. The home must be an absolute path to an
  // existing directory owned by that same uid, or the desktop store could end up in another user's
  // folder.
  if (uid != 0 && getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/' &&
      stat(found->pw_dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) {
    g_registry.desktop = RegistryStoreLocation();
    g_registry.desktop.base = found->pw_dir;
    g_registry.desktop.folders = {".config", kVendorFolder, kRegistryFolder, "user"};
    g_registry.desktop.folder_mode = 0700;
    g_registry.desktop.file_mode = 0600;
    // Files made by this elevated process would by default belong to the account it runs as, so
    // the location carries the desktop user's uid and group along.
    g_registry.desktop.owner_uid = uid;
    g_registry.desktop.owner_gid = found->pw_gid;
    g_registry.desktop_uid = uid;
    g_registry.desktop_open = true;
    return true;
  }
  KVT_LOG(LOG_DEBUG, 0, "Unable to open desktop user key, defaulting to current user");
  return true;
}

// The inner block releases the lock before the stores are released. The machine folder override
// stays in force, and the desktop class means the current user until the next Registry_Init.
bool Registry_Uninit() {
  {
    std::lock_guard<std::mutex> guard(g_registry.mutex);
    g_registry.desktop_open = false;
  }
  RegistryStore_ReleaseAll();
  return true;
}

// The "sid" is the uid in decimal. When there is no invoking user, the result is false with an
// empty text, and no error is set here.
bool Registry_GetDesktopUserSid(char *buffer, int32_t size) {
  KVT_CHECK_POINTER(buffer);
  if (size > 0) buffer[0] = '\0';
  uint32_t uid = Registry_InvokingUid();
  if (!Platform_IsElevated() || uid == 0) {
    KVT_LOG(LOG_DEBUG, 0, "No desktop shell is present");
    return false;
  }
  int written = std::snprintf(buffer, static_cast<size_t>(size > 0 ? size : 0), "%u", uid);
  // snprintf returns the full length without the terminator. Uid 1000 with size 4 gives 4, which
  // is not below 4, so the cut text "100" is cleared instead of passing for another user's uid.
  if (written < 0 || written >= size) {
    if (size > 0) buffer[0] = '\0';
    return Registry_Fail(PLATFORM_ERROR_INSUFFICIENT_BUFFER);
  }
  return true;
}

// NULL or an empty text brings back the default folder. Keys already open keep the store they were
// opened with; later opens use the new folder.
void Registry_SetMachineDirectory(const char *path) {
  std::lock_guard<std::mutex> guard(g_registry.mutex);
  g_registry.machine_folder = path != nullptr ? path : "";
}

// Case does not matter, so "Machine" gives 3. "unknown" is a listed name and gives 0; only an
// unlisted name gives -1.
int32_t Registry_ClassFromString(const char *name) {
  KVT_CHECK_POINTER(name);
  for (int32_t i = 0; i < static_cast<int32_t>(sizeof(kClassNames) / sizeof(kClassNames[0])); i++)
    if (String_EqualsIgnoreCase(name, kClassNames[i])) return i;
  return -1;
}

// Never reports a failure, so a misspelt view is taken as the default one.
int32_t Registry_ViewFromString(const char *name) {
  KVT_CHECK_POINTER(name);
  for (int32_t i = 0; i < static_cast<int32_t>(sizeof(kViewNames) / sizeof(kViewNames[0])); i++)
    if (String_EqualsIgnoreCase(name, kViewNames[i])) return i;
  return REGISTRY_VIEW_DEFAULT;
}

// The three kinds count as one when reading in Registry_QueryValue, and Registry_SetValue stores
// each of them as text up to the first NUL.
bool Registry_IsStringType(uint32_t type) {
  return type == REGISTRY_TYPE_SZ || type == REGISTRY_TYPE_EXPAND_SZ ||
         type == REGISTRY_TYPE_MULTI_SZ;
}

// ---- Keys ------------------------------------------------------------------------------

namespace {

// Opens the key; *exists tells whether it was found, which is what an open
// for reading alone would have answered.
RegistryKey *Registry_OpenKeyFound(int32_t view, int32_t class_number, const char *path,
                                   uint32_t access, bool *exists) {
  // *exists is also false when the path is too long or the root has no store, so false alone does
  // not prove that the key is missing; the last error tells these cases apart.
  KVT_CHECK_POINTER(path);
  *exists = false;
  if (!Registry_PathFits(path)) {
    Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  RegistryStore *store = Registry_Resolve(class_number);
  if (store == nullptr) return nullptr;
  std::vector<std::string> names = RegistryStore_SplitPath(path);
  *exists = RegistryStore_Read(store, [&](RegistryStoreTxn *txn) {
    if (RegistryStore_FindKey(txn, names) != 0) return true;
    return Registry_Fail(PLATFORM_ERROR_FILE_NOT_FOUND);
  });
  if (!*exists) return nullptr;
  // Tested after the lookup, so a missing key reports "not found" even where writing would be
  // denied. One database holds the whole root, so write access is decided for the root and not for
  // the single key.
  if ((access & kWriteAccess) != 0 &&
      !Platform_HasFileAccess(RegistryStore_GetDatabasePath(store).c_str(), PLATFORM_ACCESS_WRITE,
                              true)) {
    Platform_SetLastError(PLATFORM_ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // The caller owns the record and gives it back through Registry_CloseKey. The store pointer in
  // it is shared and not owned.
  RegistryKey *key = static_cast<RegistryKey *>(KVT_ALLOC(sizeof(RegistryKey), MEMORY_ZERO));
  key->check = REGISTRY_KEY_CHECK;
  key->handle = store;
  key->view = view;
  key->class_number = class_number;
  key->access = access | Registry_ViewFlag(view);
  // The length was checked above, so the path goes in whole. This matters because later operations
  // look the key up by this text.
  String_Copy(key->path, path, sizeof(key->path));
  return key;
}

} // namespace

RegistryKey *Registry_OpenKeyEx(int32_t view, int32_t class_number, const char *path,
                                uint32_t access) {
  bool exists = false;
  return Registry_OpenKeyFound(view, class_number, path, access, &exists);
}

// Asks for full access, so it fails with "access denied" where the database file cannot be
// written, even if the key could be read. Use Registry_OpenKeyRead for plain reading.
RegistryKey *Registry_OpenKey(int32_t view, int32_t class_number, const char *path) {
  return Registry_OpenKeyEx(view, class_number, path, REGISTRY_KEY_ALL_ACCESS);
}

RegistryKey *Registry_OpenKeyRead(int32_t view, int32_t class_number, const char *path) {
  return Registry_OpenKeyEx(view, class_number, path, REGISTRY_KEY_READ);
}

// False covers any failed open, such as a path that is too long or a root without a store, not
// just a missing key.
bool Registry_KeyExists(int32_t view, int32_t class_number, const char *path) {
  RegistryKey *key = Registry_OpenKeyRead(view, class_number, path);
  if (key == nullptr) return false;
  Registry_CloseKey(&key);
  return true;
}

RegistryKey *Registry_CreateKey(int32_t view, int32_t class_number, const char *path) {
  KVT_CHECK_POINTER(path);
  // One leading backslash is dropped before both the lookup and the copy into the record, so it
  // does not become part of the key's path.
  if (path[0] == '\\') path++;
  // An existing key is returned without a write. If this open fails for another reason, the steps
  // below still run and the second open gives the final answer.
  RegistryKey *key = Registry_OpenKey(view, class_number, path);
  if (key != nullptr) return key;
  bool ok = Registry_PathFits(path);
  if (!ok) Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
  RegistryStore *store = ok ? Registry_Resolve(class_number) : nullptr;
  if (store != nullptr) {
    // Every missing level is made in the one write, from the top down.
    std::vector<std::string> names = RegistryStore_SplitPath(path);
    ok = RegistryStore_Update(store, [&](RegistryStoreTxn *txn) {
      // Walks down from the root, each level becoming the parent of the next. For "a\\b" with only
      // "a" present, the first step creates nothing and the second creates "b", so the update
      // reports a change. With both present it reports none. A level that cannot be made fails the
      // whole update.
      int64_t node = REGISTRY_STORE_ROOT_KEY;
      bool changed = false;
      for (const std::string &name : names) {
        bool created = false;
        node = RegistryStore_AddKey(txn, node, name, &created);
        if (node == 0) return REGISTRY_CHANGE_FAILED;
        changed = changed || created;
      }
      return changed ? REGISTRY_CHANGE_MADE : REGISTRY_CHANGE_NONE;
    });
    // The update yields no key record, so the key is opened anew, which also applies the write
    // access check.
    if (ok) key = Registry_OpenKey(view, class_number, path);
  }
  if (key == nullptr)
    KVT_LOG(LOG_DEBUG, 0, "Failed to create registry key (%d:%d) [%s] (0x%08X)", view,
            class_number, path, Platform_GetLastError());
  return key;
}

RegistryKey *Registry_OpenOrCreateKey(int32_t view, int32_t class_number, const char *path) {
  KVT_CHECK_POINTER(path);
  // One look answers both "does it exist" and "does it open": every write
  // by name comes this way.
  bool exists = false;
  RegistryKey *key = Registry_OpenKeyFound(view, class_number, path, REGISTRY_KEY_ALL_ACCESS, &exists);
  if (key != nullptr) return key;
  // A key that exists but does not open is a matter of access, which creating it would not cure,
  // so only the other case goes on to Registry_CreateKey.
  if (exists) {
    KVT_LOG(LOG_DEBUG, 0, "Unable to open key '%s'", path);
  } else {
    key = Registry_CreateKey(view, class_number, path);
    if (key == nullptr) KVT_LOG(LOG_DEBUG, 0, "Unable to create key '%s'", path);
  }
  return key;
}

// Clears the mark before the memory goes back and then the caller's pointer, so the variable no
// longer refers to the freed record. The store stays open, since other keys may share it.
bool Registry_CloseKey(RegistryKey **key) {
  KVT_CHECK_POINTER(key);
  Registry_CheckKey(*key);
  (*key)->check = 0;
  KVT_FREE(*key);
  *key = nullptr;
  return true;
}

bool Registry_DeleteKey(RegistryKey *key, const char *name) {
  Registry_CheckKey(key);
  KVT_CHECK_POINTER(name);
  // The full path must fit its buffer whole: a cut path names another key.
  char full_path[REGISTRY_KEY_PATH_SIZE];
  // The extra 1 is the separator, and the strict comparison leaves room for the terminator: 5
  // bytes of path and 3 of name make 9, which needs a buffer of at least 10.
  bool fits = std::strlen(key->path) + std::strlen(name) + 1 < sizeof(full_path);
  if (fits)
    String_Format(full_path, sizeof(full_path), "%s%s%s", key->path,
                  key->path[0] != '\0' && name[0] != '\0' ? "\\" : "", name);
  bool ok = false;
  if (!Registry_NamesSomething(name)) {
    // An empty name would be the key itself: all of its sub-keys would go.
    Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
  } else if (!fits) {
    Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
  } else if (Registry_CanWrite(key)) {
    // The removal works on the split names; full_path serves only the length rule and the log. Key
    // "a\\b" with name "c\\d" looks up the parent a, b, c and removes "d" from it. names.back()
    // needs at least one name, which the first test above ensures.
    std::vector<std::string> parent_names = RegistryStore_SplitPath(key->path);
    std::vector<std::string> names = RegistryStore_SplitPath(name);
    std::string last = names.back();
    names.pop_back();
    parent_names.insert(parent_names.end(), names.begin(), names.end());
    ok = RegistryStore_Update(key->handle, [&](RegistryStoreTxn *txn) {
      int64_t parent = RegistryStore_FindKey(txn, parent_names);
      // A missing parent and a missing key give the same error. Both steps share one transaction,
      // so no other writer can come between them.
      if (parent == 0 || !RegistryStore_RemoveKey(txn, parent, last)) {
        Platform_SetLastError(PLATFORM_ERROR_FILE_NOT_FOUND);
        return REGISTRY_CHANGE_FAILED;
      }
      return REGISTRY_CHANGE_MADE;
    });
  }
  if (!ok)
    KVT_LOG(LOG_DEBUG, 0, "Unable to delete registry key '%s' (0x%.8X)", fits ? full_path : name,
            Platform_GetLastError());
  return ok;
}

bool Registry_DeleteKeyPath(int32_t view, int32_t class_number, const char *path) {
  KVT_CHECK_POINTER(path);
  // Without a real name the trimming below would empty the text and leave no key to delete.
  if (!Registry_NamesSomething(path)) return Registry_Fail(PLATFORM_ERROR_INVALID_PARAMETER);
  if (!Registry_PathFits(path)) return Registry_Fail(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
  std::string parent = path;
  // Brings the text to one separator so that a single rfind splits it. "a/b/" becomes "a\\b" and
  // then parent "a" with name "b"; a plain "b" gives an empty parent, which opens the root.
  for (char &ch : parent)
    if (ch == '/') ch = '\\';
  while (!parent.empty() && parent.back() == '\\') parent.pop_back();
  std::string name;
  size_t last = parent.rfind('\\');
  if (last == std::string::npos) {
    name = parent;
    parent.clear(); // the root itself
  } else {
    name = parent.substr(last + 1);
    parent.resize(last);
  }
  // The parent is opened with full access, because Registry_DeleteKey refuses a key opened only
  // for reading.
  RegistryKey *key = Registry_OpenKey(view, class_number, parent.c_str());
  if (key == nullptr) return false;
  bool ok = Registry_DeleteKey(key, name.c_str());
  Registry_CloseKey(&key);
  return ok;
}

// Call with rising index until it fails with PLATFORM_ERROR_NO_MORE_ITEMS. Each call is a read of
// its own, so the index counts in the store as it is at that moment.
bool Registry_EnumKey(RegistryKey *key, int32_t index, char *name, int32_t size) {
  Registry_CheckKey(key);
  KVT_CHECK_POINTER(name);
  if (size > 0) name[0] = '\0';
  return RegistryStore_Read(key->handle, [&](RegistryStoreTxn *txn) {
    int64_t node = Registry_FindKeyId(txn, key);
    if (node == 0) return Registry_Fail(PLATFORM_ERROR_KEY_DELETED);
    std::string found;
    if (!RegistryStore_GetSubKey(txn, node, index, &found))
      return Registry_Fail(PLATFORM_ERROR_NO_MORE_ITEMS);
    // A sub-key "Tools" needs a size of 6. With less the call fails and name stays empty, without
    // telling the size needed.
    if (static_cast<int64_t>(found.size()) + 1 > size)
      return Registry_Fail(PLATFORM_ERROR_MORE_DATA);
    std::memcpy(name, found.c_str(), found.size() + 1);
    return true;
  });
}

// String data comes out as UTF-16 with its terminator, so a stored "abc" counts 8 bytes here. A
// null data skips the copy but still reports the length and type.
bool Registry_EnumValue(RegistryKey *key, int32_t index, char *name, int32_t name_size, void *data,
                        int32_t data_size, int32_t *data_length, uint32_t *type,
                        int32_t *name_needed) {
  Registry_CheckKey(key);
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(data_length);
  KVT_CHECK_POINTER(type);
  if (name_size > 0) name[0] = '\0';
  *data_length = 0;
  if (name_needed != nullptr) *name_needed = 0;
  return RegistryStore_Read(key->handle, [&](RegistryStoreTxn *txn) {
    int64_t node = Registry_FindKeyId(txn, key);
    if (node == 0) return Registry_Fail(PLATFORM_ERROR_KEY_DELETED);
    RegistryStoreValue value;
    if (!RegistryStore_GetValueAt(txn, node, index, &value))
      return Registry_Fail(PLATFORM_ERROR_NO_MORE_ITEMS);
    std::string raw = Registry_RawData(value);
    // Counted in bytes with the terminator. This size, the data length and the type are set before
    // the fit test, so after PLATFORM_ERROR_MORE_DATA the caller can enlarge its buffers and ask
    // for the same index again.
    int64_t needed = static_cast<int64_t>(value.name.size()) + 1;
    *data_length = static_cast<int32_t>(raw.size());
    *type = value.type;
    if (name_needed != nullptr) *name_needed = static_cast<int32_t>(needed);
    // Either part not fitting is a failure that tells the sizes: a name left
    // empty must never pass for the value's name.
    if (needed > name_size || (data != nullptr && static_cast<int64_t>(raw.size()) > data_size))
      return Registry_Fail(PLATFORM_ERROR_MORE_DATA);
    // Both copies come after both size tests, so a failed call leaves no half-filled result.
    std::memcpy(name, value.name.c_str(), value.name.size() + 1);
    if (data != nullptr) std::memcpy(data, raw.data(), raw.size());
    return true;
  });
}

bool Registry_DeleteValue(RegistryKey *key, const char *name) {
  Registry_CheckKey(key);
  KVT_CHECK_POINTER(name);
  if (!Registry_CanWrite(key)) return false;
  std::vector<std::string> names = RegistryStore_SplitPath(key->path);
  return RegistryStore_Update(key->handle, [&](RegistryStoreTxn *txn) {
    int64_t node = RegistryStore_FindKey(txn, names);
    if (node == 0 || !RegistryStore_RemoveValue(txn, node, name)) {
      // Tells a key that has gone since it was opened from a value that was never there.
      Platform_SetLastError(node == 0 ? PLATFORM_ERROR_KEY_DELETED : PLATFORM_ERROR_FILE_NOT_FOUND);
      return REGISTRY_CHANGE_FAILED;
    }
    return REGISTRY_CHANGE_MADE;
  });
}

// The grant covers the whole database of the key's root, because keys have no files of their own.
// Granting a group access through one key therefore opens the other keys of that root to it too.
bool Registry_SetKeySecurityForGroup(RegistryKey *key, const char *group) {
  Registry_CheckKey(key);
  KVT_CHECK_POINTER(group);
  // The descriptor is made and freed at once: it only shows whether one can be built for the
  // group, before any file is touched.
  PlatformSecurityDescriptor *descriptor = nullptr;
  if (!Platform_CreateSecurityDescriptor(group, &descriptor)) {
    KVT_LOG(LOG_DEBUG, 0, "Failed to change registry security for group '%s' (%d)", group, -1);
    return false;
  }
  Platform_FreeSecurityDescriptor(&descriptor);
  bool ok = Registry_CanWrite(key);
  // The grant goes on the database and the files beside it before the
  // folder, so that a refused grant never leaves the folder open alone. A
  // root never written gets its (empty) database first; files SQLite makes
  // later take the database's mode.
  if (ok)
    ok = RegistryStore_Update(key->handle, [](RegistryStoreTxn *) { return REGISTRY_CHANGE_NONE; });
  if (ok) {
    // After the first refusal ok stays false, so the remaining files and the folder are left as
    // they are.
    for (const std::string &file : RegistryStore_GetFiles(key->handle))
      ok = ok && Platform_SetFileSecurityForGroup(file.c_str(), group);
  }
  ok = ok && Platform_SetFileSecurityForGroup(RegistryStore_GetFolder(key->handle).c_str(), group);
  if (!ok)
    KVT_LOG(LOG_DEBUG, 0, "Failed to change registry security for group '%s' (%d)", group,
            static_cast<int32_t>(Platform_GetLastError()));
  return ok;
}

// ---- Values ------------------------------------------------------------------------------

bool Registry_QueryValue(RegistryKey *key, uint32_t type, const char *name, void *buffer,
                         int32_t size, int32_t *length) {
  Registry_CheckKey(key);
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(length);
  *length = 0;
  // After a failed read the caller finds an empty text instead of old content.
  if (buffer != nullptr && size > 0) static_cast<char *>(buffer)[0] = '\0';
  return RegistryStore_Read(key->handle, [&](RegistryStoreTxn *txn) {
    int64_t node = Registry_FindKeyId(txn, key);
    if (node == 0) return Registry_Fail(PLATFORM_ERROR_KEY_DELETED);
    RegistryStoreValue found;
    if (!RegistryStore_GetValue(txn, node, name, &found))
      return Registry_Fail(PLATFORM_ERROR_FILE_NOT_FOUND);
    const RegistryStoreValue *value = &found;
    bool string_kind = Registry_IsStringType(value->type);
    if (value->type != type && string_kind != Registry_IsStringType(type))
      return Registry_Fail(PLATFORM_ERROR_UNSUPPORTED_TYPE);
    // A text is the value's text up to its first NUL, and only whole.
    size_t count = string_kind ? strnlen(value->data.c_str(), value->data.size()) : value->data.size();
    // Text "abc" needs 4 bytes. A buffer of 3 gets PLATFORM_ERROR_MORE_DATA, with *length still 0.
    int64_t needed = static_cast<int64_t>(count) + (string_kind ? 1 : 0);
    if (buffer == nullptr) {
      *length = static_cast<int32_t>(needed);
      return true;
    }
    if (needed > size) return Registry_Fail(PLATFORM_ERROR_MORE_DATA);
    // Data shorter than the buffer is accepted, and the bytes past it keep what the caller put
    // there, which is why the number readers start from zero.
    std::memcpy(buffer, value->data.data(), count);
    if (string_kind) static_cast<char *>(buffer)[count] = '\0';
    *length = static_cast<int32_t>(count);
    return true;
  });
}

bool Registry_GetString(RegistryKey *key, const char *name, char *buffer, int32_t size) {
  int32_t length = 0;
  return Registry_QueryValue(key, REGISTRY_TYPE_SZ, name, buffer, size, &length);
}

bool Registry_GetExpandString(RegistryKey *key, const char *name, char *buffer, int32_t size) {
  int32_t length = 0;
  return Registry_QueryValue(key, REGISTRY_TYPE_EXPAND_SZ, name, buffer, size, &length);
}

bool Registry_GetMultiString(RegistryKey *key, const char *name, char *buffer, int32_t size) {
  int32_t length = 0;
  return Registry_QueryValue(key, REGISTRY_TYPE_MULTI_SZ, name, buffer, size, &length);
}

bool Registry_GetBinary(RegistryKey *key, const char *name, void *buffer, int32_t size,
                        int32_t *length) {
  return Registry_QueryValue(key, REGISTRY_TYPE_BINARY, name, buffer, size, length);
}

// Reads into a local first, so *value is untouched on failure. By the kind rule, binary data of up
// to 4 bytes is accepted as well; longer data fails.
bool Registry_GetDword(RegistryKey *key, const char *name, uint32_t *value) {
  KVT_CHECK_POINTER(value);
  uint32_t read = 0;
  int32_t length = 0;
  if (!Registry_QueryValue(key, REGISTRY_TYPE_DWORD, name, &read, sizeof(read), &length))
    return false;
  *value = read;
  return true;
}

// A stored 4-byte number is accepted too: it fills the first half of the zeroed local, which on a
// little-endian machine leaves the number unchanged.
bool Registry_GetQword(RegistryKey *key, const char *name, uint64_t *value) {
  KVT_CHECK_POINTER(value);
  uint64_t read = 0;
  int32_t length = 0;
  if (!Registry_QueryValue(key, REGISTRY_TYPE_QWORD, name, &read, sizeof(read), &length))
    return false;
  *value = read;
  return true;
}

bool Registry_SetValue(RegistryKey *key, uint32_t type, const char *name, const void *data,
                       int32_t size) {
  Registry_CheckKey(key);
  KVT_CHECK_POINTER(name);
  // Only a data value of no bytes may come with a null pointer; it is stored as empty.
  if (size > 0 || Registry_IsStringType(type)) KVT_CHECK_POINTER(data);
  std::string bytes;
  if (Registry_IsStringType(type)) {
    const char *text = static_cast<const char *>(data);
    // A size of 0 or less means the text ends at its terminator; otherwise size is an upper limit.
    // The bytes "ab\0cd" with size 5 are stored as "ab", and the terminator itself is not stored.
    bytes.assign(text, size > 0 ? strnlen(text, static_cast<size_t>(size)) : std::strlen(text));
  } else if (size > 0) {
    bytes.assign(static_cast<const char *>(data), static_cast<size_t>(size));
  }
  bool ok = Registry_CanWrite(key);
  if (ok && std::strlen(name) > static_cast<size_t>(kMaxValueNameBytes))
    ok = Registry_Fail(PLATFORM_ERROR_INVALID_PARAMETER);
  if (ok) {
    std::vector<std::string> names = RegistryStore_SplitPath(key->path);
    ok = RegistryStore_Update(key->handle, [&](RegistryStoreTxn *txn) {
      // A key deleted since it was opened is not made again; the write fails.
      int64_t node = RegistryStore_FindKey(txn, names);
      if (node == 0) {
        Platform_SetLastError(PLATFORM_ERROR_KEY_DELETED);
        return REGISTRY_CHANGE_FAILED;
      }
      return RegistryStore_SetValue(txn, node, name, type, bytes);
    });
  }
  if (!ok) KVT_LOG(LOG_DEBUG, 0, "Unable to set registry value '%s' (%d)", name, type);
  return ok;
}

// The size passed counts the terminator, which Registry_SetValue leaves out again: "abc" is passed
// as 4 bytes and stored as 3.
bool Registry_SetString(RegistryKey *key, const char *name, const char *text) {
  KVT_CHECK_POINTER(text);
  return Registry_SetValue(key, REGISTRY_TYPE_SZ, name, text,
                           static_cast<int32_t>(std::strlen(text)) + 1);
}

bool Registry_SetBinary(RegistryKey *key, const char *name, const void *data, int32_t size) {
  return Registry_SetValue(key, REGISTRY_TYPE_BINARY, name, data, size);
}

// Stores the 4 bytes in the machine's own byte order, as Registry_GetDword reads them back.
bool Registry_SetDword(RegistryKey *key, const char *name, uint32_t value) {
  return Registry_SetValue(key, REGISTRY_TYPE_DWORD, name, &value, sizeof(value));
}

bool Registry_SetQword(RegistryKey *key, const char *name, uint64_t value) {
  return Registry_SetValue(key, REGISTRY_TYPE_QWORD, name, &value, sizeof(value));
}

// ---- By name -------------------------------------------------------------------------------

bool Registry_KeyExistsByName(const char *view, const char *class_name, const char *key) {
  int32_t view_number = 0, class_number = 0;
  if (!Registry_ParseNames(view, class_name, key, &view_number, &class_number)) return false;
  return Registry_KeyExists(view_number, class_number, key);
}

// The key named by view, class and path, opened for reading; NULL (with the
// error set) when the names are wrong or the key is missing.
static RegistryKey *OpenKeyReadByName(const char *view, const char *class_name, const char *key) {
  int32_t view_number = 0, class_number = 0;
  if (!Registry_ParseNames(view, class_name, key, &view_number, &class_number)) return nullptr;
  return Registry_OpenKeyRead(view_number, class_number, key);
}

bool Registry_CreateKeyByName(const char *view, const char *class_name, const char *key) {
  int32_t view_number = 0, class_number = 0;
  if (!Registry_ParseNames(view, class_name, key, &view_number, &class_number)) return false;
  // An empty key would be the root, which is not something to create.
  if (!Registry_NamesSomething(key)) return Registry_Fail(PLATFORM_ERROR_INVALID_PARAMETER);
  RegistryKey *opened = Registry_OpenOrCreateKey(view_number, class_number, key);
  if (opened == nullptr) return false;
  Registry_CloseKey(&opened);
  return true;
}

bool Registry_DeleteKeyByName(const char *view, const char *class_name, const char *key) {
  int32_t view_number = 0, class_number = 0;
  if (!Registry_ParseNames(view, class_name, key, &view_number, &class_number)) return false;
  if (!Registry_NamesSomething(key)) return Registry_Fail(PLATFORM_ERROR_INVALID_PARAMETER);
  // Looking with read access first makes a missing key come back as "not found" before anything is
  // opened for writing. The deletion looks again, so a key that vanishes in between simply fails
  // there.
  if (!Registry_KeyExists(view_number, class_number, key)) return false;
  return Registry_DeleteKeyPath(view_number, class_number, key);
}

bool Registry_DeleteValueByName(const char *view, const char *class_name, const char *key,
                                const char *name) {
  KVT_CHECK_POINTER(name);
  int32_t view_number = 0, class_number = 0;
  if (!Registry_ParseNames(view, class_name, key, &view_number, &class_number)) return false;
  // An empty value name is refused here, although Registry_DeleteValue itself would pass it on to
  // the store.
  if (!Registry_NamesSomething(key) || !Registry_NamesSomething(name))
    return Registry_Fail(PLATFORM_ERROR_INVALID_PARAMETER);
  if (!Registry_KeyExists(view_number, class_number, key)) return false;
  RegistryKey *opened = Registry_OpenKey(view_number, class_number, key);
  if (opened == nullptr) return false;
  bool ok = Registry_DeleteValue(opened, name);
  Registry_CloseKey(&opened);
  return ok;
}

// On a false result *value holds the default, so a caller that does not care about the reason can
// use it straight away.
bool Registry_GetDwordByName(const char *view, const char *class_name, const char *key,
                             const char *name, uint32_t default_value, uint32_t *value) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(value);
  *value = default_value;
  RegistryKey *opened = OpenKeyReadByName(view, class_name, key);
  if (opened == nullptr) return false;
  uint32_t read = 0;
  int32_t length = 0;
  bool ok = Registry_QueryValue(opened, REGISTRY_TYPE_DWORD, name, &read, sizeof(read), &length);
  if (ok) *value = read;
  Registry_CloseKey(&opened);
  return ok;
}

bool Registry_GetQwordByName(const char *view, const char *class_name, const char *key,
                             const char *name, uint64_t default_value, uint64_t *value) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(value);
  *value = default_value;
  RegistryKey *opened = OpenKeyReadByName(view, class_name, key);
  if (opened == nullptr) return false;
  uint64_t read = 0;
  int32_t length = 0;
  // By the kind rule this read also takes a 4-byte number, whose upper half stays zero in the
  // local.
  bool ok = Registry_QueryValue(opened, REGISTRY_TYPE_QWORD, name, &read, 8, &length);
  if (!ok) {
    read = 0;
    ok = Registry_QueryValue(opened, REGISTRY_TYPE_DWORD, name, &read, 4, &length);
  }
  if (ok) *value = read;
  Registry_CloseKey(&opened);
  return ok;
}

// The caller frees *buffer with Registry_FreeBinary, after a false result too, since the default
// may have been copied into it. When the key does not open, the buffer stays null and the length
// 0.
bool Registry_GetBinaryByName(const char *view, const char *class_name, const char *key,
                              const char *name, const void *default_data, int32_t default_length,
                              void **buffer, int32_t *length) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(length);
  *buffer = nullptr;
  *length = 0;
  RegistryKey *opened = OpenKeyReadByName(view, class_name, key);
  if (opened == nullptr) return false;
  int32_t needed = 0;
  // First asks for the size, then reads. The two are separate transactions, so a value that grows
  // in between fails the second read, and the buffer is freed again. An empty value still gets a
  // 1-byte buffer, so the pointer is not null while the length is 0.
  bool ok = Registry_QueryValue(opened, REGISTRY_TYPE_BINARY, name, nullptr, 0, &needed);
  if (ok) {
    *buffer = KVT_ALLOC(needed > 0 ? needed : 1, MEMORY_ZERO);
    ok = Registry_QueryValue(opened, REGISTRY_TYPE_BINARY, name, *buffer, needed, length);
    if (!ok) {
      KVT_FREE(*buffer);
      *buffer = nullptr;
      *length = 0;
    }
  }
  // The default is copied into memory of its own, so the caller frees it the same way as real
  // data.
  if (!ok && default_length > 0) {
    KVT_CHECK_POINTER(default_data);
    *buffer = KVT_ALLOC(default_length, 0);
    std::memcpy(*buffer, default_data, static_cast<size_t>(default_length));
    *length = default_length;
  }
  Registry_CloseKey(&opened);
  return ok;
}

// Only the last two arguments are used. The pointer is cleared, so calling again, or after a read
// that gave no buffer, does nothing more.
bool Registry_FreeBinary(const char *, const char *, const char *, const char *, const void *,
                         int32_t, void **buffer, int32_t *length) {
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(length);
  if (*buffer != nullptr) KVT_FREE(*buffer);
  *buffer = nullptr;
  *length = 0;
  return true;
}

// True means the text came from the store, false that the default was used. A wrong class, a
// missing key, a missing value and a result that does not fit all end at the default.
bool Registry_GetValueAsString(const char *view, const char *class_name, const char *key,
                               const char *name, const char *default_value, char *buffer,
                               int32_t size) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(default_value);
  KVT_CHECK_POINTER(buffer);
  int32_t view_number = 0, class_number = 0;
  RegistryKey *opened = nullptr;
  if (Registry_ParseNames(view, class_name, key, &view_number, &class_number))
    opened = Registry_OpenKeyRead(view_number, class_number, key);
  if (opened != nullptr) {
    int32_t length = 0;
    // Any string type satisfies the first read, any data value of up to 8
    // bytes the second: the kind rule of Registry_QueryValue.
    bool ok = Registry_QueryValue(opened, REGISTRY_TYPE_SZ, name, buffer, size, &length);
    uint64_t number = 0;
    if (!ok && Registry_QueryValue(opened, REGISTRY_TYPE_QWORD, name, &number, 8, &length)) {
      // The number is printed as signed: eight bytes of 0xFF give "-1", while a 4-byte 0xFFFFFFFF
      // gives "4294967295" on a little-endian machine because the upper half is zero. A number cut
      // short counts as a failure and is overwritten by the default.
      int written = std::snprintf(buffer, static_cast<size_t>(size > 0 ? size : 0), "%lld",
                                  static_cast<long long>(number));
      ok = written >= 0 && written < size;
    }
    Registry_CloseKey(&opened);
    if (ok) return true;
  }
  // A default that does not fit becomes an empty text instead of a cut one.
  if (size > 0) {
    if (String_Copy(buffer, default_value, size) >= size) buffer[0] = '\0';
  }
  return false;
}

namespace {

// The common path of the by-name writes: open or create the key, grant the
// group unless it is "default", then write.
bool Registry_WriteByName(const char *view, const char *group, const char *class_name,
                          const char *key, const char *name,
                          bool (*write)(RegistryKey *, const char *, const void *, int32_t),
                          const void *data, int32_t size) {
  KVT_CHECK_POINTER(group);
  KVT_CHECK_POINTER(name);
  int32_t view_number = 0, class_number = 0;
  if (!Registry_ParseNames(view, class_name, key, &view_number, &class_number)) return false;
  if (!Registry_NamesSomething(key) || !Registry_NamesSomething(name))
    return Registry_Fail(PLATFORM_ERROR_INVALID_PARAMETER);
  // The key is made before the grant, so a refused grant can leave a new key behind without the
  // value.
  RegistryKey *opened = Registry_OpenOrCreateKey(view_number, class_number, key);
  if (opened == nullptr) return false;
  // The grant comes before the write and decides whether it happens at all: with a group that
  // cannot be granted access, no value is stored.
  bool ok = String_EqualsIgnoreCase(group, "default") ||
            Registry_SetKeySecurityForGroup(opened, group);
  if (ok) ok = write(opened, name, data, size);
  Registry_CloseKey(&opened);
  return ok;
}

} // namespace

// The size of 0 is a filler: the lambda ignores it and Registry_SetString measures the text
// itself. The lambdas in these wrappers capture nothing, as they must convert to a plain function
// pointer; what they need travels through the data argument.
bool Registry_SetStringByName(const char *view, const char *group, const char *class_name,
                              const char *key, const char *name, const char *text) {
  KVT_CHECK_POINTER(text);
  return Registry_WriteByName(
      view, group, class_name, key, name,
      [](RegistryKey *k, const char *n, const void *d, int32_t) {
        return Registry_SetString(k, n, static_cast<const char *>(d));
      },
      text, 0);
}

// Passing the address of the parameter works because the write is finished before
// Registry_WriteByName returns.
bool Registry_SetDwordByName(const char *view, const char *group, const char *class_name,
                             const char *key, const char *name, uint32_t value) {
  return Registry_WriteByName(
      view, group, class_name, key, name,
      [](RegistryKey *k, const char *n, const void *d, int32_t s) {
        return Registry_SetValue(k, REGISTRY_TYPE_DWORD, n, d, s);
      },
      &value, sizeof(value));
}

bool Registry_SetQwordByName(const char *view, const char *group, const char *class_name,
                             const char *key, const char *name, uint64_t value) {
  return Registry_WriteByName(
      view, group, class_name, key, name,
      [](RegistryKey *k, const char *n, const void *d, int32_t s) {
        return Registry_SetValue(k, REGISTRY_TYPE_QWORD, n, d, s);
      },
      &value, sizeof(value));
}

// A length of 0 stores an empty value, and data may then be null.
bool Registry_SetBinaryByName(const char *view, const char *group, const char *class_name,
                              const char *key, const char *name, const void *data,
                              int32_t length) {
  return Registry_WriteByName(
      view, group, class_name, key, name,
      [](RegistryKey *k, const char *n, const void *d, int32_t s) {
        return Registry_SetBinary(k, n, d, s);
      },
      data, length);
}

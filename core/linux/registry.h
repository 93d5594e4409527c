// The registry for the rest of the program: keys in one of the roots, typed
// values with UTF-8 text, enumeration, tree deletion and group grants, over
// the program's own store (core/linux/registry-store.h). Roots:
//   user, unknown and any other class   $XDG_CONFIG_HOME/Kavrel Works/registry/user/
//   machine                             <machine folder>/machine/
//   root (classes)                      <machine folder>/classes/
//   config                              <machine folder>/config/
//   7 (all users)                       <machine folder>/users/
//   desktopuser                         the invoking user's store in an elevated
//                                       process (PKEXEC_UID, SUDO_UID), else user
//   performance                         not available on Linux: opens fail
// The machine folder is /var/lib/Kavrel Works/registry/. The 32-bit and 64-bit
// views name the same keys: there is no redirection here. Key paths take "\"
// and "/" as separators; names compare ignoring ASCII case.
#pragma once

#include <cstdint>

enum : uint32_t {
  REGISTRY_KEY_CHECK = 0x34de7f5c,
  REGISTRY_KEY_PATH_SIZE = 320,
};

enum RegistryClass : int32_t {
  REGISTRY_CLASS_UNKNOWN = 0,
  REGISTRY_CLASS_USER = 1,
  REGISTRY_CLASS_PERFORMANCE = 2,
  REGISTRY_CLASS_MACHINE = 3,
  REGISTRY_CLASS_ROOT = 4,
  REGISTRY_CLASS_CONFIG = 5,
  REGISTRY_CLASS_DESKTOP_USER = 6,
  REGISTRY_CLASS_USERS = 7,
};

enum RegistryView : int32_t {
  REGISTRY_VIEW_DEFAULT = 0,
  REGISTRY_VIEW_32 = 1,
  REGISTRY_VIEW_64 = 2,
};

// The system's value types.
enum RegistryValueType : uint32_t {
  REGISTRY_TYPE_NONE = 0,
  REGISTRY_TYPE_SZ = 1,
  REGISTRY_TYPE_EXPAND_SZ = 2,
  REGISTRY_TYPE_BINARY = 3,
  REGISTRY_TYPE_DWORD = 4,
  REGISTRY_TYPE_MULTI_SZ = 7,
  REGISTRY_TYPE_QWORD = 11,
};

// Access masks and view flags, in the system's numbers.
enum : uint32_t {
  REGISTRY_KEY_READ = 0x20019,
  REGISTRY_KEY_ALL_ACCESS = 0xF003F,
  REGISTRY_KEY_WOW64_64KEY = 0x100,
  REGISTRY_KEY_WOW64_32KEY = 0x200,
};

struct RegistryStore;

struct RegistryKey {
  uint32_t check;               // REGISTRY_KEY_CHECK
  RegistryStore *handle;        // the root's store
  int32_t view;
  int32_t class_number;
  uint32_t access;              // the mask it was opened with, view flag included
  char path[REGISTRY_KEY_PATH_SIZE]; // as the caller passed it
};

// ---- Module ---------------------------------------------------------------------

bool Registry_Init();
bool Registry_Uninit();
// The desktop user's id as text (the uid of the user who started an
// elevated process); false when there is none.
bool Registry_GetDesktopUserSid(char *buffer, int32_t size);
// Moves the machine roots to another folder (tools and tests that must not
// touch the machine's own store); NULL restores the default.
void Registry_SetMachineDirectory(const char *path);

// The "Registry" namespace of the macro expander: '{Registry:view,class,key\value}'
// gives the value as text (Registry_GetValueAsString), empty when it is
// missing. The key path and value name are split at the last "\", else at
// the last "/"; without either the value is read from the root. Any other
// name is not answered; arguments without a second comma answer an empty
// value.
bool Registry_MacroFunction(const char *name, const char *arguments, char *out, int32_t size);

// Name tables, matched ignoring case. An unknown class name gives -1 (the
// by-name operations then fail); an unknown view name gives 0.
int32_t Registry_ClassFromString(const char *name);
int32_t Registry_ViewFromString(const char *name);
bool Registry_IsStringType(uint32_t type);

// ---- Keys ---------------------------------------------------------------------

RegistryKey *Registry_OpenKeyEx(int32_t view, int32_t class_number, const char *path, uint32_t access);
RegistryKey *Registry_OpenKey(int32_t view, int32_t class_number, const char *path);
RegistryKey *Registry_OpenKeyRead(int32_t view, int32_t class_number, const char *path);
RegistryKey *Registry_CreateKey(int32_t view, int32_t class_number, const char *path);
RegistryKey *Registry_OpenOrCreateKey(int32_t view, int32_t class_number, const char *path);
bool Registry_KeyExists(int32_t view, int32_t class_number, const char *path);
bool Registry_CloseKey(RegistryKey **key);
// Deletes the named sub-key with everything below it. An empty or
// separator-only name is refused: it would name the key itself.
bool Registry_DeleteKey(RegistryKey *key, const char *name);
// Deletes the key at the path with everything below it; an empty or
// separator-only path (the root) is refused.
bool Registry_DeleteKeyPath(int32_t view, int32_t class_number, const char *path);
// The index-th sub-key name (sorted ignoring case). False with
// PLATFORM_ERROR_NO_MORE_ITEMS past the end, PLATFORM_ERROR_MORE_DATA when
// the name does not fit (the buffer is then empty).
bool Registry_EnumKey(RegistryKey *key, int32_t index, char *name, int32_t size);
// The index-th value: its name, raw data (string data as UTF-16 with a
// terminator), data length and type. When the name or the data does not fit,
// false with PLATFORM_ERROR_MORE_DATA, *data_length and *name_needed (when
// given) set to the sizes needed (the name's terminator included) and the
// name buffer empty. False with PLATFORM_ERROR_NO_MORE_ITEMS past the end.
bool Registry_EnumValue(RegistryKey *key, int32_t index, char *name, int32_t name_size, void *data,
                        int32_t data_size, int32_t *data_length, uint32_t *type,
                        int32_t *name_needed = nullptr);
bool Registry_DeleteValue(RegistryKey *key, const char *name);
// Grants the group access to the key's root: the store keeps one database per
// root, so the grant covers the whole tree (see Platform_SetFileSecurityForGroup).
bool Registry_SetKeySecurityForGroup(RegistryKey *key, const char *group);

// ---- Values on an open key ----------------------------------------------------

// String types: the text as UTF-8 into buffer (size bytes); a text that does
// not fit whole fails. Data types: the raw bytes. *length gets the bytes
// written; without a buffer, the bytes the value needs (for a string type
// its UTF-8 text with the terminator).
bool Registry_QueryValue(RegistryKey *key, uint32_t type, const char *name, void *buffer,
                         int32_t size, int32_t *length);
bool Registry_GetString(RegistryKey *key, const char *name, char *buffer, int32_t size);
bool Registry_GetExpandString(RegistryKey *key, const char *name, char *buffer, int32_t size);
bool Registry_GetMultiString(RegistryKey *key, const char *name, char *buffer, int32_t size);
bool Registry_GetBinary(RegistryKey *key, const char *name, void *buffer, int32_t size,
                        int32_t *length);
bool Registry_GetDword(RegistryKey *key, const char *name, uint32_t *value);
bool Registry_GetQword(RegistryKey *key, const char *name, uint64_t *value);
// String types take the UTF-8 text in data up to its first NUL (or size bytes).
bool Registry_SetValue(RegistryKey *key, uint32_t type, const char *name, const void *data,
                       int32_t size);
bool Registry_SetString(RegistryKey *key, const char *name, const char *text);
bool Registry_SetBinary(RegistryKey *key, const char *name, const void *data, int32_t size);
bool Registry_SetDword(RegistryKey *key, const char *name, uint32_t value);
bool Registry_SetQword(RegistryKey *key, const char *name, uint64_t value);

// ---- By name (view and class as names; each opens and closes the key) ----------
//
// Writes and deletes refuse an empty or separator-only key path or value name.

bool Registry_KeyExistsByName(const char *view, const char *class_name, const char *key);
bool Registry_CreateKeyByName(const char *view, const char *class_name, const char *key);
bool Registry_DeleteKeyByName(const char *view, const char *class_name, const char *key);
bool Registry_DeleteValueByName(const char *view, const char *class_name, const char *key,
                                const char *name);
bool Registry_GetDwordByName(const char *view, const char *class_name, const char *key,
                             const char *name, uint32_t default_value, uint32_t *value);
bool Registry_GetQwordByName(const char *view, const char *class_name, const char *key,
                             const char *name, uint64_t default_value, uint64_t *value);
bool Registry_GetBinaryByName(const char *view, const char *class_name, const char *key,
                              const char *name, const void *default_data, int32_t default_length,
                              void **buffer, int32_t *length);
bool Registry_FreeBinary(const char *view, const char *class_name, const char *key,
                         const char *name, const void *default_data, int32_t default_length,
                         void **buffer, int32_t *length);
bool Registry_GetValueAsString(const char *view, const char *class_name, const char *key,
                               const char *name, const char *default_value, char *buffer,
                               int32_t size);
bool Registry_SetStringByName(const char *view, const char *group, const char *class_name,
                              const char *key, const char *name, const char *text);
bool Registry_SetDwordByName(const char *view, const char *group, const char *class_name,
                             const char *key, const char *name, uint32_t value);
bool Registry_SetQwordByName(const char *view, const char *group, const char *class_name,
                             const char *key, const char *name, uint64_t value);
bool Registry_SetBinaryByName(const char *view, const char *group, const char *class_name,
                              const char *key, const char *name, const void *data,
                              int32_t length);

// Small system services: the log's console, application launchers
// (freedesktop .desktop files), credentials in the Secret Service, keeping the
// system awake and blocking shutdown (logind inhibitor locks held by a child
// process), restarting the machine, and loading libraries.
#include "core/linux/platform.h"
#include "core/linux/platform-internal.h"
#include "core/linux/platform-launch.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libsecret/secret.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/cmdline.h"
#include "core/core.h"
#include "core/file.h"
#include "core/str.h"

static const char kModule[] = "core/linux/platform-services";

extern char **environ;

// ---- Console ------------------------------------------------------------------------
//
// The console of the log is the terminal the program runs in; there is no
// window to allocate or free.

bool Platform_AllocConsole() { return true; }

bool Platform_FreeConsole() { return true; }

bool Platform_SetConsoleTitle(const char *title) {
  if (title == nullptr || !isatty(STDOUT_FILENO)) return true;
  // Control characters would end the title sequence and let the text talk to
  // the terminal itself.
  std::string sequence = "\033]0;";
  for (const char *p = title; *p != '\0'; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != 0x7F) sequence += *p;
  }
  sequence += '\007';
  Platform_WriteHandle(STDOUT_FILENO, sequence.data(), static_cast<int32_t>(sequence.size()),
                       nullptr);
  return true;
}

// ---- Shortcuts ------------------------------------------------------------------------

// Texts of a desktop entry must be UTF-8 without control characters other
// than the escaped tab, line feed and carriage return.
static bool IsEntryText(const char *text) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  while (*p != '\0') {
    unsigned char c = *p;
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    if (c == 0x7F) return false;
    int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if (extra < 0 || (extra == 1 && c < 0xC2)) return false;
    p++;
    for (int i = 0; i < extra; i++, p++) {
      if ((*p & 0xC0) != 0x80) return false;
    }
  }
  return true;
}

// A string value of a desktop entry: "\" and the line-breaking characters
// escaped, and a leading blank written as "\s" so that it is kept.
static std::string EntryValue(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (c == ' ' && i == 0) out += "\\s";
    else out += c;
  }
  return out;
}

// One argument of the Exec key: quoted when it holds a reserved character,
// with '"', '`', '$' and '\' escaped inside the quotes; '%' doubled, as a
// single one starts a field code.
static std::string ExecArgument(const std::string &argument) {
  static const char kReserved[] = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = argument.empty() || argument.find_first_of(kReserved) != std::string::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : argument) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  if (quote) out += '"';
  return out;
}

// The launcher file: the expanded location with a trailing separator, the
// description and ".desktop". The description may name sub-folders but must
// stay inside the location.
static bool ShortcutFile(const char *location, const char *description, std::string *file) {
  char folder[1024];
  if (location == nullptr || location[0] == '\0' || !Path_Expand(location, folder, sizeof(folder)) ||
      !Path_Normalize(folder, sizeof(folder), true)) {
    Platform_SetLastError(PLATFORM_ERROR_BAD_PATHNAME);
    return false;
  }
  std::string text = std::string(folder) + description + ".desktop";
  char path[1024];
  if (String_Copy(path, text.c_str(), sizeof(path)) >= static_cast<int32_t>(sizeof(path)) ||
      !Path_Normalize(path, sizeof(path), false)) {
    Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  size_t folder_length = strlen(folder);
  if (strncmp(path, folder, folder_length) != 0 || strlen(path) <= folder_length + strlen(".desktop")) {
    Platform_SetLastError(PLATFORM_ERROR_BAD_PATHNAME);
    return false;
  }
  *file = path;
  return true;
}

static std::string DesktopEntry(const char *executable, const char *arguments,
                                const char *description, const char *icon_location,
                                uint32_t flags) {
  std::string exec;
  if ((flags & PLATFORM_SHORTCUT_RUN_AS_ADMIN) != 0) exec = "pkexec ";
  exec += ExecArgument(executable);
  if (arguments != nullptr && arguments[0] != '\0') {
    int32_t count = 0;
    char **argv = nullptr;
    CommandLine_BuildArgv(arguments, &count, &argv);
    for (int32_t i = 0; i < count; i++) {
      exec.push_back(' ');
      exec.append(ExecArgument(argv[i]));
    }
    CommandLine_FreeArgv(&count, &argv);
  }
  char directory[1024];
  Path_GetDirectory(executable, directory, sizeof(directory));
  const char *icon = icon_location != nullptr && icon_location[0] != '\0' ? icon_location : executable;
  std::string entry = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  entry += "Name=" + EntryValue(description) + "\n";
  entry += "Exec=" + EntryValue(exec) + "\n";
  if (directory[0] != '\0') entry += "Path=" + EntryValue(directory) + "\n";
  entry += "Icon=" + EntryValue(icon) + "\n";
  entry += "Terminal=false\n";
  return entry;
}

// The desktop user a root worker writes launchers for. A launcher that lands
// in a folder of theirs (their desktop, menu or autostart folder), and every
// folder made for it there, is theirs, so they can still change and remove
// it. owner->uid is -1 when the files stay the process's own.
struct ShortcutOwner {
  int64_t uid = -1;
  int64_t gid = -1;
  std::vector<std::string> made; // folders to be made, deepest first
};

static void FindShortcutOwner(const std::string &file, ShortcutOwner *owner) {
  std::string folder = file;
  struct stat info;
  for (;;) {
    size_t slash = folder.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    folder.erase(slash);
    if (lstat(folder.c_str(), &info) == 0) break;
    owner->made.push_back(folder);
  }
  uint32_t uid = 0;
  PlatformToken token{};
  if (!S_ISDIR(info.st_mode) || !Platform_GetElevatingUser(&uid) ||
      !Platform_GetRestrictedToken(&token) || info.st_uid != token.uid)
    return;
  owner->uid = token.uid;
  owner->gid = token.gid;
}

// The folders made for the launcher go to its owner, never through a link.
static bool GiveMadeFolders(const ShortcutOwner &owner) {
  if (owner.uid < 0) return true;
  for (const std::string &folder : owner.made) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = fd >= 0 && fchown(fd, static_cast<uid_t>(owner.uid), static_cast<gid_t>(owner.gid)) == 0;
    if (!ok) Platform_SetLastErrorFromErrno(errno);
    if (fd >= 0) close(fd);
    if (!ok) return false;
  }
  return true;
}

// Written beside the target and renamed over it, so that a second shortcut of
// the same name replaces the first whole (and never writes through a link).
// Launchers are executable: desktops start only those. The owner is set
// before the rename, so the launcher is never the root worker's in place.
static bool WriteWhole(const std::string &file, const std::string &text, const ShortcutOwner &owner) {
  std::string temporary = file + ".tmp-" + std::to_string(Platform_GetProcessId());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) {
    Platform_SetLastErrorFromErrno(errno);
    return false;
  }
  bool ok = Platform_WriteHandle(fd, text.data(), static_cast<int32_t>(text.size()), nullptr);
  if (ok && owner.uid >= 0 &&
      fchown(fd, static_cast<uid_t>(owner.uid), static_cast<gid_t>(owner.gid)) != 0) {
    Platform_SetLastErrorFromErrno(errno);
    ok = false;
  }
  if (ok && fchmod(fd, 0755) != 0) {
    Platform_SetLastErrorFromErrno(errno);
    ok = false;
  }
  if (close(fd) != 0 && ok) {
    Platform_SetLastErrorFromErrno(errno);
    ok = false;
  }
  if (ok && rename(temporary.c_str(), file.c_str()) != 0) {
    Platform_SetLastErrorFromErrno(errno);
    ok = false;
  }
  if (!ok) unlink(temporary.c_str());
  return ok;
}

bool Platform_CreateShortcut(const char *executable, const char *arguments, int32_t icon_index,
                             const char *location, const char *description,
                             const char *icon_location, uint32_t flags) {
  KVT_CHECK_POINTER(executable);
  KVT_CHECK_POINTER(description);
  (void)icon_index; // an icon file holds one icon here
  if (executable[0] == '\0' || description[0] == '\0') return false;
  std::string file;
  if (!ShortcutFile(location, description, &file)) {
    KVT_LOG(LOG_DEBUG, 0, "Cannot place shortcut '%s' in '%s' [LE: %d]", description,
            location != nullptr ? location : "", static_cast<int>(Platform_GetLastError()));
    return false;
  }
  const char *texts[] = {executable, arguments, description, icon_location};
  for (const char *text : texts) {
    if (text != nullptr && !IsEntryText(text)) {
      KVT_LOG(LOG_DEBUG, 0, "Cannot write shortcut '%s': a text is not printable UTF-8",
              file.c_str());
      Platform_SetLastError(PLATFORM_ERROR_NO_UNICODE_TRANSLATION);
      return false;
    }
  }
  std::string entry = DesktopEntry(executable, arguments, description, icon_location, flags);
  ShortcutOwner owner;
  FindShortcutOwner(file, &owner);
  uint32_t folder_error = 0;
  File_CreateDirectory(file.c_str(), true, &folder_error);
  if (!GiveMadeFolders(owner) || !WriteWhole(file, entry, owner)) {
    KVT_LOG(LOG_DEBUG, 0, "Cannot save shortcut '%s' (0x%.8X) [LE: %d]", file.c_str(),
            Platform_GetLastError(), static_cast<int>(folder_error));
    return false;
  }
  return true;
}

// The same file as creation names: the location is expanded here as well, or
// a shortcut made in "~/Desktop" could never be removed through that name.
bool Platform_RemoveShortcut(const char *location, const char *description) {
  KVT_CHECK_POINTER(description);
  if (description[0] == '\0') return false;
  std::string file;
  if (!ShortcutFile(location, description, &file)) return false;
  return Platform_DeleteFile(-1, file.c_str());
}

// ---- Credentials ------------------------------------------------------------------------
//
// A credential is a Secret Service item of our schema in the default (login)
// collection, found by its target; the user name is an attribute, the secret
// the item's value. Where no Secret Service answers nothing is stored: a
// secret never goes to a plain file or a log.

static const SecretSchema kCredentialSchema = {
    "works.kavrel.Credential",
    SECRET_SCHEMA_NONE,
    {
        {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

static SecretService *CredentialService() {
  GError *error = nullptr;
  SecretService *service =
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true))
      KVT_LOG(LOG_WARNING, 0, "No Secret Service answers: credentials are not stored (%s)",
              error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    Platform_SetLastError(PLATFORM_ERROR_NOT_SUPPORTED);
  }
  return service;
}

static GHashTable *TargetAttributes(const char *target) {
  GHashTable *attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char *>("target"), const_cast<char *>(target));
  return attributes;
}

// The items of a target; NULL when there are none or the search failed.
static GList *FindCredentialItems(SecretService *service, const char *target, bool load_secrets) {
  GHashTable *attributes = TargetAttributes(target);
  GError *error = nullptr;
  int search = SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
  GList *items = secret_service_search_sync(service, &kCredentialSchema, attributes,
                                            static_cast<SecretSearchFlags>(search), nullptr, &error);
  g_hash_table_unref(attributes);
  if (error != nullptr) {
    KVT_LOG(LOG_DEBUG, 0, "Credential search failed (%s)", error->message);
    g_error_free(error);
  }
  return items;
}

bool Platform_ReadCredential(const char *target, char *user, int32_t user_size, char *secret,
                             int32_t secret_size) {
  KVT_CHECK_POINTER(target);
  KVT_CHECK_POINTER(user);
  KVT_CHECK_POINTER(secret);
  if (user_size <= 0 || secret_size <= 0) return false;
  user[0] = '\0';
  secret[0] = '\0';
  SecretService *service = CredentialService();
  if (service == nullptr) return false;
  GList *items = FindCredentialItems(service, target, true);
  bool found = false;
  bool fits = true;
  for (GList *node = items; node != nullptr && !found; node = node->next) {
    SecretItem *item = static_cast<SecretItem *>(node->data);
    SecretValue *value = secret_item_get_secret(item);
    if (value == nullptr) continue; // locked
    gsize length = 0;
    const gchar *bytes = secret_value_get(value, &length);
    GHashTable *attributes = secret_item_get_attributes(item);
    const char *name = static_cast<const char *>(g_hash_table_lookup(attributes, "user"));
    if (name == nullptr) name = "";
    found = true;
    // A cut secret or user name is not the credential: it fails whole.
    if (length >= static_cast<gsize>(secret_size) ||
        strlen(name) >= static_cast<size_t>(user_size)) {
      fits = false;
    } else {
      memcpy(secret, bytes, length);
      secret[length] = '\0';
      memcpy(user, name, strlen(name) + 1);
    }
    g_hash_table_unref(attributes);
    secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
  if (!found) {
    Platform_SetLastError(PLATFORM_ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (!fits) {
    user[0] = '\0';
    secret[0] = '\0';
    Platform_SetLastError(PLATFORM_ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  return true;
}

// Deletes the target's items, except one of the given user (NULL: all).
// True when one was deleted.
static bool DeleteCredentialItems(SecretService *service, const char *target, const char *keep_user) {
  GList *items = FindCredentialItems(service, target, false);
  bool deleted = false;
  for (GList *node = items; node != nullptr; node = node->next) {
    SecretItem *item = static_cast<SecretItem *>(node->data);
    if (keep_user != nullptr) {
      GHashTable *attributes = secret_item_get_attributes(item);
      const char *name = static_cast<const char *>(g_hash_table_lookup(attributes, "user"));
      bool keep = name != nullptr && strcmp(name, keep_user) == 0;
      g_hash_table_unref(attributes);
      if (keep) continue;
    }
    GError *error = nullptr;
    if (secret_item_delete_sync(item, nullptr, &error)) {
      deleted = true;
    } else {
      KVT_LOG(LOG_DEBUG, 0, "Unable to delete credential '%s' (%s)", target,
              error != nullptr ? error->message : "");
    }
    if (error != nullptr) g_error_free(error);
  }
  g_list_free_full(items, g_object_unref);
  return deleted;
}

bool Platform_WriteCredential(const char *target, const char *user, const char *secret) {
  KVT_CHECK_POINTER(target);
  if (user != nullptr && secret != nullptr) {
    size_t length = strlen(secret);
    if (length > PLATFORM_CREDENTIAL_MAX_SECRET) {
      // The system refuses such a blob; so does this layer.
      KVT_LOG(LOG_ERROR, 0, "Credential blob size exceeds maximum size allowed (%d > %d)",
              static_cast<int>(length), PLATFORM_CREDENTIAL_MAX_SECRET);
      Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
      return false;
    }
  }
  SecretService *service = CredentialService();
  if (service == nullptr) return false;
  bool ok;
  if (user == nullptr || secret == nullptr) {
    ok = DeleteCredentialItems(service, target, nullptr);
    if (!ok) Platform_SetLastError(PLATFORM_ERROR_FILE_NOT_FOUND);
  } else {
    // Storing replaces an item with the same attributes; an item of the same
    // target under another user name goes once the new one is in.
    GError *error = nullptr;
    std::string label = std::string("Kavrel Works: ") + target;
    ok = secret_password_store_sync(&kCredentialSchema, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                    secret, nullptr, &error, "target", target, "user", user,
                                    nullptr);
    if (ok) {
      DeleteCredentialItems(service, target, user);
    } else {
      KVT_LOG(LOG_DEBUG, 0, "Unable to store credential '%s' (%s)", target,
              error != nullptr ? error->message : "");
      Platform_SetLastError(PLATFORM_ERROR_ACCESS_DENIED);
    }
    if (error != nullptr) g_error_free(error);
  }
  g_object_unref(service);
  return ok;
}

// ---- Stored credentials of the program ---------------------------------------------------
//
// The download layer keeps its logins as credentials whose target names the
// host (or proxy), the realm and the kind of login. Types 0 and 1 stand for
// the pairs (2, 3) and (4, 5).

namespace {

// The pair a type stands for; false for a type that names one credential.
bool CredentialPair(uint32_t type, uint32_t pair[2]) {
  if (type > 1) return false;
  pair[0] = type == 0 ? 2 : 4;
  pair[1] = pair[0] + 1;
  return true;
}

bool ReadStoredCredential(uint32_t type, const char *name, const char *user, char *user_out,
                          int32_t user_size, char *secret_out, int32_t secret_size) {
  char target[PLATFORM_CREDENTIAL_TARGET_SIZE];
  if (!Platform_FormatCredentialTarget(type, name, user, target, sizeof(target))) {
    if (user_size > 0) user_out[0] = '\0';
    if (secret_size > 0) secret_out[0] = '\0';
    return false;
  }
  return Platform_ReadCredential(target, user_out, user_size, secret_out, secret_size);
}

bool WriteStoredCredential(uint32_t type, const char *name, const char *user,
                           const char *store_user, const char *secret) {
  char target[PLATFORM_CREDENTIAL_TARGET_SIZE];
  if (!Platform_FormatCredentialTarget(type, name, user, target, sizeof(target))) return false;
  return Platform_WriteCredential(target, store_user, secret);
}

} // namespace

bool Platform_FormatCredentialTarget(uint32_t type, const char *name, const char *user, char *out,
                                     int32_t size) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(out);
  std::string target = std::string("vorn.webget:") + name;
  if (user != nullptr && user[0] != '\0') target += std::string(":") + user;
  char suffix[16];
  snprintf(suffix, sizeof(suffix), ":%04x", static_cast<unsigned>(type));
  target += suffix;
  // A cut target would name another credential.
  if (!Platform_CopyWhole(out, size, target)) {
    if (size > 0) out[0] = '\0';
    Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return true;
}

bool Platform_GetStoredCredential(uint32_t type, const char *name, const char *user, char *user_out,
                                  int32_t user_size, char *secret_out, int32_t secret_size) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(user_out);
  KVT_CHECK_POINTER(secret_out);
  uint32_t pair[2];
  if (!CredentialPair(type, pair))
    return ReadStoredCredential(type, name, user, user_out, user_size, secret_out, secret_size);
  bool too_long = false;
  for (uint32_t one : pair) {
    if (ReadStoredCredential(one, name, user, user_out, user_size, secret_out, secret_size))
      return true;
    too_long = too_long || Platform_GetLastError() == PLATFORM_ERROR_INSUFFICIENT_BUFFER;
  }
  // A credential that exists but does not fit the buffers is reported as such,
  // not as missing.
  if (too_long) Platform_SetLastError(PLATFORM_ERROR_INSUFFICIENT_BUFFER);
  return false;
}

bool Platform_SetStoredCredential(uint32_t type, const char *name, const char *user,
                                  const char *store_user, const char *secret) {
  KVT_CHECK_POINTER(name);
  uint32_t pair[2];
  if (!CredentialPair(type, pair)) return WriteStoredCredential(type, name, user, store_user, secret);
  bool first = WriteStoredCredential(pair[0], name, user, store_user, secret);
  bool second = WriteStoredCredential(pair[1], name, user, store_user, secret);
  return first || second;
}

// ---- Child commands ------------------------------------------------------------------------

struct ServiceCommands {
  std::mutex lock;
  std::vector<std::string> commands[2];
  bool set[2] = {false, false};
};

static ServiceCommands g_commands;

static std::vector<std::string> ServiceCommand(int32_t which) {
  std::lock_guard<std::mutex> guard(g_commands.lock);
  if (g_commands.set[which]) return g_commands.commands[which];
  if (which == PLATFORM_COMMAND_REBOOT) return {"systemctl", "reboot"};
  return {"systemd-inhibit"};
}

bool Platform_SetServiceCommand(int32_t which, const char *const *argv) {
  if (which != PLATFORM_COMMAND_REBOOT && which != PLATFORM_COMMAND_INHIBIT) {
    Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
    return false;
  }
  std::lock_guard<std::mutex> guard(g_commands.lock);
  g_commands.commands[which].clear();
  g_commands.set[which] = argv != nullptr && argv[0] != nullptr;
  for (; argv != nullptr && *argv != nullptr; argv++) g_commands.commands[which].push_back(*argv);
  return true;
}

// Starts argv with its standard input from input (or /dev/null) and its output
// discarded, signals at their defaults. The pid, or -1 with the last error.
static pid_t SpawnCommand(const std::vector<std::string> &arguments, int input) {
  std::vector<char *> argv;
  for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  else posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, empty;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int result = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) {
    Platform_SetLastErrorFromErrno(result);
    return -1;
  }
  return pid;
}

// Waits for the child; after timeout_ms (negative: no limit) it is asked to
// end. Its exit code, or 128 plus the signal that ended it.
static int WaitCommand(pid_t pid, int timeout_ms) {
  if (timeout_ms >= 0) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
      struct pollfd wait_for = {pidfd, POLLIN, 0};
      int ready;
      while ((ready = poll(&wait_for, 1, timeout_ms)) < 0 && errno == EINTR) {
      }
      if (ready == 0) kill(pid, SIGTERM);
      close(pidfd);
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---- Inhibitor locks ---------------------------------------------------------------------
//
// A lock is held by the inhibitor command running "cat" on a pipe of ours: the
// lock lasts until the pipe closes, which also happens when this process ends,
// so no lock outlives the program.

struct Inhibitor {
  pid_t pid = -1;
  int pipe = -1;
};

static std::atomic<bool> g_inhibit_unavailable_logged{false};

static void LogInhibitUnavailable(const char *what) {
  if (!g_inhibit_unavailable_logged.exchange(true))
    KVT_LOG(LOG_DEBUG, 0, "Inhibitor locks are not available here; %s is not held", what);
}

static bool StartInhibitor(const char *what, const char *why, const char *mode, Inhibitor *lock) {
  char program[1024];
  char name[320] = "kvthost";
  if (Platform_GetModuleFileName(nullptr, program, sizeof(program)))
    Path_GetName(program, name, sizeof(name));
  std::vector<std::string> arguments = ServiceCommand(PLATFORM_COMMAND_INHIBIT);
  arguments.push_back(std::string("--what=") + what);
  arguments.push_back(std::string("--who=") + name);
  arguments.push_back(std::string("--why=") + why);
  arguments.push_back(std::string("--mode=") + mode);
  arguments.push_back("cat");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    Platform_SetLastErrorFromErrno(errno);
    return false;
  }
  pid_t pid = SpawnCommand(arguments, fds[0]);
  close(fds[0]);
  if (pid < 0) {
    close(fds[1]);
    LogInhibitUnavailable(what);
    return false;
  }
  lock->pid = pid;
  lock->pipe = fds[1];
  return true;
}

static void StopInhibitor(Inhibitor *lock, const char *what) {
  if (lock->pid < 0) return;
  close(lock->pipe);
  int code = WaitCommand(lock->pid, 10000);
  // A command that could not take the lock (no logind) ends with an error.
  if (code != 0) LogInhibitUnavailable(what);
  lock->pid = -1;
  lock->pipe = -1;
}

struct PowerState {
  volatile int32_t prevent_sleep = 0;
  std::mutex lock;
  Inhibitor sleep;
  std::map<void *, Inhibitor> shutdown_blocks;
};

static PowerState g_power;

bool Platform_SetPreventSleep(bool prevent) {
  int32_t wanted = prevent ? 1 : 0;
  if (Platform_CAS(&g_power.prevent_sleep, wanted, 1 - wanted) != 1 - wanted) return true;
  std::lock_guard<std::mutex> guard(g_power.lock);
  if (prevent) {
    if (g_power.sleep.pid < 0) StartInhibitor("sleep:idle", "Work in progress", "block", &g_power.sleep);
  } else {
    StopInhibitor(&g_power.sleep, "sleep:idle");
  }
  return true;
}

bool Platform_SetShutdownBlockReason(void *window, const char *reason, bool remove) {
  if (window == nullptr) {
    Platform_SetLastError(PLATFORM_ERROR_INVALID_HANDLE);
    return false;
  }
  std::lock_guard<std::mutex> guard(g_power.lock);
  auto existing = g_power.shutdown_blocks.find(window);
  if (existing != g_power.shutdown_blocks.end()) {
    StopInhibitor(&existing->second, "shutdown");
    g_power.shutdown_blocks.erase(existing);
  }
  if (remove) return true;
  Inhibitor lock;
  if (!StartInhibitor("shutdown", reason != nullptr ? reason : "", "block", &lock)) return false;
  g_power.shutdown_blocks[window] = lock;
  return true;
}

bool Platform_RebootSystem() {
  std::vector<std::string> arguments = ServiceCommand(PLATFORM_COMMAND_REBOOT);
  pid_t pid = SpawnCommand(arguments, -1);
  int code = pid < 0 ? -1 : WaitCommand(pid, -1);
  if (code != 0) {
    if (pid >= 0) Platform_SetLastError(PLATFORM_ERROR_ACCESS_DENIED);
    KVT_LOG(LOG_ERROR, 0, "Unable to restart the system (%s) [LE: %d]", arguments[0].c_str(),
            static_cast<int>(Platform_GetLastError()));
    return false;
  }
  return true;
}

// ---- Libraries -------------------------------------------------------------------------------

static std::mutex g_dll_lock;
static std::string g_dll_directory;

bool Platform_SetDllDirectory(const char *path) {
  std::lock_guard<std::mutex> guard(g_dll_lock);
  g_dll_directory.clear();
  if (path == nullptr || path[0] == '\0') return true;
  g_dll_directory = path;
  if (g_dll_directory.back() != '/') g_dll_directory += '/';
  return true;
}

PlatformModule Platform_LoadLibrary(const char *name, bool log_failures) {
  KVT_CHECK_POINTER(name);
  void *module = nullptr;
  if (strchr(name, '/') == nullptr) {
    std::string directory;
    {
      std::lock_guard<std::mutex> guard(g_dll_lock);
      directory = g_dll_directory;
    }
    if (!directory.empty() && access((directory + name).c_str(), F_OK) == 0)
      module = dlopen((directory + name).c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (module == nullptr) {
    dlerror();
    module = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  }
  if (module == nullptr) {
    const char *reason = dlerror();
    // The loader reports a text, not an errno: a path that is not there keeps
    // the file layer's number, anything else is a module that would not load.
    uint32_t code = PLATFORM_ERROR_MOD_NOT_FOUND;
    if (strchr(name, '/') != nullptr && access(name, F_OK) != 0)
      code = Platform_ErrorFromErrno(errno);
    Platform_SetLastError(code);
    if (log_failures) {
      KVT_LOG(LOG_DEBUG, 0, "Unable to load library (%s) (%d)", name, static_cast<int>(code));
      if (reason != nullptr) KVT_LOG(LOG_DEBUG, 1, "%s", reason);
    }
  }
  return module;
}

// The folders of the system's own libraries, most specific first.
static const char *const kSystemLibraryFolders[] = {
#if defined(__x86_64__)
    "/usr/lib/x86_64-linux-gnu/",
#elif defined(__aarch64__)
    "/usr/lib/aarch64-linux-gnu/",
#endif
    "/usr/lib64/",
    "/usr/lib/",
};

PlatformModule Platform_LoadSystemLibrary(const char *name, bool log_failures) {
  KVT_CHECK_POINTER(name);
  if (name[0] == '\0' || strchr(name, '/') != nullptr || strchr(name, '\\') != nullptr) {
    Platform_SetLastError(PLATFORM_ERROR_INVALID_NAME);
    if (log_failures) KVT_LOG(LOG_DEBUG, 0, "Unable to load library (%s) (%d)", name, PLATFORM_ERROR_INVALID_NAME);
    return nullptr;
  }
  // A copy of that name already loaded from anywhere but the system's own tree
  // would be used in place of the system's: that is not allowed to go on.
  void *loaded = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
  if (loaded != nullptr) {
    struct link_map *map = nullptr;
    std::string directory;
    if (dlinfo(loaded, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) {
      char resolved[PATH_MAX];
      directory = realpath(map->l_name, resolved) != nullptr ? resolved : map->l_name;
      directory.erase(directory.rfind('/') + 1);
    }
    dlclose(loaded);
    char system[64];
    Platform_GetWindowsDirectory(system, sizeof(system));
    if (!directory.empty() && strncmp(directory.c_str(), system, strlen(system)) != 0)
      KVT_ABORT("Library loaded outside of protected directory (%s) (%s)", directory.c_str(), name);
  }
  for (const char *folder : kSystemLibraryFolders) {
    std::string path = std::string(folder) + name;
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
      return Platform_LoadLibrary(path.c_str(), log_failures);
  }
  Platform_SetLastError(PLATFORM_ERROR_MOD_NOT_FOUND);
  if (log_failures) KVT_LOG(LOG_DEBUG, 0, "Unable to load library (%s) (%d)", name, PLATFORM_ERROR_MOD_NOT_FOUND);
  return nullptr;
}

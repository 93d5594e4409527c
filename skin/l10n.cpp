// Localisation (see skin/l10n.h).
#include "skin/l10n.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/core.h"
#include "core/file.h"
#include "core/json.h"
#include "core/linux/clock.h"
#include "core/linux/nativeui.h"
#include "core/linux/platform.h"
#include "core/str.h"
#include "core/strw.h"
#include "core/stream.h"

// Turns text keys into localised strings by walking a chain of locale tables kept in one
// process-wide object, with a built-in English list as the last resort. A lookup takes the lock,
// works out language and country, loads each table it reaches through the current loader and
// copies the hit out; entities are decoded after the lock is released. Loading runs the other way:
// the JSON reader reports nodes, and L10n_AddString stores the strings among them. Helpers that
// need the lock do not take it themselves, since the mutex is not recursive.
static const char kModule[] = "skin/l10n";

struct L10nTable {
  // Texts as the JSON reader delivers them. Entities are decoded in L10n_Localize, so
  // L10n_LoadLocale hands out the undecoded text.
  std::unordered_map<std::string, std::string> strings;
};

namespace {

// The last value read from the system and when to read it again.
struct SystemValue {
  char value[L10N_SYSTEM_VALUE_SIZE] = "";
  // False until the first read, so a fresh or reset cache is read whatever the clock says.
  bool read = false;
  double next_read = 0;
};

} // namespace

struct L10n {
  std::mutex lock; // everything below
  L10nLoader loader = L10n_ReadJsonFile;
  std::string folder = "locale";
  // An entry with an empty table marks a locale that was tried and gave nothing.
  std::map<std::string, std::unique_ptr<L10nTable>> tables;
  char language[L10N_OVERRIDE_SIZE] = "";
  char country[L10N_OVERRIDE_SIZE] = "";
  SystemValue system_language;
  SystemValue system_country;
};

namespace {

L10n g_l10n;
std::once_flag g_l10n_made;

// The system's value, read again once its time is up. Lock held.
const char *SystemLocaleValue(SystemValue *cached, bool (*read)(char *, int32_t)) {
  // With a period of 5 seconds, a value read at 100 s serves up to 105 s; the first call after
  // that reads again.
  double now = Time_GetMonotonicSeconds();
  if (!cached->read || now > cached->next_read) {
    // A locale without a country gives "" and false: no country then.
    if (!read(cached->value, sizeof(cached->value))) cached->value[0] = '\0';
    // A failed read counts as well: its empty value is kept for the whole period instead of being
    // asked for at each lookup.
    cached->read = true;
    cached->next_read = now + L10N_SYSTEM_LOCALE_TTL;
  }
  return cached->value;
}

// Lock held. An override wins as soon as its first character is set. The result is a copy, so the
// case change leaves the stored value alone.
std::string EffectiveLanguage() {
  std::string language =
      g_l10n.language[0] != '\0'
          ? g_l10n.language
          : SystemLocaleValue(&g_l10n.system_language, Platform_GetLocaleLanguage);
  // ASCII letters only: 'P' (0x50) | 0x20 gives 'p' (0x70); other bytes pass unchanged.
  for (char &ch : language) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch | 0x20 : ch);
  return language;
}

std::string EffectiveCountry() {
  std::string country = g_l10n.country[0] != '\0'
                            ? g_l10n.country
                            : SystemLocaleValue(&g_l10n.system_country, Platform_GetLocaleCountry);
  for (char &ch : country) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch & ~0x20 : ch);
  return country;
}

// Locale names come from pages too; they become file names, so only the
// characters of locale names pass.
bool IsLocaleName(const char *locale) {
  // This also skips the empty chain entry that L10n_Localize makes when there is no country.
  if (locale[0] == '\0') return false;
  for (const char *p = locale; *p != '\0'; p++) {
    char ch = *p;
    // Neither '.' nor '/' passes, so "../x" fails at its first character and cannot lead out of
    // the folder.
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '-' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

// The locale's table, asking the loader on the first request only. Lock held.
L10nTable *TableOf(const std::string &locale) {
  auto found = g_l10n.tables.find(locale);
  if (found != g_l10n.tables.end()) return found->second.get();
  // The entry goes in before the loader runs and stays whatever the loader returns; that is what
  // keeps a failed locale from being loaded again.
  auto made = g_l10n.tables.emplace(locale, std::make_unique<L10nTable>());
  L10nTable *table = made.first->second.get();
  std::string base = g_l10n.folder + "/" + locale;
  // The second file is tried too when the first exists but cannot be read to its end. Both fill
  // the same table, so entries from the first stay unless the second replaces them.
  if (!g_l10n.loader((base + ".yaml").c_str(), table))
    g_l10n.loader((base + ".json").c_str(), table);
  return table;
}

// Looks key up in one locale. Lock held.
bool LookUp(const std::string &locale, const char *key, std::string *value) {
  // Checked before TableOf, so a refused name neither reaches the loader nor leaves an entry in
  // the map.
  if (!IsLocaleName(locale.c_str())) return false;
  const L10nTable *table = TableOf(locale);
  auto hit = table->strings.find(key);
  if (hit == table->strings.end()) return false;
  *value = hit->second;
  return true;
}

// The program's own texts in English, for the keys it shows itself (message
// boxes, the shutdown-block reason): a skin's locale files may translate or
// replace them, and a skin that ships none still shows words, not keys.
struct BuiltInString {
  const char *key;
  const char *value;
};

constexpr BuiltInString kBuiltInStrings[] = {
    {"Host", "Kavrel Works Host"},
    {"Host_DataStoreExpired",
     "The data this program carries has expired. Please download the program again."},
    {"Host_DataStoreMissing",
     "The data this program needs is missing. Please download the program again."},
    {"Host_ElevationFail", "This program could not restart with administrator rights."},
    {"Host_IENotSupported", "No web engine this program can use is available on this system."},
    {"Host_IEVersionFail", "The web engine on this system is too old for this program."},
    {"Host_SelfUpdating", "Updating..."},
    {"Host_ShutdownReason", "Tasks are still running. Shutting down now may leave them unfinished."},
    {"Host_SingleInstance", "This program is already running. Please close it and try again."},
    {"Host_UnsupportedOsVersion", "This version of the operating system is not supported."},
    {"Host_WebServerTimeout", "The program's internal web server did not start in time."},
    {"Host_WindowLoadTimeout", "The window took too long to load."},
};

// Exact, case-sensitive comparison. L10n_Localize comes here after the whole chain missed;
// L10n_LoadLocale does not use this list.
bool LookUpBuiltIn(const char *key, std::string *value) {
  for (const BuiltInString &entry : kBuiltInStrings) {
    if (std::strcmp(entry.key, key) != 0) continue;
    *value = entry.value;
    return true;
  }
  return false;
}

// A part of a locale text: at most 3 characters of [begin, end).
void CopyPart(char *out, const char *begin, const char *end) {
  size_t length = static_cast<size_t>(end - begin);
  // With a size of 4, "engl" becomes "eng" and the terminator lands at index 3, the last byte of
  // the override.
  if (length > L10N_OVERRIDE_SIZE - 1) length = L10N_OVERRIDE_SIZE - 1;
  std::memcpy(out, begin, length);
  out[length] = '\0';
}

bool OnJsonNode(JSON *json, void *user, const char *path, int32_t type, const char *text,
                int32_t length, int64_t stream_position, int32_t node_position, int32_t node_size,
                int32_t *error_code) {
  (void)json, (void)stream_position, (void)node_position, (void)node_size, (void)error_code;
  return L10n_AddString(static_cast<L10nTable *>(user), path, type, text, length);
}

void InstallHook() { NativeUI_SetMessageBoxHook(L10n_NativeUIStringCallback); }

} // namespace

L10n *L10n_Get() {
  // Threads that arrive together wait here until one of them has installed the hook.
  std::call_once(g_l10n_made, InstallHook);
  return &g_l10n;
}

bool L10n_Localize(char *text, int32_t size) {
  KVT_CHECK_POINTER(text);
  L10n *l10n = L10n_Get();
  if (size < 1) return false;
  // A copy, so the decoding below needs neither the lock nor the table. The buffer in text holds
  // the key until the final String_Copy overwrites it.
  std::string value;
  bool hit = false;
  {
    std::lock_guard<std::mutex> guard(l10n->lock);
    std::string language = EffectiveLanguage();
    std::string country = EffectiveCountry();
    // Without a country there is no "<language>-" table to ask for.
    const std::string chain[] = {country.empty() ? "" : language + "-" + country, language,
                                 "en-US", "en"};
    // The first hit wins. For "pt" and "BR" the walk is "pt-BR", "pt", "en-US", "en", and tables
    // beyond the hit are not loaded.
    for (const std::string &locale : chain) {
      if (LookUp(locale, text, &value)) {
        hit = true;
        break;
      }
    }
    if (!hit) hit = LookUpBuiltIn(text, &value);
  }
  if (!hit) {
    KVT_LOG(LOG_DEBUG, 0, "Failed to localize (%s)", text);
    return false;
  }
  // References never make a text longer, so the value's size holds both passes.
  int32_t room = static_cast<int32_t>(value.size() + 8);
  std::vector<char> numeric(static_cast<size_t>(room));
  std::vector<char> decoded(static_cast<size_t>(room));
  // The second pass reads the output of the first, hence the two buffers.
  StringW_DecodeNumericEntities(value.c_str(), numeric.data(), room);
  StringW_DecodeEntities(numeric.data(), decoded.data(), room);
  String_Copy(text, decoded.data(), size);
  // A value that was cut to fit still counts as success.
  return true;
}

bool L10n_GetLanguage(char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  L10n *l10n = L10n_Get();
  std::lock_guard<std::mutex> guard(l10n->lock);
  return size > 0 && String_Copy(out, EffectiveLanguage().c_str(), size) < size;
}

bool L10n_GetCountry(char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  L10n *l10n = L10n_Get();
  std::lock_guard<std::mutex> guard(l10n->lock);
  return size > 0 && String_Copy(out, EffectiveCountry().c_str(), size) < size;
}

namespace {

// "ll-CC" sets both parts; a lone part sets the language (and clears the
// country) or, for a country setter, the country alone.
void SetLocaleParts(const char *text, bool lone_is_country) {
  KVT_CHECK_POINTER(text);
  L10n *l10n = L10n_Get();
  std::lock_guard<std::mutex> guard(l10n->lock);
  const char *end = text + std::strlen(text);
  const char *dash = std::strchr(text, '-');
  // The first dash splits the text. An empty part clears its override, so "-BR" leaves the
  // language to the system.
  if (dash != nullptr) {
    CopyPart(l10n->language, text, dash);
    CopyPart(l10n->country, dash + 1, end);
  } else if (lone_is_country) {
    CopyPart(l10n->country, text, end);
  } else {
    CopyPart(l10n->language, text, end);
    // Without this, "de" set after "pt-BR" would ask for "de-BR".
    l10n->country[0] = '\0';
  }
}

} // namespace

void L10n_SetLanguage(const char *text) { SetLocaleParts(text, false); }

void L10n_SetCountry(const char *text) { SetLocaleParts(text, true); }

void L10n_SetLoader(L10nLoader loader) {
  L10n *l10n = L10n_Get();
  std::lock_guard<std::mutex> guard(l10n->lock);
  // Tables already loaded are kept; the new loader is asked for other locales, or for all again
  // after L10n_Reset.
  l10n->loader = loader != nullptr ? loader : L10n_ReadJsonFile;
}

void L10n_Reset() {
  L10n *l10n = L10n_Get();
  std::lock_guard<std::mutex> guard(l10n->lock);
  l10n->loader = L10n_ReadJsonFile;
  l10n->folder = "locale";
  // Table pointers are used under the lock alone, so no lookup is left holding a freed table.
  l10n->tables.clear();
  l10n->system_language = SystemValue();
  l10n->system_country = SystemValue();
}

bool L10n_LoadLocale(const char *locale, const char *key, char *out, int32_t size) {
  KVT_CHECK_POINTER(locale);
  KVT_CHECK_POINTER(key);
  KVT_CHECK_POINTER(out);
  L10n *l10n = L10n_Get();
  std::string value;
  {
    std::lock_guard<std::mutex> guard(l10n->lock);
    // Asks this one locale: neither the chain nor the built-in texts step in.
    if (!LookUp(locale, key, &value)) return false;
  }
  // With a size of 0 or less the call just tells whether the key exists.
  if (size > 0) String_Copy(out, value.c_str(), size);
  return true;
}

bool L10n_AddString(L10nTable *table, const char *key, int32_t kind, const char *value,
                    int32_t value_length) {
  KVT_CHECK_POINTER(table);
  KVT_CHECK_POINTER(key);
  if (kind != JSON_NODE_STRING || key[0] == '\0' || value == nullptr || value_length < 0)
    return true;
  size_t key_length = std::strlen(key);
  // Empty keys returned above, so key_length is at least 1 and the last index is valid.
  bool placeholder_key = key[0] == '_' && key[key_length - 1] == '_';
  // The length is compared first, so memcmp reads 6 bytes that are there.
  if (placeholder_key && value_length == 6 && std::memcmp(value, "UNUSED", 6) == 0) return true;
  table->strings[key].assign(value, static_cast<size_t>(value_length));
  return true;
}

bool L10n_ReadJsonStream(Stream *stream, const char *name, L10nTable *table) {
  KVT_CHECK_POINTER(stream);
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(table);
  int64_t size = 0;
  // The limit applies when the stream can tell its size; otherwise it is read without one. 16 <<
  // 20 is 16777216 bytes, and a file of just that size is accepted.
  if (Stream_GetSize(stream, &size) && size > L10N_MAX_FILE_SIZE) {
    KVT_LOG(LOG_ERROR, 0, "Locale file too large (%s, %lld bytes)", name,
            static_cast<long long>(size));
    return false;
  }
  JSON *json = Json_Create();
  Json_SetNodeCallback(json, table, OnJsonNode);
  bool read = Json_ReadStreamBuffered(json, stream);
  if (!read) {
    int32_t line = 0, column = 0;
    Json_GetPosition(json, &line, &column, nullptr);
    KVT_LOG(LOG_ERROR, 0, "Failed to read locale file (%s): %s at line %d column %d", name,
            Json_GetErrorName(Json_GetError(json)), line + 1, column + 1);
  }
  // Released after the log line, which still asks the reader for its error and position.
  Json_Release(&json);
  return read;
}

bool L10n_ReadJsonFile(const char *file_name, L10nTable *table) {
  KVT_CHECK_POINTER(file_name);
  File *file = File_Create();
  // The stream is asked for only if opening succeeded; closing and deleting run either way.
  bool read = File_Open(file, file_name, FILE_MODE_READ | FILE_MODE_QUIET_MISSING) &&
              L10n_ReadJsonStream(File_GetStream(file), file_name, table);
  File_Close(file);
  File_Delete(&file);
  return read;
}

int32_t L10n_NativeUIStringCallback(void *owner, const char *text, const char *caption,
                                    uint32_t flags) {
  char localized_caption[L10N_CAPTION_SIZE];
  char localized_text[L10N_TEXT_SIZE];
  if (caption != nullptr) {
    String_Copy(localized_caption, caption, sizeof(localized_caption));
    // The result may be ignored: a caption that is no known key stays as it was copied and is
    // shown as it is.
    L10n_Localize(localized_caption, sizeof(localized_caption));
  }
  if (text != nullptr) {
    String_Copy(localized_text, text, sizeof(localized_text));
    L10n_Localize(localized_text, sizeof(localized_text));
  }
  // No lock is held here, so an open message box does not keep other threads from localising.
  return NativeUI_ShowMessageBox(owner, text != nullptr ? localized_text : nullptr,
                                 caption != nullptr ? localized_caption : nullptr, flags);
}

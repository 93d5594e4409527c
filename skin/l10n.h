// Localisation: texts shown to the user (window titles, message boxes, texts
// a page asks for) are keys looked up in locale tables that the skin ships as
// files under "locale/": "<locale>.yaml", else "<locale>.json", both holding
// one JSON object of key/value strings.
//
// One process-wide object loads a locale's table on first use and looks a key
// up along the chain "<language>-<COUNTRY>", "<language>", "en-US", "en",
// then in the program's built-in English texts for its own keys ("Host" and
// "Host_..."), which the skin's files may thus replace.
// Language and country are the overrides set here, else the user's locale
// (read again at most every 5 seconds). Every message box of the native user
// interface is localised on its way out: its caption and text are keys.
//
// Tables, overrides, loader and the locale cache sit behind one lock, so any
// thread may localise (message boxes come from dialog threads too) while the
// main thread loads. A load runs under that lock: a loader must not call back
// into this module other than through L10n_AddString.
#pragma once

#include <cstdint>

struct L10n;
struct L10nTable;
struct Stream;

enum : int32_t {
  L10N_OVERRIDE_SIZE = 4,         // a language or country override: 3 characters
  L10N_SYSTEM_VALUE_SIZE = 16,    // a language or country read from the system
  L10N_CAPTION_SIZE = 1024,       // a message box's caption, localised
  L10N_TEXT_SIZE = 4096,          // a message box's text, localised
  L10N_MAX_FILE_SIZE = 16 << 20,  // a bigger locale file is refused unread
};

// Seconds a system language or country is used before it is read again.
constexpr double L10N_SYSTEM_LOCALE_TTL = 5.0;

// Fills table from the named locale file (relative to the skin, or to the
// working folder for the default loader); false when the file is missing or
// is no readable JSON. The table keeps what was read before a failure.
typedef bool (*L10nLoader)(const char *file_name, L10nTable *table);

// The object, made on the first call: the default loader, folder "locale", no
// tables, and the native message-box hook installed.
L10n *L10n_Get();

// Replaces text by its localised value (cut to size - 1 bytes); false, the
// text unchanged, when no table of the chain has the key.
bool L10n_Localize(char *text, int32_t size);

// The language in force (lower case) and the country in force (upper case):
// the override, else the system's. False when the text did not fit.
bool L10n_GetLanguage(char *out, int32_t size);
bool L10n_GetCountry(char *out, int32_t size);
// "pt-BR" sets language and country; "pt" sets the language and clears the
// country override; "" returns to the system's locale. Each part is cut to 3
// characters. Loaded tables stay loaded.
void L10n_SetLanguage(const char *text);
// "pt-BR" sets both; "BR" only the country.
void L10n_SetCountry(const char *text);

// The loader asked for locale files; NULL restores the default one
// (L10n_ReadJsonFile).
void L10n_SetLoader(L10nLoader loader);
// Default loader, folder "locale", all tables dropped and the system locale
// read again on next use. The overrides stay.
void L10n_Reset();

// Looks key up in the table of locale, loading the table on the first
// request for it (".yaml", then ".json"; a locale without files is asked
// for only once). A hit copies the value (cut to size - 1 bytes). Locale
// names hold only letters, digits, "-" and "_": others find nothing.
bool L10n_LoadLocale(const char *locale, const char *key, char *out, int32_t size);

// Takes one JSON node of a locale file into table: string values only, keyed
// by the node's path; empty keys and "UNUSED" placeholders of keys that begin
// and end with "_" are skipped; a later value replaces an earlier one. Only
// loaders call this, on the table they were handed. True (keep reading).
bool L10n_AddString(L10nTable *table, const char *key, int32_t kind, const char *value,
                    int32_t value_length);

// The default loader: reads a locale file from disk.
bool L10n_ReadJsonFile(const char *file_name, L10nTable *table);
// Reads a locale file's JSON from an open stream into table (the loaders'
// common part); name is for the log. Streams over L10N_MAX_FILE_SIZE bytes
// are refused.
bool L10n_ReadJsonStream(Stream *stream, const char *name, L10nTable *table);

// The message-box hook: caption and text are copied, each localised when
// given, and shown (NativeUI_ShowMessageBox).
int32_t L10n_NativeUIStringCallback(void *owner, const char *text, const char *caption,
                                    uint32_t flags);

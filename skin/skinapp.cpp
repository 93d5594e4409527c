// The skin application (see skin/skinapp.h).
#include "skin/skinapp.h"
#include "skin/skinapp-internal.h"
#include "skin/skinapp-state.h"

#include <cstring>
#include <mutex>

#include "core/auth.h"
#include "core/base32.h"
#include "core/certstorei.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/executable.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/jws.h"
#include "core/jwsclaims.h"
#include "core/str.h"
#include "core/url.h"
#include "skin/l10n.h"
#include "skin/skinfile.h"
#include "workflow/workflowapp.h"

// Serves the rest of the program from the one block g_skinapp: identity and state, the
// configuration reference, the URLs that pages are loaded from, and the embedded data store. The
// content and development server URLs are computed on first use under url_lock and kept until
// SkinApp_ResetBlock clears them. Window URLs pass through SkinApp_ExpandString, whose resolver
// puts a development server, if there is one, in place of the content URL. When the configuration
// has a data store key, a read goes through SkinApp_VerifyDataStore before anything is handed out.
static const char kModule[] = "skin/skinapp";

namespace {

// File and library authentication: asked through the switch the core hands
// to script-class libraries, which counts as on until the authentication
// module installs its own answer.
bool IsAuthenticationEnabled() {
  using EnabledFunc = bool (*)();
  // The table is searched on each call, so the answer can change during a run;
  // SkinApp_GetDevServerUrl keeps the effect of the first answer it gets.
  const InteropHostFunction *functions = Interop_GetHostFunctions();
  for (int32_t i = 0; i < INTEROP_HOST_FUNCTION_COUNT; i++) {
    if (String_Equals(functions[i].name, "Authenticate_Enabled"))
      return reinterpret_cast<EnabledFunc>(functions[i].function)();
  }
  return true;
}

bool ResolveSkinMacro(void *context, const char *name, const char *arguments, char *out,
                      int32_t size) {
  if (String_EqualsIgnoreCase(name, "contentUrl")) {
    const char *dev_server = SkinApp_GetDevServerUrl();
    if (dev_server[0] != '\0') {
      if (String_Copy(out, dev_server, size) >= size) return false;
      if (!String_EndsWith(out, "/") && String_Append(out, "/", size) >= size) return false;
      return true;
    }
  }
  return WorkflowApp_ResolveMacro(context, name, arguments, out, size);
}

} // namespace

// Points into the block: SkinApp_ResetBlock writes a new id over the old one in place, so a caller
// that needs the old id later has to copy it.
const char *SkinApp_GetInstanceId() { return g_skinapp.instance_id; }

uint8_t SkinApp_GetState() { return g_skinapp.state; }
void SkinApp_SetState(uint8_t state) { g_skinapp.state = state; }

// Has to stand above g_block_ready: initialisers within one file run from top to bottom, and the
// lock must be constructed before SkinApp_ResetBlock takes it.
SkinAppBlock g_skinapp;

// Runs before any use: the block holds a lock, so it is set up here rather
// than by an initialiser list.
[[maybe_unused]] static const bool g_block_ready = (SkinApp_ResetBlock(), true);

void SkinApp_ResetBlock() {
  SkinAppBlock &b = g_skinapp;
  String_GenerateId(b.instance_id, sizeof(b.instance_id), false);
  b.state = SKINAPP_STATE_NONE;
  b.config = nullptr;
  b.local_storage[0] = '\0';
  {
    // Emptying content_url and clearing dev_server_read is what makes both getters compute again,
    // and it also lets SkinApp_SetContentScheme work again. The getters return pointers into these
    // buffers, so no such pointer should be kept across a reset.
    std::lock_guard<std::mutex> guard(b.url_lock);
    String_Copy(b.content_scheme, "https", sizeof(b.content_scheme));
    b.content_url[0] = '\0';
    b.dev_server_read = false;
    b.dev_server_url[0] = '\0';
  }
  b.cef_enabled = false;
  b.cef_native_fallback = false;
  b.edge_enabled = false;
  b.ie_enabled = false;
  b.update_in_progress = false;
  b.single_instance_check = true;
  b.remove_local_storage = false;
  b.close_all_requested = false;
  b.observing_shutdown = false;
  b.config_loaded = CallbackSlot{0, nullptr};
  b.tracker = nullptr;
  b.instance_handler = nullptr;
}

// ---- Configuration -------------------------------------------------------------

bool SkinApp_SetConfig(Dictionary *config) {
  // The new reference is taken before the old one is dropped; setting the same dictionary again
  // could otherwise free it in between.
  if (config != nullptr) Dictionary_AddRef(config);
  if (g_skinapp.config != nullptr) Dictionary_Release(&g_skinapp.config);
  g_skinapp.config = config;
  return true;
}

Dictionary *SkinApp_GetConfig() { return g_skinapp.config; }

// ---- URLs and text ---------------------------------------------------------------

const char *SkinApp_GetContentUrl() {
  // The lock is not recursive, so nothing called while it is held may come back to a function that
  // takes url_lock. The returned pointer is used after the lock is gone, which works because the
  // text does not change again before a reset.
  std::lock_guard<std::mutex> guard(g_skinapp.url_lock);
  if (g_skinapp.content_url[0] != '\0') return g_skinapp.content_url;
  const char *server = SkinApp_GetWebServerBaseUrl();
  // A base URL that does not fit counts as none, and the private origin below overwrites the cut
  // text. A server that starts listening after the first call no longer changes the result.
  if (server[0] != '\0' &&
      String_Copy(g_skinapp.content_url, server, sizeof(g_skinapp.content_url)) <
          static_cast<int32_t>(sizeof(g_skinapp.content_url)))
    return g_skinapp.content_url;
  // A private origin that no outside server can answer for.
  uint8_t random[20];
  // 20 bytes are 160 bits, and at 5 bits a letter they give exactly 32 letters without padding,
  // which fit encoded with their terminator.
  Core_FillRandom(random, sizeof(random));
  char encoded[40];
  int32_t length = 0;
  Base32_Encode(random, sizeof(random), BASE32_ALPHABET_RFC4648, encoded, sizeof(encoded),
                &length);
  String_ToLower(encoded);
  // The longest scheme allowed has 15 characters, so the text needs at most 15 + 3 + 32 + 6 = 56
  // characters and a terminator, within the 64 bytes of content_url.
  String_Format(g_skinapp.content_url, sizeof(g_skinapp.content_url), "%s://%s.skin/",
                g_skinapp.content_scheme, encoded);
  return g_skinapp.content_url;
}

bool SkinApp_SetContentScheme(const char *scheme) {
  KVT_CHECK_POINTER(scheme);
  size_t length = strlen(scheme);
  if (length == 0 || length >= SKINAPP_CONTENT_SCHEME_SIZE) return false;
  for (size_t i = 0; i < length; i++) {
    char ch = scheme[i];
    bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    bool other = (ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.';
    // The first character must be a letter, as in the URL standard: "kvtskin" passes, while "1app"
    // fails at i = 0 and "my_app" at the underscore.
    if (!letter && (i == 0 || !other)) return false;
  }
  // Test and change share one lock, so no other thread can compute the content URL with the old
  // scheme in between.
  std::lock_guard<std::mutex> guard(g_skinapp.url_lock);
  // Pages may already hold the computed URL.
  if (g_skinapp.content_url[0] != '\0') return false;
  String_Copy(g_skinapp.content_scheme, scheme, sizeof(g_skinapp.content_scheme));
  String_ToLower(g_skinapp.content_scheme);
  return true;
}

const char *SkinApp_GetDevServerUrl() {
  std::lock_guard<std::mutex> guard(g_skinapp.url_lock);
  // A separate flag is needed because an empty URL is a valid answer. If authentication is on at
  // the first call, the empty result stays until a reset, even when authentication is switched off
  // later.
  if (!g_skinapp.dev_server_read) {
    g_skinapp.dev_server_read = true;
    g_skinapp.dev_server_url[0] = '\0';
    if (!IsAuthenticationEnabled() &&
        CommandLine_GetOption(nullptr, "devserver", g_skinapp.dev_server_url,
                              sizeof(g_skinapp.dev_server_url))) {
      size_t length = strlen(g_skinapp.dev_server_url);
      if (length > 0 && g_skinapp.dev_server_url[length - 1] == '/')
        g_skinapp.dev_server_url[length - 1] = '\0';
    }
  }
  return g_skinapp.dev_server_url;
}

bool SkinApp_IsContentUrl(const char *url) {
  KVT_CHECK_POINTER(url);
  // This call can itself be the first to compute the content URL, after which
  // SkinApp_SetContentScheme refuses a new scheme.
  return Url_IsSameHost(url, SkinApp_GetContentUrl());
}

bool SkinApp_IsDevServerUrl(const char *url) {
  KVT_CHECK_POINTER(url);
  const char *dev_server = SkinApp_GetDevServerUrl();
  // Without a development server a host-less URL must not match the empty one.
  if (dev_server[0] == '\0') return false;
  return Url_IsSameHost(url, dev_server);
}

bool SkinApp_ExpandString(const char *source, char *out, int32_t size) {
  KVT_CHECK_POINTER(source);
  KVT_CHECK_POINTER(out);
  if (size < 1) return false;
  // Cut text is emptied rather than expanded, since the cut may fall inside a macro.
  if (String_Copy(out, source, size) >= size) {
    out[0] = '\0';
    return false;
  }
  return String_Expand(out, size, nullptr, ResolveSkinMacro);
}

bool SkinApp_BuildWindowUrl(const char *window_id, Dictionary *configuration, char *out,
                            int32_t size) {
  KVT_CHECK_POINTER(window_id);
  KVT_CHECK_POINTER(out);
  if (size < 1) return false;
  out[0] = '\0';
  const char *url = "";
  // Without a configuration or a "url" in it, url stays "" and the query is appended to whatever
  // that expands to.
  if (configuration != nullptr) Dictionary_GetString(configuration, "url", &url);
  if (!SkinApp_ExpandString(url, out, size)) return false;
  char query[SKINAPP_INSTANCE_ID_SIZE + 16];
  String_Format(query, sizeof(query), "window=%s", window_id);
  // From here on a false return can leave a partly built URL in out, so callers must go by the
  // result and not by the text.
  if (!Url_AppendQuery(out, size, query)) return false;
  if (!IsAuthenticationEnabled()) {
    // Query encoding turns one byte into at most three, hence the factor 3; the 16 extra bytes
    // hold "skinserver=" (11) and the terminator.
    char server[SKINAPP_CONTENT_URL_SIZE * 3 + 16];
    // Goes straight to the workflow application's macros: through SkinApp_ExpandString, contentUrl
    // would become the development server, which the page already knows.
    if (!WorkflowApp_ExpandMacros("skinserver={urlQueryEncode:{contentUrl}}", server,
                                  sizeof(server)) ||
        !Url_AppendQuery(out, size, server))
      return false;
  }
  return true;
}

bool SkinApp_Localize(const char *source, char *out, int32_t size) {
  KVT_CHECK_POINTER(source);
  KVT_CHECK_POINTER(out);
  if (size < 1) return false;
  // The copy is what gets looked up, so out must have room for the whole source text and not just
  // for its translation.
  String_Copy(out, source, size);
  return L10n_Localize(out, size);
}

bool SkinApp_GetLanguage(char *out, int32_t size) { return L10n_GetLanguage(out, size); }
bool SkinApp_GetCountry(char *out, int32_t size) { return L10n_GetCountry(out, size); }
void SkinApp_SetLanguage(const char *text) { L10n_SetLanguage(text); }
void SkinApp_SetCountry(const char *text) { L10n_SetCountry(text); }

bool SkinApp_LoadSkinJson(const char *file_name, L10nTable *table) {
  KVT_CHECK_POINTER(file_name);
  SkinFile *file = SkinFile_Create();
  // The table is not passed on unless the file opened; the release below runs in both cases.
  bool read = SkinFile_Open(file, file_name) &&
              L10n_ReadJsonStream(SkinFile_GetStream(file), file_name, table);
  SkinFile_Release(&file);
  return read;
}

// ---- Data store ------------------------------------------------------------------

bool SkinApp_HasDataStoreKey() {
  Dictionary *config = g_skinapp.config;
  if (config == nullptr) return false;
  // Tests presence alone, not whether the store can be found; that is left to FindDataStoreKey.
  return Dictionary_HasKey(config, "dataStorePublicKey") ||
         Dictionary_HasPath(config, "certificateStores.datastore");
}

// The store that verifies the data store: the named one, or the workflow
// application's data-store store while "certificateStores.datastore" is
// present. *keyed says whether a key source is configured.
static bool FindDataStoreKey(CertStore **store, bool *keyed) {
  *store = nullptr;
  *keyed = false;
  Dictionary *config = g_skinapp.config;
  const char *name = nullptr;
  // The named store takes precedence: when both sources are configured, a name that cannot be
  // found fails here and does not fall back to the workflow application's store.
  if (config != nullptr && Dictionary_GetString(config, "dataStorePublicKey", &name)) {
    *keyed = true;
    *store = Auth_FindCertStore(name);
    if (*store == nullptr) KVT_LOG(LOG_ERROR, 0, "Unable to find datastore certificate store (%s)", name);
    return *store != nullptr;
  }
  if (config != nullptr && Dictionary_HasPath(config, "certificateStores.datastore")) {
    *keyed = true;
    *store = WorkflowApp_GetDataStoreCertStore();
    if (*store == nullptr) KVT_LOG(LOG_ERROR, 0, "Workflow datastore certificate store is not available");
    return *store != nullptr;
  }
  // True with *keyed still false means that there is nothing to verify against, which callers must
  // tell apart from a configured store that is missing (false).
  return true;
}

bool SkinApp_VerifyDataStore(JSON *reader, const char *data, int32_t length) {
  KVT_CHECK_POINTER(data);
  CertStore *store = nullptr;
  bool keyed = false;
  if (!FindDataStoreKey(&store, &keyed)) return false;
  // The reader stays untouched on this path, so a caller that needs the payload asks
  // SkinApp_HasDataStoreKey first, as SkinApp_ReadDataStore does.
  if (!keyed) return true; // no key: accepted as it is
  // An absent "exp" or "nbf" passes.
  static const bool kAbsentPasses = true;
  JwsClaims *claims = JwsClaims_Create();
  // The flag's address is the check's context; a static gives it a lifetime beyond this call, and
  // the cast only fits it to the parameter type.
  JwsClaims_AddCheck(claims, const_cast<bool *>(&kAbsentPasses), &JwsClaims_CheckExp);
  JwsClaims_AddCheck(claims, const_cast<bool *>(&kAbsentPasses), &JwsClaims_CheckNbf);
  Dictionary *scratch = nullptr;
  JSON *json = reader;
  // The payload needs a dictionary to be read into even when the caller wants just the verdict;
  // only this scratch pair is released below, never the caller's reader.
  if (json == nullptr) {
    scratch = Dictionary_Create();
    json = Json_Create();
    Json_SetDictionary(json, scratch);
  }
  bool valid = Jws_ReadJson(json, claims, store, data, length, IsAuthenticationEnabled());
  if (reader == nullptr) {
    Json_Release(&json);
    Dictionary_Release(&scratch);
  }
  JwsClaims_Release(&claims);
  CertStore_Release(&store);
  return valid;
}

namespace {

// The payload's "data" (the whole payload when it has no list or object of
// that name) as JSON text in a new zero-filled buffer.
bool WriteDataJson(Dictionary *payload, char **buffer, int32_t *length) {
  // Stays unknown when "data" is absent, so neither branch applies and the whole payload is
  // written. {"exp":1,"data":[2]} gives [2], while {"exp":1,"data":"x"} is written whole.
  int32_t kind = DICTIONARY_KIND_UNKNOWN;
  Dictionary *data = payload;
  bool list = false;
  if (Dictionary_GetKind(payload, "data", &kind) && kind == DICTIONARY_KIND_LIST) {
    list = Dictionary_GetList(payload, "data", &data);
  } else if (kind == DICTIONARY_KIND_DICTIONARY) {
    Dictionary_GetDictionary(payload, "data", &data);
  }
  // One unnamed container at the root prints as that value.
  Dictionary *document = Dictionary_Create();
  DictionaryItem *item = nullptr;
  Dictionary *copy = nullptr;
  bool made = list ? Dictionary_SetListAtIndex(document, 0, &item, &copy)
                   : Dictionary_SetDictionaryAtIndex(document, 0, &item, &copy);
  made = made && Dictionary_Merge(copy, data, DICTIONARY_MERGE_IN_ORDER | DICTIONARY_MERGE_APPEND_LISTS);
  JSON *json = Json_Create();
  Json_SetDictionary(json, document);
  Json_SetCompact(json, true);
  int32_t size = 0;
  bool written = false;
  // Measured first, then written into a buffer of that size. The upper bound keeps size + 1 within
  // int32_t for the write call.
  if (made && Json_GetWriteLength(json, &size) && size >= 0 && size < 0x7ffffff0) {
    char *text = static_cast<char *>(KVT_ALLOC(int64_t{size} + 1, MEMORY_ZERO));
    int32_t count = 0;
    written = Json_WriteBuffer(json, text, size + 1, &count);
    // The buffer passes to the caller on success alone; otherwise it is freed here and the outputs
    // keep the values the caller set.
    if (written) {
      *buffer = text;
      *length = count;
    } else {
      KVT_FREE(text);
    }
  }
  Json_Release(&json);
  Dictionary_Release(&document);
  return written;
}

} // namespace

bool SkinApp_ReadDataStore(char **buffer, int32_t *length) {
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(length);
  *buffer = nullptr;
  *length = 0;
  char *stored = nullptr;
  int32_t stored_length = 0;
  if (!Executable_ReadDataStore(nullptr, &stored, &stored_length)) return false;
  if (SkinApp_HasDataStoreKey()) {
    // A keyed data store is handed out only after its signature and validity
    // were checked, and then only its data.
    Dictionary *document = Dictionary_Create();
    JSON *json = Json_Create();
    Json_SetDictionary(json, document);
    // The order matters: verification fills document, and the && keeps WriteDataJson from running
    // on a payload that failed. The stored bytes must stay allocated until this is done.
    bool read = SkinApp_VerifyDataStore(json, stored, stored_length) &&
                WriteDataJson(Dictionary_Unwrap(document), buffer, length);
    Json_Release(&json);
    Dictionary_Release(&document);
    Executable_FreeDataStore(nullptr, &stored, &stored_length);
    if (!read)
      KVT_LOG(LOG_ERROR, 0, "Failed to authenticate datastore (it is either not a JWS or has expired)");
    return read;
  }
  // The stored bytes as they are, zero-terminated, in a block the routes free.
  const int32_t count = stored_length;
  // The extra zeroed byte is the terminator, so an empty data store still gives a valid pointer to
  // "" with length 0.
  char *copy = static_cast<char *>(KVT_ALLOC(int64_t{count} + 1, MEMORY_ZERO));
  // The test avoids memcpy with a possibly null source, which is undefined even for zero bytes.
  if (count > 0) memcpy(copy, stored, static_cast<size_t>(count));
  Executable_FreeDataStore(nullptr, &stored, &stored_length);
  *buffer = copy;
  *length = count;
  return true;
}

void SkinApp_FreeDataStore(void *context, char **buffer, int32_t *length) {
  (void)context;
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(length);
  SkinApp_FreeBuffer(buffer);
  *length = 0;
}

void SkinApp_FreeBuffer(char **buffer) {
  KVT_CHECK_POINTER(buffer);
  // Pairs with KVT_ALLOC, from which both paths of SkinApp_ReadDataStore take their buffers.
  // Blocks from Executable_ReadDataStore go back through Executable_FreeDataStore instead.
  // Clearing the pointer makes a second call harmless.
  if (*buffer != nullptr) KVT_FREE(*buffer);
  *buffer = nullptr;
}

bool SkinApp_IsSkinOption(const char *name) {
  // Matches the bare name exactly, including case: "cef" is accepted, "CEF" and "--cef" are not.
  return name != nullptr && (strcmp(name, "cef") == 0 || strcmp(name, "devserver") == 0);
}

/*
 * Keeps the process-wide state of web requests and the text helpers around them: macros, URL
 * redirect rules, the server certificate store, the agents, a throttle for host reports, name
 * tables and raw header parsing. WebGet_Init fills the single g_webget and WebGet_Uninit empties
 * it. Macros and redirects share one lock. Their Put functions change this process alone, while
 * the Set functions also fire a notification carrying the full state, which
 * WebGet_OnRedirectChanged merges when it arrives marked as remote. WebGet_ApplyRedirects runs a
 * URL through macro expansion and then the rules in order. The header functions work on views into
 * the caller's text, and WebGet_ParseHeaders and WebGet_HeadersToText convert between a header
 * block and a Dictionary.
 */
#include "core/webget.h"

// Has to stand before the include: pcre2.h maps generic names such as pcre2_compile to the
// functions of this width, here the 8-bit ones, which take char strings after a cast.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "core/core.h"
#include "core/curlshare.h"
#include "core/dictionary.h"
#include "core/linux/clock.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/stringview.h"

namespace {

const char kModule[] = "core/webget";

// Leaves CR and LF out, so trimming or skipping blanks stops at the end of a line.
bool IsAsciiBlank(char ch) { return ch == ' ' || ch == '\t'; }

// A report about one remote host is allowed once per this many seconds.
constexpr double kReportInterval = 3600.0;
// One field of an option text.
constexpr int32_t kOptionFieldSize = 320;
// The option texts of a redirect written to a Dictionary.
constexpr int32_t kOptionTextSize = 512;

// One rewrite rule. The option words are kept beside the compiled form because
// WebGet_RedirectsToDictionary has to write the rule out again as text.
struct Redirect {
  std::string name;
  std::string pattern;
  std::string replacement;
  uint32_t flags = 0;
  uint32_t compile_options = 0;
  uint32_t substitute_options = 0;
  bool is_mutable = false;
  // Owned by the rule but not freed by a destructor, since the vector moves its elements about.
  // Whoever erases, clears or recompiles a rule must call pcre2_code_free first, as FreeRedirects,
  // WebGet_RemoveRedirect and WebGet_PutRedirect do.
  pcre2_code *code = nullptr;
};

// One address and port that has been reported, with the time from which it may be reported again.
struct ReportedHost {
  uint8_t ipv4[4];
  int32_t port;
  double next_report; // monotonic seconds
};

struct WebGetState {
  bool initialized = false;
  // InstanceId is generated anew by each WebGet_Init and zeroed by WebGet_Uninit, so an id taken
  // before a restart of the module does not name the module after it.
  ClassObject instance{}; // the id pages see, then the class id
  CertStore *server_store = nullptr;
  char system_agent[WEBGET_AGENT_SIZE] = {};
  char user_agent[WEBGET_AGENT_SIZE] = {};
  bool connection_reuse = false;
  bool log = false; // the verbose tag "WebGet" at level 1
  // Guards the macros and the redirect list. Re-entrant: a received change
  // takes it and puts macros and redirects, which take it again.
  std::recursive_mutex redirect_lock;
  std::mutex report_lock; // guards the reported hosts
  Dictionary *macros = nullptr;
  std::vector<Redirect> redirects; // in insertion order
  std::vector<ReportedHost> reported_hosts;
  WebGetCertStoreFunctions store_functions{};
};

WebGetState g_webget;

// Redirect names compare ignoring case, so "Home" and "home" are the same rule for put and remove.
bool SameName(const std::string &a, const char *b) { return String_EqualsIgnoreCase(a.c_str(), b); }

// Frees the compiled patterns before the elements that point to them go. The callers hold
// redirect_lock, since WebGet_ApplyRedirects may otherwise be matching with one of these patterns
// on another thread.
void FreeRedirects() {
  for (Redirect &redirect : g_webget.redirects) pcre2_code_free(redirect.code);
  g_webget.redirects.clear();
}

// Without an add_ref function the pointer is passed through as it is. The result is what the
// holder keeps and later gives to ReleaseStore.
CertStore *AddStoreReference(CertStore *store) {
  if (store == nullptr || g_webget.store_functions.add_ref == nullptr) return store;
  return g_webget.store_functions.add_ref(store);
}

// Drops one reference and nulls the caller's pointer, also when no release function is installed,
// so a second call on the same variable does nothing.
void ReleaseStore(CertStore **store) {
  if (*store != nullptr && g_webget.store_functions.release != nullptr)
    g_webget.store_functions.release(store);
  *store = nullptr;
}

// The answer counts as a reference the receiver owns: WebGet_Init keeps it without an add_ref and
// hands it to ReleaseStore at the end.
CertStore *GetAppStore() {
  if (g_webget.store_functions.get_app_store == nullptr) return nullptr;
  return g_webget.store_functions.get_app_store();
}

} // namespace

// The table is copied, and NULL resets it to no functions. Install it before WebGet_Init, which
// already asks get_app_store for the server store.
void WebGet_SetCertStoreFunctions(const WebGetCertStoreFunctions *functions) {
  g_webget.store_functions = functions != nullptr ? *functions : WebGetCertStoreFunctions{};
}

// Must be paired with WebGet_Uninit; a second call without it trips the assertion. The flag goes
// up first, while the rest of the state is still being built, so other threads should not use the
// module until this has returned.
bool WebGet_Init() {
  KVT_ASSERT(!g_webget.initialized, "WebGet already initialized");
  g_webget.initialized = true;
  CurlShare_RestoreCaches();
  std::memset(&g_webget.instance, 0, sizeof(g_webget.instance));
  Class_GenerateInstanceId(g_webget.instance.InstanceId);
  g_webget.instance.ClassId = WEBGET_CLASS_ID;
  g_webget.log = Debug_IsVerbose("WebGet", 1);
  g_webget.server_store = GetAppStore();
  g_webget.macros = Dictionary_Create();
  // With duplicates off and case ignored, putting "Host" after "host" replaces the one value
  // instead of adding a second that a lookup might miss.
  Dictionary_SetAllowDuplicates(g_webget.macros, false);
  Dictionary_SetCaseSensitive(g_webget.macros, false);
  g_webget.redirects.clear();
  g_webget.reported_hosts.clear();
  g_webget.connection_reuse = true;
  g_webget.user_agent[0] = '\0';
  String_Copy(g_webget.system_agent,
              "(compatible; {SystemName} {SystemVersion}; {UserISO639LangName}-{UserISO3166CountryName})",
              sizeof(g_webget.system_agent));
  // Filled in once here with no resolver of the module's own. The SystemAgent macro and
  // WebGet_GetSystemAgent then hand out the finished text.
  String_Expand(g_webget.system_agent, sizeof(g_webget.system_agent), nullptr, nullptr);
  // Registered after the macros dictionary exists. The handler checks only the initialized flag,
  // which is already up, and would otherwise put macros into a null dictionary.
  NotificationCenter_AddObserver("WebGet", "RedirectChanged", nullptr, WebGet_OnRedirectChanged);
  curl_global_init(CURL_GLOBAL_ALL);
  return true;
}

bool WebGet_Uninit() {
  KVT_ASSERT(g_webget.initialized, "WebGet not initialized");
  // Goes first so that no change notice reaches the handler while the macros and redirects are
  // being taken down.
  NotificationCenter_RemoveObserver("WebGet", "RedirectChanged", nullptr, WebGet_OnRedirectChanged);
  ReleaseStore(&g_webget.server_store);
  CurlShare_ReleaseCaches();
  // Comes after the shared caches are let go, because libcurl must not be used once its global
  // cleanup has run.
  curl_global_cleanup();
  {
    std::lock_guard<std::recursive_mutex> guard(g_webget.redirect_lock);
    FreeRedirects();
    Dictionary_Clear(g_webget.macros);
    Dictionary_Release(&g_webget.macros);
  }
  // Takes report_lock by itself, so it stands outside the scope that holds redirect_lock and the
  // two locks are not nested.
  WebGet_ClearReportedHosts();
  std::memset(&g_webget.instance, 0, sizeof(g_webget.instance));
  std::memset(g_webget.system_agent, 0, sizeof(g_webget.system_agent));
  std::memset(g_webget.user_agent, 0, sizeof(g_webget.user_agent));
  g_webget.connection_reuse = false;
  g_webget.log = false;
  // Lowered last: until here the guards of the other functions still see a running module.
  g_webget.initialized = false;
  return true;
}

bool WebGet_IsInitialized() { return g_webget.initialized; }

const char *WebGet_GetInstanceId() {
  KVT_ASSERT(g_webget.initialized, "WebGet not initialized");
  return g_webget.instance.InstanceId;
}

// ---- Server certificate store ----------------------------------------------------

bool WebGet_GetServerCertStore(CertStore **store) {
  // The caller receives a reference of its own on either path and gives it back through
  // WebGet_ReleaseServerCertStore. Before WebGet_Init the answer comes straight from
  // get_app_store, as no store is held yet.
  KVT_CHECK_POINTER(store);
  *store = g_webget.initialized ? AddStoreReference(g_webget.server_store) : GetAppStore();
  return *store != nullptr;
}

void WebGet_ReleaseServerCertStore(CertStore **store) {
  KVT_CHECK_POINTER(store);
  ReleaseStore(store);
}

// Takes its own reference, so the caller keeps and later releases the one it has. NULL leaves the
// module without a server store, and WebGet_GetServerCertStore then answers false.
bool WebGet_SetServerCertStore(CertStore *store) {
  if (!g_webget.initialized) return false;
  // The new reference first, so that setting the same store again keeps it.
  CertStore *kept = AddStoreReference(store);
  ReleaseStore(&g_webget.server_store);
  g_webget.server_store = kept;
  return true;
}

// ---- Macros ----------------------------------------------------------------------

bool WebGet_ResolveMacro(void *, const char *name, const char *, char *out, int32_t size) {
  // Serves as the callback of String_Expand. A false answer means that the name is not known or
  // that its value does not fit whole.
  if (!g_webget.initialized || name == nullptr || out == nullptr || size < 1) return false;
  // Always the module's own text, whatever the macros dictionary holds.
  if (String_EqualsIgnoreCase(name, "SystemAgent"))
    return String_Copy(out, g_webget.system_agent, size) < size;
  // Held until the copy is done, because text points into the dictionary and a WebGet_PutMacro on
  // another thread could replace the value.
  std::lock_guard<std::recursive_mutex> guard(g_webget.redirect_lock);
  const char *text = nullptr;
  if (!Dictionary_GetString(g_webget.macros, name, &text) || text == nullptr) return false;
  // A cut value would make another URL.
  return String_Copy(out, text, size) < size;
}

// Adds one name, "Url", to those of WebGet_ResolveMacro. Its value is the context pointer, which
// WebGet_ApplyRedirects sets to the URL it was given. Without a context the name falls through to
// the macros dictionary.
bool WebGet_ResolveUrlMacro(void *context, const char *name, const char *arguments, char *out,
                            int32_t size) {
  if (name != nullptr && context != nullptr && String_EqualsIgnoreCase(name, "Url")) {
    const char *url = static_cast<const char *>(context);
    return String_Copy(out, url, size) < size;
  }
  return WebGet_ResolveMacro(nullptr, name, arguments, out, size);
}

// text and buffer may be the same pointer, which expands in place and skips the copy. Otherwise
// the text must fit before expansion: with size 8, seven characters and the NUL are the limit. The
// expansion takes redirect_lock through the resolver, once per macro looked up.
bool WebGet_ExpandMacros(const char *text, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(buffer);
  if (size < 1) return false;
  if (text != buffer && String_Copy(buffer, text, size) >= size) {
    buffer[0] = '\0'; // a cut text would expand to something else
    return false;
  }
  return String_Expand(buffer, size, nullptr, WebGet_ResolveMacro);
}

// Changes this process only; WebGet_SetMacro is the form that also publishes. A NULL value is
// stored as an empty text, which still resolves, unlike a name that was never put.
bool WebGet_PutMacro(const char *name, const char *value) {
  if (!g_webget.initialized || name == nullptr || name[0] == '\0') return false;
  std::lock_guard<std::recursive_mutex> guard(g_webget.redirect_lock);
  return Dictionary_SetString(g_webget.macros, name, value != nullptr ? value : "");
}

// The lock taken by the put is released again before publishing, so observers do not run under it
// unless the caller holds it.
bool WebGet_SetMacro(const char *name, const char *value) {
  if (!WebGet_PutMacro(name, value)) return false;
  WebGet_PublishRedirects();
  return true;
}

// Merges into the macros: names missing from dict keep their values. An empty dict answers false,
// so WebGet_SetMacrosFromDictionary does not publish for it. Otherwise the answer is true even if
// single items were passed over.
bool WebGet_PutMacrosFromDictionary(Dictionary *dict) {
  if (!g_webget.initialized || dict == nullptr || Dictionary_GetCount(dict) == 0) return false;
  // Held across the whole loop so that a reader sees either none or all of the new values.
  // WebGet_PutMacro takes it again, which needs the mutex to be recursive.
  std::lock_guard<std::recursive_mutex> guard(g_webget.redirect_lock);
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(dict, &item); item != nullptr;
       Dictionary_ItemGetNext(dict, item, &item)) {
    const char *key = nullptr;
    const char *text = nullptr;
    // An item without a key cannot name a macro.
    if (!Dictionary_ItemGetKey(dict, item, &key)) continue;
    Dictionary_ItemGetText(dict, item, &text, nullptr);
    WebGet_PutMacro(key, text != nullptr ? text : "");
  }
  return true;
}

bool WebGet_SetMacrosFromDictionary(Dictionary *dict) {
  if (!WebGet_PutMacrosFromDictionary(dict)) return false;
  WebGet_PublishRedirects();
  return true;
}

// Takes effect in this process and does not publish.
bool WebGet_RemoveMacro(const char *name) {
  if (!g_webget.initialized || name == nullptr) return false;
  std::lock_guard<std::recursive_mutex> guard(g_webget.redirect_lock);
  return Dictionary_Remove(g_webget.macros, name);
}

// ---- Redirects ---------------------------------------------------------------------

bool WebGet_PutRedirect(const char *name, uint32_t flags, bool is_mutable, const char *pattern,
                        const char *replacement, uint32_t compile_options,
                        uint32_t substitute_options) {
  // Adds a rule or replaces the mutable one of that name. A replaced rule keeps its place in the
  // list, and with it its turn in WebGet_ApplyRedirects; a new one goes to the end.
  if (!g_webget.initialized || name == nullptr || name[0] == '\0' || pattern == nullptr)
    return false;
  std::lock_guard<std::recursive_mutex> guard(g_webget.redirect_lock);
  Redirect *existing = nullptr;
  for (Redirect &redirect : g_webget.redirects)
    if (SameName(redirect.name, name)) {
      existing = &redirect;
      break;
    }
  // An immutable rule stays as first put, even when the new definition is identical. Removing it
  // by name is refused too; only clearing the whole list drops it.
  if (existing != nullptr && !existing->is_mutable) {
    KVT_LOG(LOG_WARNING, 0, "Attempted to overwrite immutable redirect (%s)", name);
    return false;
  }
  int error = 0;
  PCRE2_SIZE offset = 0;
  // Compiled before anything is changed, so a pattern with a mistake leaves an existing rule
  // working and adds no half-filled one. On failure offset is the place in the pattern where the
  // compiler stopped.
  pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   compile_options, &error, &offset, nullptr);
  if (code == nullptr) {
    KVT_LOG(LOG_DEBUG, 0, "Failed to compile regex redirect (%s:%zu) (%d)", name,
            static_cast<size_t>(offset), error);
    return false;
  }
  // The old compiled pattern is freed here and not earlier, once its replacement is known to be
  // good.
  if (existing == nullptr) {
    g_webget.redirects.emplace_back();
    existing = &g_webget.redirects.back();
  } else {
    pcre2_code_free(existing->code);
  }
  existing->name = name;
  existing->pattern = pattern;
  existing->replacement = replacement != nullptr ? replacement : "";
  existing->flags = flags;
  existing->compile_options = compile_options;
  existing->substitute_options = substitute_options;
  // The new definition decides from now on: replacing a mutable rule with is_mutable false locks
  // it against later puts.
  existing->is_mutable = is_mutable;
  existing->code = code;
  return true;
}

bool WebGet_SetRedirect(const char *name, uint32_t flags, bool is_mutable, const char *pattern,
                        const char *replacement, uint32_t compile_options,
                        uint32_t substitute_options) {
  if (!WebGet_PutRedirect(name, flags, is_mutable, pattern, replacement, compile_options,
                          substitute_options))
    return false;
  WebGet_PublishRedirects();
  return true;
}

// Reads the layout that WebGet_RedirectsToDictionary writes: one child dictionary per rule, keyed
// by the rule's name. True means that dict had entries to go through, not that a rule was
// accepted.
bool WebGet_PutRedirectsFromDictionary(Dictionary *dict) {
  if (!g_webget.initialized || dict == nullptr || Dictionary_GetCount(dict) == 0) return false;
  std::lock_guard<std::recursive_mutex> guard(g_webget.redirect_lock);
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(dict, &item); item != nullptr;
       Dictionary_ItemGetNext(dict, item, &item)) {
    const char *name = nullptr;
    Dictionary *rule = nullptr;
    // Entries that are not child dictionaries, or that lack a pattern or a replacement, are passed
    // over and the rest are still taken.
    if (!Dictionary_ItemGetKey(dict, item, &name) || !Dictionary_ItemGetChild(dict, item, &rule))
      continue;
    const char *pattern = nullptr;
    const char *replacement = nullptr;
    if (!Dictionary_GetString(rule, "pattern", &pattern) ||
        !Dictionary_GetString(rule, "replacement", &replacement))
      continue;
    // A rule that does not say "mutable" becomes immutable, and missing option texts count as no
    // options.
    bool is_mutable = false;
    Dictionary_GetBoolean(rule, "mutable", &is_mutable);
    const char *text = nullptr;
    uint32_t flags = Dictionary_GetString(rule, "flags", &text) ? WebGet_RedirectFlagsFromText(text) : 0;
    uint32_t compile_options =
        Dictionary_GetString(rule, "compileOptions", &text) ? WebGet_CompileOptionsFromText(text) : 0;
    uint32_t substitute_options = Dictionary_GetString(rule, "substituteOptions", &text)
                                      ? WebGet_SubstituteOptionsFromText(text)
                                      : 0;
    if (WebGet_PutRedirect(name, flags, is_mutable, pattern, replacement, compile_options,
                           substitute_options))
      KVT_LOG(LOG_INFO, 0, "Add webget redirect (%s)", name);
  }
  return true;
}

bool WebGet_SetRedirectsFromDictionary(Dictionary *dict) {
  if (!WebGet_PutRedirectsFromDictionary(dict)) return false;
  WebGet_PublishRedirects();
  return true;
}

// False covers an unknown name as well as an immutable rule; only the latter is logged. The change
// is not published.
bool WebGet_RemoveRedirect(const char *name) {
  if (!g_webget.initialized || name == nullptr) return false;
  std::lock_guard<std::recursive_mutex> guard(g_webget.redirect_lock);
  for (auto it = g_webget.redirects.begin(); it != g_webget.redirects.end(); ++it) {
    if (!SameName(it->name, name)) continue;
    if (!it->is_mutable) {
      KVT_LOG(LOG_WARNING, 0, "Attempted to remove immutable redirect (%s)", name);
      return false;
    }
    // Has to come before the erase, which destroys the element holding the pointer. Returning at
    // once also avoids using the iterator that the erase made invalid.
    pcre2_code_free(it->code);
    g_webget.redirects.erase(it);
    return true;
  }
  return false;
}

// Drops immutable rules too, and the macros along with the redirects. Does not publish.
bool WebGet_ClearRedirects() {
  if (!g_webget.initialized) return false;
  std::lock_guard<std::recursive_mutex> guard(g_webget.redirect_lock);
  FreeRedirects();
  Dictionary_Clear(g_webget.macros);
  return true;
}

// The lock is re-entrant, so WebGet_PublishRedirects can call this while already holding it and
// get macros and redirects from the same moment.
bool WebGet_RedirectsToDictionary(Dictionary *dict) {
  KVT_CHECK_POINTER(dict);
  if (!g_webget.initialized) return false;
  std::lock_guard<std::recursive_mutex> guard(g_webget.redirect_lock);
  // Room for every option at once: the 21 compile option names have 230 characters and the 20
  // separators add 40, so the longest text is 270 characters plus the NUL.
  char text[kOptionTextSize];
  for (const Redirect &redirect : g_webget.redirects) {
    Dictionary *rule = nullptr;
    Dictionary_SetDictionary(dict, redirect.name.c_str(), nullptr, &rule);
    Dictionary_SetString(rule, "pattern", redirect.pattern.c_str());
    Dictionary_SetString(rule, "replacement", redirect.replacement.c_str());
    WebGet_RedirectFlagsToText(redirect.flags, text, sizeof(text));
    Dictionary_SetString(rule, "flags", text);
    WebGet_CompileOptionsToText(redirect.compile_options, text, sizeof(text));
    Dictionary_SetString(rule, "compileOptions", text);
    WebGet_SubstituteOptionsToText(redirect.substitute_options, text, sizeof(text));
    Dictionary_SetString(rule, "substituteOptions", text);
    Dictionary_SetBoolean(rule, "mutable", redirect.is_mutable);
  }
  return true;
}

int32_t WebGet_GetRedirectCount() {
  std::lock_guard<std::recursive_mutex> guard(g_webget.redirect_lock);
  return static_cast<int32_t>(g_webget.redirects.size());
}

// Rewrites url in place. True means that at least one rule replaced something and the expansions
// succeeded. False does not mean that url is untouched: with WEBGET_REDIRECT_EXPAND its macros may
// have been filled in although no rule matched.
bool WebGet_ApplyRedirects(uint32_t flags, char *url, int32_t size) {
  if (!g_webget.initialized || url == nullptr || size < 2) return false;
  // The URL as it was passed in: what the "Url" macro gives afterwards.
  std::string original(url, strnlen(url, WEBGET_URL_SIZE - 1));
  // Expanded before matching so that the patterns see macro values rather than macro names.
  if ((flags & WEBGET_REDIRECT_EXPAND) != 0 && !String_Expand(url, size, nullptr, WebGet_ResolveMacro))
    return false;
  bool substituted = false;
  {
    // Held over the whole loop because the rules and their compiled patterns are used in place; a
    // put or remove on another thread would free them. The expansions before and after run outside
    // it.
    std::lock_guard<std::recursive_mutex> guard(g_webget.redirect_lock);
    std::vector<char> work(WEBGET_URL_SIZE);
    // Rules run in insertion order, each on the output of those before it. With "^old" to "mid"
    // and then "^mid" to "new", "old/x" ends as "new/x"; put the other way round, it would end as
    // "mid/x".
    for (const Redirect &redirect : g_webget.redirects) {
      // The Resource bit must agree on both sides: rules carrying it apply only to calls that pass
      // it, and rules without it only to calls that do not.
      if ((redirect.flags & WEBGET_REDIRECT_RESOURCE) != (flags & WEBGET_REDIRECT_RESOURCE))
        continue;
      std::fill(work.begin(), work.end(), '\0');
      // The output room given to PCRE2 includes the terminating NUL. With a size of 100 it is 99,
      // so a result has at most 98 characters and the copy back into url cannot cut it. A longer
      // result is an error instead and url stays as it was.
      PCRE2_SIZE length = static_cast<PCRE2_SIZE>(std::min<int32_t>(size, WEBGET_URL_SIZE) - 1);
      pcre2_match_data *match = pcre2_match_data_create_from_pattern(redirect.code, nullptr);
      int result = pcre2_substitute(
          redirect.code, reinterpret_cast<PCRE2_SPTR>(url), PCRE2_ZERO_TERMINATED, 0,
          redirect.substitute_options, match, nullptr,
          reinterpret_cast<PCRE2_SPTR>(redirect.replacement.c_str()), PCRE2_ZERO_TERMINATED,
          reinterpret_cast<PCRE2_UCHAR *>(work.data()), &length);
      pcre2_match_data_free(match);
      // pcre2_substitute answers the number of replacements, 0 for no match and a negative value
      // for an error. After no match or an error the loop goes on with the next rule and the
      // unchanged url.
      if (result > 0) {
        if (g_webget.log) KVT_LOG(LOG_DEBUG, 0, "Regex substitution %s to %s", url, work.data());
        String_Copy(url, work.data(), size);
        substituted = true;
      } else if (result < 0) {
        KVT_LOG(LOG_DEBUG, 0, "Regex substitution failed (%s) (%d)", redirect.name.c_str(), result);
      }
    }
  }
  // A second pass, since a replacement may bring in macros of its own. With the pattern "^old.*"
  // and the replacement "new?from={Url}", "old/x" becomes "new?from={Url}" in the loop and
  // "new?from=old/x" here.
  if ((flags & WEBGET_REDIRECT_EXPAND) != 0 &&
      !String_Expand(url, size, const_cast<char *>(original.c_str()), WebGet_ResolveUrlMacro))
    return false;
  return substituted;
}

// Leaves the source URL alone and works on a copy. When the copy fits but no rule matches, the
// answer is false and buffer still holds the usable URL; an empty buffer marks a URL that did not
// fit.
bool WebGet_ApplyRedirectsTo(uint32_t flags, const char *url, char *buffer, int32_t size) {
  if (url == nullptr || buffer == nullptr || size < 1) return false;
  if (String_Copy(buffer, url, size) >= size) {
    buffer[0] = '\0'; // a cut URL would name another resource
    return false;
  }
  return WebGet_ApplyRedirects(flags, buffer, size);
}

// ---- Publishing to the other process of a run -----------------------------------------

bool WebGet_PublishRedirects() {
  // Sends the whole state each time, not a difference, so a receiver does not depend on having
  // seen earlier notices.
  if (!g_webget.initialized) return false;
  Dictionary *payload = Dictionary_Create();
  {
    // One hold for both halves, so the payload cannot pair old macros with new redirects.
    std::lock_guard<std::recursive_mutex> guard(g_webget.redirect_lock);
    Dictionary *macros = nullptr;
    Dictionary_SetDictionary(payload, "macros", nullptr, &macros);
    Dictionary_Merge(macros, g_webget.macros, DICTIONARY_MERGE_OVERWRITE);
    Dictionary *redirects = nullptr;
    Dictionary_SetDictionary(payload, "redirect", nullptr, &redirects);
    WebGet_RedirectsToDictionary(redirects);
  }
  // Fired outside the lock: observers may call back into the module.
  NotificationCenter_Fire("WebGet", "RedirectChanged", nullptr, payload);
  Dictionary_Release(&payload);
  return true;
}

bool WebGet_PublishRedirectsNow() { return WebGet_PublishRedirects(); }

// Answers true in every case, whether or not the notice was used.
bool WebGet_OnRedirectChanged(void *, const char *, const char *, const char *, Dictionary *info) {
  bool is_remote = false;
  // The process that fired the change already holds its state.
  if (info == nullptr || !Dictionary_GetBoolean(info, "isRemote", &is_remote) || !is_remote)
    return true;
  if (!g_webget.initialized) return true;
  std::lock_guard<std::recursive_mutex> guard(g_webget.redirect_lock);
  Dictionary *child = nullptr;
  // Uses the Put forms on purpose: the Set forms would publish again, and two processes would keep
  // sending each other the same change. Values are merged, so entries missing from the notice
  // stay.
  if (Dictionary_GetDictionary(info, "macros", &child)) WebGet_PutMacrosFromDictionary(child);
  if (Dictionary_GetDictionary(info, "redirect", &child)) WebGet_PutRedirectsFromDictionary(child);
  return true;
}

// ---- Option names --------------------------------------------------------------------

namespace {

// One option word and the bits it stands for. The same table serves both directions, so a text
// written from bits reads back to the same bits.
struct OptionName {
  const char *name;
  uint32_t bits;
};

constexpr OptionName kRedirectFlagNames[] = {
    {"", 0},
    {"Expand", WEBGET_REDIRECT_EXPAND},
    {"Resource", WEBGET_REDIRECT_RESOURCE},
};

// The expression engine's own option bits, in the order texts name them.
constexpr OptionName kCompileOptionNames[] = {
    {"AllowEmptyClass", 0x1},    {"AltBSUX", 0x2},
    {"AltCircumflex", 0x200000}, {"AltVerbNames", 0x400000},
    {"Anchored", 0x80000000},    {"Caseless", 0x8},
    {"DollarEndOnly", 0x10},     {"DotAll", 0x20},
    {"DupNames", 0x40},          {"EndAnchored", 0x20000000},
    {"Extended", 0x80},          {"FirstLine", 0x100},
    {"Literal", 0x2000000},      {"MatchUnsetBackRef", 0x200},
    {"MultiLine", 0x400},        {"NeverBackslashC", 0x100000},
    {"NoAutoCapture", 0x2000},   {"NoAutoPossess", 0x4000},
    {"NoDotStarAnchor", 0x8000}, {"NoStartOptimize", 0x10000},
    {"Ungreedy", 0x40000},
};
// The table holds plain numbers, and this stops the build if the PCRE2 header in use gives one of
// these options another value.
static_assert(PCRE2_ALLOW_EMPTY_CLASS == 0x1 && PCRE2_ALT_BSUX == 0x2 &&
              PCRE2_ALT_CIRCUMFLEX == 0x200000 && PCRE2_ALT_VERBNAMES == 0x400000 &&
              PCRE2_ANCHORED == 0x80000000 && PCRE2_CASELESS == 0x8 &&
              PCRE2_DOLLAR_ENDONLY == 0x10 && PCRE2_DOTALL == 0x20 && PCRE2_DUPNAMES == 0x40 &&
              PCRE2_ENDANCHORED == 0x20000000 && PCRE2_EXTENDED == 0x80 &&
              PCRE2_FIRSTLINE == 0x100 && PCRE2_LITERAL == 0x2000000 &&
              PCRE2_MATCH_UNSET_BACKREF == 0x200 && PCRE2_MULTILINE == 0x400 &&
              PCRE2_NEVER_BACKSLASH_C == 0x100000 && PCRE2_NO_AUTO_CAPTURE == 0x2000 &&
              PCRE2_NO_AUTO_POSSESS == 0x4000 && PCRE2_NO_DOTSTAR_ANCHOR == 0x8000 &&
              PCRE2_NO_START_OPTIMIZE == 0x10000 && PCRE2_UNGREEDY == 0x40000);

// Options for the matching and replacing step, kept apart from the compile options because the
// same bit means different things there: 0x100 is Global here but FirstLine when compiling.
constexpr OptionName kSubstituteOptionNames[] = {
    {"Anchored", 0x80000000},  {"DupNames", 0x40},     {"EndAnchored", 0x20000000},
    {"NotBol", 0x1},           {"NotEol", 0x2},        {"NotEmpty", 0x4},
    {"NotEmptyAtStart", 0x8},  {"Extended", 0x200},    {"Global", 0x100},
    {"Literal", 0x8000},       {"ReplacementOnly", 0x20000}, {"UnknownUnset", 0x800},
    {"UnsetEmpty", 0x400},
};
static_assert(PCRE2_NOTBOL == 0x1 && PCRE2_NOTEOL == 0x2 && PCRE2_NOTEMPTY == 0x4 &&
              PCRE2_NOTEMPTY_ATSTART == 0x8 && PCRE2_SUBSTITUTE_EXTENDED == 0x200 &&
              PCRE2_SUBSTITUTE_GLOBAL == 0x100 && PCRE2_SUBSTITUTE_LITERAL == 0x8000 &&
              PCRE2_SUBSTITUTE_REPLACEMENT_ONLY == 0x20000 &&
              PCRE2_SUBSTITUTE_UNKNOWN_UNSET == 0x800 && PCRE2_SUBSTITUTE_UNSET_EMPTY == 0x400);

// Reads a comma-separated list, ignoring case and the blanks around each field. With the compile
// table "caseless, DotAll" gives 0x8 | 0x20 = 0x28. Unknown words and empty fields add nothing and
// are not reported; NULL gives 0.
template <size_t N> uint32_t OptionsFromText(const OptionName (&table)[N], const char *text) {
  if (text == nullptr) return 0;
  uint32_t bits = 0;
  const char *at = text;
  for (;;) {
    const char *comma = std::strchr(at, ',');
    // The last field has no comma after it and runs to the end of the text.
    size_t length = comma != nullptr ? static_cast<size_t>(comma - at) : std::strlen(at);
    std::string_view field(at, length);
    while (!field.empty() && IsAsciiBlank(field.front())) field.remove_prefix(1);
    while (!field.empty() && IsAsciiBlank(field.back())) field.remove_suffix(1);
    // A field longer than any name names nothing.
    if (field.size() < static_cast<size_t>(kOptionFieldSize))
      for (const OptionName &row : table)
        if (std::strlen(row.name) == field.size() &&
            String_EqualsNIgnoreCase(row.name, field.data(), static_cast<int32_t>(field.size())))
          bits |= row.bits;
    if (comma == nullptr) break;
    at = comma + 1;
  }
  return bits;
}

// Writes the names of the set bits in table order, so 0x28 becomes "Caseless, DotAll" with the
// compile table. Bits that no row covers are left out. No bits at all give an empty text and true,
// while a text that does not fit gives an empty text and false.
template <size_t N>
bool OptionsToText(const OptionName (&table)[N], uint32_t bits, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(buffer);
  if (size < 1) return false;
  buffer[0] = '\0';
  bool fits = true;
  for (const OptionName &row : table) {
    // A row without bits would otherwise match every value, and a row with several bits counts
    // only when all of them are set.
    if (row.bits == 0 || (bits & row.bits) != row.bits) continue;
    // Once one append has not fitted, the short-circuit skips the later ones.
    if (buffer[0] != '\0') fits = fits && String_Append(buffer, ", ", size) < size;
    fits = fits && String_Append(buffer, row.name, size) < size;
  }
  if (!fits) buffer[0] = '\0'; // a cut name would read as another option
  return fits;
}

} // namespace

uint32_t WebGet_CompileOptionsFromText(const char *text) {
  return OptionsFromText(kCompileOptionNames, text);
}
uint32_t WebGet_SubstituteOptionsFromText(const char *text) {
  return OptionsFromText(kSubstituteOptionNames, text);
}
uint32_t WebGet_RedirectFlagsFromText(const char *text) {
  return OptionsFromText(kRedirectFlagNames, text);
}
bool WebGet_CompileOptionsToText(uint32_t bits, char *buffer, int32_t size) {
  return OptionsToText(kCompileOptionNames, bits, buffer, size);
}
bool WebGet_SubstituteOptionsToText(uint32_t bits, char *buffer, int32_t size) {
  return OptionsToText(kSubstituteOptionNames, bits, buffer, size);
}
bool WebGet_RedirectFlagsToText(uint32_t bits, char *buffer, int32_t size) {
  return OptionsToText(kRedirectFlagNames, bits, buffer, size);
}

// ---- Error report throttle -------------------------------------------------------------

bool WebGet_CanReportHostAt(const uint8_t ipv4[4], int32_t port, double now) {
  // Asking is what starts the wait: a true answer counts as the report being made. The time is
  // passed in, so the interval can be followed with chosen values.
  KVT_CHECK_POINTER(ipv4);
  if (!g_webget.initialized) return false;
  std::lock_guard<std::mutex> guard(g_webget.report_lock);
  for (ReportedHost &host : g_webget.reported_hosts) {
    if (std::memcmp(host.ipv4, ipv4, 4) != 0 || host.port != port) continue;
    // A refusal leaves the time as it is, so frequent asking does not push it back. After a report
    // at 100 the next is allowed from 3700: 3699 is refused, 3700 is allowed and moves the limit
    // to 7300.
    if (now < host.next_report) return false;
    host.next_report = now + kReportInterval;
    return true;
  }
  // The first report for this address and port is allowed at once. The entry then stays until
  // WebGet_ClearReportedHosts, so another port on the same address has a wait of its own.
  ReportedHost host{};
  std::memcpy(host.ipv4, ipv4, 4);
  host.port = port;
  host.next_report = now + kReportInterval;
  g_webget.reported_hosts.push_back(host);
  return true;
}

// Uses the monotonic clock, so setting the system time neither shortens nor stretches the wait.
bool WebGet_CanReportHost(const uint8_t ipv4[4], int32_t port) {
  return WebGet_CanReportHostAt(ipv4, port, Time_GetMonotonicSeconds());
}

bool WebGet_ClearReportedHosts() {
  std::lock_guard<std::mutex> guard(g_webget.report_lock);
  g_webget.reported_hosts.clear();
  return true;
}

// ---- Agents and shared transfer settings -------------------------------------------

bool WebGet_GetSystemAgent(char *buffer, int32_t size) {
  KVT_CHECK_POINTER(buffer);
  if (size < 1) return false;
  // Emptied before the first check that can fail, so a false answer leaves an empty text rather
  // than old contents. A text that does not fit is emptied as well, not handed out in part.
  buffer[0] = '\0';
  if (!g_webget.initialized) return false;
  if (String_Copy(buffer, g_webget.system_agent, size) >= size) {
    buffer[0] = '\0';
    return false;
  }
  return true;
}

// Points into the module's own buffer: a later WebGet_SetUserAgent or WebGet_Uninit changes the
// text behind the pointer. It is empty until an agent is set.
const char *WebGet_GetUserAgent() { return g_webget.user_agent; }

// A refused text leaves the earlier agent in place.
bool WebGet_SetUserAgent(const char *text) {
  if (!g_webget.initialized || text == nullptr) return false;
  // The text goes out as a header value: a line break would end it.
  if (std::strpbrk(text, "\r\n") != nullptr) return false;
  String_Copy(g_webget.user_agent, text, sizeof(g_webget.user_agent));
  return true;
}

bool WebGet_GetConnectionReuse() { return g_webget.connection_reuse; }

// ---- Name tables -------------------------------------------------------------------

namespace {

struct CodeName {
  int32_t code;
  const char *name;
};

// Each table starts with its answer for a code that is not listed.
constexpr CodeName kErrorNames[] = {
    {0, "Unknown"},        {900, "Custom"},          {950, "Connect"},
    {954, "BadByteRange"}, {956, "UserAbort"},       {959, "SizeLimit"},
    {960, "Compression"},  {962, "Underflow"},       {963, "Validation"},
    {964, "OS"},           {972, "AuthRequestCancel"}, {976, "InvalidContent"},
    {978, "RangeNotSupported"}, {979, "HashFailure"}, {981, "AuthHeaderNotFound"},
    {982, "AuthNotSupported"},  {985, "RedirectLimit"}, {986, "HeaderCorrupt"},
    {987, "JSON"},         {988, "VCDiff"},          {989, "Storage"},
    {992, "XML"},          {993, "YAML"},            {994, "Network"},
};

// Covers HTTP statuses and the 9xx codes used here for failures that no server sent, so one lookup
// can describe either kind of result.
constexpr CodeName kStatusTexts[] = {
    {0, "Unknown"},
    {100, "Continue"},
    {101, "Switching protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-authoritative information"},
    {204, "No content"},
    {205, "Reset content"},
    {206, "Partial content"},
    {300, "Multiple choices"},
    {301, "Moved permanently"},
    {302, "Moved temporarily"},
    {303, "See other"},
    {304, "Not modified"},
    {305, "Use proxy"},
    {306, "Unused"},
    {307, "Temporary redirect"},
    {400, "Bad request"},
    {401, "Authorization required"},
    {402, "Payment required"},
    {403, "Forbidden"},
    {404, "Object not found"},
    {405, "Method not allowed"},
    {406, "Not acceptable"},
    {407, "Proxy authorization required"},
    {408, "Request timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length required"},
    {412, "Precondition failed"},
    {413, "Request entity too large"},
    {414, "Request-URI too long"},
    {415, "Unsupported media type"},
    {416, "Requested range not satisfiable"},
    {417, "Expectation failed"},
    {500, "Internal server error"},
    {501, "Not implemented"},
    {502, "Bad gateway"},
    {503, "Service unavailable"},
    {504, "Gateway timeout"},
    {505, "HTTP version not supported"},
    {950, "Unable to connect"},
    {954, "Byte range failure"},
    {956, "User abort"},
    {959, "Exceeded size limit"},
    {960, "Error decompressing content"},
    {962, "Underflow"},
    {963, "Failed validation"},
    {964, "OS error"},
    {972, "Authentication request canceled"},
    {976, "Invalid content"},
    {978, "Range requests not supported"},
    {979, "Hash failure"},
    {981, "Authentication header not found"},
    {982, "Unsupported authentication scheme"},
    {985, "Exceeded redirection limit"},
    {986, "Header corrupt"},
    {987, "JSON error"},
    {988, "Error deflating vcdiff content"},
    {989, "Storage"},
    {990, "Request incomplete"},
    {991, "Retry"},
};

// Read in both directions, by WebGet_GetMethodName and WebGet_GetMethodId, so each id and each
// name must appear once.
constexpr CodeName kMethodNames[] = {
    {0, "UNKNOWN"}, {1, "GET"},  {2, "POST"},    {3, "PUT"},     {4, "DELETE"},
    {5, "HEAD"},    {6, "OPTIONS"}, {7, "TRACE"}, {8, "CONNECT"},
};

// Never answers NULL: a code that is not in the table gets the text of the first row, which
// therefore has to stay the fallback. The texts are constants, so callers need not copy or free
// them.
template <size_t N> const char *LookUpName(const CodeName (&table)[N], int32_t code) {
  for (const CodeName &row : table)
    if (row.code == code) return row.name;
  return table[0].name;
}

} // namespace

const char *WebGet_GetErrorName(int32_t code) { return LookUpName(kErrorNames, code); }

const char *WebGet_GetStatusText(int32_t code) { return LookUpName(kStatusTexts, code); }

const char *WebGet_GetMethodName(int32_t id) { return LookUpName(kMethodNames, id); }

// Ignores case, so "get" and "GET" both give 1.
int32_t WebGet_GetMethodId(const char *name) {
  if (name == nullptr) return WEBGET_METHOD_UNKNOWN;
  for (const CodeName &row : kMethodNames)
    if (String_EqualsIgnoreCase(row.name, name)) return row.code;
  return WEBGET_METHOD_UNKNOWN;
}

// ---- Raw header blocks ---------------------------------------------------------------

namespace {

// CR and LF each end a line by themselves, so blocks with bare line feeds are read as well as
// those with CR LF pairs.
bool IsLineEnd(char ch) { return ch == '\r' || ch == '\n'; }
bool IsAlnumAscii(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

constexpr auto StartsWithNoCase = StringView_StartsWithNoCase;

// Answers the first match at or after from, ignoring case. An empty sub is never found, which
// keeps callers that search on from at + 1 from matching at every position.
size_t FindNoCase(std::string_view text, std::string_view sub, size_t from) {
  if (sub.empty() || sub.size() > text.size()) return std::string_view::npos;
  for (size_t i = from; i + sub.size() <= text.size(); i++)
    if (StartsWithNoCase(text.substr(i), sub)) return i;
  return std::string_view::npos;
}

// Answers at most text.size() when at starts within it, so the result can go straight to substr,
// which throws past the end.
size_t SkipBlanks(std::string_view text, size_t at) {
  while (at < text.size() && IsAsciiBlank(text[at])) at++;
  return at;
}

// 99 is larger than any base in use, so a character that is no digit ends the loop in ReadCInteger
// through the same comparison as a digit too large for the base.
int DigitValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return 99;
}

// An integer with C base detection (a leading "0x" is hexadecimal, a leading
// 0 octal) and an optional sign, read from text at *at. False when no digit
// follows or the number does not fit 63 bits; *at is left past the digits.
bool ReadCInteger(std::string_view text, size_t *at, int64_t *value) {
  // Works on a copy of the position; after a false answer the caller's *at is still where it was.
  size_t i = *at;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int base = 10;
  if (i < text.size() && text[i] == '0') {
    base = 8;
    // The prefix counts only when a hexadecimal digit follows. "0x1f" reads as 31, while "0x"
    // followed by "g" reads as 0 and leaves the position on the "x". The zero of an octal number
    // stays a digit, so a plain "0" is read as well.
    if (i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        DigitValue(text[i + 2]) < 16) {
      base = 16;
      i += 2;
    }
  }
  size_t first = i;
  uint64_t magnitude = 0;
  while (i < text.size() && DigitValue(text[i]) < base) {
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(DigitValue(text[i]));
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
    i++;
  }
  // Catches an empty text, a lone sign and text that starts with something else.
  if (i == first) return false;
  *at = i;
  *value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

} // namespace

// Answers the first line with this name, ignoring case, without its line end and as a view into
// block. The scan does not stop at the empty line after the headers, so pass the header block
// without the body. A miss has a null data pointer, which WebGet_FindHeader tests.
std::string_view WebGet_FindHeaderLine(std::string_view block, const char *name) {
  if (name == nullptr || name[0] == '\0') return {};
  std::string_view wanted(name);
  size_t at = 0;
  while (at < block.size()) {
    size_t end = at;
    while (end < block.size() && !IsLineEnd(block[end])) end++;
    std::string_view line = block.substr(at, end - at);
    // The colon must follow the name directly, so looking for "Content-Type" passes over
    // "Content-Type-Extra: x", where a dash stands at that place.
    if (line.size() > wanted.size() && line[wanted.size()] == ':' &&
        StartsWithNoCase(line, wanted))
      return line;
    // Past the line end: a CR LF pair, or a lone CR or LF.
    if (end < block.size() && block[end] == '\r') end++;
    if (end < block.size() && block[end] == '\n') end++;
    at = end;
  }
  return {};
}

// Splits "Content-Type: text/html" into "Content-Type" and "text/html". Both are views into line,
// so they live only as long as the text behind it. Both are empty on false. An empty value is
// accepted: "X:" gives the name "X" and true.
bool WebGet_SplitHeaderLine(std::string_view line, std::string_view *name,
                            std::string_view *value) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(value);
  *name = {};
  *value = {};
  size_t crlf = line.find("\r\n");
  if (crlf != std::string_view::npos) line = line.substr(0, crlf);
  while (!line.empty() && IsAsciiBlank(line.back())) line.remove_suffix(1);
  if (line.size() < 2) return false;
  // Searching from the second character keeps a leading colon in the name, so ":status: 200"
  // splits into ":status" and "200".
  size_t colon = line.find(':', 1);
  if (colon == std::string_view::npos) return false;
  *name = line.substr(0, colon);
  *value = line.substr(SkipBlanks(line, colon + 1));
  return true;
}

// On success block is moved forward to the start of the line found, not past it. To look for
// another header of the same name, the caller must step over that line first. On a miss block is
// unchanged and value is empty.
bool WebGet_FindHeader(std::string_view *block, const char *name, std::string_view *value) {
  KVT_CHECK_POINTER(block);
  KVT_CHECK_POINTER(value);
  *value = {};
  std::string_view rest = *block;
  for (;;) {
    std::string_view line = WebGet_FindHeaderLine(rest, name);
    if (line.data() == nullptr) return false;
    std::string_view line_name;
    if (WebGet_SplitHeaderLine(line, &line_name, value) && !line_name.empty()) {
      block->remove_prefix(static_cast<size_t>(line.data() - block->data()));
      return true;
    }
    rest.remove_prefix(static_cast<size_t>(line.data() + line.size() - rest.data()));
  }
}

// Takes one item off a ';' list and leaves the remainder in rest for the next call. "text/html;
// charset=utf-8" gives the name "text/html" without a parameter, then "charset" with "utf-8", then
// false. As value is passed by copy, the caller may hand in the same view as value and as the
// target of rest.
bool WebGet_NextHeaderParameter(std::string_view value, std::string_view *rest,
                                std::string_view *name, std::string_view *parameter) {
  KVT_CHECK_POINTER(rest);
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(parameter);
  *name = {};
  *parameter = {};
  *rest = {};
  size_t start = SkipBlanks(value, 0);
  // Only blanks are left: the list is finished. An empty item before a ';' is not the end and
  // answers true with an empty name.
  if (start == value.size()) return false;
  size_t end = start;
  while (end < value.size() && value[end] != ';' && !IsLineEnd(value[end])) end++;
  std::string_view item = value.substr(start, end - start);
  // Steps over the ';' or the line end that stopped the item. Without one, rest stays empty and
  // the next call answers false.
  if (end < value.size()) *rest = value.substr(end + 1);
  size_t equals = item.find('=');
  if (equals == std::string_view::npos) {
    *name = item;
    return true;
  }
  *name = item.substr(0, equals);
  *parameter = item.substr(SkipBlanks(item, equals + 1));
  return true;
}

// Copies the value of name=value out of a header value, without its quotes. Unlike the view
// functions it writes into the caller's buffer, at most max_value - 1 bytes and a NUL. False
// leaves the buffer empty.
bool WebGet_HeaderValueExtractParameter(std::string_view value, const char *name, char *buffer,
                                        int32_t max_value) {
  KVT_ASSERT(max_value > 0, "%s: max_value must be greater than zero",
             "WebGet_HeaderValueExtractParameter");
  KVT_CHECK_POINTER(buffer);
  buffer[0] = '\0';
  if (name == nullptr || name[0] == '\0') return false;
  std::string_view wanted(name);
  size_t found = std::string_view::npos;
  // Goes on past occurrences that only look like the name. In 'form-data; filename="x"' a search
  // for "name" meets the tail of "filename" first and must not take it.
  for (size_t at = FindNoCase(value, wanted, 0); at != std::string_view::npos;
       at = FindNoCase(value, wanted, at + 1)) {
    size_t after = at + wanted.size();
    if (after >= value.size() || value[after] != '=') continue;
    size_t back = at;
    while (back > 0 && value[back - 1] == ' ') back--;
    // A real parameter starts the value or follows a separator, with only spaces between. In
    // 'form-data; name="a b"' the step back from "name" ends at the ';', so it is accepted and the
    // value is "a b".
    if (back == 0 || value[back - 1] == ',' || value[back - 1] == ';' || value[back - 1] == ':') {
      found = at;
      break;
    }
  }
  if (found == std::string_view::npos) return false;
  if (found > 0 && IsAlnumAscii(value[found - 1])) return false;
  size_t start = found + wanted.size() + 1;
  size_t end = start;
  // A quoted value may hold spaces, commas and semicolons and ends at the same quote character, or
  // at the end of the text if that is missing. An unquoted one ends at the first of those
  // separators or at a CR LF.
  if (start < value.size() && (value[start] == '"' || value[start] == '\'')) {
    char quote = value[start++];
    end = start;
    while (end < value.size() && value[end] != quote) end++;
  } else {
    while (end < value.size() && value[end] != ' ' && value[end] != ',' && value[end] != ';' &&
           !(value[end] == '\r' && end + 1 < value.size() && value[end + 1] == '\n'))
      end++;
  }
  size_t count = std::min(end - start, static_cast<size_t>(max_value - 1));
  std::memcpy(buffer, value.data() + start, count);
  buffer[count] = '\0';
  return true;
}

// Reads a byte range request. "bytes=0-499" gives 0 and 499, "bytes=500-" gives 500 and -1, and
// "bytes=-500" gives -500 and -1. An end of -1 thus means up to the last byte, and a negative
// start counts from the end. Every false answer leaves 0 and -1.
bool WebGet_ParseRange(std::string_view text, int64_t *start, int64_t *end) {
  KVT_CHECK_POINTER(start);
  KVT_CHECK_POINTER(end);
  *start = 0;
  *end = -1;
  size_t at = FindNoCase(text, "bytes", 0);
  if (at == std::string_view::npos) return false;
  at = SkipBlanks(text, at + 5);
  if (at >= text.size() || text[at] != '=') return false;
  at = SkipBlanks(text, at + 1);
  // Only the first range of a list is read.
  text = text.substr(0, std::min(text.size(), text.find(',', at)));
  int64_t first = 0;
  // A dash in front of the number marks the suffix form, so it has to be handled before
  // ReadCInteger could take it as a sign.
  if (at < text.size() && text[at] == '-') {
    // The suffix form: the last N bytes. A suffix of none is unsatisfiable.
    size_t digits = at + 1;
    if (digits < text.size() && (text[digits] == '-' || text[digits] == '+')) return false;
    if (!ReadCInteger(text, &digits, &first) || first <= 0) return false;
    *start = -first;
    return true;
  }
  if (at < text.size() && text[at] == '+') return false;
  if (!ReadCInteger(text, &at, &first)) return false;
  // No dash, or nothing but blanks after it, leaves the range open and end at -1.
  size_t dash = text.find('-', at);
  if (dash == std::string_view::npos) {
    *start = first;
    return true;
  }
  size_t after = SkipBlanks(text, dash + 1);
  if (after == text.size()) {
    *start = first;
    return true;
  }
  int64_t last = 0;
  if (text[after] == '-' || text[after] == '+' || !ReadCInteger(text, &after, &last)) return false;
  *start = first;
  *end = last;
  // A range that runs backwards, such as "bytes=9-5", is refused and the outputs go back to their
  // defaults. Equal ends are fine: "bytes=5-5" is one byte.
  if (last >= first) return true;
  *start = 0;
  *end = -1;
  return false;
}

bool WebGet_ParseContentRange(std::string_view text, int64_t *start, int64_t *end,
                              int64_t *total) {
  KVT_CHECK_POINTER(start);
  KVT_CHECK_POINTER(end);
  KVT_CHECK_POINTER(total);
  *start = 0;
  *end = -1;
  *total = -1;
  size_t at = FindNoCase(text, "bytes", 0);
  if (at == std::string_view::npos) return false;
  at += 5;
  if (at >= text.size() || text[at] != ' ') return false;
  while (at < text.size() && text[at] == ' ') at++;
  if (at >= text.size() || text[at] == '*') return false;
  // Unsigned numbers only: a sign is as malformed as a negative value.
  int64_t first = 0, last = 0, size = -1;
  if (text[at] == '-' || text[at] == '+' || !ReadCInteger(text, &at, &first)) return false;
  size_t slash_limit = text.find('/', at);
  size_t dash = text.find('-', at);
  // The dash must belong to the range, before the slash: "bytes 5/10-20" is refused. Without any
  // slash the limit is npos and this test passes; the search for the slash below then refuses the
  // text.
  if (dash == std::string_view::npos || dash > slash_limit) return false;
  at = dash + 1;
  if (at >= text.size() || text[at] == '-' || text[at] == '+' || !ReadCInteger(text, &at, &last))
    return false;
  size_t slash = text.find('/', at);
  if (slash == std::string_view::npos) return false;
  at = slash + 1;
  if (at >= text.size() || IsLineEnd(text[at])) return false;
  if (text[at] != '*') {
    if (text[at] == '-' || text[at] == '+' || !ReadCInteger(text, &at, &size)) return false;
  }
  if (last < first) return false;
  *start = first;
  *end = last;
  *total = size;
  return true;
}

// Reads the number after the first space: in "HTTP/1.1 200 OK" the space is at 8 and the number
// starts at 9. A second space directly after the first is not skipped and makes the call fail.
bool WebGet_ParseStatusCode(const char *line, int32_t length, int32_t *code) {
  KVT_CHECK_POINTER(code);
  *code = 0;
  if (line == nullptr || length <= 0) return false;
  std::string_view text(line, static_cast<size_t>(length));
  size_t at = text.find(' ');
  if (at == std::string_view::npos) return false;
  at++;
  int64_t value = 0;
  if (!ReadCInteger(text, &at, &value) || value > INT32_MAX || value < INT32_MIN) return false;
  *code = static_cast<int32_t>(value);
  // Codes under 100 answer false, though *code then still holds the number that was read.
  return value > 99;
}

// Answers what follows the second space, so "HTTP/1.1 404 Not Found" gives "Not Found" with its
// inner space kept. The view points into line.
std::string_view WebGet_GetStatusReason(std::string_view line) {
  size_t end = 0;
  while (end < line.size() && !IsLineEnd(line[end])) end++;
  line = line.substr(0, end);
  size_t first = line.find(' ');
  // When there is no reason the view is empty but still points at the end of the line, so its data
  // pointer is not null merely because the reason is missing.
  if (first == std::string_view::npos) return line.substr(line.size());
  size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return line.substr(line.size());
  std::string_view reason = line.substr(SkipBlanks(line, second + 1));
  while (!reason.empty() && IsAsciiBlank(reason.back())) reason.remove_suffix(1);
  return reason;
}

// Moves the cursor to the first character after the line end. A run of line ends is taken in one
// step, empty lines included: in "A\r\n\r\nB" the cursor goes from 0 to 5. It may come to rest at
// length.
bool WebGet_SkipLine(const char *text, int32_t length, int32_t *cursor) {
  KVT_CHECK_POINTER(cursor);
  if (text == nullptr || *cursor < 0 || *cursor >= length) return false;
  int32_t at = *cursor;
  while (at < length && !IsLineEnd(text[at])) at++;
  // A last line without a line end is not skipped, and the cursor stays where it was.
  if (at == length) return false;
  while (at < length && IsLineEnd(text[at])) at++;
  *cursor = at;
  return true;
}

namespace {

// Stores the first line as a list without a key, one string per word. "HTTP/1.1 404 Not Found"
// gives four items. Runs of spaces count as one separator, so extra spaces are not kept.
void AddFirstLineWords(Dictionary *dict, std::string_view line) {
  Dictionary *words = nullptr;
  Dictionary_AddList(dict, nullptr, &words, nullptr);
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') at++;
    size_t end = at;
    while (end < line.size() && line[end] != ' ') end++;
    if (end > at) {
      DictionaryItem *item = nullptr;
      Dictionary_AddItem(words, nullptr, &item);
      Dictionary_ItemSetKind(words, item, DICTIONARY_KIND_STRING);
      Dictionary_ItemSetValue(words, item, line.data() + at, static_cast<int32_t>(end - at));
    }
    at = end;
  }
}

// A name a key cannot hold whole: one holding a NUL (keys end at it) or
// longer than a key (it would be cut, into another header's name).
bool NameIsCut(std::string_view name) {
  return name.find('\0') != std::string_view::npos ||
         name.size() > static_cast<size_t>(DICTIONARY_MAX_KEY_LENGTH);
}

// A header or cookie name as the peer sent it: a leading '#' or '.' is part
// of the name, never the dictionary's private-item mark (".Content-Type" is
// not "Content-Type").
void SetLiteralKey(Dictionary *level, DictionaryItem *item, std::string_view key) {
  // The mode belongs to the whole dictionary, so it is turned off for this one key and then put
  // back for the caller.
  bool prefix_mode = Dictionary_GetHashPrefixMode(level);
  if (prefix_mode) Dictionary_SetHashPrefixMode(level, false);
  Dictionary_ItemSetKeyN(level, item, key.data(), static_cast<int32_t>(key.size()));
  if (prefix_mode) Dictionary_SetHashPrefixMode(level, true);
}

// The names of a cookie line's pairs (each piece, after its leading blanks,
// up to its '=') are whole keys.
bool CookieNamesAreWhole(std::string_view value) {
  size_t at = 0;
  // The bound includes value.size() so that an empty last piece is visited too. The step past a
  // missing ';' goes to size + 1 and ends the loop.
  while (at <= value.size()) {
    size_t end = value.find(';', at);
    if (end == std::string_view::npos) end = value.size();
    std::string_view piece = value.substr(at, end - at);
    size_t start = piece.find_first_not_of(" \t");
    if (start == std::string_view::npos) start = piece.size();
    // For a piece without '=' the find gives npos, and the huge count that results is cut by
    // substr to the rest of the piece, which then counts as the name.
    if (NameIsCut(piece.substr(start, piece.find('=', start) - start))) return false;
    at = end + 1;
  }
  return true;
}

// False for a name that a key cannot hold whole: the cut name would be
// another header.
bool AddHeaderLine(Dictionary *dict, std::string_view line) {
  DictionaryItem *item = nullptr;
  // As in WebGet_SplitHeaderLine, a colon in first place belongs to the name. The size test covers
  // lines of a single character.
  size_t colon = line.size() > 1 ? line.find(':', 1) : std::string_view::npos;
  if (colon == std::string_view::npos) {
    // Kept under its whole text, without a value.
    if (NameIsCut(line)) return false;
    // The item gets no kind; WebGet_HeadersToText goes by that to write the line back without ":
    // ".
    Dictionary_AddItem(dict, nullptr, &item);
    SetLiteralKey(dict, item, line);
    return true;
  }
  std::string_view key = line.substr(0, colon);
  std::string_view value = line.substr(SkipBlanks(line, colon + 1));
  // Checked before an item is added, so a refused line leaves nothing half-built in the
  // dictionary.
  if (NameIsCut(key)) return false;
  // Covers both "Cookie" and "Set-Cookie". Their value becomes a child dictionary of pairs instead
  // of one string, so "a=1; b=2" can be looked up by cookie name.
  if (key.find("Cookie") != std::string_view::npos) {
    if (!CookieNamesAreWhole(value)) return false;
    Dictionary *pairs = nullptr;
    Dictionary_AddDictionary(dict, nullptr, &pairs, &item);
    SetLiteralKey(dict, item, key);
    // The pairs are read by the dictionary itself, so the mode has to be off during the parse for
    // a cookie name starting with '#' or '.' to be taken literally, as SetLiteralKey does for a
    // single key.
    bool prefix_mode = Dictionary_GetHashPrefixMode(pairs);
    Dictionary_SetHashPrefixMode(pairs, false);
    Dictionary_ParseDelimited(pairs, value.data(), static_cast<int32_t>(value.size()), '=', ';');
    Dictionary_SetHashPrefixMode(pairs, prefix_mode);
    return true;
  }
  Dictionary_AddItem(dict, nullptr, &item);
  SetLiteralKey(dict, item, key);
  Dictionary_ItemSetKind(dict, item, DICTIONARY_KIND_STRING);
  Dictionary_ItemSetValue(dict, item, value.data(), static_cast<int32_t>(value.size()));
  return true;
}

} // namespace

// The first line that is not empty is taken as the request or status line: stored as a word list
// with with_first_line, otherwise dropped. Pass a block that has one, or its first header is lost.
// Empty lines are skipped and do not end the parse, so a body must not be included. After false,
// the lines read before the refused one remain in dict.
bool WebGet_ParseHeaders(const char *block, int32_t length, Dictionary *dict,
                         bool with_first_line) {
  KVT_CHECK_POINTER(dict);
  if (block == nullptr || length <= 0) return false;
  std::string_view text(block, static_cast<size_t>(length));
  size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    while (at < text.size() && IsLineEnd(text[at])) at++;
    if (at == text.size()) break;
    size_t end = at;
    while (end < text.size() && !IsLineEnd(text[end])) end++;
    std::string_view line = text.substr(at, end - at);
    if (first) {
      if (with_first_line) AddFirstLineWords(dict, line);
      first = false;
    } else if (!AddHeaderLine(dict, line)) {
      return false;
    }
    at = end;
  }
  return true;
}

namespace {

// Lets WebGet_HeadersToText tell the first element of a level, before which no separator is
// written.
DictionaryItem *FirstItemOf(Dictionary *level) {
  DictionaryItem *item = nullptr;
  Dictionary_GetFirstItem(level, &item);
  return item;
}

// Appends to a bounded text; remembers a cut and a line break inside a piece.
struct HeaderWriter {
  char *buffer;
  int32_t size;
  // Characters written so far, without the NUL that follows them.
  int32_t length;
  bool failed;

  void Put(const char *text, size_t count, bool is_data) {
    // A failure sticks: later calls do nothing, so callers can chain pieces and look at failed
    // once at the end.
    if (failed) return;
    // Only text taken from the dictionary is checked. A line break inside a name or value would
    // start a header line of its own, while the writer's own "\r\n" is passed with is_data false.
    if (is_data && std::memchr(text, '\r', count) != nullptr) failed = true;
    if (is_data && std::memchr(text, '\n', count) != nullptr) failed = true;
    // A NUL would end the text there and lose what follows.
    if (is_data && std::memchr(text, '\0', count) != nullptr) failed = true;
    // Equal counts as too long, to leave room for the NUL. With size 10 and length 7, two more
    // characters fit and three do not.
    if (failed || count >= static_cast<size_t>(size - length)) {
      failed = true;
      return;
    }
    std::memcpy(buffer + length, text, count);
    length += static_cast<int32_t>(count);
    buffer[length] = '\0';
  }
  void Put(const char *text, bool is_data) { Put(text, std::strlen(text), is_data); }
};

} // namespace

// The reverse of WebGet_ParseHeaders: a word list "HTTP/1.1", "200", "OK" and an item
// "Content-Type" holding "text/html" give "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n".
// Whatever would not read back as the same items makes the call fail. It is all or nothing: false
// leaves an empty buffer.
bool WebGet_HeadersToText(Dictionary *dict, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(buffer);
  if (size < 1) return false;
  buffer[0] = '\0';
  KVT_CHECK_POINTER(dict);
  HeaderWriter out{buffer, size, 0, false};
  DictionaryItem *item = nullptr;
  bool first = true;
  for (Dictionary_GetFirstItem(dict, &item); item != nullptr && !out.failed;
       Dictionary_ItemGetNext(dict, item, &item)) {
    const char *key = nullptr;
    int32_t kind = Dictionary_ItemGetKind(dict, item);
    if (Dictionary_ItemGetKey(dict, item, &key)) {
      out.Put(key, true);
      // A line read without ':' has no value: its name alone reads back the same.
      if (kind != DICTIONARY_KIND_UNKNOWN && kind != DICTIONARY_KIND_NULL) out.Put(": ", false);
    }
    Dictionary *child = nullptr;
    // A list is the status or request line only as the very first item, where WebGet_ParseHeaders
    // puts it. Its words are joined with single spaces.
    if (kind == DICTIONARY_KIND_LIST && first) {
      Dictionary_ItemGetChild(dict, item, &child);
      // An empty first line is skipped by the parse, which would then take
      // the next header for the status line.
      if (FirstItemOf(child) == nullptr) out.failed = true;
      DictionaryItem *word = nullptr;
      for (Dictionary_GetFirstItem(child, &word); word != nullptr;
           Dictionary_ItemGetNext(child, word, &word)) {
        const char *text = nullptr;
        int32_t length = 0;
        if (word != FirstItemOf(child)) out.Put(" ", false);
        if (Dictionary_ItemGetText(child, word, &text, &length) && text != nullptr)
          out.Put(text, static_cast<size_t>(length), true);
      }
    } else if (kind == DICTIONARY_KIND_STRING) {
      const char *text = nullptr;
      int32_t length = 0;
      if (Dictionary_ItemGetText(dict, item, &text, &length) && text != nullptr)
        out.Put(text, static_cast<size_t>(length), true);
    } else if (kind == DICTIONARY_KIND_DICTIONARY) {
      Dictionary_ItemGetChild(dict, item, &child);
      DictionaryItem *pair = nullptr;
      for (Dictionary_GetFirstItem(child, &pair); pair != nullptr;
           Dictionary_ItemGetNext(child, pair, &pair)) {
        const char *name = nullptr;
        const char *text = nullptr;
        int32_t length = 0;
        // Pairs are joined by ';' alone. The blanks that followed it in the received line are not
        // restored.
        if (pair != FirstItemOf(child)) out.Put(";", false);
        if (Dictionary_ItemGetKey(child, pair, &name)) out.Put(name, true);
        // A bare attribute ("HttpOnly") was read as a Boolean: its name alone.
        // Without a name it would be nothing between two ';', which the parse
        // skips.
        if (Dictionary_ItemGetKind(child, pair) == DICTIONARY_KIND_BOOLEAN) {
          if (name == nullptr || name[0] == '\0') out.failed = true;
          continue;
        }
        out.Put("=", false);
        if (Dictionary_ItemGetText(child, pair, &text, &length) && text != nullptr)
          out.Put(text, static_cast<size_t>(length), true);
      }
    }
    out.Put("\r\n", false);
    first = false;
  }
  // The empty line that closes a header block. It is written even when the dictionary has no
  // items.
  out.Put("\r\n", false);
  // Covers a full buffer as well as refused content, and wipes what was already written so that a
  // partial block cannot be sent by mistake.
  if (out.failed) {
    buffer[0] = '\0';
    return false;
  }
  return true;
}

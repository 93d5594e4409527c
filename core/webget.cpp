#include "core/webget.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"

namespace {

const char kModule[] = "core/webget";

struct Redirect {
  std::string name;
  std::string pattern;
  std::string replacement;
  uint32_t flags = 0;
  uint32_t compile_options = 0;
  uint32_t substitute_options = 0;
  bool is_mutable = false;
  pcre2_code *code = nullptr;
};

struct WebGetState {
  bool initialized = false;
  ClassObject instance{}; // the id pages see, then the class id
  std::mutex redirect_lock; // guards the macros and the redirect list
  Dictionary *macros = nullptr;
  std::vector<Redirect> redirects; // in insertion order
};

WebGetState g_webget;

bool SameName(const std::string &a, const char *b) { return String_EqualsIgnoreCase(a.c_str(), b); }

void FreeRedirects() {
  for (Redirect &redirect : g_webget.redirects) pcre2_code_free(redirect.code);
  g_webget.redirects.clear();
}

} // namespace

bool WebGet_Init() {
  KVT_ASSERT(!g_webget.initialized, "WebGet already initialized");
  std::memset(&g_webget.instance, 0, sizeof(g_webget.instance));
  Class_GenerateInstanceId(g_webget.instance.InstanceId);
  g_webget.instance.ClassId = WEBGET_CLASS_ID;
  g_webget.macros = Dictionary_Create();
  Dictionary_SetCaseSensitive(g_webget.macros, false);
  g_webget.initialized = true;
  return true;
}

bool WebGet_Uninit() {
  KVT_ASSERT(g_webget.initialized, "WebGet not initialized");
  std::lock_guard<std::mutex> guard(g_webget.redirect_lock);
  FreeRedirects();
  Dictionary_Release(&g_webget.macros);
  std::memset(&g_webget.instance, 0, sizeof(g_webget.instance));
  g_webget.initialized = false;
  return true;
}

bool WebGet_IsInitialized() { return g_webget.initialized; }

const char *WebGet_GetInstanceId() {
  KVT_ASSERT(g_webget.initialized, "WebGet not initialized");
  return g_webget.instance.InstanceId;
}

// ---- Macros ----------------------------------------------------------------------

bool WebGet_ResolveMacro(void *, const char *name, const char *, char *out, int32_t size) {
  if (!g_webget.initialized || name == nullptr || out == nullptr || size < 1) return false;
  std::lock_guard<std::mutex> guard(g_webget.redirect_lock);
  const char *text = nullptr;
  if (!Dictionary_GetString(g_webget.macros, name, &text) || text == nullptr) return false;
  // A cut value would make another URL.
  return String_Copy(out, text, size) < size;
}

bool WebGet_ResolveUrlMacro(void *context, const char *name, const char *arguments, char *out,
                            int32_t size) {
  if (name != nullptr && context != nullptr && String_EqualsIgnoreCase(name, "Url")) {
    const char *url = static_cast<const char *>(context);
    return String_Copy(out, url, size) < size;
  }
  return WebGet_ResolveMacro(nullptr, name, arguments, out, size);
}

bool WebGet_PutMacro(const char *name, const char *value) {
  if (!g_webget.initialized || name == nullptr || name[0] == '\0') return false;
  std::lock_guard<std::mutex> guard(g_webget.redirect_lock);
  return Dictionary_SetString(g_webget.macros, name, value != nullptr ? value : "");
}

bool WebGet_SetMacro(const char *name, const char *value) { return WebGet_PutMacro(name, value); }

bool WebGet_RemoveMacro(const char *name) {
  if (!g_webget.initialized || name == nullptr) return false;
  std::lock_guard<std::mutex> guard(g_webget.redirect_lock);
  return Dictionary_Remove(g_webget.macros, name);
}

// ---- Redirects ---------------------------------------------------------------------

bool WebGet_PutRedirect(const char *name, uint32_t flags, bool is_mutable, const char *pattern,
                        const char *replacement, uint32_t compile_options,
                        uint32_t substitute_options) {
  if (!g_webget.initialized || name == nullptr || name[0] == '\0' || pattern == nullptr)
    return false;
  std::lock_guard<std::mutex> guard(g_webget.redirect_lock);
  Redirect *existing = nullptr;
  for (Redirect &redirect : g_webget.redirects)
    if (SameName(redirect.name, name)) {
      existing = &redirect;
      break;
    }
  if (existing != nullptr && !existing->is_mutable) {
    KVT_LOG(LOG_WARNING, 0, "Attempted to overwrite immutable redirect (%s)", name);
    return false;
  }
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   compile_options, &error, &offset, nullptr);
  if (code == nullptr) {
    KVT_LOG(LOG_DEBUG, 0, "Failed to compile regex redirect (%s:%zu) (%d)", name,
            static_cast<size_t>(offset), error);
    return false;
  }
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
  existing->is_mutable = is_mutable;
  existing->code = code;
  return true;
}

bool WebGet_SetRedirect(const char *name, uint32_t flags, bool is_mutable, const char *pattern,
                        const char *replacement, uint32_t compile_options,
                        uint32_t substitute_options) {
  return WebGet_PutRedirect(name, flags, is_mutable, pattern, replacement, compile_options,
                            substitute_options);
}

bool WebGet_RemoveRedirect(const char *name) {
  if (!g_webget.initialized || name == nullptr) return false;
  std::lock_guard<std::mutex> guard(g_webget.redirect_lock);
  for (auto it = g_webget.redirects.begin(); it != g_webget.redirects.end(); ++it) {
    if (!SameName(it->name, name)) continue;
    if (!it->is_mutable) {
      KVT_LOG(LOG_WARNING, 0, "Attempted to remove immutable redirect (%s)", name);
      return false;
    }
    pcre2_code_free(it->code);
    g_webget.redirects.erase(it);
    return true;
  }
  return false;
}

bool WebGet_ClearRedirects() {
  if (!g_webget.initialized) return false;
  std::lock_guard<std::mutex> guard(g_webget.redirect_lock);
  FreeRedirects();
  Dictionary_Clear(g_webget.macros);
  return true;
}

int32_t WebGet_GetRedirectCount() {
  std::lock_guard<std::mutex> guard(g_webget.redirect_lock);
  return static_cast<int32_t>(g_webget.redirects.size());
}

bool WebGet_ApplyRedirects(uint32_t flags, char *url, int32_t size) {
  if (!g_webget.initialized || url == nullptr || size < 2) return false;
  // The URL as it was passed in: what the "Url" macro gives afterwards.
  std::string original(url, strnlen(url, WEBGET_URL_SIZE - 1));
  if ((flags & WEBGET_REDIRECT_EXPAND) != 0 && !String_Expand(url, size, nullptr, WebGet_ResolveMacro))
    return false;
  bool substituted = false;
  {
    std::lock_guard<std::mutex> guard(g_webget.redirect_lock);
    std::vector<char> work(WEBGET_URL_SIZE);
    for (const Redirect &redirect : g_webget.redirects) {
      if ((redirect.flags & WEBGET_REDIRECT_RESOURCE) != (flags & WEBGET_REDIRECT_RESOURCE))
        continue;
      std::fill(work.begin(), work.end(), '\0');
      PCRE2_SIZE length = static_cast<PCRE2_SIZE>(std::min<int32_t>(size, WEBGET_URL_SIZE) - 1);
      pcre2_match_data *match = pcre2_match_data_create_from_pattern(redirect.code, nullptr);
      int result = pcre2_substitute(
          redirect.code, reinterpret_cast<PCRE2_SPTR>(url), PCRE2_ZERO_TERMINATED, 0,
          redirect.substitute_options, match, nullptr,
          reinterpret_cast<PCRE2_SPTR>(redirect.replacement.c_str()), PCRE2_ZERO_TERMINATED,
          reinterpret_cast<PCRE2_UCHAR *>(work.data()), &length);
      pcre2_match_data_free(match);
      if (result > 0) {
        KVT_LOG(LOG_DEBUG, 0, "Regex substitution %s to %s", url, work.data());
        String_Copy(url, work.data(), size);
        substituted = true;
      } else if (result < 0) {
        KVT_LOG(LOG_DEBUG, 0, "Regex substitution failed (%s) (%d)", redirect.name.c_str(), result);
      }
    }
  }
  if ((flags & WEBGET_REDIRECT_EXPAND) != 0 &&
      !String_Expand(url, size, const_cast<char *>(original.c_str()), WebGet_ResolveUrlMacro))
    return false;
  return substituted;
}

bool WebGet_ApplyRedirectsTo(uint32_t flags, const char *url, char *buffer, int32_t size) {
  if (url == nullptr || buffer == nullptr || size < 1) return false;
  if (String_Copy(buffer, url, size) >= size) {
    buffer[0] = '\0'; // a cut URL would name another resource
    return false;
  }
  return WebGet_ApplyRedirects(flags, buffer, size);
}

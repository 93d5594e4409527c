// Response-header rules and the cross-origin whitelist (see
// browser/cef/regexheaderfilter.h).
#include "browser/cef/regexheaderfilter.h"

// Rewrites response headers by regular expression for pages whose URL matches configured
// wildcards, and keeps the list of hosts the skin's own origins may read across origins.
// RegexHeaderFilter_Load turns a dictionary into rule sets and then derives the whitelist from
// their URL patterns, so the sets must be in place first. RegexHeaderFilter_Apply later picks the
// sets that match a URL and runs their rules over each header, while
// RegexHeaderFilter_IsWhitelisted only reads the derived entries. Everything lives in one global
// without a lock, so callers stay on one thread. pcre2.h needs the code unit width defined before
// it is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstring>
#include <memory>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"
#include "core/strw.h"
#include "core/url.h"
#include "skin/skinapp.h"
#include "workflow/workflowapp.h"

static const char kModule[] = "browser/cef/regexheaderfilter";

namespace {

// Lets unique_ptr release a compiled pattern through PCRE2, which allocated it; plain delete would
// be wrong here.
struct CodeFree {
  void operator()(pcre2_code *code) const { pcre2_code_free(code); }
};

struct HeaderRule {
  // Both texts are stored with their macros already expanded, so a later change of a macro takes
  // effect only after a new load.
  std::string pattern;
  std::string replacement;
  // Compiled at first use and kept; a pattern that fails is tried again.
  std::unique_ptr<pcre2_code, CodeFree> code;
};

struct HeaderRules {
  std::string name; // compared ignoring case
  // Kept in configuration order, because each rule works on the result of the one before it.
  std::vector<HeaderRule> rules;
};

struct RuleSet {
  // One match among these is enough to select the whole set.
  std::vector<std::u16string> url_patterns;
  std::vector<HeaderRules> headers;
};

struct WhitelistEntry {
  // The page's side of the pair; scheme and host below describe the target it may read.
  std::string source_origin; // scheme://host[:port]
  std::string scheme;
  std::string host;
  // When set, "example.com" also covers "a.example.com"; the bare host is covered either way.
  bool allow_subdomains;
};

struct MatchContextFree {
  void operator()(pcre2_match_context *context) const { pcre2_match_context_free(context); }
};

struct RegexHeaderFilterGlobals {
  // Apply holds pointers into this vector while it runs, so nothing may add or clear sets during a
  // rewrite.
  std::vector<RuleSet> sets;
  std::vector<WhitelistEntry> whitelist;
  std::string content_origin;
  std::string dev_origin;
  std::unique_ptr<pcre2_match_context, MatchContextFree> match_context;
};

RegexHeaderFilterGlobals g_regexheaderfilter;

// The scheme and authority of url: the text before its path.
std::string OriginOf(const char *url) {
  if (url == nullptr || url[0] == '\0') return "";
  const char *path = nullptr;
  if (!Url_FindPath(url, &path) || path == nullptr) return url;
  return std::string(url, static_cast<size_t>(path - url));
}

// The walk callbacks answer true to go on to the next item.
bool AddUrlPatternFn(void *user, const char *text) {
  auto *set = static_cast<RuleSet *>(user);
  // Empty entries are skipped but still answer true, since false would end the walk and lose the
  // patterns after them.
  if (text == nullptr || text[0] == '\0') return true;
  // The buffer has room for the text and its terminator. Going through c_str() afterwards stops at
  // the first NUL, so the unused tail of a shortened text does not become part of the pattern.
  std::string decoded(strlen(text) + 1, '\0');
  StringW_DecodeNumericEntities(text, decoded.data(), static_cast<int32_t>(decoded.size()));
  set->url_patterns.push_back(StringW_FromUtf8String(decoded.c_str()));
  return true;
}

bool RegexHeaderFilter_AddRule(void *user, Dictionary *level, DictionaryItem *item) {
  auto *set = static_cast<RuleSet *>(user);
  // These stay null when the item is no dictionary or lacks a key, and the single completeness
  // test below then covers every such case.
  Dictionary *rule = nullptr;
  const char *header = nullptr;
  const char *pattern = nullptr;
  const char *replacement = nullptr;
  if (Dictionary_ItemGetChild(level, item, &rule) && rule != nullptr) {
    Dictionary_GetString(rule, "header", &header);
    Dictionary_GetString(rule, "pattern", &pattern);
    Dictionary_GetString(rule, "replacement", &replacement);
  }
  // On the heap, as two buffers of 8192 bytes each would weigh on the stack of a callback that
  // runs inside a dictionary walk.
  std::vector<char> expanded_pattern(REGEXHEADERFILTER_TEXT_SIZE);
  std::vector<char> expanded_replacement(REGEXHEADERFILTER_TEXT_SIZE);
  // A cut pattern or replacement would rewrite headers the writer never meant.
  bool complete = header != nullptr && pattern != nullptr && replacement != nullptr &&
                  WorkflowApp_ExpandMacros(pattern, expanded_pattern.data(),
                                           REGEXHEADERFILTER_TEXT_SIZE) &&
                  WorkflowApp_ExpandMacros(replacement, expanded_replacement.data(),
                                           REGEXHEADERFILTER_TEXT_SIZE);
  // A bad rule is logged and dropped alone; answering true keeps the rest of the list loading.
  if (!complete) {
    KVT_LOG(LOG_ERROR, 0, "Unable to add response header rule (%s) (%s)",
            header != nullptr ? header : "", pattern != nullptr ? pattern : "");
    return true;
  }
  HeaderRules *rules = nullptr;
  // Rules for "Set-Cookie" and "set-cookie" share one entry. A name is added only when no entry
  // matches it, so at most one entry can be found here.
  for (HeaderRules &entry : set->headers)
    if (String_EqualsIgnoreCase(entry.name.c_str(), header)) rules = &entry;
  if (rules == nullptr) {
    set->headers.push_back(HeaderRules{header, {}});
    // Taken after the push, because growing the vector may move its elements and leave an earlier
    // pointer dangling.
    rules = &set->headers.back();
  }
  // The null code marks the rule as not compiled yet; RegexHeaderFilter_CompileRule does that when
  // a header first needs it.
  rules->rules.push_back(HeaderRule{expanded_pattern.data(), expanded_replacement.data(), nullptr});
  return true;
}

bool AddRuleSetFn(void *, Dictionary *level, DictionaryItem *item) {
  // The result is ignored on purpose of the walk: a set that is left out must not stop the sets
  // after it from loading.
  RegexHeaderFilter_AddRuleSet(level, item);
  return true;
}

pcre2_match_context *MatchContext() {
  // Made once and shared by every substitution, so the limits apply to all rules alike.
  if (!g_regexheaderfilter.match_context) {
    g_regexheaderfilter.match_context.reset(pcre2_match_context_create(nullptr));
    pcre2_set_match_limit(g_regexheaderfilter.match_context.get(), REGEXHEADERFILTER_MATCH_LIMIT);
    pcre2_set_depth_limit(g_regexheaderfilter.match_context.get(), REGEXHEADERFILTER_DEPTH_LIMIT);
  }
  return g_regexheaderfilter.match_context.get();
}

} // namespace

// ---- Loading -------------------------------------------------------------------------

static bool RegexHeaderFilter_AddUrlPattern(RuleSet *set, const char *text) {
  return AddUrlPatternFn(set, text);
}


bool RegexHeaderFilter_AddRuleSet(Dictionary *level, DictionaryItem *item) {
  // The set is built in a local and moved into the global only when it proves usable, so a
  // half-filled set is never visible to the matchers.
  Dictionary *config = nullptr;
  if (!Dictionary_ItemGetChild(level, item, &config) || config == nullptr) return false;
  RuleSet set;
  // A single "url" string and a "urls" list may both be given; their patterns end up in the same
  // vector.
  const char *url = nullptr;
  int32_t kind = DICTIONARY_KIND_UNKNOWN;
  if (Dictionary_GetKind(config, "url", &kind) && kind == DICTIONARY_KIND_STRING &&
      Dictionary_GetString(config, "url", &url))
    RegexHeaderFilter_AddUrlPattern(&set, url);
  Dictionary_ForEachString(config, "urls", &set, &AddUrlPatternFn);
  // Each rule goes through RegexHeaderFilter_AddRule.
  Dictionary_ForEachItem(config, "rules", &set, &RegexHeaderFilter_AddRule);
  // A set that names no page or changes nothing is left out quietly.
  if (set.url_patterns.empty() || set.headers.empty()) return false;
  g_regexheaderfilter.sets.push_back(std::move(set));
  return true;
}

bool RegexHeaderFilter_Load(Dictionary *response_headers) {
  // Both lists go together, since whitelist entries are derived from the sets. Clearing before the
  // null test is what makes a null argument remove everything.
  g_regexheaderfilter.sets.clear();
  g_regexheaderfilter.whitelist.clear();
  if (response_headers == nullptr) return true;
  Dictionary_ForEachItem(response_headers, nullptr, nullptr, &AddRuleSetFn);
  RegexHeaderFilter_WhitelistRuleHosts();
  return true;
}

// ---- Rewriting -----------------------------------------------------------------------

bool RegexHeaderFilter_MatchUrl(const char *url) {
  KVT_CHECK_POINTER(url);
  // Spares the conversion to UTF-16 on each call when no rules are configured.
  if (g_regexheaderfilter.sets.empty()) return false;
  std::u16string wide = StringW_FromUtf8String(url);
  for (const RuleSet &set : g_regexheaderfilter.sets)
    for (const std::u16string &pattern : set.url_patterns)
      if (StringW_MatchWildcardIgnoreCase(wide.c_str(), pattern.c_str())) return true;
  return false;
}

static std::vector<RuleSet *> RegexHeaderFilter_SelectRuleSets(const char *url) {
  // The pointers refer to elements of the global vector and hold only until the sets change. They
  // are not const because applying a rule may store its compiled code.
  std::vector<RuleSet *> selected;
  std::u16string wide = StringW_FromUtf8String(url);
  for (RuleSet &set : g_regexheaderfilter.sets)
    for (const std::u16string &pattern : set.url_patterns)
      if (StringW_MatchWildcardIgnoreCase(wide.c_str(), pattern.c_str())) {
        selected.push_back(&set);
        // Leaves the pattern loop only, so a set with several matching patterns is selected once
        // and the next set is still tried.
        break;
      }
  return selected;
}

// One substitution over value; true (the result in out) when it replaced
// something.
static bool RegexHeaderFilter_CompileRule(HeaderRule *rule, const std::string &value, std::string *out) {
  if (!rule->code) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // Patterns match without regard to case. On failure code stays null, so the next header that
    // reaches this rule compiles it, and logs, again.
    rule->code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rule->pattern.c_str()),
                                   PCRE2_ZERO_TERMINATED, PCRE2_CASELESS, &error, &offset,
                                   nullptr));
    if (!rule->code) {
      KVT_LOG(LOG_ERROR, 0, "Failed to compile regex pattern in response header rule  (%s) [%d:%d]",
              rule->pattern.c_str(), error, static_cast<int>(offset));
      return false;
    }
  }
  // Values this long are beyond the rules: they pass as they are.
  if (value.size() >= static_cast<size_t>(REGEXHEADERFILTER_TEXT_SIZE)) return false;
  // Length goes in as the buffer's capacity, terminator included, and comes back as the length of
  // the result without it. A result may therefore hold 8191 bytes at most.
  std::vector<char> output(REGEXHEADERFILTER_TEXT_SIZE);
  PCRE2_SIZE length = output.size();
  int result = pcre2_substitute(
      rule->code.get(), reinterpret_cast<PCRE2_SPTR>(value.data()), value.size(), 0,
      PCRE2_SUBSTITUTE_GLOBAL, nullptr, MatchContext(),
      reinterpret_cast<PCRE2_SPTR>(rule->replacement.c_str()), PCRE2_ZERO_TERMINATED,
      reinterpret_cast<PCRE2_UCHAR *>(output.data()), &length);
  // Covers an exceeded match limit, a malformed replacement and a result that does not fit. The
  // value then stays as it was and the following rules still run on it.
  if (result < 0) {
    KVT_LOG(LOG_DEBUG, 0, "Regex substitution failed in response header rule (%s) [%d]",
            rule->pattern.c_str(), result);
    return false;
  }
  // The result counts replacements, so 0 means no match. A replacement that yields the same text
  // still counts as a change.
  if (result == 0) return false;
  out->assign(output.data(), length);
  return true;
}

static void RegexHeaderFilter_CopyFirstHeaders(const RegexHeaderList &headers, size_t count,
                                        RegexHeaderList *out) {
  // Copies the headers in front of position count, so the caller can start a new list in the
  // middle of its walk.
  out->assign(headers.begin(), headers.begin() + static_cast<std::ptrdiff_t>(count));
}

static bool RegexHeaderFilter_ApplyToMap(const std::vector<RuleSet *> &sets,
                                  const RegexHeaderList &headers, RegexHeaderList *out) {
  // The output list is begun only at the first changed header, so a response that no rule touches
  // costs no copy.
  bool made = false;
  for (size_t i = 0; i < headers.size(); ++i) {
    const RegexHeader &header = headers[i];
    std::string value = header.value;
    bool changed = false;
    // Sets are tried in load order. Inside one set every rule for the header runs, each on the
    // previous result: with "a" to "b" and then "b" to "c", the value "a" ends as "c".
    for (RuleSet *set : sets) {
      for (HeaderRules &entry : set->headers) {
        if (!String_EqualsIgnoreCase(entry.name.c_str(), header.name.c_str())) continue;
        for (HeaderRule &rule : entry.rules) {
          std::string next;
          if (RegexHeaderFilter_CompileRule(&rule, value, &next)) {
            value = std::move(next);
            changed = true;
          }
        }
      }
      // The first set that changed a header has the last word on it.
      if (changed) break;
    }
    // With headers A, B, C and a rule that changes B, i is 1 here: A is copied now, then B and C
    // are appended in their old order.
    if (changed && !made) {
      RegexHeaderFilter_CopyFirstHeaders(headers, i, out);
      made = true;
    }
    // An empty value is not appended, which is how a rule removes a header from the response.
    if (made && !value.empty()) out->push_back(RegexHeader{header.name, std::move(value)});
  }
  return made;
}

bool RegexHeaderFilter_Apply(const char *url, const RegexHeaderList &headers,
                             RegexHeaderList *out) {
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(out);
  std::vector<RuleSet *> sets = RegexHeaderFilter_SelectRuleSets(url);
  if (sets.empty()) return false;
  // Collected in a local, so out keeps its old content when no rule changed anything.
  RegexHeaderList rewritten;
  if (!RegexHeaderFilter_ApplyToMap(sets, headers, &rewritten)) return false;
  *out = std::move(rewritten);
  return true;
}

// ---- Cross-origin whitelist ----------------------------------------------------------

bool RegexHeaderFilter_WhitelistRuleHosts() {
  // The same pattern often appears in several sets; collecting distinct texts first avoids
  // repeated whitelist entries for it. Entries are appended, and only RegexHeaderFilter_Load
  // empties the list.
  std::vector<std::u16string> patterns;
  for (const RuleSet &set : g_regexheaderfilter.sets)
    for (const std::u16string &pattern : set.url_patterns) {
      bool seen = false;
      for (const std::u16string &known : patterns) seen = seen || known == pattern;
      if (!seen) patterns.push_back(pattern);
    }
  // The call stands left of && below, so every pattern is tried even after one has failed.
  bool ok = true;
  for (const std::u16string &pattern : patterns)
    ok = RegexHeaderFilter_AddWhitelistEntry(pattern.c_str()) && ok;
  return ok;
}

bool RegexHeaderFilter_AddWhitelistEntry(const char16_t *pattern) {
  KVT_CHECK_POINTER(pattern);
  if (pattern[0] == u'\0') return false;
  std::u16string_view text(pattern);
  size_t separator = text.find(u"://");
  size_t host_start = separator == std::u16string_view::npos ? 0 : separator + 3;
  size_t host_end = text.find_first_of(u":/\\?#", host_start);
  if (host_end == std::u16string_view::npos) host_end = text.size();
  bool https = true;
  bool http = true;
  // The pattern's scheme may itself hold wildcards, so it is the pattern and the fixed names are
  // the texts: "http*" accepts both names, "https" only the first.
  if (separator != std::u16string_view::npos && separator + 3 <= 8) {
    std::u16string scheme(text.substr(0, separator));
    https = StringW_MatchWildcardIgnoreCase(u"https", scheme.c_str());
    http = StringW_MatchWildcardIgnoreCase(u"http", scheme.c_str());
  }
  // Leading stars are dropped and a dot after them means subdomains: "*.example.com" becomes
  // "example.com" with the flag set, while "*" leaves an empty host that
  // RegexHeaderFilter_AddOrigin refuses.
  size_t start = host_start;
  while (start < host_end && text[start] == u'*') ++start;
  bool allow_subdomains = start < host_end && text[start] == u'.';
  if (allow_subdomains) ++start;
  std::u16string host(text.substr(start, host_end - start));
  bool ok = true;
  if (https) ok = RegexHeaderFilter_AddOrigin(u"https", host.c_str(), allow_subdomains);
  if (http) ok = ok && RegexHeaderFilter_AddOrigin(u"http", host.c_str(), allow_subdomains);
  if (!https && !http) ok = false;
  if (ok) {
    KVT_LOG(LOG_DEBUG, 0, "Added host to cross-origin whitelist (%!s) (T:%!s)", pattern,
            host.c_str());
  } else {
    bool wildcard = host.find(u'*') != std::u16string::npos;
    KVT_LOG(wildcard ? LOG_INFO : LOG_ERROR, 0,
            "Unable to add host to cross-origin whitelist (%!s) (T:%!s)", pattern, host.c_str());
  }
  return ok;
}

bool RegexHeaderFilter_AddOrigin(const char16_t *target_scheme, const char16_t *host,
                                 bool allow_subdomains) {
  KVT_CHECK_POINTER(target_scheme);
  KVT_CHECK_POINTER(host);
  // Read at each load: the skin application may be set up again, with a new
  // private origin, within one process.
  g_regexheaderfilter.content_origin = OriginOf(SkinApp_GetContentUrl());
  g_regexheaderfilter.dev_origin = OriginOf(SkinApp_GetDevServerUrl());
  std::string name = StringW_ToUtf8String(host);
  // No host, a host still holding a wildcard, or a whole top-level domain
  // ("*.com") would open the skin's origins to the world.
  if (name.empty() || name.find('*') != std::string::npos ||
      (allow_subdomains && name.find('.') == std::string::npos))
    return false;
  // One entry is added for each skin origin that exists. A pattern open to both schemes, with a
  // content and a development origin, thus yields four entries.
  std::string scheme = StringW_ToUtf8String(target_scheme);
  bool ok = false;
  for (const std::string *origin :
       {&g_regexheaderfilter.content_origin, &g_regexheaderfilter.dev_origin}) {
    // No development server gives an empty origin, which must not become an entry. The call
    // succeeds if at least one origin was there.
    if (origin->empty()) continue;
    g_regexheaderfilter.whitelist.push_back(
        WhitelistEntry{*origin, scheme, name, allow_subdomains});
    ok = true;
  }
  return ok;
}

bool RegexHeaderFilter_IsWhitelisted(const char *origin, const char *url) {
  KVT_CHECK_POINTER(origin);
  KVT_CHECK_POINTER(url);
  // A URL whose scheme or host cannot be read into these buffers is treated as not listed.
  char scheme[16];
  char host[256];
  if (!Url_GetProtocol(url, scheme, sizeof(scheme)) ||
      !Url_GetHostWithoutPort(url, host, sizeof(host)) || host[0] == '\0')
    return false;
  for (const WhitelistEntry &entry : g_regexheaderfilter.whitelist) {
    // The page's origin and the target's scheme must both fit before hosts are compared; an entry
    // for https says nothing about http.
    if (!String_EqualsIgnoreCase(entry.source_origin.c_str(), origin) ||
        !String_EqualsIgnoreCase(entry.scheme.c_str(), scheme))
      continue;
    if (String_EqualsIgnoreCase(entry.host.c_str(), host)) return true;
    // The dot in front keeps the match on a label boundary: "a.example.com" ends with
    // ".example.com", but "badexample.com" does not.
    if (entry.allow_subdomains && String_EndsWithIgnoreCase(host, ("." + entry.host).c_str()))
      return true;
  }
  return false;
}

int32_t RegexHeaderFilter_GetWhitelistCount() {
  return static_cast<int32_t>(g_regexheaderfilter.whitelist.size());
}

int32_t RegexHeaderFilter_GetRuleSetCount() {
  return static_cast<int32_t>(g_regexheaderfilter.sets.size());
}

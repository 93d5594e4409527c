// Response-header rules for pages of other sites shown in Chromium windows,
// and the cross-origin whitelist for the skin's own origins.
//
// The application's "cef.responseHeaders" names rule sets: URL patterns
// (wildcards, whole URL, ignoring case) and, per header name, an ordered list
// of PCRE2 substitutions. The resource loader proxies the documents whose URL
// a rule set names and passes their response headers through the rules here.
// The hosts of all rule-set URLs are whitelisted for the content and
// development-server origins: Chromium over its debugging protocol has no
// whitelist of its own, so the loader asks RegexHeaderFilter_IsWhitelisted
// and adds the CORS answer headers itself.
//
// Everything runs on the main thread (it stands in for Chromium's IO thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Dictionary;

// One response header, in the order the server sent it.
struct RegexHeader {
  std::string name;
  std::string value;
};
using RegexHeaderList = std::vector<RegexHeader>;

enum : int32_t {
  REGEXHEADERFILTER_TEXT_SIZE = 8192, // pattern, replacement, subject and output
  // Steps one match may take: a catastrophic expression fails with a
  // logged error instead of holding the main thread.
  REGEXHEADERFILTER_MATCH_LIMIT = 1000000,
  REGEXHEADERFILTER_DEPTH_LIMIT = 10000,
};

// Replaces every rule set and whitelist entry with those of response_headers
// (a list or dictionary of rule sets); NULL only clears. True.
bool RegexHeaderFilter_Load(Dictionary *response_headers);
// Some URL pattern of some rule set matches url.
bool RegexHeaderFilter_MatchUrl(const char *url);
// Rewrites the headers of a response from url. True, with the new list in
// out, when a rule changed something; false (out untouched) otherwise.
bool RegexHeaderFilter_Apply(const char *url, const RegexHeaderList &headers,
                             RegexHeaderList *out);

// A request from origin (scheme://host[:port], no path) to url may read the
// answer: a whitelist entry for that source origin covers url's scheme and
// host.
bool RegexHeaderFilter_IsWhitelisted(const char *origin, const char *url);
// The number of rule sets loaded.
int32_t RegexHeaderFilter_GetRuleSetCount();
// The number of whitelist entries (source origin, scheme, host).
int32_t RegexHeaderFilter_GetWhitelistCount();

// The steps, exposed for the engine's own callers.
bool RegexHeaderFilter_AddRuleSet(Dictionary *level, struct DictionaryItem *item);
bool RegexHeaderFilter_WhitelistRuleHosts();
bool RegexHeaderFilter_AddWhitelistEntry(const char16_t *pattern);
bool RegexHeaderFilter_AddOrigin(const char16_t *target_scheme, const char16_t *host,
                                 bool allow_subdomains);

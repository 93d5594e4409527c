// Secrets kept out of logs. The values of the headers that carry credentials
// or session state (Authorization, Proxy-Authorization, Cookie, Set-Cookie,
// X-Api-Key, and any header whose name speaks of a password) and cookie
// values become "[redacted]". Every place that logs headers, cookies or the
// transfer library's texts about them passes the text through here first.
#pragma once

#include <string>
#include <string_view>

extern const char kRedacted[]; // "[redacted]"

// True for a header name whose value is a secret (case ignored).
bool Redact_IsSecretHeader(std::string_view name);
// A header block, or one header line, with the values of secret headers
// (and their folded continuation lines) replaced; everything else, line
// ends included, stays as it was.
std::string Redact_HeaderBlock(std::string_view block);
// A cookie value as a log shows it: an empty value (a deletion) stays empty,
// any other is "[redacted]".
const char *Redact_CookieValue(const char *value);
// A text of the transfer library: the header lines it reports in brackets
// ("h2h3 [authorization: ...]") and the cookies it stores
// ("Added cookie name=\"value\" for domain ...") with their values replaced.
std::string Redact_LibraryText(std::string_view text);

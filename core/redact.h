// Secrets kept out of logs, network logs and analytics. Every text that
// leaves the process or lands in a file and may carry a credential passes
// through Redact_Text first, with the kind of text it is; the one function
// decides what is secret, so the log, the HAR file and the analytics bodies
// can never disagree. Secret values become "[redacted]":
// - the values of Authorization, Proxy-Authorization, Cookie, Set-Cookie,
//   X-Api-Key and of any header or field whose name speaks of a password;
// - the password of a URL's user info (proxy URLs included) and query or
//   form fields named like a password;
// - members of a JSON text named like any of these;
// - "key=value" lines of a Dictionary dump (a challenge's "password").
#pragma once

#include <string>
#include <string_view>

struct Dictionary;

extern const char kRedacted[]; // "[redacted]"

enum RedactKind {
  REDACT_TEXT,         // free text: URLs, header lines and name=value pieces inside it
  REDACT_HEADERS,      // a header block or one header line (folded lines too)
  REDACT_FIELD,        // the value of the header or field called name
  REDACT_COOKIE_VALUE, // a cookie value: empty (a deletion) stays empty
  REDACT_URL,          // a URL: user-info password, password query fields
  REDACT_FORM,         // an application/x-www-form-urlencoded body
  REDACT_JSON,         // a JSON text
  REDACT_LIBRARY_TEXT, // a transfer library's debug text ("[name: value]", stored cookies)
};

// The text with every secret of that kind of text replaced; all else, line
// ends included, stays byte for byte. name is used by REDACT_FIELD only.
std::string Redact_Text(RedactKind kind, std::string_view text, std::string_view name = {});

// True for a header or field name whose value is a secret (case ignored).
bool Redact_IsSecretName(std::string_view name);

// Replaces, through the whole tree, every string value that Redact_Text
// (REDACT_FIELD with the item's key) changes: for a copy that is about to be
// dumped or sent. False for a NULL dict.
bool Redact_Dictionary(Dictionary *dict);

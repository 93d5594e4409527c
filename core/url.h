// URLs as plain NUL-terminated UTF-8 texts: finding and copying their parts,
// testing hosts and schemes, reading and merging query parameters,
// percent-encoding and decoding, canonicalising and repairing URLs typed into
// configuration, and joining a relative URL to a base.
//
// A URL is read as: an optional scheme followed by "://" (only when the first
// of ":/?#" in the text is that colon); an optional user-info part ending with
// the last "@" of the authority; the host, optionally ":" and a port (a
// bracketed IPv6 literal keeps its colons); the path, starting at the first
// "/" or "\" after the host; the query, starting at the first "?" before any
// "#"; the fragment, starting at the first "#". A text that starts with "/"
// has no host part. In a "file" URL a path that begins with a slash, a
// letter and a colon starts at the letter ("file:///C:/d" has the path "C:/d").
// Backslashes are accepted wherever a path separator may stand.
//
// The functions are lenient: they never fail on an odd URL but find what
// they can. A missing part is reported by false and an empty buffer. A
// result that does not fit its buffer is a failure as well: false with the
// buffer emptied (in-place functions leave the URL unchanged), never a cut
// URL. Output buffers may be the input text itself. A NULL text, buffer or
// cursor pointer ends the process with "Pointer is NULL".
#pragma once

#include <cstdint>

struct Dictionary;

// ---- Finding parts (cursors point into the given text) -------------------------

// The cursor goes after the scheme and its "://" and after the user info and
// its "@"; at the end of the text when the URL starts with "/". True when a
// scheme was present.
bool Url_SkipAuthority(const char *url, const char **cursor);
// The first of "/\?#" after the authority (from the start when there is no
// scheme). False (cursor NULL) when there is none or it is "?" or "#".
bool Url_FindPath(const char *url, const char **cursor);
// The "?" that starts the query; false (cursor NULL) when there is none.
bool Url_FindQuery(const char *url, const char **cursor);
// The first "#"; false (cursor NULL) when there is none.
bool Url_FindFragment(const char *url, const char **cursor);
// The last path segment; false (cursor NULL) when there is no path or it
// ends with a separator.
bool Url_FindFilename(const char *url, const char **cursor);
// The start of the last two dot-separated labels of the host ("c.d" of
// "a.b.c.d"); a host with fewer than two dots stays whole. False (cursor
// NULL) when there is no host, or it is not shorter than size bytes.
bool Url_FindDomainStart(const char *url, const char **cursor, int32_t size);

inline bool Url_SkipAuthority(char *url, char **cursor) {
  return Url_SkipAuthority(url, const_cast<const char **>(cursor));
}
inline bool Url_FindPath(char *url, char **cursor) {
  return Url_FindPath(url, const_cast<const char **>(cursor));
}
inline bool Url_FindQuery(char *url, char **cursor) {
  return Url_FindQuery(url, const_cast<const char **>(cursor));
}
inline bool Url_FindFragment(char *url, char **cursor) {
  return Url_FindFragment(url, const_cast<const char **>(cursor));
}
inline bool Url_FindFilename(char *url, char **cursor) {
  return Url_FindFilename(url, const_cast<const char **>(cursor));
}
inline bool Url_FindDomainStart(char *url, char **cursor, int32_t size) {
  return Url_FindDomainStart(url, const_cast<const char **>(cursor), size);
}

// ---- Copying parts (false and an empty buffer when missing or too long) ------------

// The scheme before its "://".
bool Url_GetProtocol(const char *url, char *buffer, int32_t size);
// The user name and the password of the user info (scheme required).
bool Url_GetUsername(const char *url, char *buffer, int32_t size);
bool Url_GetPassword(const char *url, char *buffer, int32_t size);
// Host and port as written; without the port; with the port the URL uses
// (explicit, else the scheme's default) as ":%d" when there is one.
bool Url_GetHost(const char *url, char *buffer, int32_t size);
bool Url_GetHostWithoutPort(const char *url, char *buffer, int32_t size);
bool Url_GetHostWithPort(const char *url, char *buffer, int32_t size);
// The last two labels of the host, without the port.
bool Url_GetDomain(const char *url, char *buffer, int32_t size);
// The path without query and fragment; cut after its last separator; its
// last segment.
bool Url_GetPath(const char *url, char *buffer, int32_t size);
bool Url_GetPathWithoutFilename(const char *url, char *buffer, int32_t size);
bool Url_GetFilename(const char *url, char *buffer, int32_t size);
// From the "?" (included) up to the fragment.
bool Url_GetQuery(const char *url, char *buffer, int32_t size);
// The decoded value of the first query parameter whose decoded name equals
// name ignoring case.
bool Url_GetQueryValue(const char *url, const char *name, char *buffer, int32_t size);

// ---- Ports, schemes and hosts ---------------------------------------------------

// The number after a ":" that directly follows the host (C integer syntax:
// "0x" reads hex, a leading "0" octal). True when it is a port above 0;
// *port is 0 when there is none or it is not a port (above 65535).
bool Url_GetExplicitPort(const char *url, int32_t *port);
// The explicit port, else the default port of the URL's scheme, else 0.
int32_t Url_GetPort(const char *url);
// The default ports: "https" 443, "http" 80, "ftp" 21, "telnet" 23,
// "shout" 8000, "gopher" 70 (schemes compared ignoring case). An unknown
// port gives "", an unknown scheme 0.
const char *Url_GetSchemeForPort(int32_t port);
int32_t Url_GetPortForScheme(const char *scheme);
// The URL starts with scheme followed by "://", ignoring case.
bool Url_HasScheme(const char *url, const char *scheme);
// Host-and-port parts equal ignoring case.
bool Url_IsSameHost(const char *a, const char *b);
// Domains (up to 255 characters) equal ignoring case.
bool Url_IsSameDomain(const char *a, const char *b);
// The host without port is "127.0.0.1" or, ignoring case, "localhost".
bool Url_IsLocalhost(const char *url);

// ---- Changing a URL in place ------------------------------------------------------

// Removes the query and keeps the fragment; true when there was a query.
bool Url_RemoveQuery(char *url);
// Cuts at the first "#"; true when there was a fragment.
bool Url_RemoveFragment(char *url);
// Removes the last path segment and keeps what follows it; true when there
// was one.
bool Url_RemoveFilename(char *url);
// Repairs the URL (Url_Fix), removes its query and appends the merge of the
// old query and the given one (Url_MergeQuery). False, with the URL
// unchanged, when it cannot be repaired or the result does not fit size.
bool Url_AppendQuery(char *url, int32_t size, const char *query);

// ---- Queries ----------------------------------------------------------------------

// Called for each parameter with its running index (from 0) and its decoded
// name and value; answer false to stop.
typedef bool (*UrlQueryCallback)(void *user, int32_t index, const char *name, const char *value);

// Leading spaces, "&" and "?" are skipped; a name runs to the first of "=&#";
// after "=" the value skips spaces and "=" and runs to "&" or "#"; an empty
// name ends the parse. False when the callback answered false or a name or
// value decodes to a text holding a NUL (parsing stops there).
bool Url_ParseQuery(const char *query, void *user, UrlQueryCallback callback);
// Adds each parameter as a String item named by its decoded name.
bool Url_QueryToDictionary(const char *query, Dictionary *dict);
// The parameters of query_a, then of query_b, in order of first appearance;
// a later parameter of the same name (decoded, ignoring case) replaces the
// value. The buffer receives "" for no parameters, else "?" and the
// name=value pairs joined by "&", each written in its percent-encoded form,
// so that no value can add parameters of its own.
bool Url_MergeQuery(const char *query_a, const char *query_b, char *buffer, int32_t size);

// ---- Encoding -----------------------------------------------------------------------

// Writes length bytes of text with letters and digits and the bytes of
// keep_set as they are and every other byte as "%" and two upper-case hex
// digits. keep_set NULL means the Url_Encode set. With encode_all false the
// text up to and including the first "?" is copied as it is and only what
// follows is encoded (a text without "?" is copied whole). A negative length
// means the whole text.
bool Url_PercentEncode(const char *text, int32_t length, char *buffer, int32_t size,
                       bool encode_all, const char *keep_set);
// Keeps "@*-_./:\" besides letters and digits.
bool Url_Encode(const char *text, char *buffer, int32_t size);
// Keeps "-_.~" (the unreserved set of RFC 3986) besides letters and digits.
bool Url_QueryEncode(const char *text, char *buffer, int32_t size);
// Decodes each "%" followed by two hex digits ("+" stays "+"). False when an
// escape decodes to a NUL, which would cut the text.
bool Url_Decode(const char *text, char *buffer, int32_t size);

// ---- Repairing and joining ------------------------------------------------------------

// Spaces become "+" (plus_for_space) or "%20"; outside the query and the
// fragment backslashes become "/" and doubled slashes fold (the "://" after a
// scheme and, in a "file" URL, the slashes after "file:" stay); then the
// path is normalised (Url_NormalizePath).
bool Url_Canonicalize(const char *url, bool plus_for_space, char *buffer, int32_t size);
// Normalises the path part in place: "/" separators, repeated separators
// folded, "." and ".." resolved, a drive root kept. True when there is no
// path.
bool Url_NormalizePath(char *url, int32_t size);
// Refuses an empty URL and "javascript:" and "mailto:" ones; adds the scheme
// of the URL's port (else "http") when it has none; canonicalises; trims
// carriage returns and line feeds at either end.
bool Url_Fix(const char *url, bool plus_for_space, char *buffer, int32_t size);
// Resolves relative against base: a relative URL with a scheme wins; one
// that starts with "//" takes the base's scheme; otherwise the paths are
// joined, the queries of both merged (the relative one's parameters win)
// and the relative fragment, else the base's, appended.
bool Url_Join(const char *base, const char *relative, char *buffer, int32_t size);

// ---- The Url namespace of the macro expander -------------------------------------------

// "UrlParse" (key,url), "UrlDecode", "UrlEncode", "UrlQueryEncode", "UrlFix"
// and "UrlJoin" (base,relative), names compared ignoring case. False when
// the name is not one of them or argument is NULL; a handled name answers
// true, with buffer empty when there is nothing (or nothing that fits).
bool Url_MacroFunction(const char *name, const char *argument, char *buffer, int32_t size);

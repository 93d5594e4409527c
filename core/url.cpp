// URL parts, queries, percent-encoding, canonicalisation, repair and joins.
//
// One reader (Url_Layout) finds where every part of a URL starts and ends;
// the finders, getters and editors all work from it, so that they agree on
// where the host ends and the query starts. Results are built in std::string
// and copied out whole at the end: an output buffer may be the input text,
// and a result that does not fit is refused rather than cut.
#include "core/url.h"

#include <curl/curl.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/str.h"
#include "core/stringview.h"

// Measures, cuts, repairs, encodes and joins URL text, and accepts text that is not a well-formed
// URL. The public functions check their pointers, hand the text as a view to the helpers in the
// unnamed namespace, and finish through CopyPart or CopyOut. Repair runs in layers: Joined and
// AppendQueryTo rely on Fixed, which adds a scheme and calls Canonical, which cleans the
// characters and then the path. A layout's offsets hold only for the text it was measured on, so a
// step that builds a new string measures it again. The file-level tables are constant, so calls
// share no changing state here.
static const char kModule[] = "core/url";

namespace {

// The same value that std::string and string_view searches return for "not found", so their
// results can be stored in a layout or compared with kNone directly.
constexpr size_t kNone = std::string::npos;
// The longest domain Url_IsSameDomain compares.
constexpr int32_t kDomainSize = 256;

// ---- Characters ---------------------------------------------------------------

bool IsSeparator(char ch) { return ch == '/' || ch == '\\'; }

// The ranges are spelled out so that the answer does not depend on the locale. Bytes from 0x80 up
// are never alphanumeric here, which makes EncodeInto escape UTF-8 text byte by byte.
bool IsAsciiAlnum(unsigned char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

bool IsAsciiAlpha(unsigned char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

// Folds only "A" to "Z"; bytes of multi-byte characters pass through unchanged, so comparisons
// built on this ignore case for ASCII letters only.
char LowerAscii(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Besides being a quick way out, the size test is what lets the loop index b with a's positions.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

constexpr auto StartsWithIgnoreCase = StringView_StartsWithNoCase;

// Searches the half-open range from..to and answers an offset into the whole text, not one
// relative to from. An empty range gives kNone. Since strchr also finds the NUL that ends chars, a
// NUL byte in the range would count as a hit; views made from C strings hold none.
size_t FindFirstOf(std::string_view text, size_t from, size_t to, const char *chars) {
  for (size_t i = from; i < to; i++)
    if (strchr(chars, text[i]) != nullptr) return i;
  return kNone;
}

// ---- Output -----------------------------------------------------------------------

// Copies the whole text with its NUL, or empties the buffer and answers false.
bool CopyOut(std::string_view text, char *buffer, int32_t size) {
  // With no room even for a NUL the buffer is not touched at all.
  if (size < 1) return false;
  // The NUL needs a place too: a text of 5 characters fits a size of 6 but not of 5.
  if (text.size() + 1 > static_cast<size_t>(size)) {
    buffer[0] = '\0';
    return false;
  }
  // The text may be a view into this very buffer, as when a getter is given its own input as the
  // output, so the copy must allow overlap.
  memmove(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return true;
}

// A part that may be missing: an empty one is reported as missing.
bool CopyPart(std::string_view part, char *buffer, int32_t size) {
  if (part.empty()) {
    // CopyOut is not reached for an empty part, so the size has to be tested here before the NUL
    // is written.
    if (size > 0) buffer[0] = '\0';
    return false;
  }
  return CopyOut(part, buffer, size);
}

// ---- Where the parts are -----------------------------------------------------------

// Offsets into one URL text; kNone marks a part that is not there.
struct UrlLayout {
  size_t length;
  bool has_scheme;
  size_t scheme_end;    // the ":" of "://"
  size_t authority;     // after "://" (0 without a scheme)
  size_t user_end;      // the "@" that ends the user info, or kNone
  size_t host;          // after the user info
  size_t host_end;      // the first of "/\?#" after the host (or the end)
  size_t port_colon;    // the ":" before the port, or kNone
  size_t path;          // start of the path, or kNone
  size_t path_end;      // the query, the fragment or the end
  size_t query;         // the "?", or kNone
  size_t fragment;      // the "#", or kNone
};

// The scheme counts only when the first of ":/?#" is the colon of "://", so
// that a "://" inside a path or a query is not taken for one.
bool HasSchemeSeparator(std::string_view url, size_t *colon) {
  size_t first = FindFirstOf(url, 0, url.size(), ":/?#");
  if (first == kNone || url[first] != ':') return false;
  if (url.substr(first, 3) != "://") return false;
  *colon = first;
  return true;
}

// Needs authority and host_end to be set already and works only between them, so an "@" or ":" in
// the path or the query has no effect.
void FindHostAndPort(std::string_view url, UrlLayout *layout) {
  // The user info ends at the last "@" of the authority: a user name or a
  // password holding a stray "@" must not turn part of itself into the host.
  layout->user_end = kNone;
  for (size_t i = layout->host_end; i > layout->authority; i--) {
    if (url[i - 1] == '@') {
      layout->user_end = i - 1;
      break;
    }
  }
  layout->host = layout->user_end == kNone ? layout->authority : layout->user_end + 1;

  layout->port_colon = kNone;
  size_t from = layout->host;
  if (from < layout->host_end && url[from] == '[') {
    // An IPv6 literal: its colons are not the port's.
    size_t close = FindFirstOf(url, from, layout->host_end, "]");
    // A "[" that is never closed leaves the port missing instead of taking one of the address's
    // colons for it.
    if (close == kNone) return;
    // In "[::1]:8080" only a colon directly after the "]" starts the port; the brackets stay part
    // of the host.
    from = close + 1;
    if (from < layout->host_end && url[from] == ':') layout->port_colon = from;
    return;
  }
  layout->port_colon = FindFirstOf(url, from, layout->host_end, ":");
}

// The query, the fragment and the path, which starts at path_start (kNone
// when the host is not followed by a separator).
void FindPathParts(std::string_view url, size_t path_start, UrlLayout *layout) {
  size_t length = layout->length;
  // The fragment has to be found first because it bounds the search for the query: "h/a#b?c" has
  // the fragment "#b?c" and no query.
  layout->fragment = url.find('#');
  size_t before_fragment = layout->fragment == kNone ? length : layout->fragment;
  // A "?" inside the fragment does not start a query.
  layout->query = FindFirstOf(url, 0, before_fragment, "?");
  layout->path_end = layout->query != kNone ? layout->query : before_fragment;
  layout->path = path_start;
  if (path_start == kNone) return;
  // "file:///C:/dir" names the drive path "C:/dir".
  bool file = layout->has_scheme && EqualsIgnoreCase(url.substr(0, layout->scheme_end), "file");
  if (file && path_start + 2 < layout->path_end && IsAsciiAlpha(url[path_start + 1]) &&
      url[path_start + 2] == ':')
    layout->path = path_start + 1;
}

// Accepts any text, empty included, and never fails: parts that are not there become kNone or an
// empty range. The steps depend on each other: scheme, then authority, then host_end, then the
// host and port, and last the path, which needs to know whether a separator follows the host.
UrlLayout Url_Layout(std::string_view url) {
  UrlLayout layout{};
  layout.length = url.size();
  layout.user_end = kNone;
  layout.port_colon = kNone;
  layout.has_scheme = HasSchemeSeparator(url, &layout.scheme_end);
  // HasSchemeSeparator leaves its output alone on failure, and the zeroed layout would otherwise
  // report a colon at offset 0.
  if (!layout.has_scheme) layout.scheme_end = kNone;
  if (!layout.has_scheme && !url.empty() && IsSeparator(url[0])) {
    // A text that starts with a separator has no host part: all is path.
    layout.authority = layout.host = layout.host_end = layout.length;
    FindPathParts(url, 0, &layout);
    return layout;
  }
  layout.authority = layout.has_scheme ? layout.scheme_end + 3 : 0;
  // A "?" or "#" ends the host as well as a separator does, but only a separator starts a path.
  size_t end = FindFirstOf(url, layout.authority, url.size(), "/\\?#");
  layout.host_end = end == kNone ? url.size() : end;
  FindHostAndPort(url, &layout);
  bool separator = layout.host_end < layout.length && IsSeparator(url[layout.host_end]);
  FindPathParts(url, separator ? layout.host_end : kNone, &layout);
  return layout;
}

std::string_view HostOf(std::string_view url, const UrlLayout &layout) {
  if (layout.host >= layout.host_end) return {};
  return url.substr(layout.host, layout.host_end - layout.host);
}

// Cuts at the port's colon, so "h:81" gives "h" and "[::1]:81" gives "[::1]" with its brackets.
std::string_view HostWithoutPortOf(std::string_view url, const UrlLayout &layout) {
  if (layout.host >= layout.host_end) return {};
  size_t end = layout.port_colon != kNone ? layout.port_colon : layout.host_end;
  return url.substr(layout.host, end - layout.host);
}

// Stops before the query and the fragment. For a "file" URL with a drive the text starts at the
// letter, so callers cannot count on a leading separator.
std::string_view PathOf(std::string_view url, const UrlLayout &layout) {
  if (layout.path == kNone) return {};
  return url.substr(layout.path, layout.path_end - layout.path);
}

// Includes the "?" and stops before the "#"; a bare "?" therefore gives a text of one character,
// not an empty one.
std::string_view QueryOf(std::string_view url, const UrlLayout &layout) {
  if (layout.query == kNone) return {};
  size_t end = layout.fragment != kNone ? layout.fragment : layout.length;
  return url.substr(layout.query, end - layout.query);
}

// Includes the "#", so Joined and AppendQueryTo can append the result as it is.
std::string_view FragmentOf(std::string_view url, const UrlLayout &layout) {
  if (layout.fragment == kNone) return {};
  return url.substr(layout.fragment);
}

std::string_view SchemeOf(std::string_view url, const UrlLayout &layout) {
  if (!layout.has_scheme) return {};
  return url.substr(0, layout.scheme_end);
}

// The last path segment's start, or kNone when the path is missing or ends
// with a separator.
size_t FilenameStart(std::string_view url, const UrlLayout &layout) {
  // An empty path must be refused before the next line reads the character in front of path_end.
  if (layout.path == kNone || layout.path_end == layout.path) return kNone;
  if (IsSeparator(url[layout.path_end - 1])) return kNone;
  size_t start = layout.path_end;
  while (start > layout.path && !IsSeparator(url[start - 1])) start--;
  return start;
}

size_t DomainStart(std::string_view host) {
  size_t last = host.rfind('.');
  // A last dot at 0 must stop here, since last - 1 would wrap and make the next search cover the
  // whole host again.
  if (last == kNone || last == 0) return 0;
  size_t previous = host.rfind('.', last - 1);
  return previous == kNone ? 0 : previous + 1;
}

// ---- Ports --------------------------------------------------------------------------

struct SchemePort {
  const char *scheme;
  int32_t port;
};

// Read in both directions, from scheme to port and from port to scheme. The first match wins, so a
// second entry with the same port would never be the answer to Url_GetSchemeForPort.
const SchemePort kSchemePorts[] = {
    {"https", 443}, {"http", 80}, {"ftp", 21}, {"telnet", 23}, {"shout", 8000}, {"gopher", 70},
};

// Returns 0 for a scheme that is not in the table, an empty one included; callers take 0 as "no
// port known".
int32_t PortForScheme(std::string_view scheme) {
  for (const SchemePort &entry : kSchemePorts)
    if (EqualsIgnoreCase(scheme, entry.scheme)) return entry.port;
  return 0;
}

int32_t ExplicitPort(std::string_view url, const UrlLayout &layout) {
  if (layout.port_colon == kNone) return 0;
  // strtol needs a text that ends in a NUL; reading straight from the URL would go on past
  // host_end.
  std::string digits(url.substr(layout.port_colon + 1, layout.host_end - layout.port_colon - 1));
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would reject a good port.
  errno = 0;
  // Base 0 lets the prefix choose the base, so "0x50" is read as 80. Text after the number is not
  // looked at.
  long value = strtol(digits.c_str(), nullptr, 0);
  // Zero, negative, overflowing and larger values all become 0, which PortOf treats the same as no
  // port at all.
  if (errno != 0 || value <= 0 || value > 65535) return 0;
  return static_cast<int32_t>(value);
}

int32_t PortOf(std::string_view url, const UrlLayout &layout) {
  int32_t port = ExplicitPort(url, layout);
  if (port > 0) return port;
  return PortForScheme(SchemeOf(url, layout));
}

// ---- Percent-encoding -------------------------------------------------------------------

const char kEncodeKeep[] = "@*-_./:\\";
// Together with the letters and digits these are RFC 3986's unreserved characters. "&", "=", "/"
// and "%" are all escaped, so the result can stand as a single query value.
const char kQueryEncodeKeep[] = "-_.~";
// What may stand in a query as it is (RFC 3986 query characters, "%" for the
// escapes already there); "&", "=" and "#" are left out on purpose.
const char kQueryTextKeep[] = "-._~!$'()*+,;:@/?%";

// Writes exactly three characters. The byte must be unsigned: 0xE9 splits into 14 and 9 for "%E9",
// while a signed value would give a negative index.
void AppendEscaped(std::string *out, unsigned char ch) {
  static const char kHex[] = "0123456789ABCDEF";
  out->push_back('%');
  out->push_back(kHex[ch >> 4]);
  out->push_back(kHex[ch & 15]);
}

void EncodeInto(std::string_view text, const char *keep, std::string *out) {
  for (char c : text) {
    unsigned char ch = static_cast<unsigned char>(c);
    // The test for 0 is needed because strchr finds the end of keep when asked for a NUL; without
    // it a NUL byte would be copied bare instead of becoming "%00". Whether "%" is in keep decides
    // whether escapes already present survive or become "%25".
    if (IsAsciiAlnum(ch) || (ch != 0 && strchr(keep, ch) != nullptr))
      out->push_back(c);
    else
      AppendEscaped(out, ch);
  }
}

// Percent-decoding through libcurl; false when the text is too long for it
// or the decoding fails.
bool DecodeText(std::string_view text, std::string *out) {
  // Cleared before text is read, so text must not be a view into *out.
  out->clear();
  // libcurl takes a length of 0 to mean "measure the text with strlen", which would read beyond an
  // empty view.
  if (text.empty()) return true;
  if (text.size() > static_cast<size_t>(INT_MAX)) return false;
  int length = 0;
  // The handle is ignored by libcurl's decoder: no easy handle is needed.
  char *decoded = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length);
  if (decoded == nullptr) return false;
  // Copied by length because "%00" decodes to a NUL in the middle. Callers that pass the result on
  // as a C string look for one and refuse it. A "+" stays a "+", as libcurl does not turn it into
  // a space.
  out->assign(decoded, static_cast<size_t>(length));
  // Memory handed out by libcurl has to go back through curl_free, not through free or delete.
  curl_free(decoded);
  return true;
}

// ---- Queries ----------------------------------------------------------------------------

// One parameter as written in the query text.
struct RawParameter {
  // Both are views into the query text and still percent-encoded; a name without "=" has an empty
  // value.
  std::string_view name;
  std::string_view value;
};

// Steps through the parameters of a query text; false at its end.
bool NextParameter(std::string_view query, size_t *position, RawParameter *parameter) {
  // Works on a copy of the position, which is written back only when a parameter was found, so a
  // call that answers false leaves the caller's position alone.
  size_t p = *position;
  size_t n = query.size();
  while (p < n && (query[p] == ' ' || query[p] == '&' || query[p] == '?')) p++;
  // Leading "?", "&" and spaces are gone by now, so "?a=1&&b=2" yields just a and b, and a query
  // can be passed with or without its "?".
  size_t name_start = p;
  while (p < n && query[p] != '=' && query[p] != '&' && query[p] != '#') p++;
  // An empty name ends the whole walk. That happens at the end of the text, at a "#", and where a
  // "=" stands with no name before it.
  if (p == name_start) return false;
  parameter->name = query.substr(name_start, p - name_start);
  // Callers reuse one RawParameter, so without this reset the "b" in "a=1&b" would keep the value
  // 1.
  parameter->value = {};
  if (p < n && query[p] == '=') {
    // Further "=" and spaces before the value are skipped, so "a== 1" gives "1". Later ones belong
    // to the value: "a=b=c" gives "b=c".
    p++;
    while (p < n && (query[p] == ' ' || query[p] == '=')) p++;
    size_t value_start = p;
    while (p < n && query[p] != '&' && query[p] != '#') p++;
    parameter->value = query.substr(value_start, p - value_start);
  }
  *position = p;
  return true;
}

// The key is owned, but name and value point into the query they came from, so both queries must
// outlive the list.
struct MergedParameter {
  std::string key; // the decoded name, the merge's identity
  std::string_view name;
  std::string_view value;
};

// Adds a query to the list, a later value replacing an earlier one of the same name without regard
// to case. The entry keeps its place and its first spelling: "a=1&b=2" followed by "A=3" leaves
// a=3, then b=2. Repeated names inside one query fold in the same way.
void MergeParameters(std::string_view query, std::vector<MergedParameter> *list) {
  size_t position = 0;
  RawParameter raw;
  while (NextParameter(query, &position, &raw)) {
    std::string key;
    // A name that cannot be decoded is compared as it was written, so the parameter is kept rather
    // than dropped.
    if (!DecodeText(raw.name, &key)) key.assign(raw.name);
    bool replaced = false;
    // The linear search keeps the parameters in order of first appearance, which is the order in
    // which MergeQueries writes them.
    for (MergedParameter &entry : *list) {
      if (EqualsIgnoreCase(entry.key, key)) {
        entry.value = raw.value;
        replaced = true;
        break;
      }
    }
    if (!replaced) list->push_back({std::move(key), raw.name, raw.value});
  }
}

// Each parameter keeps the percent-encoded form it had; only what may not
// stand in a query is escaped, and a decoded "&", "=" or "#" never appears
// bare, so a value cannot split into parameters of its own.
std::string MergeQueries(std::string_view a, std::string_view b) {
  // Both queries go through the same list, a first, so b's values win.
  std::vector<MergedParameter> list;
  MergeParameters(a, &list);
  MergeParameters(b, &list);
  // A value may hold "=" (only its first one splits the parameter).
  const std::string value_keep = std::string(kQueryTextKeep) + "=";
  std::string out;
  for (const MergedParameter &entry : list) {
    // The first parameter is opened by "?" and the others by "&", so the result is either empty or
    // a full query text. A "=" is written even for an empty value: "a" comes out as "?a=".
    out.push_back(out.empty() ? '?' : '&');
    EncodeInto(entry.name, kQueryTextKeep, &out);
    out.push_back('=');
    EncodeInto(entry.value, value_keep.c_str(), &out);
  }
  return out;
}

// ---- Canonical form ------------------------------------------------------------------------

// The character rules of the canonical form: spaces escaped, and outside the
// query and the fragment backslashes turned to "/" and doubled slashes
// folded, except the "://" of a scheme and the slashes after "file:".
std::string CanonicalCharacters(std::string_view url, bool plus_for_space) {
  bool file = StartsWithIgnoreCase(url, "file:");
  bool merging = !file;
  bool waiting = file; // merging starts after the slashes that follow "file:"
  bool ended = false;  // the query or the fragment has started
  bool seen_hash = false;
  std::string out;
  out.reserve(url.size() + 16);
  for (size_t i = 0; i < url.size(); i++) {
    char c = url[i];
    // A "?" after the "#" belongs to the fragment. Once ended is set it stays set, so from here on
    // spaces are the only characters changed.
    if (c == '#' || (c == '?' && !seen_hash)) {
      ended = true;
      merging = false;
      waiting = false;
      if (c == '#') seen_hash = true;
    }
    // "file:" fills offsets 0 to 4, so the test starts at 5 and waits for the first character that
    // is not a separator.
    if (waiting && i > 4 && !IsSeparator(c)) {
      merging = true;
      waiting = false;
    }
    // Comes after the state changes and applies everywhere, the query and the fragment included.
    if (c == ' ') {
      out.append(plus_for_space ? "+" : "%20");
      continue;
    }
    if (merging && !ended) {
      // Looks at the text already written, not at the input, so a "/" that came from a backslash
      // counts as a slash too.
      char previous = out.empty() ? '\0' : out.back();
      if (c == '\\') {
        if (previous != '/') out.push_back('/');
        continue;
      }
      if (c == '/' && i + 1 < url.size() && IsSeparator(url[i + 1]) && previous != ':') {
        out.push_back('/');
        i++;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

// Normalises the path of a URL text with "/" separators; "." and ".." are
// resolved and a drive root ("C:/") stays.
bool NormalizePathOf(std::string *url) {
  // Works on a URL whose characters CanonicalCharacters has usually cleaned already. Only the path
  // range is changed; what stands before and after it is copied as it is.
  UrlLayout layout = Url_Layout(*url);
  // Having no path is a success with the text unchanged, not a failure.
  if (layout.path == kNone) return true;
  // The path and prefix views point into *url, so the result is built in a separate string and
  // moved in last.
  std::string_view path = std::string_view(*url).substr(layout.path, layout.path_end - layout.path);
  std::string_view prefix;
  // The drive is set aside and put back afterwards, so the normaliser gets only what follows "C:".
  if (path.size() >= 2 && IsAsciiAlpha(path[0]) && path[1] == ':') {
    prefix = path.substr(0, 2);
    path.remove_prefix(2);
  }
  std::string normal;
  // A bare "C:" leaves nothing after the prefix, and the normaliser is not called with an empty
  // path.
  if (!path.empty()) {
    std::string work(path);
    // The extra bytes give the normaliser, which works in place, room for the NUL and a little
    // more.
    work.resize(path.size() + 3, '\0');
    // The size is passed on as a 32-bit count, so a larger one is refused before the cast can
    // change it.
    if (work.size() > static_cast<size_t>(INT32_MAX)) return false;
    if (!Path_NormalizeEx(work.data(), static_cast<int32_t>(work.size()), '/')) return false;
    // Reads up to the first NUL, so the padding added above does not get into the URL.
    normal.assign(work.c_str());
  }
  std::string result = url->substr(0, layout.path);
  result.append(prefix);
  result.append(normal);
  result.append(url->substr(layout.path_end));
  *url = std::move(result);
  return true;
}

// The order matters: the path step expects separators already turned to "/". On failure *out holds
// a half-finished text that callers must not use.
bool Canonical(std::string_view url, bool plus_for_space, std::string *out) {
  *out = CanonicalCharacters(url, plus_for_space);
  return NormalizePathOf(out);
}

// Removes only carriage returns and line feeds at the two ends. Spaces stay and are escaped later
// by CanonicalCharacters.
std::string_view TrimLineEnds(std::string_view text) {
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

bool Fixed(std::string_view url, bool plus_for_space, std::string *out) {
  // Cleared before url is read, so url must not be a view into *out.
  out->clear();
  std::string_view text = TrimLineEnds(url);
  if (text.empty() || StartsWithIgnoreCase(text, "javascript:") ||
      StartsWithIgnoreCase(text, "mailto:"))
    return false;
  std::string work;
  size_t colon = 0;
  if (text.size() > 2 && text[0] == '/' && text[1] == '/' && !IsSeparator(text[2])) {
    // A network-path reference ("//host/x") lacks only the scheme.
    work.append("http:");
  } else if (!HasSchemeSeparator(text, &colon)) {
    // A bare host gets the scheme of its port; a port without a scheme of
    // its own is taken for http.
    UrlLayout layout = Url_Layout(text);
    // Without a scheme only a written port can count: "h:443/x" gives 443 and so "https", while
    // "h/x" gives 0 and is treated as port 80.
    int32_t port = PortOf(text, layout);
    const char *scheme = Url_GetSchemeForPort(port == 0 ? 80 : port);
    // A port missing from the table, such as 8080, has no scheme of its own.
    if (scheme[0] == '\0') scheme = "http";
    work.append(scheme);
    work.append("://");
  }
  work.append(text);
  if (!Canonical(work, plus_for_space, out)) return false;
  // The trimmed view points into *out, so a new string is made from it before *out is replaced.
  std::string_view trimmed = TrimLineEnds(*out);
  *out = std::string(trimmed);
  return !out->empty();
}

bool AppendQueryTo(std::string *url, std::string_view query) {
  std::string fixed;
  if (!Fixed(*url, false, &fixed)) return false;
  UrlLayout layout = Url_Layout(fixed);
  std::string_view view(fixed);
  // Everything up to the query is kept; without a query the cut is at the fragment, and without
  // either at the end.
  size_t cut = layout.query != kNone ? layout.query : (layout.fragment != kNone ? layout.fragment : layout.length);
  std::string result(view.substr(0, cut));
  // The query goes before the fragment.
  result.append(MergeQueries(QueryOf(view, layout), query));
  result.append(FragmentOf(view, layout));
  *url = std::move(result);
  return true;
}

// Joined puts the "&" between two queries itself, so both have to arrive without their "?".
std::string_view SkipQuestionMarks(std::string_view query) {
  while (!query.empty() && query.front() == '?') query.remove_prefix(1);
  return query;
}

bool Joined(std::string_view base, std::string_view relative_text, std::string *out) {
  std::string fixed_base;
  // The base is repaired first, so one that cannot be repaired makes the call fail even when the
  // relative text is a full URL.
  if (!Fixed(base, false, &fixed_base)) return false;
  std::string_view relative = TrimLineEnds(relative_text);
  size_t colon = 0;
  // A full URL replaces the base completely and only gets its canonical form.
  if (HasSchemeSeparator(relative, &colon)) return Canonical(relative, false, out);
  std::string_view base_view(fixed_base);
  UrlLayout base_layout = Url_Layout(base_view);
  if (relative.size() >= 2 && relative[0] == '/' && relative[1] == '/') {
    // A network-path reference names another host under the base's scheme.
    std::string absolute(SchemeOf(base_view, base_layout));
    absolute.push_back(':');
    absolute.append(relative);
    return Fixed(absolute, false, out);
  }

  // The relative text keeps its dots until it is joined: alone, its first
  // segment would be read as a host.
  std::string rel = CanonicalCharacters(relative, false);
  std::string_view rel_view(rel);
  UrlLayout rel_layout = Url_Layout(rel_view);

  // The base's parameters come first and the relative ones after them, so the later merge lets the
  // relative values win.
  std::string query(SkipQuestionMarks(QueryOf(base_view, base_layout)));
  std::string_view rel_query = SkipQuestionMarks(QueryOf(rel_view, rel_layout));
  if (!rel_query.empty()) {
    if (!query.empty()) query.push_back('&');
    query.append(rel_query);
  }
  std::string_view fragment = FragmentOf(rel_view, rel_layout);
  // The relative text's fragment is preferred; the base's is used only when there is none.
  if (fragment.empty()) fragment = FragmentOf(base_view, base_layout);

  // Where the text before the query and the fragment ends. For the relative text the cut is taken
  // from offset 0, so a first segment that the layout calls a host is still part of rel_path.
  auto bare_end = [](const UrlLayout &layout) {
    if (layout.query != kNone) return layout.query;
    return layout.fragment != kNone ? layout.fragment : layout.length;
  };
  std::string_view base_bare = base_view.substr(0, bare_end(base_layout));
  std::string_view rel_path = rel_view.substr(0, bare_end(rel_layout));

  std::string joined;
  if (rel_path.empty()) {
    // A relative text made only of a query or a fragment, or an empty one, keeps the base's path
    // with its filename.
    joined.assign(base_bare);
  } else if (IsSeparator(rel_path[0])) {
    // A leading separator replaces the base's whole path, and a base without a path is simply
    // continued at its end.
    size_t path_start = base_layout.path != kNone ? base_layout.path : base_bare.size();
    if (base_layout.path != kNone && base_layout.path > 0 && !IsSeparator(base_view[path_start]))
      path_start--; // the separator before a drive letter
    joined.assign(base_bare.substr(0, path_start));
    joined.append(rel_path);
  } else if (base_layout.path == kNone) {
    joined.assign(base_bare);
    joined.push_back('/');
    joined.append(rel_path);
  } else {
    size_t cut = base_bare.size();
    while (cut > base_layout.path && !IsSeparator(base_bare[cut - 1])) cut--;
    joined.assign(base_bare.substr(0, cut));
    if (cut == base_layout.path) joined.push_back('/');
    joined.append(rel_path);
  }
  // Must run before the fragment is appended: joined ends with its path here, and the parameters
  // have to go directly after it.
  if (!query.empty() && !AppendQueryTo(&joined, query)) return false;
  joined.append(fragment);
  return Fixed(joined, false, out);
}

// ---- Macros ---------------------------------------------------------------------------------

// The part of a URL that a UrlParse key names; false when the key is unknown.
bool ParsePart(std::string_view key, const char *url, std::string *out) {
  // The url must end in a NUL, since some keys are answered by the public functions that take C
  // strings. A known key whose part is missing still answers true, with *out empty.
  std::string_view text(url);
  UrlLayout layout = Url_Layout(text);
  out->clear();
  // A copy the in-place removers may write to. They shorten the text without changing the string's
  // size, so the result is read through c_str() up to its new NUL.
  std::string scratch(text);
  if (EqualsIgnoreCase(key, "protocol")) {
    out->assign(SchemeOf(text, layout));
  } else if (EqualsIgnoreCase(key, "username") || EqualsIgnoreCase(key, "password")) {
    // No part is longer than the whole URL, so the getter can fail only because the part is
    // missing.
    std::vector<char> buffer(text.size() + 1);
    bool found = EqualsIgnoreCase(key, "username")
                     ? Url_GetUsername(url, buffer.data(), static_cast<int32_t>(buffer.size()))
                     : Url_GetPassword(url, buffer.data(), static_cast<int32_t>(buffer.size()));
    if (found) out->assign(buffer.data());
  } else if (EqualsIgnoreCase(key, "domain")) {
    std::string_view host = HostWithoutPortOf(text, layout);
    out->assign(host.substr(DomainStart(host)));
  } else if (EqualsIgnoreCase(key, "host")) {
    out->assign(HostOf(text, layout));
  } else if (EqualsIgnoreCase(key, "hostWithoutPort")) {
    out->assign(HostWithoutPortOf(text, layout));
  } else if (EqualsIgnoreCase(key, "path")) {
    out->assign(PathOf(text, layout));
  } else if (EqualsIgnoreCase(key, "pathWithQuery")) {
    // Runs to the end of the text, so a fragment comes along with the query.
    if (layout.path != kNone) out->assign(text.substr(layout.path));
  } else if (EqualsIgnoreCase(key, "pathWithoutFilename")) {
    std::string_view path = PathOf(text, layout);
    // The separator itself is kept: "/a/b" gives "/a/".
    size_t last = path.find_last_of("/\\");
    if (last != kNone) out->assign(path.substr(0, last + 1));
  } else if (EqualsIgnoreCase(key, "filename")) {
    size_t start = FilenameStart(text, layout);
    if (start != kNone) out->assign(text.substr(start, layout.path_end - start));
  } else if (EqualsIgnoreCase(key, "queryWithFragment")) {
    if (layout.query != kNone) out->assign(text.substr(layout.query));
  } else if (EqualsIgnoreCase(key, "query")) {
    out->assign(QueryOf(text, layout));
  } else if (EqualsIgnoreCase(key, "fragment")) {
    out->assign(FragmentOf(text, layout));
  } else if (EqualsIgnoreCase(key, "port")) {
    int32_t port = PortOf(text, layout);
    if (port > 0) out->assign(std::to_string(port));
  } else if (EqualsIgnoreCase(key, "urlWithoutQuery")) {
    Url_RemoveQuery(scratch.data());
    out->assign(scratch.c_str());
  } else if (EqualsIgnoreCase(key, "urlWithoutFragment")) {
    Url_RemoveFragment(scratch.data());
    out->assign(scratch.c_str());
  } else if (EqualsIgnoreCase(key, "urlWithoutFilename")) {
    Url_RemoveFilename(scratch.data());
    out->assign(scratch.c_str());
  } else if (StartsWithIgnoreCase(key, "query") && key.find('=') != kNone) {
    // The parameter name follows the first "=" of the key, so "query=id" asks for id. Decoding
    // never makes a value longer, which is why a buffer of the URL's size is enough.
    std::string name(key.substr(key.find('=') + 1));
    std::vector<char> buffer(text.size() + 1);
    if (Url_GetQueryValue(url, name.c_str(), buffer.data(), static_cast<int32_t>(buffer.size())))
      out->assign(buffer.data());
  } else {
    return false;
  }
  return true;
}

} // namespace

// =============================================================================
// Finding parts
// =============================================================================

bool Url_SkipAuthority(const char *url, const char **cursor) {
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(cursor);
  UrlLayout layout = Url_Layout(url);
  *cursor = url + layout.host;
  return layout.has_scheme;
}

bool Url_FindPath(const char *url, const char **cursor) {
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(cursor);
  UrlLayout layout = Url_Layout(url);
  *cursor = layout.path == kNone ? nullptr : url + layout.path;
  return *cursor != nullptr;
}

bool Url_FindQuery(const char *url, const char **cursor) {
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(cursor);
  UrlLayout layout = Url_Layout(url);
  *cursor = layout.query == kNone ? nullptr : url + layout.query;
  return *cursor != nullptr;
}

bool Url_FindFragment(const char *url, const char **cursor) {
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(cursor);
  *cursor = strchr(url, '#');
  return *cursor != nullptr;
}

bool Url_FindFilename(const char *url, const char **cursor) {
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(cursor);
  UrlLayout layout = Url_Layout(url);
  size_t start = FilenameStart(url, layout);
  *cursor = start == kNone ? nullptr : url + start;
  return *cursor != nullptr;
}

// The size is a limit on the host and not the size of a buffer: the host without its port must be
// shorter than it, leaving room for a NUL.
bool Url_FindDomainStart(const char *url, const char **cursor, int32_t size) {
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(cursor);
  *cursor = nullptr;
  UrlLayout layout = Url_Layout(url);
  std::string_view host = HostWithoutPortOf(url, layout);
  if (host.empty() || size < 1 || host.size() >= static_cast<size_t>(size)) return false;
  *cursor = url + layout.host + DomainStart(host);
  return true;
}

// =============================================================================
// Copying parts
// =============================================================================

bool Url_GetProtocol(const char *url, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(buffer);
  std::string_view text(url);
  return CopyPart(SchemeOf(text, Url_Layout(text)), buffer, size);
}

// The "user:password" before the "@" of the authority; empty when none.
static std::string_view UserInfoOf(std::string_view text) {
  UrlLayout layout = Url_Layout(text);
  // User info counts only behind a scheme: "u:p@h" gives none here, although the layout does skip
  // it to find the host.
  if (!layout.has_scheme || layout.user_end == kNone) return {};
  return text.substr(layout.authority, layout.user_end - layout.authority);
}

bool Url_GetUsername(const char *url, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(buffer);
  std::string_view info = UserInfoOf(url);
  // Without a ":" the search gives kNone and substr takes the whole user info as the name. Nothing
  // is decoded here.
  return CopyPart(info.substr(0, info.find(':')), buffer, size);
}

bool Url_GetPassword(const char *url, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(buffer);
  std::string_view info = UserInfoOf(url);
  size_t colon = info.find(':');
  // The first ":" splits, so a password may hold more of them: "u:p:q" gives "p:q". An empty
  // password is reported as missing.
  return CopyPart(colon != kNone ? info.substr(colon + 1) : std::string_view(), buffer, size);
}

bool Url_GetHost(const char *url, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(buffer);
  std::string_view text(url);
  return CopyPart(HostOf(text, Url_Layout(text)), buffer, size);
}

bool Url_GetHostWithoutPort(const char *url, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(buffer);
  std::string_view text(url);
  return CopyPart(HostWithoutPortOf(text, Url_Layout(text)), buffer, size);
}

bool Url_GetHostWithPort(const char *url, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(buffer);
  std::string_view text(url);
  UrlLayout layout = Url_Layout(text);
  std::string result(HostWithoutPortOf(text, layout));
  int32_t port = PortOf(text, layout);
  // Without this test a URL with no host would give just ":80".
  if (!result.empty() && port > 0) {
    result.push_back(':');
    result.append(std::to_string(port));
  }
  return CopyPart(result, buffer, size);
}

bool Url_GetDomain(const char *url, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(buffer);
  std::string_view text(url);
  std::string_view host = HostWithoutPortOf(text, Url_Layout(text));
  return CopyPart(host.substr(DomainStart(host)), buffer, size);
}

bool Url_GetPath(const char *url, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(buffer);
  std::string_view text(url);
  return CopyPart(PathOf(text, Url_Layout(text)), buffer, size);
}

bool Url_GetPathWithoutFilename(const char *url, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(buffer);
  std::string_view text(url);
  std::string_view path = PathOf(text, Url_Layout(text));
  size_t last = path.find_last_of("/\\");
  return CopyPart(last == kNone ? std::string_view() : path.substr(0, last + 1), buffer, size);
}

bool Url_GetFilename(const char *url, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(buffer);
  std::string_view text(url);
  UrlLayout layout = Url_Layout(text);
  size_t start = FilenameStart(text, layout);
  std::string_view name;
  if (start != kNone) name = text.substr(start, layout.path_end - start);
  return CopyPart(name, buffer, size);
}

bool Url_GetQuery(const char *url, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(buffer);
  std::string_view text(url);
  return CopyPart(QueryOf(text, Url_Layout(text)), buffer, size);
}

namespace {

// The name is borrowed from the caller for the length of the lookup; the value is copied because
// the parser reuses its strings. The found flag tells an empty value from a missing parameter.
struct QueryLookup {
  const char *name;
  std::string value;
  bool found;
};

// False stops the parse at the first match, so the first of several equal names wins. The parser
// then answers false for a hit as well, and the caller has to look at found instead.
bool QueryLookup_Match(void *user, int32_t, const char *name, const char *value) {
  QueryLookup *lookup = static_cast<QueryLookup *>(user);
  if (!String_EqualsIgnoreCase(name, lookup->name)) return true;
  lookup->value = value;
  lookup->found = true;
  return false;
}

} // namespace

bool Url_GetQueryValue(const char *url, const char *name, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(buffer);
  std::string_view text(url);
  // A copy that ends in a NUL where the query ends, as the parser takes a C string.
  std::string query(QueryOf(text, Url_Layout(text)));
  QueryLookup lookup{name, {}, false};
  if (!query.empty()) Url_ParseQuery(query.c_str(), &lookup, QueryLookup_Match);
  // Also reached when a parameter before the wanted one could not be decoded, since the parser
  // stops there.
  if (!lookup.found) {
    if (size > 0) buffer[0] = '\0';
    return false;
  }
  // Uses CopyOut rather than CopyPart, so "a=" answers true with an empty text.
  return CopyOut(lookup.value, buffer, size);
}

// =============================================================================
// Ports, schemes and hosts
// =============================================================================

bool Url_GetExplicitPort(const char *url, int32_t *port) {
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(port);
  std::string_view text(url);
  *port = ExplicitPort(text, Url_Layout(text));
  // False means no usable port was written, and *port is then 0; the scheme's port is not
  // considered.
  return *port > 0;
}

int32_t Url_GetPort(const char *url) {
  KVT_CHECK_POINTER(url);
  std::string_view text(url);
  return PortOf(text, Url_Layout(text));
}

// Gives an empty text, never null, for an unknown port. The result points to a constant in the
// table and must not be freed.
const char *Url_GetSchemeForPort(int32_t port) {
  for (const SchemePort &entry : kSchemePorts)
    if (entry.port == port) return entry.scheme;
  return "";
}

int32_t Url_GetPortForScheme(const char *scheme) {
  KVT_CHECK_POINTER(scheme);
  return PortForScheme(scheme);
}

bool Url_HasScheme(const char *url, const char *scheme) {
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(scheme);
  std::string_view text(url);
  size_t length = strlen(scheme);
  // The prefix test has to come first: it ensures that the text is at least as long as the scheme,
  // and substr would throw for an offset past the end.
  return StartsWithIgnoreCase(text, scheme) && text.substr(length, 3) == "://";
}

bool Url_IsSameHost(const char *a, const char *b) {
  KVT_CHECK_POINTER(a);
  KVT_CHECK_POINTER(b);
  std::string_view ta(a);
  std::string_view tb(b);
  return EqualsIgnoreCase(HostOf(ta, Url_Layout(ta)), HostOf(tb, Url_Layout(tb)));
}

bool Url_IsSameDomain(const char *a, const char *b) {
  KVT_CHECK_POINTER(a);
  KVT_CHECK_POINTER(b);
  std::string_view ta(a);
  std::string_view tb(b);
  std::string_view host_a = HostWithoutPortOf(ta, Url_Layout(ta));
  std::string_view host_b = HostWithoutPortOf(tb, Url_Layout(tb));
  std::string_view domain_a = host_a.substr(DomainStart(host_a));
  std::string_view domain_b = host_b.substr(DomainStart(host_b));
  // A domain too long to be a name is never the same as another.
  if (domain_a.size() >= kDomainSize || domain_b.size() >= kDomainSize) return false;
  return EqualsIgnoreCase(domain_a, domain_b);
}

// Matches just these two spellings; other loopback addresses such as "[::1]" answer false.
bool Url_IsLocalhost(const char *url) {
  KVT_CHECK_POINTER(url);
  std::string_view text(url);
  std::string_view host = HostWithoutPortOf(text, Url_Layout(text));
  return host == "127.0.0.1" || EqualsIgnoreCase(host, "localhost");
}

// =============================================================================
// Changing a URL in place
// =============================================================================

bool Url_RemoveQuery(char *url) {
  KVT_CHECK_POINTER(url);
  UrlLayout layout = Url_Layout(url);
  if (layout.query == kNone) return false;
  size_t end = layout.fragment != kNone ? layout.fragment : layout.length;
  // Moves the fragment and the closing NUL down over the query: for "h?a#f", 3 bytes go from
  // offset 3 to offset 1 and leave "h#f". The ranges can overlap, which memcpy does not allow.
  memmove(url + layout.query, url + end, layout.length - end + 1);
  return true;
}

bool Url_RemoveFragment(char *url) {
  KVT_CHECK_POINTER(url);
  char *hash = strchr(url, '#');
  if (hash == nullptr) return false;
  *hash = '\0';
  return true;
}

bool Url_RemoveFilename(char *url) {
  KVT_CHECK_POINTER(url);
  UrlLayout layout = Url_Layout(url);
  size_t start = FilenameStart(url, layout);
  if (start == kNone) return false;
  // Closes the gap with what follows the path, so the query and the fragment survive: "h/a/b?x"
  // becomes "h/a/?x".
  memmove(url + start, url + layout.path_end, layout.length - layout.path_end + 1);
  return true;
}

bool Url_AppendQuery(char *url, int32_t size, const char *query) {
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(query);
  if (size < 1) return false;
  // The size is the whole capacity of url, and strnlen keeps the read inside it even if no NUL is
  // there.
  std::string text(url, strnlen(url, static_cast<size_t>(size)));
  if (!AppendQueryTo(&text, query)) return false;
  // Unlike the functions with a separate output buffer, a result that does not fit leaves the old
  // text in place.
  if (text.size() + 1 > static_cast<size_t>(size)) return false;
  memcpy(url, text.c_str(), text.size() + 1);
  return true;
}

// =============================================================================
// Queries
// =============================================================================

bool Url_ParseQuery(const char *query, void *user, UrlQueryCallback callback) {
  KVT_CHECK_POINTER(query);
  KVT_CHECK_POINTER(callback);
  std::string_view text(query);
  size_t position = 0;
  RawParameter raw;
  std::string name;
  std::string value;
  // The two strings are reused for each parameter, so the pointers given to the callback are good
  // only until it returns.
  for (int32_t index = 0; NextParameter(text, &position, &raw); index++) {
    // Splitting comes before decoding, so "a%3Db=1" is one parameter named "a=b". A failure stops
    // the walk, but the callback has already seen the parameters before it.
    if (!DecodeText(raw.name, &name) || !DecodeText(raw.value, &value)) return false;
    // A decoded NUL would hand the callback a cut text.
    if (name.find('\0') != kNone || value.find('\0') != kNone) return false;
    // False from the callback ends the walk and becomes the result, so a caller that stops on
    // purpose cannot tell that from a decoding error.
    if (!callback(user, index, name.c_str(), value.c_str())) return false;
  }
  return true;
}

namespace {

// Passes the dictionary's own answer on, so the first entry it refuses ends the parse.
bool QueryToDictionary_Add(void *user, int32_t, const char *name, const char *value) {
  return Dictionary_AddString(static_cast<Dictionary *>(user), name, value, nullptr);
}

} // namespace

// On false the dictionary may already hold the parameters that came before the failure; nothing
// here takes them out again.
bool Url_QueryToDictionary(const char *query, Dictionary *dict) {
  KVT_CHECK_POINTER(query);
  KVT_CHECK_POINTER(dict);
  return Url_ParseQuery(query, dict, QueryToDictionary_Add);
}

// Either query may come with or without its "?". The result has one unless no parameter was found,
// which is a success with an empty text.
bool Url_MergeQuery(const char *query_a, const char *query_b, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(query_a);
  KVT_CHECK_POINTER(query_b);
  KVT_CHECK_POINTER(buffer);
  std::string merged = MergeQueries(query_a, query_b);
  return CopyOut(merged, buffer, size);
}

// =============================================================================
// Encoding
// =============================================================================

bool Url_PercentEncode(const char *text, int32_t length, char *buffer, int32_t size,
                       bool encode_all, const char *keep_set) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(buffer);
  // A negative length means that the text ends in a NUL; otherwise exactly length bytes are read,
  // NUL bytes included.
  std::string_view input(text, length < 0 ? strlen(text) : static_cast<size_t>(length));
  const char *keep = keep_set != nullptr ? keep_set : kEncodeKeep;
  std::string out;
  out.reserve(input.size() + 16);
  // Leaves everything up to and including the first "?" alone and encodes only the rest: "a b?c d"
  // becomes "a b?c%20d". Without a "?" nothing is encoded.
  if (!encode_all) {
    size_t question = input.find('?');
    size_t plain = question == kNone ? input.size() : question + 1;
    out.append(input.substr(0, plain));
    input.remove_prefix(plain);
  }
  EncodeInto(input, keep, &out);
  return CopyOut(out, buffer, size);
}

// Keeps "/" and ":", so a path stays readable as one: "a/b&c" becomes "a/b%26c". A "%" is escaped,
// so text that is already encoded gets encoded again.
bool Url_Encode(const char *text, char *buffer, int32_t size) {
  return Url_PercentEncode(text, -1, buffer, size, true, kEncodeKeep);
}

// Escapes "/" and ":" too, for use as one query name or value: "a/b&c" becomes "a%2Fb%26c".
bool Url_QueryEncode(const char *text, char *buffer, int32_t size) {
  return Url_PercentEncode(text, -1, buffer, size, true, kQueryEncodeKeep);
}

bool Url_Decode(const char *text, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(buffer);
  std::string decoded;
  // A decoded NUL is refused because the caller, reading a C string, would see only the part
  // before it.
  if (!DecodeText(text, &decoded) || decoded.find('\0') != kNone) {
    if (size > 0) buffer[0] = '\0';
    return false;
  }
  return CopyOut(decoded, buffer, size);
}

// =============================================================================
// Repairing and joining
// =============================================================================

bool Url_Canonicalize(const char *url, bool plus_for_space, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(buffer);
  std::string out;
  // Unlike Url_Fix this adds no scheme and refuses neither an empty text nor "mailto:"; it fails
  // only when the path cannot be normalised.
  if (!Canonical(url, plus_for_space, &out)) {
    if (size > 0) buffer[0] = '\0';
    return false;
  }
  return CopyOut(out, buffer, size);
}

// Changes only the path and does not clean the characters first. If the path cannot be normalised
// or the result does not fit, url keeps its old text.
bool Url_NormalizePath(char *url, int32_t size) {
  KVT_CHECK_POINTER(url);
  if (size < 1) return false;
  std::string text(url, strnlen(url, static_cast<size_t>(size)));
  if (!NormalizePathOf(&text)) return false;
  if (text.size() + 1 > static_cast<size_t>(size)) return false;
  memcpy(url, text.c_str(), text.size() + 1);
  return true;
}

bool Url_Fix(const char *url, bool plus_for_space, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(buffer);
  std::string out;
  if (!Fixed(url, plus_for_space, &out)) {
    if (size > 0) buffer[0] = '\0';
    return false;
  }
  return CopyOut(out, buffer, size);
}

// The result is built apart from the inputs, so the buffer may be the base or the relative text
// itself.
bool Url_Join(const char *base, const char *relative, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(base);
  KVT_CHECK_POINTER(relative);
  KVT_CHECK_POINTER(buffer);
  std::string out;
  if (!Joined(base, relative, &out) || out.empty()) {
    if (size > 0) buffer[0] = '\0';
    return false;
  }
  return CopyOut(out, buffer, size);
}

// =============================================================================
// Macros
// =============================================================================

bool Url_MacroFunction(const char *name, const char *argument, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(buffer);
  static const char *const kNames[] = {"UrlParse", "UrlDecode", "UrlEncode",
                                       "UrlQueryEncode", "UrlFix", "UrlJoin"};
  bool known = false;
  for (const char *entry : kNames) known = known || String_EqualsIgnoreCase(name, entry);
  // False means only that the name is not one of these or that there is no argument. Later
  // failures answer true with an empty buffer, so true does not mean there is a result.
  if (!known || argument == nullptr) return false;
  if (size < 1) return true;
  // Happens before the argument is read, so here, unlike in the getters, the argument must not lie
  // in the buffer.
  buffer[0] = '\0';

  std::string_view text(argument);
  size_t comma = text.find(',');
  std::string result;
  if (String_EqualsIgnoreCase(name, "UrlParse")) {
    if (comma == kNone) return true;
    std::string url(text.substr(comma + 1));
    // An unknown key leaves the result empty, the same as a missing part, so the answer is not
    // looked at.
    ParsePart(text.substr(0, comma), url.c_str(), &result);
  } else if (String_EqualsIgnoreCase(name, "UrlDecode")) {
    if (!DecodeText(text, &result) || result.find('\0') != kNone) result.clear();
  } else if (String_EqualsIgnoreCase(name, "UrlEncode")) {
    EncodeInto(text, kEncodeKeep, &result);
  } else if (String_EqualsIgnoreCase(name, "UrlQueryEncode")) {
    EncodeInto(text, kQueryEncodeKeep, &result);
  } else if (String_EqualsIgnoreCase(name, "UrlFix")) {
    if (!Fixed(text, false, &result)) result.clear();
  } else {
    if (comma == kNone) return true;
    if (!Joined(text.substr(0, comma), text.substr(comma + 1), &result)) result.clear();
  }
  // A result too long for the buffer leaves it empty, and the macro still counts as handled.
  CopyOut(result, buffer, size);
  return true;
}

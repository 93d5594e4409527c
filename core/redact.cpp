#include "core/redact.h"

#include <cstddef>

#include "core/dictionary.h"

const char kRedacted[] = "[redacted]";

namespace {

constexpr size_t kRedactedLength = sizeof(kRedacted) - 1;

const char *const kSecretHeaders[] = {"Authorization", "Proxy-Authorization", "Cookie",
                                      "Set-Cookie", "X-Api-Key"};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool ContainsIgnoringCase(std::string_view text, std::string_view part) {
  for (size_t at = 0; at + part.size() <= text.size(); at++)
    if (SameIgnoringCase(text.substr(at, part.size()), part)) return true;
  return false;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsSpace(char c) { return IsBlank(c) || c == '\r' || c == '\n'; }

// The characters of a name in "name=value" or "name: value" inside a text.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// A header name: no blanks, no control characters, not empty.
bool IsHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  return true;
}

// The line end of line ("\r\n", "\n" or nothing).
std::string_view LineEnd(std::string_view line) {
  size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) end--;
  return line.substr(end);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A form or query name as the server reads it ('+' and %XX decoded), so that
// an escaped "pass%77ord" is still seen.
std::string DecodeFormName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); i++) {
    if (name[i] == '+') {
      out += ' ';
    } else if (name[i] == '%' && i + 2 < name.size() && HexValue(name[i + 1]) >= 0 && HexValue(name[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(name[i + 1]) * 16 + HexValue(name[i + 2]));
      i += 2;
    } else {
      out += name[i];
    }
  }
  return out;
}

// ---- Header blocks -------------------------------------------------------------------

std::string RedactHeaderBlock(std::string_view block) {
  std::string out;
  out.reserve(block.size());
  bool secret = false; // the header the current line continues is a secret
  size_t at = 0;
  while (at < block.size()) {
    size_t next = block.find('\n', at);
    next = next == std::string_view::npos ? block.size() : next + 1;
    std::string_view line = block.substr(at, next - at);
    at = next;
    std::string_view end = LineEnd(line);
    std::string_view body = line.substr(0, line.size() - end.size());
    if (!body.empty() && IsBlank(body[0])) {
      // A folded continuation of the header before it.
      if (secret) {
        size_t blanks = 0;
        while (blanks < body.size() && IsBlank(body[blanks])) blanks++;
        out.append(body.substr(0, blanks)).append(kRedacted).append(end);
        continue;
      }
      out.append(line);
      continue;
    }
    size_t colon = body.find(':');
    std::string_view name = colon == std::string_view::npos ? std::string_view() : body.substr(0, colon);
    secret = IsHeaderName(name) && Redact_IsSecretName(name);
    if (!secret) {
      out.append(line);
      continue;
    }
    out.append(body.substr(0, colon + 1)).append(" ").append(kRedacted).append(end);
  }
  return out;
}

// ---- Forms and URLs ----------------------------------------------------------------------

// "a=1&password=x": the values of fields named like a secret.
std::string RedactForm(std::string_view form) {
  std::string out;
  out.reserve(form.size());
  size_t at = 0;
  while (true) {
    size_t amp = form.find('&', at);
    std::string_view piece = form.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
    size_t equals = piece.find('=');
    if (equals != std::string_view::npos && equals + 1 < piece.size() &&
        Redact_IsSecretName(DecodeFormName(piece.substr(0, equals))))
      out.append(piece.substr(0, equals + 1)).append(kRedacted);
    else
      out.append(piece);
    if (amp == std::string_view::npos) break;
    out += '&';
    at = amp + 1;
  }
  return out;
}

// Where a URL written inside a text ends.
bool EndsUrl(char c) {
  return IsSpace(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' || c == '`';
}

// Every "scheme://user:password@host/...?query" in text: the password of its
// user info and the query fields named like a secret.
void RedactUrls(std::string &text) {
  size_t at = 0;
  while ((at = text.find("://", at)) != std::string::npos) {
    size_t start = at + 3;
    size_t end = start;
    while (end < text.size() && !EndsUrl(text[end])) end++;
    size_t authority_end = start;
    while (authority_end < end && text[authority_end] != '/' && text[authority_end] != '?' &&
           text[authority_end] != '#')
      authority_end++;
    std::string_view authority(text.data() + start, authority_end - start);
    size_t sign = authority.rfind('@');
    if (sign != std::string_view::npos) {
      size_t colon = authority.find(':');
      if (colon != std::string_view::npos && colon < sign && colon + 1 < sign) {
        size_t from = start + colon + 1, count = sign - colon - 1;
        text.replace(from, count, kRedacted);
        end = end - count + kRedactedLength;
        authority_end = authority_end - count + kRedactedLength;
      }
    }
    size_t query = text.find('?', authority_end);
    if (query != std::string::npos && query < end) {
      size_t query_end = text.find('#', query);
      if (query_end == std::string::npos || query_end > end) query_end = end;
      std::string redacted = RedactForm(std::string_view(text).substr(query + 1, query_end - query - 1));
      text.replace(query + 1, query_end - query - 1, redacted);
      end = query + 1 + redacted.size() + (end - query_end);
    }
    at = end > at + 3 ? end : at + 3;
  }
}

// ---- JSON ------------------------------------------------------------------------------

void RedactNamedValues(std::string &text);

// The end (one past the closing quote) of the JSON string starting at at.
size_t JsonStringEnd(std::string_view text, size_t at) {
  size_t i = at + 1;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return i < text.size() ? i + 1 : text.size();
}

// The end of the JSON value starting at at: a string, a balanced object or
// array (strings inside skipped), or a bare word.
size_t JsonValueEnd(std::string_view text, size_t at) {
  if (at >= text.size()) return at;
  if (text[at] == '"') return JsonStringEnd(text, at);
  if (text[at] == '{' || text[at] == '[') {
    int depth = 0;
    size_t i = at;
    while (i < text.size()) {
      char c = text[i];
      if (c == '"') {
        i = JsonStringEnd(text, i);
        continue;
      }
      if (c == '{' || c == '[') depth++;
      if (c == '}' || c == ']') {
        depth--;
        if (depth == 0) return i + 1;
      }
      i++;
    }
    return text.size();
  }
  size_t i = at;
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !IsSpace(text[i])) i++;
  return i;
}

// A "Name: value" inside a JSON string's raw text (a header block written as
// one string): the value up to the next escape (its line end) is replaced.
void RedactEscapedHeaderLines(std::string &raw) {
  for (size_t i = 0; i < raw.size(); i++) {
    if (raw[i] != ':' || i == 0) continue;
    size_t name_start = i;
    // "\nCookie": the letter of an escape is no part of the name.
    while (name_start > 0 && IsNameChar(raw[name_start - 1]) &&
           !(name_start >= 2 && raw[name_start - 2] == '\\'))
      name_start--;
    std::string_view name(raw.data() + name_start, i - name_start);
    bool line_start = name_start == 0 || raw[name_start - 1] == ' ' ||
                      (name_start >= 2 && raw[name_start - 2] == '\\');
    if (!line_start || !Redact_IsSecretName(name)) continue;
    size_t start = i + 1;
    while (start < raw.size() && raw[start] == ' ') start++;
    size_t end = raw.find('\\', start);
    if (end == std::string::npos) end = raw.size();
    if (end == start) continue;
    raw.replace(start, end - start, kRedacted);
    i = start + kRedactedLength - 1;
  }
}

std::string RedactJson(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    size_t end = JsonStringEnd(text, i);
    std::string_view literal = text.substr(i, end - i);
    size_t after = end;
    while (after < text.size() && IsSpace(text[after])) after++;
    if (after < text.size() && text[after] == ':') {
      // A member name: its value goes when the name is a secret's.
      std::string_view name = literal.substr(1, literal.size() >= 2 ? literal.size() - 2 : 0);
      out.append(text.substr(i, after + 1 - i));
      size_t value = after + 1;
      while (value < text.size() && IsSpace(text[value])) value++;
      out.append(text.substr(after + 1, value - after - 1));
      if (Redact_IsSecretName(name) && value < text.size()) {
        size_t value_end = JsonValueEnd(text, value);
        if (text.substr(value, value_end - value) != "\"\"" && text.substr(value, 4) != "null") {
          out.append("\"").append(kRedacted).append("\"");
          i = value_end;
          continue;
        }
      }
      i = value;
      continue;
    }
    // A value: URLs, header lines and name=value pairs inside its text.
    bool closed = literal.size() >= 2 && literal.back() == '"';
    std::string raw(literal.substr(1, literal.size() - (closed ? 2 : 1)));
    RedactUrls(raw);
    RedactEscapedHeaderLines(raw);
    RedactNamedValues(raw);
    out.append("\"").append(raw);
    if (closed) out += '"';
    i = end;
  }
  return out;
}

// ---- Free text ---------------------------------------------------------------------------

// "name=value" and "name: value" with a secret name anywhere in a text. A
// value after ':' runs to the line end (a header); after '=' to the next
// '&', ';', ',' or blank, or, in a dump line "key=value (Kind)", to the kind.
void RedactNamedValues(std::string &text) {
  size_t i = 0;
  while (i < text.size()) {
    char sep = text[i];
    if ((sep != '=' && sep != ':') || i == 0 || !IsNameChar(text[i - 1])) {
      i++;
      continue;
    }
    size_t name_start = i;
    while (name_start > 0 && IsNameChar(text[name_start - 1])) name_start--;
    if (!Redact_IsSecretName(std::string_view(text).substr(name_start, i - name_start))) {
      i++;
      continue;
    }
    size_t start = i + 1;
    if (sep == ':') {
      // "http://" and "::1" are no headers.
      if (start < text.size() && (text[start] == '/' || text[start] == ':')) {
        i++;
        continue;
      }
      while (start < text.size() && IsBlank(text[start])) start++;
    }
    size_t line_end = text.find('\n', start);
    if (line_end == std::string::npos) line_end = text.size();
    while (line_end > start && text[line_end - 1] == '\r') line_end--;
    size_t end = start;
    if (sep == ':') {
      end = line_end;
    } else {
      size_t kind = text.rfind(" (", line_end);
      bool dump_line = line_end > start && text[line_end - 1] == ')' && kind != std::string::npos &&
                       kind >= start;
      if (dump_line) {
        end = kind;
      } else {
        while (end < line_end && text[end] != '&' && text[end] != ';' && text[end] != ',' &&
               text[end] != '\\' && text[end] != '"' && !IsBlank(text[end]))
          end++;
      }
    }
    bool done = std::string_view(text).substr(start, kRedactedLength) == kRedacted;
    if (end > start && !done) text.replace(start, end - start, kRedacted);
    i = start + (end > start ? kRedactedLength : 0) + 1;
  }
}

std::string RedactFreeText(std::string_view text) {
  std::string out = RedactJson(text);
  RedactUrls(out);
  out = RedactHeaderBlock(out);
  RedactNamedValues(out);
  return out;
}

// ---- Transfer library texts ------------------------------------------------------------------

// "cookie NAME=\"VALUE\" for domain": the library's line for a stored cookie.
void RedactStoredCookie(std::string &text) {
  size_t at = 0;
  while ((at = text.find("cookie ", at)) != std::string::npos) {
    at += 7;
    size_t quote = text.find("=\"", at);
    size_t line_end = text.find('\n', at);
    if (quote == std::string::npos || (line_end != std::string::npos && quote > line_end)) continue;
    size_t start = quote + 2;
    size_t end = text.find("\" for domain ", start);
    if (end == std::string::npos || (line_end != std::string::npos && end > line_end))
      end = line_end != std::string::npos ? line_end : text.size();
    text.replace(start, end - start, kRedacted);
    at = start + kRedactedLength;
  }
}

// "[name: value]": a header line as the library reports it in a text.
void RedactBracketedHeaders(std::string &text) {
  size_t at = 0;
  while ((at = text.find('[', at)) != std::string::npos) {
    at++;
    size_t colon = text.find(':', at);
    if (colon == std::string::npos) return;
    std::string_view name(text.data() + at, colon - at);
    if (!IsHeaderName(name) || !Redact_IsSecretName(name)) continue;
    size_t start = colon + 1;
    while (start < text.size() && IsBlank(text[start])) start++;
    size_t line_end = text.find('\n', start);
    size_t end = text.rfind(']', line_end == std::string::npos ? std::string::npos : line_end);
    if (end == std::string::npos || end < start)
      end = line_end != std::string::npos ? line_end : text.size();
    text.replace(start, end - start, kRedacted);
    at = start + kRedactedLength;
  }
}

std::string RedactLibraryText(std::string_view text) {
  std::string out(text);
  RedactBracketedHeaders(out);
  RedactStoredCookie(out);
  RedactUrls(out);
  // A text that is a header line itself.
  size_t colon = out.find(':');
  if (colon != std::string::npos && IsHeaderName(std::string_view(out).substr(0, colon)))
    out = RedactHeaderBlock(out);
  return out;
}

void RedactLevel(Dictionary *level, int depth) {
  if (depth > 64) return;
  DictionaryItem *item = nullptr;
  Dictionary_GetFirstItem(level, &item);
  for (; item != nullptr; Dictionary_ItemGetNext(level, item, &item)) {
    Dictionary *child = nullptr;
    if (Dictionary_ItemGetChild(level, item, &child) && child != nullptr) {
      RedactLevel(child, depth + 1);
      continue;
    }
    if (Dictionary_ItemIsNull(level, item)) continue;
    const char *key = nullptr;
    Dictionary_ItemGetKey(level, item, &key);
    std::string_view name = key != nullptr ? key : "";
    if (!Dictionary_ItemIsKind(level, item, DICTIONARY_KIND_STRING)) {
      // A number or flag under a secret's name is a secret all the same.
      if (Redact_IsSecretName(name)) {
        Dictionary_ItemSetKind(level, item, DICTIONARY_KIND_STRING);
        Dictionary_ItemSetString(level, item, kRedacted);
      }
      continue;
    }
    const char *text = nullptr;
    int32_t length = 0;
    if (!Dictionary_ItemGetText(level, item, &text, &length) || text == nullptr) continue;
    std::string_view value(text, static_cast<size_t>(length));
    std::string redacted = Redact_Text(REDACT_FIELD, value, name);
    if (redacted != value) Dictionary_ItemSetString(level, item, redacted.c_str());
  }
}

} // namespace

bool Redact_IsSecretName(std::string_view name) {
  for (const char *secret : kSecretHeaders)
    if (SameIgnoringCase(name, secret)) return true;
  return ContainsIgnoringCase(name, "password") || ContainsIgnoringCase(name, "passwd");
}

std::string Redact_Text(RedactKind kind, std::string_view text, std::string_view name) {
  switch (kind) {
  case REDACT_HEADERS:
    return RedactHeaderBlock(text);
  case REDACT_FIELD:
    if (Redact_IsSecretName(name)) return text.empty() ? std::string() : std::string(kRedacted);
    return RedactFreeText(text);
  case REDACT_COOKIE_VALUE:
    return text.empty() ? std::string() : std::string(kRedacted);
  case REDACT_URL: {
    // A proxy is often written without its scheme ("user:pass@host:3128").
    bool bare = text.find("://") == std::string_view::npos;
    std::string out = bare ? "x://" + std::string(text) : std::string(text);
    RedactUrls(out);
    return bare ? out.substr(4) : out;
  }
  case REDACT_FORM:
    return RedactForm(text);
  case REDACT_JSON:
    return RedactJson(text);
  case REDACT_LIBRARY_TEXT:
    return RedactLibraryText(text);
  case REDACT_TEXT:
    break;
  }
  return RedactFreeText(text);
}

bool Redact_Dictionary(Dictionary *dict) {
  if (dict == nullptr) return false;
  RedactLevel(dict, 0);
  return true;
}

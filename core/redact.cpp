#include "core/redact.h"

#include <cstddef>


const char kRedacted[] = "[redacted]";

namespace {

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

// A header name: no blanks, no control characters, not empty.
bool IsHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  return true;
}

// The line end of line ("\r\n", "\n" or nothing) and the line without it.
std::string_view LineEnd(std::string_view line) {
  size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) end--;
  return line.substr(end);
}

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
    at = start + sizeof(kRedacted) - 1;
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
    if (!IsHeaderName(name) || !Redact_IsSecretHeader(name)) continue;
    size_t start = colon + 1;
    while (start < text.size() && IsBlank(text[start])) start++;
    size_t line_end = text.find('\n', start);
    size_t end = text.rfind(']', line_end == std::string::npos ? std::string::npos : line_end);
    if (end == std::string::npos || end < start)
      end = line_end != std::string::npos ? line_end : text.size();
    text.replace(start, end - start, kRedacted);
    at = start + sizeof(kRedacted) - 1;
  }
}

} // namespace

bool Redact_IsSecretHeader(std::string_view name) {
  for (const char *secret : kSecretHeaders)
    if (SameIgnoringCase(name, secret)) return true;
  return ContainsIgnoringCase(name, "password") || ContainsIgnoringCase(name, "passwd");
}

std::string Redact_HeaderBlock(std::string_view block) {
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
    secret = IsHeaderName(name) && Redact_IsSecretHeader(name);
    if (!secret) {
      out.append(line);
      continue;
    }
    out.append(body.substr(0, colon + 1)).append(" ").append(kRedacted).append(end);
  }
  return out;
}

const char *Redact_CookieValue(const char *value) {
  return value == nullptr || value[0] == '\0' ? "" : kRedacted;
}

std::string Redact_LibraryText(std::string_view text) {
  std::string out(text);
  RedactBracketedHeaders(out);
  RedactStoredCookie(out);
  // A text that is a header line itself.
  size_t colon = out.find(':');
  if (colon != std::string::npos && IsHeaderName(std::string_view(out).substr(0, colon)))
    out = Redact_HeaderBlock(out);
  return out;
}

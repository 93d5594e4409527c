// The file layer: paths first (normal form, "~" expansion, comparison, parts,
// file URLs and the Path macros); the file objects follow in their sections.
#include "core/file.h"

#include <cctype>
#include <cstring>
#include <string>

#include "core/core.h"
#include "core/linux/platform.h"
#include "core/str.h"

static const char kModule[] = "core/file";

// =============================================================================
// Paths
// =============================================================================

namespace {

// Buffer for the home and current folders (the size the system uses).
constexpr int32_t kFolderSize = 1024;
// The longest field "PathJoin" takes.
constexpr size_t kJoinFieldMax = 1023;

bool IsSeparator(char ch) { return ch == '/' || ch == '\\'; }

// Copies text into out when it fits with its NUL; otherwise out is emptied
// and the result is false (a path is never cut).
bool Path_CopyWhole(const std::string &text, char *out, int32_t size) {
  if (size < 1) return false;
  if (text.size() + 1 > static_cast<size_t>(size)) {
    out[0] = '\0';
    return false;
  }
  memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return true;
}

// The user's home folder with a trailing separator.
bool Path_GetHomeDirectory(std::string *home) {
  char buffer[kFolderSize];
  if (!Platform_GetSpecialFolder(PLATFORM_DIRECTORY_USER_HOME, buffer, kFolderSize)) return false;
  if (buffer[0] == '\0') return false;
  *home = buffer;
  if (!IsSeparator(home->back())) home->push_back(kPathSeparator);
  return true;
}

// A "~" text with the home folder in place of the "~" and one separator
// after it.
bool Path_SubstituteHome(const char *text, std::string *out) {
  if (!Path_GetHomeDirectory(out)) return false;
  const char *rest = text + 1;
  if (IsSeparator(*rest)) rest++;
  out->append(rest);
  return true;
}

// ---- Steps of the normaliser ------------------------------------------------

// Writes a root separator when the path starts with one and returns the
// position after it. Further leading separators are skipped by the caller:
// several leading separators are one root here.
const char *Path_SkipRoot(const char *path, std::string *out, char separator, bool keep) {
  if (!IsSeparator(path[0])) return path;
  out->push_back(keep ? path[0] : separator);
  return path + 1;
}

const char *Path_SkipSeparators(const char *p) {
  while (IsSeparator(*p)) p++;
  return p;
}

void Path_PutSeparator(std::string *out, char found, char separator, bool keep) {
  out->push_back(keep ? found : separator);
}

// The last segment written after the root: its start, or npos when none.
size_t Path_LastSegment(const std::string &out, size_t root_length) {
  if (out.size() <= root_length) return std::string::npos;
  size_t end = out.size();
  if (IsSeparator(out[end - 1])) end--;
  size_t start = end;
  while (start > root_length && !IsSeparator(out[start - 1])) start--;
  return start;
}

// Removes the last segment written after the root, with its separator.
void Path_BackUpSegment(std::string *out, size_t segment_start) { out->resize(segment_start); }

bool IsSegment(const std::string &out, size_t start, const char *text) {
  size_t end = out.size();
  if (end > start && IsSeparator(out[end - 1])) end--;
  return out.compare(start, end - start, text) == 0;
}

} // namespace

bool Path_NormalizeEx(char *path, int32_t size, uint32_t flags) {
  KVT_CHECK_POINTER(path);
  if (size <= 1) return false;
  size_t length = strnlen(path, static_cast<size_t>(size));
  if (length >= static_cast<size_t>(size)) return false;
  if (length == 0) return true;

  char separator = (flags & PATH_SEPARATOR_MASK) != 0 ? static_cast<char>(flags & PATH_SEPARATOR_MASK)
                                                    : kPathSeparator;
  bool keep = (flags & PATH_KEEP_SEPARATORS) != 0;
  // Separators the normaliser adds itself are native when it keeps the others.
  char added = keep ? kPathSeparator : separator;

  std::string out;
  out.reserve(length + 2);
  const char *p = Path_SkipRoot(path, &out, separator, keep);
  bool rooted = !out.empty();
  size_t root_length = out.size();
  p = Path_SkipSeparators(p);

  bool ends_with_separator = false;
  bool first = true;
  while (*p != '\0') {
    const char *segment = p;
    while (*p != '\0' && !IsSeparator(*p)) p++;
    size_t segment_length = static_cast<size_t>(p - segment);
    char found = *p;
    bool followed = found != '\0';

    bool is_dot = segment_length == 1 && segment[0] == '.';
    bool is_dot_dot = segment_length == 2 && segment[0] == '.' && segment[1] == '.';
    if (is_dot && (rooted || !first)) {
      ends_with_separator = true; // dropped
    } else if (is_dot_dot) {
      size_t previous = Path_LastSegment(out, root_length);
      bool removable = previous != std::string::npos && !IsSegment(out, previous, "..");
      if (removable) {
        bool was_dot = IsSegment(out, previous, ".");
        Path_BackUpSegment(&out, previous);
        // "./.." is ".." of the current folder: the ".." stays.
        removable = !was_dot;
      }
      if (!removable && !rooted) {
        out.append("..");
        if (followed) Path_PutSeparator(&out, found, separator, keep);
      }
      ends_with_separator = true;
    } else {
      out.append(segment, segment_length);
      if (followed) Path_PutSeparator(&out, found, separator, keep);
      ends_with_separator = followed;
    }
    first = false;
    p = Path_SkipSeparators(p);
  }

  // A relative path whose segments all cancelled out is the current folder.
  if (out.empty()) out.push_back('.');
  bool has_separator = out.size() > root_length && IsSeparator(out.back());
  if (ends_with_separator && !has_separator && out.size() > root_length) out.push_back(added);

  bool result = true;
  if ((flags & PATH_REMOVE_TRAILING) != 0) {
    if (out.size() > root_length && IsSeparator(out.back())) out.pop_back();
  }
  if ((flags & PATH_ENSURE_TRAILING) != 0 && !IsSeparator(out.back())) {
    if (out.size() + 2 <= static_cast<size_t>(size))
      out.push_back(added);
    else
      result = false;
  }
  if (out.size() + 1 > static_cast<size_t>(size)) {
    // Only a separator the normaliser added can overflow: leave it out.
    if (out.size() > root_length + 1 && IsSeparator(out.back())) out.pop_back();
    if (out.size() + 1 > static_cast<size_t>(size)) return false;
    result = false;
  }
  memcpy(path, out.data(), out.size());
  path[out.size()] = '\0';
  return result;
}

bool Path_Normalize(char *path, int32_t size, bool trailing) {
  return Path_NormalizeEx(path, size, trailing ? PATH_ENSURE_TRAILING : PATH_REMOVE_TRAILING);
}

bool Path_Expand(const char *path, char *out, int32_t size) {
  KVT_CHECK_POINTER(path);
  KVT_CHECK_POINTER(out);
  size_t length = strlen(path);
  bool trailing = length > 0 && IsSeparator(path[length - 1]);
  std::string text;
  if (path[0] == '~') {
    if (!Path_SubstituteHome(path, &text)) {
      if (size > 0) out[0] = '\0';
      return false;
    }
  } else {
    text = path;
  }
  if (!Path_CopyWhole(text, out, size)) return false;
  if (text.empty()) return true;
  if (!Path_Normalize(out, size, trailing)) {
    out[0] = '\0';
    return false;
  }
  return true;
}

namespace {

// The two texts as Path_Compare sees them: a "~" text in place of the home
// folder when only one starts with "~"; both without it when both do.
bool Path_CompareForms(const char *a, const char *b, std::string *a_form, std::string *b_form) {
  bool a_home = a[0] == '~';
  bool b_home = b[0] == '~';
  if (a_home && b_home) {
    *a_form = a + 1;
    *b_form = b + 1;
    return true;
  }
  if (a_home) {
    *b_form = b;
    return Path_SubstituteHome(a, a_form);
  }
  if (b_home) {
    *a_form = a;
    return Path_SubstituteHome(b, b_form);
  }
  *a_form = a;
  *b_form = b;
  return true;
}

bool Path_CompareText(const char *a, const char *b, int32_t length, bool ignore_case) {
  for (int64_t i = 0; length < 0 || i < length; i++) {
    char ca = a[i];
    char cb = b[i];
    if (ca == cb) {
      if (ca == '\0') return true;
      continue;
    }
    if (IsSeparator(ca) && IsSeparator(cb)) continue;
    if (ignore_case && tolower(static_cast<unsigned char>(ca)) == tolower(static_cast<unsigned char>(cb)))
      continue;
    return false;
  }
  return true;
}

} // namespace

bool Path_Compare(const char *a, const char *b, int32_t length, bool expand, bool ignore_case) {
  KVT_CHECK_POINTER(a);
  KVT_CHECK_POINTER(b);
  if (!expand) return Path_CompareText(a, b, length, ignore_case);
  std::string a_form;
  std::string b_form;
  if (!Path_CompareForms(a, b, &a_form, &b_form)) return false;
  return Path_CompareText(a_form.c_str(), b_form.c_str(), length, ignore_case);
}

bool Path_StartsWith(const char *path, const char *prefix, bool ignore_case) {
  KVT_CHECK_POINTER(path);
  KVT_CHECK_POINTER(prefix);
  std::string path_form;
  std::string prefix_form;
  if (!Path_CompareForms(path, prefix, &path_form, &prefix_form)) return false;
  if (prefix_form.size() > INT32_MAX) return false;
  return Path_CompareText(path_form.c_str(), prefix_form.c_str(),
                          static_cast<int32_t>(prefix_form.size()), ignore_case);
}

bool Path_IsAbsolute(const char *path) {
  KVT_CHECK_POINTER(path);
  return IsSeparator(path[0]);
}

// ---- Parts of a path --------------------------------------------------------

bool Path_FindName(const char *path, const char **position) {
  KVT_CHECK_POINTER(path);
  KVT_CHECK_POINTER(position);
  const char *name = path;
  for (const char *p = path; *p != '\0'; p++) {
    if (IsSeparator(*p)) name = p + 1;
  }
  *position = name;
  return *name != '\0';
}

bool Path_GetName(const char *path, char *out, int32_t size) {
  KVT_CHECK_POINTER(path);
  KVT_CHECK_POINTER(out);
  if (size > 0) out[0] = '\0';
  const char *name = nullptr;
  if (!Path_FindName(path, &name)) return false;
  return Path_CopyWhole(name, out, size);
}

bool Path_FindExtension(const char *path, bool include_dot, const char **position) {
  KVT_CHECK_POINTER(path);
  KVT_CHECK_POINTER(position);
  *position = nullptr;
  const char *name = nullptr;
  Path_FindName(path, &name);
  const char *dot = strrchr(name, '.');
  if (dot == nullptr || dot[1] == '\0') return false;
  *position = include_dot ? dot : dot + 1;
  return true;
}

bool Path_GetExtension(const char *path, bool include_dot, char *out, int32_t size) {
  KVT_CHECK_POINTER(path);
  KVT_CHECK_POINTER(out);
  if (size > 0) out[0] = '\0';
  const char *extension = nullptr;
  if (!Path_FindExtension(path, include_dot, &extension)) return size > 0;
  return Path_CopyWhole(extension, out, size);
}

bool Path_GetNameWithoutExtension(const char *path, char *out, int32_t size) {
  KVT_CHECK_POINTER(path);
  KVT_CHECK_POINTER(out);
  if (size > 0) out[0] = '\0';
  const char *name = nullptr;
  if (!Path_FindName(path, &name)) return false;
  const char *extension = nullptr;
  size_t length = strlen(name);
  if (Path_FindExtension(name, true, &extension)) length = static_cast<size_t>(extension - name);
  return Path_CopyWhole(std::string(name, length), out, size);
}

bool Path_GetDirectory(const char *path, char *out, int32_t size) {
  KVT_CHECK_POINTER(path);
  KVT_CHECK_POINTER(out);
  if (size > 0) out[0] = '\0';
  const char *name = nullptr;
  Path_FindName(path, &name);
  return Path_CopyWhole(std::string(path, static_cast<size_t>(name - path)), out, size);
}

bool Path_RemoveName(char *path) {
  KVT_CHECK_POINTER(path);
  char *name = nullptr;
  if (!Path_FindName(path, &name)) return false;
  *name = '\0';
  return true;
}

bool Path_RemoveDirectory(char *path) {
  KVT_CHECK_POINTER(path);
  char *name = nullptr;
  if (!Path_FindName(path, &name)) return false;
  memmove(path, name, strlen(name) + 1);
  return true;
}

bool Path_RemoveExtension(char *path) {
  KVT_CHECK_POINTER(path);
  char *extension = nullptr;
  if (!Path_FindExtension(path, true, &extension)) return false;
  *extension = '\0';
  return true;
}

// ---- File URLs --------------------------------------------------------------

namespace {

// Bytes a URL path keeps as they are (RFC 3986 pchar and "/"); every other
// byte is percent-encoded.
bool IsUrlPathChar(unsigned char ch) {
  if (isalnum(ch) != 0 && ch < 0x80) return true;
  return strchr("-._~!$&'()*+,;=:@/", ch) != nullptr && ch != '\0';
}

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Decodes the path of a file URL up to its query or fragment; false for an
// escaped NUL, which would cut the path.
bool Path_DecodeUrlPath(const char *text, std::string *path) {
  for (const char *p = text; *p != '\0' && *p != '?' && *p != '#'; p++) {
    char ch = *p;
    if (ch == '%' && HexValue(p[1]) >= 0 && HexValue(p[2]) >= 0) {
      ch = static_cast<char>(HexValue(p[1]) * 16 + HexValue(p[2]));
      if (ch == '\0') return false;
      p += 2;
    }
    path->push_back(ch == '\\' ? kPathSeparator : ch);
  }
  return true;
}

bool StartsWithHost(const char *text, const char *host) {
  size_t length = strlen(host);
  return String_EqualsNIgnoreCase(text, host, static_cast<int32_t>(length)) && text[length] == '/';
}

} // namespace

bool Path_ToFileUrl(const char *path, char *out, int32_t size) {
  KVT_CHECK_POINTER(path);
  KVT_CHECK_POINTER(out);
  if (size > 0) out[0] = '\0';
  std::string absolute;
  if (!IsSeparator(path[0])) {
    char current[kFolderSize];
    if (!Platform_GetCurrentDirectory(current, kFolderSize)) return false;
    absolute = current;
    if (absolute.empty() || !IsSeparator(absolute.back())) absolute.push_back(kPathSeparator);
  }
  absolute.append(path);
  // Room for the normal form, which is never longer than the text plus a
  // separator or a ".".
  std::string buffer = absolute;
  buffer.resize(absolute.size() + 3, '\0');
  if (buffer.size() > INT32_MAX) return false;
  if (!Path_NormalizeEx(buffer.data(), static_cast<int32_t>(buffer.size()), 0)) return false;
  buffer.resize(strlen(buffer.c_str()));

  std::string url = "file://";
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char ch : buffer) {
    if (IsUrlPathChar(ch)) {
      url.push_back(static_cast<char>(ch));
    } else {
      url.push_back('%');
      url.push_back(kHex[ch >> 4]);
      url.push_back(kHex[ch & 15]);
    }
  }
  return Path_CopyWhole(url, out, size);
}

bool Path_FromFileUrl(const char *url, char *out, int32_t size) {
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(out);
  if (size > 0) out[0] = '\0';
  if (strncmp(url, "file:", 5) != 0) return false;
  const char *p = url + 5;
  std::string path;
  if (p[0] == '.') {
    if (!Path_DecodeUrlPath(p, &path)) return false;
    return Path_CopyWhole(path, out, size);
  }
  if (p[0] != '/' || p[1] != '/' || p[2] == '\0') return false;
  p += 2;
  if (p[0] == '/') {
    while (p[1] == '/') p++;
  } else if (StartsWithHost(p, "localhost")) {
    p += strlen("localhost");
  } else if (StartsWithHost(p, "127.0.0.1")) {
    p += strlen("127.0.0.1");
  } else {
    // A remote host: there are no share paths here.
    return false;
  }
  if (!Path_DecodeUrlPath(p, &path)) return false;
  return Path_CopyWhole(path, out, size);
}

// ---- Path macros ------------------------------------------------------------

namespace {

// Splits "first,rest" at the first comma; false when there is none.
bool SplitAtComma(const char *arguments, std::string *first, const char **rest) {
  const char *comma = strchr(arguments, ',');
  if (comma == nullptr) return false;
  first->assign(arguments, static_cast<size_t>(comma - arguments));
  *rest = comma + 1;
  return true;
}

void Path_MacroParse(const char *arguments, char *out, int32_t size) {
  std::string part;
  const char *path = nullptr;
  if (!SplitAtComma(arguments, &part, &path)) return;
  const char *p = part.c_str();
  if (String_EqualsIgnoreCase(p, "dir") || String_EqualsIgnoreCase(p, "directory")) {
    Path_GetDirectory(path, out, size);
  } else if (String_EqualsIgnoreCase(p, "name") || String_EqualsIgnoreCase(p, "filename")) {
    Path_GetName(path, out, size);
  } else if (String_EqualsIgnoreCase(p, "nameWithoutExtension") ||
             String_EqualsIgnoreCase(p, "filenameWithoutExtension") || String_EqualsIgnoreCase(p, "title")) {
    Path_GetNameWithoutExtension(path, out, size);
  } else if (String_EqualsIgnoreCase(p, "extension")) {
    Path_GetExtension(path, false, out, size);
  } else if (String_EqualsIgnoreCase(p, "extensionWithDot")) {
    Path_GetExtension(path, true, out, size);
  }
}

void Path_MacroFix(const char *arguments, char *out, int32_t size) {
  std::string path = arguments;
  bool trailing = true;
  const char *flag = nullptr;
  std::string first;
  if (SplitAtComma(arguments, &first, &flag)) {
    path = first;
    String_ToBoolean(flag, &trailing, true);
  }
  if (!Path_CopyWhole(path, out, size)) return;
  if (!Path_Normalize(out, size, trailing)) out[0] = '\0';
}

void Path_MacroJoin(const char *arguments, char *out, int32_t size) {
  std::string joined;
  const char *field = arguments;
  while (true) {
    const char *comma = strchr(field, ',');
    size_t length = comma != nullptr ? static_cast<size_t>(comma - field) : strlen(field);
    // A field too long to take would make the join a cut path.
    if (length > kJoinFieldMax) return;
    if (!joined.empty() && !IsSeparator(joined.back())) joined.push_back(kPathSeparator);
    joined.append(field, length);
    if (comma == nullptr) break;
    field = comma + 1;
  }
  if (joined.empty()) return;
  bool trailing = IsSeparator(joined.back());
  if (!Path_CopyWhole(joined, out, size)) return;
  if (!Path_Normalize(out, size, trailing)) out[0] = '\0';
}

} // namespace

bool Path_MacroFunction(const char *name, const char *arguments, char *out, int32_t size) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(out);
  if (size < 1) return false;
  out[0] = '\0';
  if (String_EqualsIgnoreCase(name, "PathSlash")) {
    String_Copy(out, kPathSlash, size);
    return true;
  }
  bool known = String_EqualsIgnoreCase(name, "PathParse") || String_EqualsIgnoreCase(name, "PathFix") ||
               String_EqualsIgnoreCase(name, "PathJoin") || String_EqualsIgnoreCase(name, "PathToUrl") ||
               String_EqualsIgnoreCase(name, "PathFromUrl");
  if (!known || arguments == nullptr) return false;

  if (String_EqualsIgnoreCase(name, "PathParse")) {
    Path_MacroParse(arguments, out, size);
  } else if (String_EqualsIgnoreCase(name, "PathFix")) {
    Path_MacroFix(arguments, out, size);
  } else if (String_EqualsIgnoreCase(name, "PathJoin")) {
    Path_MacroJoin(arguments, out, size);
  } else if (String_EqualsIgnoreCase(name, "PathToUrl")) {
    Path_ToFileUrl(arguments, out, size);
  } else {
    Path_FromFileUrl(arguments, out, size);
  }
  return true;
}

// The file layer. This header starts with the path tools: one canonical form
// for paths (UTF-8 in caller-sized buffers), "~" expansion, separator-blind
// comparison, the name, extension and directory parts, "file:" URLs and the
// functions behind the Path macros. The file objects follow in later sections.
//
// On this platform the native separator is "/", and a "\" in a path text is
// read as a separator as well (the normal form writes "/"). A rooted path
// starts with a separator. ":" is an ordinary character of a name, and drive
// letters, share prefixes ("\\server") and device prefixes ("\\.\") have no
// meaning: several leading separators are one root.
//
// A result that does not fit its buffer is a failure, never a cut path: the
// functions that copy into an out buffer then return false with out empty.
#pragma once

#include <cstdint>

// ---- Paths ------------------------------------------------------------------

// The native separator, as a character and as the "PathSlash" text.
constexpr char kPathSeparator = '/';
constexpr const char *kPathSlash = "/";

// Flags of Path_NormalizeEx.
enum PathFlag : uint32_t {
  PATH_SEPARATOR_MASK = 0xFF,   // the separator to write; 0 means the native "/"
  PATH_REMOVE_TRAILING = 0x100, // remove a trailing separator
  PATH_ENSURE_TRAILING = 0x200, // ensure a trailing separator
  PATH_KEEP_SEPARATORS = 0x800, // keep each separator as found (added ones are native)
};

// Normalises in place: separators rewritten, "." and ".." segments resolved,
// runs of separators collapsed, the trailing separator as the flags ask.
// False when size <= 1, when the text is not terminated within size, or when
// the result (a trailing separator, a "." standing for an emptied relative
// path) does not fit; the path is then left unchanged.
bool Path_NormalizeEx(char *path, int32_t size, uint32_t flags);
// Native separators; a trailing separator ensured (trailing) or removed.
bool Path_Normalize(char *path, int32_t size, bool trailing);
// A leading "~" (and one separator after it) becomes the user's home folder;
// then the path is normalised, keeping a trailing separator only when the
// given path ended with one. False, with out empty, when the home folder is
// unknown or the result does not fit.
bool Path_Expand(const char *path, char *out, int32_t size);

// True when the first length characters agree, a separator matching a
// separator of either kind; a common end of both texts within length is a
// match. A negative length compares the whole texts. With expand, a leading
// "~" (and one separator after it) stands for the home folder; false when
// the home folder is unknown.
bool Path_Compare(const char *a, const char *b, int32_t length, bool expand, bool ignore_case);
// Path_Compare over the prefix's length (after "~" expansion).
bool Path_StartsWith(const char *path, const char *prefix, bool ignore_case);
// True for a rooted path (one that starts with a separator).
bool Path_IsAbsolute(const char *path);

// Parts of a path. The name part follows the last separator; the directory
// part is everything before it, separator included; the extension is the
// text after the last "." of the name (a name whose only dot is its first
// character, such as ".profile", is all extension). Null paths and out
// buffers abort; out buffers are emptied first.
bool Path_FindName(const char *path, const char **position);
inline bool Path_FindName(char *path, char **position) {
  return Path_FindName(path, const_cast<const char **>(position));
}
bool Path_GetName(const char *path, char *out, int32_t size);
bool Path_FindExtension(const char *path, bool include_dot, const char **position);
inline bool Path_FindExtension(char *path, bool include_dot, char **position) {
  return Path_FindExtension(path, include_dot, const_cast<const char **>(position));
}
// True with the extension (empty when there is none); false only when cut.
bool Path_GetExtension(const char *path, bool include_dot, char *out, int32_t size);
bool Path_GetNameWithoutExtension(const char *path, char *out, int32_t size);
// True with the directory part (empty when the path has no separator);
// false only when cut.
bool Path_GetDirectory(const char *path, char *out, int32_t size);
// In place: cut the name part / keep only the name part / cut the last
// extension with its dot. False when there was nothing to act on.
bool Path_RemoveName(char *path);
bool Path_RemoveDirectory(char *path);
bool Path_RemoveExtension(char *path);

// "file:" URLs. Path_ToFileUrl makes a relative path absolute against the
// current folder, normalises it and writes "file://" with the path
// percent-encoded (RFC 3986: every byte other than the unreserved ones,
// the sub-delimiters, ":", "@" and "/"). Path_FromFileUrl accepts "file:"
// followed by "." (a relative path), or by "//" with an empty host,
// "localhost" or "127.0.0.1"; any other host names a remote file and gives
// false. A query or fragment is dropped, percent-escapes are decoded (an
// escaped NUL gives false) and "\" becomes "/".
bool Path_ToFileUrl(const char *path, char *out, int32_t size);
bool Path_FromFileUrl(const char *url, char *out, int32_t size);

// The Path namespace of the macro expander: "PathSlash", "PathParse",
// "PathFix", "PathJoin", "PathToUrl", "PathFromUrl" (names compared ignoring
// case). True when the macro was handled; a handled macro whose result does
// not fit leaves out empty. arguments is NULL when the macro has none.
bool Path_MacroFunction(const char *name, const char *arguments, char *out, int32_t size);

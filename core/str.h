// The string module: bounded copies into caller-sized buffers, comparison,
// searching, '*' wildcards, in-place editing, fields, conversions, random
// text and ids, and the program's own printf-style formatter.
//
// Text is NUL-terminated UTF-8; sizes are bytes including the NUL, lengths
// exclude it. A NULL text, buffer or out pointer ends the process with
// "Pointer is NULL". Case folding is ASCII only.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// ---- Copying and appending --------------------------------------------------

// Copies at most size-1 bytes and terminates (size >= 1). Returns the bytes
// copied, plus 1 when src was longer: a result >= size means the text was cut.
int32_t String_Copy(char *dst, const char *src, int32_t size);
// String_Copy at the end of the text already in dst; size is the whole buffer.
int32_t String_Append(char *dst, const char *src, int32_t size);
// At most count bytes of src (stopping at its NUL), at most dst_size-1 kept.
int32_t String_CopyN(char *dst, int32_t dst_size, const char *src, int32_t count);
// Copies up to the first byte that occurs in stop_chars.
int32_t String_CopyUntilAny(char *dst, const char *src, const char *stop_chars, int32_t size);
// Copies only the bytes 33 to 126; returns the bytes copied. dst must hold src.
int32_t String_CopyVisible(char *dst, const char *src);
// Heap copies; free them with String_Free.
bool String_Duplicate(const char *src, char **copy);
bool String_DuplicateN(const char *src, int32_t size, char **copy);
// Frees a buffer of the duplicating or wide-string helpers and clears the
// pointer; a NULL pointer is allowed.
bool String_Free(char **pointer);
bool String_Free(char16_t **pointer);

// ---- Comparison and tests ---------------------------------------------------

bool String_Equals(const char *a, const char *b);
bool String_EqualsIgnoreCase(const char *a, const char *b);
bool String_EqualsN(const char *a, const char *b, int32_t n);
bool String_EqualsNIgnoreCase(const char *a, const char *b, int32_t n);
int32_t String_Compare(const char *a, const char *b);
int32_t String_CompareIgnoreCase(const char *a, const char *b);
bool String_StartsWith(const char *text, const char *prefix);
bool String_StartsWithIgnoreCase(const char *text, const char *prefix);
bool String_EndsWith(const char *text, const char *suffix);
bool String_EndsWithIgnoreCase(const char *text, const char *suffix);
bool String_ContainsChar(const char *text, char ch);
bool String_Contains(const char *text, const char *sub);
bool String_ContainsIgnoreCase(const char *text, const char *sub);
// An optional '-', then only digits and '.'; "" and "-" count as numbers.
bool String_IsNumber(const char *text);
// One separator-delimited entry, trimmed of bytes <= 32, equals item exactly.
bool String_ListContains(const char *list, char separator, const char *item);

// ---- Searching --------------------------------------------------------------
// Each writes the position found (or NULL) and returns whether there was one.
// The char* overloads keep a mutable text mutable.

bool String_FindChar(const char *text, char ch, const char **position);
bool String_FindCharN(const char *text, int32_t length, char ch, const char **position);
bool String_FindLastChar(const char *text, char ch, const char **position);
bool String_FindAnyChar(const char *text, const char *chars, const char **position);
bool String_FindAnyCharN(const char *text, int32_t length, const char *chars,
                         const char **position);
bool String_FindLastAnyChar(const char *text, const char *chars, const char **position);
bool String_Find(const char *text, const char *sub, const char **position);
bool String_FindN(const char *text, int32_t length, const char *sub, const char **position);
bool String_FindLast(const char *text, const char *sub, const char **position);
bool String_FindIgnoreCase(const char *text, const char *sub, const char **position);

inline bool String_FindChar(char *text, char ch, char **position) {
  return String_FindChar(text, ch, const_cast<const char **>(position));
}
inline bool String_FindCharN(char *text, int32_t length, char ch, char **position) {
  return String_FindCharN(text, length, ch, const_cast<const char **>(position));
}
inline bool String_FindLastChar(char *text, char ch, char **position) {
  return String_FindLastChar(text, ch, const_cast<const char **>(position));
}
inline bool String_FindAnyChar(char *text, const char *chars, char **position) {
  return String_FindAnyChar(text, chars, const_cast<const char **>(position));
}
inline bool String_FindAnyCharN(char *text, int32_t length, const char *chars, char **position) {
  return String_FindAnyCharN(text, length, chars, const_cast<const char **>(position));
}
inline bool String_FindLastAnyChar(char *text, const char *chars, char **position) {
  return String_FindLastAnyChar(text, chars, const_cast<const char **>(position));
}
inline bool String_Find(char *text, const char *sub, char **position) {
  return String_Find(text, sub, const_cast<const char **>(position));
}
inline bool String_FindN(char *text, int32_t length, const char *sub, char **position) {
  return String_FindN(text, length, sub, const_cast<const char **>(position));
}
inline bool String_FindLast(char *text, const char *sub, char **position) {
  return String_FindLast(text, sub, const_cast<const char **>(position));
}
inline bool String_FindIgnoreCase(char *text, const char *sub, char **position) {
  return String_FindIgnoreCase(text, sub, const_cast<const char **>(position));
}

// ---- Wildcards --------------------------------------------------------------
// '*' matches any run of bytes; there is no single-character wildcard.

bool String_MatchWildcardEx(const char *text, const char *pattern, char terminator,
                            bool ignore_case);
bool String_MatchWildcard(const char *text, const char *pattern);
bool String_MatchWildcardIgnoreCase(const char *text, const char *pattern);
// list: ';'-separated patterns; "*" matches everything, "" nothing.
bool String_MatchWildcardListEx(const char *text, const char *list, bool ignore_case);
bool String_MatchWildcardListIgnoreCase(const char *text, const char *list);

// ---- Editing in place -------------------------------------------------------

char *String_ToLower(char *text);
char *String_ToUpper(char *text);
// Returns the number of bytes replaced.
int32_t String_ReplaceChar(char from, char to, char *text);
// Replaces every find not directly preceded by escape_char (when not NUL);
// false when the result would not fit (replacements so far remain).
bool String_ReplaceEx(const char *find, const char *replacement, char escape_char, char *text,
                      int32_t size);
bool String_Replace(const char *find, const char *replacement, char *text, int32_t size);
bool String_RemovePrefix(char *text, int32_t count);
bool String_InsertSpaces(char *text, int32_t size, int32_t count);
// Returns the number of bytes removed.
int32_t String_RemoveChar(char *text, char ch);
const char *String_SkipChar(const char *text, char ch);
inline char *String_SkipChar(char *text, char ch) {
  return const_cast<char *>(String_SkipChar(static_cast<const char *>(text), ch));
}
// Position after leading ch; trailing ch are cut in place.
char *String_TrimChar(char *text, char ch);
// Each returns the number of bytes removed.
int32_t String_TrimLeftChars(char *text, const char *chars);
int32_t String_TrimRightChar(char *text, char ch);
int32_t String_TrimRightChars(char *text, const char *chars);
int32_t String_TrimRightCharsN(char *text, const char *chars, int32_t length,
                               int32_t *new_length);
// Both trim in place and return text.
char *String_TrimChars(char *text, const char *chars);
char *String_Trim(char *text);

// ---- Fields -----------------------------------------------------------------

// Copies field index (0-based) of a separator-delimited text; false when it
// does not exist or was cut.
bool String_GetField(const char *text, char separator, bool trim, int32_t index, char *buffer,
                     int32_t size);

// ---- Conversions ------------------------------------------------------------

bool String_ToBoolean(const char *text, bool *value, bool default_value);
// Out pointers may be NULL.
bool String_ParseVersion(const char *text, int32_t *major, int32_t *minor, int32_t *build,
                         int32_t *revision);
bool String_CompareVersions(const char *a, const char *b, int32_t *result);
int32_t String_FormatVersion(char *buffer, int32_t size, int32_t major, int32_t minor,
                             int32_t build, int32_t revision);
// count may be NULL.
bool String_HexToBytesN(const char *hex, int32_t length, uint8_t *buffer, int32_t size,
                        int32_t *count);
bool String_HexToBytes(const char *hex, uint8_t *buffer, int32_t size, int32_t *count);
bool String_BytesToHex(const void *data, int32_t length, bool lowercase, char *buffer,
                       int32_t size);
// Four bytes in text order, optional ":port" (port may be NULL; 0 when absent).
bool String_ParseIPv4(const char *text, uint8_t address[4], uint16_t *port);
bool String_EscapeLetter(char *ch);
// The letter of a JSON escape (\" \\ \b \t \n \f \r) for byte; false when it
// has none.
bool String_JsonEscapeLetter(unsigned char byte, char *letter);
// The well-formed UTF-8 sequence at text: its length, with its code point in
// *code_point. For bytes that are no such sequence (overlong forms,
// surrogates, values above U+10FFFF, 5- and 6-byte leads, cut sequences,
// stray continuation bytes) the negated length of the maximal ill-formed
// part, which stands for one U+FFFD, as decoders commonly count them.
int32_t String_DecodeUtf8(const uint8_t *text, int64_t length, uint32_t *code_point);

// ---- Random text and identifiers -------------------------------------------

bool String_Random(char *buffer, int32_t size);
bool String_MakeRandomUuid(uint8_t bytes[16]);
int32_t String_UuidVersion(const uint8_t bytes[16]);
// 32 lower-case hex digits, or 8-4-4-16 with hyphens; false when cut.
bool String_GenerateId(char *buffer, int32_t size, bool hyphenated);

// ---- Core option names ------------------------------------------------------

bool CommandLine_IsCoreOption(const char *name);

// ---- Formatter --------------------------------------------------------------
//
// printf-like, with the program's own conversions: %js (JSON-escaped string),
// %jg %jG %jf %jc (JSON-safe numbers and characters), %ipv4 / %v (four bytes),
// %r (English ordinal), %S / %C (upper-cased), %ls / %!s (UTF-16 text),
// %#s (UTF-32 text), %lc (code point). Integers are 32-bit unless 'll',
// 'I64' or 'z' is given; floats default to 12 decimals.

// Simple sink: writes one piece; *written receives the bytes taken.
typedef bool (*StringWriteFunc)(void *user, const char *text, int32_t length, int32_t *written);
// Engine sink: flags bit 0 marks the first piece of the output, bit 1 the last.
typedef bool (*StringCallbackFunc)(void *user, uint32_t flags, const char *text, int32_t length,
                                   int32_t *written);

enum StringSinkFlag : uint32_t {
  STRING_SINK_FIRST = 0x1,
  STRING_SINK_LAST = 0x2,
};

// Bounded buffer (or counter with a NULL buffer) for String_BufferSink.
struct StringBufferSink {
  char *buffer;
  int32_t length;
  int32_t size;
  bool overflow;
};
bool String_BufferSink(void *user, const char *text, int32_t length, int32_t *written);

// Adapter from the engine sink to a simple one; user points to this.
struct StringSinkAdapter {
  void *user;
  StringWriteFunc write;
};
bool String_SinkWrite(void *user, uint32_t flags, const char *text, int32_t length,
                      int32_t *written);

// True when the whole format was processed; false at an unknown conversion.
bool String_FormatCore(const char *fmt, void *user, StringCallbackFunc write, va_list args);
bool String_FormatToCallback(const char *fmt, void *user, StringCallbackFunc write, ...);
bool String_FormatToSink(const char *fmt, void *user, StringWriteFunc write, va_list args);
// Bounded: always terminated; returns the bytes written. A cut prints the
// overrun line through Debug_Printf.
int32_t String_FormatV(char *buffer, int32_t size, const char *fmt, va_list args);
int32_t String_Format(char *buffer, int32_t size, const char *fmt, ...);
// Formats after the text in buffer; returns the new total length.
int32_t String_AppendFormat(char *buffer, int32_t size, const char *fmt, ...);
int32_t String_AppendFormatV(char *buffer, int32_t size, const char *fmt, va_list args);
int32_t String_FormattedLength(const char *fmt, ...);
int32_t String_FormattedLengthV(const char *fmt, va_list args);

// ---- Macro expansion --------------------------------------------------------
//
// "{Name}" or "{Name:Args}" is replaced in place by its value. Values come from
// the built-in namespaces, tried in a fixed order, and then from the caller's
// resolver. Names compare without regard to case; braces whose content nothing
// recognises stay as written. Macros nest in arguments and in the values of
// the caller's resolver.
//
// Values read from outside (environment, command line, registry, executable
// files, decoded URL, hex or Base64 text, system and network facts) are data: they are inserted
// literally. Their bytes never open or close a brace, never form a macro name
// and are never expanded again, and a value computed from arguments that hold
// such bytes is data as well.

struct Dictionary;

enum : int32_t {
  STRING_EXPAND_BUFFER_SIZE = 8140, // the output and each macro value
  STRING_EXPAND_MAX_BRACES = 16,    // braces open at once
  STRING_EXPAND_DEPTH = 32,         // values that contain macros, nested
};

// Result codes of String_ExpandMacros.
enum StringExpandResult : int32_t {
  STRING_EXPAND_OK = 0,
  STRING_EXPAND_FAILED = 1, // logged; the caller's text is unchanged
  STRING_EXPAND_CUT = 2,    // expanded, but cut to the caller's buffer
};

// One namespace: true when it produced the value of name (arguments is NULL
// when the macro has none) into out.
typedef bool (*StringMacroHandler)(const char *name, const char *arguments, char *out,
                                   int32_t size);
// The caller's resolver: the same with the caller's context first.
typedef bool (*StringMacroResolver)(void *context, const char *name, const char *arguments,
                                    char *out, int32_t size);

int32_t String_ExpandMacros(char *text, int32_t size, void *context, StringMacroResolver resolver,
                            int32_t depth);
// String_ExpandMacros with the full depth; true only for STRING_EXPAND_OK.
bool String_Expand(char *text, int32_t size, void *context, StringMacroResolver resolver);

// For a caller's resolver, about the answer it is giving. String_AnswerIsData:
// the answer is data, inserted literally. String_ExpandAnswer: expands the
// answer (in text) through another context and resolver; the expansion that
// asked inserts the result as it stands, not expanded again, its data bytes
// still inert. Outside a resolver call, the first does nothing and the second
// is String_ExpandMacros with the full depth.
void String_AnswerIsData();
int32_t String_ExpandAnswer(char *text, int32_t size, void *context, StringMacroResolver resolver);

// Expands every String value of dict and of all its nested Lists and
// Dictionaries, except items whose full path matches the ';'-separated
// wildcard list exclude_filter (ignoring case; NULL excludes nothing). True.
bool String_ExpandDictionary(Dictionary *dict, void *context, StringMacroResolver resolver);
bool String_ExpandDictionaryExcept(Dictionary *dict, const char *exclude_filter, void *context,
                                   StringMacroResolver resolver);

// The growable buffer of the recursive worker; owned says whether buffer was
// allocated by the worker (and must be freed with KVT_FREE).
struct StringExpandScratch {
  char *buffer;
  int32_t size;
  bool owned;
};
bool String_ExpandDictionaryItems(Dictionary *dict, const char *exclude_filter, void *context,
                                  StringMacroResolver resolver, StringExpandScratch *scratch);

// The built-in namespaces of this module.
bool String_MacroSystem(const char *name, const char *arguments, char *out, int32_t size);
bool String_MacroString(const char *name, const char *arguments, char *out, int32_t size);
bool String_MacroMath(const char *name, const char *arguments, char *out, int32_t size);
bool String_MacroCommandLineTime(const char *name, const char *arguments, char *out,
                                 int32_t size);
// The video memory of every display adapter in bytes, "%lli" each, separated
// by commas; empty when no adapter reports any. False when it does not fit.
bool String_VideoMemoryList(char *out, int32_t size);

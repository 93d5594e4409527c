// Wide strings and character references: conversions between UTF-8 and
// UTF-16 (char16_t), Windows-1252, big-endian UTF-16 and UTF-32; wide-string
// comparisons, searches and copies; HTML character references.
//
// Buffer sizes are counted in the target's units (bytes for UTF-8, char16_t
// for wide text), terminator included; a character is written only when it
// fits with room for the terminator. Allocated results are freed with
// String_Free (core/str.h). A NULL required pointer ends the process.
//
// Characters above U+FFFF convert losslessly: a 4-byte UTF-8 sequence up to
// U+10FFFF becomes a surrogate pair and a pair becomes one 4-byte sequence.
// Lone surrogates travel as 3-byte sequences of their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// ---- One character ----------------------------------------------------------

// False for values of 0x80000000 or more; writes nothing (written 0) when
// the sequence does not fit in size.
bool StringW_EncodeUtf8Char(uint32_t code_point, char *out, int32_t size, int32_t *written);
// Bytes needed, 1-6; 0 from 0x80000000.
int32_t StringW_Utf8CharLength(uint32_t code_point);
// Length of the sequence at text from its lead byte; 1 for a malformed one.
int32_t StringW_Utf8SequenceLength(const char *text);
// The code point of the sequence at text and its length. A BMP sequence gives
// its unit; a 4-byte sequence up to U+10FFFF its full code point (two units in
// UTF-16); longer or larger values are cut to 16 bits.
bool StringW_DecodeUtf8Char(const char *text, uint32_t *code_point, int32_t *length);
bool StringW_Cp1252CharToUtf8(uint8_t byte, char *out, int32_t size, int32_t *written);
int32_t StringW_Cp1252CharUtf8Length(uint8_t byte);

// ---- Whole texts ------------------------------------------------------------

// Converts exactly src_bytes bytes (NULs included; a negative count means up
// to the NUL) while room remains; terminates; returns units written.
int32_t StringW_FromUtf8(char16_t *dst, int32_t dst_units, const char *src, int32_t src_bytes);
char16_t *StringW_FromUtf8Alloc(const char *src);
// Converts exactly bytes bytes of src (negative: up to the NUL).
char16_t *StringW_FromUtf8AllocN(const char *src, int32_t bytes);
std::u16string StringW_FromUtf8String(std::string_view src);
// Converts exactly units units (a NUL unit included; negative: up to the
// NUL); a character that does not fit is dropped and the next one tried;
// terminates; returns bytes written.
int32_t StringW_ToUtf8(char *dst, int32_t dst_bytes, const char16_t *src, int32_t units);
char *StringW_ToUtf8Alloc(const char16_t *src);
// Sized by the UTF-8 those units need.
char *StringW_ToUtf8AllocN(const char16_t *src, int32_t units);
char *StringW_ToUtf8AllocExact(const char16_t *src);
std::string StringW_ToUtf8String(std::u16string_view src);
// UTF-8 bytes a NUL-terminated wide text needs (without the terminator).
int32_t StringW_Utf8Length(const char16_t *src);

int32_t StringW_Cp1252ToUtf8(char *dst, int32_t dst_bytes, const char *src, int32_t src_bytes);
char *StringW_Cp1252ToUtf8Alloc(const char *src);
// Converts into a new buffer of utf8_bytes + 1 bytes.
char *StringW_Cp1252ToUtf8AllocN(const char *src, int32_t utf8_bytes);
int32_t StringW_Cp1252Utf8Length(const char *src);

// src holds units big-endian 16-bit units (any alignment); negative: up to a
// zero unit.
int32_t StringW_Utf16BEToUtf8(char *dst, int32_t dst_bytes, const void *src, int32_t units);
// count code points (negative: up to a zero); a value of 0x80000000 or more
// ends the text there.
int32_t StringW_Utf32ToUtf8(char *dst, int32_t dst_bytes, const uint32_t *src, int32_t count);
int32_t StringW_Utf32Utf8Length(const uint32_t *src);
// Sequences that start within the first bytes bytes.
int32_t StringW_Utf8CharCount(const char *text, int32_t bytes);

// ---- Wide-string functions (NUL-terminated char16_t text) --------------------

int32_t StringW_Length(const char16_t *text);
int32_t StringW_Copy(char16_t *dst, const char16_t *src, int32_t size);
int32_t StringW_CopyAll(char16_t *dst, const char16_t *src);
char16_t *StringW_Alloc(int32_t count);
bool StringW_Equals(const char16_t *a, const char16_t *b);
bool StringW_EqualsN(const char16_t *a, const char16_t *b, int32_t n);
bool StringW_EqualsIgnoreCase(const char16_t *a, const char16_t *b);
int32_t StringW_CompareIgnoreCase(const char16_t *a, const char16_t *b);
bool StringW_StartsWith(const char16_t *text, const char16_t *prefix);
bool StringW_StartsWithIgnoreCase(const char16_t *text, const char16_t *prefix);
bool StringW_FindChar(const char16_t *text, char16_t ch, const char16_t **position);
bool StringW_FindLastCharN(const char16_t *text, char16_t ch, int32_t length,
                           const char16_t **position);
bool StringW_FindLastChar(const char16_t *text, char16_t ch, const char16_t **position);
bool StringW_FindIgnoreCase(const char16_t *text, const char16_t *sub,
                            const char16_t **position);
bool StringW_MatchWildcardEx(const char16_t *text, const char16_t *pattern, char16_t terminator,
                             bool ignore_case);
bool StringW_MatchWildcardIgnoreCase(const char16_t *text, const char16_t *pattern);

inline bool StringW_FindChar(char16_t *text, char16_t ch, char16_t **position) {
  return StringW_FindChar(text, ch, const_cast<const char16_t **>(position));
}
inline bool StringW_FindLastCharN(char16_t *text, char16_t ch, int32_t length,
                                  char16_t **position) {
  return StringW_FindLastCharN(text, ch, length, const_cast<const char16_t **>(position));
}
inline bool StringW_FindLastChar(char16_t *text, char16_t ch, char16_t **position) {
  return StringW_FindLastChar(text, ch, const_cast<const char16_t **>(position));
}
inline bool StringW_FindIgnoreCase(char16_t *text, const char16_t *sub, char16_t **position) {
  return StringW_FindIgnoreCase(text, sub, const_cast<const char16_t **>(position));
}

// ---- Character references ---------------------------------------------------

// UTF-8 bytes of the named reference at text ("&name;"); 0 when it is none.
int32_t StringW_DecodeEntity(const char *text, char *out, int32_t size);
// The unit of the named reference at a wide text; 1 when found, else 0.
int32_t StringW_DecodeEntityW(const char16_t *text, char16_t *unit);
// Named and numeric references decoded, line breaks dropped; true when the
// whole text fitted.
bool StringW_DecodeEntities(const char *src, char *dst, int32_t size);
bool StringW_DecodeEntitiesW(const char16_t *src, char16_t *dst, int32_t size);
// Numeric references only, line breaks kept; true.
bool StringW_DecodeNumericEntities(const char *src, char *dst, int32_t size);
// Every non-ASCII character as "&#%d;"; true.
bool StringW_EncodeNumericEntities(const char *src, char *dst, int32_t size);

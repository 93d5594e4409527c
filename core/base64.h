// Base64 (RFC 4648 section 4), its URL-safe form without padding (section 5)
// and the Base64 macro namespace. Caller buffers only; nothing is logged.
//
// Sizes are bytes; a text buffer's size includes the NUL. A result that does
// not fit its buffer is reported by false, never by a cut result with true.
#pragma once

#include <cstdint>

// The buffer size for encoding count bytes, NUL included.
int32_t Base64_GetEncodedSize(int32_t count);
// The bytes a text decodes to (exact for padded text).
int32_t Base64_GetDecodedSize(const char *text, int32_t length);

// Encodes count bytes as text and NUL-terminates it. On false the buffer
// holds a terminated prefix (when out_size > 0).
bool Base64_Encode(const void *data, int32_t count, char *out, int32_t out_size,
                   int32_t *out_length);
// Decodes length characters. False for a character outside the alphabet, a
// misplaced pad, a trailing partial group, or an output too small; the bytes
// decoded before the failure stay in out.
bool Base64_Decode(const char *text, int32_t length, void *out, int32_t out_size,
                   int32_t *out_length);
// "-" and "_" for "+" and "/", no padding.
bool Base64_EncodeUrl(const void *data, int32_t count, char *out, int32_t out_size,
                      int32_t *out_length);
// Accepts text with or without padding; a length of 4n + 1 is invalid.
bool Base64_DecodeUrl(const char *text, int32_t length, void *out, int32_t out_size,
                      int32_t *out_length);

// The macro expander's Base64 namespace: FromBase64, Base64Decode, ToBase64,
// Base64Encode, Base64ToHex, HexToBase64, ToBase64Url, Base64UrlEncode,
// FromBase64Url, Base64UrlDecode (names ignore case). False when the name is
// not one of them or the argument is missing; true otherwise.
bool Base64_MacroFunction(const char *name, const char *argument, char *out, int32_t out_size);

// Base32 encoding in the bit layout of RFC 4648 section 6, over an alphabet
// of 32 characters that the caller supplies.
#pragma once

#include <cstdint>

// The RFC's own alphabet.
#define BASE32_ALPHABET_RFC4648 "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"

// The buffer size for encoding count bytes, NUL included.
int32_t Base32_GetEncodedSize(int32_t count);
// Encodes count bytes with "=" padding and NUL-terminates the text. False
// when the alphabet has fewer than 32 characters or the text and its NUL do
// not fit (the buffer then holds a terminated prefix).
bool Base32_Encode(const void *data, int32_t count, const char *alphabet, char *out,
                   int32_t out_size, int32_t *out_length);

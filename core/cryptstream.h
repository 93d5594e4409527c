// The enciphering stream: enciphers what is written through it and deciphers
// what is read through it, over another stream that carries the ciphertext.
// The cipher sees the bytes as they pass, without padding or framing, so both
// ends must process the same byte sequence in the same order; a stream
// cipher such as RC4 meets this for any split of the data.
#pragma once

#include <cstdint>

#include "core/stream.h"

enum : uint32_t { CRYPTSTREAM_CLASS_ID = 0x6473f75b };

struct CryptStream;
struct CryptSymmetricInterface;

// A stream with an empty scratch buffer and an unbound cipher.
CryptStream *CryptStream_Create();
// Drops one reference and clears *stream; true when the object was
// destroyed. The inner stream is not touched.
bool CryptStream_Release(CryptStream **stream);
Stream *CryptStream_GetStream(CryptStream *stream);

// Binds a cipher record (for example RC4's) to the stream's cipher.
bool CryptStream_SetInterface(CryptStream *stream, const CryptSymmetricInterface *cipher);
// May be replaced at any time; the cipher state carries on.
bool CryptStream_SetInnerStream(CryptStream *stream, Stream *inner);
// Hand the caller's key and optional IV (NULL, 0 when unused) to the cipher.
bool CryptStream_SetEncryptKey(CryptStream *stream, const uint8_t *key, int32_t key_length,
                               const uint8_t *iv, int32_t iv_length);
bool CryptStream_SetDecryptKey(CryptStream *stream, const uint8_t *key, int32_t key_length,
                               const uint8_t *iv, int32_t iv_length);

// The stream slots; self is the CryptStream. Read deciphers in place in the
// caller's buffer; Write never changes the caller's data. The others pass
// straight to the inner stream.
bool CryptStream_Read(void *self, void *buffer, int32_t length, int32_t *got);
bool CryptStream_Write(void *self, const void *data, int32_t length, int32_t *written);
bool CryptStream_Seek(void *self, int64_t offset, int32_t origin);
bool CryptStream_Flush(void *self);
bool CryptStream_Tell(void *self, int64_t *position);
bool CryptStream_GetSize(void *self, int64_t *size);
bool CryptStream_IsOpen(void *self);
bool CryptStream_Close(void *self);

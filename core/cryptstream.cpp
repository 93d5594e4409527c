// The enciphering stream. Writes are enciphered in a scratch memory stream,
// never in the caller's buffer; reads are deciphered in place in the
// caller's buffer. Bytes the cipher refused are never passed on: a failed
// encipher writes nothing and a failed decipher delivers nothing.
#include "core/cryptstream.h"

#include "core/core-class.h"
#include "core/core.h"
#include "core/cryptsymmetric.h"
#include "core/memstream.h"

static const char kModule[] = "core/cryptstream";

struct CryptStream {
  ClassObject header;
  Stream stream;
  MemStream *scratch;     // where written data is enciphered
  CryptSymmetric *cipher;
};

namespace {

const StreamInterface kCryptStreamInterface = {
    .Peek = nullptr,
    .Write = CryptStream_Write,
    .WriteAsync = nullptr,
    .Read = CryptStream_Read,
    .ReadAsync = nullptr,
    .Seek = CryptStream_Seek,
    .Flush = CryptStream_Flush,
    .Tell = CryptStream_Tell,
    .GetSize = CryptStream_GetSize,
    .IsOpen = CryptStream_IsOpen,
    .Close = CryptStream_Close,
};

CryptStream *CryptStream_Self(void *self) {
  KVT_CHECK_CLASS(self, CRYPTSTREAM_CLASS_ID);
  return static_cast<CryptStream *>(self);
}

void CryptStream_Delete(void *object_address) {
  CryptStream **address = static_cast<CryptStream **>(object_address);
  CryptStream *self = *address;
  CryptSymmetric_Release(&self->cipher);
  MemStream_Release(&self->scratch);
  KVT_FREE(self);
  *address = nullptr;
}

Stream *CryptStream_Inner(CryptStream *self, bool (*supports)(Stream *)) {
  Stream *inner = self->stream.inner;
  return inner != nullptr && supports(inner) ? inner : nullptr;
}

} // namespace

CryptStream *CryptStream_Create() {
  CryptStream *self = KVT_CLASS_CREATE(CryptStream, CRYPTSTREAM_CLASS_ID, CryptStream_Delete);
  self->stream.self = self;
  self->stream.ops = &kCryptStreamInterface;
  self->scratch = MemStream_Create();
  self->cipher = CryptSymmetric_Create();
  return self;
}

bool CryptStream_Release(CryptStream **stream) {
  return KVT_RELEASE_CLASS(stream, CRYPTSTREAM_CLASS_ID);
}

Stream *CryptStream_GetStream(CryptStream *stream) {
  KVT_CHECK_CLASS(stream, CRYPTSTREAM_CLASS_ID);
  return &stream->stream;
}

bool CryptStream_SetInterface(CryptStream *stream, const CryptSymmetricInterface *cipher) {
  CryptStream *self = CryptStream_Self(stream);
  KVT_CHECK_POINTER(cipher);
  return CryptSymmetric_SetInterface(self->cipher, cipher);
}

bool CryptStream_SetInnerStream(CryptStream *stream, Stream *inner) {
  return Stream_SetInnerStream(&CryptStream_Self(stream)->stream, inner);
}

bool CryptStream_SetEncryptKey(CryptStream *stream, const uint8_t *key, int32_t key_length,
                               const uint8_t *iv, int32_t iv_length) {
  CryptStream *self = CryptStream_Self(stream);
  return CryptSymmetric_SetEncryptKey(self->cipher, key, key_length, iv, iv_length);
}

bool CryptStream_SetDecryptKey(CryptStream *stream, const uint8_t *key, int32_t key_length,
                               const uint8_t *iv, int32_t iv_length) {
  CryptStream *self = CryptStream_Self(stream);
  return CryptSymmetric_SetDecryptKey(self->cipher, key, key_length, iv, iv_length);
}

bool CryptStream_Read(void *stream, void *buffer, int32_t length, int32_t *got) {
  CryptStream *self = CryptStream_Self(stream);
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(got);
  *got = 0;
  Stream *inner = CryptStream_Inner(self, Stream_SupportsRead);
  if (inner == nullptr) return false;
  bool ok = Stream_Read(inner, buffer, length, got);
  if (*got > 0 &&
      !CryptSymmetric_Decrypt(self->cipher, nullptr, 0, static_cast<uint8_t *>(buffer), *got)) {
    *got = 0;
    return false;
  }
  return ok;
}

bool CryptStream_Write(void *stream, const void *data, int32_t length, int32_t *written) {
  CryptStream *self = CryptStream_Self(stream);
  KVT_CHECK_POINTER(data);
  KVT_CHECK_POINTER(written);
  *written = 0;
  Stream *inner = CryptStream_Inner(self, Stream_SupportsWrite);
  if (inner == nullptr || length <= 0) return false;

  MemStream_Allocate(self->scratch, length, false, false, kModule, __LINE__);
  int32_t staged = 0;
  MemStream_Write(self->scratch, data, length, &staged);
  uint8_t *block = nullptr;
  if (staged != length || !MemStream_GetBuffer(self->scratch, &block)) return false;
  bool ok = false;
  if (CryptSymmetric_Encrypt(self->cipher, nullptr, 0, block, length))
    ok = Stream_Write(inner, block, length, written);
  MemStream_ReleaseBuffer(self->scratch, &block);
  return ok;
}

bool CryptStream_Seek(void *stream, int64_t offset, int32_t origin) {
  Stream *inner = CryptStream_Inner(CryptStream_Self(stream), Stream_SupportsSeek);
  return inner != nullptr && Stream_Seek(inner, offset, origin);
}

bool CryptStream_Flush(void *stream) {
  CryptStream *self = CryptStream_Self(stream);
  Stream *inner = CryptStream_Inner(self, Stream_SupportsWrite);
  return inner != nullptr && Stream_Flush(inner);
}

bool CryptStream_Tell(void *stream, int64_t *position) {
  CryptStream *self = CryptStream_Self(stream);
  KVT_CHECK_POINTER(position);
  *position = 0;
  Stream *inner = CryptStream_Inner(self, Stream_SupportsTell);
  return inner != nullptr && Stream_Tell(inner, position);
}

bool CryptStream_GetSize(void *stream, int64_t *size) {
  CryptStream *self = CryptStream_Self(stream);
  KVT_CHECK_POINTER(size);
  *size = 0;
  Stream *inner = CryptStream_Inner(self, Stream_SupportsGetSize);
  return inner != nullptr && Stream_GetSize(inner, size);
}

bool CryptStream_IsOpen(void *stream) {
  Stream *inner = CryptStream_Inner(CryptStream_Self(stream), Stream_SupportsIsOpen);
  return inner != nullptr && Stream_IsOpen(inner);
}

bool CryptStream_Close(void *stream) {
  Stream *inner = CryptStream_Inner(CryptStream_Self(stream), Stream_SupportsClose);
  return inner != nullptr && Stream_Close(inner);
}

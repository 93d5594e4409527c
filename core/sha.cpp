// SHA-1 and SHA-2 through the crypto library's digest interface. The state
// is a small record (no reference count) holding the library context.
#include "core/sha.h"

#include <openssl/evp.h>

#include "core/core.h"

static const char kModule[] = "core/sha";

struct Sha {
  uint32_t ClassId;
  int32_t DigestSize;   // 0 until Init chose the variant
  bool Open;            // a computation is running (Final closes it)
  const EVP_MD *Algorithm;
  EVP_MD_CTX *Context;
};

const HashInterface Sha1_Interface = {
    "SHA1", 20, Sha_Create, Sha_Delete, Sha_Init, Sha_Reset, Sha_Update, Sha_Final,
};
const HashInterface Sha256_Interface = {
    "SHA256", 32, Sha_Create, Sha_Delete, Sha_Init, Sha_Reset, Sha_Update, Sha_Final,
};
const HashInterface Sha384_Interface = {
    "SHA384", 48, Sha_Create, Sha_Delete, Sha_Init, Sha_Reset, Sha_Update, Sha_Final,
};
const HashInterface Sha512_Interface = {
    "SHA512", 64, Sha_Create, Sha_Delete, Sha_Init, Sha_Reset, Sha_Update, Sha_Final,
};

// The library algorithms, fetched once for the process: an implicit fetch on
// every start would dominate the cost of short digests and HMAC steps.
static const EVP_MD *Sha_Algorithm(int32_t digest_size) {
  static EVP_MD *sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static EVP_MD *sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD *sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  static EVP_MD *sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  switch (digest_size) {
  case 20: return sha1;
  case 32: return sha256;
  case 48: return sha384;
  case 64: return sha512;
  default: return nullptr;
  }
}

static Sha *Sha_Check(void *sha) {
  KVT_CHECK_POINTER(sha);
  Sha *self = static_cast<Sha *>(sha);
  if (self->ClassId != SHA_CLASS_ID)
    KVT_ABORT("Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)", sha,
              SHA_CLASS_ID, self->ClassId);
  return self;
}

void *Sha_Create() {
  Sha *self = static_cast<Sha *>(KVT_ALLOC(sizeof(Sha), MEMORY_ZERO));
  self->ClassId = SHA_CLASS_ID;
  self->Context = EVP_MD_CTX_new();
  if (self->Context == nullptr) KVT_ABORT("Unable to allocate digest context");
  return self;
}

void Sha_Delete(void **sha) {
  KVT_CHECK_POINTER(sha);
  Sha *self = Sha_Check(*sha);
  // Freeing the context wipes it: an HMAC's inner state lives here.
  EVP_MD_CTX_free(self->Context);
  self->ClassId = 0;
  KVT_FREE(self);
  *sha = nullptr;
}

bool Sha_Init(void *sha, int32_t digest_size) {
  Sha *self = Sha_Check(sha);
  if (digest_size != 20 && digest_size != 32 && digest_size != 48 && digest_size != 64)
    KVT_ABORT("Invalid SHA hash size");
  self->DigestSize = digest_size;
  self->Algorithm = Sha_Algorithm(digest_size);
  return Sha_Reset(self);
}

bool Sha_Reset(void *sha) {
  Sha *self = Sha_Check(sha);
  self->Open = false;
  if (self->Algorithm == nullptr) return false;
  self->Open = EVP_DigestInit_ex2(self->Context, self->Algorithm, nullptr) == 1;
  return self->Open;
}

bool Sha_Update(void *sha, const void *data, int32_t length) {
  Sha *self = Sha_Check(sha);
  if (!self->Open || length < 0) return false;
  if (length == 0) return true;
  KVT_CHECK_POINTER(data);
  return EVP_DigestUpdate(self->Context, data, static_cast<size_t>(length)) == 1;
}

bool Sha_Final(void *sha, uint8_t *out, int32_t out_size) {
  Sha *self = Sha_Check(sha);
  KVT_CHECK_POINTER(out);
  if (!self->Open || out_size < self->DigestSize) return false;
  unsigned int written = 0;
  self->Open = false;
  return EVP_DigestFinal_ex(self->Context, out, &written) == 1 &&
         written == static_cast<unsigned int>(self->DigestSize);
}

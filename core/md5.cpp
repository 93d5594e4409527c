// MD5 through the crypto library's digest interface.
#include "core/md5.h"

#include <openssl/evp.h>

#include "core/core-class.h"
#include "core/core.h"

static const char kModule[] = "core/md5";

struct Md5 {
  ClassObject header;
  EVP_MD_CTX *context; // NULL when no computation is open
};

const HashInterface Md5_Interface = {
    "MD5", MD5_DIGEST_SIZE, Md5_Create, Md5_Release, nullptr, Md5_Reset, Md5_Update, Md5_Final,
};

// Fetched once: an implicit fetch on every start would dominate short inputs.
static const EVP_MD *Md5_Algorithm() {
  static EVP_MD *algorithm = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return algorithm;
}

static void Md5_Close(Md5 *self) {
  EVP_MD_CTX_free(self->context);
  self->context = nullptr;
}

static bool Md5_Open(Md5 *self) {
  Md5_Close(self);
  const EVP_MD *algorithm = Md5_Algorithm();
  if (algorithm == nullptr) return false;
  self->context = EVP_MD_CTX_new();
  if (self->context == nullptr) return false;
  if (EVP_DigestInit_ex2(self->context, algorithm, nullptr) != 1) {
    Md5_Close(self);
    return false;
  }
  return true;
}

static void Md5_Destroy(void *object_address) {
  Md5 **address = static_cast<Md5 **>(object_address);
  Md5 *self = *address;
  KVT_CHECK_CLASS(self, MD5_CLASS_ID);
  Md5_Close(self);
  self->header.ClassId = 0;
  KVT_FREE(self);
  *address = nullptr;
}

void *Md5_Create() {
  Md5 *self = KVT_CLASS_CREATE(Md5, MD5_CLASS_ID, Md5_Destroy);
  Md5_Open(self);
  return self;
}

void Md5_Release(void **md5) {
  KVT_CHECK_POINTER(md5);
  KVT_CHECK_CLASS(*md5, MD5_CLASS_ID);
  Class_Release(md5);
}

bool Md5_Reset(void *md5) {
  KVT_CHECK_CLASS(md5, MD5_CLASS_ID);
  return Md5_Open(static_cast<Md5 *>(md5));
}

bool Md5_Update(void *md5, const void *data, int32_t length) {
  KVT_CHECK_CLASS(md5, MD5_CLASS_ID);
  Md5 *self = static_cast<Md5 *>(md5);
  if (self->context == nullptr || length < 0) return false;
  if (length == 0) return true;
  KVT_CHECK_POINTER(data);
  return EVP_DigestUpdate(self->context, data, static_cast<size_t>(length)) == 1;
}

bool Md5_Final(void *md5, uint8_t *out, int32_t out_size) {
  KVT_CHECK_CLASS(md5, MD5_CLASS_ID);
  KVT_CHECK_POINTER(out);
  Md5 *self = static_cast<Md5 *>(md5);
  if (self->context == nullptr || out_size < MD5_DIGEST_SIZE) return false;
  unsigned int written = 0;
  bool ok = EVP_DigestFinal_ex(self->context, out, &written) == 1 && written == MD5_DIGEST_SIZE;
  Md5_Close(self);
  return ok;
}

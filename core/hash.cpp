// The Hash object, one-shot digests, the record lookups, hex text and the
// digest macro namespace.
#include "core/hash.h"

#include <cstring>

#include "core/core-class.h"
#include "core/core.h"
#include "core/crc.h"
#include "core/md5.h"
#include "core/sha.h"
#include "core/str.h"

static const char kModule[] = "core/hash";

namespace {

// Upper-casing a text for Hash_ComputeText goes through a bounded buffer.
constexpr int32_t kTextChunk = 1024;

struct HashName {
  const char *name;
  const HashInterface *interface; // NULL for the macro form "Hash"
};

// The name table; read-only, so concurrent lookups need no lock.
const HashName kHashNames[] = {
    {"CRC", &Crc_Interface},       {"MD5", &Md5_Interface},       {"SHA1", &Sha1_Interface},
    {"SHA256", &Sha256_Interface}, {"SHA384", &Sha384_Interface}, {"SHA512", &Sha512_Interface},
    {"Hash", nullptr},
};

struct HashOid {
  const char *oid;
  const HashInterface *interface;
};

// Signature-algorithm OIDs map to their digest.
const HashOid kHashOids[] = {
    {"1.3.6.1.4.1.11591.14.1", &Crc_Interface},
    {"1.2.840.113549.1.1.4", &Md5_Interface},
    {"1.3.14.3.2.3", &Md5_Interface},
    {"1.2.840.113549.2.5", &Md5_Interface},
    {"1.2.840.113549.1.1.5", &Sha1_Interface},
    {"1.2.840.10040.4.3", &Sha1_Interface},
    {"1.3.14.3.2.29", &Sha1_Interface},
    {"1.3.14.3.2.26", &Sha1_Interface},
    {"1.2.840.10045.4.1", &Sha1_Interface},
    {"1.2.840.113549.1.1.11", &Sha256_Interface},
    {"2.16.840.1.101.3.4.2.1", &Sha256_Interface},
    {"1.2.840.10045.4.3.2", &Sha256_Interface},
    {"1.2.840.113549.1.1.12", &Sha384_Interface},
    {"2.16.840.1.101.3.4.2.2", &Sha384_Interface},
    {"1.2.840.10045.4.3.3", &Sha384_Interface},
    {"1.2.840.113549.1.1.13", &Sha512_Interface},
    {"2.16.840.1.101.3.4.2.3", &Sha512_Interface},
    {"1.2.840.10045.4.3.4", &Sha512_Interface},
};

const HashName *Hash_FindName(const char *name) {
  for (const HashName &entry : kHashNames)
    if (String_EqualsIgnoreCase(entry.name, name)) return &entry;
  return nullptr;
}

void Hash_CheckRecord(const HashInterface *interface) {
  KVT_CHECK_POINTER(interface);
  KVT_CHECK_POINTER(interface->Create);
  KVT_CHECK_POINTER(interface->Delete);
  KVT_CHECK_POINTER(interface->Update);
  KVT_CHECK_POINTER(interface->Final);
}

// A fresh handle of the record, initialised when the record asks for it.
void *Hash_OpenHandle(const HashInterface *interface) {
  void *handle = interface->Create();
  if (handle != nullptr && interface->Init != nullptr &&
      !interface->Init(handle, interface->DigestSize)) {
    interface->Delete(&handle);
    return nullptr;
  }
  return handle;
}

} // namespace

// ---- Object -------------------------------------------------------------------

static void Hash_Destroy(void *object_address) {
  Hash **address = static_cast<Hash **>(object_address);
  Hash *self = *address;
  KVT_CHECK_CLASS(self, HASH_CLASS_ID);
  Hash_SetInterface(self, nullptr);
  self->header.ClassId = 0;
  KVT_FREE(self);
  *address = nullptr;
}

Hash *Hash_Create() { return KVT_CLASS_CREATE(Hash, HASH_CLASS_ID, Hash_Destroy); }

Hash *Hash_AddRef(Hash *hash) {
  KVT_CHECK_CLASS(hash, HASH_CLASS_ID);
  return static_cast<Hash *>(Class_AddRef(hash));
}

int32_t Hash_Release(Hash **hash) {
  KVT_CHECK_POINTER(hash);
  KVT_CHECK_CLASS(*hash, HASH_CLASS_ID);
  return Class_Release(hash);
}

bool Hash_SetInterface(Hash *hash, const HashInterface *hash_interface) {
  KVT_CHECK_CLASS(hash, HASH_CLASS_ID);
  if (hash_interface != nullptr && hash_interface == hash->interface) {
    Hash_Reset(hash);
    return true;
  }
  if (hash->handle != nullptr) hash->interface->Delete(&hash->handle);
  hash->handle = nullptr;
  hash->interface = nullptr;
  if (hash_interface == nullptr) return true;
  KVT_CHECK_POINTER(hash_interface->Name);
  KVT_ASSERT(hash_interface->DigestSize != 0, "%s: DigestSize must not be zero",
             "Hash_SetInterface");
  KVT_CHECK_POINTER(hash_interface->Create);
  KVT_CHECK_POINTER(hash_interface->Delete);
  KVT_CHECK_POINTER(hash_interface->Reset);
  KVT_CHECK_POINTER(hash_interface->Update);
  KVT_CHECK_POINTER(hash_interface->Final);
  hash->interface = hash_interface;
  hash->handle = hash_interface->Create();
  if (hash_interface->Init != nullptr) hash_interface->Init(hash->handle, hash_interface->DigestSize);
  return true;
}

bool Hash_GetInterface(Hash *hash, const HashInterface **interface) {
  KVT_CHECK_CLASS(hash, HASH_CLASS_ID);
  KVT_CHECK_POINTER(interface);
  *interface = hash->interface;
  return true;
}

int32_t Hash_GetDigestSize(Hash *hash) {
  KVT_CHECK_CLASS(hash, HASH_CLASS_ID);
  return hash->interface != nullptr ? hash->interface->DigestSize : 0;
}

bool Hash_Reset(Hash *hash) {
  KVT_CHECK_CLASS(hash, HASH_CLASS_ID);
  if (hash->interface == nullptr || hash->handle == nullptr) return false;
  return hash->interface->Reset(hash->handle);
}

bool Hash_Update(Hash *hash, const void *data, int32_t length, int32_t *consumed) {
  KVT_CHECK_CLASS(hash, HASH_CLASS_ID);
  if (consumed != nullptr) *consumed = 0;
  if (hash->interface == nullptr || hash->handle == nullptr) return false;
  if (!hash->interface->Update(hash->handle, data, length)) return false;
  if (consumed != nullptr) *consumed = length;
  return true;
}

bool Hash_Final(Hash *hash, uint8_t *out, int32_t out_size) {
  KVT_CHECK_CLASS(hash, HASH_CLASS_ID);
  KVT_CHECK_POINTER(out);
  if (hash->interface == nullptr || hash->handle == nullptr) return false;
  return hash->interface->Final(hash->handle, out, out_size);
}

bool Hash_FinalHex(Hash *hash, char *out, int32_t out_size) {
  KVT_CHECK_CLASS(hash, HASH_CLASS_ID);
  return Hash_FinalToHex(hash->handle, hash->interface, out, out_size);
}

bool Hash_FinalToHex(void *handle, const HashInterface *hash_interface, char *out,
                     int32_t out_size) {
  KVT_CHECK_POINTER(out);
  if (out_size > 0) out[0] = '\0';
  if (handle == nullptr || hash_interface == nullptr) return false;
  KVT_ASSERT(HASH_MAXSIZE >= hash_interface->DigestSize, "Max hash digest size is too small");
  uint8_t digest[HASH_MAXSIZE];
  if (!hash_interface->Final(handle, digest, HASH_MAXSIZE)) return false;
  return Hash_ToHex(digest, hash_interface->DigestSize, out, out_size);
}

// ---- One-shot digests -----------------------------------------------------------

bool Hash_Compute(const HashInterface *interface, const void *data, int32_t length, uint8_t *out,
                  int32_t out_size) {
  Hash_CheckRecord(interface);
  KVT_CHECK_POINTER(data);
  KVT_CHECK_POINTER(out);
  void *handle = Hash_OpenHandle(interface);
  if (handle == nullptr) return false;
  bool ok = interface->Update(handle, data, length) && interface->Final(handle, out, out_size);
  interface->Delete(&handle);
  return ok;
}

bool Hash_ComputeHex(const HashInterface *interface, const void *data, int32_t length, char *out,
                     int32_t out_size) {
  Hash_CheckRecord(interface);
  KVT_CHECK_POINTER(data);
  KVT_CHECK_POINTER(out);
  if (out_size > 0) out[0] = '\0';
  void *handle = Hash_OpenHandle(interface);
  if (handle == nullptr) return false;
  bool ok = interface->Update(handle, data, length) &&
            Hash_FinalToHex(handle, interface, out, out_size);
  interface->Delete(&handle);
  return ok;
}

// Upper-cases into a bounded buffer and feeds the chunks.
static bool Hash_UpdateUpper(const HashInterface *interface, void *handle, const char *text,
                             int32_t length) {
  if (length < 1) return false;
  char chunk[kTextChunk];
  for (int32_t done = 0; done < length;) {
    int32_t count = length - done < kTextChunk ? length - done : kTextChunk;
    for (int32_t n = 0; n < count; n++) {
      char c = text[done + n];
      chunk[n] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    if (!interface->Update(handle, chunk, count)) return false;
    done += count;
  }
  return true;
}

bool Hash_ComputeText(const HashInterface *interface, const char *text, int32_t length,
                      bool case_sensitive, uint8_t *out, int32_t out_size) {
  Hash_CheckRecord(interface);
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(out);
  void *handle = Hash_OpenHandle(interface);
  if (handle == nullptr) return false;
  bool fed = case_sensitive ? interface->Update(handle, text, length)
                            : Hash_UpdateUpper(interface, handle, text, length);
  bool ok = fed && interface->Final(handle, out, out_size);
  interface->Delete(&handle);
  return ok;
}

// ---- Lookups --------------------------------------------------------------------

const HashInterface *Hash_GetInterfaceByName(const char *name) {
  KVT_CHECK_POINTER(name);
  const HashName *entry = Hash_FindName(name);
  if (entry == nullptr || entry->interface == nullptr) {
    KVT_LOG(LOG_ERROR, 0, "Unsupported hash algorithm %s", name);
    return nullptr;
  }
  return entry->interface;
}

const HashInterface *Hash_GetInterfaceByDigestSize(int32_t size) {
  switch (size) {
  case 4: return &Crc_Interface;
  case 16: return &Md5_Interface;
  case 20: return &Sha1_Interface;
  case 32: return &Sha256_Interface;
  case 48: return &Sha384_Interface;
  case 64: return &Sha512_Interface;
  default:
    KVT_LOG(LOG_ERROR, 0, "Unsupported hash digest size %d", size);
    return nullptr;
  }
}

const HashInterface *Hash_GetInterfaceByOid(const char *oid) {
  KVT_CHECK_POINTER(oid);
  for (const HashOid &entry : kHashOids)
    if (std::strcmp(entry.oid, oid) == 0) return entry.interface;
  KVT_LOG(LOG_ERROR, 0, "Unsupported hash algorithm %s", oid);
  return nullptr;
}

// ---- Hex text -------------------------------------------------------------------

bool Hash_ToHex(const void *data, int32_t length, char *out, int32_t out_size) {
  static const char kDigits[] = "0123456789abcdef";
  KVT_CHECK_POINTER(out);
  if (out_size <= 0) return false;
  if (length > 0) KVT_CHECK_POINTER(data);
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  int32_t room = out_size - 1;
  int32_t written = 0;
  for (int32_t n = 0; n < length && written < room; n++) {
    out[written++] = kDigits[bytes[n] >> 4];
    if (written < room) out[written++] = kDigits[bytes[n] & 15];
  }
  out[written] = '\0';
  return length <= 0 || static_cast<int64_t>(length) * 2 <= room;
}

// ---- Macro namespace --------------------------------------------------------------

bool Hash_MacroFunction(const char *name, const char *arguments, char *out, int32_t out_size) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(out);
  const HashName *entry = Hash_FindName(name);
  if (entry == nullptr) return false;
  const char *text = arguments != nullptr ? arguments : "";
  const HashInterface *interface = entry->interface;
  if (interface == nullptr) {
    // "Hash": the algorithm comes first, then the text after the first comma.
    const char *comma = std::strchr(text, ',');
    if (comma == nullptr) return false;
    char algorithm[16];
    int32_t length = static_cast<int32_t>(comma - text);
    if (length >= static_cast<int32_t>(sizeof(algorithm))) return false;
    std::memcpy(algorithm, text, static_cast<size_t>(length));
    algorithm[length] = '\0';
    const HashName *inner = Hash_FindName(algorithm);
    if (inner == nullptr || inner->interface == nullptr) return false;
    interface = inner->interface;
    text = comma + 1;
  }
  return Hash_ComputeHex(interface, text, static_cast<int32_t>(std::strlen(text)), out, out_size);
}

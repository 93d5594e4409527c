// Digests behind one record type. Each algorithm (CRC-32, MD5, SHA-1,
// SHA-256, SHA-384, SHA-512) is one global HashInterface record, compared by
// address; a Hash object binds a record to a running computation, and the
// one-shot functions hash a buffer without an object.
#pragma once

#include <cstdint>

#include "core/core-class.h"

constexpr uint32_t HASH_CLASS_ID = 0xb3855d8f;
constexpr int32_t HASH_MAXSIZE = 64; // the largest digest; the size of every digest buffer

// One immutable record per algorithm. Init is optional; when present it is
// called once after Create with DigestSize.
struct HashInterface {
  const char *Name;
  int32_t DigestSize;
  void *(*Create)();
  void (*Delete)(void **handle);
  bool (*Init)(void *handle, int32_t digest_size);
  bool (*Reset)(void *handle);
  bool (*Update)(void *handle, const void *data, int32_t length);
  bool (*Final)(void *handle, uint8_t *out, int32_t out_size);
};

struct Hash {
  ClassObject header;
  void *handle;                   // owned; created by interface->Create
  const HashInterface *interface; // global record, NULL while unbound
};

// ---- Object -------------------------------------------------------------------

Hash *Hash_Create();
Hash *Hash_AddRef(Hash *hash);
// Drops one reference; the last one deletes the algorithm state and frees the
// object. Clears *hash.
int32_t Hash_Release(Hash **hash);
// Binds a record (NULL unbinds). Binding the bound record again restarts it.
bool Hash_SetInterface(Hash *hash, const HashInterface *interface);
bool Hash_GetInterface(Hash *hash, const HashInterface **interface);
// The bound record's digest size; 0 while unbound.
int32_t Hash_GetDigestSize(Hash *hash);
bool Hash_Reset(Hash *hash);
// Feeds bytes; on success *consumed (when given) is length.
bool Hash_Update(Hash *hash, const void *data, int32_t length, int32_t *consumed);
bool Hash_Final(Hash *hash, uint8_t *out, int32_t out_size);
// The digest as lower-case hexadecimal text.
bool Hash_FinalHex(Hash *hash, char *out, int32_t out_size);
bool Hash_FinalToHex(void *handle, const HashInterface *interface, char *out, int32_t out_size);

// ---- One-shot digests -----------------------------------------------------------

bool Hash_Compute(const HashInterface *interface, const void *data, int32_t length, uint8_t *out,
                  int32_t out_size);
bool Hash_ComputeHex(const HashInterface *interface, const void *data, int32_t length, char *out,
                     int32_t out_size);
// Without case_sensitive the text is hashed upper-cased (ASCII letters only).
bool Hash_ComputeText(const HashInterface *interface, const char *text, int32_t length,
                      bool case_sensitive, uint8_t *out, int32_t out_size);

// ---- Lookups --------------------------------------------------------------------

// "CRC", "MD5", "SHA1", "SHA256", "SHA384", "SHA512", ignoring case.
const HashInterface *Hash_GetInterfaceByName(const char *name);
const HashInterface *Hash_GetInterfaceByDigestSize(int32_t size);
const HashInterface *Hash_GetInterfaceByOid(const char *oid);

// ---- Hex text -------------------------------------------------------------------

// Two lower-case digits per byte, NUL-terminated. A buffer too small gets the
// text cut to out_size - 1 characters and false.
bool Hash_ToHex(const void *data, int32_t length, char *out, int32_t out_size);

// ---- Macro namespace --------------------------------------------------------------

// The digest macros: an algorithm name with the text as arguments, or "Hash"
// with "algorithm,text". False when the name is not one of them.
bool Hash_MacroFunction(const char *name, const char *arguments, char *out, int32_t out_size);

// HMAC and PBKDF2 through the crypto library (EVP_MAC and the PKCS #5 key
// derivation). The parameter records tie each hash record to the library's
// digest name and the sizes of RFC 2104.
#include "core/hmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>

#include "core/core-class.h"
#include "core/core.h"
#include "core/md5.h"
#include "core/sha.h"
#include "core/str.h"

static const char kModule[] = "core/hmac";

namespace {

struct HmacParameters {
  const HashInterface *hash;
  const char *digest_name; // the library's name of the digest
  int32_t block_size;
  int32_t result_length;
};

// CRC has no entry: a checksum cannot key a MAC.
const HmacParameters kHmacParameters[] = {
    {&Md5_Interface, "MD5", 64, 16},
    {&Sha1_Interface, "SHA1", 64, 20},
    {&Sha256_Interface, "SHA256", 64, 32},
    {&Sha384_Interface, "SHA384", 128, 48},
    {&Sha512_Interface, "SHA512", 128, 64},
};

// Longest algorithm name the macro form with three arguments takes.
constexpr int32_t kMacroAlgorithmSize = 32;
// PBKDF2 output counts are unsigned 16-bit.
constexpr int32_t kPbkdf2MaxOutput = 65535;

const HmacParameters *Hmac_FindParameters(const HashInterface *interface) {
  for (const HmacParameters &entry : kHmacParameters)
    if (entry.hash == interface) return &entry;
  return nullptr;
}

// Fetched once for the process; the fetch is the costly part of a short MAC.
EVP_MAC *Hmac_Algorithm() {
  static EVP_MAC *algorithm = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  return algorithm;
}

} // namespace

struct HMAC {
  ClassObject header;
  const HmacParameters *parameters; // NULL until a hash is selected
  EVP_MAC_CTX *context;             // the open computation, NULL when none
};

// Frees the library context, which wipes the keyed state it holds.
static void Hmac_Close(HMAC *self) {
  EVP_MAC_CTX_free(self->context);
  self->context = nullptr;
}

static void Hmac_Destroy(void *object_address) {
  HMAC **address = static_cast<HMAC **>(object_address);
  HMAC *self = *address;
  KVT_CHECK_CLASS(self, HMAC_CLASS_ID);
  Hmac_Close(self);
  self->parameters = nullptr;
  self->header.ClassId = 0;
  KVT_FREE(self);
  *address = nullptr;
}

HMAC *Hmac_Create() { return KVT_CLASS_CREATE(HMAC, HMAC_CLASS_ID, Hmac_Destroy); }

HMAC *Hmac_AddRef(HMAC *hmac) {
  KVT_CHECK_CLASS(hmac, HMAC_CLASS_ID);
  return static_cast<HMAC *>(Class_AddRef(hmac));
}

int32_t Hmac_Release(HMAC **hmac) {
  KVT_CHECK_POINTER(hmac);
  KVT_CHECK_CLASS(*hmac, HMAC_CLASS_ID);
  return Class_Release(hmac);
}

bool Hmac_SetHash(HMAC *hmac, const HashInterface *interface) {
  KVT_CHECK_CLASS(hmac, HMAC_CLASS_ID);
  const HmacParameters *parameters = Hmac_FindParameters(interface);
  if (parameters == nullptr) return false;
  Hmac_Close(hmac);
  hmac->parameters = parameters;
  return true;
}

int32_t Hmac_GetResultLength(HMAC *hmac) {
  KVT_CHECK_CLASS(hmac, HMAC_CLASS_ID);
  return hmac->parameters != nullptr ? hmac->parameters->result_length : 0;
}

bool Hmac_SetKey(HMAC *hmac, const void *key, int32_t key_length) {
  KVT_CHECK_CLASS(hmac, HMAC_CLASS_ID);
  if (hmac->parameters == nullptr) return false;
  Hmac_Close(hmac);
  if (key_length < 0 || (key_length > 0 && key == nullptr)) return false;
  EVP_MAC *algorithm = Hmac_Algorithm();
  if (algorithm == nullptr) return false;
  hmac->context = EVP_MAC_CTX_new(algorithm);
  if (hmac->context == nullptr) return false;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                       const_cast<char *>(hmac->parameters->digest_name), 0),
      OSSL_PARAM_construct_end(),
  };
  // The library reads a NULL key as "keep the previous one": an empty key
  // must still be handed over as a real (empty) buffer.
  static const uint8_t kEmptyKey[1] = {0};
  const uint8_t *key_bytes = key_length > 0 ? static_cast<const uint8_t *>(key) : kEmptyKey;
  if (EVP_MAC_init(hmac->context, key_bytes, static_cast<size_t>(key_length), params) != 1) {
    Hmac_Close(hmac);
    return false;
  }
  return true;
}

bool Hmac_Update(HMAC *hmac, const void *data, int32_t length) {
  KVT_CHECK_CLASS(hmac, HMAC_CLASS_ID);
  if (hmac->context == nullptr || length < 0) return false;
  if (length == 0) return true;
  KVT_CHECK_POINTER(data);
  return EVP_MAC_update(hmac->context, static_cast<const uint8_t *>(data),
                        static_cast<size_t>(length)) == 1;
}

bool Hmac_Final(HMAC *hmac, uint8_t *out, int32_t out_size) {
  KVT_CHECK_CLASS(hmac, HMAC_CLASS_ID);
  KVT_CHECK_POINTER(out);
  if (hmac->context == nullptr || out_size < hmac->parameters->result_length) return false;
  size_t written = 0;
  bool ok = EVP_MAC_final(hmac->context, out, &written, static_cast<size_t>(out_size)) == 1 &&
            written == static_cast<size_t>(hmac->parameters->result_length);
  Hmac_Close(hmac);
  return ok;
}

bool Hmac_FinalHex(HMAC *hmac, char *out, int32_t out_size) {
  KVT_CHECK_CLASS(hmac, HMAC_CLASS_ID);
  KVT_CHECK_POINTER(out);
  if (out_size > 0) out[0] = '\0';
  uint8_t mac[HASH_MAXSIZE];
  if (!Hmac_Final(hmac, mac, HASH_MAXSIZE)) return false;
  bool ok = Hash_ToHex(mac, hmac->parameters->result_length, out, out_size);
  OPENSSL_cleanse(mac, sizeof(mac));
  return ok;
}

// Create, select, key, feed, finish (binary or hex), release.
static bool Hmac_Run(const HashInterface *interface, const void *message, int32_t message_length,
                     const void *key, int32_t key_length, uint8_t *out, char *hex,
                     int32_t out_size) {
  HMAC *hmac = Hmac_Create();
  bool ok = Hmac_SetHash(hmac, interface) && Hmac_SetKey(hmac, key, key_length) &&
            Hmac_Update(hmac, message, message_length) &&
            (hex != nullptr ? Hmac_FinalHex(hmac, hex, out_size) : Hmac_Final(hmac, out, out_size));
  Hmac_Release(&hmac);
  return ok;
}

bool Hmac_Compute(const HashInterface *interface, const void *message, int32_t message_length,
                  const void *key, int32_t key_length, uint8_t *out, int32_t out_size) {
  KVT_CHECK_POINTER(out);
  return Hmac_Run(interface, message, message_length, key, key_length, out, nullptr, out_size);
}

bool Hmac_ComputeHex(const HashInterface *interface, const void *message, int32_t message_length,
                     const void *key, int32_t key_length, char *out, int32_t out_size) {
  KVT_CHECK_POINTER(out);
  if (out_size > 0) out[0] = '\0';
  return Hmac_Run(interface, message, message_length, key, key_length, nullptr, out, out_size);
}

bool Hmac_Pbkdf2(const void *password, int32_t password_length, const void *salt,
                 int32_t salt_length, int32_t iterations, uint8_t *out, int32_t out_length) {
  if (password == nullptr || salt == nullptr || out == nullptr) return false;
  if (out_length > 0) std::memset(out, 0, static_cast<size_t>(out_length));
  // A longer request cannot be served whole: a shorter key derived in its
  // place would be silently wrong, so it is refused.
  if (out_length < 1 || out_length > kPbkdf2MaxOutput) return false;
  if (password_length < 0 || salt_length < 0 || iterations < 1) return false;
  return PKCS5_PBKDF2_HMAC(static_cast<const char *>(password), password_length,
                           static_cast<const unsigned char *>(salt), salt_length, iterations,
                           EVP_sha1(), out_length, out) == 1;
}

// ---- Macro namespace --------------------------------------------------------------

bool Hmac_MacroFunction(const char *name, const char *arguments, char *out, int32_t out_size) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(out);
  if (arguments == nullptr || String_StartsWithIgnoreCase(name, "HMAC") == false) return false;
  if (out_size > 0) out[0] = '\0';
  char algorithm[kMacroAlgorithmSize];
  const char *rest = arguments;
  if (std::strlen(name) > 5) {
    // HMACSHA256, HMACMD5, ...: the hash is named after the prefix.
    if (std::strlen(name + 4) >= sizeof(algorithm)) return true;
    std::strcpy(algorithm, name + 4);
  } else {
    const char *comma = std::strchr(arguments, ',');
    if (comma == nullptr) return true;
    size_t length = static_cast<size_t>(comma - arguments);
    // A name too long for any record is unknown: never look up a cut name.
    if (length >= sizeof(algorithm)) return true;
    std::memcpy(algorithm, arguments, length);
    algorithm[length] = '\0';
    rest = comma + 1;
  }
  const HashInterface *interface = Hash_GetInterfaceByName(algorithm);
  if (interface == nullptr || Hmac_FindParameters(interface) == nullptr) return true;
  const char *comma = std::strchr(rest, ',');
  if (comma == nullptr) return true;
  const char *message = comma + 1;
  Hmac_ComputeHex(interface, message, static_cast<int32_t>(std::strlen(message)), rest,
                  static_cast<int32_t>(comma - rest), out, out_size);
  return true;
}

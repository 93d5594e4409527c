// RSA keys and signatures from outside: the input is a two-byte key length,
// the key's DER (public or private form) and a signature. Every import path
// and the verification run on it; a private key of modest size also signs.
#include <cstring>
#include <vector>

#include "core/bigint.h"
#include "core/rsa.h"
#include "fuzz/fuzz.h"

KVT_FUZZ_TARGET(rsa) {
  if (size < 2 || size > 16 * 1024) return 0;
  size_t key_length = (static_cast<size_t>(data[0]) << 8) | data[1];
  if (key_length > size - 2) return 0;
  // Private copies of exactly the pieces' sizes, so a read past one is caught.
  std::vector<uint8_t> key(data + 2, data + 2 + key_length);
  std::vector<uint8_t> signature(data + 2 + key_length, data + size);
  static const uint8_t kDigest[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  Rsa *rsa = Rsa_Create();
  const int32_t key_size = static_cast<int32_t>(key.size());
  const int32_t signature_size = static_cast<int32_t>(signature.size());
  if (Rsa_ImportPublicKey(rsa, key.data(), key_size)) {
    FUZZ_CHECK("rsa", !Rsa_HasPrivateKey(rsa), Fuzz_Escape(data, size < 64 ? size : 64));
    for (int32_t mode : {1, 2}) Rsa_Verify(rsa, kDigest, 32, signature.data(), signature_size, mode);
  }
  if (Rsa_ImportPrivateKey(rsa, key.data(), key_size)) {
    Rsa_Verify(rsa, kDigest, 32, signature.data(), signature_size, 2);
    int32_t bytes = BigInt_GetByteLength(rsa->n);
    if (bytes <= 256) {
      std::vector<uint8_t> out(static_cast<size_t>(bytes) + 1);
      int32_t written = 0;
      if (Rsa_Sign(rsa, kDigest, 32, out.data(), bytes + 1, &written))
        FUZZ_CHECK("rsa", written == bytes, Fuzz_Escape(data, size < 64 ? size : 64));
    }
  }
  Rsa_Delete(&rsa);
  return 0;
}

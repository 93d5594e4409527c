// Skins for the skin tests and benchmarks, written with independent tools:
// zip archives in memory with libzip's writer, and the enciphered skin store
// ("KVTSS1", PBKDF2-HMAC-SHA1 key from the reversed password bytes, AES-256-GCM)
// with OpenSSL. Header-only, so that benchmark programs can use it as well.
#pragma once

#include <openssl/evp.h>
#include <zip.h>

#include <cstdint>
#include <string>
#include <vector>

struct SkinZipEntry {
  std::string name; // a trailing "/" makes a directory entry
  std::string data;
  bool deflate = true;
  int64_t modified = 1600000000; // seconds since 1970
  const char *password = nullptr; // AES-256 encryption when set
};

// The archive's bytes; "" when the writer failed.
inline std::string SkinZip_Build(const std::vector<SkinZipEntry> &entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t *target = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t *zip = target != nullptr ? zip_open_from_source(target, ZIP_TRUNCATE, &error) : nullptr;
  // The error object only serves the two opening calls, so it can go before the result is checked.
  zip_error_fini(&error);
  if (zip == nullptr) {
    // A failed open does not take over the source, so it is freed here.
    if (target != nullptr) zip_source_free(target);
    return "";
  }
  // Closing the archive gives up its reference to the source. This extra one keeps the written
  // bytes readable afterwards and is returned by zip_source_free.
  zip_source_keep(target);
  bool ok = true;
  for (const SkinZipEntry &entry : entries) {
    zip_int64_t index = -1;
    if (!entry.name.empty() && entry.name.back() == '/') {
      index = zip_dir_add(zip, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The final 0 leaves the bytes with the caller: libzip does not copy them and reads them
      // only in zip_close, so entries must stay unchanged until then.
      zip_source_t *data = zip_source_buffer(zip, entry.data.data(), entry.data.size(), 0);
      index = data != nullptr ? zip_file_add(zip, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8) : -1;
      // zip_file_add owns the source only when it succeeds.
      if (index < 0 && data != nullptr) zip_source_free(data);
      // Level 9 matters only for deflate. Directory entries never get here, so their deflate and
      // password fields have no effect.
      if (index >= 0)
        ok = ok && zip_set_file_compression(zip, static_cast<zip_uint64_t>(index),
                                            entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 9) == 0;
      if (index >= 0 && entry.password != nullptr)
        ok = ok && zip_file_set_encryption(zip, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256,
                                           entry.password) == 0;
    }
    if (index < 0) {
      ok = false;
      break;
    }
    // Sets a time of the entry's choosing; otherwise the archive would vary with the time of the
    // run.
    ok = ok && zip_file_set_mtime(zip, static_cast<zip_uint64_t>(index),
                                  static_cast<time_t>(entry.modified), 0) == 0;
  }
  if (!ok || zip_close(zip) != 0) {
    if (ok) zip_discard(zip);
    zip_source_free(target);
    return "";
  }
  std::string bytes;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_stat(target, &stat) == 0 && zip_source_open(target) == 0) {
    bytes.resize(stat.size);
    zip_int64_t got = zip_source_read(target, bytes.data(), stat.size);
    // A short or failed read gives "" rather than bytes with a zero-filled tail.
    if (got != static_cast<zip_int64_t>(stat.size)) bytes.clear();
    zip_source_close(target);
  }
  zip_source_free(target);
  return bytes;
}

// Most significant byte first: 1024 is 0x00000400 and gives the bytes 00 00 04 00.
inline std::string SkinStore_Be32(uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; i++) out[i] = static_cast<char>(value >> (24 - 8 * i));
  return out;
}

// The enciphered store around plain, from its magic on; "" when OpenSSL failed.
inline std::string SkinStore_Build(const std::string &plain, uint32_t iterations = 1024) {
  const std::string salt = "skin-salt-16byte";
  const std::string iv = "twelve-bytes";
  std::string material;
  // One byte for every 32 iterations: 1024 gives 32 bytes, "a" to "z" and then "a" to "f". Fewer
  // than 32 iterations give an empty password.
  for (uint32_t i = 0; i < iterations / 32; i++) material.push_back(static_cast<char>('a' + i % 26));
  // The key is derived from the bytes in reverse, here starting "fedcbazyx", while the store holds
  // them in forward order.
  std::string reordered(material.rbegin(), material.rend());
  unsigned char key[32];
  if (PKCS5_PBKDF2_HMAC_SHA1(reordered.data(), static_cast<int>(reordered.size()),
                             reinterpret_cast<const unsigned char *>(salt.data()),
                             static_cast<int>(salt.size()), static_cast<int>(iterations),
                             sizeof(key), key) != 1)
    return "";
  // GCM does not pad, so the cipher text is exactly as long as plain.
  std::string cipher(plain.size(), '\0');
  unsigned char tag[16];
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  int last = 0;
  // The order matters: the cipher is chosen first, then the IV length, and only then are key and
  // IV given, since the length decides how the IV is read. The tag exists only after the final
  // call. The first failure skips the rest.
  bool ok =
      ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, key,
                         reinterpret_cast<const unsigned char *>(iv.data())) == 1 &&
      EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(cipher.data()), &n,
                        reinterpret_cast<const unsigned char *>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(cipher.data()) + n, &last) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  // Accepts null, so a failed allocation needs no case of its own.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return "";
  // The length before material counts the cipher text alone; the length of material follows from
  // iterations / 32. With the defaults the fields up to that length take 6+4+4+16+4+12+4 = 50
  // bytes and material 32, so the cipher text starts at offset 82. The 16-byte tag ends the store:
  // 100 plain bytes make 198.
  return std::string("KVTSS1") + SkinStore_Be32(iterations) +
         SkinStore_Be32(static_cast<uint32_t>(salt.size())) + salt +
         SkinStore_Be32(static_cast<uint32_t>(iv.size())) + iv +
         SkinStore_Be32(static_cast<uint32_t>(cipher.size())) + material + cipher +
         std::string(reinterpret_cast<char *>(tag), sizeof(tag));
}

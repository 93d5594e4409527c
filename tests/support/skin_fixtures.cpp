#include "tests/support/skin_fixtures.h"

#include <openssl/evp.h>
#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>

namespace {

std::string Be32(uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; i++)
    out[static_cast<size_t>(i)] = static_cast<char>((value >> (8 * (3 - i))) & 0xff);
  return out;
}

} // namespace

std::string SkinFixture_MakeZip(const std::vector<SkinZipEntry> &entries, long modified) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t *target = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (target == nullptr) return "";
  zip_source_keep(target);
  zip_t *archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    zip_source_free(target);
    return "";
  }
  for (const SkinZipEntry &entry : entries) {
    zip_source_t *data = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
    zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(data);
      continue;
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                             entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 9);
    zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), static_cast<time_t>(modified), 0);
  }
  std::string bytes;
  if (zip_close(archive) == 0 && zip_source_open(target) == 0) {
    zip_source_seek(target, 0, SEEK_END);
    zip_int64_t size = zip_source_tell(target);
    zip_source_seek(target, 0, SEEK_SET);
    bytes.resize(static_cast<size_t>(size));
    zip_source_read(target, bytes.data(), static_cast<zip_uint64_t>(size));
    zip_source_close(target);
  }
  zip_source_free(target);
  return bytes;
}

std::string SkinFixture_MakeStore(const std::string &archive) {
  const uint32_t iterations = 1024;
  const std::string salt = "salt-bytes-16...";
  const std::string iv = "twelve-bytes";
  std::string material;
  for (uint32_t i = 0; i < iterations / 32; i++) material.push_back(static_cast<char>('A' + i % 26));
  // The key is derived from the material in reverse order.
  std::string reordered(material.rbegin(), material.rend());
  unsigned char key[32];
  PKCS5_PBKDF2_HMAC_SHA1(reordered.data(), static_cast<int>(reordered.size()),
                         reinterpret_cast<const unsigned char *>(salt.data()),
                         static_cast<int>(salt.size()), static_cast<int>(iterations), sizeof(key),
                         key);
  std::string cipher(archive.size(), '\0');
  unsigned char tag[16];
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, reinterpret_cast<const unsigned char *>(iv.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(cipher.data()), &n,
                    reinterpret_cast<const unsigned char *>(archive.data()),
                    static_cast<int>(archive.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(cipher.data()) + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(ctx);
  return std::string("KVTSS1") + Be32(iterations) + Be32(static_cast<uint32_t>(salt.size())) +
         salt + Be32(static_cast<uint32_t>(iv.size())) + iv +
         Be32(static_cast<uint32_t>(cipher.size())) + material + cipher +
         std::string(reinterpret_cast<char *>(tag), 16);
}

std::string SkinFixture_Text(size_t count) {
  static const char kWords[] = "<p>The skin serves pages, scripts and images.</p>\n";
  std::string out;
  size_t i = 0;
  while (out.size() < count) {
    out += kWords;
    out += std::to_string(i++);
  }
  out.resize(count);
  return out;
}

std::string SkinFixture_Pattern(size_t count) {
  std::string out(count, '\0');
  for (size_t i = 0; i < count; i++) out[i] = static_cast<char>(i % 251);
  return out;
}

bool SkinFixture_Gunzip(const std::string &gzip, std::string *out) {
  z_stream zs;
  memset(&zs, 0, sizeof(zs));
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gzip.data()));
  zs.avail_in = static_cast<uInt>(gzip.size());
  out->clear();
  char buffer[16384];
  int result = Z_OK;
  while (result == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef *>(buffer);
    zs.avail_out = sizeof(buffer);
    result = inflate(&zs, Z_NO_FLUSH);
    out->append(buffer, sizeof(buffer) - zs.avail_out);
  }
  bool whole = result == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return whole;
}

/*
 * Builds the byte forms of stored pieces from data in memory. Repo_Compress and Repo_Encrypt each
 * make an object body, and Repo_PieceHeader makes the bytes that go before one; joining them, and
 * setting flags that fit the body, is left to the caller. Numbers in the header and the encrypted
 * form are written through PutBig, highest byte first. The functions keep no state, but random
 * salt, IV and check bytes make encrypted results differ between calls.
 */
#include "tests/support/piece_forms.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

namespace {

// Writes the low bytes of value and drops higher ones: 1000 in 2 bytes gives 03 e8.
void PutBig(std::string *out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

const EVP_MD *DigestOf(const std::string &name) {
  if (name == "SHA1") return EVP_sha1();
  if (name == "SHA256") return EVP_sha256();
  if (name == "SHA384") return EVP_sha384();
  if (name == "SHA512") return EVP_sha512();
  if (name == "MD5") return EVP_md5();
  return nullptr;
}

std::string RandomBytes(size_t count) {
  std::string out(count, '\0');
  RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), static_cast<int>(count));
  return out;
}

} // namespace

std::string Repo_Digest(const std::string &algorithm, const std::string &data) {
  const EVP_MD *md = DigestOf(algorithm);
  if (md == nullptr) return "";
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out, &length, md, nullptr);
  return std::string(reinterpret_cast<char *>(out), length);
}

std::string Repo_Base64(const std::string &data) {
  // Every 3 bytes begun take 4 characters, and EVP_EncodeBlock adds a NUL that needs the extra
  // byte: 4 bytes of data need 8 + 1. The resize below drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                               reinterpret_cast<const unsigned char *>(data.data()),
                               static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(length));
  return out;
}

std::string Repo_Compress(const std::string &data, RepoCompression compression) {
  if (compression == RepoCompression::kNone) return data;
  z_stream stream {};
  // In zlib's window bits, adding 16 to 15 asks for a gzip wrapper; 15 alone gives a zlib one.
  int bits = compression == RepoCompression::kGzip ? 31 : 15;
  if (deflateInit2(&stream, 6, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  // Room for the worst case lets a single deflate call with Z_FINISH reach the end of the stream.
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef *>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return result == Z_STREAM_END ? out : "";
}

std::string Repo_Encrypt(const std::string &data, const RepoOptions &options,
                         const std::string &salt_in, const std::string &iv_in) {
  std::string salt = salt_in.empty() ? RandomBytes(16) : salt_in;
  std::string iv = iv_in.empty() ? RandomBytes(16) : iv_in;
  unsigned char key[32];
  PKCS5_PBKDF2_HMAC(options.password.data(), static_cast<int>(options.password.size()),
                    reinterpret_cast<const unsigned char *>(salt.data()),
                    static_cast<int>(salt.size()), options.iterations, EVP_sha1(), sizeof(key),
                    key);
  // These bytes are stored encrypted next to their plain digest, so a reader can test a password
  // before it touches the data. Being random, they make the form differ even with a fixed salt and
  // IV.
  std::string check = RandomBytes(32);
  std::string check_digest = Repo_Digest(options.check_algorithm, check);
  // An empty piece still carries one block: the data length is never 0.
  size_t pad = (16 - data.size() % 16) % 16;
  if (data.empty()) pad = 16;
  // Check and data are encrypted in one CBC run, so the first data block chains from the last
  // check block. The two parts are separated again below at 32 bytes, a block boundary.
  std::string plain = check + data + std::string(pad, '\0');
  std::string cipher(plain.size(), '\0');
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int length = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key,
                     reinterpret_cast<const unsigned char *>(iv.data()));
  // The text already fills whole blocks. With padding off, EVP_EncryptUpdate puts out all of it
  // and no final call is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(cipher.data()), &length,
                    reinterpret_cast<const unsigned char *>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  std::string form;
  // The count has 16 bits here, so iterations must not exceed 65535 for a reader to derive the
  // same key.
  PutBig(&form, static_cast<uint64_t>(options.iterations), 2);
  PutBig(&form, salt.size(), 2);
  form += salt;
  PutBig(&form, iv.size(), 2);
  form += iv;
  PutBig(&form, check.size(), 2);
  form += cipher.substr(0, check.size());
  PutBig(&form, options.check_algorithm.size(), 1);
  form += options.check_algorithm + check_digest;
  PutBig(&form, pad, 1);
  // This length includes the padding; the byte before it tells how much to cut off.
  PutBig(&form, data.size() + pad, 4);
  form += cipher.substr(check.size());
  // Covers everything written so far, but not the algorithm name that follows. With default
  // options, 20 bytes of data give 134 bytes up to here and 173 in all.
  std::string integrity = Repo_Digest(options.integrity_algorithm, form);
  PutBig(&form, options.integrity_algorithm.size(), 1);
  form += options.integrity_algorithm + integrity;
  return form;
}

std::string Repo_PieceHeader(uint16_t flags, int32_t source_index, int32_t count) {
  std::string header = "n+;a";
  PutBig(&header, flags, 2);
  // The header has 6 bytes without flag 4 and 11 with it; without the flag both numbers are
  // ignored.
  if ((flags & 4) != 0) {
    PutBig(&header, static_cast<uint32_t>(source_index), 4);
    PutBig(&header, static_cast<uint64_t>(count), 1);
  }
  return header;
}


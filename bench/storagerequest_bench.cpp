// The conversions of a read chain on 4 MiB pieces stored encrypted and
// gzip-compressed in the padded layout, with the SHA-1 piece check, on one
// thread: our storage request (piece header, decrypt, inflate, digest)
// against the same OpenSSL and zlib calls made directly on the same
// buffers (PBKDF2-HMAC-SHA1 key, SHA-256 integrity digest, AES-256-CBC,
// inflate, SHA-1).
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/storagerequest.h"
#include "bench/side_by_side.h"
#include "core/core.h"
#include "core/hash.h"
#include "tests/support/piece_forms.h"

namespace {

constexpr int32_t kPieceSize = 4 << 20;

// Text-like bytes that deflate to about a third.
std::string MakePiece() {
  static const char *kWords[] = {"content ", "storage ", "piece ", "digest ", "metafile ", "request ",
                                 "window ", "segment ", "padding ", "source "};
  std::string out;
  out.reserve(kPieceSize);
  uint32_t seed = 7;
  while (out.size() < static_cast<size_t>(kPieceSize)) {
    seed = seed * 1103515245u + 12345u;
    out += kWords[(seed >> 16) % 10];
    if ((seed & 0xff) < 40) out += std::to_string(seed);
  }
  out.resize(kPieceSize);
  return out;
}

struct Site {
  std::string piece;
  std::string object;  // header + encrypted form of the gzip stream
  std::string digest;  // SHA-1 of the padded piece
  RepoOptions options;

  Site() {
    Memory_InitMode(MEMORY_MODE_GUARDED);
    piece = MakePiece();
    options.password = "bench password";
    options.iterations = 1000;
    std::string gzip = Repo_Compress(piece, RepoCompression::kGzip);
    object = Repo_PieceHeader(1 | 2 | 8) + Repo_Encrypt(gzip, options);
    digest = Repo_Digest("SHA1", piece);
  }
};

Site *g_site = nullptr;

uint32_t Big(const uint8_t *data, int bytes) {
  uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | data[i];
  return value;
}

void BM_Conversions_Ours(benchmark::State &state) {
  Site &site = *g_site;
  StorageRequest *request = StorageRequest_Create();
  request->total = kPieceSize;
  StorageRequest_AllocateBuffer(request);
  const HashInterface *sha1 = Hash_GetInterfaceByName("SHA1");
  for (auto _ : state) {
    std::memcpy(request->buffer, site.object.data(), site.object.size());
    StorageRequest_SetDataLength(request, static_cast<int32_t>(site.object.size()));
    StorageRequest_SetFlags(request, 0);
    int32_t error = 0;
    bool ok = StorageRequest_ParseHeader(request, &error);
    ok = ok && StorageRequest_Decrypt(request, 256, site.options.password.data(),
                                      static_cast<int32_t>(site.options.password.size())) == 0;
    ok = ok && StorageRequest_Inflate(request) == 0 && StorageRequest_AddPadding(request);
    uint8_t digest[HASH_MAXSIZE];
    ok = ok && Hash_Compute(sha1, request->buffer, StorageRequest_GetDataLength(request), digest, sizeof(digest)) &&
         std::memcmp(digest, site.digest.data(), 20) == 0;
    if (!ok) state.SkipWithError("conversion failed");
  }
  state.SetBytesProcessed(state.iterations() * kPieceSize);
  StorageRequest_Release(&request);
}

// The same work written directly against OpenSSL and zlib.
void BM_Conversions_Direct(benchmark::State &state) {
  Site &site = *g_site;
  std::vector<uint8_t> buffer(static_cast<size_t>(kPieceSize) + 8192 + 4096);
  std::vector<uint8_t> scratch(site.object.size());
  z_stream stream{};
  inflateInit2(&stream, 47);
  const std::string &password = site.options.password;
  for (auto _ : state) {
    std::memcpy(buffer.data(), site.object.data(), site.object.size());
    const uint8_t *form = buffer.data() + 6;
    size_t at = 0;
    int iterations = static_cast<int>(Big(form, 2));
    size_t salt_length = Big(form + 2, 2);
    const uint8_t *salt = form + 4;
    at = 4 + salt_length;
    size_t iv_length = Big(form + at, 2);
    const uint8_t *iv = form + at + 2;
    at += 2 + iv_length;
    size_t check_length = Big(form + at, 2);
    uint8_t *check = const_cast<uint8_t *>(form + at + 2);
    at += 2 + check_length;
    size_t name1 = form[at];
    const uint8_t *check_digest = form + at + 1 + name1;
    at += 1 + name1 + 20;
    size_t pad = form[at];
    size_t length = Big(form + at + 1, 4);
    uint8_t *data = const_cast<uint8_t *>(form + at + 5);
    size_t signed_end = at + 5 + length;
    size_t name2 = form[signed_end];
    const uint8_t *integrity = form + signed_end + 1 + name2;
    uint8_t key[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, static_cast<int>(salt_length),
                      iterations, EVP_sha1(), sizeof(key), key);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    EVP_Digest(form, signed_end, digest, &digest_length, EVP_sha256(), nullptr);
    bool ok = std::memcmp(digest, integrity, 32) == 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int out = 0;
    uint8_t block[320];
    EVP_DecryptUpdate(ctx, block, &out, check, static_cast<int>(check_length));
    EVP_Digest(block, check_length, digest, &digest_length, EVP_sha1(), nullptr);
    ok = ok && std::memcmp(digest, check_digest, 20) == 0;
    EVP_DecryptUpdate(ctx, data, &out, data, static_cast<int>(length));
    EVP_CIPHER_CTX_free(ctx);
    size_t plain = length - pad;
    std::memcpy(scratch.data(), data, plain);
    inflateReset(&stream);
    stream.next_in = scratch.data();
    stream.avail_in = static_cast<uInt>(plain);
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<uInt>(kPieceSize + 8192);
    ok = ok && inflate(&stream, Z_FINISH) == Z_STREAM_END;
    EVP_Digest(buffer.data(), stream.total_out, digest, &digest_length, EVP_sha1(), nullptr);
    ok = ok && std::memcmp(digest, g_site->digest.data(), 20) == 0;
    if (!ok) state.SkipWithError("conversion failed");
  }
  inflateEnd(&stream);
  state.SetBytesProcessed(state.iterations() * kPieceSize);
}

BENCHMARK(BM_Conversions_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Conversions_Direct)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public SideBySideReporter {
public:
  void PrintSummary() override {
    double ours = 0, direct = 0;
    if (!Pair("BM_Conversions_Ours", "BM_Conversions_Direct", &ours, &direct)) return;
    std::printf("\nmedians (ms): ours %.2f  direct %.2f  rate of ours against direct calls %.2fx\n", ours,
                direct, direct / ours);
  }
};

} // namespace

int main(int argc, char **argv) {
  RatioReporter reporter;
  return SideBySide_Main(argc, argv, 5, &g_site, &reporter);
}

// The stored forms of piece objects, made with OpenSSL and zlib directly:
// digests, gzip or zlib streams, the AES-256-CBC encrypted form with its
// PBKDF2 key, and the piece header. The repository builder of the tests and
// the storage request benchmark make their objects with them.
#pragma once

#include <cstdint>
#include <string>

// How pads between files are written in the metafile.
enum class RepoPadStyle {
  kNone,     // no pads except the stream's tail (the "pad" of the last file with data)
  kPerFile,  // each file carries its own "pad" member
  kPadList,  // one "pad" list of regions
};

enum class RepoCompression { kNone, kGzip, kZlib };

struct RepoOptions {
  int32_t piece_size = 4194304;
  std::string algorithm = "SHA1";     // "SHA1" or "SHA256"
  bool hash_padding = true;
  RepoPadStyle pad_style = RepoPadStyle::kPerFile;
  int32_t pad_align = 0;              // pads round each file's end up to this (0: none)
  std::string id = "content-1";
  // Piece objects.
  bool piece_header = true;
  bool padded = true;                 // objects hold the padded layout (flag 1)
  RepoCompression compression = RepoCompression::kNone;
  std::string password;               // not empty: AES-256-CBC (flag 8)
  int32_t iterations = 1000;
  std::string check_algorithm = "SHA1";
  std::string integrity_algorithm = "SHA256";
};

// An object body (no header) of data in a given form; flags as in the piece header:
// 1 padded, 2 compressed, 8 encrypted. Encryption takes the salt and IV given
// (empty: random) so that tests can repeat them.
std::string Repo_Compress(const std::string &data, RepoCompression compression);
std::string Repo_Encrypt(const std::string &data, const RepoOptions &options,
                         const std::string &salt = "", const std::string &iv = "");
// The piece header: magic, flags and, with flag 4, source index and count.
std::string Repo_PieceHeader(uint16_t flags, int32_t source_index = 0, int32_t count = 0);

std::string Repo_Digest(const std::string &algorithm, const std::string &data);
std::string Repo_Base64(const std::string &data);

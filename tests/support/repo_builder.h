// Publishes a folder as content: the metafile, the content stream with its
// pads, and one object per piece in the stored forms (piece header, gzip or
// zlib, AES-256-CBC with a PBKDF2 key, VCDIFF deltas). It calls OpenSSL,
// zlib and the xdelta3 tool directly and never the content-storage code, so
// the tests of that code compare against an independent oracle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// How pads between files are written in the metafile.
enum class RepoPadStyle {
  kNone,     // no pads except the stream's tail (written as the last file's "pad")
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

struct RepoFile {
  std::string name;                   // relative, "/" separated
  std::string link;                   // link target; empty for files
  int64_t size = 0;
  int64_t pad = 0;
  int64_t offset = 0;                 // in the content stream
  double mtime = 0;
  int32_t attr = 0;                   // 1 read-only
};

struct RepoPad {
  int64_t offset = 0;
  int32_t size = 0;
};

struct RepoContent {
  RepoOptions options;
  std::vector<RepoFile> files;        // sorted by name, as the stream holds them
  std::vector<RepoPad> pads;          // every zero range of the stream, merged
  std::string stream;                 // all files with their pads; a whole number of pieces
  std::vector<std::string> digests;   // raw digest bytes per piece
  std::vector<int32_t> piece_lengths; // data bytes per piece (pads left out)
  std::string metafile;               // the JSON document

  int32_t PieceCount() const { return static_cast<int32_t>(digests.size()); }
  // Piece k of the stream, padded (as in the stream) or compact (pads left out).
  std::string PaddedPiece(int32_t index) const;
  std::string CompactPiece(int32_t index) const;
};

// Reads the folder (regular files, links, read-only bits; names sorted) into
// content with the options. False when the folder cannot be read.
bool Repo_Build(const std::string &folder, const RepoOptions &options, RepoContent *content);
// The same from names and bytes in memory (a name ending "->target" is a link).
bool Repo_BuildFrom(const std::vector<std::pair<std::string, std::string>> &entries,
                    const RepoOptions &options, RepoContent *content);

// The stored object of piece k in the options' form.
std::string Repo_PieceObject(const RepoContent &content, int32_t index);
// An object body (no header) of data in a given form; flags as in the piece header:
// 1 padded, 2 compressed, 8 encrypted. Encryption takes the salt and IV given
// (empty: random) so that tests can repeat them.
std::string Repo_Compress(const std::string &data, RepoCompression compression);
std::string Repo_Encrypt(const std::string &data, const RepoOptions &options,
                         const std::string &salt = "", const std::string &iv = "");
// The piece header: magic, flags and, with flag 4, source index and count.
std::string Repo_PieceHeader(uint16_t flags, int32_t source_index = 0, int32_t count = 0);

// A delta of piece k of next against the compact bytes of the pieces k-1 to
// k+1 of base (those that exist), made by xdelta3; the object has the piece
// header with flag 4. raw receives xdelta3's own output. Empty when the tool
// failed.
std::string Repo_DeltaObject(const RepoContent &base, const RepoContent &next, int32_t index,
                             std::string *raw = nullptr);
// The compact bytes of base's pieces first..first+count-1, back to back.
std::string Repo_CompactRange(const RepoContent &base, int32_t first, int32_t count);

// Writes content into folder: metafile.json and pieces/<k> objects.
bool Repo_Publish(const RepoContent &content, const std::string &folder);

std::string Repo_Digest(const std::string &algorithm, const std::string &data);
std::string Repo_Base64(const std::string &data);

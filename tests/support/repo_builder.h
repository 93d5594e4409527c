// Publishes a folder as content: the metafile, the content stream with its
// pads, and one object per piece in the stored forms (piece header, gzip or
// zlib, AES-256-CBC with a PBKDF2 key, VCDIFF deltas). It calls OpenSSL,
// zlib and the xdelta3 tool directly and never the content-storage code, so
// the tests of that code compare against an independent oracle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/piece_forms.h"

struct RepoFile {
  std::string name;                   // relative, "/" separated
  std::string link;                   // link target; empty for files
  int64_t size = 0;
  int64_t pad = 0;
  int64_t offset = 0;                 // in the content stream
  double mtime = 0;
  int32_t attr = 0;                   // 1 read-only, 8 link, 0x20 link to a folder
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
// A delta of piece k of next against the compact bytes of the pieces k-1 to
// k+1 of base (those that exist), made by xdelta3; the object has the piece
// header with flag 4. raw receives xdelta3's own output. Empty when the tool
// failed.
std::string Repo_DeltaObject(const RepoContent &base, const RepoContent &next, int32_t index,
                             std::string *raw = nullptr);
// Hostile variants of a piece object, named: every truncation, single-bit
// flips, and for a headed encrypted object header and form fields set out
// of bounds (lengths beyond the data, a check block that is no whole number
// of blocks, no iterations, a pad count above the data length).
std::vector<std::pair<std::string, std::string>> Repo_HostileVariants(const std::string &object);
// The compact bytes of base's pieces first..first+count-1, back to back.
std::string Repo_CompactRange(const RepoContent &base, int32_t first, int32_t count);

// count bytes that depend only on seed, for file contents that tests can repeat.
std::string Repo_Bytes(size_t count, uint32_t seed);

// Writes content into folder: metafile.json and pieces/<k> objects.
bool Repo_Publish(const RepoContent &content, const std::string &folder);


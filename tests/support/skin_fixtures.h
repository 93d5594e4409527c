// Skins for the skin tests: a directory on disk, or a zip archive written
// with libzip and enciphered into a skin store file the way the packaging
// tool writes one.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct SkinZipEntry {
  std::string name;
  std::string data;
  bool deflate;
};

// A zip archive of the entries, all dated modified (UNIX seconds).
std::string SkinFixture_MakeZip(const std::vector<SkinZipEntry> &entries, long modified);
// A skin store ("KVTSS1" ...) carrying the archive.
std::string SkinFixture_MakeStore(const std::string &archive);
// Bytes that compress well and are not all alike: count bytes.
std::string SkinFixture_Text(size_t count);
// Bytes that are different at every offset (i % 251).
std::string SkinFixture_Pattern(size_t count);
// Inflates a gzip file with zlib; false when it is not a valid one.
bool SkinFixture_Gunzip(const std::string &gzip, std::string *out);

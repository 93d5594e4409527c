/*
 * Makes repeatable test contents of an exact length and unpacks gzip data in memory to compare
 * with them.
 */
#include "tests/support/skin_fixtures.h"

#include <zlib.h>

#include <cstring>

std::string SkinFixture_Text(size_t count) {
  static const char kWords[] = "<p>The skin serves pages, scripts and images.</p>\n";
  std::string out;
  size_t i = 0;
  while (out.size() < count) {
    out += kWords;
    // The running number makes each repeat differ a little: the second sentence follows a "0", the
    // third a "1".
    out += std::to_string(i++);
  }
  out.resize(count);
  return out;
}

std::string SkinFixture_Pattern(size_t count) {
  std::string out(count, '\0');
  // Repeats after 251 bytes: offsets 0 and 251 both hold 0. As 251 is prime, the pattern does not
  // line up with power-of-two block sizes, so a block served from the wrong place shows.
  for (size_t i = 0; i < count; i++) out[i] = static_cast<char>(i % 251);
  return out;
}

bool SkinFixture_Gunzip(const std::string &gzip, std::string *out) {
  z_stream zs;
  memset(&zs, 0, sizeof(zs));
  // Adding 16 makes zlib accept a gzip header only, not a zlib one.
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
  // Cut-off input ends the loop with an error instead of Z_STREAM_END, and bytes after the first
  // gzip member leave avail_in above 0; both give false, though out keeps what was inflated.
  bool whole = result == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return whole;
}

/*
 * Builds a repository of files in memory: their bytes laid end to end with zero padding, cut into
 * equal pieces, with a digest for each piece and a JSON metafile. Repo_Build reads a folder and
 * Repo_BuildFrom a list of names and bytes; both collect the files, let Finish fix offsets and
 * pads, write the stream from those and then call FinishPieces, which needs the stream. From the
 * finished content Repo_PieceObject makes the stored form of a piece, Repo_DeltaObject a
 * difference against an older content, and Repo_Publish a folder with the metafile and pieces.
 * Repo_HostileVariants damages a stored object in many ways to test a reader.
 */
#include "tests/support/repo_builder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"

namespace {

std::string JsonText(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof(buffer), "\\u%04x", c);
      out += buffer;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// Collects paths relative to root, joined with "/", in the order readdir gives them. Folders leave
// no entry of their own, so an empty one vanishes, and a folder that can't be opened adds nothing.
void ListFolder(const std::string &root, const std::string &relative,
                std::vector<std::string> *names) {
  std::string path = relative.empty() ? root : root + "/" + relative;
  DIR *dir = opendir(path.c_str());
  if (dir == nullptr) return;
  while (dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string child = relative.empty() ? name : relative + "/" + name;
    struct stat info {};
    // lstat doesn't follow links, so a link to a folder is listed as a link and not entered;
    // following it could loop forever.
    if (lstat((root + "/" + child).c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode))
      ListFolder(root, child, names);
    else if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode))
      names->push_back(child);
  }
  closedir(dir);
}

// Lays the files out end to end with their pads, fills the tail to a whole
// piece, and computes pads, digests, piece lengths and the metafile.
void Finish(RepoContent *content) {
  const RepoOptions &options = content->options;
  // Sorting makes the layout independent of the order in which the files were collected.
  std::sort(content->files.begin(), content->files.end(),
            [](const RepoFile &a, const RepoFile &b) { return a.name < b.name; });
  int64_t offset = 0;
  for (RepoFile &file : content->files) {
    file.offset = offset;
    file.pad = 0;
    if (options.pad_align > 0 && file.size > 0 && file.size % options.pad_align != 0)
      file.pad = options.pad_align - file.size % options.pad_align;
    offset += file.size + file.pad;
  }
  // Example with pieces of 16 and pad_align 8: files of 10 and 5 bytes get pads of 6 and 3 and end
  // at 24, so the tail is 8. The second pad grows to 11 and the stream to 32, two whole pieces.
  // The outer modulo turns a tail of 16 into 0 when the end already lies on a piece boundary.
  int64_t piece = options.piece_size;
  int64_t tail = (piece - offset % piece) % piece;
  if (offset == 0) tail = 0;
  // The tail fills the last piece; it belongs to the last file with data,
  // since empty files carry no pad, and the files after it move along.
  if (tail > 0) {
    // The search finds a file, since a tail above 0 means that offset is above 0 and so some file
    // has data.
    auto last = std::find_if(content->files.rbegin(), content->files.rend(),
                             [](const RepoFile &file) { return file.size > 0; });
    last->pad += tail;
    for (auto after = content->files.rbegin(); after != last; ++after) after->offset += tail;
  }
  // Collected after the tail is placed, so offsets and sizes are final. The list is ascending and
  // free of overlaps, which CompactPiece relies on.
  content->pads.clear();
  for (RepoFile &file : content->files) {
    if (file.pad > 0)
      content->pads.push_back({file.offset + file.size, static_cast<int32_t>(file.pad)});
  }
  // Only emptied here: digests and lengths need the stream, which the callers write from the pads
  // set above before they call FinishPieces.
  content->digests.clear();
  content->piece_lengths.clear();
}

void FinishPieces(RepoContent *content) {
  const RepoOptions &options = content->options;
  // Finish rounded the layout up to whole pieces, so this divides without a remainder. An empty
  // stream gives no pieces and an empty digest list.
  int64_t pieces = static_cast<int64_t>(content->stream.size()) / options.piece_size;
  for (int32_t k = 0; k < pieces; ++k) {
    // The recorded length is that of the piece without its pads, even when hash_padding makes the
    // digest cover the padded piece.
    std::string compact = content->CompactPiece(k);
    content->piece_lengths.push_back(static_cast<int32_t>(compact.size()));
    content->digests.push_back(
        Repo_Digest(options.algorithm, options.hash_padding ? content->PaddedPiece(k) : compact));
  }
  std::string &json = content->metafile;
  json = "{\"id\":" + JsonText(options.id) + ",\"files\":[";
  for (size_t i = 0; i < content->files.size(); ++i) {
    const RepoFile &file = content->files[i];
    if (i > 0) json += ",";
    json += "{\"name\":" + JsonText(file.name);
    if (!file.link.empty()) json += ",\"link\":" + JsonText(file.link);
    char numbers[160];
    std::snprintf(numbers, sizeof(numbers), ",\"size\":%lld,\"mtime\":%.3f,\"attr\":%d",
                  static_cast<long long>(file.size), file.mtime, file.attr);
    json += numbers;
    // Pads are written in one of two places: here with each file, or for kPadList as a list of
    // regions after the files.
    if (options.pad_style != RepoPadStyle::kPadList && file.pad > 0)
      json += ",\"pad\":" + std::to_string(file.pad);
    json += "}";
  }
  json += "]";
  if (options.pad_style == RepoPadStyle::kPadList) {
    // Every file with data needs a region at or after it, so an exact
    // stream ends with an empty region.
    std::vector<RepoPad> regions = content->pads;
    int64_t end = static_cast<int64_t>(content->stream.size());
    if (regions.empty() || regions.back().offset + regions.back().size < end)
      regions.push_back({end, 0});
    json += ",\"pad\":[";
    for (size_t i = 0; i < regions.size(); ++i)
      json += (i > 0 ? ",{\"offset\":" : "{\"offset\":") + std::to_string(regions[i].offset) +
              ",\"size\":" + std::to_string(regions[i].size) + "}";
    json += "]";
  }
  json += ",\"pieces\":{\"size\":" + std::to_string(options.piece_size) +
          ",\"algorithm\":" + JsonText(options.algorithm) +
          ",\"hashPadding\":" + (options.hash_padding ? "true" : "false") + ",\"digests\":[";
  for (size_t i = 0; i < content->digests.size(); ++i)
    json += (i > 0 ? "," : "") + JsonText(Repo_Base64(content->digests[i]));
  json += "]}}";
}

} // namespace

std::string RepoContent::PaddedPiece(int32_t index) const {
  return stream.substr(static_cast<size_t>(index) * options.piece_size,
                       static_cast<size_t>(options.piece_size));
}

// Copies the stretches between the pads that touch the piece, each pad clamped to the piece since
// it can cross a boundary. With pieces of 16 and pads at 10 (6 long) and 21 (11 long), piece 1
// spans 16 to 32: the first pad ends at 16 and is skipped, the second cuts at 21, so 5 bytes
// remain. A piece made of padding alone gives an empty string.
std::string RepoContent::CompactPiece(int32_t index) const {
  int64_t first = static_cast<int64_t>(index) * options.piece_size;
  int64_t last = first + options.piece_size;
  std::string out;
  int64_t position = first;
  for (const RepoPad &pad : pads) {
    int64_t pad_end = pad.offset + pad.size;
    if (pad_end <= first || pad.offset >= last) continue;
    int64_t cut = std::max(pad.offset, first);
    if (cut > position) out += stream.substr(static_cast<size_t>(position), static_cast<size_t>(cut - position));
    position = std::min(pad_end, last);
  }
  if (position < last)
    out += stream.substr(static_cast<size_t>(position), static_cast<size_t>(last - position));
  return out;
}

// After a false result the content is only partly filled and not fit for use.
bool Repo_Build(const std::string &folder, const RepoOptions &options, RepoContent *content) {
  std::vector<std::string> names;
  ListFolder(folder, "", &names);
  *content = RepoContent();
  content->options = options;
  for (const std::string &name : names) {
    std::string path = folder + "/" + name;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return false;
    RepoFile file;
    file.name = name;
    file.mtime = static_cast<double>(info.st_mtime);
    if (S_ISLNK(info.st_mode)) {
      char target[4096];
      ssize_t length = readlink(path.c_str(), target, sizeof(target));
      if (length <= 0) return false;
      // readlink writes no terminating zero, so the length it returned sets the end.
      file.link.assign(target, static_cast<size_t>(length));
      struct stat followed {};
      // stat follows the link where lstat did not: a link to a folder gets 0x28, while one to a
      // file or to nothing keeps 8.
      file.attr = 8 | (stat(path.c_str(), &followed) == 0 && S_ISDIR(followed.st_mode) ? 0x20 : 0);
      content->files.push_back(file);
      continue;
    }
    // Set when nobody may write: mode 0444 gives 1, mode 0644 gives 0.
    file.attr = (info.st_mode & 0222) == 0 ? 1 : 0;
    file.size = info.st_size;
    content->files.push_back(file);
  }
  Finish(content);
  std::string stream;
  for (const RepoFile &file : content->files) {
    if (file.link.empty() && file.size > 0) {
      std::string bytes = ReadBinaryFile(folder + "/" + file.name);
      // The offsets were fixed from the size lstat told, so a file that reads shorter or longer
      // would shift the data of the files after it.
      if (static_cast<int64_t>(bytes.size()) != file.size) return false;
      stream += bytes;
    }
    stream.append(static_cast<size_t>(file.pad), '\0');
  }
  content->stream = std::move(stream);
  FinishPieces(content);
  return true;
}

bool Repo_BuildFrom(const std::vector<std::pair<std::string, std::string>> &entries,
                    const RepoOptions &options, RepoContent *content) {
  *content = RepoContent();
  content->options = options;
  std::vector<std::pair<std::string, std::string>> sorted = entries;
  std::sort(sorted.begin(), sorted.end());
  // Fixed times, one second apart, make the metafile the same on each run.
  double mtime = 1600000000;
  for (const auto &[name, bytes] : sorted) {
    RepoFile file;
    // A name such as "bin/tool->../lib/tool" describes a link: the part before the first arrow is
    // the name, the rest the target. Without an arrow substr takes the whole name.
    size_t arrow = name.find("->");
    file.name = name.substr(0, arrow);
    if (arrow != std::string::npos) {
      file.link = name.substr(arrow + 2);
      file.attr = 8; // the metafile marks a link with attribute bit 8
    }
    file.size = arrow == std::string::npos ? static_cast<int64_t>(bytes.size()) : 0;
    file.mtime = mtime++;
    content->files.push_back(file);
  }
  Finish(content);
  std::string stream;
  for (size_t i = 0; i < content->files.size(); ++i) {
    const RepoFile &file = content->files[i];
    if (file.link.empty()) stream += sorted[i].second;
    stream.append(static_cast<size_t>(file.pad), '\0');
  }
  content->stream = std::move(stream);
  FinishPieces(content);
  return true;
}

// Compression comes before encryption, because encrypted bytes hardly shrink; a reader has to undo
// them in reverse. The flags add up in the header: padded, compressed and encrypted gives 1 + 2 +
// 8 = 11. Without piece_header they are dropped and the bare data is returned.
std::string Repo_PieceObject(const RepoContent &content, int32_t index) {
  const RepoOptions &options = content.options;
  uint16_t flags = options.padded ? 1 : 0;
  std::string data = options.padded ? content.PaddedPiece(index) : content.CompactPiece(index);
  if (options.compression != RepoCompression::kNone) {
    data = Repo_Compress(data, options.compression);
    flags |= 2;
  }
  if (!options.password.empty()) {
    data = Repo_Encrypt(data, options);
    flags |= 8;
  }
  return options.piece_header ? Repo_PieceHeader(flags) + data : data;
}

std::vector<std::pair<std::string, std::string>> Repo_HostileVariants(const std::string &object) {
  std::vector<std::pair<std::string, std::string>> out;
  // Includes the empty object but not the full one. An object of 100 bytes gives 100 cuts here and
  // 200 flips below, each a full or partial copy, so this suits small objects.
  for (size_t cut = 0; cut < object.size(); ++cut) out.push_back({"cut " + std::to_string(cut), object.substr(0, cut)});
  for (size_t at = 0; at < object.size(); ++at)
    for (int bit : {0, 5}) {
      std::string flipped = object;
      flipped[at] = static_cast<char>(flipped[at] ^ (1 << bit));
      out.push_back({"flip " + std::to_string(at) + "." + std::to_string(bit), flipped});
    }
  // The patches below aim at fields by position, which needs the magic and the two flag bytes
  // after it.
  if (object.size() < 6 || object.compare(0, 4, "n+;a") != 0) return out;
  // Replaces bytes one for one in a copy, so the length stays the same and just the named field
  // changes.
  auto patched = [&](const char *name, size_t at, const std::string &bytes) {
    std::string copy = object;
    if (at + bytes.size() <= copy.size()) copy.replace(at, bytes.size(), bytes);
    out.push_back({name, copy});
  };
  patched("all flags", 4, std::string("\xff\xff", 2));
  // The explicit length matters where the bytes hold a zero: a plain literal would end there and
  // give an empty string.
  patched("delta without its index", 4, std::string("\0\x04", 2));
  // Flags are stored high byte first, so the encryption flag 8 is in byte 5. Without it there is
  // no form to damage.
  if ((static_cast<uint8_t>(object[5]) & 8) == 0) return out;
  // The form starts after the 6-byte header: iterations, salt length, ...
  patched("no iterations", 6, std::string("\0\0", 2));
  patched("salt beyond the data", 8, std::string("\xff\xff", 2));
  // From here each field's place depends on the lengths before it, so the object must hold a
  // complete form. With a salt of 16, an IV of 16 and a check block of 32, the IV length is at 26,
  // the check length at 44 and the digest name at 78. The casts keep bytes from 0x80 up from
  // turning negative.
  size_t salt = static_cast<uint8_t>(object[8]) << 8 | static_cast<uint8_t>(object[9]);
  size_t iv_at = 10 + salt;
  patched("IV beyond the data", iv_at, std::string("\xff\xff", 2));
  size_t iv = iv_at + 2 < object.size() ? (static_cast<uint8_t>(object[iv_at]) << 8 | static_cast<uint8_t>(object[iv_at + 1])) : 0;
  size_t check_at = iv_at + 2 + iv;
  patched("check block of 17", check_at, std::string("\0\x11", 2));
  patched("check block of 336", check_at, std::string("\x01\x50", 2));
  size_t check = check_at + 2 < object.size() ? (static_cast<uint8_t>(object[check_at]) << 8 | static_cast<uint8_t>(object[check_at + 1])) : 0;
  size_t name_at = check_at + 2 + check;
  patched("unknown check digest", name_at + 1, "XXXX");
  size_t name = name_at < object.size() ? static_cast<uint8_t>(object[name_at]) : 0;
  // The check digest's length isn't stored, so it is found by hashing an empty text with the
  // algorithm named in the form.
  size_t pad_at = name_at + 1 + name + Repo_Digest(object.substr(name_at + 1, name), "").size();
  patched("pad count 255", pad_at, std::string("\xff", 1));
  patched("data beyond the form", pad_at + 1, std::string("\x7f\xff\xff\xf0", 4));
  return out;
}

// Joins neighbouring pieces without their pads, as the source of a delta. The range must lie
// within the base.
std::string Repo_CompactRange(const RepoContent &base, int32_t first, int32_t count) {
  std::string out;
  for (int32_t k = first; k < first + count; ++k) out += base.CompactPiece(k);
  return out;
}

std::string Repo_DeltaObject(const RepoContent &base, const RepoContent &next, int32_t index,
                             std::string *raw) {
  // The source is the piece at the same index and its neighbours, clipped to the base, so data
  // that moved a little is still found. Index 5 of 10 pieces uses 4 to 6, index 0 uses 0 and 1. An
  // index more than one past the last base piece, or an empty base, gives an empty result.
  int32_t first = std::max(index - 1, 0);
  int32_t last = std::min(index + 1, base.PieceCount() - 1);
  if (last < first) return "";
  int32_t count = last - first + 1;
  TempTree scratch;
  std::string source = scratch.Path("source");
  std::string target = scratch.Path("target");
  std::string delta = scratch.Path("delta");
  if (!WriteBinaryFile(source, Repo_CompactRange(base, first, count)) ||
      !WriteBinaryFile(target, next.CompactPiece(index)))
    return "";
  // A compact piece is at most piece_size long, so the target fits one window. Pieces of 4096 get
  // a window of 16384, pieces of 65536 one of their own size.
  std::string window = std::to_string(std::max(next.options.piece_size, 16384));
  // No secondary compression (-S none) and no application header (-A) keep the indicator byte at
  // 0, which the check below requires; -n leaves out the checksum.
  if (!Tool_Run({"xdelta3", "-e", "-f", "-S", "none", "-A", "-n", "-W", window, "-s", source,
                 target, delta}))
    return "";
  std::string bytes = ReadBinaryFile(delta);
  // The raw delta keeps its file header and is handed out before the header is checked.
  if (raw != nullptr) *raw = bytes;
  // The file header: magic and an indicator of 0 (no secondary compressor,
  // no code table, no application header).
  if (bytes.size() < 5 || bytes.compare(0, 4, "\xd6\xc3\xc4\x00", 4) != 0 || bytes[4] != 0)
    return "";
  // The five header bytes give way to a piece header with flag 4 and the range of base pieces,
  // which a reader needs to rebuild the same source.
  return Repo_PieceHeader(4, first, count) + bytes.substr(5);
}

// Repeatable noise: the same seed gives the same bytes. The unsigned product wraps by definition,
// and the byte comes from bits 16 to 23 because the low bits of such a generator repeat quickly.
// Seed 1 becomes 1103527590, so the first byte is 0xC6.
std::string Repo_Bytes(size_t count, uint32_t seed) {
  std::string out(count, '\0');
  for (size_t i = 0; i < count; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = static_cast<char>(seed >> 16);
  }
  return out;
}

bool Repo_Publish(const RepoContent &content, const std::string &folder) {
  // The results are ignored so that publishing into an existing folder works. mkdir makes one
  // level, so the parent has to exist.
  mkdir(folder.c_str(), 0755);
  mkdir((folder + "/pieces").c_str(), 0755);
  if (!WriteBinaryFile(folder + "/metafile.json", content.metafile)) return false;
  // Pieces are named by their plain index, "0", "1" and so on. Files from an earlier, longer
  // publication are not removed.
  for (int32_t k = 0; k < content.PieceCount(); ++k)
    if (!WriteBinaryFile(folder + "/pieces/" + std::to_string(k), Repo_PieceObject(content, k)))
      return false;
  return true;
}

// Metafiles loaded through AsyncHTTP from file, http and https URLs: the
// builder's metafiles of real folders (thousands of files, empty files,
// links, both pad styles) give the builder's offsets, pads, names and piece
// lengths; the pad and piece edge cases; and documents that must be refused
// at load (976) because their numbers, names, link targets or id cannot be
// used.
#include "base/metafile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "core/certstorei.h"
#include "core/certstorekey.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/ioworker.h"
#include "core/json.h"
#include "core/webget.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/http_server.h"
#include "tests/support/metafile_load.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/python_tool.h"
#include "tests/support/repo_builder.h"
#include "tests/support/server_trust.h"
#include "tests/support/temp_home.h"
#include "tests/support/webpool_harness.h"

namespace {

using Codes = std::pair<int32_t, int32_t>;

// Base64 texts of 20 and 32 bytes, the digest lengths of SHA1 and SHA256. Their content is of no
// account to the load, because no piece data is read or hashed here.
const char kDigest20[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const char kDigest32[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// A document with the given files, pad list (may be empty) and pieces
// member text.
std::string Document(const std::string &files, const std::string &pads, const std::string &pieces,
                     const std::string &id = "\"set\"") {
  std::string out = "{\"id\":" + id + ",\"files\":[" + files + "]";
  // Without pads the member is left out altogether, which is not the same document as one with an
  // empty list.
  if (!pads.empty()) out += ",\"pad\":[" + pads + "]";
  return out + ",\"pieces\":{" + pieces + "}}";
}

// The number of digests is the number of pieces, so a caller picks count to match its files and
// pads: 48 bytes in pieces of 16 need Digests(3).
std::string Digests(int count, const char *digest = kDigest20) {
  std::string out = "\"digests\":[";
  for (int i = 0; i < count; ++i) out += std::string(i > 0 ? "," : "") + "\"" + digest + "\"";
  return out + "]";
}

// One metafile object serves all loads of a test, so each load also has to replace what the load
// before it left in the lists.
class MetaFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(IOWorker_Init());
    metafile_ = MetaFile_Create();
  }
  void TearDown() override {
    MetaFile_Release(&metafile_);
    EventQueue_Flush(nullptr);
    IOWorker_Uninit();
  }
  Codes Load(const std::string &url) { return MetaFile_LoadAndWait(&harness_, metafile_, url); }
  // Loads a document text from a file URL.
  Codes LoadText(const std::string &text) {
    // A new file name for each document, so a load cannot pick up the text of an earlier one.
    std::string path = harness_.home.Join("doc" + std::to_string(++documents_) + ".json");
    EXPECT_TRUE(WriteBinaryFile(path, text));
    return Load("file://" + path);
  }
  int32_t PieceLength(int32_t index) {
    // Starts at a length no piece can have, so a value that was not written shows.
    int32_t length = -1;
    EXPECT_TRUE(MetaFile_GetPieceLength(metafile_, index, &length));
    return length;
  }
  // Every figure of the loaded metafile against the builder's.
  void ExpectFigures(const RepoContent &content) {
    // Walks the file list and content.files in step, so the order of the entries is checked along
    // with their figures. Each entry is then looked up again through the index by name and by
    // offset, and the pieces follow after the files.
    FileList *files = MetaFile_GetFileList(metafile_);
    FileIndex *index = MetaFile_GetFileIndex(metafile_);
    PieceList *pieces = MetaFile_GetPieceList(metafile_);
    // Fatal, because the loop below steps through the list by the builder's count.
    ASSERT_EQ(FileList_GetCount(files), static_cast<int32_t>(content.files.size()));
    char id[METAFILE_ID_SIZE];
    ASSERT_TRUE(MetaFile_GetId(metafile_, id, sizeof(id)));
    EXPECT_EQ(std::string(id), content.options.id);
    FileEntry *entry = nullptr;
    bool more = FileList_GetFirst(files, &entry);
    std::map<int64_t, size_t> first_at; // offset -> first file there
    for (size_t i = 0; i < content.files.size(); ++i) {
      const RepoFile &want = content.files[i];
      ASSERT_TRUE(more);
      SCOPED_TRACE(want.name);
      char name[1024];
      ASSERT_TRUE(FileList_CopyEntryName(files, entry, name, sizeof(name)));
      EXPECT_EQ(std::string(name), want.name);
      char link[1024];
      // The copy fails for an entry that is no link, so its result alone tells the two kinds
      // apart.
      EXPECT_EQ(FileList_CopyEntryLink(files, entry, link, sizeof(link)), !want.link.empty());
      int64_t offset = -1, pad = -1, size = -1;
      ASSERT_TRUE(FileList_GetEntryOffset(files, entry, &offset));
      FileList_GetEntrySize(files, entry, &size);
      EXPECT_EQ(offset, want.offset);
      EXPECT_EQ(size, want.size);
      // An entry may have no pad at all, and then the call fails and leaves pad at -1; the builder
      // must have 0 for such a file.
      if (FileList_GetEntryPad(files, entry, &pad)) EXPECT_EQ(pad, want.pad);
      else EXPECT_EQ(want.pad, 0);
      int32_t attr = -1;
      ASSERT_TRUE(FileList_GetEntryAttr(files, entry, &attr));
      EXPECT_EQ(attr, want.attr);
      FileEntry *found = nullptr;
      int64_t found_offset = -1;
      ASSERT_TRUE(FileIndex_FindByName(index, want.name.c_str(), &found, &found_offset));
      // Compares the pointers: the index hands out the entry of the list itself, not a copy. It
      // also needs names that are unique up to case, since the lookup ignores case and finds the
      // first.
      EXPECT_EQ(found, entry);
      EXPECT_EQ(found_offset, want.offset);
      // emplace keeps an existing key, so the first file at an offset stays. With an empty file
      // and a file with data both at 4096, the map holds the empty one.
      first_at.emplace(want.offset, i);
      // Looks up the last byte of the file, the far edge of its range. An empty file has no byte
      // of its own and would give the offset before its start.
      if (want.size > 0) {
        ASSERT_TRUE(FileIndex_FindByOffset(index, want.offset + want.size - 1, &found, &found_offset));
        EXPECT_EQ(found, entry);
        EXPECT_EQ(found_offset, want.offset);
      }
      more = FileList_GetNext(files, entry, &entry);
    }
    // The list must end exactly where the builder's does.
    EXPECT_FALSE(more);
    // Of several files at one offset the first in stream order is found.
    FileEntry *first = nullptr;
    FileList_GetFirst(files, &first);
    for (const auto &[offset, position] : first_at) {
      FileEntry *found = nullptr;
      int64_t found_offset = -1;
      // Empty files at the end of the stream start at its length, where there is no byte left to
      // find.
      if (offset >= static_cast<int64_t>(content.stream.size())) continue;
      ASSERT_TRUE(FileIndex_FindByOffset(index, offset, &found, &found_offset));
      // The entries lie in one array in stream order, so the distance from the first entry is the
      // position in content.files.
      EXPECT_EQ(found - first, static_cast<ptrdiff_t>(position)) << offset;
    }
    // Offsets run from 0 to the stream's length minus one, so the length itself finds nothing.
    // Both out parameters may be null.
    EXPECT_FALSE(FileIndex_FindByOffset(index, static_cast<int64_t>(content.stream.size()), nullptr, nullptr));
    EXPECT_EQ(FileIndex_GetTotalLength(index) + FileIndex_GetTotalPadding(index),
              static_cast<int64_t>(content.stream.size()));
    ASSERT_EQ(PieceList_GetPieceTotal(pieces), content.PieceCount());
    EXPECT_EQ(PieceList_GetPieceSize(pieces), content.options.piece_size);
    EXPECT_EQ(PieceList_GetHashPadding(pieces), content.options.hash_padding);
    EXPECT_EQ(std::string(PieceList_GetAlgorithm(pieces)), content.options.algorithm);
    for (int32_t k = 0; k < content.PieceCount(); ++k) {
      const std::string &digest = content.digests[k];
      // The builder keeps the digests as raw bytes, so they are compared without going through
      // base64 or hex.
      EXPECT_TRUE(PieceList_IsDigestEqual(pieces, k, reinterpret_cast<const uint8_t *>(digest.data()),
                                          static_cast<int32_t>(digest.size())));
      // A piece length counts the data bytes and leaves out the padding, so it can be below the
      // piece size for pieces in the middle too.
      EXPECT_EQ(PieceLength(k), content.piece_lengths[k]) << k;
    }
  }

  WebPoolHarness harness_;
  MetaFile *metafile_ = nullptr;
  int documents_ = 0;
};

// Thousands of files in nested folders: every seventh empty, some links,
// some read-only.
void MakeLargeFolder(TempTree *tree, int count) {
  for (int i = 0; i < count; ++i) {
    // Built in steps: GCC 12's optimiser takes "d" + to_string() for overlapping copies.
    std::string name = "d";
    name += std::to_string(i % 13);
    name += "/f";
    name += std::to_string(i);
    // Links are at 5, 102, 199 and so on. Their target d0/f0 is the file made at i = 0, and the
    // path starts with ".." because a link is resolved from its own folder.
    if (i % 97 == 5) {
      tree->MakeLink("../d0/f0", name);
      continue;
    }
    // Sizes run from 1 to 9000 and look irregular but are the same on each run: i = 1 gives 7920
    // and i = 2 gives 6839. The product stays within an int for the 3000 files used here.
    size_t size = i % 7 == 0 ? 0 : static_cast<size_t>((i * 7919) % 9000 + 1);
    std::string path = tree->Write(name, Repo_Bytes(size, static_cast<uint32_t>(i)));
    // The mode changes after the write, since a file that is read-only already could not be opened
    // for writing by an ordinary user.
    if (i % 11 == 3) chmod(path.c_str(), 0444);
  }
}

} // namespace

TEST_F(MetaFileTest, BuilderMetafilesOfRealFoldersLoadWithTheBuildersFigures) {
  TempTree tree;
  MakeLargeFolder(&tree, 3000);
  struct Case {
    RepoPadStyle style;
    int32_t align;
    int32_t piece_size;
    const char *algorithm;
    bool hash_padding;
  };
  // The rows cross the pad styles with aligned and unaligned files, both algorithms and both
  // hashPadding values. All of them build from the same folder, so a difference comes from the
  // options alone.
  const Case cases[] = {
      {RepoPadStyle::kPerFile, 4096, 65536, "SHA1", true},
      {RepoPadStyle::kPadList, 4096, 65536, "SHA256", false},
      {RepoPadStyle::kPadList, 0, 32768, "SHA1", true},
      {RepoPadStyle::kNone, 0, 1048576, "SHA1", true},
      {RepoPadStyle::kPadList, 512, 1000, "SHA1", false}, // pieces not a power of two
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.style) * 1000 + c.align);
    RepoOptions options;
    options.pad_style = c.style;
    options.pad_align = c.align;
    options.piece_size = c.piece_size;
    options.algorithm = c.algorithm;
    options.hash_padding = c.hash_padding;
    RepoContent content;
    ASSERT_TRUE(Repo_Build(tree.root(), options, &content));
    std::string folder = harness_.home.Join("pub");
    // Each round overwrites the same file and loads it into the same metafile, so figures left
    // from the round before would show in ExpectFigures.
    ASSERT_TRUE(WriteBinaryFile(folder + ".json", content.metafile));
    ASSERT_EQ(Load("file://" + folder + ".json"), Codes(0, 0));
    EXPECT_TRUE(MetaFile_IsLoaded(metafile_));
    // The pad list exists only when the document has one; pads given per file are kept with the
    // entries.
    EXPECT_EQ(MetaFile_GetPadding(metafile_) != nullptr, c.style == RepoPadStyle::kPadList);
    EXPECT_TRUE(FileList_HasLinks(MetaFile_GetFileList(metafile_)));
    ExpectFigures(content);
  }
}

TEST_F(MetaFileTest, LoadsOverHttpAndHttpsAndSavesTheBytesReceived) {
  RepoOptions options;
  options.piece_size = 4096;
  options.pad_align = 1024;
  options.id = "over-the-wire";
  RepoContent content;
  // The third name makes b/l a link to c. It adds no data, so the total length further down is
  // 5000 + 3 = 5003.
  ASSERT_TRUE(Repo_BuildFrom({{"a", Repo_Bytes(5000, 1)}, {"b/c", "xyz"}, {"b/l->c", ""}}, options,
                             &content));
  HttpTestServer server;
  HttpTestResponse response;
  response.status = 200;
  response.body = content.metafile;
  server.SetResponse("/set/metafile.json", response);
  ASSERT_EQ(Load(server.Url("/set/metafile.json")), Codes(0, 0));
  ExpectFigures(content);
  std::string saved = harness_.home.Join("saved.json");
  ASSERT_TRUE(MetaFile_Save(metafile_, saved.c_str()));
  EXPECT_TRUE(harness_.PumpUntil([&] { return MetaFile_IsSaved(metafile_); }));
  // The saved file equals the received text byte for byte, so it is not written anew from the
  // parsed lists, which could change spacing or member order.
  EXPECT_EQ(ReadBinaryFile(saved), content.metafile);
  Dictionary *status = Dictionary_Create();
  MetaFile_GetStatus(metafile_, status);
  int64_t total = -1, padding = -1;
  EXPECT_TRUE(Dictionary_GetInt64(status, "totalLength", &total));
  EXPECT_TRUE(Dictionary_GetInt64(status, "totalPadding", &padding));
  EXPECT_EQ(total, 5003);
  // The two figures together cover the whole stream, pads included.
  EXPECT_EQ(total + padding, static_cast<int64_t>(content.stream.size()));
  Dictionary_Release(&status);

  NginxPeer nginx(harness_.home.Join("nginx"));
  Tool_Run({"mkdir", "-p", nginx.content()});
  ASSERT_TRUE(WriteBinaryFile(nginx.content() + "/metafile.json", content.metafile));
  // Comes after the HTTP part, so a machine without the tools has still checked that much before
  // the test counts as skipped.
  if (!nginx.Start("", true)) GTEST_SKIP() << "no nginx or openssl";
  // Set up from nginx's own CA file before the HTTPS load, and in scope until the test ends.
  ServerTrust trust(nginx.ca_path());
  ASSERT_TRUE(trust.ok());
  // Empties the lists first, so the figures checked after the HTTPS load cannot be those of the
  // HTTP load.
  MetaFile_Reset(metafile_);
  EXPECT_EQ(FileList_GetCount(MetaFile_GetFileList(metafile_)), 0);
  ASSERT_EQ(Load(nginx.Url("/metafile.json")), Codes(0, 0));
  ExpectFigures(content);
}

TEST_F(MetaFileTest, SignedMetafileLoadsOnlyWithItsKey) {
  RepoOptions options;
  options.piece_size = 4096;
  RepoContent content;
  ASSERT_TRUE(Repo_BuildFrom({{"a", Repo_Bytes(5000, 1)}, {"b", "xyz"}}, options, &content));
  std::string token, key;
  // Wraps the same metafile text in a signed token and gives back the key that belongs to it.
  if (!Python_SignJws(content.metafile, &token, &key)) GTEST_SKIP() << "no python3-jwcrypto";
  std::string signed_path = harness_.home.Join("signed.json");
  std::string plain_path = harness_.home.Join("plain.json");
  ASSERT_TRUE(WriteBinaryFile(signed_path, token));
  ASSERT_TRUE(WriteBinaryFile(plain_path, content.metafile));
  CertStoreKey *kind = CertStoreKey_Create();
  ASSERT_TRUE(CertStoreKey_SetKeyBase64(kind, key.c_str()));
  CertStore *store = CertStoreKey_GetCertStore(kind);
  // The test gives up the key object here and its own store reference below, both before the load.
  // The store must live on without the first, and the metafile must hold the store itself.
  CertStoreKey_Release(&kind);
  MetaFile_SetCertStore(metafile_, store);
  CertStore_Release(&store);
  ASSERT_EQ(MetaFile_LoadAndWait(&harness_, metafile_, "file://" + signed_path, true), Codes(0, 0));
  ExpectFigures(content);
  // The same content without a signature. With signing asked for, plain JSON is no valid token, so
  // it is refused although it would load otherwise.
  EXPECT_EQ(MetaFile_LoadAndWait(&harness_, metafile_, "file://" + plain_path, true).first, WEBGET_ERROR_JSON);
  // The files of the signed load before are gone too; a failed load does not fall back to the last
  // good lists.
  EXPECT_EQ(FileList_GetCount(MetaFile_GetFileList(metafile_)), 0);
}

TEST_F(MetaFileTest, PadAndPieceEdgeCases) {
  // Without "size" pieces are 4194304 bytes of "SHA1".
  ASSERT_EQ(LoadText(Document("", "", "")), Codes(0, 0));
  PieceList *pieces = MetaFile_GetPieceList(metafile_);
  EXPECT_EQ(PieceList_GetPieceSize(pieces), 4194304);
  EXPECT_EQ(std::string(PieceList_GetAlgorithm(pieces)), "SHA1");
  EXPECT_TRUE(PieceList_GetHashPadding(pieces));
  EXPECT_EQ(PieceList_GetPieceTotal(pieces), 0);

  // Pieces of 16 with pad bytes 10 to 19 and 28 to 37: data lengths 10, 8, 10.
  ASSERT_EQ(LoadText(Document(R"({"name":"a","size":10},{"name":"b","size":8},{"name":"c","size":"0xa"})",
                              R"({"offset":10,"size":10},{"offset":28,"size":10},{"offset":48,"size":0})",
                              "\"size\":16,\"hashPadding\":\"FALSE\"," + Digests(3))),
            Codes(0, 0));
  // The stream is a at 0 to 9, pad to 19, b at 20 to 27, pad to 37 and c at 38 to 47. Piece 0
  // loses 10 to 15 and keeps 10 bytes, piece 1 loses 16 to 19 and 28 to 31 and keeps 8, piece 2
  // loses 32 to 37 and keeps 10. The size of c is the String "0xa", read as 10.
  EXPECT_EQ(PieceLength(0), 10);
  EXPECT_EQ(PieceLength(1), 8);
  EXPECT_EQ(PieceLength(2), 10);
  // The document gives the String "FALSE", so a boolean written as text is taken whatever its
  // case.
  EXPECT_FALSE(PieceList_GetHashPadding(MetaFile_GetPieceList(metafile_)));
  PadRange *range = PadRange_Create();
  PadRange_Collect(range, MetaFile_GetPadding(metafile_), MetaFile_GetPadIndex(metafile_), 12, 30);
  // The last argument is the final offset itself, not a length or an end past it: 12 to 19 are 8
  // pad bytes and 28 to 30 are 3.
  EXPECT_EQ(PadRange_GetTotal(range), 8 + 3);
  PadSegment *segment = nullptr;
  ASSERT_TRUE(PadRange_GetFirst(range, &segment));
  // Segments are cut to the range asked for, so the first starts at 12 although its region starts
  // at 10.
  EXPECT_EQ(PadRange_GetSegmentOffset(range, segment), 12);
  ASSERT_TRUE(PadRange_GetNext(range, segment, &segment));
  EXPECT_EQ(PadRange_GetSegmentOffset(range, segment), 28);
  EXPECT_EQ(PadRange_GetSegmentLength(range, segment), 3);
  EXPECT_FALSE(PadRange_GetNext(range, segment, &segment));
  PadRange_Release(&range);
  PadRegion *region = nullptr;
  // Offset 20 is the first byte behind the region 10 to 19, so no region holds it.
  ASSERT_TRUE(PadIndex_Find(MetaFile_GetPadIndex(metafile_), 20, &region));
  EXPECT_EQ(region->offset, 28); // the first region after the offset

  // An empty file gets no pad even where a region starts; the next file with data does.
  ASSERT_EQ(LoadText(Document(R"({"name":"e"},{"name":"b","size":6})", R"({"offset":0,"size":10})",
                              "\"size\":16," + Digests(1))),
            Codes(0, 0));
  FileIndex *index = MetaFile_GetFileIndex(metafile_);
  FileEntry *entry = nullptr;
  int64_t pad = -1;
  ASSERT_TRUE(FileIndex_FindByName(index, "e", &entry, nullptr));
  // The call succeeds for the empty file as well, and since pad began at -1 the 0 is a written
  // answer.
  ASSERT_TRUE(FileList_GetEntryPad(MetaFile_GetFileList(metafile_), entry, &pad));
  EXPECT_EQ(pad, 0);
  ASSERT_TRUE(FileIndex_FindByName(index, "B", &entry, nullptr));
  ASSERT_TRUE(FileList_GetEntryPad(MetaFile_GetFileList(metafile_), entry, &pad));
  // The 10 pad bytes and the 6 data bytes make up the one piece of 16.
  EXPECT_EQ(pad, 10);
  int64_t offset = -1;
  ASSERT_TRUE(FileIndex_FindByOffset(index, 0, &entry, &offset));
  char name[8];
  FileList_CopyEntryName(MetaFile_GetFileList(metafile_), entry, name, sizeof(name));
  EXPECT_EQ(std::string(name), "e");

  // Names equal up to case: the first is found.
  ASSERT_EQ(LoadText(Document(R"({"name":"Read.me","size":3,"pad":13},{"name":"READ.ME","size":16})", "",
                              "\"size\":16," + Digests(2))),
            Codes(0, 0));
  ASSERT_TRUE(FileIndex_FindByName(MetaFile_GetFileIndex(metafile_), "read.ME", &entry, &offset));
  // The second file starts at 3 + 13 = 16, so offset 0 can only be the first.
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(PieceLength(0), 3); // per-file pads count too
  EXPECT_EQ(PieceLength(1), 16);

  // A piece range that ends on a boundary names the next piece; clamping keeps it inside.
  pieces = MetaFile_GetPieceList(metafile_);
  int32_t first = -1, last = -1;
  PieceList_GetPieceRange(pieces, 0, 32, false, &first, &last);
  // The stream is 32 bytes in two pieces, and 32 / 16 = 2 is one past the last index 1. An
  // unclamped last piece must therefore be checked before it is used as an index.
  EXPECT_EQ(std::make_pair(first, last), std::make_pair(0, 2));
  PieceList_GetPieceRange(pieces, 0, 32, true, &first, &last);
  EXPECT_EQ(std::make_pair(first, last), std::make_pair(0, 1));
  int32_t found = -1;
  const uint8_t zeros[20] = {};
  EXPECT_TRUE(PieceList_FindDigest(pieces, zeros, 20, &found));
  // Both pieces have the same digest, and the search answers the lower index.
  EXPECT_EQ(found, 0);
  // Two hex digits for each of the 20 bytes and a terminator.
  char hex[41];
  ASSERT_TRUE(PieceList_GetDigestHex(pieces, 1, hex, sizeof(hex)));
  EXPECT_EQ(std::string(hex), std::string(40, '0'));

  // A 20-byte and a 32-byte digest stop the parse at the second.
  std::string mixed = "\"digests\":[\"" + std::string(kDigest20) + "\",\"" + kDigest32 + "\"]";
  // Fails while the JSON is still being read, so the codes are those of the parser and not 976.
  // The first digest sets the length that the others must have.
  EXPECT_EQ(LoadText(Document("", "", mixed)), Codes(WEBGET_ERROR_JSON, JSON_ERROR_BUILD));
  EXPECT_EQ(LoadText(Document("", "", "\"digests\":[\"not base64!\"]")),
            Codes(WEBGET_ERROR_JSON, JSON_ERROR_BUILD));
  // An empty digest is refused in the same way, although no other digest is there to differ from.
  EXPECT_EQ(LoadText(Document("", "", "\"digests\":[\"\"]")), Codes(WEBGET_ERROR_JSON, JSON_ERROR_BUILD));
}

TEST_F(MetaFileTest, UnusableDocumentsAreRefusedAtLoad) {
  // One piece of 16 bytes. Most documents below bring exactly 16 bytes of files and pads, so only
  // the fault named in the row can get them refused.
  const std::string one = "\"size\":16," + Digests(1);
  struct Case {
    const char *what;
    std::string document;
  };
  // Several rows add up correctly on purpose: 32 - 16 and 26 - 10 both give 16, so only a check of
  // the sign catches them. The link row e/../../../x starts in d, goes down to d/e, then up to d,
  // to the root and out of it. The upper limit is tested at 256 * 1048576 + 1 = 268435457.
  const Case cases[] = {
      {"piece size 0", Document("", "", "\"size\":0")},
      {"piece size above 256 MiB", Document("", "", "\"size\":268435457")},
      {"negative size", Document(R"({"name":"a","size":-16})", "", one)},
      {"negative pad", Document(R"({"name":"a","size":32,"pad":-16})", "", one)},
      {"negative region size", Document(R"({"name":"a","size":26})", R"({"offset":26,"size":-10})", one)},
      {"stream shorter than the pieces", Document(R"({"name":"a","size":15})", "", one)},
      {"stream longer than the pieces", Document(R"({"name":"a","size":17})", "", one)},
      {"unknown algorithm", Document(R"({"name":"a","size":16})", "", one + ",\"algorithm\":\"SHA7\"")},
      {"digest not of its algorithm", Document(R"({"name":"a","size":16})", "", one + ",\"algorithm\":\"SHA256\"")},
      {"file without a name", Document(R"({"size":16})", "", one)},
      {"regions out of order", Document(R"({"name":"a","size":4},{"name":"b","size":4})",
                                        R"({"offset":12,"size":4},{"offset":4,"size":4})", one)},
      {"data after the last region", Document(R"({"name":"a","size":4},{"name":"b","size":8})",
                                              R"({"offset":4,"size":4})", one)},
      {"rooted name", Document(R"({"name":"/etc/passwd","size":16})", "", one)},
      {"backslash-rooted name", Document(R"({"name":"\\windows\\x","size":16})", "", one)},
      {"drive name", Document(R"({"name":"C:x","size":16})", "", one)},
      {"dot-dot name", Document(R"({"name":"a/../../b","size":16})", "", one)},
      {"dot-dot backslash name", Document(R"({"name":"a\\..\\b","size":16})", "", one)},
      {"NUL in a name", Document(R"({"name":"a\u0000b","size":16})", "", one)},
      {"rooted link", Document(R"({"name":"l","link":"/etc"},{"name":"a","size":16})", "", one)},
      {"link out of the root", Document(R"({"name":"l","link":"../x"},{"name":"a","size":16})", "", one)},
      {"link out through a folder", Document(R"({"name":"d/l","link":"e/../../../x"},{"name":"a","size":16})", "", one)},
      {"id dot", Document(R"({"name":"a","size":16})", "", one, "\".\"")},
      {"id dot-dot", Document(R"({"name":"a","size":16})", "", one, "\"..\"")},
      {"id with a slash", Document(R"({"name":"a","size":16})", "", one, "\"a/b\"")},
      {"id with a backslash", Document(R"({"name":"a","size":16})", "", one, "\"a\\\\b\"")},
      {"id with a NUL", Document(R"({"name":"a","size":16})", "", one, "\"a\\u0000\"")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // These documents parse, so the refusal comes from the check of their content, with an
    // extended code of 0.
    EXPECT_EQ(LoadText(c.document), Codes(WEBGET_ERROR_INVALID_CONTENT, 0)) << c.document;
    EXPECT_FALSE(MetaFile_IsLoaded(metafile_));
  }
  // What stays inside the root loads, and names are kept as written.
  ASSERT_EQ(LoadText(Document(R"({"name":"d/l","link":"../a"},{"name":"~/{x}..y","size":16})", "", one,
                              "\"v..1\"")),
            Codes(0, 0));
  FileEntry *entry = nullptr;
  // Two dots are refused only as a whole segment, so "{x}..y" passes, and "v..1" as an id for the
  // same reason. The link ../a ends inside the root and loads although no file a is listed.
  EXPECT_TRUE(FileIndex_FindByName(MetaFile_GetFileIndex(metafile_), "~/{x}..y", &entry, nullptr));
  char id[METAFILE_ID_SIZE];
  ASSERT_TRUE(MetaFile_GetId(metafile_, id, sizeof(id)));
  EXPECT_EQ(std::string(id), "v..1");
}

TEST_F(MetaFileTest, ALoadThatFailsLeavesTheListsEmpty) {
  const std::string document = Document(R"({"name":"a","size":16})", "", "\"size\":16," + Digests(1));
  ASSERT_EQ(LoadText(document), Codes(0, 0));
  // Makes sure that the lists were filled once, so that finding them empty below means they were
  // cleared.
  ASSERT_EQ(FileList_GetCount(MetaFile_GetFileList(metafile_)), 1);
  // Read as it arrives, the whole document reached the lists before the
  // digest of its bytes was known to differ.
  MetaFile_SetDigest(metafile_, std::string(40, '0').c_str());
  EXPECT_EQ(LoadText(document), Codes(WEBGET_ERROR_HASH_FAILURE, 0));
  EXPECT_EQ(FileList_GetCount(MetaFile_GetFileList(metafile_)), 0);
  EXPECT_EQ(PieceList_GetPieceTotal(MetaFile_GetPieceList(metafile_)), 0);
  char id[METAFILE_ID_SIZE];
  // The id goes with the lists, so no part of a failed document can be read afterwards.
  EXPECT_FALSE(MetaFile_GetId(metafile_, id, sizeof(id)));
  // Takes the wrong digest back; with it the next load could end in the hash failure and never
  // show how refused content is handled.
  MetaFile_SetDigest(metafile_, "");
  // A refused document leaves nothing either.
  EXPECT_EQ(LoadText(Document(R"({"name":"/etc/passwd","size":16})", "", "\"size\":16," + Digests(1))),
            Codes(WEBGET_ERROR_INVALID_CONTENT, 0));
  EXPECT_EQ(FileList_GetCount(MetaFile_GetFileList(metafile_)), 0);
}

TEST(MetaFileDeathTest, IndexesOutsideTheListsEndTheProcess) {
  // A new metafile has no pieces, so index 0 is already outside. The block runs in a child process
  // that ends in the check, which is why nothing is released, and the text must match the failed
  // condition word for word.
  EXPECT_DEATH(
      {
        MetaFile *metafile = MetaFile_Create();
        int32_t length = 0;
        MetaFile_GetPieceLength(metafile, 0, &length);
      },
      "index >= 0 && index < self->piece_length_array_size");
  // The piece list checks the index on its own, so calls that do not go through the metafile are
  // stopped as well. The digest buffer is large enough, which leaves the index as the only cause.
  EXPECT_DEATH(
      {
        PieceList *list = PieceList_Create();
        uint8_t digest[64];
        PieceList_GetDigest(list, 0, digest, sizeof(digest));
      },
      "Index >= 0 && Index < PieceList->PieceTotal");
}

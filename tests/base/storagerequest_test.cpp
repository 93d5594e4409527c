// Storage requests against the repository builder: every piece's segments
// cover exactly the builder's byte ranges in both pad styles; padded and
// compact layouts convert into each other; builder pieces in every form, and
// pieces from the gzip tool and Python's zlib, decode to the original;
// wrong passwords, changed bytes, cut forms, truncations and bit flips fail
// with their codes; xdelta3 deltas apply against the child's bytes from the
// window's source segment.
#include "base/storagerequest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/metafile.h"
#include "core/hash.h"
#include "core/ioworker.h"
#include "core/vcdiffdecoder.h"
#include "core/webget.h"
#include "tests/support/exe_tools.h"
#include "tests/support/metafile_load.h"
#include "tests/support/repo_builder.h"
#include "tests/support/storage_harness.h"
#include "tests/support/webpool_harness.h"

namespace {

using Codes = StorageCodes;

// Files of many sizes, some empty, so that pieces start and end inside
// files, inside pads and on file bounds.
std::vector<std::pair<std::string, std::string>> Entries() {
  std::vector<std::pair<std::string, std::string>> entries;
  const size_t sizes[] = {5000, 0, 1, 4096, 0, 12000, 3, 700, 0, 9999, 1234, 0};
  for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), "f%02zu", i);
    entries.push_back({name, Repo_Bytes(sizes[i], static_cast<uint32_t>(i + 1))});
  }
  entries.push_back({"l->f00", ""});
  return entries;
}

class StorageRequestTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(IOWorker_Init());
    metafile_ = MetaFile_Create();
    request_ = StorageRequest_Create();
  }
  void TearDown() override {
    StorageRequest_Release(&request_);
    MetaFile_Release(&metafile_);
    IOWorker_Uninit();
  }
  // Builds and loads content; the request is bound to its metafile.
  void Publish(const RepoOptions &options, const std::vector<std::pair<std::string, std::string>> &entries) {
    ASSERT_EQ(StorageHarness_Publish(&harness_, metafile_, options, entries, &content_), Codes(0, 0));
    StorageRequest_Reset(request_);
    StorageRequest_SetMetaFile(request_, metafile_);
  }
  // Puts bytes at the buffer start as a source's read would.
  void Fill(StorageRequest *request, const std::string &bytes, int32_t flags) {
    ASSERT_TRUE(StorageRequest_AllocateBuffer(request));
    ASSERT_LE(static_cast<int64_t>(bytes.size()), StorageRequest_GetBufferSize(request));
    uint8_t *pointer = nullptr;
    ASSERT_TRUE(StorageRequest_GetBuffer(request, 0, &pointer));
    std::memcpy(pointer, bytes.data(), bytes.size());
    StorageRequest_ReleaseBuffer(request, &pointer);
    StorageRequest_SetDataLength(request, static_cast<int32_t>(bytes.size()));
    StorageRequest_SetFlags(request, flags);
  }
  std::string Data(StorageRequest *request) {
    return std::string(reinterpret_cast<const char *>(request->buffer),
                       static_cast<size_t>(StorageRequest_GetDataLength(request)));
  }
  // The conversions of a read in their order, ending in the compact layout
  // and the digest check; the codes a storage reports.
  Codes Convert(const std::string &object, const std::string &password, int32_t storage_flags) {
    Fill(request_, object, storage_flags);
    int32_t error = 0;
    if (!StorageRequest_ParseHeader(request_, &error) && error != 0) return {error, 0};
    int32_t result = StorageRequest_Decrypt(request_, 256, password.data(), static_cast<int32_t>(password.size()));
    if (result != 0) return {WEBGET_ERROR_STORAGE, result};
    result = StorageRequest_Inflate(request_);
    if (result != 0) return {WEBGET_ERROR_COMPRESSION, result};
    if (StorageRequest_HasFlag(request_, STORAGEREQUEST_DELTA)) return {WEBGET_ERROR_VCDIFF, 0};
    bool hash_padding = PieceList_GetHashPadding(MetaFile_GetPieceList(metafile_));
    if (hash_padding) StorageRequest_AddPadding(request_);
    else StorageRequest_RemovePadding(request_);
    std::string digest = Repo_Digest(content_.options.algorithm, Data(request_));
    if (!PieceList_IsDigestEqual(MetaFile_GetPieceList(metafile_), StorageRequest_GetPieceIndex(request_),
                                 reinterpret_cast<const uint8_t *>(digest.data()),
                                 static_cast<int32_t>(digest.size())))
      return {WEBGET_ERROR_HASH_FAILURE, 0};
    StorageRequest_RemovePadding(request_);
    return {0, 0};
  }

  WebPoolHarness harness_;
  MetaFile *metafile_ = nullptr;
  StorageRequest *request_ = nullptr;
  RepoContent content_;
};

} // namespace

TEST_F(StorageRequestTest, SegmentsCoverExactlyTheBuildersByteRanges) {
  struct Case {
    RepoPadStyle style;
    int32_t align;
    int32_t piece_size;
  };
  const Case cases[] = {
      {RepoPadStyle::kPerFile, 4096, 8192},
      {RepoPadStyle::kPadList, 4096, 8192},
      {RepoPadStyle::kPerFile, 1000, 1536}, // pads cross piece bounds
      {RepoPadStyle::kPadList, 1000, 1536},
      {RepoPadStyle::kNone, 0, 4096},
      {RepoPadStyle::kPadList, 0, 2048},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.style)) + "/" + std::to_string(c.align) + "/" +
                 std::to_string(c.piece_size));
    RepoOptions options;
    options.pad_style = c.style;
    options.pad_align = c.align;
    options.piece_size = c.piece_size;
    Publish(options, Entries());
    std::map<std::string, const RepoFile *> files;
    for (const RepoFile &file : content_.files) files[file.name] = &file;
    std::vector<std::string> empties_seen;
    for (int32_t k = 0; k < content_.PieceCount(); ++k) {
      SCOPED_TRACE(k);
      StorageRequest_Reset(request_);
      ASSERT_TRUE(StorageRequest_AddPiece(request_, k));
      EXPECT_EQ(StorageRequest_GetPieceIndex(request_), k);
      EXPECT_EQ(StorageRequest_GetTotal(request_), c.piece_size);
      int64_t content_offset = static_cast<int64_t>(k) * c.piece_size;
      int32_t compact = 0, padded = 0;
      std::string compact_bytes;
      StorageSegment *segment = nullptr;
      for (bool more = StorageRequest_FirstSegment(request_, &segment); more;
           more = StorageRequest_NextSegment(request_, segment, &segment)) {
        const RepoFile &file = *files.at(segment->file_entry->name);
        if (file.size == 0) empties_seen.push_back(file.name);
        EXPECT_EQ(segment->content_offset, content_offset);
        EXPECT_EQ(segment->compact_position, compact);
        EXPECT_EQ(segment->padded_position, padded);
        if (segment->length > 0) {
          EXPECT_EQ(file.offset + segment->file_offset, content_offset) << file.name;
        } else {
          // Only pad bytes of this file in this piece.
          EXPECT_EQ(segment->file_offset, file.size) << file.name;
          EXPECT_GE(content_offset, file.offset + file.size);
          EXPECT_LE(content_offset + segment->padding, file.offset + file.size + file.pad);
        }
        ASSERT_LE(segment->file_offset + segment->length, file.size);
        // The segment's bytes are the file's bytes; its padding is zero bytes of the stream.
        std::string stream_bytes = content_.stream.substr(static_cast<size_t>(content_offset),
                                                          static_cast<size_t>(segment->length));
        EXPECT_EQ(stream_bytes, content_.stream.substr(static_cast<size_t>(file.offset + segment->file_offset),
                                                       static_cast<size_t>(segment->length)));
        EXPECT_EQ(content_.stream.substr(static_cast<size_t>(content_offset + segment->length),
                                         static_cast<size_t>(segment->padding)),
                  std::string(static_cast<size_t>(segment->padding), '\0'));
        compact_bytes += stream_bytes;
        content_offset += segment->length + segment->padding;
        compact += segment->length;
        padded += segment->length + segment->padding;
      }
      EXPECT_EQ(padded, c.piece_size);
      EXPECT_EQ(compact, content_.piece_lengths[k]);
      EXPECT_TRUE(compact_bytes == content_.CompactPiece(k));
    }
    // Every empty file and link appears once, in the piece that holds its offset.
    size_t empties = 0;
    for (const RepoFile &file : content_.files) empties += file.size == 0 ? 1 : 0;
    EXPECT_EQ(empties_seen.size(), empties);
  }
}

TEST_F(StorageRequestTest, PiecesFollowEachOtherAndLayoutsRoundTrip) {
  RepoOptions options;
  options.pad_align = 1000;
  options.piece_size = 1536;
  for (RepoPadStyle style : {RepoPadStyle::kPerFile, RepoPadStyle::kPadList}) {
    options.pad_style = style;
    Publish(options, Entries());
    for (int32_t k = 0; k + 1 < content_.PieceCount(); k += 2) {
      StorageRequest_Reset(request_);
      ASSERT_TRUE(StorageRequest_AddPiece(request_, k + 1));
      ASSERT_TRUE(StorageRequest_AddPiece(request_, k));
      ASSERT_TRUE(StorageRequest_AddPiece(request_, k + 1)); // already there: unchanged
      EXPECT_EQ(StorageRequest_GetPieceIndex(request_), k);
      EXPECT_EQ(StorageRequest_GetTotal(request_), 2 * options.piece_size);
      EXPECT_TRUE(StorageRequest_HasPiece(request_, k));
      EXPECT_FALSE(StorageRequest_HasPiece(request_, k + 2));
      std::string padded = content_.PaddedPiece(k + 1) + content_.PaddedPiece(k);
      std::string compact = content_.CompactPiece(k + 1) + content_.CompactPiece(k);
      // Garbage in the pad bytes is zeroed by the round trip.
      std::string dirty = padded;
      StorageSegment *segment = nullptr;
      for (bool more = StorageRequest_FirstSegment(request_, &segment); more;
           more = StorageRequest_NextSegment(request_, segment, &segment))
        dirty.replace(static_cast<size_t>(segment->padded_position + segment->length),
                      static_cast<size_t>(segment->padding), static_cast<size_t>(segment->padding), 'x');
      Fill(request_, dirty, STORAGEREQUEST_PADDED);
      ASSERT_TRUE(StorageRequest_RemovePadding(request_));
      EXPECT_FALSE(StorageRequest_HasFlag(request_, STORAGEREQUEST_PADDED));
      EXPECT_TRUE(Data(request_) == compact);
      ASSERT_TRUE(StorageRequest_AddPadding(request_));
      EXPECT_TRUE(StorageRequest_HasFlag(request_, STORAGEREQUEST_PADDED));
      EXPECT_TRUE(Data(request_) == padded);
      ASSERT_TRUE(StorageRequest_RemovePadding(request_));
      EXPECT_TRUE(Data(request_) == compact);
      // The compact form is zero after the data.
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(request_->buffer) + compact.size(),
                            padded.size() - compact.size()),
                std::string(padded.size() - compact.size(), '\0'));
    }
  }
}

// A request reused for the next piece keeps its buffer as it is (clearing
// megabytes per piece cost more than the transfer); only a larger piece
// brings a larger allocation, with room for the whole piece and the slack.
TEST_F(StorageRequestTest, AReusedBufferIsKeptUntilAPieceNeedsMore) {
  RepoOptions options;
  options.piece_size = 64 * 1024;
  Publish(options, {{"a.bin", Repo_Bytes(3 * 64 * 1024, 9)}});
  auto buffer = [this] {
    return std::string(reinterpret_cast<const char *>(request_->buffer),
                       static_cast<size_t>(StorageRequest_GetBufferSize(request_)));
  };
  ASSERT_TRUE(StorageRequest_AddPiece(request_, 0));
  Fill(request_, content_.PaddedPiece(0), STORAGEREQUEST_PADDED);
  int32_t size = StorageRequest_GetBufferSize(request_);
  EXPECT_GE(size, 64 * 1024 + STORAGEREQUEST_SLACK);
  uint8_t *kept = request_->buffer;
  std::string left = buffer();
  StorageRequest_Reset(request_);
  ASSERT_TRUE(StorageRequest_AddPiece(request_, 1));
  ASSERT_TRUE(StorageRequest_AllocateBuffer(request_));
  EXPECT_EQ(request_->buffer, kept);
  EXPECT_TRUE(buffer() == left);
  StorageRequest_Reset(request_);
  ASSERT_TRUE(StorageRequest_AddPiece(request_, 1));
  ASSERT_TRUE(StorageRequest_AddPiece(request_, 2));
  ASSERT_TRUE(StorageRequest_AllocateBuffer(request_));
  EXPECT_GE(StorageRequest_GetBufferSize(request_), 2 * 64 * 1024 + STORAGEREQUEST_SLACK);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(request_->buffer) % 4096, 0u);
}

// A kept buffer taken for a short piece is sized for the longer piece after
// it: the room the short one had would refuse the longer one's bytes.
TEST_F(StorageRequestTest, AKeptBufferIsSizedForEachPieceItHolds) {
  RepoOptions options;
  options.piece_size = 64 * 1024;
  Publish(options, {{"a.bin", Repo_Bytes(3 * 64 * 1024, 9)}});
  StorageRequest_DropSpareBuffers();
  StorageRequest *large = StorageRequest_Create();
  StorageRequest_SetMetaFile(large, metafile_);
  for (int32_t k = 0; k < 3; ++k) ASSERT_TRUE(StorageRequest_AddPiece(large, k));
  ASSERT_TRUE(StorageRequest_AllocateBuffer(large));
  uint8_t *spare = large->buffer;
  StorageRequest_FreeBuffer(large);
  StorageRequest_Release(&large);
  ASSERT_TRUE(StorageRequest_AddPiece(request_, 0));
  ASSERT_TRUE(StorageRequest_AllocateBuffer(request_));
  ASSERT_EQ(request_->buffer, spare);
  EXPECT_EQ(StorageRequest_GetBufferSize(request_), 64 * 1024 + STORAGEREQUEST_SLACK);
  StorageRequest_Reset(request_);
  for (int32_t k = 0; k < 3; ++k) ASSERT_TRUE(StorageRequest_AddPiece(request_, k));
  ASSERT_TRUE(StorageRequest_AllocateBuffer(request_));
  EXPECT_EQ(request_->buffer, spare);
  EXPECT_EQ(StorageRequest_GetBufferSize(request_), 3 * 64 * 1024 + STORAGEREQUEST_SLACK);
  StorageRequest_DropSpareBuffers();
}

// A freed buffer is kept for the next request that fits in it (a delta's
// source buffer lives only from its read to its decoding), but no more than
// two of them and none over 32 MiB.
TEST_F(StorageRequestTest, FreedBuffersAreKeptForTheNextRequestWithinTheirBounds) {
  RepoOptions options;
  options.piece_size = 64 * 1024;
  Publish(options, {{"a.bin", Repo_Bytes(3 * 64 * 1024, 9)}});
  StorageRequest_DropSpareBuffers();
  std::vector<StorageRequest *> requests;
  // A request of the first pieces of the published content, with its buffer
  // when asked for.
  auto request = [&](int32_t pieces, bool allocate) {
    StorageRequest *made = StorageRequest_Create();
    StorageRequest_SetMetaFile(made, metafile_);
    for (int32_t k = 0; k < pieces; ++k) StorageRequest_AddPiece(made, k);
    if (allocate) {
      EXPECT_TRUE(StorageRequest_AllocateBuffer(made));
    }
    requests.push_back(made);
    return made;
  };
  StorageRequest *two = request(2, true), *one = request(1, true), *three = request(3, true);
  uint8_t *two_buffer = two->buffer, *one_buffer = one->buffer;
  StorageRequest_FreeBuffer(two);
  StorageRequest_FreeBuffer(one);
  StorageRequest_FreeBuffer(three); // a third is not kept
  EXPECT_EQ(two->buffer, nullptr);
  // Each takes a kept buffer large enough for it; none is handed out twice.
  EXPECT_EQ(request(2, true)->buffer, two_buffer);
  EXPECT_EQ(request(1, true)->buffer, one_buffer);
  EXPECT_NE(request(1, true)->buffer, one_buffer);

  // A buffer past the bound is not kept: had it been, the next request
  // would take it, and one of the small ones after it would not be kept.
  StorageRequest *small_a = request(1, true), *small_b = request(1, true);
  StorageRequest *takes_a = request(1, false), *takes_b = request(1, false);
  uint8_t *kept[] = {small_a->buffer, small_b->buffer};
  RepoOptions large;
  large.piece_size = 64 << 20;
  Publish(large, {{"b.bin", Repo_Bytes(33 << 20, 3)}});
  StorageRequest *big = request(1, true);
  StorageRequest_DropSpareBuffers();
  StorageRequest_FreeBuffer(big);
  StorageRequest_FreeBuffer(small_a);
  StorageRequest_FreeBuffer(small_b);
  ASSERT_TRUE(StorageRequest_AllocateBuffer(takes_a));
  ASSERT_TRUE(StorageRequest_AllocateBuffer(takes_b));
  EXPECT_TRUE(takes_a->buffer == kept[0] || takes_a->buffer == kept[1]);
  EXPECT_TRUE(takes_b->buffer == kept[0] || takes_b->buffer == kept[1]);
  EXPECT_NE(takes_a->buffer, takes_b->buffer);
  for (StorageRequest *made : requests) StorageRequest_Release(&made);
  StorageRequest_DropSpareBuffers();
}

// The layout conversions count every segment whole, whatever a source put
// there: bytes a short read left unfilled come out zero, never as the bytes
// the buffer's last piece left there.
TEST_F(StorageRequestTest, LayoutConversionsCountNoByteAShortReadLeftUnfilled) {
  RepoOptions options;
  options.piece_size = 4096;
  options.pad_align = 1000;
  Publish(options, {{"a.bin", Repo_Bytes(1500, 3)}, {"b.bin", Repo_Bytes(2000, 4)}});
  struct Case {
    const char *name;
    int32_t flags;                      // the form the short data is in
    bool (*convert)(StorageRequest *);  // to the other layout
  };
  const Case cases[] = {{"padded to compact", STORAGEREQUEST_PADDED, StorageRequest_RemovePadding},
                        {"compact to padded", 0, StorageRequest_AddPadding}};
  for (const Case &test : cases) {
    SCOPED_TRACE(test.name);
    std::string whole = test.flags != 0 ? content_.PaddedPiece(0) : content_.CompactPiece(0);
    std::string got = whole.substr(0, whole.size() - 700); // a read that stopped 700 bytes short
    // The same short read converted in a buffer holding the last piece's
    // bytes and in a clear one must come out the same.
    std::string converted[2];
    for (char left : {'\x5a', '\0'}) {
      StorageRequest_Reset(request_);
      ASSERT_TRUE(StorageRequest_AddPiece(request_, 0));
      Fill(request_, std::string(static_cast<size_t>(StorageRequest_GetBufferSize(request_)), left), test.flags);
      Fill(request_, got, test.flags);
      ASSERT_TRUE(test.convert(request_));
      converted[left == 0 ? 1 : 0] = Data(request_);
    }
    EXPECT_EQ(converted[0].size(), (test.flags != 0 ? content_.CompactPiece(0) : content_.PaddedPiece(0)).size());
    EXPECT_TRUE(converted[0] == converted[1]);
  }
}

TEST_F(StorageRequestTest, BuilderPiecesInEveryFormDecodeToTheOriginal) {
  for (bool hash_padding : {true, false}) {
    for (int form = 0; form < 24; ++form) {
      RepoOptions options;
      options.piece_size = 4096;
      options.pad_align = 1000;
      options.pad_style = form % 2 == 0 ? RepoPadStyle::kPadList : RepoPadStyle::kPerFile;
      options.hash_padding = hash_padding;
      options.piece_header = (form / 2) % 2 == 0;
      options.padded = (form / 4) % 2 == 0;
      options.compression = static_cast<RepoCompression>((form / 8) % 3);
      options.password = form % 3 == 0 ? "pass word" : "";
      options.iterations = 10;
      SCOPED_TRACE(std::to_string(form) + (hash_padding ? " hash padding" : ""));
      Publish(options, Entries());
      // Without a header the storage's configured form applies.
      int32_t storage_flags = (options.padded ? STORAGEREQUEST_PADDED : 0) |
                              (options.compression != RepoCompression::kNone ? STORAGEREQUEST_COMPRESSED : 0) |
                              (options.password.empty() ? 0 : STORAGEREQUEST_ENCRYPTED);
      for (int32_t k = 0; k < content_.PieceCount(); ++k) {
        StorageRequest_Reset(request_);
        ASSERT_TRUE(StorageRequest_AddPiece(request_, k));
        ASSERT_EQ(Convert(Repo_PieceObject(content_, k), options.password, storage_flags), Codes(0, 0)) << k;
        EXPECT_TRUE(Data(request_) == content_.CompactPiece(k));
      }
    }
  }
}

TEST_F(StorageRequestTest, PiecesOfTheGzipToolAndPythonZlibInflate) {
  if (!Tool_Available("gzip")) GTEST_SKIP() << "no gzip";
  RepoOptions options;
  options.piece_size = 65536;
  Publish(options, {{"a", Repo_Bytes(40000, 1) + std::string(60000, 'z')}, {"b", Repo_Bytes(1000, 2)}});
  for (int32_t k = 0; k < content_.PieceCount(); ++k) {
    ASSERT_TRUE(WriteBinaryFile(harness_.home.Join("piece"), content_.PaddedPiece(k)));
    std::string gzip, zlib;
    ASSERT_TRUE(Tool_Run({"gzip", "-c", "-9", harness_.home.Join("piece")}, &gzip));
    ASSERT_TRUE(Tool_Run({"/usr/bin/python3", "-c",
                          "import sys, zlib; sys.stdout.buffer.write(zlib.compress(open(sys.argv[1], 'rb').read(), 1))",
                          harness_.home.Join("piece")},
                         &zlib));
    for (const std::string &object : {gzip, zlib}) {
      StorageRequest_Reset(request_);
      ASSERT_TRUE(StorageRequest_AddPiece(request_, k));
      EXPECT_EQ(Convert(object, "", STORAGEREQUEST_PADDED | STORAGEREQUEST_COMPRESSED), Codes(0, 0));
      EXPECT_TRUE(Data(request_) == content_.CompactPiece(k));
    }
  }
  // Output beyond Total + 8192 bytes fails.
  StorageRequest_Reset(request_);
  ASSERT_TRUE(StorageRequest_AddPiece(request_, 0));
  std::string bomb = Repo_Compress(std::string(65536 + 8193, '\0'), RepoCompression::kGzip);
  EXPECT_EQ(Convert(bomb, "", STORAGEREQUEST_PADDED | STORAGEREQUEST_COMPRESSED).first, WEBGET_ERROR_COMPRESSION);
  std::string fits = Repo_Compress(content_.PaddedPiece(0) + std::string(8192, '\0'), RepoCompression::kGzip);
  Fill(request_, fits, STORAGEREQUEST_PADDED | STORAGEREQUEST_COMPRESSED);
  EXPECT_EQ(StorageRequest_Inflate(request_), 0);
  EXPECT_EQ(StorageRequest_GetDataLength(request_), 65536 + 8192);
}

TEST_F(StorageRequestTest, EncryptedFormFailuresHaveTheirCodes) {
  RepoOptions options;
  options.piece_size = 4096;
  options.password = "right";
  options.iterations = 5;
  Publish(options, {{"a", Repo_Bytes(3000, 1)}, {"b", Repo_Bytes(2000, 2)}});
  std::string data = content_.PaddedPiece(0);
  std::string form = Repo_Encrypt(data, options);
  auto decrypt = [&](const std::string &bytes, const char *password, int32_t length = -1) {
    Fill(request_, bytes, STORAGEREQUEST_PADDED | STORAGEREQUEST_ENCRYPTED);
    if (length >= 0) StorageRequest_SetDataLength(request_, length);
    return StorageRequest_Decrypt(request_, 256, password, static_cast<int32_t>(std::strlen(password)));
  };
  EXPECT_EQ(decrypt(form, "right"), 0);
  EXPECT_TRUE(Data(request_) == data);
  EXPECT_FALSE(StorageRequest_HasFlag(request_, STORAGEREQUEST_ENCRYPTED));
  EXPECT_EQ(decrypt(form, "wrong"), STORAGEREQUEST_DECRYPT_PASSWORD);
  std::string changed = form;
  changed[form.size() / 2] ^= 0x20;
  EXPECT_EQ(decrypt(changed, "right"), STORAGEREQUEST_DECRYPT_INTEGRITY);
  EXPECT_EQ(decrypt(form.substr(0, form.size() - 1), "right"), STORAGEREQUEST_DECRYPT_FORM);
  // Fields are bounded by the data received, not by the buffer behind it.
  EXPECT_EQ(decrypt(form, "right", static_cast<int32_t>(form.size()) - 1), STORAGEREQUEST_DECRYPT_FORM);
  // The data length L and the pad count P: L > 0, a multiple of 16, P <= L.
  size_t p_at = 2 + 2 + 16 + 2 + 16 + 2 + 32 + 1 + 4 + 20;
  ASSERT_EQ(static_cast<uint8_t>(form[p_at]), 0);
  std::string big_pad = form;
  big_pad[p_at] = static_cast<char>(0xff);
  std::string small_form = Repo_Encrypt("abc", options);
  std::string small_pad = small_form;
  small_pad[p_at] = 17;
  EXPECT_EQ(decrypt(small_pad, "right"), STORAGEREQUEST_DECRYPT_FORM);
  EXPECT_EQ(decrypt(small_form, "right"), 0);
  EXPECT_EQ(Data(request_), "abc");
  std::string odd_length = small_form;
  odd_length[p_at + 4] = 15; // L = 15
  EXPECT_EQ(decrypt(odd_length, "right"), STORAGEREQUEST_DECRYPT_FORM);
  std::string zero_length = small_form;
  zero_length[p_at + 4] = 0;
  EXPECT_EQ(decrypt(zero_length, "right"), STORAGEREQUEST_DECRYPT_FORM);
  // Not encrypted: nothing to do.
  Fill(request_, data, STORAGEREQUEST_PADDED);
  EXPECT_EQ(StorageRequest_Decrypt(request_, 256, "x", 1), 0);
}

TEST_F(StorageRequestTest, TruncationsAndBitFlipsOfObjectsFailCleanly) {
  RepoOptions options;
  options.piece_size = 1024;
  options.pad_align = 300;
  options.compression = RepoCompression::kGzip;
  options.password = "pw";
  options.iterations = 2;
  Publish(options, {{"a", Repo_Bytes(700, 1)}, {"b", Repo_Bytes(200, 2)}});
  std::string object = Repo_PieceObject(content_, 0);
  for (const auto &[name, bytes] : Repo_HostileVariants(object)) {
    StorageRequest_Reset(request_);
    StorageRequest_AddPiece(request_, 0);
    Codes codes = Convert(bytes, "pw", STORAGEREQUEST_PADDED);
    // A flip in the magic makes the object headerless: the storage's form then fails the digest.
    // Flips without meaning (an unused flag bit, the letter case of a hash name) give the
    // original bytes; nothing gives other bytes.
    bool failed = codes.first == WEBGET_ERROR_HASH_FAILURE || codes.first == WEBGET_ERROR_COMPRESSION ||
                  codes.first == WEBGET_ERROR_VCDIFF || codes.first == WEBGET_ERROR_STORAGE;
    EXPECT_TRUE(failed || (codes.first == 0 && Data(request_) == content_.CompactPiece(0)))
        << name << ": " << codes.first << "/" << codes.second;
  }
}

TEST_F(StorageRequestTest, PieceHeaderShorterThanItselfFailsTheRead) {
  RepoOptions options;
  options.piece_size = 1024;
  Publish(options, {{"a", Repo_Bytes(1024, 1)}});
  const std::pair<std::string, int32_t> cases[] = {
      {"n+;a", 979},
      {std::string("n+;a\0", 5), 979},
      {std::string("n+;a\0\x04\0\0\0", 9), 979},
      {std::string("n+;a\0\x04\0\0\0\0", 10), 979},
      {"n+;", 0},
      {"plain data", 0},
  };
  for (const auto &[bytes, error] : cases) {
    SCOPED_TRACE(bytes.size());
    Fill(request_, bytes, STORAGEREQUEST_COMPRESSED);
    int32_t got = -1;
    EXPECT_FALSE(StorageRequest_ParseHeader(request_, &got));
    EXPECT_EQ(got, error);
    EXPECT_EQ(StorageRequest_GetDataLength(request_), static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(StorageRequest_GetFlags(request_), STORAGEREQUEST_COMPRESSED);
  }
  // Exactly a header: no data, never a negative length.
  Fill(request_, std::string("n+;a\0\x01", 6), STORAGEREQUEST_COMPRESSED);
  int32_t error = -1;
  EXPECT_TRUE(StorageRequest_ParseHeader(request_, &error));
  EXPECT_EQ(StorageRequest_GetDataLength(request_), 0);
  EXPECT_EQ(StorageRequest_GetFlags(request_), STORAGEREQUEST_PADDED);
}

// A data length beyond the buffer (as a transfer counted twice leaves it)
// fails the read instead of moving bytes from past the buffer's end.
TEST_F(StorageRequestTest, DataLengthPastTheBufferFailsTheRead) {
  RepoOptions options;
  options.piece_size = 1024;
  Publish(options, {{"a", Repo_Bytes(1024, 1)}});
  Fill(request_, std::string("n+;a\0\x01", 6) + Repo_Bytes(100, 2), STORAGEREQUEST_COMPRESSED);
  int32_t size = StorageRequest_GetBufferSize(request_);
  StorageRequest_SetDataLength(request_, size + 1);
  int32_t error = -1;
  EXPECT_FALSE(StorageRequest_ParseHeader(request_, &error));
  EXPECT_EQ(error, 979);
  StorageRequest_SetDataLength(request_, size);
  EXPECT_TRUE(StorageRequest_ParseHeader(request_, &error));
  EXPECT_EQ(StorageRequest_GetDataLength(request_), size - 6);
}

TEST_F(StorageRequestTest, Xdelta3DeltasApplyAgainstTheSourceSegment) {
  if (!Tool_Available("xdelta3")) GTEST_SKIP() << "no xdelta3";
  std::string one = Repo_Bytes(60000, 5);
  std::string two = one;
  two.replace(9000, 50, Repo_Bytes(50, 6));    // piece 1
  two.replace(20500, 10, "0123456789");   // piece 2
  two.replace(40000, 4000, Repo_Bytes(4000, 7)); // piece 4 and 5
  RepoOptions options;
  options.piece_size = 8192;
  options.pad_align = 512;
  RepoContent base;
  ASSERT_TRUE(Repo_BuildFrom({{"f", one}, {"g", "tail"}}, options, &base));
  Publish(options, {{"f", two}, {"g", "tail"}});
  bool segment_after_start = false;
  for (int32_t k = 0; k < content_.PieceCount(); ++k) {
    SCOPED_TRACE(k);
    std::string object = Repo_DeltaObject(base, content_, k);
    ASSERT_FALSE(object.empty());
    StorageRequest_Reset(request_);
    ASSERT_TRUE(StorageRequest_AddPiece(request_, k));
    Fill(request_, object, STORAGEREQUEST_PADDED);
    int32_t error = 0;
    ASSERT_TRUE(StorageRequest_ParseHeader(request_, &error));
    int32_t first = -1, count = -1;
    ASSERT_TRUE(StorageRequest_PrepareDelta(request_, &first, &count));
    EXPECT_EQ(first, std::max(k - 1, 0));
    EXPECT_EQ(first + count - 1, std::min(k + 1, base.PieceCount() - 1));
    if (VCDiff_GetSourceSegmentPosition(request_->decoder) > 0) segment_after_start = true;
    StorageRequest *child = StorageRequest_Create();
    StorageRequest_SetChild(request_, child);
    std::string source = Repo_CompactRange(base, first, count);
    child->total = static_cast<int32_t>(source.size());
    Fill(child, source, 0);
    ASSERT_TRUE(StorageRequest_ApplyDelta(request_));
    EXPECT_FALSE(StorageRequest_HasFlag(request_, STORAGEREQUEST_DELTA));
    EXPECT_TRUE(Data(request_) == content_.CompactPiece(k));
    // A source segment beyond the child's data fails.
    int64_t end = VCDiff_GetSourceSegmentPosition(request_->decoder) + VCDiff_GetSourceSegmentSize(request_->decoder);
    if (end > 0) {
      StorageRequest_SetDataLength(child, static_cast<int32_t>(end - 1));
      StorageRequest_SetFlags(request_, STORAGEREQUEST_DELTA);
      EXPECT_FALSE(StorageRequest_ApplyDelta(request_));
    }
  }
  EXPECT_TRUE(segment_after_start);
  // A window that does not parse fails the preparation.
  Fill(request_, std::string("n+;a\0\x04\0\0\0\0\x01\xff\xff\xff", 14), STORAGEREQUEST_PADDED);
  int32_t error = 0, first = 0, count = 0;
  ASSERT_TRUE(StorageRequest_ParseHeader(request_, &error));
  EXPECT_FALSE(StorageRequest_PrepareDelta(request_, &first, &count));
}

TEST(StorageRequestDeathTest, BufferPointersMustBeGivenBackBeforeAReset) {
  EXPECT_DEATH(
      {
        StorageRequest *request = StorageRequest_Create();
        StorageRequest_AllocateBuffer(request);
        uint8_t *pointer = nullptr;
        StorageRequest_GetBuffer(request, 0, &pointer);
        StorageRequest_Reset(request);
      },
      "StorageRequest->BufferRefCount == 0");
  EXPECT_DEATH(
      {
        StorageRequest *request = StorageRequest_Create();
        StorageRequest_AddPiece(request, -1);
      },
      "Index >= 0");
}

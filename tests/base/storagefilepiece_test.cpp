// The file-piece storage source: one file per piece, named from the piece
// template. Pieces written through a storage are stored in the storage's
// layout and read back through the read chain (header, inflate, decrypt and
// digest included); a write replaces an older piece whole, never leaving
// its tail; names that leave the root or meet a link write nothing; erasing
// the last piece removes the emptied folders and the root.
#include "base/storagefilepiece.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/filelist.h"
#include "base/metafile.h"
#include "base/storage.h"
#include "base/storagerequest.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/ioworker.h"
#include "core/thread.h"
#include "core/webget.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/metafile_load.h"
#include "tests/support/openssl_tool.h"
#include "tests/support/repo_builder.h"
#include "tests/support/storage_harness.h"
#include "tests/support/webpool_harness.h"

namespace {

using Codes = StorageCodes;
constexpr StorageCompletion Record = StorageHarness_Record;

class StorageFilePieceTest : public StorageHarness {
protected:
  void SetUp() override {
    StorageHarness::SetUp();
    root_ = tree_.Path("pieces");
  }
  bool Configure(const std::string &flags, const std::string &format = "", const std::string &path = "") {
    NewStorage();
    Storage_SetLogCallback(storage_, &log_, StorageHarness_LogLine);
    TestRoot app("{\"storage.pieceFormat\": \"{targetInfoHash}/{targetDigest}.tarnopiece\"}");
    std::string dict = "{type: FILEPIECE, flags: \"" + flags + "\"" +
                       (path.empty() ? ", path: \"" + root_ + "\"" : path) +
                       (format.empty() ? "" : ", pieceFormat: \"" + format + "\"") + "}";
    TestRoot storage_dict(dict.c_str());
    return Storage_Configure(storage_, app.dict, storage_dict.dict, nullptr);
  }
  void Publish(const RepoOptions &options) {
    ASSERT_TRUE(Repo_BuildFrom({{"a", Repo_Bytes(3000, 1)}, {"b", Repo_Bytes(700, 2)}, {"c", Repo_Bytes(9000, 3)}},
                               options, &content_));
    ASSERT_EQ(StorageHarness_Load(&harness_, metafile_, content_), Codes(0, 0));
  }
  std::string PiecePath(int32_t k) {
    return root_ + "/" + content_.options.id + "/" + Hex_Encode(content_.digests[static_cast<size_t>(k)]) + ".tarnopiece";
  }
  // Every operation completes exactly once.
  Codes Wait(void *user) { return WaitOnce(user); }
  // Writes piece k given in its padded form.
  Codes Write(int32_t k) { return WritePiece(storage_, k); }
  Codes Read(int32_t k, std::string *data) { return ReadPiece(storage_, k, data); }
  Codes Erase(int32_t k) {
    void *slot = User();
    Storage_ErasePiece(storage_, metafile_, k, slot, Record);
    return Wait(slot);
  }

  TempTree tree_;
  std::string root_;
  StorageLogLines log_;
};

} // namespace

TEST_F(StorageFilePieceTest, PiecesAreStoredInTheStoragesLayoutAndReadBack) {
  RepoOptions options;
  options.piece_size = 4096;
  options.pad_align = 1000;
  Publish(options);
  struct Case {
    const char *flags;
    bool padded;
  };
  for (const Case &test : {Case{"pad", true}, Case{"", false}}) {
    SCOPED_TRACE(test.flags);
    ASSERT_TRUE(Configure(test.flags));
    for (int32_t k = 0; k < content_.PieceCount(); ++k) {
      SCOPED_TRACE(k);
      ASSERT_EQ(Write(k), Codes(0, 0));
      // Lengths plus paddings for a padded storage, lengths only otherwise.
      EXPECT_TRUE(ReadBinaryFile(PiecePath(k)) == (test.padded ? content_.PaddedPiece(k) : content_.CompactPiece(k)));
      std::string data;
      EXPECT_EQ(Read(k, &data), Codes(0, 0));
      EXPECT_TRUE(data == content_.PaddedPiece(k));
    }
    // Only the pieces are left: no temporary name survives a write.
    std::vector<std::string> want = {content_.options.id + "/"};
    for (int32_t k = 0; k < content_.PieceCount(); ++k)
      want.push_back(content_.options.id + "/" + Hex_Encode(content_.digests[static_cast<size_t>(k)]) + ".tarnopiece");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ListTree(root_), want);
    char path[1024];
    EXPECT_TRUE(StorageFilePiece_GetPiecePath(Storage_GetSourceObject(storage_), storage_, metafile_, 0, true,
                                              path, sizeof(path)));
    EXPECT_EQ(std::string(path), PiecePath(0));
    for (int32_t k = 0; k < content_.PieceCount(); ++k) ASSERT_EQ(Erase(k), Codes(0, 0));
    EXPECT_FALSE(PathExists(root_)); // the id folder and the root went with the last piece
    EXPECT_FALSE(StorageFilePiece_GetPiecePath(Storage_GetSourceObject(storage_), storage_, metafile_, 0, true,
                                               path, sizeof(path)));
  }
}

TEST_F(StorageFilePieceTest, StoredObjectsInEveryFormReadOnceAtTheFirstSegment) {
  for (int form = 0; form < 4; ++form) {
    SCOPED_TRACE(form);
    RepoOptions options;
    options.piece_size = 4096;
    options.pad_align = 1000;
    options.compression = form % 2 == 0 ? RepoCompression::kNone : RepoCompression::kGzip;
    options.padded = form < 2;
    Publish(options);
    ASSERT_TRUE(Configure("pad"));
    for (int32_t k = 0; k < content_.PieceCount(); ++k) tree_.Write(PiecePath(k).substr(tree_.root().size() + 1), Repo_PieceObject(content_, k));
    for (int32_t k = 0; k < content_.PieceCount(); ++k) {
      std::string data;
      EXPECT_EQ(Read(k, &data), Codes(0, 0)) << k;
      EXPECT_TRUE(data == content_.PaddedPiece(k)) << k;
    }
    // A missing piece fails the read with 964.
    unlink(PiecePath(0).c_str());
    std::string data;
    EXPECT_EQ(Read(0, &data).first, WEBGET_ERROR_OS);
    ReleaseStorage();
    ASSERT_EQ(system(("rm -rf '" + root_ + "'").c_str()), 0);
  }
}

TEST_F(StorageFilePieceTest, AWriteOverALongerPieceLeavesNoTail) {
  RepoOptions options;
  options.piece_size = 4096;
  Publish(options);
  ASSERT_TRUE(Configure("pad"));
  tree_.Write(PiecePath(1).substr(tree_.root().size() + 1), std::string(20000, 'x'));
  ASSERT_EQ(Write(1), Codes(0, 0));
  EXPECT_TRUE(ReadBinaryFile(PiecePath(1)) == content_.PaddedPiece(1));
  std::string data;
  EXPECT_EQ(Read(1, &data), Codes(0, 0));
  EXPECT_TRUE(data == content_.PaddedPiece(1));
}

TEST_F(StorageFilePieceTest, NamesThatLeaveTheRootOrMeetALinkWriteNothing) {
  RepoOptions options;
  options.piece_size = 4096;
  Publish(options);
  std::string outside = tree_.MakeDir("outside");
  // A template that climbs out of the root.
  ASSERT_TRUE(Configure("pad", "../outside/{targetDigest}"));
  EXPECT_EQ(Write(0).first, WEBGET_ERROR_OS);
  // The id folder swapped for a link.
  ASSERT_TRUE(Configure("pad"));
  tree_.MakeLink(outside, "pieces/" + content_.options.id);
  EXPECT_EQ(Write(0), Codes(WEBGET_ERROR_OS, 1921));
  EXPECT_EQ(Erase(0).first, WEBGET_ERROR_OS);
  EXPECT_EQ(ListTree(outside), std::vector<std::string>());
  // Erasing from whole files or completing them is not this source's work.
  FileEntry *entry = nullptr;
  FileList_GetFirst(MetaFile_GetFileList(metafile_), &entry);
  void *slot = User();
  Storage_EraseFile(storage_, MetaFile_GetFileList(metafile_), entry, slot, Record);
  EXPECT_EQ(Wait(slot), Codes(501, 0));
  slot = User();
  Storage_CompleteFile(storage_, MetaFile_GetFileList(metafile_), entry, slot, Record);
  EXPECT_EQ(Wait(slot), Codes(0, 0));
}

TEST_F(StorageFilePieceTest, ConfigurationWithoutAPathFails) {
  EXPECT_FALSE(Configure("", "", " "));
  EXPECT_EQ(log_.Count("Configuration dictionary missing path"), 1);
}

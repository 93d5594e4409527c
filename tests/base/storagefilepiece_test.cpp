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
#include "tests/support/repo_builder.h"
#include "tests/support/webpool_harness.h"

namespace {

using Codes = std::pair<int32_t, int32_t>;

uint32_t OwnerLoop(void *) {
  while (!Thread_WaitForStop(0)) {
    Thread_ProcessEvents();
    Thread_WaitForWake(2);
  }
  Thread_ProcessEvents();
  return 0;
}

struct Results {
  std::mutex lock;
  std::map<int, Codes> codes;
  std::map<int, int> calls;
};

struct UserSlot {
  Results *results;
  int id;
};

void Record(Storage *, void *user, void *, int32_t code, int32_t code_ex) {
  UserSlot *slot = static_cast<UserSlot *>(user);
  std::lock_guard<std::mutex> guard(slot->results->lock);
  slot->results->codes[slot->id] = {code, code_ex};
  slot->results->calls[slot->id]++;
}

std::vector<std::string> g_lines;
std::mutex g_lines_lock;
void LogLine(void *, const char *format, ...) {
  char line[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  std::lock_guard<std::mutex> guard(g_lines_lock);
  g_lines.push_back(line);
}

std::string Hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char ch : bytes) {
    text += digits[ch >> 4];
    text += digits[ch & 15];
  }
  return text;
}

class StorageFilePieceTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(IOWorker_Init());
    ASSERT_TRUE(Thread_Create(&owner_, nullptr, OwnerLoop));
    queue_ = Thread_GetEventQueue(Thread_GetId(owner_));
    metafile_ = MetaFile_Create();
    root_ = tree_.Path("pieces");
    std::lock_guard<std::mutex> guard(g_lines_lock);
    g_lines.clear();
  }
  void TearDown() override {
    ReleaseStorage();
    for (StorageRequest *&request : requests_) StorageRequest_Release(&request);
    MetaFile_Release(&metafile_);
    Thread_RequestStop(Thread_GetId(owner_));
    Thread_Join(-1, &owner_);
    EventQueue_Release(&queue_);
    IOWorker_Uninit();
  }
  void ReleaseStorage() {
    if (storage_ == nullptr) return;
    EXPECT_TRUE(harness_.PumpUntil([&] { return Storage_GetPendingRequests(storage_) == 0; }));
    Storage_Release(&storage_);
  }
  bool Configure(const std::string &flags, const std::string &format = "", const std::string &path = "") {
    ReleaseStorage();
    storage_ = Storage_Create();
    Storage_SetEventQueue(storage_, queue_);
    Storage_SetLogCallback(storage_, nullptr, LogLine);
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
    std::string path = harness_.home.Join("m" + std::to_string(++loads_) + ".json");
    ASSERT_TRUE(WriteBinaryFile(path, content_.metafile));
    ASSERT_EQ(MetaFile_LoadAndWait(&harness_, metafile_, "file://" + path), Codes(0, 0));
  }
  std::string PiecePath(int32_t k) {
    return root_ + "/" + content_.options.id + "/" + Hex(content_.digests[static_cast<size_t>(k)]) + ".tarnopiece";
  }
  StorageRequest *Request(int32_t piece) {
    StorageRequest *request = StorageRequest_Create();
    requests_.push_back(request);
    StorageRequest_SetMetaFile(request, metafile_);
    StorageRequest_AddPiece(request, piece);
    StorageRequest_AllocateBuffer(request);
    return request;
  }
  UserSlot *Slot() {
    slots_.push_back(std::make_unique<UserSlot>(UserSlot{&results_, static_cast<int>(slots_.size())}));
    return slots_.back().get();
  }
  Codes Wait(UserSlot *slot) {
    EXPECT_TRUE(harness_.PumpUntil([&] {
      std::lock_guard<std::mutex> guard(results_.lock);
      return results_.calls.count(slot->id) > 0;
    }));
    std::lock_guard<std::mutex> guard(results_.lock);
    EXPECT_EQ(results_.calls[slot->id], 1);
    return results_.codes[slot->id];
  }
  // Writes piece k given in its padded form.
  Codes Write(int32_t k) {
    StorageRequest *request = Request(k);
    std::string bytes = content_.PaddedPiece(k);
    uint8_t *pointer = nullptr;
    StorageRequest_GetBuffer(request, 0, &pointer);
    std::memcpy(pointer, bytes.data(), bytes.size());
    StorageRequest_ReleaseBuffer(request, &pointer);
    StorageRequest_SetDataLength(request, static_cast<int32_t>(bytes.size()));
    StorageRequest_SetFlags(request, STORAGE_FLAG_PAD);
    UserSlot *slot = Slot();
    Storage_Write(storage_, request, slot, Record);
    return Wait(slot);
  }
  Codes Read(int32_t k, std::string *data) {
    StorageRequest *request = Request(k);
    UserSlot *slot = Slot();
    Storage_Read(storage_, request, nullptr, slot, Record);
    Codes codes = Wait(slot);
    data->assign(reinterpret_cast<const char *>(request->buffer),
                 static_cast<size_t>(StorageRequest_GetDataLength(request)));
    return codes;
  }
  Codes Erase(int32_t k) {
    UserSlot *slot = Slot();
    Storage_ErasePiece(storage_, metafile_, k, slot, Record);
    return Wait(slot);
  }

  WebPoolHarness harness_;
  TempTree tree_;
  Thread *owner_ = nullptr;
  EventQueue *queue_ = nullptr;
  MetaFile *metafile_ = nullptr;
  Storage *storage_ = nullptr;
  RepoContent content_;
  std::string root_;
  std::vector<StorageRequest *> requests_;
  std::vector<std::unique_ptr<UserSlot>> slots_;
  Results results_;
  int loads_ = 0;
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
      want.push_back(content_.options.id + "/" + Hex(content_.digests[static_cast<size_t>(k)]) + ".tarnopiece");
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
  UserSlot *slot = Slot();
  Storage_EraseFile(storage_, MetaFile_GetFileList(metafile_), entry, slot, Record);
  EXPECT_EQ(Wait(slot), Codes(501, 0));
  slot = Slot();
  Storage_CompleteFile(storage_, MetaFile_GetFileList(metafile_), entry, slot, Record);
  EXPECT_EQ(Wait(slot), Codes(0, 0));
}

TEST_F(StorageFilePieceTest, ConfigurationWithoutAPathFails) {
  EXPECT_FALSE(Configure("", "", " "));
  std::lock_guard<std::mutex> guard(g_lines_lock);
  EXPECT_EQ(std::count(g_lines.begin(), g_lines.end(), "Configuration dictionary missing path"), 1);
}

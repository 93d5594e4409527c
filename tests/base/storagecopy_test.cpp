// The copy engine with real disk storages: a file storage over a builder
// tree as the remote, a file storage as the local installation and a
// file-piece storage as the pending area, driven on the main thread with
// the owner's callbacks from the test. Fetching fills the local tree with
// the builder's bytes and completes files strictly in list order with a
// bounded number in flight; flags 13 over a complete tree skips every
// piece; flags 15 takes pieces from the pending area without a remote read;
// masks, error responses (with their delays and the delta kind), the
// progress value and the trimmed piece-time average.
#include "base/storagecopy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/filelist.h"
#include "base/metafile.h"
#include "base/piecequeue.h"
#include "base/storage.h"
#include "base/storagerequest.h"
#include "core/bitfield.h"
#include "core/dictionary.h"
#include "core/ioworker.h"
#include "core/linux/clock.h"
#include "core/webget.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/metafile_load.h"
#include "tests/support/repo_builder.h"
#include "tests/support/storage_harness.h"
#include "tests/support/webpool_harness.h"

namespace {

using Codes = StorageCodes;

using ErrorCall = CopyErrorCall;
using Owner = CopyOwner;

class StorageCopyTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(IOWorker_Init());
    metafile_ = MetaFile_Create();
    tree_.Write("src/a/first.bin", Repo_Bytes(20000, 1));
    tree_.Write("src/a/second.txt", Repo_Bytes(100, 2));
    tree_.Write("src/b.dat", Repo_Bytes(9000, 3));
    tree_.Write("src/c/empty", "");
    for (int i = 0; i < 12; ++i) tree_.Write("src/d/f" + std::to_string(i), Repo_Bytes(700 + i, 10 + i));
    RepoOptions options;
    options.piece_size = 4096;
    options.pad_align = 512;
    ASSERT_TRUE(Repo_Build(tree_.Path("src"), options, &content_));
    ASSERT_EQ(StorageHarness_Load(&harness_, metafile_, content_), Codes(0, 0));
    owner_.remote = MakeStorage("file", tree_.Path("src"), &remote_log_);
    local_ = MakeStorage("file", tree_.Path("local"), &local_log_);
    pending_ = MakeStorage("filePiece", tree_.Path("pending"), &pending_log_);
    for (int i = 0; i < 4; ++i) owner_.pool.push_back(StorageRequest_Create());
  }
  void TearDown() override {
    if (copy_ != nullptr) {
      StorageCopy_Stop(copy_);
      Drain();
      StorageCopy_Release(&copy_);
    }
    for (Storage *storage : {owner_.remote, local_, pending_}) Storage_Release(&storage);
    for (StorageRequest *&request : owner_.pool) StorageRequest_Release(&request);
    MetaFile_Release(&metafile_);
    IOWorker_Uninit();
  }
  Storage *MakeStorage(const char *type, const std::string &path, StorageLogLines *log) {
    Storage *storage = Storage_Create();
    Storage_SetLogCallback(storage, log, StorageHarness_LogLine);
    std::string app = "{\"storage.partialExtension\": \".tarnopartial\", \"storage.lockDirectory\": \"\", "
                      "\"storage.skipTimestamp\": false, \"storage.skipAttributes\": false, "
                      "\"storage.selfUpdate\": false, "
                      "\"storage.pieceFormat\": \"{targetInfoHash}/{targetDigest}.tarnopiece\"}";
    std::string dict = std::string("{type: ") + type + ", flags: pad, path: \"" + path + "\"}";
    TestRoot app_config(app.c_str());
    TestRoot storage_dict(dict.c_str());
    EXPECT_TRUE(Storage_Configure(storage, app_config.dict, storage_dict.dict, nullptr));
    return storage;
  }
  // A fresh copy with the flags, ready to run.
  void NewCopy(int32_t flags, BitField *mask = nullptr, int32_t file_completes = 10) {
    if (copy_ != nullptr) StorageCopy_Release(&copy_);
    copy_ = StorageCopy_Create();
    StorageCopy_SetLogCallback(copy_, &copy_log_, StorageHarness_LogLine);
    StorageCopy_SetLocalStorage(copy_, local_);
    StorageCopy_SetPendingStorage(copy_, pending_);
    StorageCopy_SetTargetMetaFile(copy_, metafile_);
    StorageCopy_SetMask(copy_, mask);
    StorageCopy_SetFlags(copy_, flags);
    StorageCopy_SetFileCompletes(copy_, file_completes);
    StorageCopy_SetRequests(copy_, 4);
    owner_.Attach(copy_);
    StorageCopy_Configure(copy_);
    StorageCopy_Start(copy_);
  }
  // Steps the copy until it is complete; the most completions seen in flight.
  int32_t Run() {
    int32_t most = 0;
    EXPECT_TRUE(harness_.PumpUntil([&] {
      StorageCopy_Process(copy_);
      most = std::max(most, copy_->files_in_flight);
      for (FileComplete *record : copy_->data.pending_files)
        if (std::find(scheduled_.begin(), scheduled_.end(), record->entry->name) == scheduled_.end())
          scheduled_.push_back(record->entry->name);
      double progress = StorageCopy_GetProgress(copy_);
      EXPECT_GE(progress, 0.0);
      EXPECT_LE(progress, 1.0);
      return StorageCopy_IsComplete(copy_);
    }));
    Drain();
    return most;
  }
  void Drain() {
    harness_.PumpUntil([&] {
      for (Storage *storage : {owner_.remote, local_, pending_})
        if (Storage_GetPendingRequests(storage) != 0) return false;
      return true;
    });
  }
  int64_t Status(const char *key) {
    Dictionary *dict = Dictionary_Create();
    StorageCopy_GetStatus(copy_, dict);
    // Whole numbers as they are; fractions (progress, times) in thousandths.
    int64_t value = -1;
    double number = -1;
    int32_t kind = 0;
    Dictionary_GetKind(dict, key, &kind);
    if (kind == DICTIONARY_KIND_FLOAT64 && Dictionary_GetFloat64(dict, key, &number))
      value = static_cast<int64_t>(number * 1000 + (number < 0 ? -0.5 : 0.5));
    else
      Dictionary_GetInt64(dict, key, &value);
    Dictionary_Release(&dict);
    return value;
  }
  void ExpectLocalTree() {
    for (const RepoFile &file : content_.files) {
      SCOPED_TRACE(file.name);
      std::string path = tree_.Path("local/" + file.name);
      EXPECT_TRUE(ReadBinaryFile(path) ==
                  content_.stream.substr(static_cast<size_t>(file.offset), static_cast<size_t>(file.size)));
    }
  }
  std::vector<std::string> ListedNames() {
    std::vector<std::string> names;
    for (const RepoFile &file : content_.files) names.push_back(file.name);
    return names;
  }

  WebPoolHarness harness_;
  TempTree tree_;
  MetaFile *metafile_ = nullptr;
  RepoContent content_;
  Owner owner_;
  Storage *local_ = nullptr;
  Storage *pending_ = nullptr;
  StorageCopy *copy_ = nullptr;
  // Sources log from the I/O workers.
  StorageLogLines remote_log_, local_log_, pending_log_, copy_log_;
  std::vector<std::string> scheduled_; // file completions in the order they were scheduled
};

} // namespace

TEST_F(StorageCopyTest, FetchingFillsTheLocalTreeAndCompletesFilesInOrder) {
  NewCopy(STORAGECOPY_FLAG_LOCAL | STORAGECOPY_FLAG_FETCH | STORAGECOPY_FLAG_WRITE, nullptr, 2);
  int32_t most = Run();
  ExpectLocalTree();
  EXPECT_LE(most, 2);
  EXPECT_GE(most, 1);
  // Every file scheduled for completion once, in list order.
  EXPECT_EQ(scheduled_, ListedNames());
  EXPECT_EQ(Status("piecesWritten"), content_.PieceCount());
  EXPECT_EQ(Status("piecesSkipped"), 0);
  EXPECT_EQ(Status("filesComplete"), static_cast<int64_t>(content_.files.size()));
  EXPECT_EQ(Status("progress"), 1000);
  EXPECT_EQ(owner_.remote_reads, content_.PieceCount());
  // The local look-ups failed as missing pieces (kind 1, read) and were passed.
  EXPECT_FALSE(owner_.errors.empty());
  for (const ErrorCall &call : owner_.errors) {
    EXPECT_EQ(call.kind, STORAGECOPY_KIND_LOCAL);
    EXPECT_EQ(call.operation, STORAGECOPY_OPERATION_READ);
  }
  EXPECT_EQ(owner_.lent, 0);

  // Flags 13 again over the complete tree: every piece is found and skipped.
  owner_.remote_reads = 0;
  owner_.errors.clear();
  NewCopy(STORAGECOPY_FLAG_LOCAL | STORAGECOPY_FLAG_FETCH | STORAGECOPY_FLAG_WRITE);
  Run();
  EXPECT_EQ(owner_.remote_reads, 0);
  EXPECT_TRUE(owner_.errors.empty());
  EXPECT_EQ(Status("piecesSkipped"), content_.PieceCount());
  EXPECT_EQ(Status("piecesWritten"), 0);
  int64_t pieces_bytes = 0;
  for (int32_t length : content_.piece_lengths) pieces_bytes += length;
  EXPECT_EQ(Status("bytesSkipped"), pieces_bytes);
  EXPECT_EQ(copy_log_.CountPrefix("Piece Skipped (Exists)"), content_.PieceCount());
}

TEST_F(StorageCopyTest, StagedPiecesAreAppliedWithoutARemoteRead) {
  // Fetch into the pending area (files are completed there: nothing to do).
  NewCopy(STORAGECOPY_FLAG_FETCH | STORAGECOPY_FLAG_WRITE | STORAGECOPY_FLAG_TO_PENDING);
  Run();
  EXPECT_EQ(owner_.remote_reads, content_.PieceCount());
  EXPECT_FALSE(PathExists(tree_.Path("local")));
  // With 0x10 and the pending look-up, staged pieces are skipped.
  owner_.remote_reads = 0;
  NewCopy(STORAGECOPY_FLAG_PENDING | STORAGECOPY_FLAG_FETCH | STORAGECOPY_FLAG_WRITE | STORAGECOPY_FLAG_TO_PENDING);
  Run();
  EXPECT_EQ(owner_.remote_reads, 0);
  EXPECT_EQ(copy_log_.CountPrefix("Piece Skipped (Pending)"), content_.PieceCount());
  // Apply (15): each staged piece goes to the local tree without a remote read.
  owner_.errors.clear();
  NewCopy(STORAGECOPY_FLAG_LOCAL | STORAGECOPY_FLAG_PENDING | STORAGECOPY_FLAG_FETCH | STORAGECOPY_FLAG_WRITE);
  Run();
  EXPECT_EQ(owner_.remote_reads, 0);
  EXPECT_EQ(copy_log_.CountPrefix("Piece Pending ("), content_.PieceCount());
  EXPECT_EQ(Status("piecesWritten"), content_.PieceCount());
  ExpectLocalTree();
}

TEST_F(StorageCopyTest, MasksLeavePiecesOut) {
  struct Case {
    const char *name;
    int32_t masked; // how many leading pieces are masked (-1: no mask)
  };
  int32_t total = content_.PieceCount();
  for (const Case &test : {Case{"no mask", -1}, Case{"partial", 2}, Case{"full", total}}) {
    SCOPED_TRACE(test.name);
    ASSERT_EQ(system(("rm -rf '" + tree_.Path("local") + "'").c_str()), 0);
    owner_.remote_reads = 0;
    BitField *mask = nullptr;
    if (test.masked >= 0) {
      mask = BitField_Create();
      BitField_SetSize(mask, total);
      BitField_SetRange(mask, 0, test.masked);
    }
    NewCopy(STORAGECOPY_FLAG_FETCH | STORAGECOPY_FLAG_WRITE, mask);
    Run();
    int32_t masked = std::max(0, test.masked);
    EXPECT_EQ(owner_.remote_reads, total - masked);
    EXPECT_EQ(Status("piecesMasked"), masked);
    EXPECT_EQ(Status("piecesComplete"), total - masked);
    int64_t masked_bytes = 0;
    for (int32_t k = 0; k < masked; ++k) masked_bytes += content_.piece_lengths[static_cast<size_t>(k)];
    EXPECT_EQ(Status("bytesMasked"), masked_bytes);
    EXPECT_EQ(Status("progress"), 1000);
    if (mask != nullptr) BitField_Release(&mask);
  }
}

TEST_F(StorageCopyTest, ErrorResponsesRequeueRetryLaterOrGoOn) {
  // The remote fails its first read of each piece: once requeued, once
  // retried after a delay; the run still completes with the builder's bytes.
  Storage *bad = MakeStorage("file", tree_.Path("missing"), &remote_log_);
  owner_.once = bad;
  int failures = 0;
  owner_.answer = [&](const ErrorCall &call, double *resume) {
    if (call.kind != STORAGECOPY_KIND_REMOTE) return STORAGECOPY_RESPONSE_IGNORE;
    failures++;
    if (failures == 1) return STORAGECOPY_RESPONSE_REQUEUE;
    *resume = Time_GetMonotonicSeconds() + 0.2;
    return STORAGECOPY_RESPONSE_RETRY;
  };
  NewCopy(STORAGECOPY_FLAG_FETCH | STORAGECOPY_FLAG_WRITE);
  Run();
  ExpectLocalTree();
  EXPECT_EQ(failures, 1);
  int32_t errors = 0;
  // The failed piece carries its error (and is fetched without deltas).
  for (const ErrorCall &call : owner_.errors) {
    if (call.kind != STORAGECOPY_KIND_REMOTE) continue;
    EXPECT_EQ(call.code, WEBGET_ERROR_OS);
    ASSERT_TRUE(PieceQueue_GetErrorCount(copy_->copy_queue, call.piece, &errors));
    EXPECT_EQ(errors, 1);
  }
  Storage_Release(&bad);

  // A retry after a delay: the second failure waits for its resume time.
  owner_.errors.clear();
  ASSERT_EQ(system(("rm -rf '" + tree_.Path("local") + "'").c_str()), 0);
  bad = MakeStorage("file", tree_.Path("missing"), &remote_log_);
  owner_.once = bad;
  failures = 1;
  NewCopy(STORAGECOPY_FLAG_FETCH | STORAGECOPY_FLAG_WRITE);
  Run();
  ExpectLocalTree();
  EXPECT_EQ(failures, 2);
  Storage_Release(&bad);

  // A delta failure arrives negated: kind 3 with the positive code.
  owner_.errors.clear();
  owner_.answer = [](const ErrorCall &, double *) { return STORAGECOPY_RESPONSE_REQUEUE; };
  NewCopy(STORAGECOPY_FLAG_FETCH | STORAGECOPY_FLAG_WRITE);
  StorageRequest *request = owner_.pool.back();
  owner_.pool.pop_back();
  owner_.lent++;
  StorageRequest_Reset(request);
  StorageRequest_SetPieceIndex(request, 0);
  StorageRequest_SetState(request, 3);
  StorageCopy_RunState(copy_, request, 3, false, -WEBGET_ERROR_HASH_FAILURE, 0);
  ASSERT_EQ(owner_.errors.size(), 1u);
  EXPECT_EQ(owner_.errors[0].kind, STORAGECOPY_KIND_DELTA);
  EXPECT_EQ(owner_.errors[0].code, WEBGET_ERROR_HASH_FAILURE);
  EXPECT_EQ(owner_.lent, 0); // requeued: the request went back to its owner
}

TEST_F(StorageCopyTest, PieceTimesNeedTwentySamplesAndTrimTheExtremes) {
  NewCopy(STORAGECOPY_FLAG_FETCH | STORAGECOPY_FLAG_WRITE);
  for (int i = 0; i < 19; ++i) StorageCopy_AddSample(copy_, 1.0);
  double average = -1;
  EXPECT_FALSE(StorageCopy_GetPieceAverageTime(copy_, &average));
  EXPECT_EQ(StorageCopy_GetRemainingTime(copy_), -1);
  EXPECT_EQ(Status("pieceAverageTime"), 0);
  StorageCopy_AddSample(copy_, 4.0);
  ASSERT_TRUE(StorageCopy_GetPieceAverageTime(copy_, &average));
  EXPECT_DOUBLE_EQ(average, 23.0 / 20);
  // 100 samples: 25 tiny and 25 huge ones are left out of the mean.
  for (int i = 0; i < 100; ++i) StorageCopy_AddSample(copy_, i < 25 ? 0.001 : (i < 50 ? 1000.0 : 2.0));
  ASSERT_TRUE(StorageCopy_GetPieceAverageTime(copy_, &average));
  EXPECT_DOUBLE_EQ(average, 2.0);
  // Remaining: pieces left times the average over the requests in flight.
  EXPECT_DOUBLE_EQ(StorageCopy_GetRemainingTime(copy_), content_.PieceCount() * 2.0 / 4);
}

TEST_F(StorageCopyTest, PiecesUnchangedAgainstTheOldContentAreSkippedByTheMaskCheck) {
  // The installed content, copied into the local tree.
  NewCopy(STORAGECOPY_FLAG_FETCH | STORAGECOPY_FLAG_WRITE);
  Run();
  ExpectLocalTree();
  // The next content changes the bytes of one file, keeping every size.
  MetaFile *old_metafile = metafile_;
  RepoContent old_content = content_;
  tree_.Write("src/b.dat", Repo_Bytes(9000, 99));
  RepoOptions options = content_.options;
  ASSERT_TRUE(Repo_Build(tree_.Path("src"), options, &content_));
  metafile_ = MetaFile_Create();
  std::string path = harness_.home.Join("m2.json");
  ASSERT_TRUE(WriteBinaryFile(path, content_.metafile));
  ASSERT_EQ(MetaFile_LoadAndWait(&harness_, metafile_, "file://" + path), Codes(0, 0));
  int32_t changed = 0;
  for (int32_t k = 0; k < content_.PieceCount(); ++k)
    changed += content_.digests[static_cast<size_t>(k)] != old_content.digests[static_cast<size_t>(k)] ? 1 : 0;
  ASSERT_GT(changed, 0);
  ASSERT_LT(changed, content_.PieceCount());
  owner_.remote_reads = 0;
  NewCopy(STORAGECOPY_FLAG_LOCAL | STORAGECOPY_FLAG_FETCH | STORAGECOPY_FLAG_WRITE | STORAGECOPY_FLAG_MASK);
  StorageCopy_SetOldMetaFile(copy_, old_metafile);
  Run();
  EXPECT_EQ(copy_log_.CountPrefix("Piece Skipped (Mask)"), content_.PieceCount() - changed);
  EXPECT_EQ(owner_.remote_reads, changed);
  EXPECT_EQ(Status("piecesWritten"), changed);
  ExpectLocalTree();
  MetaFile_Release(&old_metafile);
}

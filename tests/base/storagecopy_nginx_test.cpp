// The copy engine with nginx as the remote: the builder's files (for the
// whole-file HTTP source) and its piece objects (for the per-piece source)
// served from 127.0.0.1, a file storage as the local installation and a
// file-piece storage as the pending area, all driven on the main thread
// with the owner's callbacks from the test. Each case runs against both
// remote kinds; nginx's access log tells what was really fetched.
#include "base/storagecopy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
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
#include "tests/support/dictionary_text.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/metafile_load.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/openssl_tool.h"
#include "tests/support/repo_builder.h"
#include "tests/support/storage_harness.h"
#include "tests/support/temp_home.h"
#include "tests/support/webpool_harness.h"

namespace {

using Codes = std::pair<int32_t, int32_t>;

// A flush runs events due within its window (0.1 s) ahead of their time;
// delayed retries go to the main thread's queue, as the copy's owner is the
// main thread here.
constexpr double kEarlyWindow = 0.15;

void Quiet(void *, const char *, ...) {}

using ErrorCall = CopyErrorCall;
using Owner = CopyOwner;

// The remote kinds: the whole-file source reads ranges of the files, the
// per-piece source one object per piece.
class StorageCopyNginxTest : public ::testing::TestWithParam<const char *> {
protected:
  void SetUp() override {
    if (!NginxPeer::Available()) GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(IOWorker_Init());
    io_ready_ = true;
    nginx_ = std::make_unique<NginxPeer>(harness_.home.Join("nginx"));
    log_path_ = harness_.home.Join("nginx/access.log");
    ASSERT_TRUE(nginx_->Start("access_log " + log_path_ + ";"));
    tree_.Write("src/a/first.bin", Repo_Bytes(20000, 1));
    tree_.Write("src/a/second one.txt", Repo_Bytes(100, 2));
    tree_.Write("src/b.dat", Repo_Bytes(9000, 3));
    tree_.Write("src/c/empty", "");
    for (int i = 0; i < 12; ++i) tree_.Write("src/d/f" + std::to_string(i), Repo_Bytes(700 + i, 10 + i));
    RepoOptions options;
    options.piece_size = 4096;
    options.pad_align = 512;
    metafile_ = Publish(options);
    ASSERT_NE(metafile_, nullptr);
    std::string base = std::string(GetParam()) == "http"
                           ? "{type: http, url: \"" + nginx_->Url("/files/") + "\"}"
                           : "{type: httpPiece, baseUrl: \"" + nginx_->Url("/pieces/") + "\", source: \"\"}";
    owner_.remote = MakeStorage(base);
    local_ = MakeStorage("{type: file, flags: pad, path: \"" + tree_.Path("local") + "\"}");
    pending_ = MakeStorage("{type: filePiece, flags: pad, path: \"" + tree_.Path("pending") + "\"}");
    for (int i = 0; i < 4; ++i) owner_.pool.push_back(StorageRequest_Create());
  }
  void TearDown() override {
    if (copy_ != nullptr) {
      StorageCopy_Stop(copy_);
      Drain();
      StorageCopy_Release(&copy_);
    }
    Drain();
    for (Storage *storage : {owner_.remote, bad_, local_, pending_})
      if (storage != nullptr) Storage_Release(&storage);
    // The HTTP sources delete their transfers on the main thread.
    int rounds = 0;
    harness_.PumpUntil([&] { return ++rounds > 4; });
    for (StorageRequest *&request : owner_.pool) StorageRequest_Release(&request);
    for (MetaFile *metafile : {metafile_, old_metafile_})
      if (metafile != nullptr) MetaFile_Release(&metafile);
    nginx_.reset();
    if (io_ready_) IOWorker_Uninit();
  }

  // Builds the source tree into content, puts its files and piece objects
  // where nginx serves them and loads its metafile.
  MetaFile *Publish(const RepoOptions &options) {
    if (!Repo_Build(tree_.Path("src"), options, &content_)) return nullptr;
    std::filesystem::path www = nginx_->content();
    for (const RepoFile &file : content_.files) {
      std::filesystem::path path = www / "files" / file.name;
      std::filesystem::create_directories(path.parent_path());
      if (!WriteBinaryFile(path.string(), content_.stream.substr(static_cast<size_t>(file.offset),
                                                                 static_cast<size_t>(file.size))))
        return nullptr;
    }
    for (int32_t k = 0; k < content_.PieceCount(); ++k) {
      std::filesystem::path path = www / "pieces" / content_.options.id /
                                   (Hex_Encode(content_.digests[static_cast<size_t>(k)]) + ".tarnopiece");
      std::filesystem::create_directories(path.parent_path());
      if (!WriteBinaryFile(path.string(), Repo_PieceObject(content_, k))) return nullptr;
    }
    std::string path = harness_.home.Join("m" + std::to_string(++loads_) + ".json");
    MetaFile *metafile = MetaFile_Create();
    if (!WriteBinaryFile(path, content_.metafile) ||
        MetaFile_LoadAndWait(&harness_, metafile, "file://" + path) != Codes(0, 0))
      MetaFile_Release(&metafile);
    return metafile;
  }
  Storage *MakeStorage(const std::string &dict) {
    Storage *storage = Storage_Create();
    Storage_SetLogCallback(storage, nullptr, Quiet);
    TestRoot app_config("{\"storage.partialExtension\": \".tarnopartial\", \"storage.lockDirectory\": \"\", "
                        "\"storage.skipTimestamp\": false, \"storage.skipAttributes\": false, "
                        "\"storage.selfUpdate\": false, "
                        "\"storage.pieceFormat\": \"{targetInfoHash}/{targetDigest}.tarnopiece\", "
                        "\"storage.deltaFormat\": \"{sourceInfoHash}/{targetDigest}.tarnodelta\"}");
    TestRoot storage_dict(dict.c_str());
    EXPECT_TRUE(Storage_Configure(storage, app_config.dict, storage_dict.dict, nullptr)) << dict;
    return storage;
  }
  // The remote kind's storage under another (missing) folder of nginx.
  Storage *MakeBadRemote() {
    std::string base = std::string(GetParam()) == "http"
                           ? "{type: http, url: \"" + nginx_->Url("/missing/") + "\"}"
                           : "{type: httpPiece, baseUrl: \"" + nginx_->Url("/missing/") + "\", source: \"\"}";
    bad_ = MakeStorage(base);
    return bad_;
  }
  bool WholeFile() const { return std::string(GetParam()) == "http"; }

  // A fresh copy with the flags, ready to run.
  void NewCopy(int32_t flags, BitField *mask = nullptr, int32_t file_completes = 10) {
    if (copy_ != nullptr) StorageCopy_Release(&copy_);
    // What the copy fetches is counted from here.
    MarkLog();
    copy_ = StorageCopy_Create();
    StorageCopy_SetLogCallback(copy_, this, CopyLog);
    StorageCopy_SetLocalStorage(copy_, local_);
    StorageCopy_SetPendingStorage(copy_, pending_);
    StorageCopy_SetTargetMetaFile(copy_, metafile_);
    StorageCopy_SetOldMetaFile(copy_, old_metafile_);
    StorageCopy_SetMask(copy_, mask);
    StorageCopy_SetFlags(copy_, flags);
    StorageCopy_SetFileCompletes(copy_, file_completes);
    StorageCopy_SetRequests(copy_, 4);
    owner_.Attach(copy_);
    ASSERT_TRUE(StorageCopy_Configure(copy_));
    ASSERT_TRUE(StorageCopy_Start(copy_));
    owner_.remote_reads = 0;
    owner_.errors.clear();
    scheduled_.clear();
    copy_lines_.clear();
  }
  // Marks the end of what nginx logged so far.
  void MarkLog() { EXPECT_TRUE(nginx_->LogMark(log_path_, &log_mark_)) << "nginx logged no mark"; }
  static void CopyLog(void *user, const char *format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    static_cast<StorageCopyNginxTest *>(user)->copy_lines_.push_back(line);
  }
  int CopyLines(const std::string &prefix) const {
    return static_cast<int>(std::count_if(copy_lines_.begin(), copy_lines_.end(),
                                          [&](const std::string &line) { return line.rfind(prefix, 0) == 0; }));
  }
  // Steps the copy until it is complete, checking on every tick that the
  // progress stays in 0..1, that no piece answered with a future resume time
  // is done before that time, and the completions scheduled; returns the
  // most completions seen in flight.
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
      double now = Time_GetMonotonicSeconds();
      for (const ErrorCall &call : owner_.errors)
        if (call.piece >= 0 && call.resume - kEarlyWindow > now) {
          EXPECT_FALSE(PieceQueue_IsRangeDone(copy_->copy_queue, call.piece, 1)) << call.piece << " now " << now << " resume " << call.resume;
        }
      return StorageCopy_IsComplete(copy_);
    }));
    Drain();
    return most;
  }
  void Drain() {
    harness_.PumpUntil([&] {
      for (Storage *storage : {owner_.remote, bad_, local_, pending_})
        if (storage != nullptr && Storage_GetPendingRequests(storage) != 0) return false;
      return true;
    });
  }
  int64_t Status(const char *key) {
    Dictionary *dict = Dictionary_Create();
    StorageCopy_GetStatus(copy_, dict);
    // Whole numbers as they are; fractions in thousandths.
    int64_t value = -1;
    double number = -1;
    int32_t kind = 0;
    Dictionary_GetKind(dict, key, &kind);
    if (kind == DICTIONARY_KIND_FLOAT64 && Dictionary_GetFloat64(dict, key, &number))
      value = static_cast<int64_t>(number * 1000 + 0.5);
    else
      Dictionary_GetInt64(dict, key, &value);
    Dictionary_Release(&dict);
    return value;
  }
  // What nginx answered since the copy was made: ok (200/206) and failed.
  std::pair<int, int> Fetches() const {
    std::string log = ReadTextFile(log_path_);
    std::istringstream in(log.substr(std::min(log_mark_, log.size())));
    int ok = 0, failed = 0;
    for (std::string line; std::getline(in, line);) {
      bool good = line.find("\" 200 ") != std::string::npos || line.find("\" 206 ") != std::string::npos;
      (good ? ok : failed)++;
    }
    return {ok, failed};
  }
  // Remote reads nginx saw: one object per piece, or at least one range per piece.
  void ExpectFetchedPieces(int32_t pieces) {
    std::pair<int, int> fetches = Fetches();
    if (WholeFile()) {
      EXPECT_GE(fetches.first, pieces);
    } else {
      EXPECT_EQ(fetches.first, pieces);
    }
    if (pieces == 0) {
      EXPECT_EQ(fetches.first, 0);
    }
  }
  void ExpectLocalTree() {
    for (const RepoFile &file : content_.files) {
      SCOPED_TRACE(file.name);
      std::string bytes = ReadBinaryFile(tree_.Path("local/" + file.name));
      EXPECT_TRUE(bytes == content_.stream.substr(static_cast<size_t>(file.offset), static_cast<size_t>(file.size)));
    }
  }
  std::vector<std::string> ListedNames() const {
    std::vector<std::string> names;
    for (const RepoFile &file : content_.files) names.push_back(file.name);
    return names;
  }
  int64_t PieceBytes(int32_t first, int32_t count) const {
    int64_t bytes = 0;
    for (int32_t k = first; k < first + count; ++k) bytes += content_.piece_lengths[static_cast<size_t>(k)];
    return bytes;
  }

  WebPoolHarness harness_;
  TempTree tree_;
  bool io_ready_ = false;
  std::unique_ptr<NginxPeer> nginx_;
  std::string log_path_;
  size_t log_mark_ = 0; // a byte offset in the access log
  int loads_ = 0;
  RepoContent content_;
  MetaFile *metafile_ = nullptr;
  MetaFile *old_metafile_ = nullptr;
  Owner owner_;
  Storage *bad_ = nullptr;
  Storage *local_ = nullptr;
  Storage *pending_ = nullptr;
  StorageCopy *copy_ = nullptr;
  std::vector<std::string> copy_lines_;
  std::vector<std::string> scheduled_; // file completions in the order they were scheduled
};

} // namespace

TEST_P(StorageCopyNginxTest, CopyFetchesEveryPieceThenFindsThemAllInPlace) {
  // Flags 13 into an empty tree, at most two completions in flight.
  NewCopy(STORAGECOPY_FLAG_LOCAL | STORAGECOPY_FLAG_FETCH | STORAGECOPY_FLAG_WRITE, nullptr, 2);
  int32_t most = Run();
  ExpectLocalTree();
  EXPECT_GE(most, 1);
  EXPECT_LE(most, 2);
  EXPECT_EQ(scheduled_, ListedNames());
  EXPECT_EQ(owner_.remote_reads, content_.PieceCount());
  ExpectFetchedPieces(content_.PieceCount());
  EXPECT_EQ(Fetches().second, 0);
  EXPECT_EQ(Status("piecesWritten"), content_.PieceCount());
  EXPECT_EQ(Status("filesComplete"), static_cast<int64_t>(content_.files.size()));
  EXPECT_EQ(Status("progress"), 1000);
  // Only the local look-ups failed (missing pieces), and were passed.
  for (const ErrorCall &call : owner_.errors) {
    EXPECT_EQ(call.kind, STORAGECOPY_KIND_LOCAL);
    EXPECT_EQ(call.operation, STORAGECOPY_OPERATION_READ);
  }
  EXPECT_EQ(owner_.lent, 0);

  // Flags 13 again: every piece is found in the local tree; nginx is not asked.
  NewCopy(STORAGECOPY_FLAG_LOCAL | STORAGECOPY_FLAG_FETCH | STORAGECOPY_FLAG_WRITE, nullptr, 0);
  Run();
  EXPECT_EQ(owner_.remote_reads, 0);
  ExpectFetchedPieces(0);
  EXPECT_TRUE(owner_.errors.empty());
  EXPECT_EQ(Status("piecesSkipped"), content_.PieceCount());
  EXPECT_EQ(Status("bytesSkipped"), PieceBytes(0, content_.PieceCount()));
  EXPECT_EQ(Status("piecesWritten"), 0);
  EXPECT_EQ(CopyLines("Piece Skipped (Exists)"), content_.PieceCount());
  ExpectLocalTree();
}

TEST_P(StorageCopyNginxTest, CompletionsFollowTheListWithTheirLimitInFlight) {
  for (int32_t limit : {1, 3, 10}) {
    SCOPED_TRACE(limit);
    ASSERT_EQ(system(("rm -rf '" + tree_.Path("local") + "'").c_str()), 0);
    NewCopy(STORAGECOPY_FLAG_FETCH | STORAGECOPY_FLAG_WRITE, nullptr, limit);
    int32_t most = Run();
    EXPECT_GE(most, 1);
    EXPECT_LE(most, limit);
    EXPECT_EQ(scheduled_, ListedNames());
    ExpectLocalTree();
  }
}

TEST_P(StorageCopyNginxTest, StagingIntoThePendingAreaThenApplyingIt) {
  // 0x10: fetched pieces go to the pending area; the local tree is not made.
  NewCopy(STORAGECOPY_FLAG_FETCH | STORAGECOPY_FLAG_WRITE | STORAGECOPY_FLAG_TO_PENDING);
  Run();
  EXPECT_EQ(owner_.remote_reads, content_.PieceCount());
  ExpectFetchedPieces(content_.PieceCount());
  EXPECT_FALSE(PathExists(tree_.Path("local")));
  EXPECT_EQ(Status("progress"), 1000);
  // 0x10 with the pending look-up: staged pieces are skipped; nginx is not asked.
  NewCopy(STORAGECOPY_FLAG_PENDING | STORAGECOPY_FLAG_FETCH | STORAGECOPY_FLAG_WRITE | STORAGECOPY_FLAG_TO_PENDING);
  Run();
  EXPECT_EQ(owner_.remote_reads, 0);
  ExpectFetchedPieces(0);
  EXPECT_EQ(CopyLines("Piece Skipped (Pending)"), content_.PieceCount());
  // Apply (15): every staged piece is written to the local tree without a fetch.
  NewCopy(STORAGECOPY_FLAG_LOCAL | STORAGECOPY_FLAG_PENDING | STORAGECOPY_FLAG_FETCH | STORAGECOPY_FLAG_WRITE);
  Run();
  EXPECT_EQ(owner_.remote_reads, 0);
  ExpectFetchedPieces(0);
  EXPECT_EQ(CopyLines("Piece Pending ("), content_.PieceCount());
  EXPECT_EQ(Status("piecesWritten"), content_.PieceCount());
  EXPECT_EQ(scheduled_, ListedNames());
  ExpectLocalTree();
}

TEST_P(StorageCopyNginxTest, UpdateFetchesOnlyThePiecesThatChanged) {
  NewCopy(STORAGECOPY_FLAG_LOCAL | STORAGECOPY_FLAG_FETCH | STORAGECOPY_FLAG_WRITE);
  Run();
  ExpectLocalTree();
  // The next content changes one file's bytes and keeps every size.
  old_metafile_ = metafile_;
  RepoContent old_content = content_;
  tree_.Write("src/b.dat", Repo_Bytes(9000, 99));
  metafile_ = Publish(old_content.options);
  ASSERT_NE(metafile_, nullptr);
  int32_t changed = 0;
  for (int32_t k = 0; k < content_.PieceCount(); ++k)
    changed += content_.digests[static_cast<size_t>(k)] != old_content.digests[static_cast<size_t>(k)] ? 1 : 0;
  ASSERT_GT(changed, 0);
  ASSERT_LT(changed, content_.PieceCount());
  // Flags 45: the unchanged pieces are left out before any look-up.
  NewCopy(STORAGECOPY_FLAG_LOCAL | STORAGECOPY_FLAG_FETCH | STORAGECOPY_FLAG_WRITE | STORAGECOPY_FLAG_MASK);
  Run();
  EXPECT_EQ(CopyLines("Piece Skipped (Mask)"), content_.PieceCount() - changed);
  EXPECT_EQ(owner_.remote_reads, changed);
  ExpectFetchedPieces(changed);
  EXPECT_EQ(Status("piecesWritten"), changed);
  EXPECT_EQ(Status("progress"), 1000);
  ExpectLocalTree();
}

TEST_P(StorageCopyNginxTest, MasksLeavePiecesOutOfTheFetch) {
  struct Case {
    const char *name;
    int32_t masked; // leading pieces masked; -1: no mask
  };
  int32_t total = content_.PieceCount();
  for (const Case &test : {Case{"none", -1}, Case{"partial", total / 2}, Case{"full", total}}) {
    SCOPED_TRACE(test.name);
    ASSERT_EQ(system(("rm -rf '" + tree_.Path("local") + "'").c_str()), 0);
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
    ExpectFetchedPieces(total - masked);
    EXPECT_EQ(Status("piecesMasked"), masked);
    EXPECT_EQ(Status("bytesMasked"), PieceBytes(0, masked));
    EXPECT_EQ(Status("piecesComplete"), total - masked);
    // Every piece masked: nothing to divide by, and the copy is whole.
    EXPECT_EQ(Status("progress"), 1000);
    if (mask != nullptr) BitField_Release(&mask);
  }
}

TEST_P(StorageCopyNginxTest, FailedFetchesAreRequeuedRetriedOrPassedAsAnswered) {
  struct Case {
    const char *name;
    int32_t response;
    double delay;    // seconds to the resume time answered
    bool refetched;  // the failed piece is fetched again from the good remote
  };
  const Case cases[] = {
      {"requeue at once", STORAGECOPY_RESPONSE_REQUEUE, 0, true},
      {"requeue later", STORAGECOPY_RESPONSE_REQUEUE, 0.4, true},
      {"retry at once", STORAGECOPY_RESPONSE_RETRY, 0, true},
      {"retry later", STORAGECOPY_RESPONSE_RETRY, 0.4, true},
      {"ignore", STORAGECOPY_RESPONSE_IGNORE, 0, false},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.name);
    ASSERT_EQ(system(("rm -rf '" + tree_.Path("local") + "'").c_str()), 0);
    // The first fetch goes to a folder nginx does not have: 404.
    if (bad_ != nullptr) Storage_Release(&bad_);
    int remote_failures = 0;
    owner_.answer = [&](const ErrorCall &call, double *resume) -> int32_t {
      if (call.kind != STORAGECOPY_KIND_REMOTE) return STORAGECOPY_RESPONSE_IGNORE;
      remote_failures++;
      if (test.delay > 0) *resume = Time_GetMonotonicSeconds() + test.delay;
      return test.response;
    };
    NewCopy(STORAGECOPY_FLAG_FETCH | STORAGECOPY_FLAG_WRITE);
    owner_.once = MakeBadRemote();
    Run();
    EXPECT_EQ(remote_failures, 1);
    int32_t failed = -1;
    for (const ErrorCall &call : owner_.errors)
      if (call.kind == STORAGECOPY_KIND_REMOTE) failed = call.piece;
    ASSERT_GE(failed, 0);
    int32_t errors = -1;
    ASSERT_TRUE(PieceQueue_GetErrorCount(copy_->copy_queue, failed, &errors));
    std::pair<int, int> fetches = Fetches();
    EXPECT_GE(fetches.second, 1); // the 404
    if (test.refetched) {
      // The failure is counted against the piece; the good remote brings the bytes.
      EXPECT_EQ(errors, 1);
      EXPECT_EQ(owner_.remote_reads, content_.PieceCount() + 1);
      ExpectLocalTree();
      EXPECT_EQ(Status("filesComplete"), static_cast<int64_t>(content_.files.size()));
    } else {
      // Passed: no error counted, no second fetch, and the run still ends.
      EXPECT_EQ(errors, 0);
      EXPECT_EQ(owner_.remote_reads, content_.PieceCount());
    }
    EXPECT_EQ(Status("progress"), 1000);
    EXPECT_EQ(owner_.lent, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Remotes, StorageCopyNginxTest, ::testing::Values("http", "httpPiece"),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

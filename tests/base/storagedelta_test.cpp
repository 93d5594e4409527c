// The delta reader over real storages: a file storage holding an installed
// tree (the builder's first version) supplies the source pieces of the
// xdelta3 deltas a file-piece storage serves for the second version, each
// target piece decodes to the builder's bytes and neighbouring pieces hit
// the offset cache, also when they are read at once; a damaged installed file fails the read with the
// source's code. Hand-made delta headers that name pieces outside the
// installed list (counted in 64 bits) or more than 256 MiB of them, or a
// malformed window, complete at once with 988 and read nothing.
#include "base/storagedelta.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/metafile.h"
#include "base/offsetcache.h"
#include "base/storage.h"
#include "base/storagerequest.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/webget.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/metafile_load.h"
#include "tests/support/openssl_tool.h"
#include "tests/support/repo_builder.h"
#include "tests/support/storage_harness.h"

namespace {

using Codes = StorageCodes;

// A delta read's completions, made on the owner thread and read by the test's.
struct DeltaResult {
  std::mutex lock;
  int calls = 0;
  Codes codes{-1, -1};
  int calls_at_return = -1; // completions made before StorageDelta_Read returned

  int Calls() {
    std::lock_guard<std::mutex> guard(lock);
    return calls;
  }
  Codes Result() {
    std::lock_guard<std::mutex> guard(lock);
    return codes;
  }
};

void RecordDelta(StorageDelta *, StorageRequest *, StorageOperation *operation, int32_t code, int32_t code_ex) {
  DeltaResult *result = static_cast<DeltaResult *>(static_cast<void *>(operation));
  std::lock_guard<std::mutex> guard(result->lock);
  result->calls++;
  result->codes = {code, code_ex};
}

// A StorageDelta_Read started where the delta runs: on the owner thread.
struct OwnerRead {
  StorageDelta *delta;
  StorageRequest *request;
  DeltaResult *result;
  std::atomic<bool> returned{false};
};

void StartOwnerRead(void *context, void *) {
  OwnerRead *read = static_cast<OwnerRead *>(context);
  StorageDelta_Read(read->delta, read->request, reinterpret_cast<StorageOperation *>(read->result), RecordDelta);
  read->result->calls_at_return = read->result->Calls();
  read->returned.store(true);
}

// The owner's delta-source function: the reader's codes reach the remote
// read negated.
void FeedFromDelta(Storage *, void *user, StorageOperation *operation) {
  StorageDelta *delta = static_cast<StorageDelta *>(user);
  StorageDelta_Read(delta, static_cast<StorageRequest *>(operation->data), operation,
                    [](StorageDelta *, StorageRequest *, StorageOperation *waiting, int32_t code, int32_t code_ex) {
                      Storage_CompleteOperation(waiting, -code, code_ex);
                    });
}

class StorageDeltaTest : public StorageHarness {
protected:
  void SetUp() override {
    StorageHarness::SetUp();
    delta_ = StorageDelta_Create();
    StorageDelta_SetLogCallback(delta_, &log_, StorageHarness_LogLine);
    installed_ = MetaFile_Create();
  }
  void TearDown() override {
    if (local_ != nullptr) {
      EXPECT_TRUE(harness_.PumpUntil([&] { return Storage_GetPendingRequests(local_) == 0; }));
      Storage_Release(&local_);
    }
    StorageDelta_Release(&delta_);
    StorageHarness::TearDown();
    MetaFile_Release(&installed_);
  }
  // The first version installed as plain files under tree_/installed, read
  // through a file storage.
  void Install(const std::vector<std::pair<std::string, std::string>> &entries, const RepoOptions &options) {
    ASSERT_TRUE(Repo_BuildFrom(entries, options, &base_));
    for (const auto &entry : entries) tree_.Write("installed/" + entry.first, entry.second);
    ASSERT_EQ(StorageHarness_Load(&harness_, installed_, base_), Codes(0, 0));
    Local(tree_.Path("installed"));
  }
  // The delta's source: a file storage over path.
  void Local(const std::string &path) {
    local_ = Storage_Create();
    Storage_SetEventQueue(local_, queue_);
    ASSERT_TRUE(StorageHarness_ConfigureAt(local_, "File", path, tree_.Path("lock") + "/"));
    StorageDelta_SetSourceStorage(delta_, local_);
  }
  // Starts a delta read of request on the owner thread, and waits until the
  // call has returned there.
  void ReadOnOwner(StorageRequest *request, DeltaResult *result) {
    OwnerRead read{delta_, request, result};
    ASSERT_TRUE(EventQueue_Post(queue_, &read, nullptr, 0, StartOwnerRead, "storagedelta_test", __LINE__));
    ASSERT_TRUE(harness_.PumpUntil([&] { return read.returned.load(); }));
  }
  bool ConfigureDelta(const char *app_literal, const char *dict_literal) {
    TestRoot app(app_literal);
    TestRoot dict(dict_literal);
    return StorageDelta_Configure(delta_, app.dict, dict.dict);
  }
  // A file-piece storage in storage_ serving objects by target digest.
  void Serve(const std::vector<std::string> &objects) {
    NewStorage();
    Storage_SetLogCallback(storage_, &log_, StorageHarness_LogLine);
    for (size_t k = 0; k < objects.size(); ++k)
      tree_.Write("remote/" + content_.options.id + "/" + Hex_Encode(content_.digests[k]) + ".tarnopiece", objects[k]);
    ASSERT_TRUE(StorageHarness_ConfigureAt(storage_, "FilePiece", tree_.Path("remote"), tree_.Path("lock") + "/",
                                           "vcdiff"));
    Storage_SetDeltaSourceCallback(storage_, delta_, FeedFromDelta);
  }
  // File "a" installed as a and published as a2, in pieces of 8 KiB, with a
  // cache of 1 MiB; every target piece is served as a delta against the
  // installed pieces on either side of it.
  void ServeDeltasOfOneFile(const std::string &a, const std::string &a2) {
    RepoOptions options;
    options.piece_size = 8192;
    options.id = "content-1";
    Install({{"a", a}}, options);
    ASSERT_TRUE(ConfigureDelta("{\"storage.deltaCacheSize\": 1048576}", "{}"));
    options.id = "content-2";
    Publish(options, {{"a", a2}});
    std::vector<std::string> objects;
    for (int32_t k = 0; k < content_.PieceCount(); ++k) {
      objects.push_back(Repo_DeltaObject(base_, content_, k));
      ASSERT_FALSE(objects.back().empty()) << k;
    }
    Serve(objects);
  }
  // Reads target piece k through the remote storage, its source request
  // set to the installed metafile.
  Codes ReadTarget(int32_t k, std::string *data) {
    StorageRequest *request = StorageRequest_Create();
    requests_.push_back(request);
    return ReadInto(request, k, true, data);
  }
  // Reads target piece k into request as the repository hands a piece out:
  // the request reset (and its source request with it), the piece added,
  // deltas allowed or not. A request without a source request gets a fresh
  // one set to the installed metafile.
  Codes ReadInto(StorageRequest *request, int32_t k, bool deltas, std::string *data) {
    StorageRequest_Reset(request);
    StorageRequest_SetMetaFile(request, metafile_);
    StorageRequest_AddPiece(request, k);
    StorageRequest_AllocateBuffer(request);
    StorageRequest_SetDeltaAllowed(request, deltas);
    if (StorageRequest_GetChild(request) == nullptr) {
      StorageRequest *source = StorageRequest_Create();
      StorageRequest_SetMetaFile(source, installed_);
      StorageRequest_SetChild(request, source);
    }
    void *user = User();
    Storage_Read(storage_, request, nullptr, user, StorageHarness_Record);
    Codes codes = WaitOnce(user);
    *data = Data(request);
    return codes;
  }
  // Where Serve put the object of target piece k.
  std::string ServedPath(int32_t k) {
    return "remote/" + content_.options.id + "/" + Hex_Encode(content_.digests[static_cast<size_t>(k)]) + ".tarnopiece";
  }
  // A request for piece holding object (a piece header and a window) as the
  // remote read leaves it, its header parsed, and a source request on the
  // installed metafile; NULL when the header does not parse.
  StorageRequest *WithDelta(int32_t piece, const std::string &object) {
    StorageRequest *request = Request(piece);
    uint8_t *pointer = nullptr;
    StorageRequest_GetBuffer(request, 0, &pointer);
    std::memcpy(pointer, object.data(), object.size());
    StorageRequest_ReleaseBuffer(request, &pointer);
    StorageRequest_SetDataLength(request, static_cast<int32_t>(object.size()));
    int32_t error = 0;
    if (!StorageRequest_ParseHeader(request, &error)) return nullptr;
    StorageRequest *source = StorageRequest_Create();
    StorageRequest_SetMetaFile(source, installed_);
    StorageRequest_SetChild(request, source);
    return request;
  }
  int64_t CacheStatus(const char *key) {
    Dictionary *dict = Dictionary_Create();
    StorageDelta_GetStatus(delta_, dict);
    int64_t value = -1;
    Dictionary *cache = nullptr;
    if (Dictionary_GetDictionary(dict, "cache", &cache)) Dictionary_GetInt64(cache, key, &value);
    Dictionary_Release(&dict);
    return value;
  }

  TempTree tree_;
  StorageDelta *delta_ = nullptr;
  MetaFile *installed_ = nullptr;
  Storage *local_ = nullptr;
  RepoContent base_;
  StorageLogLines log_;
};

TEST_F(StorageDeltaTest, TargetPiecesDecodeAgainstTheInstalledTree) {
  if (!Tool_Available("xdelta3")) GTEST_SKIP() << "no xdelta3";
  RepoOptions options;
  options.piece_size = 8192;
  options.id = "content-1";
  std::string a = Repo_Bytes(20000, 1), b = Repo_Bytes(5000, 2), c = Repo_Bytes(30000, 3);
  Install({{"a", a}, {"b", b}, {"c", c}}, options);
  ASSERT_TRUE(ConfigureDelta("{\"storage.deltaCacheSize\": 1048576}", "{}"));
  std::string a2 = a, c2 = c;
  a2.replace(9000, 300, Repo_Bytes(300, 9));
  c2.insert(12000, Repo_Bytes(700, 10));
  c2.erase(25000, 400);
  options.id = "content-2";
  Publish(options, {{"a", a2}, {"b", b}, {"c", c2}});
  std::vector<std::string> objects;
  for (int32_t k = 0; k < content_.PieceCount(); ++k) {
    objects.push_back(Repo_DeltaObject(base_, content_, k));
    ASSERT_FALSE(objects.back().empty()) << k;
  }
  Serve(objects);
  for (int32_t k = 0; k < content_.PieceCount(); ++k) {
    SCOPED_TRACE(k);
    std::string data;
    ASSERT_EQ(ReadTarget(k, &data), Codes(0, 0));
    EXPECT_TRUE(data == content_.PaddedPiece(k));
  }
  // Each target piece but the first reads two source pieces its neighbour read.
  EXPECT_GT(CacheStatus("hits"), 0);
  EXPECT_GT(CacheStatus("misses"), 0);
  EXPECT_GT(StorageDelta_GetReadBytes(delta_), 0);
  // A damaged installed file fails its piece's digest: the source read's
  // code reaches the remote read, negated.
  StorageDelta_Reset(delta_);
  EXPECT_EQ(CacheStatus("hits"), 0);
  EXPECT_EQ(StorageDelta_GetReadBytes(delta_), 0);
  tree_.Write("installed/a", Repo_Bytes(20000, 77));
  std::string data;
  EXPECT_EQ(ReadTarget(0, &data).first, -WEBGET_ERROR_HASH_FAILURE);
  EXPECT_EQ(StorageDelta_GetReadBytes(delta_), 0);
}

// The repository reads many target pieces at once. Their source reads run
// one after the other, so that each finds in the cache the source pieces the
// one before read: an insertion at the front shifts every target piece
// across two source pieces, and still no source piece is read from the disk
// twice, every piece decodes and gives its source pieces' buffer back.
TEST_F(StorageDeltaTest, TargetPiecesReadAtOnceReadEachSourcePieceOnce) {
  if (!Tool_Available("xdelta3")) GTEST_SKIP() << "no xdelta3";
  std::string a = Repo_Bytes(8 * 8192, 1);
  ASSERT_NO_FATAL_FAILURE(ServeDeltasOfOneFile(a, Repo_Bytes(100, 9) + a.substr(0, a.size() - 100)));
  std::vector<std::pair<StorageRequest *, void *>> reads;
  for (int32_t k = 0; k < content_.PieceCount(); ++k) {
    StorageRequest *request = StorageRequest_Create();
    requests_.push_back(request);
    StorageRequest_SetMetaFile(request, metafile_);
    StorageRequest_AddPiece(request, k);
    StorageRequest_AllocateBuffer(request);
    StorageRequest *source = StorageRequest_Create();
    StorageRequest_SetMetaFile(source, installed_);
    StorageRequest_SetChild(request, source);
    void *user = User();
    Storage_Read(storage_, request, nullptr, user, StorageHarness_Record);
    reads.emplace_back(request, user);
  }
  for (int32_t k = 0; k < content_.PieceCount(); ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(WaitOnce(reads[static_cast<size_t>(k)].second), Codes(0, 0));
    EXPECT_TRUE(Data(reads[static_cast<size_t>(k)].first) == content_.PaddedPiece(k));
    // Decoded, the piece needs its source pieces no more: their buffer is
    // returned rather than held by every request until its next delta.
    EXPECT_EQ(StorageRequest_GetBufferSize(StorageRequest_GetChild(reads[static_cast<size_t>(k)].first)), 0);
  }
  EXPECT_LE(CacheStatus("misses"), base_.PieceCount());
  EXPECT_GT(CacheStatus("hits"), 0);
}

// A header names the installed pieces on either side of the target's, but a
// window copies only from its source segment: only the pieces that segment
// reaches are read. 100 bytes inserted into piece 2 leave targets 0 to 2
// copying from one piece each and shift target 3 across pieces 2 and 3.
TEST_F(StorageDeltaTest, OnlyTheSourcePiecesAWindowCopiesFromAreRead) {
  if (!Tool_Available("xdelta3")) GTEST_SKIP() << "no xdelta3";
  std::string a = Repo_Bytes(4 * 8192, 1);
  std::string a2 = a;
  a2.insert(2 * 8192 + 50, Repo_Bytes(100, 9));
  ASSERT_NO_FATAL_FAILURE(ServeDeltasOfOneFile(a, a2));
  ASSERT_EQ(content_.PieceCount(), 5);
  const int32_t pieces_read[] = {1, 1, 1, 2, 1};
  for (int32_t k = 0; k < content_.PieceCount(); ++k) {
    SCOPED_TRACE(k);
    StorageDelta_Reset(delta_);
    std::string data;
    ASSERT_EQ(ReadTarget(k, &data), Codes(0, 0));
    EXPECT_TRUE(data == content_.PaddedPiece(k));
    EXPECT_EQ(StorageDelta_GetReadBytes(delta_), pieces_read[k] * 8192);
  }
  // A damaged piece the window does not copy from fails nothing: piece 1 is
  // named by target 2's header and left unread.
  tree_.Write("installed/a", a.substr(0, 8192) + Repo_Bytes(8192, 77) + a.substr(2 * 8192));
  StorageDelta_Reset(delta_);
  std::string data;
  ASSERT_EQ(ReadTarget(2, &data), Codes(0, 0));
  EXPECT_TRUE(data == content_.PaddedPiece(2));
  EXPECT_EQ(ReadTarget(1, &data).first, -WEBGET_ERROR_HASH_FAILURE);
}

// Each source read leaves its pieces' bytes (lent from the cache, here after
// reading them into it) held until its piece decodes, which happens
// elsewhere (an I/O worker): the next read waits until they go, and then
// starts on the owner's thread. A read that failed gives its bytes back by
// itself, so the one after it does not wait for anything.
TEST_F(StorageDeltaTest, ASourceReadWaitsUntilTheSourceBufferBeforeItGoes) {
  if (!Tool_Available("xdelta3")) GTEST_SKIP() << "no xdelta3";
  std::string a = Repo_Bytes(4 * 8192, 1);
  std::string a2 = a;
  for (int32_t k = 0; k < 4; ++k) a2.replace(static_cast<size_t>(k) * 8192 + 100, 50, Repo_Bytes(50, 10 + k));
  ASSERT_NO_FATAL_FAILURE(ServeDeltasOfOneFile(a, a2));
  auto with_delta = [&](int32_t k) { return WithDelta(k, Repo_DeltaObject(base_, content_, k)); };
  auto read = [&](StorageRequest *request, DeltaResult *result) { ReadOnOwner(request, result); };
  auto settled = [&] { return harness_.PumpUntil([&] { return Storage_GetPendingRequests(local_) == 0; }); };
  StorageRequest *first = with_delta(0);
  StorageRequest *second = with_delta(1);
  ASSERT_TRUE(first != nullptr && second != nullptr);
  DeltaResult first_result, second_result;
  read(first, &first_result);
  read(second, &second_result);
  ASSERT_TRUE(harness_.PumpUntil([&] { return first_result.Calls() > 0; }));
  EXPECT_EQ(first_result.Result(), Codes(0, 0));
  EXPECT_TRUE(StorageRequest_IsLent(StorageRequest_GetChild(first)));
  ASSERT_TRUE(settled());
  EXPECT_EQ(second_result.Calls(), 0);
  std::thread([&] { StorageRequest_FreeBuffer(StorageRequest_GetChild(first)); }).join();
  ASSERT_TRUE(harness_.PumpUntil([&] { return second_result.Calls() > 0; }));
  EXPECT_EQ(second_result.Result(), Codes(0, 0));

  // The installed piece 2 damaged: its read fails, and the read queued after
  // it runs while nothing else is given back.
  tree_.Write("installed/a", a.substr(0, 2 * 8192) + Repo_Bytes(8192, 77) + a.substr(3 * 8192));
  StorageDelta_ClearCache(delta_);
  std::thread([&] { StorageRequest_FreeBuffer(StorageRequest_GetChild(second)); }).join();
  ASSERT_TRUE(settled());
  StorageRequest *failing = with_delta(2);
  StorageRequest *after = with_delta(3);
  ASSERT_TRUE(failing != nullptr && after != nullptr);
  DeltaResult failing_result, after_result;
  read(failing, &failing_result);
  read(after, &after_result);
  ASSERT_TRUE(harness_.PumpUntil([&] { return after_result.Calls() > 0; }));
  EXPECT_EQ(failing_result.Result().first, WEBGET_ERROR_HASH_FAILURE);
  EXPECT_EQ(StorageRequest_GetBufferSize(StorageRequest_GetChild(failing)), 0);
  EXPECT_FALSE(StorageRequest_IsLent(StorageRequest_GetChild(failing)));
  EXPECT_EQ(after_result.Result(), Codes(0, 0));
}

// A source whose pieces the cache holds is lent from it, not read: the
// installed file damaged after its pieces were cached changes nothing. Bytes
// the cache holds unchecked are hashed where they lie before a window copies
// from them, and marked checked once they pass; bytes that fail fail the
// piece, as reading them would. Pieces the cache lacks are read into it
// first, and a read of them that fails fails the piece. Every pin and buffer
// goes when the piece has decoded or failed.
TEST_F(StorageDeltaTest, SourcePiecesAreLentFromTheCacheOnceChecked) {
  if (!Tool_Available("xdelta3")) GTEST_SKIP() << "no xdelta3";
  std::string a = Repo_Bytes(4 * 8192, 1);
  std::string a2 = a;
  a2.insert(8192 + 50, Repo_Bytes(100, 9));
  ASSERT_NO_FATAL_FAILURE(ServeDeltasOfOneFile(a, a2));
  OffsetCache *cache = StorageDelta_GetCache(delta_);
  PieceList *installed = MetaFile_GetPieceList(installed_);
  auto cache_piece = [&](int32_t k, const std::string &bytes) {
    ASSERT_TRUE(OffsetCache_Store(cache, int64_t{k} * 8192, bytes.data(), 8192));
  };
  auto checked = [&](int32_t k) {
    uint8_t check[OFFSETCACHE_CHECK_SIZE];
    int32_t size = Storage_GetPieceCheck(installed, k, check);
    std::string out(8192, '\0');
    bool verified = false;
    return OffsetCache_LookupVerified(cache, int64_t{k} * 8192, out.data(), 8192, check, size, &verified) && verified;
  };
  struct Case {
    const char *name;
    std::vector<int32_t> cached;  // installed pieces in the cache, unchecked
    int32_t damaged;              // a cached piece stored with other bytes, or -1
    bool file_damaged;            // the installed file overwritten once cached
    Codes codes[2];               // of targets 1 and 2
  };
  const Codes ok(0, 0), bad(-WEBGET_ERROR_HASH_FAILURE, 0);
  const Case cases[] = {
      {"every piece cached, the file gone bad", {0, 1, 2, 3}, -1, true, {ok, ok}},
      {"pieces the cache lacks read into it", {0}, -1, false, {ok, ok}},
      {"a cached piece that is not the installed one", {0, 1, 2, 3}, 1, false, {bad, bad}},
      // Target 2 also copies from piece 2, which the cache lacks: its read fails.
      {"a piece the cache lacks gone bad on the disk", {0, 1}, -1, true, {ok, bad}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tree_.Write("installed/a", a);
    StorageDelta_ClearCache(delta_);
    for (int32_t k : c.cached) cache_piece(k, k == c.damaged ? Repo_Bytes(8192, 77) : a.substr(k * 8192u, 8192));
    if (c.file_damaged) tree_.Write("installed/a", Repo_Bytes(a.size(), 78));
    for (int32_t k = 1; k < 3; ++k) {
      SCOPED_TRACE(k);
      std::string data;
      int64_t read_before = StorageDelta_GetReadBytes(delta_);
      const Codes &codes = c.codes[k - 1];
      ASSERT_EQ(ReadTarget(k, &data), codes);
      // Bytes that failed their check were never a source.
      if (codes != ok) {
        EXPECT_EQ(StorageDelta_GetReadBytes(delta_), read_before);
      }
      if (codes == ok) {
        EXPECT_TRUE(data == content_.PaddedPiece(k));
        // Target 1 copies from piece 1, target 2 from pieces 1 and 2.
        EXPECT_TRUE(checked(1) && checked(k)) << "checked where they lie";
      }
      EXPECT_FALSE(StorageRequest_IsLent(StorageRequest_GetChild(requests_.back())));
      EXPECT_EQ(StorageRequest_GetBufferSize(StorageRequest_GetChild(requests_.back())), 0);
      EXPECT_EQ(OffsetCache_GetPinCount(cache), 0);
    }
    if (c.damaged >= 0) {
      EXPECT_FALSE(checked(c.damaged));
    }
  }
}

// A delta of target coded from adds and copies inside the target alone: its
// header names no source pieces. Empty when xdelta3 failed.
std::string DeltaWithoutSource(const std::string &target) {
  TempTree scratch;
  std::string in = scratch.Write("target", target);
  std::string out = scratch.Path("delta");
  if (!Tool_Run({"xdelta3", "-e", "-f", "-S", "none", "-A", "-n", in, out})) return "";
  std::string bytes = ReadBinaryFile(out);
  if (bytes.size() < 5 || bytes.compare(0, 4, "\xd6\xc3\xc4\x00", 4) != 0 || bytes[4] != 0) return "";
  return Repo_PieceHeader(4, 0, 0) + bytes.substr(5);
}

// A storage that takes deltas runs the source request's steps in every read,
// also when the piece arrives whole or its delta names no source pieces; the
// source request then holds nothing, not even a buffer, and the read still
// ends with the piece. A request whose delta was refused reads its whole
// piece next, as the repository retries it.
TEST_F(StorageDeltaTest, PiecesReadBackWhenTheSourceRequestWasNeverFilled) {
  if (!Tool_Available("xdelta3")) GTEST_SKIP() << "no xdelta3";
  RepoOptions options;
  options.piece_size = 8192;
  options.id = "content-1";
  std::string a = Repo_Bytes(30000, 1);
  Install({{"a", a}}, options);
  ASSERT_TRUE(ConfigureDelta("{\"storage.deltaCacheSize\": 1048576}", "{}"));
  std::string a2 = a;
  a2.replace(9000, 300, Repo_Bytes(300, 9));
  options.id = "content-2";
  Publish(options, {{"a", a2}});
  const int32_t k = 1;
  std::string whole = Repo_PieceObject(content_, k);
  std::string delta = Repo_DeltaObject(base_, content_, k);
  std::string adds = DeltaWithoutSource(content_.CompactPiece(k));
  ASSERT_FALSE(delta.empty());
  ASSERT_FALSE(adds.empty());
  std::string no_window = delta.substr(0, STORAGEREQUEST_DELTA_HEADER_SIZE);
  Serve(std::vector<std::string>(static_cast<size_t>(content_.PieceCount()), whole));
  struct Step {
    std::string object;
    bool deltas;
    Codes codes;
  };
  struct Case {
    const char *name;
    std::vector<Step> steps; // on one request, one after the other
  };
  const Codes ok(0, 0), refused(-WEBGET_ERROR_VCDIFF, 0);
  const Case cases[] = {
      {"a whole piece where deltas are allowed", {{whole, true, ok}}},
      {"a whole piece where deltas are forbidden", {{whole, false, ok}}},
      {"a delta naming no source pieces", {{adds, true, ok}}},
      {"a delta without a window, then the whole piece", {{no_window, true, refused}, {whole, false, ok}}},
      {"two refused deltas, then the whole piece",
       {{no_window, true, refused}, {no_window, true, refused}, {whole, false, ok}}},
      {"a delta, then the whole piece", {{delta, true, ok}, {whole, false, ok}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StorageRequest *request = StorageRequest_Create();
    requests_.push_back(request);
    for (size_t n = 0; n < c.steps.size(); ++n) {
      SCOPED_TRACE(n);
      const Step &step = c.steps[n];
      tree_.Write(ServedPath(k), step.object);
      std::string data;
      ASSERT_EQ(ReadInto(request, k, step.deltas, &data), step.codes);
      if (step.codes == ok) {
        EXPECT_TRUE(data == content_.PaddedPiece(k));
      }
    }
  }
}

// A metafile of 100 pieces of 4 MiB that no storage holds: the range
// checks never need the bytes.
std::string BigMetafile() {
  std::string digest = Repo_Base64(std::string(20, '\0'));
  std::string json = "{\"id\":\"big\",\"files\":[{\"name\":\"big\",\"size\":" + std::to_string(100LL * 4194304) +
                     ",\"mtime\":0,\"attr\":0}],\"pieces\":{\"size\":4194304,\"algorithm\":\"SHA1\","
                     "\"hashPadding\":true,\"digests\":[";
  for (int k = 0; k < 100; ++k) json += (k > 0 ? ",\"" : "\"") + digest + "\"";
  return json + "]}}";
}

TEST_F(StorageDeltaTest, HostileSourceRangesCompleteWith988AndReadNothing) {
  if (!Tool_Available("xdelta3")) GTEST_SKIP() << "no xdelta3";
  RepoOptions options;
  options.piece_size = 8192;
  RepoContent one;
  std::string f = Repo_Bytes(8192, 4);
  ASSERT_TRUE(Repo_BuildFrom({{"f", f}}, options, &one));
  // The window copies from the first 8 KiB of its source: of the pieces a
  // header names, the first is read.
  f.replace(100, 50, Repo_Bytes(50, 5));
  Publish(options, {{"f", f}});
  std::string raw;
  ASSERT_FALSE(Repo_DeltaObject(one, content_, 0, &raw).empty());
  std::string window = raw.substr(5);
  // The installed metafile lists 100 pieces of 4 MiB; its storage is empty.
  tree_.Write("big.json", BigMetafile());
  ASSERT_EQ(MetaFile_LoadAndWait(&harness_, installed_, "file://" + tree_.Path("big.json")), Codes(0, 0));
  Local(tree_.MakeDir("empty"));
  ASSERT_TRUE(ConfigureDelta("{}", "{deltaCacheSize: 0}"));
  struct Case {
    const char *name;
    uint32_t index;
    int32_t count;
    bool garbage;  // the window's bytes are not a window
    bool refused;  // 988 at once
  };
  const Case cases[] = {
      {"nothing named", 0, 0, false, false},
      {"last piece", 99, 1, false, false},
      {"one past the end", 100, 1, false, true},
      {"running past the end", 99, 2, false, true},
      {"index that wraps a 32-bit sum", 0x7fffffffu, 255, false, true},
      {"index above 2^31", 0xffffffffu, 1, false, true},
      {"65 pieces of 4 MiB", 0, 65, false, true},
      {"exactly 256 MiB", 36, 64, false, false},
      {"malformed window", 0, 1, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StorageRequest *request = WithDelta(0, Repo_PieceHeader(4, static_cast<int32_t>(c.index), c.count) +
                                               (c.garbage ? std::string(window.size(), '\xff') : window));
    ASSERT_NE(request, nullptr);
    StorageRequest *source = StorageRequest_GetChild(request);
    DeltaResult result;
    ReadOnOwner(request, &result);
    if (c.refused || c.count == 0) {
      // Completed before the call returned, with nothing added to read.
      EXPECT_EQ(result.calls_at_return, 1);
      EXPECT_EQ(result.Result(), c.refused ? Codes(WEBGET_ERROR_VCDIFF, 0) : Codes(0, 0));
      EXPECT_EQ(StorageRequest_GetSegmentCount(source), 0);
      continue;
    }
    // In range: the pieces are read from the (empty) storage, which fails
    // with its own code.
    EXPECT_TRUE(harness_.PumpUntil([&] { return result.Calls() > 0; }));
    EXPECT_EQ(result.Calls(), 1);
    EXPECT_NE(result.Result().first, 0);
    EXPECT_NE(result.Result().first, WEBGET_ERROR_VCDIFF);
    EXPECT_EQ(StorageRequest_GetTotal(source), 4194304);
    EXPECT_TRUE(harness_.PumpUntil([&] { return Storage_GetPendingRequests(local_) == 0; }));
  }
  EXPECT_EQ(StorageDelta_GetReadBytes(delta_), 0);
}

TEST_F(StorageDeltaTest, ConfigurationTakesTheCacheSizeFromTheDictionaryFirst) {
  EXPECT_TRUE(ConfigureDelta("{\"storage.deltaCacheSize\": 65536}", "{}"));
  EXPECT_EQ(CacheStatus("size"), 65536);
  EXPECT_TRUE(ConfigureDelta("{\"storage.deltaCacheSize\": 65536}", "{deltaCacheSize: 8192}"));
  EXPECT_EQ(CacheStatus("size"), 8192);
  // Configuring empties the cache.
  OffsetCache *cache = StorageDelta_GetCache(delta_);
  OffsetCache_Store(cache, 0, "x", 1);
  EXPECT_TRUE(ConfigureDelta("{}", "{deltaCacheSize: 8192}"));
  EXPECT_EQ(CacheStatus("used"), 0);
  EXPECT_FALSE(ConfigureDelta("{}", "{}"));
  EXPECT_EQ(log_.Count("Configuration dictionary missing deltaCacheSize"), 1);
}

} // namespace

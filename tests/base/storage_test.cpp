// Storages over a small source table of the tests' own (whole files taken
// from the builder's stream, or the builder's piece objects): read chains
// convert and check what the source placed, a fully cached read makes no
// source call, completions arrive once each on the storage's own event-queue
// thread, also when a stop races a thousand running chains, wrong passwords
// prompt through the challenge broker, deltas are fetched through the
// delta-source function, and names expand only their four placeholders.
#include "base/storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/metafile.h"
#include "base/offsetcache.h"
#include "base/storagerequest.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/ioworker.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/webget.h"
#include "tests/support/challenge_ui.h"
#include "tests/support/exe_tools.h"
#include "tests/support/metafile_load.h"
#include "tests/support/openssl_tool.h"
#include "tests/support/repo_builder.h"
#include "tests/support/storage_harness.h"
#include "tests/support/webpool_harness.h"

namespace {

using Codes = StorageCodes;

// ---- The tests' source table ------------------------------------------------------------

// Whole files (their bytes from the builder's stream) or piece objects.
struct TestSource {
  // The creator holds the first reference. SourceAddRef adds one and SourceRelease drops one,
  // deleting the object at zero. The count is atomic because the storage may work with the source
  // from more than one thread.
  std::atomic<int> references{1};
  // Borrowed from the fixture by Bind and not freed here. FileRead takes its bytes from this
  // content's stream.
  const RepoContent *content = nullptr;
  // There is no lock around the map, so tests fill or change it while no read is running.
  std::map<int32_t, std::string> objects; // piece objects by index (piece mode)
  // Counts calls of the read function, which means one per segment: PieceRead also counts segments
  // it has nothing to place for, and lookups that end in 404.
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
  // Set by SourceStop for the race test to look at. The read functions do not check it, so the
  // error a stopped read gets comes from the storage and not from this source.
  std::atomic<bool> stopped{false};
  bool later = false;                     // complete reads from a thread of their own, later
};

void *SourceCreate() { return new TestSource; }
void SourceAddRef(void *source) { static_cast<TestSource *>(source)->references++; }
// Takes the address of the caller's pointer and clears it, whether or not this was the last
// reference. The count is tested on the result of the decrement itself, so two threads releasing
// at once cannot both see zero.
void SourceRelease(void **source) {
  TestSource *self = static_cast<TestSource *>(*source);
  if (--self->references == 0) delete self;
  *source = nullptr;
}
void SourceSetLog(void *, Storage *, StorageLogFunction) {}
// Ignores both dictionaries and only names the connection, so Bind can call it directly with null
// arguments. The password test sees this text again as the host of its prompts.
bool SourceConfigure(void *, Storage *storage, Dictionary *, Dictionary *, int32_t *) {
  return Storage_SetConnection(storage, "memory:");
}
void SourceStop(void *source, Storage *) { static_cast<TestSource *>(source)->stopped = true; }
void SourceStatus(void *, Storage *, Dictionary *dict) { Dictionary_AddInt64(dict, "test", 1, nullptr); }
void SourceProcess(void *, Storage *) {}
void SourceExists(void *, StorageOperation *operation) { Storage_CompleteOperation(operation, 404, 0); }
// Copies bytes into the request's buffer at a position but leaves the data length alone. Each
// caller has to record the length itself, either by adding to it or by setting it.
void Place(StorageRequest *request, int32_t position, const std::string &bytes) {
  uint8_t *pointer = nullptr;
  if (StorageRequest_GetBuffer(request, position, &pointer))
    std::memcpy(pointer, bytes.data(), bytes.size());
  StorageRequest_ReleaseBuffer(request, &pointer);
}

// Serves one segment of a whole file. The start in the stream is the file's offset plus the
// segment's offset within that file, and the bytes go to the segment's padded position, so
// segments can be served independently of each other.
void FileRead(void *source, StorageOperation *operation) {
  TestSource *self = static_cast<TestSource *>(source);
  auto *request = static_cast<StorageRequest *>(operation->data);
  auto *segment = static_cast<StorageSegment *>(operation->argument);
  self->reads++;
  // A segment without file bytes has nothing to copy, but its padding still counts towards the
  // data length below.
  if (segment->length > 0) {
    std::string bytes = self->content->stream.substr(
        static_cast<size_t>(segment->file_entry->offset + segment->file_offset), static_cast<size_t>(segment->length));
    Place(request, segment->padded_position, bytes);
  }
  // The padding is counted although no bytes are placed for it, so after the last segment the data
  // length covers the whole padded layout.
  StorageRequest_AddDataLength(request, segment->length + segment->padding);
  if (self->later) {
    // Everything that touches the request is done before the thread starts. The thread gets
    // nothing but the operation pointer, because after the completion call the request may already
    // be in other hands.
    std::thread([operation] {
      usleep(200);
      Storage_CompleteOperation(operation, 0, 0);
    }).detach();
    return;
  }
  Storage_CompleteOperation(operation, 0, 0);
}

// Serves a whole piece object at once. The first segment of a piece places the full object, and
// the piece's other segments complete with success and add nothing, so the object is not placed or
// counted twice.
void PieceRead(void *source, StorageOperation *operation) {
  TestSource *self = static_cast<TestSource *>(source);
  auto *request = static_cast<StorageRequest *>(operation->data);
  auto *segment = static_cast<StorageSegment *>(operation->argument);
  self->reads++;
  if (StorageRequest_IsFirstOfPiece(request, segment)) {
    auto found = self->objects.find(segment->piece_index);
    if (found == self->objects.end()) {
      // An index without an object ends like a missing file, with 404. The return matters, since
      // an operation must be completed once.
      Storage_CompleteOperation(operation, 404, 0);
      return;
    }
    Place(request, segment->padded_position, found->second);
    // The length added is the object's own, not the segment's: a compressed or encrypted object
    // differs in size from the bytes it stands for.
    StorageRequest_AddDataLength(request, static_cast<int32_t>(found->second.size()));
  }
  Storage_CompleteOperation(operation, 0, 0);
}

// Counts the call and drops the bytes. The write test looks at the number of calls and at the
// request's buffer, not at anything stored.
void SourceWrite(void *source, StorageOperation *operation) {
  static_cast<TestSource *>(source)->writes++;
  Storage_CompleteOperation(operation, 0, 0);
}
// Answers with 501. The file table has it where the piece table has Done, which is what the erase
// in OtherOperationsAndWrites runs into.
void NotOffered(void *, StorageOperation *operation) { Storage_CompleteOperation(operation, 501, 0); }
void Done(void *, StorageOperation *operation) { Storage_CompleteOperation(operation, 0, 0); }

// The entries are matched by position, so their order has to follow the fields of StorageSource.
// Several functions share one signature, and swapping two of those would still compile.
const StorageSource kFileTable = {"TestFiles", SourceCreate, SourceAddRef, SourceRelease, SourceSetLog,
                                  SourceConfigure, SourceStop, nullptr, SourceStatus, SourceProcess,
                                  SourceExists, FileRead, SourceWrite, NotOffered, Done, Done};
// A source that keeps piece objects: the name marks it as one.
const StorageSource kPieceTable = {"StorageFilePiece", SourceCreate, SourceAddRef, SourceRelease,
                                   SourceSetLog, SourceConfigure, SourceStop, nullptr, SourceStatus,
                                   SourceProcess, SourceExists, PieceRead, SourceWrite, Done, Done, Done};

// ---- The fixture ---------------------------------------------------------------------

using Result = StorageResult;
constexpr StorageCompletion Record = StorageHarness_Record;

class StorageTest : public StorageHarness {
protected:
  // The base class goes first, since NewStorage builds on what its SetUp prepared.
  void SetUp() override {
    StorageHarness::SetUp();
    NewStorage();
  }
  // Puts a fresh source behind the storage, sets the storage's flags and names the connection. The
  // returned object belongs to the storage: tests change its fields but do not release it.
  TestSource *Bind(const StorageSource *table, int32_t flags) {
    Storage_SetSource(storage_, table);
    Storage_SetFlags(storage_, flags);
    SourceConfigure(nullptr, storage_, nullptr, nullptr, nullptr);
    TestSource *source = static_cast<TestSource *>(Storage_GetSourceObject(storage_));
    // Stores the address of the fixture's content, so a later Publish into the same member is seen
    // without binding again.
    source->content = &content_;
    return source;
  }
  // Starts one read and blocks until its completion was recorded. The fresh user value keeps this
  // read's result apart from others. Tests that must act while a read is under way call
  // Storage_Read themselves.
  Result Read(StorageRequest *request, OffsetCache *cache = nullptr) {
    void *user = User();
    EXPECT_TRUE(Storage_Read(storage_, request, cache, user, Record));
    return Wait(user);
  }
};

// Four files of 17700 bytes together. With 4096-byte pieces the 9000 bytes of "b" have to span
// several pieces, while the 700 bytes of "c" are less than one, so both kinds of boundary occur.
std::vector<std::pair<std::string, std::string>> Entries() {
  return {{"a", Repo_Bytes(3000, 1)}, {"b", Repo_Bytes(9000, 2)}, {"c", Repo_Bytes(700, 3)}, {"d", Repo_Bytes(5000, 4)}};
}

} // namespace

// Run 0 hashes the padding and completes inside the read call, run 1 leaves the padding out of the
// hash, and run 2 is like run 0 but completes later from another thread. In each run the
// completion must still come on the owner thread.
TEST_F(StorageTest, ReadChainsConvertAndCheckOnTheOwnerThread) {
  for (int run = 0; run < 3; ++run) {
    bool hash_padding = run != 1;
    SCOPED_TRACE(run);
    RepoOptions options;
    options.piece_size = 4096;
    options.pad_align = 1000;
    options.hash_padding = hash_padding;
    Publish(options, Entries());
    TestSource *source = Bind(&kFileTable, STORAGE_FLAG_PAD);
    source->later = run == 2; // the source completes from another thread, later
    for (int32_t k = 0; k < content_.PieceCount(); ++k) {
      StorageRequest *request = Request(k);
      // The counter runs on over the pieces of a run, so each read is measured by the difference.
      int before = source->reads;
      Result result = Read(request);
      EXPECT_EQ(result.codes, Codes(0, 0));
      EXPECT_EQ(result.calls, 1);
      EXPECT_EQ(result.subject, request);
      EXPECT_EQ(result.thread, Thread_GetId(owner_));
      EXPECT_NE(result.thread, Thread_GetMainId());
      // No cache is passed, so each segment needs its own source call.
      EXPECT_EQ(source->reads - before, StorageRequest_GetSegmentCount(request));
      // What the reader ends up with depends on what was hashed: the padded piece when the padding
      // is part of the digest, the compact one when it is not.
      EXPECT_TRUE(Data(request) == (hash_padding ? content_.PaddedPiece(k) : content_.CompactPiece(k)));
    }
    // Takes the source off before the next run publishes new content and binds a new source.
    Storage_SetSource(storage_, nullptr);
  }
  // A source that places wrong bytes fails the digest check.
  RepoOptions options;
  options.piece_size = 4096;
  Publish(options, {{"x", Repo_Bytes(4096, 9)}});
  // The object has the listed length of 4096 but other bytes, so the length cannot give it away
  // and only the digest check can fail.
  Bind(&kPieceTable, STORAGE_FLAG_PAD)->objects[0] = Repo_Bytes(4096, 10);
  EXPECT_EQ(Read(Request(0)).codes, Codes(WEBGET_ERROR_HASH_FAILURE, 0));
  // The same storage served the three runs before, so a count of 1 also shows that none of those
  // reads was counted as an error.
  EXPECT_EQ(Storage_GetErrorCount(storage_), 1);
}

TEST_F(StorageTest, FullyCachedReadConvertsAndChecksWithoutASourceCall) {
  RepoOptions options;
  options.piece_size = 8192;
  options.pad_align = 1024;
  Publish(options, Entries());
  TestSource *source = Bind(&kFileTable, STORAGE_FLAG_PAD);
  OffsetCache *cache = OffsetCache_Create();
  OffsetCache_SetSize(cache, 1 << 20);
  for (int32_t k = 0; k < content_.PieceCount(); ++k) {
    SCOPED_TRACE(k);
    // The first read of each piece fills the cache for the second.
    ASSERT_EQ(Read(Request(k), cache).codes, Codes(0, 0));
    int before = source->reads;
    // A new request has a buffer of its own, so the right bytes in it must have come from the
    // cache during this read.
    StorageRequest *again = Request(k);
    ASSERT_EQ(Read(again, cache).codes, Codes(0, 0));
    EXPECT_EQ(source->reads, before);
    EXPECT_TRUE(Data(again) == content_.PaddedPiece(k));
    StorageSegment *segment = nullptr;
    ASSERT_TRUE(StorageRequest_FirstSegment(again, &segment));
    EXPECT_TRUE(segment->cached);
  }
  // A cache holding other bytes under a key fails the digest step: it ran.
  OffsetCache_Clear(cache);
  StorageRequest *request = Request(0);
  StorageSegment *segment = nullptr;
  ASSERT_TRUE(StorageRequest_FirstSegment(request, &segment));
  // Has the length of the first segment, so the entry fits the lookup in everything but its bytes.
  std::string wrong(static_cast<size_t>(segment->length), 'w');
  OffsetCache_Store(cache, segment->content_offset, wrong.data(), segment->length);
  int before = source->reads;
  EXPECT_EQ(Read(request, cache).codes, Codes(WEBGET_ERROR_HASH_FAILURE, 0));
  // One segment came from the cache and the rest from the source. A piece of n segments therefore
  // makes n - 1 calls, and the failure comes from the planted bytes.
  EXPECT_EQ(source->reads - before, StorageRequest_GetSegmentCount(request) - 1);
  OffsetCache_Release(&cache);
}

TEST_F(StorageTest, BytesThatFailedTheirCheckAreCheckedAgainWhenReadFromTheCache) {
  RepoOptions options;
  options.piece_size = 4096;
  Publish(options, {{"x", Repo_Bytes(4096, 9)}});
  TestSource *source = Bind(&kPieceTable, STORAGE_FLAG_PAD);
  source->objects[0] = Repo_Bytes(4096, 10);
  OffsetCache *cache = OffsetCache_Create();
  OffsetCache_SetSize(cache, 1 << 20);
  // The wrong bytes reach the cache before the check fails; a read served
  // from them must fail its check again, not take them as checked.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    int before = source->reads;
    EXPECT_EQ(Read(Request(0), cache).codes, Codes(WEBGET_ERROR_HASH_FAILURE, 0));
    // Round 0 fetches from the source and round 1 is served from the cache, yet both end in the
    // same hash failure.
    EXPECT_EQ(source->reads - before, round == 0 ? 1 : 0);
  }
  // Once the right bytes passed, reads from the cache go on passing.
  OffsetCache_Clear(cache);
  // Changing the object alone would not help: without the clear above, the next read would get the
  // wrong bytes from the cache again.
  source->objects[0] = Repo_Bytes(4096, 9);
  for (int round = 0; round < 3; ++round) {
    StorageRequest *request = Request(0);
    ASSERT_EQ(Read(request, cache).codes, Codes(0, 0));
    EXPECT_TRUE(Data(request) == Repo_Bytes(4096, 9));
  }
  // Two calls for five reads: the first round of the failing loop and the first round of the
  // passing loop. The other three were served from the cache.
  EXPECT_EQ(source->reads, 2);
  OffsetCache_Release(&cache);
}

// Bytes some other reader left in the cache unchecked are hashed by the
// read that takes them; once they pass, they count as checked for the next.
TEST_F(StorageTest, CachedBytesThatPassTheirCheckAreMarkedChecked) {
  RepoOptions options;
  options.piece_size = 4096;
  Publish(options, {{"x", Repo_Bytes(4096, 9)}});
  TestSource *source = Bind(&kPieceTable, STORAGE_FLAG_PAD);
  OffsetCache *cache = OffsetCache_Create();
  OffsetCache_SetSize(cache, 1 << 20);
  StorageRequest *first = Request(0);
  StorageSegment *segment = nullptr;
  ASSERT_TRUE(StorageRequest_FirstSegment(first, &segment));
  std::string bytes = Repo_Bytes(4096, 9);
  // Stored directly and not through a read, so the cache holds the right bytes without any note
  // that they were checked.
  ASSERT_TRUE(OffsetCache_Store(cache, segment->content_offset, bytes.data(), segment->length));
  for (bool checked_before : {false, true}) {
    SCOPED_TRACE(checked_before);
    StorageRequest *request = checked_before ? Request(0) : first;
    ASSERT_EQ(Read(request, cache).codes, Codes(0, 0));
    EXPECT_TRUE(Data(request) == bytes);
    // The segment is looked up again in each round because the second round uses another request
    // with segments of its own.
    ASSERT_TRUE(StorageRequest_FirstSegment(request, &segment));
    EXPECT_TRUE(segment->cached);
    // The flag tells how the bytes stood when this read took them, not how its check ended. It is
    // false in the first round although that read passes, and true in the second because of the
    // first.
    EXPECT_EQ(segment->cache_verified, checked_before);
  }
  // Both rounds were served by the planted bytes, so the source was not asked at all.
  EXPECT_EQ(source->reads, 0);
  OffsetCache_Release(&cache);
}

// A piece whose bytes are not the listed ones is still what its digest says.
// Under a list that names exactly those bytes at that index (the installed
// list, when the local check of a changed piece found the installed bytes)
// a read takes them from the cache as checked; under the first list they
// fail their check again.
TEST_F(StorageTest, BytesThatFailedTheirCheckAreTakenAsCheckedOnlyUnderAListThatNamesThem) {
  RepoOptions options;
  options.piece_size = 4096;
  MetaFile *installed = MetaFile_Create();
  RepoContent installed_content;
  // Publishes into a metafile and content of the test's own, so that the fixture's list can name
  // other bytes for the same index. The installed list names the bytes of Repo_Bytes(4096, 9), the
  // fixture's those of Repo_Bytes(4096, 10).
  ASSERT_EQ(StorageHarness_Publish(&harness_, installed, options, {{"x", Repo_Bytes(4096, 9)}}, &installed_content),
            StorageCodes(0, 0));
  Publish(options, {{"x", Repo_Bytes(4096, 10)}});
  TestSource *source = Bind(&kPieceTable, STORAGE_FLAG_PAD);
  // The source holds the installed bytes, which are wrong under the fixture's list and right under
  // the installed one.
  source->objects[0] = Repo_Bytes(4096, 9);
  OffsetCache *cache = OffsetCache_Create();
  OffsetCache_SetSize(cache, 1 << 20);
  EXPECT_EQ(Read(Request(0), cache).codes, Codes(WEBGET_ERROR_HASH_FAILURE, 0));
  EXPECT_EQ(source->reads, 1);

  // Built by hand because it has to carry the installed list. The test made it, so the test also
  // releases it below.
  StorageRequest *old = StorageRequest_Create();
  StorageRequest_SetMetaFile(old, installed);
  ASSERT_TRUE(StorageRequest_AddPiece(old, 0));
  ASSERT_TRUE(StorageRequest_AllocateBuffer(old));
  EXPECT_EQ(Read(old, cache).codes, Codes(0, 0));
  EXPECT_TRUE(Data(old) == Repo_Bytes(4096, 9));
  StorageSegment *segment = nullptr;
  ASSERT_TRUE(StorageRequest_FirstSegment(old, &segment));
  // Both flags count: the bytes came from the cache, and they were taken as checked although the
  // only check so far had failed under the other list.
  EXPECT_TRUE(segment->cached && segment->cache_verified);

  // The success under the installed list must not carry over: the same cached bytes are still
  // wrong for the fixture's list.
  EXPECT_EQ(Read(Request(0), cache).codes, Codes(WEBGET_ERROR_HASH_FAILURE, 0));
  // Still the one call of the first read, so the second and third read were both served from the
  // cache.
  EXPECT_EQ(source->reads, 1);
  StorageRequest_Release(&old);
  MetaFile_Release(&installed);
  OffsetCache_Release(&cache);
}

TEST_F(StorageTest, PieceObjectsInEveryFormReadBack) {
  // The form number is read as three bits: the lowest picks the pad style, the next whether
  // objects are padded, the highest the compression. Form 5 gives 5 % 2 = 1, per-file; (5 / 2) % 2
  // = 0, padded; (5 / 4) % 2 = 1, zlib.
  for (int form = 0; form < 8; ++form) {
    SCOPED_TRACE(form);
    RepoOptions options;
    options.piece_size = 4096;
    options.pad_align = 1000;
    options.pad_style = form % 2 == 0 ? RepoPadStyle::kPadList : RepoPadStyle::kPerFile;
    options.padded = (form / 2) % 2 == 0;
    options.compression = (form / 4) % 2 == 0 ? RepoCompression::kGzip : RepoCompression::kZlib;
    options.password = "secret";
    options.iterations = 3;
    options.piece_header = form != 7; // the last one takes the storage's flags
    Publish(options, Entries());
    // The 1 is the pad flag as a number. It has to follow the form, because form 7 has no piece
    // header and its read depends on these flags.
    TestSource *source = Bind(&kPieceTable, STORAGE_FLAG_GZIP | STORAGE_FLAG_AES256 | (options.padded ? 1 : 0));
    Storage_SetPassword(storage_, "secret");
    for (int32_t k = 0; k < content_.PieceCount(); ++k) source->objects[k] = Repo_PieceObject(content_, k);
    for (int32_t k = 0; k < content_.PieceCount(); ++k) {
      StorageRequest *request = Request(k);
      ASSERT_EQ(Read(request).codes, Codes(0, 0)) << k;
      // The expected bytes are the padded piece in each form, also where the object was stored
      // without padding.
      EXPECT_TRUE(Data(request) == content_.PaddedPiece(k));
    }
    Storage_SetSource(storage_, nullptr);
  }
}

namespace {

// The passwords the storage's requests to the broker carried.
bool RecordRequest(void *user, const char *, const char *, const char *, Dictionary *info) {
  const char *password = nullptr;
  if (info != nullptr && Dictionary_GetString(info, "password", &password) && password != nullptr)
    static_cast<std::vector<std::string> *>(user)->push_back(password);
  return true;
}

} // namespace

// Takes three reads through the ways a prompt can end: answered, cancelled and stopped. The
// prompts are numbered over the whole test, so the indexes given to Answer and Cancel run on from
// read to read.
TEST_F(StorageTest, WrongPasswordPromptsAndTheAnswerCompletesTheRead) {
  ChallengeUi ui;
  std::vector<std::string> tried;
  NotificationCenter_AddObserver("Challenge", "Request", &tried, RecordRequest);
  RepoOptions options;
  options.piece_size = 4096;
  options.password = "right";
  options.iterations = 3;
  // 6000 bytes make two pieces, 4096 and 1904 bytes long, so the cancelled read further down can
  // use piece 1.
  Publish(options, {{"a", Repo_Bytes(6000, 1)}});
  TestSource *source = Bind(&kPieceTable, STORAGE_FLAG_PAD | STORAGE_FLAG_AES256);
  for (int32_t k = 0; k < content_.PieceCount(); ++k) source->objects[k] = Repo_PieceObject(content_, k);
  Storage_SetPassword(storage_, "first");
  StorageRequest *request = Request(0);
  void *user = User();
  // Called directly and not through Read, which would wait for a completion that cannot come
  // before the prompt is answered.
  ASSERT_TRUE(Storage_Read(storage_, request, nullptr, user, Record));
  ASSERT_TRUE(harness_.PumpUntil([&] { return ui.prompts.size() == 1; }));
  EXPECT_EQ(ui.prompts[0].texts["filter"], "storagedecrypt");
  EXPECT_EQ(ui.prompts[0].texts["host"], "memory:");
  ASSERT_EQ(tried.size(), 1u);
  EXPECT_EQ(tried[0], "first");
  EXPECT_EQ(Storage_GetPromptCount(storage_), 1);
  // Another wrong answer opens a new prompt carrying it.
  ui.Answer(0, "", "second");
  ASSERT_TRUE(harness_.PumpUntil([&] { return ui.prompts.size() == 2; }));
  ASSERT_EQ(tried.size(), 2u);
  // The new prompt's request carries the answer just given, not the password the storage was first
  // set up with.
  EXPECT_EQ(tried[1], "second");
  ui.Answer(1, "", "right");
  Result result = Wait(user);
  EXPECT_EQ(result.codes, Codes(0, 0));
  EXPECT_TRUE(Data(request) == content_.PaddedPiece(0));
  EXPECT_EQ(Storage_GetPromptCount(storage_), 0);
  char password[32];
  // The answer that worked has become the storage's own password, so later reads need no prompt
  // for it.
  ASSERT_TRUE(Storage_GetPassword(storage_, password, sizeof(password)));
  EXPECT_STREQ(password, "right");

  // Cancelling gives (989, 9). (Another host: the broker would replay the right answer.)
  Storage_SetConnection(storage_, "memory:other");
  // Puts a wrong password back. With the accepted one still in place the next read would succeed
  // and open no prompt.
  Storage_SetPassword(storage_, "nope");
  StorageRequest *second = Request(1);
  user = User();
  ASSERT_TRUE(Storage_Read(storage_, second, nullptr, user, Record));
  ASSERT_TRUE(harness_.PumpUntil([&] { return ui.prompts.size() == 3; }));
  ui.Cancel(2);
  EXPECT_EQ(Wait(user).codes, Codes(WEBGET_ERROR_STORAGE, STORAGE_ERROR_CANCELLED));

  // A stop ends an open prompt with (989, 1).
  Storage_SetConnection(storage_, "memory:third");
  StorageRequest *third = Request(0);
  user = User();
  ASSERT_TRUE(Storage_Read(storage_, third, nullptr, user, Record));
  ASSERT_TRUE(harness_.PumpUntil([&] { return Storage_GetPromptCount(storage_) == 1; }));
  // Comes last because a stop is lasting: every later operation on this storage would end as
  // stopped.
  Storage_Stop(storage_);
  EXPECT_EQ(Wait(user).codes, Codes(WEBGET_ERROR_STORAGE, STORAGE_ERROR_STOPPED));
  EXPECT_EQ(Storage_GetPromptCount(storage_), 0);
  // The observer was registered with the address of a local vector, so it has to go before that
  // vector does. The arguments repeat those of the registration.
  NotificationCenter_RemoveObserver("Challenge", "Request", &tried, RecordRequest);
}

// A stopped prompt is freed on the main thread and holds the storage until
// then: the storage may go after its owner thread ended and released the
// queue completions went to.
TEST_F(StorageTest, APromptFreedAfterTheOwnerThreadEndedReleasesTheStorageLast) {
  ChallengeUi ui;
  RepoOptions options;
  options.piece_size = 4096;
  options.password = "right";
  options.iterations = 3;
  Publish(options, {{"a", Repo_Bytes(6000, 1)}});
  TestSource *source = Bind(&kPieceTable, STORAGE_FLAG_PAD | STORAGE_FLAG_AES256);
  for (int32_t k = 0; k < content_.PieceCount(); ++k) source->objects[k] = Repo_PieceObject(content_, k);
  Storage_SetPassword(storage_, "wrong");
  void *user = User();
  ASSERT_TRUE(Storage_Read(storage_, Request(0), nullptr, user, Record));
  ASSERT_TRUE(harness_.PumpUntil([&] { return Storage_GetPromptCount(storage_) == 1; }));
  Storage_Stop(storage_);
  // The completion comes on the owner thread; the main thread is not pumped,
  // so the prompt's free stays queued there.
  for (int i = 0; i < 60000 && Calls(user).calls == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop above gives up after 60000 waits of 1 ms, about a minute. If nothing had arrived by
  // then, the codes would not match and the test would end here.
  ASSERT_EQ(Calls(user).codes, Codes(WEBGET_ERROR_STORAGE, STORAGE_ERROR_STOPPED));
  // Drops the test's reference only. The prompt still queued on the main thread holds another, so
  // the storage outlives this line.
  Storage_Release(&storage_);
  Thread_RequestStop(Thread_GetId(owner_));
  // The thread must have ended before the queue is released, so that nothing runs on that queue
  // any more.
  ASSERT_TRUE(Thread_Join(-1, &owner_));
  EventQueue_Release(&queue_);
  // The free drops the storage's last reference, which must not reach for
  // the released queue (the sanitizer build reports it).
  EventQueue_Flush(nullptr);
}

// Starts 1000 reads and stops the storage in the middle. A chain may finish or be stopped, but it
// has to complete once, on the owner thread, and leave nothing pending.
TEST_F(StorageTest, EachCompletionArrivesOnceWhenAStopRacesAThousandChains) {
  RepoOptions options;
  options.piece_size = 4096;
  options.pad_align = 1000;
  Publish(options, Entries());
  TestSource *source = Bind(&kFileTable, STORAGE_FLAG_PAD);
  // Compared again at the end, so the test does not depend on the count being zero to begin with.
  int32_t pending_before = Storage_GetPendingRequests(storage_);
  const int kChains = 1000;
  std::vector<void *> users;
  for (int i = 0; i < kChains; ++i) {
    users.push_back(User());
    StorageRequest *request = Request(i % content_.PieceCount());
    ASSERT_TRUE(Storage_Read(storage_, request, nullptr, users.back(), Record));
    // The stop comes after the read with i = 500 was started, so 501 reads race it and 499 are
    // started afterwards.
    if (i == kChains / 2) Storage_Stop(storage_);
  }
  // Waits for at least the full number, so a surplus completion does not hang the loop. The exact
  // number is checked further down.
  ASSERT_TRUE(harness_.PumpUntil([&] { return results_.total.load() >= kChains; }));
  // Lets remaining work settle before counting, which gives a second completion of some read the
  // time to show up.
  WaitIdle();
  EXPECT_EQ(Storage_GetPendingRequests(storage_), pending_before);
  EXPECT_TRUE(source->stopped);
  int failed = 0;
  // Completions are recorded on the owner thread, so the results are read under their lock.
  std::lock_guard<std::mutex> guard(results_.lock);
  EXPECT_EQ(results_.total.load(), kChains);
  for (void *user : users) {
    const Result &result = results_.by_user[user];
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.thread, Thread_GetId(owner_));
    EXPECT_TRUE(result.codes == Codes(0, 0) || result.codes == Codes(WEBGET_ERROR_STORAGE, STORAGE_ERROR_STOPPED));
    if (result.codes.first != 0) failed++;
  }
  // Here 1000 / 2 - 1 = 499, the reads with i from 501 to 999. Those that raced the stop may add
  // to the number, so it is a lower bound.
  EXPECT_GE(failed, kChains / 2 - 1); // everything started after the stop
  // A stopped read counts as an error of the storage too, so both counts have to agree.
  EXPECT_EQ(Storage_GetErrorCount(storage_), failed);
}

TEST_F(StorageTest, OtherOperationsAndWrites) {
  RepoOptions options;
  options.piece_size = 4096;
  Publish(options, Entries());
  TestSource *source = Bind(&kFileTable, STORAGE_FLAG_PAD);
  // A whole-file source does not erase pieces.
  void *user = User();
  Storage_ErasePiece(storage_, metafile_, 0, user, Record);
  EXPECT_EQ(Wait(user).codes, Codes(501, 0));
  FileEntry *entry = nullptr;
  FileList_GetFirst(MetaFile_GetFileList(metafile_), &entry);
  user = User();
  Storage_CompleteFile(storage_, MetaFile_GetFileList(metafile_), entry, user, Record);
  Result result = Wait(user);
  EXPECT_EQ(result.codes, Codes(0, 0));
  // For a file operation the subject handed to the completion is the file entry, where a read
  // hands over its request.
  EXPECT_EQ(result.subject, entry);
  // A write to a padded storage: the layout step, then one write per segment.
  StorageRequest *request = Request(1);
  std::string compact = content_.CompactPiece(1);
  Place(request, 0, compact);
  StorageRequest_SetDataLength(request, static_cast<int32_t>(compact.size()));
  // Flags of 0 describe the data as plain and compact, which is what was just placed. The layout
  // step relies on that to know that padding is still to be put in.
  StorageRequest_SetFlags(request, 0);
  user = User();
  Storage_Write(storage_, request, user, Record);
  EXPECT_EQ(Wait(user).codes, Codes(0, 0));
  EXPECT_EQ(source->writes.load(), StorageRequest_GetSegmentCount(request));
  // The write changed the request's own buffer: compact bytes went in, and the padded layout is
  // there afterwards.
  EXPECT_TRUE(Data(request) == content_.PaddedPiece(1));
  // Plain data cannot be written to a compressing storage.
  Storage_SetFlags(storage_, STORAGE_FLAG_PAD | STORAGE_FLAG_GZIP);
  // The request is used again as the first write left it, uncompressed, while the storage now asks
  // for gzip. The write ends with a form error.
  user = User();
  Storage_Write(storage_, request, user, Record);
  EXPECT_EQ(Wait(user).codes, Codes(WEBGET_ERROR_STORAGE, STORAGE_ERROR_FORM));
  // After a stop every operation completes with (989, 1), still delivered.
  Storage_Stop(storage_);
  user = User();
  Storage_Read(storage_, Request(0), nullptr, user, Record);
  EXPECT_EQ(Wait(user).codes, Codes(WEBGET_ERROR_STORAGE, STORAGE_ERROR_STOPPED));
  Dictionary *status = Dictionary_Create();
  Storage_GetStatus(storage_, status);
  const char *type = nullptr;
  int64_t test = 0;
  EXPECT_TRUE(Dictionary_GetString(status, "type", &type));
  // The tests' own table is not one of the sources known by type name, so its type is reported as
  // unknown.
  EXPECT_STREQ(type, "unknown");
  // This key comes from SourceStatus, which shows that the source was asked to add to the status,
  // even after the stop.
  EXPECT_TRUE(Dictionary_GetInt64(status, "test", &test));
  Dictionary_Release(&status);
}

namespace {

// What FeedDelta saw. The thread and the flags have no lock: the feed writes them during a read,
// and the test looks at them after waiting for that read.
struct DeltaFeed {
  const RepoContent *base = nullptr;
  std::atomic<int> calls{0};
  uint32_t thread = 0;
  std::vector<int32_t> flags; // the request's form when the feed is asked
};

// Supplies the base bytes a delta is applied to. It asks the request which range of the base it
// needs, builds those bytes from the base content, and leaves them in the child request before
// completing the operation.
void FeedDelta(Storage *, void *user, StorageOperation *operation) {
  DeltaFeed *feed = static_cast<DeltaFeed *>(user);
  feed->calls++;
  feed->thread = Thread_GetCurrentId();
  auto *request = static_cast<StorageRequest *>(operation->data);
  feed->flags.push_back(StorageRequest_GetFlags(request));
  int32_t first = 0, count = 0;
  if (!StorageRequest_PrepareDelta(request, &first, &count)) {
    Storage_CompleteOperation(operation, WEBGET_ERROR_VCDIFF, 0);
    return;
  }
  // The child is the one the test attached before the read, since the feed makes none itself.
  StorageRequest *child = StorageRequest_GetChild(request);
  std::string source = Repo_CompactRange(*feed->base, first, count);
  StorageRequest_Reset(child);
  // Set by hand because no pieces were added to this child that could give it a size. It goes
  // before the allocation, which needs to know how much to allocate.
  child->total = static_cast<int32_t>(source.size());
  StorageRequest_AllocateBuffer(child);
  Place(child, 0, source);
  StorageRequest_SetDataLength(child, static_cast<int32_t>(source.size()));
  // Marks the base bytes as plain and compact, the form in which Repo_CompactRange delivered them.
  StorageRequest_SetFlags(child, 0);
  Storage_CompleteOperation(operation, 0, 0);
}

} // namespace

TEST_F(StorageTest, DeltasAreFetchedThroughTheDeltaSourceOnTheOwnerThread) {
  if (!Tool_Available("xdelta3")) GTEST_SKIP() << "no xdelta3";
  std::string one = Repo_Bytes(30000, 5);
  std::string two = one;
  // Replaces 100 bytes by 100 others, so nothing behind them moves. Bytes 10000 to 10099 lie in
  // the second piece, 8192 to 16383, so the other pieces hold the same bytes as before.
  two.replace(10000, 100, Repo_Bytes(100, 6));
  RepoOptions options;
  options.piece_size = 8192;
  RepoContent base;
  ASSERT_TRUE(Repo_BuildFrom({{"f", one}}, options, &base));
  Publish(options, {{"f", two}});
  TestSource *source = Bind(&kPieceTable, STORAGE_FLAG_PAD | STORAGE_FLAG_VCDIFF);
  for (int32_t k = 0; k < content_.PieceCount(); ++k) source->objects[k] = Repo_DeltaObject(base, content_, k);
  // Without a delta source the read fails with 501.
  StorageRequest *request = Request(1);
  // The child is attached here as well, so the missing callback is the only thing that separates
  // this read from those in the loop below.
  StorageRequest_SetChild(request, StorageRequest_Create());
  EXPECT_EQ(Read(request).codes, Codes(501, 0));
  DeltaFeed feed;
  feed.base = &base;
  Storage_SetDeltaSourceCallback(storage_, &feed, FeedDelta);
  for (int32_t k = 0; k < content_.PieceCount(); ++k) {
    StorageRequest *piece = Request(k);
    StorageRequest_SetChild(piece, StorageRequest_Create());
    ASSERT_EQ(Read(piece).codes, Codes(0, 0)) << k;
    EXPECT_TRUE(Data(piece) == content_.PaddedPiece(k));
  }
  // One call per piece, also for the pieces that did not change, since each of them is stored as a
  // delta object. The failed read above did not reach the feed.
  EXPECT_EQ(feed.calls.load(), content_.PieceCount());
  EXPECT_EQ(feed.thread, Thread_GetId(owner_));
  // The fetch comes after the flags step took the piece header, and before the layout step.
  for (int32_t flags : feed.flags) EXPECT_EQ(flags, STORAGEREQUEST_DELTA);
}

namespace {

// Global because the log callback is registered with a null user pointer and has no other way to
// reach the test. Each test that reads the lines clears them first.
std::vector<std::string> g_lines;

void CaptureLine(void *, const char *format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  // Bounded by the buffer, so a longer line is cut off and not written past its end.
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  g_lines.push_back(line);
}

} // namespace

TEST_F(StorageTest, ConfigurationReadsTypeAndFlags) {
  std::vector<std::string> &lines = g_lines;
  lines.clear();
  Storage_SetLogCallback(storage_, nullptr, CaptureLine);
  struct Case {
    const char *type;
    const char *flags_text; // NULL: a list
    int32_t flags;
  };
  // Names are matched without regard to case or surrounding blanks, and their values add up: gzip
  // 2 and pad 1 make 3, aes256 8 and vcdiff 4 make 12. An unknown name adds nothing. The
  // whole-file types end up with pad alone, whatever was asked for.
  const Case cases[] = {
      {"filePiece", "GZIP, pad", 3}, {"httpPiece", "bogus", 0}, {"FILE", "gzip", 1},
      {"http", "aes256,vcdiff", 1},   {"other", " aes256 , vcdiff ", 12},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    Dictionary *dict = Dictionary_Create();
    Dictionary_AddString(dict, "type", c.type, nullptr);
    Dictionary_AddString(dict, "flags", c.flags_text, nullptr);
    // The result is not checked, because the other keys a source may want are absent. The flags
    // are set either way.
    Storage_Configure(storage_, nullptr, dict, nullptr);
    EXPECT_EQ(Storage_GetFlags(storage_), c.flags);
    Dictionary_Release(&dict);
  }
  Dictionary *dict = Dictionary_Create();
  Dictionary_AddString(dict, "type", "filePiece", nullptr);
  Dictionary_AddList(dict, "flags", nullptr, nullptr);
  // The cases above may have logged lines of their own, and the check below looks at the first
  // line.
  lines.clear();
  EXPECT_FALSE(Storage_Configure(storage_, nullptr, dict, nullptr));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Configuration dictionary invalid flag type (6)");
  Dictionary_Release(&dict);
  dict = Dictionary_Create();
  lines.clear();
  EXPECT_FALSE(Storage_Configure(storage_, nullptr, dict, nullptr));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Configuration dictionary missing type");
  Dictionary_Release(&dict);
  EXPECT_STREQ(Storage_TypeName(nullptr), "none");
  EXPECT_STREQ(Storage_TypeName(&kFileTable), "unknown");
}

TEST_F(StorageTest, ConfigurationTakesFlagsAsNumbersAndBindsTheFourSourcesByTypeName) {
  Storage_SetLogCallback(storage_, nullptr, CaptureLine);
  struct Case {
    const char *type;
    int kind;                  // how "flags" is given: 0 Int64, 1 Float64, 2 text
    // A double so that one column serves both number kinds. The small whole numbers used here
    // convert to an integer without loss.
    double flags;
    const char *flags_text;
    int32_t expected_flags;
    const char *bound;         // the type name of the source bound
  };
  // The type is matched without regard to case, and one that is not known binds the httpPiece
  // source. Piece sources keep the flags as given, such as "pad, AES256" with 1 + 8 = 9, while
  // file and http turn 14 or 8 into 1.
  const Case cases[] = {
      {"filePiece", 0, 6, nullptr, 6, "filePiece"},
      {"FILEPIECE", 1, 12.0, nullptr, 12, "filePiece"},
      {"httpPiece", 0, 3, nullptr, 3, "httpPiece"},
      {"HttpPiece", 2, 0, "pad, AES256", 9, "httpPiece"},
      {"file", 0, 14, nullptr, 1, "file"},
      {"File", 2, 0, "gzip", 1, "file"},
      {"http", 1, 8.0, nullptr, 1, "http"},
      {"HTTP", 2, 0, "vcdiff", 1, "http"},
      {"something else", 0, 2, nullptr, 2, "httpPiece"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.kind));
    Dictionary *dict = Dictionary_Create();
    Dictionary_AddString(dict, "type", c.type, nullptr);
    if (c.kind == 0) Dictionary_AddInt64(dict, "flags", static_cast<int64_t>(c.flags), nullptr);
    if (c.kind == 1) Dictionary_AddFloat64(dict, "flags", c.flags, nullptr);
    if (c.kind == 2) Dictionary_AddString(dict, "flags", c.flags_text, nullptr);
    // The sources' own keys are missing: only the binding and the flags count here.
    Storage_Configure(storage_, nullptr, dict, nullptr);
    Dictionary_Release(&dict);
    EXPECT_EQ(Storage_GetFlags(storage_), c.expected_flags);
    const StorageSource *table = nullptr;
    ASSERT_TRUE(Storage_GetSourceTable(storage_, &table));
    ASSERT_NE(table, nullptr);
    EXPECT_STREQ(Storage_TypeName(table), c.bound);
    // Compares the table's address, so a copy carrying the same type name would not pass.
    EXPECT_EQ(table, Storage_FindSource(c.bound));
  }
}

TEST_F(StorageTest, NamesExpandOnlyTheirFourPlaceholders) {
  RepoOptions options;
  options.piece_size = 4096;
  options.id = "set-7";
  Publish(options, {{"a", Repo_Bytes(8192, 1)}});
  char out[512];
  std::string digest = Hex_Encode(content_.digests[1]);
  // The content is 8192 bytes in pieces of 4096, so index 1 is the second and last piece, whose
  // digest was encoded above.
  ASSERT_TRUE(Storage_ExpandName(storage_, "{targetInfoHash}/{targetDigest}.tarnopiece", metafile_, 1, nullptr,
                                 out, sizeof(out)));
  EXPECT_EQ(std::string(out), "set-7/" + digest + ".tarnopiece");
  // Placeholder names are matched without regard to case, and the source id is the argument given
  // here, not something taken from the metafile.
  ASSERT_TRUE(Storage_ExpandName(storage_, "{SOURCEINFOHASH}/{TargetIndex}", metafile_, 1, "old", out, sizeof(out)));
  EXPECT_EQ(std::string(out), "old/1");
  // Without a source id, and for every other name in braces, the text stays as written.
  std::strcpy(out, "{sourceInfoHash}/{env:HOME}{moduleDirectory}{pathSlash}{targetIndex}{");
  // The same buffer is the template and the output, so the expansion must not overwrite text it
  // has yet to read. The lone brace at the end opens no placeholder and is kept.
  ASSERT_TRUE(Storage_ExpandName(storage_, out, metafile_, 0, nullptr, out, sizeof(out)));
  EXPECT_EQ(std::string(out), "{sourceInfoHash}/{env:HOME}{moduleDirectory}{pathSlash}0{");
  // Ten bytes cannot hold the digest in hex. The call reports failure instead of passing off a
  // shortened name as a good one.
  EXPECT_FALSE(Storage_ExpandName(storage_, "{targetDigest}", metafile_, 0, nullptr, out, 10));
  // There are two pieces, so index 9 has no digest to put in.
  EXPECT_FALSE(Storage_ExpandName(storage_, "{targetDigest}", metafile_, 9, nullptr, out, sizeof(out)));
}

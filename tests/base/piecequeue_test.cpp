// The piece queue over a metafile of n pieces, with an owner that lends a
// small pool of real storage requests: the edge cases as one table (full
// masks, resume times, the one-second pause, no piece handed out twice,
// deltas only for pieces without errors, 64-bit word boundaries), then the
// counts and the index checks.
#include "base/piecequeue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/metafile.h"
#include "base/piecelist.h"
#include "base/storagerequest.h"
#include "core/bitfield.h"
#include "core/linux/clock.h"
#include "core/thread.h"
#include "tests/support/webpool_harness.h"

namespace {

// The owner of the requests: a pool lent out one at a time.
struct Owner {
  // Idle requests. Acquire takes from the back and ReleaseBack pushes to the back, so the request
  // returned last is the next one lent.
  std::vector<StorageRequest *> pool;
  // Started and not yet returned. A request that is acquired but not started is in neither list
  // until it comes back.
  std::vector<StorageRequest *> running;
  // Piece indexes in start order. Entries are never removed, so a piece handed out twice shows up
  // twice.
  std::vector<int32_t> started;
  // Parallel to started: entry i tells whether start i allowed deltas.
  std::vector<bool> deltas;
  int acquired = 0;
  int released = 0;
  int completed = 0;
};

// An empty pool returns false, leaves *request untouched and counts nothing, so acquired is the
// number of requests really lent.
bool Acquire(PieceQueue *, void *user, StorageRequest **request) {
  Owner *owner = static_cast<Owner *>(user);
  if (owner->pool.empty()) return false;
  *request = owner->pool.back();
  owner->pool.pop_back();
  owner->acquired++;
  return true;
}

// Takes back started and unstarted requests alike: std::erase removes nothing when the request
// never reached running.
void ReleaseBack(PieceQueue *, void *user, StorageRequest **request) {
  Owner *owner = static_cast<Owner *>(user);
  std::erase(owner->running, *request);
  owner->pool.push_back(*request);
  owner->released++;
  *request = nullptr;
}

// Index and delta flag are copied now because request objects are reused; read later, the same
// object could describe another piece.
void Start(PieceQueue *, void *user, StorageRequest *request) {
  Owner *owner = static_cast<Owner *>(user);
  owner->running.push_back(request);
  owner->started.push_back(StorageRequest_GetPieceIndex(request));
  owner->deltas.push_back(StorageRequest_AllowsDelta(request));
}

void Completed(PieceQueue *, void *user) { static_cast<Owner *>(user)->completed++; }

// The members are public because the table's functions reach them through a PieceQueueTest
// pointer, which protected access would not allow even from a test derived from it.
class PieceQueueTest : public ::testing::Test {
public:
  void SetUp() override {
    metafile_ = MetaFile_Create();
    queue_ = PieceQueue_Create();
    PieceQueue_SetAcquireCallback(queue_, &owner_, Acquire);
    PieceQueue_SetReleaseCallback(queue_, &owner_, ReleaseBack);
    PieceQueue_SetStartCallback(queue_, &owner_, Start);
    PieceQueue_SetCompleteCallback(queue_, &owner_, Completed);
    // 200 is above the 66 requests that the largest case has out at once, so an empty pool never
    // decides a result.
    for (int i = 0; i < 200; ++i) owner_.pool.push_back(StorageRequest_Create());
  }
  void TearDown() override {
    PieceQueue_Release(&queue_);
    MetaFile_Release(&metafile_);
    // A request is in running or in pool, never both, so merging the lists releases each one once.
    // Neither list is cleared here, so owner_ must be replaced before another SetUp.
    for (StorageRequest *request : owner_.running) owner_.pool.push_back(request);
    for (StorageRequest *&request : owner_.pool) StorageRequest_Release(&request);
  }
  // n pieces; masked pieces count as done from the start.
  void Reset(int32_t pieces, const std::vector<int32_t> &masked = {}, bool deltas = true) {
    PieceList *list = MetaFile_GetPieceList(metafile_);
    for (int32_t k = 0; k < pieces; ++k) {
      uint8_t digest[20] = {};
      // The index fills the first four bytes and the rest stays zero, which gives every piece a
      // digest of its own.
      std::memcpy(digest, &k, sizeof(k));
      ASSERT_TRUE(PieceList_AddDigest(list, digest, sizeof(digest)));
    }
    PieceQueue_SetMetaFile(queue_, metafile_);
    BitField *mask = BitField_Create();
    BitField_SetSize(mask, pieces);
    for (int32_t k : masked) BitField_Set(mask, k);
    // An empty list passes null instead of a mask without bits. The mask is released right after
    // this call, so the tests rely on the queue not reading it later.
    PieceQueue_Reset(queue_, masked.empty() ? nullptr : mask, deltas);
    BitField_Release(&mask);
  }
  StorageRequest *Running(int32_t piece) {
    for (StorageRequest *request : owner_.running)
      if (StorageRequest_GetPieceIndex(request) == piece) return request;
    ADD_FAILURE() << "piece " << piece << " is not running";
    return nullptr;
  }
  void Process(int times) {
    for (int i = 0; i < times; ++i) PieceQueue_Process(queue_);
  }

  // As a member it is built before SetUp runs and destroyed after TearDown, so it outlives the
  // metafile.
  WebPoolHarness harness_; // the runtime a metafile needs
  MetaFile *metafile_ = nullptr;
  PieceQueue *queue_ = nullptr;
  Owner owner_;
};

// One table row. The functions capture nothing and get the queue as an argument, since each row
// runs with a newly created one.
struct Case {
  const char *name;
  std::function<void(PieceQueueTest *, Owner *, PieceQueue *)> run;
};

} // namespace

TEST_F(PieceQueueTest, EdgeCases) {
  const Case cases[] = {
      {"a full mask completes at the first call, once, starting nothing",
       [](PieceQueueTest *test, Owner *owner, PieceQueue *queue) {
         test->Reset(5, {0, 1, 2, 3, 4});
         test->Process(3);
         EXPECT_EQ(owner->completed, 1);
         EXPECT_EQ(owner->acquired, 0);
         EXPECT_TRUE(owner->started.empty());
         EXPECT_TRUE(PieceQueue_IsComplete(queue));
       }},
      {"masked pieces are never handed out",
       [](PieceQueueTest *test, Owner *owner, PieceQueue *) {
         test->Reset(6, {1, 4});
         // Six calls for four open pieces: the two spare calls must start nothing.
         test->Process(6);
         EXPECT_EQ(owner->started, std::vector<int32_t>({0, 2, 3, 5}));
       }},
      {"a requeued piece waiting 30 s is passed over for later pieces",
       [](PieceQueueTest *test, Owner *owner, PieceQueue *queue) {
         test->Reset(4);
         test->Process(1);
         PieceQueue_AddError(queue, 0);
         // 30 seconds is far longer than the case runs, so piece 0 stays clear but not eligible
         // and the three calls below take 1, 2 and 3.
         PieceQueue_SetResumeTime(queue, 0, Time_GetMonotonicSeconds() + 30);
         PieceQueue_Requeue(queue, test->Running(0));
         test->Process(3);
         EXPECT_EQ(owner->started, std::vector<int32_t>({0, 1, 2, 3}));
         EXPECT_EQ(owner->released, 1);
       }},
      {"when every clear piece waits, the request goes back and the next try comes a second later",
       [](PieceQueueTest *test, Owner *owner, PieceQueue *queue) {
         test->Reset(2);
         for (int32_t k = 0; k < 2; ++k) PieceQueue_SetResumeTime(queue, k, Time_GetMonotonicSeconds() + 30);
         size_t pool = owner->pool.size();
         test->Process(1);
         EXPECT_EQ(owner->acquired, 1);
         EXPECT_EQ(owner->released, 1);
         EXPECT_EQ(owner->pool.size(), pool);
         EXPECT_TRUE(owner->started.empty());
         // Both pieces are eligible again, so only the pause can hold back the next five calls.
         for (int32_t k = 0; k < 2; ++k) PieceQueue_SetResumeTime(queue, k, 0);
         test->Process(5);
         EXPECT_EQ(owner->acquired, 1); // paused
         // The pause ends by itself.
         auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         // The 60 seconds only bound a failing run. The loop ends at the first start, so exactly
         // one piece, 0, is expected.
         while (owner->started.empty() && std::chrono::steady_clock::now() < limit) {
           Thread_WaitForWake(10);
           test->Process(1);
         }
         EXPECT_EQ(owner->started, std::vector<int32_t>({0}));
       }},
      {"a piece handed out is never handed out twice; done pieces complete the queue",
       [](PieceQueueTest *test, Owner *owner, PieceQueue *queue) {
         test->Reset(3);
         test->Process(5);
         EXPECT_EQ(owner->started, std::vector<int32_t>({0, 1, 2}));
         // All three pieces are handed out but none is done, and that is not completion.
         EXPECT_EQ(owner->completed, 0);
         for (int32_t k = 0; k < 3; ++k) PieceQueue_PieceDone(queue, test->Running(k));
         test->Process(2);
         EXPECT_EQ(owner->completed, 1);
         EXPECT_EQ(owner->started.size(), 3u);
         EXPECT_TRUE(owner->running.empty());
       }},
      {"a piece with errors is handed out again without deltas",
       [](PieceQueueTest *test, Owner *owner, PieceQueue *queue) {
         test->Reset(2);
         test->Process(1);
         PieceQueue_AddError(queue, 0);
         PieceQueue_Requeue(queue, test->Running(0));
         // Piece 0 has an error but no resume time, so it goes out again at once, before piece 1.
         // The delta flags follow: 0 clean, 0 with an error, 1 clean.
         test->Process(2);
         EXPECT_EQ(owner->started, std::vector<int32_t>({0, 0, 1}));
         EXPECT_EQ(owner->deltas, std::vector<bool>({true, false, true}));
       }},
      {"deltas not allowed by the reset are never allowed",
       [](PieceQueueTest *test, Owner *owner, PieceQueue *) {
         test->Reset(2, {}, false);
         test->Process(2);
         EXPECT_EQ(owner->deltas, std::vector<bool>({false, false}));
       }},
      {"the scan crosses 64-bit words and comes back for a requeued piece",
       [](PieceQueueTest *test, Owner *owner, PieceQueue *queue) {
         std::vector<int32_t> masked;
         // Pieces 0 to 63 fill the first word and 65 leaves a gap in the second; 131 pieces reach
         // three bits into a third. Open pieces: 131 - 65 = 66.
         for (int32_t k = 0; k < 64; ++k) masked.push_back(k);
         masked.push_back(65);
         test->Reset(131, masked);
         test->Process(66); // exactly the open pieces: no call finds none, so no pause
         EXPECT_EQ(owner->acquired, 66);
         std::vector<int32_t> want = {64};
         for (int32_t k = 66; k < 131; ++k) want.push_back(k);
         EXPECT_EQ(owner->started, want);
         PieceQueue_Requeue(queue, test->Running(64));
         PieceQueue_Requeue(queue, test->Running(130));
         // The scan has passed both pieces, so it must go back to the second word for 64 and then
         // reach 130 in the third.
         test->Process(2);
         EXPECT_EQ(owner->started.back(), 130);
         EXPECT_EQ(owner->started[owner->started.size() - 2], 64);
       }},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.name);
    // The framework has already run SetUp once, so each row first tears down the previous state.
    // The last row's state is left for the framework's own TearDown.
    TearDown();
    // Assigned in place: the callbacks hold the address of owner_, which must not change.
    owner_ = Owner();
    SetUp();
    test.run(this, &owner_, queue_);
  }
}

TEST_F(PieceQueueTest, CountsAndRangesFollowTheDonePieces) {
  // Without a metafile these queries answer false or 0 and do not abort, unlike the calls that
  // take an index in the last test.
  EXPECT_FALSE(PieceQueue_IsComplete(queue_)); // no metafile
  EXPECT_FALSE(PieceQueue_IsRangeDone(queue_, 0, 1));
  EXPECT_EQ(PieceQueue_CountDone(queue_, nullptr), 0);
  Reset(70, {3, 68, 69});
  EXPECT_EQ(PieceQueue_GetPieceCount(queue_), 70);
  EXPECT_EQ(PieceQueue_CountDone(queue_, nullptr), 3);
  BitField *mask = BitField_Create();
  BitField_SetSize(mask, 70);
  BitField_Set(mask, 68);
  // Pieces set in the mask are left out of the count: 3, 68 and 69 are done, 68 is masked, 2
  // remain.
  EXPECT_EQ(PieceQueue_CountDone(queue_, mask), 2);
  BitField_Release(&mask);
  // 68 + 10 would end at 78; only 68 and 69 exist below 70, and both are done.
  EXPECT_TRUE(PieceQueue_IsRangeDone(queue_, 68, 10)); // clipped at the end
  // Covers pieces 2 and 3. Only 3 is done, and one open piece is enough for false.
  EXPECT_FALSE(PieceQueue_IsRangeDone(queue_, 2, 2));
  // Starts at -1 so that the 0 expected below must have been written by the call.
  double time = -1;
  ASSERT_TRUE(PieceQueue_GetResumeTime(queue_, 69, &time));
  EXPECT_EQ(time, 0);
  int32_t errors = -1;
  PieceQueue_AddError(queue_, 69);
  PieceQueue_AddError(queue_, 69);
  ASSERT_TRUE(PieceQueue_GetErrorCount(queue_, 69, &errors));
  EXPECT_EQ(errors, 2);
  // A reset clears counts and times.
  PieceQueue_Reset(queue_, nullptr, true);
  ASSERT_TRUE(PieceQueue_GetErrorCount(queue_, 69, &errors));
  EXPECT_EQ(errors, 0);
  // Reset with a null mask, so the pieces done from the first mask are open again too.
  EXPECT_EQ(PieceQueue_CountDone(queue_, nullptr), 0);
}

TEST_F(PieceQueueTest, AnIndexOutOfRangeAborts) {
  Reset(4);
  // Valid indexes are 0 to 3, so 4 is the first one outside. The abort happens in a child process
  // and leaves this queue usable.
  EXPECT_DEATH(PieceQueue_AddError(queue_, 4), "Index out of range");
  EXPECT_DEATH(PieceQueue_SetResumeTime(queue_, -1, 0), "Index out of range");
  // A cleared queue has no pieces, so even index 0 is out of range.
  PieceQueue_Clear(queue_);
  EXPECT_DEATH(PieceQueue_AddError(queue_, 0), "Index out of range");
}

// The storage cleanup over real trees in a file storage (and pieces in a
// file-piece storage), driven on the main thread where the storage
// completes: equal metafiles erase nothing, the empty metafile erases every
// old file and its emptied folders, no more than 11 erases are in flight,
// names compare exactly unless two names reach one file, and the owner's
// answers to failed erases (retry now, retry later, let go) are followed.
#include "base/storagecleanup.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/metafile.h"
#include "base/storage.h"
#include "core/dictionary.h"
#include "core/linux/clock.h"
#include "core/webget.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/openssl_tool.h"
#include "tests/support/repo_builder.h"
#include "tests/support/storage_harness.h"

namespace {

using Codes = StorageCodes;
using Entries = std::vector<std::pair<std::string, std::string>>;

struct ErrorCall {
  int32_t errors;
  int32_t item;
  int32_t code;
};

// The owner's answers: a function of each failure, recorded.
struct Owner {
  std::vector<ErrorCall> calls;
  std::function<int32_t(const ErrorCall &, double *)> answer;
};

int32_t OnError(StorageCleanup *, void *user, int32_t errors, int32_t item, int32_t code, int32_t, double *resume) {
  Owner *owner = static_cast<Owner *>(user);
  ErrorCall call{errors, item, code};
  owner->calls.push_back(call);
  return owner->answer ? owner->answer(call, resume) : STORAGECLEANUP_RESPONSE_IGNORE;
}

class StorageCleanupTest : public StorageHarness {
protected:
  void SetUp() override {
    StorageHarness::SetUp();
    old_ = MetaFile_Create();
    new_ = MetaFile_Create();
    cleanup_ = StorageCleanup_Create();
    StorageCleanup_SetLogCallback(cleanup_, &log_, StorageHarness_LogLine);
    StorageCleanup_SetErrorCallback(cleanup_, &owner_, OnError);
    root_ = tree_.MakeDir("store");
  }
  void TearDown() override {
    if (StorageCleanup_IsActive(cleanup_)) StorageCleanup_Stop(cleanup_);
    harness_.PumpUntil([&] { return StorageCleanup_GetInFlight(cleanup_) == 0; });
    StorageCleanup_Release(&cleanup_);
    MetaFile_Release(&old_);
    MetaFile_Release(&new_);
    StorageHarness::TearDown();
  }
  // A storage of the type over root_ completing on the main thread, where
  // the cleanup runs.
  void MakeStorage(const char *type) {
    NewStorage();
    Storage_SetEventQueue(storage_, nullptr);
    Storage_SetLogCallback(storage_, &log_, StorageHarness_LogLine);
    ASSERT_TRUE(StorageHarness_ConfigureAt(storage_, type, root_, tree_.Path("lock") + "/"));
    StorageCleanup_SetStorage(cleanup_, storage_);
  }
  // The old content installed as files under root_, its metafile in old_;
  // the new metafile in new_.
  void Install(const Entries &old_entries, const Entries &new_entries) {
    RepoOptions options;
    options.piece_size = 4096;
    ASSERT_TRUE(Repo_BuildFrom(old_entries, options, &old_content_));
    for (const auto &entry : old_entries) tree_.Write("store/" + entry.first, entry.second);
    ASSERT_EQ(StorageHarness_Load(&harness_, old_, old_content_), Codes(0, 0));
    ASSERT_TRUE(Repo_BuildFrom(new_entries, options, &new_content_));
    ASSERT_EQ(StorageHarness_Load(&harness_, new_, new_content_), Codes(0, 0));
    StorageCleanup_SetOldMetaFile(cleanup_, old_);
    StorageCleanup_SetNewMetaFile(cleanup_, new_);
  }
  // Starts the cleanup and runs it to its end; the most erases seen in flight.
  int32_t Run() {
    StorageCleanup_Start(cleanup_);
    int32_t peak = 0;
    EXPECT_TRUE(harness_.PumpUntil([&] {
      StorageCleanup_Process(cleanup_);
      peak = std::max(peak, StorageCleanup_GetInFlight(cleanup_));
      return !StorageCleanup_IsActive(cleanup_);
    }));
    EXPECT_TRUE(StorageCleanup_IsComplete(cleanup_));
    return peak;
  }
  int64_t Status(const char *key) {
    Dictionary *dict = Dictionary_Create();
    StorageCleanup_GetStatus(cleanup_, dict);
    int64_t value = -1;
    Dictionary_GetInt64(dict, key, &value);
    Dictionary_Release(&dict);
    return value;
  }
  double Progress() {
    Dictionary *dict = Dictionary_Create();
    StorageCleanup_GetStatus(cleanup_, dict);
    double value = -1;
    Dictionary_GetFloat64(dict, "progress", &value);
    Dictionary_Release(&dict);
    return value;
  }
  std::vector<std::string> Tree() { return ListTree(root_); }

  TempTree tree_;
  std::string root_;
  MetaFile *old_ = nullptr;
  MetaFile *new_ = nullptr;
  StorageCleanup *cleanup_ = nullptr;
  RepoContent old_content_;
  RepoContent new_content_;
  StorageLogLines log_;
  Owner owner_;
};

const Entries kTree = {{"a", "alpha"}, {"d/b", "beta"}, {"d/e/c", "gamma"}, {"f", ""}};

TEST_F(StorageCleanupTest, EqualMetafilesEraseNothing) {
  MakeStorage("File");
  Install(kTree, kTree);
  std::vector<std::string> before = Tree();
  Run();
  EXPECT_EQ(Tree(), before);
  EXPECT_EQ(Status("itemsTotal"), 4);
  EXPECT_EQ(Status("itemsComplete"), 4);
  EXPECT_EQ(Status("filesErased"), 0);
  EXPECT_EQ(Progress(), 1.0);
  // Without 20 timed erases there is no estimate.
  double seconds = 1;
  EXPECT_FALSE(StorageCleanup_GetItemAverageTime(cleanup_, &seconds));
  EXPECT_EQ(seconds, 0);
  EXPECT_FALSE(StorageCleanup_GetRemainingTime(cleanup_, &seconds));
  EXPECT_EQ(seconds, -1);
}

TEST_F(StorageCleanupTest, OnlyFilesTheNewMetafileLacksAreErased) {
  MakeStorage("File");
  Install(kTree, {{"a", "alpha 2"}, {"d/b", "beta"}, {"g", "new"}});
  tree_.Write("store/g", "new");
  Run();
  // "d/e/c" and "f" go, and with them the emptied folder "d/e".
  EXPECT_EQ(Tree(), (std::vector<std::string>{"a", "d/", "d/b", "g"}));
  EXPECT_EQ(Status("filesErased"), 2);
  EXPECT_EQ(Status("itemsComplete"), 4);
  EXPECT_TRUE(owner_.calls.empty());
}

TEST_F(StorageCleanupTest, EraseAllLeavesAnEmptyRootAndAStartAgainLooksAtEveryItem) {
  MakeStorage("File");
  Install(kTree, kTree);
  StorageCleanup_SetEraseAll(cleanup_);
  Run();
  EXPECT_TRUE(Tree().empty());
  EXPECT_EQ(Status("filesErased"), 4);
  // Counts run on over the cleanup's life; a second run erases the
  // (already missing) files again.
  Run();
  EXPECT_EQ(Status("itemsComplete"), 8);
  EXPECT_EQ(Status("filesErased"), 8);
}

TEST_F(StorageCleanupTest, NoMoreThanElevenErasesAreInFlight) {
  MakeStorage("File");
  Entries many;
  for (int i = 0; i < 50; ++i) {
    // Built in steps: GCC 12's optimiser takes "n" + to_string() for overlapping copies.
    std::string name = "n";
    name += std::to_string(100 + i);
    many.push_back({name, std::to_string(i)});
  }
  Install(many, {});
  StorageCleanup_SetEraseAll(cleanup_);
  // The first slice starts erases up to the limit before any completion
  // can arrive (they come through the main thread's queue).
  StorageCleanup_Start(cleanup_);
  StorageCleanup_Process(cleanup_);
  EXPECT_EQ(StorageCleanup_GetInFlight(cleanup_), 11);
  StorageCleanup_Stop(cleanup_);
  harness_.PumpUntil([&] { return StorageCleanup_GetInFlight(cleanup_) == 0; });
  EXPECT_EQ(Run(), 11);
  EXPECT_TRUE(Tree().empty());
  EXPECT_EQ(Status("itemsTotal"), 50);
  // Every finished erase was timed: enough for an estimate.
  double seconds = -1;
  EXPECT_TRUE(StorageCleanup_GetItemAverageTime(cleanup_, &seconds));
  EXPECT_GE(seconds, 0);
}

TEST_F(StorageCleanupTest, NamesCompareExactlyUnlessTheyReachOneFile) {
  MakeStorage("File");
  Install({{"Readme", "old"}, {"Notes", "kept"}, {"same", "x"}}, {{"README", "new"}, {"NOTES", "kept"}, {"same", "x"}});
  tree_.Write("store/README", "new");
  // "NOTES" is a second name of the file "Notes".
  ASSERT_EQ(link((root_ + "/Notes").c_str(), (root_ + "/NOTES").c_str()), 0);
  Run();
  EXPECT_EQ(Tree(), (std::vector<std::string>{"NOTES", "Notes", "README", "same"}));
  EXPECT_EQ(ReadBinaryFile(root_ + "/README"), "new");
  EXPECT_EQ(Status("filesErased"), 1);
  EXPECT_EQ(log_.Count("Name differs in case only (Readme) (README)"), 1);
}

TEST_F(StorageCleanupTest, FailedErasesFollowTheOwnersAnswers) {
  MakeStorage("File");
  // "sub" is a link planted where the metafile has a folder: erasing below
  // it fails with 964 until the link is gone.
  Install({{"a", "1"}, {"sub/x", "2"}, {"z", "3"}}, {});
  std::string elsewhere = tree_.MakeDir("elsewhere");
  tree_.Write("elsewhere/x", "keep");
  ASSERT_EQ(std::system(("rm -rf '" + root_ + "/sub'").c_str()), 0);
  tree_.MakeLink(elsewhere, "store/sub");
  StorageCleanup_SetEraseAll(cleanup_);
  struct Case {
    const char *name;
    int32_t response;
    double delay;     // resume time ahead of now
    bool fix_at_third; // the link goes before the third attempt
  };
  const Case cases[] = {
      {"retry now", STORAGECLEANUP_RESPONSE_RETRY, 0, true},
      {"retry later", STORAGECLEANUP_RESPONSE_REQUEUE, 0.05, true},
      {"let go", STORAGECLEANUP_RESPONSE_IGNORE, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    owner_.calls.clear();
    std::string link = root_ + "/sub";
    if (!IsLink(link)) tree_.MakeLink(elsewhere, "store/sub");
    tree_.Write("store/a", "1");
    owner_.answer = [&](const ErrorCall &call, double *resume) {
      if (c.fix_at_third && call.errors == 1) unlink(link.c_str());
      if (c.delay > 0) *resume = Time_GetMonotonicSeconds() + c.delay;
      return c.response;
    };
    int64_t erased = Status("filesErased");
    Run();
    // Item 1 ("sub/x") failed with 964; the error count passed grows by one per failure.
    ASSERT_EQ(owner_.calls.size(), c.fix_at_third ? 2u : 1u);
    for (size_t i = 0; i < owner_.calls.size(); ++i) {
      EXPECT_EQ(owner_.calls[i].item, 1);
      EXPECT_EQ(owner_.calls[i].code, WEBGET_ERROR_OS);
      EXPECT_EQ(owner_.calls[i].errors, static_cast<int32_t>(i));
    }
    // Every item counts as erased, also the one let go.
    EXPECT_EQ(Status("filesErased") - erased, 3);
    EXPECT_FALSE(PathExists(root_ + "/a"));
    EXPECT_EQ(ReadBinaryFile(elsewhere + "/x"), "keep");
    EXPECT_EQ(IsLink(link), !c.fix_at_third);
  }
}

TEST_F(StorageCleanupTest, AStopDropsRetriesWaitingAndFailuresStillInFlight) {
  MakeStorage("File");
  Install({{"sub/x", "2"}}, {});
  std::string elsewhere = tree_.MakeDir("elsewhere");
  ASSERT_EQ(std::system(("rm -rf '" + root_ + "/sub'").c_str()), 0);
  tree_.MakeLink(elsewhere, "store/sub");
  StorageCleanup_SetEraseAll(cleanup_);
  owner_.answer = [](const ErrorCall &, double *resume) {
    *resume = Time_GetMonotonicSeconds() + 3600;
    return STORAGECLEANUP_RESPONSE_REQUEUE;
  };
  StorageCleanup_Start(cleanup_);
  ASSERT_TRUE(harness_.PumpUntil([&] {
    StorageCleanup_Process(cleanup_);
    return !owner_.calls.empty();
  }));
  // The retry waits an hour: the item is still counted as in flight.
  EXPECT_EQ(StorageCleanup_GetInFlight(cleanup_), 1);
  EXPECT_TRUE(StorageCleanup_IsActive(cleanup_));
  StorageCleanup_Stop(cleanup_);
  EXPECT_EQ(StorageCleanup_GetInFlight(cleanup_), 0);
  EXPECT_FALSE(StorageCleanup_IsActive(cleanup_));
  EXPECT_FALSE(StorageCleanup_IsComplete(cleanup_));
  EXPECT_EQ(Status("filesErased"), 0);
  // A failure that comes back after a stop is dropped without asking.
  owner_.calls.clear();
  StorageCleanup_Start(cleanup_);
  StorageCleanup_Process(cleanup_);
  StorageCleanup_Stop(cleanup_);
  ASSERT_TRUE(harness_.PumpUntil([&] { return StorageCleanup_GetInFlight(cleanup_) == 0; }));
  EXPECT_TRUE(owner_.calls.empty());
  EXPECT_TRUE(IsLink(root_ + "/sub"));
}

TEST_F(StorageCleanupTest, PiecesTheNewListLacksAreErased) {
  MakeStorage("FilePiece");
  Install({{"a", Repo_Bytes(3 * 4096, 1)}}, {{"a", Repo_Bytes(4096, 1) + Repo_Bytes(4096, 9)}});
  // The old pieces as the storage names them.
  std::vector<std::string> names;
  for (int32_t k = 0; k < old_content_.PieceCount(); ++k) {
    names.push_back(old_content_.options.id + "/" + Hex_Encode(old_content_.digests[static_cast<size_t>(k)]) + ".tarnopiece");
    tree_.Write("store/" + names.back(), old_content_.PaddedPiece(k));
  }
  Run();
  // Piece 0 is in the new list; pieces 1 and 2 are not.
  EXPECT_TRUE(PathExists(root_ + "/" + names[0]));
  EXPECT_FALSE(PathExists(root_ + "/" + names[1]));
  EXPECT_FALSE(PathExists(root_ + "/" + names[2]));
  EXPECT_EQ(Status("itemsTotal"), 3);
  EXPECT_EQ(Status("filesErased"), 2);
}

using StorageCleanupDeathTest = StorageCleanupTest;

TEST_F(StorageCleanupDeathTest, ASecondStartWhileRunningAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MakeStorage("File");
  Install(kTree, kTree);
  StorageCleanup_Start(cleanup_);
  EXPECT_DEATH(StorageCleanup_Start(cleanup_), "Cleanup already running");
}

} // namespace

// The file storage source over builder trees: pieces written through a
// storage land in partial files that completion truncates, renames, stamps
// and marks read-only; the results are checked on disk with stat, readlink
// and byte comparison against the builder's stream. Names that leave the
// root or meet a link fail with 964 and write nothing; erasing collapses
// emptied folders; self-update moves replaced files aside; all workers
// reading and writing one file at once leave the builder's bytes.
#include "base/storagefile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "base/filelist.h"
#include "base/metafile.h"
#include "base/offsetcache.h"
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
#include "tests/support/storage_harness.h"
#include "tests/support/webpool_harness.h"

namespace {

using Codes = StorageCodes;
constexpr StorageCompletion Record = StorageHarness_Record;

std::string Quote(const std::string &text) { return "\"" + text + "\""; }

class StorageFileTest : public StorageHarness {
protected:
  void SetUp() override {
    StorageHarness::SetUp();
    root_ = tree_.Path("store");
    lock_ = tree_.Path("lock") + "/";
  }
  // A storage of type "file" over root_; extra members go into its dictionary.
  bool Configure(const std::string &extra = "", bool self_update = false, int32_t *hints = nullptr) {
    NewStorage();
    Storage_SetLogCallback(storage_, &log_, StorageHarness_LogLine);
    std::string app = "{\"storage.partialExtension\": \".tarnopartial\", \"storage.lockDirectory\": " +
                      Quote(lock_) + ", \"storage.skipTimestamp\": false, \"storage.skipAttributes\": false, " +
                      "\"storage.selfUpdate\": " + (self_update ? "true" : "false") + "}";
    std::string dict = "{type: \"File\", flags: \"gzip\", path: " + Quote(root_) + extra + "}";
    TestRoot app_config(app.c_str());
    TestRoot storage_dict(dict.c_str());
    return Storage_Configure(storage_, app_config.dict, storage_dict.dict, hints);
  }
  void PublishTree(const std::string &folder, int32_t piece_size, int32_t pad_align = 0) {
    RepoOptions options;
    options.piece_size = piece_size;
    options.pad_align = pad_align;
    ASSERT_TRUE(Repo_Build(folder, options, &content_));
    Load();
  }
  void PublishEntries(const std::vector<std::pair<std::string, std::string>> &entries, int32_t piece_size) {
    RepoOptions options;
    options.piece_size = piece_size;
    ASSERT_TRUE(Repo_BuildFrom(entries, options, &content_));
    Load();
  }
  void Load() { ASSERT_EQ(StorageHarness_Load(&harness_, metafile_, content_), Codes(0, 0)); }
  // Every operation completes exactly once.
  Codes Wait(void *user) { return WaitOnce(user); }
  Codes Write(int32_t piece) { return WritePiece(storage_, piece); }
  Codes Read(int32_t piece, std::string *data) { return ReadPiece(storage_, piece, data); }
  FileEntry *Entry(const std::string &name) {
    FileEntry *entry = nullptr;
    FileList *list = MetaFile_GetFileList(metafile_);
    for (bool more = FileList_GetFirst(list, &entry); more && entry != nullptr;
         more = FileList_GetNext(list, entry, &entry))
      if (entry->name == name) return entry;
    ADD_FAILURE() << "no entry " << name;
    return nullptr;
  }
  Codes Complete(const std::string &name) {
    void *slot = User();
    Storage_CompleteFile(storage_, MetaFile_GetFileList(metafile_), Entry(name), slot, Record);
    return Wait(slot);
  }
  Codes Erase(const std::string &name) {
    void *slot = User();
    Storage_EraseFile(storage_, MetaFile_GetFileList(metafile_), Entry(name), slot, Record);
    return Wait(slot);
  }
  // Every piece written at once (the workers run them side by side), then
  // every file completed in order.
  void WriteAll() {
    std::vector<void *> slots;
    for (int32_t k = 0; k < content_.PieceCount(); ++k) {
      slots.push_back(User());
      Storage_Write(storage_, Filled(k), slots.back(), Record);
    }
    for (void *slot : slots) EXPECT_EQ(Wait(slot), Codes(0, 0));
    for (const RepoFile &file : content_.files) EXPECT_EQ(Complete(file.name), Codes(0, 0)) << file.name;
  }
  // The tree on disk against the builder: bytes, times, read-only bits, links.
  void ExpectTree() {
    for (const RepoFile &file : content_.files) {
      SCOPED_TRACE(file.name);
      std::string path = root_ + "/" + file.name;
      if (!file.link.empty()) {
        EXPECT_TRUE(IsLink(path));
        EXPECT_EQ(LinkTarget(path), file.link);
        continue;
      }
      EXPECT_FALSE(PathExists(path + ".tarnopartial"));
      EXPECT_TRUE(ReadBinaryFile(path) ==
                  content_.stream.substr(static_cast<size_t>(file.offset), static_cast<size_t>(file.size)));
      EXPECT_EQ(ModifiedSecondsOf(path), static_cast<int64_t>(file.mtime));
      mode_t mode = PermissionsOf(path);
      if ((file.attr & 1) != 0) EXPECT_EQ(mode & 0222, 0u);
      else EXPECT_NE(mode & 0200, 0u);
    }
  }
  int32_t OpenFiles() { return StorageFile_GetOpenFileCount(Storage_GetSourceObject(storage_)); }

  TempTree tree_;
  std::string root_;
  std::string lock_;
  StorageLogLines log_;
};

// A builder tree: nested folders, an empty file, a read-only file, a file
// that spans several pieces and small ones that lie inside one piece, a link.
std::string MakeSourceTree(TempTree *tree) {
  tree->Write("src/big.bin", Repo_Bytes(70000, 1));
  tree->Write("src/small.txt", Repo_Bytes(300, 2));
  tree->Write("src/empty", "");
  tree->Write("src/sub/deep/one.dat", Repo_Bytes(5000, 3));
  tree->Write("src/sub/two.dat", Repo_Bytes(12000, 4));
  std::string locked = tree->Write("src/sub/locked.cfg", Repo_Bytes(900, 5));
  chmod(locked.c_str(), 0444);
  tree->MakeLink("two.dat", "src/sub/alias");
  SetModifiedSeconds(tree->Path("src/big.bin"), 1500000000);
  return tree->Path("src");
}

} // namespace

TEST_F(StorageFileTest, ConfigurationBindsTheSourceAndReportsAnEmptyRoot) {
  int32_t hints = 0;
  ASSERT_TRUE(Configure("", false, &hints));
  EXPECT_EQ(hints, STORAGE_HINT_EMPTY);
  EXPECT_STREQ(Storage_TypeName(Storage_FindSource("FILE")), "file");
  EXPECT_EQ(Storage_GetFlags(storage_), STORAGE_FLAG_PAD); // "gzip" is overruled for files
  EXPECT_EQ(std::string(Storage_GetConnection(storage_)), root_ + "/");
  tree_.Write("store/x", "1");
  hints = 0;
  ASSERT_TRUE(Configure("", false, &hints));
  EXPECT_EQ(hints, 0);
  Dictionary *status = Dictionary_Create();
  Storage_GetStatus(storage_, status);
  const char *text = nullptr;
  ASSERT_TRUE(Dictionary_GetString(status, "partialExtension", &text));
  EXPECT_STREQ(text, ".tarnopartial");
  ASSERT_TRUE(Dictionary_GetString(status, "lockDirectory", &text));
  EXPECT_EQ(std::string(text), lock_);
  Dictionary_Release(&status);
  // Without "path" the configuration fails after naming the key.
  ReleaseStorage();
  storage_ = Storage_Create();
  Storage_SetLogCallback(storage_, &log_, StorageHarness_LogLine);
  TestRoot app("{\"storage.partialExtension\": \".p\", \"storage.lockDirectory\": \"\", "
               "\"storage.skipTimestamp\": false, \"storage.skipAttributes\": false, \"storage.selfUpdate\": false}");
  TestRoot dict("{type: file}");
  EXPECT_FALSE(Storage_Configure(storage_, app.dict, dict.dict, nullptr));
  EXPECT_EQ(log_.Count("Configuration dictionary missing path"), 1);
  // The application's settings may also be nested, as the configuration
  // builds them.
  ReleaseStorage();
  storage_ = Storage_Create();
  TestRoot nested("{\"storage\": {\"partialExtension\": \".p\", \"lockDirectory\": \"\", "
                  "\"skipTimestamp\": false, \"skipAttributes\": false, \"selfUpdate\": false}}");
  TestRoot with_path(("{type: file, path: " + Quote(root_) + "}").c_str());
  EXPECT_TRUE(Storage_Configure(storage_, nested.dict, with_path.dict, nullptr));
}

TEST_F(StorageFileTest, WritesMakePartialFilesThatCompletionMakesFinal) {
  PublishTree(MakeSourceTree(&tree_), 16384);
  ASSERT_TRUE(Configure());
  // The first piece of the big file leaves it partial and open for writing.
  ASSERT_EQ(Write(0), Codes(0, 0));
  EXPECT_TRUE(PathExists(root_ + "/big.bin.tarnopartial"));
  EXPECT_FALSE(PathExists(root_ + "/big.bin"));
  EXPECT_EQ(OpenFiles(), 1);
  // Completing a larger file nobody wrote is skipped; an empty one is made.
  EXPECT_EQ(Complete("small.txt"), Codes(0, 0));
  EXPECT_EQ(log_.Count("Skipping File complete (small.txt)"), 1);
  EXPECT_FALSE(PathExists(root_ + "/small.txt"));
  EXPECT_EQ(Complete("empty"), Codes(0, 0));
  EXPECT_TRUE(PathExists(root_ + "/empty"));
  WriteAll();
  ExpectTree();
  EXPECT_EQ(OpenFiles(), 0);
  EXPECT_EQ(log_.Count("File complete (big.bin)"), 1);
  // A completed file is not looked at again; a file already right only logs.
  EXPECT_EQ(Complete("big.bin"), Codes(0, 0));
  EXPECT_EQ(log_.Count("File complete (big.bin)"), 1);
  ASSERT_TRUE(Configure());
  EXPECT_EQ(Complete("big.bin"), Codes(0, 0));
  EXPECT_EQ(log_.Count("File complete (big.bin)"), 2);
  ExpectTree();
  // Every piece reads back as the builder made it.
  for (int32_t k = 0; k < content_.PieceCount(); ++k) {
    std::string data;
    EXPECT_EQ(Read(k, &data), Codes(0, 0));
    EXPECT_TRUE(data == content_.PaddedPiece(k)) << k;
  }
  EXPECT_EQ(OpenFiles(), 0);
}

TEST_F(StorageFileTest, AFileInsideOnePieceCompletesWithItsWrite) {
  PublishEntries({{"a.txt", Repo_Bytes(100, 1)}, {"b/c.txt", Repo_Bytes(200, 2)}, {"d.bin", Repo_Bytes(9000, 3)}},
                 4096);
  ASSERT_TRUE(Configure());
  ASSERT_EQ(Write(0), Codes(0, 0));
  for (const char *name : {"a.txt", "b/c.txt"}) {
    SCOPED_TRACE(name);
    std::string path = root_ + "/" + name;
    EXPECT_TRUE(PathExists(path));
    EXPECT_FALSE(PathExists(path + ".tarnopartial"));
    EXPECT_EQ(log_.Count(std::string("File complete (") + name + ")"), 1);
  }
  EXPECT_EQ(ModifiedSecondsOf(root_ + "/a.txt"), 1600000000);
  // The file that goes on into the next pieces stays partial.
  EXPECT_TRUE(PathExists(root_ + "/d.bin.tarnopartial"));
}

TEST_F(StorageFileTest, NamesThatLeaveTheRootOrMeetALinkWriteNothing) {
  PublishEntries({{"sub/x.bin", Repo_Bytes(5000, 1)}, {"top.bin", Repo_Bytes(3000, 2)}, {"~/home.txt", Repo_Bytes(10, 3)}},
                 16384);
  ASSERT_TRUE(Configure());
  std::string outside = tree_.MakeDir("outside");
  std::string victim = tree_.Write("victim", "keep");
  // A folder on the way swapped for a link, and a link planted where the
  // partial file goes: both fail with 964 and nothing outside changes.
  tree_.MakeLink(outside, "store/sub");
  tree_.MakeLink(victim, "store/top.bin.tarnopartial");
  Codes codes = Write(0);
  EXPECT_EQ(codes.first, WEBGET_ERROR_OS);
  EXPECT_EQ(ListTree(outside), std::vector<std::string>());
  EXPECT_EQ(ReadBinaryFile(victim), "keep");
  void *slot = User();
  Storage_CompleteFile(storage_, MetaFile_GetFileList(metafile_), Entry("sub/x.bin"), slot, Record);
  EXPECT_EQ(Wait(slot).first, WEBGET_ERROR_OS);
  EXPECT_EQ(ListTree(outside), std::vector<std::string>());
  // Names are never expanded: "~" is a folder under the root.
  unlink((root_ + "/sub").c_str());
  unlink((root_ + "/top.bin.tarnopartial").c_str());
  ASSERT_EQ(Write(0), Codes(0, 0));
  for (const RepoFile &file : content_.files) ASSERT_EQ(Complete(file.name), Codes(0, 0));
  ExpectTree();
  EXPECT_FALSE(PathExists(harness_.home.Join("home.txt")));
  // Names that climb out or are absolute never reach the disk.
  for (const char *name : {"../escape", "sub/../../escape", "/tmp/escape", "..\\escape", ""}) {
    SCOPED_TRACE(name);
    FileEntry entry;
    entry.flags = FILEENTRY_NAME | FILEENTRY_SIZE;
    entry.name = name;
    int32_t code = 0;
    int32_t code_ex = 0;
    EXPECT_FALSE(StorageFile_CompleteFileNow(Storage_GetSourceObject(storage_), storage_,
                                             MetaFile_GetFileList(metafile_), &entry, &code, &code_ex));
    EXPECT_EQ(code, WEBGET_ERROR_OS);
  }
  EXPECT_FALSE(PathExists(tree_.Path("escape")));
  EXPECT_FALSE(PathExists("/tmp/escape"));
}

TEST_F(StorageFileTest, LinksAreRightOnlyWithTheWantedTarget) {
  PublishEntries({{"data/x", Repo_Bytes(10, 1)}, {"link->data/x", ""}}, 4096);
  ASSERT_TRUE(Configure());
  struct Case {
    const char *present; // what sits at "link" before completion (empty: nothing)
    bool kept;
  };
  const Case cases[] = {
      {"data/x", true},       // the wanted target: untouched
      {"data/x2", false},     // starts with the wanted target: replaced
      {"data", false},        // a prefix of it: replaced
      {"", false},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.present);
    std::string link = root_ + "/link";
    unlink(link.c_str());
    tree_.MakeDir("store/data");
    if (test.present[0] != '\0') {
      ASSERT_EQ(symlink(test.present, link.c_str()), 0);
    }
    // An old time on the link itself marks it: a new link has a new time.
    if (test.present[0] != '\0') {
      ASSERT_TRUE(SetModifiedSeconds(link, 1000000));
    }
    ASSERT_TRUE(Configure()); // a fresh completed set
    EXPECT_EQ(Complete("link"), Codes(0, 0));
    EXPECT_EQ(LinkTarget(link), "data/x");
    EXPECT_EQ(ModifiedSecondsOf(link) == 1000000, test.kept);
  }
  // A plain file where the link belongs is replaced by the link.
  unlink((root_ + "/link").c_str());
  tree_.Write("store/link", "file");
  ASSERT_TRUE(Configure());
  EXPECT_EQ(Complete("link"), Codes(0, 0));
  EXPECT_TRUE(IsLink(root_ + "/link"));
}

TEST_F(StorageFileTest, EraseCollapsesEmptiedFoldersAndKeepsIgnoredNames) {
  PublishTree(MakeSourceTree(&tree_), 16384);
  ASSERT_TRUE(Configure());
  WriteAll();
  // With an ignore file naming one file, everything else goes; the folders
  // that became empty go too, the one holding the kept file stays.
  std::string ignore = tree_.Write("ignore.json", "[\"sub/two.dat\", 5, \"nothing\"]");
  ASSERT_TRUE(Configure(", ignore: " + Quote(ignore)));
  for (const RepoFile &file : content_.files) EXPECT_EQ(Erase(file.name), Codes(0, 0)) << file.name;
  EXPECT_EQ(ListTree(root_), std::vector<std::string>({"sub/", "sub/two.dat"}));
  EXPECT_TRUE(ReadBinaryFile(root_ + "/sub/two.dat") == Repo_Bytes(12000, 4));
  // Without it the root itself goes; a partial file is left alone; erasing
  // what is missing succeeds.
  ASSERT_TRUE(Configure());
  tree_.Write("store/big.bin.tarnopartial", "partial");
  EXPECT_EQ(Erase("sub/two.dat"), Codes(0, 0));
  EXPECT_EQ(Erase("big.bin"), Codes(0, 0));
  EXPECT_EQ(ListTree(root_), std::vector<std::string>({"big.bin.tarnopartial"}));
  unlink((root_ + "/big.bin.tarnopartial").c_str());
  tree_.Write("store/small.txt", "x");
  EXPECT_EQ(Erase("small.txt"), Codes(0, 0));
  EXPECT_FALSE(PathExists(root_));
  EXPECT_EQ(log_.Count("Erase (small.txt)"), 2); // once per round
  // A piece cannot be erased from whole files.
  void *slot = User();
  Storage_ErasePiece(storage_, metafile_, 0, slot, Record);
  EXPECT_EQ(Wait(slot), Codes(501, 0));
}

TEST_F(StorageFileTest, SelfUpdateMovesReplacedAndErasedFilesAside) {
  PublishEntries({{"app.bin", Repo_Bytes(5000, 1)}, {"old.dll", Repo_Bytes(300, 2)}}, 8192);
  tree_.Write("store/app.bin", "running program");
  tree_.Write("store/old.dll", "old library");
  ASSERT_TRUE(Configure("", true));
  ASSERT_EQ(Write(0), Codes(0, 0));
  for (const RepoFile &file : content_.files) ASSERT_EQ(Complete(file.name), Codes(0, 0));
  ExpectTree();
  EXPECT_EQ(Erase("old.dll"), Codes(0, 0));
  EXPECT_FALSE(PathExists(root_ + "/old.dll"));
  // Both old bodies wait in the lock folder under 32 hex digits; the new
  // library that was erased joins them.
  std::vector<std::string> moved = ListTree(lock_);
  std::vector<std::string> bodies;
  for (const std::string &name : moved) {
    EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{32}"))) << name;
    bodies.push_back(ReadBinaryFile(lock_ + name));
  }
  std::sort(bodies.begin(), bodies.end());
  std::vector<std::string> want = {"old library", "running program", Repo_Bytes(300, 2)};
  std::sort(want.begin(), want.end());
  EXPECT_TRUE(bodies == want);
}

TEST_F(StorageFileTest, AllWorkersReadingAndWritingOneFileLeaveTheBuildersBytes) {
  PublishEntries({{"one.bin", Repo_Bytes(64 * 4096 + 123, 7)}}, 4096);
  ASSERT_TRUE(Configure());
  WriteAll();
  ExpectTree();
  // Rewrites and reads of every piece at once: the writer joins the readers
  // on one read-write descriptor, every read checks its digest, and the bytes
  // stay the builder's.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::pair<void *, StorageRequest *>> reads;
    std::vector<void *> writes;
    for (int32_t k = 0; k < content_.PieceCount(); ++k) {
      StorageRequest *request = Request(k);
      reads.push_back({User(), request});
      Storage_Read(storage_, request, nullptr, reads.back().first, Record);
      writes.push_back(User());
      Storage_Write(storage_, Filled(k), writes.back(), Record);
    }
    for (void *slot : writes) EXPECT_EQ(Wait(slot), Codes(0, 0));
    for (auto &[slot, request] : reads) {
      EXPECT_EQ(Wait(slot), Codes(0, 0));
      EXPECT_TRUE(std::string(reinterpret_cast<const char *>(request->buffer),
                              static_cast<size_t>(StorageRequest_GetDataLength(request))) ==
                  content_.PaddedPiece(StorageRequest_GetPieceIndex(request)));
    }
    EXPECT_EQ(Complete("one.bin"), Codes(0, 0));
    ExpectTree();
  }
  EXPECT_EQ(OpenFiles(), 0);
}

// A request is reused piece after piece without clearing its buffer: the
// pads between files, which no read fills, must not carry what the last
// piece left there, whether the file bytes come from the files or from the
// offset cache (the digest covers the pads).
TEST_F(StorageFileTest, AReusedRequestReadsNoByteTheLastPieceLeft) {
  RepoOptions options;
  options.piece_size = 4096;
  options.pad_align = 1024;
  ASSERT_TRUE(Repo_BuildFrom({{"a.bin", Repo_Bytes(1500, 1)},
                              {"b.bin", Repo_Bytes(2500, 2)},
                              {"c.bin", Repo_Bytes(700, 3)},
                              {"d.bin", Repo_Bytes(5000, 4)}},
                             options, &content_));
  Load();
  ASSERT_TRUE(Configure());
  WriteAll();
  OffsetCache *cache = OffsetCache_Create();
  OffsetCache_SetSize(cache, 1 << 20);
  StorageRequest *request = StorageRequest_Create();
  StorageRequest_SetMetaFile(request, metafile_);
  for (const char *from : {"files", "cache"}) {
    for (int32_t k = 0; k < content_.PieceCount(); ++k) {
      SCOPED_TRACE(std::string(from) + " piece " + std::to_string(k));
      StorageRequest_Reset(request);
      ASSERT_TRUE(StorageRequest_AddPiece(request, k));
      ASSERT_TRUE(StorageRequest_AllocateBuffer(request));
      std::memset(request->buffer, 0xa5, static_cast<size_t>(StorageRequest_GetBufferSize(request)));
      void *user = User();
      Storage_Read(storage_, request, cache, user, Record);
      ASSERT_EQ(Wait(user), Codes(0, 0));
      EXPECT_TRUE(Data(request) == content_.PaddedPiece(k));
    }
  }
  EXPECT_GT(cache->hits, 0);
  StorageRequest_Release(&request);
  OffsetCache_Release(&cache);
}

TEST_F(StorageFileTest, ShortOrMissingFilesFailTheRead) {
  PublishEntries({{"a.bin", Repo_Bytes(6000, 1)}, {"b.bin", Repo_Bytes(3000, 2)}}, 4096);
  ASSERT_TRUE(Configure());
  WriteAll();
  ExpectTree();
  struct Case {
    const char *name;
    std::function<void(const std::string &)> damage;
    int32_t code;
  };
  const Case cases[] = {
      {"shorter than listed", [](const std::string &path) { ASSERT_EQ(truncate(path.c_str(), 100), 0); },
       WEBGET_ERROR_UNDERFLOW},
      {"missing", [](const std::string &path) { ASSERT_EQ(unlink(path.c_str()), 0); }, WEBGET_ERROR_OS},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.name);
    ASSERT_TRUE(Configure());
    WriteAll();
    test.damage(root_ + "/a.bin");
    std::string data;
    EXPECT_EQ(Read(0, &data).first, test.code);
    EXPECT_EQ(OpenFiles(), 0);
  }
}

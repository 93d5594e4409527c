// The repository task types in the workflow application as the program runs
// it: content sets published by the tests' own builder behind nginx (alias,
// catalog, piece objects), checked, installed, updated, repaired and erased
// by "RepositoryCheck", "RepositorySync" and "RepositoryErase", with the
// installed files compared by `sha256sum -c` against the published folders;
// and "RepositoryFileCheck" against folders changed by `touch` and
// `truncate`.
#include "workflow/repositoryt.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/analytics.h"
#include "core/auth.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/openssl_tool.h"
#include "tests/support/repo_builder.h"
#include "tests/support/tasklib_fixture.h"
#include "tests/support/temp_home.h"
#include "workflow/task.h"
#include "workflow/workflow.h"

namespace {

namespace fs = std::filesystem;

// The same list drives both adding and removing the observers, so a name put here is also
// unregistered at teardown. The observers hold a raw pointer to the fixture and must not outlive
// it.
const char *const kNotifications[] = {"OutOfDate", "UpToDate", "Status", "Shutdown"};
// A name here is used three times: as an argument key of the started task, as the suffix of its
// "on_" Log task and as the end of the line that task logs. Counts() and Branch() pair their
// numbers by position in this array.
const char *const kBranches[] = {"install", "update", "upToDate", "valid", "notValid"};

std::string Quote(const std::string &text) { return "\"" + text + "\""; }

// One notification of type "Repository" as heard on the main thread.
struct Note {
  std::string notification;
  // "-" for a notification without a dictionary and for "Status", whose dictionary is not
  // described; otherwise the described dictionary.
  std::string info;
  // -1 when the notification carried no "progress" value, which keeps it apart from a reported 0.
  double progress;
};

struct RepoTaskFixture : ::testing::Test {
  // Declaration order matters here: flow is built from runtime and the home path, so both must
  // exist before it and be destroyed after it.
  TempHome home;
  AppRuntime runtime;
  std::unique_ptr<TaskLibWorkflow> flow = std::make_unique<TaskLibWorkflow>(runtime, home.path());
  std::vector<Note> notes;
  // Numbers the tasks, and in FileCheckFixture also sets file times and document names. It is
  // never reset within a test, so task names do not repeat.
  int serial = 0;

  void SetUp() override {
    std::string yaml;
    // A branch shows itself only by running its Log task, so the tests learn which one was taken
    // by counting "branch ..." lines in the log.
    for (const char *branch : kBranches)
      yaml += std::string("on_") + branch + ":\n  type: Log\n  message: \"branch " + branch + "\"\n";
    ASSERT_TRUE(flow->Load(yaml));
    for (const char *notification : kNotifications)
      NotificationCenter_AddObserver("Repository", notification, this, Journal);
  }
  void TearDown() override {
    // The workflow goes first, while the observers and the notes they append to are still in
    // place.
    flow.reset();
    for (const char *notification : kNotifications)
      NotificationCenter_RemoveObserver("Repository", notification, this, Journal);
  }
  static bool Journal(void *user, const char *, const char *notification, const char *,
                      Dictionary *info) {
    double progress = -1;
    if (info != nullptr) Dictionary_GetFloat64(info, "progress", &progress);
    std::string text = "-";
    // Status reports are compared by their progress alone, so their other contents are dropped
    // here.
    if (info != nullptr && std::string(notification) != "Status") text = TestDict_Describe(info);
    static_cast<RepoTaskFixture *>(user)->notes.push_back({notification, text, progress});
    return true;
  }
  // The notifications other than "Status" since index first, joined.
  std::string Heard(size_t first) const {
    // Name and info are joined without a space: "Shutdown" without a dictionary reads "Shutdown-",
    // and "UpToDate" whose dictionary holds check false reads "UpToDate{check:false}". Passing
    // notes.size() taken before a run limits the text to that run.
    std::string text;
    for (size_t i = first; i < notes.size(); ++i)
      if (notes[i].notification != "Status")
        text += (text.empty() ? "" : " ") + notes[i].notification + notes[i].info;
    return text;
  }

  Task *Start(const std::string &type, const std::string &arguments) {
    // Every start loads a definition of its own (t1, t2, ...), so runs with different arguments do
    // not share one. The arguments must be indented by two spaces and end in a newline, because
    // the branch keys are appended straight after them.
    std::string name = "t" + std::to_string(++serial);
    std::string yaml = name + ":\n  type: " + type + "\n" + arguments;
    for (const char *branch : kBranches) yaml += std::string("  ") + branch + ": on_" + branch + "\n";
    EXPECT_TRUE(flow->Load(yaml));
    Task *task = flow->StartTask(name.c_str());
    // A failed expectation does not stop the helper, so null can be returned and callers have to
    // test for it.
    EXPECT_NE(task, nullptr);
    return task;
  }
  std::vector<int> Counts() const {
    // The log counts add up over the whole test. A run's branch is therefore found by comparing
    // with a snapshot taken before it, not by looking for a nonzero count.
    std::vector<int> counts;
    for (const char *branch : kBranches) counts.push_back(flow->Logged(std::string("branch ") + branch));
    return counts;
  }
  std::string Branch(const std::vector<int> &before) const {
    // Empty when no branch ran, the name when one did, "?" when two or more did. A branch that ran
    // twice still gives its name.
    std::string found;
    for (size_t i = 0; i < std::size(kBranches); ++i)
      if (flow->Logged(std::string("branch ") + kBranches[i]) > before[i])
        found = found.empty() ? kBranches[i] : "?";
    return found;
  }
  // Runs the type to its end: "errors|branch".
  std::string Outcome(const std::string &type, const std::string &arguments, Task **ran = nullptr) {
    // Taken before the start, since a branch logged in between would otherwise be missed.
    // "|install" then means no errors and the install branch, "|" neither errors nor a branch, and
    // "Task_Error_MissingArg|" an error without a branch.
    std::vector<int> before = Counts();
    Task *task = Start(type, arguments);
    if (task == nullptr) return "(no task)";
    EXPECT_TRUE(flow->FinishTask(task));
    if (ran != nullptr) *ran = task;
    return TaskLib_Errors(task) + "|" + Branch(before);
  }
};

// ---- RepositoryFileCheck ------------------------------------------------------------------

struct FileCheckFixture : RepoTaskFixture {
  std::string folder;
  std::string metafile;

  void SetUp() override {
    RepoTaskFixture::SetUp();
    // The files get their contents and times before Repo_Build reads the folder; a later change
    // would make the metafile disagree with the disk. The set covers a name with a space, an empty
    // file, a nested folder and, with 4096-byte pieces, files longer than one piece.
    folder = home.Join("set");
    Write("a/one.bin", Repo_Bytes(5000, 1));
    Write("a/two words.txt", "two\n");
    Write("empty", "");
    Write("b/c/deep.dat", Repo_Bytes(70000, 2));
    RepoContent content;
    RepoOptions options;
    options.piece_size = 4096;
    ASSERT_TRUE(Repo_Build(folder, options, &content));
    metafile = home.Join("metafile.json");
    ASSERT_TRUE(WriteTextFile(metafile, content.metafile));
  }
  void Write(const std::string &name, const std::string &bytes) {
    fs::create_directories(fs::path(folder + "/" + name).parent_path());
    ASSERT_TRUE(WriteBinaryFile(folder + "/" + name, bytes));
    // Each file gets a different time, 17 apart: the first 1500000000, the second 1500000017. Four
    // writes in SetUp leave serial at 4, so the first task of a test is t5. The bytes must be
    // written before this call, as writing moves the modified time.
    SetModifiedSeconds(folder + "/" + name, 1500000000 + 17 * serial++);
  }
  std::string Check(const std::string &extra = "", const std::string &document = "") {
    // The metafile built here is unsigned, hence "authenticate: false". An empty document name
    // selects the fixture's own metafile.
    return Outcome("RepositoryFileCheck", "  metafile: " + Quote(document.empty() ? metafile : document) +
                                              "\n  path: " + Quote(folder) + "\n  authenticate: false\n" + extra);
  }
  std::string Document(const std::string &name, const std::string &text) {
    std::string path = home.Join(name);
    EXPECT_TRUE(WriteBinaryFile(path, text));
    return path;
  }
};

// The changes pile up: the touched file keeps its new time to the end, so the later steps turn
// timestamps off to see the size and existence checks by themselves.
TEST_F(FileCheckFixture, ValidUntilASizeOrTimeChangesAndTimesAreSkippedOnRequest) {
  EXPECT_EQ(Check(), "|valid");
  // The time of a file moves: only a check without timestamps still passes.
  ASSERT_TRUE(Tool_Run({"touch", "-d", "2020-01-02 03:04:05", folder + "/a/two words.txt"}));
  EXPECT_EQ(Check(), "|notValid");
  EXPECT_GE(flow->Logged("File modified time does not match - " + folder + "/a/two words.txt"), 1);
  EXPECT_EQ(Check("  timestamp: false\n"), "|valid");
  // Same time, other size.
  ASSERT_TRUE(Tool_Run({"truncate", "-s", "4999", folder + "/a/one.bin"}));
  EXPECT_EQ(Check("  timestamp: false\n"), "|notValid");
  // The pair in the line is the size from the metafile, then the size on disk.
  EXPECT_GE(flow->Logged("File size does not match - " + folder + "/a/one.bin (5000:4999)"), 1);
  fs::remove(folder + "/a/one.bin");
  EXPECT_EQ(Check("  timestamp: false\n"), "|notValid");
  EXPECT_GE(flow->Logged("File does not exist - " + folder + "/a/one.bin"), 1);
}

TEST_F(FileCheckFixture, TimestampFalseNeedsNoModifiedTimes) {
  // The entry matches the real empty file in name and size, so the missing time is the one thing
  // that can decide. Without the "timestamp" argument times are compared, and the same document
  // becomes an error.
  std::string document = Document("nomtime.json", R"({"files": [{"name": "empty", "size": 0}]})");
  EXPECT_EQ(Check("  timestamp: false\n", document), "|valid");
  EXPECT_EQ(Check("", document), "RepositoryFileCheck_Error_MetaFile|");
  EXPECT_GE(flow->Logged("Invalid metafile format (missing mtime)"), 1);
}

// Documents the check must refuse with its error, never with an outcome:
// nothing to compare, entries without the fields it compares, and names
// that would reach outside the folder.
TEST_F(FileCheckFixture, BadMetafilesAreErrorsNotOutcomes) {
  fs::create_directories(home.Join("outside"));
  // The file really exists and has the one byte the cases below declare. A name that reached it
  // would end in an outcome, not in the expected error.
  ASSERT_TRUE(WriteTextFile(home.Join("outside/secret"), "x"));
  struct Case {
    const char *name;
    std::string text;
    const char *line; // logged ("" none required)
  };
  // Names are tried as an absolute path, with a leading or inner "..", and with backslashes as
  // separators. In the last case the JSON escape puts a zero byte inside the name: read as a C
  // string it would shrink to "empty", which exists with size 0, so the full length of the name
  // has to be looked at.
  const Case cases[] = {
      {"not json", "{\"files\": [", ""},
      {"empty file", "", ""},
      {"empty list", R"({"files": []})", ""},
      {"no list", R"({"pieces": 3})", ""},
      {"no name", R"({"files": [{"size": 0, "mtime": 1}]})", "Invalid metafile format (missing name or size)"},
      {"no size", R"({"files": [{"name": "empty", "mtime": 1}]})", "Invalid metafile format (missing name or size)"},
      {"number name", R"({"files": [{"name": 5, "size": 0, "mtime": 1}]})", "Invalid metafile format (missing name or size)"},
      {"absolute", R"({"files": [{"name": "/etc/hostname", "size": 1, "mtime": 1}]})", "Invalid metafile format ("},
      {"dot dot", R"({"files": [{"name": "../outside/secret", "size": 1, "mtime": 1}]})", "Invalid metafile format ("},
      {"inner dot dot", R"({"files": [{"name": "a/../../outside/secret", "size": 1, "mtime": 1}]})", "Invalid metafile format ("},
      {"backslash dot dot", R"({"files": [{"name": "..\\outside\\secret", "size": 1, "mtime": 1}]})", "Invalid metafile format ("},
      {"nul", R"({"files": [{"name": "empty\u0000x", "size": 0, "mtime": 1}]})", "Invalid metafile format ("},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases expect the same line, so the count has to grow in each one; a plain "at least
    // one" would be met by an earlier case.
    int before = c.line[0] != '\0' ? flow->Logged(c.line) : 0;
    // serial rises with each task started, so the cases write bad4.json, bad5.json and so on and
    // never reuse a document.
    std::string document = Document(std::string("bad") + std::to_string(serial) + ".json", c.text);
    EXPECT_EQ(Check("", document), "RepositoryFileCheck_Error_MetaFile|");
    if (c.line[0] != '\0') {
      EXPECT_GT(flow->Logged(c.line), before);
    }
  }
  EXPECT_EQ(Check("", home.Join("missing.json")), "RepositoryFileCheck_Error_MetaFile|");
  EXPECT_EQ(Outcome("RepositoryFileCheck", "  path: " + Quote(folder) + "\n"), "Task_Error_MissingArg|");
  // A task that authenticates takes no unsigned metafile.
  EXPECT_EQ(Outcome("RepositoryFileCheck", "  metafile: " + Quote(metafile) + "\n  path: " + Quote(folder) + "\n"),
            "RepositoryFileCheck_Error_MetaFile|");
}

// ---- Repository tasks against nginx ----------------------------------------------------------

struct RepoNginxFixture : RepoTaskFixture {
  std::unique_ptr<NginxPeer> nginx;
  std::string install;
  std::string metafile_path;
  std::string access_log;

  void SetUp() override {
    RepoTaskFixture::SetUp();
    // Skipping returns from SetUp at once, but gtest still calls TearDown, which therefore must
    // not rely on nginx or the paths below being set.
    if (!NginxPeer::Available()) GTEST_SKIP() << "nginx is not installed";
    nginx = std::make_unique<NginxPeer>(home.Join("nginx"));
    access_log = home.Join("nginx/access.log");
    // The text goes into the server's configuration. Answers under /slow/ are held to about 32 KB
    // a second per connection, so a full 65536-byte piece takes around two seconds and a sync can
    // be caught midway.
    ASSERT_TRUE(nginx->Start("access_log " + access_log + ";\n    location /slow/ { limit_rate 32k; }"));
    install = home.Join("install");
    // Kept outside the install folder, so a test that wants a first install again must remove both
    // this state and the files.
    metafile_path = home.Join("state/game/metafile.json");
    // The published documents are plain JSON over http.
    Auth_SetEnabled(false);
  }
  void TearDown() override {
    // The base teardown destroys the workflow while authentication is still off; afterwards it is
    // turned on again for the tests that follow in the process.
    RepoTaskFixture::TearDown();
    Auth_SetEnabled(true);
  }

  // A version's folder: files of several sizes, an empty one, a nested one.
  std::string MakeVersion(const std::string &name, uint32_t seed) {
    std::string folder = home.Join(name);
    auto write = [&](const std::string &file, const std::string &bytes) {
      fs::create_directories(fs::path(folder + "/" + file).parent_path());
      EXPECT_TRUE(WriteBinaryFile(folder + "/" + file, bytes));
    };
    write("a/first.bin", Repo_Bytes(20000, seed));
    // The seed is fixed, so this file is the same in each version, as is the empty one. The others
    // take their seed from the version but keep their sizes: d/f0 to d/f5 have 5000 to 5185 bytes
    // in both, so an update has to go by content.
    write("b.dat", Repo_Bytes(9000, 3));
    write("c/empty", "");
    for (int i = 0; i < 6; ++i) write("d/f" + std::to_string(i), Repo_Bytes(5000 + 37 * i, seed * 10 + i));
    write("big.bin", Repo_Bytes(200000, seed + 100));
    // The checksum list `sha256sum -c` reads in the installed folder.
    std::string sums;
    // Paths are relative to the folder, which lets the same list be checked inside the install
    // folder. Splitting at newlines keeps names with spaces whole. The list is stored beside the
    // folder, not in it, so it is not published as content.
    EXPECT_TRUE(Tool_Run({"sh", "-c", "cd '" + folder + "' && find . -type f | sort | xargs -d '\\n' sha256sum"}, &sums));
    EXPECT_TRUE(WriteTextFile(home.Join(name + ".sha256"), sums));
    return folder;
  }
  // Publishes the folder as set id; pieces under prefix ("slow/" for a slow peer).
  void Publish(const std::string &folder, const std::string &id, const std::string &prefix = "") {
    RepoContent content;
    RepoOptions options;
    // limit_rate holds back only the bytes after the first few kilobytes of
    // an answer: the slow peer's pieces are large.
    options.piece_size = prefix.empty() ? 4096 : 65536;
    options.pad_align = 4096;
    options.algorithm = "SHA256";
    options.id = id;
    ASSERT_TRUE(Repo_Build(folder, options, &content));
    std::string www = nginx->content();
    ASSERT_TRUE(WriteServed(www + "/sets/" + id + "/metafile.json", content.metafile));
    // Piece objects are named by the hex form of their digest, in a folder per set id, so two
    // published sets do not overwrite each other's pieces.
    for (int32_t k = 0; k < content.PieceCount(); ++k)
      ASSERT_TRUE(WriteServed(www + "/" + prefix + "pieces/" + id + "/" +
                                  Hex_Encode(content.digests[static_cast<size_t>(k)]) + ".tarnopiece",
                              Repo_PieceObject(content, k)));
    // The catalog links the set's metafile to its pieces. "baseUrl" stops before the set id, and
    // "pad" goes with the pad_align given to the builder.
    std::string catalog = "{\"id\": " + Quote(id) + ", \"metafile\": " +
                          Quote(nginx->Url("/sets/" + id + "/metafile.json")) +
                          ", \"config\": {\"remote\": {\"type\": \"httpPiece\", \"baseUrl\": " +
                          Quote(nginx->Url("/" + prefix + "pieces/")) + ", \"flags\": \"pad\"}, \"requests\": 4}}";
    ASSERT_TRUE(WriteServed(www + "/cat/" + id + "/catalog.json", catalog));
    // One alias file serves all sets, so the latest Publish decides what "game" means: after set-2
    // is published, the same arguments lead to set-2. It is written last, when all it leads to is
    // in place.
    ASSERT_TRUE(WriteServed(www + "/alias.json", "{\"game\": " + Quote(id) + "}"));
  }
  static bool WriteServed(const std::string &path, const std::string &bytes) {
    fs::create_directories(fs::path(path).parent_path());
    return WriteBinaryFile(path, bytes);
  }
  std::string Args(const std::string &extra = "") {
    // "catalog" is the folder above the set ids, since the id is known only once the alias has
    // been read. Extra arguments follow the nested "local" block and so must start at two spaces.
    return "  repository: game\n  metafile: " + Quote(metafile_path) + "\n  alias: " +
           Quote(nginx->Url("/alias.json")) + "\n  catalog: " + Quote(nginx->Url("/cat")) +
           "\n  local:\n    type: file\n    path: " + Quote(install) + "\n" + extra;
  }
  bool Matches(const std::string &version) {
    // Files that are not on the list go unnoticed. If the install folder does not exist, cd fails
    // and the result is false.
    return Tool_Run({"sh", "-c", "cd '" + install + "' && sha256sum --quiet -c '" + home.Join(version + ".sha256") + "'"});
  }
};

TEST_F(RepoNginxFixture, CheckSyncAndEraseFollowThePublishedSet) {
  std::string v1 = MakeVersion("v1", 1);
  Publish(v1, "set-1");
  EXPECT_EQ(Outcome("RepositoryCheck", Args()), "|install");

  // Marks where this sync begins, leaving out what the check before it announced.
  size_t first = notes.size();
  Task *task = nullptr;
  EXPECT_EQ(Outcome("RepositorySync", Args(), &task), "|");
  EXPECT_TRUE(Matches("v1"));
  EXPECT_EQ(Heard(first), "OutOfDate{check:false} Shutdown- UpToDate{check:false}");
  // Progress stays below 1 until the final report, which is 1.
  std::vector<double> progress;
  for (size_t i = first; i < notes.size(); ++i)
    if (notes[i].notification == "Status") progress.push_back(notes[i].progress);
  ASSERT_FALSE(progress.empty());
  // The last entry is left out here and tested by itself below.
  for (size_t i = 0; i + 1 < progress.size(); ++i) EXPECT_LE(progress[i], 0.99);
  EXPECT_EQ(progress.back(), 1.0);

  // The metafile the sync stored describes what it installed.
  std::string file_check = "  metafile: " + Quote(metafile_path) + "\n  path: " + Quote(install) +
                           "\n  authenticate: false\n";
  // Timestamps are compared too, so the sync must have given the files the modified times its
  // metafile records.
  EXPECT_EQ(Outcome("RepositoryFileCheck", file_check), "|valid");

  first = notes.size();
  EXPECT_EQ(Outcome("RepositoryCheck", Args()), "|upToDate");
  // "check" tells who speaks: true from RepositoryCheck, false from RepositorySync.
  EXPECT_EQ(Heard(first), "Shutdown- UpToDate{check:true}");
  // Up to date: a sync only refreshes.
  first = notes.size();
  EXPECT_EQ(Outcome("RepositorySync", Args()), "|");
  EXPECT_EQ(Heard(first), "Shutdown-");

  std::string v2 = MakeVersion("v2", 2);
  Publish(v2, "set-2");
  EXPECT_EQ(Outcome("RepositoryCheck", Args()), "|update");
  first = notes.size();
  EXPECT_EQ(Outcome("RepositorySync", Args()), "|");
  EXPECT_TRUE(Matches("v2"));
  // Both versions have the same file names, so the old list failing shows that contents were
  // replaced, not just added to.
  EXPECT_FALSE(Matches("v1"));
  EXPECT_EQ(Heard(first), "OutOfDate{check:false} Shutdown- UpToDate{check:false}");

  EXPECT_EQ(Outcome("RepositoryErase", Args()), "|");
  EXPECT_FALSE(fs::exists(install + "/big.bin"));
  EXPECT_FALSE(fs::exists(install + "/a/first.bin"));
  // After an erase the state is that of the first check again, so the result is "install" and not
  // "update".
  EXPECT_EQ(Outcome("RepositoryCheck", Args()), "|install");
}

TEST_F(RepoNginxFixture, RepairSyncsUpToDateContentAgain) {
  std::string v1 = MakeVersion("v1", 1);
  Publish(v1, "set-1");
  ASSERT_EQ(Outcome("RepositorySync", Args()), "|");
  // A damaged file that the up-to-date set does not notice.
  ASSERT_TRUE(Tool_Run({"sh", "-c", "printf XXXX | dd of='" + install + "/big.bin' conv=notrunc 2>/dev/null"}));
  ASSERT_FALSE(Matches("v1"));
  // Ends without errors but leaves the damage, which makes the repair below the run that mends it.
  EXPECT_EQ(Outcome("RepositorySync", Args()), "|");
  EXPECT_FALSE(Matches("v1"));
  EXPECT_EQ(Outcome("RepositorySync", Args("  repair: true\n")), "|");
  EXPECT_TRUE(Matches("v1"));
}

TEST_F(RepoNginxFixture, PhasesGiveTheStatusTextAndWeights) {
  std::string v1 = MakeVersion("v1", 1);
  // At full speed the copy could finish between two reports; the slow peer leaves time for one
  // with a figure in between.
  Publish(v1, "set-1", "slow/");
  // Some report of the copy came before its end: the copy phase kept a
  // weight, whether given or, with a status text alone, the default one.
  struct Case {
    const char *phases;
    const char *status;
  } cases[] = {
      {"  phases:\n    copy:\n      status: \"Copying the game\"\n      weight: 2\n"
       "    clean:\n      weight: 0\n",
       "Copying the game"},
      {"  phases:\n    copy:\n      status: \"Copying files\"\n", "Copying files"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.phases);
    // Without this the second case would find the content up to date and copy nothing.
    fs::remove_all(install);
    fs::remove_all(home.Join("state"));
    Task *task = nullptr;
    size_t first = notes.size();
    EXPECT_EQ(Outcome("RepositorySync", Args(c.phases), &task), "|");
    EXPECT_TRUE(Matches("v1"));
    EXPECT_EQ(TaskLib_StatusText(task, "status"), c.status);
    bool partial = false;
    // 0 and values from 0.99 up do not count: they can be reported without the copy having
    // contributed.
    for (size_t i = first; i < notes.size(); ++i)
      if (notes[i].notification == "Status" && notes[i].progress > 0 && notes[i].progress < 0.99)
        partial = true;
    EXPECT_TRUE(partial);
  }

  // Every counted weight 0: nothing can be weighed, so no report before the
  // final one shows progress.
  fs::remove_all(install);
  fs::remove_all(home.Join("state"));
  std::string zero = "  phases:\n    copy:\n      weight: 0\n    apply:\n      weight: 0\n"
                     "    clean:\n      weight: 0\n";
  size_t first = notes.size();
  EXPECT_EQ(Outcome("RepositorySync", Args(zero)), "|");
  std::vector<double> progress;
  for (size_t i = first; i < notes.size(); ++i)
    if (notes[i].notification == "Status") progress.push_back(notes[i].progress);
  // With one report the loop below would compare nothing.
  ASSERT_GE(progress.size(), 2u);
  for (size_t i = 0; i + 1 < progress.size(); ++i) EXPECT_EQ(progress[i], 0.0);
  EXPECT_EQ(progress.back(), 1.0);
}

TEST_F(RepoNginxFixture, ADeadRemoteStallsThenFailsOnTheStallTimeout) {
  std::string v1 = MakeVersion("v1", 1);
  Publish(v1, "set-1");
  // The alias, catalog and metafile are still served, so the task gets as far as fetching pieces
  // and stalls there.
  fs::remove_all(nginx->content() + "/pieces");
  // The queue outlives a single test, so it is emptied first; otherwise an old stall event could
  // satisfy the last expectation.
  Dictionary *drop = Dictionary_Create();
  Analytics_MoveQueued(drop); // events of earlier runs
  Dictionary_Release(&drop);
  // The stall is noticed after 1 and gives up at 3, which leaves a span where the errors are set
  // but the task still runs.
  Task *task = Start("RepositorySync", Args("  stallTime: 1\n  stallTimeout: 3\n"));
  ASSERT_NE(task, nullptr);
  // The first stall adds the repository's error ids while the task goes on.
  ASSERT_TRUE(flow->PumpUntil([&] { return Task_GetErrorCount(task) > 0 || Task_IsComplete(task); }));
  EXPECT_FALSE(Task_IsComplete(task));
  EXPECT_NE(TaskLib_Errors(task).find("Repository_ErrorSource_StorageRemote"), std::string::npos)
      << TaskLib_Errors(task);
  ASSERT_TRUE(flow->FinishTask(task));
  EXPECT_NE(TaskLib_Errors(task).find("RepositorySync_Error_StallTimeout"), std::string::npos)
      << TaskLib_Errors(task);
  Dictionary *queued = Dictionary_Create();
  Analytics_MoveQueued(queued);
  std::string events = TestDict_Describe(queued);
  Dictionary_Release(&queued);
  EXPECT_NE(events.find("RepositorySyncStalled"), std::string::npos) << events;
}

TEST_F(RepoNginxFixture, AStallEndsAndItsErrorsAreCleared) {
  std::string v1 = MakeVersion("v1", 1);
  Publish(v1, "set-1");
  std::string pieces = nginx->content() + "/pieces";
  // Renamed rather than removed, so the very same pieces can come back in one step.
  fs::rename(pieces, pieces + ".away");
  Task *task = Start("RepositorySync", Args("  stallTime: 1\n"));
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(flow->PumpUntil([&] { return Task_GetErrorCount(task) > 0 || Task_IsComplete(task); }));
  fs::rename(pieces + ".away", pieces);
  ASSERT_TRUE(flow->FinishTask(task));
  // The ids added during the stall must be gone: a recovered sync ends like one that never
  // stalled.
  EXPECT_EQ(TaskLib_Errors(task), "");
  EXPECT_TRUE(Matches("v1"));
}

TEST_F(RepoNginxFixture, CancelStopsAtOnceUnlessPartialIsRefused) {
  std::string v1 = MakeVersion("v1", 1);
  Publish(v1, "set-1", "slow/");
  for (bool partial : {true, false}) {
    SCOPED_TRACE(partial ? "allowPartial" : "no partial");
    fs::remove_all(install);
    fs::remove_all(home.Join("state"));
    Task *task = Start("RepositorySync", Args(partial ? "" : "  allowPartial: false\n"));
    ASSERT_NE(task, nullptr);
    // The install folder appearing shows the sync has begun writing, so the cancel lands in the
    // middle of the copy.
    ASSERT_TRUE(flow->PumpUntil([&] { return fs::exists(install); }));
    Task_Cancel(task);
    ASSERT_TRUE(flow->FinishTask(task));
    EXPECT_NE(TaskLib_Errors(task).find("Task_Error_Cancelled"), std::string::npos);
    // Both runs report the cancellation. With partial content allowed, as by default, the files
    // are incomplete; with it refused, the task first finishes the set and then ends as cancelled.
    EXPECT_EQ(Matches("v1"), !partial);
  }
}

TEST_F(RepoNginxFixture, PauseAndResumeReachTheRepository) {
  std::string v1 = MakeVersion("v1", 1);
  Publish(v1, "set-1", "slow/");
  Task *task = Start("RepositorySync", Args());
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(flow->PumpUntil([&] { return fs::exists(install); }));
  // The instance id addresses this one task. The pause is not assumed to have happened on return;
  // the status is polled for it.
  NotificationCenter_Fire("Task", "Pause", task->header.InstanceId, nullptr);
  auto paused = [&] {
    bool value = false;
    // A status without "paused" counts as not paused.
    return Dictionary_GetBooleanPath(Task_GetStatus(task), "paused", &value) && value;
  };
  ASSERT_TRUE(flow->PumpUntil(paused)) << TestDict_Describe(Task_GetStatus(task));
  EXPECT_FALSE(Task_IsComplete(task));
  NotificationCenter_Fire("Task", "Resume", task->header.InstanceId, nullptr);
  // Completion is accepted as well, since the sync may end before a pass sees the flag cleared.
  ASSERT_TRUE(flow->PumpUntil([&] { return !paused() || Task_IsComplete(task); }));
  ASSERT_TRUE(flow->FinishTask(task));
  EXPECT_EQ(TaskLib_Errors(task), "");
  EXPECT_TRUE(Matches("v1"));
}

TEST_F(RepoNginxFixture, ConfigErrorsNameTheirSourceTypeAndCode) {
  // Refused by the configuration itself.
  EXPECT_EQ(Outcome("RepositorySync", "  metafile: " + Quote(metafile_path) + "\n"),
            "Repository_ErrorSource_Config|");
  // Accepted, but nothing names the wanted content: the refresh stalls on a
  // Config error, whose ids the task takes over.
  std::string args = "  repository: game\n  metafile: " + Quote(metafile_path) +
                     "\n  local:\n    type: file\n    path: " + Quote(install) + "\n";
  for (const char *type : {"RepositorySync", "RepositoryCheck"}) {
    SCOPED_TRACE(type);
    // The ids come in the order source, type, code. Nothing follows the "|", so a check that fails
    // this way takes none of its branches.
    EXPECT_EQ(Outcome(type, args + "  stallTime: 1\n"),
              "Repository_ErrorSource_Config,Repository_ErrorType_HEAD,WebGet_Error_HeaderCorrupt|");
  }
}

} // namespace

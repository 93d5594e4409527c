// The directory task types run from real YAML workflows over real trees; the
// system's own tools (cp -a, find, df) are the oracles of what a copy and a
// free-space figure should be.
#include "workflow/directoryt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/small_disk.h"
#include "tests/support/tasklib_fixture.h"
#include "workflow/tasktypelist.h"
#include "workflow/workflow.h"

namespace {

// Every entry below root as "path mode mtime link-target", the way find
// prints it, sorted.
std::string FindListing(const std::string &root) {
  // A failed find and an empty tree both come back as an empty string, so a caller comparing two
  // listings must first check that the expected one is not empty.
  std::string out;
  // %P drops the root from each path, so trees at different places can compare equal. %T@ prints
  // the time with its fraction, and %l is blank for anything that is not a link.
  if (!Tool_Run({"find", root, "-mindepth", "1", "-printf", "%P %m %T@ %l\n"}, &out)) return "";
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(out.substr(start, end - start));
  // find prints entries in the order the file system returns them, which can differ between two
  // equal trees.
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (const std::string &line : lines) joined += line + "\n";
  return joined;
}

// A tree with what a copy must keep: nested folders, odd modes, fractional
// modification times, an empty folder, a hidden file and links.
void MakeSampleTree(TempTree &tree, const std::string &top) {
  tree.Write(top + "/a.txt", "alpha");
  tree.Write(top + "/.hidden", "h");
  tree.Write(top + "/sub/b.bin", std::string(300000, 'b'));
  tree.Write(top + "/sub/deeper/c.sh", "#!/bin/sh\n");
  chmod(tree.Path(top + "/sub/deeper/c.sh").c_str(), 0750);
  chmod(tree.Path(top + "/a.txt").c_str(), 0600);
  tree.MakeDir(top + "/empty", 0700);
  // MakeLink takes the link's target first and the link's own place second. The targets are
  // relative, so a copy has to carry the text over unchanged.
  tree.MakeLink("a.txt", top + "/link-to-a");
  // From top/sub this points to top/outside, which is not created here, so the link dangles and a
  // copy that tried to open its target would fail.
  tree.MakeLink("../outside", top + "/sub/link-out");
  // The times are set last because writing a file or adding an entry to a folder would move them
  // again. The nine-digit fraction shows up in FindListing, so a copy that kept whole seconds
  // would differ.
  for (const char *entry : {"/a.txt", "/sub/b.bin", "/sub/deeper/c.sh", "/sub/deeper", "/sub",
                            "/empty"})
    Tool_Run({"touch", "-h", "-d", "2021-03-04 05:06:07.123456789", tree.Path(top + entry)});
}

// GoogleTest builds a new fixture for each test, so every test starts with its own tree and with
// serial at zero, and a test may leave any state in the tree.
struct DirectoryFixture : TaskLibFixture {
  TempTree tree;
  int serial = 0;

  // Runs one task of the type with the YAML flow-mapping entries as its
  // arguments; every outcome branch reports its name through a Probe.
  std::string RunType(const std::string &type, const std::string &args, std::string *outcomes) {
    // Each name serves three times: as the outcome key on the task, as the prefix of the Probe it
    // leads to, and as the text that Probe reports.
    static const char *const kOutcomes[] = {"exists", "missing", "empty", "notEmpty", "enough",
                                            "notEnough", "writable", "notWritable"};
    // A fresh name for each run keeps a task apart from those that earlier calls loaded in the
    // same test.
    std::string name = "dir" + std::to_string(serial++);
    // The separator is added only when there are arguments. With type DirectoryExists and args
    // path: "/x" the text begins dir0: {type: DirectoryExists, path: "/x", exists: existsProbe and
    // so on.
    std::string yaml = name + ": {type: " + type + (args.empty() ? "" : ", " + args);
    for (const char *outcome : kOutcomes) yaml += std::string(", ") + outcome + ": " + outcome + "Probe";
    yaml += "}\n";
    for (const char *outcome : kOutcomes)
      yaml += std::string(outcome) + "Probe:\n  type: Probe\n  report: " + outcome + "\n";
    EXPECT_TRUE(flow->Load(yaml));
    // Notes pile up over the whole test, so the count before the run marks where this run's own
    // reports begin.
    size_t notes = harness.notes_.size();
    std::string result = flow->Run(name.c_str());
    if (outcomes != nullptr) {
      outcomes->clear();
      // Reports are joined with commas, so two branches would read "exists,missing". Comparing
      // with a single name therefore also proves that no second branch ran.
      for (const std::string &report : ProbeReports(harness, notes))
        *outcomes += (outcomes->empty() ? "" : ",") + report;
    }
    return result;
  }
  // Looks for the success mark in the result text; a failed run is told apart by the error id that
  // its text holds instead.
  static bool Succeeded(const std::string &result) {
    return result.find("successful:true") != std::string::npos;
  }
};

// cp -a and the task each copy the same source, and the two copies are compared with each other
// rather than with the source.
TEST_F(DirectoryFixture, CopyMatchesCpArchiveModeAndKeepsLinksAsLinks) {
  MakeSampleTree(tree, "src");
  ASSERT_TRUE(Tool_Run({"cp", "-a", tree.Path("src"), tree.Path("by-cp")}));
  std::string result = RunType(
      "DirectoryCopy", "sourcePath: \"" + tree.Path("src") + "\", targetPath: \"" + tree.Path("ours") + "\"",
      nullptr);
  ASSERT_TRUE(Succeeded(result)) << result;
  std::string expected = FindListing(tree.Path("by-cp"));
  // FindListing answers an empty string on failure, and two failures would compare equal, so this
  // has to hold before the comparison means anything.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(FindListing(tree.Path("ours")), expected);
  // The listing shows no sizes or contents, so the bytes of the regular files are compared
  // separately. Links are already covered by their targets in the listing.
  for (const char *file : {"/a.txt", "/.hidden", "/sub/b.bin", "/sub/deeper/c.sh"})
    EXPECT_TRUE(Tool_Run({"cmp", tree.Path(std::string("by-cp") + file),
                          tree.Path(std::string("ours") + file)}))
        << file;
  EXPECT_EQ(Logged("Copying directory (" + tree.Path("src") + " -> " + tree.Path("ours") + ")"), 1);
}

// All three folders hold a file of the same name, and the text in it tells which side won.
TEST_F(DirectoryFixture, CopyOverwritesByDefaultAndKeepsTheTargetWithoutOverwrite) {
  tree.Write("src/f.txt", "new");
  tree.Write("keep/f.txt", "old");
  tree.Write("over/f.txt", "old");
  std::string src = tree.Path("src");
  EXPECT_TRUE(Succeeded(RunType("DirectoryCopy",
                                "sourcePath: \"" + src + "\", targetPath: \"" + tree.Path("over") + "\"",
                                nullptr)));
  EXPECT_EQ(ReadTextFile(tree.Path("over/f.txt")), "new");
  // The result is not checked here: the test fixes that the old file stays, not whether the task
  // calls that a success.
  RunType("DirectoryCopy",
          "sourcePath: \"" + src + "\", targetPath: \"" + tree.Path("keep") + "\", overwrite: false",
          nullptr);
  EXPECT_EQ(ReadTextFile(tree.Path("keep/f.txt")), "old");
}

// One link leads to a folder and sits deep in the tree, the other leads to a file and sits at its
// top. An erase that followed the first would empty the outside folder.
TEST_F(DirectoryFixture, DeleteOfATreeWithALinkOutsideRemovesTheLinkOnly) {
  tree.Write("outside/precious.txt", "keep me");
  tree.Write("victim/inner/file", "x");
  tree.MakeLink(tree.Path("outside"), "victim/inner/to-outside");
  tree.MakeLink(tree.Path("outside/precious.txt"), "victim/file-link");
  std::string result = RunType("DirectoryDelete", "path: \"" + tree.Path("victim") + "\"", nullptr);
  EXPECT_TRUE(Succeeded(result)) << result;
  EXPECT_FALSE(PathExists(tree.Path("victim")));
  EXPECT_EQ(ReadTextFile(tree.Path("outside/precious.txt")), "keep me");
  EXPECT_EQ(ListTree(tree.Path("outside")), std::vector<std::string>{"precious.txt"});
}

// The worker types' small outcomes and errors, one case per row.
TEST_F(DirectoryFixture, WorkerTypesTakeTheirOutcomesAndErrors) {
  tree.Write("full/file", "x");
  // These two names do not count as content: the rows below expect a folder that holds nothing
  // else to be reported as empty.
  tree.Write("meta-only/desktop.ini", "");
  tree.Write("meta-only/.DS_Store", "");
  tree.MakeDir("hollow");
  tree.Write("a-file", "x");
  // outcomes is the comma-joined text that RunType builds, error is a part of the result text, and
  // line is a part of a log line. An empty line means the log is not checked for that row.
  struct Case {
    const char *type;
    std::string args;
    const char *outcomes;
    const char *error; // "" for success
    const char *line;
  };
  std::string missing = tree.Path("nothing-here");
  // The rows run in order over one tree, so none may remove what a later one needs. They fix that
  // a file is no directory, that a missing folder counts as empty and as already erased unless
  // failIfMissing is set, and that onlyIfEmpty on a full folder succeeds without erasing.
  const Case cases[] = {
      {"DirectoryExists", "path: \"" + tree.Path("full") + "\"", "exists", "",
       "Checking if directory exists"},
      {"DirectoryExists", "path: \"" + tree.Path("a-file") + "\"", "missing", "", ""},
      {"DirectoryExists", "path: \"" + missing + "\"", "missing", "", ""},
      {"DirectoryIsEmpty", "path: \"" + tree.Path("hollow") + "\"", "empty", "",
       "Checking if directory is empty"},
      {"DirectoryIsEmpty", "path: \"" + tree.Path("meta-only") + "\"", "empty", "", ""},
      {"DirectoryIsEmpty", "path: \"" + tree.Path("full") + "\"", "notEmpty", "", ""},
      {"DirectoryIsEmpty", "path: \"" + missing + "\"", "empty", "", ""},
      {"DirectoryIsEmpty", "path: \"" + missing + "\", failIfMissing: true", "",
       "Platform_Error_AccessInvalid", ""},
      {"DirectoryDelete", "path: \"" + tree.Path("full") + "\", onlyIfEmpty: true", "", "",
       "Directory is not empty"},
      {"DirectoryDelete", "path: \"" + missing + "\"", "", "", "Erasing directory ("},
      {"DirectoryDelete", "path: \"" + missing + "\", failIfMissing: true", "",
       "Platform_Error_AccessInvalid", ""},
      {"DirectoryCreate", "path: \"" + tree.Path("a-file/below") + "\"", "", "Platform_Error_", ""},
      {"DirectoryCreate", "", "", "Task_Error_MissingArg", "path argument not defined"},
      {"DirectoryCopy", "sourcePath: \"" + tree.Path("full") + "\"", "", "Task_Error_MissingArg",
       "targetPath argument not defined"},
      {"DirectoryCopy", "sourcePath: \"" + missing + "\", targetPath: \"" + tree.Path("t") + "\"", "",
       "Platform_Error_Missing", ""},
      {"DiskSpaceCheck", "path: \"" + tree.root() + "\"", "", "Task_Error_MissingArg",
       "requiredBytes argument not defined"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.type) + " {" + c.args + "}");
    // Several rows can log the same text, so the check is on the growth by one and not on the
    // total.
    int before = c.line[0] ? Logged(c.line) : 0;
    std::string outcomes;
    std::string result = RunType(c.type, c.args, &outcomes);
    EXPECT_EQ(outcomes, c.outcomes);
    if (c.error[0] == '\0')
      EXPECT_TRUE(Succeeded(result)) << result;
    else
      EXPECT_NE(result.find(c.error), std::string::npos) << result;
    if (c.line[0]) {
      EXPECT_EQ(Logged(c.line), before + 1) << c.line;
    }
  }
  // The non-empty folder stayed; a folder of metadata files only goes.
  EXPECT_TRUE(PathExists(tree.Path("full/file")));
  EXPECT_TRUE(Succeeded(RunType("DirectoryDelete",
                                "path: \"" + tree.Path("meta-only") + "\", onlyIfEmpty: true", nullptr)));
  EXPECT_FALSE(PathExists(tree.Path("meta-only")));
  // Neither new nor new/a exists yet, so one call has to create all three levels.
  EXPECT_TRUE(Succeeded(RunType("DirectoryCreate", "path: \"" + tree.Path("new/a/b") + "\"", nullptr)));
  EXPECT_TRUE(PathExists(tree.Path("new/a/b")));
}

// The second move starts from the folder that the first one produced, so the first has to succeed
// before the rest makes sense.
TEST_F(DirectoryFixture, MoveRenamesAndLeavesAnExistingTargetAlone) {
  tree.Write("from/x/y.txt", "y");
  tree.Write("there/z.txt", "z");
  std::string result = RunType(
      "DirectoryMove", "sourcePath: \"" + tree.Path("from") + "\", targetPath: \"" + tree.Path("to") + "\"",
      nullptr);
  ASSERT_TRUE(Succeeded(result)) << result;
  EXPECT_FALSE(PathExists(tree.Path("from")));
  EXPECT_EQ(ReadTextFile(tree.Path("to/x/y.txt")), "y");
  // An existing target is no error: the task reports success but moves nothing and does not merge
  // the folders. A workflow can tell this only from the log line checked below.
  result = RunType("DirectoryMove",
                   "sourcePath: \"" + tree.Path("to") + "\", targetPath: \"" + tree.Path("there") + "\"",
                   nullptr);
  EXPECT_TRUE(Succeeded(result)) << result;
  EXPECT_EQ(Logged("Target directory already exists"), 1);
  EXPECT_TRUE(PathExists(tree.Path("to/x/y.txt")));
  EXPECT_EQ(ListTree(tree.Path("there")), std::vector<std::string>{"z.txt"});
}

TEST_F(DirectoryFixture, CopyOrMoveIntoItsOwnSubtreeFailsAndChangesNothing) {
  tree.Write("self/a/b.txt", "b");
  // The link lies beside the source, so alias/copy looks like a path outside it, yet it resolves
  // to self/a/copy.
  tree.MakeLink(tree.Path("self/a"), "alias");
  // Taken after the setup and compared after each case, so a folder created before the refusal
  // would show up as an extra entry.
  std::vector<std::string> before = ListTree(tree.root());
  // The last row goes through alias and then a folder that does not exist, so the part of the path
  // that does exist has to be resolved before source and target are compared.
  const std::pair<const char *, std::string> cases[] = {
      {"DirectoryCopy", tree.Path("self/a/copy")},
      {"DirectoryCopy", tree.Path("self")},
      {"DirectoryMove", tree.Path("self/a/moved")},
      // Through a link into the source.
      {"DirectoryCopy", tree.Path("alias/copy")},
      {"DirectoryMove", tree.Path("alias/deeper/moved")},
  };
  for (const auto &[type, target] : cases) {
    SCOPED_TRACE(std::string(type) + " -> " + target);
    std::string result =
        RunType(type, "sourcePath: \"" + tree.Path("self") + "\", targetPath: \"" + target + "\"", nullptr);
    EXPECT_NE(result.find("Platform_Error_AccessInvalid"), std::string::npos) << result;
    EXPECT_EQ(ListTree(tree.root()), before);
  }
}

// An erase or move whose path is empty (a macro that expanded to nothing),
// the home folder or one that holds it is refused before anything is touched.
TEST_F(DirectoryFixture, EraseAndMoveRefuseEmptyHomeAndItsParents) {
  std::string home = harness.home.path();
  // The sentinels in the home folder and in the working folder show after each case whether
  // anything was erased or moved.
  ASSERT_TRUE(WriteTextFile(harness.home.Join("sentinel"), "s"));
  tree.Write("cwd/sentinel", "s");
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
  // A failed guard would read "" against the current folder: a throw-away one.
  ASSERT_EQ(chdir(tree.Path("cwd").c_str()), 0);
  // Cuts the last component, so a home of /tmp/h gives /tmp, a folder whose erasure would take the
  // home with it.
  std::string parent = home.substr(0, home.rfind('/'));
  // Each entry is the type on its first line and one argument on each further line. The last row
  // has an ordinary source and is refused for its target alone.
  const std::string cases[] = {
      "DirectoryDelete\npath: \"\"",
      "DirectoryDelete\npath: \"~\"",
      "DirectoryDelete\npath: \"" + home + "\"",
      "DirectoryDelete\npath: \"" + home + "/\"",
      "DirectoryDelete\npath: \"" + home + "/sub/..\"",
      "DirectoryDelete\npath: \"" + parent + "\"",
      "DirectoryMove\nsourcePath: \"\"\ntargetPath: \"" + tree.Path("moved") + "\"",
      "DirectoryMove\nsourcePath: \"~\"\ntargetPath: \"" + tree.Path("moved") + "\"",
      "DirectoryMove\nsourcePath: \"" + tree.Path("cwd") + "\"\ntargetPath: \"" + home + "\"",
  };
  for (const std::string &c : cases) {
    SCOPED_TRACE(c);
    size_t cut = c.find('\n');
    std::string args = c.substr(cut + 1);
    // Turns the line breaks between arguments into the commas of a flow mapping, so sourcePath and
    // targetPath end up in one line as RunType expects.
    for (size_t at; (at = args.find('\n')) != std::string::npos;) args.replace(at, 1, ", ");
    std::string result = RunType(c.substr(0, cut), args, nullptr);
    EXPECT_NE(result.find("Platform_Error_AccessInvalid"), std::string::npos) << result;
    EXPECT_EQ(ReadTextFile(harness.home.Join("sentinel")), "s");
    EXPECT_EQ(ReadTextFile(tree.Path("cwd/sentinel")), "s");
    EXPECT_FALSE(PathExists(tree.Path("moved")));
  }
  // The working folder belongs to the whole process, so it is put back for later tests. The loop
  // uses EXPECT and not ASSERT, so a failing case still reaches this line.
  ASSERT_EQ(chdir(saved), 0);
}

// "/" in its spellings is checked at the guard itself: a task run on it
// that got past a broken guard would erase the machine.
TEST(DirectoryGuard, TheRootInAnySpellingIsProtectedAndOrdinaryFoldersAreNot) {
  TempTree tree;
  tree.MakeLink("/", "to-root");
  // The entry written as two backslashes is a single backslash, which has to count as the root
  // too. The last two reach the root through a link, with and without a closing slash, so
  // comparing text alone is not enough.
  const std::vector<std::string> roots = {"/", "//", "/tmp/..", "/./", "\\",
                                         tree.Path("to-root"), tree.Path("to-root") + "/"};
  for (const std::string &path : roots)
    EXPECT_TRUE(DirectoryTask_IsProtectedPath(path.c_str())) << path;
  // not/yet does not exist, so a path that cannot be fully resolved must not be taken for a
  // protected one.
  const std::vector<std::string> others = {tree.root(), tree.Path("not/yet"), "/usr/share"};
  for (const std::string &path : others)
    EXPECT_FALSE(DirectoryTask_IsProtectedPath(path.c_str())) << path;
}

// A small tmpfs holds still while the test reads it, unlike a shared disk.
TEST_F(DirectoryFixture, DiskSpaceCheckReadsWhatDfReports) {
  SmallDisk disk(tree.Path("disk"), 512);
  if (!disk.mounted()) GTEST_SKIP() << "tmpfs mount refused";
  tree.Write("disk/some", std::string(100000, 'x'));
  std::string df;
  // -B1 makes df count in bytes. Its first line is a heading, so the number is read after the line
  // break, and atoll skips the blanks before it.
  ASSERT_TRUE(Tool_Run({"df", "-B1", "--output=avail", disk.folder()}, &df));
  long long avail = std::atoll(df.substr(df.find('\n') + 1).c_str());
  ASSERT_GT(avail, 0);
  std::string outcomes;
  // Asking for exactly the free amount is enough, so the limit itself is included; the second run
  // asks for one byte more and must fail.
  RunType("DiskSpaceCheck",
          "path: \"" + disk.folder() + "\", requiredBytes: " + std::to_string(avail), &outcomes);
  EXPECT_EQ(outcomes, "enough");
  EXPECT_EQ(Logged("Free bytes (" + std::to_string(avail) + ")"), 1);
  // The folder does not exist, so the figure has to come from the disk that would hold it. The
  // number is also given as a quoted string here, which must work like the plain one.
  RunType("DiskSpaceCheck",
          "path: \"" + disk.folder() + "/not/yet\", requiredBytes: \"" + std::to_string(avail + 1) + "\"",
          &outcomes);
  EXPECT_EQ(outcomes, "notEnough");
  EXPECT_EQ(Logged("Required bytes (" + std::to_string(avail + 1) + ".00)"), 1);
}

// The list has a writable folder, a locked one and another writable one, so a check that went on
// past the failure would log the third.
TEST_F(DirectoryFixture, IsWritableStopsAtTheFirstUnwritableItemOfAList) {
  // The unprivileged user taken on below has to pass through this folder to reach those inside it.
  chmod(tree.root().c_str(), 0755);
  tree.MakeDir("w1");
  tree.MakeDir("locked", 0555);
  tree.MakeDir("w3");
  std::string yaml = "check:\n  type: DirectoryIsWritable\n  path:\n    - \"" + tree.Path("w1") +
                     "\"\n    - \"" + tree.Path("locked") + "\"\n    - \"" + tree.Path("w3") +
                     "\"\n  writable: writableProbe\n  notWritable: notWritableProbe\n"
                     "writableProbe: {type: Probe, report: writable}\n"
                     "notWritableProbe: {type: Probe, report: notWritable}\n"
                     "single:\n  type: DirectoryIsWritable\n  path: \"" + tree.Path("w3/new/deep") +
                     "\"\n  recurse: true\n  writable: writableProbe\n  notWritable: notWritableProbe\n";
  // Loaded while the thread still has its full rights; only the two runs happen as the other user.
  ASSERT_TRUE(flow->Load(yaml));
  // Root may write anywhere: the main thread, where the type runs, takes an
  // unprivileged effective user for the check (a raw call changes only this
  // thread, and the saved id lets it return).
  ASSERT_EQ(chown(tree.Path("w1").c_str(), UnprivilegedUid(), UnprivilegedGid()), 0);
  ASSERT_EQ(chown(tree.Path("w3").c_str(), UnprivilegedUid(), UnprivilegedGid()), 0);
  // The task log stays writable for that user.
  chmod(harness.home.path().c_str(), 0777);
  chmod(harness.home.Join("tasks.log").c_str(), 0666);
  // The -1 arguments leave the real and the saved id alone. No ASSERT may stand between this call
  // and the one that returns, since a failed one would leave the test and keep the thread
  // unprivileged.
  ASSERT_EQ(syscall(SYS_setresuid, -1, UnprivilegedUid(), -1), 0);
  size_t notes = harness.notes_.size();
  flow->Run("check");
  std::vector<std::string> reports = ProbeReports(harness, notes);
  std::vector<std::string> progress;
  static const std::regex kProgress("progress:([0-9.e-]+)");
  // Gathers the progress figures of this run as text, in the order they were sent, so the check
  // below also fixes their sequence and their digits.
  for (size_t i = notes; i < harness.notes_.size(); i++) {
    std::smatch match;
    if (harness.notes_[i].notification == "Status" &&
        std::regex_search(harness.notes_[i].info, match, kProgress))
      progress.push_back(match[1]);
  }
  notes = harness.notes_.size();
  flow->Run("single");
  std::vector<std::string> single = ProbeReports(harness, notes);
  ASSERT_EQ(syscall(SYS_setresuid, -1, 0, -1), 0);
  chmod(harness.home.path().c_str(), 0700);
  EXPECT_EQ(reports, std::vector<std::string>{"notWritable"});
  std::string joined;
  for (const std::string &p : progress) joined += p + " ";
  // 1/3 after the first, 0 at the failing second, 1 as the check ends.
  EXPECT_EQ(joined, "0 0.333333333333 0 1 ");
  EXPECT_EQ(Logged("Checking if directory is writable (" + tree.Path("locked") + ")"), 1);
  // Nothing is logged for the third folder, which shows that the check ended at the second.
  EXPECT_EQ(Logged("Checking if directory is writable (" + tree.Path("w3") + ")"), 0);
  // w3/new/deep was not there when the task started, yet with recurse on the answer is writable.
  EXPECT_EQ(single, std::vector<std::string>{"writable"});
}

// ---- DirectoryList -------------------------------------------------------------------------

TEST_F(DirectoryFixture, ListReportsEachEntryAndRunsItsBranch) {
  // One entry of each kind: a plain file, a hidden one, a folder, a link to a file and a read-only
  // file.
  tree.Write("list/b.txt", "bb");
  tree.Write("list/.hidden", "h");
  tree.MakeDir("list/sub");
  tree.MakeLink("b.txt", "list/ln");
  tree.Write("list/ro.txt", "r");
  chmod(tree.Path("list/ro.txt").c_str(), 0444);
  // A fixed time lets the modifiedTime in the status be compared as an exact number.
  SetModifiedSeconds(tree.Path("list/b.txt"), 1600000000);
  std::string dir = tree.Path("list");
  // A closing slash lists the whole folder, while a last part such as *.TXT is a pattern for the
  // names in it.
  Load("lister:\n  type: DirectoryList\n  path: \"" + dir + "/\"\n  forEachFile: fileProbe\n"
       "  forEachDirectory: dirProbe\n"
       "fileProbe: {type: Probe, report: \"file\"}\n"
       "dirProbe: {type: Probe, report: \"dir\"}\n"
       "patterned: {type: DirectoryList, path: \"" + dir + "/*.TXT\", skipReadOnly: true, "
       "forEachFile: fileProbe}\n"
       "withHidden: {type: DirectoryList, path: \"" + dir + "/\", skipHidden: false}\n"
       "nowhere: {type: DirectoryList, path: \"" + tree.Path("absent") + "/\", forEachFile: fileProbe}\n"
       "noPath: {type: DirectoryList}\n");
  size_t notes = harness.notes_.size();
  std::string result = Run("lister");
  EXPECT_TRUE(Succeeded(result)) << result;
  std::vector<std::string> statuses;
  // The task sends other Status notes too, so the ones about an entry are picked out by their
  // directory field.
  for (size_t i = notes; i < harness.notes_.size(); i++)
    if (harness.notes_[i].notification == "Status" &&
        harness.notes_[i].info.find("directory:") != std::string::npos)
      statuses.push_back(harness.notes_[i].info);
  ASSERT_EQ(statuses.size(), 4u); // b.txt, sub, ln, ro.txt: no dot entries, no hidden file
  std::string all;
  for (const std::string &s : statuses) all += s + "\n";
  // A folder's path is reported with a closing slash, and the directory field has just one
  // although the path argument already ended in a slash.
  EXPECT_NE(all.find("path:\"" + dir + "/sub/\""), std::string::npos) << all;
  EXPECT_NE(all.find("directory:\"" + dir + "/\""), std::string::npos) << all;
  EXPECT_EQ(all.find(".hidden"), std::string::npos) << all;
  for (const std::string &s : statuses) {
    if (s.find("name:\"b.txt\"") != std::string::npos) {
      EXPECT_NE(s.find("size:2"), std::string::npos) << s;
      EXPECT_NE(s.find("modifiedTime:1600000000"), std::string::npos) << s;
      EXPECT_NE(s.find("symLink:false"), std::string::npos) << s;
    }
    if (s.find("name:\"ln\"") != std::string::npos) {
      EXPECT_NE(s.find("symLink:true"), std::string::npos) << s;
    }
    if (s.find("name:\"ro.txt\"") != std::string::npos) {
      EXPECT_NE(s.find("readOnly:true"), std::string::npos) << s;
    }
  }
  std::vector<std::string> reports = ProbeReports(harness, notes);
  EXPECT_EQ(std::count(reports.begin(), reports.end(), "dir"), 1);
  // The three are b.txt, ro.txt and ln: a link to a file takes the file branch.
  EXPECT_EQ(std::count(reports.begin(), reports.end(), "file"), 3);

  notes = harness.notes_.size();
  Run("patterned");
  // The pattern ignores case, so *.TXT matches b.txt and ro.txt. skipReadOnly then drops ro.txt,
  // and ln and sub do not match at all.
  EXPECT_EQ(ProbeReports(harness, notes), std::vector<std::string>{"file"}); // b.txt only
  notes = harness.notes_.size();
  Run("withHidden");
  bool hidden_seen = false;
  // Both fields must be in the same note, so a hidden flag on some other entry would not count.
  for (size_t i = notes; i < harness.notes_.size(); i++)
    hidden_seen |= harness.notes_[i].info.find("name:\".hidden\"") != std::string::npos &&
                   harness.notes_[i].info.find("hidden:true") != std::string::npos;
  EXPECT_TRUE(hidden_seen);
  notes = harness.notes_.size();
  // A missing folder lists as an empty one: the run succeeds and no branch starts.
  EXPECT_TRUE(Succeeded(Run("nowhere")));
  EXPECT_TRUE(ProbeReports(harness, notes).empty());
  EXPECT_NE(Run("noPath").find("Task_Error_MissingArg"), std::string::npos);
  EXPECT_EQ(Logged("\"path\" argument not defined"), 1);
}

// Five entries could start five branches. A single report shows that the listing stopped at the
// first failure, and the error of that branch keeps the listing from being successful.
TEST_F(DirectoryFixture, AFailingBranchEndsTheListingWithItsResult) {
  for (int i = 0; i < 5; i++) tree.Write("five/f" + std::to_string(i), "x");
  Load("lister: {type: DirectoryList, path: \"" + tree.Path("five") + "/\", forEachFile: failing}\n"
       "failing: {type: Probe, report: \"ran\", addError: \"Test_Error_Branch\"}\n");
  size_t notes = harness.notes_.size();
  std::string result = Run("lister");
  EXPECT_EQ(result.find("successful:true"), std::string::npos) << result;
  EXPECT_EQ(ProbeReports(harness, notes), std::vector<std::string>{"ran"});
}

// "StackMark": records how deep the stack stands whenever one starts.
uintptr_t g_stack_low = UINTPTR_MAX;
// The low mark starts at the largest value and the high one at zero, so the first recorded address
// replaces both.
uintptr_t g_stack_high = 0;
int g_marks = 0;

// The task pointer is borrowed: StackMarkRelease deletes the mark and leaves the task alone.
struct StackMark {
  Task *task;
};

// Completes the task from inside its own Start notice, so the branch is over before the call that
// started it returns. A listing that went on to the next entry from that completion would nest
// deeper each time.
bool StackMarkStart(void *user, const char *, const char *, const char *, Dictionary *) {
  // The address of the current frame stands for the depth of the stack at this moment.
  auto address = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  g_stack_low = std::min(g_stack_low, address);
  g_stack_high = std::max(g_stack_high, address);
  g_marks++;
  Task_Complete(static_cast<StackMark *>(user)->task, nullptr);
  return true;
}
void *StackMarkCreate(Task *task) {
  auto *mark = new StackMark{task};
  // The observer is bound to this task's InstanceId, so a Start sent for another task does not
  // reach this mark.
  NotificationCenter_AddInstanceObserver("Task", "Start", task->header.InstanceId, mark,
                                         StackMarkStart);
  return mark;
}
// No references are counted, so a single release destroys the mark.
void StackMarkAddRef(void *) {}
// Receives the address of the pointer and not the pointer itself, so that it can clear the
// holder's copy after the delete.
void StackMarkRelease(void *address) {
  auto **mark = static_cast<StackMark **>(address);
  // Must come before the delete, with the same values as at registration; otherwise a later Start
  // could be delivered to a freed mark.
  NotificationCenter_RemoveInstanceObserver("Task", "Start", (*mark)->task->header.InstanceId,
                                            *mark, StackMarkStart);
  delete *mark;
  *mark = nullptr;
}
// The name at the front is what the YAML gives as type.
const TaskInterface kStackMarkType = {"StackMark", StackMarkCreate, StackMarkAddRef,
                                      StackMarkRelease};

// Entries without a branch pass in one loop: a hundred thousand of them end
// in one run, each reported once.
TEST_F(DirectoryFixture, ListOfAHundredThousandEntriesReportsEachOnce) {
  constexpr int kEntries = 100000;
  std::string dir = tree.MakeDir("many");
  // The unnamed stream creates an empty file and closes it at the end of the statement, so the
  // loop does not use up file descriptors.
  for (int i = 0; i < kEntries; i++) std::ofstream(dir + "/e" + std::to_string(i));
  Load("lister: {type: DirectoryList, path: \"" + dir + "/\"}\n");
  size_t notes = harness.notes_.size();
  std::string result = Run("lister");
  // The printed text is cut to 400 characters, so a failure over this many entries cannot flood
  // the output.
  EXPECT_TRUE(Succeeded(result)) << result.substr(0, 400);
  int reported = 0;
  // Each comparison adds one or zero, so the sum is the number of entry notes.
  for (size_t i = notes; i < harness.notes_.size(); i++)
    reported += harness.notes_[i].notification == "Status" &&
                harness.notes_[i].info.find("directory:") != std::string::npos;
  EXPECT_EQ(reported, kEntries);
}

// Each branch here ends before its run call returns; the next entry still
// starts from the same depth of the stack.
TEST_F(DirectoryFixture, ListBranchesDoNotDeepenTheStack) {
  constexpr int kEntries = 1000;
  std::string dir = tree.MakeDir("some");
  for (int i = 0; i < kEntries; i++) std::ofstream(dir + "/e" + std::to_string(i));
  // The type has to be in the workflow's list before a task of it can be created.
  TaskTypeList_Add(Workflow_GetTaskTypeList(workflow), false, &kStackMarkType);
  Load("lister: {type: DirectoryList, path: \"" + dir + "/\", forEachFile: mark}\n"
       "mark: {type: StackMark}\n");
  g_marks = 0;
  std::string result = Run("lister");
  EXPECT_TRUE(Succeeded(result)) << result.substr(0, 400);
  // Every entry must have run its branch, or a small stack span would prove nothing.
  EXPECT_EQ(g_marks, kEntries);
  // A stack that grew per entry would span hundreds of kilobytes by now.
  EXPECT_LT(g_stack_high - g_stack_low, 64u * 1024u);
}

} // namespace

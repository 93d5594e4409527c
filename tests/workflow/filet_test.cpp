// The file task types in the workflow application as the program runs them:
// real files in a temporary folder, results checked with the system's own
// tools (cmp, sha1sum, sha256sum, md5sum, stat), outcome branches seen
// through the lines their "Log" tasks write, and signatures made by openssl.
#include "workflow/filet.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/auth.h"
#include "core/dictionary.h"
#include "tests/support/exe_tools.h"
#include "tests/support/pki.h"
#include "tests/support/python_tool.h"
#include "tests/support/repo_builder.h"
#include "tests/support/tasklib_fixture.h"
#include "tests/support/temp_home.h"
#include "workflow/task.h"
#include "workflow/workflow.h"

namespace {


// Runs a digest tool and keeps what it prints before the first space, since these tools write the
// digest and then the file name. A tool that fails to run gives "", so a caller has to rule that
// out before comparing.
std::string ToolDigest(const std::string &tool, const std::string &path) {
  std::string output;
  if (!Tool_Run({tool, path}, &output)) return "";
  return output.substr(0, output.find(' '));
}

// Gives the permission bits only, without the file type. A failed stat also gives 0, which looks
// the same as a file with no permissions, so a check that write bits are clear passes for an
// absent file too; pair it with a check of the file's content.
mode_t Mode(const std::string &path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Each test gets its own home folder, runtime and workflow. Tests mostly call Outcome, which
// counts the branch log lines, starts a task through Run and Start, waits for it and counts again.
// The cancel tests call Start directly because they have to act while the task is still running.
struct FileTaskFixture : ::testing::Test {
  TempHome home;
  TrustStore trust; // outlives the application's references to it
  AppRuntime runtime;
  // Built from the runtime and the home path, so it must stay declared after both; members are
  // initialised in the order of declaration.
  std::unique_ptr<TaskLibWorkflow> flow = std::make_unique<TaskLibWorkflow>(runtime, home.path());
  Workflow *workflow = flow->workflow;
  // Outcome returns only text, so a test that also wants the task's status values reads them
  // through this pointer.
  Task *last = nullptr; // the task run last
  std::string dir;
  // Numbers the tasks t1, t2 and so on, because every Start loads one more definition into the
  // same workflow and each needs a name of its own.
  int serial = 0;

  void SetUp() override {
    dir = home.Join("files");
    std::filesystem::create_directories(dir);
    // Branch definitions: each logs its own name.
    std::string yaml;
    // For "valid" this adds a task named on_valid that logs "branch valid". Start refers to the
    // on_ names and Branch searches for the messages, so the three must change together.
    for (const char *branch :
         {"equalTo", "notEqualTo", "exists", "missing", "valid", "notValid"})
      yaml += std::string("on_") + branch + ":\n  type: Log\n  message: \"branch " + branch + "\"\n";
    ASSERT_TRUE(flow->Load(yaml));
  }
  // Drops the workflow while the runtime and the trust store still exist, then turns
  // authentication back on. That switch is not part of the fixture, so a test that turned it off
  // would otherwise affect later tests in the same process.
  void TearDown() override {
    flow.reset();
    Auth_SetEnabled(true);
  }
  // The name may contain folders, as in "sub/a"; they are created first.
  std::string Write(const std::string &name, const std::string &text) {
    std::string path = dir + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    EXPECT_TRUE(WriteTextFile(path, text));
    return path;
  }
  // The type with these argument lines and every branch wired to its log task.
  Task *Start(const std::string &type, const std::string &arguments) {
    // The arguments are pasted directly below the type line, so they must be complete lines,
    // indented by two spaces and ending in a newline.
    std::string name = "t" + std::to_string(++serial);
    std::string yaml = name + ":\n  type: " + type + "\n" + arguments;
    // All six branches are wired whatever the type, so a branch that should not run shows up in
    // the log as well.
    for (const char *branch :
         {"equalTo", "notEqualTo", "exists", "missing", "valid", "notValid"})
      yaml += std::string("  ") + branch + ": on_" + branch + "\n";
    EXPECT_TRUE(flow->Load(yaml));
    last = flow->StartTask(name.c_str());
    // An EXPECT, because the ASSERT macros cannot be used in a function that returns a value. The
    // caller has to handle the null.
    EXPECT_NE(last, nullptr);
    return last;
  }
  // Starts the task and waits for its end. Null means only that the start failed; a task that did
  // not finish is still returned, with the failure recorded.
  Task *Run(const std::string &type, const std::string &arguments) {
    Task *task = Start(type, arguments);
    if (task != nullptr) {
      EXPECT_TRUE(flow->FinishTask(task));
    }
    return task;
  }
  // The branch that ran since the count was taken ("" none, "?" several).
  std::string Branch(const std::vector<int> &before) {
    std::string found;
    // Must keep the order used in Counts, because the two lists are matched by index.
    const char *names[] = {"equalTo", "notEqualTo", "exists", "missing", "valid", "notValid"};
    for (size_t i = 0; i < 6; i++) {
      // The first branch whose count grew gives its name, and a second one turns the result into
      // "?", which then stays. A single branch that ran twice is not told apart from one that ran
      // once.
      if (flow->Logged(std::string("branch ") + names[i]) > before[i])
        found = found.empty() ? names[i] : "?";
    }
    return found;
  }
  // The log keeps growing through a test with many tasks, so only the difference between two
  // counts says what one task did.
  std::vector<int> Counts() {
    std::vector<int> counts;
    for (const char *name : {"equalTo", "notEqualTo", "exists", "missing", "valid", "notValid"})
      counts.push_back(flow->Logged(std::string("branch ") + name));
    return counts;
  }
  // Runs the type and answers "errors|branch".
  std::string Outcome(const std::string &type, const std::string &arguments) {
    // Taken before the start, since the branch has already logged by the time Run returns.
    std::vector<int> before = Counts();
    Task *task = Run(type, arguments);
    if (task == nullptr) return "(no task)";
    // A clean run with a branch gives "|equalTo", a failure without one gives
    // "Platform_Error_Missing|", and a clean run with no branch gives "|".
    return TaskLib_Errors(task) + "|" + Branch(before);
  }
};

// Makes one argument line for Start. The value goes between double quotes without escaping, so it
// must not contain a quote or a backslash.
std::string Arg(const char *key, const std::string &value) {
  return std::string("  ") + key + ": \"" + value + "\"\n";
}

TEST_F(FileTaskFixture, CompareAgreesWithCmp) {
  std::string content = Repo_Bytes(300000, 1);
  std::string changed = content;
  // Flips one bit late in the content and keeps the size, so only a comparison of the bytes
  // themselves can find the difference. The "short" file is the opposite case: its 1000 bytes all
  // match and only the length differs.
  changed[250000] ^= 1;
  std::string a = Write("a", content), same = Write("same", content), other = Write("other", changed),
              shorter = Write("short", content.substr(0, 1000)), empty1 = Write("e1", ""),
              empty2 = Write("e2", "");
  Write("sub/a", content);
  struct Case {
    std::string first, second, expected;
  };
  const std::vector<Case> cases = {
      {a, same, "|equalTo"},
      {a, other, "|notEqualTo"},
      {a, shorter, "|notEqualTo"},
      {empty1, empty2, "|equalTo"},
      {a, dir + "/sub/", "|equalTo"}, // the target folder takes the source's name
      {a, dir + "/absent", "Platform_Error_Missing|"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.first + " <-> " + c.second);
    std::string outcome = Outcome("FileCompare", Arg("sourcePath", c.first) + Arg("targetPath", c.second));
    EXPECT_EQ(outcome, c.expected);
    // cmp needs the full file name, so the "a" that the task takes from the source is added here
    // by hand.
    std::string second = c.second.back() == '/' ? c.second + "a" : c.second;
    // Cases that expect an error are left out, as there is no second file for cmp to read.
    if (c.expected[0] == '|') {
      EXPECT_EQ(Tool_Run({"cmp", "-s", c.first, second}), c.expected == "|equalTo");
    }
  }
  EXPECT_EQ(Outcome("FileCompare", Arg("sourcePath", a)), "Task_Error_MissingArg|");
  EXPECT_EQ(flow->Logged("targetPath argument not defined"), 1);
}

TEST_F(FileTaskFixture, HashAgreesWithTheDigestToolsIgnoringCase) {
  std::string path = Write("data.bin", Repo_Bytes(1 << 20, 2));
  struct Case {
    const char *algorithm; // NULL: the default
    const char *tool;
  };
  // The null entry leaves the algorithm out and expects the sha1sum result, which pins SHA-1 as
  // the default. "MD5" checks that the algorithm's name may be in capitals.
  const Case cases[] = {{nullptr, "sha1sum"}, {"sha256", "sha256sum"}, {"MD5", "md5sum"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tool);
    std::string digest = ToolDigest(c.tool, path);
    ASSERT_FALSE(digest.empty());
    // The tools print lower case, so an upper-case expected digest must still match. The status
    // keeps each as it was: the actual digest in lower case, the expected one as given.
    std::string upper = digest;
    for (char &ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    std::string algorithm = c.algorithm != nullptr ? Arg("algorithm", c.algorithm) : "";
    EXPECT_EQ(Outcome("FileHash", Arg("path", path) + algorithm + Arg("expectedDigest", upper)),
              "|equalTo");
    EXPECT_EQ(TaskLib_StatusText(last, "actualDigest"), digest);
    EXPECT_EQ(TaskLib_StatusText(last, "expectedDigest"), upper);
    // Changes the first digit to one that surely differs: "0a..." becomes "1a...", and "7a..."
    // becomes "0a...".
    std::string wrong = digest;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    EXPECT_EQ(Outcome("FileHash", Arg("path", path) + algorithm + Arg("expectedDigest", wrong)),
              "|notEqualTo");
    // Without a digest to compare: no branch, the digest in the status.
    EXPECT_EQ(Outcome("FileHash", Arg("path", path) + algorithm), "|");
    EXPECT_EQ(TaskLib_StatusText(last, "actualDigest"), digest);
  }
  EXPECT_EQ(Outcome("FileHash", Arg("path", path) + Arg("algorithm", "sha7")),
            "Task_Error_InvalidArg|");
  EXPECT_EQ(Outcome("FileHash", Arg("path", dir + "/absent")), "Platform_Error_Missing|");
}

TEST_F(FileTaskFixture, CopyAndMoveFollowTheirArguments) {
  std::string content = Repo_Bytes(200000, 3);
  struct Case {
    const char *name;
    const char *type;
    const char *extra;   // argument lines
    bool target_read_only_before;
    bool moves;          // the source is gone afterwards
    int read_only_after; // -1: as the copy made it (not asserted beyond writable bits)
  };
  const Case cases[] = {
      {"copy", "FileCopy", "", false, false, -1},
      {"copy over read-only", "FileCopy", "", true, false, -1},
      {"copy read-only", "FileCopy", "  readOnly: true\n", true, false, 1},
      {"copy writable", "FileCopy", "  readOnly: false\n", true, false, 0},
      {"copy that moves", "FileCopy", "  move: true\n", false, true, -1},
      {"move", "FileMove", "", false, true, -1},
      {"move that copies", "FileMove", "  move: false\n", false, false, -1},
      {"move read-only", "FileMove", "  readOnly: true\n", false, true, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The position in the table names the files, so cases do not share any. This works only while
    // c is a reference into the array; a copy would have an unrelated address.
    std::string name = std::to_string(&c - cases);
    std::string source = Write("src/" + name, content);
    std::string target = dir + "/dst/" + name;
    // Puts an older read-only file in the way, which the task has to replace.
    if (c.target_read_only_before) {
      Write("dst/" + name, "old");
      chmod(target.c_str(), 0444);
    }
    EXPECT_EQ(Outcome(c.type, Arg("sourcePath", source) + Arg("targetPath", target) + c.extra), "|");
    EXPECT_EQ(std::filesystem::exists(source), !c.moves);
    EXPECT_EQ(ReadTextFile(target), content);
    if (c.read_only_after == 1) {
      EXPECT_EQ(Mode(target) & 0222, 0u);
    }
    if (c.read_only_after == 0) {
      EXPECT_NE(Mode(target) & 0200, 0u);
    }
    if (c.read_only_after == -1 && c.target_read_only_before) {
      // Absent "readOnly" leaves what the copy made: a writable copy of a writable source.
      EXPECT_EQ(Mode(target) & 0222, Mode(source) & 0222);
    }
  }
  // A target ending in "/" takes the source's name.
  std::string source = Write("named.txt", content);
  // The copy comes first because the move takes the source away. Neither "into" nor "moved" exists
  // beforehand, so the tasks have to create them.
  EXPECT_EQ(Outcome("FileCopy", Arg("sourcePath", source) + Arg("targetPath", dir + "/into/")), "|");
  EXPECT_EQ(ReadTextFile(dir + "/into/named.txt"), content);
  EXPECT_EQ(Outcome("FileMove", Arg("sourcePath", source) + Arg("targetPath", dir + "/moved/")), "|");
  EXPECT_EQ(ReadTextFile(dir + "/moved/named.txt"), content);
  EXPECT_FALSE(std::filesystem::exists(source));
}

TEST_F(FileTaskFixture, AFileCopiedOrMovedOntoItselfStaysIntact) {
  std::string content = Repo_Bytes(100000, 4);
  std::string path = Write("self.bin", content);
  // A copy refuses to write into the file it reads (as a file in use);
  // a move has nothing to do.
  const std::pair<const char *, const char *> types[] = {{"FileCopy", "Platform_Error_Locked|"},
                                                         {"FileMove", "|"}};
  for (const auto &[type, expected] : types) {
    SCOPED_TRACE(type);
    EXPECT_EQ(Outcome(type, Arg("sourcePath", path) + Arg("targetPath", path)), expected);
    EXPECT_EQ(ReadTextFile(path), content);
    // The same file through another spelling of its path.
    EXPECT_EQ(Outcome(type, Arg("sourcePath", path) + Arg("targetPath", dir + "/./sub/../self.bin")),
              expected);
    EXPECT_EQ(ReadTextFile(path), content);
  }
}

TEST_F(FileTaskFixture, CancellingALargeCopyGivesOnlyTheCancel) {
  std::string source = dir + "/big.bin";
  // Sets the length without writing data, which gives a file big enough to still be in work when
  // the cancel arrives.
  ASSERT_TRUE(Tool_Run({"truncate", "-s", "2G", source}));
  std::string target = dir + "/big.copy";
  Task *task = Start("FileCopy", Arg("sourcePath", source) + Arg("targetPath", target));
  ASSERT_NE(task, nullptr);
  // Waits for the first reported progress, so that the cancel hits a copy under way and not one
  // that has yet to begin.
  ASSERT_TRUE(runtime.PumpUntil([&] {
    double progress = 0;
    return Dictionary_GetFloat64Path(Task_GetStatus(task), "progress", &progress) && progress > 0;
  }));
  // If the copy were already complete, the cancel would prove nothing, so the test stops here.
  ASSERT_FALSE(Task_IsComplete(task));
  EXPECT_TRUE(Task_Cancel(task));
  ASSERT_TRUE(flow->FinishTask(task));
  EXPECT_EQ(TaskLib_Errors(task), "Task_Error_Cancelled");
  int64_t copied = 0;
  std::error_code error;
  // On an absent target this overload does not throw but returns the largest unsigned value, which
  // becomes -1 here. A removed target and a partly written one therefore both pass the check
  // below.
  copied = static_cast<int64_t>(std::filesystem::file_size(target, error));
  EXPECT_LT(copied, int64_t{2} << 30);
}

TEST_F(FileTaskFixture, CancellingAHashStopsItBeforeTheDigest) {
  std::string source = dir + "/big.bin";
  ASSERT_TRUE(Tool_Run({"truncate", "-s", "2G", source}));
  Task *task = Start("FileHash", Arg("path", source) + Arg("algorithm", "sha256"));
  ASSERT_NE(task, nullptr);
  // The log line shows that hashing has been announced; the missing "Actual digest - " line at the
  // end shows that it never reached a result.
  ASSERT_TRUE(runtime.PumpUntil([&] { return flow->Logged("Checking file hash (") == 1; }));
  EXPECT_TRUE(Task_Cancel(task));
  ASSERT_TRUE(flow->FinishTask(task));
  EXPECT_EQ(TaskLib_Errors(task), "Task_Error_Cancelled");
  EXPECT_EQ(flow->Logged("Actual digest - "), 0);
}

TEST_F(FileTaskFixture, DeleteExistsAndTruncate) {
  std::string path = Write("gone.txt", "text");
  chmod(path.c_str(), 0444);
  EXPECT_EQ(Outcome("FileExists", Arg("path", path)), "|exists");
  EXPECT_EQ(Outcome("FileDelete", Arg("path", path)), "|");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(Outcome("FileExists", Arg("path", path)), "|missing");
  // Deleting a file that is already gone counts as success. Only failIfMissing turns it into an
  // error, and that error is AccessInvalid, not the Missing that other file tasks give.
  EXPECT_EQ(Outcome("FileDelete", Arg("path", path)), "|");
  EXPECT_EQ(Outcome("FileDelete", Arg("path", path) + "  failIfMissing: true\n"),
            "Platform_Error_AccessInvalid|");
  EXPECT_EQ(Outcome("FileDelete", ""), "Task_Error_MissingArg|");

  std::string cut = Write("cut.txt", "0123456789");
  // The offset is the length that remains: 4 keeps "0123" of the ten characters. It has no
  // default, as the last check of this test shows.
  EXPECT_EQ(Outcome("FileTruncate", Arg("path", cut) + "  offset: 4\n"), "|");
  EXPECT_EQ(ReadTextFile(cut), "0123");
  EXPECT_EQ(Outcome("FileTruncate", Arg("path", dir + "/absent") + "  offset: 1\n"),
            "Platform_Error_Missing|");
  EXPECT_EQ(Outcome("FileTruncate", Arg("path", cut)), "Task_Error_MissingArg|");
}

TEST_F(FileTaskFixture, AuthenticateAcceptsASignedFileAndRefusesATamperedOne) {
  if (!Python_HasCryptography() || !Tool_Available("openssl"))
    GTEST_SKIP() << "python3-cryptography or openssl is missing";
  std::string pki = home.Join("pki");
  std::filesystem::create_directories(pki);
  ASSERT_TRUE(Pki_Generate(pki, {{.name = "root", .ca = 1, .key_usage = "key_cert_sign"},
                                 {.name = "signer", .issuer = "root", .ca = 0,
                                  .key_usage = "digital_signature", .eku = "1.3.6.1.5.5.7.3.3"}}));
  trust.Trust(ReadTextFile(pki + "/root.der"));
  // The name given here is what the tasks below refer to with "store: files"; the store holds only
  // the generated root.
  Auth_AddCertStore("files", true, trust.get());
  std::string plain = Write("tool.plain", Repo_Bytes(50000, 5));
  std::string signed_path = dir + "/tool.bin";
  ASSERT_TRUE(Pki_AppendSignature(pki, plain, signed_path, "signer", {"root"}));
  std::string bytes = ReadTextFile(signed_path);
  // One changed bit near the start of the signed file, with the length unchanged, must be enough
  // for a refusal.
  bytes[100] ^= 1;
  std::string tampered = Write("tampered.bin", bytes);

  EXPECT_EQ(Outcome("FileAuthenticate", Arg("path", signed_path) + "  store: files\n"), "|valid");
  EXPECT_EQ(Outcome("FileAuthenticate", Arg("path", tampered) + "  store: files\n"), "|notValid");
  // A file without a signature takes the notValid branch and is not reported as an error.
  EXPECT_EQ(Outcome("FileAuthenticate", Arg("path", plain) + "  store: files\n"), "|notValid");
  // With authentication switched off, the same tampered file that was refused above takes the
  // valid branch. TearDown switches it on again.
  Auth_SetEnabled(false);
  EXPECT_EQ(Outcome("FileAuthenticate", Arg("path", tampered) + "  store: files\n"), "|valid");
}

} // namespace

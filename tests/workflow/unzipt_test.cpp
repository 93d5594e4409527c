// The Unzip task over archives made by the tools people make them with
// (Info-ZIP zip, python3's zipfile, 7z); Info-ZIP unzip and 7z extracting
// the same archive are the oracles of the tree it must leave.
#include "workflow/unzipt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "core/file.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/python_tool.h"
#include "tests/support/small_disk.h"
#include "tests/support/tasklib_fixture.h"
#include "workflow/workflow.h"

namespace {

// Names, bytes and modification times of every file below root (links by
// their targets), one line each.
std::string Snapshot(const std::string &root) {
  std::string out;
  for (const std::string &entry : ListTree(root)) {
    std::string path = root + "/" + entry;
    out += entry;
    // Links are tested first, so a link is recorded by its target and never followed. A directory,
    // whose entry ends in '/', contributes its name alone: an empty folder still counts, but its
    // modification time does not.
    if (IsLink(path))
      out += " -> " + LinkTarget(path);
    else if (entry.back() != '/')
      out += " " + std::to_string(ModifiedSecondsOf(path)) + " " + ReadTextFile(path);
    out += "\n";
  }
  return out;
}

// Drives the Unzip task for the tests below: Py builds an archive with a script, Unzip loads a
// one-task definition and runs it to its result text, and Succeeded and ProgressSince read the
// outcome. Every path comes from tree, so each test works in its own folders.
struct UnzipFixture : TaskLibFixture {
  TempTree tree;
  // Number of Unzip calls so far. It keeps the task names distinct (unzip0, unzip1), and tests put
  // it in folder names to get a fresh output for each run. Only Unzip advances it, so such a name
  // must be built before the call.
  int serial = 0;

  UnzipFixture() {
    // Archives without a UTC time field carry local times; the oracles and
    // the reader must agree on the zone.
    setenv("TZ", "UTC", 1);
  }

  // The script sees the path as sys.argv[1] and the same path is returned, so building an archive
  // can be an initializer. A failing script is recorded with its text, but the test goes on, since
  // ASSERT macros need a void function.
  std::string Py(const std::string &script, const std::string &archive) {
    std::string output;
    EXPECT_TRUE(Python_Run(script, {archive}, "", &output)) << script;
    return archive;
  }

  // args is the inside of a YAML flow mapping and is pasted in as it stands, so the caller does
  // the quoting. The result is the text in which tests look for "successful:true" or an error id.
  std::string Unzip(const std::string &args) {
    std::string name = "unzip" + std::to_string(serial++);
    EXPECT_TRUE(flow->Load(name + ": {type: Unzip" + (args.empty() ? "" : ", " + args) + "}\n"));
    return flow->Run(name.c_str());
  }
  // Both paths are put in double quotes, where YAML treats a backslash as an escape. Anything in
  // more is appended raw, for example: password: "s3cret".
  std::string Unzip(const std::string &archive, const std::string &out, const std::string &more = "") {
    return Unzip("path: \"" + archive + "\", outputDirectory: \"" + out + "\"" +
                 (more.empty() ? "" : ", " + more));
  }
  static bool Succeeded(const std::string &result) {
    return result.find("successful:true") != std::string::npos;
  }
  // The "progress" values of the task's status reports since notes.
  std::vector<double> ProgressSince(size_t notes) const {
    // The minus sign inside the class lets negative exponents through, so 7.5e-05 is read whole;
    // the optional leading one admits the -1 reported while counting.
    static const std::regex kProgress("progress:(-?[0-9.e-]+)");
    std::vector<double> values;
    for (size_t i = notes; i < harness.notes_.size(); i++) {
      std::smatch match;
      if (harness.notes_[i].notification == "Status" &&
          std::regex_search(harness.notes_[i].info, match, kProgress))
        values.push_back(std::atof(std::string(match[1]).c_str()));
    }
    return values;
  }
};

// Covers an empty file, an empty folder, nested folders and a 179200-byte file (256 * 700). The
// fixed time is an even second because the classic zip time field counts in steps of two seconds;
// an odd one would come back changed. Here sys.argv[1] is a folder to fill, not an archive.
const char kSampleTree[] = R"(
import os, sys
root = sys.argv[1]
files = {"a.txt": b"alpha\n", "sub/b.bin": bytes(range(256)) * 700, "sub/deep/c.txt": b"c" * 5000,
         "empty.dat": b""}
for name, data in files.items():
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "wb").write(data)
    os.utime(path, (1500000000, 1500000000))
os.makedirs(os.path.join(root, "hollow"), exist_ok=True)
)";

TEST_F(UnzipFixture, ExtractsWhatUnzipAnd7zExtractFromTheSameArchives) {
  std::string src = tree.MakeDir("src");
  Py(kSampleTree, src);
  std::string zipped = tree.Path("info.zip");
  std::string locked = tree.Path("locked.zip");
  std::string py = tree.Path("py.zip");
  // zip runs inside src so that the entries get relative names; the second archive holds the same
  // tree with each file encrypted under the password.
  ASSERT_TRUE(Tool_Run({"sh", "-c", "cd '" + src + "' && zip -qr '" + zipped + "' . && zip -qr -P s3cret '" +
                                        locked + "' ."}));
  // One stored and one deflated entry, the second with non-ASCII letters in both its folder and
  // file name. The times have even seconds, so the two-second zip field holds them exactly.
  Py(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr(zipfile.ZipInfo("stored.txt", (2020, 1, 2, 3, 4, 6)), b"kept as it is")
    info = zipfile.ZipInfo("Grüße/日本.txt", (2019, 5, 6, 7, 8, 10))
    info.compress_type = zipfile.ZIP_DEFLATED
    z.writestr(info, "ünïcödé ".encode() * 1000)
)", py);
  struct Case {
    std::string archive;
    std::string password;
    bool seven; // 7z is the oracle (Info-ZIP unzip reads no AES)
  };
  const Case cases[] = {{zipped, "", false}, {locked, "s3cret", false}, {py, "", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.archive);
    // Both names are built before Unzip advances serial, so a case's two folders share a number
    // and no case extracts over another's files.
    std::string theirs = tree.Path("theirs" + std::to_string(serial));
    std::string ours = tree.Path("ours" + std::to_string(serial));
    if (c.seven)
      ASSERT_TRUE(Tool_Run({"7z", "x", "-p" + c.password, "-o" + theirs, c.archive}));
    else
      ASSERT_TRUE(Tool_Run({"unzip", "-q", "-P", c.password, c.archive, "-d", theirs}));
    std::string result =
        Unzip(c.archive, ours, c.password.empty() ? "" : "password: \"" + c.password + "\"");
    ASSERT_TRUE(Succeeded(result)) << result;
    std::string expected = Snapshot(theirs);
    // Two empty snapshots would compare equal, so an oracle that extracted nothing must stop the
    // test here.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Snapshot(ours), expected);
  }
}

// 7z writes its AES entries without a CRC (the authentication code stands
// in for it), deflated, or stored where the data does not shrink.
TEST_F(UnzipFixture, ExtractsWhat7zExtractsFromItsAesArchives) {
  std::string src = tree.MakeDir("src");
  Py(kSampleTree, src);
  // Random bytes do not shrink under deflate, which gives the archive a stored AES entry beside
  // the deflated ones. The time is pinned after writing, because the write sets it to now.
  Py(R"(
import os, sys
path = os.path.join(sys.argv[1], "sub", "noise.bin")
open(path, "wb").write(os.urandom(3000))
os.utime(path, (1500000000, 1500000000))
)", src);
  std::string aes = tree.Path("aes.zip");
  ASSERT_TRUE(Tool_Run({"sh", "-c", "cd '" + src + "' && 7z a -tzip -mem=AES256 -ps3cret '" + aes +
                                        "' . >/dev/null"}));
  ASSERT_TRUE(Tool_Run({"7z", "x", "-ps3cret", "-o" + tree.Path("theirs"), aes}));
  std::string result = Unzip(aes, tree.Path("ours"), "password: \"s3cret\"");
  ASSERT_TRUE(Succeeded(result)) << result;
  EXPECT_EQ(Snapshot(tree.Path("ours")), Snapshot(tree.Path("theirs")));
}

// A byte changed inside a deflated AES entry fails its authentication code:
// the entry is not written, and the extraction fails.
TEST_F(UnzipFixture, ADamagedAesEntryFailsTheExtraction) {
  std::string src = tree.MakeDir("src");
  Py(kSampleTree, src);
  std::string aes = tree.Path("aes.zip");
  ASSERT_TRUE(Tool_Run({"sh", "-c", "cd '" + src + "' && 7z a -tzip -mem=AES256 -ps3cret '" + aes +
                                        "' sub/b.bin >/dev/null"}));
  // The lengths are read from the local header, at offsets 26 and 28, since its extra field can
  // differ from the one in the central directory. The data starts after the 30 fixed bytes, the
  // name and the extra field; the changed byte is number 16 + 2 + 200 = 218 of it, so salt and
  // password check stay intact and the failure has to come from the data.
  Py(R"(
import struct, sys, zipfile
info = zipfile.ZipFile(sys.argv[1]).getinfo("sub/b.bin")
data = bytearray(open(sys.argv[1], "rb").read())
name_length, extra_length = struct.unpack("<HH", data[info.header_offset + 26:info.header_offset + 30])
start = info.header_offset + 30 + name_length + extra_length
# Past the salt and the password check, before the authentication code.
data[start + 16 + 2 + 200] ^= 0x55
open(sys.argv[1], "wb").write(data)
)", aes);
  std::string out = tree.Path("out");
  std::string result = Unzip(aes, out, "password: \"s3cret\"");
  EXPECT_NE(result.find("Unzip_Error_Extract"), std::string::npos) << result;
  EXPECT_FALSE(PathExists(out + "/sub/b.bin"));
}

TEST_F(UnzipFixture, AWrongOrMissingPasswordFailsTheExtraction) {
  std::string src = tree.MakeDir("src");
  Py(kSampleTree, src);
  std::string locked = tree.Path("locked.zip");
  std::string aes = tree.Path("aes.zip");
  ASSERT_TRUE(Tool_Run({"sh", "-c", "cd '" + src + "' && zip -qr -P s3cret '" + locked +
                                        "' . && 7z a -tzip -mem=AES256 -ps3cret '" + aes + "' . >/dev/null"}));
  // Four runs: the zip-encrypted and the AES archive, each with no password argument at all and
  // with a wrong one. All must end in the same error id.
  for (const std::string &archive : {locked, aes})
    for (const std::string &password : {std::string(""), std::string("password: wrong")}) {
      SCOPED_TRACE(archive + " " + password);
      std::string result = Unzip(archive, tree.Path("out" + std::to_string(serial)), password);
      EXPECT_NE(result.find("Unzip_Error_Extract"), std::string::npos) << result;
    }
}

TEST_F(UnzipFixture, APatternExtractsAndCountsOnlyItsMatchesIgnoringCase) {
  // The matches hold 3000 + 1000 bytes. big.bin is there to spoil the progress if it were counted:
  // the first report would then be near 3000 / 904000 instead of 0.75.
  std::string archive = Py(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("bin/a.dll", b"a" * 3000)
    z.writestr("other/big.bin", b"o" * 900000)
    z.writestr("BIN/B.DLL", b"b" * 1000)
    z.writestr("bin/c.txt", b"c")
)", tree.Path("p.zip"));
  // Taken before the run, so that ProgressSince sees this task's reports only.
  size_t notes = harness.notes_.size();
  std::string out = tree.Path("out");
  std::string result = Unzip(archive, out, "pathInZip: \"bin/*.DLL\"");
  ASSERT_TRUE(Succeeded(result)) << result;
  // The pattern matches across case, but the names are written as stored, so bin/ and BIN/ are two
  // folders. No folder is made for other/big.bin, which does not match.
  EXPECT_EQ(ListTree(out), (std::vector<std::string>{"BIN/", "BIN/B.DLL", "bin/", "bin/a.dll"}));
  // The first report comes at the end of the first match: 3000 of 4000 bytes.
  std::vector<double> progress = ProgressSince(notes);
  // Guards the fixed indexes below; a shorter list ends the test instead of being read past its
  // end.
  ASSERT_GE(progress.size(), 4u);
  EXPECT_EQ(progress[0], 0);
  EXPECT_EQ(progress[1], -1);
  EXPECT_DOUBLE_EQ(progress[2], 0.75);
  EXPECT_EQ(progress.back(), 1);
  // A pattern that matches nothing is an error, not an empty success.
  EXPECT_NE(Unzip(archive, tree.Path("none"), "pathInZip: \"*.exe\"").find("Unzip_Error_Extract"),
            std::string::npos);
}

// 256 MiB of zeros deflate to about 256 KiB; one entry reports no progress
// of its own until it is done.
TEST_F(UnzipFixture, OneLargeEntryReportsNothingUntilItEnds) {
  std::string archive = Py(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    with z.open("zeros.bin", "w", force_zip64=True) as f:
        block = bytes(1 << 20)
        for _ in range(256):
            f.write(block)
)", tree.Path("zeros.zip"));
  int64_t size = 0;
  ASSERT_TRUE(File_GetPathSize(archive.c_str(), &size));
  // Shows that the entry really was deflated: stored, it would take 268435456 bytes.
  EXPECT_LT(size, 512 * 1024);
  size_t notes = harness.notes_.size();
  std::string result = Unzip(archive, tree.Path("out"));
  ASSERT_TRUE(Succeeded(result)) << result;
  EXPECT_TRUE(File_GetPathSize(tree.Path("out/zeros.bin").c_str(), &size));
  EXPECT_EQ(size, 256LL << 20);
  // 0, then -1 while counting; within the entry only 0 (how many such
  // reports come depends on the machine's speed), and 1 from its end on.
  std::vector<double> progress = ProgressSince(notes);
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress[0], 0);
  EXPECT_EQ(progress[1], -1);
  bool ended = false;
  // ended latches at the first 1. The sequence 0, -1, 0, 0, 1, 1 passes; a fraction such as 0.5
  // fails, and so does a 0 after the 1.
  for (size_t i = 2; i < progress.size(); i++) {
    ended = ended || progress[i] == 1;
    EXPECT_EQ(progress[i], ended ? 1 : 0) << i;
  }
  EXPECT_TRUE(ended);
}

TEST_F(UnzipFixture, CancelStopsTheExtractionAndKeepsWhatWasWritten) {
  // The 2 GiB middle entry keeps the extraction busy long enough for the cancel to land inside it,
  // with one small entry before and one after to show where it stopped.
  std::string archive = Py(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("first.txt", b"first")
    with z.open("zeros.bin", "w", force_zip64=True) as f:
        block = bytes(1 << 20)
        for _ in range(2048):
            f.write(block)
    z.writestr("last.txt", b"last")
)", tree.Path("long.zip"));
  std::string out = tree.Path("out");
  ASSERT_TRUE(flow->Load("long: {type: Unzip, path: \"" + archive + "\", outputDirectory: \"" + out +
                         "\"}\n"));
  bool done = false;
  flow->Start("long", &done);
  // Once first.txt exists the task is past its first entry, so the cancel finds something already
  // written that must be kept.
  ASSERT_TRUE(flow->PumpUntil([&] { return PathExists(out + "/first.txt"); }));
  Task *task = nullptr;
  ASSERT_TRUE(Workflow_FindTaskByName(workflow, "long", &task));
  Task_AddRef(task); // the workflow lets it go when it completes
  Task_Cancel(task);
  ASSERT_TRUE(flow->PumpUntil([&] { return done; }));
  EXPECT_TRUE(Task_HasError(task, "Task_Error_Cancelled"));
  // The cancel is the only error: the interrupted extraction must not add one of its own.
  EXPECT_EQ(Task_GetErrorCount(task), 1);
  Task_Release(&task);
  EXPECT_EQ(ReadTextFile(out + "/first.txt"), "first");
  EXPECT_FALSE(PathExists(out + "/last.txt"));
  // The entry that was under way leaves no partial file behind.
  EXPECT_FALSE(PathExists(out + "/zeros.bin"));
}

// Every hostile archive fails and leaves everything beside the output as it was.
TEST_F(UnzipFixture, HostileArchivesFailAndChangeNothingOutside) {
  tree.Write("keep/sentinel", "s");
  tree.Write("keep/passwd", "p");
  std::string out = tree.MakeDir("work/out");
  // The last name passes through two literals: C++ turns four backslashes into two, and Python
  // turns those into one, so the entry is named ..\x.
  const char *const names[] = {"../x", "/kvt-abs-probe", "a/../../x", "C:x", "..\\\\x"};
  std::vector<std::string> archives;
  for (const char *name : names) {
    std::string script = std::string(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("ok.txt", b"fine")
    info = zipfile.ZipInfo("placeholder")
    info.filename = ")") + name + R"("
    z.writestr(info, b"bad")
)";
    archives.push_back(Py(script, tree.Path("bad" + std::to_string(archives.size()) + ".zip")));
  }
  // Links: one to /etc with a file through it, one climbing out.
  const char kLinks[] = R"(
import sys, zipfile
def link(z, name, target):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (0o120777 << 16)
    z.writestr(info, target)
with zipfile.ZipFile(sys.argv[1], "w") as z:
    if "etc" in sys.argv[1]:
        link(z, "l", "/etc")
        z.writestr("l/passwd", b"owned")
    else:
        link(z, "up", "../../keep")
        z.writestr("up/sentinel", b"owned")
)";
  // The script chooses its links by the archive's path: "etc" in it selects the link to /etc,
  // otherwise the link goes to ../../keep, which from work/out is the folder holding the
  // sentinels.
  archives.push_back(Py(kLinks, tree.Path("etc-link.zip")));
  archives.push_back(Py(kLinks, tree.Path("climb-link.zip")));
  std::string etc_passwd = ReadTextFile("/etc/passwd");
  std::string before = Snapshot(tree.Path("keep"));
  for (const std::string &archive : archives) {
    SCOPED_TRACE(archive);
    std::string result = Unzip(archive, out);
    EXPECT_NE(result.find("Unzip_Error_Extract"), std::string::npos) << result;
    EXPECT_EQ(Snapshot(tree.Path("keep")), before);
    // work may hold nothing but out, so its listing is out's own entries plus the one for out/
    // itself. A stray work/x, where "../x" would land, makes the count one too high. Comparing
    // with the live listing allows for files such as ok.txt inside out.
    EXPECT_EQ(ListTree(tree.Path("work")).size(), ListTree(out).size() + 1);
    EXPECT_FALSE(PathExists(tree.Path("x")));
    EXPECT_FALSE(PathExists("/kvt-abs-probe"));
  }
  EXPECT_EQ(ReadTextFile("/etc/passwd"), etc_passwd);
}

TEST_F(UnzipFixture, DamagedOrOversizedArchivesFailCleanly) {
  std::string good = Py(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("data.txt", b"0123456789" * 10000)
)", tree.Path("good.zip"));
  std::string bytes = ReadTextFile(good);
  ASSERT_TRUE(WriteTextFile(tree.Path("empty.zip"), ""));
  ASSERT_TRUE(WriteTextFile(tree.Path("text.zip"), "this is no archive at all"));
  // Half the file lacks the end record, which sits in a zip's last bytes.
  ASSERT_TRUE(WriteTextFile(tree.Path("cut.zip"), bytes.substr(0, bytes.size() / 2)));
  // Data that inflates past its declared size: both headers claim 1000 bytes.
  std::string grown = Py(R"(
import sys, zipfile, struct
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("data.txt", b"0123456789" * 10000)
raw = bytearray(open(sys.argv[1], "rb").read())
local = raw.find(b"PK\x03\x04")
struct.pack_into("<I", raw, local + 22, 1000)
central = raw.find(b"PK\x01\x02")
struct.pack_into("<I", raw, central + 24, 1000)
open(sys.argv[1], "wb").write(raw)
)", tree.Path("grown.zip"));
  struct Case {
    std::string archive;
    const char *error;
  };
  // The cut archive is matched by the common prefix only, leaving open which step rejects it. The
  // grown one has readable headers, so it opens and must fail during extraction, when 100000 bytes
  // come out against the 1000 declared.
  const Case cases[] = {{tree.Path("missing.zip"), "Unzip_Error_Open"},
                        {tree.Path("empty.zip"), "Unzip_Error_Open"},
                        {tree.Path("text.zip"), "Unzip_Error_Open"},
                        {tree.Path("cut.zip"), "Unzip_Error_"},
                        {grown, "Unzip_Error_Extract"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.archive);
    std::string out = tree.Path("out" + std::to_string(serial));
    std::string result = Unzip(c.archive, out);
    EXPECT_NE(result.find(c.error), std::string::npos) << result;
    EXPECT_FALSE(PathExists(out + "/data.txt"));
  }
  // A claim larger than the volume's free space fails before anything is made.
  SmallDisk disk(tree.Path("disk"), 512);
  // Placed last because the skip leaves the test: where the mount is refused, the cases above have
  // still run.
  if (!disk.mounted()) GTEST_SKIP() << "tmpfs mount refused";
  std::string claims = Py(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("small.txt", b"s")
    z.writestr("zeros.bin", bytes(4 << 20))
)", tree.Path("claims.zip"));
  // small.txt comes first in the archive, so an output folder that was never made shows that the
  // sizes are checked ahead of the first write.
  std::string result = Unzip(claims, disk.folder() + "/out");
  EXPECT_NE(result.find("Unzip_Error_Extract"), std::string::npos) << result;
  EXPECT_FALSE(PathExists(disk.folder() + "/out"));
}

TEST_F(UnzipFixture, MissingArgumentsStartNoThread) {
  std::string result = Unzip("path: \"" + tree.Path("a.zip") + "\"");
  EXPECT_NE(result.find("Task_Error_MissingArg"), std::string::npos) << result;
  EXPECT_EQ(Logged("outputDirectory argument not defined"), 1);
  result = Unzip("outputDirectory: \"" + tree.Path("o") + "\"");
  EXPECT_NE(result.find("Task_Error_MissingArg"), std::string::npos) << result;
  EXPECT_EQ(Logged("path argument not defined"), 1);
}

// Zip64 by entry count: more entries than the classic directory can count.
TEST_F(UnzipFixture, ExtractsAnArchiveOfMoreThan65535Entries) {
  // The classic entry count has 16 bits and ends at 65535; 65600 entries go past it by 65.
  std::string archive = Py(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for i in range(65600):
        z.writestr("d%02d/f%05d" % (i % 50, i), b"%d" % i)
)", tree.Path("many.zip"));
  std::string out = tree.Path("out");
  ASSERT_TRUE(flow->Load("many: {type: Unzip, path: \"" + archive + "\", outputDirectory: \"" + out +
                         "\"}\n"));
  // Longer than one pump's limit under the sanitizers: pumped in rounds.
  bool done = false;
  flow->Start("many", &done);
  // A round that times out is no failure, so its result is ignored; done alone decides, after at
  // most 20 rounds.
  for (int round = 0; round < 20 && !done; round++) flow->PumpUntil([&] { return done; });
  ASSERT_TRUE(done);
  // 65600 files plus the folders d00 to d49.
  EXPECT_EQ(ListTree(out).size(), 65600u + 50u);
  // An entry beyond the 16-bit range: 65567 % 50 is 17, hence d17. A count that wrapped around
  // would miss it.
  EXPECT_EQ(ReadTextFile(out + "/d17/f65567"), "65567");
}

} // namespace

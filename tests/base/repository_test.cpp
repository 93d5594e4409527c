// The repository end to end: content sets published by the tests' own
// builder behind nginx (alias, base-URL catalog, piece objects in the stored
// forms, xdelta3 deltas), installed, updated, resumed and erased by the sync
// program exactly as the repository task drives a repository, and checked
// against the published folders with the system's own tools (sha256sum,
// stat, readlink, cmp) and nginx's access log.
#include "base/metafile.h"
#include "base/offsetcache.h"
#include "base/piecelist.h"
#include "base/repository.h"

#include "base/storageclock.h"
#include "base/storagecopy.h"
#include "base/storagedelta.h"
#include "base/storage.h"
#include "base/storagerequest.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/file.h"
#include "base/baseinterop.h"
#include "core/auth.h"
#include "core/interop.h"
#include "core/ioworker.h"
#include "core/meter.h"
#include "tests/support/child.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/interop_page.h"
#include "tests/support/repo_driver.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/openssl_tool.h"
#include "tests/support/repo_builder.h"
#include "tests/support/temp_home.h"
#include "tests/support/webpool_harness.h"

namespace {

namespace fs = std::filesystem;

constexpr char kName[] = "game";
// Given to every run made through RunSync, also for sets that are not encrypted; Options uses it
// to encrypt only for Form::kAes.
constexpr char kPassword[] = "piece secret";

// Adds the quotes and escapes nothing, so the text must hold no quote or backslash. The paths and
// URLs used here meet that.
std::string Quote(const std::string &text) { return "\"" + text + "\""; }

// How the piece objects of a set are stored.
enum class Form { kPlain, kGzip, kAes };

// The flags tell the sync program how to read the stored objects, so they have to agree with what
// Options makes the builder write for the same form. A new form needs an entry in both places.
const char *FlagsOf(Form form) {
  switch (form) {
  case Form::kGzip:
    return "pad,gzip";
  case Form::kAes:
    return "pad,aes256";
  default:
    return "pad";
  }
}

// One run of the sync program.
struct SyncRun {
  ChildResult result{};
  std::vector<std::string> lines;
  std::vector<int> completed; // pieces logged complete, in order

  // A search from the end with position 0 can match at the start of the line alone, so this counts
  // lines that begin with the prefix and not those that merely contain it.
  int Count(const std::string &prefix) const {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string &line) { return line.rfind(prefix, 0) == 0; }));
  }
  // A run that was killed leaves no such line and gives the empty text, so an expectation on part
  // of it then fails instead of reading something stale.
  std::string Result() const {
    for (const std::string &line : lines)
      if (line.rfind("Result ", 0) == 0) return line;
    return "";
  }
  bool Has(const std::string &text) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &line) { return line.find(text) != std::string::npos; });
  }
};

// Returns the number behind the prefix, or -1 for another line: "Piece Complete (17)" gives 17,
// since atoi stops at the bracket. Piece 0 is valid, so callers test for >= 0.
int PieceOf(const std::string &line) {
  static const std::string kPrefix = "Piece Complete (";
  if (line.rfind(kPrefix, 0) != 0) return -1;
  return std::atoi(line.c_str() + kPrefix.size());
}

class RepositoryTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The skip returns from this function alone. A derived SetUp that goes on afterwards must ask
    // IsSkipped first, because nginx_ is still null.
    if (!NginxPeer::Available()) GTEST_SKIP() << "nginx is not installed";
    nginx_ = std::make_unique<NginxPeer>(home_.Join("nginx"));
    access_log_ = home_.Join("nginx/access.log");
    // A slow peer, so that a run can be killed in the middle.
    ASSERT_TRUE(nginx_->Start("access_log " + access_log_ + ";\nlimit_rate " + rate_ + ";"));
    install_ = home_.Join("install");
    pending_ = home_.Join("pending");
    metafile_path_ = home_.Join("state/game/metafile.json");
  }

  // The source folder of a version: files with their bytes, a read-only
  // file, an empty file, links.
  void MakeV1(const std::string &folder) {
    tree_[folder] = folder;
    Write(folder, "a/first.bin", Repo_Bytes(20000, 1));
    Write(folder, "a/second one.txt", Repo_Bytes(100, 2));
    Write(folder, "b.dat", Repo_Bytes(9000, 3));
    Write(folder, "c/empty", "");
    // Sizes run from 5000 to 5407 bytes: more than one piece of 4096 and not a whole number of
    // them, so each of these files ends in a padded piece. The seeds differ so that no two files
    // share their bytes.
    for (int i = 0; i < 12; ++i) Write(folder, "d/f" + std::to_string(i), Repo_Bytes(5000 + 37 * i, 10 + i));
    Write(folder, "big.bin", Repo_Bytes(300000, 4));
    Write(folder, "ro.txt", "read only\n");
    // Set after the write, which a read-only file would refuse.
    fs::permissions(folder + "/ro.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::create_symlink("b.dat", folder + "/lnk");
    fs::create_symlink("a", folder + "/dirlnk");
    // The times come last, because writing a file would reset its own. They lie between 1500000000
    // and 1500099999 and are derived from the path, so an installation that leaves the time of
    // writing on its files is caught by ExpectTreeEquals. Links are left out, since setting a time
    // through one would reach its target.
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(folder))
      if (!entry.is_symlink()) SetModifiedSeconds(entry.path().string(), 1500000000 + (std::hash<std::string>{}(entry.path().string()) % 100000));
  }
  // The assertion ends this helper alone, not the test that called it; the failure is still
  // recorded.
  void Write(const std::string &folder, const std::string &name, const std::string &bytes) {
    fs::create_directories(fs::path(folder + "/" + name).parent_path());
    ASSERT_TRUE(WriteBinaryFile(folder + "/" + name, bytes));
  }

  RepoOptions Options(const std::string &id, Form form) {
    RepoOptions options;
    // Piece size and alignment are equal, so each file with bytes begins on a piece boundary and
    // no piece holds parts of two files. Several tests work out from a file offset which piece
    // they change and depend on this.
    options.piece_size = 4096;
    options.pad_align = 4096;
    options.algorithm = "SHA256";
    options.id = id;
    if (form == Form::kGzip) options.compression = RepoCompression::kGzip;
    if (form == Form::kAes) options.password = kPassword;
    return options;
  }

  // Builds folder as the set id and puts its metafile, piece objects and
  // catalog where nginx serves them.
  RepoContent Publish(const std::string &folder, const std::string &id, Form form,
                      const std::string &extra_config = "") {
    RepoContent content;
    EXPECT_TRUE(Repo_Build(folder, Options(id, form), &content));
    std::string www = nginx_->content();
    EXPECT_TRUE(WriteFile(www + "/sets/" + id + "/metafile.json", content.metafile));
    // Objects are named by the digest of their piece, in the layout that pieceFormat in AppConfig
    // spells out below the base URL. Two pieces with equal bytes share one object.
    for (int32_t k = 0; k < content.PieceCount(); ++k)
      EXPECT_TRUE(WriteFile(www + "/pieces/" + id + "/" + Hex(content, k) + ".tarnopiece", Repo_PieceObject(content, k)));
    // extra_config is joined to the flags within the same quoted text, so it must begin with a
    // comma: ",vcdiff" turns "pad" into "pad,vcdiff".
    std::string catalog = "{\"id\": " + Quote(id) + ", \"metafile\": " + Quote(nginx_->Url("/sets/" + id + "/metafile.json")) +
                          ", \"config\": {\"remote\": {\"type\": \"httpPiece\", \"baseUrl\": " +
                          Quote(nginx_->Url("/pieces/")) + ", \"flags\": " + Quote(std::string(FlagsOf(form)) + extra_config) +
                          "}, \"requests\": 8}}";
    EXPECT_TRUE(WriteFile(www + "/cat/" + id + "/catalog.json", catalog));
    return content;
  }
  void SetAlias(const std::string &id) {
    // Rewriting this one document is how a test switches the published version: the next run
    // resolves the name to the new id. The second member makes sure that the name is looked up,
    // and not simply the first value taken.
    ASSERT_TRUE(WriteFile(nginx_->content() + "/alias.json", "{\"other\": \"x\", \"game\": " + Quote(id) + "}"));
  }
  static bool WriteFile(const std::string &path, const std::string &bytes) {
    fs::create_directories(fs::path(path).parent_path());
    return WriteBinaryFile(path, bytes);
  }
  static std::string Hex(const RepoContent &content, int32_t k) {
    return Hex_Encode(content.digests[static_cast<size_t>(k)]);
  }

  std::string RepoConfig(const std::string &extra = "") {
    // extra is placed before the closing brace and must start with a comma. Because it comes last,
    // a test can add members such as "pending" or "remote" without taking the text apart.
    return "{\"repository\": \"game\", \"metafile\": " + Quote(metafile_path_) + ", \"alias\": " +
           Quote(nginx_->Url("/alias.json")) + ", \"catalog\": " + Quote(nginx_->Url("/cat")) +
           ", \"local\": {\"type\": \"file\", \"path\": " + Quote(install_) + "}" + extra + "}";
  }
  std::string AppConfig() {
    // The two formats complete the catalog's base URL: with "/pieces/" a whole piece of v2 is read
    // from /pieces/v2/<digest>.tarnopiece and a delta from v1 to v2 from
    // /pieces/v1/<digest>.tarnodelta. Publish and InstallV1 write to just these paths, so a change
    // here must be made there too.
    return "{\"storage\": {\"requests\": 8, \"fileCompletes\": 10, \"partialExtension\": \".tarnopartial\", "
           "\"pieceFormat\": \"{targetInfoHash}/{targetDigest}.tarnopiece\", "
           "\"deltaFormat\": \"{sourceInfoHash}/{targetDigest}.tarnodelta\", \"deltaCacheSize\": 33554432, "
           "\"lockDirectory\": \"\", \"skipTimestamp\": false, \"skipAttributes\": false, \"selfUpdate\": false}}";
  }

  // Starts the sync program with the configurations; kill_after: the
  // program kills itself (SIGKILL) once that many pieces were logged
  // complete (0: run to the end).
  SyncRun RunSync(const std::string &config, const std::vector<std::string> &extra = {}, int kill_after = 0) {
    // The counter gives each run its own configuration file, and its own log file when logs are
    // kept, so a later run in a test does not overwrite what an earlier one left.
    std::string config_path = home_.Join("repo" + std::to_string(++runs_) + ".json");
    std::string app_path = home_.Join("app.json");
    EXPECT_TRUE(WriteBinaryFile(config_path, config));
    EXPECT_TRUE(WriteBinaryFile(app_path, AppConfig()));
    std::vector<std::string> argv = {KVT_REPO_SYNC, "--config", config_path, "--app", app_path,
                                     "--password", kPassword};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (kill_after > 0) {
      argv.push_back("--kill-after-pieces");
      argv.push_back(std::to_string(kill_after));
    }
    SyncRun run;
    LineChild child;
    EXPECT_TRUE(child.Start(argv, home_.Join("sync-stderr.txt")));
    std::string line;
    // KVT_REPO_TEST_LOGS names a folder that keeps each run's output.
    const char *keep = std::getenv("KVT_REPO_TEST_LOGS");
    // A log file that cannot be opened leaves kept null, and the run goes on without it.
    FILE *kept = keep != nullptr ? std::fopen((std::string(keep) + "/sync-" + std::to_string(runs_) + ".log").c_str(), "w") : nullptr;
    while (child.ReadLine(&line)) {
      if (kept != nullptr) {
        std::fprintf(kept, "%s\n", line.c_str());
        std::fflush(kept);
      }
      // The copy and its piece queue both log a finished piece.
      int piece = PieceOf(line);
      // A piece is recorded at its first line alone. Without this the list would count pieces
      // twice and could not be compared with PieceCount or with the kill count.
      if (piece >= 0 && std::find(run.completed.begin(), run.completed.end(), piece) == run.completed.end())
        run.completed.push_back(piece);
    }
    if (kept != nullptr) std::fclose(kept);
    // Waited for only after the output has ended: a child that still has lines to write could
    // block on a full pipe while this side waits for its exit.
    run.result = child.Wait();
    run.lines = child.lines();

    return run;
  }

  std::string AccessLog() const { return ReadBinaryFile(access_log_); }
  // Where the requests of what runs next begin in the access log, once the
  // log holds those of the runs before.
  size_t LogMark() {
    size_t mark = 0;
    EXPECT_TRUE(nginx_->LogMark(access_log_, &mark)) << "nginx logged no mark";
    return mark;
  }
  // The request paths nginx logged since offset.
  std::vector<std::string> Requests(size_t offset) const {
    std::string log = AccessLog();
    std::vector<std::string> paths;
    size_t at = offset;
    while (at < log.size()) {
      size_t end = log.find('\n', at);
      // The last line may still lack its newline; it is then read up to the end of the log.
      if (end == std::string::npos) end = log.size();
      std::string line = log.substr(at, end - at);
      size_t get = line.find("\"GET ");
      if (get != std::string::npos) {
        size_t space = line.find(' ', get + 5);
        // The path lies between the method and the next space: in "GET /alias.json HTTP/1.1" the
        // quote, the word and the space take 5 characters, and /alias.json is left. Lines with
        // another method are passed over.
        paths.push_back(line.substr(get + 5, space - get - 5));
      }
      at = end + 1;
    }
    return paths;
  }

  // The installed tree equals folder: sha256sum -c of folder's files, the
  // modes and times stat reports, the link targets, and nothing else.
  void ExpectTreeEquals(const std::string &folder) {
    std::string manifest;
    std::vector<std::string> names;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(folder)) {
      std::string name = entry.path().lexically_relative(folder).string();
      names.push_back(name);
      // Links are handled before the test for directories, which follows links: dirlnk would count
      // as a directory and its target would go unchecked, and a link to a file would be hashed as
      // if it were that file.
      if (entry.is_symlink()) {
        EXPECT_EQ(LinkTarget(install_ + "/" + name), LinkTarget(entry.path().string())) << name;
        continue;
      }
      if (entry.is_directory()) continue;
      std::string sum;
      ASSERT_TRUE(Tool_Run({"sha256sum", entry.path().string()}, &sum)) << name;
      // A line of a checksum list is the 64 hex digits, two spaces and the path. The digest is the
      // source's and the path the installed file's, so the check below compares the two trees.
      manifest += sum.substr(0, 64) + "  " + install_ + "/" + name + "\n";
      std::string source_stat, target_stat;
      ASSERT_TRUE(Tool_Run({"stat", "-c", "%a %Y %s", entry.path().string()}, &source_stat));
      ASSERT_TRUE(Tool_Run({"stat", "-c", "%a %Y %s", install_ + "/" + name}, &target_stat)) << name;
      EXPECT_EQ(target_stat, source_stat) << name;
    }
    std::string manifest_path = home_.Join("manifest.sha256");
    ASSERT_TRUE(WriteBinaryFile(manifest_path, manifest));
    std::string output;
    EXPECT_TRUE(Tool_Run({"sha256sum", "--quiet", "-c", manifest_path}, &output)) << output;
    std::vector<std::string> installed;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(install_))
      installed.push_back(entry.path().lexically_relative(install_).string());
    std::sort(names.begin(), names.end());
    std::sort(installed.begin(), installed.end());
    // Comparing the sorted names in full finds entries that are missing as well as ones that
    // should have been removed, which the checksum list cannot show.
    EXPECT_EQ(installed, names);
    for (const std::string &name : installed) EXPECT_EQ(name.find(".tarnopartial"), std::string::npos) << name;
  }
  void ExpectMetafileSaved(const std::string &id) {
    // Byte for byte, so a document that was parsed and written anew would not pass.
    EXPECT_TRUE(Tool_Run({"cmp", metafile_path_, nginx_->content() + "/sets/" + id + "/metafile.json"}));
  }

  // Declared first because home_ refers to a member of it. Members are destroyed in reverse order,
  // so nginx_ goes before the home folder that holds its files.
  WebPoolHarness harness_;
  TempHome &home_ = harness_.home;
  std::unique_ptr<NginxPeer> nginx_;
  std::string rate_ = "512k";
  std::string access_log_;
  std::string install_, pending_, metafile_path_;
  std::map<std::string, std::string> tree_;
  int runs_ = 0;
};

// ---- Install ----------------------------------------------------------------------------------

class RepositoryInstallTest : public RepositoryTest, public ::testing::WithParamInterface<Form> {};

TEST_P(RepositoryInstallTest, AnEmptyFolderBecomesThePublishedSet) {
  std::string v1 = home_.Join("v1");
  MakeV1(v1);
  RepoContent content = Publish(v1, "v1", GetParam());
  SetAlias("v1");
  SyncRun run = RunSync(RepoConfig());
  ASSERT_TRUE(run.result.exited && run.result.code == 0) << run.Result();
  // The distinct pieces logged must be as many as the set has, so none was skipped and none was
  // reported under a number outside the set.
  EXPECT_EQ(static_cast<int>(run.completed.size()), content.PieceCount());
  ExpectTreeEquals(v1);
  ExpectMetafileSaved("v1");
  // The alias and the plain catalog of the alias' id were read.
  std::vector<std::string> requests = Requests(0);
  EXPECT_NE(std::find(requests.begin(), requests.end(), "/alias.json"), requests.end());
  EXPECT_NE(std::find(requests.begin(), requests.end(), "/cat/v1/catalog.json"), requests.end());
}

INSTANTIATE_TEST_SUITE_P(Forms, RepositoryInstallTest, ::testing::Values(Form::kPlain, Form::kGzip, Form::kAes));

// ---- Kill and resume ----------------------------------------------------------------------------

// The sync program kills itself at the piece it is told: the kill needs no
// slow peer and cannot come after the run's end.
class RepositoryResumeTest : public RepositoryTest, public ::testing::WithParamInterface<int> {};

TEST_P(RepositoryResumeTest, ARunKilledMidwayEndsVerifiedWithoutFetchingCompletedPiecesAgain) {
  std::string v1 = home_.Join("v1");
  MakeV1(v1);
  RepoContent content = Publish(v1, "v1", Form::kPlain);
  SetAlias("v1");
  // The share is rounded down, so 10 percent of 108 pieces is 1080 / 100 = 10. At least one is
  // kept, because RunSync takes 0 to mean a run without a kill.
  int kill_after = std::max(1, content.PieceCount() * GetParam() / 100);
  SyncRun first = RunSync(RepoConfig(), {}, kill_after);
  ASSERT_FALSE(first.result.exited) << "the run ended before the kill";
  ASSERT_EQ(first.result.signal, SIGKILL);
  // The count can be exact, since the program raises the signal itself right after flushing the
  // line and no further piece can be logged in between.
  EXPECT_EQ(static_cast<int>(first.completed.size()), kill_after);
  // The local metafile stands for a finished installation, so a run that was cut off must not
  // leave one behind.
  EXPECT_FALSE(File_Exists(metafile_path_.c_str()));
  size_t mark = LogMark();
  SyncRun second = RunSync(RepoConfig());
  ASSERT_TRUE(second.result.exited && second.result.code == 0) << second.Result();
  ExpectTreeEquals(v1);
  ExpectMetafileSaved("v1");
  std::set<std::string> fetched;
  for (const std::string &path : Requests(mark)) fetched.insert(path);
  // Pieces that were complete at the kill must be recognised from the disk and not requested
  // again. Nothing is asserted about pieces that were still in transfer, as those may have to be
  // fetched a second time.
  for (int piece : first.completed)
    EXPECT_EQ(fetched.count("/pieces/v1/" + Hex(content, piece) + ".tarnopiece"), 0u) << "piece " << piece;
}

INSTANTIATE_TEST_SUITE_P(Percent, RepositoryResumeTest, ::testing::Values(10, 50, 90));

// ---- Update by deltas ----------------------------------------------------------------------------

// v1 installed; v2 changes bytes inside two files, rewrites one, drops a
// file and a whole folder and adds one. Deltas are made for every v2 piece
// the installed set lacks.
class RepositoryUpdateTest : public RepositoryTest {
protected:
  void SetUp() override {
    // Set before the base class starts nginx with it. The lower rate stretches the update, so that
    // a kill sent from the test arrives while work is left.
    rate_ = "64k";
    RepositoryTest::SetUp();
  }
  // in_place: v2 changes bytes inside every piece and nothing else, so that
  // each changed piece lies where its installed one does.
  void InstallV1(bool in_place = false) {
    v1_ = home_.Join("v1");
    MakeV1(v1_);
    c1_ = Publish(v1_, "v1", Form::kPlain);
    SetAlias("v1");
    SyncRun run = RunSync(RepoConfig());
    ASSERT_TRUE(run.result.exited && run.result.code == 0) << run.Result();
    v2_ = home_.Join("v2");
    // Links are copied as links. Otherwise v2 would hold the contents of their targets, and the
    // comparison of link targets at the end would have nothing to compare.
    fs::copy(v1_, v2_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    if (in_place) ChangeEveryPieceInPlace();
    else ChangeSomeFiles();
    c2_ = Publish(v2_, "v2", Form::kPlain, ",vcdiff");
    std::set<std::string> installed(c1_.digests.begin(), c1_.digests.end());
    for (int32_t k = 0; k < c2_.PieceCount(); ++k) {
      // A piece whose digest occurs anywhere in v1 can be taken from the installation even if its
      // position changed, so it needs no delta and must not be requested later.
      if (installed.count(c2_.digests[static_cast<size_t>(k)]) != 0) continue;
      std::string delta = Repo_DeltaObject(c1_, c2_, k);
      ASSERT_FALSE(delta.empty());
      changed_.insert(Hex(c2_, k));
      // The object lies under the id of the source set and is named by the digest of the piece it
      // produces. changed_ keeps the same digests for comparison with the access log.
      ASSERT_TRUE(WriteFile(nginx_->content() + "/pieces/v1/" + Hex(c2_, k) + ".tarnodelta", delta));
    }
    // Switched last, after the v2 objects are in place; the installing run above had to see v1.
    SetAlias("v2");
  }
  void ChangeSomeFiles() {
    std::string first = ReadBinaryFile(v2_ + "/a/first.bin");
    // Bytes 5000 to 5099 lie within the second piece of the file, which spans 4096 to 8191, so the
    // other pieces of first.bin stay as they were.
    first.replace(5000, 100, Repo_Bytes(100, 99));
    Write(v2_, "a/first.bin", first);
    std::string big = ReadBinaryFile(v2_ + "/big.bin");
    // The first two edits stay within one piece each, the file's pieces 0 and 36. The third covers
    // bytes 299000 to 299063 and crosses the boundary at 299008, so it changes pieces 72 and 73.
    // The offset also serves as the seed, which gives each edit its own bytes.
    for (size_t at : {size_t{1000}, size_t{150000}, size_t{299000}}) big.replace(at, 64, Repo_Bytes(64, static_cast<uint32_t>(at)));
    Write(v2_, "big.bin", big);
    // The same length with other bytes: its three pieces change while their places in the file
    // remain.
    Write(v2_, "b.dat", Repo_Bytes(9000, 77));
    fs::remove(v2_ + "/d/f3");
    fs::remove_all(v2_ + "/c");
    Write(v2_, "e/new.txt", Repo_Bytes(3000, 55));
    // Done after the writes, which would set new times. Files whose bytes did not change get
    // another time too, so the update has to bring times forward even where it copies no data.
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(v2_))
      if (!entry.is_symlink() && entry.is_regular_file()) SetModifiedSeconds(entry.path().string(), ModifiedSecondsOf(entry.path().string()) + 10);
    fs::permissions(v2_ + "/ro.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  }
  void ChangeEveryPieceInPlace() {
    std::string read_only = v2_ + "/ro.txt";
    // The file must be writable for the loop below; the permission is taken back at the end so
    // that the published attribute stays what it was in v1.
    fs::permissions(read_only, fs::perms::owner_write, fs::perm_options::add);
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(v2_)) {
      // An empty file has no piece to change, and a link would lead to a file that the loop visits
      // anyway, whose bytes would then be flipped twice and end up unchanged.
      if (entry.is_symlink() || !entry.is_regular_file() || entry.file_size() == 0) continue;
      std::string bytes = ReadBinaryFile(entry.path().string());
      // One byte at the start of each piece is enough to change its digest, and an XOR with a
      // nonzero value cannot give the old byte back. A file of 20000 bytes is touched at 0, 4096,
      // 8192, 12288 and 16384, one for each of its five pieces.
      for (size_t at = 0; at < bytes.size(); at += 4096) bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
      ASSERT_TRUE(WriteBinaryFile(entry.path().string(), bytes));
    }
    fs::permissions(read_only, fs::perms::owner_write, fs::perm_options::remove);
  }
  // An update with one request at a time that ends with v2 installed by
  // deltas alone.
  SyncRun RunSerialUpdate() {
    // With a single request the pieces follow one another, which makes the cache hits and the
    // bytes read predictable. The checks in this helper are EXPECTs, since a function that returns
    // a value cannot use the fatal ones.
    SyncRun run = RunSync(RepoConfig(", \"requests\": 1, \"pending\": {\"type\": \"filePiece\", \"path\": " +
                                     Quote(pending_) + "}"));
    EXPECT_TRUE(run.result.exited && run.result.code == 0) << run.Result();
    EXPECT_NE(run.Result().find("deltaFailures=0"), std::string::npos) << run.Result();
    ExpectTreeEquals(v2_);
    ExpectMetafileSaved("v2");
    return run;
  }
  std::string UpdateConfig() {
    return RepoConfig(", \"pending\": {\"type\": \"filePiece\", \"path\": " + Quote(pending_) + "}");
  }
  // The piece objects fetched since mark, by kind.
  void Fetched(size_t mark, std::set<std::string> *deltas, std::set<std::string> *pieces) {
    // Deltas are reduced to their digest so that the set can be compared with changed_, while
    // whole pieces keep their path, which shows the set they came from. The suffix has 11
    // characters. Requests outside /pieces/, such as catalogs, go into neither set.
    for (const std::string &path : Requests(mark)) {
      std::string leaf = path.substr(path.rfind('/') + 1);
      if (path.rfind("/pieces/v1/", 0) == 0 && leaf.size() > 11 && leaf.substr(leaf.size() - 11) == ".tarnodelta")
        deltas->insert(leaf.substr(0, leaf.size() - 11));
      else if (path.rfind("/pieces/", 0) == 0) pieces->insert(path);
    }
  }

  // A number of the last status dump (the one at the end of the
  // synchronisation): the last line "... - key=N (Int64)".
  static int64_t StatusNumber(const SyncRun &run, const std::string &key) {
    // Each match overwrites the one before, so the value of the last dump remains. A key that was
    // not printed gives -1, which fails a test for more than 0. The space before the key keeps a
    // longer name with the same ending from matching.
    int64_t value = -1;
    std::regex pattern(" " + key + "=(-?[0-9]+) \\(Int64\\)$");
    std::smatch match;
    for (const std::string &line : run.lines)
      if (std::regex_search(line, match, pattern)) value = std::stoll(match[1].str());
    return value;
  }

  // A number of the section's dictionary in the last status dump: the first
  // "key=N (Int64)" line after the section's heading, at any depth.
  static int64_t SectionNumber(const SyncRun &run, const std::string &section, const std::string &key) {
    int64_t value = -1;
    std::regex heading(" - +" + section + " \\(Dictionary\\)$"); // nested ones are indented
    std::regex pattern(" " + key + "=(-?[0-9]+) \\(Int64\\)$");
    std::smatch match;
    bool inside = false;
    for (const std::string &line : run.lines) {
      // The heading opens the section and the first match closes it, so the same key in a later
      // section is not taken. A further dump opens it again and replaces the value; without a
      // match the result is -1.
      if (std::regex_search(line, heading)) inside = true;
      else if (inside && std::regex_search(line, match, pattern)) {
        value = std::stoll(match[1].str());
        inside = false;
      }
    }
    return value;
  }

  std::string v1_, v2_;
  RepoContent c1_, c2_;
  std::set<std::string> changed_;
};

TEST_F(RepositoryUpdateTest, TheDeltaCatalogAndOnlyDeltasOfChangedPiecesAreFetched) {
  InstallV1();
  std::string www = nginx_->content();
  // A delta catalog is looked up under the target id and then the installed id. Here it has the
  // same content as the plain one, so the access log alone tells which of the two was read.
  ASSERT_TRUE(WriteFile(www + "/cat/v2/v1/catalog.json", ReadBinaryFile(www + "/cat/v2/catalog.json")));
  size_t mark = LogMark();
  // One request at a time: neighbouring deltas then read their shared source
  // pieces one after the other, so the cache must answer the second. With
  // many at once they can all miss together (reads of one piece in flight
  // at the same time are not joined).
  SyncRun run = RunSerialUpdate();
  std::vector<std::string> requests = Requests(mark);
  EXPECT_NE(std::find(requests.begin(), requests.end(), "/cat/v2/v1/catalog.json"), requests.end());
  EXPECT_EQ(std::find(requests.begin(), requests.end(), "/cat/v2/catalog.json"), requests.end());
  std::set<std::string> deltas, pieces;
  Fetched(mark, &deltas, &pieces);
  // Equality works both ways: each changed piece was fetched as a delta, and no delta was fetched
  // for a piece that v1 already had.
  EXPECT_EQ(deltas, changed_);
  EXPECT_TRUE(pieces.empty()) << *pieces.begin();
  // Neighbouring deltas share source pieces: the offset cache answered some
  // reads, and missed the first of each.
  EXPECT_GT(StatusNumber(run, "hits"), 0);
  EXPECT_GT(StatusNumber(run, "misses"), 0);
  // The cache holds the installed bytes of the one piece in flight and of one
  // more, not the 32 MiB configured; once every delta is decoded, its memory
  // goes back before the staged pieces are applied.
  EXPECT_TRUE(run.Has("Delta cache (" + std::to_string(2 * 4096) + ")"));
  EXPECT_TRUE(run.Has("Delta cache (0)"));
  EXPECT_EQ(SectionNumber(run, "cache", "size"), 0);
  // Nothing staged is left behind.
  if (fs::exists(pending_)) {
    // ListTree ends folders with a slash, so empty folders may remain in the staging area but no
    // file.
    for (const std::string &entry : ListTree(pending_)) EXPECT_EQ(entry.back(), '/') << entry;
  }
}

TEST_F(RepositoryUpdateTest, AnUpdateOfEveryPieceInPlaceReadsEachInstalledByteFromTheDiskOnce) {
  InstallV1(true);
  int64_t installed_bytes = 0;
  // Counts the bytes of the files themselves. Padding exists in the stream but not on the disk, so
  // it must not enter into the comparison with readBytes.
  for (const fs::directory_entry &entry : fs::recursive_directory_iterator(v1_))
    if (!entry.is_symlink() && entry.is_regular_file()) installed_bytes += static_cast<int64_t>(entry.file_size());
  // One request at a time, so that no two reads of a piece run at once.
  SyncRun run = RunSerialUpdate();
  // Shows that the setup did its work: every piece changed, and no two of them ended up with the
  // same digest, which the set would have merged.
  EXPECT_EQ(changed_.size(), static_cast<size_t>(c2_.PieceCount()));
  // The deltas ask for at least the whole installation as source, yet the count for the local
  // storage below stays at one pass. The difference was answered from memory.
  EXPECT_GE(SectionNumber(run, "delta", "readBytes"), installed_bytes);
  // The local check of a changed piece read the installed bytes that its
  // delta, or the one before, then took as its source: each was read once.
  EXPECT_EQ(SectionNumber(run, "local", "readBytes"), installed_bytes);
}

TEST_F(RepositoryUpdateTest, WithoutADeltaCatalogThePlainOneIsUsedAfterTheMiss) {
  InstallV1();
  size_t mark = LogMark();
  SyncRun run = RunSync(UpdateConfig());
  ASSERT_TRUE(run.result.exited && run.result.code == 0) << run.Result();
  ExpectTreeEquals(v2_);
  std::vector<std::string> requests = Requests(mark);
  auto delta_catalog = std::find(requests.begin(), requests.end(), "/cat/v2/v1/catalog.json");
  auto plain_catalog = std::find(requests.begin(), requests.end(), "/cat/v2/catalog.json");
  ASSERT_NE(delta_catalog, requests.end());
  ASSERT_NE(plain_catalog, requests.end());
  // Both iterators were checked against the end before, so their distances from the start can be
  // compared: the delta catalog has to be asked for first.
  EXPECT_LT(delta_catalog - requests.begin(), plain_catalog - requests.begin());
  // The expected miss is no error of the run.
  EXPECT_NE(run.Result().find("errorCount=0"), std::string::npos) << run.Result();
}

TEST_F(RepositoryUpdateTest, AMissingOrTamperedDeltaFetchesTheWholePieceOnce) {
  for (bool tamper : {false, true}) {
    SCOPED_TRACE(tamper ? "tampered" : "missing");
    if (tamper) {
      // Back to v1 for the second round.
      SetAlias("v1");
      // No deltas lead from v2 back to v1, so the way back is made with whole pieces. With deltas
      // left on, its misses would count as failures of their own.
      SyncRun back = RunSync(RepoConfig(", \"pending\": {\"type\": \"filePiece\", \"path\": " + Quote(pending_) + "}"),
                             {"--no-delta"});
      ASSERT_TRUE(back.result.exited && back.result.code == 0) << back.Result();
      SetAlias("v2");
    } else {
      InstallV1();
    }
    // The set is sorted, so this is the changed piece with the lowest digest. Which one it is does
    // not matter, as long as the second round picks the same.
    std::string victim = *changed_.begin();
    std::string path = nginx_->content() + "/pieces/v1/" + victim + ".tarnodelta";
    std::string saved = ReadBinaryFile(path);
    if (tamper) {
      std::string bad = saved;
      // One byte in the middle is altered and the length kept, so the transfer succeeds and the
      // fault can show only when the delta is decoded or its result is checked.
      bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 0x5a);
      ASSERT_TRUE(WriteFile(path, bad));
    } else {
      fs::remove(path);
    }
    // Taken after the way back to v1, whose whole pieces would otherwise be counted as fetched by
    // the update.
    size_t mark = LogMark();
    SyncRun run = RunSync(UpdateConfig());
    ASSERT_TRUE(run.result.exited && run.result.code == 0) << run.Result();
    EXPECT_NE(run.Result().find("deltaFailures=1"), std::string::npos) << run.Result();
    EXPECT_EQ(run.Count("Disabling vcdiff ("), 1);
    ExpectTreeEquals(v2_);
    std::set<std::string> deltas, pieces;
    Fetched(mark, &deltas, &pieces);
    // The victim alone is read whole; a failure that turned deltas off for the entire run would
    // add the other changed pieces to this set.
    EXPECT_EQ(pieces, std::set<std::string>{"/pieces/v2/" + victim + ".tarnopiece"});
    // The next round installs from the same folder and must find the good delta there.
    ASSERT_TRUE(WriteFile(path, saved));
  }
}

// How a delta object is made to fail.
enum class BadDelta {
  kNoWindow,    // the piece header alone: the decoder finds no window to read
  kWrongTarget, // the window's target size is one off what its instructions write
};

// The delta object broken as bad says; empty when its window cannot be read.
std::string BreakDelta(const std::string &object, BadDelta bad) {
  // Four characters, a two-byte number, the four-byte source index and the one-byte count: 4 + 2 +
  // 4 + 1 = 11.
  constexpr size_t kPieceHeader = 11; // with the source index and count
  if (object.size() <= kPieceHeader) return "";
  if (bad == BadDelta::kNoWindow) return object.substr(0, kPieceHeader);
  // The window: indicator; with a source or target segment its size and
  // position; the length of the encoding; then the target window size. The
  // numbers are base-128, high bit set on every byte but the last.
  size_t at = kPieceHeader;
  // Moves past one number: it steps over the bytes with the high bit set and then over the last
  // one. The size 4096 is stored as A0 00, so at advances by two. On a truncated object at may end
  // beyond the string, which the test of last catches before anything is read there.
  auto skip_number = [&] {
    while (at < object.size() && (static_cast<uint8_t>(object[at]) & 0x80) != 0) ++at;
    ++at;
  };
  uint8_t indicator = static_cast<uint8_t>(object[at++]);
  // The two lowest bits of the indicator say that a source or a target segment is present; only
  // then do its size and position stand before the length of the encoding.
  if ((indicator & 3) != 0) {
    skip_number();
    skip_number();
  }
  skip_number();
  skip_number();
  size_t last = at - 1; // the target size's last byte
  if (last >= object.size()) return "";
  std::string broken = object;
  uint8_t low = static_cast<uint8_t>(broken[last]);
  // Alters the size by one within the seven value bits, so the byte neither gains the high bit nor
  // needs a carry and the number keeps its length. A last byte of 00 becomes 01, which turns 4096
  // into 4097; a last byte of 10 becomes 0F, one less.
  broken[last] = static_cast<char>((low & 0x7f) != 0 ? low - 1 : low + 1);
  return broken;
}

// However many deltas the decoder refuses, each of those pieces is read
// whole exactly once, at once, and the update ends verified.
TEST_F(RepositoryUpdateTest, EachRefusedDeltaFetchesItsWholePieceOnceAndTheUpdateEnds) {
  InstallV1();
  // With fewer than three changed pieces, the cases of one, two and all deltas would no longer
  // differ.
  ASSERT_GE(changed_.size(), 3u);
  // The v1 installation, put back before each case.
  std::string saved = home_.Join("v1-installed");
  std::string state = home_.Join("state");
  ASSERT_TRUE(Tool_Run({"mkdir", "-p", saved}));
  // The copy keeps modes, times and links, so the restored installation is the one the first run
  // made and needs no repair that would add requests. The state folder goes along, as it holds the
  // metafile that says v1 is installed.
  ASSERT_TRUE(Tool_Run({"cp", "-a", install_, state, saved}));
  struct Case {
    const char *name;
    size_t failing;
    BadDelta bad;
  };
  const Case cases[] = {
      {"one delta without a window", 1, BadDelta::kNoWindow},
      {"two deltas with a wrong target size", 2, BadDelta::kWrongTarget},
      {"every delta without a window", changed_.size(), BadDelta::kNoWindow},
      {"every delta with a wrong target size", changed_.size(), BadDelta::kWrongTarget},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The staging folder goes too: pieces left there by the case before would be used again, and
    // their deltas would not be requested.
    ASSERT_TRUE(Tool_Run({"rm", "-rf", install_, state, pending_}));
    ASSERT_TRUE(Tool_Run({"cp", "-a", saved + "/install", saved + "/state", home_.path()}));
    std::map<std::string, std::string> originals;
    std::map<std::string, int> expected_pieces, expected_deltas;
    for (const std::string &hex : changed_) {
      expected_deltas["/pieces/v1/" + hex + ".tarnodelta"] = 1;
      // The first deltas in digest order are broken until enough are saved in originals. The
      // expected request is noted before this line, since each delta is asked for once whether it
      // is broken or not.
      if (originals.size() == c.failing) continue;
      std::string path = nginx_->content() + "/pieces/v1/" + hex + ".tarnodelta";
      originals[path] = ReadBinaryFile(path);
      std::string broken = BreakDelta(originals[path], c.bad);
      ASSERT_FALSE(broken.empty()) << hex;
      ASSERT_TRUE(WriteFile(path, broken));
      expected_pieces["/pieces/v2/" + hex + ".tarnopiece"] = 1;
    }
    size_t mark = LogMark();
    // A run that kept asking for refused deltas would not end by itself; the limit turns that into
    // a failed case after three minutes.
    SyncRun run = RunSync(UpdateConfig(), {"--limit", "180"});
    // Put back before the outcome is asserted. The objects are shared by the cases, and the next
    // one breaks a different number of them.
    for (const auto &[path, bytes] : originals) ASSERT_TRUE(WriteFile(path, bytes));
    ASSERT_TRUE(run.result.exited && run.result.code == 0) << run.Result();
    // The space behind the number makes the match exact: without it, 1 would also be found in 10.
    EXPECT_NE(run.Result().find("deltaFailures=" + std::to_string(c.failing) + " "), std::string::npos)
        << run.Result();
    EXPECT_EQ(run.Count("Disabling vcdiff ("), static_cast<int>(c.failing));
    // The refusals are the only errors, and each is retried at once.
    EXPECT_NE(run.Result().find("errorCount=" + std::to_string(c.failing) + " "), std::string::npos) << run.Result();
    for (const std::string &line : run.lines) {
      if (line.rfind("Error: ", 0) != 0) continue;
      EXPECT_NE(line.find("Code(988) CodeEx(0) Response(3) Retry(0.00)"), std::string::npos) << line;
    }
    ExpectTreeEquals(v2_);
    ExpectMetafileSaved("v2");
    std::map<std::string, int> pieces, deltas;
    // Requests are counted and not collected in a set, so a piece or delta fetched twice shows up
    // as a 2.
    for (const std::string &path : Requests(mark)) {
      if (path.rfind("/pieces/v2/", 0) == 0) pieces[path]++;
      if (path.rfind("/pieces/v1/", 0) == 0) deltas[path]++;
    }
    EXPECT_EQ(pieces, expected_pieces);
    EXPECT_EQ(deltas, expected_deltas);
  }
}

TEST_F(RepositoryUpdateTest, AnUpdateKilledInItsCopyOrApplyPhaseEndsVerifiedWithoutFetchingDoneWorkAgain) {
  InstallV1();
  for (const char *phase : {"copy", "apply"}) {
    SCOPED_TRACE(phase);
    if (std::string(phase) == "apply") {
      // Back to v1 (without deltas) for the second round.
      SetAlias("v1");
      SyncRun back = RunSync(UpdateConfig(), {"--no-delta"});
      ASSERT_TRUE(back.result.exited && back.result.code == 0) << back.Result();
      SetAlias("v2");
    }
    bool apply = std::string(phase) == "apply";
    std::string config_path = home_.Join("update-kill.json");
    ASSERT_TRUE(WriteBinaryFile(config_path, UpdateConfig()));
    ASSERT_TRUE(WriteBinaryFile(home_.Join("app.json"), AppConfig()));
    LineChild child;
    // Started directly and not through RunSync, because the moment of the kill depends on lines
    // read while the child runs. The set is stored plainly, so no password is passed.
    ASSERT_TRUE(child.Start({KVT_REPO_SYNC, "--config", config_path, "--app", home_.Join("app.json")},
                            home_.Join("sync-stderr.txt")));
    std::set<int> staged; // pieces of the copy phase complete before the kill
    std::string line;
    bool killed = false;
    int pending_reads = 0;
    while (!killed && child.ReadLine(&line)) {
      if (line.rfind("Piece Pending (", 0) == 0) ++pending_reads;
      int piece = PieceOf(line);
      // Completions are collected until the first "Piece Pending" line. After that the staged
      // pieces are being applied, and a completion no longer speaks of the copy phase.
      if (piece >= 0 && pending_reads == 0) staged.insert(piece);
      // In the copy round the kill comes once half of the changed pieces are staged, and in the
      // apply round at the second pending read. In both there is still work to do when the signal
      // arrives.
      if ((!apply && staged.size() >= changed_.size() / 2) || (apply && pending_reads >= 2)) {
        child.Kill(SIGKILL);
        killed = true;
      }
    }
    ChildResult first = child.Wait();
    ASSERT_FALSE(first.exited) << "the run ended before the kill";
    size_t mark = LogMark();
    SyncRun run = RunSync(UpdateConfig());
    ASSERT_TRUE(run.result.exited && run.result.code == 0) << run.Result();
    ExpectTreeEquals(v2_);
    ExpectMetafileSaved("v2");
    std::set<std::string> deltas, pieces;
    Fetched(mark, &deltas, &pieces);
    EXPECT_TRUE(pieces.empty()) << *pieces.begin();
    // staged holds what this side had read before the kill. The child may have finished further
    // pieces by then, so the check covers a lower bound of its work.
    for (int piece : staged)
      EXPECT_EQ(deltas.count(Hex(c2_, piece)), 0u) << "piece " << piece << " was fetched again";
    if (apply) {
      // Once the apply has begun, each changed piece has been staged, so the second run needs
      // nothing from the network but its documents.
      EXPECT_TRUE(deltas.empty());
    }
  }
}

// ---- A tampered piece ------------------------------------------------------------------------------

TEST_F(RepositoryTest, ATamperedPieceIsNeverWrittenAndStallsTheRunUntilAGoodServerJoins) {
  std::string v1 = home_.Join("v1");
  MakeV1(v1);
  RepoContent content = Publish(v1, "v1", Form::kPlain);
  SetAlias("v1");
  // The good copies under a second base; the first base gets one bad piece.
  std::string www = nginx_->content();
  fs::copy(www + "/pieces", www + "/good", fs::copy_options::recursive);
  int32_t victim = 0;
  // Ends on the last piece with more than 100 file bytes. This passes over very short ones such as
  // that of ro.txt, which has 10 bytes.
  for (int32_t k = 0; k < content.PieceCount(); ++k)
    if (content.piece_lengths[static_cast<size_t>(k)] > 100) victim = k;
  std::string object_path = www + "/pieces/v1/" + Hex(content, victim) + ".tarnopiece";
  std::string object = ReadBinaryFile(object_path);
  // One flipped bit leaves the size right, so the length of the answer gives nothing away and the
  // digest has to catch it.
  object[object.size() - 10] = static_cast<char>(object[object.size() - 10] ^ 1);
  ASSERT_TRUE(WriteFile(object_path, object));

  // The only server keeps handing out the bad piece, so the run would retry without end. It is
  // stopped once it has stalled, which is also why the exit code is not 0.
  SyncRun run = RunSync(RepoConfig(), {"--stall", "2", "--stop-on-stall"});
  ASSERT_TRUE(run.result.exited);
  EXPECT_NE(run.result.code, 0);
  EXPECT_NE(run.Result().find("lastErrorSource=6 lastErrorType=1 lastErrorCode=979 "), std::string::npos) << run.Result();
  uint32_t seen = 0;
  size_t at = run.Result().find("seenStates=");
  ASSERT_NE(at, std::string::npos);
  // The text behind the 11 characters of "seenStates=" is read as a number up to the next space.
  // These are the flags seen during the whole run, so the stall counts even if it was not the last
  // state.
  seen = static_cast<uint32_t>(std::stoul(run.Result().substr(at + 11)));
  EXPECT_NE(seen & REPOSITORY_STATEFLAG_STALL, 0u);
  EXPECT_EQ(std::count(run.completed.begin(), run.completed.end(), victim), 0);
  EXPECT_FALSE(fs::exists(metafile_path_));
  // The file holding the piece stays partial.
  std::string holder;
  for (const RepoFile &file : content.files) {
    int64_t start = static_cast<int64_t>(victim) * 4096;
    // The piece's start is looked up in the ranges of the files, with their padding included.
    // Links are left out, as they hold no bytes of the stream.
    if (file.link.empty() && file.offset <= start && start < file.offset + file.size + file.pad) holder = file.name;
  }
  ASSERT_FALSE(holder.empty());
  EXPECT_TRUE(fs::exists(install_ + "/" + holder + ".tarnopartial")) << holder;
  // The finished name must not appear while a piece is missing, or a program could open an
  // incomplete file.
  EXPECT_FALSE(fs::exists(install_ + "/" + holder)) << holder;

  // A mux of the bad base and a good one completes.
  std::string mux = ", \"remote\": {\"type\": \"mux\", \"storages\": [{\"type\": \"httpPiece\", \"baseUrl\": " +
                    Quote(nginx_->Url("/pieces/")) + ", \"flags\": \"pad\"}, {\"type\": \"httpPiece\", \"baseUrl\": " +
                    Quote(nginx_->Url("/good/")) + ", \"flags\": \"pad\"}]}";
  // The folder is left as the stalled run had it, so this run also shows that a partial file can
  // be completed from another server.
  SyncRun again = RunSync(RepoConfig(mux));
  ASSERT_TRUE(again.result.exited && again.result.code == 0) << again.Result();
  ExpectTreeEquals(v1);
  ExpectMetafileSaved("v1");
}

// ---- Rule 11: a failed pending write is written again -----------------------------------------------

TEST_F(RepositoryUpdateTest, APendingWriteFailingWithAFullDiskIsRetriedAndTheRunEndsVerified) {
  InstallV1();
  // Staged as whole files, so that the write to fail has a known path.
  std::string config = RepoConfig(", \"pending\": {\"type\": \"file\", \"path\": " + Quote(pending_) + "}");
  // The entry fails a write of the staged b.dat with code 112. All bytes of that file changed in
  // v2, so it is certain to be written, and the "file" type stages it under its own name with the
  // partial extension.
  SyncRun run = RunSync(config, {"--fail", pending_ + "/b.dat.tarnopartial:1:112"});
  ASSERT_TRUE(run.result.exited && run.result.code == 0) << run.Result();
  int failures = 0;
  for (const std::string &line : run.lines)
    if (line.rfind("Error: Source(8)", 0) == 0) {
      ++failures;
      EXPECT_NE(line.find("Type (3) Code(964) CodeEx(112) Response(4)"), std::string::npos) << line;
    }
  // At least one, and not exactly one: several requests run at the same time, and more than one
  // write may fail before the first error takes the entry off the list.
  EXPECT_GE(failures, 1) << "the override did not fire";
  EXPECT_FALSE(run.Has("Ignore Error: Source(8)"));
  ExpectTreeEquals(v2_);
  ExpectMetafileSaved("v2");
}

// ---- Erase -------------------------------------------------------------------------------------------

TEST_F(RepositoryTest, EraseRemovesWhatTheLocalMetafileListsThenTheMetafileAndItsFolder) {
  std::string v1 = home_.Join("v1");
  MakeV1(v1);
  Publish(v1, "v1", Form::kPlain);
  SetAlias("v1");
  SyncRun install = RunSync(RepoConfig());
  ASSERT_TRUE(install.result.exited && install.result.code == 0) << install.Result();
  // A file of the user's own stays, and so does one the ignore file names.
  ASSERT_TRUE(WriteFile(install_ + "/a/mine.txt", "mine"));
  std::string ignore = home_.Join("ignore.json");
  ASSERT_TRUE(WriteFile(ignore, "[\"b.dat\"]"));
  std::string config = RepoConfig();
  // The member is put before the first "path" key of the text. That key belongs to the "local"
  // object, so the ignore file is set for the installation and not for the repository as a whole.
  config.insert(config.find("\"path\": "), "\"ignore\": " + Quote(ignore) + ", ");
  SyncRun erase = RunSync(config, {"--erase"});
  ASSERT_TRUE(erase.result.exited && erase.result.code == 0) << erase.Result();
  // Folder a stays because the user's file is in it; the folders that became empty are gone.
  EXPECT_EQ(ListTree(install_), (std::vector<std::string>{"a/", "a/mine.txt", "b.dat"}));
  EXPECT_FALSE(fs::exists(metafile_path_));
  EXPECT_FALSE(fs::exists(fs::path(metafile_path_).parent_path()));
  EXPECT_TRUE(erase.Has("Erasing MetaFile ("));
  // Erasing again finds nothing installed and ends at once.
  SyncRun twice = RunSync(RepoConfig(), {"--erase"});
  ASSERT_TRUE(twice.result.exited && twice.result.code == 0) << twice.Result();
  // With the metafile erased there is no list of what to remove, so the cleaning phase must not
  // start, and the user's files are left alone a second time.
  EXPECT_FALSE(twice.Has("Cleaning"));
}

// ---- In-process runs: refresh, configuration faults, the script class ------------------------------

class RepositoryRunTest : public RepositoryTest {
protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    // A skip in the base SetUp does not stop this function, and without nginx nothing can be
    // published.
    if (IsSkipped()) return;
    ASSERT_TRUE(IOWorker_Init());
    // TearDown also runs after a skip or a failed start, and this tells it whether there is
    // anything to shut down.
    io_ = true;
    Meter_Init();
    Auth_SetEnabled(false);
    std::string v1 = home_.Join("v1");
    MakeV1(v1);
    content_ = Publish(v1, "v1", Form::kPlain);
    SetAlias("v1");
  }
  void TearDown() override {
    // The driver goes first, since its repository may still use the workers and meters that are
    // shut down next.
    driver_.reset();
    if (io_) {
      IOWorker_Uninit();
      Meter_Uninit();
    }
    // The switch holds for the whole process, so it is turned back on for tests that expect signed
    // documents.
    Auth_SetEnabled(true);
    RepositoryTest::TearDown();
  }
  // Runs a refresh (only, unless said) of the configuration in this process.
  void Refresh(const std::string &config, RepoRunOptions options = {}, const std::string &app = "") {
    // Any call that does not ask for an erase becomes a refresh, even if the options left
    // refresh_only unset. Tests that need a full synchronisation therefore start the driver
    // themselves.
    options.refresh_only = options.refresh_only || !options.erase;
    // A new driver for each call, so lines, states and errors of an earlier refresh do not count
    // in the next.
    driver_ = std::make_unique<RepoDriver>();
    TestRoot config_dict(config.c_str());
    TestRoot app_dict((app.empty() ? AppConfig() : app).c_str());
    ASSERT_TRUE(driver_->Start(config_dict, app_dict, options));
    ASSERT_TRUE(driver_->Run());
  }
  std::string RemoteId() {
    char id[REPOSITORY_ID_SIZE] = "";
    driver_->OnOwner([&] { Repository_GetRemoteId(driver_->repository(), id, sizeof(id)); });
    return id;
  }
  void LastError(int32_t *source, int32_t *code) {
    driver_->OnOwner([&] { Repository_GetLastError(driver_->repository(), source, nullptr, nullptr, code, nullptr); });
  }
  int Fetches(const std::string &path) {
    // Counts over the log from its beginning, so after a second refresh the number still includes
    // the first one.
    std::vector<std::string> requests = Requests(0);
    return static_cast<int>(std::count(requests.begin(), requests.end(), path));
  }
  std::string Config(const std::string &members) {
    // The same as RepoConfig without alias and catalog, so that a test can leave them out or give
    // its own. A nonempty members must begin with a comma.
    return "{\"repository\": \"game\", \"metafile\": " + Quote(metafile_path_) +
           ", \"local\": {\"type\": \"file\", \"path\": " + Quote(install_) + "}" + members + "}";
  }

  bool io_ = false;
  RepoContent content_;
  std::unique_ptr<RepoDriver> driver_;
};

TEST_F(RepositoryRunTest, AConfiguredRemoteIdSkipsTheAliasAndACheckSkipsTheCatalogToo) {
  Refresh(Config(", \"remote\": {\"id\": \"v1\"}, \"alias\": " + Quote(nginx_->Url("/alias.json")) +
                 ", \"catalog\": " + Quote(nginx_->Url("/cat"))));
  EXPECT_EQ(RemoteId(), "v1");
  EXPECT_EQ(Fetches("/alias.json"), 0);
  EXPECT_EQ(Fetches("/cat/v1/catalog.json"), 1);
  // Nothing is installed: the local metafile is missing, which is no error.
  EXPECT_NE(driver_->SeenStates() & REPOSITORY_STATEFLAG_NOTINSTALLED, 0u);
  EXPECT_EQ(driver_->CountPrefix("Error:"), 0);

  RepoRunOptions check;
  check.copy_enabled = false;
  Refresh(Config(", \"remoteId\": \"v1\", \"catalog\": " + Quote(nginx_->Url("/cat"))), check);
  EXPECT_EQ(RemoteId(), "v1");
  // Still the one fetch of the first refresh: the check made none of its own.
  EXPECT_EQ(Fetches("/cat/v1/catalog.json"), 1);
}

TEST_F(RepositoryRunTest, ACatalogUrlEndingInJsonIsUsedAsItIsAndGivesTheRemoteId) {
  // The ending is written in capitals, so the test also covers that it is recognised regardless of
  // case.
  ASSERT_TRUE(WriteFile(nginx_->content() + "/fixed/Catalog.JSON", ReadBinaryFile(nginx_->content() + "/cat/v1/catalog.json")));
  Refresh(Config(", \"catalog\": " + Quote(nginx_->Url("/fixed/Catalog.JSON"))));
  EXPECT_EQ(RemoteId(), "v1");
  EXPECT_EQ(Fetches("/fixed/Catalog.JSON"), 1);
}

TEST_F(RepositoryRunTest, ACatalogItemThatIsNoTextDisablesTheApplicationsCatalog) {
  std::string app = AppConfig();
  // Inserted right behind the opening brace. The application now offers a catalog that would work,
  // and the absence of a catalog request below shows that the repository's own item overrides it.
  app.insert(1, "\"catalog\": {\"url\": " + Quote(nginx_->Url("/cat")) + "}, ");
  Refresh(Config(", \"catalog\": false, \"alias\": " + Quote(nginx_->Url("/alias.json"))), {}, app);
  EXPECT_EQ(RemoteId(), "v1");
  EXPECT_EQ(Fetches("/alias.json"), 1);
  EXPECT_EQ(Fetches("/cat/v1/catalog.json"), 0);
}

TEST_F(RepositoryRunTest, AnAliasLackingTheNameFailsWith976AndIsFetchedAgain) {
  ASSERT_TRUE(WriteFile(nginx_->content() + "/alias.json", "{\"other\": \"v1\"}"));
  driver_ = std::make_unique<RepoDriver>();
  TestRoot config(Config(", \"alias\": " + Quote(nginx_->Url("/alias.json"))).c_str());
  TestRoot app(AppConfig().c_str());
  RepoRunOptions options;
  options.refresh_only = true;
  ASSERT_TRUE(driver_->Start(config, app, options));
  // A failing alias is tried again without end, so the run is stopped from here: it ends once the
  // condition returns true, at the second request. That second request is also the proof of the
  // retry.
  ASSERT_TRUE(driver_->Run([&] { return Fetches("/alias.json") >= 2; }));
  EXPECT_GE(driver_->CountPrefix("Error: Source(1) Index(-1) Count(1) Type (1) Code(976)"), 1);
  int32_t source = 0, code = 0;
  LastError(&source, &code);
  EXPECT_EQ(source, 1);
  EXPECT_EQ(code, 976);
}

TEST_F(RepositoryRunTest, WithoutAnyRemoteIdTheRefreshEndsWithAConfigError) {
  Refresh(Config(""));
  EXPECT_EQ(driver_->CountPrefix("Remote metafile not loaded"), 1);
  int32_t source = 0, code = 0;
  LastError(&source, &code);
  EXPECT_EQ(source, REPOSITORY_SOURCE_CONFIG);
  EXPECT_EQ(code, 986);
  // A catalog base URL needs a remote id: the same Config error, no fetch.
  Refresh(Config(", \"catalog\": " + Quote(nginx_->Url("/cat"))));
  LastError(&source, &code);
  EXPECT_EQ(source, REPOSITORY_SOURCE_CONFIG);
  // Covers both refreshes, as the whole log is read.
  EXPECT_EQ(Requests(0).size(), 0u);
}

TEST_F(RepositoryRunTest, ASyncWithoutARemoteMetafileUrlRecordsAConfigErrorAndEnds) {
  RepoRunOptions options;
  options.refresh_only = false;
  driver_ = std::make_unique<RepoDriver>();
  TestRoot config(Config(", \"remoteId\": \"v1\"").c_str());
  TestRoot app(AppConfig().c_str());
  ASSERT_TRUE(driver_->Start(config, app, options));
  ASSERT_TRUE(driver_->Run());
  // The synchronisation phase was entered, so the error comes from there and not from a refresh
  // that failed before it.
  EXPECT_NE(driver_->SeenStates() & REPOSITORY_STATEFLAG_SYNC, 0u);
  int32_t source = 0, code = 0;
  LastError(&source, &code);
  EXPECT_EQ(source, REPOSITORY_SOURCE_CONFIG);
  EXPECT_EQ(code, 986);
  EXPECT_EQ(driver_->CountPrefix("Loading remote metafile"), 0);
  EXPECT_FALSE(fs::exists(metafile_path_));
}

TEST_F(RepositoryRunTest, BadSynchronisationSettingsEndTheSyncWithAConfigError) {
  struct Case {
    const char *why;
    std::string members;
    const char *line;
  };
  // The first mask is no Base64 at all. The second decodes to three bytes, which is 24 bits, while
  // big.bin alone fills 74 pieces of 4096, so it cannot describe the set.
  const Case cases[] = {
      {"a mask that is no Base64 of the piece count", ", \"mask\": \"%%%\"", "Invalid mask field (game)"},
      {"a mask of another length", ", \"mask\": \"AAAA\"", "Invalid mask field (game)"},
      {"a request count no pool can have", ", \"requests\": 100000000", "Configuration dictionary invalid requests"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    RepoRunOptions options;
    options.refresh_only = false;
    options.use_catalog_mask = true;
    driver_ = std::make_unique<RepoDriver>();
    TestRoot config(RepoConfig(c.members).c_str());
    TestRoot app(AppConfig().c_str());
    ASSERT_TRUE(driver_->Start(config, app, options));
    ASSERT_TRUE(driver_->Run());
    EXPECT_GE(driver_->CountPrefix(c.line), 1);
    int32_t source = 0, code = 0;
    LastError(&source, &code);
    EXPECT_EQ(source, REPOSITORY_SOURCE_CONFIG);
    EXPECT_EQ(code, 986);
    // The fault ends the phase before a single piece is finished, and the missing metafile shows
    // that the set is not taken for installed.
    EXPECT_EQ(driver_->CountPrefix("Piece Complete ("), 0);
    EXPECT_FALSE(fs::exists(metafile_path_));
  }
  // Without "local" nothing can be installed.
  RepoRunOptions options;
  options.refresh_only = false;
  driver_ = std::make_unique<RepoDriver>();
  TestRoot config(("{\"repository\": \"game\", \"metafile\": " + Quote(metafile_path_) + ", \"alias\": " +
                   Quote(nginx_->Url("/alias.json")) + ", \"catalog\": " + Quote(nginx_->Url("/cat")) + "}")
                      .c_str());
  TestRoot app(AppConfig().c_str());
  ASSERT_TRUE(driver_->Start(config, app, options));
  ASSERT_TRUE(driver_->Run());
  EXPECT_EQ(driver_->CountPrefix("Configuration dictionary missing local"), 1);
  int32_t source = 0, code = 0;
  LastError(&source, &code);
  EXPECT_EQ(source, REPOSITORY_SOURCE_CONFIG);
}

TEST_F(RepositoryRunTest, ASecondStorageOnTheSameConnectionIsIgnored) {
  std::string remote = "{\"type\": \"http\", \"url\": " + Quote(nginx_->Url("/files/")) + "}";
  std::string www = nginx_->content();
  for (const RepoFile &file : content_.files) {
    if (!file.link.empty()) continue;
    // This storage type reads whole files by name. The slice from offset with the file's size
    // leaves out the padding that follows it in the stream.
    ASSERT_TRUE(WriteFile(www + "/files/" + file.name, content_.stream.substr(static_cast<size_t>(file.offset),
                                                                              static_cast<size_t>(file.size))));
  }
  // Replaces the published catalog with one that lists the same remote twice, which lets the
  // second be dropped without losing a source for the files.
  ASSERT_TRUE(WriteFile(www + "/cat/v1/catalog.json",
                        "{\"id\": \"v1\", \"metafile\": " + Quote(nginx_->Url("/sets/v1/metafile.json")) +
                            ", \"config\": {\"remote\": [" + remote + ", " + remote + "]}}"));
  RepoRunOptions options;
  options.refresh_only = false;
  driver_ = std::make_unique<RepoDriver>();
  TestRoot config(RepoConfig().c_str());
  TestRoot app(AppConfig().c_str());
  ASSERT_TRUE(driver_->Start(config, app, options));
  ASSERT_TRUE(driver_->Run());
  EXPECT_TRUE(driver_->Finished());
  EXPECT_EQ(driver_->CountPrefix("Connection (" + nginx_->Url("/files/") + ") ignored: storage connection already exists"), 1);
  int32_t count = -1;
  driver_->OnOwner([&] { count = static_cast<int32_t>(driver_->repository()->data.remotes.size()); });
  EXPECT_EQ(count, 1);
  // The repository is released before its folder is compared.
  driver_.reset();
  ExpectTreeEquals(home_.Join("v1"));
}

TEST_F(RepositoryRunTest, TheScriptClassPausesALiveRepositoryOnItsNextStepAndResumesIt) {
  ASSERT_TRUE(Interop_Init());
  ASSERT_NE(BaseInterop_Register("/opt/kvt/self"), nullptr);
  {
    InteropPage page;
    // Not a repository: refused.
    EXPECT_EQ(InteropPage::Create("KVT.Repository", "0123456789abcdef0123456789abcdef"), "");
    driver_ = std::make_unique<RepoDriver>();
    TestRoot config(RepoConfig().c_str());
    TestRoot app(AppConfig().c_str());
    RepoRunOptions options;
    ASSERT_TRUE(driver_->Start(config, app, options));
    std::string id = InteropPage::Create("KVT.Repository", driver_->repository()->header.InstanceId);
    // Create takes the id of an existing object here, so the page's calls reach the very
    // repository that the driver runs.
    ASSERT_EQ(id, driver_->repository()->header.InstanceId);
    std::string answer;
    bool paused = false, resumed = false;
    int completes_at_pause = 0;
    bool in_time = driver_->Run([&] {
      // Counts lines, and a piece can be logged twice, so three lines may be two pieces. That is
      // enough to show that copying is under way with much of the set left.
      if (!paused && driver_->CountPrefix("Piece Complete (") >= 3) {
        EXPECT_TRUE(page.Call(id, R"({"method":"setActive","active":false})", &answer));
        EXPECT_EQ(answer, R"({"returnValue":true})");
        paused = true;
      }
      // Setting the flag only asks for the pause; it takes effect when the repository is next
      // processed. Resuming before the state was seen would leave the pause untested.
      if (paused && !resumed && (driver_->SeenStates() & REPOSITORY_STATEFLAG_PAUSE) != 0) {
        completes_at_pause = driver_->CountPrefix("Piece Complete (");
        EXPECT_TRUE(page.Call(id, R"({"method":"setActive","active":true})", &answer));
        resumed = true;
      }
      // The condition returns false throughout, so the run ends by finishing and not from here.
      return false;
    });
    EXPECT_TRUE(in_time);
    EXPECT_TRUE(resumed);
    EXPECT_TRUE(driver_->Finished());
    EXPECT_GT(driver_->CountPrefix("Piece Complete ("), completes_at_pause);
    // A call without its parameter, or of another method, fails.
    EXPECT_FALSE(page.Call(id, R"({"method":"setActive"})", &answer));
    EXPECT_FALSE(page.Call(id, R"({"method":"isActive"})", &answer));
    // The script side's instances are removed and the removal is processed while the repository
    // still exists; the driver and the interop layer follow afterwards.
    Interop_RemoveInstances(nullptr);
    Interop_Process();
  }
  driver_.reset();
  Interop_Uninit();
  ExpectTreeEquals(home_.Join("v1"));
}

// ---- The classifier ----------------------------------------------------------------------------

double g_now = 1000;
void Quiet(void *, const char *, ...) {}
// The clock hook is a plain function without a context argument, so the time it returns has to be
// a global.
double FixedClock() { return g_now; }

// The clock stands still at g_now while a case is classified.
class RepositoryClassifierTest : public ::testing::Test {
protected:
  void SetUp() override {
    StorageClock_SetFunction(FixedClock);
    repository_ = Repository_Create();
    Repository_SetLogCallback(repository_, this, Quiet);
  }
  void TearDown() override {
    Repository_Release(&repository_);
    StorageClock_SetFunction(nullptr);
  }
  WebPoolHarness harness_;
  Repository *repository_ = nullptr;
};

struct ClassifierCase {
  const char *why;
  // source counts from 1 in the order alias, catalog, local metafile, remote metafile, local,
  // remote, delta and pending storage, configuration. count is the number of failures before this
  // one. Of the responses, 3 and 4 come with a retry time and are recorded as errors, while 5 is
  // not recorded.
  int32_t source, count, type, code, code_ex;
  int32_t response;
  // A range and not one value, because delays for remote sources have a random part of 0 to 14
  // seconds added. Where both ends are equal there is no random part.
  double earliest, latest; // retry time minus now
};

constexpr int32_t kLocked = 32, kDiskFull = 112, kMissing = 2;

TEST_F(RepositoryClassifierTest, EachRuleGivesItsResponseAndRetryTime) {
  // The remote rows trace the delay: no earlier failure gives 0, then 15, 30, 60 and 120 seconds,
  // and it stays at 120 from there on. With up to 14 seconds added, the second failure falls
  // between 15 and 29. Local, pending and locked cases wait a flat 5 seconds.
  const ClassifierCase cases[] = {
      {"1 client certificate, any source, any count", 6, 7, 1, 994, 58, 3, 30, 44},
      {"1 cancelled authentication", 2, 0, 1, 972, 0, 3, 30, 44},
      {"1 cancelled password", 5, 0, 1, 989, 9, 3, 30, 44},
      {"2 local metafile locked", 3, 0, 1, 964, kLocked, 3, 5, 5},
      {"3 local metafile erase", 3, 0, 4, 964, kMissing, 4, 5, 5},
      {"4 local metafile missing", 3, 0, 1, 964, kMissing, 5, 0, 0},
      {"5 remote metafile first", 4, 0, 1, 404, 0, 3, 0, 0},
      {"5 remote metafile second", 4, 1, 1, 404, 0, 3, 15, 29},
      {"6 local inflate", 5, 2, 1, 960, 0, 3, 30, 44},
      {"7 local write disk full", 5, 0, 3, 964, kDiskFull, 4, 5, 5},
      {"7 local read locked", 5, 0, 1, 964, kLocked, 4, 5, 5},
      {"8 local write", 5, 0, 3, 989, 1, 4, 5, 5},
      {"9 local read missing", 5, 0, 1, 964, kMissing, 5, 0, 0},
      {"9 local read short", 5, 0, 1, 962, 0, 5, 0, 0},
      {"9 local read digest", 5, 0, 1, 979, 0, 5, 0, 0},
      {"10 local read other", 5, 0, 1, 994, 7, 4, 5, 5},
      {"11 pending read", 8, 0, 1, 979, 0, 5, 0, 0},
      {"11 pending write disk full is retried", 8, 0, 3, 964, kDiskFull, 4, 5, 5},
      {"11 pending write locked is retried", 8, 0, 3, 964, kLocked, 4, 5, 5},
      {"12 pending other", 8, 3, 3, 989, 1, 4, 5, 5},
      {"13 remote first failure at once", 6, 0, 1, 404, 0, 3, 0, 0},
      {"13 remote second", 6, 1, 1, 404, 0, 3, 15, 29},
      {"13 remote third", 6, 2, 1, 994, 7, 3, 30, 44},
      {"13 remote fourth", 6, 3, 1, 994, 7, 3, 60, 74},
      {"13 remote fifth", 6, 4, 1, 994, 7, 3, 120, 134},
      {"13 remote tenth", 6, 9, 1, 994, 7, 3, 120, 134},
      {"14 delta erase", 7, 0, 4, 964, kMissing, 4, 5, 5},
      {"15 delta read", 7, 1, 1, 988, 0, 3, 15, 29},
      {"16 alias", 1, 0, 1, 976, 0, 3, 0, 0},
      {"16 catalog", 2, 3, 1, 404, 0, 3, 60, 74},
      {"16 config", 9, 1, 5, 986, 0, 3, 15, 29},
  };
  for (const ClassifierCase &c : cases) {
    int32_t errors = Repository_GetErrorCount(repository_);
    // A start value far before g_now, so a rule that forgets to set the time fails the lower
    // bound.
    double retry = -1;
    int32_t response =
        Repository_HandleError(repository_, c.source, 7, c.count, c.type, c.code, c.code_ex, &retry);
    EXPECT_EQ(response, c.response) << c.why;
    EXPECT_GE(retry - g_now, c.earliest) << c.why;
    EXPECT_LE(retry - g_now, c.latest) << c.why;
    // Response 5 marks an expected condition, such as a missing file on a first install: it must
    // leave the error count alone, and so the last error is not looked at for it.
    EXPECT_EQ(Repository_GetErrorCount(repository_), errors + (c.response == 5 ? 0 : 1)) << c.why;
    if (c.response != 5) {
      int32_t source = 0, index = 0, type = 0, code = 0, code_ex = 0;
      Repository_GetLastError(repository_, &source, &index, &type, &code, &code_ex);
      EXPECT_EQ(source, c.source) << c.why;
      EXPECT_EQ(index, 7) << c.why;
      EXPECT_EQ(type, c.type) << c.why;
      EXPECT_EQ(code, c.code) << c.why;
      EXPECT_EQ(code_ex, c.code_ex) << c.why;
    }
  }
}

TEST_F(RepositoryClassifierTest, TheRandomPartSpansFifteenSecondsAndRetryDelaysDouble) {
  std::set<int32_t> seen;
  // With 2000 draws from 15 values, the chance that one of them does not come up is negligible, so
  // the check of the full range does not fail by accident.
  for (int i = 0; i < 2000; ++i) seen.insert(Repository_RandomRetryDelay());
  EXPECT_EQ(seen.size(), 15u);
  EXPECT_EQ(*seen.begin(), 0);
  EXPECT_EQ(*seen.rbegin(), 14);
  // Without an earlier failure the delay is exactly 0, with no random part; a negative count is
  // treated alike.
  EXPECT_EQ(Repository_RetryDelay(repository_, 0), 0);
  EXPECT_EQ(Repository_RetryDelay(repository_, -3), 0);
}

TEST_F(RepositoryClassifierTest, CopyErrorsOfADeltaFetchTurnVcdiffOffOnceExceptForLockAndDiskFull) {
  StorageRequest *request = StorageRequest_Create();
  StorageRequest_SetDeltaAllowed(request, true);
  double retry = 0;
  // A missing delta: the whole piece at once.
  EXPECT_EQ(Repository_OnCopyError(nullptr, repository_, request, STORAGECOPY_KIND_REMOTE, 4, 1, 1, 404, 0, &retry), 3);
  // By the classifier alone one earlier failure would mean at least 15 seconds. The retry is
  // immediate because the next attempt takes another way, the whole piece.
  EXPECT_EQ(retry, g_now);
  EXPECT_FALSE(StorageRequest_AllowsDelta(request));
  EXPECT_EQ(Repository_GetDeltaFailures(repository_), 1);
  // Without VCDIFF left the classifier's answer stands.
  EXPECT_EQ(Repository_OnCopyError(nullptr, repository_, request, STORAGECOPY_KIND_REMOTE, 4, 1, 1, 404, 0, &retry), 3);
  EXPECT_GE(retry - g_now, 15);
  EXPECT_EQ(Repository_GetDeltaFailures(repository_), 1);
  // A timed-out transfer waits a minute.
  EXPECT_EQ(Repository_OnCopyError(nullptr, repository_, request, STORAGECOPY_KIND_REMOTE, 4, 0, 1, 994, 28, &retry), 3);
  // With no earlier failure a remote error would be retried at once; this code waits as long as
  // after three failures, 60 seconds and up to 14 more.
  EXPECT_GE(retry - g_now, 60);
  EXPECT_LE(retry - g_now, 74);
  // A full disk under a delta-allowed request keeps VCDIFF and retries soon.
  StorageRequest_SetDeltaAllowed(request, true);
  EXPECT_EQ(Repository_OnCopyError(nullptr, repository_, request, STORAGECOPY_KIND_PENDING, 4, 0, 3, 964, kDiskFull, &retry),
            4);
  // A full disk says nothing about the delta, so giving it up would cost a larger download for no
  // gain.
  EXPECT_TRUE(StorageRequest_AllowsDelta(request));
  EXPECT_EQ(retry - g_now, 5);
  StorageRequest_Release(&request);
}

// ---- The object: configuration, flags, timers --------------------------------------------------

struct FlagCalls {
  // Pairs of the old and the new flags in the order of the calls. The callbacks get this object
  // through their user pointer, so it must live as long as they are set.
  std::vector<std::pair<uint32_t, uint32_t>> actions;
  std::vector<std::pair<uint32_t, uint32_t>> states;
};

void OnActions(Repository *, void *user, uint32_t old_flags, uint32_t new_flags) {
  static_cast<FlagCalls *>(user)->actions.emplace_back(old_flags, new_flags);
}
void OnStates(Repository *, void *user, uint32_t old_flags, uint32_t new_flags) {
  static_cast<FlagCalls *>(user)->states.emplace_back(old_flags, new_flags);
}

std::vector<std::string> g_lines;
void Collect(void *, const char *format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  // A line of 1024 characters or more is cut to fit the buffer and still ends in a zero byte.
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  g_lines.push_back(line);
}

// A repository stepped on the main thread with the storage clock held.
class RepositoryObjectTest : public RepositoryClassifierTest {
protected:
  void SetUp() override {
    // The workers have to run before the base class creates the repository, and TearDown goes the
    // other way round.
    ASSERT_TRUE(IOWorker_Init());
    RepositoryClassifierTest::SetUp();
    // Tests move this global forward, so each begins again from the same time.
    g_now = 1000;
    g_lines.clear();
    // Replaces the silent callback set by the base class, so that the log can be compared.
    Repository_SetLogCallback(repository_, nullptr, Collect);
    Repository_SetActionsCallback(repository_, &calls_, OnActions);
    Repository_SetStateCallback(repository_, &calls_, OnStates);
  }
  void TearDown() override {
    RepositoryClassifierTest::TearDown();
    IOWorker_Uninit();
  }
  bool Configure(const char *literal) {
    TestRoot config(literal);
    return Repository_Configure(repository_, config);
  }
  uint32_t Step() {
    // The action setters record only what is wanted; the state flags follow when the repository is
    // processed. Tests therefore take a step before they look at a state.
    Repository_Process(repository_);
    return Repository_GetStateFlags(repository_);
  }
  double StateTime(uint32_t bit) {
    // Stays -1 when the call writes nothing, which no real duration can be.
    double seconds = -1;
    Repository_GetStateTime(repository_, bit, &seconds);
    return seconds;
  }
  FlagCalls calls_;
};

TEST_F(RepositoryObjectTest, AConfigurationWithoutANameIsAConfigErrorThatStallsOnlyWhileActive) {
  EXPECT_FALSE(Configure("{metafile: \"/tmp/x.json\"}"));
  EXPECT_EQ(g_lines, std::vector<std::string>{"Configuration dictionary missing repository"});
  // code_ex starts at a value other than the expected 0, so the comparison shows that it was
  // written.
  int32_t source = 0, index = 0, type = 0, code = 0, code_ex = -1;
  Repository_GetLastError(repository_, &source, &index, &type, &code, &code_ex);
  EXPECT_EQ(std::vector<int32_t>({source, index, type, code, code_ex}), std::vector<int32_t>({9, -1, 5, 986, 0}));
  EXPECT_EQ(Repository_GetErrorCount(repository_), 1);
  EXPECT_EQ(Step() & REPOSITORY_STATEFLAG_STALL, 0u);
  Repository_SetActive(repository_, true);
  EXPECT_NE(Step() & REPOSITORY_STATEFLAG_STALL, 0u);
}

TEST_F(RepositoryObjectTest, WithoutAMetafileTheLocalSideIsReadyEmptyAndNeverSaved) {
  ASSERT_TRUE(Configure("{repository: game}"));
  uint32_t flags = Step();
  EXPECT_NE(flags & REPOSITORY_STATEFLAG_LOCAL, 0u);
  EXPECT_NE(flags & REPOSITORY_STATEFLAG_LOCALMETAFILE, 0u);
  EXPECT_EQ(flags & REPOSITORY_STATEFLAG_ALIVE, 0u);
  // Starts with text in it, so an empty id has to be stored and not merely left alone.
  char id[REPOSITORY_ID_SIZE] = "x";
  Repository_GetLocalId(repository_, id, sizeof(id));
  EXPECT_STREQ(id, "");
  EXPECT_FALSE(repository_->metafile_save);
  char path[64];
  EXPECT_FALSE(Repository_GetLocalMetafilePath(repository_, path, sizeof(path)));
  // A configured remote id is the remote id until a document gives one.
  ASSERT_TRUE(Configure("{repository: game, remote: {id: \"r-7\"}}"));
  Repository_StartAlias(repository_);
  EXPECT_TRUE(Repository_GetRemoteId(repository_, id, sizeof(id)));
  EXPECT_STREQ(id, "r-7");
}

TEST_F(RepositoryObjectTest, UnchangedActionsCallNothingAndASecondShutdownDoesNothing) {
  ASSERT_TRUE(Configure("{repository: game}"));
  Repository_SetActive(repository_, true);
  ASSERT_EQ(calls_.actions.size(), 1u);
  // Setting the flags to what they are must not reach the callback; a listener that sets flags
  // itself would otherwise call itself again and again.
  Repository_SetActionFlags(repository_, Repository_GetActionFlags(repository_));
  Repository_SetActive(repository_, true);
  EXPECT_EQ(calls_.actions.size(), 1u);
  Repository_Shutdown(repository_);
  size_t after_first = calls_.actions.size();
  // The comparison is with this flag alone, so the shutdown also took the active flag away.
  EXPECT_EQ(Repository_GetActionFlags(repository_), static_cast<uint32_t>(REPOSITORY_ACTIONFLAG_SHUTDOWN));
  Repository_Shutdown(repository_);
  EXPECT_EQ(calls_.actions.size(), after_first);
  Step();
  EXPECT_TRUE(Repository_IsStopped(repository_));
}

TEST_F(RepositoryObjectTest, StateTimesRunOnlyWhileActiveAndPausedTimeCountsFromItsEnd) {
  ASSERT_TRUE(Configure("{repository: game, remoteId: r}"));
  Repository_Reset(repository_);
  Repository_SetActive(repository_, true);
  Repository_SetRefresh(repository_, true);
  ASSERT_NE(Step() & REPOSITORY_STATEFLAG_ALIVE, 0u);
  g_now = 1010;
  Repository_SetActive(repository_, false);
  EXPECT_NE(Step() & REPOSITORY_STATEFLAG_PAUSE, 0u);
  g_now = 1030;
  // Alive ran from 1000 to 1010 and stood still while paused, so at 1030 it is 10. The pause has
  // lasted 20 seconds by now but is added when it ends, so it still reads 0.
  EXPECT_DOUBLE_EQ(StateTime(REPOSITORY_STATEFLAG_ALIVE), 10);
  EXPECT_DOUBLE_EQ(StateTime(REPOSITORY_STATEFLAG_PAUSE), 0);
  Repository_SetActive(repository_, true);
  EXPECT_EQ(Step() & REPOSITORY_STATEFLAG_PAUSE, 0u);
  g_now = 1040;
  // The pause ended at 1030 and is now counted with its 20 seconds. Alive went on from there: 10
  // seconds before it and 10 after make 20.
  EXPECT_DOUBLE_EQ(StateTime(REPOSITORY_STATEFLAG_PAUSE), 20);
  EXPECT_DOUBLE_EQ(StateTime(REPOSITORY_STATEFLAG_ALIVE), 20);
  Dictionary *status = Dictionary_Create();
  Repository_GetStatus(repository_, status);
  double alive = 0;
  EXPECT_TRUE(Dictionary_GetFloat64(status, "aliveTime", &alive));
  EXPECT_DOUBLE_EQ(alive, 20);
  Dictionary_Release(&status);
}

TEST_F(RepositoryObjectTest, ThePieceAverageIsTheCopysOrTheMeanWithTheApplyCopys) {
  auto average = [&] {
    Dictionary *status = Dictionary_Create();
    Repository_GetStatus(repository_, status);
    double value = -1;
    Dictionary_GetFloat64(status, "pieceAverageTime", &value);
    Dictionary_Release(&status);
    return value;
  };
  EXPECT_EQ(average(), 0);
  // Many equal samples make the average that value, however many of them the copy keeps.
  for (int i = 0; i < 20; ++i) StorageCopy_AddSample(repository_->apply, 3.0);
  EXPECT_EQ(average(), 0); // no apply phase: the apply copy does not count
  repository_->apply_phase = true;
  // The copy has no samples yet, so its zero is left out and the result is not the 1.5 of a mean
  // with it. Once both have samples, (3 + 1) / 2 gives the 2 below.
  EXPECT_DOUBLE_EQ(average(), 3.0);
  for (int i = 0; i < 20; ++i) StorageCopy_AddSample(repository_->copy, 1.0);
  EXPECT_DOUBLE_EQ(average(), 2.0);
  repository_->apply_phase = false;
  EXPECT_DOUBLE_EQ(average(), 1.0);
}

TEST_F(RepositoryObjectTest, ErrorSourcesHaveTheirNames) {
  // The table begins and ends with values outside the sources 1 to 9, namely 0 and 10, which both
  // fall back to the first name.
  const char *expected[] = {"Alias", "Alias", "Catalog", "MetaFileLocal", "MetaFileRemote", "StorageLocal",
                            "StorageRemote", "StorageDelta", "StoragePending", "Config", "Alias"};
  for (int32_t source = 0; source <= 10; ++source)
    EXPECT_STREQ(Repository_ErrorSourceName(source), expected[source]) << source;
}

TEST_F(RepositoryObjectTest, ARequestThatFailedTwiceWaitsBeforeItIsLentAgain) {
  Repository_SetRequestCount(repository_, 2);
  StorageRequest *first = nullptr, *second = nullptr, *third = nullptr;
  ASSERT_TRUE(Repository_OnAcquireRequest(nullptr, repository_, &first));
  ASSERT_TRUE(Repository_OnAcquireRequest(nullptr, repository_, &second));
  EXPECT_FALSE(Repository_OnAcquireRequest(nullptr, repository_, &third));
  EXPECT_EQ(third, nullptr);
  StorageRequest *once = first;
  // The retry count set before the release decides the wait: 1 gives no delay and 2 gives 15
  // seconds with up to 14 more. Releasing also clears the caller's pointer.
  StorageRequest_SetRetryCount(first, 1);
  Repository_OnReleaseRequest(nullptr, repository_, &first);
  EXPECT_EQ(first, nullptr);
  StorageRequest *twice = second;
  StorageRequest_SetRetryCount(second, 2);
  Repository_OnReleaseRequest(nullptr, repository_, &second);
  // Failed once: lent again at once; failed twice: not before 15 s.
  ASSERT_TRUE(Repository_OnAcquireRequest(nullptr, repository_, &third));
  EXPECT_EQ(third, once);
  Repository_OnReleaseRequest(nullptr, repository_, &third);
  StorageRequest_SetRetryCount(once, 0);
  ASSERT_TRUE(Repository_OnAcquireRequest(nullptr, repository_, &third));
  EXPECT_EQ(third, once);
  StorageRequest *later = nullptr;
  EXPECT_FALSE(Repository_OnAcquireRequest(nullptr, repository_, &later));
  // At 14.9 seconds even the shortest wait of 15 is not over. The next step brings the sum to
  // 29.9, beyond the longest one of 29, so the random part cannot upset either check.
  g_now += 14.9;
  EXPECT_FALSE(Repository_OnAcquireRequest(nullptr, repository_, &later));
  g_now += 15;
  ASSERT_TRUE(Repository_OnAcquireRequest(nullptr, repository_, &later));
  EXPECT_EQ(later, twice);
}

// Each busy request holds its piece whole: large pieces lend fewer requests at
// once than were configured, so that their buffers stay within 24 MiB, or
// 16 MiB with deltas (each also holds its source pieces), or 32 MiB in the
// apply of staged pieces (disk to disk, once the delta cache is gone). With
// deltas, the pieces in flight also leave room in the delta cache for one
// more piece, the one before them that a delta may still read; a cache too
// small for that and two pieces in flight sets no limit of its own.
TEST_F(RepositoryObjectTest, LargePiecesLendOnlyAsManyRequestsAsTheirBuffersBudgetAllows) {
  struct Case {
    const char *piece_size;
    bool deltas;
    int32_t cache;
    int lent;
    bool apply = false;
  };
  constexpr int32_t kMiB = 1 << 20;
  // The budget divided by the piece size, with at least 2 and at most the 12 configured: 24 / 4
  // MiB gives 6, and 24 / 16 gives 1, raised to 2. With deltas 16 / 4 gives 4. A cache of 16 MiB
  // holds 4 pieces, less one for the spare, so 3; one of 8 MiB would leave 1, too few, so it is
  // ignored and 4 stands.
  const Case cases[] = {{"65536", false, 0, 12},          {"4194304", false, 32 * kMiB, 6},
                        {"16777216", false, 0, 2},        {"67108864", false, 0, 2},
                        {"4194304", true, 32 * kMiB, 4}, {"4194304", true, 16 * kMiB, 3},
                        {"4194304", true, 12 * kMiB, 2}, {"4194304", true, 8 * kMiB, 4},
                        {"65536", true, 32 * kMiB, 12},
                        {"16777216", true, 0, 2},        {"4194304", false, 0, 8, true},
                        {"16777216", false, 0, 2, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.piece_size) + (c.deltas ? " with deltas, cache " + std::to_string(c.cache) : "") +
                 (c.apply ? " in the apply" : ""));
    // Which copy asks decides the budget, so the same piece size can give 6 for the copy and 8 for
    // the apply.
    StorageCopy *copy = c.apply ? repository_->apply : repository_->copy;
    PieceList *pieces = MetaFile_GetPieceList(repository_->remote_metafile);
    bool bad = false;
    ASSERT_TRUE(PieceList_ParseMember(pieces, "size", false, c.piece_size,
                                      static_cast<int32_t>(std::strlen(c.piece_size)), &bad));
    ASSERT_FALSE(bad);
    Repository_SetRequestCount(repository_, 12);
    StorageCopy_SetFlags(copy, c.deltas ? STORAGECOPY_FLAG_DELTAS : 0);
    OffsetCache_SetSize(StorageDelta_GetCache(repository_->delta), c.cache);
    std::vector<StorageRequest *> lent;
    StorageRequest *request = nullptr;
    while (Repository_OnAcquireRequest(copy, repository_, &request)) lent.push_back(request);
    EXPECT_EQ(request, nullptr);
    EXPECT_EQ(static_cast<int>(lent.size()), c.lent);
    // A released one is lent again, and no more than that.
    Repository_OnReleaseRequest(copy, repository_, &lent.back());
    // The release cleared the last slot and this fills it again, so the list holds every lent
    // request and the loop below can return them all. A request kept back would be missing from
    // the next case.
    ASSERT_TRUE(Repository_OnAcquireRequest(copy, repository_, &lent.back()));
    EXPECT_FALSE(Repository_OnAcquireRequest(copy, repository_, &request));
    for (StorageRequest *&each : lent) Repository_OnReleaseRequest(copy, repository_, &each);
  }
}

TEST_F(RepositoryObjectTest, TheLeastLoadedActiveRemoteIsChosenThenTheOneWithFewerErrors) {
  Storage *storages[3];
  for (Storage *&storage : storages) {
    storage = Storage_Create();
    repository_->data.remotes.push_back({storage, true});
  }
  auto set = [&](int which, int32_t pending, int32_t errors) {
    // The counts are written straight into the storages, so the choice can be tested without any
    // transfer.
    storages[which]->pending_requests = pending;
    storages[which]->error_count = errors;
  };
  auto chosen = [&] {
    // If none is chosen the search runs to the end and gives 3, which matches no expected index.
    Storage *storage = nullptr;
    Repository_OnSelectStorage(nullptr, repository_, &storage);
    return static_cast<int>(std::find(std::begin(storages), std::end(storages), storage) - std::begin(storages));
  };
  set(0, 2, 0);
  set(1, 1, 5);
  set(2, 1, 5);
  EXPECT_EQ(chosen(), 1); // fewest pending, the earlier of equals
  set(2, 1, 4);
  EXPECT_EQ(chosen(), 2); // equal pending, fewer errors
  repository_->data.remotes[2].active = false;
  EXPECT_EQ(chosen(), 1); // inactive entries are passed over
  for (Storage *storage : storages) {
    // The invented counts are set back to zero before the repository is released, as no requests
    // stand behind them.
    storage->pending_requests = 0;
    storage->error_count = 0;
  }
}

} // namespace

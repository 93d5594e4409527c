// The HTTP storage sources against real servers on 127.0.0.1: nginx serving
// the builder's files and piece objects (bytes, one fetch per segment or
// piece, names with blanks, "#", "?", "%" and UTF-8), and the project's test
// server for what nginx cannot show or do: the exact Range headers, the
// names asked for, and answers that go wrong (dropped, stalled, wrong
// lengths, changed bytes, 404, ranges ignored). Pause and stop run on the
// storage's owner thread, as the repository drives them.
#include "base/storagehttp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/filelist.h"
#include "base/metafile.h"
#include "base/storagehttppiece.h"
#include "base/storagerequest.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/ioworker.h"
#include "core/thread.h"
#include "core/url.h"
#include "core/webget.h"
#include "tests/support/exe_tools.h"
#include "tests/support/http_server.h"
#include "tests/support/metafile_load.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/openssl_tool.h"
#include "tests/support/repo_builder.h"
#include "tests/support/storage_harness.h"
#include "tests/support/webpool_harness.h"

namespace {

using Codes = StorageCodes;

using Result = StorageResult;
constexpr StorageCompletion Record = StorageHarness_Record;

std::vector<std::string> Lines(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void CollectLine(void *user, const char *format, ...) {
  va_list args;
  va_start(args, format);
  char line[512];
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  static_cast<std::vector<std::string> *>(user)->push_back(line);
}

void RunOnOwnerEvent(void *context, void *) { (*static_cast<std::function<void()> *>(context))(); }

class StorageHTTPTest : public StorageHarness {
protected:
  void SetUp() override {
    StorageHarness::SetUp();
    NewStorage();
  }
  void TearDown() override {
    StorageHTTP_SetStallSeconds(0);
    ReleaseStorage();
    // The requests are deleted on the main thread.
    int rounds = 0;
    harness_.PumpUntil([&] { return ++rounds > 4; });
    StorageHarness::TearDown();
  }

  std::string FileBytes(const RepoFile &file) const {
    return content_.stream.substr(static_cast<size_t>(file.offset), static_cast<size_t>(file.size));
  }
  // The builder's files under folder, as a plain web server holds them.
  void WriteFiles(const std::string &folder) {
    for (const RepoFile &file : content_.files) {
      std::filesystem::path path = std::filesystem::path(folder) / file.name;
      std::filesystem::create_directories(path.parent_path());
      ASSERT_TRUE(WriteBinaryFile(path.string(), FileBytes(file)));
    }
  }
  std::string PieceName(int32_t k) const { return content_.options.id + "/" + Hex_Encode(content_.digests[k]) + ".tarnopiece"; }

  bool Configure(const std::map<std::string, std::string> &keys, Dictionary *app_config = nullptr) {
    Dictionary *dict = Dictionary_Create();
    for (const auto &[key, value] : keys) Dictionary_AddString(dict, key.c_str(), value.c_str(), nullptr);
    bool ok = Storage_Configure(storage_, app_config, dict, nullptr);
    Dictionary_Release(&dict);
    return ok;
  }
  Dictionary *AppConfig() {
    Dictionary *config = Dictionary_Create();
    Dictionary_SetStringPath(config, "storage.pieceFormat", "{targetInfoHash}/{targetDigest}.tarnopiece");
    Dictionary_SetStringPath(config, "storage.deltaFormat", "{sourceInfoHash}/{targetDigest}.tarnodelta");
    return config;
  }
  void *Start(StorageRequest *request) {
    void *user = User();
    EXPECT_TRUE(Storage_Read(storage_, request, nullptr, user, Record));
    return user;
  }
  Result Read(StorageRequest *request) { return Wait(Start(request)); }
  // Runs fn on the storage's owner thread and waits for it, pumping the main thread.
  void OnOwner(std::function<void()> fn) {
    std::atomic<bool> done{false};
    std::function<void()> call = [&] {
      fn();
      done = true;
    };
    EventQueue_Post(queue_, &call, nullptr, 0, RunOnOwnerEvent, "storagehttp_test", __LINE__);
    EXPECT_TRUE(harness_.PumpUntil([&] { return done.load(); }));
  }
  int64_t Status(const char *key) {
    Dictionary *status = Dictionary_Create();
    Storage_GetStatus(storage_, status);
    int64_t value = -1;
    Dictionary_GetInt64(status, key, &value);
    Dictionary_Release(&status);
    return value;
  }
  // The Range header each segment with bytes should send ("" for a whole file), by file name.
  std::multiset<std::pair<std::string, std::string>> ExpectedRanges() {
    std::multiset<std::pair<std::string, std::string>> expected;
    for (int32_t k = 0; k < content_.PieceCount(); ++k) {
      StorageRequest *request = StorageRequest_Create();
      StorageRequest_SetMetaFile(request, metafile_);
      StorageRequest_AddPiece(request, k);
      StorageSegment *segment = nullptr;
      for (bool more = StorageRequest_FirstSegment(request, &segment); more;
           more = StorageRequest_NextSegment(request, segment, &segment)) {
        if (segment->length == 0) continue;
        bool whole = segment->file_offset == 0 && segment->length == segment->file_entry->size;
        std::string range = whole ? "" : "bytes=" + std::to_string(segment->file_offset) + "-" +
                                             std::to_string(segment->file_offset + segment->length - 1);
        expected.insert({"/files/" + segment->file_entry->name, range});
      }
      StorageRequest_Release(&request);
    }
    return expected;
  }

};

// Names a server must receive intact; "b" starts on the last byte of the
// first piece, so one segment is its first byte alone.
std::vector<std::pair<std::string, std::string>> Entries() {
  return {{"a", Repo_Bytes(4095, 1)},
          {"b", Repo_Bytes(5000, 2)},
          {"dir/with blank.txt", Repo_Bytes(3000, 3)},
          {"hash#tag", Repo_Bytes(100, 4)},
          {"q?x=1", Repo_Bytes(1, 5)},
          {"pct%41", Repo_Bytes(9000, 6)},
          {"\xc3\xa4rger/\xe2\x82\xac.bin", Repo_Bytes(4096, 7)},
          {"z", Repo_Bytes(10, 8)}};
}

RepoOptions SmallPieces() {
  RepoOptions options;
  options.piece_size = 4096;
  return options;
}

} // namespace

TEST_F(StorageHTTPTest, WholeFileSourceReadsEveryPieceFromNginxOneFetchPerSegment) {
  if (!NginxPeer::Available()) GTEST_SKIP() << "nginx is not installed";
  Publish(SmallPieces(), Entries());
  NginxPeer nginx(harness_.home.Join("nginx"));
  std::string log = harness_.home.Join("nginx/access.log");
  ASSERT_TRUE(nginx.Start("access_log " + log + ";"));
  WriteFiles(nginx.content() + "/files");
  ASSERT_TRUE(Configure({{"type", "http"}, {"url", nginx.Url("/files/")}}));
  int32_t segments = 0;
  for (int32_t k = 0; k < content_.PieceCount(); ++k) {
    SCOPED_TRACE(k);
    StorageRequest *request = Request(k);
    Result result = Read(request);
    EXPECT_EQ(result.codes, Codes(0, 0));
    EXPECT_EQ(result.calls, 1);
    EXPECT_TRUE(Data(request) == content_.PaddedPiece(k));
    StorageSegment *segment = nullptr;
    for (bool more = StorageRequest_FirstSegment(request, &segment); more;
         more = StorageRequest_NextSegment(request, segment, &segment))
      segments += segment->length > 0 ? 1 : 0;
  }
  // nginx answered each segment once: whole files with 200, parts with 206.
  std::vector<std::string> lines = Lines(log);
  EXPECT_EQ(static_cast<int32_t>(lines.size()), segments);
  for (const std::string &line : lines) EXPECT_TRUE(line.find("\" 200 ") != std::string::npos ||
                                                    line.find("\" 206 ") != std::string::npos)
      << line;
  EXPECT_EQ(Status("lastError"), 0);
}

TEST_F(StorageHTTPTest, RangeHeadersAreExactAndNamesArriveEncoded) {
  Publish(SmallPieces(), Entries());
  HttpTestServer server;
  for (const RepoFile &file : content_.files) server.SetFile("/files/" + file.name, FileBytes(file));
  ASSERT_TRUE(Configure({{"type", "http"}, {"url", server.Url("/files/")}}));
  for (int32_t k = 0; k < content_.PieceCount(); ++k) {
    StorageRequest *request = Request(k);
    ASSERT_EQ(Read(request).codes, Codes(0, 0)) << k;
    EXPECT_TRUE(Data(request) == content_.PaddedPiece(k)) << k;
  }
  std::multiset<std::pair<std::string, std::string>> sent;
  bool one_byte = false;
  for (const HttpTestRequest &request : server.Requests()) {
    // No "#", "?", blank or raw UTF-8 byte is left in the path.
    EXPECT_EQ(request.target.find_first_of("#? \x80\x81\x82\xa4\xac\xc3\xe2"), std::string::npos) << request.target;
    char decoded[1024];
    ASSERT_TRUE(Url_Decode(request.target.c_str(), decoded, sizeof(decoded)));
    sent.insert({decoded, request.Header("Range")});
    EXPECT_EQ(request.HeaderCount("Range"), request.HasHeader("Range") ? 1 : 0);
    one_byte = one_byte || (std::string(decoded) == "/files/b" && request.Header("Range") == "bytes=0-0");
  }
  EXPECT_EQ(sent, ExpectedRanges());
  EXPECT_TRUE(one_byte);
}

TEST_F(StorageHTTPTest, PieceSourceFetchesEachObjectOnceFromNginx) {
  if (!NginxPeer::Available()) GTEST_SKIP() << "nginx is not installed";
  RepoOptions options = SmallPieces();
  options.id = "set 1#?%";
  options.compression = RepoCompression::kGzip;
  Publish(options, Entries());
  NginxPeer nginx(harness_.home.Join("nginx"));
  std::string log = harness_.home.Join("nginx/access.log");
  ASSERT_TRUE(nginx.Start("access_log " + log + ";"));
  for (int32_t k = 0; k < content_.PieceCount(); ++k) {
    std::filesystem::path path = std::filesystem::path(nginx.content()) / "pieces" / PieceName(k);
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(WriteBinaryFile(path.string(), Repo_PieceObject(content_, k)));
  }
  Dictionary *config = AppConfig();
  ASSERT_TRUE(Configure({{"type", "httpPiece"}, {"baseUrl", nginx.Url("/pieces/")}, {"source", ""}}, config));
  Dictionary_Release(&config);
  for (int32_t k = 0; k < content_.PieceCount(); ++k) {
    StorageRequest *request = Request(k);
    ASSERT_EQ(Read(request).codes, Codes(0, 0)) << k;
    EXPECT_TRUE(Data(request) == content_.PaddedPiece(k)) << k;
  }
  EXPECT_EQ(static_cast<int32_t>(Lines(log).size()), content_.PieceCount());
}

// The piece header is stepped over, not moved off: a request read again
// (as a retry reads it, with no new allocation) starts at its buffer's start
// each time, its whole room kept, or each read would lose a header's bytes.
TEST_F(StorageHTTPTest, APieceReadAgainIntoItsRequestKeepsTheWholeBuffer) {
  Publish(SmallPieces(), Entries());
  HttpTestServer server;
  server.SetFile("/p/" + PieceName(1), Repo_PieceObject(content_, 1));
  Dictionary *config = AppConfig();
  ASSERT_TRUE(Configure({{"type", "httpPiece"}, {"baseUrl", server.Url("/p/")}, {"source", ""}}, config));
  Dictionary_Release(&config);
  StorageRequest *request = Request(1);
  int32_t room = StorageRequest_GetBufferSize(request);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Read(request).codes, Codes(0, 0));
    EXPECT_TRUE(Data(request) == content_.PaddedPiece(1));
    EXPECT_EQ(request->buffer, request->allocation + STORAGEREQUEST_HEADER_SIZE);
    EXPECT_EQ(StorageRequest_GetBufferSize(request), room - STORAGEREQUEST_HEADER_SIZE);
  }
}

TEST_F(StorageHTTPTest, PieceNamesFollowDeltasAndTheFlatLayout) {
  RepoOptions options = SmallPieces();
  options.id = "set 1#?%";
  Publish(options, Entries());
  HttpTestServer server;
  struct Case {
    const char *layout_key;   // "baseUrl" or "url"
    const char *source;
    bool allow_delta;
    std::string expected;     // the target the server gets for piece 1
  };
  std::string digest = Hex_Encode(content_.digests[1]);
  const Case cases[] = {
      {"baseUrl", "src 9?", true, "/p/src%209%3F/" + digest + ".tarnodelta"},
      {"baseUrl", "src 9?", false, "/p/set%201%23%3F%25/1"},
      {"baseUrl", "", true, "/p/set%201%23%3F%25/1"},
      {"url", "", false, "/p/" + digest + ".tarnopiece"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected);
    Storage_SetSource(storage_, nullptr);
    Dictionary *config = AppConfig();
    ASSERT_TRUE(Configure({{"type", "httpPiece"}, {c.layout_key, server.Url("/p/")}, {"source", c.source},
                           {"pieceFormat", "{targetInfoHash}/{targetIndex}"}}, config));
    Dictionary_Release(&config);
    server.ClearRequests();
    StorageRequest *request = Request(1);
    StorageRequest_SetDeltaAllowed(request, c.allow_delta);
    // Nothing is served: the read fails with the server's 404 and tells so.
    EXPECT_EQ(Read(request).codes, Codes(404, 0));
    EXPECT_EQ(Status("lastError"), 404);
    std::vector<HttpTestRequest> sent = server.Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, c.expected);
    EXPECT_FALSE(sent[0].HasHeader("Range"));
  }
}

TEST_F(StorageHTTPTest, PieceObjectsLargerThanTheBufferOrMissingFailAndStatusTellsTheLast) {
  Publish(SmallPieces(), {{"a", Repo_Bytes(6000, 21)}});
  HttpTestServer server;
  Dictionary *config = AppConfig();
  ASSERT_TRUE(Configure({{"type", "httpPiece"}, {"url", server.Url("/flat/")}, {"source", ""}}, config));
  Dictionary_Release(&config);
  std::string path = "/flat/" + Hex_Encode(content_.digests[0]) + ".tarnopiece";
  StorageRequest *request = Request(0);
  int32_t room = StorageRequest_GetBufferSize(request);
  struct Case {
    size_t size;            // bytes served; 0: none (404)
    Codes codes;
  };
  const Case cases[] = {
      {static_cast<size_t>(room) + 1, {WEBGET_ERROR_SIZE_LIMIT, 0}},
      {0, {404, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    if (c.size > 0) server.SetFile(path, std::string(c.size, 'x'));
    else server.SetFile(path, "", HttpTestFault::kNotFound);
    StorageRequest *again = Request(0);
    EXPECT_EQ(Read(again).codes, c.codes);
    EXPECT_EQ(StorageRequest_GetDataLength(again), 0);
    EXPECT_EQ(Status("lastError"), c.codes.first);
  }
  Dictionary *status = Dictionary_Create();
  Storage_GetStatus(storage_, status);
  const char *url = nullptr;
  ASSERT_TRUE(Dictionary_GetString(status, "url", &url));
  EXPECT_STREQ(url, server.Url("/flat/").c_str());
  Dictionary_Release(&status);
  // The object itself reads back once it is served as stored.
  server.SetFile(path, Repo_PieceObject(content_, 0));
  EXPECT_EQ(Read(request).codes, Codes(0, 0));
  EXPECT_TRUE(Data(request) == content_.PaddedPiece(0));
  EXPECT_EQ(Status("lastError"), 0);
}

TEST_F(StorageHTTPTest, ConfigurationNamesWhatIsMissing) {
  std::vector<std::string> lines;
  Storage_SetLogCallback(storage_, &lines, CollectLine);
  struct Case {
    std::map<std::string, std::string> keys;
    bool with_app_config;
    const char *line;
  };
  const Case cases[] = {
      {{{"type", "http"}}, true, "Configuration dictionary missing url"},
      {{{"type", "httpPiece"}, {"baseUrl", "http://127.0.0.1/"}}, true, "Configuration dictionary missing source"},
      {{{"type", "other"}, {"source", "s"}}, true, "Configuration dictionary missing baseUrl"},
      {{{"type", "httpPiece"}, {"url", "http://127.0.0.1/"}, {"source", "s"}}, false,
       "Configuration dictionary missing pieceFormat"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    Storage_SetSource(storage_, nullptr);
    lines.clear();
    Dictionary *config = c.with_app_config ? AppConfig() : nullptr;
    EXPECT_FALSE(Configure(c.keys, config));
    if (config != nullptr) Dictionary_Release(&config);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.line);
  }
  Storage_SetSource(storage_, nullptr);
  ASSERT_TRUE(Configure({{"type", "HTTP"}, {"url", "http://127.0.0.1:1/x/"}}));
  EXPECT_STREQ(Storage_TypeName(Storage_FindSource("http")), "http");
  EXPECT_STREQ(Storage_TypeName(Storage_FindSource("anything")), "httpPiece");
  EXPECT_STREQ(Storage_GetConnection(storage_), "http://127.0.0.1:1/x/");
}

TEST_F(StorageHTTPTest, OperationsOtherThanReadAreNotOffered) {
  Publish(SmallPieces(), {{"a", Repo_Bytes(5000, 1)}});
  ASSERT_TRUE(Configure({{"type", "http"}, {"url", "http://127.0.0.1:1/"}}));
  FileList *list = MetaFile_GetFileList(metafile_);
  FileEntry *entry = nullptr;
  ASSERT_TRUE(FileList_GetFirst(list, &entry));
  void *erase_piece = User();
  void *erase_file = User();
  void *complete = User();
  void *write = User();
  Storage_ErasePiece(storage_, metafile_, 0, erase_piece, Record);
  Storage_EraseFile(storage_, list, entry, erase_file, Record);
  Storage_CompleteFile(storage_, list, entry, complete, Record);
  Storage_Write(storage_, Request(0), write, Record);
  for (void *user : {erase_piece, erase_file, complete, write}) EXPECT_EQ(Wait(user).codes, Codes(501, 0));
}

TEST_F(StorageHTTPTest, FaultsFailTheReadOnceAndARetryOnAGoodAnswerCompletes) {
  // One file over two pieces, so each piece's segment is a true range of it.
  Publish(SmallPieces(), {{"f", Repo_Bytes(8192, 11)}});
  HttpTestServer server;
  ASSERT_TRUE(Configure({{"type", "http"}, {"url", server.Url("/")}}));
  StorageHTTP_SetStallSeconds(1);
  struct Case {
    HttpTestFault fault;
    int32_t code;
    int32_t code_ex; // -1: any
  };
  const Case cases[] = {
      {HttpTestFault::kDrop, WEBGET_ERROR_NETWORK, -1},
      {HttpTestFault::kStall, WEBGET_ERROR_NETWORK, 28},
      {HttpTestFault::kLengthAbove, WEBGET_ERROR_NETWORK, -1},
      {HttpTestFault::kLengthBelow, WEBGET_ERROR_HASH_FAILURE, 0},
      {HttpTestFault::kExtraBytes, WEBGET_ERROR_SIZE_LIMIT, 0},
      {HttpTestFault::kChangedByte, WEBGET_ERROR_HASH_FAILURE, 0},
      {HttpTestFault::kNotFound, 404, 0},
      {HttpTestFault::kIgnoreRange, WEBGET_ERROR_RANGE_NOT_SUPPORTED, 0},
  };
  std::string bytes = content_.stream.substr(0, 8192);
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    server.SetFile("/f", bytes, c.fault);
    StorageRequest *request = Request(1);
    void *user = Start(request);
    Result result = Wait(user);
    EXPECT_EQ(result.codes.first, c.code);
    if (c.code_ex >= 0) {
      EXPECT_EQ(result.codes.second, c.code_ex);
    }
    EXPECT_EQ(Status("lastError"), c.code == WEBGET_ERROR_HASH_FAILURE ? 0 : c.code);
    // The failed bytes never count as data for the caller.
    if (c.code != WEBGET_ERROR_HASH_FAILURE) {
      EXPECT_EQ(StorageRequest_GetDataLength(request), 0);
    }
    WaitIdle();
    EXPECT_EQ(Calls(user).calls, 1);
    server.SetFile("/f", bytes);
    StorageRequest *again = Request(1);
    EXPECT_EQ(Read(again).codes, Codes(0, 0));
    EXPECT_TRUE(Data(again) == content_.PaddedPiece(1));
    EXPECT_EQ(Status("lastError"), 0);
  }
}

// A request is reused without clearing its buffer: a body one byte short
// leaves a hole inside the piece, which must not hold what the last read put
// there (here the right byte, which would hide the fault from the digest:
// without hash padding the compact layout counts every segment whole).
TEST_F(StorageHTTPTest, AShortSegmentKeepsNoByteOfTheLastReadInItsHole) {
  RepoOptions options = SmallPieces();
  options.hash_padding = false;
  Publish(options, {{"a", Repo_Bytes(3000, 21)}, {"b", Repo_Bytes(1000, 22)}});
  HttpTestServer server;
  ASSERT_TRUE(Configure({{"type", "http"}, {"url", server.Url("/")}}));
  std::string a = content_.stream.substr(0, 3000);
  ASSERT_NE(a.back(), '\0');
  server.SetFile("/a", a);
  server.SetFile("/b", content_.stream.substr(3000, 1000));
  StorageRequest *request = Request(0);
  ASSERT_EQ(Read(request).codes, Codes(0, 0));
  ASSERT_TRUE(Data(request) == content_.CompactPiece(0));
  server.SetFile("/a", a, HttpTestFault::kLengthBelow);
  StorageRequest_Reset(request);
  ASSERT_TRUE(StorageRequest_AddPiece(request, 0));
  ASSERT_TRUE(StorageRequest_AllocateBuffer(request));
  EXPECT_EQ(Read(request).codes, Codes(WEBGET_ERROR_HASH_FAILURE, 0));
  WaitIdle();
}

TEST_F(StorageHTTPTest, PauseAndResumeFetchTheSegmentAgainFromItsStart) {
  Publish(SmallPieces(), {{"f", Repo_Bytes(8192, 12)}});
  // What the server's threads use outlives the server.
  Gate gate;
  std::atomic<int> seen{0};
  std::string bytes = content_.stream.substr(0, 8192);
  HttpTestServer server;
  server.SetHandler([&](const HttpTestRequest &request) {
    // The first attempt is held until the test lets it go, long after the pause.
    if (seen++ == 0) gate.Wait();
    return HttpTestFileAnswer(request, bytes);
  });
  ASSERT_TRUE(Configure({{"type", "http"}, {"url", server.Url("/")}}));
  StorageRequest *request = Request(1);
  void *user = Start(request);
  // The server records a request once answered: the handler counts it as it comes.
  ASSERT_TRUE(harness_.PumpUntil([&] { return seen.load() >= 1; }));
  OnOwner([&] { Storage_SetPaused(storage_, false); });
  gate.Open();
  // Paused: the operation stays open.
  int rounds = 0;
  harness_.PumpUntil([&] { return ++rounds > 10; });
  EXPECT_EQ(Calls(user).calls, 0);
  OnOwner([&] { Storage_SetPaused(storage_, true); });
  Result result = Wait(user);
  EXPECT_EQ(result.codes, Codes(0, 0));
  EXPECT_TRUE(Data(request) == content_.PaddedPiece(1));
  WaitIdle();
  EXPECT_EQ(Calls(user).calls, 1);
  // The first attempt is recorded when its handler leaves the gate, which a
  // loaded machine may run after the second attempt has been answered.
  ASSERT_TRUE(server.WaitForRequests(2, 60)) << server.RequestCount();
  std::vector<HttpTestRequest> sent = server.Requests();
  EXPECT_EQ(sent.front().Header("Range"), "bytes=4096-8191");
  EXPECT_EQ(sent.back().Header("Range"), "bytes=4096-8191");
}

// The first attempt ends on the main thread while the owner thread is held;
// a pause and a resume then run before its result is read, so the result is
// stale and the segment is fetched again. Its bytes count once.
TEST_F(StorageHTTPTest, AResultOvertakenByPauseAndResumeCountsTheSegmentOnce) {
  Publish(SmallPieces(), {{"f", Repo_Bytes(8192, 12)}});
  std::string bytes = content_.stream.substr(0, 8192);
  // What the server's threads use outlives the server.
  Gate gate;
  HttpTestServer server;
  server.SetHandler([&](const HttpTestRequest &request) {
    gate.Wait();
    return HttpTestFileAnswer(request, bytes);
  });
  ASSERT_TRUE(Configure({{"type", "http"}, {"url", server.Url("/")}}));
  StorageRequest *request = Request(1);
  std::string expected = content_.PaddedPiece(1);
  std::atomic<bool> holding{false}, release{false};
  std::function<void()> hold = [&] {
    holding = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Storage_SetPaused(storage_, false);
    Storage_SetPaused(storage_, true);
  };
  void *user = Start(request);
  // The attempt is under way once the owner has read the operation. Its
  // answer waits at the gate until the owner is held: answered at once, its
  // result could reach the owner before the hold and be taken as current.
  ASSERT_TRUE(harness_.PumpUntil([&] { return gate.Waiting() == 1; }));
  EventQueue_Post(queue_, &hold, nullptr, 0, RunOnOwnerEvent, "storagehttp_test", __LINE__);
  ASSERT_TRUE(harness_.PumpUntil([&] { return holding.load(); }));
  gate.Open();
  // The body lands in the buffer on this thread; the end follows in the same pass.
  ASSERT_TRUE(harness_.PumpUntil([&] {
    return std::memcmp(request->buffer, expected.data(), expected.size()) == 0;
  }));
  for (int i = 0; i < 20; i++) harness_.PumpUntil([] { return true; });
  release = true;
  Result result = Wait(user);
  EXPECT_EQ(result.codes, Codes(0, 0));
  EXPECT_EQ(StorageRequest_GetDataLength(request), static_cast<int32_t>(expected.size()));
  EXPECT_TRUE(Data(request) == expected);
  WaitIdle();
  EXPECT_EQ(Calls(user).calls, 1);
  EXPECT_EQ(server.Requests().size(), 2u) << "the stale attempt's segment was fetched again";
}

// The web requests the sources make, so that a test can tell when an
// attempt ended on the main thread.
std::mutex g_made_lock;
std::vector<WebRequest *> g_made;

void RecordingFactory(std::unique_ptr<WebRequest> *out, const char *name, ClassLogHeader *parent) {
  WebRequest_New(out, name, parent);
  std::lock_guard<std::mutex> guard(g_made_lock);
  g_made.push_back(out->get());
}

// Records the requests made while it lives.
struct RecordMadeRequests {
  WebRequestFactory saved = *WebRequest_GetFactory();
  RecordMadeRequests() {
    std::lock_guard<std::mutex> guard(g_made_lock);
    g_made.clear();
    *WebRequest_GetFactory() = RecordingFactory;
  }
  ~RecordMadeRequests() { *WebRequest_GetFactory() = saved; }
};

// The piece source stores its object from the buffer's start, where the
// read's flags step takes the piece header off. An attempt that ended on
// the main thread while the owner thread was held, and that a pause and
// resume then made stale, must count none of its bytes: the header and the
// object are read from the restarted attempt alone. The stale attempt ends
// inside the header, right after it, inside the data or with the whole
// object; with pieces of 16 KiB, two whole objects overrun the buffer.
TEST_F(StorageHTTPTest, AnObjectOvertakenByPauseAndResumeIsReadFromTheRestartedAttemptAlone) {
  RepoOptions options;
  options.piece_size = 16384;
  Publish(options, {{"f", Repo_Bytes(32768, 15)}});
  const std::string object = Repo_PieceObject(content_, 1);
  const size_t cuts[] = {1, 3, 4, 5, 6, 7, 100, object.size() / 2, object.size()};
  // What the server's threads use outlives the server.
  std::vector<std::unique_ptr<Gate>> gates;
  for (size_t i = 0; i < sizeof(cuts) / sizeof(cuts[0]); ++i) gates.push_back(std::make_unique<Gate>());
  std::atomic<size_t> current{0};
  std::atomic<int> seen{0};
  HttpTestServer server;
  server.SetHandler([&](const HttpTestRequest &) {
    HttpTestResponse response;
    response.body = object;
    // The first attempt of a case is held, then answers with the object's
    // first bytes only: a complete answer, shorter than the object.
    if (seen++ == 0) {
      gates[current]->Wait();
      response.body = object.substr(0, cuts[current]);
    }
    return response;
  });
  Dictionary *config = AppConfig();
  ASSERT_TRUE(Configure({{"type", "httpPiece"}, {"url", server.Url("/")}, {"source", ""}}, config));
  Dictionary_Release(&config);
  RecordMadeRequests recording;
  std::atomic<bool> holding{false}, release{false};
  std::function<void()> hold = [&] {
    holding = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Storage_SetPaused(storage_, false);
    Storage_SetPaused(storage_, true);
  };
  for (size_t i = 0; i < sizeof(cuts) / sizeof(cuts[0]); ++i) {
    SCOPED_TRACE(cuts[i]);
    current = i;
    seen = 0;
    holding = false;
    release = false;
    StorageRequest *request = Request(1);
    void *user = Start(request);
    ASSERT_TRUE(harness_.PumpUntil([&] { return gates[i]->Waiting() == 1; }));
    EventQueue_Post(queue_, &hold, nullptr, 0, RunOnOwnerEvent, "storagehttp_test", __LINE__);
    ASSERT_TRUE(harness_.PumpUntil([&] { return holding.load(); }));
    gates[i]->Open();
    // One transfer serves every case; its attempt ends here, and its result
    // waits on the held owner thread.
    WebRequest *web = nullptr;
    {
      std::lock_guard<std::mutex> guard(g_made_lock);
      ASSERT_EQ(g_made.size(), 1u);
      web = g_made[0];
    }
    ASSERT_TRUE(harness_.PumpUntil([&] { return web->finished; }));
    release = true;
    Result result = Wait(user);
    EXPECT_EQ(result.codes, Codes(0, 0));
    EXPECT_TRUE(Data(request) == content_.PaddedPiece(1)) << StorageRequest_GetDataLength(request);
    WaitIdle();
    EXPECT_EQ(Calls(user).calls, 1);
    EXPECT_EQ(seen.load(), 2);
  }
}

TEST_F(StorageHTTPTest, StopWithFiftyTransfersInFlightCompletesEachOnceWithStopped) {
  RepoOptions options;
  options.piece_size = 1024;
  Publish(options, {{"f", Repo_Bytes(50 * 1024, 13)}});
  Gate gate;
  std::atomic<int> seen{0};
  std::string bytes = content_.stream;
  HttpTestServer server;
  server.SetHandler([&](const HttpTestRequest &request) {
    seen++;
    gate.Wait();
    return HttpTestFileAnswer(request, bytes);
  });
  ASSERT_TRUE(Configure({{"type", "http"}, {"url", server.Url("/")}}));
  std::vector<void *> users;
  for (int32_t k = 0; k < 50; ++k) users.push_back(Start(Request(k)));
  ASSERT_TRUE(harness_.PumpUntil([&] { return seen.load() >= 1; }));
  // Every read has its transfer before the stop.
  auto *source = static_cast<StorageHTTPSource *>(Storage_GetSourceObject(storage_));
  size_t transfers = 0;
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (transfers < 50 && std::chrono::steady_clock::now() < limit)
    OnOwner([&] { transfers = source->data.transfers.size(); });
  ASSERT_EQ(transfers, 50u);
  OnOwner([&] { Storage_Stop(storage_); });
  for (void *user : users) EXPECT_EQ(Wait(user).codes, Codes(WEBGET_ERROR_STORAGE, STORAGE_ERROR_STOPPED));
  gate.Open();
  WaitIdle();
  int rounds = 0;
  harness_.PumpUntil([&] { return ++rounds > 20; });
  for (void *user : users) EXPECT_EQ(Calls(user).calls, 1);
  // A read after the stop completes at once the same way.
  EXPECT_EQ(Read(Request(0)).codes, Codes(WEBGET_ERROR_STORAGE, STORAGE_ERROR_STOPPED));
}

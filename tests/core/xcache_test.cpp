// CDN cache statistics: the series read from header blocks (the three forms
// and the junk that is no series), the counters and totals they add to, and
// a run against nginx answering with add_header, whose ".xcache.json" is read
// back by python3.
#include "core/xcache.h"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <sys/wait.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/analytics.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/webrequest.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/temp_home.h"
#include "tests/support/webpool_harness.h"

namespace {

// The integer at the end of a path of keys; -1 when the path is missing.
int64_t At(Dictionary *dict, std::initializer_list<std::string> keys) {
  // The walk goes through the keys before the last as nested dictionaries, reusing dict as the
  // output of each step, and reads the last key as an integer. For {"h", "a1", "requests"} it
  // opens "h", then "a1", then reads "requests". A test that expects -1 is therefore checking that
  // a counter was not stored.
  std::vector<std::string> path(keys);
  for (size_t i = 0; i + 1 < path.size(); i++)
    if (dict == nullptr || !Dictionary_GetDictionary(dict, path[i].c_str(), &dict)) return -1;
  int64_t value = -1;
  if (dict == nullptr || !Dictionary_GetInt64(dict, path.back().c_str(), &value)) return -1;
  return value;
}

// Feeds header blocks straight to XCache_RecordResponse with a holder of its own, so these tests
// need no server and no installed holder.
class XCacheTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The totals live outside the holder, so a fresh holder alone would still show counts left by
    // an earlier test.
    XCache_ResetTotals();
    holder_ = XCache_Create();
  }
  void TearDown() override {
    // Uninstalling comes before the release, so that the installed holder is never one that has
    // been freed.
    XCache_Install(nullptr);
    XCache_Release(&holder_);
    XCache_ResetTotals();
  }
  // The status line and the closing blank line are added here, so each header passed in must end
  // with its own "\r\n"; an empty string gives a block with no headers.
  bool Record(const std::string &host, const std::string &headers) {
    return XCache_RecordResponse(holder_, host.c_str(), "HTTP/1.1 200 OK\r\n" + headers + "\r\n");
  }
  XCacheStats *holder_ = nullptr;
};

TEST_F(XCacheTest, RemoteVerdictFollowsTheEdgeVerdicts) {
  ASSERT_TRUE(Record("h", "X-Cache: MISS from a1\r\nX-Cache-Remote: HIT from a2\r\nContent-Length: 100\r\n"));
  EXPECT_EQ(At(holder_->stats, {"h", "a1", "MISS", "a2", "HIT", "requests"}), 1);
  EXPECT_EQ(At(holder_->stats, {"h", "a1", "MISS", "a2", "HIT", "bytes"}), 100);
  // The totals are keyed by host and verdicts alone: the server names a1 and a2 of the statistics
  // path do not appear.
  EXPECT_EQ(At(XCache_GetTotals(), {"h", "MISS", "HIT"}), 1);
  // The same series again adds up; a shorter one shares its prefix.
  ASSERT_TRUE(Record("h", "X-Cache: MISS from a1\r\nX-Cache-Remote: HIT from a2\r\nContent-Length: 20\r\n"));
  ASSERT_TRUE(Record("h", "X-Cache: MISS from a1\r\n"));
  EXPECT_EQ(At(holder_->stats, {"h", "a1", "MISS", "a2", "HIT", "requests"}), 2);
  // 100 from the first response plus 20 from the second.
  EXPECT_EQ(At(holder_->stats, {"h", "a1", "MISS", "a2", "HIT", "bytes"}), 120);
  EXPECT_EQ(At(holder_->stats, {"h", "a1", "MISS", "requests"}), 1);
  // The shorter series had no Content-Length, so "bytes" is absent there rather than stored as 0.
  EXPECT_EQ(At(holder_->stats, {"h", "a1", "MISS", "bytes"}), -1);
  EXPECT_EQ(At(XCache_GetTotals(), {"h", "MISS", "HIT"}), 2);
  // MISS is both the end of one series and the prefix of another. Its own count sits under
  // "requests", beside the HIT entry of the longer series.
  EXPECT_EQ(At(XCache_GetTotals(), {"h", "MISS", "requests"}), 1);
}

TEST_F(XCacheTest, SeriesForms) {
  struct Case {
    const char *headers;
    bool counted;
    std::vector<std::string> path; // host "h" first, "requests" last
    int64_t bytes;                 // -1: no "bytes"
  };
  // With X-Served-By, names and verdicts pair up by position: "x, y" with "MISS, HIT" gives x/MISS
  // then y/HIT, and a third name without a verdict is dropped. Without it, the name must follow
  // "from" in any case, later words are ignored, and repeated X-Cache lines extend one path in
  // order.
  const Case cases[] = {
      {"X-Served-By: x, y\r\nX-Cache: MISS, HIT\r\nContent-Length: 5\r\n", true,
       {"h", "x", "MISS", "y", "HIT"}, 5},
      {"X-Served-By: x, y, z\r\nX-Cache: MISS, HIT\r\n", true, {"h", "x", "MISS", "y", "HIT"}, -1},
      // A remote verdict without an edge one falls through to the plain form.
      {"X-Cache-Remote: HIT from r\r\nX-Cache: junk\r\n", false, {}, -1},
      {"X-Cache: HIT\r\n", false, {}, -1},
      {"X-Cache: HIT FROM e1\r\nX-Cache: MISS from e2 extra words\r\n", true,
       {"h", "e1", "HIT", "e2", "MISS"}, -1},
      {"X-Cache-Lookup: HIT from e\r\n", false, {}, -1},
      // Content-Length is decimal: a leading zero is no octal, hex is no number.
      {"X-Cache: HIT from d1\r\nContent-Length: 010\r\n", true, {"h", "d1", "HIT"}, 10},
      {"X-Cache: HIT from d2\r\nContent-Length: 0x10\r\n", true, {"h", "d2", "HIT"}, -1},
      {"X-Cache: HIT from d3\r\nContent-Length: -4\r\n", true, {"h", "d3", "HIT"}, -1},
      {"", false, {}, -1},
  };
  for (const Case &c : cases) {
    // A new holder for each case keeps the checks for an empty tree and for a count of exactly 1
    // independent of the cases before.
    XCache_Release(&holder_);
    holder_ = XCache_Create();
    EXPECT_EQ(Record("h", c.headers), c.counted) << c.headers;
    // A refused block must leave nothing behind, not even an entry for its host.
    if (!c.counted) {
      EXPECT_EQ(Dictionary_GetCount(holder_->stats), 0) << c.headers;
      continue;
    }
    // The path ends at the dictionary that holds the counters, so "requests" and "bytes" are
    // looked up in the level reached last.
    Dictionary *level = holder_->stats;
    for (const std::string &key : c.path)
      ASSERT_TRUE(Dictionary_GetDictionary(level, key.c_str(), &level)) << c.headers << " " << key;
    int64_t value = -1;
    EXPECT_TRUE(Dictionary_GetInt64(level, "requests", &value) && value == 1) << c.headers;
    // value still holds the request count from the check above, so a missing "bytes" is turned
    // into the table's -1 explicitly.
    if (!Dictionary_GetInt64(level, "bytes", &value)) value = -1;
    EXPECT_EQ(value, c.bytes) << c.headers;
  }
}

TEST_F(XCacheTest, HostileHeaderBlocksAreNotCounted) {
  std::string many;
  // 300 verdicts are past the accepted number, while the 20 at the end of this test are within it.
  for (int i = 0; i < 300; i++) many += "X-Cache: HIT from edge" + std::to_string(i) + "\r\n";
  EXPECT_FALSE(Record("h", many));
  // The same overlong field is tried as a verdict, as a server name and as an X-Served-By entry,
  // since each of them would become a key.
  std::string field(512, 'v');
  EXPECT_FALSE(Record("h", "X-Cache: " + field + " from e\r\n"));
  EXPECT_FALSE(Record("h", "X-Cache: HIT from " + field + "\r\n"));
  // Within the header's limit but longer than a stored key: never cut into another key.
  EXPECT_FALSE(Record("h", "X-Cache: HIT from " + std::string(200, 's') + "\r\n"));
  EXPECT_FALSE(Record("h", "X-Served-By: " + field + "\r\nX-Cache: HIT\r\n"));
  EXPECT_FALSE(Record(std::string(300, 'h'), "X-Cache: HIT from e\r\n"));
  // The explicit length of 20 takes in the NUL and the text after it; built from the bare literal,
  // the view would stop after "fr".
  EXPECT_FALSE(XCache_RecordResponse(holder_, "h", std::string_view("X-Cache: HIT fr\0om e", 20)));
  // One check covers all the refusals above, because they share this holder.
  EXPECT_EQ(Dictionary_GetCount(holder_->stats), 0);
  // A few dozen verdicts are still one path.
  std::string some;
  for (int i = 0; i < 20; i++) some += "X-Cache: HIT from e" + std::to_string(i) + "\r\n";
  EXPECT_TRUE(Record("h", some));
}

// ---- Against nginx ------------------------------------------------------------------

class XCacheNginx : public ::testing::Test {
protected:
  void SetUp() override {
    // Skipping leaves SetUp early, but TearDown still runs, then with holder_ null.
    if (!NginxPeer::Available()) GTEST_SKIP() << "no nginx";
    nginx_ = std::make_unique<NginxPeer>(harness_.home.Join("nginx"));
    // The file sizes, 100 and 7, are the byte counts the tests below expect per request.
    WriteTextFile(nginx_->content() + "/a.txt", std::string(100, 'a'));
    WriteTextFile(nginx_->content() + "/b.txt", std::string(7, 'b'));
    // The locations cover an edge verdict with a remote one, names paired with verdicts, a single
    // verdict, and an answer with no cache header at all.
    ASSERT_TRUE(nginx_->Start(
        "location = /a.txt { add_header X-Cache \"MISS from edge1\"; "
        "add_header X-Cache-Remote \"HIT from shield1\"; }\n"
        "location = /b.txt { add_header X-Served-By \"edge2, shield2\"; add_header X-Cache \"HIT, MISS\"; }\n"
        "location = /plain { add_header X-Cache \"TCP_HIT from squid7\"; return 200 \"x\"; }\n"
        "location = /none { return 204; }\n"));
    XCache_ResetTotals();
    holder_ = XCache_Create();
    // From here on the web requests record into this holder by themselves; the tests only fetch
    // and then look at it.
    XCache_Install(holder_);
  }
  void TearDown() override {
    XCache_Install(nullptr);
    XCache_Release(&holder_);
    XCache_ResetTotals();
  }
  // Fetches path under the name cdn.test, so that the answer counts as a remote host's.
  void Fetch(const std::string &path) {
    std::string port = std::to_string(nginx_->port());
    auto request = harness_.Make("http://cdn.test:" + port + path);
    ASSERT_TRUE(request->Submit());
    // A queued request has no transfer handle yet: made here, it is the one
    // the pool starts.
    ASSERT_EQ(WebRequest_Prepare(request.get(), nullptr), 0);
    // The entry has the form host:port:address, and its port must equal the one in the URL for
    // curl to use it instead of a name lookup.
    curl_slist *resolve = curl_slist_append(nullptr, ("cdn.test:" + port + ":127.0.0.1").c_str());
    curl_easy_setopt(request->handle, CURLOPT_RESOLVE, resolve);
    ASSERT_TRUE(harness_.RunToCompletion({request.get()}));
    // curl does not copy this list, so it has to stay alive until the transfer has finished.
    curl_slist_free_all(resolve);
    EXPECT_EQ(WebPoolHarness::Error(request.get()), 0) << path;
  }
  // Declared before nginx_, so it is destroyed after it: the server goes away before the home
  // directory it runs in.
  WebPoolHarness harness_;
  std::unique_ptr<NginxPeer> nginx_;
  XCacheStats *holder_ = nullptr;
};

TEST_F(XCacheNginx, StatisticsFileReadBackByPython) {
  // The host key includes the port.
  std::string host = "cdn.test:" + std::to_string(nginx_->port());
  for (const char *path : {"/a.txt", "/a.txt", "/b.txt", "/plain", "/none"}) Fetch(path);
  EXPECT_EQ(At(holder_->stats, {host, "edge1", "MISS", "shield1", "HIT", "requests"}), 2);
  EXPECT_EQ(At(holder_->stats, {host, "edge1", "MISS", "shield1", "HIT", "bytes"}), 200);
  EXPECT_EQ(At(XCache_GetTotals(), {host, "TCP_HIT"}), 1);

  std::string log_path = harness_.home.Join("run.log");
  // An existing command line is taken down before the one with the switch is set up; afterwards an
  // empty one is put in place if there was one before.
  bool had_line = CommandLine_GetArgv(nullptr) != nullptr;
  if (had_line) CommandLine_Uninit();
  CommandLine_Init("prog --xcache");
  Debug_SetFlags(DEBUG_FLAG_FILE | DEBUG_FLAG_COMMIT);
  // The log's path also decides where the statistics go: run.log leads to run.xcache.json in the
  // same directory.
  Log_Open(Log_Get(), "prog --xcache", log_path.c_str(), LOG_DEBUG);
  EXPECT_TRUE(XCache_Write(holder_));
  Debug_SetFlags(0);
  Log_Open(Log_Get(), "", nullptr, LOG_DEBUG);
  CommandLine_Uninit();
  if (had_line) CommandLine_Init("");
  // Both Dictionaries went to the log.
  std::string log = ReadTextFile(log_path);
  EXPECT_NE(log.find("TCP_HIT"), std::string::npos) << log;

  std::string json_path = harness_.home.Join("run.xcache.json");
  // A missing key raises an exception in the script, so a wrong tree shows as a non-zero exit
  // status as well as in the output.
  std::string script =
      "import json,sys\n"
      "d=json.load(open(sys.argv[1]))\n"
      "h=d[sys.argv[2]]\n"
      "a=h['edge1']['MISS']['shield1']['HIT']\n"
      "b=h['edge2']['HIT']['shield2']['MISS']\n"
      "p=h['squid7']['TCP_HIT']\n"
      "print(len(d), a['requests'], a['bytes'], b['requests'], b['bytes'], p['requests'], 'bytes' in p)\n";
  WriteTextFile(harness_.home.Join("check.py"), script);
  std::string command = "/usr/bin/python3 '" + harness_.home.Join("check.py") + "' '" + json_path +
                        "' '" + host + "'";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[256] = {};
  // Without any output the result is an empty string, which fails the comparison below with a
  // readable message.
  std::string out = fgets(line, sizeof(line), pipe) != nullptr ? line : "";
  EXPECT_EQ(pclose(pipe), 0);
  // One host in the file; edge1 with 2 requests and 200 bytes, edge2 with 1 and 7, squid7 with 1
  // and a "bytes" entry. The fetch of /none adds nothing.
  EXPECT_EQ(out, "1 2 200 1 7 1 True\n");
  // Indented by four spaces a level.
  EXPECT_NE(ReadTextFile(json_path).find("\n    \"" + host + "\""), std::string::npos);
}

TEST_F(XCacheNginx, WithoutTheSwitchNoFileIsWritten) {
  Fetch("/plain");
  std::string log_path = harness_.home.Join("quiet.log");
  bool had_line = CommandLine_GetArgv(nullptr) != nullptr;
  if (had_line) CommandLine_Uninit();
  // "--xcachex" merely begins with the switch, so matching by prefix would write the file and fail
  // this test.
  CommandLine_Init("prog --xcachex");
  Debug_SetFlags(DEBUG_FLAG_FILE | DEBUG_FLAG_COMMIT);
  Log_Open(Log_Get(), "prog", log_path.c_str(), LOG_DEBUG);
  // The call still succeeds and still logs the statistics; the switch governs just the JSON file.
  EXPECT_TRUE(XCache_Write(holder_));
  CommandLine_Uninit();
  if (had_line) CommandLine_Init("");
  Debug_SetFlags(0);
  Log_Open(Log_Get(), "", nullptr, LOG_DEBUG);
  EXPECT_NE(ReadTextFile(log_path).find("squid7"), std::string::npos);
  EXPECT_EQ(ReadTextFile(harness_.home.Join("quiet.xcache.json")), "");
}

TEST_F(XCacheNginx, OneAnalyticsEventPerCountedSeries) {
  for (const char *path : {"/a.txt", "/a.txt", "/b.txt"}) Fetch(path);
  // Clears the analytics state first, because the list below is compared as a whole and an event
  // queued earlier would break it.
  Analytics_Uninit();
  EXPECT_TRUE(XCache_SendAnalytics(holder_));
  Dictionary *list = Dictionary_Create();
  Analytics_MoveQueued(list);
  std::vector<std::string> events;
  for (int32_t i = 0; i < Dictionary_GetCount(list); i++) {
    Dictionary *event = nullptr;
    ASSERT_TRUE(Dictionary_GetDictionaryAtIndex(list, i, &event));
    // The defaults make a missing field visible in the compared text, as an empty word or -1.
    const char *name = "", *host = "", *from = "", *verb = "";
    int64_t value = -1, bytes = -1;
    Dictionary_GetString(event, "event", &name);
    Dictionary_GetString(event, "host", &host);
    Dictionary_GetString(event, "from", &from);
    Dictionary_GetString(event, "verb", &verb);
    Dictionary_GetInt64(event, "value", &value);
    Dictionary_GetInt64(event, "bytes", &bytes);
    // The fields are copied into a string of their own here, before the list that holds the events
    // is released.
    events.push_back(std::string(name) + " " + host + " " + from + " " + verb + " " +
                     std::to_string(value) + " " + std::to_string(bytes));
  }
  Dictionary_Release(&list);
  Analytics_Uninit();
  std::string host = "cdn.test:" + std::to_string(nginx_->port());
  // Names and verdicts are each joined by commas in path order. The two fetches of /a.txt make one
  // event with value 2 and 200 bytes, not two events.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "WebGetXCache " + host + " edge1,shield1 MISS,HIT 2 200",
                        "WebGetXCache " + host + " edge2,shield2 HIT,MISS 1 7",
                    }));
  // With no series counted there is nothing to send, which is reported as false.
  XCacheStats *empty = XCache_Create();
  EXPECT_FALSE(XCache_SendAnalytics(empty));
  XCache_Release(&empty);
}

} // namespace

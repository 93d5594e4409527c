/*
 * Runs SkinHandler_HandleRequest against small skins and checks what comes back through the
 * transport. A test fills TestRoute::request, Handle passes the URL on, and the Test_ callbacks
 * write status, headers and body into the same TestRoute, where the expectations read them. The
 * fixtures differ in where content comes from: a directory, a zip archive in a skin store, or a
 * section of an ELF file. Skin path, access mask, web server configuration and notification centre
 * are shared by the whole process, so SetUp and TearDown must bracket each test. The last tests
 * swap TestRoute for SkinHostRoute and compare its finished header block.
 */
#include "skin/skinhandler.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/date.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/executable.h"
#include "core/notification.h"
#include "core/thread.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/skin_fixtures.h"
#include "tests/support/skin_store.h"
#include "tests/support/temp_home.h"

namespace {

// HTTP header names ignore case, so the map must as well: a lookup of "range" has to find an entry
// stored as "Range". Two spellings that differ in case are one key.
struct NoCase {
  bool operator()(const std::string &a, const std::string &b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

// A transport that records what the handler answers. SendStatus answers
// true below 400, the way the host's route does.
struct TestRoute {
  // Must stay the first member. AsTest turns a SkinHandler pointer back into its TestRoute by a
  // plain cast, which holds only while both have the same address.
  SkinHandler handler;
  std::map<std::string, std::string, NoCase> request;
  int send_status_calls = 0;
  std::string name;
  // The -1 defaults mean that no status was sent. They keep a missing SendStatus apart from an
  // answer with an explicit length of 0, which the refusal tests expect.
  int32_t status = -1;
  int64_t start = -1;
  int64_t length = -1;
  // A list and not a map, so that a header set twice shows up twice. Header() then returns the
  // first of them.
  std::vector<std::pair<std::string, std::string>> headers;
  bool buffer_sent = false;
  std::string body;

  TestRoute();
  // Returns "" both for an absent header and for an empty value; use HasHeader where the
  // difference matters.
  std::string Header(const std::string &key) const {
    for (const auto &[name_, value] : headers)
      if (strcasecmp(name_.c_str(), key.c_str()) == 0) return value;
    return "";
  }
  bool HasHeader(const std::string &key) const {
    for (const auto &header : headers)
      if (strcasecmp(header.first.c_str(), key.c_str()) == 0) return true;
    return false;
  }
};

// Valid only for a handler embedded in a TestRoute, since nothing verifies the type at run time.
TestRoute *AsTest(SkinHandler *handler) { return reinterpret_cast<TestRoute *>(handler); }

// Copies the value with its terminating NUL, so size must exceed the length: a 9-character value
// needs a size of 10. With 9 the call answers false and leaves the buffer untouched, just as for a
// missing header.
bool Test_GetRequestHeader(SkinHandler *handler, const char *name, char *buffer, int32_t size) {
  auto found = AsTest(handler)->request.find(name);
  if (found == AsTest(handler)->request.end()) return false;
  if (static_cast<int32_t>(found->second.size()) >= size) return false;
  memcpy(buffer, found->second.c_str(), found->second.size() + 1);
  return true;
}

// Each call overwrites the previous answer, so send_status_calls is what reveals a second status
// for one request.
bool Test_SendStatus(SkinHandler *handler, const char *name, int32_t status, int64_t start,
                     int64_t length) {
  TestRoute *route = AsTest(handler);
  route->send_status_calls++;
  route->name = name;
  route->status = status;
  route->start = start;
  route->length = length;
  return status < 400;
}

void Test_SetHeader(SkinHandler *handler, const char *name, const char *value) {
  AsTest(handler)->headers.emplace_back(name, value);
}

// Takes the byte count from the length stored by Test_SendStatus, so the status has to be sent
// first. The -1 default would turn into a huge count in the cast to size_t.
void Test_SendBuffer(SkinHandler *handler, char **buffer) {
  TestRoute *route = AsTest(handler);
  route->buffer_sent = true;
  route->body.assign(*buffer, static_cast<size_t>(route->length));
  // The callback owns the buffer once it is called. It is freed here, after the bytes were copied
  // into body.
  SkinApp_FreeBuffer(buffer);
}

// Initialised by position: the order has to follow the members of SkinHandlerRoute.
const SkinHandlerRoute kTestRoute = {Test_GetRequestHeader, Test_SendStatus, Test_SetHeader,
                                     Test_SendBuffer};

// Defined down here because kTestRoute needs the callbacks, and those need the complete TestRoute.
// The table is static, so the pointer outlives every route.
TestRoute::TestRoute() { handler.route = &kTestRoute; }

// The read that returns false may still have delivered the last bytes, hence the second append
// after the loop. This needs SkinFile_Read to set got on that call too, to 0 if nothing came; a
// stale count would append the previous chunk twice.
std::string ReadAll(SkinFile *file) {
  std::string out;
  char buffer[4096];
  int32_t got = 0;
  while (SkinFile_Read(file, buffer, sizeof(buffer), &got)) out.append(buffer, static_cast<size_t>(got));
  out.append(buffer, static_cast<size_t>(got));
  return out;
}

// Gives the date in the form the headers use, so that tests can compare whole strings. RFC 1123
// text such as "Sun, 06 Nov 1994 08:49:37 GMT" has 29 characters, well within the buffer.
std::string HttpDate(double seconds) {
  char text[64];
  EXPECT_TRUE(Core_FormatDate(seconds, CORE_DATE_RFC1123, text, sizeof(text)));
  return text;
}

// One received NewAuthCode notification. Values the dictionary lacks keep their defaults, so an
// empty code means that none was reported.
struct Note {
  std::string sender;
  bool successful = false;
  std::string code;
  std::string query_code;
  std::string query_state;
};

// Observer callback; user is the address of the fixture's notes_ vector. The code is read both
// from the top level and from the parsed query, because the notification carries it in both
// places.
bool RecordNote(void *user, const char *, const char *, const char *sender, Dictionary *info) {
  Note note;
  note.sender = sender;
  // A notification without a dictionary is still recorded, with the defaults, so that the tests
  // count it.
  if (info != nullptr) {
    Dictionary_GetBoolean(info, "successful", &note.successful);
    const char *text = nullptr;
    if (Dictionary_GetString(info, "code", &text)) note.code = text;
    if (Dictionary_GetStringPath(info, "query.code", &text)) note.query_code = text;
    if (Dictionary_GetStringPath(info, "query.state", &text)) note.query_state = text;
  }
  static_cast<std::vector<Note> *>(user)->push_back(note);
  return true;
}

// A skin directory with the files the cases ask for, selected as the skin;
// the main thread's runtime for the notifications of the OAuth page.
class SkinHandlerTest : public ::testing::Test {
protected:
  // Thread and event queue come up before the notification centre that is used with them; TearDown
  // takes them down in the reverse order.
  void SetUp() override {
    Thread_Init();
    EventQueue_InitGlobal();
    NotificationCenter_Init();
    NotificationCenter_AddObserver("SkinApp", "NewAuthCode", &notes_, RecordNote);
    skin_.Write("index.html", "<html>index</html>");
    // With 1000 bytes the last offset is 999, which keeps the numbers in the range tests easy to
    // follow.
    skin_.Write("data.bin", SkinFixture_Pattern(1000));
    skin_.Write("empty.txt", "");
    // The same file name in a subdirectory and at the top: the first is ordinary content, the
    // second is refused.
    skin_.Write("pages/app.json", "{\"nested\":true}");
    skin_.Write("app.json", "{\"secret\":1}");
    skin_.Write("app.yaml", "secret: 1");
    // A real file beside the skin, so that a request climbing out of it would have something to
    // find.
    outside_.Write("outside.txt", "not part of the skin");
    ASSERT_TRUE(SkinFile_SetSkinPath(skin_.root().c_str()));
  }
  // Puts the shared settings back for the next test. A mask of 0 lifts the access restriction, as
  // the AccessMask test shows.
  void TearDown() override {
    SkinFile_Unload();
    SkinHandler_SetAccessMask(0);
    SkinHandler_SetWebServerConfig(nullptr);
    SkinApp_Shutdown();
    // Names the same observer as in SetUp, user pointer included, and has to run while notes_
    // still exists.
    NotificationCenter_RemoveObserver("SkinApp", "NewAuthCode", &notes_, RecordNote);
    NotificationCenter_Uninit();
    EventQueue_UninitGlobal();
    Thread_Uninit();
  }
  // Answers url; the body of a file answer is read into route->body.
  bool Handle(TestRoute *route, const std::string &url, const char *query = nullptr,
              bool allow_gzip = true) {
    // Stays null when the answer has no file behind it, as with refusals, redirects and the data
    // store. Otherwise the caller owns the file and must release it.
    SkinFile *file = nullptr;
    bool answer = SkinHandler_HandleRequest(&route->handler, url.c_str(), query, allow_gzip, &file);
    if (file != nullptr) {
      // A file may come only with a successful answer; after a refusal nobody would read or
      // release it.
      EXPECT_TRUE(answer);
      route->body = ReadAll(file);
      SkinFile_Release(&file);
    }
    return answer;
  }
  // The OAuth page's notifications are not delivered while the request runs. Tests must call this
  // before they look at notes_: it flushes the event queue first and then lets the notification
  // centre process what is pending.
  void DeliverNotes() {
    EventQueue_Flush(nullptr);
    NotificationCenter_Process();
  }

  TempTree skin_;
  TempTree outside_;
  // Its address is registered with the notification centre in SetUp.
  std::vector<Note> notes_;
};

// The top-level app.json and app.yaml answer 403 in any case and by any path that resolves to
// them: "pages/../App.Json" loses "pages/.." and leaves App.Json. An empty name or a missing file
// answers 404.
TEST_F(SkinHandlerTest, RefusedNames) {
  struct Case {
    const char *url;
    int32_t status;
  };
  const Case cases[] = {
      {"https://skin.test/", 404},
      {"https://skin.test", 404},
      {"/", 404},
      {"https://skin.test/APP.JSON", 403},
      {"https://skin.test/app.yaml?x=1", 403},
      {"https://skin.test/./app.json", 403},
      {"https://skin.test/pages/../App.Json", 403},
      {"https://skin.test//app.json", 403},
      {"https://skin.test/.\\app.json", 403},
      {"https://skin.test/missing.html", 404},
      {"https://skin.test/../", 404},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    TestRoute route;
    EXPECT_FALSE(Handle(&route, c.url));
    EXPECT_EQ(route.status, c.status);
    // Exactly one status per request: a refusal must not be followed by a second answer.
    EXPECT_EQ(route.send_status_calls, 1);
    EXPECT_EQ(route.length, 0);
    EXPECT_TRUE(route.headers.empty());
    EXPECT_TRUE(route.body.empty());
  }
  // A name that climbs out of the skin directory finds nothing there.
  std::string outside = "../" + outside_.root().substr(outside_.root().rfind('/') + 1) + "/outside.txt";
  TestRoute route;
  // For an outside root of /tmp/x1 the name is "../x1/outside.txt". It would reach a real file if
  // ".." were followed, provided both trees lie in the same directory.
  EXPECT_FALSE(Handle(&route, "https://skin.test/" + outside));
  EXPECT_EQ(route.status, 404);
  // Only the application configuration at the top is protected.
  TestRoute nested;
  EXPECT_TRUE(Handle(&nested, "https://skin.test/pages/app.json"));
  EXPECT_EQ(nested.status, 200);
  EXPECT_EQ(nested.body, "{\"nested\":true}");
}

// Names are percent-decoded once, after the dot segments were resolved: an
// escape spells a character of a name, never a separator, a dot segment or a
// NUL, so nothing outside the skin and nothing protected is reached by
// spelling it differently.
TEST_F(SkinHandlerTest, EncodedNames) {
  skin_.Write("my page.html", "spaced");
  // C3 A9 is the UTF-8 form of one accented letter. The cases ask for it both escaped and as raw
  // bytes.
  skin_.Write("caf\xC3\xA9.html", "utf-8 name");
  skin_.Write("pages/a+b.txt", "plus stays");
  // Makes the single decoding visible: "%252e%252e" becomes "%2e%2e", which is this file. A second
  // pass would turn it into "..".
  skin_.Write("%2e%2e", "literally named");
  struct Case {
    std::string url;
    int32_t status;
    const char *body;
  };
  const std::string outside_dir = outside_.root().substr(outside_.root().rfind('/') + 1);
  const Case cases[] = {
      {"https://skin.test/my%20page.html", 200, "spaced"},
      {"https://skin.test/caf%C3%A9.html", 200, "utf-8 name"},
      {"https://skin.test/caf\xC3\xA9.html", 200, "utf-8 name"},
      {"https://skin.test/pages/a+b.txt", 200, "plus stays"},
      {"https://skin.test/pages%2Fapp.json", 404, ""},
      {"https://skin.test/pages%2fapp.json", 404, ""},
      {"https://skin.test/pages%5capp.json", 404, ""},
      {"https://skin.test/%2e%2e/" + outside_dir + "/outside.txt", 404, ""},
      {"https://skin.test/%2E%2E%2F" + outside_dir + "%2Foutside.txt", 404, ""},
      {"https://skin.test/pages/%2e%2e/app.json", 404, ""},
      {"https://skin.test/%2e/app.json", 404, ""},
      {"https://skin.test/index.html%00.png", 404, ""},
      {"https://skin.test/app%2ejson", 403, ""},
      {"https://skin.test/%61pp.yaml", 403, ""},
      // Decoded once: the second layer of escapes is part of the name.
      {"https://skin.test/%252e%252e", 200, "literally named"},
  };
  // Protected names are compared after decoding: "%61pp.yaml" and "app%2ejson" become app.yaml and
  // app.json and answer 403. In "%2e/app.json" the escape would form a whole dot segment, so that
  // name is refused with 404 instead.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    TestRoute route;
    EXPECT_EQ(Handle(&route, c.url), c.status < 400);
    EXPECT_EQ(route.status, c.status);
    EXPECT_EQ(route.body, c.body);
  }
}

// Query and fragment are cut off before the lookup, so "data.bin?v=2#top" is served and reported
// as data.bin.
TEST_F(SkinHandlerTest, WholeFileWithNoCacheHeaders) {
  TestRoute route;
  // The client accepts gzip here, so the missing Content-Encoding below is due to the file being
  // on disk.
  route.request["Accept-Encoding"] = "gzip, deflate";
  ASSERT_TRUE(Handle(&route, "https://skin.test/data.bin?v=2#top"));
  EXPECT_EQ(route.status, 200);
  EXPECT_EQ(route.name, "data.bin");
  EXPECT_EQ(route.start, 0);
  EXPECT_EQ(route.length, 1000);
  EXPECT_EQ(route.body, SkinFixture_Pattern(1000));
  // On disk nothing is served as gzip.
  EXPECT_FALSE(route.HasHeader("Content-Encoding"));
  EXPECT_FALSE(route.HasHeader("Content-Range"));
  EXPECT_EQ(route.Header("Last-Modified"),
            HttpDate(static_cast<double>(ModifiedSecondsOf(skin_.Path("data.bin")))));
  EXPECT_EQ(route.Header("Pragma"), "no-cache");
  EXPECT_EQ(route.Header("Cache-Control"), "no-cache");
  // Requires only a date that can be parsed; its value is left open.
  EXPECT_GT(Core_ParseDate(route.Header("Expires").c_str()), 0);
}

// Both ends of a range are inclusive, so "bytes=10-19" has 19 - 10 + 1 = 10 bytes. A leading minus
// counts from the end: "bytes=-100" starts at 1000 - 100 = 900.
TEST_F(SkinHandlerTest, Ranges) {
  struct Case {
    const char *range;
    int32_t status;
    int64_t start;
    int64_t length;
    // Null marks a case that must be refused.
    const char *content_range;
  };
  const Case cases[] = {
      {"bytes=-100", 206, 900, 100, "bytes 900-999/1000"},
      {"bytes=100-", 206, 100, 900, "bytes 100-999/1000"},
      {"bytes=0-0", 206, 0, 1, "bytes 0-0/1000"},
      {"bytes=10-19", 206, 10, 10, "bytes 10-19/1000"},
      {"bytes=999-", 206, 999, 1, "bytes 999-999/1000"},
      // Past the end: cut to the file, as RFC 7233 has it.
      {"bytes=990-5000", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=-5000", 206, 0, 1000, "bytes 0-999/1000"},
      // Unsatisfiable or malformed.
      {"bytes=1000-", 416, 0, 0, nullptr},
      {"bytes=5000-6000", 416, 0, 0, nullptr},
      {"bytes=20-10", 416, 0, 0, nullptr},
      {"bytes=abc", 416, 0, 0, nullptr},
      {"items=0-10", 416, 0, 0, nullptr},
  };
  // Each answer is compared with its slice of this copy. ReadAll does not know where a range ends,
  // so the body is cut to the range's length before comparing.
  const std::string data = SkinFixture_Pattern(1000);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.range);
    TestRoute route;
    route.request["Range"] = c.range;
    bool answer = Handle(&route, "https://skin.test/data.bin");
    EXPECT_EQ(route.status, c.status);
    EXPECT_EQ(route.start, c.start);
    EXPECT_EQ(route.length, c.length);
    if (c.content_range == nullptr) {
      EXPECT_FALSE(answer);
      // A 416 answer carries no headers at all, not even a Content-Range with the file's size.
      EXPECT_TRUE(route.headers.empty());
      continue;
    }
    EXPECT_TRUE(answer);
    EXPECT_EQ(route.Header("Content-Range"), c.content_range);
    // The file is handed over at the first byte of the range.
    EXPECT_EQ(route.body.substr(0, static_cast<size_t>(c.length)),
              data.substr(static_cast<size_t>(c.start), static_cast<size_t>(c.length)));
  }
}

// The first request fetches the file's own Last-Modified text, which is then sent back unchanged
// as a browser would do.
TEST_F(SkinHandlerTest, IfModifiedSince) {
  TestRoute first;
  ASSERT_TRUE(Handle(&first, "https://skin.test/index.html"));
  const std::string last_modified = first.Header("Last-Modified");
  ASSERT_FALSE(last_modified.empty());
  // Derived from the header and not from the file system, so the offsets of 60 seconds are
  // relative to the time the client was told.
  const double modified = Core_ParseDate(last_modified.c_str());

  struct Case {
    std::string since;
    int32_t status;
  };
  // An equal or later date means the client's copy is current and gives 304. An earlier date gives
  // 200, and a date that cannot be parsed is ignored and gives 200 too.
  const Case cases[] = {
      {last_modified, 304},          // the time the file was sent with
      {HttpDate(modified + 60), 304},
      {HttpDate(modified - 60), 200},
      {"not a date", 200},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.since);
    TestRoute route;
    route.request["If-Modified-Since"] = c.since;
    // A 304 is below 400, so it counts as answered although it has no body.
    EXPECT_TRUE(Handle(&route, "https://skin.test/index.html"));
    EXPECT_EQ(route.status, c.status);
    if (c.status == 304) {
      EXPECT_EQ(route.length, 0);
      EXPECT_TRUE(route.headers.empty());
    } else {
      // The length of "<html>index</html>": 6 + 5 + 7 characters.
      EXPECT_EQ(route.length, 18);
    }
  }
}

// A range on an empty file is ignored: the answer is 200 and not 206 or 416. Last-Modified and the
// no-cache headers are left out as well.
TEST_F(SkinHandlerTest, EmptyFileHasNoHeaders) {
  TestRoute route;
  route.request["Range"] = "bytes=0-10";
  EXPECT_TRUE(Handle(&route, "https://skin.test/empty.txt"));
  EXPECT_EQ(route.status, 200);
  EXPECT_EQ(route.length, 0);
  EXPECT_TRUE(route.headers.empty());
}

TEST_F(SkinHandlerTest, RouteThatRefusesTheFileGetsItReleased) {
  // The host route answers false from 400 on; a 416 after a failed seek and
  // every other refusal leave no file behind (the sanitizer sees a leak).
  TestRoute route;
  // The file exists, but offset 5000 lies beyond its 1000 bytes.
  route.request["Range"] = "bytes=5000-";
  // Calls the handler directly, without Handle, so that the returned pointer itself can be
  // examined.
  SkinFile *file = nullptr;
  EXPECT_FALSE(SkinHandler_HandleRequest(&route.handler, "https://skin.test/data.bin", nullptr,
                                         true, &file));
  EXPECT_EQ(file, nullptr);
}

TEST_F(SkinHandlerTest, AccessMask) {
  // A mask of 0 allows everything; any other value allows just the bits it contains. The OAuth
  // page has no case of its own: it goes along with the files bit, as the third row shows.
  struct Case {
    uint8_t mask;
    bool files;
    bool oauth;
  };
  Dictionary *config = Dictionary_Create();
  // Only the path of this URL, "oauth", matters for matching; the requests below use another host.
  Dictionary_SetStringPath(config, "oauth.redirectUrl", "http://127.0.0.1:1/oauth");
  SkinHandler_SetWebServerConfig(config);
  // The test gives up its reference at once, and the redirect path must keep working in the
  // requests that follow.
  Dictionary_Release(&config);
  const Case cases[] = {
      {0, true, true},
      {SKINHANDLER_ACCESS_FILES, true, true},
      {SKINHANDLER_ACCESS_INSTANCES | SKINHANDLER_ACCESS_DATASTORE, false, false},
  };
  for (const Case &c : cases) {
    // The cast makes the trace print a number; a uint8_t would be printed as a character.
    SCOPED_TRACE(static_cast<int>(c.mask));
    SkinHandler_SetAccessMask(c.mask);
    EXPECT_EQ(SkinHandler_IsAllowed(SKINHANDLER_ACCESS_FILES), c.files);
    TestRoute file;
    Handle(&file, "https://skin.test/index.html");
    // What the mask bars looks like a missing file, 404, and not like the protected configuration,
    // 403.
    EXPECT_EQ(file.status, c.files ? 200 : 404);
    TestRoute oauth;
    Handle(&oauth, "https://skin.test/oauth?code=1");
    EXPECT_EQ(oauth.status, c.oauth ? 200 : 404);
    // The application configuration stays refused whatever the mask.
    TestRoute config_route;
    Handle(&config_route, "https://skin.test/app.json");
    EXPECT_EQ(config_route.status, 403);
  }
}

TEST_F(SkinHandlerTest, OAuthRedirectPage) {
  Dictionary *config = Dictionary_Create();
  // Scheme, host, port and the leading slash are dropped, which leaves "auth/Done" as the redirect
  // path.
  Dictionary_SetStringPath(config, "oauth.redirectUrl", "http://127.0.0.1:5000/auth/Done");
  Dictionary_SetStringPath(config, "oauth.successUrl", "https://app.test/welcome");
  SkinHandler_SetWebServerConfig(config);
  EXPECT_STREQ(SkinHandler_GetOAuthRedirectPath(), "auth/Done");
  // The page is made reachable for outside clients.
  Dictionary *paths = nullptr;
  // The list was added to the very dictionary passed in, which is why the test keeps its own
  // reference to config until later.
  ASSERT_TRUE(Dictionary_GetList(config, "externalPaths", &paths));
  const char *path = nullptr;
  ASSERT_TRUE(Dictionary_GetString(paths, "#accessiblePath", &path));
  EXPECT_STREQ(path, "auth/Done");

  // A code: 302 to the success URL, and the page hears of the code.
  TestRoute route;
  // The path is matched without regard to case, while the name sent with the status keeps the
  // spelling of the request.
  EXPECT_TRUE(Handle(&route, "https://skin.test/AUTH/done?code=abc&state=s1"));
  EXPECT_EQ(route.status, 302);
  EXPECT_EQ(route.name, "AUTH/done");
  EXPECT_EQ(route.Header("location"), "https://app.test/welcome");
  DeliverNotes();
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].sender, SkinApp_GetInstanceId());
  EXPECT_TRUE(notes_[0].successful);
  EXPECT_EQ(notes_[0].code, "abc");
  EXPECT_EQ(notes_[0].query_code, "abc");
  EXPECT_EQ(notes_[0].query_state, "s1");

  // The separate query wins over the URL's own.
  TestRoute separate;
  EXPECT_TRUE(Handle(&separate, "https://skin.test/auth/Done?code=old", "code=new"));
  DeliverNotes();
  ASSERT_EQ(notes_.size(), 2u);
  EXPECT_EQ(notes_[1].code, "new");

  // No code and no error URL: 400 without a location, reported as failed.
  TestRoute denied;
  // A query without a code still fires a notification, with successful false, so a waiting page
  // learns of the refusal.
  EXPECT_FALSE(Handle(&denied, "https://skin.test/auth/Done?error=access_denied"));
  EXPECT_EQ(denied.status, 400);
  EXPECT_FALSE(denied.HasHeader("location"));
  DeliverNotes();
  ASSERT_EQ(notes_.size(), 3u);
  EXPECT_FALSE(notes_[2].successful);

  // Without a query at all: 400 and nothing fired.
  TestRoute bare;
  EXPECT_FALSE(Handle(&bare, "https://skin.test/auth/Done"));
  EXPECT_EQ(bare.status, 400);
  DeliverNotes();
  // The count stays at 3, which proves that the bare request added no notification.
  EXPECT_EQ(notes_.size(), 3u);
  Dictionary_Release(&config);

  // Without a success URL a code answers 200.
  Dictionary *plain = Dictionary_Create();
  // The redirect URL may also be a plain path. This configuration replaces the former one, so its
  // success URL no longer applies.
  Dictionary_SetStringPath(plain, "oauth.redirectUrl", "/cb");
  SkinHandler_SetWebServerConfig(plain);
  Dictionary_Release(&plain);
  TestRoute ok;
  EXPECT_TRUE(Handle(&ok, "https://skin.test/cb?code=xyz"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_FALSE(ok.HasHeader("location"));
}

TEST_F(SkinHandlerTest, OAuthLocationIsExpandedAndNeverCut) {
  // Holds 63 characters and the NUL: enough for the error URL with 31, too small for the success
  // URL with 70.
  char location[64];
  Dictionary *config = Dictionary_Create();
  Dictionary_SetStringPath(config, "oauth.redirectUrl", "/cb");
  Dictionary_SetStringPath(config, "oauth.errorUrl", "https://app.test/{nosuch}/error");
  Dictionary_SetStringPath(config, "oauth.successUrl",
                           "https://app.test/a-success-url-that-is-longer-than-the-location-buffer");
  SkinHandler_SetWebServerConfig(config);
  Dictionary_Release(&config);
  // The query may start with "?", as here, or without it, as in the next call. The unknown
  // placeholder {nosuch} stays in the location as written.
  EXPECT_EQ(SkinHandler_HandleOAuthRedirect("?error=x", location, sizeof(location)), 302);
  EXPECT_STREQ(location, "https://app.test/{nosuch}/error");
  // A location that does not fit is not sent at all.
  EXPECT_EQ(SkinHandler_HandleOAuthRedirect("code=1", location, sizeof(location)), 200);
  // The buffer still held the error URL, so the empty string shows that it was cleared. The status
  // drops from 302 to 200, because a redirect needs a location.
  EXPECT_STREQ(location, "");
}

// ---- Skins in a skin store ---------------------------------------------------------

class SkinHandlerZipTest : public SkinHandlerTest {
protected:
  // Builds on the directory fixture and then exchanges its skin for an archive with one compressed
  // and one stored entry, both carrying the same fixed time.
  void SetUp() override {
    SkinHandlerTest::SetUp();
    SkinFile_Unload();
    std::string archive = SkinZip_Build({{"page.html", SkinFixture_Text(50000), true, 1600000000},
                                         {"stored.bin", SkinFixture_Pattern(3000), false, 1600000000}});
    ASSERT_FALSE(archive.empty());
    std::string store = store_tree_.Write("skin.store", SkinStore_Build(archive));
    ASSERT_TRUE(SkinFile_SetSkinPath(store.c_str()));
    // Gzip is not served from disk, so the tests below would mean nothing if the store were opened
    // in disk mode.
    ASSERT_FALSE(SkinFile_IsDiskMode());
  }
  TempTree store_tree_;
};

TEST_F(SkinHandlerZipTest, GzipWhenAcceptedAndNeverWithARange) {
  const std::string text = SkinFixture_Text(50000);
  TestRoute gzip;
  // The encoding is found although it is in capitals and not first in the list.
  gzip.request["Accept-Encoding"] = "deflate, GZIP";
  // Asks for Page.html while the archive holds page.html: entry names are matched without regard
  // to case.
  ASSERT_TRUE(Handle(&gzip, "https://skin.test/Page.html"));
  EXPECT_EQ(gzip.status, 200);
  EXPECT_EQ(gzip.Header("Content-Encoding"), "gzip");
  // With gzip the length sent is that of the compressed bytes and not the 50000 of the text.
  EXPECT_EQ(gzip.length, static_cast<int64_t>(gzip.body.size()));
  EXPECT_LT(gzip.length, 50000);
  std::string inflated;
  ASSERT_TRUE(SkinFixture_Gunzip(gzip.body, &inflated));
  EXPECT_EQ(inflated, text);

  // Each case takes away one condition for gzip: no range, the caller's consent, the client's
  // consent. Any one missing gives the plain text.
  struct Case {
    const char *what;
    bool allow_gzip;
    const char *accept;
    const char *range;
  };
  const Case plain_cases[] = {
      {"range", true, "gzip", "bytes=100-"},
      {"caller refuses gzip", false, "gzip", nullptr},
      {"client does not ask", true, "deflate", nullptr},
  };
  for (const Case &c : plain_cases) {
    SCOPED_TRACE(c.what);
    TestRoute route;
    route.request["Accept-Encoding"] = c.accept;
    if (c.range != nullptr) route.request["Range"] = c.range;
    ASSERT_TRUE(Handle(&route, "https://skin.test/page.html", nullptr, c.allow_gzip));
    EXPECT_FALSE(route.HasHeader("Content-Encoding"));
    if (c.range != nullptr) {
      EXPECT_EQ(route.status, 206);
      // Offsets count in the uncompressed text: 100 to 49999 are 49900 bytes.
      EXPECT_EQ(route.Header("Content-Range"), "bytes 100-49999/50000");
      EXPECT_EQ(route.body, text.substr(100));
    } else {
      EXPECT_EQ(route.status, 200);
      EXPECT_EQ(route.length, 50000);
      EXPECT_EQ(route.body, text);
    }
  }

  // A stored entry is never gzip.
  TestRoute stored;
  stored.request["Accept-Encoding"] = "gzip";
  ASSERT_TRUE(Handle(&stored, "https://skin.test/stored.bin"));
  EXPECT_FALSE(stored.HasHeader("Content-Encoding"));
  EXPECT_EQ(stored.body, SkinFixture_Pattern(3000));
  // The archive's time is sent and honoured.
  EXPECT_EQ(stored.Header("Last-Modified"), HttpDate(1600000000));
  TestRoute again;
  again.request["If-Modified-Since"] = HttpDate(1600000000);
  EXPECT_TRUE(Handle(&again, "https://skin.test/stored.bin"));
  EXPECT_EQ(again.status, 304);
}

// ---- Data store --------------------------------------------------------------------

class SkinHandlerDataStoreTest : public SkinHandlerTest {
protected:
  void SetUp() override {
    // Building the test file needs objcopy; where it is not installed the test is skipped and not
    // failed.
    if (!Tool_Available("objcopy")) GTEST_SKIP() << "objcopy is not installed";
    SkinHandlerTest::SetUp();
    std::string base = Elf_MakeObject("objcopy", elf_.root(), "base", "elf64-x86-64");
    ASSERT_FALSE(base.empty());
    std::string path = elf_.Path("with-store");
    // The section holds a marker, the JSON text and a closing NUL. The served body is the JSON
    // alone, without marker or NUL.
    ASSERT_TRUE(Elf_AddSection("objcopy", base, path, ".datastore",
                               "KVTDATASTORE" + std::string(kStore) + std::string(1, '\0')));
    // Makes the data store come from the file just built and not from the running test program.
    ASSERT_TRUE(Executable_SetPath(path.c_str()));
  }
  void TearDown() override {
    Executable_Uninit();
    SkinHandlerTest::TearDown();
  }
  // Both the content put into the section and the body expected from the handler.
  static constexpr const char *kStore = R"({"data":[1,2,3]})";
  TempTree elf_;
};

// The store answers to "DataStore.json" as well as to "datastore". It is sent through SendBuffer,
// so Handle gets no file and body is filled by the callback.
TEST_F(SkinHandlerDataStoreTest, ServedAsJsonWhereAllowed) {
  TestRoute route;
  EXPECT_TRUE(Handle(&route, "https://skin.test/DataStore.json"));
  EXPECT_EQ(route.status, 200);
  EXPECT_EQ(route.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(route.buffer_sent);
  EXPECT_EQ(route.body, kStore);

  SkinHandler_SetAccessMask(SKINHANDLER_ACCESS_FILES);
  TestRoute refused;
  EXPECT_FALSE(Handle(&refused, "https://skin.test/datastore"));
  EXPECT_EQ(refused.status, 404);
  EXPECT_FALSE(refused.buffer_sent);

  // A keyed data store cannot be verified here: refused.
  SkinHandler_SetAccessMask(SKINHANDLER_ACCESS_DATASTORE);
  Dictionary *config = Dictionary_Create();
  Dictionary_SetString(config, "dataStorePublicKey", "vendor");
  SkinApp_SetConfig(config);
  Dictionary_Release(&config);
  TestRoute keyed;
  EXPECT_FALSE(Handle(&keyed, "https://skin.test/datastore"));
  EXPECT_EQ(keyed.status, 404);
}

// ---- The host's route --------------------------------------------------------------

TEST_F(SkinHandlerTest, HostRouteCollectsCacheableHeaders) {
  SkinHostRoute route;
  // The route must be initialised before its embedded handler is passed on.
  SkinHostRoute_Init(&route);
  SkinFile *file = nullptr;
  ASSERT_TRUE(SkinHandler_HandleRequest(&route.handler, "https://skin.test/index.html", nullptr,
                                        true, &file));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadAll(file), "<html>index</html>");
  SkinFile_Release(&file);
  const std::string expected =
      "HTTP/1.1 200 OK\r\nContent-Length: 18\r\nContent-type: text/html\r\nLast-Modified: " +
      HttpDate(static_cast<double>(ModifiedSecondsOf(skin_.Path("index.html")))) + "\r\n";
  EXPECT_EQ(std::string(route.headers), expected);

  SkinHostRoute missing;
  SkinHostRoute_Init(&missing);
  EXPECT_FALSE(SkinHandler_HandleRequest(&missing.handler, "https://skin.test/nope.js", nullptr,
                                         true, &file));
  EXPECT_EQ(file, nullptr);
  // The content type follows from the extension in the request, so it is sent even though there is
  // no such file.
  EXPECT_EQ(std::string(missing.headers),
            "HTTP/1.1 404 Object Not Found\r\nContent-Length: 0\r\nContent-type: "
            "application/x-javascript\r\n");
}

TEST_F(SkinHandlerTest, HostRouteRefusesWhatDoesNotFit) {
  Dictionary *config = Dictionary_Create();
  Dictionary_SetStringPath(config, "oauth.redirectUrl", "/cb");
  // Gives a location of 417 characters, too long for the route's header block.
  Dictionary_SetStringPath(config, "oauth.successUrl", ("https://app.test/" + std::string(400, 'x')).c_str());
  SkinHandler_SetWebServerConfig(config);
  Dictionary_Release(&config);
  SkinHostRoute route;
  SkinHostRoute_Init(&route);
  SkinFile *file = nullptr;
  // With TestRoute a code and a success URL give a 302 that counts as answered. Here the overflow
  // turns the same request into a failure.
  EXPECT_FALSE(SkinHandler_HandleRequest(&route.handler, "https://skin.test/cb?code=1", nullptr,
                                         true, &file));
  EXPECT_TRUE(route.overflow);
  // No status line remains, so a block that was cut short cannot pass for a complete answer.
  EXPECT_EQ(std::string(route.headers).find("HTTP/1.1"), std::string::npos);
}

} // namespace

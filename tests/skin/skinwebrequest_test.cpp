/*
 * Drives skin requests from creation to completion. A test makes a request through the global
 * factory, submits it, and then steps the event queue by hand until the Observer attached to it
 * has counted a completion. For skin content, Submit merely parks the request in a shared pool;
 * the pieces, the status and the completion arrive during later flushes. Cancelling or destroying
 * a parked request takes it out of that pool, and teardown checks that the pool is empty. The
 * Observer is plain data without a lock, and the callbacks hold a raw pointer to it, so it has to
 * outlive its request.
 */
#include "skin/skinwebrequest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/eventqueue.h"
#include "core/executable.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/webrequest.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/http_server.h"
#include "tests/support/skin_fixtures.h"
#include "tests/support/skin_store.h"

namespace {

// What a creator sees of one request: its pieces of body, its response
// callbacks and its completion.
struct Observer {
  // One entry per data callback, so the size counts the calls and the sum is the body length.
  std::vector<int32_t> pieces;
  std::vector<int32_t> responses;
  int completions = 0;
  // Optional hook for tests that act from inside the completion callback.
  std::function<void(WebRequest *)> on_complete;
};

bool OnData(WebRequest *, void *user, const void *, uint32_t length, int32_t *consumed) {
  static_cast<Observer *>(user)->pieces.push_back(static_cast<int32_t>(length));
  *consumed = static_cast<int32_t>(length);
  return true;
}

bool OnResponse(WebRequest *, void *user, int32_t status) {
  static_cast<Observer *>(user)->responses.push_back(status);
  return true;
}

// The count goes up before the hook runs, and the request is not touched after it, because the
// hook may delete the request.
bool OnComplete(WebRequest *request, void *user) {
  Observer *observer = static_cast<Observer *>(user);
  observer->completions++;
  if (observer->on_complete) observer->on_complete(request);
  return true;
}

// Copies by pointer and length, so zero bytes in binary bodies survive and the result does not
// depend on the request staying alive.
std::string Body(WebRequest *request) {
  const uint8_t *data = nullptr;
  int64_t length = 0;
  WebRequest_GetBody(request, &data, &length);
  return std::string(reinterpret_cast<const char *>(data), static_cast<size_t>(length));
}

// Dereferences without a check, so call it after the request has completed.
std::string ResponseHeaders(WebRequest *request) { return *request->response_headers; }

class SkinWebRequestTest : public ::testing::Test {
protected:
  void SetUp() override {
    Thread_Init();
    EventQueue_InitGlobal();
    NotificationCenter_Init();
    skin_.Write("index.html", "<html>index</html>");
    skin_.Write("data.bin", SkinFixture_Pattern(1000));
    skin_.Write("big.bin", SkinFixture_Pattern(40000));
    // A failure here makes gtest skip the test body, but TearDown still runs.
    ASSERT_TRUE(SkinFile_SetSkinPath(skin_.root().c_str()));
  }
  void TearDown() override {
    // Requests are locals of the test body and are gone by now, so a count above zero means that
    // one was destroyed without leaving the pool.
    EXPECT_EQ(SkinRequestPool_GetCount(SkinRequestPool_Get()), 0);
    SkinFile_Unload();
    SkinApp_Shutdown();
    NotificationCenter_Uninit();
    // Runs what is still queued while the queue exists; the next call takes the queue down.
    EventQueue_Flush(nullptr);
    EventQueue_UninitGlobal();
    Thread_Uninit();
  }
  // A request made the way every creator makes one: through the factory.
  std::unique_ptr<WebRequest> Make(const std::string &url, Observer *observer,
                                   bool take_data = false) {
    std::unique_ptr<WebRequest> request;
    (*WebRequest_GetFactory())(&request, "test", nullptr);
    // EXPECT rather than ASSERT: gtest's fatal assertions need a function that returns void.
    EXPECT_TRUE(WebRequest_SetUrl(request.get(), url.c_str()));
    WebRequest_SetCompletionCallback(request.get(), observer, OnComplete);
    WebRequest_SetResponseCallback(request.get(), observer, OnResponse);
    // Without a data callback the body gathers in the request, where the tests read it with
    // Body().
    if (take_data) WebRequest_SetDataCallback(request.get(), observer, OnData);
    return request;
  }
  std::string SkinUrl(const std::string &name) { return std::string(SkinApp_GetContentUrl()) + name; }
  // Runs the main thread's queue until done() holds (false after a long wait).
  bool Pump(const std::function<bool()> &done) {
    // The deadline is checked between passes, so it ends a wait that makes no progress but cannot
    // interrupt a callback that blocks.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The condition is tested first: if it already holds, nothing is flushed.
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      EventQueue_Flush(nullptr);
      NotificationCenter_Process();
    }
    return true;
  }

  // As a member it outlives TearDown, so the files are still there when the skin is unloaded.
  // Tests may add files after the skin path was set.
  TempTree skin_;
};

TEST_F(SkinWebRequestTest, FactoryIsTheSkinsFromLoadOn) {
  EXPECT_EQ(*WebRequest_GetFactory(), &SkinWebRequest_Create);
  std::unique_ptr<WebRequest> request;
  (*WebRequest_GetFactory())(&request, "test", nullptr);
  ASSERT_NE(request, nullptr);
  EXPECT_NE(dynamic_cast<SkinWebRequest *>(request.get()), nullptr);
  EXPECT_EQ(request->class_id, WEBREQUEST_CLASS_ID);
}

TEST_F(SkinWebRequestTest, ContentUrlIsAnsweredFromTheSkinInPieces) {
  Observer observer;
  auto request = Make(SkinUrl("big.bin"), &observer, true);
  ASSERT_TRUE(request->Submit());
  // Submit has parked the request but answered nothing: no completion may come before the queue is
  // pumped.
  EXPECT_EQ(SkinRequestPool_GetCount(SkinRequestPool_Get()), 1);
  EXPECT_EQ(observer.completions, 0);
  // Waits for more than zero and then checks for exactly one, so a double completion in one pass
  // fails at once instead of running into the time limit.
  ASSERT_TRUE(Pump([&] { return observer.completions > 0; }));
  EXPECT_EQ(observer.completions, 1);
  EXPECT_EQ(WebRequest_GetStatus(request.get()), 200);
  EXPECT_EQ(observer.responses, std::vector<int32_t>{200});
  EXPECT_EQ(request->content_length, 40000);
  std::string headers = ResponseHeaders(request.get());
  EXPECT_NE(headers.find("Content-Type: application/octet-stream\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Content-Length: 40000\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Cache-Control: no-cache\r\n"), std::string::npos) << headers;
  // The body arrived in pieces of at most 15360 bytes.
  int64_t total = 0;
  for (int32_t piece : observer.pieces) {
    EXPECT_LE(piece, SKINREQUESTPOOL_PIECE_SIZE);
    total += piece;
  }
  EXPECT_EQ(total, 40000);
  // Two full pieces hold 30720 bytes, so 40000 bytes need at least three, for example 15360 +
  // 15360 + 9280. Smaller pieces would be fine too.
  EXPECT_GE(observer.pieces.size(), 3u);
}

TEST_F(SkinWebRequestTest, BodyInMemoryAndRanges) {
  struct Case {
    const char *what;
    int64_t range_start;
    int64_t range_end;
    const char *range_header;
    int32_t status;
    int64_t start;
    int64_t length;
  };
  // An end of 0 leaves the range open: from 100 of 1000 bytes, 900 remain. A closed range includes
  // both ends, so 10 to 19 is 10 bytes. In the last case the header asks for the final 100 bytes,
  // 900 to 999, and overrides the range of 10 to 19 set by call.
  const Case cases[] = {
      {"whole", 0, 0, nullptr, 200, 0, 1000},
      {"open range", 100, 0, nullptr, 206, 100, 900},
      {"closed range", 10, 19, nullptr, 206, 10, 10},
      {"header wins", 10, 19, "bytes=-100", 206, 900, 100},
  };
  // Relies on the pattern being the same for the same size, since SetUp wrote data.bin from a
  // separate call.
  const std::string data = SkinFixture_Pattern(1000);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the request, so it is destroyed after it.
    Observer observer;
    auto request = Make(SkinUrl("data.bin"), &observer);
    // The whole-file case sets no range at all, which is what makes 200 rather than 206 the right
    // status.
    if (c.range_start > 0 || c.range_end > 0) {
      ASSERT_TRUE(WebRequest_SetRange(request.get(), c.range_start, c.range_end));
    }
    if (c.range_header != nullptr) WebRequest_SetHeader(request.get(), "Range", c.range_header, true);
    ASSERT_TRUE(request->Submit());
    ASSERT_TRUE(Pump([&] { return observer.completions > 0; }));
    EXPECT_EQ(WebRequest_GetStatus(request.get()), c.status);
    EXPECT_EQ(Body(request.get()),
              data.substr(static_cast<size_t>(c.start), static_cast<size_t>(c.length)));
  }
}

TEST_F(SkinWebRequestTest, AnswersWithoutBody) {
  struct Case {
    const char *what;
    const char *name;
    int32_t method;
    const char *header;
    const char *value;
    int32_t status;
  };
  // SetUp writes no app.json, so the 403 comes from the name, not from a file being found. The
  // date in 2100 is later than the file's own time, hence 304. A range without numbers is answered
  // with 416 rather than ignored.
  const Case cases[] = {
      {"missing", "nope.html", WEBREQUEST_METHOD_GET, nullptr, nullptr, 404},
      {"configuration", "app.json", WEBREQUEST_METHOD_GET, nullptr, nullptr, 403},
      {"head", "index.html", WEBREQUEST_METHOD_HEAD, nullptr, nullptr, 200},
      {"not modified", "index.html", WEBREQUEST_METHOD_GET, "If-Modified-Since",
       "Fri, 01 Jan 2100 00:00:00 GMT", 304},
      {"bad range", "index.html", WEBREQUEST_METHOD_GET, "Range", "bytes=zz", 416},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Observer observer;
    auto request = Make(SkinUrl(c.name), &observer);
    request->method = c.method;
    if (c.header != nullptr) WebRequest_SetHeader(request.get(), c.header, c.value, true);
    ASSERT_TRUE(request->Submit());
    ASSERT_TRUE(Pump([&] { return observer.completions > 0; }));
    EXPECT_EQ(observer.completions, 1);
    EXPECT_EQ(WebRequest_GetStatus(request.get()), c.status);
    EXPECT_EQ(Body(request.get()), "");
    // Refusals and errors end like a success: one completion, with the request marked finished.
    EXPECT_TRUE(request->finished);
  }
}

TEST_F(SkinWebRequestTest, AtMostTenRequestsPerPass) {
  // Twelve two-piece requests: the eleventh gets its first piece only after
  // the first ten were visited once.
  std::vector<int> order;
  // Sized up front because the requests keep pointers to the elements; growing the vector would
  // move them.
  std::vector<Observer> observers(12);
  std::vector<std::unique_ptr<WebRequest>> requests;
  struct Tagged {
    std::vector<int> *order;
    int index;
  };
  std::vector<Tagged> tags;
  // Without this, push_back could reallocate and leave earlier data callbacks with dangling
  // pointers to their tags.
  tags.reserve(12);
  for (int i = 0; i < 12; i++) {
    // 20000 bytes make two pieces, 15360 + 4640, so no request is done after a single visit.
    skin_.Write("two" + std::to_string(i) + ".bin", SkinFixture_Pattern(20000));
    tags.push_back({&order, i});
    requests.push_back(Make(SkinUrl("two" + std::to_string(i) + ".bin"), &observers[i]));
    // The data callback gets the tag as its user pointer, while the completion callback set in
    // Make keeps the Observer.
    WebRequest_SetDataCallback(
        requests.back().get(), &tags.back(),
        [](WebRequest *, void *user, const void *, uint32_t length, int32_t *consumed) {
          Tagged *tag = static_cast<Tagged *>(user);
          tag->order->push_back(tag->index);
          *consumed = static_cast<int32_t>(length);
          return true;
        });
    ASSERT_TRUE(requests.back()->Submit());
  }
  ASSERT_TRUE(Pump([&] {
    return std::all_of(observers.begin(), observers.end(),
                       [](const Observer &o) { return o.completions == 1; });
  }));
  const std::vector<int> first_pass = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Guards the indexing below.
  ASSERT_GE(order.size(), 12u);
  EXPECT_EQ(std::vector<int>(order.begin(), order.begin() + 10), first_pass);
  // The second pass starts again at the front: request 0 gets its second piece before requests 10
  // and 11 get their first.
  EXPECT_EQ(order[10], 0);
  // The last request is delayed, not starved: both of its pieces arrive.
  EXPECT_EQ(std::count(order.begin(), order.end(), 11), 2);
}

TEST_F(SkinWebRequestTest, CancelAndDeleteWhileParked) {
  Observer cancelled;
  auto first = Make(SkinUrl("big.bin"), &cancelled);
  ASSERT_TRUE(first->Submit());
  // Cancel takes the request out of the pool at once; no flush is needed before the count drops.
  first->Cancel();
  EXPECT_EQ(SkinRequestPool_GetCount(SkinRequestPool_Get()), 0);

  Observer deleted;
  auto second = Make(SkinUrl("big.bin"), &deleted);
  ASSERT_TRUE(second->Submit());
  // Destroying a parked request must unlink it too, or the pool would later visit freed memory.
  second.reset();
  EXPECT_EQ(SkinRequestPool_GetCount(SkinRequestPool_Get()), 0);

  // Served between pieces: cancelled after the first one.
  Observer midway;
  auto third = Make(SkinUrl("big.bin"), &midway, true);
  ASSERT_TRUE(third->Submit());
  ASSERT_TRUE(Pump([&] { return !midway.pieces.empty(); }));
  third->Cancel();
  // Enough passes for the remaining pieces to arrive if the cancel had not stopped them. They also
  // give the first two requests time for a stray completion, which is why all the counts are
  // checked afterwards.
  for (int i = 0; i < 5; i++) EventQueue_Flush(nullptr);
  EXPECT_EQ(cancelled.completions, 0);
  EXPECT_EQ(deleted.completions, 0);
  EXPECT_EQ(midway.completions, 0);
  // A full body takes at least three pieces, so fewer shows that delivery stopped midway.
  EXPECT_LT(midway.pieces.size(), 3u);
}

TEST_F(SkinWebRequestTest, CompletionMayDeleteOrSubmitRequests) {
  Observer follow_up;
  std::unique_ptr<WebRequest> next;
  Observer first_observer;
  std::unique_ptr<WebRequest> first = Make(SkinUrl("index.html"), &first_observer);
  // The completion deletes its own request and starts another one.
  first_observer.on_complete = [&](WebRequest *) {
    // The request is freed while its own completion callback is still on the stack, so the pool
    // must not touch it once the callback returns. The hook itself lives in the observer and
    // survives.
    first.reset();
    next = Make(SkinUrl("data.bin"), &follow_up);
    next->Submit();
  };
  ASSERT_TRUE(first->Submit());
  // Waits on the second observer, as the first request no longer exists by then.
  ASSERT_TRUE(Pump([&] { return follow_up.completions > 0; }));
  EXPECT_EQ(first_observer.completions, 1);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(Body(next.get()), SkinFixture_Pattern(1000));
}

TEST_F(SkinWebRequestTest, NestedLoopInACallback) {
  // A completion that runs a loop of its own (a modal dialog does) while the
  // pool is walking its list: every request still gets its whole body.
  std::vector<Observer> observers(4);
  std::vector<std::unique_ptr<WebRequest>> requests;
  const char *names[] = {"index.html", "big.bin", "data.bin", "big.bin"};
  // The small file completes in its first piece, while the other three are still parked, so these
  // flushes enter the pool again from within its own walk.
  observers[0].on_complete = [&](WebRequest *) {
    for (int i = 0; i < 3; i++) EventQueue_Flush(nullptr);
  };
  for (int i = 0; i < 4; i++) {
    requests.push_back(Make(SkinUrl(names[i]), &observers[i]));
    ASSERT_TRUE(requests.back()->Submit());
  }
  ASSERT_TRUE(Pump([&] {
    return std::all_of(observers.begin(), observers.end(),
                       [](const Observer &o) { return o.completions > 0; });
  }));
  // Exactly one each: the nested walk and the outer one must not both complete a request.
  for (int i = 0; i < 4; i++) EXPECT_EQ(observers[i].completions, 1) << i;
  // Comparing whole bodies catches a piece that was skipped or delivered twice across the two
  // walks.
  EXPECT_EQ(Body(requests[1].get()), SkinFixture_Pattern(40000));
  EXPECT_EQ(Body(requests[2].get()), SkinFixture_Pattern(1000));
  EXPECT_EQ(Body(requests[3].get()), SkinFixture_Pattern(40000));
}

TEST_F(SkinWebRequestTest, ResubmittedRequestGetsAFreshAnswer) {
  Observer observer;
  auto request = Make(SkinUrl("index.html"), &observer);
  ASSERT_TRUE(request->Submit());
  ASSERT_TRUE(Pump([&] { return observer.completions == 1; }));
  // The callbacks from Make stay attached. If the first answer were kept, the body would hold the
  // page twice.
  ASSERT_TRUE(request->Submit());
  ASSERT_TRUE(Pump([&] { return observer.completions == 2; }));
  EXPECT_EQ(Body(request.get()), "<html>index</html>");
}

TEST_F(SkinWebRequestTest, PoolOnlyOnTheMainThread) {
  // This style runs the test binary afresh for the death check instead of only forking, which
  // matters in a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Observer observer;
  auto request = Make(SkinUrl("index.html"), &observer);
  SkinWebRequest *skin_request = dynamic_cast<SkinWebRequest *>(request.get());
  ASSERT_NE(skin_request, nullptr);
  // The statement runs in the child process, so the parent's pool stays empty for the check in
  // TearDown. The text is matched against the child's error output.
  EXPECT_DEATH(
      {
        std::thread worker([&] { SkinRequestPool_Add(SkinRequestPool_Get(), skin_request); });
        worker.join();
      },
      "Function not on main thread");
}

TEST_F(SkinWebRequestTest, ArchiveEntriesCanBeFetchedAsGzip) {
  // SetUp loaded the directory skin; it has to go before the archive takes its place.
  SkinFile_Unload();
  const std::string text = SkinFixture_Text(60000);
  TempTree store_tree;
  std::string store = store_tree.Write(
      "skin.store", SkinStore_Build(SkinZip_Build({{"page.html", text, true, 1600000000}})));
  ASSERT_TRUE(SkinFile_SetSkinPath(store.c_str()));

  Observer gzip_observer;
  auto gzip = Make(SkinUrl("page.html"), &gzip_observer);
  WebRequest_SetHeader(gzip.get(), "Accept-Encoding", "gzip", true);
  Observer plain_observer;
  auto plain = Make(SkinUrl("page.html"), &plain_observer);
  ASSERT_TRUE(gzip->Submit());
  ASSERT_TRUE(plain->Submit());
  // Both requests for the same entry are in flight together, so the encoding must be chosen per
  // request.
  ASSERT_TRUE(Pump([&] { return gzip_observer.completions > 0 && plain_observer.completions > 0; }));

  std::string headers = ResponseHeaders(gzip.get());
  EXPECT_NE(headers.find("Content-Encoding: gzip\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Content-Type: text/html\r\n"), std::string::npos) << headers;
  std::string body = Body(gzip.get());
  // The length is that of the compressed bytes as delivered, not the 60000 of the text.
  EXPECT_EQ(gzip->content_length, static_cast<int64_t>(body.size()));
  std::string inflated;
  ASSERT_TRUE(SkinFixture_Gunzip(body, &inflated));
  EXPECT_EQ(inflated, text);
  // A request that does not ask for gzip gets the text itself.
  EXPECT_EQ(Body(plain.get()), text);
  EXPECT_EQ(ResponseHeaders(plain.get()).find("Content-Encoding"), std::string::npos);
}

// ---- Other hosts ------------------------------------------------------------------

TEST_F(SkinWebRequestTest, OtherHostsGoOutOnTheNetwork) {
  HttpTestServer server;
  HttpTestResponse answer;
  answer.body = "from the network";
  answer.headers.push_back({"Content-Type", "text/plain"});
  server.SetResponse("/hello", answer);

  // A skin request and a network request side by side.
  Observer network;
  auto outside = Make(server.Url("/hello?x=1"), &network);
  Observer skin;
  auto inside = Make(SkinUrl("index.html"), &skin);
  ASSERT_TRUE(outside->Submit());
  // A request to another host does not enter the skin pool, so the count of one below is the skin
  // request alone.
  EXPECT_EQ(SkinRequestPool_GetCount(SkinRequestPool_Get()), 0);
  ASSERT_TRUE(inside->Submit());
  EXPECT_EQ(SkinRequestPool_GetCount(SkinRequestPool_Get()), 1);
  ASSERT_TRUE(Pump([&] { return network.completions > 0 && skin.completions > 0; }));

  EXPECT_EQ(WebRequest_GetStatus(outside.get()), 200);
  EXPECT_EQ(Body(outside.get()), "from the network");
  // One request reached the server, so the skin request did not go out. The check also guards the
  // indexing below.
  ASSERT_EQ(server.RequestCount(), 1u);
  // The query string has to survive the trip.
  EXPECT_EQ(server.Requests()[0].target, "/hello?x=1");
  EXPECT_EQ(Body(inside.get()), "<html>index</html>");
}

// ---- Data store --------------------------------------------------------------------

TEST_F(SkinWebRequestTest, DataStoreGoesToTheBody) {
  if (!Tool_Available("objcopy")) GTEST_SKIP() << "objcopy is not installed";
  TempTree elf;
  std::string base = Elf_MakeObject("objcopy", elf.root(), "base", "elf64-x86-64");
  std::string path = elf.Path("with-store");
  const std::string store = R"({"user":"x"})";
  // The section holds a marker, the JSON and a closing zero byte. The body expected below is the
  // JSON alone.
  ASSERT_TRUE(Elf_AddSection("objcopy", base, path, ".datastore",
                             "KVTDATASTORE" + store + std::string(1, '\0')));
  ASSERT_TRUE(Executable_SetPath(path.c_str()));
  Observer observer;
  auto request = Make(SkinUrl("datastore"), &observer);
  ASSERT_TRUE(request->Submit());
  ASSERT_TRUE(Pump([&] { return observer.completions > 0; }));
  // Undone before the checks, so that a failed expectation does not leave the path set; the answer
  // is already held by the request.
  Executable_Uninit();
  EXPECT_EQ(WebRequest_GetStatus(request.get()), 200);
  EXPECT_EQ(Body(request.get()), store);
  std::string headers = ResponseHeaders(request.get());
  EXPECT_NE(headers.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
  // The type that big.bin is served with must not appear beside the JSON one.
  EXPECT_EQ(headers.find("application/octet-stream"), std::string::npos);
}

} // namespace

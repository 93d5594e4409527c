// The connection pool: real transfers against a local HTTP server, driven
// only by flushing the main thread's event queue (the pool's poll thread posts
// the pumps there). Many requests at once, cancelling running and queued
// requests, connection limits and the requests kept off the multi handle
// beyond them, HTTP/2 streams, resubmission from a completion callback, error
// reports, the poll thread's wake-ups, and servers that fail mid-answer.
#include "core/webpool.h"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/notification.h"
#include "core/webcachestore.h"
#include "core/webget.h"
#include "core/webrequest.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/http_server.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/server_trust.h"
#include "tests/support/webpool_harness.h"

namespace {

HttpTestResponse Text(const std::string &body, int status = 200) {
  HttpTestResponse response;
  response.status = status;
  response.body = body;
  return response;
}

// Names of the process's threads.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

class WebPoolTest : public ::testing::Test {
protected:
  WebPoolHarness harness_;
  HttpTestServer server_;
  WebPool *pool_ = WebPool_Get();

  // The most requests seen on the multi handle at once, between pumps and
  // at every completion.
  size_t peak_running_ = 0;
  void NotePeak() { peak_running_ = std::max(peak_running_, pool_->running.size()); }
  bool AllComplete(const std::vector<std::unique_ptr<WebRequest>> &requests) {
    NotePeak();
    for (auto &request : requests)
      if (harness_.Completions(request.get()) == 0) return false;
    return true;
  }
  // Pumps until the pool has nothing left to check and started all it could.
  bool PumpUntilSettled() {
    return harness_.PumpUntil([&] {
      NotePeak();
      return pool_->queue.empty() && pool_->pump_done;
    });
  }
  bool IsWaiting(const WebRequest *request) const {
    return std::any_of(pool_->wait_list.begin(), pool_->wait_list.end(),
                       [&](const WebPoolWaiting &entry) { return entry.request == request; });
  }
};

TEST_F(WebPoolTest, ManyRequestsEachCompleteExactlyOnce) {
  server_.SetHandler([](const HttpTestRequest &request) { return Text("body of " + request.target); });
  // More than two pumps' worth of queued requests, over more connections
  // than one host gets.
  constexpr int kCount = 45;
  std::vector<std::unique_ptr<WebRequest>> requests;
  harness_.on_complete = [&](WebRequest *) { NotePeak(); };
  for (int i = 0; i < kCount; i++) {
    requests.push_back(harness_.Make(server_.Url("/item/" + std::to_string(i))));
    ASSERT_TRUE(requests.back()->Submit()) << i;
  }
  ASSERT_TRUE(harness_.PumpUntil([&] { return AllComplete(requests); }));
  // Never more on the multi handle than two per connection of the host.
  EXPECT_LE(peak_running_, 12u);
  for (int i = 0; i < kCount; i++) {
    WebRequest *request = requests[i].get();
    EXPECT_TRUE(WebRequest_IsSuccess(request)) << i;
    EXPECT_EQ(WebPoolHarness::Body(request), "body of /item/" + std::to_string(i));
    EXPECT_EQ(harness_.Completions(request), 1) << i;
  }
  EXPECT_EQ(server_.RequestCount(), static_cast<size_t>(kCount));
  EXPECT_TRUE(pool_->queue.empty());
  EXPECT_TRUE(pool_->wait_list.empty());
  EXPECT_TRUE(pool_->running.empty());
  EXPECT_TRUE(pool_->hosts.empty());
  EXPECT_EQ(pool_->load, 0);
  // Nothing completes a second time later.
  ASSERT_TRUE(harness_.PumpUntil([&] { return pool_->pump_done; }));
  for (auto &request : requests) EXPECT_EQ(harness_.Completions(request.get()), 1);
}

TEST_F(WebPoolTest, SubmittingAQueuedRequestAgainIsRefused) {
  server_.SetResponse("/once", Text("x"));
  auto request = harness_.Make(server_.Url("/once"));
  ASSERT_TRUE(WebPool_Add(pool_, request.get()));
  EXPECT_FALSE(WebPool_Add(pool_, request.get()));
  EXPECT_EQ(pool_->queue.size(), 1u);
  ASSERT_TRUE(harness_.RunToCompletion({request.get()}));
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(harness_.Completions(request.get()), 1);
}

TEST_F(WebPoolTest, AURLTheLibraryRefusesEndsAsANetworkError) {
  // The library reads the URL when the transfer starts.
  auto request = harness_.Make("http://127.0.0.1:99999999/");
  ASSERT_TRUE(request->Submit());
  ASSERT_TRUE(harness_.RunToCompletion({request.get()}));
  int32_t extended = 0;
  EXPECT_EQ(WebPoolHarness::Error(request.get(), &extended), 994);
  EXPECT_EQ(extended, 3); // the library's malformed-URL code
  EXPECT_EQ(harness_.Completions(request.get()), 1);
  EXPECT_TRUE(pool_->running.empty());
}

TEST_F(WebPoolTest, CancellingRunningAndQueuedRequests) {
  Gate gate;
  server_.SetHandler([&](const HttpTestRequest &request) {
    if (request.target == "/held") gate.Wait();
    return Text("answer " + request.target);
  });
  auto kept = harness_.Make(server_.Url("/held"));
  auto cancelled = harness_.Make(server_.Url("/held"));
  auto deleted = harness_.Make(server_.Url("/held"));
  auto queued = harness_.Make(server_.Url("/never"));
  for (auto *request : {kept.get(), cancelled.get(), deleted.get()}) ASSERT_TRUE(request->Submit());
  ASSERT_TRUE(harness_.PumpUntil([&] { return gate.Waiting() == 3; }));
  EXPECT_EQ(pool_->running.size(), 3u);

  // A queued request taken back before any pump never reaches the server.
  ASSERT_TRUE(queued->Submit());
  queued->Cancel();
  WebRequest *deleted_address = deleted.get();
  cancelled->Cancel();
  deleted.reset(); // deletion takes it out of the pool as well
  EXPECT_EQ(pool_->running.size(), 1u);
  EXPECT_EQ(pool_->running.count(kept.get()), 1u);
  EXPECT_EQ(pool_->running.count(deleted_address), 0u);

  gate.Open();
  ASSERT_TRUE(harness_.RunToCompletion({kept.get()}));
  EXPECT_EQ(WebPoolHarness::Body(kept.get()), "answer /held");
  ASSERT_TRUE(harness_.PumpUntil([&] { return pool_->pump_done; }));
  EXPECT_EQ(harness_.Completions(cancelled.get()), 0);
  EXPECT_EQ(harness_.Completions(queued.get()), 0);
  EXPECT_FALSE(cancelled->finished);
  EXPECT_EQ(gate.Peak(), 3);
  for (const HttpTestRequest &seen : server_.Requests()) EXPECT_EQ(seen.target, "/held");

  // A cancelled request can be submitted again and runs normally.
  ASSERT_TRUE(cancelled->Submit());
  ASSERT_TRUE(harness_.RunToCompletion({cancelled.get()}));
  EXPECT_EQ(WebPoolHarness::Body(cancelled.get()), "answer /held");
  EXPECT_EQ(harness_.Completions(cancelled.get()), 1);
}

TEST_F(WebPoolTest, ConnectionsPerHostAreLimited) {
  EXPECT_FALSE(WebPool_SetMaxHostConnections(pool_, 0));
  EXPECT_FALSE(WebPool_SetMaxHosts(pool_, -1));
  EXPECT_EQ(pool_->max_host_connections, 6);
  ASSERT_TRUE(WebPool_SetMaxHostConnections(pool_, 2));
  Gate gate;
  server_.SetHandler([&](const HttpTestRequest &request) {
    gate.Wait();
    return Text("ok " + request.target);
  });
  std::vector<std::unique_ptr<WebRequest>> requests;
  harness_.on_complete = [&](WebRequest *) { NotePeak(); };
  for (int i = 0; i < 10; i++) {
    requests.push_back(harness_.Make(server_.Url("/limited/" + std::to_string(i))));
    ASSERT_TRUE(requests.back()->Submit());
  }
  ASSERT_TRUE(harness_.PumpUntil([&] { return gate.Waiting() == 2; }));
  ASSERT_TRUE(PumpUntilSettled());
  // Two per connection are on the multi handle, one running and one ready
  // to take the connection over; the others wait in the pool, in order.
  EXPECT_EQ(pool_->running.size(), 4u);
  int active = -1;
  ASSERT_EQ(curl_multi_count_active(pool_->multi, &active), 0);
  EXPECT_EQ(active, 2);
  ASSERT_EQ(pool_->wait_list.size(), 6u);
  for (int i = 0; i < 6; i++) EXPECT_EQ(pool_->wait_list[i].request, requests[4 + i].get()) << i;
  gate.Open();
  ASSERT_TRUE(harness_.PumpUntil([&] { return AllComplete(requests); }));
  for (int i = 0; i < 10; i++)
    EXPECT_EQ(WebPoolHarness::Body(requests[i].get()), "ok /limited/" + std::to_string(i));
  EXPECT_LE(peak_running_, 4u);
  EXPECT_EQ(gate.Peak(), 2);
  EXPECT_LE(server_.ConnectionCount(), 2);
  EXPECT_TRUE(pool_->hosts.empty());
  EXPECT_EQ(pool_->load, 0);
}

// Requests to a host whose connections are all busy wait in the pool's list
// without holding back the requests to another host behind them (another
// port is another host to the library's limit as well).
TEST_F(WebPoolTest, AHostWithEveryConnectionBusyDoesNotHoldBackAnother) {
  ASSERT_TRUE(WebPool_SetMaxHostConnections(pool_, 2));
  Gate gate;
  server_.SetHandler([&](const HttpTestRequest &) {
    gate.Wait();
    return Text("slow");
  });
  HttpTestServer fast;
  fast.SetHandler([](const HttpTestRequest &request) { return Text("fast " + request.target); });
  // More requests to the busy host than a pump starts or checks at once.
  std::vector<std::unique_ptr<WebRequest>> slow, quick;
  for (int i = 0; i < 3 * WEBPOOL_START_BATCH; i++) {
    slow.push_back(harness_.Make(server_.Url("/slow/" + std::to_string(i))));
    ASSERT_TRUE(slow.back()->Submit());
  }
  ASSERT_TRUE(harness_.PumpUntil([&] { return gate.Waiting() == 2; }));
  ASSERT_TRUE(PumpUntilSettled());
  EXPECT_EQ(pool_->running.size(), 4u);
  for (int i = 0; i < 3; i++) {
    quick.push_back(harness_.Make(fast.Url("/quick/" + std::to_string(i))));
    ASSERT_TRUE(quick.back()->Submit());
  }
  ASSERT_TRUE(harness_.PumpUntil([&] { return AllComplete(quick); }));
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(WebRequest_IsSuccess(quick[i].get())) << i;
    EXPECT_EQ(WebPoolHarness::Body(quick[i].get()), "fast /quick/" + std::to_string(i));
  }
  // The busy host still holds its answers: nothing of it finished.
  for (auto &request : slow) EXPECT_EQ(harness_.Completions(request.get()), 0);
  EXPECT_EQ(gate.Waiting(), 2);
  EXPECT_LE(peak_running_, 4u + 3u);
  gate.Open();
  ASSERT_TRUE(harness_.PumpUntil([&] { return AllComplete(slow); }));
  for (auto &request : slow) EXPECT_EQ(WebPoolHarness::Body(request.get()), "slow");
  EXPECT_EQ(gate.Peak(), 2);
}

// A cancelled waiting request leaves the list and never reaches the server;
// a cancelled running one frees its place for the next waiting request.
TEST_F(WebPoolTest, CancellingWaitingAndRunningRequests) {
  ASSERT_TRUE(WebPool_SetMaxHostConnections(pool_, 1));
  Gate gate;
  server_.SetHandler([&](const HttpTestRequest &request) {
    gate.Wait();
    return Text("answer " + request.target);
  });
  std::vector<std::unique_ptr<WebRequest>> requests;
  for (int i = 0; i < 5; i++) {
    requests.push_back(harness_.Make(server_.Url("/held/" + std::to_string(i))));
    ASSERT_TRUE(requests.back()->Submit());
  }
  ASSERT_TRUE(harness_.PumpUntil([&] { return gate.Waiting() == 1; }));
  ASSERT_TRUE(PumpUntilSettled());
  ASSERT_EQ(pool_->running.size(), 2u);
  ASSERT_EQ(pool_->running.count(requests[0].get()), 1u);
  ASSERT_TRUE(IsWaiting(requests[3].get()));

  requests[3]->Cancel();
  EXPECT_FALSE(IsWaiting(requests[3].get()));
  // The one the server holds: the next one goes on a new connection, and a
  // waiting one takes its place on the multi handle.
  requests[0]->Cancel();
  EXPECT_EQ(pool_->running.count(requests[0].get()), 0u);
  ASSERT_TRUE(harness_.PumpUntil([&] { return gate.Waiting() == 2; }));
  ASSERT_TRUE(harness_.PumpUntil([&] {
    NotePeak();
    return pool_->running.size() == 2 && pool_->running.count(requests[2].get()) == 1;
  }));
  EXPECT_TRUE(IsWaiting(requests[4].get()));

  gate.Open();
  ASSERT_TRUE(harness_.RunToCompletion({requests[1].get(), requests[2].get(), requests[4].get()}));
  for (int i : {1, 2, 4}) {
    EXPECT_EQ(WebPoolHarness::Body(requests[i].get()), "answer /held/" + std::to_string(i));
    EXPECT_EQ(harness_.Completions(requests[i].get()), 1) << i;
  }
  ASSERT_TRUE(harness_.PumpUntil([&] { return pool_->pump_done; }));
  for (int i : {0, 3}) EXPECT_EQ(harness_.Completions(requests[i].get()), 0) << i;
  for (const HttpTestRequest &seen : server_.Requests()) EXPECT_NE(seen.target, "/held/3");
  EXPECT_LE(peak_running_, 2u);
  EXPECT_TRUE(pool_->hosts.empty());
  EXPECT_EQ(pool_->load, 0);

  // Both can be submitted again and run normally.
  for (int i : {0, 3}) ASSERT_TRUE(requests[i]->Submit());
  ASSERT_TRUE(harness_.RunToCompletion({requests[0].get(), requests[3].get()}));
  for (int i : {0, 3})
    EXPECT_EQ(WebPoolHarness::Body(requests[i].get()), "answer /held/" + std::to_string(i));
}

// Over HTTP/2 the requests to one host share its connection: many streams
// are on the multi handle at once even with one connection per host, up to
// the streams a connection is given.
TEST_F(WebPoolTest, HttpTwoStreamsShareOneConnection) {
  NginxPeer nginx(harness_.home.Join("nginx"));
  {
    std::ofstream file(nginx.content() + "/slow.bin", std::ios::binary);
    file << std::string(128 * 1024, 'h');
  }
  // Each answer takes seconds, so that the streams overlap.
  if (!nginx.Start("    location / { limit_rate 64k; }", true)) GTEST_SKIP() << "no nginx or openssl";
  ServerTrust trust(nginx.ca_path());
  ASSERT_TRUE(trust.ok());
  ASSERT_TRUE(WebPool_SetMaxHostConnections(pool_, 1));
  constexpr int kCount = WEBPOOL_STREAMS_PER_CONNECTION + 4;
  std::vector<std::unique_ptr<WebRequest>> requests;
  harness_.on_complete = [&](WebRequest *) { NotePeak(); };
  for (int i = 0; i < kCount; i++) {
    requests.push_back(harness_.Make(nginx.Url("/slow.bin?n=" + std::to_string(i))));
    ASSERT_TRUE(requests.back()->Submit());
  }
  ASSERT_TRUE(harness_.PumpUntil([&] { return AllComplete(requests); }));
  for (int i = 0; i < kCount; i++) {
    EXPECT_TRUE(WebRequest_IsSuccess(requests[i].get())) << i;
    EXPECT_EQ(WebRequest_GetHttpVersion(requests[i].get()), CURL_HTTP_VERSION_2_0) << i;
    EXPECT_EQ(WebPoolHarness::Body(requests[i].get()).size(), 128u * 1024) << i;
  }
  EXPECT_EQ(peak_running_, static_cast<size_t>(WEBPOOL_STREAMS_PER_CONNECTION));
}

TEST_F(WebPoolTest, CountingActiveTransfersOfABadHandle) {
  int count = 7;
  EXPECT_EQ(curl_multi_count_active(nullptr, &count), 1);
  EXPECT_EQ(count, 7);
  ASSERT_EQ(curl_multi_count_active(pool_->multi, &count), 0);
  EXPECT_EQ(count, 0);
}

TEST_F(WebPoolTest, ACompletionCallbackMaySubmitTheRequestAgain) {
  server_.SetHandler([](const HttpTestRequest &) { return Text("again"); });
  auto request = harness_.Make(server_.Url("/again"));
  harness_.on_complete = [&](WebRequest *done) {
    if (harness_.Completions(done) == 1) {
      EXPECT_TRUE(done->Submit());
    }
  };
  ASSERT_TRUE(request->Submit());
  ASSERT_TRUE(harness_.PumpUntil([&] { return harness_.Completions(request.get()) == 2; }));
  EXPECT_EQ(server_.RequestCount(), 2u);
  EXPECT_TRUE(WebRequest_IsSuccess(request.get()));
  EXPECT_EQ(pool_->finishing, nullptr);
}

TEST_F(WebPoolTest, ACompletionCallbackMayDeleteItsRequest) {
  server_.SetHandler([](const HttpTestRequest &) { return Text("bye"); });
  std::unique_ptr<WebRequest> request = harness_.Make(server_.Url("/bye"));
  WebRequest *address = request.get();
  harness_.on_complete = [&](WebRequest *) { request.reset(); };
  ASSERT_TRUE(request->Submit());
  ASSERT_TRUE(harness_.PumpUntil([&] { return harness_.Completions(address) == 1; }));
  EXPECT_EQ(request, nullptr);
  EXPECT_EQ(pool_->finishing, nullptr);
}

struct HeardReport {
  std::vector<std::string> lines;
};

bool OnConnectionError(void *user, const char *type, const char *notification, const char *sender,
                       Dictionary *info) {
  static_cast<HeardReport *>(user)->lines.push_back(std::string(type) + "." + notification + " " +
                                                    sender + " " + TestDict_Describe(info));
  return true;
}

TEST_F(WebPoolTest, FailuresAreReportedWithTheServersRequestIds) {
  HttpTestResponse missing = Text("no such thing", 404);
  missing.headers = {{"x-amz-cf-id", "cf-123"}, {"X-Akamai-Request-ID", "ak-9"}};
  server_.SetResponse("/missing", missing);
  server_.SetResponse("/fine", Text("fine"));
  HeardReport heard;
  ASSERT_TRUE(NotificationCenter_AddObserver("WebGetConnection", "Error", &heard, OnConnectionError));
  auto failed = harness_.Make(server_.Url("/missing"));
  auto fine = harness_.Make(server_.Url("/fine"));
  ASSERT_TRUE(failed->Submit());
  ASSERT_TRUE(fine->Submit());
  ASSERT_TRUE(harness_.RunToCompletion({failed.get(), fine.get()}));
  ASSERT_TRUE(harness_.PumpUntil([&] { return !heard.lines.empty(); }));
  ASSERT_EQ(heard.lines.size(), 1u);
  const std::string &line = heard.lines[0];
  EXPECT_EQ(line.rfind(std::string("WebGetConnection.Error ") + failed->log.instance_id, 0), 0u)
      << line;
  for (const std::string &part :
       {std::string("errorCode:404"), std::string("errorCodeEx:0"), std::string("x_amz_cf_id:\"cf-123\""),
        std::string("X_Akamai_Request_ID:\"ak-9\""), std::string("remoteIp:\"127.0.0.1\""),
        "remotePort:" + std::to_string(server_.port()), std::string("#reportError:true")})
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  NotificationCenter_RemoveObserver("WebGetConnection", "Error", &heard, OnConnectionError);
}

TEST_F(WebPoolTest, ARefusedConnectionIsANetworkError) {
  // A port that was free a moment ago: nothing listens there now.
  int port = 0;
  {
    HttpTestServer gone;
    port = gone.port();
  }
  auto request = harness_.Make("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(request->Submit());
  ASSERT_TRUE(harness_.RunToCompletion({request.get()}));
  int32_t extended = 0;
  EXPECT_EQ(WebPoolHarness::Error(request.get(), &extended), 994);
  EXPECT_EQ(extended, 7); // the library's "could not connect"
  EXPECT_FALSE(WebRequest_IsSuccess(request.get()));
  EXPECT_EQ(harness_.Completions(request.get()), 1);
}

TEST_F(WebPoolTest, ThePollThreadWakesThePumpWhenAnAnswerArrives) {
  Gate gate;
  server_.SetHandler([&](const HttpTestRequest &) {
    gate.Wait();
    return Text("late");
  });
  auto request = harness_.Make(server_.Url("/late"));
  ASSERT_TRUE(request->Submit());
  ASSERT_TRUE(harness_.PumpUntil([&] { return gate.Waiting() == 1; }));
  // Every queued pump has run: only the poll thread's wait on the socket can
  // bring the answer in now.
  ASSERT_TRUE(harness_.PumpUntil([&] { return pool_->pump_done; }));
  bool named = false;
  for (const std::string &name : ThreadNames()) named = named || name == "WebPool::Poll";
  EXPECT_TRUE(named);
  gate.Open();
  ASSERT_TRUE(harness_.RunToCompletion({request.get()}));
  EXPECT_EQ(WebPoolHarness::Body(request.get()), "late");
}

TEST_F(WebPoolTest, ClearingStopsThePollThreadAndForgetsQueuedRequests) {
  server_.SetResponse("/a", Text("a"));
  auto request = harness_.Make(server_.Url("/a"));
  ASSERT_TRUE(request->Submit());
  WebPool_Clear(pool_);
  EXPECT_TRUE(pool_->queue.empty());
  EXPECT_FALSE(pool_->poll_running);
  bool named = false;
  for (const std::string &name : ThreadNames()) named = named || name == "WebPool::Poll";
  EXPECT_FALSE(named);
  // The pool starts again with the next request.
  ASSERT_TRUE(request->Submit());
  ASSERT_TRUE(harness_.RunToCompletion({request.get()}));
  EXPECT_EQ(WebPoolHarness::Body(request.get()), "a");
}

TEST_F(WebPoolTest, APumpChecksTenQueuedRequestsAtATime) {
  server_.SetHandler([](const HttpTestRequest &request) { return Text(request.target); });
  std::vector<std::unique_ptr<WebRequest>> requests;
  for (int i = 0; i < 12; i++) {
    requests.push_back(harness_.Make(server_.Url("/batch/" + std::to_string(i))));
    ASSERT_TRUE(WebPool_Add(pool_, requests.back().get()));
  }
  // The cache-check step alone, as the first pump runs it.
  WebPool_StartQueued(pool_, WEBPOOL_START_BATCH);
  EXPECT_EQ(pool_->wait_list.size(), 10u);
  EXPECT_EQ(std::count(pool_->queue.begin(), pool_->queue.end(), nullptr), 10);
  EXPECT_EQ(pool_->queue[10], requests[10].get());
  EXPECT_EQ(pool_->queue[11], requests[11].get());
  ASSERT_TRUE(harness_.PumpUntil([&] {
    for (auto &request : requests)
      if (harness_.Completions(request.get()) == 0) return false;
    return true;
  }));
  for (int i = 0; i < 12; i++)
    EXPECT_EQ(WebPoolHarness::Body(requests[i].get()), "/batch/" + std::to_string(i));
}

// A body a server started and never finished: whatever way the connection
// ends, the request fails as a network error with the library's reason and
// never passes for a success with the part it got.
TEST_F(WebPoolTest, AnAnswerCutShortFailsAsANetworkError) {
  const std::string body(300000, 'b');
  struct Case {
    const char *name;
    bool chunked;
    HttpTestFailure failure;
    size_t cut_at;
    std::vector<int32_t> reasons; // the library's codes that fit the failure
  } cases[] = {
      {"shorter than its length", false, HttpTestFailure::kCutClose, 120000,
       {CURLE_PARTIAL_FILE}},
      {"no body at all", false, HttpTestFailure::kCutClose, 0, {CURLE_PARTIAL_FILE}},
      {"chunked, cut inside a chunk", true, HttpTestFailure::kCutClose, 1000,
       {CURLE_PARTIAL_FILE}},
      {"chunked, cut before the last chunk", true, HttpTestFailure::kCutClose,
       8 + body.size() / 2 + 2, {CURLE_PARTIAL_FILE}},
      {"reset mid-body", false, HttpTestFailure::kCutReset, 120000,
       {CURLE_RECV_ERROR, CURLE_PARTIAL_FILE}},
      {"chunked, reset mid-body", true, HttpTestFailure::kCutReset, 120000,
       {CURLE_RECV_ERROR, CURLE_PARTIAL_FILE}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestResponse answer = Text(body);
    answer.chunked = c.chunked;
    answer.failure = c.failure;
    answer.cut_at = c.cut_at;
    server_.SetResponse("/cut", answer);
    auto request = harness_.Make(server_.Url("/cut"));
    ASSERT_TRUE(request->Submit());
    ASSERT_TRUE(harness_.RunToCompletion({request.get()}));
    int32_t extended = 0;
    EXPECT_EQ(WebPoolHarness::Error(request.get(), &extended), WEBGET_ERROR_NETWORK);
    EXPECT_NE(std::find(c.reasons.begin(), c.reasons.end(), extended), c.reasons.end())
        << "library code " << extended;
    EXPECT_FALSE(WebRequest_IsSuccess(request.get()));
    EXPECT_LT(WebPoolHarness::Body(request.get()).size(), body.size());
    EXPECT_EQ(harness_.Completions(request.get()), 1);
  }
  // The pool carries on: whole answers on the same server still succeed, also
  // one without a length whose body ends with the connection.
  for (bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "with a length" : "ended by the close");
    HttpTestResponse answer = Text(body);
    answer.no_content_length = !with_length;
    server_.SetResponse("/whole", answer);
    auto whole = harness_.Make(server_.Url("/whole"));
    ASSERT_TRUE(whole->Submit());
    ASSERT_TRUE(harness_.RunToCompletion({whole.get()}));
    EXPECT_TRUE(WebRequest_IsSuccess(whole.get()));
    EXPECT_EQ(WebPoolHarness::Body(whole.get()), body);
  }
}

// A cut answer is never stored as the document: a request that waited for
// it, and a later one, get the whole document from the server.
TEST_F(WebPoolTest, AnAnswerCutShortIsNotKeptInTheResponseCache) {
  const std::string body(300000, 'c');
  std::atomic<int> answers{0};
  server_.SetHandler([&](const HttpTestRequest &) {
    HttpTestResponse answer = Text(body);
    answer.headers = {{"Cache-Control", "max-age=600"}};
    if (++answers == 1) {
      answer.failure = HttpTestFailure::kCutClose;
      answer.cut_at = 100000;
    }
    return answer;
  });
  WebCacheStore store;
  WebCacheStore_Construct(&store);
  auto filler = harness_.Make(server_.Url("/doc"));
  auto waiter = harness_.Make(server_.Url("/doc"));
  filler->cache_store = &store;
  waiter->cache_store = &store;
  ASSERT_TRUE(filler->Submit());
  ASSERT_TRUE(waiter->Submit());
  ASSERT_TRUE(harness_.RunToCompletion({filler.get(), waiter.get()}));
  EXPECT_EQ(WebPoolHarness::Error(filler.get()), WEBGET_ERROR_NETWORK);
  EXPECT_TRUE(WebRequest_IsSuccess(waiter.get()));
  EXPECT_FALSE(waiter->from_cache);
  EXPECT_EQ(WebPoolHarness::Body(waiter.get()), body);
  auto later = harness_.Make(server_.Url("/doc"));
  later->cache_store = &store;
  ASSERT_TRUE(later->Submit());
  ASSERT_TRUE(harness_.RunToCompletion({later.get()}));
  EXPECT_TRUE(WebRequest_IsSuccess(later.get()));
  EXPECT_EQ(WebPoolHarness::Body(later.get()), body);
  EXPECT_EQ(answers, 2);
}

// A kept-alive connection the server gave up on: the next request to the
// host goes out on a new connection and succeeds, with its whole body when it
// has one, or fails as a network error; it never hangs.
TEST_F(WebPoolTest, AConnectionTheServerClosedIsNotTrustedAgain) {
  enum Later { kAnswered, kDroppedOnce, kDroppedAlways };
  enum Outcome { kSucceeds, kSucceedsOrFails, kFails };
  struct Case {
    const char *name;
    HttpTestFailure first; // how the first answer leaves its connection
    Later later;           // what the server does with the requests after it
    int32_t method;        // of the second request
    size_t upload;         // bytes of the second request's body
    Outcome outcome;
    std::vector<int32_t> reasons; // the library's codes a failure may carry
  } cases[] = {
      {"closed while idle", HttpTestFailure::kCloseIdle, kAnswered, WEBREQUEST_METHOD_GET, 0,
       kSucceeds, {}},
      {"closed while idle, then an upload", HttpTestFailure::kCloseIdle, kAnswered,
       WEBREQUEST_METHOD_UPLOAD, 100000, kSucceeds, {}},
      {"closed as the next request came", HttpTestFailure::kNone, kDroppedOnce,
       WEBREQUEST_METHOD_GET, 0, kSucceeds, {}},
      {"closed as the next small post came", HttpTestFailure::kNone, kDroppedOnce,
       WEBREQUEST_METHOD_POST, 1000, kSucceeds, {}},
      {"closed as the next upload came", HttpTestFailure::kNone, kDroppedOnce,
       WEBREQUEST_METHOD_UPLOAD, 100000, kSucceeds, {}},
      // The library retries only while nothing of the body went out; a large
      // body in flight meets the reset of the closed socket.
      {"closed as the next large post came", HttpTestFailure::kNone, kDroppedOnce,
       WEBREQUEST_METHOD_POST, 100000, kSucceedsOrFails,
       {CURLE_SEND_ERROR, CURLE_RECV_ERROR, CURLE_GOT_NOTHING}},
      {"closes on every later request", HttpTestFailure::kNone, kDroppedAlways,
       WEBREQUEST_METHOD_GET, 0, kFails, {CURLE_GOT_NOTHING}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server;
    std::atomic<int> answered{0};
    server.SetHandler([&](const HttpTestRequest &) {
      HttpTestResponse answer = Text("answer " + std::to_string(++answered));
      if (answered == 1) answer.failure = c.first;
      return answer;
    });
    server.SetDropFilter([&](const HttpTestRequest &request) {
      return answered > 0 && (c.later == kDroppedAlways ||
                              (c.later == kDroppedOnce && request.connection == 1));
    });
    auto first = harness_.Make(server.Url("/one"));
    ASSERT_TRUE(first->Submit());
    ASSERT_TRUE(harness_.RunToCompletion({first.get()}));
    EXPECT_EQ(WebPoolHarness::Body(first.get()), "answer 1");
    auto second = harness_.Make(server.Url("/two"));
    second->method = c.method;
    const std::string upload(c.upload, 'u');
    WebRequest_SetPostData(second.get(), upload.data(), static_cast<int64_t>(upload.size()));
    ASSERT_TRUE(second->Submit());
    ASSERT_TRUE(harness_.RunToCompletion({second.get()}));
    EXPECT_EQ(harness_.Completions(second.get()), 1);
    int32_t extended = 0;
    int32_t error = WebPoolHarness::Error(second.get(), &extended);
    if (c.outcome == kFails || (c.outcome == kSucceedsOrFails && error != 0)) {
      EXPECT_EQ(error, WEBGET_ERROR_NETWORK);
      EXPECT_NE(std::find(c.reasons.begin(), c.reasons.end(), extended), c.reasons.end())
          << "library code " << extended;
      EXPECT_FALSE(WebRequest_IsSuccess(second.get()));
      continue;
    }
    EXPECT_EQ(error, 0) << "library code " << extended;
    EXPECT_TRUE(WebRequest_IsSuccess(second.get()));
    EXPECT_EQ(WebPoolHarness::Body(second.get()), "answer 2");
    std::vector<HttpTestRequest> seen = server.Requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().connection, 2);
    EXPECT_EQ(seen.back().body, upload);
  }
}

// A server that sends part of an answer and then nothing: the request's
// time-out ends it as a network error (the library's time-out).
TEST_F(WebPoolTest, AStalledAnswerEndsAtTheRequestsTimeout) {
  struct Case {
    const char *name;
    size_t cut_at;
  } cases[] = {{"stalled after the header block", 0}, {"stalled mid-body", 5000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestResponse answer = Text(std::string(20000, 's'));
    answer.failure = HttpTestFailure::kCutStall;
    answer.cut_at = c.cut_at;
    server_.SetResponse("/stall", answer);
    auto request = harness_.Make(server_.Url("/stall"));
    request->timeout = 1;
    ASSERT_TRUE(request->Submit());
    ASSERT_TRUE(harness_.RunToCompletion({request.get()}));
    int32_t extended = 0;
    EXPECT_EQ(WebPoolHarness::Error(request.get(), &extended), WEBGET_ERROR_NETWORK);
    EXPECT_EQ(extended, CURLE_OPERATION_TIMEDOUT);
    EXPECT_FALSE(WebRequest_IsSuccess(request.get()));
  }
}

TEST(WebPoolDeathTest, PoolOperationsOffTheMainThreadAbort) {
  WebPoolHarness harness;
  std::unique_ptr<WebRequest> request = harness.Make("http://127.0.0.1:1/");
  WebRequest *raw = request.get();
  EXPECT_DEATH(
      {
        std::thread other([raw] { WebPool_Add(WebPool_Get(), raw); });
        other.join();
      },
      "Function not on main thread");
}

} // namespace

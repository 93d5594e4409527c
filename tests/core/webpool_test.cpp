// The connection pool: real transfers against a local HTTP server, driven
// only by flushing the main thread's event queue (the pool's poll thread posts
// the pumps there). Many requests at once, cancelling running and queued
// requests, connection limits, resubmission from a completion callback, error
// reports, and the poll thread's wake-ups.
#include "core/webpool.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/notification.h"
#include "core/webrequest.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/http_server.h"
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
};

TEST_F(WebPoolTest, ManyRequestsEachCompleteExactlyOnce) {
  server_.SetHandler([](const HttpTestRequest &request) { return Text("body of " + request.target); });
  // More than two pumps' worth of queued requests, over more connections
  // than one host gets.
  constexpr int kCount = 45;
  std::vector<std::unique_ptr<WebRequest>> requests;
  for (int i = 0; i < kCount; i++) {
    requests.push_back(harness_.Make(server_.Url("/item/" + std::to_string(i))));
    ASSERT_TRUE(requests.back()->Submit()) << i;
  }
  ASSERT_TRUE(harness_.PumpUntil([&] {
    for (auto &request : requests)
      if (harness_.Completions(request.get()) == 0) return false;
    return true;
  }));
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
  server_.SetHandler([&](const HttpTestRequest &) {
    gate.Wait();
    return Text("ok");
  });
  std::vector<std::unique_ptr<WebRequest>> requests;
  for (int i = 0; i < 6; i++) {
    requests.push_back(harness_.Make(server_.Url("/limited/" + std::to_string(i))));
    ASSERT_TRUE(requests.back()->Submit());
  }
  ASSERT_TRUE(harness_.PumpUntil([&] { return gate.Waiting() == 2; }));
  // All six are on the multi handle; four wait for a free connection and so
  // do not count as active.
  ASSERT_TRUE(harness_.PumpUntil([&] { return pool_->running.size() == 6; }));
  int active = -1;
  ASSERT_EQ(curl_multi_count_active(pool_->multi, &active), 0);
  EXPECT_EQ(active, 2);
  gate.Open();
  ASSERT_TRUE(harness_.PumpUntil([&] {
    for (auto &request : requests)
      if (harness_.Completions(request.get()) == 0) return false;
    return true;
  }));
  for (auto &request : requests) EXPECT_TRUE(WebRequest_IsSuccess(request.get()));
  EXPECT_EQ(gate.Peak(), 2);
  EXPECT_LE(server_.ConnectionCount(), 2);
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

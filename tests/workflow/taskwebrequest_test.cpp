// Task web requests against a real HTTP server on 127.0.0.1 and real files:
// retries with their logged delays, file URLs without retry, the authenticate
// decision, completion and replacement of a pending fetch, the web arguments
// as the server sees them, and JSON text that may be signed.
#include "workflow/taskwebrequest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "core/auth.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/ioworker.h"
#include "core/json.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/webget.h"
#include "core/webrequest.h"
#include "tests/support/app_runtime.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_home.h"
#include "workflow/task.h"
#include "workflow/workflowapp.h"

namespace {

struct Outcome {
  int calls = 0;
  int32_t code = -1;
  int32_t code_ex = -1;
  std::string a; // the document's "a" text
};

void OnDocument(Task *, void *user, Dictionary *document, int32_t code, int32_t code_ex) {
  Outcome *outcome = static_cast<Outcome *>(user);
  outcome->calls++;
  outcome->code = code;
  outcome->code_ex = code_ex;
  const char *text = nullptr;
  Dictionary *top = document != nullptr ? Dictionary_Unwrap(document) : nullptr;
  outcome->a = top != nullptr && Dictionary_GetString(top, "a", &text) && text ? text : "";
}

void CollectLine(void *user, const char *format, ...) {
  char line[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  static_cast<std::vector<std::string> *>(user)->push_back(line);
}

HttpTestResponse Answer(int status, const std::string &body) {
  HttpTestResponse response;
  response.status = status;
  response.body = body;
  response.headers.push_back({"Content-Type", "application/json"});
  return response;
}

// The application with the web getter, the I/O workers and the "Global"
// event queue, as the program's main loop has them (AppRuntime).
class TaskWebRequestTest : public ::testing::Test {
protected:
  void SetUp() override { app_.emplace(); }
  void TearDown() override {
    for (Task *&task : tasks_) Task_Release(&task);
    app_.reset();
  }

  // A started task with arguments from JSON whose log lines are collected.
  Task *MakeTask(const std::string &args_json = "{}") {
    Task *task = Task_Create();
    Task_SetName(task, "fetcher");
    static const TaskInterface kFetcher = {"Fetcher", nullptr, nullptr, nullptr};
    Task_SetInterface(task, &kFetcher);
    Dictionary *dict = TestDict_Parse(args_json.c_str());
    Dictionary_Merge(Task_GetArgs(task), dict, DICTIONARY_MERGE_OVERWRITE);
    Dictionary_Release(&dict);
    Task_SetLogCallback(task, &lines_, CollectLine);
    Task_Start(task);
    tasks_.push_back(task);
    return task;
  }
  // The bound is on the clock: waits cut short by work would run a count of
  // turns out early.
  bool PumpUntil(const std::function<bool()> &done) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      EventQueue_Flush(nullptr);
      NotificationCenter_Process();
      WorkflowApp_Process();
      if (!done()) WorkflowApp_Wait(5);
    }
    return true;
  }
  void Pump(int passes) {
    for (int i = 0; i < passes; i++) {
      EventQueue_Flush(nullptr);
      NotificationCenter_Process();
      WorkflowApp_Wait(2);
    }
  }
  std::vector<std::string> Matching(const std::string &text) const {
    std::vector<std::string> found;
    for (const std::string &line : lines_)
      if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
  }

  TempHome home_;
  HttpTestServer server_;
  std::vector<Task *> tasks_;
  std::vector<std::string> lines_;
  std::optional<AppRuntime> app_;
};

TEST(TaskWebRequestDelay, GrowsFrom15SecondsAndStopsAt3840) {
  const std::pair<int32_t, double> cases[] = {{-3, 0},  {0, 0},    {1, 15},   {2, 30},
                                              {3, 60},  {4, 120},  {9, 3840}, {10, 3840},
                                              {40, 3840}};
  for (const auto &[n, seconds] : cases) EXPECT_EQ(TaskWebRequest_RetryDelay(n), seconds) << n;
}

TEST_F(TaskWebRequestTest, FailingFetchRetriesThreeTimesWithLoggedDelays) {
  server_.SetResponse("/doc.json", Answer(503, "{}"));
  Task *task = MakeTask(R"({"authenticate": false})");
  Outcome outcome;
  ASSERT_TRUE(Task_FetchJson(task, server_.Url("/doc.json").c_str(), &outcome, OnDocument));
  ASSERT_TRUE(PumpUntil([&] { return outcome.calls > 0; }));
  Pump(3);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.code, 503);
  EXPECT_EQ(server_.RequestCount(), 4u);
  std::vector<std::string> waits = Matching("Waiting for retry");
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_NE(waits[0].find("Waiting for retry 15.00s (1/3)"), std::string::npos) << waits[0];
  EXPECT_NE(waits[1].find("Waiting for retry 30.00s (2/3)"), std::string::npos) << waits[1];
  EXPECT_NE(waits[2].find("Waiting for retry 60.00s (3/3)"), std::string::npos) << waits[2];
  // Each attempt's preparation cleared the errors of the one before.
  EXPECT_EQ(Task_GetErrorCount(task), 1);
  EXPECT_TRUE(Task_HasError(task, "WebGet_Error_503"));
  EXPECT_EQ(task->web_request, nullptr);
  EXPECT_FALSE(Task_IsComplete(task)); // the callback decides
}

TEST_F(TaskWebRequestTest, FileUrlFailsAfterOneAttempt) {
  Task *task = MakeTask(R"({"authenticate": false})");
  Outcome outcome;
  std::string url = "file://" + home_.Join("missing.json");
  ASSERT_TRUE(Task_FetchJson(task, url.c_str(), &outcome, OnDocument));
  ASSERT_TRUE(PumpUntil([&] { return outcome.calls > 0; }));
  EXPECT_NE(outcome.code, 0);
  EXPECT_TRUE(Matching("Waiting for retry").empty());
  EXPECT_EQ(Task_GetErrorCount(task), 1);

  // The same scheme succeeds when the file is there.
  WriteTextFile(home_.Join("doc.json"), R"({"a": "local"})");
  Outcome found;
  url = "file://" + home_.Join("doc.json");
  ASSERT_TRUE(Task_FetchJson(task, url.c_str(), &found, OnDocument));
  ASSERT_TRUE(PumpUntil([&] { return found.calls > 0; }));
  EXPECT_EQ(found.code, 0);
  EXPECT_EQ(found.a, "local");
}

TEST_F(TaskWebRequestTest, AuthenticateDecisionTable) {
  WorkflowApp_AddMacro("contentUrl", "http://content.example/c/");
  struct Case {
    const char *args;
    bool enabled; // authentication on for the program
    bool sign;    // the document must be signed
  };
  const Case cases[] = {
      {R"({"url": "http://host.example/a.json"})", true, true},
      {R"({"url": "HTTP://host.example/a.json"})", true, true},
      {R"({"url": "https://host.example/a.json"})", true, false},
      {R"({"url": "HTTPS://host.example/a.json"})", true, false},
      {R"({"url": "file:///tmp/a.json"})", true, true},
      {R"({"url": "http://content.example/c/datastore"})", true, true},
      {R"({"url": "HTTP://CONTENT.EXAMPLE/c/DataStore"})", true, true},
      {R"({"url": "http://content.example/c/other.json"})", true, false},
      {R"({"url": "http://content.example/c/datastore/x"})", true, false},
      {R"({"url": "{contentUrl}datastore"})", true, true},
      {R"({"url": "http://host.example/a.json", "authenticate": false})", true, false},
      {R"({"url": "https://host.example/a.json", "authenticate": true})", true, true},
      {R"({"url": "http://host.example/a.json", "authenticate": false, "store": "app"})", true,
       true},
      {R"({"url": "https://host.example/a.json", "store": ["app"]})", true, true},
      {R"({"url": "https://host.example/a.json", "store": "app"})", false, false},
      {R"({"url": "http://host.example/a.json"})", false, false},
      {R"({"url": "http://content.example/c/datastore"})", false, false},
      {R"({})", true, true},
      {R"({"authenticate": false})", true, false},
      {R"({"authenticate": "{off}"})", true, false},
      {R"({"authenticate": false, "store": "app"})", true, true},
      {R"({"store": "app"})", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.args) + (c.enabled ? " on" : " off"));
    Auth_SetEnabled(c.enabled);
    Task *task = MakeTask(c.args);
    bool authenticate = !c.sign;
    EXPECT_TRUE(Task_DefaultAuthenticate(task, nullptr, &authenticate));
    EXPECT_EQ(authenticate, c.sign);
    EXPECT_EQ(Task_GetErrorCount(task), 0);
  }
  Auth_SetEnabled(true);

  // A URL that does not fit stops the fetch before it starts and completes
  // the task with the reason.
  Task *task = MakeTask(R"({"url": "http://host.example/)" + std::string(9000, 'a') + R"("})");
  bool authenticate = false;
  EXPECT_FALSE(Task_DefaultAuthenticate(task, nullptr, &authenticate));
  EXPECT_TRUE(Task_HasError(task, "Task_Error_InvalidArg"));
  EXPECT_EQ(Matching("Url is too long - truncated http://host.example/aaa").size(), 1u);
  Outcome outcome;
  Task_ClearErrors(task);
  ASSERT_TRUE(Task_FetchJson(task, server_.Url("/x.json").c_str(), &outcome, OnDocument));
  ASSERT_TRUE(PumpUntil([&] { return Task_IsComplete(task); }));
  EXPECT_EQ(outcome.calls, 0);
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_TRUE(Task_HasError(task, "Task_Error_InvalidArg"));
}

bool Refuse(Task *task, void *user, bool *authenticate) {
  ++*static_cast<int *>(user);
  *authenticate = false;
  Task_AddError(task, "Test_Error_Refused");
  return false;
}

bool NoSignature(Task *, void *user, bool *authenticate) {
  ++*static_cast<int *>(user);
  *authenticate = false;
  return true;
}

TEST_F(TaskWebRequestTest, AuthenticateCallbackDecidesSignatureAndWhetherToFetch) {
  server_.SetResponse("/plain.json", Answer(200, R"({"a": "plain"})"));
  // The default decision asks for a signature on http: the plain document is refused.
  Task *task = MakeTask();
  Outcome refused;
  ASSERT_TRUE(Task_FetchJson(task, server_.Url("/plain.json").c_str(), &refused, OnDocument));
  ASSERT_TRUE(PumpUntil([&] { return refused.calls > 0; }));
  EXPECT_EQ(refused.code, WEBGET_ERROR_JSON);
  EXPECT_TRUE(Task_HasError(task, "Json_Error_DecodeSignature"));

  int asked = 0;
  Task_SetAuthenticateCallback(task, &asked, NoSignature);
  Outcome plain;
  ASSERT_TRUE(Task_FetchJson(task, server_.Url("/plain.json").c_str(), &plain, OnDocument));
  ASSERT_TRUE(PumpUntil([&] { return plain.calls > 0; }));
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.a, "plain");
  EXPECT_EQ(asked, 1);

  Task *other = MakeTask();
  Task_SetAuthenticateCallback(other, &asked, Refuse);
  Outcome none;
  size_t before = server_.RequestCount();
  ASSERT_TRUE(Task_FetchJson(other, server_.Url("/plain.json").c_str(), &none, OnDocument));
  ASSERT_TRUE(PumpUntil([&] { return Task_IsComplete(other); }));
  EXPECT_EQ(none.calls, 0);
  EXPECT_EQ(server_.RequestCount(), before);
  EXPECT_TRUE(Task_HasError(other, "Test_Error_Refused"));
}

TEST_F(TaskWebRequestTest, CompletingTheTaskDuringAWaitStopsTheFetchSilently) {
  server_.SetResponse("/doc.json", Answer(500, "{}"));
  TaskWebRequest_SetRetryWaitFactor(1000); // the first wait lasts hours
  Task *task = MakeTask(R"({"authenticate": false})");
  Outcome outcome;
  ASSERT_TRUE(Task_FetchJson(task, server_.Url("/doc.json").c_str(), &outcome, OnDocument));
  ASSERT_TRUE(PumpUntil([&] { return !Matching("Waiting for retry").empty(); }));
  EXPECT_NE(task->web_request, nullptr);
  Task_Complete(task, nullptr);
  EXPECT_EQ(task->web_request, nullptr);
  Pump(20);
  EXPECT_EQ(outcome.calls, 0);
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(TaskWebRequestTest, SecondFetchReplacesTheFirst) {
  server_.SetResponse("/bad.json", Answer(500, "{}"));
  server_.SetResponse("/good.json", Answer(200, R"({"a": "second"})"));
  TaskWebRequest_SetRetryWaitFactor(1000);
  Task *task = MakeTask(R"({"authenticate": false})");
  Outcome first;
  Outcome second;
  ASSERT_TRUE(Task_FetchJson(task, server_.Url("/bad.json").c_str(), &first, OnDocument));
  ASSERT_TRUE(PumpUntil([&] { return !Matching("Waiting for retry").empty(); }));
  ASSERT_TRUE(Task_FetchJson(task, server_.Url("/good.json").c_str(), &second, OnDocument));
  ASSERT_TRUE(PumpUntil([&] { return second.calls > 0; }));
  Pump(5);
  EXPECT_EQ(first.calls, 0);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(second.a, "second");

  // Once the task is completed, a fetch that is replaced hears of it (956).
  Task_Complete(task, nullptr);
  Outcome late;
  Outcome last;
  ASSERT_TRUE(Task_FetchJson(task, server_.Url("/bad.json").c_str(), &late, OnDocument));
  ASSERT_TRUE(Task_FetchJson(task, server_.Url("/good.json").c_str(), &last, OnDocument));
  EXPECT_EQ(late.calls, 1);
  EXPECT_EQ(late.code, TASKWEBREQUEST_ERROR_USER_ABORT);
  ASSERT_TRUE(PumpUntil([&] { return last.calls > 0; }));
}

// A callback that starts another fetch of its task: that one ends with it.
struct Chain {
  int calls = 0;
  std::string url;
};
void OnChain(Task *task, void *user, Dictionary *, int32_t, int32_t) {
  Chain *chain = static_cast<Chain *>(user);
  if (chain->calls++ == 0) Task_FetchJson(task, chain->url.c_str(), chain, OnChain);
}

TEST_F(TaskWebRequestTest, FetchStartedFromTheCallbackEndsWithIt) {
  server_.SetResponse("/a.json", Answer(200, R"({"a": "1"})"));
  Task *task = MakeTask(R"({"authenticate": false})");
  Chain chain;
  chain.url = server_.Url("/a.json");
  ASSERT_TRUE(Task_FetchJson(task, chain.url.c_str(), &chain, OnChain));
  ASSERT_TRUE(PumpUntil([&] { return chain.calls > 0; }));
  Pump(10);
  EXPECT_EQ(chain.calls, 1);
  EXPECT_EQ(task->web_request, nullptr);
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(TaskWebRequestTest, RequestOptionsReachTheServer) {
  server_.SetResponse("/doc.json", Answer(200, R"({"a": "with options"})"));
  Task *task = MakeTask(R"({"authenticate": false,
      "headers": {"X-Probe": "{Value}", "X-Number": 5, "X-List": ["a"]},
      "cookies": {"session": "s-{Value}", "skip": {"x": 1}},
      "allowGzip": false})");
  Dictionary_SetString(Task_GetMacros(task), "Value", "expanded");
  Outcome outcome;
  ASSERT_TRUE(Task_FetchJson(task, server_.Url("/doc.json").c_str(), &outcome, OnDocument));
  ASSERT_TRUE(PumpUntil([&] { return outcome.calls > 0; }));
  EXPECT_EQ(outcome.code, 0);
  std::vector<HttpTestRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("X-Probe"), "expanded");
  EXPECT_FALSE(requests[0].HasHeader("X-Number"));
  EXPECT_FALSE(requests[0].HasHeader("X-List"));
  EXPECT_NE(requests[0].Header("Cookie").find("session=s-expanded"), std::string::npos);
  EXPECT_EQ(requests[0].Header("Cookie").find("skip"), std::string::npos);
  EXPECT_FALSE(requests[0].HasHeader("Accept-Encoding"));

  // The same fetch without the gzip switch offers compression.
  Task *plain = MakeTask(R"({"authenticate": false})");
  Outcome again;
  ASSERT_TRUE(Task_FetchJson(plain, server_.Url("/doc.json").c_str(), &again, OnDocument));
  ASSERT_TRUE(PumpUntil([&] { return again.calls > 0; }));
  requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1].HasHeader("Accept-Encoding"));
  EXPECT_FALSE(requests[1].HasHeader("X-Probe"));

  // A body over the limit fails the fetch.
  Task *limited = MakeTask(R"({"authenticate": false, "limitBodySize": 8})");
  Outcome over;
  TaskWebRequest_SetRetryWaitFactor(0);
  ASSERT_TRUE(Task_FetchJson(limited, server_.Url("/doc.json").c_str(), &over, OnDocument));
  ASSERT_TRUE(PumpUntil([&] { return over.calls > 0; }));
  EXPECT_NE(over.code, 0);
}

TEST_F(TaskWebRequestTest, TimeoutArgumentEndsAStalledTransfer) {
  HttpTestResponse stalled = Answer(200, R"({"a": "never"})");
  stalled.failure = HttpTestFailure::kCutStall;
  stalled.cut_at = 2;
  server_.SetResponse("/stall.json", stalled);
  Task *task = MakeTask(R"({"authenticate": false, "timeout": 1})");
  Outcome outcome;
  ASSERT_TRUE(Task_FetchJson(task, server_.Url("/stall.json").c_str(), &outcome, OnDocument));
  ASSERT_TRUE(PumpUntil([&] { return outcome.calls > 0; }));
  EXPECT_NE(outcome.code, 0);
  EXPECT_EQ(outcome.a, "");
  EXPECT_EQ(server_.RequestCount(), 4u); // each attempt gave up on its own
}

TEST_F(TaskWebRequestTest, RequestOptionsSetTheRequestFields) {
  Task *task = MakeTask(R"({"timeout": "7.9", "allowProxy": false, "allowResume": true,
      "allowGzip": "false", "limitBodySize": 123456789012})");
  std::unique_ptr<WebRequest> request;
  (*WebRequest_GetFactory())(&request, "test", nullptr);
  ASSERT_TRUE(Task_ApplyRequestOptions(task, request.get()));
  EXPECT_EQ(request->timeout, 7);
  EXPECT_FALSE(request->allow_proxy);
  EXPECT_TRUE(WebRequest_GetResume(request.get()));
  EXPECT_FALSE(request->allow_encoding);
  EXPECT_EQ(request->size_limit, 123456789012);
  EXPECT_LT(request->log.log_level, 0); // a quiet task's fetch logs nothing
  Task_SetVerbose(task, true);
  Task_ApplyRequestOptions(task, request.get());
  EXPECT_GT(request->log.log_level, 0);

  // Absent arguments leave the defaults.
  std::unique_ptr<WebRequest> fresh;
  (*WebRequest_GetFactory())(&fresh, "test", nullptr);
  Task_ApplyRequestOptions(MakeTask(), fresh.get());
  EXPECT_EQ(fresh->timeout, 0);
  EXPECT_TRUE(fresh->allow_proxy);
  EXPECT_TRUE(fresh->allow_encoding);
  EXPECT_EQ(fresh->size_limit, 0);
}

TEST_F(TaskWebRequestTest, DecodeJsonNeedsASignatureUnlessTheDecisionWaivesIt) {
  const char text[] = R"({"a": "b"})";
  struct Case {
    const char *args;
    bool decoded;
    const char *error;
  };
  const Case cases[] = {
      {R"({"authenticate": false})", true, nullptr},
      {R"({"authenticate": true})", false, "Json_Error_DecodeSignature"},
      {R"({"url": "http://host.example/a.json"})", false, "Json_Error_DecodeSignature"},
      {R"({"url": "https://host.example/a.json"})", true, nullptr},
      {R"({"authenticate": false, "store": "nosuchstore"})", false,
       "Json_Error_DecodeSignature"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    Task *task = MakeTask(c.args);
    Dictionary *dict = Dictionary_Create();
    EXPECT_EQ(Task_DecodeJson(task, text, static_cast<int32_t>(sizeof(text) - 1), dict),
              c.decoded);
    const char *value = nullptr;
    EXPECT_EQ(Dictionary_GetString(Dictionary_Unwrap(dict), "a", &value), c.decoded);
    if (c.error != nullptr) {
      EXPECT_TRUE(Task_HasError(task, c.error));
    }
    Dictionary_Release(&dict);
  }
  EXPECT_EQ(Matching("Unable to find certificate store (nosuchstore)").size(), 1u);
  // Without a "store" argument the default store is taken.
  Task *defaulted = MakeTask(R"({"url": "https://host.example/a.json"})");
  Task_SetDefaultStore(defaulted, "otherdefault");
  Task_GetCertStores(defaulted);
  EXPECT_EQ(Matching("Unable to find certificate store (otherdefault)").size(), 1u);
  Task *broken = MakeTask(R"({"authenticate": false})");
  Dictionary *dict = Dictionary_Create();
  EXPECT_FALSE(Task_DecodeJson(broken, "{\"a\": ", 6, dict));
  EXPECT_EQ(Task_GetErrorCount(broken), 1);
  Dictionary_Release(&dict);
}

} // namespace

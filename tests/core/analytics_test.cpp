// Analytics: the name filter, the queue limits, the machine id, and the
// sender against a real python3 collector on 127.0.0.1: batch sizes, the API
// key, 503 answers and the back-off on a test clock, a collector that hangs
// or answers garbage, and bodies that never carry a secret.
#include "core/analytics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "tests/support/analytics_collector.h"
#include "tests/support/exe_tools.h"
#include "tests/support/temp_home.h"
#include "tests/support/webget_environment.h"

namespace {

const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new WebGetEnvironment);

double g_now = 1000;
double TestNow() { return g_now; }

// The configuration as the application holds it, read from JSON.
class Config {
public:
  explicit Config(const std::string &json) {
    root_ = Dictionary_Create();
    JSON *reader = Json_Create();
    Json_SetDictionary(reader, root_);
    EXPECT_TRUE(Json_ReadString(reader, json.c_str())) << json;
    Json_Release(&reader);
  }
  ~Config() { Dictionary_Release(&root_); }
  Dictionary *get() { return Dictionary_Unwrap(root_); }

private:
  Dictionary *root_ = nullptr;
};

class AnalyticsTest : public ::testing::Test {
protected:
  void SetUp() override {
    Analytics_Uninit();
    g_now = 1000;
    Analytics_SetClock(TestNow);
    Analytics_Start();
  }
  void TearDown() override {
    Analytics_Uninit();
  }
  void Configure(const std::string &json) {
    Config config(json);
    Analytics_SetConfiguration(config.get());
  }
  void AddEvents(int count, const char *name = "Tick") {
    for (int i = 0; i < count; i++) {
      Dictionary *dict = Dictionary_Create();
      Dictionary_SetInt64(dict, "n", i);
      EXPECT_TRUE(Analytics_AddEvent(name, dict));
      Dictionary_Release(&dict);
    }
  }
  TempHome home_;
};

TEST_F(AnalyticsTest, NameFilter) {
  struct Case {
    const char *config;
    const char *name;
    bool allowed;
  };
  const Case cases[] = {
      {R"({"analytics":{}})", "Anything", true},
      {R"({"analytics":{"includeEvents":["Task*"],"excludeEvents":["*"]}})", "TaskComplete", true},
      {R"({"analytics":{"includeEvents":["Task*"],"excludeEvents":["*"]}})", "WebGetError", false},
      {R"({"analytics":{"includeEvents":["Task*"]}})", "WebGetError", true},
      {R"({"analytics":{"excludeEvents":["web*"]}})", "WebGetError", false},
      {R"({"analytics":{"crashDump":false}})", "CrashDump", false},
      {R"({"analytics":{"crashDump":false}})", "crashdump", false},
      {R"({"analytics":{"crashDump":true}})", "CrashDump", true},
      {R"({"analytics":{"sendWebGetXCache":false}})", "WebGetXCache", false},
      {R"({"analytics":{"sendWebGetXCache":false,"includeEvents":["WebGet*"]}})", "WebGetXCache", true},
  };
  for (const Case &c : cases) {
    Configure(c.config);
    EXPECT_EQ(Analytics_IsAllowed(c.name), c.allowed) << c.config << " " << c.name;
    EXPECT_EQ(Analytics_AddEvent(c.name, nullptr), c.allowed) << c.config << " " << c.name;
  }
  // Each configuration starts the lists over.
  Configure(R"({"analytics":{"excludeEvents":["*"]}})");
  Configure(R"({"analytics":{}})");
  EXPECT_TRUE(Analytics_IsAllowed("Anything"));
  // While sending is off, events queue without the filter.
  Configure(R"({"analytics":{"excludeEvents":["*"]}})");
  Analytics_SetEnabled(false);
  EXPECT_TRUE(Analytics_AddEvent("Refused", nullptr));
  EXPECT_EQ(Analytics_GetQueueCount(), 1);
}

TEST_F(AnalyticsTest, WithoutAKeyNothingIsSentAndTheQueueIsBounded) {
  AnalyticsCollector collector(home_.Join("collector"));
  ASSERT_TRUE(collector.Start());
  Configure(R"({"analytics":{"endPoint":")" + collector.Url() + R"(","maxEvents":3}})");
  AddEvents(5);
  EXPECT_EQ(Analytics_GetQueueCount(), 3);
  g_now += 10000;
  EXPECT_FALSE(Analytics_Tick());
  EXPECT_FALSE(Analytics_SendPending(true));
  EXPECT_FALSE(Analytics_IsEnabledNow());
  // The oldest went: 2, 3 and 4 are left.
  Dictionary *list = Dictionary_Create();
  Analytics_MoveQueued(list);
  ASSERT_EQ(Dictionary_GetCount(list), 3);
  Dictionary *first = nullptr;
  int64_t n = -1;
  ASSERT_TRUE(Dictionary_GetDictionaryAtIndex(list, 0, &first));
  EXPECT_TRUE(Dictionary_GetInt64(first, "n", &n) && n == 2);
  Dictionary_Release(&list);
  Configure(R"({"analytics":{"maxEvents":0}})");
  AddEvents(2);
  EXPECT_EQ(Analytics_GetQueueCount(), 1);
  EXPECT_TRUE(collector.Records().empty());
  // No endpoint is built in.
  Analytics_Uninit();
  Analytics_Start();
  EXPECT_STREQ(Analytics_GetEndpoint(), "");
}

TEST_F(AnalyticsTest, MachineIdIsAnApplicationSpecificHash) {
  std::string id = Analytics_GetMachineId();
  ASSERT_EQ(id.size(), 40u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string raw = ReadTextFile("/etc/machine-id");
  if (raw.empty()) GTEST_SKIP() << "no /etc/machine-id";
  EXPECT_EQ(raw.find(id.substr(0, 16)), std::string::npos);
  // Python's HMAC as the oracle.
  FILE *pipe = popen("/usr/bin/python3 -c \"import hmac,hashlib;"
                     "k=b'b4f1c7e2-6a0d-4e59-9c3a-5d8e2f71a0b6';"
                     "m=open('/etc/machine-id','rb').read().strip();"
                     "print(hmac.new(k,m,hashlib.sha256).hexdigest()[:40])\"",
                     "r");
  ASSERT_NE(pipe, nullptr);
  char line[128] = {};
  std::string expected = fgets(line, sizeof(line), pipe) != nullptr ? line : "";
  pclose(pipe);
  EXPECT_EQ(id + "\n", expected);
  char session[64] = {};
  ASSERT_TRUE(Analytics_GetSessionId(session, sizeof(session)));
  EXPECT_EQ(std::string(session).size(), 32u);
}

TEST_F(AnalyticsTest, EventsCarryIdsAndExtraFields) {
  Dictionary *fields = Dictionary_Create();
  Dictionary_SetString(fields, "build", "7");
  Dictionary_SetString(fields, "channel", "beta");
  Analytics_MergeFields(fields);
  Dictionary_Release(&fields);
  Dictionary *list = Dictionary_Create();
  Analytics_MoveQueued(list);
  EXPECT_EQ(Dictionary_GetCount(list), 0); // an empty queue leaves the list alone

  Dictionary *dict = Dictionary_Create();
  Dictionary *arguments = nullptr, *analytics = nullptr;
  Dictionary_SetDictionary(dict, "arguments", nullptr, &arguments);
  Dictionary_SetDictionary(arguments, "analytics", nullptr, &analytics);
  Dictionary_SetString(analytics, "build", "own");
  ASSERT_TRUE(Analytics_AddEvent("Opened", dict));
  Dictionary_Release(&dict);
  Analytics_MoveQueued(list);
  ASSERT_EQ(Dictionary_GetCount(list), 1);
  Dictionary *event = nullptr;
  ASSERT_TRUE(Dictionary_GetDictionaryAtIndex(list, 0, &event));
  const char *text = nullptr;
  EXPECT_TRUE(Dictionary_GetString(event, "event", &text) && std::string(text) == "Opened");
  EXPECT_TRUE(Dictionary_GetString(event, "machine", &text) &&
              std::string(text) == Analytics_GetMachineId());
  EXPECT_TRUE(Dictionary_GetStringPath(event, "analytics.channel", &text) &&
              std::string(text) == "beta");
  // MoveQueued completes with the extra fields overwriting.
  EXPECT_TRUE(Dictionary_GetStringPath(event, "analytics.build", &text) && std::string(text) == "7");
  EXPECT_FALSE(Dictionary_HasPath(event, "arguments.analytics"));
  Dictionary_Release(&list);

  Dictionary *crash = Dictionary_Create();
  ASSERT_TRUE(Analytics_CrashDump("minidump", "1.2.3", crash));
  EXPECT_TRUE(Dictionary_GetString(crash, "event", &text) && std::string(text) == "CrashDump");
  EXPECT_TRUE(Dictionary_GetStringPath(crash, "analytics.build", &text) && std::string(text) == "7");
  Dictionary_Release(&crash);
  EXPECT_EQ(Analytics_GetQueueCount(), 1);
}

// A crash event names the system it happened on, as uname and os-release do.
TEST_F(AnalyticsTest, CrashDumpNamesTheRunningSystem) {
  std::string system, release, distribution;
  ASSERT_TRUE(Tool_Run({"uname", "-s"}, &system));
  ASSERT_TRUE(Tool_Run({"uname", "-r"}, &release));
  ASSERT_TRUE(Tool_Run({"sh", "-c",
                        ". /etc/os-release 2>/dev/null || . /usr/lib/os-release; "
                        "printf '%s' \"${PRETTY_NAME:-${NAME:-Linux}}\""},
                       &distribution));
  std::smatch numbers;
  ASSERT_TRUE(std::regex_search(release, numbers, std::regex("^([0-9]+)\\.([0-9]+)(\\.([0-9]+))?")))
      << release;
  std::string version = numbers[1].str() + "." + numbers[2].str() + "." +
                        (numbers[4].matched ? numbers[4].str() : "0") + ".0";

  Dictionary *crash = Dictionary_Create();
  ASSERT_TRUE(Analytics_CrashDump("minidump", "1.2.3", crash));
  const char *text = nullptr;
  EXPECT_TRUE(Dictionary_GetString(crash, "os", &text));
  EXPECT_EQ(std::string(text ? text : "") + "\n", system);
  EXPECT_TRUE(Dictionary_GetString(crash, "osVersion", &text));
  EXPECT_EQ(text ? text : "", version) << release;
  EXPECT_TRUE(Dictionary_GetString(crash, "osDistribution", &text));
  EXPECT_EQ(text ? text : "", distribution);
  EXPECT_TRUE(Dictionary_GetString(crash, "appVersion", &text) && std::string(text) == "1.2.3");
  EXPECT_TRUE(Dictionary_GetString(crash, "format", &text) && std::string(text) == "minidump");
  EXPECT_FALSE(Dictionary_HasPath(crash, "analytics")) << "no extra fields were set";
  Dictionary_Release(&crash);
}

TEST_F(AnalyticsTest, BatchesOfAtMostMaxSendEvents) {
  AnalyticsCollector collector(home_.Join("collector"));
  ASSERT_TRUE(collector.Start());
  Configure(R"({"analytics":{"endPoint":")" + collector.Url() +
            R"(","key":"TheKey","maxEvents":1000,"maxSendEvents":100}})");
  AddEvents(250);
  EXPECT_TRUE(Analytics_SendPending(true));
  std::vector<CollectorRecord> records = collector.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].events, 100);
  EXPECT_EQ(records[1].events, 100);
  EXPECT_EQ(records[2].events, 50);
  for (const CollectorRecord &record : records) {
    EXPECT_EQ(record.key, "TheKey");
    EXPECT_EQ(record.type, "application/json");
  }
  EXPECT_NE(records[0].body.find("\"n\":0"), std::string::npos);
  EXPECT_NE(records[2].body.find("\"n\":249"), std::string::npos);
  EXPECT_EQ(Analytics_GetQueueCount(), 0);
  EXPECT_EQ(Analytics_GetFailures(), 0);
}

TEST_F(AnalyticsTest, ServiceUnavailableKeepsTheBatchAndBacksOff) {
  AnalyticsCollector collector(home_.Join("collector"));
  ASSERT_TRUE(collector.Start());
  Configure(R"({"analytics":{"endPoint":")" + collector.Url() + R"(","key":"K"}})");
  collector.SetMode("status:503");
  AddEvents(3);
  EXPECT_FALSE(Analytics_SendPending(true));
  EXPECT_EQ(Analytics_GetFailures(), 1);
  EXPECT_EQ(Analytics_GetLastError(), 503);
  EXPECT_EQ(Analytics_GetQueueCount(), 3);

  // The waits after each failure: at once, then 15 s, 30 s, 60 s.
  size_t posts = collector.Records().size();
  for (double wait : {0.0, 15.0, 30.0, 60.0}) {
    if (wait > 0) {
      g_now += wait - 1;
      EXPECT_TRUE(Analytics_Tick());
      EXPECT_FALSE(Analytics_IsSenderRunning()) << wait;
      g_now += 1;
    }
    EXPECT_TRUE(Analytics_Tick());
    Analytics_WaitForSender();
    EXPECT_EQ(collector.Records().size(), ++posts) << wait;
  }
  EXPECT_EQ(Analytics_GetFailures(), 5);
  // Every attempt posted the same batch.
  std::vector<CollectorRecord> records = collector.Records();
  for (const CollectorRecord &record : records) EXPECT_EQ(record.body, records[0].body);

  collector.SetMode("ok");
  g_now += 120;
  EXPECT_TRUE(Analytics_Tick());
  Analytics_WaitForSender();
  EXPECT_EQ(Analytics_GetQueueCount(), 0);
  EXPECT_EQ(Analytics_GetFailures(), 0);
  EXPECT_EQ(Analytics_GetLastError(), 0);
  // The back-off ended with the success: a new event waits for the interval.
  AddEvents(1);
  g_now += 1;
  Analytics_Tick();
  EXPECT_FALSE(Analytics_IsSenderRunning());
  EXPECT_EQ(Analytics_GetQueueCount(), 1);
  g_now += 300;
  EXPECT_TRUE(Analytics_Tick());
  Analytics_WaitForSender();
  EXPECT_EQ(Analytics_GetQueueCount(), 0);
}

TEST(AnalyticsRetry, DelaySchedule) {
  const double with_interval[] = {0, 15, 30, 60, 120, 240, 300, 300, 300, 300, 300};
  for (int n = 0; n < 11; n++) EXPECT_EQ(Analytics_GetRetryDelay(n, 300), with_interval[n]) << n;
  const double without[] = {0, 15, 30, 60, 120, 240, 480, 960, 1920, 3840, 3840, 3840};
  for (int n = 0; n < 12; n++) EXPECT_EQ(Analytics_GetRetryDelay(n, 0), without[n]) << n;
}

TEST_F(AnalyticsTest, AHangingOrBrokenCollectorNeverBlocksTheMainThread) {
  AnalyticsCollector collector(home_.Join("collector"));
  ASSERT_TRUE(collector.Start());
  Configure(R"({"analytics":{"endPoint":")" + collector.Url() + R"(","key":"K"}})");
  collector.SetMode("hang");
  AddEvents(2);
  g_now += 301;
  EXPECT_TRUE(Analytics_Tick());
  ASSERT_TRUE(collector.WaitForRecords(1));
  // The sender waits on its own thread; the due check returns at once.
  EXPECT_TRUE(Analytics_IsSenderRunning());
  EXPECT_TRUE(Analytics_Tick());
  EXPECT_TRUE(Analytics_IsSenderRunning());
  collector.Release();
  Analytics_WaitForSender();
  EXPECT_EQ(Analytics_GetFailures(), 1);
  EXPECT_NE(Analytics_GetLastError(), 0);
  EXPECT_EQ(Analytics_GetQueueCount(), 2);

  collector.SetMode("garbage");
  EXPECT_FALSE(Analytics_SendPending(true));
  EXPECT_EQ(Analytics_GetFailures(), 2);
  EXPECT_EQ(Analytics_GetQueueCount(), 2);

  collector.SetMode("ok");
  EXPECT_TRUE(Analytics_SendPending(true));
  std::vector<CollectorRecord> records = collector.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].events, 2);
}

TEST_F(AnalyticsTest, BodiesNeverCarrySecrets) {
  AnalyticsCollector collector(home_.Join("collector"));
  ASSERT_TRUE(collector.Start());
  Configure(R"({"analytics":{"endPoint":")" + collector.Url() + R"(","key":"K"}})");
  Config event(R"({"url":"https://user:UrlSecret1@files.test/a?password=QuerySecret2",
                   "proxy":"http://p:ProxySecret3@proxy.test:3128",
                   "headers":"Authorization: Basic AuthSecret4\r\nCookie: c=CookieSecret5\r\n",
                   "Set-Cookie":"s=SetCookieSecret6","X-Api-Key":"KeySecret7",
                   "Proxy-Authorization":"Basic ProxyAuthSecret8",
                   "form":"user=u&password=FormSecret9","details":{"password":"JsonSecret10"}})");
  ASSERT_TRUE(Analytics_AddEvent("WebGetError", event.get()));
  EXPECT_TRUE(Analytics_SendPending(true));
  std::vector<CollectorRecord> records = collector.Records();
  ASSERT_EQ(records.size(), 1u);
  const std::string &body = records[0].body;
  for (const char *secret : {"UrlSecret1", "QuerySecret2", "ProxySecret3", "AuthSecret4",
                             "CookieSecret5", "SetCookieSecret6", "KeySecret7", "ProxyAuthSecret8",
                             "FormSecret9", "JsonSecret10"})
    EXPECT_EQ(body.find(secret), std::string::npos) << secret << "\n" << body;
  EXPECT_NE(body.find("[redacted]"), std::string::npos);
  EXPECT_NE(body.find("files.test"), std::string::npos);
  EXPECT_EQ(records[0].events, 1);
}

} // namespace

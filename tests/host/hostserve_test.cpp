// Workflow files served from the skin: a workflow added by a URL under the
// content URL is put into the "workflow" web cache from the skin archive, so
// that its fetch needs no web server; other URLs are left to the network.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "core/auth.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/webcachestore.h"
#include "host/host.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "tests/support/app_runtime.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/temp_home.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowmgr.h"

namespace {

const char kWorkflow[] = "load:\n  type: Probe\n  report: served from the skin\n";

class HostServeTest : public ::testing::Test {
protected:
  void SetUp() override {
    skin_ = home_.Join("skin");
    ASSERT_EQ(mkdir(skin_.c_str(), 0755), 0);
    ASSERT_TRUE(WriteTextFile(skin_ + "/app.json", R"({"name": "Serve"})"));
    ASSERT_TRUE(WriteTextFile(skin_ + "/x.yaml", kWorkflow));
    app_.emplace();
    app_->after_app_step = [] { WorkflowManager_Process(); };
    Auth_SetEnabled(false);
    // As at start-up: the skin's configuration is merged, which makes the
    // workflow cache.
    Dictionary *config = TestDict_Parse(R"({"name": "Serve"})");
    WorkflowApp_ApplyConfig(Dictionary_Unwrap(config));
    Dictionary_Release(&config);
    ASSERT_TRUE(SkinFile_SetSkinPath(skin_.c_str()));
    WorkflowManager_Init();
    WorkflowManager_SetTickInterval(0);
    WorkflowManager_SetAddCallback(nullptr, Host_ServeWorkflowFile);
    NotificationCenter_AddObserver("WorkflowRun", "Run", this, OnRun);
    // The private origin: no server listens for it, and it does not resolve.
    content_url_ = SkinApp_GetContentUrl();
  }
  void TearDown() override {
    NotificationCenter_RemoveObserver("WorkflowRun", "Run", this, OnRun);
    WorkflowManager_Uninit();
    SkinFile_Unload();
    app_.reset();
  }

  static bool OnRun(void *user, const char *, const char *, const char *, Dictionary *info) {
    static_cast<HostServeTest *>(user)->runs_.push_back(info != nullptr ? TestDict_Describe(info)
                                                                       : "-");
    return true;
  }

  // The committed bytes of the store's item for url; empty when there is none.
  static std::string Cached(const std::string &url) {
    WebCacheStore *store = WebCacheStore_Find("workflow");
    if (store == nullptr) return "";
    auto entry = store->items_.find(url);
    if (entry == store->items_.end() || !entry->second.item ||
        !entry->second.item->committed.load())
      return "";
    const std::vector<uint8_t> &bytes = entry->second.item->bytes;
    return std::string(bytes.begin(), bytes.end());
  }

  TempHome home_;
  std::string skin_;
  std::string content_url_;
  std::vector<std::string> runs_;
  std::optional<AppRuntime> app_;
};

TEST_F(HostServeTest, WorkflowUnderTheContentUrlRunsFromTheCacheWithoutAServer) {
  std::string url = content_url_ + "x.yaml";
  ASSERT_TRUE(WorkflowManager_AddWorkflowUrl(url.c_str(), nullptr, nullptr));
  // Gone from the skin before the fetch starts: only the cached copy can answer.
  ASSERT_EQ(unlink((skin_ + "/x.yaml").c_str()), 0);
  ASSERT_TRUE(app_->PumpUntil([&] { return !runs_.empty(); }));
  EXPECT_NE(runs_.back().find("successful:true"), std::string::npos) << runs_.back();

  std::string cached = Cached(url);
  ASSERT_EQ(cached.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << cached;
  EXPECT_NE(cached.find("Content-Length: " + std::to_string(strlen(kWorkflow)) + "\r\n"),
            std::string::npos);
  EXPECT_NE(cached.find("Last-Modified: "), std::string::npos);
  // The no-cache headers stay out, or the copy would be fetched again.
  EXPECT_EQ(cached.find("Cache-Control"), std::string::npos);
  EXPECT_EQ(cached.find("Pragma"), std::string::npos);
  EXPECT_EQ(cached.substr(cached.size() - strlen(kWorkflow)), kWorkflow);
  WebCacheStore *store = WebCacheStore_Find("workflow");
  EXPECT_EQ(store->items_.find(url)->second.item->max_age, INT64_MAX);
  // A sweep keeps it: it never goes stale.
  WebCacheStore_Sweep(store, true);
  EXPECT_EQ(Cached(url), cached);
}

TEST_F(HostServeTest, UrlsTheSkinDoesNotAnswerAreLeftAlone) {
  struct Case {
    std::string url;
    const char *why;
  } cases[] = {
      {"http://127.0.0.1:9/x.yaml", "not under the content URL"},
      {content_url_ + "missing.yaml", "no such skin file"},
      {content_url_ + "app.json", "the application configuration is never served"},
      {content_url_, "no name"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(Host_ServeWorkflowFile(c.url.c_str(), nullptr));
    EXPECT_EQ(Cached(c.url), "");
  }
  EXPECT_FALSE(Host_ServeWorkflowFile(nullptr, nullptr));
}

} // namespace

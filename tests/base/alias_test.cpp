// Alias documents served by a real local HTTP server: the remote id under
// the repository's name is taken (its first 133 characters), a document
// without a usable one (missing, not a String, not one path segment) fails
// with 976 through the owner's result callback, and the owner's next load
// after the resume time fetches the document again.
#include "base/alias.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/ioworker.h"
#include "core/linux/clock.h"
#include "core/webget.h"
#include "tests/support/http_server.h"
#include "tests/support/webpool_harness.h"

namespace {

using Codes = std::pair<int32_t, int32_t>;

struct ResultCall {
  int32_t errors;
  int32_t code;
  int32_t code_ex;
};

struct Owner {
  std::vector<ResultCall> calls;
  double delay = 30; // the retry delay the owner answers
};

int32_t OnResult(AsyncHTTP *, void *user, int32_t errors, int32_t, int32_t code, int32_t code_ex, double *resume) {
  Owner *owner = static_cast<Owner *>(user);
  owner->calls.push_back({errors, code, code_ex});
  *resume = Time_GetMonotonicSeconds() + owner->delay;
  return 3;
}

class AliasTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(IOWorker_Init());
    alias_ = Alias_Create();
    Alias_SetKey(alias_, "repo");
    Alias_SetResultCallback(alias_, &owner_, OnResult);
  }
  void TearDown() override {
    Alias_Release(&alias_);
    EventQueue_Flush(nullptr);
    IOWorker_Uninit();
  }
  // Serves document and loads it; the alias' codes.
  Codes Load(const std::string &document) {
    HttpTestResponse response;
    response.body = document;
    response.headers = {{"Content-Type", "application/json"}};
    server_.SetResponse("/alias.json", response);
    EXPECT_TRUE(Alias_Load(alias_, server_.Url("/alias.json").c_str(), false));
    EXPECT_TRUE(harness_.PumpUntil([&] { return !Alias_IsBusy(alias_); }));
    EventQueue_Flush(nullptr);
    Codes codes{-1, -1};
    AsyncHTTP_GetError(&alias_->http, &codes.first, &codes.second);
    return codes;
  }

  WebPoolHarness harness_;
  HttpTestServer server_;
  Alias *alias_ = nullptr;
  Owner owner_;
};

TEST_F(AliasTest, TheRemoteIdUnderTheRepositorysNameIsTaken) {
  std::string long_id(200, 'x');
  struct Case {
    const char *name;
    std::string document;
    std::string remote_id; // empty: the load fails with 976
  };
  const std::vector<Case> cases = {
      {"plain", "{\"other\": \"no\", \"repo\": \"set-1\"}", "set-1"},
      {"first 133 characters", "{\"repo\": \"" + long_id + "\"}", long_id.substr(0, 133)},
      {"name missing", "{\"Repo2\": \"set-1\"}", ""},
      {"not a String", "{\"repo\": 5}", ""},
      {"a path", "{\"repo\": \"set/../x\"}", ""},
      {"a backslash", "{\"repo\": \"a\\\\b\"}", ""},
      {"dot dot", "{\"repo\": \"..\"}", ""},
      {"empty", "{\"repo\": \"\"}", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    owner_.calls.clear();
    Alias_Reset(alias_);
    Codes codes = Load(c.document);
    if (!c.remote_id.empty()) {
      EXPECT_EQ(codes, Codes(0, 0));
      EXPECT_TRUE(Alias_IsLoaded(alias_));
      EXPECT_TRUE(Alias_IsSuccess(alias_));
      EXPECT_EQ(std::string(Alias_GetRemoteId(alias_)), c.remote_id);
      EXPECT_TRUE(owner_.calls.empty());
      continue;
    }
    EXPECT_EQ(codes, Codes(WEBGET_ERROR_INVALID_CONTENT, 0));
    ASSERT_EQ(owner_.calls.size(), 1u);
    EXPECT_EQ(owner_.calls[0].code, WEBGET_ERROR_INVALID_CONTENT);
    // Failed with a resume time: not loaded, nothing taken.
    EXPECT_FALSE(Alias_IsLoaded(alias_));
    EXPECT_FALSE(Alias_IsSuccess(alias_));
    EXPECT_STREQ(Alias_GetRemoteId(alias_), "");
  }
}

TEST_F(AliasTest, AFailedAliasIsFetchedAgainAfterTheDelay) {
  owner_.delay = 0.2;
  double before = Time_GetMonotonicSeconds();
  EXPECT_EQ(Load("{\"somebody\": \"else\"}").first, WEBGET_ERROR_INVALID_CONTENT);
  EXPECT_GE(Alias_GetResumeTime(alias_), before + 0.2);
  Dictionary *status = Dictionary_Create();
  Alias_GetStatus(alias_, status);
  int64_t errors = -1;
  EXPECT_TRUE(Dictionary_GetInt64(status, "errorCount", &errors));
  EXPECT_EQ(errors, 1);
  Dictionary_Release(&status);
  // The owner loads again once the time has come; the document now has the name.
  EXPECT_EQ(Load("{\"repo\": \"set-2\"}"), Codes(0, 0));
  EXPECT_STREQ(Alias_GetRemoteId(alias_), "set-2");
  EXPECT_EQ(server_.RequestCount(), 2u);
  ASSERT_EQ(owner_.calls.size(), 1u);
}

TEST_F(AliasTest, ASkippedAliasCountsAsLoadedAndResetForgetsIt) {
  Alias_Skip(alias_);
  EXPECT_TRUE(Alias_IsSkipped(alias_));
  EXPECT_TRUE(Alias_IsLoaded(alias_));
  EXPECT_TRUE(Alias_IsSuccess(alias_));
  EXPECT_EQ(Load("{\"repo\": \"set-3\"}"), Codes(0, 0));
  EXPECT_FALSE(Alias_IsSkipped(alias_));
  Alias_Reset(alias_);
  EXPECT_STREQ(Alias_GetRemoteId(alias_), "");
  EXPECT_FALSE(Alias_IsLoaded(alias_));
  EXPECT_FALSE(Alias_IsSuccess(alias_));
}

TEST_F(AliasTest, ANameTooLongForTheKeyLooksNothingUp) {
  std::string name(127, 'n');
  std::string cut = name.substr(0, 126);
  EXPECT_TRUE(Alias_SetKey(alias_, cut.c_str()));
  EXPECT_FALSE(Alias_SetKey(alias_, name.c_str()));
  // The document has the cut name; the alias must not take it.
  EXPECT_EQ(Load("{\"" + cut + "\": \"set-4\"}").first, WEBGET_ERROR_INVALID_CONTENT);
  EXPECT_STREQ(Alias_GetRemoteId(alias_), "");
  EXPECT_TRUE(Alias_SetKey(alias_, cut.c_str()));
  EXPECT_EQ(Load("{\"" + cut + "\": \"set-4\"}"), Codes(0, 0));
  EXPECT_STREQ(Alias_GetRemoteId(alias_), "set-4");
}

} // namespace

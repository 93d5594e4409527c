// Chromium's authentication questions through the real challenge broker and
// notification center, with a stand-in prompt that answers them.
#include "browser/cef/authcredentials.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "browser/cef/browserhost.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "tests/support/challenge_ui.h"
#include "tests/support/fake_browserhost.h"
#include "tests/support/script_window.h"

// LeakSanitizer finds this hook by its plain C name. Each "leak:" line drops reports whose
// allocation stack passes through a matching library; other leaks still fail the run.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libsecret-1.so\n";
}

namespace {

// What the engine's answer slot was told, in order.
struct Answers {
  std::vector<std::string> events;
  // The callbacks are capture-free lambdas, so they convert to plain function pointers and get
  // this object back through context. The slot keeps a bare pointer: the Answers must stay alive
  // and in place until "release" is recorded.
  AuthCallback Slot() {
    return AuthCallback{
        this,
        [](void *context, const char *username, const char *password) {
          // Both strings must be non-null to be joined here. An empty password is fine and records
          // "provide u:".
          static_cast<Answers *>(context)->events.push_back(std::string("provide ") + username +
                                                            ":" + password);
        },
        [](void *context) { static_cast<Answers *>(context)->events.push_back("cancel"); },
        [](void *context) { static_cast<Answers *>(context)->events.push_back("release"); }};
  }
};

// Questions go in through AuthCredentials_Request and come out twice: as a prompt in ui_ and as a
// requester id in requesters_. A test answers either through the prompt or, with the id, straight
// through Respond.
class AuthCredentialsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // No Secret Service: the stored-login look-up answers at once with nothing.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kvt-bus", 1);
    // A failure here skips the test body but not TearDown, where ui_ is then still null and
    // deleting it does nothing.
    ASSERT_TRUE(ScriptRuntime_Start());
    ui_ = new ChallengeUi();
    NotificationCenter_AddObserver("Challenge", "Request", this, &OnRequest);
  }
  void TearDown() override {
    // Cancels what a test left pending while the prompt and the script runtime still exist.
    AuthCredentials_Clear();
    NotificationCenter_RemoveObserver("Challenge", "Request", this, &OnRequest);
    delete ui_;
    ScriptRuntime_Stop();
  }
  // Static, because the center takes a plain function; user brings the fixture back. The sender is
  // the question's requester id, copied into a string so that it outlasts the call.
  static bool OnRequest(void *user, const char *, const char *, const char *sender,
                        Dictionary *) {
    static_cast<AuthCredentialsTest *>(user)->requesters_.push_back(sender);
    return true;
  }
  // Events may post notifications and the other way round, so the two queues take turns. Nothing
  // waits here: a chain that needs more than five rounds would be left unfinished.
  void Flush() {
    for (int i = 0; i < 5; i++) {
      EventQueue_Flush(nullptr);
      NotificationCenter_Process();
    }
  }
  // Sends the broker's answer for requester id as the broker would.
  void Respond(const std::string &id, Dictionary *info) {
    NotificationCenter_Fire("Challenge", "Response", id.c_str(), info);
    Flush();
  }

  ChallengeUi *ui_ = nullptr;
  std::vector<std::string> requesters_;
};

TEST_F(AuthCredentialsTest, AProxyQuestionReachesThePromptAndItsAnswerTheEngine) {
  Answers answers;
  // The null realm must reach the prompt as an empty string, and the port is joined to the host as
  // "proxy.test:8080".
  EXPECT_TRUE(AuthCredentials_Request(true, "proxy.test", 8080, nullptr, answers.Slot()));
  Flush();
  ASSERT_EQ(ui_->prompts.size(), 1u);
  const ChallengePrompt &prompt = ui_->prompts[0];
  EXPECT_EQ(prompt.texts.at("filter"), "webgetproxy");
  EXPECT_EQ(prompt.numbers.at("type"), 1);
  EXPECT_EQ(prompt.texts.at("host"), "proxy.test:8080");
  EXPECT_EQ(prompt.texts.at("realm"), "");
  EXPECT_TRUE(answers.events.empty());
  EXPECT_EQ(AuthCredentials_GetPendingCount(), 1);
  ui_->Answer(0, "user", "pässword");
  Flush();
  // The whole list is compared, so a second answer, a missing release or a release before the
  // answer would fail.
  EXPECT_EQ(answers.events, (std::vector<std::string>{"provide user:pässword", "release"}));
  EXPECT_EQ(AuthCredentials_GetPendingCount(), 0);
}

TEST_F(AuthCredentialsTest, TheSameQuestionAgainAsksTheUserAgain) {
  Answers first;
  AuthCredentials_Request(false, "again.test", 443, "r", first.Slot());
  Flush();
  ASSERT_EQ(ui_->prompts.size(), 1u);
  ui_->Answer(0, "user", "wrong");
  Flush();
  EXPECT_EQ(first.events.front(), "provide user:wrong");
  // Chromium asks again only when the answer was refused: the broker must
  // not replay it.
  Answers second;
  AuthCredentials_Request(false, "again.test", 443, "r", second.Slot());
  Flush();
  ASSERT_EQ(ui_->prompts.size(), 2u);
  ui_->Answer(1, "user", "right");
  Flush();
  EXPECT_EQ(second.events.front(), "provide user:right");
}

TEST_F(AuthCredentialsTest, AServerQuestionThePromptCancelsFailsTheLoad) {
  Answers answers;
  AuthCredentials_Request(false, "127.0.0.1", 4711, "files", answers.Slot());
  Flush();
  ASSERT_EQ(ui_->prompts.size(), 1u);
  EXPECT_EQ(ui_->prompts[0].texts.at("filter"), "webgetserver");
  EXPECT_EQ(ui_->prompts[0].numbers.at("type"), 0);
  EXPECT_EQ(ui_->prompts[0].texts.at("host"), "127.0.0.1:4711");
  EXPECT_EQ(ui_->prompts[0].texts.at("realm"), "files");
  ui_->Cancel(0);
  Flush();
  EXPECT_EQ(answers.events, (std::vector<std::string>{"cancel", "release"}));
}

TEST_F(AuthCredentialsTest, AnswersAreReadAsTheBrokerGivesThem) {
  struct Case {
    const char *name;
    // Two flags, because an absent "cancel" and one set to false are different inputs.
    bool has_cancel, cancel;
    const char *username, *password; // NULL: absent
    const char *event;
  };
  const Case cases[] = {
      {"no password cancels", true, false, "u", nullptr, "cancel"},
      {"no user name cancels", false, false, nullptr, "p", "cancel"},
      {"an empty password is a password", false, false, "u", "", "provide u:"},
      {"cancel wins over credentials", true, true, "u", "p", "cancel"},
      {"credentials without a cancel flag", false, false, "u", "p", "provide u:p"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The observer appends across cases; without this, index 0 would name an earlier case's
    // question.
    requesters_.clear();
    Answers answers;
    AuthCredentials_Request(false, "server.test", 80, "r", answers.Slot());
    Flush();
    ASSERT_EQ(requesters_.size(), 1u);
    Dictionary *info = Dictionary_Create();
    if (c.has_cancel) Dictionary_SetBoolean(info, "cancel", c.cancel);
    if (c.username != nullptr) Dictionary_SetString(info, "username", c.username);
    if (c.password != nullptr) Dictionary_SetString(info, "password", c.password);
    Respond(requesters_[0], info);
    // A second answer for the same question finds nothing to answer.
    Dictionary_SetBoolean(info, "cancel", false);
    // Together with the cleared cancel flag this makes a complete, valid answer, so only the
    // question being gone can explain that no event follows.
    Dictionary_SetString(info, "username", "late");
    Dictionary_SetString(info, "password", "late");
    Respond(requesters_[0], info);
    // Respond gives no result, so the direct call shows that the id is no longer known.
    EXPECT_FALSE(AuthCredentials_Answer(requesters_[0].c_str(), info));
    Dictionary_Release(&info);
    EXPECT_EQ(answers.events, (std::vector<std::string>{c.event, "release"}));
  }
}

TEST_F(AuthCredentialsTest, ClearCancelsEveryPendingQuestion) {
  Answers first;
  Answers second;
  AuthCredentials_Request(false, "one.test", 443, "a", first.Slot());
  AuthCredentials_Request(true, "two.test", 3128, "b", second.Slot());
  Flush();
  ASSERT_EQ(requesters_.size(), 2u);
  // No Flush follows before the checks: the cancels and releases must have run by the time Clear
  // returns.
  AuthCredentials_Clear();
  EXPECT_EQ(first.events, (std::vector<std::string>{"cancel", "release"}));
  EXPECT_EQ(second.events, (std::vector<std::string>{"cancel", "release"}));
  EXPECT_EQ(AuthCredentials_GetPendingCount(), 0);
  // Answers that arrive after the window closed are ignored.
  for (size_t answered = 0; answered < ui_->prompts.size(); ++answered) {
    // Answering one prompt may bring up the next, so the loop reads the size afresh each round.
    ui_->Answer(answered, "u", "p");
    Flush();
  }
  EXPECT_EQ(first.events.size(), 2u);
  EXPECT_EQ(second.events.size(), 2u);
  // The next question starts a new table.
  Answers third;
  // The question counts as pending as soon as the request returns, before any queue has run.
  AuthCredentials_Request(false, "three.test", 80, "c", third.Slot());
  EXPECT_EQ(AuthCredentials_GetPendingCount(), 1);
  AuthCredentials_Clear();
  EXPECT_EQ(third.events, (std::vector<std::string>{"cancel", "release"}));
}

TEST_F(AuthCredentialsTest, LongHostsAndRealmsAreCutNotOverrun) {
  Answers answers;
  const std::string host(600, 'h');
  const std::string realm(500, 'r');
  // The host is cut before the port is added: 600 characters become 255, then ":65535" follows
  // whole. The realm goes from 500 to 119.
  AuthCredentials_Request(false, host.c_str(), 65535, realm.c_str(), answers.Slot());
  Flush();
  ASSERT_EQ(ui_->prompts.size(), 1u);
  EXPECT_EQ(ui_->prompts[0].texts.at("host"), std::string(255, 'h') + ":65535");
  EXPECT_EQ(ui_->prompts[0].texts.at("realm"), std::string(119, 'r'));
  // The slot points at the local answers, which is gone before TearDown runs, so the open question
  // has to be closed here.
  AuthCredentials_Clear();
}

TEST_F(AuthCredentialsTest, AViewsChallengesAreAnsweredOnItsHost) {
  FakeBrowserHost fake;
  BrowserHostEvents events{};
  events.OnAuthRequired = AuthCredentials_OnAuthRequired;
  BrowserHost_SetEvents(fake.host(), &events, nullptr);
  FakeHostChallenge proxy;
  proxy.request_id = "auth-proxy";
  proxy.url = "http://kvt-origin.invalid/";
  proxy.proxy = true;
  proxy.origin = "http://127.0.0.1:8888";
  proxy.realm = "Proxy";
  fake.RequireAuth(proxy);
  FakeHostChallenge server;
  server.request_id = "auth-server";
  server.url = "https://files.test/a";
  server.origin = "https://files.test";
  server.realm = "files";
  fake.RequireAuth(server);
  Flush();
  // The second question may wait until the first is answered, so only one prompt is certain at
  // this point.
  ASSERT_GE(ui_->prompts.size(), 1u);
  // The host comes from the challenge's origin without its scheme, not from the URL being loaded.
  EXPECT_EQ(ui_->prompts[0].texts.at("host"), "127.0.0.1:8888");
  EXPECT_EQ(ui_->prompts[0].numbers.at("type"), 1);
  ui_->Answer(0, "proxyuser", "secret");
  Flush();
  FakeHostAnswer answered = fake.AnswerFor("auth-proxy");
  EXPECT_EQ(answered.kind, "auth");
  EXPECT_EQ(answered.auth, BROWSERHOST_AUTH_PROVIDE);
  EXPECT_EQ(answered.user, "proxyuser");
  EXPECT_EQ(answered.password, "secret");
  ASSERT_EQ(ui_->prompts.size(), 2u);
  // The default port of the scheme joins a host that named none.
  EXPECT_EQ(ui_->prompts[1].texts.at("host"), "files.test:443");
  EXPECT_EQ(ui_->prompts[1].numbers.at("type"), 0);
  ui_->Cancel(1);
  Flush();
  // Each answer is looked up by request id, which shows that the cancel went to the server's
  // challenge and not to the proxy's.
  EXPECT_EQ(fake.AnswerFor("auth-server").auth, BROWSERHOST_AUTH_CANCEL);
  EXPECT_EQ(AuthCredentials_GetPendingCount(), 0);
}

} // namespace

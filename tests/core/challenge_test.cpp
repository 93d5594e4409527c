// The credential challenge broker through the real notification center:
// requesters fire requests and observe their responses, a stand-in user
// interface records prompts and answers them. One case runs this program
// again inside a private D-Bus session with an unlocked gnome-keyring that
// holds a stored web login.
#include "core/challenge.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/eventqueue.h"
#include "core/linux/platform.h"
#include "core/notification.h"
#include "core/thread.h"
#include "tests/support/filter_process.h"
#include "tests/support/temp_home.h"

// GLib keeps its type system and the service connection for the process's life.
extern "C" const char *__lsan_default_suppressions() {
  // The leak checker's runtime looks this function up by its exact unmangled name, hence extern
  // "C" outside the namespace. Each newline ends one pattern, and a leak is dropped when its stack
  // matches one.
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libsecret-1.so\n";
}

namespace {

// An empty string means the ordinary run. "keyring" is set in the forked child at the end of the
// file and selects which fixtures skip themselves, so the two runs do not execute each other's
// cases.
std::string Mode() {
  const char *mode = getenv("KVT_CHALLENGE_RUN");
  return mode != nullptr ? mode : "";
}

// A copy of one notification's contents, so that tests can examine it after the callback has
// returned and the dictionary may be gone. has_password records that the key is present, whatever
// its value, since a prompt must not even carry the key.
struct Seen {
  std::string sender;
  std::map<std::string, std::string> texts;
  std::map<std::string, int64_t> numbers;
  bool has_password = false;
  bool cancel = false;
};

Seen Capture(const char *sender, Dictionary *info) {
  Seen seen;
  seen.sender = sender != nullptr ? sender : "";
  // A key that is missing or holds no text leaves no entry in the map. Reading it later with []
  // then yields an empty string.
  for (const char *key : {"filter", "host", "realm", "username", "password"}) {
    const char *text = nullptr;
    if (Dictionary_GetString(info, key, &text) && text != nullptr) seen.texts[key] = text;
  }
  for (const char *key : {"type", "attempt"}) {
    int64_t value = 0;
    if (Dictionary_GetInt64(info, key, &value)) seen.numbers[key] = value;
  }
  seen.has_password = Dictionary_HasKey(info, "password");
  Dictionary_GetBoolean(info, "cancel", &seen.cancel);
  return seen;
}

class Broker : public ::testing::Test {
protected:
  void SetUp() override {
    if (Mode() == "keyring") GTEST_SKIP() << "only the keyring case runs in the inner run";
    // No Secret Service: the stored-login look-up answers at once with nothing.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kvt-bus", 1);
    Start();
  }
  void Start() {
    // The broker works through the notification center, which in turn uses the event queue, so
    // they are started from the bottom up and TearDown takes them down in reverse.
    Thread_Init();
    EventQueue_InitGlobal();
    ASSERT_TRUE(NotificationCenter_Init());
    ASSERT_TRUE(Challenge_Init(false));
    NotificationCenter_AddObserver("Challenge", "PromptRequest", this, OnPrompt);
    // Set last, so that a skipped SetUp or a failed start leaves it false and TearDown does not
    // shut down parts that were not started; Challenge_Uninit aborts in that case.
    started_ = true;
  }
  void TearDown() override {
    if (!started_) return;
    for (const std::string &id : observed_)
      NotificationCenter_RemoveInstanceObserver("Challenge", "Response", id.c_str(), this,
                                                OnResponse);
    Challenge_Uninit();
    NotificationCenter_Uninit();
    // Events may still be queued after the broker and the center are gone; they are run off before
    // the queue itself is taken down.
    EventQueue_Flush(nullptr);
    EventQueue_UninitGlobal();
    Thread_Uninit();
  }

  // The center calls a plain function, so the fixture travels as the user pointer given at
  // registration and is cast back here.
  static bool OnPrompt(void *user, const char *, const char *, const char *sender,
                       Dictionary *info) {
    static_cast<Broker *>(user)->prompts_.push_back(Capture(sender, info));
    return true;
  }
  static bool OnResponse(void *user, const char *, const char *, const char *sender,
                         Dictionary *info) {
    static_cast<Broker *>(user)->responses_.push_back(Capture(sender, info));
    return true;
  }

  void Flush() {
    // Handling one event may fire the next: a request leads to a prompt, an answer to responses
    // and perhaps another prompt. Several rounds let such a sequence finish, so tests can check
    // the results right after Ask or Answer.
    for (int i = 0; i < 5; i++) {
      EventQueue_Flush(nullptr);
      NotificationCenter_Process();
    }
  }

  // A web request for credentials from requester id.
  void Ask(const std::string &id, const char *filter, const char *host, const char *realm,
           int type, const char *user, const char *password) {
    // insert reports whether the id is new, so a requester asking twice is registered once. A
    // second registration could deliver its responses twice and upset the counts. The set also
    // tells TearDown what to remove.
    if (observed_.insert(id).second)
      NotificationCenter_AddInstanceObserver("Challenge", "Response", id.c_str(), this,
                                             OnResponse);
    Dictionary *request = Dictionary_Create();
    Dictionary_SetString(request, "filter", filter);
    Dictionary_SetString(request, "host", host);
    Dictionary_SetString(request, "realm", realm);
    Dictionary_SetInt64(request, "type", type);
    Dictionary_SetString(request, "username", user);
    Dictionary_SetString(request, "password", password);
    Challenge_Request(request, id.c_str());
    // The request is released before the queue is flushed, so the broker cannot rely on the
    // caller's reference while the request is pending.
    Dictionary_Release(&request);
    Flush();
  }
  void Answer(const char *filter, const char *host, const char *realm, int type, const char *user,
              const char *password, bool cancel = false) {
    Dictionary *response = Dictionary_Create();
    Dictionary_SetString(response, "filter", filter);
    Dictionary_SetString(response, "host", host);
    Dictionary_SetString(response, "realm", realm);
    Dictionary_SetInt64(response, "type", type);
    // A null user or password leaves the key out altogether, which is how a cancel without
    // credentials is sent. An empty string would still set the key.
    if (user != nullptr) Dictionary_SetString(response, "username", user);
    if (password != nullptr) Dictionary_SetString(response, "password", password);
    Dictionary_SetBoolean(response, "cancel", cancel);
    Dictionary_SetBoolean(response, "isRemote", true);
    // The answer names no requester. The broker finds the waiting requests by filter, host, realm
    // and type, which is how one answer can serve several of them.
    NotificationCenter_Fire("Challenge", "PromptResponse", nullptr, response);
    Dictionary_Release(&response);
    Flush();
  }

  bool started_ = false;
  std::set<std::string> observed_;
  std::vector<Seen> prompts_;
  std::vector<Seen> responses_;
};

const char kServer[] = "webgetserver";
const char kProxy[] = "webgetproxy";

TEST_F(Broker, TwoRequestsForOneRealmShareOnePromptAndItsAnswer) {
  Ask("a1", kServer, "files.test:8080", "files", 0, "", "");
  // The second request matches the one already prompted for, so it waits without a prompt of its
  // own: two are pending behind one prompt that names a1. The one answer then goes to both in the
  // order they asked.
  Ask("a2", kServer, "files.test:8080", "files", 0, "", "");
  ASSERT_EQ(prompts_.size(), 1u);
  EXPECT_EQ(prompts_[0].sender, "a1");
  EXPECT_EQ(prompts_[0].numbers["attempt"], 0);
  EXPECT_EQ(prompts_[0].texts["host"], "files.test:8080");
  EXPECT_EQ(Challenge_GetPendingCount(), 2);

  Answer(kServer, "files.test:8080", "files", 0, "alice", "wonder");
  ASSERT_EQ(responses_.size(), 2u);
  EXPECT_EQ(responses_[0].sender, "a1");
  EXPECT_EQ(responses_[1].sender, "a2");
  for (Seen &seen : responses_) {
    EXPECT_EQ(seen.texts["username"], "alice");
    EXPECT_EQ(seen.texts["password"], "wonder");
  }
  EXPECT_EQ(Challenge_GetPendingCount(), 0);
  EXPECT_EQ(prompts_.size(), 1u);
}

TEST_F(Broker, OtherCredentialsAreReplayedTheFailedOnesPromptAgainWithAttempt) {
  // The broker compares what a requester just tried with the answer it keeps. bob/old differs from
  // alice/wonder, so the kept pair may help and is sent; alice/wonder is the kept pair itself, so
  // sending it again would be useless and the user is asked.
  Ask("a1", kServer, "h:1", "r", 0, "", "");
  Answer(kServer, "h:1", "r", 0, "alice", "wonder");
  ASSERT_EQ(responses_.size(), 1u);

  // A requester that tried something else gets the cached pair, no prompt.
  Ask("b1", kServer, "h:1", "r", 0, "bob", "old");
  ASSERT_EQ(responses_.size(), 2u);
  EXPECT_EQ(responses_[1].sender, "b1");
  EXPECT_EQ(responses_[1].texts["password"], "wonder");
  EXPECT_EQ(prompts_.size(), 1u);

  // One that just failed with the cached pair is prompted, as a retry; the
  // prompt never carries the failed password to page scripts.
  Ask("c1", kServer, "h:1", "r", 0, "alice", "wonder");
  ASSERT_EQ(prompts_.size(), 2u);
  EXPECT_EQ(prompts_[1].numbers["attempt"], 1);
  EXPECT_EQ(prompts_[1].texts["username"], "alice");
  EXPECT_FALSE(prompts_[1].has_password);
  EXPECT_FALSE(prompts_[0].has_password);
  // Still two: c1 has been prompted for but gets no response until an answer arrives.
  EXPECT_EQ(responses_.size(), 2u);
}

TEST_F(Broker, AnInvalidatedAnswerIsNotReplayed) {
  Ask("a1", kProxy, "proxy:3128", "pr", 1, "", "");
  Answer(kProxy, "proxy:3128", "pr", 1, "alice", "wonder");
  Dictionary *mark = Dictionary_Create();
  Dictionary_SetString(mark, "filter", kProxy);
  Dictionary_SetString(mark, "host", "proxy:3128");
  Dictionary_SetString(mark, "realm", "pr");
  Dictionary_SetInt64(mark, "type", 1);
  // The result tells whether a matching answer was found. With the type changed to 0 the same host
  // and realm match nothing, so the type is part of the key.
  EXPECT_TRUE(Challenge_MarkInvalid(mark));
  Dictionary_SetInt64(mark, "type", 0);
  EXPECT_FALSE(Challenge_MarkInvalid(mark)); // the server side has no answer
  Dictionary_Release(&mark);

  // In the previous test, different credentials brought the kept pair without a prompt. Here the
  // same situation prompts, and the mark is what makes the difference.
  Ask("b1", kProxy, "proxy:3128", "pr", 1, "other", "pw");
  ASSERT_EQ(prompts_.size(), 2u);
  EXPECT_EQ(prompts_[1].sender, "b1");
  EXPECT_EQ(responses_.size(), 1u);
  // The next answer makes it valid again.
  Answer(kProxy, "proxy:3128", "pr", 1, "alice", "new");
  Ask("c1", kProxy, "proxy:3128", "pr", 1, "", "");
  // One response each for a1, b1 and c1. The last came from the renewed answer without another
  // prompt.
  ASSERT_EQ(responses_.size(), 3u);
  EXPECT_EQ(responses_[2].texts["password"], "new");
}

TEST_F(Broker, ACancelAnswersEveryMatchingRequestAndIsNotKept) {
  Ask("a1", kServer, "h:1", "r", 0, "", "");
  Ask("a2", kServer, "h:1", "r", 0, "", "");
  Answer(kServer, "h:1", "r", 0, nullptr, nullptr, true);
  ASSERT_EQ(responses_.size(), 2u);
  EXPECT_TRUE(responses_[0].cancel);
  EXPECT_TRUE(responses_[1].cancel);
  // A cancel reaches both waiting requests but is not stored as an answer. If it were, a3 below
  // would be cancelled without the user being asked; instead it gets a new prompt that counts as a
  // first attempt.
  EXPECT_EQ(Challenge_GetAnswerCount(), 0);
  // The next request prompts afresh.
  Ask("a3", kServer, "h:1", "r", 0, "", "");
  EXPECT_EQ(prompts_.size(), 2u);
  EXPECT_EQ(prompts_[1].numbers["attempt"], 0);
}

TEST_F(Broker, ServerAndProxyOfOneHostAndRealmAreDifferentMatches) {
  Ask("s1", kServer, "h:1", "r", 0, "", "");
  Ask("p1", kProxy, "h:1", "r", 1, "", "");
  ASSERT_EQ(prompts_.size(), 1u); // one prompt at a time
  // Answering the server request must leave the proxy request waiting, although host and realm are
  // equal. It also ends the current prompt, which lets the next one go out.
  Answer(kServer, "h:1", "r", 0, "alice", "wonder");
  ASSERT_EQ(responses_.size(), 1u);
  EXPECT_EQ(responses_[0].sender, "s1");
  // The proxy request is prompted next, on its own.
  ASSERT_EQ(prompts_.size(), 2u);
  EXPECT_EQ(prompts_[1].sender, "p1");
  EXPECT_EQ(prompts_[1].numbers["type"], 1);
}

TEST_F(Broker, StorageRequestsMatchByHostAndTheLastAnswerOfAFilterIsFound) {
  Ask("a1", kProxy, "p:1", "r", 1, "", "");
  Answer(kProxy, "p:1", "r", 1, "first", "1");
  Ask("a2", kProxy, "p:2", "r", 1, "", "");
  Answer(kProxy, "p:2", "r", 1, "second", "2");
  Dictionary *last = Dictionary_Create();
  // Two answers are kept for this filter, and the later one wins. The isRemote mark that Answer
  // sends along is missing from the copy handed out.
  ASSERT_TRUE(Challenge_GetLastAnswer(kProxy, last));
  const char *user = nullptr;
  Dictionary_GetString(last, "username", &user);
  EXPECT_STREQ(user, "second");
  EXPECT_FALSE(Dictionary_HasKey(last, "isRemote"));
  EXPECT_FALSE(Challenge_GetLastAnswer(kServer, last));
  Dictionary_Release(&last);

  // storagedecrypt: the host alone matches, realm and type do not matter.
  observed_.insert("d1");
  NotificationCenter_AddInstanceObserver("Challenge", "Response", "d1", this, OnResponse);
  Dictionary *request = Dictionary_Create();
  Dictionary_SetString(request, "filter", "storagedecrypt");
  Dictionary_SetString(request, "host", "store-1");
  Dictionary_SetString(request, "password", "bad");
  Dictionary_SetString(request, "source", "pack.bin");
  Challenge_Request(request, "d1");
  Dictionary_Release(&request);
  Flush();
  ASSERT_EQ(prompts_.size(), 3u);
  EXPECT_FALSE(prompts_[2].has_password);
  Dictionary *response = Dictionary_Create();
  Dictionary_SetString(response, "filter", "storagedecrypt");
  Dictionary_SetString(response, "host", "store-1");
  Dictionary_SetString(response, "password", "good");
  NotificationCenter_Fire("Challenge", "PromptResponse", nullptr, response);
  Dictionary_Release(&response);
  Flush();
  // The response carries neither realm nor type and still reaches d1, the third response after
  // those for a1 and a2.
  ASSERT_EQ(responses_.size(), 3u);
  EXPECT_EQ(responses_[2].texts["password"], "good");
}

TEST_F(Broker, AWorkerBrokerObservesNothing) {
  // SetUp has already started an ordinary broker, and a second Challenge_Init would abort, so it
  // is taken down before the worker one is started.
  Challenge_Uninit();
  ASSERT_TRUE(Challenge_Init(true));
  Ask("a1", kServer, "h:1", "r", 0, "", "");
  EXPECT_TRUE(prompts_.empty());
  EXPECT_EQ(Challenge_GetPendingCount(), 0);
  Challenge_Uninit();
  // TearDown calls Challenge_Uninit, which aborts without a running broker, so an ordinary one is
  // started again for it.
  ASSERT_TRUE(Challenge_Init(false));
}

TEST(BrokerDeath, MisuseAborts) {
  if (!Mode().empty()) GTEST_SKIP();
  // In this style each death check runs the test program anew instead of just forking, which suits
  // a process that may have threads. The calls inside the statements take place in that child and
  // leave this process uninitialized.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Challenge_Uninit(), "Challenge not initialized");
  EXPECT_DEATH(
      {
        Thread_Init();
        EventQueue_InitGlobal();
        NotificationCenter_Init();
        Challenge_Init(false);
        Challenge_Init(false);
      },
      "Challenge already initialized");
  EXPECT_DEATH(
      {
        Dictionary *d = Dictionary_Create();
        Dictionary_SetString(d, "host", "h");
        Challenge_GetMatcher(d);
      },
      "Dictionary missing filter key");
  // The expected text is a regular expression, so the parentheses around the unknown value are
  // escaped to be matched literally.
  EXPECT_DEATH(
      {
        Dictionary *d = Dictionary_Create();
        Dictionary_SetString(d, "filter", "ftp");
        Challenge_GetMatcher(d);
      },
      "Unknown filter value \\(ftp\\)");
}

// ---- A stored login in the desktop's keyring ------------------------------------------

class BrokerKeyring : public Broker {
protected:
  // Broker's SetUp is deliberately not called: it would skip in this mode, and otherwise it would
  // replace the session address that the keyring is reached through.
  void SetUp() override {
    if (Mode() != "keyring") GTEST_SKIP() << "runs inside its own D-Bus session";
    Start();
  }
};

TEST_F(BrokerKeyring, AStoredLoginAnswersWithoutAPromptUnlessItJustFailed) {
  // The first argument is the type, 1 as in the proxy requests below. The request of type 0 at the
  // end finds nothing stored for the same host and realm.
  ASSERT_TRUE(Platform_SetStoredCredential(1, "proxy.test:3128", "pr", "keyuser", "keypass"));
  Ask("a1", kProxy, "proxy.test:3128", "pr", 1, "", "");
  ASSERT_EQ(responses_.size(), 1u);
  EXPECT_TRUE(prompts_.empty());
  EXPECT_EQ(responses_[0].texts["username"], "keyuser");
  EXPECT_EQ(responses_[0].texts["password"], "keypass");
  // The stored pair just failed: the user is asked; the store is not written.
  Ask("a2", kProxy, "proxy.test:3128", "pr", 1, "keyuser", "keypass");
  ASSERT_EQ(prompts_.size(), 1u);
  // The typed answer differs from the stored login on purpose: reading the store back shows that
  // answering a prompt does not overwrite what the user saved.
  Answer(kProxy, "proxy.test:3128", "pr", 1, "typed", "pw");
  char user[64], secret[64];
  ASSERT_TRUE(Platform_GetStoredCredential(1, "proxy.test:3128", "pr", user, sizeof(user), secret,
                                           sizeof(secret)));
  EXPECT_STREQ(secret, "keypass");
  // A server login of the same host is another credential: prompted.
  Ask("s1", kServer, "proxy.test:3128", "pr", 0, "", "");
  EXPECT_EQ(prompts_.size(), 2u);
}

// Skipped cases also end with exit status 0, so the status alone cannot show that the inner case
// ran. This counts results in the JSON report; the quotes keep other words from matching, and an
// empty report gives 0.
int CompletedTests(const std::string &report) {
  int count = 0;
  for (size_t at = report.find("\"COMPLETED\""); at != std::string::npos;
       at = report.find("\"COMPLETED\"", at + 1))
    count++;
  return count;
}

TEST(BrokerKeyringRun, InAPrivateSessionWithGnomeKeyring) {
  if (!Mode().empty()) GTEST_SKIP();
  FilterResult probe =
      RunFilter({"sh", "-c", "command -v dbus-run-session gnome-keyring-daemon"}, "");
  if (probe.exit_code != 0) GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon missing";
  TempHome home;
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(length, 0);
  // readlink does not terminate what it writes. Passing one byte less than the buffer holds leaves
  // room for this terminator.
  self[length] = '\0';
  std::string report = home.Join("inner.json");
  // The program's path travels as $0 through both shells, which spares quoting it inside the
  // command. The inner shell unlocks the keyring first and then replaces itself with the test
  // program, so the program's exit status is the one that comes back.
  std::string command =
      "exec dbus-run-session -- sh -c 'echo -n pw | gnome-keyring-daemon --unlock "
      "--components=secrets >/dev/null 2>&1; exec \"$0\" \"$@\"' \"$0\" "
      "--gtest_filter='BrokerKeyring.*' --gtest_output=json:'" +
      report + "'";
  pid_t pid = fork();
  if (pid == 0) {
    // Set in the child alone, so the outer run keeps its empty mode and the tests after this one
    // are not skipped.
    setenv("KVT_CHALLENGE_RUN", "keyring", 1);
    execlp("sh", "sh", "-c", command.c_str(), self, static_cast<char *>(nullptr));
    // Reached when the shell could not be started. _exit ends the child without running the test
    // program's exit handlers a second time, and 127 makes the status check below fail.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(CompletedTests(ReadTextFile(report)), 1);
}

} // namespace

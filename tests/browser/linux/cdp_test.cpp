// The DevTools client against a real Chromium child (calls, events, flat
// sessions, a reply above 100 MiB, the child killed mid-call) and against a
// scripted peer on a socket pair for what Chromium never sends: broken,
// truncated, oversized messages and replies to ids nobody asked for.
#include "browser/linux/cdp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/dictionary.h"
#include "tests/support/chromium_peer.h"
#include "tests/support/webkit_display.h"

namespace {

struct Answer {
  bool done = false;
  std::string error;
  std::string value; // the member named in `member`, as JSON text
  std::string member;
};

void OnAnswer(void *context, Dictionary *result, const char *error) {
  auto *a = static_cast<Answer *>(context);
  a->done = true;
  a->error = error != nullptr ? error : "";
  if (result != nullptr && !a->member.empty()) a->value = Cdp_ItemToJson(result, a->member.c_str());
}

struct Events {
  std::vector<std::string> seen; // "session method"
  std::string navigated_url;
  bool loaded = false; // the page's load event came
};

void OnEvent(void *context, const char *session, const char *method, Dictionary *params) {
  auto *e = static_cast<Events *>(context);
  e->seen.push_back(std::string(session) + " " + method);
  const char *url = nullptr;
  if (std::string(method) == "Page.frameNavigated" && params != nullptr &&
      Dictionary_GetStringPath(params, "frame.url", &url))
    e->navigated_url = url;
  if (std::string(method) == "Page.loadEventFired") e->loaded = true;
}

void OnClosed(void *context) { *static_cast<bool *>(context) = true; }

TEST(CdpChromium, CallsRepliesAndProtocolErrors) {
  ChromiumPeer chromium;
  ASSERT_TRUE(chromium.started());
  EXPECT_NE(chromium.CallSync("", "Browser.getVersion", "", "product").find("HeadlessChrome"),
            std::string::npos);

  Answer ok, bad;
  ok.member = "protocolVersion";
  ASSERT_TRUE(Cdp_Call(chromium.client(), nullptr, "Browser.getVersion", nullptr, OnAnswer, &ok,
                       nullptr));
  ASSERT_TRUE(Cdp_Call(chromium.client(), nullptr, "Nothing.here", "{}", OnAnswer, &bad, nullptr));
  PumpUntil(ok.done);
  PumpUntil(bad.done);
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.value, "\"1.3\"");
  EXPECT_NE(bad.error.find("Nothing.here"), std::string::npos) << bad.error;
  EXPECT_EQ(Cdp_GetPendingCount(chromium.client()), 0);
}

// A page's session gets its own events and evaluates in its page; an empty
// result object ({}) is a success.
TEST(CdpChromium, FlatSessionEventsAndEvaluate) {
  ChromiumPeer chromium;
  ASSERT_TRUE(chromium.started());
  std::string session = chromium.OpenPage();
  ASSERT_FALSE(session.empty());
  Events events;
  int32_t listener = Cdp_AddListener(chromium.client(), OnEvent, &events);
  chromium.CallSync(session, "Page.enable", "");
  chromium.CallSync(session, "Page.navigate", "{\"url\":\"data:text/html,<p>x</p>\"}");
  PumpUntil(events.loaded);
  EXPECT_EQ(events.navigated_url, "data:text/html,<p>x</p>");
  bool in_session = false;
  for (const std::string &s : events.seen)
    in_session = in_session || s == session + " Page.frameNavigated";
  EXPECT_TRUE(in_session);

  std::string value = chromium.CallSync(
      session, "Runtime.evaluate",
      "{\"expression\":\"[document.body.textContent, 1+1, 'é\\\"']\",\"returnByValue\":true}",
      "result");
  // The writer escapes what is not ASCII.
  EXPECT_EQ(value, "{\"type\":\"object\",\"value\":[\"x\",2,\"\\u00E9\\\"\"]}");
  Cdp_RemoveListener(chromium.client(), listener);
}

// A reply over 100 MiB (a body in base64 travels this way) arrives whole.
TEST(CdpChromium, ReplyAboveHundredMebibytes) {
  ChromiumPeer chromium;
  ASSERT_TRUE(chromium.started());
  std::string session = chromium.OpenPage();
  ASSERT_FALSE(session.empty());
  Dictionary *root = nullptr;
  Dictionary *result = nullptr;
  std::string error;
  ASSERT_TRUE(Cdp_CallSync(chromium.client(), session.c_str(), "Runtime.evaluate",
                           "{\"expression\":\"'ab'.repeat(55 * 1024 * 1024)\",\"returnByValue\":true}",
                           600000, &root, &result, &error))
      << error;
  const char *text = nullptr;
  int32_t length = 0;
  ASSERT_TRUE(Dictionary_GetTextPath(result, "result.value", &text, &length));
  EXPECT_EQ(length, 110 * 1024 * 1024);
  EXPECT_EQ(std::string(text + length - 4, 4), "abab");
  Dictionary_Release(&root);
}

// Chromium killed while a call waits: the call fails "closed", the closed
// handler runs once, and later calls are refused at once.
TEST(CdpChromium, KilledMidCallFailsPendingCalls) {
  ChromiumPeer chromium;
  ASSERT_TRUE(chromium.started());
  std::string session = chromium.OpenPage();
  ASSERT_FALSE(session.empty());
  bool closed = false;
  Cdp_SetClosedHandler(chromium.client(), OnClosed, &closed);
  Answer forever, other;
  ASSERT_TRUE(Cdp_Call(chromium.client(), session.c_str(), "Runtime.evaluate",
                       "{\"expression\":\"new Promise(() => {})\",\"awaitPromise\":true}",
                       OnAnswer, &forever, nullptr));
  ASSERT_TRUE(Cdp_Call(chromium.client(), nullptr, "Target.getTargets", nullptr, OnAnswer, &other,
                       nullptr));
  PumpUntil(other.done);
  EXPECT_FALSE(forever.done);
  chromium.Kill();
  PumpUntil(forever.done);
  EXPECT_EQ(forever.error, "closed");
  EXPECT_TRUE(closed);
  EXPECT_FALSE(Cdp_IsOpen(chromium.client()));
  EXPECT_FALSE(Cdp_Call(chromium.client(), nullptr, "Browser.getVersion", nullptr, OnAnswer,
                        &other, nullptr));
}

// ---- A scripted peer ---------------------------------------------------------------

class CdpPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    client_ = Cdp_Create(pair[0]);
    peer_ = pair[1];
    Cdp_SetClosedHandler(client_, OnClosed, &closed_);
  }
  void TearDown() override {
    // The client's end goes first: a writer still blocked on a test that
    // gave up then fails its write and ends.
    Cdp_Release(&client_);
    if (writer_.joinable()) writer_.join();
    if (peer_ >= 0) close(peer_);
  }
  // Writes bytes from a thread, so that big writes do not wait for the
  // main loop the client reads in.
  void PeerWrite(std::string bytes) {
    if (writer_.joinable()) writer_.join();
    writer_ = std::thread([this, b = std::move(bytes)] {
      size_t done = 0;
      while (done < b.size()) {
        ssize_t n = send(peer_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
      }
    });
  }
  // Reads what the client sent up to its NUL.
  std::string PeerRead() {
    std::string out;
    char c;
    while (read(peer_, &c, 1) == 1 && c != '\0') out.push_back(c);
    return out;
  }
  int64_t Call(Answer *answer) {
    int64_t id = 0;
    EXPECT_TRUE(Cdp_Call(client_, nullptr, "Test.method", "{}", OnAnswer, answer, &id));
    PeerRead();
    return id;
  }

  CdpClient *client_ = nullptr;
  int peer_ = -1;
  bool closed_ = false;
  std::thread writer_;
};

TEST_F(CdpPeer, SendsFramedMessagesWithSessionAndEscapes) {
  int64_t id = 0;
  ASSERT_TRUE(Cdp_Call(client_, "S\"1", "Page.navigate", "{\"url\":\"x\"}", nullptr, nullptr, &id));
  EXPECT_EQ(PeerRead(), "{\"id\":" + std::to_string(id) +
                            ",\"sessionId\":\"S\\\"1\",\"method\":\"Page.navigate\",\"params\":"
                            "{\"url\":\"x\"}}");
}

// Broken messages are skipped: a reply whose id can still be seen fails its
// call with "malformed"; unknown ids, stray NULs, arrays and members of the
// wrong kind change nothing; the channel stays usable.
TEST_F(CdpPeer, MalformedMessagesAreSkipped) {
  Answer broken, good, deep, bystander;
  good.member = "v";
  int64_t broken_id = Call(&broken);
  int64_t good_id = Call(&good);
  int64_t deep_id = Call(&deep);
  int64_t bystander_id = Call(&bystander);
  // Deeper than the reader's 31 levels.
  std::string nested = std::string(40, '[') + std::string(40, ']');
  const std::string messages[] = {
      "not json",
      "[1,2,3]",
      "{\"id\":" + std::to_string(broken_id) + ",\"result\":{\"a\":",
      "",
      "{\"id\":987654,\"result\":{}}",
      "{\"id\":\"x\",\"result\":{}}",
      "{\"method\":7}",
      "{\"neither\":true}",
      "{\"id\":" + std::to_string(good_id) + ",\"result\":\"string instead\"}",
      "{\"id\":" + std::to_string(deep_id) + ",\"result\":{\"v\":" + nested + "}}",
      // An event too deep to read names a waiting id inside: no call fails.
      "{\"method\":\"X.y\",\"params\":{\"id\":" + std::to_string(bystander_id) +
          ",\"v\":" + nested + "}}",
  };
  std::string bytes;
  for (const std::string &m : messages) bytes += m + std::string(1, '\0');
  PeerWrite(bytes);
  PumpUntil(broken.done);
  PumpUntil(good.done);
  EXPECT_EQ(broken.error, "malformed");
  EXPECT_EQ(good.error, "malformed");
  PumpUntil(deep.done);
  EXPECT_EQ(deep.error, "malformed");
  EXPECT_FALSE(bystander.done);

  Answer after;
  after.member = "v";
  int64_t id = Call(&after);
  PeerWrite("{\"id\":" + std::to_string(id) + ",\"result\":{\"v\":\"\\u00e9\\u0000x\"}}" +
            std::string(1, '\0'));
  PumpUntil(after.done);
  EXPECT_EQ(after.error, "");
  EXPECT_EQ(after.value, "\"\\u00E9\\u0000x\"");
  EXPECT_FALSE(closed_);
  // Releasing ends the call still waiting, without the closed handler.
  Cdp_Release(&client_);
  EXPECT_EQ(bystander.error, "closed");
  EXPECT_FALSE(closed_);
}

// The peer ends inside a message: pending calls fail and the handler runs.
TEST_F(CdpPeer, TruncatedStreamClosesAndFailsPending) {
  Answer waiting;
  Call(&waiting);
  PeerWrite("{\"id\":1,\"result\":{\"data\":\"abc");
  writer_.join();
  close(peer_);
  peer_ = -1;
  PumpUntil(waiting.done);
  EXPECT_EQ(waiting.error, "closed");
  EXPECT_TRUE(closed_);
}

std::string BigReply(int64_t id, size_t payload) {
  std::string m = "{\"id\":" + std::to_string(id) + ",\"result\":{\"data\":\"";
  m.append(payload, 'Q');
  m += "\"}}";
  m.push_back('\0');
  return m;
}

// 200 MiB: read whole under the default cap; over a smaller cap skipped,
// failing its call with "too large", and the next message is read.
TEST_F(CdpPeer, TwoHundredMebibyteMessages) {
  Answer whole;
  int64_t id = Call(&whole);
  struct Got {
    bool done = false;
    int32_t length = 0;
  } got;
  ASSERT_TRUE(Cdp_Call(client_, nullptr, "Second", nullptr,
                       [](void *context, Dictionary *result, const char *) {
                         auto *g = static_cast<Got *>(context);
                         g->done = true;
                         const char *text = nullptr;
                         if (result != nullptr) Dictionary_GetText(result, "data", &text, &g->length);
                       },
                       &got, nullptr));
  PeerRead();
  PeerWrite(BigReply(id, 16) + BigReply(id + 1, 200u * 1024 * 1024));
  // Given up, the test ends here: the next write would wait on this one.
  ASSERT_NO_FATAL_FAILURE(PumpUntil(got.done));
  EXPECT_TRUE(whole.done);
  EXPECT_EQ(got.length, 200 * 1024 * 1024);

  Cdp_SetMaxMessage(client_, 1024 * 1024);
  Answer big, small;
  small.member = "data";
  int64_t big_id = Call(&big);
  int64_t small_id = Call(&small);
  PeerWrite(BigReply(big_id, 200u * 1024 * 1024) + BigReply(small_id, 3));
  ASSERT_NO_FATAL_FAILURE(PumpUntil(big.done));
  ASSERT_NO_FATAL_FAILURE(PumpUntil(small.done));
  EXPECT_EQ(big.error, "too large");
  EXPECT_EQ(small.value, "\"QQQ\"");
  EXPECT_FALSE(closed_);
}

} // namespace

// A browser host without an engine, for the tests of the parts that drive
// one (interception, the script bridge, authentication, header rules). It
// records every call and lets a test play the engine's side: paused
// requests, challenges, frame navigations, binding calls and the answers
// to Evaluate and Call.
//
// The test owns the fake; the code under test holds its handle and may
// Release it (the records stay readable afterwards, and no event is sent).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "browser/cef/browserhost.h"

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

// How the owner answered a paused request or a challenge.
struct FakeHostAnswer {
  std::string kind; // "fulfill", "continue", "fail", "continueResponse", "auth"
  std::string request_id;
  int32_t status = 0;
  std::string reason;
  FakeHeaders headers;
  bool has_headers = false; // ContinueResponse was given headers
  std::string body;
  std::string error;   // Fail
  int32_t auth = -1;   // AnswerAuth's answer
  std::string user, password;

  // The header's value, "" when absent; the count of headers of that name
  // (both ignoring case).
  std::string Header(const std::string &name) const;
  int HeaderCount(const std::string &name) const;
};

// A request for PauseRequest. response_stage with the response fields set
// plays a Response-stage pause.
struct FakeHostRequest {
  std::string request_id = "interception-1";
  std::string frame_id = "main";
  std::string resource_type = "Document";
  std::string url;
  std::string method = "GET";
  FakeHeaders headers;
  std::string body;
  bool response_stage = false;
  int32_t status_code = 200;
  std::string status_text = "OK";
  FakeHeaders response_headers;
  std::string network_id;
};

struct FakeHostChallenge {
  std::string request_id = "auth-1";
  std::string url;
  std::string frame_id = "main";
  bool proxy = false;
  std::string origin;
  std::string scheme = "basic";
  std::string realm;
};

// One Evaluate or Call waiting for its answer.
struct FakeHostPending {
  bool evaluate = true;
  std::string text; // the expression, or "method params_json"
  BrowserHostEvaluateDone evaluate_done = nullptr;
  BrowserHostCallDone call_done = nullptr;
  void *context = nullptr;
};

class FakeBrowserHost {
 public:
  FakeBrowserHost();
  ~FakeBrowserHost();
  FakeBrowserHost(const FakeBrowserHost &) = delete;
  FakeBrowserHost &operator=(const FakeBrowserHost &) = delete;

  // The handle the code under test drives.
  BrowserHost *host() { return &handle_; }
  static FakeBrowserHost *From(BrowserHost *host);

  // The engine's side. Each calls the owner's event at once (nothing when
  // no events are set, or after Release or a Gone).
  void PauseRequest(const FakeHostRequest &request);
  void RequireAuth(const FakeHostChallenge &challenge);
  void NavigateFrame(const std::string &frame_id, const std::string &parent_id,
                     const std::string &url);
  void DetachFrame(const std::string &frame_id);
  void StartLoad(const std::string &url);
  void FinishLoad();
  void CallBinding(const std::string &name, const std::string &payload);
  void RequestClose();
  void Gone(int32_t reason);
  // Any other event; params_json is the "params" object's JSON text.
  void Event(const std::string &method, const std::string &params_json);

  // Answers the oldest waiting Evaluate; false when none waits.
  bool AnswerEvaluate(bool ok, const std::string &type, const std::string &value_json,
                      const std::string &exception = "");
  // Answers the oldest waiting Call with a result object's JSON text, or
  // with error when it is not empty.
  bool AnswerCall(const std::string &result_json, const std::string &error = "");
  // When set, Evaluate answers at once through this function, which fills
  // (ok, type, value_json, exception) for the expression.
  std::function<void(const std::string &expression, bool *ok, std::string *type,
                     std::string *value_json, std::string *exception)>
      evaluator;

  // The answer last given for request_id; kind "" when there was none.
  FakeHostAnswer AnswerFor(const std::string &request_id) const;

  // What the owner did, in order: one line per call, such as
  // "Load https://x/", "SetSize 800 600 1", "Fulfill id 200".
  std::vector<std::string> calls;
  std::vector<FakeHostAnswer> answers;
  std::vector<std::string> loads;
  std::vector<std::string> document_scripts;
  std::vector<std::string> bindings;
  std::vector<std::string> evaluations;
  std::vector<BrowserHostMouse> mouse;
  std::vector<BrowserHostKey> keys;     // texts are not kept; see key_texts
  std::vector<std::string> key_texts;
  std::vector<std::string> patterns;    // "stage resource_type url_pattern" of the last SetInterception
  bool handle_auth = false;
  int32_t width = 0, height = 0;
  double scale = 0;
  bool visible = true, focused = false;
  bool closed = false;   // Close was called
  bool released = false; // Release was called
  std::string user_agent = "Mozilla/5.0 (X11; Linux x86_64) FakeHost/1.0";
  bool fail_calls = false; // every call answers false, as a closed host
  // A call ends the page (Gone, exited) and reports it before it returns
  // false: what a send on a connection that just broke would do if the
  // host did not hold the report for the main loop. The handler must
  // survive even that.
  bool gone_on_call = false;

  std::deque<FakeHostPending> pending;

 private:
  bool Live() const { return !released && !gone_; }
  static void OpSetEvents(BrowserHost *, const BrowserHostEvents *, void *);
  static bool OpLoad(BrowserHost *, const char *);
  static bool OpSetSize(BrowserHost *, int32_t, int32_t, double);
  static bool OpSetVisible(BrowserHost *, bool);
  static bool OpSetFocus(BrowserHost *, bool);
  static bool OpSendMouse(BrowserHost *, const BrowserHostMouse *);
  static bool OpSendKey(BrowserHost *, const BrowserHostKey *);
  static bool OpEditCommand(BrowserHost *, const char *);
  static bool OpEvaluate(BrowserHost *, const char *, BrowserHostEvaluateDone, void *);
  static bool OpAddDocumentScript(BrowserHost *, const char *);
  static bool OpAddBinding(BrowserHost *, const char *);
  static bool OpSetInterception(BrowserHost *, const BrowserHostPattern *, int32_t, bool);
  static bool OpFulfill(BrowserHost *, const char *, int32_t, const char *,
                        const BrowserHostHeader *, int32_t, const void *, int64_t);
  static bool OpContinue(BrowserHost *, const char *);
  static bool OpFail(BrowserHost *, const char *, const char *);
  static bool OpContinueResponse(BrowserHost *, const char *, int32_t, const BrowserHostHeader *,
                                 int32_t);
  static bool OpAnswerAuth(BrowserHost *, const char *, int32_t, const char *, const char *);
  static bool OpGetUserAgent(BrowserHost *, char *, int32_t);
  static bool OpCall(BrowserHost *, const char *, const char *, BrowserHostCallDone, void *);
  static bool OpClose(BrowserHost *);
  static void OpRelease(BrowserHost *);
  static const BrowserHostInterface kOps;

  void FailPending();

  BrowserHost handle_;
  BrowserHostEvents events_{};
  void *context_ = nullptr;
  bool has_events_ = false;
  bool gone_ = false;
};

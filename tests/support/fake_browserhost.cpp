#include "tests/support/fake_browserhost.h"

#include <cstdio>
#include <cstring>

#include "core/dictionary.h"
#include "core/json.h"
#include "core/str.h"

namespace {

// Parses a JSON object's text into a fresh root; the object is
// Dictionary_Unwrap of it. NULL when the text is no JSON.
Dictionary *ParseJson(const std::string &text) {
  Dictionary *root = Dictionary_Create();
  JSON *json = Json_Create();
  Json_SetDictionary(json, root);
  bool ok = Json_ReadString(json, text.c_str());
  Json_Release(&json);
  if (!ok) Dictionary_Release(&root);
  return root;
}

std::vector<BrowserHostHeader> HeaderView(const FakeHeaders &headers) {
  std::vector<BrowserHostHeader> out;
  for (const auto &h : headers) out.push_back({h.first.c_str(), h.second.c_str()});
  return out;
}

FakeHeaders CopyHeaders(const BrowserHostHeader *headers, int32_t count) {
  FakeHeaders out;
  for (int32_t i = 0; headers != nullptr && i < count; i++)
    out.emplace_back(headers[i].name ? headers[i].name : "", headers[i].value ? headers[i].value : "");
  return out;
}

std::string Text(const char *s) { return s != nullptr ? s : ""; }

} // namespace

std::string FakeHostAnswer::Header(const std::string &name) const {
  for (const auto &h : headers)
    if (String_EqualsIgnoreCase(h.first.c_str(), name.c_str())) return h.second;
  return "";
}

int FakeHostAnswer::HeaderCount(const std::string &name) const {
  int n = 0;
  for (const auto &h : headers)
    if (String_EqualsIgnoreCase(h.first.c_str(), name.c_str())) n++;
  return n;
}

const BrowserHostInterface FakeBrowserHost::kOps = {
    OpSetEvents,       OpLoad,         OpSetSize,    OpSetVisible,       OpSetFocus,
    OpSendMouse,       OpSendKey,      OpEditCommand, OpEvaluate,        OpAddDocumentScript,
    OpAddBinding,      OpSetInterception, OpFulfill, OpContinue,         OpFail,
    OpContinueResponse, OpAnswerAuth,  OpGetUserAgent, OpCall,           OpClose,
    OpRelease,
};

FakeBrowserHost::FakeBrowserHost() {
  handle_.ops = &kOps;
  handle_.self = this;
}

FakeBrowserHost::~FakeBrowserHost() { FailPending(); }

FakeBrowserHost *FakeBrowserHost::From(BrowserHost *host) {
  return host != nullptr && host->ops == &kOps ? static_cast<FakeBrowserHost *>(host->self)
                                               : nullptr;
}

// ---- The engine's side -----------------------------------------------------------

void FakeBrowserHost::PauseRequest(const FakeHostRequest &r) {
  if (!Live() || events_.OnRequestPaused == nullptr) return;
  std::vector<BrowserHostHeader> headers = HeaderView(r.headers);
  std::vector<BrowserHostHeader> response = HeaderView(r.response_headers);
  BrowserHostRequest request{};
  request.request_id = r.request_id.c_str();
  request.frame_id = r.frame_id.c_str();
  request.resource_type = r.resource_type.c_str();
  request.url = r.url.c_str();
  request.method = r.method.c_str();
  request.headers = headers.data();
  request.header_count = static_cast<int32_t>(headers.size());
  request.body = r.body.empty() ? nullptr : reinterpret_cast<const uint8_t *>(r.body.data());
  request.body_length = static_cast<int64_t>(r.body.size());
  request.response_stage = r.response_stage;
  request.status_code = r.response_stage ? r.status_code : 0;
  request.status_text = r.response_stage ? r.status_text.c_str() : "";
  request.response_headers = r.response_stage ? response.data() : nullptr;
  request.response_header_count = r.response_stage ? static_cast<int32_t>(response.size()) : 0;
  request.network_id = r.network_id.c_str();
  events_.OnRequestPaused(context_, &handle_, &request);
}

void FakeBrowserHost::RequireAuth(const FakeHostChallenge &c) {
  if (!Live() || events_.OnAuthRequired == nullptr) return;
  BrowserHostAuth auth{c.request_id.c_str(), c.url.c_str(),    c.frame_id.c_str(), c.proxy,
                       c.origin.c_str(),     c.scheme.c_str(), c.realm.c_str()};
  events_.OnAuthRequired(context_, &handle_, &auth);
}

void FakeBrowserHost::NavigateFrame(const std::string &frame_id, const std::string &parent_id,
                                    const std::string &url) {
  if (!Live() || events_.OnFrameNavigated == nullptr) return;
  BrowserHostFrame frame{frame_id.c_str(), parent_id.c_str(), url.c_str(), "", "text/html"};
  events_.OnFrameNavigated(context_, &handle_, &frame);
}

void FakeBrowserHost::DetachFrame(const std::string &frame_id) {
  if (Live() && events_.OnFrameDetached != nullptr)
    events_.OnFrameDetached(context_, &handle_, frame_id.c_str());
}

void FakeBrowserHost::StartLoad(const std::string &url) {
  if (Live() && events_.OnLoadStarted != nullptr)
    events_.OnLoadStarted(context_, &handle_, url.c_str());
}

void FakeBrowserHost::FinishLoad() {
  if (Live() && events_.OnLoadFinished != nullptr) events_.OnLoadFinished(context_, &handle_);
}

void FakeBrowserHost::CallBinding(const std::string &name, const std::string &payload) {
  if (Live() && events_.OnBindingCalled != nullptr)
    events_.OnBindingCalled(context_, &handle_, name.c_str(), payload.c_str());
}

void FakeBrowserHost::RequestClose() {
  if (Live() && events_.OnCloseRequested != nullptr) events_.OnCloseRequested(context_, &handle_);
}

void FakeBrowserHost::Gone(int32_t reason) {
  if (!Live()) return;
  gone_ = true;
  FailPending();
  if (events_.OnGone != nullptr && !released) events_.OnGone(context_, &handle_, reason);
}

void FakeBrowserHost::Event(const std::string &method, const std::string &params_json) {
  if (!Live() || events_.OnEvent == nullptr) return;
  Dictionary *root = ParseJson(params_json);
  events_.OnEvent(context_, &handle_, method.c_str(),
                  root != nullptr ? Dictionary_Unwrap(root) : nullptr);
  Dictionary_Release(&root);
}

bool FakeBrowserHost::AnswerEvaluate(bool ok, const std::string &type,
                                     const std::string &value_json,
                                     const std::string &exception) {
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (!it->evaluate) continue;
    FakeHostPending p = *it;
    pending.erase(it);
    if (p.evaluate_done != nullptr)
      p.evaluate_done(p.context, ok, type.c_str(), value_json.c_str(), exception.c_str());
    return true;
  }
  return false;
}

bool FakeBrowserHost::AnswerCall(const std::string &result_json, const std::string &error) {
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (it->evaluate) continue;
    FakeHostPending p = *it;
    pending.erase(it);
    Dictionary *root = error.empty() ? ParseJson(result_json) : nullptr;
    if (p.call_done != nullptr) {
      if (root != nullptr)
        p.call_done(p.context, Dictionary_Unwrap(root), nullptr);
      else
        p.call_done(p.context, nullptr, error.empty() ? "malformed" : error.c_str());
    }
    if (root != nullptr) Dictionary_Release(&root);
    return true;
  }
  return false;
}

FakeHostAnswer FakeBrowserHost::AnswerFor(const std::string &request_id) const {
  for (auto it = answers.rbegin(); it != answers.rend(); ++it)
    if (it->request_id == request_id) return *it;
  return FakeHostAnswer{};
}

void FakeBrowserHost::FailPending() {
  // Every waiting answer runs once, as the real host does when it ends.
  while (!pending.empty()) {
    FakeHostPending p = pending.front();
    pending.pop_front();
    if (p.evaluate && p.evaluate_done != nullptr)
      p.evaluate_done(p.context, false, "undefined", "undefined", "closed");
    if (!p.evaluate && p.call_done != nullptr) p.call_done(p.context, nullptr, "closed");
  }
}

// ---- The table -------------------------------------------------------------------

#define FAKE_SELF(host)                        \
  FakeBrowserHost *self = From(host);          \
  if (self == nullptr || !self->Live() || self->fail_calls) return false

void FakeBrowserHost::OpSetEvents(BrowserHost *host, const BrowserHostEvents *events,
                                  void *context) {
  FakeBrowserHost *self = From(host);
  if (self == nullptr) return;
  self->events_ = events != nullptr ? *events : BrowserHostEvents{};
  self->context_ = events != nullptr ? context : nullptr;
  self->has_events_ = events != nullptr;
  self->calls.push_back(events != nullptr ? "SetEvents" : "SetEvents none");
}

bool FakeBrowserHost::OpLoad(BrowserHost *host, const char *url) {
  FAKE_SELF(host);
  if (url == nullptr) return false;
  self->loads.push_back(url);
  self->calls.push_back(std::string("Load ") + url);
  return true;
}

bool FakeBrowserHost::OpSetSize(BrowserHost *host, int32_t width, int32_t height, double scale) {
  FAKE_SELF(host);
  self->width = width;
  self->height = height;
  self->scale = scale;
  char line[96];
  snprintf(line, sizeof line, "SetSize %d %d %g", width, height, scale);
  self->calls.push_back(line);
  return true;
}

bool FakeBrowserHost::OpSetVisible(BrowserHost *host, bool visible) {
  FAKE_SELF(host);
  self->visible = visible;
  self->calls.push_back(visible ? "SetVisible 1" : "SetVisible 0");
  return true;
}

bool FakeBrowserHost::OpSetFocus(BrowserHost *host, bool focus) {
  FAKE_SELF(host);
  self->focused = focus;
  self->calls.push_back(focus ? "SetFocus 1" : "SetFocus 0");
  return true;
}

bool FakeBrowserHost::OpSendMouse(BrowserHost *host, const BrowserHostMouse *mouse) {
  FAKE_SELF(host);
  if (mouse == nullptr || mouse->type == nullptr) return false;
  BrowserHostMouse copy = *mouse;
  copy.type = nullptr; // the caller's texts do not outlive the call
  copy.button = nullptr;
  self->mouse.push_back(copy);
  char line[160];
  snprintf(line, sizeof line, "SendMouse %s %g %g %s %d %d", mouse->type, mouse->x, mouse->y,
           mouse->button != nullptr ? mouse->button : "none", mouse->modifiers,
           mouse->click_count);
  self->calls.push_back(line);
  return true;
}

bool FakeBrowserHost::OpSendKey(BrowserHost *host, const BrowserHostKey *key) {
  FAKE_SELF(host);
  if (key == nullptr || key->type == nullptr) return false;
  BrowserHostKey copy = *key;
  copy.type = copy.text = copy.key = copy.code = nullptr;
  self->keys.push_back(copy);
  self->key_texts.push_back(Text(key->text));
  char line[160];
  snprintf(line, sizeof line, "SendKey %s %d %d", key->type, key->windows_virtual_key_code,
           key->modifiers);
  self->calls.push_back(line);
  return true;
}

bool FakeBrowserHost::OpEditCommand(BrowserHost *host, const char *command) {
  FAKE_SELF(host);
  if (command == nullptr) return false;
  self->calls.push_back(std::string("EditCommand ") + command);
  return true;
}

bool FakeBrowserHost::OpEvaluate(BrowserHost *host, const char *expression,
                                 BrowserHostEvaluateDone done, void *context) {
  FAKE_SELF(host);
  if (expression == nullptr) return false;
  self->evaluations.push_back(expression);
  self->calls.push_back(std::string("Evaluate ") + expression);
  if (self->evaluator) {
    bool ok = false;
    std::string type = "undefined", value = "undefined", exception;
    self->evaluator(expression, &ok, &type, &value, &exception);
    if (done != nullptr) done(context, ok, type.c_str(), value.c_str(), exception.c_str());
    return true;
  }
  FakeHostPending p;
  p.text = expression;
  p.evaluate_done = done;
  p.context = context;
  self->pending.push_back(p);
  return true;
}

bool FakeBrowserHost::OpAddDocumentScript(BrowserHost *host, const char *source) {
  FAKE_SELF(host);
  if (source == nullptr) return false;
  self->document_scripts.push_back(source);
  self->calls.push_back("AddDocumentScript");
  return true;
}

bool FakeBrowserHost::OpAddBinding(BrowserHost *host, const char *name) {
  FAKE_SELF(host);
  if (name == nullptr || *name == '\0') return false;
  self->bindings.push_back(name);
  self->calls.push_back(std::string("AddBinding ") + name);
  return true;
}

bool FakeBrowserHost::OpSetInterception(BrowserHost *host, const BrowserHostPattern *patterns,
                                        int32_t count, bool handle_auth) {
  FAKE_SELF(host);
  if (count < 0 || (count > 0 && patterns == nullptr)) return false;
  self->patterns.clear();
  for (int32_t i = 0; i < count; i++)
    self->patterns.push_back(Text(patterns[i].stage) + " " + Text(patterns[i].resource_type) +
                             " " + Text(patterns[i].url_pattern));
  self->handle_auth = handle_auth;
  self->calls.push_back("SetInterception " + std::to_string(count) + (handle_auth ? " auth" : ""));
  return true;
}

bool FakeBrowserHost::OpFulfill(BrowserHost *host, const char *request_id, int32_t status,
                                const char *reason, const BrowserHostHeader *headers,
                                int32_t header_count, const void *body, int64_t length) {
  FAKE_SELF(host);
  if (request_id == nullptr || length < 0 || (length > 0 && body == nullptr)) return false;
  FakeHostAnswer a;
  a.kind = "fulfill";
  a.request_id = request_id;
  a.status = status;
  a.reason = Text(reason);
  a.headers = CopyHeaders(headers, header_count);
  a.has_headers = true;
  if (length > 0) a.body.assign(static_cast<const char *>(body), static_cast<size_t>(length));
  self->answers.push_back(a);
  self->calls.push_back("Fulfill " + a.request_id + " " + std::to_string(status));
  return true;
}

bool FakeBrowserHost::OpContinue(BrowserHost *host, const char *request_id) {
  FAKE_SELF(host);
  if (request_id == nullptr) return false;
  FakeHostAnswer a;
  a.kind = "continue";
  a.request_id = request_id;
  self->answers.push_back(a);
  self->calls.push_back("Continue " + a.request_id);
  return true;
}

bool FakeBrowserHost::OpFail(BrowserHost *host, const char *request_id, const char *error) {
  FAKE_SELF(host);
  if (request_id == nullptr || error == nullptr) return false;
  FakeHostAnswer a;
  a.kind = "fail";
  a.request_id = request_id;
  a.error = error;
  self->answers.push_back(a);
  self->calls.push_back("Fail " + a.request_id + " " + a.error);
  return true;
}

bool FakeBrowserHost::OpContinueResponse(BrowserHost *host, const char *request_id,
                                         int32_t status, const BrowserHostHeader *headers,
                                         int32_t header_count) {
  FAKE_SELF(host);
  if (request_id == nullptr) return false;
  FakeHostAnswer a;
  a.kind = "continueResponse";
  a.request_id = request_id;
  a.status = status;
  a.headers = CopyHeaders(headers, header_count);
  a.has_headers = headers != nullptr;
  self->answers.push_back(a);
  self->calls.push_back("ContinueResponse " + a.request_id + " " + std::to_string(status));
  return true;
}

bool FakeBrowserHost::OpAnswerAuth(BrowserHost *host, const char *request_id, int32_t answer,
                                   const char *user, const char *password) {
  FAKE_SELF(host);
  if (request_id == nullptr || answer < BROWSERHOST_AUTH_DEFAULT ||
      answer > BROWSERHOST_AUTH_CANCEL)
    return false;
  FakeHostAnswer a;
  a.kind = "auth";
  a.request_id = request_id;
  a.auth = answer;
  a.user = Text(user);
  a.password = Text(password);
  self->answers.push_back(a);
  self->calls.push_back("AnswerAuth " + a.request_id + " " + std::to_string(answer));
  return true;
}

bool FakeBrowserHost::OpGetUserAgent(BrowserHost *host, char *out, int32_t size) {
  FAKE_SELF(host);
  if (out == nullptr || size <= 0) return false;
  return String_Copy(out, self->user_agent.c_str(), size) ==
         static_cast<int32_t>(self->user_agent.size());
}

bool FakeBrowserHost::OpCall(BrowserHost *host, const char *method, const char *params_json,
                             BrowserHostCallDone done, void *context) {
  FAKE_SELF(host);
  if (method == nullptr) return false;
  std::string text = std::string(method) + " " + Text(params_json);
  self->calls.push_back("Call " + text);
  if (self->gone_on_call && self->Live()) {
    self->Gone(BROWSERHOST_GONE_EXITED);
    return false;
  }
  FakeHostPending p;
  p.evaluate = false;
  p.text = text;
  p.call_done = done;
  p.context = context;
  self->pending.push_back(p);
  return true;
}

bool FakeBrowserHost::OpClose(BrowserHost *host) {
  FAKE_SELF(host);
  self->closed = true;
  self->calls.push_back("Close");
  return true;
}

void FakeBrowserHost::OpRelease(BrowserHost *host) {
  FakeBrowserHost *self = From(host);
  if (self == nullptr || self->released) return;
  self->calls.push_back("Release");
  self->released = true;
  self->FailPending();
  self->events_ = BrowserHostEvents{};
  self->context_ = nullptr;
}

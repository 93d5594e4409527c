#include "tests/support/fake_webview.h"

#include <strings.h>

#include <cstring>

#include "core/stream.h"

namespace {

class FakeSchemeRequest final : public WebViewSchemeRequest {
 public:
  FakeSchemeRequest(const FakeRequest &request, FakeAnswer *answer)
      : request_(request), answer_(answer) {}

  const char *GetMethod() override { return request_.method.c_str(); }
  const char *GetUri() override { return request_.uri.c_str(); }
  bool GetHeader(const char *name, char *out, int32_t size) override {
    if (size > 0) out[0] = '\0';
    for (const auto &[key, value] : request_.headers) {
      if (strcasecmp(key.c_str(), name) != 0) continue;
      if (static_cast<int32_t>(value.size()) >= size) return false;
      memcpy(out, value.c_str(), value.size() + 1);
      return true;
    }
    return false;
  }
  bool GetBody(const char **data, int64_t *length) override {
    if (request_.body_fails) {
      *data = "";
      *length = 0;
      return false;
    }
    *data = request_.body.data();
    *length = static_cast<int64_t>(request_.body.size());
    return true;
  }
  void Respond(int32_t status, const char *reason, const char *const *headers, const void *body,
               int64_t length) override {
    Record(status, reason, headers, length);
    answer_->body.assign(static_cast<const char *>(body), static_cast<size_t>(length));
    delete this;
  }
  void RespondStream(int32_t status, const char *reason, const char *const *headers,
                     Stream *stream, int64_t length, void (*release)(void *owner),
                     void *owner) override {
    Record(status, reason, headers, length);
    answer_->streamed = true;
    char piece[4096];
    int32_t got = 0;
    while (Stream_IsOpen(stream) && Stream_Read(stream, piece, sizeof(piece), &got) && got > 0) {
      answer_->body.append(piece, static_cast<size_t>(got));
      if (length >= 0 && static_cast<int64_t>(answer_->body.size()) >= length) break;
    }
    if (length >= 0 && static_cast<int64_t>(answer_->body.size()) > length)
      answer_->body.resize(static_cast<size_t>(length));
    if (release) release(owner);
    answer_->released = release != nullptr;
    delete this;
  }
  void RespondNone() override {
    answer_->answered = true;
    answer_->none = true;
    delete this;
  }

 private:
  void Record(int32_t status, const char *reason, const char *const *headers, int64_t length) {
    answer_->answered = true;
    answer_->status = status;
    answer_->reason = reason ? reason : "";
    answer_->length = length;
    for (int i = 0; headers && headers[i] && headers[i + 1]; i += 2)
      answer_->headers.emplace_back(headers[i], headers[i + 1]);
  }

  FakeRequest request_;
  FakeAnswer *answer_;
};

} // namespace

std::string FakeAnswer::Header(const std::string &name) const {
  for (const auto &[key, value] : headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return "";
}

int FakeAnswer::HeaderCount(const std::string &name) const {
  int count = 0;
  for (const auto &header : headers)
    if (strcasecmp(header.first.c_str(), name.c_str()) == 0) count++;
  return count;
}

FakeWebView *FakeWebView::last = nullptr;

FakeWebView::FakeWebView(const WebViewOptions &options, WebViewEvents *events)
    : content_scheme(options.content_scheme ? options.content_scheme : ""),
      data_folder(options.data_folder ? options.data_folder : ""), events_(events) {}

FakeWebView::~FakeWebView() {
  if (destroyed) *destroyed = true;
  if (last == this) last = nullptr;
}

void FakeWebView::StartLoad(const std::string &url) { events_->OnLoadStarted(this, url.c_str()); }

FakeAnswer FakeWebView::Request(const FakeRequest &request) {
  FakeAnswer answer;
  events_->OnSchemeRequest(this, new FakeSchemeRequest(request, &answer));
  return answer;
}

bool FakeWebView::Navigate(const char *url) {
  navigations.push_back(url);
  return true;
}

bool FakeWebView::RunScript(const char *script) {
  scripts_run.push_back(script);
  return true;
}

bool FakeWebView::GetUserAgent(char *out, int32_t size) {
  const char agent[] = "FakeWebView/1.0";
  if (size < static_cast<int32_t>(sizeof(agent))) return false;
  memcpy(out, agent, sizeof(agent));
  return true;
}

WebView *FakeWebView_Create(const WebViewOptions &options, WebViewEvents *events) {
  FakeWebView::last = new FakeWebView(options, events);
  return FakeWebView::last;
}

// A web view without an engine, for the tests of the code that drives one:
// it records what it was told (scripts, settings, navigations) and lets a
// test play the engine's side: a navigation starting, and content-scheme
// requests whose answers it reads back (bodies of streamed answers read to
// their end and released the way the engine does).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "browser/webview.h"

// What the view's owner answered to one request.
struct FakeAnswer {
  bool answered = false;
  bool none = false; // RespondNone
  bool streamed = false;
  bool released = false; // a streamed body's owner was released
  int32_t status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int64_t length = 0; // as announced (-1 unknown)

  // The header's value, "" when absent; the count of headers of that name.
  std::string Header(const std::string &name) const;
  int HeaderCount(const std::string &name) const;
};

struct FakeRequest {
  std::string method = "GET";
  std::string uri;
  std::map<std::string, std::string> headers; // names compared ignoring case
  std::string body;
  bool body_fails = false; // as a body over the view's cap
};

class FakeWebView final : public WebView {
 public:
  FakeWebView(const WebViewOptions &options, WebViewEvents *events);
  ~FakeWebView() override;

  // The engine's side.
  void StartLoad(const std::string &url);
  FakeAnswer Request(const FakeRequest &request);

  // What the owner did.
  std::string content_scheme;
  std::string data_folder;
  std::vector<std::string> start_scripts;
  std::vector<std::string> navigations;
  std::vector<std::string> scripts_run;
  bool developer_tools = true;
  bool visible = false;
  int32_t width = 0;
  int32_t height = 0;
  bool* destroyed = nullptr; // set true by the destructor when given

  // The last view made by FakeWebView_Create.
  static FakeWebView *last;

  void *GetWidget() override { return nullptr; }
  bool Navigate(const char *url) override;
  bool RunScript(const char *script) override;
  void SetVisible(bool on) override { visible = on; }
  void SetSize(int32_t w, int32_t h) override {
    width = w;
    height = h;
  }
  void GetSize(int32_t *w, int32_t *h) override {
    *w = width;
    *h = height;
  }
  bool ShowInspector() override { return developer_tools; }
  void AddDocumentStartScript(const char *script) override { start_scripts.push_back(script); }
  void SetDeveloperToolsEnabled(bool enabled) override { developer_tools = enabled; }
  bool GetUserAgent(char *out, int32_t size) override;
  WebView *CreateRelated(WebViewEvents *) override { return nullptr; }
  bool SavePng(const char *, void (*)(void *, bool), void *) override { return false; }

 private:
  WebViewEvents *events_;
};

// A factory with WebView_CreateWebKit's signature.
WebView *FakeWebView_Create(const WebViewOptions &options, WebViewEvents *events);

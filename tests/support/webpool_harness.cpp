#include "tests/support/webpool_harness.h"

#include <chrono>

#include "core/eventqueue.h"
#include "core/memstream.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/webget.h"
#include "core/webpool.h"

WebPoolHarness::WebPoolHarness() {
  Thread_Init();
  EventQueue_InitGlobal();
  NotificationCenter_Init();
  WebGet_Init();
  WebPool *pool = WebPool_Get();
  WebPool_SetMaxHosts(pool, 5);
  WebPool_SetMaxHostConnections(pool, 6);
}

WebPoolHarness::~WebPoolHarness() {
  WebPool_Clear(WebPool_Get());
  // Events posted late by the workers (a storage's password prompt, say)
  // still find the notification center.
  EventQueue_Flush(nullptr);
  NotificationCenter_Process();
  WebGet_Uninit();
  NotificationCenter_Uninit();
  EventQueue_Flush(nullptr);
  EventQueue_UninitGlobal();
  Thread_Uninit();
}

std::unique_ptr<WebRequest> WebPoolHarness::Make(const std::string &url, const char *name) {
  std::unique_ptr<WebRequest> request;
  (*WebRequest_GetFactory())(&request, name, nullptr);
  // The allocator may hand out the address of a request a test already
  // dropped; its count must not make the new one look completed.
  completions.erase(request.get());
  WebRequest_SetUrl(request.get(), url.c_str());
  WebRequest_SetCompletionCallback(request.get(), this, OnComplete);
  return request;
}

bool WebPoolHarness::OnComplete(WebRequest *request, void *user) {
  auto *harness = static_cast<WebPoolHarness *>(user);
  harness->completions[request]++;
  if (harness->on_complete) harness->on_complete(request);
  return true;
}

bool WebPoolHarness::PumpUntil(const std::function<bool()> &done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    EventQueue_WaitForDue(nullptr, 50);
    EventQueue_Flush(nullptr);
    NotificationCenter_Process();
  }
  return true;
}

bool WebPoolHarness::RunToCompletion(std::initializer_list<WebRequest *> requests) {
  return PumpUntil([&] {
    for (WebRequest *request : requests)
      if (Completions(request) == 0) return false;
    return true;
  });
}

int WebPoolHarness::Completions(WebRequest *request) const {
  auto it = completions.find(request);
  return it == completions.end() ? 0 : it->second;
}

std::string WebPoolHarness::Body(WebRequest *request) {
  const uint8_t *data = nullptr;
  int64_t length = 0;
  if (!WebRequest_GetBody(request, &data, &length) || data == nullptr) return "";
  return std::string(reinterpret_cast<const char *>(data), static_cast<size_t>(length));
}

int32_t WebPoolHarness::Error(WebRequest *request, int32_t *extended) {
  int32_t code = 0, ex = 0;
  WebRequest_GetErrorCodes(request, &code, &ex);
  if (extended != nullptr) *extended = ex;
  return code;
}

void Gate::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  waiting_++;
  if (waiting_ > peak_) peak_ = waiting_;
  changed_.wait_for(lock, std::chrono::seconds(60), [this] { return open_; });
  waiting_--;
  changed_.notify_all();
}

Gate::~Gate() {
  std::unique_lock<std::mutex> lock(mutex_);
  open_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return waiting_ == 0; });
}

void Gate::Open() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
  }
  changed_.notify_all();
}

int Gate::Waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

int Gate::Peak() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peak_;
}

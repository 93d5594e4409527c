#include "core/analytics.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/hash.h"
#include "core/hmac.h"
#include "core/json.h"
#include "core/linux/clock.h"
#include "core/linux/platform.h"
#include "core/meter.h"
#include "core/redact.h"
#include "core/socket.h"
#include "core/str.h"
#include "core/webrequest-response.h"
#include "core/webrequest.h"

static const char kModule[] = "core/analytics";

namespace {

// The application id the machine id is keyed by: an application-specific
// hash of /etc/machine-id, so the raw id never leaves the machine and two
// programs cannot join their records through it.
const char kApplicationId[] = "b4f1c7e2-6a0d-4e59-9c3a-5d8e2f71a0b6";
const char kMachineIdPath[] = "/etc/machine-id";
// A sender that never hears back gives up after this long; its batch stays.
constexpr int32_t kRequestTimeout = 60;

struct QueuedEvent {
  Dictionary *event;
  bool taken;
};

struct AnalyticsState {
  Analytics *object = nullptr;
  std::unique_ptr<WebRequest> request;
  std::string body;
  CURLM *multi = nullptr;
  Dictionary *extra_fields = nullptr;
  MeterRW *meter = nullptr;
  Dictionary *include_events = nullptr;
  Dictionary *exclude_events = nullptr;
  Dictionary *batch = nullptr;
  int32_t send_interval = 300;
  int32_t max_events = 500;
  int32_t max_send_events = 100;
  std::atomic<int32_t> last_error{0};
  std::atomic<int32_t> failures{0};
  std::atomic<double> retry_time{0};
  int32_t sender_state = 0;
  double next_send_time = 0;
  std::list<QueuedEvent> queue;
  std::shared_mutex lock; // guards queue
  std::future<void> sender;
  std::string endpoint;
  std::string api_key;
  std::string machine_id;
  std::string session_id;
  std::atomic<bool> overflow_warned{false};
  bool enabled = true;
  bool verbose = false;
  bool started = false;
  double (*clock)() = nullptr;
};

// Object and configuration are made and changed on the main thread; the
// guard covers first use from other threads (CDN statistics, page scripts).
std::mutex g_create_lock;
AnalyticsState *g_analytics = nullptr;
// Outlives the state: tests and shut-down start the state over.
std::atomic<AnalyticsChangeObserver> g_change_observer{nullptr};

void NotifyChange(uint32_t what) {
  AnalyticsChangeObserver observer = g_change_observer.load();
  if (observer != nullptr) observer(what);
}

double Now() {
  AnalyticsState *s = g_analytics;
  return s != nullptr && s->clock != nullptr ? s->clock() : Time_GetMonotonicSeconds();
}

void FreeList(Dictionary **list) {
  if (*list != nullptr) Dictionary_Release(list);
  *list = nullptr;
}

// HMAC-SHA256 of text keyed by the application id, cut to 20 bytes: 40 hex.
std::string AppSpecificHash(const std::string &text) {
  uint8_t digest[32] = {};
  const HashInterface *sha256 = Hash_GetInterfaceByName("SHA256");
  if (sha256 == nullptr ||
      !Hmac_Compute(sha256, text.data(), static_cast<int32_t>(text.size()), kApplicationId,
                    static_cast<int32_t>(sizeof(kApplicationId) - 1), digest, sizeof(digest)))
    return std::string(40, '0');
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 20; i++) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string ReadMachineId() {
  File *file = File_Create();
  std::string id;
  if (File_Open(file, kMachineIdPath, FILE_MODE_READ | FILE_MODE_QUIET_MISSING)) {
    char buffer[128];
    int32_t count = 0;
    if (File_Read(file, buffer, sizeof(buffer), &count) && count > 0) id.assign(buffer, count);
    File_Close(file);
  }
  File_Delete(&file);
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' ')) id.pop_back();
  return id;
}

std::string MakeMachineId() {
  std::string raw = ReadMachineId();
  if (raw.empty()) {
    // No machine id: the network identity stands in, hashed all the same.
    char mac[32] = {}, host[256] = {};
    Socket_MacroNamespace("MACAddress", nullptr, mac, sizeof(mac));
    Socket_GetHostName(host, sizeof(host));
    raw = std::string(mac) + "-" + host;
    for (char &c : raw) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return AppSpecificHash(raw);
}

AnalyticsState &State() {
  std::lock_guard<std::mutex> guard(g_create_lock);
  if (g_analytics == nullptr) {
    AnalyticsState *s = new AnalyticsState;
    s->object = static_cast<Analytics *>(KVT_ALLOC(sizeof(Analytics), 0));
    std::memset(s->object, 0, sizeof(Analytics));
    Class_GenerateInstanceId(s->object->header.InstanceId);
    s->object->header.ClassId = ANALYTICS_CLASS_ID;
    s->object->header.RefCount = 1;
    s->extra_fields = Dictionary_Create();
    s->batch = Dictionary_Create();
    s->meter = MeterRW_Create();
    char session[40] = {};
    String_GenerateId(session, sizeof(session), false);
    s->session_id = session;
    s->machine_id = MakeMachineId();
    s->next_send_time = Time_GetMonotonicSeconds() + s->send_interval;
    g_analytics = s;
  }
  return *g_analytics;
}

bool SenderRunning(AnalyticsState &s) {
  return s.sender.valid() &&
         s.sender.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

bool MatchesAny(Dictionary *patterns, const char *name) {
  if (patterns == nullptr) return false;
  for (int32_t i = 0; i < Dictionary_GetCount(patterns); i++) {
    DictionaryItem *item = nullptr;
    const char *pattern = nullptr;
    if (Dictionary_GetItemAtIndex(patterns, i, nullptr, &item) &&
        Dictionary_ItemGetString(patterns, item, &pattern) && pattern != nullptr &&
        String_MatchWildcardIgnoreCase(name, pattern))
      return true;
  }
  return false;
}

// A copy of event for the wire or a caller: hash-flagged items left out,
// "analytics" completed from the extra fields, macros expanded.
Dictionary *CompleteCopy(AnalyticsState &s, Dictionary *event, bool overwrite) {
  Dictionary *copy = Dictionary_Create();
  Dictionary_Merge(copy, event, DICTIONARY_MERGE_OVERWRITE | DICTIONARY_MERGE_SKIP_HASHED);
  if (Dictionary_GetCount(s.extra_fields) > 0) {
    Dictionary *analytics = nullptr;
    if (!Dictionary_GetDictionary(copy, "analytics", &analytics))
      Dictionary_SetDictionary(copy, "analytics", nullptr, &analytics);
    if (analytics != nullptr)
      Dictionary_Merge(analytics, s.extra_fields,
                       (overwrite ? static_cast<uint32_t>(DICTIONARY_MERGE_OVERWRITE) : 0u) |
                           DICTIONARY_MERGE_SKIP_HASHED);
    if (analytics != nullptr) String_ExpandDictionary(analytics, nullptr, nullptr);
  }
  return copy;
}

// ---- The sender ------------------------------------------------------------------------

// Builds the next batch from events not yet taken; false when there are none.
bool BuildBatch(AnalyticsState &s) {
  Dictionary_Clear(s.batch);
  Dictionary *list = nullptr;
  Dictionary_AddList(s.batch, nullptr, &list, nullptr);
  int32_t count = 0;
  {
    std::unique_lock<std::shared_mutex> guard(s.lock);
    for (QueuedEvent &queued : s.queue) {
      if (count >= s.max_send_events) break;
      if (queued.taken) continue;
      Dictionary *copy = CompleteCopy(s, queued.event, false);
      Dictionary *element = nullptr;
      Dictionary_AddDictionary(list, nullptr, &element, nullptr);
      Dictionary_Merge(element, copy, DICTIONARY_MERGE_OVERWRITE);
      Dictionary_Release(&copy);
      queued.taken = true;
      count++;
    }
  }
  if (count == 0) return false;
  JSON *json = Json_Create();
  Json_SetDictionary(json, s.batch);
  int32_t length = 0;
  std::string text;
  if (Json_GetWriteLength(json, &length) && length > 0) {
    text.resize(static_cast<size_t>(length));
    int32_t written = 0;
    if (!Json_WriteBuffer(json, text.data(), length, &written)) written = 0;
    text.resize(static_cast<size_t>(written));
  }
  Json_Release(&json);
  // Events carry what callers gave them: no secret leaves in a body.
  s.body = Redact_Text(REDACT_JSON, text.empty() ? "[]" : text);
  if (s.verbose) {
    KVT_LOG(LOG_DEBUG, 0, "Analytics - Sending events:");
    KVT_LOG(LOG_DEBUG, 1, "%s", s.body.c_str());
  }
  return true;
}

bool PrepareRequest(AnalyticsState &s) {
  WebRequest *request = s.request.get();
  WebRequest_RemoveFromMulti(request, s.multi);
  WebRequest_Reset(request, true);
  if (!WebRequest_SetUrl(request, s.endpoint.c_str())) return false;
  request->method = WEBREQUEST_METHOD_POST;
  request->timeout = kRequestTimeout;
  WebRequest_SetPostData(request, s.body.data(), static_cast<int64_t>(s.body.size()));
  WebRequest_SetHeader(request, "Content-Type", "application/json", true);
  WebRequest_SetHeader(request, "X-Api-Key", s.api_key.c_str(), true);
  return WebRequest_Start(request, s.multi);
}

// Drives the posted batch to its end on the sender's own multi handle and
// answers its result: 0, a WebGet error (994's transport code in its place)
// or a status outside 200-299.
int32_t RunRequest(AnalyticsState &s) {
  WebRequest *request = s.request.get();
  for (;;) {
    bool done = false;
    CURLcode result = CURLE_OK;
    while (!done) {
      int running = 0;
      curl_multi_perform(s.multi, &running);
      int left = 0;
      while (CURLMsg *message = curl_multi_info_read(s.multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        result = message->data.result;
        done = true;
      }
      if (!done) curl_multi_poll(s.multi, nullptr, 0, 100, nullptr);
    }
    WebRequest_RemoveFromMulti(request, s.multi);
    int32_t code = 0, extended = 0;
    WebRequest_GetErrorCodes(request, &code, &extended);
    if (result != CURLE_OK && code == 0) WebRequest_SetError(request, WEBGET_ERROR_NETWORK, result);
    if (WebRequest_FollowRedirect(request)) {
      MeterRW_ResetCounters(request->network_meter);
      if (WebRequest_Start(request, s.multi)) continue;
    }
    WebRequest_Finish(request);
    WebRequest_GetErrorCodes(request, &code, &extended);
    if (code == WEBGET_ERROR_NETWORK) return extended != 0 ? extended : code;
    if (code != 0) return code;
    int32_t status = WebRequest_GetStatus(request);
    return status >= 200 && status <= 299 ? 0 : status;
  }
}

void RemoveTaken(AnalyticsState &s) {
  {
    std::unique_lock<std::shared_mutex> guard(s.lock);
    for (auto it = s.queue.begin(); it != s.queue.end();) {
      if (!it->taken) {
        ++it;
        continue;
      }
      Dictionary_Release(&it->event);
      it = s.queue.erase(it);
    }
  }
  NotifyChange(ANALYTICS_CHANGE_QUEUE);
}

void RunSender(AnalyticsState *state) {
  AnalyticsState &s = *state;
  for (;;) {
    if (s.sender_state == 0) {
      if (!BuildBatch(s)) return;
      s.sender_state = 1;
    }
    int32_t code = PrepareRequest(s) ? RunRequest(s) : WEBGET_ERROR_NETWORK;
    if (code == 0) {
      s.sender_state = 0;
      s.overflow_warned = false;
      s.last_error = 0;
      s.failures = 0;
      s.retry_time = 0; // a success ends the back-off
      RemoveTaken(s);
      std::shared_lock<std::shared_mutex> guard(s.lock);
      bool more = false;
      for (const QueuedEvent &queued : s.queue) more = more || !queued.taken;
      if (!more) return;
      continue;
    }
    int32_t failures = s.failures.load();
    s.retry_time = Now() + Analytics_GetRetryDelay(failures, s.send_interval);
    s.last_error = code;
    s.failures = failures + 1;
    KVT_LOG(LOG_DEBUG, 0, "Analytics: batch failed (%d), %d in a row", code, failures + 1);
    return;
  }
}

void StartSender(AnalyticsState &s, bool wait) {
  if (s.sender.valid() && !SenderRunning(s)) s.sender.get();
  if (!s.sender.valid()) {
    if (!s.started) Analytics_Start();
    s.next_send_time = Now() + s.send_interval;
    s.sender = std::async(std::launch::async, RunSender, &s);
  }
  if (wait && s.sender.valid()) s.sender.get();
}

size_t QueueCount(AnalyticsState &s) {
  std::shared_lock<std::shared_mutex> guard(s.lock);
  return s.queue.size();
}

// ---- Configuration ----------------------------------------------------------------------

// The Strings of a configuration List as a pattern list; NULL when absent.
Dictionary *CopyPatterns(Dictionary *config, const char *path) {
  Dictionary *list = nullptr;
  if (!Dictionary_GetListPath(config, path, &list) || list == nullptr) return nullptr;
  Dictionary *copy = Dictionary_Create();
  for (int32_t i = 0; i < Dictionary_GetCount(list); i++) {
    DictionaryItem *item = nullptr;
    const char *text = nullptr;
    if (Dictionary_GetItemAtIndex(list, i, nullptr, &item) &&
        Dictionary_ItemGetString(list, item, &text) && text != nullptr)
      Dictionary_AddString(copy, nullptr, text, nullptr);
  }
  return copy;
}

void AddPattern(Dictionary **list, const char *pattern) {
  if (*list == nullptr) *list = Dictionary_Create();
  Dictionary_AddString(*list, nullptr, pattern, nullptr);
}

} // namespace

// ---- Life ---------------------------------------------------------------------------------

Analytics *Analytics_GetInstance() { return State().object; }

bool Analytics_Start() {
  AnalyticsState &s = State();
  if (s.started) return true;
  s.started = true;
  // No built-in endpoint: nothing leaves until one is configured.
  KVT_LOG(LOG_DEBUG, 0, "Machine Id: %s", s.machine_id.c_str());
  KVT_LOG(LOG_DEBUG, 0, "Session Id: %s", s.session_id.c_str());
  (*WebRequest_GetFactory())(&s.request, "analytics", nullptr);
  if (s.request != nullptr) MeterRW_SetParent(s.request->network_meter, s.meter);
  s.multi = curl_multi_init();
  s.verbose = Debug_IsVerbose("Analytics", 1);
  return true;
}

bool Analytics_Stop() {
  AnalyticsState &s = State();
  Analytics_SendPending(true);
  size_t left = QueueCount(s);
  if (left > 0 && Analytics_IsEnabledNow())
    KVT_LOG(LOG_ERROR, 0, "Failed to send %zu analytics events (%d)", left, s.last_error.load());
  {
    std::unique_lock<std::shared_mutex> guard(s.lock);
    for (QueuedEvent &queued : s.queue) Dictionary_Release(&queued.event);
    s.queue.clear();
  }
  NotifyChange(ANALYTICS_CHANGE_QUEUE);
  s.last_error = 0;
  s.failures = 0;
  s.retry_time = 0;
  s.sender_state = 0;
  s.endpoint.clear();
  s.api_key.clear();
  s.enabled = true;
  if (s.request != nullptr && s.multi != nullptr) WebRequest_RemoveFromMulti(s.request.get(), s.multi);
  s.request.reset();
  if (s.multi != nullptr) curl_multi_cleanup(s.multi);
  s.multi = nullptr;
  FreeList(&s.include_events);
  FreeList(&s.exclude_events);
  Dictionary_Clear(s.extra_fields);
  Dictionary_Clear(s.batch);
  s.started = false;
  return left == 0;
}

void Analytics_Destruct(Analytics *instance) {
  std::lock_guard<std::mutex> guard(g_create_lock);
  AnalyticsState *s = g_analytics;
  if (s == nullptr || (instance != nullptr && instance != s->object)) return;
  if (s->sender.valid()) s->sender.wait();
  for (QueuedEvent &queued : s->queue) Dictionary_Release(&queued.event);
  if (s->request != nullptr && s->multi != nullptr) WebRequest_RemoveFromMulti(s->request.get(), s->multi);
  s->request.reset();
  if (s->multi != nullptr) curl_multi_cleanup(s->multi);
  FreeList(&s->include_events);
  FreeList(&s->exclude_events);
  Dictionary_Release(&s->extra_fields);
  Dictionary_Release(&s->batch);
  MeterRW_Release(&s->meter);
  KVT_FREE(s->object);
  delete s;
  g_analytics = nullptr;
}

bool Analytics_Uninit() {
  Analytics_Destruct(nullptr);
  return true;
}

bool Analytics_SetConfiguration(Dictionary *config) {
  AnalyticsState &s = State();
  if (config == nullptr) return true;
  FreeList(&s.include_events);
  FreeList(&s.exclude_events);
  bool flag = false;
  int32_t number = 0;
  const char *text = nullptr;
  if (Dictionary_GetBooleanPath(config, "analytics.enabled", &flag)) Analytics_SetEnabled(flag);
  if (Dictionary_GetStringPath(config, "analytics.endPoint", &text) && text != nullptr)
    s.endpoint = text;
  s.exclude_events = CopyPatterns(config, "analytics.excludeEvents");
  s.include_events = CopyPatterns(config, "analytics.includeEvents");
  if (Dictionary_GetStringPath(config, "analytics.key", &text) && text != nullptr) s.api_key = text;
  if (Dictionary_GetInt32Path(config, "analytics.maxEvents", &number))
    s.max_events = number < 1 ? 1 : number;
  if (Dictionary_GetInt32Path(config, "analytics.maxSendEvents", &number))
    s.max_send_events = number < 1 ? 1 : number;
  if (Dictionary_GetInt32Path(config, "analytics.sendInterval", &number)) {
    s.send_interval = number;
    s.next_send_time = Now() + number;
  }
  if (Dictionary_GetBooleanPath(config, "analytics.crashDump", &flag) && !flag)
    AddPattern(&s.exclude_events, "crashDump");
  if (Dictionary_GetBooleanPath(config, "analytics.sendWebGetXCache", &flag) && !flag)
    AddPattern(&s.exclude_events, "webGetXCache");
  return true;
}

// ---- Settings -------------------------------------------------------------------------------

bool Analytics_SetEnabled(bool enabled) {
  AnalyticsState &s = State();
  s.enabled = enabled;
  if (enabled) return true;
  bool sending = SenderRunning(s);
  {
    std::unique_lock<std::shared_mutex> guard(s.lock);
    // A running sender still owns the events of its batch; the rest go.
    for (auto it = s.queue.begin(); it != s.queue.end();) {
      if (sending && it->taken) {
        ++it;
        continue;
      }
      Dictionary_Release(&it->event);
      it = s.queue.erase(it);
    }
  }
  NotifyChange(ANALYTICS_CHANGE_QUEUE);
  s.last_error = 0;
  s.failures = 0;
  s.retry_time = 0;
  if (!sending) s.sender_state = 0;
  return true;
}

bool Analytics_IsEnabled() { return State().enabled; }

bool Analytics_SetEndpoint(const char *url) {
  State().endpoint = url != nullptr ? url : "";
  return true;
}

const char *Analytics_GetEndpoint() { return State().endpoint.c_str(); }

bool Analytics_SetKey(const char *key) {
  State().api_key = key != nullptr ? key : "";
  return true;
}

bool Analytics_HasKey() { return !State().api_key.empty(); }

bool Analytics_SetSessionId(const char *id) {
  if (id == nullptr) return false;
  State().session_id = id;
  NotifyChange(ANALYTICS_CHANGE_FIELDS);
  return true;
}

bool Analytics_GetSessionId(char *buffer, int32_t size) {
  KVT_CHECK_POINTER(buffer);
  return String_Copy(buffer, State().session_id.c_str(), size) < size;
}

const char *Analytics_GetMachineId() { return State().machine_id.c_str(); }

bool Analytics_IsEnabledNow() {
  AnalyticsState &s = State();
  return !s.endpoint.empty() && !s.api_key.empty() && s.enabled;
}

// ---- Events ----------------------------------------------------------------------------------

bool Analytics_IsAllowed(const char *name) {
  AnalyticsState &s = State();
  if (name == nullptr) return false;
  if (MatchesAny(s.include_events, name)) return true;
  if (s.exclude_events == nullptr || Dictionary_GetCount(s.exclude_events) == 0) return true;
  return !MatchesAny(s.exclude_events, name);
}

bool Analytics_AddEvent(const char *name, Dictionary *dict) {
  if (name == nullptr || name[0] == '\0') return false;
  AnalyticsState &s = State();
  if (s.enabled && !Analytics_IsAllowed(name)) return false;
  Dictionary *event = Dictionary_Create();
  if (dict != nullptr) Dictionary_Merge(event, dict, DICTIONARY_MERGE_OVERWRITE);
  Dictionary_SetString(event, "event", name);
  Dictionary_SetString(event, "machine", s.machine_id.c_str());
  Dictionary_SetString(event, "session", s.session_id.c_str());
  Dictionary *arguments = nullptr, *moved = nullptr;
  if (Dictionary_GetDictionary(event, "arguments", &arguments) &&
      Dictionary_GetDictionary(arguments, "analytics", &moved)) {
    Dictionary *analytics = nullptr;
    Dictionary_SetDictionary(event, "analytics", nullptr, &analytics);
    Dictionary_Merge(analytics, moved, DICTIONARY_MERGE_OVERWRITE);
    Dictionary_Remove(arguments, "analytics");
    String_ExpandDictionary(analytics, nullptr, nullptr);
  }
  if (Dictionary_GetCount(s.extra_fields) > 0) {
    Dictionary *analytics = nullptr;
    if (!Dictionary_GetDictionary(event, "analytics", &analytics))
      Dictionary_SetDictionary(event, "analytics", nullptr, &analytics);
    Dictionary *extra = Dictionary_Create();
    Dictionary_Merge(extra, s.extra_fields, DICTIONARY_MERGE_SKIP_HASHED);
    String_ExpandDictionary(extra, nullptr, nullptr);
    Dictionary_Merge(analytics, extra, 0); // keys it has already stay
    Dictionary_Release(&extra);
  }
  {
    std::unique_lock<std::shared_mutex> guard(s.lock);
    if (static_cast<int64_t>(s.queue.size()) >= s.max_events &&
        !s.overflow_warned.exchange(true))
      KVT_LOG(LOG_WARNING, 0, "Analytics event count exceeds max size (%d)", s.max_events);
    // The oldest events go (a lowered limit takes effect at once), except
    // those a sender holds in its batch.
    for (auto it = s.queue.begin();
         it != s.queue.end() && static_cast<int64_t>(s.queue.size()) >= s.max_events;) {
      if (it->taken) {
        ++it;
        continue;
      }
      Dictionary_Release(&it->event);
      it = s.queue.erase(it);
    }
    s.queue.push_back({event, false});
  }
  NotifyChange(ANALYTICS_CHANGE_QUEUE);
  return true;
}

bool Analytics_AddEventsFromList(Dictionary *list) {
  if (list == nullptr) return true;
  for (int32_t i = 0; i < Dictionary_GetCount(list); i++) {
    DictionaryItem *item = nullptr;
    Dictionary *child = nullptr;
    const char *name = nullptr;
    if (Dictionary_GetItemAtIndex(list, i, nullptr, &item) &&
        Dictionary_ItemGetChild(list, item, &child) && child != nullptr &&
        Dictionary_GetString(child, "event", &name) && name != nullptr)
      Analytics_AddEvent(name, child);
  }
  return true;
}

bool Analytics_MergeFields(Dictionary *dict) {
  if (dict == nullptr) return false;
  bool ok = Dictionary_Merge(State().extra_fields, dict, DICTIONARY_MERGE_OVERWRITE);
  NotifyChange(ANALYTICS_CHANGE_FIELDS);
  return ok;
}

void Analytics_SetChangeObserver(AnalyticsChangeObserver observer) {
  g_change_observer.store(observer);
}

Dictionary *Analytics_GetExtraFields() { return State().extra_fields; }

bool Analytics_CrashDump(const char *format, const char *app_version, Dictionary *dict) {
  KVT_CHECK_POINTER(dict);
  AnalyticsState &s = State();
  Dictionary_SetString(dict, "event", "CrashDump");
  Dictionary_SetString(dict, "format", format != nullptr ? format : "");
  Dictionary_SetString(dict, "session", s.session_id.c_str());
  Dictionary_SetString(dict, "appVersion", app_version != nullptr ? app_version : "");
  // The system the crash happened on: its name and kernel version, and the
  // distribution, which the version alone does not tell.
  char text[320];
  Platform_GetOSName(text, sizeof(text));
  Dictionary_SetString(dict, "os", text);
  if (!Platform_GetOSVersion(text, sizeof(text))) text[0] = '\0';
  Dictionary_SetString(dict, "osVersion", text);
  if (!Platform_GetOSDistribution(text, sizeof(text))) text[0] = '\0';
  Dictionary_SetString(dict, "osDistribution", text);
  if (Dictionary_GetCount(s.extra_fields) > 0) {
    Dictionary *analytics = nullptr;
    if (!Dictionary_GetDictionary(dict, "analytics", &analytics))
      Dictionary_SetDictionary(dict, "analytics", nullptr, &analytics);
    Dictionary_Merge(analytics, s.extra_fields, DICTIONARY_MERGE_OVERWRITE | DICTIONARY_MERGE_SKIP_HASHED);
  }
  return true;
}

bool Analytics_MoveQueued(Dictionary *list) {
  KVT_CHECK_POINTER(list);
  AnalyticsState &s = State();
  std::shared_lock<std::shared_mutex> guard(s.lock);
  for (const QueuedEvent &queued : s.queue) {
    Dictionary *copy = CompleteCopy(s, queued.event, true);
    Dictionary *element = nullptr;
    Dictionary_AddDictionary(list, nullptr, &element, nullptr);
    Dictionary_Merge(element, copy, DICTIONARY_MERGE_OVERWRITE);
    Dictionary_Release(&copy);
  }
  return true;
}

int32_t Analytics_GetQueueCount() {
  if (g_analytics == nullptr) return 0;
  return static_cast<int32_t>(QueueCount(*g_analytics));
}

// ---- Sending -----------------------------------------------------------------------------------

bool Analytics_SendPending(bool wait) {
  AnalyticsState &s = State();
  if (Analytics_IsEnabledNow() && QueueCount(s) > 0) StartSender(s, wait);
  return QueueCount(s) == 0;
}

bool Analytics_Tick() {
  AnalyticsState &s = State();
  if (!Analytics_IsEnabledNow()) return false;
  size_t count = QueueCount(s);
  if (count == 0) return SenderRunning(s);
  double now = Now();
  double retry = s.retry_time.load();
  bool due = now >= s.next_send_time || static_cast<int64_t>(count) >= s.max_send_events ||
             (retry != 0 && now >= retry);
  if (due && !SenderRunning(s)) StartSender(s, false);
  return true;
}

MeterRW *Analytics_GetMeterRW() { return State().meter; }

int32_t Analytics_GetLastError() { return State().last_error.load(); }
int32_t Analytics_GetFailures() { return State().failures.load(); }

void Analytics_WaitForSender() {
  AnalyticsState &s = State();
  if (s.sender.valid()) s.sender.get();
}

bool Analytics_IsSenderRunning() { return SenderRunning(State()); }

void Analytics_SetClock(double (*now)()) {
  AnalyticsState &s = State();
  s.clock = now;
  s.next_send_time = Now() + s.send_interval;
}

double Analytics_GetRetryDelay(int32_t failures, int32_t send_interval) {
  if (failures <= 0) return 0;
  int32_t shift = failures - 1 < 8 ? failures - 1 : 8;
  double delay = static_cast<double>(15 << shift);
  if (send_interval > 0 && send_interval < delay) delay = send_interval;
  return delay;
}

#include "core/analytics.h"

#include <cstring>
#include <mutex>
#include <string>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"

namespace {

const char kModule[] = "core/analytics";

struct AnalyticsState {
  std::mutex lock;
  Analytics *object = nullptr;
  Dictionary *fields = nullptr; // merged into every event
  Dictionary *queue = nullptr;  // one Dictionary per queued event
  bool enabled = true;
  std::string key; // a secret: never logged
  std::string endpoint;
};

AnalyticsState g_analytics;

// Under the lock.
void EnsureState() {
  AnalyticsState &s = g_analytics;
  if (s.object == nullptr) {
    s.object = static_cast<Analytics *>(KVT_ALLOC(sizeof(Analytics), 0));
    std::memset(s.object, 0, sizeof(Analytics));
    Class_GenerateInstanceId(s.object->header.InstanceId);
    s.object->header.ClassId = ANALYTICS_CLASS_ID;
    s.object->header.RefCount = 1;
  }
  if (s.fields == nullptr) s.fields = Dictionary_Create();
  if (s.queue == nullptr) s.queue = Dictionary_Create();
}

} // namespace

Analytics *Analytics_GetInstance() {
  std::lock_guard<std::mutex> guard(g_analytics.lock);
  EnsureState();
  return g_analytics.object;
}

bool Analytics_Uninit() {
  AnalyticsState &s = g_analytics;
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.object != nullptr) KVT_FREE(s.object);
  s.object = nullptr;
  if (s.fields != nullptr) Dictionary_Release(&s.fields);
  if (s.queue != nullptr) Dictionary_Release(&s.queue);
  s.enabled = true;
  s.key.clear();
  s.endpoint.clear();
  return true;
}

bool Analytics_MergeFields(Dictionary *dict) {
  if (dict == nullptr) return false;
  std::lock_guard<std::mutex> guard(g_analytics.lock);
  EnsureState();
  return Dictionary_Merge(g_analytics.fields, dict, DICTIONARY_MERGE_OVERWRITE);
}

bool Analytics_SetEnabled(bool enabled) {
  std::lock_guard<std::mutex> guard(g_analytics.lock);
  EnsureState();
  g_analytics.enabled = enabled;
  if (!enabled) Dictionary_Clear(g_analytics.queue);
  return true;
}

bool Analytics_IsEnabled() {
  std::lock_guard<std::mutex> guard(g_analytics.lock);
  return g_analytics.enabled;
}

bool Analytics_AddEvent(const char *name, Dictionary *dict) {
  if (name == nullptr || name[0] == '\0') return false;
  std::lock_guard<std::mutex> guard(g_analytics.lock);
  EnsureState();
  if (!g_analytics.enabled) return false;
  Dictionary *event = nullptr;
  if (!Dictionary_AddDictionary(g_analytics.queue, nullptr, &event, nullptr)) return false;
  Dictionary_SetString(event, "name", name);
  Dictionary *fields = nullptr;
  Dictionary_SetDictionary(event, "fields", nullptr, &fields);
  Dictionary_Merge(fields, g_analytics.fields, DICTIONARY_MERGE_OVERWRITE);
  Dictionary *arguments = nullptr;
  Dictionary_SetDictionary(event, "arguments", nullptr, &arguments);
  if (dict != nullptr) Dictionary_Merge(arguments, dict, DICTIONARY_MERGE_OVERWRITE);
  return true;
}

bool Analytics_SetKey(const char *key) {
  std::lock_guard<std::mutex> guard(g_analytics.lock);
  g_analytics.key = key != nullptr ? key : "";
  return true;
}

bool Analytics_HasKey() {
  std::lock_guard<std::mutex> guard(g_analytics.lock);
  return !g_analytics.key.empty();
}

bool Analytics_SetEndpoint(const char *url) {
  std::lock_guard<std::mutex> guard(g_analytics.lock);
  g_analytics.endpoint = url != nullptr ? url : "";
  return true;
}

const char *Analytics_GetEndpoint() {
  std::lock_guard<std::mutex> guard(g_analytics.lock);
  return g_analytics.endpoint.c_str();
}

Dictionary *Analytics_GetQueue() {
  std::lock_guard<std::mutex> guard(g_analytics.lock);
  EnsureState();
  return g_analytics.queue;
}

int32_t Analytics_GetQueueCount() {
  std::lock_guard<std::mutex> guard(g_analytics.lock);
  return g_analytics.queue != nullptr ? Dictionary_GetCount(g_analytics.queue) : 0;
}

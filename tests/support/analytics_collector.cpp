/*
 * Starts the collector script as a child process and exchanges plain files with it in one folder.
 * The mode and the release mark are written there by the test, and the requests are read back from
 * requests.jsonl, one JSON object per line. Nothing is cached: each look at the records parses the
 * whole file again, and waiting simply repeats that look.
 */
#include "tests/support/analytics_collector.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "core/dictionary.h"
#include "core/json.h"
#include "tests/support/temp_home.h"

namespace {

// __FILE__ is relative to the build folder, which is where the test
// executables are made: resolved there, it works from any working folder.
std::string ScriptPath() {
  std::string here = __FILE__;
  if (!here.empty() && here[0] != '/') {
    char exe[4096] = {};
    ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    // readlink adds no terminating null, so the returned length sets the end. If it fails, "." has
    // no slash to cut at and the path becomes "./" plus the relative one.
    std::string folder = length > 0 ? std::string(exe, static_cast<size_t>(length)) : ".";
    here = folder.substr(0, folder.rfind('/')) + "/" + here;
  }
  return here.substr(0, here.rfind('/')) + "/analytics_collector.py";
}

// Reads a JSON text into a fresh root; the document's value, or NULL.
Dictionary *Parse(const std::string &text, Dictionary **root) {
  *root = Dictionary_Create();
  // The reader is needed only while parsing. The root belongs to the caller, who must release it
  // even when NULL comes back, and only after using the result.
  JSON *json = Json_Create();
  Json_SetDictionary(json, *root);
  bool parsed = Json_ReadString(json, text.c_str());
  Json_Release(&json);
  return parsed ? Dictionary_Unwrap(*root) : nullptr;
}

// The number of elements of a JSON array text; -1 when it is none.
int CountEvents(const std::string &body) {
  // The parsed document is element 0 of the root: "[{},{}]" gives 2, while an object or broken
  // text keeps -1.
  Dictionary *root = nullptr;
  Dictionary *list = nullptr;
  int count = -1;
  if (Parse(body, &root) != nullptr && Dictionary_GetListAtIndex(root, 0, &list) && list != nullptr)
    count = Dictionary_GetCount(list);
  Dictionary_Release(&root);
  return count;
}

} // namespace

AnalyticsCollector::AnalyticsCollector(const std::string &folder) : folder_(folder) {
  mkdir(folder_.c_str(), 0755);
}

// Runs before server_ is destroyed, so a held request can end before the child process is dealt
// with.
AnalyticsCollector::~AnalyticsCollector() { Release(); }

bool AnalyticsCollector::Start() { return server_.Start({ScriptPath(), folder_}); }

void AnalyticsCollector::SetMode(const std::string &mode) { WriteTextFile(folder_ + "/mode", mode); }

void AnalyticsCollector::Release() { WriteTextFile(folder_ + "/release", "1"); }

std::vector<CollectorRecord> AnalyticsCollector::Records() const {
  std::vector<CollectorRecord> records;
  std::string text = ReadTextFile(folder_ + "/requests.jsonl");
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without its newline may still be in the middle of being written, so it is left
    // for a later call.
    if (end == std::string::npos) break;
    std::string line = text.substr(at, end - at);
    at = end + 1;
    Dictionary *root = nullptr;
    Dictionary *object = Parse(line, &root);
    if (object != nullptr) {
      CollectorRecord record;
      const char *value = nullptr;
      if (Dictionary_GetString(object, "key", &value) && value != nullptr) record.key = value;
      if (Dictionary_GetString(object, "type", &value) && value != nullptr) record.type = value;
      if (Dictionary_GetString(object, "body", &value) && value != nullptr) record.body = value;
      if (Dictionary_GetString(object, "answer", &value) && value != nullptr) record.answer = value;
      // The body is JSON text stored as a string inside the JSON line, so it needs a second parse.
      record.events = CountEvents(record.body);
      records.push_back(record);
    }
    Dictionary_Release(&root);
  }
  return records;
}

bool AnalyticsCollector::WaitForRecords(size_t count) const {
  // At most 1200 waits of 25 ms, about 30 seconds, and it ends as soon as count or more records
  // are there.
  for (int attempt = 0; attempt < 1200; attempt++) {
    if (Records().size() >= count) return true;
    usleep(25000);
  }
  return false;
}

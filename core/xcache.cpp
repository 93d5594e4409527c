/*
 * Counts what caches on the way to remote hosts reported in the X-Cache, X-Cache-Remote and
 * X-Served-By response headers. Responses reach the installed holder through RecordInstalled;
 * XCache_RecordResponse turns the headers into a series of verdicts, and XCache_AddSeries adds it
 * to two trees: the holder's, by host, source and verb, and process-wide totals by host and verb.
 * The holder's lock is taken first and the totals lock inside it. XCache_SendAnalytics makes
 * events from the holder's tree, and XCache_Write dumps both trees. A holder is created,
 * installed, and released last.
 */
#include "core/xcache.h"

#include <new>

#include "core/analytics.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/log.h"
#include "core/webget.h"
#include "core/webrequest-response.h"

static const char kModule[] = "core/xcache";

namespace {

// Longest verb or source accepted from a header. A longer one drops its verdict, or in a
// comma-separated header the whole reading.
constexpr size_t kMaxField = 511;
// Each field becomes a Dictionary key: a longer one would be cut and count
// under another field's name.
constexpr size_t kMaxKey = DICTIONARY_MAX_KEY_LENGTH;
// Every verdict is two levels of the statistics; a header block listing
// hundreds of caches is no real path and would only nest the file deeply.
constexpr size_t kMaxSeries = 32;

// State shared by all holders. installed is atomic because the recorder reads it without a lock;
// it is a borrowed pointer. totals is created by the first counted series, outlives the holders
// and is guarded by totals_lock.
struct XCacheGlobal {
  std::atomic<XCacheStats *> installed{nullptr};
  std::mutex totals_lock;
  Dictionary *totals = nullptr;
};

XCacheGlobal g_xcache;

// CR and LF count as blanks, so a value that still carries its line ending loses it in Trim.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Only narrows the view; the characters stay in the caller's buffer, which must outlive the
// result.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Only a is folded, so b must be given in lower case. The final test needs both ends reached
// together: "fro" and "fromx" do not equal "from".
bool EqualsNoCase(std::string_view a, const char *b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; i++) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return i == a.size() && b[i] == '\0';
}

// The blank-separated fields of a value, up to limit of them.
std::vector<std::string_view> SplitBlanks(std::string_view value, size_t limit) {
  // The limit lets trailing text be ignored: with limit 3, "HIT from edge1 (extra)" gives HIT,
  // from and edge1.
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (fields.size() < limit) {
    while (at < value.size() && IsBlank(value[at])) at++;
    if (at >= value.size()) break;
    size_t end = at;
    while (end < value.size() && !IsBlank(value[end])) end++;
    fields.push_back(value.substr(at, end - at));
    at = end;
  }
  return fields;
}

// The comma-separated fields of a value, trimmed; false when one is too long.
bool SplitCommas(std::string_view value, std::vector<std::string_view> *fields) {
  size_t at = 0;
  while (true) {
    size_t comma = value.find(',', at);
    std::string_view field = Trim(value.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (field.size() > kMaxField) return false;
    // Empty fields are kept, because XCache_ParseServedBy pairs two lists by position: "HIT,,MISS"
    // gives three fields, and MISS stays the third.
    fields->push_back(field);
    if (comma == std::string_view::npos) return true;
    at = comma + 1;
  }
}

// Searches from the start of the block with a cursor of its own, so successive lookups do not
// depend on the order of the headers.
std::string_view HeaderValue(std::string_view headers, const char *name, bool *found) {
  std::string_view cursor = headers, value;
  *found = WebGet_FindHeader(&cursor, name, &value);
  return Trim(value);
}

// Content-Length as a decimal count; 0 when absent or not a number (a
// leading zero is no octal marker here).
int64_t ContentLength(std::string_view headers) {
  bool found = false;
  std::string_view value = HeaderValue(headers, "Content-Length", &found);
  // Eighteen digits are at most 999999999999999999, which fits in int64_t, so the loop below
  // cannot overflow.
  if (!found || value.empty() || value.size() > 18) return 0;
  int64_t length = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    length = length * 10 + (c - '0');
  }
  return length;
}

// Needs a verdict in X-Cache-Remote and at least one in X-Cache. The remote verdict goes last,
// after the plain ones, and *series is left alone on failure.
bool XCache_ParseRemote(std::string_view headers, std::vector<XCacheVerdict> *series) {
  bool found = false;
  std::string_view remote = HeaderValue(headers, "X-Cache-Remote", &found);
  XCacheVerdict verdict;
  if (!found || remote.empty() || !XCache_ParseVerdict(remote, &verdict)) return false;
  std::vector<XCacheVerdict> plain = XCache_ParseHeader(headers);
  if (plain.empty()) return false;
  plain.push_back(std::move(verdict));
  *series = std::move(plain);
  return true;
}

bool XCache_ParseServedBy(std::string_view headers, std::vector<XCacheVerdict> *series) {
  bool has_cache = false, has_servers = false;
  std::string_view verbs_text = HeaderValue(headers, "X-Cache", &has_cache);
  std::string_view sources_text = HeaderValue(headers, "X-Served-By", &has_servers);
  if (!has_cache || !has_servers || verbs_text.empty() || sources_text.empty()) return false;
  std::vector<std::string_view> verbs, sources;
  if (!SplitCommas(verbs_text, &verbs) || !SplitCommas(sources_text, &sources)) return false;
  series->clear();
  // Pairs the n-th verb with the n-th server and stops at the shorter list: "HIT, MISS" with "a,
  // b" gives HIT from a and MISS from b, and a third server would be ignored.
  for (size_t i = 0; i < verbs.size() && i < sources.size(); i++)
    series->push_back({std::string(sources[i]), std::string(verbs[i])});
  return !series->empty();
}

bool XCache_CountHeader(std::string_view headers, std::vector<XCacheVerdict> *series) {
  *series = XCache_ParseHeader(headers);
  return !series->empty();
}

// The child Dictionary called key, made when absent. A count found where a
// level is wanted (a shorter series ended there in the totals) moves into
// the new level as "requests".
Dictionary *Level(Dictionary *parent, const std::string &key) {
  // An existing level is returned as it is. The level belongs to the tree, and callers do not
  // release it.
  Dictionary *child = nullptr;
  if (Dictionary_GetDictionary(parent, key.c_str(), &child)) return child;
  int64_t count = -1;
  bool had_count = Dictionary_GetInt64(parent, key.c_str(), &count);
  // The count has been read by now; removing the item frees the key for the Dictionary that takes
  // its place.
  if (had_count) Dictionary_Remove(parent, key.c_str());
  if (!Dictionary_SetDictionary(parent, key.c_str(), nullptr, &child) || child == nullptr)
    return nullptr;
  if (had_count) Dictionary_SetInt64(child, "requests", count);
  return child;
}

// Adds amount to the integer item (a missing value counts as 0).
void XCache_AddValue(Dictionary *dict, DictionaryItem *item, int64_t amount) {
  // Read before the kind is set, so an item that held no integer starts from 0.
  int64_t value = 0;
  if (!Dictionary_ItemGetInt64(dict, item, &value)) value = 0;
  Dictionary_ItemSetKind(dict, item, DICTIONARY_KIND_INT64);
  Dictionary_ItemSetInt64(dict, item, value + amount);
}

void XCache_AddValueByName(Dictionary *dict, const char *key, int64_t amount) {
  DictionaryItem *item = nullptr;
  if (Dictionary_FindItem(dict, key, nullptr, &item) && item != nullptr) {
    XCache_AddValue(dict, item, amount);
    return;
  }
  Dictionary_SetInt64(dict, key, amount);
}

bool XCache_AddSeries(XCacheStats *holder, const std::string &host, int64_t length,
                      const std::vector<XCacheVerdict> &series) {
  if (series.empty()) return false;
  if (series.size() > kMaxSeries || host.size() > kMaxKey) {
    KVT_LOG(LOG_DEBUG, 0, "XCache: series of %zu verdicts for %.64s not counted", series.size(),
            host.c_str());
    return false;
  }
  // All fields are checked before either tree is touched, so a refused series leaves no half-built
  // path behind.
  for (const XCacheVerdict &verdict : series)
    if (verdict.source.size() > kMaxKey || verdict.verb.size() > kMaxKey) {
      KVT_LOG(LOG_DEBUG, 0, "XCache: over-long field for %.64s not counted", host.c_str());
      return false;
    }
  Dictionary *level = Level(holder->stats, host);
  // Each verdict goes two levels down. MISS from a, then HIT from b, for host h ends at h, a,
  // MISS, b, HIT, and only that last level receives the counts. A level that cannot be made leaves
  // level null and skips the counting below.
  for (const XCacheVerdict &verdict : series) {
    if (level != nullptr) level = Level(level, verdict.source);
    if (level != nullptr) level = Level(level, verdict.verb);
  }
  if (level != nullptr) {
    XCache_AddValueByName(level, "requests", 1);
    if (length > 0) XCache_AddValueByName(level, "bytes", length);
  }
  // Taken while XCache_RecordResponse holds the holder's lock. Code that needs both must keep this
  // order, or two threads could block each other.
  std::lock_guard<std::mutex> guard(g_xcache.totals_lock);
  if (g_xcache.totals == nullptr) {
    g_xcache.totals = Dictionary_Create();
    Dictionary_SetName(g_xcache.totals, "XCacheTotal");
  }
  Dictionary *total = Level(g_xcache.totals, host);
  // Stops one verb short, because the last verb is normally a plain count and not a level. Sources
  // are left out of the totals.
  for (size_t i = 0; total != nullptr && i + 1 < series.size(); i++) total = Level(total, series[i].verb);
  if (total == nullptr) return true;
  const std::string &last = series.back().verb;
  Dictionary *deeper = nullptr;
  // A series HIT stores HIT as 1. A later HIT, MISS turns HIT into a level with "requests" 1 and
  // MISS 1. The next plain HIT finds that level and raises its "requests" to 2.
  if (Dictionary_GetDictionary(total, last.c_str(), &deeper))
    XCache_AddValueByName(deeper, "requests", 1); // a longer series passed through here
  else
    XCache_AddValueByName(total, last.c_str(), 1);
  return true;
}

// Walks one host's levels in pairs (source, then verb), carrying the keys
// passed; each leaf with "requests" becomes an event.
void XCache_SendEvents(Dictionary *level, const std::string &host, const std::string &from,
                       const std::string &verb) {
  // The level's items are sources, each holding verbs. The keys passed are joined with commas, so
  // h, a, MISS, b, HIT is reported with from "a,b" and verb "MISS,HIT".
  DictionaryItem *source_item = nullptr;
  Dictionary_GetFirstItem(level, &source_item);
  for (; source_item != nullptr; Dictionary_ItemGetNext(level, source_item, &source_item)) {
    Dictionary *sources = nullptr;
    const char *source = nullptr;
    // A verb level holds its integers "requests" and "bytes" beside the sources of longer series;
    // items without a child Dictionary are passed over.
    if (!Dictionary_ItemGetChild(level, source_item, &sources) || sources == nullptr) continue;
    Dictionary_ItemGetKey(level, source_item, &source);
    std::string next_from = from.empty() ? source : from + "," + source;
    DictionaryItem *verb_item = nullptr;
    Dictionary_GetFirstItem(sources, &verb_item);
    for (; verb_item != nullptr; Dictionary_ItemGetNext(sources, verb_item, &verb_item)) {
      Dictionary *leaf = nullptr;
      const char *name = nullptr;
      if (!Dictionary_ItemGetChild(sources, verb_item, &leaf) || leaf == nullptr) continue;
      Dictionary_ItemGetKey(sources, verb_item, &name);
      std::string next_verb = verb.empty() ? name : verb + "," + name;
      int64_t requests = 0;
      // A level without "requests" was only passed through by longer series and gets no event of
      // its own.
      if (Dictionary_GetInt64(leaf, "requests", &requests)) {
        int64_t bytes = 0;
        Dictionary_GetInt64(leaf, "bytes", &bytes);
        Dictionary *event = Dictionary_Create();
        Dictionary_SetString(event, "host", host.c_str());
        Dictionary_SetString(event, "from", next_from.c_str());
        Dictionary_SetString(event, "verb", next_verb.c_str());
        Dictionary_SetInt64(event, "value", requests);
        Dictionary_SetInt64(event, "bytes", bytes);
        Analytics_AddEvent("WebGetXCache", event);
        Dictionary_Release(&event);
      }
      // Runs whether or not an event was sent, since a leaf can end one series and carry on
      // another. kMaxSeries keeps the recursion shallow.
      XCache_SendEvents(leaf, host, next_from, next_verb);
    }
  }
}

bool XCache_SaveJson(XCacheStats *holder, const char *path) {
  JSON *json = Json_Create();
  Json_SetCompact(json, false);
  Json_SetDictionary(json, holder->root);
  bool written = Json_WriteFile(json, path);
  Json_Release(&json);
  return written;
}

// The recorder WebRequest calls for every response of a remote host.
void RecordInstalled(const char *host, const char *headers) {
  // Loaded once, so the null test and the call use the same holder even if another one is
  // installed meanwhile.
  XCacheStats *holder = g_xcache.installed.load();
  if (holder != nullptr && host != nullptr && headers != nullptr)
    XCache_RecordResponse(holder, host, headers);
}

} // namespace

XCacheStats *XCache_Create() {
  XCacheStats *holder = new (std::nothrow) XCacheStats;
  if (holder == nullptr) return nullptr;
  holder->root = Dictionary_Create();
  holder->stats = nullptr;
  // stats is a child inside root, so XCache_Release releases only root, and XCache_SaveJson writes
  // stats by way of root.
  Dictionary_AddDictionary(holder->root, nullptr, &holder->stats, nullptr);
  Dictionary_SetName(holder->stats, "XCache");
  return holder;
}

void XCache_Release(XCacheStats **holder) {
  if (holder == nullptr || *holder == nullptr) return;
  // The exchange overwrites its first argument when the values differ, so it works on a copy. The
  // installed pointer is cleared only if it is this holder; another installed holder stays.
  XCacheStats *expected = *holder;
  g_xcache.installed.compare_exchange_strong(expected, nullptr);
  Dictionary_Release(&(*holder)->root);
  delete *holder;
  *holder = nullptr;
}

// Takes no ownership: the caller still releases the holder. Passing null stops the recording.
void XCache_Install(XCacheStats *holder) {
  g_xcache.installed.store(holder);
  WebRequest_SetXCacheRecorder(holder != nullptr ? RecordInstalled : nullptr);
}

// Accepts "<verb> from <source>" and ignores what follows. The verdict is written only after all
// checks passed, and its strings are copies that do not depend on the header block.
bool XCache_ParseVerdict(std::string_view value, XCacheVerdict *verdict) {
  std::vector<std::string_view> fields = SplitBlanks(value, 3);
  if (fields.size() < 3 || !EqualsNoCase(fields[1], "from")) return false;
  if (fields[0].size() > kMaxField || fields[2].size() > kMaxField) return false;
  verdict->verb = std::string(fields[0]);
  verdict->source = std::string(fields[2]);
  return true;
}

std::vector<XCacheVerdict> XCache_ParseHeader(std::string_view headers) {
  std::vector<XCacheVerdict> verdicts;
  std::string_view cursor = headers, value;
  while (WebGet_FindHeader(&cursor, "X-Cache", &value)) {
    XCacheVerdict verdict;
    if (XCache_ParseVerdict(value, &verdict)) verdicts.push_back(std::move(verdict));
    // Goes on behind the end of this line, so the next search finds the following X-Cache header.
    // Values that are no verdict are skipped, and the others keep the order of the headers.
    size_t line_end = cursor.find('\n');
    if (line_end == std::string_view::npos) break;
    cursor.remove_prefix(line_end + 1);
  }
  return verdicts;
}

bool XCache_RecordResponse(XCacheStats *holder, const char *host, std::string_view headers) {
  if (holder == nullptr || host == nullptr) return false;
  std::string host_text(host);
  if (host_text.empty() || host_text.size() > 255) return false;
  std::lock_guard<std::recursive_mutex> guard(holder->lock);
  int64_t length = ContentLength(headers);
  std::vector<XCacheVerdict> series;
  // The plain X-Cache reading comes last because it also succeeds when X-Cache-Remote is usable,
  // and would then lose the remote verdict. The first reading that gives a series wins, so a
  // response is counted once.
  if (!XCache_ParseRemote(headers, &series) && !XCache_ParseServedBy(headers, &series) &&
      !XCache_CountHeader(headers, &series))
    return false;
  return XCache_AddSeries(holder, host_text, length, series);
}

// Nothing is reset after sending, so a second call reports running totals, not the change since
// the first. The result is false when no host has been counted.
bool XCache_SendAnalytics(XCacheStats *holder) {
  if (holder == nullptr) return false;
  std::lock_guard<std::recursive_mutex> guard(holder->lock);
  bool any = false;
  DictionaryItem *item = nullptr;
  Dictionary_GetFirstItem(holder->stats, &item);
  for (; item != nullptr; Dictionary_ItemGetNext(holder->stats, item, &item)) {
    Dictionary *host_level = nullptr;
    const char *host = nullptr;
    if (!Dictionary_ItemGetChild(holder->stats, item, &host_level) || host_level == nullptr) continue;
    Dictionary_ItemGetKey(holder->stats, item, &host);
    any = true;
    XCache_SendEvents(host_level, host != nullptr ? host : "", "", "");
  }
  return any;
}

bool XCache_Write(XCacheStats *holder) {
  if (holder == nullptr) return true;
  Dictionary_Dump(holder->stats);
  {
    std::lock_guard<std::mutex> guard(g_xcache.totals_lock);
    if (g_xcache.totals != nullptr) Dictionary_Dump(g_xcache.totals);
  }
  // The dumps above are made in any case; the JSON file is written only with this option. The
  // result is true whether or not a file was written.
  if (!CommandLine_HasOption(nullptr, "xcache")) return true;
  std::string path = Log_GetBaseFileName(Log_Get());
  if (path.empty() || path.size() > 1023) return true;
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // Cuts the extension only when the dot is in the last path component: "logs/app.log" becomes
  // "logs/app.xcache.json", while "run.d/app" keeps its dot and becomes "run.d/app.xcache.json".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.resize(dot);
  path += ".xcache.json";
  XCache_SaveJson(holder, path.c_str());
  return true;
}

Dictionary *XCache_GetTotals() {
  std::lock_guard<std::mutex> guard(g_xcache.totals_lock);
  return g_xcache.totals;
}

// Holds the lock XCache_AddSeries counts under, so the tree is not released in the middle of an
// update. Holders keep their own counts.
void XCache_ResetTotals() {
  std::lock_guard<std::mutex> guard(g_xcache.totals_lock);
  if (g_xcache.totals != nullptr) Dictionary_Release(&g_xcache.totals);
}

#include "core/networklog.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cmdline.h"
#include "core/core.h"
#include "core/date.h"
#include "core/file.h"
#include "core/json.h"
#include "core/linux/clock.h"
#include "core/log.h"
#include "core/memstream.h"
#include "core/mime.h"
#include "core/redact.h"
#include "core/url.h"
#include "core/webget.h"
#include "core/webrequest-response.h"

static const char kModule[] = "core/networklog";

struct NetworkLogEntry {
  std::string initiator;
  int64_t connection = 0;
  bool connection_known = false;
  int32_t method = 0;
  std::string url;
  int32_t request_version = 0;
  std::shared_ptr<std::string> request_headers;
  std::shared_ptr<std::vector<uint8_t>> request_body;
  int32_t status = 0;
  std::string status_text;
  int32_t response_version = 0;
  std::shared_ptr<std::string> response_headers;
  int64_t content_size = 0;
  int64_t compression = 0;
  std::string mime_type;
  int64_t body_size = -1;
  std::string redirect_url;
  bool cache = false;
  WebRequestCacheState before;
  WebRequestCacheState after;
  std::string server_ip;
  WebRequestTimings timings;
};

namespace {

const char kClosing[] = "\n    ]\n  }\n}\n";
constexpr int64_t kClosingLength = sizeof(kClosing) - 1; // 13

// The document being written: texts escaped, indentation by depth.
struct HarWriter {
  std::string out;
  int32_t indent = -1;
};

void NetworkLog_Indent(HarWriter *w, int32_t depth) {
  if (w->indent < 0) return;
  w->out += '\n';
  w->out.append(static_cast<size_t>(w->indent) * static_cast<size_t>(depth), ' ');
}

void Text(HarWriter *w, std::string_view text) {
  w->out += '"';
  Json_AppendEscaped(&w->out, text.data(), static_cast<int32_t>(text.size()));
  w->out += '"';
}

// A member name at depth; first says no comma goes before it.
void Key(HarWriter *w, int32_t depth, const char *name, bool first = false) {
  if (!first) w->out += ',';
  NetworkLog_Indent(w, depth);
  w->out += '"';
  w->out += name;
  w->out += "\":";
}

void Integer(HarWriter *w, int64_t value) { w->out += std::to_string(value); }

// Milliseconds with six significant digits, as a stream writes a double.
void Number(HarWriter *w, double value) {
  if (!std::isfinite(value)) value = -1;
  char buffer[40];
  std::snprintf(buffer, sizeof(buffer), "%g", value);
  w->out += buffer;
}

// An ISO 8601 UTC date with milliseconds; "" when it cannot be formatted.
std::string IsoDate(double seconds) {
  char buffer[64] = {};
  if (seconds <= 0 || !Core_FormatDate(seconds, CORE_DATE_ISO8601, buffer, sizeof(buffer))) return "";
  return buffer;
}

bool EqualsNoCase(std::string_view a, const char *b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; i++) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Calls f(name, value) for each header line of block that splits at a
// colon into a name without blanks (the request and status lines do not).
template <typename F> void ForEachHeader(std::string_view block, F f) {
  size_t at = 0;
  while (at < block.size()) {
    size_t end = block.find('\n', at);
    std::string_view line = block.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? block.size() : end + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view name, value;
    if (!WebGet_SplitHeaderLine(line, &name, &value) || name.empty()) continue;
    if (name.find_first_of(" \t") != std::string_view::npos) continue;
    f(name, value);
  }
}

// A {"name", "value"} object at depth.
void NameValue(HarWriter *w, int32_t depth, std::string_view name, std::string_view value) {
  NetworkLog_Indent(w, depth);
  w->out += '{';
  Key(w, depth + 1, "name", true);
  Text(w, name);
  Key(w, depth + 1, "value");
  Text(w, value);
  NetworkLog_Indent(w, depth);
  w->out += '}';
}

// The header lines of a block as a name/value array; secret values redacted.
void NetworkLog_WriteNameValues(HarWriter *w, int32_t depth, std::string_view block) {
  w->out += '[';
  bool first = true;
  ForEachHeader(block, [&](std::string_view name, std::string_view value) {
    if (!first) w->out += ',';
    first = false;
    NameValue(w, depth, name, Redact_Text(REDACT_FIELD, value, name));
  });
  if (!first) NetworkLog_Indent(w, depth - 1);
  w->out += ']';
}

// The items of each request "Cookie" line, values redacted.
void NetworkLog_WriteCookies(HarWriter *w, int32_t depth, std::string_view block) {
  w->out += '[';
  bool first = true;
  ForEachHeader(block, [&](std::string_view name, std::string_view value) {
    if (!EqualsNoCase(name, "Cookie")) return;
    size_t at = 0;
    while (at <= value.size()) {
      size_t semi = value.find(';', at);
      std::string_view item = value.substr(at, semi == std::string_view::npos ? std::string_view::npos : semi - at);
      at = semi == std::string_view::npos ? value.size() + 1 : semi + 1;
      size_t equals = item.find('=');
      std::string_view cookie_name = TrimBlanks(item.substr(0, equals));
      if (cookie_name.empty()) continue;
      std::string_view cookie_value = equals == std::string_view::npos ? "" : TrimBlanks(item.substr(equals + 1));
      if (!first) w->out += ',';
      first = false;
      NameValue(w, depth, cookie_name, Redact_Text(REDACT_COOKIE_VALUE, cookie_value));
    }
  });
  if (!first) NetworkLog_Indent(w, depth - 1);
  w->out += ']';
}

// One Set-Cookie value: the cookie's name and value from its first item only,
// then path, domain, expires (when the date parses), httpOnly and secure;
// other attributes are dropped so that no member repeats.
void NetworkLog_WriteSetCookie(HarWriter *w, int32_t depth, std::string_view value) {
  NetworkLog_Indent(w, depth);
  w->out += '{';
  std::string_view rest = value, name, parameter;
  bool first_item = true, has_path = false, has_domain = false, has_expires = false;
  bool http_only = false, secure = false;
  std::string_view cookie_name, cookie_value, path, domain;
  double expires = 0;
  while (WebGet_NextHeaderParameter(rest, &rest, &name, &parameter)) {
    if (first_item) {
      cookie_name = name;
      cookie_value = parameter;
      first_item = false;
      continue;
    }
    if (EqualsNoCase(name, "path") && !has_path) {
      path = parameter;
      has_path = true;
    } else if (EqualsNoCase(name, "domain") && !has_domain) {
      domain = parameter;
      has_domain = true;
    } else if (EqualsNoCase(name, "expires") && !has_expires) {
      std::string text(parameter);
      expires = Core_ParseDate(text.c_str());
      has_expires = expires > 0;
    } else if (EqualsNoCase(name, "httpOnly")) {
      http_only = true;
    } else if (EqualsNoCase(name, "secure")) {
      secure = true;
    }
  }
  Key(w, depth + 1, "name", true);
  Text(w, cookie_name);
  Key(w, depth + 1, "value");
  Text(w, Redact_Text(REDACT_COOKIE_VALUE, cookie_value));
  if (has_path) {
    Key(w, depth + 1, "path");
    Text(w, path);
  }
  if (has_domain) {
    Key(w, depth + 1, "domain");
    Text(w, domain);
  }
  std::string date = has_expires ? IsoDate(expires) : "";
  if (!date.empty()) {
    Key(w, depth + 1, "expires");
    Text(w, date);
  }
  if (http_only) {
    Key(w, depth + 1, "httpOnly");
    w->out += "true";
  }
  if (secure) {
    Key(w, depth + 1, "secure");
    w->out += "true";
  }
  NetworkLog_Indent(w, depth);
  w->out += '}';
}

void NetworkLog_WriteResponseCookies(HarWriter *w, int32_t depth, std::string_view block) {
  w->out += '[';
  bool first = true;
  ForEachHeader(block, [&](std::string_view name, std::string_view value) {
    if (!EqualsNoCase(name, "Set-Cookie") || value.empty()) return;
    if (!first) w->out += ',';
    first = false;
    NetworkLog_WriteSetCookie(w, depth, value);
  });
  if (!first) NetworkLog_Indent(w, depth - 1);
  w->out += ']';
}

struct QueryState {
  HarWriter *w;
  int32_t depth;
  bool first;
};

bool NetworkLog_WriteParam(void *user, int32_t, const char *name, const char *value) {
  QueryState *state = static_cast<QueryState *>(user);
  if (!state->first) state->w->out += ',';
  state->first = false;
  NameValue(state->w, state->depth, name, Redact_Text(REDACT_FIELD, value, name));
  return true;
}

void NetworkLog_WriteQueryString(HarWriter *w, int32_t depth, const std::string &url) {
  w->out += '[';
  size_t question = url.find('?');
  QueryState state{w, depth, true};
  if (question != std::string::npos) {
    std::string query = url.substr(question + 1);
    size_t hash = query.find('#');
    if (hash != std::string::npos) query.resize(hash);
    Url_ParseQuery(query.c_str(), &state, NetworkLog_WriteParam);
  }
  if (!state.first) NetworkLog_Indent(w, depth - 1);
  w->out += ']';
}

std::string FindHeader(const std::shared_ptr<std::string> &block, const char *name) {
  if (block == nullptr) return "";
  std::string_view cursor = *block, value;
  if (!WebGet_FindHeader(&cursor, name, &value)) return "";
  return std::string(TrimBlanks(value));
}

void NetworkLog_WritePostData(HarWriter *w, int32_t depth, const NetworkLogEntry &entry) {
  std::string mime = FindHeader(entry.request_headers, "Content-Type");
  std::string_view body(reinterpret_cast<const char *>(entry.request_body->data()),
                        entry.request_body->size());
  w->out += '{';
  // The format requires a MIME type: an untyped body gets an empty one.
  Key(w, depth, "mimeType", true);
  Text(w, mime);
  std::string_view base = std::string_view(mime).substr(0, mime.find(';'));
  base = TrimBlanks(base);
  bool form = EqualsNoCase(base, "application/x-www-form-urlencoded");
  if (!mime.empty() && Mime_IsText(mime.c_str(), static_cast<int32_t>(mime.size()))) {
    Key(w, depth, "text");
    bool json = base.size() >= 4 && EqualsNoCase(base.substr(base.size() - 4), "json");
    Text(w, Redact_Text(form ? REDACT_FORM : json ? REDACT_JSON : REDACT_TEXT, body));
  }
  if (form) {
    Key(w, depth, "params");
    w->out += '[';
    size_t at = 0;
    bool first = true;
    while (at < body.size()) {
      size_t amp = body.find('&', at);
      std::string_view piece = body.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
      at = amp == std::string_view::npos ? body.size() : amp + 1;
      if (piece.empty()) continue;
      size_t equals = piece.find('=');
      std::string_view name = piece.substr(0, equals);
      std::string_view value = equals == std::string_view::npos ? "" : piece.substr(equals + 1);
      if (!first) w->out += ',';
      first = false;
      NameValue(w, depth + 1, name, Redact_Text(REDACT_FIELD, value, name));
    }
    if (!first) NetworkLog_Indent(w, depth);
    w->out += ']';
  }
  NetworkLog_Indent(w, depth - 1);
  w->out += '}';
}

void NetworkLog_WriteRequest(HarWriter *w, int32_t depth, const NetworkLogEntry &entry) {
  std::string_view headers = entry.request_headers ? std::string_view(*entry.request_headers) : "";
  w->out += '{';
  Key(w, depth, "method", true);
  Text(w, WebGet_GetMethodName(entry.method));
  Key(w, depth, "url");
  Text(w, Redact_Text(REDACT_URL, entry.url));
  Key(w, depth, "httpVersion");
  Text(w, NetworkLog_HttpVersionName(entry.request_version));
  Key(w, depth, "headers");
  NetworkLog_WriteNameValues(w, depth + 1, headers);
  Key(w, depth, "queryString");
  NetworkLog_WriteQueryString(w, depth + 1, entry.url);
  Key(w, depth, "cookies");
  NetworkLog_WriteCookies(w, depth + 1, headers);
  Key(w, depth, "headersSize");
  bool h2 = entry.request_version == 3 || entry.request_version == 30;
  Integer(w, h2 ? -1 : static_cast<int64_t>(headers.size()));
  bool has_body = (entry.method == WEBREQUEST_METHOD_POST || entry.method == WEBREQUEST_METHOD_UPLOAD) &&
                  entry.request_body != nullptr && !entry.request_body->empty();
  Key(w, depth, "bodySize");
  Integer(w, has_body ? static_cast<int64_t>(entry.request_body->size()) : 0);
  if (has_body) {
    Key(w, depth, "postData");
    NetworkLog_WritePostData(w, depth + 1, entry);
  }
  NetworkLog_Indent(w, depth - 1);
  w->out += '}';
}

void NetworkLog_WriteResponse(HarWriter *w, int32_t depth, const NetworkLogEntry &entry) {
  std::string_view headers = entry.response_headers ? std::string_view(*entry.response_headers) : "";
  w->out += '{';
  Key(w, depth, "status", true);
  Integer(w, entry.status);
  Key(w, depth, "statusText");
  Text(w, entry.status_text);
  Key(w, depth, "httpVersion");
  Text(w, NetworkLog_HttpVersionName(entry.response_version));
  Key(w, depth, "headers");
  NetworkLog_WriteNameValues(w, depth + 1, headers);
  Key(w, depth, "cookies");
  NetworkLog_WriteResponseCookies(w, depth + 1, headers);
  Key(w, depth, "content");
  w->out += '{';
  Key(w, depth + 1, "size", true);
  Integer(w, entry.content_size);
  Key(w, depth + 1, "compression");
  Integer(w, entry.compression);
  Key(w, depth + 1, "mimeType");
  Text(w, entry.mime_type);
  NetworkLog_Indent(w, depth);
  w->out += '}';
  Key(w, depth, "redirectURL");
  Text(w, Redact_Text(REDACT_URL, entry.redirect_url));
  Key(w, depth, "headersSize");
  bool h2 = entry.response_version == 3 || entry.response_version == 30;
  Integer(w, h2 ? -1 : static_cast<int64_t>(headers.size()));
  Key(w, depth, "bodySize");
  Integer(w, entry.body_size);
  NetworkLog_Indent(w, depth - 1);
  w->out += '}';
}

// A cache record, or null when there is none. An unknown expiry is left
// out; an item never hit was last accessed when it was stored.
void CacheRecord(HarWriter *w, int32_t depth, const WebRequestCacheState &record) {
  if (record.hit_count < 0) {
    w->out += "null";
    return;
  }
  w->out += '{';
  bool first = true;
  std::string expires = record.expires > 0 ? IsoDate(record.expires) : "";
  if (!expires.empty()) {
    Key(w, depth, "expires", true);
    Text(w, expires);
    first = false;
  }
  double access = record.last_hit > 0 ? record.last_hit : record.commit_time;
  std::string last = IsoDate(access > 0 ? access : Time_GetUnixSeconds());
  Key(w, depth, "lastAccess", first);
  Text(w, last);
  Key(w, depth, "eTag");
  Text(w, record.etag);
  Key(w, depth, "hitCount");
  Integer(w, record.hit_count);
  NetworkLog_Indent(w, depth - 1);
  w->out += '}';
}

void NetworkLog_WriteCache(HarWriter *w, int32_t depth, const NetworkLogEntry &entry) {
  w->out += '{';
  if (entry.cache) {
    Key(w, depth, "beforeRequest", true);
    CacheRecord(w, depth + 1, entry.before);
    Key(w, depth, "afterRequest");
    CacheRecord(w, depth + 1, entry.after);
    NetworkLog_Indent(w, depth - 1);
  }
  w->out += '}';
}

void NetworkLog_WriteTimings(HarWriter *w, int32_t depth, const WebRequestTimings &t) {
  w->out += '{';
  const std::pair<const char *, double> phases[] = {
      {"blocked", t.blocked}, {"dns", t.dns},   {"connect", t.connect}, {"ssl", t.ssl},
      {"send", t.send},       {"wait", t.wait}, {"receive", t.receive}};
  bool first = true;
  for (const auto &phase : phases) {
    Key(w, depth, phase.first, first);
    first = false;
    // A phase the library could not time is "not applicable" (-1).
    Number(w, phase.second < 0 ? -1 : phase.second);
  }
  NetworkLog_Indent(w, depth - 1);
  w->out += '}';
}

void NetworkLog_WriteEntry(HarWriter *w, const NetworkLogEntry &entry) {
  NetworkLog_Indent(w, 3);
  w->out += '{';
  Key(w, 4, "_initiator", true);
  w->out += '{';
  Key(w, 5, "type", true);
  Text(w, entry.initiator);
  NetworkLog_Indent(w, 4);
  w->out += '}';
  Key(w, 4, "cache");
  NetworkLog_WriteCache(w, 5, entry);
  if (entry.connection_known) {
    Key(w, 4, "connection");
    Text(w, std::to_string(entry.connection));
  }
  Key(w, 4, "request");
  NetworkLog_WriteRequest(w, 5, entry);
  Key(w, 4, "response");
  NetworkLog_WriteResponse(w, 5, entry);
  if (!entry.server_ip.empty()) {
    Key(w, 4, "serverIPAddress");
    Text(w, entry.server_ip);
  }
  Key(w, 4, "startedDateTime");
  Text(w, IsoDate(entry.timings.start));
  Key(w, 4, "time");
  Number(w, entry.timings.total < 0 ? 0 : entry.timings.total);
  Key(w, 4, "timings");
  NetworkLog_WriteTimings(w, 5, entry.timings);
  NetworkLog_Indent(w, 3);
  w->out += '}';
}

// The log's file name with its extension replaced by ".har" (or ".har"
// appended when its last component has none).
std::string HarPath() {
  std::string path = Log_GetCurrentFileName(Log_Get());
  if (path.empty()) return path;
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.resize(dot);
  return path + ".har";
}

// Opens the file for the batch; *append says whether earlier entries stay.
File *NetworkLog_OpenFile(NetworkLog *log, bool *append) {
  std::string path = HarPath();
  File *file = File_Create();
  *append = false;
  if (!path.empty() && log->entries_written && File_Exists(path.c_str()) &&
      File_Open(file, path.c_str(), FILE_MODE_READ | FILE_MODE_WRITE)) {
    int64_t length = 0;
    // Over the closing text of the document already there.
    if (File_GetLength(file, &length) && length >= kClosingLength &&
        File_Seek(file, length - kClosingLength, 0)) {
      *append = true;
      return file;
    }
    File_Close(file);
  }
  if (path.empty() || !File_Open(file, path.c_str(), FILE_MODE_WRITE | FILE_MODE_TRUNCATE)) {
    KVT_LOG(LOG_ERROR, 0, "NetworkLog: cannot open file %s for writing", path.c_str());
    File_Delete(&file);
    return nullptr;
  }
  return file;
}

void WriteBatch(NetworkLog *log) {
  bool append = false;
  File *file = NetworkLog_OpenFile(log, &append);
  if (file != nullptr) {
    HarWriter w;
    w.indent = log->indent;
    bool earlier = append;
    if (!earlier) w.out += log->header;
    for (const auto &entry : log->writing) {
      if (earlier) w.out += ',';
      NetworkLog_WriteEntry(&w, *entry);
      earlier = true;
    }
    w.out += kClosing;
    int32_t count = 0;
    bool written = File_Write(file, w.out.data(), static_cast<int32_t>(w.out.size()), &count);
    // A shorter document than the one continued leaves no tail behind.
    int64_t position = 0;
    if (written && File_Tell(file, &position)) File_TruncateAt(file, position);
    File_Close(file);
    File_Delete(&file);
    if (written) log->entries_written = true;
  }
  log->writing.clear();
}

void NetworkLog_WriteQueued(void *key, IOWorkerPacket *) {
  NetworkLog *log = static_cast<NetworkLog *>(key);
  WriteBatch(log);
  std::lock_guard<std::mutex> guard(log->lock);
  log->write_running = false;
  log->written.notify_all();
}

// Moves the pending entries to the writer and starts it. Under the lock,
// which it gives up while it posts.
void NetworkLog_OnFlushTimer(NetworkLog *log, std::unique_lock<std::mutex> &guard) {
  if (log->pending.empty()) {
    log->flush_scheduled = false;
    return;
  }
  if (log->write_running) {
    log->flush_due = Time_GetMonotonicSeconds() + log->flush_interval;
    return;
  }
  log->writing.swap(log->pending);
  log->write_running = true;
  log->flush_scheduled = false;
  log->packet.function = NetworkLog_WriteQueued;
  guard.unlock();
  // On the I/O workers when they run; in place otherwise.
  if (!IOWorker_Post(log, &log->packet)) NetworkLog_WriteQueued(log, &log->packet);
  guard.lock();
}

void TimerMain(NetworkLog *log) {
  std::unique_lock<std::mutex> guard(log->lock);
  while (!log->timer_stop) {
    if (log->flush_due == 0) {
      log->timer_wake.wait(guard);
      continue;
    }
    double wait = log->flush_due - Time_GetMonotonicSeconds();
    if (wait > 0) {
      log->timer_wake.wait_for(guard, std::chrono::duration<double>(wait));
      continue;
    }
    log->flush_due = 0;
    NetworkLog_OnFlushTimer(log, guard);
  }
}

// Under the lock.
void NetworkLog_ScheduleFlush(NetworkLog *log) {
  log->flush_scheduled = true;
  log->flush_due = Time_GetMonotonicSeconds() + log->flush_interval;
  if (!log->timer.joinable()) {
    log->timer_stop = false;
    log->timer = std::thread(TimerMain, log);
  }
  log->timer_wake.notify_all();
}

void StopTimer(NetworkLog *log) {
  {
    std::lock_guard<std::mutex> guard(log->lock);
    log->timer_stop = true;
    log->flush_due = 0;
    log->timer_wake.notify_all();
  }
  if (log->timer.joinable()) log->timer.join();
  log->timer_stop = false;
}

std::unique_ptr<NetworkLogEntry> NetworkLog_CopyEntry(WebRequest *request) {
  auto entry = std::make_unique<NetworkLogEntry>();
  entry->initiator = request->name != nullptr ? request->name : "";
  std::optional<int64_t> key = WebRequest_GetConnectionKey(request);
  entry->connection_known = key.has_value();
  entry->connection = key.value_or(0);
  entry->method = request->method;
  entry->url = WebRequest_GetUrl(request);
  entry->request_version = WebRequest_GetHttpVersion(request);
  entry->response_version = entry->request_version;
  entry->request_headers = request->request_headers;
  entry->request_body = request->upload_data;
  entry->status = WebRequest_GetStatus(request);
  entry->status_text = std::string(WebGet_GetStatusReason(request->status_line.c_str()));
  entry->response_headers = request->response_headers;
  int64_t delivered = std::max<int64_t>(request->body_received, MemStream_GetLength(request->body));
  entry->content_size = delivered;
  int64_t length = request->content_length;
  entry->compression = length >= 0 ? delivered - length : 0;
  entry->mime_type = FindHeader(request->response_headers, "Content-Type");
  entry->body_size = entry->status == 304 ? 0 : length;
  entry->redirect_url = WebRequest_GetRedirectUrl(request);
  entry->cache = request->cache_state_filled;
  if (entry->cache) {
    entry->before = request->cache_state;
    entry->after = request->cache_after;
  }
  entry->server_ip = WebRequest_GetPrimaryIp(request);
  entry->timings = WebRequest_GetTimings(request);
  return entry;
}

bool NetworkLog_AddEntry(NetworkLog *log, WebRequest *request) {
  if (!log->enabled || request == nullptr) return false;
  std::unique_ptr<NetworkLogEntry> entry = NetworkLog_CopyEntry(request);
  std::lock_guard<std::mutex> guard(log->lock);
  log->pending.push_back(std::move(entry));
  if (!log->flush_scheduled) NetworkLog_ScheduleFlush(log);
  return true;
}

} // namespace

NetworkLog *NetworkLog_Get() {
  static NetworkLog *log = [] {
    NetworkLog *made = new NetworkLog;
    NetworkLog_Construct(made);
    return made;
  }();
  return log;
}

void *NetworkLog_GetHandle() { return NetworkLog_Get(); }

void NetworkLog_Construct(NetworkLog *log) {
  StopTimer(log);
  std::unique_lock<std::mutex> guard(log->lock);
  log->written.wait(guard, [log] { return !log->write_running.load(); });
  log->pending.clear();
  log->writing.clear();
  log->flush_scheduled = false;
  log->enabled = CommandLine_GetArgv(nullptr) != nullptr && CommandLine_HasOption(nullptr, "har");
  log->indent = -1;
  char value[32] = {};
  if (log->enabled && CommandLine_GetOption(nullptr, "har", value, sizeof(value)) &&
      value[0] >= '0' && value[0] <= '9') {
    long n = std::strtol(value, nullptr, 0);
    log->indent = n >= 0 && n <= 16 ? static_cast<int32_t>(n) : -1;
  }
  log->entries_written = (Debug_Flags() & (DEBUG_FLAG_APPEND | DEBUG_FLAG_PERDAY)) != 0;
  NetworkLog_FormatHeader(log);
}

void NetworkLog_FormatHeader(NetworkLog *log) {
  std::string &h = log->header;
  h = "{\n  \"log\":{\n    \"version\":\"1.2\",\n    \"creator\":{\n      \"name\":\"";
  Json_AppendEscaped(&h, log->creator_name.data(), static_cast<int32_t>(log->creator_name.size()));
  h += "\",\n      \"version\":\"";
  Json_AppendEscaped(&h, log->creator_version.data(), static_cast<int32_t>(log->creator_version.size()));
  h += "\"\n    },\n    \"pages\":[],\n    \"entries\":[";
}

bool NetworkLog_SetCreatorName(void *handle, const char *name) {
  NetworkLog *log = static_cast<NetworkLog *>(handle);
  if (log == nullptr) return false;
  std::lock_guard<std::mutex> guard(log->lock);
  log->creator_name = name != nullptr ? name : "";
  NetworkLog_FormatHeader(log);
  return true;
}

bool NetworkLog_SetCreatorVersion(void *handle, const char *version) {
  NetworkLog *log = static_cast<NetworkLog *>(handle);
  if (log == nullptr) return false;
  std::lock_guard<std::mutex> guard(log->lock);
  log->creator_version = version != nullptr ? version : "";
  NetworkLog_FormatHeader(log);
  return true;
}

bool NetworkLog_AddRequest(void *handle, WebRequest *request) {
  NetworkLog *log = static_cast<NetworkLog *>(handle);
  return log != nullptr && NetworkLog_AddEntry(log, request);
}

bool NetworkLog_BeginEntry(void *handle, NetworkLogEntryScope *scope, WebRequest *request) {
  KVT_CHECK_POINTER(scope);
  scope->handle = handle;
  scope->request = request;
  return true;
}

void NetworkLogEntryScope_End(NetworkLogEntryScope *scope) {
  if (scope == nullptr || scope->request == nullptr) return;
  NetworkLog_AddRequest(scope->handle, scope->request);
  scope->request = nullptr;
}

void NetworkLogEntryScope_Release(NetworkLogEntryScope *scope) { NetworkLogEntryScope_End(scope); }

void NetworkLog_FreeCacheInfo(WebRequestCacheState *record) {
  if (record == nullptr) return;
  record->item.reset();
  std::string().swap(record->etag);
  record->hit_count = -1;
}

bool NetworkLog_Flush(bool wait) {
  NetworkLog *log = NetworkLog_Get();
  std::unique_lock<std::mutex> guard(log->lock);
  log->written.wait(guard, [log] { return !log->write_running.load(); });
  log->flush_due = 0;
  NetworkLog_OnFlushTimer(log, guard);
  if (wait) log->written.wait(guard, [log] { return !log->write_running.load(); });
  return log->pending.empty();
}

const char *NetworkLog_HttpVersionName(int32_t version) {
  switch (version) {
  case 1:
    return "HTTP/1.0";
  case 2:
    return "HTTP/1.1";
  case 3:
    return "http/2";
  case 30:
    return "http/3";
  default:
    return "";
  }
}

// The skin content handler (see skin/skinhandler.h).
#include "skin/skinhandler.h"

#include <cstring>
#include <ctime>
#include <string>

#include "core/core.h"
#include "core/date.h"
#include "core/dictionary.h"
#include "core/mime.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/url.h"
#include "core/webget.h"
#include "core/webserver.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"

static const char kModule[] = "skin/skinhandler";

namespace {

struct SkinHandlerState {
  uint8_t access_mask = 0;
  Dictionary *web_server_config = nullptr;
  char oauth_redirect_path[SKINHANDLER_PATH_SIZE] = {};
};

SkinHandlerState g_skinhandler;

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"); empty when it cannot be
// written.
void FormatHttpDate(double seconds, char *buffer, int32_t size) {
  if (!Core_FormatDate(seconds, CORE_DATE_RFC1123, buffer, size)) buffer[0] = '\0';
}

bool Answer(SkinHandler *handler, const char *name, int32_t status) {
  return handler->route->SendStatus(handler, name, status, 0, 0);
}

// Decodes each segment of a normalised path once. An escape may spell any
// character of a name, but not a separator, a NUL, or a "." or ".." segment:
// those would name something other than what the path's own structure says,
// after the dot segments were already resolved. False for such a path.
bool DecodePathSegments(char *path) {
  std::string decoded;
  const char *cursor = path;
  for (;;) {
    size_t length = strcspn(cursor, "/\\");
    std::string segment(cursor, length);
    if (segment.find('%') != std::string::npos) {
      std::string plain(segment.size() + 1, '\0');
      if (!Url_Decode(segment.c_str(), plain.data(), static_cast<int32_t>(plain.size())))
        return false;
      plain.resize(strlen(plain.c_str()));
      if (plain == "." || plain == ".." || plain.find_first_of("/\\") != std::string::npos)
        return false;
      segment = plain;
    }
    decoded += segment;
    if (cursor[length] == '\0') break;
    decoded += cursor[length];
    cursor += length + 1;
  }
  // Decoding never lengthens a text, so the result fits where it came from.
  memcpy(path, decoded.c_str(), decoded.size() + 1);
  return true;
}

// The name a URL asks for: its path without the leading "/", with "." and
// ".." segments resolved and repeated separators folded, so that no spelling
// of a protected name ("./app.json", "a/../app.json") slips past the checks
// below, then percent-decoded once, so that "my%20page.html" names the file
// "my page.html". False when the path is too long, there is none to speak
// of, or an escape hides a separator or a dot segment.
bool GetRequestName(const char *url, char *name, int32_t size) {
  char path[SKINHANDLER_PATH_SIZE];
  if (!Url_GetPath(url, path, sizeof(path))) return false;
  if (strlen(path) <= 1) return false;
  if (!Url_NormalizePath(path, sizeof(path))) return false;
  if (!DecodePathSegments(path)) return false;
  const char *start = path;
  while (*start == '/' || *start == '\\') start++;
  if (start[0] == '\0') return false;
  return String_Copy(name, start, size) < size;
}

// Answers a skin file: the steps from opening the file to the status.
bool AnswerFile(SkinHandler *handler, const char *name, bool allow_gzip, SkinFile **file) {
  const SkinHandlerRoute *route = handler->route;
  char value[SKINHANDLER_HEADER_SIZE];
  bool has_range = route->GetRequestHeader(handler, "Range", value, sizeof(value));
  int64_t range_start = 0;
  int64_t range_end = -1;
  if (has_range && !WebGet_ParseRange(value, &range_start, &range_end))
    return Answer(handler, name, 416);

  SkinFile *skin_file = SkinFile_Create();
  // A range counts bytes of the file as stored, so it is never served as gzip.
  if (!has_range && allow_gzip &&
      route->GetRequestHeader(handler, "Accept-Encoding", value, sizeof(value)) &&
      String_ContainsIgnoreCase(value, "gzip"))
    SkinFile_SetAcceptGzip(skin_file, true);
  if (!SkinFile_Open(skin_file, name)) {
    SkinFile_Release(&skin_file);
    return Answer(handler, name, 404);
  }

  int32_t status = 200;
  int64_t start = 0;
  int64_t length = 0;
  const int64_t size = SkinFile_GetSize(skin_file);
  const double modified = SkinFile_GetModifiedTime(skin_file);
  bool full_answer = true;
  if (size == 0) {
    full_answer = false;
  } else if (route->GetRequestHeader(handler, "If-Modified-Since", value, sizeof(value)) &&
             modified > 0) {
    const double since = Core_ParseDate(value);
    if (since != 0 && modified <= since) {
      status = 304;
      full_answer = false;
    }
  }

  if (full_answer && has_range) {
    // Ranges are read as RFC 7233 has them: a suffix longer than the file
    // is the whole file, an end past the file stops at its last byte, and a
    // range that starts past the end cannot be satisfied.
    int64_t end = range_end;
    if (range_start < 0) {
      start = size + range_start;
      if (start < 0) start = 0;
      end = size - 1;
    } else {
      start = range_start;
    }
    if (end < 0 || end >= size) end = size - 1;
    if (start > end) {
      SkinFile_Release(&skin_file);
      return Answer(handler, name, 416);
    }
    length = end - start + 1;
    if (start > 0 && !SkinFile_Seek(skin_file, start, 0)) {
      SkinFile_Release(&skin_file);
      return route->SendStatus(handler, name, 416, start, length);
    }
    char content_range[96];
    String_Format(content_range, sizeof(content_range), "bytes %lli-%lli/%lli",
                  static_cast<long long>(start), static_cast<long long>(end),
                  static_cast<long long>(size));
    route->SetHeader(handler, "Content-Range", content_range);
    status = 206;
  } else if (full_answer) {
    length = size;
    if (SkinFile_IsGzipEncoded(skin_file)) {
      route->SetHeader(handler, "Content-Encoding", "gzip");
      int64_t gzip_size = 0;
      if (SkinFile_GetGzipSize(skin_file, &gzip_size)) length = gzip_size;
    }
  }

  if (full_answer) {
    char date[64];
    if (modified > 0) {
      FormatHttpDate(modified, date, sizeof(date));
      if (date[0] != '\0') route->SetHeader(handler, "Last-Modified", date);
    }
    route->SetHeader(handler, "Pragma", "no-cache");
    route->SetHeader(handler, "Cache-Control", "no-cache");
    FormatHttpDate(static_cast<double>(time(nullptr)), date, sizeof(date));
    route->SetHeader(handler, "Expires", date);
  }

  if (!route->SendStatus(handler, name, status, start, length)) {
    SkinFile_Release(&skin_file);
    return false;
  }
  *file = skin_file;
  return true;
}

bool AnswerDataStore(SkinHandler *handler, const char *name) {
  if (!SkinHandler_IsAllowed(SKINHANDLER_ACCESS_DATASTORE)) return Answer(handler, name, 404);
  char *data = nullptr;
  int32_t length = 0;
  if (!SkinApp_ReadDataStore(&data, &length)) return Answer(handler, name, 404);
  handler->route->SetHeader(handler, "Content-Type", "application/json; charset=utf-8");
  if (handler->route->SendStatus(handler, name, 200, 0, length))
    handler->route->SendBuffer(handler, &data);
  // A route that did not take the buffer leaves it here.
  SkinApp_FreeDataStore(nullptr, &data, &length);
  return true;
}

bool AnswerOAuthRedirect(SkinHandler *handler, const char *url, const char *query,
                         const char *name) {
  if (!SkinHandler_IsAllowed(SKINHANDLER_ACCESS_FILES)) return Answer(handler, name, 404);
  char own_query[SKINHANDLER_URL_SIZE];
  if (query == nullptr || query[0] == '\0') {
    // The URL's own query, up to its fragment; one too long to read counts
    // as none.
    if (!Url_GetQuery(url, own_query, sizeof(own_query))) own_query[0] = '\0';
    query = own_query;
  }
  if (query[0] == '\0' || String_Equals(query, "?")) return Answer(handler, name, 400);
  char location[SKINHANDLER_URL_SIZE];
  int32_t status = SkinHandler_HandleOAuthRedirect(query, location, sizeof(location));
  if (location[0] != '\0') handler->route->SetHeader(handler, "location", location);
  return Answer(handler, name, status);
}

} // namespace

bool SkinHandler_HandleRequest(SkinHandler *handler, const char *url, const char *query,
                               bool allow_gzip, SkinFile **file) {
  KVT_CHECK_POINTER(handler);
  KVT_CHECK_POINTER(handler->route);
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(file);
  char name[SKINHANDLER_PATH_SIZE];
  if (!GetRequestName(url, name, sizeof(name))) return Answer(handler, "", 404);

  // The application configuration is never served.
  if (String_EqualsIgnoreCase(name, "app.json") || String_EqualsIgnoreCase(name, "app.yaml"))
    return Answer(handler, name, 403);

  if (g_skinhandler.oauth_redirect_path[0] != '\0' &&
      String_EqualsIgnoreCase(name, g_skinhandler.oauth_redirect_path))
    return AnswerOAuthRedirect(handler, url, query, name);

  if (String_StartsWithIgnoreCase(name, "datastore")) return AnswerDataStore(handler, name);

  if (!SkinHandler_IsAllowed(SKINHANDLER_ACCESS_FILES)) return Answer(handler, name, 404);
  return AnswerFile(handler, name, allow_gzip, file);
}

// ---- Module settings -------------------------------------------------------------

void SkinHandler_SetAccessMask(uint8_t mask) { g_skinhandler.access_mask = mask; }

uint8_t SkinHandler_GetAccessMask() { return g_skinhandler.access_mask; }

bool SkinHandler_IsAllowed(uint8_t bit) {
  return g_skinhandler.access_mask == 0 || (g_skinhandler.access_mask & bit) != 0;
}

namespace {

// Lets outside clients of the web server reach the redirect page.
void SkinHandler_AddExternalPaths(Dictionary *config, const char *path) {
  Dictionary *paths = nullptr;
  if (!Dictionary_GetList(config, "externalPaths", &paths)) {
    Dictionary_Remove(config, "externalPaths");
    Dictionary_AddList(config, "externalPaths", &paths, nullptr);
  }
  Dictionary_AddString(paths, "#accessiblePath", path, nullptr);
}

} // namespace

bool SkinHandler_SetWebServerConfig(Dictionary *config) {
  g_skinhandler.oauth_redirect_path[0] = '\0';
  if (config != nullptr) Dictionary_AddRef(config);
  if (g_skinhandler.web_server_config != nullptr)
    Dictionary_Release(&g_skinhandler.web_server_config);
  g_skinhandler.web_server_config = config;
  if (config == nullptr) return true;

  const char *redirect = nullptr;
  if (!Dictionary_GetStringPath(config, "oauth.redirectUrl", &redirect)) return true;
  char url[SKINHANDLER_URL_SIZE];
  char path[SKINHANDLER_PATH_SIZE];
  // A redirect URL that does not fit names no page at all.
  if (!SkinApp_ExpandString(redirect, url, sizeof(url)) || !Url_GetPath(url, path, sizeof(path))) {
    KVT_LOG(LOG_ERROR, 0, "Unable to use OAuth redirect URL (%s)", redirect);
    return true;
  }
  const char *start = path[0] == '/' ? path + 1 : path;
  String_Copy(g_skinhandler.oauth_redirect_path, start,
              sizeof(g_skinhandler.oauth_redirect_path));
  SkinHandler_AddExternalPaths(config, g_skinhandler.oauth_redirect_path);
  return true;
}

const char *SkinHandler_GetOAuthRedirectPath() { return g_skinhandler.oauth_redirect_path; }

int32_t SkinHandler_HandleOAuthRedirect(const char *query, char *location, int32_t size) {
  KVT_CHECK_POINTER(query);
  KVT_CHECK_POINTER(location);
  if (size > 0) location[0] = '\0';
  Dictionary *payload = Dictionary_Create();
  Dictionary *parameters = nullptr;
  Dictionary_AddDictionary(payload, "query", &parameters, nullptr);
  Url_QueryToDictionary(query, parameters);

  int32_t status = 400;
  const char *key = "oauth.errorUrl";
  const char *code = nullptr;
  if (Dictionary_GetString(parameters, "code", &code)) {
    Dictionary_SetBoolean(payload, "successful", true);
    Dictionary_SetString(payload, "code", code);
    status = 200;
    key = "oauth.successUrl";
  } else {
    Dictionary_SetBoolean(payload, "successful", false);
  }

  char configured[SKINHANDLER_URL_SIZE] = "";
  if (g_skinhandler.web_server_config != nullptr)
    Dictionary_GetStringCopyPath(g_skinhandler.web_server_config, key, configured,
                                 sizeof(configured));
  NotificationCenter_FireAfterDelay(SKINAPP_SENDER_TYPE, "NewAuthCode", SkinApp_GetInstanceId(), 0,
                                    payload);
  Dictionary_Release(&payload);

  // A location that does not fit after expansion is not sent at all.
  if (configured[0] != '\0' && size > 0) {
    if (SkinApp_ExpandString(configured, location, size) && location[0] != '\0')
      status = 302;
    else
      location[0] = '\0';
  }
  return status;
}

// ---- The host's header-collecting route ------------------------------------------

namespace {

SkinHostRoute *AsHostRoute(SkinHandler *handler) {
  return reinterpret_cast<SkinHostRoute *>(handler);
}

bool HostRoute_GetRequestHeader(SkinHandler *, const char *, char *buffer, int32_t size) {
  if (size > 0) buffer[0] = '\0';
  return false;
}

bool HostRoute_SendStatus(SkinHandler *handler, const char *name, int32_t status, int64_t,
                          int64_t length) {
  SkinHostRoute *route = AsHostRoute(handler);
  // The headers set so far follow the status line and the two headers of
  // the route's own.
  const MimeType &mime = Mime_GetTypeForPath(name);
  char text[SKINHANDLER_HOST_HEADER_SIZE];
  int32_t needed = String_FormattedLength(
      "HTTP/1.1 %d %s\r\nContent-Length: %lli\r\nContent-type: %s/%s\r\n%s", status,
      WebServer_GetStatusText(status), static_cast<long long>(length), mime.type, mime.subtype,
      route->headers);
  if (route->overflow || needed >= static_cast<int32_t>(sizeof(text))) {
    route->overflow = true;
    return false;
  }
  String_Format(text, sizeof(text), "HTTP/1.1 %d %s\r\nContent-Length: %lli\r\nContent-type: %s/%s\r\n%s",
                status, WebServer_GetStatusText(status), static_cast<long long>(length), mime.type,
                mime.subtype, route->headers);
  String_Copy(route->headers, text, sizeof(route->headers));
  return status < 400;
}

void HostRoute_SetHeader(SkinHandler *handler, const char *name, const char *value) {
  SkinHostRoute *route = AsHostRoute(handler);
  // The cached copy must stay usable, so it is not marked uncacheable.
  if (String_Equals(name, "Pragma") || String_Equals(name, "Cache-Control") ||
      String_Equals(name, "Expires"))
    return;
  int32_t used = static_cast<int32_t>(strlen(route->headers));
  int32_t needed = String_FormattedLength("%s: %s\r\n", name, value);
  if (used + needed >= static_cast<int32_t>(sizeof(route->headers))) {
    route->overflow = true;
    return;
  }
  String_AppendFormat(route->headers, sizeof(route->headers), "%s: %s\r\n", name, value);
}

void HostRoute_SendBuffer(SkinHandler *, char **buffer) { SkinApp_FreeBuffer(buffer); }

const SkinHandlerRoute kHostRoute = {HostRoute_GetRequestHeader, HostRoute_SendStatus,
                                     HostRoute_SetHeader, HostRoute_SendBuffer};

} // namespace

void SkinHostRoute_Init(SkinHostRoute *route) {
  KVT_CHECK_POINTER(route);
  route->handler.route = &kHostRoute;
  route->headers[0] = '\0';
  route->overflow = false;
}

// The embedded web server (see core/webserver.h).
#include "core/webserver.h"

namespace {

struct StatusText {
  int32_t status;
  const char *text;
};

// The server's own wording of the phrases, in table order.
const StatusText kStatusTexts[] = {
    {0, ""},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Authorization Required"},
    {403, "Forbidden"},
    {404, "Object Not Found"},
    {416, "Requested Range Not Satisfiable"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {509, "Bandwidth Limit Exceeded"},
};

} // namespace

const char *WebServer_GetStatusText(int32_t status) {
  for (const StatusText &entry : kStatusTexts)
    if (entry.status == status) return entry.text;
  return "";
}

/*
 * Drives a window's web page from the native side: it ties the page host and its popups to the
 * skin window, decides how their requests go on, and reacts to their events. Host callbacks enter
 * through the two AttachEvents tables with the handler or popup as context. A paused request
 * passes the external-URL check, redirects and headers, then the resource loader, and goes on with
 * those changes if the loader sends no answer. Handlers are counted and listed process-wide; a
 * prepared popup holds a reference to its handler. Closing takes popups first, then the final
 * cleanup, which detaches the host the last release requires gone.
 */
#include "browser/cef/clienthandler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "browser/cef/authcredentials.h"
#include "browser/cef/browserhost.h"
#include "browser/cef/cefapp.h"
#include "browser/cef/clienthandler-internal.h"
#include "browser/cef/clienthandler-select.h"
#include "browser/cef/resourceloader.h"
#include "core/base64.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/linux/nativeui.h"
#include "core/linux/platform-launch.h"
#include "core/log.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/url.h"
#include "core/webget.h"
#include "skin/l10n.h"
#include "skin/skinapp.h"
#include "skin/skinwindow.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowmgr.h"

static const char kModule[] = "browser/cef/clienthandler";

namespace {

// Every live handler, for events that name a target or a host only.
struct ClientHandlerState {
  // Plain pointers that own nothing: ClientHandler_Create adds an entry and the last
  // ClientHandler_Release takes it out before the delete, so a lookup here meets no freed handler.
  std::vector<ClientHandler *> handlers;
  // Shared by all handlers, so the warning that developer tools cannot open is logged once per
  // process, not once per page.
  bool dev_tools_logged = false;
};
ClientHandlerState g_clienthandler;

// Bytes added to the length of the old URL when ClientHandler_ApplyRedirects sizes its buffer, so
// that a redirect may give a longer URL: a 100-byte URL gets 8292 bytes.
constexpr int32_t kRedirectRoom = 8192;

// Without a configured level the result is -2, which lies below both thresholds tested in this
// code (1 for navigation errors, 30 for URL loads), so neither is logged.
int32_t VerboseLevel() {
  LogVerboseResult result{};
  Log_GetVerboseLevel(Log_Get(), &result, "WebBrowser");
  return result.found ? result.level : -2;
}

const char *Text(const char *text) { return text != nullptr ? text : ""; }

// The render side's answers, for the handler whose page asked.
void OnReply(void *, BrowserHost *host, const CefProcessMessage *reply) {
  if (host == nullptr || reply == nullptr) return;
  // The reply handler is registered with a null context, so the host is the one clue to whose page
  // asked. An answer that comes after the handler gave up its host finds no match and is dropped.
  ClientHandler *handler = nullptr;
  for (ClientHandler *h : g_clienthandler.handlers)
    if (h->browser == host) handler = h;
  if (handler == nullptr) return;
  if (reply->name == "UserAgent" && !reply->arguments.empty()) {
    // The user agent goes to WebGet and not to the handler: native downloads then name themselves
    // as the page's browser does.
    WebGet_SetUserAgent(reply->arguments[0].text.c_str());
  } else if (reply->name == "ContentSize" && reply->arguments.size() == 2 &&
             reply->arguments[0].is_int && reply->arguments[1].is_int) {
    // Second half of the exchange begun in ClientHandler_OnLoadingStateChange. Both arguments must
    // be integers, or the reply is ignored and the window keeps its size.
    ClientHandler_ResizeToContent(handler, reply->arguments[0].number, reply->arguments[1].number);
  }
}

} // namespace

// ---- Life ----------------------------------------------------------------------

ClientHandler *ClientHandler_Create(CefWebBrowser *browser, SkinWindow *window,
                                    const ClientHandlerOwnerOps *owner) {
  ClientHandler *h = new ClientHandler();
  h->owner = browser;
  if (owner != nullptr) h->ops = *owner;
  h->window = window;
  // Read once here and kept in the handler, so the per-request checks compare a number instead of
  // asking the log each time.
  h->verbose = VerboseLevel();
  // A window without a sizing border takes its page's size once.
  h->resize_to_content =
      window != nullptr && (NativeUI_GetWindowStyleBits(SkinWindow_GetHandle(window)) & 1) == 0;
  g_clienthandler.handlers.push_back(h);
  return h;
}

ClientHandler *ClientHandler_AddRef(ClientHandler *handler) {
  KVT_CHECK_POINTER(handler);
  handler->refs.fetch_add(1);
  return handler;
}

// Drops one reference and clears the caller's pointer, even when others still hold the handler.
// fetch_sub gives the count before the subtraction: with two references it gives 2 and the
// function returns, with one it gives 1 and the handler is destroyed. A null handler in the
// caller's pointer is accepted.
void ClientHandler_Release(ClientHandler **handler) {
  KVT_CHECK_POINTER(handler);
  ClientHandler *h = *handler;
  *handler = nullptr;
  if (h == nullptr || h->refs.fetch_sub(1) != 1) return;
  // ClientHandler_SetBrowser with a null host, as ClientHandler_FinalCleanup calls it, has to come
  // before the last release. Otherwise the host would keep the deleted handler as its event
  // context.
  KVT_ASSERT(!h->browser, "Attempt to destroy the ClientHandler while it is not shut down");
  auto &all = g_clienthandler.handlers;
  all.erase(std::remove(all.begin(), all.end(), h), all.end());
  if (h->app != nullptr) CefApp_Release(&h->app);
  delete h->select;
  ClientDevToolsWindow_Close(&h->dev_tools);
  delete h;
}

// Takes over the caller's reference to the host: none is added here, and a later call with null
// releases it. A second host is refused with false while one is set, and then the reference stays
// with the caller. A null host detaches and succeeds even if none was set.
bool ClientHandler_SetBrowser(ClientHandler *handler, BrowserHost *host) {
  KVT_CHECK_POINTER(handler);
  if (host == nullptr) {
    // The timer is cancelled whether or not a host is set, so it cannot fire later for a page that
    // has been detached.
    ClientHandler_CancelSettle(&handler->settle.timer);
    if (handler->browser != nullptr) {
      // Events are cut before the reference is dropped: the host may live on through other
      // references, and it must not call back with this handler as context.
      BrowserHost_SetEvents(handler->browser, nullptr, nullptr);
      BrowserHost_Release(&handler->browser);
    }
    return true;
  }
  if (handler->browser != nullptr) return false;
  handler->browser = host;
  handler->crashed = false;
  // The app is made on the first attach and kept until the last release, so a later host uses the
  // same one. Setting the reply handler again on each attach is harmless, as function and context
  // are the same.
  if (handler->app == nullptr) CefApp_Create(&handler->app);
  if (handler->app != nullptr) CefApp_SetReplyHandler(handler->app, OnReply, nullptr);
  ClientHandler_AttachEvents(handler, host);
  return true;
}

BrowserHost *ClientHandler_GetBrowser(ClientHandler *handler) {
  KVT_CHECK_POINTER(handler);
  return handler->browser;
}

BrowserHost *ClientHandler_GetBrowserHost(ClientHandler *handler) {
  return ClientHandler_GetBrowser(handler);
}

SkinWindow *ClientHandler_GetSkinWindow(ClientHandler *handler) {
  KVT_CHECK_POINTER(handler);
  return handler->window;
}

CefWebBrowser *ClientHandler_GetOwner(ClientHandler *handler) {
  KVT_CHECK_POINTER(handler);
  return handler->owner;
}

void ClientHandler_DropOwner(ClientHandler *handler) {
  KVT_CHECK_POINTER(handler);
  handler->owner = nullptr;
}

bool ClientHandler_HasBrowser(ClientHandler *handler) {
  KVT_CHECK_POINTER(handler);
  return handler->browser != nullptr;
}

// Counts handlers that hold a host, not all live ones: a handler that went through its final
// cleanup but is still referenced does not count.
int32_t ClientHandler_GetOpenCount() {
  int32_t count = 0;
  for (ClientHandler *h : g_clienthandler.handlers)
    if (h->browser != nullptr) count++;
  return count;
}

void ClientHandler_FinalCleanup(ClientHandler *handler) {
  // The handler may go with the owner's reference: keep it for the call.
  ClientHandler *h = ClientHandler_AddRef(handler);
  // Cleared so that a popup removed later cannot start this cleanup a second time through
  // ClientHandler_RemovePopup.
  h->closing = false;
  // Questions still waiting name a host that is about to go.
  AuthCredentials_Clear();
  delete h->select;
  h->select = nullptr;
  ClientDevToolsWindow_Close(&h->dev_tools);
  ClientHandler_SetBrowser(h, nullptr);
  ClientHandler_ForgetClient(h);
  h->view.clear();
  h->view_width = h->view_height = 0;
  // The owner is taken out of the handler before it is told, so a nested or repeated cleanup finds
  // null and the owner hears of the close once. The call comes after the host, list and view are
  // gone, since the owner may drop its own reference in it.
  CefWebBrowser *owner = h->owner;
  h->owner = nullptr;
  if (owner != nullptr && h->ops.OnClientClosed != nullptr) h->ops.OnClientClosed(owner);
  ClientHandler_Release(&h);
}

bool ClientHandler_CloseBrowser(ClientHandler *handler) {
  KVT_CHECK_POINTER(handler);
  // False means there was no page to close. True means the close has been done or begun; with
  // popups open the page itself may end only later, from ClientHandler_RemovePopup.
  if (handler->browser == nullptr) return false;
  if (handler->popups.empty()) {
    ClientHandler_FinalCleanup(handler);
    return true;
  }
  // The popups go first; the last one to close ends the page.
  handler->closing = true;
  // The loop runs over a copy because ClientPopup_Close can remove its popup from the handler's
  // vector at once, when the host refuses to close. That may even end in the final cleanup, so the
  // handler is not touched after the loop.
  std::vector<ClientPopup *> popups = handler->popups;
  for (ClientPopup *popup : popups) ClientPopup_Close(popup);
  return true;
}

// ---- Fields -----------------------------------------------------------------------

void ClientHandler_SetShowDevTools(ClientHandler *handler, bool show) {
  KVT_CHECK_POINTER(handler);
  handler->show_dev_tools = show;
}

bool ClientHandler_GetShowDevTools(ClientHandler *handler) {
  KVT_CHECK_POINTER(handler);
  return handler->show_dev_tools;
}

void ClientHandler_SetCursorChangeSuppressed(ClientHandler *handler, bool suppressed) {
  KVT_CHECK_POINTER(handler);
  handler->cursor_suppressed = suppressed;
}

bool ClientHandler_IsCursorChangeSuppressed(ClientHandler *handler) {
  KVT_CHECK_POINTER(handler);
  return handler->cursor_suppressed;
}

bool ClientHandler_OnCursorChange(ClientHandler *handler) {
  return ClientHandler_IsCursorChangeSuppressed(handler);
}

// A scale of zero, below zero, infinite or not a number is ignored and the old one stays. The
// conversions below multiply and divide by it, so a zero would break
// ClientHandler_DeviceToLogical.
void ClientHandler_SetDeviceScale(ClientHandler *handler, double scale) {
  KVT_CHECK_POINTER(handler);
  if (scale > 0 && std::isfinite(scale)) handler->device_scale = scale;
}

double ClientHandler_GetDeviceScale(ClientHandler *handler) {
  KVT_CHECK_POINTER(handler);
  return handler->device_scale;
}

// Converts in place and cuts toward zero: at scale 1.5, 101 gives 151.5 and so 151, and -3 gives
// -4.
void ClientHandler_LogicalToDevice(ClientHandler *handler, int32_t *value) {
  KVT_CHECK_POINTER(handler);
  KVT_CHECK_POINTER(value);
  *value = static_cast<int32_t>(std::trunc(*value * handler->device_scale));
}

// The inverse cuts toward zero as well, so a round trip can lose a unit: at scale 1.5, 101 becomes
// 151 and comes back as 100. Values should not be converted back and forth repeatedly.
void ClientHandler_DeviceToLogical(ClientHandler *handler, int32_t *value) {
  KVT_CHECK_POINTER(handler);
  KVT_CHECK_POINTER(value);
  *value = static_cast<int32_t>(std::trunc(*value / handler->device_scale));
}

// ---- Requests --------------------------------------------------------------------

bool ClientHandler_IsExternalUrl(const char *url) {
  // Without a config, a pattern list or a readable host part, the answer is false and the URL
  // stays in the page. The list is read from the config on each call, so nothing has to be
  // refreshed here when it changes.
  if (url == nullptr) return false;
  Dictionary *config = WorkflowApp_GetConfig();
  Dictionary *patterns = nullptr;
  DictionaryItem *item = nullptr;
  if (config == nullptr || !Dictionary_GetChildPath(config, "cef.externalUrls", &patterns) ||
      patterns == nullptr || !Dictionary_GetFirstItem(patterns, &item))
    return false;
  // The pattern is written without the scheme: "www.example.com/*".
  const char *host = nullptr;
  if (!Url_SkipAuthority(url, &host) || host == nullptr) return false;
  // The first match decides. An entry that is not a string is passed over and does not end the
  // search.
  do {
    const char *pattern = nullptr;
    if (Dictionary_ItemGetString(patterns, item, &pattern) && pattern != nullptr &&
        String_MatchWildcardIgnoreCase(host, pattern))
      return true;
  } while (Dictionary_ItemGetNext(patterns, item, &item));
  return false;
}

// True lets the load go on in the page. False means the URL has already been handed to the
// system's browser, so the caller must drop the request; asking twice for one external URL would
// open it twice.
bool ClientHandler_OnBeforeBrowse(ClientHandler *handler, const char *url) {
  KVT_CHECK_POINTER(handler);
  if (handler->verbose >= 30) KVT_LOG(LOG_DEBUG, 0, "WebBrowser - BeforeUrlLoad - %s", Text(url));
  if (!ClientHandler_IsExternalUrl(url)) return true;
  if (handler->verbose >= 30)
    KVT_LOG(LOG_DEBUG, 0, "WebBrowser - Open external browser - %s", Text(url));
  Platform_ShellOpen(url, nullptr);
  return false;
}

// Rewrites the URL in place and returns true only if the text really changed. A redirect to the
// same URL counts as none, so that url_changed stays unset and the request goes on without a URL
// of its own.
bool ClientHandler_ApplyRedirects(ClientHandler *handler, std::string *url) {
  KVT_CHECK_POINTER(handler);
  KVT_CHECK_POINTER(url);
  std::vector<char> buffer(url->size() + kRedirectRoom);
  if (!WebGet_ApplyRedirectsTo(2, url->c_str(), buffer.data(), static_cast<int32_t>(buffer.size())) ||
      *url == buffer.data())
    return false;
  *url = buffer.data();
  return true;
}

// Puts the regional form first and the plain language behind it at a lower weight: language "en"
// and country "US" give "en-US,en;q=0.9".
std::string ClientHandler_GetAcceptLanguage() {
  char language[32] = "", country[32] = "", header[32] = "";
  L10n_GetLanguage(language, sizeof language);
  L10n_GetCountry(country, sizeof country);
  String_Format(header, sizeof header, "%s-%s,%s;q=0.9", language, country, language);
  return header;
}

namespace {

// Header names do not depend on case, so an existing "accept-language" is removed before
// "Accept-Language" is added. The result has one entry of that name, at the end of the list.
void SetHeader(ClientHandlerRequest *request, const char *name, const std::string &value) {
  auto &headers = request->headers;
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const auto &h) { return String_EqualsIgnoreCase(h.first.c_str(), name); }),
                headers.end());
  headers.emplace_back(name, value);
}

} // namespace

std::string ClientHandler_ShowDevTools(ClientHandler *handler, ClientPopup *popup,
                                       const char *url) {
  // Called for each request that goes on, but acts once per page or popup: the pending mark or
  // first_request is used up by the first call, even when developer tools are switched off. An
  // empty result means nothing was to be shown; otherwise the title comes back even if the window
  // could not open.
  KVT_CHECK_POINTER(handler);
  if (popup == nullptr) {
    if (!handler->dev_tools_pending) return "";
    handler->dev_tools_pending = false;
  } else {
    if (!popup->first_request) return "";
    popup->first_request = false;
    handler->dev_tools_pending = false;
  }
  if (!handler->show_dev_tools) return "";
  std::string title;
  if (popup != nullptr) {
    title.assign(Text(url), 0, 99);
    // Cut inside a character: drop the partial one.
    while (!title.empty() && (static_cast<unsigned char>(title.back()) & 0xC0) == 0x80 &&
           title.size() == 99)
      title.pop_back();
    if (!title.empty() && (static_cast<unsigned char>(title.back()) & 0xC0) == 0xC0)
      title.pop_back();
    if (strlen(Text(url)) >= 99) title += "...";
    title += " - ";
  } else if (handler->window != nullptr) {
    char configured[100] = "", expanded[100] = "";
    // The window's title setting is localized first and expanded second, so variables inside a
    // translated text are filled in too. A title of "Player" gives "Player - DevTools"; an empty
    // one leaves just "DevTools".
    SkinWindow_GetConfigString(handler->window, "title", "", configured, sizeof configured);
    L10n_Localize(configured, sizeof configured);
    SkinApp_ExpandString(configured, expanded, sizeof expanded);
    title = expanded;
    if (!title.empty()) title += " - ";
  }
  title += "DevTools";
  if (title.size() >= CLIENTHANDLER_TITLE_SIZE) title.resize(CLIENTHANDLER_TITLE_SIZE - 1);
  const std::string &target = popup != nullptr ? popup->target_id : handler->target_id;
  void **slot = popup != nullptr ? &popup->dev_tools : &handler->dev_tools;
  // A filled slot means the tools are already open for this page or popup, and no second window is
  // made. On a successful open the slot belongs to the handler or popup, which closes it when it
  // goes.
  if (*slot != nullptr || ClientDevToolsWindow_Open(target.c_str(), title.c_str(), slot) != nullptr)
    return title;
  // A page without a target (or a run without a display) has no window.
  if (!g_clienthandler.dev_tools_logged) {
    g_clienthandler.dev_tools_logged = true;
    KVT_LOG(LOG_WARNING, 0, "WebBrowser - developer tools (%s) cannot open for this page",
            title.c_str());
  }
  return title;
}

// The order matters. The external check sees the URL as the page asked for it, the redirects then
// change it, and the developer tools title shows the final one. A cancelled request returns before
// the tools are considered, so their pending mark waits for the next request.
int32_t ClientHandler_OnBeforeResourceLoad(ClientHandler *handler, ClientPopup *popup,
                                           ClientHandlerRequest *request) {
  KVT_CHECK_POINTER(handler);
  KVT_CHECK_POINTER(request);
  if (!ClientHandler_OnBeforeBrowse(handler, request->url.c_str())) return CLIENTHANDLER_RV_CANCEL;
  if (ClientHandler_ApplyRedirects(handler, &request->url)) request->url_changed = true;
  ClientHandler_ShowDevTools(handler, popup, request->url.c_str());
  SetHeader(request, "Accept-Encoding", CLIENTHANDLER_ACCEPT_ENCODING);
  SetHeader(request, "Accept-Language", ClientHandler_GetAcceptLanguage());
  return CLIENTHANDLER_RV_CONTINUE;
}

// ---- Page events ----------------------------------------------------------------------

void ClientHandler_OnLoadStart(ClientHandler *handler) {
  KVT_CHECK_POINTER(handler);
  // A new page starts without the previous page's native objects, and
  // without the old page's open list.
  if (handler->window != nullptr) SkinWindow_ReleaseInstances(handler->window);
  // Row -1 closes the list without a choice: the select it belonged to is in the document being
  // replaced.
  ClientHandler_CloseSelect(handler, -1);
}

namespace {

// Goes through the text once, byte by byte, so the entities it adds are not escaped again: a<b
// gives a&lt;b. Quotes are escaped because the URL also goes into an href attribute. Null adds
// nothing.
void AppendEscaped(std::string *out, const char *text) {
  for (const char *c = Text(text); *c != '\0'; c++) {
    switch (*c) {
    case '<': *out += "&lt;"; break;
    case '>': *out += "&gt;"; break;
    case '&': *out += "&amp;"; break;
    case '"': *out += "&quot;"; break;
    default: out->push_back(*c);
    }
  }
}

} // namespace

std::string ClientHandler_FormatErrorPage(const char *url, const char *error_text,
                                          int32_t error_code) {
  // The URL and text come from the network: escaped, so that a crafted URL
  // stays text in the page.
  std::string page = "<html><head><title>Page failed to load</title></head><body "
                     "bgcolor=\"white\"><h3>Page failed to load.</h3><p>URL: <a href=\"";
  AppendEscaped(&page, url);
  page += "\">";
  AppendEscaped(&page, url);
  page += "</a><br/>Error: ";
  AppendEscaped(&page, error_text);
  page += " (" + std::to_string(error_code) + ")</p></body></html>";
  // Holds the page to one byte less than the size constant, however long the URL is; the cut takes
  // from the end, where the error text and closing tags are.
  if (page.size() >= CLIENTHANDLER_ERROR_PAGE_SIZE) page.resize(CLIENTHANDLER_ERROR_PAGE_SIZE - 1);
  return page;
}

// Base64 keeps the markup free of characters that have a meaning in a URL or a JSON string, so
// ClientHandler_OnLoadError can put the result between quotes as it is. If encoding fails, the URL
// of an empty document is returned.
std::string ClientHandler_ErrorPageUrl(const std::string &page) {
  std::vector<char> encoded(static_cast<size_t>(Base64_GetEncodedSize(static_cast<int32_t>(page.size()))) + 1);
  int32_t length = 0;
  if (!Base64_Encode(page.data(), static_cast<int32_t>(page.size()), encoded.data(),
                     static_cast<int32_t>(encoded.size()), &length))
    return "data:text/html;base64,";
  return "data:text/html;base64," + std::string(encoded.data(), static_cast<size_t>(length));
}

int32_t ClientHandler_NetErrorCode(const char *name) {
  struct Entry {
    const char *name;
    int32_t code;
  };
  // Chromium's net error numbers (net/base/net_error_list.h) for the
  // failures a page load meets.
  static const Entry kTable[] = {
      {"ERR_IO_PENDING", -1},
      {"ERR_FAILED", -2},
      {"ERR_ABORTED", -3},
      {"ERR_INVALID_ARGUMENT", -4},
      {"ERR_INVALID_HANDLE", -5},
      {"ERR_FILE_NOT_FOUND", -6},
      {"ERR_TIMED_OUT", -7},
      {"ERR_FILE_TOO_BIG", -8},
      {"ERR_UNEXPECTED", -9},
      {"ERR_ACCESS_DENIED", -10},
      {"ERR_NOT_IMPLEMENTED", -11},
      {"ERR_INSUFFICIENT_RESOURCES", -12},
      {"ERR_OUT_OF_MEMORY", -13},
      {"ERR_BLOCKED_BY_CLIENT", -20},
      {"ERR_NETWORK_CHANGED", -21},
      {"ERR_BLOCKED_BY_ADMINISTRATOR", -22},
      {"ERR_BLOCKED_BY_RESPONSE", -27},
      {"ERR_CONNECTION_CLOSED", -100},
      {"ERR_CONNECTION_RESET", -101},
      {"ERR_CONNECTION_REFUSED", -102},
      {"ERR_CONNECTION_ABORTED", -103},
      {"ERR_CONNECTION_FAILED", -104},
      {"ERR_NAME_NOT_RESOLVED", -105},
      {"ERR_INTERNET_DISCONNECTED", -106},
      {"ERR_SSL_PROTOCOL_ERROR", -107},
      {"ERR_ADDRESS_INVALID", -108},
      {"ERR_ADDRESS_UNREACHABLE", -109},
      {"ERR_SSL_CLIENT_AUTH_CERT_NEEDED", -110},
      {"ERR_TUNNEL_CONNECTION_FAILED", -111},
      {"ERR_CONNECTION_TIMED_OUT", -118},
      {"ERR_HOST_RESOLVER_QUEUE_TOO_LARGE", -119},
      {"ERR_PROXY_CONNECTION_FAILED", -130},
      {"ERR_NAME_RESOLUTION_FAILED", -137},
      {"ERR_NETWORK_ACCESS_DENIED", -138},
      {"ERR_CERT_COMMON_NAME_INVALID", -200},
      {"ERR_CERT_DATE_INVALID", -201},
      {"ERR_CERT_AUTHORITY_INVALID", -202},
      {"ERR_CERT_CONTAINS_ERRORS", -203},
      {"ERR_CERT_NO_REVOCATION_MECHANISM", -204},
      {"ERR_CERT_UNABLE_TO_CHECK_REVOCATION", -205},
      {"ERR_CERT_REVOKED", -206},
      {"ERR_CERT_INVALID", -207},
      {"ERR_CERT_WEAK_SIGNATURE_ALGORITHM", -208},
      {"ERR_INVALID_URL", -300},
      {"ERR_DISALLOWED_URL_SCHEME", -301},
      {"ERR_UNKNOWN_URL_SCHEME", -302},
      {"ERR_TOO_MANY_REDIRECTS", -310},
      {"ERR_UNSAFE_REDIRECT", -311},
      {"ERR_UNSAFE_PORT", -312},
      {"ERR_INVALID_RESPONSE", -320},
      {"ERR_EMPTY_RESPONSE", -324},
      {"ERR_RESPONSE_HEADERS_TOO_BIG", -325},
      {"ERR_CONTENT_LENGTH_MISMATCH", -354},
      {"ERR_INCOMPLETE_CHUNKED_ENCODING", -355},
      {"ERR_INVALID_HTTP_RESPONSE", -370},
      {"ERR_CONTENT_DECODING_FAILED", -330},
      {"ERR_PROXY_AUTH_REQUESTED", -127},
      {"ERR_INVALID_AUTH_CREDENTIALS", -338},
      {"ERR_HTTP2_PROTOCOL_ERROR", -337},
      {"ERR_INVALID_REDIRECT", -303},
      {"ERR_CACHE_MISS", -400},
      {"ERR_INSECURE_RESPONSE", -501},
      {"ERR_DNS_TIMED_OUT", -803},
  };
  // Host events may write the name with its scheme: "net::ERR_TIMED_OUT" loses five characters and
  // gives -7, the same as "ERR_TIMED_OUT".
  const char *bare = Text(name);
  if (strncmp(bare, "net::", 5) == 0) bare += 5;
  for (const Entry &entry : kTable)
    if (strcmp(entry.name, bare) == 0) return entry.code;
  // A null, empty or unknown name counts as the general failure ERR_FAILED. It must not become -3,
  // which would suppress the error page.
  return -2;
}

void ClientHandler_OnLoadError(ClientHandler *handler, const char *frame_id, bool main_frame,
                               int32_t error_code, const char *error_text, const char *url) {
  // Shows a failed load by sending the frame to an error page made as a data URL. The window is
  // told of a failure of the main frame only, and that happens even if the host is already gone;
  // the navigation needs the host.
  KVT_CHECK_POINTER(handler);
  if (error_code == -3) return; // aborted: the page stays as it is
  std::string page = ClientHandler_FormatErrorPage(url, error_text, error_code);
  if (main_frame && handler->window != nullptr) SkinWindow_RecoverFromRendererFailure(handler->window);
  if (handler->browser == nullptr) return;
  std::string params = "{\"url\":\"" + ClientHandler_ErrorPageUrl(page) + "\"";
  if (frame_id != nullptr && *frame_id != '\0') {
    std::string quoted;
    // The id goes into the JSON text without escaping, so just letters, digits, dot, dash and
    // underscore are kept; a quote could otherwise end the string early. With no id the parameter
    // is left out and the navigation is the page's own.
    for (const char *c = frame_id; *c != '\0'; c++)
      if (isalnum(static_cast<unsigned char>(*c)) || *c == '.' || *c == '-' || *c == '_') quoted += *c;
    params += ",\"frameId\":\"" + quoted + "\"";
  }
  handler->browser->ops->Call(handler->browser, "Page.navigate", (params + "}").c_str(), nullptr,
                              nullptr);
}

void ClientHandler_OnResourceLoadComplete(ClientHandler *handler, const char *url, int32_t status,
                                          int32_t http_status, int64_t received) {
  KVT_CHECK_POINTER(handler);
  // Success, a request still pending and the blank page are no errors, and a verbose level below 1
  // silences the rest.
  if (status == CLIENTHANDLER_UR_SUCCESS || status == CLIENTHANDLER_UR_IO_PENDING ||
      String_Equals(Text(url), "about:blank") || handler->verbose < 1)
    return;
  KVT_LOG(LOG_DEBUG, 0,
          "WebBrowser - Navigation Error - %s (status %d HTTP Code %d Content Length %lliB)",
          Text(url), status, http_status, static_cast<long long>(received));
}

// The position in the table is the number ClientHandler_OnRenderProcessTerminated switches on:
// "killed" gives 1, "oom" gives 3. Both must be changed together. Null or an unknown word gives
// -1.
int32_t ClientHandler_TerminationStatus(const char *status) {
  static const char *const kRows[] = {"abnormal", "killed", "crashed", "oom"};
  for (int32_t i = 0; i < 4; i++)
    if (String_Equals(Text(status), kRows[i])) return i;
  return -1;
}

namespace {

// Fits the shutdown call to the workflow manager's callback; user is the handler given to
// WorkflowManager_UnloadAllWithCallback.
bool OnUnloadedForShutdown(void *user, Dictionary *) {
  ClientHandler_OnWindowsShutdown(user);
  return true;
}

} // namespace

void ClientHandler_OnWindowsShutdown(void *context) {
  KVT_LOG(LOG_WARNING, 0, "Exit the app on Windows shutdown");
  ClientHandler *handler = static_cast<ClientHandler *>(context);
  if (handler != nullptr && handler->window != nullptr) SkinWindow_RequestClose(handler->window);
}

void ClientHandler_OnRenderProcessTerminated(ClientHandler *handler, int32_t status) {
  KVT_CHECK_POINTER(handler);
  // Statuses 2 and 3 return after the log line, without window recovery or the shutdown check. 0,
  // 1 and unknown ones go on to both; an unknown status is not logged.
  switch (status) {
  case 0: KVT_LOG(LOG_ERROR, 0, "Render process exited with non-zero exit status"); break;
  case 1: KVT_LOG(LOG_ERROR, 0, "Render process was killed"); break;
  case 2:
    KVT_LOG(LOG_ERROR, 0, "Render process crashed unexpectedly or was killed by OOM killer");
    return;
  case 3: KVT_LOG(LOG_ERROR, 0, "Render process was killed by OOM killer"); return;
  default: break;
  }
  // Recovery comes before the shutdown check. If the system is going down, the workflows are
  // unloaded first and the window is asked to close from their callback.
  if (handler->window != nullptr) SkinWindow_RecoverFromRendererFailure(handler->window);
  if (ClientHandler_IsSystemShuttingDown())
    WorkflowManager_UnloadAllWithCallback(handler, OnUnloadedForShutdown);
}

void ClientHandler_OnLoadingStateChange(ClientHandler *handler, bool loading) {
  KVT_CHECK_POINTER(handler);
  // Asks for the page's size when loading has ended, for a window that still waits for its one
  // resize. The answer arrives later through OnReply and ClientHandler_ResizeToContent.
  if (loading || !handler->resize_to_content || handler->browser == nullptr ||
      handler->app == nullptr)
    return;
  // The renderer answers "ContentSize" with the scroll size.
  handler->content_size_asked = CefApp_SendContentSize(handler->app, handler->browser);
}

void ClientHandler_ResizeToContent(ClientHandler *handler, int32_t width, int32_t height) {
  KVT_CHECK_POINTER(handler);
  // Cleared before anything can return early, so the first size that arrives uses up the one
  // resize, even without a window or display information.
  handler->resize_to_content = false;
  if (handler->window == nullptr) return;
  int32_t min_width = 0, min_height = 0;
  Dictionary *config = SkinWindow_GetConfig(handler->window);
  if (config != nullptr) {
    Dictionary_GetInt32(config, "minWidth", &min_width);
    Dictionary_GetInt32(config, "minHeight", &min_height);
  }
  NativeUIDisplay display{};
  if (!NativeUI_GetDisplayInfo(SkinWindow_GetNativeWindow(handler->window), &display)) return;
  // A minimum larger than the display is brought down to it, or the next step could ask for a
  // window that does not fit.
  min_width = std::min(min_width, display.width);
  min_height = std::min(min_height, display.height);
  // On a display 1920 wide with a minimum of 800, a page 2400 wide gives 1920, one of 500 gives
  // 800 and one of 1000 stays 1000. The height follows the same rule.
  int32_t new_width = width > display.width ? display.width : std::max(width, min_width);
  int32_t new_height = height > display.height ? display.height : std::max(height, min_height);
  int32_t client_width = 0, client_height = 0;
  SkinWindow_GetClientSize(handler->window, &client_width, &client_height);
  // A window that already has the size is left alone, which spares it a needless resize.
  if (client_width != new_width || client_height != new_height)
    SkinWindow_SetSize(handler->window, new_width, new_height);
}

bool ClientHandler_InvokeScriptCallback(ClientHandler *handler, const char *callback_id,
                                        const char *json) {
  KVT_CHECK_POINTER(handler);
  KVT_ASSERT(Thread_GetMainId() == Thread_GetCurrentId(), "Function not on main thread");
  // False tells the caller that the script will not run: there is no host or app, or the renderer
  // has crashed and not been replaced. Both texts travel as string arguments, null as an empty
  // one.
  if (handler->browser == nullptr || handler->app == nullptr || handler->crashed) return false;
  CefProcessMessage message;
  message.name = "CEFScriptTask::Run";
  message.arguments = {{false, 0, Text(callback_id)}, {false, 0, Text(json)}};
  return CefApp_RunScriptTask(handler->app, handler->browser, &message);
}

// ---- Popups ---------------------------------------------------------------------------------

ClientPopup *ClientHandler_PreparePopup(ClientHandler *handler, ClientPopup *opener,
                                        const char *url, const ClientPopupFeatures &features) {
  KVT_CHECK_POINTER(handler);
  (void)opener; // popups of popups belong to the same window
  // Null means no popup is to be made, because the URL went to the system's browser instead.
  if (!ClientHandler_OnBeforeBrowse(handler, url)) return nullptr;
  ClientPopup *popup = new ClientPopup();
  // The reference keeps the handler alive as long as the popup. The popup is not yet in the
  // handler's list: it has to go on to ClientHandler_AddPopup or be given back through
  // ClientPopup_Discard, or both leak.
  popup->owner = ClientHandler_AddRef(handler);
  popup->features = features;
  popup->url = Text(url);
  ClientHandler_SetPopupParent(handler, popup);
  return popup;
}

void ClientHandler_SetPopupParent(ClientHandler *handler, ClientPopup *popup) {
  KVT_CHECK_POINTER(handler);
  KVT_CHECK_POINTER(popup);
  // Toolkit windows take their parent at creation: AddPopup reads the
  // option again when it makes the window.
}

// Frees a popup and what it holds. One that is in the handler's list must go through
// ClientHandler_RemovePopup, which takes it out first; calling this directly would leave a
// dangling entry. Releasing the owner may delete the handler, so a caller that still needs it must
// hold its own reference.
void ClientPopup_Discard(ClientPopup *popup) {
  if (popup == nullptr) return;
  ClientHandler_CancelSettle(&popup->settle.timer);
  if (popup->host != nullptr) BrowserHost_Release(&popup->host);
  ClientDevToolsWindow_Close(&popup->dev_tools);
  ClientHandler_Release(&popup->owner);
  delete popup;
}

void ClientHandler_ApplyPopupIcon(ClientHandler *handler, void *window, void *opener) {
  KVT_CHECK_POINTER(handler);
  if (window == nullptr) return;
  // The window's own icon is borrowed and not released here. Only when it has none is the
  // application's icon loaded, and that one is released below after use.
  NativeUIIcon icon = handler->window != nullptr ? SkinWindow_GetIcon(handler->window, true) : nullptr;
  NativeUIIcon loaded = nullptr;
  if (icon == nullptr && handler->window != nullptr && SkinWindow_LoadAppIcon(handler->window, &loaded))
    icon = loaded;
  if (icon != nullptr) NativeUI_SetSmallIcon(window, icon);
  if (loaded != nullptr) NativeUI_ReleaseIcon(&loaded);
  if (opener != nullptr) NativeUI_CenterWindow(window, opener);
}

namespace {

// Places the popup's window: the requested size (device pixels) as its
// client size, the requested corner, else where the toolkit put it.
void PlacePopupWindow(ClientHandler *handler, ClientPopup *popup) {
  void *window = popup->window;
  int32_t x = 0, y = 0, width = 0, height = 0;
  // The present place and client size are the defaults for whatever the page did not ask for.
  // ClientHandler_AddPopup may have centered the window just before, and that place is then kept.
  NativeUI_GetWindowLeft(window, &x);
  NativeUI_GetWindowTop(window, &y);
  NativeUI_GetClientSize(window, &width, &height);
  if (popup->features.width_set) width = popup->features.width;
  if (popup->features.height_set) height = popup->features.height;
  ClientHandler_LogicalToDevice(handler, &width);
  ClientHandler_LogicalToDevice(handler, &height);
  NativeUI_ClientToWindowRect(window, &x, &y, &width, &height);
  // Set after the change from client to window rectangle, so a requested corner is that of the
  // outer window and is not moved by the frame.
  if (popup->features.x_set) x = popup->features.x;
  if (popup->features.y_set) y = popup->features.y;
  NativeUI_SetWindowPosition(window, x, y);
  NativeUI_SetWindowSize(window, width, height);
  char style[32] = "Normal";
  if (handler->window != nullptr) SkinWindow_GetPopupFrameStyle(handler->window, style, sizeof style);
  NativeUI_SetWindowStyle(window, NativeUI_WindowStyleFromName(style));
}

} // namespace

bool ClientHandler_AddPopup(ClientHandler *handler, ClientPopup *popup, BrowserHost *host) {
  KVT_CHECK_POINTER(handler);
  KVT_CHECK_POINTER(popup);
  KVT_CHECK_POINTER(host);
  // The popup takes over the host reference; ClientPopup_Discard releases it. Being in the list
  // before events are attached lets an early OnGone find and remove the popup.
  popup->host = host;
  handler->popups.push_back(popup);
  ClientPopup_AttachEvents(popup, host);
  char title[CLIENTHANDLER_WINDOW_TITLE_SIZE] = "";
  if (handler->window != nullptr) SkinWindow_GetTitle(handler->window, title, sizeof title);
  // Features of a page are outside input: a window no larger than the
  // largest frame we paint.
  ClientPopupFeatures &f = popup->features;
  constexpr int32_t kSide = CLIENTHANDLER_MAX_FRAME_SIDE;
  // Width and height are forced into 1 to a quarter of the largest side: 0 becomes 1, and a huge
  // number becomes the limit. This must come before the scaling, which multiplies the values.
  f.width = std::clamp<int32_t>(f.width, 1, kSide / 4);
  f.height = std::clamp<int32_t>(f.height, 1, kSide / 4);
  f.x = std::clamp<int32_t>(f.x, -kSide, kSide);
  f.y = std::clamp<int32_t>(f.y, -kSide, kSide);
  int32_t width = f.width_set ? f.width : 600, height = f.height_set ? f.height : 400;
  ClientHandler_LogicalToDevice(handler, &width);
  ClientHandler_LogicalToDevice(handler, &height);
  popup->window = ClientPopupWindow_Create(popup, title, width, height);
  // Without a window the popup still runs: its host gets a size and a screencast below, and only
  // the toolkit steps are left out.
  if (popup->window != nullptr) {
    bool modeless = true;
    WorkflowApp_GetOptionBool("cef.modelessPopups", true, &modeless);
    // This centers the window over its opener when popups are modeless, so it runs before the
    // placing step; the other way round it would undo a corner the page asked for.
    ClientHandler_ApplyPopupIcon(handler, popup->window,
                                 modeless && handler->window != nullptr
                                     ? SkinWindow_GetNativeWindow(handler->window)
                                     : nullptr);
    PlacePopupWindow(handler, popup);
    NativeUI_ShowWindow(popup->window);
  }
  // The popup's view: its size in view units, at the handler's scale.
  host->ops->SetSize(host, f.width_set ? f.width : 600, f.height_set ? f.height : 400,
                     handler->device_scale);
  ClientHandler_SetScreencast(host, true);
  return true;
}

void ClientHandler_RemovePopup(ClientHandler *handler, ClientPopup *popup) {
  KVT_CHECK_POINTER(handler);
  auto &popups = handler->popups;
  // The pointer is only compared until it is found, so a popup already removed, or one of another
  // handler, is ignored without being read.
  auto it = std::find(popups.begin(), popups.end(), popup);
  if (it == popups.end()) return;
  popups.erase(it);
  ClientDevToolsWindow_Close(&popup->dev_tools);
  // The toolkit window goes while the popup still exists; ClientPopup_Discard then frees the
  // object the window was made for.
  ClientPopupWindow_Destroy(popup);
  // The handler may go with the popup's reference.
  ClientHandler *h = ClientHandler_AddRef(handler);
  ClientPopup_Discard(popup);
  // The last popup to go finishes a close begun in ClientHandler_CloseBrowser. Without the closing
  // mark the page simply stays open with no popups.
  if (h->popups.empty() && h->closing) ClientHandler_FinalCleanup(h);
  ClientHandler_Release(&h);
}

int32_t ClientHandler_GetPopupCount(ClientHandler *handler) {
  KVT_CHECK_POINTER(handler);
  return static_cast<int32_t>(handler->popups.size());
}

ClientPopup *ClientHandler_GetPopup(ClientHandler *handler, int32_t index) {
  KVT_CHECK_POINTER(handler);
  if (index < 0 || index >= ClientHandler_GetPopupCount(handler)) return nullptr;
  return handler->popups[static_cast<size_t>(index)];
}

BrowserHost *ClientPopup_GetHost(ClientPopup *popup) {
  KVT_CHECK_POINTER(popup);
  return popup->host;
}

void *ClientPopup_GetWindow(ClientPopup *popup) {
  KVT_CHECK_POINTER(popup);
  return popup->window;
}

const ClientPopupFeatures *ClientPopup_GetFeatures(ClientPopup *popup) {
  KVT_CHECK_POINTER(popup);
  return &popup->features;
}

bool ClientPopup_Close(ClientPopup *popup) {
  KVT_CHECK_POINTER(popup);
  // A second call while the close is under way returns false and does nothing. So does a call for
  // a popup that was prepared but has no host yet.
  if (popup->closing || popup->host == nullptr) return false;
  popup->closing = true;
  // OnGone (closed) follows from the main loop and removes the popup.
  if (popup->host->ops->Close(popup->host)) return true;
  // The host refused the close, so no OnGone will do the work and the popup is removed here. It is
  // freed by this call; callers must not use the pointer afterwards, even though the result is
  // true.
  ClientHandler_RemovePopup(popup->owner, popup);
  return true;
}

ClientHandler *ClientHandler_FindByTarget(const std::string &target_id, ClientPopup **popup) {
  if (popup != nullptr) *popup = nullptr;
  // Pages and popups that have no target yet may hold an empty id, so an empty search must not
  // match them.
  if (target_id.empty()) return nullptr;
  for (ClientHandler *h : g_clienthandler.handlers) {
    // The page itself is tried before its popups. On this match the popup result stays null, which
    // is how a caller tells the page from one of its popups.
    if (h->target_id == target_id) return h;
    for (ClientPopup *p : h->popups) {
      if (p->target_id == target_id) {
        if (popup != nullptr) *popup = p;
        return h;
      }
    }
  }
  return nullptr;
}

// ---- Host events ------------------------------------------------------------------------

namespace {

// Gives an empty string for a missing key, a value of another type or a null level. Callers can
// therefore look up "request" and read its fields without testing whether it was there.
const char *Field(Dictionary *level, const char *key) {
  const char *text = nullptr;
  return level != nullptr && Dictionary_GetString(level, key, &text) && text != nullptr ? text : "";
}

void AppendJsonString(std::string *out, const std::string &text) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  // The bytes are taken as unsigned: as signed ones, those of a UTF-8 character would be negative
  // and fall into the control-character branch. They are copied as they are.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      *out += "\\u00";
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
  out->push_back('"');
}

// Lets a request go on with its (changed) URL and headers.
void ContinueChanged(BrowserHost *host, const char *id, const ClientHandlerRequest &request) {
  std::string params = "{\"requestId\":";
  AppendJsonString(&params, id);
  // The URL is named only when a redirect changed it; otherwise the browser keeps the one it has.
  if (request.url_changed) {
    params += ",\"url\":";
    AppendJsonString(&params, request.url);
  }
  // The list replaces the request's headers as a whole, so the unchanged ones are written out with
  // the changed ones. Leaving one out would drop it from the request.
  params += ",\"headers\":[";
  for (size_t i = 0; i < request.headers.size(); i++) {
    if (i > 0) params += ",";
    params += "{\"name\":";
    AppendJsonString(&params, request.headers[i].first);
    params += ",\"value\":";
    AppendJsonString(&params, request.headers[i].second);
    params += "}";
  }
  params += "]}";
  // If the call is refused, the request is let go without the changes: a paused request that
  // nobody answers would hang the page.
  if (!host->ops->Call(host, "Fetch.continueRequest", params.c_str(), nullptr, nullptr))
    host->ops->Continue(host, id);
}

// A request of the page or of a popup before it is sent: ours first
// (external URLs, redirects, headers), then the resource loader's.
void OnRequestPaused(ClientHandler *handler, ClientPopup *popup, BrowserHost *host,
                     const BrowserHostRequest *request) {
  // A request paused at its response has been through the steps below already, so it goes straight
  // to the loader.
  if (request->response_stage) {
    ResourceLoader_OnRequestPaused(nullptr, host, request);
    return;
  }
  const char *id = Text(request->request_id);
  ClientHandlerRequest changed;
  changed.url = Text(request->url);
  for (int32_t i = 0; i < request->header_count; i++)
    changed.headers.emplace_back(Text(request->headers[i].name), Text(request->headers[i].value));
  // Cancelled means the URL was opened outside. The paused request still needs an answer, and
  // failing it as aborted gives -3, for which no error page is shown.
  if (ClientHandler_OnBeforeResourceLoad(handler, popup, &changed) == CLIENTHANDLER_RV_CANCEL) {
    host->ops->Fail(host, id, "Aborted");
    return;
  }
  // The loader is given the redirected URL and the new headers, not the originals, so its choice
  // of handler follows the redirects.
  ResourceRequest paused;
  paused.url = changed.url;
  paused.method = Text(request->method);
  paused.frame_id = Text(request->frame_id);
  paused.resource_type = Text(request->resource_type);
  for (const auto &header : changed.headers) paused.headers.push_back({header.first, header.second});
  paused.has_body = request->body != nullptr;
  if (paused.has_body)
    paused.body.assign(reinterpret_cast<const char *>(request->body),
                       static_cast<size_t>(request->body_length));
  ResourceAnswer answer;
  ResourceLoader_CreateHandler(paused, &answer);
  // Exactly one side answers: the loader if it has something to send, else the request goes on to
  // the network with the changes.
  if (!ResourceLoader_SendAnswer(host, id, answer, false)) ContinueChanged(host, id, changed);
}

// "left=10", "width=300", ... of Page.windowOpen.
ClientPopupFeatures ReadFeatures(Dictionary *params) {
  ClientPopupFeatures f;
  Dictionary *list = nullptr;
  DictionaryItem *item = nullptr;
  if (params == nullptr || !Dictionary_GetList(params, "windowFeatures", &list) ||
      !Dictionary_GetFirstItem(list, &item))
    return f;
  do {
    const char *entry = nullptr;
    // In a do-while loop, continue goes to the condition, which moves to the next entry; an entry
    // without text, an equals sign or a number is skipped, and the rest are still read.
    if (!Dictionary_ItemGetString(list, item, &entry) || entry == nullptr) continue;
    const char *equals = strchr(entry, '=');
    if (equals == nullptr) continue;
    std::string name(entry, static_cast<size_t>(equals - entry));
    char *end = nullptr;
    // "width=300" gives the name "width" and 300; "width=50px" gives 50, as reading stops at the
    // first non-digit; "width=abc" reads nothing, leaves end at the start and is skipped. Huge
    // numbers are clamped before they are narrowed to 32 bits.
    long value = strtol(equals + 1, &end, 10);
    if (end == equals + 1) continue;
    int32_t number = static_cast<int32_t>(std::clamp<long>(value, -1000000, 1000000));
    if (name == "left" || name == "screenx") {
      f.x = number;
      f.x_set = true;
    } else if (name == "top" || name == "screeny") {
      f.y = number;
      f.y_set = true;
    } else if (name == "width" || name == "innerwidth") {
      f.width = number;
      f.width_set = true;
    } else if (name == "height" || name == "innerheight") {
      f.height = number;
      f.height_set = true;
    }
  } while (Dictionary_ItemGetNext(list, item, &item));
  return f;
}

void TrackDocument(ClientHandler *handler, const char *method, Dictionary *params) {
  const char *request_id = Field(params, "requestId");
  if (strcmp(method, "Network.requestWillBeSent") == 0) {
    // Only documents matter here: a failed image or script must not replace its page with an error
    // page.
    if (strcmp(Field(params, "type"), "Document") != 0) return;
    Dictionary *request = nullptr;
    Dictionary_GetDictionary(params, "request", &request);
    // Bounded: a page that starts documents for ever keeps the newest.
    if (handler->documents.size() > 1024) handler->documents.clear();
    handler->documents[request_id] = std::string(Field(params, "frameId")) + '\n' + Field(request, "url");
  } else if (strcmp(method, "Network.loadingFinished") == 0) {
    handler->documents.erase(request_id);
  } else if (strcmp(method, "Network.loadingFailed") == 0) {
    auto it = handler->documents.find(request_id);
    if (it == handler->documents.end()) return;
    // Both parts are copied out before the entry is erased, as the iterator is not valid
    // afterwards.
    std::string frame = it->second.substr(0, it->second.find('\n'));
    std::string url = it->second.substr(it->second.find('\n') + 1);
    handler->documents.erase(it);
    bool canceled = false;
    Dictionary_GetBoolean(params, "canceled", &canceled);
    // A cancelled load becomes -3 whatever its error text says, and ClientHandler_OnLoadError then
    // leaves the frame as it is.
    int32_t code = canceled ? -3 : ClientHandler_NetErrorCode(Field(params, "errorText"));
    bool main = frame.empty() || frame == handler->main_frame_id;
    ClientHandler_OnLoadError(handler, frame.c_str(), main, code, Field(params, "errorText"),
                              url.c_str());
  }
}

// Every request of the page from its start to its end, for the
// navigation-error log; nothing is kept when the log would not show it.
void TrackRequest(ClientHandler *handler, const char *method, Dictionary *params) {
  if (handler->verbose < 1) return;
  const char *request_id = Field(params, "requestId");
  auto found = handler->requests.find(request_id);
  if (strcmp(method, "Network.requestWillBeSent") == 0) {
    Dictionary *request = nullptr;
    Dictionary_GetDictionary(params, "request", &request);
    // Bounded: a page that starts requests for ever keeps the newest.
    if (handler->requests.size() > 4096) handler->requests.clear();
    // A redirect goes on under the same id with the new URL.
    handler->requests[request_id] = ClientRequestRecord{Field(request, "url"), 0, 0};
    // Returning here also keeps the iterator looked up above from being used after the map was
    // cleared or grew.
    return;
  }
  // Events of a request whose start was not seen, or whose record went when the map was emptied,
  // are ignored.
  if (found == handler->requests.end()) return;
  if (strcmp(method, "Network.responseReceived") == 0) {
    Dictionary *response = nullptr;
    int32_t code = 0;
    if (Dictionary_GetDictionary(params, "response", &response) &&
        Dictionary_GetInt32(response, "status", &code))
      found->second.http_status = code;
  } else if (strcmp(method, "Network.dataReceived") == 0) {
    int32_t length = 0;
    // Data comes in pieces, and their lengths are added: pieces of 1000 and 500 bytes are logged
    // as 1500. Zero and negative lengths add nothing.
    if (Dictionary_GetInt32(params, "dataLength", &length) && length > 0)
      found->second.received += length;
  } else if (strcmp(method, "Network.loadingFinished") == 0) {
    handler->requests.erase(found);
  } else if (strcmp(method, "Network.loadingFailed") == 0) {
    bool canceled = false;
    Dictionary_GetBoolean(params, "canceled", &canceled);
    // A copy, since erasing the entry would destroy the URL that the log line still needs.
    ClientRequestRecord record = found->second;
    handler->requests.erase(found);
    ClientHandler_OnResourceLoadComplete(
        handler, record.url.c_str(), canceled ? CLIENTHANDLER_UR_CANCELED : CLIENTHANDLER_UR_FAILED,
        record.http_status, record.received);
  }
}

// A page's alert, confirm or prompt would stop the page until answered, and
// a headless page has nobody to answer: each is dismissed at once. The page
// bridge's prompts are the loader's to answer: a second answer could reach
// the bridge's next prompt and fail that call.
void DismissDialog(BrowserHost *host, Dictionary *params) {
  if (ResourceLoader_IsBridgeDialog(params)) return;
  host->ops->Call(host, "Page.handleJavaScriptDialog", "{\"accept\":false}", nullptr, nullptr);
}

void MainOnRequestPaused(void *context, BrowserHost *host, const BrowserHostRequest *request) {
  OnRequestPaused(static_cast<ClientHandler *>(context), nullptr, host, request);
}

void MainOnFrameNavigated(void *context, BrowserHost *host, const BrowserHostFrame *frame) {
  ClientHandler *handler = static_cast<ClientHandler *>(context);
  // A frame without a parent is the page's main frame. Its id is stored because MainOnEvent and
  // TrackDocument compare against it to tell the page from its inner frames.
  if (*Text(frame->parent_id) == '\0') {
    handler->main_frame_id = Text(frame->frame_id);
    // A new document may come in a new renderer, and Chromium's screencast
    // can stay with the old one's surface: no frame of the new page would
    // ever come.
    ClientHandler_FollowNewDocument(handler);
  }
  ResourceLoader_OnHostFrameNavigated(nullptr, host, frame);
}

void MainOnLoadFinished(void *context, BrowserHost *) {
  ClientHandler_OnLoadingStateChange(static_cast<ClientHandler *>(context), false);
}

void MainOnEvent(void *context, BrowserHost *host, const char *method, Dictionary *params) {
  ClientHandler *handler = static_cast<ClientHandler *>(context);
  // The resource loader sees each event before the handler acts on it, including those the handler
  // has no branch for.
  ResourceLoader_OnHostEvent(nullptr, host, method, params);
  if (strcmp(method, "Page.frameStartedLoading") == 0) {
    const char *frame = Field(params, "frameId");
    // Until the first navigation gives the main frame's id, the target id stands in for it;
    // Chromium uses the same value for both. Inner frames that start loading must not release the
    // window's objects.
    if (frame == handler->main_frame_id || (handler->main_frame_id.empty() && handler->target_id == frame))
      ClientHandler_OnLoadStart(handler);
  } else if (strncmp(method, "Network.", 8) == 0) {
    TrackDocument(handler, method, params);
    TrackRequest(handler, method, params);
  } else if (strcmp(method, "Page.screencastFrame") == 0) {
    ClientHandler_OnScreencastFrame(handler, host, params);
  } else if (strcmp(method, "Page.javascriptDialogOpening") == 0) {
    DismissDialog(host, params);
  } else if (strcmp(method, "Page.windowOpen") == 0) {
    // The request is queued under the opener's target id, to be joined with the new page that
    // target opens. At 64 waiting entries further ones are dropped, so a page cannot make the
    // queue grow without end.
    auto &queue = handler->pending_popups[handler->target_id];
    if (queue.size() < 64) queue.push_back({Field(params, "url"), ReadFeatures(params)});
  }
}

void MainOnBindingCalled(void *context, BrowserHost *, const char *name, const char *payload) {
  // The payload is read only for this handler's own binding; calls under other names are left
  // alone.
  if (strcmp(Text(name), CLIENTHANDLER_PAGE_UI_BINDING) == 0)
    ClientHandler_OnPageUi(static_cast<ClientHandler *>(context), payload);
}

void MainOnGone(void *context, BrowserHost *, int32_t reason) {
  ClientHandler *handler = static_cast<ClientHandler *>(context);
  if (reason == BROWSERHOST_GONE_CRASHED) {
    // Target.targetCrashed tells why, from the browser's side.
    handler->crashed = true;
    // Two notices tell of a crash, this one and the one with its cause, and they may come in
    // either order. Whichever comes second starts the revival; here that is the case if the cause
    // has been reported already.
    if (handler->crash_reported) ClientHandler_ReviveAfterCrash(handler);
    return;
  }
  // Closed by us, by the page, or the engine went: popups first.
  if (!handler->popups.empty()) {
    // The host is still set at this point, so the close is accepted and marks the handler as
    // closing; the removal of the last popup then runs the final cleanup.
    ClientHandler_CloseBrowser(handler);
    return;
  }
  // This may delete the handler through its owner's callback, so nothing may follow it that uses
  // the handler.
  ClientHandler_FinalCleanup(handler);
}

void PopupOnRequestPaused(void *context, BrowserHost *host, const BrowserHostRequest *request) {
  ClientPopup *popup = static_cast<ClientPopup *>(context);
  OnRequestPaused(popup->owner, popup, host, request);
}

void PopupOnAuthRequired(void *, BrowserHost *host, const BrowserHostAuth *auth) {
  // Only the window's own page may ask the user.
  host->ops->AnswerAuth(host, auth->request_id, BROWSERHOST_AUTH_CANCEL, nullptr, nullptr);
}

void PopupOnFrameNavigated(void *context, BrowserHost *host, const BrowserHostFrame *frame) {
  // As for the page: the screencast follows a new document only when
  // started after it came.
  if (*Text(frame->parent_id) == '\0') ClientPopup_FollowNewDocument(static_cast<ClientPopup *>(context));
  ResourceLoader_OnHostFrameNavigated(nullptr, host, frame);
}

void PopupOnEvent(void *context, BrowserHost *host, const char *method, Dictionary *params) {
  ClientPopup *popup = static_cast<ClientPopup *>(context);
  ResourceLoader_OnHostEvent(nullptr, host, method, params);
  if (strcmp(method, "Page.screencastFrame") == 0) {
    ClientPopup_OnScreencastFrame(popup, host, params);
  } else if (strcmp(method, "Page.javascriptDialogOpening") == 0) {
    DismissDialog(host, params);
  } else if (strcmp(method, "Page.windowOpen") == 0) {
    // A popup may open popups too. They are queued in the window's handler, but under this popup's
    // own target id.
    auto &queue = popup->owner->pending_popups[popup->target_id];
    if (queue.size() < 64) queue.push_back({Field(params, "url"), ReadFeatures(params)});
  }
}

void PopupOnGone(void *context, BrowserHost *, int32_t) {
  ClientPopup *popup = static_cast<ClientPopup *>(context);
  // The reason is not looked at: unlike the page, a popup that crashed is removed and not revived.
  // The popup is freed by this call.
  ClientHandler_RemovePopup(popup->owner, popup);
}

} // namespace

void ClientHandler_AttachEvents(ClientHandler *handler, BrowserHost *host) {
  // Zeroed first, so that a callback not named below is null. The handler is passed as context,
  // and the Main functions cast it back; it must stay alive until ClientHandler_SetBrowser clears
  // the events.
  BrowserHostEvents events{};
  events.OnRequestPaused = MainOnRequestPaused;
  events.OnAuthRequired = AuthCredentials_OnAuthRequired;
  events.OnFrameNavigated = MainOnFrameNavigated;
  events.OnFrameDetached = ResourceLoader_OnHostFrameDetached;
  events.OnLoadFinished = MainOnLoadFinished;
  events.OnEvent = MainOnEvent;
  events.OnBindingCalled = MainOnBindingCalled;
  events.OnGone = MainOnGone;
  BrowserHost_SetEvents(host, &events, handler);
  // Document failures come from the network domain.
  host->ops->Call(host, "Network.enable", "{}", nullptr, nullptr);
}

void ClientPopup_AttachEvents(ClientPopup *popup, BrowserHost *host) {
  // Here the context is the popup, so the Popup functions must be used and not the Main ones.
  // Load-finished and binding callbacks stay null: resizing to content and the page's select lists
  // belong to the window's own page.
  BrowserHostEvents events{};
  events.OnRequestPaused = PopupOnRequestPaused;
  events.OnAuthRequired = PopupOnAuthRequired;
  events.OnFrameNavigated = PopupOnFrameNavigated;
  events.OnFrameDetached = ResourceLoader_OnHostFrameDetached;
  events.OnEvent = PopupOnEvent;
  events.OnGone = PopupOnGone;
  BrowserHost_SetEvents(host, &events, popup);
}

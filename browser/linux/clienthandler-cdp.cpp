// The client handler over a real Chromium: the page's target, the popups
// caught paused before their first request (browser-wide auto-attach), the
// renderer's death with its reason, and the render side's replies.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "browser/cef/browserhost.h"
#include "browser/cef/cefapp.h"
#include "browser/cef/clienthandler-internal.h"
#include "browser/cef/clienthandler-select.h"
#include "browser/cef/clienthandler.h"
#include "browser/cef/resourceloader.h"
#include "browser/linux/browserhost-cdp.h"
#include "browser/linux/cdp.h"
#include "core/core.h"
#include "core/dictionary.h"

static const char kModule[] = "browser/linux/clienthandler-cdp";

namespace {

// One watch per DevTools client, shared by the handlers on it.
struct Watch {
  CdpClient *client;
  int32_t listener;
  int32_t users;
};

struct ClientHandlerCdpState {
  std::vector<Watch> watches;
};
ClientHandlerCdpState g_clienthandler_cdp;

const char *Field(Dictionary *level, const char *key) {
  const char *text = nullptr;
  return level != nullptr && Dictionary_GetString(level, key, &text) && text != nullptr ? text : "";
}

void SendToSession(CdpClient *client, const char *session, const char *method,
                   const std::string &params) {
  Cdp_Call(client, session, method, params.c_str(), nullptr, nullptr, nullptr);
}

std::string TargetParams(const char *key, const char *value) {
  std::string params = "{";
  Cdp_AppendString(&params, key);
  params += ":";
  Cdp_AppendString(&params, value);
  return params + "}";
}

// A new target, paused: a popup of one of our pages gets its popup record,
// host and window before it runs; any other target just runs.
void OnAttached(CdpClient *client, Dictionary *params) {
  // Explicit attaches (a host's own session) are told here too: only the
  // paused ones are the auto-attach's.
  bool waiting = false;
  if (!Dictionary_GetBoolean(params, "waitingForDebugger", &waiting) || !waiting) return;
  Dictionary *info = nullptr;
  Dictionary_GetDictionary(params, "targetInfo", &info);
  const char *session = Field(params, "sessionId");
  const char *target = Field(info, "targetId");
  ClientPopup *opener_popup = nullptr;
  ClientHandler *handler = strcmp(Field(info, "type"), "page") == 0
                               ? ClientHandler_FindByTarget(Field(info, "openerId"), &opener_popup)
                               : nullptr;
  if (handler == nullptr || handler->closing || handler->browser == nullptr) {
    SendToSession(client, session, "Runtime.runIfWaitingForDebugger", "{}");
    SendToSession(client, nullptr, "Target.detachFromTarget", TargetParams("sessionId", session));
    return;
  }
  ClientPendingPopup pending{Field(info, "url"), {}};
  auto &queue = handler->pending_popups[Field(info, "openerId")];
  if (!queue.empty()) {
    pending = queue.front();
    queue.pop_front();
  }
  ClientPopup *popup =
      ClientHandler_PreparePopup(handler, opener_popup, pending.url.c_str(), pending.features);
  BrowserHost *host = popup != nullptr ? BrowserHostCdp_Adopt(client, target, session) : nullptr;
  if (host == nullptr) {
    // External (handed to the desktop) or not attachable: the popup goes.
    // Its opener waits in window.open until the popup runs, so it runs,
    // with every request held, and is closed.
    ClientPopup_Discard(popup);
    SendToSession(client, session, "Fetch.enable", "{\"patterns\":[{\"urlPattern\":\"*\"}]}");
    SendToSession(client, session, "Runtime.runIfWaitingForDebugger", "{}");
    SendToSession(client, nullptr, "Target.closeTarget", TargetParams("targetId", target));
    return;
  }
  popup->target_id = target;
  ClientHandler_AddPopup(handler, popup, host);
  ResourceLoader_Attach(host);
  if (handler->app != nullptr) CefApp_OnWebKitInitialized(handler->app, host);
  SendToSession(client, session, "Runtime.runIfWaitingForDebugger", "{}");
}

void OnCrashed(Dictionary *params) {
  ClientPopup *popup = nullptr;
  ClientHandler *handler = ClientHandler_FindByTarget(Field(params, "targetId"), &popup);
  if (handler == nullptr) return;
  if (popup != nullptr) {
    // A popup without its renderer has nothing to show.
    ClientPopup_Close(popup);
    return;
  }
  ClientHandler_OnRenderProcessTerminated(handler,
                                          ClientHandler_TerminationStatus(Field(params, "status")));
  // The page's session tells of the crash too, in either order: the page
  // takes commands again once both came.
  handler->crash_reported = true;
  if (handler->crashed) ClientHandler_ReviveAfterCrash(handler);
}

void OnBrowserEvent(void *context, const char *session, const char *method, Dictionary *params) {
  CdpClient *client = static_cast<CdpClient *>(context);
  if (session != nullptr && *session != '\0') return;
  if (strcmp(method, "Target.attachedToTarget") == 0) {
    OnAttached(client, params);
  } else if (strcmp(method, "Target.targetCrashed") == 0) {
    OnCrashed(params);
  }
}

bool Watch_Add(CdpClient *client, int32_t timeout_ms) {
  for (Watch &watch : g_clienthandler_cdp.watches) {
    if (watch.client == client) {
      watch.users++;
      return true;
    }
  }
  int32_t listener = Cdp_AddListener(client, OnBrowserEvent, client);
  if (listener == 0) return false;
  g_clienthandler_cdp.watches.push_back({client, listener, 1});
  // Crashes are told with their reason only to a browser that watches
  // targets; new targets wait for us, so that a popup's first request is
  // already intercepted.
  const char *const steps[][2] = {
      {"Target.setDiscoverTargets", "{\"discover\":true}"},
      {"Target.setAutoAttach", "{\"autoAttach\":true,\"waitForDebuggerOnStart\":true,\"flatten\":true}"},
  };
  for (const auto &step : steps) {
    Dictionary *root = nullptr, *result = nullptr;
    std::string error;
    if (!Cdp_CallSync(client, nullptr, step[0], step[1], timeout_ms, &root, &result, &error)) {
      KVT_LOG(LOG_ERROR, 0, "CDP %s failed: %s", step[0], error.c_str());
      return false;
    }
    Dictionary_Release(&root);
  }
  return true;
}

void Watch_Remove(CdpClient *client) {
  auto &watches = g_clienthandler_cdp.watches;
  for (auto it = watches.begin(); it != watches.end(); ++it) {
    if (it->client != client || --it->users > 0) continue;
    Cdp_RemoveListener(client, it->listener);
    watches.erase(it);
    return;
  }
}

} // namespace

bool ClientHandler_CreateBrowser(ClientHandler *handler, CdpClient *client, CefApp *app,
                                 int32_t timeout_ms) {
  KVT_CHECK_POINTER(handler);
  if (handler->browser != nullptr || !Cdp_IsOpen(client) || app == nullptr) return false;
  if (!Watch_Add(client, timeout_ms)) {
    Watch_Remove(client);
    return false;
  }
  BrowserHost *host = BrowserHostCdp_Create(client, "about:blank", timeout_ms);
  if (host == nullptr) {
    Watch_Remove(client);
    return false;
  }
  handler->client = Cdp_AddRef(client);
  handler->target_id = BrowserHostCdp_GetTargetId(host);
  handler->main_frame_id = handler->target_id;
  if (handler->app != nullptr) CefApp_Release(&handler->app);
  CefApp *kept = nullptr;
  CefApp_Create(&kept); // the process's one instance, as app
  handler->app = kept;
  ClientHandler_SetBrowser(handler, host);
  bool ok = ResourceLoader_Attach(host) && CefApp_OnWebKitInitialized(app, host);
  // The page works without it, only with no select lists or cursors.
  if (ok && !ClientHandler_InstallPageUi(host))
    KVT_LOG(LOG_WARNING, 0, "WebBrowser - select lists and cursors of the page are not shown");
  CefApp_OnUserAgentRequest(app, host);
  ClientHandler_WasResized(handler);
  handler->screencast = ok && ClientHandler_SetScreencast(host, !handler->hidden);
  if (!ok) {
    ClientHandler_SetBrowser(handler, nullptr);
    ClientHandler_ForgetClient(handler);
  }
  return ok;
}

void ClientHandler_ForgetClient(ClientHandler *handler) {
  if (handler->client == nullptr) return;
  Watch_Remove(handler->client);
  Cdp_Release(&handler->client);
  handler->target_id.clear();
}

void ClientHandler_ReviveAfterCrash(ClientHandler *handler) {
  if (handler->browser == nullptr || !BrowserHostCdp_Revive(handler->browser)) return;
  handler->crashed = false;
  handler->crash_reported = false;
  // A navigation brings a new renderer; frames follow it again.
  ClientHandler_SetScreencast(handler->browser, !handler->hidden);
}

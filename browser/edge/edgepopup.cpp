#include "browser/edge/edgepopup.h"

#include <mutex>
#include <string>
#include <utility>

#include "browser/edge/edgewebbrowserax.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/linux/nativeui.h"
#include "core/str.h"

static const char kModule[] = "browser/edge/edgepopup";

namespace {

enum : uint32_t { kMessageDestroy = 0x0002, kMessageClose = 0x0010 };

struct EdgePopupClass {
  std::once_flag once;
  char name[64] = "";
};

EdgePopupClass g_popup_class;

intptr_t EdgePopup_WndProc(NativeUIWindow window, uint32_t message, uintptr_t, intptr_t) {
  auto *popup = static_cast<EdgePopup *>(NativeUI_GetWindowParam(window));
  if (popup == nullptr) return 0;
  if (message == kMessageDestroy) {
    EdgePopup_OnDestroy(popup);
  } else if (message == kMessageClose) {
    // The user or the page closed the window: the popup goes with it.
    if (popup->owner != nullptr)
      EdgeWebBrowserAx_RemovePopup(popup->owner, popup);
    else
      EdgePopup_Destroy(popup);
  }
  return 0;
}

void EdgePopup_Free(EdgePopup *popup) {
  delete popup->view;
  delete popup;
}

} // namespace

const char *EdgePopup_RegisterClass() {
  std::call_once(g_popup_class.once, [] {
    char id[40];
    if (!String_GenerateId(id, sizeof(id), false)) {
      KVT_LOG(LOG_ERROR, 0, "Unable to register Edge window class");
      return;
    }
    String_Format(g_popup_class.name, sizeof(g_popup_class.name), "%s_KVTEdgeWindow", id);
    if (!NativeUI_RegisterWindowClass(g_popup_class.name, EdgePopup_WndProc))
      KVT_LOG(LOG_ERROR, 0, "Unable to register Edge window class");
  });
  return g_popup_class.name;
}

EdgePopup *EdgePopup_Create(EdgeWebBrowserAx *owner, WebView *opener, Dictionary *window_config,
                            const char *url) {
  KVT_CHECK_POINTER(opener);
  auto *popup = new EdgePopup();
  popup->owner = owner;
  // The popup's view shares its opener's settings, developer tools included.
  popup->open_developer_tools_once = owner != nullptr && owner->show_developer_tools;
  uint32_t style = NATIVEUI_STYLE_RESIZABLE;
  const char *frame = nullptr;
  if (window_config != nullptr && Dictionary_GetString(window_config, "popupFrame", &frame) &&
      frame != nullptr)
    style = NativeUI_WindowStyleFromName(frame);
  NativeUIWindow window = nullptr;
  // Size and place come with the ready-to-show step: the engine knows the
  // page's features only then.
  if (!NativeUI_CreateWindow(&window, popup, url ? url : "", EdgePopup_RegisterClass(), style, 0,
                             0, true)) {
    delete popup;
    return nullptr;
  }
  popup->window = window;
  // The popup lives exactly as long as its window.
  NativeUI_SendDestroyMessage(window);
  popup->view = opener->CreateRelated(popup);
  if (popup->view == nullptr) {
    EdgePopup_Destroy(popup);
    return nullptr;
  }
  return popup;
}

WebView *EdgePopup_GetView(EdgePopup *popup) { return popup ? popup->view : nullptr; }

void EdgePopup_Destroy(EdgePopup *popup) {
  if (popup == nullptr) return;
  popup->owner = nullptr;
  NativeUIWindow window = popup->window;
  if (window == nullptr) return EdgePopup_Free(popup);
  NativeUI_DestroyWindow(&window);
}

void EdgePopup_OnDestroy(EdgePopup *popup) {
  popup->window = nullptr;
  // A window destroyed behind the host's back must not stay in its list.
  if (EdgeWebBrowserAx *owner = std::exchange(popup->owner, nullptr))
    EdgeWebBrowserAx_ForgetPopup(owner, popup);
  EdgePopup_Free(popup);
}

void EdgePopup_OnControllerCreated(EdgePopup *popup, bool has_geometry, int32_t x, int32_t y,
                                   int32_t width, int32_t height) {
  if (popup->owner == nullptr) return EdgePopup_Destroy(popup);
  if (popup->window == nullptr || !WebView_PutInWindow(popup->view, popup->window)) {
    KVT_LOG(LOG_ERROR, 0, "Unable to show the popup's view");
    return EdgeWebBrowserAx_RemovePopup(popup->owner, popup);
  }
  if (has_geometry) NativeUI_SetWindowSize(popup->window, width, height);
  // A position at 0 on either axis is taken as none.
  if (x != 0 && y != 0) NativeUI_SetWindowPosition(popup->window, x, y);
  NativeUI_ShowWindow(popup->window);
}

void EdgePopup_OnWindowCloseRequested(EdgePopup *popup) {
  // The close runs from the main loop, outside the engine's signal.
  if (popup->window != nullptr) NativeUI_CloseWindow(popup->window);
}

void EdgePopup_OnNavigationStarting(EdgePopup *popup) {
  if (!popup->open_developer_tools_once) return;
  popup->open_developer_tools_once = false;
  popup->view->ShowInspector();
}

void EdgePopup::OnLoadStarted(WebView *, const char *) { EdgePopup_OnNavigationStarting(this); }

void EdgePopup::OnSchemeRequest(WebView *, WebViewSchemeRequest *request) {
  // A popup's skin requests are the opener's to answer; a detached popup
  // answers none.
  if (owner == nullptr) return request->RespondNone();
  EdgeWebBrowserAx_OnWebResourceRequested(owner, request);
}

void EdgePopup::OnReadyToShow(WebView *, bool has_geometry, int32_t x, int32_t y, int32_t width,
                              int32_t height) {
  EdgePopup_OnControllerCreated(this, has_geometry, x, y, width, height);
}

void EdgePopup::OnCloseRequested(WebView *) { EdgePopup_OnWindowCloseRequested(this); }

WebView *EdgePopup::OnCreate(WebView *, const char *url) {
  // A popup's own window.open opens another popup of the same host.
  return owner != nullptr ? EdgeWebBrowserAx_OnNewWindowRequested(owner, url) : nullptr;
}

bool EdgePopup::OnContextMenu(WebView *) {
  return owner != nullptr && EdgeWebBrowserAx_OnContextMenuRequested(owner);
}

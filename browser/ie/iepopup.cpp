// Popups of the IE engine (see browser/ie/iepopup.h).
#include "browser/ie/iepopup.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "browser/ie/iewindow.h"
#include "browser/ie/iewindowbrowser.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/linux/nativeui.h"
#include "core/str.h"

// Carries a popup from a page's request for a new window to its freeing. IEPopup_OpenFor makes the
// native window and a view related to the opener, then ties the popup to its owner; the window is
// shown later, once the view reports that it is ready. The native window carries the popup as its
// parameter, and the view reports to an IEPopupBrowser that points back to the same popup. Closes
// asked for by the page come back through IEPopup_WndProc to IEPopup_OnDestroy, which
// IEWindow_Unembed and a failed creation call directly. The popup pointer is dead after that call.
static const char kModule[] = "browser/ie/iepopup";

namespace {

enum : uint32_t { kMessageClose = 0x0010 };
// The title size counts the terminating zero, so a caption keeps at most 319 bytes. Width and
// height are the size a popup has until its page asks for another.
enum : int32_t { kTitleSize = 320, kWidth = 600, kHeight = 400 };
constexpr int32_t kMaxGeometry = 16384;

// The name must outlive the registration and serve every later popup, so it lives in a static
// object beside the flag that guards its making.
struct IEPopupClass {
  std::once_flag once;
  char name[256] = "";
};

IEPopupClass g_iepopup_class;

} // namespace

// Recovers the popup from the window's parameter and acts on the close message alone.
intptr_t IEPopup_WndProc(NativeUIWindow window, uint32_t message, uintptr_t, intptr_t) {
  auto *popup = static_cast<IEPopup *>(NativeUI_GetWindowParam(window));
  // IEPopup_OnDestroy clears class_id before it destroys the window, so a message sent during the
  // teardown stops here instead of destroying the popup twice.
  if (popup == nullptr || popup->class_id != IEPOPUP_CLASS_ID || message != kMessageClose)
    return 0;
  // The user, the page or Unembed closed the window: the popup goes with it.
  IEPopup_OnDestroy(popup);
  // The popup is freed by now; nothing after the call may read it.
  return 0;
}

namespace {

// The window's current outer geometry.
void Geometry(IEPopup *popup, int32_t *left, int32_t *top, int32_t *width, int32_t *height) {
  *left = *top = *width = *height = 0;
  NativeUI_GetWindowLeft(popup->window, left);
  NativeUI_GetWindowTop(popup->window, top);
  NativeUI_GetWindowSize(popup->window, width, height);
}

} // namespace

// The generated id keeps the class name distinct from other registrations.
const char *IEPopup_RegisterClass() {
  std::call_once(g_iepopup_class.once, [] {
    char id[40];
    // A plain return still completes the once flag, so a failure is not retried and the name stays
    // empty.
    if (!String_GenerateId(id, sizeof(id), false)) {
      KVT_LOG(LOG_ERROR, 0, "Unable to register popup window class");
      return;
    }
    String_Format(g_iepopup_class.name, sizeof(g_iepopup_class.name), "%s_KVTPopupWindow", id);
    if (!NativeUI_RegisterWindowClass(g_iepopup_class.name, IEPopup_WndProc))
      KVT_LOG(LOG_ERROR, 0, "Unable to register popup window class");
  });
  return g_iepopup_class.name;
}

// The parentheses zero the plain struct, so IEPopup_OnDestroy can run on a popup whose window,
// view or owner was never set.
IEPopup *IEPopup_New() {
  auto *popup = new IEPopup();
  popup->class_id = IEPOPUP_CLASS_ID;
  return popup;
}

// On failure the popup keeps whatever was made so far; the caller must pass it to
// IEPopup_OnDestroy, as IEPopup_OpenFor does.
bool IEPopup_Create(IEPopup *popup, Dictionary *window_config, WebView *opener) {
  KVT_CHECK_POINTER(popup);
  popup->config = window_config;
  uint32_t style = NativeUI_WindowStyleFromName("Normal");
  const char *frame = nullptr;
  // Without a configuration or a "popupFrame" text the style stays "Normal".
  if (window_config != nullptr && Dictionary_GetString(window_config, "popupFrame", &frame) &&
      frame != nullptr)
    style = NativeUI_WindowStyleFromName(frame);
  NativeUIWindow window = nullptr;
  // Handing over the popup here is what lets IEPopup_WndProc find it again.
  if (!NativeUI_CreateWindow(&window, popup, "", IEPopup_RegisterClass(), style, kWidth, kHeight,
                             true))
    return false;
  popup->window = window;
  return IEPopupBrowser_Embed(popup, opener, &popup->browser);
}

void IEPopup_Show(IEPopup *popup) {
  if (popup->window != nullptr) NativeUI_ShowWindow(popup->window);
}

void IEPopup_Close(IEPopup *popup) {
  if (popup != nullptr && popup->window != nullptr) NativeUI_CloseWindow(popup->window);
}

WebView *IEPopup_GetBrowser(IEPopup *popup) {
  return popup && popup->browser ? popup->browser->view : nullptr;
}

IEWindow *IEPopup_GetOwner(IEPopup *popup) { return popup ? popup->owner : nullptr; }

// The reference keeps the owner alive until IEPopup_OnDestroy has taken the popup off its list. A
// null window leaves the popup without an owner, and its page then cannot open further popups.
void IEPopup_SetOwner(IEPopup *popup, IEWindow *window) {
  if (window == nullptr) return;
  IEWindow_AddRef(window);
  popup->owner = window;
  IEWindow_AddPopup(window, popup);
}

WebView *IEPopup_OpenFor(IEWindow *owner, Dictionary *config, WebView *opener) {
  IEPopup *popup = IEPopup_New();
  if (!IEPopup_Create(popup, config, opener)) {
    KVT_LOG(LOG_ERROR, 0, "Assertion failed (%s) Unable to embed popup web browser",
            "self->browser_object");
    // The popup has no owner yet, so this frees only its window, if one was made, and the popup
    // itself.
    IEPopup_OnDestroy(popup);
    return nullptr;
  }
  IEPopup_SetOwner(popup, owner);
  return IEPopup_GetBrowser(popup);
}

// Each pointer is taken out of the popup before the thing it names is released, so a nested call
// finds it null already.
void IEPopup_OnDestroy(IEPopup *popup) {
  if (popup == nullptr) return;
  popup->class_id = 0;
  IEWindow *owner = popup->owner;
  popup->owner = nullptr;
  if (owner != nullptr) {
    // The list entry goes first: the release below may drop the last reference and free the owner
    // together with its list.
    IEWindow_RemovePopup(owner, popup);
    WebBrowserObject *object = reinterpret_cast<WebBrowserObject *>(owner);
    IEWindow_Delete(&object);
  }
  // The view sits inside the native window, so it is deleted before that window is destroyed.
  IEPopupBrowser_Close(&popup->browser);
  NativeUIWindow window = popup->window;
  popup->window = nullptr;
  if (window != nullptr) NativeUI_DestroyWindow(&window);
  delete popup;
}

// Writes *control only on success, so a failed call leaves the popup without a container.
bool IEPopupBrowser_Embed(IEPopup *popup, WebView *opener, IEPopupBrowser **control) {
  KVT_CHECK_POINTER(opener);
  auto *made = new IEPopupBrowser();
  made->popup = popup;
  // The container is passed as the new view's event receiver, so it must live as long as the view.
  made->view = opener->CreateRelated(made);
  if (made->view == nullptr) {
    delete made;
    return false;
  }
  *control = made;
  return true;
}

// A missing container counts as closed, which makes a repeated call harmless.
bool IEPopupBrowser_Close(IEPopupBrowser **control) {
  if (control == nullptr || *control == nullptr) return true;
  // The view goes before the container, since it holds the container as its event receiver.
  delete (*control)->view;
  delete *control;
  *control = nullptr;
  return true;
}

// ---- The popup view's events ------------------------------------------------------------

void IEPopupBrowser::OnTitleChanged(WebView *, const char *title) {
  if (title == nullptr || popup->window == nullptr) return;
  std::string text;
  // Line breaks are dropped, not replaced: "a\nb" becomes "ab".
  for (const char *c = title; *c != '\0' && text.size() < kTitleSize - 1; ++c)
    if (*c != '\r' && *c != '\n') text.push_back(*c);
  // A cut may have split a character: drop its lead bytes.
  while (!text.empty() && text.size() == kTitleSize - 1 &&
         (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
    text.pop_back();
  if (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0xC0) text.pop_back();
  // A title that is itself a web address is ignored, and the caption keeps its former text.
  if (String_StartsWithIgnoreCase(text.c_str(), "http://") ||
      String_StartsWithIgnoreCase(text.c_str(), "https://"))
    return;
  NativeUI_SetWindowText(popup->window, text.c_str());
}

// The view joins the window first, then geometry is applied, then the window is shown, so that it
// appears at the size and place the page asked for.
void IEPopupBrowser::OnReadyToShow(WebView *, bool has_geometry, int32_t x, int32_t y,
                                   int32_t width, int32_t height) {
  if (popup->window == nullptr || !WebView_PutInWindow(view, popup->window)) {
    KVT_LOG(LOG_ERROR, 0, "Unable to show the popup's view");
    // Leaves through the normal close path, so the popup is not freed while its view is still in
    // this event.
    return IEPopup_Close(popup);
  }
  if (has_geometry) IEPopupBrowser_OnEvent(popup, x, y, width, height);
  IEPopup_Show(popup);
}

void IEPopupBrowser::OnGeometryChanged(WebView *, int32_t x, int32_t y, int32_t width,
                                       int32_t height) {
  IEPopupBrowser_OnEvent(popup, x, y, width, height);
}

// Position and size are handled apart: a size that is not positive is skipped, yet the window
// still moves.
void IEPopupBrowser_OnEvent(IEPopup *popup, int32_t x, int32_t y, int32_t width,
                            int32_t height) {
  if (popup->window == nullptr) return;
  // Pages ask for any numbers; X11 geometry is 16-bit.
  x = std::clamp(x, -kMaxGeometry, kMaxGeometry);
  y = std::clamp(y, -kMaxGeometry, kMaxGeometry);
  // Only the upper end is limited here; zero and negative sizes are left for the test below. A
  // request for 20000 x 300 becomes 16384 x 300.
  width = std::min(width, kMaxGeometry);
  height = std::min(height, kMaxGeometry);
  int32_t left, top, outer_width, outer_height;
  Geometry(popup, &left, &top, &outer_width, &outer_height);
  if (x != left || y != top) NativeUI_SetWindowPosition(popup->window, x, y);
  if (width > 0 && height > 0) {
    int32_t frame_x = 0, frame_y = 0, frame_width = width, frame_height = height;
    // The page names a client size, while the window is compared and set by its outer size, so the
    // frame is added first.
    NativeUI_ClientToWindowRect(popup->window, &frame_x, &frame_y, &frame_width, &frame_height);
    if (frame_width != outer_width || frame_height != outer_height)
      NativeUI_SetWindowSize(popup->window, frame_width, frame_height);
  }
  // Runs even when the window did not change, because the view may still differ from the client
  // area.
  IEPopup_ResizeBrowser(popup);
}

void IEPopup_ResizeBrowser(IEPopup *popup) {
  WebView *view = IEPopup_GetBrowser(popup);
  int32_t width = 0, height = 0, now_width = 0, now_height = 0;
  if (view == nullptr || !NativeUI_GetClientSize(popup->window, &width, &height)) return;
  view->GetSize(&now_width, &now_height);
  // Setting the size only on a difference avoids a needless layout, and a loop if the change is
  // reported back.
  if (now_width != width || now_height != height) view->SetSize(width, height);
}

// Asks the window to close instead of destroying the popup here, which would delete the view
// during its own event.
void IEPopupBrowser::OnCloseRequested(WebView *) { IEPopup_Close(popup); }

WebView *IEPopupBrowser::OnCreate(WebView *opener, const char *) {
  // The popup's own popups take its configuration and its owner.
  if (popup->owner == nullptr) return nullptr;
  // The opener is this popup's view, but the new popup belongs to the same IEWindow, so popups
  // form one flat list and can outlive the popup that opened them.
  return IEPopup_OpenFor(popup->owner, popup->config, opener);
}

bool IEPopupBrowser::OnScriptDialog(WebView *, int32_t kind, const char *text, bool *accepted) {
  // A prompt shows no message box and leaves *accepted as the caller set it.
  if (kind == WEBVIEW_DIALOG_PROMPT) return true;
  uint32_t type = kind == WEBVIEW_DIALOG_ALERT     ? 0x30u
                  : kind == WEBVIEW_DIALOG_CONFIRM ? 0x21u
                                                   : 0x24u;
  // The popup's own window is the parent of the box. Results 1 and 6 count as acceptance, any
  // other as refusal.
  int32_t pressed = IEWindowBrowser_ShowMessage(popup->window, text, nullptr, type);
  *accepted = pressed == 1 || pressed == 6;
  return true;
}

void IEPopupBrowser::OnScriptMessage(WebView *, const char *handler, const char *json) {
  // Messages for other handler names are ignored.
  if (String_Equals(handler, "kvtScriptError")) IEWindowBrowser_LogScriptError(json);
}

// True marks the request as handled, so a popup shows no context menu, whatever the configuration
// says.
bool IEPopupBrowser::OnContextMenu(WebView *) { return true; }

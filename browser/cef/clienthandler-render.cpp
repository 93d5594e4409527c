// The client handler's render side: the view's size and screen, and the
// composition of every frame (the page's view, then the popup widget over
// it) into one BGRA view buffer that goes to the owner.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>

#include "browser/cef/browserhost.h"
#include "browser/cef/clienthandler-internal.h"
#include "browser/cef/clienthandler.h"
#include "core/base64.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/linux/nativeui.h"
#include "skin/skinwindow.h"

static const char kModule[] = "browser/cef/clienthandler-render";

namespace {

bool Positive(const ClientHandlerRect &r) { return r.width > 0 && r.height > 0; }

bool SameRect(const ClientHandlerRect &a, const ClientHandlerRect &b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

NativeUIWindow NativeWindow(ClientHandler *handler) {
  return handler->window != nullptr ? SkinWindow_GetNativeWindow(handler->window) : nullptr;
}

int32_t Scaled(int32_t value, double scale) {
  return static_cast<int32_t>(std::trunc(value * scale));
}

// Copies rows of a rectangle between two buffers of the same width.
void CopyRect(std::vector<uint8_t> *to, const uint8_t *from, int32_t width, int32_t height,
              const ClientHandlerRect &r) {
  int32_t x0 = std::clamp(r.x, 0, width), y0 = std::clamp(r.y, 0, height);
  int32_t x1 = std::clamp(r.x + std::max(r.width, 0), 0, width);
  int32_t y1 = std::clamp(r.y + std::max(r.height, 0), 0, height);
  for (int32_t y = y0; y < y1; y++) {
    size_t at = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x0)) * 4;
    memcpy(to->data() + at, from + at, static_cast<size_t>(x1 - x0) * 4);
  }
}

// Draws the kept popup paint at the applied rectangle, cut at the view's edges.
void DrawPopup(ClientHandler *h) {
  const ClientHandlerRect &r = h->applied;
  int32_t columns = std::min(r.width, h->popup_width);
  int32_t rows = std::min(r.height, h->popup_height);
  for (int32_t row = 0; row < rows; row++) {
    int32_t y = r.y + row;
    if (y < 0 || y >= h->view_height) continue;
    int32_t first = std::max(0, -r.x);
    int32_t last = std::min(columns, h->view_width - r.x);
    if (first >= last) continue;
    size_t from = (static_cast<size_t>(row) * static_cast<size_t>(h->popup_width) +
                   static_cast<size_t>(first)) * 4;
    size_t to = (static_cast<size_t>(y) * static_cast<size_t>(h->view_width) +
                 static_cast<size_t>(r.x + first)) * 4;
    memcpy(h->view.data() + to, h->popup_buffer.data() + from, static_cast<size_t>(last - first) * 4);
  }
}

} // namespace

void ClientHandler_GetViewRect(ClientHandler *handler, ClientHandlerRect *rect) {
  KVT_CHECK_POINTER(handler);
  KVT_CHECK_POINTER(rect);
  int32_t width = 0, height = 0;
  if (handler->window != nullptr) SkinWindow_GetClientSize(handler->window, &width, &height);
  *rect = {0, 0, std::max(width, 1), std::max(height, 1)};
}

bool ClientHandler_GetScreenInfo(ClientHandler *handler, ClientHandlerScreenInfo *info) {
  KVT_CHECK_POINTER(handler);
  KVT_CHECK_POINTER(info);
  NativeUIDisplay display{};
  if (NativeWindow(handler) == nullptr || !NativeUI_GetDisplayInfo(NativeWindow(handler), &display))
    return false;
  double scale = display.scale_factor;
  if (std::fabs(scale - info->device_scale_factor) <= FLT_EPSILON || scale < 1 || scale > 5)
    return false;
  handler->device_scale = scale;
  info->rect = {display.x, display.y, display.width, display.height};
  info->available_rect = {display.work_x, display.work_y, display.work_width, display.work_height};
  info->device_scale_factor = scale;
  return true;
}

bool ClientHandler_GetScreenPoint(ClientHandler *handler, int32_t view_x, int32_t view_y,
                                  int32_t *screen_x, int32_t *screen_y) {
  KVT_CHECK_POINTER(handler);
  int32_t left = 0, top = 0;
  if (NativeWindow(handler) != nullptr) {
    NativeUI_GetWindowLeft(NativeWindow(handler), &left);
    NativeUI_GetWindowTop(NativeWindow(handler), &top);
  }
  *screen_x = left + view_x;
  *screen_y = top + view_y;
  return true;
}

bool ClientHandler_WasResized(ClientHandler *handler) {
  KVT_CHECK_POINTER(handler);
  ClientHandlerRect rect{};
  ClientHandler_GetViewRect(handler, &rect);
  return ClientHandler_ResizeView(handler, rect.width, rect.height);
}

bool ClientHandler_NotifyScreenInfoChanged(ClientHandler *handler) {
  KVT_CHECK_POINTER(handler);
  ClientHandlerScreenInfo info{};
  info.device_scale_factor = handler->device_scale;
  ClientHandler_GetScreenInfo(handler, &info);
  return ClientHandler_WasResized(handler);
}

bool ClientHandler_WasHidden(ClientHandler *handler, bool hidden) {
  KVT_CHECK_POINTER(handler);
  handler->hidden = hidden;
  if (handler->browser == nullptr) return false;
  handler->screencast = !hidden;
  return ClientHandler_SetScreencast(handler->browser, !hidden);
}

namespace {

// Long enough that frames of a running animation keep the settling restart
// off, short enough that a lost last frame is not noticed.
constexpr uint32_t kSettleMs = 150;

// The PNG bytes of a screenshot's or frame's base64 "data".
bool DecodeData(Dictionary *level, std::string *png) {
  const char *data = nullptr;
  int32_t length = 0;
  if (level == nullptr || !Dictionary_GetText(level, "data", &data, &length) || length <= 0)
    return false;
  png->assign(static_cast<size_t>(length) / 4 * 3 + 3, '\0');
  int32_t got = 0;
  if (!Base64_Decode(data, length, png->data(), static_cast<int32_t>(png->size()), &got)) {
    KVT_LOG(LOG_ERROR, 0, "Page image is not base64");
    return false;
  }
  png->resize(static_cast<size_t>(got));
  return true;
}

void ShowPopupFrame(ClientPopup *popup, const std::string &png) {
  int32_t width = 0, height = 0;
  if (!ClientHandler_DecodeFrame(png.data(), static_cast<int64_t>(png.size()), &popup->frame, &width,
                                 &height))
    return;
  popup->frame_width = width;
  popup->frame_height = height;
  ClientPopupWindow_Paint(popup);
}

// A new screencast starts with a frame of the page as it is now. It also
// serves explicit repaints: a screenshot would do too, but with the view's
// size emulated Chromium puts back, when it ends, the size it had when it
// began, undoing a resize sent in between, as a window dragged to a new
// size sends them. A call on a connection that just broke ends the page
// before it returns, and with the page may go the view or popup that owns
// settle: callers keep that owner and look whether it still has its page
// before ArmRestart touches settle.
bool StopAndStartScreencast(BrowserHost *host) {
  return ClientHandler_SetScreencast(host, false) && ClientHandler_SetScreencast(host, true);
}

void ArmRestart(ClientSettle *settle, bool restarted, void (*again)(void *), void *context) {
  settle->restarted = restarted;
  if (!restarted) return;
  // A screencast started while a new document comes in a new renderer can
  // stay on the old one's surface: it sends nothing, or a first frame of
  // the old surface and nothing after. One started later works. So a
  // restart whose first frame does not come is tried again, and so is one
  // after a new document even when it comes; later each time.
  static const uint32_t kAgainMs[] = {500, 1000, 2000, 4000};
  uint32_t wait = kAgainMs[std::min<size_t>(settle->tries++, std::size(kAgainMs) - 1)];
  ClientHandler_SettleLater(&settle->timer, wait, again, context);
}

void SettleView(void *context);

// The view's restart; false when the page did not take it. The handler is
// held through the calls: a page that ends in them releases it.
bool RestartView(ClientHandler *handler) {
  ClientHandler *held = ClientHandler_AddRef(handler);
  bool restarted = held->browser != nullptr && StopAndStartScreencast(held->browser);
  // Its end let the browser go and cancelled the timer: nothing to arm.
  if (held->browser != nullptr) ArmRestart(&held->settle, restarted, SettleView, held);
  ClientHandler_Release(&held);
  return restarted;
}

// Restarts at 0, 0.5, 1.5, 3.5 and 7.5 s cover a new renderer that is slow
// to show its surface on a loaded machine.
constexpr int32_t kNewDocumentFollowups = 4;

void FollowNewDocument(ClientSettle *settle) {
  settle->followups = kNewDocumentFollowups;
  settle->tries = 0;
}

void SettleView(void *context) { ClientHandler_RestartScreencast(static_cast<ClientHandler *>(context)); }

// A popup whose page ends in the calls is discarded by its window, which
// is held meanwhile and still lists it only while it lives.
void SettlePopup(void *context) {
  ClientPopup *popup = static_cast<ClientPopup *>(context);
  if (popup->host == nullptr) return;
  ClientHandler *owner = ClientHandler_AddRef(popup->owner);
  bool restarted = StopAndStartScreencast(popup->host);
  if (std::find(owner->popups.begin(), owner->popups.end(), popup) != owner->popups.end())
    ArmRestart(&popup->settle, restarted, SettlePopup, popup);
  ClientHandler_Release(&owner);
}

// The restart's own first frame arms nothing, or a still page would restart
// for ever; frames of the old screencast still on their way neither.
void ArmSettle(ClientSettle *settle, int32_t session, void (*run)(void *), void *context) {
  bool old = session == settle->session;
  settle->session = session;
  if (settle->restarted) {
    if (old) return;
    settle->restarted = false;
    // The series goes on: its timer restarts again.
    if (settle->followups > 0) {
      settle->followups--;
      return;
    }
    settle->tries = 0;
    ClientHandler_CancelSettle(&settle->timer);
    return;
  }
  ClientHandler_SettleLater(&settle->timer, kSettleMs, run, context);
}

} // namespace

bool ClientHandler_ResizeView(ClientHandler *handler, int32_t width, int32_t height) {
  KVT_CHECK_POINTER(handler);
  if (handler->browser == nullptr) return false;
  // The page lays out in view units; its frames come in device pixels.
  ClientHandler_DeviceToLogical(handler, &width);
  ClientHandler_DeviceToLogical(handler, &height);
  if (!handler->browser->ops->SetSize(handler->browser, std::max(width, 1), std::max(height, 1),
                                      handler->device_scale))
    return false;
  // A restart under way may have taken its first frame before this size:
  // that frame must not end the settling, and one more restart comes after
  // the last size, whether or not Chromium sends a frame of it.
  if (!handler->hidden && handler->screencast) {
    handler->settle.restarted = false;
    ClientHandler_SettleLater(&handler->settle.timer, kSettleMs, SettleView, handler);
  }
  return true;
}

void ClientPopup_FollowNewDocument(ClientPopup *popup) {
  FollowNewDocument(&popup->settle);
  SettlePopup(popup);
}

void ClientHandler_FollowNewDocument(ClientHandler *handler) {
  KVT_CHECK_POINTER(handler);
  FollowNewDocument(&handler->settle);
  ClientHandler_RestartScreencast(handler);
}

void ClientHandler_RestartScreencast(ClientHandler *handler) {
  KVT_CHECK_POINTER(handler);
  if (!handler->hidden && handler->screencast) RestartView(handler);
}

void ClientHandler_OnScreencastFrame(ClientHandler *handler, BrowserHost *host, Dictionary *params) {
  std::string png;
  int32_t session = 0;
  if (!ClientHandler_TakeScreencastFrame(host, params, &png, &session)) return;
  ClientHandler_OnFrame(handler, png.data(), static_cast<int64_t>(png.size()));
  ArmSettle(&handler->settle, session, SettleView, handler);
}

void ClientPopup_OnScreencastFrame(ClientPopup *popup, BrowserHost *host, Dictionary *params) {
  std::string png;
  int32_t session = 0;
  if (!ClientHandler_TakeScreencastFrame(host, params, &png, &session)) return;
  ShowPopupFrame(popup, png);
  ArmSettle(&popup->settle, session, SettlePopup, popup);
}

bool ClientHandler_Invalidate(ClientHandler *handler) {
  KVT_CHECK_POINTER(handler);
  if (handler->browser == nullptr) return false;
  // A hidden view has nothing to show; Show starts its screencast again.
  if (handler->hidden) return true;
  ClientHandler *held = ClientHandler_AddRef(handler);
  held->screencast = RestartView(held);
  bool restarted = held->screencast;
  ClientHandler_Release(&held);
  return restarted;
}

bool ClientHandler_SetScreencast(BrowserHost *host, bool on) {
  if (host == nullptr) return false;
  if (!on) return host->ops->Call(host, "Page.stopScreencast", "{}", nullptr, nullptr);
  // Every frame is a whole paint; PNG keeps colours exact.
  return host->ops->Call(host, "Page.startScreencast", "{\"format\":\"png\",\"everyNthFrame\":1}",
                         nullptr, nullptr);
}

bool ClientHandler_TakeScreencastFrame(BrowserHost *host, Dictionary *params, std::string *png,
                                       int32_t *session) {
  if (host == nullptr || params == nullptr || !Dictionary_GetInt32(params, "sessionId", session))
    return false;
  // Acknowledged at once: while three frames wait for theirs, Chromium
  // drops new ones.
  std::string ack = "{\"sessionId\":" + std::to_string(*session) + "}";
  host->ops->Call(host, "Page.screencastFrameAck", ack.c_str(), nullptr, nullptr);
  return DecodeData(params, png);
}

void ClientHandler_OnPopupShow(ClientHandler *handler, bool show) {
  KVT_CHECK_POINTER(handler);
  if (show) return;
  handler->requested = {0, 0, 0, 0};
  std::vector<uint8_t>().swap(handler->popup_buffer);
  handler->popup_width = handler->popup_height = 0;
  // The view is painted again without the widget.
  ClientHandler_Invalidate(handler);
}

void ClientHandler_OnPopupSize(ClientHandler *handler, const ClientHandlerRect &rect) {
  KVT_CHECK_POINTER(handler);
  double s = handler->device_scale;
  handler->requested = {Scaled(rect.x, s), Scaled(rect.y, s), Scaled(rect.width, s),
                        Scaled(rect.height, s)};
}

namespace {

void Paint(ClientHandler *h, int32_t type, const ClientHandlerRect *dirty, int32_t dirty_count,
           const uint8_t *buffer, int32_t width, int32_t height) {
  if (h->browser == nullptr || buffer == nullptr || width <= 0 || height <= 0 ||
      width > CLIENTHANDLER_MAX_FRAME_SIDE || height > CLIENTHANDLER_MAX_FRAME_SIDE)
    return;
  size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  if (type == CLIENTHANDLER_PAINT_POPUP) {
    if (Positive(h->requested)) {
      h->popup_buffer.assign(buffer, buffer + bytes);
      h->popup_width = width;
      h->popup_height = height;
    }
  } else {
    bool resized = width != h->view_width || height != h->view_height;
    h->view_width = width;
    h->view_height = height;
    h->view.resize(bytes);
    bool whole = resized || (dirty_count == 1 && dirty != nullptr &&
                             SameRect(dirty[0], ClientHandlerRect{0, 0, width, height}));
    if (whole || dirty == nullptr) {
      memcpy(h->view.data(), buffer, bytes);
    } else {
      for (int32_t i = 0; i < dirty_count; i++) CopyRect(&h->view, buffer, width, height, dirty[i]);
    }
  }
  if (!SameRect(h->requested, h->applied)) {
    // The widget moved: the view under its old place is asked for again.
    // The page may end in that call: then nothing is left to draw.
    if (type == CLIENTHANDLER_PAINT_VIEW && Positive(h->applied) && !ClientHandler_Invalidate(h) &&
        h->browser == nullptr)
      return;
    h->applied = h->requested;
  }
  // Drawn at once: a still page sends no frame to carry it.
  if (!h->view.empty() && !h->popup_buffer.empty() && Positive(h->applied)) DrawPopup(h);
  if (h->owner != nullptr && h->ops.OnPaint != nullptr && h->view_width > 0 && h->view_height > 0)
    h->ops.OnPaint(h->owner, h, h->view.data(), static_cast<int32_t>(h->view.size()), h->view_width,
                   h->view_height);
}

} // namespace

void ClientHandler_OnPaint(ClientHandler *handler, int32_t type, const ClientHandlerRect *dirty,
                           int32_t dirty_count, const uint8_t *buffer, int32_t width,
                           int32_t height) {
  KVT_CHECK_POINTER(handler);
  // Held: a repaint it asks for may end the page, which releases the handler.
  ClientHandler *h = ClientHandler_AddRef(handler);
  Paint(h, type, dirty, dirty_count, buffer, width, height);
  ClientHandler_Release(&h);
}

bool ClientHandler_OnFrame(ClientHandler *handler, const void *png, int64_t size) {
  KVT_CHECK_POINTER(handler);
  std::vector<uint8_t> pixels;
  int32_t width = 0, height = 0;
  if (!ClientHandler_DecodeFrame(png, size, &pixels, &width, &height)) {
    KVT_LOG(LOG_ERROR, 0, "Screencast frame of %lld bytes is not a usable PNG",
            static_cast<long long>(size));
    return false;
  }
  ClientHandlerRect whole{0, 0, width, height};
  ClientHandler_OnPaint(handler, CLIENTHANDLER_PAINT_VIEW, &whole, 1, pixels.data(), width, height);
  return true;
}

const std::vector<uint8_t> &ClientHandler_GetViewBuffer(ClientHandler *handler, int32_t *width,
                                                       int32_t *height) {
  KVT_CHECK_POINTER(handler);
  if (width != nullptr) *width = handler->view_width;
  if (height != nullptr) *height = handler->view_height;
  return handler->view;
}

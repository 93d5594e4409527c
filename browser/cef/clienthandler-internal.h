// The client handler's records, shared by its request side
// (clienthandler.cpp), its render side (clienthandler-render.cpp) and the
// Chromium plumbing (browser/linux/clienthandler-cdp.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "browser/cef/clienthandler.h"

struct Dictionary;

struct ClientSelect;

// The settling restart of a page's or popup's screencast (see
// ClientHandler_SettleLater).
struct ClientSettle {
  uint32_t timer = 0;
  bool restarted = false; // until the new screencast's first frame
  size_t tries = 0;       // restarts of this series so far
  int32_t session = 0;    // the screencast whose frames came last
  int32_t followups = 0;  // restarts still due after a new document
};

struct ClientPopup {
  ClientHandler *owner = nullptr; // referenced until the popup closes
  ClientPopupFeatures features;
  bool first_request = true;
  BrowserHost *host = nullptr;
  void *window = nullptr; // NativeUIWindow
  std::string target_id;
  std::string url;
  bool closing = false;
  void *dev_tools = nullptr; // its developer-tools window, while open
  // The popup's own frames for its window.
  std::vector<uint8_t> frame;
  int32_t frame_width = 0, frame_height = 0;
  ClientSettle settle;
};

// A window.open of a page waiting for its target to attach.
struct ClientPendingPopup {
  std::string url;
  ClientPopupFeatures features;
};

// A request of the page as the network events told of it so far.
struct ClientRequestRecord {
  std::string url;
  int32_t http_status = 0;
  int64_t received = 0; // body bytes
};

struct ClientHandler {
  std::atomic<int32_t> refs{1};
  CefWebBrowser *owner = nullptr;
  ClientHandlerOwnerOps ops{};
  SkinWindow *window = nullptr;
  double device_scale = 1.0;
  bool show_dev_tools = false;
  bool cursor_suppressed = false;
  int32_t verbose = -2;
  BrowserHost *browser = nullptr;
  CdpClient *client = nullptr;
  CefApp *app = nullptr;
  std::string target_id;     // the page's target ("" for a fake host)
  std::string main_frame_id; // the top frame, from the first navigation
  std::vector<ClientPopup *> popups;
  bool closing = false;
  bool dev_tools_pending = true;
  void *dev_tools = nullptr; // the page's developer-tools window, while open
  bool resize_to_content = false;
  bool content_size_asked = false;
  bool crashed = false;        // the page's session said its renderer went
  bool crash_reported = false; // the browser said why
  bool hidden = false;
  bool screencast = false;
  ClientSettle settle;
  ClientSelect *select = nullptr; // a select's open list (clienthandler-select.cpp)
  // Document requests by id: their frame, for a failure that names none.
  std::map<std::string, std::string> documents;
  // Requests of the page by id while they load, for the navigation-error
  // log (kept only when the log asks for it).
  std::map<std::string, ClientRequestRecord> requests;
  // window.open records by opener target id, oldest first.
  std::map<std::string, std::deque<ClientPendingPopup>> pending_popups;

  // Render state.
  std::vector<uint8_t> view;
  int32_t view_width = 0, view_height = 0;
  std::vector<uint8_t> popup_buffer;
  int32_t popup_width = 0, popup_height = 0;
  ClientHandlerRect requested{0, 0, 0, 0};
  ClientHandlerRect applied{0, 0, 0, 0};
};

// The host events of the page and of a popup (clienthandler.cpp).
void ClientHandler_AttachEvents(ClientHandler *handler, BrowserHost *host);
void ClientPopup_AttachEvents(ClientPopup *popup, BrowserHost *host);
// The final clean-up: the page goes, the owner hears of it.
void ClientHandler_FinalCleanup(ClientHandler *handler);
// The handler that owns the page or popup target, NULL when none does.
ClientHandler *ClientHandler_FindByTarget(const std::string &target_id, ClientPopup **popup);

// The popup's window (browser/linux/clienthandler-popup.cpp): a plain window
// that shows the popup's frames and sends its input to the popup's page.
void *ClientPopupWindow_Create(ClientPopup *popup, const char *title, int32_t client_width,
                               int32_t client_height);
void ClientPopupWindow_Paint(ClientPopup *popup);
void ClientPopupWindow_Destroy(ClientPopup *popup);

// The developer tools' window (browser/linux/clienthandler-devtools.cpp):
// Chromium's front end for the page target, in a window titled title. *slot
// holds the window until it closes (by the user or by Close), which clears
// it. NULL when there is no target, no display or no web engine to show it.
void *ClientDevToolsWindow_Open(const char *target_id, const char *title, void **slot);
void ClientDevToolsWindow_Close(void **slot);

// The screencast (clienthandler-render.cpp, its timer in
// browser/linux/clienthandler-gtk.cpp).
// The screencast of a page or popup host: started or stopped.
bool ClientHandler_SetScreencast(BrowserHost *host, bool on);
// Acknowledges a screencast frame and returns its PNG bytes and the
// screencast it belongs to; false when the event is not a usable frame.
bool ClientHandler_TakeScreencastFrame(BrowserHost *host, Dictionary *params, std::string *png,
                                       int32_t *session);
// A screencast frame of the page or of a popup: acknowledged, shown, and
// the settling restart armed.
void ClientHandler_OnScreencastFrame(ClientHandler *handler, BrowserHost *host, Dictionary *params);
void ClientPopup_OnScreencastFrame(ClientPopup *popup, BrowserHost *host, Dictionary *params);
// The screencast stopped and started again: the new one begins with a frame
// of the page as it is, whatever the old one lost. Chromium drops a frame
// while three wait for their acknowledgement and never sends it again, so
// on a loaded machine the last paint of a change can be lost; each frame
// therefore arms a restart for when frames have stopped for a moment.
void ClientHandler_RestartScreencast(ClientHandler *handler);
// A new document came: restart now and a few times more, later each time.
void ClientHandler_FollowNewDocument(ClientHandler *handler);
void ClientPopup_FollowNewDocument(ClientPopup *popup);
// Runs settle(context) once after delay_ms on the main loop, replacing what
// *timer held (clienthandler-gtk.cpp). Cancel before what context points at
// goes.
void ClientHandler_SettleLater(uint32_t *timer, uint32_t delay_ms, void (*settle)(void *),
                               void *context);
void ClientHandler_CancelSettle(uint32_t *timer);

// The Chromium plumbing (browser/linux/clienthandler-cdp.cpp and
// clienthandler-gtk.cpp).
// logind announces that the machine is shutting down (PreparingForShutdown).
bool ClientHandler_IsSystemShuttingDown();
// Drops the DevTools client and its watch (the final clean-up).
void ClientHandler_ForgetClient(ClientHandler *handler);
// Both crash reports came: the page takes commands again.
void ClientHandler_ReviveAfterCrash(ClientHandler *handler);

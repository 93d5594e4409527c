// The web-browser facade: the one way the program reaches the web engine.
// Each engine fills the same operation table; the host installs one table at
// start-up and every other module calls the WebBrowser_ functions below,
// never an engine directly.
//
// View calls first ask the engine whether the browser has a view: without one
// they do nothing and answer false (Embed and Unembed have their own rules).
// Calls that need an engine abort when none is installed, since that is a
// start-up ordering fault, not a run-time condition.
//
// Main thread only, the engine's message loop included.
#pragma once

#include <cstdint>

struct Dictionary;
struct SkinWindow;
// An engine's browser object, one per skin window; opaque to the program.
struct WebBrowserObject;

// Receives windowless frames: 32-bit BGRA pixels, byte count, width, height.
typedef void (*WebBrowserPaintCallback)(WebBrowserObject *browser, void *context,
                                        const uint32_t *pixels, int32_t byte_count,
                                        int32_t width, int32_t height);

// The engine's operation table, in the engines' fixed order. An engine that
// has no use for an entry fills it with a stub that does nothing (and
// answers true). RunsDialogsOnThread is data, not an operation.
struct WebBrowserInterface {
  bool (*Embed)(WebBrowserObject *browser, SkinWindow *window, Dictionary *config);
  bool (*IsEmbedded)(WebBrowserObject *browser);
  // 1: a skin window's native dialogs run on a thread of their own; 0: on the
  // calling UI thread.
  uint8_t RunsDialogsOnThread;
  // Starts closing the view; the caller waits until IsEmbedded turns false.
  bool (*Unembed)(WebBrowserObject *browser);
  bool (*Navigate)(WebBrowserObject *browser, const char *url);
  void (*NotifyMoveOrResizeStarted)(WebBrowserObject *browser);
  bool (*Hide)(WebBrowserObject *browser);
  void (*Show)(WebBrowserObject *browser);
  bool (*SetSize)(WebBrowserObject *browser, int32_t width, int32_t height);
  // Engines scale by dpi_x / 96.
  void (*SetDpi)(WebBrowserObject *browser, int32_t dpi_x, int32_t dpi_y);
  void (*WasHidden)(WebBrowserObject *browser, bool hidden);
  void (*Invalidate)(WebBrowserObject *browser);
  void (*SetCursorChangeAllowed)(WebBrowserObject *browser, bool allowed);
  bool (*IsCursorChangeAllowed)(WebBrowserObject *browser, bool *allowed);
  void (*Reserved)();
  bool (*SimulateFocus)(WebBrowserObject *browser, bool focused);
  void (*SimulateCaptureLost)(WebBrowserObject *browser);
  bool (*SimulateKeyDown)(WebBrowserObject *browser, int32_t virtual_key, int32_t character,
                          bool extended, int32_t modifiers);
  bool (*SimulateKeyUp)(WebBrowserObject *browser, int32_t virtual_key, int32_t character,
                        bool extended, int32_t modifiers);
  bool (*SimulateCharacter)(WebBrowserObject *browser, int32_t virtual_key, int32_t character,
                            bool extended, int32_t modifiers);
  // leave: the pointer left the view.
  bool (*SimulateMouseMove)(WebBrowserObject *browser, int32_t x, int32_t y, int32_t modifiers,
                            bool leave);
  // The button comes from the modifier bits.
  bool (*SimulateMouseDown)(WebBrowserObject *browser, int32_t x, int32_t y, int32_t modifiers);
  bool (*SimulateMouseUp)(WebBrowserObject *browser, int32_t x, int32_t y, int32_t modifiers);
  bool (*SimulateMouseWheel)(WebBrowserObject *browser, int32_t x, int32_t y, int32_t delta);
  bool (*SimulateUndo)(WebBrowserObject *browser);
  bool (*SimulateRedo)(WebBrowserObject *browser);
  bool (*SimulateCut)(WebBrowserObject *browser);
  bool (*SimulateCopy)(WebBrowserObject *browser);
  bool (*SimulatePaste)(WebBrowserObject *browser);
  bool (*SimulateSelectAll)(WebBrowserObject *browser);
  // Runs the page's DispatchInteropCallback with the id and the JSON value.
  bool (*InvokeScriptCallback)(WebBrowserObject *browser, const char *callback_id,
                               const char *json);
  bool (*SetPaintCallback)(WebBrowserObject *browser, void *context,
                           WebBrowserPaintCallback callback);
  // A new browser object holding one reference.
  WebBrowserObject *(*NewBrowser)();
  // Releases the object and clears the caller's pointer.
  void (*DeleteBrowser)(WebBrowserObject **browser);
  // Returns after QuitMessageLoop.
  bool (*RunMessageLoop)();
  bool (*QuitMessageLoop)();
  // library_path: the engine library to load, or "" for the native engines.
  // False also when the process was an engine child that has run to its end.
  bool (*InitEngine)(const char *library_path);
  // After the message loop has ended and every browser is gone.
  bool (*ShutdownEngine)();
};

// ---- Engine-wide calls ---------------------------------------------------------

// Installs the engine (aborts on NULL) and starts it; the "WebBrowser" verbose
// setting is read here, once.
bool WebBrowser_Init(const WebBrowserInterface *engine, const char *library_path);
bool WebBrowser_RunMessageLoop();
// True when no engine is installed.
bool WebBrowser_QuitMessageLoop();
// Stops the engine if one is installed and uninstalls it; always true.
bool WebBrowser_Shutdown();
uint8_t WebBrowser_RunsDialogsOnThread();

// ---- Object calls that need no view -------------------------------------------

// NULL without an engine.
WebBrowserObject *WebBrowser_New();
// Nothing happens without an engine.
void WebBrowser_Delete(WebBrowserObject **browser);
bool WebBrowser_SetPaintCallback(WebBrowserObject *browser, void *context,
                                 WebBrowserPaintCallback callback);
bool WebBrowser_IsEmbedded(WebBrowserObject *browser);

// ---- View calls ------------------------------------------------------------------

// True at once when the view exists already.
bool WebBrowser_Embed(WebBrowserObject *browser, SkinWindow *window, Dictionary *config);
// True at once when there is no view.
bool WebBrowser_Unembed(WebBrowserObject *browser);
bool WebBrowser_Navigate(WebBrowserObject *browser, const char *url);
bool WebBrowser_NotifyMoveOrResizeStarted(WebBrowserObject *browser);
bool WebBrowser_Hide(WebBrowserObject *browser);
bool WebBrowser_Show(WebBrowserObject *browser);
bool WebBrowser_SetSize(WebBrowserObject *browser, int32_t width, int32_t height);
bool WebBrowser_SetDpi(WebBrowserObject *browser, int32_t dpi_x, int32_t dpi_y);
bool WebBrowser_Invalidate(WebBrowserObject *browser);
bool WebBrowser_InvokeScriptCallback(WebBrowserObject *browser, const char *callback_id,
                                     const char *json);
bool WebBrowser_SimulateFocus(WebBrowserObject *browser, bool focused);
bool WebBrowser_SimulateCaptureLost(WebBrowserObject *browser);
bool WebBrowser_SimulateKeyDown(WebBrowserObject *browser, int32_t virtual_key, int32_t character,
                                bool extended, int32_t modifiers);
bool WebBrowser_SimulateKeyUp(WebBrowserObject *browser, int32_t virtual_key, int32_t character,
                              bool extended, int32_t modifiers);
bool WebBrowser_SimulateCharacter(WebBrowserObject *browser, int32_t virtual_key,
                                  int32_t character, bool extended, int32_t modifiers);
bool WebBrowser_SimulateMouseMove(WebBrowserObject *browser, int32_t x, int32_t y,
                                  int32_t modifiers, bool leave);
bool WebBrowser_SimulateMouseDown(WebBrowserObject *browser, int32_t x, int32_t y,
                                  int32_t modifiers);
bool WebBrowser_SimulateMouseUp(WebBrowserObject *browser, int32_t x, int32_t y,
                                int32_t modifiers);
bool WebBrowser_SimulateMouseWheel(WebBrowserObject *browser, int32_t x, int32_t y,
                                   int32_t delta);
bool WebBrowser_SimulateUndo(WebBrowserObject *browser);
bool WebBrowser_SimulateRedo(WebBrowserObject *browser);
bool WebBrowser_SimulateCut(WebBrowserObject *browser);
bool WebBrowser_SimulateCopy(WebBrowserObject *browser);
bool WebBrowser_SimulatePaste(WebBrowserObject *browser);
bool WebBrowser_SimulateSelectAll(WebBrowserObject *browser);

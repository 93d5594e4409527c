/*
 * Forwards browser calls to whichever engine table was installed by WebBrowser_Init, which has to
 * run before most of the others. One global holds the table and the trace switch. View calls go
 * through a shared check that first demands an engine, then asks it whether this browser has a
 * view, and only then trace and forward. Creating, deleting, quitting and shutting down tolerate a
 * missing engine, so they can run before start-up or after the end. No lock guards the global, so
 * the calls belong on one thread.
 */
#include "skin/webbrowser.h"

#include "core/core.h"

static const char kModule[] = "skin/webbrowser";

namespace {

// The pointer is borrowed: the table is neither copied nor freed here, so it must stay valid until
// Shutdown.
struct WebBrowserState {
  const WebBrowserInterface *engine; // NULL before Init and after Shutdown
  bool verbose;                      // "WebBrowser" at level 1, read at Init
};

WebBrowserState g_webbrowser = {nullptr, false};

// The installed engine; a call that needs one without it is a start-up
// ordering fault, reported at the caller's line.
const WebBrowserInterface *WebBrowser_Engine(int line) {
  // The line number comes from the caller through the macros below, so the abort names the facade
  // function that was called too early rather than this helper.
  if (g_webbrowser.engine == nullptr) Debug_Abort(kModule, line, "Pointer is NULL");
  return g_webbrowser.engine;
}

// The engine for a view call, or NULL when the browser has no view.
const WebBrowserInterface *WebBrowser_ViewEngine(WebBrowserObject *browser, int line) {
  // The engine check comes first, so a missing engine aborts even for a browser without a view;
  // NULL from here means only that there is no view.
  const WebBrowserInterface *engine = WebBrowser_Engine(line);
  return engine->IsEmbedded(browser) ? engine : nullptr;
}

} // namespace

// These are macros because __LINE__ must expand where they are used; inside a function it would
// give the same line for every caller.
#define WEBBROWSER_ENGINE() WebBrowser_Engine(__LINE__)
#define WEBBROWSER_VIEW(browser) WebBrowser_ViewEngine((browser), __LINE__)
// The arguments are evaluated only when tracing is on, so they must have no side effects the call
// relies on. The do/while wrapper makes the macro a single statement that takes a semicolon, even
// under an if without braces.
#define WEBBROWSER_TRACE(...)                                 \
  do {                                                        \
    if (g_webbrowser.verbose) KVT_LOG(LOG_DEBUG, 0, __VA_ARGS__); \
  } while (0)

// ---- Engine-wide calls ---------------------------------------------------------

bool WebBrowser_Init(const WebBrowserInterface *engine, const char *library_path) {
  KVT_CHECK_POINTER(engine);
  // Stored before InitEngine runs, so a facade call made during start-up already finds the table.
  // It also stays installed when InitEngine answers false, and WebBrowser_Shutdown will then still
  // call ShutdownEngine.
  g_webbrowser.engine = engine;
  g_webbrowser.verbose = Debug_IsVerbose("WebBrowser", 1);
  return engine->InitEngine(library_path);
}

// Blocks until the engine's loop is told to quit, so code after this call in the host is shutdown
// code.
bool WebBrowser_RunMessageLoop() { return WEBBROWSER_ENGINE()->RunMessageLoop(); }

bool WebBrowser_QuitMessageLoop() {
  // The host's tick may end before an engine was ever installed.
  if (g_webbrowser.engine == nullptr) return true;
  return g_webbrowser.engine->QuitMessageLoop();
}

bool WebBrowser_Shutdown() {
  // The engine is stopped while still installed, so calls it causes on its way down can go through
  // the facade. Clearing the pointer afterwards makes a second Shutdown do nothing. The engine's
  // own result is not passed on.
  if (g_webbrowser.engine != nullptr) g_webbrowser.engine->ShutdownEngine();
  g_webbrowser.engine = nullptr;
  return true;
}

// Reads a data field of the table, not a function, so it needs an engine but no browser.
uint8_t WebBrowser_RunsDialogsOnThread() { return WEBBROWSER_ENGINE()->RunsDialogsOnThread; }

// ---- Object calls that need no view -------------------------------------------

WebBrowserObject *WebBrowser_New() {
  // Answers NULL instead of aborting, so callers have to check the result before using the
  // browser.
  if (g_webbrowser.engine == nullptr) return nullptr;
  return g_webbrowser.engine->NewBrowser();
}

void WebBrowser_Delete(WebBrowserObject **browser) {
  // Without an engine the caller's pointer is left as it was, not cleared, since clearing it is
  // the engine's part.
  if (g_webbrowser.engine == nullptr) return;
  g_webbrowser.engine->DeleteBrowser(browser);
}

bool WebBrowser_SetPaintCallback(WebBrowserObject *browser, void *context,
                                 WebBrowserPaintCallback callback) {
  // Goes past the view check, so a callback can be set before Embed and is in place for the first
  // frame.
  return WEBBROWSER_ENGINE()->SetPaintCallback(browser, context, callback);
}

bool WebBrowser_IsEmbedded(WebBrowserObject *browser) {
  return WEBBROWSER_ENGINE()->IsEmbedded(browser);
}

// ---- View calls ------------------------------------------------------------------

bool WebBrowser_Embed(WebBrowserObject *browser, SkinWindow *window, Dictionary *config) {
  const WebBrowserInterface *engine = WEBBROWSER_ENGINE();
  // An existing view is kept as it is: the window and config passed with a repeated call are
  // ignored.
  if (engine->IsEmbedded(browser)) return true;
  WEBBROWSER_TRACE("WebBrowser - Embed");
  return engine->Embed(browser, window, config);
}

bool WebBrowser_Unembed(WebBrowserObject *browser) {
  const WebBrowserInterface *engine = WEBBROWSER_ENGINE();
  // While a view is still closing IsEmbedded can remain true, so a repeated call in that time
  // reaches the engine again. True therefore does not mean that the view is gone.
  if (!engine->IsEmbedded(browser)) return true;
  WEBBROWSER_TRACE("WebBrowser - Unembed");
  return engine->Unembed(browser);
}

// Typical view call: false can mean that there is no view or that the engine refused, and the
// caller cannot tell which.
bool WebBrowser_Navigate(WebBrowserObject *browser, const char *url) {
  const WebBrowserInterface *engine = WEBBROWSER_VIEW(browser);
  if (engine == nullptr) return false;
  WEBBROWSER_TRACE("WebBrowser - Navigate - %s", url);
  return engine->Navigate(browser, url);
}

bool WebBrowser_NotifyMoveOrResizeStarted(WebBrowserObject *browser) {
  const WebBrowserInterface *engine = WEBBROWSER_VIEW(browser);
  if (engine == nullptr) return false;
  // The table entry returns nothing, so true only says that a view existed and was notified. Show,
  // SetDpi, Invalidate and SimulateCaptureLost answer the same way.
  engine->NotifyMoveOrResizeStarted(browser);
  return true;
}

bool WebBrowser_Hide(WebBrowserObject *browser) {
  const WebBrowserInterface *engine = WEBBROWSER_VIEW(browser);
  if (engine == nullptr) return false;
  WEBBROWSER_TRACE("WebBrowser - Hide");
  return engine->Hide(browser);
}

bool WebBrowser_Show(WebBrowserObject *browser) {
  const WebBrowserInterface *engine = WEBBROWSER_VIEW(browser);
  if (engine == nullptr) return false;
  WEBBROWSER_TRACE("WebBrowser - Show");
  engine->Show(browser);
  return true;
}

bool WebBrowser_SetSize(WebBrowserObject *browser, int32_t width, int32_t height) {
  const WebBrowserInterface *engine = WEBBROWSER_VIEW(browser);
  if (engine == nullptr) return false;
  WEBBROWSER_TRACE("WebBrowser - SetSize - Width %d Height %d", width, height);
  return engine->SetSize(browser, width, height);
}

// Passes the raw DPI on and leaves the scaling to the engine: a dpi_x of 144 means 144 / 96, a
// factor of 1.5.
bool WebBrowser_SetDpi(WebBrowserObject *browser, int32_t dpi_x, int32_t dpi_y) {
  const WebBrowserInterface *engine = WEBBROWSER_VIEW(browser);
  if (engine == nullptr) return false;
  engine->SetDpi(browser, dpi_x, dpi_y);
  return true;
}

bool WebBrowser_Invalidate(WebBrowserObject *browser) {
  const WebBrowserInterface *engine = WEBBROWSER_VIEW(browser);
  if (engine == nullptr) return false;
  engine->Invalidate(browser);
  return true;
}

bool WebBrowser_InvokeScriptCallback(WebBrowserObject *browser, const char *callback_id,
                                     const char *json) {
  const WebBrowserInterface *engine = WEBBROWSER_VIEW(browser);
  if (engine == nullptr) return false;
  // The JSON goes to the engine as it is, without a check here, so the caller must supply a
  // complete JSON value.
  return engine->InvokeScriptCallback(browser, callback_id, json);
}

// ---- Input simulation ------------------------------------------------------------

bool WebBrowser_SimulateFocus(WebBrowserObject *browser, bool focused) {
  const WebBrowserInterface *engine = WEBBROWSER_VIEW(browser);
  if (engine == nullptr) return false;
  WEBBROWSER_TRACE("WebBrowser - SimulateFocus %d", focused);
  return engine->SimulateFocus(browser, focused);
}

bool WebBrowser_SimulateCaptureLost(WebBrowserObject *browser) {
  const WebBrowserInterface *engine = WEBBROWSER_VIEW(browser);
  if (engine == nullptr) return false;
  WEBBROWSER_TRACE("WebBrowser - SimulateCaptureLost");
  engine->SimulateCaptureLost(browser);
  return true;
}

// Defines one facade function per key event, as the three share a signature. Name is used three
// ways: pasted into the function name, turned into text for the trace, and used as the table
// entry. SimulateKeyDown thus yields WebBrowser_SimulateKeyDown, which calls
// engine->SimulateKeyDown. A table entry with another signature cannot use it.
#define WEBBROWSER_KEY_CALL(Name)                                                           \
  bool WebBrowser_##Name(WebBrowserObject *browser, int32_t virtual_key, int32_t character, \
                         bool extended, int32_t modifiers) {                                \
    const WebBrowserInterface *engine = WEBBROWSER_VIEW(browser);                           \
    if (engine == nullptr) return false;                                                    \
    WEBBROWSER_TRACE("WebBrowser - " #Name " - VirtualKey %d Char %d Extended %d Modifiers %d", \
                     virtual_key, character, extended, modifiers);                          \
    return engine->Name(browser, virtual_key, character, extended, modifiers);              \
  }

// Each expansion is a complete function definition, so no semicolon follows. __LINE__ resolves to
// the line of the expansion, which lets an abort tell the three apart.
WEBBROWSER_KEY_CALL(SimulateKeyDown)
WEBBROWSER_KEY_CALL(SimulateKeyUp)
WEBBROWSER_KEY_CALL(SimulateCharacter)

bool WebBrowser_SimulateMouseMove(WebBrowserObject *browser, int32_t x, int32_t y,
                                  int32_t modifiers, bool leave) {
  const WebBrowserInterface *engine = WEBBROWSER_VIEW(browser);
  if (engine == nullptr) return false;
  WEBBROWSER_TRACE("WebBrowser - SimulateMouseMove - X %d Y %d Modifiers %d Leave %d", x, y,
                   modifiers, leave);
  // The coordinates and modifiers are forwarded even when leave is set; whether they matter then
  // is up to the engine.
  return engine->SimulateMouseMove(browser, x, y, modifiers, leave);
}

bool WebBrowser_SimulateMouseDown(WebBrowserObject *browser, int32_t x, int32_t y,
                                  int32_t modifiers) {
  const WebBrowserInterface *engine = WEBBROWSER_VIEW(browser);
  if (engine == nullptr) return false;
  WEBBROWSER_TRACE("WebBrowser - SimulateMouseDown - X %d Y %d Modifiers %d", x, y, modifiers);
  return engine->SimulateMouseDown(browser, x, y, modifiers);
}

bool WebBrowser_SimulateMouseUp(WebBrowserObject *browser, int32_t x, int32_t y,
                                int32_t modifiers) {
  const WebBrowserInterface *engine = WEBBROWSER_VIEW(browser);
  if (engine == nullptr) return false;
  WEBBROWSER_TRACE("WebBrowser - SimulateMouseUp - X %d Y %d Modifiers %d", x, y, modifiers);
  return engine->SimulateMouseUp(browser, x, y, modifiers);
}

// Unlike the other mouse calls this one has no modifiers, so held keys or buttons do not reach the
// engine with a wheel event.
bool WebBrowser_SimulateMouseWheel(WebBrowserObject *browser, int32_t x, int32_t y,
                                   int32_t delta) {
  const WebBrowserInterface *engine = WEBBROWSER_VIEW(browser);
  if (engine == nullptr) return false;
  WEBBROWSER_TRACE("WebBrowser - SimulateMouseWheel - X %d Y %d Delta %d", x, y, delta);
  return engine->SimulateMouseWheel(browser, x, y, delta);
}

// The edit commands take only the browser and log only their name.
#define WEBBROWSER_EDIT_CALL(Name)                                \
  bool WebBrowser_##Name(WebBrowserObject *browser) {             \
    const WebBrowserInterface *engine = WEBBROWSER_VIEW(browser); \
    if (engine == nullptr) return false;                          \
    WEBBROWSER_TRACE("WebBrowser - " #Name);                      \
    return engine->Name(browser);                                 \
  }

// These names must match the table's entries exactly, because the macro uses them as members; a
// new edit command needs an entry in WebBrowserInterface and a declaration in the header as well.
WEBBROWSER_EDIT_CALL(SimulateUndo)
WEBBROWSER_EDIT_CALL(SimulateRedo)
WEBBROWSER_EDIT_CALL(SimulateCut)
WEBBROWSER_EDIT_CALL(SimulateCopy)
WEBBROWSER_EDIT_CALL(SimulatePaste)
WEBBROWSER_EDIT_CALL(SimulateSelectAll)

/*
 * Answers the calls of WebBrowserInterface without a real browser: the entries log a line of text,
 * and the setters choose what they answer and when a view exists. Code under test takes the table
 * from RecordingEngine_Table, makes browsers with NewBrowser and ends them with DeleteBrowser, and
 * the test reads the lines from RecordingEngine_Calls. Log, settings and the set of live browsers
 * sit in one global, so tests in the same process share them and need RecordingEngine_Reset in
 * between to start from the defaults.
 */
#include "tests/support/recording_engine.h"

#include <cstdio>
#include <set>

// The engine's state of one browser. Embed sets embedded or embed_pending, depending on the
// embed_later setting, and RecordingEngine_FinishEmbed turns pending into embedded. The pointers
// are kept as received and are not owned.
struct WebBrowserObject {
  int id;
  bool embedded;
  bool embed_pending;
  SkinWindow *window;
  Dictionary *config;
  void *paint_context;
  WebBrowserPaintCallback paint;
};

namespace {

struct RecordingState {
  std::vector<std::string> calls;
  // Held by pointer and not by name, since names can repeat after a reset.
  std::set<WebBrowserObject *> live;
  int next_id = 1;
  bool answer = true;
  bool embed_later = false;
  bool keep_view = false;
};

RecordingState g_recording;

std::string Flag(bool value) { return value ? "1" : "0"; }

// Builds a line such as "SetSize(browser1, 800, 600)". Without a browser the rest stands alone,
// and without both the brackets are empty, as in "RunMessageLoop()". An empty rest drops the comma
// too, so navigating to an empty URL shows as "Navigate(browser1)".
void Record(const std::string &entry, WebBrowserObject *browser, const std::string &rest = "") {
  std::string line = entry + "(";
  if (browser != nullptr) line += RecordingEngine_Name(browser);
  if (!rest.empty()) line += (browser != nullptr ? ", " : "") + rest;
  g_recording.calls.push_back(line + ")");
}

bool Answer() { return g_recording.answer; }

std::string Ints(std::initializer_list<int32_t> values) {
  std::string text;
  for (int32_t value : values) text += (text.empty() ? "" : ", ") + std::to_string(value);
  return text;
}

bool Embed(WebBrowserObject *browser, SkinWindow *window, Dictionary *config) {
  Record("Embed", browser,
         RecordingEngine_PointerText(window) + ", " + RecordingEngine_PointerText(config));
  // Stored before the answer is looked at, so a test can inspect the arguments of a refused call
  // as well. A refusal leaves both view flags as they were.
  browser->window = window;
  browser->config = config;
  if (!g_recording.answer) return false;
  if (g_recording.embed_later)
    browser->embed_pending = true;
  else
    browser->embedded = true;
  return true;
}

// Tells the view state and not the set answer, so after a delayed Embed of a new browser it stays
// false until RecordingEngine_FinishEmbed.
bool IsEmbedded(WebBrowserObject *browser) {
  Record("IsEmbedded", browser);
  return browser->embedded;
}

bool Unembed(WebBrowserObject *browser) {
  Record("Unembed", browser);
  // With keep_view a pending embed survives too and can still be finished. Without it the view
  // goes even when the answer is false: the answer is what the caller hears, not what happened.
  if (g_recording.keep_view) return Answer();
  browser->embedded = false;
  browser->embed_pending = false;
  return Answer();
}

bool Navigate(WebBrowserObject *browser, const char *url) {
  Record("Navigate", browser, url);
  return Answer();
}

void NotifyMoveOrResizeStarted(WebBrowserObject *browser) {
  Record("NotifyMoveOrResizeStarted", browser);
}

bool Hide(WebBrowserObject *browser) {
  Record("Hide", browser);
  return Answer();
}

void Show(WebBrowserObject *browser) { Record("Show", browser); }

bool SetSize(WebBrowserObject *browser, int32_t width, int32_t height) {
  Record("SetSize", browser, Ints({width, height}));
  return Answer();
}

void SetDpi(WebBrowserObject *browser, int32_t dpi_x, int32_t dpi_y) {
  Record("SetDpi", browser, Ints({dpi_x, dpi_y}));
}

void WasHidden(WebBrowserObject *browser, bool hidden) {
  Record("WasHidden", browser, Flag(hidden));
}

void Invalidate(WebBrowserObject *browser) { Record("Invalidate", browser); }

void SetCursorChangeAllowed(WebBrowserObject *browser, bool allowed) {
  Record("SetCursorChangeAllowed", browser, Flag(allowed));
}

bool IsCursorChangeAllowed(WebBrowserObject *browser, bool *allowed) {
  Record("IsCursorChangeAllowed", browser, RecordingEngine_PointerText(allowed));
  // The result is true whatever the answer is and whatever SetCursorChangeAllowed was given
  // before.
  if (allowed != nullptr) *allowed = true;
  return Answer();
}

void Reserved() { Record("Reserved", nullptr); }

bool SimulateFocus(WebBrowserObject *browser, bool focused) {
  Record("SimulateFocus", browser, Flag(focused));
  return Answer();
}

void SimulateCaptureLost(WebBrowserObject *browser) { Record("SimulateCaptureLost", browser); }

// #Name makes the logged text from the function's own name, so the two can't drift apart. The flag
// is logged between the numbers, in parameter order: key 65, character 97, not extended, modifiers
// 2 gives "SimulateKeyDown(browser1, 65, 97, 0, 2)".
#define RECORDING_KEY_ENTRY(Name)                                                           \
  bool Name(WebBrowserObject *browser, int32_t virtual_key, int32_t character, bool extended, \
            int32_t modifiers) {                                                            \
    Record(#Name, browser,                                                                  \
           Ints({virtual_key, character}) + ", " + Flag(extended) + ", " + Ints({modifiers})); \
    return Answer();                                                                        \
  }

RECORDING_KEY_ENTRY(SimulateKeyDown)
RECORDING_KEY_ENTRY(SimulateKeyUp)
RECORDING_KEY_ENTRY(SimulateCharacter)

bool SimulateMouseMove(WebBrowserObject *browser, int32_t x, int32_t y, int32_t modifiers,
                       bool leave) {
  Record("SimulateMouseMove", browser, Ints({x, y, modifiers}) + ", " + Flag(leave));
  return Answer();
}

bool SimulateMouseDown(WebBrowserObject *browser, int32_t x, int32_t y, int32_t modifiers) {
  Record("SimulateMouseDown", browser, Ints({x, y, modifiers}));
  return Answer();
}

bool SimulateMouseUp(WebBrowserObject *browser, int32_t x, int32_t y, int32_t modifiers) {
  Record("SimulateMouseUp", browser, Ints({x, y, modifiers}));
  return Answer();
}

bool SimulateMouseWheel(WebBrowserObject *browser, int32_t x, int32_t y, int32_t delta) {
  Record("SimulateMouseWheel", browser, Ints({x, y, delta}));
  return Answer();
}

#define RECORDING_EDIT_ENTRY(Name)          \
  bool Name(WebBrowserObject *browser) {    \
    Record(#Name, browser);                 \
    return Answer();                        \
  }

RECORDING_EDIT_ENTRY(SimulateUndo)
RECORDING_EDIT_ENTRY(SimulateRedo)
RECORDING_EDIT_ENTRY(SimulateCut)
RECORDING_EDIT_ENTRY(SimulateCopy)
RECORDING_EDIT_ENTRY(SimulatePaste)
RECORDING_EDIT_ENTRY(SimulateSelectAll)

bool InvokeScriptCallback(WebBrowserObject *browser, const char *callback_id, const char *json) {
  Record("InvokeScriptCallback", browser, std::string(callback_id) + ", " + json);
  return Answer();
}

bool SetPaintCallback(WebBrowserObject *browser, void *context,
                      WebBrowserPaintCallback callback) {
  Record("SetPaintCallback", browser,
         RecordingEngine_PointerText(context) + ", " +
             RecordingEngine_PointerText(reinterpret_cast<const void *>(callback)));
  // A null callback replaces the earlier one, after which RecordingEngine_Paint returns false. The
  // context is only handed back to the callback, never read here.
  browser->paint_context = context;
  browser->paint = callback;
  return Answer();
}

WebBrowserObject *NewBrowser() {
  auto *browser = new WebBrowserObject{g_recording.next_id++, false, false, nullptr,
                                       nullptr,               nullptr, nullptr};
  g_recording.live.insert(browser);
  Record("NewBrowser", nullptr, RecordingEngine_Name(browser));
  return browser;
}

void DeleteBrowser(WebBrowserObject **browser) {
  // Has to come before the delete, since the name is read from the object. A null *browser passes
  // through all the steps and is logged as "DeleteBrowser()".
  Record("DeleteBrowser", *browser);
  g_recording.live.erase(*browser);
  delete *browser;
  *browser = nullptr;
}

bool RunMessageLoop() {
  Record("RunMessageLoop", nullptr);
  return Answer();
}

bool QuitMessageLoop() {
  Record("QuitMessageLoop", nullptr);
  return Answer();
}

bool InitEngine(const char *library_path) {
  // The quotes keep an empty path visible in the log, as InitEngine("").
  Record("InitEngine", nullptr, std::string("\"") + library_path + "\"");
  return Answer();
}

bool ShutdownEngine() {
  Record("ShutdownEngine", nullptr);
  return Answer();
}

// Filled by position, so the order must match the members of WebBrowserInterface. Entries with the
// same signature, such as SimulateCut and SimulateCopy, could be swapped without a compile error.
// The 0 is the place of RunsDialogsOnThread, which RecordingEngine_Table overwrites, so the table
// can't be const.
WebBrowserInterface g_table = {
    Embed,
    IsEmbedded,
    0,
    Unembed,
    Navigate,
    NotifyMoveOrResizeStarted,
    Hide,
    Show,
    SetSize,
    SetDpi,
    WasHidden,
    Invalidate,
    SetCursorChangeAllowed,
    IsCursorChangeAllowed,
    Reserved,
    SimulateFocus,
    SimulateCaptureLost,
    SimulateKeyDown,
    SimulateKeyUp,
    SimulateCharacter,
    SimulateMouseMove,
    SimulateMouseDown,
    SimulateMouseUp,
    SimulateMouseWheel,
    SimulateUndo,
    SimulateRedo,
    SimulateCut,
    SimulateCopy,
    SimulatePaste,
    SimulateSelectAll,
    InvokeScriptCallback,
    SetPaintCallback,
    NewBrowser,
    DeleteBrowser,
    RunMessageLoop,
    QuitMessageLoop,
    InitEngine,
    ShutdownEngine,
};

} // namespace

// Callers share the one table, so a later call with another byte also changes what an earlier
// pointer shows.
const WebBrowserInterface *RecordingEngine_Table(uint8_t runs_dialogs_on_thread) {
  g_table.RunsDialogsOnThread = runs_dialogs_on_thread;
  return &g_table;
}

// The live set is left alone, so browsers from before still count in RecordingEngine_LiveBrowsers,
// and a new "browser1" can share its name with an older one in the log.
void RecordingEngine_Reset() {
  g_recording.calls.clear();
  g_recording.next_id = 1;
  g_recording.answer = true;
  g_recording.embed_later = false;
  g_recording.keep_view = false;
}

// The reference follows the log as it grows and is cleared; copy the vector to compare before and
// after.
const std::vector<std::string> &RecordingEngine_Calls() { return g_recording.calls; }

void RecordingEngine_ClearCalls() { g_recording.calls.clear(); }

std::string RecordingEngine_PointerText(const void *pointer) {
  char text[32];
  snprintf(text, sizeof(text), "%p", pointer);
  return text;
}

std::string RecordingEngine_Name(WebBrowserObject *browser) {
  return "browser" + std::to_string(browser->id);
}

void RecordingEngine_SetAnswer(bool answer) { g_recording.answer = answer; }

void RecordingEngine_SetEmbedLater(bool later) { g_recording.embed_later = later; }

void RecordingEngine_SetKeepView(bool keep) { g_recording.keep_view = keep; }

// Unembed clears the pending flag unless keep_view is set, so finishing after it returns false and
// no view appears late.
bool RecordingEngine_FinishEmbed(WebBrowserObject *browser) {
  if (!browser->embed_pending) return false;
  browser->embed_pending = false;
  browser->embedded = true;
  return true;
}

SkinWindow *RecordingEngine_EmbedWindow(WebBrowserObject *browser) { return browser->window; }

Dictionary *RecordingEngine_EmbedConfig(WebBrowserObject *browser) { return browser->config; }

bool RecordingEngine_Paint(WebBrowserObject *browser, const uint32_t *pixels, int32_t width,
                           int32_t height) {
  if (browser->paint == nullptr) return false;
  // The size goes in bytes, four for each uint32_t pixel: a frame of 10 by 2 gives 80. The frame
  // is not logged, and the browser needs no view to receive it.
  browser->paint(browser, browser->paint_context, pixels, width * height * 4, width, height);
  return true;
}

int RecordingEngine_LiveBrowsers() { return static_cast<int>(g_recording.live.size()); }

// The IE engine's operation table in server mode (see browser/ie/iewindow.h).
#include "browser/ie/iewindow.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "browser/edge/edgewebbrowserax.h"
#include "browser/ie/iepopup.h"
#include "browser/ie/iewindowbrowser.h"
#include "browser/webview.h"
#include "browser/webbrowserslots.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/linux/clock.h"
#include "core/linux/nativeui.h"
#include "core/str.h"
#include "core/url.h"
#include "core/webget.h"
#include "skin/skinapp.h"
#include "skin/skinwindow.h"
#include "workflow/workflowapp.h"

// Implements the table of operations through which a skin window drives its IE view.
// IEWindow_GetInterface hands out the table; its functions check the object's class, then pass the
// work to the IEWindowBrowser that IEWindow_Embed made, and several do nothing while there is
// none. IEWindow_Navigate also records the page address that later decides which pages may
// register. Popups sit in a linked list on the window, and each holds a reference to it, so the
// window outlives them. IEWindow_Init sets the host macros, flushes the cache and checks the
// required version; IEWindow_Shutdown flushes again.
static const char kModule[] = "browser/ie/iewindow";

namespace {

// WebKit stands for the newest control the skins know.
constexpr int32_t kNewestControl = 11;
// Used when the configuration has no readable "ie.minVersion"; 11 >= 9, so the check in
// IEWindow_Init then passes.
constexpr int32_t kDefaultMinimum = 9;

// The same rule as IEWindow_IsRegistrationAllowed, for the page.
const char kRegistrationScript[] = R"JS(function (registration, address) {
    if (address === null || address === undefined) return false;
    if (registration === null) return true;
    address = String(address);
    var n = address.search(/[#?]/);
    if (n < 0) n = address.length;
    function lower(text) { return text.replace(/[A-Z]/g, function (c) { return c.toLowerCase(); }); }
    return lower(address.substring(0, n)) === lower(registration.substring(0, n));
  })JS";

// Table functions receive the general object type; the class id is checked before the cast, so
// that an object of another engine is not read as an IEWindow.
IEWindow *Checked(WebBrowserObject *object, int line) {
  Class_CheckObject(kModule, line, object, IEWINDOW_CLASS_ID);
  return reinterpret_cast<IEWindow *>(object);
}

// A macro, so that __LINE__ names the calling function's line in a failed check and not the line
// of Checked.
#define IE_WINDOW(object) Checked((object), __LINE__)

// Shared by the six editing commands. Without a control the command is dropped and the answer is
// still true.
bool Exec(WebBrowserObject *object, const char *command) {
  IEWindow *window = IE_WINDOW(object);
  if (window->browser_object_ != nullptr)
    IEWindowBrowser_ExecCommand(window->browser_object_, command);
  return true;
}

// The entries this engine has no use for.
bool NoHide(WebBrowserObject *) { return true; }

const WebBrowserInterface kTable = {
    IEWindow_Embed, IEWindow_IsEmbedded, 1, IEWindow_Unembed, IEWindow_Navigate,
    WebBrowserSlot_NoNotice, NoHide, WebBrowserSlot_NoNotice, IEWindow_SetSize, IEWindow_SetDpi,
    WebBrowserSlot_NoHidden, WebBrowserSlot_NoNotice, WebBrowserSlot_NoCursor,
    WebBrowserSlot_NoCursorQuery, WebBrowserSlot_NoReserved, WebBrowserSlot_NoFocus,
    WebBrowserSlot_NoNotice, WebBrowserSlot_NoKey, WebBrowserSlot_NoKey, WebBrowserSlot_NoKey,
    WebBrowserSlot_NoMove, WebBrowserSlot_NoButton, WebBrowserSlot_NoButton,
    WebBrowserSlot_NoButton, IEWindow_SimulateUndo, IEWindow_SimulateRedo, IEWindow_SimulateCut,
    IEWindow_SimulateCopy, IEWindow_SimulatePaste, IEWindow_SimulateSelectAll,
    IEWindow_InvokeScriptCallback, IEWindow_SetPaintCallback, IEWindow_New, IEWindow_Delete,
    IEWindow_RunMessageLoop, IEWindow_QuitMessageLoop, IEWindow_Init, IEWindow_Shutdown,
};

// The data one flush hands to each control. The host text is borrowed from a local buffer of
// IEWindow_FlushCache and is valid only while that function runs.
struct FlushRun {
  double started;
  const char *host;
};

// Runs when one control's removal is finished, and frees the start time that FlushOne allocated
// for it.
void OnFlushed(void *context, int32_t removed, int32_t checked) {
  auto *started = static_cast<double *>(context);
  KVT_LOG(LOG_DEBUG, 0, "Browser cache flushed (%d removed) (%d checked) (%.2f seconds)", removed,
          checked, Time_GetMonotonicSeconds() - *started);
  delete started;
}

void FlushOne(void *context, IEWindowBrowser *control) {
  auto *run = static_cast<FlushRun *>(context);
  // Each control gets its own copy of the start time, because its removal may finish after
  // IEWindow_FlushCache has returned and the FlushRun is gone.
  auto *started = new double(run->started);
  // Ownership depends on the answer: after true OnFlushed frees the copy, after false no callback
  // is expected and it is freed here.
  if (!control->view->RemoveCachedData(run->host, OnFlushed, started)) delete started;
}

} // namespace

const WebBrowserInterface *IEWindow_GetInterface() { return &kTable; }

const char *IEWindow_GetRegistrationScript() { return kRegistrationScript; }

// Fills the setup, lets the control be made, then applies settings that need a living control.
// Both the skin window and the configuration may be null: the view then has no parent and an empty
// window id, or script errors stay suppressed.
bool IEWindow_Embed(WebBrowserObject *object, SkinWindow *skin_window, Dictionary *config) {
  IEWindow *window = IE_WINDOW(object);
  IEWindowBrowserSetup setup;
  setup.parent = skin_window ? SkinWindow_GetHandle(skin_window) : nullptr;
  setup.skin_window = skin_window;
  setup.window_id = skin_window ? skin_window->header.InstanceId : "";
  setup.config = config;
  setup.owner = window;
  window->window = setup.parent;
  // A view that cannot be made ends in an abort, not in a false result, so the lines below may use
  // the control unchecked.
  if (!IEWindowBrowser_Embed(setup, &window->browser_object_))
    KVT_ABORT("Assertion failed (%s) Unable to embed web browser", "self->browser_object_");
  bool debug = false;
  if (config != nullptr) Dictionary_GetBooleanPath(config, "ie.debug", &debug);
  IEWindowBrowser_SetScriptErrorsSuppressed(window->browser_object_, !debug);
  // The engine's agent is read only while the program has none, so a configured one is kept and
  // later windows skip the query.
  if (WebGet_GetUserAgent()[0] == '\0') IEWindow_ReadUserAgent(window->browser_object_);
  return true;
}

bool IEWindow_ReadUserAgent(IEWindowBrowser *control) {
  char agent[1024];
  if (control == nullptr || !control->view->GetUserAgent(agent, sizeof(agent))) {
    KVT_LOG(LOG_DEBUG, 0, "Unable to retrieve User-Agent: [E:%d]", 0);
    return false;
  }
  // The agent is handed to the Edge host's function, so both engines share one rule for adopting
  // it.
  EdgeWebBrowserAx_OnUserAgent(agent);
  return true;
}

bool IEWindow_IsEmbedded(WebBrowserObject *object) {
  return IE_WINDOW(object)->browser_object_ != nullptr;
}

// Closes the popups and the control but keeps the IEWindow itself. Without a control it has
// nothing to do and answers true.
bool IEWindow_Unembed(WebBrowserObject *object) {
  IEWindow *window = IE_WINDOW(object);
  if (window->browser_object_ == nullptr) return true;
  // Popups share the view's context: they go first, at once.
  while (window->first_popup != nullptr) IEPopup_OnDestroy(window->first_popup->popup);
  return IEWindowBrowser_Close(&window->browser_object_);
}

// Records the address without query and fragment, then starts the load. The record is replaced
// first, so that a registration made by the new page is compared with its own address and not with
// the former one.
bool IEWindow_Navigate(WebBrowserObject *object, const char *url) {
  IEWindow *window = IE_WINDOW(object);
  KVT_CHECK_POINTER(window->browser_object_);
  KVT_CHECK_POINTER(url);
  if (window->registration_address != nullptr) String_Free(&window->registration_address);
  const char *end = nullptr;
  int32_t length = String_FindAnyChar(url, "?#", &end) ? static_cast<int32_t>(end - url)
                                                      : static_cast<int32_t>(strlen(url));
  // The count passed includes the terminating zero, hence the added 1.
  String_DuplicateN(url, length + 1, &window->registration_address);
  IEWindowBrowser_CallFunction(window->browser_object_, window->registration_address);
  return IEWindowBrowser_Navigate(window->browser_object_, url);
}

// Asks the control for its present size first and passes on only a real change. Without a control
// the size is dropped and the answer is true.
bool IEWindow_SetSize(WebBrowserObject *object, int32_t width, int32_t height) {
  IEWindow *window = IE_WINDOW(object);
  if (window->browser_object_ == nullptr) return true;
  int32_t now_width = 0, now_height = 0;
  IEWindowBrowser_GetSize(window->browser_object_, &now_width, &now_height);
  if (now_width != width || now_height != height)
    IEWindowBrowser_SetSize(window->browser_object_, width, height);
  return true;
}

// Only the horizontal value sets the zoom; the vertical one is ignored. A value that arrives
// before the control exists is not kept.
void IEWindow_SetDpi(WebBrowserObject *object, int32_t dpi_x, int32_t) {
  IEWindow *window = IE_WINDOW(object);
  if (window->browser_object_ != nullptr) IEWindowBrowser_SetZoom(window->browser_object_, dpi_x);
}

bool IEWindow_SimulateUndo(WebBrowserObject *object) { return Exec(object, "Undo"); }
bool IEWindow_SimulateRedo(WebBrowserObject *object) { return Exec(object, "Redo"); }
bool IEWindow_SimulateCut(WebBrowserObject *object) { return Exec(object, "Cut"); }
bool IEWindow_SimulateCopy(WebBrowserObject *object) { return Exec(object, "Copy"); }
bool IEWindow_SimulatePaste(WebBrowserObject *object) { return Exec(object, "Paste"); }
bool IEWindow_SimulateSelectAll(WebBrowserObject *object) { return Exec(object, "SelectAll"); }

// Calls the page's DispatchInteropCallback with the id and the JSON as two arguments. False
// without a control, so the caller can tell that the page was not reached.
bool IEWindow_InvokeScriptCallback(WebBrowserObject *object, const char *callback_id,
                                   const char *json) {
  IEWindow *window = IE_WINDOW(object);
  KVT_CHECK_POINTER(callback_id);
  KVT_CHECK_POINTER(json);
  if (window->browser_object_ == nullptr) return false;
  return IEWindowBrowser_ExecuteScript(window->browser_object_, "DispatchInteropCallback",
                                       callback_id, json);
}

// Replaces the former pair. The context stays the caller's: IEWindow_OnDelete does not free it.
bool IEWindow_SetPaintCallback(WebBrowserObject *object, void *context,
                               WebBrowserPaintCallback callback) {
  IEWindow *window = IE_WINDOW(object);
  window->paint_context = context;
  window->paint = callback;
  return true;
}

// IEWindow_OnDelete is registered as the function that frees the object when its last reference is
// released.
WebBrowserObject *IEWindow_New() {
  IEWindow *window = KVT_CLASS_CREATE(IEWindow, IEWINDOW_CLASS_ID, IEWindow_OnDelete);
  return reinterpret_cast<WebBrowserObject *>(window);
}

// Gives up one reference and clears the caller's pointer; the window lives on while a popup still
// holds it. Deleting without IEWindow_Unembed therefore keeps the view until the last popup is
// gone.
void IEWindow_Delete(WebBrowserObject **object) {
  if (object == nullptr || *object == nullptr) return;
  IE_WINDOW(*object);
  Class_Release(object);
  *object = nullptr;
}

// No popup needs closing here, since each one with this owner holds a reference and the count
// could not have run out before.
void IEWindow_OnDelete(void *object_address) {
  auto **address = static_cast<IEWindow **>(object_address);
  IEWindow *window = *address;
  KVT_CHECK_CLASS(window, IEWINDOW_CLASS_ID);
  if (window->browser_object_ != nullptr) IEWindowBrowser_Close(&window->browser_object_);
  if (window->registration_address != nullptr) String_Free(&window->registration_address);
  // Clearing the class id before the memory is freed lets a late use of the pointer fail the class
  // check while the memory is not yet reused.
  window->header.ClassId = 0;
  KVT_FREE(window);
  *address = nullptr;
}

bool IEWindow_RunMessageLoop() { return WebView_RunMainLoop(); }
bool IEWindow_QuitMessageLoop() { return WebView_QuitMainLoop(); }

// The macros are set before the version check, so they are defined even when the answer is false
// and the host refuses to run.
bool IEWindow_Init(const char *) {
  char version[120] = "";
  WebView_GetEngineVersion(version, sizeof(version));
  const char *dot = strchr(version, '.');
  char major[64] = "";
  // The size passed counts the terminating zero: for "2.44.1" the dot is at 1, the size is 2 and
  // "2" is copied. A version without a dot is taken whole, as far as the buffer holds it.
  String_Copy(major, version, dot == nullptr ? static_cast<int32_t>(sizeof(major))
                                             : static_cast<int32_t>(dot - version + 1));
  WorkflowApp_AddMacro("host", "IE");
  WorkflowApp_AddMacro("hostVersion", version);
  WorkflowApp_AddMacro("hostMajorVersion", major);
  KVT_LOG(LOG_INFO, 0, "Web engine - %s %s (pages from the skin web server)",
          WebView_GetEngineName(), version);
  IEWindow_FlushCache();
  int32_t minimum = kDefaultMinimum;
  Dictionary *config = WorkflowApp_GetConfig();
  // Resets the value on a failed read, so that the default does not depend on what the read left
  // behind.
  if (config != nullptr && !Dictionary_GetInt32Path(config, "ie.minVersion", &minimum))
    minimum = kDefaultMinimum;
  // With a configured minimum of 11 the check passes; with 12 the user sees a message box and the
  // answer is false.
  if (kNewestControl >= minimum) return true;
  // The "11" in this message is a text of its own and must be changed together with
  // kNewestControl.
  KVT_LOG(LOG_ERROR, 0, "A newer version of Internet Explorer is required to run (%s != %d)",
          "11", minimum);
  NativeUI_MessageBox(nullptr, "Host_IEVersionFail", "Host", 0);
  return false;
}

// True in every case, as IEWindow_FlushCache has no failing path; removals it started are not
// waited for.
bool IEWindow_Shutdown() { return IEWindow_FlushCache(); }

void IEWindow_AddRef(IEWindow *window) { Class_AddRef(window); }

// Appends at the tail, so the list keeps the order of opening. The zeroed memory already gives the
// new entry a null next, which marks the end. The reference is taken by IEPopup_SetOwner, not
// here.
void IEWindow_AddPopup(IEWindow *window, IEPopup *popup) {
  auto *entry = static_cast<IEWindowPopupEntry *>(KVT_ALLOC(sizeof(IEWindowPopupEntry), MEMORY_ZERO));
  if (entry == nullptr) return;
  entry->popup = popup;
  entry->previous = window->last_popup;
  if (window->last_popup != nullptr) window->last_popup->next = entry;
  else window->first_popup = entry;
  window->last_popup = entry;
  window->popup_count++;
}

// Unlinks and frees the entry only; the popup and its reference remain the caller's. A popup that
// is not in the list changes nothing.
void IEWindow_RemovePopup(IEWindow *window, IEPopup *popup) {
  for (IEWindowPopupEntry *entry = window->first_popup; entry != nullptr; entry = entry->next) {
    if (entry->popup != popup) continue;
    // A missing neighbour means the entry was the head or the tail, so the window's own pointer is
    // moved instead.
    if (entry->previous != nullptr) entry->previous->next = entry->next;
    else window->first_popup = entry->next;
    if (entry->next != nullptr) entry->next->previous = entry->previous;
    else window->last_popup = entry->previous;
    window->popup_count--;
    KVT_FREE(entry);
    return;
  }
}

// Tells whether a page at this address may register with the window. A null address is refused
// before anything else; without a window or before the first navigation any other address is
// accepted.
bool IEWindow_IsRegistrationAllowed(IEWindow *window, const char *address) {
  if (address == nullptr) {
    KVT_LOG(LOG_DEBUG, 0, "Skipping registration on (%s)", "null");
    return false;
  }
  if (window == nullptr || window->registration_address == nullptr) return true;
  const char *end = nullptr;
  int32_t length = String_FindAnyChar(address, "#?", &end) ? static_cast<int32_t>(end - address)
                                                            : static_cast<int32_t>(strlen(address));
  if (String_EqualsNIgnoreCase(address, window->registration_address, length)) return true;
  KVT_LOG(LOG_DEBUG, 0, "Skipping registration on (%s)", address);
  return false;
}

// False means the message was not consumed, which is also the answer without a window or control.
bool IEWindow_TranslateAccelerator(IEWindow *window, const void *message) {
  return window != nullptr && window->browser_object_ != nullptr &&
         IEWindowBrowser_TranslateAccelerator(window->browser_object_, message);
}

// Removes the content host's cached data through each living control. It only starts the removals;
// their results are logged later, one line for each control, by OnFlushed.
bool IEWindow_FlushCache() {
  FlushRun run;
  run.started = Time_GetMonotonicSeconds();
  char host[1024] = "";
  const char *content = SkinApp_GetContentUrl();
  const char *start = strstr(content, "://");
  if (start != nullptr) {
    String_Copy(host, start + 3, sizeof(host));
    host[strcspn(host, ":/")] = '\0';
  }
  run.host = host;
  bool any = false;
  // A first pass only finds out whether a control exists, so that a flush with nothing to do still
  // logs its line with zero counts.
  IEWindowBrowser_ForEach(&any, [](void *seen, IEWindowBrowser *) { *static_cast<bool *>(seen) = true; });
  if (!any || host[0] == '\0') {
    KVT_LOG(LOG_DEBUG, 0, "Browser cache flushed (%d removed) (%d checked) (%.2f seconds)", 0, 0,
            Time_GetMonotonicSeconds() - run.started);
    return true;
  }
  IEWindowBrowser_ForEach(&run, FlushOne);
  return true;
}

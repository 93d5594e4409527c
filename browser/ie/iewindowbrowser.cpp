// The container of one skinned window's view (see browser/ie/iewindowbrowser.h).
#include "browser/ie/iewindowbrowser.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "browser/edge/edgewebbrowserax.h"
#include "browser/ie/iepopup.h"
#include "browser/ie/iewindow.h"
#include "core/challenge.h"
#include "core/core-class.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/linux/nativeui.h"
#include "core/str.h"
#include "skin/skinapp.h"
#include "skin/skinwindow.h"

static const char kModule[] = "browser/ie/iewindowbrowser";

namespace {

const char kScriptErrorHandler[] = "kvtScriptError";
// The control showed no scroll bars (its host flags asked for none).
const char kNoScrollBars[] = "::-webkit-scrollbar { display: none !important; }";

// Shared by every container and, like the rest of this code, used on the main thread without a
// lock.
struct IEWindowBrowserGlobals {
  // NULL stands for DefaultView. IEWindowBrowser_Create reads it at each call, so a replaced
  // factory affects only views made afterwards.
  IEWebViewFactory make_view = nullptr;
  // Borrowed pointers to the containers whose creation succeeded; IEWebBrowser_Release takes each
  // one out again.
  std::vector<IEWindowBrowser *> live;
};

IEWindowBrowserGlobals g_iebrowser;

// NULL becomes the bare literal null while an empty text becomes a pair of quotes, so the script
// can tell "no registration address" from an empty one.
void AppendJsonString(std::string *out, const char *text) {
  if (text == nullptr) {
    *out += "null";
    return;
  }
  out->push_back('"');
  // Without the escaping, a quote or backslash in the address would end the literal early and
  // break the whole shim.
  Json_AppendEscaped(out, text, static_cast<int32_t>(strlen(text)));
  out->push_back('"');
}

// The page's script errors go to the "kvtScriptError" handler; only the top
// frame of an allowed document gets NativeInterop. Each operation is one
// synchronous request to the skin web server's instance routes, whose status
// carries the outcome.
const char kShimBody[] = R"JS(
  var handlers = window.webkit && window.webkit.messageHandlers;
  if (handlers && handlers.kvtScriptError) {
    window.addEventListener('error', function (e) {
      try {
        handlers.kvtScriptError.postMessage({errorLine: e.lineno | 0,
            errorCharacter: e.colno | 0, errorCode: 0, errorMessage: String(e.message),
            errorUrl: String(e.filename)});
      } catch (ignored) {}
    });
  }
  if (window.top !== window || !allowed(registration, location.href)) return;
  function utf8Length(text) {
    try { return unescape(encodeURIComponent(text)).length; } catch (e) { return 0; }
  }
  // Texts that fit the native buffers (terminator included).
  function fits(text, size) {
    if (typeof text !== 'string') return false;
    var n = utf8Length(text);
    return n === 0 || n + 1 < size;
  }
  function send(method, path, body) {
    var request = new XMLHttpRequest();
    request.open(method, content + 'instances/' + path, false);
    try { request.send(body); } catch (e) { return {status: 0, responseText: ''}; }
    return request;
  }
  // The server decodes, expands and resolves the path before it routes it:
  // an id with a "." or ".." segment, a macro brace, a backslash or a NUL
  // would leave the instance routes, so no instance can have it here.
  function idPath(id) {
    if (/[\u0000\\{]/.test(id) || id.split('/').some(function (part) {
          return part === '.' || part === '..';
        }))
      return null;
    try { return encodeURIComponent(id); } catch (e) { return null; }
  }
  function refused(name) { return new TypeError('NativeInterop.' + name + ': invalid argument'); }
  var api = {};
  api.createInstance = function (typeName, id) {
    if (!fits(typeName, 320)) return null;
    var body = {typename: typeName, window: windowId};
    if (typeof id === 'string' && id !== '' && fits(id, 36)) body.instanceId = id;
    var request = send('POST', '', JSON.stringify(body));
    return request.status === 201 ? request.responseText : null;
  };
  api.hasInstance = function (id) {
    if (!fits(id, 36)) throw refused('hasInstance');
    var path = idPath(id);
    if (!path) return false;
    return send('HEAD', path, null).status === 200;
  };
  api.releaseInstance = function (id) {
    if (!fits(id, 36)) throw refused('releaseInstance');
    var path = idPath(id);
    if (!path) return undefined;
    return send('DELETE', path, null).status === 200 ? null : undefined;
  };
  api.invoke = function (id, binding) {
    if (!fits(id, 36) || typeof binding !== 'string') return null;
    var path = idPath(id);
    if (!path) return null;
    var request = send('POST', path, binding);
    return request.status === 200 ? request.responseText : null;
  };
  Object.defineProperty(window, 'NativeInterop', {value: api, configurable: true});
})();
)JS";

// Used when no factory was set; it gives WebView_CreateWebKit the factory's signature.
WebView *DefaultView(const WebViewOptions &options, WebViewEvents *events) {
  return WebView_CreateWebKit(options, events);
}

// Reads a member of the error object: a number as "%d", text as "%s".
void LogErrorField(Dictionary *error, const char *name) {
  // The number is tried first and the text only when that fails. A field that is missing or of
  // another kind logs nothing.
  int32_t number = 0;
  const char *text = nullptr;
  if (Dictionary_GetInt32(error, name, &number))
    KVT_LOG(LOG_DEBUG, 0, "Script error: %s (%d)", name, number);
  else if (Dictionary_GetString(error, name, &text) && text != nullptr)
    KVT_LOG(LOG_DEBUG, 0, "Script error: %s (%s)", name, text);
}

} // namespace

void IEWindowBrowser_SetViewFactory(IEWebViewFactory factory) { g_iebrowser.make_view = factory; }

// Opens the function that the last line of kShimBody closes and calls, so the two must be changed
// together. The four variables written here (registration, windowId, content, allowed) are the
// ones the body reads by name. NULL for the window id or the content address becomes an empty
// text, while a NULL registration stays null.
std::string IEWindowBrowser_BuildShim(const char *registration_address, const char *window_id,
                                      const char *content_url) {
  std::string script = "(function () {\n  var registration = ";
  AppendJsonString(&script, registration_address);
  script += ";\n  var windowId = ";
  AppendJsonString(&script, window_id ? window_id : "");
  script += ";\n  var content = ";
  AppendJsonString(&script, content_url ? content_url : "");
  script += ";\n  var allowed = ";
  script += IEWindow_GetRegistrationScript();
  script += ";";
  script += kShimBody;
  return script;
}

// The fields are filled before the view is made, because the container is handed to the factory as
// the receiver of the view's events.
IEWindowBrowser *IEWindowBrowser_Create(const IEWindowBrowserSetup &setup) {
  auto *made = new IEWindowBrowser();
  made->parent = setup.parent;
  made->skin_window = setup.skin_window;
  made->window_id = setup.window_id;
  made->config = setup.config;
  made->owner = setup.owner;
  WebViewOptions options; // no scheme: the skin web server serves the skin
  IEWebViewFactory make = g_iebrowser.make_view ? g_iebrowser.make_view : DefaultView;
  made->view = make(options, made);
  if (made->view == nullptr || !IEWebBrowser_Activate(made)) {
    // Release copes with both failures: deleting a NULL view does nothing, and the container is
    // not in the live list yet, so the removal there finds nothing.
    IEWebBrowser_Release(made);
    return nullptr;
  }
  // Added last, so IEWindowBrowser_ForEach does not meet a container whose view is missing or not
  // activated.
  g_iebrowser.live.push_back(made);
  return made;
}

// A container without a parent skips the placement and still succeeds. When the placement fails,
// the view is left as it is and the caller has to release the container.
bool IEWebBrowser_Activate(IEWindowBrowser *control) {
  if (control->parent != nullptr && !WebView_PutInWindow(control->view, control->parent))
    return false;
  control->view->SetDeveloperToolsEnabled(false);
  control->view->AddMessageHandler(kScriptErrorHandler);
  IEWindowBrowser_CallFunction(control, nullptr);
  return true;
}

bool IEWindowBrowser_Embed(const IEWindowBrowserSetup &setup, IEWindowBrowser **control) {
  KVT_CHECK_POINTER(control);
  *control = IEWindowBrowser_Create(setup);
  return *control != nullptr;
}

// The container leaves the live list first, so a later cache flush cannot reach freed memory. The
// view goes before the container because the container receives the view's events.
void IEWebBrowser_Release(IEWindowBrowser *control) {
  if (control == nullptr) return;
  auto &live = g_iebrowser.live;
  live.erase(std::remove(live.begin(), live.end(), control), live.end());
  delete control->view;
  delete control;
}

// A pointer that is already NULL counts as closed, so a second close through the same pointer does
// nothing and returns true.
bool IEWindowBrowser_Close(IEWindowBrowser **control) {
  KVT_CHECK_POINTER(control);
  if (*control == nullptr) return true;
  IEWindowBrowser_CallFunctionOnWindow(*control);
  IEWebBrowser_Release(*control);
  *control = nullptr;
  return true;
}

void IEWindowBrowser_CallFunctionOnWindow(IEWindowBrowser *control) {
  // The page keeps running until the view goes: it loses NativeInterop now.
  control->view->RemoveDocumentStartScripts();
  // This works because the shim defines the property with configurable: true; otherwise delete
  // would leave it in place. Removing the start scripts alone would only affect documents loaded
  // later.
  control->view->RunScript("delete window.NativeInterop;");
}

// Start scripts run when a document begins, so the page already shown keeps the shim it has. Call
// this before the navigation that should see the new address.
void IEWindowBrowser_CallFunction(IEWindowBrowser *control, const char *registration_address) {
  WebView *view = control->view;
  // The old shim has to go first, or new documents would run it beside the new one and could still
  // be allowed by the old address.
  view->RemoveDocumentStartScripts();
  view->AddUserStyleSheet(kNoScrollBars);
  // The built text is a temporary that lives until the end of this statement, so the view may read
  // the pointer only during the call.
  view->AddDocumentStartScript(IEWindowBrowser_BuildShim(registration_address,
                                                         control->window_id.c_str(),
                                                         SkinApp_GetContentUrl())
                                   .c_str());
}

// A NULL address fails here without reaching the view.
bool IEWindowBrowser_Navigate(IEWindowBrowser *control, const char *url) {
  return url != nullptr && control->view->Navigate(url);
}

bool IEWindowBrowser_GetSize(IEWindowBrowser *control, int32_t *width, int32_t *height) {
  control->view->GetSize(width, height);
  return true;
}

bool IEWindowBrowser_SetSize(IEWindowBrowser *control, int32_t width, int32_t height) {
  control->view->SetSize(width, height);
  return true;
}

// The divisor is a floating-point number on purpose: 120 gives 1.25, where an integer division
// would give 1. Zero and negative values are refused and leave the zoom unchanged.
bool IEWindowBrowser_SetZoom(IEWindowBrowser *control, int32_t dpi) {
  if (dpi <= 0) return false;
  return control->view->SetZoom(dpi / 96.0);
}

bool IEWindowBrowser_ExecCommand(IEWindowBrowser *control, const char *command) {
  return control->view->ExecuteEditingCommand(command);
}

bool IEWindowBrowser_ExecuteScript(IEWindowBrowser *control, const char *path, const char *first,
                                   const char *second) {
  if (!control->view->CallFunction(path, first, second)) {
    KVT_LOG(LOG_DEBUG, 0, "ScriptExecute error (unable to get function %s)", path ? path : "");
    return false;
  }
  return true;
}

bool IEWindowBrowser_SetScriptErrorsSuppressed(IEWindowBrowser *, bool) { return true; }

bool IEWindowBrowser_TranslateAccelerator(IEWindowBrowser *, const void *) { return false; }

// NULL or text that does not parse logs nothing, and so does JSON that is no object, such as a
// bare number. The reader can go as soon as the buffer is read, but the document must stay until
// the fields are logged, because their texts are read from it in place.
void IEWindowBrowser_LogScriptError(const char *json) {
  Dictionary *document = Dictionary_Create();
  JSON *reader = Json_Create();
  Json_SetDictionary(reader, document);
  bool parsed = json != nullptr &&
                Json_ReadBuffer(reader, json, static_cast<int32_t>(strlen(json)));
  Json_Release(&reader);
  // The document holds the message as its one item: it must be an object.
  DictionaryItem *root = nullptr;
  Dictionary *error = nullptr;
  if (parsed && Dictionary_GetCount(document) == 1 &&
      Dictionary_GetItemAtIndex(document, 0, nullptr, &root) &&
      Dictionary_ItemGetKind(document, root) == DICTIONARY_KIND_DICTIONARY &&
      Dictionary_GetDictionaryAtIndex(document, 0, &error)) {
    for (const char *name :
         {"errorLine", "errorCharacter", "errorCode", "errorMessage", "errorUrl"})
      LogErrorField(error, name);
  }
  Dictionary_Release(&document);
}

// The test needs both bits. An alert's 0x30 shares only 0x20 with the mask and so shows a box,
// while 0x24 itself returns 6 at once.
int32_t IEWindowBrowser_ShowMessage(void *window, const char *text, const char *caption,
                                    uint32_t type) {
  // Yes/no questions (the engine's own "leave this page?") are answered yes.
  if ((type & 0x24) == 0x24) return 6;
  return NativeUI_MessageBox(window, text, caption, type);
}

// Walks a copy of the list, so the function may create containers or release the one it is given
// without upsetting the loop. It must not release a container that is still to come, because the
// copy would keep the stale pointer.
void IEWindowBrowser_ForEach(void *context, void (*function)(void *, IEWindowBrowser *)) {
  std::vector<IEWindowBrowser *> live = g_iebrowser.live;
  for (IEWindowBrowser *control : live) function(context, control);
}

// ---- The view's events -------------------------------------------------------------

void IEWindowBrowser::OnLoadStarted(WebView *, const char *) {
  // A new document: the instances the old one made go with it.
  void *window = Class_ConvertFromInstanceId(window_id.c_str());
  // The shim sends the same window_id with each createInstance. When the id yields no window,
  // there is nothing to remove.
  if (window != nullptr) Interop_RemoveInstances(window);
}

// The result is ignored: a refused document stays loaded and only lacks NativeInterop.
void IEWindowBrowser::OnLoadFinished(WebView *, const char *url) {
  IEWindowBrowser_OnNavigateEvent(this, url);
}

bool IEWindowBrowser_OnNavigateEvent(IEWindowBrowser *control, const char *url) {
  // Stored before the check, so the address is kept for refused documents too; a NULL address is
  // kept as empty text. A container without an owner has no registration rule and gets true.
  control->document_address = url ? url : "";
  // The shim decides by the same rule in the page; this logs a refusal.
  return control->owner == nullptr ||
         IEWindow_IsRegistrationAllowed(control->owner, control->document_address.c_str());
}

// Changes no state: document_address still names the last navigation that completed.
void IEWindowBrowser::OnLoadFailed(WebView *, const char *url, int32_t code) {
  if (Debug_IsVerbose("WebBrowser", 1))
    KVT_LOG(LOG_DEBUG, 0, "WebBrowser - Navigation Error - %s (Code %d)", url, code);
}

// The main window keeps its own title whatever the page sets. For other windows a title that is
// itself a web address is ignored, in any letter case, and the former title stays.
void IEWindowBrowser::OnTitleChanged(WebView *, const char *title) {
  if (skin_window == nullptr || title == nullptr) return;
  if (SkinApp_IsMainWindow(window_id.c_str())) return;
  if (String_StartsWithIgnoreCase(title, "http://") || String_StartsWithIgnoreCase(title, "https://"))
    return;
  SkinWindow_SetTitle(skin_window, title);
}

// The popup is opened for the owning window and gets its configuration. Without an owner there is
// no window to keep it, so NULL is returned and no popup opens.
WebView *IEWindowBrowser::OnCreate(WebView *opener, const char *) {
  if (owner == nullptr) return nullptr;
  return IEPopup_OpenFor(owner, config, opener);
}

// Returns true for each kind, known or not. Only the confirm and leave-page cases write *accepted;
// an alert or a prompt leaves it as the caller set it.
bool IEWindowBrowser::OnScriptDialog(WebView *, int32_t kind, const char *text, bool *accepted) {
  switch (kind) {
  case WEBVIEW_DIALOG_ALERT:
    IEWindowBrowser_ShowMessage(parent, text, nullptr, NATIVEUI_MB_OK | 0x30);
    return true;
  // Button 1 is OK, so any other result counts as a refusal.
  case WEBVIEW_DIALOG_CONFIRM:
    *accepted = IEWindowBrowser_ShowMessage(parent, text, nullptr, NATIVEUI_MB_OKCANCEL | 0x20) == 1;
    return true;
  // The type 0x24 passes the test in IEWindowBrowser_ShowMessage, which returns 6 without a box,
  // so leaving the page is accepted silently.
  case WEBVIEW_DIALOG_BEFORE_UNLOAD:
    *accepted = IEWindowBrowser_ShowMessage(parent, text, nullptr, 0x24) == 6;
    return true;
  default:
    // No prompt box here: the page gets null, as when cancelled.
    KVT_LOG(LOG_DEBUG, 0, "Script prompt cancelled");
    return true;
  }
}

// Messages from any other handler are ignored.
void IEWindowBrowser::OnScriptMessage(WebView *, const char *handler, const char *json) {
  if (String_Equals(handler, kScriptErrorHandler)) IEWindowBrowser_LogScriptError(json);
}

int32_t IEWindowBrowser::OnAuthenticate(WebView *, bool for_proxy, const char *, char *user,
                                        char *password, int32_t size) {
  // Server challenges keep the engine's own handling: the cached proxy
  // password is for the proxy only.
  if (!for_proxy) return WEBVIEW_AUTH_DEFAULT;
  Dictionary *answer = Dictionary_Create();
  const char *name = nullptr, *secret = nullptr;
  // Each step runs only if the one before succeeded, and both texts must be present. A copy that
  // reports size or more, for example 64 for a 64-byte buffer, also makes the answer count as not
  // found.
  bool found = Challenge_GetLastAnswer("webgetproxy", answer) &&
               Dictionary_GetString(answer, "username", &name) && name != nullptr &&
               Dictionary_GetString(answer, "password", &secret) && secret != nullptr &&
               String_Copy(user, name, size) < size && String_Copy(password, secret, size) < size;
  // Only now may the dictionary go: name and secret point into it until both are copied.
  Dictionary_Release(&answer);
  // Without a usable stored answer the proxy challenge is cancelled rather than passed on to the
  // engine.
  return found ? WEBVIEW_AUTH_ANSWER : WEBVIEW_AUTH_CANCEL;
}

bool IEWindowBrowser::OnContextMenu(WebView *) { return true; }

// The page side of the script bridge (see browser/cef/cefscriptinvoker.h).
#include "browser/cef/cefscriptinvoker.h"

#include "browser/cef/browserhost.h"
#include "browser/cef/resourceloader.h"
#include "core/json.h"
#include "core/url.h"
#include "skin/skinapp.h"

namespace {

std::string JsonString(const std::string &text) {
  std::string out = "\"";
  Json_AppendEscaped(&out, text.c_str(), static_cast<int32_t>(text.size()));
  out += "\"";
  return out;
}

std::string OriginOf(const char *url) {
  const char *path = nullptr;
  if (url == nullptr || url[0] == '\0') return "";
  if (!Url_FindPath(url, &path) || path == nullptr) return url;
  return std::string(url, static_cast<size_t>(path - url));
}

} // namespace

// run(method, id, body): one call; [status, text], or undefined when an id
// was refused. A failed call (the loader fails failed creates and invokes)
// throws the network error of its request form. The call goes by the bridge
// prompt, which the loader answers; a page that may not open dialogs (a
// sandboxed frame, a page being unloaded) gets null at once and sends the
// synchronous request instead.
std::string CefScriptInvoker_RunRequest() {
  return R"JS(
  function refused(text) {
    return typeof text !== 'string' || text.indexOf("'") >= 0;
  }
  function run(method, id, body) {
    var url = content + 'instances/' + encodeURIComponent(id);
    var answer = ask(marker, method + '\n' + encodeURIComponent(id) +
                             (body === undefined ? '' : '\n' + body));
    if (typeof answer === 'string') {
      var space = answer.indexOf(' ');
      var status = Number(answer.slice(0, space));
      if (status > 0) return [status, answer.slice(space + 1)];
      throw new Error("Failed to execute 'send' on 'XMLHttpRequest': Failed to load '" + url + "'.");
    }
    var request = new XMLHttpRequest();
    request.open(method, url, false);
    try {
      request.send(body === undefined ? null : body);
    } catch (e) {
      throw new Error(e && e.message ? e.message : String(e));
    }
    return [request.status, request.responseText];
  }
  function outcome(answer) {
    if (answer === undefined) return undefined;
    var status = answer[0];
    if (status === 200 || status === 201) return answer[1] !== '' ? answer[1] : true;
    // has and release answer 204 No Content on success.
    return status === 204;
  }
)JS";
}

std::string CefScriptInvoker_CreateInstance() {
  return R"JS(
  function createInstance() {
    if (arguments.length < 2) throw new Error('CreateInstance - Invalid argument count');
    var windowId = arguments[0], typeName = arguments[1], instanceId = arguments[2];
    if (typeof windowId !== 'string')
      throw new Error('CreateInstance - Invalid argument type (window instance id)');
    if (typeof typeName !== 'string')
      throw new Error('CreateInstance - Invalid argument type (type name)');
    if (typeof instanceId !== 'string') instanceId = '';
    if (windowId === '' || refused(windowId) || refused(typeName) || refused(instanceId))
      return undefined;
    var request = {typename: typeName, window: windowId};
    if (instanceId !== '') request.instanceId = instanceId;
    return outcome(run('POST', '', JSON.stringify(request)));
  }
)JS";
}

std::string CefScriptInvoker_HasInstance() {
  return R"JS(
  function hasInstance() {
    if (arguments.length < 1) throw new Error('HasInstance - Invalid argument count');
    var id = arguments[0];
    if (typeof id !== 'string') throw new Error('HasInstance - Invalid argument type (instance id)');
    if (id === '' || refused(id)) return undefined;
    return outcome(run('HEAD', id));
  }
)JS";
}

std::string CefScriptInvoker_ReleaseInstance() {
  return R"JS(
  function releaseInstance() {
    if (arguments.length < 1) throw new Error('ReleaseInstance - Invalid argument count');
    var id = arguments[0];
    if (typeof id !== 'string')
      throw new Error('ReleaseInstance - Invalid argument type (instance id)');
    if (id === '' || refused(id)) return undefined;
    return outcome(run('DELETE', id));
  }
)JS";
}

// The method binding is the text of a JSON value or of a script object; the
// browser side receives it re-serialised as JSON.
std::string CefScriptInvoker_Invoke() {
  return R"JS(
  function invoke() {
    if (arguments.length < 2) throw new Error('Invoke - Invalid argument count');
    var id = arguments[0], binding = arguments[1];
    if (typeof id !== 'string') throw new Error('Invoke - Invalid argument type (instanceId)');
    if (typeof binding !== 'string') throw new Error('Invoke - Invalid argument type (method)');
    if (id === '' || refused(id)) return undefined;
    var value;
    try {
      value = JSON.parse(binding);
    } catch (e) {
      value = (0, eval)('(' + binding + ')');
    }
    return outcome(run('POST', id, JSON.stringify(value)));
  }
)JS";
}

// The page-visible object: createInstance passes the page's own window
// instance id in front of the page's two arguments.
std::string CefScriptInvoker_Execute() {
  return R"JS(
  var api = window.NativeInterop || {};
  api.createInstance = function (typeName, instanceId) {
    return createInstance(window.instanceId, typeName, instanceId);
  };
  api.hasInstance = function (instanceId) { return hasInstance(instanceId); };
  api.releaseInstance = function (instanceId) { return releaseInstance(instanceId); };
  api.invoke = function (instanceId, methodBinding) { return invoke(instanceId, methodBinding); };
  window.NativeInterop = api;
)JS";
}

std::string CefScriptInvoker_Create() {
  std::string content = SkinApp_GetContentUrl();
  std::string script = "(function () {\n  var content = " + JsonString(content) + ";\n";
  // Taken before the page's own scripts run: a page that replaces
  // window.prompt keeps its bridge.
  script += "  var ask = window.prompt.bind(window);\n";
  script += "  var marker = " + JsonString(ResourceLoader_GetBridgeMarker()) + ";\n";
  script += "  var origins = [" + JsonString(OriginOf(content.c_str()));
  const char *dev = SkinApp_GetDevServerUrl();
  if (dev[0] != '\0') script += ", " + JsonString(OriginOf(dev));
  // Pages of other sites get no bridge: they would only learn the private
  // origin, and the loader refuses their requests anyway.
  script += "];\n  if (origins.indexOf(location.origin) < 0) return;\n";
  script += CefScriptInvoker_RunRequest();
  script += CefScriptInvoker_CreateInstance();
  script += CefScriptInvoker_HasInstance();
  script += CefScriptInvoker_ReleaseInstance();
  script += CefScriptInvoker_Invoke();
  script += CefScriptInvoker_Execute();
  script += "})();\n";
  return script;
}

bool CefScriptInvoker_Install(BrowserHost *host) {
  if (host == nullptr) return false;
  return host->ops->AddDocumentScript(host, CefScriptInvoker_Create().c_str());
}

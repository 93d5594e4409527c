/*
 * Decides the switches Chromium and its child processes start with, and answers messages about a
 * page by evaluating script in it. One counted CefApp is shared by its users. A script task or
 * size question takes a further reference and a heap record, passes both through the evaluation as
 * its context, and gives them up in the completion, so the app outlives the answer. Answers leave
 * through the single reply handler, which has to be set before a message arrives or the answer is
 * dropped. Proxy switches join the program's own option with the platform's settings per scheme.
 */
#include "browser/cef/cefapp.h"

#include <cstring>

#include "browser/cef/browserhost.h"
#include "browser/linux/cefapp-launch.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/log.h"
#include "core/str.h"
#include "core/strw.h"
#include "core/url.h"
#include "core/webget.h"
#include "workflow/workflowapp.h"

static const char kModule[] = "browser/cef/cefapp";

// refs starts at 1 for the first CefApp_Create; later creates and evaluations in flight add to it.
// child_counter belongs to the instance, so child numbers begin again at 0 only once the last
// reference has gone and a new instance is made.
struct CefApp {
  int32_t refs = 1;
  int32_t child_counter = 0;
  CefAppScriptInstaller installer = nullptr;
  CefAppReplyFn reply = nullptr;
  void *reply_context = nullptr;
};

namespace {

// The process's one instance; cleared when it goes.
struct {
  CefApp *instance;
} g_cefapp = {nullptr};

// Switches that would open a second channel beside the pipe.
const char *const kRemoteSwitches[] = {"remote-debugging-port", "remote-debugging-address",
                                       "remote-debugging-pipe", "remote-debugging-io-pipes",
                                       "remote-allow-origins"};

// value starts as fallback, so the result is defined even if the lookup writes nothing.
bool OptionBool(const char *name, bool fallback) {
  bool value = fallback;
  WorkflowApp_GetOptionBool(name, fallback, &value);
  return value;
}

// An option that is set but empty counts as not present.
bool OptionPresent(const char *name) {
  char value[1024];
  return WorkflowApp_GetOptionString(name, nullptr, value, sizeof value) && value[0] != '\0';
}

// The handler gets the caller's own message, which is gone soon after the call; a handler that
// needs it later must copy it.
void Reply(CefApp *app, BrowserHost *host, const CefProcessMessage &message) {
  if (app->reply != nullptr) app->reply(app->reply_context, host, &message);
}

// Holds the app for an evaluation in flight.
struct Asked {
  // A counted reference, given back by OnScriptTaskDone, or by CefApp_RunScriptTask when the
  // evaluation cannot start.
  CefApp *app;
  // A copy, because the answer comes after the caller's message may have ended. Its name and first
  // argument are reused for the reply.
  CefProcessMessage message;
  // Borrowed, not counted; it is only handed on to the reply handler.
  BrowserHost *host;
};

// A JavaScript string literal of text (JSON's form is one).
void AppendJsString(std::string *out, const std::string &text) {
  out->push_back('"');
  // Escaping keeps a quote or backslash in text from ending the literal early: a"b becomes "a\"b".
  Json_AppendEscaped(out, text.data(), static_cast<int32_t>(text.size()));
  out->push_back('"');
}

// The text of a JSON value that is one string.
bool DecodeJsonString(const char *json_text, std::string *text) {
  // The reader fills a dictionary, so a lone JSON string is looked for as the first item of root.
  // Any other kind of value fails the kind check, and text is then left as it was.
  Dictionary *root = Dictionary_Create();
  JSON *json = Json_Create();
  Json_SetDictionary(json, root);
  bool ok = Json_ReadString(json, json_text);
  Json_Release(&json);
  DictionaryItem *item = nullptr;
  const char *value = nullptr;
  int32_t length = 0;
  ok = ok && Dictionary_GetFirstItem(root, &item) &&
       Dictionary_ItemIsKind(root, item, DICTIONARY_KIND_STRING) &&
       Dictionary_ItemGetText(root, item, &value, &length);
  // Copied out before root is released, since value may point into it.
  if (ok) text->assign(value != nullptr ? value : "", static_cast<size_t>(length));
  Dictionary_Release(&root);
  return ok;
}

} // namespace

// ---- Switch lists ---------------------------------------------------------------------

bool CefCommandLine_HasSwitch(const CefCommandLine *line, const char *name) {
  for (const CefSwitch &s : line->switches)
    if (String_EqualsIgnoreCase(s.name.c_str(), name)) return true;
  return false;
}

bool CefCommandLine_GetSwitchValue(const CefCommandLine *line, const char *name,
                                   std::string *value) {
  for (const CefSwitch &s : line->switches) {
    // Entries without a value are passed over: with "--type" followed by "--type=gpu" the answer
    // is "gpu". So CefCommandLine_HasSwitch can be true for a name that gives no value here.
    if (s.has_value && String_EqualsIgnoreCase(s.name.c_str(), name)) {
      *value = s.value;
      return true;
    }
  }
  return false;
}

void CefCommandLine_AppendSwitch(CefCommandLine *line, const char *name) {
  // No check for duplicates: appending a name twice lists it twice. The false flag makes
  // CefCommandLine_ToArgv write "--name" without "=".
  line->switches.push_back({name, "", false});
}

void CefCommandLine_AppendSwitchWithValue(CefCommandLine *line, const char *name,
                                          const char *value) {
  // A NULL value is stored as an empty one, which is still a value: it is written as "--name=".
  line->switches.push_back({name, value != nullptr ? value : "", true});
}

void CefCommandLine_AppendArgument(CefCommandLine *line, const char *argument) {
  // argument must not be NULL, as a std::string is built from it.
  line->arguments.push_back(argument);
}

void CefCommandLine_Reset(CefCommandLine *line) {
  line->switches.clear();
  line->arguments.clear();
}

int32_t CefCommandLine_RemoveSwitch(CefCommandLine *line, const char *name) {
  int32_t removed = 0;
  // Goes on after a match so that repeated switches all go. erase returns the next element, so the
  // iterator is moved by hand only when an entry stays.
  for (auto it = line->switches.begin(); it != line->switches.end();) {
    if (String_EqualsIgnoreCase(it->name.c_str(), name)) {
      it = line->switches.erase(it);
      removed++;
    } else {
      ++it;
    }
  }
  return removed;
}

std::vector<std::string> CefCommandLine_ToArgv(const CefCommandLine *line) {
  std::vector<std::string> argv;
  // Switches come first, then arguments, whatever order they were added in: reading "a", "--b"
  // with CefCommandLine_FromArgv and writing it back gives "--b", "a".
  for (const CefSwitch &s : line->switches)
    argv.push_back("--" + s.name + (s.has_value ? "=" + s.value : ""));
  for (const std::string &a : line->arguments) argv.push_back(a);
  return argv;
}

void CefCommandLine_FromArgv(CefCommandLine *line, const std::vector<std::string> &argv) {
  // Adds to what line already holds; call CefCommandLine_Reset first for a fresh list.
  for (const std::string &a : argv) {
    // A bare "--" has no name and is kept as an argument, like text without the dashes.
    if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      // The first "=" splits. In "--type=gpu" it is at index 6, so the name is the 4 characters
      // from index 2 and the value starts at 7; "--a=b=c" gives the name "a" and the value "b=c".
      size_t equals = a.find('=');
      if (equals == std::string::npos)
        line->switches.push_back({a.substr(2), "", false});
      else
        line->switches.push_back({a.substr(2, equals - 2), a.substr(equals + 1), true});
    } else {
      line->arguments.push_back(a);
    }
  }
}

// ---- The application ---------------------------------------------------------------------

bool CefApp_Create(CefApp **app) {
  // Every successful create needs its own CefApp_Release, also when it only shared the instance.
  if (g_cefapp.instance == nullptr)
    g_cefapp.instance = new CefApp();
  else
    g_cefapp.instance->refs++;
  *app = g_cefapp.instance;
  return true;
}

void CefApp_Release(CefApp **app) {
  if (app == nullptr || *app == nullptr) return;
  CefApp *a = *app;
  *app = nullptr;
  if (--a->refs > 0) return;
  // Cleared before the delete, so the next CefApp_Create builds a new instance instead of counting
  // up a dead one. The installer and reply handler have to be set again on that one.
  if (g_cefapp.instance == a) g_cefapp.instance = nullptr;
  delete a;
}

void CefApp_SetScriptInstaller(CefApp *app, CefAppScriptInstaller installer) {
  app->installer = installer;
}

void CefApp_SetReplyHandler(CefApp *app, CefAppReplyFn fn, void *context) {
  app->reply = fn;
  // Removing the handler drops its context too, so no stale pointer is kept.
  app->reply_context = fn != nullptr ? context : nullptr;
}

int32_t CefApp_GetChildCount(CefApp *app) { return app->child_counter; }

bool CefApp_GetProxyServer(char *out, int32_t size) {
  // Emptied first because entries are appended below and because AddProxySwitches goes on using
  // the buffer after a false return.
  if (size > 0) out[0] = '\0';
  char option[4096];
  if (!CommandLine_GetOption(nullptr, "proxy", option, sizeof option) || option[0] == '\0')
    return false;
  // Commas and semicolons both separate fields, and the result uses semicolons only.
  String_ReplaceChar(',', ';', option);
  bool added = false;
  char field[160];
  for (int32_t i = 0; String_GetField(option, ';', true, i, field, sizeof field); i++) {
    // Doubled or trailing separators do no harm; an option of separators alone ends with added
    // false.
    if (field[0] == '\0') continue;
    char host[120];
    char scheme[32];
    if (!Url_GetHostWithPort(field, host, sizeof host)) {
      // A field without a host spoils the whole option.
      if (size > 0) out[0] = '\0';
      return false;
    }
    // The scheme is optional. A field read as scheme "http" and host "a:80" becomes "http=a:80",
    // one with only a host stays "b:81", and the two together give "http=a:80;b:81".
    bool has_scheme = Url_GetProtocol(field, scheme, sizeof scheme) && scheme[0] != '\0';
    char entry[200];
    if (has_scheme)
      String_Format(entry, sizeof entry, "%s=%s", scheme, host);
    else
      String_Format(entry, sizeof entry, "%s", host);
    if (added) String_Append(out, ";", size);
    String_Append(out, entry, size);
    added = true;
  }
  return added;
}

namespace {

// Step 3 of the browser process's rules: proxies and their bypass list.
void AddProxySwitches(CefCommandLine *line) {
  char servers[1024];
  // had tells whether servers already holds an entry, so that the loop knows if its first one
  // needs a separator.
  bool had = CefApp_GetProxyServer(servers, sizeof servers);
  bool added_here = false;
  // Platform proxies are added behind the option's: "b:81" and a platform proxy "p:3128" for http
  // give "b:81;http=p:3128". They are used alone when the option is missing or was rejected.
  for (const char *scheme : {"http", "https"}) {
    std::string proxy;
    if (!CefAppPlatform_GetSchemeProxy(scheme, &proxy)) continue;
    if (had || added_here) String_Append(servers, ";", sizeof servers);
    String_Append(servers, scheme, sizeof servers);
    String_Append(servers, "=", sizeof servers);
    String_Append(servers, proxy.c_str(), sizeof servers);
    added_here = true;
  }
  // Without any proxy neither switch is added, as a bypass list means nothing then.
  if (servers[0] == '\0') return;
  CefCommandLine_AppendSwitchWithValue(line, "proxy-server", servers);
  char bypass[1024] = "";
  std::string system;
  if (CefAppPlatform_GetBypassList(&system) && !system.empty()) {
    String_Copy(bypass, system.c_str(), sizeof bypass);
    String_ReplaceChar(',', ';', bypass);
    size_t length = strlen(bypass);
    if (length > 0 && bypass[length - 1] != ';') String_Append(bypass, ";", sizeof bypass);
  }
  String_Append(bypass, "localhost;127.0.0.1", sizeof bypass);
  CefCommandLine_AppendSwitchWithValue(line, "proxy-bypass-list", bypass);
}

} // namespace

void CefApp_OnBeforeCommandLineProcessing(CefApp *, const char *process_type,
                                          CefCommandLine *line) {
  // The pipe is the only channel: no port or address, with or without
  // authentication.
  for (const char *name : kRemoteSwitches) CefCommandLine_RemoveSwitch(line, name);
  // An empty process type stands for the browser process itself.
  bool browser = process_type == nullptr || process_type[0] == '\0';
  if (browser) {
    if (OptionBool("cef.offscreenRender", false)) {
      CefCommandLine_AppendSwitch(line, "disable-gpu");
      CefCommandLine_AppendSwitch(line, "disable-gpu-compositing");
    }
    // Without a cache folder of our own, the shader cache is kept off the disk as well.
    if (!OptionPresent("cef.cachePath"))
      CefCommandLine_AppendSwitch(line, "disable-gpu-shader-disk-cache");
  }
  // "type" is looked up among the program's own options, not in line: it marks a child process. A
  // bypass list already in line leaves its proxy settings alone, and also keeps a second call from
  // adding them twice.
  if (!CommandLine_HasOption(nullptr, "type") &&
      !CefCommandLine_HasSwitch(line, "proxy-bypass-list"))
    AddProxySwitches(line);
}

void CefApp_OnBeforeChildProcessLaunch(CefApp *app, CefCommandLine *line) {
  char id[80] = "";
  CommandLine_GetOption(nullptr, "debugfileid", id, sizeof id);
  // The first child gets number 0. With the id "main" and the type "gpu-process" the identity
  // becomes "main.cef.00.gpu-process"; without an id it starts at "cef.00".
  int32_t n = app->child_counter++;
  char identity[200];
  String_Format(identity, sizeof identity, "%s%scef.%02d", id, id[0] != '\0' ? "." : "", n);
  std::string type;
  if (CefCommandLine_GetSwitchValue(line, "type", &type) && !type.empty()) {
    String_Append(identity, ".", sizeof identity);
    String_Append(identity, type.c_str(), sizeof identity);
  }
  // Added as an argument although it looks like a switch, so CefCommandLine_HasSwitch does not
  // find it and it is written after all switches.
  CefCommandLine_AppendArgument(line, (std::string("--debugfileid=") + identity).c_str());
  // With a log file, Chromium's own log goes beside it under that identity.
  const char *base = Log_GetBaseFileName(Log_Get());
  if ((Debug_Flags() & DEBUG_FLAG_FILE) != 0 && base != nullptr && base[0] != '\0') {
    std::string folder = base;
    // Takes the folder of the log's base name: "/tmp/kv/app" gives "/tmp/kv", and a name without a
    // slash gives ".". For "/app" the folder is empty, and the "/" added below makes it the root.
    size_t slash = folder.find_last_of('/');
    folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
    CefCommandLine_AppendSwitch(line, "enable-logging");
    CefCommandLine_AppendSwitchWithValue(line, "log-file",
                                         (folder + "/" + identity + ".log").c_str());
  }
  // Our own options are not forwarded: Chromium ignores them and they may
  // carry secrets.
}

// ---- The render side ------------------------------------------------------------------------

bool CefApp_OnWebKitInitialized(CefApp *app, BrowserHost *host) {
  // A missing installer is treated like one that failed: it is logged and false comes back.
  if (app->installer == nullptr || !app->installer(host)) {
    KVT_LOG(LOG_ERROR, 0, "Failed to register cef script invoker");
    return false;
  }
  return true;
}

void CefApp_OnUserAgentRequest(CefApp *app, BrowserHost *host) {
  const char *agent = WebGet_GetUserAgent();
  // The engine is asked only while the program has no user agent yet. The result is dropped, so an
  // agent that is not known at this point brings no reply.
  if (agent == nullptr || agent[0] == '\0') CefApp_ReplyUserAgent(app, host);
}

bool CefApp_ReplyUserAgent(CefApp *app, BrowserHost *host) {
  char agent[512];
  // The host gives "" until it knows its agent, so an empty text counts as no answer and nothing
  // is sent.
  if (host == nullptr || !host->ops->GetUserAgent(host, agent, sizeof agent) || agent[0] == '\0')
    return false;
  CefProcessMessage message;
  message.name = "UserAgent";
  message.arguments.push_back({false, 0, agent});
  Reply(app, host, message);
  return true;
}

bool CefApp_OnProcessMessageReceived(CefApp *app, BrowserHost *host,
                                     const CefProcessMessage *message) {
  // Names are compared exactly, with case. False means either an unknown name or a question that
  // could not be put to the page.
  if (message->name == "CEFScriptTask::Run") return CefApp_RunScriptTask(app, host, message);
  if (message->name == "ContentSize") return CefApp_SendContentSize(app, host);
  return false;
}

namespace {

void OnScriptTaskDone(void *context, bool ok, const char *type, const char *value_json,
                      const char *) {
  Asked *asked = static_cast<Asked *>(context);
  // Only a string comes back; a number, nothing, a missing function or a
  // throw loses the callback.
  std::string text;
  if (ok && strcmp(type, "string") == 0 && DecodeJsonString(value_json, &text)) {
    // CefApp_RunScriptTask let through exactly two arguments, so the first, the id, stays and the
    // returned text takes the place of the JSON.
    asked->message.arguments.resize(2);
    asked->message.arguments[1] = {false, 0, text};
    Reply(asked->app, asked->host, asked->message);
  }
  // Taken out of the record before that is deleted. The release may end the app, so it has to come
  // after the reply.
  CefApp *app = asked->app;
  delete asked;
  CefApp_Release(&app);
}

} // namespace

bool CefApp_RunScriptTask(CefApp *app, BrowserHost *host, const CefProcessMessage *message) {
  // Exactly two text arguments are accepted, the id and the JSON; anything else is refused before
  // a reference is taken.
  if (host == nullptr || message->arguments.size() != 2 || message->arguments[0].is_int ||
      message->arguments[1].is_int)
    return false;
  // Both entries go in as string literals: the JSON text is not parsed.
  std::string expression =
      "(function (id, json) {"
      " var f = globalThis.DispatchInteropCallback;"
      " if (typeof f !== 'function') return undefined;"
      " return f.call(globalThis, id, json); })(";
  // For the id 7 and the JSON {"a":1} the call ends in ("7","{\"a\":1}"), so the page's function
  // gets two strings.
  AppendJsString(&expression, message->arguments[0].text);
  expression += ",";
  AppendJsString(&expression, message->arguments[1].text);
  expression += ")";
  CefApp *held = app;
  // Taken before the evaluation starts, so OnScriptTaskDone has a reference to give back however
  // early it runs.
  held->refs++; // until the page answers
  Asked *asked = new Asked{held, *message, host};
  // After true the record belongs to OnScriptTaskDone. False is taken to mean that it will not
  // run, so record and reference are given back here.
  if (BrowserHost_Evaluate(host, expression.c_str(), OnScriptTaskDone, asked)) return true;
  delete asked;
  CefApp_Release(&held);
  return false;
}

namespace {

// Carries the asker's callback through the evaluation. OnSizeEvaluated calls done once, with -1
// for both sizes on failure, and then deletes the record.
struct SizeAsked {
  void (*done)(void *context, int32_t width, int32_t height);
  void *context;
};

void OnSizeEvaluated(void *context, bool ok, const char *, const char *value_json,
                     const char *) {
  SizeAsked *asked = static_cast<SizeAsked *>(context);
  int32_t width = -1, height = -1;
  Dictionary *root = Dictionary_Create();
  JSON *json = Json_Create();
  Json_SetDictionary(json, root);
  Dictionary *list = nullptr;
  // The page's array is the first item of root: "[800,600]" gives a list of two and the sizes 800
  // and 600. A throw, other JSON or another count leaves both at -1.
  if (ok && Json_ReadString(json, value_json) && Dictionary_GetListAtIndex(root, 0, &list) &&
      list != nullptr && Dictionary_GetCount(list) == 2) {
    // Both must be whole numbers: "12.5" or "12e0" is not.
    int32_t values[2] = {-1, -1};
    bool whole = true;
    for (int32_t i = 0; i < 2; i++) {
      DictionaryItem *item = nullptr;
      const char *text = nullptr;
      int32_t length = 0;
      // whole leads the chain, so nothing more is read after a failure. Either number kind may
      // hold a whole number, so the text decides: for "12.5" strspn stops after 2 of 4 characters.
      // The length test is needed because an empty text would pass strspn.
      whole = whole && Dictionary_GetItemAtIndex(list, i, nullptr, &item) &&
              (Dictionary_ItemIsKind(list, item, DICTIONARY_KIND_FLOAT64) ||
               Dictionary_ItemIsKind(list, item, DICTIONARY_KIND_INT64)) &&
              Dictionary_ItemGetText(list, item, &text, &length) && length > 0 &&
              strspn(text, "-0123456789") == static_cast<size_t>(length) &&
              Dictionary_ItemGetInt32(list, item, &values[i]);
    }
    // Both sizes are set or neither, so a caller needs to test only one.
    if (whole) width = values[0], height = values[1];
  }
  Json_Release(&json);
  Dictionary_Release(&root);
  // Reached on success and failure alike, because the asker frees its context in done.
  asked->done(asked->context, width, height);
  delete asked;
}

// The context of one size question: app is a counted reference, host is borrowed.
struct ContentSizeAsked {
  CefApp *app;
  BrowserHost *host;
};

void OnContentSize(void *context, int32_t width, int32_t height) {
  ContentSizeAsked *asked = static_cast<ContentSizeAsked *>(context);
  // A failed measurement sends no reply, but the reference and the record are still given up
  // below.
  if (width != -1) CefApp_ReplyContentSize(asked->app, asked->host, width, height);
  CefApp_Release(&asked->app);
  delete asked;
}

} // namespace

bool CefApp_EvaluateContentSize(BrowserHost *host,
                                void (*done)(void *context, int32_t width, int32_t height),
                                void *context) {
  // done is required, as the sizes have no other way back.
  if (host == nullptr || done == nullptr) return false;
  SizeAsked *asked = new SizeAsked{done, context};
  if (BrowserHost_Evaluate(
          host, "[document.documentElement.scrollWidth,document.documentElement.scrollHeight]",
          OnSizeEvaluated, asked))
    return true;
  // done is not called after a false return, so context still belongs to the caller;
  // CefApp_SendContentSize relies on this to free its own record.
  delete asked;
  return false;
}

bool CefApp_SendContentSize(CefApp *app, BrowserHost *host) {
  CefApp *held = app;
  // Counted before asking, for OnContentSize to give back; the failure path below undoes it.
  held->refs++; // until the page answers
  ContentSizeAsked *asked = new ContentSizeAsked{held, host};
  if (CefApp_EvaluateContentSize(host, OnContentSize, asked)) return true;
  CefApp_Release(&asked->app);
  delete asked;
  return false;
}

void CefApp_ReplyContentSize(CefApp *app, BrowserHost *host, int32_t width, int32_t height) {
  CefProcessMessage message;
  message.name = "ContentSize";
  // Width first, then height, both as integers with the text left empty.
  message.arguments.push_back({true, width, ""});
  message.arguments.push_back({true, height, ""});
  Reply(app, host, message);
}

// ---- Window information ---------------------------------------------------------------------

void CefApp_MakeWindowInfo(CefWindowInfo *info, void *parent, int32_t width, int32_t height,
                           int32_t kind, const char *name) {
  *info = CefWindowInfo{};
  info->kind = kind;
  // A popup ignores parent, width and height and leaves its placement to the default.
  if (kind == CEF_WINDOW_POPUP) {
    info->style = CEF_WS_OVERLAPPEDWINDOW | CEF_WS_VISIBLE | CEF_WS_CLIPCHILDREN |
                  CEF_WS_CLIPSIBLINGS;
    info->x = info->y = info->width = info->height = CEF_CW_USEDEFAULT;
  } else {
    // Only CEF_WINDOW_CHILD starts with the visible bit; any other kind that gets here is made
    // without it.
    info->style = CEF_WS_CHILD | CEF_WS_TABSTOP | CEF_WS_CLIPCHILDREN | CEF_WS_CLIPSIBLINGS |
                  (kind == CEF_WINDOW_CHILD ? CEF_WS_VISIBLE : 0u);
    info->width = width;
    info->height = height;
    info->parent = parent;
  }
  // Chromium here has no windows of its own: every view is painted offscreen.
  info->windowless = true;
  // A NULL name leaves the name as the reset above made it.
  if (name != nullptr) {
    // Never more units than bytes.
    std::vector<char16_t> wide(strlen(name) + 1);
    // The one extra element leaves room for a terminator. A two-byte character such as "é" needs
    // one unit and a four-byte one needs two, so the buffer is large enough.
    int32_t units = StringW_FromUtf8(wide.data(), static_cast<int32_t>(wide.size()), name, -1);
    info->name.assign(wide.data(), static_cast<size_t>(units));
  }
}

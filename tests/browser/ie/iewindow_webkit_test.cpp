// The IE table in server mode on the real engine under the shared private X
// server: skinned windows embed WebKit views whose pages come from the skin
// web server, reach a "Test.Echo" instance through the NativeInterop shim
// over the "instances/" routes, and get it only at the address the host
// navigated to. Each page reports through its title, which the engine gives
// the (non-main) skinned window.
#include "browser/ie/iewindow.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "browser/ie/iepopup.h"
#include "browser/ie/iewindowbrowser.h"
#include "core/challenge.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/linux/nativeui.h"
#include "core/notification.h"
#include "core/str.h"
#include "skin/skinapp-internal.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinwebserver.h"
#include "skin/webbrowser.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/file_tree.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/message_boxes.h"
#include "tests/support/script_window.h"
#include "tests/support/skinwindow_fixture.h"
#include "tests/support/webkit_display.h"
#include "workflow/workflowapp.h"

namespace {

// Every call runs inside one outer try, so an unexpected exception ends up in out.error, which the
// test expects to be missing. Calls that should throw have their own try and record the
// exception's name. DispatchInteropCallback is installed before the report title is set, so a test
// that has seen "report:" can already call back into the page.
const char kIndexPage[] = R"(<!doctype html><html><head><title>start</title></head><body><script>
var out = {};
try {
  out.type = typeof NativeInterop;
  var id = NativeInterop.createInstance('Test.Echo');
  out.created = typeof id === 'string' && id.length > 0;
  out.wanted = NativeInterop.createInstance('Test.Echo', 'page-1');
  out.unknownClass = String(NativeInterop.createInstance('No.Such'));
  out.longType = String(NativeInterop.createInstance('T'.repeat(319)));
  out.hasIt = NativeInterop.hasInstance(id);
  var hostile = ['..', '../index.html', './index.html', 'a/../../index.html', 'a/b', '?x', '#f',
                 '%', '%2e%2e', '{contentUrl}', '"', 'a\u0000b', '\\', ' ', '\ud800'];
  // Each answers "false/undefined/null"; the others are reported by index.
  out.hostile = hostile.map(function (h) {
    try {
      return String(NativeInterop.hasInstance(h)) + '/' + String(NativeInterop.releaseInstance(h)) +
             '/' + String(NativeInterop.invoke(h, '{"method":"count"}'));
    } catch (e) { return e.name; }
  }).map(function (answer, i) {
    return answer === 'false/undefined/null' ? '' : i + ':' + answer;
  }).join('');
  try { NativeInterop.hasInstance('x'.repeat(35)); out.longId = 'returned'; }
  catch (e) { out.longId = e.name; }
  try { NativeInterop.hasInstance(42); out.numberId = 'returned'; }
  catch (e) { out.numberId = e.name; }
  var text = 'Gr\u00fc\u00dfe "q" \\ \n \u2603 \ud834\udd1e';
  var answer = NativeInterop.invoke(id, JSON.stringify({method: 'echo', text: text}));
  out.invoke = JSON.parse(answer).returnValue === text;
  out.invokeNotJson = String(NativeInterop.invoke(id, 'not json'));
  out.release = String(NativeInterop.releaseInstance(id));
  out.releaseAgain = String(NativeInterop.releaseInstance(id));
  out.hasReleased = NativeInterop.hasInstance(id);
} catch (e) { out.error = String(e); }
window.DispatchInteropCallback = function (id, json) { document.title = 'cb:' + id + '|' + json; };
document.title = 'report:' + JSON.stringify(out);
</script><div style="height:3000px;background:#3060c0">IE table</div></body></html>)";

// The query string is part of the title so that a test can tell one load from the next. A fragment
// is not in location.search: "reg.html?x=2#f" reports "?x=2".
const char kTypePage[] = R"(<!doctype html><html><body><script>
document.title = 'type:' + typeof NativeInterop + location.search;
</script></body></html>)";

// The timer is set before the failing call because the uncaught error ends this script block. The
// title then appears only if the page still runs timers afterwards. The failing call stands on the
// third line of the document, and the test checks that number in the log, so keep the line breaks.
const char kErrorPage[] = R"(<!doctype html><html><body><script>
setTimeout(function () { document.title = 'report:ran'; }, 0);
noSuchFunction();
</script></body></html>)";

// The title is set after window.open returns, so "report:opened" also shows that the opener's
// script went on after asking for the popup.
const char kPopupPage[] = R"(<!doctype html><html><body><script>
window.open('popup.html', '_blank', 'width=100000,height=100000,left=100000,top=100000');
document.title = 'report:opened';
</script></body></html>)";

// A popup names itself with a 1 MiB title; a first-level popup opens one more.
const char kPopupChild[] = R"(<!doctype html><html><body><script>
document.title = 'P'.repeat(1 << 20);
if (window.opener && !window.opener.opener) window.open('popup.html');
</script></body></html>)";

// The dialogs block the script one after another, so the final title appears only once all 302
// calls have been answered. It carries the results of confirm and prompt, for example "report:true
// null".
const char kDialogPage[] = R"(<!doctype html><html><body><script>
for (var i = 0; i < 300; i++) alert('flood ' + i);
var answer = confirm('sure?');
document.title = 'report:' + answer + ' ' + String(prompt('name?'));
</script></body></html>)";

// Each test gets its own skin folder, a running skin web server and the IE table installed as the
// browser. The tests then drive one skinned window with Open, Load and RunScript, and read the
// page's answers back with WaitTitle.
class IEWindowWebKitTest : public SkinWindowFixture {
 protected:
  IEWindowWebKitTest() : SkinWindowFixture({"Close"}) {}

  void SetUp() override {
    StartWindows(false, "IETableTest");
    // Shut down before the IE table is installed by WebBrowser_Init at the end of this method.
    WebBrowser_Shutdown();
    ScriptClass_Register();
    skin_.Write("index.html", kIndexPage);
    skin_.Write("reg.html", kTypePage);
    skin_.Write("other.html", kTypePage);
    skin_.Write("blank.html", "<!doctype html><title>report:blank</title>");
    skin_.Write("errors.html", kErrorPage);
    skin_.Write("popups.html", kPopupPage);
    skin_.Write("popup.html", kPopupChild);
    skin_.Write("dialogs.html", kDialogPage);
    ASSERT_TRUE(SkinFile_SetSkinPath(skin_.root().c_str()));
    // Server mode: the engine's network process is a child of this one.
    SkinApp_SetWebServerEngine(SKINWEBSERVER_ENGINE_EDGE);
    ASSERT_TRUE(SkinApp_CreateWebServer());
    ASSERT_TRUE(SkinApp_StartWebServerNow());
    // The web server is worked from the application loop: with this hook, the PumpUntil calls also
    // handle its requests. It has to be set before the wait for listening just below.
    runtime_.after_app_step = [] { SkinApp_ProcessWebServer(); };
    ASSERT_TRUE(PumpUntil([] { return SkinApp_IsWebServerListening(); }));
    // Read only after the server is listening. The comparison proves that pages are addressed
    // through the web server, which the origin and registration tests depend on.
    content_ = SkinApp_GetContentUrl();
    ASSERT_EQ(content_, SkinApp_GetWebServerBaseUrl());
    ASSERT_TRUE(WebBrowser_Init(IEWindow_GetInterface(), ""));
  }

  // The order matters: the windows close while the server still exists, then the hook is cleared
  // so that no later step calls into a destroyed server, and the skin is unloaded last.
  void TearDown() override {
    SkinWindowFixture::TearDown();
    runtime_.after_app_step = nullptr;
    // The server goes, and the content URL with it.
    SkinApp_DestroyWebServer();
    SkinApp_Shutdown();
    SkinFile_Unload();
  }

  SkinWindow *Open() {
    SkinWindow *window = Make(R"({"title": "IE table", "popupFrame": "Normal",
                                  "width": 400, "height": 300})");
    EXPECT_TRUE(WebBrowser_IsEmbedded(window->browser));
    return window;
  }

  // The cast holds only because SetUp installed the IE table, which makes the window's browser
  // object an IEWindow.
  static IEWindow *Engine(SkinWindow *window) {
    return reinterpret_cast<IEWindow *>(window->browser);
  }

  static std::string Title(SkinWindow *window) {
    // 2 MiB of room, so even a title of 1 MiB would fit whole. The text is then cut at its first
    // NUL to drop the unused rest.
    std::string text(2 << 20, '\0');
    NativeUI_GetWindowText(SkinWindow_GetHandle(window), text.data(),
                           static_cast<int32_t>(text.size()));
    text.resize(strlen(text.c_str()));
    return text;
  }

  // Waits for a title that starts with prefix; the title.
  std::string WaitTitle(SkinWindow *window, const std::string &prefix) {
    std::string title;
    // A title that already starts with the prefix ends the wait at once, so a caller must pick a
    // prefix the current title does not have. A title shorter than the prefix compares as unequal.
    // After a timeout the last title is still returned, so the caller's own comparison can fail
    // with it too.
    bool seen = PumpUntil([&] {
      title = Title(window);
      return title.compare(0, prefix.size(), prefix) == 0;
    });
    EXPECT_TRUE(seen) << "last title: " << title.substr(0, 200);
    return title;
  }

  // Navigates through the browser table, as the host does. That sets the address the registration
  // rule compares against, unlike a location change made by RunScript.
  std::string Load(SkinWindow *window, const std::string &url, const std::string &prefix) {
    EXPECT_TRUE(WebBrowser_Navigate(window->browser, url.c_str()));
    return WaitTitle(window, prefix);
  }

  // Goes straight to the engine's view and does not wait. A script that sets location.href
  // therefore stands for a page navigating by itself.
  void RunScript(SkinWindow *window, const std::string &script) {
    Engine(window)->browser_object_->view->RunScript(script.c_str());
  }

  // Also receives the log captures and the saved picture, so they lie beside the skin pages.
  TempTree skin_;
  std::string content_;
};

TEST_F(IEWindowWebKitTest, PageAndNativeReachEachOtherAndAReloadReleasesTheInstances) {
  SkinWindow *window = Open();
  // Drops the 7 characters of "report:" and leaves the bare JSON.
  std::string report = Load(window, content_ + "index.html", "report:").substr(7);
  SCOPED_TRACE(report);
  struct Expect {
    const char *field;
    const char *value;
  };
  // An empty "hostile" value means that every bad id got the expected answer; otherwise it lists
  // index and answer, so "4:..." would point at 'a/b'. The two TypeError rows are ids refused by
  // exception, one for its length of 35 and one for not being a string.
  const Expect expected[] = {
      {"error", "<missing>"},      {"type", "object"},         {"created", "true"},
      {"wanted", "page-1"},        {"unknownClass", "null"},   {"longType", "null"},
      {"hasIt", "true"},           {"hostile", ""},
      {"longId", "TypeError"},     {"numberId", "TypeError"},  {"invoke", "true"},
      {"invokeNotJson", "null"},   {"release", "null"},        {"releaseAgain", "undefined"},
      {"hasReleased", "false"},
  };
  for (const Expect &e : expected)
    EXPECT_EQ(PageReport_Field(report, e.field), e.value) << e.field;
  // The page released its first instance but not this one, so "page-1" is what shows later whether
  // a reload cleans up.
  EXPECT_TRUE(Interop_HasInstance("page-1"));

  // Native to page: the id and the JSON arrive as they were, whatever they
  // hold.
  const std::string id = "a\");alert(1);//</script>'\\ \xE2\x80\xA8";
  // The literal is split after \x9F because the following "e" is a hex digit and would otherwise
  // be read as part of the escape.
  const std::string json = "{\"text\":\"Gr\xC3\xBC\xC3\x9F" "e \\\" \\\\\"}";
  // The id holds a double quote, a closing parenthesis, a script end tag, a backslash and U+2028.
  // Any of these could end a string or the script early if the call were put together without
  // escaping.
  ASSERT_TRUE(WebBrowser_InvokeScriptCallback(window->browser, id.c_str(), json.c_str()));
  EXPECT_EQ(WaitTitle(window, "cb:"), "cb:" + id + "|" + json);

  // The skin as the engine shows it.
  bool saved = false;
  std::string png = skin_.root() + "/ie-skin.png";
  // The picture is finished by a callback that writes through a pointer to the local flag, so the
  // test has to pump until it arrives before going on.
  Engine(window)->browser_object_->view->SavePng(
      png.c_str(), [](void *done, bool ok) { *static_cast<bool *>(done) = ok; }, &saved);
  EXPECT_TRUE(PumpUntil([&] { return saved; }));

  // A new document: the old one's instances go.
  Load(window, content_ + "blank.html", "report:blank");
  // The instance may outlive the new page's title for a moment, so its removal is waited for
  // rather than checked once.
  EXPECT_TRUE(PumpUntil([] { return !Interop_HasInstance("page-1"); }));
}

TEST_F(IEWindowWebKitTest, RegistrationHoldsOnAQueryVariantAndIsRefusedElsewhere) {
  // The C++ rule and the page's script agree on one table of cases.
  struct Case {
    const char *registration; // NULL: the window never navigated
    const char *address;      // NULL: no address
    bool allowed;
  };
  // As the rows show, letter case, query and fragment do not count, while host, port and file name
  // do. The folder address "/a/" matches a registered "/a/index.html", but not the other way
  // round. An empty address is allowed and a null one is refused.
  const Case cases[] = {
      {"http://h:1/a/index.html", "http://h:1/a/index.html", true},
      {"http://h:1/a/index.html", "http://h:1/a/index.html?x=2", true},
      {"http://h:1/a/index.html", "HTTP://H:1/A/INDEX.HTML#frag", true},
      {"http://h:1/a/index.html", "http://h:1/a/", true},
      {"http://h:1/a/index.html", "http://h:1/a/other.html", false},
      {"http://h:1/a/index.html", "http://h:1/a/index.html.evil", false},
      {"http://h:1/a/", "http://h:1/a/index.html", false},
      {"http://h:1/a/index.html", "http://h:2/a/index.html", false},
      {"http://h:1/a/index.html", "", true},
      {nullptr, "http://anywhere/", true},
      {"http://h:1/a/index.html", nullptr, false},
  };
  SkinWindow *window = Open();
  Load(window, content_ + "blank.html", "report:blank");
  // A separate IEWindow that is never embedded; it only carries registration_address for the C++
  // side of the table.
  IEWindow *probe = reinterpret_cast<IEWindow *>(IEWindow_New());
  std::string script = "document.title = 'table:' + [";
  std::string wanted;
  for (const Case &c : cases) {
    // The previous row's copy is freed first. The row without a registration then sets nothing,
    // which stands for a window that never navigated.
    String_Free(&probe->registration_address);
    if (c.registration) String_Duplicate(c.registration, &probe->registration_address);
    EXPECT_EQ(IEWindow_IsRegistrationAllowed(probe, c.address), c.allowed)
        << (c.registration ? c.registration : "null") << " " << (c.address ? c.address : "null");
    // Puts the text between single quotes without escaping it, so table rows must not contain a
    // single quote or a backslash. A null pointer becomes the script's null.
    auto literal = [](const char *text) { return text ? "'" + std::string(text) + "'" : "null"; };
    // The comma after the last row is harmless: JavaScript ignores one trailing comma in an array
    // literal, so map still sees 11 pairs.
    script += "[" + literal(c.registration) + ", " + literal(c.address) + "],";
    wanted += std::string(wanted.empty() ? "" : ",") + (c.allowed ? "true" : "false");
  }
  // The registration script is a function expression. It is put in parentheses and called with
  // registration and address for each row, and the answers are joined in the same form as wanted,
  // "true,true,...".
  script += "].map(function (c) { return (" + std::string(IEWindow_GetRegistrationScript()) +
            ")(c[0], c[1]); }).join(',');";
  WebBrowserObject *object = reinterpret_cast<WebBrowserObject *>(probe);
  IEWindow_Delete(&object);
  RunScript(window, script);
  EXPECT_EQ(WaitTitle(window, "table:"), "table:" + wanted);

  // Live: the navigated page and its query variant get the object; a page
  // the document went to by itself does not, and that is logged.
  LogCapture log(skin_.root() + "/ie.log");
  EXPECT_EQ(Load(window, content_ + "reg.html?x=1", "type:"), "type:object?x=1");
  // Moves within the page without a host navigation, so the registered address is still the one
  // with "?x=1". Only the query and fragment differ, and the object stays available.
  RunScript(window, "location.href = 'reg.html?x=2#f';");
  EXPECT_EQ(WaitTitle(window, "type:object?x=2"), "type:object?x=2");
  RunScript(window, "location.href = 'other.html?y=1';");
  EXPECT_EQ(WaitTitle(window, "type:undefined"), "type:undefined?y=1");
  EXPECT_TRUE(PumpUntil([&] {
    return log.Count("Skipping registration on (" + content_ + "other.html?y=1)") == 1;
  }));
}

TEST_F(IEWindowWebKitTest, SetDpiZoomsAndEditingCommandsRun) {
  SkinWindow *window = Open();
  Load(window, content_ + "blank.html", "report:blank");
  WebView *view = Engine(window)->browser_object_->view;
  // Zoom is the DPI divided by 96: 144 / 96 gives 1.5. Going back to 96 shows that the value is
  // set anew and not multiplied onto the old one.
  EXPECT_TRUE(WebBrowser_SetDpi(window->browser, 144, 144));
  EXPECT_DOUBLE_EQ(view->GetZoom(), 1.5);
  EXPECT_TRUE(WebBrowser_SetDpi(window->browser, 96, 96));
  EXPECT_DOUBLE_EQ(view->GetZoom(), 1.0);
  EXPECT_TRUE(WebBrowser_SimulateSelectAll(window->browser));
  EXPECT_TRUE(WebBrowser_SimulateCopy(window->browser));
  EXPECT_TRUE(WebBrowser_SimulateUndo(window->browser));
  EXPECT_TRUE(WebBrowser_SetSize(window->browser, 320, 200));
  EXPECT_EQ(WebBrowser_RunsDialogsOnThread(), 1);
}

TEST_F(IEWindowWebKitTest, InitPublishesIEAndTheMinimumVersionGate) {
  char text[256];
  // The macro was published when SetUp installed the IE table; nothing in this test sets it.
  ASSERT_TRUE(WorkflowApp_ExpandMacros("{host}", text, sizeof(text)));
  EXPECT_STREQ(text, "IE");
  struct Case {
    const char *config;
    bool passes;
  };
  // The gate compares with version 11, so 11 itself passes and 12 is the first value refused.
  const Case cases[] = {
      {R"({"ie": {"minVersion": 11}})", true},
      {R"({"ie": {"minVersion": 9}})", true},
      {R"({"ie": {"minVersion": 12}})", false},
      {R"({"ie": {"minVersion": 100000}})", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.config);
    TestRoot config(c.config);
    WorkflowApp_ApplyConfig(config.dict);
    // Created anew for each row, so the box count below covers this row alone.
    MessageBoxRecorder boxes;
    LogCapture log(skin_.root() + "/gate.log");
    EXPECT_EQ(IEWindow_Init(""), c.passes);
    EXPECT_EQ(boxes.boxes().size(), c.passes ? 0u : 1u);
    if (!c.passes) {
      EXPECT_EQ(boxes.boxes()[0].text, "Host_IEVersionFail");
      // The match stops before the required version, so the same text serves for both 12 and
      // 100000.
      EXPECT_EQ(log.Count("A newer version of Internet Explorer is required to run (11 != "), 1);
    }
  }
}

TEST_F(IEWindowWebKitTest, ScriptErrorsAreLoggedAndThePageKeepsRunning) {
  LogCapture log(skin_.root() + "/errors.log");
  SkinWindow *window = Open();
  Load(window, content_ + "errors.html", "report:ran");
  // The log entry may come later than the title, so it is waited for. The line and message entries
  // are read straight afterwards.
  EXPECT_TRUE(PumpUntil([&] { return log.Count("Script error: errorUrl (" + content_) == 1; }));
  EXPECT_EQ(log.Count("Script error: errorLine (3)"), 1);
  // The wording is that of WebKit's JavaScript engine; another engine words the same error
  // differently.
  EXPECT_EQ(log.Count("Script error: errorMessage (ReferenceError: Can't find variable: noSuchFunction)"), 1);
}

TEST_F(IEWindowWebKitTest, AForeignPageHasNoNativeInteropAndItsInstanceRequestsGet403) {
  LogCapture log(skin_.root() + "/foreign.log");
  SkinWindow *window = Open();
  HttpTestServer foreign;
  HttpTestResponse page;
  page.headers = {{"Content-Type", "text/html"}};
  // The request carries the real content URL and this window's real instance id, so the page's
  // origin is what is left to refuse it for. The XMLHttpRequest is synchronous, so a failure is
  // thrown from send and its name becomes part of the title.
  page.body = std::string(R"(<!doctype html><body><script>
function x(method, path, body) {
  var r = new XMLHttpRequest();
  r.open(method, ')") + content_ + R"(' + path, false);
  try { r.send(body); return String(r.status); } catch (e) { return e.name; }
}
var made = x('POST', 'instances/', JSON.stringify({typename: 'Test.Echo', window: ')" +
              window->header.InstanceId + R"(', instanceId: 'foreign-1'}));
document.title = 'foreign:' + typeof NativeInterop + ' ' + made;
</script></body>)";
  foreign.SetResponse("/foreign.html", page);
  // The host navigated to its own page; that page goes elsewhere by itself.
  Load(window, content_ + "blank.html", "report:blank");
  RunScript(window, "location.href = '" + foreign.Url("/foreign.html") + "';");
  // The refused create reads as a network error (the 403 carries no CORS
  // header).
  EXPECT_EQ(WaitTitle(window, "foreign:"), "foreign:undefined NetworkError");
  EXPECT_TRUE(PumpUntil([&] { return log.Count("Instance request from a foreign origin refused") >= 1; }));
  // Checks the native side as well: the page's network error alone would not prove that no
  // instance was made.
  EXPECT_FALSE(Interop_HasInstance("foreign-1"));
}

TEST_F(IEWindowWebKitTest, APopupsOwnPopupTakesTheSameConfigurationAndUnembedClosesThem) {
  SkinWindow *window = Open();
  Load(window, content_ + "popups.html", "report:opened");
  IEWindow *engine = Engine(window);
  // The page opens one popup, whose opener has no opener itself, so it opens a second. The second
  // sees window.opener.opener and stops, which makes two.
  ASSERT_TRUE(PumpUntil([&] { return engine->popup_count == 2; }));
  Dictionary *config = SkinWindow_GetConfig(window);
  // Both popups are in the list of the embedded window, including the one opened by a popup: its
  // owner is the engine, not its opener.
  for (IEWindowPopupEntry *entry = engine->first_popup; entry; entry = entry->next) {
    EXPECT_EQ(entry->popup->config, config);
    EXPECT_EQ(IEPopup_GetOwner(entry->popup), engine);
  }
  // The 1 MiB titles arrive cut to 319 bytes; the huge features were clamped.
  ASSERT_TRUE(PumpUntil([&] {
    char title[1024] = "";
    NativeUI_GetWindowText(engine->first_popup->popup->window, title, sizeof(title));
    return strlen(title) == 319;
  }));
  EXPECT_TRUE(WebBrowser_Unembed(window->browser));
  // The IEWindow itself remains after the unembed and can still be read; only its popups are gone.
  EXPECT_EQ(engine->popup_count, 0);
  EXPECT_EQ(engine->first_popup, nullptr);
}

TEST_F(IEWindowWebKitTest, DialogFloodsAreAnsweredAndTheYesNoRuleSkipsTheBox) {
  MessageBoxRecorder boxes;
  SkinWindow *window = Open();
  // Confirm answers OK (1): true; a prompt is cancelled.
  EXPECT_EQ(Load(window, content_ + "dialogs.html", "report:"), "report:true null");
  // 300 alerts and one confirm make 301 boxes. The prompt is answered with null and shows none.
  ASSERT_EQ(boxes.boxes().size(), 301u);
  EXPECT_EQ(boxes.boxes()[0].text, "flood 0");
  EXPECT_EQ(boxes.boxes()[0].flags, 0x30u);
  EXPECT_EQ(boxes.boxes()[300].flags, 0x21u);
  // The box is skipped, and 6 returned, when the flags hold both 0x20 and 0x04. That is true of
  // 0x24 and also of 0x34, which is 0x20 + 0x10 + 0x04. The count of 301 is unchanged afterwards.
  EXPECT_EQ(IEWindowBrowser_ShowMessage(nullptr, "leave?", "c", 0x24), 6);
  EXPECT_EQ(IEWindowBrowser_ShowMessage(nullptr, "leave?", "c", 0x34), 6);
  EXPECT_EQ(boxes.boxes().size(), 301u);
  // With just one of the two bits the box is shown and the recorder's answer 1 comes back, so
  // these two calls raise the count to 303.
  EXPECT_EQ(IEWindowBrowser_ShowMessage(nullptr, "only 4", "c", 0x04), 1);
  EXPECT_EQ(IEWindowBrowser_ShowMessage(nullptr, "only 20", "c", 0x20), 1);
  EXPECT_EQ(boxes.boxes().size(), 303u);
}

} // namespace

namespace {

TEST_F(IEWindowWebKitTest, OnlyProxyChallengesGetTheCachedProxyAnswerElseTheyAreCancelled) {
  SkinWindow *window = Open();
  IEWindowBrowser *container = Engine(window)->browser_object_;
  WebView *view = container->view;
  char user[64] = "", password[64] = "";
  // Nothing cached yet: a proxy challenge is refused, no prompt is shown.
  EXPECT_EQ(container->OnAuthenticate(view, true, "127.0.0.1", user, password, sizeof(user)),
            WEBVIEW_AUTH_CANCEL);

  // The program's own requests asked for the proxy and the user answered:
  // the broker caches that answer.
  auto make = [](bool answer) {
    Dictionary *dict = Dictionary_Create();
    Dictionary_SetString(dict, "filter", "webgetproxy");
    Dictionary_SetString(dict, "host", "127.0.0.1:3128");
    Dictionary_SetString(dict, "realm", "proxy");
    Dictionary_SetInt64(dict, "type", 1);
    if (answer) {
      Dictionary_SetString(dict, "username", "alice");
      Dictionary_SetString(dict, "password", "wonder");
      Dictionary_SetBoolean(dict, "cancel", false);
    }
    return dict;
  };
  Dictionary *request = make(false);
  ASSERT_TRUE(Challenge_Request(request, "ie-test"));
  Dictionary_Release(&request);
  // The response is fired only once the request is pending, so that there is a challenge for it to
  // answer.
  ASSERT_TRUE(PumpUntil([] { return Challenge_GetPendingCount() == 1; }));
  Dictionary *response = make(true);
  NotificationCenter_Fire("Challenge", "PromptResponse", nullptr, response);
  Dictionary_Release(&response);
  ASSERT_TRUE(PumpUntil([] { return Challenge_GetAnswerCount() == 1; }));

  EXPECT_EQ(container->OnAuthenticate(view, true, "127.0.0.1", user, password, sizeof(user)),
            WEBVIEW_AUTH_ANSWER);
  EXPECT_STREQ(user, "alice");
  EXPECT_STREQ(password, "wonder");
  // A server's challenge keeps the engine's own handling: never that password.
  char server_user[64] = "", server_password[64] = "";
  // The third-from-last text arguments stay empty here: with false for a server challenge, the
  // cached password must not reach the buffers.
  EXPECT_EQ(container->OnAuthenticate(view, false, "127.0.0.1", server_user, server_password,
                                      sizeof(server_user)),
            WEBVIEW_AUTH_DEFAULT);
  EXPECT_STREQ(server_password, "");
  // Credentials that do not fit are refused, not cut.
  char tiny_user[4] = "", tiny_password[4] = "";
  // One size is passed for both buffers, so they must be equally large. With 4 bytes neither
  // "alice" (6 with its NUL) nor "wonder" (7) fits.
  EXPECT_EQ(container->OnAuthenticate(view, true, "127.0.0.1", tiny_user, tiny_password,
                                      sizeof(tiny_user)),
            WEBVIEW_AUTH_CANCEL);
}

} // namespace

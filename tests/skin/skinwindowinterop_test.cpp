// The window's script class "KVT.SkinWindow" on the private X server with
// the recording engine: the resolver hands a page its own window, every
// method answers by its hash with its result kind and refuses missing or
// mistyped parameters, the operations reach the window, dialog answers
// reach the page's callback (one answer per callback, in order), and a slow
// page callback is logged.
#include "skin/skinwindowinterop.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/apigen.h"
#include "core/coreinterop.h"
#include "core/interop.h"
#include "core/linux/nativeui.h"
#include "core/memstream.h"
#include "core/thread.h"
#include "skin/skininterop.h"
#include "skin/skinwindow.h"
#include "skin/skinwindowdlg.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/interop_page.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_engine.h"
#include "tests/support/script_window.h"
#include "tests/support/skinwindow_fixture.h"

namespace {

// ---- The method table ------------------------------------------------------------------

enum Kind : char { BOOL = 'b', INT = 'i', TEXT = 's', DICT = 'd' };

// The value is pasted into the call as it stands, so a text value brings its own quotes
// ("\"Table\"") while a number or a truth value does not. The kind decides which wrong value
// WrongKind puts in its place.
struct Param {
  const char *name;
  Kind kind;
  const char *value; // JSON
};

// One row serves three checks: the name must hash to the given value, leaving out or mistyping a
// parameter must make the call fail, and the complete call must answer with the given kind.
struct Method {
  const char *name;
  uint32_t hash;
  // Written into the call in this order. With an empty list a method gets just its complete call,
  // with no refusal checks.
  std::vector<Param> params;
  Kind answer;
};

// A callback id the registry cannot keep (over 35 bytes): the dialog calls
// answer false without opening anything.
const char kLongId[] = "\"callback-id-far-too-long-to-be-kept-ever\"";

// Shared by the icon and overlay methods. The empty rectangle may be accepted or refused there,
// since the table test looks at the kind of the answer and not at its value.
const std::vector<Param> kRect = {
    {"x", INT, "0"}, {"y", INT, "0"}, {"width", INT, "0"}, {"height", INT, "0"}};

// Built on the first call and kept for the run. The order matters a little: "close" stands last,
// so the other methods have answered before the window is asked to close. A new method needs its
// row here to be covered by the table test.
const std::vector<Method> &Methods() {
  static const std::vector<Method> methods = {
      {"show", 0x320ED901, {}, BOOL},
      {"hide", 0xA499CB2B, {}, BOOL},
      {"minimize", 0xF07CC3F9, {}, BOOL},
      {"maximize", 0x161C6C18, {}, BOOL},
      {"restore", 0x87D72FFF, {}, BOOL},
      {"isVisible", 0x1C77BB99, {}, BOOL},
      {"isMinimized", 0x65D4CD70, {}, BOOL},
      {"isMaximized", 0xB23F7F31, {}, BOOL},
      {"isActivated", 0x0994425A, {}, BOOL},
      {"loaded", 0x4B874727, {}, BOOL},
      {"setWindowFrame", 0x1690CA54, {{"windowFrame", TEXT, "\"Normal\""}}, BOOL},
      {"getWindowFrame", 0x698E7923, {}, TEXT},
      {"setWindowResizable", 0x4EEDB18D, {{"windowResizable", BOOL, "true"}}, BOOL},
      {"getWindowResizable", 0x6BE63A93, {}, BOOL},
      {"getPopupFrame", 0x1309EFD9, {}, TEXT},
      {"setTitle", 0x2215C5FD, {{"title", TEXT, "\"Table\""}}, BOOL},
      {"getTitle", 0xDAE4FA2C, {}, TEXT},
      {"getConfig", 0x3CC329CD, {{"key", TEXT, "\"title\""}, {"defaultValue", TEXT, "\"\""}}, TEXT},
      {"sendMessage", 0x1FE568C0, {{"message", TEXT, "\"hello\""}}, BOOL},
      {"setOrigin", 0xC79443D2, {{"x", INT, "10"}, {"y", INT, "20"}}, BOOL},
      {"setSize", 0x62319966, {{"width", INT, "640"}, {"height", INT, "480"}}, BOOL},
      {"setMinSize", 0x9A89DA23, {{"width", INT, "100"}, {"height", INT, "80"}}, BOOL},
      {"getMinWidth", 0x9D5842AC, {}, INT},
      {"getMinHeight", 0x81ED7592, {}, INT},
      {"getWidth", 0x7DC8C768, {}, INT},
      {"getHeight", 0x1D04E3BE, {}, INT},
      {"getX", 0xE74A7C59, {}, INT},
      {"getY", 0x904D4CCF, {}, INT},
      {"getScreenWidth", 0xF1605E6C, {}, INT},
      {"getScreenHeight", 0x1AE58F3E, {}, INT},
      {"getScreenInfo", 0xB60CC3D8, {}, DICT},
      {"center", 0x40F0EB24, {}, BOOL},
      {"setCanActivate", 0xBC39CF9B, {{"canActivate", BOOL, "true"}}, BOOL},
      {"getCanActivate", 0xC3277CEC, {}, BOOL},
      {"setCanClose", 0x3A096D5B, {{"canClose", BOOL, "false"}}, BOOL},
      {"getCanClose", 0x2426DA12, {}, BOOL},
      {"setCanMove", 0x3E1B3001, {{"canMove", BOOL, "true"}}, BOOL},
      {"getCanMove", 0x105E1193, {}, BOOL},
      {"setCanShow", 0xE32BDE78, {{"canShow", BOOL, "true"}}, BOOL},
      {"getCanShow", 0xCD6EFFEA, {}, BOOL},
      {"setCanHide", 0x75BCCC52, {{"canHide", BOOL, "true"}}, BOOL},
      {"getCanHide", 0x5BF9EDC0, {}, BOOL},
      {"setCanMaximize", 0x1C43A72E, {{"canMaximize", BOOL, "true"}}, BOOL},
      {"getCanMaximize", 0x635D1459, {}, BOOL},
      {"setCanMinimize", 0xFA2308CF, {{"canMinimize", BOOL, "true"}}, BOOL},
      {"getCanMinimize", 0x853DBBB8, {}, BOOL},
      {"setCanRestore", 0xD8B23E71, {{"canRestore", BOOL, "true"}}, BOOL},
      {"getCanRestore", 0xAC0CF23D, {}, BOOL},
      {"beginMove", 0x2537B1DC, {}, BOOL},
      {"beginSize", 0x3DC9A2CE, {}, BOOL},
      {"saveImage", 0x2639EC25, {{"path", TEXT, "\"/nonexistent/frame.png\""}}, BOOL},
      {"setCursor", 0xDC1A7F42, {{"cursor", TEXT, "\"pointer\""}}, BOOL},
      {"setUseNotificationArea", 0x91909E0B, {{"useNotificationArea", BOOL, "false"}}, BOOL},
      {"getUseNotificationArea", 0x64C6474A, {}, BOOL},
      {"setMinimizeToNotificationArea", 0xC3B3D457, {{"minimizeToNotificationArea", BOOL, "false"}},
       BOOL},
      {"getMinimizeToNotificationArea", 0x12153B83, {}, BOOL},
      {"notify",
       0x217BEDC8,
       {{"type", INT, "0"}, {"caption", TEXT, "\"c\""}, {"message", TEXT, "\"m\""}},
       BOOL},
      {"setBigIcon", 0xF385C50A, kRect, BOOL},
      {"setSmallIcon", 0x1CC609EF, kRect, BOOL},
      {"setNotificationAreaIcon", 0xA660539E, kRect, BOOL},
      {"setTaskbarOverlay", 0x674B832A, kRect, BOOL},
      {"setTaskbarProgress", 0xD5BD11A4, {{"value", INT, "-2"}}, BOOL},
      {"setContextMenu", 0x6E063980, {{"menu", TEXT, "\"[]\""}}, BOOL},
      {"setContextMenuSelect", 0x99FD982F, {{"id", INT, "1"}, {"select", BOOL, "true"}}, BOOL},
      {"browseForFile",
       0x7FB4937D,
       {{"text", TEXT, "\"t\""},
        {"fileTypeDesc", TEXT, "\"Text\""},
        {"fileTypeExt", TEXT, "\"*.txt\""},
        {"startPath", TEXT, "\"/tmp\""},
        {"startFile", TEXT, "\"\""},
        {"callbackId", TEXT, kLongId}},
       BOOL},
      {"browseForFolder",
       0x9A4DB86B,
       {{"text", TEXT, "\"t\""}, {"startPath", TEXT, "\"/tmp\""}, {"callbackId", TEXT, kLongId}},
       BOOL},
      {"messageBox",
       0x05DFD8C3,
       {{"text", TEXT, "\"t\""},
        {"caption", TEXT, "\"c\""},
        {"type", INT, "1"},
        {"callbackId", TEXT, kLongId}},
       BOOL},
      {"close", 0x130181C4, {}, BOOL},
  };
  return methods;
}

// A value of another kind than the parameter's.
const char *WrongKind(Kind kind) {
  // The wrong value is as near to the right one as it can be: a number parameter gets the text
  // "5", which a lenient reader would convert. Such a value must still be refused. The default
  // serves truth values, as no parameter in the table is a dictionary.
  switch (kind) {
  case TEXT:
    return "5";
  case INT:
    return "\"5\"";
  default:
    return "\"yes\"";
  }
}

// The call's JSON; skip names a parameter left out, wrong one given the
// wrong kind.
std::string CallJson(const Method &m, const char *skip = nullptr, const char *wrong = nullptr) {
  // For setOrigin, skipping x gives {"method":"setOrigin","y":20}, and a wrong x gives
  // {"method":"setOrigin","x":"5","y":20}. With neither argument the call is complete.
  std::string json = std::string("{\"method\":\"") + m.name + "\"";
  for (const Param &p : m.params) {
    if (skip != nullptr && std::string(skip) == p.name) continue;
    // The null test must come first, because a std::string may not be built from a null pointer.
    // Wrapping the name in a string also makes this a comparison of characters and not of
    // addresses.
    const char *value = wrong != nullptr && std::string(wrong) == p.name ? WrongKind(p.kind) : p.value;
    json += std::string(",\"") + p.name + "\":" + value;
  }
  return json + "}";
}

// The kind of the answer's "returnValue"; '?' when it has none.
char AnswerKind(const std::string &answer) {
  // The kind is read from the first characters after the key, without parsing the rest. A failed
  // call arrives here as "(failed)", has no such key and so gives '?', which equals no Kind and
  // fails the comparison.
  const std::string key = "\"returnValue\":";
  size_t at = answer.find(key);
  if (at == std::string::npos || at + key.size() >= answer.size()) return '?';
  char first = answer[at + key.size()];
  // The words are compared and not just their first letter, so another word beginning with t or f
  // does not pass as a truth value. A null answer falls through to '?'.
  if (answer.compare(at + key.size(), 4, "true") == 0 ||
      answer.compare(at + key.size(), 5, "false") == 0)
    return BOOL;
  // The minus sign counts too, since a window's position can be negative.
  if (first == '-' || (first >= '0' && first <= '9')) return INT;
  if (first == '"') return TEXT;
  if (first == '{') return DICT;
  return '?';
}

// ---- Fixture ---------------------------------------------------------------------------

// What the page of a window is handed: its notification listener (the one
// a page's "KVT.NotificationCenter" object makes) runs the page's callback
// through the window, and the recording engine keeps each script call.
struct PageInbox {
  // Set by Listen. It goes into the prefix that All looks for, so script calls made for another
  // window's browser are left out.
  std::string browser;
  std::string All() const {
    std::string all;
    // A recorded call is taken when it begins with this prefix, which is then cut off. What
    // follows, callback id and JSON, becomes one line of the result.
    const std::string head = "InvokeScriptCallback(" + browser + ", ";
    for (const std::string &call : RecordingEngine_Calls())
      if (call.rfind(head, 0) == 0) all += call.substr(head.size()) + "\n";
    return all;
  }
  // Counts places in the text and not script calls: one call can carry several messages, and each
  // match in it counts. The search moves on by one character, so overlapping matches would count
  // as well.
  int Count(const std::string &text) const {
    int count = 0;
    std::string all = All();
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) count++;
    return count;
  }
};

// Message boxes answered by text instead of shown.
struct BoxAnswers {
  // Held by AnswerBox for its whole run, since a box may be opened from the dialogs' worker
  // thread. The tests use the lists without it, so they fill answers before the call that opens a
  // box and read shown once the answers are in.
  std::mutex lock;
  // The texts in the order the boxes came up, including those with no prepared answer.
  std::vector<std::string> shown;
  // Pairs of a box's exact text and the button to press; the first match wins.
  std::vector<std::pair<std::string, int32_t>> answers;
};
// The hook is a plain function and reaches the running test's boxes through this pointer, without
// testing it for null. SetUp therefore sets it before installing the hook, and TearDown removes
// the hook before clearing it.
BoxAnswers *g_boxes = nullptr;

// Stands in for the real box: it notes the text, then returns the button prepared for it at once,
// so no test waits for a user. A null text is treated as empty.
int32_t AnswerBox(void *, const char *text, const char *, uint32_t) {
  std::lock_guard<std::mutex> guard(g_boxes->lock);
  std::string shown = text != nullptr ? text : "";
  g_boxes->shown.push_back(shown);
  for (const auto &answer : g_boxes->answers)
    if (answer.first == shown) return answer.second;
  // A box nobody prepared for, such as "Again" in the message box test, is answered with OK and
  // does not block.
  return NATIVEUI_IDOK;
}

// Adds the script side to the window fixture: registered script classes, calls made as a page
// makes them, boxes answered by AnswerBox, and an inbox for what comes back to the page.
class SkinWindowInteropTest : public SkinWindowFixture {
protected:
  SkinWindowInteropTest()
      : SkinWindowFixture({"Message", "Close", "Show", "Hide", "MessageBoxResponse"}) {}
  void SetUp() override {
    // Skipping leaves SetUp here and the test body does not run, but TearDown still does. It must
    // therefore cope with a hook and classes that were never set up.
    if (!Tool_Available("Xvfb")) GTEST_SKIP() << "no Xvfb";
    StartWindows(true, "Skin Window Script Test");
    // A fatal failure inside StartWindows returns from that function alone, so it has to be looked
    // for here before going on without a display.
    if (HasFatalFailure()) return;
    ASSERT_NE(SkinInterop_Register("/opt/kvt/skin"), nullptr);
    g_boxes = &boxes_;
    NativeUI_SetMessageBoxHook(AnswerBox);
  }
  void TearDown() override {
    NativeUI_SetMessageBoxHook(nullptr);
    g_boxes = nullptr;
    // A script instance holds a reference on its window. The instances go first and the pending
    // work is run, so that the base class takes down windows no page object still counts on.
    Interop_RemoveInstances(nullptr);
    Interop_Process();
    SkinWindowFixture::TearDown();
  }

  // The instance a page of window gets, as the script invoker asks for it.
  std::string CreateFor(void *owner, const char *class_name = "KVT.SkinWindow") {
    // The owner is untyped so that the resolver test can also pass a script window of another
    // sort, or null. An empty string stands for a refused creation, which no real instance id
    // equals.
    char id[INTEROP_INSTANCE_ID_SIZE + 4] = "";
    if (!Interop_CreateObject(class_name, id, sizeof(id), owner, owner,
                              reinterpret_cast<void *>(SkinWindow_InvokeScriptCallback)))
      return "";
    return id;
  }
  // The page's notification listener, as its engine gets it.
  void Listen(SkinWindow *window) {
    // Call this before the dialog call whose answer is awaited, and once per test. The browser's
    // name is taken first, since the inbox filters by it; the core classes are registered next,
    // since the listener object comes from them.
    inbox_.browser = RecordingEngine_Name(window->browser);
    ASSERT_NE(Interop_RegisterBuiltin("/opt/kvt/core", nullptr, nullptr,
                                      CoreInterop_CreateInstance, nullptr, nullptr),
              nullptr);
    ASSERT_NE(CreateFor(window, "KVT.NotificationCenter"), "");
    // With a second listener an answer could be delivered twice, and the tests that expect exactly
    // one would fail for the wrong reason.
    ASSERT_EQ(Interop_GetListenerCount(), 1);
  }
  // The answer's JSON, "(failed)" when the call failed.
  std::string Call(const std::string &id, const std::string &json) {
    // "(failed)" keeps a refused call apart from an operation that ran and said no: the latter
    // answers {"returnValue":false}.
    std::string answer;
    return page_.Call(id, json, &answer) ? answer : "(failed)";
  }
  std::string CallFor(SkinWindow *window, const std::string &json) {
    return Call(window->header.InstanceId, json);
  }

  // Google Test makes a new fixture object for each test, so inbox, prepared answers and shown
  // texts start out empty.
  PageInbox inbox_;
  BoxAnswers boxes_;
  InteropPage page_;
};

// ---- Resolver ---------------------------------------------------------------------------

TEST_F(SkinWindowInteropTest, APageGetsItsOwnWindowAndReleaseDropsOnlyItsReference) {
  SkinWindow *window = Make("{}");
  SkinWindow *other = Make("{}");
  // The starting count is measured and not assumed, so the checks below hold however many
  // references the window begins with.
  const int32_t refs = window->header.RefCount;
  EXPECT_EQ(CreateFor(window), window->header.InstanceId);
  EXPECT_EQ(window->header.RefCount, refs + 1);
  EXPECT_EQ(other->header.RefCount, refs) << "the other window is not touched";
  // A second creation names the same live instance; the reference taken for
  // it goes back at once.
  EXPECT_EQ(CreateFor(window), window->header.InstanceId);
  // If the count began at 1, the first creation makes it 2, the second leaves it at 2, and the
  // single release below brings it back to 1. A page that creates the object twice thus needs no
  // second release.
  EXPECT_EQ(window->header.RefCount, refs + 1);
  EXPECT_TRUE(Interop_ReleaseInstance(window->header.InstanceId));
  Interop_Process();
  EXPECT_EQ(window->header.RefCount, refs);

  // Without a window behind the page there is nothing to hand out.
  ScriptWindow not_a_window;
  EXPECT_EQ(CreateFor(not_a_window.object()), "");
  EXPECT_EQ(InteropPage::Create("KVT.SkinWindow"), "");
  EXPECT_EQ(CreateFor(nullptr), "");
  EXPECT_EQ(CreateFor(window, "KVT.skinwindow"), "") << "names compare exactly";
  EXPECT_EQ(window->header.RefCount, refs);
}

// ---- Every method --------------------------------------------------------------------------

TEST_F(SkinWindowInteropTest, EveryMethodAnswersByItsHashWithItsKindAndNeedsEachParameter) {
  SkinWindow *window = Make(R"({"title": "Table"})");
  std::string id = CreateFor(window);
  ASSERT_EQ(id, window->header.InstanceId);
  TempTree tree;
  // The folder is declared before the log capture, so it is destroyed after it and the log file's
  // directory outlives the capture.
  LogCapture log(tree.Path("calls.log"));
  for (const Method &m : Methods()) {
    // Calls are matched by this hash, so a misspelt name or a stale number in the table shows up
    // here by itself and not just as a refused call below.
    EXPECT_EQ(ApiGen_Crc32(m.name, strlen(m.name)), m.hash) << m.name;
    for (const Param &p : m.params) {
      EXPECT_EQ(Call(id, CallJson(m, p.name)), "(failed)") << m.name << " without " << p.name;
      EXPECT_EQ(Call(id, CallJson(m, nullptr, p.name)), "(failed)") << m.name << " " << p.name;
      // The log is not cleared between rounds. Because method and parameter are both part of the
      // text, a count of exactly one still means that this one call logged its refusal once.
      std::string where = std::string("(SkinWindow.") + m.name + "::" + p.name + ")";
      EXPECT_EQ(log.Count("Parameter missing " + where), 1) << where;
      EXPECT_EQ(log.Count("Incorrect parameter type " + where), 1) << where;
    }
    // The complete call comes after the refused ones, which also shows that a refusal does not
    // spoil the next call. Just the kind is compared, so a setter may answer true or false.
    std::string answer = Call(id, CallJson(m));
    EXPECT_EQ(AnswerKind(answer), m.answer) << m.name << ": " << answer;
  }
  EXPECT_TRUE(boxes_.shown.empty()) << "no dialog without a callback that can be kept";
  // One for each of the two browse calls and the message box, from their complete calls. The
  // rounds with a missing or mistyped parameter are refused earlier and must not add to it.
  EXPECT_EQ(log.Count("Unable to keep the dialog callback"), 3);
}

// "setminsize" differs from the real method in case alone and carries a usable size. Were it
// accepted, the minimum would become 10 by 10, which the two checks after the loop would notice.
TEST_F(SkinWindowInteropTest, UnknownAndMalformedCallsFailAndChangeNothing) {
  SkinWindow *window = Make(R"({"title": "Kept", "minWidth": 300, "minHeight": 200})");
  std::string id = CreateFor(window);
  for (const char *json : {R"({"method":"resize","width":10,"height":10})",
                           R"({"method":"setminsize","width":10,"height":10})", R"({"method":7})",
                           R"({"width":10})"})
    EXPECT_EQ(Call(id, json), "(failed)") << json;
  EXPECT_EQ(window->min_width, 300);
  EXPECT_EQ(window->min_height, 200);
  EXPECT_EQ(Call(id, R"({"method":"getTitle"})"), R"({"returnValue":"Kept"})");
}

// ---- The operations --------------------------------------------------------------------------

TEST_F(SkinWindowInteropTest, SettersReachTheWindowAndGettersReadItBack) {
  SkinWindow *window = Make(R"({"title": "Start", "deep": {"value": 42}})");
  std::string id = CreateFor(window);
  // The cases share one window and run in order, so a getter reads what the setter before it left;
  // moving a row can change the answers. They also fix some rules: a negative minimum becomes 0, a
  // negative size is refused, titles have entities decoded and line breaks dropped, and getConfig
  // gives a number as text but falls back to the default for a missing key or an object.
  struct Case {
    const char *call;
    const char *answer;
  } cases[] = {
      {R"({"method":"setMinSize","width":0,"height":-5})", R"({"returnValue":true})"},
      {R"({"method":"getMinWidth"})", R"({"returnValue":0})"},
      {R"({"method":"getMinHeight"})", R"({"returnValue":0})"},
      {R"({"method":"setMinSize","width":320,"height":200})", R"({"returnValue":true})"},
      {R"({"method":"getMinWidth"})", R"({"returnValue":320})"},
      {R"({"method":"getMinHeight"})", R"({"returnValue":200})"},
      {R"({"method":"setSize","width":-1,"height":100})", R"({"returnValue":false})"},
      {R"({"method":"setSize","width":100,"height":-1})", R"({"returnValue":false})"},
      {R"({"method":"setWindowFrame","windowFrame":"Borderless"})", R"({"returnValue":true})"},
      {R"({"method":"getWindowFrame"})", R"({"returnValue":"Borderless"})"},
      {R"({"method":"setWindowFrame","windowFrame":"Popup"})", R"({"returnValue":true})"},
      {R"({"method":"getWindowFrame"})", R"({"returnValue":"Popup"})"},
      {R"({"method":"setWindowFrame","windowFrame":"Normal"})", R"({"returnValue":true})"},
      {R"({"method":"getWindowFrame"})", R"({"returnValue":"Normal"})"},
      {R"({"method":"setWindowResizable","windowResizable":true})", R"({"returnValue":true})"},
      {R"({"method":"getWindowResizable"})", R"({"returnValue":true})"},
      {R"({"method":"setWindowResizable","windowResizable":false})", R"({"returnValue":true})"},
      {R"({"method":"getWindowResizable"})", R"({"returnValue":false})"},
      {R"({"method":"getPopupFrame"})", R"({"returnValue":"Normal"})"},
      {R"({"method":"setTitle","title":"A &amp; B&#33;\r\nC&lt;"})", R"({"returnValue":true})"},
      {R"({"method":"getTitle"})", R"({"returnValue":"A & B!C<"})"},
      {R"({"method":"getConfig","key":"deep.value","defaultValue":"none"})",
       R"({"returnValue":"42"})"},
      {R"({"method":"getConfig","key":"deep.other","defaultValue":"none"})",
       R"({"returnValue":"none"})"},
      {R"({"method":"getConfig","key":"deep","defaultValue":"none"})", R"({"returnValue":"none"})"},
      {R"({"method":"isActivated"})", R"({"returnValue":false})"},
      {R"({"method":"getScreenWidth"})", R"({"returnValue":1280})"},
      {R"({"method":"getScreenHeight"})", R"({"returnValue":1024})"},
  };
  for (const Case &c : cases) EXPECT_EQ(Call(id, c.call), c.answer) << c.call;
  std::string info = Call(id, R"({"method":"getScreenInfo"})");
  // Parts of the answer are searched for, so further fields can join the dictionary without
  // breaking this. The bounds are those of the private X server's screen.
  EXPECT_NE(info.find(R"("bounds":{"x":0,"y":0,"width":1280,"height":1024})"), std::string::npos)
      << info;
  EXPECT_NE(info.find(R"("dpi":{"x":96,"y":96})"), std::string::npos) << info;

  // Checked before the call as well, so that the change is known to come from "loaded".
  EXPECT_FALSE(window->ready);
  EXPECT_EQ(Call(id, R"({"method":"loaded"})"), R"({"returnValue":true})");
  EXPECT_TRUE(window->ready);
}

TEST_F(SkinWindowInteropTest, FlagSettersAndGettersRoundTrip) {
  SkinWindow *window = Make("{}");
  std::string id = CreateFor(window);
  const char *flags[] = {"canActivate", "canClose",   "canMove",    "canShow",
                         "canHide",     "canMaximize", "canMinimize", "canRestore",
                         "minimizeToNotificationArea"};
  // Going false, true, false makes each flag change in both directions whatever its starting
  // value, so a setter that does nothing is caught. The last round leaves the flags false for the
  // field checks at the end.
  for (bool value : {false, true, false}) {
    for (const char *flag : flags) {
      std::string name = flag;
      // Turns "canClose" into "CanClose", giving setCanClose and getCanClose. The sum works for a
      // first letter from a to z, so a new flag must start with one.
      name[0] = static_cast<char>(name[0] - 'a' + 'A');
      std::string set = "{\"method\":\"set" + name + "\",\"" + flag + "\":" +
                        (value ? "true" : "false") + "}";
      EXPECT_EQ(Call(id, set), R"({"returnValue":true})") << set;
      EXPECT_EQ(Call(id, "{\"method\":\"get" + name + "\"}"),
                std::string("{\"returnValue\":") + (value ? "true" : "false") + "}")
          << flag;
    }
  }
  // Read from the window itself: a setter and getter that agreed with each other but missed the
  // window would pass the loop.
  EXPECT_FALSE(window->can_close);
  EXPECT_FALSE(window->can_move);
  EXPECT_FALSE(window->minimize_to_notification_area);
}

TEST_F(SkinWindowInteropTest, GeometryAndStateOperationsMoveTheRealWindow) {
  SkinWindow *window =
      Make(R"({"minWidth": 200, "minHeight": 150, "windowFrame": {"resizable": true}})");
  std::string id = CreateFor(window);
  EXPECT_EQ(Call(id, R"({"method":"show"})"), R"({"returnValue":true})");
  // The X server and window manager act on their own time, so a true answer to "show" means the
  // request was made. The state is polled while events are pumped, here and after the later
  // operations.
  ASSERT_TRUE(PumpUntil([&] { return Call(id, R"({"method":"isVisible"})") == R"({"returnValue":true})"; }));
  EXPECT_EQ(Call(id, R"({"method":"setSize","width":500,"height":400})"), R"({"returnValue":true})");
  ASSERT_TRUE(PumpUntil([&] {
    return Call(id, R"({"method":"getWidth"})") == R"({"returnValue":500})" &&
           Call(id, R"({"method":"getHeight"})") == R"({"returnValue":400})";
  }));
  EXPECT_EQ(Call(id, R"({"method":"center"})"), R"({"returnValue":true})");
  // Centred on the 1280 x 1024 screen from its origin.
  ASSERT_TRUE(PumpUntil([&] { return Call(id, R"({"method":"getY"})") == R"({"returnValue":312})"; }))
      << Call(id, R"({"method":"getY"})");
  // The expected place is half the room left over: (1280 - 500) / 2 = 390 across, and (1024 - 400)
  // / 2 = 312 down. It depends on the size having settled at 500 by 400 before the call to center.
  EXPECT_EQ(Call(id, R"({"method":"getX"})"), R"({"returnValue":390})");
  EXPECT_EQ(Call(id, R"({"method":"maximize"})"), R"({"returnValue":true})");
  ASSERT_TRUE(PumpUntil([&] { return Call(id, R"({"method":"isMaximized"})") == R"({"returnValue":true})"; }));
  EXPECT_EQ(Call(id, R"({"method":"restore"})"), R"({"returnValue":true})");
  ASSERT_TRUE(PumpUntil([&] { return Call(id, R"({"method":"isMaximized"})") == R"({"returnValue":false})"; }));
  EXPECT_EQ(Call(id, R"({"method":"hide"})"), R"({"returnValue":true})");
  ASSERT_TRUE(PumpUntil([&] { return Call(id, R"({"method":"isVisible"})") == R"({"returnValue":false})"; }));
  // Hidden in the notification area counts as minimised.
  window->hidden_in_notification_area = true;
  // The field is set by hand, without using a notification area, and put back afterwards so that
  // the teardown finds an ordinary window.
  EXPECT_EQ(Call(id, R"({"method":"isMinimized"})"), R"({"returnValue":true})");
  window->hidden_in_notification_area = false;
}

TEST_F(SkinWindowInteropTest, MessagesAndCloseRequestsReachTheWindowsObservers) {
  SkinWindow *window = Make("{}");
  std::string id = CreateFor(window);
  EXPECT_EQ(Call(id, R"({"method":"sendMessage","message":"ping &amp; pong"})"),
            R"({"returnValue":true})");
  // A fatal check, because the next line follows the pointer LastNote returns.
  ASSERT_EQ(CountNotes("Message"), 1);
  // The entity is still there: a message is passed on as written, while setTitle decodes it.
  EXPECT_EQ(LastNote("Message")->info, "{message:\"ping &amp; pong\"}");
  // A ready page with a live script instance decides about its close.
  EXPECT_EQ(Call(id, R"({"method":"loaded"})"), R"({"returnValue":true})");
  EXPECT_EQ(Call(id, R"({"method":"close"})"), R"({"returnValue":true})");
  ASSERT_TRUE(PumpUntil([&] { return CountNotes("Close") == 1; }));
  EXPECT_EQ(LastNote("Close")->info, "{frameNotification:false}");
  // The close was announced and not carried out: the window still has its handle, and closing is
  // left to the page.
  EXPECT_NE(SkinWindow_GetHandle(window), nullptr);
}

TEST_F(SkinWindowInteropTest, HugeTitlesWithEntitiesAndControlBytesAreCut) {
  SkinWindow *window = Make("{}");
  std::string id = CreateFor(window);
  // Each pass adds 26 bytes of JSON: a numeric entity, a named one, an escaped control byte, a tab
  // and an unknown entity. The loop stops just past one mebibyte, far beyond what a title can
  // keep.
  std::string title;
  while (title.size() < (1u << 20)) title += "&#x41;&amp;\\u0001\\t&bogus;";
  EXPECT_EQ(Call(id, "{\"method\":\"setTitle\",\"title\":\"" + title + "\"}"),
            R"({"returnValue":true})");
  std::string answer = Call(id, R"({"method":"getTitle"})");
  ASSERT_EQ(AnswerKind(answer), TEXT) << answer.substr(0, 200);
  // The answer holds the quoted title: at most 319 bytes, each control byte
  // written as a six-byte escape at worst.
  EXPECT_LE(answer.size(), 319u * 6 + 20);
  // The first two entities of the text decode to "A&", so the title was decoded and cut at its
  // end, not thrown away.
  EXPECT_EQ(answer.rfind("{\"returnValue\":\"A&", 0), 0u) << answer.substr(0, 80);
}

TEST_F(SkinWindowInteropTest, TrayIconAndCaptureRefusalsAnswerFalse) {
  SkinWindow *window = Make("{}");
  std::string id = CreateFor(window);
  TempTree tree;
  const std::string png = tree.Path("frame.png");
  struct Case {
    std::string call;
    const char *answer;
  } cases[] = {
      // No frame from the engine yet.
      {R"({"method":"saveImage","path":")" + png + "\"}", R"({"returnValue":false})"},
      // No sprite sheet behind the window.
      {R"({"method":"setBigIcon","x":0,"y":0,"width":16,"height":16})", R"({"returnValue":false})"},
      {R"({"method":"setNotificationAreaIcon","x":-1,"y":0,"width":16,"height":16})",
       R"({"returnValue":false})"},
      {R"({"method":"setContextMenu","menu":"[{\"id\":1,"})", R"({"returnValue":false})"},
      {R"({"method":"setTaskbarProgress","value":101})", R"({"returnValue":false})"},
      {R"({"method":"setTaskbarProgress","value":50})", R"({"returnValue":true})"},
      {R"({"method":"setCursor","cursor":"no-such-cursor"})", R"({"returnValue":true})"},
  };
  for (const Case &c : cases) EXPECT_EQ(Call(id, c.call), c.answer) << c.call;
  // A refused capture must not leave an empty or partial file behind.
  EXPECT_FALSE(PathExists(png));

  // Once the engine delivered a frame, the capture saves it.
  std::vector<uint32_t> pixels(8 * 4, 0xFF336699u);
  // The engine is given 8 by 4 pixels of one 32-bit value each, which is why the vector holds 8 *
  // 4 entries.
  ASSERT_TRUE(RecordingEngine_Paint(window->browser, pixels.data(), 8, 4));
  EXPECT_EQ(Call(id, R"({"method":"saveImage","path":")" + png + "\"}"), R"({"returnValue":true})");
  // A PNG file starts with one byte outside ASCII followed by these three letters, so this tells a
  // real image from a file that merely exists.
  EXPECT_EQ(ReadTextFile(png).substr(1, 3), "PNG");
}

// ---- Dialog answers reach the page -------------------------------------------------------------

TEST_F(SkinWindowInteropTest, AMessageBoxAnswerReachesThePagesCallback) {
  SkinWindow *window = Make("{}");
  // Without the worker thread the box is opened as part of the test's own pumping, which keeps the
  // order of events fixed.
  SkinWindowDlg_SetUseThread(window->dialogs, false);
  Listen(window);
  std::string id = CreateFor(window);
  boxes_.answers = {{"Remove it?", NATIVEUI_IDNO}};
  EXPECT_EQ(Call(id, R"({"method":"messageBox","text":"Remove it?","caption":"Ask","type":12,)"
                     R"("callbackId":"box-1"})"),
            R"({"returnValue":true})");
  ASSERT_TRUE(PumpUntil([&] { return inbox_.Count("\"box-1\"") > 0; }));
  // The whole message is compared, so a wrong sender or type fails too. The prepared No button
  // reaches the page as result 8; Yes would be 4.
  const std::string expected = std::string(R"({"callbackId":"box-1","type":"SkinWindow","sender":")") +
                               id + R"(","info":{"successful":true,"result":8}})";
  EXPECT_EQ(inbox_.Count(expected), 1) << inbox_.All();
  // Later answers of the window are no longer this callback's.
  EXPECT_EQ(Call(id, R"({"method":"messageBox","text":"Again","caption":"Ask","type":1,)"
                     R"("callbackId":"box-2"})"),
            R"({"returnValue":true})");
  ASSERT_TRUE(PumpUntil([&] { return inbox_.Count("\"box-2\"") > 0; }));
  // Still one after the second answer: the record of "box-1" was used up by its own answer. Had it
  // stayed, the second box would have answered it again.
  EXPECT_EQ(inbox_.Count("\"box-1\""), 1) << inbox_.All();
}

TEST_F(SkinWindowInteropTest, TwoQueuedBoxesEachAnswerTheirOwnCallbackInOrder) {
  SkinWindow *window = Make("{}");
  // With the worker thread both calls return before their boxes are answered, so two callbacks
  // wait at the same time and could be mixed up.
  SkinWindowDlg_SetUseThread(window->dialogs, true);
  Listen(window);
  std::string id = CreateFor(window);
  boxes_.answers = {{"first", NATIVEUI_IDYES}, {"second", NATIVEUI_IDNO}};
  for (const char *name : {"first", "second"}) {
    std::string call = std::string(R"({"method":"messageBox","caption":"Q","type":12,"text":")") +
                       name + R"(","callbackId":"cb-)" + name + "\"}";
    EXPECT_EQ(Call(id, call), R"({"returnValue":true})");
  }
  // The shared start "cb-" counts both ids. Waiting for two or more, and not exactly two, lets a
  // surplus answer through to the checks below, where it is reported.
  ASSERT_TRUE(PumpUntil([&] { return inbox_.Count("\"callbackId\":\"cb-") >= 2; }));
  for (int i = 0; i < 10; i++) { // room for a wrong extra answer to arrive
    runtime_.Pass();
    NativeUI_Pump();
  }
  EXPECT_EQ(inbox_.Count(R"("callbackId":"cb-first")"), 1) << inbox_.All();
  EXPECT_EQ(inbox_.Count(R"("callbackId":"cb-second")"), 1) << inbox_.All();
  EXPECT_EQ(inbox_.Count(R"("callbackId":"cb-first","type":"SkinWindow","sender":")" + id +
                         R"(","info":{"successful":true,"result":4})"),
            1)
      << inbox_.All();
  EXPECT_EQ(inbox_.Count(R"("callbackId":"cb-second","type":"SkinWindow","sender":")" + id +
                         R"(","info":{"successful":true,"result":8})"),
            1)
      << inbox_.All();
  // The counts above do not tell which box came first; comparing the whole list does, and also
  // rules out a third box.
  EXPECT_EQ(boxes_.shown, (std::vector<std::string>{"first", "second"}));
}

TEST_F(SkinWindowInteropTest, ADialogCallWithoutACallbackOpensNothing) {
  SkinWindow *window = Make("{}");
  SkinWindowDlg_SetUseThread(window->dialogs, false);
  std::string id = CreateFor(window);
  // A missing callback id makes the call itself fail, unlike an id that is too long, where the
  // call answers false.
  EXPECT_EQ(Call(id, R"({"method":"messageBox","text":"t","caption":"c","type":1})"), "(failed)");
  // Gives a box that was queued by mistake the chance to appear before the list is checked.
  runtime_.Pass();
  EXPECT_TRUE(boxes_.shown.empty());
  EXPECT_EQ(CountNotes("MessageBoxResponse"), 0);
}

TEST_F(SkinWindowInteropTest, AWindowThatGoesAwayDropsTheCallbacksStillWaiting) {
  SkinWindow *window = Make("{}");
  SkinWindowDlg_SetUseThread(window->dialogs, true);
  std::string id = CreateFor(window);
  EXPECT_EQ(Call(id, R"({"method":"messageBox","text":"never","caption":"c","type":1,)"
                     R"("callbackId":"orphan"})"),
            R"({"returnValue":true})");
  InteropCallback *callback = nullptr;
  // Shows that the record was there to begin with; without this the final check would also pass if
  // it had never been kept.
  ASSERT_TRUE(Interop_FindCallback("orphan", &callback));
  // The window closes before its worker got the box on screen: the box is
  // dropped without an answer, and so is the page's callback record.
  Interop_RemoveInstances(window);
  Interop_Process();
  // The page's instance is gone and one reference is left, so the release below is the last one.
  // After it the window pointer must not be used, and the remaining checks stay with the callback
  // registry and the notes.
  ASSERT_EQ(window->header.RefCount, 1);
  SkinWindow_Release(&windows_.back());
  for (int i = 0; i < 5; i++) runtime_.Pass();
  EXPECT_FALSE(Interop_FindCallback("orphan", &callback));
  EXPECT_EQ(CountNotes("MessageBoxResponse"), 0);
}

// ---- Page callbacks are timed -------------------------------------------------------------------

// Each reading moves the clock on by the step: the call in between took it.
double g_clock = 100.0;
// In seconds. With 1.5, a reading of 100.0 is followed by 101.5, so the script call between two
// readings seems to take 1.5 seconds and the test need not wait.
double g_step = 0.0;
double SteppingClock() {
  double now = g_clock;
  g_clock += g_step;
  return now;
}

TEST_F(SkinWindowInteropTest, ASlowPageCallbackIsLoggedAndAQuickOneIsNot) {
  SkinWindow *window = Make("{}");
  TempTree tree;
  LogCapture log(tree.Path("stall.log"));
  // The clock is shared by the whole program, so it has to be reset at the end. The checks in
  // between are EXPECTs, which carry on after a failure; an ASSERT would return early and leave
  // this clock to later tests.
  SkinWindow_SetClock(SteppingClock);
  // What the engine was asked to run, each "id, json".
  auto CallbackCalls = [&] {
    // Cuts the prefix and the closing character, so the record of a call ends up as cb-7, {"a":1}.
    // Comparing the whole list then also shows that the engine was asked exactly once.
    std::vector<std::string> found;
    const std::string head = "InvokeScriptCallback(" + RecordingEngine_Name(window->browser) + ", ";
    for (const std::string &call : RecordingEngine_Calls())
      if (call.rfind(head, 0) == 0) found.push_back(call.substr(head.size(), call.size() - head.size() - 1));
    return found;
  };
  const std::string stall = "One of the javascript callbacks is stalling the ui thread";
  // The rows close in on the limit of one second: 0.999 is not logged, 1.0 already is.
  struct Case {
    double seconds;
    int logged;
  } cases[] = {{0.5, 0}, {0.999, 0}, {1.0, 1}, {1.5, 1}};
  // A running total, because the log keeps its earlier lines: it goes 0, 0, 1, 2 over the four
  // cases.
  int expected = 0;
  for (const Case &c : cases) {
    g_step = c.seconds;
    RecordingEngine_ClearCalls();
    EXPECT_TRUE(SkinWindow_InvokeScriptCallback(window, "cb-7", "{\"a\":1}"));
    expected += c.logged;
    EXPECT_EQ(log.Count(stall), expected) << c.seconds;
    // A slow callback is logged but still run, with its arguments unchanged.
    EXPECT_EQ(CallbackCalls(), (std::vector<std::string>{"cb-7, {\"a\":1}"}));
  }
  EXPECT_EQ(log.Count(stall + " (cb-7) ({\"a\":1})"), 2);
  // An id longer than a callback id is cut to 35 characters.
  g_step = 0;
  RecordingEngine_ClearCalls();
  // Here the 50 characters are shortened to 35 and the call still goes out, while a dialog call
  // with too long an id is turned down.
  const std::string long_id(50, 'x');
  SkinWindow_InvokeScriptCallback(window, long_id.c_str(), "{}");
  EXPECT_EQ(CallbackCalls(), (std::vector<std::string>{std::string(35, 'x') + ", {}"}));
  SkinWindow_SetClock(nullptr);
}

} // namespace

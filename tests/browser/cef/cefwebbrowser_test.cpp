// The CEF table's event building (the window's modifier bits to the
// protocol's, the button a press names, key events), the per-window feature
// script, and the table's slots driving a recording browser host through a
// real client handler: input at scaled points, edits, Hide and Show,
// Unembed and the client's closing.
#include "browser/cef/cefwebbrowser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/json.h"
#include "tests/support/app_runtime.h"
#include "tests/support/fake_browserhost.h"

namespace {

// One row of the mouse table: the window's bits go in, and the other three fields are what the
// three functions under test must give for them.
struct ModifierCase {
  int32_t bits;
  // The protocol's bits add up: Alt 1, Ctrl 2, Command 4, Shift 8. Ctrl with Shift therefore gives
  // 10, and all four give 15. Mouse button bits add nothing here.
  int32_t protocol;
  const char *button; // NULL: no press is sent
  // Left is 1, right 2 and middle 4, and just the button that wins is counted: left and right
  // together give 1, not 3. It must stay in step with the button name.
  int32_t held;
};

TEST(CefWebBrowserEvents, ModifierAndButtonTable) {
  const ModifierCase cases[] = {
      {0, 0, nullptr, 0},
      {CEF_MOD_SHIFT, 8, nullptr, 0},
      {CEF_MOD_ALT, 1, nullptr, 0},
      {CEF_MOD_CTRL, 2, nullptr, 0},
      {CEF_MOD_COMMAND, 4, nullptr, 0},
      // Caps lock has no protocol bit.
      {CEF_MOD_CAPSLOCK, 0, nullptr, 0},
      {CEF_MOD_SHIFT | CEF_MOD_ALT | CEF_MOD_CTRL | CEF_MOD_COMMAND, 15, nullptr, 0},
      {CEF_MOD_LBUTTON, 0, "left", 1},
      {CEF_MOD_RBUTTON, 0, "right", 2},
      {CEF_MOD_MBUTTON, 0, "middle", 4},
      // Left wins over right, and either over middle.
      {CEF_MOD_LBUTTON | CEF_MOD_RBUTTON, 0, "left", 1},
      {CEF_MOD_MBUTTON | CEF_MOD_RBUTTON, 0, "right", 2},
      {CEF_MOD_MBUTTON | CEF_MOD_CTRL | CEF_MOD_SHIFT, 10, "middle", 4},
  };
  for (const ModifierCase &c : cases) {
    SCOPED_TRACE(c.bits);
    EXPECT_EQ(CefWebBrowser_ProtocolModifiers(c.bits), c.protocol);
    const char *button = CefWebBrowser_PressedButton(c.bits);
    // An absent button is checked as a null pointer, so an empty string in its place fails the
    // row.
    if (c.button == nullptr)
      EXPECT_EQ(button, nullptr);
    else
      EXPECT_STREQ(button, c.button);
    EXPECT_EQ(CefWebBrowser_HeldButtons(c.bits), c.held);
  }
}

// One row of the key table: the first five fields are passed to CefWebBrowser_MakeKeyEvent in this
// order, the rest are compared with the event it fills in.
struct KeyCase {
  int32_t type;
  int32_t virtual_key;
  // This is 0 in each row, so the text a character event carries has to come from virtual_key.
  int32_t character;
  bool extended;
  int32_t modifiers;
  const char *protocol_type;
  // UTF-8, not UTF-16: the single unit 0x20AC must come out as the three bytes E2 82 AC.
  const char *text;
  // Named keys such as Enter or Control give their name; the letter rows expect an empty string,
  // not a null pointer.
  const char *key;
  // Follows the extended flag in these rows: 2 when it is set, 0 when it is not.
  int32_t location;
  int32_t protocol_modifiers;
};

TEST(CefWebBrowserEvents, KeyEventTable) {
  const KeyCase cases[] = {
      // A key-down carries no text: the character event brings it.
      {CEF_KEYEVENT_KEYDOWN, 'A', 0, false, CEF_MOD_SHIFT, "rawKeyDown", "", "", 0, 8},
      {CEF_KEYEVENT_KEYUP, 'A', 0, false, 0, "keyUp", "", "", 0, 0},
      // The window passes a character as the virtual key.
      {CEF_KEYEVENT_CHAR, 'a', 0, false, 0, "char", "a", "", 0, 0},
      {CEF_KEYEVENT_CHAR, 0xE9, 0, false, 0, "char", "\xC3\xA9", "", 0, 0},
      {CEF_KEYEVENT_CHAR, 0x20AC, 0, false, 0, "char", "\xE2\x82\xAC", "", 0, 0},
      // Only the low 16 bits count; a lone surrogate makes no text.
      {CEF_KEYEVENT_CHAR, 0x10041, 0, false, 0, "char", "A", "", 0, 0},
      {CEF_KEYEVENT_CHAR, 0xD83D, 0, false, 0, "char", "", "", 0, 0},
      // Extended: the right-hand key; caps lock dropped, Ctrl kept.
      {CEF_KEYEVENT_KEYDOWN, 0x11, 0, true, CEF_MOD_CTRL | CEF_MOD_CAPSLOCK, "rawKeyDown", "",
       "Control", 2, 2},
      {CEF_KEYEVENT_KEYDOWN, 0x0D, 0, false, 0, "rawKeyDown", "", "Enter", 0, 0},
      {CEF_KEYEVENT_KEYDOWN, 0x25, 0, true, CEF_MOD_ALT, "rawKeyDown", "", "ArrowLeft", 2, 1},
  };
  for (const KeyCase &c : cases) {
    SCOPED_TRACE(c.virtual_key);
    CefKeyEvent event;
    CefWebBrowser_MakeKeyEvent(c.type, c.virtual_key, c.character, c.extended, c.modifiers,
                               &event);
    EXPECT_STREQ(event.key.type, c.protocol_type);
    EXPECT_STREQ(event.key.text, c.text);
    EXPECT_STREQ(event.key.key, c.key);
    EXPECT_EQ(event.key.location, c.location);
    EXPECT_EQ(event.key.modifiers, c.protocol_modifiers);
    // The code goes through whole even where the text uses its low 16 bits: the row 0x10041 gives
    // the text "A" but must still report 0x10041.
    EXPECT_EQ(event.key.windows_virtual_key_code, c.virtual_key);
  }
}

// Parses text into a new dictionary that the caller must release. The parser writes into root,
// which outlives it: releasing the JSON object leaves root usable.
Dictionary *ReadJson(const char *text) {
  Dictionary *root = Dictionary_Create();
  JSON *json = Json_Create();
  Json_SetDictionary(json, root);
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. On a parse failure the caller still gets a dictionary to release.
  EXPECT_TRUE(Json_ReadString(json, text));
  Json_Release(&json);
  return root;
}

struct FeatureCase {
  const char *config;
  // Three states, not two: the default means that the window gave no usable Boolean, which is kept
  // apart from an explicit false. What the default leads to is decided when the script is made.
  int32_t webgl, local_storage, databases;
};

TEST(CefWebBrowserFeatures, WindowConfigurationKeys) {
  const FeatureCase cases[] = {
      {"{}", CEF_STATE_DEFAULT, CEF_STATE_DEFAULT, CEF_STATE_DEFAULT},
      {R"({"cef": {"webGl": false}})", CEF_STATE_DISABLED, CEF_STATE_DEFAULT, CEF_STATE_DEFAULT},
      // The "enable" key wins over the short one when both are there.
      {R"({"cef": {"enableWebGl": true, "webGl": false, "localStorage": true,
                   "enableDatabases": false, "databases": true}})",
       CEF_STATE_ENABLED, CEF_STATE_ENABLED, CEF_STATE_DISABLED},
      // A text is not a Boolean: the default stays.
      {R"({"cef": {"localStorage": "yes"}})", CEF_STATE_DEFAULT, CEF_STATE_DEFAULT,
       CEF_STATE_DEFAULT},
  };
  for (const FeatureCase &c : cases) {
    SCOPED_TRACE(c.config);
    Dictionary *config = ReadJson(c.config);
    // Zeroed anew for each row, so a state read for one configuration cannot carry over to the
    // next.
    CefBrowserSettings settings{};
    CefWebBrowser_ReadFeatureSettings(Dictionary_Unwrap(config), &settings);
    EXPECT_EQ(settings.webgl, c.webgl);
    EXPECT_EQ(settings.local_storage, c.local_storage);
    EXPECT_EQ(settings.databases, c.databases);
    Dictionary_Release(&config);
  }
}

// The default state does not mean the same for each feature: WebGL stays unless it is disabled,
// while storage and databases go unless they are enabled. The steps change one settings object in
// turn, then take an untouched one.
TEST(CefWebBrowserFeatures, ScriptRemovesOnlyWhatIsDenied) {
  CefBrowserSettings settings{};
  settings.local_storage = CEF_STATE_ENABLED;
  settings.databases = CEF_STATE_ENABLED;
  // With nothing to remove the script is empty, although webgl is still at its default here.
  EXPECT_EQ(CefWebBrowser_MakeFeatureScript(settings), "");
  settings.webgl = CEF_STATE_DISABLED;
  std::string script = CefWebBrowser_MakeFeatureScript(settings);
  EXPECT_NE(script.find("WebGLRenderingContext"), std::string::npos);
  EXPECT_EQ(script.find("'localStorage'"), std::string::npos);
  // Local storage and databases are off unless a window asks for them.
  script = CefWebBrowser_MakeFeatureScript(CefBrowserSettings{});
  EXPECT_NE(script.find("'localStorage'"), std::string::npos);
  EXPECT_NE(script.find("'openDatabase'"), std::string::npos);
  EXPECT_EQ(script.find("WebGLRenderingContext"), std::string::npos);
}

// ---- The slots over a recording host ------------------------------------------------

class CefTableTest : public ::testing::Test {
 protected:
  // The object the table hands out is the CefWebBrowser itself, so the cast lets the tests read
  // its fields. Both pointers name the same object and become invalid together when it is deleted.
  void SetUp() override {
    CefWebBrowser_GetInterface(&table_);
    object_ = table_->NewBrowser();
    browser_ = reinterpret_cast<CefWebBrowser *>(object_);
  }
  // Runs before the members are destroyed, so the recording host and the runtime still exist while
  // the object is deleted.
  void TearDown() override {
    if (object_ != nullptr) table_->DeleteBrowser(&object_);
  }
  // What Embed does, with the recording host as the window's page.
  void Attach() {
    browser_->client = ClientHandler_Create(browser_, nullptr, browser_->owner);
    ASSERT_TRUE(ClientHandler_SetBrowser(browser_->client, fake_.host()));
  }
  // Matches by prefix: "SetFocus" finds the call with either argument, "SetFocus 0" just the one.
  // The record grows through a test, so clear fake_.calls before a step whose own calls matter.
  bool Called(const std::string &line) const {
    for (const std::string &call : fake_.calls)
      if (call.rfind(line, 0) == 0) return true;
    return false;
  }

  // Declared first so that it is constructed before the recording host and destroyed after it.
  AppRuntime runtime_{"host"};
  // Keeps each call as a line of text in calls; mouse and key events are also kept as structures,
  // for fields the text does not show.
  FakeBrowserHost fake_;
  const WebBrowserInterface *table_ = nullptr;
  WebBrowserObject *object_ = nullptr;
  CefWebBrowser *browser_ = nullptr;
};

// Without a client the answers fall into two groups: embedding, navigation and script callbacks
// report false, while view and input slots report true though there is no page to act on.
TEST_F(CefTableTest, WithoutAClientSlotsAnswerTheirContract) {
  bool allowed = false;
  EXPECT_FALSE(table_->IsEmbedded(object_));
  EXPECT_FALSE(table_->Unembed(object_));
  EXPECT_FALSE(table_->Navigate(object_, "https://x/"));
  EXPECT_FALSE(table_->InvokeScriptCallback(object_, "id", "{}"));
  EXPECT_TRUE(table_->Hide(object_));
  EXPECT_TRUE(table_->SetSize(object_, 10, 10));
  EXPECT_TRUE(table_->SimulateMouseDown(object_, 1, 1, CEF_MOD_LBUTTON));
  EXPECT_TRUE(table_->SimulateKeyDown(object_, 'A', 0, false, 0));
  EXPECT_TRUE(table_->SimulateCopy(object_));
  EXPECT_TRUE(table_->IsCursorChangeAllowed(object_, &allowed));
  EXPECT_EQ(table_->RunsDialogsOnThread, 0);
}

TEST_F(CefTableTest, InputLandsAtScaledPointsWithTheProtocolsModifiers) {
  Attach();
  EXPECT_TRUE(table_->IsEmbedded(object_));
  // The scale comes from the first value: 120 / 96 = 1.25. The second is 96, so using it by
  // mistake would give 1 and fail below.
  table_->SetDpi(object_, 120, 96);
  EXPECT_DOUBLE_EQ(ClientHandler_GetDeviceScale(browser_->client), 1.25);
  EXPECT_DOUBLE_EQ(fake_.scale, 1.25);

  // 125 / 1.25 is 100, and 251 / 1.25 is 200.8, which is cut to 200 rather than rounded to 201.
  EXPECT_TRUE(table_->SimulateMouseDown(object_, 125, 251, CEF_MOD_LBUTTON | CEF_MOD_CTRL));
  EXPECT_TRUE(table_->SimulateMouseUp(object_, 126, 250, CEF_MOD_LBUTTON | CEF_MOD_CTRL));
  EXPECT_TRUE(table_->SimulateMouseMove(object_, 250, 125, CEF_MOD_RBUTTON | CEF_MOD_SHIFT, false));
  EXPECT_TRUE(table_->SimulateMouseWheel(object_, 125, 125, 120));
  // No button bit: nothing is sent.
  EXPECT_FALSE(table_->SimulateMouseDown(object_, 125, 125, CEF_MOD_SHIFT));
  ASSERT_EQ(fake_.mouse.size(), 4u);
  // "SendMouse type x y button modifiers clicks"
  std::vector<std::string> sent;
  // The record also holds calls made by attaching and by the DPI change, so the mouse lines are
  // picked out before they are compared by position.
  for (const std::string &call : fake_.calls)
    if (call.rfind("SendMouse ", 0) == 0) sent.push_back(call);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], "SendMouse mousePressed 100 200 left 2 1");
  // 126 / 1.25 truncates to 100 as well.
  EXPECT_EQ(sent[1], "SendMouse mouseReleased 100 200 left 2 1");
  EXPECT_EQ(sent[2], "SendMouse mouseMoved 200 100 right 8 0");
  EXPECT_EQ(sent[3], "SendMouse mouseWheel 100 100 none 0 0");
  // The mask is the state after the event: the press holds left (1), the release holds nothing
  // although it was passed the same left bit, and the move still holds right (2).
  EXPECT_EQ(fake_.mouse[0].buttons, 1);
  EXPECT_EQ(fake_.mouse[1].buttons, 0);
  EXPECT_EQ(fake_.mouse[2].buttons, 2);
  // A turn away from the user scrolls up.
  EXPECT_EQ(fake_.mouse[3].delta_y, -120);

  EXPECT_TRUE(table_->SimulateKeyDown(object_, 0x25, 0, true, CEF_MOD_ALT));
  EXPECT_TRUE(table_->SimulateCharacter(object_, 'q', 0, false, 0));
  ASSERT_EQ(fake_.keys.size(), 2u);
  EXPECT_EQ(fake_.keys[0].location, 2);
  EXPECT_EQ(fake_.keys[0].modifiers, 1);
  EXPECT_EQ(fake_.keys[0].windows_virtual_key_code, 0x25);
}

TEST_F(CefTableTest, EditsGoAsCommandsAndHideShowStopAndStartTheScreencast) {
  Attach();
  const struct {
    // A pointer to a table member that is itself a function pointer: the call below first reads
    // the slot from the table, then calls it with the object.
    bool (*WebBrowserInterface::*slot)(WebBrowserObject *);
    const char *command;
  } edits[] = {
      {&WebBrowserInterface::SimulateUndo, "undo"},   {&WebBrowserInterface::SimulateRedo, "redo"},
      {&WebBrowserInterface::SimulateCut, "cut"},     {&WebBrowserInterface::SimulateCopy, "copy"},
      {&WebBrowserInterface::SimulatePaste, "paste"},
      {&WebBrowserInterface::SimulateSelectAll, "selectAll"},
  };
  for (const auto &edit : edits) {
    // The record is not cleared between edits. That works because no command name is the beginning
    // of another, so one edit's line cannot pass for another's.
    EXPECT_TRUE((table_->*edit.slot)(object_));
    EXPECT_TRUE(Called(std::string("EditCommand ") + edit.command)) << edit.command;
  }

  fake_.calls.clear();
  EXPECT_TRUE(table_->Hide(object_));
  EXPECT_TRUE(browser_->hidden);
  EXPECT_TRUE(Called("SetFocus 0"));
  EXPECT_TRUE(Called("Call Page.stopScreencast"));
  // Hidden: focus is not given to the page.
  fake_.calls.clear();
  // The slot reports success even though it sends nothing; the page gets its focus from the Show
  // that follows.
  EXPECT_TRUE(table_->SimulateFocus(object_, true));
  EXPECT_FALSE(Called("SetFocus"));
  table_->Show(object_);
  EXPECT_FALSE(browser_->hidden);
  EXPECT_TRUE(Called("Call Page.startScreencast"));
  EXPECT_TRUE(Called("SetFocus 1"));
  // Show without a Hide starts nothing again.
  fake_.calls.clear();
  // The hidden flag is already false, so the screencast that runs is left alone.
  table_->Show(object_);
  EXPECT_FALSE(Called("Call Page.startScreencast"));
}

TEST_F(CefTableTest, InvalidateTakesAFrameAndTheCursorFlagRoundTrips) {
  Attach();
  fake_.calls.clear();
  table_->Invalidate(object_);
  EXPECT_TRUE(Called("Call Page.stopScreencast"));
  EXPECT_TRUE(Called("Call Page.startScreencast"));
  bool allowed = false;
  // The table speaks of allowing and the client of suppressing, so the value is inverted on its
  // way: false here must read as true from the client.
  table_->SetCursorChangeAllowed(object_, false);
  EXPECT_TRUE(table_->IsCursorChangeAllowed(object_, &allowed));
  EXPECT_FALSE(allowed);
  EXPECT_TRUE(ClientHandler_IsCursorChangeSuppressed(browser_->client));
  table_->SetCursorChangeAllowed(object_, true);
  EXPECT_TRUE(table_->IsCursorChangeAllowed(object_, &allowed));
  EXPECT_TRUE(allowed);
}

TEST_F(CefTableTest, SetSizeSkipsTheSizeAlreadyAppliedUntilHide) {
  Attach();
  fake_.calls.clear();
  EXPECT_TRUE(table_->SetSize(object_, 300, 200));
  // The count stands for "something was sent": if it has not moved after the same size is set
  // again, the host was not called.
  size_t after_first = fake_.calls.size();
  EXPECT_GT(after_first, 0u);
  EXPECT_TRUE(table_->SetSize(object_, 300, 200));
  EXPECT_EQ(fake_.calls.size(), after_first);
  // Hiding makes the applied size count as unknown, so the same 300 by 200 has to reach the host
  // again.
  EXPECT_TRUE(table_->Hide(object_));
  fake_.calls.clear();
  EXPECT_TRUE(table_->SetSize(object_, 300, 200));
  EXPECT_TRUE(Called("SetSize"));
}

TEST_F(CefTableTest, UnembedClearsThePaintCallbackAndClosesThePage) {
  Attach();
  int painted = 0;
  // The context pointer carries the counter, since a lambda passed as a plain function pointer
  // cannot capture it.
  table_->SetPaintCallback(object_, &painted,
                           [](WebBrowserObject *, void *context, const uint32_t *, int32_t,
                              int32_t, int32_t) { ++*static_cast<int *>(context); });
  uint8_t pixel[4] = {1, 2, 3, 4};
  CefWebBrowser_OnPaint(browser_, browser_->client, pixel, 4, 1, 1);
  EXPECT_EQ(painted, 1);
  // Without popups the page goes at once and the client with it.
  EXPECT_TRUE(table_->Unembed(object_));
  EXPECT_TRUE(fake_.released);
  EXPECT_FALSE(table_->IsEmbedded(object_));
  EXPECT_EQ(browser_->client, nullptr);
  // The paint callback was cleared first.
  EXPECT_EQ(browser_->paint, nullptr);
  // A late frame, now with no client, must neither crash nor reach the old callback: the count
  // stays at 1.
  CefWebBrowser_OnPaint(browser_, nullptr, pixel, 4, 1, 1);
  EXPECT_EQ(painted, 1);
  // The client is gone after the first call, so a second one has nothing to close and answers
  // false.
  EXPECT_FALSE(table_->Unembed(object_));
}

} // namespace

// A select's list and the page's cursor on the recording browser host: the
// page's CSS cursors map onto the window's table, a select's report is read
// with hostile values bounded, the list sits under its select or above it
// and scrolls past twenty rows, keys skip what cannot be chosen, and the
// window's input while the list is open goes to it: a release on a row
// sets that option in the page, a press outside or Escape closes it with
// no change, keys move, type ahead and choose, and the page's own script
// and binding are installed.
#include "browser/cef/clienthandler-select.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/cef/browserhost.h"
#include "browser/cef/clienthandler.h"
#include "core/linux/nativeui.h"
#include "tests/support/fake_browserhost.h"
#include "tests/support/skinwindow_fixture.h"

namespace {

struct Owner {
  int paints = 0;
  std::vector<uint8_t> last;
  int32_t width = 0, height = 0;
};

void OnClosed(CefWebBrowser *) {}

void OnPaint(CefWebBrowser *browser, ClientHandler *, const uint8_t *pixels, int32_t bytes,
             int32_t width, int32_t height) {
  Owner *owner = reinterpret_cast<Owner *>(browser);
  owner->paints++;
  owner->last.assign(pixels, pixels + bytes);
  owner->width = width;
  owner->height = height;
}

const ClientHandlerOwnerOps kOwnerOps = {OnClosed, OnPaint};

// A report as the page script sends it: a 200 x 30 select at (20, 20).
std::string Report(int token, int items, int selected = 0, double y = 20) {
  std::string list;
  for (int i = 0; i < items; i++)
    list += std::string(i > 0 ? "," : "") + "{\"label\":\"Option " + std::to_string(i) +
            "\",\"disabled\":false,\"index\":" + std::to_string(i) + "}";
  return "{\"kind\":\"select\",\"token\":" + std::to_string(token) +
         ",\"x\":20,\"y\":" + std::to_string(y) +
         ",\"width\":200,\"height\":30,\"fontSize\":16,\"fontFamily\":\"sans-serif\","
         "\"selected\":" + std::to_string(selected) + ",\"items\":[" + list + "]}";
}

ClientSelect Parsed(const std::string &payload) {
  ClientSelect list;
  EXPECT_TRUE(ClientSelect_Parse(payload.c_str(), &list)) << payload;
  return list;
}

TEST(ClientSelectTest, PageCursorsMapOntoTheWindowsTable) {
  const struct {
    const char *css, *name;
  } cases[] = {
      {"pointer", "pointer"}, {"POINTER", "pointer"},     {"text", "text"},
      {"auto", "default"},    {"default", "default"},     {"wait", "wait"},
      {"help", "help"},       {"not-allowed", "not-allowed"}, {"col-resize", "ew-resize"},
      {"row-resize", "ns-resize"}, {"grab", "move"},      {"vertical-text", "text"},
      {"all-scroll", "allscroll"}, {"no-drop", "nodrop"}, {"nwse-resize", "nwse-resize"},
      {"url(x.cur)", "default"}, {"", "default"},          {"zoom-in", "default"},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(ClientHandler_CursorForCss(c.css), c.name) << c.css;
    // Every answer is a name the window's table knows.
    EXPECT_NE(NativeUI_CursorFromName(ClientHandler_CursorForCss(c.css)), 0) << c.css;
  }
  EXPECT_STREQ(ClientHandler_CursorForCss(nullptr), "default");
}

TEST(ClientSelectTest, AReportIsReadAndHostileValuesAreBoundedOrRefused) {
  ClientSelect list = Parsed(
      R"({"kind":"select","token":7,"x":20.5,"y":40,"width":200,"height":30,"fontSize":400,)"
      R"("fontFamily":"Noto Sans","selected":2,"items":[)"
      R"({"label":"A","index":0},{"label":"G","group":true},{"label":"B\nline","index":1,"grouped":true},)"
      R"({"label":"C","index":2,"disabled":true,"grouped":true},{"label":"no index"},{"label":"D","index":-4}]})");
  EXPECT_EQ(list.token, 7);
  EXPECT_DOUBLE_EQ(list.x, 20.5);
  EXPECT_DOUBLE_EQ(list.font_size, 72); // bounded
  EXPECT_EQ(list.font_family, "Noto Sans");
  ASSERT_EQ(list.items.size(), 4u); // entries without a usable index are dropped
  EXPECT_TRUE(list.items[1].group);
  EXPECT_EQ(list.items[2].label, "B line");
  EXPECT_TRUE(list.items[2].grouped);
  EXPECT_TRUE(list.items[3].disabled);
  EXPECT_EQ(list.hover, 3); // the selected option's row

  // A label cut at the limit loses the character it would split.
  std::string label = std::string(CLIENTSELECT_MAX_LABEL - 1, 'x') + "\xC3\xA9yz";
  list = Parsed(R"({"kind":"select","token":1,"x":0,"y":0,"width":1,"height":1,"items":[{"label":")" +
                label + R"(","index":0}]})");
  EXPECT_EQ(list.items[0].label, std::string(CLIENTSELECT_MAX_LABEL - 1, 'x'));
  // Cut after one, two or three bytes of a four-byte character, or just
  // after a whole one: only a partial character goes.
  const struct {
    size_t before; // 'x' bytes ahead of the character
    size_t kept;   // 'x' bytes plus the character's bytes kept
  } cuts[] = {
      {CLIENTSELECT_MAX_LABEL - 1, CLIENTSELECT_MAX_LABEL - 1},
      {CLIENTSELECT_MAX_LABEL - 2, CLIENTSELECT_MAX_LABEL - 2},
      {CLIENTSELECT_MAX_LABEL - 3, CLIENTSELECT_MAX_LABEL - 3},
      {CLIENTSELECT_MAX_LABEL - 4, CLIENTSELECT_MAX_LABEL},
  };
  for (const auto &cut : cuts) {
    std::string whole = std::string(cut.before, 'x') + "\xF0\x9F\x98\x80" + "yz";
    list = Parsed(R"({"kind":"select","token":1,"x":0,"y":0,"width":1,"height":1,"items":[{"label":")" +
                  whole + R"(","index":0}]})");
    ASSERT_EQ(list.items.size(), 1u);
    EXPECT_EQ(list.items[0].label, whole.substr(0, cut.kept)) << cut.before;
  }

  const char *refused[] = {
      nullptr, "", "not json", "[1,2]", R"({"kind":"cursor","cursor":"text"})",
      R"({"kind":"select","token":1,"x":0,"y":0,"width":1,"height":1})",
      R"({"kind":"select","token":1,"x":1e300,"y":0,"width":1,"height":1,"items":[]})",
      R"({"kind":"select","token":1,"x":0,"y":0,"width":-5,"height":1,"items":[]})",
      R"({"kind":"select","token":"x","x":0,"y":0,"width":1,"height":1,"items":[]})",
  };
  for (const char *payload : refused) {
    ClientSelect untouched;
    untouched.token = 99;
    EXPECT_FALSE(ClientSelect_Parse(payload, &untouched)) << (payload ? payload : "NULL");
    EXPECT_EQ(untouched.token, 99);
  }
}

TEST(ClientSelectTest, TheListSitsUnderItsSelectOrAboveWhenThereIsMoreRoomAndScrolls) {
  // Rows of 23 (16 px * 1.4, up), a 1 px border above and below.
  ClientSelect list = Parsed(Report(1, 4));
  ClientSelect_Layout(&list, 800, 600, nullptr);
  EXPECT_EQ(list.rows, 4);
  EXPECT_EQ(list.rect.x, 20);
  EXPECT_EQ(list.rect.y, 50);
  EXPECT_EQ(list.rect.width, 200);
  EXPECT_EQ(list.rect.height, 4 * 23 + 2);

  // Near the bottom: above the select.
  list = Parsed(Report(1, 4, 0, 540));
  ClientSelect_Layout(&list, 800, 600, nullptr);
  EXPECT_EQ(list.rect.y, 540 - (4 * 23 + 2));

  // Many options: twenty rows, scrolled to show the selected one; a view
  // too short for twenty takes what fits.
  list = Parsed(Report(1, 100, 60));
  ClientSelect_Layout(&list, 800, 600, nullptr);
  EXPECT_EQ(list.rows, CLIENTSELECT_MAX_ROWS);
  EXPECT_LE(list.top, 60);
  EXPECT_GT(list.top + list.rows, 60);
  list = Parsed(Report(1, 100, 0));
  ClientSelect_Layout(&list, 800, 200, nullptr);
  EXPECT_EQ(list.rows, (200 - 50 - 2) / 23);

  // A wide label widens the list, never past the view; it stays inside.
  list = Parsed(Report(1, 2));
  list.items[0].label = std::string(300, 'w');
  ClientSelect_Layout(&list, 400, 300, nullptr);
  EXPECT_EQ(list.rect.width, 400);
  EXPECT_EQ(list.rect.x, 0);
}

TEST(ClientSelectTest, StepsAndHitsSkipGroupLabelsAndDisabledOptions) {
  ClientSelect list = Parsed(
      R"({"kind":"select","token":1,"x":0,"y":0,"width":100,"height":20,"fontSize":10,"selected":0,)"
      R"("items":[{"label":"G","group":true},{"label":"a","index":0},{"label":"b","index":1,"disabled":true},)"
      R"({"label":"c","index":2},{"label":"H","group":true},{"label":"d","index":3}]})");
  ClientSelect_Layout(&list, 400, 400, nullptr);
  EXPECT_EQ(ClientSelect_Step(&list, 1, +1, 1), 3);
  EXPECT_EQ(ClientSelect_Step(&list, 3, +1, 1), 5);
  EXPECT_EQ(ClientSelect_Step(&list, 5, +1, 1), 5); // the last one stays
  EXPECT_EQ(ClientSelect_Step(&list, 3, -1, 1), 1);
  EXPECT_EQ(ClientSelect_Step(&list, -1, +1, 1), 1); // Home
  EXPECT_EQ(ClientSelect_Step(&list, 6, -1, 1), 5);  // End
  EXPECT_EQ(ClientSelect_Step(&list, 1, +1, 100), 5);
  // Rows of 14 from y 21: the group label is no target, an option is.
  EXPECT_EQ(ClientSelect_RowAt(&list, 10, 21 + 7), -1);
  EXPECT_EQ(ClientSelect_RowAt(&list, 10, 21 + 14 + 7), 1);
  EXPECT_EQ(ClientSelect_RowAt(&list, 500, 21 + 14 + 7), -1);
}

class ClientSelectInputTest : public SkinWindowFixture {
protected:
  ClientSelectInputTest() : SkinWindowFixture({"Close"}) {}
  void SetUp() override {
    StartWindows(false, "ClientSelectInputTest");
    SkinWindow *window = Make(R"({"title": "Select", "width": 640, "height": 480})");
    h_ = ClientHandler_Create(reinterpret_cast<CefWebBrowser *>(&owner_), window, &kOwnerOps);
    ASSERT_TRUE(ClientHandler_SetBrowser(h_, page_.host()));
    // A view to draw the list over.
    std::vector<uint8_t> view(640 * 480 * 4, 0x40);
    ClientHandlerRect whole{0, 0, 640, 480};
    ClientHandler_OnPaint(h_, CLIENTHANDLER_PAINT_VIEW, &whole, 1, view.data(), 640, 480);
  }
  void TearDown() override {
    ClientHandler_CloseBrowser(h_);
    ClientHandler_Release(&h_);
    SkinWindowFixture::TearDown();
  }
  void Open(int token, int items, int selected = 0) {
    page_.CallBinding(CLIENTHANDLER_PAGE_UI_BINDING, Report(token, items, selected));
    ASSERT_TRUE(ClientHandler_IsSelectOpen(h_));
    page_.evaluations.clear();
  }
  // The pixel of the composed view, BGRA as a number.
  uint32_t At(int x, int y) {
    const uint8_t *p = owner_.last.data() + (static_cast<size_t>(y) * owner_.width + x) * 4;
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
  }

  Owner owner_;
  FakeBrowserHost page_;
  ClientHandler *h_ = nullptr;
};

TEST_F(ClientSelectInputTest, AReleaseOnARowChoosesThatOptionAndTheListIsDrawnUntilThen) {
  Open(3, 5, 1);
  // Drawn under the select at once: the selected row lit, the rest white.
  EXPECT_EQ(At(210, 50 + 1 + 23 + 11), 0xFF1A73E8u);
  EXPECT_EQ(At(210, 50 + 1 + 3 * 23 + 11), 0xFFFFFFFFu);
  EXPECT_EQ(At(210, 50 + 5 * 23 + 5), 0x40404040u); // past its end: the page
  // The pointer moves the highlight and reaches nothing of the page.
  EXPECT_TRUE(ClientHandler_SelectMouse(h_, "mouseMoved", 100, 50 + 1 + 3 * 23 + 5, 0));
  EXPECT_EQ(At(210, 50 + 1 + 3 * 23 + 11), 0xFF1A73E8u);
  EXPECT_EQ(At(210, 50 + 1 + 23 + 11), 0xFFFFFFFFu);
  EXPECT_TRUE(ClientHandler_SelectMouse(h_, "mousePressed", 100, 50 + 1 + 3 * 23 + 5, 0));
  EXPECT_TRUE(ClientHandler_SelectMouse(h_, "mouseReleased", 100, 50 + 1 + 3 * 23 + 5, 0));
  EXPECT_FALSE(ClientHandler_IsSelectOpen(h_));
  ASSERT_EQ(page_.evaluations.size(), 1u);
  EXPECT_NE(page_.evaluations[0].find("__kvtChooseOption(3,3)"), std::string::npos);
  // Closed: the pointer is the page's again.
  EXPECT_FALSE(ClientHandler_SelectMouse(h_, "mouseMoved", 100, 60, 0));
  EXPECT_FALSE(ClientHandler_SelectKey(h_, 0, 0x1B));
}

TEST_F(ClientSelectInputTest, TheWheelScrollsALongListUnderThePointer) {
  Open(9, 40, 0);
  int y = 50 + 1 + 5; // over the first row shown
  EXPECT_TRUE(ClientHandler_SelectMouse(h_, "mouseWheel", 100, y, 120));
  EXPECT_TRUE(ClientHandler_SelectMouse(h_, "mouseWheel", 100, y, 120));
  EXPECT_TRUE(ClientHandler_SelectMouse(h_, "mouseWheel", 100, y, -120));
  // Over the page the wheel does nothing while the list is open.
  EXPECT_TRUE(ClientHandler_SelectMouse(h_, "mouseWheel", 600, 10, 120));
  EXPECT_TRUE(ClientHandler_SelectMouse(h_, "mouseReleased", 100, y, 0));
  ASSERT_EQ(page_.evaluations.size(), 1u);
  EXPECT_NE(page_.evaluations[0].find("__kvtChooseOption(9,3)"), std::string::npos);
}

TEST_F(ClientSelectInputTest, APressOutsideOrEscapeClosesWithNoChoice) {
  // The release of the press that opened the list is the page's.
  Open(1, 3);
  EXPECT_FALSE(ClientHandler_SelectMouse(h_, "mouseReleased", 40, 30, 0));
  EXPECT_TRUE(ClientHandler_IsSelectOpen(h_));
  EXPECT_TRUE(ClientHandler_SelectMouse(h_, "mousePressed", 500, 400, 0));
  EXPECT_FALSE(ClientHandler_IsSelectOpen(h_));
  ASSERT_EQ(page_.evaluations.size(), 1u);
  EXPECT_NE(page_.evaluations[0].find("__kvtCloseOption(1)"), std::string::npos);

  Open(2, 3);
  // Keys are the list's: characters and releases too; Down then Escape.
  EXPECT_TRUE(ClientHandler_SelectKey(h_, 0, 0x28));
  EXPECT_TRUE(ClientHandler_SelectKey(h_, 2, 'x'));
  EXPECT_TRUE(ClientHandler_SelectKey(h_, 1, 0x28));
  EXPECT_TRUE(ClientHandler_SelectKey(h_, 0, 0x1B));
  EXPECT_FALSE(ClientHandler_IsSelectOpen(h_));
  ASSERT_EQ(page_.evaluations.size(), 1u);
  EXPECT_NE(page_.evaluations[0].find("__kvtCloseOption(2)"), std::string::npos);

  // Enter takes the highlighted row: Down from the first is the second.
  Open(4, 3);
  EXPECT_TRUE(ClientHandler_SelectKey(h_, 0, 0x28));
  EXPECT_TRUE(ClientHandler_SelectKey(h_, 0, 0x0D));
  ASSERT_EQ(page_.evaluations.size(), 1u);
  EXPECT_NE(page_.evaluations[0].find("__kvtChooseOption(4,1)"), std::string::npos);

  // A typed letter goes to the next option starting with it, round again;
  // other characters change nothing.
  page_.CallBinding(CLIENTHANDLER_PAGE_UI_BINDING,
                    R"({"kind":"select","token":8,"x":20,"y":20,"width":200,"height":30,"selected":0,)"
                    R"("items":[{"label":"Apple","index":0},{"label":" banana","index":1},)"
                    R"({"label":"Blueberry","index":2,"disabled":true},{"label":"blackberry","index":3}]})");
  page_.evaluations.clear();
  for (int character : {int{'b'}, int{'B'}, int{'b'}, int{'#'}, 0x2603}) EXPECT_TRUE(ClientHandler_SelectKey(h_, 2, character));
  EXPECT_TRUE(ClientHandler_SelectKey(h_, 0, 0x0D));
  ASSERT_EQ(page_.evaluations.size(), 1u);
  EXPECT_NE(page_.evaluations[0].find("__kvtChooseOption(8,1)"), std::string::npos);

  // The page closes it (scrolled under it), and a new page load does.
  Open(5, 3);
  page_.CallBinding(CLIENTHANDLER_PAGE_UI_BINDING, R"({"kind":"close"})");
  EXPECT_FALSE(ClientHandler_IsSelectOpen(h_));
  Open(6, 3);
  ClientHandler_OnLoadStart(h_);
  EXPECT_FALSE(ClientHandler_IsSelectOpen(h_));
}

TEST_F(ClientSelectInputTest, UnusableReportsOpenNothingAndCursorsObeySuppression) {
  for (const char *payload : {"", "{", "{\"kind\":\"select\"}", "{\"kind\":\"bogus\"}", "[]"}) {
    page_.CallBinding(CLIENTHANDLER_PAGE_UI_BINDING, payload);
    EXPECT_FALSE(ClientHandler_IsSelectOpen(h_)) << payload;
  }
  // Another binding's calls are not the list's.
  page_.CallBinding("other", Report(1, 3));
  EXPECT_FALSE(ClientHandler_IsSelectOpen(h_));
  EXPECT_TRUE(ClientHandler_SetPageCursor(h_, "pointer"));
  ClientHandler_SetCursorChangeSuppressed(h_, true);
  EXPECT_FALSE(ClientHandler_SetPageCursor(h_, "pointer"));
}

TEST(ClientSelectScriptTest, ThePageScriptAndBindingAreInstalledOnAHost) {
  FakeBrowserHost page;
  ASSERT_TRUE(ClientHandler_InstallPageUi(page.host()));
  ASSERT_EQ(page.bindings.size(), 1u);
  EXPECT_EQ(page.bindings[0], CLIENTHANDLER_PAGE_UI_BINDING);
  ASSERT_EQ(page.document_scripts.size(), 1u);
  EXPECT_EQ(page.document_scripts[0], ClientHandler_PageUiScript());
  EXPECT_FALSE(ClientHandler_InstallPageUi(nullptr));
}

} // namespace

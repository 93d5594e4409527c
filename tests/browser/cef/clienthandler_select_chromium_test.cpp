// The page's widgets a headless view cannot show, in the host program on
// Chromium under the private X server, driven as a user does (pointer and
// keys through the X server): the window's cursor follows the page (a hand
// over a link, a text cursor over a field, the arrow elsewhere); a click on a
// <select> shows its list under it in the window, the highlight follows the
// pointer, a click on an option sets the page's value with input and change;
// Escape closes the list with no change, and the arrow keys and Enter choose.
// The page tells the test what it saw through its window's title and ends
// the run itself.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/host_process.h"
#include "tests/support/xvfb_display.h"

// Last: Xlib's macros would rename names of the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

namespace {

// The select's font is 16px: rows of 23 px (1.4 times the size, rounded up)
// under its box, which ends at y 50; the list's border is 1 px.
const char kPage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><style>
html, body { margin: 0; background: #f4f1e8; font: 16px sans-serif; }
#s { position: absolute; left: 20px; top: 20px; width: 180px; height: 30px; font-size: 16px; }
#link { position: absolute; left: 300px; top: 20px; }
#field { position: absolute; left: 300px; top: 80px; width: 150px; }
#plain { position: absolute; left: 300px; top: 160px; width: 100px; height: 60px; background: #ddd; }
#split { position: absolute; left: 420px; top: 160px; width: 40px; height: 60px; background: #ccc;
         cursor: col-resize; }
#words { position: absolute; left: 300px; top: 240px; margin: 0; }
</style></head><body>
<select id="s">
  <option>Apple</option><option>Banana</option><option>Cherry</option>
  <optgroup label="More"><option>Date</option><option disabled>Elderberry</option></optgroup>
</select>
<a id="link" href="#nowhere">A link</a>
<input id="field" type="text" value="text">
<div id="plain"></div>
<div id="split"></div>
<p id="words">Some words</p>
<script>
window.instanceId = new URLSearchParams(location.search).get('window');
function call(id, m) {
  var text = NativeInterop.invoke(id, JSON.stringify(m));
  return text === null ? undefined : JSON.parse(text).returnValue;
}
var win = NativeInterop.createInstance('KVT.SkinWindow');
call(win, {method: 'setCanClose', canClose: true});
var s = document.getElementById('s'), inputs = 0, changes = 0;
function show() {
  call(win, {method: 'setTitle',
             title: 'state ' + s.value + ' ' + inputs + ' ' + changes});
}
s.addEventListener('input', function () { inputs++; });
s.addEventListener('change', function () {
  changes++;
  show();
  if (s.value !== 'Banana' || changes !== 2) return;
  // The page lets go of its objects before the run ends.
  NativeInterop.releaseInstance(win);
  var manager = NativeInterop.createInstance('KVT.WorkflowManager');
  NativeInterop.invoke(manager, JSON.stringify({method: 'addWorkflow',
    json: {url: location.origin + '/hello.yaml', macros: {code: '5'}}, callbackId: 'end'}));
  NativeInterop.releaseInstance(manager);
});
call(win, {method: 'loaded'});
show();
</script></body></html>
)";

constexpr int kSelectX = 60, kListTop = 50, kRow = 23;
// A column of the list right of every label (the list is 180 px wide from x 20).
constexpr int kProbeX = 190;
// The list's highlight colour, as the window shows it.
constexpr uint32_t kHighlight = 0x1A73E8;

bool WaitFor(const std::function<bool()> &done, int seconds = 90) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < limit) {
    if (done()) return true;
    usleep(50000);
  }
  return done();
}

// The X id of the visible window with exactly that title, "" when none.
std::string WindowTitled(const std::string &title) {
  std::string out;
  if (!X_Run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, &out)) return "";
  return out.substr(0, out.find('\n'));
}

// The window's pixels as 0xRRGGBB rows.
struct Shot {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
  uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  // The rows between y0 and y1 at column x that show the highlight.
  int HighlightRows(int x, int y0, int y1) const {
    int count = 0;
    for (int y = y0; y < y1 && y < height; y++) count += At(x, y) == kHighlight;
    return count;
  }
  bool Save(const std::string &path) const {
    std::vector<uint8_t> rgb(pixels.size() * 3);
    for (size_t i = 0; i < pixels.size(); i++) {
      rgb[i * 3] = pixels[i] >> 16;
      rgb[i * 3 + 1] = (pixels[i] >> 8) & 255;
      rgb[i * 3 + 2] = pixels[i] & 255;
    }
    GdkPixbuf *pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width,
                                                 height, width * 3, nullptr, nullptr);
    bool ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    return ok;
  }
};

bool Capture(const std::string &xid, Shot *shot) {
  Display *display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  Window window = static_cast<Window>(std::stoul(xid));
  XWindowAttributes attributes{};
  XImage *image = nullptr;
  if (XGetWindowAttributes(display, window, &attributes))
    image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (image != nullptr) {
    shot->width = attributes.width;
    shot->height = attributes.height;
    shot->pixels.resize(static_cast<size_t>(shot->width) * shot->height);
    for (int y = 0; y < shot->height; y++)
      for (int x = 0; x < shot->width; x++)
        shot->pixels[static_cast<size_t>(y) * shot->width + x] = XGetPixel(image, x, y) & 0xFFFFFF;
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return image != nullptr;
}

// The name of the cursor the X server shows now ("" for one without a name).
std::string CursorName() {
  Display *display = XOpenDisplay(nullptr);
  if (display == nullptr) return "";
  std::string name;
  XFixesCursorImage *image = XFixesGetCursorImage(display);
  if (image != nullptr) {
    if (image->name != nullptr) name = image->name;
    XFree(image);
  }
  XCloseDisplay(display);
  return name;
}

bool Pointer(const std::string &xid, int x, int y) {
  return X_Run({"xdotool", "mousemove", "--window", xid, std::to_string(x), std::to_string(y)});
}

bool Click(const std::string &xid, int x, int y) {
  return Pointer(xid, x, y) && X_Run({"xdotool", "click", "1"});
}

class SelectListTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!Tool_Available("Xvfb") || !Tool_Available("xdotool")) GTEST_SKIP() << "no Xvfb or xdotool";
    ASSERT_NE(XvfbDisplay_Shared(false), nullptr);
    skin_.Write("app.json", R"({"name": "KvtSelectTest", "allowMultiple": true})");
    skin_.Write("main.json", R"({"url": "{contentUrl}index.html", "title": "Select Test",
                                 "visible": true, "minWidth": 480, "minHeight": 320})");
    skin_.Write("hello.yaml", "start:\n  type: Shutdown\n  exitCode: \"{code}\"\n");
    skin_.Write("index.html", kPage);
  }
  // The highlight's rows in the list's column, from a fresh capture.
  int ListRows(Shot *shot) {
    if (!Capture(xid_, shot)) return -1;
    return shot->HighlightRows(kProbeX, kListTop, kListTop + 6 * kRow);
  }
  bool ListShows(Shot *shot, int row) {
    return WaitFor([&] {
      return ListRows(shot) > kRow / 2 &&
             shot->At(kProbeX, kListTop + 1 + row * kRow + kRow / 2) == kHighlight;
    });
  }
  bool ListGone(Shot *shot) {
    return WaitFor([&] { return ListRows(shot) == 0; });
  }
  bool CursorIs(int x, int y, const std::string &name) {
    std::string last;
    bool ok = WaitFor([&] {
      Pointer(xid_, x, y);
      return (last = CursorName()) == name;
    });
    EXPECT_EQ(last, name) << "at " << x << "," << y;
    return ok;
  }
  bool TitleShows(const std::string &title) {
    bool ok = WaitFor([&] { return WindowTitled(title) == xid_; });
    EXPECT_TRUE(ok) << title;
    return ok;
  }

  TempTree skin_;
  std::string xid_;
};

TEST_F(SelectListTest, CursorsFollowThePageAndTheSelectsListChoosesWithPointerAndKeys) {
  HostProcessResult result;
  std::atomic<bool> ended{false};
  std::thread host([&] {
    HostProcessRun run;
    run.program = KVT_HOST_PROGRAM;
    run.arguments = {"--skin=" + skin_.root(), "--debug", "--cef"};
    run.set = HostProcess_DisplayEnvironment();
    run.bound_seconds = 240;
    result = HostProcess_Run(run);
    ended = true;
  });
  // A failed step closes the window as a user would, and the run ends.
  struct Ending {
    std::thread &host;
    const std::string &xid;
    bool failed;
    ~Ending() {
      if (failed && !xid.empty()) X_CloseWindow(xid);
      host.join();
    }
  };
  {
  Ending ending{host, xid_, true};
  ASSERT_TRUE(WaitFor([&] { return !(xid_ = WindowTitled("state Apple 0 0")).empty(); }, 120));

  // Cursors: the page's hand over the link, a text cursor over the field
  // and over words, the arrow over a plain box, a resize cursor where the
  // page asks for one.
  EXPECT_TRUE(CursorIs(320, 28, "pointer"));
  EXPECT_TRUE(CursorIs(340, 90, "text"));
  EXPECT_TRUE(CursorIs(340, 190, "default"));
  EXPECT_TRUE(CursorIs(440, 190, "ew-resize"));
  EXPECT_TRUE(CursorIs(320, 250, "text"));
  EXPECT_TRUE(CursorIs(440, 300, "default"));

  // A click on the select: its list under it, Apple highlighted; the
  // highlight follows the pointer to Cherry, and a click there chooses it.
  Shot shot;
  ASSERT_TRUE(Click(xid_, kSelectX, 35));
  ASSERT_TRUE(ListShows(&shot, 0)) << "no list under the select";
  EXPECT_TRUE(shot.Save(::testing::TempDir() + "select-list-open.png"));
  // The list is the page's own: six rows (a group label among them) of
  // white, not the page's background.
  EXPECT_EQ(shot.At(kProbeX, kListTop + 1 + 5 * kRow + kRow / 2), 0xFFFFFFu);
  EXPECT_NE(shot.At(kProbeX, kListTop + 2 + 6 * kRow), 0xFFFFFFu);
  ASSERT_TRUE(Pointer(xid_, kSelectX, kListTop + 1 + 2 * kRow + kRow / 2));
  ASSERT_TRUE(ListShows(&shot, 2));
  EXPECT_TRUE(shot.Save(::testing::TempDir() + "select-list-hover.png"));
  ASSERT_TRUE(X_Run({"xdotool", "click", "1"}));
  EXPECT_TRUE(TitleShows("state Cherry 1 1"));
  EXPECT_TRUE(ListGone(&shot));

  // Opened again: Down moves to Date, Escape closes with no change (the
  // next change is the second one). Keys go to the focused window.
  ASSERT_TRUE(X_Run({"xdotool", "windowfocus", "--sync", xid_}));
  ASSERT_TRUE(Click(xid_, kSelectX, 35));
  ASSERT_TRUE(ListShows(&shot, 2));
  ASSERT_TRUE(X_Run({"xdotool", "key", "Down"}));
  ASSERT_TRUE(ListShows(&shot, 4)); // the group label is passed over
  ASSERT_TRUE(X_Run({"xdotool", "key", "Escape"}));
  EXPECT_TRUE(ListGone(&shot));
  // A click outside the list closes it as well, and reaches nothing.
  ASSERT_TRUE(Click(xid_, kSelectX, 35));
  ASSERT_TRUE(ListShows(&shot, 2));
  ASSERT_TRUE(Click(xid_, 400, 280));
  EXPECT_TRUE(ListGone(&shot));
  // The page's cursors come back once the list is gone.
  EXPECT_TRUE(CursorIs(320, 28, "pointer"));
  // Up and Enter choose Banana; the page ends the run on that second change.
  ASSERT_TRUE(Click(xid_, kSelectX, 35));
  ASSERT_TRUE(ListShows(&shot, 2));
  ASSERT_TRUE(X_Run({"xdotool", "key", "Up"}));
  ASSERT_TRUE(ListShows(&shot, 1));
  ASSERT_TRUE(X_Run({"xdotool", "key", "Return"}));
  // The page ends the run on this change at once, so its window may be gone
  // before the title is seen; the exit code then says Banana was chosen.
  EXPECT_TRUE(WaitFor([&] { return ended || WindowTitled("state Banana 2 2") == xid_; }))
      << "neither the title nor the end of the run";
  ending.failed = HasFailure();
  }
  EXPECT_FALSE(result.killed);
  ASSERT_TRUE(result.exited) << result.signal << result.err;
  EXPECT_EQ(result.code, 5) << result.err;
}

} // namespace

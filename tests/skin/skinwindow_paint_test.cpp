// Offscreen frames and forwarded input of the skinned window, with the
// recording engine on the private X server: frames reach the screen and
// captures as the same pixels, keys and pointer events reach the engine as
// simulated input, the script cursor, and the power events.
#include "skin/skinwindow.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "core/linux/nativeui.h"
#include "skin/linux/skinwindow-gtk.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_tool.h"
#include "tests/support/recording_engine.h"
#include "tests/support/skinwindow_fixture.h"
#include "tests/support/webserver_harness.h"
#include "tests/support/xvfb_display.h"

namespace {

constexpr int kWidth = 240, kHeight = 160;

// Opaque bands of colour with a diagonal, so a shifted or swapped copy shows.
std::vector<uint32_t> Frame(int width, int height, uint32_t seed) {
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint32_t r = (x * 255 / width) ^ seed, g = (y * 255 / height), b = x == y ? 255 : 40;
      pixels[static_cast<size_t>(y) * width + x] = 0xFF000000u | (r & 0xFF) << 16 | g << 8 | b;
    }
  return pixels;
}

// The frame as a PNG file of PIL's, the oracle the captures are held to.
bool WriteExpected(const std::vector<uint32_t> &pixels, int width, int height,
                   const std::string &path) {
  std::string raw(reinterpret_cast<const char *>(pixels.data()), pixels.size() * 4);
  WriteBinaryFile(path + ".raw", raw);
  std::string out;
  return Python_Run("import sys\nfrom PIL import Image\n"
                    "data = open(sys.argv[1], 'rb').read()\n"
                    "Image.frombytes('RGBA', (int(sys.argv[3]), int(sys.argv[4])), data, 'raw', "
                    "'BGRA').save(sys.argv[2])",
                    {path + ".raw", path, std::to_string(width), std::to_string(height)}, "",
                    &out);
}

// "True" when the first picture's top-left width x height pixels equal the
// second's, compared as RGB (BMP keeps no alpha).
std::string SamePixels(const std::string &a, const std::string &b, int width, int height) {
  std::string out;
  Python_Run("import sys\nfrom PIL import Image\n"
             "w, h = int(sys.argv[3]), int(sys.argv[4])\n"
             "a = Image.open(sys.argv[1]).convert('RGB').crop((0, 0, w, h))\n"
             "b = Image.open(sys.argv[2]).convert('RGB').crop((0, 0, w, h))\n"
             "print(a.size == b.size and list(a.getdata()) == list(b.getdata()))",
             {a, b, std::to_string(width), std::to_string(height)}, "", &out);
  return out;
}

class SkinWindowPaintTest : public SkinWindowFixture {
protected:
  SkinWindowPaintTest() : SkinWindowFixture({"MouseLeave", "Sleep", "Wake"}) {}
  void SetUp() override {
    if (!Tool_Available("Xvfb") || !Tool_Available("xdotool")) GTEST_SKIP() << "no X tools";
    StartWindows(false, "Skin Paint Test");
  }

  // A shown, navigated window of kWidth x kHeight.
  SkinWindow *Navigated(const char *config) {
    SkinWindow *window = Make(config);
    SkinWindow_Step(window);
    EXPECT_EQ(window->state, SKINWINDOW_STATE_NAVIGATED);
    SkinWindow_ShowWindow(window);
    int x = 0, y = 0, w = 0, h = 0;
    const std::string xid = Xid(window);
    EXPECT_TRUE(PumpUntil([&] { return X_Geometry(xid, &x, &y, &w, &h) && w == kWidth; }));
    origin_x_ = x;
    origin_y_ = y;
    Settle();
    return window;
  }
  SkinWindow *Plain() {
    return Navigated(R"({"minWidth": 240, "minHeight": 160, "title": "Paint"})");
  }
  void Settle() {
    for (int i = 0; i < 5; ++i) {
      runtime_.Pass();
      NativeUI_Pump();
    }
  }
  int CountCalls(const std::string &call) const {
    int count = 0;
    for (const std::string &made : RecordingEngine_Calls()) count += made == call ? 1 : 0;
    return count;
  }
  std::string Calls() const {
    std::string all;
    for (const std::string &made : RecordingEngine_Calls()) all += made + "\n";
    return all;
  }
  bool HasCallStarting(const std::string &prefix) const {
    for (const std::string &made : RecordingEngine_Calls())
      if (made.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Without a window manager the keyboard follows the pointer.
  bool Focus(SkinWindow *window) {
    return X_Run({"xdotool", "mousemove", std::to_string(origin_x_ + 10),
                  std::to_string(origin_y_ + 10)}) &&
           X_Run({"xdotool", "windowfocus", Xid(window)}) &&
           PumpUntil([&] { return window->active; });
  }

  TempTree tree_;
  int origin_x_ = 0, origin_y_ = 0;
};

// ---- Frames -------------------------------------------------------------------------

TEST_F(SkinWindowPaintTest, FramesShowOnScreenAndCaptureAsTheSamePixels) {
  if (!Tool_Available("import")) GTEST_SKIP() << "no imagemagick";
  SkinWindow *window = Plain();
  WebBrowserObject *browser = window->browser;
  const std::string expected = tree_.Path("expected.png");

  // Before any frame there is nothing to capture.
  {
    LogCapture log(tree_.Path("log.txt"));
    EXPECT_FALSE(SkinWindow_CaptureImage(window, tree_.Path("none.png").c_str()));
    EXPECT_EQ(log.Count("Unable to generate image from web browser (" + tree_.Path("none.png") +
                        ")"),
              1);
  }

  std::vector<uint32_t> frame = Frame(kWidth, kHeight, 0);
  ASSERT_TRUE(WriteExpected(frame, kWidth, kHeight, expected));
  ASSERT_TRUE(RecordingEngine_Paint(browser, frame.data(), kWidth, kHeight));
  Settle();
  const std::string shot = tree_.Path("screen.png");
  ASSERT_TRUE(PumpUntil([&] {
    return X_Run({"import", "-window", Xid(window), shot}) &&
           SamePixels(shot, expected, kWidth, kHeight) == "True\n";
  })) << SamePixels(shot, expected, kWidth, kHeight);

  // ".BMP" in capitals is a bitmap, anything else PNG; both hold the frame.
  const std::string bmp = tree_.Path("capture.BMP"), png = tree_.Path("capture.png");
  ASSERT_TRUE(SkinWindow_CaptureImage(window, bmp.c_str()));
  ASSERT_TRUE(SkinWindow_CaptureImage(window, png.c_str()));
  EXPECT_EQ(ReadBinaryFile(bmp).substr(0, 2), "BM");
  EXPECT_EQ(ReadBinaryFile(png).substr(1, 3), "PNG");
  EXPECT_EQ(SamePixels(bmp, expected, kWidth, kHeight), "True\n");
  EXPECT_EQ(SamePixels(png, expected, kWidth, kHeight), "True\n");

  // A frame of width 0 changes neither bitmap; the window still repaints
  // from the back buffer.
  RecordingEngine_ClearCalls();
  std::vector<uint32_t> other = Frame(kWidth, kHeight, 0x5A);
  ASSERT_TRUE(RecordingEngine_Paint(browser, other.data(), 0, kHeight));
  Settle();
  ASSERT_TRUE(SkinWindow_CaptureImage(window, png.c_str()));
  EXPECT_EQ(SamePixels(png, expected, kWidth, kHeight), "True\n");

  // A smaller frame lands top-left; the rest of the back buffer stays.
  std::vector<uint32_t> small = Frame(20, 10, 0x33);
  ASSERT_TRUE(RecordingEngine_Paint(browser, small.data(), 20, 10));
  ASSERT_TRUE(SkinWindow_CaptureImage(window, png.c_str()));
  const std::string small_png = tree_.Path("small.png");
  ASSERT_TRUE(WriteExpected(small, 20, 10, small_png));
  EXPECT_EQ(SamePixels(png, small_png, 20, 10), "True\n");
  std::string out;
  Python_Run("import sys\nfrom PIL import Image\n"
             "a = Image.open(sys.argv[1]).convert('RGB')\n"
             "b = Image.open(sys.argv[2]).convert('RGB')\n"
             "print(a.getpixel((100, 100)) == b.getpixel((100, 100)))",
             {png, expected}, "", &out);
  EXPECT_EQ(out, "True\n");
}

TEST_F(SkinWindowPaintTest, BackBufferOnlyGrowsAndKeepsItsContent) {
  SkinWindow *window = Plain();
  std::vector<uint32_t> frame = Frame(kWidth, kHeight, 0);
  ASSERT_TRUE(RecordingEngine_Paint(window->browser, frame.data(), kWidth, kHeight));
  SkinWindow_ResizeBackBuffer(window, 100, 50); // smaller: nothing
  SkinWindow_ResizeBackBuffer(window, kWidth + 60, kHeight);
  const std::string png = tree_.Path("grown.png"), expected = tree_.Path("expected.png");
  ASSERT_TRUE(SkinWindow_CaptureImage(window, png.c_str()));
  ASSERT_TRUE(WriteExpected(frame, kWidth, kHeight, expected));
  std::string out;
  Python_Run("import sys\nfrom PIL import Image\nprint(Image.open(sys.argv[1]).size)", {png}, "",
             &out);
  EXPECT_EQ(out, "(300, 160)\n");
  EXPECT_EQ(SamePixels(png, expected, kWidth, kHeight), "True\n");
}

// A frame larger than its bytes is filled as far as they go, never read past.
TEST_F(SkinWindowPaintTest, ShortFrameIsCopiedOnlyAsFarAsItsBytes) {
  SkinWindow *window = Plain();
  std::vector<uint32_t> frame = Frame(kWidth, 2, 0);
  SkinWindow_OnPaint(window->browser, window, frame.data(),
                     static_cast<int32_t>(frame.size() * 4), kWidth, kHeight);
  const std::string png = tree_.Path("short.png"), expected = tree_.Path("expected.png");
  ASSERT_TRUE(SkinWindow_CaptureImage(window, png.c_str()));
  ASSERT_TRUE(WriteExpected(frame, kWidth, 2, expected));
  EXPECT_EQ(SamePixels(png, expected, kWidth, 2), "True\n");
}

// A borderless window's first frame, before it shows, gives it the alpha
// visual: under a compositor its half-transparent pixels blend with what is
// behind it.
TEST_F(SkinWindowPaintTest, BorderlessFramesBlendUnderACompositor) {
  if (!Tool_Available("xcompmgr") || !Tool_Available("import")) GTEST_SKIP() << "no xcompmgr";
  int fd = -1;
  pid_t compositor = TestSpawnTool({"xcompmgr"}, &fd);
  ASSERT_GT(compositor, 0);
  // Something that is not black behind the window: a larger plain window.
  SkinWindow *behind = Make(R"({"minWidth": 600, "minHeight": 400, "title": "Behind"})");
  SkinWindow_ShowWindow(behind);
  int bx = 0, by = 0, bw = 0, bh = 0;
  ASSERT_TRUE(PumpUntil([&] { return X_Geometry(Xid(behind), &bx, &by, &bw, &bh) && bw == 600; }));

  SkinWindow *window = Make(R"({"windowFrame": "Borderless", "minWidth": 240,
      "minHeight": 160, "title": "Layered"})");
  SkinWindow_Step(window);
  // Premultiplied: half-covering dark red, and opaque blue.
  std::vector<uint32_t> frame(static_cast<size_t>(kWidth) * kHeight, 0x80400000u);
  for (int x = 0; x < kWidth; ++x) frame[static_cast<size_t>(kWidth) * 100 + x] = 0xFF0000FFu;
  ASSERT_TRUE(RecordingEngine_Paint(window->browser, frame.data(), kWidth, kHeight));
  EXPECT_TRUE(window->layered);
  SkinWindow_ShowWindow(window);
  int x = 0, y = 0, w = 0, h = 0;
  ASSERT_TRUE(PumpUntil([&] { return X_Geometry(Xid(window), &x, &y, &w, &h) && w == kWidth; }));
  Settle();

  const std::string shot = tree_.Path("root.png");
  std::string verdict;
  const bool blended = PumpUntil([&] {
    Settle();
    verdict.clear();
    return X_Run({"import", "-window", "root", shot}) &&
           Python_Run("import sys\nfrom PIL import Image\n"
                      "img = Image.open(sys.argv[1]).convert('RGB')\n"
                      "x, y, bx, by = (int(v) for v in sys.argv[2:6])\n"
                      "back = img.getpixel((bx + 590, by + 390))\n"
                      "mixed = img.getpixel((x + 10, y + 10))\n"
                      "want = tuple(round(s + (255 - 128) * b / 255) for s, b in "
                      "zip((64, 0, 0), back))\n"
                      "ok = max(back) > 100 and all(abs(m - e) <= 3 for m, e in zip(mixed, want))\n"
                      "ok = ok and img.getpixel((x + 10, y + 100)) == (0, 0, 255)\n"
                      "print(ok, back, mixed, want)",
                      {shot, std::to_string(x), std::to_string(y), std::to_string(bx),
                       std::to_string(by)},
                      "", &verdict) &&
           verdict.rfind("True", 0) == 0;
  });
  kill(compositor, SIGTERM);
  std::string ignored;
  TestFinishTool(compositor, fd, &ignored);
  EXPECT_TRUE(blended) << verdict;
}

// ---- Keys -----------------------------------------------------------------------------

TEST_F(SkinWindowPaintTest, CtrlShortcutsBecomeEditCommandsAndOtherKeysKeyEvents) {
  SkinWindow *window = Plain();
  ASSERT_TRUE(Focus(window));
  // Focus reaches the engine as well as the window.
  EXPECT_TRUE(PumpUntil([&] { return CountCalls("SimulateFocus(browser1, 1)") >= 1; })) << Calls();
  RecordingEngine_ClearCalls();
  ASSERT_TRUE(X_Run({"xdotool", "key", "ctrl+c"}));
  ASSERT_TRUE(PumpUntil([&] { return HasCallStarting("SimulateKeyUp(browser1, 67,"); }))
      << Calls();
  // Copy instead of a key-down of C (virtual key 67).
  EXPECT_EQ(CountCalls("SimulateCopy(browser1)"), 1) << Calls();
  EXPECT_FALSE(HasCallStarting("SimulateKeyDown(browser1, 67,"));

  RecordingEngine_ClearCalls();
  ASSERT_TRUE(X_Run({"xdotool", "key", "ctrl+b"}));
  ASSERT_TRUE(PumpUntil([&] { return HasCallStarting("SimulateKeyUp(browser1, 66,"); }));
  EXPECT_EQ(CountCalls("SimulateKeyDown(browser1, 66, 0, 0, 32)"), 1) << Calls();
  // Ctrl+B types its control code, as the system's character message does.
  EXPECT_EQ(CountCalls("SimulateCharacter(browser1, 2, 0, 0, 32)"), 1);

  // The other edit commands.
  const struct {
    const char *keys;
    const char *call;
  } edits[] = {{"ctrl+x", "SimulateCut(browser1)"},   {"ctrl+v", "SimulatePaste(browser1)"},
               {"ctrl+z", "SimulateUndo(browser1)"},  {"ctrl+y", "SimulateRedo(browser1)"},
               {"ctrl+a", "SimulateSelectAll(browser1)"}};
  for (const auto &edit : edits) {
    ASSERT_TRUE(X_Run({"xdotool", "key", edit.keys}));
    EXPECT_TRUE(PumpUntil([&] { return CountCalls(edit.call) == 1; })) << edit.keys << Calls();
  }

  // Plain typing: key-down, the character, key-up; arrows are extended.
  RecordingEngine_ClearCalls();
  ASSERT_TRUE(X_Run({"xdotool", "key", "shift+a", "Left"}));
  ASSERT_TRUE(PumpUntil([&] { return HasCallStarting("SimulateKeyUp(browser1, 37,"); }));
  EXPECT_EQ(CountCalls("SimulateKeyDown(browser1, 65, 0, 0, 8)"), 1);
  EXPECT_EQ(CountCalls("SimulateCharacter(browser1, 65, 0, 0, 8)"), 1);
  EXPECT_EQ(CountCalls("SimulateKeyDown(browser1, 37, 0, 1, 0)"), 1);
}

TEST(SkinWindowKeys, KeyvalsMapToVirtualKeysWithTheExtendedFlag) {
  // Keyvals by number, as the X server sends them.
  const struct {
    uint32_t keyval;
    int32_t virtual_key;
    bool extended;
  } cases[] = {
      {0x61, 'A', false},    {0x5A, 'Z', false},    {0x37, '7', false},
      {0xff0d, 0x0D, false}, {0xff8d, 0x0D, true},  {0xff08, 0x08, false},
      {0xff1b, 0x1B, false}, {0xff51, 0x25, true},  {0xff54, 0x28, true},
      {0xff96, 0x25, false}, {0xffff, 0x2E, true},  {0xff9f, 0x2E, false},
      {0xffe3, 0x11, false}, {0xffe4, 0x11, true},  {0xffe9, 0x12, false},
      {0xffea, 0x12, true},  {0xffbe, 0x70, false}, {0xffc9, 0x7B, false},
      {0xffb5, 0x65, false}, {0xffaf, 0x6F, true},  {0x2c, 0xBC, false},
      {0x21, '1', false},    {0xffeb, 0x5B, true},  {0x1008ff11, 0, false},
  };
  for (const auto &c : cases) {
    bool extended = !c.extended;
    EXPECT_EQ(SkinWindowGtk_VirtualKey(c.keyval, &extended), c.virtual_key) << std::hex << c.keyval;
    EXPECT_EQ(extended, c.extended) << std::hex << c.keyval;
  }
}

// ---- Pointer ---------------------------------------------------------------------------

TEST_F(SkinWindowPaintTest, PointerMovesForwardOncePerPointAndALeaveForwardsMinusOne) {
  SkinWindow *window = Plain();
  RecordingEngine_ClearCalls();
  ASSERT_TRUE(X_Run({"xdotool", "mousemove", std::to_string(origin_x_ + 30),
                     std::to_string(origin_y_ + 20)}));
  ASSERT_TRUE(PumpUntil([&] { return CountCalls("SimulateMouseMove(browser1, 30, 20, 0, 0)") == 1; }));

  // Two moves to one point forward one move.
  SkinWindowInput move{};
  move.message = SKINWINDOW_WM_MOUSEMOVE;
  move.x = 30, move.y = 20;
  SkinWindow_OnInput(window, &move);
  SkinWindow_OnInput(window, &move);
  EXPECT_EQ(CountCalls("SimulateMouseMove(browser1, 30, 20, 0, 0)"), 1);

  // A press and release carry the button.
  ASSERT_TRUE(X_Run({"xdotool", "click", "3"}));
  ASSERT_TRUE(PumpUntil([&] { return CountCalls("SimulateMouseUp(browser1, 30, 20, 4)") == 1; }));
  EXPECT_EQ(CountCalls("SimulateMouseDown(browser1, 30, 20, 4)"), 1);
  ASSERT_TRUE(X_Run({"xdotool", "click", "4"}));
  ASSERT_TRUE(PumpUntil([&] { return CountCalls("SimulateMouseWheel(browser1, 30, 20, 120)") == 1; }));

  // Leaving forwards (-1, -1) with the leave flag, and fires one note.
  ASSERT_TRUE(X_Run({"xdotool", "mousemove", std::to_string(origin_x_ + kWidth + 100),
                     std::to_string(origin_y_ + kHeight + 100)}));
  ASSERT_TRUE(PumpUntil([&] { return CountNotes("MouseLeave") == 1; }));
  EXPECT_EQ(CountCalls("SimulateMouseMove(browser1, -1, -1, 1, 1)"), 1);
  Settle();
  EXPECT_EQ(CountNotes("MouseLeave"), 1);

  // Coming back is news again.
  ASSERT_TRUE(X_Run({"xdotool", "mousemove", std::to_string(origin_x_ + 30),
                     std::to_string(origin_y_ + 20)}));
  ASSERT_TRUE(PumpUntil([&] { return CountCalls("SimulateMouseMove(browser1, 30, 20, 0, 0)") == 2; }));
}

// ---- Cursor --------------------------------------------------------------------------

TEST_F(SkinWindowPaintTest, ScriptCursorAppliesOnlyToAShownWindowAndUnknownNamesFallBack) {
  SkinWindow *window = Make(R"({"minWidth": 240, "minHeight": 160})");
  // Hidden: nothing happens, and still true.
  EXPECT_TRUE(SkinWindow_SetCursor(window, "pointer"));
  SkinWindow_ShowWindow(window);
  ASSERT_TRUE(PumpUntil([&] { return NativeUI_IsWindowVisible(SkinWindow_GetHandle(window)); }));
  EXPECT_TRUE(SkinWindow_SetCursor(window, "pointer"));
  LogCapture log(tree_.Path("cursor.txt"));
  std::string odd(100000, 'x');
  odd += "\x01<&amp;>";
  EXPECT_TRUE(SkinWindow_SetCursor(window, odd.c_str()));
  EXPECT_TRUE(SkinWindow_SetCursor(window, "DEFAULT"));
  EXPECT_EQ(log.Count("Unknown cursor"), 1);
  EXPECT_FALSE(window->cursor_update);
}

} // namespace

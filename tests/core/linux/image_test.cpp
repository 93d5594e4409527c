/*
 * Checks image decoding, pixel read-back and saving against outside tools, so that the code under
 * test never vouches for itself. Python scripts write pictures into the fixture's temporary tree;
 * the tests load those bytes through the fixture's one image object and compare what comes back
 * with PIL's own decoding or with values worked out from the pixels drawn. The refusal test feeds
 * the same object damaged or lying files, then loads a good one. Saving runs the other way: a
 * cairo surface goes out to files, and pngcheck and PIL judge them. A buffer that was read back is
 * released before the next one is fetched.
 */
#include "core/linux/image.h"

// Images from memory over real files that PIL wrote, the read-back layout,
// saving cairo surfaces (checked by pngcheck and read back by PIL), and
// hostile input: truncated files and files that claim enormous sizes.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/image_claims.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_tool.h"

namespace {

// Writes a 5 x 3 picture in each format and prints, per file, the pixels
// PIL decodes from it as blue, green, red, alpha hex.
const char kMakeImages[] = R"(
import sys
from PIL import Image
folder = sys.argv[1]
img = Image.new('RGBA', (5, 3))
for y in range(3):
    for x in range(5):
        img.putpixel((x, y), (40 * x + 10, 70 * y + 5, 200 - 30 * x, 255 if (x + y) % 3 else 128))
img.save(folder + '/p.png')
img.convert('RGB').save(folder + '/p.bmp')
img.convert('RGB').save(folder + '/p.jpg', quality=95)
img.convert('RGB').convert('P', palette=Image.ADAPTIVE).save(folder + '/p.gif')
for name in ('p.png', 'p.bmp', 'p.jpg', 'p.gif'):
    back = Image.open(folder + '/' + name).convert('RGBA')
    out = bytearray()
    for y in range(back.height):
        for x in range(back.width):
            r, g, b, a = back.getpixel((x, y))
            out += bytes((b, g, r, a))
    print(name, back.width, back.height, out.hex())
)";

// Lowercase digits, high half of each byte first, to match Python's bytes.hex(): 0xc8 becomes
// "c8".
std::string Hex(const uint8_t *data, int64_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int64_t i = 0; i < length; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// Built byte by byte, so neither alignment nor the host's byte order matters: 4e 00 00 00 gives
// 78. The top byte is widened to unsigned first, because shifting 0x80 or more by 24 does not fit
// a signed int.
uint32_t Le32(const uint8_t *at) {
  return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

class ImageTest : public ::testing::Test {
protected:
  void SetUp() override { image_ = Image_Create(); }
  // Runs even when a fatal assertion ends the test body early, so the image is deleted either way.
  // Deleting must also clear the caller's pointer.
  void TearDown() override {
    Image_Delete(&image_);
    EXPECT_EQ(image_, nullptr);
  }
  // The length goes along explicitly because picture files contain zero bytes. Callers may pass a
  // temporary string that is gone once the call's statement ends, so later read-backs cannot lean
  // on the caller's bytes.
  bool Load(const std::string &bytes) {
    return Image_LoadFromMemory(image_, bytes.data(), static_cast<int64_t>(bytes.size()));
  }
  TempTree tree_;
  Image *image_ = nullptr;
};

TEST_F(ImageTest, FilesFromPilDecodeToPilsPixels) {
  std::string out;
  ASSERT_TRUE(Python_Run(kMakeImages, {tree_.root()}, "", &out)) << out;
  std::istringstream lines(out);
  std::string name, expected;
  int width = 0, height = 0, seen = 0;
  // Each printed line is four fields without inner spaces, the last being the hex of all pixels;
  // extraction fails at the end of the output and stops the loop.
  while (lines >> name >> width >> height >> expected) {
    ++seen;
    SCOPED_TRACE(name);
    ASSERT_TRUE(Load(ReadBinaryFile(tree_.Path(name))));
    int64_t w = 0, h = 0;
    ASSERT_TRUE(Image_GetSize(image_, &w, &h));
    EXPECT_EQ(w, width);
    EXPECT_EQ(h, height);
    uint8_t *pixels = nullptr;
    int64_t length = 0;
    ASSERT_TRUE(Image_GetBitmapData(image_, &pixels, &length));
    // Four bytes per pixel with no header and no row padding: 5 x 3 gives 60 bytes.
    EXPECT_EQ(length, 4 * w * h);
    // An exact match holds even for the lossy JPEG, since the expected pixels are PIL's decoding
    // of the same file and not the colours first drawn.
    EXPECT_EQ(Hex(pixels, length), expected);
    EXPECT_TRUE(Image_ReleaseBitmapData(image_, &pixels, &length));
    EXPECT_EQ(pixels, nullptr);
    EXPECT_EQ(length, 0);
  }
  // Without this count, empty script output would skip the loop and pass.
  EXPECT_EQ(seen, 4);
}

TEST_F(ImageTest, ReadBackLayoutAndBlockReuse) {
  std::string out;
  const char script[] = R"(
import sys, io
from PIL import Image
for (w, h) in ((3, 2), (2, 1), (40, 30)):
    img = Image.new('RGBA', (w, h), (1, 2, 3, 4))
    img.putpixel((0, 0), (200, 100, 50, 255))
    img.save('%s/%dx%d.png' % (sys.argv[1], w, h))
)";
  ASSERT_TRUE(Python_Run(script, {tree_.root()}, "", &out));
  std::string small = ReadBinaryFile(tree_.Path("3x2.png"));
  ASSERT_TRUE(Load(small));
  uint8_t *buffer = nullptr;
  int64_t length = 0;
  ASSERT_TRUE(Image_GetBitmap(image_, &buffer, &length));
  // 14 bytes of file header, 40 of info header and 3 x 2 pixels of 4 bytes: 54 + 24 = 78.
  ASSERT_EQ(length, 78);
  EXPECT_EQ(buffer[0], 'B');
  EXPECT_EQ(buffer[1], 'M');
  EXPECT_EQ(Le32(buffer + 2), 78u);
  EXPECT_EQ(Le32(buffer + 10), 54u);
  EXPECT_EQ(Le32(buffer + 14), 40u);
  EXPECT_EQ(Le32(buffer + 18), 3u);
  EXPECT_EQ(Le32(buffer + 22), 2u); // positive: rows are top first all the same
  // Two 16-bit fields: one plane, then 32 bits per pixel.
  EXPECT_EQ(buffer[26] | (buffer[27] << 8), 1);
  EXPECT_EQ(buffer[28] | (buffer[29] << 8), 32);
  EXPECT_EQ(Le32(buffer + 30), 0u);
  // The top-left pixel first, as blue, green, red, alpha; alpha kept apart
  // from the colours.
  EXPECT_EQ(Hex(buffer + 54, 8), "3264c8ff03020104");
  Image_ReleaseBitmap(image_, &buffer, &length);
  uint8_t *pixels = nullptr;
  ASSERT_TRUE(Image_GetBitmapData(image_, &pixels, &length));
  // The same pixels without the 54 header bytes: 78 - 54.
  EXPECT_EQ(length, 24);
  Image_ReleaseBitmapData(image_, &pixels, &length);

  // A smaller picture reuses the source block; a larger one replaces it.
  int64_t capacity = Image_GetSourceCapacity(image_);
  EXPECT_EQ(capacity, static_cast<int64_t>(small.size()));
  std::string smaller = ReadBinaryFile(tree_.Path("2x1.png"));
  // File sizes depend on PIL's compression, so the order that the reuse check relies on is
  // confirmed first.
  ASSERT_LE(smaller.size(), small.size());
  ASSERT_TRUE(Load(smaller));
  EXPECT_EQ(Image_GetSourceCapacity(image_), capacity);
  std::string larger = ReadBinaryFile(tree_.Path("40x30.png"));
  ASSERT_GT(larger.size(), small.size());
  ASSERT_TRUE(Load(larger));
  EXPECT_EQ(Image_GetSourceCapacity(image_), static_cast<int64_t>(larger.size()));
  // Dropping the picture keeps the block; unloading frees both.
  Image_DisposeBitmap(image_);
  int64_t w = 0, h = 0;
  EXPECT_FALSE(Image_GetSize(image_, &w, &h));
  EXPECT_FALSE(Image_GetBitmap(image_, &buffer, &length));
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(Image_GetSourceCapacity(image_), static_cast<int64_t>(larger.size()));
  Image_Unload(image_);
  EXPECT_EQ(Image_GetSourceCapacity(image_), 0);
}

TEST_F(ImageTest, HostileInputIsRefused) {
  LogCapture log(tree_.Path("image.log"));
  std::string out;
  ASSERT_TRUE(Python_Run(kMakeImages, {tree_.root()}, "", &out));
  std::string png = ReadBinaryFile(tree_.Path("p.png"));
  ASSERT_TRUE(Python_Run("import sys, os\nfrom PIL import Image\n"
                         "Image.frombytes('RGB', (64, 64), os.urandom(64 * 64 * 3))"
                         ".save(sys.argv[1])",
                         {tree_.Path("noise.png")}, "", &out));
  // Random pixels hardly compress, so cutting this file in half lands inside the pixel data, well
  // past the headers.
  std::string noise = ReadBinaryFile(tree_.Path("noise.png"));
  std::string huge_png = ImageClaim_Png(100000, 100000);
  // An empty string would be refused for the wrong reason and prove nothing about the claimed
  // size.
  ASSERT_FALSE(huge_png.empty());
  struct Case {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"truncated png", noise.substr(0, noise.size() / 2)},
      {"png header only", png.substr(0, 8)},
      {"truncated gif", ReadBinaryFile(tree_.Path("p.gif")).substr(0, 20)},
      {"png claiming 100000x100000", huge_png},
      {"png claiming 2^31-1 wide", ImageClaim_Png(0x7FFFFFFF, 1)},
      {"bmp claiming 100000x100000", ImageClaim_Bmp(100000, 100000)},
      {"bmp claiming a negative width", ImageClaim_Bmp(-5, 3)},
      {"not an image", std::string("just some text that is no picture")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(Load(c.bytes));
    uint8_t *buffer = nullptr;
    // Starts at -1 so that the zero expected below must have been written by the failing call.
    int64_t length = -1;
    if (Image_GetBitmap(image_, &buffer, &length)) {
      ADD_FAILURE() << "a picture was kept";
      Image_ReleaseBitmap(image_, &buffer, &length);
    }
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(length, 0);
  }
  // One message per refused case. The count is taken before the null and zero-length calls, so it
  // says nothing about what those log.
  EXPECT_EQ(log.Count("Failed to load image stream"), static_cast<int>(std::size(cases)));
  EXPECT_FALSE(Image_LoadFromMemory(image_, nullptr, 10));
  EXPECT_FALSE(Image_LoadFromMemory(image_, png.data(), 0));
  // The image still works after all of that.
  EXPECT_TRUE(Load(png));
}

// A 4 x 3 surface: opaque colours, a half-transparent pixel and a clear one.
cairo_surface_t *PaintedSurface() {
  // The caller owns the returned surface and must destroy it. A new ARGB32 surface starts fully
  // transparent, which is why pixel (3, 2), covered by no rectangle below, stays clear.
  cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 3);
  cairo_t *cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 0, 0);
  cairo_rectangle(cr, 0, 0, 2, 3);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0, 0.5, 1);
  cairo_rectangle(cr, 2, 0, 2, 2);
  cairo_fill(cr);
  cairo_set_source_rgba(cr, 0, 1, 0, 0.5);
  cairo_rectangle(cr, 2, 2, 1, 1);
  cairo_fill(cr);
  cairo_destroy(cr);
  return surface;
}

TEST_F(ImageTest, SavesSurfacesThatOtherToolsRead) {
  char encoder[32];
  ASSERT_TRUE(Image_FindEncoder("image/png", encoder, sizeof encoder));
  EXPECT_STREQ(encoder, "png");
  ASSERT_TRUE(Image_FindEncoder("image/jpeg", encoder, sizeof encoder));
  EXPECT_STREQ(encoder, "jpeg");
  // The lookup has to ignore the case of the mime type.
  ASSERT_TRUE(Image_FindEncoder("IMAGE/BMP", encoder, sizeof encoder));
  EXPECT_STREQ(encoder, "bmp");

  cairo_surface_t *surface = PaintedSurface();
  std::string png = tree_.Path("capture.png");
  std::string bmp = tree_.Path("capture.BMP");
  std::string jpg = tree_.Path("capture.jpg");
  ASSERT_TRUE(Image_SaveBitmap(png.c_str(), "image/png", surface));
  ASSERT_TRUE(Image_SaveBitmap(bmp.c_str(), "image/bmp", surface));
  ASSERT_TRUE(Image_SaveBitmap(jpg.c_str(), "image/jpeg", surface));
  std::string check;
  EXPECT_TRUE(Tool_Run({"pngcheck", png}, &check)) << check;

  const char script[] = R"(
import sys
from PIL import Image
for path in sys.argv[1:]:
    img = Image.open(path).convert('RGBA')
    print(img.format if hasattr(img, 'format') else '', img.size[0], img.size[1],
          ' '.join('%02x%02x%02x%02x' % img.getpixel((x, y)) for y in range(3) for x in range(4)))
)";
  std::string out;
  ASSERT_TRUE(Python_Run(script, {png, bmp}, "", &out)) << out;
  std::istringstream lines(out);
  std::string line;
  // Each line opens with whatever PIL reports as the format, so the checks search within the line
  // instead of comparing it whole.
  std::getline(lines, line);
  // PNG keeps alpha, the colours taken back out of the premultiplied
  // surface: the half-green pixel is full green at alpha 0x80.
  EXPECT_NE(line.find("4 3 ff0000ff ff0000ff 0080ffff 0080ffff ff0000ff ff0000ff 0080ffff "
                      "0080ffff ff0000ff ff0000ff 00ff0080 00000000"),
            std::string::npos)
      << line;
  std::getline(lines, line);
  // Only the first three, opaque pixels are pinned for BMP; how it stores the translucent ones is
  // left open.
  EXPECT_NE(line.find("4 3 ff0000ff ff0000ff 0080ffff"), std::string::npos) << line;
  // JPEG at quality 100 stays within a step of the colours.
  ASSERT_TRUE(Python_Run("import sys\nfrom PIL import Image\n"
                         "print(' '.join('%d,%d,%d' % Image.open(sys.argv[1]).convert('RGB')"
                         ".getpixel((x, 0)) for x in (0, 3)))",
                         {jpg}, "", &out));
  int r0, g0, b0, r3, g3, b3;
  // Samples the top row at x = 0, which is red, and x = 3, painted (0, 0.5, 1) or about (0, 128,
  // 255). The margins below allow for lossy coding.
  ASSERT_EQ(sscanf(out.c_str(), "%d,%d,%d %d,%d,%d", &r0, &g0, &b0, &r3, &g3, &b3), 6) << out;
  EXPECT_GE(r0, 240);
  EXPECT_LE(g0 + b0, 30);
  EXPECT_LE(r3, 20);
  EXPECT_NEAR(g3, 128, 12);
  EXPECT_GE(b3, 235);

  // An unknown type: both messages, no file.
  LogCapture log(tree_.Path("save.log"));
  std::string none = tree_.Path("capture.xyz");
  EXPECT_FALSE(Image_SaveBitmap(none.c_str(), "image/x-unknown", surface));
  // A refused save must not leave even an empty file behind.
  EXPECT_FALSE(PathExists(none));
  EXPECT_EQ(log.Count("Cannot locate image encoder codec [image/x-unknown]"), 1);
  EXPECT_EQ(log.Count("Unable to find encoder for mime type (image/x-unknown)"), 1);
  // A surface that is not one: refused.
  EXPECT_FALSE(Image_SaveBitmap(png.c_str(), "image/png", nullptr));
  cairo_surface_destroy(surface);
}

} // namespace

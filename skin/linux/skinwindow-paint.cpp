// Frames of an offscreen engine: the frame bitmap, the back buffer and how
// the window shows it, and captures (see skin/skinwindow.h). Both bitmaps are
// cairo ARGB32 image surfaces, whose bytes are the engine's BGRA rows.
#include <cairo.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "core/linux/image.h"
#include "skin/linux/skinwindow-gtk.h"
#include "skin/skinwindow.h"
#include "skin/webbrowser.h"

// Keeps the latest picture of an offscreen engine and puts it on the window. A frame is copied
// into frame_bitmap, blitted into back_buffer, announced to the toolkit side and followed by a
// request for a draw. The toolkit's draw then comes back to SkinWindow_PaintLayered with a cairo
// context and is served from back_buffer alone. The window owns both surfaces until
// SkinWindow_ReleaseBitmaps. The back buffer never shrinks, so it can be larger than the frame or
// the client area.
static const char kModule[] = "skin/linux/skinwindow-paint";

namespace {

void CheckWindow(SkinWindow *window) { KVT_CHECK_CLASS(window, SKINWINDOW_CLASS_ID); }

cairo_surface_t *Surface(void *bitmap) { return static_cast<cairo_surface_t *>(bitmap); }

// A cleared surface, or NULL when cairo refuses the size.
cairo_surface_t *NewSurface(int32_t width, int32_t height) {
  cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  // Cairo reports failure through the status of a non-null surface, which still has to be
  // destroyed.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    KVT_LOG(LOG_ERROR, 0, "Unable to create bitmap (%d x %d)", width, height);
    return nullptr;
  }
  return surface;
}

// No bitmap counts as size 0, so the size comparisons and maximums below need no null case of
// their own.
int32_t WidthOf(void *bitmap) {
  return bitmap != nullptr ? cairo_image_surface_get_width(Surface(bitmap)) : 0;
}

int32_t HeightOf(void *bitmap) {
  return bitmap != nullptr ? cairo_image_surface_get_height(Surface(bitmap)) : 0;
}

// Copies the frame's bytes row by row (the surface's rows may be padded).
void CopyFrame(cairo_surface_t *surface, const uint8_t *pixels, int64_t byte_count) {
  // Cairo requires a flush before its pixels are touched directly and a mark_dirty afterwards, or
  // it may go on using stale contents.
  cairo_surface_flush(surface);
  uint8_t *out = cairo_image_surface_get_data(surface);
  const int64_t stride = cairo_image_surface_get_stride(surface);
  const int64_t row_bytes = 4 * static_cast<int64_t>(cairo_image_surface_get_width(surface));
  const int64_t height = cairo_image_surface_get_height(surface);
  // Limits the copy to what both the frame and the surface hold.
  int64_t left = std::min(byte_count, row_bytes * height);
  if (stride == row_bytes) {
    memcpy(out, pixels, static_cast<size_t>(left));
  } else {
    // A short frame ends in a partial row: with 40-byte rows and 100 bytes, the rows take 40, 40
    // and 20, and left then drops to -20 and ends the loop.
    for (int64_t y = 0; y < height && left > 0; ++y, left -= row_bytes)
      memcpy(out + y * stride, pixels + y * row_bytes,
             static_cast<size_t>(std::min(left, row_bytes)));
  }
  cairo_surface_mark_dirty(surface);
}

// SOURCE replaces pixels together with their alpha, where the default operator would blend
// translucent ones over the old picture. The rectangle stops at the source's edge, so the rest of
// a larger target is kept.
void Blit(cairo_surface_t *target, cairo_surface_t *source) {
  cairo_t *cr = cairo_create(target);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, source, 0, 0);
  cairo_rectangle(cr, 0, 0, cairo_image_surface_get_width(source),
                  cairo_image_surface_get_height(source));
  cairo_fill(cr);
  cairo_destroy(cr);
}

bool EndsWithBmp(const char *path) {
  const size_t length = strlen(path);
  return length >= 4 && g_ascii_strcasecmp(path + length - 4, ".bmp") == 0;
}

} // namespace

void SkinWindow_ResizeBackBuffer(SkinWindow *window, int32_t width, int32_t height) {
  CheckWindow(window);
  if (width <= 0 || height <= 0) return;
  if (window->back_buffer != nullptr && WidthOf(window->back_buffer) >= width &&
      HeightOf(window->back_buffer) >= height)
    return;
  // Grows only: a smaller frame leaves the rest as it was.
  width = std::max(width, WidthOf(window->back_buffer));
  // Each dimension grows on its own: an 800 x 600 buffer asked for 1000 x 400 becomes 1000 x 600.
  height = std::max(height, HeightOf(window->back_buffer));
  cairo_surface_t *grown = NewSurface(width, height);
  // On failure the old buffer stays in place, so callers may find it null or smaller than they
  // asked for.
  if (grown == nullptr) return;
  if (window->back_buffer != nullptr) {
    Blit(grown, Surface(window->back_buffer));
    cairo_surface_destroy(Surface(window->back_buffer));
  }
  window->back_buffer = grown;
}

void SkinWindow_OnPaint(WebBrowserObject *, void *context, const uint32_t *pixels,
                        int32_t byte_count, int32_t width, int32_t height) {
  SkinWindow *window = static_cast<SkinWindow *>(context);
  CheckWindow(window);
  SkinWindow_ResizeBackBuffer(window, width, height);
  if (width > 0 && height > 0 && pixels != nullptr && byte_count > 0) {
    // Unlike the back buffer, this bitmap must match the frame exactly, because CopyFrame takes
    // the length of the incoming rows from its width. After a failed creation it is null, measures
    // 0 x 0, and is tried again with the next frame.
    if (WidthOf(window->frame_bitmap) != width || HeightOf(window->frame_bitmap) != height) {
      if (window->frame_bitmap != nullptr) cairo_surface_destroy(Surface(window->frame_bitmap));
      window->frame_bitmap = NewSurface(width, height);
    }
    if (window->frame_bitmap != nullptr) {
      CopyFrame(Surface(window->frame_bitmap), reinterpret_cast<const uint8_t *>(pixels),
                byte_count);
      if (window->back_buffer != nullptr)
        Blit(Surface(window->back_buffer), Surface(window->frame_bitmap));
      SkinWindowGtk_OnFrame(window->hwnd, window->back_buffer);
    }
  }
  // Runs even when the frame carried no pixels, so a draw is still requested.
  SkinWindow_PaintLayered(window, nullptr);
}

void SkinWindow_PaintLayered(SkinWindow *window, void *cairo_context) {
  CheckWindow(window);
  if (window->state == SKINWINDOW_STATE_CREATED || window->hwnd == nullptr) return;
  if (cairo_context == nullptr) {
    // A borderless window shows the page's own alpha; the visual can only
    // change before the window has content, so the first frame decides.
    if (!window->layered && window->borderless && window->back_buffer != nullptr)
      window->layered = SkinWindowGtk_UseAlphaVisual(window->hwnd);
    // X draws only in the toolkit's draw; it comes back with a context.
    SkinWindowGtk_QueueDraw(window->hwnd);
    return;
  }
  int32_t width = 0, height = 0;
  NativeUI_GetClientSize(window->hwnd, &width, &height);
  if (width <= 0 || height <= 0) return;
  // Without a frame there is nothing to draw; the browser is only told the size.
  if (window->back_buffer == nullptr) {
    WebBrowser_SetSize(window->browser, width, height);
    return;
  }
  // Remembering the last size passes a change on once instead of at every draw.
  if (width != window->painted_width || height != window->painted_height) {
    WebBrowser_SetSize(window->browser, width, height);
    // The buffer must cover the client area that is filled below; newly added parts stay
    // transparent until a frame covers them.
    SkinWindow_ResizeBackBuffer(window, width, height);
    window->painted_width = width;
    window->painted_height = height;
  }
  cairo_t *cr = static_cast<cairo_t *>(cairo_context);
  // The context belongs to the caller, so the changed operator and source must not outlast this
  // draw.
  cairo_save(cr);
  // Both layered and plain windows take the pixels as they are.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, Surface(window->back_buffer), 0, 0);
  cairo_rectangle(cr, 0, 0, width, height);
  cairo_fill(cr);
  cairo_restore(cr);
}

bool SkinWindow_CaptureImage(SkinWindow *window, const char *path) {
  CheckWindow(window);
  KVT_CHECK_POINTER(path);
  if (window->back_buffer == nullptr) {
    KVT_LOG(LOG_ERROR, 0, "Unable to generate image from web browser (%s)", path);
    return false;
  }
  // The extension is compared without regard to case: "a.BMP" is saved as BMP, and any other
  // ending gives PNG.
  return Image_SaveBitmap(path, EndsWithBmp(path) ? "image/bmp" : "image/png",
                          window->back_buffer);
}

void SkinWindow_ReleaseBitmaps(SkinWindow *window) {
  CheckWindow(window);
  if (window->back_buffer != nullptr) cairo_surface_destroy(Surface(window->back_buffer));
  if (window->frame_bitmap != nullptr) cairo_surface_destroy(Surface(window->frame_bitmap));
  // Clearing the pointers makes a second call harmless and lets a later frame build new surfaces.
  window->back_buffer = window->frame_bitmap = nullptr;
}

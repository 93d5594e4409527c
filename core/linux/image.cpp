// Images over gdk-pixbuf (see core/linux/image.h).
#include "core/linux/image.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/core-class.h"
#include "core/core.h"
#include "core/memstream.h"
#include "core/str.h"

static const char kModule[] = "core/linux/image";

struct Image {
  ClassObject header;
  uint8_t *source;         // the bytes last loaded
  int64_t source_capacity; // bytes the block holds
  GdkPixbuf *pixbuf;       // the decoded picture, or NULL
  MemStream *bitmap;       // the last read-back
};

namespace {

// A read-back lives in one memory stream, whose sizes are 32-bit.
constexpr int64_t kMaxBitmapBytes = INT32_MAX;

int64_t BitmapBytes(int64_t width, int64_t height) {
  return IMAGE_BITMAP_HEADER_SIZE + 4 * width * height;
}

bool FitsReadBack(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0 || width > kMaxBitmapBytes || height > kMaxBitmapBytes)
    return false;
  return BitmapBytes(width, height) <= kMaxBitmapBytes;
}

Image *ImageSelf(Image *image) {
  KVT_CHECK_CLASS(image, IMAGE_CLASS_ID);
  return image;
}

void Image_Destroy(void *object_address) {
  Image **address = static_cast<Image **>(object_address);
  Image *self = *address;
  Image_Unload(self);
  MemStream_Release(&self->bitmap);
  KVT_FREE(self);
  *address = nullptr;
}

// Called once the decoder knows the size; a size of 0 stops the decoder
// before it allocates the picture.
void OnSizePrepared(GdkPixbufLoader *loader, gint width, gint height, gpointer refused) {
  if (FitsReadBack(width, height)) return;
  *static_cast<bool *>(refused) = true;
  gdk_pixbuf_loader_set_size(loader, 0, 0);
}

// The lowest row a decoder has filled. Some decoders answer a file that
// ends early with a picture whose missing rows were never written.
void OnAreaUpdated(GdkPixbufLoader *, gint, gint y, gint, gint height, gpointer bottom) {
  int64_t *lowest = static_cast<int64_t *>(bottom);
  if (static_cast<int64_t>(y) + height > *lowest) *lowest = static_cast<int64_t>(y) + height;
}

// Frames of an animation may cover only part of the picture, so only still
// formats are held to being filled to the last row.
bool IsComplete(GdkPixbufLoader *loader, GdkPixbuf *pixbuf, int64_t bottom) {
  GdkPixbufFormat *format = gdk_pixbuf_loader_get_format(loader);
  gchar *name = format != nullptr ? gdk_pixbuf_format_get_name(format) : nullptr;
  bool animated = name != nullptr && strcmp(name, "gif") == 0;
  g_free(name);
  return animated || bottom >= gdk_pixbuf_get_height(pixbuf);
}

void PutLe16(uint8_t *at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

void PutLe32(uint8_t *at, uint32_t value) {
  PutLe16(at, value & 0xFFFF);
  PutLe16(at + 2, value >> 16);
}

void WriteHeaders(uint8_t *out, int64_t width, int64_t height) {
  memset(out, 0, IMAGE_BITMAP_HEADER_SIZE);
  uint32_t pixels = static_cast<uint32_t>(4 * width * height);
  out[0] = 'B', out[1] = 'M';
  PutLe32(out + 2, IMAGE_BITMAP_HEADER_SIZE + pixels);
  PutLe32(out + 10, IMAGE_BITMAP_HEADER_SIZE);
  PutLe32(out + 14, 40);
  PutLe32(out + 18, static_cast<uint32_t>(width));
  PutLe32(out + 22, static_cast<uint32_t>(height));
  PutLe16(out + 26, 1);
  PutLe16(out + 28, 32);
  PutLe32(out + 34, pixels);
}

// gdk-pixbuf rows are R, G, B[, A], not premultiplied; the read-back wants
// B, G, R, A.
void WriteRows(uint8_t *out, GdkPixbuf *pixbuf, int64_t width, int64_t height) {
  const guint8 *pixels = gdk_pixbuf_read_pixels(pixbuf);
  int64_t stride = gdk_pixbuf_get_rowstride(pixbuf);
  int channels = gdk_pixbuf_get_n_channels(pixbuf);
  bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  for (int64_t y = 0; y < height; ++y) {
    const guint8 *row = pixels + y * stride;
    for (int64_t x = 0; x < width; ++x, out += 4) {
      const guint8 *p = row + x * channels;
      out[0] = p[2], out[1] = p[1], out[2] = p[0];
      out[3] = alpha ? p[3] : 0xFF;
    }
  }
}

// A pixbuf copy of a cairo surface, alpha taken out of the colours.
GdkPixbuf *PixbufFromSurface(cairo_surface_t *surface) {
  if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) return nullptr;
  cairo_format_t format = cairo_image_surface_get_format(surface);
  if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) return nullptr;
  int width = cairo_image_surface_get_width(surface);
  int height = cairo_image_surface_get_height(surface);
  if (width <= 0 || height <= 0) return nullptr;
  cairo_surface_flush(surface);
  const uint8_t *data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  GdkPixbuf *pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  if (pixbuf == nullptr || data == nullptr) {
    if (pixbuf != nullptr) g_object_unref(pixbuf);
    return nullptr;
  }
  guint8 *out = gdk_pixbuf_get_pixels(pixbuf);
  int out_stride = gdk_pixbuf_get_rowstride(pixbuf);
  bool alpha = format == CAIRO_FORMAT_ARGB32;
  for (int y = 0; y < height; ++y) {
    const uint32_t *row = reinterpret_cast<const uint32_t *>(data + static_cast<size_t>(y) * stride);
    guint8 *dst = out + static_cast<size_t>(y) * out_stride;
    for (int x = 0; x < width; ++x, dst += 4) {
      uint32_t pixel = row[x];
      uint32_t a = alpha ? pixel >> 24 : 0xFF;
      uint32_t r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
      if (a != 0 && a != 0xFF) {
        r = (r * 255 + a / 2) / a, g = (g * 255 + a / 2) / a, b = (b * 255 + a / 2) / a;
      }
      dst[0] = static_cast<guint8>(r), dst[1] = static_cast<guint8>(g);
      dst[2] = static_cast<guint8>(b), dst[3] = static_cast<guint8>(a);
    }
  }
  return pixbuf;
}

} // namespace

bool Image_Startup() { return true; }
bool Image_Shutdown() { return true; }

Image *Image_Create() {
  Image *self = KVT_CLASS_CREATE(Image, IMAGE_CLASS_ID, Image_Destroy);
  self->bitmap = MemStream_Create();
  return self;
}

void Image_Delete(Image **image) {
  KVT_CHECK_POINTER(image);
  if (*image == nullptr) return;
  KVT_RELEASE_CLASS(image, IMAGE_CLASS_ID);
  *image = nullptr;
}

bool Image_LoadFromMemory(Image *image, const void *data, int64_t size) {
  Image *self = ImageSelf(image);
  if (data == nullptr || size <= 0) return false;
  if (self->source_capacity < size) {
    Image_Unload(self);
    self->source = static_cast<uint8_t *>(KVT_ALLOC(size, 0));
    self->source_capacity = size;
  } else {
    Image_DisposeBitmap(self);
  }
  memcpy(self->source, data, static_cast<size_t>(size));
  GdkPixbufLoader *loader = gdk_pixbuf_loader_new();
  bool refused = false;
  int64_t bottom = 0;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(OnSizePrepared), &refused);
  g_signal_connect(loader, "area-updated", G_CALLBACK(OnAreaUpdated), &bottom);
  GError *error = nullptr;
  // The loader takes at most G_MAXSSIZE per write; images are far smaller.
  bool ok = gdk_pixbuf_loader_write(loader, self->source, static_cast<gsize>(size), &error);
  g_clear_error(&error);
  ok = gdk_pixbuf_loader_close(loader, &error) && ok;
  if (ok && !refused) {
    GdkPixbuf *pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf != nullptr && IsComplete(loader, pixbuf, bottom))
      self->pixbuf = GDK_PIXBUF(g_object_ref(pixbuf));
  }
  int code = error != nullptr ? error->code : (refused ? -1 : 0);
  g_clear_error(&error);
  g_object_unref(loader);
  if (self->pixbuf == nullptr) {
    KVT_LOG(LOG_DEBUG, 0, "Failed to load image stream (%d)", code);
    return false;
  }
  return true;
}

bool Image_Unload(Image *image) {
  Image *self = ImageSelf(image);
  Image_DisposeBitmap(self);
  if (self->source != nullptr) KVT_FREE(self->source);
  self->source = nullptr;
  self->source_capacity = 0;
  return true;
}

bool Image_DisposeBitmap(Image *image) {
  Image *self = ImageSelf(image);
  if (self->pixbuf != nullptr) g_object_unref(self->pixbuf);
  self->pixbuf = nullptr;
  return true;
}

int64_t Image_GetSourceCapacity(Image *image) { return ImageSelf(image)->source_capacity; }

bool Image_GetSize(Image *image, int64_t *width, int64_t *height) {
  Image *self = ImageSelf(image);
  KVT_CHECK_POINTER(width);
  KVT_CHECK_POINTER(height);
  *width = *height = 0;
  if (self->pixbuf == nullptr) return false;
  *width = gdk_pixbuf_get_width(self->pixbuf);
  *height = gdk_pixbuf_get_height(self->pixbuf);
  return true;
}

bool Image_GetBitmap(Image *image, uint8_t **buffer, int64_t *length) {
  Image *self = ImageSelf(image);
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(length);
  *buffer = nullptr;
  *length = 0;
  int64_t width = 0, height = 0;
  if (!Image_GetSize(self, &width, &height)) return false;
  if (!FitsReadBack(width, height)) {
    KVT_LOG(LOG_DEBUG, 0, "Failed to get image bitmap (%d:%d)", 3, 0);
    return false;
  }
  int64_t bytes = BitmapBytes(width, height);
  uint8_t *out = nullptr;
  if (!MemStream_Allocate(self->bitmap, bytes, false, false, kModule, __LINE__) ||
      !MemStream_GetBuffer(self->bitmap, &out))
    return false;
  WriteHeaders(out, width, height);
  WriteRows(out + IMAGE_BITMAP_HEADER_SIZE, self->pixbuf, width, height);
  *buffer = out;
  *length = bytes;
  return true;
}

bool Image_ReleaseBitmap(Image *image, uint8_t **buffer, int64_t *length) {
  Image *self = ImageSelf(image);
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(length);
  bool ok = *buffer != nullptr && MemStream_ReleaseBuffer(self->bitmap, buffer);
  *buffer = nullptr;
  *length = 0;
  return ok;
}

bool Image_GetBitmapData(Image *image, uint8_t **pixels, int64_t *length) {
  if (!Image_GetBitmap(image, pixels, length)) return false;
  *pixels += IMAGE_BITMAP_HEADER_SIZE;
  *length -= IMAGE_BITMAP_HEADER_SIZE;
  return true;
}

bool Image_ReleaseBitmapData(Image *image, uint8_t **pixels, int64_t *length) {
  KVT_CHECK_POINTER(pixels);
  if (*pixels != nullptr) *pixels -= IMAGE_BITMAP_HEADER_SIZE;
  return Image_ReleaseBitmap(image, pixels, length);
}

bool Image_FindEncoder(const char *mime_type, char *encoder, int32_t size) {
  KVT_CHECK_POINTER(mime_type);
  KVT_CHECK_POINTER(encoder);
  if (size > 0) encoder[0] = '\0';
  GSList *formats = gdk_pixbuf_get_formats();
  if (formats == nullptr) {
    KVT_LOG(LOG_ERROR, 0, "Unable to get image encoders");
    return false;
  }
  std::string found;
  // The last writer that names the type wins, as with several encoders.
  for (GSList *node = formats; node != nullptr; node = node->next) {
    auto *format = static_cast<GdkPixbufFormat *>(node->data);
    if (!gdk_pixbuf_format_is_writable(format)) continue;
    gchar **types = gdk_pixbuf_format_get_mime_types(format);
    for (gchar **type = types; type != nullptr && *type != nullptr; ++type) {
      if (g_ascii_strcasecmp(*type, mime_type) != 0) continue;
      gchar *name = gdk_pixbuf_format_get_name(format);
      found = name;
      g_free(name);
    }
    g_strfreev(types);
  }
  g_slist_free(formats);
  if (found.empty() || String_Copy(encoder, found.c_str(), size) >= size) {
    KVT_LOG(LOG_ERROR, 0, "Cannot locate image encoder codec [%s]", mime_type);
    return false;
  }
  return true;
}

bool Image_SaveBitmap(const char *path, const char *mime_type, void *cairo_surface) {
  KVT_CHECK_POINTER(path);
  KVT_CHECK_POINTER(mime_type);
  char encoder[64];
  if (!Image_FindEncoder(mime_type, encoder, sizeof encoder)) {
    KVT_LOG(LOG_ERROR, 0, "Unable to find encoder for mime type (%s)", mime_type);
    return false;
  }
  GdkPixbuf *pixbuf =
      cairo_surface != nullptr ? PixbufFromSurface(static_cast<cairo_surface_t *>(cairo_surface))
                               : nullptr;
  if (pixbuf == nullptr) {
    KVT_LOG(LOG_DEBUG, 0, "Failed to save image (%s) (%d:%d)", path, 1, 0);
    return false;
  }
  GError *error = nullptr;
  bool saved;
  if (strcmp(encoder, "jpeg") == 0) {
    // JPEG holds no alpha; the colours are kept as they are.
    GdkPixbuf *opaque = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8,
                                       gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf));
    saved = opaque != nullptr;
    if (saved) {
      for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y) {
        const guint8 *src = gdk_pixbuf_read_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf);
        guint8 *dst = gdk_pixbuf_get_pixels(opaque) + y * gdk_pixbuf_get_rowstride(opaque);
        for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); ++x)
          memcpy(dst + 3 * x, src + 4 * x, 3);
      }
      saved = gdk_pixbuf_save(opaque, path, encoder, &error, "quality", "100", nullptr);
      g_object_unref(opaque);
    }
  } else {
    saved = gdk_pixbuf_save(pixbuf, path, encoder, &error, nullptr);
  }
  g_object_unref(pixbuf);
  if (!saved) {
    KVT_LOG(LOG_DEBUG, 0, "Failed to save image (%s) (%d:%d)", path,
            error != nullptr ? error->code : 0, errno);
    g_clear_error(&error);
    return false;
  }
  return true;
}

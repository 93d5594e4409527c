// Images held by skin windows: decoded from bytes in memory (PNG, BMP,
// JPEG, GIF, ... through gdk-pixbuf), read back as 32-bit pixel rows for a
// window's back buffer, and window captures saved to files. Main thread.
#pragma once

#include <cstdint>

enum : uint32_t { IMAGE_CLASS_ID = 0xa6df35fa };

// Bytes before the pixel rows of a read-back: a BMP file header and a
// BMP info header.
enum : int32_t { IMAGE_BITMAP_HEADER_SIZE = 54 };

struct Image;

// Nothing to start or stop: the decoders load with gdk-pixbuf. Both true.
bool Image_Startup();
bool Image_Shutdown();

// A new image with one reference and no picture.
Image *Image_Create();
// Drops a reference and clears *image; the last one frees everything.
void Image_Delete(Image **image);
// Decodes the bytes (the image keeps a copy, reusing its block when the
// data fits). A picture whose pixels would not fit a read-back (2 GiB) is
// refused before it is decoded.
bool Image_LoadFromMemory(Image *image, const void *data, int64_t size);
// Frees the picture and the source block.
bool Image_Unload(Image *image);
// Frees the picture only.
bool Image_DisposeBitmap(Image *image);
// The bytes the source block can hold.
int64_t Image_GetSourceCapacity(Image *image);
bool Image_GetSize(Image *image, int64_t *width, int64_t *height);
// The read-back: 54 header bytes, then the rows top first, 4 x width bytes
// each, blue, green, red, alpha (not premultiplied). The buffer is lent
// until Image_ReleaseBitmap.
bool Image_GetBitmap(Image *image, uint8_t **buffer, int64_t *length);
bool Image_ReleaseBitmap(Image *image, uint8_t **buffer, int64_t *length);
// The same for the pixel rows only.
bool Image_GetBitmapData(Image *image, uint8_t **pixels, int64_t *length);
bool Image_ReleaseBitmapData(Image *image, uint8_t **pixels, int64_t *length);
// The name of the writer for a MIME type ("image/png" -> "png") into
// encoder; false (logged) when there is none.
bool Image_FindEncoder(const char *mime_type, char *encoder, int32_t size);
// Saves a cairo image surface (ARGB32 or RGB24) as png, bmp or jpeg
// (quality 100) by MIME type.
bool Image_SaveBitmap(const char *path, const char *mime_type, void *cairo_surface);

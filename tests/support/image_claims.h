// Image files whose headers claim a picture of any size, then end (with
// the checksums right, so only the size is wrong): for tests of decoders
// that must refuse before they allocate.
#pragma once

#include <cstdint>
#include <string>

// A PNG of width x height RGBA pixels holding only 64 zero bytes of data;
// "" when python3 fails.
std::string ImageClaim_Png(uint32_t width, uint32_t height);
// A 32-bit BMP of width x height pixels followed by 64 bytes.
std::string ImageClaim_Bmp(int32_t width, int32_t height);

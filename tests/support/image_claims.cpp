/*
 * Builds small image files around a width and height taken as given, the PNG through a Python
 * script and the BMP byte by byte.
 */
#include "tests/support/image_claims.h"

#include "tests/support/python_tool.h"

std::string ImageClaim_Png(uint32_t width, uint32_t height) {
  std::string out;
  const char script[] = R"(
import sys, struct, zlib
w, h = int(sys.argv[1]), int(sys.argv[2])
ihdr = struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0)
chunk = b'IHDR' + ihdr
data = b'\x89PNG\r\n\x1a\n' + struct.pack('>I', len(ihdr)) + chunk + struct.pack('>I', zlib.crc32(chunk))
idat = b'IDAT' + zlib.compress(b'\0' * 64)
data += struct.pack('>I', len(idat) - 4) + idat + struct.pack('>I', zlib.crc32(idat))
sys.stdout.write(data.hex())
)";
  // The script prints hex digits, so binary bytes pass through its text output unchanged; the loop
  // below turns pairs back into bytes.
  if (!Python_Run(script, {std::to_string(width), std::to_string(height)}, "", &out)) return "";
  std::string bytes;
  for (size_t i = 0; i + 1 < out.size(); i += 2)
    bytes += static_cast<char>(std::stoi(out.substr(i, 2), nullptr, 16));
  return bytes;
}

std::string ImageClaim_Bmp(int32_t width, int32_t height) {
  std::string bytes(54, '\0');
  auto put = [&](size_t at, uint32_t value) {
    // Lowest byte first, as BMP stores numbers: 300 becomes 2c 01 00 00.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
  };
  bytes[0] = 'B', bytes[1] = 'M';
  put(2, 54 + 64), put(10, 54), put(14, 40), put(18, static_cast<uint32_t>(width));
  put(22, static_cast<uint32_t>(height));
  bytes[26] = 1, bytes[28] = 32;
  return bytes + std::string(64, '\x7f');
}

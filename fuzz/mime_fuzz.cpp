// File names and content types from outside through the MIME table.
#include <string>

#include "core/mime.h"
#include "fuzz/fuzz.h"

// Looks the input up as a path, requires both parts of the type found, and runs Mime_IsText on the
// input and on that type.
KVT_FUZZ_TARGET(mime) {
  if (size > 64 * 1024) return 0;
  std::string text(reinterpret_cast<const char *>(data), size);
  const MimeType &type = Mime_GetTypeForPath(text.c_str());
  FUZZ_CHECK("mime", type.type != nullptr && type.subtype != nullptr, Fuzz_Escape(data, size));
  // Gets zero bytes too, where the lookup's C string ends at the first.
  Mime_IsText(text.data(), static_cast<int32_t>(text.size()));
  std::string content = std::string(type.type) + "/" + type.subtype;
  Mime_IsText(content.c_str(), static_cast<int32_t>(content.size()));
  return 0;
}

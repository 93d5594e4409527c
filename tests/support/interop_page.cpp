/*
 * Stands in for a page's script: Create hands a requested id to the registry and returns the
 * resulting one, while Call sends JSON and copies the answer out of the object's one growable
 * stream.
 */
#include "tests/support/interop_page.h"

#include <cstdio>

#include "core/interop.h"
#include "core/memstream.h"

InteropPage::InteropPage() {
  stream_ = MemStream_Create();
  MemStream_SetAutoGrow(stream_, true);
}

InteropPage::~InteropPage() { MemStream_Release(&stream_); }

std::string InteropPage::Create(const char *class_name, const std::string &id) {
  // One array serves both ways: the requested id goes in and the instance's id is read back.
  // snprintf cuts an overlong id.
  char buffer[INTEROP_INSTANCE_ID_SIZE + 16];
  std::snprintf(buffer, sizeof(buffer), "%s", id.c_str());
  if (!Interop_CreateObject(class_name, buffer, sizeof(buffer), nullptr, nullptr, nullptr))
    return "";
  return buffer;
}

bool InteropPage::Call(const std::string &id, const std::string &json, std::string *answer) {
  bool ok = Interop_Invoke(id.c_str(), json.c_str(), stream_);
  std::string text(static_cast<size_t>(MemStream_GetLength(stream_)), '\0');
  int32_t got = 0;
  if (!text.empty())
    MemStream_PeekAt(stream_, 0, text.data(), static_cast<int32_t>(text.size()), &got);
  text.resize(static_cast<size_t>(got));
  *answer = text;
  return ok;
}

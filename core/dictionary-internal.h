// Checks and small helpers shared by the Dictionary's source files; not part
// of its interface.
#pragma once

#include "core/core-class.h"
#include "core/core.h"
#include "core/dictionary.h"

namespace dictionary_internal {

inline void CheckItem(int line, const DictionaryItem *item) {
  static const char kSource[] = "core/dictionary";
  if (item == nullptr) Debug_Abort(kSource, line, "Pointer is NULL");
  if (item->magic != DICTIONARY_ITEM_MAGIC)
    Debug_Abort(kSource, line, "Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)",
                item, DICTIONARY_ITEM_MAGIC, item->magic);
}

inline int32_t KindOf(const DictionaryItem *item) {
  return item->flags & DICTIONARY_FLAG_KIND_MASK;
}

} // namespace dictionary_internal

using dictionary_internal::CheckItem;
using dictionary_internal::KindOf;

#define CHECK_DICT(dict) KVT_CHECK_CLASS((dict), DICTIONARY_CLASS_ID)
#define CHECK_ITEM(item) CheckItem(__LINE__, (item))

// The "Registry" namespace of the macro expander. Its values are read from
// the store as they stand; the expander treats them as data, so a value that
// looks like a macro is never expanded.
#include <cstring>

#include "core/core.h"
#include "core/linux/registry.h"
#include "core/str.h"

static const char kModule[] = "core/linux/registry";

bool Registry_MacroFunction(const char *name, const char *arguments, char *out, int32_t size) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(out);
  if (!String_EqualsIgnoreCase(name, "Registry")) return false;
  if (size > 0) out[0] = '\0';
  if (arguments == nullptr) return true;

  // view,class,key\value: the key path and value name may hold commas.
  char text[STRING_EXPAND_BUFFER_SIZE];
  // A cut text would name another key: it reads nothing.
  if (String_Copy(text, arguments, sizeof(text)) >= static_cast<int32_t>(sizeof(text))) return true;
  char *class_name = std::strchr(text, ',');
  if (class_name == nullptr) return true;
  *class_name++ = '\0';
  char *rest = std::strchr(class_name, ',');
  if (rest == nullptr) return true;
  *rest++ = '\0';

  const char *key = "\\";
  const char *value_name = rest;
  char *separator = std::strrchr(rest, '\\');
  if (separator == nullptr) separator = std::strrchr(rest, '/');
  if (separator != nullptr) {
    *separator = '\0';
    key = rest;
    value_name = separator + 1;
  }
  // A missing value, key or root expands to nothing; that is an answer too.
  Registry_GetValueAsString(text, class_name, key, value_name, "", out, size);
  return true;
}

// The shared runtime of the script-class invokers.
#include "core/apigen.h"

#include <climits>
#include <cstring>

#include "core/base64.h"
#include "core/core-class.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/str.h"

static const char kModule[] = "core/apigen";

uint32_t ApiGen_GetMethod(Dictionary *call, const char *class_name, const char **method_name) {
  KVT_CHECK_POINTER(call);
  KVT_CHECK_POINTER(class_name);
  KVT_CHECK_POINTER(method_name);
  *method_name = "";
  DictionaryItem *item = nullptr;
  if (!Dictionary_FindItem(call, "method", nullptr, &item)) {
    KVT_LOG(LOG_ERROR, 0, "Class invoker unable to find method (%s)", class_name);
    return 0;
  }
  const char *name = nullptr;
  if (!Dictionary_ItemGetString(call, item, &name)) {
    KVT_LOG(LOG_ERROR, 0, "Method type is not a string (%s)", class_name);
    return 0;
  }
  *method_name = name;
  int32_t hash = 0;
  if (!Dictionary_GetInt32(call, "methodHash", &hash)) {
    KVT_LOG(LOG_ERROR, 0, "Method lookup hash not found (%s.%s)", class_name, name);
    return 0;
  }
  return static_cast<uint32_t>(hash);
}

bool ApiGen_GetParameter(Dictionary *call, const char *class_name, const char *method_name,
                         const char *parameter_name, bool optional, int32_t kind,
                         DictionaryItem **item) {
  KVT_CHECK_POINTER(item);
  KVT_CHECK_POINTER(call);
  KVT_CHECK_POINTER(class_name);
  KVT_CHECK_POINTER(method_name);
  KVT_CHECK_POINTER(parameter_name);
  *item = nullptr;
  DictionaryItem *found = nullptr;
  if (!Dictionary_FindItem(call, parameter_name, nullptr, &found)) {
    if (!optional)
      KVT_LOG(LOG_ERROR, 0, "Parameter missing (%s.%s::%s)", class_name, method_name,
              parameter_name);
    return false;
  }
  if (Dictionary_ItemGetKind(call, found) != kind) {
    if (!optional)
      KVT_LOG(LOG_ERROR, 0, "Incorrect parameter type (%s.%s::%s)", class_name, method_name,
              parameter_name);
    return false;
  }
  *item = found;
  return true;
}

bool ApiGen_GetStringParameter(Dictionary *call, const char *class_name, const char *method_name,
                               const char *parameter_name, bool optional, const char **text) {
  KVT_CHECK_POINTER(text);
  *text = nullptr;
  DictionaryItem *item = nullptr;
  if (!ApiGen_GetParameter(call, class_name, method_name, parameter_name, optional,
                           DICTIONARY_KIND_STRING, &item))
    return false;
  return Dictionary_ItemGetString(call, item, text);
}

bool ApiGen_CopyStringParameter(Dictionary *call, const char *class_name, const char *method_name,
                                const char *parameter_name, bool optional, char *buffer,
                                int32_t size) {
  KVT_CHECK_POINTER(buffer);
  if (size > 0) buffer[0] = '\0';
  DictionaryItem *item = nullptr;
  if (!ApiGen_GetParameter(call, class_name, method_name, parameter_name, optional,
                           DICTIONARY_KIND_STRING, &item))
    return false;
  return Dictionary_ItemGetStringCopy(call, item, buffer, size);
}

bool ApiGen_GetBoolParameter(Dictionary *call, const char *class_name, const char *method_name,
                             const char *parameter_name, bool optional, bool *value) {
  KVT_CHECK_POINTER(value);
  *value = false;
  DictionaryItem *item = nullptr;
  if (!ApiGen_GetParameter(call, class_name, method_name, parameter_name, optional,
                           DICTIONARY_KIND_BOOLEAN, &item))
    return false;
  return Dictionary_ItemGetBoolean(call, item, value);
}

// JSON numbers arrive as Float64 items; the integer getters read their text
// as an integer.
bool ApiGen_GetIntParameter(Dictionary *call, const char *class_name, const char *method_name,
                            const char *parameter_name, bool optional, int32_t *value) {
  KVT_CHECK_POINTER(value);
  *value = 0;
  DictionaryItem *item = nullptr;
  if (!ApiGen_GetParameter(call, class_name, method_name, parameter_name, optional,
                           DICTIONARY_KIND_FLOAT64, &item))
    return false;
  return Dictionary_ItemGetInt32(call, item, value);
}

bool ApiGen_GetInt64Parameter(Dictionary *call, const char *class_name, const char *method_name,
                              const char *parameter_name, bool optional, int64_t *value) {
  KVT_CHECK_POINTER(value);
  *value = 0;
  DictionaryItem *item = nullptr;
  if (!ApiGen_GetParameter(call, class_name, method_name, parameter_name, optional,
                           DICTIONARY_KIND_FLOAT64, &item))
    return false;
  return Dictionary_ItemGetInt64(call, item, value);
}

bool ApiGen_GetDoubleParameter(Dictionary *call, const char *class_name, const char *method_name,
                               const char *parameter_name, bool optional, double *value) {
  KVT_CHECK_POINTER(value);
  *value = 0;
  DictionaryItem *item = nullptr;
  if (!ApiGen_GetParameter(call, class_name, method_name, parameter_name, optional,
                           DICTIONARY_KIND_FLOAT64, &item))
    return false;
  return Dictionary_ItemGetFloat64(call, item, value);
}

bool ApiGen_GetInstanceParameter(Dictionary *call, const char *class_name, const char *method_name,
                                 const char *parameter_name, bool optional, void **object) {
  KVT_CHECK_POINTER(object);
  *object = nullptr;
  const char *id = nullptr;
  if (!ApiGen_GetStringParameter(call, class_name, method_name, parameter_name, optional, &id))
    return false;
  *object = Class_ConvertFromInstanceId(id);
  return *object != nullptr;
}

namespace {

// Parses a parameter sent as the text of a JSON object into a child of the
// call named "_" and the parameter's name, so that the parsed tree lives as
// long as the call. NULL, with the child removed, when the text is not JSON.
Dictionary *ParseDictionaryText(Dictionary *call, const char *parameter_name, const char *text) {
  // The scratch key is the call's own: cutting it to the key limit is harmless.
  char key[DICTIONARY_MAX_KEY_LENGTH + 1];
  key[0] = '_';
  String_Copy(key + 1, parameter_name, DICTIONARY_MAX_KEY_LENGTH);
  Dictionary *child = nullptr;
  DictionaryItem *child_item = nullptr;
  if (!Dictionary_AddDictionary(call, key, &child, &child_item)) return nullptr;
  JSON *json = Json_Create();
  Json_SetDictionary(json, child);
  bool parsed = Json_ReadString(json, text);
  Json_Release(&json);
  if (!parsed) {
    Dictionary_RemoveItem(call, &child_item);
    return nullptr;
  }
  DictionaryItem *first = nullptr;
  Dictionary *root = nullptr;
  if (Dictionary_GetFirstItem(child, &first) && Dictionary_ItemGetChild(child, first, &root) &&
      root != nullptr)
    return root;
  return child;
}

} // namespace

bool ApiGen_GetDictionaryParameter(Dictionary *call, const char *class_name,
                                   const char *method_name, const char *parameter_name,
                                   bool optional, Dictionary **dict) {
  KVT_CHECK_POINTER(dict);
  *dict = nullptr;
  DictionaryItem *item = nullptr;
  const char *text = nullptr;
  if (ApiGen_GetParameter(call, class_name, method_name, parameter_name, true,
                          DICTIONARY_KIND_STRING, &item) &&
      Dictionary_ItemGetString(call, item, &text)) {
    Dictionary *parsed = ParseDictionaryText(call, parameter_name, text);
    if (parsed != nullptr) {
      *dict = parsed;
      return true;
    }
  }
  if (!ApiGen_GetParameter(call, class_name, method_name, parameter_name, optional,
                           DICTIONARY_KIND_DICTIONARY, &item))
    return false;
  return Dictionary_ItemGetChild(call, item, dict) && *dict != nullptr;
}

bool ApiGen_DecodeBase64(const char *text, ApiGenBuffer *buffer) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(buffer);
  buffer->data = nullptr;
  buffer->size = 0;
  size_t length = std::strlen(text);
  if (length >= static_cast<size_t>(INT32_MAX)) return false;
  int32_t decoded_size = Base64_GetDecodedSize(text, static_cast<int32_t>(length));
  if (decoded_size < 0 || decoded_size >= INT32_MAX) return false;
  uint8_t *data = static_cast<uint8_t *>(KVT_ALLOC(static_cast<int64_t>(decoded_size) + 1, 0));
  int32_t decoded = 0;
  if (!Base64_Decode(text, static_cast<int32_t>(length), data, decoded_size + 1, &decoded) ||
      decoded > decoded_size) {
    KVT_FREE(data);
    return false;
  }
  data[decoded] = 0;
  buffer->data = data;
  buffer->size = decoded;
  return true;
}

bool ApiGen_EncodeBase64(const void *data, int32_t size, ApiGenBuffer *buffer) {
  KVT_CHECK_POINTER(buffer);
  buffer->data = nullptr;
  buffer->size = 0;
  if (data == nullptr || size <= 0) return false;
  // The encoded size must stay within the 32-bit buffer sizes.
  if (size > (INT32_MAX - 16) / 4 * 3) return false;
  int32_t allocated = Base64_GetEncodedSize(size) + 10;
  char *text = static_cast<char *>(KVT_ALLOC(allocated, MEMORY_ZERO));
  int32_t length = 0;
  if (!Base64_Encode(data, size, text, allocated, &length)) {
    KVT_FREE(text);
    return false;
  }
  text[length] = '\0';
  buffer->data = reinterpret_cast<uint8_t *>(text);
  buffer->size = allocated;
  return true;
}

bool ApiGen_FreeBuffer(ApiGenBuffer *buffer) {
  if (buffer == nullptr) return true;
  if (buffer->data != nullptr) KVT_FREE(buffer->data);
  buffer->data = nullptr;
  buffer->size = 0;
  return true;
}

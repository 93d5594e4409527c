// Shared by the core script-class invokers: the call being answered and
// short forms of the parameter getters, so that each method reads as its
// parameter list.
#pragma once

#include <cstdint>

#include "core/apigen.h"
#include "core/dictionary.h"

struct ScriptCall {
  Dictionary *call;
  Dictionary *answer;
  const char *class_name;
  const char *method = nullptr;

  bool Str(const char *name, const char **value, bool optional = false) const {
    return ApiGen_GetStringParameter(call, class_name, method, name, optional, value);
  }
  bool Bool(const char *name, bool *value, bool optional = false) const {
    return ApiGen_GetBoolParameter(call, class_name, method, name, optional, value);
  }
  bool Int(const char *name, int32_t *value) const {
    return ApiGen_GetIntParameter(call, class_name, method, name, false, value);
  }
  bool Int64(const char *name, int64_t *value) const {
    return ApiGen_GetInt64Parameter(call, class_name, method, name, false, value);
  }
  bool Double(const char *name, double *value) const {
    return ApiGen_GetDoubleParameter(call, class_name, method, name, false, value);
  }
  bool Dict(const char *name, Dictionary **value) const {
    return ApiGen_GetDictionaryParameter(call, class_name, method, name, false, value);
  }

  // The results; each answers true, the invoke's own success.
  bool ReturnBool(bool value) const { return Dictionary_SetBoolean(answer, "returnValue", value), true; }
  bool ReturnInt(int64_t value) const { return Dictionary_SetInt64(answer, "returnValue", value), true; }
  bool ReturnDouble(double value) const {
    return Dictionary_SetFloat64(answer, "returnValue", value), true;
  }
  bool ReturnString(const char *value) const {
    return Dictionary_SetString(answer, "returnValue", value != nullptr ? value : ""), true;
  }
  bool ReturnNull() const {
    DictionaryItem *item = nullptr;
    Dictionary_Remove(answer, "returnValue");
    return Dictionary_AddNull(answer, "returnValue", &item), true;
  }
  // A child Dictionary under "returnValue" for the operation to fill.
  Dictionary *ReturnDictionary() const {
    Dictionary *child = nullptr;
    Dictionary_SetDictionary(answer, "returnValue", nullptr, &child);
    return child;
  }
  // Binary data as Base64; data that cannot be encoded (empty included)
  // fails the method.
  bool ReturnBase64(const void *data, int32_t size) const {
    ApiGenBuffer text = {};
    if (!ApiGen_EncodeBase64(data, size, &text)) return false;
    Dictionary_SetString(answer, "returnValue", reinterpret_cast<const char *>(text.data));
    ApiGen_FreeBuffer(&text);
    return true;
  }
};

// The text-result buffer size of every class.
constexpr int32_t SCRIPT_TEXT_SIZE = 8192;

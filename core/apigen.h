// The runtime of the script-class invokers: reading the method hash of a
// call, fetching typed parameters with uniform error messages, and carrying
// binary data as Base64 text.
//
// An invoker switches on the CRC-32 of the method name, which the registry
// adds to every call as the hidden Int64 item "methodHash". The case labels
// are computed from the names at compile time, so that a name and its hash
// can never drift apart:
//
//   const char *method = nullptr;
//   switch (ApiGen_GetMethod(call, "Counter", &method)) {
//   case ApiGen_MethodHash("add"): ...
//   default: return false;
//   }
//
// The hash functions below are header-only, so plug-in libraries, which
// never link the core, can switch on method hashes the same way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

struct Dictionary;
struct DictionaryItem;

// ---- Method hashes ----------------------------------------------------------------

namespace apigen_detail {

// The reflected table of the CRC-32 polynomial of zlib, gzip and zip.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t c = n;
    for (int k = 0; k < 8; k++) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

inline constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

} // namespace apigen_detail

// The standard CRC-32 (start value 0, final complement) continued from crc
// over length bytes: the same value as Crc_Compute.
constexpr uint32_t ApiGen_Crc32(const char *data, size_t length, uint32_t crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < length; i++)
    crc = apigen_detail::kCrcTable[(crc ^ static_cast<uint8_t>(data[i])) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// The hash of a method name, computed by the compiler: usable as a case label
// and never evaluated at run time.
consteval uint32_t ApiGen_MethodHash(std::string_view name) {
  return ApiGen_Crc32(name.data(), name.size());
}

// ---- Buffers ------------------------------------------------------------------------

// Memory from the memory layer with one NUL byte after the data.
struct ApiGenBuffer {
  uint8_t *data;
  int32_t size;
};

// ---- Calls ----------------------------------------------------------------------------

// The low 32 bits of the call's "methodHash"; methodName points at the
// "method" text (valid while the call lives; "" when missing). 0, logged at
// ERROR, when "method" is missing or not a String or the hash is missing.
uint32_t ApiGen_GetMethod(Dictionary *call, const char *class_name, const char **method_name);

// The parameter item of exactly that kind. A missing item logs "Parameter
// missing (%s.%s::%s)", a wrong kind "Incorrect parameter type (%s.%s::%s)"
// (class, method, parameter), both only when the parameter is not optional;
// false either way. Every getter takes the same first five arguments and ends
// the process ("Pointer is NULL") when its out pointer is NULL.
bool ApiGen_GetParameter(Dictionary *call, const char *class_name, const char *method_name,
                         const char *parameter_name, bool optional, int32_t kind,
                         DictionaryItem **item);
// A String; text points into the call.
bool ApiGen_GetStringParameter(Dictionary *call, const char *class_name, const char *method_name,
                               const char *parameter_name, bool optional, const char **text);
// A String copied into buffer (size bytes, NUL included).
bool ApiGen_CopyStringParameter(Dictionary *call, const char *class_name, const char *method_name,
                                const char *parameter_name, bool optional, char *buffer,
                                int32_t size);
// A Boolean; cleared first.
bool ApiGen_GetBoolParameter(Dictionary *call, const char *class_name, const char *method_name,
                             const char *parameter_name, bool optional, bool *value);
// A JSON number (a Float64 item) read as a 32-bit integer (3.7 gives 3); cleared first.
bool ApiGen_GetIntParameter(Dictionary *call, const char *class_name, const char *method_name,
                            const char *parameter_name, bool optional, int32_t *value);
bool ApiGen_GetInt64Parameter(Dictionary *call, const char *class_name, const char *method_name,
                              const char *parameter_name, bool optional, int64_t *value);
bool ApiGen_GetDoubleParameter(Dictionary *call, const char *class_name, const char *method_name,
                               const char *parameter_name, bool optional, double *value);
// A String holding an instance id, resolved through the instance registry;
// false when no tracked object has that id.
bool ApiGen_GetInstanceParameter(Dictionary *call, const char *class_name, const char *method_name,
                                 const char *parameter_name, bool optional, void **object);
// An object, or the text of a JSON object (parsed into the call, living as
// long as the call does).
bool ApiGen_GetDictionaryParameter(Dictionary *call, const char *class_name,
                                   const char *method_name, const char *parameter_name,
                                   bool optional, Dictionary **dict);

// ---- Binary data as Base64 ------------------------------------------------------------

// Decodes text into a new buffer (size = the decoded bytes); false, with the
// buffer empty, when the text is not Base64.
bool ApiGen_DecodeBase64(const char *text, ApiGenBuffer *buffer);
// Encodes size bytes with padding into a new buffer of the encoded size + 10
// bytes, NUL-terminated at the text's length. False for NULL or empty data.
bool ApiGen_EncodeBase64(const void *data, int32_t size, ApiGenBuffer *buffer);
// Frees the data (when any) and zeroes the record; NULL is allowed.
bool ApiGen_FreeBuffer(ApiGenBuffer *buffer);

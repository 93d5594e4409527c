// NativeInterop (see browser/nativeinterop.h).
#include "browser/nativeinterop.h"

#include <cstring>
#include <new>
#include <utility>

#include "core/core.h"
#include "core/linux/platform.h"
#include "core/memstream.h"
#include "core/str.h"
#include "core/strw.h"
#include "skin/scriptinvoker.h"

// Turns dispatch-style calls from a page's script engine into ScriptInvoker calls. Names are
// resolved to dispatch ids; a dispatch with such an id either hands out the matching entry of the
// object's operations array as a value or runs it, and calls made later through a handed-out entry
// end in the same switch, RunOperation. The operations read their arguments through the bounded
// string reader or the stream reader, call the invoker and store a NativeInteropValue. Handed-out
// entries live inside the object and share its reference count, so a page that keeps one keeps the
// whole object alive.
static const char kModule[] = "browser/nativeinterop";

namespace {

struct OperationName {
  const char *name;
  int32_t dispid;
};

// In the order of NativeInterop::operations.
const OperationName kOperations[] = {
    {"invoke", NATIVEINTEROP_DISPID_INVOKE},
    {"createInstance", NATIVEINTEROP_DISPID_CREATE_INSTANCE},
    {"hasInstance", NATIVEINTEROP_DISPID_HAS_INSTANCE},
    {"releaseInstance", NATIVEINTEROP_DISPID_RELEASE_INSTANCE},
};

// The answer points into the object's own array, so it is valid only while the object lives;
// whoever stores it must take a reference first.
NativeInteropOperation *FindOperation(NativeInterop *object, int32_t dispid) {
  for (auto &operation : object->operations)
    if (operation.dispid == dispid) return &operation;
  return nullptr;
}

// The UTF-8 length of a text that can be handed on whole; 0 for one that
// cannot: a NUL would cut it short further on, and a broken sequence has no
// faithful conversion.
int32_t UsableLength(const std::string &text) {
  // Stopping one short of INT32_MAX leaves room for the terminator: GetStringArgument computes
  // length + 1 in 32 bits.
  if (text.size() > static_cast<size_t>(INT32_MAX - 1)) return 0;
  const char *cursor = text.c_str();
  const char *end = cursor + text.size();
  while (cursor < end) {
    uint32_t code_point = 0;
    int32_t length = 0;
    // A length of 0 or less would keep the loop from advancing, and one that passes end belongs to
    // a sequence cut off by the end of the text: with two bytes left, a reported length of 3
    // refuses the whole text.
    if (*cursor == '\0' || !StringW_DecodeUtf8Char(cursor, &code_point, &length) || length <= 0 ||
        cursor + length > end)
      return 0;
    cursor += length;
  }
  // An empty text also gives 0, so callers cannot tell it from an unusable one and treat both as
  // empty.
  return static_cast<int32_t>(text.size());
}

// The checks shared by both readers: the argument, when it is a usable
// string, and its length.
const NativeInteropValue *StringArgument(const NativeInteropParams *params, int32_t i,
                                         int32_t *length) {
  const NativeInteropValue *value = NativeInterop_GetArgument(params, i);
  if (value == nullptr) {
    KVT_LOG(LOG_DEBUG, 0, "Param outside of range");
    return nullptr;
  }
  if (value->type != NATIVEINTEROP_TYPE_STRING) {
    KVT_LOG(LOG_DEBUG, 0, "argument not a BSTR");
    return nullptr;
  }
  *length = UsableLength(value->text);
  // With a length of 0 the value may still hold bytes that were refused, so callers must go by
  // length and not by text.size().
  return value;
}

// The move assignment clears what result held before, including a dispatch reference.
void SetString(NativeInteropValue *result, std::string text) {
  if (result) *result = NativeInteropValue_String(std::move(text));
}

void SetNull(NativeInteropValue *result) {
  if (result) *result = NativeInteropValue_Null();
}

int32_t RunOperation(NativeInterop *object, int32_t dispid, const NativeInteropParams *params,
                     NativeInteropValue *result) {
  switch (dispid) {
  case NATIVEINTEROP_DISPID_INVOKE:
    return NativeInterop_Invoke(object, params, result);
  case NATIVEINTEROP_DISPID_CREATE_INSTANCE:
    return NativeInterop_CreateInstance(object, params, result);
  case NATIVEINTEROP_DISPID_HAS_INSTANCE:
    return NativeInterop_HasInstance(object, params, result);
  case NATIVEINTEROP_DISPID_RELEASE_INSTANCE:
    return NativeInterop_ReleaseInstance(object, params, result);
  default:
    // Reached only through an operation entry with a foreign id; DispatchInvoke has already turned
    // away ids it cannot find.
    return NATIVEINTEROP_E_NOTIMPL;
  }
}

} // namespace

// ---- Values ---------------------------------------------------------------------

NativeInteropValue::NativeInteropValue(NativeInteropValue &&other) noexcept
    : type(other.type), text(std::move(other.text)), number(other.number), flag(other.flag),
      dispatch(std::exchange(other.dispatch, nullptr)) {
  // The dispatch reference has moved over without a new count, and the source's pointer is null,
  // so its destructor releases nothing.
  other.type = NATIVEINTEROP_TYPE_EMPTY;
}

NativeInteropValue &NativeInteropValue::operator=(NativeInteropValue &&other) noexcept {
  // Without this test a self-move would clear the text and drop the reference before they could be
  // moved.
  if (this != &other) {
    NativeInteropValue_Clear(this);
    type = std::exchange(other.type, NATIVEINTEROP_TYPE_EMPTY);
    text = std::move(other.text);
    number = other.number;
    flag = other.flag;
    dispatch = std::exchange(other.dispatch, nullptr);
  }
  return *this;
}

NativeInteropValue::~NativeInteropValue() { NativeInteropValue_Clear(this); }

NativeInteropValue NativeInteropValue_String(std::string text) {
  NativeInteropValue value;
  value.type = NATIVEINTEROP_TYPE_STRING;
  value.text = std::move(text);
  return value;
}

NativeInteropValue NativeInteropValue_Number(double number) {
  NativeInteropValue value;
  value.type = NATIVEINTEROP_TYPE_NUMBER;
  value.number = number;
  return value;
}

NativeInteropValue NativeInteropValue_Bool(bool flag) {
  NativeInteropValue value;
  value.type = NATIVEINTEROP_TYPE_BOOL;
  value.flag = flag;
  return value;
}

NativeInteropValue NativeInteropValue_Null() {
  NativeInteropValue value;
  value.type = NATIVEINTEROP_TYPE_NULL;
  return value;
}

void NativeInteropValue_Clear(NativeInteropValue *value) {
  // The field is nulled before the release, so a second clear, or the destructor after a clear,
  // cannot drop the same reference twice. The release may destroy the object if this was its last
  // reference.
  if (value->dispatch) NativeInteropOperation_Release(std::exchange(value->dispatch, nullptr));
  value->type = NATIVEINTEROP_TYPE_EMPTY;
  value->text.clear();
  value->number = 0;
  value->flag = false;
}

// ---- Object ---------------------------------------------------------------------

NativeInterop *NativeInterop_Create() {
  // Outside the memory layer: the engine's script side may hold the last
  // reference after the program's memory is gone.
  NativeInterop *object = new (std::nothrow) NativeInterop();
  if (object == nullptr) return nullptr;
  object->invoker = ScriptInvoker_Create();
  if (object->invoker == nullptr) {
    delete object;
    return nullptr;
  }
  object->references = 1;
  // The owner pointer is not counted: a counted one would keep the object from ever reaching zero.
  // Entry i takes its id from kOperations[i], so entry 1 gets 66346; the table and the array must
  // keep the same length and order.
  for (int32_t i = 0; i < 4; i++) object->operations[i] = {object, kOperations[i].dispid};
  return object;
}

bool NativeInterop_SetWindowInstanceId(NativeInterop *object, const char *window_id) {
  KVT_CHECK_POINTER(object);
  return ScriptInvoker_SetWindowInstanceId(object->invoker, window_id);
}

int32_t NativeInterop_AddRef(NativeInterop *object) {
  return Platform_Increment(&object->references);
}

int32_t NativeInterop_Release(NativeInterop *object) {
  int32_t count = Platform_Decrement(&object->references);
  // Destroy clears only this function's copy of the pointer; the caller's own pointer is stale
  // once 0 is returned.
  if (count == 0) NativeInterop_Destroy(&object);
  return count;
}

bool NativeInterop_Destroy(NativeInterop **object) {
  KVT_CHECK_POINTER(object);
  if (*object == nullptr) return true;
  // NativeInterop has no destructor that would do this, so the invoker must go before delete frees
  // the field pointing to it.
  ScriptInvoker_Release(&(*object)->invoker);
  delete *object;
  *object = nullptr;
  return true;
}

const char16_t *NativeInterop_GetName() { return u"NativeInterop"; }

int32_t NativeInterop_GetIDsOfNames(NativeInterop *, const char *const *names, int32_t count,
                                    int32_t *ids) {
  int32_t answer = NATIVEINTEROP_S_OK;
  // An unknown name does not end the loop, so each id gets filled: {"invoke", "foo"} gives {66345,
  // -1} and the unknown-name code. A null name counts as unknown.
  for (int32_t i = 0; i < count; i++) {
    ids[i] = NATIVEINTEROP_DISPID_UNKNOWN;
    for (const auto &operation : kOperations)
      if (names[i] && strcmp(names[i], operation.name) == 0) ids[i] = operation.dispid;
    if (ids[i] == NATIVEINTEROP_DISPID_UNKNOWN) answer = NATIVEINTEROP_DISP_E_UNKNOWNNAME;
  }
  return answer;
}

int32_t NativeInterop_DispatchInvoke(NativeInterop *object, int32_t dispid, int32_t iid,
                                     uint16_t flags, const NativeInteropParams *params,
                                     NativeInteropValue *result) {
  if (iid != NATIVEINTEROP_IID_NULL) return NATIVEINTEROP_DISP_E_UNKNOWNINTERFACE;
  NativeInteropOperation *operation = FindOperation(object, dispid);
  // An exact comparison, not a bit test: METHOD and PROPERTYGET together (0x3) are no property
  // read and go on to run the operation.
  if (flags == NATIVEINTEROP_DISPATCH_PROPERTYGET) {
    // Lets a page keep an operation as a value and call it later.
    if (operation == nullptr) return NATIVEINTEROP_E_NOTIMPL;
    if (result) {
      NativeInteropValue value;
      value.type = NATIVEINTEROP_TYPE_DISPATCH;
      value.dispatch = operation;
      // This is the reference that clearing the value drops later; the move into result hands it
      // on without counting again.
      NativeInteropOperation_AddRef(operation);
      *result = std::move(value);
    }
    return NATIVEINTEROP_S_OK;
  }
  // A property write alone (0x4 or 0x8) has no METHOD bit and ends here.
  if ((flags & NATIVEINTEROP_DISPATCH_METHOD) == 0 || operation == nullptr)
    return NATIVEINTEROP_E_NOTIMPL;
  return RunOperation(object, dispid, params, result);
}

int32_t NativeInteropOperation_Invoke(NativeInteropOperation *operation,
                                      const NativeInteropParams *params,
                                      NativeInteropValue *result) {
  return RunOperation(operation->owner, operation->dispid, params, result);
}

int32_t NativeInteropOperation_AddRef(NativeInteropOperation *operation) {
  return NativeInterop_AddRef(operation->owner);
}

int32_t NativeInteropOperation_Release(NativeInteropOperation *operation) {
  // The operation is embedded in its owner, so dropping the last reference frees the operation as
  // well.
  return NativeInterop_Release(operation->owner);
}

// ---- Operations -----------------------------------------------------------------

int32_t NativeInterop_CreateInstance(NativeInterop *object, const NativeInteropParams *params,
                                     NativeInteropValue *result) {
  char type_name[NATIVEINTEROP_TYPE_NAME_SIZE];
  char id[NATIVEINTEROP_ID_SIZE] = "";
  // A missing, non-string or overlong type name is answered with a null value and S_OK, not with
  // an error code.
  if (!NativeInterop_GetStringArgument(params, 0, type_name, sizeof(type_name))) {
    SetNull(result);
    return NATIVEINTEROP_S_OK;
  }
  // A wanted id that is no text (a number, say) asks for a new instance.
  if (NativeInterop_GetArgumentType(params, 1) == NATIVEINTEROP_TYPE_STRING)
    NativeInterop_GetStringArgument(params, 1, id, sizeof(id));
  // The id buffer carries the wanted id in, and the result is read from it afterwards. A wanted id
  // over the limit has been cleared by the reader, whose false is ignored above.
  if (!ScriptInvoker_CreateInstance(object->invoker, nullptr, type_name, id, sizeof(id))) {
    SetNull(result);
    return NATIVEINTEROP_S_OK;
  }
  // Ends the text inside the buffer whatever the invoker wrote, since SetString reads up to the
  // terminator.
  id[NATIVEINTEROP_ID_SIZE - 1] = '\0';
  SetString(result, id);
  return NATIVEINTEROP_S_OK;
}

int32_t NativeInterop_HasInstance(NativeInterop *object, const NativeInteropParams *params,
                                  NativeInteropValue *result) {
  char id[NATIVEINTEROP_ID_SIZE];
  // Unlike the other operations, this one refuses a null result, as the answer would have nowhere
  // to go.
  if (!NativeInterop_GetStringArgument(params, 0, id, sizeof(id)) || result == nullptr)
    return NATIVEINTEROP_E_INVALIDARG;
  *result = NativeInteropValue_Bool(ScriptInvoker_HasInstance(object->invoker, id));
  return NATIVEINTEROP_S_OK;
}

int32_t NativeInterop_ReleaseInstance(NativeInterop *object, const NativeInteropParams *params,
                                      NativeInteropValue *result) {
  char id[NATIVEINTEROP_ID_SIZE];
  if (!NativeInterop_GetStringArgument(params, 0, id, sizeof(id)))
    return NATIVEINTEROP_E_INVALIDARG;
  // An instance the invoker does not release gives S_FALSE, and result stays as it was.
  if (!ScriptInvoker_ReleaseInstance(object->invoker, id)) return NATIVEINTEROP_S_FALSE;
  SetNull(result);
  return NATIVEINTEROP_S_OK;
}

int32_t NativeInterop_Invoke(NativeInterop *object, const NativeInteropParams *params,
                             NativeInteropValue *result) {
  char id[NATIVEINTEROP_ID_SIZE];
  MemStream *binding = MemStream_Create();
  MemStream *answer = MemStream_Create();
  uint8_t *text = nullptr;
  // The chain stops at the first failure, so id, which starts uninitialised, is used only once it
  // has been read. GetStreamArgument ends the binding with a zero byte, which lets its buffer be
  // passed on as a C string.
  bool ok = binding && answer && MemStream_SetAutoGrow(binding, true) &&
            MemStream_SetAutoGrow(answer, true) &&
            NativeInterop_GetStringArgument(params, 0, id, sizeof(id)) &&
            NativeInterop_GetStreamArgument(params, 1, binding) &&
            MemStream_GetBuffer(binding, &text) &&
            ScriptInvoker_Invoke(object->invoker, id, reinterpret_cast<char *>(text), answer);
  // The buffer is handed back before its stream is released below; text is still null when the
  // chain stopped before GetBuffer.
  if (text) MemStream_ReleaseBuffer(binding, &text);
  if (ok) {
    // Exactly the answer's bytes: its length, not a terminator, ends it.
    std::string out(static_cast<size_t>(MemStream_GetLength(answer)), '\0');
    int32_t got = 0;
    if (!out.empty())
      MemStream_PeekAt(answer, 0, out.data(), static_cast<int32_t>(out.size()), &got);
    // Cuts the string to what was really read; got stays 0 if nothing was, so no padding zeros
    // reach the page.
    out.resize(static_cast<size_t>(got));
    SetString(result, std::move(out));
  } else {
    // A failure at any step looks the same to the caller: a null value, still with S_OK.
    SetNull(result);
  }
  if (binding) MemStream_Release(&binding);
  if (answer) MemStream_Release(&answer);
  return NATIVEINTEROP_S_OK;
}

// ---- Argument readers -----------------------------------------------------------

const NativeInteropValue *NativeInterop_GetArgument(const NativeInteropParams *params,
                                                    int32_t i) {
  if (params == nullptr || i < 0 || i >= params->count) return nullptr;
  // With three arguments, argument 0 is values[2] and argument 2 is values[0].
  return &params->values[params->count - 1 - i];
}

NativeInteropType NativeInterop_GetArgumentType(const NativeInteropParams *params, int32_t i) {
  const NativeInteropValue *value = NativeInterop_GetArgument(params, i);
  // Logs nothing, unlike the string and stream readers, so an optional argument can be probed
  // first.
  return value ? value->type : NATIVEINTEROP_TYPE_EMPTY;
}

bool NativeInterop_GetStringArgument(const NativeInteropParams *params, int32_t i, char *out,
                                     int32_t size) {
  // Done before any check, so out is a terminated empty string on each false return, provided size
  // is above 0.
  if (size > 0) out[0] = '\0';
  int32_t length = 0;
  const NativeInteropValue *value = StringArgument(params, i, &length);
  if (value == nullptr) return false;
  // For a size of 36, 34 bytes pass (35 < 36) and 35 are refused (36 >= 36). Length 0 is exempt,
  // so an empty text is accepted even by a one-byte buffer.
  if (length != 0 && length + 1 >= size) {
    KVT_LOG(LOG_DEBUG, 0, "Parameter exceeds maximum string length (%d >= %d)", length + 1,
            size);
    return false;
  }
  if (length > 0) memcpy(out, value->text.data(), static_cast<size_t>(length));
  if (size > 0) out[length] = '\0';
  return true;
}

bool NativeInterop_GetStreamArgument(const NativeInteropParams *params, int32_t i,
                                     MemStream *stream) {
  MemStream_Clear(stream);
  int32_t length = 0;
  const NativeInteropValue *value = StringArgument(params, i, &length);
  if (value == nullptr) return false;
  int32_t written = 0;
  static const char kNul = '\0';
  // An empty or unusable text leaves just the terminator in the stream; a text of 7 bytes leaves
  // 8. The terminator is appended only when the text went in.
  return (length == 0 ||
          MemStream_Append(stream, value->text.data(), length, &written)) &&
         MemStream_Append(stream, &kNul, 1, &written);
}

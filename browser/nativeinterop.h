// NativeInterop: the one object through which a page's scripts reach native
// script classes, with four operations (createInstance, hasInstance,
// releaseInstance, invoke) carried out by a ScriptInvoker bound to the
// page's skinned window. It keeps the dispatch conventions of the engines
// that call it as a dispatch object: fixed dispatch ids, property reads that
// hand an operation out as a value, arguments stored last-first and result
// codes. Main thread only; only the reference count is atomic.
#pragma once

#include <cstdint>
#include <string>

struct MemStream;
struct NativeInterop;
struct ScriptInvoker;

enum : int32_t {
  NATIVEINTEROP_DISPID_INVOKE = 66345,
  NATIVEINTEROP_DISPID_CREATE_INSTANCE = 66346,
  NATIVEINTEROP_DISPID_HAS_INSTANCE = 66347,
  NATIVEINTEROP_DISPID_RELEASE_INSTANCE = 66348,
  NATIVEINTEROP_DISPID_UNKNOWN = -1,
  // Argument buffers in UTF-8 bytes, terminator included.
  NATIVEINTEROP_TYPE_NAME_SIZE = 320,
  NATIVEINTEROP_ID_SIZE = 36,
};

// Result codes, with the numbers the dispatch callers know.
enum : int32_t {
  NATIVEINTEROP_S_OK = 0,
  NATIVEINTEROP_S_FALSE = 1,
  NATIVEINTEROP_E_NOTIMPL = static_cast<int32_t>(0x80004001u),
  NATIVEINTEROP_E_INVALIDARG = static_cast<int32_t>(0x80070057u),
  NATIVEINTEROP_DISP_E_UNKNOWNINTERFACE = static_cast<int32_t>(0x80020001u),
  NATIVEINTEROP_DISP_E_UNKNOWNNAME = static_cast<int32_t>(0x80020006u),
};

// Call flags (combinable).
enum : uint16_t {
  NATIVEINTEROP_DISPATCH_METHOD = 0x1,
  NATIVEINTEROP_DISPATCH_PROPERTYGET = 0x2,
  NATIVEINTEROP_DISPATCH_PROPERTYPUT = 0x4,
  NATIVEINTEROP_DISPATCH_PROPERTYPUTREF = 0x8,
};

// The interface id a caller names: only the null one is served.
enum : int32_t { NATIVEINTEROP_IID_NULL = 0 };

enum NativeInteropType : uint8_t {
  NATIVEINTEROP_TYPE_EMPTY = 0, // no value stored
  NATIVEINTEROP_TYPE_NULL,
  NATIVEINTEROP_TYPE_STRING,
  NATIVEINTEROP_TYPE_NUMBER,
  NATIVEINTEROP_TYPE_BOOL,
  NATIVEINTEROP_TYPE_DISPATCH,
};

// One of the four operations handed out as a value; it shares the object's
// reference count.
struct NativeInteropOperation {
  NativeInterop *owner;
  int32_t dispid;
};

// An argument or a result. A dispatch value holds a reference of its object,
// dropped when the value is cleared or destroyed, so values move but do not
// copy.
struct NativeInteropValue {
  NativeInteropType type = NATIVEINTEROP_TYPE_EMPTY;
  std::string text; // UTF-8
  double number = 0;
  bool flag = false;
  NativeInteropOperation *dispatch = nullptr;

  NativeInteropValue() = default;
  NativeInteropValue(NativeInteropValue &&other) noexcept;
  NativeInteropValue &operator=(NativeInteropValue &&other) noexcept;
  NativeInteropValue(const NativeInteropValue &) = delete;
  NativeInteropValue &operator=(const NativeInteropValue &) = delete;
  ~NativeInteropValue();
};

NativeInteropValue NativeInteropValue_String(std::string text);
NativeInteropValue NativeInteropValue_Number(double number);
NativeInteropValue NativeInteropValue_Bool(bool flag);
NativeInteropValue NativeInteropValue_Null();
// Back to empty, dropping a held dispatch reference.
void NativeInteropValue_Clear(NativeInteropValue *value);

// A call's arguments, last-first: argument i (in call order) is
// values[count - 1 - i].
struct NativeInteropParams {
  const NativeInteropValue *values;
  int32_t count;
};

struct NativeInterop {
  volatile int32_t references;
  ScriptInvoker *invoker;
  NativeInteropOperation operations[4]; // invoke, create, has, release
};

// Reference count 1 and a new ScriptInvoker; NULL when either fails.
NativeInterop *NativeInterop_Create();
// Binds the object to one skinned window: the instances it creates belong
// to that window and call it back.
bool NativeInterop_SetWindowInstanceId(NativeInterop *object, const char *window_id);
int32_t NativeInterop_AddRef(NativeInterop *object);
// Drops one reference; at zero the object is destroyed. The new count.
int32_t NativeInterop_Release(NativeInterop *object);
// Releases the invoker, frees the object and clears the pointer (whatever
// the count); true.
bool NativeInterop_Destroy(NativeInterop **object);
// The name the engines publish the object under.
const char16_t *NativeInterop_GetName();

// The dispatch ids of names (compared with case): one that matches none
// gets NATIVEINTEROP_DISPID_UNKNOWN and the answer is DISP_E_UNKNOWNNAME.
int32_t NativeInterop_GetIDsOfNames(NativeInterop *object, const char *const *names,
                                    int32_t count, int32_t *ids);
// The object's dispatch: a property read hands out an operation, a call runs
// one. result may be NULL (the call still runs, nothing is stored).
int32_t NativeInterop_DispatchInvoke(NativeInterop *object, int32_t dispid, int32_t iid,
                                     uint16_t flags, const NativeInteropParams *params,
                                     NativeInteropValue *result);
// An operation object's call: runs its operation whatever the flags.
int32_t NativeInteropOperation_Invoke(NativeInteropOperation *operation,
                                      const NativeInteropParams *params,
                                      NativeInteropValue *result);
int32_t NativeInteropOperation_AddRef(NativeInteropOperation *operation);
int32_t NativeInteropOperation_Release(NativeInteropOperation *operation);

// ---- Operations -----------------------------------------------------------------

int32_t NativeInterop_CreateInstance(NativeInterop *object, const NativeInteropParams *params,
                                     NativeInteropValue *result);
int32_t NativeInterop_HasInstance(NativeInterop *object, const NativeInteropParams *params,
                                  NativeInteropValue *result);
int32_t NativeInterop_ReleaseInstance(NativeInterop *object, const NativeInteropParams *params,
                                      NativeInteropValue *result);
int32_t NativeInterop_Invoke(NativeInterop *object, const NativeInteropParams *params,
                             NativeInteropValue *result);

// ---- Argument readers -----------------------------------------------------------

// Argument i in call order; NULL outside the range.
const NativeInteropValue *NativeInterop_GetArgument(const NativeInteropParams *params, int32_t i);
// Its type; EMPTY outside the range.
NativeInteropType NativeInterop_GetArgumentType(const NativeInteropParams *params, int32_t i);
// Copies string argument i into out (cleared first). A text that cannot be
// handed on whole (not UTF-8, or holding a NUL) counts as empty. False, with
// a DEBUG line, outside the range, for a non-string or a text of size bytes
// or more with its terminator.
bool NativeInterop_GetStringArgument(const NativeInteropParams *params, int32_t i, char *out,
                                     int32_t size);
// The same into a cleared stream, zero-terminated, without a length limit.
bool NativeInterop_GetStreamArgument(const NativeInteropParams *params, int32_t i,
                                     MemStream *stream);

// The "WMI" task type and the query routine behind it and behind the page
// scripts' "KVT.Wmi" class. Linux has no management service, so queries are
// answered here: a small WQL reader (SELECT props|* FROM class [WHERE ...])
// over providers that read the running system (wmi-providers.cpp) under the
// class and property names installers already ask for. Values go out as the
// VARIANT types the Windows service gives their CIM types, then through the
// one conversion into dictionary items (Wmi_AddValue).
//
// Main thread: a query reads the system synchronously.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "workflow/tasklib.h"

struct Dictionary;

enum : uint32_t {
  WMITASK_CLASS_ID = 0xa906f7f6,
};

enum : int32_t {
  WMITASK_QUERY_SIZE = 1024,
  WMITASK_SERVER_SIZE = 120,
  WMITASK_KEY_SIZE = 120,
  WMI_MAX_DEPTH = 64,         // nesting of parentheses and NOTs a query may use
  WMI_MAX_CONDITIONS = 4096,  // conditions joined in one WHERE (evaluated recursively)
};

struct WmiTask {
  ClassObject header;
  Task *task;
};

// The VARIANT type tags this module produces or converts.
enum : uint16_t {
  WMI_VT_EMPTY = 0,
  WMI_VT_NULL = 1,
  WMI_VT_I2 = 2,
  WMI_VT_I4 = 3,
  WMI_VT_R4 = 4,
  WMI_VT_R8 = 5,
  WMI_VT_BSTR = 8,
  WMI_VT_BOOL = 11,
  WMI_VT_I1 = 16,
  WMI_VT_UI1 = 17,
  WMI_VT_UI2 = 18,
  WMI_VT_UI4 = 19,
  WMI_VT_I8 = 20,
  WMI_VT_UI8 = 21,
  WMI_VT_ARRAY = 0x2000,
};

// One property value as the service hands it out. Scalars use integer (the
// signed types and VT_BOOL), unsigned_integer (the unsigned types), real or
// text; an array (vt | WMI_VT_ARRAY) holds its elements, each tagged with the
// element type.
struct WmiVariant {
  uint16_t vt = WMI_VT_NULL;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;
  double real = 0;
  std::string text;
  std::vector<WmiVariant> elements;
};

void *WmiTask_Create(Task *task);
void WmiTask_Delete(void *handler_address);
bool WmiTask_OnTaskStart(void *user, const char *type, const char *notification,
                         const char *sender, Dictionary *info);

// Runs the query in the namespace (NULL or "" for "root\cimv2") and appends
// one Dictionary per object to items (a List). False, with the objects read
// so far, for another namespace, an unknown class or property, or a query
// this reader does not accept.
bool Wmi_Query(const char *name_space, const char *query, Dictionary *items);

// Adds one converted value under name (NULL for an unnamed element of a
// List); false when the type is one that is left out.
bool Wmi_AddValue(Dictionary *dict, const char *name, const WmiVariant &value);

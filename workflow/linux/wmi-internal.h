// Shared between the query reader (wmi.cpp) and the providers
// (wmi-providers.cpp): the class tables and the typed values providers fill.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The CIM types of the properties served here.
enum WmiCimType : int32_t {
  WMI_CIM_UINT8,
  WMI_CIM_SINT16,
  WMI_CIM_UINT16,
  WMI_CIM_SINT32,
  WMI_CIM_UINT32,
  WMI_CIM_SINT64,
  WMI_CIM_UINT64,
  WMI_CIM_REAL64,
  WMI_CIM_BOOLEAN,
  WMI_CIM_STRING,
  WMI_CIM_DATETIME,     // text "yyyymmddHHMMSS.mmmmmm+000"
  WMI_CIM_STRING_ARRAY, // text_list
};

// A provider's value of one property; absent means NULL.
struct WmiValue {
  bool present = false;
  int64_t integer = 0;   // signed types and booleans
  uint64_t natural = 0;  // unsigned types
  double real = 0;
  std::string text;      // strings and datetimes
  std::vector<std::string> text_list;
};

struct WmiPropertyDef {
  const char *name;
  WmiCimType type;
  bool key; // part of the object's path
};

// One object: a value per property of its class, in the class's order.
using WmiObject = std::vector<WmiValue>;

struct WmiClassDef {
  const char *name;
  const WmiPropertyDef *properties; // in name order, as the service lists them
  int32_t property_count;
  // Appends the class's objects; wanted[i] tells whether property i is read
  // by the query (a provider may skip costly reads of the others).
  void (*enumerate)(const std::vector<bool> &wanted, std::vector<WmiObject> *objects);
};

// The classes served, NULL-terminated by a row without a name.
const WmiClassDef *WmiProviders_Classes();
// Where the device tree (normally "/sys") is read from; NULL restores it.
// Tests give a tree of their own for hardware the machine lacks.
void WmiProviders_SetSysRoot(const char *root);
// The machine's name as __SERVER gives it.
std::string WmiProviders_ServerName();

// Value setters for providers, by property index.
void WmiValue_SetText(WmiValue *value, const std::string &text);
void WmiValue_SetSigned(WmiValue *value, int64_t number);
void WmiValue_SetUnsigned(WmiValue *value, uint64_t number);
void WmiValue_SetBoolean(WmiValue *value, bool on);
// A moment in seconds and microseconds since 1970, in UTC.
void WmiValue_SetTime(WmiValue *value, int64_t seconds, int64_t microseconds);

// The property-list reader and writer: XML property lists to and from a
// Dictionary, through the XML reader and writer. The value elements are
// dict, array, string, integer, real, true and false:
//   dict -> Dictionary, array -> List, string -> String, integer -> Int64
//   (decimal, "0x" hexadecimal or leading-zero octal), real -> Float64
//   (written with 17 significant digits, so that it reads back exactly),
//   true/false -> Boolean.
// A file's top-level value arrives as one unnamed item of the attached
// Dictionary (Dictionary_Unwrap opens a dict); writing unwraps it again.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/dictionary.h"

enum : uint32_t { PLIST_CLASS_ID = 0x1e26ae39 };

struct Plist {
  ClassObject header;
  ClassInfo info;          // log identity "Plist"
  Dictionary *dict;        // attached, not owned
  uint8_t write_compact;   // the XML write option: 0, indented output
};

Plist *Plist_Create();
// Drops one reference and clears *plist; true when the object was destroyed.
bool Plist_Release(Plist **plist);
bool Plist_SetDictionary(Plist *plist, Dictionary *dict);
Dictionary *Plist_GetDictionary(Plist *plist);

// Appends the file's top-level value to the attached Dictionary (which is
// not emptied first). False without a Dictionary, when the file is no
// property list or holds an element this reader does not know; the items
// converted before a failure stay.
bool Plist_ReadFile(Plist *plist, const char *path);
// Writes the attached Dictionary, unwrapped, as the top-level dict (a lone
// unnamed List as the top-level array); a hash-flagged key is written with a
// leading ".", so that the file reads back to the same tree. False, and no
// file written, when it holds a Null or an item without a key inside a dict.
bool Plist_WriteFile(Plist *plist, const char *path);

// Sets a value at a key path of the unwrapped Dictionary, replacing the
// value of an existing item or adding one.
bool Plist_SetString(Plist *plist, const char *path, const char *value);
bool Plist_SetBool(Plist *plist, const char *path, bool value);
bool Plist_SetReal(Plist *plist, const char *path, double value);
bool Plist_SetInteger(Plist *plist, const char *path, int64_t value);

// Converts the items of an XML element's level into target (see the .cpp).
bool Plist_ConvertElement(Plist *plist, Dictionary *source, Dictionary *target);
// Converts the items of a level into XML elements under target.
bool Plist_WriteValue(Plist *plist, Dictionary *source, Dictionary *target, bool in_dict);

void Plist_Log(Plist *plist, int level, const char *format, ...);
void Plist_LogError(Plist *plist, const char *format, ...);

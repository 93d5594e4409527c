// The INI reader and writer: INI text in single bytes, UTF-8 or UTF-16 of
// either byte order to and from a Dictionary. Pairs before the first
// section header are items of the root; each section is a child Dictionary
// of the root keyed by its name; every value is a String.
//
// Lines: "[name]" opens a section, a line beginning with ";" (after blanks)
// is a comment, a line of blanks is a blank line,
// any other line is split at its first "=" into key and value, both
// stripped of spaces and tabs at their ends ("key = value" as other INI
// writers produce it); a pair with an empty value is kept, one with an
// empty key (or a key holding a NUL) is not, but its line is kept. An
// indented line without "=" right after a pair continues its value on a new
// line, unless it reads as a comment. In keys and values, "\:", "\;", "\\",
// "\n", "\r" and "\t" are escapes; a value keeps a NUL it holds. Keys and
// section names that begin with "#" or "." are stored without it and with
// the Dictionary's hash flag; new ones are written with a ".".
//
// A read remembers the document's lines, so that writing the Dictionary
// back changes only what changed in it: unchanged pairs, comments, blank
// lines and layout are written as they were read, a changed value replaces
// only the value's text, a new pair follows the last pair of its section
// (of its last block when its header repeats), and a new section comes at
// the end. Output whose first bytes would read as a mark or another
// encoding begins with a blank line. Ini_Clear forgets the lines.
//
// A write fails, before anything is written, when the Dictionary holds what
// would read back otherwise: a key or value with a space at either end, a
// key that holds "=", starts with "[" or (after blanks) with ";", an empty
// key, a section name holding "]".
//
// One thread uses an object at a time; the Dictionary belongs to the caller.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/stream.h"

enum : uint32_t { INI_CLASS_ID = 0x438b69f6 };

enum : int32_t {
  INI_MAX_LINE = 8191,              // bytes of UTF-8 in one line
  INI_MAX_VALUE = 1024 * 1024,      // bytes of a value continued over lines
  INI_BUFFER_SIZE = 4096,
};

struct IniTemplate;

struct Ini {
  ClassObject header;
  ClassInfo info;              // log identity "Ini"
  Dictionary *dict;            // attached, not owned
  char line_ending[4];         // written after each new line: "\r\n"
  uint32_t encoding;           // StreamEncoding of the last read, used by the next write
  IniTemplate *lines;          // the lines of the last read
};

// Line ending CR LF, encoding 0 (single bytes without a mark).
Ini *Ini_Create();
// Drops one reference and clears *ini; the last release empties the
// attached Dictionary. True when the object was destroyed.
bool Ini_Release(Ini **ini);
bool Ini_SetDictionary(Ini *ini, Dictionary *dict);
// Empties the attached Dictionary and forgets the lines of the last read.
bool Ini_Clear(Ini *ini);
// The encoding of the next write (a StreamEncoding id).
bool Ini_SetEncoding(Ini *ini, uint32_t encoding);
uint32_t Ini_GetEncoding(Ini *ini);

// Adds to the attached Dictionary (sections found or added, pairs
// appended); true at the end of input, false on the first malformed line
// (the items read before it stay).
bool Ini_ReadStream(Ini *ini, Stream *stream);
bool Ini_ReadFile(Ini *ini, const char *path);
bool Ini_WriteStream(Ini *ini, Stream *stream);
bool Ini_WriteFile(Ini *ini, const char *path);

// A trace line when "Ini" is verbose at level.
void Ini_Log(Ini *ini, int level, const char *format, ...);
void Ini_LogError(Ini *ini, const char *format, ...);

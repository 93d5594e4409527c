// Compact text forms of Dictionary trees for tests: build a tree from a
// JSON-like literal and describe a tree back as one line, so that a test can
// state a whole tree in one string.
//
// Literal: {key: value, ...} and [value, ...]; a value is null, true, false,
// an integer (Int64), a number with '.', 'e' or "inf"/"nan" words (Float64),
// a quoted text (String) or a bare word (String). Keys are bare words or
// quoted texts; an unnamed item inside {} is written without "key:".
// Description: the same form; Strings quoted, other values as their text,
// hash-flagged keys with a leading '#', items without text as '?'.
#pragma once

#include <string>

#include "core/dictionary.h"

// A new root filled from the literal (a {} literal fills the root itself).
// Aborts the test program on a malformed literal.
Dictionary *TestDict_Parse(const char *literal);
// Appends the items of a {} or [] literal to an existing level.
void TestDict_Fill(Dictionary *level, const char *literal);
// The whole level and everything below it, e.g. {a:1,b:{c:"x"},l:[1,2]}.
std::string TestDict_Describe(Dictionary *level);

// Owns a root for the length of a test.
struct TestRoot {
  Dictionary *dict;
  explicit TestRoot(const char *literal = "{}") : dict(TestDict_Parse(literal)) {}
  ~TestRoot() {
    if (dict != nullptr) Dictionary_Release(&dict);
  }
  TestRoot(const TestRoot &) = delete;
  TestRoot &operator=(const TestRoot &) = delete;
  operator Dictionary *() const { return dict; }
};

// The first item with that key, or NULL.
DictionaryItem *TestDict_Item(Dictionary *dict, const char *key);
// The child level of the item with that key, or NULL.
Dictionary *TestDict_Child(Dictionary *dict, const char *key);
// The item's key, or "(none)".
std::string TestDict_KeyOf(Dictionary *dict, DictionaryItem *item);

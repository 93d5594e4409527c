// The test-override list: (name, key) pairs whose error codes replace the
// real outcome of an operation, so that a test can make a chosen file
// operation fail. The list is empty in normal operation, so every look-up
// finds nothing and the code stays as it is.
#pragma once

#include <cstdint>

// Adds (or replaces) the code for the pair.
void TestOverride_AddError(const char *name, char key, int32_t code);
// Empties the list.
void TestOverride_Clear();
// Replaces *code with the listed code of the pair; true when found.
bool TestOverride_FindError(const char *name, char key, int32_t *code);

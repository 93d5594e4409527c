// Where the system's code lives in a test program.
#pragma once

#include <string>

// The file that holds the system's code: the executable (exe) when the system
// is linked in statically, its shared library otherwise.
std::string SystemModulePath(const std::string &exe);

// Whether the file (its resolved path) is mapped into this process now, as
// /proc/self/maps lists it: a loaded library is, a refused one never was.
bool Module_IsMapped(const std::string &path);

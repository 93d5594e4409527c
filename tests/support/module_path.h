// Where the system's code lives in a test program.
#pragma once

#include <string>

// The file that holds the system's code: the executable (exe) when the system
// is linked in statically, its shared library otherwise.
std::string SystemModulePath(const std::string &exe);

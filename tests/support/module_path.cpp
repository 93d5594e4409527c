/*
 * Finds which loaded file holds the platform code and checks whether a given file is mapped into
 * the process.
 */
#include "tests/support/module_path.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>

#include "core/linux/platform.h"
#include "tests/support/temp_home.h"

std::string SystemModulePath(const std::string &exe) {
  Dl_info system{}, local{};
  // Test support is linked into the executable itself.
  static int marker;
  // Equal load bases mean both addresses lie in one object, so the platform code is inside the
  // executable.
  if (!dladdr(reinterpret_cast<void *>(&Platform_GetModuleFileName), &system) ||
      !dladdr(&marker, &local) || system.dli_fbase == local.dli_fbase)
    return exe;
  char resolved[PATH_MAX];
  return realpath(system.dli_fname, resolved) ? resolved : system.dli_fname;
}

bool Module_IsMapped(const std::string &path) {
  char buffer[PATH_MAX];
  // Symlinks are followed first; a path that does not resolve is searched for as given.
  std::string resolved = realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : path;
  return ReadTextFile("/proc/self/maps").find(resolved) != std::string::npos;
}

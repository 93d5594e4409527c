// Program entry: store the command line, bring the core up and down, and
// leave with the core's exit code. Later start-up steps hang off this road.
#include "core/cmdline.h"
#include "core/core.h"

#if !defined(KVT_MEMORY_PLAIN)
#include <mimalloc-new-delete.h> // the global new and delete use the same allocator
#endif

static const char kLogName[] = "host.developer.log";
static const char kVersion[] = "7.2.76";

int main(int argc, char **argv) {
  CommandLine_InitArgv(argc, argv);
  uint32_t flags = Debug_ParseFlags(nullptr);
  Core_Init(kLogName, kVersion, flags);
  int32_t exit_code = Core_Uninit();
  CommandLine_Uninit();
  return exit_code;
}

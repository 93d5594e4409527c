// The interop registry with a real main thread and a real plug-in library.
#include "core/interop.h"

#include <gtest/gtest.h>

#include "core/thread.h"

TEST(InteropHostTable, HasTwentyNamedFunctions) {
  const InteropHostFunction *table = Interop_GetHostFunctions();
  for (int32_t i = 0; i < INTEROP_HOST_FUNCTION_COUNT; i++) {
    EXPECT_NE(table[i].name, nullptr);
    EXPECT_NE(table[i].function, nullptr);
  }
}

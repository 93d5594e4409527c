/*
 * Starts a metafile load, pumps the harness until the metafile is no longer busy, flushes the
 * event queue and returns the two error codes.
 */
#include "tests/support/metafile_load.h"

#include <gtest/gtest.h>

#include "base/metafile.h"
#include "core/eventqueue.h"
#include "tests/support/webpool_harness.h"

std::pair<int32_t, int32_t> MetaFile_LoadAndWait(WebPoolHarness *harness, MetaFile *metafile,
                                                 const std::string &url, bool authenticate) {
  // A failed start is only recorded; the codes are still read.
  EXPECT_TRUE(MetaFile_Load(metafile, url.c_str(), authenticate));
  EXPECT_TRUE(harness->PumpUntil([&] { return !MetaFile_IsBusy(metafile); }));
  EventQueue_Flush(nullptr);
  std::pair<int32_t, int32_t> codes{-1, -1};
  MetaFile_GetError(metafile, &codes.first, &codes.second);
  return codes;
}

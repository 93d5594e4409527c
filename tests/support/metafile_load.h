// Loading a metafile in a test: starts the load and runs the main thread's
// queue (through the web-pool harness) until it ended; the codes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

class WebPoolHarness;
struct MetaFile;

std::pair<int32_t, int32_t> MetaFile_LoadAndWait(WebPoolHarness *harness, MetaFile *metafile,
                                                 const std::string &url, bool authenticate = false);

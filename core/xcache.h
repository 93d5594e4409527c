// CDN cache statistics: edge servers say in "X-Cache" headers (and the
// "X-Cache-Remote" and "X-Served-By" forms) whether they answered from their
// cache. Each response's series of verdicts {source, verb}, nearest edge
// first, is counted per server host for the whole run, so that the share of
// hits and the bytes behind them can be inspected: printed to the log and,
// with the switch "xcache", written next to it as ".xcache.json"; sent as
// "WebGetXCache" analytics events at shut-down.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct Dictionary;

// The statistics of one run. root holds one unnamed item, the per-host
// Dictionary (print name "XCache"):
//   host -> source -> verb [-> source -> verb ...] -> {"requests", "bytes"}.
struct XCacheStats {
  Dictionary *root;
  Dictionary *stats;
  std::recursive_mutex lock;
};

struct XCacheVerdict {
  std::string source;
  std::string verb;
};

XCacheStats *XCache_Create();
void XCache_Release(XCacheStats **holder);
// Makes holder the one every WebRequest response is counted into (NULL
// stops counting). The holder must outlive the installation.
void XCache_Install(XCacheStats *holder);

// Counts one response: host is host and port (at most 255 bytes), headers
// the raw response header block. True when a series was found.
bool XCache_RecordResponse(XCacheStats *holder, const char *host, std::string_view headers);
// Fires one "WebGetXCache" event per counted series: "host", "from" (the
// sources joined with commas), "verb" (the verbs likewise), "value" (the
// requests) and "bytes". True when there was any host.
bool XCache_SendAnalytics(XCacheStats *holder);
// Prints the statistics and the process-wide totals to the log; with the
// switch "xcache", writes the statistics as indented JSON to the log's base
// name without its extension plus ".xcache.json". True.
bool XCache_Write(XCacheStats *holder);

// The process-wide totals: host -> verb [-> verb ...] -> count (sources left
// out; print name "XCacheTotal"). Borrowed.
Dictionary *XCache_GetTotals();
// Empties the totals (tests; a new run).
void XCache_ResetTotals();

// "VERB from SOURCE": false for anything else (fields of at most 511 bytes).
bool XCache_ParseVerdict(std::string_view value, XCacheVerdict *verdict);
// The verdicts of every "X-Cache" line of the block, in header order.
std::vector<XCacheVerdict> XCache_ParseHeader(std::string_view headers);

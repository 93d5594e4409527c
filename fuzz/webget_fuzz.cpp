// Response and request header blocks from the network: the header-line,
// parameter, range and status readers, and the header dictionary, whose text
// form must parse back to the same dictionary.
#include <string>
#include <string_view>
#include <vector>

#include "core/webget.h"
#include "fuzz/fuzz.h"

namespace {

// Nothing here is compared with an expected value: the results are dropped, and the calls are made
// only to run the readers over the input. Each of the five names gets one line look-up and then a
// walk over its matches in the whole block.
void ReadLines(std::string_view block) {
  for (const char *name : {"Content-Type", "Set-Cookie", "Cache-Control", "Range", "Content-Range"}) {
    std::string_view line = WebGet_FindHeaderLine(block, name);
    std::string_view key, value;
    if (!line.empty()) WebGet_SplitHeaderLine(line, &key, &value);
    std::string_view cursor = block;
    int guard = 0;
    // The guard lets the body run at most 64 times for one name, so a block full of repeated
    // headers cannot make one input slow.
    while (WebGet_FindHeader(&cursor, name, &value) && guard++ < 64) {
      std::string_view rest = value, item, parameter;
      int items = 0;
      while (WebGet_NextHeaderParameter(rest, &rest, &item, &parameter) && items++ < 64) {
      }
      char buffer[64];
      WebGet_HeaderValueExtractParameter(value, "max-age", buffer, sizeof(buffer));
      // A one-byte buffer has room for a terminator at most, which tries the case of a value that
      // does not fit.
      WebGet_HeaderValueExtractParameter(value, "charset", buffer, 1);
      int64_t start = 0, end = 0, total = 0;
      WebGet_ParseRange(value, &start, &end);
      WebGet_ParseContentRange(value, &start, &end, &total);
      // remove_prefix must not be given more than the view holds, so the walk stops before the
      // cursor runs out. Otherwise it moves on one byte, and the next search starts from a
      // different place.
      if (cursor.size() <= 1) break;
      cursor.remove_prefix(1);
    }
  }
  int32_t code = 0;
  WebGet_ParseStatusCode(block.data(), static_cast<int32_t>(block.size()), &code);
  WebGet_GetStatusReason(block);
  int32_t cursor = 0;
  int lines = 0;
  while (WebGet_SkipLine(block.data(), static_cast<int32_t>(block.size()), &cursor) && lines++ < 4096) {
  }
}

// Both forms are parsed, but only a block with its first line is written back and compared. A
// block the parser or the writer refuses is no failure.
void RoundTrip(const uint8_t *data, size_t size, bool with_first_line) {
  Dictionary *dict = Dictionary_Create();
  if (WebGet_ParseHeaders(reinterpret_cast<const char *>(data), static_cast<int32_t>(size), dict,
                          with_first_line) &&
      with_first_line && Fuzz_RoundTripOn()) {
    std::vector<char> text(2 * size + 1024);
    if (WebGet_HeadersToText(dict, text.data(), static_cast<int32_t>(text.size()))) {
      // Built from a C string, so the text ends at the first NUL and not at the buffer's size.
      std::string written(text.data());
      Dictionary *again = Dictionary_Create();
      bool ok = WebGet_ParseHeaders(written.data(), static_cast<int32_t>(written.size()), again, true);
      // Made before the checks, while both dictionaries are still alive, so that a failure can
      // show the two trees.
      std::string detail = "input " + Fuzz_Escape(data, size) + "\n  written " +
                           Fuzz_Escape(written.data(), written.size()) + "\n  first  " +
                           Fuzz_DescribeTree(dict) + "\n  again  " + Fuzz_DescribeTree(again);
      FUZZ_CHECK("webget", ok, detail);
      FUZZ_CHECK("webget", Fuzz_DescribeTree(again) == Fuzz_DescribeTree(dict), detail);
      Dictionary_Release(&again);
    }
  }
  Dictionary_Release(&dict);
}

} // namespace

KVT_FUZZ_TARGET(webget) {
  if (size > 64 * 1024) return 0;
  // The views need not be terminated: a copy of exactly the input's size.
  std::vector<char> copy(data, data + size);
  ReadLines(std::string_view(copy.data(), copy.size()));
  RoundTrip(data, size, true);
  // Without a first line this only parses and releases.
  RoundTrip(data, size, false);
  return 0;
}

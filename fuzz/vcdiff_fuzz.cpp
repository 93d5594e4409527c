// VCDIFF windows from servers. The input is a 2-byte little-endian source
// length, the source bytes, then the window; the window is decoded against
// that source, twice (a window may be decoded again), and both must agree.
// It is decoded once more from the same source cut into runs, each a heap
// block of its own (as a cache lends them), which must give the same answer.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/vcdiffdecoder.h"
#include "fuzz/fuzz.h"

namespace {
constexpr int64_t kMaxTarget = 1 << 20;

// The source cut where the input's own bytes say: run lengths of 1 to 64
// taken from the bytes from the end of the input backwards.
struct SourceRuns {
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  std::vector<VCDiffSourcePart> parts;
};

SourceRuns CutSource(const uint8_t *source, int32_t length, const uint8_t *data, size_t size) {
  SourceRuns runs;
  size_t pick = size;
  for (int32_t at = 0; at < length;) {
    pick = pick == 0 ? size : pick;
    int32_t run = std::min<int32_t>(1 + data[--pick] % 64, length - at);
    runs.blocks.emplace_back(new uint8_t[static_cast<size_t>(run)]);
    std::memcpy(runs.blocks.back().get(), source + at, static_cast<size_t>(run));
    runs.parts.push_back({runs.blocks.back().get(), at, run});
    at += run;
  }
  return runs;
}

// The window decoded from the source in runs: the same result as from one
// buffer (decoded, or not, with the same bytes).
void CheckRuns(VCDiff *decoder, const uint8_t *source, int32_t length, bool decoded,
               const std::vector<uint8_t> &expected, int32_t lead, const uint8_t *data, size_t size) {
  SourceRuns runs = CutSource(source, length, data, size);
  VCDiff_SetSourceParts(decoder, runs.parts.data(), static_cast<int32_t>(runs.parts.size()), length);
  std::vector<uint8_t> target(expected.size(), 0xA5);
  int32_t position = lead;
  bool again = VCDiff_DecodeWindow(decoder, target.data(), static_cast<int32_t>(target.size()), &position);
  FUZZ_CHECK("vcdiff", again == decoded, Fuzz_Escape(data, size));
  FUZZ_CHECK("vcdiff", !decoded || target == expected, Fuzz_Escape(data, size));
  VCDiff_SetSource(decoder, source, length);
}
} // namespace

KVT_FUZZ_TARGET(vcdiff) {
  if (size < 2 || size > (1u << 20)) return 0;
  size_t source_length = data[0] | (data[1] << 8);
  if (source_length > size - 2) source_length = size - 2;
  const uint8_t *source = data + 2;
  const uint8_t *window = source + source_length;
  int32_t window_length = static_cast<int32_t>(size - 2 - source_length);

  VCDiff *decoder = VCDiff_Create();
  VCDiff_SetSourceIndex(decoder, 0);
  VCDiff_SetCount(decoder, 1);
  VCDiff_SetDelta(decoder, window, window_length);
  if (VCDiff_ReadWindow(decoder)) {
    VCDiff_GetWindowIndicator(decoder);
    VCDiff_GetSourceSegmentSize(decoder);
    VCDiff_GetSourceSegmentPosition(decoder);
    VCDiff_GetSourceIndex(decoder);
    VCDiff_GetCount(decoder);
    int64_t target_size = VCDiff_GetTargetWindowSize(decoder);
    if (target_size >= 0 && target_size <= kMaxTarget) {
      VCDiff_SetSource(decoder, source, static_cast<int32_t>(source_length));
      // Room before and after the window's place, which must stay untouched.
      const int32_t lead = 3;
      int32_t capacity = static_cast<int32_t>(target_size) + lead + 5;
      std::vector<uint8_t> first(static_cast<size_t>(capacity), 0xA5);
      int32_t position = lead;
      if (VCDiff_DecodeWindow(decoder, first.data(), capacity, &position)) {
        FUZZ_CHECK("vcdiff", position == lead + target_size, Fuzz_Escape(data, size));
        for (int32_t i = 0; i < lead; i++) FUZZ_CHECK("vcdiff", first[i] == 0xA5, Fuzz_Escape(data, size));
        for (int32_t i = position; i < capacity; i++)
          FUZZ_CHECK("vcdiff", first[i] == 0xA5, Fuzz_Escape(data, size));
        std::vector<uint8_t> second(static_cast<size_t>(capacity), 0xA5);
        int32_t again = lead;
        FUZZ_CHECK("vcdiff", VCDiff_DecodeWindow(decoder, second.data(), capacity, &again),
                   Fuzz_Escape(data, size));
        FUZZ_CHECK("vcdiff", again == position && first == second, Fuzz_Escape(data, size));
        CheckRuns(decoder, source, static_cast<int32_t>(source_length), true, first, lead, data, size);
      } else {
        FUZZ_CHECK("vcdiff", position == lead, Fuzz_Escape(data, size));
        CheckRuns(decoder, source, static_cast<int32_t>(source_length), false, first, lead, data, size);
      }
      // A target buffer one byte short must fail.
      if (target_size > 0) {
        std::vector<uint8_t> small(static_cast<size_t>(target_size - 1) + 1);
        int32_t at = 0;
        FUZZ_CHECK("vcdiff",
                   !VCDiff_DecodeWindow(decoder, small.data(), static_cast<int32_t>(target_size - 1), &at),
                   Fuzz_Escape(data, size));
      }
    }
  }
  VCDiff_Release(&decoder);
  return 0;
}

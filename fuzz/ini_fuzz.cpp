// INI files from outside: read, written back (unchanged, byte for byte), and
// the output read again must give the tree first read; a pair added before
// writing must be there after reading again, with every other key and value
// kept.
#include <string>

#include "core/ini.h"
#include "core/memstream.h"
#include "core/streamview.h"
#include "fuzz/fuzz.h"

namespace {

constexpr size_t kMaxInput = 256 * 1024;

bool Read(Ini *ini, const void *data, size_t size) {
  StreamView *view = StreamView_Create();
  StreamView_SetBuffer(view, const_cast<void *>(data), static_cast<int64_t>(size),
                       static_cast<int64_t>(size));
  bool ok = Ini_ReadStream(ini, StreamView_GetStream(view));
  StreamView_Release(&view);
  return ok;
}

bool Write(Ini *ini, std::string *out) {
  MemStream *memory = MemStream_Create();
  MemStream_SetAutoGrow(memory, true);
  bool ok = Ini_WriteStream(ini, MemStream_GetStream(memory));
  out->assign(static_cast<size_t>(MemStream_GetLength(memory)), '\0');
  int32_t got = 0;
  if (!out->empty())
    MemStream_PeekAt(memory, 0, out->data(), static_cast<int32_t>(out->size()), &got);
  out->resize(static_cast<size_t>(got));
  MemStream_Release(&memory);
  return ok;
}

// Pairs of the root first, then the sections: the order a file gives them
// whatever order they were added in.
std::string Canonical(Dictionary *dict) {
  std::string pairs;
  std::string sections;
  for (DictionaryItem *item = dict->first; item != nullptr; item = item->next) {
    std::string &target = item->child != nullptr ? sections : pairs;
    target += Fuzz_DescribeItem(dict, item) + ",";
  }
  return pairs + "|" + sections;
}

// Reads text into a fresh object; the tree's canonical form, or "" on failure.
bool ReadAgain(const std::string &text, std::string *tree) {
  Dictionary *dict = Dictionary_Create();
  Ini *ini = Ini_Create();
  Ini_SetDictionary(ini, dict);
  bool ok = Read(ini, text.data(), text.size());
  *tree = Canonical(dict);
  Ini_Release(&ini);
  Dictionary_Release(&dict);
  return ok;
}

} // namespace

KVT_FUZZ_TARGET(ini) {
  if (size > kMaxInput) return 0;
  Dictionary *dict = Dictionary_Create();
  Ini *ini = Ini_Create();
  Ini_SetDictionary(ini, dict);
  std::string text;
  if (Read(ini, data, size) && Write(ini, &text) && Fuzz_RoundTripOn()) {
    std::string tree = Canonical(dict);
    std::string again;
    bool ok = ReadAgain(text, &again);
    std::string detail = "input " + Fuzz_Escape(data, size) + "\n  written " +
                         Fuzz_Escape(text.data(), text.size()) + "\n  first  " + tree +
                         "\n  again  " + again;
    FUZZ_CHECK("ini", ok, detail);
    FUZZ_CHECK("ini", again == tree, detail);
    // Unchanged, a document of single bytes is written back byte for byte:
    // every line it read is kept where it was.
    uint32_t encoding = Ini_GetEncoding(ini);
    if (encoding == STREAM_ENCODING_NONE || encoding == STREAM_ENCODING_UTF8)
      FUZZ_CHECK("ini", text == std::string(reinterpret_cast<const char *>(data), size), detail);

    // A new pair in the root: kept, and nothing else changes.
    if (!Dictionary_HasKey(dict, "fuzzAdded")) {
      Dictionary_SetString(dict, "fuzzAdded", "added value");
      std::string expected = Canonical(dict);
      std::string changed;
      if (Write(ini, &changed)) {
        ok = ReadAgain(changed, &again);
        detail = "input " + Fuzz_Escape(data, size) + "\n  written " +
                 Fuzz_Escape(changed.data(), changed.size()) + "\n  expected " + expected +
                 "\n  again    " + again;
        FUZZ_CHECK("ini", ok, detail);
        FUZZ_CHECK("ini", again == expected, detail);
      }
    }
  }
  Ini_Release(&ini);
  Dictionary_Release(&dict);
  return 0;
}

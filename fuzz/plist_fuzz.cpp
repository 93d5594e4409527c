// Property lists from outside files: read, written, and the written file read
// again must give the tree first read.
#include <string>

#include "core/plist.h"
#include "fuzz/fuzz.h"

namespace {

// Passes the input through real files, since the Plist calls used here take paths. The target
// writes the input to one temporary file, reads it into a Dictionary, writes that to a second file
// and compares the tree read from there with the first. An unreadable or empty list ends without a
// check.
constexpr size_t kMaxInput = 1 << 20;

bool ReadFile(const std::string &path, Dictionary *dict) {
  Plist *plist = Plist_Create();
  Plist_SetDictionary(plist, dict);
  bool ok = Plist_ReadFile(plist, path.c_str());
  Plist_Release(&plist);
  return ok;
}

} // namespace

KVT_FUZZ_TARGET(plist) {
  if (size > kMaxInput) return 0;
  // Both paths are kept for the whole run; Fuzz_WriteFile truncates, so no tail of a longer
  // earlier input stays behind.
  static const std::string input = Fuzz_TempPath("input.plist");
  static const std::string output = Fuzz_TempPath("output.plist");
  if (!Fuzz_WriteFile(input, data, size)) return 0;
  Dictionary *dict = Dictionary_Create();
  if (ReadFile(input, dict) && Dictionary_GetCount(dict) > 0) {
    Plist *plist = Plist_Create();
    Plist_SetDictionary(plist, dict);
    bool written = Plist_WriteFile(plist, output.c_str());
    Plist_Release(&plist);
    if (written && Fuzz_RoundTripOn()) {
      std::string tree = Fuzz_DescribeTree(dict);
      Dictionary *again = Dictionary_Create();
      bool ok = ReadFile(output, again);
      std::string detail = "input " + Fuzz_Escape(data, size) + "\n  first  " + tree +
                           "\n  again  " + Fuzz_DescribeTree(again);
      FUZZ_CHECK("plist", ok, detail);
      FUZZ_CHECK("plist", Fuzz_DescribeTree(again) == tree, detail);
      Dictionary_Release(&again);
    }
  }
  Dictionary_Release(&dict);
  return 0;
}

// Reading a generated 5 MB manifest-like XML document into a Dictionary tree:
// elements with attributes, text, nested lists and entity references. No XML
// library is among the project's packages, so this measures our reader alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/xml.h"

namespace {

// The memory layer as the program runs it: guarded blocks.
const bool g_guarded = Memory_InitMode(MEMORY_MODE_GUARDED);

std::string MakeDocument(size_t target) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<manifest version=\"4\">\n";
  char text[512];
  for (int i = 0; out.size() < target; i++) {
    std::snprintf(text, sizeof(text),
                  "  <file id=\"f%d\" size=\"%d\" hidden=\"%s\">\n"
                  "    <path>data/pack-%03d/asset-%06d.bin</path>\n"
                  "    <hash type=\"sha256\">%08x%08x%08x%08x</hash>\n"
                  "    <chunks><chunk offset=\"0\"/><chunk offset=\"1048576\"/></chunks>\n"
                  "    <note>Copies &amp; records part %d &lt;main&gt;</note>\n"
                  "  </file>\n",
                  i, 1000 + i * 37, i % 5 == 0 ? "true" : "false", i % 97, i,
                  static_cast<unsigned>(i * 2654435761u), static_cast<unsigned>(i * 40503u),
                  static_cast<unsigned>(i ^ 0x5bd1e995), static_cast<unsigned>(i * 7919u), i);
    out += text;
  }
  out += "</manifest>\n";
  return out;
}

const std::string &Document() {
  static const std::string document = MakeDocument(5 * 1024 * 1024);
  return document;
}

void BM_XmlRead(benchmark::State &state) {
  const std::string &text = Document();
  XML *xml = Xml_Create();
  Dictionary *dict = Dictionary_Create();
  Xml_SetDictionary(xml, dict);
  for (auto _ : state) {
    if (!Xml_ReadBuffer(xml, text.data(), static_cast<int32_t>(text.size()))) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(Dictionary_GetCount(dict));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  Dictionary_Release(&dict);
  Xml_Release(&xml);
}
BENCHMARK(BM_XmlRead)->Unit(benchmark::kMillisecond);

} // namespace

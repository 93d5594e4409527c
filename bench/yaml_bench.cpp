// Reading a generated 5 MB workflow-like YAML document: our reader (into a
// Dictionary tree) against libyaml and libfyaml (events only, and a document
// tree of their own), and our dumper writing the tree back.
//
// The document uses only what all three read alike: block mappings and
// sequences, flow collections, plain, single- and double-quoted scalars,
// folded plain values, anchors and aliases, comments.
#include <benchmark/benchmark.h>

#include <libfyaml.h>
#include <yaml.h>

#include <cstdio>
#include <string>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/nullstream.h"
#include "core/yaml.h"

namespace {

// The memory layer as the program runs it: guarded blocks.
const bool g_guarded = Memory_InitMode(MEMORY_MODE_GUARDED);

void AppendStep(std::string &out, int workflow, int step) {
  char line[256];
  std::snprintf(line, sizeof(line), "      - id: step-%d-%d\n", workflow, step);
  out += line;
  static const char *const kTypes[] = {"http.get", "zip.extract", "process.run", "file.copy",
                                       "registry.set", "notify"};
  out += "        type: ";
  out += kTypes[(workflow + step) % 6];
  out += "\n";
  std::snprintf(line, sizeof(line),
                "        url: https://dl.example.com/packages/%d/part-%d.zip # source\n", workflow,
                step);
  out += line;
  std::snprintf(line, sizeof(line), "        target: '{cache_dir}/part-%d.zip'\n", step);
  out += line;
  std::snprintf(line, sizeof(line), "        size: %d\n        ratio: %d.%02d\n",
                1000 + step * 37, step % 10, (step * 13) % 100);
  out += line;
  out += step % 3 == 0 ? "        enabled: true\n" : "        enabled: false\n";
  out += "        options: *defaults\n";
  std::snprintf(line, sizeof(line),
                "        args: [--quiet, --retries=%d, \"--name=part %d\", 'x y']\n", step % 5,
                step);
  out += line;
  out += "        env:\n";
  out += "          LANG: en_US.UTF-8\n";
  std::snprintf(line, sizeof(line), "          STEP: \"%d\\t%d\"\n", workflow, step);
  out += line;
  out += "        description: Copies the files of this part into place\n";
  out += "          and records them for removal.\n";
  out += "        when: {os: linux, arch: [x86_64, arm64], min: 2.5}\n";
}

std::string MakeDocument(size_t target) {
  std::string out = "# Generated workflow collection\n---\n";
  out += "defaults: &defaults\n  retries: 3\n  timeout: 120.5\n  verbose: false\n";
  out += "workflows:\n";
  int workflow = 0;
  while (out.size() < target) {
    char line[128];
    std::snprintf(line, sizeof(line), "  - name: \"Workflow %d\"\n    id: wf-%d\n", workflow,
                  workflow);
    out += line;
    out += "    steps:\n";
    for (int step = 0; step < 20; step++) AppendStep(out, workflow, step);
    workflow++;
  }
  return out;
}

const std::string &Document() {
  static const std::string document = MakeDocument(5 * 1024 * 1024);
  return document;
}

void BM_YamlRead(benchmark::State &state) {
  const std::string &text = Document();
  YAML *yaml = Yaml_Create();
  Dictionary *dict = Dictionary_Create();
  Yaml_SetDictionary(yaml, dict);
  for (auto _ : state) {
    if (!Yaml_ReadBuffer(yaml, text.data(), static_cast<int32_t>(text.size()))) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(Dictionary_GetCount(dict));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  Dictionary_Release(&dict);
  Yaml_Release(&yaml);
}
BENCHMARK(BM_YamlRead)->Unit(benchmark::kMillisecond);

void BM_YamlDump(benchmark::State &state) {
  const std::string &text = Document();
  YAML *yaml = Yaml_Create();
  Dictionary *dict = Dictionary_Create();
  Yaml_SetDictionary(yaml, dict);
  Yaml_ReadBuffer(yaml, text.data(), static_cast<int32_t>(text.size()));
  std::string out(text.size() * 2, '\0');
  int32_t written = 0;
  for (auto _ : state) {
    if (!Yaml_WriteBuffer(yaml, out.data(), static_cast<int32_t>(out.size()), &written)) {
      state.SkipWithError("dump failed");
      break;
    }
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * written);
  Dictionary_Release(&dict);
  Yaml_Release(&yaml);
}
BENCHMARK(BM_YamlDump)->Unit(benchmark::kMillisecond);

void BM_LibyamlEvents(benchmark::State &state) {
  const std::string &text = Document();
  for (auto _ : state) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char *>(text.data()),
                                 text.size());
    int64_t events = 0;
    bool done = false;
    while (!done) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) {
        state.SkipWithError("libyaml parse failed");
        break;
      }
      done = event.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&event);
      events++;
    }
    yaml_parser_delete(&parser);
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LibyamlEvents)->Unit(benchmark::kMillisecond);

void BM_LibyamlDocument(benchmark::State &state) {
  const std::string &text = Document();
  for (auto _ : state) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char *>(text.data()),
                                 text.size());
    yaml_document_t document;
    if (!yaml_parser_load(&parser, &document)) {
      state.SkipWithError("libyaml load failed");
      yaml_parser_delete(&parser);
      break;
    }
    benchmark::DoNotOptimize(yaml_document_get_root_node(&document));
    yaml_document_delete(&document);
    yaml_parser_delete(&parser);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LibyamlDocument)->Unit(benchmark::kMillisecond);

void BM_LibfyamlEvents(benchmark::State &state) {
  const std::string &text = Document();
  fy_parse_cfg cfg = {};
  cfg.flags = FYPCF_QUIET;
  for (auto _ : state) {
    fy_parser *parser = fy_parser_create(&cfg);
    fy_parser_set_string(parser, text.data(), text.size());
    int64_t events = 0;
    while (fy_event *event = fy_parser_parse(parser)) {
      fy_parser_event_free(parser, event);
      events++;
    }
    fy_parser_destroy(parser);
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LibfyamlEvents)->Unit(benchmark::kMillisecond);

void BM_LibfyamlDocument(benchmark::State &state) {
  const std::string &text = Document();
  fy_parse_cfg cfg = {};
  cfg.flags = FYPCF_QUIET;
  for (auto _ : state) {
    fy_document *document = fy_document_build_from_string(&cfg, text.data(), text.size());
    if (document == nullptr) {
      state.SkipWithError("libfyaml build failed");
      break;
    }
    benchmark::DoNotOptimize(fy_document_root(document));
    fy_document_destroy(document);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LibfyamlDocument)->Unit(benchmark::kMillisecond);

} // namespace

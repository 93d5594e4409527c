// JSON reading and writing on a generated metafile-like document of about
// 20 MB: our reader into a Dictionary tree, with a node callback and no tree,
// from a file and in network-sized pieces; our writer printing the tree. The
// same document goes through RapidJSON (DOM and SAX), simdjson (DOM and
// On-Demand) and nlohmann::json (DOM and SAX), and through their writers.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/streamview.h"

namespace {

// The memory layer as the program runs it: guarded blocks.
const bool g_guarded = Memory_InitMode(MEMORY_MODE_GUARDED);

constexpr size_t kTargetSize = 20u << 20;

void AppendHex(std::string &out, uint64_t seed, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < digits; i++) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    out += kHex[(seed >> 59) & 15];
  }
}

// A repository metafile: product header, then file records with hashes and
// chunk lists, folder records and an alias table.
std::string MakeMetafile() {
  std::string out;
  out.reserve(kTargetSize + (1u << 20));
  out += "{\"format\":\"metafile\",\"version\":4,\"product\":{\"id\":\"kvt-sample\","
         "\"name\":\"Sample Product \\u00e9dition\",\"build\":\"7.2.76\","
         "\"installPath\":\"C:\\\\Program Files\\\\Sample\"},\n\"files\":[\n";
  char text[256];
  uint64_t i = 0;
  while (out.size() < kTargetSize * 9 / 10) {
    if (i > 0) out += ",\n";
    std::snprintf(text, sizeof(text),
                  "{\"path\":\"data/pack-%03llu/asset-%06llu.bin\",\"size\":%llu,"
                  "\"compressedSize\":%llu,\"modified\":\"2024-%02llu-%02lluT10:%02llu:00Z\","
                  "\"sha256\":\"",
                  static_cast<unsigned long long>(i % 97), static_cast<unsigned long long>(i),
                  static_cast<unsigned long long>((i * 7919) % 9000000 + 100),
                  static_cast<unsigned long long>((i * 7919) % 5000000 + 50),
                  static_cast<unsigned long long>(i % 12 + 1),
                  static_cast<unsigned long long>(i % 28 + 1),
                  static_cast<unsigned long long>(i % 60));
    out += text;
    AppendHex(out, i, 64);
    out += "\",\"chunks\":[";
    int chunks = static_cast<int>(i % 4) + 1;
    for (int c = 0; c < chunks; c++) {
      std::snprintf(text, sizeof(text), "%s{\"offset\":%d,\"size\":1048576,\"hash\":\"",
                    c ? "," : "", c * 1048576);
      out += text;
      AppendHex(out, i * 31 + static_cast<uint64_t>(c), 40);
      out += "\"}";
    }
    std::snprintf(text, sizeof(text),
                  "],\"attributes\":{\"executable\":%s,\"hidden\":false,\"ratio\":%.3f},"
                  "\"tags\":%s,\"source\":null}",
                  i % 5 == 0 ? "true" : "false", static_cast<double>(i % 1000) / 997.0,
                  i % 3 == 0 ? "[\"core\",\"lang-fr\"]" : "[]");
    out += text;
    i++;
  }
  out += "\n],\n\"folders\":[";
  for (uint64_t f = 0; f < 2000; f++) {
    std::snprintf(text, sizeof(text), "%s{\"path\":\"data/pack-%03llu\",\"mode\":493}",
                  f ? "," : "", static_cast<unsigned long long>(f));
    out += text;
  }
  out += "],\n\"aliases\":{";
  for (uint64_t a = 0; out.size() < kTargetSize; a++) {
    std::snprintf(text, sizeof(text), "%s\"alias-%06llu\":\"data/pack-%03llu/asset-%06llu.bin\"",
                  a ? "," : "", static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(a % 97), static_cast<unsigned long long>(a));
    out += text;
  }
  out += "}}\n";
  return out;
}

const std::string &Document() {
  static const std::string document = MakeMetafile();
  return document;
}

const std::string &DocumentFile() {
  static const std::string path = [] {
    const char *tmp = std::getenv("TMPDIR");
    std::string name = std::string(tmp != nullptr && tmp[0] ? tmp : "/tmp") + "/kvt-json-bench-" +
                       std::to_string(getpid()) + ".json";
    FILE *file = std::fopen(name.c_str(), "wb");
    std::fwrite(Document().data(), 1, Document().size(), file);
    std::fclose(file);
    return name;
  }();
  return path;
}

struct RemoveFile {
  ~RemoveFile() { std::remove(DocumentFile().c_str()); }
} g_remove_file;

// Milliseconds of one call of fn.
template <typename Fn> double TimeOnce(Fn &&fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Runs fn once before a loop; the first time in the process its time is kept
// in *first: that read takes its memory fresh from the system (page faults,
// costly on a virtual machine), the loop's reads reuse it, as the peers'
// loops do after their first pass.
template <typename Fn> void WarmUp(benchmark::State &state, double *first, Fn &&fn) {
  double ms = TimeOnce(fn);
  if (*first < 0) *first = ms;
  state.counters["process_first_read_ms"] = *first;
}

void SetBytes(benchmark::State &state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Document().size()));
}

// ---- Ours -------------------------------------------------------------------------

void BM_Kvt_ReadTree(benchmark::State &state) {
  const std::string &doc = Document();
  JSON *json = Json_Create();
  Dictionary *dict = Dictionary_Create();
  Json_SetDictionary(json, dict);
  static double first = -1;
  WarmUp(state, &first,
         [&] { Json_ReadBuffer(json, doc.data(), static_cast<int32_t>(doc.size())); });
  for (auto _ : state) {
    if (!Json_ReadBuffer(json, doc.data(), static_cast<int32_t>(doc.size())))
      state.SkipWithError("read failed");
  }
  // What the tree holds: blocks and usable bytes of the memory layer.
  state.counters["tree_blocks"] = static_cast<double>(Memory_GetBlockCount());
  state.counters["tree_MiB"] = static_cast<double>(Memory_GetByteCount()) / (1 << 20);
  SetBytes(state);
  Json_Release(&json);
  Dictionary_Release(&dict);
}

struct Counts {
  int64_t nodes;
  int64_t bytes;
};

bool CountNode(JSON *, void *user, const char *, int32_t, const char *, int32_t length, int64_t,
               int32_t, int32_t, int32_t *) {
  auto *counts = static_cast<Counts *>(user);
  counts->nodes++;
  counts->bytes += length;
  return true;
}

void BM_Kvt_ReadCallback(benchmark::State &state) {
  const std::string &doc = Document();
  JSON *json = Json_Create();
  Counts counts{};
  Json_SetNodeCallback(json, &counts, CountNode);
  for (auto _ : state) {
    counts = {};
    if (!Json_ReadBuffer(json, doc.data(), static_cast<int32_t>(doc.size())))
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(counts);
  }
  state.counters["nodes"] = static_cast<double>(counts.nodes);
  SetBytes(state);
  Json_Release(&json);
}

void BM_Kvt_ReadFileTree(benchmark::State &state) {
  const std::string &path = DocumentFile();
  JSON *json = Json_Create();
  Dictionary *dict = Dictionary_Create();
  Json_SetDictionary(json, dict);
  Json_ReadFile(json, path.c_str()); // memory taken fresh once, outside the loop
  for (auto _ : state) {
    if (!Json_ReadFile(json, path.c_str())) state.SkipWithError("read failed");
  }
  SetBytes(state);
  Json_Release(&json);
  Dictionary_Release(&dict);
}

// Pieces of 64 KiB, one stream view each, as a network end point gets them.
void BM_Kvt_ReadPiecesTree(benchmark::State &state) {
  const std::string &doc = Document();
  JSON *json = Json_Create();
  Dictionary *dict = Dictionary_Create();
  Json_SetDictionary(json, dict);
  StreamView *view = StreamView_Create();
  const size_t piece = 64 * 1024;
  Json_ReadBuffer(json, doc.data(), static_cast<int32_t>(doc.size())); // memory taken fresh once
  for (auto _ : state) {
    Json_Reset(json);
    for (size_t start = 0; start < doc.size(); start += piece) {
      int32_t length = static_cast<int32_t>(std::min(piece, doc.size() - start));
      StreamView_SetBuffer(view, const_cast<char *>(doc.data()) + start, length, length);
      int32_t consumed = 0;
      if (!Json_ReadStreamPart(json, StreamView_GetStream(view), &consumed)) break;
    }
    if (!Json_ReadStreamEnd(json)) state.SkipWithError("read failed");
  }
  SetBytes(state);
  StreamView_Release(&view);
  Json_Release(&json);
  Dictionary_Release(&dict);
}

void BM_Kvt_Write(benchmark::State &state) {
  const std::string &doc = Document();
  JSON *json = Json_Create();
  Dictionary *dict = Dictionary_Create();
  Json_SetDictionary(json, dict);
  Json_ReadBuffer(json, doc.data(), static_cast<int32_t>(doc.size()));
  int32_t length = 0;
  Json_GetWriteLength(json, &length);
  std::string out(static_cast<size_t>(length), '\0');
  for (auto _ : state) {
    int32_t written = 0;
    if (!Json_WriteBuffer(json, out.data(), length, &written)) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["output_bytes"] = length;
  SetBytes(state);
  Json_Release(&json);
  Dictionary_Release(&dict);
}

void BM_Kvt_WriteLength(benchmark::State &state) {
  const std::string &doc = Document();
  JSON *json = Json_Create();
  Dictionary *dict = Dictionary_Create();
  Json_SetDictionary(json, dict);
  Json_ReadBuffer(json, doc.data(), static_cast<int32_t>(doc.size()));
  for (auto _ : state) {
    int32_t length = 0;
    Json_GetWriteLength(json, &length);
    benchmark::DoNotOptimize(length);
  }
  SetBytes(state);
  Json_Release(&json);
  Dictionary_Release(&dict);
}

// ---- RapidJSON ----------------------------------------------------------------------

void BM_RapidJson_Dom(benchmark::State &state) {
  const std::string &doc = Document();
  static double first = -1;
  WarmUp(state, &first, [&] {
    rapidjson::Document d;
    d.Parse(doc.data(), doc.size());
    benchmark::DoNotOptimize(d);
  });
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(doc.data(), doc.size());
    if (d.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(d);
  }
  SetBytes(state);
}

struct RapidCounter : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RapidCounter> {
  int64_t nodes = 0;
  bool Default() {
    nodes++;
    return true;
  }
  bool String(const char *, rapidjson::SizeType, bool) { return Default(); }
  bool Key(const char *, rapidjson::SizeType, bool) { return true; }
  bool RawNumber(const char *, rapidjson::SizeType, bool) { return Default(); }
  bool StartObject() { return Default(); }
  bool StartArray() { return Default(); }
};

void BM_RapidJson_Sax(benchmark::State &state) {
  const std::string &doc = Document();
  for (auto _ : state) {
    rapidjson::Reader reader;
    RapidCounter counter;
    rapidjson::StringStream stream(doc.c_str());
    if (!reader.Parse<rapidjson::kParseNumbersAsStringsFlag>(stream, counter))
      state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(counter.nodes);
  }
  SetBytes(state);
}

void BM_RapidJson_Write(benchmark::State &state) {
  rapidjson::Document d;
  d.Parse(Document().data(), Document().size());
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    d.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  SetBytes(state);
}

// ---- simdjson -----------------------------------------------------------------------

const simdjson::padded_string &Padded() {
  static const simdjson::padded_string padded(Document());
  return padded;
}

void BM_Simdjson_Dom(benchmark::State &state) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(Padded()).get(root) != simdjson::SUCCESS) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
  SetBytes(state);
}

int64_t CountOnDemand(simdjson::ondemand::value value) {
  int64_t nodes = 1;
  switch (value.type()) {
    case simdjson::ondemand::json_type::object:
      for (auto field : value.get_object()) nodes += CountOnDemand(field.value());
      break;
    case simdjson::ondemand::json_type::array:
      for (auto element : value.get_array()) nodes += CountOnDemand(element.value());
      break;
    case simdjson::ondemand::json_type::string: {
      std::string_view text = value.get_string();
      benchmark::DoNotOptimize(text);
      break;
    }
    default: {
      std::string_view raw = value.raw_json_token();
      benchmark::DoNotOptimize(raw);
      break;
    }
  }
  return nodes;
}

// Visits every value, the counterpart of a node callback.
void BM_Simdjson_OnDemand(benchmark::State &state) {
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    simdjson::ondemand::document d = parser.iterate(Padded());
    int64_t nodes = CountOnDemand(d.get_value());
    benchmark::DoNotOptimize(nodes);
  }
  SetBytes(state);
}

void BM_Simdjson_Write(benchmark::State &state) {
  simdjson::dom::parser parser;
  simdjson::dom::element root = parser.parse(Padded());
  for (auto _ : state) {
    std::string out = simdjson::to_string(root);
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state);
}

// ---- nlohmann::json -------------------------------------------------------------------

void BM_Nlohmann_Dom(benchmark::State &state) {
  const std::string &doc = Document();
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(j);
  }
  SetBytes(state);
}

struct NlohmannCounter : nlohmann::json_sax<nlohmann::json> {
  int64_t nodes = 0;
  bool null() override { return ++nodes, true; }
  bool boolean(bool) override { return ++nodes, true; }
  bool number_integer(number_integer_t) override { return ++nodes, true; }
  bool number_unsigned(number_unsigned_t) override { return ++nodes, true; }
  bool number_float(number_float_t, const string_t &) override { return ++nodes, true; }
  bool string(string_t &) override { return ++nodes, true; }
  bool binary(binary_t &) override { return ++nodes, true; }
  bool start_object(std::size_t) override { return ++nodes, true; }
  bool key(string_t &) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return ++nodes, true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override {
    return false;
  }
};

void BM_Nlohmann_Sax(benchmark::State &state) {
  const std::string &doc = Document();
  for (auto _ : state) {
    NlohmannCounter counter;
    if (!nlohmann::json::sax_parse(doc, &counter)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(counter.nodes);
  }
  SetBytes(state);
}

void BM_Nlohmann_Write(benchmark::State &state) {
  nlohmann::json j = nlohmann::json::parse(Document());
  for (auto _ : state) {
    std::string out = j.dump();
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state);
}

} // namespace

BENCHMARK(BM_Kvt_ReadTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kvt_ReadCallback)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kvt_ReadFileTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kvt_ReadPiecesTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJson_Dom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJson_Sax)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Simdjson_Dom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Simdjson_OnDemand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nlohmann_Dom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nlohmann_Sax)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kvt_Write)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kvt_WriteLength)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJson_Write)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Simdjson_Write)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nlohmann_Write)->Unit(benchmark::kMillisecond);

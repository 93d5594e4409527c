// A script call's round trip through the interop registry: Interop_Invoke
// parses the page's JSON, adds the method hash, dispatches to a built-in
// class's invoker and writes the answer as JSON. Beside it, the dispatch of
// an already parsed call alone, so that the parse and write share shows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "core/apigen.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/memstream.h"
#include "core/thread.h"

namespace {

bool CalcInvoke(void *, Dictionary *call, Dictionary *answer) {
  const char *method = nullptr;
  switch (ApiGen_GetMethod(call, "Calc", &method)) {
  case ApiGen_MethodHash("add"): {
    double a = 0, b = 0;
    if (!ApiGen_GetDoubleParameter(call, "Calc", method, "a", false, &a) ||
        !ApiGen_GetDoubleParameter(call, "Calc", method, "b", false, &b))
      return false;
    return Dictionary_SetFloat64(answer, "returnValue", a + b);
  }
  case ApiGen_MethodHash("echo"): {
    const char *text = nullptr;
    if (!ApiGen_GetStringParameter(call, "Calc", method, "text", false, &text)) return false;
    return Dictionary_SetString(answer, "returnValue", text);
  }
  default:
    return false;
  }
}

bool CalcCreate(const char *class_name, char *, int32_t, void *, void *, InteropInvokeFunc *invoke,
                InteropReleaseFunc *, InteropProcessFunc *, void **user_context) {
  if (std::string(class_name) != "Bench.Calc") return false;
  *invoke = CalcInvoke;
  *user_context = nullptr;
  return true;
}

// The registry with one instance, set up once on the benchmark thread (the
// main thread of the registry).
const char *InstanceId() {
  static std::string id = [] {
    Memory_InitMode(MEMORY_MODE_GUARDED);
    Thread_Init();
    EventQueue_InitGlobal();
    Interop_Init();
    Interop_RegisterBuiltin("/opt/bench/calc", nullptr, nullptr, CalcCreate, nullptr, nullptr);
    char buffer[INTEROP_INSTANCE_ID_SIZE] = "";
    Interop_CreateObject("Bench.Calc", buffer, sizeof(buffer), nullptr, nullptr, nullptr);
    return std::string(buffer);
  }();
  return id.c_str();
}

void RoundTrip(benchmark::State &state, const char *call) {
  const char *id = InstanceId();
  MemStream *stream = MemStream_Create();
  MemStream_SetAutoGrow(stream, true);
  for (auto _ : state) {
    bool ok = Interop_Invoke(id, call, stream);
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("invoke failed");
  }
  state.SetItemsProcessed(state.iterations());
  MemStream_Release(&stream);
}

void BM_Interop_Invoke_Add(benchmark::State &state) {
  RoundTrip(state, R"({"method": "add", "a": 20, "b": 22.5})");
}
BENCHMARK(BM_Interop_Invoke_Add);

void BM_Interop_Invoke_Echo(benchmark::State &state) {
  RoundTrip(state, R"({"method": "echo", "text": "a page's string of some forty bytes"})");
}
BENCHMARK(BM_Interop_Invoke_Echo);

// Dispatch alone: the call parsed once, the hash added and the invoker run.
void BM_Interop_DispatchInvoke_Add(benchmark::State &state) {
  const char *id = InstanceId();
  Dictionary *root = Dictionary_Create();
  JSON *reader = Json_Create();
  Json_SetDictionary(reader, root);
  Json_ReadString(reader, R"({"method": "add", "a": 20, "b": 22.5})");
  Json_Release(&reader);
  Dictionary *call = Dictionary_Unwrap(root);
  Dictionary *answer = Dictionary_Create();
  for (auto _ : state) {
    bool ok = Interop_DispatchInvoke(id, call, answer);
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("dispatch failed");
  }
  state.SetItemsProcessed(state.iterations());
  Dictionary_Release(&answer);
  Dictionary_Release(&root);
}
BENCHMARK(BM_Interop_DispatchInvoke_Add);

} // namespace

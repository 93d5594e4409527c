// "RepositoryFileCheck" over a set of 100,000 small files in 100 folders,
// its metafile listing every name, size and modification time, against
// `find DIR -type f -printf '%s %T@\n'` over the same tree: both look at
// every file once, ours also reads and decodes the metafile.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/side_by_side.h"
#include "bench/workflow_runtime.h"

namespace {

// Builds a temporary tree and a matching JSON metafile once, then times two readers of it. One
// loads a workflow document, queues its "run" event and pumps the runtime until a callback reports
// the end; the other runs find as a tool. Both take their paths from the shared site, which must
// exist before either benchmark starts.
constexpr int kFolders = 100;
constexpr int kPerFolder = 1000;

struct Site {
  std::string root;
  std::string tree;
  std::string metafile;
  WorkflowRuntime runtime{};

  Site() {
    char pattern[] = "/tmp/kvt-filecheck-XXXXXX";
    // mkdtemp rewrites the X characters in place, so the pattern has to be a writable array.
    root = mkdtemp(pattern);
    tree = root + "/set";
    metafile = root + "/metafile.json";
    mkdir(tree.c_str(), 0755);
    std::string json = "{\"files\": [";
    bool first = true;
    for (int folder = 0; folder < kFolders; ++folder) {
      std::string dir = "d" + std::to_string(folder);
      mkdir((tree + "/" + dir).c_str(), 0755);
      for (int file = 0; file < kPerFolder; ++file) {
        std::string name = dir + "/f" + std::to_string(file) + ".dat";
        std::string path = tree + "/" + name;
        // Sizes run from 0 to 96 bytes: d2/f5 gets (2 * 7 + 5) % 97 = 19, while d0/f0 is empty.
        std::string bytes(static_cast<size_t>((folder * 7 + file) % 97), 'x');
        FILE *out = std::fopen(path.c_str(), "wb");
        // A file that cannot be opened gets no metafile entry either, and first stays unchanged,
        // so the commas remain correct.
        if (out == nullptr) continue;
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
        struct stat info {};
        // Read after fclose has flushed the bytes, so the recorded size and time are the final
        // ones.
        stat(path.c_str(), &info);
        json += std::string(first ? "" : ",") + "{\"name\": \"" + name + "\", \"size\": " +
                std::to_string(info.st_size) + ", \"mtime\": " + std::to_string(info.st_mtime) + "}";
        first = false;
      }
    }
    json += "]}";
    FILE *out = std::fopen(metafile.c_str(), "wb");
    if (out != nullptr) {
      std::fwrite(json.data(), 1, json.size(), out);
      std::fclose(out);
    }
  }
  // Members are destroyed after this body, so the runtime is still alive while the tree is
  // removed.
  ~Site() { SideBySide_RemoveTree(root); }
};

Site *g_site = nullptr;

void BM_FileCheck_Ours(benchmark::State &state) {
  std::string doc = "{\"run\": {\"type\": \"RepositoryFileCheck\", \"metafile\": \"" + g_site->metafile +
                    "\", \"path\": \"" + g_site->tree +
                    "\", \"authenticate\": false, \"notValid\": \"bad\"}, "
                    "\"bad\": {\"type\": \"Error\"}}";
  for (auto _ : state) {
    Workflow *workflow = Workflow_Create();
    Workflow_AddBuiltinTaskTypes(workflow);
    Workflow_LoadJson(workflow, doc.c_str(), static_cast<int32_t>(doc.size()), false);
    bool done = false;
    // The callback writes through a pointer to this stack variable, so the frame must not be left
    // before it has run.
    Workflow_QueueEvent(workflow, "run", nullptr, &done,
                        [](Workflow *, void *user, Dictionary *) { *static_cast<bool *>(user) = true; });
    while (!done) {
      // The worker does the work: the main thread only waits for its end.
      if (!EventQueue_WaitForDue(nullptr, 5)) usleep(1000);
      WorkflowRuntime_Pass();
    }
    Workflow_RemoveAllTasks(workflow);
    Workflow_Release(&workflow);
    // These passes, like creating and loading the workflow, fall inside the timed loop and count
    // towards our time.
    for (int i = 0; i < 3; i++) WorkflowRuntime_Pass();
  }
  state.counters["files"] = kFolders * kPerFolder;
}
BENCHMARK(BM_FileCheck_Ours)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileCheck_Find(benchmark::State &state) {
  for (auto _ : state) {
    if (!SideBySide_RunTool({"find", g_site->tree, "-type", "f", "-printf", "%s %T@\n"}))
      state.SkipWithError("find failed");
  }
  state.counters["files"] = kFolders * kPerFolder;
}
BENCHMARK(BM_FileCheck_Find)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

class Reporter : public SideBySideReporter {
public:
  void PrintSummary() override {
    double ours = 0, peer = 0;
    // Above 1 means ours is faster: 200 ms against find's 100 ms prints 0.50x.
    if (Pair("BM_FileCheck_Ours", "BM_FileCheck_Find", &ours, &peer))
      std::printf("RepositoryFileCheck speed relative to find: %.2fx (ours %.1f ms, find %.1f ms)\n",
                  peer / ours, ours, peer);
  }
};

} // namespace

int main(int argc, char **argv) {
  Reporter reporter;
  return SideBySide_Main(argc, argv, 5, &g_site, &reporter);
}

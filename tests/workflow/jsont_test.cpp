// The JSON task types from real workflows: documents read from files, from
// a real HTTP server on 127.0.0.1 and from the task's own "content"; what
// JSONWrite saves is read back by python3's json module.
#include "workflow/jsont.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/core.h"
#include "core/ioworker.h"
#include "core/json.h"
#include "core/linux/platform.h"
#include "tests/support/process_memory.h"
#include "tests/support/python_tool.h"
#include "tests/support/temp_home.h"
#include "tests/workflow/doctask_fixture.h"

namespace {

const char kServer[] = R"({"server": {"port": 8080, "name": "main", "tls": true,
  "hosts": ["a", "b"], "limits": {"rate": 2.5}}, "empty": null})";

using JsonTasks = DocTaskFixture;

struct ReadCase {
  std::string source; // the source arguments
  const char *keys;   // the key arguments
  const char *ran;
  const char *error;
  const char *status; // held by the status payloads together
};

TEST_F(JsonTasks, JsonReadPublishesItemsOfAnyKindFromEverySource) {
  std::string file = harness.WriteFile("server.json", kServer);
  PythonServer server;
  ASSERT_TRUE(Python_StartFileServer(&server, harness.home.path()));
  std::string path = "path: " + Quoted(file);
  const ReadCase cases[] = {
      {path, "key: server.port", "read", "", "port:8080"},
      {path, "keys: [server.name, server.tls, server.limits.rate]", "read", "",
       "name:\"main\"} {tls:true} {rate:2.5}"},
      {path, "key: server.hosts", "read", "", "hosts:[\"a\",\"b\"]"},
      {path, "key: server.hosts[1]", "read", "", "\"b\""},
      {path, "key: server.limits", "read", "", "limits:{rate:2.5}"},
      {path, "keys: [server.port, server.missing]", "notRead", "", "port:8080"},
      {"url: " + Quoted(server.Url("/server.json")) + ", authenticate: false", "key: server.port", "read", "", "port:8080"},
      {"url: " + Quoted(server.Url("/server.json")) + ", path: /nonexistent, authenticate: false",
       "key: server.name", "read", "", "name:\"main\""},
      {"content: {server: {port: 9}}", "key: server.port", "read", "", "port:9"},
      {"content: '{\"server\": {\"port\": 10}}'", "key: server.port", "read", "", "port:10"},
      {path, "other: 1", "", "Task_Error_MissingArg", ""},
  };
  for (const ReadCase &c : cases) {
    SCOPED_TRACE(c.source + " " + c.keys);
    DocRun run = RunTask("JSONRead", c.source + ", " + c.keys);
    EXPECT_EQ(run.ran, c.ran);
    ExpectResult(run, c.error);
    EXPECT_NE(run.status.find(c.status), std::string::npos) << run.status;
  }
  EXPECT_GE(Logged("Key found - server.port"), 1);
  EXPECT_GE(Logged("Key not found - server.missing"), 1);
  EXPECT_GE(Logged("key/keys argument not defined"), 1);
}

// Malformed and hostile documents fail as "Json_Error_Open", from a file
// and from the server alike, and never crash the program.
TEST_F(JsonTasks, JsonReadOfBadDocumentsFailsToOpen) {
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  std::string deep_objects;
  for (int i = 0; i < 10000; i++) deep_objects += "{\"a\":";
  deep_objects += "1" + std::string(10000, '}');
  harness.WriteFile("deep.json", deep);
  harness.WriteFile("deepobjects.json", deep_objects);
  harness.WriteFile("malformed.json", "{\"server\": {\"port\": 80,}");
  harness.WriteFile("cut.json", "{\"server\": ");
  ASSERT_EQ(0, system(("mkdir -p '" + Path("folder.json") + "'").c_str()));
  PythonServer server;
  ASSERT_TRUE(Python_StartFileServer(&server, harness.home.path()));
  const struct {
    std::string source;
    const char *error;
  } cases[] = {
      {"path: " + Quoted(Path("deep.json")), "Json_Error_Open"},
      {"path: " + Quoted(Path("deepobjects.json")), "Json_Error_Open"},
      {"path: " + Quoted(Path("malformed.json")), "Json_Error_Open"},
      {"path: " + Quoted(Path("cut.json")), "Json_Error_Open"},
      {"path: " + Quoted(Path("folder.json")), "Json_Error_Open"},
      {"path: " + Quoted(Path("missing.json")), "Json_Error_Open"},
      // A fetch adds its own ids ("Json_Error_Open" only when it added none).
      {"url: " + Quoted(server.Url("/deepobjects.json")), "WebGet_Error"},
      {"url: " + Quoted(server.Url("/malformed.json")), "WebGet_Error"},
      {"url: " + Quoted(server.Url("/missing.json")), "WebGet_Error"},
      {"url: " + Quoted("http://127.0.0.1/" + std::string(9000, 'a')), "Task_Error_InvalidArg"},
      {"content: \"{bad\"", "Json_Error_Open"},
      {"name: x", "Task_Error_MissingArg"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.source.substr(0, 100));
    DocRun run = RunTask("JSONRead", c.source + ", key: server.port, authenticate: false");
    EXPECT_EQ(run.ran, "");
    ExpectResult(run, c.error);
  }
  EXPECT_EQ(Logged("path/content argument not defined"), 1);
  EXPECT_GE(Logged("Url is too long - truncated"), 1);
}

const char kJsonRead[] = R"(
import json, sys
print(json.dumps(json.load(open(sys.argv[1])), sort_keys=True))
)";

TEST_F(JsonTasks, JsonWriteSetsValuesInTheirKindsThatPythonReadsBack) {
  struct WriteCase {
    const char *file; // existing content, or NULL
    const char *args;
    const char *python;
  };
  const WriteCase cases[] = {
      {nullptr, "key: a.b.c, value: 1", R"({"a": {"b": {"c": 1}}})"},
      {nullptr, "keyValuePairs: {flag: true, ratio: 2.5, name: \"{this.name}!\", big: 3000000000}",
       R"({"big": 3000000000, "flag": true, "name": "doc1!", "ratio": 2.5})"},
      // A List value is left out, without an error.
      {R"({"keep": [1, 2], "x": {"y": 0}})", "keyValuePairs: {keep: [9], x.y: \"new\"}",
       R"({"keep": [1, 2], "x": {"y": "new"}})"},
      {R"({"a": 1})", "key: b, value: [1, 2]", R"({"a": 1})"},
  };
  int i = 0;
  for (const WriteCase &c : cases) {
    SCOPED_TRACE(c.args);
    std::string file = Path("write" + std::to_string(i++) + ".json");
    if (c.file != nullptr) WriteTextFile(file, c.file);
    DocRun run = RunTask("JSONWrite", "path: " + Quoted(file) + ", " + c.args);
    ExpectResult(run, "");
    EXPECT_EQ(PythonRead(kJsonRead, file), c.python);
  }
  // Indented by four spaces per level.
  EXPECT_NE(ReadTextFile(Path("write0.json")).find("\n        \"b\": {\n            \"c\": 1"),
            std::string::npos)
      << ReadTextFile(Path("write0.json"));
}

TEST_F(JsonTasks, JsonWriteOverAnUnreadableFileOrWithoutPairsWritesNothing) {
  std::string deep;
  for (int i = 0; i < 10000; i++) deep += "{\"a\":";
  deep += "1" + std::string(10000, '}');
  const struct {
    const char *name;
    std::string content; // "" for no file
    const char *args;
    const char *error;
  } cases[] = {
      {"malformed.json", "{\"a\": 1", "key: a, value: 2", "Json_Error_Open"},
      {"text.json", "<a/>", "key: a, value: 2", "Json_Error_Open"},
      {"deep.json", deep, "key: a, value: 2", "Json_Error_Open"},
      {"array.json", "[1, 2]", "key: a, value: 2", "Json_Error_Write"},
      {"new.json", "", "other: 1", "Task_Error_MissingArg"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = Path(c.name);
    if (!c.content.empty()) WriteTextFile(file, c.content);
    DocRun run = RunTask("JSONWrite", "path: " + Quoted(file) + ", " + c.args);
    ExpectResult(run, c.error);
    EXPECT_EQ(ReadTextFile(file), c.content);
  }
  ASSERT_EQ(0, system(("mkdir -p '" + Path("folder.json") + "'").c_str()));
  ExpectResult(RunTask("JSONWrite", "path: " + Quoted(Path("folder.json")) + ", key: a, value: 1"),
               "Json_Error_Open");
}

// The I/O pool the host runs with, for the life of a test.
struct IOPool {
  IOPool() { IOWorker_Init(); }
  ~IOPool() { IOWorker_Uninit(); }
};

// A document that is one 2 GiB string (a sparse file: its text starts a
// string that the rest of the file's bytes would fill) is refused by its
// size before a byte of it is read: the task fails at once with the reason
// in the log, the memory of the document is never taken, and the read runs
// on a worker of the pool, not on the main thread.
TEST_F(JsonTasks, JsonReadOfATwoGigabyteDocumentFailsAtOnceOnAWorker) {
  IOPool pool;
  const std::string head = R"({"server": {"port": 1}, "pad": ")";
  std::string path = Path("huge.json");
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(ftruncate(fd, int64_t{2} << 30), 0);
  close(fd);
  uint32_t flags = Debug_Flags();
  Debug_SetFlags(flags | DEBUG_FLAG_THREAD);
  std::ofstream("/proc/self/clear_refs") << "5";
  int64_t before = ProcessMemory_StatusBytes("VmRSS:");
  DocRun run = RunTask("JSONRead", "path: " + Quoted(path) + ", key: server.port");
  int64_t growth = ProcessMemory_StatusBytes("VmHWM:") - before;
  Debug_SetFlags(flags);
  EXPECT_EQ(run.ran, "");
  ExpectResult(run, "Json_Error_Open");
  EXPECT_LT(growth, int64_t{64} << 20);
  EXPECT_GE(Logged("Unable to read file (" + path + "): TooLarge"), 1);
  std::vector<std::string> lines = flow->LogLines("Document too large (2147483648 bytes");
  ASSERT_EQ(lines.size(), 1u);
  char main_thread[16];
  snprintf(main_thread, sizeof(main_thread), "T%X ", Platform_GetCurrentThreadId());
  EXPECT_NE(lines[0].find(" T"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find(main_thread), std::string::npos) << lines[0];
  unlink(path.c_str());
}

} // namespace

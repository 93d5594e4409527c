// The web engine and its script runtime are loaded at their first use, not
// linked: real runs of kvthost under the dynamic loader's own trace
// (LD_DEBUG=files, one file per process) show which process maps which
// library and why. The headless roles map neither; a proxy
// auto-configuration child alone maps the runtime; a run that opens a
// window loads the engine itself (the runtime comes with it); and a run
// whose engine library is missing or foreign fails to start with the
// loader's reason instead of crashing.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/exe_tools.h"
#include "tests/support/host_process.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_home.h"
#include "tests/support/xvfb_display.h"

namespace {

const char kEngine[] = "libwebkit2gtk-4.1.so.0";
const char kRuntime[] = "libjavascriptcoregtk-4.1.so.0";

bool Contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// The loader's line for a library it mapped: how it came ("needed by X", a
// dependency of X; "dynamically loaded by X", asked for at run time), or ""
// when the process never mapped it.
std::string HowMapped(const std::string &trace, const std::string &library) {
  std::string key = "file=" + library + " [0];  ";
  for (size_t at = trace.find(key); at != std::string::npos; at = trace.find(key, at + 1)) {
    size_t start = at + key.size();
    size_t end = trace.find('\n', start);
    std::string rest = trace.substr(start, end == std::string::npos ? end : end - start);
    if (rest.rfind("needed by", 0) == 0 || rest.rfind("dynamically loaded by", 0) == 0) return rest;
  }
  return "";
}

class HostEngineTest : public ::testing::Test {
protected:
  // Runs the program with the loader's trace on; traces_ holds each of the
  // run's processes' by pid, pid_ is the program's own.
  HostProcessResult Traced(HostProcessRun run) {
    std::string folder = home_.Join("trace-" + std::to_string(runs_++));
    EXPECT_TRUE(std::filesystem::create_directories(folder));
    run.program = KVT_HOST_PROGRAM;
    run.set.push_back("LD_DEBUG=files");
    run.set.push_back("LD_DEBUG_OUTPUT=" + folder + "/ld");
    run.started = [this](int pid) { pid_ = pid; };
    HostProcessResult result = HostProcess_Run(run);
    traces_.clear();
    if (DIR *dir = opendir(folder.c_str())) {
      while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.rfind("ld.", 0) == 0)
          traces_[std::atoi(name.c_str() + 3)] = ReadTextFile(folder + "/" + name);
      }
      closedir(dir);
    }
    return result;
  }
  const std::string &Own() { return traces_[pid_]; }

  // A skin whose self-update runs flow.
  std::string UpdateSkin(const std::string &name, const std::string &flow) {
    std::string dir = home_.Join(name);
    EXPECT_TRUE(std::filesystem::create_directories(dir));
    WriteTextFile(dir + "/app.json", R"({"name": "KvtEngine", "allowMultiple": true})");
    WriteTextFile(dir + "/selfupdate.yaml", flow);
    return dir;
  }

  // A copy of the hello sample whose page ends the run with code.
  std::string HelloSkin(const std::string &name, int code) {
    std::string dir = home_.Join(name);
    EXPECT_TRUE(Tool_Run({"cp", "-r", KVT_SAMPLES_DIR + std::string("/hello"), dir}));
    std::string main = ReadTextFile(dir + "/main.json");
    main.insert(main.find("index.html") + 10, "?code=" + std::to_string(code));
    WriteTextFile(dir + "/main.json", main);
    return dir;
  }

  static HostProcessRun Headless(std::vector<std::string> arguments) {
    HostProcessRun run;
    run.arguments = std::move(arguments);
    run.unset = {"DISPLAY", "http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                 "ALL_PROXY"};
    return run;
  }

  static HostProcessRun OnDisplay(std::vector<std::string> arguments) {
    HostProcessRun run;
    run.arguments = std::move(arguments);
    run.set = HostProcess_DisplayEnvironment();
    return run;
  }

  static std::string DeveloperLog() {
    return ReadTextFile(std::string(getenv("XDG_DATA_HOME")) + "/Kavrel Works/host.developer.log");
  }

  TempHome home_;
  int runs_ = 0;
  int pid_ = -1;
  std::map<int, std::string> traces_;
};

} // namespace

TEST_F(HostEngineTest, TheHeadlessRolesMapNeitherTheEngineNorItsScriptRuntime) {
  std::string skin = UpdateSkin("update", "apply:\n  type: End\n  exitCode: 5\n");
  struct Case {
    const char *name;
    std::vector<std::string> arguments;
    int code;
  } cases[] = {
      {"version", {"--version"}, 0},
      {"self-update", {"--skin=" + skin, "--wfselfupdate", "--debug"}, 5},
      // A worker whose peer is gone ends at once, having started all the same.
      {"worker", {"--wfworker", "--wfendpoint=http://127.0.0.1:9/x"}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HostProcessResult result = Traced(Headless(c.arguments));
    ASSERT_TRUE(result.exited) << result.signal << result.err;
    EXPECT_EQ(result.code, c.code) << result.err;
    // The trace is the program's: the toolkit it links is in it.
    EXPECT_TRUE(Contains(HowMapped(Own(), "libgtk-3.so.0"), "needed by")) << Own().substr(0, 2000);
    for (const auto &[pid, trace] : traces_) {
      EXPECT_EQ(HowMapped(trace, kEngine), "") << "process " << pid;
      EXPECT_EQ(HowMapped(trace, kRuntime), "") << "process " << pid;
    }
  }
}

TEST_F(HostEngineTest, OnlyTheChildThatRunsAProxyScriptLoadsTheScriptRuntime) {
  // The script names the test server as the proxy, which then gets the
  // request in its absolute form: the script's answer was used.
  HttpTestServer proxy;
  const std::string url = "http://kvt-origin.test/file.txt";
  HttpTestResponse served;
  served.body = "served";
  proxy.SetResponse(url, served);
  std::string pac = home_.Join("proxy.pac");
  WriteTextFile(pac, "function FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:" +
                         std::to_string(proxy.port()) + "'; }");
  std::string fetched = home_.Join("file.got");
  std::string skin = UpdateSkin(
      "pac", "apply:\n  type: Download\n  url: \"" + url + "\"\n  outputPath: \"" + fetched +
                 "\"\n  success: good\n  failure: bad\n"
                 "good:\n  type: End\n  exitCode: 4\nbad:\n  type: End\n  exitCode: 6\n");
  HostProcessResult result = Traced(
      Headless({"--skin=" + skin, "--wfselfupdate", "--debug", "--proxy-wpad=file://" + pac}));
  ASSERT_TRUE(result.exited) << result.signal << result.err;
  EXPECT_EQ(result.code, 4) << result.err << DeveloperLog();
  EXPECT_EQ(ReadTextFile(fetched), "served");
  ASSERT_GE(proxy.RequestCount(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, url);
  EXPECT_EQ(HowMapped(Own(), kRuntime), "");
  int children = 0;
  for (const auto &[pid, trace] : traces_) {
    EXPECT_EQ(HowMapped(trace, kEngine), "") << "process " << pid;
    if (pid == pid_ || HowMapped(trace, kRuntime).empty()) continue;
    EXPECT_TRUE(Contains(HowMapped(trace, kRuntime), "dynamically loaded by"))
        << HowMapped(trace, kRuntime);
    children++;
  }
  EXPECT_GE(children, 1);
}

TEST_F(HostEngineTest, AWindowLoadsTheEngineItselfAndTheScriptRuntimeComesWithIt) {
  ASSERT_NE(XvfbDisplay_Shared(false), nullptr);
  HostProcessResult result = Traced(OnDisplay({"--skin=" + HelloSkin("hello", 4), "--debug"}));
  ASSERT_TRUE(result.exited) << result.signal << result.err;
  EXPECT_EQ(result.code, 4) << result.err << DeveloperLog();
  std::string engine = HowMapped(Own(), kEngine);
  EXPECT_TRUE(Contains(engine, "dynamically loaded by")) << engine;
  std::string runtime = HowMapped(Own(), kRuntime);
  EXPECT_TRUE(Contains(runtime, "needed by") && Contains(runtime, kEngine)) << runtime;
}

TEST_F(HostEngineTest, WithoutItsEngineLibraryTheStartFailsWithTheLoadersReason) {
  ASSERT_NE(XvfbDisplay_Shared(false), nullptr);
  struct Case {
    const char *library; // what the test build loads in the engine's place
    const char *reason;
  } cases[] = {
      {"libkvt-no-such-engine.so.0",
       "libkvt-no-such-engine.so.0: cannot open shared object file: No such file or directory"},
      {"libz.so.1", "libz.so.1: undefined symbol: webkit_get_major_version"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.library);
    HostProcessRun run = OnDisplay({"--skin=" + HelloSkin(std::string("noengine-") + c.library, 4),
                                    "--debug"});
    run.set.push_back(std::string("KVT_TEST_WEBKIT_LIBRARY=") + c.library);
    HostProcessResult result = Traced(run);
    std::string log = DeveloperLog();
    EXPECT_FALSE(result.killed);
    ASSERT_TRUE(result.exited) << result.signal << result.err << log;
    EXPECT_EQ(result.code, 1) << result.err << log;
    EXPECT_EQ(result.err.rfind("kvthost: Native webview failed to load (", 0), 0u) << result.err;
    EXPECT_TRUE(Contains(result.err, c.reason)) << result.err;
    EXPECT_TRUE(Contains(log, std::string("Web engine - WebKitGTK cannot be loaded: "))) << log;
    EXPECT_TRUE(Contains(log, c.reason)) << log;
    EXPECT_EQ(HowMapped(Own(), kEngine), "");
  }
}

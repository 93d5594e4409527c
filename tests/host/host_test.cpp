// The host program's roles and options: the option tables and the hand-over
// document as functions, then real processes of kvthost (under a private X
// server where a window opens), as the tests' unprivileged user where a
// role depends on not being root.
#include "host/host.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/eventqueue.h"
#include "core/executable.h"
#include "core/linux/apptrack.h"
#include "core/thread.h"
#include "skin/skinapp.h"
#include "workflow/workflowapp.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/host_process.h"
#include "tests/support/proxy_peers.h"
#include "tests/support/temp_home.h"
#include "tests/support/xvfb_display.h"

namespace {

bool Contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

class HostOptionsTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(Core_Init(home_.Join("host.log").c_str(), "1.0", 0));
    Executable_Init();
  }
  void TearDown() override {
    Executable_Uninit();
    Core_Uninit();
  }
  TempHome home_;
};

} // namespace

TEST_F(HostOptionsTest, ForwardingKindsFormOneTable) {
  struct Case {
    const char *name;
    bool engine_child, sandboxed_child, crash_reporter, restart;
  } cases[] = {
      {"append", true, true, true, true},
      {"debug", true, true, true, true},
      {"debugdir", true, false, true, true},
      {"debugfile", true, false, true, true},
      {"debugfileid", true, true, false, false},
      {"verbose", true, true, true, true},
      {"skin", false, false, true, true},
      {"skinserver", false, false, true, true},
      {"proxy", false, false, false, true},
      {"wfendpoint", false, false, false, false},
      {"wfworker", false, false, false, false},
      {"wfselfupdate", false, false, false, false},
      {"foo", false, false, false, true},
      {"", false, false, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Host_ShouldForwardOption(c.name, HOST_FORWARD_ENGINE_CHILD), c.engine_child);
    EXPECT_EQ(Host_ShouldForwardOption(c.name, HOST_FORWARD_SANDBOXED_CHILD), c.sandboxed_child);
    EXPECT_EQ(Host_ShouldForwardOption(c.name, HOST_FORWARD_CRASH_REPORTER), c.crash_reporter);
    EXPECT_EQ(Host_ShouldForwardOption(c.name, HOST_FORWARD_RESTART), c.restart);
    EXPECT_TRUE(Host_ShouldForwardOption(c.name, 7));
  }
  // Names are matched whole: a prefix or a longer name is another option.
  EXPECT_TRUE(Host_IsHostOption("ie"));
  EXPECT_FALSE(Host_IsHostOption("i"));
  EXPECT_FALSE(Host_IsHostOption("iex"));
  EXPECT_FALSE(Host_IsHostOption("Skin"));
  EXPECT_TRUE(SkinApp_IsSkinOption("devserver"));
  EXPECT_TRUE(WorkflowApp_IsWorkflowOption("maxdays"));
  EXPECT_FALSE(WorkflowApp_IsWorkflowOption("wfendpoint"));
}

TEST_F(HostOptionsTest, SecondStartHandsOverOnlyOptionsNoModuleReads) {
  struct Case {
    std::string line;
    bool sent;
    std::string document;
  } cases[] = {
      {"kvthost", false, ""},
      {"kvthost --debug --skin=/x --cef --wfworker bar", false, ""},
      {"kvthost --foo=1 --debug", true, R"({"args":["--foo=1"]})"},
      {"kvthost bar -x --verbose \"--say=a \\\"b\\\"\"", true, R"({"args":["-x","--say=a \"b\""]})"},
      // The first token is the program, whatever it looks like.
      {"--foo --bar", true, R"({"args":["--bar"]})"},
      {"kvthost --" + std::string(5000, 'o'), false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    char out[HOST_FORWARD_TEXT_SIZE];
    EXPECT_EQ(Host_BuildForwardDocument(c.line.c_str(), out, sizeof(out)), c.sent);
    EXPECT_EQ(out, c.document);
  }
}

TEST(HostOs, KernelsFromFiveTenOnAreSupported) {
  struct Case {
    const char *release;
    bool supported;
  } cases[] = {
      {"5.9", false},        {"5.9.16-amd64", false}, {"4.19.0-21-amd64", false},
      {"5.10", true},        {"5.10.0-26-amd64", true}, {"6.1.0-13-amd64", true},
      {"10.0", true},        {"", true},              {"garbage", true},
      {"5", true},           {"5.x", true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(Host_IsKernelReleaseSupported(c.release), c.supported) << c.release;
}

// ---- Real processes --------------------------------------------------------------------

namespace {

const char kSamples[] = KVT_SAMPLES_DIR;

// A folder the unprivileged user can read, and a home it owns.
class HostProcessTest : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = home_.Join("open");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    chmod(home_.path().c_str(), 0755);
    user_home_ = root_ + "/home";
    ASSERT_EQ(mkdir(user_home_.c_str(), 0700), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(user_home_.c_str(), UnprivilegedUid(), UnprivilegedGid()), 0);
    }
  }

  // A skin folder holding the files given.
  std::string MakeSkin(const std::string &name,
                       const std::vector<std::pair<std::string, std::string>> &files) {
    std::string dir = root_ + "/" + name;
    mkdir(dir.c_str(), 0755);
    for (const auto &file : files) WriteTextFile(dir + "/" + file.first, file.second);
    return dir;
  }

  // A copy of the hello sample whose page asks for the exit code given.
  std::string HelloSkin(const std::string &name, int code) {
    std::string dir = root_ + "/" + name;
    EXPECT_TRUE(Tool_Run({"cp", "-r", kSamples + std::string("/hello"), dir}));
    std::string main = ReadTextFile(dir + "/main.json");
    size_t at = main.find("index.html");
    main.insert(at + 10, "?code=" + std::to_string(code));
    WriteTextFile(dir + "/main.json", main);
    return dir;
  }

  // The environment of a user whose folders are all below its home.
  std::vector<std::string> UserFolders() {
    return {"HOME=" + user_home_,
            "XDG_DATA_HOME=" + user_home_ + "/.local/share",
            "XDG_CONFIG_HOME=" + user_home_ + "/.config",
            "XDG_STATE_HOME=" + user_home_ + "/.local/state",
            "XDG_CACHE_HOME=" + user_home_ + "/.cache",
            "XDG_RUNTIME_DIR=" + user_home_ + "/run"};
  }

  // A stand-in for the elevation command: records its arguments, one a line.
  // The host launches the elevation command and ends without waiting for
  // it, so the script writes aside and renames: the list appears whole.
  std::string Recorder() {
    std::string script = root_ + "/elevate.sh";
    std::string list = user_home_ + "/elevated.txt";
    WriteTextFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + list +
                              ".part\" && mv \"" + list + ".part\" \"" + list + "\"\n");
    chmod(script.c_str(), 0755);
    return script;
  }

  // Waits for the elevation command's list (a minute at most) and takes it,
  // so that the next start records afresh.
  std::vector<std::string> Recorded() {
    std::string path = user_home_ + "/elevated.txt";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (access(path.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::string> lines;
    std::string text = ReadTextFile(path);
    unlink(path.c_str());
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(text.substr(start, end - start));
    return lines;
  }

  std::string Log() {
    return ReadTextFile(user_home_ + "/.local/share/Kavrel Works/host.developer.log");
  }

  TempHome home_;
  std::string root_;
  std::string user_home_;
};

// "WebKitGTK <major>.<minor>.<micro>" of the library the program runs.
std::string WebKitVersion() {
  return "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

HostProcessRun Host(std::vector<std::string> arguments) {
  HostProcessRun run;
  run.program = KVT_HOST_PROGRAM;
  run.arguments = std::move(arguments);
  run.unset = {"DISPLAY"};
  return run;
}

// Runs on the tests' display with its environment; *log is the run's
// developer log.
HostProcessResult RunWithDisplay(HostProcessRun run, std::string *log) {
  run.unset.clear();
  run.set = HostProcess_DisplayEnvironment();
  HostProcessResult result = HostProcess_Run(run);
  *log = ReadTextFile(std::string(getenv("XDG_DATA_HOME")) + "/Kavrel Works/host.developer.log");
  return result;
}

// Runs a skin with that engine option on the tests' display until it exits
// with code; *log is the host's developer log either way.
::testing::AssertionResult RunOnDisplay(const std::string &skin, int code, const char *engine,
                                        std::string *log) {
  HostProcessResult result = RunWithDisplay(Host({"--skin=" + skin, "--debug", engine}), log);
  if (result.killed || !result.exited || result.code != code)
    return ::testing::AssertionFailure() << "killed " << result.killed << " signal " << result.signal
                                         << " code " << result.code << "\n" << result.err << *log;
  return ::testing::AssertionSuccess();
}

} // namespace

TEST_F(HostProcessTest, SkinsThatCannotBeUsedEndTheStartWithAClearError) {
  std::string file = root_ + "/plain.txt";
  WriteTextFile(file, "not a skin");
  std::string store = root_ + "/corrupt.skinstore";
  WriteTextFile(store, std::string(4096, '\xA5'));
  std::string loop_a = root_ + "/loop-a";
  std::string loop_b = root_ + "/loop-b";
  ASSERT_EQ(symlink(loop_b.c_str(), loop_a.c_str()), 0);
  ASSERT_EQ(symlink(loop_a.c_str(), loop_b.c_str()), 0);
  for (const std::string &skin : {root_ + "/missing", file, store, loop_a, std::string()}) {
    SCOPED_TRACE(skin);
    HostProcessRun run = Host({"--skin=" + skin, "--debug"});
    run.set = UserFolders();
    HostProcessResult result = HostProcess_Run(run);
    EXPECT_TRUE(result.exited) << result.signal;
    EXPECT_EQ(result.code, 1);
    EXPECT_TRUE(Contains(result.err, "kvthost: Unable to load skin (")) << result.err;
    EXPECT_TRUE(Contains(Log(), "Failed to load the embedded skin resources"));
  }
}

TEST_F(HostProcessTest, ElevatedOptionWithoutRootPrintsTheFailureAndEnds) {
  HostProcessRun run = Host({"--skin=" + HelloSkin("hello", 0), "--elevated", "--debug"});
  run.set = UserFolders();
  run.unprivileged = true;
  HostProcessResult result = HostProcess_Run(run);
  ASSERT_TRUE(result.exited) << result.signal;
  EXPECT_EQ(result.code, 1) << "120: could not drop to the test user";
  EXPECT_EQ(result.err, "kvthost: Failed to restart this application with elevated privileges\n");
  EXPECT_TRUE(Contains(Log(), "Failed to restart this application with elevated privileges"));
}

TEST_F(HostProcessTest, RequiresElevatedRestartsThroughTheElevationCommand) {
  std::string skin = MakeSkin("elevate", {{"app.json", R"({"name": "Lift", "requiresElevated": true})"}});
  // An argument with blanks, quotes and backslashes arrives as it left.
  const std::string odd = "--say=a \"q\" \\\" b\\";
  HostProcessRun run = Host({"--skin=" + skin, "--keep=1", odd, "--debugfileid=abc", "--debug"});
  run.set = UserFolders();
  run.set.push_back("DISPLAY=:77");
  run.set.push_back("XAUTHORITY=/run/auth file");
  run.set.push_back("KVT_TEST_ELEVATION_COMMAND=" + Recorder());
  run.unset.clear();
  run.unprivileged = true;
  HostProcessResult result = HostProcess_Run(run);
  ASSERT_TRUE(result.exited) << result.signal;
  std::vector<std::string> expected = {"/usr/bin/env", "DISPLAY=:77", "XAUTHORITY=/run/auth file",
                                       KVT_HOST_PROGRAM, "--skin=" + skin, "--keep=1", odd,
                                       "--debug", "--elevated"};
  EXPECT_EQ(Recorded(), expected) << result.err;

  // Arguments that hold the option already get no second one.
  run.arguments.push_back("--elevated");
  result = HostProcess_Run(run);
  ASSERT_TRUE(result.exited) << result.signal;
  EXPECT_EQ(Recorded(), expected) << result.err;
}

TEST_F(HostProcessTest, ARestartPassesAProxyPasswordOnAndNoLogLineShowsIt) {
  std::string skin = MakeSkin("elevate", {{"app.json", R"({"name": "Lift", "requiresElevated": true})"}});
  const std::string proxy = "--proxy=http://alice:wonder@127.0.0.1:9";
  HostProcessRun run = Host({"--skin=" + skin, proxy, "--debug"});
  run.set = UserFolders();
  run.set.push_back("KVT_TEST_ELEVATION_COMMAND=" + Recorder());
  run.unprivileged = true;
  HostProcessResult result = HostProcess_Run(run);
  ASSERT_TRUE(result.exited) << result.signal;
  std::vector<std::string> recorded = Recorded();
  EXPECT_NE(std::find(recorded.begin(), recorded.end(), proxy), recorded.end()) << result.err;
  std::string log = Log();
  EXPECT_TRUE(Contains(log, "Restart arguments - ")) << log;
  EXPECT_TRUE(Contains(log, "alice:[redacted]@127.0.0.1:9")) << log;
  EXPECT_FALSE(Contains(log, "wonder")) << log;
}

TEST_F(HostProcessTest, VersionBlockCommandLineActsLikeTheCommandLineAndIsNotForwarded) {
  std::string skin = MakeSkin("elevate", {{"app.json", R"({"name": "Lift", "requiresElevated": true})"}});
  std::string copy = root_ + "/kvthost-embedded";
  std::string block = root_ + "/version.json";
  WriteTextFile(block, R"({"ProductName": "Kavrel Works Host", "CommandLine": "--skin=)" + skin +
                           R"(", "Environment": ""})");
  ASSERT_TRUE(Tool_Run({"objcopy", "--update-section", ".version.json=" + block, KVT_HOST_PROGRAM, copy}));
  chmod(copy.c_str(), 0755);
  HostProcessRun run = Host({"--keep=1"});
  run.program = copy;
  run.set = UserFolders();
  run.set.push_back("KVT_TEST_ELEVATION_COMMAND=" + Recorder());
  run.unprivileged = true;
  HostProcessResult result = HostProcess_Run(run);
  ASSERT_TRUE(result.exited) << result.signal;
  // The skin came from the block; the restart leaves it to the copy's own block.
  std::vector<std::string> expected = {"/usr/bin/env", copy, "--keep=1", "--elevated"};
  EXPECT_EQ(Recorded(), expected) << result.err;
}

namespace {

// Holds an application's single-instance name in this process and keeps
// what other starts send it.
class FirstInstance : public AppTrackHandler {
public:
  explicit FirstInstance(const std::string &app_name) {
    Thread_Init();
    EventQueue_InitGlobal();
    tracker_ = AppTrack_Create((app_name + "-EXCLUSIVE").c_str());
    tracker_->handler = this;
  }
  ~FirstInstance() override {
    AppTrack_Release(tracker_);
    delete tracker_;
    EventQueue_UninitGlobal();
    Thread_Uninit();
  }
  bool Hold() { return AppTrack_Lock(tracker_, 0) && AppTrack_CreateWindow(tracker_); }
  void Pump() { EventQueue_Flush(nullptr); }
  void OnData(const AppTrackData &data) override {
    received.emplace_back(static_cast<const char *>(data.data), data.size);
  }
  std::vector<std::string> received;

private:
  AppTrack *tracker_ = nullptr;
};

} // namespace

TEST_F(HostProcessTest, SecondStartHandsOnlyUnknownOptionsToTheFirst) {
  ASSERT_TRUE(Core_Init(home_.Join("test.log").c_str(), "1.0", 0));
  {
    std::string skin = MakeSkin("single", {{"app.json", R"({"name": "Solo"})"}});
    FirstInstance first("Solo");
    ASSERT_TRUE(first.Hold());
    HostProcessRun run = Host({"--skin=" + skin, "--foo=1", "--debug", "bar", "-x", "--devserver=a"});
    run.while_running = [&first] { first.Pump(); };
    HostProcessResult result = HostProcess_Run(run);
    EXPECT_TRUE(result.exited && result.code == 0) << result.err;
    ASSERT_EQ(first.received.size(), 1u) << result.err;
    EXPECT_EQ(first.received[0], R"({"args":["--foo=1","-x"]})");

    run.arguments = {"--skin=" + skin, "--debug", "--verbose"};
    result = HostProcess_Run(run);
    EXPECT_TRUE(result.exited && result.code == 0) << result.err;
    EXPECT_EQ(first.received.size(), 1u); // nothing more was sent
  }
  Core_Uninit();
}

// Two starts at the same moment: whichever takes the name first is the
// instance, and the other waits until that one runs, hands over and ends,
// without telling the user that nothing runs. The one that stays is asked
// to end right after, often before its page's view came, and ends all the
// same.
TEST_F(HostProcessTest, TwoStartsTogetherLeaveOneInstanceAndTheOtherHandsOver) {
  ASSERT_NE(XvfbDisplay_Shared(false), nullptr);
  std::string skin = MakeSkin("duo", {
      {"app.json", R"({"name": "KvtDuo"})"},
      {"main.json", R"({"url": "{contentUrl}index.html", "visible": true})"},
      {"index.html", "<!doctype html><html><body><p>Duo</p></body></html>"},
  });
  struct Start {
    std::atomic<int> pid{0};
    std::atomic<bool> done{false};
    HostProcessResult result;
    std::thread thread;
  };
  for (int trial = 0; trial < 10; trial++) {
    SCOPED_TRACE(trial);
    Start starts[2];
    for (int i = 0; i < 2; i++) {
      HostProcessRun run = Host({"--skin=" + skin, "--debug", "--start=" + std::to_string(i)});
      run.unset.clear();
      run.set = HostProcess_DisplayEnvironment();
      run.bound_seconds = 180;
      Start *start = &starts[i];
      run.started = [start](int pid) { start->pid = pid; };
      start->thread = std::thread([start, run] {
        start->result = HostProcess_Run(run);
        start->done = true;
      });
    }
    auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!starts[0].done && !starts[1].done && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int second = starts[0].done ? 0 : starts[1].done ? 1 : -1;
    // The instance that stays is asked to end, as a terminal's user would.
    for (Start &start : starts)
      if (!start.done && start.pid > 0) kill(start.pid, SIGTERM);
    for (Start &start : starts) start.thread.join();
    ASSERT_NE(second, -1) << "neither start ended\n"
                          << starts[0].result.err << starts[1].result.err;
    const HostProcessResult &handed = starts[second].result;
    EXPECT_TRUE(handed.exited && handed.code == 0) << handed.err;
    EXPECT_TRUE(Contains(handed.err, "Another instance of this application is open (KvtDuo)"))
        << handed.err;
    EXPECT_TRUE(Contains(handed.err, "Focus sent to window of opened instance")) << handed.err;
    const HostProcessResult &first = starts[1 - second].result;
    EXPECT_TRUE(first.exited && !first.killed) << first.signal << first.err;
  }
}

TEST_F(HostProcessTest, SkinOpensUnderADisplayAndEndsWithItsWorkflowsExitCode) {
  ASSERT_NE(XvfbDisplay_Shared(false), nullptr);
  struct Case {
    std::string skin;
    bool leak;
    int code;
  } cases[] = {
      {kSamples + std::string("/hello"), false, 0},
      {HelloSkin("three", 3), false, 3},
      // The run's code stands even when memory leaks afterwards.
      {HelloSkin("leaky", 3), true, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.skin);
    HostProcessRun run = Host({"--skin=" + c.skin, "--debug"});
    run.unset.clear();
    run.set = HostProcess_DisplayEnvironment();
    if (c.leak) {
      run.set.push_back("KVT_TEST_LEAK=1");
      // The sanitizer's own leak check would replace the code at exit.
      run.set.push_back("ASAN_OPTIONS=detect_leaks=0");
    }
    HostProcessResult result = HostProcess_Run(run);
    EXPECT_FALSE(result.killed);
    ASSERT_TRUE(result.exited) << result.signal << result.err;
    EXPECT_EQ(result.code, c.code) << result.err;
    // The display's own private home is the one in force.
    std::string log = ReadTextFile(std::string(getenv("XDG_DATA_HOME")) +
                                   "/Kavrel Works/host.developer.log");
    EXPECT_TRUE(Contains(log, "Exit Code - " + std::to_string(c.code)));
    EXPECT_EQ(Contains(log, "Not all memory was free'd"), c.leak);
  }
}

// A skin packed into an executable: the host reads that executable's
// information after the core started, and must hand it back to the memory
// layer before the layer ends, in every allocator mode.
TEST_F(HostProcessTest, SkinPackedIntoAnExecutableEndsWithItsCodeAndFreesEverything) {
  ASSERT_NE(XvfbDisplay_Shared(false), nullptr);
  std::string store = root_ + "/packed.skinstore";
  ASSERT_TRUE(Tool_Run({KVT_SKINSTORE_TOOL, "skin", HelloSkin("packed", 4), store}));
  std::string packed = root_ + "/packed-setup";
  ASSERT_TRUE(Tool_Run({"objcopy", "--add-section", ".skinstore=" + store, "--set-section-flags",
                        ".skinstore=noload,readonly", KVT_HOST_PROGRAM, packed}));
  for (const std::vector<std::string> &memory :
       {std::vector<std::string>{}, std::vector<std::string>{"--memorytracking"}}) {
    SCOPED_TRACE(memory.empty() ? "default allocator" : memory[0]);
    HostProcessRun run = Host({"--skin=" + packed, "--debug"});
    run.arguments.insert(run.arguments.end(), memory.begin(), memory.end());
    std::string log;
    HostProcessResult result = RunWithDisplay(run, &log);
    EXPECT_FALSE(result.killed);
    ASSERT_TRUE(result.exited) << result.signal << result.err;
    EXPECT_EQ(result.code, 4) << result.err << log;
    EXPECT_FALSE(Contains(result.err, "Sanitizer")) << result.err;
    EXPECT_TRUE(Contains(log, "Exit Code - 4")) << log;
    EXPECT_FALSE(Contains(log, "Not all memory was free'd")) << log;
  }
}

TEST_F(HostProcessTest, WithIeTheSkinRunsInServerModeAndEndsWithItsCode) {
  ASSERT_NE(XvfbDisplay_Shared(false), nullptr);
  // The page reaches its window through the shim over the skin web server.
  std::string log;
  ASSERT_TRUE(RunOnDisplay(HelloSkin("ieserver", 5), 5, "--ie", &log));
  EXPECT_TRUE(Contains(log, "INFO - Web engine - " + WebKitVersion() +
                                " (pages from the skin web server)\n"))
      << log;
}

TEST_F(HostProcessTest, WithCefTheSkinRunsInChromiumAndEndsWithItsCode) {
  ASSERT_NE(XvfbDisplay_Shared(false), nullptr);
  // The page reaches the workflow manager through the bridge's requests,
  // which the engine's interception answers; the workflow ends the run.
  std::string log;
  ASSERT_TRUE(RunOnDisplay(HelloSkin("cef", 7), 7, "--cef", &log));
  EXPECT_TRUE(Contains(log, "INFO - Web engine - Chromium ")) << log;
  EXPECT_TRUE(Contains(log, "Exit Code - 7"));
  // The engine's end released what the bridge made.
  EXPECT_FALSE(Contains(log, "Not all memory was free'd")) << log;
}

TEST_F(HostProcessTest, WithCefAReloadReleasesThePagesInstances) {
  ASSERT_NE(XvfbDisplay_Shared(false), nullptr);
  // First load: an instance, its id kept in the tab's session storage, and
  // a reload. Second load: the run ends with 6 when the old instance is gone
  // (2 when it outlived its page).
  std::string skin = HelloSkin("cefreload", 0);
  WriteTextFile(skin + "/index.html", R"(<!doctype html><html><body><script>
window.instanceId = new URLSearchParams(location.search).get('window');
var kept = sessionStorage.getItem('kept');
if (!kept) {
  sessionStorage.setItem('kept', NativeInterop.createInstance('KVT.HttpRequest'));
  location.reload();
} else {
  var code = NativeInterop.hasInstance(kept) ? 2 : 6;
  var manager = NativeInterop.createInstance('KVT.WorkflowManager');
  NativeInterop.invoke(manager, JSON.stringify({method: 'addWorkflow',
    json: {url: location.origin + '/hello.yaml', macros: {code: String(code)}},
    callbackId: 'hello'}));
}
</script></body></html>)");
  std::string log;
  EXPECT_TRUE(RunOnDisplay(skin, 6, "--cef", &log));
}

TEST_F(HostProcessTest, WithCefALargeSkinFileComesWholeFromTheSkinWebServer) {
  ASSERT_NE(XvfbDisplay_Shared(false), nullptr);
  // Byte i of the file is i * 7 mod 251; the page checks every byte and ends
  // the run with 8 when all match, 3 when one does not, 4 when the fetch fails.
  std::string skin = HelloSkin("cefbig", 0);
  std::string bytes(1 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 7 % 251);
  WriteTextFile(skin + "/big.bin", bytes);
  WriteTextFile(skin + "/index.html", R"(<!doctype html><html><body><script>
window.instanceId = new URLSearchParams(location.search).get('window');
function finish(code) {
  var manager = NativeInterop.createInstance('KVT.WorkflowManager');
  NativeInterop.invoke(manager, JSON.stringify({method: 'addWorkflow',
    json: {url: location.origin + '/hello.yaml', macros: {code: String(code)}},
    callbackId: 'hello'}));
}
fetch('big.bin', {cache: 'no-store'}).then(function (r) { return r.arrayBuffer(); }).then(function (b) {
  var v = new Uint8Array(b);
  if (v.length !== 1048576) return finish(3);
  for (var i = 0; i < v.length; i++) if (v[i] !== (i * 7) % 251) return finish(3);
  finish(8);
}, function () { finish(4); });
</script></body></html>)");
  std::string log;
  ASSERT_TRUE(RunOnDisplay(skin, 8, "--cef", &log));
  // Chromium read it from the skin web server, not from a protocol message.
  EXPECT_TRUE(Contains(log, "Large skin file read from the skin web server (http://127.0.0.1:"))
      << log;
}

TEST_F(HostProcessTest, WithCefAndNoChromiumTheStartFailsOrFallsBackToTheNativeEngine) {
  ASSERT_NE(XvfbDisplay_Shared(false), nullptr);
  struct Case {
    const char *cef; // the app.json's "cef" section
    int code;
    const char *logged;
  } cases[] = {
      {R"({"executable": "/nonexistent/chromium"})", 1,
       "Chromium was not found for the CEF engine"},
      // With the fallback the native engine shows the skin.
      {R"({"executable": "/nonexistent/chromium", "nativeFallback": true})", 4,
       "INFO - Web engine - WebKitGTK "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cef);
    std::string skin = HelloSkin(std::string("nocef") + std::to_string(c.code), c.code);
    WriteTextFile(skin + "/app.json",
                  std::string(R"({"name": "KvtHello", "allowMultiple": true, "cef": )") + c.cef +
                      "}");
    std::string log;
    HostProcessResult result = RunWithDisplay(Host({"--skin=" + skin, "--debug", "--cef"}), &log);
    EXPECT_FALSE(result.killed);
    ASSERT_TRUE(result.exited) << result.signal << result.err << log;
    EXPECT_EQ(result.code, c.code) << result.err << log;
    EXPECT_TRUE(Contains(log, c.logged)) << log;
  }
}

TEST_F(HostProcessTest, WithoutAnEngineTheStartFailsWithItsReason) {
  ASSERT_NE(XvfbDisplay_Shared(false), nullptr);
  struct Case {
    std::string app;
    std::vector<std::string> arguments;
    const char *box;  // the title of the box the user closes, "" for none
    const char *said; // the line on standard error
  } cases[] = {
      // An engine child's role: no engine is built for it.
      {R"({"name": "NoView"})", {"--type=renderer"}, "", "Native webview failed to load"},
      {R"({"name": "NoView", "edge": {"enabled": false}, "ie": {"enabled": false}})", {},
       "^Kavrel Works Host$",
       "Edge WebView2 must be installed and enabled to use this application"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.app);
    std::string skin = MakeSkin("noview", {{"app.json", c.app}});
    HostProcessRun run = Host({"--skin=" + skin, "--debug"});
    run.arguments.insert(run.arguments.end(), c.arguments.begin(), c.arguments.end());
    run.unset.clear();
    run.set = HostProcess_DisplayEnvironment();
    bool closed = false;
    run.while_running = [&] {
      if (c.box[0] == '\0' || closed) return;
      std::string out;
      if (X_Run({"xdotool", "search", "--onlyvisible", "--name", c.box}, &out) && !out.empty())
        closed = X_CloseWindow(out.substr(0, out.find('\n')));
    };
    HostProcessResult result = HostProcess_Run(run);
    std::string log = ReadTextFile(std::string(getenv("XDG_DATA_HOME")) +
                                   "/Kavrel Works/host.developer.log");
    ASSERT_TRUE(result.exited) << result.signal;
    EXPECT_EQ(result.code, 1) << result.err << log;
    EXPECT_EQ(result.err, std::string("kvthost: ") + c.said + "\n");
    EXPECT_EQ(closed, c.box[0] != '\0');
    EXPECT_TRUE(Contains(log, c.said)) << log;
  }
}

TEST_F(HostProcessTest, VersionBlockEnvironmentSetsTheBuildAndStageMacros) {
  ASSERT_NE(XvfbDisplay_Shared(false), nullptr);
  // The page's exit code is "7" followed by the stage: 7 only while the
  // stage macro is empty; any other text is no number and leaves 0.
  std::string skin = HelloSkin("stage", 0);
  std::string main = ReadTextFile(skin + "/main.json");
  main.replace(main.find("?code=0"), 7, "?code=7{StageEnv}");
  WriteTextFile(skin + "/main.json", main);
  struct Case {
    const char *environment;
    int code;
  } cases[] = {{"Live", 7}, {"PRODUCTION", 7}, {"prod", 7}, {"staging", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.environment);
    std::string copy = root_ + "/kvthost-" + c.environment;
    std::string block = root_ + "/version-" + c.environment + ".json";
    WriteTextFile(block, std::string(R"({"CommandLine": "", "Environment": ")") + c.environment + "\"}");
    ASSERT_TRUE(Tool_Run({"objcopy", "--update-section", ".version.json=" + block, KVT_HOST_PROGRAM, copy}));
    HostProcessRun run = Host({"--skin=" + skin});
    run.program = copy;
    run.unset.clear();
    run.set = HostProcess_DisplayEnvironment();
    HostProcessResult result = HostProcess_Run(run);
    ASSERT_TRUE(result.exited) << result.signal << result.err;
    EXPECT_EQ(result.code, c.code) << result.err;
  }
}

TEST_F(HostProcessTest, SelfUpdaterRunsItsWorkflowHeadlessAndEndsWithItsCode) {
  std::string skin = MakeSkin("update", {{"app.json", R"({"name": "Upd"})"},
                                         {"selfupdate.yaml", "apply:\n  type: End\n  exitCode: 5\n"}});
  HostProcessRun run = Host({"--skin=" + skin, "--wfselfupdate", "--debug"});
  run.set = UserFolders();
  HostProcessResult result = HostProcess_Run(run);
  EXPECT_FALSE(result.killed);
  ASSERT_TRUE(result.exited) << result.signal << result.err;
  EXPECT_EQ(result.code, 5) << result.err;
  std::string log = Log();
  EXPECT_TRUE(Contains(log, "Applying self-update"));
  // Headless: no engine was chosen and no window made.
  EXPECT_FALSE(Contains(log, "Native webview failed to load"));
}

TEST_F(HostProcessTest, ACommandLineTooLongToKeepWholeIsRefused) {
  // Cut, this start would lose its role option and run as another role.
  HostProcessRun run = Host({"--skin=" + root_, "--note=" + std::string(5000, 'n'), "--wfselfupdate"});
  run.set = UserFolders();
  HostProcessResult result = HostProcess_Run(run);
  ASSERT_TRUE(result.exited) << result.signal;
  EXPECT_EQ(result.code, 87);
  EXPECT_TRUE(Contains(result.err, "The command line is too long")) << result.err;
  // Just under the limit it is an ordinary start.
  run.arguments = {"--skin=" + root_ + "/missing", "--note=" + std::string(3900, 'n')};
  result = HostProcess_Run(run);
  ASSERT_TRUE(result.exited) << result.signal;
  EXPECT_EQ(result.code, 1);
  EXPECT_TRUE(Contains(result.err, "Unable to load skin")) << result.err;
}

// ---- Proxies -----------------------------------------------------------------------------

namespace {

const char *const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY",
                                       "XDG_CURRENT_DESKTOP", "GSETTINGS_BACKEND"};

// Self-updates (headless) whose workflow downloads a file from the origin
// behind the test proxies and ends with 4 when it came, 6 when it did not.
class HostProxyTest : public HostProcessTest {
protected:
  void SetUp() override {
    HostProcessTest::SetUp();
    ASSERT_TRUE(peers_.ready) << peers_.failure;
  }
  // A skin that fetches "/<name>.txt" (served with its own text) or, with
  // fetch false, only ends with 4.
  std::string FetchSkin(const std::string &name, bool fetch = true) {
    WriteTextFile(peers_.www + "/" + name + ".txt", "served " + name);
    std::string flow = "apply:\n  type: End\n  exitCode: 4\n";
    if (fetch)
      flow = "apply:\n  type: Download\n  url: \"" + peers_.Origin("/" + name + ".txt") +
             "\"\n  outputPath: \"" + Fetched(name) + "\"\n  success: good\n  failure: bad\n"
             "good:\n  type: End\n  exitCode: 4\nbad:\n  type: End\n  exitCode: 6\n";
    return MakeSkin(name, {{"app.json", R"({"name": "KvtProxy"})"}, {"selfupdate.yaml", flow}});
  }
  std::string Fetched(const std::string &name) { return user_home_ + "/" + name + ".got"; }
  // Runs the skin's self-update with these options and environment entries;
  // the environment names no proxy but those given.
  HostProcessResult Run(const std::string &skin, std::vector<std::string> options,
                        const std::vector<std::string> &environment = {}) {
    options.insert(options.begin(), {"--skin=" + skin, "--wfselfupdate", "--debug"});
    HostProcessRun run = Host(options);
    run.set = UserFolders();
    for (const std::string &entry : environment) run.set.push_back(entry);
    for (const char *name : kProxyVariables) {
      bool given = false;
      for (const std::string &entry : environment)
        given = given || entry.rfind(std::string(name) + "=", 0) == 0;
      if (!given) run.unset.push_back(name);
    }
    return HostProcess_Run(run);
  }
  // Squid's access log lists the path within a generous bound (its log is
  // written a moment after the answer).
  bool SquidCarried(const std::string &name) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (peers_.SquidLogCount("/" + name + ".txt") == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  std::string Squid() { return "127.0.0.1:" + std::to_string(peers_.squid_open); }

  ProxyPeers &peers_ = ProxyPeers::Get();
};

} // namespace

TEST_F(HostProxyTest, TheProxyOptionsCarryTheRunsRequestsAndTheLogNamesThem) {
  std::string pac = root_ + "/proxy.pac";
  WriteTextFile(pac, "function FindProxyForURL(url, host) { return host == '127.0.0.2' ? 'PROXY " +
                         Squid() + "' : 'DIRECT'; }");
  std::string dead = "http://127.0.0.1:" + std::to_string(ProxyPeers::DeadPort());
  struct Case {
    const char *name;
    std::vector<std::string> options;
    std::vector<std::string> environment;
    bool proxied;
    std::vector<std::string> logged;
    std::string unlogged; // "" none
  } cases[] = {
      {"override", {"--proxy=" + Squid()}, {}, true, {"INFO - Proxy: http://" + Squid() + "\n"}, ""},
      // The option wins over the environment's (dead) proxy.
      {"override-over-environment", {"--proxy=http://" + Squid()}, {"http_proxy=" + dead}, true,
       {"INFO - Proxy: http://" + Squid() + "\n"}, dead},
      // A password never reaches the log.
      {"override-with-password", {"--proxy=http://alice:wonder@" + Squid()}, {}, true,
       {"INFO - Proxy: http://alice:[redacted]@" + Squid() + "\n"}, "wonder"},
      {"auto-config", {"--proxy-wpad=file://" + pac}, {}, true,
       {"INFO - Proxy Auto-Config url: file://" + pac + "\n"}, "INFO - Proxy: "},
      {"environment", {}, {"http_proxy=http://" + Squid(), "no_proxy=localhost,.corp.test"}, true,
       {"INFO - Proxy: http://" + Squid() + "\n", "INFO - Proxy Bypass List: localhost,.corp.test\n"},
       ""},
      {"direct", {}, {}, false, {}, "INFO - Proxy"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HostProcessResult result = Run(FetchSkin(c.name), c.options, c.environment);
    std::string log = Log();
    ASSERT_TRUE(result.exited) << result.signal << result.err;
    EXPECT_EQ(result.code, 4) << result.err << log;
    EXPECT_EQ(ReadTextFile(Fetched(c.name)), std::string("served ") + c.name);
    if (c.proxied) {
      EXPECT_TRUE(SquidCarried(c.name));
    } else {
      // Another case's request would have been logged by now.
      EXPECT_TRUE(SquidCarried("override"));
      EXPECT_EQ(peers_.SquidLogCount("/" + std::string(c.name) + ".txt"), 0);
    }
    for (const std::string &line : c.logged) EXPECT_TRUE(Contains(log, line)) << line << log;
    if (!c.unlogged.empty()) {
      EXPECT_FALSE(Contains(log, c.unlogged)) << log;
    }
  }
}

// With --har the run's transfers are in the network log beside the program's
// log when it ends, the last of them too, under the application's name.
TEST_F(HostProxyTest, TheNetworkLogHoldsTheRunsTransfersWhenItEnds) {
  HostProcessResult result = Run(FetchSkin("har"), {"--har"});
  ASSERT_TRUE(result.exited && result.code == 4) << result.signal << result.err;
  std::vector<std::string> logs;
  std::error_code code;
  for (auto it = std::filesystem::recursive_directory_iterator(user_home_, code);
       !code && it != std::filesystem::end(it); it.increment(code))
    if (it->path().extension() == ".har") logs.push_back(it->path().string());
  ASSERT_EQ(logs.size(), 1u);
  std::string har = ReadTextFile(logs[0]);
  EXPECT_TRUE(Contains(har, "\"name\":\"KvtProxy\"")) << har;
  EXPECT_TRUE(Contains(har, "\"version\":\"1.2\"")) << har;
  EXPECT_TRUE(Contains(har, peers_.Origin("/har.txt"))) << har;
  EXPECT_EQ(har.substr(har.size() - 13), "\n    ]\n  }\n}\n");
}

TEST_F(HostProxyTest, UnderGnomeTheDesktopsProxySettingsAreLoggedAndUsed) {
  std::string port = std::to_string(peers_.squid_open);
  struct Case {
    const char *name;
    std::string keyfile; // the user's settings
    bool fetch;          // the workflow fetches
    bool proxied;        // through squid
    std::vector<std::string> logged;
    std::string unlogged; // "" none
  } cases[] = {
      {"discover", "[system/proxy]\nmode='auto'\n", false, false,
       {"INFO - Proxy Auto Discover: true\n", "INFO - Proxy Bypass List: localhost, 127.0.0.0/8, ::1\n"},
       "Auto-Config"},
      {"script", "[system/proxy]\nmode='auto'\nautoconfig-url='http://wpad.test/proxy.pac'\n", false, false,
       {"INFO - Proxy Auto-Config url: http://wpad.test/proxy.pac\n"}, "Auto Discover"},
      {"manual",
       "[system/proxy]\nmode='manual'\nignore-hosts=['localhost']\n"
       "[system/proxy/http]\nhost='127.0.0.1'\nport=" + port + "\n",
       true, true, {"INFO - Proxy: http://127.0.0.1:" + port + "\n", "INFO - Proxy Bypass List: localhost\n"}, ""},
      // The http proxy is named but not chosen: the fetch goes direct.
      {"none", "[system/proxy/http]\nhost='127.0.0.1'\nport=" + port + "\n", true, false, {},
       "INFO - Proxy"},
  };
  std::string settings = user_home_ + "/.config/glib-2.0/settings";
  ASSERT_TRUE(Tool_Run({"mkdir", "-p", settings}));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WriteTextFile(settings + "/keyfile", c.keyfile);
    HostProcessResult result = Run(FetchSkin(c.name, c.fetch), {},
                                   {"XDG_CURRENT_DESKTOP=ubuntu:GNOME", "GSETTINGS_BACKEND=keyfile"});
    std::string log = Log();
    ASSERT_TRUE(result.exited) << result.signal << result.err;
    EXPECT_EQ(result.code, 4) << result.err << log;
    for (const std::string &line : c.logged) EXPECT_TRUE(Contains(log, line)) << line << log;
    if (!c.unlogged.empty()) {
      EXPECT_FALSE(Contains(log, c.unlogged)) << log;
    }
    if (c.fetch) {
      EXPECT_EQ(ReadTextFile(Fetched(c.name)), std::string("served ") + c.name);
      // A direct fetch is judged once a proxied one shows in squid's log.
      EXPECT_TRUE(SquidCarried("manual"));
      EXPECT_EQ(peers_.SquidLogCount("/" + std::string(c.name) + ".txt") > 0, c.proxied);
    }
  }
}

// ---- The developer log and workflow documents that fail ---------------------------------

namespace {

// A page helper: call(id, request) answers the returned value, and the
// answers of callbacks arrive one by one at on(callbackId, message).
const char kPageCalls[] = R"(
window.instanceId = new URLSearchParams(location.search).get('window');
function call(id, request) {
  var answer = NativeInterop.invoke(id, JSON.stringify(request));
  return answer ? JSON.parse(answer).returnValue : null;
}
var manager = NativeInterop.createInstance('KVT.WorkflowManager');
var center = NativeInterop.createInstance('KVT.NotificationCenter');
var skinApp = NativeInterop.createInstance('KVT.SkinApp');
function run(name, code) {
  call(manager, {method: 'addWorkflow', callbackId: name,
                 json: {url: location.origin + '/' + name, macros: {code: String(code)}}});
}
window.DispatchInteropCallback = function (id, json) {
  var value = JSON.parse(json);
  (Array.isArray(value) ? value : [value]).forEach(function (message) {
    on((message && message.callbackId) || id, message);
  });
};
)";

const char kEndWithCode[] = "start:\n  type: Shutdown\n  exitCode: \"{code}\"\n";

class HostLogTest : public HostProcessTest {
protected:
  void SetUp() override {
    HostProcessTest::SetUp();
    ASSERT_NE(XvfbDisplay_Shared(false), nullptr);
    ASSERT_EQ(mkdir((user_home_ + "/run").c_str(), 0700), 0);
  }
  // The display's environment with every folder of the user below its home.
  HostProcessRun OnDisplay(const std::string &skin, const std::string &note) {
    HostProcessRun run = Host({"--skin=" + skin, "--debug", "--note=" + note});
    run.unset.clear();
    run.set = HostProcess_DisplayEnvironment();
    for (const std::string &entry : UserFolders()) run.set.push_back(entry);
    return run;
  }
  std::string Data() { return user_home_ + "/.local/share"; }
  std::string LogPath() { return Data() + "/Kavrel Works/host.developer.log"; }
};

} // namespace

TEST_F(HostLogTest, AWorkflowDocumentThatCannotBeReadIsAnErrorThePageHearsAtOnce) {
  // The page ends the run with 9 when the manager's task error names the
  // document and where its reader stopped, with 8 when it says less.
  std::string skin = MakeSkin("broken", {
      {"app.json", R"({"name": "KvtBroken"})"},
      {"main.json", R"({"url": "{contentUrl}index.html", "visible": true})"},
      {"hello.yaml", "start:\n  type: Shutdown\n  exitCode: \"{code}\n"},
      {"ok.yaml", kEndWithCode},
      {"index.html", std::string("<!doctype html><html><body><script>") + kPageCalls + R"(
var heard = false;
function on(id, message) {
  var status = (message && message.info && message.info.status) || {};
  // Each attempt starts by clearing the errors: that is no failure yet.
  if (id !== 'load-error' || heard || !(status.errors || []).length) return;
  heard = true;
  var named = String(status.loadError).indexOf('/hello.yaml, line 4, column 1: ') > 0 &&
              status.errors.indexOf('WebGet_Error_993') >= 0;
  run('ok.yaml', named ? 9 : 8);
}
call(center, {method: 'addObserver', type: 'WorkflowManager', notification: 'TaskError',
              callbackId: 'load-error'});
run('hello.yaml', 0);
</script></body></html>)"},
  });
  HostProcessResult result = HostProcess_Run(OnDisplay(skin, "broken"));
  std::string log = ReadTextFile(LogPath());
  EXPECT_FALSE(result.killed);
  ASSERT_TRUE(result.exited) << result.signal << result.err;
  EXPECT_EQ(result.code, 9) << log;
  // Said once, at the first failure, before the first retry's wait (the run
  // ended long before it).
  std::smatch found;
  ASSERT_TRUE(std::regex_search(
      log, found,
      std::regex("ERROR - Failed to load the workflow document kvtskin://[^ ]+/hello\\.yaml, line 4, "
                 "column 1: Unexpected end of stream \\[4:1\\] \\(WebGet_Error_993 YAML\\); "
                 "retry 1 of 3 in 15 s\n")))
      << log;
  EXPECT_EQ(log.find("Failed to load the workflow document"),
            log.rfind("Failed to load the workflow document"))
      << log;
}

TEST_F(HostLogTest, ASecondStartLeavesTheRunningLogAloneAndARestartKeepsThePreviousOne) {
  // The first instance writes a file when its page listens, and ends with 6
  // once the second start handed its options over.
  std::string skin = MakeSkin("single", {
      {"app.json", R"({"name": "KvtSingle"})"},
      {"main.json", R"({"url": "{contentUrl}index.html", "visible": true})"},
      {"end.yaml", kEndWithCode},
      {"index.html", std::string("<!doctype html><html><body><script>") + kPageCalls + R"(
function on(id, message) { if (id === 'handed') run('end.yaml', 6); }
call(center, {method: 'addObserver', type: 'SkinApp', notification: 'NewCommandLine',
              callbackId: 'handed'});
var writer = NativeInterop.createInstance('KVT.TextFileWriter');
call(writer, {method: 'open', path: call(skinApp, {method: 'expandString',
                                                    expand: '{UserAppData}listening.txt'})});
call(writer, {method: 'write', value: 'listening\n'});
call(writer, {method: 'close'});
NativeInterop.releaseInstance(writer);
</script></body></html>)"},
  });
  for (const std::string &folder : {user_home_ + "/.local", Data(), Data() + "/Kavrel Works"})
    mkdir(folder.c_str(), 0700);
  ASSERT_TRUE(WriteTextFile(LogPath(), "a run before\n"));

  HostProcessResult first;
  std::thread running([&] { first = HostProcess_Run(OnDisplay(skin, "first")); });
  bool listening = false;
  for (int waited = 0; waited < 120000 && !listening; waited += 20) {
    listening = !ReadTextFile(Data() + "/listening.txt").empty();
    if (!listening) usleep(20000);
  }
  HostProcessResult second;
  if (listening) second = HostProcess_Run(OnDisplay(skin, "second"));
  running.join();
  ASSERT_TRUE(listening) << first.err;
  EXPECT_TRUE(second.exited && second.code == 0) << second.err;
  // The second start logged to standard error only.
  EXPECT_TRUE(Contains(second.err, "Another instance of this application is open (KvtSingle)"))
      << second.err;
  EXPECT_TRUE(Contains(second.err, "--note=second")) << second.err;
  ASSERT_TRUE(first.exited) << first.signal << first.err;
  EXPECT_EQ(first.code, 6) << first.err;
  std::string log = ReadTextFile(LogPath());
  EXPECT_TRUE(Contains(log, "Command Line: " + std::string(KVT_HOST_PROGRAM) + " --skin=" + skin +
                                " --debug --note=first\n"))
      << log;
  EXPECT_TRUE(Contains(log, "Exit Code - 6")) << log;
  EXPECT_FALSE(Contains(log, "--note=second")) << log;
  EXPECT_EQ(ReadTextFile(LogPath() + ".1"), "a run before\n");

  // An ordinary restart keeps the first instance's whole log as the previous one.
  HostProcessResult again = HostProcess_Run(OnDisplay(kSamples + std::string("/hello"), "again"));
  ASSERT_TRUE(again.exited) << again.signal << again.err;
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(ReadTextFile(LogPath() + ".1"), log);
  EXPECT_TRUE(Contains(ReadTextFile(LogPath()), "--note=again\n"));
}

// The sample installer end to end, as real processes under a private X
// server: the built sample-setup (kvthost carrying the skin and a data store)
// and kvthost with the sample's skin folder each install the content set
// served on 127.0.0.1, make its menu entry, let the page write its evidence
// and end with exit code 0.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/exe_tools.h"
#include "tests/support/host_process.h"
#include "tests/support/python_tool.h"
#include "tests/support/temp_home.h"
#include "tests/support/xvfb_display.h"

namespace {

bool Contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// "<major>.<minor>.<micro>" of the WebKitGTK the program runs.
std::string WebKitVersion() {
  return std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

class SampleSetupTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(XvfbDisplay_Shared(false), nullptr);
    ASSERT_TRUE(Python_StartFileServer(&server_, std::string(KVT_SAMPLE_REPO) + "/www"));
    digest_ = ReadTextFile(std::string(KVT_SAMPLE_REPO) + "/metafile.sha256");
    ASSERT_EQ(digest_.size(), 64u);
  }

  // A private home for one run: the installer writes only below it.
  std::vector<std::string> Environment(const std::string &home) {
    mkdir(home.c_str(), 0700);
    mkdir((home + "/run").c_str(), 0700);
    std::vector<std::string> set = HostProcess_DisplayEnvironment();
    for (const std::string &entry :
         {"HOME=" + home, "XDG_DATA_HOME=" + home + "/.local/share",
          "XDG_CONFIG_HOME=" + home + "/.config", "XDG_STATE_HOME=" + home + "/.local/state",
          "XDG_CACHE_HOME=" + home + "/.cache", "XDG_RUNTIME_DIR=" + home + "/run",
          "KVT_SAMPLE_REPO_URL=" + server_.Url("/"), "KVT_SAMPLE_REPO_DIGEST=" + digest_})
      set.push_back(entry);
    return set;
  }

  TempHome root_;
  PythonServer server_;
  std::string digest_;
};

TEST_F(SampleSetupTest, InstallsTheContentMakesItsMenuEntryAndEndsWithZero) {
  struct Case {
    const char *what;
    std::string program;
    std::vector<std::string> arguments;
    const char *data_store; // what the evidence tells of the data store
  } cases[] = {
      {"sample-setup", KVT_SAMPLE_SETUP, {"--debug"}, R"({"product": "Kvt Sample", "channel": "sample"})"},
      {"skin folder", KVT_HOST_PROGRAM,
       {"--skin=" + std::string(KVT_SAMPLES_DIR) + "/sample-setup", "--debug"}, "none"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string home = root_.Join("user" + std::to_string(++n));
    HostProcessRun run;
    run.program = c.program;
    run.arguments = c.arguments;
    run.set = Environment(home);
    run.bound_seconds = 300;
    HostProcessResult result = HostProcess_Run(run);
    EXPECT_FALSE(result.killed);
    ASSERT_TRUE(result.exited) << result.signal << result.err;
    std::string data = home + "/.local/share";
    std::string log = ReadTextFile(data + "/Kavrel Works/host.developer.log");
    EXPECT_EQ(result.code, 0) << result.err << log;
    // Everything the run made was given back before the program ended.
    EXPECT_TRUE(Contains(log, "Exit Code - 0"));
    EXPECT_FALSE(Contains(log, "Not all memory was free'd"));
    // An ordinary run says nothing false or misleading: no shutdown that did
    // not happen, no text without its words, no file left open, the engine
    // that really ran, and no uptime longer than the run.
    for (const char *misleading : {"shutdown detected", "Failed to localize",
                                   "File not properly closed", "INFO - Edge ", "INFO - IE "})
      EXPECT_FALSE(Contains(log, misleading)) << misleading << "\n" << log;
    EXPECT_TRUE(Contains(log, "INFO - Web engine - WebKitGTK " + WebKitVersion() + "\n")) << log;
    for (size_t at = log.find("Uptime - "); at != std::string::npos;
         at = log.find("Uptime - ", at + 1)) {
      std::string uptime = log.substr(at + 9, log.find('\n', at) - at - 9);
      EXPECT_EQ(uptime.find_first_of("hdw"), std::string::npos) << uptime;
    }

    // The installed tree is the published one.
    std::string differences;
    EXPECT_TRUE(Tool_Run({"diff", "-r", data + "/KvtSample", std::string(KVT_SAMPLE_REPO) + "/tree"},
                         &differences))
        << differences;

    std::string entry = data + "/applications/Kvt Sample.desktop";
    std::string complaints;
    EXPECT_TRUE(Tool_Run({"desktop-file-validate", entry}, &complaints)) << complaints;
    std::string menu = ReadTextFile(entry);
    EXPECT_TRUE(Contains(menu, "Exec=/bin/sh " + data + "/KvtSample/bin/kvt-sample\n")) << menu;
    // The entry starts the installed application.
    std::string ran;
    EXPECT_TRUE(Tool_Run({"/bin/sh", data + "/KvtSample/bin/kvt-sample"}, &ran));
    EXPECT_EQ(ran, "The sample application ran.\n");

    std::string evidence = ReadTextFile(data + "/KvtSample-evidence.txt");
    EXPECT_TRUE(Contains(evidence, "result: installed\n")) << evidence;
    EXPECT_TRUE(Contains(evidence, "title: Sample setup\n")) << evidence;
    EXPECT_TRUE(Contains(evidence, "installDirectory: " + data + "/KvtSample\n")) << evidence;
    EXPECT_TRUE(Contains(evidence, "dataStore: " + std::string(c.data_store) + "\n")) << evidence;
  }
}

} // namespace

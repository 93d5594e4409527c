// The application object: its switch rules (proxies, GPU, remote debugging),
// the naming of the process it starts, window information, the real
// Chromium child it starts (its command line as /proc shows it, its profile
// folder), and the render-side handlers evaluated in a real page.
#include "browser/cef/cefapp.h"

#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browser/cef/browserhost.h"
#include "browser/linux/browserhost-cdp.h"
#include "browser/linux/cdp.h"
#include "browser/linux/cefapp-launch.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/linux/platform-proxy.h"
#include "core/webget.h"
#include "tests/support/app_runtime.h"
#include "tests/support/chromium_peer.h"
#include "tests/support/fake_browserhost.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"
#include "tests/support/webkit_display.h"
#include "workflow/workflowapp.h"

namespace {

const char *const kProxyVariables[] = {"http_proxy", "https_proxy", "all_proxy", "no_proxy",
                                       "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};

// The program as it runs: a command line, the application's configuration,
// a private home and no proxy from the test machine's environment.
class CefAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *name : kProxyVariables) unsetenv(name);
    PlatformProxy_SetOverride(nullptr);
  }
  void TearDown() override {
    CefApp_Release(&app_);
    runtime_.reset();
    if (line_set_) CommandLine_Uninit();
    line_set_ = false;
    PlatformProxy_SetOverride(nullptr);
    for (const char *name : kProxyVariables) unsetenv(name);
  }
  void Start(const std::string &command_line, const std::string &config = "{}") {
    CommandLine_Init(command_line.c_str());
    line_set_ = true;
    runtime_ = std::make_unique<AppRuntime>(command_line.c_str());
    Dictionary *dict = Dictionary_Create();
    JSON *json = Json_Create();
    Json_SetDictionary(json, dict);
    EXPECT_TRUE(Json_ReadString(json, config.c_str())) << config;
    Json_Release(&json);
    WorkflowApp_ApplyConfig(Dictionary_Unwrap(dict));
    Dictionary_Release(&dict);
    ASSERT_TRUE(CefApp_Create(&app_));
  }

  TempHome home_;
  std::unique_ptr<AppRuntime> runtime_;
  bool line_set_ = false;
  CefApp *app_ = nullptr;
};

std::string Joined(const CefCommandLine &line) {
  std::string all;
  for (const std::string &a : CefCommandLine_ToArgv(&line)) all += a + " ";
  return all;
}

// The proxy and GPU rules of the browser process, from the program's
// options, the proxy configuration and the switches already given.
TEST_F(CefAppTest, SwitchRules) {
  struct Case {
    const char *name;
    const char *command_line;
    const char *config;
    const char *override_proxy; // the proxy configuration's override
    const char *no_proxy;       // the system's bypass list
    std::vector<std::string> given;
    const char *process_type;
    const char *proxy_server;   // "" when absent
    const char *bypass;         // "" when absent
    bool gpu_off;
    bool shader_cache_off;
  } cases[] = {
      {"option proxy also the override", "host --proxy=10.0.0.1:3128", "{}", "10.0.0.1:3128",
       nullptr, {}, "", "10.0.0.1:3128;http=10.0.0.1:3128;https=10.0.0.1:3128",
       "localhost;127.0.0.1", false, true},
      {"system bypass list", "host --proxy=10.0.0.1:3128", "{}", "10.0.0.1:3128",
       "*.local,intranet", {}, "", "10.0.0.1:3128;http=10.0.0.1:3128;https=10.0.0.1:3128",
       "*.local;intranet;localhost;127.0.0.1", false, true},
      {"bypass list given already", "host --proxy=10.0.0.1:3128", "{}", "10.0.0.1:3128", nullptr,
       {"--proxy-bypass-list=mine"}, "", "", "mine", false, true},
      {"scheme fields", "host --proxy=http://a.test:81,https://b.test:82", "{}", nullptr, nullptr,
       {}, "", "http=a.test:81;https=b.test:82", "localhost;127.0.0.1", false, true},
      {"a field without host", "host --proxy=http://", "{}", nullptr, nullptr, {}, "", "", "",
       false, true},
      {"no proxy at all", "host", "{}", nullptr, "*.local", {}, "", "", "", false, true},
      {"child of a child", "host --type=renderer --proxy=10.0.0.1:3128", "{}", "10.0.0.1:3128",
       nullptr, {}, "renderer", "", "", false, true},
      {"offscreen with cache path", "host",
       "{\"cef\":{\"offscreenRender\":true,\"cachePath\":\"/tmp/kvt-cache\"}}", nullptr, nullptr,
       {}, "", "", "", true, false},
      {"offscreen in a renderer", "host", "{\"cef\":{\"offscreenRender\":true}}", nullptr,
       nullptr, {}, "renderer", "", "", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.command_line, c.config);
    PlatformProxy_SetOverride(c.override_proxy);
    if (c.no_proxy != nullptr) setenv("no_proxy", c.no_proxy, 1);
    CefCommandLine line;
    CefCommandLine_FromArgv(&line, c.given);
    CefApp_OnBeforeCommandLineProcessing(app_, c.process_type, &line);
    std::string value;
    EXPECT_EQ(CefCommandLine_GetSwitchValue(&line, "proxy-server", &value) ? value : "",
              c.proxy_server);
    EXPECT_EQ(CefCommandLine_GetSwitchValue(&line, "proxy-bypass-list", &value) ? value : "",
              c.bypass);
    EXPECT_EQ(CefCommandLine_HasSwitch(&line, "disable-gpu"), c.gpu_off);
    EXPECT_EQ(CefCommandLine_HasSwitch(&line, "disable-gpu-compositing"), c.gpu_off);
    bool browser = c.process_type[0] == '\0';
    EXPECT_EQ(CefCommandLine_HasSwitch(&line, "disable-gpu-shader-disk-cache"),
              browser && c.shader_cache_off);
    TearDown();
  }
}

// Remote debugging by port or address is dropped in any letter case, with
// or without authentication; the other switches keep their values.
TEST_F(CefAppTest, RemoteDebuggingSwitchesAlwaysDropped) {
  Start("host");
  CefCommandLine line;
  CefCommandLine_FromArgv(&line, {"--Remote-Debugging-Port=9222", "--lang=de",
                                  "--remote-debugging-address=0.0.0.0", "--REMOTE-DEBUGGING-PORT",
                                  "--user-agent=a=b", "about:blank"});
  CefApp_OnBeforeCommandLineProcessing(app_, "", &line);
  std::string all = Joined(line);
  EXPECT_EQ(all.find("emote-debugging"), std::string::npos) << all;
  EXPECT_NE(all.find("--lang=de "), std::string::npos) << all;
  EXPECT_NE(all.find("--user-agent=a=b "), std::string::npos) << all;
  EXPECT_NE(all.find(" about:blank "), std::string::npos) << all;
}

// The started process's log identity, counted over every process named.
TEST_F(CefAppTest, ChildNamingCountsAndTypes) {
  struct Case {
    const char *command_line;
    std::vector<const char *> types; // one per launch, "" without a type
    std::vector<const char *> names;
  } cases[] = {
      {"host", {"", "gpu-process"}, {"--debugfileid=cef.00", "--debugfileid=cef.01.gpu-process"}},
      {"host --debugfileid=abc",
       {"", "", "renderer"},
       {"--debugfileid=abc.cef.00", "--debugfileid=abc.cef.01", "--debugfileid=abc.cef.02.renderer"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command_line);
    Start(c.command_line);
    for (size_t i = 0; i < c.types.size(); i++) {
      CefCommandLine line;
      if (c.types[i][0] != '\0') CefCommandLine_AppendSwitchWithValue(&line, "type", c.types[i]);
      CefApp_OnBeforeChildProcessLaunch(app_, &line);
      ASSERT_FALSE(line.arguments.empty());
      EXPECT_EQ(line.arguments.back(), c.names[i]);
      // The program's own options are never handed on.
      EXPECT_EQ(Joined(line).find("host"), std::string::npos);
    }
    EXPECT_EQ(CefApp_GetChildCount(app_), static_cast<int32_t>(c.types.size()));
    TearDown();
  }
}

// With a log file, Chromium logs beside it under the process's identity;
// without one it is not asked to log.
TEST_F(CefAppTest, ChromiumLogsBesideOursWhenWeLogToAFile) {
  Start("host --debugfileid=abc");
  CefCommandLine quiet;
  CefApp_OnBeforeChildProcessLaunch(app_, &quiet);
  EXPECT_FALSE(CefCommandLine_HasSwitch(&quiet, "enable-logging"));
  EXPECT_FALSE(CefCommandLine_HasSwitch(&quiet, "log-file"));
  LogCapture log(home_.Join("logs/kvt.log"));
  CefCommandLine line;
  CefApp_OnBeforeChildProcessLaunch(app_, &line);
  EXPECT_TRUE(CefCommandLine_HasSwitch(&line, "enable-logging"));
  std::string file;
  ASSERT_TRUE(CefCommandLine_GetSwitchValue(&line, "log-file", &file));
  EXPECT_EQ(file, home_.Join("logs/abc.cef.01.log"));
}

TEST(CefAppWindowInfo, KindsKeepTheirRecordAndAreWindowless) {
  int parent = 0;
  struct Case {
    int32_t kind;
    uint32_t style;
    int32_t x, width;
    bool has_parent;
  } cases[] = {
      {CEF_WINDOW_POPUP, 0x00CF0000u | 0x10000000u | 0x02000000u | 0x04000000u, CEF_CW_USEDEFAULT,
       CEF_CW_USEDEFAULT, false},
      {CEF_WINDOW_WINDOWLESS, 0x40000000u | 0x00010000u | 0x02000000u | 0x04000000u, 0, 640, true},
      {CEF_WINDOW_CHILD, 0x40000000u | 0x00010000u | 0x02000000u | 0x04000000u | 0x10000000u, 0,
       640, true},
  };
  for (const Case &c : cases) {
    CefWindowInfo info;
    CefApp_MakeWindowInfo(&info, &parent, 640, 480, c.kind, "Setup \xc3\xa9 \xf0\x9f\x98\x80");
    EXPECT_EQ(info.style, c.style) << c.kind;
    EXPECT_EQ(info.x, c.x) << c.kind;
    EXPECT_EQ(info.width, c.width) << c.kind;
    EXPECT_EQ(info.parent != nullptr, c.has_parent) << c.kind;
    EXPECT_TRUE(info.windowless) << c.kind;
    EXPECT_EQ(info.name, u"Setup \u00e9 \U0001F600") << c.kind;
  }
}

bool InstallBridge(BrowserHost *host) {
  return host->ops->AddDocumentScript(host, "globalThis.NativeInterop = {};");
}

bool RefuseBridge(BrowserHost *) { return false; }

// Each new session gets the bridge through the engine's installer; without
// one, or when it fails, the failure is logged and pages go without.
TEST_F(CefAppTest, WebKitInitializedInstallsTheBridgeOrLogs) {
  Start("host");
  LogCapture log(home_.Join("log.txt"));
  FakeBrowserHost fake;
  EXPECT_FALSE(CefApp_OnWebKitInitialized(app_, fake.host()));
  CefApp_SetScriptInstaller(app_, RefuseBridge);
  EXPECT_FALSE(CefApp_OnWebKitInitialized(app_, fake.host()));
  EXPECT_EQ(log.Count("Failed to register cef script invoker"), 2);
  CefApp_SetScriptInstaller(app_, InstallBridge);
  EXPECT_TRUE(CefApp_OnWebKitInitialized(app_, fake.host()));
  ASSERT_EQ(fake.document_scripts.size(), 1u);
  EXPECT_EQ(fake.document_scripts[0], "globalThis.NativeInterop = {};");
  EXPECT_EQ(log.Count("Failed to register cef script invoker"), 2);
}

void KeepReply(void *context, BrowserHost *, const CefProcessMessage *reply) {
  static_cast<std::vector<CefProcessMessage> *>(context)->push_back(*reply);
}

// The engine's user agent is reported only while this process has none.
TEST_F(CefAppTest, UserAgentReportedOnlyWhenUnknown) {
  Start("host");
  std::vector<CefProcessMessage> replies;
  CefApp_SetReplyHandler(app_, KeepReply, &replies);
  FakeBrowserHost fake;
  ASSERT_TRUE(WebGet_SetUserAgent(""));
  CefApp_OnUserAgentRequest(app_, fake.host());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].name, "UserAgent");
  EXPECT_EQ(replies[0].arguments[0].text, fake.user_agent);
  ASSERT_TRUE(WebGet_SetUserAgent("Known/1.0"));
  CefApp_OnUserAgentRequest(app_, fake.host());
  EXPECT_EQ(replies.size(), 1u);
}

std::string ReadCmdline(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  for (char &ch : text)
    if (ch == '\0') ch = ' ';
  return text;
}

// The child's command line, read once its pipe answers: while Chromium starts
// it rewrites its command line for its process title, and a read then finds
// it empty. Empty when the pipe never answered.
std::string CmdlineOnceAnswering(const CefBrowserProcess &browser) {
  Dictionary *root = nullptr;
  Dictionary *result = nullptr;
  std::string error;
  bool answered = Cdp_CallSync(browser.client, nullptr, "Browser.getVersion", nullptr, 30000,
                               &root, &result, &error);
  Dictionary_Release(&root);
  EXPECT_TRUE(answered) << error;
  return answered ? ReadCmdline(browser.process.pid) : "";
}

// The real child: no debugging port even when one was asked for, the pipe
// and a fresh 0700 profile under $XDG_RUNTIME_DIR, removed at the end.
TEST_F(CefAppTest, RealChildHasNoDebuggingPortAndPrivateProfile) {
  Start("host --debugfileid=run7");
  LogCapture log(home_.Join("run7.log"));
  CefBrowserProcess browser;
  std::string error;
  ASSERT_TRUE(CefApp_StartBrowser(
      app_, {"--remote-debugging-port=9222", "--remote-debugging-address=0.0.0.0"}, &browser,
      &error))
      << error;
  std::string cmdline = CmdlineOnceAnswering(browser);
  ASSERT_FALSE(cmdline.empty());
  EXPECT_EQ(cmdline.find("remote-debugging-port"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("remote-debugging-address"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("--remote-debugging-pipe"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("--debugfileid=run7.cef.00"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("--no-sandbox") != std::string::npos, geteuid() == 0) << cmdline;
  EXPECT_EQ(log.Count("Chromium runs without its sandbox"), geteuid() == 0 ? 1 : 0);
  std::string runtime = getenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(browser.process.profile.compare(0, runtime.size() + 1, runtime + "/"), 0)
      << browser.process.profile;
  struct stat st {};
  ASSERT_EQ(stat(browser.process.profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string profile = browser.process.profile;
  int pid = browser.process.pid;
  CefApp_StopBrowser(&browser, 5000);
  EXPECT_NE(access(profile.c_str(), F_OK), 0) << "temporary profile left behind";
  EXPECT_NE(kill(pid, 0), 0) << "Chromium still runs";
}

TEST_F(CefAppTest, CachePathIsUsedAndNeverErased) {
  std::string cache = home_.Join("cef-cache");
  Start("host", "{\"cef\":{\"cachePath\":\"" + cache + "\"}}");
  CefBrowserProcess browser;
  std::string error;
  ASSERT_TRUE(CefApp_StartBrowser(app_, {}, &browser, &error)) << error;
  EXPECT_NE(CmdlineOnceAnswering(browser).find("--user-data-dir=" + cache + " "),
            std::string::npos);
  CefApp_StopBrowser(&browser, 5000);
  struct stat st {};
  EXPECT_EQ(stat(cache.c_str(), &st), 0) << "the cache folder was removed";
}

// A plain GET over loopback: the status line and what follows it, "" when
// nothing answers.
std::string LoopbackGet(int32_t port, const std::string &path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      // The server may keep the connection: the answer ends with the body its
      // length names (a bound guards against one that never comes).
      timeval bound{30, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      char buffer[4096];
      for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
        answer.append(buffer, got);
        size_t end = answer.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::string head = answer.substr(0, end);
        for (char &ch : head) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        size_t length = head.find("content-length:");
        if (length != std::string::npos &&
            answer.size() >= end + 4 + std::stoul(head.substr(length + 15)))
          break;
      }
    }
  }
  close(fd);
  return answer;
}

// The local addresses of listening TCP sockets on port, as /proc shows them
// ("0100007F" is 127.0.0.1; IPv6 ones in their own notation).
std::vector<std::string> ListeningAddresses(int32_t port) {
  std::vector<std::string> addresses;
  char suffix[8];
  snprintf(suffix, sizeof suffix, ":%04X", static_cast<unsigned>(port));
  for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, suffix) == 0)
        addresses.push_back(local.substr(0, local.size() - 5));
    }
  }
  return addresses;
}

// The port file Chromium writes: its first line is taken only when whole.
TEST(ChromiumDevToolsPort, OnlyAWholeFirstLineCounts) {
  TempHome home;
  ChromiumProcess process;
  process.profile = home.Join("profile");
  ASSERT_EQ(mkdir(process.profile.c_str(), 0700), 0);
  struct Case {
    const char *text; // nullptr: no file
    int32_t port;     // 0: none
  } cases[] = {
      {nullptr, 0},          {"", 0},
      {"9222", 0},           // cut before its newline
      {"9222\n", 9222},     {"41234\n/devtools/browser/1f2e\n", 41234},
      {"0\n", 0},           {"65536\n", 0},
      {"-5\n", 0},          {"port\n", 0},
      {"99999999999999999999\n", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(no file)");
    std::string file = process.profile + "/DevToolsActivePort";
    unlink(file.c_str());
    if (c.text != nullptr) WriteTextFile(file, c.text);
    int32_t port = 0;
    EXPECT_EQ(Chromium_ReadDevToolsPort(&process, &port), c.port != 0);
    if (c.port != 0) {
      EXPECT_EQ(port, c.port);
    }
  }
  ChromiumProcess none;
  int32_t port = 0;
  EXPECT_FALSE(Chromium_ReadDevToolsPort(&none, &port));
}

// A skin's configuration alone, shipped to every user, never opens the
// debugging endpoint: only the user's own --devtools does.
TEST_F(CefAppTest, DeveloperToolsFromTheConfigurationAloneOpenNoDebuggingPort) {
  Start("host", "{\"showDeveloperTools\": true}");
  CefCommandLine line;
  CefApp_BuildCommandLine(app_, {}, &line);
  EXPECT_EQ(Joined(line).find("remote-debugging-port"), std::string::npos) << Joined(line);
  EXPECT_EQ(Joined(line).find("remote-debugging-address"), std::string::npos) << Joined(line);
}

// With developer tools the child also listens on a loopback port the system
// picked, whatever port or address the settings asked for, and serves the
// developer tools' front end there; a kept profile's old port file is not
// taken for it.
TEST_F(CefAppTest, WithDeveloperToolsTheChildListensOnLoopbackOnly) {
  std::string cache = home_.Join("cef-kept");
  ASSERT_EQ(mkdir(cache.c_str(), 0700), 0);
  WriteTextFile(cache + "/DevToolsActivePort", "1\n/devtools/browser/old\n");
  Start("host --devtools",
        "{\"showDeveloperTools\": true, \"cef\": {\"cachePath\": \"" + cache + "\"}}");
  CefBrowserProcess browser;
  std::string error;
  ASSERT_TRUE(CefApp_StartBrowser(
      app_, {"--remote-debugging-port=9222", "--remote-debugging-address=0.0.0.0"}, &browser,
      &error))
      << error;
  // Whatever the new process wrote so far, the old file is gone.
  int32_t early = 0;
  EXPECT_FALSE(Chromium_ReadDevToolsPort(&browser.process, &early) && early == 1);
  std::string cmdline = CmdlineOnceAnswering(browser);
  ASSERT_FALSE(cmdline.empty());
  EXPECT_NE(cmdline.find("--remote-debugging-port=0 "), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("--remote-debugging-address=127.0.0.1 "), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("9222"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("0.0.0.0"), std::string::npos) << cmdline;
  // The file is written once the port listens.
  int32_t port = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Chromium_ReadDevToolsPort(&browser.process, &port) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GT(port, 1) << "no port file";
  EXPECT_NE(port, 9222);
  EXPECT_EQ(ListeningAddresses(port), std::vector<std::string>{"0100007F"});
  EXPECT_NE(LoopbackGet(port, "/json/version").find("\"webSocketDebuggerUrl\""), std::string::npos);
  std::string front = LoopbackGet(port, "/devtools/devtools_app.html");
  EXPECT_EQ(front.compare(0, 15, "HTTP/1.1 200 OK"), 0) << front.substr(0, 200);
  CefApp_StopBrowser(&browser, 5000);
  EXPECT_EQ(LoopbackGet(port, "/json/version"), "");
}

// ---- The render side in a real page -------------------------------------------------------

struct Replies {
  std::vector<CefProcessMessage> got;
  bool any = false;
};

void OnReply(void *context, BrowserHost *, const CefProcessMessage *reply) {
  auto *r = static_cast<Replies *>(context);
  r->got.push_back(*reply);
  r->any = true;
}

class RenderSide : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(chromium_.started());
    host_ = BrowserHostCdp_Create(chromium_.client(), nullptr, 30000);
    ASSERT_NE(host_, nullptr);
    ASSERT_TRUE(CefApp_Create(&app_));
    CefApp_SetReplyHandler(app_, OnReply, &replies_);
  }
  void TearDown() override {
    BrowserHost_Release(&host_);
    CefApp_Release(&app_);
  }
  // Runs script in the page and waits for it.
  void Page(const std::string &script) {
    struct Done {
      bool done = false;
    } done;
    ASSERT_TRUE(BrowserHost_Evaluate(
        host_, script.c_str(),
        [](void *context, bool, const char *, const char *, const char *) {
          static_cast<Done *>(context)->done = true;
        },
        &done));
    PumpUntil(done.done);
  }
  CefProcessMessage Task(const std::string &id, const std::string &json) {
    CefProcessMessage m;
    m.name = "CEFScriptTask::Run";
    m.arguments = {{false, 0, id}, {false, 0, json}};
    return m;
  }
  // Sends the task and then a marker task whose reply shows that the first
  // was answered (or not) before it.
  std::vector<CefProcessMessage> RunWithMarker(const CefProcessMessage &task) {
    replies_ = Replies{};
    EXPECT_TRUE(CefApp_OnProcessMessageReceived(app_, host_, &task));
    Page("globalThis.DispatchInteropCallback = globalThis.DispatchInteropCallback ||"
         " ((id) => 'marker');");
    CefProcessMessage marker = Task("marker", "{}");
    EXPECT_TRUE(CefApp_RunScriptTask(app_, host_, &marker));
    bool seen = false;
    while (!seen) {
      PumpUntil(replies_.any);
      for (const CefProcessMessage &m : replies_.got) seen = seen || m.arguments[0].text == "marker";
      replies_.any = seen;
    }
    std::vector<CefProcessMessage> before;
    for (const CefProcessMessage &m : replies_.got)
      if (m.arguments[0].text != "marker") before.push_back(m);
    return before;
  }

  ChromiumPeer chromium_;
  BrowserHost *host_ = nullptr;
  CefApp *app_ = nullptr;
  Replies replies_;
};

// Two strings in (hostile quotes and markup in the id, JSON left as text),
// the page function's string out, as a copy of the message.
TEST_F(RenderSide, ScriptTaskPassesTwoStringsAndRepliesWithTheString) {
  Page("globalThis.DispatchInteropCallback = (id, json) =>"
       " typeof id + ':' + typeof json + ':' + id + '|' + json;");
  std::string id = "a'b\"c</script>\\\n\xc3\xa9";
  std::string json = "{\"x\":[1,\"\\u00e9\"]}";
  std::vector<CefProcessMessage> before = RunWithMarker(Task(id, json));
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].name, "CEFScriptTask::Run");
  ASSERT_EQ(before[0].arguments.size(), 2u);
  EXPECT_EQ(before[0].arguments[0].text, id);
  EXPECT_EQ(before[0].arguments[1].text, "string:string:" + id + "|" + json);
}

// No reply when the function returns something else, is not a function or
// throws; a message of other than two entries is refused at once.
TEST_F(RenderSide, ScriptTaskWithoutStringGivesNoReply) {
  const char *pages[] = {
      "globalThis.DispatchInteropCallback = () => 42;",
      "globalThis.DispatchInteropCallback = () => undefined;",
      "globalThis.DispatchInteropCallback = 'not a function';",
      "globalThis.DispatchInteropCallback = () => { throw new Error('x'); };",
  };
  for (const char *page : pages) {
    SCOPED_TRACE(page);
    Page(page);
    CefProcessMessage task = Task("one", "{}");
    replies_ = Replies{};
    EXPECT_TRUE(CefApp_RunScriptTask(app_, host_, &task));
    Page("delete globalThis.DispatchInteropCallback;");
    EXPECT_TRUE(RunWithMarker(Task("two", "{}")).empty());
  }
  CefProcessMessage three = Task("a", "b");
  three.arguments.push_back({false, 0, "c"});
  EXPECT_FALSE(CefApp_RunScriptTask(app_, host_, &three));
  CefProcessMessage number = Task("a", "b");
  number.arguments[1] = {true, 5, ""};
  EXPECT_FALSE(CefApp_RunScriptTask(app_, host_, &number));
  CefProcessMessage other;
  other.name = "Other";
  EXPECT_FALSE(CefApp_OnProcessMessageReceived(app_, host_, &other));
}

TEST_F(RenderSide, ContentSizeAndUserAgent) {
  Page("document.documentElement.style.margin = document.body.style.margin = '0';"
       "document.body.innerHTML = \"<div style='width:1234px;height:2345px'></div>\";");
  CefProcessMessage ask;
  ask.name = "ContentSize";
  replies_ = Replies{};
  ASSERT_TRUE(CefApp_OnProcessMessageReceived(app_, host_, &ask));
  PumpUntil(replies_.any);
  ASSERT_EQ(replies_.got.size(), 1u);
  EXPECT_EQ(replies_.got[0].name, "ContentSize");
  ASSERT_EQ(replies_.got[0].arguments.size(), 2u);
  EXPECT_TRUE(replies_.got[0].arguments[0].is_int);
  EXPECT_EQ(replies_.got[0].arguments[0].number, 1234);
  EXPECT_EQ(replies_.got[0].arguments[1].number, 2345);

  replies_ = Replies{};
  ASSERT_TRUE(CefApp_ReplyUserAgent(app_, host_));
  ASSERT_EQ(replies_.got.size(), 1u);
  EXPECT_EQ(replies_.got[0].name, "UserAgent");
  EXPECT_NE(replies_.got[0].arguments[0].text.find("HeadlessChrome/"), std::string::npos);
}

} // namespace

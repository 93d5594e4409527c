// The skin application's life: the states of a tick, the web server's wait,
// the workflow application's shut-down requests, the local storage and the
// URLs handed to pages.
#include "skin/skinapp.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/linux/nativeui.h"
#include "core/log.h"
#include "core/notification.h"
#include "skin/l10n.h"
#include "skin/skinapp-internal.h"
#include "skin/skinfile.h"
#include "tests/support/app_runtime.h"
#include "tests/support/file_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/message_boxes.h"
#include "tests/support/temp_home.h"
#include "workflow/workflowapp.h"

namespace {

// Drives the skin application in-process through its states and checks what each stage leaves
// visible to the rest of the program. A test sets up macros, configuration or command line, brings
// the application up, then ticks it with SkinApp_Update or fires a workflow notification, and
// reads state, log, message boxes or URLs back. Much of that state is process-wide, so tests share
// it: TearDown shuts the skin application down and drops the authentication hook even when an
// ASSERT ended a test early. Whatever else a test changes, such as environment variables or locale
// tables, it puts back itself.
class SkinAppLifeTest : public ::testing::Test {
protected:
  void TearDown() override {
    SkinApp_Shutdown();
    Interop_SetAuthenticateEnabledFunction(nullptr);
  }
  TempHome home_; // before the runtime: the local storage lies in it
  AppRuntime runtime_{"host"};
  MessageBoxRecorder boxes_;
};

// ---- States ---------------------------------------------------------------------------

TEST_F(SkinAppLifeTest, TicksFollowTheStates) {
  struct Case {
    const char *what;
    // Brings the application from a fresh, uninitialised state into the state under test; it runs
    // after the log capture is in place, so lines logged on the way count too.
    std::function<void()> enter;
    uint8_t state;   // entered
    bool tick;       // what the tick answers
    uint8_t after;   // the state after the tick
    // The searched text names state 1, so this counts complaints about the initialised state
    // alone. That state has no work for a tick: it logs the line, keeps the state and still
    // answers true.
    int unknown_log; // "Unknown state in app" lines
  };
  const Case cases[] = {
      {"not initialised", [] {}, SKINAPP_STATE_NONE, false, SKINAPP_STATE_NONE, 0},
      {"initialised", [] { SkinApp_Init(); }, SKINAPP_STATE_INITIALISED, true,
       SKINAPP_STATE_INITIALISED, 1},
      // The server listens at its first step.
      {"server starting", [] { SkinApp_Init(); SkinApp_StartWebServer(false); },
       SKINAPP_STATE_SERVER_STARTING, true, SKINAPP_STATE_SERVER_LISTENING, 0},
      {"server listening", [] { SkinApp_Init(); SkinApp_SetState(SKINAPP_STATE_SERVER_LISTENING); },
       SKINAPP_STATE_SERVER_LISTENING, true, SKINAPP_STATE_SERVER_LISTENING, 0},
      // No windows are open: the application quits at once.
      {"running", [] { SkinApp_Init(); SkinApp_Start("7.2.76"); }, SKINAPP_STATE_RUNNING, false,
       SKINAPP_STATE_QUITTING, 0},
      {"running, close-all asked", [] {
         // Asking for all windows to close must not change the outcome when none are open: the
         // tick still answers false and ends in the quitting state.
         SkinApp_Init();
         SkinApp_Start("7.2.76");
         SkinApp_SetCloseAllWindows(true);
       },
       SKINAPP_STATE_RUNNING, false, SKINAPP_STATE_QUITTING, 0},
      {"quitting", [] { SkinApp_Init(); SkinApp_SetState(SKINAPP_STATE_QUITTING); },
       SKINAPP_STATE_QUITTING, false, SKINAPP_STATE_QUITTING, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempTree logs;
    // Declared after the folder that holds its file, so it is destroyed first, while the folder
    // still exists.
    LogCapture capture(logs.Path("log.txt"));
    c.enter();
    EXPECT_EQ(SkinApp_GetState(), c.state);
    EXPECT_EQ(SkinApp_IsInitialized(), c.state != SKINAPP_STATE_NONE);
    EXPECT_EQ(SkinApp_Update(), c.tick);
    EXPECT_EQ(SkinApp_GetState(), c.after);
    EXPECT_EQ(capture.Count("Unknown state in app (1)"), c.unknown_log);
    // Each row begins from SKINAPP_STATE_NONE, which the first row depends on outright, so the
    // shut-down belongs inside the loop.
    SkinApp_Shutdown();
    EXPECT_EQ(SkinApp_GetState(), SKINAPP_STATE_NONE);
  }
  // Waiting for the server ends once it listens, and the content URL is then
  // the server's.
  SkinApp_Init();
  // With true the call itself carries the server to listening before it returns. The row above
  // passes false and needs a tick for the same step.
  EXPECT_TRUE(SkinApp_StartWebServer(true));
  EXPECT_EQ(SkinApp_GetState(), SKINAPP_STATE_SERVER_LISTENING);
  // Calling rfind with position 0 tests for a prefix. The port is left open, as it is not fixed
  // here.
  EXPECT_EQ(std::string(SkinApp_GetContentUrl()).rfind("http://127.0.0.1:", 0), 0u);
  SkinApp_Shutdown();

  // A quitting application does not start again.
  SkinApp_Init();
  SkinApp_SetState(SKINAPP_STATE_QUITTING);
  EXPECT_FALSE(SkinApp_Start("7.2.76"));
  EXPECT_EQ(SkinApp_GetState(), SKINAPP_STATE_QUITTING);
}

// Locale tables come from the skin while the application is initialised.
TEST_F(SkinAppLifeTest, InitReadsLocalesFromTheSkinUntilShutdown) {
  TempTree skin;
  skin.Write("skin/locale/xx.json", R"({"Host_WebServerTimeout": "Der Server schweigt"})");
  skin.Write("skin/locale/yy.json", R"({"Host_WebServerTimeout": "Le serveur se tait"})");
  // The path must be set before the first lookup below, since the table for xx exists in this
  // folder and not in the working folder.
  ASSERT_TRUE(SkinFile_SetSkinPath(skin.Path("skin").c_str()));
  char out[64];
  L10n_Reset();
  SkinApp_Init();
  ASSERT_TRUE(L10n_LoadLocale("xx", "Host_WebServerTimeout", out, sizeof(out)));
  EXPECT_STREQ(out, "Der Server schweigt");
  SkinApp_Shutdown();
  // The default loader reads the working folder, which has no such table.
  EXPECT_FALSE(L10n_LoadLocale("yy", "Host_WebServerTimeout", out, sizeof(out)));
  L10n_Reset();
  SkinFile_Unload();
}

// Parses a JSON object into a new dictionary, which the caller must release. The reader only fills
// the dictionary, so it can be released first. Text that does not parse marks the test as failed
// but still returns a dictionary.
Dictionary *Payload(const char *json) {
  Dictionary *info = Dictionary_Create();
  JSON *reader = Json_Create();
  Json_SetDictionary(reader, info);
  EXPECT_TRUE(Json_ReadString(reader, json));
  Json_Release(&reader);
  return info;
}

TEST_F(SkinAppLifeTest, AServerThatCannotListenEndsTheWaitWithABox) {
  TempTree logs;
  LogCapture capture(logs.Path("log.txt"));
  // Another program holds the only port the server may take.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  // The address below leaves the port at 0, so the kernel picks a free one and getsockname reads
  // it back. The socket stays open until the end of the test to keep that port taken.
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr *>(&address), &length), 0);
  SkinApp_Init();
  // The port comes back in network byte order, hence ntohs. The temporary string lives until the
  // whole statement ends, which is long enough for Payload to parse it.
  Dictionary *config = Payload(
      ("{\"webServer\": {\"listenPort\": " + std::to_string(ntohs(address.sin_port)) + "}}")
          .c_str());
  ASSERT_TRUE(SkinApp_ConfigureWebServer(Dictionary_Unwrap(config)));
  // Shortens the wait, which would otherwise run its full length here because the server can never
  // listen.
  SkinApp_SetWebServerTimeoutForTest(300);
  const std::vector<RecordedBox> &boxes = boxes_.boxes();
  EXPECT_FALSE(SkinApp_StartWebServer(true));
  // Put back before the ASSERT further down, which could leave the test early and let the short
  // timeout reach later tests.
  SkinApp_SetWebServerTimeoutForTest(0);
  // A timed-out wait does not roll the state back: the application stays in the starting state
  // until it is shut down.
  EXPECT_EQ(SkinApp_GetState(), SKINAPP_STATE_SERVER_STARTING);
  EXPECT_EQ(capture.Count("Timeout waiting for webserver to start"), 1);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Host_WebServerTimeout");
  EXPECT_EQ(boxes[0].caption, "Host");
  EXPECT_EQ(boxes[0].flags, static_cast<uint32_t>(NATIVEUI_MB_ICONERROR));
  SkinApp_Shutdown();
  Dictionary_Release(&config);
  close(holder);
}

// ---- Shut-down requests of the workflow application ------------------------------------


void FireShutdown(const char *json) {
  Dictionary *info = Payload(json);
  // The notification is delivered before Fire returns: the payload is released on the next line,
  // and callers check the result without running the event queue.
  NotificationCenter_Fire("WorkflowApp", "Shutdown", nullptr, Dictionary_Unwrap(info));
  Dictionary_Release(&info);
}

// A snapshot of what a shut-down request may change. The texts are held as strings, so later
// changes to the settings do not alter it.
struct RestartState {
  bool restart;
  bool elevated;
  std::string path;
  std::string arguments;
  bool remove;
};

// The values are matched to the fields by position, so their order must follow RestartState.
RestartState Current() {
  return {WorkflowApp_GetRestart(), WorkflowApp_GetRestartElevated(), WorkflowApp_GetRestartPath(),
          WorkflowApp_GetRestartArguments(), SkinApp_GetRemoveLocalStorage()};
}

TEST_F(SkinAppLifeTest, ShutdownRequestsSetTheRestartOnlyWhenForced) {
  struct Case {
    const char *command_line;
    const char *payload;
    RestartState expected;
  };
  // Without a boolean true in "force" nothing changes; the text "true" does not count.
  // "restartArguments" replaces the stored "--keep", while "selfUpdate" appends to it. With
  // --debugfileid=run7 on the command line the appended id becomes run7.selfupdate, and without
  // one it is plain selfupdate. The last row shows that "selfUpdate" changes the arguments even
  // when no restart is asked for.
  const Case cases[] = {
      {"host", R"({"restart": true, "removeLocalStorage": true, "restartPath": "/x",
                   "selfUpdate": true})",
       {false, false, "", "--keep", false}},
      {"host", R"({"force": "true", "restart": true})", {false, false, "", "--keep", false}},
      {"host", R"({"force": true})", {false, false, "", "--keep", false}},
      {"host", R"({"force": true, "restart": true, "restartElevated": true,
                   "removeLocalStorage": true, "restartPath": "/opt/app/host",
                   "restartArguments": "--fresh"})",
       {true, true, "/opt/app/host", "--fresh", true}},
      {"host --debugfileid=run7", R"({"force": true, "restart": true, "selfUpdate": true})",
       {true, false, "", "--keep --debugfileid=run7.selfupdate --wfselfupdate", false}},
      {"host", R"({"force": true, "selfUpdate": true})",
       {false, false, "", "--keep --debugfileid=selfupdate --wfselfupdate", false}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.payload);
    CommandLine_Init(c.command_line);
    SkinApp_Init();
    // These settings belong to the workflow application, so each row sets them anew. Otherwise the
    // path /opt/app/host from the forced restart would show up in the row after it, which expects
    // none.
    WorkflowApp_SetRestart(false);
    WorkflowApp_SetRestartElevated(false);
    WorkflowApp_SetRestartPath("");
    WorkflowApp_SetRestartArguments("--keep");
    FireShutdown(c.payload);
    RestartState got = Current();
    EXPECT_EQ(got.restart, c.expected.restart);
    EXPECT_EQ(got.elevated, c.expected.elevated);
    EXPECT_EQ(got.path, c.expected.path);
    EXPECT_EQ(got.arguments, c.expected.arguments);
    EXPECT_EQ(got.remove, c.expected.remove);
    // The removal flag has no reset among the settings above. The row after the one that sets it
    // expects false, so ending this run and starting the next must clear it.
    SkinApp_Shutdown();
    CommandLine_Uninit();
  }
  // After the shut-down nobody listens any more.
  SkinApp_Init();
  SkinApp_Shutdown();
  WorkflowApp_SetRestart(false);
  FireShutdown(R"({"force": true, "restart": true, "removeLocalStorage": true})");
  EXPECT_FALSE(WorkflowApp_GetRestart());
  EXPECT_FALSE(SkinApp_GetRemoveLocalStorage());
}

// ---- Local storage -----------------------------------------------------------------------

TEST_F(SkinAppLifeTest, LocalStorageIsMadeAndRemovedWithTheLogMovedOut) {
  // The applied configuration defines "localStorage" under the home folder.
  ASSERT_TRUE(WorkflowApp_ApplyConfig(nullptr));
  ASSERT_TRUE(SkinApp_CreateLocalStorage());
  const std::string storage = SkinApp_GetLocalStoragePath();
  // Stops the test before anything is erased if the storage does not lie under the temporary home.
  ASSERT_EQ(storage.rfind(home_.path(), 0), 0u) << storage;
  ASSERT_TRUE(PathExists(storage));

  // Not asked for: nothing happens.
  EXPECT_TRUE(SkinApp_RemoveLocalStorage());
  EXPECT_TRUE(PathExists(storage));

  TempTree temp;
  const char *saved = getenv("TMPDIR");
  // Copied, because the pointer from getenv may no longer hold the old value after setenv.
  std::string saved_temp = saved != nullptr ? saved : "";
  setenv("TMPDIR", temp.root().c_str(), 1);
  {
    // The log file lies inside the folder to be removed, which forces the move. The storage path
    // ends in a slash, so names are appended to it directly.
    LogCapture capture(storage + "logs/run.log");
    Debug_Log(LOG_INFO, "test", __LINE__, 0, "before the removal");
    WriteTextFile(storage + "data.json", "{}");
    SkinApp_SetRemoveLocalStorage(true);
    EXPECT_TRUE(SkinApp_RemoveLocalStorage());
    Debug_Log(LOG_INFO, "test", __LINE__, 0, "after the removal");
    EXPECT_FALSE(PathExists(storage));
    // The log goes on in the temporary folder, earlier lines included.
    EXPECT_EQ(std::string(Log_GetFileName(Log_Get())), temp.Path("run.log"));
    EXPECT_EQ(capture.Count("before the removal"), 1);
    EXPECT_EQ(capture.Count("after the removal"), 1);
  }
  // A variable that was unset before is unset again, as an empty TMPDIR is not the same as none.
  if (saved != nullptr)
    setenv("TMPDIR", saved_temp.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

// A local storage that would take the user's files along is never erased.
// Run without root's rights in folders owned by root, so that a broken check
// could not erase anything either.
TEST_F(SkinAppLifeTest, LocalStorageRemovalRefusesRootHomeAndItsAncestors) {
  TempTree tree;
  const std::string home = tree.MakeDir("a/b/home");
  // The checks run without root's rights, so other users must be able to pass through the tree,
  // and the log folder below must be writable for them.
  chmod(tree.root().c_str(), 0755);
  const std::string logs = tree.MakeDir("logs", 0777);
  const char *saved = getenv("HOME");
  std::string saved_home = saved != nullptr ? saved : "";
  // Trailing slashes and dot segments must not hide an ancestor: a/b/home/../../b climbs to a and
  // comes back down to a/b, the parent of home.
  const std::vector<std::string> refused = {"/", home, home + "/", tree.Path("a/b"),
                                            tree.Path("a/b/"), tree.Path("a"), tree.root(),
                                            tree.Path("a/b/home/../../b")};
  for (const std::string &path : refused) {
    SCOPED_TRACE(path);
    // The result comes back as a number: 10 means the removal claimed success, 11 that the refusal
    // was not logged exactly once, and 0 that both checks held.
    int code = RunUnprivileged([&] {
      setenv("HOME", home.c_str(), 1);
      LogCapture capture(logs + "/refused.log");
      WorkflowApp_AddMacro("#localStorage", path.c_str());
      SkinApp_SetRemoveLocalStorage(true);
      if (SkinApp_RemoveLocalStorage()) return 10;
      if (capture.Count("Refusing to remove local storage") != 1) return 11;
      return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(PathExists(home));
  }
  if (saved != nullptr) setenv("HOME", saved_home.c_str(), 1);
}

// ---- URLs ---------------------------------------------------------------------------------

TEST_F(SkinAppLifeTest, ContentSchemeIsTakenOnlyBeforeTheFirstAsk) {
  // Refused in turn: an empty scheme, one with a space, one that starts with a digit and one that
  // is too long at 25 characters.
  EXPECT_FALSE(SkinApp_SetContentScheme(""));
  EXPECT_FALSE(SkinApp_SetContentScheme("kvt skin"));
  EXPECT_FALSE(SkinApp_SetContentScheme("1skin"));
  EXPECT_FALSE(SkinApp_SetContentScheme("a-scheme-that-is-too-long"));
  EXPECT_TRUE(SkinApp_SetContentScheme("kvtskin"));
  std::string url = SkinApp_GetContentUrl();
  EXPECT_TRUE(std::regex_match(url, std::regex("kvtskin://[a-z2-7]{32}\\.skin/"))) << url;
  // The scheme with "://" takes 10 characters, the random label 32 and ".skin/" 6, which makes 48
  // and one more for the terminator.
  EXPECT_EQ(url.size() + 1, 49u); // with its terminator
  // A well-formed scheme is refused here because the URL has already been handed out, and it must
  // stay the same for the rest of the run.
  EXPECT_FALSE(SkinApp_SetContentScheme("https"));
  EXPECT_EQ(url, SkinApp_GetContentUrl());

  // The scheme is part of the state: a new run starts with https again.
  SkinApp_Shutdown();
  url = SkinApp_GetContentUrl();
  EXPECT_TRUE(std::regex_match(url, std::regex("https://[a-z2-7]{32}\\.skin/"))) << url;
}

TEST_F(SkinAppLifeTest, RandomOriginStaysWhenTheServerStartsLater) {
  const std::string url = SkinApp_GetContentUrl();
  SkinApp_Init();
  SkinApp_StartWebServer(false);
  // The first tick already takes the server to listening, so the later ones run with a live
  // server. Had nobody asked before, the content URL would now be the server's.
  for (int i = 0; i < 3; i++) SkinApp_Update();
  EXPECT_EQ(url, SkinApp_GetContentUrl());
}

bool AuthenticationOff() { return false; }

TEST_F(SkinAppLifeTest, WindowUrlCarriesTheWindowAndWithoutAuthenticationTheServer) {
  WorkflowApp_AddMacro("#contentUrl", "http://127.0.0.1:8123/");
  WorkflowApp_AddMacro("page", "pages/main.html");
  Dictionary *config = Dictionary_Create();
  // The query and fragment matter here: the window parameter must join the existing query with "&"
  // and go in before "#top", not at the end of the text.
  Dictionary_SetString(config, "url", "{contentUrl}{page}?lang=de#top");
  const char *window = "0123456789abcdef0123456789abcdef";
  char out[512];
  ASSERT_TRUE(SkinApp_BuildWindowUrl(window, config, out, sizeof(out)));
  EXPECT_STREQ(out, "http://127.0.0.1:8123/pages/main.html?lang=de&window="
                    "0123456789abcdef0123456789abcdef#top");

  // With authentication off the content URL is added as "skinserver". It is percent-encoded, ":"
  // as %3A and "/" as %2F, so that it stays one query value.
  Interop_SetAuthenticateEnabledFunction(AuthenticationOff);
  ASSERT_TRUE(SkinApp_BuildWindowUrl(window, config, out, sizeof(out)));
  EXPECT_STREQ(out, "http://127.0.0.1:8123/pages/main.html?lang=de&window="
                    "0123456789abcdef0123456789abcdef&skinserver=http%3A%2F%2F127.0.0.1%3A8123%2F"
                    "#top");
  // A URL that does not fit fails.
  char small[40];
  EXPECT_FALSE(SkinApp_BuildWindowUrl(window, config, small, sizeof(small)));
  Dictionary_Release(&config);
}

} // namespace

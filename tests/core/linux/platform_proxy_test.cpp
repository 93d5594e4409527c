// The proxy-resolution library: PAC answers, PAC scripts run by
// JavaScriptCore in a child (helpers, throws, loops, junk), the environment
// as libcurl reads it, the order of the sources, and jobs on the I/O workers.
#include "core/linux/platform-proxy.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/ioworker.h"
#include "core/thread.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"

// GLib keeps its type system and the default resolver for the process's life.
extern "C" const char *__lsan_default_suppressions() {
  // LeakSanitizer finds this hook by its unmangled name, hence the extern "C". Newlines separate
  // the entries, and a leak is dropped when a frame of its allocation stack lies in a library
  // named after "leak:".
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n";
}

namespace {

// SetUp saves and clears these names and TearDown restores them, so a case may set them freely. A
// variable that is not listed here must be put back by the test that sets it, as the
// KVT_TEST_JSC_LIBRARY hook below does.
const char *const kProxyVariables[] = {"http_proxy", "HTTP_PROXY",  "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",   "no_proxy",    "NO_PROXY",
                                       "ftp_proxy",  "XDG_CURRENT_DESKTOP"};

// Gives each case a process without proxy variables, override or script URL, so that an answer can
// come only from what the case itself sets up.
class ProxyResolution : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char *name : kProxyVariables) {
      const char *value = getenv(name);
      // The value is copied into a string before unsetenv, since the pointer from getenv need not
      // outlive a change of the environment. An unset variable is not recorded, so it stays unset
      // afterwards, while an empty one comes back empty.
      if (value != nullptr) saved_.emplace_back(name, value);
      unsetenv(name);
    }
    // Override and script URL are state of the library, not of the fixture: nullptr clears them
    // here and again in TearDown.
    PlatformProxy_SetOverride(nullptr);
    PlatformProxy_SetAutoConfigUrl(nullptr);
  }
  void TearDown() override {
    // Clearing comes before restoring: a variable that the case set but that was absent at the
    // start has no entry in saved_ and would otherwise leak into the next case.
    for (const char *name : kProxyVariables) unsetenv(name);
    for (auto &entry : saved_) setenv(entry.first.c_str(), entry.second.c_str(), 1);
    PlatformProxy_SetOverride(nullptr);
    PlatformProxy_SetAutoConfigUrl(nullptr);
  }
  // Drops the function's own result, so callers recognise "no source applies" by the empty string.
  static std::string Resolve(const char *url) {
    std::string list;
    PlatformProxy_Resolve(url, &list);
    return list;
  }
  // Folds failure into the text "<failed>", so that one comparison checks both the result and the
  // list. The ten seconds are meant for scripts that end by themselves; looping ones pass a
  // shorter limit.
  static std::string Pac(const std::string &script, const char *url = "http://www.example.test/a",
                         int32_t timeout_ms = 10000) {
    std::string list;
    if (!PlatformProxy_RunPac(script, url, &list, timeout_ms)) return "<failed>";
    return list;
  }

  TempHome home_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(ProxyResolution, PacAnswersBecomeLists) {
  struct Case {
    const char *answer;
    const char *list; // nullptr: junk
  } cases[] = {
      {"DIRECT", "direct://"},
      {"PROXY proxy.test:3128", "http://proxy.test:3128"},
      {"PROXY a:1; DIRECT", "http://a:1, direct://"},
      {"  proxy a:1 ;;  HTTPS b:443 ; SOCKS5 c:1080; SOCKS d:1080 ", 
       "http://a:1, https://b:443, socks5://c:1080, socks4://d:1080"},
      {"PROXY [::1]:8080", "http://[::1]:8080"},
      {"", nullptr},
      {";;", nullptr},
      {"PROXY", nullptr},
      {"PROXY a b:1", nullptr},
      {"GOPHER a:1", nullptr},
      {"PROXY a:99999", nullptr},
      {"PROXY a:1; junk", nullptr},
      {"DIRECT now", nullptr},
  };
  for (const Case &c : cases) {
    // A marker rather than an empty string, so the junk cases can show that a failed conversion
    // leaves the caller's list alone.
    std::string list = "untouched";
    bool converted = PlatformProxy_ConvertPacAnswer(c.answer, &list);
    if (c.list == nullptr) {
      EXPECT_FALSE(converted) << c.answer;
      EXPECT_EQ(list, "untouched");
    } else {
      EXPECT_TRUE(converted) << c.answer;
      EXPECT_EQ(list, c.list) << c.answer;
    }
  }
}

TEST_F(ProxyResolution, PacHelpersRunInJavaScriptCore) {
  // The raw string keeps the backslashes of the regular expression. The script returns at the
  // first false check, with its position counted from 1 as the port. For convert_addr the sum is
  // 1*16777216 + 2*65536 + 3*256 + 4 = 16909060. The weekday, time and date helpers are checked
  // just for their type, because their values depend on the clock.
  const std::string script = R"JS(
    function FindProxyForURL(url, host) {
      var checks = [
        isPlainHostName('intranet'), !isPlainHostName('www.example.test'),
        dnsDomainIs(host, '.example.test'), !dnsDomainIs(host, '.other.test'),
        localHostOrDomainIs('www', 'www.example.test'),
        shExpMatch(url, 'http://*.example.test/*'), !shExpMatch('abc', 'a?'),
        shExpMatch('a.b', 'a.b'), !shExpMatch('axb', 'a.b'),
        isInNet('10.1.2.3', '10.0.0.0', '255.0.0.0'), !isInNet('11.1.2.3', '10.0.0.0', '255.0.0.0'),
        dnsResolve('localhost') == '127.0.0.1', isResolvable('localhost'),
        !isResolvable('no-such-host.invalid'), isInNet('localhost', '127.0.0.0', '255.0.0.0'),
        /^\d+\.\d+\.\d+\.\d+$/.test(myIpAddress()), dnsDomainLevels(host) == 2,
        convert_addr('1.2.3.4') == 16909060, typeof weekdayRange('MON', 'SUN') == 'boolean',
        typeof timeRange(0, 24) == 'boolean', typeof dateRange(2026) == 'boolean'];
      for (var i = 0; i < checks.length; i++) if (!checks[i]) return 'PROXY failed:' + (i + 1);
      return 'PROXY ok.test:1; DIRECT';
    })JS";
  EXPECT_EQ(Pac(script), "http://ok.test:1, direct://");
}

TEST_F(ProxyResolution, BadScriptsFail) {
  struct Case {
    const char *name;
    const char *script;
  } cases[] = {
      {"throws", "function FindProxyForURL(u, h) { throw new Error('no'); }"},
      {"syntax", "function FindProxyForURL(u, h) { return 'DIRECT' "},
      {"missing", "var x = 1;"},
      {"number", "function FindProxyForURL(u, h) { return 42; }"},
      {"junk", "function FindProxyForURL(u, h) { return 'use the force'; }"},
      {"empty", "function FindProxyForURL(u, h) { return ''; }"},
      {"top-level throw", "throw 1;"},
  };
  // Whether the script does not parse, throws, lacks the function or returns something unusable,
  // the caller sees the same failure.
  for (const Case &c : cases) EXPECT_EQ(Pac(c.script), "<failed>") << c.name;
  // A loop is stopped at its limit.
  EXPECT_EQ(Pac("function FindProxyForURL(u, h) { for (;;) {} }", "http://a.test/", 500),
            "<failed>");
  // This loop sits at the top level, before FindProxyForURL could be called: the limit has to
  // cover loading the script as well as the call.
  EXPECT_EQ(Pac("while (true) {}", "http://a.test/", 500), "<failed>");
}

// The runtime is the child's alone: the program that asked never maps it.
TEST_F(ProxyResolution, OnlyTheScriptsChildLoadsJavaScriptCore) {
  // The script must succeed first, or the missing library in the check below would prove nothing.
  EXPECT_EQ(Pac("function FindProxyForURL(u, h) { return 'PROXY ' + h + ':8'; }"),
            "http://www.example.test:8");
  // /proc/self/maps lists the files mapped into this process, so a runtime loaded here rather than
  // in the child would show up by its path.
  EXPECT_EQ(ReadTextFile("/proc/self/maps").find("/libjavascriptcoregtk-4.1.so"), std::string::npos);
}

// The test build's hook names another library for the child to load in the
// runtime's place: the script fails and the log says why, in the loader's
// words, and the environment still answers.
TEST_F(ProxyResolution, WithoutJavaScriptCoreTheScriptFailsAndTheLogSaysWhy) {
  // Two different stages fail: the first library cannot be opened at all, while the second loads
  // but lacks the first function wanted from it.
  struct Case {
    const char *library;
    const char *reason;
  } cases[] = {
      {"libkvt-no-such-runtime.so.0",
       "libkvt-no-such-runtime.so.0: cannot open shared object file: No such file or directory"},
      {"libz.so.1", "libz.so.1: undefined symbol: jsc_context_new"},
  };
  std::string script_path = home_.Join("proxy.pac");
  WriteTextFile(script_path, "function FindProxyForURL(u, h) { return 'PROXY pac.test:2'; }");
  setenv("http_proxy", "http://env.test:1", 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.library);
    // The destructor clears the variable at the end of each pass, even when the ASSERT below
    // leaves the test early. That also lets the last Resolve of this test run with the real
    // runtime.
    struct Hook {
      explicit Hook(const char *library) { setenv("KVT_TEST_JSC_LIBRARY", library, 1); }
      ~Hook() { unsetenv("KVT_TEST_JSC_LIBRARY"); }
    } hook(c.library);
    LogCapture log(home_.Join(std::string("log-") + c.library + ".txt"));
    EXPECT_EQ(Pac("function FindProxyForURL(u, h) { return 'DIRECT'; }"), "<failed>");
    // This URL stays set after the loop, and the final check relies on it.
    PlatformProxy_SetAutoConfigUrl(("file://" + script_path).c_str());
    EXPECT_EQ(Resolve("http://www.example.test/"), "http://env.test:1");
    std::vector<std::string> said = log.Matching("Proxy auto-configuration scripts cannot run: ");
    // One line comes from the direct Pac call and one from Resolve, which tries the script before
    // it falls back to the environment.
    ASSERT_EQ(said.size(), 2u);
    for (const std::string &line : said) EXPECT_NE(line.find(c.reason), std::string::npos) << line;
  }
  // With the runtime back, the same script answers.
  EXPECT_EQ(Resolve("http://www.example.test/"), "http://pac.test:2");
}

TEST_F(ProxyResolution, TheEnvironmentAsTheTransferLibraryReadsIt) {
  struct Case {
    std::vector<std::pair<const char *, const char *>> variables;
    const char *url;
    const char *list; // "" none
  } cases[] = {
      {{{"http_proxy", "proxy.test:3128"}}, "http://www.example.test/", "http://proxy.test:3128"},
      // Upper-case HTTP_PROXY is never read (a CGI request may set it).
      {{{"HTTP_PROXY", "http://p.test:1"}}, "http://www.example.test/", ""},
      {{{"HTTPS_PROXY", "http://p.test:2"}}, "https://www.example.test/", "http://p.test:2"},
      {{{"https_proxy", "http://lower.test:3"}, {"HTTPS_PROXY", "http://upper.test:4"}},
       "https://www.example.test/", "http://lower.test:3"},
      {{{"all_proxy", "socks5://s.test:1080"}}, "http://www.example.test/", "socks5://s.test:1080"},
      {{{"ALL_PROXY", "http://all.test:8"}, {"http_proxy", "http://h.test:9"}},
       "http://www.example.test/", "http://h.test:9"},
      {{{"http_proxy", "http://user:pw@p.test:3128/"}}, "http://a.test/", "http://user:pw@p.test:3128"},
      {{{"http_proxy", "http://p.test:1"}, {"no_proxy", "example.test"}}, "http://www.example.test/", ""},
      {{{"http_proxy", "http://p.test:1"}, {"no_proxy", ".example.test"}}, "http://example.test/", ""},
      {{{"http_proxy", "http://p.test:1"}, {"no_proxy", "ample.test"}}, "http://www.example.test/",
       "http://p.test:1"},
      {{{"http_proxy", "http://p.test:1"}, {"NO_PROXY", "*"}}, "http://www.example.test/", ""},
      {{{"http_proxy", "http://p.test:1"}, {"no_proxy", "10.0.0.0/8, other"}}, "http://10.2.3.4:80/", ""},
      {{{"http_proxy", "http://p.test:1"}, {"no_proxy", "10.0.0.0/8"}}, "http://11.2.3.4/",
       "http://p.test:1"},
      // Junk is ignored; a later variable still counts.
      {{{"http_proxy", "ftp://p.test:1"}, {"all_proxy", "http://all.test:2"}},
       "http://www.example.test/", "http://all.test:2"},
      {{{"http_proxy", "http://bad host:1"}}, "http://www.example.test/", ""},
      {{{"http_proxy", "http://p.test:0"}}, "http://www.example.test/", ""},
      {{{"http_proxy", "http://:8080"}}, "http://www.example.test/", ""},
      {{{"http_proxy", "http://p.test:1"}}, "file:///etc/hosts", ""},
  };
  for (const Case &c : cases) {
    // Variables of the previous row would otherwise still be set and could answer for this one.
    for (const char *name : kProxyVariables) unsetenv(name);
    // Collects the settings as name=value pairs, so a failing row can be told from the message.
    std::string shown;
    for (auto &v : c.variables) {
      setenv(v.first, v.second, 1);
      shown += std::string(v.first) + "=" + v.second + " ";
    }
    EXPECT_EQ(Resolve(c.url), c.list) << shown << c.url;
  }
}

TEST_F(ProxyResolution, JunkVariablesAreLogged) {
  // The capture has to be in place before Resolve runs, as the line is logged during that call.
  LogCapture log(home_.Join("log.txt"));
  setenv("http_proxy", "not a proxy at all", 1);
  EXPECT_EQ(Resolve("http://www.example.test/"), "");
  // The message names the variable, and one lookup reports it exactly once.
  EXPECT_EQ(log.Count("Proxy variable http_proxy ignored"), 1);
}

TEST_F(ProxyResolution, TheOverrideComesFirstThenPacThenTheEnvironment) {
  // This stays set throughout. Each source answers with a host of its own, so the result shows
  // which one won.
  setenv("http_proxy", "http://env.test:1", 1);
  EXPECT_EQ(Resolve("http://www.example.test/"), "http://env.test:1");

  std::string script_path = home_.Join("proxy.pac");
  WriteTextFile(script_path,
                "function FindProxyForURL(u, h) { return dnsDomainIs(h, '.example.test') ? "
                "'PROXY pac.test:2; DIRECT' : 'DIRECT'; }");
  PlatformProxy_SetAutoConfigUrl(("file://" + script_path).c_str());
  EXPECT_EQ(Resolve("http://www.example.test/"), "http://pac.test:2, direct://");
  EXPECT_EQ(Resolve("http://elsewhere.test/"), "direct://");

  PlatformProxy_SetOverride("o1.test:8080; https://o2.test:443 ,direct,   bad host:1");
  EXPECT_EQ(Resolve("http://www.example.test/"),
            "http://o1.test:8080, https://o2.test:443, direct://");
  PlatformProxy_SetOverride(nullptr);

  // A script that throws, answers junk, or cannot be fetched: the environment.
  for (const char *bad : {"function FindProxyForURL(u, h) { throw 1; }",
                          "function FindProxyForURL(u, h) { return 'MAYBE'; }"}) {
    // The file changes while its URL stays the same, so the new text must take effect at the next
    // Resolve without another SetAutoConfigUrl.
    WriteTextFile(script_path, bad);
    EXPECT_EQ(Resolve("http://www.example.test/"), "http://env.test:1") << bad;
  }
  PlatformProxy_SetAutoConfigUrl(("file://" + home_.Join("missing.pac")).c_str());
  EXPECT_EQ(Resolve("http://www.example.test/"), "http://env.test:1");
}

// Unlike Resolve, this asks for no URL: it checks the description of the sources in force,
// including the bypass list in its original spelling.
TEST_F(ProxyResolution, SettingsForTheLogFollowTheOrderOfTheSources) {
  struct Case {
    const char *name;
    const char *override_list; // nullptr: none
    const char *pac_url;       // nullptr: none
    std::vector<std::pair<const char *, const char *>> variables;
    // The initialisers run auto_discover, proxy, bypass, auto_config_url. Empty braces mean that
    // nothing is configured.
    PlatformProxySettings expected;
  } cases[] = {
      {"nothing", nullptr, nullptr, {}, {}},
      {"environment", nullptr, nullptr,
       {{"http_proxy", "p.test:3128"}, {"https_proxy", "http://s.test:1"}, {"no_proxy", "localhost,.corp"}},
       {false, "http://p.test:3128", "localhost,.corp", ""}},
      // As for transfers: upper-case HTTP_PROXY is never read, all_proxy is.
      {"all_proxy", nullptr, nullptr,
       {{"HTTP_PROXY", "http://upper.test:1"}, {"all_proxy", "socks5://s.test:1080"}},
       {false, "socks5://s.test:1080", "", ""}},
      {"NO_PROXY alone", nullptr, nullptr, {{"NO_PROXY", "*"}}, {false, "", "*", ""}},
      {"junk variable", nullptr, nullptr, {{"http_proxy", "not a proxy"}}, {}},
      // The override decides every URL: no bypass list and no other source.
      {"override", "o.test:8080; direct", nullptr,
       {{"http_proxy", "http://env.test:1"}, {"no_proxy", "localhost"}},
       {false, "http://o.test:8080, direct://", "", ""}},
      {"override and script", "o.test:8080", "http://pac.test/proxy.pac", {},
       {false, "http://o.test:8080", "", "http://pac.test/proxy.pac"}},
      // A script that fails leaves the environment to answer: both are named.
      {"script", nullptr, "file:///etc/proxy.pac", {{"http_proxy", "http://env.test:1"}},
       {false, "http://env.test:1", "", "file:///etc/proxy.pac"}},
      // Without GNOME the desktop's settings are not GIO's resolver's.
      {"not GNOME", nullptr, nullptr, {{"XDG_CURRENT_DESKTOP", "XFCE"}}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const char *name : kProxyVariables) unsetenv(name);
    for (auto &v : c.variables) setenv(v.first, v.second, 1);
    // Passing nullptr also undoes what the previous row set.
    PlatformProxy_SetOverride(c.override_list);
    PlatformProxy_SetAutoConfigUrl(c.pac_url);
    PlatformProxySettings settings;
    // Stale values go in on purpose: rows that expect nothing pass only if GetSettings resets
    // these fields instead of leaving them.
    settings.auto_discover = true;
    settings.proxy = "stale";
    PlatformProxy_GetSettings(&settings);
    EXPECT_EQ(settings.auto_discover, c.expected.auto_discover);
    EXPECT_EQ(settings.proxy, c.expected.proxy);
    EXPECT_EQ(settings.bypass, c.expected.bypass);
    EXPECT_EQ(settings.auto_config_url, c.expected.auto_config_url);
  }
}

TEST_F(ProxyResolution, ALoopingScriptIsStoppedAndTheEnvironmentAnswers) {
  setenv("http_proxy", "http://env.test:1", 1);
  std::string script_path = home_.Join("loop.pac");
  WriteTextFile(script_path, "function FindProxyForURL(u, h) { for (;;) {} }");
  PlatformProxy_SetAutoConfigUrl(("file://" + script_path).c_str());
  // Resolve takes no timeout, so here the library's own limit has to end the script.
  EXPECT_EQ(Resolve("http://www.example.test/"), "http://env.test:1");
}

TEST_F(ProxyResolution, AScriptOverHttpIsFetchedWithoutAProxy) {
  HttpTestServer server;
  HttpTestResponse script;
  script.headers = {{"Content-Type", "application/x-ns-proxy-autoconfig"}};
  script.body = "function FindProxyForURL(u, h) { return 'PROXY web.test:3'; }";
  server.SetResponse("/wpad.dat", script);
  // The environment's proxy is dead: the script must come directly.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  // The same dead proxy doubles as the marker for fallback: when a fetch below fails, this address
  // is what Resolve returns.
  setenv("all_proxy", "http://127.0.0.1:1", 1);
  PlatformProxy_SetAutoConfigUrl(server.Url("/wpad.dat").c_str());
  EXPECT_EQ(Resolve("http://www.example.test/"), "http://web.test:3");
  // A 404 or an oversized script: not a script.
  PlatformProxy_SetAutoConfigUrl(server.Url("/none.dat").c_str());
  // No response was registered for this path, so the server has no script to give.
  EXPECT_EQ(Resolve("http://www.example.test/"), "http://127.0.0.1:1");
  HttpTestResponse huge;
  // 2 << 20 is 2097152 characters, after two slashes that make the whole body one JavaScript
  // comment.
  huge.body = "//" + std::string(2 << 20, 'x');
  server.SetResponse("/huge.dat", huge);
  PlatformProxy_SetAutoConfigUrl(server.Url("/huge.dat").c_str());
  EXPECT_EQ(Resolve("http://www.example.test/"), "http://127.0.0.1:1");
}

TEST_F(ProxyResolution, JobsRunOnTheIoWorkers) {
  // Without workers a job cannot start.
  PlatformProxyJob *idle = PlatformProxy_CreateJob();
  // This check has to stay ahead of IOWorker_Init. A job that never started is still deleted by
  // its creator.
  EXPECT_FALSE(PlatformProxy_StartJob(idle, "http://a.test/", nullptr));
  PlatformProxy_DeleteJob(idle);

  // Threads come up before the I/O workers and go down after them at the end of the test.
  Thread_Init();
  ASSERT_TRUE(IOWorker_Init());
  setenv("http_proxy", "http://env.test:1", 1);
  PlatformProxyJob *job = PlatformProxy_CreateJob();
  // Refusing the empty URL does not use the job up: the same job starts properly on the next line.
  EXPECT_FALSE(PlatformProxy_StartJob(job, "", nullptr));
  ASSERT_TRUE(PlatformProxy_StartJob(job, "http://www.example.test/", nullptr));
  // A job runs a single time, so the later parts of this test create new ones.
  EXPECT_FALSE(PlatformProxy_StartJob(job, "http://www.example.test/", nullptr)); // once
  ASSERT_TRUE(PlatformProxy_WaitJob(job, 10000));
  ASSERT_NE(PlatformProxy_GetList(job), nullptr);
  EXPECT_STREQ(PlatformProxy_GetList(job), "http://env.test:1");
  PlatformProxy_DeleteJob(job);

  // Nothing applies: done, without a list.
  unsetenv("http_proxy");
  job = PlatformProxy_CreateJob();
  ASSERT_TRUE(PlatformProxy_StartJob(job, "http://www.example.test/", nullptr));
  ASSERT_TRUE(PlatformProxy_WaitJob(job, 10000));
  // A null pointer, not an empty string, reports that no source applied, although the wait
  // succeeded.
  EXPECT_EQ(PlatformProxy_GetList(job), nullptr);
  PlatformProxy_DeleteJob(job);

  // Deleted while its slow script runs: the worker lets go of it later.
  std::string script_path = home_.Join("slow.pac");
  // Spinning for 300 milliseconds keeps the job busy long enough for the zero wait below to find
  // it unfinished.
  WriteTextFile(script_path,
                "function FindProxyForURL(u, h) { var t = Date.now(); while (Date.now() - t < 300) {} "
                "return 'DIRECT'; }");
  PlatformProxy_SetAutoConfigUrl(("file://" + script_path).c_str());
  job = PlatformProxy_CreateJob();
  ASSERT_TRUE(PlatformProxy_StartJob(job, "http://www.example.test/", nullptr));
  // A timeout of zero just asks whether the job is done and returns at once.
  EXPECT_FALSE(PlatformProxy_WaitJob(job, 0));
  // The caller gives up its pointer here while the worker may still be using the job, and the
  // shutdown that follows has to cope with that.
  PlatformProxy_DeleteJob(job);
  IOWorker_Uninit();
  Thread_Uninit();
}

// Run by the next case in a process of its own: a script that never ends.
TEST_F(ProxyResolution, DISABLED_EndlessScriptForTheNextCase) {
  // 600000 milliseconds is ten minutes, longer than the 60, 120 and 30 seconds the next case waits
  // in its loops. The script's own limit therefore should not end the child and make that case
  // pass by accident.
  Pac("function FindProxyForURL(u, h) { for (;;) {} }", "http://www.example.test/", 600000);
}

// The parent of a process, or -1 once it is gone or a zombie (which only
// waits for its new parent to reap it).
int RunningParentOf(int pid) {
  std::string text = ReadTextFile("/proc/" + std::to_string(pid) + "/stat");
  // The line reads "pid (name) state ppid ...". The name may itself contain spaces and brackets,
  // so the last ')' is the one that ends it; the state is then two characters on and the parent
  // four.
  size_t close = text.rfind(')');
  // The text of a vanished process has no ')' and ends here, and the length check keeps the reads
  // below inside a truncated line.
  if (close == std::string::npos || close + 4 >= text.size() || text[close + 2] == 'Z') return -1;
  return atoi(text.c_str() + close + 4);
}

TEST_F(ProxyResolution, AScriptsChildEndsWithTheProgramThatWaitsForIt) {
  char self[4096];
  // readlink writes no terminator, so one byte is held back for it.
  ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  pid_t helper = fork();
  // A fresh copy of the test program runs just the disabled case. Its output goes to /dev/null so
  // that it does not mix with this run's report.
  if (helper == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(self, self, "--gtest_also_run_disabled_tests",
          "--gtest_filter=ProxyResolution.DISABLED_EndlessScriptForTheNextCase", nullptr);
    // Reached only if execl fails. _exit skips the exit handlers and buffered output that the fork
    // copied from the parent.
    _exit(127);
  }
  ASSERT_GT(helper, 0);
  // The script's child: named "kvt-pac", a child of the helper.
  int child = -1;
  // The counter adds up the sleeps of 20 milliseconds, not the time spent reading /proc, so the
  // real limit is somewhat longer.
  for (double waited = 0; child < 0 && waited < 60; waited += 0.02) {
    DIR *dir = opendir("/proc");
    while (struct dirent *entry = dir != nullptr ? readdir(dir) : nullptr) {
      // Entries that are not processes, such as "self", turn into 0 and are skipped.
      int pid = atoi(entry->d_name);
      // Arguments in cmdline each end with a zero byte. The length 8 takes the seven letters of
      // "kvt-pac" plus that byte, so a longer name or a further argument does not match.
      if (pid > 0 && RunningParentOf(pid) == helper &&
          ReadTextFile("/proc/" + std::to_string(pid) + "/cmdline") == std::string("kvt-pac", 8))
        child = pid;
    }
    if (dir != nullptr) closedir(dir);
    if (child < 0) usleep(20000);
  }
  // Killed while JavaScriptCore still starts, the child would die of the
  // broken pipe as it reports itself ready: wait until it has spent two
  // seconds of processor time, most of them in the endless script.
  for (double waited = 0; child > 0 && waited < 120; waited += 0.02) {
    std::string text = ReadTextFile("/proc/" + std::to_string(child) + "/stat");
    size_t close = text.rfind(')');
    long ticks = 0;
    if (close != std::string::npos) {
      // After the name: state, ppid, ... utime is the twelfth field.
      const char *at = text.c_str() + close + 2;
      // The pointer starts at the state, field 1, and each turn moves on by one field: eleven
      // turns reach field 12. A line that is too short gives a null pointer and leaves ticks at 0.
      for (int field = 1; field < 12 && at != nullptr; field++) {
        at = strchr(at, ' ');
        if (at != nullptr) at++;
      }
      if (at != nullptr) ticks = atol(at);
    }
    // The field counts clock ticks: at 100 ticks a second, the wait ends at 200.
    if (ticks >= 2 * sysconf(_SC_CLK_TCK)) break;
    usleep(20000);
  }
  // The program ends the hard way: nothing of it runs to end the child.
  kill(helper, SIGKILL);
  // Reaps the helper, and once this returns it is certainly dead, so the child has lost its
  // parent.
  waitpid(helper, nullptr, 0);
  // Checked only after the helper is killed and reaped, because a failing ASSERT returns at once
  // and would otherwise leave it running.
  ASSERT_GT(child, 0) << "the script's child never started";
  double waited = 0;
  // The child is a grandchild of this process, so waitpid cannot watch it and /proc has to be
  // polled. A zombie counts as ended.
  while (RunningParentOf(child) >= 0 && waited < 30) {
    usleep(20000);
    waited += 0.02;
  }
  bool orphan_left = RunningParentOf(child) >= 0;
  // On failure the spinning child is killed before the result is reported, so it does not keep a
  // processor busy after the tests.
  if (orphan_left) kill(child, SIGKILL);
  EXPECT_FALSE(orphan_left);
}

} // namespace

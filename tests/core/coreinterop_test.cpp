// The core script classes through the real interop registry: objects are
// created by class name, called with JSON method calls, and their effects
// checked on real files, the registry store, real child processes, pipes and
// notifications.
#include "core/coreinterop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/analytics.h"
#include "core/apigen.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/linux/platform.h"
#include "core/linux/registry.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/webget.h"
#include "tests/support/interop_page.h"
#include "tests/support/exe_tools.h"
#include "tests/support/temp_home.h"
#include "tests/support/window_program.h"
#include "tests/support/xvfb_display.h"

namespace {

// The method names give the hashes pages and plug-ins switch on.
static_assert(ApiGen_MethodHash("access") == 0x06692B54u);
// A renamed method or a changed hash function stops the build at these assertions, before a single
// test runs. Code that switches on a hash would otherwise miss its method without any error.
static_assert(ApiGen_MethodHash("getUserLanguage") == 0x1ED34F4Bu);
static_assert(ApiGen_MethodHash("getCredential") == 0x2B56D600u);
static_assert(ApiGen_MethodHash("getCurrentProcessId") == 0x3B3065F7u);
static_assert(ApiGen_MethodHash("getFileDataStore") == 0xD3EE7032u);
static_assert(ApiGen_MethodHash("translateError") == 0xE8CDF3B8u);
static_assert(ApiGen_MethodHash("getEnvironmentVariable") == 0x6F5A6D98u);
static_assert(ApiGen_MethodHash("removeWebCredential") == 0x4A734581u);
static_assert(ApiGen_MethodHash("getWebCredential") == 0xCF618AB4u);
static_assert(ApiGen_MethodHash("setWebCredential") == 0xFD77F8ADu);
static_assert(ApiGen_MethodHash("pathResolve") == 0x31F5C758u);
static_assert(ApiGen_MethodHash("fileErase") == 0x33014EB3u);
static_assert(ApiGen_MethodHash("directoryIsEmpty") == 0x42CACDF8u);
static_assert(ApiGen_MethodHash("directoryCreate") == 0x4C305D0Cu);
static_assert(ApiGen_MethodHash("fileGetSize") == 0x7F39D91Bu);
static_assert(ApiGen_MethodHash("fileCopy") == 0x8FA083DFu);
static_assert(ApiGen_MethodHash("fileRename") == 0xFE8A0DD3u);
static_assert(ApiGen_MethodHash("getFreeDiskSpace") == 0xB4D59855u);
static_assert(ApiGen_MethodHash("pathCompare") == 0xEAD94B39u);
static_assert(ApiGen_MethodHash("getFileSize") == 0x2167CEB2u);
static_assert(ApiGen_MethodHash("getBytesLeft") == 0xBF389ACEu);
static_assert(ApiGen_MethodHash("getDigest") == 0xE55BA603u);
static_assert(ApiGen_MethodHash("addRefInteropReference") == 0x9BEF5C22u);
static_assert(ApiGen_MethodHash("releaseInteropReference") == 0x534C5815u);
static_assert(ApiGen_MethodHash("getRunningTime") == 0x84696948u);
static_assert(ApiGen_MethodHash("setAuthenticateCertStore") == 0xBC4A498Cu);
static_assert(ApiGen_MethodHash("getId") == 0xD954CAF0u);
static_assert(ApiGen_MethodHash("redirectAddMacro") == 0x077907EBu);
static_assert(ApiGen_MethodHash("redirectAdd") == 0x173B777Au);
static_assert(ApiGen_MethodHash("redirectClearAll") == 0x8DF35BCBu);
static_assert(ApiGen_MethodHash("redirect") == 0xC30C9E2Bu);
static_assert(ApiGen_MethodHash("sendEvent") == 0xC38DED2Bu);
static_assert(ApiGen_MethodHash("getInt32") == 0x176F146Au);
static_assert(ApiGen_MethodHash("setInt32") == 0xEF9E2BBBu);
static_assert(ApiGen_MethodHash("getInt64") == 0x837B451Au);
static_assert(ApiGen_MethodHash("setInt64") == 0x7B8A7ACBu);
static_assert(ApiGen_MethodHash("getData") == 0xAB93F6B2u);
static_assert(ApiGen_MethodHash("setData") == 0x38024E6Fu);

// What the observer has collected during one test. The fixture holds it by value and gtest builds
// a new fixture per test, so nothing heard in one test leaks into the next.
struct Heard {
  std::vector<std::string> events; // "type/notification"
  // -1 means no exit code has been reported yet. A plain 0 could not serve, because it is also the
  // code of a child that ended well.
  int32_t exit_code = -1;
  // Stays empty until a notification carries a digest, which is how the hash test knows when to
  // stop pumping.
  std::string digest;
};

// Receives the notifications and files them under the Heard passed as user. The name of each one
// is recorded, while the exit code and digest are taken when the info has them. The info may be
// null, so it is tested before each lookup.
bool Listen(void *user, const char *type, const char *notification, const char *, Dictionary *info) {
  Heard *heard = static_cast<Heard *>(user);
  heard->events.push_back(std::string(type) + "/" + notification);
  int64_t code = 0;
  // A notification without exitCode leaves the earlier value alone, so later events cannot wipe a
  // code that a test is still waiting to see.
  if (info != nullptr && Dictionary_GetInt64(info, "exitCode", &code)) heard->exit_code = static_cast<int32_t>(code);
  const char *digest = nullptr;
  // The text is copied into a std::string, so the digest stays readable after the callback
  // returns, whatever becomes of the dictionary.
  if (info != nullptr && Dictionary_GetString(info, "digest", &digest)) heard->digest = digest;
  return true;
}

// Brings up the runtime services for each test, registers the core factory with the interop
// registry and listens to the notifications. Tests then act as a page would: Create gives an
// object id, Invoke or RunTable sends JSON to that id, and PumpUntil moves along work that does
// not finish within the call.
class CoreInteropTest : public ::testing::Test {
protected:
  // Threads and the event queue come up first, then notifications, the registry of interop objects
  // and WebGet. A failed assertion here makes gtest skip the test body, but TearDown still runs.
  void SetUp() override {
    Thread_Init();
    EventQueue_InitGlobal();
    ASSERT_TRUE(NotificationCenter_Init());
    ASSERT_TRUE(Interop_Init());
    ASSERT_TRUE(WebGet_Init());
    // Machine-wide registry values are directed into the temporary home, so a test does not depend
    // on the real machine's settings. TearDown passes null to take this path back before the
    // directory's owner is destroyed.
    Registry_SetMachineDirectory(home_.Join("machine").c_str());
    // Hands the registry the factory under test. Creating objects by class name depends on this
    // registration, so it has to come before the first Create.
    ASSERT_NE(Interop_RegisterBuiltin("/opt/kvt/self", nullptr, nullptr, CoreInterop_CreateInstance,
                                      nullptr, nullptr),
              nullptr);
    // Null for type and notification means no filter: the same observer hears page events, process
    // exits and hash results. The address of heard_ goes along as user data, and removal must name
    // the same pointer and function.
    NotificationCenter_AddObserver(nullptr, nullptr, &heard_, Listen);
  }
  // The observer goes first, so nothing fired during the rest of the shutdown can reach heard_.
  // Instances are removed while the registry is still up, and the event queue is flushed before it
  // is taken down, with threads last.
  void TearDown() override {
    NotificationCenter_RemoveObserver(nullptr, nullptr, &heard_, Listen);
    Interop_RemoveInstances(nullptr);
    Interop_Uninit();
    WebGet_Uninit();
    // SetUp has no matching start for analytics. This call therefore also runs after tests that
    // never created a KVT.Analytics object.
    Analytics_Uninit();
    NotificationCenter_Uninit();
    EventQueue_Flush(nullptr);
    EventQueue_UninitGlobal();
    Thread_Uninit();
    Registry_SetMachineDirectory(nullptr);
  }

  // Returns the id to use in later calls, or an empty string when the factory does not know the
  // class. With the default id the object gets a generated one; a given id is kept by KVT.Platform
  // but replaced by classes that carry their own identity.
  std::string Create(const char *class_name, const char *id = "") {
    return InteropPage::Create(class_name, id);
  }

  // The answer's text, "(failed)" when the invoke failed.
  std::string Invoke(const std::string &id, const std::string &json) {
    std::string text;
    // A method that ran and reports failure still has an answer, such as {"returnValue":false}.
    // The marker keeps that apart from a call that was refused, for example for a missing
    // parameter.
    return page_.Call(id, json, &text) ? text : "(failed)";
  }

  // Pumps the registry and the notification center until done() holds.
  bool PumpUntil(const std::function<bool()> &done) {
    // The condition is tested before the first pump, so one that already holds costs nothing. With
    // 60000 passes of at least 1 ms each, a condition that never comes true gives up after a
    // minute or somewhat more instead of hanging the test run.
    for (int i = 0; i < 60000 && !done(); i++) {
      Interop_Process();
      NotificationCenter_Process();
      EventQueue_Flush(nullptr);
      // Gives child processes, other threads and the display server time to get on; without the
      // pause the passes would be used up in a fraction of the time.
      usleep(1000);
    }
    // The condition is asked again rather than judged by the loop counter, so one that became true
    // in the very last pass still counts as success.
    return done();
  }

  // One JSON call and the exact answer text expected for it. Spacing and key order in the answer
  // matter, since the two are compared as strings.
  struct Case {
    std::string call;
    std::string answer;
  };
  // The calls run in order on one object, so a row may rely on what earlier rows did. A mismatch
  // is reported with its call and the table goes on, which means that one broken row can make
  // later rows fail too.
  void RunTable(const std::string &id, const std::vector<Case> &cases) {
    for (const Case &c : cases) EXPECT_EQ(Invoke(id, c.call), c.answer) << c.call;
  }

  // Declared first, so it is built before the page and the heard events and destroyed after them.
  TempHome home_;
  InteropPage page_;
  Heard heard_;
};

// Creates an object of each of the nine classes and tries two names that must give nothing. The
// first of those differs from a real class in letter case alone, so class names are matched
// exactly.
TEST_F(CoreInteropTest, FactoryKnowsExactlyTheNineClasses) {
  EXPECT_EQ(Create("kvt.platform"), "");
  EXPECT_EQ(Create("KVT.Nothing"), "");
  EXPECT_EQ(Create("KVT.Platform", "mine"), "mine");
  // Objects with their own identity replace the page's id.
  for (const char *name : {"KVT.Process", "KVT.Pipe", "KVT.HashFile", "KVT.Analytics"}) {
    std::string id = Create(name, "abc");
    EXPECT_EQ(id.size(), 32u) << name;
    EXPECT_NE(id, "abc");
  }
  // WebGet answers with the id of its one shared instance, so pages that create it work on the
  // same redirect rules.
  EXPECT_EQ(Create("KVT.WebGet", "abc"), WebGet_GetInstanceId());
  // The native singleton and the page's object are the same instance; the settings test below
  // relies on that when it reads back through native calls.
  EXPECT_EQ(Create("KVT.Analytics"), std::string(Analytics_GetInstance()->header.InstanceId));
  EXPECT_EQ(Create("KVT.Registry").size(), 32u);
  EXPECT_EQ(Create("KVT.FileSystem").size(), 32u);
  EXPECT_EQ(Create("KVT.NotificationCenter").size(), 32u);
}

TEST_F(CoreInteropTest, PlatformMethods) {
  std::string id = Create("KVT.Platform");
  // Set in the test's own process, because the platform object reads that same environment. The
  // last argument, 1, overwrites a value left from outside.
  setenv("KVT_SCRIPT_VAR", "value 1", 1);
  // A variable that is not set reads as an empty string, not as null or a failed call. Parameter
  // types are strict: error 2 as a number is translated, while "2" as a string fails the call. The
  // date is in seconds since 1970, so 784111777 gives 08:49:37 GMT on 6 November 1994. KVT_SET_VAR
  // is set, read, unset and read again, so the order of those rows matters.
  RunTable(id, {
      {R"({"method":"getEnvironmentVariable","name":"KVT_SCRIPT_VAR"})", R"({"returnValue":"value 1"})"},
      {R"({"method":"getEnvironmentVariable","name":"KVT_NO_SUCH_VAR"})", R"({"returnValue":""})"},
      {R"({"method":"setEnvironmentVariable","name":"KVT_SET_VAR","value":"x"})", R"({"returnValue":true})"},
      {R"({"method":"getEnvironmentVariable","name":"KVT_SET_VAR"})", R"({"returnValue":"x"})"},
      {R"({"method":"unsetEnvironmentVariable","name":"KVT_SET_VAR"})", R"({"returnValue":true})"},
      {R"({"method":"getEnvironmentVariable","name":"KVT_SET_VAR"})", R"({"returnValue":""})"},
      {R"({"method":"getCurrentProcessId"})", "{\"returnValue\":" + std::to_string(getpid()) + "}"},
      {R"({"method":"translateError","error":2})", R"({"returnValue":"Missing"})"},
      {R"({"method":"translateError","error":5})", R"({"returnValue":"AccessDenied"})"},
      {R"({"method":"timeToRFC1123","date":784111777})", R"({"returnValue":"Sun, 06 Nov 1994 08:49:37 GMT"})"},
      // A certificate cannot be shown valid without key stores: never "verified".
      {R"({"method":"authenticateX509","certStoreName":"app","path":"/bin/sh"})", R"({"returnValue":false})"},
      {R"({"method":"getFileDataStore","path":"/no/such/file"})", R"({"returnValue":null})"},
      {R"({"method":"findProcess","path":"no-such-process-name-kvt"})", R"({"returnValue":-1})"},
      // Call failures: no method, unknown method, missing or mistyped parameters.
      {R"({"name":"x"})", "(failed)"},
      {R"({"method":"noSuchMethod"})", "(failed)"},
      {R"({"method":"getEnvironmentVariable"})", "(failed)"},
      {R"({"method":"getEnvironmentVariable","name":5})", "(failed)"},
      {R"({"method":"translateError","error":"2"})", "(failed)"},
  });
  // The environment outlives the fixture, so the variable is removed by hand to keep it from later
  // tests in this process.
  unsetenv("KVT_SCRIPT_VAR");
}

// A page finds another program's window on the display and asks the
// program to close, which it does through its own close handler.
TEST_F(CoreInteropTest, PlatformFindsAndClosesOtherProgramsWindows) {
  // The test needs a virtual X display. Where the tool is not installed it is skipped rather than
  // failed.
  if (!Tool_Available("Xvfb")) GTEST_SKIP() << "no Xvfb";
  ASSERT_NE(XvfbDisplay_Shared(true), nullptr);
  WindowProgram program;
  WindowProgramOptions options;
  options.class_name = "KVTPageTarget";
  options.title = "Page target";
  ASSERT_TRUE(program.Start(options));
  std::string id = Create("KVT.Platform");
  // Kept as text for the JSON calls, because it is needed again after the program has ended.
  std::string pid = std::to_string(program.pid());
  // An empty caption or class name places no condition on the window: the first row finds it by
  // class alone, the second by a caption with a wildcard. The third has both names in lower case
  // and finds nothing. A number as class name fails the call. Termination stands last, since the
  // searches need the window to be there.
  RunTable(id, {
      {R"({"method":"findWindow","caption":"","className":"KVTPageTarget","searchOnlyVisible":true})", R"({"returnValue":true})"},
      {R"({"method":"findWindow","caption":"Page t*","className":"","searchOnlyVisible":false})", R"({"returnValue":true})"},
      {R"({"method":"findWindow","caption":"page target","className":"kvtpagetarget","searchOnlyVisible":false})", R"({"returnValue":false})"},
      {R"({"method":"findWindow","caption":"Page target","className":5,"searchOnlyVisible":false})", "(failed)"},
      {R"({"method":"terminateProcess","id":)" + pid + "}", R"({"returnValue":true})"},
  });
  EXPECT_TRUE(program.WaitForLine("closing"));
  WindowProgramEnd end = program.WaitForEnd();
  // A normal exit with code 0 shows that the program closed itself. One killed by a signal would
  // have exited false.
  EXPECT_TRUE(end.exited && end.code == 0) << end.code << " " << end.signal;
  // Once the server has dropped its window, nothing is left to ask.
  ASSERT_TRUE(PumpUntil([] { return !Platform_FindWindow(nullptr, "KVTPageTarget", false, nullptr); }));
  // The same call with the same process id now answers false. The wait above is needed because the
  // window can outlast the process for a moment on the server.
  RunTable(id, {{R"({"method":"terminateProcess","id":)" + pid + "}", R"({"returnValue":false})"}});
}

// Works on real directories inside the temporary home. Creating and erasing answer 0 for success,
// as an error code, whereas copying and renaming answer true.
TEST_F(CoreInteropTest, PathMethodsActOnRealFiles) {
  std::string id = Create("KVT.FileSystem");
  std::string dir = home_.Join("d");
  std::string file = home_.Join("d/a.txt");
  RunTable(id, {{R"({"method":"directoryCreate","path":")" + dir + R"("})", R"({"returnValue":0})"},
                {R"({"method":"directoryIsEmpty","path":")" + dir + R"("})", R"({"returnValue":true})"}});
  // Five characters without a line end, which is the size that fileGetSize must report below.
  ASSERT_TRUE(WriteTextFile(file, "12345"));
  ASSERT_EQ(mkdir(home_.Join("e").c_str(), 0700), 0);
  // Directory e holds nothing but this file, so whether it counts as empty depends entirely on
  // ignoreMetadata.
  ASSERT_TRUE(WriteTextFile(home_.Join("e/.DS_Store"), "x"));
  std::string e = home_.Join("e");
  // The file rows build on each other: the first copy makes b.txt, the second is refused because
  // it exists, and the rename turns it into c.txt. After a.txt is erased, c.txt is still in the
  // directory, so directoryErase must remove contents as well. The path rows need no such files.
  // For example, "/x//y/../z" loses its double slash and its y and gains a final slash, giving
  // "/x/z/". pathCompare accepts "/a/B" for "/A/b/c" when case is ignored, so it matches leading
  // components and not whole paths.
  RunTable(id, {
      {R"({"method":"directoryExists","path":")" + dir + R"("})", R"({"returnValue":true})"},
      {R"({"method":"fileExists","path":")" + file + R"("})", R"({"returnValue":true})"},
      {R"({"method":"fileGetSize","path":")" + file + R"("})", R"({"returnValue":5})"},
      {R"({"method":"directoryIsEmpty","path":")" + dir + R"("})", R"({"returnValue":false})"},
      // Metadata files count as content unless the page asks otherwise.
      {R"({"method":"directoryIsEmpty","path":")" + e + R"("})", R"({"returnValue":false})"},
      {R"({"method":"directoryIsEmpty","path":")" + e + R"(","ignoreMetadata":true})", R"({"returnValue":true})"},
      {R"({"method":"fileCopy","sourceFilename":")" + file + R"(","targetFilename":")" + dir + R"(/b.txt","failIfExists":true})", R"({"returnValue":true})"},
      {R"({"method":"fileCopy","sourceFilename":")" + file + R"(","targetFilename":")" + dir + R"(/b.txt","failIfExists":true})", R"({"returnValue":false})"},
      {R"({"method":"fileRename","sourceFilename":")" + dir + R"(/b.txt","targetFilename":")" + dir + R"(/c.txt"})", R"({"returnValue":true})"},
      {R"({"method":"fileExists","path":")" + dir + R"(/b.txt"})", R"({"returnValue":false})"},
      {R"({"method":"pathParseName","path":"/x/y/name.tar.gz"})", R"({"returnValue":"name.tar.gz"})"},
      {R"({"method":"pathParseExtension","path":"/x/y/name.tar.gz","includeDot":true})", R"({"returnValue":".gz"})"},
      {R"({"method":"pathParseNameWithoutExtension","path":"/x/y/name.tar.gz"})", R"({"returnValue":"name.tar"})"},
      {R"({"method":"pathParseDirectory","path":"/x/y/name"})", R"({"returnValue":"/x/y/"})"},
      {R"({"method":"pathFixSlash","path":"/x//y/../z","trailingSlash":true})", R"({"returnValue":"/x/z/"})"},
      {R"({"method":"pathResolve","path":"~/q"})", "{\"returnValue\":\"" + home_.path() + "/q\"}"},
      {R"({"method":"pathConvertToUrl","path":"/a b"})", R"({"returnValue":"file:///a%20b"})"},
      {R"({"method":"pathConvertFromUrl","url":"file:///a%20b"})", R"({"returnValue":"/a b"})"},
      {R"({"method":"pathCompare","path":"/A/b/c","comparePath":"/a/B","ignoreCase":true})", R"({"returnValue":true})"},
      {R"({"method":"pathCompare","path":"/A/b/c","comparePath":"/a/B","ignoreCase":false})", R"({"returnValue":false})"},
      {R"({"method":"fileErase","path":")" + file + R"("})", R"({"returnValue":0})"},
      {R"({"method":"directoryErase","path":")" + dir + R"("})", R"({"returnValue":0})"},
      {R"({"method":"directoryExists","path":")" + dir + R"("})", R"({"returnValue":false})"},
      {R"({"method":"fileExists","path":5})", "(failed)"},
  });
}

TEST_F(CoreInteropTest, RegistryValuesAreWrittenAndRead) {
  std::string id = Create("KVT.Registry");
  // The fragment stops right after "name": so that a row can add its own value name. In a raw
  // string both backslashes reach the JSON parser, which reads them as one.
  const std::string at = R"("view":"default","type":"user","key":"Software\\Test","name":)";
  // The same place as above with the security field, which the set calls carry in addition.
  const std::string set = R"("view":"default","security":"default","type":"user","key":"Software\\Test","name":)";
  // A 32-bit value comes back unsigned, so -2 reads as 4294967294, which is 2^32 - 2. The 64-bit
  // sample is 2^33 + 1, which would read as 1 if the upper half were lost. Binary data travels as
  // base64: "AAEC" is the bytes 0, 1 and 2. A missing value gives the default, an unknown root
  // gives null instead, and text that is not base64 fails the call. The key is deleted last, which
  // the final row confirms.
  RunTable(id, {
      {R"({"method":"setInt32",)" + set + R"("d","value":-2})", R"({"returnValue":true})"},
      {R"({"method":"getInt32",)" + at + R"("d","defaultValue":7})", R"({"returnValue":4294967294})"},
      {R"({"method":"getInt32",)" + at + R"("none","defaultValue":7})", R"({"returnValue":7})"},
      // A quad word keeps all 64 bits.
      {R"({"method":"setInt64",)" + set + R"("q","value":8589934593})", R"({"returnValue":true})"},
      {R"({"method":"getInt64",)" + at + R"("q","defaultValue":0})", R"({"returnValue":8589934593})"},
      {R"({"method":"setString",)" + set + R"("s","value":"text"})", R"({"returnValue":true})"},
      {R"({"method":"getString",)" + at + R"("s","defaultValue":"z"})", R"({"returnValue":"text"})"},
      {R"({"method":"setData",)" + set + R"("b","value":"AAEC"})", R"({"returnValue":true})"},
      {R"({"method":"getData",)" + at + R"("b","defaultValue":""})", R"({"returnValue":"AAEC"})"},
      {R"({"method":"getData",)" + at + R"("none","defaultValue":"/w=="})", R"({"returnValue":"/w=="})"},
      {R"({"method":"getData","view":"default","type":"nosuchroot","key":"K","name":"n","defaultValue":""})", R"({"returnValue":null})"},
      {R"({"method":"setData",)" + set + R"("b","value":"not base64!"})", "(failed)"},
      {R"({"method":"keyExists","view":"default","type":"user","key":"Software\\Test"})", R"({"returnValue":true})"},
      {R"({"method":"deleteValue",)" + at + R"("s"})", R"({"returnValue":true})"},
      {R"({"method":"getString",)" + at + R"("s","defaultValue":"z"})", R"({"returnValue":"z"})"},
      {R"({"method":"deleteKey","view":"default","type":"user","key":"Software\\Test"})", R"({"returnValue":true})"},
      {R"({"method":"keyExists","view":"default","type":"user","key":"Software\\Test"})", R"({"returnValue":false})"},
  });
  // The native layer sees what the page wrote (the store is real).
  RunTable(id, {{R"({"method":"setInt64",)" + set + R"("q","value":-1})", R"({"returnValue":true})"}});
  // Both this start value and the default passed below are 0, so a read that found nothing could
  // not be taken for the expected result.
  uint64_t value = 0;
  EXPECT_TRUE(Registry_GetQwordByName("default", "user", "Software\\Test", "q", 0, &value));
  // The page wrote -1, whose 64 bits are all ones; read as unsigned that is the largest value.
  EXPECT_EQ(value, UINT64_MAX);
}

// Sets up a shell command through the page's calls, launches it and waits for the exit code to
// arrive as a notification. Before the launch the object has no process, so getId answers 0.
TEST_F(CoreInteropTest, ProcessRunsAChildAndReportsItsExitCode) {
  std::string id = Create("KVT.Process");
  // The inner quotes must keep "exit 7" together as one argument. Split in two, the shell would
  // run a bare exit with 7 as its $0 and end with 0, so the expected 7 also checks how arguments
  // are parsed.
  RunTable(id, {
      {R"({"method":"setApplicationName","applicationName":"/bin/sh"})", R"({"returnValue":true})"},
      {R"({"method":"setArguments","arguments":"-c \"exit 7\""})", R"({"returnValue":true})"},
      {R"({"method":"getApplicationName"})", R"({"returnValue":"/bin/sh"})"},
      {R"({"method":"getId"})", R"({"returnValue":0})"},
      {R"({"method":"launch"})", R"({"returnValue":true})"},
  });
  // Any code from 0 up ends the wait, so a wrong exit code shows as a mismatch below and not as a
  // timeout.
  ASSERT_TRUE(PumpUntil([&] { return heard_.exit_code >= 0; }));
  EXPECT_EQ(heard_.exit_code, 7);
}

// Compares the object's digest with that of the system's own tool over the same file, so no
// expected value has to be kept in the test.
TEST_F(CoreInteropTest, HashFileDigestMatchesSha256sum) {
  std::string path = home_.Join("data.bin");
  std::string data;
  // As 7 is odd, i * 7 cut to a byte runs through all 256 values before it repeats. The data
  // therefore includes zero bytes and line ends, which must be hashed like any others.
  for (int i = 0; i < 200000; i++) data.push_back(static_cast<char>(i * 7));
  ASSERT_TRUE(WriteTextFile(path, data));
  std::string expected;
  FILE *tool = popen(("sha256sum '" + path + "'").c_str(), "r");
  ASSERT_NE(tool, nullptr);
  char line[256] = "";
  ASSERT_NE(fgets(line, sizeof(line), tool), nullptr);
  pclose(tool);
  // The tool prints the digest first and then the file name. 64 hex digits are the 32 bytes of
  // SHA-256; the rest of the line is dropped, so a long path cut off by fgets does no harm.
  expected.assign(line, 64);

  std::string id = Create("KVT.HashFile");
  // Algorithm and path are set before start. The size is already known once start has answered,
  // before the digest is waited for.
  RunTable(id, {
      {R"({"method":"setAlgorithm","algorithm":"SHA256"})", R"({"returnValue":true})"},
      {R"({"method":"setPath","path":")" + path + R"("})", R"({"returnValue":true})"},
      {R"({"method":"getPath"})", "{\"returnValue\":\"" + path + "\"}"},
      {R"({"method":"start"})", R"({"returnValue":true})"},
      {R"({"method":"getFileSize"})", R"({"returnValue":200000})"},
  });
  // The registry's pump drives the hashing.
  ASSERT_TRUE(PumpUntil([&] { return !heard_.digest.empty(); }));
  // A string comparison, so the digest must be in lower-case hex as the tool prints it.
  EXPECT_EQ(heard_.digest, expected);
  RunTable(id, {{R"({"method":"getBytesLeft"})", R"({"returnValue":0})"}});
}

TEST_F(CoreInteropTest, NotificationCenterFiresAndRetains) {
  std::string id = Create("KVT.NotificationCenter");
  std::string process = Create("KVT.Process");
  // The info may be an object or a string of JSON text, but leaving it out fails the call and
  // fires nothing. An observer can be removed once; the second removal of the same callback
  // answers false.
  RunTable(id, {
      {R"({"method":"fire","type":"Page","notification":"Ping","sender":"Global","info":{"a":1}})", R"({"returnValue":true})"},
      {R"({"method":"fire","type":"Page","notification":"Ping","sender":"Global","info":"{\"a\":2}"})", R"({"returnValue":true})"},
      {R"({"method":"fireAfterDelay","type":"Page","notification":"Later","sender":"Global","delay":0,"info":{}})", R"({"returnValue":true})"},
      {R"({"method":"fire","type":"Page","notification":"Ping","sender":"Global"})", "(failed)"},
      {R"({"method":"addObserver","type":"Page","notification":"Ping","callbackId":"cb1"})", R"({"returnValue":true})"},
      {R"({"method":"removeObserver","type":"Page","notification":"Ping","callbackId":"cb1"})", R"({"returnValue":true})"},
      {R"({"method":"removeObserver","type":"Page","notification":"Ping","callbackId":"cb1"})", R"({"returnValue":false})"},
  });
  // Checked without pumping, so fire must have delivered by the time the table ends. The two
  // accepted calls count and the failed one does not.
  EXPECT_EQ(std::count(heard_.events.begin(), heard_.events.end(), "Page/Ping"), 2);
  // Even with a delay of 0 the notification is waited for with the pump, not expected straight
  // after the call.
  ASSERT_TRUE(PumpUntil([&] {
    return std::count(heard_.events.begin(), heard_.events.end(), "Page/Later") == 1;
  }));
}

TEST_F(CoreInteropTest, WebGetRedirectsAndAnalyticsSettings) {
  std::string web = Create("KVT.WebGet");
  RunTable(web, {
      {R"({"method":"redirectAdd","name":"cdn","flags":0,"mutable":true,"pattern":"^http://old\\.example/","replacement":"https://new.example/","compileOptions":0,"subOptions":0})", R"({"returnValue":true})"},
      {R"({"method":"redirect","flags":0,"url":"http://old.example/a"})", R"({"returnValue":"https://new.example/a"})"},
      {R"({"method":"redirect","flags":2,"url":"http://old.example/a"})", R"({"returnValue":"http://old.example/a"})"},
      {R"({"method":"redirectAdd","name":"bad","flags":0,"mutable":true,"pattern":"(","replacement":"","compileOptions":0,"subOptions":0})", R"({"returnValue":false})"},
      {R"({"method":"redirectAddMacro","key":"host","value":"mirror.example"})", R"({"returnValue":true})"},
      {R"({"method":"redirectAdd","name":"fixed","flags":0,"mutable":false,"pattern":"^x:","replacement":"http://{host}/","compileOptions":0,"subOptions":0})", R"({"returnValue":true})"},
      {R"({"method":"redirect","flags":1,"url":"x:file"})", R"({"returnValue":"http://mirror.example/file"})"},
      {R"({"method":"redirectRemove","name":"fixed"})", R"({"returnValue":false})"},
      {R"({"method":"redirectRemove","name":"CDN"})", R"({"returnValue":true})"},
      {R"({"method":"redirectRemoveMacro","key":"host"})", R"({"returnValue":true})"},
      {R"({"method":"redirectRemoveMacro","key":"host"})", R"({"returnValue":false})"},
      {R"({"method":"redirectClearAll"})", R"({"returnValue":true})"},
  });
  // The rule named "fixed" was still there after redirectRemove refused it, so a count of 0 shows
  // that redirectClearAll drops immutable rules too.
  EXPECT_EQ(WebGet_GetRedirectCount(), 0);

  std::string analytics = Create("KVT.Analytics");
  RunTable(analytics, {
      {R"({"method":"setEndpoint","endpoint":"https://collect.example/e"})", R"({"returnValue":true})"},
      {R"({"method":"setKey","key":"k"})", R"({"returnValue":true})"},
      {R"({"method":"extend","info":{"build":"7"}})", R"({"returnValue":true})"},
      {R"({"method":"sendEvent","eventName":"Opened","info":{"page":"home"}})", R"({"returnValue":true})"},
  });
  EXPECT_STREQ(Analytics_GetEndpoint(), "https://collect.example/e");
  // Nothing is pumped between sending and counting, so the event is still waiting in the queue. An
  // assertion that stops the test is used because the next step is about emptying that queue.
  ASSERT_EQ(Analytics_GetQueueCount(), 1);
  // Switching off empties the queue; events still queue (unfiltered) while off.
  RunTable(analytics, {{R"({"method":"setEnabled","enabled":false})", R"({"returnValue":true})"}});
  EXPECT_EQ(Analytics_GetQueueCount(), 0);
  RunTable(analytics, {{R"({"method":"sendEvent","eventName":"Opened","info":{}})", R"({"returnValue":true})"}});
  EXPECT_EQ(Analytics_GetQueueCount(), 1);
}

// Shows that the pipe object created by the factory answers calls and keeps its name. No pipe is
// opened or connected through it here.
TEST_F(CoreInteropTest, PipeClassIsServedByTheFactory) {
  std::string id = Create("KVT.Pipe");
  RunTable(id, {{R"({"method":"setName","name":"script"})", R"({"returnValue":true})"},
                {R"({"method":"getName"})", R"({"returnValue":"script"})"}});
}

} // namespace

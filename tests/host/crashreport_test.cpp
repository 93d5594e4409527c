// Crash reporting for real: children crash by a null write, an abort, a
// stack overflow (also in a started thread) and a trap; the handler writes a
// private text dump that addr2line can read back to the crashing function,
// starts the reporter with its arguments and ends the child with 255. The
// reporter role turns a dump into a report and sends it to a collector; run
// as the host program, it ends when signalled while it asks, keeping the
// report.
#include "host/crashreport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/analytics.h"
#include "core/base64.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/linux/nativeui.h"
#include "core/thread.h"
#include "host/linux/crashhandler.h"
#include "workflow/workflowapp.h"
#include "tests/support/analytics_collector.h"
#include "tests/support/child.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/host_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/webget_environment.h"
#include "tests/support/xvfb_display.h"

namespace {

const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new WebGetEnvironment);

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

void SetCommandLine(const std::string &text) {
  int32_t count = 0;
  if (CommandLine_GetArgv(&count) != nullptr) CommandLine_Uninit();
  CommandLine_Init(text.c_str());
}

// ---- The crashing functions (addr2line must find them by name) ---------------------------

volatile uintptr_t g_null_address = 0;

// The sanitizers would stop the write before the fault it is meant to cause.
__attribute__((noinline, no_sanitize("address", "undefined"))) void CrashByNullWrite() {
  // Read from a variable, so the optimiser cannot turn the write into a trap.
  volatile int *nothing = reinterpret_cast<volatile int *>(g_null_address);
  *nothing = 42;
}

__attribute__((noinline)) void CrashByAbort() {
  abort();
  asm volatile(""); // keeps a return address inside this function
}

// The depth limit is never reached; it only tells the compiler the
// recursion is bounded.
volatile int g_depth_limit = 1 << 30;
__attribute__((noinline)) int CrashByStackOverflow(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (depth >= g_depth_limit) return pad[0];
  return CrashByStackOverflow(depth + 1) + pad[0];
}

__attribute__((noinline)) void CrashByTrap() { raise(SIGTRAP); }

uint32_t OverflowInThread(void *) {
  CrashByStackOverflow(0);
  return 0;
}

bool ForwardDebugOnly(const char *name, int32_t purpose) {
  return purpose == 2 && strcmp(name, "debug") == 0;
}

struct CrashCase {
  const char *name;
  int signal;
  const char *function;
  void (*crash)();
};

const CrashCase kCrashes[] = {
    {"null write", SIGSEGV, "CrashByNullWrite", CrashByNullWrite},
    {"abort", SIGABRT, "CrashByAbort", CrashByAbort},
    {"stack overflow", SIGSEGV, "CrashByStackOverflow", [] { CrashByStackOverflow(0); }},
    {"stack overflow in a thread", SIGSEGV, "CrashByStackOverflow",
     [] {
       Thread *thread = nullptr;
       Thread_Create(&thread, nullptr, OverflowInThread);
       Thread_Join(-1, &thread);
     }},
    {"trap", SIGTRAP, "CrashByTrap", CrashByTrap},
};

class CrashReportTest : public ::testing::Test {
protected:
  void SetUp() override {
    logs_ = tree_.MakeDir("logs", 0700) + "/";
    keep_ = tree_.MakeDir("keep") + "/";
    // The stand-in reporter records its arguments and keeps the dump, which
    // the real reporter would consume.
    reporter_ = tree_.Write("reporter.sh",
                            "#!/bin/sh\n"
                            "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                keep_ + "args.tmp'\n"
                                "id=${2#--crashid=}\n"
                                "cp -p '" + logs_ + "'\"$id\".dmp '" + keep_ + "dump'\n"
                                "stat -c %a '" + logs_ + "'\"$id\".dmp > '" + keep_ + "mode'\n"
                                "mv '" + keep_ + "args.tmp' '" + keep_ + "args'\n");
    chmod(reporter_.c_str(), 0755);
  }

  // Runs crash in a child that enabled crash reporting under the command line.
  ChildResult CrashChild(void (*crash)(), const std::string &command_line) {
    return RunInChild([&]() {
      new LogCapture(logs_ + "host.log", command_line); // the child ends with _exit
      SetCommandLine(command_line);
      CrashReport_SetReporterProgram(reporter_.c_str());
      CrashReport_SetOptionFilter(ForwardDebugOnly);
      if (!CrashReport_Enable(false) || !CrashHandler_IsInstalled()) return 3;
      crash();
      return 4;
    });
  }

  // Waits (bounded) for the stand-in reporter to finish.
  bool WaitForReporter() {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
      if (PathExists(keep_ + "args")) return true;
      usleep(25000);
    }
    return PathExists(keep_ + "args");
  }

  TempTree tree_;
  std::string logs_, keep_, reporter_;
};

TEST_F(CrashReportTest, EachCrashLeavesADumpThatNamesTheCrashingFunction) {
  for (const CrashCase &c : kCrashes) {
    SCOPED_TRACE(c.name);
    unlink((keep_ + "args").c_str());
    ChildResult result = CrashChild(c.crash, "prog --debug --crashautosend --debugfileid=mine");
    ASSERT_TRUE(result.exited) << "signal " << result.signal;
    EXPECT_EQ(result.code, 255);
    ASSERT_TRUE(WaitForReporter());

    std::vector<std::string> args = Lines(ReadBinaryFile(keep_ + "args"));
    ASSERT_EQ(args.size(), 7u);
    EXPECT_EQ(args[0], reporter_);
    EXPECT_EQ(args[1], "--crashreport");
    std::string id = args[2].substr(strlen("--crashid="));
    EXPECT_EQ(args[2].rfind("--crashid=", 0), 0u);
    EXPECT_TRUE(CrashReport_IsValidId(id.c_str())) << id;
    EXPECT_EQ(args[3].rfind("--crashsession=", 0), 0u);
    EXPECT_EQ(args[4], "--crashautosend");
    EXPECT_EQ(args[5], "--debug");
    EXPECT_EQ(args[6], "--debugfileid=crash"); // never the crashed run's own
    EXPECT_EQ(ReadBinaryFile(keep_ + "mode"), "600\n");

    std::string dump = ReadBinaryFile(keep_ + "dump");
    EXPECT_NE(dump.find("signal " + std::to_string(c.signal) + " "), std::string::npos);
    // Every located frame, from the top, goes through addr2line until one
    // names the crashing function.
    bool named = false;
    int asked = 0;
    bool in_frames = false;
    for (const std::string &line : Lines(dump)) {
      if (line == "backtrace" || line == "scan") in_frames = true;
      if (line == "mappings") break;
      std::istringstream fields(line);
      std::string index, address, module, offset;
      if (!in_frames || !(fields >> index >> address >> module >> offset) || module[0] != '/')
        continue;
      if (++asked > 24) break;
      std::string names;
      Tool_Run({"addr2line", "-f", "-C", "-e", module, offset}, &names);
      if (names.find(c.function) != std::string::npos) named = true;
      if (named) break;
    }
    EXPECT_TRUE(named) << dump.substr(0, 3000);
    // Registers and the executable mappings are there; no raw memory.
    EXPECT_NE(dump.find("\nregisters\n rax "), std::string::npos);
    EXPECT_NE(dump.find("\nmappings\n"), std::string::npos);
    unlink((logs_ + id + ".dmp").c_str());
  }
}

// The report of a crash the stand-in reporter saw, as the reporter role
// builds it in a process of its own (with a macro of its own): each event's
// string fields.
typedef std::map<std::string, std::string> EventFields;
std::vector<EventFields> BuildReport(const std::string &logs, const std::string &id) {
  std::vector<EventFields> report;
  ChildResult reported = RunInChild([&]() {
    new LogCapture(logs + "reporter.log", "prog --debug");
    WorkflowApp_Init("prog");
    Analytics_Start();
    WorkflowApp_AddMacro("Product", "Reporter product");
    return CrashReport_OnMinidump(nullptr, logs.c_str(), id.c_str()) ? 0 : 3;
  });
  EXPECT_TRUE(reported.exited && reported.code == 0) << reported.code;
  JSON *json = Json_Create();
  Dictionary *root = Dictionary_Create();
  Json_SetDictionary(json, root);
  Dictionary *events = nullptr;
  if (Json_ReadFile(json, (logs + id + ".json").c_str()) &&
      Dictionary_GetListAtIndex(root, 0, &events)) {
    for (int32_t i = 0; i < Dictionary_GetCount(events); i++) {
      Dictionary *event = nullptr;
      EventFields fields;
      DictionaryItem *item = nullptr;
      Dictionary_GetDictionaryAtIndex(events, i, &event);
      for (int32_t at = 0; event != nullptr && Dictionary_GetItemAtIndex(event, at, nullptr, &item);
           at++) {
        const char *key = nullptr, *value = nullptr;
        if (Dictionary_ItemGetKey(event, item, &key) && key != nullptr &&
            Dictionary_GetString(event, key, &value) && value != nullptr)
          fields[key] = value;
      }
      report.push_back(fields);
    }
  }
  Json_Release(&json);
  Dictionary_Release(&root);
  return report;
}

// What the crashed process knew goes into its report: the events it still
// had queued and its macros, as they were when it crashed, never the
// reporter's own.
TEST_F(CrashReportTest, TheReportCarriesTheCrashedProcesssEventsAndMacros) {
  ChildResult crashed = RunInChild([&]() {
    new LogCapture(logs_ + "host.log", "prog --debug"); // the child ends with _exit
    SetCommandLine("prog --debug");
    WorkflowApp_Init("prog");
    Analytics_Start();
    Analytics_SetSessionId("crashed-session");
    WorkflowApp_AddMacro("Product", "Crashed product");
    Dictionary *fields = Dictionary_Create();
    Dictionary_SetString(fields, "task", "first");
    Analytics_AddEvent("TaskComplete", fields);
    CrashReport_SetReporterProgram(reporter_.c_str());
    if (!CrashReport_Enable(false) || !CrashHandler_IsInstalled()) return 3;
    // Changes after the handler went in reach the report too.
    WorkflowApp_AddMacro("Channel", "beta");
    Dictionary_SetString(fields, "task", "second");
    Analytics_AddEvent("TaskComplete", fields);
    CrashByNullWrite();
    return 4;
  });
  ASSERT_TRUE(crashed.exited) << "signal " << crashed.signal;
  ASSERT_EQ(crashed.code, 255);
  ASSERT_TRUE(WaitForReporter());
  std::string id = Lines(ReadBinaryFile(keep_ + "args"))[2].substr(strlen("--crashid="));
  EXPECT_EQ(PermissionsOf(logs_ + id + ".notes"), 0600u);
  // The crashed process's log ends with the reporter's start.
  std::string crashed_log = ReadBinaryFile(logs_ + "host.log");
  std::string running = " DEBUG - Running crash dump reporting process (--crashreport --crashid=" +
                        id + " --crashsession=crashed-session --debugfileid=crash)\n";
  EXPECT_NE(crashed_log.find(running), std::string::npos) << crashed_log;

  std::vector<EventFields> report = BuildReport(logs_, id);
  ASSERT_EQ(report.size(), 3u);
  EXPECT_EQ(report[0]["event"], "TaskComplete");
  EXPECT_EQ(report[0]["task"], "first");
  EXPECT_EQ(report[1]["task"], "second");
  EXPECT_EQ(report[2]["event"], "CrashDump");
  EXPECT_EQ(report[2]["format"], "Native");
  EXPECT_EQ(report[2]["session"], "crashed-session");
  EXPECT_EQ(report[2]["Product"], "Crashed product");
  EXPECT_EQ(report[2]["Channel"], "beta");
  EXPECT_FALSE(report[2]["minidump"].empty());
  // Deleting the report takes the notes along.
  LogCapture log(logs_ + "host.log", "prog --debug");
  EXPECT_TRUE(CrashReport_Delete(id.c_str()));
  EXPECT_FALSE(PathExists(logs_ + id + ".dmp"));
  EXPECT_FALSE(PathExists(logs_ + id + ".notes"));
}

// An event the crashed process sent (on the sender's thread) is not
// reported a second time.
TEST_F(CrashReportTest, AnEventSentBeforeTheCrashIsNotReportedAgain) {
  AnalyticsCollector collector(tree_.Path("collector"));
  ASSERT_TRUE(collector.Start());
  ChildResult crashed = RunInChild([&]() {
    new LogCapture(logs_ + "host.log", "prog --debug"); // the child ends with _exit
    SetCommandLine("prog --debug");
    WorkflowApp_Init("prog");
    Analytics_Start();
    Dictionary *config = Dictionary_Create();
    Dictionary_SetStringPath(config, "analytics.endPoint", collector.Url().c_str());
    Dictionary_SetStringPath(config, "analytics.key", "TheKey");
    Analytics_SetConfiguration(config);
    CrashReport_SetReporterProgram(reporter_.c_str());
    if (!CrashReport_Enable(false) || !CrashHandler_IsInstalled()) return 3;
    Dictionary *fields = Dictionary_Create();
    Dictionary_SetString(fields, "task", "sent");
    Analytics_AddEvent("TaskComplete", fields);
    if (!Analytics_SendPending(true)) return 5;
    CrashByNullWrite();
    return 4;
  });
  ASSERT_TRUE(crashed.exited) << "signal " << crashed.signal;
  ASSERT_EQ(crashed.code, 255);
  ASSERT_TRUE(collector.WaitForRecords(1));
  EXPECT_NE(collector.Records()[0].body.find("\"sent\""), std::string::npos);
  ASSERT_TRUE(WaitForReporter());
  std::string id = Lines(ReadBinaryFile(keep_ + "args"))[2].substr(strlen("--crashid="));
  std::vector<EventFields> report = BuildReport(logs_, id);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["event"], "CrashDump");
}

// A report a reporter kept (its run was ended while it asked) gets a
// reporter at the next start, under the session the report names.
TEST_F(CrashReportTest, TheNextStartReportsAKeptReport) {
  const std::string kept = "00112233445566778899aabbccddeeff";
  std::ofstream(logs_ + kept + ".dmp") << "KVTCRASH 1\n";
  std::ofstream(logs_ + kept + ".json") << "[{\"event\":\"CrashDump\",\"session\":\"old\"}]";
  std::ofstream(logs_ + "ffffffffffffffffffffffffffffffff.txt") << "not a report";
  ChildResult started = RunInChild([&]() {
    new LogCapture(logs_ + "host.log", "prog --debug"); // the child ends with _exit
    SetCommandLine("prog --debug");
    CrashReport_SetReporterProgram(reporter_.c_str());
    return CrashReport_Enable(false) && CrashHandler_IsInstalled() ? 0 : 3;
  });
  ASSERT_TRUE(started.exited);
  EXPECT_EQ(started.code, 0);
  ASSERT_TRUE(WaitForReporter());
  std::vector<std::string> args = Lines(ReadBinaryFile(keep_ + "args"));
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args[1], "--crashreport");
  EXPECT_EQ(args[2], "--crashid=" + kept);
  EXPECT_EQ(args[3], "--crashsession=");
  EXPECT_NE(ReadBinaryFile(logs_ + "host.log").find("Reporting kept crash report [" + kept + "]"),
            std::string::npos);
}

TEST_F(CrashReportTest, NoHandlerWhenCrashDumpIsNotAllowed) {
  ChildResult result = RunInChild([&]() {
    LogCapture *log = new LogCapture(logs_ + "host.log", "prog --debug");
    Analytics_Start();
    Dictionary *config = Dictionary_Create();
    Dictionary_SetBooleanPath(config, "analytics.crashDump", false);
    Analytics_SetConfiguration(config);
    if (!CrashReport_Enable(false)) return 3;
    if (CrashHandler_IsInstalled()) return 4;
    return log->Count("Crash reporting disabled due to configuration") == 1 ? 0 : 5;
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.code, 0);
}

TEST_F(CrashReportTest, NoHandlerUnderADebugger) {
  if (access("/usr/bin/gdb", X_OK) != 0) GTEST_SKIP() << "gdb is not installed";
  // This program again, under gdb, in its peer role below.
  std::string out;
  Tool_Run({"env", "KVT_CRASH_PEER=debugger", "KVT_CRASH_LOG=" + logs_, "gdb", "--batch", "-nx",
            "-ex", "run", "--args", "/proc/" + std::to_string(getpid()) + "/exe",
            "--gtest_filter=CrashReportPeer.UnderDebugger"},
           &out);
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(CrashReportPeer, UnderDebugger) {
  const char *role = getenv("KVT_CRASH_PEER");
  if (role == nullptr || strcmp(role, "debugger") != 0) GTEST_SKIP() << "peer role only";
  LogCapture log(std::string(getenv("KVT_CRASH_LOG")) + "peer.log", "prog --debug");
  EXPECT_TRUE(CrashReport_Enable(false));
  EXPECT_FALSE(CrashHandler_IsInstalled());
  EXPECT_EQ(log.Count("Crash reporting disabled to attached debugger"), 1);
  // Test mode looks past the debugger.
  EXPECT_TRUE(CrashReport_Enable(true));
  EXPECT_TRUE(CrashHandler_IsInstalled());
  CrashReport_Disable();
  EXPECT_FALSE(CrashHandler_IsInstalled());
}

// ---- The reporter role -----------------------------------------------------------------

class CrashReporterTest : public CrashReportTest {
protected:
  void SetUp() override {
    CrashReportTest::SetUp();
    log_ = std::make_unique<LogCapture>(logs_ + "reporter.log", "prog --debug");
    Analytics_Uninit();
    Analytics_Start();
    id_ = "0123456789abcdef0123456789ABCDEF";
    dump_ = "KVTCRASH 1\nsignal 11 SIGSEGV code 1\n" + std::string(5000, 'x') + "\n";
    std::ofstream(logs_ + id_ + ".dmp", std::ios::binary) << dump_;
  }
  void TearDown() override {
    NativeUI_SetMessageBoxHook(nullptr);
    Analytics_Uninit();
    SetCommandLine("prog");
    log_.reset();
  }
  void ConfigureCollector(AnalyticsCollector *collector) {
    Dictionary *config = Dictionary_Create();
    Dictionary_SetStringPath(config, "analytics.endPoint", collector->Url().c_str());
    Dictionary_SetStringPath(config, "analytics.key", "TheKey");
    Analytics_SetConfiguration(config);
    Dictionary_Release(&config);
  }

  std::unique_ptr<LogCapture> log_;
  std::string id_, dump_;
};

TEST_F(CrashReporterTest, AutoSendPostsTheDumpUnderTheCrashedSession) {
  AnalyticsCollector collector(tree_.Path("collector"));
  ASSERT_TRUE(collector.Start());
  ConfigureCollector(&collector);
  SetCommandLine("prog --crashreport --crashid=" + id_ + " --crashsession=crashed-session-7" +
                 " --crashautosend");
  ASSERT_TRUE(CrashReport_IsReporterProcess());
  EXPECT_EQ(CrashReport_RunReporter(), 0);
  ASSERT_TRUE(collector.WaitForRecords(1));
  std::string body = collector.Records()[0].body;
  EXPECT_NE(body.find("crashed-session-7"), std::string::npos);
  EXPECT_NE(body.find("\"CrashDump\""), std::string::npos);
  // The "minidump" field decodes to the dump, byte for byte.
  size_t at = body.find("\"minidump\":\"");
  ASSERT_NE(at, std::string::npos);
  at += strlen("\"minidump\":\"");
  std::string encoded = body.substr(at, body.find('"', at) - at);
  std::string decoded(encoded.size(), '\0');
  int32_t length = 0;
  ASSERT_TRUE(Base64_Decode(encoded.data(), static_cast<int32_t>(encoded.size()), decoded.data(),
                            static_cast<int32_t>(decoded.size()), &length));
  decoded.resize(static_cast<size_t>(length));
  EXPECT_EQ(decoded, dump_);
  EXPECT_FALSE(PathExists(logs_ + id_ + ".dmp"));
  EXPECT_FALSE(PathExists(logs_ + id_ + ".json"));
  EXPECT_EQ(log_->Count("Sending crash dump to server"), 1);
}

TEST_F(CrashReporterTest, TheUsersAnswerDecides) {
  struct Case {
    int32_t answer;
    bool sent;
  };
  for (const Case &c : {Case{NATIVEUI_IDNO, false}, Case{NATIVEUI_IDYES, true}}) {
    AnalyticsCollector collector(tree_.Path("collector" + std::to_string(c.answer)));
    ASSERT_TRUE(collector.Start());
    ConfigureCollector(&collector);
    std::ofstream(logs_ + id_ + ".dmp", std::ios::binary) << dump_;
    static int32_t answer;
    answer = c.answer;
    NativeUI_SetMessageBoxHook(
        [](void *, const char *, const char *, uint32_t) -> int32_t { return answer; });
    SetCommandLine("prog --crashreport --crashid=" + id_ + " --crashsession=s");
    CrashReport_RunReporter();
    EXPECT_FALSE(PathExists(logs_ + id_ + ".dmp"));
    EXPECT_FALSE(PathExists(logs_ + id_ + ".json"));
    if (c.sent)
      EXPECT_TRUE(collector.WaitForRecords(1));
    else
      EXPECT_TRUE(collector.Records().empty());
  }
}

// A kept report goes out as it was kept, under the crashed run's session
// that it names.
TEST_F(CrashReporterTest, AKeptReportIsSentAsItIs) {
  AnalyticsCollector collector(tree_.Path("collector"));
  ASSERT_TRUE(collector.Start());
  ConfigureCollector(&collector);
  std::ofstream(logs_ + id_ + ".json")
      << "[{\"event\":\"TaskComplete\",\"task\":\"kept\"},"
         "{\"event\":\"CrashDump\",\"session\":\"kept-session\",\"minidump\":\"a2VwdA==\"}]";
  SetCommandLine("prog --crashreport --crashautosend --crashid=" + id_ + " --crashsession=");
  EXPECT_EQ(CrashReport_RunReporter(), 0);
  ASSERT_TRUE(collector.WaitForRecords(1));
  std::string body = collector.Records()[0].body;
  EXPECT_NE(body.find("\"kept\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"session\":\"kept-session\""), std::string::npos) << body;
  EXPECT_NE(body.find("a2VwdA=="), std::string::npos) << body;
  EXPECT_EQ(log_->Count("Unable to write crash json"), 0);
  EXPECT_FALSE(PathExists(logs_ + id_ + ".dmp"));
  EXPECT_FALSE(PathExists(logs_ + id_ + ".json"));
}

// Two starts may find one kept report: the reporter that comes second
// leaves it to the first.
TEST_F(CrashReporterTest, AReportAnotherReporterHandlesIsLeftToIt) {
  AnalyticsCollector collector(tree_.Path("collector"));
  ASSERT_TRUE(collector.Start());
  ConfigureCollector(&collector);
  int held = open((logs_ + id_ + ".dmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  SetCommandLine("prog --crashreport --crashautosend --crashid=" + id_ + " --crashsession=s");
  EXPECT_EQ(CrashReport_RunReporter(), 0);
  EXPECT_EQ(log_->Count("Crash report [" + id_ + "] is handled by another reporter"), 1);
  EXPECT_EQ(ReadBinaryFile(logs_ + id_ + ".dmp"), dump_);
  EXPECT_FALSE(PathExists(logs_ + id_ + ".json"));
  close(held);
  // Once the other reporter is gone, the report is this one's.
  EXPECT_EQ(CrashReport_RunReporter(), 0);
  EXPECT_TRUE(collector.WaitForRecords(1));
  EXPECT_FALSE(PathExists(logs_ + id_ + ".dmp"));
}

TEST_F(CrashReporterTest, IdsThatCouldNameOtherFilesAreRefused) {
  std::string sentinel = tree_.Write("victim.dmp", "keep");
  std::ofstream(logs_ + "x.json") << "keep";
  for (const std::string &id :
       {std::string("../victim"), std::string("x"), std::string("0123456789abcdef0123456789abcdeg"),
        std::string("0123456789abcdef0123456789abcdef/"), id_ + "0"}) {
    SetCommandLine("prog --crashreport --crashautosend --crashid=" + id);
    EXPECT_EQ(CrashReport_RunReporter(), 1) << id;
    EXPECT_FALSE(CrashReport_Delete(id.c_str())) << id;
  }
  EXPECT_EQ(ReadBinaryFile(sentinel), "keep");
  EXPECT_TRUE(PathExists(logs_ + "x.json"));
  EXPECT_TRUE(PathExists(logs_ + id_ + ".dmp"));
  SetCommandLine("prog --crashreport --crashautosend");
  EXPECT_EQ(CrashReport_RunReporter(), 1);
  EXPECT_EQ(log_->Count("Crash report id not specified"), 1);
}

TEST_F(CrashReporterTest, AMissingDumpStillDeletesTheFiles) {
  unlink((logs_ + id_ + ".dmp").c_str());
  std::ofstream(logs_ + id_ + ".json") << "not json";
  SetCommandLine("prog --crashreport --crashautosend --crashid=" + id_);
  EXPECT_EQ(CrashReport_RunReporter(), 1);
  EXPECT_EQ(log_->Count("Unable to locate crash dump"), 1);
  EXPECT_EQ(log_->Count("Unable to open crash json"), 1);
  EXPECT_FALSE(PathExists(logs_ + id_ + ".json"));
}

TEST_F(CrashReporterTest, AReportFilePlantedAheadIsNeverWrittenThrough) {
  std::string target = tree_.Write("elsewhere", "precious");
  symlink(target.c_str(), (logs_ + id_ + ".json").c_str());
  char directory[4096];
  ASSERT_TRUE(CrashReport_GetDirectory(directory, sizeof(directory)));
  EXPECT_EQ(std::string(directory), logs_);
  EXPECT_FALSE(CrashReport_OnMinidump(nullptr, directory, id_.c_str()));
  EXPECT_EQ(ReadBinaryFile(target), "precious");
}

} // namespace

// ---- The reporter as a process ---------------------------------------------------------

namespace {

// The host program in the reporter role on a private display, with a dump
// waiting in its crash folder. Nobody answers its question: the run is
// signalled instead, as a session that ends signals its programs.
TEST(CrashReporterProcess, ASignalWhileItAsksEndsTheRunAndKeepsTheReport) {
  ASSERT_NE(XvfbDisplay_Shared(false), nullptr);
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string dump = "KVTCRASH 1\nsignal 11 SIGSEGV code 1\n";
  struct Case {
    int signal;
    const char *said;
  };
  for (const Case &c : {Case{SIGTERM, "cancelled by SIGTERM"}, Case{SIGINT, "cancelled by SIGINT"},
                        Case{SIGHUP, "cancelled by SIGHUP"}}) {
    SCOPED_TRACE(c.said);
    TempTree home;
    std::string folder = home.MakeDir(".local/share/Kavrel Works") + "/";
    home.Write(".local/share/Kavrel Works/" + id + ".dmp", dump);
    std::string runtime = home.MakeDir("run", 0700);
    HostProcessRun run;
    run.program = KVT_HOST_PROGRAM;
    run.arguments = {"--skin=" + std::string(KVT_SAMPLES_DIR) + "/sample-setup", "--debug",
                     "--crashreport", "--crashid=" + id, "--crashsession=s1",
                     "--debugfileid=crash"};
    run.set = HostProcess_DisplayEnvironment();
    for (const std::string &entry :
         {"HOME=" + home.root(), "XDG_DATA_HOME=" + home.Path(".local/share"),
          "XDG_CONFIG_HOME=" + home.Path(".config"), "XDG_STATE_HOME=" + home.Path(".local/state"),
          "XDG_CACHE_HOME=" + home.Path(".cache"), "XDG_RUNTIME_DIR=" + runtime})
      run.set.push_back(entry);
    run.bound_seconds = 120;
    int pid = -1;
    run.started = [&pid](int started) { pid = started; };
    bool signalled = false;
    auto next_look = std::chrono::steady_clock::now();
    run.while_running = [&] {
      if (signalled || std::chrono::steady_clock::now() < next_look) return;
      next_look = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      std::string found;
      if (X_Run({"xdotool", "search", "--onlyvisible", "--name", "^Crash_Title$"}, &found) &&
          !found.empty())
        signalled = kill(pid, c.signal) == 0;
    };
    HostProcessResult result = HostProcess_Run(run);
    std::string log = ReadBinaryFile(folder + "host.developer.crash.log");
    EXPECT_TRUE(signalled) << log;
    EXPECT_FALSE(result.killed) << log;
    ASSERT_TRUE(result.exited) << result.signal << result.err << log;
    EXPECT_EQ(result.code, 130) << result.err << log;
    EXPECT_EQ(result.err, std::string("kvthost: ") + c.said + "\n");
    EXPECT_NE(log.find("Crash report kept for the next start [" + id + "]"), std::string::npos)
        << log;
    // Both crash files stay for the next start, the report with the dump.
    EXPECT_EQ(ReadBinaryFile(folder + id + ".dmp"), dump);
    std::string report = ReadBinaryFile(folder + id + ".json");
    EXPECT_NE(report.find("\"minidump\":\""), std::string::npos) << report;
    EXPECT_EQ(log.find("Deleting crash"), std::string::npos) << log;
  }
}

} // namespace

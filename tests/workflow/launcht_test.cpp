// The "Launch" task type with real children: shells that end with a chosen
// code, a script that records its argv and folder, a missing program, and an
// elevation command that records what it was asked to run (from a child that
// has given up root, since root starts elevated requests directly).
#include "workflow/launcht.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/linux/platform-launch.h"
#include "tests/support/file_tree.h"
#include "tests/support/tasklib_fixture.h"
#include "tests/support/temp_home.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The status values the task reported under key, in order.
std::vector<std::string> StatusValues(const WorkflowHarness &harness, const std::string &key) {
  std::vector<std::string> values;
  std::string marker = key + ":";
  for (const NoteRecord &note : harness.Notes("Task", "Status")) {
    size_t at = note.info.find(marker);
    if (at == std::string::npos || (at > 0 && note.info[at - 1] != '{' && note.info[at - 1] != ','))
      continue;
    size_t end = note.info.find_first_of(",}", at);
    values.push_back(note.info.substr(at + marker.size(), end - at - marker.size()));
  }
  return values;
}

struct LaunchFixture : TaskLibFixture {
  TempTree tree;
  // An executable script in the tree.
  std::string Script(const std::string &name, const std::string &body) {
    std::string path = tree.Write(name, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
  }
};

// Without "waitForExit" the task ends once the child runs: it has its id but
// no exit code, and the child goes on.
TEST_F(LaunchFixture, NotWaitingCompletesAtReadyWithTheProcessIdOnly) {
  std::string pid_file = tree.Path("pid");
  std::string child = Script("child", "echo $$ > '" + pid_file + "'\nexec sleep 600\n");
  Load("go:\n  type: Launch\n  path: " + child + "\n");
  std::string result = Run("go");
  EXPECT_THAT(result, HasSubstr("successful:true"));
  std::vector<std::string> ids = StatusValues(harness, "processId");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(StatusValues(harness, "exitCode").empty());
  EXPECT_EQ(Logged("Not waiting for process to exit"), 1);
  pid_t pid = static_cast<pid_t>(std::stol(ids[0]));
  ASSERT_TRUE(harness.PumpUntil([&] { return !ReadTextFile(pid_file).empty(); }));
  EXPECT_EQ(std::stol(ReadTextFile(pid_file)), pid);
  EXPECT_EQ(kill(pid, 0), 0) << "the child still runs";
  kill(pid, SIGKILL);
}

// The exit-code rules: 0 always succeeds, listed success codes succeed, and
// otherwise each map adds at most one id, in the order flags then equality.
TEST_F(LaunchFixture, ExitCodesAreJudgedBySuccessCodesAndTheFourMaps) {
  struct Case {
    int code;
    const char *rules; // YAML lines of the task
    bool successful;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {0, "  successCode: [1, 2]\n", true, {}, {}},
      {210, "  successCode: [1, 210]\n", true, {}, {}},
      {210, "  successCode: 210\n", true, {}, {}},
      {210, "  successCode: [\"{okCode}\"]\n", true, {}, {}},
      {5, "  errorMap: {\"5\": App_Error_Denied, \"6\": App_Error_Other}\n", false,
       {"App_Error_Denied"}, {}},
      {0x81, "  warningFlagsMap: {\"0x80\": App_Warning_High}\n"
             "  errorFlagsMap: {\"0x01\": App_Error_Low, \"0x81\": App_Error_Second}\n",
       false, {"App_Error_Low"}, {"App_Warning_High"}},
      {2, "  warningMap: {\"2\": App_Warning_Reboot}\n", true, {}, {"App_Warning_Reboot"}},
      {7, "", false, {"Launch_Error_UnknownCode"}, {}},
      {7, "  successCode: [70, \"seven\"]\n  errorMap: {\"07\": App_Error_Octal}\n", false,
       {"App_Error_Octal"}, {}},
  };
  Workflow_AddMacro(workflow, "okCode", "210");
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.rules);
    std::string name = "run" + std::to_string(&c - cases);
    Load(name + ":\n  type: Launch\n  path: /bin/sh\n  arguments: [\"-c\", \"exit " +
         std::to_string(c.code) + "\"]\n  waitForExit: true\n" + c.rules);
    harness.ClearNotes();
    std::string result = Run(name.c_str());
    EXPECT_THAT(result, HasSubstr(c.successful ? "successful:true" : "successful:false"));
    EXPECT_EQ(StatusValues(harness, "exitCode"), std::vector<std::string>{std::to_string(c.code)});
    for (const char *id : {"Launch_Error_UnknownCode", "App_Error_Denied", "App_Error_Other",
                           "App_Error_Low", "App_Error_Second", "App_Error_Octal",
                           "App_Warning_High", "App_Warning_Reboot"}) {
      bool wanted = false;
      for (const std::string &e : c.errors) wanted = wanted || e == id;
      for (const std::string &w : c.warnings) wanted = wanted || w == id;
      EXPECT_EQ(result.find(id) != std::string::npos, wanted) << id << " in " << result;
    }
  }
}

// List elements with blanks, quotes and backslashes reach the child as
// exactly those argv elements; the working directory is the child's folder.
TEST_F(LaunchFixture, ListArgumentsArriveAsTheSameArgvElements) {
  std::string record = tree.Path("argv");
  std::string folder = tree.MakeDir("work dir");
  std::string child = Script("show args", "pwd > '" + record +
                                              "'\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\"; "
                                              "done >> '" + record + "'\n");
  Load("go:\n  type: Launch\n  path: " + child + "\n  workingDirectory: " + folder +
       "\n  waitForExit: true\n"
       "  arguments: [\"two words\", 'say \"hi\"', 'C:\\dir\\', 'a\\\\\"b', \"\", \"{appName}\"]\n"
       "  success: after\n"
       "after:\n  type: Probe\n  report: \"{this.parent.Path}\"\n");
  Workflow_AddMacro(workflow, "appName", "My App");
  std::string result = Run("go");
  EXPECT_THAT(result, HasSubstr("successful:true"));
  EXPECT_EQ(ReadTextFile(record), folder +
                                      "\n<two words>\n<say \"hi\">\n<C:\\dir\\>\n<a\\\\\"b>\n<>\n"
                                      "<My App>\n");
  ASSERT_EQ(Probes().size(), 1u);
  EXPECT_EQ(Probes()[0], child);
}

TEST_F(LaunchFixture, UnusableArgumentsAndMissingProgramsFail) {
  std::string long_list = "[";
  for (int i = 0; i < 400; i++) long_list += "\"0123456789\", ";
  long_list += "\"end\"]";
  std::string marker = tree.Path("ran");
  std::string child = Script("child", "touch '" + marker + "'\n");
  Load("nopath:\n  type: Launch\n  waitForExit: true\n"
       "missing:\n  type: Launch\n  path: " + tree.Path("no such program") +
       "\n  waitForExit: true\n"
       "toolong:\n  type: Launch\n  path: " + child + "\n  waitForExit: true\n  arguments: " +
       long_list + "\n"
       "capture:\n  type: Launch\n  path: " + child + "\n  waitForExit: true\n"
       "  captureOutput: true\n");
  std::string result = Run("nopath");
  EXPECT_THAT(result, HasSubstr("Task_Error_MissingArg"));
  EXPECT_EQ(Logged("\"path\" argument not defined"), 1);

  result = Run("missing");
  EXPECT_THAT(result, HasSubstr("Launch_Error_Run"));
  EXPECT_THAT(result, Not(HasSubstr("Launch_Error_RunElevated")));
  EXPECT_THAT(result, Not(HasSubstr("Launch_Error_UnknownCode")));

  // 401 quoted elements do not fit 4096 bytes: nothing runs, nothing is cut.
  result = Run("toolong");
  EXPECT_THAT(result, HasSubstr("Task_Error_InvalidArg"));
  EXPECT_FALSE(PathExists(marker));

  // Capture is not available: said so, and the task runs without it.
  result = Run("capture");
  EXPECT_THAT(result, HasSubstr("successful:true"));
  EXPECT_EQ(Logged("Output capturing not supported on this platform"), 1);
  EXPECT_TRUE(PathExists(marker));
}

// From root a "User" launch runs as the desktop user that raised this
// process; "AsInvoker" keeps root.
TEST_F(LaunchFixture, RootLaunchesUserProgramsAsTheDesktopUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  chmod(tree.root().c_str(), 0777);
  std::string record = tree.Path("uid");
  std::string child = Script("whoami", "id -u > '" + record + "'\n");
  Load("user:\n  type: Launch\n  path: " + child + "\n  waitForExit: true\n"
       "invoker:\n  type: Launch\n  path: " + child +
       "\n  waitForExit: true\n  elevationRights: AsInvoker\n");
  const char *saved = getenv("SUDO_UID");
  std::string before = saved != nullptr ? saved : "";
  setenv("SUDO_UID", std::to_string(UnprivilegedUid()).c_str(), 1);
  std::string user = Run("user");
  std::string user_id = ReadTextFile(record);
  std::string invoker = Run("invoker");
  std::string invoker_id = ReadTextFile(record);
  if (saved != nullptr)
    setenv("SUDO_UID", before.c_str(), 1);
  else
    unsetenv("SUDO_UID");
  EXPECT_THAT(user, HasSubstr("successful:true"));
  EXPECT_EQ(user_id, std::to_string(UnprivilegedUid()) + "\n");
  EXPECT_THAT(invoker, HasSubstr("successful:true"));
  EXPECT_EQ(invoker_id, "0\n");
}

// A plain user's "Elevated" launch goes through the elevation command with the
// program and its arguments; the command's refusal (126) is the elevated run
// error, not the exit-code rules.
TEST(LaunchElevation, ElevatedRunsThroughTheElevationCommand) {
  TempTree tree;
  chmod(tree.root().c_str(), 0777);
  std::string record = tree.Path("record");
  std::string elevator = tree.Write("elevate", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record +
                                                   "'\nexit ${KVT_ELEVATE_EXIT:-0}\n");
  chmod(elevator.c_str(), 0755);
  struct Case {
    const char *exit_code;
    const char *expected; // in the result
  };
  const Case cases[] = {{"0", "successful:true"},
                        {"126", "Launch_Error_RunElevated"},
                        {"3", "Launch_Error_UnknownCode"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.exit_code);
    unlink(record.c_str());
    int code = RunUnprivileged([&] {
      setenv("KVT_ELEVATE_EXIT", c.exit_code, 1);
      Platform_SetElevationCommand(elevator.c_str());
      WorkflowHarness harness;
      TaskLibWorkflow flow(harness);
      if (!flow.Load("up:\n  type: Launch\n  path: /opt/my app/setup\n"
                     "  arguments: [\"--mode\", \"two words\"]\n"
                     "  elevationRights: Elevated\n  waitForExit: true\n"))
        return 10;
      std::string result = flow.Run("up");
      if (result.find(c.expected) == std::string::npos) {
        fprintf(stderr, "result: %s\n", result.c_str());
        return 11;
      }
      if (std::string(c.exit_code) == "126" &&
          result.find("Launch_Error_UnknownCode") != std::string::npos)
        return 12;
      return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadTextFile(record), "/opt/my app/setup\n--mode\ntwo words\n");
  }
}

} // namespace

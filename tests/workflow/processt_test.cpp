// The process task types against real processes: copies of sleep under a
// name of their own (so that `ps` can confirm what the tasks find), a shell
// with two such children, another program's window on a private X server
// that closes on (or ignores) the close request, and a recording shell-open
// command.
#include "workflow/processt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/linux/platform-launch.h"
#include "core/linux/platform.h"
#include "tests/support/file_tree.h"
#include "tests/support/tasklib_fixture.h"
#include "tests/support/exe_tools.h"
#include "tests/support/temp_home.h"
#include "tests/support/window_program.h"
#include "tests/support/xvfb_display.h"

// POSIX leaves it to the program to declare this variable. Spawn passes it on so that children
// inherit the environment of the test.
extern char **environ;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Starts a program without waiting for it and returns its pid, or -1 on failure. args[0] is both
// the program and its argv[0], and it must be a path because posix_spawn doesn't search PATH. The
// argv pointers borrow from args, which outlives the call.
pid_t Spawn(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// The pids that `ps` prints for its arguments, sorted.
std::vector<pid_t> PsPids(const std::string &arguments) {
  // A failed popen gives the same empty list as no match, so callers wait for the pids they expect
  // and don't trust a single answer.
  std::vector<pid_t> pids;
  FILE *out = popen(("ps " + arguments + " -o pid= 2>/dev/null").c_str(), "r");
  if (out == nullptr) return pids;
  // "-o pid=" leaves out the header, so the output is numbers only and the loop ends when no
  // further number can be read.
  for (long pid = 0; fscanf(out, "%ld", &pid) == 1;) pids.push_back(static_cast<pid_t>(pid));
  pclose(out);
  std::sort(pids.begin(), pids.end());
  return pids;
}

// How a child of this test ended: the signal (or 100 + its exit code) when
// this test reaps it, kReapedElsewhere when someone else took its status
// (the task's process handle must never do that), 0 while it still runs.
constexpr int kReapedElsewhere = -1;
// With wait false it only polls. The result can't be mixed up: SIGKILL gives 9, while a clean exit
// gives 100 and exit code 5 gives 105. Once an end has been reported the child is reaped, so a
// second call for the same pid returns kReapedElsewhere.
int Ended(pid_t pid, bool wait) {
  int status = 0;
  pid_t got;
  // A signal handler can interrupt the wait; that is no answer about the child, so the call is
  // repeated.
  while ((got = waitpid(pid, &status, wait ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : 100 + WEXITSTATUS(status);
  if (got < 0) return kReapedElsewhere;
  return 0;
}

// A child without windows that waits for ever.
pid_t StartPlainChild() {
  pid_t pid = fork();
  // The child must never leave this branch, or it would go on running the tests as a second copy.
  // pause returns after a handled signal, hence the loop.
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

// Another program's window on the tests' X server, closed by its own
// handler (or refusing to close); false when there is no X server here.
bool StartWindowProgram(WindowProgram *program, bool ignore_close) {
  // The tool is looked up first, so no shared display is asked for on a machine without Xvfb.
  if (!Tool_Available("Xvfb") || XvfbDisplay_Shared(true) == nullptr) return false;
  WindowProgramOptions options;
  options.class_name = "KVTTestWindow";
  options.title = "Test";
  options.ignore_close = ignore_close;
  return program->Start(options);
}

// Holds what a process test must not leave behind: the scratch tree and the pids to be killed. A
// test that starts a process without Start adds the pid to children itself, unless it reaps the
// process or a WindowProgram holds it.
struct ProcessFixture : TaskLibFixture {
  TempTree tree;
  std::vector<pid_t> children;

  // SIGKILL can't be ignored, so the blocking wait after it ends for a direct child. For a
  // grandchild, such as the sleepers under the shell, waitpid fails at once and the loop moves on.
  void TearDown() override {
    for (pid_t pid : children) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    // The recording command lies in this test's tree, so the setting must not outlive the test.
    Platform_SetShellOpenCommand(nullptr);
    TaskLibFixture::TearDown();
  }
  std::string TreeName() const { return tree.root().substr(tree.root().rfind('/') + 1); }
  // A copy of sleep with a name no other process has.
  std::string Napper() {
    // The name has to stay short because Linux keeps only 15 characters of a process name, which
    // is what "ps -C" compares. Six letters and a pid of up to seven digits make 13.
    std::string name = "kvtnap" + std::to_string(getpid());
    std::string path = tree.Write(name, ReadTextFile("/bin/sleep"));
    // The copy is written as plain data and needs the execute bit before it can be spawned.
    chmod(path.c_str(), 0755);
    return path;
  }
  pid_t Start(const std::vector<std::string> &args) {
    pid_t pid = Spawn(args);
    // A failed spawn must not get into the list: kill with pid -1 in TearDown would signal every
    // process this user may reach.
    if (pid > 0) children.push_back(pid);
    return pid;
  }
  // The status values the forEach or outcome Probes reported.
  std::vector<std::string> Reports() { return Probes(); }
};

// ---- ProcessIsOpen ------------------------------------------------------------------------------

TEST_F(ProcessFixture, IsOpenFindsByNamePathWildcardAndIdAndNothingElse) {
  std::string nap = Napper();
  std::string name = nap.substr(nap.rfind('/') + 1);
  pid_t pid = Start({nap, "600"});
  ASSERT_GT(pid, 0);
  // The pid exists before the new program is necessarily visible under its name, so the test waits
  // until ps shows exactly this one process.
  ASSERT_TRUE(harness.PumpUntil([&] { return PsPids("-C " + name) == std::vector<pid_t>{pid}; }));
  // This pid was real and has been reaped, so it isn't even a zombie when the "id" row looks for
  // it. The 100 stands for exit code 0.
  pid_t ended = Spawn({"/bin/true"});
  ASSERT_EQ(Ended(ended, true), 100);

  struct Case {
    const char *key;
    std::string value; // YAML text
    bool running;
  };
  std::string mine = std::to_string(pid);
  // The path rows cover a bare name, a full path, wildcards with either slash, and a name in
  // capitals. An id may be a number or a quoted string. The last id is 2 to the power of 40, which
  // would become 0 if it were cut to 32 bits.
  const Case cases[] = {
      {"path", name, true},
      {"path", "'" + nap + "'", true},
      {"path", "'*\\" + TreeName() + "\\kvtnap*'", true},
      {"path", "'*/" + TreeName() + "/*'", true},
      {"path", "KVTNAP" + std::to_string(getpid()), true}, // case is ignored
      {"path", "kvtnap-nobody", false},
      {"path", std::string(4096, 'a'), false},
      {"id", mine, true},
      {"id", "\"" + mine + "\"", true},
      {"id", std::to_string(ended), false},
      {"id", "0", false},
      {"id", "-1", false},
      {"id", "1099511627776", false},
  };
  // The "yes" probe reads the id from its parent's status, so its report shows which process was
  // found and not merely that one was.
  Load("yes:\n  type: Probe\n  report: \"running {this.parent.status.id}\"\n"
       "no:\n  type: Probe\n  report: notRunning\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value.substr(0, 80));
    // The row's index gives each task its own name, check0 to check12, since all of them are
    // loaded into the same workflow.
    std::string task = "check" + std::to_string(&c - cases);
    Load(task + ":\n  type: ProcessIsOpen\n  " + c.key + ": " + c.value +
         "\n  running: yes\n  notRunning: no\n");
    size_t before = Reports().size();
    std::string result = Run(task.c_str());
    EXPECT_THAT(result, HasSubstr("successful:true"));
    // Exactly one new report means that one branch ran, and not both or neither.
    ASSERT_EQ(Reports().size(), before + 1);
    EXPECT_EQ(Reports().back(), c.running ? "running " + mine : "notRunning");
  }
  // An id that is no number counts as a missing argument here, whereas ProcessClose answers "abc"
  // with Task_Error_InvalidArg.
  Load("neither:\n  type: ProcessIsOpen\n  id: soon\n");
  EXPECT_THAT(Run("neither"), HasSubstr("Task_Error_MissingArg"));
  EXPECT_EQ(Logged("path/id argument not defined"), 1);
}

// ---- ProcessList -------------------------------------------------------------------------------

TEST_F(ProcessFixture, ListWalksTheChildrenOfAParentOrAFolderOnceEach) {
  std::string nap = Napper();
  std::string name = nap.substr(nap.rfind('/') + 1);
  // The shell receives the sleeper's path as $0, starts it twice in the background and stays in
  // "wait", so it remains the parent of both for the whole test.
  pid_t parent = Start({"/bin/sh", "-c", "\"$0\" 600 & \"$0\" 600 & wait", nap});
  ASSERT_GT(parent, 0);
  std::string ppid = std::to_string(parent);
  std::vector<pid_t> kids;
  // Two children alone are not enough: between fork and exec a child is still a copy of the shell.
  // Only when the search by name gives the same two pids have both become sleepers.
  ASSERT_TRUE(harness.PumpUntil([&] {
    kids = PsPids("--ppid " + ppid);
    return kids.size() == 2 && PsPids("-C " + name) == kids;
  }));
  // Killing the shell would not end its children, so they are listed for TearDown as well.
  children.insert(children.end(), kids.begin(), kids.end());
  // A set, because the order of the walk is not part of the expectation. Together with the check
  // for exactly two new reports it also rules out one child reported twice. Each directory is
  // expected with a slash at its end.
  std::set<std::string> expected;
  for (pid_t kid : kids)
    expected.insert(std::to_string(kid) + "|" + ppid + "|" + name + "|" + nap + "|" + tree.root() +
                    "/");

  // The three walks reach the same two sleepers through their parent, their folder and their name,
  // so they share one expected set. "childless" asks for the children of a sleeper, which has
  // none: it succeeds without a report.
  Load("each:\n  type: Probe\n  report: \"{this.parent.status.id}|{this.parent.status.parentId}|"
       "{this.parent.status.name}|{this.parent.status.path}|{this.parent.status.directory}\"\n"
       "byParent:\n  type: ProcessList\n  parentId: " + ppid + "\n  forEach: each\n"
       "byFolder:\n  type: ProcessList\n  path: '*\\" + TreeName() + "'\n  forEach: each\n"
       "byName:\n  type: ProcessList\n  path: " + name + "\n  forEach: each\n"
       "childless:\n  type: ProcessList\n  parentId: " + std::to_string(kids[0]) +
       "\n  forEach: each\n"
       "nothing:\n  type: ProcessList\n"
       "skipping:\n  type: ProcessList\n  parentId: " + ppid + "\n  forEach: 'gone?'\n");
  for (const char *event : {"byParent", "byFolder", "byName"}) {
    SCOPED_TRACE(event);
    size_t before = Reports().size();
    int ends = Logged("End of list");
    std::string result = Run(event);
    EXPECT_THAT(result, HasSubstr("successful:true"));
    std::vector<std::string> reports = Reports();
    ASSERT_EQ(reports.size(), before + 2);
    EXPECT_EQ(std::set<std::string>(reports.begin() + static_cast<long>(before), reports.end()),
              expected);
    EXPECT_EQ(Logged("End of list"), ends + 1);
  }
  size_t before = Reports().size();
  EXPECT_THAT(Run("childless"), HasSubstr("successful:true"));
  EXPECT_EQ(Reports().size(), before);
  EXPECT_THAT(Run("nothing"), HasSubstr("Task_Error_MissingArg"));
  EXPECT_EQ(Logged("\"forEach\" argument not defined"), 1);
  // An action that ends at once moves the walk on just the same.
  int ends = Logged("End of list");
  EXPECT_THAT(Run("skipping"), HasSubstr("successful:true"));
  // One skipped action for each of the two sleepers, which shows that the walk didn't stop at the
  // first.
  EXPECT_EQ(Logged("Skipping subtask gone"), 2);
  EXPECT_EQ(Logged("End of list"), ends + 1);
}

// ---- ProcessClose ------------------------------------------------------------------------------

TEST_F(ProcessFixture, CloseEndsAWindowedProcessAndLeavesAWindowlessOneAlone) {
  WindowProgram program;
  if (!Tool_Available("Xvfb")) GTEST_SKIP() << "no Xvfb";
  ASSERT_TRUE(StartWindowProgram(&program, false));
  pid_t windowed = program.pid();
  pid_t windowless = StartPlainChild();
  ASSERT_GT(windowless, 0);
  children.push_back(windowless);
  // The windowed task names two processes. processId has to win over id, because id 1 is the
  // system's first process.
  Load("closed:\n  type: Probe\n  report: closed\n"
       "notClosed:\n  type: Probe\n  report: notClosed\n"
       "windowed:\n  type: ProcessClose\n  processId: " + std::to_string(windowed) +
       "\n  id: 1\n  waitForClose: 5\n  closed: closed\n  notClosed: notClosed\n"
       "windowless:\n  type: ProcessClose\n  id: " + std::to_string(windowless) +
       "\n  waitForClose: 5\n  closed: closed\n  notClosed: notClosed\n");
  EXPECT_THAT(Run("windowed"), HasSubstr("successful:true"));
  ASSERT_FALSE(Reports().empty());
  EXPECT_EQ(Reports().back(), "closed");
  EXPECT_EQ(Logged("Terminating process"), 0);
  // It ended through its own close handler, not by a signal.
  EXPECT_TRUE(program.WaitForLine("closing"));
  WindowProgramEnd end = program.WaitForEnd();
  ASSERT_TRUE(end.ended);
  // If the exit status was collected elsewhere, it can't be read here, so that case is accepted.
  // Otherwise the program must have exited with 0.
  EXPECT_TRUE(end.reaped_elsewhere || (end.exited && end.code == 0))
      << end.code << " " << end.signal;

  EXPECT_THAT(Run("windowless"), HasSubstr("successful:true"));
  EXPECT_EQ(Reports().back(), "notClosed");
  // The count covers both runs: a process without windows has nothing to ask, so its task goes to
  // "notClosed" without starting the five seconds.
  EXPECT_EQ(Logged("Waiting 5.00 seconds for PID closed"), 1) << "only the windowed one waited";
  EXPECT_EQ(Ended(windowless, false), 0) << "it keeps running";
}

// A process that ignores the close request is ended when the wait is over;
// meanwhile the main loop goes on.
TEST_F(ProcessFixture, CloseEndsAProcessThatIgnoresItAfterTheWait) {
  WindowProgram program;
  if (!Tool_Available("Xvfb")) GTEST_SKIP() << "no Xvfb";
  ASSERT_TRUE(StartWindowProgram(&program, true));
  pid_t stubborn = program.pid();
  Load("closed:\n  type: Probe\n  report: closed\n"
       "close:\n  type: ProcessClose\n  id: " + std::to_string(stubborn) +
       "\n  waitForClose: 2\n  exitCode: 3\n  closed: closed\n");
  bool done = false;
  // Start returns while the task is still waiting, so the test can turn the loop by itself and
  // look at the process in between.
  flow->Start("close", &done);
  ASSERT_TRUE(harness.PumpUntil([&] { return Logged("Waiting 2.00 seconds for PID closed") == 1; }));
  // These passes fall within the two-second wait. If the task blocked the loop or ended the
  // process early, the two checks below would fail.
  for (int i = 0; i < 20; i++) flow->Pass();
  EXPECT_FALSE(done);
  EXPECT_EQ(Ended(stubborn, false), 0) << "still running while the loop turns";
  ASSERT_TRUE(harness.PumpUntil([&] { return done; }));
  // It was asked first, and refused.
  EXPECT_TRUE(program.WaitForLine("close-request"));
  WindowProgramEnd end = program.WaitForEnd();
  ASSERT_TRUE(end.ended);
  // SIGKILL is the expected end although the task asks for exit code 3: a killed process reports a
  // signal and no code of its own.
  EXPECT_TRUE(end.reaped_elsewhere || end.signal == SIGKILL) << end.code << " " << end.signal;
  EXPECT_FALSE(program.Said("closing"));
  EXPECT_EQ(Logged("Terminating process - " + std::to_string(stubborn)), 1);
  ASSERT_FALSE(Reports().empty());
  EXPECT_EQ(Reports().back(), "closed");
}

// A close that is cancelled while it waits leaves the process alone.
TEST_F(ProcessFixture, CancelledCloseLeavesTheProcessRunning) {
  WindowProgram program;
  if (!Tool_Available("Xvfb")) GTEST_SKIP() << "no Xvfb";
  ASSERT_TRUE(StartWindowProgram(&program, true));
  pid_t stubborn = program.pid();
  Load("close:\n  type: ProcessClose\n  id: " + std::to_string(stubborn) +
       "\n  waitForClose: 1\n");
  bool done = false;
  flow->Start("close", &done);
  // The cancel has to hit a task that is already waiting, so the test goes on only after the wait
  // has been logged.
  ASSERT_TRUE(harness.PumpUntil([&] { return Logged("Waiting 1.00 seconds for PID closed") == 1; }));
  Task *task = nullptr;
  ASSERT_TRUE(Workflow_FindTaskByName(workflow, "close", &task));
  Task_Cancel(task);
  // A cancelled task must still finish, or whoever started it would wait for ever.
  ASSERT_TRUE(harness.PumpUntil([&] { return done; }));
  // Turn the loop past the end of the wait the task had asked for.
  auto past = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  // The task's wait was 1 second, so at 1.5 seconds after the cancel a timer left behind would
  // have fired and ended the process.
  ASSERT_TRUE(harness.PumpUntil([&] { return std::chrono::steady_clock::now() > past; }));
  EXPECT_EQ(Logged("Terminating process"), 0);
  EXPECT_EQ(Ended(stubborn, false), 0) << "still running";
}

// Without waitForClose even a process that has no window is terminated, unlike in the windowless
// case with a wait.
TEST_F(ProcessFixture, CloseWithoutWaitTerminatesAndBadIdsCloseNothing) {
  pid_t target = StartPlainChild();
  ASSERT_GT(target, 0);
  Load("closed:\n  type: Probe\n  report: closed\n"
       "notClosed:\n  type: Probe\n  report: notClosed\n"
       "kill:\n  type: ProcessClose\n  id: " + std::to_string(target) +
       "\n  exitCode: 5\n  closed: closed\n  notClosed: notClosed\n");
  EXPECT_THAT(Run("kill"), HasSubstr("successful:true"));
  // The blocking call reaps the child, which is why it isn't added to children. The result is 9
  // and not 105, so the exit code asked for doesn't reach the process.
  EXPECT_EQ(Ended(target, true), SIGKILL);
  EXPECT_EQ(Reports().back(), "closed");
  // An earlier test in the same run may have used up the message, so zero is as valid as one.
  EXPECT_LE(Logged("cannot be given an exit code"), 1); // once per process

  struct Case {
    const char *id;
    const char *wait;
  };
  // Each id is tried without and with a wait. Passed on to kill, 0 would mean the caller's own
  // process group and -1 every process it may signal, and 1099511627776 would become 0 in 32 bits.
  // That the test survives these rows is part of the result.
  const Case cases[] = {{"0", "0"}, {"-1", "0"}, {"1099511627776", "0"},
                        {"0", "5"}, {"-1", "0.5"}, {"1099511627776", "5"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.wait);
    std::string task = "bad" + std::to_string(&c - cases);
    Load(task + ":\n  type: ProcessClose\n  id: " + c.id + "\n  waitForClose: " + c.wait +
         "\n  closed: closed\n  notClosed: notClosed\n");
    std::string result = Run(task.c_str());
    EXPECT_THAT(result, HasSubstr("successful:true"));
    EXPECT_EQ(Reports().back(), "notClosed");
  }
  // An id that can't be read as a number and an id that is absent are different errors, and only
  // the first is logged as unable to evaluate.
  Load("word:\n  type: ProcessClose\n  id: abc\n  notClosed: notClosed\n"
       "none:\n  type: ProcessClose\n  waitForClose: 1\n");
  EXPECT_THAT(Run("word"), HasSubstr("Task_Error_InvalidArg"));
  EXPECT_EQ(Logged("Unable to evaluate process id"), 1);
  EXPECT_THAT(Run("none"), HasSubstr("Task_Error_MissingArg"));
}

// ---- ProcessOpen -------------------------------------------------------------------------------

// A recording shell-open command: writes its user and arguments, ends with
// the code the test asks for.
std::string RecordingOpener(TempTree &tree, const std::string &record) {
  // The script joins its arguments with spaces after the user id, and each run overwrites the
  // record. Its exit code comes from KVT_OPEN_EXIT and is 0 when that is unset.
  std::string path = tree.Write("opener", "#!/bin/sh\nprintf '%s|%s\\n' \"$(id -u)\" \"$*\" > '" +
                                              record + "'\nexit ${KVT_OPEN_EXIT:-0}\n");
  chmod(path.c_str(), 0755);
  return path;
}

TEST_F(ProcessFixture, OpenHandsThePathToTheShellOpenCommand) {
  std::string record = tree.Path("record");
  Platform_SetShellOpenCommand(RecordingOpener(tree, record).c_str());
  Load("open:\n  type: Open\n  path: \"{docs}/read me.txt\"\n  arguments: [\"a b\", c]\n"
       "bare:\n  type: ProcessOpen\n");
  // The macro is added after the Load, so {docs} has to be resolved when the task runs.
  Workflow_AddMacro(workflow, "docs", tree.root().c_str());
  std::string result = Run("open");
  EXPECT_THAT(result, HasSubstr("successful:true"));
  // This test process is root: the desktop shell gets the path alone.
  std::string expected_user = std::to_string(geteuid());
  EXPECT_EQ(ReadTextFile(record), expected_user + "|" + tree.root() + "/read me.txt\n");
  // The log line shows the list arguments, each in quotes and followed by a space, even though the
  // opener was given only the path.
  EXPECT_EQ(Logged("Opening - " + tree.root() + "/read me.txt \"a b\" \"c\" "), 1);

  // The opener inherits this variable from the test process. It is removed right after the run so
  // that later openers end with 0 again.
  setenv("KVT_OPEN_EXIT", "4", 1);
  result = Run("open");
  unsetenv("KVT_OPEN_EXIT");
  EXPECT_THAT(result, HasSubstr("ProcessOpen_Error_Shell"));
  EXPECT_THAT(Run("bare"), HasSubstr("Task_Error_MissingArg"));
}

// For a plain user a program opened with arguments gets exactly them; a
// document goes to the shell-open command, which takes the path alone.
TEST(ProcessOpenUser, AProgramOpensWithItsListArgumentsADocumentThroughTheOpener) {
  TempTree tree;
  // The tasks run as another user below, who must be able to create both record files in this
  // tree.
  chmod(tree.root().c_str(), 0777);
  std::string opened = tree.Path("opened");
  std::string opener = RecordingOpener(tree, opened);
  std::string record = tree.Path("argv");
  // Each argument is printed in angle brackets on its own line, so a wrongly split or joined
  // argument shows up in the record.
  std::string program = tree.Write("program", "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>\\n' "
                                              "\"$a\"; done > '" + record + "'\n");
  chmod(program.c_str(), 0755);
  // The number returned tells which step failed: 10 and 12 for loading, 11 and 13 for running, 0
  // when both tasks succeeded.
  int code = RunUnprivileged([&] {
    WorkflowHarness harness;
    TaskLibWorkflow flow(harness);
    if (!flow.Load("open:\n  type: ProgramOpen\n  path: " + program +
                   "\n  arguments: ['x \"y\"', 'C:\\z\\']\n"))
      return 10;
    if (flow.Run("open").find("successful:true") == std::string::npos) return 11;
    // Set only now, so the program above was opened without the recording opener and only the
    // document can fill the "opened" record.
    Platform_SetShellOpenCommand(opener.c_str());
    if (!flow.Load("doc:\n  type: ProcessOpen\n  path: /srv/a doc.pdf\n  arguments: [p]\n"))
      return 12;
    return flow.Run("doc").find("successful:true") != std::string::npos ? 0 : 13;
  });
  EXPECT_EQ(ReadTextFile(opened), std::to_string(UnprivilegedUid()) + "|/srv/a doc.pdf\n");
  EXPECT_EQ(code, 0);
  // The program runs on its own: wait for its record.
  std::string text;
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit) {
    text = ReadTextFile(record);
    // Two line ends mean both arguments are written. Stopping at the first text found could catch
    // the record half done.
    if (std::count(text.begin(), text.end(), '\n') >= 2) break;
    usleep(1000);
  }
  // Quotes inside an argument and a backslash at its end are what careless quoting damages. Both
  // must arrive unchanged, as x "y" and C:\z\.
  EXPECT_EQ(text, "<x \"y\">\n<C:\\z\\>\n");
}

} // namespace

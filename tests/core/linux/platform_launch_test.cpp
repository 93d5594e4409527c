// Launching real children: argument splitting, arguments with blanks, quotes
// and backslashes, working directory, environment, standard streams, the
// descriptors a child inherits, pipes whose child ends the launcher hands
// over and lets go of, running a checked descriptor, elevation
// through a recording elevation command, dropping from root to the desktop
// user, and opening documents through a recording opener.
#include "core/linux/platform-launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/file_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"

namespace {

// Reads a descriptor to its end and closes it.
std::string Drain(int fd) {
  // Reading ends only when the last write end of the pipe is closed, so a caller holding a copy of
  // that end must close it first or this loop blocks forever.
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof(buffer));
    // A signal that interrupts the read is no end of data, so the read is tried again.
    if (got < 0 && errno == EINTR) continue;
    // End of data and a real error both stop here, and the text gathered so far is still returned.
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return text;
}

// Waits for the child, returns its exit code and closes the handle.
uint32_t Finish(PlatformHandle *handle) {
  EXPECT_TRUE(Platform_WaitThread(*handle));
  // A Linux exit status lies between 0 and 255, so 999 shows up in a failed comparison if the call
  // below leaves the code unset.
  uint32_t code = 999;
  EXPECT_TRUE(Platform_GetProcessExitCode(*handle, &code));
  Platform_CloseProcess(handle);
  return code;
}

// A child run with pipes for its output.
struct Ran {
  bool started = false;
  std::string out;
  std::string err;
  uint32_t code = 999;
};

using Launcher = bool (*)(const char *, const char *, const char *, uint32_t,
                          PlatformLaunchOptions *, PlatformHandle *);

// Starts a child through the given launcher with one pipe for its output and one for its errors,
// then collects both texts and the exit code. Standard input is not set. A program of -1 leaves
// the option without a descriptor. Output is read to its end before errors are read, so this suits
// children that write little to stderr.
Ran RunWithPipes(Launcher launcher, const std::string &application, const std::string &arguments,
                 const std::string &directory = "", int program = -1, uint32_t flags = 0) {
  Ran ran;
  int out[2];
  int err[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  PlatformLaunchOptions options;
  options.stdio[1] = out[1];
  options.stdio[2] = err[1];
  options.program = program;
  PlatformHandle handle = nullptr;
  ran.started = launcher(application.c_str(), arguments.c_str(), directory.c_str(), flags, &options,
                         &handle);
  // Our copies of the write ends go before draining. With them open, Drain would wait for an end
  // that cannot come, even after the child has exited or when the launch failed.
  close(out[1]);
  close(err[1]);
  ran.out = Drain(out[0]);
  ran.err = Drain(err[0]);
  // The child is waited for after both pipes are drained. The other way round, a child blocked on
  // a full pipe would never exit.
  if (ran.started) ran.code = Finish(&handle);
  return ran;
}

// Clears the variables that name a desktop user, and restores them.
class DesktopUserVariables {
public:
  DesktopUserVariables() {
    for (const char *name : {"SUDO_UID", "SUDO_GID", "PKEXEC_UID"}) {
      const char *value = getenv(name);
      // The one-character string "\x01" marks a variable that was not set. An empty string could
      // not do so, because a variable may be set and empty.
      saved_.push_back({name, value != nullptr ? value : "\x01"});
      unsetenv(name);
    }
  }
  ~DesktopUserVariables() {
    for (auto &[name, value] : saved_) {
      // A marked variable is removed again rather than set to the marker; the others get their old
      // text back, an empty one included.
      if (value == "\x01")
        unsetenv(name.c_str());
      else
        setenv(name.c_str(), value.c_str(), 1);
    }
  }

private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// GoogleTest builds a new fixture for each test, so each one starts without the desktop user
// variables and with both replacement commands at nullptr. Tests that need a user or a recording
// command set it themselves.
class LaunchTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Several tests run scripts from this tree as another user, who needs search permission on its
    // root directory.
    chmod(tree_.root().c_str(), 0755);
    Platform_SetElevationCommand(nullptr);
    Platform_SetShellOpenCommand(nullptr);
  }
  // A test may leave a command pointing at a script in its own tree, so both are put back to
  // nullptr for the tests that follow.
  void TearDown() override {
    Platform_SetElevationCommand(nullptr);
    Platform_SetShellOpenCommand(nullptr);
  }
  // An executable script.
  std::string Script(const std::string &name, const std::string &body) {
    // The body comes without an interpreter line, which is added here. The mode is set by chmod
    // because chmod, unlike file creation, is not cut by the umask.
    std::string path = tree_.Write(name, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
  }
  DesktopUserVariables variables_;
  TempTree tree_;
};

// Prints each argument on its own line between < and >.
const char kEchoArguments[] = "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n";

// ---- Splitting -----------------------------------------------------------------------

TEST(SplitArguments, FollowsTheWindowsRules) {
  struct Case {
    const char *text;
    std::vector<std::string> expected;
  };
  // The texts are C++ literals, so half of the backslashes vanish before the splitter sees them.
  // For example, a, three backslashes, a quote and b give a, one backslash, a quote and b, as 3 is
  // 2*1+1. With two backslashes the result keeps one, and the quote opens a group that holds the
  // blank in "b c". In the case ending in three quotes, the first two give one literal quote and
  // the third closes the group.
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {"a b\tc", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"\"\"", {""}},
      {"a\"b c\"d", {"ab cd"}},
      // Backslashes stay unless a quote follows them.
      {"C:\\dir\\file.txt", {"C:\\dir\\file.txt"}},
      {"a\\\\b", {"a\\\\b"}},
      // 2n+1 backslashes before a quote: n backslashes and a literal quote.
      {"a\\\"b", {"a\"b"}},
      {"a\\\\\\\"b", {"a\\\"b"}},
      // 2n backslashes before a quote: n backslashes, the quote groups.
      {"a\\\\\"b c\"", {"a\\b c"}},
      {"\"trail\\\\\" x", {"trail\\", "x"}},
      // A doubled quote inside quotes is a literal quote; the group goes on.
      {"a\"b\"\" c d", {"ab\" c d"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      // An unclosed group runs to the end.
      {"\"open group", {"open group"}},
  };
  // With false the first word follows the same rules as the rest. The raw text is printed on a
  // mismatch to tell the cases apart.
  for (const Case &c : cases) {
    EXPECT_EQ(Platform_SplitArguments(c.text, false), c.expected) << c.text;
  }
}

TEST(SplitArguments, ProgramNameKeepsItsBackslashes) {
  EXPECT_EQ(Platform_SplitArguments("\"C:\\Program Files\\app\\\" -x \"y z\"", true),
            (std::vector<std::string>{"C:\\Program Files\\app\\", "-x", "y z"}));
  // Leading blanks are skipped before the program name, and from the second word on a backslash
  // escapes a quote again.
  EXPECT_EQ(Platform_SplitArguments("  /bin/echo a\\\"b", true),
            (std::vector<std::string>{"/bin/echo", "a\"b"}));
}

TEST(ShowCommand, FirstSetBitWins) {
  struct Case {
    uint32_t flags;
    int32_t expected;
  };
  // Bits are tried from the lowest up: 0x01 with 0x02 hides, 0x02 with 0x04 maximizes, and 0x04
  // takes effect only when neither lower bit is set. Bits 0x08 and 0x10 do not change the default.
  const Case cases[] = {{0, PLATFORM_SW_SHOW},
                        {0x01 | 0x02, PLATFORM_SW_HIDE},
                        {0x02 | 0x04, PLATFORM_SW_SHOWMAXIMIZED},
                        {0x04, PLATFORM_SW_SHOWMINIMIZED},
                        {0x08 | 0x10, PLATFORM_SW_SHOW}};
  for (const Case &c : cases) EXPECT_EQ(Platform_ShowCommandFromFlags(c.flags), c.expected);
}

TEST(HandleList, EmptyStaysNullAndClosedDescriptorsFail) {
  // The pointer starts as a non-null dummy, so finding it null afterwards proves that the call
  // wrote it. An empty list counts as success.
  PlatformAttributeList *list = reinterpret_cast<PlatformAttributeList *>(1);
  EXPECT_TRUE(Platform_CreateHandleListAttribute(&list, nullptr, 0));
  EXPECT_EQ(list, nullptr);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  EXPECT_TRUE(Platform_CreateHandleListAttribute(&list, fds, 2));
  EXPECT_NE(list, nullptr);
  EXPECT_TRUE(Platform_FreeHandleListAttribute(&list));
  EXPECT_EQ(list, nullptr);
  close(fds[1]);
  // One closed number is enough to refuse the whole list, although fds[0] is still open. Nothing
  // may open a descriptor between the close and this call, since the kernel would hand out the
  // freed number again.
  EXPECT_FALSE(Platform_CreateHandleListAttribute(&list, fds, 2));
  EXPECT_EQ(list, nullptr);
  close(fds[0]);
  // Freeing a list that is already null succeeds, so callers need not check first.
  EXPECT_TRUE(Platform_FreeHandleListAttribute(&list));
}

TEST(Privileges, UnknownNumbersAreRefused) {
  EXPECT_FALSE(Platform_EnablePrivilege(3));
  EXPECT_FALSE(Platform_EnablePrivilege(0));
}

TEST(Elevation, RefusalIsOnlyTheCommandsOwnCodes) {
  // The launcher sets this flag when it goes through the elevation command; here it is set by hand
  // to test the decision alone.
  PlatformLaunchOptions through;
  through.through_elevation_command = true;
  PlatformLaunchOptions direct;
  EXPECT_TRUE(Platform_IsElevationRefused(&through, 126));
  EXPECT_TRUE(Platform_IsElevationRefused(&through, 127));
  EXPECT_FALSE(Platform_IsElevationRefused(&through, 0));
  EXPECT_FALSE(Platform_IsElevationRefused(&through, 1));
  // A child started directly may exit with 126 for reasons of its own, so the code counts as a
  // refusal only together with the flag. Null options are treated like a direct start.
  EXPECT_FALSE(Platform_IsElevationRefused(&direct, 126));
  EXPECT_FALSE(Platform_IsElevationRefused(nullptr, 127));
}

// ---- Real children --------------------------------------------------------------------

TEST_F(LaunchTest, ArgumentsDirectoryEnvironmentAndStreamsReachTheChild) {
  // The script reports each thing under test by its own route: arguments, directory and
  // environment on stdout, one line on stderr, and 7 as the exit code.
  std::string child = Script("bin/child", std::string(kEchoArguments) +
                                              "printf 'cwd=%s\\n' \"$(pwd)\"\n"
                                              "printf 'env=%s\\n' \"$KVT_LAUNCH_PROBE\"\n"
                                              "echo 'to stderr' >&2\nexit 7\n");
  std::string work = tree_.MakeDir("work dir");
  setenv("KVT_LAUNCH_PROBE", "probe value", 1);
  // Splitting happens as in the table above: x, three backslashes, a quote and y reach the child
  // as x, one backslash, a quote and y. The empty pair of quotes arrives as an empty argument, and
  // single quotes have no special meaning, so they stay in the text.
  Ran ran = RunWithPipes(Platform_ExecuteNormal, child,
                         "plain \"with blank\" \"say \\\"hi\\\"\" back\\slash \"trail\\\\\" x\\\\\\\"y "
                         "\"\" 'single'",
                         work);
  // The variable is removed before the first assertion that can leave the test, so it cannot reach
  // later ones.
  unsetenv("KVT_LAUNCH_PROBE");
  ASSERT_TRUE(ran.started);
  EXPECT_EQ(ran.out, "<plain>\n<with blank>\n<say \"hi\">\n<back\\slash>\n<trail\\>\n<x\\\"y>\n"
                     "<>\n<'single'>\ncwd=" +
                         work + "\nenv=probe value\n");
  EXPECT_EQ(ran.err, "to stderr\n");
  EXPECT_EQ(ran.code, 7u);
}

TEST_F(LaunchTest, ApplicationInQuotesAndProgramFromTheArguments) {
  // The blank is in the directory name, so the path survives only if the quotes around it are
  // honoured.
  std::string child = Script("with space/child", kEchoArguments);
  Ran quoted = RunWithPipes(Platform_ExecuteNormal, "\"" + child + "\"", "a");
  ASSERT_TRUE(quoted.started);
  EXPECT_EQ(quoted.out, "<a>\n");
  // With an empty application the first word of the arguments names the program. It is not passed
  // on as an argument, so the child prints only b and "c d".
  Ran from_arguments = RunWithPipes(Platform_ExecuteNormal, "", "\"" + child + "\" b \"c d\"");
  ASSERT_TRUE(from_arguments.started);
  EXPECT_EQ(from_arguments.out, "<b>\n<c d>\n");
}

TEST_F(LaunchTest, ChildGetsOnlyItsOwnStreams) {
  // A descriptor of ours that is not close-on-exec still stays behind.
  int stray = open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are the child's own streams and would exist there anyway, so the check means
  // something only from 3 up.
  ASSERT_GE(stray, 3);
  std::string child = Script(
      "child", "if [ -e /dev/fd/" + std::to_string(stray) +
                   " ]; then echo stray; else echo clean; fi\n"
                   "if read line; then echo \"stdin=$line\"; else echo 'stdin empty'; fi\n"
                   "echo hidden >&2\n");
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  PlatformLaunchOptions options;
  // Only stdout is given. The child must then find its input at its end at once, and its stderr
  // text must not turn up in this pipe.
  options.stdio[1] = out[1];
  PlatformHandle handle = nullptr;
  ASSERT_TRUE(Platform_ExecuteNormal(child.c_str(), "", "", 0, &options, &handle));
  close(out[1]);
  EXPECT_EQ(Drain(out[0]), "clean\nstdin empty\n");
  // The script's exit code is that of its last echo, so 0 also shows that writing to the stderr
  // nobody supplied worked.
  EXPECT_EQ(Finish(&handle), 0u);
  close(stray);
}

// Reads a parent-reads pipe until the writers are gone: the text, and
// whether the pipe ended broken (false when it gave up waiting).
bool DrainPipe(PlatformPipe *pipe, std::string *text) {
  // A read that gives 0 bytes means nothing has arrived yet, not the end. Such a round sleeps for
  // a millisecond, so 120000 of them give up after about two minutes instead of hanging the test
  // run.
  for (int idle = 0; idle < 120000; idle++) {
    char buffer[4096];
    int32_t got = 0;
    // A failed read is the way out when the writers are gone, and the last error tells that from
    // any other failure.
    if (!PlatformPipe_Read(pipe, buffer, sizeof(buffer), &got))
      return Platform_GetLastError() == PLATFORM_ERROR_BROKEN_PIPE;
    text->append(buffer, static_cast<size_t>(got));
    if (got == 0) usleep(1000);
  }
  return false;
}

TEST_F(LaunchTest, PipesGiveTheChildTheirEndsAndLetGoOfThem) {
  // The child waits for a full line before it answers, so its output proves that the input pipe
  // works too.
  std::string child = Script("child", "read line; echo \"out $line\"; echo 'err' >&2; exit 4\n");
  PlatformPipe *in = nullptr;
  PlatformPipe *out = nullptr;
  ASSERT_TRUE(PlatformPipe_Open(&in, "", 0, 0));
  ASSERT_TRUE(PlatformPipe_Open(&out, "", 0, PLATFORM_PIPE_PARENT_READS));
  PlatformLaunchOptions options;
  options.pipes[0] = in;
  // One pipe for both output streams.
  options.pipes[1] = out;
  options.pipes[2] = out;
  PlatformHandle handle = nullptr;
  ASSERT_TRUE(Platform_ExecuteNormal(child.c_str(), "", "", 0, &options, &handle));
  // The child holds the ends now; ours are gone.
  EXPECT_EQ(PlatformPipe_GetHandle(in), -1);
  EXPECT_EQ(PlatformPipe_GetHandle(out), -1);
  int32_t written = 0;
  // The child is already running and blocked in its read; the five bytes include the newline that
  // releases it.
  ASSERT_TRUE(PlatformPipe_Write(in, "line\n", 5, &written));
  EXPECT_EQ(written, 5);
  std::string text;
  // The broken end can be seen only because the launcher closed our copy of the write end. Were it
  // still open, DrainPipe would run into its limit.
  EXPECT_TRUE(DrainPipe(out, &text));
  EXPECT_EQ(text, "out line\nerr\n");
  EXPECT_EQ(Finish(&handle), 4u);
  // A child end that already went to a child gives no stream to the next one:
  // nothing starts.
  handle = reinterpret_cast<PlatformHandle>(1);
  EXPECT_FALSE(Platform_ExecuteNormal(child.c_str(), "", "", 0, &options, &handle));
  EXPECT_EQ(Platform_GetLastError(), static_cast<uint32_t>(PLATFORM_ERROR_INVALID_HANDLE));
  EXPECT_EQ(handle, nullptr);
  PlatformPipe_Delete(&in);
  PlatformPipe_Delete(&out);

  // A launch that fails keeps the child ends for another attempt.
  ASSERT_TRUE(PlatformPipe_Open(&out, "", 0, PLATFORM_PIPE_PARENT_READS));
  // Keeping the number lets the check after the failed launch show that the end is still the one
  // opened here.
  int child_end = PlatformPipe_GetHandle(out);
  PlatformLaunchOptions failing;
  failing.pipes[1] = out;
  EXPECT_FALSE(Platform_ExecuteNormal(tree_.Path("missing").c_str(), "", "", 0, &failing, &handle));
  EXPECT_EQ(PlatformPipe_GetHandle(out), child_end);
  PlatformPipe_Delete(&out);
}

TEST_F(LaunchTest, FailuresStartNothingAndSaySo) {
  // This program is fine in itself, so the case that uses it can fail only because of the
  // directory.
  std::string child = Script("child", "exit 0\n");
  LogCapture log(tree_.Path("log.txt"));
  struct Case {
    std::string application;
    std::string directory;
  };
  const Case cases[] = {
      {tree_.Path("missing"), ""},
      {child, tree_.Path("no such dir")},
      {"", ""},
  };
  for (const Case &c : cases) {
    // The dummy value proves that a failed launch sets the caller's handle to null and does not
    // merely leave it alone.
    PlatformHandle handle = reinterpret_cast<PlatformHandle>(1);
    EXPECT_FALSE(Platform_ExecuteNormal(c.application.c_str(), "", c.directory.c_str(), 0, nullptr,
                                        &handle))
        << c.application;
    EXPECT_EQ(handle, nullptr);
  }
  // Error 2 is ENOENT. The path in the message ties it to the first case, and it must be logged
  // exactly once.
  EXPECT_EQ(log.Count("Platform_ExecuteNormal failed to execute (" + tree_.Path("missing") +
                      ") [LE: 2]"),
            1);
}

TEST_F(LaunchTest, ACheckedDescriptorRunsWhateverThePathNamesNow) {
  std::string path = Script("app", "echo checked \"$@\"\n");
  // An open descriptor refers to the file itself, not to its name. After the rename below, path
  // leads to the other script while fd still leads to the first one.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The path is replaced after the check.
  std::string other = Script("other", "echo swapped\n");
  ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
  // The old path is still passed as the application, so "checked" rather than "swapped" in the
  // output shows that the descriptor decides what runs.
  Ran ran = RunWithPipes(Platform_ExecuteNormal, path, "one \"two three\"", "", fd);
  ASSERT_TRUE(ran.started);
  EXPECT_EQ(ran.out, "checked one two three\n");
  // A binary program runs from its descriptor as well.
  int echo = open("/bin/echo", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(echo, 0);
  // The named path does not exist, so the launch can succeed only through the descriptor.
  Ran binary = RunWithPipes(Platform_ExecuteNormal, "/no/such/echo", "from descriptor", "", echo);
  ASSERT_TRUE(binary.started);
  EXPECT_EQ(binary.out, "from descriptor\n");
  close(echo);
  close(fd);
}

// ---- Elevation -------------------------------------------------------------------------

// A recording elevation command: writes its arguments and ends with the code
// the test asks for.
std::string RecordingElevator(TempTree &tree, const std::string &record) {
  // The record path stands between single quotes in the script and so must not contain one. The
  // exit code comes from the environment, with 0 when the variable is unset or empty.
  std::string path = tree.Write("elevate", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record +
                                               "'\nexit ${KVT_ELEVATE_EXIT:-0}\n");
  chmod(path.c_str(), 0755);
  return path;
}

TEST_F(LaunchTest, ElevatedRunsTheElevationCommandWithTheProgramAndArguments) {
  std::string shared = tree_.MakeDir("shared", 0777);
  // The mode given when a directory is made is cut by the umask, so it is set again. The elevation
  // command runs as an unprivileged user and must be able to create the record here.
  chmod(shared.c_str(), 0777);
  std::string record = shared + "/record";
  std::string elevator = RecordingElevator(tree_, record);
  struct Case {
    const char *exit_code;
    bool refused;
  };
  const Case cases[] = {{"0", false}, {"126", true}, {"127", true}, {"3", false}};
  for (const Case &c : cases) {
    // Without this, the record of the previous case would satisfy the check even if the command
    // did not run.
    unlink(record.c_str());
    // Results 10 to 13 each name the step that failed, while 0 and 1 carry the answer about
    // refusal, so a broken launch cannot pass for either answer.
    int result = RunUnprivileged([&] {
      setenv("KVT_ELEVATE_EXIT", c.exit_code, 1);
      Platform_SetElevationCommand(elevator.c_str());
      PlatformLaunchOptions options;
      PlatformHandle handle = nullptr;
      // The dispatcher sends an elevated request from a plain user there.
      if (!Platform_Execute("/opt/my app/setup", "--mode \"two words\" C:\\x", "", 0x08, &options,
                            &handle))
        return 10;
      // The options start without this flag, so finding it set shows which way the dispatcher
      // took.
      if (!options.through_elevation_command) return 11;
      if (!Platform_WaitThread(handle)) return 12;
      uint32_t code = 0;
      if (!Platform_GetProcessExitCode(handle, &code)) return 13;
      Platform_CloseProcess(&handle);
      return Platform_IsElevationRefused(&options, code) ? 1 : 0;
    });
    EXPECT_EQ(result, c.refused ? 1 : 0) << c.exit_code;
    // The command receives the program path first, blank included, as one argument, followed by
    // the arguments already split: "two words" stays together and C:\x keeps its backslash.
    EXPECT_EQ(ReadTextFile(record), "/opt/my app/setup\n--mode\ntwo words\nC:\\x\n");
  }
}

TEST_F(LaunchTest, RootStartsElevatedRequestsDirectly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string record = tree_.Path("record");
  Platform_SetElevationCommand(RecordingElevator(tree_, record).c_str());
  std::string child = Script("child", "id -u\n");
  // The flag 0x08 is the one that leads a plain user to the elevation command in the test above;
  // here root must start the child itself.
  Ran ran = RunWithPipes(Platform_Execute, child, "", "", -1, 0x08);
  ASSERT_TRUE(ran.started);
  EXPECT_EQ(ran.out, "0\n");
  // The elevation command would have created this file, so its absence proves that it was not run.
  EXPECT_FALSE(PathExists(record));
}

// Runs an elevated launch with an output pipe and an extra pipe; what each
// received.
struct ElevatedRan {
  bool started = false;
  std::string out;
  std::string extra;
};
// Launches through Platform_ExecuteElevated and returns what came out of both pipes. The write
// ends are supplied in either case; elevated_streams alone says whether the child may have them.
// If a pipe cannot be made, started stays false.
ElevatedRan RunElevatedWithExtra(const std::string &child, bool elevated_streams) {
  ElevatedRan ran;
  int out[2];
  int extra[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(extra, O_CLOEXEC) != 0) return ran;
  PlatformLaunchOptions options;
  options.stdio[1] = out[1];
  options.extra = extra[1];
  options.elevated_streams = elevated_streams;
  PlatformHandle handle = nullptr;
  ran.started = Platform_ExecuteElevated(child.c_str(), "", "", 0, &options, &handle);
  // Both write ends must be closed here before draining, or the two reads would not end.
  close(out[1]);
  close(extra[1]);
  ran.out = Drain(out[0]);
  ran.extra = Drain(extra[0]);
  if (ran.started) Finish(&handle);
  return ran;
}

// Started directly, the child gets the streams and the extra descriptor as 3
// when the caller asks, and none of them otherwise.
TEST_F(LaunchTest, RootElevatedChildGetsStreamsAndTheExtraDescriptorOnlyWhenAsked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string child = Script("child", "echo out; echo extra >&3\n");
  ElevatedRan asked = RunElevatedWithExtra(child, true);
  ASSERT_TRUE(asked.started);
  EXPECT_EQ(asked.out, "out\n");
  EXPECT_EQ(asked.extra, "extra\n");
  // Descriptor 3 should not be open in this child, so the redirection fails; the closing exit 0
  // keeps that failure out of the exit code.
  std::string quiet = Script("quiet", "echo extra >&3 2>/dev/null; exit 0\n");
  ElevatedRan plain = RunElevatedWithExtra(quiet, false);
  ASSERT_TRUE(plain.started);
  EXPECT_EQ(plain.extra, "");
}

// Through the elevation command the streams arrive; the extra descriptor
// cannot (the command closes everything above 2) and is not handed to it.
TEST_F(LaunchTest, ElevationCommandGetsTheStreamsButNoExtraDescriptor) {
  // Lists its descriptors; those below 10 count (the shell keeps its script above).
  std::string elevator = Script("elevate", "echo \"via $1\"\nls /proc/$$/fd\n");
  int result = RunUnprivileged([&] {
    Platform_SetElevationCommand(elevator.c_str());
    ElevatedRan ran = RunElevatedWithExtra("/opt/app/tool", true);
    if (!ran.started) return 10;
    std::string low;
    // Skips the "via" line. If there is no newline at all, npos + 1 wraps to 0 and the scan starts
    // at the beginning.
    size_t start = ran.out.find('\n') + 1;
    // Each line holds one descriptor number, and a single character means a number below 10. Since
    // ls sorts its output, streams alone give exactly "0 1 2 ".
    for (size_t end; (end = ran.out.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string fd = ran.out.substr(start, end - start);
      if (fd.size() == 1) low += fd + " ";
    }
    if (ran.out.rfind("via /opt/app/tool\n", 0) != 0 || low != "0 1 2 ") {
      fprintf(stderr, "out: [%s]\n", ran.out.c_str());
      return 11;
    }
    return ran.extra.empty() ? 0 : 12;
  });
  EXPECT_EQ(result, 0);
}

// ---- The desktop user -----------------------------------------------------------------

TEST_F(LaunchTest, RootDropsToTheDesktopUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string child = Script("child", "echo \"$(id -u) $(id -g) $HOME\"\n");
  struct Case {
    const char *variable;
    uint32_t flags;
    bool dropped;
  };
  const Case cases[] = {
      {"SUDO_UID", 0, true},
      {"PKEXEC_UID", 0, true},
      {"SUDO_UID", 0x10, false}, // as invoker keeps root
      {nullptr, 0, false},       // nobody to drop to
  };
  // The script prints user and group first, so this is how a dropped child's line begins. The
  // group is expected although no case sets a variable for it.
  std::string nobody = std::to_string(UnprivilegedUid()) + " " + std::to_string(UnprivilegedGid());
  for (const Case &c : cases) {
    if (c.variable != nullptr) setenv(c.variable, std::to_string(UnprivilegedUid()).c_str(), 1);
    Ran ran = RunWithPipes(Platform_Execute, child, "", "", -1, c.flags);
    // Unset before the assertion, so neither the next case nor an early return keeps the variable.
    if (c.variable != nullptr) unsetenv(c.variable);
    ASSERT_TRUE(ran.started);
    // The blank after the group number is compared too, so that a longer number with the same
    // leading digits does not match. The home directory is not checked, but it shows in the
    // failure message.
    if (c.dropped)
      EXPECT_EQ(ran.out.substr(0, nobody.size() + 1), nobody + " ") << ran.out;
    else
      EXPECT_EQ(ran.out.substr(0, 4), "0 0 ") << ran.out;
  }
}

// An elevated worker's user folders are those of the user who raised it.
TEST_F(LaunchTest, RaisingUserHomeIsThatOfPkexecElseSudoUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd *entry = getpwuid(UnprivilegedUid());
  ASSERT_NE(entry, nullptr);
  // getpwuid may reuse its storage on a later call, so the directory is copied at once.
  std::string home = entry->pw_dir;
  struct Case {
    const char *pkexec;
    const char *sudo;
    const char *expected; // NULL: none
  };
  // The cases keep pointers into this string, so it must outlive the table.
  std::string uid = std::to_string(UnprivilegedUid());
  // With both variables set, the one from pkexec decides: a valid user there wins over a sudo
  // value of 0. The number 4000000000 still fits in 32 bits, so it fails for want of an account,
  // while "12ab" is not a number as a whole.
  const Case cases[] = {
      {uid.c_str(), nullptr, home.c_str()},
      {nullptr, uid.c_str(), home.c_str()},
      {uid.c_str(), "0", home.c_str()},
      {"0", nullptr, nullptr},          // root raised by nobody
      {"4000000000", nullptr, nullptr}, // no such user
      {"12ab", nullptr, nullptr},
      {nullptr, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.pkexec ? c.pkexec : "-") + "/" + (c.sudo ? c.sudo : "-"));
    if (c.pkexec != nullptr) setenv("PKEXEC_UID", c.pkexec, 1);
    if (c.sudo != nullptr) setenv("SUDO_UID", c.sudo, 1);
    char out[1024];
    bool found = Platform_GetRaisingUserHome(out, sizeof(out));
    unsetenv("PKEXEC_UID");
    unsetenv("SUDO_UID");
    EXPECT_EQ(found, c.expected != nullptr);
    // The buffer is looked at only after success; its content after a refusal is not part of the
    // test.
    if (c.expected != nullptr) {
      EXPECT_STREQ(out, c.expected);
    }
  }
  // Not root: nobody raised this process.
  setenv("PKEXEC_UID", uid.c_str(), 1);
  int code = RunUnprivileged([] {
    char out[1024];
    return Platform_GetRaisingUserHome(out, sizeof(out)) ? 1 : 0;
  });
  unsetenv("PKEXEC_UID");
  EXPECT_EQ(code, 0);
}

TEST_F(LaunchTest, ACheckedDescriptorSurvivesTheDrop) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string path = Script("app", "echo \"checked $(id -u) $*\"\n");
  // Root opens the file before the launch, and the descriptor must still be usable after the child
  // has given up root.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string other = Script("other", "echo swapped\n");
  ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
  setenv("SUDO_UID", std::to_string(UnprivilegedUid()).c_str(), 1);
  // Calls the downgrading launcher directly instead of going through the dispatcher. The output
  // then has to show both the first script's text and the desktop user's number.
  Ran ran = RunWithPipes(Platform_ExecuteDowngrade, path, "a \"b c\"", "", fd);
  unsetenv("SUDO_UID");
  close(fd);
  ASSERT_TRUE(ran.started);
  EXPECT_EQ(ran.out, "checked " + std::to_string(UnprivilegedUid()) + " a b c\n");
}

// ---- Documents -----------------------------------------------------------------------------

TEST_F(LaunchTest, ShellOpenHandsThePathToTheOpener) {
  std::string shared = tree_.MakeDir("shared", 0777);
  // In the last part the opener runs as the desktop user, who must be able to create the record in
  // this directory.
  chmod(shared.c_str(), 0777);
  std::string record = shared + "/record";
  std::string opener = tree_.Write("opener", "#!/bin/sh\nprintf '%s|%s\\n' \"$(id -u)\" \"$*\" > '" +
                                                 record + "'\nexit ${KVT_OPEN_EXIT:-0}\n");
  chmod(opener.c_str(), 0755);
  Platform_SetShellOpenCommand(opener.c_str());

  // The second argument must not appear in the record. The blank, question mark and semicolon must
  // arrive unchanged, which they would not if a shell read the address as a command.
  EXPECT_TRUE(Platform_ShellOpen("https://example.com/a b?x=1;y", "ignored"));
  std::string me = std::to_string(geteuid());
  EXPECT_EQ(ReadTextFile(record), me + "|https://example.com/a b?x=1;y\n");

  // The opener's exit code decides the result, so a failing opener makes the call return false
  // even though it was started.
  setenv("KVT_OPEN_EXIT", "4", 1);
  EXPECT_FALSE(Platform_ShellOpen("/tmp/doc.txt", nullptr));
  unsetenv("KVT_OPEN_EXIT");

  // The record so far belongs to root, and the desktop user might not be allowed to write to it.
  // It is removed so that the opener can create its own.
  if (geteuid() == 0) {
    // From root the document opens as the desktop user.
    unlink(record.c_str());
    setenv("PKEXEC_UID", std::to_string(UnprivilegedUid()).c_str(), 1);
    EXPECT_TRUE(Platform_ShellOpen("/tmp/doc.txt", "args"));
    unsetenv("PKEXEC_UID");
    EXPECT_EQ(ReadTextFile(record), std::to_string(UnprivilegedUid()) + "|/tmp/doc.txt\n");
  }
}

// ---- Identities ----------------------------------------------------------------------------

TEST_F(LaunchTest, RestrictedTokenIsTheUserRootWasRaisedFrom) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  PlatformToken token{};
  bool local_system = false;
  // Root with no variable naming a desktop user counts as the local system; once SUDO_UID names
  // one, the same process does not.
  EXPECT_TRUE(Platform_IsLocalSystem(&local_system));
  EXPECT_TRUE(local_system);
  setenv("SUDO_UID", std::to_string(UnprivilegedUid()).c_str(), 1);
  EXPECT_TRUE(Platform_IsLocalSystem(&local_system));
  EXPECT_FALSE(local_system);
  ASSERT_TRUE(Platform_GetRestrictedToken(&token));
  EXPECT_EQ(token.uid, UnprivilegedUid());
  EXPECT_EQ(token.gid, UnprivilegedGid());
  setenv("SUDO_UID", "0", 1);
  // Either a refusal or a token for another user is accepted, but not one for root. The uid is
  // read only after success, because the token still holds the values of the earlier call.
  EXPECT_FALSE(Platform_GetRestrictedToken(&token) && token.uid == 0);
  unsetenv("SUDO_UID");
}

TEST(Windows, OnlyServicesAnswerNotAvailable) {
  // A non-null dummy again, so that the null check shows the failed call cleared the pointer.
  void *interface = reinterpret_cast<void *>(1);
  int id = 0;
  EXPECT_FALSE(Platform_GetShellWindowDispatch(&id, &interface));
  EXPECT_EQ(interface, nullptr);
  EXPECT_FALSE(Platform_HasRunAsAdminLayer("/bin/true"));
  EXPECT_FALSE(Platform_ManifestRequiresAdministrator("/bin/true"));
}

} // namespace

// Process objects with real children: the notification sequence, quotes in
// names, digest checks (including a file swapped during the check), refused
// signature checks, texts that do not fit, refused elevation, exit codes that
// cannot be read, and standard streams through real pipe objects.
#include "core/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/auth.h"
#include "core/base64.h"
#include "core/eventqueue.h"
#include "core/hash.h"
#include "core/linux/clock.h"
#include "core/linux/platform-launch.h"
#include "core/notification.h"
#include "core/pipe.h"
#include "core/sha.h"
#include "core/str.h"
#include "core/thread.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/pki.h"
#include "tests/support/python_tool.h"
#include "tests/support/temp_home.h"

namespace {

// One record per observed process. The notification center is handed its address as the user
// pointer, so a record must stay in place until its observer is removed or the process is gone.
// ready_id stays 0 until a Ready arrives.
struct Heard {
  std::vector<std::string> events; // "Start", "Ready", "Complete true 7"
  int64_t ready_id = 0;
};

// Turns each notification into one short text, so a test can compare a whole launch with one
// vector. A refused launch reads "Start", "Complete false 0"; a child that exits with 7 ends in
// "Complete true 7".
bool OnProcess(void *user, const char *, const char *notification, const char *,
               Dictionary *info) {
  Heard *heard = static_cast<Heard *>(user);
  std::string event = notification;
  if (event == "Ready") {
    Dictionary_GetInt64(info, "id", &heard->ready_id);
  } else if (event == "Complete") {
    // If a lookup writes nothing, the event becomes "Complete false -1", a text that no test
    // expects, so a missing key shows up as a failure.
    bool successful = false;
    int64_t code = -1;
    Dictionary_GetBoolean(info, "successful", &successful);
    Dictionary_GetInt64(info, "exitCode", &code);
    event += std::string(successful ? " true " : " false ") + std::to_string(code);
  }
  heard->events.push_back(event);
  return true;
}

// Listens to the three notifications of one object.
void Observe(Process *process, Heard *heard, bool listen = true) {
  for (const char *name : {"Start", "Ready", "Complete"}) {
    // Removal has to repeat the name, instance id, user pointer and callback of the registration,
    // which is why both directions share this loop.
    if (listen)
      NotificationCenter_AddInstanceObserver("Process", name, Class_ConvertToInstanceId(process),
                                             heard, OnProcess);
    else
      NotificationCenter_RemoveInstanceObserver("Process", name,
                                                Class_ConvertToInstanceId(process), heard,
                                                OnProcess);
  }
}

// Shared by all process objects that use PrintSink. Tests clear it before a launch whose messages
// they want to judge alone.
std::vector<std::string> g_printed;

// The user pointer is ignored because the lines go to g_printed, one entry per call.
void PrintSink(void *, const char *format, ...) {
  char line[2048];
  va_list args;
  va_start(args, format);
  String_FormatV(line, sizeof(line), format, args);
  va_end(args);
  g_printed.push_back(line);
}

// Finds text anywhere inside a line, and looks at everything printed since the last clear. A check
// that something was not printed therefore depends on that clear.
bool Printed(const std::string &text) {
  for (const std::string &line : g_printed)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// Must run before a process or pipe is created or observed; UninitCore takes the same parts down
// in reverse.
void InitCore() {
  Thread_Init();
  EventQueue_InitGlobal();
  NotificationCenter_Init();
}

void UninitCore() {
  NotificationCenter_Uninit();
  // The queue is flushed after the notification center has ended but while the queue itself still
  // exists.
  EventQueue_Flush(nullptr);
  EventQueue_UninitGlobal();
  Thread_Uninit();
}

// Polls until the launch is over (generous bound for a loaded machine).
bool PollToIdle(Process *process) {
  // The monotonic clock keeps the 120 second limit independent of changes to the system time.
  double give_up = Time_GetMonotonicSeconds() + 120;
  // An object that is already idle returns true without a single poll, so this can also follow a
  // launch that was refused at once.
  while (Process_GetState(process) != PROCESS_STATE_IDLE) {
    if (Time_GetMonotonicSeconds() > give_up) return false;
    Process_Poll(process);
    usleep(1000);
  }
  return true;
}

// Gives the digest in lower-case hex.
std::string Sha256Of(const std::string &text) {
  // Two hex digits for each byte of the largest digest, plus the terminating null.
  char out[2 * HASH_MAXSIZE + 1];
  Hash_ComputeHex(Hash_GetInterfaceByName("SHA256"), text.data(),
                  static_cast<int32_t>(text.size()), out, sizeof(out));
  return out;
}

// Gives each test its own directory tree, process object and event record. Scripts leave their
// traces in the file "record" of that tree, so the file's presence tells whether a child really
// ran.
class ProcessTest : public ::testing::Test {
protected:
  void SetUp() override {
    // sudo and pkexec set these variables. Removing them makes the results independent of how the
    // test program was started.
    for (const char *name : {"SUDO_UID", "PKEXEC_UID"}) unsetenv(name);
    // Lets other users enter the tree and read it.
    chmod(tree_.root().c_str(), 0755);
    InitCore();
    process_ = Process_Create();
    Process_SetPrintSink(process_, nullptr, PrintSink);
    // Registering needs the notification center, so it comes after InitCore, and it needs the
    // instance id of the object just created.
    Observe(process_, &heard_);
    g_printed.clear();
  }
  void TearDown() override {
    // The process goes first, while the core services it was created under are still running.
    Process_Delete(&process_);
    UninitCore();
  }
  // A script that records its arguments and working directory in a file.
  std::string Script(const std::string &name, const std::string &body) {
    std::string path = tree_.Write(name, "#!/bin/sh\n" + body);
    // The scripts are launched by path, so they need the execute bit.
    chmod(path.c_str(), 0755);
    return path;
  }
  // The script writes the tag, the working directory and then each argument in angle brackets. The
  // shell's printf repeats its format for every argument, so a and "b c" give <a><b c>, while no
  // arguments at all still give one <>. Each run overwrites the record, and the tag tells which
  // script wrote it.
  std::string Recorder(const std::string &name, const std::string &tag, int code = 0) {
    return Script(name, "{ echo '" + tag + "'; pwd; printf '<%s>' \"$@\"; echo; } > '" +
                            tree_.Path("record") + "'\nexit " + std::to_string(code) + "\n");
  }
  std::string Record() { return ReadTextFile(tree_.Path("record")); }

  TempTree tree_;
  Process *process_ = nullptr;
  Heard heard_;
};

TEST_F(ProcessTest, AShortChildIsAnnouncedInOrder) {
  std::string child = Recorder("child", "ran", 7);
  Process_SetApplicationName(process_, child.c_str());
  // Three arguments: one, then two three, then back\slash. Quotes group words and are dropped, and
  // a backslash before an ordinary letter stays.
  Process_SetArguments(process_, "one \"two three\" back\\slash");
  ASSERT_TRUE(Process_Launch(process_));
  ASSERT_TRUE(PollToIdle(process_));
  EXPECT_EQ(heard_.events, (std::vector<std::string>{"Start", "Ready", "Complete true 7"}));
  EXPECT_GT(heard_.ready_id, 0);
  char cwd[4096];
  // No working directory was set, so the child is expected to run in the test's own.
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  EXPECT_EQ(Record(), "ran\n" + std::string(cwd) + "\n<one><two three><back\\slash>\n");
  // Starts at 1 so that the 0 expected below proves the call wrote it, even though it returns
  // false once the process is idle.
  uint32_t code = 1;
  EXPECT_FALSE(Process_GetExitCode(process_, &code));
  EXPECT_EQ(code, 0u);
  // Idle again: the object launches once more.
  heard_.events.clear();
  // Nothing is set again: name and arguments carry over from the first launch.
  ASSERT_TRUE(Process_Launch(process_));
  ASSERT_TRUE(PollToIdle(process_));
  EXPECT_EQ(heard_.events.back(), "Complete true 7");
}

TEST_F(ProcessTest, QuotesLeaveNamesAndDirectories) {
  std::string child = Recorder("child", "quoted");
  std::string work = tree_.MakeDir("work");
  // Quotes anywhere in the two texts are dropped.
  std::string quoted = "\"" + child.substr(0, child.size() - 2) + "\"" + child.substr(child.size() - 2) + "\"";
  // The text has the form "/dir/chi"ld", with three quotes, one of them in the middle of the file
  // name.
  Process_SetApplicationName(process_, quoted.c_str());
  Process_SetWorkingDirectory(process_, ("\"" + work + "\"").c_str());
  // The hidden window setting must not keep the program from starting.
  Process_SetShowWindow(process_, false);
  ASSERT_TRUE(Process_Launch(process_));
  ASSERT_TRUE(PollToIdle(process_));
  EXPECT_EQ(heard_.events.back(), "Complete true 0");
  // The empty pair of brackets shows that the child received no arguments, not even an empty one
  // from the removed quotes.
  EXPECT_EQ(Record(), "quoted\n" + work + "\n<>\n");
}

TEST_F(ProcessTest, DigestChecksGateTheStart) {
  std::string child = Recorder("child", "ran");
  std::string content = ReadTextFile(child);
  std::string upper = Sha256Of(content);
  // The digest is computed in lower case, so this case passes only if the comparison ignores case.
  for (char &c : upper) c = static_cast<char>(toupper(c));
  std::string other = tree_.Write("other.bin", "other content");
  // An empty target means that the application itself is checked; otherwise the digest belongs to
  // the named file while the application is what starts.
  struct Case {
    const char *name;
    std::string digest;
    std::string target;
    bool runs;
  };
  const Case cases[] = {
      {"application itself, upper-case digest", upper, "", true},
      {"other target matching", Sha256Of("other content"), other, true},
      {"mismatch", Sha256Of("something else"), "", false},
      {"missing target", Sha256Of("x"), tree_.Path("missing"), false},
  };
  for (const Case &c : cases) {
    // Without this, the record of an earlier case would look like a run of the present one.
    unlink(tree_.Path("record").c_str());
    heard_.events.clear();
    g_printed.clear();
    ASSERT_TRUE(Process_SetDigest(process_, "SHA256", c.digest.c_str()));
    Process_SetDigestTarget(process_, c.target.c_str());
    Process_SetApplicationName(process_, child.c_str());
    Process_Launch(process_);
    ASSERT_TRUE(PollToIdle(process_)) << c.name;
    EXPECT_EQ(heard_.events.back(), c.runs ? "Complete true 0" : "Complete false 0") << c.name;
    EXPECT_EQ(PathExists(tree_.Path("record")), c.runs) << c.name;
    // Ready belongs to a child that has started, so a refused check must end the launch without
    // it.
    EXPECT_EQ(std::count(heard_.events.begin(), heard_.events.end(), "Ready"), c.runs ? 1 : 0);
  }
  EXPECT_FALSE(Process_SetDigest(process_, "NOPE", "00"));
  // The unknown algorithm was refused and changed nothing: the digest of the last table row, that
  // of "x", is still set.
  EXPECT_EQ(std::string(Process_GetDigest(process_)), Sha256Of("x"));
}

TEST_F(ProcessTest, MismatchSaysWhyAndSkipsTheSignatureCheck) {
  std::string child = Recorder("child", "ran");
  std::string wrong = Sha256Of("wrong");
  Process_SetDigest(process_, "SHA256", wrong.c_str());
  // The script carries no signature, so this check would fail too and print its own message if it
  // were reached.
  Process_SetAuthenticateTarget(process_, child.c_str());
  Process_SetApplicationName(process_, child.c_str());
  Process_Launch(process_);
  ASSERT_TRUE(PollToIdle(process_));
  // The message names the computed digest first, then the wanted one, then the path of the file.
  EXPECT_TRUE(Printed("Hash verification failed " + Sha256Of(ReadTextFile(child)) + " != " + wrong +
                      " (" + child + ")"));
  EXPECT_FALSE(Printed("Authentication failed"));
}

TEST_F(ProcessTest, TheCheckedFileIsTheFileThatRuns) {
  std::string child = Recorder("child", "checked");
  std::string digest = Sha256Of(ReadTextFile(child));
  // Both scripts write to the same record file with different tags, so the record shows whose
  // content was executed.
  std::string swap = Recorder("swap", "swapped");
  Process_SetDigest(process_, "SHA256", digest.c_str());
  Process_SetApplicationName(process_, child.c_str());
  ASSERT_TRUE(Process_Launch(process_));
  // The launch returns with the check still pending, which gives the test its moment to swap the
  // file.
  ASSERT_EQ(Process_GetState(process_), PROCESS_STATE_DIGEST);
  // The path now names another file, between the check and the start.
  ASSERT_EQ(rename(swap.c_str(), child.c_str()), 0);
  ASSERT_TRUE(PollToIdle(process_));
  EXPECT_EQ(heard_.events.back(), "Complete true 0");
  // Eight characters are the seven letters of the tag and its newline. The old content ran
  // although the path already led to the other script, so the start must use the file that was
  // checked and not look the path up again.
  EXPECT_EQ(Record().substr(0, 8), "checked\n");

  // Swapped before the check: the check sees the new file and refuses it.
  unlink(tree_.Path("record").c_str());
  // The rename left the "swapped" script under the child's path, while the digest set above still
  // belongs to the first script.
  ASSERT_TRUE(Process_Launch(process_));
  ASSERT_TRUE(PollToIdle(process_));
  EXPECT_EQ(heard_.events.back(), "Complete false 0");
  EXPECT_FALSE(PathExists(tree_.Path("record")));
}

TEST_F(ProcessTest, AnUnverifiedSignatureNeverRuns) {
  std::string child = Recorder("child", "ran");
  Process_SetAuthenticateTarget(process_, child.c_str());
  Process_SetApplicationName(process_, child.c_str());
  Process_Launch(process_);
  ASSERT_TRUE(PollToIdle(process_));
  // Start is announced before the check, so a refusal shows up as Start and Complete with no Ready
  // between them.
  EXPECT_EQ(heard_.events, (std::vector<std::string>{"Start", "Complete false 0"}));
  EXPECT_TRUE(Printed("Authentication failed (" + child + ")"));
  EXPECT_FALSE(PathExists(tree_.Path("record")));
}

TEST_F(ProcessTest, RefusalsEndAtOnce) {
  std::string child = Recorder("child", "ran");
  // The slash and PROCESS_PATH_SIZE letters make a path one character longer than that size.
  std::string long_path = "/" + std::string(PROCESS_PATH_SIZE, 'a');
  // A text of exactly PROCESS_ARGUMENTS_SIZE characters already counts as too long.
  std::string long_arguments(PROCESS_ARGUMENTS_SIZE, 'b');
  struct Case {
    const char *name;
    std::string application;
    std::string arguments;
    std::string directory;
    const char *said;
  };
  const Case cases[] = {
      {"empty name", "", "", "", "Application name is empty"},
      {"cut name", long_path, "", "", "did not fit"},
      {"cut arguments", child, long_arguments, "", "did not fit"},
      {"cut directory", child, "", long_path, "did not fit"},
  };
  for (const Case &c : cases) {
    // A new object for each case keeps a refusal from carrying over into the next one.
    Process *process = Process_Create();
    Process_SetPrintSink(process, nullptr, PrintSink);
    g_printed.clear();
    Heard heard;
    Observe(process, &heard);
    // Every setter runs, whatever the one before reported.
    bool name_fits = Process_SetApplicationName(process, c.application.c_str());
    bool arguments_fit = Process_SetArguments(process, c.arguments.c_str());
    bool directory_fits = Process_SetWorkingDirectory(process, c.directory.c_str());
    bool fits = name_fits && arguments_fit && directory_fits;
    // An empty name is accepted by the setter and refused by the launch; the cut texts are already
    // reported by their setters.
    EXPECT_EQ(fits, std::string(c.said) == "Application name is empty") << c.name;
    EXPECT_FALSE(Process_Launch(process)) << c.name;
    // There is no poll before this check: both notifications are delivered inside the launch call.
    EXPECT_EQ(heard.events, (std::vector<std::string>{"Start", "Complete false 0"})) << c.name;
    EXPECT_TRUE(Printed(c.said)) << c.name;
    // heard ends with this turn of the loop, so the observer that holds its address has to go
    // first.
    Observe(process, &heard, false);
    Process_Delete(&process);
  }
  EXPECT_FALSE(PathExists(tree_.Path("record")));
  // Setting a text that fits again clears the refusal.
  Process_SetApplicationName(process_, long_path.c_str());
  // The refusal follows the text now set, not the history of the setters: the cut name is replaced
  // and the launch goes through.
  Process_SetApplicationName(process_, child.c_str());
  EXPECT_TRUE(Process_Launch(process_));
  ASSERT_TRUE(PollToIdle(process_));
  EXPECT_EQ(heard_.events.back(), "Complete true 0");
}

TEST_F(ProcessTest, ASecondLaunchWhileRunningIsRefusedAndTheFirstGoesOn) {
  // The child loops until this file exists, so the test decides how long it runs and the second
  // launch surely meets a running process.
  std::string gate = tree_.Path("gate");
  std::string child = Script("child", "while [ ! -e '" + gate + "' ]; do sleep 0.01; done\nexit 5\n");
  Process_SetApplicationName(process_, child.c_str());
  ASSERT_TRUE(Process_Launch(process_));
  uint32_t pid = Process_GetProcessId(process_);
  EXPECT_GT(pid, 0u);
  EXPECT_FALSE(Process_Launch(process_));
  EXPECT_TRUE(Printed("Application already launched, waiting for exit"));
  EXPECT_EQ(Process_GetState(process_), PROCESS_STATE_RUNNING);
  // The refused launch must leave the running child's state and process id untouched.
  EXPECT_EQ(Process_GetProcessId(process_), pid);
  WriteTextFile(gate, "");
  ASSERT_TRUE(PollToIdle(process_));
  // The first Start belongs to the real launch. The second Start and "Complete false 0" come from
  // the refused one. Ready follows them because it is delivered by the later polls, and the last
  // entry carries the first child's exit code 5.
  EXPECT_EQ(heard_.events, (std::vector<std::string>{"Start", "Start", "Complete false 0", "Ready",
                                                     "Complete true 5"}));
}

TEST_F(ProcessTest, AnUnreadableExitCodeIsNoSuccess) {
  std::string child = Recorder("child", "ran");
  Process_SetApplicationName(process_, child.c_str());
  // With SIGCHLD ignored the kernel reaps children itself: their status is gone.
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ignore, &old);
  Process_Launch(process_);
  // The result is kept instead of asserted here, because a failed ASSERT leaves the function and
  // SIGCHLD would stay ignored for the tests that follow.
  bool idle = PollToIdle(process_);
  sigaction(SIGCHLD, &old, nullptr);
  ASSERT_TRUE(idle);
  // The child did run and exited with 0, but a status that cannot be read must not be reported as
  // success.
  EXPECT_EQ(heard_.events.back(), "Complete false 0");
}

TEST(ProcessNames, ElevationRightsByNameAndNumber) {
  struct Case {
    const char *name;
    int32_t number;
  };
  // Names are matched without regard to case, "invoker" is accepted beside "AsInvoker", and
  // unknown or empty names fall back to 0, the plain user.
  const Case cases[] = {{"User", 0},   {"elevated", 1}, {"AsInvoker", 2}, {"INVOKER", 2},
                        {"invoker", 2}, {"bogus", 0},   {"", 0}};
  for (const Case &c : cases) EXPECT_EQ(Process_ElevationRightsFromName(c.name), c.number) << c.name;
  // A number outside the known values reads back as "User", the same fallback as for names.
  EXPECT_STREQ(Process_ElevationRightsName(5), "User");
  EXPECT_STREQ(Process_ElevationRightsName(1), "Elevated");
  EXPECT_STREQ(Process_ElevationRightsName(2), "AsInvoker");
}

TEST(ProcessElevation, ADismissedPromptIsARefusal) {
  TempTree tree;
  chmod(tree.root().c_str(), 0755);
  std::string shared = tree.MakeDir("shared", 0777);
  // The umask can take bits away from the mode given when a directory is made, but not from chmod.
  // The elevation script has to create its record here, possibly as another user.
  chmod(shared.c_str(), 0777);
  // This script takes the place of the elevation prompt. It writes each argument on a line of its
  // own and exits with the code in the environment; it does not run the program it is given.
  std::string elevator = tree.Write("elevate", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + shared +
                                                   "/record'\nexit \"$KVT_ELEVATE_EXIT\"\n");
  chmod(elevator.c_str(), 0755);
  struct Case {
    const char *code;
    const char *complete;
  };
  // 126 and 127 from the elevation command count as a refusal and are not passed on as exit codes;
  // 0 is a normal end.
  const Case cases[] = {{"126", "Complete false 0"}, {"127", "Complete false 0"},
                        {"0", "Complete true 0"}};
  for (const Case &c : cases) {
    // The outcome comes back as a number, 0 for right and 1 for wrong, and is judged outside.
    int result = RunUnprivileged([&] {
      setenv("KVT_ELEVATE_EXIT", c.code, 1);
      Platform_SetElevationCommand(elevator.c_str());
      InitCore();
      Process *process = Process_Create();
      Heard heard;
      Observe(process, &heard);
      Process_SetApplicationName(process, "/opt/app/tool");
      Process_SetArguments(process, "--x \"a b\"");
      Process_SetElevationRights(process, Process_ElevationRightsFromName("Elevated"));
      Process_Launch(process);
      bool idle = PollToIdle(process);
      bool right = idle && !heard.events.empty() && heard.events.back() == c.complete;
      Process_Delete(&process);
      return right ? 0 : 1;
    });
    EXPECT_EQ(result, 0) << c.code;
    // The argument text is split before it reaches the elevation command: --x "a b" arrives as --x
    // and a b, after the program path.
    EXPECT_EQ(ReadTextFile(shared + "/record"), "/opt/app/tool\n--x\na b\n");
    // Removed so that the next case cannot pass on this case's record.
    unlink((shared + "/record").c_str());
  }
}

} // namespace

namespace {

// Something tracked by instance id that is not a pipe.
void DeleteTagged(void *object_address) {
  void **address = static_cast<void **>(object_address);
  // The object leaves the tracking table before its memory is freed, so that an id lookup cannot
  // return a dead pointer.
  Class_UntrackInstance(*address);
  Memory_Free(*address, "test", __LINE__);
  *address = nullptr;
}

// Builds the smallest object that can be found by instance id. The id is generated before tracking
// starts, so that the object is entered with it. The caller owns the one reference.
ClassObject *TaggedObject(uint32_t class_id) {
  ClassObject *object = static_cast<ClassObject *>(
      Class_Create(sizeof(ClassObject), class_id, DeleteTagged, "test", __LINE__, nullptr));
  Class_GenerateInstanceId(object->InstanceId);
  Class_TrackInstance(object);
  return object;
}

// The cast relies on a Pipe beginning with its ClassObject part.
int32_t RefCountOf(Pipe *pipe) { return reinterpret_cast<ClassObject *>(pipe)->RefCount; }

const char *IdOf(Pipe *pipe) { return Class_ConvertToInstanceId(pipe); }

// Returns an empty string when the slot holds no pipe.
std::string AttachedId(bool (*get)(Process *, Dictionary *), Process *process) {
  Dictionary *dict = Dictionary_Create();
  get(process, dict);
  const char *id = nullptr;
  // The text is copied before the dictionary that may own it is released.
  std::string result = Dictionary_GetString(dict, "instanceId", &id) ? id : "";
  Dictionary_Release(&dict);
  return result;
}

// A null id leaves the dictionary without "instanceId", which asks the process to empty the slot.
bool Attach(bool (*set)(Process *, Dictionary *), Process *process, const char *id) {
  Dictionary *dict = Dictionary_Create();
  if (id != nullptr) Dictionary_AddString(dict, "instanceId", id, nullptr);
  bool ok = set(process, dict);
  Dictionary_Release(&dict);
  return ok;
}

TEST(ProcessPipes, OnlyPipesAttachAndAnEmptyRequestReleases) {
  InitCore();
  Process *process = Process_Create();
  Pipe *pipe = Pipe_Create();
  ClassObject *other = TaggedObject(0x12345678);
  ASSERT_TRUE(Attach(Process_SetStdout, process, IdOf(pipe)));
  // One reference is the test's own, the other belongs to the stdout slot.
  EXPECT_EQ(RefCountOf(pipe), 2);
  // The parent reads what the child writes to stdout, so attaching there turns read notifications
  // on.
  EXPECT_TRUE(Pipe_GetReadNotify(pipe));
  EXPECT_EQ(AttachedId(Process_GetStdout, process), IdOf(pipe));
  EXPECT_EQ(AttachedId(Process_GetStderr, process), "");
  // Something that is not a pipe leaves the slot as it was.
  EXPECT_FALSE(Attach(Process_SetStdout, process, other->InstanceId));
  EXPECT_FALSE(Attach(Process_SetStdout, process, "no-such-id"));
  EXPECT_EQ(AttachedId(Process_GetStdout, process), IdOf(pipe));
  // The object was found by its id but turned down, and the attempt must not leave a reference
  // behind.
  EXPECT_EQ(other->RefCount, 1);
  // No id: the slot is emptied and its reference given back.
  EXPECT_TRUE(Attach(Process_SetStdout, process, nullptr));
  EXPECT_EQ(AttachedId(Process_GetStdout, process), "");
  EXPECT_EQ(RefCountOf(pipe), 1);
  // Attached as stdin, the parent writes: no read notifications.
  ASSERT_TRUE(Attach(Process_SetStdin, process, IdOf(pipe)));
  EXPECT_FALSE(Pipe_GetReadNotify(pipe));
  EXPECT_EQ(AttachedId(Process_GetStdin, process), IdOf(pipe));
  // The object's end gives back what it still holds.
  Process_Delete(&process);
  // Deleting the process releases the stdin slot, which takes the count from 2 back to 1.
  EXPECT_EQ(RefCountOf(pipe), 1);
  Pipe_Delete(&pipe);
  Class_Release(&other);
  UninitCore();
}

// Collects what ("Pipe", "Read") reports for one pipe.
struct PipeHeard {
  std::string bytes;
  int reports = 0;
  int32_t largest = 0;
};

// The data arrives as Base64 text, since a plain string could not carry zero bytes. The decoded
// bytes are added in order of arrival.
bool OnPipeRead(void *user, const char *, const char *, const char *, Dictionary *info) {
  PipeHeard *heard = static_cast<PipeHeard *>(user);
  const char *text = nullptr;
  EXPECT_TRUE(Dictionary_GetString(info, "buffer", &text));
  if (text == nullptr) return true;
  // Decoded data is never longer than its Base64 text: 8 characters give at most 6 bytes. The text
  // length is therefore enough room, and the true length comes back separately.
  std::string decoded(strlen(text), '\0');
  int32_t length = 0;
  EXPECT_TRUE(Base64_Decode(text, static_cast<int32_t>(strlen(text)), decoded.data(),
                            static_cast<int32_t>(decoded.size()), &length));
  heard->bytes.append(decoded.data(), static_cast<size_t>(length));
  heard->reports++;
  heard->largest = std::max(heard->largest, length);
  return true;
}

void ObservePipe(Pipe *pipe, PipeHeard *heard) {
  NotificationCenter_AddInstanceObserver("Pipe", "Read", IdOf(pipe), heard, OnPipeRead);
}

// A pipe whose writers are all gone and that holds nothing more reads as broken.
bool IsBroken(Pipe *pipe) {
  char byte[2];
  int32_t count = 0;
  // A failed peek alone is not enough, the error has to be the broken pipe. It is read straight
  // after the peek, before another call can replace it.
  return !Pipe_Peek(pipe, byte, 1, &count) && Platform_GetLastError() == PLATFORM_ERROR_BROKEN_PIPE;
}

class ProcessPipeTest : public ProcessTest {
protected:
  void SetUp() override {
    // The base class starts the core, which pipes and observers need.
    ProcessTest::SetUp();
    out_ = Pipe_Create();
    err_ = Pipe_Create();
    ObservePipe(out_, &out_heard_);
    ObservePipe(err_, &err_heard_);
  }
  void TearDown() override {
    // The pipes are given up while the core is still running. One that is attached is still
    // referenced by the process, which the base class deletes next.
    Pipe_Delete(&out_);
    Pipe_Delete(&err_);
    ProcessTest::TearDown();
  }
  // Runs the main loop's two ticks (the process and its pipes) until the
  // launch is over and every read pipe has reported all of its bytes.
  bool Run(std::vector<Pipe *> pipes) {
    double give_up = Time_GetMonotonicSeconds() + 120;
    for (;;) {
      Process_Poll(process_);
      bool drained = true;
      for (Pipe *pipe : pipes) {
        // Called before the line that combines the results, so every pipe is read on every turn
        // even when an earlier one is not drained yet.
        Pipe_Process(pipe);
        drained = drained && IsBroken(pipe);
      }
      // Both conditions are needed: the child can end while its last bytes are still in a pipe,
      // and the pipes can break before its exit has been noticed.
      if (drained && Process_GetState(process_) == PROCESS_STATE_IDLE) return true;
      if (Time_GetMonotonicSeconds() > give_up) return false;
      usleep(1000);
    }
  }
  Pipe *out_ = nullptr;
  Pipe *err_ = nullptr;
  PipeHeard out_heard_;
  PipeHeard err_heard_;
};

TEST_F(ProcessPipeTest, OutputArrivesAsReadsAndThePipesBreakWhenTheChildEnds) {
  // The script prints each argument on its own line, then the working directory and an environment
  // variable, writes one line to stderr, and exits with 3.
  std::string child = Script("child", "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n"
                                      "pwd\nprintf '%s\\n' \"$KVT_PIPE_VARIABLE\"\n"
                                      "echo 'to stderr' >&2\nexit 3\n");
  std::string work = tree_.MakeDir("work dir");
  // Set before the launch so that the child inherits it.
  setenv("KVT_PIPE_VARIABLE", "value with blanks", 1);
  Process_SetApplicationName(process_, child.c_str());
  Process_SetArguments(process_, "plain \"two words\" back\\slash \"say \\\"hi\\\"\" C:\\dir\\ "
                                 "\"trail\\\\\" 'single'");
  Process_SetWorkingDirectory(process_, work.c_str());
  ASSERT_TRUE(Attach(Process_SetStdout, process_, IdOf(out_)));
  ASSERT_TRUE(Attach(Process_SetStderr, process_, IdOf(err_)));
  const std::string expected = "<plain>\n<two words>\n<back\\slash>\n<say \"hi\">\n<C:\\dir\\>\n"
                               "<trail\\>\n<'single'>\n" + work + "\nvalue with blanks\n";
  // The object launches again once idle; the second child gets fresh ends of
  // the same pipe objects.
  for (int round = 0; round < 2; round++) {
    heard_.events.clear();
    // Assigning new values keeps the address that the observer registered in SetUp still uses.
    out_heard_ = PipeHeard();
    err_heard_ = PipeHeard();
    ASSERT_TRUE(Process_Launch(process_)) << round;
    EXPECT_TRUE(Pipe_IsOpen(out_));
    ASSERT_TRUE(Run({out_, err_})) << round;
    EXPECT_EQ(out_heard_.bytes, expected) << round;
    EXPECT_EQ(err_heard_.bytes, "to stderr\n") << round;
    EXPECT_EQ(heard_.events, (std::vector<std::string>{"Start", "Ready", "Complete true 3"}))
        << round;
  }
  unsetenv("KVT_PIPE_VARIABLE");
}

TEST_F(ProcessPipeTest, MoreOutputThanThePipeHoldsComesInChunks) {
  // Four times what the pipe buffers: the child can only finish because the
  // ticks keep reading.
  const int size = 4 * 65536 + 123;
  // Zero bytes turned into x, 262267 of them, give an output whose content is known for any
  // length.
  std::string child = Script("child", "head -c " + std::to_string(size) + " /dev/zero | tr '\\000' x\n");
  Process_SetApplicationName(process_, child.c_str());
  ASSERT_TRUE(Attach(Process_SetStdout, process_, IdOf(out_)));
  ASSERT_TRUE(Process_Launch(process_));
  ASSERT_TRUE(Run({out_}));
  EXPECT_EQ(out_heard_.bytes, std::string(size, 'x'));
  // Equality says two things: no read exceeded the chunk size, and at least one filled it.
  EXPECT_EQ(out_heard_.largest, PIPE_READ_CHUNK);
  // With no report larger than a chunk, at least this many are needed. The division rounds down,
  // so the last partial chunk is not counted.
  EXPECT_GE(out_heard_.reports, size / PIPE_READ_CHUNK);
  EXPECT_EQ(heard_.events.back(), "Complete true 0");
}

TEST_F(ProcessPipeTest, StdinIsFedThroughAPipeAndItsCloseEndsTheInput) {
  Pipe *in = Pipe_Create();
  // Opened beforehand with the default direction (the parent reading): the
  // attach as stdin turns it round, so that the child gets the read end.
  ASSERT_TRUE(Pipe_Open(in));
  PipeHeard in_heard;
  ObservePipe(in, &in_heard);
  std::string child = Script("child", "tr a-z A-Z\necho done\n");
  Process_SetApplicationName(process_, child.c_str());
  ASSERT_TRUE(Attach(Process_SetStdin, process_, IdOf(in)));
  ASSERT_TRUE(Attach(Process_SetStdout, process_, IdOf(out_)));
  ASSERT_TRUE(Process_Launch(process_));
  int32_t written = 0;
  // The input is written in two parts, one through the pipe and one through its stream, to show
  // that both reach the child in order.
  ASSERT_TRUE(Pipe_Write(in, "hello ", 6, &written));
  EXPECT_EQ(written, 6);
  ASSERT_TRUE(Stream_Write(Pipe_GetStream(in), "world\n", 6, &written));
  EXPECT_EQ(written, 6);
  // A pipe the parent writes reports nothing; the child runs until its input ends.
  Pipe_Process(in);
  // tr reads until the end of its input. Without this close it would keep waiting and the process
  // would not become idle.
  ASSERT_TRUE(Pipe_Close(in));
  // The output is read through the pipe's stream this time.
  std::string output;
  double give_up = Time_GetMonotonicSeconds() + 120;
  // Pipe_Process is not called for out_ in this loop, so the bytes stay in the pipe for the stream
  // read below.
  while (Process_GetState(process_) != PROCESS_STATE_IDLE || !IsBroken(out_)) {
    ASSERT_LT(Time_GetMonotonicSeconds(), give_up);
    Process_Poll(process_);
    char buffer[256];
    int32_t got = 0;
    if (Stream_Read(Pipe_GetStream(out_), buffer, sizeof(buffer), &got)) output.append(buffer, got);
    usleep(1000);
  }
  EXPECT_EQ(output, "HELLO WORLD\ndone\n");
  EXPECT_EQ(in_heard.reports, 0);
  EXPECT_EQ(heard_.events.back(), "Complete true 0");
  // in_heard is local to this test, so its observer must not outlast it.
  NotificationCenter_RemoveInstanceObserver("Pipe", "Read", IdOf(in), &in_heard, OnPipeRead);
  // The process holds a reference for its stdin slot. Deleting it here shows that the test's own
  // is the one left.
  Process_Delete(&process_);
  EXPECT_EQ(RefCountOf(in), 1);
  Pipe_Delete(&in);
  // Gives TearDown a process to delete again.
  process_ = Process_Create();
}

TEST_F(ProcessPipeTest, APipeThatCannotOpenStartsNothing) {
  TempHome home; // the pipe folder is private to the test
  std::string child = Recorder("child", "ran");
  // With open-existing set, the pipe has to connect to a server of this name, and there is none.
  Pipe_SetName(out_, "kvt-no-such-server");
  Pipe_SetOpenExisting(out_, true);
  Process_SetApplicationName(process_, child.c_str());
  ASSERT_TRUE(Attach(Process_SetStdout, process_, IdOf(out_)));
  EXPECT_FALSE(Process_Launch(process_));
  // The pipes are opened before the child starts, so a failure there ends the launch without Ready
  // and without a record.
  EXPECT_EQ(heard_.events, (std::vector<std::string>{"Start", "Complete false 0"}));
  EXPECT_TRUE(Printed("Unable to open the stdout pipe"));
  EXPECT_FALSE(PathExists(tree_.Path("record")));
}

TEST(ProcessPipeElevation, TheElevatedPathGetsNoPipes) {
  TempTree tree;
  chmod(tree.root().c_str(), 0755);
  std::string elevator = tree.Write("elevate", "#!/bin/sh\necho 'from the elevated child'\n");
  chmod(elevator.c_str(), 0755);
  int result = RunUnprivileged([&] {
    // One bit per check: 1 for the launch result, 2 for the read, 4 for the handle. A result of 6
    // means the last two failed.
    int fails = 0;
    Platform_SetElevationCommand(elevator.c_str());
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1); // the child shares our output, not the pipe
    InitCore();
    Process *process = Process_Create();
    Pipe *out = Pipe_Create();
    Heard heard;
    Observe(process, &heard);
    Attach(Process_SetStdout, process, IdOf(out));
    Process_SetApplicationName(process, "/opt/app/tool");
    Process_SetElevationRights(process, PROCESS_ELEVATION_ELEVATED);
    Process_Launch(process);
    if (!PollToIdle(process) || heard.events.empty() || heard.events.back() != "Complete true 0")
      fails |= 1;
    // Opened for the launch, but its child end never left: nothing arrives
    // and nothing breaks.
    char buffer[64];
    int32_t got = -1;
    // An open pipe with nothing in it reads successfully and gives 0 bytes, while a broken one
    // would fail. got starts at -1 so that the 0 is known to come from the call.
    if (!Pipe_Read(out, buffer, sizeof(buffer), &got) || got != 0) fails |= 2;
    if (PlatformPipe_GetHandle(Pipe_GetPlatformPipe(out)) < 0) fails |= 4;
    Process_Delete(&process);
    Pipe_Delete(&out);
    return fails;
  });
  EXPECT_EQ(result, 0);
}


// ---- Signed programs ----------------------------------------------------------------------

// Programs signed the way kernel modules are, by a code-signing certificate
// under a root that the test bundle (the system's store here) holds.
class ProcessSignatureTest : public ProcessTest {
protected:
  void SetUp() override {
    ProcessTest::SetUp();
    // The skip leaves SetUp here, before the certificates exist; TearDown still runs and clears
    // up.
    if (!Python_HasCryptography()) GTEST_SKIP() << "python3-cryptography is missing";
    pki_ = tree_.MakeDir("pki");
    ASSERT_TRUE(Pki_Generate(pki_, {
                                       {.name = "root", .ca = 1, .key_usage = "key_cert_sign"},
                                       {.name = "signer", .issuer = "root", .key = "p256", .ca = 0,
                                        .key_usage = "digital_signature",
                                        .eku = "1.3.6.1.5.5.7.3.3"},
                                   }));
    // OpenSSL takes its default trusted certificates from these two variables, so the test root
    // becomes the system's store for this process.
    setenv("SSL_CERT_FILE", (pki_ + "/root.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", pki_.c_str(), 1);
    // Certificates loaded earlier are dropped, so that the next check reads the store the
    // variables now name.
    Platform_FlushCertificateCache();
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    // Without this flush the test root could stay trusted in later tests, although the variables
    // are gone.
    Platform_FlushCertificateCache();
    ProcessTest::TearDown();
  }
  // A copy of an ELF program, executable.
  std::string CopyProgram(const std::string &name, const char *from) {
    std::string path = tree_.Path(name);
    EXPECT_TRUE(WriteBinaryFile(path, ReadBinaryFile(from)));
    chmod(path.c_str(), 0755);
    return path;
  }
  // Signs path in place: openssl's detached CMS and the trailer appended.
  void SignInPlace(const std::string &path) {
    std::string cms = path + ".cms";
    // The signature covers the file as it is now, so it is made before anything is appended. The
    // -binary option keeps openssl from converting line endings, which would sign other bytes than
    // those in the file.
    ASSERT_TRUE(Tool_Run({"openssl", "cms", "-sign", "-binary", "-outform", "DER", "-in", path,
                          "-signer", pki_ + "/signer.pem", "-inkey", pki_ + "/signer.key",
                          "-out", cms}));
    std::string signature = ReadBinaryFile(cms);
    ASSERT_FALSE(signature.empty());
    FILE *file = fopen(path.c_str(), "ab");
    ASSERT_NE(file, nullptr);
    // The file becomes content, signature, trailer. The trailer is given the signature's length,
    // so a reader can start at the end and find where the content stops.
    std::string tail = signature + Pki_SignatureTrailer(static_cast<uint32_t>(signature.size()));
    EXPECT_EQ(fwrite(tail.data(), 1, tail.size(), file), tail.size());
    fclose(file);
  }
  // Launches program (its own signature checked) with arguments.
  void Launch(const std::string &program, const std::string &arguments) {
    heard_.events.clear();
    g_printed.clear();
    Process_SetApplicationName(process_, program.c_str());
    Process_SetArguments(process_, arguments.c_str());
    Process_SetAuthenticateTarget(process_, program.c_str());
    Process_Launch(process_);
    // A timeout leaves this helper but not the calling test, whose own checks still run.
    ASSERT_TRUE(PollToIdle(process_));
  }
  std::string pki_;
};

TEST_F(ProcessSignatureTest, ASignedProgramStartsAndAnUnsignedOneIsRefused) {
  std::string record = tree_.Path("record");
  std::string signed_touch = CopyProgram("signed-touch", "/usr/bin/touch");
  SignInPlace(signed_touch);
  std::string unsigned_touch = CopyProgram("unsigned-touch", "/usr/bin/touch");
  // One changed byte inside the signed bytes.
  std::string changed_touch = CopyProgram("changed-touch", signed_touch.c_str());
  std::string bytes = ReadBinaryFile(changed_touch);
  // Flips the lowest bit of a byte a third of the way in, well before the signature at the end.
  // The size and the trailer stay the same, so the signature is found but no longer fits the
  // content.
  bytes[bytes.size() / 3] ^= 0x01;
  ASSERT_TRUE(WriteBinaryFile(changed_touch, bytes));
  chmod(changed_touch.c_str(), 0755);

  Launch(signed_touch, record);
  EXPECT_EQ(heard_.events.back(), "Complete true 0");
  EXPECT_TRUE(PathExists(record));
  for (const std::string &refused : {unsigned_touch, changed_touch}) {
    SCOPED_TRACE(refused);
    // The programs are copies of touch, so the record file exists afterwards exactly when one of
    // them was run.
    unlink(record.c_str());
    Launch(refused, record);
    EXPECT_EQ(heard_.events, (std::vector<std::string>{"Start", "Complete false 0"}));
    EXPECT_TRUE(Printed("Authentication failed (" + refused + ")"));
    EXPECT_FALSE(PathExists(record));
  }
  // Another store: the signature is checked against the store named.
  unlink(record.c_str());
  // The same file that started above is now refused, so the result depends on the store and not on
  // the signature alone.
  Process_SetAuthenticateCertStore(process_, "null");
  Launch(signed_touch, record);
  EXPECT_EQ(heard_.events.back(), "Complete false 0");
  Process_SetAuthenticateCertStore(process_, "app");
  // Switched off, nothing is checked.
  Auth_SetEnabled(false);
  Launch(unsigned_touch, record);
  // The switch is not tied to one process object, so it goes back on before the checks below and
  // before other tests run.
  Auth_SetEnabled(true);
  EXPECT_EQ(heard_.events.back(), "Complete true 0");
  EXPECT_TRUE(PathExists(record));
}

TEST_F(ProcessSignatureTest, ALargeCheckRunsWhileTheMainLoopTurns) {
  // 200 MB of signed data, checked before /bin/true starts.
  std::string large = tree_.Path("large.bin");
  int fd = open(large.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::string block(1 << 20, 'k');
  for (int i = 0; i < 200; i++) {
    // Gives each 1 MiB block a different first byte.
    block[0] = static_cast<char>(i);
    ASSERT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  }
  close(fd);
  SignInPlace(large);
  Process_SetApplicationName(process_, "/bin/true");
  // The checked file is not the program: /bin/true starts once the check of the large file has
  // passed.
  Process_SetAuthenticateTarget(process_, large.c_str());
  ASSERT_TRUE(Process_Launch(process_));
  // The main loop: every tick polls and returns at once while the check runs.
  int ticks_while_checking = 0;
  double give_up = Time_GetMonotonicSeconds() + 300;
  while (Process_GetState(process_) != PROCESS_STATE_IDLE && Time_GetMonotonicSeconds() < give_up) {
    if (Process_GetState(process_) == PROCESS_STATE_SIGNATURE) ticks_while_checking++;
    Process_Poll(process_);
    usleep(1000);
  }
  EXPECT_EQ(heard_.events.back(), "Complete true 0");
  // A poll that waited for the whole check would let the loop see the signature state at most
  // once. Seeing it more often shows that the polls returned while the check was still going on.
  EXPECT_GT(ticks_while_checking, 1);
}

} // namespace

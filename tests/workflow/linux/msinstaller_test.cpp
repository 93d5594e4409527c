// The installer engine and the "MSI" task type. As root the engine runs the
// real apt-get on a one-file package built here with dpkg-deb (never left
// installed); as a plain user it runs through a recording elevation command
// that behaves as the real one does (descriptors above 2 closed) and plays
// apt's part. The message handler and the progress parser are driven
// directly on tables of cases.
#include "workflow/linux/msinstaller.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/linux/platform-launch.h"
#include "core/notification.h"
#include "tests/support/file_tree.h"
#include "tests/support/tasklib_fixture.h"
#include "tests/support/temp_home.h"

namespace {

// Runs a shell command; its standard output, and its exit status in *status.
std::string Shell(const std::string &command, int *status = nullptr) {
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  // With no pipe *status keeps the value the caller gave it, so a caller that needs to see this
  // failure starts it at something other than 0, as Build() does with -1.
  if (pipe == nullptr) return out;
  char buffer[512];
  size_t count;
  while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, count);
  // pclose waits for the shell to end and returns its wait status, not its exit code. A shell that
  // a signal ended has no exit code and is reported as -1, which no real exit code (0 to 255) can
  // equal.
  int code = pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(code) ? WEXITSTATUS(code) : -1;
  return out;
}

bool Contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// ---- The progress parser -----------------------------------------------------------------

TEST(MSInstallerParseProgress, ReadsTheFieldsItsFirstFieldAsksFor) {
  const struct {
    const char *text;
    bool parsed;
    int32_t fields[4];
  } cases[] = {
      {"1: 0 2: 10000 3: 0 4: 0", true, {0, 10000, 0, 0}},
      {"1: 0 2: 500 3: 1 4: 1", true, {0, 500, 1, 1}},
      {"1: 2 2: 25", true, {2, 25, 0, 0}},
      // A report stops after field 2, an action info after field 3.
      {"1: 2 2: 25 3: 7 4: 9", true, {2, 25, 0, 0}},
      {"1: 3 2: 4 3: 5", true, {3, 4, 0, 0}},
      {"1: 1 2: 10 3: 1 4: 8", true, {1, 10, 1, 0}},
      // Numbers take their base from their prefix.
      {"1: 2 2: 0x1F", true, {2, 31, 0, 0}},
      {"1: 2 2: 010", true, {2, 8, 0, 0}},
      {"1:0 2:7 3:0 4:0", true, {0, 7, 0, 0}},
      {"", false, {0, 0, 0, 0}},
      {"1: x", false, {0, 0, 0, 0}},
      {"1: 2 2: -5", false, {2, 0, 0, 0}},
      {"5: 1", false, {0, 0, 0, 0}},
      {"1: 0 9: 3", false, {0, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // The fields start at -1 so that the zeros in the table prove something: "1: 2 2: 25" has to
    // give {2, 25, 0, 0}, which means the parser itself clears the fields that the text leaves out
    // or that it does not read.
    int32_t fields[4] = {-1, -1, -1, -1};
    EXPECT_EQ(MSInstaller_ParseProgress(c.text, fields), c.parsed);
    // For a refused text just the answer is checked; the field values in those rows of the table
    // are not compared.
    if (!c.parsed) continue;
    for (int i = 0; i < 4; i++) EXPECT_EQ(fields[i], c.fields[i]) << "field " << i + 1;
  }
}

// ---- The properties text -----------------------------------------------------------------

TEST(MSInstallerProperties, ValuesWithBlanksOrQuotesStayOnePair) {
  Dictionary *properties = Dictionary_Create();
  Dictionary_SetString(properties, "ALLUSERS", "1");
  Dictionary_SetString(properties, "REBOOT", "ReallySuppress");
  char text[MSINSTALLER_PROPERTIES_SIZE];
  ASSERT_TRUE(MSInstaller_FormatProperties(properties, text, sizeof(text)));
  EXPECT_STREQ(text, "ALLUSERS=1 REBOOT=ReallySuppress");

  Dictionary_SetString(properties, "GREETING", "hello world FAKE=1");
  Dictionary_SetString(properties, "QUOTE", "say \"hi\"");
  Dictionary_SetString(properties, "EMPTY", "");
  Dictionary_SetString(properties, "EQUALS", "a=b");
  // A boolean is written as its bare name, here even for false, and a bare name reads back as the
  // value "1". So FLAG goes out without an equals sign and returns as {"FLAG", "1"}.
  Dictionary_SetBoolean(properties, "FLAG", false);
  ASSERT_TRUE(MSInstaller_FormatProperties(properties, text, sizeof(text)));
  // A value with a blank or a quote is put in quotes and its inner quotes are doubled: say "hi"
  // becomes "say ""hi""". Without the outer quotes FAKE=1 would read back as a pair of its own.
  // EQUALS=a=b needs none, since the name ends at the first equals sign.
  EXPECT_STREQ(text, "ALLUSERS=1 REBOOT=ReallySuppress GREETING=\"hello world FAKE=1\" "
                     "QUOTE=\"say \"\"hi\"\"\" EMPTY= EQUALS=a=b FLAG");
  MSInstallerProperties pairs;
  std::string error;
  ASSERT_TRUE(MSInstaller_ParseProperties(text, &pairs, &error)) << error;
  MSInstallerProperties expected = {{"ALLUSERS", "1"},          {"REBOOT", "ReallySuppress"},
                                    {"GREETING", "hello world FAKE=1"}, {"QUOTE", "say \"hi\""},
                                    {"EMPTY", ""},              {"EQUALS", "a=b"},
                                    {"FLAG", "1"}};
  EXPECT_EQ(pairs, expected);

  // A text that does not fit is refused, not cut.
  char small[24];
  // The first two pairs alone take 32 characters, so 24 bytes cannot hold the text. The refusal
  // must also leave an empty string, not the part that did fit.
  EXPECT_FALSE(MSInstaller_FormatProperties(properties, small, sizeof(small)));
  EXPECT_STREQ(small, "");
  Dictionary_Release(&properties);
  // So is a name that would read back as more than one.
  for (const char *name : {"A B", "A=B", "A\"B", ""}) {
    SCOPED_TRACE(name);
    // Each name gets a dictionary of its own, so a refusal can come from nothing but that name.
    properties = Dictionary_Create();
    Dictionary_SetString(properties, name, "1");
    EXPECT_FALSE(MSInstaller_FormatProperties(properties, text, sizeof(text)));
    // On the first pass text still holds the long result from above, so an empty string here shows
    // that a refusal clears the buffer.
    EXPECT_STREQ(text, "");
    Dictionary_Release(&properties);
  }
}

TEST(MSInstallerProperties, BadNamesTwiceGivenNamesAndOpenQuotesAreRefused) {
  // The rows cover names of the wrong form (lower case, a leading digit, a hyphen, no name), names
  // that would steer the shell, the loader, apt, dpkg or debconf through the environment, a name
  // given twice, and quotes that are not closed.
  const char *const refused[] = {
      "lower=1",    "1ABC=1",       "A-B=1",      "=1",          "PATH=/tmp",   "IFS=x",
      "ENV=x",      "BASH_ENV=x",   "SHELL=/bin/sh", "HOME=/",   "LD_PRELOAD=x", "APT_CONFIG=x",
      "DPKG_ROOT=/", "DEBIAN_FRONTEND=x", "DEBCONF_DEBUG=1", "A=1 A=2", "A=\"open", "A=1 B=\"x y",
  };
  for (const char *text : refused) {
    SCOPED_TRACE(text);
    MSInstallerProperties pairs;
    std::string error;
    EXPECT_FALSE(MSInstaller_ParseProperties(text, &pairs, &error));
    EXPECT_FALSE(error.empty());
  }
  MSInstallerProperties pairs;
  std::string error;
  // These names come close to refused ones: LDX lacks the underscore of LD_PRELOAD and PATHS is
  // longer than PATH. Blanks and tabs may lead, trail and separate the pairs, and a name may start
  // with an underscore and hold digits.
  EXPECT_TRUE(MSInstaller_ParseProperties("  LDX=1\tPATHS=2 _A9=3 ", &pairs, &error)) << error;
  EXPECT_EQ(pairs.size(), 3u);
  // pairs still holds the three entries from the call before, so this also shows that parsing
  // replaces the earlier content and does not add to it.
  EXPECT_TRUE(MSInstaller_ParseProperties("", &pairs, &error));
  EXPECT_TRUE(pairs.empty());
}

// ---- The message handler -----------------------------------------------------------------

struct Event {
  int64_t type;
  std::string message;
  int64_t progress;
  int64_t total;
};

// Collects ("MSInstaller","Event") into the std::vector<Event> at user.
bool RecordEvent(void *user, const char *, const char *, const char *, Dictionary *info) {
  Event event{0, "", 0, 0};
  const char *message = nullptr;
  Dictionary_GetInt64(info, "type", &event.type);
  // The text is copied into the event, so the record stays valid whatever happens to the
  // dictionary after the observer returns.
  if (Dictionary_GetString(info, "message", &message)) event.message = message;
  Dictionary_GetInt64(info, "progress", &event.progress);
  Dictionary_GetInt64(info, "total", &event.total);
  static_cast<std::vector<Event> *>(user)->push_back(event);
  return true;
}

// What the events say: the action texts and errors, one a line, then the
// last progress as "progress p/t".
std::string Summary(const std::vector<Event> &events) {
  std::string text;
  const Event *last_progress = nullptr;
  for (const Event &event : events) {
    // Other kinds add nothing to the text. An info event (type 6), such as apt's "Reading package
    // lists...", therefore does not show up in what the tests compare.
    if (event.type == MSINSTALLER_EVENT_ACTION_START) {
      // The action's clock time varies: its digits are masked.
      std::string message = event.message;
      // In "Action 10:00:00: Next" the time takes positions 7 to 14 and the colons stand at 9, 12
      // and 15. The length test comes first because the index tests read up to position 15.
      bool timed = message.size() > 16 && message.compare(0, 7, "Action ") == 0 &&
                   message[9] == ':' && message[12] == ':' && message[15] == ':';
      if (timed) message.replace(7, 8, "hh:mm:ss");
      text += message + "\n";
    }
    if (event.type == 2) text += "error " + event.message + "\n";
    if (event.type == MSINSTALLER_EVENT_PROGRESS) last_progress = &event;
  }
  // Only the last position counts, as the number of progress events on the way is not fixed. A run
  // without progress events gets no progress line at all.
  if (last_progress != nullptr)
    text += "progress " + std::to_string(last_progress->progress) + "/" +
            std::to_string(last_progress->total) + "\n";
  return text;
}

// An engine whose posted events are collected on the main thread.
struct EngineEvents : ::testing::Test {
  // Members are built in the order they are declared, so the harness exists before the engine is
  // created and is destroyed after the members below it.
  WorkflowHarness harness;
  MSInstaller *engine = MSInstaller_Create();
  std::vector<Event> events;
  // One (successful, exitCode) pair for each Complete notification; tests wait until this is no
  // longer empty to learn that a run has ended.
  std::vector<std::pair<bool, int64_t>> completions;

  static bool OnEvent(void *user, const char *type, const char *notification, const char *sender,
                      Dictionary *info) {
    // The observer was registered with the fixture as its user pointer, while RecordEvent expects
    // the vector, so the pointer is changed here before the call is passed on.
    return RecordEvent(&static_cast<EngineEvents *>(user)->events, type, notification, sender, info);
  }
  static bool OnComplete(void *user, const char *, const char *, const char *, Dictionary *info) {
    auto *self = static_cast<EngineEvents *>(user);
    bool successful = false;
    int64_t code = 0;
    Dictionary_GetBoolean(info, "successful", &successful);
    Dictionary_GetInt64(info, "exitCode", &code);
    self->completions.emplace_back(successful, code);
    return true;
  }
  // A copy of the engine's instance id. TearDown removes the observers after the engine is
  // released, when the id can no longer be read from the engine.
  std::string id;
  void SetUp() override { Observe(); }
  void TearDown() override {
    // The order matters: the release comes first, then Deliver() hands out what the engine posted
    // up to its end while the observers are still registered, and then they are removed. The
    // observers hold a pointer to this fixture and must not outlive it.
    if (engine != nullptr) MSInstaller_Release(&engine);
    Deliver();
    Unobserve();
  }
  void Observe() {
    id = engine->header.InstanceId;
    NotificationCenter_AddInstanceObserver("MSInstaller", "Event", id.c_str(), this, OnEvent);
    NotificationCenter_AddInstanceObserver("MSInstaller", "Complete", id.c_str(), this, OnComplete);
  }
  void Unobserve() {
    NotificationCenter_RemoveInstanceObserver("MSInstaller", "Event", id.c_str(), this, OnEvent);
    NotificationCenter_RemoveInstanceObserver("MSInstaller", "Complete", id.c_str(), this,
                                              OnComplete);
  }
  // A fresh engine in the place of the current one.
  void Renew() {
    // The observers have to go while id still names the old engine, because Observe() overwrites
    // it with the id of the new one and the old registrations could then not be found.
    Unobserve();
    MSInstaller_Release(&engine);
    engine = MSInstaller_Create();
    Observe();
  }
  void Deliver() {
    harness.Pass();
    harness.Pass();
  }
  // Hands the message to the handler and delivers what it posted.
  int32_t Send(uint32_t type, const char *text) {
    int32_t answer = MSInstaller_OnMessage(engine, type, text);
    Deliver();
    return answer;
  }
};

TEST_F(EngineEvents, EveryMessageKindHasItsEventAndAnswer) {
  // The kind sits in the high byte, below its upper bits: 0x04000123 counts as 0x04000000 and
  // gives event 6, and 0x21000000 counts as 0x01000000 and gives event 2.
  const struct {
    uint32_t type;
    int64_t event; // 0: none
    int32_t answer;
  } cases[] = {
      {0x00000000, 2, 1},  {0x01000000, 2, 1},  {0x02000000, 2, 1},  {0x03000000, 5, 1},
      {0x04000000, 6, 1},  {0x05000000, 7, 0},  {0x06000000, 0, 0},  {0x07000000, 8, 1},
      {0x08000000, 9, 1},  {0x0B000000, 0, 0},  {0x0C000000, 11, 1}, {0x0D000000, 12, 1},
      {0x0E000000, 0, 1},  {0x0F000000, 0, 0},
      // Only the kind bits count.
      {0x04000123, 6, 1},  {0x21000000, 2, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.type);
    // Emptied for each row, so that the size check below counts the events of this one message.
    events.clear();
    EXPECT_EQ(Send(c.type, "text of the message"), c.answer);
    // Event and answer are independent of each other: 0x0E000000 posts nothing and still answers
    // 1, while 0x05000000 posts event 7 and answers 0.
    if (c.event == 0) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, c.event);
    EXPECT_EQ(events[0].message, "text of the message");
  }
  // Without a text nothing is posted and the answer is 0.
  events.clear();
  EXPECT_EQ(Send(MSINSTALLER_INFO, nullptr), 0);
  EXPECT_EQ(Send(MSINSTALLER_INFO, ""), 0);
  EXPECT_TRUE(events.empty());
}

TEST_F(EngineEvents, ProgressMessagesMoveThePositionAsTheirFieldsSay) {
  struct Step {
    uint32_t type;
    const char *text;
    // The order is part of the check. An ActionData message that moves the position posts the
    // progress event first and its own event second, and both carry the new position, as in {1,
    // 10}, {10, 10}.
    std::vector<std::pair<int64_t, int64_t>> posted; // (event kind, position)
    int64_t total;
  };
  // In the fourth run the action info sets a step of 10, so two ActionData messages take the
  // position from 0 to 10 and then 20. ActionStart ends this, and the third ActionData posts just
  // its own event, still at 20. In the last run no reset has set a total, so a report of 30 posts
  // position 0 of 0.
  const std::vector<std::vector<Step>> runs = {
      // Forward: a reset to 0, reports add up.
      {{MSINSTALLER_PROGRESS, "1: 0 2: 1000 3: 0 4: 0", {{1, 0}}, 1000},
       {MSINSTALLER_PROGRESS, "1: 2 2: 250", {{1, 250}}, 1000},
       {MSINSTALLER_PROGRESS, "1: 2 2: 100", {{1, 350}}, 1000}},
      // A reset with field 3 = 1 starts at the total and counts backwards.
      {{MSINSTALLER_PROGRESS, "1: 0 2: 500 3: 1 4: 0", {{1, 500}}, 500},
       {MSINSTALLER_PROGRESS, "1: 2 2: 100", {{1, 400}}, 500}},
      // After a reset that set script in progress, the next starts full.
      {{MSINSTALLER_PROGRESS, "1: 0 2: 100 3: 0 4: 1", {{1, 0}}, 100},
       {MSINSTALLER_PROGRESS, "1: 0 2: 200 3: 0 4: 0", {{1, 200}}, 200}},
      // Action info turns ActionData into steps; ActionStart turns it off.
      {{MSINSTALLER_PROGRESS, "1: 0 2: 100 3: 0 4: 0", {{1, 0}}, 100},
       {MSINSTALLER_PROGRESS, "1: 1 2: 10 3: 1", {{1, 0}}, 100},
       {MSINSTALLER_ACTION_DATA, "file one", {{1, 10}, {10, 10}}, 100},
       {MSINSTALLER_ACTION_DATA, "file two", {{1, 20}, {10, 20}}, 100},
       {MSINSTALLER_ACTION_START, "Action 10:00:00: Next. Next step", {{9, 20}}, 100},
       {MSINSTALLER_ACTION_DATA, "file three", {{10, 20}}, 100}},
      // ActionData before any total posts nothing; a text that does not parse neither.
      {{MSINSTALLER_ACTION_DATA, "early", {}, 0},
       {MSINSTALLER_PROGRESS, "1: 2 2: nonsense", {}, 0},
       {MSINSTALLER_PROGRESS, "1: 2 2: 30", {{1, 0}}, 0}},
  };
  for (size_t r = 0; r < runs.size(); r++) {
    SCOPED_TRACE(testing::Message() << "run " << r);
    // Position, total, direction and step size stay in the engine between messages. A run that
    // used the engine of the one before would start from what that run left behind.
    Renew();
    for (const Step &step : runs[r]) {
      SCOPED_TRACE(step.text);
      events.clear();
      // The answer is 1 for every step, also for the progress text that does not parse and posts
      // nothing.
      EXPECT_EQ(Send(step.type, step.text), 1);
      std::vector<std::pair<int64_t, int64_t>> posted;
      for (const Event &event : events) {
        posted.emplace_back(event.type, event.progress);
        EXPECT_EQ(event.total, step.total);
      }
      EXPECT_EQ(posted, step.posted);
    }
  }
}

TEST_F(EngineEvents, StartsOnceAndReportsAMissingPackageAsFailed) {
  // No package path was set. The start itself still succeeds, and the failure arrives later as a
  // Complete notification, which is why the test has to pump until one is there.
  ASSERT_TRUE(MSInstaller_Start(engine));
  EXPECT_FALSE(MSInstaller_Start(engine));
  ASSERT_TRUE(harness.PumpUntil([&] { return !completions.empty(); }));
  EXPECT_EQ(completions[0], std::make_pair(false, int64_t{MSINSTALLER_RESULT_FAILED}));
}

TEST_F(EngineEvents, RefusedPropertiesEndTheRunBeforeAptGetStarts) {
  // This package does not exist either, so the result code shows which check comes first: the
  // properties are judged before anything is done with the path.
  MSInstaller_SetPackagePath(engine, "/nonexistent/x.deb");
  MSInstaller_SetProperties(engine, "A=1 A=2");
  ASSERT_TRUE(MSInstaller_Start(engine));
  ASSERT_TRUE(harness.PumpUntil([&] { return !completions.empty(); }));
  EXPECT_EQ(completions[0], std::make_pair(false, int64_t{MSINSTALLER_RESULT_BAD_PROPERTIES}));
  EXPECT_TRUE(events.empty());
}

// ---- Through the elevation command, as a plain user ----------------------------------------

// The elevation command: records the descriptors it got, closes every one
// above 2 (as pkexec does; 255 is bash's own script) and records its arguments, then plays apt-get: its own lines on the output,
// status lines on the error stream (the only one left to it), and ends with
// FAKE_APT_EXIT. With FAKE_APT_WAIT it waits for an interrupt before any
// status line; with FAKE_APT_LINGER it lingers after the first one and
// records an interrupt it gets.
const char kElevator[] = R"SH(#!/bin/bash
dir=$(dirname "$0")
ls /proc/$$/fd > "$dir/fds"
for fd in /proc/$$/fd/*; do
  n=${fd##*/}
  if [ "$n" -gt 2 ] && [ "$n" -ne 255 ]; then eval "exec $n>&-"; fi
done
printf '%s\n' "$@" > "$dir/argv"
trap 'echo interrupted >> "$dir/signals"; exit 130' INT
echo "Reading package lists..."
if [ -n "$FAKE_APT_WAIT" ]; then
  while :; do sleep 0.05; done
fi
echo "pmstatus:dpkg-exec:0:Running dpkg" >&2
if [ -n "$FAKE_APT_LINGER" ]; then
  trap 'echo interrupted >> "$dir/signals"' INT
  for i in $(seq 40); do sleep 0.05; done
fi
echo "pmstatus:kvt-fake:40:Unpacking kvt-fake (all)" >&2
echo "Unpacking kvt-fake (1.0) ..."
echo "E: a message of apt's own" >&2
echo "pmerror:kvt-fake:80:subprocess returned error exit status 1" >&2
echo "pmstatus:kvt-fake:100:Installed kvt-fake (all)" >&2
exit ${FAKE_APT_EXIT:-0}
)SH";

// Base for the tests that run the engine as a plain user. The fake command leaves its records
// (fds, argv, signals) in its own folder, which is the root of the tree, and the test reads them
// with Read() after the child has ended.
struct Elevated : ::testing::Test {
  TempTree tree;
  std::string elevator;
  // The path has a blank in its folder name, so the recorded arguments also show that the package
  // stays a single argument.
  std::string package;

  void SetUp() override {
    // The tree belongs to the user who runs the tests, perhaps root, but its files are written by
    // a child that has given up root. Without write access for others the elevation command could
    // not record anything.
    chmod(tree.root().c_str(), 0777);
    elevator = tree.Write("elevate", kElevator);
    chmod(elevator.c_str(), 0755);
    package = tree.Write("pkg dir/app.deb", "not read by the fake");
    chmod(tree.Path("pkg dir").c_str(), 0777);
  }
  std::string Read(const char *name) { return ReadTextFile(tree.Path(name)); }
};

TEST_F(Elevated, StatusLinesShareTheErrorStreamAndAreToldApartByPrefix) {
  std::string log = tree.Path("install.log");
  std::string statuses = tree.Path("statuses");
  // The body runs in a child process, so variables it changes are lost to the test. What it finds
  // comes back through files and the exit code, and each step that can fail returns a number of
  // its own to tell which one stopped it.
  int code = RunUnprivileged([&] {
    Platform_SetElevationCommand(elevator.c_str());
    WorkflowHarness harness;
    TaskLibWorkflow flow(harness);
    if (!flow.Load("install:\n  type: MSI\n  path: '" + package + "'\n  logFilename: '" + log +
                   "'\n  properties: {GREETING: 'hello \"you\" all', ALLUSERS: '1', FLAG: true}\n"))
      return 10;
    std::vector<Event> events;
    // The engine belongs to the task and its id is not at hand here, so the observer is registered
    // without one. It has to be in place before StartTask, or the first events could be missed.
    NotificationCenter_AddInstanceObserver("MSInstaller", "Event", nullptr, &events, RecordEvent);
    Task *task = flow.StartTask("install");
    if (task == nullptr || !flow.FinishTask(task)) return 11;
    // events is a local vector, so the observer that writes to it is removed before the vector
    // goes out of scope.
    NotificationCenter_RemoveInstanceObserver("MSInstaller", "Event", nullptr, &events, RecordEvent);
    FILE *out = fopen(statuses.c_str(), "w");
    if (out == nullptr) return 12;
    fprintf(out, "%s\nstatus %s\n%s", TaskLib_Errors(task).c_str(),
            TaskLib_StatusText(task, "status").c_str(), Summary(events).c_str());
    fclose(out);
    return 0;
  });
  ASSERT_EQ(code, 0);
  // ALLUSERS is given to the task but does not reach the command. The boolean arrives as FLAG=1,
  // and the greeting keeps its blanks and quotes within one argument. Status goes to descriptor 2
  // because the elevation command closes those above it.
  EXPECT_EQ(Read("argv"), "/usr/bin/env\nDEBIAN_FRONTEND=noninteractive\nGREETING=hello \"you\" all\n"
                          "FLAG=1\n/usr/bin/apt-get\ninstall\n-y\n-o\nDPkg::Lock::Timeout=120\n-o\n"
                          "APT::Status-Fd=2\n" + package + "\n");
  // The list is taken before the script closes anything, so a descriptor passed on by the engine
  // by mistake would show up here.
  EXPECT_EQ(Read("fds"), "0\n1\n2\n255\n");
  // No errors; the status texts are apt's own; progress ends full.
  std::string seen = Read("statuses");
  // The first line holds the task's errors and is checked on its own below. The line "E: a message
  // of apt's own" is absent because it lacks a status prefix, while the pmerror line becomes an
  // error event, yet the task succeeds since the exit code is 0.
  EXPECT_EQ(seen.substr(seen.find('\n')), "\nstatus Installed kvt-fake (all)\n"
                                          "Action hh:mm:ss: dpkg-exec. Running dpkg\n"
                                          "Action hh:mm:ss: kvt-fake. Unpacking kvt-fake (all)\n"
                                          "error pmerror:kvt-fake:80:subprocess returned error exit status 1\n"
                                          "Action hh:mm:ss: kvt-fake. Installed kvt-fake (all)\n"
                                          "progress 10000/10000\n") << seen;
  EXPECT_EQ(seen.substr(0, seen.find('\n')), "");
  // The log holds apt's own lines, not the status lines.
  std::string logged = ReadTextFile(log);
  EXPECT_TRUE(Contains(logged, "Reading package lists...\n")) << logged;
  EXPECT_TRUE(Contains(logged, "Unpacking kvt-fake (1.0) ...\n")) << logged;
  EXPECT_TRUE(Contains(logged, "E: a message of apt's own\n")) << logged;
  EXPECT_FALSE(Contains(logged, "pmstatus")) << logged;
}

TEST_F(Elevated, ExitCodesGoThroughTheErrorMap) {
  // An exit code without an entry in the map gives Msi_Error_Install, whether it comes from
  // apt-get (100) or is one the elevation command uses for a refusal (126). An entry replaces that
  // id with its own.
  const struct {
    const char *exit_code;
    const char *map;
    const char *expected;
    bool no_elevator = false; // the elevation command cannot start: 1603
  } cases[] = {
      {"100", "", "Msi_Error_Install"},
      {"100", "errorMap: {'100': Test_Error_Apt}", "Test_Error_Apt"},
      {"126", "", "Msi_Error_Install"},
      {"127", "errorMap: {'127': Test_Error_Refused}", "Test_Error_Refused"},
      {"0", "errorMap: {'1603': Test_Error_NoStart}", "Test_Error_NoStart", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.exit_code);
    std::string out = tree.Path("result");
    int code = RunUnprivileged([&] {
      setenv("FAKE_APT_EXIT", c.exit_code, 1);
      // With a command that does not exist the script does not run, so FAKE_APT_EXIT plays no part
      // in that row and the code to be mapped is the engine's own 1603.
      Platform_SetElevationCommand(c.no_elevator ? "/nonexistent/elevate" : elevator.c_str());
      WorkflowHarness harness;
      TaskLibWorkflow flow(harness);
      // Where the map is empty the text ends in ", }", which YAML allows in a flow mapping.
      if (!flow.Load("install: {type: MSI, path: '" + package + "', " + c.map + "}\n")) return 10;
      std::string result = flow.Run("install");
      FILE *file = fopen(out.c_str(), "w");
      if (file == nullptr) return 11;
      fputs(result.c_str(), file);
      fclose(file);
      return 0;
    });
    // This has to end the test at once: the result file keeps its name from row to row, and after
    // a failed child it could still hold the text of the row before.
    ASSERT_EQ(code, 0);
    std::string result = ReadTextFile(out);
    EXPECT_TRUE(Contains(result, c.expected)) << result;
    EXPECT_FALSE(Contains(result, "successful:true")) << result;
  }
}

TEST_F(Elevated, RelativePathsBecomeAbsoluteAndSilentOffKeepsTheFrontEnd) {
  std::string out = tree.Path("result");
  int code = RunUnprivileged([&] {
    // The folder is changed in the child alone, so the test process and the tests after this one
    // keep theirs.
    if (chdir(tree.root().c_str()) != 0) return 9;
    Platform_SetElevationCommand(elevator.c_str());
    WorkflowHarness harness;
    TaskLibWorkflow flow(harness);
    // The C++ escape leaves a single backslash, so the task gets the relative path pkg
    // dir\app.deb. The recorded arguments must show it with a slash and with the tree's root in
    // front.
    if (!flow.Load("install: {type: MSI, path: 'pkg dir\\app.deb', silent: false, "
                   "reportStatus: false, reportProgress: false}\n"))
      return 10;
    Task *task = flow.StartTask("install");
    if (task == nullptr || !flow.FinishTask(task)) return 11;
    FILE *file = fopen(out.c_str(), "w");
    if (file == nullptr) return 12;
    // Only the completion reports progress; no status text.
    size_t progress = 0;
    for (const NoteRecord &note : harness.Notes("Task", "Status"))
      if (Contains(note.info, "progress:")) progress++;
    fprintf(file, "%s|%s|%zu", TaskLib_Errors(task).c_str(),
            TaskLib_StatusText(task, "status").c_str(), progress);
    fclose(file);
    return 0;
  });
  ASSERT_EQ(code, 0);
  // The three parts are the errors (none), the status text (none) and the number of notes that
  // carry progress (one).
  EXPECT_EQ(ReadTextFile(out), "||1");
  // With silent off there is no DEBIAN_FRONTEND assignment, and as no properties are given env is
  // followed directly by the path of apt-get.
  EXPECT_EQ(Read("argv"), "/usr/bin/env\n/usr/bin/apt-get\ninstall\n-y\n-o\nDPkg::Lock::Timeout=120\n"
                          "-o\nAPT::Status-Fd=2\n" + package + "\n");
}

// A cancelled task completes at once and the installation goes on; deleting
// the workflow (and so the task's handler) stops it: before dpkg started,
// apt-get is interrupted, and the delete waits for the thread.
TEST_F(Elevated, CancelCompletesAtOnceAndTheHandlersEndStopsTheInstaller) {
  std::string out = tree.Path("result");
  int code = RunUnprivileged([&] {
    // The script now waits ahead of its first status line, so for the engine dpkg has not started
    // and an interrupt is still allowed.
    setenv("FAKE_APT_WAIT", "1", 1);
    Platform_SetElevationCommand(elevator.c_str());
    WorkflowHarness harness;
    std::string result;
    {
      // The inner block sets the moment at which the workflow is deleted. Whatever needs the task,
      // or has to be seen while the installer still runs, must happen before its closing brace.
      TaskLibWorkflow flow(harness);
      if (!flow.Load("install: {type: MSI, path: '" + package + "'}\n")) return 10;
      std::vector<Event> events;
      NotificationCenter_AddInstanceObserver("MSInstaller", "Event", nullptr, &events, RecordEvent);
      Task *task = flow.StartTask("install");
      if (task == nullptr) return 11;
      // apt's first line shows it runs.
      if (!flow.PumpUntil([&] { return !events.empty() && events.back().type == 6; })) return 12;
      NotificationCenter_RemoveInstanceObserver("MSInstaller", "Event", nullptr, &events,
                                                RecordEvent);
      Task_Cancel(task);
      if (!flow.FinishTask(task)) return 13;
      // The result is kept in a string declared outside the block, because the task cannot be
      // asked any more once its workflow is gone.
      result = std::string(Task_IsCancelled(task) ? "cancelled" : "not cancelled") + "|" +
               TaskLib_Errors(task);
      // Still running: nothing interrupted it yet.
      if (PathExists(tree.Path("signals"))) return 14;
    }
    FILE *file = fopen(out.c_str(), "w");
    if (file == nullptr) return 15;
    fputs(result.c_str(), file);
    fclose(file);
    return 0;
  });
  ASSERT_EQ(code, 0);
  EXPECT_EQ(ReadTextFile(out), "cancelled|Task_Error_Cancelled");
  // Exactly one line means one interrupt. It was sent after the check inside the block found no
  // such file, and so by the deletion of the workflow.
  EXPECT_EQ(Read("signals"), "interrupted\n");
}

// Releasing the engine asks it to stop: before dpkg's first status line
// apt-get is interrupted (1602); after it, apt-get is left to finish.
TEST_F(Elevated, ReleaseInterruptsAptGetOnlyBeforeDpkgStarts) {
  // In the first row the script waits without a status line, and the interrupt ends it. In the
  // second it lingers after its first status line with a trap that records an interrupt but
  // carries on, so even one that changed nothing in the result would be seen.
  const struct {
    const char *variable;
    int64_t result;
    const char *signals;
  } cases[] = {
      {"FAKE_APT_WAIT", MSINSTALLER_RESULT_CANCELLED, "interrupted\n"},
      {"FAKE_APT_LINGER", 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.variable);
    // The script appends to this file, so a line left by the row before would be taken for an
    // interrupt of this one.
    unlink(tree.Path("signals").c_str());
    std::string out = tree.Path("result");
    int code = RunUnprivileged([&] {
      setenv(c.variable, "1", 1);
      Platform_SetElevationCommand(elevator.c_str());
      WorkflowHarness harness;
      MSInstaller *engine = MSInstaller_Create();
      // Copied now, since the observers are removed by this id after the engine has been released.
      std::string id = engine->header.InstanceId;
      struct Seen {
        bool info = false;   // apt's first line
        bool action = false; // the first status line's ActionStart
        // -1 stands for "no Complete notification yet" and is what the second wait below looks at;
        // the results expected here are 0 and the cancelled code.
        int64_t code = -1;
      } seen;
      // The lambdas capture nothing, so that they convert to the plain function pointers the
      // notification center takes; their state comes in through the user pointer instead.
      auto on_event = [](void *user, const char *, const char *, const char *, Dictionary *info) {
        int64_t type = 0;
        Dictionary_GetInt64(info, "type", &type);
        if (type == 6) static_cast<Seen *>(user)->info = true;
        if (type == 9) static_cast<Seen *>(user)->action = true;
        return true;
      };
      auto on_complete = [](void *user, const char *, const char *, const char *, Dictionary *info) {
        Dictionary_GetInt64(info, "exitCode", &static_cast<Seen *>(user)->code);
        return true;
      };
      NotificationCenter_AddInstanceObserver("MSInstaller", "Event", id.c_str(), &seen, on_event);
      NotificationCenter_AddInstanceObserver("MSInstaller", "Complete", id.c_str(), &seen,
                                             on_complete);
      MSInstaller_SetPackagePath(engine, package.c_str());
      if (!MSInstaller_Start(engine)) return 10;
      // Each row needs its own sign that the script has reached the right place. The waiting
      // script prints no status line, so a wait for an action would not end; the lingering one
      // must have sent its status line, or the release would still interrupt it.
      bool linger = std::string(c.variable) == "FAKE_APT_LINGER";
      if (!harness.PumpUntil([&] { return linger ? seen.action : seen.info; })) return 11;
      // Waits for the thread's end.
      MSInstaller_Release(&engine);
      // The release waits for the thread but does not hand out what it posted: the Complete
      // notification reaches the observer when the main loop is pumped, after the engine itself is
      // gone.
      if (!harness.PumpUntil([&] { return seen.code != -1; })) return 13;
      NotificationCenter_RemoveInstanceObserver("MSInstaller", "Event", id.c_str(), &seen, on_event);
      NotificationCenter_RemoveInstanceObserver("MSInstaller", "Complete", id.c_str(), &seen,
                                                on_complete);
      FILE *file = fopen(out.c_str(), "w");
      if (file == nullptr) return 14;
      fprintf(file, "%lld", static_cast<long long>(seen.code));
      fclose(file);
      return 0;
    });
    ASSERT_EQ(code, 0);
    EXPECT_EQ(ReadTextFile(out), std::to_string(c.result));
    // The file is created by the first interrupt, so a missing file is compared as an empty text.
    EXPECT_EQ(PathExists(tree.Path("signals")) ? Read("signals") : "", c.signals);
  }
}

// ---- The real apt-get, as root ----------------------------------------------------------------

// A one-file package of its own name, built with dpkg-deb; its postinst
// writes its environment to a file and exits with POSTINST_EXIT. Purged at
// the end whatever happened.
struct RealPackage : TaskLibFixture {
  TempTree tree;
  // The process id keeps test runs that overlap apart and lets SetUpTestSuite() tell which
  // packages belong to runs that have ended.
  std::string name = "kvt-test-" + std::to_string(getpid());
  std::string deb;
  // Built from name, which therefore has to be declared above it: members are initialized in the
  // order of their declaration.
  std::string installed_file = "/usr/share/" + name + "/hello.txt";
  std::string environment_file;

  // A run that died, or lost dpkg's lock to another at its end, leaves its
  // package half set up, and apt-get then fails every later install while it
  // configures that package again: the packages of ended runs are purged.
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    // The single quotes keep the shell from expanding ${Package}, which is a field for dpkg-query
    // to fill in. The output has one package name on each line.
    std::istringstream names(Shell("dpkg-query -W -f='${Package}\\n' 'kvt-test-*' 2>/dev/null"));
    for (std::string name; std::getline(names, name);) {
      // The prefix kvt-test- is 9 characters long, so kvt-test-1234 gives 1234. For a shorter name
      // the start is moved back to the end of the text and the number becomes 0.
      long pid = std::strtol(name.c_str() + std::min<size_t>(name.size(), 9), nullptr, 10);
      // Signal 0 sends nothing and just asks whether the process exists. ESRCH means that it does
      // not; another error, such as a lack of permission, means that it does and its package must
      // stay. Numbers of 0 or less are ruled out first because kill() would take them for process
      // groups.
      if (name.rfind("kvt-test-", 0) == 0 && pid > 0 && pid != getpid() &&
          kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        Shell("dpkg --purge --force-all " + name + " >/dev/null 2>&1");
    }
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "installing packages needs root";
    if (access("/usr/bin/apt-get", X_OK) != 0 || access("/usr/bin/dpkg-deb", X_OK) != 0)
      GTEST_SKIP() << "no apt-get or dpkg-deb";
    // This has to be set before Build(), which writes the path into the postinst script.
    environment_file = tree.Path("postinst-env");
    Build(0);
  }
  void TearDown() override {
    // The exit status is not looked at and the output is dropped, as some tests end with nothing
    // installed and a skipped test comes through here too.
    Shell("dpkg --purge " + name + " >/dev/null 2>&1");
    TaskLibFixture::TearDown();
  }
  // The exit code is part of the folder name and of the package file name, so Build(1) after
  // Build(0) mixes no files. It leaves deb pointing at the package built last, while name and
  // version stay the same.
  void Build(int postinst_exit) {
    std::string root = "pkg" + std::to_string(postinst_exit);
    tree.Write(root + "/DEBIAN/control", "Package: " + name +
                                             "\nVersion: 1.0\nArchitecture: all\n"
                                             "Maintainer: Tests <tests@example.invalid>\n"
                                             "Description: installer test package\n");
    std::string postinst = tree.Write(root + "/DEBIAN/postinst",
                                      "#!/bin/sh\nenv > '" + environment_file + "'\nexit " +
                                          std::to_string(postinst_exit) + "\n");
    // dpkg-deb refuses to build a package whose maintainer script is not executable.
    chmod(postinst.c_str(), 0755);
    tree.Write(root + "/usr/share/" + name + "/hello.txt", "hello\n");
    deb = tree.Path(name + "-" + std::to_string(postinst_exit) + ".deb");
    int status = -1;
    // The option records root as the owner of the files whoever owns them in the tree. The error
    // stream is joined to the output so that a failed build shows its reason in the assertion
    // below.
    std::string out = Shell("dpkg-deb --root-owner-group --build '" + tree.Path(root) + "' '" + deb +
                                "' 2>&1",
                            &status);
    ASSERT_EQ(status, 0) << out;
  }
  // The text is "installed" just for a package that is completely set up. One that dpkg does not
  // know gives an empty text and a half configured one another word, which is why the tests
  // compare for "not installed".
  std::string PackageStatus() {
    return Shell("dpkg-query -W -f='${db:Status-Status}' " + name + " 2>/dev/null");
  }
  // Loads one MSI task under a name not used before and returns that name. The counter lasts for
  // the whole process, so a test can define several tasks in the same workflow without one
  // replacing another.
  std::string Define(const std::string &args) {
    static int serial = 0;
    std::string event = "msi" + std::to_string(serial++);
    EXPECT_TRUE(flow->Load(event + ": {type: MSI, " + args + "}\n"));
    return event;
  }
  std::string RunInstaller(const std::string &args) { return Run(Define(args).c_str()); }
};

TEST_F(RealPackage, InstallsWithPropertiesThenRemoveAllRemovesIt) {
  std::string log = tree.Path("apt.log");
  std::string event = Define("path: '" + deb + "', logFilename: '" + log +
                             "', properties: {KVT_GREETING: 'hello world \"quoted\" X=1', "
                             "ALLUSERS: '1', REBOOT: ReallySuppress}");
  std::vector<Event> events;
  NotificationCenter_AddInstanceObserver("MSInstaller", "Event", nullptr, &events, RecordEvent);
  Task *task = flow->StartTask(event.c_str());
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(flow->FinishTask(task));
  NotificationCenter_RemoveInstanceObserver("MSInstaller", "Event", nullptr, &events, RecordEvent);
  // Later checks make no sense after a failed installation, so the test ends here and shows apt's
  // log as the reason.
  ASSERT_EQ(TaskLib_Errors(task), "") << ReadTextFile(log);
  EXPECT_EQ(PackageStatus(), "installed");
  EXPECT_EQ(ReadTextFile(installed_file), "hello\n");
  std::string environment = ReadTextFile(environment_file);
  // The line breaks on both sides make this a match of the complete line, so a value cut at a
  // blank or a quote would not pass.
  EXPECT_TRUE(Contains(environment, "\nKVT_GREETING=hello world \"quoted\" X=1\n")) << environment;
  EXPECT_TRUE(Contains(environment, "\nDEBIAN_FRONTEND=noninteractive\n")) << environment;
  // ALLUSERS and REBOOT are accepted as properties, but they are not passed on to the package's
  // scripts.
  EXPECT_FALSE(Contains(environment, "ALLUSERS=")) << environment;
  EXPECT_FALSE(Contains(environment, "REBOOT=")) << environment;
  // apt's own status texts, and progress ending full.
  std::string seen = Summary(events);
  EXPECT_TRUE(Contains(seen, ": " + name + ". Unpacking " + name + " (")) << seen;
  EXPECT_TRUE(Contains(seen, ": " + name + ". Installed " + name + " (")) << seen;
  EXPECT_TRUE(Contains(seen, "progress 10000/10000\n")) << seen;
  // Searching backwards from position 0 can match at the start alone, so this checks that the last
  // status text begins with these words; what follows the bracket is left open.
  EXPECT_EQ(TaskLib_StatusText(task, "status").rfind("Installed " + name + " (", 0), 0u);
  std::string result;
  std::string logged = ReadTextFile(log);
  EXPECT_TRUE(Contains(logged, "Setting up " + name + " (1.0)")) << logged;
  EXPECT_FALSE(Contains(logged, "pmstatus:")) << logged;

  // The same package file is named again, and REMOVE: ALL turns the run into a removal.
  result = RunInstaller("path: '" + deb + "', properties: {REMOVE: ALL}");
  ASSERT_TRUE(Contains(result, "successful:true")) << result;
  EXPECT_NE(PackageStatus(), "installed");
  EXPECT_FALSE(PathExists(installed_file));
}

TEST_F(RealPackage, AFailingPostinstFailsTheTaskThroughTheErrorMap) {
  Build(1);
  std::string result = RunInstaller("path: '" + deb + "'");
  EXPECT_TRUE(Contains(result, "Msi_Error_Install")) << result;
  EXPECT_NE(PackageStatus(), "installed");
  // The first attempt left the package unpacked but not set up, and its postinst fails again.
  // apt-get ends with 100, which now has an entry in the map, so that id takes the place of the
  // general one.
  result = RunInstaller("path: '" + deb + "', errorMap: {'100': Test_Error_Postinst}");
  EXPECT_TRUE(Contains(result, "Test_Error_Postinst")) << result;
  EXPECT_FALSE(Contains(result, "Msi_Error_Install")) << result;
}

TEST_F(RealPackage, BadPackagesAndBadArgumentsAreRefusedAndInstallNothing) {
  std::string garbage = tree.Write("garbage.deb", "this is no Debian package\n");
  // In the first three rows the arguments are in order and the package itself is at fault, which
  // gives the install error. The others are argument errors: no path, a name that is not allowed,
  // a REMOVE value other than ALL, or a path of 1100 characters. Most of them name the good
  // package, so one accepted by mistake would really be installed and be noticed.
  const struct {
    std::string args;
    const char *error;
  } cases[] = {
      {"path: '" + garbage + "'", "Msi_Error_Install"},
      {"path: '" + tree.Path("missing.deb") + "'", "Msi_Error_Install"},
      {"path: '" + garbage + "', properties: {REMOVE: ALL}", "Msi_Error_Install"},
      {"properties: {A: '1'}", "Task_Error_MissingArg"},
      {"path: '" + deb + "', properties: {lower: '1'}", "Task_Error_InvalidArg"},
      {"path: '" + deb + "', properties: {LD_PRELOAD: /tmp/x.so}", "Task_Error_InvalidArg"},
      {"path: '" + deb + "', properties: {PATH: /tmp}", "Task_Error_InvalidArg"},
      {"path: '" + deb + "', properties: {DPKG_ROOT: /tmp}", "Task_Error_InvalidArg"},
      {"path: '" + deb + "', properties: {'A B': '1'}", "Task_Error_InvalidArg"},
      {"path: '" + deb + "', properties: {REMOVE: Feature1}", "Task_Error_InvalidArg"},
      {"path: '" + std::string(1100, 'a') + "'", "Task_Error_InvalidArg"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    std::string result = RunInstaller(c.args);
    EXPECT_TRUE(Contains(result, c.error)) << result;
    EXPECT_FALSE(Contains(result, "successful:true")) << result;
    EXPECT_NE(PackageStatus(), "installed");
  }
  // The postinst writes this file as soon as it runs, so its absence shows that no row got as far
  // as setting up the package.
  EXPECT_FALSE(PathExists(environment_file));
}

} // namespace

// The logger, driven through the real front end (Debug_SetFlags, Log_Open,
// Debug_Log) and read back from the real log file.
#include "core/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/cmdline.h"
#include "core/core.h"
#include "core/linux/platform.h"
#include "tests/support/child.h"
#include "tests/support/temp_home.h"
#include "tests/support/wall_clock.h"

static const char kModule[] = "core/log_test";

namespace {

// The pattern matches exactly 25 characters: 10 for the date, the T, 8 for the time, the dot with
// three digits, then Z and a blank. The tests count on that width when they call substr(25) to
// drop the stamp, so the two must change together.
const char kStamp[] = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z ";

// getline drops the line feed and gives no extra empty entry after a final one: "a\nb\n" and
// "a\nb" both give two lines, and empty text gives none. Whether the text ends in a line feed
// therefore has to be checked on the text itself.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// True for a folder as well as for a file, which lets the tests ask whether the "logs" folder was
// made at all. A failing stat of whatever cause counts as absent.
bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The local date as the per-day file names carry it.
std::string DaySuffix() {
  time_t now = WallClock_Seconds();
  struct tm local;
  // The result follows the process's current time zone, which ADayChangeContinuesInANewFile
  // changes on purpose.
  localtime_r(&now, &local);
  char text[32];
  // tm_mon counts from 0 and tm_year from 1900, hence the two additions. The order is month, day,
  // year: 5 March 2024 gives ".03.05.2024".
  snprintf(text, sizeof(text), ".%02d.%02d.%04d", local.tm_mon + 1, local.tm_mday,
           local.tm_year + 1900);
  return text;
}

// The id is that of the calling process, so a name built here does not fit a file that a child
// process opened under its own id.
std::string ProcessSuffix() { return ".P" + std::to_string(getpid()); }

// A temporary home with the logger pointed into it; logging is switched off
// again (and the file closed) at the end of each test.
class LogTest : public ::testing::Test {
protected:
  // The tests of this process share the one logger that Log_Get returns, so flags and an open file
  // would carry over into the next test. The flags are cleared before Log_Open, the same order as
  // in Open.
  void TearDown() override {
    Debug_SetFlags(0);
    Log_Open(Log_Get(), "", nullptr, LOG_DEBUG);
  }

  // Configures the logger as Core_Init would, with the log path in the home.
  std::string Open(uint32_t flags, const char *command_line = "prog --debug",
                   const std::string &name = "logs/host.developer.log") {
    // The flags are set before Log_Open, which configures the logger under them. The returned path
    // is the one handed in; the logger may add a day, an id or a process suffix or an extension,
    // so a test that uses those asks FileName() instead.
    Debug_SetFlags(flags);
    std::string path = home_.Join(name);
    Log_Open(Log_Get(), command_line, path.c_str(), LOG_DEBUG);
    return path;
  }

  std::string FileName() { return Log_GetFileName(Log_Get()); }

  // Made anew for each test, and destroyed after TearDown has run, so the logger is switched off
  // before its folder's owner goes away.
  TempHome home_;
};

// ---- Line format ------------------------------------------------------------------

TEST_F(LogTest, LinesCarryTimestampLevelAndIndentation) {
  const struct {
    int level;
    int indent;
    const char *prefix;
  } cases[] = {
      {LOG_ERROR, 0, "ERROR - "},
      {LOG_WARNING, 0, "WARNING - "},
      {LOG_INFO, 1, "INFO -     "},
      {LOG_DEBUG, 2, "DEBUG -         "},
      {LOG_DEBUG, -3, "DEBUG - "},       // no indentation below 1
      {LOG_HEADER, 0, ""},               // header lines get no level prefix
      {LOG_PLAIN, 0, ""},
      {7, 1, "    "},                    // an unknown level gets no prefix
      {-5, 0, ""},
  };
  std::string path = Open(DEBUG_FLAG_FILE);
  // All cases log the same text, so lines differ only in what level and indent put before it. One
  // indent step is four blanks: INFO with indent 1 has four after "INFO - ", DEBUG with indent 2
  // has eight.
  for (const auto &c : cases) Debug_Log(c.level, "core/log_test", __LINE__, c.indent, "text %d", 42);
  // 200 steps of four blanks would make 800, well past the limit of 512 that the last check
  // expects.
  Debug_Log(LOG_INFO, "core/log_test", __LINE__, 200, "deep");

  std::vector<std::string> lines = Lines(ReadTextFile(FileName()));
  // One more than the table, for the "deep" line. This has to stop the test on a mismatch, because
  // the loop below indexes lines by case number.
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(std::string(kStamp) + ".*")))
        << lines[i];
    EXPECT_EQ(lines[i].substr(25), std::string(cases[i].prefix) + "text 42") << i;
  }
  // Indentation stops at 512 blanks.
  EXPECT_EQ(lines.back().substr(25), "INFO - " + std::string(512, ' ') + "deep");
}

TEST_F(LogTest, TimestampIsTheCurrentUtcTimeToTheMillisecond) {
  Open(DEBUG_FLAG_FILE);
  // The stamp must lie between two clock readings taken around the call. Both ends are inclusive
  // since all three values are whole seconds: a line logged within the same second as both
  // readings gives three equal numbers.
  time_t before = WallClock_Seconds();
  Debug_Log(LOG_INFO, "", 0, 0, "now");
  time_t after = WallClock_Seconds();
  std::string line = Lines(ReadTextFile(FileName())).at(0);

  // strptime sets just the fields it parses, so the rest must start at zero before timegm reads
  // them.
  struct tm parts = {};
  ASSERT_NE(strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &parts), nullptr) << line;
  // timegm reads the fields as UTC. mktime would apply the local time zone and shift the result
  // wherever that is not UTC.
  time_t stamped = timegm(&parts);
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
  // The format given to strptime ends at the seconds, so the remainder is checked by position: the
  // date and time fill 0 to 18, the dot is at 19, the milliseconds at 20 to 22, and "Z " at 23.
  EXPECT_EQ(line[19], '.');
  EXPECT_EQ(line.substr(23, 2), "Z ");
}

TEST_F(LogTest, LinesEndInLineFeedsOnly) {
  Open(DEBUG_FLAG_FILE);
  // The line feed inside the message is kept as it is, so these two calls make three lines in the
  // file.
  Debug_Log(LOG_INFO, "", 0, 0, "one\ntwo");
  Debug_Log(LOG_INFO, "", 0, 0, "three");
  std::string text = ReadTextFile(FileName());
  EXPECT_EQ(text.find('\r'), std::string::npos);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(Lines(text).size(), 3u);
}

TEST_F(LogTest, PlainAndHeaderlessLines) {
  Open(DEBUG_FLAG_FILE);
  Debug_Printf("plain %s", "line");
  // Debug_LogV takes a va_list, which only a variadic function can produce, so this wrapper makes
  // one. The false it passes leaves out the time stamp while level and indentation stay, as the
  // expected "WARNING -     no header 1" shows.
  auto log_v = [&](const char *format, ...) {
    va_list args;
    va_start(args, format);
    Debug_LogV(LOG_WARNING, "", 0, 1, false, format, args);
    va_end(args);
  };
  log_v("no header %d", 1);
  Debug_Print("printed");

  std::vector<std::string> lines = Lines(ReadTextFile(FileName()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "plain line");
  EXPECT_EQ(lines[1], "WARNING -     no header 1");
  // The three calls give three different shapes: Debug_Printf writes the bare text, the wrapper
  // writes level and indentation without a stamp, and Debug_Print writes a stamp without a level.
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(std::string(kStamp) + "printed"))) << lines[2];
}

TEST_F(LogTest, LongLinesAreWrittenWhole) {
  Open(DEBUG_FLAG_FILE);
  std::string big(300000, 'x');
  // The "|end" after the long argument shows that formatting went on past the 300000 characters. A
  // line cut at some buffer size would lose it, and one split into pieces would fail the count of
  // one line.
  Debug_Log(LOG_DEBUG, "", 0, 0, "%s|end", big.c_str());
  std::vector<std::string> lines = Lines(ReadTextFile(FileName()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(25), "DEBUG - " + big + "|end");
}

TEST_F(LogTest, ThreadIdsWhenAsked) {
  Open(DEBUG_FLAG_FILE | DEBUG_FLAG_THREAD);
  Debug_Log(LOG_INFO, "", 0, 0, "main");
  // Written by the other thread and read here after join, which orders the two accesses, so a
  // plain variable is enough.
  uint32_t other_id = 0;
  std::thread other([&] {
    other_id = Platform_GetCurrentThreadId();
    Debug_Log(LOG_INFO, "", 0, 0, "other");
  });
  other.join();

  char main_tag[16], other_tag[16];
  // This thread is the one that logged "main", so asking for its id afterwards gives the same tag.
  // The tag stands between the stamp and the level, in upper-case hexadecimal with a blank after
  // it.
  snprintf(main_tag, sizeof(main_tag), "T%X ", Platform_GetCurrentThreadId());
  snprintf(other_tag, sizeof(other_tag), "T%X ", other_id);
  std::vector<std::string> lines = Lines(ReadTextFile(FileName()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(25), std::string(main_tag) + "INFO - main");
  EXPECT_EQ(lines[1].substr(25), std::string(other_tag) + "INFO - other");
}

TEST_F(LogTest, ConsoleLinesGoToStandardErrorWithTheProcessId) {
  std::string captured = home_.Join("stderr.txt");
  // Descriptor 2 is redirected for the whole process, so the old one is kept to be put back. The
  // ASSERT on target stands before the dup2, because leaving the test after it would keep standard
  // error pointing at the file.
  int saved = dup(STDERR_FILENO);
  int target = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(target, 0);
  dup2(target, STDERR_FILENO);
  close(target);

  Open(DEBUG_FLAG_WINDOW);
  Debug_Log(LOG_INFO, "", 0, 0, "to the console");
  Debug_SetFlags(0);
  // Applies the cleared flags to the logger, so that the message after it must not reach the
  // captured file. The null path names no new log file.
  Log_ApplyFlags(Log_Get(), nullptr);
  Debug_Log(LOG_INFO, "", 0, 0, "not written");

  // Standard error is restored before the file is read and checked, so anything reported from here
  // on goes to the real one.
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::vector<std::string> lines = Lines(ReadTextFile(captured));
  ASSERT_EQ(lines.size(), 1u);
  // The process id stands in brackets between the stamp and the level, so the whole line is
  // matched instead of cutting 25 characters off.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string(kStamp) + "\\[" +
                                                    std::to_string(getpid()) +
                                                    "\\] INFO - to the console")))
      << lines[0];
  // The console alone never creates a log file.
  EXPECT_FALSE(Exists(home_.Join("logs")));
}

// ---- Logging off ---------------------------------------------------------------------

TEST_F(LogTest, NothingIsWrittenWhileLoggingIsOff) {
  // Neither the console, a file nor externalprint: no line, no verbose list.
  const uint32_t quiet_flags[] = {0, DEBUG_FLAG_APPEND | DEBUG_FLAG_COMMIT | DEBUG_FLAG_PERDAY};
  // The second set of flags says how a file would be written without asking for a file, so it has
  // to behave just like no flags at all.
  for (uint32_t flags : quiet_flags) {
    // The command line does name Interop, so the false answer from Debug_IsVerbose below comes
    // from logging being off and not from a missing tag.
    Open(flags, "prog --verbose=Interop");
    EXPECT_FALSE(Log_IsEnabled()) << flags;
    Debug_Log(LOG_ERROR, "", 0, 0, "dropped");
    Debug_Print("dropped");
    EXPECT_FALSE(Exists(home_.Join("logs"))) << flags;
    EXPECT_FALSE(Debug_IsVerbose("Interop", 0)) << flags;
  }
  // externalprint alone counts as enabled (the verbose list is read), yet
  // has no sink to write to.
  Open(DEBUG_FLAG_EXTERNALPRINT, "prog --verbose=Interop");
  EXPECT_TRUE(Log_IsEnabled());
  Debug_Log(LOG_ERROR, "", 0, 0, "dropped");
  EXPECT_FALSE(Exists(home_.Join("logs")));
  EXPECT_TRUE(Debug_IsVerbose("Interop", 1));
}

// ---- Verbose configuration ---------------------------------------------------------

TEST_F(LogTest, VerboseTagsAndLevels) {
  // The expected levels in the table are 0 or more, so a negative number can stand for "no match"
  // without clashing with one of them.
  const int kNo = -100; // not found
  // Leading digits give an entry its level, and an entry without digits has level 1. In
  // "3Interop,Int*" the tag Interop matches both entries and gets 1 from the last; with the two
  // swapped it gets 3. Levels too large for the range end at 2147483646, one below the largest
  // int.
  const struct {
    const char *verbose;
    const char *tag;
    int level;
  } cases[] = {
      {"!Int*,Interop", "Interop", kNo},          // an exclusion wins wherever it stands
      {"Interop,!Int*", "Interop", kNo},
      {"Int*,3Interop", "Interop", 3},            // the last matching entry counts
      {"Int*,3Interop", "Internal", 1},
      {"Int*,3Interop", "Other", kNo},
      {"3Interop,Int*", "Interop", 1},
      {"0Net", "Net", 0},
      {"interop", "INTEROP", 1},                  // case is ignored
      {"!5Foo", "Foo", kNo},                      // digits of an exclusion are ignored
      {"99999999999Foo", "Foo", 2147483646},
      {"2147483647Foo", "Foo", 2147483646},
      {"*", "Anything", 1},
      {"*Browser", "WebBrowser", 1},
      {"Web", "WebBrowser", kNo},                 // patterns match the whole tag
      {",Foo", "Foo", 1},                         // an empty entry is kept, matches nothing here
      {"7", "", 7},                               // digits only: an empty pattern
      {"Foo,,Bar", "Bar", 1},
  };
  for (const auto &c : cases) {
    std::string command_line = std::string("prog --debug --verbose=") + c.verbose;
    // Opening the logger again for each case makes it read the new list. Answers kept from the
    // case before would be wrong, since many cases ask for the same tag.
    Open(DEBUG_FLAG_FILE, command_line.c_str());
    for (int round = 0; round < 2; round++) { // the second answer comes from the cache
      // Both fields start with values that would be wrong if left alone: a miss has to clear
      // found, and a match has to replace 12345.
      LogVerboseResult result = {true, 12345};
      Log_GetVerboseLevel(Log_Get(), &result, c.tag);
      EXPECT_EQ(result.found, c.level != kNo) << c.verbose << " / " << c.tag << " " << round;
      // On a miss only found is checked; the test makes no claim about the level that is left in
      // the result.
      if (c.level != kNo) {
        EXPECT_EQ(result.level, c.level) << c.verbose << " / " << c.tag;
      }
    }
  }
}

TEST_F(LogTest, VerboseLevelsThroughDebugIsVerbose) {
  // A tag is verbose at its configured level and below. Interop at 2 therefore answers yes to 2
  // and no to 3, Net at 0 answers yes to 0 alone, and an unlisted tag answers no even to 0.
  Open(DEBUG_FLAG_FILE, "prog --debug --verbose=0Net,2Interop");
  EXPECT_TRUE(Debug_IsVerbose("Net", 0));
  EXPECT_FALSE(Debug_IsVerbose("Net", 1));
  EXPECT_TRUE(Debug_IsVerbose("Interop", 2));
  EXPECT_FALSE(Debug_IsVerbose("Interop", 3));
  EXPECT_FALSE(Debug_IsVerbose("Other", 0));
}

TEST_F(LogTest, ControlKeyEnablesEveryTagAtLevelZero) {
  // The list excludes Net, so finding it at level 0 shows that the flag overrules the list,
  // exclusions included.
  Open(DEBUG_FLAG_FILE | DEBUG_FLAG_VERBOSE_ALL, "prog --verbose=!Net");
  LogVerboseResult result = {false, -1};
  Log_GetVerboseLevel(Log_Get(), &result, "Net");
  EXPECT_TRUE(result.found);
  EXPECT_EQ(result.level, 0);
  EXPECT_TRUE(Debug_IsVerbose("Anything", 0));
  EXPECT_FALSE(Debug_IsVerbose("Anything", 1));
}

TEST_F(LogTest, VerboseWithoutTheOptionFindsNothing) {
  Open(DEBUG_FLAG_FILE, "prog --debug");
  EXPECT_FALSE(Debug_IsVerbose("Interop", 0));
  // A value longer than 239 characters is refused, not cut into a pattern.
  std::string long_value = "prog --verbose=" + std::string(240, 'x') + ",Interop";
  Open(DEBUG_FLAG_FILE, long_value.c_str());
  EXPECT_FALSE(Debug_IsVerbose("Interop", 0));
}

// ---- File names ----------------------------------------------------------------------

TEST_F(LogTest, FileNames) {
  // The suffixes go between the name and its extension in a fixed order: day, then file id, then
  // process id. With all three, "host.developer.log" becomes "host.developer", the day, ".id 2",
  // the process id and ".log".
  const std::string day = DaySuffix();
  const std::string process = ProcessSuffix();
  const struct {
    uint32_t flags;
    const char *command_line;
    const char *base; // relative to the home
    std::string expected;
  } cases[] = {
      {DEBUG_FLAG_FILE, "prog --debug", "logs/host.developer.log", "logs/host.developer.log"},
      {DEBUG_FLAG_FILE | DEBUG_FLAG_APPEND | DEBUG_FLAG_PERPROCESS, "prog",
       "logs/host.developer.log", "logs/host.developer" + process + ".log"},
      {DEBUG_FLAG_FILE | DEBUG_FLAG_APPEND | DEBUG_FLAG_PERDAY, "prog", "logs/host.developer.log",
       "logs/host.developer" + day + ".log"},
      {DEBUG_FLAG_FILE, "prog --debugfileid=run7", "logs/host.developer.log",
       "logs/host.developer.run7.log"},
      {DEBUG_FLAG_FILE | DEBUG_FLAG_APPEND | DEBUG_FLAG_PERDAY | DEBUG_FLAG_PERPROCESS,
       "prog --debugfileid=\"id 2\"", "logs/host.developer.log",
       "logs/host.developer" + day + ".id 2" + process + ".log"},
      {DEBUG_FLAG_FILE, "prog", "logs/debug", "logs/debug.log"},          // no extension
      {DEBUG_FLAG_FILE, "prog", "my.logs/trace", "my.logs/trace.log"},    // dot in the folder
      {DEBUG_FLAG_FILE, "prog", "deep/er/still/x.txt", "deep/er/still/x.txt"}, // parents made
  };
  for (const auto &c : cases) {
    Open(c.flags, c.command_line, c.base);
    Debug_Log(LOG_INFO, "", 0, 0, "in %s", c.base);
    std::string expected = home_.Join(c.expected);
    EXPECT_EQ(FileName(), expected);
    std::string text = ReadTextFile(expected);
    // The message carries the base name of its case, so the search shows that this case's own line
    // went into the expected file.
    EXPECT_NE(text.find(std::string("INFO - in ") + c.base + "\n"), std::string::npos)
        << expected;
  }
}

TEST_F(LogTest, AppendKeepsWhatTruncateDrops) {
  const std::string path = home_.Join("logs/host.developer.log");
  for (bool append : {false, true}) {
    // The folder has to exist before the earlier file can be written. In the second round it is
    // already there and mkdir fails, which does no harm, so its result is not looked at.
    mkdir(home_.Join("logs").c_str(), 0700);
    ASSERT_TRUE(WriteTextFile(path, "earlier line\n"));
    Open(append ? DEBUG_FLAG_FILE | DEBUG_FLAG_APPEND : uint32_t(DEBUG_FLAG_FILE));
    Debug_Log(LOG_INFO, "", 0, 0, "new");
    std::vector<std::string> lines = Lines(ReadTextFile(path));
    // Appending leaves the earlier line and adds the new one, two in all; without the flag the new
    // line stands alone.
    ASSERT_EQ(lines.size(), append ? 2u : 1u) << append;
    if (append) {
      EXPECT_EQ(lines[0], "earlier line");
    }
    EXPECT_EQ(lines.back().substr(25), "INFO - new");
  }
}

TEST_F(LogTest, ANewRunKeepsThePreviousFileAsDotOne) {
  const std::string path = home_.Join("logs/host.developer.log");
  mkdir(home_.Join("logs").c_str(), 0700);
  // This file stands for the log of a run that has ended. It must be there before the logger opens
  // its own, so that there is something to move to ".1".
  ASSERT_TRUE(WriteTextFile(path, "previous run\n"));
  Open(DEBUG_FLAG_FILE);
  Debug_Log(LOG_INFO, "", 0, 0, "this run");
  EXPECT_EQ(ReadTextFile(path + ".1"), "previous run\n");
  std::vector<std::string> lines = Lines(ReadTextFile(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(25), "INFO - this run");

  // Opened again by the same run: its own lines are not taken for the previous run's.
  Open(DEBUG_FLAG_FILE);
  Debug_Log(LOG_INFO, "", 0, 0, "reopened");
  // Had the second Open moved the file again, ".1" would now hold "this run" and the previous
  // run's log would be lost.
  EXPECT_EQ(ReadTextFile(path + ".1"), "previous run\n");
  // Appending is no new file: nothing moves.
  Open(DEBUG_FLAG_FILE | DEBUG_FLAG_APPEND, "prog --debug", "logs/other.log");
  ASSERT_TRUE(WriteTextFile(home_.Join("logs/other.log"), "kept\n"));
  Debug_Log(LOG_INFO, "", 0, 0, "appended");
  EXPECT_FALSE(Exists(home_.Join("logs/other.log.1")));
  EXPECT_EQ(Lines(ReadTextFile(home_.Join("logs/other.log"))).size(), 2u);
}

TEST_F(LogTest, CommittedLinesReachTheFile) {
  Open(DEBUG_FLAG_FILE | DEBUG_FLAG_COMMIT);
  Debug_Log(LOG_INFO, "", 0, 0, "committed");
  // Reading back shows that the line was written and can be seen by others. It cannot show that
  // the data reached the disk, since a read may be served from the system's cache.
  EXPECT_NE(ReadTextFile(FileName()).find("INFO - committed\n"), std::string::npos);
}

TEST_F(LogTest, ADayChangeContinuesInANewFile) {
  // Two time zones 26 hours apart always see different local dates.
  const char *saved = getenv("TZ");
  // The text is copied because the setenv calls below may overwrite or move what getenv returned.
  // After them the pointer is used just to tell whether TZ was set.
  std::string saved_tz = saved ? saved : "";
  // In this notation the sign counts westward: "UTC+12" is 12 hours behind UTC and "UTC-14" is 14
  // ahead. At 11:00 UTC on 2 January the first zone shows 23:00 on the 1st and the second 01:00 on
  // the 3rd.
  setenv("TZ", "UTC+12", 1);
  // localtime_r is not required to look at TZ again by itself, so each change of the variable is
  // followed by tzset.
  tzset();
  std::string first_day = DaySuffix();
  Open(DEBUG_FLAG_FILE | DEBUG_FLAG_APPEND | DEBUG_FLAG_PERDAY);
  Debug_Log(LOG_INFO, "", 0, 0, "before midnight");
  std::string first = FileName();

  setenv("TZ", "UTC-14", 1);
  tzset();
  std::string second_day = DaySuffix();
  // There is no Open between the two messages: the logger has to notice the new date while writing
  // this line and change files by itself.
  Debug_Log(LOG_INFO, "", 0, 0, "after midnight");
  std::string second = FileName();

  // The zone is put back before the ASSERTs, which may leave the test early and would otherwise
  // pass the changed zone on to later tests.
  if (saved) setenv("TZ", saved_tz.c_str(), 1); else unsetenv("TZ");
  tzset();

  ASSERT_NE(first_day, second_day);
  EXPECT_EQ(first, home_.Join("logs/host.developer" + first_day + ".log"));
  EXPECT_EQ(second, home_.Join("logs/host.developer" + second_day + ".log"));
  std::vector<std::string> a = Lines(ReadTextFile(first));
  std::vector<std::string> b = Lines(ReadTextFile(second));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].substr(25), "INFO - before midnight");
  EXPECT_EQ(b[0].substr(25), "INFO - after midnight");
}

// Runs body in a child whose standard error goes to the file err, so that
// what the logger sends there can be read back.
ChildResult RunWithStandardError(const std::string &err, const std::function<int()> &body) {
  return RunInChild([&] {
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Exit code 90 means that the redirection failed, apart from the 91 that the bodies below
    // return for their own problems. The redirection happens in the child, so the test process
    // keeps its standard error.
    if (fd < 0 || dup2(fd, 2) < 0) return 90;
    close(fd);
    return body();
  });
}

TEST_F(LogTest, UnopenableFileSendsLinesToStandardErrorUntilConfiguredAgain) {
  // A file stands where the log folder should be: even root cannot make it.
  ASSERT_TRUE(WriteTextFile(home_.Join("blocked"), "not a folder"));
  std::string err = home_.Join("stderr.txt");
  std::string path = home_.Join("blocked/sub/host.log");
  ChildResult result = RunWithStandardError(err, [&] {
    Debug_SetFlags(DEBUG_FLAG_FILE);
    Log_Open(Log_Get(), "prog", path.c_str(), LOG_DEBUG);
    Debug_Log(LOG_INFO, "", 0, 0, "first");
    // The folder can exist now, but the file is not tried again line by line.
    if (unlink(home_.Join("blocked").c_str()) != 0 ||
        mkdir(home_.Join("blocked").c_str(), 0700) != 0 ||
        mkdir(home_.Join("blocked/sub").c_str(), 0700) != 0)
      return 91;
    Debug_Log(LOG_INFO, "", 0, 0, "second");
    // A new configuration tries the file again.
    Log_ApplyFlags(Log_Get(), path.c_str());
    Debug_Log(LOG_INFO, "", 0, 0, "third");
    return 0;
  });
  ASSERT_TRUE(result.exited);
  ASSERT_EQ(result.code, 0);

  std::vector<std::string> lines = Lines(ReadTextFile(err));
  // The reason and the first two messages, with the reason written once and ahead of them. "third"
  // is missing here because it went to the file.
  ASSERT_EQ(lines.size(), 3u) << ReadTextFile(err);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string(kStamp) + "ERROR - Log file " +
                                                    path + " cannot be opened: .* \\[LE: 3\\]; "
                                                    "logging to standard error only")))
      << lines[0];
  EXPECT_EQ(lines[1].substr(25), "INFO - first");
  EXPECT_EQ(lines[2].substr(25), "INFO - second");
  std::vector<std::string> file = Lines(ReadTextFile(path));
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].substr(25), "INFO - third");
}

TEST_F(LogTest, HeldLinesWaitForTheDecisionAndAHandOverLeavesTheFileAlone) {
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "own file" : "handing over");
    // Each round gets a home of its own in place of the fixture's, so no ".1" file or error output
    // from the first round can be seen in the second.
    TempHome home;
    std::string path = home.Join("host.developer.log");
    std::string err = home.Join("stderr.txt");
    ASSERT_TRUE(WriteTextFile(path, "the running instance\n"));
    ChildResult result = RunWithStandardError(err, [&] {
      Debug_SetFlags(DEBUG_FLAG_FILE);
      // The hold is set before Log_Open. An unheld logger with these flags would move the existing
      // file to ".1" when it starts its own, and that file may belong to another running instance.
      Log_HoldFile(Log_Get());
      Log_Open(Log_Get(), "prog --debug", path.c_str(), LOG_DEBUG);
      Debug_Log(LOG_INFO, "", 0, 0, "before the decision");
      // Nothing was opened, moved or truncated while holding.
      if (ReadTextFile(path) != "the running instance\n" || Exists(path + ".1")) return 91;
      // The decision settles where held and later lines go: with true, the old file moves to ".1"
      // and the lines go into a new one; with false, the file stays as it is and the lines go to
      // standard error. Both keep their order.
      Log_ReleaseFile(Log_Get(), own);
      Debug_Log(LOG_INFO, "", 0, 0, "after the decision");
      return 0;
    });
    ASSERT_TRUE(result.exited);
    ASSERT_EQ(result.code, 0);
    std::string file = ReadTextFile(path);
    std::string errors = ReadTextFile(err);
    if (own) {
      EXPECT_EQ(ReadTextFile(path + ".1"), "the running instance\n");
      std::vector<std::string> lines = Lines(file);
      ASSERT_EQ(lines.size(), 2u) << file;
      EXPECT_EQ(lines[0].substr(25), "INFO - before the decision");
      EXPECT_EQ(lines[1].substr(25), "INFO - after the decision");
      EXPECT_EQ(errors, "");
    } else {
      EXPECT_EQ(file, "the running instance\n");
      EXPECT_FALSE(Exists(path + ".1"));
      std::vector<std::string> lines = Lines(errors);
      ASSERT_EQ(lines.size(), 2u) << errors;
      EXPECT_EQ(lines[0].substr(25), "INFO - before the decision");
      EXPECT_EQ(lines[1].substr(25), "INFO - after the decision");
    }
  }
}

TEST_F(LogTest, HeldLinesAreBoundedAndWhatWasDroppedIsSaid) {
  Log_HoldFile(Log_Get());
  std::string path = Open(DEBUG_FLAG_FILE);
  const std::string mebibyte(1 << 20, 'm');
  // A line is 1048609 bytes: the message, 25 for the stamp, 7 for "INFO - " and the line feed.
  // Twenty of them come to more than 20 MiB, while the file may hold 16 MiB and 1024 bytes, so
  // some must be dropped.
  for (int i = 0; i < 20; i++) Debug_Log(LOG_INFO, "", 0, 0, "%s", mebibyte.c_str());
  Log_ReleaseFile(Log_Get(), true);
  Debug_Log(LOG_INFO, "", 0, 0, "after");
  std::vector<std::string> lines = Lines(ReadTextFile(path));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_LT(lines.size(), 20u);
  // The last two lines are the note about dropped bytes and "after", so they are left out here.
  // Writing i + 2 on the left avoids a subtraction from an unsigned size.
  for (size_t i = 0; i + 2 < lines.size(); i++)
    EXPECT_EQ(lines[i].substr(25, 8), "INFO - m") << i;
  EXPECT_LE(ReadTextFile(path).size(), size_t(16 << 20) + 1024);
  // The note is matched from its opening bracket, so it has neither stamp nor level. It comes
  // after the kept lines and before the first line logged after the release.
  EXPECT_TRUE(std::regex_match(lines[lines.size() - 2],
                               std::regex("\\[[0-9]+ bytes of log lines were dropped while the "
                                          "log file waited\\]")))
      << lines[lines.size() - 2];
  EXPECT_EQ(lines.back().substr(25), "INFO - after");
}

TEST_F(LogTest, LogPathThatDoesNotFitIsNotCut) {
  std::string name = "logs/" + std::string(1100, 'n') + ".log";
  Open(DEBUG_FLAG_FILE, "prog", name);
  Debug_Log(LOG_INFO, "", 0, 0, "nowhere");
  // The name becomes empty instead of being cut. A cut name would be a valid one, and the log
  // would end up in a file that nobody asked for.
  EXPECT_STREQ(Log_GetFileName(Log_Get()), "");
  EXPECT_FALSE(Exists(home_.Join("logs")));
}

TEST_F(LogTest, MovingTheFileWhileFileLoggingIsOff) {
  std::string path = Open(DEBUG_FLAG_FILE);
  Debug_Log(LOG_INFO, "", 0, 0, "first");
  // The file is closed while file logging is off, then reopened for appending.
  Debug_SetFlags(0);
  Log_ApplyFlags(Log_Get(), nullptr);
  std::string moved = home_.Join("moved.log");
  ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
  Debug_SetFlags(DEBUG_FLAG_FILE | DEBUG_FLAG_APPEND);
  // Passing a path here points the logger at the moved file. With the append flag set, the first
  // line that travelled with the file is kept and the new one follows it.
  Log_ApplyFlags(Log_Get(), moved.c_str());
  Debug_Log(LOG_INFO, "", 0, 0, "second");
  std::vector<std::string> lines = Lines(ReadTextFile(moved));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].substr(25), "INFO - second");
  EXPECT_FALSE(Exists(path));
}

// ---- Concurrency -----------------------------------------------------------------------

TEST_F(LogTest, LinesOfManyThreadsStayWhole) {
  Open(DEBUG_FLAG_FILE | DEBUG_FLAG_THREAD);
  const int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; i++)
        Debug_Log(LOG_DEBUG, "", 0, 1, "thread %d line %d %s", t, i, "payload");
    });
  }
  for (auto &thread : threads) thread.join();

  std::vector<std::string> lines = Lines(ReadTextFile(FileName()));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // Thread numbers run from 0 to 7, so one digit is enough, and indent 1 gives the four blanks
  // after "DEBUG - ". Two lines mixed into each other would not match the whole pattern.
  std::regex shape(std::string(kStamp) + "T[0-9A-F]+ DEBUG -     thread [0-9] line [0-9]+ payload");
  // Holds for each thread the line number expected next. Threads may interleave in any way, but
  // the lines of one thread must count up from 0 without a gap.
  std::vector<int> next(kThreads, 0);
  for (const std::string &line : lines) {
    ASSERT_TRUE(std::regex_match(line, shape)) << line;
    int t = 0, i = 0;
    // The match above guarantees that "thread" is in the line. The id tag cannot be taken for it,
    // as it is an upper-case T followed by hexadecimal digits.
    sscanf(line.c_str() + line.find("thread"), "thread %d line %d", &t, &i);
    EXPECT_EQ(i, next[t]++); // each thread's lines in its order
  }
}

TEST_F(LogTest, LinesOfSeveralProcessesAppendingStayWhole) {
  std::string path = Open(DEBUG_FLAG_FILE | DEBUG_FLAG_APPEND);
  Debug_Log(LOG_INFO, "", 0, 0, "parent");
  const int kChildren = 4, kLines = 300;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; c++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Log_ApplyFlags(Log_Get(), nullptr); // the child's own descriptor
      std::string piece(200, char('a' + c));
      for (int i = 0; i < kLines; i++) Debug_Log(LOG_DEBUG, "", 0, 0, "%d:%s:%d", c, piece.c_str(), i);
      // _exit ends the child without running destructors or the rest of the tests, so the home and
      // the results remain the parent's business.
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> lines = Lines(ReadTextFile(path));
  ASSERT_EQ(lines.size(), static_cast<size_t>(1 + kChildren * kLines));
  std::regex shape(std::string(kStamp) + "DEBUG - ([0-9]):([a-z]{200}):[0-9]+");
  for (size_t i = 1; i < lines.size(); i++) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, shape)) << lines[i].substr(0, 80);
    // A child repeats one letter 200 times, chosen by its number: child 2 writes 'c'. A line whose
    // number and letters disagree, or that holds two letters, has parts of two processes in it.
    EXPECT_EQ(match[2].str(), std::string(200, char('a' + std::stoi(match[1].str()))));
  }
}

// ---- Start-up through the core ----------------------------------------------------------

TEST(LogCoreTest, CoreInitWritesTheHeaderLines) {
  TempHome home;
  std::string log_name = home.Join("out/host.developer.log");
  // The start-up runs in a child, so the command line and the logger of the test process are not
  // touched. The command line is set first because Debug_ParseFlags and the logger read their
  // options from it.
  ChildResult result = RunInChild([&] {
    CommandLine_Init("kvthost --debug --debugfileid=run7 --perprocess --verbose=Interop");
    uint32_t flags = Debug_ParseFlags(nullptr);
    Core_Init(log_name.c_str(), "7.2.76", flags);
    KVT_LOG(LOG_INFO, 2, "after %s", "start");
    // Asked before Core_Uninit, while the logger is still set up, and carried out of the child as
    // its exit code: 0 for yes and 3 for no.
    bool verbose = Debug_IsVerbose("Interop", 1);
    Core_Uninit();
    CommandLine_Uninit();
    return verbose ? 0 : 3;
  });
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.code, 0);

  // The child's process id is only known from the file name.
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(home.Join("out")))
    names.push_back(entry.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  ASSERT_TRUE(std::regex_match(names[0], std::regex("host\\.developer\\.run7\\.P[0-9]+\\.log")))
      << names[0];
  std::string file = home.Join("out/" + names[0]);

  std::vector<std::string> lines = Lines(ReadTextFile(file));
  ASSERT_GE(lines.size(), 5u);
  std::vector<std::string> texts;
  for (const auto &line : lines) texts.push_back(line.substr(25));
  // The first three header lines are checked at fixed places. The command line and the message may
  // stand anywhere after them, so those two are searched for.
  EXPECT_EQ(texts[0], "Log Level: DEBUG");
  EXPECT_EQ(texts[1], "Log Filename: " + file);
  EXPECT_EQ(texts[2], "Version: 7.2.76");
  bool has_command_line = false, has_after = false;
  for (const auto &text : texts) {
    has_command_line |= text ==
        "Command Line: kvthost --debug --debugfileid=run7 --perprocess --verbose=Interop";
    has_after |= text == "INFO -         after start";
  }
  EXPECT_TRUE(has_command_line);
  EXPECT_TRUE(has_after);
}

// The level named by the debug option is the highest level written, and the
// one the header reports; without a level, or with a name that is none,
// every level is written.
TEST(LogCoreTest, DebugOptionLevelTakesEffect) {
  struct {
    const char *option;
    const char *reported;
    std::vector<std::string> written;
  } cases[] = {
      {"--debug=error", "ERROR", {"ERROR"}},
      {"--debug=Warning", "WARNING", {"ERROR", "WARNING"}},
      {"--debug=INFO", "INFO", {"ERROR", "WARNING", "INFO"}},
      {"--debug=debug", "DEBUG", {"ERROR", "WARNING", "INFO", "DEBUG"}},
      {"--debug", "DEBUG", {"ERROR", "WARNING", "INFO", "DEBUG"}},
      {"--debug=chatty", "DEBUG", {"ERROR", "WARNING", "INFO", "DEBUG"}},
      {"--perday --debug=warning", "WARNING", {"ERROR", "WARNING"}},
  };
  for (const auto &c : cases) {
    TempHome home;
    std::string log_name = home.Join("levels.log");
    ChildResult result = RunInChild([&] {
      std::string line = std::string("kvthost ") + c.option;
      CommandLine_Init(line.c_str());
      Core_Init(log_name.c_str(), "1.0", Debug_ParseFlags(nullptr));
      // The levels count up from LOG_ERROR to LOG_DEBUG, so a threshold keeps the lower part of
      // this range: with WARNING the first two lines are written and the others dropped.
      for (int level = LOG_ERROR; level <= LOG_DEBUG; level++)
        KVT_LOG(level, 0, "line of %s", Debug_LevelName(level));
      // This line has no level, and the check at the end expects it in the log at each of the
      // thresholds.
      Debug_Printf("plain line");
      int code = Core_Uninit();
      CommandLine_Uninit();
      return code;
    });
    ASSERT_TRUE(result.exited) << c.option;
    EXPECT_EQ(result.code, 0) << c.option;
    std::vector<std::string> found;
    for (const auto &entry : std::filesystem::directory_iterator(home.path()))
      if (entry.path().filename().string().rfind("levels", 0) == 0)
        found.push_back(entry.path().string());
    // The file is looked up by the start of its name because the --perday case puts the date into
    // it. Exactly one match means that no second log was started.
    ASSERT_EQ(found.size(), 1u) << c.option;
    std::string text = ReadTextFile(found[0]);
    EXPECT_NE(text.find(std::string("Log Level: ") + c.reported + "\n"), std::string::npos)
        << c.option << "\n" << text;
    std::vector<std::string> written;
    for (const std::string &line : Lines(text)) {
      std::smatch match;
      // The back reference requires the level word to return at the end, as in "ERROR - line of
      // ERROR", so header lines that merely mention a level are not collected.
      if (std::regex_search(line, match, std::regex("([A-Z]+) - line of \\1$")))
        written.push_back(match[1]);
    }
    EXPECT_EQ(written, c.written) << c.option;
    EXPECT_NE(text.find("\nplain line\n"), std::string::npos) << c.option;
  }
}

// A log folder that cannot be made: start-up goes on with standard error,
// says once why, and the lines after it are not held back for the file.
TEST(LogCoreTest, UnwritableLogFolderFallsBackToStandardError) {
  TempHome home;
  ASSERT_TRUE(WriteTextFile(home.Join("blocked"), "not a folder"));
  std::string log_name = home.Join("blocked/logs/host.developer.log");
  std::string err = home.Join("stderr.txt");
  ChildResult result = RunInChild([&] {
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 2) < 0) return 90;
    close(fd);
    CommandLine_Init("kvthost --debug");
    Core_Init(log_name.c_str(), "7.2.76", Debug_ParseFlags(nullptr));
    for (int i = 0; i < 3; i++) KVT_LOG(LOG_INFO, 0, "running %d", i);
    int code = Core_Uninit();
    CommandLine_Uninit();
    return code;
  });
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.code, 0);
  std::string text = ReadTextFile(err);
  std::vector<std::string> lines = Lines(text);
  ASSERT_GE(lines.size(), 5u) << text;
  EXPECT_NE(lines[0].find("ERROR - Log file " + log_name + " cannot be opened: "),
            std::string::npos) << text;
  EXPECT_EQ(lines[1].substr(25), "Log Level: DEBUG");
  int reasons = 0;
  // Adds 1 for a line that contains the reason. The total must be 1 although several lines were
  // logged after the failed open.
  for (const std::string &line : lines) reasons += line.find("cannot be opened") != std::string::npos;
  EXPECT_EQ(reasons, 1) << text;
  for (int i = 0; i < 3; i++)
    EXPECT_NE(text.find("INFO - running " + std::to_string(i) + "\n"), std::string::npos) << text;
  EXPECT_FALSE(Exists(log_name));
}

// ---- Programming errors -------------------------------------------------------------------

TEST(LogDeathTest, MisuseAborts) {
  // In this style the death test starts the program again for each statement instead of running it
  // in a bare fork, which matters as other tests here start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LogVerboseResult result;
  EXPECT_DEATH(Log_GetVerboseLevel(Log_Get(), &result, nullptr), "Pointer is NULL");
  // An abort on a thread that holds the logger's lock still ends the process
  // instead of waiting for itself.
  EXPECT_DEATH(
      {
        Debug_SetFlags(DEBUG_FLAG_WINDOW);
        Log_ApplyFlags(Log_Get(), nullptr);
        Log_Lock(Log_Get());
        Debug_Abort("core/log_test", 1, "stopped under the lock");
      },
      "stopped under the lock");
}

} // namespace

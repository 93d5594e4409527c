// The INI task types from real workflows; what they write is read back by
// python3's configparser.
#include "workflow/init.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_home.h"
#include "tests/workflow/doctask_fixture.h"

namespace {

const char kSettings[] =
    "; kept comment\r\n"
    "top=1\r\n"
    "[Settings]\r\n"
    "a = 1\r\n"
    "c=three\r\n"
    "[Other]\r\n"
    "b=other\r\n";

struct Case {
  const char *args;   // after "path: <settings file>, "
  const char *ran;    // outcome
  const char *error;  // "" for success
  const char *status; // a text every status payload together must hold ("" none)
  const char *line;   // a task log line
};

using IniTasks = DocTaskFixture;

TEST_F(IniTasks, IniReadPublishesEveryKeyAndBranchesOnAllFound) {
  std::string file = harness.WriteFile("settings.ini", kSettings);
  const Case cases[] = {
      // Only a exists: both are published, b empty, and "notRead" runs.
      {"section: Settings, keys: [a, b]", "notRead", "", "a:\"1\"", "Read value b = "},
      {"section: Settings, keys: [a, c]", "read", "", "c:\"three\"", "Read value c = three"},
      // "keys" wins over "key".
      {"section: Settings, key: c, keys: [a]", "read", "", "a:\"1\"", "Read value a = 1"},
      // Without a section: the pairs before the first one.
      {"key: top", "read", "", "top:\"1\"", "Read value top = 1"},
      {"key: a", "notRead", "", "a:\"\"", "Read value a = "},
      // A missing section is no error.
      {"section: Missing, key: a", "notRead", "", "a:\"\"", "Read value a = "},
      {"section: \"{this.args.name}\", name: Other, key: b", "read", "", "b:\"other\"",
       "Read value b = other"},
      {"section: Settings", "", "Task_Error_MissingArg", "", "keys/key argument not defined"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    int before = Logged(c.line);
    DocRun run = RunTask("IniRead", "path: " + Quoted(file) + ", " + c.args);
    EXPECT_EQ(run.ran, c.ran);
    ExpectResult(run, c.error);
    EXPECT_NE(run.status.find(c.status), std::string::npos) << run.status;
    EXPECT_GT(Logged(c.line), before) << c.line;
  }
  EXPECT_EQ(ReadTextFile(file), kSettings);
}

TEST_F(IniTasks, IniReadOfNoReadableFileFailsWithoutAnOutcome) {
  std::string folder = Path("folder.ini");
  ASSERT_EQ(0, system(("mkdir -p '" + folder + "'").c_str()));
  // A lone high surrogate in a UTF-16 file is no text.
  std::string lone("\xFF\xFE" "a\0=\0\x01\xD8\r\0\n\0", 12);
  harness.WriteFile("lone.ini", lone);
  const struct {
    std::string args;
    const char *error;
  } cases[] = {
      {"path: " + Quoted(Path("missing.ini")) + ", key: a", "Ini_Error_Open"},
      {"path: " + Quoted(folder) + ", key: a", "Ini_Error_Open"},
      {"path: " + Quoted(Path("lone.ini")) + ", key: a", "Ini_Error_Open"},
      {"key: a", "Task_Error_MissingArg"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    DocRun run = RunTask("IniRead", c.args);
    EXPECT_EQ(run.ran, "");
    ExpectResult(run, c.error);
  }
  EXPECT_EQ(Logged("\"path\" argument not defined"), 1);
}

// configparser reads what IniWrite saved; its section and key names are the
// ones written.
const char kConfigRead[] = R"(
import configparser, sys
raw = open(sys.argv[1], 'rb').read()
encoding = 'utf-16' if raw[:2] == b'\xff\xfe' else 'utf-8'
parser = configparser.ConfigParser(interpolation=None)
parser.optionxform = str
parser.read(sys.argv[1], encoding=encoding)
print(encoding, ';'.join('%s.%s=%s' % (s, k, parser[s][k]) for s in parser.sections() for k in parser[s]))
)";

TEST_F(IniTasks, IniWriteSetsValuesThatConfigparserReadsBack) {
  struct WriteCase {
    const char *file;    // existing content, or NULL for a new file
    const char *args;    // after "path: ..., "
    const char *python;  // configparser's view afterwards
  };
  const WriteCase cases[] = {
      {nullptr, "section: Main, key: name, value: \"{this.name} x\", unicode: true",
       "utf-16 Main.name=doc0 x"},
      {nullptr, "section: Main, keyValuePairs: {n: 5, flag: true, ratio: 2.5}, unicode: false",
       "utf-8 Main.n=5;Main.flag=true;Main.ratio=2.5"},
      {"[Main]\r\nold=1\r\n[Other]\r\nb=2\r\n", "section: Other, key: c, value: new",
       "utf-8 Main.old=1;Other.b=2;Other.c=new"},
      {"[Main]\r\nold=1\r\n", "section: Main, key: old, value: changed",
       "utf-8 Main.old=changed"},
      // "unicode" only chooses the encoding of a new file.
      {"[Main]\r\nold=1\r\n", "section: Fresh, key: k, value: v, unicode: true",
       "utf-8 Main.old=1;Fresh.k=v"},
  };
  int i = 0;
  for (const WriteCase &c : cases) {
    SCOPED_TRACE(c.args);
    std::string file = Path("write" + std::to_string(i++) + ".ini");
    if (c.file != nullptr) WriteTextFile(file, c.file);
    DocRun run = RunTask("IniWrite", "path: " + Quoted(file) + ", " + c.args);
    ExpectResult(run, "");
    EXPECT_EQ(PythonRead(kConfigRead, file), c.python);
  }
  EXPECT_GE(Logged("Write value name = {this.name} x"), 1);
}

TEST_F(IniTasks, IniWriteWithoutPairsOrOverAnUnreadableFileWritesNothing) {
  std::string lone("\xFF\xFE" "a\0=\0\x01\xD8\r\0\n\0", 12);
  std::string bad = harness.WriteFile("lone.ini", lone);
  ASSERT_EQ(0, system(("mkdir -p '" + Path("dir.ini") + "'").c_str()));
  const struct {
    std::string path;
    const char *args;
    const char *error;
  } cases[] = {
      {Path("new.ini"), "section: S", "Task_Error_MissingArg"},
      {bad, "section: S, key: a, value: b", "Ini_Error_Open"},
      {Path("dir.ini"), "section: S, key: a, value: b", "Ini_Error_Open"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    DocRun run = RunTask("IniWrite", "path: " + Quoted(c.path) + ", " + c.args);
    ExpectResult(run, c.error);
  }
  EXPECT_EQ(ReadTextFile(bad), lone);
  EXPECT_TRUE(ReadTextFile(Path("new.ini")).empty());
  EXPECT_EQ(Logged("keyValuePairs/key argument not defined"), 1);
}

} // namespace

// The property-list task types from real workflows; documents are made and
// read back by python3's plistlib.
#include "workflow/plistt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/temp_home.h"
#include "tests/workflow/doctask_fixture.h"

namespace {

using PlistTasks = DocTaskFixture;

// Python gets the target path as argv[1] and prints "ok" only after the dump, so a test that
// asserts "ok" knows the file is there. The value types matter to both readers: Count and Big are
// integers, Ratio is a real, and Big at 3000000000 is above 2147483647, the largest signed 32-bit
// number.
const char kPlistMake[] = R"(
import plistlib, sys
doc = {"Name": "App", "Count": 3, "Big": 3000000000, "Ratio": 0.25, "On": True,
       "Nested": {"Inner": "deep", "List": [1, 2]}, "Empty": {}}
with open(sys.argv[1], "wb") as f:
    plistlib.dump(doc, f)
print("ok")
)";

TEST_F(PlistTasks, PlistReadPublishesScalarsUnderTheWholeKeyText) {
  std::string file = Path("app.plist");
  ASSERT_EQ(PythonRead(kPlistMake, file), "ok");
  const struct {
    const char *keys;
    const char *ran;
    const char *error;
    const char *status;
    const char *line; // "" for none
  } cases[] = {
      {"key: Name", "read", "", "Name:\"App\"", "Key found - Name=App"},
      {"key: Count", "read", "", "Count:3", "Key found - Count=3"},
      {"key: Big", "read", "", "Big:3000000000", "Key found - Big=3000000000"},
      {"key: Ratio", "read", "", "Ratio:0.25", "Key found - Ratio=0.250000"},
      {"key: On", "read", "", "On:true", "Key found - On (true)"},
      // A path stays one status name, points included.
      {"key: Nested.Inner", "read", "", "Nested.Inner:\"deep\"", "Key found - Nested.Inner=deep"},
      // "key" is taken before "keys".
      {"key: Name, keys: [Missing]", "read", "", "Name:\"App\"", ""},
      {"keys: [Name, Missing]", "notRead", "", "Name:\"App\"", "Key not found - Missing"},
      // A dictionary or array is no value: "notRead" without a line for it.
      {"key: Nested", "notRead", "", "", ""},
      {"key: Nested.List", "notRead", "", "", ""},
      {"other: 1", "", "Task_Error_MissingArg", "", "key/keys argument not defined"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.keys);
    // Log counts carry over from row to row, so the count is taken before the run and must rise by
    // exactly one. A row without a line skips both steps.
    int before = c.line[0] != '\0' ? Logged(c.line) : 0;
    DocRun run = RunTask("PlistRead", "path: " + Quoted(file) + ", " + c.keys);
    EXPECT_EQ(run.ran, c.ran);
    ExpectResult(run, c.error);
    // The status is searched for a part, not compared whole. An empty expectation is found in any
    // text, so rows with "" rely on the ran and error columns.
    EXPECT_NE(run.status.find(c.status), std::string::npos) << run.status;
    if (c.line[0] != '\0') {
      EXPECT_EQ(Logged(c.line), before + 1) << c.line;
    }
  }
  // The space after "Nested" keeps the line logged for Nested.Inner out of this count, which is
  // about the dictionary itself.
  EXPECT_EQ(Logged("Key found - Nested "), 0);
  EXPECT_EQ(Logged("Key found - Nested.List"), 0);
}

// Four ways for a path to hold no property list: XML cut off before its closing tags, JSON text, a
// directory, and a name that nothing creates.
TEST_F(PlistTasks, PlistReadOfNoPropertyListFailsToOpen) {
  harness.WriteFile("malformed.plist", "<plist><dict><key>a</key>");
  harness.WriteFile("json.plist", "{\"a\": 1}");
  ASSERT_EQ(0, system(("mkdir -p '" + Path("folder.plist") + "'").c_str()));
  for (const char *name : {"malformed.plist", "json.plist", "folder.plist", "missing.plist"}) {
    SCOPED_TRACE(name);
    DocRun run = RunTask("PlistRead", "path: " + Quoted(Path(name)) + ", key: a");
    // Neither the "read" nor the "notRead" branch may run. That separates a file that can't be
    // opened from an open file that lacks the key, which runs "notRead".
    EXPECT_EQ(run.ran, "");
    ExpectResult(run, "Plist_Error_Open");
  }
}

// Prints a document as one line that can be compared as text. Keys are sorted, so their order in
// the file has no effect, and each scalar carries its Python type, so int(4) and float(4.0)
// differ. The PY delimiter is needed because the script contains a closing parenthesis followed by
// a quote, which would end a plain raw string.
const char kPlistShow[] = R"PY(
import plistlib, sys
with open(sys.argv[1], "rb") as f:
    doc = plistlib.load(f)
def show(v):
    if isinstance(v, dict):
        return "{" + ",".join("%s:%s" % (k, show(v[k])) for k in sorted(v)) + "}"
    if isinstance(v, list):
        return "[" + ",".join(show(x) for x in v) + "]"
    return "%s(%r)" % (type(v).__name__, v)
print(show(doc))
)PY";

// The first row creates a file and the second edits one. Numbers that the task writes come back as
// reals: Count 7 reads as float(7.0), and in the made file Count goes from int 3 to float(4.0).
// Values it was not given keep their type, so Big stays int(3000000000) there, and setting
// Nested.Inner leaves its neighbour List in place.
TEST_F(PlistTasks, PlistWriteSetsTypedValuesThatPlistlibReadsBack) {
  std::string made = Path("made.plist");
  ASSERT_EQ(PythonRead(kPlistMake, made), "ok");
  const struct {
    std::string path;
    const char *args;
    const char *python;
  } cases[] = {
      {Path("new.plist"),
       "keyValuePairs: {Name: \"{this.name}\", Count: 7, Ratio: 0.1, On: false, Big: 3000000000}",
       "{Big:float(3000000000.0),Count:float(7.0),Name:str('doc0'),On:bool(False),Ratio:float(0.1)}"},
      {made, "keyValuePairs: {Nested.Inner: changed, Count: 4}",
       "{Big:int(3000000000),Count:float(4.0),Empty:{},Name:str('App'),Nested:{Inner:str('changed'),"
       "List:[int(1),int(2)]},On:bool(True),Ratio:float(0.25)}"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    DocRun run = RunTask("PlistWrite", "path: " + Quoted(c.path) + ", " + c.args);
    ExpectResult(run, "");
    EXPECT_EQ(PythonRead(kPlistShow, c.path), c.python) << ReadTextFile(c.path);
  }
}

// A write is all or nothing. In the first row Count: 9 could be stored by itself, but the list
// beside it fails the task, and the file must then still hold Count 3.
TEST_F(PlistTasks, PlistWriteOfAListOrOverAnUnreadableFileWritesNothing) {
  std::string made = Path("made.plist");
  ASSERT_EQ(PythonRead(kPlistMake, made), "ok");
  // The whole text is kept, so the comparison at the end also notices a rewrite that changes only
  // the formatting.
  std::string before = ReadTextFile(made);
  harness.WriteFile("malformed.plist", "<plist><dict><key>a</key>");
  ASSERT_EQ(0, mkdir(Path("folder.plist").c_str(), 0755));
  const struct {
    std::string path;
    const char *args;
    const char *error;
  } cases[] = {
      {made, "keyValuePairs: {Count: 9, List: [1, 2]}", "Plist_Error_Write"},
      {Path("new.plist"), "key: L, value: [1]", "Plist_Error_Write"},
      {Path("malformed.plist"), "key: a, value: 1", "Plist_Error_Open"},
      {Path("folder.plist"), "key: a, value: 1", "Plist_Error_Open"},
      {Path("other.plist"), "other: 1", "Task_Error_MissingArg"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    ExpectResult(RunTask("PlistWrite", "path: " + Quoted(c.path) + ", " + c.args), c.error);
  }
  EXPECT_EQ(ReadTextFile(made), before);
  EXPECT_EQ(ReadTextFile(Path("malformed.plist")), "<plist><dict><key>a</key>");
  // Nothing in this test creates these two paths, so any text found there would have come from a
  // failed task.
  EXPECT_TRUE(ReadTextFile(Path("new.plist")).empty());
  EXPECT_TRUE(ReadTextFile(Path("other.plist")).empty());
}

} // namespace

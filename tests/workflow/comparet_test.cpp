// The comparison task types run from real YAML workflow files: each outcome
// names a Probe subtask that reports the outcome's name, so a case reads as
// the outcomes that ran, in order, plus the error id and log line it left.
#include "workflow/comparet.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/tasklib_fixture.h"
#include "workflow/workflow.h"

namespace {

// One row of a table. The args text is pasted into the task's YAML as it stands, so quoting in a
// row decides whether a value is a string or a number.
struct Case {
  const char *args;     // YAML flow-mapping entries: the comparison's arguments
  const char *outcomes; // the outcome subtasks that ran, comma-separated
  const char *error;    // "" for success
  const char *line;     // a line of the task log
};

struct CompareFixture : TaskLibFixture {
  // Numbers the comparison tasks (cmp0, cmp1 and so on), so that each row of a test loads a task
  // of its own into the shared workflow. The probes keep their names and are loaded again with the
  // same text.
  int serial = 0;

  // Runs one comparison with every outcome wired to a reporting Probe.
  void Check(const char *type, const Case &c) {
    SCOPED_TRACE(std::string(type) + " {" + c.args + "}");
    std::string name = "cmp" + std::to_string(serial++);
    std::string yaml = name + ": {type: " + type + ", " + c.args;
    // All six outcomes are wired for every type, including those it should not use, so an outcome
    // that runs by mistake shows up in the result.
    for (const char *outcome :
         {"found", "notFound", "equalTo", "notEqualTo", "greaterThan", "lessThan"})
      yaml += std::string(", ") + outcome + ": " + outcome + "Probe";
    yaml += "}\n";
    for (const char *outcome :
         {"found", "notFound", "equalTo", "notEqualTo", "greaterThan", "lessThan"})
      yaml += std::string(outcome) + "Probe:\n  type: Probe\n  report: " + outcome + "\n";
    ASSERT_TRUE(flow->Load(yaml));
    // Notifications pile up over the rows. Remembering their number lets ProbeReports return just
    // the reports of this run.
    size_t notes = harness.notes_.size();
    int before = flow->Logged(c.line);
    std::string result = flow->Run(name.c_str());
    std::string ran;
    for (const std::string &report : ProbeReports(harness, notes))
      ran += (ran.empty() ? "" : ",") + report;
    // The joined text is compared whole, so order counts: "notEqualTo,lessThan" does not match
    // "lessThan,notEqualTo". An empty string means that no outcome ran, as in the error rows.
    EXPECT_EQ(ran, c.outcomes);
    if (c.error[0] == '\0')
      EXPECT_NE(result.find("successful:true"), std::string::npos) << result;
    else
      EXPECT_NE(result.find(c.error), std::string::npos) << result;
    EXPECT_EQ(flow->Logged(c.line), before + 1) << c.line;
  }
};

TEST_F(CompareFixture, StringContainsFoldsOnlyAsciiAndAnEmptyTextHoldsNothing) {
  // An empty stringOne contains nothing, not even an empty stringTwo, while a non-empty text
  // contains the empty one. Case folding leaves Ä and ä different.
  const Case cases[] = {
      {R"(stringOne: "Setup.EXE", stringTwo: ".exe", ignoreCase: true)", "found", "",
       "String Setup.EXE contains .exe = 1"},
      {R"(stringOne: "Setup.EXE", stringTwo: ".exe")", "notFound", "",
       "String Setup.EXE contains .exe = 0"},
      {R"(stringOne: "", stringTwo: "")", "notFound", "", "String  contains  = 0"},
      {R"(stringOne: "abc", stringTwo: "")", "found", "", "String abc contains  = 1"},
      {R"(stringOne: "ÄPFEL", stringTwo: "äpfel", ignoreCase: true)", "notFound", "",
       "contains äpfel = 0"},
      {R"(stringTwo: "x")", "", "Task_Error_MissingArg", "\"stringOne\" argument not defined"},
      {R"(stringOne: "x")", "", "Task_Error_MissingArg", "\"stringTwo\" argument not defined"},
  };
  for (const Case &c : cases) Check("StringContains", c);
}

// Bytes are signed without "ignoreCase" (non-ASCII first) and unsigned and
// folded with it (non-ASCII last); the log carries the raw difference.
TEST_F(CompareFixture, StringCompareOrdersBytesAndRunsTheTwoStepOutcome) {
  // The logged value is the difference at the first byte that differs: "A" against "a" gives 65 -
  // 97 = -32. The end of a string counts as 0, so "ab" against "abc" gives 0 - 99 = -99. For "é"
  // against "a" it is -61 - 97 = -158 signed and 195 - 97 = 98 unsigned.
  const Case cases[] = {
      {R"(stringOne: "abc", stringTwo: "abd")", "notEqualTo,lessThan", "",
       "Compare string abc to abd = -1"},
      {R"(stringOne: "b", stringTwo: "a", ignoreCase: true)", "notEqualTo,greaterThan", "",
       "Compare string b to a = 1"},
      {R"(stringOne: "A", stringTwo: "a")", "notEqualTo,lessThan", "",
       "Compare string A to a = -32"},
      {R"(stringOne: "A", stringTwo: "a", ignoreCase: true)", "equalTo", "",
       "Compare string A to a = 0"},
      {R"(stringOne: "ab", stringTwo: "abc")", "notEqualTo,lessThan", "",
       "Compare string ab to abc = -99"},
      // "é" starts with 0xC3: -61 signed, 195 unsigned.
      {R"(stringOne: "é", stringTwo: "a")", "notEqualTo,lessThan", "",
       "Compare string é to a = -158"},
      {R"(stringOne: "é", stringTwo: "a", ignoreCase: true)", "notEqualTo,greaterThan", "",
       "Compare string é to a = 98"},
      {R"(stringTwo: "a")", "", "Task_Error_MissingArg", "\"stringOne\" argument not defined"},
  };
  for (const Case &c : cases) Check("StringCompare", c);
}

TEST_F(CompareFixture, NumberCompareIsNumericAndRefusesOtherNotations) {
  // Numbers and numeric strings are both taken, and an empty string counts as 0. Exponents, a
  // leading plus and hex are refused. In the row with "0x10" and " 1" the log names numberOne, the
  // first argument to fail.
  const Case cases[] = {
      {R"(numberOne: "10", numberTwo: "9.5")", "notEqualTo,greaterThan", "",
       "Compare number 10.000000000000 to 9.500000000000"},
      {R"(numberOne: 3, numberTwo: "3.0")", "equalTo", "", "Compare number 3.000000000000 to 3.000000000000"},
      {R"(numberOne: "-2", numberTwo: "")", "notEqualTo,lessThan", "",
       "Compare number -2.000000000000 to 0.000000000000"},
      {R"(numberOne: "1e2", numberTwo: "100")", "", "Task_Error_InvalidArg",
       "numberOne argument is not numeric"},
      {R"(numberOne: "1", numberTwo: "+5")", "", "Task_Error_InvalidArg",
       "numberTwo argument is not numeric"},
      {R"(numberOne: "0x10", numberTwo: " 1")", "", "Task_Error_InvalidArg",
       "numberOne argument is not numeric"},
      {R"(numberOne: "1")", "", "Task_Error_MissingArg", "\"numberTwo\" argument not defined"},
  };
  for (const Case &c : cases) Check("NumberCompare", c);
}

TEST_F(CompareFixture, VersionCompareReadsUpToFourDecimalParts) {
  const Case cases[] = {
      {R"(versionOne: "1.10", versionTwo: "1.9")", "notEqualTo,greaterThan", "",
       "Compare version 1.10 to 1.9 = 1"},
      {R"(versionOne: "V2", versionTwo: "2.0.0.0")", "equalTo", "",
       "Compare version V2 to 2.0.0.0 = 0"},
      {R"(versionOne: "1,2,3", versionTwo: "1.2.3")", "equalTo", "",
       "Compare version 1,2,3 to 1.2.3 = 0"},
      {R"(versionOne: "1.010", versionTwo: "1.10")", "equalTo", "",
       "Compare version 1.010 to 1.10 = 0"},
      {R"(versionOne: "1.2.3.4-beta", versionTwo: "1.2.3.5")", "notEqualTo,lessThan", "",
       "Compare version 1.2.3.4-beta to 1.2.3.5 = -1"},
      {R"(versionOne: "1.2-rc1", versionTwo: "1.2")", "", "Task_Error_InvalidArg",
       "versionOne or versionTwo has incorrect format"},
      {R"(versionOne: "", versionTwo: "1")", "", "Task_Error_InvalidArg",
       "versionOne or versionTwo has incorrect format"},
      {R"(versionTwo: "1")", "", "Task_Error_MissingArg", "\"versionOne\" argument not defined"},
  };
  for (const Case &c : cases) Check("VersionCompare", c);
}

// With only "lessThan" given, the empty "notEqualTo" still leads to it; the
// queue of the two steps runs in order before the task completes.
TEST_F(CompareFixture, TheSecondStepFollowsAnAbsentFirstStep) {
  // 1.0 is below 2.0, so the steps are notEqualTo and then lessThan. The first has no subtask here
  // and must be passed over without an error and without ending the sequence.
  ASSERT_TRUE(flow->Load(R"(onlyLess:
  type: VersionCompare
  versionOne: "1.0"
  versionTwo: "2.0"
  lessThan: older
older:
  type: Probe
  report: older
)"));
  std::string result = flow->Run("onlyLess");
  EXPECT_NE(result.find("successful:true"), std::string::npos) << result;
  // Counts the reports and does not stop at the first, so a subtask run twice would fail the test
  // as well.
  int older = 0;
  for (const NoteRecord &note : harness.Notes("Task", "Status"))
    older += note.info.find("probe:\"older\"") != std::string::npos;
  EXPECT_EQ(older, 1);
}

// Calls the comparison directly, with bytes on both sides of the ASCII limit. 0x80 is -128 signed,
// giving -255 against 0x7f, and 128 unsigned, giving 1. The signed result must not depend on
// whether plain char is signed on the platform.
TEST(CompareStrings, SignedAndFoldedOrders) {
  EXPECT_EQ(CompareTask_CompareStrings("\x80", "\x7f", false), -128 - 127);
  EXPECT_EQ(CompareTask_CompareStrings("\x80", "\x7f", true), 128 - 127);
  EXPECT_EQ(CompareTask_CompareStrings("Same", "sAME", true), 0);
  EXPECT_EQ(CompareTask_CompareStrings("", "", false), 0);
  // The shorter text ends where the longer has 'c', so the result is 99 - 0, the mirror of the -99
  // in the table above.
  EXPECT_EQ(CompareTask_CompareStrings("abc", "ab", false), 'c');
}

} // namespace

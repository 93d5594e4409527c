// The "Aggregate" task type run from real YAML workflow files with inline
// content: each action is the Probe "install", which reports the argument
// values the aggregate merged into it, so a case reads as the reports made.
#include "workflow/aggregate.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/tasklib_fixture.h"
#include "workflow/workflow.h"

namespace {

using AggregateFixture = TaskLibFixture;

const char kInstall[] = R"(install:
  type: Probe
  lang: base
  report: "{this.args.lang}|{this.args.silent}|{this.args.options.lang}|{this.args.version}"
)";

// What "install" reports; an argument it was not given stays unexpanded.
std::string Report(const std::string &lang, const std::string &silent, const std::string &option,
                   const std::string &version) {
  return lang + "|" + (silent.empty() ? "{this.args.silent}" : silent) + "|" +
         (option.empty() ? "{this.args.options.lang}" : option) + "|" +
         (version.empty() ? "{this.args.version}" : version);
}

TEST_F(AggregateFixture, ContentShapesBecomeActionsInOrder) {
  struct Case {
    const char *name;
    const char *definition; // the Aggregate's own arguments, YAML flow entries
    std::vector<std::string> reports;
  };
  const Case cases[] = {
      {"oneDictionary", "content: {install: {silent: true}}", {Report("base", "true", "", "")}},
      {"twoElements", "content: {install: [{lang: en}, {lang: de}]}", {Report("en", "", "", ""), Report("de", "", "", "")}},
      {"listWithTarget", "target: install, content: [{lang: en}, {lang: fr}]",
       {Report("en", "", "", ""), Report("fr", "", "", "")}},
      {"targetKey", "target: install.options, content: [{lang: it}]", {Report("base", "", "it", "")}},
      {"scalarsWithTarget", "target: install, content: {version: 3}", {Report("base", "", "", "3")}},
      {"jsonText", R"(content: '{"install": {"lang": "js"}}')", {Report("js", "", "", "")}},
  };
  std::string yaml = kInstall;
  for (const Case &c : cases)
    yaml += std::string(c.name) + ": {type: Aggregate, " + c.definition + "}\n";
  Load(yaml);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    harness.ClearNotes();
    std::string result = flow->Run(c.name);
    EXPECT_NE(result.find("successful:true"), std::string::npos) << result;
    EXPECT_EQ(Probes(), c.reports);
  }
}

TEST_F(AggregateFixture, ProgressCountsAndMissingInputs) {
  Load(std::string(kInstall) + R"(counted:
  type: Aggregate
  progress: true
  content: {install: [{lang: a}, {lang: b}]}
nothing:
  type: Aggregate
unknown:
  type: Aggregate
  content: {absent: {x: 1}}
)");
  flow->Run("counted");
  bool counted = false;
  for (const NoteRecord &note : harness.Notes("Task", "Status"))
    counted = counted || note.info.find("aggregateProgress:{completeActions:2,totalActions:2}") !=
                             std::string::npos;
  EXPECT_TRUE(counted);

  std::string result = flow->Run("nothing");
  EXPECT_NE(result.find("Task_Error_MissingArg"), std::string::npos) << result;
  EXPECT_EQ(flow->Logged("url/content argument not defined"), 1);

  // The action is kept and fails when it runs.
  result = flow->Run("unknown");
  EXPECT_EQ(flow->Logged("Cannot find task in workflow - absent"), 1);
  EXPECT_NE(result.find("Task_Error_MissingSubTask"), std::string::npos) << result;
}

} // namespace

// The "Progress" task type run from real YAML workflow files: tracked tasks
// are Status tasks (which publish a "progress" value) and Probes, and the
// overall figure is read from the ("Task","Status") notifications as the
// other observers receive them. Ramps run on a test clock.
#include "workflow/progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/notification.h"
#include "tests/support/tasklib_fixture.h"
#include "workflow/workflow.h"

namespace {

double g_clock = 1000;
double TestClock() { return g_clock; }

struct ProgressFixture : TaskLibFixture {
  void TearDown() override {
    ProgressTask_SetClock(nullptr);
    TaskLibFixture::TearDown();
  }
  // Every overall figure published, in order, rounded to 1e-6.
  std::vector<double> Overall() const {
    std::vector<double> values;
    std::regex overall("overallProgress:(-?[0-9.]+)");
    for (const NoteRecord &note : harness.Notes("Task", "Status")) {
      std::smatch match;
      if (std::regex_search(note.info, match, overall))
        values.push_back(std::round(std::stod(match[1]) * 1e6) / 1e6);
    }
    return values;
  }
};

const char kWeighted[] = R"(prog:
  type: Progress
  actions: [a, b]
a:
  type: Status
  progressWeight: 0.7
  progress: 0.5
b:
  type: Status
  progress: 0.5
)";

TEST_F(ProgressFixture, WeightsShareTheWholeAndTheRemainderGoesToUnweightedTasks) {
  Load(kWeighted);
  std::string result = flow->Run("prog");
  EXPECT_NE(result.find("successful:true"), std::string::npos) << result;
  // a starts (0), reports 0.5 (0.35), ends (0.7); b reports 0.5 (0.85), ends (1).
  EXPECT_EQ(Overall(), (std::vector<double>{0, 0.35, 0.7, 0.85, 1}));
  EXPECT_EQ(flow->Logged("Overall progress - 0.35"), 1);
}

TEST_F(ProgressFixture, MaxPercentageScalesTheFigureAndTheBounds) {
  Load(std::string(kWeighted) + "half:\n  type: Progress\n  maxPercentage: 50\n  actions: [a, b]\n");
  flow->Run("half");
  EXPECT_EQ(Overall(), (std::vector<double>{0, 0.175, 0.35, 0.425, 0.5}));
  // The bounds travel with each report, their "percent" scaled the same way.
  bool scaled = false;
  for (const NoteRecord &note : harness.Notes("Task", "Status"))
    scaled = scaled || note.info.find("percent:0.25") != std::string::npos;
  EXPECT_TRUE(scaled);
}

// Weight 0 leaves a definition out but walks what it reaches; weight 2 counts
// as unweighted; "taskChainEnd" stops the walk.
TEST_F(ProgressFixture, ChainWalkHonoursZeroOverweightAndChainEnd) {
  Load(R"(prog:
  type: Progress
  actions: [zero, heavy]
zero:
  type: Probe
  progressWeight: 0
  complete: reached
reached:
  type: Probe
heavy:
  type: Status
  progressWeight: 2
  progress: 0.5
ended:
  type: Progress
  actions: [stop, after]
stop:
  type: Status
  taskChainEnd: true
  progress: 0.5
after:
  type: Status
  progress: 0.25
)");
  flow->Run("prog");
  // reached and heavy share the whole: reached starts (0) and ends (0.5),
  // heavy reports 0.5 (0.75) and ends (1).
  EXPECT_EQ(Overall(), (std::vector<double>{0, 0.5, 0.75, 1}));

  harness.ClearNotes();
  flow->Run("ended");
  // Only "stop" is tracked: its 0.5 and its end; "after" reports untouched.
  EXPECT_EQ(Overall(), (std::vector<double>{0, 0.5, 1}));
}

TEST_F(ProgressFixture, AReportAlreadyCarryingTheFigureIsLeftAlone) {
  Load(R"(prog:
  type: Progress
  actions: [done]
done:
  type: Status
  progress: 0.5
  overallProgress: 0.9
over:
  type: Progress
  actions: [much]
much:
  type: Status
  progress: 7
)");
  flow->Run("prog");
  EXPECT_EQ(Overall(), (std::vector<double>{0, 0.9, 1}));
  EXPECT_EQ(flow->Logged("Overall progress - 0.50"), 0);
  // A fraction above 1 counts as 1.
  harness.ClearNotes();
  flow->Run("over");
  EXPECT_EQ(Overall(), (std::vector<double>{0, 1}));
}

TEST_F(ProgressFixture, ARampClimbsWithTheClockAndPausesOnToggle) {
  ProgressTask_SetClock(TestClock);
  g_clock = 1000;
  Load(R"(prog:
  type: Progress
  actions: [slow]
slow:
  type: Probe
  mode: wait
  progressWaitTime: 10
)");
  bool done = false;
  flow->Start("prog", &done);
  Task *slow = nullptr;
  ASSERT_TRUE(harness.PumpUntil([&] { return Workflow_FindTaskByName(workflow, "slow", &slow); }));
  for (int i = 0; i < 5; i++) harness.Pass();
  EXPECT_TRUE(Overall().empty()) << "no time has passed";
  auto step = [&] {
    g_clock += 1;
    harness.Pass();
    harness.Pass();
  };
  for (int i = 0; i < 3; i++) step();
  EXPECT_EQ(Overall(), (std::vector<double>{0.1, 0.2, 0.3}));

  Task *prog = nullptr;
  ASSERT_TRUE(Workflow_FindTaskByName(workflow, "prog", &prog));
  const char *handler = static_cast<ProgressTask *>(Task_GetHandler(prog))->header.InstanceId;
  NotificationCenter_Fire("Progress", "TogglePause", handler, nullptr);
  for (int i = 0; i < 3; i++) step();
  EXPECT_EQ(Overall().size(), 3u) << "paused";
  NotificationCenter_Fire("Progress", "TogglePause", handler, nullptr);
  for (int i = 0; i < 12; i++) step();
  std::vector<double> values = Overall();
  ASSERT_EQ(values.size(), 10u) << "up to 1 and no further";
  EXPECT_EQ(values.back(), 1);

  Task_Cancel(slow);
  ASSERT_TRUE(harness.PumpUntil([&] { return done; }));
}

// The walk visits each definition once: a loop through "complete" and
// sub-chains shared many times over are walked in first-visit order.
TEST_F(ProgressFixture, ChainWalkVisitsEachDefinitionOnce) {
  const int kLevels = 40; // 2^40 paths through the shared sub-chains
  std::string yaml = R"(prog:
  type: Progress
  taskChainParameter: [next]
  actions: [first]
first:
  type: Probe
  next: n0
loopA:
  type: Probe
  complete: loopB
loopB:
  type: Probe
  complete: loopA
)";
  for (int i = 0; i < kLevels; i++) {
    std::string next = i + 1 < kLevels ? "[n" + std::to_string(i + 1) + ", m" +
                                             std::to_string(i + 1) + "]"
                                       : "[loopA]";
    yaml += "n" + std::to_string(i) + ":\n  type: Probe\n  actions: " + next + "\n";
    yaml += "m" + std::to_string(i) + ":\n  type: Probe\n  actions: " + next + "\n";
  }
  Load(yaml);
  std::string result = flow->Run("prog");
  EXPECT_NE(result.find("successful:true"), std::string::npos) << result;
  EXPECT_EQ(flow->Logged("Task chain length exceeds maximum"), 0);
  // first, n0 (m0 is not reached), n1..n39 and m1..m39, loopA, loopB: 82 shares;
  // "first" is the first of them.
  const double share = 1.0 / (1 + 1 + 2 * (kLevels - 1) + 2);
  EXPECT_EQ(Overall(), (std::vector<double>{0, std::round(share * 1e6) / 1e6}));
}

TEST_F(ProgressFixture, AMissingDefinitionFailsBeforeTheQueueRuns) {
  Load(R"(prog:
  type: Progress
  actions: [ghost, "maybe?", real]
real:
  type: Probe
  report: ran
)");
  std::string result = flow->Run("prog");
  EXPECT_NE(result.find("Task_Error_MissingArg"), std::string::npos) << result;
  EXPECT_EQ(flow->Logged("Cannot find task ghost"), 1);
  EXPECT_EQ(flow->Logged("Next task"), 0);
}

} // namespace

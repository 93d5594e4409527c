// The "Queue" task type run from real YAML workflow files: its actions are
// Probe subtasks, its progress is read from the ("Task","Status")
// notifications it publishes, and a long list is pumped pass by pass.
#include "workflow/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/notification.h"
#include "tests/support/tasklib_fixture.h"
#include "workflow/workflow.h"

namespace {

struct QueueFixture : TaskLibFixture {
  // Status notes in order, reduced to what a reader of the queue sees: the
  // Probe reports ("probe=x"), the action counters and "currentAction".
  std::vector<std::string> Trace() const {
    std::vector<std::string> steps;
    std::regex probe("probe:\"([^\"]*)\"");
    std::regex counters("completeActions:(\\d+),totalActions:(\\d+),progress:([0-9.]+)");
    std::regex current("currentAction:(\\d+)");
    for (const NoteRecord &note : harness.Notes("Task", "Status")) {
      std::smatch match;
      if (std::regex_search(note.info, match, counters))
        steps.push_back(match[1].str() + "/" + match[2].str() + "=" + match[3].str());
      else if (std::regex_search(note.info, match, current))
        steps.push_back("current " + match[1].str());
      else if (std::regex_search(note.info, match, probe))
        steps.push_back("probe=" + match[1].str());
    }
    return steps;
  }
};

const char kProbes[] = R"(one:
  type: Probe
  report: one
two:
  type: Probe
  report: two
bad:
  type: Probe
  report: bad
  addError: Setup_Error_Bad
three:
  type: Probe
  report: three
)";

TEST_F(QueueFixture, OneStringRunsOneActionAndReportsTheCounters) {
  Load(std::string(kProbes) + "q:\n  type: Queue\n  actions: one\n");
  std::string result = flow->Run("q");
  EXPECT_NE(result.find("successful:true"), std::string::npos) << result;
  EXPECT_EQ(Trace(), (std::vector<std::string>{"0/1=0", "current 1", "probe=one", "1/1=1"}));
  EXPECT_EQ(flow->Logged("Next task one"), 1);
}

TEST_F(QueueFixture, AFailedActionEndsTheQueueWithItsResult) {
  Load(std::string(kProbes) + "q:\n  type: Queue\n  actions: [one, bad, three]\n");
  std::string result = flow->Run("q");
  EXPECT_NE(result.find("successful:false"), std::string::npos) << result;
  EXPECT_NE(result.find("Setup_Error_Bad"), std::string::npos) << result;
  EXPECT_EQ(Trace(), (std::vector<std::string>{"0/3=0", "current 1", "probe=one", "1/3=0.333333333333",
                                               "current 2", "probe=bad"}));
  EXPECT_EQ(flow->Logged("Next task three"), 0);
}

TEST_F(QueueFixture, EmptyAndOptionalActionsCountAsDone) {
  Load(std::string(kProbes) + R"(empty:
  type: Queue
  actions: []
optional:
  type: Queue
  actions: ["one", "ghost?", "two"]
none:
  type: Queue
missing:
  type: Queue
  actions: ["one", "ghost", "two"]
)");
  std::string result = flow->Run("empty");
  EXPECT_NE(result.find("successful:true"), std::string::npos) << result;
  EXPECT_EQ(Trace(), (std::vector<std::string>{"0/0=0"}));

  harness.ClearNotes();
  result = flow->Run("optional");
  EXPECT_NE(result.find("successful:true"), std::string::npos) << result;
  EXPECT_EQ(Trace(), (std::vector<std::string>{"0/3=0", "current 1", "probe=one", "1/3=0.333333333333",
                                               "current 2", "2/3=0.666666666667", "current 3",
                                               "probe=two", "3/3=1"}));
  EXPECT_EQ(flow->Logged("Skipping subtask ghost"), 1);

  result = flow->Run("none");
  EXPECT_NE(result.find("Task_Error_MissingArg"), std::string::npos) << result;
  EXPECT_EQ(flow->Logged("\"actions\" argument not defined"), 1);

  harness.ClearNotes();
  result = flow->Run("missing");
  EXPECT_NE(result.find("Task_Error_MissingSubTask"), std::string::npos) << result;
  EXPECT_EQ(flow->Logged("Next task two"), 1) << "only from the optional run";
}

// Where each ("Queue","NextTask") was delivered: the pass and the stack depth.
struct StepProbe {
  int pass = 0;
  std::vector<int> passes;
  std::vector<uintptr_t> depths;
};

bool OnNextStep(void *user, const char *, const char *, const char *, Dictionary *) {
  StepProbe *probe = static_cast<StepProbe *>(user);
  volatile char marker = 0;
  probe->passes.push_back(probe->pass);
  probe->depths.push_back(reinterpret_cast<uintptr_t>(&marker));
  return true;
}

TEST_F(QueueFixture, TenThousandActionsRunFromTheMainLoopWithoutNesting) {
  const int kActions = 10000;
  std::string yaml = "long:\n  type: Queue\n  actions:\n";
  for (int i = 0; i < kActions; i++) yaml += "    - \"absent" + std::to_string(i % 7) + "?\"\n";
  Load(yaml);
  StepProbe probe;
  NotificationCenter_AddObserver("Queue", "NextTask", &probe, OnNextStep);
  bool done = false;
  flow->Start("long", &done);
  // Every step is queued for the next pass and nothing waits on a worker,
  // so passes run back to back: the harness's pause between passes would
  // make this a test of the machine's sleep granularity.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (!done && std::chrono::steady_clock::now() < limit) {
    probe.pass++;
    harness.Pass();
  }
  bool finished = done;
  // Removed on every path: the probe lives on this stack.
  NotificationCenter_RemoveObserver("Queue", "NextTask", &probe, OnNextStep);
  ASSERT_TRUE(finished);
  // Every step is delivered by the notification center from the main loop,
  // never from inside the end of the previous action: the passes are many
  // and the stack depth stays where it was.
  ASSERT_EQ(probe.passes.size(), static_cast<size_t>(kActions));
  std::set<int> distinct(probe.passes.begin(), probe.passes.end());
  EXPECT_GT(distinct.size(), static_cast<size_t>(kActions / 100));
  auto [low, high] = std::minmax_element(probe.depths.begin(), probe.depths.end());
  EXPECT_LT(*high - *low, 16384u) << "the stack grew with the list";
  std::vector<std::string> trace = Trace();
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back(), "10000/10000=1");
}

} // namespace

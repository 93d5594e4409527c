// The dependency chain: adding links, finding a name's first dependency, and
// walks forward and backward in both visiting orders, cycles included.
#include "workflow/dependencychain.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/str.h"

namespace {

std::vector<std::string> g_visits;
std::set<std::string> g_true_names; // names whose visit answers true

bool Record(const char *task_name, const char *name) {
  g_visits.push_back(std::string(task_name) + ":" + name);
  return g_true_names.count(name) != 0;
}

struct ChainFixture : ::testing::Test {
  DependencyChain *chain = DependencyChain_Create();
  void SetUp() override {
    g_visits.clear();
    g_true_names.clear();
  }
  void TearDown() override { EXPECT_EQ(DependencyChain_Release(&chain), 0); }
  void Link(const char *links) { // "a>b c>d"
    std::string text = links;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find(' ', at);
      if (end == std::string::npos) end = text.size();
      std::string link = text.substr(at, end - at);
      size_t arrow = link.find('>');
      ASSERT_TRUE(DependencyChain_Add(chain, link.substr(0, arrow).c_str(),
                                      link.substr(arrow + 1).c_str()))
          << link;
      at = end + 1;
    }
  }
};

TEST_F(ChainFixture, AddingRefusesDuplicatesIgnoringCaseAndFindTakesTheFirstLink) {
  EXPECT_TRUE(DependencyChain_Add(chain, "a", "b"));
  EXPECT_FALSE(DependencyChain_Add(chain, "a", "b"));
  EXPECT_FALSE(DependencyChain_Add(chain, "A", "B"));
  EXPECT_TRUE(DependencyChain_Add(chain, "a", "d"));
  EXPECT_TRUE(DependencyChain_Add(chain, "a", "a")); // no cycle check when adding
  EXPECT_EQ(Dictionary_GetCount(DependencyChain_GetLinks(chain)), 3);
  const char *dependency = nullptr;
  ASSERT_TRUE(DependencyChain_Find(chain, "a", &dependency));
  EXPECT_STREQ(dependency, "b");
  EXPECT_FALSE(DependencyChain_Find(chain, "b", &dependency));
  EXPECT_EQ(dependency, nullptr);
}

struct WalkCase {
  const char *links;
  const char *start;
  int32_t direction;
  int32_t order;
  const char *true_names; // visits that answer true
  std::vector<std::string> visits;
  bool result;
};

TEST_F(ChainFixture, WalksVisitInTheirOrderAndEndOnCycles) {
  const WalkCase cases[] = {
      // Deepest first; the result is the visit of b (the first level), not of c.
      {"a>b b>c", "a", DEPENDENCYCHAIN_FORWARD, DEPENDENCYCHAIN_VISIT_AFTER, "b",
       {"install:c", "install:b"}, true},
      {"a>b b>c", "a", DEPENDENCYCHAIN_FORWARD, DEPENDENCYCHAIN_VISIT_AFTER, "c",
       {"install:c", "install:b"}, false},
      // Nearest first.
      {"a>b b>c", "a", DEPENDENCYCHAIN_FORWARD, DEPENDENCYCHAIN_VISIT_BEFORE, "",
       {"install:b", "install:c"}, false},
      // Backward: the most distant dependent first.
      {"a>b b>c", "c", DEPENDENCYCHAIN_BACKWARD, DEPENDENCYCHAIN_VISIT_AFTER, "b",
       {"install:a", "install:b"}, true},
      {"a>b b>c", "a", DEPENDENCYCHAIN_BACKWARD, DEPENDENCYCHAIN_VISIT_AFTER, "a", {}, false},
      // Names compare ignoring case; links are followed in adding order.
      {"a>b A>d", "a", DEPENDENCYCHAIN_FORWARD, DEPENDENCYCHAIN_VISIT_BEFORE, "b",
       {"install:b", "install:d"}, false},
      // Any other order only recurses.
      {"a>b b>c", "a", DEPENDENCYCHAIN_FORWARD, 0, "b", {}, false},
      // Cycles end: a name on the current path is not entered again.
      {"a>b b>a", "a", DEPENDENCYCHAIN_FORWARD, DEPENDENCYCHAIN_VISIT_BEFORE, "b",
       {"install:b"}, true},
      {"a>a", "a", DEPENDENCYCHAIN_FORWARD, DEPENDENCYCHAIN_VISIT_AFTER, "a", {}, false},
      {"a>b b>c c>A", "b", DEPENDENCYCHAIN_BACKWARD, DEPENDENCYCHAIN_VISIT_AFTER, "",
       {"install:c", "install:a"}, false},
      // A name reached on two paths is visited on each.
      {"a>b a>c b>d c>d", "a", DEPENDENCYCHAIN_FORWARD, DEPENDENCYCHAIN_VISIT_AFTER, "c",
       {"install:d", "install:b", "install:d", "install:c"}, true},
  };
  for (const WalkCase &c : cases) {
    DependencyChain_Release(&chain);
    chain = DependencyChain_Create();
    Link(c.links);
    g_visits.clear();
    g_true_names.clear();
    std::string names = c.true_names;
    for (size_t i = 0; i < names.size(); i++) g_true_names.insert(names.substr(i, 1));
    EXPECT_EQ(DependencyChain_Walk(chain, c.start, c.direction, c.order, "install", Record),
              c.result)
        << c.links << " from " << c.start;
    EXPECT_EQ(g_visits, c.visits) << c.links << " from " << c.start;
  }
}

} // namespace

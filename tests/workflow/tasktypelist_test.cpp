// Task type lists: records kept by value, lookups by name ignoring case, the
// remove callback, and the built-in registration order.
#include "workflow/tasktypelist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

void *CreateA(Task *) { return nullptr; }
void *CreateB(Task *) { return nullptr; }
void AddRef(void *) {}
void Release(void *) {}

std::vector<std::string> g_removed;
void OnRemoved(void *, const TaskInterface *record) { g_removed.push_back(record->name); }

struct ListFixture : ::testing::Test {
  TaskTypeList *list = TaskTypeList_Create();
  void SetUp() override { g_removed.clear(); }
  void TearDown() override {
    if (list != nullptr) TaskTypeList_Release(&list);
  }
};

TEST_F(ListFixture, RecordsAreCopiedAndFoundByNameIgnoringCase) {
  std::string name = "Download";
  TaskInterface record{name.c_str(), CreateA, AddRef, Release};
  ASSERT_TRUE(TaskTypeList_Add(list, false, &record));
  ASSERT_TRUE(TaskTypeList_Add(list, false, &record)); // the same record: one entry
  name = "Changed";                                    // the caller's text may change or go
  const TaskInterface *found = nullptr;
  ASSERT_TRUE(TaskTypeList_Find(list, "download", &found));
  EXPECT_STREQ(found->name, "Download");
  EXPECT_EQ(found->create, &CreateA);
  EXPECT_EQ(TaskTypeList_GetCount(list), 1);

  // Another create function is another entry; the first stays the answer.
  TaskInterface second{"Download", CreateB, AddRef, Release};
  TaskTypeList_Add(list, false, &second);
  EXPECT_EQ(TaskTypeList_GetCount(list), 2);
  ASSERT_TRUE(TaskTypeList_Find(list, "DOWNLOAD", &found));
  EXPECT_EQ(found->create, &CreateA);
  EXPECT_FALSE(TaskTypeList_Find(list, "Upload", &found));
  EXPECT_EQ(found, nullptr);
}

TEST_F(ListFixture, LongNamesAreCutTo39Characters) {
  std::string long_name(45, 'x');
  TaskInterface record{long_name.c_str(), CreateA, AddRef, Release};
  TaskTypeList_Add(list, false, &record);
  TaskTypeList_Add(list, false, &record); // still the same record after the cut
  EXPECT_EQ(TaskTypeList_GetCount(list), 1);
  const TaskInterface *found = nullptr;
  EXPECT_FALSE(TaskTypeList_Find(list, long_name.c_str(), &found));
  EXPECT_TRUE(TaskTypeList_Find(list, std::string(39, 'x').c_str(), &found));
}

TEST_F(ListFixture, ScriptTypeFlag) {
  TaskInterface script{"Scripted", CreateA, AddRef, Release};
  TaskTypeList_Add(list, true, &script);
  TaskTypeList_AddBuiltins(list);
  EXPECT_TRUE(TaskTypeList_IsScriptType(list, "scripted"));
  EXPECT_FALSE(TaskTypeList_IsScriptType(list, "Download"));
  EXPECT_TRUE(TaskTypeList_IsScriptType(list, "NoSuchType")); // unknown counts as script
}

TEST_F(ListFixture, RemovalTellsTheCallbackOnlyForEntriesThatGo) {
  TaskTypeList_SetRemoveCallback(list, nullptr, OnRemoved);
  TaskInterface a{"A", CreateA, AddRef, Release};
  TaskInterface b{"B", CreateB, AddRef, Release};
  TaskInterface c{"C", CreateA, AddRef, Release};
  for (auto *record : {&a, &b, &c}) TaskTypeList_Add(list, false, record);
  TaskInterface absent{"A", CreateB, AddRef, Release};
  EXPECT_FALSE(TaskTypeList_Remove(list, &absent));
  EXPECT_TRUE(g_removed.empty());
  EXPECT_TRUE(TaskTypeList_RemoveByName(list, "b"));
  EXPECT_FALSE(TaskTypeList_RemoveByName(list, "b"));
  EXPECT_EQ(g_removed, std::vector<std::string>({"B"}));
  // Destroying the list tells about every entry left, in list order.
  TaskTypeList_Add(list, false, &b);
  g_removed.clear();
  TaskTypeList_Release(&list);
  EXPECT_EQ(g_removed, std::vector<std::string>({"A", "C", "B"}));
}

TEST_F(ListFixture, BuiltinsRegisterInOrderAndLeaveTogether) {
  TaskInterface own{"Mine", CreateA, AddRef, Release};
  TaskTypeList_Add(list, false, &own);
  TaskTypeList_AddBuiltins(list);
  EXPECT_EQ(TaskTypeList_GetCount(list), 1 + TASK_TYPE_BUILTIN_COUNT);
  EXPECT_STREQ(list->first->next->name, "InteropLoad");
  EXPECT_STREQ(list->last->name, "WorkflowRun");
  const TaskInterface *found = nullptr;
  EXPECT_TRUE(TaskTypeList_Find(list, "restorepointset", &found));
  TaskTypeList_RemoveBuiltins(list);
  EXPECT_EQ(TaskTypeList_GetCount(list), 1);
  EXPECT_TRUE(TaskTypeList_Find(list, "Mine", &found));
}

} // namespace

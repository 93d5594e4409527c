// Task type lists: records kept by value, lookups by name ignoring case, the
// remove callback, and the built-in registration order.
#include "workflow/tasktypelist.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/workflow_harness.h"
#include "workflow/basic.h"
#include "workflow/comparet.h"
#include "workflow/workflow.h"
#include "workflow/workflowrun.h"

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

// ---- The table of every type name ---------------------------------------------------------------

TEST(TypeTable, HoldsEveryNameOnceAndRegistersItsRegisteredRowsInOrder) {
  std::set<std::string> names;
  int32_t registered = 0;
  for (int32_t i = 0; i < TASK_TYPE_RECORD_COUNT; i++) {
    const TaskTypeRecord *row = TaskTypeList_GetRecord(i);
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(names.insert(row->name).second) << row->name;
    EXPECT_NE(row->class_id, 0u) << row->name;
    if (row->registered) registered++;
  }
  EXPECT_EQ(TaskTypeList_GetRecord(TASK_TYPE_RECORD_COUNT), nullptr);
  EXPECT_EQ(TaskTypeList_GetRecord(-1), nullptr);
  EXPECT_EQ(registered, TASK_TYPE_BUILTIN_COUNT);
  // Every built-in record comes from a registered row and carries its creator.
  std::set<std::string> builtins;
  for (int32_t i = 0; i < TASK_TYPE_BUILTIN_COUNT; i++) {
    const TaskInterface *record = TaskTypeList_GetBuiltin(i);
    const TaskTypeRecord *row = TaskTypeList_FindRecord(record->name);
    ASSERT_NE(row, nullptr) << record->name;
    EXPECT_TRUE(row->registered) << record->name;
    EXPECT_EQ(record->create, row->create) << record->name;
    builtins.insert(record->name);
  }
  EXPECT_EQ(builtins.size(), static_cast<size_t>(TASK_TYPE_BUILTIN_COUNT));
  EXPECT_STREQ(TaskTypeList_GetBuiltin(0)->name, "InteropLoad");
  EXPECT_STREQ(TaskTypeList_GetBuiltin(TASK_TYPE_BUILTIN_COUNT - 1)->name, "WorkflowRun");
  EXPECT_TRUE(TaskInterface_Equals(TaskTypeList_GetBuiltin(TASK_TYPE_BUILTIN_COUNT - 1),
                                   WorkflowRun_GetTaskInterface()))
      << "the engine's own record";
}

TEST(TypeTable, AliasesShareCreatorsAndSharedClassIdsKeepDistinctRows) {
  struct Alias {
    const char *a;
    const char *b;
    bool same_creator;
  };
  const Alias aliases[] = {
      {"End", "Error", true},          {"End", "Shutdown", true},
      {"Environment", "EnvironmentUnset", true}, {"RestorePoint", "restorePointSet", true},
      {"Analytics", "AnalyticsTask", true},      {"ProcessList", "ProgramList", true},
      {"ProcessOpen", "Open", true},             {"ProcessIsOpen", "ProgramIsOpen", true},
      {"PlistWrite", "RegistryKeyWrite", false}, {"PlistRead", "RegistryKeyRead", false},
  };
  for (const Alias &alias : aliases) {
    SCOPED_TRACE(std::string(alias.a) + "/" + alias.b);
    const TaskTypeRecord *a = TaskTypeList_FindRecord(alias.a);
    const TaskTypeRecord *b = TaskTypeList_FindRecord(alias.b);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EXPECT_EQ(a->class_id, b->class_id);
    if (alias.same_creator) {
      EXPECT_EQ(a->create, b->create);
    }
  }
  EXPECT_EQ(TaskTypeList_FindRecord("End")->create, &EndTask_Create);
  EXPECT_EQ(TaskTypeList_FindRecord("VersionCompare")->create, &VersionCompareTask_Create);
  EXPECT_EQ(TaskTypeList_FindRecord("end"), nullptr) << "the table itself is exact";
}

struct LookupFixture : ::testing::Test {
  WorkflowHarness harness;
  Workflow *workflow = nullptr;
  void SetUp() override {
    workflow = Workflow_Create();
    Workflow_AddBuiltinTaskTypes(workflow);
  }
  void TearDown() override {
    Workflow_Release(&workflow);
    harness.Pass();
  }
};

// A definition's type finds its record ignoring case; a type whose handler
// this build lacks, and the names that are in no list, create no task.
TEST_F(LookupFixture, DefinitionTypesFindTheirRecordsAndUnbuiltTypesCreateNoTask) {
  struct Case {
    const char *type;
    const char *record; // the entry found, "" for none
    bool creates;
  };
  const Case cases[] = {
      {"download", "Download", true},    {"DOWNLOAD", "Download", true},
      {"restorePointSet", "restorePointSet", true},
      {"ProgramList", "", false},        {"AnalyticsTask", "", false},
      {"RepositoryTask", "", false},     {"ScriptTask", "", false},
      {"ProcessList", "ProcessList", true},  {"Analytics", "Analytics", true},
      {"launch", "Launch", true},        {"ProgramClose", "ProgramClose", true},
      {"RepositoryCheck", "RepositoryCheck", true},
      {"sleep", "Sleep", true},          {"StringCompare", "StringCompare", true},
  };
  LogCapture log(harness.home.Join("lookup.log"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    const TaskInterface *record = nullptr;
    bool found = Workflow_FindTaskType(workflow, c.type, &record);
    EXPECT_EQ(found, c.record[0] != '\0');
    if (found) {
      EXPECT_STREQ(record->name, c.record);
    }
    std::string json = std::string(R"({"t": {"type": ")") + c.type + R"("}})";
    ASSERT_TRUE(Workflow_LoadJson(workflow, json.c_str(), static_cast<int32_t>(json.size()), false));
    Task *task = nullptr;
    int refused = log.Count(std::string("Cannot find task handler for task type (") + c.type + ")");
    EXPECT_EQ(Workflow_CreateTask(workflow, "t", nullptr, nullptr, &task), c.creates);
    if (task != nullptr) {
      EXPECT_NE(Task_GetHandler(task), nullptr);
      Workflow_RemoveTask(workflow, task); // the workflow owns it
    } else {
      EXPECT_EQ(log.Count(std::string("Cannot find task handler for task type (") + c.type + ")"),
                refused + 1);
    }
  }
  // The same record answers both spellings of the restore point type.
  const TaskTypeRecord *a = TaskTypeList_FindRecord("RestorePoint");
  const TaskTypeRecord *b = TaskTypeList_FindRecord("restorePointSet");
  EXPECT_EQ(a->create, b->create);
}

} // namespace

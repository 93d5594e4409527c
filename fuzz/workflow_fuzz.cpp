// Workflow documents from outside (JSON when the first byte is "{", YAML
// otherwise): loaded as a workflow, each definition loaded into a task with
// its templates, and the task's arguments and object paths expanded.
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"
#include "fuzz/fuzz.h"
#include "workflow/task.h"
#include "workflow/workflow.h"

namespace {

constexpr int kMaxTasks = 8;
constexpr int kMaxArgs = 8;

// Returns a value only so that it can initialise a static in the target, which runs it once for
// the process and not once for each input.
bool SetUpRuntime() {
  Thread_Init();
  EventQueue_InitGlobal();
  NotificationCenter_Init();
  return true;
}

// Gives copies, so the caller may keep the names whatever later calls do to the dictionary. Items
// without a key are skipped and do not count towards the limit.
std::vector<std::string> Keys(Dictionary *level, int limit) {
  std::vector<std::string> keys;
  for (DictionaryItem *item = level->first; item != nullptr && static_cast<int>(keys.size()) < limit;
       item = item->next)
    if (item->key != nullptr) keys.emplace_back(item->key);
  return keys;
}

void ExerciseTask(Workflow *workflow, const std::string &name) {
  Task *task = Task_Create();
  Task_SetWorkflow(task, workflow);
  if (Task_LoadDefinition(task, Workflow_GetDefinitions(workflow), name.c_str())) {
    Dictionary *args = Dictionary_Create();
    // The expansion gets a dictionary of its own, filled from the task's arguments, and not the
    // one Task_GetArgs returns, whose keys are walked below.
    Dictionary_Merge(args, Task_GetArgs(task), DICTIONARY_MERGE_OVERWRITE);
    Task_ExpandDictionary(task, args);
    Dictionary_Release(&args);
    std::vector<char> buffer(8192);
    for (const std::string &key : Keys(Task_GetArgs(task), kMaxArgs)) {
      // For a key "a" the first form gives "{this.args.a}|{this.name}" and the third
      // "{a}|{this.name}", so each text holds a reference built from the input and one with a
      // fixed name.
      for (const char *form : {"{this.args.", "{workflow.status.", "{", "{this.parent."}) {
        std::string text = form + key + "}|{this.name}";
        // The buffer is both the input and the output of the expansion, so it is filled again for
        // each form.
        String_Copy(buffer.data(), text.c_str(), static_cast<int32_t>(buffer.size()));
        Task_ExpandMacros(task, buffer.data(), static_cast<int32_t>(buffer.size()));
      }
      Task_GetArgString(task, key.c_str(), buffer.data(), static_cast<int32_t>(buffer.size()));
      Task_GetArgStringList(task, key.c_str(), buffer.data(), static_cast<int32_t>(buffer.size()));
      bool flag = false;
      double number = 0;
      Task_GetArgBool(task, key.c_str(), &flag);
      Task_GetArgNumber(task, key.c_str(), &number);
      // A new dictionary for each key, so that nothing found for one key is still there for the
      // next.
      Dictionary *object = Dictionary_Create();
      Task_GetArgDictionary(task, key.c_str(), object);
      Dictionary_Release(&object);
    }
  }
  Task_Release(&task);
}

} // namespace

KVT_FUZZ_TARGET(workflow) {
  static const bool ready = SetUpRuntime();
  (void)ready;
  if (size > 256 * 1024) return 0;
  // An empty input has no first byte to look at and goes the YAML way.
  bool json = size > 0 && data[0] == '{';
  // The two paths are made once and used again by later inputs, so two runs sharing them at the
  // same time would overwrite each other's document.
  static const std::string json_path = Fuzz_TempPath("workflow.json");
  static const std::string yaml_path = Fuzz_TempPath("workflow.yaml");
  const std::string &path = json ? json_path : yaml_path;
  if (!Fuzz_WriteFile(path, data, size)) return 0;
  Workflow *workflow = Workflow_Create();
  if (Workflow_LoadFile(workflow, path.c_str())) {
    if (json) {
      // The input has no terminator of its own; the string adds one. A NUL inside the input ends
      // the JSON text early for this call, though the file holds all the bytes.
      std::string text(reinterpret_cast<const char *>(data), size);
      Workflow_AddMacrosFromJson(workflow, text.c_str());
    }
    std::vector<std::string> names = Keys(Workflow_GetDefinitions(workflow), kMaxTasks);
    // With definitions "a" and "b" the list becomes "absent,a,b". It is never empty, and its first
    // name is one the document need not define.
    std::string list = "absent";
    for (const std::string &name : names) {
      ExerciseTask(workflow, name);
      list += "," + name;
    }
    std::vector<char> buffer(8192);
    Workflow_FindFirstTask(workflow, list.c_str(), buffer.data(), static_cast<int32_t>(buffer.size()));
    Workflow_Expand(workflow, "{workflowPath}{workflowDirectory}", buffer.data(),
                    static_cast<int32_t>(buffer.size()));
  }
  Workflow_Release(&workflow);
  // The queue and the notification center are set up once and outlive the workflow, so what this
  // input left in them is handled before the next one starts.
  EventQueue_Flush(nullptr);
  NotificationCenter_Process();
  return 0;
}

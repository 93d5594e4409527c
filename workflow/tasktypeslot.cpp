/*
 * Holds one atomic creator pointer that the setter swaps and the creator loads once, so the null
 * test and call agree.
 */
#include "workflow/tasktypeslot.h"

#include <atomic>

namespace {

std::atomic<TaskTypeSlotCreateFunc> g_skin_file_extract{nullptr};

} // namespace

void *TaskTypeSlot_CreateSkinFileExtract(Task *task) {
  TaskTypeSlotCreateFunc create = g_skin_file_extract.load();
  return create != nullptr ? create(task) : nullptr;
}

void TaskTypeSlot_SetSkinFileExtract(TaskTypeSlotCreateFunc create) {
  g_skin_file_extract.store(create);
}

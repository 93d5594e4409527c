// Task types that a higher layer supplies: the workflow may not call the
// skin, so the table's row for the skin's "SkinFileExtract" names a creator
// here that calls the one the skin installs while it loads.
#pragma once

struct Task;

typedef void *(*TaskTypeSlotCreateFunc)(Task *task);

// The row's creator: the installed one's handler, NULL (no task can be
// made) while none is installed.
void *TaskTypeSlot_CreateSkinFileExtract(Task *task);
// Installs the skin's creator (NULL removes it).
void TaskTypeSlot_SetSkinFileExtract(TaskTypeSlotCreateFunc create);

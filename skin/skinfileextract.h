// SkinFileExtract: copies one file out of the skin, into a disk file or into
// memory, in steps of at most SKINFILEEXTRACT_STEP_SIZE bytes that run on the
// main thread between other work (each step re-posts the next one on the
// "Global" queue; the interop pump and the task's processing passes may run
// extra steps). It is the script class "KVT.SkinFileExtract" and, through
// SkinFileExtractTask, the workflow task type "SkinFileExtract".
//
// Notifications, sender type "SkinFileExtract", the object's id as instance:
// "Start" just before the source is opened, "Complete" {"successful"} at the
// end. A disk target is cut where the extraction ended, so an older, longer
// file leaves no tail. Main thread only.
#pragma once

#include <cstdint>

struct Dictionary;
struct SkinFileExtract;
struct Task;

enum : uint32_t {
  SKINFILEEXTRACT_CLASS_ID = 0xfdb9e694,
  SKINFILEEXTRACTTASK_CLASS_ID = 0x390c2da7,
};

enum : int32_t {
  SKINFILEEXTRACT_PATH_SIZE = 1024,
  SKINFILEEXTRACT_STEP_SIZE = 16384,
};

// A tracked object (its id is its instance id) with one reference.
SkinFileExtract *SkinFileExtract_Create();
// Drops one reference and clears the pointer; true when it was destroyed.
bool SkinFileExtract_Release(SkinFileExtract **extract);
// False (the field emptied) when the text does not fit: a cut path is never used.
bool SkinFileExtract_SetFilename(SkinFileExtract *extract, const char *filename);
bool SkinFileExtract_SetOutputFilename(SkinFileExtract *extract, const char *filename);
const char *SkinFileExtract_GetFilename(SkinFileExtract *extract);
const char *SkinFileExtract_GetOutputFilename(SkinFileExtract *extract);
// Requests an extraction; steps do nothing until then.
bool SkinFileExtract_Start(SkinFileExtract *extract);
// Back to empty: buffer, sizes, flags, both files and both paths; then
// requests an extraction.
bool SkinFileExtract_Reset(SkinFileExtract *extract);
// One step; always true.
bool SkinFileExtract_Extract(SkinFileExtract *extract);
bool SkinFileExtract_IsDone(SkinFileExtract *extract);
bool SkinFileExtract_IsSuccessful(SkinFileExtract *extract);
int32_t SkinFileExtract_GetLength(SkinFileExtract *extract);
// The bytes [offset, offset + length) of the buffer cut at the source's
// length; false when offset is negative or not below the length, or
// nothing remains.
bool SkinFileExtract_GetData(SkinFileExtract *extract, int64_t offset, int32_t length,
                             const uint8_t **data, int32_t *count);

// The script dispatcher and the interop release and process functions.
bool SkinFileExtract_Invoke(void *user_context, Dictionary *call, Dictionary *answer);
void SkinFileExtract_ReleaseScript(void **user_context);
void SkinFileExtract_Process(void *user_context, void *, void *);

// The task type: one handler per task, holding its own extractor.
void *SkinFileExtractTask_Create(Task *task);

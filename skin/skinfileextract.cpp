// SkinFileExtract: one skin file out to disk or memory, a bounded step at a time.
#include "skin/skinfileextract.h"

#include <cstdio>
#include <cstring>

#include "core/core-class.h"
#include "core/core.h"
#include "core/coreinterop-internal.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/notification.h"
#include "core/str.h"
#include "skin/scriptobject.h"
#include "skin/skinfile.h"
#include "workflow/tasklib.h"
#include "workflow/tasktypeslot.h"

// Copies one skin file, one bounded read per step, into an output file or, when no output name is
// set, into a memory buffer that callers read in ranges. Start only marks the object as running;
// the work happens in SkinFileExtract_Extract, which is called by the script class's process hook,
// by the workflow task's process observer and by the event it queues for itself while data
// remains. The source, target, offset and flags in the object carry the progress from step to
// step. Setting up another extraction means reset first, then the names, then start, because a
// reset empties both names. Finishing closes the target and fires a notification; callers then ask
// for the done and success flags.
static const char kModule[] = "skin/skinfileextract";

// State of one extraction, kept between steps. The object owns its source, target and buffer, and
// Destroy gives all three back.
struct SkinFileExtract {
  ClassObject header;
  ClassInfo info;
  SkinFile *source;
  // Stays true after the extraction ends, until a reset, so a second start goes on from where the
  // source stands instead of reading it again.
  bool source_open;
  File *target;
  char filename[SKINFILEEXTRACT_PATH_SIZE];
  char output_filename[SKINFILEEXTRACT_PATH_SIZE];
  // Holds the whole file when extracting to memory; with an output file its beginning is reused as
  // scratch space for each step.
  uint8_t *buffer;
  int32_t length;
  // Bytes gathered so far when extracting to memory. It stays 0 while a target is open.
  int32_t offset;
  // 1 while steps may do work; with any other value SkinFileExtract_Extract returns at once.
  int32_t running;
  // Set by Finish and cleared only by a reset, so a start alone leaves it as it was.
  bool done;
  bool successful;
  // Bytes written to the target in this extraction: where the file is cut
  // at the end, so that a longer old file keeps no tail. Only an extraction
  // that read the source from its start cuts: a start after the end reads
  // nothing and must not empty the file it wrote before.
  int64_t written;
  bool cut_at_end;
};

// The target is opened without being emptied, so the old tail goes here: if 600 bytes were written
// over a file of 1000, it is cut to 600 before it is closed. A target that is not open is left
// alone, which makes repeated calls harmless.
static void SkinFileExtract_CloseTarget(SkinFileExtract *self) {
  if (!File_IsOpen(self->target)) return;
  if (self->cut_at_end) File_TruncateAt(self->target, self->written);
  self->cut_at_end = false;
  File_Close(self->target);
}

static void SkinFileExtract_Destroy(void *object_address) {
  SkinFileExtract **address = static_cast<SkinFileExtract **>(object_address);
  SkinFileExtract *self = *address;
  KVT_CHECK_CLASS(self, SKINFILEEXTRACT_CLASS_ID);
  // A step still queued must never run on the freed object.
  EventQueue_Cancel(nullptr, self);
  Class_UntrackInstance(self);
  // Must precede File_Delete, since the cut needs the open file.
  SkinFileExtract_CloseTarget(self);
  File_Delete(&self->target);
  SkinFile_Release(&self->source);
  if (self->buffer != nullptr) KVT_FREE(self->buffer);
  self->header.ClassId = 0;
  KVT_FREE(self);
  *address = nullptr;
}

SkinFileExtract *SkinFileExtract_Create() {
  SkinFileExtract *self =
      KVT_CLASS_CREATE(SkinFileExtract, SKINFILEEXTRACT_CLASS_ID, SkinFileExtract_Destroy);
  self->source = SkinFile_Create();
  self->target = File_Create();
  ScriptObject_InitLog(&self->info, self, "SkinFileExtract");
  // The Start and Complete notifications are fired under this ID, so listeners can tell one
  // extraction from another.
  Class_GenerateInstanceId(self->header.InstanceId);
  Class_TrackInstance(self);
  return self;
}

bool SkinFileExtract_Release(SkinFileExtract **extract) {
  return KVT_RELEASE_CLASS(extract, SKINFILEEXTRACT_CLASS_ID);
}

// A String_Copy result of SKINFILEEXTRACT_PATH_SIZE or more counts as a cut name. The field is
// then emptied, so that no shortened path can name a different file.
static bool CopyPath(char *field, const char *text) {
  KVT_CHECK_POINTER(text);
  if (String_Copy(field, text, SKINFILEEXTRACT_PATH_SIZE) < SKINFILEEXTRACT_PATH_SIZE) return true;
  field[0] = '\0';
  return false;
}

bool SkinFileExtract_SetFilename(SkinFileExtract *extract, const char *filename) {
  KVT_CHECK_CLASS(extract, SKINFILEEXTRACT_CLASS_ID);
  return CopyPath(extract->filename, filename);
}

// An empty output name selects extraction to memory.
bool SkinFileExtract_SetOutputFilename(SkinFileExtract *extract, const char *filename) {
  KVT_CHECK_CLASS(extract, SKINFILEEXTRACT_CLASS_ID);
  return CopyPath(extract->output_filename, filename);
}

const char *SkinFileExtract_GetFilename(SkinFileExtract *extract) {
  KVT_CHECK_CLASS(extract, SKINFILEEXTRACT_CLASS_ID);
  return extract->filename;
}

const char *SkinFileExtract_GetOutputFilename(SkinFileExtract *extract) {
  KVT_CHECK_CLASS(extract, SKINFILEEXTRACT_CLASS_ID);
  return extract->output_filename;
}

// Queues nothing and does not rewind the source; the next call of SkinFileExtract_Extract does the
// first step.
bool SkinFileExtract_Start(SkinFileExtract *extract) {
  KVT_CHECK_CLASS(extract, SKINFILEEXTRACT_CLASS_ID);
  extract->running = 1;
  return true;
}

// Drops the buffer, so pointers handed out by SkinFileExtract_GetData end here. It also leaves
// running at 1, so the names have to be set before the next step runs.
bool SkinFileExtract_Reset(SkinFileExtract *extract) {
  KVT_CHECK_CLASS(extract, SKINFILEEXTRACT_CLASS_ID);
  if (extract->buffer != nullptr) KVT_FREE(extract->buffer);
  extract->buffer = nullptr;
  extract->length = 0;
  extract->offset = 0;
  extract->written = 0;
  extract->done = false;
  extract->successful = false;
  SkinFile_Close(extract->source);
  extract->source_open = false;
  SkinFileExtract_CloseTarget(extract);
  extract->filename[0] = '\0';
  extract->output_filename[0] = '\0';
  extract->running = 1;
  return true;
}

// Ends the extraction for success and failure alike; successful must be settled before the call
// because the notification carries it. The target is closed before Complete is fired, so a
// listener finds the file cut and closed. The buffer stays for SkinFileExtract_GetData.
static void SkinFileExtract_Finish(SkinFileExtract *self) {
  self->running = 0;
  self->done = true;
  SkinFileExtract_CloseTarget(self);
  NotificationCenter_FireAfterDelayWithJSON("SkinFileExtract", "Complete", self->header.InstanceId,
                                            0, "{\"successful\":%s}",
                                            self->successful ? "true" : "false");
}

// The context is the object itself, which is also the key Destroy uses to cancel a queued step.
static void SkinFileExtract_StepEvent(void *context, void *) {
  SkinFileExtract_Extract(static_cast<SkinFileExtract *>(context));
}

// Opens the source (and sizes the buffer) when it is not open yet; false
// when the skin has no such file.
static bool SkinFileExtract_OpenSource(SkinFileExtract *self) {
  if (self->source_open) return true;
  // Fired before the open, so even a missing skin file gives a Start followed by a Complete.
  NotificationCenter_FireAfterDelay("SkinFileExtract", "Start", self->header.InstanceId, 0, nullptr);
  if (!SkinFile_Open(self->source, self->filename)) {
    ScriptObject_Print(&self->info, "Unable to extract skin file (%s)", self->filename);
    return false;
  }
  ScriptObject_Print(&self->info, "Extracting skin file (%s)", self->filename);
  self->source_open = true;
  if (File_IsOpen(self->target)) return true;
  if (self->buffer != nullptr) KVT_FREE(self->buffer);
  int64_t size = SkinFile_GetSize(self->source);
  // Skin files are bounded by the archive; a size beyond the 32-bit field
  // cannot be held and is refused rather than cut.
  if (size < 0 || size > INT32_MAX - 1) {
    SkinFile_Close(self->source);
    self->source_open = false;
    return false;
  }
  self->length = static_cast<int32_t>(size);
  self->offset = 0;
  // The extra byte gives an empty file a one-byte allocation instead of none. The limit of
  // INT32_MAX - 1 above keeps length + 1 within int32_t.
  self->buffer = static_cast<uint8_t *>(KVT_ALLOC(self->length + 1, MEMORY_ZERO));
  return true;
}

// Does one step and returns true on every path, failures included; the outcome is read from the
// done and successful flags.
bool SkinFileExtract_Extract(SkinFileExtract *extract) {
  KVT_CHECK_CLASS(extract, SKINFILEEXTRACT_CLASS_ID);
  SkinFileExtract *self = extract;
  if (self->running != 1) return true;
  // Taken before the source is opened, because OpenSource sets source_open. Only a source opened
  // in this very step is sure to be read from its first byte.
  bool fresh = !self->source_open;
  if (!SkinFileExtract_OpenSource(self)) return SkinFileExtract_Finish(self), true;
  if (self->output_filename[0] != '\0' && !File_IsOpen(self->target)) {
    if (!File_Open(self->target, self->output_filename, FILE_MODE_READ | FILE_MODE_WRITE)) {
      SkinFileExtract_Finish(self);
      return true;
    }
    self->written = 0;
    self->cut_at_end = fresh;
  }
  // To memory, this shrinks to the bytes still missing, so a read cannot run past the buffer. To a
  // file, offset stays 0 and each step asks for the smaller of the file length and the step size.
  int32_t want = self->length - self->offset;
  if (want > SKINFILEEXTRACT_STEP_SIZE) want = SKINFILEEXTRACT_STEP_SIZE;
  int32_t got = 0;
  // An empty file has want 0 and succeeds without a read. For a file target, a read that delivers
  // nothing is the end: a 10-byte file is written in the first step and finishes in the second.
  if (want <= 0 || !SkinFile_Read(self->source, self->buffer + self->offset, want, &got))
    self->successful = true;
  if (got > 0) {
    if (File_IsOpen(self->target)) {
      self->offset = 0;
      int32_t put = 0;
      // A short write is a failure too. The bytes that did get through are still counted, so that
      // the cut in Finish keeps them.
      if (!File_Write(self->target, self->buffer, got, &put) || put != got) {
        self->written += put;
        self->successful = false;
        SkinFileExtract_Finish(self);
        return true;
      }
      self->written += put;
    } else {
      self->offset += got;
    }
  }
  // To memory, the last byte completes the extraction in the same step: with 10 of 10 bytes read,
  // no further read is needed. With a file target this holds only for an empty file.
  if (self->offset == self->length) {
    self->successful = true;
  } else if (self->offset > self->length) {
    self->successful = false;
    SkinFileExtract_Finish(self);
    return true;
  }
  if (self->successful) {
    SkinFileExtract_Finish(self);
    return true;
  }
  // Hands control back to the event loop between steps, so a large file does not hold up other
  // events.
  EventQueue_PostCallOnce(nullptr, self, SkinFileExtract_StepEvent);
  return true;
}

bool SkinFileExtract_IsDone(SkinFileExtract *extract) {
  KVT_CHECK_CLASS(extract, SKINFILEEXTRACT_CLASS_ID);
  return extract->done;
}

bool SkinFileExtract_IsSuccessful(SkinFileExtract *extract) {
  KVT_CHECK_CLASS(extract, SKINFILEEXTRACT_CLASS_ID);
  return extract->successful;
}

int32_t SkinFileExtract_GetLength(SkinFileExtract *extract) {
  KVT_CHECK_CLASS(extract, SKINFILEEXTRACT_CLASS_ID);
  return extract->length;
}

// Lends a pointer into the buffer instead of copying; it must not be used after a reset or the
// object's release. The range is clipped to the file: with 100 bytes, offset 90 and length 20 give
// 10 bytes, and offset 100 gives false. It does not wait for the extraction, so a caller should
// check that it is done first.
bool SkinFileExtract_GetData(SkinFileExtract *extract, int64_t offset, int32_t length,
                             const uint8_t **data, int32_t *count) {
  KVT_CHECK_CLASS(extract, SKINFILEEXTRACT_CLASS_ID);
  KVT_CHECK_POINTER(data);
  KVT_CHECK_POINTER(count);
  *data = nullptr;
  *count = 0;
  if (extract->buffer == nullptr || offset < 0 || offset >= extract->length || length <= 0)
    return false;
  int64_t left = extract->length - offset;
  *count = static_cast<int32_t>(length < left ? length : left);
  *data = extract->buffer + offset;
  return true;
}

// ---- Script class -------------------------------------------------------------------

bool SkinFileExtract_Invoke(void *user_context, Dictionary *call, Dictionary *answer) {
  KVT_CHECK_POINTER(call);
  KVT_CHECK_POINTER(answer);
  SkinFileExtract *extract = static_cast<SkinFileExtract *>(user_context);
  KVT_CHECK_CLASS(extract, SKINFILEEXTRACT_CLASS_ID);
  ScriptCall c{call, answer, "SkinFileExtract"};
  const char *text = nullptr;
  switch (ApiGen_GetMethod(call, c.class_name, &c.method)) {
  case ApiGen_MethodHash("setFilename"):
    if (!c.Str("filename", &text)) return false;
    SkinFileExtract_SetFilename(extract, text);
    return c.ReturnBool(true);
  case ApiGen_MethodHash("getFilename"):
    return c.ReturnString(extract->filename);
  case ApiGen_MethodHash("setOutputFilename"):
    if (!c.Str("outputFilename", &text)) return false;
    SkinFileExtract_SetOutputFilename(extract, text);
    return c.ReturnBool(true);
  case ApiGen_MethodHash("getOutputFilename"):
    return c.ReturnString(extract->output_filename);
  case ApiGen_MethodHash("start"):
    return c.ReturnBool(SkinFileExtract_Start(extract));
  case ApiGen_MethodHash("getBufferSize"):
    return c.ReturnInt(extract->length);
  case ApiGen_MethodHash("getBuffer"): {
    int64_t offset = 0;
    int32_t length = 0;
    if (!c.Int64("offset", &offset) || !c.Int("length", &length)) return false;
    const uint8_t *data = nullptr;
    int32_t count = 0;
    // A missing argument fails the call, whereas a range outside the data answers null, so a
    // script can read piece by piece until it gets null.
    if (!SkinFileExtract_GetData(extract, offset, length, &data, &count)) return c.ReturnNull();
    return c.ReturnBase64(data, count);
  }
  default:
    return false;
  }
}

void SkinFileExtract_ReleaseScript(void **user_context) {
  KVT_CHECK_POINTER(user_context);
  SkinFileExtract *extract = static_cast<SkinFileExtract *>(*user_context);
  SkinFileExtract_Release(&extract);
  *user_context = nullptr;
}

// Takes the first step after a script's start, which queues nothing itself. On an idle object it
// costs only the running check.
void SkinFileExtract_Process(void *user_context, void *, void *) {
  SkinFileExtract_Extract(static_cast<SkinFileExtract *>(user_context));
}

// ---- Task type ----------------------------------------------------------------------

namespace {

// Ties a workflow task to the one extractor it owns, from creation until DeleteTask.
struct SkinFileExtractTask {
  TaskHandler base;
  SkinFileExtract *extract;
  // True while OnPass is registered as a process observer.
  bool polling;
};

bool OnTaskStart(void *user, const char *, const char *, const char *, Dictionary *);

SkinFileExtractTask *AsTask(void *user) {
  return TaskLib_As<SkinFileExtractTask>(user, SKINFILEEXTRACTTASK_CLASS_ID);
}

void StopPolling(SkinFileExtractTask *self);

// Drives the extraction one step per pass until it is done. Observation stops before the task is
// completed, so no later pass can complete it again. A failed extraction adds an error and still
// completes the task, which would otherwise never end.
bool OnPass(void *user, const char *, const char *, const char *, Dictionary *) {
  SkinFileExtractTask *self = AsTask(user);
  SkinFileExtract_Extract(self->extract);
  if (!SkinFileExtract_IsDone(self->extract)) return true;
  StopPolling(self);
  if (!SkinFileExtract_IsSuccessful(self->extract))
    Task_AddError(self->base.task, "Platform_Error_AccessInvalid");
  Task_Complete(self->base.task, nullptr);
  return true;
}

// Can be called repeatedly, as both OnPass and DeleteTask do; the flag lets only the first call
// remove the observer. The ID, object and function must match those given when it was added.
void StopPolling(SkinFileExtractTask *self) {
  if (!self->polling) return;
  self->polling = false;
  NotificationCenter_RemoveProcessObserver(self->base.task->header.InstanceId, self, OnPass);
}

void DeleteTask(void *handler_address) {
  KVT_CHECK_POINTER(handler_address);
  SkinFileExtractTask *self = AsTask(*static_cast<void **>(handler_address));
  // The observer holds a bare pointer to this handler, so it has to go before the handler is
  // freed.
  StopPolling(self);
  SkinFileExtract_Release(&self->extract);
  TaskLib_DeleteHandler(handler_address, SKINFILEEXTRACTTASK_CLASS_ID, OnTaskStart);
}

// The argument, macro-expanded and then expanded as a path; false when it
// does not fit (a cut path is never written).
bool ReadPath(Task *task, const char *key, char *out) {
  char raw[SKINFILEEXTRACT_PATH_SIZE];
  return Task_GetArgString(task, key, raw, sizeof(raw)) &&
         Path_Expand(raw, out, SKINFILEEXTRACT_PATH_SIZE);
}

// Checks the arguments, prepares the extractor and leaves the copying to OnPass. It returns true
// for bad arguments as well; those are reported by failing the task.
bool OnTaskStart(void *user, const char *, const char *, const char *, Dictionary *) {
  SkinFileExtractTask *self = AsTask(user);
  Task *task = self->base.task;
  for (const char *key : {"path", "outputPath"})
    if (!Task_HasArg(task, key)) return TaskLib_FailMissing(task, key), true;
  char path[SKINFILEEXTRACT_PATH_SIZE];
  char output[SKINFILEEXTRACT_PATH_SIZE];
  if (!ReadPath(task, "path", path) || !ReadPath(task, "outputPath", output)) {
    Task_Log(task, "\"path\" or \"outputPath\" argument is not usable");
    return TaskLib_Fail(task, "Task_Error_InvalidArg"), true;
  }
  const char *name = nullptr;
  // When the output is an existing directory, the source's own name is added: "/tmp/out" and
  // "pages/a.html" give "/tmp/out/a.html". A path without a last name leaves the output as it is.
  if (File_IsDirectoryNoFollow(output) && Path_FindName(path, &name) && name != nullptr &&
      name[0] != '\0') {
    size_t used = strlen(output);
    const char *slash = used > 0 && output[used - 1] == '/' ? "" : "/";
    char joined[SKINFILEEXTRACT_PATH_SIZE];
    int length = snprintf(joined, sizeof(joined), "%s%s%s", output, slash, name);
    // snprintf returns the length the full text needs, so a value of the buffer size or more means
    // the joined path was cut.
    if (length < 0 || length >= static_cast<int>(sizeof(joined))) {
      Task_Log(task, "\"outputPath\" argument is not usable");
      return TaskLib_Fail(task, "Task_Error_InvalidArg"), true;
    }
    // Joined in a separate buffer because output is also an input of the snprintf, which must not
    // overlap its destination. The added 1 copies the terminating zero.
    memcpy(output, joined, static_cast<size_t>(length) + 1);
  }
  SkinFileExtract_Reset(self->extract);
  SkinFileExtract_SetFilename(self->extract, path);
  SkinFileExtract_SetOutputFilename(self->extract, output);
  SkinFileExtract_Start(self->extract);
  Task_ReportStatusString(task, "path", path);
  Task_ReportStatusString(task, "outputPath", output);
  self->polling = true;
  NotificationCenter_AddProcessObserver(task->header.InstanceId, self, OnPass);
  return true;
}

} // namespace

// The workflow's table of task types reaches the skin's creator through its slot.
static const bool g_task_type_installed =
    (TaskTypeSlot_SetSkinFileExtract(SkinFileExtractTask_Create), true);

void *SkinFileExtractTask_Create(Task *task) {
  SkinFileExtractTask *self = TASKLIB_CREATE(SkinFileExtractTask, SKINFILEEXTRACTTASK_CLASS_ID,
                                             DeleteTask, task, OnTaskStart);
  self->extract = SkinFileExtract_Create();
  return self;
}

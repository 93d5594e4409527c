// Pipe objects over the platform pipes, their stream slots, the read
// notifications of the process tick and the "KVT.Pipe" script class.
#include "core/pipe.h"

#include <cstring>

#include "core/apigen.h"
#include "core/base64.h"
#include "core/core-class.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/str.h"

static const char kModule[] = "core/pipe";

struct Pipe {
  ClassObject header;
  Stream stream;
  char name[PIPE_NAME_SIZE];
  PlatformPipe *platform_pipe;
  int32_t buffer_size;
  bool wait_mode; // always clear: a Pipe never blocks its thread
  bool open_existing;
  bool parent_reads;
};

// ---- Stream slots ----------------------------------------------------------------------

namespace {

// The stream contract counts a call that moved no byte as a failure, so that
// copy loops end on a pipe with nothing waiting.
bool Pipe_StreamPeek(void *self, void *buffer, int32_t length, int32_t *got) {
  return Pipe_Peek(static_cast<Pipe *>(self), buffer, length, got) && *got > 0;
}

bool Pipe_StreamWrite(void *self, const void *data, int32_t length, int32_t *written) {
  return Pipe_Write(static_cast<Pipe *>(self), data, length, written) && *written > 0;
}

bool Pipe_StreamRead(void *self, void *buffer, int32_t length, int32_t *got) {
  return Pipe_Read(static_cast<Pipe *>(self), buffer, length, got) && *got > 0;
}

bool Pipe_StreamFlush(void *self) { return Pipe_Flush(static_cast<Pipe *>(self)); }

bool Pipe_StreamIsOpen(void *self) { return Pipe_IsOpen(static_cast<Pipe *>(self)); }

bool Pipe_StreamClose(void *self) { return Pipe_Close(static_cast<Pipe *>(self)); }

// Peek, write, read, flush, is-open and close; no asynchronous operations,
// seek, tell or size.
const StreamInterface kPipeStreamInterface = {
    Pipe_StreamPeek,  Pipe_StreamWrite, nullptr, Pipe_StreamRead,   nullptr,          nullptr,
    Pipe_StreamFlush, nullptr,          nullptr, Pipe_StreamIsOpen, Pipe_StreamClose,
};
} // namespace

// ---- Life -----------------------------------------------------------------------------

static void Pipe_Destroy(void *object_address) {
  Pipe **address = static_cast<Pipe **>(object_address);
  Pipe *self = *address;
  KVT_CHECK_CLASS(self, PIPE_CLASS_ID);
  Class_UntrackInstance(self);
  Pipe_Close(self);
  self->header.ClassId = 0;
  KVT_FREE(self);
  *address = nullptr;
}

Pipe *Pipe_Create() {
  Pipe *self = KVT_CLASS_CREATE(Pipe, PIPE_CLASS_ID, Pipe_Destroy);
  self->stream.self = self;
  self->stream.ops = &kPipeStreamInterface;
  self->parent_reads = true;
  Class_GenerateInstanceId(self->header.InstanceId);
  Class_TrackInstance(self);
  return self;
}

Pipe *Pipe_AddRef(Pipe *pipe) {
  KVT_CHECK_CLASS(pipe, PIPE_CLASS_ID);
  return static_cast<Pipe *>(Class_AddRef(pipe));
}

int32_t Pipe_Delete(Pipe **pipe) {
  KVT_CHECK_POINTER(pipe);
  KVT_CHECK_CLASS(*pipe, PIPE_CLASS_ID);
  return Class_Release(pipe);
}

bool Pipe_IsPipe(const void *object) {
  return object != nullptr && static_cast<const ClassObject *>(object)->ClassId == PIPE_CLASS_ID;
}

// ---- Settings ----------------------------------------------------------------------------

bool Pipe_SetName(Pipe *pipe, const char *name) {
  KVT_CHECK_CLASS(pipe, PIPE_CLASS_ID);
  KVT_CHECK_POINTER(name);
  if (static_cast<int32_t>(strlen(name)) >= PIPE_NAME_SIZE) return false;
  String_Copy(pipe->name, name, PIPE_NAME_SIZE);
  return true;
}

const char *Pipe_GetName(Pipe *pipe) {
  KVT_CHECK_CLASS(pipe, PIPE_CLASS_ID);
  return pipe->name;
}

bool Pipe_SetBufferSize(Pipe *pipe, int32_t size) {
  KVT_CHECK_CLASS(pipe, PIPE_CLASS_ID);
  if (size < 1) return false;
  pipe->buffer_size = size;
  return true;
}

int32_t Pipe_GetBufferSize(Pipe *pipe) {
  KVT_CHECK_CLASS(pipe, PIPE_CLASS_ID);
  return pipe->buffer_size;
}

bool Pipe_SetOpenExisting(Pipe *pipe, bool open_existing) {
  KVT_CHECK_CLASS(pipe, PIPE_CLASS_ID);
  pipe->open_existing = open_existing;
  return true;
}

bool Pipe_GetOpenExisting(Pipe *pipe) {
  KVT_CHECK_CLASS(pipe, PIPE_CLASS_ID);
  return pipe->open_existing;
}

bool Pipe_SetReadNotify(Pipe *pipe, bool parent_reads) {
  KVT_CHECK_CLASS(pipe, PIPE_CLASS_ID);
  pipe->parent_reads = parent_reads;
  return true;
}

bool Pipe_GetReadNotify(Pipe *pipe) {
  KVT_CHECK_CLASS(pipe, PIPE_CLASS_ID);
  return pipe->parent_reads;
}

// ---- Opening and closing -------------------------------------------------------------------

bool Pipe_Open(Pipe *pipe) {
  KVT_CHECK_CLASS(pipe, PIPE_CLASS_ID);
  Pipe_Close(pipe);
  uint32_t flags = 0;
  if (pipe->wait_mode) flags |= PLATFORM_PIPE_WAIT;
  if (pipe->open_existing) flags |= PLATFORM_PIPE_OPEN_EXISTING;
  if (pipe->parent_reads) flags |= PLATFORM_PIPE_PARENT_READS;
  char full_name[PIPE_NAME_SIZE] = "";
  if (pipe->name[0] != '\0') {
    if (!Platform_GetPipePrefix(full_name, sizeof(full_name))) return false;
    // A full name that does not fit would be another pipe's name.
    if (String_Append(full_name, pipe->name, sizeof(full_name)) >= PIPE_NAME_SIZE) {
      Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
      return false;
    }
  }
  return PlatformPipe_Open(&pipe->platform_pipe, full_name, pipe->buffer_size, flags);
}

bool Pipe_Reopen(Pipe *pipe) { return Pipe_Open(pipe); }

bool Pipe_Close(Pipe *pipe) {
  KVT_CHECK_CLASS(pipe, PIPE_CLASS_ID);
  return PlatformPipe_Delete(&pipe->platform_pipe);
}

bool Pipe_IsOpen(Pipe *pipe) {
  KVT_CHECK_CLASS(pipe, PIPE_CLASS_ID);
  return pipe->platform_pipe != nullptr;
}

PlatformPipe *Pipe_GetPlatformPipe(Pipe *pipe) {
  KVT_CHECK_CLASS(pipe, PIPE_CLASS_ID);
  return pipe->platform_pipe;
}

Stream *Pipe_GetStream(Pipe *pipe) {
  KVT_CHECK_CLASS(pipe, PIPE_CLASS_ID);
  return &pipe->stream;
}

// ---- Bytes ---------------------------------------------------------------------------------

bool Pipe_Read(Pipe *pipe, void *buffer, int32_t size, int32_t *count) {
  KVT_CHECK_CLASS(pipe, PIPE_CLASS_ID);
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(count);
  *count = 0;
  if (pipe->platform_pipe == nullptr) return false;
  if (!PlatformPipe_Read(pipe->platform_pipe, buffer, size, count)) return false;
  if (*count < size) static_cast<char *>(buffer)[*count] = '\0';
  return true;
}

bool Pipe_Peek(Pipe *pipe, void *buffer, int32_t size, int32_t *count) {
  KVT_CHECK_CLASS(pipe, PIPE_CLASS_ID);
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(count);
  *count = 0;
  if (pipe->platform_pipe == nullptr) return false;
  if (!PlatformPipe_GetAvailable(pipe->platform_pipe, buffer, size, count)) return false;
  if (*count < size) static_cast<char *>(buffer)[*count] = '\0';
  return true;
}

bool Pipe_Write(Pipe *pipe, const void *data, int32_t size, int32_t *count) {
  KVT_CHECK_CLASS(pipe, PIPE_CLASS_ID);
  KVT_CHECK_POINTER(data);
  KVT_CHECK_POINTER(count);
  *count = 0;
  if (pipe->platform_pipe == nullptr) return false;
  return PlatformPipe_Write(pipe->platform_pipe, data, size, count);
}

bool Pipe_Flush(Pipe *pipe) {
  KVT_CHECK_CLASS(pipe, PIPE_CLASS_ID);
  if (pipe->platform_pipe == nullptr) return false;
  return PlatformPipe_Flush(pipe->platform_pipe);
}

// ---- Notifications -------------------------------------------------------------------------

bool Pipe_FireRead(Pipe *pipe, const void *data, int32_t size) {
  KVT_CHECK_CLASS(pipe, PIPE_CLASS_ID);
  KVT_CHECK_POINTER(data);
  char text[4 * ((PIPE_READ_CHUNK + 2) / 3) + 1];
  int32_t length = 0;
  if (size > PIPE_READ_CHUNK || !Base64_Encode(data, size, text, sizeof(text), &length)) return false;
  Dictionary *info = Dictionary_Create();
  Dictionary_SetString(info, "buffer", text);
  // An observer may release the pipe; it lives until the report is done.
  Pipe_AddRef(pipe);
  bool fired = NotificationCenter_Fire("Pipe", "Read", pipe->header.InstanceId, info);
  Pipe_Delete(&pipe);
  Dictionary_Release(&info);
  return fired;
}

bool Pipe_Process(Pipe *pipe) {
  KVT_CHECK_CLASS(pipe, PIPE_CLASS_ID);
  if (!pipe->parent_reads) return true;
  uint8_t buffer[PIPE_READ_CHUNK + 1];
  int32_t count = 0;
  if (Pipe_Read(pipe, buffer, PIPE_READ_CHUNK, &count) && count > 0)
    Pipe_FireRead(pipe, buffer, count);
  return true;
}

// ---- Script class "KVT.Pipe" ---------------------------------------------------------------

bool ApiGen_InvokePipe(void *user_context, Dictionary *call, Dictionary *answer) {
  static const char kClass[] = "Pipe";
  KVT_CHECK_POINTER(call);
  KVT_CHECK_POINTER(answer);
  Pipe *pipe = static_cast<Pipe *>(user_context);
  KVT_CHECK_CLASS(pipe, PIPE_CLASS_ID);
  const char *method = nullptr;
  switch (ApiGen_GetMethod(call, kClass, &method)) {
  case ApiGen_MethodHash("setOpenExisting"): {
    bool open_existing = false;
    if (!ApiGen_GetBoolParameter(call, kClass, method, "openExisting", false, &open_existing))
      return false;
    Dictionary_SetBoolean(answer, "returnValue", Pipe_SetOpenExisting(pipe, open_existing));
    return true;
  }
  case ApiGen_MethodHash("getName"):
    Dictionary_SetString(answer, "returnValue", Pipe_GetName(pipe));
    return true;
  case ApiGen_MethodHash("write"): {
    const char *text = nullptr;
    if (!ApiGen_GetStringParameter(call, kClass, method, "buffer", false, &text)) return false;
    ApiGenBuffer data = {};
    if (!ApiGen_DecodeBase64(text, &data)) return false;
    int32_t written = 0;
    Pipe_Write(pipe, data.data, data.size, &written);
    ApiGen_FreeBuffer(&data);
    Dictionary_SetInt64(answer, "returnValue", written);
    return true;
  }
  case ApiGen_MethodHash("setBufferSize"): {
    int32_t size = 0;
    if (!ApiGen_GetIntParameter(call, kClass, method, "bufferSize", false, &size)) return false;
    Dictionary_SetBoolean(answer, "returnValue", Pipe_SetBufferSize(pipe, size));
    return true;
  }
  case ApiGen_MethodHash("start"):
    Dictionary_SetBoolean(answer, "returnValue", Pipe_Reopen(pipe));
    return true;
  case ApiGen_MethodHash("getOpenExisting"):
    Dictionary_SetBoolean(answer, "returnValue", Pipe_GetOpenExisting(pipe));
    return true;
  case ApiGen_MethodHash("setName"): {
    const char *name = nullptr;
    if (!ApiGen_GetStringParameter(call, kClass, method, "name", false, &name)) return false;
    Dictionary_SetBoolean(answer, "returnValue", Pipe_SetName(pipe, name));
    return true;
  }
  case ApiGen_MethodHash("getBufferSize"):
    Dictionary_SetInt64(answer, "returnValue", Pipe_GetBufferSize(pipe));
    return true;
  default:
    return false;
  }
}

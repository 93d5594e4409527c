// TextFileReader: a file handed to the page chunk by chunk.
#include "skin/textfilereader.h"

#include "core/core-class.h"
#include "core/core.h"
#include "core/coreinterop-internal.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/notification.h"
#include "core/str.h"
#include "skin/scriptobject.h"

// Names this module as "skin/textfilereader".
static const char kModule[] = "skin/textfilereader";

// The file object lives as long as the reader, while the text buffer is made anew by each Start
// that opens the file. Notifications are fired with header.InstanceId, which ties them to one
// reader.
struct TextFileReader {
  ClassObject header;
  ClassInfo info;
  File *file;
  char file_name[TEXTFILEREADER_PATH_SIZE];
  // Owned by the reader: allocated in Start, kept after the last chunk, and freed by the next
  // successful open or by Destroy.
  char *buffer;
  int32_t buffer_size;
  int64_t read;
  int64_t size;
};

static void TextFileReader_Destroy(void *object_address) {
  TextFileReader **address = static_cast<TextFileReader **>(object_address);
  TextFileReader *self = *address;
  KVT_CHECK_CLASS(self, TEXTFILEREADER_CLASS_ID);
  // Step is queued with a bare pointer to the reader, so a pending call has to be cancelled before
  // the memory goes; otherwise the queue would run it on a freed object. The nullptr queue matches
  // the one Step is posted to.
  EventQueue_Cancel(nullptr, self);
  Class_UntrackInstance(self);
  if (self->buffer != nullptr) KVT_FREE(self->buffer);
  if (File_IsOpen(self->file)) File_Close(self->file);
  File_Delete(&self->file);
  self->header.ClassId = 0;
  KVT_FREE(self);
  *address = nullptr;
}

TextFileReader *TextFileReader_Create() {
  TextFileReader *self =
      KVT_CLASS_CREATE(TextFileReader, TEXTFILEREADER_CLASS_ID, TextFileReader_Destroy);
  ScriptObject_InitLog(&self->info, self, "TextFileReader");
  self->file = File_Create();
  File_SetRetries(self->file, 1);
  self->buffer_size = TEXTFILEREADER_DEFAULT_BUFFER_SIZE;
  // The id must exist before Start can fire anything, since it is passed along with "Start",
  // "Read" and "Complete".
  Class_GenerateInstanceId(self->header.InstanceId);
  Class_TrackInstance(self);
  return self;
}

bool TextFileReader_Release(TextFileReader **reader) {
  return KVT_RELEASE_CLASS(reader, TEXTFILEREADER_CLASS_ID);
}

bool TextFileReader_SetFileName(TextFileReader *reader, const char *path) {
  KVT_CHECK_CLASS(reader, TEXTFILEREADER_CLASS_ID);
  KVT_CHECK_POINTER(path);
  // With a 1024-byte field, a path of up to 1023 bytes fits beside its terminator. A longer one
  // empties the name rather than leaving a cut path that could point to another file, and the
  // earlier name is lost as well.
  if (String_Copy(reader->file_name, path, TEXTFILEREADER_PATH_SIZE) < TEXTFILEREADER_PATH_SIZE)
    return true;
  reader->file_name[0] = '\0';
  return false;
}

const char *TextFileReader_GetFileName(TextFileReader *reader) {
  KVT_CHECK_CLASS(reader, TEXTFILEREADER_CLASS_ID);
  return reader->file_name;
}

bool TextFileReader_SetBufferSize(TextFileReader *reader, int32_t size) {
  KVT_CHECK_CLASS(reader, TEXTFILEREADER_CLASS_ID);
  if (size < 1) return false;
  reader->buffer_size = size;
  return true;
}

int32_t TextFileReader_GetBufferSize(TextFileReader *reader) {
  KVT_CHECK_CLASS(reader, TEXTFILEREADER_CLASS_ID);
  return reader->buffer_size;
}

int64_t TextFileReader_GetFileSize(TextFileReader *reader) {
  KVT_CHECK_CLASS(reader, TEXTFILEREADER_CLASS_ID);
  return reader->size;
}

int64_t TextFileReader_GetBytesLeft(TextFileReader *reader) {
  KVT_CHECK_CLASS(reader, TEXTFILEREADER_CLASS_ID);
  return reader->size - reader->read;
}

// Reached from Start when the name is empty or the open fails, and from Step when a read brings
// nothing more.
static void TextFileReader_FireComplete(TextFileReader *self, bool successful) {
  NotificationCenter_FireAfterDelayWithJSON("TextFileReader", "Complete", self->header.InstanceId,
                                            0, "{\"successful\":%s}",
                                            successful ? "true" : "false");
}

// Delivers one chunk and posts itself again, so other work on the queue gets its turn between
// chunks. With the default size of 4096, a 10000-byte file read in full chunks arrives as 4095,
// 4095 and 1810 bytes, and one further step finds the end.
static void TextFileReader_Step(void *context, void *) {
  TextFileReader *self = static_cast<TextFileReader *>(context);
  KVT_CHECK_CLASS(self, TEXTFILEREADER_CLASS_ID);
  if (!File_IsOpen(self->file) || self->buffer == nullptr) return;
  int32_t got = 0;
  // One byte stays free for the terminator written at buffer[got]. A size of 1 leaves no room for
  // text, so the read is skipped and got stays 0.
  if (self->buffer_size > 1) File_Read(self->file, self->buffer, self->buffer_size - 1, &got);
  if (got > 0) {
    self->buffer[got] = '\0';
    Dictionary *info = Dictionary_Create();
    Dictionary_SetString(info, "text", self->buffer);
    NotificationCenter_FireAfterDelay("TextFileReader", "Read", self->header.InstanceId, 0, info);
    // Gives up the reference from Dictionary_Create; this function does not touch info afterwards.
    Dictionary_Release(&info);
    self->read += got;
    EventQueue_PostCallOnce(nullptr, self, TextFileReader_Step);
    return;
  }
  // Nothing read means either the end of the file or an error, and only the error code tells them
  // apart. It is fetched before the close, while it still belongs to the read. Zero makes
  // "Complete" successful; other codes make it false, and positive ones are also logged.
  int32_t code = File_GetLastError(self->file);
  if (code > 0)
    ScriptObject_Print(&self->info, "Failed to read from text file (%s) (%d).", self->file_name,
                       code);
  File_Close(self->file);
  TextFileReader_FireComplete(self, code == 0);
}

bool TextFileReader_Start(TextFileReader *reader) {
  KVT_CHECK_CLASS(reader, TEXTFILEREADER_CLASS_ID);
  TextFileReader *self = reader;
  // A run is in progress, so this call neither restarts it nor fires a notification; the running
  // one carries on.
  if (File_IsOpen(self->file)) {
    ScriptObject_Print(&self->info, "Trying to start an already open file (%s).", self->file_name);
    return true;
  }
  if (self->file_name[0] == '\0') {
    ScriptObject_Print(&self->info, "Filename is empty.");
    TextFileReader_FireComplete(self, false);
    return true;
  }
  if (!File_Open(self->file, self->file_name, FILE_MODE_READ | FILE_MODE_SHARED_READ)) {
    TextFileReader_FireComplete(self, false);
    return true;
  }
  // The buffer of an earlier run is replaced because buffer_size may have been changed since it
  // was allocated.
  if (self->buffer != nullptr) KVT_FREE(self->buffer);
  self->buffer = static_cast<char *>(KVT_ALLOC(self->buffer_size, MEMORY_ZERO));
  int64_t size = 0;
  File_GetSize(self->file, &size);
  self->size = size;
  // Fired before the first Step is posted, so "Start" is issued ahead of any "Read".
  NotificationCenter_FireAfterDelay("TextFileReader", "Start", self->header.InstanceId, 0, nullptr);
  EventQueue_PostCallOnce(nullptr, self, TextFileReader_Step);
  return true;
}

// Script entry point: picks the method by hash, and false means an unknown method or a parameter
// that could not be fetched. The hashes are case labels, so two names with the same hash would not
// compile.
bool TextFileReader_Invoke(void *user_context, Dictionary *call, Dictionary *answer) {
  KVT_CHECK_POINTER(call);
  KVT_CHECK_POINTER(answer);
  TextFileReader *reader = static_cast<TextFileReader *>(user_context);
  KVT_CHECK_CLASS(reader, TEXTFILEREADER_CLASS_ID);
  ScriptCall c{call, answer, "TextFileReader"};
  const char *text = nullptr;
  int32_t number = 0;
  switch (ApiGen_GetMethod(call, c.class_name, &c.method)) {
  case ApiGen_MethodHash("setFileName"):
    if (!c.Str("fileName", &text)) return false;
    // The page gets true even for a path that is too long; the name is then empty, and a later
    // start ends in "Complete" with false.
    TextFileReader_SetFileName(reader, text);
    return c.ReturnBool(true);
  case ApiGen_MethodHash("getFileName"):
    return c.ReturnString(reader->file_name);
  case ApiGen_MethodHash("setBufferSize"):
    if (!c.Int("bufferSize", &number)) return false;
    return c.ReturnBool(TextFileReader_SetBufferSize(reader, number));
  case ApiGen_MethodHash("getBufferSize"):
    return c.ReturnInt(reader->buffer_size);
  case ApiGen_MethodHash("start"):
    return c.ReturnBool(TextFileReader_Start(reader));
  case ApiGen_MethodHash("getFileSize"):
    return c.ReturnInt(reader->size);
  case ApiGen_MethodHash("getBytesLeft"):
    return c.ReturnInt(TextFileReader_GetBytesLeft(reader));
  default:
    return false;
  }
}

// Gives back the script object's reference through a typed local, then clears the caller's slot so
// it cannot be used again.
void TextFileReader_ReleaseScript(void **user_context) {
  KVT_CHECK_POINTER(user_context);
  TextFileReader *reader = static_cast<TextFileReader *>(*user_context);
  TextFileReader_Release(&reader);
  *user_context = nullptr;
}

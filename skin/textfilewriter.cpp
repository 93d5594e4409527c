// TextFileWriter: texts written into a file from its start.
#include "skin/textfilewriter.h"

#include <cstring>

#include "core/core-class.h"
#include "core/core.h"
#include "core/coreinterop-internal.h"
#include "core/file.h"

static const char kModule[] = "skin/textfilewriter";

// Holds no text of its own: each write goes straight to the file object, which also keeps the
// current position.
struct TextFileWriter {
  ClassObject header;
  File *file;
};

static void TextFileWriter_Destroy(void *object_address) {
  TextFileWriter **address = static_cast<TextFileWriter **>(object_address);
  TextFileWriter *self = *address;
  KVT_CHECK_CLASS(self, TEXTFILEWRITER_CLASS_ID);
  Class_UntrackInstance(self);
  // Closes without File_Truncate, so a writer released while open leaves the old bytes behind its
  // last write in place. Only TextFileWriter_Close cuts them off.
  if (File_IsOpen(self->file)) File_Close(self->file);
  File_Delete(&self->file);
  self->header.ClassId = 0;
  KVT_FREE(self);
  *address = nullptr;
}

TextFileWriter *TextFileWriter_Create() {
  TextFileWriter *self =
      KVT_CLASS_CREATE(TextFileWriter, TEXTFILEWRITER_CLASS_ID, TextFileWriter_Destroy);
  self->file = File_Create();
  // Set once here, as the same file object serves every later Open.
  File_SetRetries(self->file, 1);
  Class_GenerateInstanceId(self->header.InstanceId);
  Class_TrackInstance(self);
  return self;
}

bool TextFileWriter_Release(TextFileWriter **writer) {
  return KVT_RELEASE_CLASS(writer, TEXTFILEWRITER_CLASS_ID);
}

bool TextFileWriter_Open(TextFileWriter *writer, const char *path) {
  KVT_CHECK_CLASS(writer, TEXTFILEWRITER_CLASS_ID);
  KVT_CHECK_POINTER(path);
  if (File_IsOpen(writer->file)) File_Close(writer->file);
  return File_Open(writer->file, path, FILE_MODE_WRITE);
}

// Lead bytes only: continuation bytes (10xxxxxx) belong to the character
// before them.
static int64_t CountCharacters(const char *text, int32_t length) {
  // For the bytes C3 A9 21 (an accented e and an exclamation mark) the masked values are C0, 80
  // and 00, so two characters are counted.
  int64_t count = 0;
  for (int32_t i = 0; i < length; i++)
    if ((static_cast<uint8_t>(text[i]) & 0xC0) != 0x80) count++;
  return count;
}

int64_t TextFileWriter_Write(TextFileWriter *writer, const char *text) {
  KVT_CHECK_CLASS(writer, TEXTFILEWRITER_CLASS_ID);
  KVT_CHECK_POINTER(text);
  size_t length = strlen(text);
  // File_Write takes a 32-bit length, so a longer text is refused whole instead of being narrowed.
  // A closed file and an empty text give 0 too, so 0 alone does not tell a caller what happened.
  if (!File_IsOpen(writer->file) || length == 0 || length > INT32_MAX) return 0;
  int32_t put = 0;
  File_Write(writer->file, text, static_cast<int32_t>(length), &put);
  // Counts over put, not length, so a short write reports only what reached the file. A character
  // whose lead byte was written counts even if its remaining bytes were not.
  return put > 0 ? CountCharacters(text, put) : 0;
}

bool TextFileWriter_Close(TextFileWriter *writer) {
  KVT_CHECK_CLASS(writer, TEXTFILEWRITER_CLASS_ID);
  if (!File_IsOpen(writer->file)) return false;
  // The cut needs the file still open and its position still at the end of the last write, so it
  // has to come before the close. The returned value is that of File_Close alone.
  File_Truncate(writer->file);
  return File_Close(writer->file);
}

// Dispatches by method hash like the reader's entry point. A false return means the call itself
// was not accepted, whereas a failed open or close is a true return carrying false as the answer.
bool TextFileWriter_Invoke(void *user_context, Dictionary *call, Dictionary *answer) {
  KVT_CHECK_POINTER(call);
  KVT_CHECK_POINTER(answer);
  TextFileWriter *writer = static_cast<TextFileWriter *>(user_context);
  KVT_CHECK_CLASS(writer, TEXTFILEWRITER_CLASS_ID);
  ScriptCall c{call, answer, "TextFileWriter"};
  const char *text = nullptr;
  switch (ApiGen_GetMethod(call, c.class_name, &c.method)) {
  case ApiGen_MethodHash("open"):
    if (!c.Str("path", &text)) return false;
    return c.ReturnBool(TextFileWriter_Open(writer, text));
  case ApiGen_MethodHash("write"):
    if (!c.Str("value", &text)) return false;
    return c.ReturnInt(TextFileWriter_Write(writer, text));
  case ApiGen_MethodHash("close"):
    return c.ReturnBool(TextFileWriter_Close(writer));
  default:
    return false;
  }
}

// Drops one reference; the file is closed here only if that was the last one and the page had not
// closed it.
void TextFileWriter_ReleaseScript(void **user_context) {
  KVT_CHECK_POINTER(user_context);
  TextFileWriter *writer = static_cast<TextFileWriter *>(*user_context);
  TextFileWriter_Release(&writer);
  *user_context = nullptr;
}

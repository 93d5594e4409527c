// TextFileReader: the script class "KVT.TextFileReader". Reads a file in
// chunks of at most bufferSize - 1 bytes, one chunk per run of the main
// thread's "Global" queue, and hands each to the page as
// ("TextFileReader", "Read") {"text"}, between a "Start" and a
// "Complete" {"successful"}. The chunks are the file's bytes as they come.
#pragma once

#include <cstdint>

struct Dictionary;
struct TextFileReader;

enum : uint32_t { TEXTFILEREADER_CLASS_ID = 0xd5bb582b };
enum : int32_t {
  TEXTFILEREADER_PATH_SIZE = 1024,
  TEXTFILEREADER_DEFAULT_BUFFER_SIZE = 4096,
};

TextFileReader *TextFileReader_Create();
// The last release drops the queued read steps and closes the file.
bool TextFileReader_Release(TextFileReader **reader);
bool TextFileReader_SetFileName(TextFileReader *reader, const char *path);
const char *TextFileReader_GetFileName(TextFileReader *reader);
// Values below 1 are refused (false) and the old size stays.
bool TextFileReader_SetBufferSize(TextFileReader *reader, int32_t size);
int32_t TextFileReader_GetBufferSize(TextFileReader *reader);
// Always true; failures end in "Complete" {false}.
bool TextFileReader_Start(TextFileReader *reader);
// The file's size when it was opened, and that size less what was delivered.
int64_t TextFileReader_GetFileSize(TextFileReader *reader);
int64_t TextFileReader_GetBytesLeft(TextFileReader *reader);

bool TextFileReader_Invoke(void *user_context, Dictionary *call, Dictionary *answer);
void TextFileReader_ReleaseScript(void **user_context);

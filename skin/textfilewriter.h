// TextFileWriter: the script class "KVT.TextFileWriter". Opens a file for
// writing from its start (created when missing, never truncated on open),
// writes texts at the current position, and cuts the file there on close,
// so a shorter text over a longer file leaves exactly the new text.
#pragma once

#include <cstdint>

struct Dictionary;
struct TextFileWriter;

enum : uint32_t { TEXTFILEWRITER_CLASS_ID = 0x75c2fcf6 };

TextFileWriter *TextFileWriter_Create();
bool TextFileWriter_Release(TextFileWriter **writer);
// One open attempt; an open file is closed first (without a cut).
bool TextFileWriter_Open(TextFileWriter *writer, const char *path);
// The UTF-8 characters contained in the bytes actually written.
int64_t TextFileWriter_Write(TextFileWriter *writer, const char *text);
// Cuts the file at the current position and closes it; false when not open.
bool TextFileWriter_Close(TextFileWriter *writer);

bool TextFileWriter_Invoke(void *user_context, Dictionary *call, Dictionary *answer);
void TextFileWriter_ReleaseScript(void **user_context);

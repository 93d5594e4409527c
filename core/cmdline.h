// The process's command line: stored once as UTF-8 text and read by everyone,
// with a quote-aware tokenizer and the "--name[=value]" option look-up.
//
// Every function that takes a text accepts NULL for the stored line. Option
// names are matched without regard to ASCII case. Missing buffers or out
// pointers end the process with "Pointer is NULL".
#pragma once

#include <cstdint>

// Size of the stored line, bytes including the NUL.
enum { COMMAND_LINE_SIZE = 4096 };

// ---- The store -------------------------------------------------------------

// Converts UTF-16 text to UTF-8 and stores it (CommandLine_Init).
void CommandLine_InitW(const char16_t *text);
// Joins an argv array into the stored line so that the tokenizer gives back
// each argument unchanged: arguments that are empty or hold blanks, quotes
// or backslashes are written in double quotes with '"' and '\' escaped.
// Arguments that no longer fit are left out, with all that follow them.
void CommandLine_InitArgv(int argc, char **argv);
// Stores the text (cut at 4095 bytes, never inside a token) and builds the
// token array. A second call without CommandLine_Uninit aborts.
void CommandLine_Init(const char *text);
// Frees the token array; aborts when the store was not initialised.
void CommandLine_Uninit();
const char *CommandLine_Get();
// Appends text, with a blank first when the line is not empty and does not
// end with one; a token that no longer fits is left out whole.
void CommandLine_Append(const char *text);

// ---- Options ---------------------------------------------------------------

// True when some token is "--name", "--name=..." or "--name ...".
bool CommandLine_HasOption(const char *text, const char *name);
// The value of the first "--name=value" token, unquoted. False, with an empty
// buffer, when there is none or when the value does not fit.
bool CommandLine_GetOption(const char *text, const char *name, char *buffer, int32_t size);
// For an argument starting with "--": the text after the dashes up to the
// first blank or '='.
bool CommandLine_GetOptionName(const char *argument, char *buffer, int32_t size);
// The unquoted text after the argument's first '=' (leading "--" skipped).
bool CommandLine_GetOptionValue(const char *argument, char *buffer, int32_t size);
// Points value just after the argument's first '='.
bool CommandLine_FindOptionValue(const char *argument, const char **value);

// ---- Tokens ----------------------------------------------------------------

int32_t CommandLine_GetArgumentCount(const char *text);
// Token index (from 0), unquoted. False, with an empty buffer, when there is
// no such token or it does not fit.
bool CommandLine_GetArgument(const char *text, int32_t index, char *buffer, int32_t size);
// Where token index starts; for a quoted token, its opening quote.
bool CommandLine_GetArgumentPosition(const char *text, int32_t index, const char **position);
// The tokenizer: finds token index (from 0); start and end (exclusive) bound
// its text, without the quotes of a quoted token. count (may be NULL)
// receives the number of tokens seen; index 9999 counts them all.
bool CommandLine_NextToken(const char *text, int32_t index, int32_t *count, const char **start,
                           const char **end);
// Copies a token without its outer quotes; inside double quotes \" \$ \\ \`
// stand for the second character. Always terminates; false for a size below
// 1 and when the token does not fit (the buffer is then left empty).
bool CommandLine_CopyUnquoted(const char *start, const char *end, char *buffer, int32_t size);
// An array of unquoted token copies ending with NULL; free it with
// CommandLine_FreeArgv.
void CommandLine_BuildArgv(const char *text, int32_t *count, char ***array);
void CommandLine_FreeArgv(int32_t *count, char ***array);
// The token array of the stored line (NULL before CommandLine_Init).
char **CommandLine_GetArgv(int32_t *count);

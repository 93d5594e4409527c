// The command-line store and its tokenizer.
#include "core/cmdline.h"

#include <cstring>
#include <string>

#include "core/core.h"
#include "core/str.h"
#include "core/strw.h"

static const char kModule[] = "core/cmdline";

// Written only during start-up on the main thread, read by everyone after.
static char g_command_line[COMMAND_LINE_SIZE];
static char **g_argv; // the tokens of the stored line; its presence marks the store as initialised
static int32_t g_argc;

// A token found by ScanToken.
struct CmdToken {
  const char *start; // first byte of the token's text (after an opening quote)
  const char *end;   // exclusive; at the closing quote of a quoted token
  const char *next;  // right behind the byte that ended the token
  char opener;       // the quote that opened the token, or 0
  bool closed;       // the opening quote found its partner
};

static inline bool CmdLine_IsBlank(char c) {
  return static_cast<unsigned char>(c) >= 1 && static_cast<unsigned char>(c) <= 32;
}

static inline bool CmdLine_IsQuote(char c) { return c == '"' || c == '\''; }

static inline char CmdLine_Fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// Finds the next token at or after p (scanning from "between tokens").
// False when only blanks remain.
static bool CmdLine_ScanToken(const char *p, CmdToken *token) {
  while (CmdLine_IsBlank(*p)) p++;
  if (*p == '\0') return false;

  token->opener = 0;
  token->closed = false;
  if (CmdLine_IsQuote(*p)) {
    // A token enclosed in quotes: only the same quote, not escaped, closes it.
    char quote = *p++;
    token->opener = quote;
    token->start = p;
    while (*p != '\0' && *p != quote) {
      if (*p == '\\' && p[1] != '\0') p++;
      p++;
    }
    token->end = p;
    token->closed = (*p == quote);
    token->next = token->closed ? p + 1 : p;
    return true;
  }

  token->start = p;
  bool after_equals = false; // just after an '=' met inside the plain token
  for (;;) {
    if (*p == '\0' || CmdLine_IsBlank(*p)) {
      token->end = p;
      token->next = (*p == '\0') ? p : p + 1;
      return true;
    }
    if (*p == '=') after_equals = !after_equals;
    else after_equals = false;
    if (after_equals && CmdLine_IsQuote(p[1])) {
      // A quoted value right after '=': the quotes stay part of the token.
      char quote = p[1];
      p += 2;
      while (*p != '\0' && *p != quote) {
        if (*p == '\\' && p[1] != '\0') p++;
        p++;
      }
      if (*p == quote) p++;
      token->end = p;
      token->next = p;
      return true;
    }
    p++;
  }
}

static const char *CmdLine_Text(const char *text) { return text ? text : g_command_line; }

// Finds token index the way CommandLine_NextToken counts them.
static bool CmdLine_FindToken(const char *text, int32_t index, int32_t *count, CmdToken *found) {
  int32_t seen = 0;
  bool ok = false;
  CmdToken token;
  for (const char *p = text; CmdLine_ScanToken(p, &token); p = token.next) {
    if (seen++ == index) {
      *found = token;
      ok = true;
      break;
    }
  }
  if (seen == 0 && *text != '\0') {
    // A text of blanks only is one token made of those blanks.
    seen = 1;
    if (index == 0) {
      found->start = text;
      found->end = text + strlen(text);
      found->next = found->end;
      found->opener = 0;
      found->closed = false;
      ok = true;
    }
  }
  if (count) *count = seen;
  return ok;
}

// Copies [start, end) without outer quotes into buffer; escapes are decoded
// when the text was opened by a double quote.
static bool CmdLine_Unquote(const char *start, const char *end, bool escapes, char *buffer,
                            int32_t size) {
  int32_t length = 0;
  bool fits = true;
  for (const char *p = start; p < end; p++) {
    char c = *p;
    if (escapes && c == '\\' && p + 1 < end &&
        (p[1] == '"' || p[1] == '$' || p[1] == '\\' || p[1] == '`')) {
      c = *++p;
    }
    if (length >= size - 1) {
      fits = false;
      break;
    }
    buffer[length++] = c;
  }
  // A cut token must never be acted on (it may be a path or a command).
  buffer[fits ? length : 0] = '\0';
  return fits;
}

bool CommandLine_CopyUnquoted(const char *start, const char *end, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(start);
  KVT_CHECK_POINTER(end);
  KVT_CHECK_POINTER(buffer);
  if (size < 1) return false;
  if (end < start) end = start;
  bool escapes = (end > start && *start == '"');
  if (end - start >= 2 && CmdLine_IsQuote(*start) && end[-1] == *start) {
    start++;
    end--;
  }
  return CmdLine_Unquote(start, end, escapes, buffer, size);
}

bool CommandLine_NextToken(const char *text, int32_t index, int32_t *count, const char **start,
                           const char **end) {
  KVT_CHECK_POINTER(start);
  KVT_CHECK_POINTER(end);
  CmdToken token;
  if (!CmdLine_FindToken(CmdLine_Text(text), index, count, &token)) return false;
  *start = token.start;
  *end = token.end;
  return true;
}

int32_t CommandLine_GetArgumentCount(const char *text) {
  int32_t count = 0;
  CmdToken token;
  CmdLine_FindToken(CmdLine_Text(text), 9999, &count, &token);
  return count;
}

// Copies a token as GetArgument gives it back: a token enclosed in quotes
// loses them (an unclosed one its opening quote), and inside double quotes
// the escapes are decoded.
static bool CmdLine_CopyToken(const CmdToken &token, char *buffer, int32_t size) {
  if (token.opener) return CmdLine_Unquote(token.start, token.end, token.opener == '"', buffer, size);
  return CommandLine_CopyUnquoted(token.start, token.end, buffer, size);
}

bool CommandLine_GetArgument(const char *text, int32_t index, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(buffer);
  if (size < 1) return false;
  buffer[0] = '\0';
  CmdToken token;
  if (!CmdLine_FindToken(CmdLine_Text(text), index, nullptr, &token)) return false;
  return CmdLine_CopyToken(token, buffer, size);
}

bool CommandLine_GetArgumentPosition(const char *text, int32_t index, const char **position) {
  KVT_CHECK_POINTER(position);
  CmdToken token;
  if (!CmdLine_FindToken(CmdLine_Text(text), index, nullptr, &token)) {
    *position = nullptr;
    return false;
  }
  *position = token.opener ? token.start - 1 : token.start;
  return true;
}

// True when the token is "--" followed by name and then its end, '=' or a blank.
// *after receives the position behind the name.
static bool CmdLine_TokenIsOption(const CmdToken &token, const char *name, const char **after) {
  size_t name_length = strlen(name);
  if (static_cast<size_t>(token.end - token.start) < 2 + name_length) return false;
  if (token.start[0] != '-' || token.start[1] != '-') return false;
  const char *p = token.start + 2;
  for (size_t i = 0; i < name_length; i++) {
    if (CmdLine_Fold(p[i]) != CmdLine_Fold(name[i])) return false;
  }
  p += name_length;
  *after = p;
  return p == token.end || *p == '=' || CmdLine_IsBlank(*p);
}

// Walks the tokens from the start of the text, each scan continuing right
// behind the byte that ended the previous token; the first token that is the
// option decides. with_value asks for the "--name=" form; *equals receives
// the position of its '='.
static bool CmdLine_FindOption(const char *text, const char *name, bool with_value,
                               CmdToken *found, const char **equals) {
  CmdToken token;
  for (const char *p = CmdLine_Text(text); CmdLine_ScanToken(p, &token); p = token.next) {
    const char *after = nullptr;
    if (!CmdLine_TokenIsOption(token, name, &after)) continue;
    if (with_value && (after == token.end || *after != '=')) continue;
    *found = token;
    if (equals) *equals = after;
    return true;
  }
  return false;
}

bool CommandLine_HasOption(const char *text, const char *name) {
  KVT_CHECK_POINTER(name);
  CmdToken token;
  return CmdLine_FindOption(text, name, false, &token, nullptr);
}

bool CommandLine_GetOption(const char *text, const char *name, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(buffer);
  if (size < 1) return false;
  buffer[0] = '\0';
  CmdToken token;
  const char *equals = nullptr;
  if (!CmdLine_FindOption(text, name, true, &token, &equals)) return false;
  const char *value = equals + 1;
  if (token.opener == '"') {
    // The whole option was written in double quotes ("--name=a b"): its
    // escapes apply to the value as they would to the token.
    return CmdLine_Unquote(value, token.end, true, buffer, size);
  }
  return CommandLine_CopyUnquoted(value, token.end, buffer, size);
}

bool CommandLine_GetOptionName(const char *argument, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(argument);
  KVT_CHECK_POINTER(buffer);
  if (size < 1) return false;
  buffer[0] = '\0';
  if (argument[0] != '-' || argument[1] != '-') return false;
  const char *start = argument + 2;
  const char *end = start;
  while (*end != '\0' && *end != '=' && !CmdLine_IsBlank(*end)) end++;
  return CmdLine_Unquote(start, end, false, buffer, size);
}

bool CommandLine_FindOptionValue(const char *argument, const char **value) {
  KVT_CHECK_POINTER(argument);
  KVT_CHECK_POINTER(value);
  const char *p = argument;
  if (p[0] == '-' && p[1] == '-') p += 2;
  const char *equals = strchr(p, '=');
  *value = equals ? equals + 1 : nullptr;
  return equals != nullptr;
}

bool CommandLine_GetOptionValue(const char *argument, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(argument);
  KVT_CHECK_POINTER(buffer);
  if (size < 1) return false;
  buffer[0] = '\0';
  const char *value = nullptr;
  if (!CommandLine_FindOptionValue(argument, &value)) return false;
  return CommandLine_CopyUnquoted(value, value + strlen(value), buffer, size);
}

void CommandLine_BuildArgv(const char *text, int32_t *count, char ***array) {
  KVT_CHECK_POINTER(count);
  KVT_CHECK_POINTER(array);
  text = CmdLine_Text(text);
  int32_t total = CommandLine_GetArgumentCount(text);
  char **list = static_cast<char **>(KVT_ALLOC(sizeof(char *) * (total + 1), MEMORY_ZERO));
  CmdToken token;
  const char *p = text;
  for (int32_t i = 0; i < total; i++) {
    if (!CmdLine_ScanToken(p, &token)) {
      // The blanks-only text: one token of those blanks.
      CmdLine_FindToken(text, 0, nullptr, &token);
    }
    // The unquoted copy is never longer than the token's text.
    int32_t size = static_cast<int32_t>(token.end - token.start) + 1;
    list[i] = static_cast<char *>(KVT_ALLOC(size, 0));
    CmdLine_CopyToken(token, list[i], size);
    p = token.next;
  }
  *count = total;
  *array = list;
}

void CommandLine_FreeArgv(int32_t *count, char ***array) {
  KVT_CHECK_POINTER(count);
  KVT_CHECK_POINTER(array);
  if (*array) {
    for (char **p = *array; *p; p++) KVT_FREE(*p);
    KVT_FREE(*array);
  }
  *array = nullptr;
  *count = 0;
}

// Stores text as the line. A text longer than the store keeps only the
// tokens that fit whole, so that no cut argument (a path, a command) is ever
// read from the line.
static void CmdLine_Store(const char *text) {
  size_t length = strlen(text);
  size_t keep = length;
  if (length >= sizeof(g_command_line)) {
    keep = 0;
    CmdToken token;
    for (const char *p = text; CmdLine_ScanToken(p, &token); p = token.next) {
      const char *end = (token.opener && token.closed) ? token.end + 1 : token.end;
      if (static_cast<size_t>(end - text) >= sizeof(g_command_line)) break;
      keep = static_cast<size_t>(end - text);
    }
  }
  memcpy(g_command_line, text, keep);
  g_command_line[keep] = '\0';
}

void CommandLine_Init(const char *text) {
  KVT_ASSERT(!g_argv, "Command line already initialized");
  CmdLine_Store(text ? text : "");
  CommandLine_BuildArgv(g_command_line, &g_argc, &g_argv);
}

void CommandLine_InitW(const char16_t *text) {
  if (text == nullptr) {
    CommandLine_Init("");
    return;
  }
  char *utf8 = nullptr;
  utf8 = StringW_ToUtf8Alloc(text);
  CommandLine_Init(utf8);
  String_Free(&utf8);
}

// Whether an argument has to be written in double quotes to come back whole.
static bool CmdLine_NeedsQuotes(const char *argument) {
  if (*argument == '\0') return true;
  for (const char *p = argument; *p; p++) {
    if (CmdLine_IsBlank(*p) || CmdLine_IsQuote(*p) || *p == '\\') return true;
  }
  return false;
}

// Appends one argument as a token; false (and nothing written) when it does
// not fit.
static bool CmdLine_AppendArgument(char *line, size_t *length, const char *argument) {
  char token[COMMAND_LINE_SIZE];
  size_t n = 0;
  bool quote = CmdLine_NeedsQuotes(argument);
  auto put = [&](char c) {
    if (n < sizeof(token)) token[n] = c;
    n++;
  };
  if (*length > 0) put(' ');
  if (quote) put('"');
  for (const char *p = argument; *p; p++) {
    if (quote && (*p == '"' || *p == '\\')) put('\\');
    put(*p);
    if (n > sizeof(token)) break;
  }
  if (quote) put('"');
  if (*length + n >= COMMAND_LINE_SIZE) return false;
  memcpy(line + *length, token, n);
  *length += n;
  line[*length] = '\0';
  return true;
}

void CommandLine_InitArgv(int argc, char **argv) {
  char line[COMMAND_LINE_SIZE];
  size_t length = 0;
  line[0] = '\0';
  for (int i = 0; argv && i < argc && argv[i]; i++) {
    // A later argument must not slide into the place of one left out.
    if (!CmdLine_AppendArgument(line, &length, argv[i])) break;
  }
  CommandLine_Init(line);
}

void CommandLine_Uninit() {
  KVT_ASSERT(g_argv, "Command line not initialized");
  CommandLine_FreeArgv(&g_argc, &g_argv);
}

const char *CommandLine_Get() { return g_command_line; }

char **CommandLine_GetArgv(int32_t *count) {
  if (count) *count = g_argc;
  return g_argv;
}

void CommandLine_Append(const char *text) {
  KVT_CHECK_POINTER(text);
  std::string line = g_command_line;
  if (!line.empty() && line.back() != ' ') line += ' ';
  line += text;
  CmdLine_Store(line.c_str());
}

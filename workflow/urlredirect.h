// The "URLRedirect" task type adds rules to the web layer that rewrite every
// URL beginning with a prefix (appending to it or replacing it);
// "URLRedirectMacro" sets the web layer's macros.
//
// Everything runs on the main thread.
#pragma once

#include <cstdint>

#include "workflow/tasklib.h"

enum : uint32_t {
  URLREDIRECTTASK_CLASS_ID = 0xcc22f604,
  URLREDIRECTMACROTASK_CLASS_ID = 0x1bbfbe38,
};

enum : int32_t {
  URLREDIRECTTASK_TEXT_SIZE = 8192,
  URLREDIRECTTASK_COMPILE_CASELESS = 8, // the expression engine's caseless option
};

struct UrlRedirectTask {
  ClassObject header;
  Task *task;
};

struct UrlRedirectMacroTask {
  ClassObject header;
  Task *task;
};

// The rule of one prefix: its name ("URLRedirectTask_" and the SHA-1 of the
// prefix), a pattern matching only URLs that begin with the prefix, and the
// replacement (append: the URL then the text; else the text alone; "$" kept
// literally). False when a text does not fit.
bool UrlRedirect_MakeRule(const char *prefix, const char *append, const char *replace, char *name,
                          int32_t name_size, char *pattern, int32_t pattern_size,
                          char *replacement, int32_t replacement_size);

void *UrlRedirectTask_Create(Task *task);
void UrlRedirectTask_Delete(void *handler_address);
bool UrlRedirectTask_OnTaskStart(void *user, const char *type, const char *notification,
                                 const char *sender, Dictionary *info);

void *UrlRedirectMacroTask_Create(Task *task);
void UrlRedirectMacroTask_Delete(void *handler_address);
bool UrlRedirectMacroTask_OnTaskStart(void *user, const char *type, const char *notification,
                                      const char *sender, Dictionary *info);

// The web getter's shared settings: a dictionary of URL macros and an ordered
// list of named regular-expression URL redirects, applied to the URLs that
// transfers are given. The transfers themselves belong to the networking
// layer; this module holds what page scripts and the workflow configure.
//
// The module is a process-wide singleton brought up by WebGet_Init. Set and
// remove operations answer false before init; WebGet_GetInstanceId ends the
// process then.
#pragma once

#include <cstdint>

#include "core/core-class.h"

constexpr uint32_t WEBGET_CLASS_ID = 0x189f2056;

enum WebGetRedirectFlag : uint32_t {
  WEBGET_REDIRECT_EXPAND = 0x1,   // expand brace macros before and after
  WEBGET_REDIRECT_RESOURCE = 0x2, // the rule serves resource loads only
};

enum : int32_t {
  WEBGET_URL_SIZE = 8192,
};

bool WebGet_Init();
bool WebGet_Uninit();
bool WebGet_IsInitialized();
// The id of the module object, which is the id of every page-script WebGet
// object.
const char *WebGet_GetInstanceId();

// ---- Macros ----------------------------------------------------------------------

// The resolver of the module's macros (names compared ignoring case): the
// value of that key of the macro dictionary; false when absent.
bool WebGet_ResolveMacro(void *context, const char *name, const char *arguments, char *out,
                         int32_t size);
// "Url" gives the context text (the URL as it was passed in); other names as
// WebGet_ResolveMacro.
bool WebGet_ResolveUrlMacro(void *context, const char *name, const char *arguments, char *out,
                            int32_t size);
bool WebGet_PutMacro(const char *name, const char *value);
// False before init or for an empty name.
bool WebGet_SetMacro(const char *name, const char *value);
// False before init or when absent.
bool WebGet_RemoveMacro(const char *name);

// ---- Redirects ---------------------------------------------------------------------

// Adds or replaces (in place) the named rule; the pattern is compiled with the
// compile options, which go to the expression engine unchanged. False before
// init, for an immutable rule of that name ("Attempted to overwrite immutable
// redirect (%s)") and for a pattern that does not compile.
bool WebGet_PutRedirect(const char *name, uint32_t flags, bool is_mutable, const char *pattern,
                        const char *replacement, uint32_t compile_options,
                        uint32_t substitute_options);
bool WebGet_SetRedirect(const char *name, uint32_t flags, bool is_mutable, const char *pattern,
                        const char *replacement, uint32_t compile_options,
                        uint32_t substitute_options);
// False for an immutable rule ("Attempted to remove immutable redirect (%s)")
// or when there is none.
bool WebGet_RemoveRedirect(const char *name);
// Removes every rule, mutable or not, and every macro; false before init.
bool WebGet_ClearRedirects();
int32_t WebGet_GetRedirectCount();
// Rewrites the URL in its buffer (size bytes) with every rule whose Resource
// bit equals that of flags, in list order; with Expand, macros are expanded
// before and after. True when at least one rule substituted. A rewritten URL
// that does not fit is not produced: that rule fails and is logged.
bool WebGet_ApplyRedirects(uint32_t flags, char *url, int32_t size);
// Copies url into buffer first; a URL that does not fit fails with the
// buffer empty.
bool WebGet_ApplyRedirectsTo(uint32_t flags, const char *url, char *buffer, int32_t size);

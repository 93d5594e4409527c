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
#include <string_view>

#include "core/core-class.h"

struct Dictionary;
// The crypto layer's certificate store record; this module only keeps
// references to one.
struct CertStore;

constexpr uint32_t WEBGET_CLASS_ID = 0x189f2056;

enum WebGetRedirectFlag : uint32_t {
  WEBGET_REDIRECT_EXPAND = 0x1,   // expand brace macros before and after
  WEBGET_REDIRECT_RESOURCE = 0x2, // the rule serves resource loads only
};

enum : int32_t {
  WEBGET_URL_SIZE = 8192,
  WEBGET_AGENT_SIZE = 320, // the system and the user agent texts, with the NUL
};

// Result codes of transfers share one number space with HTTP status codes:
// below 900 an HTTP status, from 900 to 994 one of these.
enum WebGetError : int32_t {
  WEBGET_ERROR_CUSTOM = 900,
  WEBGET_ERROR_CONNECT = 950,
  WEBGET_ERROR_BAD_BYTE_RANGE = 954,
  WEBGET_ERROR_USER_ABORT = 956,
  WEBGET_ERROR_SIZE_LIMIT = 959,
  WEBGET_ERROR_COMPRESSION = 960,
  WEBGET_ERROR_UNDERFLOW = 962,
  WEBGET_ERROR_VALIDATION = 963,
  WEBGET_ERROR_OS = 964,
  WEBGET_ERROR_AUTH_REQUEST_CANCEL = 972,
  WEBGET_ERROR_INVALID_CONTENT = 976,
  WEBGET_ERROR_RANGE_NOT_SUPPORTED = 978,
  WEBGET_ERROR_HASH_FAILURE = 979,
  WEBGET_ERROR_AUTH_HEADER_NOT_FOUND = 981,
  WEBGET_ERROR_AUTH_NOT_SUPPORTED = 982,
  WEBGET_ERROR_REDIRECT_LIMIT = 985,
  WEBGET_ERROR_HEADER_CORRUPT = 986,
  WEBGET_ERROR_JSON = 987,
  WEBGET_ERROR_VCDIFF = 988,
  WEBGET_ERROR_STORAGE = 989,
  WEBGET_ERROR_REQUEST_INCOMPLETE = 990,
  WEBGET_ERROR_RETRY = 991,
  WEBGET_ERROR_XML = 992,
  WEBGET_ERROR_YAML = 993,
  WEBGET_ERROR_NETWORK = 994,
};

enum WebGetMethod : int32_t {
  WEBGET_METHOD_UNKNOWN = 0,
  WEBGET_METHOD_GET = 1,
  WEBGET_METHOD_POST = 2,
  WEBGET_METHOD_PUT = 3,
  WEBGET_METHOD_DELETE = 4,
  WEBGET_METHOD_HEAD = 5,
  WEBGET_METHOD_OPTIONS = 6,
  WEBGET_METHOD_TRACE = 7,
  WEBGET_METHOD_CONNECT = 8,
};

// Once, on the main thread, after the notification center: also registers the
// observer of ("WebGet", "RedirectChanged") and runs the HTTP library's global
// start-up.
bool WebGet_Init();
bool WebGet_Uninit();
bool WebGet_IsInitialized();
// The id of the module object, which is the id of every page-script WebGet
// object.
const char *WebGet_GetInstanceId();

// ---- Agents and shared transfer settings -------------------------------------------

// Copies the system agent text ("(compatible; <system> <version>; <lang>-<country>)");
// false with an empty buffer before init or when it does not fit.
bool WebGet_GetSystemAgent(char *buffer, int32_t size);
// The user agent transfers send when it is not empty; empty until set (and
// before init).
const char *WebGet_GetUserAgent();
// Keeps at most WEBGET_AGENT_SIZE - 1 bytes of text; false before init and
// for a text with a CR or LF (it is sent as a header value).
bool WebGet_SetUserAgent(const char *text);
// Whether transfers may reuse connections (on from init).
bool WebGet_GetConnectionReuse();

// ---- Server certificate store ------------------------------------------------------

// How store references are counted, and the authentication module's "app"
// store (returned with an added reference, or NULL). The certificate store
// layer installs these at start-up; until then stores are kept uncounted and
// there is no "app" store.
struct WebGetCertStoreFunctions {
  CertStore *(*add_ref)(CertStore *store);
  void (*release)(CertStore **store);
  CertStore *(*get_app_store)();
};
void WebGet_SetCertStoreFunctions(const WebGetCertStoreFunctions *functions);
// The store that server certificates are verified against, with an added
// reference: the one set after init (possibly none), before init the "app"
// store. False when there is none.
bool WebGet_GetServerCertStore(CertStore **store);
// Drops a reference WebGet_GetServerCertStore gave, the way it was counted;
// clears *store.
void WebGet_ReleaseServerCertStore(CertStore **store);
// Keeps a reference to store (NULL: none) and releases the previous one;
// false before init.
bool WebGet_SetServerCertStore(CertStore *store);

// ---- Macros ----------------------------------------------------------------------

// The resolver of the module's macros (names compared ignoring case): the
// value of that key of the macro dictionary; false when absent.
bool WebGet_ResolveMacro(void *context, const char *name, const char *arguments, char *out,
                         int32_t size);
// "Url" gives the context text (the URL as it was passed in); other names as
// WebGet_ResolveMacro.
bool WebGet_ResolveUrlMacro(void *context, const char *name, const char *arguments, char *out,
                            int32_t size);
// Copies text into buffer (unless they are the same) and expands its brace
// macros with WebGet_ResolveMacro; false when the text does not fit.
bool WebGet_ExpandMacros(const char *text, char *buffer, int32_t size);
bool WebGet_PutMacro(const char *name, const char *value);
// False before init or for an empty name; publishes the change.
bool WebGet_SetMacro(const char *name, const char *value);
// Puts every keyed item of dict with its text, whatever its kind; false before
// init or when dict is empty. The Set form publishes afterwards.
bool WebGet_PutMacrosFromDictionary(Dictionary *dict);
bool WebGet_SetMacrosFromDictionary(Dictionary *dict);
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
// Puts every keyed child that has the texts "pattern" and "replacement",
// with "mutable" (Boolean, default false) and the option texts "flags",
// "compileOptions" and "substituteOptions" (default none); false before init
// or when dict is empty. The Set form publishes afterwards.
bool WebGet_PutRedirectsFromDictionary(Dictionary *dict);
bool WebGet_SetRedirectsFromDictionary(Dictionary *dict);
// Writes every rule, in list order, as a child Dictionary under its name, in
// the form WebGet_PutRedirectsFromDictionary reads.
bool WebGet_RedirectsToDictionary(Dictionary *dict);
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

// Fires ("WebGet", "RedirectChanged") with the macros ("macros") and the
// rules ("redirect"), for the other process of a workflow run. The Now form is
// the same; it is the one a run calls when it starts the other process.
bool WebGet_PublishRedirects();
bool WebGet_PublishRedirectsNow();
// The observer of that notification: a payload from the other process
// ("isRemote" true) is put into this one, without publishing again. True.
bool WebGet_OnRedirectChanged(void *user, const char *type, const char *notification,
                              const char *sender, Dictionary *info);

// ---- Option texts ----------------------------------------------------------------
// Comma-separated names, case ignored, unknown names ignored; texts made from
// bits list the names in table order joined by ", " (false, buffer empty, when
// they do not fit). The compile and substitute bits are the expression
// engine's own.

uint32_t WebGet_CompileOptionsFromText(const char *text);
uint32_t WebGet_SubstituteOptionsFromText(const char *text);
uint32_t WebGet_RedirectFlagsFromText(const char *text);
bool WebGet_CompileOptionsToText(uint32_t bits, char *buffer, int32_t size);
bool WebGet_SubstituteOptionsToText(uint32_t bits, char *buffer, int32_t size);
bool WebGet_RedirectFlagsToText(uint32_t bits, char *buffer, int32_t size);

// ---- Error report throttle -------------------------------------------------------

// True at most once an hour for one remote IPv4 address and port (the first
// time at once); false before init.
bool WebGet_CanReportHost(const uint8_t ipv4[4], int32_t port);
// The same at the given monotonic time in seconds.
bool WebGet_CanReportHostAt(const uint8_t ipv4[4], int32_t port, double now);
bool WebGet_ClearReportedHosts();

// ---- Name tables -------------------------------------------------------------------

// The name of a WebGet error code ("Network" for 994); "Unknown" otherwise.
const char *WebGet_GetErrorName(int32_t code);
// The descriptive text of an HTTP status or a WebGet error code ("Object not
// found", "Unable to connect"); "Unknown" otherwise.
const char *WebGet_GetStatusText(int32_t code);
// "GET" for 1 ... "CONNECT" for 8; "UNKNOWN" for any other id.
const char *WebGet_GetMethodName(int32_t id);
// The id of a method name (ASCII case ignored); 0 when not listed.
int32_t WebGet_GetMethodId(const char *name);

// ---- Raw header blocks ---------------------------------------------------------------
// A raw block is header lines "Name: value" each ending in CR LF, seen through
// a view that need not be terminated. Nothing here reads outside the view it
// is given; none of the functions allocates except the Dictionary builder.

// The first line (without its line end) that starts with name (ASCII case
// ignored) followed by ':'; an empty view when there is none.
std::string_view WebGet_FindHeaderLine(std::string_view block, const char *name);
// Splits "Name: value" (cut at its first CR LF, trailing blanks removed) into
// the name before the first ':' at position 1 or later and the value after
// the blanks that follow it. False, both views empty, when the line has no
// such ':'.
bool WebGet_SplitHeaderLine(std::string_view line, std::string_view *name,
                            std::string_view *value);
// The value of the first header line called name; *block is moved to start
// at that line, so a caller can look for the next one past it.
bool WebGet_FindHeader(std::string_view *block, const char *name, std::string_view *value);
// One "name=value" item of a ';'-separated parameter list: blanks before the
// item are skipped, *rest starts after the ';' (or the CR or LF) that ends it.
// False, every view empty, when only blanks are left.
bool WebGet_NextHeaderParameter(std::string_view value, std::string_view *rest,
                                std::string_view *name, std::string_view *parameter);
// Copies the value of parameter name ("max-age" of "private, max-age=60") into
// buffer (max bytes with the NUL; max must be above zero). An occurrence counts
// only at the start or after ',', ';' or ':' (blanks between allowed); a quoted
// value is copied without its quotes. True also when the value was cut; false,
// buffer empty, when no occurrence counts.
bool WebGet_HeaderValueExtractParameter(std::string_view value, const char *name, char *buffer,
                                        int32_t max_value);

// A Range value: "bytes=start-end", "bytes=start-" (end -1) or the suffix form
// "bytes=-N" (start -N, end -1). Only the first range of a list is read.
// start and end are 0 and -1 unless a range was read; false for a malformed
// text or an end below the start.
bool WebGet_ParseRange(std::string_view text, int64_t *start, int64_t *end);
// A Content-Range value "bytes start-end/total" ("*" as total leaves it -1).
// False for the unsatisfied form "bytes */total", a malformed text, a negative
// number or an end below the start.
bool WebGet_ParseContentRange(std::string_view text, int64_t *start, int64_t *end,
                              int64_t *total);
// The status code of a status line ("HTTP/1.1 200 OK"); true when above 99.
bool WebGet_ParseStatusCode(const char *line, int32_t length, int32_t *code);
// The reason phrase of a status line: after its second blank, leading blanks
// skipped, up to the line end; empty when the line has fewer than two blanks.
std::string_view WebGet_GetStatusReason(std::string_view line);
// Moves *cursor past the next CR or LF and every CR and LF right after it;
// false, cursor unchanged, when no line end follows the cursor.
bool WebGet_SkipLine(const char *text, int32_t length, int32_t *cursor);
// Adds every header line of the block to dict: a String item per line, a
// Dictionary of name=value pairs for lines whose name holds "Cookie", an item
// without value for a line without ':'. The first line (the status or request
// line) becomes an unnamed List of its words when with_first_line is set and
// is skipped otherwise. Names are kept as sent (a leading '#' or '.' is part
// of the name, not the private-item mark); a header or cookie name that a
// key cannot hold whole (one holding a NUL, or longer than
// DICTIONARY_MAX_KEY_LENGTH) gives false.
bool WebGet_ParseHeaders(const char *block, int32_t length, Dictionary *dict,
                         bool with_first_line);
// The inverse of WebGet_ParseHeaders with the first line: one "Name: value"
// line per item (an item without value, from a line without ':', as its name
// alone) and a final CR LF. False, buffer empty, when it does not fit, when a
// name or value holds a CR or LF (which would start a header of its own) or a
// NUL (which would end the text), when the first line has no word, or when a
// cookie attribute without value has no name either.
bool WebGet_HeadersToText(Dictionary *dict, char *buffer, int32_t size);

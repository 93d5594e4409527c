// The browser host: what the CEF engine's parts (client handler, resource
// loader, script bridge, authentication, header rules) ask of one page. The
// real host drives a Chromium page over the DevTools protocol
// (browser/linux/browserhost-cdp); unit tests use the in-process fake of
// tests/support/fake_browserhost, which records the calls and plays the
// engine's events.
//
// Everything runs on the main thread: calls, events and answers. Event
// records and their texts are valid only during the callback; copy what is
// kept (a paused request's id, for an answer given later).
//
// Every call answers false when the host is closed or the arguments are
// unusable; a true answer means the command was sent, not that the page
// obeyed (the protocol's own error goes to the log).
#pragma once

#include <cstdint>

struct BrowserHost;
struct Dictionary;

// One header line, in the order the peer gave them (names keep their case;
// repeated names stay separate entries).
struct BrowserHostHeader {
  const char *name;
  const char *value;
};

// A request the page made that waits for an answer (Fetch.requestPaused).
// Request stage: answer with Fulfill, Continue or Fail. Response stage
// (response_stage true): answer with ContinueResponse, Fulfill or Fail.
struct BrowserHostRequest {
  const char *request_id;    // the id every answer names
  const char *frame_id;      // "" when the protocol gave none
  const char *resource_type; // "Document", "XHR", "Fetch", "Script", ...
  const char *url;           // with the fragment, when there was one
  const char *method;
  const BrowserHostHeader *headers;
  int32_t header_count;
  // The request body, decoded from the peer's base64 entries; NULL with
  // length 0 when there is none. May hold NUL bytes.
  const uint8_t *body;
  int64_t body_length;
  // Response stage only.
  bool response_stage;
  int32_t status_code;
  const char *status_text;
  const BrowserHostHeader *response_headers;
  int32_t response_header_count;
  const char *network_id; // "" when the protocol gave none
};

// An authentication challenge (Fetch.authRequired).
struct BrowserHostAuth {
  const char *request_id;
  const char *url;       // the request that was challenged
  const char *frame_id;
  bool proxy;            // source "Proxy"; false for "Server"
  const char *origin;    // the challenging origin, "scheme://host:port"
  const char *scheme;    // "basic", "digest", ... as the peer wrote it
  const char *realm;
};

enum BrowserHostAuthAnswer : int32_t {
  BROWSERHOST_AUTH_DEFAULT = 0, // the engine's own handling (it fails the load)
  BROWSERHOST_AUTH_PROVIDE = 1, // user name and password given
  BROWSERHOST_AUTH_CANCEL = 2,  // the load fails as the user cancelled
};

// A frame that committed a navigation (Page.frameNavigated).
struct BrowserHostFrame {
  const char *frame_id;
  const char *parent_id; // "" for the top frame
  const char *url;
  const char *security_origin;
  const char *mime_type;
};

// Pointer input, in view pixels. type: "mousePressed", "mouseReleased",
// "mouseMoved" or "mouseWheel"; button: "none", "left", "middle", "right".
// modifiers are the protocol's bits: 1 Alt, 2 Ctrl, 4 Meta, 8 Shift;
// buttons: 1 left, 2 right, 4 middle (the buttons held).
struct BrowserHostMouse {
  const char *type;
  double x, y;
  int32_t modifiers;
  const char *button;
  int32_t buttons;
  int32_t click_count;
  double delta_x, delta_y; // wheel only
};

// A key event. type: "keyDown", "rawKeyDown", "keyUp" or "char"; text is the
// UTF-8 text the key makes ("" for none); key and code the DOM names ("" to
// leave them out); location 0 standard, 1 left, 2 right, 3 keypad.
struct BrowserHostKey {
  const char *type;
  int32_t modifiers;
  int32_t windows_virtual_key_code;
  int32_t native_virtual_key_code;
  const char *text;
  const char *key;
  const char *code;
  int32_t location;
  bool auto_repeat;
};

// A URL pattern for request interception. stage: "Request" or "Response";
// resource_type "" for every type.
struct BrowserHostPattern {
  const char *url_pattern; // '*' any run of characters, '?' one character
  const char *resource_type;
  const char *stage;
};

// The answer of Evaluate: ok is false when the script threw or the page was
// gone (exception holds the text, "" when there was none). value_json is the
// result as JSON text ("undefined" when it had none); type is the
// protocol's type name ("string", "number", "object", "undefined", ...).
typedef void (*BrowserHostEvaluateDone)(void *context, bool ok, const char *type,
                                        const char *value_json, const char *exception);

// The answer of a raw command: result is the reply's "result" object, NULL
// with error set when it failed (the protocol's message, or "closed" when the
// host ended before the reply came).
typedef void (*BrowserHostCallDone)(void *context, Dictionary *result, const char *error);

// Why the page went away.
enum BrowserHostGone : int32_t {
  BROWSERHOST_GONE_CLOSED = 0,  // Close was asked for
  BROWSERHOST_GONE_CRASHED = 1, // the page's renderer crashed or was killed
  BROWSERHOST_GONE_EXITED = 2,  // the engine process ended or its pipe broke
};

// What the host tells its owner. Any slot may be NULL. context is the one
// given with SetEvents.
struct BrowserHostEvents {
  void (*OnRequestPaused)(void *context, BrowserHost *host, const BrowserHostRequest *request);
  void (*OnAuthRequired)(void *context, BrowserHost *host, const BrowserHostAuth *auth);
  void (*OnFrameNavigated)(void *context, BrowserHost *host, const BrowserHostFrame *frame);
  void (*OnFrameDetached)(void *context, BrowserHost *host, const char *frame_id);
  // The top frame began navigating to url (Page.frameStartedNavigating).
  void (*OnLoadStarted)(void *context, BrowserHost *host, const char *url);
  // The top document's load event fired.
  void (*OnLoadFinished)(void *context, BrowserHost *host);
  // A page function added with AddBinding was called with payload.
  void (*OnBindingCalled)(void *context, BrowserHost *host, const char *name,
                          const char *payload);
  // The page asked to close itself (window.close()).
  void (*OnCloseRequested)(void *context, BrowserHost *host);
  // The page is gone; no event follows. Never raised from inside one of
  // the owner's calls to the host: a page that ends in one (a send on a
  // connection that just broke) is reported from the main loop after it.
  void (*OnGone)(void *context, BrowserHost *host, int32_t reason);
  // Every other protocol event of the page's session, for parts that need
  // one this table does not name. params is valid during the call.
  void (*OnEvent)(void *context, BrowserHost *host, const char *method, Dictionary *params);
};

// The table of one kind of host. Slot order is fixed; new slots go at the end.
struct BrowserHostInterface {
  // Replaces the owner's event table (copied) and context; NULL clears it.
  void (*SetEvents)(BrowserHost *host, const BrowserHostEvents *events, void *context);
  bool (*Load)(BrowserHost *host, const char *url);
  // The view's size in view pixels and its device scale (1.0 normal).
  bool (*SetSize)(BrowserHost *host, int32_t width, int32_t height, double scale);
  bool (*SetVisible)(BrowserHost *host, bool visible);
  bool (*SetFocus)(BrowserHost *host, bool focus);
  bool (*SendMouse)(BrowserHost *host, const BrowserHostMouse *mouse);
  bool (*SendKey)(BrowserHost *host, const BrowserHostKey *key);
  // An editing command on the focused frame: "undo", "redo", "cut", "copy",
  // "paste" or "selectAll".
  bool (*EditCommand)(BrowserHost *host, const char *command);
  // Evaluates expression in the top frame's main world; promises are
  // awaited and the value comes back by value. done may be NULL; when set
  // it runs exactly once, also when the host ends first.
  bool (*Evaluate)(BrowserHost *host, const char *expression, BrowserHostEvaluateDone done,
                   void *context);
  // A script run in every new document before the page's own scripts.
  bool (*AddDocumentScript)(BrowserHost *host, const char *source);
  // A global page function name(payload) that raises OnBindingCalled.
  bool (*AddBinding)(BrowserHost *host, const char *name);
  // Starts (count > 0) or stops (count 0) interception with these patterns;
  // handle_auth also routes challenges to OnAuthRequired. Each call replaces
  // the patterns of the previous one.
  bool (*SetInterception)(BrowserHost *host, const BrowserHostPattern *patterns, int32_t count,
                          bool handle_auth);
  // Answers a paused request with a whole response. reason NULL or "" takes
  // the standard reason phrase.
  bool (*Fulfill)(BrowserHost *host, const char *request_id, int32_t status, const char *reason,
                  const BrowserHostHeader *headers, int32_t header_count, const void *body,
                  int64_t length);
  // Lets a request-stage request go on unchanged.
  bool (*Continue)(BrowserHost *host, const char *request_id);
  // Fails a paused request; error is the protocol's reason name ("Failed",
  // "Aborted", "AccessDenied", "BlockedByClient", ...).
  bool (*Fail)(BrowserHost *host, const char *request_id, const char *error);
  // Lets a response-stage request go on with these headers in place of the
  // response's (NULL with count 0 keeps them); status 0 keeps the status.
  bool (*ContinueResponse)(BrowserHost *host, const char *request_id, int32_t status,
                           const BrowserHostHeader *headers, int32_t header_count);
  // Answers an OnAuthRequired challenge; user and password only with PROVIDE.
  bool (*AnswerAuth)(BrowserHost *host, const char *request_id, int32_t answer,
                     const char *user, const char *password);
  // The engine's user agent (Browser.getVersion), "" until it is known.
  bool (*GetUserAgent)(BrowserHost *host, char *out, int32_t size);
  // Any command of the page's session: params_json is the "params" object
  // as JSON text (NULL for none). done as for Evaluate.
  bool (*Call)(BrowserHost *host, const char *method, const char *params_json,
               BrowserHostCallDone done, void *context);
  // Closes the page; OnGone (CLOSED) follows from the main loop.
  bool (*Close)(BrowserHost *host);
  // Drops the owner's reference; no event is delivered afterwards. Closes
  // the page first when it is still open.
  void (*Release)(BrowserHost *host);
};

// The handle every host object begins with.
struct BrowserHost {
  const BrowserHostInterface *ops;
  void *self;
};

// Front ends: false (or nothing) for a NULL host.
bool BrowserHost_Load(BrowserHost *host, const char *url);
bool BrowserHost_Evaluate(BrowserHost *host, const char *expression, BrowserHostEvaluateDone done,
                          void *context);
void BrowserHost_SetEvents(BrowserHost *host, const BrowserHostEvents *events, void *context);
// Releases *host and clears it.
void BrowserHost_Release(BrowserHost **host);
// The header of that name (ignoring case) in a list, NULL when absent.
const char *BrowserHost_FindHeader(const BrowserHostHeader *headers, int32_t count,
                                   const char *name);

// Interception of a Chromium view's requests over the debugging protocol:
// the skin's own files under the content URL, the script bridge's instance
// requests ("https://interop/" and "<content URL>instances/"), documents whose
// response headers the header rules rewrite, and the CORS answer headers of
// the cross-origin whitelist.
//
// Chromium pauses each request that matches a pattern of
// ResourceLoader_GetPatterns (Fetch.requestPaused); the engine hands it here
// as a ResourceRequest and carries out the ResourceAnswer (fulfil, fail,
// continue, continue the response). Skin and interop answers are made in
// full at once; refusals fail the request, because continuing a request to
// the private origin or to "interop" would leak a DNS lookup.
//
// Requests are never copied and fetched again here (as an embedded
// framework's own URL request would): a document whose headers change
// continues inside Chromium, which keeps its cookies, referrer, credentials
// and redirects, and only its response headers are replaced at the Response
// stage. That is all ResourceLoader_CopyRequest would have been for.
//
// The page bridge's calls come by a prompt dialog when the page allows
// dialogs (ResourceLoader_AnswerBridgeDialog): a prompt blocks the page as a
// synchronous request does, but travels only between the page, the browser
// and this process, where a request also crosses the network process and
// its shared-memory pipes. The request forms stay for the rest.
//
// With the skin web server running (ResourceLoader_SetSkinServer) a large
// skin file continues to the server's copy of it over loopback: one base64
// protocol message of many megabytes is far slower than Chromium's own
// network reads. The page still sees its content URL and a same-origin
// response; Chromium 156 sends the continued request with no cookie (neither
// the content origin's nor 127.0.0.1's), referrer or origin. The engine
// starts the server with its grandchildren admitted (Chromium's network
// process) and sets it here once it listens.
//
// Everything runs on the main thread, which stands in for Chromium's IO
// thread: interop create and invoke run at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "browser/cef/regexheaderfilter.h"

struct BrowserHost;
struct BrowserHostFrame;
struct BrowserHostRequest;
struct Dictionary;

// One Fetch.enable pattern.
struct ResourcePattern {
  std::string url_pattern;
  std::string resource_type; // "" for every type
  bool response_stage;
};

// A paused request as the loader reads it.
struct ResourceRequest {
  std::string url;
  std::string method;
  std::string frame_id;      // "" when Chromium names no frame
  std::string resource_type; // "Document", "XHR", "Fetch", ...
  RegexHeaderList headers;   // request headers
  bool has_body = false;
  std::string body;          // the post data, decoded
  bool response_stage = false;
  int32_t response_status = 0;
  RegexHeaderList response_headers;
};

enum ResourceAnswerKind : int32_t {
  RESOURCE_ANSWER_CONTINUE,          // Fetch.continueRequest, unchanged
  RESOURCE_ANSWER_FULFIL,            // Fetch.fulfillRequest
  RESOURCE_ANSWER_FAIL,              // Fetch.failRequest
  RESOURCE_ANSWER_CONTINUE_RESPONSE, // Fetch.continueResponse with headers
};

struct ResourceAnswer {
  ResourceAnswerKind kind = RESOURCE_ANSWER_CONTINUE;
  int32_t status = 0;
  RegexHeaderList headers; // fulfil, continue-response
  std::string body;        // fulfil
  std::string error_reason; // fail: a Network.ErrorReason
  std::string url;          // continue: where the request goes instead, unseen by the page
  // continue-response of a document: Chromium applies changed headers of a
  // navigation only when they come with the body, so the body is fetched
  // (Fetch.getResponseBody) and the answer fulfilled.
  bool with_body = false;
};

enum : int32_t {
  RESOURCELOADER_ID_SIZE = 36,         // an instance id and its terminator
  RESOURCELOADER_TYPE_NAME_SIZE = 284, // a type name from the query
  RESOURCELOADER_CREATE_BODY_SIZE = 320,
  RESOURCELOADER_URL_SIZE = 8192,
  // A skin file of this size or more goes to the skin web server when one
  // runs; smaller ones stay one fulfil message, with no second request.
  RESOURCELOADER_SERVER_FILE_SIZE = 256 * 1024,
};

// Loads "responseHeaders" of the engine configuration (the application
// configuration's "cef" section; the item is removed) into the header rules.
// True.
bool ResourceLoader_RegisterSchemes(Dictionary *cef_config);
// The skin web server's base URL ("http://127.0.0.1:<port>/"; NULL or ""
// for none, the default). Set before a view attaches: the patterns and the
// page bridge are made from it.
void ResourceLoader_SetSkinServer(const char *base_url);
const char *ResourceLoader_GetSkinServer();
// The patterns for Fetch.enable: the content URL and "https://interop/*" at
// the Request stage; documents (when rules exist) and XHR/fetch (when the
// whitelist has entries) at the Response stage.
std::vector<ResourcePattern> ResourceLoader_GetPatterns();

// The frame map kept from Page.frameNavigated and Page.frameDetached.
void ResourceLoader_OnFrameNavigated(const char *frame_id, const char *parent_id,
                                     const char *url);
void ResourceLoader_OnFrameDetached(const char *frame_id);
void ResourceLoader_ClearFrames();
// The engine's last page closed: for the rest of the engine's run no
// request is answered here. Skin and interop requests fail (never sent to
// the network), documents keep the headers they came with, and bridge
// calls are refused.
void ResourceLoader_EndInterception();
bool ResourceLoader_IsIntercepting();
// The engine ended: forgets the frames and the skin web server, releases
// the bridge's invoker (made again at the next use) and lets a new engine
// intercept again.
void ResourceLoader_Reset();
// The frame's page lies on the content or development-server host.
bool ResourceLoader_IsFrameAllowed(const char *frame_id);

// Decides what becomes of a paused request. Always gives an answer.
void ResourceLoader_CreateHandler(const ResourceRequest &request, ResourceAnswer *answer);

// The three kinds of answer.
bool CefInterop_CreateHandler(const ResourceRequest &request, ResourceAnswer *answer);
bool CefSkinResponse_Create(const ResourceRequest &request, ResourceAnswer *answer);
bool ResourceLoader_Start(const ResourceRequest &request, ResourceAnswer *answer);
// Sends a paused request's answer (fulfil, fail, continue elsewhere, the
// response stage's continue). False for a plain continue at the request
// stage, which the caller sends its own way (with its own changes).
bool ResourceLoader_SendAnswer(BrowserHost *host, const char *id, const ResourceAnswer &answer,
                               bool response_stage);

// ---- The bridge's dialog channel -------------------------------------------------------

// The prompt message that marks a bridge call; its default text is
// "<method>\n<instance id, URL-escaped>[\n<body>]".
const char *ResourceLoader_GetBridgeMarker();
// Performs the call of a bridge prompt from frame_id as its request form to
// the content URL's "instances/" would be (same checks, same answers) and
// gives the prompt's answer: "<status> <text>", or "0 " when the loader
// would have failed the request.
std::string ResourceLoader_RunBridgeCall(const char *frame_id, const std::string &text);
// True when a Page.javascriptDialogOpening event's params are a bridge
// call: an owner that answers the page's dialogs leaves these alone.
bool ResourceLoader_IsBridgeDialog(Dictionary *params);
// Answers a bridge prompt (Page.handleJavaScriptDialog): accepted with the
// call's answer from an allowed frame, dismissed from any other, so that a
// foreign page learns nothing and never waits. False when params are no
// bridge call.
bool ResourceLoader_AnswerBridgeDialog(BrowserHost *host, Dictionary *params);

// ---- A view's host ---------------------------------------------------------------------

// Starts interception on host with the patterns above (challenges routed to
// the owner's OnAuthRequired too) and lets the skin's origins reach the
// local network: Chromium asks the user before a public origin (which the
// private content origin counts as) reads loopback or LAN addresses, and a
// view has nobody to ask, so without the grant such requests fail and a
// navigation there waits for ever.
bool ResourceLoader_Attach(BrowserHost *host);
// Slots for the owner's event table (context unused).
void ResourceLoader_OnRequestPaused(void *context, BrowserHost *host,
                                    const BrowserHostRequest *request);
void ResourceLoader_OnHostFrameNavigated(void *context, BrowserHost *host,
                                         const BrowserHostFrame *frame);
void ResourceLoader_OnHostFrameDetached(void *context, BrowserHost *host, const char *frame_id);
// For the owner's OnEvent slot: Page.frameAttached tells a new sub-frame's
// parent before its first document is asked for; bridge prompts are
// answered.
void ResourceLoader_OnHostEvent(void *context, BrowserHost *host, const char *method,
                                Dictionary *params);

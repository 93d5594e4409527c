// The skin's web requests: every request of the process is made by the skin's
// factory, so that a request for the content URL is answered from the skin
// without touching the network. Such a request is parked in the skin request
// pool, which answers it through the skin content handler on the main thread,
// a piece of the body at a time; a request for any other URL goes out as a
// normal one.
#pragma once

#include <cstdint>
#include <memory>

#include "core/webrequest.h"
#include "skin/skinhandler.h"

struct SkinFile;
struct SkinRequestPool;

enum : int32_t {
  SKINREQUESTPOOL_PIECE_SIZE = 15360,     // the most body bytes moved per visit
  SKINREQUESTPOOL_VISITS_PER_EVENT = 10,  // the most requests served per event
};

struct SkinWebRequest;

// The route the content handler answers a skin request through.
struct SkinWebRequestRoute {
  SkinHandler handler;
  SkinWebRequest *request;
};

// A web request with a route of its own for the skin content handler.
struct SkinWebRequest : WebRequest {
  SkinWebRequest(const char *name, ClassLogHeader *parent);
  ~SkinWebRequest() override;
  // A request for the content URL's host and port is parked in the pool;
  // any other is submitted as a normal request.
  bool Submit() override;
  // Out of the pool; a request that was not there is cancelled normally.
  void Cancel() override;

  SkinWebRequestRoute route{};
  int64_t expected_length = 0; // the body length the answer announced
  bool parked = false;         // the request has an entry in the pool
};

// The factory that replaces the web getter's default: a new SkinWebRequest.
void SkinWebRequest_Create(std::unique_ptr<WebRequest> *out, const char *name,
                           ClassLogHeader *parent);
// Installs SkinWebRequest_Create in the web getter's request-factory slot;
// done once while the program loads. True.
bool SkinWebRequest_RegisterFactory();

// The process's request pool, made at first use.
SkinRequestPool *SkinRequestPool_Get();
// Main thread only: parks the request and schedules the pool's service on
// the "Global" event queue.
void SkinRequestPool_Add(SkinRequestPool *pool, SkinWebRequest *request);
// Main thread only: takes the request out, releasing its open file. False
// when the request is not in the pool.
bool SkinRequestPool_Remove(SkinRequestPool *pool, SkinWebRequest *request);
// Requests parked now.
int32_t SkinRequestPool_GetCount(SkinRequestPool *pool);
// Main thread only: one service pass, as the queued service event runs it,
// for a caller that waits for a parked request without returning to the
// event queue. True while requests remain parked.
bool SkinRequestPool_Service(SkinRequestPool *pool);

// Task web requests: the one way every task fetches a document (JSON, XML or
// YAML, possibly signed) before it acts. A task has at most one request; it
// wraps the asynchronous document fetch, applies the task's web arguments to
// every HTTP attempt, retries failed attempts after growing waits, decides
// whether the document must be signed, and calls the task's handler back
// with the parsed document. The task's certificate stores and its decoding
// of JSON text that may be signed live here too.
//
// Everything runs on the main thread: the per-pass observer, the fetch's
// callbacks and the document callback.
#pragma once

#include <cstdint>

#include "core/asynchttp.h"
#include "core/callback.h"
#include "core/core-class.h"
#include "workflow/task.h"

struct CertStore;
struct CertStoreList;
struct WebCacheStore;
struct WebRequest;

enum : uint32_t {
  TASKWEBREQUEST_CLASS_ID = 0x6506bd2a,
};

enum : int32_t {
  TASKWEBREQUEST_URL_SIZE = 8192,
  TASKWEBREQUEST_MAX_RETRIES = 3,
  TASKWEBREQUEST_CACHE_NAME_SIZE = 60, // at most 59 characters
  TASKWEBREQUEST_HEADER_VALUE_SIZE = 8192,
  // The document callback's code when a completed task's fetch is replaced.
  TASKWEBREQUEST_ERROR_USER_ABORT = 956,
};

// fn(task, user, document, code, extended code); code 0 means success.
typedef void (*TaskDocumentFunc)(Task *task, void *user, Dictionary *document, int32_t code,
                                 int32_t extended_code);

// One failed attempt of a fetch.
struct TaskFetchFailure {
  const char *url;
  int32_t code;
  int32_t extended_code;
  int32_t attempt;       // from 1
  int32_t max_retries;
  double retry_delay;    // seconds until the next attempt; 0 when none follows
  // Where the document's reader stopped; NULL when the failure was not the reader's.
  const AsyncHTTPReaderError *reader;
};
// fn(task, user, failure): called before the attempt's error is added to the task.
typedef void (*TaskFetchFailureFunc)(Task *task, void *user, const TaskFetchFailure *failure);

struct TaskWebRequest {
  ClassObject header;
  Task *task; // the owner; not counted
  AsyncHTTP fetch;
  CertStore *cert_store;  // one reference
  WebCacheStore *cache;   // from the registry; not counted
  int16_t max_retries;
  char url[TASKWEBREQUEST_URL_SIZE];
  CallbackSlot document_callback;
  CallbackSlot failure_callback;
  // The document callback runs: a delete asked for meanwhile only detaches
  // the request; the observer frees it once the callback returned.
  bool in_callback;
};

// ---- Fetching ----------------------------------------------------------------------

// Replace the task's pending fetch (if any) by a fetch of url; true.
bool Task_FetchDocument(Task *task, const char *url, void *user, TaskDocumentFunc fn);
bool Task_FetchJson(Task *task, const char *url, void *user, TaskDocumentFunc fn);
bool Task_FetchXml(Task *task, const char *url, void *user, TaskDocumentFunc fn);

bool TaskWebRequest_Create(TaskWebRequest **request, Task *task, const char *url);
// Tells the owner of every failed attempt as it happens (the document
// callback hears only of the last). A NULL fn removes the callback.
bool TaskWebRequest_SetFailureCallback(TaskWebRequest *request, void *user,
                                       TaskFetchFailureFunc fn);
// Stops and frees the request and clears the caller's pointer. A fetch that
// has not ended while its task is already completed calls back with 956.
bool TaskWebRequest_Delete(TaskWebRequest **request);
bool TaskWebRequest_OnNotify(void *request, const char *type, const char *notification,
                             const char *sender, Dictionary *info);
void TaskWebRequest_OnPrepare(AsyncHTTP *fetch, void *request, WebRequest *web_request);
int32_t TaskWebRequest_OnRetry(AsyncHTTP *fetch, void *request, int32_t error_count,
                               int32_t phase, int32_t code, int32_t extended_code,
                               double *resume_time);
// Seconds to wait before attempt n + 1: 15, 30, 60, ... up to 3840; 0 below 1.
double TaskWebRequest_RetryDelay(int32_t n);
void TaskWebRequest_Complete(TaskWebRequest *request, int32_t code, int32_t extended_code);

// Tests only: the real waits become the logged delays times factor (1 by
// default); the logged delays do not change.
bool TaskWebRequest_SetRetryWaitFactor(double factor);

// ---- Web arguments, stores and signatures ---------------------------------------------

bool Task_ApplyRequestOptions(Task *task, WebRequest *request);
CertStoreList *Task_GetCertStores(Task *task);
bool Task_AddCertStores(Task *task, const char *argument, const char *default_name,
                        CertStoreList *list);
bool Task_AddCertStoreByName(void *context, const char *name);
bool Task_SetDefaultStore(Task *task, const char *name);
// fn(task, user, &authenticate) -> proceed.
bool Task_SetAuthenticateCallback(Task *task, void *user, TaskAuthenticateFunc fn);
bool Task_DefaultAuthenticate(Task *task, void *user, bool *authenticate);
// The task's authenticate decision through its callback; false: do not go on.
bool Task_Authenticate(Task *task, bool *authenticate);
bool Task_DecodeJson(Task *task, const char *text, int32_t length, Dictionary *dict);

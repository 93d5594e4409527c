/*
 * Drives a task's document fetch from main-loop passes and makes the certificate and signature
 * choices behind it. StartFetch retires the task's old request, creates a new one and sets its
 * callback; a later pass through TaskWebRequest_OnNotify asks Task_Authenticate and starts the
 * load. TaskWebRequest_OnPrepare sets up the web request, and after a failure
 * TaskWebRequest_OnRetry either sets a resume time or ends the fetch. Once the fetch is done, a
 * pass delivers the document and frees the request. Task_DecodeJson applies the same stores and
 * the same decision to text already in memory.
 */
#include "workflow/taskwebrequest.h"

#include <climits>
#include <cstring>

#include "core/auth.h"
#include "core/certstorei.h"
#include "core/certstorelist.h"
#include "core/certstorenull.h"
#include "core/certstoretable.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/jws.h"
#include "core/linux/clock.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/url.h"
#include "core/webcachestore.h"
#include "core/webrequest.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

static const char kModule[] = "workflow/taskwebrequest";

#define CHECK_REQUEST(request) KVT_CHECK_CLASS((request), TASKWEBREQUEST_CLASS_ID)

namespace {

// The request log level that lets every line of a verbose task through, and
// the one that silences a quiet task's fetches.
constexpr int kRequestLogEverything = 4;
constexpr int kRequestLogNothing = -2;

// Only tests change it: the delays stay what they are in the log.
double g_retry_wait_factor = 1.0;

// The task's stores as one store (one reference). A single store is handed
// out itself: a list never hands out a raw key, which a key store needs to
// verify a document that names no certificate.
CertStore *TaskCertStore(Task *task) {
  CertStoreList *list = Task_GetCertStores(task);
  // Either branch leaves the caller with a reference to release: FreeRequest drops the request's,
  // Task_DecodeJson drops its own after reading.
  if (list->count == 1 && list->first != nullptr) return CertStore_AddRef(list->first->store);
  return CertStoreList_GetCertStore(list);
}

bool IsFileUrl(const char *url) { return String_StartsWithIgnoreCase(url, "file:"); }

// Retires the old request first, since task->web_request holds just one. Creating a request loads
// nothing, so the callback and type set afterwards are in place before the first pass starts the
// fetch.
bool StartFetch(Task *task, const char *url, void *user, TaskDocumentFunc fn, int32_t type) {
  KVT_CHECK_POINTER(task);
  KVT_CHECK_POINTER(url);
  TaskWebRequest *old = task->web_request;
  // A fetch started from its predecessor's callback: the predecessor frees
  // itself once the callback returned.
  if (old != nullptr && old->in_callback)
    task->web_request = nullptr;
  else if (old != nullptr)
    TaskWebRequest_Delete(&task->web_request);
  TaskWebRequest *request = nullptr;
  TaskWebRequest_Create(&request, task, url);
  Callback_Set(&request->document_callback, false, user, reinterpret_cast<void *>(fn));
  AsyncHTTP_SetType(&request->fetch, type);
  task->web_request = request;
  return true;
}

// Without a failure callback this does nothing. The failure record and the reader error live on
// this stack frame, and the URL belongs to the request, so a callback must copy what it wants to
// keep.
void ReportFailure(TaskWebRequest *request, int32_t attempt, int32_t code, int32_t extended_code,
                   double delay) {
  void *user = nullptr;
  void *function = nullptr;
  if (!Callback_Get(&request->failure_callback, &user, &function)) return;
  AsyncHTTPReaderError reader;
  bool has_reader = AsyncHTTP_GetReaderError(&request->fetch, &reader);
  TaskFetchFailure failure = {request->url, code,  extended_code, attempt, request->max_retries,
                              delay,        has_reader ? &reader : nullptr};
  reinterpret_cast<TaskFetchFailureFunc>(function)(request->task, user, &failure);
}

// The observer goes first, so that no later pass can reach the freed request. The cache is not
// released because the request holds no reference to it.
void FreeRequest(TaskWebRequest *request) {
  NotificationCenter_RemoveProcessObserver(request->header.InstanceId, request,
                                           TaskWebRequest_OnNotify);
  AsyncHTTP_Destruct(&request->fetch);
  if (request->cert_store != nullptr) CertStore_Release(&request->cert_store);
  KVT_FREE(request);
}

} // namespace

// ---- Fetching ----------------------------------------------------------------------

bool Task_FetchDocument(Task *task, const char *url, void *user, TaskDocumentFunc fn) {
  return StartFetch(task, url, user, fn, ASYNCHTTP_TYPE_AUTO);
}

bool Task_FetchJson(Task *task, const char *url, void *user, TaskDocumentFunc fn) {
  return StartFetch(task, url, user, fn, ASYNCHTTP_TYPE_JSON);
}

bool Task_FetchXml(Task *task, const char *url, void *user, TaskDocumentFunc fn) {
  return StartFetch(task, url, user, fn, ASYNCHTTP_TYPE_XML);
}

// Builds a request that is ready but idle: the observer registered at the end makes the first load
// happen on a process pass. Zeroed memory means no callbacks, no resume time and in_callback
// false. The task is stored without a reference, so the request must be deleted before its task
// goes.
bool TaskWebRequest_Create(TaskWebRequest **out, Task *task, const char *url) {
  KVT_CHECK_POINTER(out);
  KVT_CHECK_POINTER(task);
  KVT_CHECK_POINTER(url);
  TaskWebRequest *request =
      static_cast<TaskWebRequest *>(KVT_ALLOC(sizeof(TaskWebRequest), MEMORY_ZERO));
  request->header.ClassId = TASKWEBREQUEST_CLASS_ID;
  request->header.RefCount = 1;
  Class_AssignInstanceId(request);
  request->task = task;
  request->max_retries = TASKWEBREQUEST_MAX_RETRIES;
  // A URL that does not fit stays cut here; the authenticate decision reads
  // the argument again and refuses it before anything is fetched.
  if (!Url_Canonicalize(url, false, request->url, sizeof(request->url)))
    String_Copy(request->url, url, sizeof(request->url));
  char cache[TASKWEBREQUEST_CACHE_NAME_SIZE];
  // A missing, empty or overlong cache name leaves the request without a cache instead of using a
  // cut name.
  if (Task_GetArgString(task, "cache", cache, sizeof(cache)) && cache[0] != '\0')
    request->cache = WebCacheStore_GetOrCreate(cache);
  request->cert_store = TaskCertStore(task);
  AsyncHTTP *fetch = &request->fetch;
  AsyncHTTP_Construct(fetch);
  // JSON is the type for direct callers; StartFetch replaces it with the type its caller asked
  // for.
  AsyncHTTP_SetType(fetch, ASYNCHTTP_TYPE_JSON);
  AsyncHTTP_SetCertStore(fetch, request->cert_store);
  fetch->cache_store = request->cache;
  AsyncHTTP_SetResultCallback(fetch, request, TaskWebRequest_OnRetry);
  AsyncHTTP_SetRequestCallback(fetch, request, TaskWebRequest_OnPrepare);
  AsyncHTTP_SetLogSink(fetch, task, Task_PrintHook);
  NotificationCenter_AddProcessObserver(request->header.InstanceId, request,
                                        TaskWebRequest_OnNotify);
  *out = request;
  return true;
}

bool TaskWebRequest_SetFailureCallback(TaskWebRequest *request, void *user,
                                       TaskFetchFailureFunc fn) {
  CHECK_REQUEST(request);
  Callback_Set(&request->failure_callback, false, user, reinterpret_cast<void *>(fn));
  return true;
}

// Safe to call with an already cleared pointer, which counts as success. Both the caller's pointer
// and the task's are cleared before any callback runs, so code called from here cannot find the
// dying request through them.
bool TaskWebRequest_Delete(TaskWebRequest **address) {
  KVT_CHECK_POINTER(address);
  TaskWebRequest *request = *address;
  if (request == nullptr) return true;
  CHECK_REQUEST(request);
  *address = nullptr;
  if (request->task->web_request == request) request->task->web_request = nullptr;
  // TaskWebRequest_OnNotify is still on the stack and uses the request after its callback returns;
  // freeing it here would leave that code with a dangling pointer.
  if (request->in_callback) return true;
  // An unfinished fetch is reported as aborted only when its task is complete. If the task still
  // runs, as when StartFetch replaces a pending fetch, the old callback hears nothing.
  if (!request->fetch.done && Task_IsComplete(request->task))
    TaskWebRequest_Complete(request, TASKWEBREQUEST_ERROR_USER_ABORT, 0);
  FreeRequest(request);
  return true;
}

// Each pass finds one of three states. A finished fetch is reported and freed; a busy one, or one
// waiting for its retry time, is left alone; otherwise the load starts. A retry comes through the
// same last branch, so the authenticate decision is made anew for every attempt.
bool TaskWebRequest_OnNotify(void *user, const char *, const char *, const char *, Dictionary *) {
  TaskWebRequest *request = static_cast<TaskWebRequest *>(user);
  CHECK_REQUEST(request);
  Task *task = request->task;
  AsyncHTTP *fetch = &request->fetch;
  if (fetch->done) {
    int32_t code = 0;
    int32_t code_ex = 0;
    AsyncHTTP_GetError(fetch, &code, &code_ex);
    // The callback may complete or release the task: keep it until the end.
    Task_AddRef(task);
    request->in_callback = true;
    TaskWebRequest_Complete(request, code, code_ex);
    request->in_callback = false;
    // A fetch the callback started for the task ends with this one.
    if (task->web_request != nullptr && task->web_request != request)
      TaskWebRequest_Delete(&task->web_request);
    // The task outlives the request here, so its pointer must be cleared before the memory goes.
    if (task->web_request == request) task->web_request = nullptr;
    FreeRequest(request);
    Task_Release(&task);
    return true;
  }
  // TaskWebRequest_OnRetry sets resume_time on the same monotonic clock. A new request has zero
  // there, so its first load does not wait.
  if (AsyncHTTP_IsBusy(fetch) || Time_GetMonotonicSeconds() < fetch->resume_time) return true;
  bool authenticate = true;
  // False means the decision itself failed, for example on an overlong url argument. Completing
  // the task ends the request too, so nothing may touch it after that call.
  if (!Task_Authenticate(task, &authenticate)) {
    Task_Complete(task, nullptr); // deletes this request
    return true;
  }
  AsyncHTTP_Load(fetch, request->url, authenticate);
  return true;
}

void TaskWebRequest_OnPrepare(AsyncHTTP *, void *user, WebRequest *web_request) {
  TaskWebRequest *request = static_cast<TaskWebRequest *>(user);
  CHECK_REQUEST(request);
  // Errors of the previous attempt are dropped here. Since TaskWebRequest_OnRetry adds one for
  // each failure, the task ends up with those of its last attempt, and with none from earlier
  // attempts once a retry succeeds.
  Task_ClearErrors(request->task);
  Task_ApplyRequestOptions(request->task, web_request);
}

// Decides after a failed attempt whether another follows. With the limit of 3, error counts 0, 1
// and 2 give waits of 15, 30 and 60 seconds, and count 3 ends the fetch, so a fetch makes at most
// four attempts.
int32_t TaskWebRequest_OnRetry(AsyncHTTP *, void *user, int32_t error_count, int32_t,
                               int32_t code, int32_t extended_code, double *resume_time) {
  TaskWebRequest *request = static_cast<TaskWebRequest *>(user);
  CHECK_REQUEST(request);
  // A file URL is never retried; its first failure is final and is reported with a delay of 0.
  bool retry = !IsFileUrl(request->url) && error_count < request->max_retries;
  double delay = retry ? TaskWebRequest_RetryDelay(error_count + 1) : 0;
  ReportFailure(request, error_count + 1, code, extended_code, delay);
  Task_AddRequestError(request->task, code, extended_code);
  if (!retry) return ASYNCHTTP_RESULT_DONE;
  Task_Log(request->task, "Waiting for retry %.02fs (%d/%d)", delay, error_count + 1,
           static_cast<int>(request->max_retries));
  *resume_time = Time_GetMonotonicSeconds() + delay * g_retry_wait_factor;
  return 4;
}

// The wait doubles with each step: n = 3 gives shift 2 and 15 << 2 = 60. The shift stops at 8, so
// n = 9 and everything above it give 3840 and a large n cannot overflow the shift.
double TaskWebRequest_RetryDelay(int32_t n) {
  if (n < 1) return 0;
  int32_t shift = n - 1 > 8 ? 8 : n - 1;
  return static_cast<double>(15 << shift);
}

// Hands over the result for both a finished and an aborted fetch. The document is read from the
// fetch, so this has to run before FreeRequest destroys it.
void TaskWebRequest_Complete(TaskWebRequest *request, int32_t code, int32_t extended_code) {
  CHECK_REQUEST(request);
  void *user = nullptr;
  void *function = nullptr;
  if (!Callback_Get(&request->document_callback, &user, &function)) return;
  reinterpret_cast<TaskDocumentFunc>(function)(request->task, user,
                                               AsyncHTTP_GetDictionary(&request->fetch), code,
                                               extended_code);
}

// A factor of 0 makes retries immediate. A negative factor, or a NaN, which fails the comparison,
// restores 1.
bool TaskWebRequest_SetRetryWaitFactor(double factor) {
  g_retry_wait_factor = factor >= 0 ? factor : 1.0;
  return true;
}

// ---- Web arguments --------------------------------------------------------------------

namespace {

// Calls fn(name, expanded value) for every keyed String item of the argument.
template <typename Fn> void ForEachExpandedString(Task *task, const char *argument, Fn fn) {
  Dictionary *dict = nullptr;
  if (!Dictionary_GetDictionary(Task_GetArgs(task), argument, &dict)) return;
  // One buffer serves all items, so fn must not keep the value pointer: the next item overwrites
  // it and it is freed at the end. Text longer than the buffer is cut before its macros are
  // expanded.
  char *value = static_cast<char *>(KVT_ALLOC(TASKWEBREQUEST_HEADER_VALUE_SIZE, 0));
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(dict, &item); item != nullptr;
       Dictionary_ItemGetNext(dict, item, &item)) {
    const char *name = nullptr;
    const char *text = nullptr;
    // Items without a key and items that are not strings are skipped; the rest of the argument
    // still applies.
    if (!Dictionary_ItemGetKey(dict, item, &name) || name == nullptr) continue;
    if (!Dictionary_ItemGetString(dict, item, &text) || text == nullptr) continue;
    String_Copy(value, text, TASKWEBREQUEST_HEADER_VALUE_SIZE);
    Task_ExpandMacros(task, value, TASKWEBREQUEST_HEADER_VALUE_SIZE);
    fn(name, value);
  }
  KVT_FREE(value);
}

} // namespace

// An argument that is absent or out of range leaves the request's own setting as it was.
// TaskWebRequest_OnPrepare calls this, so macros in headers and cookies are expanded afresh each
// time.
bool Task_ApplyRequestOptions(Task *task, WebRequest *request) {
  KVT_CHECK_POINTER(task);
  KVT_CHECK_POINTER(request);
  __atomic_store_n(&request->log.log_level,
                   Task_IsVerbose(task) ? kRequestLogEverything : kRequestLogNothing,
                   __ATOMIC_RELEASE);
  double number = 0;
  bool flag = false;
  // The range test comes before the cast because converting a double that does not fit an int32_t
  // is undefined behavior. A NaN fails the test as well.
  if (Task_GetArgNumber(task, "timeout", &number) && number >= INT32_MIN && number <= INT32_MAX)
    request->timeout = static_cast<int32_t>(number);
  if (Task_GetArgBool(task, "allowProxy", &flag)) request->allow_proxy = flag;
  if (Task_GetArgBool(task, "allowResume", &flag)) WebRequest_SetResume(request, flag);
  if (Task_GetArgBool(task, "allowGzip", &flag)) request->allow_encoding = flag;
  // The bounds lie just inside the int64_t range, which ends near 9.22e18, so the cast below
  // cannot overflow.
  if (Task_GetArgNumber(task, "limitBodySize", &number) && number >= -9.2e18 && number <= 9.2e18)
    request->size_limit = static_cast<int64_t>(number);
  ForEachExpandedString(task, "headers", [&](const char *name, const char *value) {
    WebRequest_SetHeader(request, name, value, true);
  });
  ForEachExpandedString(task, "cookies", [&](const char *name, const char *value) {
    WebRequest_SetCookie(request, name, value, "");
  });
  return true;
}

// ---- Certificate stores ---------------------------------------------------------------

namespace {

// Carries state through the void pointer of the string walk. The added flag tells
// Task_AddCertStores whether the argument named any store.
struct StoreContext {
  Task *task;
  CertStoreList *list;
  bool added;
};

bool AddStoreText(void *user, const char *name) {
  StoreContext *context = static_cast<StoreContext *>(user);
  // Set before the lookup, so even an unknown name counts as named and keeps the default store out
  // of the list.
  context->added = true;
  return Task_AddCertStoreByName(context, name);
}

} // namespace

// Builds the list on first use and keeps it on the task, so later calls see the same stores. The
// caller gets the task's own pointer, not a new reference.
CertStoreList *Task_GetCertStores(Task *task) {
  KVT_CHECK_POINTER(task);
  if (task->cert_stores == nullptr) {
    task->cert_stores = CertStoreList_Create();
    Task_AddCertStores(task, "store", task->default_store, task->cert_stores);
  }
  return task->cert_stores;
}

bool Task_AddCertStores(Task *task, const char *argument, const char *default_name,
                        CertStoreList *list) {
  KVT_CHECK_POINTER(task);
  KVT_CHECK_POINTER(argument);
  KVT_CHECK_POINTER(list);
  // The list is replaced, not extended: whatever it held is gone even when the argument names
  // nothing.
  CertStoreList_Clear(list);
  StoreContext context{task, list, false};
  Dictionary_ForEachString(Task_GetArgs(task), argument, &context, AddStoreText);
  if (!context.added && default_name != nullptr && default_name[0] != '\0')
    Task_AddCertStoreByName(&context, default_name);
  return true;
}

// The user pointer must be a StoreContext, since it is cast without a check. The return value is
// true for unknown names too.
bool Task_AddCertStoreByName(void *user, const char *name) {
  KVT_CHECK_POINTER(user);
  KVT_CHECK_POINTER(name);
  StoreContext *context = static_cast<StoreContext *>(user);
  // The application-wide table is asked first, so its store wins over a workflow store of the same
  // name.
  CertStore *store = CertStoreTable_Find(Auth_Get()->stores, name);
  Workflow *workflow = Task_GetWorkflow(context->task);
  if (store == nullptr && workflow != nullptr && Workflow_GetCertStoreTable(workflow) != nullptr)
    store = CertStoreTable_Find(Workflow_GetCertStoreTable(workflow), name);
  // An unknown name still yields an entry, a null store. Skipping it would leave the list shorter
  // than what the definition asked for, with only the log to tell.
  if (store == nullptr) {
    Task_Log(context->task, "Unable to find certificate store (%s)", name);
    CertStoreNull *null_store = CertStoreNull_Create();
    store = CertStoreNull_GetCertStore(null_store);
    CertStoreNull_Release(&null_store);
  }
  // The reference held here is released right after the add, for a store that was found and for a
  // null store alike.
  CertStoreList_Add(context->list, store);
  CertStore_Release(&store);
  return true;
}

// Has to run before the first Task_GetCertStores call: that call reads the name once, and a list
// already built is not changed by a later default.
bool Task_SetDefaultStore(Task *task, const char *name) {
  KVT_CHECK_POINTER(task);
  KVT_CHECK_POINTER(name);
  String_Copy(task->default_store, name, sizeof(task->default_store));
  return true;
}

// ---- Signatures -----------------------------------------------------------------------

bool Task_SetAuthenticateCallback(Task *task, void *user, TaskAuthenticateFunc fn) {
  KVT_CHECK_POINTER(task);
  return Callback_Set(&task->authenticate_callback, false, user, reinterpret_cast<void *>(fn));
}

// The output starts as true, so a callback that returns without writing it leaves the signature
// required. Without a callback the default rules decide.
bool Task_Authenticate(Task *task, bool *authenticate) {
  KVT_CHECK_POINTER(task);
  KVT_CHECK_POINTER(authenticate);
  *authenticate = true;
  void *user = nullptr;
  void *function = nullptr;
  if (!Callback_Get(&task->authenticate_callback, &user, &function))
    return Task_DefaultAuthenticate(task, nullptr, authenticate);
  return reinterpret_cast<TaskAuthenticateFunc>(function)(task, user, authenticate);
}

namespace {

// Whether a URL must be signed by where it points: under the application's
// content URL only its data store is; elsewhere everything but HTTPS.
bool UrlNeedsSignature(const char *url) {
  char *content = static_cast<char *>(KVT_ALLOC(TASKWEBREQUEST_URL_SIZE, 0));
  // The prefix counts only when the macro was fully resolved; a brace left in the text means part
  // of it is still unexpanded and no URL can be compared with it.
  bool has_content = WorkflowApp_ExpandMacros("{contentUrl}", content, TASKWEBREQUEST_URL_SIZE) &&
                     content[0] != '\0' && std::strchr(content, '{') == nullptr;
  size_t length = has_content ? std::strlen(content) : 0;
  bool under_content = has_content && String_StartsWithIgnoreCase(url, content);
  KVT_FREE(content);
  // The content prefix decides before the scheme is looked at. The rest of the URL must be exactly
  // "datastore", in any case, to need a signature; a longer path after the prefix does not.
  if (under_content) return String_EqualsIgnoreCase(url + length, "datastore");
  char scheme[32];
  // A URL whose scheme cannot be read is treated as one that needs a signature.
  if (!Url_GetProtocol(url, scheme, sizeof(scheme))) return true;
  return !String_EqualsIgnoreCase(scheme, "https");
}

} // namespace

// Rules apply in rising order of strength. The URL's location gives a first answer, an
// "authenticate" argument replaces it, and a "store" argument forces true over both. With
// authentication disabled the answer is false whatever the arguments say. With neither a url nor
// an authenticate argument it starts as true.
bool Task_DefaultAuthenticate(Task *task, void *, bool *authenticate) {
  KVT_CHECK_POINTER(task);
  KVT_CHECK_POINTER(authenticate);
  *authenticate = true;
  bool value = false;
  if (Task_HasArg(task, "url")) {
    char *url = static_cast<char *>(KVT_ALLOC(TASKWEBREQUEST_URL_SIZE, 0));
    char *canonical = static_cast<char *>(KVT_ALLOC(TASKWEBREQUEST_URL_SIZE, 0));
    bool read = Task_GetArgString(task, "url", url, TASKWEBREQUEST_URL_SIZE);
    // An overlong URL gives no decision: the task gets an error and false stops the caller. Both
    // buffers are still freed before the return.
    if (!read) {
      Task_Log(task, "Url is too long - truncated %s", url);
      Task_AddError(task, "Task_Error_InvalidArg");
    } else {
      // Judged in canonical form, as TaskWebRequest_Create stores it, so that the decision
      // concerns the same text that is fetched.
      if (!Url_Canonicalize(url, false, canonical, TASKWEBREQUEST_URL_SIZE))
        String_Copy(canonical, url, TASKWEBREQUEST_URL_SIZE);
      if (Task_GetArgBool(task, "authenticate", &value))
        *authenticate = value;
      else
        *authenticate = UrlNeedsSignature(canonical);
    }
    KVT_FREE(canonical);
    KVT_FREE(url);
    if (!read) return false;
  } else if (Task_GetArgBool(task, "authenticate", &value)) {
    *authenticate = value;
  }
  if (!Authenticate_Enabled())
    *authenticate = false;
  else if (Task_HasArg(task, "store"))
    *authenticate = true;
  return true;
}

// Fills the caller's dictionary from text that may be signed. When the authenticate decision
// returns false nothing is parsed, and the call fails like a parse error.
bool Task_DecodeJson(Task *task, const char *text, int32_t length, Dictionary *dict) {
  KVT_CHECK_POINTER(task);
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(dict);
  JSON *json = Json_Create();
  Json_SetDictionary(json, dict);
  bool authenticate = true;
  bool ok = false;
  if (Task_Authenticate(task, &authenticate)) {
    CertStore *store = TaskCertStore(task);
    ok = Jws_ReadJson(json, nullptr, store, text, length, authenticate);
    // Unsigned text is accepted only when no signature is required. The plain parse is the second
    // try, and it is not made after an authentication error, so a document whose signature was
    // rejected does not get in as plain JSON.
    if (!ok && !authenticate && Json_GetError(json) != JSON_ERROR_AUTHENTICATE)
      ok = Json_ReadBuffer(json, text, length);
    CertStore_Release(&store);
  }
  if (!ok) Task_AddErrorCode(task, "Json_Error", Json_GetError(json), Json_GetErrorName);
  Json_Release(&json);
  return ok;
}

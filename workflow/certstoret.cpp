/*
 * Loads a certificate store for a workflow from a fetched document and adds it to the workflow's
 * table under a given name. The start checks the arguments, keeps the name in the handler and
 * begins the fetch; OnDocument then chooses between a key set and a thumbprint list by the shape
 * of the document, and completes the task. Deleting the handler drops its fetch first.
 */
#include "workflow/certstoret.h"

#include "core/certstorei.h"
#include "core/certstorejwks.h"
#include "core/certstoretable.h"
#include "core/certstorethumbprint.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "workflow/taskwebrequest.h"
#include "workflow/workflow.h"

static const char kModule[] = "workflow/certstoret";

namespace {

void AddStore(Task *task, const char *name, CertStore *store) {
  // The table belongs to the workflow, so for a task without one no store is added.
  Workflow *workflow = Task_GetWorkflow(task);
  if (workflow != nullptr) CertStoreTable_Add(Workflow_GetCertStoreTable(workflow), name, true, store);
}

void AddKeySet(CertStoreLoadTask *load, Dictionary *root) {
  Task_Log(load->task, "Add JWKS certificate store (%s)", load->name);
  CertStoreJWKS *kind = CertStoreJWKS_Create();
  CertStoreJWKS_SetKeys(kind, root);
  CertStore *store = CertStoreJWKS_GetCertStore(kind);
  AddStore(load->task, load->name, store);
  CertStore_Release(&store);
  CertStoreJWKS_Release(&kind);
}

bool AddThumbprints(CertStoreLoadTask *load, Dictionary *root) {
  Task_Log(load->task, "Add thumbprint certificate store (%s)", load->name);
  // Its defaults are the ones a loaded set needs: 256 entries, 1800 s.
  CertStoreThumbprint *kind = CertStoreThumbprint_Create();
  // The logger is set before the thumbprints are read, so messages about them can reach the task's
  // log.
  CertStoreThumbprint_SetLogger(kind, load->task, Task_PrintHook);
  bool ok = CertStoreThumbprint_AddThumbprints(kind, root);
  // A list that is refused adds nothing to the table; the caller turns the false result into an
  // error.
  if (ok) {
    CertStore *store = CertStoreThumbprint_GetCertStore(kind);
    AddStore(load->task, load->name, store);
    CertStore_Release(&store);
  }
  CertStoreThumbprint_Release(&kind);
  return ok;
}

void OnDocument(Task *task, void *user, Dictionary *document, int32_t code, int32_t) {
  CertStoreLoadTask *load = TaskLib_As<CertStoreLoadTask>(user, CERTSTORELOADTASK_CLASS_ID);
  if (code == 0 && document != nullptr) {
    // A thumbprint list may come as a bare array: unwrap lists too.
    Dictionary *root = Dictionary_UnwrapContainer(document);
    Dictionary *keys = nullptr;
    // A JSON Web Key Set holds its keys in a list named "keys", so finding that list is the test,
    // and the whole root is passed on. Anything else is tried as thumbprints.
    if (Dictionary_GetList(root, "keys", &keys))
      AddKeySet(load, root);
    else if (!AddThumbprints(load, root))
      Task_AddError(task, "CertStore_Error_Load");
  }
  Task_Complete(task, nullptr);
}

} // namespace

void *CertStoreLoadTask_Create(Task *task) {
  return TASKLIB_CREATE(CertStoreLoadTask, CERTSTORELOADTASK_CLASS_ID, CertStoreLoadTask_Delete,
                        task, CertStoreLoadTask_OnTaskStart);
}

void CertStoreLoadTask_Delete(void *handler_address) {
  KVT_CHECK_POINTER(handler_address);
  CertStoreLoadTask *load =
      TaskLib_As<CertStoreLoadTask>(*static_cast<void **>(handler_address), CERTSTORELOADTASK_CLASS_ID);
  // The fetch is dropped while load still exists, because OnDocument is handed that same pointer.
  TaskLib_DropFetch(load->task);
  TaskLib_DeleteHandler(handler_address, CERTSTORELOADTASK_CLASS_ID, CertStoreLoadTask_OnTaskStart);
}

bool CertStoreLoadTask_OnTaskStart(void *user, const char *, const char *, const char *,
                                   Dictionary *) {
  CertStoreLoadTask *load = TaskLib_As<CertStoreLoadTask>(user, CERTSTORELOADTASK_CLASS_ID);
  Task *task = load->task;
  for (const char *key : {"url", "name"})
    if (!Task_HasArg(task, key)) return TaskLib_FailMissing(task, key);
  char *url = static_cast<char *>(KVT_ALLOC(CERTSTORELOADTASK_URL_SIZE, 0));
  if (!Task_GetArgString(task, "url", url, CERTSTORELOADTASK_URL_SIZE)) {
    Task_Log(task, "Url is too long - truncated %s", url);
    KVT_FREE(url);
    return TaskLib_Fail(task, "Task_Error_InvalidArg");
  }
  // The name goes into the handler and not into a local buffer, because OnDocument needs it once
  // the document has arrived.
  if (!Task_GetArgString(task, "name", load->name, sizeof(load->name))) {
    Task_Log(task, "\"name\" argument is not usable");
    KVT_FREE(url);
    return TaskLib_Fail(task, "Task_Error_InvalidArg");
  }
  Task_FetchDocument(task, url, load, OnDocument);
  KVT_FREE(url);
  return true;
}

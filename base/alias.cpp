// The alias (see the header).
#include "base/alias.h"

#include <cstring>

#include "base/metafile.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"
#include "core/webcachestore.h"
#include "core/webget.h"

// Wraps one AsyncHTTP load of a JSON document and keeps a single string from it. The key has to be
// set before the load ends, because OnValidate reads it at that point, looks the string up and
// stores it as the remote id, or turns the load into an error. Most other functions check the
// class id and then pass the call on to the embedded AsyncHTTP or read a field. The skip flag
// overrides the state of the load: a skipped alias counts as loaded and successful whatever the
// AsyncHTTP says.
static const char kModule[] = "base/alias";

namespace {

#define CHECK_ALIAS(alias) KVT_CHECK_CLASS((alias), ALIAS_CLASS_ID)

// The remote id becomes one segment of catalog and storage URLs and paths.
bool IsUsableId(const char *text) {
  int32_t length = static_cast<int32_t>(std::strlen(text));
  return length > 0 && MetaFile_IsSafeId(text, length);
}

// Tests a local copy, so that alias->remote_id changes only for an id that passes. After a
// rejected document it is still the empty string that Alias_Load put there.
void OnValidate(AsyncHTTP *http, void *user, int32_t *error_code, int32_t *error_code_ex) {
  Alias *alias = static_cast<Alias *>(user);
  Dictionary *document = AsyncHTTP_GetDictionary(http);
  Dictionary *root = document != nullptr ? Dictionary_Unwrap(document) : nullptr;
  const char *value = nullptr;
  char id[ALIAS_REMOTE_ID_SIZE];
  // An empty key is what Alias_SetKey leaves after refusing a name. It counts as not found, even
  // if the document has a member with an empty name.
  if (root != nullptr && alias->key[0] != '\0' && Dictionary_GetString(root, alias->key, &value) && value != nullptr) {
    String_Copy(id, value, sizeof(id));
    if (IsUsableId(id)) {
      String_Copy(alias->remote_id, id, sizeof(alias->remote_id));
      return;
    }
    AsyncHTTP_Log(http, LOG_ERROR, "Alias (%s) is no usable remote id", alias->key);
  } else {
    AsyncHTTP_Log(http, LOG_ERROR, "Alias (%s) not found", alias->key);
  }
  *error_code = WEBGET_ERROR_INVALID_CONTENT;
  *error_code_ex = 0;
}

// The AsyncHTTP is a member of the alias and not an allocation of its own, so it is torn down
// before the memory around it is freed.
void Delete(void *address) {
  Alias **pointer = static_cast<Alias **>(address);
  Alias *alias = *pointer;
  AsyncHTTP_Destruct(&alias->http);
  KVT_FREE(alias);
  *pointer = nullptr;
}

} // namespace

Alias *Alias_Create() {
  Alias *alias = KVT_CLASS_CREATE(Alias, ALIAS_CLASS_ID, Delete);
  alias->info.object = alias;
  alias->info.class_name = "Alias";
  alias->info.log_level = -1;
  AsyncHTTP_Construct(&alias->http);
  // The load's lines are the alias's: they log, and are switched on, under its class name.
  alias->http.info.class_name = "Alias";
  AsyncHTTP_SetType(&alias->http, ASYNCHTTP_TYPE_JSON);
  alias->http.cache_store = WebCacheStore_Find("alias");
  AsyncHTTP_SetValidateCallback(&alias->http, alias, OnValidate);
  return alias;
}

bool Alias_Release(Alias **alias) { return KVT_RELEASE_CLASS(alias, ALIAS_CLASS_ID); }

// The result of String_Copy is compared with the buffer size: a name of 126 characters fits with
// its terminator, one of 127 gives 127 >= 127 and is refused.
bool Alias_SetKey(Alias *alias, const char *name) {
  CHECK_ALIAS(alias);
  KVT_CHECK_POINTER(name);
  // A cut name would look up another repository's entry: none is looked up.
  if (String_Copy(alias->key, name, sizeof(alias->key)) >= static_cast<int32_t>(sizeof(alias->key))) {
    alias->key[0] = '\0';
    return false;
  }
  return true;
}

// The busy test comes first, so a refused call leaves the state of the running load alone. The old
// id is emptied before the request starts, so a failed load cannot leave the previous answer
// behind.
bool Alias_Load(Alias *alias, const char *url, bool authenticate) {
  CHECK_ALIAS(alias);
  KVT_CHECK_POINTER(url);
  if (AsyncHTTP_IsBusy(&alias->http)) return false;
  alias->skipped = false;
  alias->remote_id[0] = '\0';
  return AsyncHTTP_Load(&alias->http, url, authenticate);
}

bool Alias_Skip(Alias *alias) {
  CHECK_ALIAS(alias);
  alias->skipped = true;
  return true;
}

// The key is kept, so a later Alias_Load looks up the same name.
bool Alias_Reset(Alias *alias) {
  CHECK_ALIAS(alias);
  alias->remote_id[0] = '\0';
  alias->skipped = false;
  AsyncHTTP_Cancel(&alias->http);
  return true;
}

bool Alias_IsBusy(Alias *alias) {
  CHECK_ALIAS(alias);
  return AsyncHTTP_IsBusy(&alias->http);
}

bool Alias_IsLoaded(Alias *alias) {
  CHECK_ALIAS(alias);
  return alias->skipped || (!AsyncHTTP_IsBusy(&alias->http) && alias->http.done);
}

// Success through the skip flag says nothing about the remote id, which Alias_Skip leaves as it
// was. Alias_IsSkipped tells the two cases apart.
bool Alias_IsSuccess(Alias *alias) {
  CHECK_ALIAS(alias);
  return alias->skipped || (alias->http.done && AsyncHTTP_IsSuccess(&alias->http));
}

bool Alias_IsSkipped(Alias *alias) {
  CHECK_ALIAS(alias);
  return alias->skipped;
}

double Alias_GetResumeTime(Alias *alias) {
  CHECK_ALIAS(alias);
  return alias->http.resume_time;
}

// Points into the alias itself: the text changes with Alias_Load, Alias_Reset and OnValidate, and
// the pointer ends with the alias.
const char *Alias_GetRemoteId(Alias *alias) {
  CHECK_ALIAS(alias);
  return alias->remote_id;
}

bool Alias_SetResultCallback(Alias *alias, void *user, AsyncHTTPResultCallback function) {
  CHECK_ALIAS(alias);
  return AsyncHTTP_SetResultCallback(&alias->http, user, function);
}

bool Alias_SetCertStore(Alias *alias, CertStore *store) {
  CHECK_ALIAS(alias);
  return AsyncHTTP_SetCertStore(&alias->http, store);
}

bool Alias_SetEventQueue(Alias *alias, EventQueue *queue) {
  CHECK_ALIAS(alias);
  alias->http.event_queue = queue;
  return true;
}

bool Alias_SetSizeLimit(Alias *alias, int32_t bytes) {
  CHECK_ALIAS(alias);
  return AsyncHTTP_SetSizeLimit(&alias->http, bytes);
}

bool Alias_SetLogCallback(Alias *alias, void *user, AsyncHTTPLogSinkFunction function) {
  CHECK_ALIAS(alias);
  return AsyncHTTP_SetLogSink(&alias->http, user, function);
}

MeterRW *Alias_GetMeterRW(Alias *alias) {
  CHECK_ALIAS(alias);
  return AsyncHTTP_GetMeterRW(&alias->http);
}

bool Alias_GetStatus(Alias *alias, Dictionary *dict) {
  CHECK_ALIAS(alias);
  KVT_CHECK_POINTER(dict);
  return AsyncHTTP_WriteState(&alias->http, dict);
}

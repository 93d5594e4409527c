// The alias: a small JSON document that maps repository names to remote
// ids, consulted when a repository's configuration names no remote id of
// its own. It is loaded through AsyncHTTP; the load succeeds only when the
// document has a String under the alias' key that can serve as one path
// segment (it becomes part of catalog and storage URLs), and fails with 976
// otherwise, which the owner retries on its own schedule.
#pragma once

#include <cstdint>

#include "core/asynchttp.h"
#include "core/core-class.h"

struct CertStore;
struct Dictionary;
struct EventQueue;
struct MeterRW;

constexpr uint32_t ALIAS_CLASS_ID = 0x8a67bdea;

enum : int32_t {
  ALIAS_KEY_SIZE = 127,       // up to 126 characters
  ALIAS_REMOTE_ID_SIZE = 134, // up to 133 characters
};

struct Alias {
  ClassObject header;
  ClassInfo info;             // class "Alias"
  AsyncHTTP http;
  char key[ALIAS_KEY_SIZE];
  char remote_id[ALIAS_REMOTE_ID_SIZE];
  bool skipped;
};

Alias *Alias_Create();
bool Alias_Release(Alias **alias);
// Up to 126 characters; a longer name is refused (false) and leaves no key,
// so that the load fails rather than look up a cut name.
bool Alias_SetKey(Alias *alias, const char *name);
// Clears the skipped flag and starts the load; false while one runs.
bool Alias_Load(Alias *alias, const char *url, bool authenticate);
bool Alias_Skip(Alias *alias);
// Empties the remote id, clears the skipped flag and cancels a running load.
bool Alias_Reset(Alias *alias);
bool Alias_IsBusy(Alias *alias);
// The load ended (success, or a failure answered with 5) or the alias was skipped.
bool Alias_IsLoaded(Alias *alias);
bool Alias_IsSuccess(Alias *alias);
bool Alias_IsSkipped(Alias *alias);
double Alias_GetResumeTime(Alias *alias);
const char *Alias_GetRemoteId(Alias *alias);
bool Alias_SetResultCallback(Alias *alias, void *user, AsyncHTTPResultCallback function);
bool Alias_SetCertStore(Alias *alias, CertStore *store);
bool Alias_SetEventQueue(Alias *alias, EventQueue *queue);
bool Alias_SetSizeLimit(Alias *alias, int32_t bytes);
bool Alias_SetLogCallback(Alias *alias, void *user, AsyncHTTPLogSinkFunction function);
MeterRW *Alias_GetMeterRW(Alias *alias);
// The load's state: "errorCount", "errorCode", "errorCodeEx", "resumeTime", "digest".
bool Alias_GetStatus(Alias *alias, Dictionary *dict);

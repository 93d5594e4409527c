// Analytics: named events (task completions, failed requests, CDN cache
// statistics, crash dumps, page-script events), filtered by name, queued in
// memory and posted in batches as a JSON array to a configured endpoint with
// the API key in "X-Api-Key". Every event carries a machine id (an
// application-specific HMAC of /etc/machine-id, never the raw id) and a
// session id. Sending runs on a background thread of its own, one at a time;
// the main loop only decides when a batch is due. Nothing is sent until both
// an endpoint and a key are configured. Bodies are redacted before they
// leave. One instance for the whole process; log tag "Analytics".
#pragma once

#include <cstdint>

#include "core/core-class.h"

struct Dictionary;
struct MeterRW;

constexpr uint32_t ANALYTICS_CLASS_ID = 0x18bd3bb7;

struct Analytics {
  ClassObject header; // its id is the id of every page-script analytics object
};

// The process-wide object, made on first use with a fresh instance id.
Analytics *Analytics_GetInstance();

// Start-up: default endpoint (empty), machine and session ids, the request
// and its multi handle. True.
bool Analytics_Start();
// Final send (waiting for it) and teardown; true when the queue was emptied.
bool Analytics_Stop();
// Reads the "analytics.*" keys of the application configuration. True.
bool Analytics_SetConfiguration(Dictionary *config);
// Frees everything (process exit; tests start over from defaults).
void Analytics_Destruct(Analytics *instance);
// Analytics_Destruct of the process-wide instance.
bool Analytics_Uninit();

// Switches sending on or off; off also empties the queue and the error
// counters. True.
bool Analytics_SetEnabled(bool enabled);
bool Analytics_IsEnabled();
bool Analytics_SetEndpoint(const char *url);
const char *Analytics_GetEndpoint();
// The API key sent as "X-Api-Key"; never logged. True.
bool Analytics_SetKey(const char *key);
bool Analytics_HasKey();
bool Analytics_SetSessionId(const char *id);
bool Analytics_GetSessionId(char *buffer, int32_t size);
// The 40 lower-case hex digits every event carries as "machine".
const char *Analytics_GetMachineId();
// An endpoint and a key are set and sending is enabled.
bool Analytics_IsEnabledNow();

// The name filter: an include pattern that matches accepts; otherwise an
// exclude pattern that matches refuses (wildcards, case ignored).
bool Analytics_IsAllowed(const char *name);
// Queues an event of that name with the items of dict (may be NULL). False
// for an empty name, or while enabled when the filter refuses it.
bool Analytics_AddEvent(const char *name, Dictionary *dict);
// Analytics_AddEvent for each child container with a String "event". True.
bool Analytics_AddEventsFromList(Dictionary *list);
// Merges dict into the fields every event gets under "analytics". False for NULL.
bool Analytics_MergeFields(Dictionary *dict);
Dictionary *Analytics_GetExtraFields();
// Fills dict with a "CrashDump" event (queues nothing): "os" and "osVersion"
// are the platform's name and version (Platform_GetOSName, _GetOSVersion),
// "osDistribution" the distribution's name from os-release. True.
bool Analytics_CrashDump(const char *format, const char *app_version, Dictionary *dict);
// Appends a completed copy of every queued event to list, in order. True.
bool Analytics_MoveQueued(Dictionary *list);

// What changed, for the change observer: the queue, or the fields and the
// session id every event (a crash dump's too) carries.
enum : uint32_t { ANALYTICS_CHANGE_QUEUE = 1, ANALYTICS_CHANGE_FIELDS = 2 };
typedef void (*AnalyticsChangeObserver)(uint32_t what);
// Told after each change, on the thread that made it and outside the
// module's locks (a crash reporter keeps a copy ready). NULL removes it.
void Analytics_SetChangeObserver(AnalyticsChangeObserver observer);
int32_t Analytics_GetQueueCount();

// Starts the sender when sending is enabled and events are queued, waiting
// for it with wait; true when the queue is empty afterwards.
bool Analytics_SendPending(bool wait);
// The main loop's due check: false when sending is not enabled; otherwise
// starts the sender when a batch is due, and is true while events are queued
// or the sender runs.
bool Analytics_Tick();
MeterRW *Analytics_GetMeterRW();

// The error of the last failed batch and the number of failures in a row.
int32_t Analytics_GetLastError();
int32_t Analytics_GetFailures();
// Waits for a running sender to end (shut-down; tests).
void Analytics_WaitForSender();
bool Analytics_IsSenderRunning();
// The monotonic clock the due check and the back-off read (tests pass their
// own; NULL restores the system clock).
void Analytics_SetClock(double (*now)());
// Seconds to wait after a failure when failures came before it in a row.
double Analytics_GetRetryDelay(int32_t failures, int32_t send_interval);

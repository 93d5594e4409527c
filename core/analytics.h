// Analytics: named events collected for batches that are posted to a
// configured endpoint with an API key. This build has no network layer, so
// events are kept in memory (and dropped when sending is switched off) but
// never sent; the settings and the queue behave as they will once a sender
// exists. One instance for the whole process; main thread.
#pragma once

#include <cstdint>

#include "core/core-class.h"

struct Dictionary;

constexpr uint32_t ANALYTICS_CLASS_ID = 0x5a1e7c3d;

struct Analytics {
  ClassObject header; // its id is the id of every page-script analytics object
};

// The process-wide object, made on first use with a fresh instance id.
Analytics *Analytics_GetInstance();
// Frees the object, its fields and its queue (host shut-down; tests).
bool Analytics_Uninit();

// Merges the items of dict into the fields sent with every event; false for
// a NULL dict.
bool Analytics_MergeFields(Dictionary *dict);
// Switches sending on or off; switching off drops the queued events. True.
bool Analytics_SetEnabled(bool enabled);
bool Analytics_IsEnabled();
// Queues an event of that name with the items of dict (may be NULL) as its
// arguments; false for an empty name or while sending is off.
bool Analytics_AddEvent(const char *name, Dictionary *dict);
// The API key sent as "X-Api-Key" with each batch; never logged. True.
bool Analytics_SetKey(const char *key);
// The URL batches are posted to. True.
bool Analytics_SetEndpoint(const char *url);
const char *Analytics_GetEndpoint();
bool Analytics_HasKey();

// The queue: one Dictionary per event with "name", "fields" and "arguments",
// oldest first (borrowed; main thread).
Dictionary *Analytics_GetQueue();
int32_t Analytics_GetQueueCount();

// The notification center: the process's publish-and-subscribe hub.
//
// A notification is named by a sender type ("Task"), a notification name
// ("Start") and a sender instance (an instance id, or "Global"), and may carry
// a Dictionary of details, the info. Observers register for a combination of
// the three names and are called on the owner thread (the thread that ran
// NotificationCenter_Init, the main thread) only: a fire from another thread
// hands the event over and waits until it was delivered, and delayed fires
// are delivered by NotificationCenter_Process, which the owner thread's main
// loop runs on every tick.
//
// Every operation but Init, Uninit and Process ends the process when the
// center is not initialised.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/dictionary.h"

enum : uint32_t {
  NOTIFICATION_CENTER_CLASS_ID = 0xe53a5cac,
};

// Called with the event's type and notification, the firing instance (for
// "Process" observers, the instance of their own key) and the info, which is
// valid only during the call (it may be NULL). The result is not used.
typedef bool (*NotificationObserverCallback)(void *user, const char *type, const char *notification,
                                             const char *sender, Dictionary *info);

// ---- Module -------------------------------------------------------------------

// Once, on the owner thread, after threads and event queues.
bool NotificationCenter_Init();
// Drops pending fires undelivered, releases threads still waiting in
// NotificationCenter_Fire (their fire returns false) and frees every observer.
bool NotificationCenter_Uninit();
// The processing pass, on the owner thread: delivers the queued fires that
// are due (at most 0.1 s of delivery per pass) and calls the "Process"
// observers. True when fires remain queued.
bool NotificationCenter_Process();
// The event-queue function through which a pass is posted to the owner thread.
void NotificationCenter_ProcessOnMainThread(void *context, void *data);

// ---- Observing ------------------------------------------------------------------

// instance NULL or "Global": every sender; "GlobalFirst": every sender, put
// first in the list. NULL type and notification: every event.
bool NotificationCenter_AddInstanceObserver(const char *type, const char *notification,
                                            const char *instance, void *user,
                                            NotificationObserverCallback fn);
bool NotificationCenter_AddObserver(const char *type, const char *notification, void *user,
                                    NotificationObserverCallback fn);
bool NotificationCenter_AddObserverFirst(const char *type, const char *notification, void *user,
                                         NotificationObserverCallback fn);
// Called on every processing pass with sender = instance and no info.
bool NotificationCenter_AddProcessObserver(const char *instance, void *user,
                                           NotificationObserverCallback fn);
// Marks the first matching observer removed (it is never called again); its
// node is freed by the next processing pass. Always true.
bool NotificationCenter_RemoveInstanceObserver(const char *type, const char *notification,
                                               const char *instance, void *user,
                                               NotificationObserverCallback fn);
bool NotificationCenter_RemoveObserver(const char *type, const char *notification, void *user,
                                       NotificationObserverCallback fn);
bool NotificationCenter_RemoveProcessObserver(const char *instance, void *user,
                                              NotificationObserverCallback fn);

// ---- Interop observers (page scripts) ---------------------------------------------
// Owner thread only. An interop observer forwards every notification of its
// key as a payload Dictionary ("type", "notification", "sender",
// "callbackId", "retained" when the sender has a retain count, "info") to an
// interop callback record, which queues it for the page's listeners.

// Creates the callback record for callback_id (NULL or empty: a generated id)
// and adds the interop observer with it. False when the record cannot be made
// (an id longer than 35 bytes).
bool NotificationCenter_AddInteropObserver(const char *type, const char *notification,
                                           const char *instance, const char *callback_id);
bool NotificationCenter_AddGlobalInteropObserver(const char *type, const char *notification,
                                                 const char *callback_id);
// The same for a page script: owner is what its calls come with (the window
// it runs in), and NotificationCenter_ReleasePage removes what the page added
// and did not remove. A NULL owner is no page.
bool NotificationCenter_AddPageInteropObserver(void *owner, const char *type,
                                               const char *notification, const char *instance,
                                               const char *callback_id);
// Removes the observer and drops the reference its callback record held since
// it was added. False when no callback has that id.
bool NotificationCenter_RemoveInteropObserver(const char *type, const char *notification,
                                              const char *instance, const char *callback_id);
bool NotificationCenter_RemoveGlobalInteropObserver(const char *type, const char *notification,
                                                    const char *callback_id);
// The observer function of interop observers; user is the callback record.
bool NotificationCenter_InteropObserver(void *user, const char *type, const char *notification,
                                        const char *sender, Dictionary *info);

// ---- Retaining (objects that page scripts hold) ----------------------------------
// Owner thread only.

bool NotificationCenter_AddRetainObserver(const char *instance_id, void *user,
                                          NotificationObserverCallback fn);
bool NotificationCenter_RemoveRetainObserver(const char *instance_id, void *user,
                                             NotificationObserverCallback fn);
// The same for an owner that keeps its instance retainable for its whole
// life: *key names the record of the count, and the keyed removal needs no
// look-up. The key stays valid until that removal (the owner's observer
// keeps the record).
struct NotificationRetainKey;
bool NotificationCenter_AddRetainObserverKeyed(const char *instance_id, void *user,
                                               NotificationObserverCallback fn,
                                               NotificationRetainKey **key);
bool NotificationCenter_RemoveRetainObserverKeyed(NotificationRetainKey *key, void *user,
                                                  NotificationObserverCallback fn);
// False when the instance has no retain count. The first retain fires
// ("NotificationCenter", "Interop", id) with {"addRef": true}; the release
// back to 0 fires it with {"addRef": false}.
bool NotificationCenter_RetainInstance(const char *instance_id);
bool NotificationCenter_ReleaseInstance(const char *instance_id);
// The same for a page script (owner as above): the retains of a page are
// counted, each page's apart. A page releases only a retain it holds (false
// otherwise); a NULL owner is no page and releases any.
bool NotificationCenter_RetainPageInstance(void *owner, const char *instance_id);
bool NotificationCenter_ReleasePageInstance(void *owner, const char *instance_id);
// The page is gone (its engine's process ended, or its window): its interop
// observers are removed and every retain it holds, the ones the notifications
// its listener heard carried included, is released.
bool NotificationCenter_ReleasePage(void *owner);
// The instance's retain count; false when it has none.
bool NotificationCenter_GetRetainCount(const char *instance_id, int32_t *count);

// ---- Firing -----------------------------------------------------------------------
// type and notification must not be NULL; a NULL sender means "Global".

// Delivers at once on the owner thread; from another thread, queues the
// event and waits until the owner thread delivered it. False only when the
// center shut down before delivering.
bool NotificationCenter_Fire(const char *type, const char *notification, const char *sender,
                             Dictionary *info);
// Queues a copy of info for the first pass at least delay_ms later; any thread.
bool NotificationCenter_FireAfterDelay(const char *type, const char *notification,
                                       const char *sender, int32_t delay_ms, Dictionary *info);
// While a fire with the same names is queued, only its info is replaced.
bool NotificationCenter_FireAfterDelayUnique(const char *type, const char *notification,
                                             const char *sender, int32_t delay_ms,
                                             Dictionary *info);
// The info is the JSON object that the formatted text holds; false (and
// nothing fired) when it does not parse. A NULL fmt fires without info.
bool NotificationCenter_FireWithJSON(const char *type, const char *notification, const char *sender,
                                     const char *fmt, ...);
bool NotificationCenter_FireWithJSONV(const char *type, const char *notification,
                                      const char *sender, const char *fmt, va_list args);
bool NotificationCenter_FireAfterDelayWithJSON(const char *type, const char *notification,
                                               const char *sender, int32_t delay_ms,
                                               const char *fmt, ...);
bool NotificationCenter_FireAfterDelayWithJSONV(const char *type, const char *notification,
                                                const char *sender, int32_t delay_ms,
                                                const char *fmt, va_list args);

// How many times a pass found the queue grown by the fires it delivered.
int32_t NotificationCenter_GetGrowthCount();

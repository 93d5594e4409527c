// The script class "KVT.SkinWindow": the operations a page runs on its own
// window (state, frame, geometry, permissions, dialogs), dispatched by method
// hash, and the observer that hands a dialog's answer to the page's
// callback. Main thread only.
#pragma once

struct Dictionary;
struct SkinWindow;

// The class's invoker: window is the instance's user context (a
// SkinWindow). False for a malformed call, an unknown method or a missing or
// mistyped parameter; otherwise true with "returnValue" in result.
bool SkinWindow_Invoke(void *window, Dictionary *call, Dictionary *result);

// The one-shot observer of a dialog response: user is the interop callback
// record the dialog call made. Hands the page {"callbackId", "type",
// "sender", "info"} and drops the record.
bool SkinWindow_OnScriptNotification(void *user, const char *type, const char *notification,
                                     const char *sender, Dictionary *info);

// Drops the page callbacks still waiting for dialogs of this window (the
// window is going away and its dialogs will not answer).
void SkinWindow_DropScriptCallbacks(SkinWindow *window);

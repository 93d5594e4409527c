// The host's hidden message channel on the main thread. Other threads wake the
// main thread through it when they queue work for it; the main loop waits on
// its descriptor and handles the wake message by flushing the "Global" queue.
#pragma once

#include <cstdint>

bool Host_InitWindow();
bool Host_UninitWindow();
// The descriptor the main loop waits on (readable while a message is pending);
// -1 before Host_InitWindow.
int Host_GetWindowHandle();

// The wake callback installed with Thread_SetMainWakeCallback; any thread may
// call it. Posts at most one wake message at a time.
bool Host_WakeMainThread(uint32_t thread_id, bool events_due);
// Handles the pending messages; main thread only. True when a wake message
// was handled.
bool Host_HandleMessages();
// Waits up to timeout_ms for a message and handles it.
bool Host_WaitMessage(int32_t timeout_ms);

// A tick is running: a wake that arrives meanwhile leaves the flush to it.
void Host_SetInUpdate(bool in_update);

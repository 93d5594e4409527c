// The host's hidden window and the main thread's heartbeat.
//
// In the user-interface process the "window" is a GLib source on the
// default main context, so the engine's own GLib loop runs it: an eventfd
// carries the wake message from other threads, a 15 ms timeout stands for
// the window's timer, and the tick (one step of the workflow application,
// the workflow manager and the skin application) is an idle posted at most
// once at a time. The source's prepare, which runs on every pass of the
// loop, posts a catch-up tick when the last one is more than 15 ms old, so
// that ticks keep coming while other work floods the loop.
//
// The worker and self-update roles have no window: a plain loop steps them.
// The eventfd alone also serves callers that wait for a wake without a loop
// (Host_WaitMessage).
#pragma once

#include <cstdint>
#include <string>

struct WebBrowserInterface;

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

// The window's messages, in the system's numbers.
enum : uint32_t {
  HOST_MESSAGE_TIMER = 0x0113, // wparam: the timer id
  HOST_MESSAGE_TICK = 0x0402,  // wparam: 1 from the timer, 0 a catch-up
  HOST_MESSAGE_WAKE = 0x0403,
  HOST_TIMER_ID = 1000,
};

// The window procedure: the loop's source, timer and posted ticks all come
// through here; true when the message was handled.
bool Host_WndProc(uint32_t message, uintptr_t wparam);

// Opens the display the windows need; false with the reason ("neither
// DISPLAY nor WAYLAND_DISPLAY is set", ...) when there is none.
bool Host_OpenDisplay(std::string *reason);
// Chooses the engine and makes the window: the channel, its source on the
// default main context and the 15 ms timer. *table is the Edge table when
// option "ie" is absent, the engine can show pages and the skin allows Edge;
// else the IE table (server mode) when the skin allows IE and pages can be
// shown; else NULL, which fails here only when the skin forbids IE
// ("Host_IENotSupported").
bool Host_CreateWindow(const WebBrowserInterface **table);
// The two halves of Host_CreateWindow.
bool Host_ChooseEngine(const WebBrowserInterface **table);
bool Host_AttachWindow();
// Removes the timer, the source and the channel; always true.
bool Host_DestroyWindow();
// One tick; false ends the user interface: the skin application has quit
// and no workflow is left to cancel.
bool Host_Update();
// The main loop of the user-interface process (the engine's loop) or of the
// worker and self-update roles.
bool Host_Run();

// Tests: what a tick runs (NULL: Host_Update) and the clock the catch-up
// rule reads (NULL: the monotonic clock).
void Host_SetTickFunction(bool (*tick)());
void Host_SetClock(double (*now)());
// Ticks run so far.
uint64_t Host_GetTickCount();

// Applies a staged self-update left beside the executable: erases
// "<exe>_locked/", moves "<exe>.update/" over the executable's folder,
// erases "<stem>_update.exe"; always true.
bool Host_ApplyStagedUpdate();
// Moves every file of source (a folder below the executable's folder) to
// the same place below the executable's folder, then erases source. The
// folder must be the executable owner's, writable by no one else, and hold
// no links: a staging folder others could write to would let them plant
// files beside the program.
bool Host_MoveUpdateDirectory(const char *source);
// Tests: the executable path the staged update works from (NULL: the
// program's own).
void Host_SetExecutablePath(const char *path);

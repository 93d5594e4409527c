// The toolkit side of the skinned window: GTK signals become the window
// procedure's messages, posted messages become idle callbacks, timers are
// main-loop time-outs, and the window manager enforces the move, minimise
// and maximise permissions. Main thread only.
#pragma once

#include <cstdint>

#include "core/linux/nativeui.h"

struct SkinWindow;

// Binds the native window to its object and connects the signals.
void SkinWindowGtk_Attach(NativeUIWindow handle, SkinWindow *window);
// Unbinds it: later signals, posts and timers of the handle reach nothing.
void SkinWindowGtk_Detach(NativeUIWindow handle);
SkinWindow *SkinWindowGtk_Find(NativeUIWindow handle);
// Queues the message for the procedure; messages run in the order posted.
bool SkinWindowGtk_PostMessage(NativeUIWindow handle, uint32_t message, uintptr_t wparam);
// A repeating timer that sends WM_TIMER with the id; setting it again
// restarts it.
void SkinWindowGtk_SetTimer(NativeUIWindow handle, uint32_t id, uint32_t period_ms);
void SkinWindowGtk_KillTimer(NativeUIWindow handle, uint32_t id);
bool SkinWindowGtk_HasTimer(NativeUIWindow handle, uint32_t id);
// The main loop's source of the timer, 0 for none: a new one each time the
// timer is set again.
uint32_t SkinWindowGtk_GetTimerSource(NativeUIWindow handle, uint32_t id);
// The default handling of a close: the native window goes (its "destroy"
// reaches the procedure as WM_DESTROY).
void SkinWindowGtk_DestroyWindow(NativeUIWindow handle);
// The window manager's functions of the window (Motif hints).
void SkinWindowGtk_SetFunctions(NativeUIWindow handle, bool can_move, bool can_minimize,
                                bool can_maximize);
// The toolkit's scale of the window (1 when unknown).
int32_t SkinWindowGtk_GetScale(NativeUIWindow handle);
// The pointer's position on the screen and relative to the window's origin.
bool SkinWindowGtk_GetPointer(NativeUIWindow handle, int32_t *screen_x, int32_t *screen_y,
                              int32_t *client_x, int32_t *client_y);
// Takes all pointer input for the window (script move and size modes);
// false when another client holds it.
bool SkinWindowGtk_GrabPointer(NativeUIWindow handle);
void SkinWindowGtk_UngrabPointer(NativeUIWindow handle);
// The smallest size the window manager (or the toolkit's own resize) may
// give the window, in the toolkit's logical pixels.
void SkinWindowGtk_SetMinSize(NativeUIWindow handle, int32_t width, int32_t height);

// Gives a window not yet showing content the screen's alpha visual, so its
// pixels' alpha reaches the compositor; false without one.
bool SkinWindowGtk_UseAlphaVisual(NativeUIWindow handle);
// Shows the window. With a picture, one not yet shown opens with a picture
// of its view as its background (the web view's snapshot, or the next frame
// of an offscreen engine), so that its first frame on screen is never
// empty. True when it waits for that frame, which the caller then asks the
// engine for.
bool SkinWindowGtk_Show(NativeUIWindow handle, bool with_picture);
// An offscreen engine's frame is in the back buffer: a show waiting for it
// goes on.
void SkinWindowGtk_OnFrame(NativeUIWindow handle, void *back_buffer);
// Forgets a show still waiting for its picture (the window was hidden).
void SkinWindowGtk_DropPendingShow(NativeUIWindow handle);
// Asks the toolkit for a draw of the window.
void SkinWindowGtk_QueueDraw(NativeUIWindow handle);
// The virtual key of a GDK keyval and whether it is an extended key; 0 for
// a keyval without one.
int32_t SkinWindowGtk_VirtualKey(uint32_t keyval, bool *extended);
// The character a key press types, as the system's character messages
// carry it (Ctrl with a letter gives its control code); 0 for none.
int32_t SkinWindowGtk_KeyCharacter(uint32_t keyval, bool ctrl, bool alt);

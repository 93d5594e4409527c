// The native user interface: top-level windows, dialogs, menus, tray icons
// and message boxes. For now it holds the message boxes: the one box
// function every caller goes through, and the slot through which the
// localisation module puts its own box in front of it. Texts are UTF-8.
//
// Without a desktop to show them on, a box is written to the log and to the
// standard error stream and answers 0 (no button pressed).
#pragma once

#include <cstdint>

// Message-box flags, with the values the system's callers pass.
enum NativeUIMessageBoxFlag : uint32_t {
  NATIVEUI_MB_OK = 0x0,
  NATIVEUI_MB_OKCANCEL = 0x1,
  NATIVEUI_MB_YESNO = 0x4,
  NATIVEUI_MB_ICONERROR = 0x10,
  NATIVEUI_MB_ICONQUESTION = 0x20,
  NATIVEUI_MB_ICONWARNING = 0x30,
  NATIVEUI_MB_ICONINFORMATION = 0x40,
  NATIVEUI_MB_ICONMASK = 0xF0,
  NATIVEUI_MB_TASKMODAL = 0x2000,
  NATIVEUI_MB_SETFOREGROUND = 0x10000,
};

// A message-box function: (owner window or NULL, text, caption, flags) ->
// the pressed button. Text and caption may be NULL.
typedef int32_t (*NativeUIMessageBoxFunc)(void *owner, const char *text, const char *caption,
                                          uint32_t flags);

// Replaces the message-box function (NULL removes it). Any thread.
void NativeUI_SetMessageBoxHook(NativeUIMessageBoxFunc hook);
// The installed message-box function, else NativeUI_ShowMessageBox. Any
// thread.
int32_t NativeUI_MessageBox(void *owner, const char *text, const char *caption, uint32_t flags);
// Shows the box as it is, in front (NATIVEUI_MB_SETFOREGROUND added to the
// flags); the pressed button. Any thread.
int32_t NativeUI_ShowMessageBox(void *owner, const char *text, const char *caption,
                                uint32_t flags);

// The dialogs a page opens through its window: a file-open browser, a folder
// browser and a message box. Each skinned window owns one queue. Without the
// thread mode a dialog runs at once, modal inside the script call; with it
// the queue's worker thread sequences the requests, one after another, and
// hands each to the main thread (the toolkit runs there only), waiting for
// its answer. Outcomes reach the page as the window's notifications
// "BrowseForFileResponse", "BrowseForFolderResponse" and "MessageBoxResponse".
#pragma once

#include <cstdint>

struct SkinWindow;
struct SkinWindowDlg;
struct SkinWindowDlgRequest;

enum : uint32_t { SKINWINDOWDLG_CLASS_ID = 0x9bd062b2 };

enum SkinWindowDlgKind : uint8_t {
  SKINWINDOWDLG_FOLDER = 1,
  SKINWINDOWDLG_FILE = 2,
  SKINWINDOWDLG_MESSAGE_BOX = 3,
};

// Message-box type bits; the response's "result" is one button bit.
enum SkinWindowDlgType : int32_t {
  SKINWINDOWDLG_OK = 0x01,
  SKINWINDOWDLG_CANCEL = 0x02,
  SKINWINDOWDLG_YES = 0x04,
  SKINWINDOWDLG_NO = 0x08,
  SKINWINDOWDLG_ICON_QUESTION = 0x10,
  SKINWINDOWDLG_ICON_WARNING = 0x20,
  SKINWINDOWDLG_ICON_ERROR = 0x40,
};

SkinWindowDlg *SkinWindowDlg_Create();
void SkinWindowDlg_SetWindow(SkinWindowDlg *queue, SkinWindow *window);
void SkinWindowDlg_SetUseThread(SkinWindowDlg *queue, bool on);
// text, start_path and start_file must not be NULL; the type texts may be.
bool SkinWindowDlg_BrowseForFile(SkinWindowDlg *queue, const char *text, const char *file_type_desc,
                                 const char *file_type_ext, const char *start_path,
                                 const char *start_file);
bool SkinWindowDlg_BrowseForFolder(SkinWindowDlg *queue, const char *text, const char *start_path);
bool SkinWindowDlg_MessageBox(SkinWindowDlg *queue, const char *text, const char *caption,
                              int32_t type);
// Runs the request now (main-thread mode) or appends it for the worker.
bool SkinWindowDlg_Queue(SkinWindowDlg *queue, const SkinWindowDlgRequest *request);
// Shows one request and fires its response (main thread).
bool SkinWindowDlg_Run(SkinWindowDlg *queue, const SkinWindowDlgRequest *request);
// The worker's body (the queue as user data).
uint32_t SkinWindowDlg_ThreadProc(void *user);
// Stops the worker, closes a dialog of this queue still on screen as
// cancelled, drops the waiting requests without responses, frees the queue
// and clears the pointer.
void SkinWindowDlg_Release(SkinWindowDlg **queue);

// The message-box flags of a type, and the result bit of a pressed button.
uint32_t SkinWindowDlg_MessageBoxFlags(int32_t type);
int32_t SkinWindowDlg_ResultOf(int32_t button);

// The dialog queue of a skinned window.
#include "skin/skinwindowdlg.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "core/core.h"
#include "core/eventqueue.h"
#include "core/json.h"
#include "core/linux/nativeui.h"
#include "core/notification.h"
#include "core/thread.h"
#include "skin/skinwindow.h"

// Opens file, folder and message-box dialogs for a window and reports their outcomes as
// notifications under the window's instance id. The opening functions copy their arguments into a
// request, which SkinWindowDlg_Queue either runs at once or appends for a worker thread. The
// worker takes requests from the front and passes them one by one to the main thread through a
// Handoff, where SkinWindowDlg_Run shows the dialog. The released flag in DlgShared ties it
// together: it is set first on release, and from then on waiting workers give up and finished
// dialogs stay silent.
static const char kModule[] = "skin/skinwindowdlg";

// Holds its texts as own strings, because in thread mode the request is shown long after the
// caller's pointers may have gone. A kind of 0, the default, matches no dialog and makes
// RunRequest return false.
struct SkinWindowDlgRequest {
  uint8_t kind = 0;
  std::string text, caption, start_path, start_file, file_type_desc, file_type_pattern;
  int32_t type = 0;
};

namespace {

// What a running dialog needs after it returns. It outlives the queue: a
// release while a dialog is on screen marks it released, and the dialog's
// caller then sends nothing.
struct DlgShared {
  std::atomic<bool> released{false};
  std::string sender;
  // Refreshed by SkinWindowDlg_Run before each dialog and read again by SkinWindowDlg_Release to
  // find the dialog to cancel.
  NativeUIWindow owner = nullptr;
};

// A request handed from the worker to the main thread.
struct Handoff {
  SkinWindowDlg *queue; // alive while shared->released is clear (main thread)
  std::shared_ptr<DlgShared> shared;
  SkinWindowDlgRequest request;
  std::mutex lock;
  std::condition_variable done_signal;
  bool done = false;
};

} // namespace

struct SkinWindowDlg {
  uint32_t class_id = SKINWINDOWDLG_CLASS_ID;
  SkinWindow *window = nullptr;
  Thread *worker = nullptr;
  // Guards requests, count and worker_running, which callers and the worker both touch.
  std::mutex lock;
  std::deque<SkinWindowDlgRequest> requests;
  int32_t count = 0;
  bool use_thread = false;
  bool owned = true;
  // Set and cleared under the lock: the worker decides there whether it
  // goes on, so no request is left behind by a worker on its way out.
  bool worker_running = false;
  std::shared_ptr<DlgShared> shared = std::make_shared<DlgShared>();
};

namespace {

void CheckQueue(SkinWindowDlg *queue) {
  KVT_CHECK_POINTER(queue);
  if (queue->class_id != SKINWINDOWDLG_CLASS_ID)
    Debug_Abort(kModule, __LINE__, "Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)",
                static_cast<void *>(queue), SKINWINDOWDLG_CLASS_ID, queue->class_id);
}

std::string Escaped(const char *text) {
  std::string out;
  Json_AppendEscaped(&out, text, static_cast<int32_t>(strlen(text)));
  return out;
}

void FirePath(DlgShared *shared, const char *name, bool immediate, const char *path) {
  // A dialog can return after its queue was deleted, so the flag is tested here, at the moment of
  // sending, and not when the dialog opens.
  if (shared->released.load()) return;
  std::string json = "{\"successful\":";
  // An empty path stands for a cancelled or unopened dialog and gives
  // {"successful":false,"path":""}; a path such as /tmp/a gives true with that path.
  json += path[0] != 0 ? "true" : "false";
  json += ",\"path\":\"" + Escaped(path) + "\"}";
  if (immediate)
    NotificationCenter_FireWithJSON(SKINWINDOW_SENDER_TYPE, name, shared->sender.c_str(), "%s",
                                    json.c_str());
  else
    NotificationCenter_FireAfterDelayWithJSON(SKINWINDOW_SENDER_TYPE, name, shared->sender.c_str(),
                                              0, "%s", json.c_str());
}

struct PathAnswer {
  DlgShared *shared;
  const char *name;
  bool immediate;
  // Tells RunRequest whether OnPath has already sent the response, so that it neither repeats nor
  // omits it.
  bool called;
};

void OnPath(void *user, const char *path) {
  PathAnswer *answer = static_cast<PathAnswer *>(user);
  answer->called = true;
  FirePath(answer->shared, answer->name, answer->immediate, path != nullptr ? path : "");
}

// Returns true for each known kind, even if the dialog could not be shown, since the failure has
// then been reported as a response. False means an unknown kind, for which nothing is sent.
bool RunRequest(const std::shared_ptr<DlgShared> &shared, const SkinWindowDlgRequest &request) {
  switch (request.kind) {
  case SKINWINDOWDLG_FOLDER: {
    PathAnswer answer{shared.get(), "BrowseForFolderResponse", false, false};
    NativeUI_BrowseForFolder(shared->owner, request.text.c_str(), request.start_path.c_str(),
                             &answer, OnPath);
    // Each request gets exactly one response, shown or not.
    if (!answer.called) FirePath(shared.get(), answer.name, false, "");
    return true;
  }
  case SKINWINDOWDLG_FILE: {
    // The file response is fired directly, while the folder and message-box responses go through
    // the delayed call with a delay of 0.
    PathAnswer answer{shared.get(), "BrowseForFileResponse", true, false};
    bool shown;
    if (request.file_type_desc.empty() && request.file_type_pattern.empty())
      shown = NativeUI_BrowseForFile(shared->owner, request.text.c_str(),
                                     request.start_path.c_str(), request.start_file.c_str(),
                                     &answer, OnPath, 0, 0);
    else
      shown = NativeUI_BrowseForFile(shared->owner, request.text.c_str(),
                                     request.start_path.c_str(), request.start_file.c_str(),
                                     &answer, OnPath, 0, 1, request.file_type_desc.c_str(),
                                     request.file_type_pattern.c_str());
    if (!shown && !answer.called) FirePath(shared.get(), answer.name, true, "");
    return true;
  }
  case SKINWINDOWDLG_MESSAGE_BOX: {
    // The installed message-box function localises text and caption.
    int32_t button = NativeUI_MessageBox(shared->owner, request.text.c_str(),
                                         request.caption.c_str(),
                                         SkinWindowDlg_MessageBoxFlags(request.type));
    if (!shared->released.load())
      NotificationCenter_FireAfterDelayWithJSON(SKINWINDOW_SENDER_TYPE, "MessageBoxResponse",
                                                shared->sender.c_str(), 0,
                                                "{\"successful\":true,\"result\":%d}",
                                                SkinWindowDlg_ResultOf(button));
    return true;
  }
  default:
    return false;
  }
}

void RunOnMain(void *context, void *) {
  std::shared_ptr<Handoff> *holder = static_cast<std::shared_ptr<Handoff> *>(context);
  // Takes a reference of its own before the holder goes: the worker may have given up already, and
  // the request must stay alive while its dialog is open.
  std::shared_ptr<Handoff> handoff = *holder;
  delete holder;
  // Release runs on this thread too: not released now means the queue lives.
  if (!handoff->shared->released.load()) SkinWindowDlg_Run(handoff->queue, &handoff->request);
  // Done is set even for a request that was skipped. After the dialog the queue may be gone, so
  // from here only the handoff is touched.
  std::lock_guard<std::mutex> guard(handoff->lock);
  handoff->done = true;
  handoff->done_signal.notify_all();
}

// The worker waits for the main thread, or gives up when asked to stop (the
// main thread then drops the request unseen, or its dialog is cancelled).
void HandToMain(SkinWindowDlg *queue, SkinWindowDlgRequest request) {
  auto handoff = std::make_shared<Handoff>();
  handoff->queue = queue;
  handoff->shared = queue->shared;
  handoff->request = std::move(request);
  // The posted call carries a plain pointer, so the shared pointer is wrapped in a heap object
  // that RunOnMain deletes.
  auto *holder = new std::shared_ptr<Handoff>(handoff);
  if (!EventQueue_PostCallOnceToThread(Thread_GetMainId(), holder, RunOnMain)) {
    delete holder;
    return;
  }
  // Waiting for done alone would deadlock on release: the main thread sits in Thread_Join and
  // cannot reach RunOnMain. Nobody signals done_signal when released is set, so the wait wakes
  // every 10 ms to look at the flag.
  std::unique_lock<std::mutex> guard(handoff->lock);
  while (!handoff->done && !handoff->shared->released.load())
    handoff->done_signal.wait_for(guard, std::chrono::milliseconds(10));
}

// Passing the address of this local is enough, as the queue either runs the request before
// returning or stores a copy.
bool MakeRequest(SkinWindowDlg *queue, SkinWindowDlgRequest request) {
  return SkinWindowDlg_Queue(queue, &request);
}

} // namespace

SkinWindowDlg *SkinWindowDlg_Create() { return new SkinWindowDlg(); }

void SkinWindowDlg_SetWindow(SkinWindowDlg *queue, SkinWindow *window) {
  CheckQueue(queue);
  queue->window = window;
  // The id is copied, so a dialog that returns late does not need the window to find its sender.
  queue->shared->sender = window != nullptr ? window->header.InstanceId : "";
}

void SkinWindowDlg_SetUseThread(SkinWindowDlg *queue, bool on) {
  CheckQueue(queue);
  queue->use_thread = on;
}

bool SkinWindowDlg_BrowseForFile(SkinWindowDlg *queue, const char *text, const char *file_type_desc,
                                 const char *file_type_ext, const char *start_path,
                                 const char *start_file) {
  CheckQueue(queue);
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(start_path);
  KVT_CHECK_POINTER(start_file);
  SkinWindowDlgRequest request;
  request.kind = SKINWINDOWDLG_FILE;
  request.text = text;
  request.start_path = start_path;
  request.start_file = start_file;
  request.file_type_desc = file_type_desc != nullptr ? file_type_desc : "";
  request.file_type_pattern = file_type_ext != nullptr ? file_type_ext : "";
  return MakeRequest(queue, std::move(request));
}

bool SkinWindowDlg_BrowseForFolder(SkinWindowDlg *queue, const char *text, const char *start_path) {
  CheckQueue(queue);
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(start_path);
  SkinWindowDlgRequest request;
  request.kind = SKINWINDOWDLG_FOLDER;
  request.text = text;
  request.start_path = start_path;
  return MakeRequest(queue, std::move(request));
}

bool SkinWindowDlg_MessageBox(SkinWindowDlg *queue, const char *text, const char *caption,
                              int32_t type) {
  CheckQueue(queue);
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(caption);
  SkinWindowDlgRequest request;
  request.kind = SKINWINDOWDLG_MESSAGE_BOX;
  request.text = text;
  request.caption = caption;
  request.type = type;
  return MakeRequest(queue, std::move(request));
}

bool SkinWindowDlg_Queue(SkinWindowDlg *queue, const SkinWindowDlgRequest *request) {
  CheckQueue(queue);
  KVT_CHECK_POINTER(request);
  // Without the thread the result comes from the dialog run itself; with it, true means that the
  // request was accepted, not that a dialog was shown.
  if (!queue->use_thread) return SkinWindowDlg_Run(queue, request);
  bool start = false;
  {
    std::lock_guard<std::mutex> guard(queue->lock);
    queue->requests.push_back(*request);
    queue->count++;
    // Only the caller that turns the flag from false to true starts a thread. Later callers just
    // append, and the running worker finds their request on its next round.
    if (!queue->worker_running) {
      queue->worker_running = true;
      start = true;
    }
  }
  if (!start) return true;
  // The previous worker has decided to end (under the lock): reap it.
  if (queue->worker != nullptr) Thread_Join(-1, &queue->worker);
  if (!Thread_Create(&queue->worker, queue, SkinWindowDlg_ThreadProc)) {
    std::lock_guard<std::mutex> guard(queue->lock);
    queue->worker_running = false;
    KVT_LOG(LOG_ERROR, 0, "Unable to start the dialog thread");
    return false;
  }
  return true;
}

bool SkinWindowDlg_Run(SkinWindowDlg *queue, const SkinWindowDlgRequest *request) {
  CheckQueue(queue);
  KVT_CHECK_POINTER(request);
  queue->shared->owner =
      queue->owned && queue->window != nullptr ? SkinWindow_GetHandle(queue->window) : nullptr;
  // A copy of the shared part: the queue may be released while the dialog is up.
  std::shared_ptr<DlgShared> shared = queue->shared;
  // Nothing may use the queue after this call begins, as the dialog can let a release run and
  // delete it.
  return RunRequest(shared, *request);
}

uint32_t SkinWindowDlg_ThreadProc(void *user) {
  SkinWindowDlg *queue = static_cast<SkinWindowDlg *>(user);
  CheckQueue(queue);
  for (;;) {
    if (Thread_WaitForStop(1)) break;
    Thread_ProcessEvents();
    SkinWindowDlgRequest request;
    {
      std::lock_guard<std::mutex> guard(queue->lock);
      // The emptiness test and the cleared flag share one lock. Otherwise a request appended
      // between them would see a running worker and wait for a thread that is ending.
      if (queue->requests.empty()) {
        queue->worker_running = false;
        return 0;
      }
      request = std::move(queue->requests.front());
      queue->requests.pop_front();
      queue->count--;
    }
    // Called without the lock, so that further requests can be appended while a dialog is on
    // screen.
    HandToMain(queue, std::move(request));
  }
  std::lock_guard<std::mutex> guard(queue->lock);
  queue->worker_running = false;
  return 0;
}

void SkinWindowDlg_Release(SkinWindowDlg **queue_address) {
  KVT_CHECK_POINTER(queue_address);
  SkinWindowDlg *queue = *queue_address;
  if (queue == nullptr) return;
  CheckQueue(queue);
  // Must come before the cancelling below: the dialog's caller tests this flag when the dialog
  // returns and would otherwise send a response.
  queue->shared->released.store(true);
  // A dialog of ours on screen ends as cancelled; its caller sends nothing.
  NativeUI_CancelDialogs(queue->shared->owner);
  // The worker uses the queue and its lock up to its last step, so it has to be joined before the
  // delete.
  if (queue->worker != nullptr) {
    Thread_RequestStop(Thread_GetId(queue->worker));
    Thread_Join(-1, &queue->worker);
  }
  queue->class_id = 0;
  delete queue;
  *queue_address = nullptr;
}

// The order of the tests decides mixed types: OK with Cancel wins over the Yes/No sets, so 0x0F
// gives OKCANCEL. 0x2C holds Yes, No and the warning bit and gives YESNO with ICONWARNING. Sets
// that fit no case, such as Yes alone or 0, fall back to a plain OK box.
uint32_t SkinWindowDlg_MessageBoxFlags(int32_t type) {
  uint32_t flags;
  if ((type & 3) == 3)
    flags = NATIVEUI_MB_OKCANCEL;
  else if ((type & SKINWINDOWDLG_OK) != 0)
    flags = NATIVEUI_MB_OK;
  else if ((type & 0xE) == 0xE)
    flags = NATIVEUI_MB_YESNOCANCEL;
  else if ((type & 0xC) == 0xC)
    flags = NATIVEUI_MB_YESNO;
  else
    flags = NATIVEUI_MB_OK;
  // At most one icon is set: with several bits the question comes before the warning and the
  // warning before the error, so 0x60 shows a warning.
  if ((type & SKINWINDOWDLG_ICON_QUESTION) != 0)
    flags |= NATIVEUI_MB_ICONQUESTION;
  else if ((type & SKINWINDOWDLG_ICON_WARNING) != 0)
    flags |= NATIVEUI_MB_ICONWARNING;
  else if ((type & SKINWINDOWDLG_ICON_ERROR) != 0)
    flags |= NATIVEUI_MB_ICONERROR;
  return flags;
}

int32_t SkinWindowDlg_ResultOf(int32_t button) {
  switch (button) {
  case NATIVEUI_IDOK: return SKINWINDOWDLG_OK;
  case NATIVEUI_IDCANCEL: return SKINWINDOWDLG_CANCEL;
  case NATIVEUI_IDYES: return SKINWINDOWDLG_YES;
  case NATIVEUI_IDNO: return SKINWINDOWDLG_NO;
  // A button outside these four reaches the page as "result":0, which matches no button bit.
  default: return 0;
  }
}

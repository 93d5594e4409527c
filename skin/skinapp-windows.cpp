// The skin application's windows: the ordered list (the first is the main
// window), opening a window from a skin document, the per-tick steps and
// closing them all.
#include "skin/skinapp-internal.h"
#include "skin/skinapp-state.h"
#include "skin/skinapp.h"

#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/mime.h"
#include "core/str.h"
#include "skin/skinfile.h"
#include "skin/skinwindow.h"

// Owns the process's skin windows in one ordered vector. A window enters at the back in
// SkinApp_AddWindow and leaves in SkinApp_StepWindows or SkinApp_ReleaseWindows, where it is also
// released. Closing takes two stages: SkinApp_CloseAllWindowsNow only asks, and a window goes once
// its step answers false. The vector has no lock, so SkinApp_PostCloseAllWindows goes through the
// event queue instead of touching it.
static const char kModule[] = "skin/skinapp-windows";

namespace {

struct SkinAppWindows {
  std::vector<SkinWindow *> list;
};
SkinAppWindows g_skinapp_windows;

void CloseAllNow(void *, void *) { SkinApp_CloseAllWindowsNow(); }

} // namespace

bool SkinApp_OpenWindow(const char *path, char *id, int32_t size) {
  KVT_CHECK_POINTER(path);
  const MimeType &mime = Mime_GetTypeForPath(path);
  const bool json = String_EqualsIgnoreCase(mime.subtype, "json");
  const bool yaml = String_EqualsIgnoreCase(mime.subtype, "x-yaml");
  Dictionary *document = Dictionary_Create();
  Dictionary_SetCaseSensitive(document, false);
  bool found = false;
  // Stays true for types other than JSON and YAML, which are not parsed: such a file only has to
  // exist, and its window gets the empty document.
  bool read = true;
  if (json || yaml)
    read = SkinApp_ReadSkinDocument(path, yaml, document, &found);
  else
    found = SkinFile_Exists(path);
  bool added = false;
  if (!found)
    KVT_LOG(LOG_DEBUG, 0, "Unable to %s window config (%s)", "open", path);
  else if (!read)
    KVT_LOG(LOG_DEBUG, 0, "Unable to %s window config (%s)", "parse", path);
  else
    added = SkinApp_AddWindow(document, id, size);
  Dictionary_Release(&document);
  return added;
}

bool SkinApp_AddWindow(Dictionary *config, char *id, int32_t size) {
  SkinWindow *window = SkinWindow_Create();
  // Listed before it is configured, so code reached from SkinWindow_Configure already finds it in
  // the list.
  g_skinapp_windows.list.push_back(window);
  if (id != nullptr && size > 0) String_Copy(id, window->header.InstanceId, size);
  SkinWindow_Configure(window, config);
  return true;
}

bool SkinApp_IsMainWindow(const char *id) {
  if (id == nullptr || g_skinapp_windows.list.empty()) return false;
  return String_Equals(g_skinapp_windows.list.front()->header.InstanceId, id);
}

void SkinApp_ForEachWindow(void *context, bool (*function)(void *context, SkinWindow *window)) {
  KVT_CHECK_POINTER(function);
  // A copy: the function may open or close windows.
  std::vector<SkinWindow *> windows = g_skinapp_windows.list;
  for (SkinWindow *window : windows)
    if (!function(context, window)) break;
}

int32_t SkinApp_CountWindows() { return static_cast<int32_t>(g_skinapp_windows.list.size()); }

bool SkinApp_PostCloseAllWindows() {
  return EventQueue_Post(nullptr, &g_skinapp, nullptr, 0, CloseAllNow, kModule, __LINE__);
}

void SkinApp_CloseAllWindowsNow() {
  for (SkinWindow *window : g_skinapp_windows.list) SkinWindow_RequestClose(window);
}

bool SkinApp_StepWindows() {
  auto &list = g_skinapp_windows.list;
  // Indexed, because a window opened during a step can make the vector move its storage. The loop
  // ends after one removal: with A, B, C and B finished, C is not stepped until the next call.
  for (size_t i = 0; i < list.size(); ++i) {
    if (SkinWindow_Step(list[i])) continue;
    SkinWindow *window = list[i];
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    SkinWindow_Release(&window);
    break;
  }
  return !list.empty();
}

void SkinApp_ReleaseWindows() {
  std::vector<SkinWindow *> windows;
  // Emptied first, so code run by a release finds no windows rather than released pointers.
  windows.swap(g_skinapp_windows.list);
  for (SkinWindow *window : windows) SkinWindow_Release(&window);
}

// Message boxes of the native user interface (see core/linux/nativeui.h).
#include "core/linux/nativeui.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include "core/core.h"

static const char kModule[] = "core/linux/nativeui";

namespace {

struct NativeUIState {
  // Read by every thread that shows a box; set by the localisation module.
  std::atomic<NativeUIMessageBoxFunc> message_box{nullptr};
};

NativeUIState g_native_ui;

int LevelOfIcon(uint32_t flags) {
  switch (flags & NATIVEUI_MB_ICONMASK) {
  case NATIVEUI_MB_ICONERROR:
    return LOG_ERROR;
  case NATIVEUI_MB_ICONWARNING:
    return LOG_WARNING;
  default:
    return LOG_INFO;
  }
}

// The whole line or nothing more: an interrupted write is resumed, a failed
// one dropped (stderr may be closed).
void WriteStandardError(const std::string &line) {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t wrote = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (wrote <= 0) return;
    done += static_cast<size_t>(wrote);
  }
}

} // namespace

void NativeUI_SetMessageBoxHook(NativeUIMessageBoxFunc hook) {
  g_native_ui.message_box.store(hook);
}

int32_t NativeUI_MessageBox(void *owner, const char *text, const char *caption, uint32_t flags) {
  NativeUIMessageBoxFunc hook = g_native_ui.message_box.load();
  if (hook != nullptr) return hook(owner, text, caption, flags);
  return NativeUI_ShowMessageBox(owner, text, caption, flags);
}

// No window system is driven yet: the box is reported where a user or an
// administrator finds it, and nobody pressed a button.
int32_t NativeUI_ShowMessageBox(void *owner, const char *text, const char *caption,
                                uint32_t flags) {
  (void)owner;
  flags |= NATIVEUI_MB_SETFOREGROUND;
  const char *shown_caption = caption != nullptr ? caption : "";
  const char *shown_text = text != nullptr ? text : "";
  KVT_LOG(LevelOfIcon(flags), 0, "Message box (flags 0x%x) %s: %s", flags, shown_caption,
          shown_text);
  WriteStandardError(std::string(shown_caption) + ": " + shown_text + "\n");
  return 0;
}

/*
 * Collects message boxes in a file-wide list that the hook fills and boxes() returns by reference,
 * so copy records that must outlive the recorder.
 */
#include "tests/support/message_boxes.h"

#include "core/linux/nativeui.h"

namespace {

// The hook has no context: one recorder at a time.
std::vector<RecordedBox> g_boxes;

int32_t RecordBox(void *, const char *text, const char *caption, uint32_t flags) {
  g_boxes.push_back({text != nullptr ? text : "", caption != nullptr ? caption : "", flags});
  return 1;
}

} // namespace

MessageBoxRecorder::MessageBoxRecorder() {
  g_boxes.clear();
  NativeUI_SetMessageBoxHook(RecordBox);
}

MessageBoxRecorder::~MessageBoxRecorder() {
  // Unhooked first, so nothing is recorded after the list is emptied.
  NativeUI_SetMessageBoxHook(nullptr);
  g_boxes.clear();
}

const std::vector<RecordedBox> &MessageBoxRecorder::boxes() const { return g_boxes; }

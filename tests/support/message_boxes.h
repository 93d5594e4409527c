// Records the message boxes the program shows instead of showing them, for
// the life of the object (through the native UI's message-box hook).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RecordedBox {
  std::string text;
  std::string caption;
  uint32_t flags;
};

class MessageBoxRecorder {
public:
  // Installs the hook; every box answers 1 (OK).
  MessageBoxRecorder();
  // Removes the hook.
  ~MessageBoxRecorder();
  MessageBoxRecorder(const MessageBoxRecorder &) = delete;
  MessageBoxRecorder &operator=(const MessageBoxRecorder &) = delete;

  // The boxes shown so far, in order.
  const std::vector<RecordedBox> &boxes() const;
};

// A fixture for skinned windows with the recording engine on the shared
// private X server: the windows it made, the notifications they sent and
// main-loop turns with a hang guard.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "skin/skinwindow.h"
#include "tests/support/app_runtime.h"
#include "tests/support/temp_home.h"
#include "tests/support/window_notes.h"

class SkinWindowFixture : public ::testing::Test {
protected:
  explicit SkinWindowFixture(std::vector<std::string> note_names)
      : notes_(std::move(note_names)) {}

  // The X server (with openbox when window_manager is set), the recording
  // engine and the window class; a fatal failure when one does not start.
  void StartWindows(bool window_manager, const char *class_name);
  // Releases the windows, the class and the engine.
  void TearDown() override;

  SkinWindow *Make(const char *config_literal);
  // Turns of the main loop and the toolkit until done() holds (a hang
  // guard of 5 minutes, not a measurement: a loaded machine may take long).
  bool PumpUntil(const std::function<bool()> &done);
  std::string Xid(SkinWindow *window);
  int CountNotes(const std::string &name) const { return notes_.Count(name); }
  const WindowNote *LastNote(const std::string &name) const { return notes_.Last(name); }

  TempHome home_;
  AppRuntime runtime_{"host"};
  std::vector<SkinWindow *> windows_;
  WindowNotes notes_;
};

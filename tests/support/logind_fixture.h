// Skinned windows beside python3-dbusmock's logind on a private bus that
// stands in for the system bus. Each program using it runs one suite: the
// process keeps its first system-bus connection.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/dbus_mock.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/skinwindow_fixture.h"
#include "tests/support/xvfb_display.h"

class LogindWindowFixture : public SkinWindowFixture {
protected:
  LogindWindowFixture(std::vector<std::string> note_names, const char *class_name)
      : SkinWindowFixture(std::move(note_names)), class_name_(class_name) {}
  static void SetUpTestSuite() {
    bus_ = new SessionBus;
    if (bus_->Start()) setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    delete bus_;
    bus_ = nullptr;
  }
  void SetUp() override {
    if (!Tool_Available("Xvfb") || !Tool_Available("dbus-daemon")) GTEST_SKIP() << "no tools";
    ASSERT_FALSE(bus_->address().empty());
    ASSERT_TRUE(logind_.Start({"--template", "logind"}, tree_.Path("logind.log"),
                              "org.freedesktop.login1", true));
    StartWindows(false, class_name_);
  }
  // Calls a method of the mock's logind manager object.
  static bool CallLogind(const char *method, const std::vector<std::string> &args) {
    return DbusMock_Call("org.freedesktop.login1", "/org/freedesktop/login1", method, args, true);
  }

  static inline SessionBus *bus_ = nullptr;
  TempTree tree_;
  DbusMock logind_;

private:
  const char *class_name_;
};

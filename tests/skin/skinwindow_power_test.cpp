// Sleep and wake of the skinned window: python3-dbusmock's logind on a
// private bus that stands in for the system bus sends PrepareForSleep, and
// the window fires "Sleep" and "Wake". Its own program, since the process
// keeps its first system-bus connection.
#include "skin/skinwindow.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/linux/nativeui.h"
#include "tests/support/dbus_mock.h"
#include "tests/support/logind_fixture.h"

namespace {

class SkinWindowPowerTest : public LogindWindowFixture {
protected:
  SkinWindowPowerTest() : LogindWindowFixture({"Sleep", "Wake"}, "Skin Power Test") {}
  bool Emit(bool sleeping) {
    return CallLogind("org.freedesktop.DBus.Mock.EmitSignal",
                      {"org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                       sleeping ? "[<true>]" : "[<false>]"});
  }

};

TEST_F(SkinWindowPowerTest, PrepareForSleepFiresSleepAndWakeForEveryWindow) {
  Make(R"({"title": "One"})");
  Make(R"({"title": "Two"})");
  ASSERT_TRUE(Emit(true));
  ASSERT_TRUE(PumpUntil([&] { return CountNotes("Sleep") == 2; }));
  EXPECT_EQ(CountNotes("Wake"), 0);
  ASSERT_TRUE(Emit(false));
  ASSERT_TRUE(PumpUntil([&] { return CountNotes("Wake") == 2; }));
  EXPECT_EQ(CountNotes("Sleep"), 2);

  // A window that is gone hears nothing; the others still do.
  SkinWindow_Release(&windows_[0]);
  NativeUI_Pump();
  ASSERT_TRUE(Emit(true));
  ASSERT_TRUE(PumpUntil([&] { return CountNotes("Sleep") == 3; }));
  for (int i = 0; i < 10; ++i) NativeUI_Pump();
  EXPECT_EQ(CountNotes("Sleep"), 3);
}

// Another sender's signal of that name, or one of the wrong shape, is no
// power event.
TEST_F(SkinWindowPowerTest, SignalsOfOtherSendersOrShapesAreIgnored) {
  Make(R"({"title": "Quiet"})");
  DbusMock impostor;
  ASSERT_TRUE(impostor.Start({"org.example.Impostor", "/org/freedesktop/login1",
                              "org.freedesktop.login1.Manager"},
                             tree_.Path("impostor.log"), "org.example.Impostor", true));
  ASSERT_TRUE(DbusMock_Call("org.example.Impostor", "/org/freedesktop/login1",
                            "org.freedesktop.DBus.Mock.EmitSignal",
                            {"org.freedesktop.login1.Manager", "PrepareForSleep", "b", "[<true>]"},
                            true));
  ASSERT_TRUE(DbusMock_Call("org.freedesktop.login1", "/org/freedesktop/login1",
                            "org.freedesktop.DBus.Mock.EmitSignal",
                            {"org.freedesktop.login1.Manager", "PrepareForSleep", "s",
                             "[<'yes'>]"},
                            true));
  // A real one after them shows the others had their chance to arrive.
  ASSERT_TRUE(Emit(false));
  ASSERT_TRUE(PumpUntil([&] { return CountNotes("Wake") == 1; }));
  EXPECT_EQ(CountNotes("Sleep"), 0);
}

} // namespace

// A dead renderer while the machine shuts down: python3-dbusmock's logind on
// a private bus that stands in for the system bus says PreparingForShutdown,
// and the handler unloads the workflows and asks the window to close. Its
// own program, since the process keeps its first system-bus connection.
#include "browser/cef/clienthandler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "browser/cef/clienthandler-internal.h"
#include "skin/skinwindow.h"
#include "tests/support/fake_browserhost.h"
#include "tests/support/log_capture.h"
#include "tests/support/logind_fixture.h"
#include "workflow/workflowmgr.h"

namespace {

class ClientHandlerShutdownTest : public LogindWindowFixture {
protected:
  ClientHandlerShutdownTest() : LogindWindowFixture({"Close"}, "ClientHandlerShutdown") {}
  void SetUp() override {
    LogindWindowFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The workflows that unload first: none are loaded, so the answer comes at once.
    ASSERT_TRUE(WorkflowManager_Init());
    runtime_.after_app_step = [] { WorkflowManager_Process(); };
  }
  void TearDown() override {
    if (handler_ != nullptr) {
      ClientHandler_CloseBrowser(handler_);
      ClientHandler_Release(&handler_);
    }
    runtime_.after_app_step = nullptr;
    WorkflowManager_Uninit();
    SkinWindowFixture::TearDown();
  }
  bool SetShuttingDown(bool on) {
    return CallLogind("org.freedesktop.DBus.Mock.UpdateProperties",
                      {"org.freedesktop.login1.Manager",
                       std::string("{'PreparingForShutdown': <") + (on ? "true" : "false") + ">}"});
  }

  FakeBrowserHost page_;
  ClientHandler *handler_ = nullptr;
};

TEST_F(ClientHandlerShutdownTest, ARendererKilledDuringShutdownClosesTheWindow) {
  SkinWindow *window = Make(R"({"title": "Shutdown"})");
  handler_ = ClientHandler_Create(nullptr, window, nullptr);
  ASSERT_TRUE(ClientHandler_SetBrowser(handler_, page_.host()));
  LogCapture log(tree_.Path("log"));

  // Not shutting down: the window only recovers.
  ASSERT_TRUE(SetShuttingDown(false));
  EXPECT_FALSE(ClientHandler_IsSystemShuttingDown());
  ClientHandler_OnRenderProcessTerminated(handler_, 1);
  for (int i = 0; i < 20; ++i) runtime_.Pass();
  EXPECT_EQ(log.Count("Exit the app on Windows shutdown"), 0);
  EXPECT_NE(SkinWindow_GetHandle(window), nullptr);

  // A crash (row 2) does nothing more, even now.
  ASSERT_TRUE(SetShuttingDown(true));
  EXPECT_TRUE(ClientHandler_IsSystemShuttingDown());
  ClientHandler_OnRenderProcessTerminated(handler_, 2);
  for (int i = 0; i < 20; ++i) runtime_.Pass();
  EXPECT_EQ(log.Count("Exit the app on Windows shutdown"), 0);

  // Killed while the machine goes down: the workflows unload, then the
  // window is asked to close.
  ClientHandler_OnRenderProcessTerminated(handler_, 1);
  ASSERT_TRUE(PumpUntil([&] { return log.Count("Exit the app on Windows shutdown") == 1; }));
  // The recovery made the window closable: the request closes it.
  EXPECT_TRUE(PumpUntil([&] { return SkinWindow_GetHandle(window) == nullptr; }));
}

} // namespace

#include "tests/support/webkit_display.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "tests/support/temp_home.h"

// GTK, WebKit and their libraries keep process-wide caches for the life of
// the process; those are not ours to free. (In this file, so that only the
// programs that run the engine carry the list.)
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libwebkit2gtk\nleak:libjavascriptcoregtk\n"
         "leak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\nleak:libfontconfig\n"
         "leak:libpango\nleak:libcairo\nleak:libsoup-3.0\nleak:libharfbuzz\nleak:libX11\n"
         "leak:libepoxy\nleak:libgdk_pixbuf\n";
}

namespace {

// A private X server for the whole program, with private HOME/XDG folders.
class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = new TempHome();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // The server goes with the test program, however that ends.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
             "1024x768x24", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    setenv("DISPLAY", (":" + number).c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    gdk_set_allowed_backends("x11");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    delete home_;
  }

 private:
  pid_t pid_ = -1;
  TempHome *home_ = nullptr;
};

} // namespace

void PumpUntil(const bool &done) {
  bool expired = false;
  guint guard = g_timeout_add_seconds(
      60, [](gpointer data) -> gboolean { return *static_cast<bool *>(data) = true, FALSE; },
      &expired);
  while (!done && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(guard);
  ASSERT_TRUE(done) << "the page did not finish";
}

bool WebKitDisplay_Register() {
  ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);
  return true;
}

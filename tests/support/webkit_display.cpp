#include "tests/support/webkit_display.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "core/linux/nativeui.h"
#include "tests/support/xvfb_display.h"

namespace {

// A private X server for the whole program (the shared one of the window
// tests); the engine renders in software, as on a machine without a GPU.
class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ASSERT_NE(XvfbDisplay_Shared(false), nullptr);
    ASSERT_TRUE(NativeUI_HasDisplay());
  }
};

} // namespace

void PumpUntil(const bool &done) {
  bool expired = false;
  // As generous as the other harnesses' bounds: a loaded machine reads a
  // 200 MiB message or renders a page many times slower than a quiet one.
  guint guard = g_timeout_add_seconds(
      300, [](gpointer data) -> gboolean { return *static_cast<bool *>(data) = true, FALSE; },
      &expired);
  while (!done && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(guard);
  ASSERT_TRUE(done) << "the page did not finish";
}

bool WebKitDisplay_Register() {
  ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);
  return true;
}

std::string PageReport_Field(const std::string &json, const std::string &name) {
  std::string key = "\"" + name + "\":";
  size_t at = json.find(key);
  if (at == std::string::npos) return "<missing>";
  at += key.size();
  if (json[at] == '"') {
    size_t end = json.find('"', at + 1);
    return json.substr(at + 1, end - at - 1);
  }
  size_t end = json.find_first_of(",}", at);
  return json.substr(at, end - at);
}

// The OpenGL probe on a private X server (Xvfb) with Mesa's software
// renderer, against glxinfo where it is installed; and without a display, a
// server or a driver, where it answers "not available" and the process goes
// on.
#include "core/linux/platform.h"

#include <gtest/gtest.h>

#include <EGL/egl.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "core/str.h"
#include "tests/support/exe_tools.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"
#include "tests/support/xvfb_display.h"

namespace {

// The "OpenGL version string" glxinfo reads through GLX; "" without it.
std::string GlxVersion() {
  std::string out;
  if (!Tool_Available("glxinfo") || !Tool_Run({"glxinfo", "-B"}, &out)) return "";
  std::smatch match;
  if (!std::regex_search(out, match, std::regex("\nOpenGL version string: ([^\n]*)"))) return "";
  return match[1];
}

class OpenGLTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!Tool_Available("Xvfb")) GTEST_SKIP() << "no Xvfb";
    ASSERT_NE(XvfbDisplay_Shared(false), nullptr);
    // Xvfb has no hardware: Mesa renders in software and says which version.
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  }
};

TEST_F(OpenGLTest, TheVersionIsTheDisplaysAndExpandsAsAMacro) {
  char version[256] = "stale";
  ASSERT_TRUE(Platform_GetOpenGLVersion(version, sizeof(version)));
  EXPECT_TRUE(std::regex_search(version, std::regex("^[0-9]+\\.[0-9]+"))) << version;
  std::string glx = GlxVersion();
  if (!glx.empty()) {
    EXPECT_EQ(version, glx);
  }

  char text[256] = "GL {OpenGLVersion}.";
  ASSERT_EQ(String_ExpandMacros(text, sizeof(text), nullptr, nullptr, STRING_EXPAND_DEPTH),
            STRING_EXPAND_OK);
  EXPECT_EQ(text, "GL " + std::string(version) + ".");

  // Cut to the caller's buffer, as the version is copied.
  char small[4] = "xyz";
  EXPECT_TRUE(Platform_GetOpenGLVersion(small, sizeof(small)));
  EXPECT_EQ(std::string(small), std::string(version).substr(0, 3));
  EXPECT_FALSE(Platform_GetOpenGLVersion(small, 0));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Platform_GetOpenGLVersion(nullptr, 4), "Pointer is NULL");
}

TEST_F(OpenGLTest, TheEntryTableIsEglsAndIsReleased) {
  PlatformOpenGL gl;
  memset(&gl, 0xAB, sizeof(gl));
  ASSERT_TRUE(Platform_LoadOpenGL(&gl));
  ASSERT_NE(gl.library, nullptr);
  EXPECT_EQ(gl.GetProcAddress, dlsym(gl.library, "eglGetProcAddress"));
  EXPECT_EQ(gl.MakeCurrent, dlsym(gl.library, "eglMakeCurrent"));
  EXPECT_EQ(gl.DeleteContext, dlsym(gl.library, "eglDestroyContext"));
  EXPECT_EQ(gl.CreateContext, dlsym(gl.library, "eglCreateContext"));
  EXPECT_TRUE(Platform_FreeOpenGL(&gl));
  EXPECT_EQ(gl.library, nullptr);
  EXPECT_EQ(gl.GetProcAddress, nullptr);
}

// The probe makes and drops its context on a thread of its own: a context
// that the calling thread has current stays current, on a display that
// stays initialised.
TEST_F(OpenGLTest, TheCallersCurrentContextIsLeftAlone) {
  PlatformOpenGL gl;
  ASSERT_TRUE(Platform_LoadOpenGL(&gl));
  auto get_display = reinterpret_cast<PFNEGLGETDISPLAYPROC>(dlsym(gl.library, "eglGetDisplay"));
  auto initialize = reinterpret_cast<PFNEGLINITIALIZEPROC>(dlsym(gl.library, "eglInitialize"));
  auto terminate = reinterpret_cast<PFNEGLTERMINATEPROC>(dlsym(gl.library, "eglTerminate"));
  auto bind = reinterpret_cast<PFNEGLBINDAPIPROC>(dlsym(gl.library, "eglBindAPI"));
  auto choose = reinterpret_cast<PFNEGLCHOOSECONFIGPROC>(dlsym(gl.library, "eglChooseConfig"));
  auto current = reinterpret_cast<PFNEGLGETCURRENTCONTEXTPROC>(
      dlsym(gl.library, "eglGetCurrentContext"));
  auto release = reinterpret_cast<PFNEGLRELEASETHREADPROC>(dlsym(gl.library, "eglReleaseThread"));
  auto query = reinterpret_cast<PFNEGLQUERYSTRINGPROC>(dlsym(gl.library, "eglQueryString"));
  auto create = reinterpret_cast<PFNEGLCREATECONTEXTPROC>(gl.CreateContext);
  auto make_current = reinterpret_cast<PFNEGLMAKECURRENTPROC>(gl.MakeCurrent);
  auto destroy = reinterpret_cast<PFNEGLDESTROYCONTEXTPROC>(gl.DeleteContext);
  ASSERT_TRUE(get_display && initialize && terminate && bind && choose && current && release &&
              query);

  EGLDisplay display = get_display(EGL_DEFAULT_DISPLAY);
  ASSERT_NE(display, EGL_NO_DISPLAY);
  ASSERT_TRUE(initialize(display, nullptr, nullptr));
  ASSERT_TRUE(bind(EGL_OPENGL_API));
  const EGLint attributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  ASSERT_TRUE(choose(display, attributes, &config, 1, &count) && count == 1);
  EGLContext context = create(display, config, EGL_NO_CONTEXT, nullptr);
  ASSERT_NE(context, EGL_NO_CONTEXT);
  ASSERT_TRUE(make_current(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context));

  char version[256];
  EXPECT_TRUE(Platform_GetOpenGLVersion(version, sizeof(version)));
  EXPECT_EQ(current(), context);
  // The display stays initialised for its user (the probe's may be the same).
  EXPECT_NE(query(display, EGL_VERSION), nullptr);

  make_current(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  destroy(display, context);
  terminate(display);
  release();
  Platform_FreeOpenGL(&gl);
}

// ---- Not available -------------------------------------------------------------------

TEST(OpenGLUnavailableTest, WithoutADisplayOrAServerNothingIsProbed) {
  const char *saved = getenv("DISPLAY");
  std::string restore = saved != nullptr ? saved : "";
  for (const char *display : {static_cast<const char *>(nullptr), ":4093"}) {
    SCOPED_TRACE(display ? display : "unset");
    if (display != nullptr)
      setenv("DISPLAY", display, 1);
    else
      unsetenv("DISPLAY");
    char version[64] = "stale";
    Platform_SetLastError(0);
    EXPECT_FALSE(Platform_GetOpenGLVersion(version, sizeof(version)));
    EXPECT_STREQ(version, "");
    EXPECT_EQ(Platform_GetLastError(), static_cast<uint32_t>(PLATFORM_ERROR_NOT_SUPPORTED));
    char text[64] = "{OpenGLVersion}";
    String_ExpandMacros(text, sizeof(text), nullptr, nullptr, STRING_EXPAND_DEPTH);
    EXPECT_STREQ(text, "{OpenGLVersion}");
  }
  if (saved != nullptr)
    setenv("DISPLAY", restore.c_str(), 1);
  else
    unsetenv("DISPLAY");
  // In a fresh process: the reason is logged once.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TempHome home;
        int lines = 0;
        {
          LogCapture log(home.Join("log.txt"));
          unsetenv("DISPLAY");
          char version[64];
          for (int i = 0; i < 3; i++) Platform_GetOpenGLVersion(version, sizeof(version));
          lines = log.Count("The OpenGL version cannot be read: DISPLAY is not set") * 10 +
                  log.Count("The OpenGL version cannot be read");
        }
        exit(lines);
      },
      testing::ExitedWithCode(11), "");
}

// Without a driver for the display (none of the EGL vendors installed, or
// Mesa without its drivers), in a fresh process that has loaded no EGL yet.
TEST(OpenGLUnavailableTest, WithoutADriverTheProbeFailsCleanly) {
  if (!Tool_Available("Xvfb")) GTEST_SKIP() << "no Xvfb";
  ASSERT_NE(XvfbDisplay_Shared(false), nullptr);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char *variable;
    const char *value;
  } cases[] = {
      {"__EGL_VENDOR_LIBRARY_DIRS", "/nonexistent"},
      {"LIBGL_DRIVERS_PATH", "/nonexistent"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.variable);
    EXPECT_EXIT(
        {
          setenv(c.variable, c.value, 1);
          setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
          setenv("EGL_LOG_LEVEL", "fatal", 1);
          char version[64] = "stale";
          bool found = Platform_GetOpenGLVersion(version, sizeof(version));
          exit(!found && version[0] == '\0' ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

} // namespace

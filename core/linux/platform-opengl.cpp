// The OpenGL version of the X display, probed through EGL. The library is
// loaded at run time and every step is checked, so that a machine without
// EGL or without a driver answers "not available" instead of failing to
// start or crashing. The probe runs on a short thread of its own: making its
// context current there never replaces a context the caller's thread has
// current (the web engine's, for one).
#include "core/linux/platform.h"

// The Xlib types of eglplatform.h are not needed: the probe names the display
// by an xcb connection of its own, or as the default display.
#define EGL_NO_X11
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "core/core.h"
#include "core/log.h"

static const char kModule[] = "core/linux/platform-opengl";

namespace {

const char kEglLibrary[] = "libEGL.so.1";
constexpr int kGlVersion = 0x1F02; // GL_VERSION

std::atomic<bool> g_unavailable_logged{false};

bool Unavailable(const char *format, const char *detail, unsigned code = 0) {
  if (Log_IsEnabled() && !g_unavailable_logged.exchange(true)) {
    char why[512];
    snprintf(why, sizeof(why), format, detail, code);
    KVT_LOG(LOG_INFO, 0, "The OpenGL version cannot be read: %s", why);
  }
  Platform_SetLastError(PLATFORM_ERROR_NOT_SUPPORTED);
  return false;
}

// The entry points the probe uses beyond those of the table.
struct Egl {
  PFNEGLGETPROCADDRESSPROC GetProcAddress;
  PFNEGLMAKECURRENTPROC MakeCurrent;
  PFNEGLDESTROYCONTEXTPROC DestroyContext;
  PFNEGLCREATECONTEXTPROC CreateContext;
  PFNEGLQUERYSTRINGPROC QueryString;
  PFNEGLGETDISPLAYPROC GetDisplay;
  PFNEGLGETPLATFORMDISPLAYEXTPROC GetPlatformDisplay;
  PFNEGLINITIALIZEPROC Initialize;
  PFNEGLTERMINATEPROC Terminate;
  PFNEGLBINDAPIPROC BindAPI;
  PFNEGLCHOOSECONFIGPROC ChooseConfig;
  PFNEGLCREATEPBUFFERSURFACEPROC CreatePbufferSurface;
  PFNEGLDESTROYSURFACEPROC DestroySurface;
  PFNEGLRELEASETHREADPROC ReleaseThread;
  PFNEGLGETERRORPROC GetError;
};

template <typename Function> bool Resolve(void *library, const char *name, Function *function) {
  *function = reinterpret_cast<Function>(dlsym(library, name));
  return *function != nullptr;
}

bool ResolveProbe(const PlatformOpenGL &gl, Egl *egl) {
  egl->GetProcAddress = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(gl.GetProcAddress);
  egl->MakeCurrent = reinterpret_cast<PFNEGLMAKECURRENTPROC>(gl.MakeCurrent);
  egl->DestroyContext = reinterpret_cast<PFNEGLDESTROYCONTEXTPROC>(gl.DeleteContext);
  egl->CreateContext = reinterpret_cast<PFNEGLCREATECONTEXTPROC>(gl.CreateContext);
  void *library = gl.library;
  bool ok = Resolve(library, "eglQueryString", &egl->QueryString) &&
            Resolve(library, "eglGetDisplay", &egl->GetDisplay) &&
            Resolve(library, "eglInitialize", &egl->Initialize) &&
            Resolve(library, "eglTerminate", &egl->Terminate) &&
            Resolve(library, "eglBindAPI", &egl->BindAPI) &&
            Resolve(library, "eglChooseConfig", &egl->ChooseConfig) &&
            Resolve(library, "eglCreatePbufferSurface", &egl->CreatePbufferSurface) &&
            Resolve(library, "eglDestroySurface", &egl->DestroySurface) &&
            Resolve(library, "eglReleaseThread", &egl->ReleaseThread) &&
            Resolve(library, "eglGetError", &egl->GetError);
  // Named by the client extension that offers it; the EGL 1.5 entry of the
  // same name takes the same arguments apart from the attribute type, and
  // none are passed.
  egl->GetPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      egl->GetProcAddress("eglGetPlatformDisplayEXT"));
  return ok;
}

bool HasExtension(const char *list, const char *name) {
  if (list == nullptr) return false;
  size_t length = strlen(name);
  for (const char *at = strstr(list, name); at != nullptr; at = strstr(at + length, name)) {
    bool starts = at == list || at[-1] == ' ';
    bool ends = at[length] == '\0' || at[length] == ' ';
    if (starts && ends) return true;
  }
  return false;
}

// The EGL display of the X server that $DISPLAY names. EGL keeps one display
// per native display and its initialisation is not counted: terminating one
// that another part of the process shares (the default X display) would end
// it for that user too. So the probe's display is its own connection where
// EGL takes an xcb connection, and is terminated after use; otherwise it is
// the shared default display, left initialised.
class ProbeDisplay {
public:
  explicit ProbeDisplay(const Egl &egl) : egl_(egl) {}
  ~ProbeDisplay() {
    if (display_ != EGL_NO_DISPLAY && own_) egl_.Terminate(display_);
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }
  ProbeDisplay(const ProbeDisplay &) = delete;
  ProbeDisplay &operator=(const ProbeDisplay &) = delete;

  bool Open() {
    const char *client = egl_.QueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (egl_.GetPlatformDisplay != nullptr && HasExtension(client, "EGL_EXT_platform_xcb")) {
      int screen = 0;
      connection_ = xcb_connect(nullptr, &screen);
      if (xcb_connection_has_error(connection_) != 0) return false;
      const EGLint attributes[] = {EGL_PLATFORM_XCB_SCREEN_EXT, screen, EGL_NONE};
      display_ = egl_.GetPlatformDisplay(EGL_PLATFORM_XCB_EXT, connection_, attributes);
      own_ = true;
    } else {
      display_ = egl_.GetDisplay(EGL_DEFAULT_DISPLAY);
    }
    EGLint major = 0, minor = 0;
    return display_ != EGL_NO_DISPLAY && egl_.Initialize(display_, &major, &minor) == EGL_TRUE;
  }
  EGLDisplay get() const { return display_; }

private:
  const Egl &egl_;
  xcb_connection_t *connection_ = nullptr;
  EGLDisplay display_ = EGL_NO_DISPLAY;
  bool own_ = false;
};

struct Api {
  EGLenum api;
  EGLint renderable;
  EGLint context_attributes[3];
};

// Desktop OpenGL first; where a driver offers only OpenGL ES, its version
// string says so ("OpenGL ES 3.2 ...").
const Api kApis[] = {
    {EGL_OPENGL_API, EGL_OPENGL_BIT, {EGL_NONE, EGL_NONE, EGL_NONE}},
    {EGL_OPENGL_ES_API, EGL_OPENGL_ES2_BIT, {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE}},
};

// Makes a context of the API current on a 16 by 16 pixel buffer and reads
// its version; everything made is released again.
bool ReadVersion(const Egl &egl, EGLDisplay display, const Api &api, std::string *version) {
  if (egl.BindAPI(api.api) != EGL_TRUE) return false;
  const EGLint config_attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                      api.renderable,   EGL_RED_SIZE,    1,
                                      EGL_GREEN_SIZE,   1,               EGL_BLUE_SIZE,
                                      1,                EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  if (egl.ChooseConfig(display, config_attributes, &config, 1, &count) != EGL_TRUE || count < 1)
    return false;
  const EGLint surface_attributes[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
  EGLSurface surface = egl.CreatePbufferSurface(display, config, surface_attributes);
  if (surface == EGL_NO_SURFACE) return false;
  EGLContext context = egl.CreateContext(display, config, EGL_NO_CONTEXT, api.context_attributes);
  bool read = false;
  if (context != EGL_NO_CONTEXT) {
    if (egl.MakeCurrent(display, surface, surface, context) == EGL_TRUE) {
      typedef const unsigned char *(*GetStringFunction)(unsigned int);
      auto get_string = reinterpret_cast<GetStringFunction>(egl.GetProcAddress("glGetString"));
      const unsigned char *text = get_string != nullptr ? get_string(kGlVersion) : nullptr;
      if (text != nullptr && text[0] != '\0') {
        *version = reinterpret_cast<const char *>(text);
        read = true;
      }
      egl.MakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    egl.DestroyContext(display, context);
  }
  egl.DestroySurface(display, surface);
  return read;
}

// The whole probe, on the calling thread.
bool Probe(std::string *version) {
  PlatformOpenGL gl;
  if (!Platform_LoadOpenGL(&gl)) return false;
  Egl egl{};
  bool ok = false;
  if (!ResolveProbe(gl, &egl)) {
    Unavailable("%s lacks entry points", kEglLibrary);
  } else {
    ProbeDisplay display(egl);
    if (!display.Open()) {
      Unavailable("EGL has no display on %s (error 0x%x)", getenv("DISPLAY"),
                  static_cast<unsigned>(egl.GetError()));
    } else {
      for (const Api &api : kApis)
        if ((ok = ReadVersion(egl, display.get(), api, version))) break;
      if (!ok) Unavailable("no OpenGL context could be made on %s (error 0x%x)", getenv("DISPLAY"),
                           static_cast<unsigned>(egl.GetError()));
    }
  }
  if (egl.ReleaseThread != nullptr) egl.ReleaseThread();
  Platform_FreeOpenGL(&gl);
  return ok;
}

} // namespace

bool Platform_LoadOpenGL(PlatformOpenGL *gl) {
  KVT_CHECK_POINTER(gl);
  *gl = PlatformOpenGL{};
  // Never unloaded: drivers do not expect to be loaded twice in a process.
  void *library = dlopen(kEglLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (library == nullptr) {
    const char *why = dlerror();
    return Unavailable("%s", why != nullptr ? why : kEglLibrary);
  }
  PlatformOpenGL table{};
  table.library = library;
  if (!Resolve(library, "eglGetProcAddress", &table.GetProcAddress) ||
      !Resolve(library, "eglMakeCurrent", &table.MakeCurrent) ||
      !Resolve(library, "eglDestroyContext", &table.DeleteContext) ||
      !Resolve(library, "eglCreateContext", &table.CreateContext)) {
    dlclose(library);
    return Unavailable("%s lacks entry points", kEglLibrary);
  }
  *gl = table;
  return true;
}

bool Platform_FreeOpenGL(PlatformOpenGL *gl) {
  KVT_CHECK_POINTER(gl);
  if (gl->library != nullptr) dlclose(gl->library);
  *gl = PlatformOpenGL{};
  return true;
}

bool Platform_GetOpenGLVersion(char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  if (size <= 0) {
    Platform_SetLastError(PLATFORM_ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  out[0] = '\0';
  const char *display = getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') return Unavailable("%s", "DISPLAY is not set");
  std::string version;
  bool found = false;
  try {
    std::thread probe([&] { found = Probe(&version); });
    probe.join();
  } catch (const std::system_error &error) {
    return Unavailable("no thread for the probe (%s)", error.what());
  }
  if (!found) {
    // The probe's thread noted why; the caller's error says it too.
    Platform_SetLastError(PLATFORM_ERROR_NOT_SUPPORTED);
    return false;
  }
  snprintf(out, static_cast<size_t>(size), "%s", version.c_str());
  return true;
}

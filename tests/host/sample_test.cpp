// The sample installer end to end, as real processes under a private X
// server: the built sample-setup (kvthost carrying the skin and a data store)
// and kvthost with the sample's skin folder install the content set served on
// 127.0.0.1, make its menu entry, let the page write its evidence and end
// with exit code 0. The runs are unattended (the page presses its own
// default buttons); the page writes every state it shows to the developer
// log as a "Sample page:" line, which is how these tests follow it.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/exe_tools.h"
#include "tests/support/host_process.h"
#include "tests/support/http_server.h"
#include "tests/support/python_tool.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_home.h"
#include "tests/support/xvfb_display.h"

namespace {

namespace fs = std::filesystem;

const char kWindowTitle[] = "Kvt Sample Setup";

bool Contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// "<major>.<minor>.<micro>" of the WebKitGTK the program runs.
std::string WebKitVersion() {
  return std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

// The content set's files and folders, relative to its root.
std::set<std::string> TreeOf(const std::string &root) {
  std::set<std::string> names;
  std::error_code code;
  for (auto it = fs::recursive_directory_iterator(root, code); !code && it != fs::end(it);
       it.increment(code))
    names.insert(fs::relative(it->path(), root).string());
  return names;
}

// Serves the published content set from memory and records what was asked.
// Piece requests after the first `free` ones wait until the gate opens, so a
// test can hold an install in the middle for as long as it needs.
class ContentServer {
public:
  ContentServer() {
    std::string www = std::string(KVT_SAMPLE_REPO) + "/www";
    for (const std::string &name : TreeOf(www))
      if (fs::is_regular_file(www + "/" + name)) files_["/" + name] = ReadTextFile(www + "/" + name);
    server_.SetHandler([this](const HttpTestRequest &request) {
      std::string path = request.target.substr(0, request.target.find('?'));
      auto found = files_.find(path);
      if (found == files_.end()) return HttpTestFileAnswer(request, "", HttpTestFault::kNotFound);
      if (path.rfind("/pieces/", 0) == 0) Pass(path);
      return HttpTestFileAnswer(request, found->second);
    });
  }
  ~ContentServer() { Open(); }

  std::string Url() const { return server_.Url("/"); }
  void HoldPiecesAfter(int free) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_ = free;
    open_ = false;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // The pieces answered so far, in order, and then forgotten.
  std::vector<std::string> TakeAnswered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(answered_, {});
  }
  size_t RequestCount() const { return server_.RequestCount(); }
  void ClearRequests() { server_.ClearRequests(); }

private:
  void Pass(const std::string &path) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!open_ && passed_ >= free_)
      changed_.wait_for(lock, std::chrono::seconds(300), [this] { return open_; });
    ++passed_;
    answered_.push_back(path);
  }

  std::map<std::string, std::string> files_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int free_ = INT_MAX;
  int passed_ = 0;
  bool open_ = true;
  std::vector<std::string> answered_;
  HttpTestServer server_;
};

// The "Sample page:" lines of a developer log, read as it grows, and the
// pieces the repository has completed.
class PageLog {
public:
  explicit PageLog(std::string path) : path_(std::move(path)) {}

  void Poll() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t end = chunk.rfind('\n');
    if (end == std::string::npos) return;
    offset_ += end + 1;
    std::istringstream lines(chunk.substr(0, end + 1));
    const std::string mark = "Sample page: ";
    const std::string piece = "Piece Complete (";
    for (std::string line; std::getline(lines, line);) {
      size_t at = line.find(mark);
      if (at != std::string::npos) lines_.push_back(line.substr(at + mark.size()));
      at = line.find(piece);
      if (at != std::string::npos) pieces_.insert(line.substr(at + piece.size()));
    }
  }
  size_t CompletedPieces() const { return pieces_.size(); }
  bool Has(const std::string &line) const {
    for (const std::string &seen : lines_)
      if (seen == line) return true;
    return false;
  }
  // The percentages the bar showed, in order.
  std::vector<int> Bars() const {
    std::vector<int> bars;
    for (const std::string &line : lines_)
      if (line.rfind("bar ", 0) == 0) bars.push_back(std::stoi(line.substr(4)));
    return bars;
  }
  std::string All() const {
    std::string all;
    for (const std::string &line : lines_) all += line + "\n";
    return all;
  }

private:
  std::string path_;
  size_t offset_ = 0;
  std::vector<std::string> lines_;
  std::set<std::string> pieces_;
};

// The installer's window, seen from its own connection to the display: the
// picture on the screen the moment the window maps, and a close request as
// a window manager sends it.
class WindowWatch {
public:
  WindowWatch() : thread_([this] { Watch(); }) {}
  ~WindowWatch() {
    stop_ = true;
    thread_.join();
  }

  // Waits (up to the bound) for the first map; false when none came.
  bool WaitForMap(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return mapped_; });
  }
  // The number of distinct colours of that first picture (at most 64 counted).
  int FirstPictureColours() {
    std::lock_guard<std::mutex> lock(mutex_);
    return colours_;
  }
  unsigned long window() {
    std::lock_guard<std::mutex> lock(mutex_);
    return window_;
  }
  // The window's size when it mapped.
  std::pair<int, int> MappedSize() {
    std::lock_guard<std::mutex> lock(mutex_);
    return size_;
  }
  // WM_DELETE_WINDOW, the close button of every window manager.
  bool RequestClose() {
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window();
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    bool sent = XSendEvent(display, window(), False, NoEventMask, &event) != 0;
    XFlush(display);
    XCloseDisplay(display);
    return sent;
  }

private:
  void Watch() {
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XFlush(display);
    while (!stop_) {
      if (XPending(display) == 0) {
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, 20);
        continue;
      }
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != MapNotify || !IsInstaller(display, event.xmap.window)) continue;
      std::pair<int, int> size;
      int colours = Colours(display, event.xmap.window, &size);
      std::lock_guard<std::mutex> lock(mutex_);
      if (!mapped_) {
        mapped_ = true;
        colours_ = colours;
        size_ = size;
        window_ = event.xmap.window;
        changed_.notify_all();
      }
    }
    XCloseDisplay(display);
  }

  static bool IsInstaller(Display *display, Window window) {
    char *name = nullptr;
    bool found = XFetchName(display, window, &name) != 0 && name != nullptr &&
                 std::string(name) == kWindowTitle;
    if (name != nullptr) XFree(name);
    return found;
  }

  // What the screen shows where the window is, read at once.
  static int Colours(Display *display, Window window, std::pair<int, int> *size) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) == 0) return 0;
    *size = {attributes.width, attributes.height};
    int x = 0;
    int y = 0;
    Window child;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    XImage *image = XGetImage(display, DefaultRootWindow(display), x, y,
                              static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    std::set<unsigned long> seen;
    for (int row = 0; row < attributes.height && seen.size() < 64; row += 2)
      for (int column = 0; column < attributes.width && seen.size() < 64; column += 2)
        seen.insert(XGetPixel(image, column, row));
    XDestroyImage(image);
    return static_cast<int>(seen.size());
  }

  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool mapped_ = false;
  int colours_ = 0;
  std::pair<int, int> size_;
  unsigned long window_ = 0;
  std::thread thread_;
};

// Enter in the window: the page's focused button.
void PressEnter(unsigned long window) {
  std::string id = std::to_string(window);
  X_Run({"xdotool", "windowfocus", "--sync", id});
  X_Run({"xdotool", "key", "--window", id, "Return"});
}

class SampleSetupTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(XvfbDisplay_Shared(false), nullptr);
    digest_ = ReadTextFile(std::string(KVT_SAMPLE_REPO) + "/metafile.sha256");
    ASSERT_EQ(digest_.size(), 64u);
  }

  // A private home for one user: the installer writes only below it.
  std::string Home(const std::string &name) {
    std::string home = root_.Join(name);
    mkdir(home.c_str(), 0700);
    mkdir((home + "/run").c_str(), 0700);
    return home;
  }

  std::vector<std::string> Environment(const std::string &home, const std::string &url) {
    std::vector<std::string> set = HostProcess_DisplayEnvironment();
    for (const std::string &entry :
         {"HOME=" + home, "XDG_DATA_HOME=" + home + "/.local/share",
          "XDG_CONFIG_HOME=" + home + "/.config", "XDG_STATE_HOME=" + home + "/.local/state",
          "XDG_CACHE_HOME=" + home + "/.cache", "XDG_RUNTIME_DIR=" + home + "/run",
          "KVT_SAMPLE_REPO_URL=" + url, "KVT_SAMPLE_REPO_DIGEST=" + digest_})
      set.push_back(entry);
    return set;
  }

  // sample-setup, unattended unless asked otherwise, with more options;
  // while_running (may be empty) is called about every 10 ms while it runs.
  HostProcessResult Setup(const std::string &home, const std::string &url,
                          std::vector<std::string> options = {},
                          std::function<void()> while_running = nullptr, bool unattended = true) {
    HostProcessRun run;
    run.program = KVT_SAMPLE_SETUP;
    run.arguments = {"--debug"};
    if (unattended) run.arguments.push_back("--unattended");
    run.arguments.insert(run.arguments.end(), options.begin(), options.end());
    run.set = Environment(home, url);
    run.bound_seconds = 300;
    run.while_running = std::move(while_running);
    return HostProcess_Run(run);
  }

  static std::string Data(const std::string &home) { return home + "/.local/share"; }
  static std::string LogOf(const std::string &home) {
    return Data(home) + "/Kavrel Works/host.developer.log";
  }
  static std::string Evidence(const std::string &home) {
    return ReadTextFile(Data(home) + "/KvtSample-evidence.txt");
  }
  // The installed tree against the published one.
  static ::testing::AssertionResult SameAsPublished(const std::string &home) {
    std::string differences;
    if (Tool_Run({"diff", "-r", Data(home) + "/KvtSample", std::string(KVT_SAMPLE_REPO) + "/tree"},
                 &differences))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differences;
  }
  static ::testing::AssertionResult EndedWith(const HostProcessResult &result, int code,
                                              const std::string &home) {
    std::string log = ReadTextFile(LogOf(home));
    if (result.killed || !result.exited || result.code != code)
      return ::testing::AssertionFailure()
             << "killed " << result.killed << " signal " << result.signal << " code " << result.code
             << "\n" << result.err << log;
    // Everything the run made was given back before the program ended.
    if (Contains(log, "Not all memory was free'd") || Contains(log, "native instance(s) leaked"))
      return ::testing::AssertionFailure() << log;
    return ::testing::AssertionSuccess();
  }

  TempHome root_;
  std::string digest_;
};

TEST_F(SampleSetupTest, InstallsTheContentMakesItsMenuEntryAndEndsWithZero) {
  // The run script's way: the build's content folder served by Python's
  // file server.
  PythonServer server;
  ASSERT_TRUE(Python_StartFileServer(&server, std::string(KVT_SAMPLE_REPO) + "/www"));
  struct Case {
    const char *what;
    std::string program;
    std::vector<std::string> arguments;
    const char *data_store; // what the evidence tells of the data store
  } cases[] = {
      {"sample-setup", KVT_SAMPLE_SETUP, {"--debug", "--unattended"},
       R"({"product": "Kvt Sample", "channel": "sample"})"},
      {"skin folder", KVT_HOST_PROGRAM,
       {"--skin=" + std::string(KVT_SAMPLES_DIR) + "/sample-setup", "--debug", "--unattended"},
       "none"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string home = Home("user" + std::to_string(++n));
    HostProcessRun run;
    run.program = c.program;
    run.arguments = c.arguments;
    run.set = Environment(home, server.Url("/"));
    run.bound_seconds = 300;
    HostProcessResult result = HostProcess_Run(run);
    ASSERT_TRUE(EndedWith(result, 0, home));
    std::string data = Data(home);
    std::string log = ReadTextFile(LogOf(home));
    EXPECT_TRUE(Contains(log, "Exit Code - 0"));
    EXPECT_TRUE(SameAsPublished(home));
    // An ordinary run says nothing false or misleading: no shutdown that did
    // not happen, no text without its words, no file left open, the engine
    // that really ran, and no uptime longer than the run.
    EXPECT_FALSE(Contains(log, "Not all memory was free'd"));
    for (const char *misleading : {"shutdown detected", "Failed to localize",
                                   "File not properly closed", "INFO - Edge ", "INFO - IE ",
                                   "is read by neither"})
      EXPECT_FALSE(Contains(log, misleading)) << misleading << "\n" << log;
    EXPECT_TRUE(Contains(log, "INFO - Web engine - WebKitGTK " + WebKitVersion() + "\n")) << log;
    for (size_t at = log.find("Uptime - "); at != std::string::npos;
         at = log.find("Uptime - ", at + 1)) {
      std::string uptime = log.substr(at + 9, log.find('\n', at) - at - 9);
      EXPECT_EQ(uptime.find_first_of("hdw"), std::string::npos) << uptime;
    }

    std::string entry = data + "/applications/Kvt Sample.desktop";
    std::string complaints;
    EXPECT_TRUE(Tool_Run({"desktop-file-validate", entry}, &complaints)) << complaints;
    std::string menu = ReadTextFile(entry);
    EXPECT_TRUE(Contains(menu, "Exec=/bin/sh " + data + "/KvtSample/bin/kvt-sample\n")) << menu;
    // The entry's icon is the picture the content set ships.
    std::string icon = data + "/KvtSample/share/icons/kvt-sample.svg";
    EXPECT_TRUE(Contains(menu, "Icon=" + icon + "\n")) << menu;
    EXPECT_TRUE(Contains(ReadTextFile(icon), "<svg"));
    // The entry starts the installed application.
    std::string ran;
    EXPECT_TRUE(Tool_Run({"/bin/sh", data + "/KvtSample/bin/kvt-sample"}, &ran));
    EXPECT_EQ(ran, "The sample application ran.\n");

    std::string evidence = Evidence(home);
    EXPECT_TRUE(Contains(evidence, "result: installed\n")) << evidence;
    EXPECT_TRUE(Contains(evidence, "title: Kvt Sample Setup\n")) << evidence;
    EXPECT_TRUE(Contains(evidence, "installDirectory: " + data + "/KvtSample\n")) << evidence;
    EXPECT_TRUE(Contains(evidence, "dataStore: " + std::string(c.data_store) + "\n")) << evidence;
  }
}

TEST_F(SampleSetupTest, EachEngineOpensOnItsPageShowsTheBarGrowAndEndsOnTheDonePage) {
  struct Case {
    const char *engine;
    std::vector<std::string> options;
  } cases[] = {
      {"WebKitGTK", {}},
      {"CEF", {"--cef"}},
      {"IE", {"--ie"}},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.engine);
    std::string home = Home("engine" + std::to_string(++n));
    ContentServer server;
    // The install stops after a few pieces until the page showed a share
    // of the work done.
    server.HoldPiecesAfter(6);
    PageLog page(LogOf(home));
    int held_at = -1;
    WindowWatch watch;
    HostProcessResult result = Setup(home, server.Url(), c.options, [&] {
      page.Poll();
      if (held_at >= 0) return;
      for (int bar : page.Bars()) {
        if (bar > 2 && bar < 97) {
          held_at = bar;
          server.Open();
        }
      }
    });
    server.Open();
    page.Poll();
    ASSERT_TRUE(EndedWith(result, 0, home));
    ASSERT_TRUE(watch.WaitForMap(10));
    // The screen showed the page the moment the window appeared: no empty
    // frame first.
    EXPECT_GT(watch.FirstPictureColours(), 8);
    // At the size its window configuration gives, whatever the engine.
    EXPECT_EQ(watch.MappedSize(), std::make_pair(600, 420));
    // The bar stood still part way while the server held the rest, then
    // went on to the end.
    EXPECT_GE(held_at, 3) << page.All();
    std::vector<int> bars = page.Bars();
    ASSERT_FALSE(bars.empty()) << page.All();
    EXPECT_EQ(bars.back(), 100) << page.All();
    EXPECT_TRUE(page.Has("page welcome")) << page.All();
    EXPECT_TRUE(page.Has("page progress")) << page.All();
    EXPECT_TRUE(page.Has("page done")) << page.All();
    EXPECT_TRUE(Contains(Evidence(home), "result: installed\n"));
    EXPECT_TRUE(SameAsPublished(home));
  }
}

TEST_F(SampleSetupTest, AUserInstallsWithTheKeyboardAndLaunchesTheApplicationFromTheDonePage) {
  std::string home = Home("keyboard");
  ContentServer server;
  PageLog page(LogOf(home));
  WindowWatch watch;
  size_t pressed = 0;
  // Enter presses the focused default button: Install, then Launch.
  HostProcessResult result = Setup(home, server.Url(), {}, [&] {
    page.Poll();
    const char *pages[] = {"page welcome", "page done"};
    if (pressed < 2 && page.Has(pages[pressed]) && watch.window() != 0) {
      PressEnter(watch.window());
      ++pressed;
    }
  }, false);
  page.Poll();
  ASSERT_TRUE(EndedWith(result, 0, home));
  EXPECT_TRUE(page.Has("press install")) << page.All();
  EXPECT_TRUE(page.Has("press launch")) << page.All();
  EXPECT_TRUE(SameAsPublished(home));
  std::string log = ReadTextFile(LogOf(home));
  EXPECT_TRUE(Contains(log, "Arguments - \"" + Data(home) + "/KvtSample/bin/kvt-sample\"")) << log;
}

TEST_F(SampleSetupTest, AFullDiskEndsOnTheFailedPageWithItsOwnText) {
  std::string home = Home("full");
  // The install folder on a disk smaller than the content set needs.
  fs::create_directories(Data(home));
  SmallDisk disk(Data(home) + "/KvtSample", 256);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  ContentServer server;
  PageLog page(LogOf(home));
  HostProcessResult result = Setup(home, server.Url());
  page.Poll();
  ASSERT_TRUE(EndedWith(result, 1, home));
  EXPECT_TRUE(page.Has("page failed There is not enough free disk space for Kvt Sample in the "
                       "install folder."))
      << page.All();
  EXPECT_TRUE(Contains(Evidence(home), "result: failed\n")) << Evidence(home);
  // Nothing was downloaded for a disk that cannot hold it.
  EXPECT_TRUE(server.TakeAnswered().empty());
}

// A skin whose setup document cannot be read: the page says so at the
// first failure, and its Close ends the program, although no task of the
// document can ever run.
TEST_F(SampleSetupTest, ASetupDocumentThatCannotBeReadEndsOnTheFailedPage) {
  std::string home = Home("broken");
  std::string skin = root_.Join("broken-skin");
  fs::copy(std::string(KVT_SAMPLES_DIR) + "/sample-setup", skin, fs::copy_options::recursive);
  ASSERT_TRUE(WriteTextFile(skin + "/install.yaml", "state:\n  type: Shutdown\n  exitCode: \"{code}\n"));
  ContentServer server;
  PageLog page(LogOf(home));
  HostProcessRun run;
  run.program = KVT_HOST_PROGRAM;
  run.arguments = {"--skin=" + skin, "--debug", "--unattended"};
  run.set = Environment(home, server.Url());
  run.bound_seconds = 300;
  HostProcessResult result = HostProcess_Run(run);
  page.Poll();
  EXPECT_FALSE(result.killed) << page.All();
  EXPECT_TRUE(result.exited && result.code != 0) << result.code << result.err;
  EXPECT_TRUE(page.Has("page failed The setup steps could not be loaded.")) << page.All();
  EXPECT_TRUE(server.TakeAnswered().empty());
}

TEST_F(SampleSetupTest, ASecondRunRestoresADeletedAndADamagedFileAndSaysRepaired) {
  std::string home = Home("repair");
  ContentServer server;
  ASSERT_TRUE(EndedWith(Setup(home, server.Url()), 0, home));
  ASSERT_TRUE(SameAsPublished(home));
  std::string installed = Data(home) + "/KvtSample";
  ASSERT_TRUE(fs::remove(installed + "/bin/kvt-sample"));
  {
    std::fstream blob(installed + "/share/data/blob.bin", std::ios::in | std::ios::out | std::ios::binary);
    blob.seekp(100);
    blob.write("XXXX", 4);
  }
  ASSERT_FALSE(SameAsPublished(home));
  server.TakeAnswered();
  server.ClearRequests();

  PageLog page(LogOf(home));
  HostProcessResult result = Setup(home, server.Url());
  page.Poll();
  ASSERT_TRUE(EndedWith(result, 0, home));
  EXPECT_TRUE(SameAsPublished(home));
  EXPECT_TRUE(Contains(Evidence(home), "result: repaired\n")) << Evidence(home);
  EXPECT_TRUE(page.Has("page maintain")) << page.All();
  // Only the two files' pieces came again: the script's one and the one of
  // the blob that holds byte 100.
  EXPECT_EQ(server.TakeAnswered().size(), 2u);

  // With nothing wrong the check finds the files in order and fetches none.
  server.ClearRequests();
  ASSERT_TRUE(EndedWith(Setup(home, server.Url()), 0, home));
  EXPECT_TRUE(Contains(Evidence(home), "result: verified\n")) << Evidence(home);
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_TRUE(server.TakeAnswered().empty());
}

TEST_F(SampleSetupTest, UninstallLeavesNoFileOfTheSampleAndNoMenuEntry) {
  std::string home = Home("uninstall");
  ContentServer server;
  ASSERT_TRUE(EndedWith(Setup(home, server.Url()), 0, home));
  std::string data = Data(home);
  ASSERT_TRUE(fs::exists(data + "/applications/Kvt Sample.desktop"));

  PageLog page(LogOf(home));
  HostProcessResult result = Setup(home, server.Url(), {"--uninstall"});
  page.Poll();
  ASSERT_TRUE(EndedWith(result, 0, home));
  EXPECT_TRUE(page.Has("page remove")) << page.All();
  EXPECT_TRUE(page.Has("page done")) << page.All();
  for (const std::string &name : TreeOf(data)) {
    EXPECT_FALSE(Contains(name, "KvtSample")) << name;
    EXPECT_FALSE(Contains(name, "Kvt Sample")) << name;
  }
}

TEST_F(SampleSetupTest, AnInstallStoppedMidwayIsResumedWithoutFetchingFinishedPiecesAgain) {
  struct Case {
    const char *how;
    bool close_window; // else the Cancel button, which has the focus
  } cases[] = {
      {"Cancel", false},
      {"window closed", true},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.how);
    std::string home = Home("cancel" + std::to_string(++n));
    ContentServer server;
    server.HoldPiecesAfter(8);
    PageLog page(LogOf(home));
    WindowWatch watch;
    bool stopped = false;
    // Stopped once the bar moved and the pieces let through are on the disk.
    HostProcessResult result = Setup(home, server.Url(), {}, [&] {
      page.Poll();
      if (stopped || page.CompletedPieces() < 8) return;
      for (int bar : page.Bars()) {
        if (bar <= 2 || stopped || watch.window() == 0) continue;
        stopped = true;
        if (c.close_window) {
          watch.RequestClose();
        } else {
          PressEnter(watch.window());
        }
      }
    });
    server.Open();
    page.Poll();
    // Stopped by the user: not a success.
    ASSERT_TRUE(EndedWith(result, 130, home));
    EXPECT_TRUE(stopped) << page.All();
    EXPECT_TRUE(Contains(Evidence(home), "result: cancelled\n")) << Evidence(home);
    std::vector<std::string> finished = server.TakeAnswered();
    ASSERT_GE(finished.size(), 8u);
    finished.resize(8); // the ones answered before the hold

    ASSERT_TRUE(EndedWith(Setup(home, server.Url()), 0, home));
    EXPECT_TRUE(SameAsPublished(home));
    EXPECT_TRUE(Contains(Evidence(home), "result: installed\n")) << Evidence(home);
    std::vector<std::string> again = server.TakeAnswered();
    EXPECT_FALSE(again.empty());
    for (const std::string &piece : finished)
      EXPECT_EQ(std::count(again.begin(), again.end(), piece), 0) << piece;
  }
}

} // namespace

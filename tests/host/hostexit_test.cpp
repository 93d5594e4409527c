// How runs of the program end, as real processes under a private X server
// with a window manager: the exit code and the one line on standard error
// of a start that fails, of an install the user ends (its window closed,
// SIGINT, SIGTERM, SIGHUP, or its page's process killed first) and of the
// usage options; that nothing the program started outlives it, and nothing
// it allocated either; and that an install ended halfway completes on the
// next run.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/host_process.h"
#include "tests/support/python_tool.h"
#include "tests/support/temp_home.h"
#include "tests/support/xvfb_display.h"

namespace {

const char kSamples[] = KVT_SAMPLES_DIR;
const char kNoDisplay[] = "cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set";

bool Contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

double Now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string NameOf(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// ---- Processes ---------------------------------------------------------------------------

struct ProcStat {
  char state = '?';
  int ppid = 0;
  unsigned long long start = 0; // clock ticks after boot: tells a reused pid apart
};

bool ReadStat(int pid, ProcStat *stat) {
  std::string text = ReadTextFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  // After the name: state, ppid, then 17 fields up to the start time.
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < text.size() && fields.size() < 20) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (fields.size() < 20) return false;
  stat->state = fields[0][0];
  stat->ppid = std::stoi(fields[1]);
  stat->start = std::stoull(fields[19]);
  return true;
}

std::vector<int> AllPids() {
  std::vector<int> pids;
  DIR *dir = opendir("/proc");
  if (dir == nullptr) return pids;
  while (struct dirent *entry = readdir(dir)) {
    char *end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    if (*end == '\0' && pid > 0) pids.push_back(static_cast<int>(pid));
  }
  closedir(dir);
  return pids;
}

std::string CommandOf(int pid) {
  std::string line = ReadTextFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (char &c : line)
    if (c == '\0') c = ' ';
  return std::to_string(pid) + " " + line;
}

// The processes of one run: its descendants as seen while it ran, and every
// process whose environment carries the run's mark (which children inherit,
// whoever becomes their parent). A zombie is not running: after the run
// ends, reaping its children is its new parent's business.
class RunWatch {
public:
  explicit RunWatch(std::string mark) : mark_(std::move(mark)) {}

  std::string Variable() const { return "KVT_TEST_RUN_MARK=" + mark_; }
  void Start(int pid) { root_ = pid; }

  // Adds the run's descendants of this moment; at most every 100 ms.
  void Collect() {
    double now = Now();
    if (root_ <= 0 || now < next_collect_) return;
    next_collect_ = now + 0.1;
    std::map<int, ProcStat> stats;
    for (int pid : AllPids()) {
      ProcStat stat;
      if (ReadStat(pid, &stat)) stats[pid] = stat;
    }
    std::set<int> family = {root_};
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto &[pid, stat] : stats)
        if (family.count(stat.ppid) != 0 && family.insert(pid).second) grew = true;
    }
    // Every line a child shows is kept: one seen between its fork and its
    // exec still shows its parent's, and the program it runs comes later.
    for (int pid : family) {
      if (pid == root_) continue;
      std::pair<int, unsigned long long> key{pid, stats[pid].start};
      seen_.insert(key);
      std::string command = CommandOf(pid);
      std::string &last = last_command_[key];
      if (command != last) commands_.push_back(last = command);
    }
  }

  // Whether a descendant seen so far ran a command line holding part.
  bool Saw(const std::string &part) const {
    for (const std::string &command : commands_)
      if (Contains(command, part)) return true;
    return false;
  }

  // The running descendants seen so far whose command line holds part now:
  // a process forked from Chromium's zygote shows the zygote's command line
  // until it renames itself, so the line first seen may not say what it is.
  std::vector<int> Running(const std::string &part) const {
    std::vector<int> running;
    for (const auto &[pid, start] : seen_) {
      ProcStat stat;
      if (ReadStat(pid, &stat) && stat.start == start && stat.state != 'Z' &&
          Contains(CommandOf(pid), part))
        running.push_back(pid);
    }
    return running;
  }

  // What of the run is still running.
  std::vector<std::string> Left() const {
    std::vector<std::string> left;
    std::set<int> listed;
    for (const auto &[pid, start] : seen_) {
      ProcStat stat;
      if (ReadStat(pid, &stat) && stat.start == start && stat.state != 'Z' &&
          listed.insert(pid).second)
        left.push_back(CommandOf(pid));
    }
    std::string needle = Variable();
    needle.push_back('\0');
    for (int pid : AllPids()) {
      if (pid == getpid() || listed.count(pid) != 0) continue;
      std::string environment = ReadTextFile("/proc/" + std::to_string(pid) + "/environ");
      ProcStat stat;
      if (Contains(environment, needle) && ReadStat(pid, &stat) && stat.state != 'Z')
        left.push_back(CommandOf(pid));
    }
    return left;
  }

  // Waits (bounded) until nothing of the run is running; what is left
  // after that is reported and killed, so that later cases start clean.
  ::testing::AssertionResult NothingLeft() const {
    std::vector<std::string> left;
    for (double limit = Now() + 30; Now() < limit; usleep(50000)) {
      left = Left();
      if (left.empty()) return ::testing::AssertionSuccess();
    }
    std::string text;
    for (const std::string &entry : left) {
      text += entry + "\n";
      kill(std::stoi(entry), SIGKILL);
    }
    return ::testing::AssertionFailure() << "still running after the run:\n" << text;
  }

  size_t SeenCount() const { return seen_.size(); }

private:
  std::string mark_;
  int root_ = -1;
  double next_collect_ = 0;
  std::set<std::pair<int, unsigned long long>> seen_;
  std::map<std::pair<int, unsigned long long>, std::string> last_command_;
  std::vector<std::string> commands_;
};

// The id of a visible window whose title matches, asked at most every
// 200 ms; "" while there is none.
class WindowFinder {
public:
  explicit WindowFinder(std::string title) : title_(std::move(title)) {}
  std::string Find() {
    double now = Now();
    if (now < next_) return "";
    next_ = now + 0.2;
    std::string out;
    if (!X_Run({"xdotool", "search", "--onlyvisible", "--name", title_}, &out)) return "";
    return out.substr(0, out.find('\n'));
  }

private:
  std::string title_;
  double next_ = 0;
};

// ---- The server -------------------------------------------------------------------------

// Serves the folder on 127.0.0.1; while the file "release" is missing,
// every request for a piece touches "stalled" and waits: the install is then
// known to be under way, and it stays so until the test lets it go on.
bool StartStallingServer(PythonServer *server, const std::string &folder,
                         const std::string &stalled, const std::string &release) {
  static const char kScript[] = R"(
import functools, http.server, os, sys, time
folder, stalled, release = sys.argv[1:4]
class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        if "/pieces/" in self.path and not os.path.exists(release):
            open(stalled, "w").close()
            limit = time.monotonic() + 600
            while not os.path.exists(release) and time.monotonic() < limit:
                time.sleep(0.05)
        super().do_GET()
class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    def handle_error(self, request, client_address):
        pass  # a client that went away while its request waited
server = Server(("127.0.0.1", 0), functools.partial(Handler, directory=folder))
print(server.server_address[1])
server.serve_forever()
)";
  return server->Start({"-c", kScript, folder, stalled, release});
}

// ---- Fixture ------------------------------------------------------------------------------

class HostExitTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(XvfbDisplay_Shared(true), nullptr);
    stalled_ = root_.Join("stalled");
    release_ = root_.Join("release");
    ASSERT_TRUE(StartStallingServer(&server_, std::string(KVT_SAMPLE_REPO) + "/www", stalled_,
                                    release_));
    digest_ = ReadTextFile(std::string(KVT_SAMPLE_REPO) + "/metafile.sha256");
    ASSERT_EQ(digest_.size(), 64u);
  }

  // A private home for one run, the display's settings and the run's mark.
  std::vector<std::string> Environment(const std::string &home, const RunWatch &watch) {
    mkdir(home.c_str(), 0700);
    mkdir((home + "/run").c_str(), 0700);
    std::vector<std::string> set = HostProcess_DisplayEnvironment();
    for (const std::string &entry :
         {"HOME=" + home, "XDG_DATA_HOME=" + home + "/.local/share",
          "XDG_CONFIG_HOME=" + home + "/.config", "XDG_STATE_HOME=" + home + "/.local/state",
          "XDG_CACHE_HOME=" + home + "/.cache", "XDG_RUNTIME_DIR=" + home + "/run",
          "KVT_SAMPLE_REPO_URL=" + server_.Url("/"), "KVT_SAMPLE_REPO_DIGEST=" + digest_,
          watch.Variable()})
      set.push_back(entry);
    return set;
  }

  std::string NewHome() { return root_.Join("user" + std::to_string(++homes_)); }
  // A new user's home for an install the server holds midway again.
  std::string NewStalledInstallHome() {
    unlink(release_.c_str());
    unlink(stalled_.c_str());
    return NewHome();
  }

  // A run in its own process group that the watch follows from its start;
  // *pid names the program once it started.
  HostProcessRun WatchedRun(const std::string &home, RunWatch &watch, const std::string &program,
                            const std::vector<std::string> &arguments, int *pid) {
    HostProcessRun run;
    run.program = program;
    run.arguments = arguments;
    run.set = Environment(home, watch);
    run.bound_seconds = 300;
    run.own_group = true;
    run.started = [pid, &watch](int started) {
      *pid = started;
      watch.Start(started);
    };
    return run;
  }

  static std::string Log(const std::string &home) {
    return ReadTextFile(home + "/.local/share/Kavrel Works/host.developer.log");
  }

  TempHome root_;
  PythonServer server_;
  std::string digest_;
  std::string stalled_;
  std::string release_;
  int homes_ = 0;
};

} // namespace

TEST_F(HostExitTest, FailedStartsEndWithOneAndSayWhyInOneLine) {
  std::string missing = root_.Join("missing-skin");
  struct Case {
    const char *what;
    std::string program;
    std::vector<std::string> arguments;
    const char *display; // nullptr: none at all; "": the tests' display
    std::string said;    // the line on standard error, after "<program>: "
    const char *logged;
    bool close_box;      // a box waits for the user
  } cases[] = {
      {"no skin, no display", KVT_HOST_PROGRAM, {"--skin=" + missing}, nullptr,
       "Unable to load skin (" + missing + ")", "Failed to load the embedded skin resources",
       false},
      {"no skin given, no display", KVT_HOST_PROGRAM, {}, nullptr,
       "Unable to load skin (the program carries none and --skin names none)",
       "Failed to load the embedded skin resources", false},
      {"no skin, on a display", KVT_HOST_PROGRAM, {"--skin=" + missing}, "",
       "Unable to load skin (" + missing + ")", "Failed to load the embedded skin resources",
       true},
      {"the sample, no display", KVT_SAMPLE_SETUP, {}, nullptr, kNoDisplay, "Cannot open a display",
       false},
      {"a skin folder, no display", KVT_HOST_PROGRAM,
       {"--skin=" + std::string(kSamples) + "/sample-setup"}, nullptr, kNoDisplay,
       "Cannot open a display", false},
      {"a display that does not answer", KVT_SAMPLE_SETUP, {}, ":4242",
       "cannot open a display: cannot connect to the X display :4242", "Cannot open a display",
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string home = NewHome();
    RunWatch watch(NameOf(home) + "-" + std::to_string(getpid()));
    HostProcessRun run;
    run.program = c.program;
    run.arguments = c.arguments;
    run.arguments.push_back("--debug");
    run.set = Environment(home, watch);
    run.unset = {"WAYLAND_DISPLAY"};
    if (c.display == nullptr) run.unset.push_back("DISPLAY");
    else if (c.display[0] != '\0') run.set.push_back(std::string("DISPLAY=") + c.display);
    run.bound_seconds = 300;
    run.started = [&watch](int pid) { watch.Start(pid); };
    WindowFinder box("^Kavrel Works Host$");
    bool closed = false;
    run.while_running = [&] {
      watch.Collect();
      if (!c.close_box || closed) return;
      std::string xid = box.Find();
      if (!xid.empty()) closed = X_CloseWindow(xid);
    };
    HostProcessResult result = HostProcess_Run(run);
    std::string log = Log(home);
    EXPECT_FALSE(result.killed);
    ASSERT_TRUE(result.exited) << result.signal << result.err << log;
    EXPECT_EQ(result.code, 1) << result.err << log;
    EXPECT_EQ(result.err, NameOf(c.program) + ": " + c.said + "\n");
    EXPECT_TRUE(Contains(log, c.logged)) << log;
    EXPECT_EQ(closed, c.close_box);
    // Nothing was installed.
    EXPECT_FALSE(PathExists(home + "/.local/share/KvtSample"));
    EXPECT_TRUE(watch.NothingLeft());
  }
}

// Polls, bounded at a minute, until no signal of that number is pending for
// the process, that is until a thread of it has taken the last one sent. No
// event says so outside the process; the poll is short because the program
// may end soon after.
bool SignalTaken(int pid, int signal_number) {
  unsigned long long bit = 1ULL << (signal_number - 1);
  for (double limit = Now() + 60; Now() < limit; usleep(1000)) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) return false; // it has ended
    unsigned long long pending = bit;
    for (std::string line; std::getline(status, line);)
      if (line.rfind("ShdPnd:", 0) == 0) pending = std::stoull(line.substr(7), nullptr, 16);
    if ((pending & bit) == 0) return true;
  }
  return false;
}

TEST_F(HostExitTest, AnInstallTheUserEndsIsCancelledWith130AndTheNextRunCompletesIt) {
  // The terminal's keys and hang-up signal the whole foreground group (the
  // engine's processes too); a shutdown signals the program alone.
  enum Action { kCloseWindow, kSignal, kSignalGroup, kSignalGroupTwice };
  struct Case {
    const char *what;
    std::string program;
    std::vector<std::string> arguments;
    Action action;
    int signal_number;
    std::string said;
    bool orderly; // shut down in order (a second SIGINT ends at once)
  } cases[] = {
      // The page answers the close itself: it cancels the install and ends
      // the run with the cancel code, so the program has nothing to add.
      {"window closed", KVT_SAMPLE_SETUP, {"--unattended"}, kCloseWindow, 0, "", true},
      {"SIGINT", KVT_SAMPLE_SETUP, {"--unattended"}, kSignalGroup, SIGINT, "cancelled by SIGINT", true},
      {"SIGINT to the program", KVT_SAMPLE_SETUP, {"--unattended"}, kSignal, SIGINT, "cancelled by SIGINT", true},
      {"SIGTERM", KVT_SAMPLE_SETUP, {"--unattended"}, kSignal, SIGTERM, "cancelled by SIGTERM", true},
      {"SIGHUP", KVT_SAMPLE_SETUP, {"--unattended"}, kSignalGroup, SIGHUP, "cancelled by SIGHUP", true},
      {"SIGINT twice", KVT_SAMPLE_SETUP, {"--unattended"}, kSignalGroupTwice, SIGINT, "cancelled by SIGINT",
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string home = NewStalledInstallHome();
    RunWatch watch(NameOf(home) + "-" + std::to_string(getpid()));
    int pid = -1;
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("--debug");
    HostProcessRun run = WatchedRun(home, watch, c.program, arguments, &pid);
    WindowFinder window("^Kvt Sample Setup$");
    int sent = 0;
    bool closed = false;
    run.while_running = [&] {
      watch.Collect();
      if (sent > 0 || closed || !PathExists(stalled_)) return;
      if (c.action == kCloseWindow) {
        std::string xid = window.Find();
        if (!xid.empty()) closed = X_CloseWindow(xid);
      } else if (kill(c.action == kSignal ? pid : -pid, c.signal_number) == 0) {
        sent++;
        // The second SIGINT goes as soon as the program has taken the first:
        // it then waits behind it and is handled right after it, before an
        // orderly end could finish, however loaded the machine.
        if (c.action == kSignalGroupTwice && SignalTaken(pid, SIGINT) && kill(-pid, SIGINT) == 0)
          sent++;
      }
    };
    HostProcessResult result = HostProcess_Run(run);
    std::string log = Log(home);
    EXPECT_FALSE(result.killed);
    ASSERT_TRUE(result.exited) << result.signal << result.err << log;
    EXPECT_EQ(result.code, 130) << result.err << log;
    EXPECT_EQ(result.err, c.said.empty() ? "" : NameOf(c.program) + ": " + c.said + "\n");
    EXPECT_TRUE(closed || sent == (c.action == kSignalGroupTwice ? 2 : 1));
    // The run had children (the engine's processes) to end.
    EXPECT_GT(watch.SeenCount(), 0u);
    EXPECT_TRUE(watch.NothingLeft());
    if (c.orderly) {
      EXPECT_TRUE(Contains(log, "Exit Code - 130")) << log;
      // A signal to the whole group ends the engine's page process too: what
      // the page held is let go of by the host.
      EXPECT_FALSE(Contains(log, "Not all memory was free'd")) << log;
    } else {
      EXPECT_FALSE(Contains(log, "Exit Code - ")) << log;
    }
    // Whatever the page managed to note, the install did not complete.
    EXPECT_FALSE(Contains(ReadTextFile(home + "/.local/share/KvtSample-evidence.txt"),
                          "result: installed"));

    // The same user starts again with the server answering: the install
    // completes and the page ends the run with 0.
    ASSERT_TRUE(WriteTextFile(release_, ""));
    RunWatch again(NameOf(home) + "-again-" + std::to_string(getpid()));
    run.set = Environment(home, again);
    run.started = [&again](int started) { again.Start(started); };
    run.while_running = [&again] { again.Collect(); };
    run.error_output = nullptr;
    run.own_group = false;
    result = HostProcess_Run(run);
    log = Log(home);
    EXPECT_FALSE(result.killed);
    ASSERT_TRUE(result.exited) << result.signal << result.err << log;
    EXPECT_EQ(result.code, 0) << result.err << log;
    EXPECT_EQ(result.err, "");
    std::string evidence = ReadTextFile(home + "/.local/share/KvtSample-evidence.txt");
    EXPECT_TRUE(Contains(evidence, "result: installed\n")) << evidence << log;
    std::string differences;
    EXPECT_TRUE(Tool_Run({"diff", "-r", home + "/.local/share/KvtSample",
                          std::string(KVT_SAMPLE_REPO) + "/tree"},
                         &differences))
        << differences;
    EXPECT_TRUE(again.NothingLeft());
  }
}

TEST_F(HostExitTest, APageWhoseProcessDiesLeavesNothingHeldAtTheEnd) {
  // Halfway through the install the page observes the workflow's tasks and
  // holds retains on them; its engine process is killed and the run then
  // ended. What the page held is the host's to release: the run ends as any
  // cancelled run, with nothing left allocated.
  enum Action { kCloseWindow, kSignal };
  struct Case {
    const char *what;
    std::vector<std::string> arguments;
    const char *page_process; // in the command line of the page's process
    const char *page_gone;    // the host's log line when it ended
    Action action;
    int signal_number;
    std::string said;
  } cases[] = {
      // Nobody is left to end the workflows: the program does and says so.
      {"window closed", {}, "WebKitWebProcess", "Web process ended", kCloseWindow, 0,
       "cancelled: the window closed before the workflows finished"},
      {"SIGTERM", {}, "WebKitWebProcess", "Web process ended", kSignal, SIGTERM,
       "cancelled by SIGTERM"},
      {"Chromium, SIGTERM", {"--cef"}, "--type=renderer", "Render process was killed", kSignal,
       SIGTERM, "cancelled by SIGTERM"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string home = NewStalledInstallHome();
    RunWatch watch(NameOf(home) + "-" + std::to_string(getpid()));
    int pid = -1;
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--unattended", "--debug"});
    HostProcessRun run = WatchedRun(home, watch, KVT_SAMPLE_SETUP, arguments, &pid);
    WindowFinder window("^Kvt Sample Setup$");
    size_t killed = 0;
    bool page_gone = false;
    bool ended = false;
    run.while_running = [&] {
      watch.Collect();
      if (ended || !PathExists(stalled_)) return;
      // Every process of the kind: the engine may keep a spare one.
      if (killed == 0) {
        for (int page : watch.Running(c.page_process))
          if (kill(page, SIGKILL) == 0) killed++;
        return;
      }
      // The host heard of the page's end before the run is ended.
      if (!page_gone) page_gone = Contains(Log(home), c.page_gone);
      if (!page_gone) return;
      if (c.action == kCloseWindow) {
        std::string xid = window.Find();
        if (!xid.empty()) ended = X_CloseWindow(xid);
      } else {
        ended = kill(pid, c.signal_number) == 0;
      }
    };
    HostProcessResult result = HostProcess_Run(run);
    std::string log = Log(home);
    EXPECT_FALSE(result.killed);
    ASSERT_TRUE(result.exited) << result.signal << result.err << log;
    EXPECT_GT(killed, 0u);
    EXPECT_TRUE(page_gone);
    EXPECT_TRUE(ended);
    EXPECT_EQ(result.code, 130) << result.err << log;
    EXPECT_EQ(result.err, NameOf(KVT_SAMPLE_SETUP) + ": " + c.said + "\n");
    EXPECT_TRUE(Contains(log, "Exit Code - 130")) << log;
    EXPECT_FALSE(Contains(log, "Not all memory was free'd")) << log;
    EXPECT_FALSE(Contains(log, "Callback not removed")) << log;
    EXPECT_TRUE(watch.NothingLeft());
  }
}

TEST_F(HostExitTest, SigintUnderChromiumEndsTheBrowserAndTheRun) {
  // A page that waits for the user; Chromium runs in a group of its own, so
  // the interrupt reaches the host alone, which ends the browser.
  std::string skin = root_.Join("waiting");
  ASSERT_TRUE(Tool_Run({"cp", "-r", std::string(kSamples) + "/hello", skin}));
  WriteTextFile(skin + "/index.html", "<!doctype html><html><head><title>Hello</title></head>"
                                      "<body>Waiting.</body></html>");
  std::string home = NewHome();
  RunWatch watch(NameOf(home) + "-" + std::to_string(getpid()));
  int pid = -1;
  HostProcessRun run =
      WatchedRun(home, watch, KVT_HOST_PROGRAM, {"--skin=" + skin, "--cef", "--debug"}, &pid);
  // As the terminal's interrupt key: the whole foreground group.
  bool sent = false;
  run.while_running = [&] {
    watch.Collect();
    if (!sent && watch.Saw("--remote-debugging-pipe")) sent = kill(-pid, SIGINT) == 0;
  };
  HostProcessResult result = HostProcess_Run(run);
  std::string log = Log(home);
  EXPECT_TRUE(sent) << "Chromium was never seen to start";
  EXPECT_FALSE(result.killed);
  ASSERT_TRUE(result.exited) << result.signal << result.err << log;
  EXPECT_EQ(result.code, 130) << result.err << log;
  EXPECT_EQ(result.err, "kvthost: cancelled by SIGINT\n");
  EXPECT_TRUE(Contains(log, "Exit Code - 130")) << log;
  EXPECT_TRUE(watch.NothingLeft());
}

// Whether the developer tools' window shows the front end with a page's
// elements: the PNG taken of it has many colours, text in its tool bar and
// text below it on the left, where the elements panel draws its tree
// (blank until the front end has read the page's document); *painted says
// what was counted.
bool ShowsElements(const std::string &xid, const std::string &shot, std::string *painted) {
  painted->clear();
  if (!X_Run({"import", "-window", xid, shot}) || !Python_Run(R"(
import sys
from PIL import Image
image = Image.open(sys.argv[1]).convert('RGB')
w, h = image.size
grey = image.convert('L')
def dark(box):
    return sum(1 for p in grey.crop(box).getdata() if p < 110)
print(len(set(image.getdata())), dark((0, 0, w, 24)), dark((0, 40, w * 6 // 10, h)))
)", {shot}, "", painted))
    return false;
  int colours = 0, bar = 0, tree = 0;
  return sscanf(painted->c_str(), "%d %d %d", &colours, &bar, &tree) == 3 && colours > 30 &&
         bar > 100 && tree > 100;
}

TEST_F(HostExitTest, DeveloperToolsUnderChromiumOpenInAWindowOfTheirOwn) {
  // The page ends the run when it is clicked: after the developer tools
  // closed, that shows the skin runs on without them; with them still open,
  // that the skin's end takes them along.
  std::string skin = root_.Join("inspected");
  ASSERT_TRUE(Tool_Run({"cp", "-r", std::string(kSamples) + "/hello", skin}));
  WriteTextFile(skin + "/index.html", R"(<!doctype html><html><head><title>Inspected</title></head>
<body><h1>Inspected page</h1><script>
window.instanceId = new URLSearchParams(location.search).get('window');
document.addEventListener('mousedown', function () {
  var manager = NativeInterop.createInstance('KVT.WorkflowManager');
  NativeInterop.invoke(manager, JSON.stringify({method: 'addWorkflow',
    json: {url: location.origin + '/hello.yaml', macros: {code: '9'}}, callbackId: 'hello'}));
}, {once: true});
</script></body></html>)");
  for (bool close_tools : {true, false}) {
    SCOPED_TRACE(close_tools ? "developer tools closed first" : "developer tools left open");
    std::string home = NewHome();
    RunWatch watch(NameOf(home) + "-" + std::to_string(getpid()));
    int pid = -1;
    HostProcessRun run = WatchedRun(home, watch, KVT_HOST_PROGRAM,
                                    {"--skin=" + skin, "--cef", "--devtools", "--debug"}, &pid);
    WindowFinder tools_window("^Hello - DevTools$");
    WindowFinder skin_window("^Hello$");
    std::string tools, page, painted, shot = home + "-devtools.png";
    bool connected = false, drawn = false, closed = !close_tools, gone = !close_tools;
    bool ended = false;
    int clicks = 0;
    double next = 0, give_up = 0;
    auto due = [&](double every) {
      if (Now() < next) return false;
      next = Now() + every;
      return true;
    };
    run.while_running = [&] {
      watch.Collect();
      // A step that never comes ends the run (the checks below then say
      // which), well before the run's own bound.
      if (give_up == 0) give_up = Now() + 240;
      if (clicks == 0 && Now() > give_up) {
        if (!ended) ended = kill(pid, SIGTERM) == 0;
        return;
      }
      if (tools.empty()) {
        tools = tools_window.Find();
      } else if (page.empty()) {
        page = skin_window.Find();
      } else if (!connected) {
        // Once connected the front end names the page it inspects.
        if (due(0.2)) {
          std::string log = Log(home);
          size_t at = log.find("developer tools show \"DevTools - ");
          connected = at != std::string::npos && log.find("/index.html", at) != std::string::npos;
        }
      } else if (!drawn) {
        if (due(0.5)) drawn = ShowsElements(tools, shot, &painted);
      } else if (!closed) {
        closed = X_CloseWindow(tools);
      } else if (!gone) {
        std::string out;
        if (due(0.2))
          gone = !X_Run({"xdotool", "search", "--onlyvisible", "--name", "^Hello - DevTools$"}, &out);
      } else if (due(2)) {
        // A click may come before the window takes input: repeated until
        // the run ends. The skin's window is raised first, as the developer
        // tools' window may cover it.
        X_Run({"xdotool", "windowactivate", page});
        if (X_Run({"xdotool", "mousemove", "--window", page, "60", "60", "click", "1"})) clicks++;
      }
    };
    HostProcessResult result = HostProcess_Run(run);
    std::string log = Log(home);
    if (const char *dir = getenv("KVT_KEEP_SHOTS"))
      Tool_Run({"cp", shot, std::string(dir) + "/devtools.png"});
    EXPECT_FALSE(result.killed);
    EXPECT_FALSE(tools.empty()) << "no developer tools window";
    EXPECT_TRUE(connected) << log;
    EXPECT_TRUE(drawn) << painted;
    EXPECT_TRUE(gone);
    EXPECT_GT(clicks, 0);
    ASSERT_TRUE(result.exited) << result.signal << result.err << log;
    EXPECT_EQ(result.code, 9) << result.err << log;
    EXPECT_TRUE(watch.Saw("--remote-debugging-port=0"));
    EXPECT_TRUE(watch.Saw("WebKitWebProcess"));
    EXPECT_TRUE(watch.NothingLeft());
  }
}

TEST_F(HostExitTest, HelpAndVersionPrintAndEndWithoutADisplay) {
  HostProcessRun run;
  run.program = KVT_HOST_PROGRAM;
  run.arguments = {"--help"};
  run.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  run.capture_output = true;
  HostProcessResult result = HostProcess_Run(run);
  ASSERT_TRUE(result.exited) << result.signal;
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.err, "");
  // One line for each option the host and its modules read.
  const char *const kOptions[] = {
      "crashautosend", "crashid", "crashreport", "crashsession", "devtools", "disablesecurity",
      "elevated", "ie", "skin", "skinserver", "append", "cmdline", "commit", "debug", "debugdir",
      "debugfile", "debugfileid", "debugthread", "externalprint", "http1", "memoryreport",
      "memorytest", "memorytracking", "perday", "perprocess", "proxy", "proxy-wpad", "verbose",
      "window", "cef", "devserver", "debuginterop", "maxdays", "wfselfupdate", "wfworker", "help",
      "version"};
  for (const char *option : kOptions) {
    SCOPED_TRACE(option);
    int lines = 0;
    std::string start = std::string("\n  --") + option;
    for (size_t at = 0; (at = result.out.find(start, at)) != std::string::npos; at++) {
      char next = result.out[at + start.size()];
      if (next == ' ' || next == '=' || next == '[') lines++;
    }
    EXPECT_EQ(lines, 1) << result.out;
  }

  // The version comes from the program's version data: a copy that carries
  // other data tells other names.
  std::string copy = root_.Join("kvthost-versioned");
  std::string block = root_.Join("version.json");
  WriteTextFile(block,
                R"({"ProductName": "Kvt Sample Setup", "ProductVersion": "9.8.7"})");
  ASSERT_TRUE(
      Tool_Run({"objcopy", "--update-section", ".version.json=" + block, KVT_HOST_PROGRAM, copy}));
  chmod(copy.c_str(), 0755);
  struct Case {
    std::string program;
    const char *printed;
  } cases[] = {
      {KVT_HOST_PROGRAM, "Kavrel Works Host 7.2.76\n"},
      {KVT_SAMPLE_SETUP, "Kavrel Works Host 7.2.76\n"},
      {copy, "Kvt Sample Setup 9.8.7\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.program);
    run.program = c.program;
    run.arguments = {"--version"};
    result = HostProcess_Run(run);
    ASSERT_TRUE(result.exited) << result.signal;
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.out, c.printed);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(HostExitTest, OptionsNothingReadsAreAcceptedAndLogged) {
  // The skin names "channel" in its list and has a value "theme"; the host
  // and its modules read "http1" and "verbose"; nobody reads "colour".
  std::string skin = root_.Join("options");
  mkdir(skin.c_str(), 0755);
  WriteTextFile(skin + "/app.json",
                R"({"name": "Opts", "theme": "dark", "commandLineOptions": ["channel"]})");
  std::string home = NewHome();
  RunWatch watch(NameOf(home) + "-" + std::to_string(getpid()));
  HostProcessRun run;
  run.program = KVT_HOST_PROGRAM;
  run.arguments = {"--skin=" + skin, "--debug", "--colour=1", "--channel=beta", "--theme=light",
                   "--http1", "--verbose"};
  run.set = Environment(home, watch);
  // Without a display the start ends after the options were read.
  run.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  HostProcessResult result = HostProcess_Run(run);
  ASSERT_TRUE(result.exited) << result.signal;
  EXPECT_EQ(result.code, 1);
  std::string log = Log(home);
  EXPECT_TRUE(Contains(log, "Option --colour is read by neither")) << log;
  for (const char *read :
       {"--channel ", "--theme ", "--http1 ", "--verbose ", "--debug ", "--skin "})
    EXPECT_FALSE(Contains(log, std::string("Option ") + read)) << read << log;
}

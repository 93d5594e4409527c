// Launchers checked by desktop-file-validate and by GLib launching them;
// inhibitor locks and restarts through recording scripts; libraries through
// the dynamic loader.
#include "core/linux/platform.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <gio/gdesktopappinfo.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/cmdline.h"
#include "tests/support/filter_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"

namespace {

bool WriteScript(const std::string &path, const std::string &body) {
  if (!WriteTextFile(path, "#!/bin/sh\n" + body)) return false;
  return chmod(path.c_str(), 0755) == 0;
}

// Waits until the file exists (the scripts write it whole by rename).
std::string WaitForFile(const std::string &path) {
  for (int i = 0; i < 6000 && access(path.c_str(), F_OK) != 0; i++) usleep(10000);
  return ReadTextFile(path);
}

std::vector<std::string> SplitNul(const std::string &text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

class ShortcutTest : public ::testing::Test {
protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    programs_ = home_.Join("My Programs $1");
    mkdir(programs_.c_str(), 0700);
    // Records its working folder and arguments, NUL-separated.
    recorder_ = programs_ + "/record (1).sh";
    ASSERT_TRUE(WriteScript(recorder_, "out=\"$KVT_RECORD\"\n"
                                       "{ pwd; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; }"
                                       " > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n"));
    location_ = home_.Join("Desktop");
  }

  std::string File(const std::string &description) {
    return location_ + "/" + description + ".desktop";
  }

  void ExpectValid(const std::string &file) {
    FilterResult result = RunFilter({"desktop-file-validate", file}, "");
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(result.output.find("error"), std::string::npos) << result.output;
  }

  TempHome home_;
  std::string programs_;
  std::string recorder_;
  std::string location_;
};

TEST_F(ShortcutTest, ArgumentsArriveUnchangedWhenTheLauncherRuns) {
  const char *const cases[] = {
      "",
      "plain --flag=1",
      "\"two words\" \"\"",
      "100% %f %% $HOME $(id) `id` ~root * ? # ; & | < > ( )",
      "\"say \\\"hi\\\"\" back\\slash 'single quoted'",
      "ünïcødé \"tab\there\"",
  };
  int n = 0;
  for (const char *arguments : cases) {
    std::string description = "Launcher " + std::to_string(n++);
    ASSERT_TRUE(Platform_CreateShortcut(recorder_.c_str(), arguments, 0, location_.c_str(),
                                        description.c_str(), nullptr, 0))
        << arguments;
    std::string file = File(description);
    ExpectValid(file);

    GDesktopAppInfo *info = g_desktop_app_info_new_from_filename(file.c_str());
    ASSERT_NE(info, nullptr) << arguments;
    std::string record = home_.Join("record-" + std::to_string(n));
    setenv("KVT_RECORD", record.c_str(), 1);
    GError *error = nullptr;
    EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error))
        << (error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    g_object_unref(info);

    std::vector<std::string> got = SplitNul(WaitForFile(record));
    ASSERT_FALSE(got.empty()) << arguments;
    // The first line is the working folder: the executable's.
    std::string folder = got[0].substr(0, got[0].find('\n'));
    EXPECT_EQ(folder, programs_) << arguments;
    got[0].erase(0, got[0].find('\n') + 1);
    if (got.size() == 1 && got[0].empty()) got.clear();

    int32_t count = 0;
    char **argv = nullptr;
    CommandLine_BuildArgv(arguments, &count, &argv);
    std::vector<std::string> expected(argv, argv + count);
    CommandLine_FreeArgv(&count, &argv);
    EXPECT_EQ(got, expected) << arguments;
  }
  unsetenv("KVT_RECORD");
}

TEST_F(ShortcutTest, NameIconAndElevation) {
  ASSERT_TRUE(Platform_CreateShortcut(recorder_.c_str(), nullptr, 3, location_.c_str(),
                                      " Kavrel Setup\\Tools", "", PLATFORM_SHORTCUT_RUN_AS_ADMIN));
  // "\" is a separator: the launcher sits in a sub-folder.
  std::string file = location_ + "/ Kavrel Setup/Tools.desktop";
  ExpectValid(file);
  GKeyFile *keys = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr));
  gchar *name = g_key_file_get_string(keys, "Desktop Entry", "Name", nullptr);
  gchar *icon = g_key_file_get_string(keys, "Desktop Entry", "Icon", nullptr);
  gchar *exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
  EXPECT_STREQ(name, " Kavrel Setup\\Tools"); // the leading blank is kept
  EXPECT_EQ(std::string(icon), recorder_);    // no icon: the executable's
  gchar **argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(exec, nullptr, &argv, nullptr));
  EXPECT_STREQ(argv[0], "pkexec");
  EXPECT_EQ(std::string(argv[1]), recorder_);
  g_strfreev(argv);
  g_free(name);
  g_free(icon);
  g_free(exec);
  g_key_file_unref(keys);
  struct stat info;
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
}

TEST_F(ShortcutTest, ASecondShortcutReplacesTheFirstAndRemovalExpandsHome) {
  std::string icon = programs_ + "/icon.png";
  ASSERT_TRUE(Platform_CreateShortcut(recorder_.c_str(), "first", 0, "~/Desktop", "App",
                                      icon.c_str(), 0));
  ASSERT_TRUE(Platform_CreateShortcut(recorder_.c_str(), "second", 0, "~/Desktop", "App",
                                      icon.c_str(), 0));
  std::string text = ReadTextFile(File("App"));
  EXPECT_EQ(text.find("first"), std::string::npos);
  EXPECT_NE(text.find("second"), std::string::npos);
  EXPECT_NE(text.find("Icon=" + icon + "\n"), std::string::npos);
  ExpectValid(File("App"));
  // A link in place of the launcher is replaced, never written through.
  std::string victim = home_.Join("victim");
  ASSERT_TRUE(WriteTextFile(victim, "keep"));
  ASSERT_EQ(unlink(File("App").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), File("App").c_str()), 0);
  ASSERT_TRUE(Platform_CreateShortcut(recorder_.c_str(), nullptr, 0, "~/Desktop", "App", nullptr, 0));
  EXPECT_EQ(ReadTextFile(victim), "keep");

  EXPECT_TRUE(Platform_RemoveShortcut("~/Desktop", "App"));
  EXPECT_NE(access(File("App").c_str(), F_OK), 0);
  EXPECT_FALSE(Platform_RemoveShortcut("~/Desktop", "App"));
  EXPECT_FALSE(Platform_RemoveShortcut("~/Desktop", ""));
}

TEST_F(ShortcutTest, RefusedShortcuts) {
  struct Case {
    const char *executable;
    const char *location;
    const char *description;
  } cases[] = {
      {"", "~/Desktop", "Empty executable"},
      {"/bin/true", "~/Desktop", ""},
      {"/bin/true", "~/Desktop", "../Escaped"},
      {"/bin/true", "~/Desktop", "sub/../../Escaped"},
      {"/bin/true", "", "No location"},
      {"/bin/true", "~/Desktop", "Bell\x07"},
      {"/bin/true", "~/Desktop", "Bad \xC3"},
  };
  for (const Case &c : cases) {
    EXPECT_FALSE(Platform_CreateShortcut(c.executable, nullptr, 0, c.location, c.description,
                                         nullptr, 0))
        << c.description;
  }
  EXPECT_NE(access(home_.Join("Escaped.desktop").c_str(), F_OK), 0);
  EXPECT_FALSE(Platform_RemoveShortcut("~/Desktop", "../victim"));
}

// ---- Inhibitor locks and restart ------------------------------------------------

class SessionTest : public ::testing::Test {
protected:
  void SetUp() override {
    log_ = home_.Join("calls");
    // Holds its "lock" until standard input closes, like the real command.
    inhibitor_ = home_.Join("inhibit.sh");
    ASSERT_TRUE(WriteScript(inhibitor_, "echo \"start $*\" >> '" + log_ +
                                            "'\ncat > /dev/null\necho stop >> '" + log_ + "'\n"));
    const char *argv[] = {inhibitor_.c_str(), nullptr};
    Platform_SetServiceCommand(PLATFORM_COMMAND_INHIBIT, argv);
  }
  void TearDown() override {
    Platform_SetPreventSleep(false);
    Platform_SetServiceCommand(PLATFORM_COMMAND_INHIBIT, nullptr);
    Platform_SetServiceCommand(PLATFORM_COMMAND_REBOOT, nullptr);
  }
  TempHome home_;
  std::string log_;
  std::string inhibitor_;
};

TEST_F(SessionTest, PreventSleepTakesOneLockPerChange) {
  EXPECT_TRUE(Platform_SetPreventSleep(true));
  EXPECT_TRUE(Platform_SetPreventSleep(true));
  EXPECT_TRUE(Platform_SetPreventSleep(false)); // returns once the lock is gone
  EXPECT_TRUE(Platform_SetPreventSleep(false));
  EXPECT_EQ(ReadTextFile(log_),
            "start --what=sleep:idle --who=core_linux_platform_services_test --why=Work in "
            "progress --mode=block cat\nstop\n");
}

TEST_F(SessionTest, WithoutAnInhibitorPreventSleepIsALoggedNoOp) {
  LogCapture capture(home_.Join("log.txt"));
  const char *argv[] = {"/nonexistent/kvt-inhibit", nullptr};
  Platform_SetServiceCommand(PLATFORM_COMMAND_INHIBIT, argv);
  EXPECT_TRUE(Platform_SetPreventSleep(true));
  EXPECT_TRUE(Platform_SetPreventSleep(false));
  EXPECT_TRUE(Platform_SetPreventSleep(true));
  EXPECT_LE(capture.Count("Inhibitor locks are not available"), 1);
}

TEST_F(SessionTest, ShutdownBlockReasonsPerWindow) {
  int first = 0, second = 0;
  EXPECT_FALSE(Platform_SetShutdownBlockReason(nullptr, "x", false));
  EXPECT_TRUE(Platform_SetShutdownBlockReason(&first, "Saving your work", false));
  EXPECT_TRUE(Platform_SetShutdownBlockReason(&second, "Installing", false));
  EXPECT_TRUE(Platform_SetShutdownBlockReason(&first, nullptr, true));
  EXPECT_TRUE(Platform_SetShutdownBlockReason(&second, nullptr, true));
  std::string calls = ReadTextFile(log_);
  EXPECT_NE(calls.find("--what=shutdown --who=core_linux_platform_services_test --why=Saving "
                       "your work --mode=block cat\n"),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("--why=Installing"), std::string::npos);
  // Both locks were released.
  size_t stops = 0;
  for (size_t at = calls.find("stop"); at != std::string::npos; at = calls.find("stop", at + 1))
    stops++;
  EXPECT_EQ(stops, 2u);
}

TEST_F(SessionTest, RebootRunsTheConfiguredCommand) {
  std::string good = home_.Join("reboot.sh");
  std::string bad = home_.Join("refuse.sh");
  ASSERT_TRUE(WriteScript(good, "echo \"reboot $*\" >> '" + log_ + "'\n"));
  ASSERT_TRUE(WriteScript(bad, "exit 1\n"));
  const char *argv[] = {good.c_str(), "--now", nullptr};
  ASSERT_TRUE(Platform_SetServiceCommand(PLATFORM_COMMAND_REBOOT, argv));
  EXPECT_TRUE(Platform_RebootSystem());
  EXPECT_EQ(ReadTextFile(log_), "reboot --now\n");

  LogCapture capture(home_.Join("log.txt"));
  const char *refuse[] = {bad.c_str(), nullptr};
  Platform_SetServiceCommand(PLATFORM_COMMAND_REBOOT, refuse);
  EXPECT_FALSE(Platform_RebootSystem());
  const char *missing[] = {"/nonexistent/kvt-reboot", nullptr};
  Platform_SetServiceCommand(PLATFORM_COMMAND_REBOOT, missing);
  EXPECT_FALSE(Platform_RebootSystem());
  EXPECT_EQ(capture.Count("Unable to restart the system"), 2);
  EXPECT_FALSE(Platform_SetServiceCommand(7, argv));
}

// ---- Console ------------------------------------------------------------------

TEST(ConsoleServiceTest, ConsoleCallsSucceed) {
  EXPECT_TRUE(Platform_AllocConsole());
  EXPECT_TRUE(Platform_SetConsoleTitle("Kavrel log"));
  EXPECT_TRUE(Platform_SetConsoleTitle(nullptr));
  EXPECT_TRUE(Platform_FreeConsole());
}

// ---- Libraries ------------------------------------------------------------------

std::string ModuleDirectory(void *module) {
  struct link_map *map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return std::string();
  char resolved[4096];
  std::string path = realpath(map->l_name, resolved) != nullptr ? resolved : map->l_name;
  return path.substr(0, path.rfind('/') + 1);
}

class LibraryTest : public ::testing::Test {
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void TearDown() override { Platform_SetDllDirectory(nullptr); }
  TempHome home_;
};

TEST_F(LibraryTest, LoadsByNameAndLogsFailures) {
  LogCapture capture(home_.Join("log.txt"));
  PlatformModule z = Platform_LoadLibrary("libz.so.1", true);
  ASSERT_NE(z, nullptr);
  EXPECT_NE(Platform_GetProcAddress(z, "inflate"), nullptr);
  Platform_FreeLibrary(z);
  EXPECT_EQ(Platform_LoadLibrary("libkvt-not-there.so", true), nullptr);
  EXPECT_EQ(Platform_GetLastError(), 126u);
  EXPECT_EQ(capture.Count("Unable to load library (libkvt-not-there.so) (126)"), 1);
  EXPECT_EQ(Platform_LoadLibrary("libkvt-not-there.so", false), nullptr);
  EXPECT_EQ(capture.Count("Unable to load library (libkvt-not-there.so)"), 1);
}

TEST_F(LibraryTest, SystemLibrariesComeFromTheSystemTree) {
  PlatformModule module = Platform_LoadSystemLibrary("libbz2.so.1.0", true);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(ModuleDirectory(module).compare(0, 5, "/usr/"), 0) << ModuleDirectory(module);
  Platform_FreeLibrary(module);
  EXPECT_EQ(Platform_LoadSystemLibrary("../lib/libbz2.so.1.0", false), nullptr);
  EXPECT_EQ(Platform_LoadSystemLibrary("/usr/lib/x86_64-linux-gnu/libbz2.so.1.0", false), nullptr);
  EXPECT_EQ(Platform_LoadSystemLibrary("libkvt-not-there.so", false), nullptr);
}

TEST_F(LibraryTest, AForeignCopyAlreadyLoadedStopsTheProgram) {
  // A library the program itself does not link (the zip library brings in
  // libbz2, JavaScriptCore brings in lz4), so that the only copy in the
  // process is the foreign one. gdbm comes with perl, which the build needs.
  std::string copy = home_.Join("libgdbm.so.6");
  FilterResult result = RunFilter({"cp", "/usr/lib/x86_64-linux-gnu/libgdbm.so.6", copy}, "");
  if (!result.started || result.exit_code != 0) GTEST_SKIP() << "no libgdbm to copy";
  EXPECT_DEATH(
      {
        if (dlopen(copy.c_str(), RTLD_NOW) == nullptr) _exit(3);
        Platform_LoadSystemLibrary("libgdbm.so.6", true);
      },
      "Library loaded outside of protected directory \\(/.*/kvt-home-[^/]*/\\) "
      "\\(libgdbm.so.6\\)");
}

TEST_F(LibraryTest, TheDllDirectoryIsSearchedFirst) {
  std::string folder = home_.Join("plugins");
  mkdir(folder.c_str(), 0700);
  FilterResult result = RunFilter(
      {"cp", "/usr/lib/x86_64-linux-gnu/libbz2.so.1.0", folder + "/libkvt-private.so"}, "");
  if (!result.started || result.exit_code != 0) GTEST_SKIP() << "no libbz2 to copy";
  EXPECT_EQ(Platform_LoadLibrary("libkvt-private.so", false), nullptr);
  ASSERT_TRUE(Platform_SetDllDirectory(folder.c_str()));
  PlatformModule module = Platform_LoadLibrary("libkvt-private.so", true);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(ModuleDirectory(module), folder + "/");
  Platform_FreeLibrary(module);
  ASSERT_TRUE(Platform_SetDllDirectory(""));
  EXPECT_EQ(Platform_LoadLibrary("libkvt-private.so", false), nullptr);
}

} // namespace

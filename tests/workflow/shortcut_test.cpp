// The shortcut task types from real workflows: the launchers they write are
// checked by desktop-file-validate and started through GLib's
// GDesktopAppInfo, which must hand a recording program every List argument
// whole.
#include "workflow/shortcut.h"

#include <gtest/gtest.h>

#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/filter_process.h"
#include "tests/support/temp_home.h"
#include "tests/workflow/doctask_fixture.h"

namespace {

// Runs shortcut tasks through the base fixture's RunTask and judges the launchers they write from
// outside: ExpectValid asks the validator about the file, while Launch starts it and reads back
// the arguments that arrived. The two halves of a launch meet in KVT_RECORD, which names the file
// the recorder script fills and Launch waits for. A launcher must have been created by a task
// before either helper is given its path.
struct ShortcutTasks : DocTaskFixture {
  std::string programs = harness.home.Join("Programs");
  // Built from programs, so it must stay declared after it. The space in the script's name makes
  // the launcher's quoting of the program path part of what is tested.
  std::string recorder = programs + "/record args.sh";

  void SetUp() override {
    DocTaskFixture::SetUp();
    ASSERT_EQ(0, mkdir(programs.c_str(), 0755));
    // Writes its arguments, each ended by a NUL, to $KVT_RECORD.
    ASSERT_TRUE(WriteTextFile(recorder,
                              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done"
                              " > \"$KVT_RECORD.part\" && mv \"$KVT_RECORD.part\" \"$KVT_RECORD\"\n"));
    ASSERT_EQ(0, chmod(recorder.c_str(), 0755));
  }

  // A failed ASSERT here ends only this helper; the calling test goes on. The output is searched
  // as well as the exit code, so a reported error fails the check even when the tool exits with 0.
  static void ExpectValid(const std::string &file) {
    FilterResult result = RunFilter({"desktop-file-validate", file}, "");
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(result.output.find("error"), std::string::npos) << result.output;
  }

  // Starts the launcher the way a desktop does; the arguments the program got.
  std::vector<std::string> Launch(const std::string &file) {
    // The name must differ from that of an earlier launch in the same test: an old record would
    // end the wait below at once and be read as the new one.
    std::string record = harness.home.Join("record-" + std::to_string(serial));
    setenv("KVT_RECORD", record.c_str(), 1);
    GDesktopAppInfo *info = g_desktop_app_info_new_from_filename(file.c_str());
    EXPECT_NE(info, nullptr) << file;
    // ASSERT macros need a void function, so the null case is an EXPECT followed by an early
    // return with no arguments.
    if (info == nullptr) return {};
    GError *error = nullptr;
    EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error))
        << (error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    g_object_unref(info);
    // The program runs on its own after the launch call returns, so its record is polled for, up
    // to 3000 waits of 10 ms, about 30 seconds. The script writes a .part file and renames it, so
    // once the name exists the content is complete.
    for (int i = 0; i < 3000 && access(record.c_str(), F_OK) != 0; i++) usleep(10000);
    unsetenv("KVT_RECORD");
    std::string text = ReadTextFile(record);
    std::vector<std::string> got;
    // Splits at the NUL that ends each argument, which keeps empty ones: "it's", NUL, NUL gives
    // "it's" and "". A launch without arguments leaves an empty record and an empty vector.
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\0', start);
      got.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return got;
  }
};

// Where each location puts the launcher; every one passes the validator and
// hands the List arguments over whole.
TEST_F(ShortcutTasks, LaunchersInTheUsersFoldersCarryTheirArgumentsWhole) {
  std::string home = harness.home.path();
  const struct {
    const char *location; // "" for the default
    std::string file;
  } cases[] = {
      {"", home + "/Desktop/App.desktop"},
      {"location: \"{UserStartMenu}Vendor\", ", home + "/.local/share/applications/Vendor/App.desktop"},
      {"location: \"{UserAppDataRoaming}autostart\", ", home + "/.config/autostart/App.desktop"},
  };
  // Each value breaks under a different slip in the Exec line: the space without quotes, the
  // percent sign if not doubled, $HOME if expanded, %f if taken for a file placeholder, and the
  // empty string if dropped.
  const std::vector<std::string> expected = {"two words", "100%", "$HOME", "%f", "it's", ""};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.location);
    DocRun run = RunTask("ShortcutCreate", std::string(c.location) + "path: " + Quoted(recorder) +
                                               ", name: App, arguments: [\"two words\", \"100%\", "
                                               "\"$HOME\", \"%f\", \"it's\", \"\"]");
    ExpectResult(run, "");
    ExpectValid(c.file);
    EXPECT_EQ(Launch(c.file), expected);
  }
  EXPECT_GE(Logged("Creating shortcut - App - " + home + "/Desktop"), 1);
}

TEST_F(ShortcutTasks, ASecondCreateReplacesAndAdminStartsThroughTheElevationCommand) {
  std::string file = harness.home.Join("Desktop/Tool.desktop");
  ExpectResult(RunTask("ShortcutCreate", "path: " + Quoted(recorder) + ", name: Tool, arguments: first"),
               "");
  ExpectResult(RunTask("ShortcutCreate", "path: " + Quoted(recorder) +
                                             ", name: Tool, arguments: [second], iconIndex: 3"),
               "");
  // Exactly one argument shows that the second launcher took the first one's place, with nothing
  // left over from it.
  EXPECT_EQ(Launch(file), std::vector<std::string>{"second"});
  ExpectResult(RunTask("ShortcutCreate", "path: " + Quoted(recorder) + ", name: Tool, runAsAdmin: true"),
               "");
  // The suffix sets this line apart from those of the two plain creations of Tool above, hence a
  // count of one.
  EXPECT_EQ(Logged("Creating shortcut - Tool - " + harness.home.Join("Desktop/") + " (admin)"), 1);
  ExpectValid(file);
  GKeyFile *keys = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr));
  // This launcher is read, not started. The key file call undoes the file's own escapes and the
  // shell parser then undoes the quoting, so the recorder path with its space must come back as
  // the single word argv[1].
  gchar *exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
  gchar **argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(exec, nullptr, &argv, nullptr));
  EXPECT_STREQ(argv[0], "pkexec");
  EXPECT_EQ(std::string(argv[1]), recorder);
  g_strfreev(argv);
  g_free(exec);
  g_key_file_unref(keys);
}

TEST_F(ShortcutTasks, DeleteRemovesAndRefusesWhatIsNotThere) {
  std::string file = harness.home.Join("Desktop/Gone.desktop");
  ExpectResult(RunTask("ShortcutCreate", "path: " + Quoted(recorder) + ", name: Gone"), "");
  ASSERT_EQ(access(file.c_str(), F_OK), 0);
  ExpectResult(RunTask("ShortcutDelete", "name: Gone"), "");
  EXPECT_NE(access(file.c_str(), F_OK), 0);
  EXPECT_EQ(Logged("Deleting shortcut - Gone - " + harness.home.Join("Desktop")), 1);
  // The first case repeats a delete that already succeeded, so a missing launcher is an error. The
  // third name leads from Desktop to the recorder script itself, whose survival is checked after
  // the loop.
  const struct {
    const char *args;
    const char *error;
  } cases[] = {
      {"name: Gone", "Shortcut_Error_Delete"},
      {"name: \"\"", "Shortcut_Error_Delete"},
      {"name: \"../Programs/record args.sh\"", "Shortcut_Error_Delete"},
      {"location: \"{UserStartMenu}\"", "Task_Error_MissingArg"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    ExpectResult(RunTask("ShortcutDelete", c.args), c.error);
  }
  EXPECT_EQ(access(recorder.c_str(), F_OK), 0);
}

// Both climbing names would end up as Escaped.desktop in the home folder, the backslash one by way
// of Sub, Desktop and then home; the last check looks for that file.
TEST_F(ShortcutTasks, CreateRefusesMissingArgumentsAndNamesThatClimbOut) {
  const struct {
    std::string args;
    const char *error;
    const char *line;
  } cases[] = {
      // Only the first missing argument is named.
      {"arguments: x", "Task_Error_MissingArg", "\"path\" argument not defined"},
      {"path: " + Quoted(recorder), "Task_Error_MissingArg", "\"name\" argument not defined"},
      {"path: " + Quoted(recorder) + ", name: \"../Escaped\"", "Shortcut_Error_Create", ""},
      {"path: " + Quoted(recorder) + ", name: \"Sub\\\\..\\\\..\\\\Escaped\"", "Shortcut_Error_Create", ""},
      {"path: " + Quoted(recorder) + ", name: " + std::string(130, 'n'), "Task_Error_InvalidArg", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    int before = Logged(c.line);
    ExpectResult(RunTask("ShortcutCreate", c.args), c.error);
    // Cases with an empty line expect only the error code. The others compare with the count taken
    // before the run, so lines logged by earlier cases don't matter.
    if (c.line[0] != '\0') {
      EXPECT_EQ(Logged(c.line), before + 1);
    }
  }
  // The first case lacks both path and name; a total of one, from the second case, proves that it
  // reported only the path.
  EXPECT_EQ(Logged("\"name\" argument not defined"), 1);
  EXPECT_NE(access(harness.home.Join("Escaped.desktop").c_str(), F_OK), 0);
}

// A root worker raised by a desktop user writes launchers into that user's
// folders for them: the launcher and the folders made for it are theirs
// (set before the launcher takes its name); elsewhere they stay root's.
TEST_F(ShortcutTasks, LaunchersARootWorkerMakesInTheDesktopUsersFolderAreTheirs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const uid_t user = 65534;
  std::string theirs = harness.home.Join("theirs");
  std::string ours = harness.home.Join("ours");
  ASSERT_EQ(0, mkdir(theirs.c_str(), 0755));
  ASSERT_EQ(0, mkdir(ours.c_str(), 0755));
  ASSERT_EQ(0, chown(theirs.c_str(), user, user));
  // Both tasks run under the same variables, so the owner of the folder they write into is the
  // only difference between them.
  setenv("SUDO_UID", "65534", 1);
  setenv("SUDO_GID", "65534", 1);
  DocRun mine = RunTask("ShortcutCreate", "path: " + Quoted(recorder) + ", name: App, location: " +
                                              Quoted(theirs + "/Menu/Vendor"));
  DocRun root = RunTask("ShortcutCreate", "path: " + Quoted(recorder) + ", name: App, location: " +
                                              Quoted(ours + "/Menu"));
  // Cleared before the results are checked, so that an ASSERT ending the test early cannot leave
  // them set for later tests.
  unsetenv("SUDO_UID");
  unsetenv("SUDO_GID");
  ExpectResult(mine, "");
  ExpectResult(root, "");
  struct stat info {};
  for (const std::string &path :
       {theirs + "/Menu", theirs + "/Menu/Vendor", theirs + "/Menu/Vendor/App.desktop"}) {
    ASSERT_EQ(0, lstat(path.c_str(), &info)) << path;
    EXPECT_EQ(info.st_uid, user) << path;
  }
  // Still holds the last path of the loop, so this is the mode of the launcher and not of a
  // folder; keep App.desktop last in that list.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  for (const std::string &path : {ours + "/Menu", ours + "/Menu/App.desktop"}) {
    ASSERT_EQ(0, lstat(path.c_str(), &info)) << path;
    EXPECT_EQ(info.st_uid, 0u) << path;
  }
}

} // namespace

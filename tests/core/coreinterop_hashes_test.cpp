// Every method hash of the core script classes reaches its operation when a
// page calls the method: one table per class, each row with the hash pages
// and plug-ins switch on, the method name whose CRC-32 it is, and an answer
// or effect that only that operation gives. The operations act on real
// files, processes, pipes, the registry store and the notification center.
#include "core/coreinterop.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/analytics.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/interop.h"
#include "core/linux/platform-launch.h"
#include "core/linux/platform-system.h"
#include "core/linux/platform.h"
#include "core/linux/registry.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/webget.h"
#include "tests/support/exe_tools.h"
#include "tests/support/interop_page.h"
#include "tests/support/method_table.h"
#include "tests/support/temp_home.h"

// The credential calls reach GLib, which keeps its type system for the life
// of the process; those are not leaks of ours.
extern "C" const char *__lsan_default_suppressions() {
  // LeakSanitizer calls this function by its fixed name. A line suppresses leaks whose allocation
  // stack passes through the named library.
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libsecret-1.so\n";
}

namespace {

// Sets an environment variable for the life of the object, or removes it when value is null, and
// puts the earlier state back at the end.
class ScopedEnv {
public:
  ScopedEnv(const char *name, const char *value) : name_(name) {
    const char *old = getenv(name);
    // Remembers that the variable existed, since an empty old value and no variable at all must be
    // restored differently.
    had_ = old != nullptr;
    // Copied before setenv runs, because the pointer from getenv may no longer be valid after the
    // change.
    if (had_) old_ = old;
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
  }

private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// What the tests keep of one notification, as copies that stay valid after the callback returns.
struct Note {
  std::string event; // "type/notification"
  std::string sender;
  std::string buffer; // the info's "buffer", when it has one
};

// Observer callback; user is the vector the notes go to, and registration passes the fixture's
// notes_. Sender and info may be null and then leave empty texts.
bool Record(void *user, const char *type, const char *notification, const char *sender,
            Dictionary *info) {
  Note note{std::string(type) + "/" + notification, sender != nullptr ? sender : "", ""};
  const char *buffer = nullptr;
  if (info != nullptr && Dictionary_GetString(info, "buffer", &buffer)) note.buffer = buffer;
  static_cast<std::vector<Note> *>(user)->push_back(note);
  return true;
}

// Adds the quotes without escaping, so the text must not contain characters that JSON would
// escape.
std::string Quoted(const std::string &text) { return "\"" + text + "\""; }
// Builds the complete expected answer. The argument is JSON already: Returns("5") is a number,
// Returns(Quoted("5")) a text.
std::string Returns(const std::string &json) { return "{\"returnValue\":" + json + "}"; }

// A child process with an image path of its own, so that a search by name
// finds it and nothing else; killed and reaped at the end.
class Sleeper {
public:
  explicit Sleeper(const std::string &path) : path_(path) {
    // The copy needs its own execute permission. When any step here fails, pid_ remains -1, which
    // the test checks before it uses the child.
    if (!WriteBinaryFile(path, ReadBinaryFile("/bin/sleep")) || chmod(path.c_str(), 0755) != 0)
      return;
    // The child would end by itself after 600 seconds; the tests are done with it long before.
    char *argv[] = {const_cast<char *>(path.c_str()), const_cast<char *>("600"), nullptr};
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Sleeper() {
    // A child that has been reaped is left alone, because its id may since belong to another
    // process.
    if (pid_ > 0 && !Ended()) {
      kill(pid_, SIGKILL);
      // Waiting after the kill collects the exit status, so no zombie remains.
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  const std::string &path() const { return path_; }
  // Reaps the child once it has ended.
  bool Ended() {
    // The result is remembered because a child can be reaped once; a second waitpid would fail and
    // look as if it were still running.
    if (reaped_) return true;
    int status = 0;
    // With WNOHANG the call returns 0 at once while the child runs, and its id when it has ended.
    reaped_ = waitpid(pid_, &status, WNOHANG) == pid_;
    return reaped_;
  }

private:
  std::string path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The platform's commands that a test replaced, restored whatever happens
// to the test.
struct PlatformSettings {
  // Passing null puts the platform's own command back. The last call ends the sleep prevention
  // that the Platform table leaves switched on.
  ~PlatformSettings() {
    Platform_SetServiceCommand(PLATFORM_COMMAND_REBOOT, nullptr);
    Platform_SetServiceCommand(PLATFORM_COMMAND_INHIBIT, nullptr);
    Platform_SetShellOpenCommand(nullptr);
    Platform_SetPreventSleep(false);
  }
};

// Starts the modules the script classes rest on and drives them as a page would: Create makes an
// object and answers its id, and Run sends that object one call after another. What the
// notification center reports collects in notes_, where Heard looks it up; work that finishes
// later needs PumpUntil to move it along.
class CoreInteropHashTest : public ::testing::Test {
protected:
  void SetUp() override {
    Thread_Init();
    EventQueue_InitGlobal();
    ASSERT_TRUE(NotificationCenter_Init());
    ASSERT_TRUE(Interop_Init());
    ASSERT_TRUE(WebGet_Init());
    // Points the machine-wide part of the registry store at the temporary home, so a test cannot
    // reach the real one.
    Registry_SetMachineDirectory(home_.Join("machine").c_str());
    // Registers the factory behind the KVT. class names; the calls to Create in the tests depend
    // on it.
    ASSERT_NE(Interop_RegisterBuiltin("/opt/kvt/self", nullptr, nullptr, CoreInterop_CreateInstance,
                                      nullptr, nullptr),
              nullptr);
    // Null for type and notification subscribes to everything, so a test can look for an event
    // without an observer of its own.
    NotificationCenter_AddObserver(nullptr, nullptr, &notes_, Record);
  }
  void TearDown() override {
    // The same four values as in SetUp identify the observer. It goes while the center still runs
    // and notes_ still exists.
    NotificationCenter_RemoveObserver(nullptr, nullptr, &notes_, Record);
    // Script objects are dropped before the modules they use are shut down.
    Interop_RemoveInstances(nullptr);
    Interop_Uninit();
    WebGet_Uninit();
    Analytics_Uninit();
    NotificationCenter_Uninit();
    EventQueue_Flush(nullptr);
    EventQueue_UninitGlobal();
    Thread_Uninit();
    // Null ends the redirection, whose folder disappears with home_.
    Registry_SetMachineDirectory(nullptr);
  }

  std::string Create(const char *class_name) { return InteropPage::Create(class_name); }

  // Sends the rows in order to the object with this id. A row holds the hash, the method name, the
  // arguments as JSON members without the outer braces, the expected answer and, if needed, a
  // check to run after the call. An expected answer starting with ~ is a regular expression. Later
  // rows may rely on what earlier ones changed.
  void Run(const std::string &id, const std::vector<MethodCase> &cases) {
    MethodTable_Run(
        [&](const std::string &json) {
          std::string text;
          // A call that fails outright yields a text that is no JSON, so it cannot be mistaken for
          // an expected answer.
          return page_.Call(id, json, &text) ? text : "(failed)";
        },
        cases);
  }

  // Pumps the registry and the notification center until done() holds.
  bool PumpUntil(const std::function<bool()> &done) {
    // One round lets the objects work, delivers notifications and empties the event queue before
    // asking done() again, because a result may need all three steps to arrive. The return value
    // tells whether done() came true.
    return MethodTable_WaitFor([&] {
      Interop_Process();
      NotificationCenter_Process();
      EventQueue_Flush(nullptr);
      return done();
    });
  }

  // An empty sender accepts the event from anyone.
  bool Heard(const std::string &event, const std::string &sender = "") const {
    return std::any_of(notes_.begin(), notes_.end(), [&](const Note &note) {
      return note.event == event && (sender.empty() || note.sender == sender);
    });
  }

  TempHome home_;
  InteropPage page_;
  std::vector<Note> notes_;
};

TEST_F(CoreInteropHashTest, Platform) {
  // Credentials go to no keyring of the machine's: no session bus answers.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kvt-hash-bus");
  ScopedEnv display("DISPLAY", "");
  // These two are removed so that the user name expected below is that of the effective user, even
  // if the tests are started through sudo or pkexec.
  ScopedEnv pkexec("PKEXEC_UID", nullptr);
  ScopedEnv sudo("SUDO_UID", nullptr);
  // The source of two answers below: "pt" as the language and "BR" as the country.
  ScopedEnv locale("LC_ALL", "pt_BR.UTF-8");
  // The ":dark" at the end is what makes getSystemTheme answer "dark", whatever the desktop's own
  // setting.
  ScopedEnv theme("GTK_THEME", "Adwaita:dark");
  ScopedEnv preset("KVT_HASH_GET", "preset");
  ScopedEnv doomed("KVT_HASH_UNSET", "doomed");
  // Starts out unset, so the value found after setEnvironmentVariable can come only from that
  // call; the destructor also removes it again.
  ScopedEnv made("KVT_HASH_SET", nullptr);

  // Declared before the first command is replaced, so that a failing ASSERT, which returns at
  // once, still restores them.
  PlatformSettings settings;
  // Rebooting, keeping the system awake and opening documents leave marks
  // instead of acting on the machine.
  std::string rebooted = home_.Join("rebooted");
  std::string inhibited = home_.Join("inhibited");
  std::string opened = home_.Join("opened");
  const char *reboot[] = {"touch", rebooted.c_str(), nullptr};
  ASSERT_TRUE(Platform_SetServiceCommand(PLATFORM_COMMAND_REBOOT, reboot));
  // After leaving its mark the script turns into cat, which keeps running for as long as its input
  // stays open, as an inhibitor must.
  std::string inhibit_script = "touch '" + inhibited + "'; exec cat";
  // The word after the script becomes $0 of the shell and is not an argument.
  const char *inhibit[] = {"sh", "-c", inhibit_script.c_str(), "inhibitor", nullptr};
  ASSERT_TRUE(Platform_SetServiceCommand(PLATFORM_COMMAND_INHIBIT, inhibit));
  std::string opener = home_.Join("opener");
  // printf '%s' adds no line break, so the file holds exactly the path that was passed and can be
  // compared directly.
  ASSERT_TRUE(WriteTextFile(opener, "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened + "'\n"));
  ASSERT_EQ(chmod(opener.c_str(), 0755), 0);
  ASSERT_TRUE(Platform_SetShellOpenCommand(opener.c_str()));

  Sleeper sleeper(home_.Join("kvt-hash-sleeper"));
  ASSERT_GT(sleeper.pid(), 0);
  std::string pid = std::to_string(sleeper.pid());
  // The child runs its own image once it has exec'd.
  ASSERT_TRUE(MethodTable_WaitFor([&] {
    // Until this holds, the search by path and getProcessPath could still see the image from
    // before the exec.
    char path[4096];
    return Platform_GetProcessImagePath(static_cast<uint32_t>(sleeper.pid()), path, sizeof(path)) &&
           sleeper.path() == path;
  }));

  // A file that carries a data store, and one that does not.
  std::string base = Elf_MakeObject("objcopy", home_.path(), "store.base", "elf64-x86-64");
  std::string stored = home_.Join("store.elf");
  // The section holds a marker, the JSON text and a closing zero byte; getFileDataStore answers
  // the JSON part, as Base64.
  ASSERT_TRUE(Elf_AddSection("objcopy", base, stored, ".datastore",
                             "KVTDATASTORE{\"hash\":\"store\"}" + std::string(1, '\0')));
  std::string document = home_.Join("document.txt");
  ASSERT_TRUE(WriteTextFile(document, "text"));
  std::string shortcuts = home_.Join("shortcuts");
  // Neither the file nor its folders exist. With recurse the access check moves up to the nearest
  // folder that does, here the temporary home, and succeeds; without it the same path fails.
  std::string missing_child = home_.path() + "/no/such/child";
  struct passwd *user = getpwuid(geteuid());
  ASSERT_NE(user, nullptr);

  std::string id = Create("KVT.Platform");
  // The order matters in places: the sleeper is looked up before terminateProcessForcefully ends
  // it, and removeShortcut deletes the file that createShortcut made. Calls that act through
  // another program, such as shellOpen, return before its mark is written, so their checks wait
  // for it.
  Run(id, {
      {0x06692B54, "access", R"("path":")" + missing_child + R"(","permissions":1,"recurse":true)",
       Returns("true")},
      {0x06692B54, "access", R"("path":")" + missing_child + R"(","permissions":1,"recurse":false)",
       Returns("false")},
      {0x07BFA61D, "timeToRFC1123", R"("date":784111777)", Returns(Quoted("Sun, 06 Nov 1994 08:49:37 GMT"))},
      {0x1ED34F4B, "getUserLanguage", "", Returns(Quoted("pt"))},
      {0xE18FBD97, "getUserCountry", "", Returns(Quoted("BR"))},
      {0x3B3065F7, "getCurrentProcessId", "", Returns(std::to_string(getpid()))},
      {0x3BEF935B, "getProcessPath", R"("id":)" + pid, Returns(Quoted(sleeper.path()))},
      {0xEAD8C82E, "findProcess", R"("path":")" + sleeper.path() + "\"", Returns(pid)},
      // The child has no windows to close.
      {0xBC7FC4F0, "terminateProcess", R"("id":)" + pid, Returns("false")},
      {0x73EB7A99, "terminateProcessForcefully", R"("id":)" + pid + R"(,"exitCode":3)", Returns("true"),
       [&] { EXPECT_TRUE(MethodTable_WaitFor([&] { return sleeper.Ended(); })); }},
      {0x453A06F7, "getDataStore", "", Returns("null")},
      {0xD3EE7032, "getFileDataStore", R"("path":")" + stored + "\"", Returns(Quoted("eyJoYXNoIjoic3RvcmUifQ=="))},
      {0xD3EE7032, "getFileDataStore", R"("path":")" + document + "\"", Returns("null")},
      {0x4699D37B, "getBitness", "", "~\\{\"returnValue\":(32|64)\\}"},
      // Finding a real window is the window tests' part; here the hash
      // reaches the query, which finds no window of a class nobody made.
      {0x48A1AC89, "findWindow", R"("caption":"","className":"KvtHashNoSuchClass*","searchOnlyVisible":true)",
       Returns("false")},
      {0x4CD17BCC, "getUserName", "", Returns(Quoted(user->pw_name))},
      {0x58437BD7, "getName", "", Returns(Quoted("Linux"))},
      {0x59FC4220, "getShortName", "", Returns(Quoted("linux"))},
      {0x88508404, "getModuleDistribution", "", Returns(Quoted("linux64"))},
      {0x6F5A6D98, "getEnvironmentVariable", R"("name":"KVT_HASH_GET")", Returns(Quoted("preset"))},
      {0x9A0CB4D9, "setEnvironmentVariable", R"("name":"KVT_HASH_SET","value":"made")", Returns("true"),
       [] {
         // A missing variable is turned into a readable text, so a failure prints "(unset)".
         const char *value = getenv("KVT_HASH_SET");
         EXPECT_STREQ(value != nullptr ? value : "(unset)", "made");
       }},
      {0x34FA6B67, "unsetEnvironmentVariable", R"("name":"KVT_HASH_UNSET")", Returns("true"),
       [] { EXPECT_EQ(getenv("KVT_HASH_UNSET"), nullptr); }},
      {0xE8CDF3B8, "translateError", R"("error":2)", Returns(Quoted("Missing"))},
      {0xFB7DBA32, "getSystemTheme", "", Returns(Quoted("dark"))},
      // Without a key store nothing can be shown genuine.
      {0x4AD55B1C, "authenticateX509", R"("certStoreName":"app","path":"/bin/sh")", Returns("false")},
      // No Secret Service: stores fail, reads answer empty texts beside false.
      {0x5FE81A4C, "setCredential", R"("target":"kvt-hash","username":"u","password":"p")", Returns("false")},
      {0x2B56D600, "getCredential", R"("target":"kvt-hash")",
       R"({"username":"","password":"","returnValue":false})"},
      {0x943CBEDD, "removeCredential", R"("target":"kvt-hash")", Returns("false")},
      {0xFD77F8AD, "setWebCredential",
       R"("accessType":2,"host":"h.example","realm":"r","username":"u","password":"p")", Returns("false")},
      {0xCF618AB4, "getWebCredential", R"("accessType":2,"host":"h.example","realm":"r")",
       R"({"username":"","password":"","returnValue":false})"},
      {0x4A734581, "removeWebCredential", R"("accessType":2,"host":"h.example","realm":"r")", Returns("false")},
      {0x81FE2BB0, "createShortcut",
       R"("executable":"/bin/true","parameter":"","iconId":0,"location":")" + shortcuts +
           R"(","description":"Hash Shortcut","iconLocation":"","flags":0)",
       Returns("true"), [&] { EXPECT_TRUE(File_Exists((shortcuts + "/Hash Shortcut.desktop").c_str())); }},
      {0xE3B8DBED, "removeShortcut", R"("location":")" + shortcuts + R"(","description":"Hash Shortcut")",
       Returns("true"), [&] { EXPECT_FALSE(File_Exists((shortcuts + "/Hash Shortcut.desktop").c_str())); }},
      {0xF3559519, "shellOpen", R"("path":")" + document + "\"", Returns("true"),
       [&] { EXPECT_TRUE(MethodTable_WaitFor([&] { return ReadTextFile(opened) == document; })); }},
      {0xC153848C, "reboot", "", Returns("true"), [&] { EXPECT_TRUE(File_Exists(rebooted.c_str())); }},
      {0xCD62C621, "preventSystemSleep", R"("prevent":true)", Returns("true"),
       [&] { EXPECT_TRUE(MethodTable_WaitFor([&] { return File_Exists(inhibited.c_str()); })); }},
  });
}

TEST_F(CoreInteropHashTest, Path) {
  std::string dir = home_.Join("d");
  std::string file = home_.Join("d/a.txt");
  std::string copy = home_.Join("d/b.txt");
  std::string moved = home_.Join("d/c.txt");
  std::string shared = home_.Join("shared.txt");
  ASSERT_TRUE(WriteTextFile(shared, "x"));
  // Starts without read permission for others, so the bit found after setGroup must come from that
  // call.
  ASSERT_EQ(chmod(shared.c_str(), 0600), 0);
  // Builds the path member that most rows begin with; further members are appended to it.
  auto at = [](const std::string &path) { return R"("path":")" + path + "\""; };

  std::string id = Create("KVT.FileSystem");
  // The rows tell one story: the folder is made, a.txt is written into it, copied to b.txt,
  // renamed to c.txt, and c.txt is erased. a.txt is still there when directoryErase runs, so that
  // call also has to remove a folder with content. From pathParseName on, the rows work on path
  // texts and need no such files.
  Run(id, {
      {0x4C305D0C, "directoryCreate", at(dir), Returns("0"),
       [&] { EXPECT_TRUE(File_IsDirectory(dir.c_str())); }},
      {0x7179DB47, "directoryExists", at(dir), Returns("true")},
      {0x42CACDF8, "directoryIsEmpty", at(dir), Returns("true"),
       [&] {
         // Runs between two identical directoryIsEmpty rows: the first sees the new folder, the
         // second sees this file, so the answer turns from true to false. Its five characters are
         // also the size expected below.
         ASSERT_TRUE(WriteTextFile(file, "12345"));
         // Access time first, then modification time; the second is what getModifiedTime must
         // answer.
         struct timeval times[2] = {{1234567890, 0}, {1234567890, 0}};
         ASSERT_EQ(utimes(file.c_str(), times), 0);
       }},
      {0x42CACDF8, "directoryIsEmpty", at(dir), Returns("false")},
      {0x95883F2D, "fileExists", at(file), Returns("true")},
      {0x7F39D91B, "fileGetSize", at(file), Returns("5")},
      {0xEB30FE54, "getModifiedTime", at(file), Returns("1234567890")},
      // A birth time where the file system keeps one, never before the epoch.
      {0xE6CC6031, "getCreationTime", at(file), "~\\{\"returnValue\":[0-9][0-9.e+]*\\}"},
      {0x8FA083DF, "fileCopy",
       R"("sourceFilename":")" + file + R"(","targetFilename":")" + copy + R"(","failIfExists":true)",
       Returns("true"), [&] { EXPECT_EQ(ReadTextFile(copy), "12345"); }},
      {0xFE8A0DD3, "fileRename", R"("sourceFilename":")" + copy + R"(","targetFilename":")" + moved + "\"",
       Returns("true"),
       [&] {
         // Rename differs from a copy in that the old name must be gone.
         EXPECT_FALSE(File_Exists(copy.c_str()));
         EXPECT_EQ(ReadTextFile(moved), "12345");
       }},
      {0x33014EB3, "fileErase", at(moved), Returns("0"), [&] { EXPECT_FALSE(File_Exists(moved.c_str())); }},
      {0xCC2A2F3F, "directoryErase", at(dir), Returns("0"), [&] { EXPECT_FALSE(File_Exists(dir.c_str())); }},
      {0x64E3F953, "setGroup", at(shared) + R"(,"type":"Everyone")", Returns("true"),
       [&] {
         // Reads the mode from the file system instead of trusting the answer: Everyone must have
         // brought read permission for others.
         struct stat info = {};
         ASSERT_EQ(stat(shared.c_str(), &info), 0);
         EXPECT_NE(info.st_mode & S_IROTH, 0u) << std::oct << info.st_mode;
       }},
      {0xB4D59855, "getFreeDiskSpace", at(home_.path()), "~\\{\"returnValue\":[1-9][0-9]*\\}"},
      {0x9C69D6B3, "pathParseName", at("/x/y/name.tar.gz"), Returns(Quoted("name.tar.gz"))},
      {0x4B8E3623, "pathParseExtension", at("/x/y/name.tar.gz") + R"(,"includeDot":true)", Returns(Quoted(".gz"))},
      {0x51AF0934, "pathParseNameWithoutExtension", at("/x/y/name.tar.gz"), Returns(Quoted("name.tar"))},
      {0x92414F8E, "pathParseDirectory", at("/x/y/name"), Returns(Quoted("/x/y/"))},
      {0xC05CDA25, "pathFixSlash", at("/x//y/../z") + R"(,"trailingSlash":true)", Returns(Quoted("/x/z/"))},
      {0x31F5C758, "pathResolve", at("~/q"), Returns(Quoted(home_.path() + "/q"))},
      {0x498EAE40, "pathConvertToUrl", at("/a b"), Returns(Quoted("file:///a%20b"))},
      {0x5E9B09CF, "pathConvertFromUrl", R"("url":"file:///a%20b")", Returns(Quoted("/a b"))},
      {0xEAD94B39, "pathCompare", at("/A/b/c") + R"(,"comparePath":"/a/B","ignoreCase":true)", Returns("true")},
  });
}

TEST_F(CoreInteropHashTest, HashFile) {
  std::string path = home_.Join("abc.txt");
  ASSERT_TRUE(WriteTextFile(path, "abc"));
  std::string id = Create("KVT.HashFile");
  // Algorithm and path have to be set before start, and the rows after it describe the finished
  // run: three bytes read, none left, and the SHA-256 of "abc".
  Run(id, {
      {0x07DDD047, "setAlgorithm", R"("algorithm":"SHA256")", Returns("true")},
      {0x9EA53603, "setPath", R"("path":")" + path + "\"", Returns("true")},
      {0x0D348EDE, "getPath", "", Returns(Quoted(path))},
      {0x9F79558F, "start", "", Returns("true"),
       [&] {
         // The registry's pump drives the hashing to its end.
         std::string text;
         // start returns before the hash is ready. getDigest answers an empty text until then, so
         // asking it repeatedly shows the end.
         EXPECT_TRUE(PumpUntil([&] {
           return page_.Call(id, R"({"method":"getDigest"})", &text) && text != Returns("\"\"");
         }));
       }},
      {0x2167CEB2, "getFileSize", "", Returns("3")},
      {0xBF389ACE, "getBytesLeft", "", Returns("0")},
      {0xE55BA603, "getDigest", "",
       Returns(Quoted("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"))},
  });
}

TEST_F(CoreInteropHashTest, NotificationCenter) {
  const char retained[] = "kvt-hash-retained";
  // Registers an id whose references are counted, so that the last two rows have something to act
  // on.
  ASSERT_TRUE(NotificationCenter_AddRetainObserver(retained, &notes_, Record));
  auto count = [&] {
    // Remains -1 if the query fails, which matches neither expected count.
    int32_t value = -1;
    NotificationCenter_GetRetainCount(retained, &value);
    return value;
  };
  // Used unchanged for adding and removing, because a removal must name the same registration.
  const std::string observer = R"("type":"Page","notification":"Ping","callbackId":"cb1")";
  // The same kind of registration narrowed to one sender, with its own callback id.
  const std::string instance_observer =
      R"("type":"Page","notification":"Ping","sender":"S","callbackId":"cb2")";

  std::string id = Create("KVT.NotificationCenter");
  // fire is heard without pumping, whereas fireAfterDelay needs the pump even with a delay of 0.
  // The reference rows raise the count to 1 and bring it back to 0.
  Run(id, {
      {0x58DE09CF, "fire", R"("type":"Page","notification":"Now","sender":"Global","info":{"a":1})",
       Returns("true"), [&] { EXPECT_TRUE(Heard("Page/Now")); }},
      {0x9936D42F, "fireAfterDelay",
       R"("type":"Page","notification":"Later","sender":"Global","delay":0,"info":{})", Returns("true"),
       [&] { EXPECT_TRUE(PumpUntil([&] { return Heard("Page/Later"); })); }},
      // Each removal succeeds once: the addition before it is what it removes.
      {0x2465756E, "addObserver", observer, Returns("true")},
      {0x562FA096, "removeObserver", observer, Returns("true")},
      {0x562FA096, "removeObserver", observer, Returns("false")},
      {0xA0A986BB, "addInstanceObserver", instance_observer, Returns("true")},
      {0x580D3F03, "removeInstanceObserver", instance_observer, Returns("true")},
      {0x580D3F03, "removeInstanceObserver", instance_observer, Returns("false")},
      {0x9BEF5C22, "addRefInteropReference", R"("instanceId":")" + std::string(retained) + "\"",
       Returns("true"), [&] { EXPECT_EQ(count(), 1); }},
      {0x534C5815, "releaseInteropReference", R"("instanceId":")" + std::string(retained) + "\"",
       Returns("true"), [&] { EXPECT_EQ(count(), 0); }},
  });
  // Registered outside the fixture's own observer, so it has to be removed here, while notes_
  // still exists.
  NotificationCenter_RemoveRetainObserver(retained, &notes_, Record);
}

TEST_F(CoreInteropHashTest, Pipe) {
  std::string id = Create("KVT.Pipe");
  // The settings are read back first, then used: start fails while the pipe must already exist
  // under its name, and works once both the name and that demand are gone. The write answers 5,
  // the number of decoded bytes, not the length of the Base64 text.
  Run(id, {
      {0xCBD2C30A, "setName", R"("name":"script")", Returns("true")},
      {0x58437BD7, "getName", "", Returns(Quoted("script"))},
      {0x8544944B, "setBufferSize", R"("bufferSize":8192)", Returns("true")},
      {0xF1FA5807, "getBufferSize", "", Returns("8192")},
      {0x09FB48EA, "setOpenExisting", R"("openExisting":true)", Returns("true")},
      {0xC7E5B2C6, "getOpenExisting", "", Returns("true")},
      // Nobody serves "script", so opening the existing one fails; an
      // anonymous pipe opens.
      {0x9F79558F, "start", "", Returns("false")},
      {0x09FB48EA, "setOpenExisting", R"("openExisting":false)", Returns("true")},
      {0xCBD2C30A, "setName", R"("name":"")", Returns("true")},
      {0x9F79558F, "start", "", Returns("true")},
      // "hello": the parent reads, so the bytes come back as a read report.
      {0x7D6B7A5F, "write", R"("buffer":"aGVsbG8=")", Returns("5"),
       [&] {
         EXPECT_TRUE(PumpUntil([&] {
           // The sender is compared as well, so that only a report from this very pipe counts.
           return std::any_of(notes_.begin(), notes_.end(), [&](const Note &note) {
             return note.event == "Pipe/Read" && note.sender == id && note.buffer == "aGVsbG8=";
           });
         }));
       }},
  });
}

TEST_F(CoreInteropHashTest, Process) {
  // These pipes are not started; they serve as ids to be stored and handed back.
  std::string in = Create("KVT.Pipe");
  std::string out = Create("KVT.Pipe");
  std::string err = Create("KVT.Pipe");
  // A pipe is passed to a process as a small object holding its instance id, and the getters
  // answer in the same form.
  auto pipe = [](const std::string &pipe_id) { return R"({"instanceId":")" + pipe_id + "\"}"; };
  // A SHA-256 digest is 64 hex digits long; the content does not matter, as this process is not
  // launched.
  const std::string digest(64, 'a');

  std::string settings = Create("KVT.Process");
  // This object just stores values, so the paths need not exist. Most setters are followed by
  // their getter, which shows that the pair shares one field; showWindow goes through both values,
  // so a getter stuck on one of them would be noticed.
  Run(settings, {
      {0xAABAE254, "setApplicationName", R"("applicationName":"/bin/sh")", Returns("true")},
      {0x8FB1694A, "getApplicationName", "", Returns(Quoted("/bin/sh"))},
      {0x690E2BD0, "setArguments", R"("arguments":"-c true")", Returns("true")},
      {0x6610FD53, "getArguments", "", Returns(Quoted("-c true"))},
      {0x72D22CF8, "setWorkingDirectory", R"("workingDirectory":"/tmp/kvt-hash-wd")", Returns("true")},
      {0x88F81A10, "getWorkingDirectory", "", Returns(Quoted("/tmp/kvt-hash-wd"))},
      {0x450B5296, "setDigestTarget", R"("digestTarget":"/bin/digest-target")", Returns("true")},
      {0x8B15A8BA, "getDigestTarget", "", Returns(Quoted("/bin/digest-target"))},
      {0x44395BB6, "setAuthenticateTarget", R"("authenticateTarget":"/bin/auth-target")", Returns("true")},
      {0x1D244DE1, "getAuthenticateTarget", "", Returns(Quoted("/bin/auth-target"))},
      {0x1477B57E, "setDigest", R"("type":"SHA256","value":")" + digest + "\"", Returns("true")},
      {0xE55BA603, "getDigest", "", Returns(Quoted(digest))},
      {0xB462FF0C, "setElevationRights", R"("elevationRights":2)", Returns("true")},
      {0x91697412, "getElevationRights", "", Returns("2")},
      {0x5E5673AC, "setShowWindow", R"("showWindow":true)", Returns("true")},
      {0x2AE8BFE0, "getShowWindow", "", Returns("true")},
      {0x5E5673AC, "setShowWindow", R"("showWindow":false)", Returns("true")},
      {0x2AE8BFE0, "getShowWindow", "", Returns("false")},
      {0xBC4A498C, "setAuthenticateCertStore", R"("authenticateCertStore":"app")", Returns("true")},
      {0xC4C51812, "setStdin", R"("stdin":)" + pipe(in), Returns("true")},
      {0xDBAC59D0, "setStdout", R"("stdout":)" + pipe(out), Returns("true")},
      {0x7019EFF4, "setStderr", R"("stderr":)" + pipe(err), Returns("true")},
      {0x3C3427C3, "getStdin", "", Returns(pipe(in))},
      {0x2A804AAD, "getStdout", "", Returns(pipe(out))},
      {0x8135FC89, "getStderr", "", Returns(pipe(err))},
  });

  // A child that waits, so that it still runs when asked for its id.
  std::string launched = Create("KVT.Process");
  std::string child_id;
  // getId answers 0 before the launch and a positive number after it, so the two rows with the
  // same hash show the change.
  Run(launched, {
      {0xAABAE254, "setApplicationName", R"("applicationName":"/bin/sleep")", Returns("true")},
      {0x690E2BD0, "setArguments", R"("arguments":"600")", Returns("true")},
      {0xD954CAF0, "getId", "", Returns("0")},
      {0x79B757F5, "launch", "", Returns("true")},
      {0xD954CAF0, "getId", "", "~\\{\"returnValue\":[1-9][0-9]*\\}",
       [&] {
         std::string text;
         ASSERT_TRUE(page_.Call(launched, R"({"method":"getId"})", &text));
         // Cuts out the digits between the colon and the closing brace: in {"returnValue":4242}
         // the colon is at 14 and the size is 20, so 20 - 14 - 2 leaves 4 characters.
         child_id = text.substr(text.find(':') + 1, text.size() - text.find(':') - 2);
       }},
      {0x84696948, "getRunningTime", "", "~\\{\"returnValue\":[0-9][0-9.e+-]*\\}"},
  });
  // Stops here if no id was read, since std::stoi throws on an empty text.
  ASSERT_FALSE(child_id.empty());
  // Ends the sleep early; the object must then notice the exit and report Process/Complete under
  // its own id.
  kill(static_cast<pid_t>(std::stoi(child_id)), SIGKILL);
  EXPECT_TRUE(PumpUntil([&] { return Heard("Process/Complete", launched); }));
}

TEST_F(CoreInteropHashTest, WebGet) {
  std::string id = Create("KVT.WebGet");
  Run(id, {
      {0x173B777A, "redirectAdd",
       R"("name":"cdn","flags":0,"mutable":true,"pattern":"^http://old\\.example/","replacement":"https://new.example/","compileOptions":0,"subOptions":0)",
       Returns("true")},
      {0xC30C9E2B, "redirect", R"("flags":0,"url":"http://old.example/a")", Returns(Quoted("https://new.example/a"))},
      {0x077907EB, "redirectAddMacro", R"("key":"host","value":"mirror.example")", Returns("true")},
      {0x173B777A, "redirectAdd",
       R"("name":"fixed","flags":0,"mutable":false,"pattern":"^x:","replacement":"http://{host}/","compileOptions":0,"subOptions":0)",
       Returns("true")},
      {0xC30C9E2B, "redirect", R"("flags":1,"url":"x:file")", Returns(Quoted("http://mirror.example/file"))},
      {0xCE53A872, "redirectRemoveMacro", R"("key":"host")", Returns("true")},
      {0xCE53A872, "redirectRemoveMacro", R"("key":"host")", Returns("false")},
      {0xB54EE323, "redirectRemove", R"("name":"cdn")", Returns("true")},
      {0xC30C9E2B, "redirect", R"("flags":0,"url":"http://old.example/a")", Returns(Quoted("http://old.example/a"))},
      {0x8DF35BCB, "redirectClearAll", "", Returns("true"), [] { EXPECT_EQ(WebGet_GetRedirectCount(), 0); }},
  });
}

TEST_F(CoreInteropHashTest, Analytics) {
  std::string id = Create("KVT.Analytics");
  // Endpoint and key are in place before the event is sent. Nothing pumps here, so the event is
  // still queued when it is counted, and switching off has something to empty.
  Run(id, {
      {0xCED06AB7, "setEndpoint", R"("endpoint":"https://collect.example/e")", Returns("true"),
       [] { EXPECT_STREQ(Analytics_GetEndpoint(), "https://collect.example/e"); }},
      {0xC4672561, "setKey", R"("key":"k")", Returns("true"), [] { EXPECT_TRUE(Analytics_HasKey()); }},
      {0x3BB9492C, "extend", R"("info":{"build":"7"})", Returns("true"),
       [] {
         // Looks into the stored fields, because the answer to extend alone would not show that
         // "build" was taken over.
         const char *build = nullptr;
         EXPECT_TRUE(Dictionary_GetString(Analytics_GetExtraFields(), "build", &build));
         EXPECT_STREQ(build != nullptr ? build : "", "7");
       }},
      {0xC38DED2B, "sendEvent", R"("eventName":"Opened","info":{"page":"home"})", Returns("true"),
       [] { EXPECT_EQ(Analytics_GetQueueCount(), 1); }},
      // Switching off empties the queue.
      {0xC232500A, "setEnabled", R"("enabled":false)", Returns("true"),
       [] { EXPECT_EQ(Analytics_GetQueueCount(), 0); }},
  });
}

TEST_F(CoreInteropHashTest, Registry) {
  // Ends right after "name": so that a row can add the value's name and whatever else it needs.
  // The doubled backslash is JSON's way of writing one.
  const std::string at = R"("view":"default","type":"user","key":"Software\\Hash","name":)";
  // The setters take a security member that the other calls do without.
  const std::string set = R"("view":"default","security":"default","type":"user","key":"Software\\Hash","name":)";
  const std::string key = R"("view":"default","type":"user","key":"Software\\Hash")";
  std::string id = Create("KVT.Registry");
  // The 32-bit value is read back unsigned: -2 becomes 4294967296 - 2 = 4294967294. The 64-bit
  // value is 2^33 + 1, so a cut to 32 bits would leave 1 and be noticed. After deleteValue the
  // getter answers its default "z", and deleteKey removes the key although other values are still
  // in it.
  Run(id, {
      {0xEF9E2BBB, "setInt32", set + R"("d","value":-2)", Returns("true")},
      {0x176F146A, "getInt32", at + R"("d","defaultValue":7)", Returns("4294967294")},
      {0x7B8A7ACB, "setInt64", set + R"("q","value":8589934593)", Returns("true")},
      {0x837B451A, "getInt64", at + R"("q","defaultValue":0)", Returns("8589934593")},
      {0x87DBA765, "setString", set + R"("s","value":"text")", Returns("true")},
      {0x76F7B418, "getString", at + R"("s","defaultValue":"z")", Returns(Quoted("text"))},
      {0x38024E6F, "setData", set + R"("b","value":"AAEC")", Returns("true")},
      {0xAB93F6B2, "getData", at + R"("b","defaultValue":"")", Returns(Quoted("AAEC"))},
      {0xDD35F2D5, "keyExists", key, Returns("true")},
      {0xC492ADF1, "deleteValue", at + R"("s")", Returns("true")},
      {0x76F7B418, "getString", at + R"("s","defaultValue":"z")", Returns(Quoted("z"))},
      {0x2694A7C4, "deleteKey", key, Returns("true")},
      {0xDD35F2D5, "keyExists", key, Returns("false")},
  });
}

} // namespace

// The registry task types from real workflows. What they write is read back
// from the store's SQLite database by python3's sqlite3, an independent
// reader, so that a value's type and bytes are checked as stored.
#include "workflow/linux/registryt.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/linux/registry.h"
#include "tests/support/child.h"
#include "tests/support/file_tree.h"
#include "tests/support/filter_process.h"
#include "tests/support/python_tool.h"
#include "tests/workflow/doctask_fixture.h"

namespace {

// Prints "<type>:<hex of the data>" of a value, "nokey" or "none".
const char kReadValue[] = R"(
import sqlite3, sys
db = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)
key = 1
for name in [n for n in sys.argv[2].replace('\\', '/').split('/') if n]:
    row = db.execute('select id from keys where parent=? and name=? collate nocase',
                     (key, name)).fetchone()
    if row is None:
        print('nokey'); sys.exit(0)
    key = row[0]
if len(sys.argv) < 4:
    print('key'); sys.exit(0)
row = db.execute('select type, data from vals where key=? and name=? collate nocase',
                 (key, sys.argv[3])).fetchone()
if row is None:
    print('none'); sys.exit(0)
data = row[1].encode() if isinstance(row[1], str) else bytes(row[1] or b'')
print('%d:%s' % (row[0], data.hex()))
)";

// The stored value as python3 reads it from the database.
std::string StoredValue(const std::string &database, const std::string &key,
                        const std::string &name = "") {
  if (!PathExists(database)) return "nodb";
  std::vector<std::string> arguments = {database, key};
  if (!name.empty()) arguments.push_back(name);
  std::string out;
  EXPECT_TRUE(Python_Run(kReadValue, arguments, "", &out)) << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct RegistryTasks : DocTaskFixture {
  TempTree machine;

  void SetUp() override {
    DocTaskFixture::SetUp();
    Registry_SetMachineDirectory(machine.root().c_str());
  }
  void TearDown() override {
    Registry_SetMachineDirectory(nullptr);
    Registry_Uninit();
    DocTaskFixture::TearDown();
  }

  std::string UserDatabase() const {
    return harness.home.Join(".config/Kavrel Works/registry/user/registry.db");
  }

  static std::string StoredIn(const std::string &database, const std::string &key,
                              const std::string &name = "") {
    return StoredValue(database, key, name);
  }
  std::string Stored(const std::string &key, const std::string &name = "") const {
    return StoredIn(UserDatabase(), key, name);
  }

  // Runs a task with outcomes of either pair wired to Probes; the Probe that ran.
  DocRun RunWith(const std::string &type, const std::string &args) {
    std::string name = "reg" + std::to_string(serial++);
    std::string yaml = name + ": {type: " + type + ", " + args +
                       ", read: readProbe, notRead: notReadProbe, exists: existsProbe,"
                       " missing: missingProbe}\n"
                       "readProbe: {type: Probe, report: read}\n"
                       "notReadProbe: {type: Probe, report: notRead}\n"
                       "existsProbe: {type: Probe, report: exists}\n"
                       "missingProbe: {type: Probe, report: missing}\n";
    EXPECT_TRUE(flow->Load(yaml)) << yaml;
    return RunLoaded(name);
  }
};

// What RegistryKeyWrite stores for each kind of value, as the database holds it.
TEST_F(RegistryTasks, WriteStoresEachKindOfValueWithItsType) {
  const struct {
    const char *value; // YAML
    const char *stored;
  } cases[] = {
      {"3000000000", "11:005ed0b200000000"},   // beyond 32 bits: REG_QWORD
      {"-1", "4:ffffffff"},                    // REG_DWORD, two's complement
      {"2147483647", "4:ffffff7f"},
      {"-2147483649", "11:ffffff7fffffffff"},
      {"\"3000000000\"", "1:33303030303030303030"}, // a String stays a REG_SZ
      {"true", "1:"},                          // neither number nor text: empty REG_SZ
      {"null", "1:"},
      {"7.9", "4:07000000"},                   // fractions are cut
      {"1e3", "4:e8030000"},                   // exponent form: the number it denotes
      {"2.5E9", "11:00f9029500000000"},
      {"-1.5e3", "4:24faffff"},
      {"\"{Env:KVT_REG_TEXT}\"", "1:76616c7565"}, // macros expanded: "value"
  };
  setenv("KVT_REG_TEXT", "value", 1);
  int index = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    std::string name = "v" + std::to_string(index++);
    DocRun run = RunTask("RegistryKeyWrite",
                         "hive: user, location: 'Software\\Vendor\\App', key: " + name +
                             ", value: " + c.value);
    ExpectResult(run, "");
    EXPECT_EQ(Stored("Software/Vendor/App", name), c.stored);
  }
  unsetenv("KVT_REG_TEXT");
}

TEST_F(RegistryTasks, ExponentTextsAreReadAsTheNumbersTheyDenote) {
  EXPECT_EQ(RegistryTask_NumberFromText("1e3"), 1000);
  EXPECT_EQ(RegistryTask_NumberFromText("1.5E1"), 15);
  EXPECT_EQ(RegistryTask_NumberFromText("-2e0"), -2);
  EXPECT_EQ(RegistryTask_NumberFromText("0x1E"), 30); // hexadecimal "E" is a digit
  EXPECT_EQ(RegistryTask_NumberFromText("1e30"), INT64_MAX);
  EXPECT_EQ(RegistryTask_NumberFromText("-1e30"), INT64_MIN);
  EXPECT_EQ(RegistryTask_NumberFromText("012"), 10);
}

// Slashes and backslashes, with a trailing separator or not, name one key;
// a value written is read back with its type.
TEST_F(RegistryTasks, ReadReportsEachValueAndEndsNotReadWhenOneIsMissing) {
  ExpectResult(RunTask("RegistryKeyWrite",
                       "hive: user, location: Software/Vendor/App/, keyValuePairs: "
                       "{text: hello, small: -1, big: 3000000000}"),
               "");
  ASSERT_TRUE(Registry_SetBinaryByName("default", "default", "user", "Software\\Vendor\\App", "raw",
                                       "\x01\x02", 2));
  const struct {
    const char *args;
    const char *ran;
    std::vector<std::string> status;
  } cases[] = {
      {"location: 'Software\\Vendor\\App', key: text", "read", {"text:\"hello\""}},
      {"location: 'software\\VENDOR\\app\\', key: small", "read", {"small:-1"}},
      {"location: Software/Vendor/App, keys: [big, text]", "read", {"big:3000000000", "text:\"hello\""}},
      {"location: Software/Vendor/App, key: raw", "notRead", {"raw:\"\""}},
      {"location: Software/Vendor/App, keys: [text, gone]", "notRead", {"text:\"hello\"", "gone:\"\""}},
      {"location: Software/Vendor/Other, key: text", "notRead", {"text:\"\""}},
      {"location: Software/Vendor/App, key: text, view: [\"32\", \"64\"]", "read", {"text:\"hello\""}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    DocRun run = RunTask("RegistryKeyRead", std::string("hive: user, ") + c.args);
    ExpectResult(run, "");
    EXPECT_EQ(run.ran, c.ran);
    for (const std::string &entry : c.status)
      EXPECT_NE(run.status.find(entry), std::string::npos) << run.status;
  }
  // A root the program cannot read from is never read.
  DocRun run = RunTask("RegistryKeyRead", "hive: unknown, location: Software/Vendor/App, key: text");
  EXPECT_EQ(run.ran, "notRead");
}

TEST_F(RegistryTasks, OnlyIfExistsWritesNothingWhenTheFirstValueIsMissing) {
  ExpectResult(RunTask("RegistryKeyWrite", "hive: user, location: K, key: present, value: old"), "");
  ExpectResult(RunTask("RegistryKeyWrite", "hive: user, location: K, onlyIfExists: true, "
                                           "keyValuePairs: {absent: 1, present: new}"),
               "");
  EXPECT_EQ(Stored("K", "absent"), "none");
  EXPECT_EQ(Stored("K", "present"), "1:" + std::string("6f6c64")); // "old"
  EXPECT_GE(Logged("Value does not exist, skipping"), 1);
  ExpectResult(RunTask("RegistryKeyWrite", "hive: user, location: K, onlyIfExists: true, "
                                           "keyValuePairs: {present: new}"),
               "");
  EXPECT_EQ(Stored("K", "present"), "1:6e6577");
}

TEST_F(RegistryTasks, CreateExistsAndDeleteWorkOnKeysAndValues) {
  ExpectResult(RunTask("RegistryKeyCreate", "hive: machine, location: 'SOFTWARE\\Vendor\\Deep\\Key'"), "");
  std::string machine_db = machine.Path("machine/registry.db");
  EXPECT_EQ(StoredIn(machine_db, "SOFTWARE/Vendor/Deep/Key"), "key");

  DocRun run = RunWith("RegistryKeyExists", "hive: machine, location: SOFTWARE/Vendor/Deep/, view: [\"32\", \"64\"]");
  EXPECT_EQ(run.ran, "exists");
  // One tree for both views: the first answers.
  EXPECT_EQ(Logged("Checking if registry key exists machine\\SOFTWARE\\Vendor\\Deep (32)"), 1);
  EXPECT_EQ(Logged("Checking if registry key exists machine\\SOFTWARE\\Vendor\\Deep (64)"), 0);
  run = RunWith("RegistryKeyExists", "hive: machine, location: SOFTWARE/Other, view: [\"32\", \"64\"]");
  EXPECT_EQ(run.ran, "missing");
  EXPECT_EQ(Logged("Checking if registry key exists machine\\SOFTWARE\\Other (64)"), 1);

  // Values by name, then the key with its tree; a missing key is no error
  // unless asked for.
  ExpectResult(RunTask("RegistryKeyWrite", "hive: machine, location: SOFTWARE/Vendor, "
                                           "keyValuePairs: {a: x, b: y, c: z}"),
               "");
  ExpectResult(RunTask("RegistryKeyDelete", "hive: machine, location: SOFTWARE/Vendor, value: [a, b]"), "");
  EXPECT_EQ(StoredIn(machine_db, "SOFTWARE/Vendor", "a"), "none");
  EXPECT_EQ(StoredIn(machine_db, "SOFTWARE/Vendor", "c"), "1:7a");
  ExpectResult(RunTask("RegistryKeyDelete", "hive: machine, location: [SOFTWARE/Gone, 'SOFTWARE\\Vendor']"), "");
  EXPECT_EQ(StoredIn(machine_db, "SOFTWARE/Vendor"), "nokey");
  EXPECT_EQ(StoredIn(machine_db, "SOFTWARE"), "key");
  EXPECT_GE(Logged("Erasing registry key machine\\SOFTWARE\\Vendor (default)"), 1);
  ExpectResult(RunTask("RegistryKeyDelete", "hive: machine, location: SOFTWARE/Gone, failIfMissing: true"),
               "Platform_Error_AccessInvalid");
}

TEST_F(RegistryTasks, MissingArgumentsAreReportedPerType) {
  const struct {
    const char *type;
    const char *args;
    const char *logged;
  } cases[] = {
      {"RegistryKeyCreate", "location: K", "\"hive\" argument not defined"},
      {"RegistryKeyExists", "hive: user", "\"location\" argument not defined"},
      {"RegistryKeyRead", "hive: user, location: K", "key/keys argument not defined"},
      {"RegistryKeyWrite", "hive: user, location: K", "key/keyValuePairs argument not defined"},
      {"RegistryKeyDelete", "hive: user", "\"location\" argument not defined"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    int before = Logged(c.logged);
    ExpectResult(RunTask(c.type, c.args), "Task_Error_MissingArg");
    EXPECT_EQ(Logged(c.logged), before + 1);
  }
}

// Names that do not fit, or a hive the registry does not know: refused
// before anything is written.
TEST_F(RegistryTasks, PathsAndNamesThatDoNotFitAreRefusedAndNothingIsWritten) {
  std::string long_location = "Software/" + std::string(300, 'k');
  std::string long_name(200, 'n');
  const struct {
    std::string type;
    std::string args;
  } cases[] = {
      {"RegistryKeyWrite", "hive: user, location: " + long_location + ", key: v, value: 1"},
      {"RegistryKeyCreate", "hive: user, location: " + long_location},
      {"RegistryKeyWrite", "hive: HKCU, location: Software/X, key: v, value: 1"},
      // A stored key is short; a macro makes the name long.
      {"RegistryKeyWrite", "hive: user, location: Software/X, keyValuePairs: {first: 1, \"n{Env:KVT_LONG_NAME}\": 2}"},
      {"RegistryKeyWrite", "hive: user, location: Software/X, key: " + long_name + ", value: 2"},
      {"RegistryKeyWrite", "hive: user, location: Software/X, keyValuePairs: {first: 1, text: " +
                               std::string(3000, 't') + "}"},
      {"RegistryKeyDelete", "hive: user, location: [Software, " + long_location + "]"},
      {"RegistryKeyRead", "hive: user, location: " + long_location + ", key: v"},
  };
  setenv("KVT_LONG_NAME", long_name.c_str(), 1);
  ExpectResult(RunTask("RegistryKeyCreate", "hive: user, location: Software/Kept"), "");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.substr(0, 120));
    DocRun run = RunTask(c.type, c.args);
    ExpectResult(run, "Task_Error_InvalidArg");
    EXPECT_EQ(run.ran, "");
    EXPECT_EQ(Stored("Software/X"), "nokey");
    EXPECT_EQ(Stored("Software/Kept"), "key");
    EXPECT_EQ(Stored("Software/" + std::string(300, 'k').substr(0, 200)), "nokey");
  }
  unsetenv("KVT_LONG_NAME");
  EXPECT_GE(Logged("Unknown registry hive HKCU"), 1);
  EXPECT_GE(Logged("\"location\" argument is not usable"), 1);
}

// An elevated process writes "desktopuser" into the store of the user who
// started it (SUDO_UID); the files it makes there are that user's, owner and
// group, so that the user can still change and remove them.
TEST(RegistryDesktopUser, WritesTheInvokingUsersStoreAsThatUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to stand in for an elevated worker";
  TempTree users;
  std::string home = users.Path("home");
  std::string login = "kvtreg" + std::to_string(getpid() % 100000);
  FilterResult added = RunFilter({"useradd", "--no-create-home", "--home-dir", home, "--shell",
                                  "/usr/sbin/nologin", login},
                                 "");
  ASSERT_TRUE(added.started && added.exit_code == 0) << added.output;
  // The throwaway user goes whatever the test's end.
  struct Remove {
    std::string login;
    ~Remove() { RunFilter({"userdel", login}, ""); }
  } remove{login};
  struct passwd *entry = getpwnam(login.c_str());
  ASSERT_NE(entry, nullptr);
  uid_t uid = entry->pw_uid;
  gid_t gid = entry->pw_gid;
  users.MakeDir("home", 0700);
  ASSERT_EQ(chown(home.c_str(), uid, gid), 0);

  // The elevated worker: a child started by that user through sudo.
  std::string folder = home + "/.config/Kavrel Works/registry/user";
  ChildResult child = RunInChild([&] {
    setenv("SUDO_UID", std::to_string(uid).c_str(), 1);
    if (!Registry_Init()) return 10;
    WorkflowHarness inner;
    TaskLibWorkflow flow(inner);
    if (!flow.Load("w: {type: RegistryKeyWrite, hive: desktopuser, location: Software/Vendor, "
                   "key: who, value: them}\n"))
      return 11;
    std::string result = flow.Run("w");
    if (result.find("successful:true") == std::string::npos) {
      fprintf(stderr, "result: %s\n", result.c_str());
      return 12;
    }
    // Looked at while the store is open: SQLite removes its side files when
    // the last connection goes.
    for (const std::string &path :
         {home + "/.config", home + "/.config/Kavrel Works", home + "/.config/Kavrel Works/registry",
          folder, folder + "/registry.db", folder + "/registry.db-wal", folder + "/registry.db-shm"}) {
      struct stat st;
      if (lstat(path.c_str(), &st) != 0 || st.st_uid != uid || st.st_gid != gid) {
        fprintf(stderr, "not the user's: %s\n", path.c_str());
        return 13;
      }
    }
    if (PathExists(inner.home.Join(".config/Kavrel Works/registry/user/registry.db"))) return 14;
    return 0;
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.code, 0);
  EXPECT_EQ(StoredValue(folder + "/registry.db", "Software/Vendor", "who"), "1:7468656d");
}

// "security" grants the group access to the root's store; a group that is
// no such name fails the write.
TEST_F(RegistryTasks, SecurityGrantsTheNamedGroupOrFailsTheWrite) {
  ExpectResult(RunTask("RegistryKeyWrite", "hive: machine, location: Software/Shared, key: v, value: 1, "
                                           "security: Every"),
               "");
  EXPECT_NE(PermissionsOf(machine.Path("machine/registry.db")) & 0006, 0u);
  ExpectResult(RunTask("RegistryKeyWrite", "hive: machine, location: Software/Shared, key: w, value: 1, "
                                           "security: Nobodies"),
               "RegistryKey_Error_Write");
  EXPECT_EQ(StoredIn(machine.Path("machine/registry.db"), "Software/Shared", "v"), "4:01000000");
}

} // namespace

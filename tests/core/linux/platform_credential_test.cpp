// Stored credentials against a real Secret Service: the program runs itself
// again inside a private D-Bus session with its own unlocked keyring, and once
// more with no session bus at all. The inner runs are chosen by KVT_SECRET_RUN.
// Both the raw credentials and the program's own logins over them (targets
// formed from a name, a realm and a type) are covered.
#include "core/linux/platform.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/filter_process.h"
#include "tests/support/temp_home.h"

// GLib keeps its type system and the shared service connection for the life of
// the process; those are not leaks of ours.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libsecret-1.so\n";
}

namespace {

std::string Mode() {
  const char *mode = getenv("KVT_SECRET_RUN");
  return mode != nullptr ? mode : "";
}

// The number of tests this program holds in a suite.
int SuiteSize(const std::string &suite) {
  const ::testing::UnitTest *unit = ::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit->total_test_suite_count(); i++)
    if (suite == unit->GetTestSuite(i)->name()) return unit->GetTestSuite(i)->total_test_count();
  return 0;
}

// The tests that ran to their end (not skipped) in a JSON report of the test
// framework.
int CompletedTests(const std::string &report) {
  int count = 0;
  for (size_t at = report.find("\"COMPLETED\""); at != std::string::npos;
       at = report.find("\"COMPLETED\"", at + 1))
    count++;
  return count;
}

struct InnerRun {
  int exit_code = -1;
  int completed = 0; // tests of the suite that ran and were not skipped
};

// Runs this program's tests of one suite under a shell command prefix. Its
// exit code alone would not tell a run whose tests all skipped (a mode that
// did not reach the child, a filter that matched nothing) from a good one.
InnerRun RunInner(const std::string &mode, const std::string &suite, const std::string &shell,
                  const TempHome &home) {
  InnerRun run;
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return run;
  self[length] = '\0';
  std::string report = home.Join("inner-report.json");
  std::string command = shell + " \"$0\" --gtest_filter='" + suite + ".*' --gtest_output=json:'" +
                        report + "'";
  pid_t pid = fork();
  if (pid == 0) {
    setenv("KVT_SECRET_RUN", mode.c_str(), 1);
    execlp("sh", "sh", "-c", command.c_str(), self, static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.completed = CompletedTests(ReadTextFile(report));
  return run;
}

TEST(CredentialRun, AgainstAPrivateSecretService) {
  if (!Mode().empty()) GTEST_SKIP();
  FilterResult probe = RunFilter({"sh", "-c", "command -v dbus-run-session gnome-keyring-daemon"}, "");
  if (probe.exit_code != 0) GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon missing";
  TempHome home;
  InnerRun run = RunInner("service", "SecretService",
                          "exec dbus-run-session -- sh -c 'echo -n pw | gnome-keyring-daemon "
                          "--unlock --components=secrets >/dev/null 2>&1; exec \"$0\" \"$@\"'",
                          home);
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_GT(SuiteSize("SecretService"), 0);
  EXPECT_EQ(run.completed, SuiteSize("SecretService"));
}

TEST(CredentialRun, WithoutASecretService) {
  if (!Mode().empty()) GTEST_SKIP();
  TempHome home;
  InnerRun run = RunInner("none", "NoSecretService",
                          "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kvt-bus DISPLAY= exec",
                          home);
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_GT(SuiteSize("NoSecretService"), 0);
  EXPECT_EQ(run.completed, SuiteSize("NoSecretService"));
}

class SecretService : public ::testing::Test {
protected:
  void SetUp() override {
    if (Mode() != "service") GTEST_SKIP() << "runs inside its own D-Bus session";
  }
};

TEST_F(SecretService, WriteReadReplaceDelete) {
  const char *target = "KavrelWorks:WebGet:https://cdn.example.test/";
  ASSERT_TRUE(Platform_WriteCredential(target, "alice", "s3cret with blanks & ünïcode"));
  char user[120], secret[320];
  ASSERT_TRUE(Platform_ReadCredential(target, user, sizeof(user), secret, sizeof(secret)));
  EXPECT_STREQ(user, "alice");
  EXPECT_STREQ(secret, "s3cret with blanks & ünïcode");

  // Writing again replaces, also under another user name: one credential per target.
  ASSERT_TRUE(Platform_WriteCredential(target, "bob", "second"));
  ASSERT_TRUE(Platform_ReadCredential(target, user, sizeof(user), secret, sizeof(secret)));
  EXPECT_STREQ(user, "bob");
  EXPECT_STREQ(secret, "second");

  // Another target is another credential.
  ASSERT_TRUE(Platform_WriteCredential("KavrelWorks:Other", "carol", "third"));
  ASSERT_TRUE(Platform_ReadCredential(target, user, sizeof(user), secret, sizeof(secret)));
  EXPECT_STREQ(secret, "second");

  // A NULL secret or user deletes.
  EXPECT_TRUE(Platform_WriteCredential(target, "bob", nullptr));
  strcpy(user, "stale");
  strcpy(secret, "stale");
  EXPECT_FALSE(Platform_ReadCredential(target, user, sizeof(user), secret, sizeof(secret)));
  EXPECT_STREQ(user, "");
  EXPECT_STREQ(secret, "");
  EXPECT_FALSE(Platform_WriteCredential(target, nullptr, nullptr)); // nothing left to delete
  EXPECT_TRUE(Platform_WriteCredential("KavrelWorks:Other", nullptr, "x"));
  EXPECT_FALSE(Platform_ReadCredential("KavrelWorks:Other", user, sizeof(user), secret, sizeof(secret)));
}

TEST_F(SecretService, SecretSizes) {
  std::string longest(PLATFORM_CREDENTIAL_MAX_SECRET, 'k');
  ASSERT_TRUE(Platform_WriteCredential("KavrelWorks:Long", "user", longest.c_str()));
  char user[64];
  char secret[PLATFORM_CREDENTIAL_MAX_SECRET + 1];
  ASSERT_TRUE(Platform_ReadCredential("KavrelWorks:Long", user, sizeof(user), secret, sizeof(secret)));
  EXPECT_EQ(std::string(secret), longest);

  // A secret that does not fit is not found cut: it fails whole.
  char small[16];
  strcpy(small, "stale");
  strcpy(user, "stale");
  EXPECT_FALSE(Platform_ReadCredential("KavrelWorks:Long", user, sizeof(user), small, sizeof(small)));
  EXPECT_EQ(Platform_GetLastError(), 122u);
  EXPECT_STREQ(small, "");
  EXPECT_STREQ(user, "");
  // So does a user name that does not fit.
  ASSERT_TRUE(Platform_WriteCredential("KavrelWorks:Short", "a-rather-long-user-name", "pw"));
  char short_user[8];
  EXPECT_FALSE(Platform_ReadCredential("KavrelWorks:Short", short_user, sizeof(short_user), secret,
                                       sizeof(secret)));
  EXPECT_STREQ(secret, "");
  // A secret of exactly the buffer's room fits.
  char exact[3];
  EXPECT_TRUE(Platform_ReadCredential("KavrelWorks:Short", user, sizeof(user), exact, sizeof(exact)));
  EXPECT_STREQ(exact, "pw");

  // Over the limit the write is refused and the old credential stays.
  std::string too_long(PLATFORM_CREDENTIAL_MAX_SECRET + 1, 'x');
  EXPECT_FALSE(Platform_WriteCredential("KavrelWorks:Long", "user", too_long.c_str()));
  ASSERT_TRUE(Platform_ReadCredential("KavrelWorks:Long", user, sizeof(user), secret, sizeof(secret)));
  EXPECT_EQ(std::string(secret), longest);
  // Zero-sized buffers read nothing.
  EXPECT_FALSE(Platform_ReadCredential("KavrelWorks:Long", user, 0, secret, sizeof(secret)));
}

TEST_F(SecretService, NoSecretIsWrittenInTheClear) {
  const char *marker = "kvt-clear-text-marker-8f3a";
  ASSERT_TRUE(Platform_WriteCredential("KavrelWorks:Clear", "user", marker));
  const char *home = getenv("HOME");
  ASSERT_NE(home, nullptr);
  FilterResult grep = RunFilter({"grep", "-r", "-l", "-a", marker, home}, "");
  EXPECT_EQ(grep.exit_code, 1) << grep.output; // 1: no file holds it
}

// Reads a stored credential into roomy buffers: "user/secret", or "" when
// the read fails.
std::string Stored(uint32_t type, const char *name, const char *user) {
  char user_out[120];
  char secret_out[320];
  if (!Platform_GetStoredCredential(type, name, user, user_out, sizeof(user_out), secret_out,
                                    sizeof(secret_out)))
    return "";
  return std::string(user_out) + "/" + secret_out;
}

std::string Raw(const char *target) {
  char user_out[120];
  char secret_out[320];
  if (!Platform_ReadCredential(target, user_out, sizeof(user_out), secret_out, sizeof(secret_out)))
    return "";
  return std::string(user_out) + "/" + secret_out;
}

TEST_F(SecretService, StoredCredentialsLiveUnderTheirTargets) {
  ASSERT_TRUE(Platform_SetStoredCredential(2, "cdn.example.test", "Realm", "alice", "pw2"));
  // The target is the formatted text, readable as such.
  EXPECT_EQ(Raw("vorn.webget:cdn.example.test:Realm:0002"), "alice/pw2");
  EXPECT_EQ(Stored(2, "cdn.example.test", "Realm"), "alice/pw2");
  // The realm, the name and the type each tell credentials apart.
  EXPECT_EQ(Stored(2, "cdn.example.test", "Other"), "");
  EXPECT_EQ(Stored(2, "cdn.example.test", nullptr), "");
  EXPECT_EQ(Stored(2, "other.example.test", "Realm"), "");
  EXPECT_EQ(Stored(3, "cdn.example.test", "Realm"), "");
  // No realm: the target has no realm part, and an empty one is the same.
  ASSERT_TRUE(Platform_SetStoredCredential(7, "proxy.example.test", nullptr, "bob", "pw7"));
  EXPECT_EQ(Raw("vorn.webget:proxy.example.test:0007"), "bob/pw7");
  EXPECT_EQ(Stored(7, "proxy.example.test", ""), "bob/pw7");
  // Neither user nor secret to store deletes it.
  EXPECT_TRUE(Platform_SetStoredCredential(7, "proxy.example.test", nullptr, nullptr, nullptr));
  EXPECT_EQ(Stored(7, "proxy.example.test", nullptr), "");
}

TEST_F(SecretService, TypesZeroAndOneStandForPairs) {
  const char *host = "pair.example.test";
  // Only the second of the pair exists: type 0 reads it.
  ASSERT_TRUE(Platform_SetStoredCredential(3, host, "r", "third", "pw3"));
  EXPECT_EQ(Stored(0, host, "r"), "third/pw3");
  // With both, the first wins.
  ASSERT_TRUE(Platform_SetStoredCredential(2, host, "r", "second", "pw2"));
  EXPECT_EQ(Stored(0, host, "r"), "second/pw2");
  // Type 1 is the pair (4, 5), not (2, 3).
  EXPECT_EQ(Stored(1, host, "r"), "");
  ASSERT_TRUE(Platform_SetStoredCredential(5, host, "r", "fifth", "pw5"));
  EXPECT_EQ(Stored(1, host, "r"), "fifth/pw5");
  // Writing a pair type writes both of its credentials ...
  ASSERT_TRUE(Platform_SetStoredCredential(1, host, "r", "both", "pwb"));
  EXPECT_EQ(Stored(4, host, "r"), "both/pwb");
  EXPECT_EQ(Stored(5, host, "r"), "both/pwb");
  EXPECT_EQ(Stored(0x0001, host, "r"), "both/pwb");
  // ... and deleting one deletes both; true when either existed.
  EXPECT_TRUE(Platform_SetStoredCredential(1, host, "r", nullptr, nullptr));
  EXPECT_EQ(Stored(4, host, "r"), "");
  EXPECT_EQ(Stored(5, host, "r"), "");
  EXPECT_FALSE(Platform_SetStoredCredential(1, host, "r", nullptr, nullptr));
  EXPECT_TRUE(Platform_SetStoredCredential(0, host, "r", nullptr, nullptr));
  EXPECT_EQ(Stored(0, host, "r"), "");
}

TEST_F(SecretService, AStoredSecretTooLongForTheBufferIsNotFound) {
  const char *host = "long.example.test";
  std::string secret(100, 's');
  ASSERT_TRUE(Platform_SetStoredCredential(2, host, nullptr, "user", secret.c_str()));
  for (uint32_t type : {2u, 0u}) {
    char user_out[64];
    char small[16];
    strcpy(user_out, "stale");
    strcpy(small, "stale");
    EXPECT_FALSE(Platform_GetStoredCredential(type, host, nullptr, user_out, sizeof(user_out), small,
                                              sizeof(small)))
        << type;
    // Told apart from a missing one: the pair's second, missing, does not hide it.
    EXPECT_EQ(Platform_GetLastError(), 122u) << type;
    EXPECT_STREQ(user_out, "") << type;
    EXPECT_STREQ(small, "") << type;
  }
  char user_out[64];
  char roomy[128];
  ASSERT_TRUE(Platform_GetStoredCredential(0, host, nullptr, user_out, sizeof(user_out), roomy,
                                           sizeof(roomy)));
  EXPECT_EQ(std::string(roomy), secret);
}

TEST_F(SecretService, ANameTooLongForTheTargetStoresNothing) {
  std::string name(400, 'h');
  EXPECT_FALSE(Platform_SetStoredCredential(2, name.c_str(), nullptr, "user", "secret"));
  EXPECT_EQ(Platform_GetLastError(), 206u);
  EXPECT_EQ(Stored(2, name.c_str(), nullptr), "");
  EXPECT_EQ(Platform_GetLastError(), 206u);
  // Cut to the target's room it would have been this credential.
  std::string cut = "vorn.webget:" + name;
  cut.resize(PLATFORM_CREDENTIAL_TARGET_SIZE - 1);
  EXPECT_EQ(Raw(cut.c_str()), "");
}

class NoSecretService : public ::testing::Test {
protected:
  void SetUp() override {
    if (Mode() != "none") GTEST_SKIP() << "runs without a session bus";
  }
};

TEST(CredentialTarget, NameUserAndType) {
  struct Case {
    uint32_t type;
    const char *name;
    const char *user;
    const char *expected;
  };
  const Case cases[] = {
      {2, "host.example.test", nullptr, "vorn.webget:host.example.test:0002"},
      {2, "host.example.test", "", "vorn.webget:host.example.test:0002"},
      {3, "host.example.test", "Some Realm", "vorn.webget:host.example.test:Some Realm:0003"},
      {0xbeef, "h", "r", "vorn.webget:h:r:beef"},
      {0x12345, "h", nullptr, "vorn.webget:h:12345"},
      {0, "", nullptr, "vorn.webget::0000"},
  };
  for (const Case &c : cases) {
    char out[PLATFORM_CREDENTIAL_TARGET_SIZE];
    ASSERT_TRUE(Platform_FormatCredentialTarget(c.type, c.name, c.user, out, sizeof(out)));
    EXPECT_STREQ(out, c.expected);
  }
  // Exactly the room it needs, and one byte less.
  const char *expected = "vorn.webget:h:0002";
  char exact[19];
  ASSERT_EQ(strlen(expected) + 1, sizeof(exact));
  EXPECT_TRUE(Platform_FormatCredentialTarget(2, "h", nullptr, exact, sizeof(exact)));
  EXPECT_STREQ(exact, expected);
  char short_out[18];
  strcpy(short_out, "stale");
  EXPECT_FALSE(Platform_FormatCredentialTarget(2, "h", nullptr, short_out, sizeof(short_out)));
  EXPECT_EQ(Platform_GetLastError(), 206u);
  EXPECT_STREQ(short_out, "");
}

TEST_F(NoSecretService, NothingIsStored) {
  EXPECT_FALSE(Platform_WriteCredential("KavrelWorks:Nowhere", "user", "secret"));
  char user[64] = "stale", secret[64] = "stale";
  EXPECT_FALSE(Platform_ReadCredential("KavrelWorks:Nowhere", user, sizeof(user), secret, sizeof(secret)));
  EXPECT_STREQ(user, "");
  EXPECT_STREQ(secret, "");
  EXPECT_FALSE(Platform_WriteCredential("KavrelWorks:Nowhere", nullptr, nullptr));
  EXPECT_FALSE(Platform_SetStoredCredential(0, "nowhere.example.test", nullptr, "user", "secret"));
  EXPECT_FALSE(Platform_GetStoredCredential(0, "nowhere.example.test", nullptr, user, sizeof(user),
                                            secret, sizeof(secret)));
  EXPECT_STREQ(user, "");
  EXPECT_STREQ(secret, "");
  const char *home = getenv("HOME");
  FilterResult grep = RunFilter({"grep", "-r", "-l", "-a", "secret", home}, "");
  EXPECT_EQ(grep.exit_code, 1) << grep.output;
}

} // namespace

// Stored credentials against a real Secret Service: the program runs itself
// again inside a private D-Bus session with its own unlocked keyring, and once
// more with no session bus at all. The inner runs are chosen by KVT_SECRET_RUN.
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

// Runs this program's tests of one suite under a shell command prefix.
int RunInner(const std::string &mode, const std::string &suite, const std::string &shell) {
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return -1;
  self[length] = '\0';
  std::string command = shell + " \"$0\" --gtest_filter='" + suite + ".*'";
  pid_t pid = fork();
  if (pid == 0) {
    setenv("KVT_SECRET_RUN", mode.c_str(), 1);
    execlp("sh", "sh", "-c", command.c_str(), self, static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(CredentialRun, AgainstAPrivateSecretService) {
  if (!Mode().empty()) GTEST_SKIP();
  FilterResult probe = RunFilter({"sh", "-c", "command -v dbus-run-session gnome-keyring-daemon"}, "");
  if (probe.exit_code != 0) GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon missing";
  TempHome home;
  EXPECT_EQ(RunInner("service", "SecretService",
                     "exec dbus-run-session -- sh -c 'echo -n pw | gnome-keyring-daemon --unlock "
                     "--components=secrets >/dev/null 2>&1; exec \"$0\" \"$@\"'"),
            0);
}

TEST(CredentialRun, WithoutASecretService) {
  if (!Mode().empty()) GTEST_SKIP();
  TempHome home;
  EXPECT_EQ(RunInner("none", "NoSecretService",
                     "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kvt-bus DISPLAY= exec"),
            0);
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

class NoSecretService : public ::testing::Test {
protected:
  void SetUp() override {
    if (Mode() != "none") GTEST_SKIP() << "runs without a session bus";
  }
};

TEST_F(NoSecretService, NothingIsStored) {
  EXPECT_FALSE(Platform_WriteCredential("KavrelWorks:Nowhere", "user", "secret"));
  char user[64] = "stale", secret[64] = "stale";
  EXPECT_FALSE(Platform_ReadCredential("KavrelWorks:Nowhere", user, sizeof(user), secret, sizeof(secret)));
  EXPECT_STREQ(user, "");
  EXPECT_STREQ(secret, "");
  EXPECT_FALSE(Platform_WriteCredential("KavrelWorks:Nowhere", nullptr, nullptr));
  const char *home = getenv("HOME");
  FilterResult grep = RunFilter({"grep", "-r", "-l", "-a", "secret", home}, "");
  EXPECT_EQ(grep.exit_code, 1) << grep.output;
}

} // namespace

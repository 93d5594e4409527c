// The authentication module: its named stores, the switch, certificate files
// and the asynchronous library check, over real files and the real platform
// store (a test bundle as the system's).
#include "core/auth.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/authasync.h"
#include "core/certstorei.h"
#include "core/certstorelist.h"
#include "core/interop.h"
#include "core/linux/clock.h"
#include "core/linux/platform.h"
#include "core/thread.h"
#include "core/webget.h"
#include "core/x509.h"
#include "tests/support/log_capture.h"
#include "tests/support/pki.h"
#include "tests/support/python_tool.h"
#include "tests/support/temp_home.h"

namespace {

// Creates each parent before its child, then the path itself. The search starts at index 1 so that
// the leading slash does not count as an empty folder name: "/tmp/a/b" gives "/tmp" and "/tmp/a"
// in the loop and "/tmp/a/b" after it. The results of mkdir are ignored because a folder that
// already exists is fine.
void MakeFolders(const std::string &path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0755);
  mkdir(path.c_str(), 0755);
}

// True needs both a certificate that parses and a store that accepts it, so a false answer does
// not tell unreadable bytes from an untrusted certificate. The rejected flag is only there to
// satisfy the call.
bool Trusts(CertStore *store, const std::string &der) {
  X509 *cert = X509_Create();
  bool rejected = false;
  bool trusted = X509_SetDer(cert, der.data(), static_cast<int32_t>(der.size())) &&
                 CertStore_VerifyCertificate(store, cert, &rejected);
  X509_Release(&cert);
  return trusted;
}

// A root in the test bundle, a leaf of it and a stranger; the module set up.
class AuthTest : public ::testing::Test {
protected:
  // The order matters: certificates first, then the variables that name them, then the flush, so
  // that the module starts with the test's bundle and not with certificates cached earlier.
  void SetUp() override {
    // A skip returns from this method only. GoogleTest still runs TearDown, and a derived SetUp
    // has to ask IsSkipped() before it goes on.
    if (!Python_HasCryptography()) GTEST_SKIP() << "python3-cryptography is missing";
    dir_ = home_.Join("pki");
    MakeFolders(dir_);
    // The leaf names root as its issuer while the stranger names none, so a store that trusts only
    // root has a path to the leaf and none to the stranger.
    ASSERT_TRUE(Pki_Generate(dir_, {
                                       {.name = "root", .ca = 1, .key_usage = "key_cert_sign"},
                                       {.name = "leaf", .issuer = "root", .key = "p256"},
                                       {.name = "stranger", .key = "p256"},
                                   }));
    setenv("SSL_CERT_FILE", (dir_ + "/root.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", dir_.c_str(), 1);
    Platform_FlushCertificateCache();
    ASSERT_TRUE(Auth_Initialize());
  }
  // Undoes what is process-wide, so the next test starts clean whatever this one left behind. The
  // flush follows the unsetenv calls, or the test's root could be cached again. Some tests have
  // already called Auth_Uninitialize, which makes this a second call.
  void TearDown() override {
    Auth_SetEnabled(true);
    Auth_Uninitialize();
    Interop_SetAuthenticateEnabledFunction(nullptr);
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    Platform_FlushCertificateCache();
  }
  std::string Der(const std::string &name) { return ReadTextFile(dir_ + "/" + name + ".der"); }
  // Writes into the home folder itself, not into its "pki" subfolder, so a test's own "leaf.der"
  // cannot overwrite the generated one that Der() reads.
  std::string File(const std::string &name, const std::string &bytes) {
    std::string path = home_.Join(name);
    WriteTextFile(path, bytes);
    return path;
  }

  TempHome home_;
  std::string dir_;
};

TEST_F(AuthTest, NamedStoresAndTheNullStoreForUnknownNames) {
  LogCapture log(home_.Join("auth.log"));
  CertStore *app = nullptr, *platform = nullptr, *null_store = nullptr, *unknown = nullptr;
  Auth_GetCertStore(&app, "app");
  Auth_GetCertStore(&platform, "platform");
  Auth_GetCertStore(&null_store, "null");
  Auth_GetCertStore(&unknown, "nosuch");
  ASSERT_NE(app, nullptr);
  EXPECT_NE(app, platform);
  // Compares pointers: an unknown name yields the very same null store, not merely one that
  // behaves alike.
  EXPECT_EQ(unknown, null_store);
  EXPECT_EQ(log.Count("Unable to find certificate store (nosuch)"), 1);
  // "app" is the list holding the platform store.
  EXPECT_TRUE(Trusts(app, Der("leaf")));
  EXPECT_TRUE(Trusts(platform, Der("leaf")));
  EXPECT_FALSE(Trusts(app, Der("stranger")));
  EXPECT_FALSE(Trusts(null_store, Der("leaf")));
  // Registered names stay; the workflow adds its own.
  TrustStore own;
  own.Trust(Der("stranger"));
  // A name already taken is refused, so the built-in "platform" entry cannot be replaced by a
  // store that trusts the stranger.
  EXPECT_FALSE(Auth_AddCertStore("platform", true, own.get()));
  EXPECT_TRUE(Auth_AddCertStore("own", false, own.get()));
  CertStore *found = nullptr;
  Auth_GetCertStore(&found, "own");
  EXPECT_TRUE(Trusts(found, Der("stranger")));
  // Each lookup handed out a reference of its own, so all five are given back, although unknown
  // and null_store point to one object.
  for (CertStore **store : {&app, &platform, &null_store, &unknown, &found})
    CertStore_Release(store);
  // WebGet counts references through the module and, before its own init,
  // verifies servers against "app".
  CertStore *server = nullptr;
  ASSERT_TRUE(WebGet_GetServerCertStore(&server));
  Auth_GetCertStore(&app, "app");
  EXPECT_EQ(server, app);
  CertStore_Release(&server);
  CertStore_Release(&app);
  // Unknown key stores give a fresh null store, logged at DEBUG.
  CertStore *keys = nullptr;
  Auth_GetKeyStore(&keys, "missing");
  ASSERT_NE(keys, nullptr);
  EXPECT_FALSE(Trusts(keys, Der("leaf")));
  EXPECT_EQ(log.Count("Unable to find key store (missing)"), 1);
  CertStore_Release(&keys);
  Auth_Uninitialize(); // the test's store goes before the table would
}

TEST_F(AuthTest, TheSwitchReachesPlugInsStoresAndChecks) {
  LogCapture log(home_.Join("auth.log"));
  typedef bool (*EnabledFunc)();
  EnabledFunc plug_in_view = nullptr;
  const InteropHostFunction *functions = Interop_GetHostFunctions();
  // Finds the entry by its name, so the test does not depend on the table's order. The assertion
  // after the loop stops the test before a null pointer could be called.
  for (int32_t i = 0; i < INTEROP_HOST_FUNCTION_COUNT; i++)
    if (std::string(functions[i].name) == "Authenticate_Enabled")
      plug_in_view = reinterpret_cast<EnabledFunc>(functions[i].function);
  ASSERT_NE(plug_in_view, nullptr);
  std::string unsigned_file = File("plain.bin", "no signature here");
  CertStore *app = nullptr;
  Auth_GetCertStore(&app, "app");

  // The answers with the switch on come first. The same file and certificate are used again below,
  // so a changed answer can only come from the switch.
  EXPECT_TRUE(plug_in_view());
  EXPECT_FALSE(Auth_ValidateLibrary(app, unsigned_file.c_str()));
  EXPECT_EQ(log.Count("Library validation failed (" + unsigned_file + ")"), 1);
  EXPECT_FALSE(Trusts(app, Der("stranger")));

  Auth_SetEnabled(false);
  EXPECT_FALSE(Authenticate_Enabled());
  EXPECT_FALSE(plug_in_view());
  EXPECT_TRUE(Auth_ValidateLibrary(app, unsigned_file.c_str()));
  EXPECT_EQ(log.Count("Skipping library authentication (" + unsigned_file + ")"), 1);
  EXPECT_TRUE(Trusts(app, Der("stranger")));
  // The path does not exist, so a true answer shows that the file's content plays no part while
  // the switch is off.
  EXPECT_TRUE(Auth_ValidateCertificateFile(app, "/no/such/file"));
  EXPECT_EQ(log.Count("Skipping certificate authentication (/no/such/file)"), 1);
  CertStore_Release(&app);
}

TEST_F(AuthTest, CertificateFilesHoldOneDerCertificateTheStoreTrusts) {
  TrustStore store;
  store.Trust(Der("stranger"));
  store.Trust(Der("root"));
  std::string leaf = Der("leaf");
  struct Case {
    const char *name;
    std::string bytes;
    bool valid;
  };
  // Each row differs from an accepted file in one respect: the issuer, the encoding, the length or
  // a single byte.
  const Case cases[] = {
      {"trusted.der", Der("stranger"), true},
      {"root.der", Der("root"), true},
      // Only the file's certificate is in the chain: its trusted issuer is not.
      {"leaf.der", leaf, false},
      {"trusted.pem", ReadTextFile(dir_ + "/stranger.pem"), false},
      {"truncated.der", Der("stranger").substr(0, 100), false},
      {"changed.der", Der("stranger").replace(40, 1, "\x7f"), false},
      {"junk.der", std::string(5000, '\x30'), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = File(c.name, c.bytes);
    EXPECT_EQ(Auth_ValidateCertificateFile(store.get(), path.c_str()), c.valid);
    // The same bytes go in from memory and must get the same answer as the file. The length is
    // passed along because DER may contain zero bytes.
    EXPECT_EQ(Auth_ValidateCertificateData(store.get(), reinterpret_cast<const uint8_t *>(c.bytes.data()),
                                           static_cast<int32_t>(c.bytes.size())),
              c.valid);
  }
  // The platform store trusts the leaf itself: its root is in the bundle.
  CertStore *platform = nullptr;
  Auth_GetCertStore(&platform, "platform");
  EXPECT_TRUE(Auth_ValidateCertificateFile(platform, File("leaf.der", leaf).c_str()));
  CertStore_Release(&platform);

  // The capture starts only after the loop, so messages from the cases above do not enter the
  // counts below.
  LogCapture log(home_.Join("auth.log"));
  std::string empty = File("empty.der", "");
  EXPECT_FALSE(Auth_ValidateCertificateFile(store.get(), empty.c_str()));
  EXPECT_EQ(log.Count("Invalid size for file [" + empty + "] (0)"), 1);
  EXPECT_EQ(log.Count("Ceritificate file validation (" + empty + ") failed"), 1);
  EXPECT_FALSE(Auth_ValidateCertificateFile(store.get(), home_.Join("missing.der").c_str()));
  EXPECT_FALSE(Auth_ValidateCertificateFile(store.get(), home_.path().c_str())); // a folder
}

TEST_F(AuthTest, CertificateFilesAgainstANamedKeyStore) {
  TrustStore keys;
  keys.Trust(Der("stranger"));
  ASSERT_TRUE(Auth_AddKeyStore("signers", false, keys.get()));
  std::string trusted = File("trusted.der", Der("stranger"));
  std::string other = File("other.der", Der("root"));
  // The store "signers" trusts the stranger alone. The root's certificate is well formed, so its
  // refusal below is a matter of trust and not of parsing.
  EXPECT_TRUE(Auth_ValidateCertificateFileWithKeyStore("signers", trusted.c_str()));
  EXPECT_FALSE(Auth_ValidateCertificateFileWithKeyStore("signers", other.c_str()));
  EXPECT_FALSE(Auth_ValidateCertificateFileWithKeyStore("nobody", trusted.c_str()));
  EXPECT_FALSE(Auth_ValidateCertificateFileWithKeyStore("", trusted.c_str()));
  EXPECT_FALSE(Auth_ValidateCertificateFileWithKeyStore("signers", ""));
  EXPECT_FALSE(Auth_ValidateCertificateFileWithKeyStore(nullptr, nullptr));
  Auth_Uninitialize(); // the test's store goes before the table would
}

// ---- AuthenticateAsync ----------------------------------------------------------------

struct Outcome {
  // A count and not a flag, so that a result delivered twice is noticed.
  int calls = 0;
  // Starts as false, so a false here means something only once calls has grown.
  bool result = false;
};

// Runs inside AuthenticateAsync_Process, on the thread that ticks, which is why the plain fields
// need no lock.
void OnComplete(AuthenticateAsync *, void *user, bool result) {
  Outcome *outcome = static_cast<Outcome *>(user);
  outcome->calls++;
  outcome->result = result;
}

// Turns the owner's tick until the callback came once more (generous bound).
int TickUntilDone(AuthenticateAsync *check, const Outcome &outcome) {
  int ticks = 0;
  // Remembers the count at entry so that the helper also serves a second run: entered with 1, it
  // waits for 2. On a timeout it simply returns, and the caller's check of calls reports the
  // failure.
  const int calls = outcome.calls;
  double give_up = Time_GetMonotonicSeconds() + 120;
  while (outcome.calls == calls && Time_GetMonotonicSeconds() < give_up) {
    AuthenticateAsync_Process(check);
    ticks++;
    usleep(1000);
  }
  return ticks;
}

class AuthenticateAsyncTest : public AuthTest {
protected:
  void SetUp() override {
    AuthTest::SetUp();
    if (IsSkipped()) return;
    Thread_Init();
    check_ = AuthenticateAsync_Create();
    AuthenticateAsync_SetCompleteCallback(check_, &outcome_, &OnComplete);
  }
  void TearDown() override {
    // A null check_ means that SetUp was skipped or that the test released the object and called
    // Thread_Uninit itself. Either way Thread_Init and Thread_Uninit stay paired.
    if (check_ != nullptr) {
      AuthenticateAsync_Release(&check_);
      Thread_Uninit();
    }
    AuthTest::TearDown();
  }
  AuthenticateAsync *check_ = nullptr;
  Outcome outcome_;
};

TEST_F(AuthenticateAsyncTest, AnUnsignedFileFailsOnTheOwnersTick) {
  std::string path = File("plain.bin", "no signature here");
  CertStore *app = nullptr;
  Auth_GetCertStore(&app, "app");
  AuthenticateAsync_SetCertStore(check_, app);
  CertStore_Release(&app); // the object holds its own reference
  AuthenticateAsync_SetPath(check_, path.c_str());
  EXPECT_EQ(std::string(AuthenticateAsync_GetPath(check_)), path);
  ASSERT_TRUE(AuthenticateAsync_Start(check_));
  EXPECT_EQ(outcome_.calls, 0); // delivered only by the tick
  TickUntilDone(check_, outcome_);
  EXPECT_EQ(outcome_.calls, 1);
  EXPECT_FALSE(outcome_.result);
  // Idle again: further ticks deliver nothing, and it may start again.
  AuthenticateAsync_Process(check_);
  EXPECT_EQ(outcome_.calls, 1);
  // Store and path are not set again: the object keeps them from the first run.
  ASSERT_TRUE(AuthenticateAsync_Start(check_));
  TickUntilDone(check_, outcome_);
  EXPECT_EQ(outcome_.calls, 2);
}

TEST_F(AuthenticateAsyncTest, SwitchedOffItCompletesTrueWithoutAThread) {
  LogCapture log(home_.Join("auth.log"));
  Auth_SetEnabled(false);
  AuthenticateAsync_SetPath(check_, "/no/such/file");
  ASSERT_TRUE(AuthenticateAsync_Start(check_));
  // Looks into the object itself, since a missing worker cannot be seen through the calls used
  // here.
  EXPECT_EQ(check_->thread, nullptr);
  EXPECT_EQ(log.Count("Skipping authentication (/no/such/file)"), 1);
  // A single tick is enough, as there is no worker to wait for.
  AuthenticateAsync_Process(check_);
  EXPECT_EQ(outcome_.calls, 1);
  EXPECT_TRUE(outcome_.result);
}

TEST_F(AuthenticateAsyncTest, ASecondStartWhileRunningIsRefused) {
  LogCapture log(home_.Join("auth.log"));
  std::string path = File("plain.bin", "no signature here");
  AuthenticateAsync_SetPath(check_, path.c_str());
  ASSERT_TRUE(AuthenticateAsync_Start(check_));
  // Running until the tick has taken the ended thread.
  EXPECT_FALSE(AuthenticateAsync_Start(check_));
  EXPECT_EQ(log.Count("Already running"), 1);
  TickUntilDone(check_, outcome_);
  // The refused start leaves no trace: one run, one callback.
  EXPECT_EQ(outcome_.calls, 1);
}

TEST_F(AuthenticateAsyncTest, ReleasedWhileRunningTheWorkerKeepsWhatItUses) {
  // A large file keeps the worker busy; the owner lets go at once, the store
  // included, and the release waits for the worker.
  std::string path = home_.Join("large.bin");
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Extends the empty file to 64 MiB, 67108864 bytes that read as zeros, without writing them.
  ASSERT_EQ(ftruncate(fd, 64 * 1024 * 1024), 0);
  close(fd);
  CertStore *app = nullptr;
  Auth_GetCertStore(&app, "app");
  AuthenticateAsync_SetCertStore(check_, app);
  AuthenticateAsync_SetPath(check_, path.c_str());
  ASSERT_TRUE(AuthenticateAsync_Start(check_));
  // The store is taken from the object only after the start, so the worker can no longer rely on
  // the object's reference.
  AuthenticateAsync_SetCertStore(check_, nullptr);
  CertStore_Release(&app);
  AuthenticateAsync_Release(&check_);
  EXPECT_EQ(check_, nullptr);
  EXPECT_EQ(outcome_.calls, 0); // no tick, no callback
  // TearDown skips this call because the release set check_ to null, so the test makes it, after
  // the worker has ended.
  Thread_Uninit();
}

} // namespace

/*
 * Mints throwaway keys, certificates and revocation lists with OpenSSL, places them in a PEM
 * bundle or in store folders, and compares the verdict and revoked flag of
 * Platform_VerifyCertificateChain with what each layout should give. The plain tests rely on a
 * bundle alone, while the fixture adds a user base and a machine base with ROOT, CA and Disallowed
 * folders. These settings belong to the whole process: the SSL_CERT_* variables, the machine
 * directory and the loaded stores. A test therefore changes files first, flushes or waits for the
 * next reload, and only then checks.
 */
#include "core/linux/platform.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"

namespace {

// ---- Certificate chains --------------------------------------------------------------

struct KeyFree {
  // One deleter serves three OpenSSL types: unique_ptr calls the overload for its own pointer
  // type, and skips the call when it holds null.
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
  void operator()(X509 *x) const { X509_free(x); }
  void operator()(X509_CRL *c) const { X509_CRL_free(c); }
};
typedef std::unique_ptr<EVP_PKEY, KeyFree> Key;
typedef std::unique_ptr<X509, KeyFree> Cert;

// Each call makes a new P-256 key, so two signers in a test never share one by accident. The
// returned Key owns it; certificates take their own reference through X509_set_pubkey.
Key NewKey() { return Key(EVP_EC_gen("P-256")); }

// Parses value in OpenSSL's configuration syntax, such as "critical,CA:TRUE", and appends the
// result. X509_add_ext stores a copy, so the parsed extension is still ours to free. It has to run
// before the certificate is signed.
void AddExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for subject, signed by issuer (self-signed when issuer is
// NULL), valid from not_before to not_after seconds from now.
Cert MakeCert(const char *subject, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuer_key,
              long serial, bool ca, long not_before, long not_after) {
  Cert cert(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, the version that allows the extensions
  // added below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_NAME *name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>(subject), -1, -1, 0);
  // A self-signed certificate repeats its own subject as issuer, so the subject name must be
  // filled in before this line.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  // Both offsets are seconds from now and may be negative: -90 and -30 days give a certificate
  // that ran out 30 days ago.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after);
  X509_set_pubkey(cert.get(), key);
  X509 *signer = issuer ? issuer : cert.get();
  AddExtension(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  // A CA needs both usages here: keyCertSign for the certificates it issues and cRLSign for the
  // lists made by RevocationList.
  if (ca) AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Signing comes last because the signature covers every field set above; a later change would
  // invalidate it. Without an issuer key the certificate's own key signs.
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

// With a null pointer passed in, i2d_X509 allocates the buffer itself. The bytes are copied into
// the string before that buffer is released.
std::string Der(X509 *cert) {
  unsigned char *bytes = nullptr;
  int length = i2d_X509(cert, &bytes);
  std::string der(reinterpret_cast<char *>(bytes), static_cast<size_t>(length));
  OPENSSL_free(bytes);
  return der;
}

// BIO_get_mem_data only lends a pointer into the BIO's memory, so the text is copied out before
// BIO_free.
std::string Pem(X509 *cert) {
  BIO *bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char *data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(length));
  BIO_free(bio);
  return pem;
}

// A CRL of issuer that revokes the given serial.
std::string RevocationList(X509 *issuer, EVP_PKEY *issuer_key, long serial) {
  std::unique_ptr<X509_CRL, KeyFree> crl(X509_CRL_new());
  // Counted from zero as well: 1 stands for a version 2 list.
  X509_CRL_set_version(crl.get(), 1);
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer));
  // The list is current from a minute ago until a day ahead, so a check made now falls inside its
  // period. The start time doubles as the revocation date.
  ASN1_TIME *now = X509_gmtime_adj(nullptr, -60);
  ASN1_TIME *next = X509_gmtime_adj(nullptr, 86400);
  X509_CRL_set1_lastUpdate(crl.get(), now);
  X509_CRL_set1_nextUpdate(crl.get(), next);
  X509_REVOKED *entry = X509_REVOKED_new();
  ASN1_INTEGER *number = ASN1_INTEGER_new();
  ASN1_INTEGER_set(number, serial);
  X509_REVOKED_set_serialNumber(entry, number);
  X509_REVOKED_set_revocationDate(entry, now);
  // The add0 call hands entry over to the list, so it is not freed here. The serial and the two
  // times were copied by their setters and remain ours to free below.
  X509_CRL_add0_revoked(crl.get(), entry);
  // Entries are put in serial order before signing, since the signature covers them in the order
  // they are encoded.
  X509_CRL_sort(crl.get());
  X509_CRL_sign(crl.get(), issuer_key, EVP_sha256());
  ASN1_INTEGER_free(number);
  ASN1_TIME_free(now);
  ASN1_TIME_free(next);
  BIO *bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_CRL(bio, crl.get());
  char *data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(length));
  BIO_free(bio);
  return pem;
}

// Points OpenSSL's default store at a bundle of our own for the test's life.
class TrustStore {
public:
  // The bundle is written before the variables name it, and home_ keeps the file in place for as
  // long as this object lives.
  explicit TrustStore(const std::string &bundle) {
    WriteTextFile(home_.Join("bundle.pem"), bundle);
    setenv("SSL_CERT_FILE", home_.Join("bundle.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", home_.path().c_str(), 1); // no hashed certificates there
  }
  // A destructor's body runs before its members are destroyed, so the variables stop naming the
  // bundle before home_ goes away.
  ~TrustStore() {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }

private:
  TempHome home_;
};

// Every check but the one with null input goes through here, with the third argument false. The
// caller's flag is passed on directly, so tests can preset it to see whether the call writes it.
bool Verify(const std::string &der, bool *revoked) {
  return Platform_VerifyCertificateChain(reinterpret_cast<const uint8_t *>(der.data()),
                                         static_cast<int32_t>(der.size()), false, revoked);
}

// Dates do not decide trust here: leaves 30 days past or 30 days short of their period pass when
// their root is in the bundle. An unknown issuer fails even when the dates are good.
TEST(PlatformCertificateChain, TrustFollowsTheStoreAndAcceptsTimeFaults) {
  Key root_key = NewKey(), other_key = NewKey(), leaf_key = NewKey();
  Cert root = MakeCert("Test Root", root_key.get(), nullptr, nullptr, 1, true, -86400, 86400 * 30);
  Cert other = MakeCert("Other Root", other_key.get(), nullptr, nullptr, 2, true, -86400, 86400);
  const long kDay = 86400;
  struct Case {
    const char *name;
    Cert cert;
    bool trusted;
  };
  // Each Case owns its certificate, which is why the root is duplicated: the original is still
  // needed for the bundle below.
  Case cases[] = {
      {"valid leaf", MakeCert("leaf", leaf_key.get(), root.get(), root_key.get(), 10, false, -kDay, kDay), true},
      {"expired leaf", MakeCert("old", leaf_key.get(), root.get(), root_key.get(), 11, false, -90 * kDay, -30 * kDay), true},
      {"not yet valid", MakeCert("new", leaf_key.get(), root.get(), root_key.get(), 12, false, 30 * kDay, 90 * kDay), true},
      {"the root itself", Cert(X509_dup(root.get())), true},
      {"untrusted issuer", MakeCert("stray", leaf_key.get(), other.get(), other_key.get(), 13, false, -kDay, kDay), false},
      {"self-signed stranger", MakeCert("alone", leaf_key.get(), nullptr, nullptr, 14, false, -kDay, kDay), false},
  };
  TrustStore store(Pem(root.get()));
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from true shows that the call clears the flag itself, for refused certificates as
    // well as accepted ones.
    bool revoked = true;
    EXPECT_EQ(Verify(Der(c.cert.get()), &revoked), c.trusted);
    EXPECT_FALSE(revoked);
  }
}

// The root and its list share one PEM bundle. The two leaves differ in name and serial, 77 and 78,
// and only 77 is listed. The flag is left true by the first check, so the second must reset it.
TEST(PlatformCertificateChain, ARevokedEndCertificateIsReportedAsRevoked) {
  Key root_key = NewKey(), leaf_key = NewKey();
  Cert root = MakeCert("CRL Root", root_key.get(), nullptr, nullptr, 1, true, -86400, 86400);
  Cert revoked_leaf = MakeCert("gone", leaf_key.get(), root.get(), root_key.get(), 77, false, -3600, 86400);
  Cert kept_leaf = MakeCert("kept", leaf_key.get(), root.get(), root_key.get(), 78, false, -3600, 86400);
  TrustStore store(Pem(root.get()) + RevocationList(root.get(), root_key.get(), 77));
  bool revoked = false;
  EXPECT_FALSE(Verify(Der(revoked_leaf.get()), &revoked));
  EXPECT_TRUE(revoked);
  EXPECT_TRUE(Verify(Der(kept_leaf.get()), &revoked));
  EXPECT_FALSE(revoked);
}

TEST(PlatformCertificateChain, BytesThatAreNoCertificateFailAndAreLogged) {
  TempHome home;
  LogCapture log(home.Join("net.log"));
  bool revoked = true;
  const std::string garbage = "\x30\x82\x01\x00 not a certificate";
  EXPECT_FALSE(Verify(garbage, &revoked));
  EXPECT_FALSE(revoked);
  // Counted before the null-input call below, so the single message belongs to the garbage bytes.
  EXPECT_EQ(log.Count("Unable to create certificate context (0x"), 1);
  EXPECT_FALSE(Platform_VerifyCertificateChain(nullptr, 0, true, &revoked));
}

// ---- Store folders -------------------------------------------------------------------

std::string DerOfPemFile(const std::string &path) {
  // The memory BIO reads straight from pem without copying, so the string must outlive it. Text
  // without a readable certificate yields an empty result, which the caller takes as a reason to
  // skip.
  std::string pem = ReadTextFile(path);
  BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert ? Der(cert.get()) : std::string();
}

// Creates every level of an absolute path: "/a/b/c" makes "/a", then "/a/b", then the whole path
// after the loop. The search starts at 1 to pass the leading slash. Results of mkdir are ignored,
// so existing folders are fine and repeated calls are harmless.
void MakeFolders(const std::string &path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0755);
  mkdir(path.c_str(), 0755);
}

// A fresh home (user base), a machine base and a test bundle holding one root,
// with a certificate for each role the folders can play.
class PlatformCertFolders : public ::testing::Test {
protected:
  PlatformCertFolders()
      : bundle_root_(MakeCert("Bundle Root", bundle_key_.get(), nullptr, nullptr, 1, true, -kDay, 30 * kDay)),
        folder_root_(MakeCert("Folder Root", root_key_.get(), nullptr, nullptr, 2, true, -kDay, 30 * kDay)),
        intermediate_(MakeCert("Folder CA", ca_key_.get(), folder_root_.get(), root_key_.get(), 3, true, -kDay, 30 * kDay)),
        bundle_leaf_(MakeCert("bundle leaf", leaf_key_.get(), bundle_root_.get(), bundle_key_.get(), 4, false, -kDay, kDay)),
        folder_leaf_(MakeCert("folder leaf", leaf_key_.get(), folder_root_.get(), root_key_.get(), 5, false, -kDay, kDay)),
        deep_leaf_(MakeCert("deep leaf", leaf_key_.get(), intermediate_.get(), ca_key_.get(), 6, false, -kDay, kDay)) {
    // The bundle, the variables and the machine directory are all in place before the closing
    // flush, so the first check of a test loads this fixture's setup and not that of an earlier
    // test.
    WriteTextFile(home_.Join("bundle.pem"), Pem(bundle_root_.get()));
    setenv("SSL_CERT_FILE", home_.Join("bundle.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", home_.Join("no-hashed-certificates").c_str(), 1);
    machine_ = home_.Join("machine");
    MakeFolders(machine_);
    Platform_SetCertificateMachineDirectory(machine_.c_str());
    Platform_FlushCertificateCache();
  }
  // Undoes the process-wide settings while home_ still exists. The flush comes last so that
  // nothing loaded from these folders carries over into the next test.
  ~PlatformCertFolders() override {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    Platform_SetCertificateMachineDirectory(nullptr);
    Platform_FlushCertificateCache();
  }

  // XDG_DATA_HOME must be set when this runs, because a std::string cannot be built from a null
  // pointer. The trailing slash matters: Folder appends its part directly.
  std::string UserBase() const { return std::string(getenv("XDG_DATA_HOME")) + "/"; }
  std::string MachineBase() const { return machine_ + "/"; }
  // For the machine base and "CA" this gives "<machine_>/Kavrel Works/certs/CA".
  static std::string Folder(const std::string &base, const char *store) {
    return base + "Kavrel Works/certs/" + store;
  }
  // Writes a file into a store folder (folders 0755, the file with mode);
  // flushed unless asked not to, so the next check reads it.
  std::string Put(const std::string &base, const char *store, const char *name,
                  const std::string &bytes, mode_t mode = 0644, bool flush = true) {
    std::string folder = Folder(base, store);
    MakeFolders(folder);
    std::string path = folder + "/" + name;
    WriteTextFile(path, bytes);
    // An explicit chmod makes the mode exact, whatever the umask left. It precedes the flush so
    // that a reload sees the final mode.
    chmod(path.c_str(), mode);
    if (flush) Platform_FlushCertificateCache();
    return path;
  }
  // Callers interested only in the verdict leave revoked out, and the flag then lands in a local
  // that is dropped.
  static bool Check(X509 *cert, bool *revoked = nullptr) {
    bool ignored = false;
    return Verify(Der(cert), revoked != nullptr ? revoked : &ignored);
  }

  static const long kDay = 86400;
  TempHome home_;
  std::string machine_;
  // Members are initialised in declaration order, and the constructor signs the certificates with
  // these keys, so the keys must stay above them. Among the certificates, each issuer likewise
  // comes before what it signs.
  Key bundle_key_ = NewKey(), root_key_ = NewKey(), ca_key_ = NewKey(), leaf_key_ = NewKey();
  Cert bundle_root_, folder_root_, intermediate_, bundle_leaf_, folder_leaf_, deep_leaf_;
};

// The folder root's leaf is refused before its file exists and again after it is removed. The
// second refusal also ensures that the machine pass cannot succeed through the user's file.
TEST_F(PlatformCertFolders, RootFoldersOfTheUserAndTheMachineAddAnchors) {
  EXPECT_TRUE(Check(bundle_leaf_.get()));
  EXPECT_FALSE(Check(folder_leaf_.get()));
  for (bool machine : {false, true}) {
    SCOPED_TRACE(machine ? "machine" : "user");
    std::string path = Put(machine ? MachineBase() : UserBase(), "ROOT", "root.crt", Der(folder_root_.get()));
    EXPECT_TRUE(Check(folder_leaf_.get()));
    EXPECT_TRUE(Check(folder_root_.get()));
    EXPECT_TRUE(Check(bundle_leaf_.get())); // the bundle stays trusted beside the folders
    unlink(path.c_str());
    Platform_FlushCertificateCache();
    EXPECT_FALSE(Check(folder_leaf_.get()));
  }
}

TEST_F(PlatformCertFolders, CaFoldersAddIntermediatesAndRevocationListsButNoAnchors) {
  // This leaf shares its issuer with deep_leaf_ but has serial 66 instead of 6, so a list naming
  // 66 must refuse one and leave the other.
  Cert revoked_leaf = MakeCert("revoked leaf", leaf_key_.get(), intermediate_.get(), ca_key_.get(), 66, false, -kDay, kDay);
  Put(UserBase(), "ROOT", "root.pem", Pem(folder_root_.get()));
  EXPECT_FALSE(Check(deep_leaf_.get())); // its issuer is unknown
  // The root lies under the user base and the intermediate under the machine base, so this chain
  // is complete only if both bases are combined.
  Put(MachineBase(), "CA", "ca.der", Der(intermediate_.get()));
  EXPECT_TRUE(Check(deep_leaf_.get()));
  bool revoked = true;
  // Accepted before the list is added, so the later refusal can come only from the list.
  EXPECT_TRUE(Check(revoked_leaf.get(), &revoked));
  EXPECT_FALSE(revoked);
  Put(UserBase(), "CA", "ca.crl", RevocationList(intermediate_.get(), ca_key_.get(), 66));
  EXPECT_FALSE(Check(revoked_leaf.get(), &revoked));
  EXPECT_TRUE(revoked);
  EXPECT_TRUE(Check(deep_leaf_.get()));
  // An intermediate in a CA folder is no anchor by itself.
  std::string root_file = Folder(UserBase(), "ROOT") + "/root.pem";
  unlink(root_file.c_str());
  Platform_FlushCertificateCache();
  EXPECT_FALSE(Check(deep_leaf_.get()));
}

TEST_F(PlatformCertFolders, DisallowedCertificatesAreRefused) {
  // The pointers borrow from the fixture's certificates, which outlive the table.
  struct Case {
    const char *name;
    X509 *disallowed;
    X509 *checked;
    bool revoked; // the check's own certificate is the disallowed one
  };
  // With the root and the intermediate installed, every checked certificate passes at first, so
  // each refusal below is due to the Disallowed file.
  Put(UserBase(), "ROOT", "root.pem", Pem(folder_root_.get()));
  Put(UserBase(), "CA", "ca.pem", Pem(intermediate_.get()));
  // The flag separates two refusals: a disallowed leaf is reported as revoked, while a disallowed
  // certificate further up the chain refuses the leaf with the flag false.
  const Case cases[] = {
      {"a disallowed leaf", bundle_leaf_.get(), bundle_leaf_.get(), true},
      {"a disallowed intermediate", intermediate_.get(), deep_leaf_.get(), false},
      {"a disallowed bundle root", bundle_root_.get(), bundle_leaf_.get(), false},
      {"a disallowed folder root", folder_root_.get(), folder_leaf_.get(), false},
  };
  for (bool machine : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (machine ? " (machine)" : " (user)"));
      EXPECT_TRUE(Check(c.checked));
      std::string path = Put(machine ? MachineBase() : UserBase(), "Disallowed", "bad.crt", Der(c.disallowed));
      // Preset to the opposite of the expected value, so a call that left the flag alone would
      // fail the comparison.
      bool revoked = !c.revoked;
      EXPECT_FALSE(Check(c.checked, &revoked));
      EXPECT_EQ(revoked, c.revoked);
      // Removing the file restores the starting state, which the EXPECT_TRUE of the next round
      // depends on.
      unlink(path.c_str());
      Platform_FlushCertificateCache();
    }
  }
}

// The tolerance for dates shown with the bundle holds for anchors from a folder too: one leaf
// ended 30 days ago, the other starts in 30 days.
TEST_F(PlatformCertFolders, ExpiredAndNotYetValidCertificatesOfAFolderRootPass) {
  Put(UserBase(), "ROOT", "root.pem", Pem(folder_root_.get()));
  Cert expired = MakeCert("expired", leaf_key_.get(), folder_root_.get(), root_key_.get(), 20, false, -90 * kDay, -30 * kDay);
  Cert early = MakeCert("early", leaf_key_.get(), folder_root_.get(), root_key_.get(), 21, false, 30 * kDay, 90 * kDay);
  EXPECT_TRUE(Check(expired.get()));
  EXPECT_TRUE(Check(early.get()));
}

TEST_F(PlatformCertFolders, JunkAndFilesOverOneMebibyteAreSkipped) {
  Key other_key = NewKey();
  Cert big_root = MakeCert("Big Root", other_key.get(), nullptr, nullptr, 30, true, -kDay, kDay);
  Cert big_leaf = MakeCert("big leaf", leaf_key_.get(), big_root.get(), other_key.get(), 31, false, -kDay, kDay);
  std::string root_der = Der(folder_root_.get());
  // Newlines after the END line leave the PEM itself valid, so only the size can rule the file
  // out: 1048576 bytes of padding plus the certificate is over the limit.
  std::string padding(1024 * 1024, '\n');
  LogCapture log(home_.Join("certs.log"));
  Put(UserBase(), "ROOT", "a-junk.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
  Put(UserBase(), "ROOT", "b-noise.bin", std::string("\x30\x82\xff\xff garbage", 12));
  Put(UserBase(), "ROOT", "c-truncated.der", root_der.substr(0, root_der.size() / 2));
  Put(UserBase(), "ROOT", "d-empty.crt", "");
  Put(UserBase(), "ROOT", "e-big.pem", Pem(big_root.get()) + padding);
  Put(UserBase(), "CA", "junk.txt", "hello");
  Put(UserBase(), "Disallowed", "junk.txt", std::string(2 * 1024 * 1024, 'x'));
  MakeFolders(Folder(UserBase(), "ROOT") + "/a-subfolder");
  Put(UserBase(), "ROOT", "z-good.pem", Pem(folder_root_.get()));
  EXPECT_TRUE(Check(folder_leaf_.get()));  // the good file after the junk still counts
  EXPECT_FALSE(Check(big_leaf.get()));     // its root sits in a file over 1 MiB
  EXPECT_TRUE(Check(bundle_leaf_.get()));  // the junk in Disallowed refuses nothing
  // Lower bounds, since a reload during the checks would log the same files again. The two
  // oversized files are e-big.pem and the 2 MiB junk.txt in Disallowed.
  EXPECT_GE(log.Count("Skipping file without certificates"), 3);
  EXPECT_GE(log.Count("Skipping certificate file of"), 2);
  // A file of exactly 1 MiB is still read.
  std::string pem = Pem(big_root.get());
  // The padding fills the file up to 1048576 bytes in total, which shows that the limit is
  // inclusive. Using the same name replaces the oversized file.
  Put(UserBase(), "ROOT", "e-big.pem", pem + std::string(1024 * 1024 - pem.size(), '\n'));
  EXPECT_TRUE(Check(big_leaf.get()));
}

TEST_F(PlatformCertFolders, FoldersAndFilesWritableByOthersAreSkipped) {
  std::string file = Put(UserBase(), "ROOT", "root.pem", Pem(folder_root_.get()));
  std::string root_folder = Folder(UserBase(), "ROOT");
  struct Case {
    std::string path;
    mode_t loose, kept;
  };
  // Write permission for the group (0775, 0664) is refused just like write permission for others
  // (0757). The rule covers the file, its store folder and the two folders above it.
  const Case cases[] = {
      {root_folder, 0777, 0755},
      {root_folder, 0775, 0755},
      {UserBase() + "Kavrel Works/certs", 0757, 0755},
      {UserBase() + "Kavrel Works", 0777, 0755},
      {file, 0666, 0644},
      {file, 0664, 0644},
  };
  LogCapture log(home_.Join("certs.log"));
  for (const Case &c : cases) {
    // The mode appears in decimal in the trace: 0777 reads as 511.
    SCOPED_TRACE(c.path + " " + std::to_string(c.loose));
    ASSERT_EQ(chmod(c.path.c_str(), c.loose), 0);
    Platform_FlushCertificateCache();
    EXPECT_FALSE(Check(folder_leaf_.get()));
    // Going back to the tight mode and passing again shows that the mode alone caused the refusal,
    // and prepares the next case.
    ASSERT_EQ(chmod(c.path.c_str(), c.kept), 0);
    Platform_FlushCertificateCache();
    EXPECT_TRUE(Check(folder_leaf_.get()));
  }
  // Six cases, each reloaded once in its loose state, give at least one message apiece.
  EXPECT_GE(log.Count("writable by others"), 6);
}

TEST_F(PlatformCertFolders, LinksInTheFoldersAreNotFollowed) {
  WriteTextFile(home_.Join("elsewhere.pem"), Pem(folder_root_.get()));
  MakeFolders(Folder(UserBase(), "ROOT"));
  // The target is a regular file with a root that would be trusted if it were read, so the refusal
  // can come only from the link.
  ASSERT_EQ(symlink(home_.Join("elsewhere.pem").c_str(), (Folder(UserBase(), "ROOT") + "/link.pem").c_str()), 0);
  Platform_FlushCertificateCache();
  EXPECT_FALSE(Check(folder_leaf_.get()));
  // A store folder that is a link is not read either.
  MakeFolders(home_.Join("other/ROOT"));
  WriteTextFile(home_.Join("other/ROOT/root.pem"), Pem(folder_root_.get()));
  MakeFolders(MachineBase() + "Kavrel Works/certs");
  // Only the last component is a link; the folders above it are real, and the file behind it holds
  // the same root.
  ASSERT_EQ(symlink(home_.Join("other/ROOT").c_str(), Folder(MachineBase(), "ROOT").c_str()), 0);
  Platform_FlushCertificateCache();
  EXPECT_FALSE(Check(folder_leaf_.get()));
}

// CI runs as root, so this process counts as elevated: the user's folders and
// the machine's count only where root owns them.
TEST_F(PlatformCertFolders, AnElevatedProcessReadsOnlyRootOwnedFoldersAndFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const uid_t kNobody = 65534;
  LogCapture log(home_.Join("certs.log"));
  for (bool machine : {false, true}) {
    SCOPED_TRACE(machine ? "machine" : "user");
    std::string base = machine ? MachineBase() : UserBase();
    std::string file = Put(base, "ROOT", "root.pem", Pem(folder_root_.get()));
    std::string folder = Folder(base, "ROOT");
    for (const std::string &path : {folder, base + "Kavrel Works", file}) {
      SCOPED_TRACE(path);
      // Checked before every change of owner, so each refusal is tied to the single path altered
      // in that round.
      EXPECT_TRUE(Check(folder_leaf_.get()));
      ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
      Platform_FlushCertificateCache();
      EXPECT_FALSE(Check(folder_leaf_.get()));
      ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
      Platform_FlushCertificateCache();
    }
    // Without this the user's copy would still anchor the leaf during the machine pass, and its
    // refusals would not occur.
    unlink(file.c_str());
  }
  // Two bases with three paths each make six refusals, each logged at least once.
  EXPECT_GE(log.Count("not owned by root"), 6);
}

TEST_F(PlatformCertFolders, ChangesInTheFoldersAreSeenWithoutAFlush) {
  // This first check loads the stores without the root, so the later success needs a reload that
  // nobody asked for.
  EXPECT_FALSE(Check(folder_leaf_.get()));
  std::string file = Put(UserBase(), "ROOT", "root.pem", Pem(folder_root_.get()), 0644, false);
  // The folders are looked at again at most once a second.
  usleep(1100 * 1000);
  EXPECT_TRUE(Check(folder_leaf_.get()));
  Put(UserBase(), "Disallowed", "leaf.pem", Pem(folder_leaf_.get()), 0644, false);
  usleep(1100 * 1000);
  bool revoked = false;
  EXPECT_FALSE(Check(folder_leaf_.get(), &revoked));
  // The disallowed file holds the checked leaf itself, hence the revoked flag and not just a
  // refusal.
  EXPECT_TRUE(revoked);
}

// The intermediate being rewritten belongs to neither checked chain, so the right answer stays the
// same through every reload and any deviation counts as wrong.
TEST_F(PlatformCertFolders, ChecksFromSeveralThreadsWhileTheStoresAreReloaded) {
  Put(UserBase(), "ROOT", "root.pem", Pem(folder_root_.get()));
  std::string leaf = Der(folder_leaf_.get()), other = Der(bundle_leaf_.get());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // The thread number is captured by value because the loop goes on changing it. Everything else
    // is by reference, so the threads must be joined before these locals go out of scope. Even
    // threads check the leaf of the folder root, odd ones that of the bundle root.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; i++) {
        bool revoked = false;
        if (!Verify(t % 2 == 0 ? leaf : other, &revoked) || revoked) wrong++;
      }
    });
  }
  for (int i = 0; i < 50; i++) {
    // Put flushes too, so 50 rounds cause 100 flushes against 400 checks in the four threads.
    Put(MachineBase(), "CA", "ca.pem", Pem(intermediate_.get()));
    Platform_FlushCertificateCache();
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A process that is not elevated reads the user's folders whoever owns them
// (the mode still counts), and the machine's only where root owns them: the
// check runs in a child dropped to an unprivileged user.
TEST_F(PlatformCertFolders, AProcessThatIsNotElevatedReadsItsOwnFolders) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  const uid_t kNobody = 65534;
  std::string user_file = Put(UserBase(), "ROOT", "root.pem", Pem(folder_root_.get()));
  std::string machine_file = Put(MachineBase(), "CA", "ca.pem", Pem(intermediate_.get()));
  // The child must reach the temporary home (its parent is the shared
  // temporary folder, left as it is) and the bundle.
  for (const std::string &path : {home_.path(), home_.Join(".local"), home_.Join(".local/share")})
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  ASSERT_EQ(chmod(home_.Join("bundle.pem").c_str(), 0644), 0);
  // The store folders and files now belong to the unprivileged user: the user's whole chain from
  // "Kavrel Works" down, but of the machine's only the CA folder and its file.
  for (const std::string &path :
       {UserBase() + "Kavrel Works", UserBase() + "Kavrel Works/certs", Folder(UserBase(), "ROOT"),
        user_file, Folder(MachineBase(), "CA"), machine_file})
    ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  Platform_FlushCertificateCache();
  // As root (elevated) none of them counts.
  EXPECT_FALSE(Check(folder_leaf_.get()));
  std::string leaf = Der(folder_leaf_.get()), deep = Der(deep_leaf_.get());
  // The child reports through its exit code: 10 if dropping privileges failed, 1 if the user's
  // root did not count, 2 if the machine's CA folder did.
  ChildResult child = RunInChild([&] {
    // The group goes first, because after setuid the process no longer has the right to change it.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 10;
    // Stores loaded while still root would carry the elevated verdict, so they are discarded after
    // the drop.
    Platform_FlushCertificateCache();
    bool revoked = false;
    if (!Verify(leaf, &revoked)) return 1; // the user's own root counts
    // The root of this chain was accepted just above, so a refusal here comes down to the
    // intermediate in the machine's folder.
    if (Verify(deep, &revoked)) return 2;  // the machine's CA folder is not root's
    return 0;
  });
  // The code is meaningful only if the child ended by exiting, so that is asserted first.
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(child.code, 0);
}

// The system bundle itself: with no SSL_CERT_FILE the default paths hold
// Debian's ca-certificates, whose roots are trusted as they are.
TEST(PlatformCertificateChain, ARealDebianRootPasses) {
  TempHome home;
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  // Discards stores loaded under other settings, so that the check below uses the default paths.
  Platform_FlushCertificateCache();
  std::string der = DerOfPemFile("/etc/ssl/certs/ISRG_Root_X1.pem");
  if (der.empty()) GTEST_SKIP() << "ca-certificates is not installed";
  bool revoked = true;
  // The root is itself the certificate being checked, with no leaf below it, as in the "the root
  // itself" case of the first test.
  EXPECT_TRUE(Verify(der, &revoked));
  EXPECT_FALSE(revoked);
}
} // namespace

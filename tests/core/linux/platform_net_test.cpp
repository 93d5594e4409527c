#include "core/linux/platform.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"

namespace {

// ---- Socket owners -------------------------------------------------------------------

typedef bool (*OwnerLookup)(uint32_t, uint16_t, uint32_t *);

struct Strategy {
  const char *name;
  OwnerLookup lookup;
};

const Strategy kStrategies[] = {
    {"both", Platform_GetSocketOwnerProcessId},
    {"netlink", Platform_GetSocketOwnerProcessIdTable2},
    {"proc", Platform_GetSocketOwnerProcessIdProcTable},
};

int ListenOnLoopback(uint16_t *port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
      listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
    return -1;
  *port = ntohs(address.sin_port);
  return fd;
}

// A child process that connects to our listener and waits until killed: the
// connection's far end is the child's socket, as a local web endpoint sees it.
struct ConnectedChild {
  pid_t pid = -1;
  int accepted = -1;
  uint16_t child_port = 0;

  explicit ConnectedChild(uint16_t server_port) {
    pid = fork();
    if (pid == 0) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in server = {};
      server.sin_family = AF_INET;
      server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      server.sin_port = htons(server_port);
      if (connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof(server)) != 0) _exit(1);
      for (;;) pause();
    }
  }
  ~ConnectedChild() {
    if (accepted >= 0) close(accepted);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  bool Accept(int listener) {
    sockaddr_in peer = {};
    socklen_t length = sizeof(peer);
    accepted = accept(listener, reinterpret_cast<sockaddr *>(&peer), &length);
    child_port = ntohs(peer.sin_port);
    return accepted >= 0;
  }
};

TEST(PlatformSocketOwner, FindsTheOwnerOfAListenerAndOfTheFarEndOfAConnection) {
  uint16_t port = 0;
  int listener = ListenOnLoopback(&port);
  ASSERT_GE(listener, 0);
  ConnectedChild child(port);
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(child.Accept(listener));
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  for (const Strategy &strategy : kStrategies) {
    SCOPED_TRACE(strategy.name);
    uint32_t pid = 0;
    EXPECT_TRUE(strategy.lookup(loopback, port, &pid));
    EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));
    pid = 0;
    EXPECT_TRUE(strategy.lookup(loopback, child.child_port, &pid));
    EXPECT_EQ(pid, static_cast<uint32_t>(child.pid));
  }
  close(listener);
}

TEST(PlatformSocketOwner, AnEndpointNobodyOwnsGivesFalseAndZero) {
  uint16_t port = 0;
  int listener = ListenOnLoopback(&port);
  ASSERT_GE(listener, 0);
  close(listener); // the port is free again
  for (const Strategy &strategy : kStrategies) {
    SCOPED_TRACE(strategy.name);
    uint32_t pid = 0;
    EXPECT_FALSE(strategy.lookup(htonl(INADDR_LOOPBACK), port, &pid));
    EXPECT_EQ(pid, 0u);
  }
  // The same port on another address is another endpoint.
  listener = ListenOnLoopback(&port);
  ASSERT_GE(listener, 0);
  uint32_t pid = 0;
  EXPECT_FALSE(Platform_GetSocketOwnerProcessId(inet_addr("127.0.0.2"), port, &pid));
  EXPECT_EQ(pid, 0u);
  close(listener);
}

// ---- Certificate chains --------------------------------------------------------------

struct KeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
  void operator()(X509 *x) const { X509_free(x); }
  void operator()(X509_CRL *c) const { X509_CRL_free(c); }
};
typedef std::unique_ptr<EVP_PKEY, KeyFree> Key;
typedef std::unique_ptr<X509, KeyFree> Cert;

Key NewKey() { return Key(EVP_EC_gen("P-256")); }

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
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_NAME *name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>(subject), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after);
  X509_set_pubkey(cert.get(), key);
  X509 *signer = issuer ? issuer : cert.get();
  AddExtension(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

std::string Der(X509 *cert) {
  unsigned char *bytes = nullptr;
  int length = i2d_X509(cert, &bytes);
  std::string der(reinterpret_cast<char *>(bytes), static_cast<size_t>(length));
  OPENSSL_free(bytes);
  return der;
}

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
  X509_CRL_set_version(crl.get(), 1);
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer));
  ASN1_TIME *now = X509_gmtime_adj(nullptr, -60);
  ASN1_TIME *next = X509_gmtime_adj(nullptr, 86400);
  X509_CRL_set1_lastUpdate(crl.get(), now);
  X509_CRL_set1_nextUpdate(crl.get(), next);
  X509_REVOKED *entry = X509_REVOKED_new();
  ASN1_INTEGER *number = ASN1_INTEGER_new();
  ASN1_INTEGER_set(number, serial);
  X509_REVOKED_set_serialNumber(entry, number);
  X509_REVOKED_set_revocationDate(entry, now);
  X509_CRL_add0_revoked(crl.get(), entry);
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
  explicit TrustStore(const std::string &bundle) {
    WriteTextFile(home_.Join("bundle.pem"), bundle);
    setenv("SSL_CERT_FILE", home_.Join("bundle.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", home_.path().c_str(), 1); // no hashed certificates there
  }
  ~TrustStore() {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }

private:
  TempHome home_;
};

bool Verify(const std::string &der, bool *revoked) {
  return Platform_VerifyCertificateChain(reinterpret_cast<const uint8_t *>(der.data()),
                                         static_cast<int32_t>(der.size()), false, revoked);
}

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
    bool revoked = true;
    EXPECT_EQ(Verify(Der(c.cert.get()), &revoked), c.trusted);
    EXPECT_FALSE(revoked);
  }
}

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
  EXPECT_EQ(log.Count("Unable to create certificate context (0x"), 1);
  EXPECT_FALSE(Platform_VerifyCertificateChain(nullptr, 0, true, &revoked));
}

} // namespace

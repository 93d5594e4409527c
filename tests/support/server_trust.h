// The test CA of a test's local HTTPS servers as the store WebGet checks
// servers against: it trusts the CA itself and every certificate the CA's key
// signed. Installed while the object lives; WebGet then has no store again.
#pragma once

#include <string>

struct CertStore;
struct X509;

class ServerTrust {
public:
  // ca_pem: a PEM file holding the CA certificate. Requires WebGet_Init.
  explicit ServerTrust(const std::string &ca_pem);
  ~ServerTrust();
  ServerTrust(const ServerTrust &) = delete;
  ServerTrust &operator=(const ServerTrust &) = delete;
  // The CA loaded and the store installed.
  bool ok() const { return ok_; }
  CertStore *get() const { return store_; }
  // Counts questions the store answered (chain walks that reached it).
  int asked() const { return asked_; }

  // Makes WebGet count store references with the store layer's functions.
  static void UseStoreReferences();

private:
  static bool Verify(CertStore *, void *user, X509 *cert, bool *rejected);

  CertStore *store_ = nullptr;
  X509 *ca_ = nullptr;
  bool ok_ = false;
  int asked_ = 0;
};

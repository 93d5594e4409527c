// Throw-away certificate hierarchies for the chain, PKCS#7 and signature
// tests, made by python3-cryptography: any issuer (loops included), key type,
// digest, extensions and validity, written as PEM and DER files with their
// keys.
#pragma once

#include <string>
#include <vector>

struct CertStore;
struct X509;

struct PkiCert {
  std::string name = {}; // file stem in the folder
  std::string issuer = {};// name of the issuing entry; empty: self-signed
  std::string cn = {};   // subject common name; empty: the name
  std::string key = "rsa2048"; // "rsa2048", "p256", "p384"
  std::string hash = "sha256"; // "sha1", "sha256", "sha384", "md5"
  int ca = -1;           // basicConstraints cA: -1 no extension, 0 false, 1 true
  std::string key_usage = {};// comma list of python names ("digital_signature,key_cert_sign"); empty: none
  std::string eku = {};  // comma list of dotted OIDs; empty: no extension
  bool expired = false;  // validity ended a year ago
  bool version1 = false; // a version 1 certificate (no extensions)
};

// Writes dir/<name>.pem, .der and .key (PKCS#8 PEM) for each entry. Keys of
// the same name are made once per folder, so entries may name each other.
bool Pki_Generate(const std::string &dir, const std::vector<PkiCert> &certs);

// A store that trusts the certificates whose DER it was given and answers a
// final refusal for those marked rejected. The record is the handle.
class TrustStore {
public:
  TrustStore();
  ~TrustStore();
  TrustStore(const TrustStore &) = delete;
  TrustStore &operator=(const TrustStore &) = delete;
  void Trust(const std::string &der) { trusted_.push_back(der); }
  void Reject(const std::string &der) { rejected_.push_back(der); }
  CertStore *get() const { return store_; }
  int asked() const { return asked_; }

private:
  static bool Verify(CertStore *store, void *user, X509 *cert, bool *rejected);
  CertStore *store_;
  std::vector<std::string> trusted_;
  std::vector<std::string> rejected_;
  int asked_ = 0;
};

// Throw-away certificate hierarchies for the chain, PKCS#7 and signature
// tests, made by python3-cryptography: any issuer (loops included), key type,
// digest, extensions and validity, written as PEM and DER files with their
// keys.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct CertStore;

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
  // The store's answer for a certificate's DER (counts as one question).
  bool Answer(const std::string &der, bool *rejected);
  // Runs (when set) on the asking thread before each answer: a test holds a
  // check on its worker thread there.
  std::function<void()> on_ask;

private:
  CertStore *store_;
  std::vector<std::string> trusted_;
  std::vector<std::string> rejected_;
  int asked_ = 0;
};

// A hand-made CMS SignedData for cases the tools will not write. The
// signer's key and certificate come from a Pki_Generate folder.
struct CmsSpec {
  std::string signer = {};         // entry name: its key signs, its issuer and serial name it
  std::vector<std::string> certs = {};// entry names carried in the set, in order
  std::string digest = "sha256";   // digestAlgorithm
  std::string content = {};        // the signed content (detached unless embedded)
  bool embedded = false;           // content carried as eContent
  bool attributes = true;          // signed attributes present
  std::string content_type = "1.2.840.113549.1.7.1"; // eContentType
  std::string attribute_type = {}; // contentType attribute; empty: the eContentType
  std::string message_digest = {}; // messageDigest bytes; empty: the content's digest
  bool crls = false;               // a [1] element before the signer infos
  bool bad_first_signer = false;   // a second, valid signer after a broken first one
  bool second_signer = false;      // a broken second signer after the valid one
};
// DER of the SignedData ContentInfo; empty when python failed.
std::string Cms_Build(const std::string &dir, const CmsSpec &spec);

// Signs the bytes of input with "openssl cms -sign -binary -outform DER"
// (detached) by the entry signer of dir, carrying the entries certs, and
// writes output: the input, the CMS, the 12-byte descriptor and the
// kernel-module marker. extra goes to openssl cms ("-noattr", "-md", ...).
bool Pki_AppendSignature(const std::string &dir, const std::string &input,
                         const std::string &output, const std::string &signer,
                         const std::vector<std::string> &certs,
                         const std::vector<std::string> &extra = {});
// The trailer for a CMS of length bytes, descriptor and marker.
std::string Pki_SignatureTrailer(uint32_t length);

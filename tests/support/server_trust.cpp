/*
 * Sets up a certificate store whose answers come from callbacks and installs it in WebGet for the
 * lifetime of a ServerTrust. The constructor loads one CA from a PEM file, and Verify compares
 * each certificate it is asked about with that CA. The callbacks carry a pointer to the object,
 * which therefore must outlive their use.
 */
#include "tests/support/server_trust.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/certstorei.h"
#include "core/webget.h"
#include "core/x509.h"

namespace {

// Together with DropStore this leaves references uncounted: the ServerTrust alone owns the store
// and frees it in its destructor.
CertStore *KeepStore(CertStore *store, void *) { return store; }
void DropStore(CertStore **, void *) {}
bool NoKey(CertStore *, void *, Dictionary *, CryptAsymmetric **, bool *) { return false; }

} // namespace

void ServerTrust::UseStoreReferences() {
  // Static because WebGet is given its address, not a temporary.
  static const WebGetCertStoreFunctions functions = {&CertStore_AddRef, &CertStore_Release,
                                                     nullptr};
  WebGet_SetCertStoreFunctions(&functions);
}

ServerTrust::ServerTrust(const std::string &ca_pem) : store_(CertStore_Create()) {
  CertStore_SetAddRef(store_, this, KeepStore);
  CertStore_SetRelease(store_, this, DropStore);
  CertStore_SetVerifyCertificate(store_, this, &ServerTrust::Verify);
  CertStore_SetFindKey(store_, this, NoKey);
  std::ifstream in(ca_pem);
  std::stringstream text;
  text << in.rdbuf();
  std::string pem = text.str();
  ca_ = X509_Create();
  UseStoreReferences();
  // A file that is missing or empty gives an empty string, so ok_ stays false and the store is not
  // installed.
  ok_ = !pem.empty() && X509_ParsePem(ca_, pem.data(), static_cast<int32_t>(pem.size())) &&
        WebGet_SetServerCertStore(store_);
}

ServerTrust::~ServerTrust() {
  // Uninstalled before the CA and the store are freed, as Verify reads both through WebGet's
  // calls.
  WebGet_SetServerCertStore(nullptr);
  X509_Release(&ca_);
  CertStore_Free(&store_);
}

bool ServerTrust::Verify(CertStore *, void *user, X509 *cert, bool *rejected) {
  auto *self = static_cast<ServerTrust *>(user);
  self->asked_++;
  *rejected = false;
  const uint8_t *a = nullptr, *b = nullptr;
  int32_t a_length = 0, b_length = 0;
  // Equal DER bytes accept the CA itself; any other certificate must pass both the issuer check
  // and the signature check below.
  if (X509_GetDer(cert, &a, &a_length) && X509_GetDer(self->ca_, &b, &b_length) &&
      a_length == b_length && std::equal(a, a + a_length, b))
    return true;
  return X509_IsIssuedBy(cert, self->ca_) && X509_VerifyIssued(self->ca_, cert);
}

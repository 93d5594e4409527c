// The peer chain of a handshake, taken from OpenSSL's verification step.
#include "core/linux/platform-tls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <vector>

namespace {

struct Verifier {
  PlatformTlsVerifyFunc function;
  void *user;
};

void FreeVerifier(void *, void *pointer, CRYPTO_EX_DATA *, int, long, void *) {
  delete static_cast<Verifier *>(pointer);
}

int VerifierIndex() {
  // First use happens under the HTTP library's connect, which may run on
  // more than one thread: a function-local static is initialised once.
  static const int index =
      SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeVerifier);
  return index;
}

// Serialises one certificate; false when it does not encode.
bool AppendDer(X509 *cert, std::vector<std::vector<uint8_t>> *out) {
  int length = i2d_X509(cert, nullptr);
  if (length <= 0) return false;
  std::vector<uint8_t> der(static_cast<size_t>(length));
  uint8_t *cursor = der.data();
  if (i2d_X509(cert, &cursor) != length) return false;
  out->push_back(std::move(der));
  return true;
}

int OnVerify(X509_STORE_CTX *context, void *arg) {
  auto *verifier = static_cast<Verifier *>(arg);
  std::vector<std::vector<uint8_t>> ders;
  bool encoded = true;
  // The untrusted set is the chain as the server sent it, leaf first; a
  // server that sent nothing gives an empty set and is refused below.
  STACK_OF(X509) *sent = X509_STORE_CTX_get0_untrusted(context);
  int count = sent != nullptr ? sk_X509_num(sent) : 0;
  if (count == 0 && X509_STORE_CTX_get0_cert(context) != nullptr)
    encoded = AppendDer(X509_STORE_CTX_get0_cert(context), &ders);
  for (int i = 0; i < count && encoded; i++) encoded = AppendDer(sk_X509_value(sent, i), &ders);
  std::vector<const uint8_t *> pointers;
  std::vector<int32_t> lengths;
  for (const std::vector<uint8_t> &der : ders) {
    pointers.push_back(der.data());
    lengths.push_back(static_cast<int32_t>(der.size()));
  }
  bool passed = encoded && verifier != nullptr && verifier->function != nullptr &&
                verifier->function(verifier->user, pointers.data(), lengths.data(),
                                   static_cast<int32_t>(ders.size()));
  X509_STORE_CTX_set_error(context, passed ? X509_V_OK : X509_V_ERR_APPLICATION_VERIFICATION);
  return passed ? 1 : 0;
}

} // namespace

bool PlatformTls_SetPeerVerifier(void *ssl_context, PlatformTlsVerifyFunc function, void *user) {
  auto *context = static_cast<SSL_CTX *>(ssl_context);
  if (context == nullptr || function == nullptr) return false;
  int index = VerifierIndex();
  if (index < 0) return false;
  auto *verifier = new Verifier{function, user};
  // The context owns the record from here; freed with the context.
  if (SSL_CTX_set_ex_data(context, index, verifier) != 1) {
    delete verifier;
    return false;
  }
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
  // The handshake fails whatever the HTTP library's verify setting is.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(context, &OnVerify, verifier);
  return true;
}

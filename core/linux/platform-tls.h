// The TLS library's side of the server check: the HTTP library hands each new
// connection's TLS context to us, and the peer chain the server sent is given
// to the caller's function as DER, inside the handshake, before any request
// byte is written. The function's false fails the handshake.
#pragma once

#include <cstdint>

// ders[i], lengths[i]: the certificates as the server sent them, leaf first.
typedef bool (*PlatformTlsVerifyFunc)(void *user, const uint8_t *const *ders,
                                      const int32_t *lengths, int32_t count);

// ssl_context: the TLS library's context of one connection (what the HTTP
// library passes to its context hook). Replaces the library's own chain
// verification by function; renegotiation is refused, so the check runs once
// per connection, while its owner is the transfer that opened it.
bool PlatformTls_SetPeerVerifier(void *ssl_context, PlatformTlsVerifyFunc function, void *user);

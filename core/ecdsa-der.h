// The two DER shapes ECDSA reads: the signature SEQUENCE { r, s } and the
// head of an ECPrivateKey. Both hand back views into the caller's bytes.
#pragma once

#include <cstdint>

// SEQUENCE of exactly two INTEGERs and nothing after it; r and s are their
// contents without leading zero bytes.
bool EcdsaDer_ReadSignature(const uint8_t *der, int32_t length, const uint8_t **r,
                            int32_t *r_length, const uint8_t **s, int32_t *s_length);
// SEQUENCE { INTEGER 1, OCTET STRING key, ... }: the key's octets.
bool EcdsaDer_ReadPrivateKey(const uint8_t *der, int32_t length, const uint8_t **key,
                             int32_t *key_length);

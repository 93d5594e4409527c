// ECDSA over the named curves of core/ec, behind the "ECDSA" key record:
// public points and private keys in, DER signatures checked and made.
// Verification works on public data; signing runs the same steps whatever
// the secret's bits and zeroes its temporaries.
#pragma once

#include <cstdint>

#include "core/bigint.h"
#include "core/cryptasymmetric.h"
#include "core/ec.h"

constexpr uint32_t ECDSA_CLASS_ID = 0x0f4213ba;
// The largest DER signature Ecdsa_Sign writes (secp521r1) plus its margin.
constexpr int32_t ECDSA_MAX_SIGNATURE_SIZE = 141;

struct Ecdsa {
  uint32_t ClassId;
  EC *Curve;             // empty until SetCurve loads a named curve
  BigInt *D;             // private key
  ECPoint Q;             // public point
  uint8_t HasPrivateKey; // result of the last private-key import
};

extern const CryptAsymmetricInterface Ecdsa_Interface;

Ecdsa *Ecdsa_Create();
// Resets, frees the curve, d, Q and the state; clears *state.
void Ecdsa_Delete(Ecdsa **state);
bool Ecdsa_SetCurve(Ecdsa *state, const char *oid);
bool Ecdsa_HasPrivateKey(Ecdsa *state);
// An ECPrivateKey (RFC 5915): version 1 and the private key octets; the
// curve and public key members are not read.
bool Ecdsa_ImportPrivateKey(Ecdsa *state, const uint8_t *der, int32_t length);
// A SEC 1 point, checked on the curve set before.
bool Ecdsa_ImportPublicKey(Ecdsa *state, const uint8_t *bytes, int32_t length);
bool Ecdsa_SetPublicKeyComponents(Ecdsa *state, BigInt *x, BigInt *y);
// A DER signature over the digest; *out_length is 0 on failure. The buffer
// must hold the curve's largest signature plus 2 (ECDSA_MAX_SIGNATURE_SIZE
// suffices for every curve).
bool Ecdsa_Sign(Ecdsa *state, const uint8_t *digest, int32_t digest_size, uint8_t *out,
                int32_t max_signature_size, int32_t *out_length);
// A DER SEQUENCE of r and s, both in [1, n-1]; the mode is ignored.
bool Ecdsa_Verify(Ecdsa *state, const uint8_t *digest, int32_t digest_size,
                  const uint8_t *signature, int32_t signature_length, int32_t mode);
// Clears the curve, zeroes d and Q and the private-key flag.
bool Ecdsa_Reset(Ecdsa *state);

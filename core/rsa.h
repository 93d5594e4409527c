// RSA behind the public-key record "RSA": key import from DER (RSAPublicKey,
// SubjectPublicKeyInfo, RSAPrivateKey, PKCS#8) or from the two components of
// a JSON Web Key, PKCS#1 v1.5 signature verification (what the program
// uses), and PKCS#1 v1.5 signing and encryption, which complete the record.
// All arithmetic is BigInt with a modulus context for n.
#pragma once

#include <cstdint>

#include "core/bigint.h"
#include "core/cryptasymmetric.h"

constexpr uint32_t RSA_CLASS_ID = 0x8f84840d;
constexpr char RSA_OID[] = "1.2.840.113549.1.1.1";
// Moduli above this are refused at import: the verification block is 1024 bytes.
constexpr int32_t RSA_MAX_MODULUS_BITS = 8192;

// The record "RSA": every slot filled; SetCurve always succeeds.
extern const CryptAsymmetricInterface Rsa_Interface;

// One key. A small plain record: class id first, no reference count.
struct Rsa {
  uint32_t ClassId;
  BigInt *n;                 // modulus; zero until a key is imported
  BigIntModContext *context; // built from n at its first use, null before
  BigInt *e;                 // public exponent
  BigInt *d;                 // private exponent (wiped when dropped)
  BigInt *input;             // scratch: the number being exponentiated
  BigInt *output;            // scratch: the result
  uint8_t has_private_key;
};

Rsa *Rsa_Create();
// Wipes the private exponent, frees the numbers, the context and the state;
// clears *rsa.
void Rsa_Delete(Rsa **rsa);
// Forgets the key: clears the flag, frees the context, zeroes the numbers.
bool Rsa_Reset(Rsa *rsa);
bool Rsa_HasPrivateKey(Rsa *rsa);
// The modulus context, built on first use: a certificate's key is often
// imported and never used. Null without a key.
BigIntModContext *Rsa_GetModContext(Rsa *rsa);

// A DER RSAPublicKey or a SubjectPublicKeyInfo of rsaEncryption. A modulus
// that is zero, even or over 8192 bits, or an exponent of 0 or at least n,
// makes the import false. The has-private-key flag is cleared.
bool Rsa_ImportPublicKey(Rsa *rsa, const uint8_t *bytes, int32_t length);
// Whether Rsa_ImportPublicKey would take these bytes, without a key: a
// certificate's key is checked when it is read and imported when it is used.
bool Rsa_CheckPublicKey(const uint8_t *bytes, int32_t length);
// A DER RSAPrivateKey or an unencrypted PKCS#8 PrivateKeyInfo of
// rsaEncryption; n, e and d are read.
bool Rsa_ImportPrivateKey(Rsa *rsa, const uint8_t *bytes, int32_t length);
// (e, n) as a JSON Web Key gives them, with the same checks as an import.
bool Rsa_SetPublicKeyComponents(Rsa *rsa, const BigInt *e, const BigInt *n);

// PKCS#1 v1.5 verification (RFC 8017 8.2.2): the signature must be exactly
// the modulus' length and below it, and the recovered block must equal
// 00 01 FF..FF 00 T with at least eight FF bytes, where T is, in mode 1, the
// bare digest and, in every other mode, the DigestInfo of the hash with the
// digest's size (MD5, SHA-1, SHA-256, SHA-384, SHA-512; NULL or absent
// parameters) followed by the digest. Only true or false; nothing is logged.
bool Rsa_Verify(Rsa *rsa, const uint8_t *digest, int32_t digest_size, const uint8_t *signature,
                int32_t signature_length, int32_t mode);
// The signature block 00 01 FF..FF 00 data raised to d (a ladder with
// masked swaps; temporaries wiped). data is the DigestInfo with the digest,
// or the bare digest. out_size must exceed the modulus' byte length L; the
// output is L bytes. False without a private key, or when data leaves fewer
// than eight padding bytes.
bool Rsa_Sign(Rsa *rsa, const uint8_t *data, int32_t data_length, uint8_t *out, int32_t out_size,
              int32_t *out_length);
// The block 00 02 PS 00 data (PS: non-zero random bytes, at least eight)
// raised to e; the same sizes as Rsa_Sign.
bool Rsa_Encrypt(Rsa *rsa, const uint8_t *data, int32_t data_length, uint8_t *out,
                 int32_t out_size, int32_t *out_length);

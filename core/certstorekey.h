// The key store: holds one raw key (a DER SubjectPublicKeyInfo for RS and ES
// documents, the HMAC secret for HS documents) and answers GetKey with it. It
// never trusts a certificate and never finds a public key.
#pragma once

#include <cstdint>

#include "core/core-class.h"

struct CertStore;

constexpr uint32_t CERTSTOREKEY_CLASS_ID = 0x3f1c0a15;

struct CertStoreKey {
  ClassObject header;
  CertStore *store;
  uint32_t key_length;
  uint8_t *key;
};

CertStoreKey *CertStoreKey_Create();
// Replaces the key with the decoded standard Base64 text; invalid text
// leaves the store without a key and answers false.
bool CertStoreKey_SetKeyBase64(CertStoreKey *kind, const char *text);
// The record, with a reference added to the kind.
CertStore *CertStoreKey_GetCertStore(CertStoreKey *kind);
void CertStoreKey_Release(CertStoreKey **kind);

// The platform store: trusts a certificate when the operating system's chain
// check does (Platform_VerifyCertificateChain: the system bundle and the
// machine's and user's certificate folders). It holds no certificates and no
// state of its own, so any thread may ask it.
//
// FindKey takes the key of a JWS header's "x5c" leaf when the chain verifies
// through this store and the leaf may sign code.
#pragma once

#include <cstdint>

#include "core/core-class.h"

struct CertStore;

constexpr uint32_t CERTSTOREPLATFORM_CLASS_ID = 0xffb0c947;

struct CertStorePlatform {
  ClassObject header;
  CertStore *store;
};

CertStorePlatform *CertStorePlatform_Create();
// Adds a reference to the kind and returns its record.
CertStore *CertStorePlatform_GetCertStore(CertStorePlatform *kind);
void CertStorePlatform_Release(CertStorePlatform **kind);

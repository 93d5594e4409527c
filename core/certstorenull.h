// The null store: trusts no certificate and finds no key. It stands where a
// store is required but nothing is to be trusted.
#pragma once

#include <cstdint>

#include "core/core-class.h"

struct CertStore;

constexpr uint32_t CERTSTORENULL_CLASS_ID = 0xdd07624b;

struct CertStoreNull {
  ClassObject header;
  CertStore *store;
};

CertStoreNull *CertStoreNull_Create();
CertStore *CertStoreNull_GetCertStore(CertStoreNull *kind);
void CertStoreNull_Release(CertStoreNull **kind);

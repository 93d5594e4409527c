// A list of stores asked in turn, newest member first: the first member that
// trusts a certificate (or finds a key) answers; a member's final no stops
// the walk. The walk runs under the list's lock, so members' answers are
// serialised.
#pragma once

#include <cstdint>

#include "core/core-class.h"

struct CertStore;
struct CriticalSection;

constexpr uint32_t CERTSTORELIST_CLASS_ID = 0x62acf23d;

struct CertStoreListNode {
  CertStore *store; // a reference
  CertStoreListNode *next;
  CertStoreListNode *previous;
};

struct CertStoreList {
  ClassObject header;
  CertStoreListNode *first;
  CertStoreListNode *last;
  int32_t count;
  CertStore *store;
  CriticalSection *lock;
};

CertStoreList *CertStoreList_Create();
// Takes a reference on store and puts it at the front.
bool CertStoreList_Add(CertStoreList *list, CertStore *store);
// Releases every member.
bool CertStoreList_Clear(CertStoreList *list);
CertStore *CertStoreList_GetCertStore(CertStoreList *list);
void CertStoreList_Release(CertStoreList **list);

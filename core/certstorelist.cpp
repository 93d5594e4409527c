// The list's slots walk its members through the dispatch functions.
#include "core/certstorelist.h"

#include "core/certstorei.h"
#include "core/core.h"
#include "core/linux/critsection.h"

// Combines several certificate stores behind one store record. CertStoreList_Create ties the
// record to the list through four slots: two pass reference counting on to the list object, two
// walk the members from first to last with a trust or key question. Adding, clearing and walking
// share one critical section, which guards the links and the count. The list owns one reference on
// each member and gives it back in ClearMembers, both on a clear and when the list itself is
// deleted.
static const char kModule[] = "core/certstorelist";

namespace {

// Holds the list's section for one scope.
class ListLock {
public:
  explicit ListLock(CertStoreList *list) : list_(list) {
    CriticalSection_Enter(list_->lock, kModule, __LINE__);
  }
  ~ListLock() { CriticalSection_Leave(list_->lock, kModule, __LINE__); }
  ListLock(const ListLock &) = delete;
  ListLock &operator=(const ListLock &) = delete;

private:
  CertStoreList *list_;
};

// Members are released after the section is left: a member's last
// reference may run code that must not hold this list's lock.
void ClearMembers(CertStoreList *self) {
  CertStoreListNode *node = nullptr;
  {
    ListLock lock(self);
    // The whole chain is detached in one step, so from here on the nodes belong to this call and
    // the loop below needs no lock.
    node = self->first;
    self->first = nullptr;
    self->last = nullptr;
    self->count = 0;
  }
  while (node != nullptr) {
    CertStoreListNode *next = node->next;
    CertStore_Release(&node->store);
    KVT_FREE(node);
    node = next;
  }
}

void Delete(void *object_address) {
  auto **self = static_cast<CertStoreList **>(object_address);
  // Enters the section, so it must run before the section is deleted.
  ClearMembers(*self);
  CriticalSection_Delete(&(*self)->lock);
  CertStore_Free(&(*self)->store);
  KVT_FREE(*self);
  *self = nullptr;
}

// Counts on the owning list, so a held record keeps the list and its members alive.
CertStore *AddRefSlot(CertStore *store, void *user) {
  Class_AddRef(user);
  return store;
}

void ReleaseSlot(CertStore **store, void *user) {
  auto *self = static_cast<CertStoreList *>(user);
  KVT_RELEASE_CLASS(&self, CERTSTORELIST_CLASS_ID);
  *store = nullptr;
}

bool VerifyCertificateSlot(CertStore *, void *user, X509 *cert, bool *rejected) {
  auto *self = static_cast<CertStoreList *>(user);
  *rejected = false;
  ListLock lock(self);
  // A plain no moves on to the next member. With members C, B, A, where C says no and B sets
  // *rejected, the answer is false and A is not asked. An empty list gives a plain no.
  for (CertStoreListNode *node = self->first; node != nullptr; node = node->next) {
    if (CertStore_VerifyCertificate(node->store, cert, rejected)) return true;
    if (*rejected) return false;
  }
  return false;
}

bool FindKeySlot(CertStore *, void *user, Dictionary *header, CryptAsymmetric **key,
                 bool *rejected) {
  auto *self = static_cast<CertStoreList *>(user);
  *rejected = false;
  ListLock lock(self);
  for (CertStoreListNode *node = self->first; node != nullptr; node = node->next) {
    if (CertStore_FindKey(node->store, header, key, rejected)) return true;
    if (*rejected) return false;
  }
  return false;
}

} // namespace

CertStoreList *CertStoreList_Create() {
  auto *self = KVT_CLASS_CREATE(CertStoreList, CERTSTORELIST_CLASS_ID, &Delete);
  self->lock = CriticalSection_Create(kModule, __LINE__);
  self->store = CertStore_CreateFor(self, &AddRefSlot, &ReleaseSlot, &VerifyCertificateSlot,
                                    &FindKeySlot);
  return self;
}

bool CertStoreList_Add(CertStoreList *list, CertStore *store) {
  KVT_CHECK_CLASS(list, CERTSTORELIST_CLASS_ID);
  KVT_CHECK_POINTER(store);
  auto *node =
      static_cast<CertStoreListNode *>(KVT_ALLOC(sizeof(CertStoreListNode), MEMORY_ZERO));
  node->store = CertStore_AddRef(store);
  ListLock lock(list);
  // MEMORY_ZERO left previous null, as the first node needs. Adding A and then B gives first = B,
  // B.next = A, A.previous = B and last = A.
  node->next = list->first;
  if (list->first != nullptr) list->first->previous = node;
  else list->last = node;
  list->first = node;
  list->count++;
  return true;
}

bool CertStoreList_Clear(CertStoreList *list) {
  KVT_CHECK_CLASS(list, CERTSTORELIST_CLASS_ID);
  ClearMembers(list);
  return true;
}

CertStore *CertStoreList_GetCertStore(CertStoreList *list) {
  KVT_CHECK_CLASS(list, CERTSTORELIST_CLASS_ID);
  Class_AddRef(list);
  return list->store;
}

void CertStoreList_Release(CertStoreList **list) {
  KVT_RELEASE_CLASS(list, CERTSTORELIST_CLASS_ID);
}

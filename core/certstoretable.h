// Named stores: the process-wide tables ("app", "platform", "null") and each
// workflow's own. Names are exact, case-sensitive text. Lookups hand out a
// reference, so a found store outlives a later replacement of its entry.
#pragma once

#include <cstdint>

struct CertStore;
struct CertStoreTable;

constexpr uint32_t CERTSTORETABLE_CLASS_ID = 0x10c29036;

CertStoreTable *CertStoreTable_Create();
// Releases every entry's store and frees the table; nulls *table.
void CertStoreTable_Delete(CertStoreTable **table);
// False (the table unchanged, store not referenced) when the name is present
// and its entry is not replaceable; otherwise the entry takes a reference to
// store and the flag, and a replaced store is released.
bool CertStoreTable_Add(CertStoreTable *table, const char *name, bool replaceable,
                        CertStore *store);
// The named store with a reference added, or null.
CertStore *CertStoreTable_Find(CertStoreTable *table, const char *name);

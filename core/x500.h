// The reduced distinguished name used throughout the certificate code: the
// common name, organization and organizational unit of an X.500 Name.
#pragma once

#include <cstdint>

#include "core/core-class.h"

struct Asn;

constexpr uint32_t X500_CLASS_ID = 0x0cbdaec3;
constexpr int32_t X500_FIELD_SIZE = 320; // each text at most 319 bytes

struct X500 {
  ClassObject header;
  char organization[X500_FIELD_SIZE];
  char organization_unit[X500_FIELD_SIZE];
  char common_name[X500_FIELD_SIZE];
};

X500 *X500_Create();
X500 *X500_AddRef(X500 *name);
int32_t X500_Release(X500 **name);
// Reads a Name node: of each RelativeDistinguishedName only the first
// attribute counts; common name (2.5.4.3), organization (2.5.4.10) and
// organizational unit (2.5.4.11) are kept, a later one replacing an earlier
// one. True when at least one of the three was found.
bool X500_Parse(X500 *name, Asn *node);
// All three texts equal, byte for byte.
bool X500_Equals(X500 *a, X500 *b);
bool X500_GetCommonName(X500 *name, char *out, int32_t out_size);
bool X500_GetOrganization(X500 *name, char *out, int32_t out_size);
bool X500_GetOrganizationUnit(X500 *name, char *out, int32_t out_size);

// X500: the three name parts the program compares and shows.
#include "core/x500.h"

#include <cstring>

#include "core/asn.h"
#include "core/core.h"
#include "core/str.h"

// Reduces a parsed X.500 Name to three fixed-size texts held inside one reference-counted object,
// so that names can be compared and copied out without the parse tree. The parser walks the tree
// and copies matching values into the object; comparison and the getters read only those copies.
// Parsing therefore has to come first.
static const char kModule[] = "core/x500";

// The attribute types kept, as encoded: 2.5.4.3, 2.5.4.10 and 2.5.4.11.
static const uint8_t kOidCommonName[] = {0x55, 0x04, 0x03};
// The first byte packs the first two arcs as 2 * 40 + 5 = 85 = 0x55; the remaining arcs take one
// byte each.
static const uint8_t kOidOrganization[] = {0x55, 0x04, 0x0A};
static const uint8_t kOidOrganizationUnit[] = {0x55, 0x04, 0x0B};

static void X500_Destroy(void *object_address) {
  X500 **address = static_cast<X500 **>(object_address);
  X500 *self = *address;
  KVT_CHECK_CLASS(self, X500_CLASS_ID);
  // The texts lie inside the object, so one free is enough; the class ID is wiped before the block
  // is given up.
  self->header.ClassId = 0;
  KVT_FREE(self);
  *address = nullptr;
}

X500 *X500_Create() { return KVT_CLASS_CREATE(X500, X500_CLASS_ID, X500_Destroy); }

X500 *X500_AddRef(X500 *name) {
  KVT_CHECK_CLASS(name, X500_CLASS_ID);
  return static_cast<X500 *>(Class_AddRef(name));
}

int32_t X500_Release(X500 **name) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_CLASS(*name, X500_CLASS_ID);
  return Class_Release(name);
}

// A value with a NUL character cannot be held as text without changing its
// meaning ("bank.test\0.evil.test"): it is not read at all.
static bool X500_HasNul(Asn *value) {
  const uint8_t *data = Asn_GetData(value);
  const int32_t length = Asn_GetLength(value);
  if (Asn_GetTagNumber(value) == ASN_TAG_BMP_STRING) {
    // Steps by two-byte characters, because a plain byte search would refuse ordinary text: "A" is
    // 00 41. An odd last byte is not looked at.
    for (int32_t n = 0; n + 1 < length; n += 2)
      if (data[n] == 0 && data[n + 1] == 0) return true;
    return false;
  }
  return length > 0 && memchr(data, 0, static_cast<size_t>(length)) != nullptr;
}

bool X500_Parse(X500 *name, Asn *node) {
  KVT_CHECK_CLASS(name, X500_CLASS_ID);
  bool found = false;
  // Nothing is cleared beforehand, so a part that the Name lacks keeps the text the object already
  // held.
  for (Asn *rdn = Asn_GetChild(node, 0); rdn != nullptr; rdn = rdn->next) {
    Asn *attribute = Asn_GetChild(rdn, 0);
    Asn *type = Asn_GetChild(attribute, 0);
    char *field = nullptr;
    if (Asn_OidEquals(type, kOidCommonName, sizeof(kOidCommonName))) field = name->common_name;
    else if (Asn_OidEquals(type, kOidOrganization, sizeof(kOidOrganization))) field = name->organization;
    else if (Asn_OidEquals(type, kOidOrganizationUnit, sizeof(kOidOrganizationUnit)))
      field = name->organization_unit;
    if (field == nullptr) continue;
    Asn *value = Asn_GetChild(attribute, 1);
    char text[X500_FIELD_SIZE];
    // Decoding goes to a local buffer, so a refused value leaves the text of an earlier attribute
    // in place.
    if (X500_HasNul(value) || !Asn_GetString(value, text, sizeof(text))) continue;
    String_Copy(field, text, X500_FIELD_SIZE);
    found = true;
  }
  return found;
}

bool X500_Equals(X500 *a, X500 *b) {
  KVT_CHECK_CLASS(a, X500_CLASS_ID);
  KVT_CHECK_CLASS(b, X500_CLASS_ID);
  // Case and spacing count, and a part empty in both names counts as equal.
  return strcmp(a->common_name, b->common_name) == 0 &&
         strcmp(a->organization, b->organization) == 0 &&
         strcmp(a->organization_unit, b->organization_unit) == 0;
}

// True does not mean that a name is present: an absent part comes out as its stored text, so
// callers test the text itself. The two getters below work alike.
bool X500_GetCommonName(X500 *name, char *out, int32_t out_size) {
  KVT_CHECK_CLASS(name, X500_CLASS_ID);
  String_Copy(out, name->common_name, out_size);
  return true;
}

bool X500_GetOrganization(X500 *name, char *out, int32_t out_size) {
  KVT_CHECK_CLASS(name, X500_CLASS_ID);
  String_Copy(out, name->organization, out_size);
  return true;
}

bool X500_GetOrganizationUnit(X500 *name, char *out, int32_t out_size) {
  KVT_CHECK_CLASS(name, X500_CLASS_ID);
  String_Copy(out, name->organization_unit, out_size);
  return true;
}

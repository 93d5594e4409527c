// X509: a certificate whose fields are parsed on first use. The DER comes from
// outside (PKCS#7 blobs, x5c headers, servers, files), so every field read
// goes through the checked ASN.1 reader and fails cleanly.
#include "core/x509.h"

#include <cstdarg>
#include <cstring>

#include "core/asn.h"
#include "core/base64.h"
#include "core/bigint.h"
#include "core/core.h"
#include "core/cryptasymmetric.h"
#include "core/hash.h"
#include "core/md5.h"
#include "core/str.h"
#include "core/x500.h"

static const char kModule[] = "core/x509";

static const char kBeginMarker[] = "-----BEGIN CERTIFICATE-----";
static const char kEndMarker[] = "-----END CERTIFICATE-----";
// 2.5.29.17, the subject alternative names extension.
static const uint8_t kOidSubjectAltName[] = {0x55, 0x1D, 0x11};

static void X509_Destroy(void *object_address);

namespace {

void X509_LogSink(void *, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Debug_LogV(LOG_DEBUG, kModule, __LINE__, 0, true, format, args);
  va_end(args);
}

// A description line: always written.
void X509_Print(X509 *self, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Class_InfoPrintV(&self->info, 0, format, args);
  va_end(args);
}

// A failure line: written only when the class is named in the verbose option.
void X509_Verbose(X509 *self, const char *format, ...) {
  if (!Class_InfoIsLogEnabled(&self->info, LOG_ERROR)) return;
  va_list args;
  va_start(args, format);
  Class_InfoPrintV(&self->info, 0, format, args);
  va_end(args);
}

// The key's lines go out through the certificate's own output.
void X509_KeyLogSink(void *context, const char *format, ...) {
  X509 *self = static_cast<X509 *>(context);
  char line[1024];
  va_list args;
  va_start(args, format);
  String_FormatV(line, sizeof(line), format, args);
  va_end(args);
  self->info.output(self->info.output_context, "%s", line);
}

// The tag of a node that may be missing (0 then).
uint8_t TagOf(Asn *node) { return node != nullptr ? Asn_GetTag(node) : 0; }

X509 *X509_Check(X509 *cert) {
  KVT_CHECK_CLASS(cert, X509_CLASS_ID);
  return cert;
}

// The certificate's parse tree, made on first use; the TBSCertificate node.
// Only DER is read: the thumbprint names a certificate by its bytes, so no
// other encoding of the same certificate may pass for it.
Asn *X509_Tbs(X509 *self) {
  if (self->tree == nullptr) {
    if (self->tree_freed || self->der == nullptr) return nullptr;
    self->tree = Asn_Create();
    if (!Asn_ParseDer(self->tree, self->der, self->der_length)) {
      Asn_Release(&self->tree);
      return nullptr;
    }
  }
  // Asn_ParseDer appended exactly one element, so the first links are there
  // to follow; every field asks for them again.
  Asn *certificate = self->tree->first;
  Asn *tbs = certificate->first;
  if (TagOf(certificate) != 0x30 || tbs == nullptr || TagOf(tbs) != 0x30) return nullptr;
  if (self->tbs == nullptr) {
    self->tbs = Asn_GetRaw(tbs);
    self->tbs_length = Asn_GetRawLength(tbs);
    Asn *first = Asn_GetChild(tbs, 0);
    if (first != nullptr && TagOf(first) == 0xA0) Asn_GetInt(Asn_GetChild(first, 0), &self->version);
  }
  return tbs;
}

// The TBS element at a position counted without the optional version.
Asn *X509_TbsElement(X509 *, Asn *tbs, int32_t index) {
  Asn *element = tbs->first;
  if (element != nullptr && TagOf(element) == 0xA0) element = element->next;
  for (; element != nullptr && index > 0; index--) element = element->next;
  return element;
}

bool X509_ParseSerial(X509 *self, Asn *tbs) {
  if (self->serial == nullptr) self->serial = BigInt_Create();
  Asn *serial = X509_TbsElement(self, tbs, 0);
  return TagOf(serial) == 0x02 && Asn_GetBigInt(serial, self->serial);
}

bool X509_IsAcceptedSignatureOid(const char *oid) {
  return String_StartsWith(oid, "1.2.840.10045.4.3.") || String_StartsWith(oid, "1.2.840.113549.1.1.") ||
         strcmp(oid, "1.2.840.10045.4.1") == 0 || strcmp(oid, "1.3.14.3.2.29") == 0;
}

// The last signature algorithm this thread accepted, by its encoding:
// certificates read together mostly share one, and writing its text to look
// the digest up cost more than the rest of the field.
struct SignatureAlgorithmMemo {
  uint8_t oid[32];
  int32_t length;
  const HashInterface *record;
};
thread_local SignatureAlgorithmMemo t_signature_memo;

// The digest an accepted signature algorithm names, or null (logged) for an
// unknown, weak or malformed one.
const HashInterface *X509_SignatureHash(X509 *self, Asn *algorithm) {
  SignatureAlgorithmMemo &memo = t_signature_memo;
  if (memo.record != nullptr && Asn_OidEquals(algorithm, memo.oid, memo.length)) return memo.record;
  char text[ASN_OID_TEXT_SIZE];
  if (!Asn_GetOid(algorithm, text, sizeof(text))) return nullptr;
  const HashInterface *record = Hash_GetInterfaceByOid(text);
  if (record == nullptr) return nullptr;
  // MD5 (and MD2, MD4) signatures can be forged: refused like unknown ones.
  if (!X509_IsAcceptedSignatureOid(text) || record == &Md5_Interface || record->DigestSize < 20) {
    X509_Verbose(self, "Unsupported crypto algorithm %s", text);
    return nullptr;
  }
  const int32_t length = Asn_GetLength(algorithm);
  if (length <= static_cast<int32_t>(sizeof(memo.oid))) {
    memcpy(memo.oid, Asn_GetData(algorithm), static_cast<size_t>(length));
    memo.length = length;
    memo.record = record;
  }
  return record;
}

bool X509_ParseSignature(X509 *self, Asn *tbs) {
  Asn *certificate = self->tree->first;
  // The algorithm inside the signed part must be the one outside it; it
  // names the digest.
  Asn *algorithm = Asn_GetChild(X509_TbsElement(self, tbs, 1), 0);
  if (Asn_GetTagNumber(algorithm) != ASN_TAG_OID ||
      !Asn_OidEquals(Asn_GetChild(Asn_GetChild(certificate, 1), 0), Asn_GetData(algorithm),
                     Asn_GetLength(algorithm)))
    return false;
  const HashInterface *record = X509_SignatureHash(self, algorithm);
  if (record == nullptr) return false;
  Asn *bits = Asn_GetChild(certificate, 2);
  if (Asn_GetTagNumber(bits) != ASN_TAG_BIT_STRING || Asn_GetLength(bits) < 1) return false;
  // The bytes stay in der, which lives as long as the fields read from it.
  self->signature = Asn_GetData(bits) + 1;
  self->signature_length = Asn_GetLength(bits) - 1;
  self->signature_hash = record;
  return true;
}

bool X509_ParseName(Asn *node, X500 **name) {
  if (*name == nullptr) *name = X500_Create();
  return TagOf(node) == 0x30 && X500_Parse(*name, node);
}

void X509_ParseValidity(X509 *self, Asn *tbs) {
  Asn *validity = X509_TbsElement(self, tbs, 3);
  Asn_GetUtcTime(Asn_GetChild(validity, 0), &self->not_before);
  Asn_GetUtcTime(Asn_GetChild(validity, 1), &self->not_after);
}

// The subject alternative names of a version 3 certificate: the OCTET STRING
// after the extension's OID (and after its criticality flag when present).
bool X509_ParseAltNames(X509 *self, Asn *tbs) {
  int32_t count = 0;
  Asn_GetChildCount(tbs, &count);
  Asn *last = Asn_GetChild(tbs, count - 1);
  if (self->version < 2 || last == nullptr || TagOf(last) != 0xA3) return true;
  Asn *value = nullptr;
  if (!Asn_FindEncodedOid(Asn_GetChild(last, 0), kOidSubjectAltName, sizeof(kOidSubjectAltName), 2,
                          &value))
    return true;
  if (TagOf(value) == 0x01) value = value->next;
  if (value == nullptr || TagOf(value) != 0x04) return false;
  self->alt_names = Asn_GetData(value);
  self->alt_names_length = Asn_GetLength(value);
  return true;
}

// The key is checked here, as strictly as an import, and imported when first
// used: most certificates read are never asked to verify anything.
bool X509_ParsePublicKey(X509 *self, Asn *tbs) {
  Asn *info = X509_TbsElement(self, tbs, 5);
  CryptAsymmetric *key = CryptAsymmetric_Create();
  CryptAsymmetric_SetLogger(key, self, X509_KeyLogSink);
  if (!CryptAsymmetric_CheckSubjectPublicKeyInfo(key, info)) {
    CryptAsymmetric_Release(&key);
    return false;
  }
  if (self->public_key != nullptr) CryptAsymmetric_Release(&self->public_key);
  self->public_key = key;
  self->public_key_info = Asn_GetRaw(info);
  self->public_key_info_length = Asn_GetRawLength(info);
  return true;
}

// Imports a checked key that is not imported yet, from its own parse of the
// SubjectPublicKeyInfo (the certificate's tree may be gone by then).
bool X509_ImportPublicKey(X509 *self) {
  CryptAsymmetric *key = self->public_key;
  if (key->interface != nullptr) return true;
  Asn *info = Asn_Create();
  const bool ok = Asn_ParseDer(info, self->public_key_info, self->public_key_info_length) &&
                  CryptAsymmetric_ImportSubjectPublicKeyInfo(key, Asn_GetChild(info, 0));
  Asn_Release(&info);
  return ok;
}

// Calls fn for each GeneralName of the alternative names with its tag.
template <typename Fn> void X509_ForEachGeneralName(X509 *self, Fn fn) {
  if (self->alt_names == nullptr) return;
  Asn *names = Asn_Create();
  if (Asn_ParseDer(names, self->alt_names, self->alt_names_length)) {
    for (Asn *name = Asn_GetChild(Asn_GetChild(names, 0), 0); name != nullptr; name = name->next)
      if (!fn(name)) break;
  }
  Asn_Release(&names);
}

// ---- Host names ----------------------------------------------------------------------

bool IsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Labels of letters, digits and inner hyphens, separated by single dots.
bool IsHostSyntax(const char *text) {
  if (*text == '\0') return false;
  const char *label = text;
  for (const char *p = text;; p++) {
    if (*p == '.' || *p == '\0') {
      if (p == label || *label == '-' || p[-1] == '-') return false;
      if (*p == '\0') return true;
      label = p + 1;
    } else if (!IsLabelChar(*p)) {
      return false;
    }
  }
}

// One pattern (a dNSName or the common name) against a host. A pattern whose
// "*" is not a whole left-most label followed by at least two labels is no
// wildcard and compares as plain text, so "f*.example.test" never stands for
// "foo.example.test".
bool MatchDnsPattern(const char *pattern, const char *host) {
  if (*pattern == '\0') return false;
  const bool wildcard = pattern[0] == '*' && pattern[1] == '.' && strchr(pattern + 1, '*') == nullptr &&
                        strchr(pattern + 2, '.') != nullptr && IsHostSyntax(pattern + 2);
  if (!wildcard) return String_EqualsIgnoreCase(pattern, host);
  // The star takes exactly the host's first label, which must not be empty.
  const char *dot = strchr(host, '.');
  if (dot == nullptr || dot == host) return false;
  for (const char *p = host; p != dot; p++)
    if (!IsLabelChar(*p) && !(*p == '*' && dot == host + 1)) return false;
  return String_EqualsIgnoreCase(pattern + 1, dot);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted IPv4 at text up to end (four decimal parts up to 255).
bool ParseIpv4(const char *text, const char *end, uint8_t out[4]) {
  int part = 0;
  const char *p = text;
  for (; part < 4; part++) {
    int value = 0;
    int digits = 0;
    while (p < end && *p >= '0' && *p <= '9' && digits < 4) {
      value = value * 10 + (*p++ - '0');
      digits++;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    out[part] = static_cast<uint8_t>(value);
    if (part < 3) {
      if (p >= end || *p != '.') return false;
      p++;
    }
  }
  return p == end;
}

// IPv6 text (RFC 4291 section 2.2: "::" for one or more zero groups, an
// IPv4 tail allowed).
bool ParseIpv6(const char *text, uint8_t out[16]) {
  uint16_t groups[8];
  int count = 0;
  int gap = -1; // group index where "::" stands
  const char *p = text;
  if (p[0] == ':') {
    if (p[1] != ':') return false;
    gap = 0;
    p += 2;
  }
  while (*p != '\0') {
    const char *start = p;
    int value = 0;
    int digits = 0;
    while (HexDigit(*p) >= 0 && digits < 5) {
      value = value * 16 + HexDigit(*p++);
      digits++;
    }
    if (*p == '.') {
      // An IPv4 tail: two groups, and the end of the text.
      uint8_t v4[4];
      if (count > 6 || !ParseIpv4(start, start + strlen(start), v4)) return false;
      groups[count++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
      p = start + strlen(start);
      break;
    }
    if (digits == 0 || digits > 4 || count == 8) return false;
    groups[count++] = static_cast<uint16_t>(value);
    if (*p == '\0') break;
    if (*p != ':') return false;
    p++;
    if (*p == ':') {
      if (gap >= 0) return false;
      gap = count;
      p++;
    } else if (*p == '\0') {
      return false;
    }
  }
  if (gap < 0 ? count != 8 : count > 7) return false;
  const int zeros = 8 - count;
  int index = 0;
  for (int n = 0; n < 8; n++) {
    uint16_t group = 0;
    if (gap >= 0 && n >= gap && n < gap + zeros) group = 0;
    else group = groups[index++];
    out[2 * n] = static_cast<uint8_t>(group >> 8);
    out[2 * n + 1] = static_cast<uint8_t>(group & 0xFF);
  }
  return true;
}

// The address bytes of an IP host text (4 or 16), or 0 for a DNS name.
int ParseIpHost(const char *host, uint8_t out[16]) {
  if (ParseIpv4(host, host + strlen(host), out)) return 4;
  if (strchr(host, ':') != nullptr && ParseIpv6(host, out)) return 16;
  return 0;
}

// The text of a dNSName entry; false for one that cannot be held as text.
bool DnsNameText(Asn *name, char *out, int32_t out_size) {
  const int32_t length = Asn_GetLength(name);
  if (length <= 0 || length >= out_size) return false;
  if (memchr(Asn_GetData(name), 0, static_cast<size_t>(length)) != nullptr) return false;
  memcpy(out, Asn_GetData(name), static_cast<size_t>(length));
  out[length] = '\0';
  return true;
}

} // namespace

// ---- Loading ---------------------------------------------------------------------------

X509 *X509_Create() {
  X509 *self = KVT_CLASS_CREATE(X509, X509_CLASS_ID, X509_Destroy);
  self->info.object = self;
  self->info.class_name = "X509";
  self->info.log_level = -1;
  self->info.output = X509_LogSink;
  return self;
}

X509 *X509_AddRef(X509 *cert) { return static_cast<X509 *>(Class_AddRef(X509_Check(cert))); }

int32_t X509_Release(X509 **cert) {
  KVT_CHECK_POINTER(cert);
  X509_Check(*cert);
  return Class_Release(cert);
}

static void X509_Destroy(void *object_address) {
  X509 **address = static_cast<X509 **>(object_address);
  X509 *self = X509_Check(*address);
  X509_Clear(self);
  self->header.ClassId = 0;
  KVT_FREE(self);
  *address = nullptr;
}

void X509_Clear(X509 *cert) {
  X509_Check(cert);
  if (cert->tree != nullptr) Asn_Release(&cert->tree);
  if (cert->issuer != nullptr) X500_Release(&cert->issuer);
  if (cert->subject != nullptr) X500_Release(&cert->subject);
  if (cert->serial != nullptr) BigInt_Delete(&cert->serial);
  if (cert->public_key != nullptr) CryptAsymmetric_Release(&cert->public_key);
  KVT_FREE(cert->der);
  cert->der = nullptr;
  cert->signature = nullptr;
  cert->alt_names = nullptr;
  cert->der_length = 0;
  cert->signature_length = 0;
  cert->alt_names_length = 0;
  cert->tbs = nullptr;
  cert->tbs_length = 0;
  cert->public_key_info = nullptr;
  cert->public_key_info_length = 0;
  cert->version = 0;
  cert->not_before = 0;
  cert->not_after = 0;
  cert->signature_hash = nullptr;
  cert->parsed = 0;
  cert->tree_freed = false;
}

bool X509_SetDer(X509 *cert, const void *data, int32_t length) {
  X509_Clear(cert);
  if (length <= 0) return false;
  KVT_CHECK_POINTER(data);
  cert->der = static_cast<uint8_t *>(KVT_ALLOC(length, 0));
  memcpy(cert->der, data, static_cast<size_t>(length));
  cert->der_length = length;
  return true;
}

bool X509_TakeDer(X509 *cert, uint8_t **buffer, int32_t *length) {
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(length);
  X509_Clear(cert);
  if (*length <= 0 || *buffer == nullptr) return false;
  cert->der = *buffer;
  cert->der_length = *length;
  *buffer = nullptr;
  *length = 0;
  return true;
}

bool X509_SetDerFromAsn(X509 *cert, Asn *node) {
  X509_Check(cert);
  if (node == nullptr) {
    X509_Clear(cert);
    return false;
  }
  return X509_SetDer(cert, Asn_GetRaw(node), Asn_GetRawLength(node));
}

// Decodes Base64 text into a new block from the memory layer.
static bool X509_DecodeBase64(const char *text, int32_t length, uint8_t **out, int32_t *out_length) {
  *out = nullptr;
  *out_length = 0;
  const int32_t size = Base64_GetDecodedSize(text, length);
  if (length <= 0 || size <= 0) return false;
  uint8_t *bytes = static_cast<uint8_t *>(KVT_ALLOC(size, 0));
  int32_t written = 0;
  if (!Base64_Decode(text, length, bytes, size, &written) || written <= 0) {
    KVT_FREE(bytes);
    return false;
  }
  *out = bytes;
  *out_length = written;
  return true;
}

bool X509_ParsePem(X509 *cert, const char *text, int32_t length) {
  X509_Check(cert);
  KVT_CHECK_POINTER(text);
  X509_Clear(cert);
  if (length <= 0) return false;
  const int32_t begin = static_cast<int32_t>(sizeof(kBeginMarker) - 1);
  int32_t start = (length >= begin && memcmp(text, kBeginMarker, static_cast<size_t>(begin)) == 0) ? begin : 0;
  char *body = static_cast<char *>(KVT_ALLOC(length - start + 1, 0));
  int32_t used = 0;
  for (int32_t n = start; n < length; n++)
    if (text[n] != '\r' && text[n] != '\n') body[used++] = text[n];
  const int32_t end = static_cast<int32_t>(sizeof(kEndMarker) - 1);
  if (used >= end && memcmp(body + used - end, kEndMarker, static_cast<size_t>(end)) == 0) used -= end;
  uint8_t *der = nullptr;
  int32_t der_length = 0;
  const bool ok = X509_DecodeBase64(body, used, &der, &der_length);
  KVT_FREE(body);
  return ok && X509_TakeDer(cert, &der, &der_length);
}

bool X509_ParsePemText(X509 *cert, const char *text, int32_t length) {
  X509_Check(cert);
  KVT_CHECK_POINTER(text);
  X509_Clear(cert);
  if (length <= 0) return false;
  const int32_t begin = static_cast<int32_t>(sizeof(kBeginMarker) - 1);
  int32_t start = (length >= begin && memcmp(text, kBeginMarker, static_cast<size_t>(begin)) == 0) ? begin : 0;
  int32_t stop = length;
  const uint8_t *found = nullptr;
  if (Core_FindBytes(text + start, length - start, kEndMarker, sizeof(kEndMarker) - 1, &found))
    stop = static_cast<int32_t>(reinterpret_cast<const char *>(found) - text);
  // A NUL-terminated copy for the visible-character filter.
  char *raw = static_cast<char *>(KVT_ALLOC(stop - start + 1, 0));
  memcpy(raw, text + start, static_cast<size_t>(stop - start));
  raw[stop - start] = '\0';
  char *body = static_cast<char *>(KVT_ALLOC(stop - start + 1, 0));
  const int32_t used = String_CopyVisible(body, raw);
  KVT_FREE(raw);
  uint8_t *der = nullptr;
  int32_t der_length = 0;
  const bool ok = X509_DecodeBase64(body, used, &der, &der_length);
  KVT_FREE(body);
  return ok && X509_TakeDer(cert, &der, &der_length);
}

// ---- Fields ------------------------------------------------------------------------------

bool X509_ParseFields(X509 *cert, int32_t field) {
  X509_Check(cert);
  if (field < 0 || field >= X509_FIELD_COUNT) return false;
  const uint32_t bit = 1u << field;
  if ((cert->parsed & bit) != 0) return true;
  Asn *tbs = X509_Tbs(cert);
  if (tbs == nullptr) return false;
  bool ok = false;
  switch (field) {
  case X509_FIELD_SERIAL:
    ok = X509_ParseSerial(cert, tbs);
    break;
  case X509_FIELD_SIGNATURE:
    ok = X509_ParseSignature(cert, tbs);
    break;
  case X509_FIELD_ISSUER:
    ok = X509_ParseName(X509_TbsElement(cert, tbs, 2), &cert->issuer);
    break;
  case X509_FIELD_VALIDITY:
    X509_ParseValidity(cert, tbs);
    ok = true;
    break;
  case X509_FIELD_SUBJECT:
    ok = X509_ParseName(X509_TbsElement(cert, tbs, 4), &cert->subject) &&
         X509_ParseAltNames(cert, tbs);
    break;
  case X509_FIELD_PUBLIC_KEY:
    ok = X509_ParsePublicKey(cert, tbs);
    break;
  }
  if (ok) cert->parsed |= bit;
  return ok;
}

void X509_FreeParseTree(X509 *cert) {
  X509_Check(cert);
  if (cert->tree != nullptr) Asn_Release(&cert->tree);
  cert->tree_freed = true;
}

bool X509_GetDer(X509 *cert, const uint8_t **data, int32_t *length) {
  X509_Check(cert);
  KVT_CHECK_POINTER(data);
  KVT_CHECK_POINTER(length);
  *data = cert->der;
  *length = cert->der_length;
  return true;
}

CryptAsymmetric *X509_GetPublicKey(X509 *cert) {
  if (!X509_ParseFields(cert, X509_FIELD_PUBLIC_KEY) || !X509_ImportPublicKey(cert)) return nullptr;
  return cert->public_key;
}

bool X509_GetSignatureHash(X509 *cert, const HashInterface **record) {
  KVT_CHECK_POINTER(record);
  *record = nullptr;
  if (!X509_ParseFields(cert, X509_FIELD_SIGNATURE)) return false;
  *record = cert->signature_hash;
  return *record != nullptr;
}

bool X509_GetThumbprint(X509 *cert, const HashInterface *record, uint8_t *out, int32_t out_size) {
  X509_Check(cert);
  KVT_CHECK_POINTER(record);
  KVT_CHECK_POINTER(out);
  if (cert->der == nullptr || record->DigestSize < 20) return false;
  return Hash_Compute(record, cert->der, cert->der_length, out, out_size);
}

bool X509_MatchesIssuerAndSerial(X509 *cert, X500 *issuer, BigInt *serial) {
  KVT_CHECK_POINTER(issuer);
  KVT_CHECK_POINTER(serial);
  return X509_ParseFields(cert, X509_FIELD_ISSUER) && X509_ParseFields(cert, X509_FIELD_SERIAL) &&
         X500_Equals(cert->issuer, issuer) && BigInt_Equals(cert->serial, serial);
}

bool X509_IsIssuedBy(X509 *cert, X509 *candidate) {
  return X509_ParseFields(cert, X509_FIELD_ISSUER) &&
         X509_ParseFields(candidate, X509_FIELD_SUBJECT) &&
         X500_Equals(cert->issuer, candidate->subject);
}

bool X509_ForEachDnsName(X509 *cert, void *user, bool (*fn)(void *user, const char *name)) {
  KVT_CHECK_POINTER(fn);
  if (!X509_ParseFields(cert, X509_FIELD_SUBJECT)) return false;
  X509_ForEachGeneralName(cert, [&](Asn *name) {
    char text[X500_FIELD_SIZE];
    if (TagOf(name) != 0x82 || !DnsNameText(name, text, sizeof(text))) return true;
    return fn(user, text);
  });
  return true;
}

bool X509_MatchHost(X509 *cert, const char *host) {
  KVT_CHECK_POINTER(host);
  if (!X509_ParseFields(cert, X509_FIELD_SUBJECT) || host[0] == '\0') return false;
  uint8_t address[16];
  const int address_length = ParseIpHost(host, address);
  bool matched = false;
  bool any_dns = false;
  X509_ForEachGeneralName(cert, [&](Asn *name) {
    if (address_length != 0) {
      // IP hosts match iPAddress entries of the same family, byte for byte.
      matched = TagOf(name) == 0x87 && Asn_GetLength(name) == address_length &&
                memcmp(Asn_GetData(name), address, static_cast<size_t>(address_length)) == 0;
      return !matched;
    }
    if (TagOf(name) != 0x82) return true;
    any_dns = true;
    char text[X500_FIELD_SIZE];
    matched = DnsNameText(name, text, sizeof(text)) && MatchDnsPattern(text, host);
    return !matched;
  });
  if (matched || address_length != 0 || any_dns) return matched;
  // The common name counts only without DNS alternative names.
  return MatchDnsPattern(cert->subject->common_name, host);
}

void X509_LogDescription(X509 *cert) {
  X509_Check(cert);
  const bool subject = X509_ParseFields(cert, X509_FIELD_SUBJECT);
  const bool issuer = X509_ParseFields(cert, X509_FIELD_ISSUER);
  const bool serial = X509_ParseFields(cert, X509_FIELD_SERIAL);
  if (subject && cert->subject->common_name[0] != '\0')
    X509_Print(cert, "Common Name - %.239s", cert->subject->common_name);
  if (issuer && cert->issuer->common_name[0] != '\0')
    X509_Print(cert, "Issued - %.239s", cert->issuer->common_name);
  if (subject) {
    X509_ForEachDnsName(cert, cert, [](void *user, const char *name) {
      X509_Print(static_cast<X509 *>(user), "Alt Name - %.239s", name);
      return true;
    });
    if (cert->subject->organization[0] != '\0')
      X509_Print(cert, "Organization - %.239s", cert->subject->organization);
    if (cert->subject->organization_unit[0] != '\0')
      X509_Print(cert, "Organization Unit - %.239s", cert->subject->organization_unit);
  }
  if (serial) {
    char hex[2 * 1024 + 1];
    if (BigInt_ToHex(cert->serial, hex, sizeof(hex))) X509_Print(cert, "Serial Number - %.239s", hex);
  }
  struct {
    const char *name;
    const HashInterface *record;
  } const thumbprints[] = {{"SHA1", Hash_GetInterfaceByName("SHA1")},
                           {"SHA256", Hash_GetInterfaceByName("SHA256")}};
  for (const auto &entry : thumbprints) {
    uint8_t digest[HASH_MAXSIZE];
    char text[2 * HASH_MAXSIZE + 1];
    if (entry.record == nullptr || !X509_GetThumbprint(cert, entry.record, digest, sizeof(digest))) continue;
    Hash_ToHex(digest, entry.record->DigestSize, text, sizeof(text));
    X509_Print(cert, "%s Thumbprint - %s", entry.name, text);
  }
  for (const auto &entry : thumbprints) {
    uint8_t digest[HASH_MAXSIZE];
    char text[2 * HASH_MAXSIZE + 1];
    int32_t written = 0;
    if (entry.record == nullptr || !X509_GetThumbprint(cert, entry.record, digest, sizeof(digest)) ||
        !Base64_Encode(digest, entry.record->DigestSize, text, sizeof(text), &written))
      continue;
    X509_Print(cert, "%s Base64 Thumbprint - %s", entry.name, text);
  }
}

// ---- Signatures ------------------------------------------------------------------------------

bool X509_VerifySignature(X509 *cert, const uint8_t *digest, int32_t digest_length,
                          const uint8_t *signature, int32_t signature_length, int32_t mode,
                          bool log_failure) {
  CryptAsymmetric *key = X509_GetPublicKey(cert);
  if (key == nullptr) return false;
  if (CryptAsymmetric_Verify(key, digest, digest_length, signature, signature_length, mode)) return true;
  if (log_failure) X509_Verbose(cert, "Verify signature failed");
  return false;
}

bool X509_VerifyWithHash(X509 *cert, Hash *hash, const uint8_t *signature,
                         int32_t signature_length, bool log_failure) {
  X509_Check(cert);
  uint8_t digest[HASH_MAXSIZE];
  const int32_t size = Hash_GetDigestSize(hash);
  if (size <= 0 || !Hash_Final(hash, digest, sizeof(digest))) {
    X509_Verbose(cert, "Failed to get digest");
    return false;
  }
  return X509_VerifySignature(cert, digest, size, signature, signature_length,
                              CRYPT_VERIFY_DIGEST_INFO, log_failure);
}

bool X509_VerifyIssued(X509 *issuer, X509 *cert) {
  X509_Check(issuer);
  const HashInterface *record = nullptr;
  if (!X509_GetSignatureHash(cert, &record)) return false;
  Hash *hash = Hash_Create();
  bool ok = Hash_SetInterface(hash, record) && Hash_Update(hash, cert->tbs, cert->tbs_length, nullptr);
  if (!ok) {
    X509_Verbose(cert, "Hash process failed");
  } else {
    ok = X509_VerifyWithHash(issuer, hash, cert->signature, cert->signature_length, issuer != cert);
  }
  Hash_Release(&hash);
  return ok;
}

bool X509_VerifySelfSigned(X509 *cert) { return X509_VerifyIssued(cert, cert); }

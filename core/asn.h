// A small reader of ASN.1 encodings (DER, plus BER's indefinite lengths, or
// strictly DER where one value must have one encoding only) into
// a tree of nodes that point into the caller's bytes, value accessors for the
// types that certificates, signatures and keys use, a search by OBJECT
// IDENTIFIER, and the two writers that turn raw signatures into DER.
//
// The tree never copies the data: the bytes given to Asn_Parse must stay
// unchanged and alive for as long as the tree is used.
#pragma once

#include <cstdint>

#include "core/core-class.h"

struct BigInt;

constexpr uint32_t ASN_CLASS_ID = 0xe7d274d9;
// Nesting limit of one parse, counted from the node given to Asn_Parse. The
// trial parse inside BIT and OCTET STRINGs counts toward it.
constexpr int32_t ASN_MAX_DEPTH = 64;
// Room for the OID texts the program reads (plus the terminator).
constexpr int32_t ASN_OID_TEXT_SIZE = 320;

// Tag numbers of the one-byte form (the low five bits of Asn::tag).
enum AsnTagNumber : uint8_t {
  ASN_TAG_EOC = 0,
  ASN_TAG_BOOLEAN = 1,
  ASN_TAG_INTEGER = 2,
  ASN_TAG_BIT_STRING = 3,
  ASN_TAG_OCTET_STRING = 4,
  ASN_TAG_NULL = 5,
  ASN_TAG_OID = 6,
  ASN_TAG_ENUMERATED = 10,
  ASN_TAG_UTF8_STRING = 12,
  ASN_TAG_SEQUENCE = 16,
  ASN_TAG_SET = 17,
  ASN_TAG_PRINTABLE_STRING = 19,
  ASN_TAG_T61_STRING = 20,
  ASN_TAG_IA5_STRING = 22,
  ASN_TAG_UTC_TIME = 23,
  ASN_TAG_GENERALIZED_TIME = 24,
  ASN_TAG_BMP_STRING = 30,
};
constexpr uint8_t ASN_CONSTRUCTED = 0x20;

// One layout for the root and every child. Only the root (Asn_Create) is a
// counted object, behind a class header of its own; children belong to their
// parent and are one cache line each, since a certificate has dozens of them.
struct AsnPool;

struct Asn {
  const uint8_t *raw;  // identifier byte inside the parsed data
  const uint8_t *data; // first content byte
  Asn *first;          // children in order
  Asn *last;
  Asn *next;           // next sibling
  AsnPool *pool;       // blocks of the nodes parsed into this one, freed with it
  int32_t length;      // content length (an indefinite value: bytes it took, end marker included)
  int32_t count;
  uint32_t class_id;   // ASN_CLASS_ID while the node lives
  uint8_t tag;         // first identifier byte: class, constructed bit, and the tag
                       // number, or 31 for a number in the high-number form
  uint8_t pooled;      // lives in its parent's pool (below), not in a block of its own
};

// One identifier-and-length header as read from the data.
struct AsnHeader {
  uint8_t tag;            // as in Asn::tag
  int32_t number;         // tag number, from the high-number form too
  bool indefinite;        // length byte 0x80
  int32_t header_length;  // identifier and length bytes
  int32_t length;         // content length; 0 for the indefinite form
};

// Reads the header at offset position of data (total bytes long). False for
// a refused tag number (reserved, or one below 31 or above INT32_MAX in the
// high-number form, or that form with a redundant leading byte), a reserved
// length byte, more than four length bytes or a length above INT32_MAX. Bytes past the data read as 0, so a header may
// end past it; the caller checks the bounds.
bool Asn_ReadHeader(const uint8_t *data, int64_t total, int64_t position, AsnHeader *header);

// ---- Tree ------------------------------------------------------------------------

Asn *Asn_Create();
// Only a root made by Asn_Create is counted: a child aborts.
Asn *Asn_AddRef(Asn *root);
// Drops one reference; the last one frees every child and the root. Clears *root.
int32_t Asn_Release(Asn **root);
// Parses data as a run of elements and appends them as children of node
// (existing children stay). False for a null node or data, or malformed input.
bool Asn_Parse(Asn *node, const void *data, int32_t length);
// Parses data as exactly one element in DER form (X.690 10) and appends it to
// node: definite lengths in the fewest bytes; no end-of-contents;
// INTEGERs without a redundant leading byte and BOOLEANs of
// 00 or FF; universal types in their one form (only SEQUENCE and SET
// constructed); nothing after the element. The content of BIT and OCTET
// STRINGs is trial-parsed by the same rules; the strings whose content breaks
// them keep no children. False, with nothing appended, for anything else.
// Certificates and signatures are read this way: they are named and compared
// by their bytes, so a second encoding of one value must not be accepted.
bool Asn_ParseDer(Asn *node, const void *data, int32_t length);
// Frees every child; false for a null node.
bool Asn_Clear(Asn *node);
Asn *Asn_GetChild(Asn *node, int32_t index);
bool Asn_GetChildCount(Asn *node, int32_t *count);
const uint8_t *Asn_GetRaw(Asn *node);
// Header plus content length.
int32_t Asn_GetRawLength(Asn *node);
const uint8_t *Asn_GetData(Asn *node);
int32_t Asn_GetLength(Asn *node);
// The tag number (of any class; the class is in Asn_GetTag's top two bits).
int32_t Asn_GetTagNumber(Asn *node);
uint8_t Asn_GetTag(Asn *node);

// ---- Values ----------------------------------------------------------------------
// Each is false (with an empty or zero output) for a null node or another type.

// INTEGER of at most four content bytes, big-endian, no sign extension.
bool Asn_GetInt(Asn *node, int32_t *value);
// INTEGER content as an unsigned big-endian magnitude.
bool Asn_GetBigInt(Asn *node, BigInt *value);
// OBJECT IDENTIFIER as dotted decimal text, cut to out_size.
bool Asn_GetOid(Asn *node, char *out, int32_t out_size);
// The content bytes of the OBJECT IDENTIFIER that oid names in dotted decimal
// text (as Asn_GetOid writes it). False for other text or too small a buffer.
bool Asn_EncodeOid(const char *oid, uint8_t *out, int32_t out_size, int32_t *length);
// The node is an OBJECT IDENTIFIER whose content is these bytes, as
// Asn_EncodeOid writes them. An OID has one encoding, which the reader
// insists on, so this is a comparison of values without writing any text:
// the program asks it of every OID in a certificate.
bool Asn_OidEquals(Asn *node, const uint8_t *encoded, int32_t length);
// The node is an OBJECT IDENTIFIER of the value oid names (Asn_EncodeOid,
// then Asn_OidEquals).
bool Asn_IsOid(Asn *node, const char *oid);
// UTF8String, PrintableString, T61String and IA5String byte for byte;
// BMPString converted to UTF-8. Cut to out_size - 1 bytes and terminated.
bool Asn_GetString(Asn *node, char *out, int32_t out_size);
// UTCTime as UNIX seconds (years 2000 to 2099; the zone suffix is not read).
bool Asn_GetUtcTime(Asn *node, double *seconds);

// ---- Search ----------------------------------------------------------------------

// Finds the first OBJECT IDENTIFIER equal to oid (depth -1: any depth; 1: the
// children; 2: children and grandchildren) and gives the sibling after it,
// the value it names.
bool Asn_FindOid(Asn *node, const char *oid, int32_t depth, Asn **result);
// Asn_FindOid by the OID's content bytes, as Asn_EncodeOid writes them.
bool Asn_FindEncodedOid(Asn *node, const uint8_t *encoded, int32_t length, int32_t depth,
                        Asn **result);

// ---- Writers ---------------------------------------------------------------------
// With a node, the produced encoding is also parsed into it.

// DER INTEGER of the number's magnitude.
bool Asn_EncodeInteger(Asn *node, BigInt *value, uint8_t *buffer, int32_t buffer_size);
// Appends one complete element to the SEQUENCE held in buffer (a zeroed
// buffer counts as an empty SEQUENCE) and rewrites its header in DER form.
bool Asn_EncodeSequence(Asn *node, uint8_t *buffer, int32_t buffer_size, const uint8_t *element,
                        int32_t element_size, int32_t *out_length);
// Bytes of a long-form length for value: 1 below 256, 2 below 65536, ...
int32_t Asn_GetLengthByteCount(uint32_t value);

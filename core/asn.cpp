// ASN.1 reader and the two small DER writers. Every certificate, signature and
// key of the program passes through Asn_Parse or Asn_ParseDer, so the parser
// treats its input as hostile: positions are 64-bit, lengths are checked
// against the data, the enclosing value and INT32_MAX, and nesting is capped
// at ASN_MAX_DEPTH so neither the stack nor the time can grow with crafted
// nesting. The DER form admits one encoding per value: certificates and
// signatures are named and compared by their bytes, so a second encoding of
// the same value must not read as valid.
#include "core/asn.h"

#include <cstddef>
#include <cstring>

#include "core/bigint.h"
#include "core/core.h"
#include "core/date.h"
#include "core/str.h"

static const char kModule[] = "core/asn";

static void Asn_Destroy(void *object_address);

// The counted object behind a root: the class header, then the node the
// callers hold. Children have no header: they are never counted.
struct AsnRoot {
  ClassObject header;
  Asn node;
};

static_assert(sizeof(Asn) == 64, "a node is one cache line");

static AsnRoot *Asn_RootOf(Asn *node) {
  return reinterpret_cast<AsnRoot *>(reinterpret_cast<char *>(node) - offsetof(AsnRoot, node));
}

[[noreturn, gnu::noinline]] static void Asn_AbortMismatch(const Asn *node, int line) {
  if (node == nullptr) Debug_Abort(kModule, line, "Pointer is NULL");
  Debug_Abort(kModule, line, "Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)",
              static_cast<const void *>(node), ASN_CLASS_ID, node->class_id);
}

// The class check of every function here, with its common case inline: the
// certificate code calls the accessors dozens of times a certificate.
static inline void Asn_Check(const Asn *node, int line) {
  if (node == nullptr || node->class_id != ASN_CLASS_ID) [[unlikely]]
    Asn_AbortMismatch(node, line);
}

// A root, which alone carries a reference count.
static void Asn_CheckRoot(const Asn *node, int line) {
  Asn_Check(node, line);
  if (node->pooled) Debug_Abort(kModule, line, "Not a root node (0x%p)", static_cast<const void *>(node));
}

namespace {

// Tag numbers of the one-byte form that the reader does not know (reserved).
bool IsRefusedTagNumber(uint32_t number) {
  return number == 13 || number == 14 || number == 15 || number == 29;
}

// Bytes outside the data read as 0: a header cut by the end of the data then
// ends cleanly, and the bounds check that follows refuses it.
uint8_t ByteAt(const uint8_t *data, int64_t total, int64_t position) {
  return (position >= 0 && position < total) ? data[position] : 0;
}

} // namespace

// The nodes of one parse are carved from a few blocks owned by the node parsed
// into: a certificate has dozens of elements, and one allocation per element
// was most of the cost of reading it. The blocks go when that node is freed
// or cleared; nodes dropped earlier (a failed trial parse) wait until then.
struct AsnPool {
  AsnPool *next;
  Asn *begin;  // the block's first node
  Asn *cursor; // the next node to hand out
  Asn *end;    // past the block's last node
  int32_t capacity;
  // capacity nodes follow the record, from the first cache line boundary on
};

namespace {

constexpr int32_t kPoolMinNodes = 4;
constexpr int32_t kPoolMaxNodes = 256;
constexpr uintptr_t kCacheLine = 64;

// A new block for owner: the first sized by the input (an element takes
// several bytes), then each twice the last, up to the cap.
[[gnu::noinline]] AsnPool *AddPool(Asn *owner, int64_t input_length) {
  AsnPool *pool = owner->pool;
  int64_t wanted = pool == nullptr ? input_length / 12 + kPoolMinNodes
                                   : static_cast<int64_t>(pool->capacity) * 2;
  int32_t capacity = static_cast<int32_t>(wanted < kPoolMaxNodes ? wanted : kPoolMaxNodes);
  size_t size = sizeof(AsnPool) + kCacheLine - 1 + sizeof(Asn) * static_cast<size_t>(capacity);
  // Not zeroed: nodes are handed out in order, each set as it is taken, and
  // a block is usually sized for more nodes than the input has.
  auto *block = static_cast<AsnPool *>(KVT_ALLOC(static_cast<int64_t>(size), 0));
  // Nodes on cache line boundaries: each is read and written as one line.
  const uintptr_t first = (reinterpret_cast<uintptr_t>(block + 1) + kCacheLine - 1) & ~(kCacheLine - 1);
  block->next = pool;
  block->begin = reinterpret_cast<Asn *>(first);
  block->cursor = block->begin;
  block->end = block->cursor + capacity;
  block->capacity = capacity;
  owner->pool = block;
  return block;
}

inline Asn *TakePooledNode(Asn *owner, int64_t input_length) {
  AsnPool *pool = owner->pool;
  if (pool == nullptr || pool->cursor == pool->end) [[unlikely]]
    pool = AddPool(owner, input_length);
  Asn *node = pool->cursor++;
  node->first = nullptr;
  node->last = nullptr;
  node->next = nullptr;
  node->pool = nullptr;
  node->count = 0;
  node->pooled = 1;
  return node;
}

void ReleasePools(Asn *owner) {
  AsnPool *pool = owner->pool;
  owner->pool = nullptr;
  while (pool != nullptr) {
    AsnPool *next = pool->next;
    KVT_FREE(pool);
    pool = next;
  }
}

// Frees owner's blocks and, first, those of every node in them that was
// parsed into. Each node below owner was carved from one of these, so a
// whole tree goes without a walk of its links: the nodes it reads lie one
// after the other.
void ReleasePoolsDeep(Asn *owner) {
  AsnPool *pool = owner->pool;
  owner->pool = nullptr;
  while (pool != nullptr) {
    for (const Asn *node = pool->begin; node != pool->cursor; node++)
      if (node->pool != nullptr) ReleasePoolsDeep(const_cast<Asn *>(node));
    AsnPool *next = pool->next;
    KVT_FREE(pool);
    pool = next;
  }
}

Asn *NewNode(Asn *owner, int64_t input_length, const uint8_t *raw, uint8_t tag, int32_t length,
             const uint8_t *data) {
  Asn *node = TakePooledNode(owner, input_length);
  node->class_id = ASN_CLASS_ID;
  node->raw = raw;
  node->tag = tag;
  node->length = length;
  node->data = data;
  return node;
}

void AppendChild(Asn *parent, Asn *child) {
  if (parent->last == nullptr) parent->first = child;
  else parent->last->next = child;
  parent->last = child;
  parent->count++;
}

// Frees a node's subtree. Depth is bounded by the parser's nesting cap.
void FreeChildren(Asn *node);
void FreeNode(Asn *node) {
  FreeChildren(node);
  ReleasePools(node);
  node->class_id = 0;
}

void FreeChildren(Asn *node) {
  Asn *child = node->first;
  while (child != nullptr) {
    Asn *next = child->next;
    // Most nodes are leaves in their parent's pool: no call for them.
    if (child->first == nullptr && child->pool == nullptr) child->class_id = 0;
    else FreeNode(child);
    child = next;
  }
  node->first = nullptr;
  node->last = nullptr;
  node->count = 0;
}

// Frees the children appended after keep (all of them when keep is null).
void FreeChildrenAfter(Asn *parent, Asn *keep) {
  if (keep == nullptr) {
    FreeChildren(parent);
    return;
  }
  Asn *child = keep->next;
  int32_t dropped = 0;
  while (child != nullptr) {
    Asn *next = child->next;
    FreeNode(child);
    child = next;
    dropped++;
  }
  keep->next = nullptr;
  parent->last = keep;
  parent->count -= dropped;
}

// The tag number of an identifier whose first byte is first, its further
// bytes from *p on (moved past them). High tag number: 7 bits a byte up to a
// byte with its top bit clear, in the fewest bytes and only for numbers from
// 31 on (X.690 8.1.2, which BER obeys too). The run ends at the data's end
// at the latest, where bytes read as 0, or where the number outgrows 31 bits.
inline bool ReadTagNumber(const uint8_t *data, int64_t total, uint8_t first, int64_t *p,
                          int32_t *number) {
  *number = first & 0x1F;
  if (*number != 0x1F) return !IsRefusedTagNumber(static_cast<uint32_t>(*number));
  if (ByteAt(data, total, *p) == 0x80) return false;
  uint32_t value = 0;
  uint8_t byte = 0;
  do {
    byte = ByteAt(data, total, (*p)++);
    if (value > (INT32_MAX >> 7)) return false;
    value = (value << 7) | (byte & 0x7F);
  } while ((byte & 0x80) != 0);
  if (value < 31) return false;
  *number = static_cast<int32_t>(value);
  return true;
}

// Asn_ReadHeader, in a form the parser's loop can take inline.
inline bool ReadHeaderAt(const uint8_t *data, int64_t total, int64_t position, AsnHeader *header) {
  *header = AsnHeader{};
  int64_t p = position;
  const uint8_t first = ByteAt(data, total, p++);
  int32_t number = 0;
  if (!ReadTagNumber(data, total, first, &p, &number)) return false;
  uint8_t length_byte = ByteAt(data, total, p++);
  int64_t length = 0;
  bool indefinite = false;
  if (length_byte < 0x80) {
    length = length_byte;
  } else if (length_byte == 0x80) {
    indefinite = true;
  } else {
    int32_t count = length_byte & 0x7F;
    if (length_byte == 0xFF || count > 4) return false;
    for (int32_t n = 0; n < count; n++) length = (length << 8) | ByteAt(data, total, p++);
    if (length > INT32_MAX) return false;
  }
  if (p - position > INT32_MAX) return false;
  header->tag = first;
  header->number = number;
  header->indefinite = indefinite;
  header->header_length = static_cast<int32_t>(p - position);
  header->length = static_cast<int32_t>(length);
  return true;
}

struct ParseInput {
  const uint8_t *data;
  int64_t total;
  Asn *owner; // the node Asn_Parse fills, whose pool holds the new nodes
};

// The content rules of DER for the universal types with more than one
// encoding of a value: an INTEGER or ENUMERATED has content whose first nine
// bits are never all equal (a 00 or FF byte in front adds nothing but a
// second form), and a BOOLEAN is one byte, FF for true.
bool IsDerContent(uint8_t identifier, const uint8_t *content, int32_t length) {
  switch (identifier) {
  case ASN_TAG_INTEGER:
  case ASN_TAG_ENUMERATED:
    if (length < 1) return false;
    return length == 1 || (!(content[0] == 0x00 && content[1] < 0x80) &&
                           !(content[0] == 0xFF && content[1] >= 0x80));
  case ASN_TAG_BOOLEAN:
    return length == 1 && (content[0] == 0x00 || content[0] == 0xFF);
  default:
    return true;
  }
}

// Parses the elements of one content area [start, start + available) into
// parent. An indefinite area ends at its end-of-contents marker, which must
// come. *consumed gets the bytes the area took.
bool ParseArea(const ParseInput &input, Asn *parent, int64_t start, int64_t available,
               bool indefinite, int32_t depth, int64_t *consumed) {
  if (depth >= ASN_MAX_DEPTH) return false;
  Asn *before = parent->last; // this area's children are appended after it
  const int64_t end = start + available;
  int64_t position = start;
  bool ended = !indefinite;
  do {
    if (position >= input.total) return false;
    AsnHeader header;
    if (!ReadHeaderAt(input.data, input.total, position, &header)) return false;
    const int64_t content = position + header.header_length;
    if (indefinite && input.data[position] == 0) {
      // End-of-contents: two zero bytes, nothing else.
      if (header.indefinite || header.length != 0 || content > end) return false;
      position = content;
      ended = true;
      break;
    }
    if (content + header.length > end) return false;
    // Only a constructed value may take the indefinite form.
    const bool constructed = (input.data[position] & ASN_CONSTRUCTED) != 0;
    if (header.indefinite && !constructed) return false;
    // A high tag number keeps its first identifier byte as the tag, whose
    // low five bits (31) name no type the accessors read.
    const uint8_t tag = header.tag;
    Asn *child = NewNode(input.owner, input.total, input.data + position, tag, header.length,
                         input.data + content);
    AppendChild(parent, child);
    if (constructed && (header.indefinite || header.length > 0)) {
      // A definite length of 0 is an empty value; only the indefinite form
      // runs on to its end-of-contents marker, at most to the end of this area.
      const int64_t area = header.indefinite ? end - content : header.length;
      int64_t used = 0;
      if (!ParseArea(input, child, content, area, header.indefinite, depth + 1, &used)) {
        FreeChildrenAfter(parent, before);
        return false;
      }
      if (header.indefinite) child->length = static_cast<int32_t>(used);
    } else if (!constructed && header.length > 0 &&
               ((tag & 0x1F) == ASN_TAG_BIT_STRING || (tag & 0x1F) == ASN_TAG_OCTET_STRING)) {
      // Strings often wrap encodings (certificate extensions, keys): a trial
      // parse makes them reachable. Its outcome does not matter; the string
      // keeps what it produced.
      int64_t ignored = 0;
      ParseArea(input, child, content, header.length, false, depth + 1, &ignored);
    }
    position = content + child->length;
    // BER areas ignore a single byte left at their end.
  } while (position < end - 1);
  if (!ended) return false;
  *consumed = position - start;
  return true;
}

// ---- DER ----------------------------------------------------------------------
// The distinguished encoding (X.690 10) has its own loop: with no indefinite
// form and no end-of-contents it is much simpler, and certificates, the
// program's most read encodings, all go through it.

// One header under DER: the rules of every header (ReadHeaderAt) and those of
// DER beyond them in one pass. No end-of-contents or indefinite length; a
// definite length in the fewest bytes (the long form only from 128 on, with
// no leading zero byte); universal types constructed exactly when they are
// SEQUENCE or SET (the universal numbers from 31 on, the time types and
// OID-IRIs, are all primitive). Tagged values may take either form.
inline bool ReadDerHeaderAt(const uint8_t *data, int64_t total, int64_t position,
                            int32_t *header_length, int32_t *length) {
  int64_t p = position;
  const uint8_t first = data[p++]; // the caller checked position < total
  int32_t number = 0;
  if (first == 0 || !ReadTagNumber(data, total, first, &p, &number)) return false;
  if ((first & 0xC0) == 0 &&
      ((first & ASN_CONSTRUCTED) != 0) != (number == ASN_TAG_SEQUENCE || number == ASN_TAG_SET))
    return false;
  const uint8_t length_byte = ByteAt(data, total, p++);
  int64_t value = length_byte;
  if (length_byte >= 0x80) {
    const int32_t count = length_byte & 0x7F;
    if (count == 0 || count > 4 || ByteAt(data, total, p) == 0) return false;
    value = 0;
    for (int32_t n = 0; n < count; n++) value = (value << 8) | ByteAt(data, total, p++);
    if (value < 0x80 || value > INT32_MAX) return false;
  }
  *header_length = static_cast<int32_t>(p - position);
  *length = static_cast<int32_t>(value);
  return true;
}

// A new node in the owner's pool, set from one header.
inline Asn *NewDerNode(const ParseInput &input, const uint8_t *raw, int32_t length,
                       const uint8_t *data) {
  Asn *node = TakePooledNode(input.owner, input.total);
  node->class_id = ASN_CLASS_ID;
  node->raw = raw;
  node->data = data;
  node->length = length;
  node->tag = raw[0];
  return node;
}

// Parses the elements of [start, end) into parent under DER. On failure the
// nodes already appended stay: the caller drops them (the failed trial's
// string, or everything Asn_ParseDer appended).
bool ParseDerArea(const ParseInput &input, Asn *parent, int64_t start, int64_t end, int32_t depth) {
  if (depth >= ASN_MAX_DEPTH) return false;
  int64_t position = start;
  do {
    if (position >= input.total) return false;
    int32_t header_length = 0;
    int32_t length = 0;
    if (!ReadDerHeaderAt(input.data, input.total, position, &header_length, &length)) return false;
    const int64_t content = position + header_length;
    if (content + length > end) return false;
    const uint8_t tag = input.data[position];
    if (!IsDerContent(tag, input.data + content, length)) return false;
    Asn *child = NewDerNode(input, input.data + position, length, input.data + content);
    AppendChild(parent, child);
    if (length > 0) {
      if ((tag & ASN_CONSTRUCTED) != 0) {
        if (!ParseDerArea(input, child, content, content + length, depth + 1)) return false;
      } else if ((tag & 0x1F) == ASN_TAG_BIT_STRING || (tag & 0x1F) == ASN_TAG_OCTET_STRING) {
        // The trial parse of strings, as in ParseArea, but all or nothing, so
        // that what is reachable was read by the same rules as its container.
        if (!ParseDerArea(input, child, content, content + length, depth + 1)) FreeChildren(child);
      }
    }
    position = content + length;
  } while (position < end);
  return true;
}

// Two decimal digits at text; false when either is not a digit.
bool ReadTwoDigits(const uint8_t *text, int32_t *value) {
  if (text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') return false;
  *value = (text[0] - '0') * 10 + (text[1] - '0');
  return true;
}

// Appends the UTF-8 form of one code point when it fits (size counts the terminator).
bool AppendUtf8(char *out, int32_t out_size, int32_t *used, uint32_t code) {
  char bytes[4];
  int32_t count = 0;
  if (code < 0x80) {
    bytes[count++] = static_cast<char>(code);
  } else if (code < 0x800) {
    bytes[count++] = static_cast<char>(0xC0 | (code >> 6));
    bytes[count++] = static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    bytes[count++] = static_cast<char>(0xE0 | (code >> 12));
    bytes[count++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes[count++] = static_cast<char>(0x80 | (code & 0x3F));
  } else {
    bytes[count++] = static_cast<char>(0xF0 | (code >> 18));
    bytes[count++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    bytes[count++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes[count++] = static_cast<char>(0x80 | (code & 0x3F));
  }
  if (*used + count > out_size - 1) return false;
  memcpy(out + *used, bytes, static_cast<size_t>(count));
  *used += count;
  out[*used] = '\0';
  return true;
}

// Writes an arc (up to 128 bits) as decimal text.
int32_t FormatArc(unsigned __int128 value, char *text) {
  char reversed[40];
  int32_t count = 0;
  // Nearly every arc fits 64 bits, whose division is far cheaper.
  if ((value >> 64) == 0) {
    uint64_t small = static_cast<uint64_t>(value);
    do {
      reversed[count++] = static_cast<char>('0' + static_cast<int>(small % 10));
      small /= 10;
    } while (small != 0);
    for (int32_t n = 0; n < count; n++) text[n] = reversed[count - 1 - n];
    text[count] = '\0';
    return count;
  }
  do {
    reversed[count++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  for (int32_t n = 0; n < count; n++) text[n] = reversed[count - 1 - n];
  text[count] = '\0';
  return count;
}

// Appends count characters at out[*used], cut to what out_size leaves room
// for, and keeps out terminated.
void AppendCut(char *out, int32_t out_size, int32_t *used, const char *text, int32_t count) {
  const int32_t room = out_size - 1 - *used;
  if (room <= 0) return;
  const int32_t taken = count < room ? count : room;
  memcpy(out + *used, text, static_cast<size_t>(taken));
  *used += taken;
  out[*used] = '\0';
}

// Reads one base-128 subidentifier at *position; false when it runs past the
// content or does not fit in 128 bits.
bool ReadSubidentifier(const uint8_t *data, int32_t length, int32_t *position,
                       unsigned __int128 *value) {
  // The fewest bytes only (X.690 8.19.2): a leading 0x80 would give the same
  // value a second encoding.
  if (*position < length && data[*position] == 0x80) return false;
  unsigned __int128 result = 0;
  for (;;) {
    if (*position >= length) return false;
    uint8_t byte = data[(*position)++];
    if ((result >> 121) != 0) return false;
    result = (result << 7) | (byte & 0x7F);
    if ((byte & 0x80) == 0) break;
  }
  *value = result;
  return true;
}

// Reads one decimal arc of text at *text as Asn_GetOid writes it: digits
// without a redundant leading zero, up to 128 bits. Nearly every arc fits 64
// bits, whose arithmetic is far cheaper.
bool ReadDecimalArc(const char **text, unsigned __int128 *value) {
  const char *p = *text;
  if (*p < '0' || *p > '9' || (p[0] == '0' && p[1] >= '0' && p[1] <= '9')) return false;
  uint64_t small = 0;
  int32_t digits = 0;
  for (; *p >= '0' && *p <= '9' && digits < 19; p++, digits++) small = small * 10 + (*p - '0');
  unsigned __int128 result = small;
  constexpr unsigned __int128 kMost = ~static_cast<unsigned __int128>(0);
  for (; *p >= '0' && *p <= '9'; p++) {
    const unsigned digit = static_cast<unsigned>(*p - '0');
    if (result > kMost / 10 || (result == kMost / 10 && digit > kMost % 10)) return false;
    result = result * 10 + digit;
  }
  *text = p;
  *value = result;
  return true;
}

// Appends value's base-128 form (the fewest bytes) at out[*used]; false when
// out has no room for it.
bool AppendBase128(unsigned __int128 value, uint8_t *out, int32_t out_size, int32_t *used) {
  uint8_t reversed[20];
  int32_t count = 0;
  do {
    reversed[count++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  if (out_size - *used < count) return false;
  for (int32_t n = count - 1; n >= 0; n--) out[(*used)++] = reversed[n] | (n > 0 ? 0x80 : 0);
  return true;
}

// The search of Asn_FindOid, by the OID's encoding.
bool FindOidBytes(Asn *node, const uint8_t *oid, int32_t oid_length, int32_t depth, Asn **result) {
  // The caller one level up picks the sibling that follows.
  if (Asn_OidEquals(node, oid, oid_length)) return true;
  if (depth >= 0 && --depth < 0) return false; // a negative depth searches everything
  for (Asn *child = node->first; child != nullptr; child = child->next) {
    Asn *found = nullptr;
    if (!FindOidBytes(child, oid, oid_length, depth, &found)) continue;
    if (found == nullptr) found = child->next; // the child is the OID itself
    *result = found;
    return found != nullptr;
  }
  return false;
}

} // namespace

// ---- Headers ----------------------------------------------------------------------

bool Asn_ReadHeader(const uint8_t *data, int64_t total, int64_t position, AsnHeader *header) {
  KVT_CHECK_POINTER(header);
  return ReadHeaderAt(data, total, position, header);
}

// ---- Tree -------------------------------------------------------------------------

Asn *Asn_Create() {
  AsnRoot *root = KVT_CLASS_CREATE(AsnRoot, ASN_CLASS_ID, Asn_Destroy);
  root->node.class_id = ASN_CLASS_ID;
  return &root->node;
}

Asn *Asn_AddRef(Asn *root) {
  Asn_CheckRoot(root, __LINE__);
  Class_AddRef(Asn_RootOf(root));
  return root;
}

int32_t Asn_Release(Asn **root) {
  KVT_CHECK_POINTER(root);
  Asn_CheckRoot(*root, __LINE__);
  AsnRoot *object = Asn_RootOf(*root);
  *root = nullptr;
  return Class_Release(&object);
}

static void Asn_Destroy(void *object_address) {
  AsnRoot **address = static_cast<AsnRoot **>(object_address);
  AsnRoot *self = *address;
  Asn_Check(&self->node, __LINE__);
  ReleasePoolsDeep(&self->node);
  self->node.class_id = 0;
  self->header.ClassId = 0;
  KVT_FREE(self);
  *address = nullptr;
}

bool Asn_Parse(Asn *node, const void *data, int32_t length) {
  if (node == nullptr || data == nullptr) return false;
  Asn_Check(node, __LINE__);
  if (length <= 0) return false;
  ParseInput input = {static_cast<const uint8_t *>(data), length, node};
  int64_t consumed = 0;
  return ParseArea(input, node, 0, length, false, 0, &consumed);
}

bool Asn_ParseDer(Asn *node, const void *data, int32_t length) {
  if (node == nullptr || data == nullptr) return false;
  Asn_Check(node, __LINE__);
  if (length <= 0) return false;
  Asn *before = node->last;
  const int32_t count = node->count;
  ParseInput input = {static_cast<const uint8_t *>(data), length, node};
  if (ParseDerArea(input, node, 0, length, 0) && node->count == count + 1) return true;
  FreeChildrenAfter(node, before);
  return false;
}

bool Asn_Clear(Asn *node) {
  if (node == nullptr) return false;
  Asn_Check(node, __LINE__);
  if (node->pooled) {
    // Its children may lie in its parent's blocks, which stay: each is marked freed.
    FreeChildren(node);
    ReleasePools(node);
  } else {
    ReleasePoolsDeep(node);
    node->first = nullptr;
    node->last = nullptr;
    node->count = 0;
  }
  return true;
}

Asn *Asn_GetChild(Asn *node, int32_t index) {
  if (node == nullptr) return nullptr;
  Asn_Check(node, __LINE__);
  if (index < 0 || index >= node->count) return nullptr;
  Asn *child = node->first;
  while (index-- > 0) child = child->next;
  return child;
}

bool Asn_GetChildCount(Asn *node, int32_t *count) {
  KVT_CHECK_POINTER(count);
  *count = 0;
  if (node == nullptr) return false;
  Asn_Check(node, __LINE__);
  *count = node->count;
  return true;
}

const uint8_t *Asn_GetRaw(Asn *node) {
  if (node == nullptr) return nullptr;
  Asn_Check(node, __LINE__);
  return node->raw;
}

int32_t Asn_GetRawLength(Asn *node) {
  if (node == nullptr) return 0;
  Asn_Check(node, __LINE__);
  if (node->raw == nullptr) return 0;
  return static_cast<int32_t>(node->data + node->length - node->raw);
}

const uint8_t *Asn_GetData(Asn *node) {
  if (node == nullptr) return nullptr;
  Asn_Check(node, __LINE__);
  return node->data;
}

int32_t Asn_GetLength(Asn *node) {
  if (node == nullptr) return 0;
  Asn_Check(node, __LINE__);
  return node->length;
}

int32_t Asn_GetTagNumber(Asn *node) {
  if (node == nullptr) return 0;
  Asn_Check(node, __LINE__);
  if ((node->tag & 0x1F) != 0x1F || node->raw == nullptr) return node->tag & 0x1F;
  // The high-number form, read again from the identifier bytes the parse checked.
  int32_t number = 0;
  for (const uint8_t *p = node->raw + 1;; p++) {
    number = (number << 7) | (*p & 0x7F);
    if ((*p & 0x80) == 0) return number;
  }
}

uint8_t Asn_GetTag(Asn *node) {
  Asn_Check(node, __LINE__);
  return node->tag;
}

// ---- Values -----------------------------------------------------------------------

bool Asn_GetInt(Asn *node, int32_t *value) {
  KVT_CHECK_POINTER(value);
  *value = 0;
  if (Asn_GetTagNumber(node) != ASN_TAG_INTEGER || node->length > 4) return false;
  uint32_t result = 0;
  for (int32_t n = 0; n < node->length; n++) result = (result << 8) | node->data[n];
  *value = static_cast<int32_t>(result);
  return true;
}

bool Asn_GetBigInt(Asn *node, BigInt *value) {
  KVT_CHECK_POINTER(value);
  BigInt_Clear(value);
  if (Asn_GetTagNumber(node) != ASN_TAG_INTEGER) return false;
  BigInt_FromBytes(value, node->data, node->length);
  return true;
}

bool Asn_GetOid(Asn *node, char *out, int32_t out_size) {
  KVT_CHECK_POINTER(out);
  if (out_size > 0) out[0] = '\0';
  if (Asn_GetTagNumber(node) != ASN_TAG_OID || node->length <= 0) return false;
  int32_t position = 0;
  unsigned __int128 arc = 0;
  // The first subidentifier carries the first two arcs (X.690 8.19.4).
  if (!ReadSubidentifier(node->data, node->length, &position, &arc)) return false;
  char text[48];
  int32_t used = 0; // the text's length in out, kept rather than measured again
  const int32_t first = arc < 40 ? 0 : (arc < 80 ? 1 : 2);
  text[0] = static_cast<char>('0' + first);
  text[1] = '.';
  int32_t count = 2 + FormatArc(arc - static_cast<unsigned>(first * 40), text + 2);
  AppendCut(out, out_size, &used, text, count);
  while (position < node->length) {
    if (!ReadSubidentifier(node->data, node->length, &position, &arc)) {
      if (out_size > 0) out[0] = '\0';
      return false;
    }
    text[0] = '.';
    count = 1 + FormatArc(arc, text + 1);
    AppendCut(out, out_size, &used, text, count);
  }
  return true;
}

bool Asn_EncodeOid(const char *oid, uint8_t *out, int32_t out_size, int32_t *length) {
  KVT_CHECK_POINTER(oid);
  KVT_CHECK_POINTER(out);
  KVT_CHECK_POINTER(length);
  *length = 0;
  unsigned __int128 first = 0;
  unsigned __int128 second = 0;
  const char *text = oid;
  if (!ReadDecimalArc(&text, &first) || first > 2 || *text != '.') return false;
  text++;
  if (!ReadDecimalArc(&text, &second) || (first < 2 && second >= 40) ||
      second > ~static_cast<unsigned __int128>(0) - 80)
    return false;
  // The first subidentifier carries the first two arcs (X.690 8.19.4).
  int32_t used = 0;
  if (!AppendBase128(first * 40 + second, out, out_size, &used)) return false;
  while (*text == '.') {
    text++;
    if (!ReadDecimalArc(&text, &second) || !AppendBase128(second, out, out_size, &used))
      return false;
  }
  if (*text != '\0') return false;
  *length = used;
  return true;
}

bool Asn_OidEquals(Asn *node, const uint8_t *encoded, int32_t length) {
  KVT_CHECK_POINTER(encoded);
  // An OID has one encoding (the reader takes no other): equal values are equal bytes.
  if (Asn_GetTagNumber(node) != ASN_TAG_OID || length <= 0 || node->length != length) return false;
  // OIDs are a few bytes: a loop beats the library call.
  for (int32_t n = 0; n < length; n++)
    if (node->data[n] != encoded[n]) return false;
  return true;
}

bool Asn_IsOid(Asn *node, const char *oid) {
  uint8_t encoded[ASN_OID_TEXT_SIZE];
  int32_t length = 0;
  return Asn_EncodeOid(oid, encoded, sizeof(encoded), &length) &&
         Asn_OidEquals(node, encoded, length);
}

bool Asn_GetString(Asn *node, char *out, int32_t out_size) {
  KVT_CHECK_POINTER(out);
  if (out_size > 0) out[0] = '\0';
  if (node == nullptr || out_size <= 0) return false;
  switch (Asn_GetTagNumber(node)) {
  case ASN_TAG_UTF8_STRING:
  case ASN_TAG_PRINTABLE_STRING:
  case ASN_TAG_T61_STRING:
  case ASN_TAG_IA5_STRING: {
    int32_t count = node->length < out_size - 1 ? node->length : out_size - 1;
    memcpy(out, node->data, static_cast<size_t>(count));
    out[count] = '\0';
    return true;
  }
  case ASN_TAG_BMP_STRING: {
    if ((node->length & 1) != 0) return false;
    int32_t used = 0;
    for (int32_t n = 0; n + 1 < node->length; n += 2) {
      uint32_t unit = (static_cast<uint32_t>(node->data[n]) << 8) | node->data[n + 1];
      if (unit >= 0xD800 && unit < 0xDC00 && n + 3 < node->length) {
        uint32_t low = (static_cast<uint32_t>(node->data[n + 2]) << 8) | node->data[n + 3];
        if (low >= 0xDC00 && low < 0xE000) {
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          n += 2;
        }
      }
      if (unit >= 0xD800 && unit < 0xE000) unit = 0xFFFD; // a lone surrogate
      if (!AppendUtf8(out, out_size, &used, unit)) break;  // cut at a whole character
    }
    return true;
  }
  default:
    return false;
  }
}

bool Asn_GetUtcTime(Asn *node, double *seconds) {
  KVT_CHECK_POINTER(seconds);
  *seconds = 0;
  if (Asn_GetTagNumber(node) != ASN_TAG_UTC_TIME || node->length < 6) return false;
  const uint8_t *text = node->data;
  int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!ReadTwoDigits(text, &year) || !ReadTwoDigits(text + 2, &month) ||
      !ReadTwoDigits(text + 4, &day))
    return false;
  // Hours, minutes and seconds are optional; a field is read only when its
  // two digits are there (a zone suffix may follow the minutes).
  if (node->length >= 8 && ReadTwoDigits(text + 6, &hour) && node->length >= 10 &&
      ReadTwoDigits(text + 8, &minute) && node->length >= 12)
    ReadTwoDigits(text + 10, &second);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return false;
  *seconds = Core_DateToSeconds(hour, minute, second, month, day, 2000 + year);
  return true;
}

// ---- Search -----------------------------------------------------------------------

bool Asn_FindOid(Asn *node, const char *oid, int32_t depth, Asn **result) {
  KVT_CHECK_POINTER(oid);
  KVT_CHECK_POINTER(result);
  *result = nullptr;
  if (node == nullptr) return false;
  Asn_Check(node, __LINE__);
  // Encoded once, then compared with each OID's bytes.
  uint8_t encoded[ASN_OID_TEXT_SIZE];
  int32_t length = 0;
  if (!Asn_EncodeOid(oid, encoded, sizeof(encoded), &length)) return false;
  return FindOidBytes(node, encoded, length, depth, result);
}

bool Asn_FindEncodedOid(Asn *node, const uint8_t *encoded, int32_t length, int32_t depth,
                        Asn **result) {
  KVT_CHECK_POINTER(encoded);
  KVT_CHECK_POINTER(result);
  *result = nullptr;
  if (node == nullptr || length <= 0) return false;
  Asn_Check(node, __LINE__);
  return FindOidBytes(node, encoded, length, depth, result);
}

// ---- Writers ----------------------------------------------------------------------

int32_t Asn_GetLengthByteCount(uint32_t value) {
  if (value < 0x100) return 1;
  if (value < 0x10000) return 2;
  if (value < 0x1000000) return 3;
  return 4;
}

// Writes tag and a minimal DER length at buffer; returns the header length.
static int32_t WriteHeader(uint8_t *buffer, uint8_t tag, uint32_t length) {
  buffer[0] = tag;
  if (length < 0x80) {
    buffer[1] = static_cast<uint8_t>(length);
    return 2;
  }
  int32_t count = Asn_GetLengthByteCount(length);
  buffer[1] = static_cast<uint8_t>(0x80 | count);
  for (int32_t n = 0; n < count; n++)
    buffer[2 + n] = static_cast<uint8_t>(length >> (8 * (count - 1 - n)));
  return 2 + count;
}

static int32_t HeaderSize(uint32_t length) {
  return length < 0x80 ? 2 : 2 + Asn_GetLengthByteCount(length);
}

bool Asn_EncodeInteger(Asn *node, BigInt *value, uint8_t *buffer, int32_t buffer_size) {
  KVT_CHECK_POINTER(value);
  KVT_CHECK_POINTER(buffer);
  if (buffer_size < 3) return false;
  int32_t written = 0;
  if (!BigInt_ToBytes(value, buffer + 2, buffer_size - 2, &written)) return false;
  // DER INTEGERs are signed: a magnitude with its top bit set gets a zero
  // byte in front, and zero is one zero byte.
  const int32_t pad = (written == 0 || (buffer[2] & 0x80) != 0) ? 1 : 0;
  const int64_t content = static_cast<int64_t>(written) + pad;
  const int32_t header = HeaderSize(static_cast<uint32_t>(content));
  if (header + content > buffer_size) return false;
  memmove(buffer + header + pad, buffer + 2, static_cast<size_t>(written));
  if (pad != 0) buffer[header] = 0;
  WriteHeader(buffer, 0x02, static_cast<uint32_t>(content));
  if (node == nullptr) return true;
  Asn_Clear(node);
  return Asn_Parse(node, buffer, static_cast<int32_t>(header + content));
}

bool Asn_EncodeSequence(Asn *node, uint8_t *buffer, int32_t buffer_size, const uint8_t *element,
                        int32_t element_size, int32_t *out_length) {
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(element);
  KVT_CHECK_POINTER(out_length);
  *out_length = 0;
  const int32_t data_size = buffer_size;
  KVT_ASSERT(data_size >= 2, "DataSize is too small");
  AsnHeader piece;
  if (!Asn_ReadHeader(element, element_size, 0, &piece) || piece.indefinite ||
      piece.header_length <= 1)
    return false;
  const int64_t piece_length = static_cast<int64_t>(piece.header_length) + piece.length;
  if (piece_length > element_size) return false;
  AsnHeader held;
  if (!Asn_ReadHeader(buffer, buffer_size, 0, &held) || held.indefinite) return false;
  // A zeroed buffer reads as tag 0 with length 0: an empty sequence.
  const bool is_sequence = (held.tag & 0x1F) == ASN_TAG_SEQUENCE;
  if (!is_sequence && !(held.length == 0 && (held.tag & 0x0F) == 0)) return false;
  if (static_cast<int64_t>(held.header_length) + held.length > buffer_size) return false;
  const int64_t content = held.length + piece_length;
  if (content > INT32_MAX) return false;
  const int32_t header = HeaderSize(static_cast<uint32_t>(content));
  if (header + content > buffer_size) return false;
  memmove(buffer + header, buffer + held.header_length, static_cast<size_t>(held.length));
  memmove(buffer + header + held.length, element, static_cast<size_t>(piece_length));
  WriteHeader(buffer, 0x30, static_cast<uint32_t>(content));
  *out_length = static_cast<int32_t>(header + content);
  if (node == nullptr) return true;
  return Asn_Parse(node, buffer, *out_length);
}

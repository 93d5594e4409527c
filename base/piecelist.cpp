/*
 * Keeps piece digests packed back to back in one growing array, beside the algorithm name, piece
 * size and padding flag that describe them. PieceList_ParseMember fills these from a reader's
 * members and passes each decoded digest to PieceList_AddDigest, which holds all of them to the
 * length of the first. Access by index goes through DigestAt, while the offset functions work from
 * piece_size alone. PieceList_Reset belongs before reading another list, or its digests are
 * appended to the old ones.
 */
#include "base/piecelist.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/filelist.h"
#include "core/base64.h"
#include "core/core.h"
#include "core/hash.h"
#include "core/str.h"

static const char kModule[] = "base/piecelist";

namespace {

void DeleteList(void *address) {
  PieceList **list = static_cast<PieceList **>(address);
  // The array comes from std::realloc in PieceList_AddDigest, so it is given back with std::free
  // before the object itself.
  std::free((*list)->digests);
  KVT_FREE(*list);
  *list = nullptr;
}

} // namespace

PieceList *PieceList_Create() {
  PieceList *list = KVT_CLASS_CREATE(PieceList, PIECELIST_CLASS_ID, DeleteList);
  // Reset frees digests before setting it, so this relies on the new object starting with a null
  // pointer there.
  PieceList_Reset(list);
  return list;
}

bool PieceList_Release(PieceList **list) { return KVT_RELEASE_CLASS(list, PIECELIST_CLASS_ID); }

bool PieceList_Reset(PieceList *list) {
  KVT_CHECK_CLASS(list, PIECELIST_CLASS_ID);
  std::free(list->digests);
  list->digests = nullptr;
  list->capacity = 0;
  list->piece_total = 0;
  // Zero means no length is fixed yet, so the next digest added may be of another size than those
  // before the reset.
  list->digest_length = 0;
  String_Copy(list->algorithm, "SHA1", PIECELIST_ALGORITHM_SIZE);
  list->hash_padding = true;
  list->piece_size = PIECELIST_DEFAULT_PIECE_SIZE;
  return true;
}

int32_t PieceList_GetPieceTotal(PieceList *list) {
  KVT_CHECK_CLASS(list, PIECELIST_CLASS_ID);
  return list->piece_total;
}

int32_t PieceList_GetPieceSize(PieceList *list) {
  KVT_CHECK_CLASS(list, PIECELIST_CLASS_ID);
  return list->piece_size;
}

int32_t PieceList_GetDigestLength(PieceList *list) {
  KVT_CHECK_CLASS(list, PIECELIST_CLASS_ID);
  return list->digest_length;
}

bool PieceList_GetHashPadding(PieceList *list) {
  KVT_CHECK_CLASS(list, PIECELIST_CLASS_ID);
  return list->hash_padding;
}

const char *PieceList_GetAlgorithm(PieceList *list) {
  KVT_CHECK_CLASS(list, PIECELIST_CLASS_ID);
  return list->algorithm;
}

const HashInterface *PieceList_GetHashInterface(PieceList *list) {
  KVT_CHECK_CLASS(list, PIECELIST_CLASS_ID);
  // Looked up by name on each call, so the result follows an algorithm member parsed later.
  return Hash_GetInterfaceByName(list->algorithm);
}

static const uint8_t *DigestAt(PieceList *list, int32_t index) {
  if (index < 0 || index >= list->piece_total)
    KVT_ABORT("Assertion failed (%s) Index out of bounds", "Index >= 0 && Index < PieceList->PieceTotal");
  // The product is widened first: with 20-byte digests, index 107374183 lies at byte 2147483660,
  // beyond what int32_t holds.
  return list->digests + static_cast<int64_t>(index) * list->digest_length;
}

bool PieceList_GetDigest(PieceList *list, int32_t index, uint8_t *buffer, int32_t size) {
  KVT_CHECK_CLASS(list, PIECELIST_CLASS_ID);
  KVT_CHECK_POINTER(buffer);
  // The index is checked before the size, so a bad index aborts even when the buffer is too small;
  // false only means the buffer was too short.
  const uint8_t *digest = DigestAt(list, index);
  if (size < list->digest_length) return false;
  std::memcpy(buffer, digest, static_cast<size_t>(list->digest_length));
  return true;
}

bool PieceList_GetDigestHex(PieceList *list, int32_t index, char *buffer, int32_t size) {
  KVT_CHECK_CLASS(list, PIECELIST_CLASS_ID);
  KVT_CHECK_POINTER(buffer);
  return Hash_ToHex(DigestAt(list, index), list->digest_length, buffer, size);
}

bool PieceList_IsDigestEqual(PieceList *list, int32_t index, const uint8_t *digest, int32_t length) {
  KVT_CHECK_CLASS(list, PIECELIST_CLASS_ID);
  KVT_CHECK_POINTER(digest);
  const uint8_t *own = DigestAt(list, index);
  // The length is compared first, so memcmp never reads past the list's own digest.
  return length == list->digest_length && std::memcmp(own, digest, static_cast<size_t>(length)) == 0;
}

// Scans from the front, so the cost grows with the piece count and duplicates give the lowest
// index. On a miss *index is -1.
bool PieceList_FindDigest(PieceList *list, const uint8_t *digest, int32_t length, int32_t *index) {
  KVT_CHECK_CLASS(list, PIECELIST_CLASS_ID);
  KVT_CHECK_POINTER(digest);
  KVT_CHECK_POINTER(index);
  *index = -1;
  if (length != list->digest_length || length == 0) return false;
  for (int32_t i = 0; i < list->piece_total; ++i) {
    if (std::memcmp(list->digests + static_cast<int64_t>(i) * length, digest,
                    static_cast<size_t>(length)) == 0) {
      *index = i;
      return true;
    }
  }
  return false;
}

bool PieceList_GetPieceOffset(PieceList *list, int32_t index, int64_t *offset) {
  KVT_CHECK_CLASS(list, PIECELIST_CLASS_ID);
  KVT_CHECK_POINTER(offset);
  *offset = static_cast<int64_t>(index) * list->piece_size;
  return true;
}

// Gives the last byte of the piece, inclusive: with a piece size of 1000, piece 2 runs from 2000
// to 2999. The content's length is not known here, so a shorter final piece still gets its
// full-size end.
bool PieceList_GetPieceEnd(PieceList *list, int32_t index, int64_t *offset) {
  KVT_CHECK_CLASS(list, PIECELIST_CLASS_ID);
  KVT_CHECK_POINTER(offset);
  *offset = static_cast<int64_t>(list->piece_size) * (index + 1) - 1;
  return true;
}

bool PieceList_GetPieceRange(PieceList *list, int64_t offset, int64_t length, bool clamp,
                             int32_t *first, int32_t *last) {
  KVT_CHECK_CLASS(list, PIECELIST_CLASS_ID);
  KVT_CHECK_POINTER(first);
  KVT_CHECK_POINTER(last);
  int64_t a = 0, b = 0;
  // A parsed size may be 0 or negative; both results then stay 0 and no division by zero happens.
  if (list->piece_size >= 1) {
    a = offset / list->piece_size;
    b = (offset + length) / list->piece_size;
  }
  if (clamp) {
    int64_t top = list->piece_total - 1;
    a = a < 0 ? 0 : (a > top ? top : a);
    b = b < 0 ? 0 : (b > top ? top : b);
    // In an empty list top is -1 and the clamps above would yield -1. The 0 given instead is not a
    // valid digest index, so callers still need the piece total.
    if (top < 0) a = b = 0;
  }
  *first = static_cast<int32_t>(a);
  *last = static_cast<int32_t>(b);
  return true;
}

bool PieceList_AddDigest(PieceList *list, const uint8_t *digest, int32_t length) {
  KVT_CHECK_CLASS(list, PIECELIST_CLASS_ID);
  // Refusing empty digests keeps digest_length at 0 only while none has been accepted.
  if (length <= 0 || length > PIECELIST_MAX_DIGEST) return false;
  if (list->digest_length != 0 && length != list->digest_length) return false;
  if (list->piece_total == INT32_MAX) return false;
  list->digest_length = length;
  int64_t used = static_cast<int64_t>(list->piece_total) * length;
  if (used + length > list->capacity) {
    // Whole steps of 100 digests, a quarter more each time: growing by one
    // step at a time copied the array once per step (quadratic for a
    // million digests).
    int64_t step = static_cast<int64_t>(PIECELIST_GROW_DIGESTS) * length;
    // Rounds a quarter of the capacity up to whole steps. With 20-byte digests a step is 2000:
    // capacity 0 grows by 2000, and capacity 10000 by (2500 + 1999) / 2000 * 2000 = 4000.
    int64_t grow = std::max(step, (list->capacity / 4 + step - 1) / step * step);
    int64_t capacity = list->capacity + grow;
    if (capacity < used + length) capacity = used + length;
    // The array may move, so digest must not point into this list, and pointers from DigestAt do
    // not outlive an add. On failure the old array and count remain in use.
    auto *grown = static_cast<uint8_t *>(std::realloc(list->digests, static_cast<size_t>(capacity)));
    if (grown == nullptr) return false;
    list->digests = grown;
    list->capacity = capacity;
  }
  std::memcpy(list->digests + used, digest, static_cast<size_t>(length));
  list->piece_total += 1;
  return true;
}

bool PieceList_ParseMember(PieceList *list, const char *member, bool element, const char *text,
                           int32_t length, bool *bad) {
  KVT_CHECK_CLASS(list, PIECELIST_CLASS_ID);
  if (String_EqualsIgnoreCase(member, "digests")) {
    // The call for the array itself carries no digest; only its elements do.
    if (!element) return true;
    uint8_t digest[PIECELIST_MAX_DIGEST];
    int32_t written = 0;
    // Failures are reported in two ways: an undecodable or refused digest returns false, while an
    // unreadable size sets *bad and returns true. *bad is never cleared here, so the caller
    // initialises it.
    if (!Base64_Decode(text, length, digest, sizeof(digest), &written)) return false;
    return PieceList_AddDigest(list, digest, written);
  }
  if (element) return true;
  int64_t value = 0;
  if (String_EqualsIgnoreCase(member, "algorithm")) {
    String_CopyN(list->algorithm, PIECELIST_ALGORITHM_SIZE, text, length);
  } else if (String_EqualsIgnoreCase(member, "hashPadding")) {
    // Any text other than "true" turns padding hashing off, whereas a missing member leaves the
    // default of true from PieceList_Reset.
    list->hash_padding = String_EqualsIgnoreCase(text, "true");
  } else if (String_EqualsIgnoreCase(member, "size")) {
    if (!FileList_ReadInteger(text, INT32_MIN, INT32_MAX, &value)) *bad = true;
    list->piece_size = static_cast<int32_t>(value);
  }
  return true;
}

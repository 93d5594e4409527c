// The pieces of a content set: piece size, digest algorithm, whether digests
// cover pad bytes, and the digests back to back in one array that grows in
// steps of 100 digests.
#pragma once

#include <cstdint>

#include "core/core-class.h"

struct HashInterface;

constexpr uint32_t PIECELIST_CLASS_ID = 0xb97b09d0;
enum : int32_t {
  PIECELIST_ALGORITHM_SIZE = 320,
  PIECELIST_DEFAULT_PIECE_SIZE = 4194304,
  PIECELIST_MAX_DIGEST = 64,
  PIECELIST_GROW_DIGESTS = 100,
};

struct PieceList {
  ClassObject header;
  int32_t digest_length;        // 0 until the first digest
  int32_t piece_total;
  uint8_t *digests;             // piece_total x digest_length bytes
  int64_t capacity;             // bytes allocated
  bool hash_padding;
  int32_t piece_size;
  char algorithm[PIECELIST_ALGORITHM_SIZE];
};

PieceList *PieceList_Create();
bool PieceList_Release(PieceList **list);
// No digests, "SHA1", hash padding on, 4194304-byte pieces.
bool PieceList_Reset(PieceList *list);
int32_t PieceList_GetPieceTotal(PieceList *list);
int32_t PieceList_GetPieceSize(PieceList *list);
int32_t PieceList_GetDigestLength(PieceList *list);
bool PieceList_GetHashPadding(PieceList *list);
const char *PieceList_GetAlgorithm(PieceList *list);
// NULL when the algorithm name is not supported.
const HashInterface *PieceList_GetHashInterface(PieceList *list);
bool PieceList_GetDigest(PieceList *list, int32_t index, uint8_t *buffer, int32_t size);
bool PieceList_GetDigestHex(PieceList *list, int32_t index, char *buffer, int32_t size);
bool PieceList_IsDigestEqual(PieceList *list, int32_t index, const uint8_t *digest, int32_t length);
bool PieceList_FindDigest(PieceList *list, const uint8_t *digest, int32_t length, int32_t *index);
bool PieceList_GetPieceOffset(PieceList *list, int32_t index, int64_t *offset);
bool PieceList_GetPieceEnd(PieceList *list, int32_t index, int64_t *offset);
bool PieceList_GetPieceRange(PieceList *list, int64_t offset, int64_t length, bool clamp,
                             int32_t *first, int32_t *last);
// Appends one digest; false when its length is 0 or differs from the first.
bool PieceList_AddDigest(PieceList *list, const uint8_t *digest, int32_t length);
// The reader's member handler for "pieces": false stops the read with error 11.
bool PieceList_ParseMember(PieceList *list, const char *member, bool element, const char *text,
                           int32_t length, bool *bad);

// The files of a content set in stream order (FileList) and their index by
// name (ASCII case ignored) and by stream offset (FileIndex: group heads of
// 100 files, then a short walk).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/core-class.h"
#include "core/strhash.h"

struct PadIndex;
struct Padding;

constexpr uint32_t FILELIST_CLASS_ID = 0xaf3fcfe4;
constexpr uint32_t FILEINDEX_RECORD_ID = 0x15d2193f;
constexpr int32_t FILEINDEX_GROUP_SIZE = 100;

// Which members an entry has.
enum : uint32_t {
  FILEENTRY_NAME = 0x1,
  FILEENTRY_LINK = 0x2,
  FILEENTRY_MTIME = 0x4,
  FILEENTRY_ATTR = 0x8,
  FILEENTRY_PAD = 0x10,
  FILEENTRY_SIZE = 0x20,
  FILEENTRY_OFFSET = 0x40,
};

struct FileEntry {
  uint32_t flags = 0;
  std::string name;
  std::string link;
  double mtime = 0;
  int32_t attr = 0;
  int64_t pad = 0;
  int64_t size = 0;
  int64_t offset = 0;
};

struct FileListData {
  std::vector<FileEntry> entries;
  FileEntry parsing;
  int32_t parsing_index = -1;
  bool has_links = false;
  bool bad = false;            // a member could not be read as its type
};

struct FileList {
  ClassObject header;
  FileListData data;
};

FileList *FileList_Create();
bool FileList_Release(FileList **list);
bool FileList_GetFirst(FileList *list, FileEntry **entry);
bool FileList_GetNext(FileList *list, FileEntry *entry, FileEntry **next);
int32_t FileList_GetCount(FileList *list);
bool FileList_HasLinks(FileList *list);
bool FileList_CopyEntryName(FileList *list, FileEntry *entry, char *buffer, int32_t size);
bool FileList_CopyEntryLink(FileList *list, FileEntry *entry, char *buffer, int32_t size);
bool FileList_GetEntryModifiedTime(FileList *list, FileEntry *entry, double *mtime);
bool FileList_GetEntryAttr(FileList *list, FileEntry *entry, int32_t *attr);
bool FileList_GetEntrySize(FileList *list, FileEntry *entry, int64_t *size);
bool FileList_GetEntryPad(FileList *list, FileEntry *entry, int64_t *pad);
bool FileList_GetEntryOffset(FileList *list, FileEntry *entry, int64_t *offset);
bool FileList_Clear(FileList *list);
// The reader's member handler for "files" (member NULL only begins the element).
void FileList_ParseMember(FileList *list, int32_t index, const char *member, const char *text,
                          int32_t length);
void FileList_FinishParse(FileList *list);

struct FileIndexNode {
  FileEntry *entry;
  int64_t group_length;        // heads only: size plus pad of the group
  int64_t offset;
  int64_t size;
  int64_t pad;
};

struct FileIndex {
  uint32_t record_id;
  std::unordered_map<std::string_view, int32_t, StringHashNoCase, StringEqualNoCase> names;
  std::vector<FileIndexNode> nodes;
  std::vector<int32_t> heads;
  int64_t total_length;
  int64_t total_padding;
};

FileIndex *FileIndex_Create();
void FileIndex_Release(FileIndex **index);
void FileIndex_Clear(FileIndex *index);
// Offsets, pads (from the pad list when pads is set) and both maps. False,
// with the index emptied, for an entry without a name or a file with data
// that no pad region follows.
bool FileIndex_Build(FileIndex *index, FileList *list, Padding *pads, PadIndex *pad_index);
bool FileIndex_FindByName(FileIndex *index, const char *name, FileEntry **entry, int64_t *offset);
bool FileIndex_FindByOffset(FileIndex *index, int64_t offset, FileEntry **entry,
                            int64_t *entry_offset);
// The same as a node position (-1 none), for walks in stream order.
int32_t FileIndex_FindNode(FileIndex *index, int64_t offset);
int64_t FileIndex_GetTotalLength(FileIndex *index);
int64_t FileIndex_GetTotalPadding(FileIndex *index);

// Reads a number as the metafile writes them: automatic base (0x hex, a
// leading 0 octal, else decimal), within min..max. False for text without
// digits or a value outside the range.
bool FileList_ReadInteger(const char *text, int64_t min, int64_t max, int64_t *value);

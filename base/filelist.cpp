/*
 * Collects file entries from a parser and lays them end to end as one stream of data and pads.
 * FileList_ParseMember fills one open entry at a time, FileList_FinishParse closes the last, and
 * FileIndex_Build then gives each entry its offset and makes the list searchable by name and by
 * offset. The index nodes point at the entries of the list and the name keys view their strings.
 * The list must therefore outlive the index, and after parsing into it or clearing it the index
 * has to be built again.
 */
#include "base/filelist.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/padding.h"
#include "core/core.h"
#include "core/str.h"

static const char kModule[] = "base/filelist";

namespace {

// The data was made with placement new in FileList_Create, so its destructor has to be called by
// hand. KVT_FREE alone would leak the entries and their strings.
void DeleteList(void *address) {
  FileList **list = static_cast<FileList **>(address);
  (*list)->data.~FileListData();
  KVT_FREE(*list);
  *list = nullptr;
}

// An index of -1 means that no entry is open, so the first member of a list and a repeated finish
// append nothing. The fresh FileEntry keeps flags and values of the old entry out of the next one.
void AppendParsing(FileListData &data) {
  if (data.parsing_index >= 0) data.entries.push_back(std::move(data.parsing));
  data.parsing = FileEntry();
  data.parsing_index = -1;
}

// Copies the whole text or nothing: five characters need a size of 6, and with 5 the buffer stays
// untouched.
bool CopyText(const std::string &text, char *buffer, int32_t size) {
  if (buffer == nullptr || size <= 0 || text.size() >= static_cast<size_t>(size)) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return true;
}

} // namespace

// Base 0 lets the prefix choose the base: "0x10" gives 16 and "010" gives 8. On failure *value is
// 0, which FileList_ParseMember then stores.
bool FileList_ReadInteger(const char *text, int64_t min, int64_t max, int64_t *value) {
  *value = 0;
  if (text == nullptr) return false;
  char *end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // reject a good number.
  errno = 0;
  long long read = std::strtoll(text, &end, 0);
  // On overflow strtoll returns the nearest limit, which would pass the range test when max is
  // INT64_MAX, as it is for sizes. Only ERANGE tells the two apart.
  if (end == text || errno == ERANGE || read < min || read > max) return false;
  *value = read;
  return true;
}

FileList *FileList_Create() {
  FileList *list = KVT_CLASS_CREATE(FileList, FILELIST_CLASS_ID, DeleteList);
  new (&list->data) FileListData();
  return list;
}

bool FileList_Release(FileList **list) { return KVT_RELEASE_CLASS(list, FILELIST_CLASS_ID); }

bool FileList_GetFirst(FileList *list, FileEntry **entry) {
  KVT_CHECK_CLASS(list, FILELIST_CLASS_ID);
  KVT_CHECK_POINTER(entry);
  *entry = list->data.entries.empty() ? nullptr : list->data.entries.data();
  return *entry != nullptr;
}

// The entry has to be a pointer into this list. For the last one, entry + 1 is the end of the
// vector and the result is false.
bool FileList_GetNext(FileList *list, FileEntry *entry, FileEntry **next) {
  KVT_CHECK_CLASS(list, FILELIST_CLASS_ID);
  KVT_CHECK_POINTER(next);
  std::vector<FileEntry> &entries = list->data.entries;
  *next = nullptr;
  if (entry == nullptr || entries.empty()) return false;
  if (entry < entries.data() || entry + 1 >= entries.data() + entries.size()) return false;
  *next = entry + 1;
  return true;
}

int32_t FileList_GetCount(FileList *list) {
  KVT_CHECK_CLASS(list, FILELIST_CLASS_ID);
  return static_cast<int32_t>(list->data.entries.size());
}

bool FileList_HasLinks(FileList *list) {
  KVT_CHECK_CLASS(list, FILELIST_CLASS_ID);
  return list->data.has_links;
}

bool FileList_CopyEntryName(FileList *list, FileEntry *entry, char *buffer, int32_t size) {
  KVT_CHECK_CLASS(list, FILELIST_CLASS_ID);
  KVT_CHECK_POINTER(entry);
  return (entry->flags & FILEENTRY_NAME) != 0 && CopyText(entry->name, buffer, size);
}

bool FileList_CopyEntryLink(FileList *list, FileEntry *entry, char *buffer, int32_t size) {
  KVT_CHECK_CLASS(list, FILELIST_CLASS_ID);
  KVT_CHECK_POINTER(entry);
  return (entry->flags & FILEENTRY_LINK) != 0 && CopyText(entry->link, buffer, size);
}

// The flag tells a value that was given from a default, so a size of 0 is not taken for a missing
// one. When it is not set, *out stays untouched. The offset is available only after
// FileIndex_Build.
#define FILELIST_GETTER(Name, Type, field, flag)                          \
  bool FileList_GetEntry##Name(FileList *list, FileEntry *entry, Type *out) { \
    KVT_CHECK_CLASS(list, FILELIST_CLASS_ID);                             \
    KVT_CHECK_POINTER(entry);                                             \
    KVT_CHECK_POINTER(out);                                               \
    if ((entry->flags & (flag)) == 0) return false;                       \
    *out = entry->field;                                                  \
    return true;                                                          \
  }

FILELIST_GETTER(ModifiedTime, double, mtime, FILEENTRY_MTIME)
FILELIST_GETTER(Attr, int32_t, attr, FILEENTRY_ATTR)
FILELIST_GETTER(Size, int64_t, size, FILEENTRY_SIZE)
FILELIST_GETTER(Pad, int64_t, pad, FILEENTRY_PAD)
FILELIST_GETTER(Offset, int64_t, offset, FILEENTRY_OFFSET)

bool FileList_Clear(FileList *list) {
  KVT_CHECK_CLASS(list, FILELIST_CLASS_ID);
  list->data = FileListData();
  return true;
}

// A change of index closes the open entry, so all members of one entry must arrive together: the
// indexes 0, 0, 1, 0 make three entries, the last one after FileList_FinishParse. A number that
// cannot be read sets data.bad, yet the member is stored as 0 with its flag set, so the caller has
// to look at bad.
void FileList_ParseMember(FileList *list, int32_t index, const char *member, const char *text,
                          int32_t length) {
  KVT_CHECK_CLASS(list, FILELIST_CLASS_ID);
  FileListData &data = list->data;
  if (index != data.parsing_index) {
    AppendParsing(data);
    data.parsing_index = index;
  }
  // The entry is already open at this point, so an element without members still takes its place
  // in the list. Having no name, it makes FileIndex_Build fail.
  if (member == nullptr) return;
  FileEntry &entry = data.parsing;
  int64_t value = 0;
  if (String_EqualsIgnoreCase(member, "name")) {
    entry.name.assign(text, static_cast<size_t>(length));
    entry.flags |= FILEENTRY_NAME;
  } else if (String_EqualsIgnoreCase(member, "link")) {
    entry.link.assign(text, static_cast<size_t>(length));
    entry.flags |= FILEENTRY_LINK;
    data.has_links = true;
  } else if (String_EqualsIgnoreCase(member, "mtime")) {
    // Numbers are read up to the terminator and not by length, so the text has to end with a zero
    // byte.
    entry.mtime = std::strtod(text, nullptr);
    entry.flags |= FILEENTRY_MTIME;
  } else if (String_EqualsIgnoreCase(member, "attr")) {
    // The range covers signed and unsigned 32-bit notation: "-1" and "4294967295" both end up as
    // -1.
    if (!FileList_ReadInteger(text, INT32_MIN, UINT32_MAX, &value)) data.bad = true;
    entry.attr = static_cast<int32_t>(static_cast<uint32_t>(value));
    entry.flags |= FILEENTRY_ATTR;
  } else if (String_EqualsIgnoreCase(member, "pad")) {
    // Pads are int32 in the document; a negative one cannot be laid out.
    if (!FileList_ReadInteger(text, 0, INT32_MAX, &value)) data.bad = true;
    entry.pad = value;
    entry.flags |= FILEENTRY_PAD;
  } else if (String_EqualsIgnoreCase(member, "size")) {
    if (!FileList_ReadInteger(text, 0, INT64_MAX, &value)) data.bad = true;
    entry.size = value;
    entry.flags |= FILEENTRY_SIZE;
  }
}

void FileList_FinishParse(FileList *list) {
  KVT_CHECK_CLASS(list, FILELIST_CLASS_ID);
  AppendParsing(list->data);
}

// ---- File index --------------------------------------------------------------------------

FileIndex *FileIndex_Create() {
  FileIndex *index = new FileIndex();
  index->record_id = FILEINDEX_RECORD_ID;
  index->names.reserve(512);
  return index;
}

void FileIndex_Release(FileIndex **index) {
  KVT_CHECK_POINTER(index);
  delete *index;
  *index = nullptr;
}

void FileIndex_Clear(FileIndex *index) {
  KVT_CHECK_POINTER(index);
  index->names.clear();
  index->nodes.clear();
  index->heads.clear();
  index->total_length = 0;
  index->total_padding = 0;
}

namespace {

// The pad of a file with data under a pad list: every region from the one
// at or after its offset that overlaps its span so far (both ends included).
bool PadFromRegions(PadIndex *pad_index, int64_t offset, int64_t size, int64_t *pad) {
  *pad = 0;
  // An empty file gets no pad, even if a region starts at its offset.
  if (size == 0) return true;
  int32_t node = PadIndex_FindNode(pad_index, offset);
  if (node < 0) return false;
  for (size_t i = static_cast<size_t>(node); i < pad_index->nodes.size(); ++i) {
    const PadIndexNode &region = pad_index->nodes[i];
    // Each pad moves the end of the span. For offset 0 and size 100, a region of 20 bytes at 100
    // moves the end to 120, so a next region at 120 still counts, while one at 121 would end the
    // loop.
    if (region.offset > offset + size + *pad) break;
    *pad += region.size;
  }
  return true;
}

} // namespace

bool FileIndex_Build(FileIndex *index, FileList *list, Padding *pads, PadIndex *pad_index) {
  KVT_CHECK_POINTER(index);
  KVT_CHECK_CLASS(list, FILELIST_CLASS_ID);
  FileIndex_Clear(index);
  std::vector<FileEntry> &entries = list->data.entries;
  index->nodes.reserve(entries.size());
  int64_t offset = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    FileEntry &entry = entries[i];
    int64_t size = (entry.flags & FILEENTRY_SIZE) != 0 ? entry.size : 0;
    int64_t pad = (entry.flags & FILEENTRY_PAD) != 0 ? entry.pad : 0;
    bool fits = (entry.flags & FILEENTRY_NAME) != 0;
    // A pad list replaces the entry's own pad, with 0 for an empty file. Here pads only switches
    // this on; the regions come from pad_index.
    if (fits && pads != nullptr) {
      fits = PadFromRegions(pad_index, offset, size, &pad);
      entry.pad = pad;
      entry.flags |= FILEENTRY_PAD;
    }
    // Subtracting from the limit avoids computing a sum that could itself overflow. The size is
    // tested first, so the last subtraction cannot go below zero.
    if (!fits || size > INT64_MAX - offset || pad > INT64_MAX - offset - size) {
      // A failed build leaves an empty index, not half of one, though entries already visited keep
      // the offsets written to them.
      FileIndex_Clear(index);
      return false;
    }
    entry.offset = offset;
    entry.flags |= FILEENTRY_OFFSET;
    index->nodes.push_back({&entry, 0, offset, size, pad});
    index->total_length += size;
    index->total_padding += pad;
    offset += size + pad;
    // emplace does not replace a key that is already there, so for duplicate names the first entry
    // is the one found.
    index->names.emplace(std::string_view(entry.name), static_cast<int32_t>(i));
    // Entry 0 opens the first group, so heads.back() is valid below. The head node carries the
    // bytes of its whole group, which lets FileIndex_FindNode pass over a group with one test.
    if (i % FILEINDEX_GROUP_SIZE == 0) index->heads.push_back(static_cast<int32_t>(i));
    index->nodes[static_cast<size_t>(index->heads.back())].group_length += size + pad;
  }
  return true;
}

bool FileIndex_FindByName(FileIndex *index, const char *name, FileEntry **entry, int64_t *offset) {
  KVT_CHECK_POINTER(index);
  KVT_CHECK_POINTER(name);
  auto found = index->names.find(std::string_view(name));
  if (found == index->names.end()) return false;
  const FileIndexNode &node = index->nodes[static_cast<size_t>(found->second)];
  if (entry != nullptr) *entry = node.entry;
  if (offset != nullptr) *offset = node.offset;
  return true;
}

// A node covers its data and the pad behind it. With a first file of size 10 and pad 2 and a
// second of size 5, offset 11 gives node 0, 12 gives node 1, and 17, the end of the stream, gives
// -1.
int32_t FileIndex_FindNode(FileIndex *index, int64_t offset) {
  KVT_CHECK_POINTER(index);
  for (int32_t head : index->heads) {
    const FileIndexNode &group = index->nodes[static_cast<size_t>(head)];
    // The first half of the test keeps a group of nothing but empty files findable: its length is
    // 0, and the second half alone would pass over it.
    if (group.offset != offset && group.offset + group.group_length <= offset) continue;
    for (size_t i = static_cast<size_t>(head); i < index->nodes.size(); ++i) {
      const FileIndexNode &node = index->nodes[i];
      if (node.offset != offset && node.offset + node.size + node.pad <= offset) continue;
      // Empty files at the same offset may end the group before: the first
      // in stream order is the answer.
      while (i > 0 && index->nodes[i - 1].offset == offset && node.offset == offset) --i;
      return static_cast<int32_t>(i);
    }
    return -1;
  }
  return -1;
}

// *entry_offset is the start of the file, not the offset asked for. The difference is the position
// within the file, and one at or beyond its size lies in the pad.
bool FileIndex_FindByOffset(FileIndex *index, int64_t offset, FileEntry **entry,
                            int64_t *entry_offset) {
  int32_t found = FileIndex_FindNode(index, offset);
  if (found < 0) return false;
  const FileIndexNode &node = index->nodes[static_cast<size_t>(found)];
  if (entry != nullptr) *entry = node.entry;
  if (entry_offset != nullptr) *entry_offset = node.offset;
  return true;
}

// Counts file data only; the length of the whole stream is this plus FileIndex_GetTotalPadding.
int64_t FileIndex_GetTotalLength(FileIndex *index) {
  KVT_CHECK_POINTER(index);
  return index->total_length;
}

int64_t FileIndex_GetTotalPadding(FileIndex *index) {
  KVT_CHECK_POINTER(index);
  return index->total_padding;
}

/*
 * Loads one JSON document through AsyncHTTP and turns it into file, pad and piece lists that the
 * getters hand out. MetaFile_Load empties the old content and starts the request; OnNode then
 * receives nodes while the body arrives and passes them by path to the list parsers. OnValidate
 * runs ValidateContent, which finishes the lists, checks them, builds the indexes and lastly the
 * piece lengths. OnResult wipes the content of a failed load before the user's callback hears of
 * it. The content lives in the MetaFile and is shared by these steps, so the getters show
 * half-filled lists while a load is running.
 */
#include "base/metafile.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/str.h"
#include "core/webcachestore.h"
#include "core/webget.h"

static const char kModule[] = "base/metafile";

namespace {

// A path one level deeper than kMaxComponents is reported by SplitPath as 5 and ignored.
// kMemberSize includes the terminator, so a member name has at most 63 characters.
enum : int32_t { kMaxComponents = 4, kMemberSize = 64 };

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Only the first two characters count, so "C:x" is refused as well as "C:\x".
bool HasDrive(const char *text, int32_t length) {
  return length >= 2 && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')) &&
         text[1] == ':';
}

// Both kinds of slash are tested whatever the platform, so "/x", "\x" and "\\host\x" all count as
// absolute.
bool IsAbsolute(const char *text, int32_t length) {
  return (length > 0 && IsSeparator(text[0])) || HasDrive(text, length);
}

// Calls visit for every segment between separators (empty ones included).
template <typename Visit> bool ForEachSegment(const char *text, int32_t length, Visit visit) {
  int32_t start = 0;
  // The loop runs one step past the last character so that the end of the text closes the last
  // segment. "a//b" gives "a", "" and "b"; an empty text gives one empty segment, marked as last.
  for (int32_t i = 0; i <= length; ++i) {
    if (i < length && !IsSeparator(text[i])) continue;
    if (!visit(std::string_view(text + start, static_cast<size_t>(i - start)), i == length))
      return false;
    start = i + 1;
  }
  return true;
}

// The request goes first because its reader and callbacks hold the metafile and write to the lists
// freed below.
void Delete(void *address) {
  MetaFile **pointer = static_cast<MetaFile **>(address);
  MetaFile *metafile = *pointer;
  AsyncHTTP_Destruct(&metafile->http);
  FileIndex_Release(&metafile->file_index);
  PadIndex_Release(&metafile->pad_index);
  FileList_Release(&metafile->files);
  PieceList_Release(&metafile->pieces);
  Padding_Release(&metafile->pads);
  delete[] metafile->piece_lengths;
  Callback_Clear(&metafile->result_slot);
  KVT_FREE(metafile);
  *pointer = nullptr;
}

// Empties the lists and indexes but keeps the objects, so pointers handed out by the getters stay
// valid across loads. Only the piece length array is freed; its size goes to 0 with it, which
// makes MetaFile_GetPieceLength refuse any index.
void ClearContent(MetaFile *metafile) {
  delete[] metafile->piece_lengths;
  metafile->piece_lengths = nullptr;
  metafile->piece_length_array_size = 0;
  metafile->has_pads = false;
  metafile->bad_content = false;
  metafile->id[0] = '\0';
  FileIndex_Clear(metafile->file_index);
  PadIndex_Clear(metafile->pad_index);
  FileList_Clear(metafile->files);
  PieceList_Reset(metafile->pieces);
  Padding_Clear(metafile->pads);
}

// ---- Reading the document node by node --------------------------------------------------

struct Path {
  // The parts are views into the path given to SplitPath, so a Path must not outlive that text.
  std::string_view parts[kMaxComponents];
  int32_t count = 0;
};

// Cuts at backslashes: "files\12\name" gives three parts and the empty path gives none. With five
// or more components the loop fills all four parts and still has text left, so count becomes 5 and
// OnNode skips the node.
Path SplitPath(const char *path) {
  Path out;
  std::string_view rest(path);
  if (rest.empty()) return out;
  while (out.count < kMaxComponents) {
    size_t cut = rest.find('\\');
    out.parts[out.count++] = rest.substr(0, cut);
    if (cut == std::string_view::npos) return out;
    rest.remove_prefix(cut + 1);
  }
  out.count = kMaxComponents + 1; // deeper than any member read here
  return out;
}

// Compares with ASCII case ignored. The lengths are compared first because a part is not
// terminated and may be followed by the rest of the path.
bool PartIs(std::string_view part, const char *name) {
  size_t length = std::strlen(name);
  if (part.size() != length) return false;
  for (size_t i = 0; i < length; ++i) {
    char a = part[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

// An element index; -1 when the component is not a decimal number.
int32_t ElementIndex(std::string_view part) {
  // Nine digits is the longest number that cannot overflow: 999999999 fits into int32_t, while ten
  // digits may not.
  if (part.empty() || part.size() > 9) return -1;
  int32_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The member component as a terminated text; false when it is too long to
// be one of the members read here.
bool MemberText(std::string_view part, char (&out)[kMemberSize]) {
  if (part.size() >= kMemberSize) return false;
  std::memcpy(out, part.data(), part.size());
  out[part.size()] = '\0';
  return true;
}

// Routes one node by its path; unknown members are skipped by returning true. Unusable values
// mostly just set a flag that ValidateContent looks at after the whole document; only a refusal
// from PieceList_ParseMember stops the reader at once.
bool OnNode(JSON *, void *user, const char *path_text, int32_t type, const char *text,
            int32_t length, int64_t, int32_t, int32_t, int32_t *error_code) {
  MetaFile *metafile = static_cast<MetaFile *>(user);
  Path path = SplitPath(path_text);
  if (path.count < 1 || path.count > kMaxComponents) return true;
  bool scalar = type != JSON_NODE_OBJECT && type != JSON_NODE_ARRAY;
  std::string_view head = path.parts[0];
  char member[kMemberSize];
  if (PartIs(head, "id")) {
    if (path.count == 1 && scalar) {
      // The flag is only ever set here, so one bad id fails the load even if a later id node is
      // fine.
      if (!MetaFile_IsSafeId(text, length)) metafile->bad_content = true;
      String_CopyN(metafile->id, METAFILE_ID_SIZE, text, length);
    }
  } else if (PartIs(head, "files") || PartIs(head, "pad")) {
    // "files\3" is the element itself and goes on with a null name, which begins the entry;
    // "files\3\size" is one of its members. The array node "files" and anything nested deeper are
    // ignored.
    if (path.count < 2 || path.count > 3) return true;
    int32_t index = ElementIndex(path.parts[1]);
    if (index < 0) return true;
    const char *name = nullptr;
    if (path.count == 3) {
      if (!MemberText(path.parts[2], member)) return true;
      name = member;
    }
    if (PartIs(head, "files"))
      FileList_ParseMember(metafile->files, index, name, text, length);
    else
      Padding_ParseMember(metafile->pads, index, name, text);
  } else if (PartIs(head, "pieces")) {
    if (path.count < 2 || !MemberText(path.parts[1], member)) return true;
    bool element = path.count == 3;
    // An array or object directly under "pieces" carries no value of its own. The items of an
    // array arrive as nodes of their own with a third component, which sets element.
    if (path.count == 2 && !scalar) return true;
    if (!PieceList_ParseMember(metafile->pieces, member, element, text, length,
                               &metafile->bad_content)) {
      *error_code = JSON_ERROR_BUILD;
      return false;
    }
  }
  return true;
}

// ---- Validating --------------------------------------------------------------------------

bool NamesAreSafe(FileList *files) {
  // A member is checked only if its flag says the entry has it. The link check needs the entry's
  // name too, since the folder of the link decides how far up its target may go.
  for (const FileEntry &entry : files->data.entries) {
    const char *name = entry.name.data();
    int32_t length = static_cast<int32_t>(entry.name.size());
    if ((entry.flags & FILEENTRY_NAME) != 0 && !MetaFile_IsSafeName(name, length)) return false;
    if ((entry.flags & FILEENTRY_LINK) != 0 &&
        !MetaFile_IsSafeLink(entry.name.c_str(), entry.link.data(),
                             static_cast<int32_t>(entry.link.size())))
      return false;
  }
  return true;
}

// Must pass before BuildPieceLengths, which divides by piece_size and keeps lengths in int32_t.
// The digest length is compared with that of the named hash only if there are pieces, as an empty
// list has no digest to measure.
bool PiecesAreSound(PieceList *pieces) {
  if (pieces->piece_size < 1 || pieces->piece_size > METAFILE_MAX_PIECE_SIZE) return false;
  const HashInterface *hash = Hash_GetInterfaceByName(pieces->algorithm);
  if (hash == nullptr) return false;
  return pieces->piece_total == 0 || hash->DigestSize == pieces->digest_length;
}

// Per-file pads: the pad bytes of each file, cut at piece bounds.
void LengthsFromFilePads(MetaFile *metafile) {
  // Walks the pad behind each file and takes its bytes off the pieces it touches. With pieces of
  // 100, a file at 0 of size 80 and pad 150 has its pad at 80..230: piece 0 loses 20, piece 1
  // loses 100 and piece 2 loses 30.
  int64_t piece = metafile->pieces->piece_size;
  for (const FileIndexNode &node : metafile->file_index->nodes) {
    int64_t start = node.offset + node.size;
    int64_t end = start + node.pad; // exclusive
    while (start < end) {
      int64_t k = start / piece;
      int64_t cut = std::min(end, (k + 1) * piece);
      // One cut never spans more than a piece, so the narrowing cast holds. The test on k keeps
      // the write inside the array.
      if (k < metafile->piece_length_array_size) metafile->piece_lengths[k] -= static_cast<int32_t>(cut - start);
      start = cut;
    }
  }
}

// Piece lengths start at the full piece size and lose the pad bytes inside each piece. Pads come
// from the pad list if the document had one, else from the file nodes, so file_index or pad_index
// must be built before this runs.
void BuildPieceLengths(MetaFile *metafile) {
  PieceList *pieces = metafile->pieces;
  int32_t total = pieces->piece_total;
  delete[] metafile->piece_lengths;
  // At least one element is allocated, so the pointer is not null even without pieces; the stored
  // size remains 0.
  metafile->piece_lengths = new int32_t[static_cast<size_t>(std::max(total, 1))];
  metafile->piece_length_array_size = total;
  for (int32_t i = 0; i < total; ++i) metafile->piece_lengths[i] = pieces->piece_size;
  if (!metafile->has_pads) {
    LengthsFromFilePads(metafile);
    return;
  }
  PadRange *range = PadRange_Create();
  for (int32_t i = 0; i < total; ++i) {
    int64_t first = 0, last = 0;
    PieceList_GetPieceOffset(pieces, i, &first);
    PieceList_GetPieceEnd(pieces, i, &last);
    // One range object serves all pieces and is emptied each time; without this, the total would
    // still contain the pads of earlier pieces.
    PadRange_Clear(range);
    PadRange_Collect(range, metafile->pads, metafile->pad_index, first, last);
    metafile->piece_lengths[i] = pieces->piece_size - static_cast<int32_t>(PadRange_GetTotal(range));
  }
  PadRange_Release(&range);
}

// The order matters: the lists are finished before their bad flags are read, the pieces are
// checked before their size is used, and the pad index exists before the file index is built from
// it. Piece lengths come last, once the layout is known to fit.
bool ValidateContent(MetaFile *metafile) {
  FileList_FinishParse(metafile->files);
  Padding_FinishParse(metafile->pads);
  if (metafile->files->data.bad || metafile->pads->data.bad || metafile->bad_content) return false;
  if (!PiecesAreSound(metafile->pieces) || !NamesAreSafe(metafile->files)) return false;
  // From here on has_pads selects the pad source: with no pad list, FileIndex_Build gets null and
  // uses the pads of the files.
  metafile->has_pads = Padding_GetCount(metafile->pads) > 0;
  if (metafile->has_pads && !PadIndex_Build(metafile->pad_index, metafile->pads)) return false;
  if (!FileIndex_Build(metafile->file_index, metafile->files,
                       metafile->has_pads ? metafile->pads : nullptr, metafile->pad_index))
    return false;
  // The files and pads must fill the pieces exactly.
  int64_t stream = metafile->file_index->total_length + metafile->file_index->total_padding;
  // The cast comes before the product, as 1000 pieces of 16 MiB already exceed 32 bits. With
  // pieces of 100, files of 150 bytes need 50 bytes of padding to fill two pieces; 49 or 51 fail
  // the load.
  if (stream != static_cast<int64_t>(metafile->pieces->piece_total) * metafile->pieces->piece_size)
    return false;
  BuildPieceLengths(metafile);
  return true;
}

// Leaving both codes untouched accepts the document; setting them turns a completed transfer into
// a failed load.
void OnValidate(AsyncHTTP *, void *user, int32_t *error_code, int32_t *error_code_ex) {
  MetaFile *metafile = static_cast<MetaFile *>(user);
  if (ValidateContent(metafile)) return;
  AsyncHTTP_Log(&metafile->http, LOG_ERROR, "Invalid metafile content");
  *error_code = WEBGET_ERROR_INVALID_CONTENT;
  *error_code_ex = 0;
}

// Passes a failure on to the user's callback and returns its answer unchanged, or 0 if none is
// set. For the load phase the content is already empty when the callback runs; in other phases it
// is left alone.
int32_t OnResult(AsyncHTTP *, void *user, int32_t error_count, int32_t phase, int32_t error_code,
                 int32_t error_code_ex, double *resume_time) {
  MetaFile *metafile = static_cast<MetaFile *>(user);
  // The nodes reach the lists while the body arrives, before its digest is
  // known: a failed load leaves nothing of them, as a failed document does.
  if (phase == ASYNCHTTP_PHASE_LOAD) ClearContent(metafile);
  void *owner = nullptr;
  void *function = nullptr;
  if (!Callback_Get(&metafile->result_slot, &owner, &function)) return 0;
  return reinterpret_cast<MetaFileResultCallback>(function)(metafile, owner, error_count, phase,
                                                            error_code, error_code_ex, resume_time);
}

// The JSON reader hands every node to the metafile and builds no tree.
void AttachReader(MetaFile *metafile) {
  // The type is set before the reader is fetched, because the cast below relies on the reader
  // being a JSON one.
  AsyncHTTP_SetType(&metafile->http, ASYNCHTTP_TYPE_JSON);
  JSON *json = static_cast<JSON *>(AsyncHTTP_GetReader(&metafile->http));
  Json_SetDictionary(json, nullptr);
  Json_SetNodeCallback(json, metafile, OnNode);
}

} // namespace

// ---- Names -----------------------------------------------------------------------------

bool MetaFile_IsSafeName(const char *name, int32_t length) {
  // An embedded NUL is refused because code that takes the name as a C string would see a shorter
  // path than the one checked here.
  if (name == nullptr || length <= 0 || std::memchr(name, '\0', static_cast<size_t>(length)) != nullptr)
    return false;
  if (IsAbsolute(name, length)) return false;
  // Any ".." segment is refused, even in "a/../b", which would stay inside. Names such as "a..b"
  // pass, since only whole segments are compared.
  return ForEachSegment(name, length, [](std::string_view segment, bool) { return segment != ".."; });
}

// Expects a name that MetaFile_IsSafeName accepts: the depth count would take a ".." in it for one
// more folder.
bool MetaFile_IsSafeLink(const char *name, const char *target, int32_t length) {
  KVT_CHECK_POINTER(name);
  if (target == nullptr || std::memchr(target, '\0', static_cast<size_t>(length)) != nullptr)
    return false;
  if (IsAbsolute(target, length)) return false;
  // The link lives in its entry's folder: count that folder's depth.
  int32_t depth = 0;
  // The last segment is the entry itself and adds no depth: "a/b/c" starts at 2, "c" at 0. Empty
  // and "." segments do not lead deeper.
  ForEachSegment(name, static_cast<int32_t>(std::strlen(name)), [&](std::string_view segment, bool last) {
    if (!last && !segment.empty() && segment != ".") depth++;
    return true;
  });
  // The depth is tested after each segment, not just at the end. For a link "a/b" (depth 1),
  // "../x" goes 0, 1 and passes, while "../../a/x" drops to -1 at its second segment and is
  // refused although it comes down again.
  return ForEachSegment(target, length, [&](std::string_view segment, bool) {
    if (segment.empty() || segment == ".") return true;
    depth += segment == ".." ? -1 : 1;
    return depth >= 0;
  });
}

bool MetaFile_IsSafeId(const char *id, int32_t length) {
  std::string_view text(id, static_cast<size_t>(length));
  if (text == "." || text == "..") return false;
  // The explicit length of 3 makes the NUL part of the searched set; a plain literal would end
  // before it.
  return text.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// ---- Object ------------------------------------------------------------------------------

MetaFile *MetaFile_Create() {
  MetaFile *metafile = KVT_CLASS_CREATE(MetaFile, METAFILE_CLASS_ID, Delete);
  metafile->info.object = metafile;
  metafile->info.class_name = "MetaFile";
  metafile->info.log_level = -1;
  AsyncHTTP_Construct(&metafile->http);
  metafile->http.cache_store = WebCacheStore_Find("metafile");
  // Saving writes the bytes as received: the request keeps its body.
  AsyncHTTP_SetKeepFailedRequest(&metafile->http, true);
  AsyncHTTP_SetValidateCallback(&metafile->http, metafile, OnValidate);
  AsyncHTTP_SetResultCallback(&metafile->http, metafile, OnResult);
  metafile->files = FileList_Create();
  metafile->file_index = FileIndex_Create();
  metafile->pieces = PieceList_Create();
  metafile->pad_index = PadIndex_Create();
  metafile->pads = Padding_Create();
  metafile->report_error = true;
  // Attached last, once the lists that OnNode writes to exist.
  AttachReader(metafile);
  return metafile;
}

bool MetaFile_Release(MetaFile **metafile) { return KVT_RELEASE_CLASS(metafile, METAFILE_CLASS_ID); }

bool MetaFile_Load(MetaFile *metafile, const char *url, bool authenticate) {
  KVT_CHECK_CLASS(metafile, METAFILE_CLASS_ID);
  KVT_CHECK_POINTER(url);
  // Tested before the content is cleared, so a refused call does not wipe the lists a running load
  // is filling.
  if (AsyncHTTP_IsBusy(&metafile->http)) return false;
  // Each load describes exactly one document: start from empty lists.
  ClearContent(metafile);
  // Once past the busy test the old content is gone, even if AsyncHTTP_Load then returns false.
  AsyncHTTP_SetReportError(&metafile->http, metafile->report_error);
  AttachReader(metafile);
  return AsyncHTTP_Load(&metafile->http, url, authenticate);
}

// The new reference is taken before the old one is released. If the slot already holds this
// metafile, the reverse order could destroy it in between.
void MetaFile_Assign(MetaFile **slot, MetaFile *metafile) {
  KVT_CHECK_POINTER(slot);
  if (metafile != nullptr) Class_AddRef(metafile);
  if (*slot != nullptr) MetaFile_Release(slot);
  *slot = metafile;
}

bool MetaFile_Reset(MetaFile *metafile) {
  KVT_CHECK_CLASS(metafile, METAFILE_CLASS_ID);
  // Cancelled before clearing, since a running load would go on adding nodes to the emptied lists.
  AsyncHTTP_Cancel(&metafile->http);
  ClearContent(metafile);
  return true;
}

bool MetaFile_Save(MetaFile *metafile, const char *path) {
  KVT_CHECK_CLASS(metafile, METAFILE_CLASS_ID);
  return AsyncHTTP_SaveFile(&metafile->http, path);
}

bool MetaFile_IsSaved(MetaFile *metafile) {
  KVT_CHECK_CLASS(metafile, METAFILE_CLASS_ID);
  return metafile->http.saved;
}

bool MetaFile_SetDigest(MetaFile *metafile, const char *hex) {
  KVT_CHECK_CLASS(metafile, METAFILE_CLASS_ID);
  return AsyncHTTP_SetDigest(&metafile->http, hex);
}

bool MetaFile_SetHashAlgorithm(MetaFile *metafile, const char *name) {
  KVT_CHECK_CLASS(metafile, METAFILE_CLASS_ID);
  return AsyncHTTP_SetHashAlgorithm(&metafile->http, name);
}

// Replaces the setting made in MetaFile_Create, on which MetaFile_Save depends for its bytes.
bool MetaFile_SetKeepFailedRequest(MetaFile *metafile, bool on) {
  KVT_CHECK_CLASS(metafile, METAFILE_CLASS_ID);
  return AsyncHTTP_SetKeepFailedRequest(&metafile->http, on);
}

bool MetaFile_SetReportError(MetaFile *metafile, bool on) {
  KVT_CHECK_CLASS(metafile, METAFILE_CLASS_ID);
  // Kept here as well because MetaFile_Load applies it to the request again.
  metafile->report_error = on;
  return AsyncHTTP_SetReportError(&metafile->http, on);
}

bool MetaFile_SetSizeLimit(MetaFile *metafile, int32_t bytes) {
  KVT_CHECK_CLASS(metafile, METAFILE_CLASS_ID);
  return AsyncHTTP_SetSizeLimit(&metafile->http, bytes);
}

bool MetaFile_SetCertStore(MetaFile *metafile, CertStore *store) {
  KVT_CHECK_CLASS(metafile, METAFILE_CLASS_ID);
  return AsyncHTTP_SetCertStore(&metafile->http, store);
}

// Fills the metafile's own slot. The request's result callback stays bound to OnResult, which
// clears the content first and then calls this function, cast back to its type.
bool MetaFile_SetResultCallback(MetaFile *metafile, void *user, MetaFileResultCallback function) {
  KVT_CHECK_CLASS(metafile, METAFILE_CLASS_ID);
  return Callback_Set(&metafile->result_slot, false, user, reinterpret_cast<void *>(function));
}

bool MetaFile_SetEventQueue(MetaFile *metafile, EventQueue *queue) {
  KVT_CHECK_CLASS(metafile, METAFILE_CLASS_ID);
  // Only the pointer is stored; no reference to the queue is taken here.
  metafile->http.event_queue = queue;
  return true;
}

bool MetaFile_SetLogCallback(MetaFile *metafile, void *user, AsyncHTTPLogSinkFunction function) {
  KVT_CHECK_CLASS(metafile, METAFILE_CLASS_ID);
  return AsyncHTTP_SetLogSink(&metafile->http, user, function);
}

bool MetaFile_IsBusy(MetaFile *metafile) {
  KVT_CHECK_CLASS(metafile, METAFILE_CLASS_ID);
  return AsyncHTTP_IsBusy(&metafile->http);
}

// Both conditions are needed: the request must be idle and must have finished its document.
bool MetaFile_IsLoaded(MetaFile *metafile) {
  KVT_CHECK_CLASS(metafile, METAFILE_CLASS_ID);
  return !AsyncHTTP_IsBusy(&metafile->http) && metafile->http.done;
}

bool MetaFile_GetError(MetaFile *metafile, int32_t *code, int32_t *code_ex) {
  KVT_CHECK_CLASS(metafile, METAFILE_CLASS_ID);
  return AsyncHTTP_GetError(&metafile->http, code, code_ex);
}

double MetaFile_GetResumeTime(MetaFile *metafile) {
  KVT_CHECK_CLASS(metafile, METAFILE_CLASS_ID);
  return metafile->http.resume_time;
}

MeterRW *MetaFile_GetMeterRW(MetaFile *metafile) {
  KVT_CHECK_CLASS(metafile, METAFILE_CLASS_ID);
  return AsyncHTTP_GetMeterRW(&metafile->http);
}

// Returns false if there is no id, and also if the buffer cannot hold it whole: "abc" needs a size
// of 4, and with 3 the length test fails.
bool MetaFile_GetId(MetaFile *metafile, char *buffer, int32_t size) {
  KVT_CHECK_CLASS(metafile, METAFILE_CLASS_ID);
  KVT_CHECK_POINTER(buffer);
  if (metafile->id[0] == '\0') return false;
  return String_Copy(buffer, metafile->id, size) >= 0 &&
         std::strlen(metafile->id) < static_cast<size_t>(size);
}

// The metafile keeps ownership; the same object is emptied and refilled by later loads, so entries
// taken from it do not survive the next load or reset.
FileList *MetaFile_GetFileList(MetaFile *metafile) {
  KVT_CHECK_CLASS(metafile, METAFILE_CLASS_ID);
  return metafile->files;
}

FileIndex *MetaFile_GetFileIndex(MetaFile *metafile) {
  KVT_CHECK_CLASS(metafile, METAFILE_CLASS_ID);
  return metafile->file_index;
}

PieceList *MetaFile_GetPieceList(MetaFile *metafile) {
  KVT_CHECK_CLASS(metafile, METAFILE_CLASS_ID);
  return metafile->pieces;
}

// Returned even when the document had no pad list, in contrast to MetaFile_GetPadding.
PadIndex *MetaFile_GetPadIndex(MetaFile *metafile) {
  KVT_CHECK_CLASS(metafile, METAFILE_CLASS_ID);
  return metafile->pad_index;
}

Padding *MetaFile_GetPadding(MetaFile *metafile) {
  KVT_CHECK_CLASS(metafile, METAFILE_CLASS_ID);
  return metafile->has_pads ? metafile->pads : nullptr;
}

bool MetaFile_GetPieceLength(MetaFile *metafile, int32_t index, int32_t *length) {
  KVT_CHECK_CLASS(metafile, METAFILE_CLASS_ID);
  KVT_CHECK_POINTER(length);
  // A bad index ends in an abort, not in false. Before a successful load the size is 0, so the
  // caller must check that content is present.
  if (index < 0 || index >= metafile->piece_length_array_size) {
    KVT_LOG(LOG_ERROR, 0, "Index out of range (%d)", index);
    KVT_ABORT("Assertion failed (%s) ", "index >= 0 && index < self->piece_length_array_size");
  }
  *length = metafile->piece_lengths[index];
  return true;
}

bool MetaFile_GetStatus(MetaFile *metafile, Dictionary *dict) {
  KVT_CHECK_CLASS(metafile, METAFILE_CLASS_ID);
  KVT_CHECK_POINTER(dict);
  AsyncHTTP_WriteState(&metafile->http, dict);
  // The totals come from the file index, which is built only at validation, so they do not grow
  // while a load is under way.
  Dictionary_AddInt64(dict, "totalLength", FileIndex_GetTotalLength(metafile->file_index), nullptr);
  Dictionary_AddInt64(dict, "totalPadding", FileIndex_GetTotalPadding(metafile->file_index), nullptr);
  return true;
}

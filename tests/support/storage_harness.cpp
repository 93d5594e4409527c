// The storage tests' runtime (see the header).
#include "tests/support/storage_harness.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/dictionary.h"
#include "core/ioworker.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/exe_tools.h"
#include "tests/support/metafile_load.h"

namespace {

// Runs the owner thread's queue, where a storage posts its completions.
uint32_t OwnerLoop(void *) {
  while (!Thread_WaitForStop(0)) {
    Thread_ProcessEvents();
    Thread_WaitForWake(2);
  }
  Thread_ProcessEvents();
  return 0;
}

} // namespace

void StorageHarness_Record(Storage *, void *user, void *subject, int32_t code, int32_t code_ex) {
  StorageResults *results = *static_cast<StorageResults **>(user);
  std::lock_guard<std::mutex> guard(results->lock);
  StorageResult &result = results->by_user[user];
  result.calls++;
  result.codes = {code, code_ex};
  result.thread = Thread_GetCurrentId();
  result.subject = subject;
  results->total++;
}

int StorageLogLines::Count(const std::string &line) const {
  std::lock_guard<std::mutex> guard(lock);
  int count = 0;
  for (const std::string &have : lines) count += have == line ? 1 : 0;
  return count;
}

int StorageLogLines::CountPrefix(const std::string &prefix) const {
  std::lock_guard<std::mutex> guard(lock);
  int count = 0;
  for (const std::string &have : lines) count += have.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

void StorageHarness_LogLine(void *user, const char *format, ...) {
  char line[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  StorageLogLines *log = static_cast<StorageLogLines *>(user);
  std::lock_guard<std::mutex> guard(log->lock);
  log->lines.push_back(line);
}

StorageCodes StorageHarness_Load(WebPoolHarness *harness, MetaFile *metafile, const RepoContent &content) {
  static std::atomic<int> loads{0};
  // Built in steps: GCC 12 warns wrongly on "literal" + a temporary string.
  std::string name = "m";
  name += std::to_string(++loads);
  std::string path = harness->home.Join(name + ".json");
  if (!WriteBinaryFile(path, content.metafile)) return {-1, -1};
  return MetaFile_LoadAndWait(harness, metafile, "file://" + path);
}

StorageCodes StorageHarness_Publish(WebPoolHarness *harness, MetaFile *metafile, const RepoOptions &options,
                                    const std::vector<std::pair<std::string, std::string>> &entries,
                                    RepoContent *content) {
  if (!Repo_BuildFrom(entries, options, content)) return {-1, -1};
  return StorageHarness_Load(harness, metafile, *content);
}

bool StorageHarness_ConfigureAt(Storage *storage, const std::string &type, const std::string &path,
                                const std::string &lock, const std::string &flags) {
  auto quote = [](const std::string &text) { return "\"" + text + "\""; };
  std::string app = "{\"storage.partialExtension\": \".tarnopartial\", \"storage.lockDirectory\": " + quote(lock) +
                    ", \"storage.skipTimestamp\": false, \"storage.skipAttributes\": false, "
                    "\"storage.selfUpdate\": false, "
                    "\"storage.pieceFormat\": \"{targetInfoHash}/{targetDigest}.tarnopiece\"}";
  std::string dict = "{type: " + quote(type) + ", flags: " + quote(flags) + ", path: " + quote(path) + "}";
  Dictionary *app_config = TestDict_Parse(app.c_str());
  Dictionary *storage_dict = TestDict_Parse(dict.c_str());
  bool configured = Storage_Configure(storage, app_config, storage_dict, nullptr);
  Dictionary_Release(&storage_dict);
  Dictionary_Release(&app_config);
  return configured;
}

void StorageHarness::SetUp() {
  ASSERT_TRUE(IOWorker_Init());
  ASSERT_TRUE(Thread_Create(&owner_, nullptr, OwnerLoop));
  queue_ = Thread_GetEventQueue(Thread_GetId(owner_));
  metafile_ = MetaFile_Create();
}

void StorageHarness::TearDown() {
  ReleaseStorage();
  for (StorageRequest *&request : requests_) StorageRequest_Release(&request);
  MetaFile_Release(&metafile_);
  Thread_RequestStop(Thread_GetId(owner_));
  Thread_Join(-1, &owner_);
  EventQueue_Release(&queue_);
  IOWorker_Uninit();
}

void StorageHarness::Publish(const RepoOptions &options,
                             const std::vector<std::pair<std::string, std::string>> &entries) {
  ASSERT_EQ(StorageHarness_Publish(&harness_, metafile_, options, entries, &content_), StorageCodes(0, 0));
}

StorageRequest *StorageHarness::Request(int32_t piece) {
  StorageRequest *request = StorageRequest_Create();
  requests_.push_back(request);
  StorageRequest_SetMetaFile(request, metafile_);
  StorageRequest_AddPiece(request, piece);
  StorageRequest_AllocateBuffer(request);
  return request;
}

StorageRequest *StorageHarness::Filled(int32_t piece) {
  StorageRequest *request = Request(piece);
  std::string bytes = content_.PaddedPiece(piece);
  uint8_t *pointer = nullptr;
  StorageRequest_GetBuffer(request, 0, &pointer);
  std::memcpy(pointer, bytes.data(), bytes.size());
  StorageRequest_ReleaseBuffer(request, &pointer);
  StorageRequest_SetDataLength(request, static_cast<int32_t>(bytes.size()));
  StorageRequest_SetFlags(request, STORAGE_FLAG_PAD);
  return request;
}

void *StorageHarness::User() {
  users_.push_back(std::make_unique<StorageResults *>(&results_));
  return users_.back().get();
}

StorageResult StorageHarness::Wait(void *user) {
  EXPECT_TRUE(harness_.PumpUntil([&] {
    std::lock_guard<std::mutex> guard(results_.lock);
    return results_.by_user.count(user) > 0;
  }));
  std::lock_guard<std::mutex> guard(results_.lock);
  return results_.by_user[user];
}

StorageCodes StorageHarness::WaitOnce(void *user) {
  StorageResult result = Wait(user);
  EXPECT_EQ(result.calls, 1);
  return result.codes;
}

StorageCodes StorageHarness::WritePiece(Storage *storage, int32_t piece) {
  void *user = User();
  Storage_Write(storage, Filled(piece), user, StorageHarness_Record);
  return WaitOnce(user);
}

StorageCodes StorageHarness::ReadPiece(Storage *storage, int32_t piece, std::string *data) {
  StorageRequest *request = Request(piece);
  void *user = User();
  Storage_Read(storage, request, nullptr, user, StorageHarness_Record);
  StorageCodes codes = WaitOnce(user);
  *data = Data(request);
  return codes;
}

StorageResult StorageHarness::Calls(void *user) {
  std::lock_guard<std::mutex> guard(results_.lock);
  auto found = results_.by_user.find(user);
  return found == results_.by_user.end() ? StorageResult{} : found->second;
}

void StorageHarness::WaitIdle() {
  EXPECT_TRUE(harness_.PumpUntil([&] { return Storage_GetPendingRequests(storage_) == 0; }));
}

void StorageHarness::NewStorage() {
  ReleaseStorage();
  storage_ = Storage_Create();
  Storage_SetEventQueue(storage_, queue_);
}

void StorageHarness::ReleaseStorage() {
  if (storage_ == nullptr) return;
  WaitIdle();
  Storage_Release(&storage_);
}

std::string StorageHarness::Data(StorageRequest *request) {
  return std::string(reinterpret_cast<const char *>(request->buffer),
                     static_cast<size_t>(StorageRequest_GetDataLength(request)));
}

// ---- The owner of a copy ----------------------------------------------------------------

namespace {

bool CopyAcquire(StorageCopy *, void *user, StorageRequest **request) {
  CopyOwner *owner = static_cast<CopyOwner *>(user);
  if (owner->pool.empty()) return false;
  *request = owner->pool.back();
  owner->pool.pop_back();
  owner->lent++;
  return true;
}

void CopyGiveBack(StorageCopy *, void *user, StorageRequest **request) {
  CopyOwner *owner = static_cast<CopyOwner *>(user);
  owner->pool.push_back(*request);
  owner->lent--;
  *request = nullptr;
}

void CopyChooseRemote(StorageCopy *, void *user, Storage **storage) {
  CopyOwner *owner = static_cast<CopyOwner *>(user);
  owner->remote_reads++;
  *storage = owner->once != nullptr ? owner->once : owner->remote;
  owner->once = nullptr;
}

int32_t CopyOnError(StorageCopy *, void *user, StorageRequest *, int32_t kind, int32_t piece,
                    int32_t, int32_t operation, int32_t code, int32_t, double *resume) {
  CopyOwner *owner = static_cast<CopyOwner *>(user);
  CopyErrorCall call{kind, piece, operation, code, 0};
  int32_t response = owner->answer ? owner->answer(call, resume) : STORAGECOPY_RESPONSE_IGNORE;
  call.resume = *resume;
  owner->errors.push_back(call);
  return response;
}

} // namespace

void CopyOwner::Attach(StorageCopy *copy) {
  StorageCopy_SetAcquireCallback(copy, this, CopyAcquire);
  StorageCopy_SetReleaseCallback(copy, this, CopyGiveBack);
  StorageCopy_SetRemoteCallback(copy, this, CopyChooseRemote);
  StorageCopy_SetErrorCallback(copy, this, CopyOnError);
}

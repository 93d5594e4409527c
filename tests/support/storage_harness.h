// The runtime of the storage tests: an owner thread whose queue a storage
// completes on, a metafile loaded from the repository builder's output,
// requests for pieces, completions recorded by user pointer and log lines
// collected from the sources. A fixture derives from StorageHarness and makes
// the storage under test in storage_, which TearDown releases once idle.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/metafile.h"
#include "base/storage.h"
#include "base/storagecopy.h"
#include "base/storagerequest.h"
#include "core/eventqueue.h"
#include "core/thread.h"
#include "tests/support/repo_builder.h"
#include "tests/support/webpool_harness.h"

using StorageCodes = std::pair<int32_t, int32_t>;

// One user pointer's completions.
struct StorageResult {
  int calls = 0;
  StorageCodes codes{-1, -1};
  uint32_t thread = 0;
  void *subject = nullptr;
};

// Completions by user pointer; written on the owner thread, read under the lock.
struct StorageResults {
  std::mutex lock;
  std::map<void *, StorageResult> by_user;
  std::atomic<int> total{0};
};

// A storage completion: user points at a StorageResults pointer.
void StorageHarness_Record(Storage *storage, void *user, void *subject, int32_t code, int32_t code_ex);

// Lines a storage or source logs, from any thread.
struct StorageLogLines {
  mutable std::mutex lock;
  std::vector<std::string> lines;
  // How many lines are line exactly.
  int Count(const std::string &line) const;
  // How many lines start with prefix.
  int CountPrefix(const std::string &prefix) const;
};

// A log callback: user is a StorageLogLines.
void StorageHarness_LogLine(void *user, const char *format, ...);

// Builds entries with options into content and loads its metafile into
// metafile through the harness; the load's codes. Each call writes a file of
// its own, so one metafile can be loaded again with other content.
StorageCodes StorageHarness_Publish(WebPoolHarness *harness, MetaFile *metafile, const RepoOptions &options,
                                    const std::vector<std::pair<std::string, std::string>> &entries,
                                    RepoContent *content);
// Loads content's metafile (already built) into metafile.
StorageCodes StorageHarness_Load(WebPoolHarness *harness, MetaFile *metafile, const RepoContent &content);

// Configures storage as a source of type ("File", "FilePiece", ...) over
// path with flags: files written under the partial extension ".tarnopartial"
// with lock folder lock, times and attributes kept, no self-update; pieces
// named "{targetInfoHash}/{targetDigest}.tarnopiece". Configure's answer.
bool StorageHarness_ConfigureAt(Storage *storage, const std::string &type, const std::string &path,
                                const std::string &lock, const std::string &flags = "");

class StorageHarness : public ::testing::Test {
protected:
  // I/O workers, the owner thread and its queue, an empty metafile.
  void SetUp() override;
  // Releases the storage, the requests and the metafile, then stops the
  // owner thread.
  void TearDown() override;

  // Builds entries into content_ and loads them into metafile_.
  void Publish(const RepoOptions &options, const std::vector<std::pair<std::string, std::string>> &entries);
  // A request for piece with its buffer, released at TearDown.
  StorageRequest *Request(int32_t piece);
  // A request holding piece as the builder made it, padded, ready to write.
  StorageRequest *Filled(int32_t piece);
  // A fresh user pointer for StorageHarness_Record.
  void *User();
  // Pumps the main thread until user completed; its result.
  StorageResult Wait(void *user);
  // Waits for user's completion, which must be its only one; the codes.
  StorageCodes WaitOnce(void *user);
  // Writes piece (padded, as built) through storage and waits.
  StorageCodes WritePiece(Storage *storage, int32_t piece);
  // Reads piece through storage into data and waits.
  StorageCodes ReadPiece(Storage *storage, int32_t piece, std::string *data);
  // user's result so far (calls 0 when none).
  StorageResult Calls(void *user);
  // Pumps until storage_ has no request pending.
  void WaitIdle();
  // A new storage_ completing on the owner thread (the old one released).
  void NewStorage();
  // Releases storage_ (if any) once it has no request pending.
  void ReleaseStorage();
  // The request's data as bytes.
  static std::string Data(StorageRequest *request);

  WebPoolHarness harness_;
  Thread *owner_ = nullptr;
  EventQueue *queue_ = nullptr;
  MetaFile *metafile_ = nullptr;
  Storage *storage_ = nullptr;
  RepoContent content_;
  std::vector<StorageRequest *> requests_;
  std::vector<std::unique_ptr<StorageResults *>> users_;
  StorageResults results_;
};

// One failure a copy reported to its owner, with the resume time answered
// (0: none).
struct CopyErrorCall {
  int32_t kind;
  int32_t piece;
  int32_t operation;
  int32_t code;
  double resume;
};

// The owner of a copy in the tests: a pool of requests, the remote choice
// and the error answers, installed on a copy with Attach.
struct CopyOwner {
  std::vector<StorageRequest *> pool;
  int lent = 0;
  Storage *remote = nullptr;
  Storage *once = nullptr; // chosen for the first fetch only
  int remote_reads = 0;
  std::vector<CopyErrorCall> errors;
  // The answer for a failure; by default the run goes on past missing pieces.
  std::function<int32_t(const CopyErrorCall &, double *)> answer;

  void Attach(StorageCopy *copy);
};

// A stream kind over a real file descriptor that counts its system calls, so
// tests can show how many calls a filter stream costs on a real file or pipe.
// Each object has its own table, so a test can take slots away.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/stream.h"

struct FdStream {
  Stream stream;
  StreamInterface ops;
  int fd = -1;
  // System calls made, by kind.
  int reads = 0;
  int writes = 0;
  int seeks = 0; // lseek calls of Seek, Tell and Peek
  int peeks = 0; // pread calls
  std::vector<int32_t> read_requests;  // lengths asked of read()
  std::vector<int32_t> write_requests; // lengths handed to write()

  explicit FdStream(int descriptor);
  ~FdStream();
  FdStream(const FdStream &) = delete;
  FdStream &operator=(const FdStream &) = delete;

  Stream *get() { return &stream; }
  int calls() const { return reads + writes + seeks + peeks; }
  void ResetCounts();
};

// Opens a file with open(2) flags; the descriptor is owned by the stream.
int OpenForTest(const std::string &path, int flags);
// Writes bytes to a new file.
bool WriteBytesFile(const std::string &path, const std::string &bytes);
// Reads a whole file as bytes.
std::string ReadBytesFile(const std::string &path);

#include "tests/support/fd_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

FdStream *Self(void *self) { return static_cast<FdStream *>(self); }

bool FdRead(void *self, void *buffer, int32_t length, int32_t *got) {
  FdStream *s = Self(self);
  s->reads++;
  s->read_requests.push_back(length);
  ssize_t n;
  do {
    n = read(s->fd, buffer, static_cast<size_t>(length));
  } while (n < 0 && errno == EINTR);
  *got = n > 0 ? static_cast<int32_t>(n) : 0;
  return n > 0;
}

bool FdWrite(void *self, const void *data, int32_t length, int32_t *written) {
  FdStream *s = Self(self);
  s->writes++;
  s->write_requests.push_back(length);
  ssize_t n;
  do {
    n = write(s->fd, data, static_cast<size_t>(length));
  } while (n < 0 && errno == EINTR);
  *written = n > 0 ? static_cast<int32_t>(n) : 0;
  return n > 0;
}

bool FdTell(void *self, int64_t *position) {
  FdStream *s = Self(self);
  s->seeks++;
  off_t at = lseek(s->fd, 0, SEEK_CUR);
  if (at < 0) return false;
  *position = at;
  return true;
}

bool FdPeek(void *self, void *buffer, int32_t length, int32_t *got) {
  FdStream *s = Self(self);
  int64_t at = 0;
  if (!FdTell(self, &at)) return false;
  s->peeks++;
  ssize_t n = pread(s->fd, buffer, static_cast<size_t>(length), at);
  *got = n > 0 ? static_cast<int32_t>(n) : 0;
  return n > 0;
}

bool FdSeek(void *self, int64_t offset, int32_t origin) {
  FdStream *s = Self(self);
  s->seeks++;
  int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
  return lseek(s->fd, offset, whence) >= 0;
}

bool FdFlush(void *self) { return Self(self)->fd >= 0; }

bool FdGetSize(void *self, int64_t *size) {
  struct stat st;
  if (fstat(Self(self)->fd, &st) != 0) return false;
  *size = st.st_size;
  return true;
}

bool FdIsOpen(void *self) { return Self(self)->fd >= 0; }

bool FdClose(void *self) {
  FdStream *s = Self(self);
  if (s->fd < 0) return false;
  close(s->fd);
  s->fd = -1;
  return true;
}

} // namespace

FdStream::FdStream(int descriptor) : fd(descriptor) {
  ops = StreamInterface{FdPeek,  FdWrite,   nullptr,  FdRead,   nullptr, FdSeek,
                        FdFlush, FdTell,    FdGetSize, FdIsOpen, FdClose};
  stream.self = this;
  stream.ops = &ops;
  stream.last_error = 0;
  stream.inner = nullptr;
}

FdStream::~FdStream() {
  if (fd >= 0) close(fd);
}

void FdStream::ResetCounts() {
  reads = writes = seeks = peeks = 0;
  read_requests.clear();
  write_requests.clear();
}

int OpenForTest(const std::string &path, int flags) {
  return open(path.c_str(), flags | O_CLOEXEC, 0600);
}

bool WriteBytesFile(const std::string &path, const std::string &bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return ok;
}

std::string ReadBytesFile(const std::string &path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) out.append(buffer, static_cast<size_t>(n));
  close(fd);
  return out;
}

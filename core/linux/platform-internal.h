// Helpers shared by the platform layer's own source files; not part of its
// interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <sys/un.h>

#include "core/linux/platform.h"

// Copies the whole text into out, or leaves out empty and fails with the
// insufficient-buffer error: a cut path is no path.
bool Platform_CopyWhole(char *out, int32_t size, const std::string &text);

// True when the peer of a connected Unix-domain socket runs as the effective
// user or as root (SO_PEERCRED). Any other peer is logged as a refused "what"
// peer and fails with the access-denied error.
// In an elevated process, its desktop user too (PKEXEC_UID, else SUDO_UID),
// both as a peer that connects and as the owner of the elevated server's socket.
bool Platform_SocketPeerIsTrusted(int fd, const char *what);
// The desktop user who raised this root process (PKEXEC_UID, else SUDO_UID;
// not 0); false when the process is not root or no user raised it.
bool Platform_GetElevatingUser(uint32_t *uid);
// Binds fd to the Unix-domain socket path and listens, the socket file closed
// to others (0600). When the path is taken and replace(address) says the file
// there may go (a leftover of a dead owner), it is replaced. On failure fd is
// closed, the error set (in_use_error for a path still taken) and -1 returned.
int Platform_ListenOnSocketPath(int fd, const struct sockaddr_un &address, uint32_t in_use_error,
                                bool (*replace)(const struct sockaddr_un &address, void *context),
                                void *context);

// The first handle on a child the platform layer has just spawned: the child
// is reaped when the last handle on it closes, whichever function opened it.
bool Platform_OpenSpawnedChild(uint32_t process_id, PlatformHandle *handle);

// A small system or /proc file read whole, at most limit bytes (what lies
// beyond is dropped); false with the error set when it cannot be opened.
bool Platform_ReadSmallFile(const char *path, std::string *text, size_t limit = 65536);

// A library loaded at its first use instead of linked, so that the processes
// that never use it never map it (the web engine, its script runtime). It is
// never unloaded, even when it turns out unusable: its constructors may have
// left thread keys and exit handlers behind, and the GObject types it
// registers cannot be unregistered. Test builds load the library that
// test_variable names instead, so that the tests can make it missing. NULL,
// with the loader's reason (which names the library) in error, when it
// cannot be loaded.
void *Platform_OpenLibraryAtFirstUse(const char *soname, const char *test_variable, char *error,
                                     int32_t size);
// The entry of that name in the library or the libraries it brought; NULL,
// with the loader's reason (the library and the name) in error, when absent.
void *Platform_FindLibraryEntry(void *library, const char *name, char *error, int32_t size);
// The same, typed as the function's own declaration.
template <typename Function>
bool Platform_FindLibraryFunction(void *library, const char *name, Function *entry, char *error,
                                  int32_t size) {
  *entry = reinterpret_cast<Function>(Platform_FindLibraryEntry(library, name, error, size));
  return *entry != nullptr;
}

// A library's table of functions, filled by fill at the first Load, once per
// process, whichever thread asks first; later calls answer the first one's
// outcome. Constant-initialised, so that it is ready for a load from another
// library's constructor. The error is written inside the one load and read
// only after it.
template <typename Table>
struct PlatformLibraryTable {
  std::once_flag once;
  std::atomic<bool> tried{false};
  std::atomic<bool> loaded{false};
  Table table{};
  char error[512] = "";

  bool Load(bool (*fill)(Table *table, char *error, int32_t size)) {
    std::call_once(once, [&] {
      Table filled{};
      if (fill(&filled, error, static_cast<int32_t>(sizeof(error)))) {
        table = filled;
        loaded.store(true, std::memory_order_release);
      }
      tried.store(true, std::memory_order_release);
    });
    return loaded.load(std::memory_order_acquire);
  }
  const Table *Get() const { return loaded.load(std::memory_order_acquire) ? &table : nullptr; }
  // Empty before a load and after one that succeeded.
  const char *GetError() const {
    bool failed = tried.load(std::memory_order_acquire) && !loaded.load(std::memory_order_acquire);
    return failed ? error : "";
  }
};

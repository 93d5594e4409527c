// Helpers shared by the platform layer's own source files; not part of its
// interface.
#pragma once

#include <cstdint>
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

// Helpers shared by the platform layer's own source files; not part of its
// interface.
#pragma once

#include <cstdint>
#include <string>

// Copies the whole text into out, or leaves out empty and fails with the
// insufficient-buffer error: a cut path is no path.
bool Platform_CopyWhole(char *out, int32_t size, const std::string &text);

// True when the peer of a connected Unix-domain socket runs as the effective
// user or as root (SO_PEERCRED). Any other peer is logged as a refused "what"
// peer and fails with the access-denied error.
bool Platform_SocketPeerIsTrusted(int fd, const char *what);

// A small system or /proc file read whole, at most limit bytes (what lies
// beyond is dropped); false with the error set when it cannot be opened.
bool Platform_ReadSmallFile(const char *path, std::string *text, size_t limit = 65536);

// Network look-ups of the platform layer: which local user and process own
// a TCP connection's far end, and who is at the other end of a local channel.
#pragma once

#include <cstdint>
#include <vector>

// The two ends of an IPv4 TCP connection as the socket asked about sees
// them: addresses in network byte order, ports in host byte order.
struct PlatformTcpEnds {
  uint32_t local_address;
  uint16_t local_port;
  uint32_t remote_address;
  uint16_t remote_port;
};

// The kernel's record of the one socket with exactly these ends, asked for
// by its ends alone (never a listing of every socket): the user that owns
// it and its inode. False, both 0, when no live socket has them (one that
// is only waiting out its close has no owner any more).
bool Platform_GetTcpSocketOwner(const PlatformTcpEnds &ends, uint32_t *user_id, uint64_t *inode);

// One socket's record as Platform_GetTcpSocketOwners answers it.
struct PlatformSocketOwner {
  uint32_t user_id;
  uint64_t inode;
  bool found; // false, both 0, when no live socket has the ends
};

enum : int32_t {
  // The most sockets asked for in one exchange: their answers stay well
  // within what the kernel queues for the asking socket.
  PLATFORM_SOCKET_OWNER_BATCH = 32,
};

// The records of several sockets (at most PLATFORM_SOCKET_OWNER_BATCH), each
// asked for by its own ends as Platform_GetTcpSocketOwner does, in one
// exchange with the kernel over a socket that the calling thread keeps.
// False, every answer not found, when the exchange failed.
bool Platform_GetTcpSocketOwners(const PlatformTcpEnds *ends, int32_t count,
                                 PlatformSocketOwner *owners);
// Whether the process holds a descriptor of the socket with that inode.
bool Platform_ProcessHoldsSocket(uint32_t process_id, uint64_t inode);
// Which of the sockets the process holds, in one pass over its descriptors:
// held[i] is set for each inodes[i] it holds (and left as it was for the
// others). The number newly set.
int32_t Platform_ProcessHoldsSockets(uint32_t process_id, const uint64_t *inodes, int32_t count,
                                     bool *held);
// The process's children (of all its threads), appended to *children; false
// when the kernel does not list children.
bool Platform_GetChildProcessIds(uint32_t process_id, std::vector<uint32_t> *children);
// A process of user_id that holds a descriptor of the socket with that
// inode; only that user's processes are looked at. False when none is
// visible to us.
bool Platform_FindSocketInodeOwner(uint64_t inode, uint32_t user_id, uint32_t *process_id);
// The process that owns the socket with these ends (its record, then its
// user's processes). *process_id starts at 0 and stays 0 when none is found;
// false then.
bool Platform_GetSocketOwnerProcessId(const PlatformTcpEnds &ends, uint32_t *process_id);

// ---- Local channel peers -------------------------------------------------------------

// The peer of a connected Unix-domain socket as the kernel recorded it when
// the connection was made (SO_PEERCRED). False with the last error set when
// fd is no such socket.
bool Platform_GetSocketPeerCredentials(int fd, uint32_t *process_id, uint32_t *user_id);
// Whether user_id is our own effective user.
bool Platform_IsOwnUser(uint32_t user_id);
// Whether a process of user_id may sit at the other end of a local channel:
// our effective user, root, or, in an elevated process, the desktop user who
// raised it (PKEXEC_UID, else SUDO_UID).
bool Platform_IsTrustedPeerUser(uint32_t user_id);

// Network look-ups of the platform layer: which local process owns a TCP
// endpoint.
#pragma once

#include <cstdint>

// The process that owns the IPv4 TCP socket bound to address (network byte
// order) and port (host byte order). *process_id starts at 0 and stays 0 when
// no process owns such a socket; false then. The kernel's socket-diagnostics
// table is asked first, /proc/net/tcp second.
bool Platform_GetSocketOwnerProcessId(uint32_t address, uint16_t port, uint32_t *process_id);
// The first strategy alone: the socket-diagnostics netlink table.
bool Platform_GetSocketOwnerProcessIdTable2(uint32_t address, uint16_t port,
                                            uint32_t *process_id);
// The second strategy alone: the /proc/net/tcp table.
bool Platform_GetSocketOwnerProcessIdProcTable(uint32_t address, uint16_t port,
                                               uint32_t *process_id);
// The process holding a descriptor of the socket with that inode; false when
// none is visible to us.
bool Platform_FindSocketInodeOwner(uint64_t inode, uint32_t *process_id);

// ---- Local channel peers -------------------------------------------------------------

// The peer of a connected Unix-domain socket as the kernel recorded it when
// the connection was made (SO_PEERCRED). False with the last error set when
// fd is no such socket.
bool Platform_GetSocketPeerCredentials(int fd, uint32_t *process_id, uint32_t *user_id);
// Whether a process of user_id may sit at the other end of a local channel:
// our effective user, root, or, in an elevated process, the desktop user who
// raised it (PKEXEC_UID, else SUDO_UID).
bool Platform_IsTrustedPeerUser(uint32_t user_id);

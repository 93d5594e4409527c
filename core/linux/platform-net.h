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

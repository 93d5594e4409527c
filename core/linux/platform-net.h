// Network look-ups and certificate trust of the platform layer: which local
// process owns a TCP endpoint, and whether a certificate chains to a trusted
// root of the system's store.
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

// True when the DER certificate chains to a root of the system's store
// (OpenSSL's default paths: the system bundle, or SSL_CERT_FILE/SSL_CERT_DIR).
// Expired and not-yet-valid certificates are accepted, and so is an unknown
// revocation status; revocation is checked only against CRLs the store
// already holds. When not trusted, *revoked tells whether the end certificate
// itself was revoked. allow_root_update has no meaning here: the system's
// trusted roots are never fetched on demand.
bool Platform_VerifyCertificateChain(const uint8_t *certificate, int32_t length,
                                     bool allow_root_update, bool *revoked);

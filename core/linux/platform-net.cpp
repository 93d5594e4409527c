#include "core/linux/platform-net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/core.h"
#include "core/linux/platform-internal.h"
#include "core/linux/platform.h"

static const char kModule[] = "core/linux/platform-net";

namespace {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

// ---- Socket owners -------------------------------------------------------------------

bool IsDigits(const char *text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; text++)
    if (*text < '0' || *text > '9') return false;
  return true;
}

bool ProcessHoldsSocket(const char *pid, const char *wanted, size_t wanted_length) {
  char folder[sizeof("/proc//fd") + 256]; // a directory entry name is at most 255 bytes
  snprintf(folder, sizeof(folder), "/proc/%s/fd", pid);
  DIR *fds = opendir(folder);
  if (fds == nullptr) return false; // gone, or not ours to look at
  bool found = false;
  while (dirent *entry = readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    ssize_t n = readlinkat(dirfd(fds), entry->d_name, target, sizeof(target));
    if (n == static_cast<ssize_t>(wanted_length) && memcmp(target, wanted, wanted_length) == 0) {
      found = true;
      break;
    }
  }
  closedir(fds);
  return found;
}

// A dump of every IPv4 TCP socket in any state; the rows are filtered here, so
// the request carries no bytecode filter.
bool SendDiagRequest(int fd) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message = {};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  return sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr *>(&kernel),
                sizeof(kernel)) == static_cast<ssize_t>(sizeof(message));
}

// NLMSG_OK's test with both lengths compared as unsigned once the count is
// known not to be negative (the macro compares the header's unsigned length
// with a signed count, which compilers warn about).
bool MessageFits(const nlmsghdr *header, int remaining) {
  return remaining >= static_cast<int>(sizeof(nlmsghdr)) &&
         header->nlmsg_len >= sizeof(nlmsghdr) &&
         header->nlmsg_len <= static_cast<unsigned int>(remaining);
}

// Reads the dump to its end. Every row whose local endpoint matches is asked
// for its owner until one has one.
bool ReadDiagRows(int fd, uint32_t address, uint16_t port, uint32_t *process_id) {
  alignas(nlmsghdr) char buffer[16384];
  bool owner_found = false;
  for (;;) {
    ssize_t length = recv(fd, buffer, sizeof(buffer), 0);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) return owner_found;
    int remaining = static_cast<int>(length);
    for (nlmsghdr *header = reinterpret_cast<nlmsghdr *>(buffer); MessageFits(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      if (header->nlmsg_type == NLMSG_DONE) return owner_found;
      if (header->nlmsg_type == NLMSG_ERROR) return false;
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const inet_diag_msg *row = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
      if (owner_found || row->id.idiag_src[0] != address || ntohs(row->id.idiag_sport) != port ||
          row->idiag_inode == 0)
        continue;
      owner_found = Platform_FindSocketInodeOwner(row->idiag_inode, process_id);
    }
  }
}

// One row of /proc/net/tcp: "sl local rem st tx:rx tr:when retrnsmt uid timeout inode".
// The local address is the raw 32-bit value in hex, so it compares directly
// with a network-order address read as a native integer.
bool ParseProcTcpRow(const char *line, uint32_t *address, uint16_t *port, uint64_t *inode) {
  unsigned int local_address = 0, local_port = 0;
  unsigned long long row_inode = 0;
  int matched = sscanf(line, " %*d: %8X:%4X %*X:%*X %*X %*X:%*X %*X:%*X %*X %*u %*u %llu",
                       &local_address, &local_port, &row_inode);
  if (matched != 3) return false;
  *address = local_address;
  *port = static_cast<uint16_t>(local_port);
  *inode = row_inode;
  return true;
}

} // namespace

bool Platform_FindSocketInodeOwner(uint64_t inode, uint32_t *process_id) {
  KVT_CHECK_POINTER(process_id);
  char wanted[48];
  int wanted_length = snprintf(wanted, sizeof(wanted), "socket:[%" PRIu64 "]", inode);
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (dirent *entry = readdir(proc)) {
    if (!IsDigits(entry->d_name)) continue;
    if (ProcessHoldsSocket(entry->d_name, wanted, static_cast<size_t>(wanted_length))) {
      *process_id = static_cast<uint32_t>(strtoul(entry->d_name, nullptr, 10));
      found = *process_id != 0;
      if (found) break;
    }
  }
  closedir(proc);
  return found;
}

bool Platform_GetSocketOwnerProcessIdTable2(uint32_t address, uint16_t port,
                                            uint32_t *process_id) {
  KVT_CHECK_POINTER(process_id);
  FdCloser fd{socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (fd.fd < 0) return false; // no socket diagnostics in this kernel or sandbox
  if (!SendDiagRequest(fd.fd)) return false;
  return ReadDiagRows(fd.fd, address, port, process_id);
}

bool Platform_GetSocketOwnerProcessIdProcTable(uint32_t address, uint16_t port,
                                               uint32_t *process_id) {
  KVT_CHECK_POINTER(process_id);
  FILE *table = fopen("/proc/net/tcp", "re");
  if (table == nullptr) return false;
  char line[512];
  bool found = false;
  if (fgets(line, sizeof(line), table) != nullptr) { // the column titles
    while (!found && fgets(line, sizeof(line), table) != nullptr) {
      uint32_t row_address = 0;
      uint16_t row_port = 0;
      uint64_t inode = 0;
      if (!ParseProcTcpRow(line, &row_address, &row_port, &inode)) continue;
      if (row_address != address || row_port != port || inode == 0) continue;
      found = Platform_FindSocketInodeOwner(inode, process_id);
    }
  }
  fclose(table);
  return found;
}

bool Platform_GetSocketOwnerProcessId(uint32_t address, uint16_t port, uint32_t *process_id) {
  KVT_CHECK_POINTER(process_id);
  *process_id = 0;
  if (Platform_GetSocketOwnerProcessIdTable2(address, port, process_id)) return true;
  *process_id = 0;
  if (Platform_GetSocketOwnerProcessIdProcTable(address, port, process_id)) return true;
  *process_id = 0;
  return false;
}

// ---- Local channel peers -------------------------------------------------------------

bool Platform_GetSocketPeerCredentials(int fd, uint32_t *process_id, uint32_t *user_id) {
  KVT_CHECK_POINTER(process_id);
  KVT_CHECK_POINTER(user_id);
  *process_id = 0;
  *user_id = 0;
  struct ucred credentials {};
  socklen_t length = sizeof(credentials);
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    Platform_SetLastErrorFromErrno(fd < 0 ? EBADF : errno);
    return false;
  }
  // A socket that was never connected reports no process.
  if (credentials.pid <= 0) {
    Platform_SetLastError(PLATFORM_ERROR_INVALID_HANDLE);
    return false;
  }
  *process_id = static_cast<uint32_t>(credentials.pid);
  *user_id = static_cast<uint32_t>(credentials.uid);
  return true;
}

bool Platform_IsTrustedPeerUser(uint32_t user_id) {
  if (user_id == static_cast<uint32_t>(geteuid()) || user_id == 0) return true;
  // Only a raised process speaks for its desktop user; a variable that a
  // plain process inherited proves nothing.
  uint32_t desktop = 0;
  return Platform_GetElevatingUser(&desktop) && user_id == desktop;
}

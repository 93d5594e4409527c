#include "core/linux/platform-net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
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

// Whether the process (its /proc folder name) holds a descriptor whose link
// text is wanted ("socket:[inode]").
bool HoldsLink(const char *pid, const char *wanted, size_t wanted_length) {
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

int SocketLink(uint64_t inode, char *wanted, size_t size) {
  return snprintf(wanted, size, "socket:[%" PRIu64 "]", inode);
}

// One request for the one socket whose ends are given: the id holds both
// addresses and ports, and no cookie is asked to match.
bool SendSocketQuery(int fd, const PlatformTcpEnds &ends) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message = {};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  inet_diag_req_v2 &request = message.request;
  request.sdiag_family = AF_INET;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  request.id.idiag_sport = htons(ends.local_port);
  request.id.idiag_dport = htons(ends.remote_port);
  request.id.idiag_src[0] = ends.local_address;
  request.id.idiag_dst[0] = ends.remote_address;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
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

// The kernel looks a socket up as it would for an arriving packet, so where
// no connection has these ends it may answer with a listener: only a row
// with exactly the ends asked for counts.
bool RowMatches(const inet_diag_msg *row, const PlatformTcpEnds &ends) {
  return row->idiag_family == AF_INET && ntohs(row->id.idiag_sport) == ends.local_port &&
         ntohs(row->id.idiag_dport) == ends.remote_port &&
         row->id.idiag_src[0] == ends.local_address && row->id.idiag_dst[0] == ends.remote_address;
}

bool ReadSocketRecord(int fd, const PlatformTcpEnds &ends, uint32_t *user_id, uint64_t *inode) {
  alignas(nlmsghdr) char buffer[8192];
  ssize_t length;
  do {
    length = recv(fd, buffer, sizeof(buffer), 0);
  } while (length < 0 && errno == EINTR);
  if (length <= 0) return false;
  int remaining = static_cast<int>(length);
  for (nlmsghdr *header = reinterpret_cast<nlmsghdr *>(buffer); MessageFits(header, remaining);
       header = NLMSG_NEXT(header, remaining)) {
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return false; // an error: no such socket
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return false;
    const inet_diag_msg *row = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
    if (!RowMatches(row, ends) || row->idiag_inode == 0) return false;
    *user_id = row->idiag_uid;
    *inode = row->idiag_inode;
    return true;
  }
  return false;
}

// Appends the pids listed in one "children" file.
bool ReadChildrenFile(const char *path, std::vector<uint32_t> *children) {
  FILE *file = fopen(path, "re");
  if (file == nullptr) return false;
  unsigned long pid = 0;
  while (fscanf(file, "%lu", &pid) == 1)
    if (pid != 0 && pid <= UINT32_MAX) children->push_back(static_cast<uint32_t>(pid));
  fclose(file);
  return true;
}

// Whether the kernel keeps the lists of children: our own thread has one.
bool KernelListsChildren() {
  static const bool listed = [] {
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/task/%d/children", static_cast<int>(gettid()));
    return access(path, R_OK) == 0;
  }();
  return listed;
}

} // namespace

bool Platform_GetTcpSocketOwner(const PlatformTcpEnds &ends, uint32_t *user_id, uint64_t *inode) {
  KVT_CHECK_POINTER(user_id);
  KVT_CHECK_POINTER(inode);
  *user_id = 0;
  *inode = 0;
  FdCloser fd{socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (fd.fd < 0) return false; // no socket diagnostics in this kernel or sandbox
  // The kernel answers within the send; the time-out only guards a kernel
  // that never does.
  timeval patience = {1, 0};
  setsockopt(fd.fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  if (!SendSocketQuery(fd.fd, ends) || !ReadSocketRecord(fd.fd, ends, user_id, inode)) {
    *user_id = 0;
    *inode = 0;
    return false;
  }
  return true;
}

bool Platform_ProcessHoldsSocket(uint32_t process_id, uint64_t inode) {
  char wanted[48];
  int length = SocketLink(inode, wanted, sizeof(wanted));
  char pid[16];
  snprintf(pid, sizeof(pid), "%u", process_id);
  return process_id != 0 && HoldsLink(pid, wanted, static_cast<size_t>(length));
}

bool Platform_GetChildProcessIds(uint32_t process_id, std::vector<uint32_t> *children) {
  KVT_CHECK_POINTER(children);
  if (!KernelListsChildren()) return false;
  char folder[48];
  snprintf(folder, sizeof(folder), "/proc/%u/task", process_id);
  DIR *tasks = opendir(folder);
  if (tasks == nullptr) return false;
  while (dirent *entry = readdir(tasks)) {
    if (!IsDigits(entry->d_name)) continue;
    char path[sizeof(folder) + 256 + sizeof("/children")];
    snprintf(path, sizeof(path), "%s/%s/children", folder, entry->d_name);
    ReadChildrenFile(path, children); // a thread that ended meanwhile has none
  }
  closedir(tasks);
  return true;
}

bool Platform_FindSocketInodeOwner(uint64_t inode, uint32_t user_id, uint32_t *process_id) {
  KVT_CHECK_POINTER(process_id);
  char wanted[48];
  int wanted_length = SocketLink(inode, wanted, sizeof(wanted));
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (dirent *entry = readdir(proc)) {
    if (!IsDigits(entry->d_name)) continue;
    // A process folder belongs to the process's user: others are passed by
    // without a look at their descriptors.
    struct stat info {};
    if (fstatat(dirfd(proc), entry->d_name, &info, 0) != 0 || info.st_uid != user_id) continue;
    if (HoldsLink(entry->d_name, wanted, static_cast<size_t>(wanted_length))) {
      *process_id = static_cast<uint32_t>(strtoul(entry->d_name, nullptr, 10));
      found = *process_id != 0;
      if (found) break;
    }
  }
  closedir(proc);
  return found;
}

bool Platform_GetSocketOwnerProcessId(const PlatformTcpEnds &ends, uint32_t *process_id) {
  KVT_CHECK_POINTER(process_id);
  *process_id = 0;
  uint32_t user_id = 0;
  uint64_t inode = 0;
  if (Platform_GetTcpSocketOwner(ends, &user_id, &inode) &&
      Platform_FindSocketInodeOwner(inode, user_id, process_id))
    return true;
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

bool Platform_IsOwnUser(uint32_t user_id) { return user_id == static_cast<uint32_t>(geteuid()); }

bool Platform_IsTrustedPeerUser(uint32_t user_id) {
  if (user_id == static_cast<uint32_t>(geteuid()) || user_id == 0) return true;
  // Only a raised process speaks for its desktop user; a variable that a
  // plain process inherited proves nothing.
  uint32_t desktop = 0;
  return Platform_GetElevatingUser(&desktop) && user_id == desktop;
}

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

// The socket inode a descriptor's link text names ("socket:[inode]"); 0 for
// any other link.
uint64_t SocketInodeOf(const char *link, size_t length) {
  static const char kPrefix[] = "socket:[";
  constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
  if (length < kPrefixLength + 2 || memcmp(link, kPrefix, kPrefixLength) != 0 ||
      link[length - 1] != ']')
    return 0;
  uint64_t inode = 0;
  for (size_t i = kPrefixLength; i + 1 < length; i++) {
    if (link[i] < '0' || link[i] > '9' || inode > (UINT64_MAX - 9) / 10) return 0;
    inode = inode * 10 + static_cast<uint64_t>(link[i] - '0');
  }
  return inode;
}

// Marks in held which of the inodes the process (its /proc folder name)
// holds a descriptor of, in one pass over its descriptors; the number newly
// marked. Stops once every one is marked.
int32_t MarkHeldSockets(const char *pid, const uint64_t *inodes, int32_t count, bool *held) {
  int32_t left = 0;
  for (int32_t i = 0; i < count; i++)
    if (!held[i]) left++;
  if (left == 0) return 0;
  char folder[sizeof("/proc//fd") + 256]; // a directory entry name is at most 255 bytes
  snprintf(folder, sizeof(folder), "/proc/%s/fd", pid);
  DIR *fds = opendir(folder);
  if (fds == nullptr) return 0; // gone, or not ours to look at
  int32_t marked = 0;
  while (marked < left) {
    dirent *entry = readdir(fds);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.') continue;
    char target[64];
    ssize_t n = readlinkat(dirfd(fds), entry->d_name, target, sizeof(target));
    uint64_t inode = n > 0 ? SocketInodeOf(target, static_cast<size_t>(n)) : 0;
    if (inode == 0) continue;
    for (int32_t i = 0; i < count; i++) {
      if (held[i] || inodes[i] != inode) continue;
      held[i] = true;
      marked++;
    }
  }
  closedir(fds);
  return marked;
}

bool HoldsLink(const char *pid, uint64_t inode) {
  bool held = false;
  return MarkHeldSockets(pid, &inode, 1, &held) == 1;
}

// One request for the one socket whose ends are given: the id holds both
// addresses and ports, and no cookie is asked to match. Its answer carries
// the sequence number.
struct SocketQuery {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

void FillSocketQuery(SocketQuery *message, const PlatformTcpEnds &ends, uint32_t sequence) {
  *message = {};
  message->header.nlmsg_len = sizeof(*message);
  message->header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message->header.nlmsg_flags = NLM_F_REQUEST;
  message->header.nlmsg_seq = sequence;
  inet_diag_req_v2 &request = message->request;
  request.sdiag_family = AF_INET;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  request.id.idiag_sport = htons(ends.local_port);
  request.id.idiag_dport = htons(ends.remote_port);
  request.id.idiag_src[0] = ends.local_address;
  request.id.idiag_dst[0] = ends.remote_address;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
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

// The calling thread's socket-diagnostics socket, opened at its first use
// and closed with the thread. Each exchange numbers its requests past the
// last one's, so that an answer that comes late to an exchange that gave up
// is never taken for a new one's; a failed exchange closes the socket all
// the same.
struct DiagSocket {
  int fd = -1;
  uint32_t next_sequence = 1;
  ~DiagSocket() { Reset(); }
  void Reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  bool Open() {
    if (fd >= 0) return true;
    fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false; // no socket diagnostics in this kernel or sandbox
    // The kernel answers within the send; the time-out only guards a kernel
    // that never does.
    timeval patience = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    return true;
  }
};

thread_local DiagSocket t_diag;

bool SendSocketQueries(int fd, const PlatformTcpEnds *ends, int32_t count, uint32_t first) {
  SocketQuery messages[PLATFORM_SOCKET_OWNER_BATCH];
  for (int32_t i = 0; i < count; i++)
    FillSocketQuery(&messages[i], ends[i], first + static_cast<uint32_t>(i));
  size_t size = sizeof(SocketQuery) * static_cast<size_t>(count);
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = sendto(fd, messages, size, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel));
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(size);
}

// Takes one answer (a record, or an error for a socket that is not there)
// for the request it numbers; false for a message of no request of this
// exchange.
bool TakeAnswer(const nlmsghdr *header, const PlatformTcpEnds *ends, int32_t count, uint32_t first,
                PlatformSocketOwner *owners, bool *answered) {
  uint32_t index = header->nlmsg_seq - first;
  // Unsigned, so that numbers that wrapped round still count from the first.
  if (index >= static_cast<uint32_t>(count) || answered[index])
    return false;
  answered[index] = true;
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return true; // an error: no such socket
  if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return true;
  const inet_diag_msg *row = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
  if (!RowMatches(row, ends[index]) || row->idiag_inode == 0) return true;
  owners[index].user_id = row->idiag_uid;
  owners[index].inode = row->idiag_inode;
  owners[index].found = true;
  return true;
}

// Reads answers until each request has one; false on a read that failed or
// timed out.
bool ReadSocketRecords(int fd, const PlatformTcpEnds *ends, int32_t count, uint32_t first,
                       PlatformSocketOwner *owners) {
  bool answered[PLATFORM_SOCKET_OWNER_BATCH] = {};
  int32_t left = count;
  alignas(nlmsghdr) char buffer[8192];
  while (left > 0) {
    ssize_t length;
    do {
      length = recv(fd, buffer, sizeof(buffer), 0);
    } while (length < 0 && errno == EINTR);
    if (length <= 0) return false;
    int remaining = static_cast<int>(length);
    for (nlmsghdr *header = reinterpret_cast<nlmsghdr *>(buffer); MessageFits(header, remaining);
         header = NLMSG_NEXT(header, remaining))
      if (TakeAnswer(header, ends, count, first, owners, answered)) left--;
  }
  return true;
}

// Appends the pids listed in one thread's "children" file (under the
// process's task folder), read with plain calls: the look-up reads one for
// each thread of the process at every connection.
bool ReadChildrenFile(int tasks, const char *thread, std::vector<uint32_t> *children) {
  char path[256 + sizeof("/children")];
  snprintf(path, sizeof(path), "%s/children", thread);
  int fd = openat(tasks, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  FdCloser closer{fd};
  char buffer[4096];
  uint64_t pid = 0;
  bool digits = false;
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; i++) {
      char ch = buffer[i];
      if (ch >= '0' && ch <= '9') {
        if (pid <= UINT32_MAX) pid = pid * 10 + static_cast<uint64_t>(ch - '0');
        digits = true;
        continue;
      }
      if (digits && pid != 0 && pid <= UINT32_MAX) children->push_back(static_cast<uint32_t>(pid));
      pid = 0;
      digits = false;
    }
  }
  if (digits && pid != 0 && pid <= UINT32_MAX) children->push_back(static_cast<uint32_t>(pid));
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
  PlatformSocketOwner owner{};
  bool found = Platform_GetTcpSocketOwners(&ends, 1, &owner) && owner.found;
  *user_id = found ? owner.user_id : 0;
  *inode = found ? owner.inode : 0;
  return found;
}

bool Platform_GetTcpSocketOwners(const PlatformTcpEnds *ends, int32_t count,
                                 PlatformSocketOwner *owners) {
  KVT_CHECK_POINTER(ends);
  KVT_CHECK_POINTER(owners);
  if (count <= 0 || count > PLATFORM_SOCKET_OWNER_BATCH) return false;
  for (int32_t i = 0; i < count; i++) owners[i] = PlatformSocketOwner{};
  if (!t_diag.Open()) return false;
  uint32_t first = t_diag.next_sequence;
  t_diag.next_sequence += static_cast<uint32_t>(count);
  if (SendSocketQueries(t_diag.fd, ends, count, first) &&
      ReadSocketRecords(t_diag.fd, ends, count, first, owners))
    return true;
  t_diag.Reset();
  for (int32_t i = 0; i < count; i++) owners[i] = PlatformSocketOwner{};
  return false;
}

bool Platform_ProcessHoldsSocket(uint32_t process_id, uint64_t inode) {
  bool held = false;
  return Platform_ProcessHoldsSockets(process_id, &inode, 1, &held) == 1;
}

int32_t Platform_ProcessHoldsSockets(uint32_t process_id, const uint64_t *inodes, int32_t count,
                                     bool *held) {
  KVT_CHECK_POINTER(inodes);
  KVT_CHECK_POINTER(held);
  if (process_id == 0 || count <= 0) return 0;
  char pid[16];
  snprintf(pid, sizeof(pid), "%u", process_id);
  return MarkHeldSockets(pid, inodes, count, held);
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
    // A thread that ended meanwhile has none.
    ReadChildrenFile(dirfd(tasks), entry->d_name, children);
  }
  closedir(tasks);
  return true;
}

bool Platform_FindSocketInodeOwner(uint64_t inode, uint32_t user_id, uint32_t *process_id) {
  KVT_CHECK_POINTER(process_id);
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (dirent *entry = readdir(proc)) {
    if (!IsDigits(entry->d_name)) continue;
    // A process folder belongs to the process's user: others are passed by
    // without a look at their descriptors.
    struct stat info {};
    if (fstatat(dirfd(proc), entry->d_name, &info, 0) != 0 || info.st_uid != user_id) continue;
    if (HoldsLink(entry->d_name, inode)) {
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

// Admission filters of the notification end point and of the skin's web
// server (see workflow/endpointfilter.h).
#include "workflow/endpointfilter.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/linux/clock.h"
#include "core/linux/platform-net.h"
#include "core/linux/platform.h"
#include "core/str.h"
#include "core/url.h"

static const char kModule[] = "workflow/endpointfilter";

namespace {

// How long a process that connected before it was allowed may wait.
constexpr double kPendingSeconds = 1.0;

struct EndPointFilterGlobals {
  ChildProcessFilterExpandFunc expand = nullptr;
  // The process of this process's tree that held the last socket found
  // there: the next look-up searches it first, as a peer mostly connects
  // again and again. It is only where to look: a socket found there counts
  // only once the process is found to descend from this one now.
  std::atomic<uint32_t> last_holder{0};
};

EndPointFilterGlobals g_endpointfilter;

bool IsLoopback(const uint8_t address[4]) {
  return address[0] == 127 && address[1] == 0 && address[2] == 0 && address[3] == 1;
}

void CloseAllowed(EndPointFilter *filter) {
  for (auto &entry : filter->allowed_pids) Platform_CloseProcess(&entry.second);
  filter->allowed_pids.clear();
}

// Process ids are reused: an allowed process that has ended must not vouch
// for whatever process gets its id next.
void ForgetEndedProcesses(EndPointFilter *filter) {
  for (auto entry = filter->allowed_pids.begin(); entry != filter->allowed_pids.end();) {
    if (Platform_IsProcessRunning(entry->second)) {
      ++entry;
      continue;
    }
    KVT_LOG(LOG_DEBUG, 0, "Allowed process ended [pid: %u]", entry->first);
    Platform_CloseProcess(&entry->second);
    entry = filter->allowed_pids.erase(entry);
  }
}

// A port number that no registered connection carries and that the port
// check does not refuse (a refused connection's number stays blocked for a
// while after the web server struck it).
bool FindFreePort(EndPointFilter *filter, double time, int32_t *port) {
  constexpr int32_t kCount = CONNECTIONFILTER_PORT_BITS;
  for (int32_t i = 0; i < kCount; i++) {
    int32_t candidate = filter->next_port;
    filter->next_port = candidate + 1 > 65535 ? CONNECTIONFILTER_FIRST_PORT : candidate + 1;
    if (filter->pipe_peers.count(candidate) != 0) continue;
    if (!ConnectionFilter_CheckPort(filter, candidate, time)) continue;
    *port = candidate;
    return true;
  }
  return false;
}

// The request path as the external patterns see it: percent-decoded, "\"
// read as "/", runs of "/" and "." segments folded. False for a path that
// cannot be decoded whole or that climbs with "..".
bool NormalizeRequestPath(const char *path, char *out, int32_t size) {
  if (!Url_Decode(path, out, size)) return false;
  for (char *c = out; *c != '\0'; c++)
    if (*c == '\\') *c = '/';
  std::string_view rest(out);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (out[0] == '\0') return true;
  return Path_NormalizeEx(out, size, '/');
}

struct PatternSearch {
  const char *path;
  bool matched;
};

bool MatchesPattern(const char *path, const char *pattern) {
  if (pattern[0] != '/' && path[0] == '/') path++;
  if (String_MatchWildcard(path, pattern)) return true;
  // "dir/*" also opens the directory itself.
  size_t length = strlen(pattern);
  if (length < 2 || strcmp(pattern + length - 2, "/*") != 0) return false;
  char directory[CHILDPROCESSFILTER_PATTERN_SIZE];
  String_CopyN(directory, sizeof(directory), pattern, static_cast<int32_t>(length - 2));
  return String_MatchWildcard(path, directory);
}

// Answers whether the walk over the patterns goes on: until the first match.
bool VisitPattern(void *user, const char *text) {
  PatternSearch *search = static_cast<PatternSearch *>(user);
  char pattern[CHILDPROCESSFILTER_PATTERN_SIZE];
  ChildProcessFilterExpandFunc expand = g_endpointfilter.expand;
  bool ready = expand != nullptr
                   ? expand(text, pattern, sizeof(pattern))
                   : String_Copy(pattern, text, sizeof(pattern)) < static_cast<int32_t>(sizeof(pattern));
  // A pattern that did not expand whole would open some other path.
  if (!ready) return true;
  search->matched = MatchesPattern(search->path, pattern);
  return !search->matched;
}

} // namespace

// ---- EndPointFilter ----------------------------------------------------------------

EndPointFilter::EndPointFilter(bool thread_safe) : ConnectionFilter(thread_safe) {}

EndPointFilter::~EndPointFilter() { CloseAllowed(this); }

uint8_t EndPointFilter::Admit(const uint8_t address[4], int32_t port, double time) {
  return EndPointFilter_Admit(this, address, port, time);
}

bool EndPointFilter::AllowRequest(const char *, uint8_t) { return true; }

EndPointFilter *EndPointFilter_Init(bool thread_safe) { return new EndPointFilter(thread_safe); }

void EndPointFilter_Delete(EndPointFilter **filter) {
  KVT_CHECK_POINTER(filter);
  delete *filter;
  *filter = nullptr;
}

bool EndPointFilter_AllowProcess(EndPointFilter *filter, uint32_t process_id) {
  KVT_CHECK_POINTER(filter);
  bool was_pending = filter->pending_pids.erase(process_id) != 0;
  ForgetEndedProcesses(filter);
  if (filter->allowed_pids.count(process_id) != 0) return was_pending;
  PlatformHandle handle = nullptr;
  if (!Platform_OpenProcess(process_id, &handle)) {
    KVT_LOG(LOG_WARNING, 0, "Process to allow is not running [pid: %u] [LE: %d]", process_id,
            static_cast<int>(Platform_GetLastError()));
    return was_pending;
  }
  filter->allowed_pids.emplace(process_id, handle);
  return was_pending;
}

bool EndPointFilter_IsProcessAllowed(EndPointFilter *filter, uint32_t process_id) {
  KVT_CHECK_POINTER(filter);
  ForgetEndedProcesses(filter);
  return filter->allowed_pids.count(process_id) != 0;
}

bool EndPointFilter_AddPipePeer(EndPointFilter *filter, int fd, int32_t *port) {
  KVT_CHECK_POINTER(filter);
  KVT_CHECK_POINTER(port);
  *port = 0;
  EndPointPipePeer peer{};
  if (!Platform_GetSocketPeerCredentials(fd, &peer.process_id, &peer.user_id)) {
    KVT_LOG(LOG_WARNING, 0, "Unable to identify the pipe peer [LE: %d]",
            static_cast<int>(Platform_GetLastError()));
    return false;
  }
  return EndPointFilter_AddPeer(filter, peer, port);
}

bool EndPointFilter_AddPeer(EndPointFilter *filter, const EndPointPipePeer &peer, int32_t *port) {
  KVT_CHECK_POINTER(filter);
  KVT_CHECK_POINTER(port);
  *port = 0;
  if (peer.process_id == 0) return false;
  if (!FindFreePort(filter, Time_GetMonotonicSeconds(), port)) {
    KVT_LOG(LOG_WARNING, 0, "No port number left for the pipe peer [pid: %u]", peer.process_id);
    return false;
  }
  filter->pipe_peers[*port] = peer;
  return true;
}

void EndPointFilter_RemovePipePeer(EndPointFilter *filter, int32_t port) {
  KVT_CHECK_POINTER(filter);
  filter->pipe_peers.erase(port);
}

uint8_t EndPointFilter_Admit(EndPointFilter *filter, const uint8_t address[4], int32_t port,
                             double time) {
  KVT_CHECK_POINTER(filter);
  (void)address;
  auto peer = filter->pipe_peers.find(port);
  if (peer == filter->pipe_peers.end()) {
    KVT_LOG(LOG_WARNING, 0, "Connection without a known pipe peer refused [port: %d]", port);
    return CONNECTIONFILTER_REFUSE;
  }
  return EndPointFilter_AdmitPeer(filter, peer->second, time);
}

uint8_t EndPointFilter_AdmitPeer(EndPointFilter *filter, const EndPointPipePeer &peer,
                                 double time) {
  KVT_CHECK_POINTER(filter);
  if (!Platform_IsTrustedPeerUser(peer.user_id)) {
    KVT_LOG(LOG_WARNING, 0, "End-point peer of another user refused [uid: %u, pid: %u]",
            peer.user_id, peer.process_id);
    return CONNECTIONFILTER_REFUSE;
  }
  if (EndPointFilter_IsProcessAllowed(filter, peer.process_id)) return CONNECTIONFILTER_ADMIT;
  auto inserted = filter->pending_pids.emplace(peer.process_id, time + kPendingSeconds);
  if (inserted.second) return CONNECTIONFILTER_UNDECIDED;
  // The web server asks again at each step of a connection that may be
  // idle, so the wait is measured against the clock, not the step's time.
  if (Time_GetMonotonicSeconds() < inserted.first->second) return CONNECTIONFILTER_UNDECIDED;
  filter->pending_pids.erase(inserted.first);
  KVT_LOG(LOG_WARNING, 0, "End-point peer was not allowed in time [pid: %u]", peer.process_id);
  return CONNECTIONFILTER_REFUSE;
}

// ---- ChildProcessFilter ------------------------------------------------------------

ChildProcessFilter::ChildProcessFilter(bool thread_safe, int32_t generation_count,
                                       Dictionary *paths)
    : ConnectionFilter(thread_safe), generations(generation_count), external_paths(paths) {}

ChildProcessFilter::~ChildProcessFilter() = default;

uint8_t ChildProcessFilter::Admit(const uint8_t address[4], int32_t port, double time) {
  ConnectionFilterPeer peer{};
  memcpy(peer.address, address, 4);
  peer.port = port;
  return ChildProcessFilter_Admit(this, peer, time);
}

ConnectionFilterLookup ChildProcessFilter::GetLookup() {
  return {ChildProcessFilter_LookUpPeer, generations, ChildProcessFilter_LookUpPeers};
}

uint8_t ChildProcessFilter::AdmitPeer(const ConnectionFilterPeer &peer, double time) {
  return ChildProcessFilter_Admit(this, peer, time);
}

bool ChildProcessFilter::AllowRequest(const char *path, uint8_t admission) {
  return ChildProcessFilter_AllowRequest(this, path, admission);
}

ChildProcessFilter *ChildProcessFilter_Init(bool thread_safe, int32_t generations,
                                            Dictionary *external_paths) {
  return new ChildProcessFilter(thread_safe, generations, external_paths);
}

void ChildProcessFilter_Delete(ChildProcessFilter **filter) {
  KVT_CHECK_POINTER(filter);
  delete *filter;
  *filter = nullptr;
}

namespace {

// The peer's socket as it sees the connection: the other way round. False
// for a peer whose ports cannot be asked about.
bool PeerSocketEnds(const ConnectionFilterPeer &peer, PlatformTcpEnds *ends) {
  if (peer.port <= 0 || peer.port > 65535 || peer.local_port <= 0 || peer.local_port > 65535)
    return false;
  *ends = PlatformTcpEnds{};
  memcpy(&ends->local_address, peer.address, 4);
  ends->local_port = static_cast<uint16_t>(peer.port);
  memcpy(&ends->remote_address, peer.local_address, 4);
  ends->remote_port = static_cast<uint16_t>(peer.local_port);
  return true;
}

// One exchange with the kernel for at most a batch of peers, then one walk
// of the tree for those of our user.
void LookUpBatch(ConnectionFilterPeer *peers, int32_t count, int32_t generations) {
  PlatformTcpEnds ends[PLATFORM_SOCKET_OWNER_BATCH];
  int32_t asked[PLATFORM_SOCKET_OWNER_BATCH]; // the peer each request is for
  int32_t requests = 0;
  for (int32_t i = 0; i < count; i++) {
    peers[i].identity = CHILDPROCESSFILTER_PEER_UNKNOWN;
    if (PeerSocketEnds(peers[i], &ends[requests])) asked[requests++] = i;
  }
  PlatformSocketOwner owners[PLATFORM_SOCKET_OWNER_BATCH];
  if (requests == 0 || !Platform_GetTcpSocketOwners(ends, requests, owners)) return;
  uint64_t inodes[PLATFORM_SOCKET_OWNER_BATCH];
  uint32_t users[PLATFORM_SOCKET_OWNER_BATCH];
  int32_t ours[PLATFORM_SOCKET_OWNER_BATCH];
  int32_t own = 0;
  for (int32_t r = 0; r < requests; r++) {
    if (!owners[r].found) continue;
    if (!Platform_IsOwnUser(owners[r].user_id)) {
      peers[asked[r]].identity = CHILDPROCESSFILTER_PEER_OTHER_USER;
      continue;
    }
    inodes[own] = owners[r].inode;
    users[own] = owners[r].user_id;
    ours[own++] = asked[r];
  }
  if (own == 0) return;
  bool inside[PLATFORM_SOCKET_OWNER_BATCH] = {};
  ChildProcessFilter_FindSocketsInTree(inodes, users, own, generations, inside);
  for (int32_t k = 0; k < own; k++)
    peers[ours[k]].identity =
        inside[k] ? CHILDPROCESSFILTER_PEER_INSIDE : CHILDPROCESSFILTER_PEER_OUTSIDE;
}

} // namespace

uint8_t ChildProcessFilter_LookUpPeer(const ConnectionFilterPeer *peer, int32_t generations) {
  KVT_CHECK_POINTER(peer);
  ConnectionFilterPeer asked = *peer;
  LookUpBatch(&asked, 1, generations);
  return asked.identity;
}

void ChildProcessFilter_LookUpPeers(ConnectionFilterPeer *peers, int32_t count,
                                    int32_t generations) {
  KVT_CHECK_POINTER(peers);
  for (int32_t start = 0; start < count; start += PLATFORM_SOCKET_OWNER_BATCH)
    LookUpBatch(peers + start, std::min<int32_t>(count - start, PLATFORM_SOCKET_OWNER_BATCH),
                generations);
}

namespace {

// Marks the sockets that the last holder holds, when it still descends from
// this process within the generations (checked after its descriptors, so
// that a process id reused meanwhile by another process counts for nothing);
// the number marked.
int32_t SearchLastHolder(const uint64_t *inodes, int32_t count, uint32_t self,
                         int32_t generations, bool *inside) {
  uint32_t holder = g_endpointfilter.last_holder.load();
  if (holder == 0 || holder == self || generations <= 0) return 0;
  bool held[PLATFORM_SOCKET_OWNER_BATCH] = {};
  int32_t searched = std::min<int32_t>(count, PLATFORM_SOCKET_OWNER_BATCH);
  int32_t found = Platform_ProcessHoldsSockets(holder, inodes, searched, held);
  if (found == 0 || !ChildProcessFilter_IsDescendant(holder, self, generations)) return 0;
  for (int32_t i = 0; i < searched; i++)
    if (held[i]) inside[i] = true;
  return found;
}

} // namespace

bool ChildProcessFilter_IsSocketInTree(uint64_t inode, uint32_t user_id, int32_t generations) {
  bool inside = false;
  ChildProcessFilter_FindSocketsInTree(&inode, &user_id, 1, generations, &inside);
  return inside;
}

void ChildProcessFilter_FindSocketsInTree(const uint64_t *inodes, const uint32_t *user_ids,
                                          int32_t count, int32_t generations, bool *inside) {
  KVT_CHECK_POINTER(inodes);
  KVT_CHECK_POINTER(user_ids);
  KVT_CHECK_POINTER(inside);
  for (int32_t i = 0; i < count; i++) inside[i] = false;
  uint32_t self = Platform_GetProcessId();
  int32_t left = count - SearchLastHolder(inodes, count, self, generations, inside);
  if (left == 0) return;
  // The engine's processes first: they are the usual peers, and they hold
  // few descriptors where this process holds one or two for each of its
  // connections.
  std::vector<uint32_t> level{self};
  for (int32_t depth = 0; depth < generations && !level.empty(); depth++) {
    std::vector<uint32_t> children;
    for (uint32_t parent : level) {
      if (Platform_GetChildProcessIds(parent, &children)) continue;
      // A kernel that keeps no lists of children: each owner among our
      // user's processes, then its parents.
      for (int32_t i = 0; i < count; i++) {
        uint32_t owner = 0;
        if (!inside[i])
          inside[i] = Platform_FindSocketInodeOwner(inodes[i], user_ids[i], &owner) &&
                      (owner == self || ChildProcessFilter_IsDescendant(owner, self, generations));
      }
      return;
    }
    for (uint32_t child : children) {
      int32_t found = Platform_ProcessHoldsSockets(child, inodes, count, inside);
      if (found == 0) continue;
      g_endpointfilter.last_holder.store(child);
      left -= found;
      if (left == 0) return;
    }
    level.swap(children);
  }
  Platform_ProcessHoldsSockets(self, inodes, count, inside);
}

uint8_t ChildProcessFilter_Admit(ChildProcessFilter *filter, const ConnectionFilterPeer &peer,
                                 double time) {
  KVT_CHECK_POINTER(filter);
  if (ConnectionFilter_Admit(filter, peer.address, peer.port, time) != CONNECTIONFILTER_ADMIT)
    return CONNECTIONFILTER_REFUSE;
  if (!IsLoopback(peer.address)) return CONNECTIONFILTER_REFUSE;
  if (peer.identity == CHILDPROCESSFILTER_PEER_INSIDE) return CONNECTIONFILTER_ADMIT;
  return filter->external_paths != nullptr ? 2 : CONNECTIONFILTER_REFUSE;
}

bool ChildProcessFilter_AllowRequest(ChildProcessFilter *filter, const char *path,
                                     uint8_t admission) {
  KVT_CHECK_POINTER(filter);
  if (admission == CONNECTIONFILTER_ADMIT) return true;
  if (path == nullptr || filter->external_paths == nullptr) return false;
  char normal[CHILDPROCESSFILTER_PATH_SIZE];
  if (!NormalizeRequestPath(path, normal, sizeof(normal))) {
    KVT_LOG(LOG_WARNING, 0, "Request path refused [%s]", path);
    return false;
  }
  PatternSearch search{normal, false};
  Dictionary_ForEachStringValue(filter->external_paths, &search, VisitPattern);
  return search.matched;
}

bool ChildProcessFilter_IsDescendant(uint32_t process_id, uint32_t ancestor_id,
                                     int32_t generations) {
  uint32_t current = process_id;
  for (int32_t i = 0; i < generations; i++) {
    uint32_t parent = Platform_GetProcessParentInfo(current);
    if (parent == 0) return false;
    if (parent == ancestor_id) return true;
    current = parent;
  }
  return false;
}

void ChildProcessFilter_SetExpandFunction(ChildProcessFilterExpandFunc function) {
  g_endpointfilter.expand = function;
}

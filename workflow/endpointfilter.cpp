// Admission filters of the notification end point and of the skin's web
// server (see workflow/endpointfilter.h).
#include "workflow/endpointfilter.h"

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
  return {ChildProcessFilter_LookUpPeer, generations};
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

uint8_t ChildProcessFilter_LookUpPeer(const ConnectionFilterPeer *peer, int32_t generations) {
  KVT_CHECK_POINTER(peer);
  if (peer->port <= 0 || peer->port > 65535 || peer->local_port <= 0 || peer->local_port > 65535)
    return CHILDPROCESSFILTER_PEER_UNKNOWN;
  // The peer's socket sees the connection the other way round.
  PlatformTcpEnds ends{};
  memcpy(&ends.local_address, peer->address, 4);
  ends.local_port = static_cast<uint16_t>(peer->port);
  memcpy(&ends.remote_address, peer->local_address, 4);
  ends.remote_port = static_cast<uint16_t>(peer->local_port);
  uint32_t user_id = 0;
  uint64_t inode = 0;
  if (!Platform_GetTcpSocketOwner(ends, &user_id, &inode)) return CHILDPROCESSFILTER_PEER_UNKNOWN;
  if (!Platform_IsOwnUser(user_id)) return CHILDPROCESSFILTER_PEER_OTHER_USER;
  return ChildProcessFilter_IsSocketInTree(inode, user_id, generations)
             ? CHILDPROCESSFILTER_PEER_INSIDE
             : CHILDPROCESSFILTER_PEER_OUTSIDE;
}

bool ChildProcessFilter_IsSocketInTree(uint64_t inode, uint32_t user_id, int32_t generations) {
  uint32_t self = Platform_GetProcessId();
  // The engine's processes first: they are the usual peers, and they hold
  // few descriptors where this process holds one or two for each of its
  // connections.
  std::vector<uint32_t> level{self};
  for (int32_t depth = 0; depth < generations && !level.empty(); depth++) {
    std::vector<uint32_t> children;
    for (uint32_t parent : level) {
      if (Platform_GetChildProcessIds(parent, &children)) continue;
      // A kernel that keeps no lists of children: the owner among our
      // user's processes, then its parents.
      uint32_t owner = 0;
      return Platform_FindSocketInodeOwner(inode, user_id, &owner) &&
             (owner == self || ChildProcessFilter_IsDescendant(owner, self, generations));
    }
    for (uint32_t child : children)
      if (Platform_ProcessHoldsSocket(child, inode)) return true;
    level.swap(children);
  }
  return Platform_ProcessHoldsSocket(self, inode);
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

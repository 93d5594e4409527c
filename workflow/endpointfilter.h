// Admission filters for web servers that may only talk to particular local
// processes.
//
// EndPointFilter guards the server of a notification end point. Its peers
// come over a named pipe (a Unix-domain socket), so a peer is known by the
// credentials the kernel recorded for the connection, not by a TCP address:
// the end point registers each accepted pipe connection with
// EndPointFilter_AddPipePeer, which hands out the port number the connection
// carries in the web server (AsyncSocket_CreateConnected with 127.0.0.1 and
// that port), the web server's admission call finds the peer by that port,
// and the end point's close handler forgets it (EndPointFilter_RemovePipePeer). Only processes the end point allowed
// (EndPointFilter_AllowProcess) are admitted; one that connects first waits
// up to a second, undecided, for its launcher to allow it. Peers of a user
// we do not trust are refused outright, and an allowed process is forgotten
// once it ends, so that its reused process id gains nothing.
//
// ChildProcessFilter guards the skin's TCP server on 127.0.0.1: this process
// and its descendants may request everything, other local processes only the
// configured external paths. Its look-up, run by the server off its own
// thread, asks the kernel for the peer's one socket by both its ends; a
// socket of another user is outside at once, and only one of our own user
// is searched for among this process and its descendants.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "core/connectionfilter.h"

struct Dictionary;
struct PlatformHandleRecord;

// The credentials of one accepted pipe connection.
struct EndPointPipePeer {
  uint32_t process_id;
  uint32_t user_id;
};

class EndPointFilter : public ConnectionFilter {
public:
  explicit EndPointFilter(bool thread_safe);
  ~EndPointFilter() override;
  uint8_t Admit(const uint8_t address[4], int32_t port, double time) override;
  // Always true: the end point checks the request path itself.
  bool AllowRequest(const char *path, uint8_t admission) override;

  // Allowed processes, each with a handle that tells when it has ended.
  std::unordered_map<uint32_t, PlatformHandleRecord *> allowed_pids;
  // Processes seen but not (yet) allowed: the time until which they may wait.
  std::unordered_map<uint32_t, double> pending_pids;
  // Accepted pipe connections by the port number they carry in the server.
  std::unordered_map<int32_t, EndPointPipePeer> pipe_peers;
  // Where the search for a free port number goes on.
  int32_t next_port = CONNECTIONFILTER_FIRST_PORT;
};

// What the look-up found out about a TCP peer (ConnectionFilterPeer's
// identity).
enum : uint8_t {
  CHILDPROCESSFILTER_PEER_UNKNOWN = 0,    // no look-up, or no live socket with those ends
  CHILDPROCESSFILTER_PEER_OTHER_USER = 1, // a socket of another user
  CHILDPROCESSFILTER_PEER_OUTSIDE = 2,    // our user, but not this process's tree
  CHILDPROCESSFILTER_PEER_INSIDE = 3,     // this process or a descendant within the generations
};

enum : int32_t {
  // The size of an external path pattern after macro expansion.
  CHILDPROCESSFILTER_PATTERN_SIZE = 320,
  // The size of a request path once decoded and normalised.
  CHILDPROCESSFILTER_PATH_SIZE = 1024,
};

// How the skin expands the macros of an external path pattern
// (SkinApp_ExpandString): (text, buffer, size) -> false when it failed.
typedef bool (*ChildProcessFilterExpandFunc)(const char *text, char *buffer, int32_t size);

class ChildProcessFilter : public ConnectionFilter {
public:
  ChildProcessFilter(bool thread_safe, int32_t generations, Dictionary *external_paths);
  ~ChildProcessFilter() override;
  // Without the server's end no socket can be asked for: the fallback.
  uint8_t Admit(const uint8_t address[4], int32_t port, double time) override;
  ConnectionFilterLookup GetLookup() override;
  uint8_t AdmitPeer(const ConnectionFilterPeer &peer, double time) override;
  bool AllowRequest(const char *path, uint8_t admission) override;

  // How many parent generations of a peer are searched for this process.
  int32_t generations;
  // A list of Strings: path patterns open to processes outside this
  // process's tree; not owned. NULL opens nothing to them.
  Dictionary *external_paths;
};

// ---- EndPointFilter ----------------------------------------------------------------

// A filter with empty tables; the notification end point passes false (its
// server runs on the main thread).
EndPointFilter *EndPointFilter_Init(bool thread_safe);
// Deletes the filter (closing its process handles) and clears the pointer.
void EndPointFilter_Delete(EndPointFilter **filter);
// Allows the process to connect; true when it was waiting (its pending entry
// was erased). A process that has already ended is not allowed.
bool EndPointFilter_AllowProcess(EndPointFilter *filter, uint32_t process_id);
// Whether the process is allowed now (an ended one is forgotten first).
bool EndPointFilter_IsProcessAllowed(EndPointFilter *filter, uint32_t process_id);

// Registers an accepted pipe connection: reads the peer's credentials from
// the socket and answers, in *port, the number in 1024..65535 that the
// connection must carry as its remote port in the web server (unique among
// the registered connections and not blocked). False, with nothing
// registered, when the credentials cannot be read or no number is free.
bool EndPointFilter_AddPipePeer(EndPointFilter *filter, int fd, int32_t *port);
// The same with credentials already read (the end point's own tests, or a
// transport that reads them itself).
bool EndPointFilter_AddPeer(EndPointFilter *filter, const EndPointPipePeer &peer, int32_t *port);
// Forgets a connection when the web server closes it.
void EndPointFilter_RemovePipePeer(EndPointFilter *filter, int32_t port);

// Slot 1: finds the pipe connection by port and decides by its peer
// (EndPointFilter_AdmitPeer); an unknown port is refused. The address is not
// looked at: a pipe has none.
uint8_t EndPointFilter_Admit(EndPointFilter *filter, const uint8_t address[4], int32_t port,
                             double time);
// The decision for one peer: refused (0) for a user we do not trust, 1 for
// an allowed process, else 3 while it may still wait (one second from its
// first check at time) and 0 once that has passed.
uint8_t EndPointFilter_AdmitPeer(EndPointFilter *filter, const EndPointPipePeer &peer,
                                 double time);

// ---- ChildProcessFilter ------------------------------------------------------------

// The skin passes its threading flag, its generation count and its
// "webServer.externalPaths" list (not owned; NULL for none).
ChildProcessFilter *ChildProcessFilter_Init(bool thread_safe, int32_t generations,
                                            Dictionary *external_paths);
void ChildProcessFilter_Delete(ChildProcessFilter **filter);
// The look-up (any thread): the peer's socket, asked for by both ends of
// the connection; its user; for our own user, whether this process or one of
// its descendants within generations holds it. A CHILDPROCESSFILTER_PEER_*
// answer.
uint8_t ChildProcessFilter_LookUpPeer(const ConnectionFilterPeer *peer, int32_t generations);
// The look-up for several peers (at most PLATFORM_SOCKET_OWNER_BATCH at a
// time are asked of the kernel): each peer's socket asked for by its own
// ends, all in one exchange, and one walk of this process's tree for the
// sockets of our user; each answer goes into the peer's identity.
void ChildProcessFilter_LookUpPeers(ConnectionFilterPeer *peers, int32_t count,
                                    int32_t generations);
// Whether this process or a descendant within generations holds a
// descriptor of the socket inode (of user_id): each generation of children
// in turn, then our own descriptors.
bool ChildProcessFilter_IsSocketInTree(uint64_t inode, uint32_t user_id, int32_t generations);
// The same for several sockets in one walk: inside[i] says whether inodes[i]
// (of user_ids[i]) is held in the tree. The walk ends once all are found.
void ChildProcessFilter_FindSocketsInTree(const uint64_t *inodes, const uint32_t *user_ids,
                                          int32_t count, int32_t generations, bool *inside);
// Refuses what the base refuses and peers outside 127.0.0.1; admits (1) a
// peer the look-up found inside this process's tree; any other local peer
// gets 2 (each request checked) when there are external paths, else 0.
uint8_t ChildProcessFilter_Admit(ChildProcessFilter *filter, const ConnectionFilterPeer &peer,
                                 double time);
// Slot 2: admission 1 allows every path. Otherwise the path, percent-decoded
// and normalised, must match one of the external patterns (macros expanded
// through the skin; "x/*" also matches "x"); a path holding a ".." segment
// or one that cannot be decoded is refused.
bool ChildProcessFilter_AllowRequest(ChildProcessFilter *filter, const char *path,
                                     uint8_t admission);
// Walks up from the process at most generations parents; true as soon as a
// parent is the ancestor, false at a parent id of 0 or the walk's end.
bool ChildProcessFilter_IsDescendant(uint32_t process_id, uint32_t ancestor_id,
                                     int32_t generations);
// The skin fills this slot at start-up with its macro expansion; without
// one, patterns are used as they stand. NULL empties it.
void ChildProcessFilter_SetExpandFunction(ChildProcessFilterExpandFunc function);

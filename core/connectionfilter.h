// The connection admission filter of the embedded web server: decides whether
// a new connection is admitted and whether a request may be answered, and
// remembers misbehaving peers by their remote TCP port. Each port collects
// strikes in four buckets of one bucket length each; a port with too many
// strikes is blocked until its strikes age out. A port's record speaks for
// the connection that earned it only: the server forgets it when a new
// connection comes from that port (ConnectionFilter_ForgetPort). Derived
// filters (admission by process, pending decisions) override Admit (or
// AdmitPeer) and AllowRequest and use the base's port check and strikes.
#pragma once

#include <bitset>
#include <cstdint>

enum : int32_t {
  CONNECTIONFILTER_FIRST_PORT = 1024,
  CONNECTIONFILTER_PORT_BITS = 65536 - 1024,
  CONNECTIONFILTER_BUCKETS = 4,
  CONNECTIONFILTER_BUCKET_SECONDS = 60,
};

// Admission answers: 0 refuse, 3 undecided (ask again later), anything else
// admits (the base answers 1).
enum : uint8_t {
  CONNECTIONFILTER_REFUSE = 0,
  CONNECTIONFILTER_ADMIT = 1,
  CONNECTIONFILTER_UNDECIDED = 3,
};

// How the filter guards its bit sets: a reader-writer lock when several
// threads call it, nothing when only the server's owner thread does.
class ConnectionFilterLock {
public:
  virtual ~ConnectionFilterLock() = default;
  virtual void AcquireExclusive() = 0;
  virtual void ReleaseExclusive() = 0;
  virtual void AcquireShared() = 0;
  virtual void ReleaseShared() = 0;
};

using ConnectionFilterPorts = std::bitset<CONNECTIONFILTER_PORT_BITS>;

// A new connection as the server's socket sees it: the peer's end, the
// server's own end, and what the filter's look-up (if it has one) found out
// about the peer.
struct ConnectionFilterPeer {
  uint8_t address[4]; // the peer's IPv4 address, network order
  int32_t port;
  uint8_t local_address[4];
  int32_t local_port;
  uint8_t identity; // the look-up's answer; 0 without one
};

// A look-up of the peer that may block (who owns its socket). The server
// runs it once per connection on a worker thread and then asks AdmitPeer on
// its own thread with the answer in peer->identity. It gets the peer and its
// parameter only, never the filter, which may be replaced meanwhile.
typedef uint8_t (*ConnectionFilterLookupFunc)(const ConnectionFilterPeer *peer, int32_t parameter);
// The same look-up for several peers at once (connections that came while
// the last look-up was still waiting to run): each peer's own answer goes
// into its identity. What the peers share (the kernel exchange, the walk of
// the processes) is then paid once.
typedef void (*ConnectionFilterBatchLookupFunc)(ConnectionFilterPeer *peers, int32_t count,
                                                int32_t parameter);

struct ConnectionFilterLookup {
  ConnectionFilterLookupFunc function; // NULL: none
  int32_t parameter;
  ConnectionFilterBatchLookupFunc batch; // NULL: function, one peer at a time
};

class ConnectionFilter {
public:
  explicit ConnectionFilter(bool thread_safe);
  virtual ~ConnectionFilter();
  ConnectionFilter(const ConnectionFilter &) = delete;
  ConnectionFilter &operator=(const ConnectionFilter &) = delete;

  // address: the peer's 4 IPv4 bytes; time: monotonic seconds (the server
  // passes the connection's activity time).
  virtual uint8_t Admit(const uint8_t address[4], int32_t port, double time);
  // The look-up to run before admitting a peer; the base has none.
  virtual ConnectionFilterLookup GetLookup();
  // What the server asks when a connection opens (after the look-up): the
  // base asks Admit with the peer's address and port.
  virtual uint8_t AdmitPeer(const ConnectionFilterPeer &peer, double time);
  // Whether the request for path may be answered; admission is what Admit
  // answered for the connection.
  virtual bool AllowRequest(const char *path, uint8_t admission);

  ConnectionFilterPorts blocked;
  ConnectionFilterPorts buckets[CONNECTIONFILTER_BUCKETS];
  int32_t current_bucket = 0;
  int32_t bucket_length = CONNECTIONFILTER_BUCKET_SECONDS;
  double next_rotation = 0;
  ConnectionFilterLock *lock = nullptr;
};

// Fills a filter's fields (the class constructor calls it): all sets clear,
// bucket 0, next rotation one bucket length from now.
void ConnectionFilter_Construct(ConnectionFilter *filter, bool thread_safe);
// Frees the lock policy (the class destructor calls it).
void ConnectionFilter_Destruct(ConnectionFilter *filter);
// Deletes the filter through its virtual destructor; clears *filter.
void ConnectionFilter_Delete(ConnectionFilter **filter);

// The base admission: peers outside 127.0.0.0/8 are refused; with file and
// library authentication off every other peer is admitted, otherwise only
// ports that the port check allows.
uint8_t ConnectionFilter_Admit(ConnectionFilter *filter, const uint8_t address[4], int32_t port,
                               double time);
// Whether the remote port may be served at time. Ports below 1024 never are.
// A blocked port is let go again once the current bucket no longer holds it.
bool ConnectionFilter_CheckPort(ConnectionFilter *filter, int32_t port, double time);
// Records a strike against the remote port. The fifth strike within four
// bucket lengths blocks the port; block_now blocks it at once.
void ConnectionFilter_AddStrike(ConnectionFilter *filter, int32_t port, double time,
                                bool block_now);
// Clears every strike and the block of the remote port: a new connection
// from it starts with a clean record.
void ConnectionFilter_ForgetPort(ConnectionFilter *filter, int32_t port);
// Advances the buckets when time has reached the next rotation, once per
// bucket length passed (at most four times), clearing each bucket it lands on.
void ConnectionFilter_Rotate(ConnectionFilter *filter, double time);
// Port to bit index (port - 1024); false outside 1024 to 65535.
bool ConnectionFilter_PortToBit(int32_t *port);

// Real proxies and origins for tests and benchmarks of proxied transfers,
// started once per program with private configurations in a folder of their
// own: one squid (an open port, ports that ask for Basic, Digest, NTLM or
// all three, and accelerator ports that answer 401 for Digest or NTLM in
// front of the origin), one tinyproxy with BasicAuth, and nginx as the
// origin on 127.0.0.2 (127.0.0.1 is never proxied) over HTTP and HTTPS.
// The user of every peer is alice with the password "wonder".
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct ProxyPeers {
  // Starts the peers on first use; every later call returns the same set.
  static ProxyPeers &Get();
  // Stops them (at the end of the program).
  static void StopAll();

  bool ready = false;
  std::string failure; // why not ready
  std::string folder;  // configurations, logs, served files
  std::string www;     // nginx's document root
  std::string ca_path; // the CA of the HTTPS origin's certificate

  int origin_port = 0;     // nginx http on 127.0.0.2
  int origin_tls_port = 0; // nginx https on 127.0.0.2 (certificate for IP 127.0.0.2)
  int squid_open = 0;
  int squid_basic = 0;
  int squid_digest = 0; // also refuses every CONNECT (403)
  int squid_ntlm = 0;
  int squid_all = 0;
  int squid_accel_digest = 0; // answers 401 itself, then forwards to the origin
  int squid_accel_ntlm = 0;
  int tinyproxy_basic = 0;

  std::string Origin(const std::string &path) const;
  std::string OriginTls(const std::string &path) const;
  static std::string Proxy(int port) { return "http://127.0.0.1:" + std::to_string(port); }
  // A port nobody listens on.
  static int DeadPort();
  // Lines of squid's access log that mention text.
  int SquidLogCount(const std::string &text) const;

  std::vector<pid_t> pids;
};

extern const char kPeerUser[];     // "alice"
extern const char kPeerPassword[]; // "wonder"

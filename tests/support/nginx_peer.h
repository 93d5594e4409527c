// nginx as a real test peer: a private configuration in a folder of the
// test's own, one server on 127.0.0.1 (plain HTTP, or TLS with HTTP/2 and a
// certificate issued by a throwaway test CA), stopped when the object goes.
#pragma once

#include <cstddef>
#include <string>

#include <sys/types.h>

class NginxPeer {
public:
  // folder: where the configuration, logs, content and keys go.
  explicit NginxPeer(const std::string &folder);
  ~NginxPeer();
  NginxPeer(const NginxPeer &) = delete;
  NginxPeer &operator=(const NginxPeer &) = delete;

  // Starts nginx with server_body inside its one server block (a root at
  // content() is set already). tls: listen with TLS and HTTP/2. False when
  // nginx (or, for TLS, the openssl tool) is missing or did not come up.
  bool Start(const std::string &server_body, bool tls = false);
  // A certificate chain file (leaf first) and key of the test's own for the
  // TLS server, in place of the one issued by the throwaway CA.
  void UseCertificate(const std::string &chain, const std::string &key) {
    own_cert_ = chain;
    own_key_ = key;
  }
  static bool Available();

  int port() const { return port_; }
  // "http(s)://127.0.0.1:<port>" followed by path.
  std::string Url(const std::string &path) const;
  // The folder served as the document root.
  std::string content() const { return folder_ + "/www"; }
  // The test CA that issued the server certificate (TLS only).
  const std::string &ca_path() const { return ca_path_; }
  std::string ErrorLog() const;
  // The size of the access log at path once it holds every request nginx
  // has answered so far. nginx logs a request after its last byte is sent,
  // which may come after the client has read it: a request of the test's
  // own, answered by nginx's one worker after those, marks the point. False
  // when that request was not logged within a minute.
  bool LogMark(const std::string &access_log, size_t *offset);

private:
  bool MakeCertificate();

  std::string folder_;
  std::string ca_path_;
  std::string cert_, key_;
  std::string own_cert_, own_key_;
  bool tls_ = false;
  int port_ = 0;
  pid_t pid_ = -1;
  int marks_ = 0;
};

// Runs Debian's python3 (/usr/bin/python3, where python3-cryptography and the
// other Debian modules live) as a real process, as an oracle for the crypto
// tests.
#pragma once

#include <string>
#include <vector>

// Runs the script text with the arguments (argv, never a shell), feeding
// input on its standard input. True when it exited with 0; *output receives
// its standard output.
bool Python_Run(const std::string &script, const std::vector<std::string> &arguments,
                const std::string &input, std::string *output);
// The start of a script that signs documents: imports, b64(bytes),
// sign(key, alg, header, payload=None) -> compact JWS (a fixed claim set by
// default), cert(subject, issuer, key, signer, ca) -> a certificate valid
// from a day ago for 30 days, and der(certificate).
extern const char kPythonJwsPrelude[];
// True when python3 with the cryptography module can be started.
bool Python_HasCryptography();

// A python3 server as a child process: the script (or "-c" text, given as
// arguments) prints the port it listens on as its first line, then serves
// until the object goes, which ends it.
class PythonServer {
public:
  PythonServer() = default;
  ~PythonServer();
  PythonServer(const PythonServer &) = delete;
  PythonServer &operator=(const PythonServer &) = delete;

  // Runs /usr/bin/python3 with the arguments; true once it told its port.
  bool Start(const std::vector<std::string> &arguments);
  int port() const { return port_; }
  std::string Url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

private:
  int port_ = 0;
  int pid_ = -1;
};

// Serves the files of a folder over HTTP on 127.0.0.1, through the standard
// library's http.server (the same handler as "python3 -m http.server").
bool Python_StartFileServer(PythonServer *server, const std::string &folder);

// Signs the payload as a compact JWS (RS256, a fresh RSA key, by
// python3-jwcrypto); *key receives the public key as Base64 DER
// SubjectPublicKeyInfo, the form of a "keyStores" entry. False when the
// module is missing.
bool Python_SignJws(const std::string &payload, std::string *token, std::string *key);

/*
 * Runs the openssl tool for tests, builds a small certificate chain with it and converts bytes to
 * and from hex. Openssl_Run is the one way to the tool: the availability check and the three
 * certificate steps go through it and rely on its exit-code test. Openssl_MakeServerCertificate
 * writes into a folder that must exist already.
 */
#include "tests/support/openssl_tool.h"

#include <csignal>
#include <cstdio>
#include <utility>

#include "tests/support/filter_process.h"

bool Openssl_Run(const std::vector<std::string> &arguments, const std::string &input,
                 std::string *output) {
  // A tool that exits early must not kill the test with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args = {"openssl"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  FilterResult result = RunFilter(args, input, true);
  if (output != nullptr) *output = std::move(result.output);
  return result.started && result.exit_code == 0;
}

bool Openssl_Available() {
  std::string out;
  // rfind from position 0 is a prefix test, so a tool that reports another name counts as not
  // available.
  return Openssl_Run({"version"}, "", &out) && out.rfind("OpenSSL", 0) == 0;
}

bool Openssl_MakeServerCertificate(const std::string &folder, const std::string &alt_names,
                                   const std::string &ca_name, OpensslServerFiles *files) {
  std::string out;
  OpensslServerFiles made{folder + "/ca.pem", folder + "/ca.key", folder + "/server.pem",
                          folder + "/server.key"};
  // The names go in by an extension file at signing, because x509 -req does not take extensions
  // over from the request by default.
  const std::string csr = folder + "/server.csr", ext = folder + "/server.ext";
  FILE *file = std::fopen(ext.c_str(), "w");
  if (file == nullptr) return false;
  bool written = std::fprintf(file, "subjectAltName=%s\n", alt_names.c_str()) > 0;
  // fclose runs even after a failed write, and reports errors that show only when the buffer is
  // flushed.
  if (std::fclose(file) != 0 || !written) return false;
  // The order matters: a self-signed CA, then the server's key and request, then the CA's
  // signature on that request. -nodes leaves the keys unencrypted, so no step asks for a
  // passphrase.
  if (!Openssl_Run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", made.ca_key, "-out", made.ca, "-subj", "/CN=" + ca_name,
                    "-days", "2"},
                   "", &out) ||
      !Openssl_Run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", made.key, "-out", csr, "-subj", "/CN=127.0.0.1"},
                   "", &out) ||
      !Openssl_Run({"x509", "-req", "-in", csr, "-CA", made.ca, "-CAkey", made.ca_key,
                    "-CAcreateserial", "-out", made.cert, "-days", "2", "-extfile", ext},
                   "", &out))
    return false;
  if (files != nullptr) *files = made;
  return true;
}

std::string Hex_Encode(const uint8_t *bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t n = 0; n < length; n++) {
    // High half first: the byte 0xaf gives "af".
    text.push_back(kDigits[bytes[n] >> 4]);
    text.push_back(kDigits[bytes[n] & 15]);
  }
  return text;
}

std::string Hex_Encode(const std::string &bytes) {
  return Hex_Encode(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

std::string Hex_Decode(const std::string &hex) {
  std::string bytes;
  // Takes whole pairs only: "abc" gives the one byte 0xab and drops the c.
  for (size_t n = 0; n + 1 < hex.size(); n += 2)
    bytes.push_back(static_cast<char>(std::strtoul(hex.substr(n, 2).c_str(), nullptr, 16)));
  return bytes;
}

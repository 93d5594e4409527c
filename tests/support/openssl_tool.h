// Runs the openssl command-line tool as a real process, as an independent
// oracle for our digests, MACs and ciphers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Runs "openssl" with the arguments (an argv array, never a shell), feeding
// input on its standard input. True when it ran and exited with 0; *output
// receives its standard output.
bool Openssl_Run(const std::vector<std::string> &arguments, const std::string &input,
                 std::string *output);
// True when the openssl tool can be started at all.
bool Openssl_Available();

// A test CA (P-256, two days) and a server certificate it issued for
// 127.0.0.1 with the given subjectAltName value, written into folder as
// ca.pem, ca.key, server.pem and server.key. The paths go to the outputs.
struct OpensslServerFiles {
  std::string ca, ca_key, cert, key;
};
bool Openssl_MakeServerCertificate(const std::string &folder, const std::string &alt_names,
                                   const std::string &ca_name, OpensslServerFiles *files);

// Hex helpers for test tables.
std::string Hex_Encode(const std::string &bytes);
std::string Hex_Encode(const uint8_t *bytes, size_t length);
std::string Hex_Decode(const std::string &hex);

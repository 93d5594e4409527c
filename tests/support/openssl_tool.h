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

// Hex helpers for test tables.
std::string Hex_Encode(const std::string &bytes);
std::string Hex_Encode(const uint8_t *bytes, size_t length);
std::string Hex_Decode(const std::string &hex);

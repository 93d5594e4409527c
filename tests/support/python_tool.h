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
// True when python3 with the cryptography module can be started.
bool Python_HasCryptography();

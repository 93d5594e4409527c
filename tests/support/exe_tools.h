// Builds real executables for the executable-reader tests with the tools a
// developer would use: mingw-w64 compilers and windres for PE programs with
// version resources, osslsigncode with a throw-away openssl certificate for
// Authenticode signatures, and objcopy / llvm-objcopy for ELF sections.
#pragma once

#include <string>
#include <vector>

// True when the program can be found in PATH.
bool Tool_Available(const std::string &program);
// Runs argv (no shell); true when it exited with 0. *output (may be NULL)
// receives its standard output.
bool Tool_Run(const std::vector<std::string> &argv, std::string *output = nullptr);

// The mingw-w64 tool prefix of a width: "i686-w64-mingw32-" or "x86_64-w64-mingw32-".
std::string Mingw_Prefix(bool is64);
// Compiles a small program with the resource script rc (may be empty) into
// dir/name; returns the path or "" when a step failed.
std::string Mingw_BuildProgram(const std::string &dir, const std::string &name, bool is64,
                               const std::string &rc);

// Makes a self-signed certificate and key in dir (once) and signs input
// into output with the digest ("sha1", "sha256"). True when signed.
bool Authenticode_Sign(const std::string &dir, const std::string &input,
                       const std::string &output, const std::string &digest);
// The "Calculated message digest" osslsigncode reports for a signed file,
// lower-case hex; "" when it reports none.
std::string Authenticode_ToolDigest(const std::string &path);

// Adds (or replaces) a section holding the bytes of content with the given
// objcopy program; true when the tool succeeded.
bool Elf_AddSection(const std::string &objcopy, const std::string &input,
                    const std::string &output, const std::string &name,
                    const std::string &content);
// A relocatable ELF of the BFD format ("elf32-i386", "elf64-powerpc", ...)
// made by objcopy from a few bytes of data; "" when the tool failed.
std::string Elf_MakeObject(const std::string &objcopy, const std::string &dir,
                           const std::string &name, const std::string &format);

std::string ReadBinaryFile(const std::string &path);
bool WriteBinaryFile(const std::string &path, const std::string &bytes);

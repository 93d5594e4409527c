// The replay driver: feeds every file of a target's saved corpus to that
// target, so that a fault once found stays fixed in every build, fuzzer or
// not. Usage: fuzz_replay <target> <corpus directory or file>...
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"

namespace {

std::map<std::string, FuzzEntry> &Targets() {
  static std::map<std::string, FuzzEntry> targets;
  return targets;
}

bool ReadWhole(const std::filesystem::path &path, std::vector<uint8_t> *bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

} // namespace

bool Fuzz_Register(const char *name, FuzzEntry entry) {
  Targets()[name] = entry;
  return true;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s <target> <corpus>...\ntargets:", argv[0]);
    for (const auto &target : Targets()) fprintf(stderr, " %s", target.first.c_str());
    fprintf(stderr, "\n");
    return 2;
  }
  auto found = Targets().find(argv[1]);
  if (found == Targets().end()) {
    fprintf(stderr, "unknown target %s\n", argv[1]);
    return 2;
  }
  std::vector<std::filesystem::path> files;
  for (int i = 2; i < argc; i++) {
    std::filesystem::path path = argv[i];
    if (std::filesystem::is_directory(path)) {
      for (const auto &entry : std::filesystem::directory_iterator(path))
        if (entry.is_regular_file()) files.push_back(entry.path());
    } else {
      files.push_back(path);
    }
  }
  // A stable order, so that a failure names the same file on every run.
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    fprintf(stderr, "no corpus files for %s\n", argv[1]);
    return 1;
  }
  for (const auto &path : files) {
    std::vector<uint8_t> bytes;
    if (!ReadWhole(path, &bytes)) {
      fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    fprintf(stderr, "replay %s %s (%zu bytes)\n", argv[1], path.filename().c_str(), bytes.size());
    // A copy of exactly the input's size, so that a read past its end is seen.
    uint8_t *copy = new uint8_t[bytes.empty() ? 1 : bytes.size()];
    if (!bytes.empty()) memcpy(copy, bytes.data(), bytes.size());
    found->second(copy, bytes.size());
    delete[] copy;
  }
  fprintf(stderr, "%zu inputs replayed\n", files.size());
  return 0;
}

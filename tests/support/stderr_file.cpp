#include "tests/support/stderr_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "tests/support/temp_home.h"

StderrToFile::StderrToFile(const std::string &path) : path_(path) {
  fflush(stderr);
  saved_ = dup(STDERR_FILENO);
  // Appending: lines written by several threads land whole.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  if (fd >= 0) {
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
}

StderrToFile::~StderrToFile() {
  fflush(stderr);
  if (saved_ >= 0) {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
}

std::string StderrToFile::Text() const { return ReadTextFile(path_); }

std::vector<std::string> StderrToFile::Lines() const {
  std::vector<std::string> lines;
  std::istringstream in(Text());
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

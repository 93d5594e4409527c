#include "tests/support/log_capture.h"

#include <sstream>

#include "core/core.h"
#include "core/log.h"
#include "tests/support/temp_home.h"

LogCapture::LogCapture(const std::string &path) : LogCapture(path, "prog --debug") {}

LogCapture::LogCapture(const std::string &path, const std::string &command_line) : path_(path) {
  // Lines reach the file at each unlock, which is all a reader in this
  // process needs; a sync per line made long runs a test of the disk.
  Debug_SetFlags(DEBUG_FLAG_FILE);
  Log_Open(Log_Get(), command_line.c_str(), path_.c_str(), LOG_DEBUG);
}

LogCapture::~LogCapture() {
  Debug_SetFlags(0);
  Log_Open(Log_Get(), "", nullptr, LOG_DEBUG);
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> lines;
  // The name under the capture's configuration: the logger names its file
  // only once a line was written, and a capture may have none.
  std::istringstream in(ReadTextFile(Log_GetCurrentFileName(Log_Get())));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> LogCapture::Matching(const std::string &text) const {
  std::vector<std::string> found;
  for (const std::string &line : Lines()) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Points the process's logger at a fresh file for the life of the object and
// reads the lines back, so a test can check what a module logged.
#pragma once

#include <string>
#include <vector>

class LogCapture {
public:
  // Logging to path (created), every line committed as it is written.
  explicit LogCapture(const std::string &path);
  // The same with the logger opened from command_line (for --verbose tags).
  LogCapture(const std::string &path, const std::string &command_line);
  // Logging off again, the file closed.
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<std::string> Lines() const;
  // The lines that contain text.
  std::vector<std::string> Matching(const std::string &text) const;
  int Count(const std::string &text) const { return static_cast<int>(Matching(text).size()); }

private:
  std::string path_;
};

// Sends this process's standard error into a file while the object lives, so
// that a test can read what was written there (message boxes without a
// display, for one).
#pragma once

#include <string>
#include <vector>

class StderrToFile {
public:
  explicit StderrToFile(const std::string &path);
  ~StderrToFile();
  StderrToFile(const StderrToFile &) = delete;
  StderrToFile &operator=(const StderrToFile &) = delete;

  std::string Text() const;
  std::vector<std::string> Lines() const;

private:
  std::string path_;
  int saved_ = -1;
};

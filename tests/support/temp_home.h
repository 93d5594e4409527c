// A fresh temporary folder that stands in for the user's home: HOME and the
// XDG_* variables point into it while the object lives.
#pragma once

#include <string>
#include <utility>
#include <vector>

class TempHome {
public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome &) = delete;
  TempHome &operator=(const TempHome &) = delete;

  // The folder itself, without a trailing separator.
  const std::string &path() const { return path_; }
  std::string Join(const std::string &relative) const { return path_ + "/" + relative; }

private:
  std::string path_;
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadTextFile(const std::string &path);
// Writes a whole file, creating or truncating it.
bool WriteTextFile(const std::string &path, const std::string &text);
// Removes a folder tree (best effort).
void RemoveTree(const std::string &path);

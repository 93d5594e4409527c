// The page's side of the interop registry for tests: instances created by
// class name and methods called with JSON, the way a page's script makes
// them, with the answer read back as JSON text.
#pragma once

#include <string>

struct MemStream;

class InteropPage {
public:
  InteropPage();
  ~InteropPage();
  InteropPage(const InteropPage &) = delete;
  InteropPage &operator=(const InteropPage &) = delete;

  // The id the instance got (the page asked for id, "" for none); "" when
  // the registry refused to create it.
  static std::string Create(const char *class_name, const std::string &id = "");
  // Calls the method; true when the call succeeded. *answer receives the
  // answer's JSON text either way (what a failed call left in it).
  bool Call(const std::string &id, const std::string &json, std::string *answer);

private:
  MemStream *stream_ = nullptr;
};

// The skin's script objects as a page uses them: the skin's script-class
// module registered with the interop registry over the main thread's
// runtime, a skin folder selected as the skin, instances created and called
// with JSON, and every notification the objects fire recorded in order.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/support/file_tree.h"
#include "tests/support/interop_page.h"

struct InteropLibrary;

struct HeardNote {
  std::string type;
  std::string name;
  std::string sender;
  std::string info; // TestDict_Describe of the info, "" without one
  std::string text; // the info's "text", when it has one
};

class SkinObjects {
public:
  SkinObjects();
  ~SkinObjects();
  SkinObjects(const SkinObjects &) = delete;
  SkinObjects &operator=(const SkinObjects &) = delete;

  // The instance id, "" when the class was not resolved.
  std::string Create(const char *class_name);
  // The answer's JSON; "(failed)" when the call failed.
  std::string Invoke(const std::string &id, const std::string &json);
  bool Release(const std::string &id);
  // One pass: the registry's pump, due events, the notification center.
  void Pass();
  // Passes until done() holds; false when it did not within a long bound.
  bool PumpUntil(const std::function<bool()> &done);
  // Recorded notifications of that sender type and instance, in order.
  std::vector<HeardNote> Heard(const std::string &type, const std::string &sender) const;
  // The notification names of those, joined with " ".
  std::string Names(const std::string &type, const std::string &sender) const;

  TempTree skin;        // the selected skin folder
  TempTree disk;        // room for the objects' files
  std::vector<HeardNote> heard;

private:
  InteropPage page_;
  InteropLibrary *library_ = nullptr;
};

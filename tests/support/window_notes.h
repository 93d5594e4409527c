// Records the notifications a skinned window sends ("SkinWindow" sender
// type), each with its payload in the compact form of TestDict_Describe,
// for the life of the object.
#pragma once

#include <string>
#include <vector>

struct WindowNote {
  std::string name;
  std::string info; // "" without a payload
};

class WindowNotes {
public:
  // Observes the named notifications.
  explicit WindowNotes(std::vector<std::string> names);
  ~WindowNotes();
  WindowNotes(const WindowNotes &) = delete;
  WindowNotes &operator=(const WindowNotes &) = delete;

  const std::vector<WindowNote> &all() const { return notes_; }
  void clear() { notes_.clear(); }
  int Count(const std::string &name) const;
  // The latest note of that name, or NULL.
  const WindowNote *Last(const std::string &name) const;

private:
  std::vector<std::string> names_;
  std::vector<WindowNote> notes_;
};

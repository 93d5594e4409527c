#include "tests/support/window_notes.h"

#include <algorithm>

#include "core/notification.h"
#include "skin/skinwindow.h"
#include "tests/support/dictionary_text.h"

namespace {

bool Record(void *user, const char *, const char *notification, const char *, Dictionary *info) {
  static_cast<std::vector<WindowNote> *>(user)->push_back(
      {notification, info != nullptr ? TestDict_Describe(info) : ""});
  return true;
}

} // namespace

WindowNotes::WindowNotes(std::vector<std::string> names) : names_(std::move(names)) {
  for (const std::string &name : names_)
    NotificationCenter_AddObserver(SKINWINDOW_SENDER_TYPE, name.c_str(), &notes_, Record);
}

WindowNotes::~WindowNotes() {
  for (const std::string &name : names_)
    NotificationCenter_RemoveObserver(SKINWINDOW_SENDER_TYPE, name.c_str(), &notes_, Record);
}

int WindowNotes::Count(const std::string &name) const {
  return static_cast<int>(std::count_if(notes_.begin(), notes_.end(),
                                        [&](const WindowNote &n) { return n.name == name; }));
}

const WindowNote *WindowNotes::Last(const std::string &name) const {
  for (auto it = notes_.rbegin(); it != notes_.rend(); ++it)
    if (it->name == name) return &*it;
  return nullptr;
}

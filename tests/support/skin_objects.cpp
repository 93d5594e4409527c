/*
 * Runs the skin's script classes inside a test process and keeps what they announce. The
 * constructor brings up the runtime, starts recording, registers the classes and selects the skin
 * folder; the destructor undoes this. Calls go in as JSON through the page object, while results
 * that come later need Pass or PumpUntil, which let the registry, the event queue and the
 * notification center deliver them. Record then appends to heard, which Heard and Names filter.
 */
#include "tests/support/skin_objects.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/notification.h"
#include "core/thread.h"
#include "skin/skinfile.h"
#include "skin/skininterop.h"
#include "tests/support/dictionary_text.h"

namespace {

// Sender types to record; notifications from others are passed over.
const char *const kTypes[] = {"SkinFileExtract", "DirectorySize", "TextFileReader", "HttpRequest"};

bool Record(void *user, const char *type, const char *notification, const char *sender,
            Dictionary *info) {
  bool ours = false;
  for (const char *kind : kTypes) ours = ours || (type != nullptr && strcmp(type, kind) == 0);
  if (!ours) return true;
  // The sender may be null and is stored as ""; info and text stay empty unless the notification
  // brings them.
  HeardNote note{type, notification, sender != nullptr ? sender : "", "", ""};
  if (info != nullptr) {
    note.info = TestDict_Describe(info);
    const char *text = nullptr;
    if (Dictionary_GetString(info, "text", &text) && text != nullptr) note.text = text;
  }
  static_cast<std::vector<HeardNote> *>(user)->push_back(note);
  return true;
}

} // namespace

SkinObjects::SkinObjects() {
  Thread_Init();
  EventQueue_InitGlobal();
  NotificationCenter_Init();
  Interop_Init();
  // The address of heard serves as the observer's user pointer, and the destructor must pass the
  // same one to remove it.
  NotificationCenter_AddObserver(nullptr, nullptr, &heard, Record);
  library_ = SkinInterop_Register("/opt/kvt/skin");
  // EXPECT reports a failure but lets the constructor go on, so the destructor still has a whole
  // runtime to take down.
  EXPECT_NE(library_, nullptr);
  EXPECT_TRUE(SkinFile_SetSkinPath(skin.root().c_str()));
}

SkinObjects::~SkinObjects() {
  // Instances go first and the registry is pumped once more while the observer is still in place,
  // so notifications sent during this can still be recorded.
  Interop_RemoveInstances(nullptr);
  Interop_Process();
  Interop_Uninit();
  NotificationCenter_RemoveObserver(nullptr, nullptr, &heard, Record);
  SkinFile_Unload();
  EventQueue_Flush(nullptr);
  NotificationCenter_Uninit();
  EventQueue_Flush(nullptr);
  EventQueue_UninitGlobal();
  Thread_Uninit();
}

std::string SkinObjects::Create(const char *class_name) { return InteropPage::Create(class_name); }

std::string SkinObjects::Invoke(const std::string &id, const std::string &json) {
  std::string text;
  return page_.Call(id, json, &text) ? text : "(failed)";
}

bool SkinObjects::Release(const std::string &id) { return Interop_ReleaseInstance(id.c_str()); }

void SkinObjects::Pass() {
  Interop_Process();
  EventQueue_Flush(nullptr);
  NotificationCenter_Process();
}

bool SkinObjects::PumpUntil(const std::function<bool()> &done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < limit) {
    Pass();
    // Asked again so that no sleep follows a pass that met the condition. done may run several
    // times per pass and should have no side effects.
    if (!done()) usleep(500);
  }
  // Evaluated afresh, so a condition met in the last pass before the limit still counts.
  return done();
}

std::vector<HeardNote> SkinObjects::Heard(const std::string &type, const std::string &sender) const {
  std::vector<HeardNote> out;
  for (const HeardNote &note : heard)
    if (note.type == type && note.sender == sender) out.push_back(note);
  return out;
}

std::string SkinObjects::Names(const std::string &type, const std::string &sender) const {
  std::string out;
  // The space goes in front of every name but the first: "a" and "b" give "a b", and no match
  // gives "".
  for (const HeardNote &note : Heard(type, sender)) out += (out.empty() ? "" : " ") + note.name;
  return out;
}

// A tracked stand-in for a skin window and a built-in script class library
// ("Test.Echo") for the tests of the page-script bridge. The library records
// what each create call was handed (owner and host context, host callback),
// so a test can tell which window an instance was made for.
#pragma once

#include <string>

#include "core/core-class.h"

// An object the class registry finds by its instance id while it lives.
class ScriptWindow {
public:
  ScriptWindow();
  ~ScriptWindow();
  ScriptWindow(const ScriptWindow &) = delete;
  ScriptWindow &operator=(const ScriptWindow &) = delete;
  const char *id() const { return header_.InstanceId; }
  void *object() { return &header_; }

private:
  ClassObject header_{};
};

// What the library saw at its last create call.
struct ScriptClassCreate {
  void *host_context = nullptr;
  void *host_callback = nullptr;
  std::string requested_id; // the id in the buffer as the library got it
};

// Registers the built-in library once per Interop_Init. Its class
// "Test.Echo" answers "echo" {"text"} with the text and "count" with the
// number of calls the instance has had; every other method fails.
void ScriptClass_Register();
const ScriptClassCreate &ScriptClass_LastCreate();
// Instances the library made and has not yet had released.
int ScriptClass_LiveCount();

// The runtime the page-script bridge runs in: threads, the global queue, the
// notification center and the class registry with the library above
// registered. False when a part would not start.
bool ScriptRuntime_Start();
// Drops every script instance left, then stops what ScriptRuntime_Start
// started, in reverse order.
void ScriptRuntime_Stop();

// The test-override list; see testoverride.h.
#include "core/testoverride.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/core.h"

static const char kModule[] = "core/testoverride";

namespace {

struct TestOverrideState {
  std::mutex lock;
  std::map<std::pair<std::string, char>, int32_t> errors;
  // Lets the look-up skip the lock while the list is empty.
  std::atomic<bool> any{false};
};

TestOverrideState &State() {
  static TestOverrideState *state = new TestOverrideState();
  return *state;
}

} // namespace

void TestOverride_AddError(const char *name, char key, int32_t code) {
  KVT_CHECK_POINTER(name);
  TestOverrideState &state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.errors[{name, key}] = code;
  state.any.store(true);
}

void TestOverride_Clear() {
  TestOverrideState &state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.errors.clear();
  state.any.store(false);
}

bool TestOverride_FindError(const char *name, char key, int32_t *code) {
  KVT_CHECK_POINTER(code);
  TestOverrideState &state = State();
  if (name == nullptr || !state.any.load()) return false;
  std::lock_guard<std::mutex> hold(state.lock);
  auto found = state.errors.find({name, key});
  if (found == state.errors.end()) return false;
  *code = found->second;
  return true;
}

// The "KVT.Repository" script class (see the header).
#include "base/baseinterop.h"

#include <cstring>

#include "base/repository.h"
#include "core/apigen.h"
#include "core/core-class.h"
#include "core/core.h"
#include "core/dictionary.h"

// Connects page scripts to a running repository. The resolver turns a class name and an instance
// id into a repository pointer, which then travels as the user context through the dispatcher and
// the release function. The resolver adds a reference and the release function gives it back, so
// the repository outlives the script object. A call only posts its change, so a true answer means
// that the request was queued, not that the repository has already changed.
static const char kModule[] = "base/baseinterop";

namespace {

const char kClassName[] = "KVT.Repository";

// Repository_Release works on the local pointer, so the context is cleared separately. A second
// call then finds null and releases nothing.
void ReleaseScriptRepository(void **user_context) {
  Repository *repository = static_cast<Repository *>(*user_context);
  if (repository != nullptr) Repository_Release(&repository);
  *user_context = nullptr;
}

} // namespace

bool Repository_ResolveScriptClass(const char *class_name, char *id_buffer, int32_t, void *, void *,
                                   InteropInvokeFunc *invoke, InteropReleaseFunc *release, InteropProcessFunc *process,
                                   void **user_context) {
  KVT_CHECK_POINTER(invoke);
  KVT_CHECK_POINTER(release);
  KVT_CHECK_POINTER(process);
  KVT_CHECK_POINTER(user_context);
  *invoke = nullptr;
  *release = nullptr;
  *process = nullptr;
  *user_context = nullptr;
  if (class_name == nullptr || std::strcmp(class_name, kClassName) != 0) return false;
  *invoke = Repository_Invoke;
  *release = ReleaseScriptRepository;
  const char *id = id_buffer != nullptr ? id_buffer : "";
  void *object = Class_ConvertFromInstanceId(id);
  // The class is tested here because Repository_Invoke later casts the context to a Repository
  // without a test of its own.
  if (!Repository_IsInstance(object)) {
    KVT_LOG(LOG_DEBUG, 0, "Instance %s is not a type of %s", id, class_name);
    return false;
  }
  *user_context = Repository_AddRef(static_cast<Repository *>(object));
  return true;
}

bool Repository_Invoke(void *user_context, Dictionary *call, Dictionary *answer) {
  KVT_CHECK_POINTER(call);
  KVT_CHECK_POINTER(answer);
  Repository *repository = static_cast<Repository *>(user_context);
  const char *method = nullptr;
  // The case labels are hashes computed at compile time. Two methods with the same hash would be
  // duplicate labels and fail to compile.
  switch (ApiGen_GetMethod(call, "Repository", &method)) {
  case ApiGen_MethodHash("setActive"): {
    bool active = false;
    if (!ApiGen_GetBoolParameter(call, "Repository", method, "active", false, &active)) return false;
    // The action flags belong to the owner thread: the change is made there.
    if (!Repository_PostSetActive(repository, active)) return false;
    return Dictionary_SetBoolean(answer, "returnValue", true);
  }
  default:
    return false;
  }
}

InteropLibrary *BaseInterop_Register(const char *path) {
  KVT_CHECK_POINTER(path);
  return Interop_RegisterBuiltin(path, nullptr, nullptr, Repository_ResolveScriptClass, nullptr, nullptr);
}

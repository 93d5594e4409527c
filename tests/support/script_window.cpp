/*
 * Supplies the script bridge tests with a window the class registry can find and a script class
 * that answers calls. The registry reaches the class through function pointers: EchoCreate makes
 * an EchoObject and hands out EchoInvoke and EchoRelease, which then work on that object. Each
 * successful create overwrites one shared record and raises a live count that EchoRelease lowers.
 * Neither is locked, so creates, releases and the reads in a test belong on one thread.
 */
#include "tests/support/script_window.h"

#include <string>

#include "core/apigen.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/notification.h"
#include "core/thread.h"

namespace {

struct EchoObject {
  int64_t calls = 0;
};

ScriptClassCreate g_last_create;
int g_live = 0;

bool EchoInvoke(void *user_context, Dictionary *call, Dictionary *answer) {
  EchoObject *object = static_cast<EchoObject *>(user_context);
  // Counted before the method is looked at, so "count" includes itself and failed calls: after one
  // "echo" the first "count" answers 2.
  object->calls++;
  const char *method = nullptr;
  switch (ApiGen_GetMethod(call, "Test.Echo", &method)) {
  case ApiGen_MethodHash("echo"): {
    const char *text = nullptr;
    if (!ApiGen_GetStringParameter(call, "Test.Echo", method, "text", false, &text)) return false;
    return Dictionary_SetString(answer, "returnValue", text);
  }
  case ApiGen_MethodHash("count"):
    return Dictionary_SetInt64(answer, "returnValue", object->calls);
  default:
    return false;
  }
}

void EchoRelease(void **user_context) {
  delete static_cast<EchoObject *>(*user_context);
  *user_context = nullptr;
  g_live--;
}

bool EchoCreate(const char *class_name, char *id_buffer, int32_t, void *host_context,
                void *host_callback, InteropInvokeFunc *invoke, InteropReleaseFunc *release,
                InteropProcessFunc *process, void **user_context) {
  // Another class name is refused before the record or the live count changes.
  if (std::string(class_name) != "Test.Echo") return false;
  g_last_create.host_context = host_context;
  g_last_create.host_callback = host_callback;
  g_last_create.requested_id = id_buffer;
  *invoke = EchoInvoke;
  *release = EchoRelease;
  *process = nullptr;
  *user_context = new EchoObject();
  g_live++;
  return true;
}

} // namespace

ScriptWindow::ScriptWindow() {
  // The id has to exist before tracking, since the registry finds the object by it.
  Class_GenerateInstanceId(header_.InstanceId);
  Class_TrackInstance(&header_);
}

ScriptWindow::~ScriptWindow() { Class_UntrackInstance(&header_); }

void ScriptClass_Register() {
  // Clears only the create record; g_live carries on, so instances still alive stay counted.
  g_last_create = ScriptClassCreate();
  Interop_RegisterBuiltin("/opt/test/scriptclass", nullptr, nullptr, EchoCreate, nullptr, nullptr);
}

const ScriptClassCreate &ScriptClass_LastCreate() { return g_last_create; }

int ScriptClass_LiveCount() { return g_live; }

bool ScriptRuntime_Start() {
  Thread_Init();
  EventQueue_InitGlobal();
  if (!NotificationCenter_Init() || !Interop_Init()) return false;
  ScriptClass_Register();
  return true;
}

void ScriptRuntime_Stop() {
  // Comes first, while the interop registry is still up to release the instances.
  Interop_RemoveInstances(nullptr);
  Interop_Uninit();
  NotificationCenter_Uninit();
  // Runs events left over from the steps above before the queue is taken down.
  EventQueue_Flush(nullptr);
  EventQueue_UninitGlobal();
  Thread_Uninit();
}

// The skin's script classes: the resolver the skin registers with the
// interop registry ("KVT.SkinApp", "KVT.TextFileReader",
// "KVT.TextFileWriter", "KVT.SkinFileExtract", "KVT.HttpRequest",
// "KVT.DirectorySize"; names compared exactly), the application object's
// dispatcher, and the skin's own task type "SkinFileExtract", which every
// workflow gets while the module is loaded. Main thread.
#pragma once

#include <cstdint>

#include "core/interop.h"

struct Dictionary;

// The registry's create-instance contract: all outputs cleared first; a
// known class fills them and the instance's id. False for any other name.
bool SkinApp_ResolveScriptClass(const char *class_name, char *id_buffer, int32_t id_size,
                                void *owner_context, void *host_callback,
                                InteropInvokeFunc *invoke, InteropReleaseFunc *release,
                                InteropProcessFunc *process, void **user_context);
// Observe ("Workflow", "RegisterTaskHandlers"/"UnregisterTaskHandlers") from
// every sender; the load and unload of the module.
bool SkinApp_RegisterTaskHandlerObservers();
bool SkinApp_UnregisterTaskHandlerObservers();
// The dispatcher of "KVT.SkinApp"; the user context is unused.
bool SkinApp_Invoke(void *user_context, Dictionary *call, Dictionary *answer);
// Registers the module as a built-in library under path.
InteropLibrary *SkinInterop_Register(const char *path);

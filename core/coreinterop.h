// The core's script classes: processes, pipes, the registry, the file
// system, hashed files, platform functions, the notification center,
// analytics and the web getter's settings, as page scripts see them through
// the interop registry. CoreInterop_CreateInstance is the registry's create
// function for them (the host registers it as the first built-in library, so
// these classes win over plug-in classes of the same name); each class has an
// invoker that switches on the CRC-32 of the method name and answers with
// "returnValue" (core/apigen.h).
//
// Class names are compared exactly: "KVT.Process", "KVT.Pipe",
// "KVT.Registry", "KVT.FileSystem", "KVT.HashFile", "KVT.Platform",
// "KVT.NotificationCenter", "KVT.Analytics" and "KVT.WebGet". Main thread.
#pragma once

#include <cstdint>

#include "core/interop.h"

struct Dictionary;

bool CoreInterop_CreateInstance(const char *class_name, char *id_buffer, int32_t id_size,
                                void *host_context, void *host_callback,
                                InteropInvokeFunc *invoke, InteropReleaseFunc *release,
                                InteropProcessFunc *process, void **user_context);

// The class invokers (ApiGen_InvokePipe lives with the pipe in core/pipe.h).
// The stateless classes ignore their user context.
bool ApiGen_InvokePlatform(void *user_context, Dictionary *call, Dictionary *answer);
bool ApiGen_InvokePath(void *user_context, Dictionary *call, Dictionary *answer);
bool ApiGen_InvokeRegistry(void *user_context, Dictionary *call, Dictionary *answer);
bool ApiGen_InvokeHashFile(void *user_context, Dictionary *call, Dictionary *answer);
bool ApiGen_InvokeProcess(void *user_context, Dictionary *call, Dictionary *answer);
bool ApiGen_InvokeNotificationCenter(void *user_context, Dictionary *call, Dictionary *answer);
bool ApiGen_InvokeWebGet(void *user_context, Dictionary *call, Dictionary *answer);
bool ApiGen_InvokeAnalytics(void *user_context, Dictionary *call, Dictionary *answer);

// The content storage module's script class: page scripts see a running
// repository as "KVT.Repository". A script cannot create one; it attaches to
// the repository a repository task made, by the instance id it learned as
// the sender of the ("Repository", ...) notifications. The one method,
// setActive, pauses and resumes the repository. Script calls arrive on the
// main thread while the repository runs on its task's worker thread, so the
// change is posted to the repository's event queue and made there.
#pragma once

#include <cstdint>

#include "core/interop.h"

struct Dictionary;

// The registry's create function: "KVT.Repository" (exact) with the id of a
// live repository gives Repository_Invoke and the repository with one
// reference added; anything else fails ("Instance %s is not a type of %s"
// logged for an id that names no repository).
bool Repository_ResolveScriptClass(const char *class_name, char *id_buffer, int32_t id_size, void *host_context,
                                   void *host_callback, InteropInvokeFunc *invoke, InteropReleaseFunc *release,
                                   InteropProcessFunc *process, void **user_context);
// The class's dispatcher (user_context: the repository).
bool Repository_Invoke(void *user_context, Dictionary *call, Dictionary *answer);
// Registers the resolver with the interop registry as a built-in library
// under the program's path, as the host does at start-up. NULL when refused.
InteropLibrary *BaseInterop_Register(const char *path);

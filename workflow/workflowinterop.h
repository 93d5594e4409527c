// The workflow engine's script classes: tasks, workflows, the workflow
// application (also reachable as "KVT.App"), page-script task types and WMI
// queries, as page scripts see them through the interop registry.
//
// WorkflowInterop_ResolveClass is the registry's create function for them;
// the host registers it as a built-in library (WorkflowInterop_Register).
// "KVT.Task" and "KVT.Workflow" instances are the engine's own objects, found
// by the instance id the page learned from a notification; the other classes
// have no object. Each class has an invoker that switches on the CRC-32 of
// the method name and answers with "returnValue" (core/apigen.h). Main thread.
#pragma once

#include <cstdint>

#include "core/interop.h"

struct Dictionary;

// The class resolver in the shape of a plug-in's "Interop_CreateInstance".
// Class names are compared exactly. "KVT.Task" and "KVT.Workflow" take the
// object whose id is in id_buffer with one reference added (released with
// the instance) and fail, logged, when that id has no object of the class;
// "KVT.WorkflowApp" and "KVT.App" replace the id with the application's.
bool WorkflowInterop_ResolveClass(const char *class_name, char *id_buffer, int32_t id_size,
                                  void *host_context, void *host_callback,
                                  InteropInvokeFunc *invoke, InteropReleaseFunc *release,
                                  InteropProcessFunc *process, void **user_context);

// Registers the resolver with the interop registry as a built-in library
// under the program's path. NULL when the registry refused it.
InteropLibrary *WorkflowInterop_Register(const char *path);

// The WMI query routine (filled by the module that implements WMI): runs the
// WQL query in the namespace ("" for the default) and appends one Dictionary
// per result object to items; true when the query succeeded.
typedef bool (*WorkflowInteropWmiQueryFunc)(const char *name_space, const char *query,
                                            Dictionary *items);
// Installs the routine (NULL removes it). While none is installed a query
// answers an empty List marked unsuccessful.
bool WorkflowInterop_SetWmiQuery(WorkflowInteropWmiQueryFunc query);

// The class invokers. Task_Invoke and Workflow_Invoke take their object as
// user context; the others ignore it.
bool Task_Invoke(void *user_context, Dictionary *call, Dictionary *answer);
bool Workflow_Invoke(void *user_context, Dictionary *call, Dictionary *answer);
bool WorkflowApp_Invoke(void *user_context, Dictionary *call, Dictionary *answer);
bool ScriptTaskHandler_Invoke(void *user_context, Dictionary *call, Dictionary *answer);
bool Wmi_Invoke(void *user_context, Dictionary *call, Dictionary *answer);

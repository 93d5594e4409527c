// DirectorySize: the script class "KVT.DirectorySize". Sums the sizes of a
// directory tree on a worker thread so that the page never blocks; the
// total comes back as ("DirectorySize", "Complete") {"size", "successful"}
// on the main thread, after a ("DirectorySize", "Start"). A stop cancels
// the walk for good: every later start of the same object ends at once.
#pragma once

#include <cstdint>

struct Dictionary;
struct DirectorySize;

enum : uint32_t { DIRECTORYSIZE_CLASS_ID = 0x1c2c0e9a };
enum : int32_t { DIRECTORYSIZE_PATH_SIZE = 1024 };

// A tracked object with one reference.
DirectorySize *DirectorySize_Create();
// The last release joins a running walk and drops its queued completion.
bool DirectorySize_Release(DirectorySize **object);
// False (the path emptied) when it does not fit.
bool DirectorySize_SetPath(DirectorySize *object, const char *path);
const char *DirectorySize_GetPath(DirectorySize *object);
// Always true; failures are reported as "Complete" {0, false}.
bool DirectorySize_Start(DirectorySize *object);
bool DirectorySize_Stop(DirectorySize *object);

bool DirectorySize_Invoke(void *user_context, Dictionary *call, Dictionary *answer);
void DirectorySize_ReleaseScript(void **user_context);

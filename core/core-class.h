// The object model shared by every counted object: the header with instance
// id, class tag, reference count and delete function; reference counting; the
// instance registry that maps ids to live objects; and per-object logging.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/core.h"

// The class's destroy function. It receives the address of the caller's
// object pointer, frees the object and everything it owns, and clears it.
typedef void (*ClassDeleteFunc)(void *object_address);

// The header at the start of every counted object. Because it starts with the
// id text, a pointer to the object is also a pointer to its id.
struct ClassObject {
  char InstanceId[36];
  uint32_t ClassId;
  int32_t RefCount;
  ClassDeleteFunc Delete;
};

enum { CLASS_INSTANCE_ID_SIZE = 36 };

// Log identity of an object of a plain-structure class.
typedef void (*ClassOutputFunc)(void *context, const char *format, ...);
struct ClassInfo {
  void *object;           // its id text is read through it
  const char *class_name;
  const char *sub_name;   // NULL when absent
  int32_t log_level;      // -1 not looked up yet, -2 not configured
  void *output_context;
  ClassOutputFunc output;
};

// Log identity of an object of a class with constructors.
struct ClassLogHeader {
  char instance_id[CLASS_INSTANCE_ID_SIZE];
  int32_t log_level; // -1 not looked up yet, -2 not configured
  const char *class_name;
  const char *sub_name;
  ClassLogHeader *parent;
};

// Replaceable registry slots (plug-in hosts may route ids elsewhere).
struct ClassTracker {
  bool (*track)(void *object);
  bool (*untrack)(void *object);
  void *(*find)(const char *instance_id);
};
typedef const char *(*ClassIdConverter)(void *object);

void *Class_AddRef(void *object);
int32_t Class_Release(void *object_address);
void Class_ReleaseObject(void *object);

char *Class_GenerateInstanceId(char *buffer);
// Writes a fresh id into the object's header (its first 36 bytes).
bool Class_AssignInstanceId(void *object);
bool Class_TrackInstance(void *object);
bool Class_UntrackInstance(void *object);
// A hint for a caller about to untrack many objects one after another:
// starts loading the id map's slot of this tracked object (its id already
// written). Changes nothing.
void Class_PrefetchTracked(const void *object);
void *Class_ConvertFromInstanceId(const char *instance_id);
const char *Class_ConvertToInstanceId(void *object);
bool Class_Init();
bool Class_Uninit();
bool Class_TrackerAdd(void *object);
bool Class_TrackerRemove(void *object);
void *Class_TrackerFind(const char *instance_id);
void Class_SetTracker(const ClassTracker *tracker);
void Class_SetIdConverter(ClassIdConverter converter);

bool Class_InfoIsLogEnabled(ClassInfo *info, int level);
void Class_InfoPrintV(ClassInfo *info, int indent, const char *format, va_list args);

ClassLogHeader *Class_InitLogHeader(ClassLogHeader *header, const char *class_name,
                                    ClassLogHeader *parent);
int Class_GetLogLevel(ClassLogHeader *header);
void Class_Log(ClassLogHeader *header, int level, const char *format, ...);
void Class_Print(ClassLogHeader *header, const char *format, ...);
void Class_PrintV(ClassLogHeader *header, int indent, const char *format, va_list args);
void Class_PrintLine(ClassLogHeader *header, int indent, const char *line, int32_t length);
void Class_PrintToParent(ClassLogHeader *parent, const char *format, ...);

void *Class_OperatorNew(size_t size);
void Class_OperatorDelete(void *pointer);

// ---- Helpers for class modules ------------------------------------------------

// Allocates a zero-filled object of the given size and fills its header:
// class tag, one reference, delete function.
void *Class_Create(int64_t size, uint32_t class_id, ClassDeleteFunc delete_function,
                   const char *source, int line, const void *caller);
// The argument checks every public function of a class module makes first.
void Class_CheckObject(const char *source, int line, const void *object, uint32_t class_id);
// A class's release: checks address, object and tag, drops one reference and
// clears the caller's pointer; true when this call destroyed the object.
bool Class_ReleaseChecked(void *object_address, uint32_t class_id, const char *source, int line);

#define KVT_CLASS_CREATE(Type, class_id, delete_function)                                  \
  static_cast<Type *>(Class_Create(sizeof(Type), (class_id), (delete_function), kModule, __LINE__, \
                                   __builtin_return_address(0)))
#define KVT_CHECK_CLASS(object, class_id) Class_CheckObject(kModule, __LINE__, (object), (class_id))
#define KVT_RELEASE_CLASS(object_address, class_id) \
  Class_ReleaseChecked((object_address), (class_id), kModule, __LINE__)

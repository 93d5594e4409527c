// The registry task types: "RegistryKeyCreate", "RegistryKeyDelete",
// "RegistryKeyExists", "RegistryKeyRead" and "RegistryKeyWrite", over the
// registry's by-name calls (core/linux/registry.h). The "32" and "64" views
// are one tree here, so a list of views stops at the first that answers.
//
// A "hive" the registry does not know, or a "location" or value name that
// does not fit its buffer, is refused with "Task_Error_InvalidArg" before
// anything is written: a cut path would name another key.
//
// Everything runs on the main thread, inside the start observer.
#pragma once

#include <cstdint>

#include "workflow/tasklib.h"

enum : uint32_t {
  REGISTRYKEYCREATETASK_CLASS_ID = 0xa5704bf6,
  REGISTRYKEYDELETETASK_CLASS_ID = 0xf7dc09f7,
  REGISTRYKEYEXISTSTASK_CLASS_ID = 0x34e6951f,
  REGISTRYKEYWRITETASK_CLASS_ID = 0x99187c6d,
  REGISTRYKEYREADTASK_CLASS_ID = 0x5d2047e2,
};

enum : int32_t {
  REGISTRYTASK_TEXT_SIZE = 256,     // hive, view, security, location
  REGISTRYTASK_NAME_SIZE = 127,     // a written value's name
  REGISTRYTASK_READ_SIZE = 16383,   // a read value's name and text
  REGISTRYTASK_STRING_SIZE = 2048,  // a written text
};

struct RegistryKeyCreateTask {
  ClassObject header;
  Task *task;
};

struct RegistryKeyDeleteTask {
  ClassObject header;
  Task *task;
  char hive[REGISTRYTASK_TEXT_SIZE];
  char view[REGISTRYTASK_TEXT_SIZE];
  char location[REGISTRYTASK_TEXT_SIZE]; // the one being erased
  bool fail_if_missing;
};

struct RegistryKeyExistsTask {
  ClassObject header;
  Task *task;
};

struct RegistryKeyWriteTask {
  ClassObject header;
  Task *task;
  char hive[REGISTRYTASK_TEXT_SIZE];
  char view[REGISTRYTASK_TEXT_SIZE];
  char security[REGISTRYTASK_TEXT_SIZE];
  char location[REGISTRYTASK_TEXT_SIZE];
  bool only_if_exists;
};

struct RegistryKeyReadTask {
  ClassObject header;
  Task *task;
};

void *RegistryKeyCreateTask_Create(Task *task);
void RegistryKeyCreateTask_Delete(void *handler_address);
bool RegistryKeyCreateTask_OnTaskStart(void *user, const char *type, const char *notification,
                                       const char *sender, Dictionary *info);

void *RegistryKeyDeleteTask_Create(Task *task);
void RegistryKeyDeleteTask_Delete(void *handler_address);
bool RegistryKeyDeleteTask_OnTaskStart(void *user, const char *type, const char *notification,
                                       const char *sender, Dictionary *info);

void *RegistryKeyExistsTask_Create(Task *task);
void RegistryKeyExistsTask_Delete(void *handler_address);
bool RegistryKeyExistsTask_OnTaskStart(void *user, const char *type, const char *notification,
                                       const char *sender, Dictionary *info);

void *RegistryKeyWriteTask_Create(Task *task);
void RegistryKeyWriteTask_Delete(void *handler_address);
bool RegistryKeyWriteTask_OnTaskStart(void *user, const char *type, const char *notification,
                                      const char *sender, Dictionary *info);

void *RegistryKeyReadTask_Create(Task *task);
void RegistryKeyReadTask_Delete(void *handler_address);
bool RegistryKeyReadTask_OnTaskStart(void *user, const char *type, const char *notification,
                                     const char *sender, Dictionary *info);

// The 64-bit integer a document number denotes: its text read with an
// automatic base (0x hexadecimal, a leading 0 octal), fractions cut; a text
// in exponent form ("1e3", "2.5E9") by its value. Out of range saturates.
int64_t RegistryTask_NumberFromText(const char *text);

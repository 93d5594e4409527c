// What the skin's script objects share: their log identity (DEBUG lines with
// the class name and the object's id as prefix) and the interop glue that
// turns a class release into the registry's release slot.
#pragma once

#include "core/core-class.h"

// Fills info for object under class_name; lines go out at DEBUG.
void ScriptObject_InitLog(ClassInfo *info, void *object, const char *class_name);
void ScriptObject_Print(ClassInfo *info, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

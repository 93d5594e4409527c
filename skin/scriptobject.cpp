/*
 * Gives a script object its log identity in a ClassInfo and prints through it, with a sink that
 * writes at DEBUG under this module's name. ScriptObject_InitLog comes before ScriptObject_Print,
 * which needs the filled info.
 */
#include "skin/scriptobject.h"

#include <cstdarg>

#include "core/core.h"

static const char kModule[] = "skin/scriptobject";

static void ScriptObject_LogSink(void *, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Debug_LogV(LOG_DEBUG, kModule, __LINE__, 0, true, format, args);
  va_end(args);
}

void ScriptObject_InitLog(ClassInfo *info, void *object, const char *class_name) {
  KVT_CHECK_POINTER(info);
  info->object = object;
  info->class_name = class_name;
  info->sub_name = nullptr;
  info->log_level = -1;
  info->output = ScriptObject_LogSink;
}

void ScriptObject_Print(ClassInfo *info, const char *format, ...) {
  KVT_CHECK_POINTER(info);
  va_list args;
  va_start(args, format);
  Class_InfoPrintV(info, 0, format, args);
  va_end(args);
}

/*
 * Implements two task types that work on XML as dictionaries: one fetches a document and publishes
 * the values at the requested keys, the other edits a local file and writes it back. The reader's
 * start resolves a URL and begins a fetch, and the fetch callback looks up the keys and finishes
 * the task; a start without a usable source goes straight to the same finishing step with no
 * document. The writer does its whole run inside its start callback: it loads the file if there is
 * one, applies each key and value to the dictionary, then saves. Errors collect on the task, and
 * the writer saves only while there are none.
 */
#include "workflow/xmlt.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/core.h"
#include "core/file.h"
#include "core/str.h"
#include "core/xml.h"
#include "workflow/doctask.h"
#include "workflow/jsont.h"
#include "workflow/taskwebrequest.h"

static const char kModule[] = "workflow/xmlt";

// ---- XMLRead ---------------------------------------------------------------------------

namespace {

// The user pointer is the parsed document itself, so keys resolve by the same code that serves the
// JSON reader.
bool ReadXmlKey(void *user, Task *task, const char *key) {
  return JsonReadTask_ReadKey(task, static_cast<Dictionary *>(user), key);
}

// The keys are looked up in the document as parsed: the root element is the
// first name of a path.
bool LookUpXml(Task *task, void *handler, Dictionary *document) {
  // A null document is how callers report a failed source or fetch; the task still has to be
  // completed here.
  if (document == nullptr) {
    Task_AddError(task, "Xml_Error_Open");
    return Task_Complete(task, nullptr);
  }
  if (Task_IsVerbose(task)) Dictionary_Dump(document);
  bool all = false;
  // A false result is taken as no key argument at all; how the lookups went travels separately in
  // "all" to DocTask_Finish.
  if (!DocTask_ForEachKey(task, false, document, ReadXmlKey, &all)) {
    Task_Log(task, "key/keys argument not defined");
    return TaskLib_Fail(task, "Task_Error_MissingArg");
  }
  return DocTask_Finish(task, handler, all);
}

void OnXmlFetched(Task *task, void *user, Dictionary *document, int32_t code, int32_t) {
  TaskLib_As<XmlReadTask>(user, XMLREADTASK_CLASS_ID);
  // A result can arrive after the task has ended; returning here keeps it from being completed a
  // second time.
  if (Task_IsComplete(task)) return;
  LookUpXml(task, user, code == 0 ? document : nullptr);
}

// The URL of the document: "url", or "path" as a file URL. False (the
// errors added) when neither is usable.
bool XmlSource(Task *task, char *url) {
  // "url" wins when both arguments are given, and "path" is then not looked at.
  if (Task_HasArg(task, "url")) return DocTask_GetUrl(task, url);
  if (!Task_HasArg(task, "path")) {
    Task_Log(task, "path/url argument not defined");
    Task_AddError(task, "Task_Error_MissingArg");
    return false;
  }
  char path[DOCTASK_PATH_SIZE];
  if (!Task_GetArgString(task, "path", path, sizeof(path)) || path[0] == '\0' ||
      !Path_ToFileUrl(path, url, DOCTASK_URL_SIZE)) {
    Task_Log(task, "\"path\" argument is not usable");
    Task_AddError(task, "Task_Error_InvalidArg");
    return false;
  }
  return true;
}

} // namespace

void *XmlReadTask_Create(Task *task) {
  return TASKLIB_CREATE(XmlReadTask, XMLREADTASK_CLASS_ID, XmlReadTask_Delete, task,
                        XmlReadTask_OnTaskStart);
}

void XmlReadTask_Delete(void *handler_address) {
  KVT_CHECK_POINTER(handler_address);
  XmlReadTask *read =
      TaskLib_As<XmlReadTask>(*static_cast<void **>(handler_address), XMLREADTASK_CLASS_ID);
  // The fetch was given this handler as its user pointer, so it must be dropped before the handler
  // is freed.
  TaskLib_DropFetch(read->task);
  TaskLib_DeleteHandler(handler_address, XMLREADTASK_CLASS_ID, XmlReadTask_OnTaskStart);
}

bool XmlReadTask_OnTaskStart(void *user, const char *, const char *, const char *, Dictionary *) {
  Task *task = TaskLib_As<XmlReadTask>(user, XMLREADTASK_CLASS_ID)->task;
  char *url = static_cast<char *>(KVT_ALLOC(DOCTASK_URL_SIZE, 0));
  bool ok = XmlSource(task, url);
  if (ok) Task_FetchXml(task, url, user, OnXmlFetched);
  KVT_FREE(url);
  // XmlSource has already added its own error, so a task without a source ends with
  // Task_Error_MissingArg followed by Xml_Error_Open.
  return ok ? true : LookUpXml(task, user, nullptr);
}

// ---- XMLWrite --------------------------------------------------------------------------

namespace {

// The reader neither applies nor keeps the entity declarations of a
// document type: a rewrite would drop them and escape their references, so
// such a document is not rewritten at all.
bool DeclaresEntities(const char *path) {
  static const char kMark[] = "<!ENTITY";
  // One byte less than the mark's 8 characters: the longest piece of it that can end a block
  // without being a match.
  const size_t keep = sizeof(kMark) - 2;
  File *file = File_Create();
  bool found = false;
  if (File_Open(file, path, FILE_MODE_READ | FILE_MODE_SHARED_READ)) {
    std::string window;
    char buffer[4096];
    int32_t got = 0;
    while (!found && File_Read(file, buffer, sizeof(buffer), &got) && got > 0) {
      window.append(buffer, static_cast<size_t>(got));
      found = window.find(kMark) != std::string::npos;
      // The tail is kept so that a mark split between two reads is still found: if one block ends
      // in "<!ENT" and the next starts with "ITY", the joined window holds the whole mark.
      if (window.size() > keep) window.erase(0, window.size() - keep);
    }
    File_Close(file);
  }
  File_Delete(&file);
  return found;
}

// The text buffer must hold XMLTASK_STRING_SIZE bytes. Only strings are expanded through the task;
// a value of a kind not handled here leaves the text empty, and the attribute or element is still
// written.
void XmlValueText(XmlWriteTask *write, Dictionary *container, DictionaryItem *value, char *text) {
  text[0] = '\0';
  switch (Dictionary_ItemGetKind(container, value)) {
  case DICTIONARY_KIND_BOOLEAN: {
    bool flag = false;
    Dictionary_ItemGetBoolean(container, value, &flag);
    String_Copy(text, flag ? "true" : "false", XMLTASK_STRING_SIZE);
    break;
  }
  case DICTIONARY_KIND_INT64: {
    int64_t number = 0;
    Dictionary_ItemGetInt64(container, value, &number);
    snprintf(text, XMLTASK_STRING_SIZE, "%" PRId64, number);
    break;
  }
  case DICTIONARY_KIND_FLOAT64: {
    double number = 0;
    Dictionary_ItemGetFloat64(container, value, &number);
    snprintf(text, XMLTASK_STRING_SIZE, "%g", number);
    break;
  }
  case DICTIONARY_KIND_STRING: {
    const char *raw = nullptr;
    Dictionary_ItemGetString(container, value, &raw);
    DocTask_ExpandValue(write->task, raw != nullptr ? raw : "", text, XMLTASK_STRING_SIZE);
    break;
  }
  default:
    break;
  }
}

// The element the text goes into: a new one when the parent has none of
// that name or its first one has content of its own (writing one path twice
// gives two elements); a text-only entry becomes an element.
Dictionary *XmlElement(Dictionary *parent, const char *name) {
  DictionaryItem *item = nullptr;
  Dictionary *element = nullptr;
  if (Dictionary_FindItem(parent, name, nullptr, &item) &&
      !Dictionary_ItemIsKind(parent, item, DICTIONARY_KIND_DICTIONARY)) {
    // The entry turns into a dictionary so that it can hold "#text", which the caller sets next.
    Dictionary_ItemSetKind(parent, item, DICTIONARY_KIND_DICTIONARY);
    Dictionary_ItemGetChild(parent, item, &element);
    return element;
  }
  // Elements repeat: a level made by the path holds them as the reader's do.
  Dictionary_SetAllowDuplicates(parent, true);
  if (!Dictionary_AppendItem(parent, name, &item) ||
      !Dictionary_ItemSetKind(parent, item, DICTIONARY_KIND_DICTIONARY))
    return nullptr;
  Dictionary_ItemGetChild(parent, item, &element);
  return element;
}

// Applies one pair to the dictionary behind write->xml, creating the parent levels on the way. A
// false result means this pair failed and that the task now has at least one error.
bool WriteXmlPair(void *user, const char *key, Dictionary *container, DictionaryItem *value) {
  XmlWriteTask *write = static_cast<XmlWriteTask *>(user);
  Task *task = write->task;
  char *text = static_cast<char *>(KVT_ALLOC(XMLTASK_STRING_SIZE, 0));
  XmlValueText(write, container, value, text);
  char parent_path[DOCTASK_NAME_SIZE];
  char name[DOCTASK_NAME_SIZE];
  Dictionary_PathParent(key, parent_path, sizeof(parent_path));
  Dictionary *parent = nullptr;
  bool ok = Dictionary_PathLastName(key, name, sizeof(name)) && name[0] != '\0' &&
            Dictionary_CreatePath(Xml_GetDictionary(write->xml), parent_path, &parent) &&
            parent != nullptr;
  // The last name decides: "-id" becomes an attribute on the parent, while "title" becomes an
  // element whose text is stored under "#text".
  if (ok && name[0] == '-') {
    ok = Dictionary_SetString(parent, name, text);
  } else if (ok) {
    Dictionary *element = XmlElement(parent, name);
    ok = element != nullptr && Dictionary_SetString(element, "#text", text);
  }
  KVT_FREE(text);
  if (!ok) {
    Task_Log(task, "Unable to create key xml [%s]", key);
    // Added only when nothing else was reported, so an earlier and more exact error stays the only
    // one.
    if (Task_GetErrorCount(task) == 0) Task_AddError(task, "Xml_Error_Write");
  }
  return ok;
}

} // namespace

void *XmlWriteTask_Create(Task *task) {
  return TASKLIB_CREATE(XmlWriteTask, XMLWRITETASK_CLASS_ID, XmlWriteTask_Delete, task,
                        XmlWriteTask_OnTaskStart);
}

void XmlWriteTask_Delete(void *handler_address) {
  KVT_CHECK_POINTER(handler_address);
  XmlWriteTask *write =
      TaskLib_As<XmlWriteTask>(*static_cast<void **>(handler_address), XMLWRITETASK_CLASS_ID);
  // Set only if the handler goes away while a run still holds the document; the normal end of a
  // start releases it, and this test relies on the pointer being null afterwards.
  if (write->xml != nullptr) Xml_Release(&write->xml);
  TaskLib_DeleteHandler(handler_address, XMLWRITETASK_CLASS_ID, XmlWriteTask_OnTaskStart);
}

bool XmlWriteTask_OnTaskStart(void *user, const char *, const char *, const char *, Dictionary *) {
  XmlWriteTask *write = TaskLib_As<XmlWriteTask>(user, XMLWRITETASK_CLASS_ID);
  Task *task = write->task;
  char path[DOCTASK_PATH_SIZE];
  if (!DocTask_GetPath(task, path)) return true;
  Dictionary *document = Dictionary_Create();
  write->xml = Xml_Create();
  Xml_SetWriteOption(write->xml, false);
  Xml_SetDictionary(write->xml, document);
  // A file that does not exist is no error: the pairs then go into an empty document and the save
  // creates the file. The directory and entity tests come first so that such a path is never
  // parsed.
  if (File_Exists(path) &&
      (File_IsDirectory(path) || DeclaresEntities(path) || !Xml_ReadFile(write->xml, path))) {
    Task_Log(task, "Unable to read file (%s)", path);
    Task_AddError(task, "Xml_Error_Open");
  }
  // A false result can mean a failed pair or no pairs. Only the second is a missing argument;
  // WriteXmlPair has already reported the first.
  if (Task_GetErrorCount(task) == 0 && !Task_ForEachKeyValue(task, write, WriteXmlPair) &&
      !Task_HasKeyValuePairs(task)) {
    Task_Log(task, "key/keyValuePairs argument not defined");
    Task_AddError(task, "Task_Error_MissingArg");
  }
  // One failed pair is enough to skip the save, which leaves the file on disk as it was.
  if (Task_GetErrorCount(task) == 0) {
    if (Task_IsVerbose(task)) Dictionary_Dump(document);
    if (!Xml_WriteFile(write->xml, path)) {
      Task_Log(task, "Unable to save file (%s)", path);
      Task_AddError(task, "Xml_Error_Save");
    }
  }
  Xml_Release(&write->xml);
  Dictionary_Release(&document);
  // Completion comes last, after both references are released, and the handler is not touched
  // again.
  return Task_Complete(task, nullptr);
}

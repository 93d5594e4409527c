// The XML task types: "XMLRead" fetches a document (from "url", or from
// "path" as a file URL) and publishes the items found at key paths, whose
// first name is the root element; "XMLWrite" sets attributes ("-" names)
// and element texts at key paths of an XML file and saves it whole.
//
// Everything runs on the main thread; XMLRead waits for its fetch.
#pragma once

#include <cstdint>

#include "workflow/tasklib.h"

enum : uint32_t {
  XMLREADTASK_CLASS_ID = 0xea32b65e,
  XMLWRITETASK_CLASS_ID = 0xa4b082a6,
};

enum : int32_t {
  XMLTASK_STRING_SIZE = 2048,
};

struct XML;

struct XmlReadTask {
  ClassObject header;
  Task *task;
};

struct XmlWriteTask {
  ClassObject header;
  Task *task;
  XML *xml; // during the run
};

void *XmlReadTask_Create(Task *task);
void XmlReadTask_Delete(void *handler_address);
bool XmlReadTask_OnTaskStart(void *user, const char *type, const char *notification,
                             const char *sender, Dictionary *info);

void *XmlWriteTask_Create(Task *task);
void XmlWriteTask_Delete(void *handler_address);
bool XmlWriteTask_OnTaskStart(void *user, const char *type, const char *notification,
                              const char *sender, Dictionary *info);

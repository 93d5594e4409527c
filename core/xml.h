// The XML reader and writer. The reader is a lenient tag scanner, not a
// validating parser: it maps elements, attributes, text, comments, the
// declaration and the document type onto a Dictionary and reports no syntax
// errors. The writer prints such a Dictionary back as XML.
//
// The mapping:
// - an element is an item keyed by its tag name whose child level holds its
//   attributes, text and child elements in document order; repeated elements
//   are repeated keys;
// - an attribute is an item keyed "-" and its name: a String for
//   name="value" (double or single quotes), Null for a bare name;
// - text between tags is a String keyed "#text" (stored as "text" with the
//   hash flag), trimmed of blanks at both ends unless the keep-blanks option
//   is on; text made only of blanks adds nothing in trimming mode;
// - an element whose only child is its text collapses into a String item;
// - a comment is a String keyed "!--"; text after it is kept;
// - the declaration and the document type are Dictionary items keyed "?xml"
//   and "!DOCTYPE" whose levels hold their tokens: "-version", "-encoding"
//   and a final Null "-?" for the declaration, one Null "-" plus token per
//   token of the document type (quoted tokens keep their quotes, so that
//   they are written back as they came).
// The predefined entities and numeric character references are decoded in
// text and attribute values; other references stay as written. A NUL in a
// name or token (no character of XML; keys end at it) is kept as U+FFFD.
// The writer escapes what the reader decodes, so that a document reads back
// the same; a tree it cannot write so (a control character in a text, a
// declaration token "=..." after another token, a comment holding "--" or
// ending with "-") fails the write.
//
// Bounds on outside input: 31 nested elements, names that fit a Dictionary
// key, texts of XML_MAX_TEXT bytes; beyond them the read fails with
// XML_ERROR_LIMIT.
//
// An XML object is used by one thread at a time; the attached Dictionary
// belongs to the caller.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/stream.h"

// The same id as the JSON object's.
enum : uint32_t { XML_CLASS_ID = 0xc9b82f72 };

enum : int32_t {
  XML_MAX_LEVELS = 32,                // level tables; at most 31 elements nest
  XML_NAME_SIZE = 320,                // one level's name buffer
  XML_PATH_SIZE = 4096,               // trace paths are cut here
  XML_MAX_TEXT = 64 * 1024 * 1024,    // longest text, comment or attribute value
  XML_MAX_WRITE_DEPTH = 256,          // deeper trees are refused by the writer
  XML_WRITE_BUFFER_SIZE = 4096,
};

// Pending node types of a level.
enum XmlNodeType : uint8_t {
  XML_NODE_NONE = 0,
  XML_NODE_TEXT = 1,         // text or attribute value (String)
  XML_NODE_ELEMENT = 2,      // element (Dictionary)
  XML_NODE_ATTRIBUTE = 3,    // attribute without value (Null)
  XML_NODE_DECLARATION = 5,  // end of a declaration (Null)
  XML_NODE_COMMENT = 6,      // comment (String)
};

enum XmlError : int32_t {
  XML_ERROR_NONE = 0,         // "Unknown"
  XML_ERROR_ZERO_LENGTH = 1,  // "ZeroLength": the input is empty
  XML_ERROR_LIMIT = 2,        // "Limit": nesting, name or text bound exceeded
};

// A growable text buffer, NUL-terminated once allocated.
struct XmlBuffer {
  char *data;
  int32_t length;
  int32_t capacity;
};

struct XML {
  ClassObject header;
  ClassInfo info;                                  // log identity "XML"
  uint8_t node_types[XML_MAX_LEVELS];              // per level: the pending node type
  char level_names[XML_MAX_LEVELS][XML_NAME_SIZE]; // per level: the element's name
  Dictionary *containers[XML_MAX_LEVELS];          // per level: the element's child level
  int32_t depth;                                   // open elements; 0 at the top
  XmlBuffer text;                                  // the token being collected
  int32_t consumed;                                // bytes consumed
  int32_t token_start;                             // where the current token began
  uint8_t sub_state;
  uint8_t state;
  int32_t error;
  int64_t stream_position;
  Dictionary *dict;                                // attached, not owned
  uint8_t comment;                                 // the tag being read is a comment
  uint8_t declaration;                             // ... a declaration ("?" or "!")
  uint8_t compact;                                 // writer: no indentation, no line breaks
  uint8_t keep_blanks;                             // reader: text is not trimmed
  // Reader bookkeeping beyond the fields above.
  DictionaryItem *items[XML_MAX_LEVELS];           // per level: the element's item
  Dictionary *parents[XML_MAX_LEVELS];             // per level: the level holding that item
  char name[XML_NAME_SIZE];                        // tag or attribute name being read
  int32_t name_length;
  char attribute[XML_NAME_SIZE];                   // "-" and the name waiting for its value
  uint8_t quote;                                   // the quote of the value being read
  uint8_t self_closing;                            // "/" seen in a tag
  uint8_t subset_depth;                            // inside "[...]" of a document type
  int32_t solid_length;                            // text length without trailing raw blanks
  char reference[16];                              // an entity reference being read
  int32_t reference_length;
};

// ---- Object -------------------------------------------------------------------

// Reference count 1, compact output, trimming reader.
XML *Xml_Create();
// Drops one reference and clears *xml; true when the object was destroyed.
bool Xml_Release(XML **xml);

bool Xml_SetDictionary(XML *xml, Dictionary *dict);
Dictionary *Xml_GetDictionary(XML *xml);
int32_t Xml_GetError(XML *xml);
// "Unknown", "ZeroLength", "Limit"; "Unknown" for other codes.
const char *Xml_GetErrorName(int32_t code);
// compact: no indentation and no line breaks (indentation is four spaces).
bool Xml_SetWriteOption(XML *xml, bool compact);
// keep: text keeps its blanks and text made only of blanks is kept too.
bool Xml_SetKeepBlanks(XML *xml, bool keep);
// Clears the reader state and empties the attached Dictionary.
bool Xml_Reset(XML *xml);

// ---- Reading ------------------------------------------------------------------

// Each begins with a reset. True when no bound was hit and the stream has no
// error; a failure records the error code on the stream.
bool Xml_ReadStream(XML *xml, Stream *stream);
bool Xml_ReadBuffer(XML *xml, const void *data, int32_t length);
bool Xml_ReadFile(XML *xml, const char *path);

// ---- Writing ------------------------------------------------------------------

// Writes the attached Dictionary; false when none is attached, when a name
// is not an XML name, a text holds a character XML cannot carry, a comment
// holds "--" or ends with "-", the tree is deeper than XML_MAX_WRITE_DEPTH,
// or a write fails.
bool Xml_WriteStream(XML *xml, Stream *stream);
// Not NUL-terminated; *written gets the bytes printed.
bool Xml_WriteBuffer(XML *xml, void *buffer, int32_t capacity, int32_t *written);
bool Xml_GetWriteLength(XML *xml, int32_t *length);
bool Xml_WriteFile(XML *xml, const char *path);

// ---- Building documents -------------------------------------------------------

// Finds or appends the item keyed name and makes it a Dictionary.
bool Xml_AddElement(Dictionary *parent, const char *name, DictionaryItem **item,
                    Dictionary **child);
// Sets the String "-" + name.
bool Xml_SetAttribute(Dictionary *element, const char *name, const char *value);
// Finds "?xml" or inserts it first; sets or (for NULL) removes "-version"
// and "-encoding"; keeps the Null "-?" as its last item.
bool Xml_SetDeclaration(Dictionary *document, const char *version, const char *encoding,
                        DictionaryItem **item);
// Finds "!DOCTYPE" or inserts it after "?xml"; its level becomes the Null
// tokens root name, keyword, public id and system id (ids with their quotes).
bool Xml_SetDoctype(Dictionary *document, const char *root_name, const char *keyword,
                    const char *public_id, const char *system_id, DictionaryItem **item);

// ---- Logging ------------------------------------------------------------------

void Xml_Log(XML *xml, int level, const char *format, ...);
void Xml_LogError(XML *xml, const char *format, ...);

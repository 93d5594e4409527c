// The YAML reader and dumper. A YAML object is attached to a Dictionary that
// reading fills and dumping prints. Reading is a byte-driven state machine
// over a stack of nested entries and accepts a subset of YAML: block mappings
// and sequences by indentation, flow sequences and mappings, plain,
// single-quoted and double-quoted scalars with escapes, multi-line scalars
// folded to one line, anchors and aliases, comments and a leading "---".
// There are no tags, directives or complex keys, and one document is read
// per call. A value starting with "|" or ">" (and their modifiers) is text:
// every following line indented deeper than its key or dash belongs to it,
// folded as a plain scalar is. Unquoted scalars are typed here: null,
// booleans and numbers (numbers are stored as Float64 items with their text
// as written).
//
// The reader never invents or drops data: a node without a key in a
// mapping, a second node at the root, text after a closed quoted scalar,
// alias or flow collection, a plain continuation line that is not indented
// deeper than its owner, and an anchor or alias at a line start all fail
// with YAML_ERROR_SYNTAX. An empty sequence entry is a Null item; in a flow
// mapping a key alone has a Null value. What the dumper writes reads back to
// the same tree; an empty collection at the root is written, and read, as
// "[]" or "{}" (a flow collection with items may not open a document).
//
// A read document arrives as one unnamed item at the root of the attached
// Dictionary (open it with Dictionary_Unwrap or Dictionary_UnwrapContainer).
// Dumping always writes block style.
//
// Input from outside is bounded: at most 31 collections nest (a deeper flow
// collection fails with YAML_ERROR_SYNTAX, a deeper block collection with
// YAML_ERROR_LIMIT), alias copies may not create more than
// YAML_ALIAS_NODE_FACTOR times the document's own nodes plus
// YAML_ALIAS_NODE_FLOOR, a copy may not make the tree deeper than
// YAML_MAX_TREE_DEPTH levels, and a key must fit the Dictionary's key limit
// (never cut). These bounds fail the read with YAML_ERROR_LIMIT.
//
// One thread uses an object at a time.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/stream.h"

enum : uint32_t { YAML_CLASS_ID = 0x52ad693a };

enum : int32_t {
  YAML_STACK_SIZE = 32,         // nested entries of the reader
  YAML_KEY_SIZE = 320,          // a map key is shorter than YAML_KEY_SIZE - 1 bytes
  YAML_ANCHOR_SIZE = 32,        // an anchor name has at most YAML_ANCHOR_SIZE - 2 bytes
  YAML_PATH_SIZE = 4096,        // the key path shown in the trace line
  YAML_READ_CHUNK = 4096,       // read buffer over files and streams
  YAML_ALIAS_NODE_FACTOR = 10,  // alias copies: this many times the document's own nodes
  YAML_ALIAS_NODE_FLOOR = 100000, // ... plus this many
  YAML_MAX_TREE_DEPTH = 64,     // levels of containers an alias copy may reach
  YAML_ERROR_TEXT_SIZE = 256,   // the kept message of a failed read
};

// The token type of a stack entry.
enum class YAMLType : uint8_t {
  kNone = 0,          // start of a node: the next non-blank byte decides
  kLineStart = 1,     // start of a line, before its first non-blank byte
  kSequence = 2,      // block sequence entry ("-")
  kFlowSequence = 3,  // "["
  kMapKey = 4,        // map key being read (block mapping)
  kFlowMap = 5,       // "{"
  kDocumentStart = 6, // "---"
  kDocumentEnd = 7,   // "..."
  kScalar = 8,        // plain scalar
  kDoubleQuoted = 9,
  kSingleQuoted = 10,
  kAnchor = 11,       // name after "&"
  kAlias = 12,        // name after "*"
  kComment = 13,      // after "#"
};

// Error codes of a read (Yaml_GetError); a failed read also records the code
// as the stream's error.
enum YamlError : int32_t {
  YAML_ERROR_NONE = 0,
  YAML_ERROR_END_OF_DOCUMENT = 1, // a "..." line, or a "---" line after content
  YAML_ERROR_EMPTY = 2,           // the input is empty
  YAML_ERROR_END_OF_STREAM = 3,   // the input ended inside a quoted scalar
  YAML_ERROR_SYNTAX = 4,          // byte-order mark, document marker, unexpected byte, or
                                  // text the reader cannot take exactly (never guessed)
  YAML_ERROR_ESCAPE = 5,          // bad escape in a double-quoted scalar
  YAML_ERROR_STOP = 6,            // block sequence, anchor or key syntax
  YAML_ERROR_UNKNOWN_TYPE = 7,    // an entry has a type without a handler
  YAML_ERROR_REFERENCE = 8,       // unknown or recursive alias; key starting with "[" or "{"
  YAML_ERROR_LIMIT = 9,           // nesting, alias expansion or key length bound reached
};

// One entry of the reader's stack.
struct YamlEntry {
  int32_t indent;                // column minus 1 at which the entry's token began
  YAMLType type;
  Dictionary *container;         // level receiving nodes made while current; NULL: the root
  char key[YAML_KEY_SIZE];       // key of the map entry being read (entry is a map)
  char anchor[YAML_ANCHOR_SIZE]; // pending anchor name
};

// A growable byte buffer collecting scalar text; always NUL-terminated once
// allocated.
struct YamlBuffer {
  char *data;
  int32_t length;
  int32_t capacity;
};

struct YamlAnchorTable;

struct YAML {
  ClassObject header;
  ClassInfo info;               // log identity "YAML"
  int32_t error;
  int64_t stream_position;      // bytes consumed in this read
  int32_t line;
  int32_t column;
  int32_t token_parse_state;
  uint8_t escape_state;         // 0 none, 1 after "\", 2-4 hex digits; 5 white-space mark
  YamlEntry type[YAML_STACK_SIZE];
  int32_t top;
  uint32_t key_present;         // one bit per entry: a complete key waits for its value, or
                                // a block sequence entry ("-") waits for its item
  Dictionary *dict;             // attached, not owned
  YamlBuffer value;
  YamlBuffer key;
  YamlAnchorTable *anchors;
  char hex[8];
  int32_t hex_count;
  uint32_t high_surrogate;      // a \u escape of a high surrogate waiting for its pair
  int32_t document_counter;
  uint8_t trim;
  uint8_t pending;
  uint8_t dot_prefix;           // the dumper writes "." before hash-flagged keys
  uint8_t end_flag;             // the handler asked for the current token to end
  uint8_t close_flag;           // the handler closed a flow collection
  int64_t own_nodes;            // nodes the document itself created
  int64_t alias_nodes;          // nodes alias copies created
  int32_t supplied_line_feeds;  // line feeds offered after the end of input
  int32_t end_line, end_column; // where the input ended, before those line feeds
  int32_t key_keep;             // bytes of the key buffer that trimming keeps (a quoted key)
  uint8_t key_quoted;           // the key buffer holds a closed quoted key
  uint8_t key_ending;           // the token that ends now is a key (": " or a flow ":" followed)
  uint8_t node_done;            // a quoted scalar, alias or flow collection just closed (1), or
                                // a quoted text in a flow mapping waits for ":" (2)
  uint8_t line_mode;            // the current line continues a plain scalar (1)
  uint8_t block_text;           // a block-scalar indicator opened text that takes deeper lines
  int32_t block_owner;          // the indent such lines must pass
  // The first error message of the current read and where it was given, so
  // that whoever reports the failure can name the place.
  char error_text[YAML_ERROR_TEXT_SIZE];
  int32_t error_line;
  int32_t error_column;
};

// ---- Object -------------------------------------------------------------------

YAML *Yaml_Create();
// Drops one reference and clears *yaml; true when the object was destroyed.
bool Yaml_Release(YAML **yaml);
// The Dictionary that reading fills and dumping prints (not owned; may be NULL).
bool Yaml_SetDictionary(YAML *yaml, Dictionary *dict);
int32_t Yaml_GetError(YAML *yaml);
// The first error message of the last read ("" when it gave none) and the
// line and column (from 1) where it was given.
const char *Yaml_GetErrorText(YAML *yaml, int32_t *line, int32_t *column);
// Clears the reader's state and empties the attached Dictionary.
bool Yaml_Reset(YAML *yaml);

// ---- Reading ------------------------------------------------------------------

// Reads one document from the stream's position; true on success.
bool Yaml_ReadStream(YAML *yaml, Stream *stream);
// The same through a 4096-byte read buffer.
bool Yaml_ReadStreamBuffered(YAML *yaml, Stream *stream);
bool Yaml_ReadBuffer(YAML *yaml, const void *data, int32_t length);
bool Yaml_ReadFile(YAML *yaml, const char *path);
// One pass of the driving loop over the stream; false once the read stopped.
bool Yaml_ParseChunk(YAML *yaml, Stream *stream);

// ---- Dumping ------------------------------------------------------------------

// Dumps the attached Dictionary in block style and ends with a line feed;
// false when none is attached or a write fails.
bool Yaml_WriteStream(YAML *yaml, Stream *stream);
// Dumps into the caller's buffer (not terminated); written = bytes stored.
bool Yaml_WriteBuffer(YAML *yaml, void *buffer, int32_t capacity, int32_t *written);
// The byte count of a dump; false when it does not fit 32 bits.
bool Yaml_GetWriteLength(YAML *yaml, int32_t *length);

// ---- Logging ------------------------------------------------------------------

// One line through the object's class logger, always.
void Yaml_LogError(YAML *yaml, const char *format, ...);
// One line when the "YAML" class is verbose at level or above.
void Yaml_Log(YAML *yaml, int level, const char *format, ...);

// The JSON reader and writer. The reader is a byte-driven state machine with
// a fixed state per nesting level and no recursion: it turns bytes from
// memory, a stream or a file into a Dictionary tree, can report every node to
// a callback while it reads (with or without a tree), and can be fed a stream
// piece by piece as data arrives. The writer prints a Dictionary tree
// compactly or indented.
//
// A document read into the attached Dictionary becomes one unnamed item of
// that Dictionary holding the top-level value (Dictionary_Unwrap opens it).
// Strings become String items with their decoded text, numbers Float64 items
// with the number's text exactly as written, objects Dictionary items whose
// members are keyed by member name, arrays List items with unnamed elements,
// true/false Boolean items and null Null items; a member name that a comma
// follows without a value is a Null item too. String texts are UTF-8: bytes
// that are not, and escapes of lone surrogates, become U+FFFD.
//
// A JSON object is used by one thread at a time; the attached Dictionary
// belongs to the caller, who must not release it while it is attached.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "core/callback.h"
#include "core/core-class.h"
#include "core/dictionary.h"

struct Stream;

enum : uint32_t { JSON_CLASS_ID = 0xc9b82f72 };

enum : int32_t {
  JSON_MAX_LEVELS = 32,   // per-level slots; containers nest at most 31 deep
  JSON_NAME_SIZE = 320,   // one level's member name buffer; names of 319 bytes or more fail
  // A node path joins at most 31 names of at most 318 bytes, so a buffer of
  // this size always holds the whole path: a path is never cut.
  JSON_PATH_SIZE = JSON_MAX_LEVELS * JSON_NAME_SIZE,
  JSON_INDENT_WIDTH = 4,
  JSON_READ_BUFFER_SIZE = 4096,  // the buffered stream in front of files
  JSON_WRITE_BUFFER_SIZE = 4096,
  // The largest document a whole-document read (Json_ReadFile,
  // Json_ReadStreamBuffered) takes into a tree, which holds a copy of all
  // its text: a larger one fails with JSON_ERROR_TOO_LARGE before a byte of
  // it is read (or as soon as its bytes pass the limit, where the stream
  // could not tell its size).
  JSON_DOCUMENT_SIZE_LIMIT = 256 * 1024 * 1024,
};

// The type of a node being read. 0 (a value is expected) is used only inside
// the reader.
enum JsonNodeType : int32_t {
  JSON_NODE_VALUE = 0,
  JSON_NODE_STRING = 1,
  JSON_NODE_NUMBER = 2,
  JSON_NODE_OBJECT = 3,
  JSON_NODE_ARRAY = 4,
  JSON_NODE_BOOLEAN = 5,
  JSON_NODE_NULL = 6,
};

// Error codes; Json_GetErrorName gives their names ("Unknown" for 0 and for
// codes not in the table).
enum JsonError : int32_t {
  JSON_ERROR_NONE = 0,             // "Unknown"
  JSON_ERROR_ZERO_LENGTH = 1,      // "ZeroLength": the input is empty
  JSON_ERROR_UNKNOWN_LENGTH = 2,   // "UnknownLength": the input ended inside the document
  JSON_ERROR_TYPE = 3,             // "Type"
  JSON_ERROR_FIELD_TYPE = 4,       // "FieldType": bad mark, bad character, too deep
  JSON_ERROR_STRING = 5,           // "String": bad escape, member name too long
  JSON_ERROR_INTEGER = 6,          // "Integer": bad number
  JSON_ERROR_BOOLEAN = 7,          // "Boolean"
  JSON_ERROR_NULL = 8,             // "Null"
  JSON_ERROR_DECODE_SIGNATURE = 9, // "DecodeSignature" (signed documents)
  JSON_ERROR_AUTHENTICATE = 10,    // "Authenticate" (signed documents)
  JSON_ERROR_BUILD = 11,           // "Build"
  JSON_ERROR_TOO_LARGE = 12,       // "TooLarge": past JSON_DOCUMENT_SIZE_LIMIT
};

struct JSON;

// Called for every node as it is read: path is the node's member names from
// the top-level value down, joined with "\" (array elements by index, the
// top-level value ""); text/length the scalar's text (empty for containers);
// stream_position where the node's text starts (for containers the opening
// bracket); node_position and node_size carry the text's length. Returning
// false stops reading; the callback must then set *error_code to non-zero.
typedef bool (*JsonNodeCallback)(JSON *json, void *user, const char *path, int32_t type,
                                 const char *text, int32_t length, int64_t stream_position,
                                 int32_t node_position, int32_t node_size, int32_t *error_code);

// The text of the value being read, kept NUL-terminated.
struct JsonScratch {
  char *data;
  int32_t length;
  int32_t capacity;
};

struct JSON {
  ClassObject header;
  ClassInfo info;                      // log identity "JSON"
  int32_t types[JSON_MAX_LEVELS];      // per depth: the JsonNodeType read there
  uint32_t key_flags;                  // per open container: its member name has been read
  char *names[JSON_MAX_LEVELS];        // per open container: current member name (on first use)
  Dictionary *containers[JSON_MAX_LEVELS]; // per depth: the receiving level; NULL is the root
  int32_t depth;                       // 0 to 31
  JsonScratch scratch;
  int32_t line, column;                // position for error texts, both from 0
  int32_t value_state;
  int32_t number_flags;                // bit 0 point read, bit 1 exponent read
  char unicode_hex[4];
  int32_t error_code;
  int32_t indent_width;
  int64_t stream_position;             // bytes consumed since the last reset
  Dictionary *root;                    // attached, not owned
  CallbackSlot node_callback;
  bool value_done, comma_seen;
  bool compact;
  bool dot_prefix;
  // Reader bookkeeping beyond the fields above.
  int32_t name_lengths[JSON_MAX_LEVELS];
  // Per open container: the current member name's bytes, in its names
  // buffer or, for a name read whole by the fast path, still in the piece
  // being fed (bit set in names_borrowed); copied in before the feed returns.
  const char *name_texts[JSON_MAX_LEVELS];
  uint32_t names_borrowed;
  int32_t indices[JSON_MAX_LEVELS];    // per open array: index of the current element
  int32_t unicode_count;               // hex digits gathered in a \u escape
  uint32_t pending_high;               // a high surrogate waiting for its low half
  bool started;                        // a top-level value has begun
  bool complete;                       // the top-level value is complete
  bool trace;                          // per-node log lines are enabled
  char *path;                          // JSON_PATH_SIZE bytes, allocated on first use
  // The node callback as last set, read per node without the slot's atomics.
  JsonNodeCallback callback_fn;
  void *callback_user;
};

// ---- Object -------------------------------------------------------------------

// Reference count 1, compact and dot prefix on, indent width 4, no Dictionary,
// no callback.
JSON *Json_Create();
// Drops one reference and clears *json; true when the object was destroyed.
// Destroying never touches the attached Dictionary.
bool Json_Release(JSON **json);

bool Json_SetDictionary(JSON *json, Dictionary *dict);
Dictionary *Json_GetDictionary(JSON *json);
bool Json_SetCompact(JSON *json, bool on);
bool Json_SetWriteDotPrefix(JSON *json, bool on);
bool Json_SetNodeCallback(JSON *json, void *user, JsonNodeCallback fn);

int32_t Json_GetError(JSON *json);
bool Json_SetError(JSON *json, int32_t code);
const char *Json_GetErrorName(int32_t code);
// Where reading stopped: line and column (both from 0) and bytes consumed.
// Any out pointer may be NULL.
bool Json_GetPosition(JSON *json, int32_t *line, int32_t *column, int64_t *stream_position);

// Clears the reader state and empties the attached Dictionary.
bool Json_Reset(JSON *json);

// ---- Reading ------------------------------------------------------------------

// Whole documents. Each begins with a reset. The read succeeds when the
// top-level value is complete; a top-level number, true, false or null still
// pending when the input ends is finished there; input that ends inside a
// string or an open container fails with JSON_ERROR_UNKNOWN_LENGTH. Input
// holding only white space gives an empty Dictionary. The root holds one
// value: a comma before it fails with JSON_ERROR_FIELD_TYPE, and bytes after
// it are not read. A failure leaves the items read before it and records the
// error code on the stream.
bool Json_ReadStream(JSON *json, Stream *stream);
// Json_ReadStream through a 4096-byte buffered stream.
bool Json_ReadStreamBuffered(JSON *json, Stream *stream);
bool Json_ReadFile(JSON *json, const char *path);
bool Json_ReadBuffer(JSON *json, const void *data, int32_t length);
// The text including its terminating NUL.
bool Json_ReadString(JSON *json, const char *text);
bool Json_ReadFormat(JSON *json, const char *format, va_list args);

// One incremental step: consumes bytes from the stream until the stream's
// size is reached (true: the document goes on in the next step), or until the
// document is complete or reading failed (false; Json_GetError tells which).
// *consumed receives the bytes used. Reset before the first step.
bool Json_ReadStreamPart(JSON *json, Stream *stream, int32_t *consumed);
// Ends an incremental read at the end of the input: finishes a pending
// top-level scalar, or fails when the input ended inside the document. True
// when the document is complete (or no value has begun).
bool Json_ReadStreamEnd(JSON *json);
// For a document fed piece by piece: judges the byte order mark at its start
// (give at least the first 3 bytes, or all there are). *skip gets the bytes
// of a UTF-8 mark to pass over; a UTF-16 mark fails the read (false, the
// reader's error set) as the whole-document reads do.
bool Json_ReadMark(JSON *json, const void *data, int32_t length, int32_t *skip);

// ---- Writing ------------------------------------------------------------------

// Prints the attached Dictionary as one JSON value: a root of one unnamed
// item (a document the reader filled) as that value, any other root as one
// object of its items. Text is written as UTF-8 escapes; bytes that are not
// UTF-8 become U+FFFD. False when no Dictionary is attached, when it has no
// items, or when a write fails.
bool Json_WriteStream(JSON *json, Stream *stream);
// Not NUL-terminated; *written gets the bytes printed. False when the output
// does not fit (size the buffer with Json_GetWriteLength first).
bool Json_WriteBuffer(JSON *json, void *buffer, int32_t capacity, int32_t *written);
bool Json_GetWriteLength(JSON *json, int32_t *length);
bool Json_WriteFile(JSON *json, const char *path);
// Appends text as the inside of a JSON string literal, escaped as the writer
// escapes every text: quote, backslash and control bytes escaped, and each
// ill-formed part of the UTF-8 as \uFFFD. For writers of JSON of their own.
void Json_AppendEscaped(std::string *out, const char *text, int32_t length);

// ---- Paths and logging --------------------------------------------------------

// Copies the index-th "\"-separated component of a node path. False when the
// path has fewer components or the component does not fit (buffer emptied).
bool Json_GetPathComponent(const char *path, int32_t index, char *buffer, int32_t size);

// A line through the class logger when "JSON" is verbose at level.
void Json_Log(JSON *json, int level, const char *format, ...);
// A line always.
void Json_LogError(JSON *json, const char *format, ...);

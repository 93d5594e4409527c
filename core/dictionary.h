// The Dictionary: the program's universal record type. A tree whose every
// level is an ordered, doubly linked list of items; an item has an optional
// key, a kind, a value held as text, and for a List or a Dictionary a child
// level of its own. Configuration, task arguments, notification payloads and
// every parsed document are dictionaries.
//
// A root level is counted (Dictionary_Create / Dictionary_Release); child
// levels belong to their items. Every operation takes the level that holds
// the item as its first argument; that level's options and observers apply.
// A tree has no lock: one thread at a time. Observers run synchronously
// inside the changing operation.
//
// The implementation is split over core/dictionary.cpp (tree, items,
// observers), core/dictionary-value.cpp (values and typed access),
// core/dictionary-path.cpp (paths) and core/dictionary-merge.cpp (merge,
// sync, iteration, printing and the operation table).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "core/callback.h"
#include "core/core-class.h"

// ---- Constants ----------------------------------------------------------------

enum : uint32_t {
  DICTIONARY_CLASS_ID = 0xc1d1faa9,
  DICTIONARY_ITEM_MAGIC = 0x4139ca17,
};

enum : int32_t {
  DICTIONARY_MAX_KEY_LENGTH = 127,     // bytes of a stored key
  DICTIONARY_PATH_SIZE = 4096,         // buffer of a generated or a setter's path
  DICTIONARY_SEGMENT_SIZE = 128,       // one segment of a path to Dictionary_FindPath
  DICTIONARY_PATH_NAME_SIZE = 320,     // one name of a path to Dictionary_CreatePath
  // Nested segments one path resolution follows; deeper paths find nothing, so
  // that a hostile path cannot exhaust the stack.
  DICTIONARY_MAX_PATH_DEPTH = 256,
};

enum DictionaryKind : int32_t {
  DICTIONARY_KIND_UNKNOWN = 0,
  DICTIONARY_KIND_NULL = 1,
  DICTIONARY_KIND_BOOLEAN = 2,
  DICTIONARY_KIND_INT64 = 3,
  DICTIONARY_KIND_FLOAT64 = 4,
  DICTIONARY_KIND_STRING = 5,
  DICTIONARY_KIND_LIST = 6,
  DICTIONARY_KIND_DICTIONARY = 7,
};

// Bits of DictionaryItem::flags.
enum : uint8_t {
  DICTIONARY_FLAG_KIND_MASK = 0x07,
  DICTIONARY_FLAG_PINNED = 0x08,  // kept by the module: being removed, or not linked yet
  DICTIONARY_FLAG_ARENA = 0x10,   // kept by the module: the item's block is carved from an arena
  DICTIONARY_FLAG_HASH = 0x40,    // the key was stored without its "#" or "." prefix
  DICTIONARY_FLAG_BOOLEAN = 0x80, // the value of a Boolean item
};

// DictionaryMergeFlags.
enum DictionaryMergeFlag : uint32_t {
  DICTIONARY_MERGE_OVERWRITE = 1,       // existing items take the source's kind and value
  DICTIONARY_MERGE_IN_ORDER = 2,        // new items go after the item merged before them
  DICTIONARY_MERGE_APPEND_LISTS = 4,    // a List in both keeps its elements
  DICTIONARY_MERGE_SKIP_HASHED = 8,     // source items with the hash flag are left out
};

// ---- Records ------------------------------------------------------------------

struct Dictionary;
struct DictionaryInterface;

struct DictionaryItem {
  uint32_t magic;          // DICTIONARY_ITEM_MAGIC while the item lives
  uint8_t flags;           // kind, hash flag, boolean value
  // Kept by the module: bytes of the item's own block after the record,
  // holding what was made with it (a child level, the key, a short text).
  // Key, text or child pointing there are no blocks of their own.
  uint16_t inline_size;
  char *key;               // NULL for an unnamed item
  char *value;             // value_length bytes plus a NUL; NULL when there is no text
  int32_t value_length;
  uint32_t birth;          // kept by the module: the tree's insertion count when it was made
  Dictionary *child;       // the level of a List or Dictionary item
  DictionaryItem *next;
  DictionaryItem *previous;
};

// Kept by the module: the observer slots of a level, made when the first of
// them is set, so that the many levels nobody observes do not carry them.
struct DictionaryObservers {
  CallbackSlot remove_observer;
  CallbackSlot key_observer;
  CallbackSlot value_observer;
};

struct Dictionary {
  ClassObject header;                 // a child level has no count and no delete function
  // What look-ups, walks and releases read comes first, next to the header:
  // a level far from the cache is released with as few lines read as can be.
  DictionaryItem *first;
  DictionaryItem *last;
  int32_t count;
  uint8_t case_sensitive;
  uint8_t hash_prefix;
  uint8_t allow_duplicates;
  // Kept by the module: the root of the tree (the level itself for a root).
  Dictionary *root;
  // Kept by the module, so that callbacks and observers may change the tree
  // they are told about: the walks under way on this level, and its link
  // while it is held among the removed levels until the tree is quiet.
  struct DictionaryWalk *walks;
  Dictionary *dead_levels;
  // Keyed look-up index of this level, built by the module once the level is
  // large enough that walking the list would dominate; NULL otherwise.
  struct DictionaryKeyIndex *key_index;
  const DictionaryInterface *table;   // the one operation table
  ClassInfo info;                     // log identity; its output pair is the print hook
  Dictionary *parent;                 // NULL for a root
  DictionaryItem *parent_item;
  // Kept by the module: this level's observer slots, NULL until one is set.
  struct DictionaryObservers *observers;
  // Kept by the module, in the root only: a child level made in its item's
  // block ends before these, and every level reaches them through root.
  // How many observer slots are set anywhere in the tree, so that a change
  // in an unobserved tree does not walk up to the root; the insertion count;
  // how many notifications are under way, and the items removed meanwhile,
  // freed once the tree is quiet again; the block that the readers' items
  // are carved from (NULL until the first one); whether anything below the
  // root holds a block outside the arena's chunks (an item, key, text or
  // level of its own, a level's key index or observer record, a walk on a
  // level), so that clearing must visit each item; false until then, and
  // again once the whole tree was cleared.
  int32_t observed_slots;
  uint32_t inserted;
  int32_t busy;
  DictionaryItem *dead_items;
  struct DictionaryArena *arena;
  bool outside_blocks;
};

// ---- Callback types -----------------------------------------------------------

// Observers get the level whose slot is set, that level's own item on the way
// down to the changed item, the slot's user pointer and the path of the changed
// item relative to that level.
typedef void (*Dictionary_RemoveObserverFn)(Dictionary *level, DictionaryItem *item, void *user,
                                            const char *path);
typedef void (*Dictionary_KeyObserverFn)(Dictionary *level, DictionaryItem *item, void *user,
                                         const char *path, const char *old_key);
typedef void (*Dictionary_ValueObserverFn)(Dictionary *level, DictionaryItem *item, void *user,
                                           const char *path, const char *old_text,
                                           int32_t old_length);

// The print hook, kept in the output pair of the level's ClassInfo.
typedef void (*Dictionary_PrintFn)(void *user, const char *format, ...);

// Decides which source items take part in a sync.
typedef bool (*Dictionary_SyncFilterFn)(Dictionary *target, void *context, Dictionary *source,
                                        DictionaryItem *source_item);

// Iteration callbacks: true goes on, false stops.
typedef bool (*Dictionary_KeyFn)(void *user, const char *key);
typedef bool (*Dictionary_KeyTextFn)(void *user, const char *key, const char *text,
                                     int32_t length);
typedef bool (*Dictionary_KeyStringFn)(void *user, const char *key, const char *text,
                                       void *reserved);
typedef bool (*Dictionary_ItemFn)(void *user, Dictionary *level, DictionaryItem *item);
typedef bool (*Dictionary_TextFn)(void *user, const char *text, int32_t length,
                                  int32_t *length_pointer);
typedef bool (*Dictionary_Int32Fn)(void *user, int32_t value);
typedef bool (*Dictionary_StringFn)(void *user, const char *text);

// ---- Creation and options -----------------------------------------------------

Dictionary *Dictionary_Create();
Dictionary *Dictionary_AddRef(Dictionary *dict);
int32_t Dictionary_Release(Dictionary **dict);
// The delete function of a root: clears it and frees it (address of the pointer).
void Dictionary_Destroy(void *dict_address);
bool Dictionary_Clear(Dictionary *dict);
bool Dictionary_SetCaseSensitive(Dictionary *dict, bool on);
bool Dictionary_IsCaseSensitive(Dictionary *dict);
bool Dictionary_SetHashPrefixMode(Dictionary *dict, bool on);
bool Dictionary_GetHashPrefixMode(Dictionary *dict);
bool Dictionary_SetAllowDuplicates(Dictionary *dict, bool on);
bool Dictionary_AllowsDuplicates(Dictionary *dict);
// The sub-name under which the level prints; the pointer is stored, not copied.
bool Dictionary_SetName(Dictionary *dict, const char *name);
const char *Dictionary_KindName(int32_t kind);
// The one operation table.
const DictionaryInterface *Dictionary_GetInterface();

// ---- Structure ----------------------------------------------------------------

// Inserts after the last item (Dictionary_AddItem is the same operation).
bool Dictionary_AppendItem(Dictionary *dict, const char *key, DictionaryItem **item);
bool Dictionary_AddItem(Dictionary *dict, const char *key, DictionaryItem **item);
// Appends an item of kind with its key and text, as AppendItem, ItemSetKind
// and (for a text of length > 0) ItemSetValue do one after the other: the
// same tree, the same observers in the same order. In an unobserved tree the
// item, its child level, its key and a short text share one block. A level
// without duplicates that has the key already hands back that item, given the
// kind and text. Readers build trees with it.
bool Dictionary_AppendItemWith(Dictionary *dict, const char *key, int32_t kind, const char *text,
                               int32_t length, DictionaryItem **item);
// The same with the key's length known to the caller (0 without a key); the
// key's bytes need not end in a NUL there: the readers' call. In an unobserved tree its items are
// carved from blocks of the tree's own arena, many items to a block; a block
// goes back when its last item goes (or the tree is cleared), so it suits a
// document's nodes, made together, not single items added over a long life.
bool Dictionary_AppendItemWithKey(Dictionary *dict, const char *key, size_t key_bytes,
                                  int32_t kind, const char *text, int32_t length,
                                  DictionaryItem **item);
bool Dictionary_InsertItem(Dictionary *dict, DictionaryItem *after, const char *key,
                           DictionaryItem **item);
bool Dictionary_RemoveItem(Dictionary *dict, DictionaryItem **item);
bool Dictionary_GetParent(Dictionary *dict, Dictionary **parent, DictionaryItem **parent_item);
bool Dictionary_GetFirstItem(Dictionary *dict, DictionaryItem **item);
bool Dictionary_GetLastItem(Dictionary *dict, DictionaryItem **item);
bool Dictionary_ItemGetNext(Dictionary *dict, DictionaryItem *item, DictionaryItem **next);
bool Dictionary_ItemGetPrevious(Dictionary *dict, DictionaryItem *item,
                                DictionaryItem **previous);
int32_t Dictionary_GetCount(Dictionary *dict);
bool Dictionary_ItemGetIndex(Dictionary *dict, DictionaryItem *item, int32_t *index);
bool Dictionary_GetItemAtIndex(Dictionary *dict, int32_t index, DictionaryItem *start,
                               DictionaryItem **item);
bool Dictionary_GetOrAddItemAtIndex(Dictionary *dict, int32_t index, DictionaryItem **item);
bool Dictionary_FindItem(Dictionary *dict, const char *key, DictionaryItem *start,
                         DictionaryItem **item);
bool Dictionary_FindOrAddItem(Dictionary *dict, const char *key, DictionaryItem **item);
bool Dictionary_FindItemByValue(Dictionary *dict, const char *data, int32_t length,
                                DictionaryItem *start, DictionaryItem **item);
// The path of item relative to ancestor (NULL: from the root). False when the
// ancestor is not reached or the path does not fit the buffer (then empty).
bool Dictionary_GetItemPath(Dictionary *dict, DictionaryItem *item, Dictionary *ancestor,
                            char *buffer, int32_t size);

// ---- Keys and kinds -----------------------------------------------------------

bool Dictionary_ItemSetKey(Dictionary *dict, DictionaryItem *item, const char *key);
bool Dictionary_ItemSetKeyN(Dictionary *dict, DictionaryItem *item, const char *key,
                            int32_t length);
bool Dictionary_ItemGetKey(Dictionary *dict, DictionaryItem *item, const char **key);
// False for an unnamed item, and when the key does not fit (buffer emptied).
bool Dictionary_ItemGetKeyCopy(Dictionary *dict, DictionaryItem *item, char *buffer,
                               int32_t size);
bool Dictionary_ItemSetHashFlag(Dictionary *dict, DictionaryItem *item, bool on);
bool Dictionary_ItemGetHashFlag(Dictionary *dict, DictionaryItem *item);
bool Dictionary_ItemSetKind(Dictionary *dict, DictionaryItem *item, int32_t kind);
int32_t Dictionary_ItemGetKind(Dictionary *dict, DictionaryItem *item);
bool Dictionary_ItemIsKind(Dictionary *dict, DictionaryItem *item, int32_t kind);
bool Dictionary_ItemIsContainer(Dictionary *dict, DictionaryItem *item);
bool Dictionary_ItemIsNull(Dictionary *dict, DictionaryItem *item);
bool Dictionary_ItemGetChild(Dictionary *dict, DictionaryItem *item, Dictionary **child);
bool Dictionary_ItemSetNull(Dictionary *dict, DictionaryItem *item);

// ---- Observers ----------------------------------------------------------------
//
// One slot of each kind per level, replaced atomically; (NULL, NULL) clears it.
// A user pointer must have bit 0 clear (the callback slots use it as a mark).

bool Dictionary_SetRemoveObserver(Dictionary *dict, void *user, Dictionary_RemoveObserverFn fn);
bool Dictionary_GetRemoveObserver(Dictionary *dict, void **user, Dictionary_RemoveObserverFn *fn);
bool Dictionary_SetKeyObserver(Dictionary *dict, void *user, Dictionary_KeyObserverFn fn);
bool Dictionary_GetKeyObserver(Dictionary *dict, void **user, Dictionary_KeyObserverFn *fn);
bool Dictionary_SetValueObserver(Dictionary *dict, void *user, Dictionary_ValueObserverFn fn);
bool Dictionary_GetValueObserver(Dictionary *dict, void **user, Dictionary_ValueObserverFn *fn);
// Whether the root of dict's tree has a key observer.
bool Dictionary_HasKeyObserver(Dictionary *dict);

// ---- Values on an item --------------------------------------------------------

bool Dictionary_ItemSetValue(Dictionary *dict, DictionaryItem *item, const char *data,
                             int32_t length);
bool Dictionary_ItemSetString(Dictionary *dict, DictionaryItem *item, const char *text);
bool Dictionary_ItemSetStringFormat(Dictionary *dict, DictionaryItem *item, const char *format,
                                    ...);
bool Dictionary_ItemSetStringFormatV(Dictionary *dict, DictionaryItem *item, const char *format,
                                     va_list args);
// Either out pointer may be NULL.
bool Dictionary_ItemGetText(Dictionary *dict, DictionaryItem *item, const char **text,
                            int32_t *length);
bool Dictionary_ItemGetString(Dictionary *dict, DictionaryItem *item, const char **text);
bool Dictionary_ItemGetStringCopy(Dictionary *dict, DictionaryItem *item, char *buffer,
                                  int32_t size);
bool Dictionary_ItemSetInt64(Dictionary *dict, DictionaryItem *item, int64_t value);
bool Dictionary_ItemSetFloat64(Dictionary *dict, DictionaryItem *item, double value);
bool Dictionary_ItemSetBoolean(Dictionary *dict, DictionaryItem *item, bool value);
bool Dictionary_ItemGetInt32(Dictionary *dict, DictionaryItem *item, int32_t *value);
bool Dictionary_ItemGetInt64(Dictionary *dict, DictionaryItem *item, int64_t *value);
bool Dictionary_ItemGetFloat64(Dictionary *dict, DictionaryItem *item, double *value);
bool Dictionary_ItemGetBoolean(Dictionary *dict, DictionaryItem *item, bool *value);

// ---- Adding to a level (item out pointers may be NULL) --------------------------

bool Dictionary_AddNull(Dictionary *dict, const char *key, DictionaryItem **item);
bool Dictionary_AddString(Dictionary *dict, const char *key, const char *text,
                          DictionaryItem **item);
bool Dictionary_AddInt64(Dictionary *dict, const char *key, int64_t value, DictionaryItem **item);
bool Dictionary_AddFloat64(Dictionary *dict, const char *key, double value,
                           DictionaryItem **item);
bool Dictionary_AddBoolean(Dictionary *dict, const char *key, bool value, DictionaryItem **item);
// Child before item here.
bool Dictionary_AddList(Dictionary *dict, const char *key, Dictionary **child,
                        DictionaryItem **item);
bool Dictionary_AddDictionary(Dictionary *dict, const char *key, Dictionary **child,
                              DictionaryItem **item);

// ---- Setting by key (item before child) ---------------------------------------

bool Dictionary_SetString(Dictionary *dict, const char *key, const char *text);
bool Dictionary_SetStringFormat(Dictionary *dict, const char *key, const char *format, ...);
bool Dictionary_SetStringFormatV(Dictionary *dict, const char *key, const char *format,
                                 va_list args);
bool Dictionary_SetInt64(Dictionary *dict, const char *key, int64_t value);
bool Dictionary_SetFloat64(Dictionary *dict, const char *key, double value);
bool Dictionary_SetBoolean(Dictionary *dict, const char *key, bool value);
bool Dictionary_SetList(Dictionary *dict, const char *key, DictionaryItem **item,
                        Dictionary **child);
bool Dictionary_SetDictionary(Dictionary *dict, const char *key, DictionaryItem **item,
                              Dictionary **child);
bool Dictionary_SetListAtIndex(Dictionary *dict, int32_t index, DictionaryItem **item,
                               Dictionary **child);
bool Dictionary_SetDictionaryAtIndex(Dictionary *dict, int32_t index, DictionaryItem **item,
                                     Dictionary **child);

// ---- Reading by key -----------------------------------------------------------

bool Dictionary_GetKind(Dictionary *dict, const char *key, int32_t *kind);
bool Dictionary_GetString(Dictionary *dict, const char *key, const char **text);
bool Dictionary_GetStringCopy(Dictionary *dict, const char *key, char *buffer, int32_t size);
bool Dictionary_GetText(Dictionary *dict, const char *key, const char **text, int32_t *length);
bool Dictionary_GetInt32(Dictionary *dict, const char *key, int32_t *value);
bool Dictionary_GetInt64(Dictionary *dict, const char *key, int64_t *value);
bool Dictionary_GetFloat64(Dictionary *dict, const char *key, double *value);
bool Dictionary_GetBoolean(Dictionary *dict, const char *key, bool *value);
bool Dictionary_GetList(Dictionary *dict, const char *key, Dictionary **child);
bool Dictionary_GetDictionary(Dictionary *dict, const char *key, Dictionary **child);
bool Dictionary_GetListAtIndex(Dictionary *dict, int32_t index, Dictionary **child);
bool Dictionary_GetDictionaryAtIndex(Dictionary *dict, int32_t index, Dictionary **child);
bool Dictionary_HasKey(Dictionary *dict, const char *key);
bool Dictionary_HasValue(Dictionary *dict, const char *text);
bool Dictionary_Remove(Dictionary *dict, const char *key);
bool Dictionary_RemoveValue(Dictionary *dict, const char *text);

// ---- Delimited text -----------------------------------------------------------

bool Dictionary_ParseDelimited(Dictionary *dict, const char *text, int32_t length,
                               char key_separator, char item_separator);
bool Dictionary_FormatDelimited(Dictionary *dict, char *buffer, int32_t size, char key_separator,
                                char item_separator);

// ---- Paths ----------------------------------------------------------------------

bool Dictionary_FindPath(Dictionary *dict, const char *path, Dictionary **level,
                         DictionaryItem **item);
bool Dictionary_HasPath(Dictionary *dict, const char *path);
bool Dictionary_GetChildPath(Dictionary *dict, const char *path, Dictionary **child);
bool Dictionary_GetListPath(Dictionary *dict, const char *path, Dictionary **child);
bool Dictionary_CreatePath(Dictionary *dict, const char *path, Dictionary **level);
bool Dictionary_SetStringPath(Dictionary *dict, const char *path, const char *text);
bool Dictionary_SetInt64Path(Dictionary *dict, const char *path, int64_t value);
bool Dictionary_SetFloat64Path(Dictionary *dict, const char *path, double value);
bool Dictionary_SetBooleanPath(Dictionary *dict, const char *path, bool value);
bool Dictionary_GetStringPath(Dictionary *dict, const char *path, const char **text);
bool Dictionary_GetStringCopyPath(Dictionary *dict, const char *path, char *buffer, int32_t size);
bool Dictionary_GetTextPath(Dictionary *dict, const char *path, const char **text,
                            int32_t *length);
bool Dictionary_GetInt32Path(Dictionary *dict, const char *path, int32_t *value);
bool Dictionary_GetInt64Path(Dictionary *dict, const char *path, int64_t *value);
bool Dictionary_GetFloat64Path(Dictionary *dict, const char *path, double *value);
bool Dictionary_GetBooleanPath(Dictionary *dict, const char *path, bool *value);
// Text functions; false when the result does not fit the buffer (then empty).
bool Dictionary_PathLastName(const char *path, char *buffer, int32_t size);
bool Dictionary_PathParent(const char *path, char *buffer, int32_t size);

// ---- Merge and sync -----------------------------------------------------------

bool Dictionary_Merge(Dictionary *target, Dictionary *source, uint32_t flags);
bool Dictionary_MergeFrom(Dictionary *target, Dictionary *source, DictionaryItem *start,
                          uint32_t flags);
bool Dictionary_MergeItem(Dictionary *target, DictionaryItem **last, Dictionary *source,
                          DictionaryItem *source_item, uint32_t flags);
bool Dictionary_Sync(Dictionary *target, Dictionary *source, void *context,
                     Dictionary_SyncFilterFn filter);
bool Dictionary_SyncItems(Dictionary *target, Dictionary *source, DictionaryItem *from_item,
                          void *context, Dictionary_SyncFilterFn filter);
bool Dictionary_SyncRemoveMissing(Dictionary *target, Dictionary *source);
bool Dictionary_KeepKeysListed(Dictionary *dict, Dictionary *names);

// ---- Unwrapping ---------------------------------------------------------------

Dictionary *Dictionary_Unwrap(Dictionary *dict);
Dictionary *Dictionary_UnwrapContainer(Dictionary *dict);

// ---- Iterating (each gives the number of callbacks that returned true) --------

int32_t Dictionary_ForEachKey(Dictionary *dict, void *user, Dictionary_KeyFn fn);
int32_t Dictionary_ForEachKeyText(Dictionary *dict, void *user, Dictionary_KeyTextFn fn);
int32_t Dictionary_ForEachKeyString(Dictionary *dict, void *user, Dictionary_KeyStringFn fn);
int32_t Dictionary_ForEachItem(Dictionary *dict, const char *key, void *user,
                               Dictionary_ItemFn fn);
int32_t Dictionary_ForEachText(Dictionary *dict, const char *key, void *user,
                               Dictionary_TextFn fn);
int32_t Dictionary_ForEachInt32(Dictionary *dict, const char *key, void *user,
                                Dictionary_Int32Fn fn);
int32_t Dictionary_ForEachString(Dictionary *dict, const char *key, void *user,
                                 Dictionary_StringFn fn);
int32_t Dictionary_ForEachStringValue(Dictionary *dict, void *user, Dictionary_StringFn fn);
bool Dictionary_GetStringJoined(Dictionary *dict, const char *key, char *buffer, int32_t size);
bool Dictionary_GetStringLength(Dictionary *dict, const char *key, int32_t *length);

// ---- Printing -----------------------------------------------------------------

bool Dictionary_Print(Dictionary *dict, const char *format, ...);
bool Dictionary_PrintIndent(Dictionary *dict, int32_t indent, const char *format, ...);
bool Dictionary_PrintIndentV(Dictionary *dict, int32_t indent, const char *format, va_list args);
bool Dictionary_SetPrintCallback(Dictionary *dict, void *user, Dictionary_PrintFn fn);
bool Dictionary_GetPrintCallback(Dictionary *dict, void **user, Dictionary_PrintFn *fn);
// The hook a level gets on its first print: one DEBUG log line per call.
void Dictionary_DefaultPrint(void *user, const char *format, ...);
bool Dictionary_Dump(Dictionary *dict);
bool Dictionary_DumpIndent(Dictionary *dict, int32_t indent);

// ---- The operation table handed to plug-in libraries ----------------------------
//
// 121 slots in a fixed order: the order is part of the plug-in interface.

struct DictionaryInterface {
  bool (*GetParent)(Dictionary *, Dictionary **, DictionaryItem **);                 // 0
  bool (*AddItem)(Dictionary *, const char *, DictionaryItem **);                    // 1
  bool (*AddNull)(Dictionary *, const char *, DictionaryItem **);                    // 2
  bool (*AddString)(Dictionary *, const char *, const char *, DictionaryItem **);    // 3
  bool (*AddInt64)(Dictionary *, const char *, int64_t, DictionaryItem **);          // 4
  bool (*AddFloat64)(Dictionary *, const char *, double, DictionaryItem **);         // 5
  bool (*AddBoolean)(Dictionary *, const char *, bool, DictionaryItem **);           // 6
  bool (*AddList)(Dictionary *, const char *, Dictionary **, DictionaryItem **);     // 7
  bool (*AddDictionary)(Dictionary *, const char *, Dictionary **, DictionaryItem **); // 8
  bool (*InsertItem)(Dictionary *, DictionaryItem *, const char *, DictionaryItem **); // 9
  bool (*RemoveItem)(Dictionary *, DictionaryItem **);                               // 10
  bool (*ParseDelimited)(Dictionary *, const char *, int32_t, char, char);          // 11
  bool (*FormatDelimited)(Dictionary *, char *, int32_t, char, char);               // 12
  bool (*HasKey)(Dictionary *, const char *);                                        // 13
  bool (*GetOrAddItemAtIndex)(Dictionary *, int32_t, DictionaryItem **);             // 14
  bool (*SetListAtIndex)(Dictionary *, int32_t, DictionaryItem **, Dictionary **);   // 15
  bool (*SetDictionaryAtIndex)(Dictionary *, int32_t, DictionaryItem **, Dictionary **); // 16
  bool (*FindOrAddItem)(Dictionary *, const char *, DictionaryItem **);              // 17
  bool (*SetList)(Dictionary *, const char *, DictionaryItem **, Dictionary **);     // 18
  bool (*SetDictionary)(Dictionary *, const char *, DictionaryItem **, Dictionary **); // 19
  bool (*GetKind)(Dictionary *, const char *, int32_t *);                            // 20
  bool (*SetString)(Dictionary *, const char *, const char *);                       // 21
  bool (*GetStringCopy)(Dictionary *, const char *, char *, int32_t);                // 22
  bool (*SetStringFormatV)(Dictionary *, const char *, const char *, va_list);       // 23
  bool (*GetString)(Dictionary *, const char *, const char **);                      // 24
  bool (*GetText)(Dictionary *, const char *, const char **, int32_t *);             // 25
  bool (*SetInt64)(Dictionary *, const char *, int64_t);                             // 26
  bool (*GetInt32)(Dictionary *, const char *, int32_t *);                           // 27
  bool (*GetInt64)(Dictionary *, const char *, int64_t *);                           // 28
  bool (*SetFloat64)(Dictionary *, const char *, double);                            // 29
  bool (*GetFloat64)(Dictionary *, const char *, double *);                          // 30
  bool (*SetBoolean)(Dictionary *, const char *, bool);                              // 31
  bool (*GetBoolean)(Dictionary *, const char *, bool *);                            // 32
  bool (*GetListAtIndex)(Dictionary *, int32_t, Dictionary **);                      // 33
  bool (*GetDictionaryAtIndex)(Dictionary *, int32_t, Dictionary **);                // 34
  bool (*GetList)(Dictionary *, const char *, Dictionary **);                        // 35
  bool (*GetDictionary)(Dictionary *, const char *, Dictionary **);                  // 36
  bool (*Remove)(Dictionary *, const char *);                                        // 37
  bool (*GetItemPath)(Dictionary *, DictionaryItem *, Dictionary *, char *, int32_t); // 38
  bool (*ItemIsContainer)(Dictionary *, DictionaryItem *);                           // 39
  bool (*ItemIsNull)(Dictionary *, DictionaryItem *);                                // 40
  bool (*ItemGetIndex)(Dictionary *, DictionaryItem *, int32_t *);                   // 41
  bool (*ItemSetKind)(Dictionary *, DictionaryItem *, int32_t);                      // 42
  int32_t (*ItemGetKind)(Dictionary *, DictionaryItem *);                            // 43
  bool (*ItemIsKind)(Dictionary *, DictionaryItem *, int32_t);                       // 44
  bool (*ItemSetKey)(Dictionary *, DictionaryItem *, const char *);                  // 45
  bool (*ItemSetKeyN)(Dictionary *, DictionaryItem *, const char *, int32_t);        // 46
  bool (*ItemGetKeyCopy)(Dictionary *, DictionaryItem *, char *, int32_t);           // 47
  bool (*ItemGetKey)(Dictionary *, DictionaryItem *, const char **);                 // 48
  bool (*ItemSetString)(Dictionary *, DictionaryItem *, const char *);               // 49
  bool (*ItemSetStringFormatV)(Dictionary *, DictionaryItem *, const char *, va_list); // 50
  bool (*ItemGetStringCopy)(Dictionary *, DictionaryItem *, char *, int32_t);        // 51
  bool (*ItemGetString)(Dictionary *, DictionaryItem *, const char **);              // 52
  bool (*ItemSetValue)(Dictionary *, DictionaryItem *, const char *, int32_t);       // 53
  bool (*ItemGetText)(Dictionary *, DictionaryItem *, const char **, int32_t *);     // 54
  bool (*ItemSetFloat64)(Dictionary *, DictionaryItem *, double);                    // 55
  bool (*ItemGetFloat64)(Dictionary *, DictionaryItem *, double *);                  // 56
  bool (*ItemSetInt64)(Dictionary *, DictionaryItem *, int64_t);                     // 57
  bool (*ItemGetInt32)(Dictionary *, DictionaryItem *, int32_t *);                   // 58
  bool (*ItemGetInt64)(Dictionary *, DictionaryItem *, int64_t *);                   // 59
  bool (*ItemSetBoolean)(Dictionary *, DictionaryItem *, bool);                      // 60
  bool (*ItemGetBoolean)(Dictionary *, DictionaryItem *, bool *);                    // 61
  bool (*ItemSetNull)(Dictionary *, DictionaryItem *);                               // 62
  bool (*ItemGetChild)(Dictionary *, DictionaryItem *, Dictionary **);               // 63
  bool (*FindPath)(Dictionary *, const char *, Dictionary **, DictionaryItem **);    // 64
  bool (*FindItem)(Dictionary *, const char *, DictionaryItem *, DictionaryItem **); // 65
  bool (*FindItemByValue)(Dictionary *, const char *, int32_t, DictionaryItem *,
                          DictionaryItem **);                                        // 66
  bool (*GetItemAtIndex)(Dictionary *, int32_t, DictionaryItem *, DictionaryItem **); // 67
  bool (*ItemGetNext)(Dictionary *, DictionaryItem *, DictionaryItem **);            // 68
  bool (*ItemGetPrevious)(Dictionary *, DictionaryItem *, DictionaryItem **);        // 69
  bool (*GetFirstItem)(Dictionary *, DictionaryItem **);                             // 70
  bool (*GetLastItem)(Dictionary *, DictionaryItem **);                              // 71
  int32_t (*GetCount)(Dictionary *);                                                 // 72
  bool (*Print)(Dictionary *, const char *, ...);                                    // 73
  bool (*PrintIndent)(Dictionary *, int32_t, const char *, ...);                     // 74
  bool (*SetPrintCallback)(Dictionary *, void *, Dictionary_PrintFn);                // 75
  bool (*GetPrintCallback)(Dictionary *, void **, Dictionary_PrintFn *);             // 76
  bool (*Sync)(Dictionary *, Dictionary *, void *, Dictionary_SyncFilterFn);         // 77
  bool (*SyncItems)(Dictionary *, Dictionary *, DictionaryItem *, void *,
                    Dictionary_SyncFilterFn);                                        // 78
  bool (*SyncRemoveMissing)(Dictionary *, Dictionary *);                             // 79
  bool (*Merge)(Dictionary *, Dictionary *, uint32_t);                               // 80
  bool (*MergeFrom)(Dictionary *, Dictionary *, DictionaryItem *, uint32_t);         // 81
  Dictionary *(*Unwrap)(Dictionary *);                                               // 82
  bool (*Clear)(Dictionary *);                                                       // 83
  bool (*Dump)(Dictionary *);                                                        // 84
  bool (*SetCaseSensitive)(Dictionary *, bool);                                      // 85
  bool (*IsCaseSensitive)(Dictionary *);                                             // 86
  bool (*SetAllowDuplicates)(Dictionary *, bool);                                    // 87
  bool (*AllowsDuplicates)(Dictionary *);                                            // 88
  bool (*SetRemoveObserver)(Dictionary *, void *, Dictionary_RemoveObserverFn);      // 89
  bool (*GetRemoveObserver)(Dictionary *, void **, Dictionary_RemoveObserverFn *);   // 90
  bool (*SetKeyObserver)(Dictionary *, void *, Dictionary_KeyObserverFn);            // 91
  bool (*GetKeyObserver)(Dictionary *, void **, Dictionary_KeyObserverFn *);         // 92
  bool (*SetValueObserver)(Dictionary *, void *, Dictionary_ValueObserverFn);        // 93
  bool (*GetValueObserver)(Dictionary *, void **, Dictionary_ValueObserverFn *);     // 94
  bool (*MergeItem)(Dictionary *, DictionaryItem **, Dictionary *, DictionaryItem *,
                    uint32_t);                                                       // 95
  bool (*SetStringFormat)(Dictionary *, const char *, const char *, ...);            // 96
  bool (*ItemSetStringFormat)(Dictionary *, DictionaryItem *, const char *, ...);    // 97
  bool (*SetStringPath)(Dictionary *, const char *, const char *);                   // 98
  bool (*GetStringCopyPath)(Dictionary *, const char *, char *, int32_t);            // 99
  bool (*GetTextPath)(Dictionary *, const char *, const char **, int32_t *);         // 100
  bool (*SetInt64Path)(Dictionary *, const char *, int64_t);                         // 101
  bool (*GetInt32Path)(Dictionary *, const char *, int32_t *);                       // 102
  bool (*GetInt64Path)(Dictionary *, const char *, int64_t *);                       // 103
  bool (*SetFloat64Path)(Dictionary *, const char *, double);                        // 104
  bool (*GetFloat64Path)(Dictionary *, const char *, double *);                      // 105
  bool (*SetBooleanPath)(Dictionary *, const char *, bool);                          // 106
  bool (*GetBooleanPath)(Dictionary *, const char *, bool *);                        // 107
  Dictionary *(*UnwrapContainer)(Dictionary *);                                      // 108
  bool (*ItemSetHashFlag)(Dictionary *, DictionaryItem *, bool);                     // 109
  bool (*ItemGetHashFlag)(Dictionary *, DictionaryItem *);                           // 110
  bool (*SetHashPrefixMode)(Dictionary *, bool);                                     // 111
  bool (*GetHashPrefixMode)(Dictionary *);                                           // 112
  Dictionary *(*AddRef)(Dictionary *);                                               // 113
  int32_t (*Release)(Dictionary **);                                                 // 114
  bool (*CreatePath)(Dictionary *, const char *, Dictionary **);                     // 115
  bool (*HasPath)(Dictionary *, const char *);                                       // 116
  bool (*GetStringPath)(Dictionary *, const char *, const char **);                  // 117
  bool (*HasValue)(Dictionary *, const char *);                                      // 118
  bool (*RemoveValue)(Dictionary *, const char *);                                   // 119
  bool (*GetChildPath)(Dictionary *, const char *, Dictionary **);                   // 120
};

enum : int32_t { DICTIONARY_INTERFACE_SLOTS = 121 };

// ---- Shared by the module's source files --------------------------------------

// Keys compared by the level's case option (exact, or ASCII case-insensitive).
bool Dictionary_KeysEqual(const Dictionary *dict, const char *a, const char *b);
// The same for the first length bytes of b against the whole of a.
bool Dictionary_KeyEqualsN(const Dictionary *dict, const char *a, const char *b, int32_t length);
// Tells the value observers from dict up to the root that item's value changed.
void Dictionary_TellValueObservers(Dictionary *dict, DictionaryItem *item, const char *old_text,
                                   int32_t old_length);
// The C library's base-0 signed 64-bit conversion (blanks, sign, 0x, leading 0
// octal, saturating), independent of the process locale.
int64_t Dictionary_TextToInt64(const char *text);
// The C library's conversion to double in the "C" locale; no digits give 0.
double Dictionary_TextToFloat64(const char *text);

// A plug-in library for the interop tests, built as a shared object. It links
// nothing of the core: everything it does goes through the host functions it
// is handed by name and through the operation table of the dictionaries it is
// given. Its state is plain data, so that the module really leaves the process
// when the host frees it.
//
// Classes: "Sample.Echo" (the host generates the id) and "Sample.Named" (the
// library writes its own id). Options are kept as received; the option
// "sample.unloadMarker" names a file that Interop_Unload writes, and
// "sample.unloadWaitFd" a descriptor from which Interop_Unload reads one byte
// first, so that a test decides when an unload may end.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "core/apigen.h"
#include "core/dictionary.h"
#include "core/interop.h"

namespace {

constexpr int kMaxNames = 32;
constexpr int kMaxOptions = 16;

struct Host {
  char names[kMaxNames][64];
  int32_t count;
  bool (*debug_print)(const char *);
  bool (*authenticate_enabled)();
  Dictionary *(*dictionary_create)();
  int32_t (*dictionary_release)(Dictionary **);
  bool (*fire_with_json)(const char *, const char *, const char *, const char *, ...);
  bool (*generate_id)(char *, int32_t);
};

struct Options {
  char keys[kMaxOptions][128];
  char values[kMaxOptions][256];
  int32_t count;
};

struct Echo {
  char id[64];
  int32_t calls;
  int32_t processed;
};

Host g_host;
Options g_options;
int32_t g_load_calls;
int32_t g_named;
int32_t g_live;

void CopyText(char *out, size_t size, const char *text) {
  std::snprintf(out, size, "%s", text != nullptr ? text : "");
}

const char *FindOption(const char *key) {
  for (int32_t i = 0; i < g_options.count; i++)
    if (std::strcmp(g_options.keys[i], key) == 0) return g_options.values[i];
  return nullptr;
}

// A parameter of exactly one kind, read through the table the call carries.
bool NumberParameter(Dictionary *call, const char *name, double *value) {
  int32_t kind = 0;
  return call->table->GetKind(call, name, &kind) && kind == DICTIONARY_KIND_FLOAT64 &&
         call->table->GetFloat64(call, name, value);
}

bool StringParameter(Dictionary *call, const char *name, const char **text) {
  int32_t kind = 0;
  return call->table->GetKind(call, name, &kind) && kind == DICTIONARY_KIND_STRING &&
         call->table->GetString(call, name, text);
}

bool EchoInvoke(void *user_context, Dictionary *call, Dictionary *answer) {
  Echo *echo = static_cast<Echo *>(user_context);
  const DictionaryInterface *table = call->table;
  int32_t hash = 0;
  if (!table->GetInt32(call, "methodHash", &hash)) return false;
  echo->calls++;
  switch (static_cast<uint32_t>(hash)) {
  case ApiGen_MethodHash("add"): {
    double a = 0, b = 0;
    if (!NumberParameter(call, "a", &a) || !NumberParameter(call, "b", &b)) return false;
    return table->SetFloat64(answer, "returnValue", a + b);
  }
  case ApiGen_MethodHash("getOption"): {
    const char *key = nullptr;
    if (!StringParameter(call, "key", &key)) return false;
    const char *value = FindOption(key);
    if (value == nullptr) {
      DictionaryItem *item = nullptr;
      return table->AddNull(answer, "returnValue", &item);
    }
    return table->SetString(answer, "returnValue", value);
  }
  case ApiGen_MethodHash("hostNames"): {
    char joined[kMaxNames * 64] = "";
    for (int32_t i = 0; i < g_host.count; i++) {
      if (i > 0) std::strncat(joined, ",", sizeof(joined) - std::strlen(joined) - 1);
      std::strncat(joined, g_host.names[i], sizeof(joined) - std::strlen(joined) - 1);
    }
    return table->SetString(answer, "returnValue", joined);
  }
  case ApiGen_MethodHash("newId"): {
    char id[64] = "";
    if (g_host.generate_id == nullptr || !g_host.generate_id(id, sizeof(id))) return false;
    return table->SetString(answer, "returnValue", id);
  }
  case ApiGen_MethodHash("fire"): {
    double value = 0;
    if (!NumberParameter(call, "value", &value) || g_host.fire_with_json == nullptr) return false;
    bool fired = g_host.fire_with_json("Sample", "Fired", echo->id, "{\"value\": %d}",
                                       static_cast<int>(value));
    return table->SetBoolean(answer, "returnValue", fired);
  }
  case ApiGen_MethodHash("describe"): {
    // Built in a dictionary of the host's making, then copied into the answer.
    if (g_host.dictionary_create == nullptr || g_host.dictionary_release == nullptr) return false;
    Dictionary *made = g_host.dictionary_create();
    made->table->SetString(made, "id", echo->id);
    made->table->SetInt64(made, "calls", echo->calls);
    made->table->SetInt64(made, "processed", echo->processed);
    made->table->SetInt64(made, "loadCalls", g_load_calls);
    made->table->SetInt64(made, "live", g_live);
    made->table->SetBoolean(made, "authenticate",
                            g_host.authenticate_enabled != nullptr && g_host.authenticate_enabled());
    Dictionary *out = nullptr;
    DictionaryItem *item = nullptr;
    bool ok = table->SetDictionary(answer, "returnValue", &item, &out) &&
              table->Merge(out, made, DICTIONARY_MERGE_OVERWRITE);
    g_host.dictionary_release(&made);
    return ok;
  }
  case ApiGen_MethodHash("log"): {
    const char *text = nullptr;
    if (!StringParameter(call, "text", &text) || g_host.debug_print == nullptr) return false;
    return table->SetBoolean(answer, "returnValue", g_host.debug_print(text));
  }
  default:
    return false;
  }
}

void EchoRelease(void **user_context) {
  std::free(*user_context);
  *user_context = nullptr;
  g_live--;
}

void EchoProcess(void *user_context, void *, void *) {
  static_cast<Echo *>(user_context)->processed++;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) bool
Interop_CreateInstance(const char *class_name, char *id_buffer, int32_t id_size, void *, void *,
                       InteropInvokeFunc *invoke, InteropReleaseFunc *release,
                       InteropProcessFunc *process, void **user_context) {
  bool named = std::strcmp(class_name, "Sample.Named") == 0;
  if (!named && std::strcmp(class_name, "Sample.Echo") != 0) return false;
  if (named && id_buffer[0] == '\0')
    std::snprintf(id_buffer, static_cast<size_t>(id_size), "sample-%d", ++g_named);
  Echo *echo = static_cast<Echo *>(std::calloc(1, sizeof(Echo)));
  if (echo == nullptr) return false;
  CopyText(echo->id, sizeof(echo->id), id_buffer);
  *invoke = EchoInvoke;
  *release = EchoRelease;
  *process = EchoProcess;
  *user_context = echo;
  g_live++;
  return true;
}

__attribute__((visibility("default"))) bool Interop_SetOverride(const char *name,
                                                                 void *function) {
  if (g_host.count < kMaxNames) CopyText(g_host.names[g_host.count++], 64, name);
  if (std::strcmp(name, "Debug_Print") == 0)
    g_host.debug_print = reinterpret_cast<bool (*)(const char *)>(function);
  else if (std::strcmp(name, "Authenticate_Enabled") == 0)
    g_host.authenticate_enabled = reinterpret_cast<bool (*)()>(function);
  else if (std::strcmp(name, "Dictionary_Create") == 0)
    g_host.dictionary_create = reinterpret_cast<Dictionary *(*)()>(function);
  else if (std::strcmp(name, "Dictionary_Release") == 0)
    g_host.dictionary_release = reinterpret_cast<int32_t (*)(Dictionary **)>(function);
  else if (std::strcmp(name, "NotificationCenter_FireWithJSON") == 0)
    g_host.fire_with_json =
        reinterpret_cast<bool (*)(const char *, const char *, const char *, const char *, ...)>(
            function);
  else if (std::strcmp(name, "Interop_GenerateInstanceId") == 0)
    g_host.generate_id = reinterpret_cast<bool (*)(char *, int32_t)>(function);
  return true;
}

__attribute__((visibility("default"))) bool Interop_SetOption(const char *key, const char *value) {
  for (int32_t i = 0; i < g_options.count; i++) {
    if (std::strcmp(g_options.keys[i], key) != 0) continue;
    CopyText(g_options.values[i], sizeof(g_options.values[i]), value);
    return true;
  }
  if (g_options.count >= kMaxOptions) return false;
  CopyText(g_options.keys[g_options.count], sizeof(g_options.keys[0]), key);
  CopyText(g_options.values[g_options.count], sizeof(g_options.values[0]), value);
  g_options.count++;
  return true;
}

__attribute__((visibility("default"))) bool Interop_Load(void *, void *) {
  g_load_calls++;
  return true;
}

__attribute__((visibility("default"))) bool Interop_Unload(InteropLibrary *, Thread **) {
  const char *wait_fd = FindOption("sample.unloadWaitFd");
  if (wait_fd != nullptr) {
    char byte = 0;
    while (read(std::atoi(wait_fd), &byte, 1) < 0 && errno == EINTR) {
    }
  }
  const char *marker = FindOption("sample.unloadMarker");
  if (marker == nullptr) return true;
  FILE *file = std::fopen(marker, "w");
  if (file == nullptr) return false;
  std::fprintf(file, "unloaded live=%d\n", static_cast<int>(g_live));
  std::fclose(file);
  return true;
}

} // extern "C"

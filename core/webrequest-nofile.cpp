// Requests without the downloads module: no request ever has an output file,
// so every output-file operation answers as for none and a body always goes
// to memory. The downloads module replaces this file.
#include "core/webrequest.h"

bool WebRequest_SetOutputFile(WebRequest *, const char *) { return false; }

bool WebRequest_SetKeepFileTime(WebRequest *, bool) { return false; }

std::optional<int64_t> WebRequest_GetFileOffset(WebRequest *) { return std::nullopt; }

bool WebRequest_HasPendingFileWrites(WebRequest *) { return false; }

size_t WebRequest_FileWriter(char *data, size_t size, size_t count, void *user) {
  return WebRequest_MemoryWriter(data, size, count, user);
}

void WebRequest_ResetOutputFile(WebRequest *) {}

void WebRequest_ReleaseOutputFile(WebRequest *) {}

bool WebRequest_SetOutputResume(WebRequest *, bool) { return false; }

bool WebRequest_GetOutputResume(WebRequest *) { return false; }

void WebRequest_SetOutputPartial(WebRequest *, bool) {}

// The MIME table: file extensions to content types, for the Content-Type of
// served files and for telling JSON window configurations from YAML ones;
// and the test whether a content type is text (kept in logs as text).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/strhash.h"

// A content type as its two halves; written as type "/" subtype.
struct MimeType {
  const char *type;
  const char *subtype;
};

// Extension (without the dot) to record; keys compare ignoring ASCII case.
using MimeTable = std::unordered_map<std::string, MimeType, StringHashNoCase, StringEqualNoCase>;

// The table, built on first use (thread-safe) and read-only afterwards.
const MimeTable &Mime_GetTable();
// The record for a path or a file name: the extension is the text after the
// last "." behind the last "/", ":" or "\"; a text without such a "." is
// looked up whole (a bare extension works). Anything unknown gives
// application/octet-stream.
const MimeType &Mime_GetTypeForPath(const char *path);
// Whether a content type of length bytes names text: "text/..." or one of
// the textual "application/..." subtypes, parameters after ";" ignored.
bool Mime_IsText(const char *content_type, int32_t length);

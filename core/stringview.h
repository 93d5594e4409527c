// Searches in length-delimited texts (no terminator needed) that ignore
// ASCII case; shared by the content-type tests and the HTTP header code.
#pragma once

#include <cstdint>
#include <string_view>

// The position of ch at or after start, ignoring ASCII case; -1 when absent
// or when start lies outside the text.
int32_t StringView_FindCharNoCase(const char *text, int32_t length, char ch, int32_t start);
// The last position at or before start at which sub occurs, ignoring ASCII
// case; -1 when absent. A start beyond the last possible position searches
// from that position; an empty sub is found at the start position.
int32_t StringView_RFindNoCase(const char *text, int32_t length, const char *sub,
                               int32_t sub_length, int32_t start);
// Whether text begins with prefix, ignoring ASCII case.
bool StringView_StartsWithNoCase(std::string_view text, std::string_view prefix);

// Contents for the skin serving tests (archives and skin stores come from
// tests/support/skin_store.h), and a gzip reader to check what was served.
#pragma once

#include <cstddef>
#include <string>
// Bytes that compress well and are not all alike: count bytes.
std::string SkinFixture_Text(size_t count);
// Bytes that are different at every offset (i % 251).
std::string SkinFixture_Pattern(size_t count);
// Inflates a gzip file with zlib; false when it is not a valid one.
bool SkinFixture_Gunzip(const std::string &gzip, std::string *out);

// The MIME table and the text test of content types.
#include "core/mime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "core/stringview.h"

namespace {

std::string TypeOf(const char *path) {
  const MimeType &type = Mime_GetTypeForPath(path);
  return std::string(type.type) + "/" + type.subtype;
}

TEST(Mime, TableHoldsEveryExtensionOnce) {
  const MimeTable &table = Mime_GetTable();
  EXPECT_EQ(table.size(), 194u);
  std::set<std::string> types;
  for (const auto &entry : table) types.insert(std::string(entry.second.type) + "/" + entry.second.subtype);
  EXPECT_EQ(types.size(), 131u);
  EXPECT_EQ(&Mime_GetTable(), &table);  // built once
  ASSERT_EQ(table.count(""), 1u);
  EXPECT_STREQ(table.at("").subtype, "octet-stream");
}

TEST(Mime, TypeForPath) {
  struct Case {
    const char *path;
    const char *type;
  } cases[] = {
      {"INDEX.HTML", "text/html"},
      {"archive.tar.gz", "application/x-gzip"},
      {"/srv/www/app.json", "application/json"},
      {"json", "application/json"},
      {"C:\\skin\\window.YAML", "text/x-yaml"},
      {"http://host/file.svg", "image/svg+xml"},
      {"dir.d/README", "application/octet-stream"},
      {"dir.d\\README", "application/octet-stream"},
      {"name.", "application/octet-stream"},
      {"unknown.qqq", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"font.woff", "application/x-font-woff"},
      {"a.mp3url", "audio/x-mpegurl"},
  };
  for (const Case &c : cases) EXPECT_EQ(TypeOf(c.path), c.type) << c.path;
}

TEST(Mime, IsText) {
  struct Case {
    const char *type;
    bool text;
  } cases[] = {
      {"text/plain", true},
      {"TEXT/HTML", true},
      {"application/json; charset=utf-8", true},
      {"application/JSON", true},
      {"application/xml", true},
      {"application/x-www-form-urlencoded", true},
      {"application/x-latex", true},
      {"application/octet-stream", false},
      {"image/svg+xml", false},
      {"application/jsonp", false},
      {"application/", false},
      {"text", false},
      {"", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(Mime_IsText(c.type, static_cast<int32_t>(std::strlen(c.type))), c.text) << c.type;
  // Only the given length counts.
  EXPECT_FALSE(Mime_IsText("text/plain", 4));
}

TEST(StringView, CaseInsensitiveSearches) {
  const char text[] = "Content-Type: TEXT/html";
  int32_t n = static_cast<int32_t>(std::strlen(text));
  EXPECT_EQ(StringView_FindCharNoCase(text, n, 't', 0), 3);
  EXPECT_EQ(StringView_FindCharNoCase(text, n, 'T', 4), 6);
  EXPECT_EQ(StringView_FindCharNoCase(text, n, 'z', 0), -1);
  EXPECT_EQ(StringView_FindCharNoCase(text, n, 'c', n), -1);
  EXPECT_EQ(StringView_RFindNoCase(text, n, "text", 4, n), 14);
  EXPECT_EQ(StringView_RFindNoCase(text, n, "T", 1, 13), 8);
  EXPECT_EQ(StringView_RFindNoCase(text, n, "content", 7, 0), 0);
  EXPECT_EQ(StringView_RFindNoCase(text, n, "html", 4, 10), -1);
  EXPECT_EQ(StringView_RFindNoCase(text, 3, "content", 7, 3), -1);
}

} // namespace
